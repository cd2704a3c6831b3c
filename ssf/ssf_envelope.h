/*
 * Enveloping and developing, and the lookup of recipients' certificates in the private address
 * book. The PKCS#7 reading and data wrapping they share with the other workers are in
 * ssf_pkcs7.h. Internal to the toolkit.
 */
#ifndef SSF_ENVELOPE_H
#define SSF_ENVELOPE_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* is_snils: 1 for "ddd-ddd-ddd dd" (length -1: NUL-terminated text), else 0. */
int is_snils(const char *text, int length);

/*
 * get_cert_from_pab finds the recipient's certificate among the address book's certificates by
 * its id (a SHA1 ID in the 59- or 40-character form, else the start of the subject text up to a
 * following ", " or its end; a SNILS number is first turned into its owner's fingerprint by the
 * certificate directory) and, when the book lacks it, asks the directory for the certificate by
 * fingerprint. Returns 0 with *cert a new reference, SSF_RC_UNKNOWN_SIGNER (a refused id, or a
 * certificate the configured checks refuse) or SSF_RC_CERTIFICATE_NOT_FOUND (the directory did not
 * give the fingerprint or the certificate, also when no directory is configured or the id is no
 * fingerprint).
 */
SsfResult get_cert_from_pab(SigRcpSsfInfo *recip, STACK_OF(X509) * pab_certs, X509 **cert);

/* The workers of SsfEnvelope and SsfDevelope (ssf_workers.h). */
SsfResult envelope_data(SsfOctetString *out, const SsfOctetString *in, const SsfOctetString *pab,
                        const SsfOctetString *pab_password, SigRcpSsfInfoList recipients);
SsfResult develope_data(SsfOctetString *out, const SsfOctetString *in, SigRcpSsfInfo *recipient);

/*
 * ssf_PKCS7_dataDecode: the decrypting data path of an envelopedData for the RecipientInfo that
 * names rcert (issuer and serial number), the content key decrypted with pkey; NULL on failure.
 * ssf_PKCS7_decrypt writes the decrypted content to out and returns 1, or 0.
 */
BIO *ssf_PKCS7_dataDecode(PKCS7 *p7, EVP_PKEY *pkey, BIO *in_bio, X509 *rcert);
int ssf_PKCS7_decrypt(PKCS7 *p7, EVP_PKEY *pkey, X509 *cert, BIO *out, int flags);

#ifdef __cplusplus
}
#endif

#endif /* SSF_ENVELOPE_H */
