/*
 * The checks of one SignerInfo's signature that the verification of plain signatures (ssf_verify.h)
 * and of enhanced ones (pk7_enh_verify.h) share (ssf_sigcheck.cpp): the signers' certificates of a
 * SignedData, whether a SignerInfo's algorithm fits its signer's key, and the signature itself.
 * Internal to the toolkit.
 */
#ifndef SSF_SIGCHECK_H
#define SSF_SIGCHECK_H

#include <stddef.h>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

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
 * ssf_PKCS7_signatureVerify: > 0 when the signature of si is valid: through provider messages
 * (CSP_PKCS7_signatureVerify, csp_specific.h) with common:use_csp_crypto on, else the library's
 * PKCS7_signatureVerify. bio is the library's data path after the content was read through it;
 * content the detached content (NULL for attached), which the provider's check reads again; der
 * (when not NULL) is p7 as it was read, with its attached content where it lies, which the
 * provider's check takes as it is (p7 itself may have been decoded with its content left apart).
 */
int ssf_PKCS7_signatureVerify(BIO *bio, BIO *content, PKCS7 *p7, const unsigned char *der, size_t der_len,
                              PKCS7_SIGNER_INFO *si, X509 *cert);

#ifdef __cplusplus
}
#endif

#endif /* SSF_SIGCHECK_H */
