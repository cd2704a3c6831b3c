/*
 * The process's PKCS#11 modules: one registry for every user of a module (the engine "pkcs11",
 * the signing toolkit, the desktop program). A module is loaded once per path (exact text), kept
 * with its function list and a reference count, and initialised when it is first taken;
 * C_Finalize runs only when its last user lets go and only if this registry's own C_Initialize
 * started it (never after CKR_CRYPTOKI_ALREADY_INITIALIZED: someone else in the process owns it).
 *
 * Sessions opened through the registry are counted per token, and logins remember a salted
 * digest of the PIN while the token keeps a session open: a CKR_USER_ALREADY_LOGGED_IN answer
 * counts as success only for the PIN that logged the token in, whoever in the process did it.
 *
 * All functions are safe to call from several threads.
 */
#ifndef P11REGISTRY_P11_REGISTRY_H
#define P11REGISTRY_P11_REGISTRY_H

#include <stddef.h>

#include "softtoken/pkcs11_vendor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct p11_module p11_module;

/* Outcomes of p11_registry_acquire. */
typedef enum p11_registry_status {
    P11_REGISTRY_OK = 0,
    P11_REGISTRY_NO_PATH,     /* no module path given */
    P11_REGISTRY_LOAD_FAILED, /* the path is not absolute or names no regular file, or the shared
                                 object did not load */
    P11_REGISTRY_NO_ENTRY,    /* it exports no C_GetFunctionList */
    P11_REGISTRY_LIST_FAILED, /* C_GetFunctionList failed (*rv) */
    P11_REGISTRY_INIT_FAILED, /* C_Initialize failed (*rv) */
    P11_REGISTRY_NO_MEMORY
} p11_registry_status;

/*
 * p11_registry_acquire takes the module at path: the registered one with one more reference, or
 * a newly loaded and initialised one with a single reference. Only an absolute path of a regular
 * file (or of a link to one) is taken; any other path gives LOAD_FAILED before anything opens it.
 * *out is set on success (null otherwise); rv, when not null, receives the module's answer for the
 * LIST_FAILED and INIT_FAILED outcomes (CKR_OK otherwise).
 */
p11_registry_status p11_registry_acquire(const char *path, p11_module **out, CK_RV *rv);

/*
 * p11_registry_release drops one reference; the last one finalises the module (when the registry
 * initialised it), unloads it and forgets its logins. Null does nothing.
 */
void p11_registry_release(p11_module *module);

/* The module's function list, the path it was loaded by, its current reference count, and 1
 * when the registry's C_Initialize started it. */
CK_FUNCTION_LIST *p11_module_functions(const p11_module *module);
const char *p11_module_path(const p11_module *module);
int p11_module_refs(const p11_module *module);
int p11_module_initialised_here(const p11_module *module);

/*
 * p11_module_open_session opens a session on slot (flags as C_OpenSession's; CKF_SERIAL_SESSION
 * is added) and counts it for the slot's token; p11_module_close_session closes one and, when it
 * was the token's last counted session, forgets the token's login (the module logs a token out
 * when its last session closes). Both return the module's answer.
 */
CK_RV p11_module_open_session(p11_module *module, CK_SLOT_ID slot, CK_FLAGS flags,
                              CK_SESSION_HANDLE *session);
CK_RV p11_module_close_session(p11_module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session);

/*
 * p11_module_login logs the slot's token in as the user with pin (pin_len bytes) through session
 * (a session of that slot opened through the registry). CKR_OK records the login with a salted
 * digest of the PIN. CKR_USER_ALREADY_LOGGED_IN becomes CKR_OK only when the registry recorded a
 * login of that token with the same PIN and the token still has a counted session; otherwise
 * that answer is returned as it is. Any other answer is returned as it is (a refused PIN drops a
 * recorded login).
 */
CK_RV p11_module_login(p11_module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session, const char *pin,
                       size_t pin_len);

/* p11_module_open_sessions returns the sessions counted for the slot's token. */
long p11_module_open_sessions(const p11_module *module, CK_SLOT_ID slot);

/* p11_rv_name returns the CKR_ name of a PKCS#11 return value, "unknown PKCS11 error" for any
 * other value. */
const char *p11_rv_name(CK_RV rv);
/* p11_rv_name_v220: the same table limited to the return values of PKCS#11 v2.20 (the names the
 * signing toolkit has always written); later values give "unknown PKCS11 error". */
const char *p11_rv_name_v220(CK_RV rv);

#ifdef __cplusplus
}
#endif

#endif /* P11REGISTRY_P11_REGISTRY_H */
