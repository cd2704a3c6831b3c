/*
 * The checks of names that the SSF entry points (ssf.h) apply to their arguments before they call
 * their workers, and the signature types that format names map to.
 *
 * The workers themselves are declared beside their work, each with its contract: encode_data and
 * decode_data in ssf_pkcs7.h, ssf_sign_data and add_sign_data in ssf_sign.h, ssf_verify_data in
 * ssf_verify.h, envelope_data and develope_data in ssf_envelope.h.
 *
 * Internal to the toolkit.
 */
#ifndef SSF_WORKERS_H
#define SSF_WORKERS_H

#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signature types by format name. */
typedef enum SsfSignType {
    SSF_SIGN_TYPE_NONE = 0,       /* "BASE64" and unknown names */
    SSF_SIGN_TYPE_PKCS7_ANY = 1,  /* "PKCS7_ANY" */
    SSF_SIGN_TYPE_PKCS7 = 2,      /* "PKCS7" */
    SSF_SIGN_TYPE_CADES_BES = 3,  /* "CADES_BES" */
    SSF_SIGN_TYPE_CADES_XLT1 = 4, /* "CADES_XLT1", "PKCS7_CADES" */
} SsfSignType;

/*
 * The names below compare with exact length and exact bytes (case matters); a NULL pointer or a
 * negative length never matches.
 *
 * is_valid_format: 1 for "PKCS7", "BASE64", "PKCS7_ANY", "CADES_BES", "CADES_XLT1",
 * "PKCS7_CADES", else 0. get_sign_type: the SsfSignType of the name. get_hash_alg_id:
 * "GOST-R-34.11-94" 4, "MD5" 5, "SHA1" 6, "GOST-R-34.11-12-256" 7, "GOST-R-34.11-12-512" 8, else
 * 0 (the digest actually used follows the signer's key). is_valid_sym_encr: 1 for exactly
 * "GOST-28147-89".
 */
int is_valid_format(const char *name, int32_t length);
int get_sign_type(const char *name, int32_t length);
int get_hash_alg_id(const char *name, int32_t length);
int is_valid_sym_encr(const char *name, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* SSF_WORKERS_H */
