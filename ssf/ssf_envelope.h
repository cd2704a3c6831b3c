/*
 * Enveloping and developing, the PKCS#7 data wrapping, and the lookup of recipients' certificates
 * in the private address book. Internal to the toolkit.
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

/*
 * encode_data wraps data as the DER ContentInfo of type data holding an OCTET STRING of it;
 * decode_data takes the octets back out. A signed or enveloped message is copied as it is by
 * both. 0 or an SsfApiResults code; *out from the crypto library's allocator.
 */
SsfResult encode_data(SsfOctetString *out, const SsfOctetString *data);
SsfResult decode_data(SsfOctetString *out, const SsfOctetString *data);

/*
 * ssf_read_pkcs7: decodes the DER PKCS#7 message in (a worker's input) straight from the caller's
 * memory into *p7 (freed by the caller); *used (when not NULL) gets the size of the message read,
 * which bytes after it do not count to. 0, or SSF_API_DECODE_FAILED with the ERROR record "<func>() 2 :
 * d2i_PKCS7_bio() failed" and the library's error queue.
 */
SsfResult ssf_read_pkcs7(const char *func, const SsfOctetString *in, PKCS7 **p7, size_t *used);

/*
 * ssf_check_pkcs7_content: 0 when the message read by ssf_read_pkcs7 carries its content; else (a
 * bare ContentInfo naming its type without content, which the decoder takes with the content
 * left NULL) SSF_API_DECODE_FAILED with the ERROR record "<func>() 2 : d2i_PKCS7_bio() failed": such a
 * message did not decode into anything the toolkit can work on. Called once the type is known to be the one
 * expected.
 */
SsfResult ssf_check_pkcs7_content(const char *func, const PKCS7 *p7);

/*
 * ssf_read_pkcs7_content_apart: ssf_read_pkcs7 for a message of type (NID_pkcs7_signed with data
 * content, or NID_pkcs7_enveloped) that leaves a large content where it lies: *p7 is then decoded
 * with an empty content and *content (content_len bytes) points to the content inside in. Forms it
 * cannot take apart are decoded whole, with *content NULL.
 */
SsfResult ssf_read_pkcs7_content_apart(const char *func, const SsfOctetString *in, int type, PKCS7 **p7,
                                       size_t *used, const unsigned char **content, size_t *content_len);

/*
 * ssf_data_header_size: the bytes encode_data puts before n content bytes. ssf_encode_data_in_place
 * finishes encode_data's output in buffer (from the crypto library's allocator), whose n content
 * bytes start at room (ssf_data_header_size of at least n), and takes buffer over into *out; 0.
 */
size_t ssf_data_header_size(size_t n);
SsfResult ssf_encode_data_in_place(unsigned char *buffer, size_t room, size_t n, SsfOctetString *out);

/*
 * ssf_alloc_output: n bytes (at least 1) from the crypto library's allocator, released with
 * OPENSSL_free, for an output that is written whole once; NULL when there is no memory. A large
 * one is asked to be backed by huge pages where the system allows them: faulting fresh memory in
 * page by page costs as much as digesting or encrypting it.
 */
unsigned char *ssf_alloc_output(size_t n);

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
 * ssf_PKCS7_get_octet_string: the content octets of a data message or of a message of another
 * non-standard type holding an OCTET STRING; NULL for the standard types with structured content.
 */
ASN1_OCTET_STRING *ssf_PKCS7_get_octet_string(PKCS7 *p7);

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
