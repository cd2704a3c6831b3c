/*
 * The toolkit's CryptoAPI services over the provider layer (platform/wincrypt): the object coders
 * behind the PKCS#7 data wrapping, message type checks, the mapping of provider error codes to SSF
 * codes, signature checks and enveloping with provider messages, and the validity checks of
 * recipients' certificates with chains anchored in the "Root" store.
 *
 * Texts go to the trace log as ERROR records, plain lines or debug lines. Internal to the toolkit.
 */
#ifndef SSF_CSP_SPECIFIC_H
#define SSF_CSP_SPECIFIC_H

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <wincrypt/wincrypt.h>

#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encoding type of every CryptoAPI call of the toolkit. */
#define SSF_ENCODING_TYPE (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)

/*
 * translate_error: a Windows or provider error code to an SSF code. variant 1 where a key, PIN
 * or signing operation failed, 0 for message decoding. Unknown codes give 13 and a plain line.
 */
uint32_t translate_error(DWORD code, int variant);

/*
 * encode_object: X509_OCTET_STRING (a CRYPT_DATA_BLOB) or PKCS_CONTENT_INFO (a CRYPT_CONTENT_INFO)
 * as DER into out (the crypto library's allocator, at least 1 byte allocated). 0, 4 or the
 * translated error with 13 replaced by 11.
 */
int32_t encode_object(LPCSTR type, const void *structure, SsfOctetString *out);

/*
 * decode_object: the content octets of a ContentInfo of type data, signedData or envelopedData
 * (PKCS_CONTENT_INFO; another content type gives 12), or the octets of an OCTET STRING
 * (X509_OCTET_STRING), copied into out. 0, 4 or 12.
 */
int32_t decode_object(const SsfOctetString *in, LPCSTR type, SsfOctetString *out);

/* IsMessageType: 1 when the bytes decode as a message of the CryptoAPI message type, else 0. */
int IsMessageType(DWORD type, const unsigned char *data, size_t length);

/* get_cmsg_type_name: "CMSG_DATA" .. "CMSG_HASHED" for 1 to 5, "<Unknown>" otherwise. */
const char *get_cmsg_type_name(DWORD type);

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
 * its start for detached signatures). 1 when the signature verifies, else -1.
 */
int CSP_PKCS7_signatureVerify(BIO *content, PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *cert);

/*
 * CSP_PKCS7_signatureVerify_der: the same check with the DER of p7 as it was read (message_len
 * bytes at message), which spares encoding a large message again; NULL encodes p7.
 */
int CSP_PKCS7_signatureVerify_der(BIO *content, PKCS7 *p7, const unsigned char *message, size_t message_len,
                                  PKCS7_SIGNER_INFO *si, X509 *cert);

/* CSP_PKCS7_encrypt: an EnvelopedData (GOST 28147-89) of the content for the certificates. */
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

/* ofc_PKCS7_is_detached: 1 for a signedData without content. */
int ofc_PKCS7_is_detached(PKCS7 *p7);

#ifdef __cplusplus
}
#endif

#endif /* SSF_CSP_SPECIFIC_H */
