/*
 * The private address book (PAB) of certificates (ssf_pab.cpp): the PabSpec of a verification or
 * an envelope ("directory=<dir>", or the name of a system store) read into certificates, and the
 * recipients' certificates found in it by id, or fetched from the certificate directory
 * (dorel_utils.h). Internal to the toolkit.
 */
#ifndef SSF_PAB_H
#define SSF_PAB_H

#include <openssl/x509.h>

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * load_certs_from_pab: the certificates of "directory=<dir>" (more than 10 characters), else those
 * of the system store the PabSpec names (load_certs_from_pab_store, csp_store.h); NULL (ERROR
 * record) when they cannot be read. load_certs_from_pab_quennel reads every regular file of the
 * directory in name order; load_cert_from_file one certificate in DER, PEM or bare Base64.
 */
STACK_OF(X509) * load_certs_from_pab(const char *pab);
STACK_OF(X509) * load_certs_from_pab_quennel(const char *dir);
X509 *load_cert_from_file(const char *path);

/* is_pab_directory: 1 when the PabSpec names a directory ("directory=" and more than 10 characters). */
int is_pab_directory(const char *pab);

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

#ifdef __cplusplus
}
#endif

#endif /* SSF_PAB_H */
