/*
 * Enhanced (CAdES) signatures: the object identifiers of the signed and unsigned attributes the
 * toolkit adds beyond the crypto library's table. The builders and verifiers of enhanced
 * signatures join this module.
 */
#ifndef SSF_PK7_ENH_SIG_H
#define SSF_PK7_ENH_SIG_H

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

#ifdef __cplusplus
}
#endif

#endif /* SSF_PK7_ENH_SIG_H */
