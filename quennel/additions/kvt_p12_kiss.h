/*
 * Reading a PKCS#12 file (RFC 7292) into a private key, its certificate and further
 * certificates, with the integrity check of kvt_p12_mutl.h (both GOST MAC schemes, UTF-8
 * passwords) in place of the crypto library's own.
 */
#ifndef KVT_P12_KISS_H
#define KVT_P12_KISS_H

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_PKCS12_parse checks p12's MAC with pass (kvt_PKCS12_verify_mac; a file without MAC is
 * refused; a null or empty pass is tried as the empty password and, failing that, as no
 * password), then decrypts its safes and bags with pass and returns 1 with:
 *  - *pkey: the first private key (key bag or shrouded key bag), or null when there is none;
 *  - *cert: the certificate that belongs to that key (X509_check_private_key), or null;
 *  - *ca: every other certificate, appended to an existing stack or to a new one.
 * Certificates keep their friendlyName (X509_alias) and localKeyID (X509_keyid). Any of pkey,
 * cert, ca may be null when the caller does not want that part. The caller owns and frees what
 * is returned. Returns 0 with the library's error queue set (PKCS12 "mac verify failure" for a
 * wrong password, "parse error" for a safe or bag that cannot be read) and nothing returned.
 */
int kvt_PKCS12_parse(PKCS12 *p12, const char *pass, EVP_PKEY **pkey, X509 **cert, STACK_OF(X509) * *ca);

#ifdef __cplusplus
}
#endif

#endif /* KVT_P12_KISS_H */
