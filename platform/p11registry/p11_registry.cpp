// The process's PKCS#11 module registry.
#include "p11_registry.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace
{

constexpr size_t kSaltSize = 16;
constexpr size_t kDigestSize = 32;

// What the registry knows of one token: its counted sessions and the login it recorded.
struct TokenState {
    // sessions counts sessions opened and not yet closed through this registry; logged_in, salt
    // and digest record the last successful login by a salted hash, never the PIN itself.
    long sessions = 0;
    bool logged_in = false;
    unsigned char salt[kSaltSize] = {};
    unsigned char digest[kDigestSize] = {};
    // Drops the recorded login but keeps the session count.
    void forget()
    {
        logged_in = false;
        OPENSSL_cleanse(salt, sizeof salt);
        OPENSSL_cleanse(digest, sizeof digest);
    }
};

} // namespace

// One loaded module shared by every acquirer of the same path string; refs counts acquisitions,
// and tokens gains an entry for a slot the first time a session or login call names it.
struct p11_module {
    std::string path;
    void *handle = nullptr;
    CK_FUNCTION_LIST *functions = nullptr;
    int refs = 0;
    // True only when this registry's C_Initialize returned CKR_OK, so release finalises only a
    // library it initialised.
    bool initialised_here = false;
    std::map<CK_SLOT_ID, TokenState> tokens;
};

namespace
{

std::mutex &registry_lock()
{
    static std::mutex m;
    return m;
}

std::vector<p11_module *> &registry()
{
    // Owning raw pointers; entries leave only in p11_registry_release, and the vector is touched
    // only under registry_lock.
    static std::vector<p11_module *> modules;
    return modules;
}

// SHA-256 of salt || PIN.
bool pin_digest(const unsigned char *salt, const char *pin, size_t pin_len, unsigned char *out)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    // Stops at the first failure; the length check makes sure exactly 32 bytes were written.
    // EVP_MD_CTX_free accepts a null ctx.
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, salt, kSaltSize) == 1 && EVP_DigestUpdate(ctx, pin, pin_len) == 1 &&
                    EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kDigestSize;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Only an absolute path of a regular file (or a link to one) is loaded: a bare name would go
// through the loader's search path, and dlopen reads whatever the path names, so a FIFO would
// block it forever and a device would feed it without end.
bool loadable_path(const char *path)
{
    struct stat st {
    };
    return path[0] == '/' && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_pin_refusal(CK_RV rv)
{
    // Answers that mean the token refused this PIN; after them the recorded login is dropped.
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
           rv == CKR_PIN_LOCKED;
}

} // namespace

extern "C" p11_registry_status p11_registry_acquire(const char *path, p11_module **out, CK_RV *rv)
{
    if (rv != nullptr) {
        *rv = CKR_OK;
    }
    if (out == nullptr) {
        return P11_REGISTRY_NO_MEMORY;
    }
    *out = nullptr;
    if (path == nullptr || path[0] == '\0') {
        return P11_REGISTRY_NO_PATH;
    }
    // Checked before taking the lock, so a slow stat does not hold up other callers.
    if (!loadable_path(path)) {
        return P11_REGISTRY_LOAD_FAILED;
    }
    const std::lock_guard<std::mutex> guard(registry_lock());
    // Matching is by exact path string; a hit only increments refs and neither loads nor
    // initialises again.
    for (p11_module *m : registry()) {
        if (m->path == path) {
            m->refs++;
            *out = m;
            return P11_REGISTRY_OK;
        }
    }
    // RTLD_NOW resolves all symbols now, so an incomplete library fails here rather than at a
    // later call; RTLD_LOCAL keeps its symbols out of the global namespace.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return P11_REGISTRY_LOAD_FAILED;
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (get_list == nullptr) {
        dlclose(handle);
        return P11_REGISTRY_NO_ENTRY;
    }
    CK_FUNCTION_LIST *functions = nullptr;
    CK_RV r = get_list(&functions);
    if (r != CKR_OK || functions == nullptr) {
        if (rv != nullptr) {
            *rv = r != CKR_OK ? r : CKR_GENERAL_ERROR;
        }
        dlclose(handle);
        return P11_REGISTRY_LIST_FAILED;
    }
    r = functions->C_Initialize(nullptr);
    // CKR_CRYPTOKI_ALREADY_INITIALIZED means the library was already initialised in this process;
    // it is used, but initialised_here stays false so release leaves it initialised.
    if (r != CKR_OK && r != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        if (rv != nullptr) {
            *rv = r;
        }
        dlclose(handle);
        return P11_REGISTRY_INIT_FAILED;
    }
    auto *m = new (std::nothrow) p11_module;
    if (m == nullptr) {
        // Finalise only what this call initialised.
        if (r == CKR_OK) {
            functions->C_Finalize(nullptr);
        }
        dlclose(handle);
        return P11_REGISTRY_NO_MEMORY;
    }
    m->path = path;
    m->handle = handle;
    m->functions = functions;
    m->refs = 1;
    m->initialised_here = r == CKR_OK;
    registry().push_back(m);
    *out = m;
    return P11_REGISTRY_OK;
}

extern "C" void p11_registry_release(p11_module *module)
{
    if (module == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> guard(registry_lock());
    // Only the last release unloads. The entry leaves the list before finalising, all under the
    // lock, so a concurrent acquire of the same path waits and then loads a new module.
    if (--module->refs > 0) {
        return;
    }
    auto &list = registry();
    list.erase(std::remove(list.begin(), list.end(), module), list.end());
    if (module->initialised_here) {
        module->functions->C_Finalize(nullptr);
    }
    dlclose(module->handle);
    // Wipes every recorded salt and digest before the map's memory is freed.
    for (auto &t : module->tokens) {
        t.second.forget();
    }
    delete module;
}

extern "C" CK_FUNCTION_LIST *p11_module_functions(const p11_module *module)
{
    // No lock: functions and path are set before the module is published and never change.
    return module != nullptr ? module->functions : nullptr;
}

extern "C" const char *p11_module_path(const p11_module *module)
{
    return module != nullptr ? module->path.c_str() : nullptr;
}

extern "C" int p11_module_refs(const p11_module *module)
{
    const std::lock_guard<std::mutex> guard(registry_lock());
    return module != nullptr ? module->refs : 0;
}

extern "C" int p11_module_initialised_here(const p11_module *module)
{
    return module != nullptr && module->initialised_here ? 1 : 0;
}

extern "C" CK_RV p11_module_open_session(p11_module *module, CK_SLOT_ID slot, CK_FLAGS flags,
                                         CK_SESSION_HANDLE *session)
{
    if (module == nullptr || session == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // CKF_SERIAL_SESSION is always added, as PKCS#11 requires it for every session; the module
    // call runs outside the registry lock.
    const CK_RV rv =
        module->functions->C_OpenSession(slot, flags | CKF_SERIAL_SESSION, nullptr, nullptr, session);
    if (rv == CKR_OK) {
        const std::lock_guard<std::mutex> guard(registry_lock());
        // Counted only when the module opened the session.
        module->tokens[slot].sessions++;
    }
    return rv;
}

extern "C" CK_RV p11_module_close_session(p11_module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session)
{
    if (module == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = module->functions->C_CloseSession(session);
    const std::lock_guard<std::mutex> guard(registry_lock());
    TokenState &t = module->tokens[slot];
    // A session the module no longer knows is gone all the same.
    if (t.sessions > 0 && (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED)) {
        // The count never goes below zero; on the last close the recorded login is dropped, as
        // PKCS#11 logs a token out when its last session closes.
        if (--t.sessions == 0) {
            t.forget();
        }
    }
    return rv;
}

extern "C" CK_RV p11_module_login(p11_module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                                  const char *pin, size_t pin_len)
{
    if (module == nullptr || pin == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = module->functions->C_Login(session, CKU_USER,
                                                reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
                                                static_cast<CK_ULONG>(pin_len));
    const std::lock_guard<std::mutex> guard(registry_lock());
    TokenState &t = module->tokens[slot];
    // Success records a fresh random salt and digest; if either step fails, logged_in stays false
    // while the module's CKR_OK is still returned, so a later repeat login is passed on as already
    // logged in.
    if (rv == CKR_OK) {
        t.forget();
        if (RAND_bytes(t.salt, sizeof t.salt) == 1 && pin_digest(t.salt, pin, pin_len, t.digest)) {
            t.logged_in = true;
        }
        return CKR_OK;
    }
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        unsigned char digest[kDigestSize];
        // A repeat login counts as success only with the same PIN as the recorded one on a token
        // with open sessions; CRYPTO_memcmp compares in constant time.
        const bool same = t.logged_in && t.sessions > 0 && pin_digest(t.salt, pin, pin_len, digest) &&
                          CRYPTO_memcmp(digest, t.digest, kDigestSize) == 0;
        OPENSSL_cleanse(digest, sizeof digest);
        return same ? CKR_OK : rv;
    }
    // Other errors leave the record as it was.
    if (is_pin_refusal(rv)) {
        t.forget();
    }
    return rv;
}

extern "C" long p11_module_open_sessions(const p11_module *module, CK_SLOT_ID slot)
{
    if (module == nullptr) {
        return 0;
    }
    const std::lock_guard<std::mutex> guard(registry_lock());
    // find rather than operator[], so a query never adds an entry.
    const auto it = module->tokens.find(slot);
    return it != module->tokens.end() ? it->second.sessions : 0;
}
