/*
 * The workers behind the SSF entry points (ssf.h) and the name checks the entry points apply.
 *
 * An entry point checks its arguments and then hands the work to one worker through the table in
 * ssf.cpp; a worker not built yet is a null entry there, and the entry point then answers
 * SSF_API_UNKNOWN_SECTK_ERROR with the ERROR record "<entry point>() : worker <name>() not
 * available". A worker module plugs in by defining a function of the type below and naming it in
 * that table.
 *
 * Every worker returns 0 or an SsfApiResults code. On success it leaves its result in *out (data
 * from the crypto library's allocator, handed to the caller as is); on failure it leaves *out
 * empty (the entry point resets the caller's outputs), except the verification worker, whose
 * output is handed out whatever its code. Input octet strings are the caller's and must not be
 * written. Workers set uResult of the records they handle.
 *
 * Internal to the toolkit.
 */
#ifndef SSF_WORKERS_H
#define SSF_WORKERS_H

#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* encode_data / decode_data: PKCS#7 data ContentInfo wrapping for every format but "BASE64". */
typedef int32_t (*ssf_encode_worker)(SsfOctetString *out, const SsfOctetString *in);

/* envelope_data: EnvelopedData of in for every record of recipients. */
typedef int32_t (*ssf_envelope_worker)(SsfOctetString *out, const SsfOctetString *in,
                                       const SsfOctetString *pab, const SsfOctetString *pab_password,
                                       SigRcpSsfInfoList recipients);

/* develope_data: the content of the EnvelopedData in, with the key of recipient. */
typedef int32_t (*ssf_develope_worker)(SsfOctetString *out, const SsfOctetString *in,
                                       SigRcpSsfInfo *recipient);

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

#ifdef __cplusplus
#include "ssf_call.h"

/*
 * The workers that take the entry point's call (ssf_call.h).
 *
 * ssf_sign_data: new SignedData over in, one SignerInfo per record of signers.
 */
typedef int32_t (*ssf_sign_worker)(SsfCall &call, SsfOctetString *out, const SsfOctetString *in,
                                   unsigned char inc_certs, unsigned char detached, SigRcpSsfInfoList signers,
                                   int sign_type);

/* add_sign_data: one more SignerInfo in signed_data; in is the detached content or NULL. */
typedef int32_t (*ssf_add_sign_worker)(SsfCall &call, SsfOctetString *out, const SsfOctetString *signed_data,
                                       const SsfOctetString *in, unsigned char inc_certs,
                                       SigRcpSsfInfo *signer, int sign_type);

/*
 * ssf_verify_data: verifies signed_data (content: the detached content or NULL), appends one
 * result record per SignerInfo to *results; pab and pab_password are the address-book text and
 * its password as given (either may hold a NULL pointer).
 */
typedef int32_t (*ssf_verify_worker)(SsfCall &call, SsfOctetString *out, const SsfOctetString *content,
                                     const SsfOctetString *signed_data, unsigned char use_certs,
                                     const SsfOctetString *pab, const SsfOctetString *pab_password,
                                     SigRcpSsfInfoList *results, int sign_type);
#endif

#endif /* SSF_WORKERS_H */
