/*
 * The object coders of the toolkit's CryptoAPI services (openssl_for_csp.cpp): the data wrapping's
 * octet strings and content infos through the provider layer, message type checks and the
 * detached-signature test. translate_error, which maps provider error codes to SSF codes and which
 * the application calls too, is declared in ssf_app.h. Internal to the toolkit.
 */
#ifndef SSF_OPENSSL_FOR_CSP_H
#define SSF_OPENSSL_FOR_CSP_H

#include <stddef.h>

#include <openssl/pkcs7.h>

#include "wincrypt/wincrypt.h"

#include "ssf.h"
#include "ssf_result.h"
#include "ssf_app.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encoding type of every CryptoAPI call of the toolkit. */
#define SSF_ENCODING_TYPE (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)

/*
 * encode_object: X509_OCTET_STRING (a CRYPT_DATA_BLOB) or PKCS_CONTENT_INFO (a CRYPT_CONTENT_INFO)
 * as DER into out (the crypto library's allocator, at least 1 byte allocated). 0,
 * SSF_API_INSUFFICIENT_MEMORY or translate_error's code, SSF_API_ENCODE_FAILED in place of
 * SSF_API_UNKNOWN_SECTK_ERROR.
 */
SsfResult encode_object(LPCSTR type, const void *structure, SsfOctetString *out);

/*
 * decode_object: the content octets of a ContentInfo of type data, signedData or envelopedData
 * (PKCS_CONTENT_INFO; another content type gives SSF_API_DECODE_FAILED), or the octets of an OCTET
 * STRING (X509_OCTET_STRING), copied into out. 0, SSF_API_INSUFFICIENT_MEMORY or
 * SSF_API_DECODE_FAILED.
 */
SsfResult decode_object(const SsfOctetString *in, LPCSTR type, SsfOctetString *out);

/* IsMessageType: 1 when the bytes decode as a message of the CryptoAPI message type, else 0. */
int IsMessageType(DWORD type, const unsigned char *data, size_t length);

/* get_cmsg_type_name: "CMSG_DATA" .. "CMSG_HASHED" for 1 to 5, "<Unknown>" otherwise. */
const char *get_cmsg_type_name(DWORD type);

/* ofc_PKCS7_is_detached: 1 for a signedData without content. */
int ofc_PKCS7_is_detached(PKCS7 *p7);

#ifdef __cplusplus
}
#endif

#endif /* SSF_OPENSSL_FOR_CSP_H */
