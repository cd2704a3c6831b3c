/*
 * Enhanced (CAdES) signatures: the object identifiers of the signed and unsigned attributes the
 * toolkit adds beyond the crypto library's table. The builders and verifiers of enhanced
 * signatures join this module.
 */
#ifndef SSF_PK7_ENH_SIG_H
#define SSF_PK7_ENH_SIG_H

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "kvt_certref.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * SSF_register_additional_OIDS finds the NIDs of signingCertificateV2
 * (1.2.840.113549.1.9.16.2.47, the library's own object) and archiveTimestampV2
 * (1.2.840.113549.1.9.16.2.48, created with the system's objects when the crypto library is
 * initialised), logs them and keeps them for ssf_nid_signing_certificate_v2 and
 * ssf_nid_archive_timestamp_v2. Returns 0, or -1 with an ERROR record when one is not in the
 * object table. Creates nothing; any number of calls find the same NIDs.
 */
int SSF_register_additional_OIDS(void);

/* The NIDs found by the last successful SSF_register_additional_OIDS; NID_undef (0) before. */
int ssf_nid_signing_certificate_v2(void);
int ssf_nid_archive_timestamp_v2(void);

/* has_signing_certificate_v2: 1 when the SignerInfo carries the signed attribute
 * signingCertificateV2, else 0. */
int has_signing_certificate_v2(PKCS7_SIGNER_INFO *si);

/*
 * ssf_ISSUER_SERIAL_cmp: 0 when the first directory name of the reference's issuer equals the
 * issuer name and its serial equals the serial number, else -1 (with an ERROR record).
 */
int ssf_ISSUER_SERIAL_cmp(const ISSUER_SERIAL *is, const X509_NAME *issuer, const ASN1_INTEGER *serial);

/* certid_and_cert_match: 1 when the OtherCertID names the certificate (digest and, when present,
 * issuer and serial number), else 0. */
int certid_and_cert_match(const OTHERCERTID *certid, X509 *cert);

/*
 * check_ess_signing_cert: 1 when the SignerInfo's otherSigningCertificate and signingCertificateV2
 * attributes (whichever are present, at least one) name the certificate by their first entry,
 * else 0.
 */
int check_ess_signing_cert(PKCS7_SIGNER_INFO *si, X509 *cert);

#ifdef __cplusplus
}
#endif

#endif /* SSF_PK7_ENH_SIG_H */
