/*
 * The toolkit's CryptoAPI services over the provider layer (platform/wincrypt), csp_specific.cpp:
 * signature checks and enveloping with provider messages, and the validity checks of recipients'
 * certificates with chains anchored in the "Root" store. The object coders are in
 * openssl_for_csp.h, keys and certificates in system stores in csp_store.h.
 *
 * Texts go to the trace log as ERROR records, plain lines or debug lines. Internal to the toolkit.
 */
#ifndef SSF_CSP_SERVICES_H
#define SSF_CSP_SERVICES_H

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "wincrypt/wincrypt.h"

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* X509_to_CertificateContext: a new certificate context of the certificate (the caller frees). */
PCCERT_CONTEXT X509_to_CertificateContext(X509 *cert);

/*
 * get_signer_certificate_cb: the signer-certificate callback of detached checks: a duplicate of
 * the context given as pvGetArg, which the provider layer then releases.
 */
PCCERT_CONTEXT WINAPI get_signer_certificate_cb(void *pvGetArg, DWORD dwCertEncodingType,
                                                PCERT_INFO pSignerId, HCERTSTORE hMsgCertStore);

/*
 * CSP_PKCS7_signatureVerify: checks the SignerInfo si of the signedData p7 with the certificate
 * through provider messages; content is the data path whose bytes were signed (read again from
 * its start for detached signatures); message (message_len bytes) is the DER of p7 as it was read,
 * which spares encoding a large message again (NULL: p7 is encoded). 1 when the signature
 * verifies, else -1.
 */
int CSP_PKCS7_signatureVerify(BIO *content, PKCS7 *p7, const unsigned char *message, size_t message_len,
                              PKCS7_SIGNER_INFO *si, X509 *cert);

/*
 * CSP_PKCS7_encrypt: an EnvelopedData (GOST 28147-89) of the content for the certificates. A
 * provider that refuses "1.2.643.2.2.21" as unknown (CRYPT_E_UNKNOWN_ALGO or NTE_BAD_ALGID) is
 * asked once more with "1.2.643.2.2.31.1"; any other refusal ends the call.
 */
PKCS7 *CSP_PKCS7_encrypt(STACK_OF(X509) * certs, BIO *content);

/*
 * CSP_encrypt_message: as CSP_PKCS7_encrypt over n bytes at data, with the provider's DER message
 * in *out (the crypto library's allocator) instead of a decoded one. 1, or 0 with the same ERROR
 * records.
 */
int CSP_encrypt_message(STACK_OF(X509) * certs, const unsigned char *data, size_t n, SsfOctetString *out);

/*
 * IsCertificateValidCSP: the chain of the certificate context anchored in "Root" and then the
 * time, chain and revocation checks asked for; 1 valid, 0 not. certs, when not NULL, receives the
 * chain's certificates (created when *certs is NULL). IsCertificateValidWin: the same for a
 * certificate of the crypto library.
 */
int IsCertificateValidCSP(PCCERT_CONTEXT context, int check_chain, int check_crl, STACK_OF(X509) * *certs);
int IsCertificateValidWin(X509 *cert, int check_chain, int check_crl);

/*
 * verify_certificate_my: the first element's certificate of the simple chain checked against a
 * store of every element's certificate (verify_certificate_store); 1, 0 or -1.
 */
int verify_certificate_my(PCCERT_SIMPLE_CHAIN chain, int check_crl, int check_chain, STACK_OF(X509) * *certs);

/*
 * GetCertificateTrustedStatusWin: the trust of the certificate's chain at a time (seconds since
 * 1970 as two 32-bit halves, both 0xFFFFFFFF for now): 0 trusted, SSF_RC_SIGNER_CERT_EXPIRED not
 * time-valid, SSF_RC_UNKNOWN_SIGNER untrusted (bad signature, untrusted root, partial chain, issued
 * by an end entity, revoked, not valid for usage), SSF_API_UNKNOWN_SECTK_ERROR when it cannot be
 * checked.
 */
SsfResult GetCertificateTrustedStatusWin(X509 *cert, uint32_t time_low, uint32_t time_high);

#ifdef __cplusplus
}
#endif

#endif /* SSF_CSP_SERVICES_H */
