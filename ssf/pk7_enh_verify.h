/*
 * Verification of enhanced (CAdES-X Long Type 1) signatures (pk7_enh_verify.cpp): the attributes
 * and the archive time stamps. The whole check of a SignerInfo verifies its archive time stamps,
 * the signature, the signing-certificate reference, the signature time stamp, the signer's chain
 * judged by the revocation values the signature carries, the ES-C time stamp and the references
 * against their values. Each time stamp is checked as a token (pk7_enh_tsp.h) and then by the
 * revocation rule of the attribute that carries it; chains by pk7_enh_revocation.h.
 *
 * Trust: only certificates of the provider layer's "Root" store are anchors. Certificates that a
 * signature, a token or a response carries only help to build chains. No network access happens
 * here. Internal to the toolkit; what the desktop program calls (ssf_verify_TS_token,
 * SSF_OCSP_basic_verify, is_enhanced_signature, LoadCertificates, ...) is declared in ssf_app.h.
 */
#ifndef SSF_PK7_ENH_VERIFY_H
#define SSF_PK7_ENH_VERIFY_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "ssf_app.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * get_timestamp_time: "TimeStampTime= <asctime of the local time> (UTCTime: <raw genTime>)" of the
 * signature time stamp, or NULL (ERROR record). The caller frees the text with OPENSSL_free.
 */
char *get_timestamp_time(PKCS7_SIGNER_INFO *si);

/* ASN1_GENERALIZEDTIME_to_string: "ArchiveTimeStampTime= <asctime> (UTCTime: <raw>)", or NULL;
 * OPENSSL_free. */
char *ASN1_GENERALIZEDTIME_to_string(const ASN1_GENERALIZEDTIME *t);

/* get_arch_timestamps: the archive time stamps (.48) of the SignerInfo ordered by genTime, oldest
 * first (sk_PKCS7_pop_free), or NULL. */
STACK_OF(PKCS7) * get_arch_timestamps(PKCS7_SIGNER_INFO *si);

/* AddArchiveTsToStack: inserts the token before the first one whose genTime is not earlier. 0 or -1
 * (the token is then not taken). */
int AddArchiveTsToStack(STACK_OF(PKCS7) * stack, PKCS7 *token);

/*
 * get_arch_timestamp_tbs: the archive input of the SignerInfo: the DER of the encapsulated
 * ContentInfo, the detached content read from content (after a reset), the certificates as SEQUENCE
 * OF, the CRLs as SEQUENCE OF, the DER SignerInfo. 0 and a malloc'ed buffer (free), or
 * SSF_API_UNKNOWN_SECTK_ERROR.
 */
SsfResult get_arch_timestamp_tbs(PKCS7 *p7, size_t *len, unsigned char **buf, BIO *content,
                                 PKCS7_SIGNER_INFO *si);

#ifdef __cplusplus
}

#include "base/kvt_ptr.h"
#include "ssf_call.h"

/* ssf_verify_TS_token (ssf_app.h) within a toolkit call. */
int ssf_verify_TS_token(SsfCall &call, PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data,
                        X509_STORE *store, int type, STACK_OF(X509) * pab_certs,
                        const ASN1_GENERALIZEDTIME *when);

/*
 * ssf_verify_TS: the time-stamp token (DER ContentInfo) over data; its genTime (a copy) in
 * *gen_time when gen_time is not NULL. 0, the type's code for a token that does not decode or
 * verify, or another code of ssf_verify_TS_token.
 */
SsfResult ssf_verify_TS(SsfCall &call, const unsigned char *token, size_t token_len,
                        const unsigned char *data, size_t data_len, X509_STORE *store, int type,
                        ASN1_GENERALIZEDTIME **gen_time, STACK_OF(X509) * pab_certs,
                        const ASN1_GENERALIZEDTIME *when);

/* ssf_verify_timeStampToken: the signature time stamp over the signature value; its genTime (a
 * copy, ASN1_GENERALIZEDTIME_free) in *gen_time. 0, SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP (also when
 * missing) or a code of ssf_verify_TS. */
SsfResult ssf_verify_timeStampToken(SsfCall &call, PKCS7_SIGNER_INFO *si, ASN1_GENERALIZEDTIME **gen_time,
                                    STACK_OF(X509) * pab_certs, X509_STORE *store,
                                    const ASN1_GENERALIZEDTIME *when);

/* ssf_verify_escTimeStamp: the ES-C time stamp over the ES-C input with headers, else without. 0 or
 * SSF_RC_NO_VALID_ESC_TIMESTAMP. */
SsfResult ssf_verify_escTimeStamp(SsfCall &call, PKCS7_SIGNER_INFO *si, X509_STORE *store,
                                  ASN1_GENERALIZEDTIME **gen_time, STACK_OF(X509) * pab_certs,
                                  const ASN1_GENERALIZEDTIME *when);

/* verify_archive_timestamp_rev_status: the archive token's own enhanced attributes at its genTime;
 * the code of VerifyEnhancedSignatureAttributes. */
SsfResult verify_archive_timestamp_rev_status(SsfCall &call, PKCS7_SIGNER_INFO *si,
                                              const ASN1_GENERALIZEDTIME *gen_time);

/*
 * VerifyEnhancedSignatureAttributes: the attribute checks of an enhanced signature at the time
 * (NULL: the genTime of the signature time stamp); attrs_only 1 skips both time stamps and takes
 * when as the signing time. The certificate values the caller has already decoded from the same
 * SignerInfo are taken as they are (NULL: decoded here); a copy of the signature time stamp's
 * genTime goes to *stamp_time (when not NULL) once its token has been read, whatever the outcome.
 * 0 (also for a SignerInfo that is not enhanced), SSF_RC_INVALID_ES_REFS_VALUES,
 * SSF_RC_ES_SIGNER_CERT_INVALID, SSF_API_INSUFFICIENT_MEMORY, or a code of
 * ssf_verify_timeStampToken, ssf_verify_escTimeStamp, ssf_verify_cert or
 * check_rev_and_cert_refs_and_vals.
 */
SsfResult VerifyEnhancedSignatureAttributes(SsfCall &call, PKCS7_SIGNER_INFO *si, int attrs_only,
                                            STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when,
                                            STACK_OF(X509) *decoded_certs = nullptr,
                                            kvt_ptr<ASN1_GENERALIZEDTIME> *stamp_time = nullptr);

/*
 * VerifyAllArchiveTimestamps: the archive time stamps newest first, the newest now and each older
 * one at the genTime of the next newer; *oldest receives a copy of the oldest genTime (NULL without
 * archive time stamps). The stamps as get_arch_timestamps read them go to *read (when not NULL)
 * once they have been read, whatever the outcome. 0, SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP or the
 * first failing VerifyArchiveTimestamp's code.
 */
SsfResult VerifyAllArchiveTimestamps(SsfCall &call, PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si,
                                     STACK_OF(X509) * pab_certs, ASN1_GENERALIZEDTIME **oldest,
                                     kvt_ptr<STACK_OF(PKCS7)> *read = nullptr);

/* VerifyArchiveTimestamp: one archive token over the archive input of the SignerInfo without the
 * archive time stamps that are not older than it. 0, SSF_RC_INITIAL_VALUE,
 * SSF_API_INSUFFICIENT_MEMORY or a code of ssf_verify_TS_token. */
SsfResult VerifyArchiveTimestamp(SsfCall &call, PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si, PKCS7 *token,
                                 STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when);

/* What one enhanced verification has read that the result record shows again. */
struct SsfEnhancedReading {
    kvt_ptr<ASN1_GENERALIZEDTIME>
        stamp_time;                    /* the signature time stamp's genTime, once its token was read */
    kvt_ptr<STACK_OF(PKCS7)> archives; /* the archive time stamps, oldest first, once they were read */
};

/*
 * VerifyEnhancedSignature: the whole check of one SignerInfo: archive time stamps, certificate,
 * signature (data_path is the library's data path after the content was read through it, content
 * the detached content or NULL, der and der_len p7 as it was read, or NULL), then
 * VerifyEnhancedSignatureAttributes. What it has read of the signature time stamp and the archive
 * time stamps goes to *reading (when not NULL) whatever the outcome (what it has not read stays
 * empty), so that the result record need not read them again. 0, SSF_RC_SIGNATURE_INVALID,
 * SSF_RC_INVALID_ES_REFS_VALUES, SSF_RC_ES_SIGNER_CERT_NOT_FOUND, or a code of
 * VerifyAllArchiveTimestamps or VerifyEnhancedSignatureAttributes.
 */
SsfResult VerifyEnhancedSignature(SsfCall &call, BIO *data_path, BIO *content, PKCS7 *p7,
                                  const unsigned char *der, size_t der_len, PKCS7_SIGNER_INFO *si,
                                  STACK_OF(X509) * pab_certs, SsfEnhancedReading *reading = nullptr);

/* ssf_timestamp_time_text: get_timestamp_time's text of a genTime at hand, or NULL (the same ERROR
 * record); OPENSSL_free. */
char *ssf_timestamp_time_text(const ASN1_GENERALIZEDTIME *t);
#endif

#endif /* SSF_PK7_ENH_VERIFY_H */
