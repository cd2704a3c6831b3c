/*
 * The crypto library's view of a certificate context, beyond what CryptoAPI offers: the layer
 * decodes each certificate once, and the project's own code that works with the library beside
 * CryptoAPI takes that decoding instead of decoding the context's bytes again.
 */
#ifndef WINCRYPT_CAPI_X509_H
#define WINCRYPT_CAPI_X509_H

#include <openssl/x509.h>

#include "wincrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* capi_certificate_x509 returns a new reference to the decoded certificate of pCertContext (the
 * caller frees it with X509_free), or NULL when pCertContext is NULL or not a certificate context.
 * The certificate is shared with the layer and other contexts of the same bytes: it is read-only. */
X509 *capi_certificate_x509(PCCERT_CONTEXT pCertContext);

#ifdef __cplusplus
}
#endif

#endif /* WINCRYPT_CAPI_X509_H */
