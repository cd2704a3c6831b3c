/*
 * Verification of SignedData and its result records. The private address book (PAB) is in
 * ssf_pab.h. Internal to the toolkit.
 */
#ifndef SSF_VERIFY_H
#define SSF_VERIFY_H

#include <stdint.h>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * set_profile_data builds one result record in *out: the signer's id, its DER certificate and the
 * VerifyResultProfile (time text, NUL, "serialNumber=..." , NUL, 32-bit little-endian length and
 * the DER SignerInfo). 0, SSF_API_NO_MEMORY_FOR_RESULT_LIST or SSF_API_ENCODE_FAILED.
 */
SsfResult set_profile_data(int enhanced, SigRcpSsfInfo **out, PKCS7_SIGNER_INFO *si, X509 *cert,
                           uint32_t result);

/* ssf_GetSubjectCertificateFromAttrs: a copy of the signer's certificate from its certValues
 * attribute, found by the SignerInfo's issuer and serial number, or NULL. */
X509 *ssf_GetSubjectCertificateFromAttrs(PKCS7_SIGNER_INFO *si);

/*
 * ssf_signature_algorithm_fits: 1 when the SignerInfo's signatureAlgorithm fits the key of cert
 * (the signer's certificate), else 0. Accepted without parameters or with NULL: for a GOST
 * R 34.10-2001 or 2012 256-bit key, id-GostR3410-2001 and id-tc26-gost3410-12-256, or the
 * identifiers with the digest in them (GOST R 34.11-94 with GOST R 34.10-2001, GOST R 34.10-2012
 * 256 with GOST R 34.11-2012 256) when the SignerInfo's digest is that digest; for a 512-bit key,
 * id-tc26-gost3410-12-512 and its identifier with GOST R 34.11-2012 512; for other keys (RSA),
 * the key's own algorithm (rsaEncryption) or the signature identifier of the key type and the
 * SignerInfo's digest (sha256WithRSAEncryption with SHA-256).
 */
int ssf_signature_algorithm_fits(PKCS7_SIGNER_INFO *si, X509 *cert);

/* Flag of ssf_PKCS7_get0_signers: the message's own certificates are not looked at. */
#define SSF_PKCS7_NOINTERN 0x10

/*
 * ssf_PKCS7_get0_signers: one entry per SignerInfo, in order: its certificate from certs, else
 * (without SSF_PKCS7_NOINTERN) from the message, else NULL. The list holds references of its own
 * (sk_X509_pop_free). NULL for a message that is not signedData or has no SignerInfo.
 */
STACK_OF(X509) * ssf_PKCS7_get0_signers(PKCS7 *p7, STACK_OF(X509) * certs, int flags);

/*
 * ssf_PKCS7_signatureVerify: > 0 when the signature of si is valid. bio is the library's data path
 * after the content was read through it; content the detached content (NULL for attached), which
 * the provider's check reads again.
 */
int ssf_PKCS7_signatureVerify(BIO *bio, BIO *content, PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *cert);

/*
 * ssf_PKCS7_signatureVerify_der: the same check; der (when not NULL) is p7 as it was read, with its
 * attached content where it lies, which the provider's check takes as it is (p7 itself may have
 * been decoded with its content left apart).
 */
int ssf_PKCS7_signatureVerify_der(BIO *bio, BIO *content, PKCS7 *p7, const unsigned char *der, size_t der_len,
                                  PKCS7_SIGNER_INFO *si, X509 *cert);

/*
 * GetCertificateTrustedStatus: 0 when the certificate chains up to a self-signed certificate of
 * the PAB certificates at the time (-1: now), SSF_RC_SIGNER_CERT_EXPIRED when it (or a chain
 * member) is expired or not yet valid, SSF_RC_UNKNOWN_SIGNER otherwise; with check_crl on, the
 * revocation step follows.
 */
SsfResult GetCertificateTrustedStatus(X509 *cert, STACK_OF(X509) * pab_certs, int64_t when);

#ifdef __cplusplus
}

#include "ssf_call.h"

/*
 * ssf_verify_data, the worker of SsfVerify (ssf_workers.h), within the entry point's call: reads
 * the message, finds the signers, checks each SignerInfo, builds one result record per SignerInfo
 * and hands the content back.
 */
SsfResult ssf_verify_data(SsfCall &call, SsfOctetString *out, const SsfOctetString *content,
                          const SsfOctetString *signed_data, unsigned char use_certs,
                          const SsfOctetString *pab, const SsfOctetString *pab_password,
                          SigRcpSsfInfoList *results, int sign_type);

/* ssf_GetSubjectCertificateFromAttrs within a call, whose decodings it uses. */
X509 *ssf_GetSubjectCertificateFromAttrs(SsfCall &call, PKCS7_SIGNER_INFO *si);
#endif

#endif /* SSF_VERIFY_H */
