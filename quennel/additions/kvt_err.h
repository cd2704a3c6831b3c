/*
 * The system's error library inside the crypto library's error queue (OpenSSL 3.0), and the names
 * under which the system's functions raise errors.
 *
 * OpenSSL 3.0 has no function codes: an error carries the library and reason codes and, as
 * debugging data, the name of the function that raised it. The system therefore raises its
 * errors through KVT_ERR_RAISE with the function names below, which the library's error printers
 * show in the function field ("error:...:PKCS12_gen_mac_tc26_v1:key gen error"). Reasons that the
 * library already has keep its library and code (for example ERR_LIB_PKCS12 and
 * PKCS12_R_KEY_GEN_ERROR); the reasons the library lacks belong to the system's own library,
 * kvt_err_lib().
 */
#ifndef KVT_ERR_H
#define KVT_ERR_H

#include <openssl/err.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reason codes of the system's own library. */
enum {
    /* The HTTP exchange of a time-stamp client (the texts of the library's former OCSP reasons). */
    KVT_R_NO_CONTENT = 106,
    KVT_R_SERVER_READ_ERROR = 113,
    KVT_R_SERVER_RESPONSE_ERROR = 114,
    KVT_R_SERVER_RESPONSE_PARSE_ERROR = 115,
    KVT_R_SERVER_WRITE_ERROR = 116,
    KVT_R_RESPONSE_TOO_LARGE = 190,
    KVT_R_FAILED_TO_INITIALIZE_PRNG = 107,
    KVT_R_INVALID_STRINGS_NUMBER = 169,
    KVT_R_EMPTY_VALUE = 170,
    KVT_R_UNKNOWN_OBJECT = 183
};

/* Function names that errors are raised under. */
#define KVT_F_PKCS12_GEN_MAC "PKCS12_gen_mac"
#define KVT_F_PKCS12_GEN_MAC_TC26_V1 "PKCS12_gen_mac_tc26_v1"
#define KVT_F_PKCS12_VERIFY_MAC "PKCS12_verify_mac"
#define KVT_F_PKCS12_KEY_GEN_UTF8 "PKCS12_key_gen_utf8"
#define KVT_F_PKCS12_ADD_FRIENDLYNAME_UTF8 "PKCS12_add_friendlyname_utf8"
#define KVT_F_V2I_SIGN_TOOL_DESCR "V2I_SIGN_TOOL_DESCR"
#define KVT_F_I2V_SMIMECAP "I2V_SMIMECAP"
#define KVT_F_V2I_SMIMECAP "V2I_SMIMECAP"
#define KVT_F_QPRNG_RAND_ADD "QPRNG_RAND_ADD"
#define KVT_F_QUERY_TSA "query_tsa"

/*
 * kvt_err_lib returns the library code of the system's error library, allocated at the first
 * call (ERR_get_next_error_library) and the same for the rest of the process. Safe from any
 * thread.
 */
int kvt_err_lib(void);

/*
 * kvt_err_load_strings loads the texts of the system's library and its reasons into the crypto
 * library's tables. Returns 1, or 0 when the library refused them. Idempotent.
 */
int kvt_err_load_strings(void);

/*
 * KVT_ERR_RAISE(func, lib, reason) puts an error of library lib with reason code reason onto the
 * calling thread's error queue, with func (one of the KVT_F_ names) as the function and the
 * caller's file and line as debugging data. Add data with ERR_add_error_data afterwards.
 */
#define KVT_ERR_RAISE(func, lib, reason)                                                                     \
    (ERR_new(), ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, (func)), ERR_set_error((lib), (reason), NULL))

#ifdef __cplusplus
}
#endif

#endif /* KVT_ERR_H */
