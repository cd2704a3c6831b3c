/*
 * The engine "pkcs11": binding, commands, module loading through the process's registry, key
 * loading by certificate or CKA_ID, RSA token keys.
 */
#include "pkcs11_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

#include "engines/common/engine_hex.h"
#include "engines/common/engine_log.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"

namespace
{

// The engine ex-data index where bind_pkcs11 stores the process's pkcs11_engine_data;
// pkcs11_pkey_meths, pkcs11_pkey_asn1_meths and pkcs11_destroy read the same index.
constexpr int kCtxSlot = 0;
constexpr CK_ULONG kMaxSlots = 256;
// The capacity of one search: find_objects makes a single C_FindObjects call with room for this
// many handles, so matching objects past the 256th are not returned.
constexpr CK_ULONG kMaxObjects = 256;

using Bytes = std::vector<uint8_t>;

// The engine strings: module path and PIN, process-wide; the PIN is wiped when replaced.
struct EngineStrings {
    // Guards both pointers: set_string replaces and copy_string duplicates while holding it, so a
    // reader never copies a string that is being freed.
    std::mutex lock;
    // Set by ATTACH_API; while it is null, pkcs11_get_module_path falls back to the environment.
    char *path = nullptr;
    // Set by LOGIN; pkcs11_destroy wipes and clears it.
    char *pin = nullptr;
};

// A function-local static, initialised once on first use and shared by every engine object in the
// process.
EngineStrings &strings()
{
    static EngineStrings s;
    return s;
}

// Replaces *slot, which must be a field of strings(), with a fresh copy of value, or with null
// when value is null. A secret's old characters are zeroed before they are freed. If the copy
// fails, the slot ends up null.
void set_string(char **slot, const char *value, bool secret)
{
    EngineStrings &s = strings();
    const std::lock_guard<std::mutex> guard(s.lock);
    if (*slot != nullptr) {
        if (secret) {
            // Zeroes the strlen characters before the terminator, then frees.
            OPENSSL_clear_free(*slot, std::strlen(*slot));
        } else {
            OPENSSL_free(*slot);
        }
    }
    *slot = value != nullptr ? OPENSSL_strdup(value) : nullptr;
}

// Hands back a caller-owned copy so the lock is held only for the copy itself; a PIN copy goes
// back through free_pin.
char *copy_string(char *const *slot)
{
    EngineStrings &s = strings();
    const std::lock_guard<std::mutex> guard(s.lock);
    return *slot != nullptr ? OPENSSL_strdup(*slot) : nullptr;
}

// Zeroes a PIN copy's characters before freeing it; null is accepted and ignored.
void free_pin(char *pin)
{
    if (pin != nullptr) {
        OPENSSL_clear_free(pin, std::strlen(pin));
    }
}

// pkcs11_ctrl dispatches on these numbers: STRING commands receive their string in p, NUMERIC
// commands their number in i, NO_INPUT commands nothing. The all-zero entry ends the table.
const ENGINE_CMD_DEFN kCmdDefns[] = {
    {PKCS11_CMD_ATTACH_API, "ATTACH_API", "Attach to PKCS#11 API library", ENGINE_CMD_FLAG_STRING},
    {PKCS11_CMD_LOGIN, "LOGIN", "Set PIN for current session", ENGINE_CMD_FLAG_STRING},
    {PKCS11_CMD_ENUM_TOKENS, "ENUM_TOKENS", "Enumerate tokens", ENGINE_CMD_FLAG_NO_INPUT},
    {PKCS11_CMD_SHOW_TOKENS, "SHOW_TOKENS", "Show tokens", ENGINE_CMD_FLAG_NO_INPUT},
    {PKCS11_CMD_ENUM_KEYS, "ENUM_KEYS", "Enumerate keys", ENGINE_CMD_FLAG_NO_INPUT},
    {PKCS11_CMD_SHOW_KEYS, "SHOW_KEYS", "Show keys", ENGINE_CMD_FLAG_NO_INPUT},
    {PKCS11_CMD_LOAD_CERTS, "LOAD_CERTS", "Load certificates", ENGINE_CMD_FLAG_NUMERIC},
    {PKCS11_CMD_SHOW_CERTS, "SHOW_CERTS", "Show certificates", ENGINE_CMD_FLAG_NUMERIC},
    {0, nullptr, nullptr, 0}};

// A module reference held for one command or one search.
struct ModuleRef {
    // Null when no module path is known or the registry refuses it; callers test m before calling
    // f().
    p11_module *m = nullptr;
    // Takes one registry reference; fn only names the caller in log messages.
    explicit ModuleRef(const char *fn) : m(pkcs11_load_library(fn)) {}
    // Drops the constructor's reference when the object leaves scope, so early returns need no
    // cleanup.
    ~ModuleRef() { pkcs11_unload_library(m); }
    // The module's PKCS#11 function table, usable only while m is non-null.
    CK_FUNCTION_LIST *f() const { return p11_module_functions(m); }
    // Copying is disabled because each copy would release the same reference again.
    ModuleRef(const ModuleRef &) = delete;
    ModuleRef &operator=(const ModuleRef &) = delete;
};

// A session opened through the registry, closed unless released.
struct Session {
    // Borrowed: the session takes no module reference of its own.
    p11_module *m;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    // True only between a successful start and release; the destructor closes the session only
    // then.
    bool open = false;
    Session(p11_module *module, CK_SLOT_ID s) : m(module), slot(s) {}
    // Opens the session through the registry; callers here pass flags 0. The return code is kept
    // for their messages.
    CK_RV start(CK_FLAGS flags)
    {
        const CK_RV rv = p11_module_open_session(m, slot, flags, &h);
        open = rv == CKR_OK;
        return rv;
    }
    // Gives the handle to a new owner, in practice a key context; the destructor then leaves the
    // session open.
    CK_SESSION_HANDLE release()
    {
        open = false;
        return h;
    }
    ~Session()
    {
        if (open) {
            p11_module_close_session(m, slot, h);
        }
    }
    // Copying is disabled so that only one object ever closes the handle.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

// Two-call pattern for slots with a token present (CK_TRUE): a null buffer asks the count, then
// the resized vector is filled. The module's PKCS#11 code is left in *rv for the caller's message.
bool slot_list(CK_FUNCTION_LIST *f, std::vector<CK_SLOT_ID> &slots, CK_RV *rv)
{
    CK_ULONG count = 0;
    *rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (*rv != CKR_OK) {
        return false;
    }
    slots.resize(count);
    // With no token, the second call is skipped, since an empty vector may have a null data
    // pointer.
    if (count == 0) {
        return true;
    }
    *rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (*rv != CKR_OK) {
        return false;
    }
    // The count returned by the second call is authoritative and may be smaller than the first.
    slots.resize(count);
    return true;
}

// The text of a blank-padded token field, cut after its last non-blank character.
std::string trimmed(const unsigned char *field, size_t len)
{
    // Token fields are blank-padded, not NUL-terminated, so the length drives the copy: a 32-byte
    // label "abc" plus 29 blanks gives "abc", and an all-blank field gives "".
    while (len > 0 && field[len - 1] == ' ') {
        len--;
    }
    return std::string(reinterpret_cast<const char *>(field), len);
}

// Lowercase hex, two digits per byte: {0x0a, 0xff} gives "0aff", and an empty vector gives "".
std::string to_hex(const Bytes &b)
{
    std::string s;
    // Room for two digits plus the terminator that snprintf writes.
    char buf[3];
    for (const uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

// One attribute's value at the length the module reports; false when the module refuses it.
bool get_attr(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
              Bytes &out, CK_RV *rv_out = nullptr)
{
    // The first call has a null pValue, so it asks only for the length.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
    // A length of CK_UNAVAILABLE_INFORMATION marks a value that cannot be read; it is reported as
    // CKR_ATTRIBUTE_TYPE_INVALID so that callers see a refusal.
    if (rv == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        out.assign(a.ulValueLen, 0);
        a.pValue = out.data();
        // A zero-length value succeeds without a second call and leaves out empty.
        rv = a.ulValueLen > 0 ? f->C_GetAttributeValue(s, o, &a, 1) : CKR_OK;
        // The second call may report a shorter length; on failure out is emptied so callers never
        // see stale bytes.
        out.resize(rv == CKR_OK ? a.ulValueLen : 0);
    } else if (rv == CKR_OK) {
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (rv_out != nullptr) {
        *rv_out = rv;
    }
    return rv == CKR_OK;
}

// Runs one search of at most max handles: Init, one FindObjects, then Final. *step records how far
// it got: 0 means Init failed, 1 means FindObjects failed, 2 means the return is Final's code.
// Callers use step to index their step names.
CK_RV find_objects(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_ATTRIBUTE *templ, CK_ULONG n, CK_ULONG max,
                   std::vector<CK_OBJECT_HANDLE> &out, int *step)
{
    out.assign(max, 0);
    CK_ULONG found = 0;
    *step = 0;
    CK_RV rv = f->C_FindObjectsInit(s, templ, n);
    if (rv != CKR_OK) {
        out.clear();
        return rv;
    }
    *step = 1;
    rv = f->C_FindObjects(s, out.data(), max, &found);
    // Final runs even after a failed FindObjects; under PKCS#11 an unfinished search would make
    // the next FindObjectsInit on this session fail with an active operation.
    const CK_RV fin = f->C_FindObjectsFinal(s);
    // Only a FindObjects failure empties out; handles found are kept even when Final fails.
    out.resize(rv == CKR_OK ? found : 0);
    if (rv != CKR_OK) {
        return rv;
    }
    *step = 2;
    return fin;
}

// Matches objects of class cls whose CKA_ID equals id byte for byte; an empty id is passed with
// length 0.
CK_RV find_by_id(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const Bytes &id,
                 std::vector<CK_OBJECT_HANDLE> &out, int *step)
{
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_ID, const_cast<uint8_t *>(id.data()), static_cast<CK_ULONG>(id.size())}};
    return find_objects(f, s, t, 2, kMaxObjects, out, step);
}

// Parses the object's CKA_VALUE as DER; returns null when the attribute is unreadable, empty or
// not a certificate. The caller owns the result.
X509 *cert_of_object(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o)
{
    Bytes der;
    if (!get_attr(f, s, o, CKA_VALUE, der) || der.empty()) {
        return nullptr;
    }
    // d2i_X509 advances the pointer it is given, hence a separate p.
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Pushes a heap copy of text. The push returns the new count, so <= 0 means failure, and then the
// copy is freed here because the stack does not hold it.
int push_string(STACK_OF(OPENSSL_STRING) * sk, const std::string &text)
{
    char *copy = OPENSSL_strdup(text.c_str());
    if (copy == nullptr || sk_OPENSSL_STRING_push(sk, copy) <= 0) {
        OPENSSL_free(copy);
        return 0;
    }
    return 1;
}

void free_strings(STACK_OF(OPENSSL_STRING) * sk)
{
    // Frees each string and then the stack; OpenSSL's pop_free accepts a null stack.
    sk_OPENSSL_STRING_pop_free(sk, [](char *p) { OPENSSL_free(p); });
}

// The start of ENUM_TOKENS and ENUM_KEYS: the attached module's slots and a new list in *ids.
bool enum_start(const char *fn, const ModuleRef &mod, std::vector<CK_SLOT_ID> &slots,
                STACK_OF(OPENSSL_STRING) * *ids)
{
    // Without a module, it fails before allocating, so *ids is left as the caller passed it.
    if (mod.m == nullptr) {
        return false;
    }
    CK_RV rv = CKR_OK;
    if (!slot_list(mod.f(), slots, &rv)) {
        engine_log_error("%s() : C_GetSlotList() failed: %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        return false;
    }
    *ids = sk_OPENSSL_STRING_new_null();
    return *ids != nullptr;
}

// SHOW_TOKENS and SHOW_KEYS: the list of their ENUM command printed one line per triple.
int show_triples(const char *fn, const char *enum_fn, int (*enumerate)(STACK_OF(OPENSSL_STRING) **),
                 void (*print)(const char *, const char *, const char *))
{
    STACK_OF(OPENSSL_STRING) *ids = nullptr;
    const int ok = enumerate(&ids);
    if (!ok) {
        engine_log_error("%s() : %s() failed", fn, enum_fn);
    } else {
        // Entries come in groups of three, and i + 2 < count keeps all three indices in range: 6
        // entries print at i = 0 and i = 3; a trailing incomplete group is skipped.
        for (int i = 0; i + 2 < sk_OPENSSL_STRING_num(ids); i += 3) {
            print(sk_OPENSSL_STRING_value(ids, i), sk_OPENSSL_STRING_value(ids, i + 1),
                  sk_OPENSSL_STRING_value(ids, i + 2));
        }
        // Flushes the buffered listing before returning.
        std::fflush(stdout);
    }
    // Frees the list on failure too, since the enumerator may have filled part of it.
    free_strings(ids);
    return ok;
}

// ENUM_TOKENS: slot id, serial number and label of every slot with a token.
int pkcs11_enum_tokens(STACK_OF(OPENSSL_STRING) * *ids)
{
    static const char *const fn = "pkcs11_enum_tokens";
    if (ids == nullptr) {
        engine_log_error("%s() : ids is NULL", fn);
        return 0;
    }
    // One module reference covers the whole enumeration and is dropped on every return.
    const ModuleRef mod(fn);
    std::vector<CK_SLOT_ID> slots;
    if (!enum_start(fn, mod, slots, ids)) {
        return 0;
    }
    for (const CK_SLOT_ID slot : slots) {
        // Filled by C_GetTokenInfo; only read after it returns CKR_OK.
        CK_TOKEN_INFO info;
        // A slot whose token cannot say who it is contributes nothing.
        if (mod.f()->C_GetTokenInfo(slot, &info) != CKR_OK) {
            continue;
        }
        // Three strings per token in a fixed order (slot, serial, label), the order show_triples
        // prints. A failed push returns 0 and leaves the partial list in *ids.
        if (!push_string(*ids, std::to_string(slot)) ||
            !push_string(*ids, trimmed(info.serialNumber, sizeof info.serialNumber)) ||
            !push_string(*ids, trimmed(info.label, sizeof info.label))) {
            return 0;
        }
    }
    return 1;
}

int pkcs11_show_tokens()
{
    return show_triples("pkcs11_show_tokens", "pkcs11_enum_tokens", pkcs11_enum_tokens,
                        [](const char *slot, const char *serial, const char *label) {
                            // The token's serial number is shown under the name "id".
                            std::printf("Token: slot = %s, id = %s, label = '%s'\n", slot, serial, label);
                        });
}

// ENUM_KEYS: slot id, CKA_ID in hex and label of every public key object.
int pkcs11_enum_keys(STACK_OF(OPENSSL_STRING) * *ids)
{
    static const char *const fn = "pkcs11_enum_keys";
    if (ids == nullptr) {
        engine_log_error("%s() : ids is NULL", fn);
        return 0;
    }
    const ModuleRef mod(fn);
    std::vector<CK_SLOT_ID> slots;
    if (!enum_start(fn, mod, slots, ids)) {
        return 0;
    }
    // Each slot gets its own session with flags 0, closed when s leaves scope at the end of the
    // iteration; slots where no session opens are skipped.
    for (const CK_SLOT_ID slot : slots) {
        Session s(mod.m, slot);
        if (s.start(0) != CKR_OK) {
            continue;
        }
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        // One-attribute template on a session that is never logged in here.
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
        std::vector<CK_OBJECT_HANDLE> objs;
        int step = 0;
        // The result code is ignored: after any failure objs is empty, so that slot adds nothing.
        find_objects(mod.f(), s.h, &t, 1, kMaxObjects, objs, &step);
        for (const CK_OBJECT_HANDLE o : objs) {
            Bytes id;
            Bytes label;
            // Failures here leave id or label empty, so the key is still listed, with "" in that
            // field.
            get_attr(mod.f(), s.h, o, CKA_ID, id);
            get_attr(mod.f(), s.h, o, CKA_LABEL, label);
            if (!push_string(*ids, std::to_string(slot)) || !push_string(*ids, to_hex(id)) ||
                !push_string(*ids, std::string(label.begin(), label.end()))) {
                return 0;
            }
        }
    }
    return 1;
}

int pkcs11_show_keys()
{
    return show_triples("pkcs11_show_keys", "pkcs11_enum_keys", pkcs11_enum_keys,
                        [](const char *slot, const char *id, const char *label) {
                            std::printf("Slot: %s, Key: ID = %s, label = '%s'\n", slot, id, label);
                        });
}

// True when the slot holds a public key with the certificate object's CKA_ID.
bool cert_is_private(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE cert)
{
    static const char *const fn = "cert_is_private";
    Bytes id;
    CK_RV rv = CKR_OK;
    // The certificate's CKA_ID is what ties it to a key object in this search.
    if (!get_attr(f, s, cert, CKA_ID, id, &rv)) {
        engine_log_error("%s() : C_GetAttributeValue( CKA_ID ) 1 failed: %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        return false;
    }
    std::vector<CK_OBJECT_HANDLE> objs;
    int step = 0;
    rv = find_by_id(f, s, CKO_PUBLIC_KEY, id, objs, &step);
    if (rv != CKR_OK) {
        // Indexed by step as find_objects sets it (0 to 2); a step of 2 with a failure means
        // C_FindObjectsFinal failed.
        static const char *const names[] = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"};
        engine_log_error("%s() : %s( CKA_ID ) failed: %d (%s)", fn, names[step], static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        return false;
    }
    return !objs.empty();
}

// Builds a new stack at *certs, owned by the caller and released with free_tagged_certs. Filter 0
// keeps every X.509 certificate of every slot; filter 1 keeps only those with a public key of the
// same CKA_ID and tags each with "token=<module path>". Any other filter returns 1 with an empty
// stack.
int pkcs11_load_certs(long filter, STACK_OF(X509) * *certs)
{
    static const char *const fn = "pkcs11_load_certs";
    if (certs == nullptr) {
        engine_log_error("%s() : certs is NULL", fn);
        return 0;
    }
    const ModuleRef mod(fn);
    if (mod.m == nullptr) {
        return 0;
    }
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = CKR_OK;
    if (!slot_list(mod.f(), slots, &rv)) {
        engine_log_error("%s() : C_GetSlotList() failed: %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        return 0;
    }
    *certs = sk_X509_new_null();
    if (*certs == nullptr) {
        return 0;
    }
    const std::string tag = std::string("token=") + p11_module_path(mod.m);
    for (const CK_SLOT_ID slot : slots) {
        // filter never changes, so for any value other than 0 or 1 the loop stops at its first
        // slot.
        if (filter != 0 && filter != 1) {
            break;
        }
        Session s(mod.m, slot);
        if (s.start(0) != CKR_OK) {
            continue;
        }
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE ctype = CKC_X_509;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &ctype, sizeof ctype}};
        std::vector<CK_OBJECT_HANDLE> objs;
        int step = 0;
        find_objects(mod.f(), s.h, t, 2, kMaxObjects, objs, &step);
        for (const CK_OBJECT_HANDLE o : objs) {
            // kvt_ptr frees the certificate unless it is released into the stack below.
            kvt_ptr<X509> cert(cert_of_object(mod.f(), s.h, o));
            if (!cert) {
                engine_log_error("%s() : d2i_X509() failed", "pkcs11_get_cert");
                continue;
            }
            if (filter == 1) {
                if (!cert_is_private(mod.f(), s.h, o)) {
                    continue;
                }
                // Copies at most 1023 characters of the tag; the copy lives in the certificate's
                // ex-data at index 0 until free_tagged_certs frees it.
                char *copy = OPENSSL_strndup(tag.c_str(), 1023);
                // If the tag cannot be stored, the certificate is skipped rather than pushed
                // without a tag.
                if (copy == nullptr || !X509_set_ex_data(cert.get(), 0, copy)) {
                    OPENSSL_free(copy);
                    continue;
                }
            }
            // On a failed push the certificate stays with kvt_ptr and is freed at the end of the
            // iteration.
            if (sk_X509_push(*certs, cert.get()) > 0) {
                cert.release();
            }
        }
    }
    return 1;
}

// Releases a stack from pkcs11_load_certs: each certificate's ex-data string first (null for
// untagged ones, which OPENSSL_free accepts), then the certificates and the stack.
void free_tagged_certs(STACK_OF(X509) * certs)
{
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509 *c = sk_X509_value(certs, i);
        OPENSSL_free(X509_get_ex_data(c, 0));
        X509_set_ex_data(c, 0, nullptr);
    }
    sk_X509_pop_free(certs, X509_free);
}

int pkcs11_show_certs(long filter)
{
    STACK_OF(X509) *certs = nullptr;
    const int ok = pkcs11_load_certs(filter, &certs);
    if (!ok) {
        engine_log_error("%s() : pkcs11_load_certs() failed", "pkcs11_show_certs");
    } else {
        // Prints the count even when it is zero.
        std::printf("Total: %d certificates\n", sk_X509_num(certs));
        std::fflush(stdout);
        // BIO_NOCLOSE: freeing the BIO leaves stdout open.
        kvt_ptr<BIO> out(BIO_new_fp(stdout, BIO_NOCLOSE));
        for (int i = 0; out && i < sk_X509_num(certs); i++) {
            // Each certificate is printed twice: once as readable text, once as PEM.
            X509_print(out.get(), sk_X509_value(certs, i));
            PEM_write_bio_X509(out.get(), sk_X509_value(certs, i));
        }
    }
    // On failure certs may be null; sk_X509_num then returns -1, so the loop does nothing, and
    // pop_free accepts null.
    free_tagged_certs(certs);
    return ok;
}

// Returns the command's own 1 or 0; numbers absent from the table give -1. For ATTACH_API and
// LOGIN a null p clears the stored string.
int pkcs11_ctrl(ENGINE *, int cmd, long i, void *p, void (*)(void))
{
    switch (cmd) {
    case PKCS11_CMD_ATTACH_API:
        set_string(&strings().path, static_cast<const char *>(p), false);
        return 1;
    case PKCS11_CMD_LOGIN:
        set_string(&strings().pin, static_cast<const char *>(p), true);
        return 1;
    case PKCS11_CMD_ENUM_TOKENS:
        return pkcs11_enum_tokens(static_cast<STACK_OF(OPENSSL_STRING) **>(p));
    case PKCS11_CMD_SHOW_TOKENS:
        return pkcs11_show_tokens();
    case PKCS11_CMD_ENUM_KEYS:
        return pkcs11_enum_keys(static_cast<STACK_OF(OPENSSL_STRING) **>(p));
    case PKCS11_CMD_SHOW_KEYS:
        return pkcs11_show_keys();
    case PKCS11_CMD_LOAD_CERTS:
        return pkcs11_load_certs(i, static_cast<STACK_OF(X509) **>(p));
    case PKCS11_CMD_SHOW_CERTS:
        return pkcs11_show_certs(i);
    // This one number is logged and answered with 0, unlike other unknown numbers, which get -1.
    case ENGINE_CMD_BASE + 8:
        engine_log_error("%s() : wrong parameter number: %d", "pkcs11_perform_cmd", 8);
        return 0;
    default:
        return -1;
    }
}

// ---- RSA token keys ------------------------------------------------------------------------

// The token's side of a private RSA operation: signing (C_SignInit, C_Sign) or decryption
// (C_DecryptInit, C_Decrypt), with the number of the first failure step in messages.
struct RsaTokenOp {
    // Function names for log messages only.
    const char *fn;
    const char *init_name;
    const char *op_name;
    // Logged when init fails; step + 1 is logged when the operation itself fails (2 and 3 for
    // signing, 1 and 2 for decryption).
    int step;
    // Pointers to members of the function list; C_DecryptInit and C_Decrypt have the same
    // signatures as C_SignInit and C_Sign, so one pair of fields holds either.
    CK_C_SignInit CK_FUNCTION_LIST::*init;
    CK_C_Sign CK_FUNCTION_LIST::*op;
};

// A private RSA operation with the token key: the token pads PKCS#1 whatever was asked, so any
// other padding is refused; never more than RSA_size bytes out. The length, or -1.
int rsa_token_private(const RsaTokenOp &o, int flen, const unsigned char *from, unsigned char *to, RSA *rsa,
                      int padding)
{
    // The token key context that make_rsa_key attached; it is null once finish has run.
    auto *k = static_cast<pkcs11_key_ctx *>(RSA_get_app_data(rsa));
    // A negative flen is refused before it is converted to CK_ULONG, where it would wrap to a huge
    // length.
    if (k == nullptr || padding != RSA_PKCS1_PADDING || flen < 0) {
        return -1;
    }
    CK_FUNCTION_LIST *f = p11_module_functions(k->module);
    // With CKM_RSA_PKCS the token adds or strips the PKCS#1 v1.5 padding itself, so from holds
    // unpadded data for signing.
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = (f->*o.init)(k->session, &mech, k->key_object);
    if (rv != CKR_OK) {
        engine_log_error("%s() %d : %s() failed, rv = 0x%lx (%s)", o.fn, o.step, o.init_name,
                         static_cast<unsigned long>(rv), pkcs11_rv_name(rv));
        return -1;
    }
    // The capacity given to the token is RSA_size, for example 256 bytes for a 2048-bit modulus;
    // the caller's to must hold that many.
    CK_ULONG len = static_cast<CK_ULONG>(RSA_size(rsa));
    rv = (f->*o.op)(k->session, const_cast<unsigned char *>(from), static_cast<CK_ULONG>(flen), to, &len);
    // A reported length above RSA_size is refused even when the call returns CKR_OK.
    if (rv != CKR_OK || len > static_cast<CK_ULONG>(RSA_size(rsa))) {
        engine_log_error("%s() %d : %s() failed, rv = 0x%lx (%s)", o.fn, o.step + 1, o.op_name,
                         static_cast<unsigned long>(rv), pkcs11_rv_name(rv));
        return -1;
    }
    return static_cast<int>(len);
}

// Built once per process and never freed. If the duplication fails, call_once does not run again,
// so every later call also returns null.
RSA_METHOD *rsa_method()
{
    static RSA_METHOD *method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // A copy of the default method: public-key operations stay in software using n and e; only
        // the private operations and finish are replaced.
        RSA_METHOD *m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (m == nullptr) {
            return;
        }
        RSA_meth_set1_name(m, "PKCS#11 RSA method");
        RSA_meth_set_priv_enc(
            m, [](int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) -> int {
                return rsa_token_private({"pkcs11_rsa_priv_enc", "C_SignInit", "C_Sign", 2,
                                          &CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign},
                                         flen, from, to, rsa, padding);
            });
        RSA_meth_set_priv_dec(
            m, [](int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) -> int {
                return rsa_token_private({"pkcs11_rsa_priv_dec", "C_DecryptInit", "C_Decrypt", 1,
                                          &CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt},
                                         flen, from, to, rsa, padding);
            });
        // Releases the token context at most once and clears the app data so a later private call
        // finds null, then runs the default finish.
        RSA_meth_set_finish(m, [](RSA *rsa) -> int {
            pkcs11_key_free(RSA_get_app_data(rsa));
            RSA_set_app_data(rsa, nullptr);
            int (*fin)(RSA *) = RSA_meth_get_finish(RSA_PKCS1_OpenSSL());
            return fin != nullptr ? fin(rsa) : 1;
        });
        method = m;
    });
    return method;
}

// Builds an RSA key from the public object's modulus and exponent, with private operations sent to
// the token. On null, k is not owned and the caller frees it.
EVP_PKEY *make_rsa_key(pkcs11_key_ctx *k, CK_FUNCTION_LIST *f, CK_OBJECT_HANDLE pub)
{
    Bytes mod;
    Bytes exp;
    if (!get_attr(f, k->session, pub, CKA_MODULUS, mod) ||
        !get_attr(f, k->session, pub, CKA_PUBLIC_EXPONENT, exp) || mod.empty() || exp.empty() ||
        rsa_method() == nullptr) {
        return nullptr;
    }
    // PKCS#11 stores big integers as unsigned big-endian bytes, the form BN_bin2bn reads.
    BIGNUM *n = BN_bin2bn(mod.data(), static_cast<int>(mod.size()), nullptr);
    BIGNUM *e = BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr);
    RSA *rsa = RSA_new();
    if (n == nullptr || e == nullptr || rsa == nullptr || !RSA_set_method(rsa, rsa_method()) ||
        !RSA_set0_key(rsa, n, e, nullptr)) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return nullptr;
    }
    kvt_ptr<EVP_PKEY> pkey(EVP_PKEY_new());
    // EVP_PKEY_assign_RSA takes rsa only on success, so on failure it is freed here; its finish
    // sees no app data yet and leaves k alone.
    if (!pkey || !EVP_PKEY_assign_RSA(pkey.get(), rsa)) {
        RSA_free(rsa);
        return nullptr;
    }
    // Only now does the key own the context: its finish releases it.
    RSA_set_app_data(rsa, k);
    return pkey.release();
}

// ---- Key loading -----------------------------------------------------------------------------

// The GOST key type that goes with a digest parameter set.
int key_nid_of_hash(const Bytes &hash_der)
{
    // Tries each key type in turn; the first whose digest parameter set encodes to exactly
    // hash_der wins. An empty hash_der matches none.
    const int nids[] = {KVT_NID_GOST2001, KVT_NID_GOST2012_256, KVT_NID_GOST2012_512};
    for (const int nid : nids) {
        // A zero length means no encoding was written and never matches.
        uint8_t der[32];
        const size_t len = kvt_obj_der(kvt_gost2012_hash_param_nid(nid), der, sizeof der);
        if (len != 0 && len == hash_der.size() && std::memcmp(der, hash_der.data(), len) == 0) {
            return nid;
        }
    }
    return NID_undef;
}

// Gives NID_undef for an empty, unparsable or unknown object identifier.
int nid_of_der(const Bytes &der)
{
    const unsigned char *p = der.data();
    ASN1_OBJECT *obj = der.empty() ? nullptr : d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    const int nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    return nid;
}

// The key of a token key context (owned by the key on success).
EVP_PKEY *MakeTokenPrivateKey(ENGINE *e, pkcs11_key_ctx *k, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub,
                              const Bytes &id)
{
    static const char *const fn = "MakeTokenPrivateKey";
    CK_FUNCTION_LIST *f = p11_module_functions(k->module);
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE a = {CKA_KEY_TYPE, &type, sizeof type};
    CK_RV rv = f->C_GetAttributeValue(k->session, priv, &a, 1);
    if (rv != CKR_OK) {
        engine_log_error("%s() : failed to determine key type: %s (%lx)", fn, pkcs11_rv_name(rv),
                         static_cast<unsigned long>(rv));
        return nullptr;
    }
    if (type == CKK_RSA) {
        return make_rsa_key(k, f, pub);
    }
    if (type != CKK_GOSTR3410 && type != CKK_GOSTR3410_512) {
        engine_log_error("%s() : unknown or unsupported key type: %d (%x)", fn, static_cast<int>(type),
                         static_cast<unsigned>(type));
        return nullptr;
    }
    Bytes value;
    Bytes params;
    Bytes hash;
    // Unchecked: an unreadable value gives an empty vector, passed with length 0.
    get_attr(f, k->session, pub, CKA_VALUE, value);
    if (!get_attr(f, k->session, priv, CKA_GOSTR3410_PARAMS, params)) {
        get_attr(f, k->session, pub, CKA_GOSTR3410_PARAMS, params);
    }
    if (!get_attr(f, k->session, priv, CKA_GOSTR3411_PARAMS, hash)) {
        get_attr(f, k->session, pub, CKA_GOSTR3411_PARAMS, hash);
    }
    int key_nid = key_nid_of_hash(hash);
    // When no digest parameter set is recognised, a 512-bit key type still defaults to GOST
    // 2012-512; CKK_GOSTR3410 has no default and fails below.
    if (key_nid == NID_undef && type == CKK_GOSTR3410_512) {
        key_nid = KVT_NID_GOST2012_512;
    }
    const int param_nid = nid_of_der(params);
    if (key_nid == NID_undef || param_nid == NID_undef) {
        engine_log_error("%s() : unknown key parameters", fn);
        return nullptr;
    }
    return pkcs11_make_gost_key(e, k, key_nid, param_nid, value.data(), value.size(),
                                id.size() == KVT_GOST_KEY_ID_SIZE ? id.data() : nullptr);
}

// Codes that say the PIN itself was refused; the same PIN would be refused again, so the slot
// search stops instead of trying it on every slot.
bool pin_refused(CK_RV rv)
{
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
           rv == CKR_PIN_LOCKED;
}

// Outcome of one slot: a key, a plain failure (try the next slot), or a refused PIN (stop).
enum class SlotResult { Key, Failed, Stop };

// Finds a key pair in one slot, either through cert (the token certificate equal to it by
// X509_cmp, then its CKA_ID) or, when cert is null, through *key_id. It then logs in, finds the
// private key with that CKA_ID and builds the key. On Key, *out owns the key and its open session;
// on any other result the session is closed.
SlotResult find_cert_on_token(ENGINE *e, X509 *cert, const Bytes *key_id, const char *pin, p11_module *m,
                              CK_SLOT_ID slot, EVP_PKEY **out)
{
    static const char *const fn = "find_cert_on_token";
    // Without a PIN every slot fails the same way; the caller keeps looping, since this is Failed,
    // not Stop.
    if (pin == nullptr) {
        engine_log_error("%s() 0 : password not specified", fn);
        return SlotResult::Failed;
    }
    CK_FUNCTION_LIST *f = p11_module_functions(m);
    Session s(m, slot);
    CK_RV rv = s.start(0);
    if (rv != CKR_OK) {
        engine_log_error("%s() 1 : C_OpenSession() failed: %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        return SlotResult::Failed;
    }
    Bytes id;
    std::vector<CK_OBJECT_HANDLE> pubs;
    int step = 0;
    if (cert != nullptr) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
        std::vector<CK_OBJECT_HANDLE> certs;
        rv = find_objects(f, s.h, &t, 1, kMaxObjects, certs, &step);
        if (rv != CKR_OK) {
            // 2 + step numbers the message 2, 3 or 4 after the failing step.
            engine_log_error("%s() %d : %s() failed: %d (%s)", fn, 2 + step,
                             step == 0   ? "C_FindObjectsInit"
                             : step == 1 ? "C_FindObjects"
                                         : "C_FindObjectsFinal",
                             static_cast<int>(rv), pkcs11_rv_name(rv));
            return SlotResult::Failed;
        }
        CK_OBJECT_HANDLE match = CK_INVALID_HANDLE;
        for (const CK_OBJECT_HANDLE o : certs) {
            kvt_ptr<X509> c(cert_of_object(f, s.h, o));
            // X509_cmp returns 0 for equal certificates; the first equal one is used.
            if (c && X509_cmp(c.get(), cert) == 0) {
                match = o;
                break;
            }
        }
        if (match == CK_INVALID_HANDLE) {
            engine_log_error("%s() 15 : no certificate found on token", fn);
            return SlotResult::Failed;
        }
        if (!get_attr(f, s.h, match, CKA_ID, id, &rv)) {
            engine_log_error("%s() 9 : C_GetAttributeValue() failed: %d (%s)", fn, static_cast<int>(rv),
                             pkcs11_rv_name(rv));
            return SlotResult::Failed;
        }
        rv = find_by_id(f, s.h, CKO_PUBLIC_KEY, id, pubs, &step);
        if (rv != CKR_OK) {
            engine_log_error("%s() %d : %s() failed: %d (%s)", fn, 10 + step,
                             step == 0   ? "C_FindObjectsInit"
                             : step == 1 ? "C_FindObjects"
                                         : "C_FindObjectsFinal",
                             static_cast<int>(rv), pkcs11_rv_name(rv));
            return SlotResult::Failed;
        }
        if (pubs.empty()) {
            engine_log_error("%s() 13 : pub key_count == 0", fn);
            return SlotResult::Failed;
        }
    } else {
        id = *key_id;
        // The result code is ignored: an empty pubs covers both failure and no match.
        find_by_id(f, s.h, CKO_PUBLIC_KEY, id, pubs, &step);
        if (pubs.empty()) {
            return SlotResult::Failed;
        }
    }
    // Login comes after the public-key lookup, so slots without the key never receive the PIN.
    rv = p11_module_login(m, slot, s.h, pin, std::strlen(pin));
    if (rv != CKR_OK) {
        engine_log_error(cert != nullptr ? "%s() 14 : C_Login() failed: %d (%s)"
                                         : "%s() : C_Login() failed: %d (%s)",
                         fn, static_cast<int>(rv), pkcs11_rv_name(rv));
        return pin_refused(rv) ? SlotResult::Stop : SlotResult::Failed;
    }
    std::vector<CK_OBJECT_HANDLE> privs;
    // Only the result list is checked: a failed search leaves it empty, which fails the slot.
    rv = find_by_id(f, s.h, CKO_PRIVATE_KEY, id, privs, &step);
    if (privs.empty()) {
        if (cert != nullptr) {
            engine_log_error("%s() 18 : priv key_count == 0", fn);
        }
        return SlotResult::Failed;
    }
    // The key holds a module reference of its own.
    p11_module *key_module = nullptr;
    // The key takes its own module reference so it stays usable after pkcs11_load_privkey releases
    // its reference.
    if (p11_registry_acquire(p11_module_path(m), &key_module, nullptr) != P11_REGISTRY_OK) {
        return SlotResult::Failed;
    }
    // Zeroed so fields not set here, such as key_nid, start at 0.
    auto *k = static_cast<pkcs11_key_ctx *>(OPENSSL_zalloc(sizeof(pkcs11_key_ctx)));
    if (k == nullptr) {
        pkcs11_unload_library(key_module);
        return SlotResult::Failed;
    }
    k->module = key_module;
    k->slot = slot;
    k->session = s.h;
    // When several private keys share the CKA_ID, the first is used.
    k->key_object = privs[0];
    kvt_ptr<EVP_PKEY> key(MakeTokenPrivateKey(e, k, privs[0], pubs[0], id));
    if (!key) {
        // On this path k owns nothing yet: s still closes the session, and the module reference is
        // dropped here.
        OPENSSL_free(k);
        pkcs11_unload_library(key_module);
        return SlotResult::Failed;
    }
    // The key owns the context now: freeing it closes the session and drops its reference.
    s.release();
    // On a mismatch, kvt_ptr frees the key, and with it the context, session and reference.
    if (cert != nullptr && EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert)) != 1) {
        engine_log_error("%s() : public key on token does not match the certificate", fn);
        return SlotResult::Failed;
    }
    *out = key.release();
    return SlotResult::Key;
}

EVP_PKEY *pkcs11_load_privkey(ENGINE *e, const char *key_id, UI_METHOD *, void *callback_data)
{
    static const char *const fn = "pkcs11_load_privkey";
    if (key_id == nullptr) {
        engine_log_error("%s() : key id is NULL", fn);
        return nullptr;
    }
    // The PIN from LOGIN; a non-null password at the start of the callback data replaces it.
    char *pin = pkcs11_get_pin();
    if (callback_data != nullptr) {
        // The command line's callback data begins with the password pointer.
        const char *given = *static_cast<const char *const *>(callback_data);
        if (given != nullptr) {
            free_pin(pin);
            pin = OPENSSL_strdup(given);
        }
    }
    // Wipes and frees whichever PIN copy is current, on every return.
    struct PinGuard {
        char *p;
        ~PinGuard() { free_pin(p); }
    } pin_guard{pin};
    kvt_ptr<X509> cert;
    Bytes id;
    // "ID:" is followed by the CKA_ID in hex. Every character is checked first, then pairs become
    // bytes: "ID:0a1b" gives {0x0a, 0x1b}. An odd final digit is left out, and "ID:" alone gives
    // an empty id.
    if (std::strncmp(key_id, "ID:", 3) == 0) {
        const char *hex = key_id + 3;
        const size_t n = std::strlen(hex);
        for (size_t i = 0; i < n; i++) {
            if (engine_hex_digit(hex[i]) < 0) {
                engine_log_error("%s() : bad key id '%s'", fn, key_id);
                return nullptr;
            }
        }
        for (size_t i = 0; i + 1 < n; i += 2) {
            id.push_back(static_cast<uint8_t>(engine_hex_digit(hex[i]) * 16 + engine_hex_digit(hex[i + 1])));
        }
    } else {
        kvt_ptr<BIO> bio;
        // Otherwise key_id is either PEM text starting with the certificate header or a file path;
        // a memory buffer length of -1 means strlen.
        if (std::strncmp(key_id, "-----BEGIN CERTIFICATE-----", 27) == 0) {
            bio.reset(BIO_new_mem_buf(key_id, -1));
        } else {
            bio.reset(BIO_new_file(key_id, "rb"));
            if (!bio) {
                engine_log_error("%s() : BIO_new_file( '%s' ) failed", fn, key_id);
                return nullptr;
            }
        }
        // The AUX reader also accepts PEM "TRUSTED CERTIFICATE" blocks as well as plain
        // certificates.
        cert.reset(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!cert) {
            // Clears the queued PEM errors; the engine's own log line reports the failure.
            ERR_clear_error();
            engine_log_error("%s() : d2i_X509_bio( '%s' ) failed", fn, key_id);
            return nullptr;
        }
    }
    // This reference is held across the slot loop; a found key holds its own.
    p11_module *m = pkcs11_load_library(fn);
    if (m == nullptr) {
        engine_log_error("%s() : failed to load PKCS#11 library", fn);
        return nullptr;
    }
    CK_FUNCTION_LIST *f = p11_module_functions(m);
    CK_ULONG count = 0;
    // The same two-call slot listing as slot_list, but with its own messages and a separate "no
    // token" case.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        engine_log_error("%s() : C_GetSlotList() 1 failed, ret code = %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        pkcs11_unload_library(m);
        return nullptr;
    }
    if (count == 0) {
        engine_log_error("%s() : no token found", fn);
        pkcs11_unload_library(m);
        return nullptr;
    }
    std::vector<CK_SLOT_ID> slots(count);
    rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) {
        engine_log_error("%s() : C_GetSlotList() 2 failed, ret code = %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        pkcs11_unload_library(m);
        return nullptr;
    }
    slots.resize(count);
    EVP_PKEY *key = nullptr;
    // Slots are tried in module order. The first to give a key wins, Failed logs and moves on, and
    // Stop ends the search after logging.
    for (size_t i = 0; i < slots.size(); i++) {
        const SlotResult r = find_cert_on_token(e, cert.get(), &id, pin, m, slots[i], &key);
        if (r == SlotResult::Key) {
            break;
        }
        engine_log_error("%s() : find_cert_on_token() failed on slot #%d", fn, static_cast<int>(i));
        if (r == SlotResult::Stop) {
            break;
        }
    }
    // Drops the search's reference; a returned key keeps the one it took itself.
    pkcs11_unload_library(m);
    return key;
}

// Engine method callback: with a null pmeth it lists the nids and returns their count; otherwise
// it finds nid's index in pkcs11_pkey_nids and returns that entry of the engine data, 0 when the
// nid is unknown, the data is missing or the entry is null.
int pkcs11_pkey_meths(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid)
{
    if (pmeth == nullptr) {
        *nids = pkcs11_pkey_nids;
        return PKCS11_PKEY_NID_COUNT;
    }
    auto *d = static_cast<pkcs11_engine_data *>(ENGINE_get_ex_data(e, kCtxSlot));
    for (int i = 0; d != nullptr && i < PKCS11_PKEY_NID_COUNT; i++) {
        if (pkcs11_pkey_nids[i] == nid) {
            *pmeth = d->pkey_meths[i];
            return *pmeth != nullptr ? 1 : 0;
        }
    }
    *pmeth = nullptr;
    return 0;
}

// The same lookup as pkcs11_pkey_meths, over the ASN.1 method table.
int pkcs11_pkey_asn1_meths(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth, const int **nids, int nid)
{
    if (ameth == nullptr) {
        *nids = pkcs11_pkey_nids;
        return PKCS11_PKEY_NID_COUNT;
    }
    auto *d = static_cast<pkcs11_engine_data *>(ENGINE_get_ex_data(e, kCtxSlot));
    for (int i = 0; d != nullptr && i < PKCS11_PKEY_NID_COUNT; i++) {
        if (pkcs11_pkey_nids[i] == nid) {
            *ameth = d->asn1_meths[i];
            return *ameth != nullptr ? 1 : 0;
        }
    }
    *ameth = nullptr;
    return 0;
}

// Detaches the static engine data without freeing it and wipes the PIN; the module path is kept.
int pkcs11_destroy(ENGINE *e)
{
    auto *d = static_cast<pkcs11_engine_data *>(ENGINE_get_ex_data(e, kCtxSlot));
    if (d != nullptr) {
        ENGINE_set_ex_data(e, kCtxSlot, nullptr);
    }
    set_string(&strings().pin, nullptr, true);
    return 1;
}

} // namespace

// This order fixes the index into asn1_meths, pkey_meths and the names table in bind_pkcs11.
extern "C" const int pkcs11_pkey_nids[PKCS11_PKEY_NID_COUNT] = {KVT_NID_GOST2001, KVT_NID_GOST2012_256,
                                                                KVT_NID_GOST2012_512};

extern "C" const char *pkcs11_rv_name(CK_RV rv)
{
    return p11_rv_name(rv);
}

// Returns a caller-owned copy: the ATTACH_API path if set, otherwise the environment variable when
// it is non-empty, otherwise null.
extern "C" char *pkcs11_get_module_path(void)
{
    char *path = copy_string(&strings().path);
    if (path == nullptr) {
        // The command line has no way to send ATTACH_API before a key is loaded: the module
        // may come from the environment instead.
        const char *env = std::getenv("VELUMARK_PKCS11_MODULE");
        if (env != nullptr && env[0] != '\0') {
            path = OPENSSL_strdup(env);
        }
    }
    return path;
}

extern "C" char *pkcs11_get_pin(void)
{
    return copy_string(&strings().pin);
}

// Reads the module path on each call, so an ATTACH_API between calls changes the module used.
// Every registry outcome except OK is logged under the step that failed.
extern "C" p11_module *pkcs11_load_library(const char *fn)
{
    char *path = pkcs11_get_module_path();
    if (path == nullptr) {
        engine_log_error("%s() : PKCS#11 library not specified", fn);
        return nullptr;
    }
    p11_module *m = nullptr;
    CK_RV rv = CKR_OK;
    switch (p11_registry_acquire(path, &m, &rv)) {
    case P11_REGISTRY_OK:
        break;
    case P11_REGISTRY_LOAD_FAILED:
        engine_log_error("%s() : DSO_load( '%s' ) failed", fn, path);
        break;
    case P11_REGISTRY_NO_ENTRY:
        engine_log_error("%s() : DSO_bind_func( '%s' ) failed", fn, "C_GetFunctionList");
        break;
    case P11_REGISTRY_LIST_FAILED:
        engine_log_error("%s() : C_GetFunctionList() failed, error code: %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        break;
    case P11_REGISTRY_INIT_FAILED:
        engine_log_error("%s() : C_Initialize() failed: %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        break;
    default:
        // Any other registry code is reported as an allocation failure.
        engine_log_error("%s() : OPENSSL_malloc() 1 failed", fn);
        break;
    }
    OPENSSL_free(path);
    return m;
}

extern "C" void pkcs11_unload_library(p11_module *module)
{
    p11_registry_release(module);
}

// Releases a token key context: closes its session through the registry, drops its module
// reference and zeroes the structure. Null is ignored. RSA finish calls it, and it is the free
// function given to kvt_external_gost_key_new.
extern "C" void pkcs11_key_free(void *ctx)
{
    auto *k = static_cast<pkcs11_key_ctx *>(ctx);
    if (k == nullptr) {
        return;
    }
    // No C_Logout: it would end the login of every session of the process on that token.
    if (k->module != nullptr) {
        p11_module_close_session(k->module, k->slot, k->session);
        pkcs11_unload_library(k->module);
    }
    OPENSSL_clear_free(k, sizeof *k);
}

// Signing callback for GOST token keys: the mechanism follows key_nid and the digest goes
// unchanged to C_Sign. *sig_len is the capacity on entry and the signature length on success; the
// result is 1, or -1 on failure.
extern "C" int pkcs11_gost_sign(void *ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                                size_t *sig_len)
{
    static const char *const fn = "pkcs11_gost_sign";
    auto *k = static_cast<pkcs11_key_ctx *>(ctx);
    if (k == nullptr || sig_len == nullptr) {
        return -1;
    }
    CK_FUNCTION_LIST *f = p11_module_functions(k->module);
    // Only 2012-512 uses the 512-bit mechanism; 2001 and 2012-256 share CKM_GOSTR3410.
    CK_MECHANISM mech = {k->key_nid == KVT_NID_GOST2012_512 ? CKM_GOSTR3410_512 : CKM_GOSTR3410, nullptr, 0};
    CK_RV rv = f->C_SignInit(k->session, &mech, k->key_object);
    if (rv != CKR_OK) {
        engine_log_error("%s() 1 : C_SignInit() failed, rv = 0x%lx (%s)", fn, static_cast<unsigned long>(rv),
                         pkcs11_rv_name(rv));
        return -1;
    }
    CK_ULONG len = static_cast<CK_ULONG>(*sig_len);
    rv = f->C_Sign(k->session, const_cast<unsigned char *>(digest), static_cast<CK_ULONG>(digest_len), sig,
                   &len);
    if (rv != CKR_OK) {
        engine_log_error("%s() 2 : C_Sign() failed, rv = 0x%lx (%s)", fn, static_cast<unsigned long>(rv),
                         pkcs11_rv_name(rv));
        return -1;
    }
    *sig_len = len;
    return 1;
}

// key_nid is set first because pkcs11_gost_sign reads it. On success the key owns ctx through
// pkcs11_key_free; when null is returned, find_cert_on_token frees ctx itself.
extern "C" EVP_PKEY *pkcs11_make_gost_key(ENGINE *e, pkcs11_key_ctx *ctx, int key_nid, int param_nid,
                                          const uint8_t *pub, size_t pub_len, const uint8_t *key_id)
{
    ctx->key_nid = key_nid;
    EVP_PKEY *key = kvt_external_gost_key_new(key_nid, param_nid, pub, pub_len, key_id, pkcs11_gost_sign, ctx,
                                              pkcs11_key_free, "MakeTokenPrivateKey");
    if (key == nullptr) {
        return nullptr;
    }
    // The engine's methods serve this key alone, for decryption and its controls.
    if (e != nullptr && EVP_PKEY_set1_engine(key, e) != 1) {
        ERR_clear_error();
    }
    return key;
}

// The static data is shared by every bind in the process: its address goes into the engine's
// ex-data, and the method tables are created only while null, so a second bind reuses them. The
// parameter-set nids are zeroed after kvt_engine_ctx_init.
extern "C" int bind_pkcs11(ENGINE *e)
{
    // One engine data for the process: its methods serve keys until the process ends.
    static pkcs11_engine_data data;
    pkcs11_engine_data *d = &data;
    kvt_engine_ctx_init(&d->ctx);
    d->ctx.gost2001_paramset_nid = 0;
    d->ctx.gost2012_256_paramset_nid = 0;
    d->ctx.gost2012_512_paramset_nid = 0;
    if (!ENGINE_set_ex_data(e, kCtxSlot, d)) {
        std::fprintf(stderr, "%s() : ENGINE_set_ex_data failed\n", "bind_pkcs11");
        return 0;
    }
    if (!ENGINE_set_id(e, PKCS11_ENGINE_ID) || !ENGINE_set_name(e, PKCS11_ENGINE_NAME) ||
        !ENGINE_set_init_function(e, [](ENGINE *) { return 1; }) ||
        !ENGINE_set_finish_function(e, [](ENGINE *) { return 1; }) ||
        !ENGINE_set_destroy_function(e, pkcs11_destroy) || !ENGINE_set_ctrl_function(e, pkcs11_ctrl) ||
        !ENGINE_set_cmd_defns(e, kCmdDefns) || !ENGINE_set_load_privkey_function(e, pkcs11_load_privkey) ||
        !ENGINE_set_pkey_asn1_meths(e, pkcs11_pkey_asn1_meths) ||
        !ENGINE_set_pkey_meths(e, pkcs11_pkey_meths)) {
        return 0;
    }
    // Indexed in the same order as pkcs11_pkey_nids.
    static const struct {
        const char *pem;
        const char *info;
    } names[PKCS11_PKEY_NID_COUNT] = {{"GOST3410-2001-PKCS11", "GOST R 34.10-2001 PKCS11"},
                                      {"GOST3410-2012-256-PKCS11", "GOST R 34.10-2012-256 PKCS11"},
                                      {"GOST3410-2012-512-PKCS11", "GOST R 34.10-2012-512 PKCS11"}};
    for (int i = 0; i < PKCS11_PKEY_NID_COUNT; i++) {
        if (d->asn1_meths[i] == nullptr &&
            !register_ameth_pkcs11(pkcs11_pkey_nids[i], &d->asn1_meths[i], names[i].pem, names[i].info)) {
            return 0;
        }
    }
    for (int i = 0; i < PKCS11_PKEY_NID_COUNT; i++) {
        if (d->pkey_meths[i] == nullptr &&
            !register_pmeth_pkcs11(pkcs11_pkey_nids[i], &d->pkey_meths[i], 0)) {
            return 0;
        }
    }
    return 1;
}

// Creates, binds and adds the engine to the engine list; ENGINE_add keeps its own reference, so
// ENGINE_free drops only the local one.
extern "C" int kvt_ENGINE_load_pkcs11(void)
{
    ENGINE *e = ENGINE_new();
    if (e == nullptr) {
        return 0;
    }
    if (!bind_pkcs11(e) || !ENGINE_add(e)) {
        ENGINE_free(e);
        return 0;
    }
    ENGINE_free(e);
    // Clears any errors queued during a successful load.
    ERR_clear_error();
    return 1;
}
