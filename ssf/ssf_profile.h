/*
 * Security profiles (ssf_profile.cpp): the certificate and private key that a signer's or
 * recipient's record names, from a PKCS#12 file, PEM files, a PKCS#11 token or a system store (the
 * store loader lives in csp_store.h), and the checks of the certificates the records name (their
 * SHA1 IDs are in ssf_utils.h).
 */
#ifndef SSF_PROFILE_H
#define SSF_PROFILE_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A signer or recipient record names its certificate and key by its SecurityProfile
 * (strSigRcpProfile), read from its start:
 *   - with common:use_profile_timestamp on, 14 digits YYYYMMDDHHMMSS (a UTC time) first;
 *   - "pkcs12=<file>": a PKCS#12 file opened with the record's password;
 *   - "certfile=<file>[,keyfile=<file>]": a PEM certificate and a PEM private key (without
 *     ",keyfile=" the one file holds both), the key decrypted with the password;
 *   - "token=<absolute path of a PKCS#11 module>": the certificate and key on a token;
 *   - anything else: the name of a system certificate store.
 * The password is the record's strSigRcpPassword, else common:default_password; with
 * common:use_profile_password_encryption on either one is the encrypted form DecryptPassword reads.
 *
 * uResult codes the loaders set: 22 id or key usage period, 23 profile or module not found, 24
 * profile not usable, 25 password wrong or missing, 26 certificate not found.
 */

/*
 * ssf_load_cert_and_key finds the certificate and private key that rec's profile names and
 * returns 0 with *cert and *key set (the caller frees the key with ssf_pkey_free), or
 * SSF_API_SIGNER_ERRORS (signer, is_signer 1) / SSF_API_RECIPIENT_ERRORS (recipient) with
 * rec->uResult set and both outputs NULL. A signer's certificate
 * must be inside its PrivateKeyUsagePeriod. password_out, when given, receives a copy of the token
 * PIN used (OPENSSL_free after OPENSSL_cleanse); chain_out, when given, the certificate chain of a
 * store profile (else it stays NULL).
 */
SsfResult ssf_load_cert_and_key(SigRcpSsfInfo *rec, X509 **cert, EVP_PKEY **key, int is_signer,
                                char **password_out, STACK_OF(X509) * *chain_out);

/* The loaders behind ssf_load_cert_and_key, with the profile text after its prefix. */
SsfResult ssf_load_cert_and_key_file(const char *file, const char *password, const char *id,
                                     SigRcpSsfInfo *rec, int is_signer, X509 **cert, EVP_PKEY **key);
SsfResult ssf_load_cert_and_key_p12(const char *file, const char *password, const char *id,
                                    SigRcpSsfInfo *rec, int is_signer, X509 **cert, EVP_PKEY **key);
SsfResult ssf_load_cert_and_key_token(const char *module, const char *password, const char *id,
                                      SigRcpSsfInfo *rec, int is_signer, X509 **cert, EVP_PKEY **key,
                                      char **password_out);

/*
 * check_cert_and_key returns 0 when id names cert (its SHA1 ID, or exactly its subject text) and
 * key is cert's private key; SSF_RC_UNKNOWN_SIGNER when the id does not name the certificate,
 * SSF_RC_PROFILE_NOT_USABLE when the key does not belong to it.
 */
SsfResult check_cert_and_key(const char *id, X509 *cert, EVP_PKEY *key);

/*
 * load_cert reads one certificate from file (NULL: standard input) in format 1 (DER) or 3 (PEM);
 * NULL with an ERROR record naming description on failure.
 */
X509 *load_cert(const char *file, int format, const char *description);

/*
 * ssf_pem_password_cb (the library names its callback type pem_password_cb) is the PEM password callback over
 * the NUL-terminated password userdata points to: it copies the password into buf and returns its length, 0
 * without a password, and -1 (nothing copied) when the password does not fit the size bytes of buf.
 */
int ssf_pem_password_cb(char *buf, int size, int rwflag, void *userdata);

#ifdef __cplusplus
}
#endif

#endif /* SSF_PROFILE_H */
