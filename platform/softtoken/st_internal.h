// The soft token's internal model: configuration, tokens, objects, sessions and the one module
// state that C_Initialize makes and C_Finalize frees. Every entry point takes the module lock
// before it touches any of it, so nothing below locks again.
#ifndef SOFTTOKEN_ST_INTERNAL_H
#define SOFTTOKEN_ST_INTERNAL_H

#include "pkcs11_vendor.h"

#include "base/kvt_secret.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace st
{

using Bytes = std::vector<uint8_t>;

// One "[slot <id>]" section of the configuration file.
struct SlotConfig {
    CK_SLOT_ID id = 0;
    std::string label;
    std::string serial;
    std::string dir;      // absolute: relative paths are taken from the file's folder
    std::string pin_file; // absolute, or empty
    CK_ULONG max_tries = 10;
    uint32_t kdf_iter = 0; // 0: the measured default
    bool present = true;
    std::vector<std::string> imports; // absolute paths
};

// Reads the file named by VELUMARK_SOFTTOKEN_CONF, else $XDG_CONFIG_HOME/Velumark/softtoken.conf.
// No file named (or the default one missing): no slots, CKR_OK. A bad file: one line on standard
// error naming file and line, CKR_GENERAL_ERROR.
CK_RV config_load(std::vector<SlotConfig> *slots);

// A PKCS#11 object: its attributes by type, and where it lives.
struct Object {
    CK_OBJECT_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
    bool token = false;          // CKA_TOKEN
    bool priv = false;           // CKA_PRIVATE
    CK_SESSION_HANDLE owner = 0; // session objects: the session they die with
    std::string file;            // token objects: file name inside the token's folder
    Bytes sealed;                // private token objects: the sealed attributes as stored
    bool opened = false;         // private token objects: the sealed attributes are in attrs
    bool damaged = false;        // its file could not be read or did not authenticate

    const Bytes *get(CK_ATTRIBUTE_TYPE type) const;
    bool get_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG *value) const;
    bool get_bool(CK_ATTRIBUTE_TYPE type, bool fallback) const;
    void set_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void set_bool(CK_ATTRIBUTE_TYPE type, bool value);
    ~Object();
};

struct Token {
    SlotConfig cfg;
    bool initialized = false; // its folder holds a PIN state
    bool logged_in = false;
    uint8_t token_key[64] = {0}; // while logged in: the key private objects are sealed under
    ~Token();
};

enum class Op { none, sign, decrypt };

struct Session {
    CK_SESSION_HANDLE handle = 0;
    Token *token = nullptr;
    bool rw = false;
    bool find_active = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t found_pos = 0;
    Op op = Op::none;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
};

struct Module {
    std::vector<std::unique_ptr<Token>> tokens;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>> objects; // handle order = creation order
    CK_SESSION_HANDLE next_session = 1;
    CK_OBJECT_HANDLE next_object = 1;

    Token *token(CK_SLOT_ID id);
    CK_OBJECT_HANDLE add(std::unique_ptr<Object> obj);
    void erase(CK_OBJECT_HANDLE handle);
    // The objects whose CKA_ID is id, in creation order; the index is rebuilt after any change.
    const std::vector<CK_OBJECT_HANDLE> &with_id(const Bytes &id);
    // Called after a CKA_ID changed.
    void ids_changed() { id_index_valid_ = false; }

  private:
    std::map<Bytes, std::vector<CK_OBJECT_HANDLE>> id_index_;
    bool id_index_valid_ = false;
};

// The module state between C_Initialize and C_Finalize; null otherwise. Guarded by the module
// lock, which every entry point holds for its whole call.
extern Module *g_module;
std::mutex &module_lock();

// Takes the module lock for an entry point; rv() is CKR_CRYPTOKI_NOT_INITIALIZED outside
// C_Initialize..C_Finalize, else CKR_OK.
class Entry
{
  public:
    Entry() : guard_(module_lock()) {}
    CK_RV rv() const { return g_module == nullptr ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_OK; }

  private:
    std::lock_guard<std::mutex> guard_;
};

// The session of a handle, or null.
Session *session_of(Module *m, CK_SESSION_HANDLE handle);
// Closes every session of a token (all tokens for null) and logs it out.
void end_sessions(Module *m, Token *t);
// After a session of t closed: the last one logs the token out.
void session_closed(Module *m, Token *t);

// Storage of a token's folder (st_store.cpp). Every function returns a CKR value.
// Sets the token up when its folder holds no state yet: PIN from pin_file, a random token key
// sealed under it, the import list. Then loads every object file into the module.
CK_RV store_open_token(Module *m, Token *t);
// The stored PIN state: failed tries, and whether a state exists at all.
CK_RV store_read_tries(const Token *t, CK_ULONG *tries);
// Checks the PIN against the sealed token key under the folder's lock, keeping the count of
// failures; on success fills t->token_key.
CK_RV store_login(Token *t, const char *pin, size_t pin_len);
// Writes (new or changed) or removes a token object's file.
CK_RV store_write_object(Token *t, Object *obj);
CK_RV store_remove_object(Token *t, Object *obj);
// Opens the sealed attributes of the token's private objects after login; closes them at logout.
void store_open_private(Module *m, Token *t);
void store_close_private(Module *m, Token *t);

// Objects (st_objects.cpp).
bool is_secret_attribute(CK_ATTRIBUTE_TYPE type);
// Whether a session may see the object: its token, and private ones only after login.
bool visible(const Session &s, const Object &obj);
// The object for a handle that the session may see; null otherwise.
Object *find_object(Module *m, const Session &s, CK_OBJECT_HANDLE handle);
bool matches(const Object &obj, const CK_ATTRIBUTE *templ, CK_ULONG count);
// Adds the defaults of its class to a new object and checks what a class needs.
CK_RV complete_object(Object *obj, bool generated);
// Copies a template into an object; a null value with a length is CKR_ARGUMENTS_BAD.
CK_RV apply_template(Object *obj, const CK_ATTRIBUTE *templ, CK_ULONG count);
// Stores a new object (token objects to the folder) and returns its handle.
CK_RV store_new_object(Module *m, Session *s, std::unique_ptr<Object> obj, CK_OBJECT_HANDLE *handle);
// A new object may be made in this session: token objects need a read-write session, private
// ones a login.
CK_RV may_create(const Session &s, const Object &obj);
// Destroys every session object of a session.
void destroy_session_objects(Module *m, CK_SESSION_HANDLE handle);

// Object serialisation, shared by the store and the import (st_objects.cpp).
kvt_secret serialize_attrs(const std::map<CK_ATTRIBUTE_TYPE, Bytes> &attrs);
bool parse_attrs(const uint8_t *p, size_t len, std::map<CK_ATTRIBUTE_TYPE, Bytes> *attrs);

// Mechanisms (st_mech.cpp).
CK_RV mech_sign_init(Module *m, Session *s, const CK_MECHANISM *mech, CK_OBJECT_HANDLE key);
CK_RV mech_sign(Module *m, Session *s, const uint8_t *data, CK_ULONG len, uint8_t *sig, CK_ULONG *sig_len);
CK_RV mech_decrypt_init(Module *m, Session *s, const CK_MECHANISM *mech, CK_OBJECT_HANDLE key);
CK_RV mech_decrypt(Module *m, Session *s, const uint8_t *in, CK_ULONG len, uint8_t *out, CK_ULONG *out_len);
CK_RV mech_generate_key_pair(Module *m, Session *s, const CK_MECHANISM *mech, const CK_ATTRIBUTE *pub_t,
                             CK_ULONG pub_n, const CK_ATTRIBUTE *priv_t, CK_ULONG priv_n,
                             CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv);
CK_RV mech_derive(Module *m, Session *s, const CK_MECHANISM *mech, CK_OBJECT_HANDLE base,
                  const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE *key);
// The mechanisms and their information for C_GetMechanismList and C_GetMechanismInfo.
const CK_MECHANISM_TYPE *mech_list(size_t *count);
bool mech_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info);

// GOST helpers shared with the import (st_gost.cpp).
// Public key x || y (little-endian halves) of a private key d (little-endian) on the named set;
// false for an unknown set or d outside 1..q-1.
bool gost_public_from_private(const Bytes &params_oid, const kvt_secret &d, Bytes *pub);
// Whether a DER OID names a 256-bit (32) or 512-bit (64) parameter set; 0 when neither.
size_t gost_param_size(const Bytes &params_oid);
// The DER OIDs of the digest parameters.
extern const Bytes oid_hash_94_cryptopro;
extern const Bytes oid_hash_2012_256;
extern const Bytes oid_hash_2012_512;

// The largest file the token reads (its state, objects, PIN file, imports): far above any real one.
constexpr size_t max_file_size = size_t{64} << 20;

// Locates a file relative to a folder unless it is absolute.
std::string path_join(const std::string &dir, const std::string &name);

// Import of certificates and unencrypted PKCS#8 keys into a new token (st_import.cpp).
CK_RV import_files(Module *m, Token *t);

// SHA-1 of the bytes: the CKA_ID of keys and certificates made from a public key.
Bytes sha1(const Bytes &data);

} // namespace st

#endif
