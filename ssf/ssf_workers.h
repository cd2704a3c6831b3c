/*
 * The workers behind the SSF entry points (ssf.h) and the name checks the entry points apply.
 *
 * An entry point checks its arguments and then calls its worker directly: encode_data and
 * decode_data (ssf_pkcs7.h) behind SsfEncode and SsfDecode for every format but "BASE64",
 * ssf_sign_data and add_sign_data (ssf_sign.h) behind SsfSign and SsfAddSign, ssf_verify_data
 * (ssf_verify.h) behind SsfVerify, envelope_data and develope_data (ssf_envelope.h) behind
 * SsfEnvelope and SsfDevelope.
 *
 * Every worker returns an SsfResult (ssf_result.h): 0 or an SsfApiResults code. On success it leaves its
 * result in *out (data from the crypto library's allocator, handed to the caller as is); on failure it leaves
 * *out empty (the entry point resets the caller's outputs), except the verification worker, whose output is
 * handed out whatever its code. Input octet strings are the caller's and must not be written. Workers set
 * uResult of the records they handle. The signing and verification workers take the entry point's call
 * (ssf_call.h) as their first argument.
 *
 * What each worker does:
 *   - encode_data / decode_data: PKCS#7 data ContentInfo wrapping.
 *   - ssf_sign_data: new SignedData over in, one SignerInfo per record of signers.
 *   - add_sign_data: one more SignerInfo in signed_data; in is the detached content or NULL.
 *   - ssf_verify_data: verifies signed_data (content: the detached content or NULL) and appends
 *     one result record per SignerInfo to *results; pab and pab_password are the address-book
 *     text and its password as given (either may hold a NULL pointer).
 *   - envelope_data: EnvelopedData of in for every record of recipients.
 *   - develope_data: the content of the EnvelopedData in, with the key of recipient.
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
