// Inner structures of the provider layer: certificate contexts, stores, provider, key and hash
// handles, and the helpers every part of the layer shares. Private to platform/wincrypt (the
// message and chain code of the layer includes it too); callers see only "wincrypt/wincrypt.h".
#ifndef WINCRYPT_INTERNAL_H
#define WINCRYPT_INTERNAL_H

#include "wincrypt.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include "base/kvt_file.h"
#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"

namespace wincrypt
{

// Sets the thread's last error and returns FALSE, for one-line failure returns.
inline BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// "Size, then data": with out NULL sets *len to the size and succeeds; with *len too small sets it
// to the size and fails with ERROR_MORE_DATA, writing nothing; else copies and sets *len.
BOOL copy_out(const void *data, size_t size, BYTE *out, DWORD *len);

// Whether the process has initialised the crypto library with the project's additions and engines
// (the initialisation entry point, a floor above this layer, runs once in every program). A call
// that needs the library fails with NTE_FAIL when it has not: the layer never initialises it.
bool crypto_ready();

// UTF-8 <-> wide (wchar_t holds one code point). Invalid input gives false.
bool utf8_to_wide(const std::string &in, std::wstring &out);
bool wide_to_utf8(const wchar_t *in, std::string &out);

// The data root: $VELUMARK_CAPI_ROOT, else $XDG_DATA_HOME/Velumark/capi, else
// $HOME/.local/share/Velumark/capi; empty when none can be found.
std::string data_root();
// Creates a directory and its parents with mode 0700 (existing ones are left as they are).
bool make_dirs(const std::string &path);

// Seconds since 1970 <-> FILETIME.
FILETIME filetime_from_unix(int64_t t);
int64_t unix_from_filetime(const FILETIME &ft);

// The key-provider link of a certificate, as kept beside it in a store.
struct prov_link {
    std::string container; // UTF-8
    std::string provider;  // UTF-8
    DWORD prov_type = 0;
    DWORD flags = 0;
    DWORD key_spec = 0;
};

struct cert_store;

// A certificate context. The public CERT_CONTEXT comes first, so that a PCCERT_CONTEXT is the
// address of its cert_ctx. refs counts the store's membership (1 while it is listed in a store)
// and every reference handed to a caller; each caller reference also holds a reference on the
// store, so a store lives until its last handle and its last handed-out context are gone.
struct cert_ctx {
    CERT_CONTEXT pub{};
    uint32_t magic = 0;
    std::atomic<long> refs{1};
    cert_store *store = nullptr;
    std::vector<BYTE> der;
    kvt_ptr<X509> x509;
    CERT_INFO info{};
    BYTE sha1[20]{};
    // Storage behind the pointers of info.
    std::vector<BYTE> serial_le, issuer, subject, sig_params, spki_params, spki_key, issuer_uid, subject_uid;
    std::string sig_oid, spki_oid;
    std::vector<std::string> ext_oids;
    std::vector<std::vector<BYTE>> ext_values;
    std::vector<CERT_EXTENSION> exts;
    // Properties and the on-disk name, guarded by the store's mutex (or prop_mu without a store).
    std::mutex prop_mu;
    bool has_link = false;
    prov_link link;
    std::string file_base; // "<sequence>-<sha1 hex>" in a system store
    uint64_t seq = 0;
};

constexpr uint32_t cert_magic = 0x43455254; // "CERT"

// Decodes DER into a new context (refs 1, no store); null with the error set when not a
// certificate.
cert_ctx *cert_ctx_new(const BYTE *der, size_t len);
// Returns the context behind a PCCERT_CONTEXT, or null for null or a pointer that is not one.
cert_ctx *cert_ctx_from(PCCERT_CONTEXT p);
void cert_ctx_addref(cert_ctx *c);
void cert_ctx_release(cert_ctx *c);
// The X509 of a context (owned by the context).
inline X509 *cert_x509(PCCERT_CONTEXT p)
{
    cert_ctx *c = cert_ctx_from(p);
    return c != nullptr ? c->x509.get() : nullptr;
}
// The key-provider link of a context, false when it has none.
bool cert_get_link(PCCERT_CONTEXT p, prov_link &out);

struct cert_store {
    uint32_t magic = 0;
    std::atomic<long> refs{1};
    std::mutex mu;
    bool on_disk = false;
    bool read_only = false;
    std::string dir; // folder of a system store
    std::string name;
    std::vector<cert_ctx *> certs; // in order of addition; each holds a membership reference
    uint64_t mem_seq = 0;          // last sequence number of a memory store
};

constexpr uint32_t store_magic = 0x53544f52; // "STOR"

cert_store *store_from(HCERTSTORE h);
void store_release(cert_store *s);
// Validates a system store name (E_INVALIDARG) and returns its folder name (ASCII lower case).
bool store_folder_name(const std::string &name, std::string &folder);

// ---- Providers, keys, hashes -------------------------------------------------------------------

enum class prov_family { gost, rsa };

// A provider handle. A handle with a container holds its public key and its sealed private key;
// the clear private key is opened by the PIN and lives only in this handle (wiped at the last
// release). Handles are reference-counted (CryptContextAddRef, and every key and hash made from
// one holds a reference).
struct prov_obj {
    uint32_t magic = 0;
    std::atomic<long> refs{1};
    prov_family family = prov_family::gost;
    DWORD type = 0;
    std::string name;
    bool verify_only = false;
    bool silent = false;
    std::string container; // UTF-8 name; empty for a verify context
    std::string dir;       // the container's folder
    std::mutex mu;
    bool has_key = false;
    DWORD key_spec = 0;
    kvt_ptr<EVP_PKEY> pub;
    std::vector<uint8_t> sealed;
    kvt_ptr<EVP_PKEY> priv;   // after the PIN
    kvt_secret new_pin;       // PIN of a new container until its key is made
    std::string prompt_extra; // further prompt text: the certificate's subject
    size_t enum_alg = 0;
    size_t enum_container = 0;
    std::vector<std::string> container_names;
};

constexpr uint32_t prov_magic = 0x50524f56; // "PROV"

prov_obj *prov_from(HCRYPTPROV h);
void prov_addref(prov_obj *p);
void prov_release(prov_obj *p);

// The private key of the handle's container, opening it with the PIN when needed (set by
// CryptSetProvParam, else asked through the prompts interface unless the handle is silent). Null
// with *err set: NTE_BAD_KEYSET (no container or key), NTE_SILENT_CONTEXT,
// SCARD_W_CANCELLED_BY_USER, SCARD_W_WRONG_CHV (wrong PIN or changed container). The reference
// returned is the caller's.
kvt_ptr<EVP_PKEY> prov_private_key(prov_obj *p, DWORD *err);

// Creates container name of the provider family with key (a private key) sealed under pin.
// Returns 0 or the Windows error (NTE_EXISTS, NTE_BAD_KEYSET_PARAM, ...).
DWORD container_create(prov_family family, DWORD type, const std::string &name, EVP_PKEY *key, DWORD key_spec,
                       const char *pin, size_t pin_len);

// The cache of unlocked containers (capi_key_cache.h). A ticket is taken when a lookup misses,
// before the seal key is derived; the key is kept only if the scope the ticket saw is still open.
struct seal_key_ticket {
    bool open = false;  // a scope was open at the lookup
    uint64_t epoch = 0; // scopes ended before the lookup
};
// Copies into key (64 bytes) the seal key kept for the container's folder, exact sealed bytes and
// PIN, and returns true; false when none is kept, with ticket set for seal_key_keep.
bool seal_key_lookup(const std::string &dir, const std::vector<uint8_t> &sealed, const char *pin,
                     size_t pin_len, unsigned char *key, seal_key_ticket &ticket);
// Keeps key (64 bytes) for the folder, sealed bytes and PIN of a successful opening, if the scope
// of the ticket is still open.
void seal_key_keep(const seal_key_ticket &ticket, const std::string &dir, const std::vector<uint8_t> &sealed,
                   const char *pin, size_t pin_len, const unsigned char *key);

enum class key_kind { pair, pub, agree, session };

struct key_obj {
    uint32_t magic = 0;
    prov_obj *prov = nullptr; // holds a reference
    key_kind kind = key_kind::pub;
    ALG_ID alg = 0;
    DWORD spec = 0;
    kvt_ptr<EVP_PKEY> pub; // pair: the container's public key; pub; agree: the peer's key
    uint8_t cek[32]{};     // session key
    bool exportable = false;
    uint8_t iv[8]{};
    std::string cipher_oid; // GOST 28147-89 parameter set, dotted
    std::mutex mu;
    ~key_obj();
};

constexpr uint32_t key_magic = 0x4b455920; // "KEY "

key_obj *key_from(HCRYPTKEY h);

// GOST helpers shared by keys and signatures.
// The key type of a GOST key (KVT_NID_GOST2001, ..._2012_256, ..._2012_512), or 0.
int gost_key_nid(const EVP_PKEY *k);
// The size of the digest that goes with a GOST key (32 or 64), 0 for other keys.
size_t gost_digest_size(const EVP_PKEY *k);
// The DER of the key's algorithm parameters and its raw public key (x || y, little-endian halves).
bool gost_public_parts(EVP_PKEY *k, std::vector<uint8_t> &param_set_oid_der, std::vector<uint8_t> &point);
// A GOST public key from its key type, parameter-set identifier (DER) and point; null when the
// parameter set is unknown for the type or the point is not on the curve.
kvt_ptr<EVP_PKEY> gost_public_key(int key_nid, const uint8_t *param_oid_der, size_t param_oid_len,
                                  const uint8_t *point, size_t point_len);
// A public key from a CERT_PUBLIC_KEY_INFO.
kvt_ptr<EVP_PKEY> pubkey_from_info(const CERT_PUBLIC_KEY_INFO *info);
// The provider's default GOST 28147-89 parameter set (dotted text): 1.2.643.7.1.2.5.1.1, or the
// one a test has set (wincrypt_cipher_test_hook.h).
std::string default_cipher_oid();

// Byte helpers.
void reverse_bytes(BYTE *p, size_t n);
std::string hex_lower(const BYTE *p, size_t n);
// A serial number as CryptoAPI keeps it: the content octets of the INTEGER's DER (with the sign
// octet a positive number whose high bit is set needs), least significant first.
bool serial_le_of(const ASN1_INTEGER *serial, std::vector<BYTE> &out);

} // namespace wincrypt

#endif
