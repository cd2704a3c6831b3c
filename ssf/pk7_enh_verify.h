/*
 * Verification of enhanced (CAdES-X Long Type 1) signatures: archive time stamps, the signature,
 * the signing-certificate reference, the signature time stamp, the signer's chain judged by the
 * revocation values the signature carries, the ES-C time stamp and the references against their
 * values; and the toolkit's checks of RFC 3161 time-stamp tokens and RFC 6960 basic responses whose
 * signers' chains may be verified at a given time.
 *
 * Trust: only certificates of the provider layer's "Root" store are anchors. Certificates that a
 * signature, a token or a response carries only help to build chains. No network access happens
 * here. Internal to the toolkit; what the desktop program calls (ssf_verify_TS_token,
 * SSF_OCSP_basic_verify, is_enhanced_signature, LoadCertificates, ...) is declared in ssf_app.h.
 * The "Root" store as anchors and the OCSP checks that the builder uses too are in ssf_trust.h.
 */
#ifndef SSF_PK7_ENH_VERIFY_H
#define SSF_PK7_ENH_VERIFY_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/bio.h>
#include <openssl/ocsp.h>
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

/*
 * VerifyEnhancedSignature: the whole check of one SignerInfo: archive time stamps, certificate,
 * signature (data_path is the library's data path after the content was read through it, content
 * the detached content or NULL, der and der_len p7 as it was read, or NULL), then
 * VerifyEnhancedSignatureAttributes. 0, SSF_RC_SIGNATURE_INVALID, SSF_RC_INVALID_ES_REFS_VALUES,
 * SSF_RC_ES_SIGNER_CERT_NOT_FOUND, or a code of VerifyAllArchiveTimestamps or
 * VerifyEnhancedSignatureAttributes.
 */
SsfResult VerifyEnhancedSignature(BIO *data_path, BIO *content, PKCS7 *p7, const unsigned char *der,
                                  size_t der_len, PKCS7_SIGNER_INFO *si, STACK_OF(X509) * pab_certs);

/*
 * VerifyEnhancedSignatureAttributes: the attribute checks of an enhanced signature at the time
 * (NULL: the genTime of the signature time stamp); attrs_only 1 skips both time stamps and takes
 * when as the signing time. 0 (also for a SignerInfo that is not enhanced),
 * SSF_RC_INVALID_ES_REFS_VALUES, SSF_RC_ES_SIGNER_CERT_INVALID, SSF_API_INSUFFICIENT_MEMORY, or a code
 * of ssf_verify_timeStampToken, ssf_verify_escTimeStamp, ssf_verify_cert or
 * check_rev_and_cert_refs_and_vals.
 */
SsfResult VerifyEnhancedSignatureAttributes(PKCS7_SIGNER_INFO *si, int attrs_only, STACK_OF(X509) * pab_certs,
                                            const ASN1_GENERALIZEDTIME *when);

/*
 * ssf_verify_cert: the certificate's chain at the time (store anchors, certs as helpers), every
 * chain member but the root judged by get_cert_status with the SignerInfo's revocation values, and
 * the root in "Root". 0, SSF_RC_SIGNATURE_INVALID (chain invalid), SSF_RC_CHAIN_BUILD_FAILED (no
 * "Root" anchor), SSF_RC_INVALID_ES_REFS_VALUES (no usable revocation values),
 * SSF_API_INSUFFICIENT_MEMORY or get_cert_status's code.
 */
SsfResult ssf_verify_cert(X509 *cert, STACK_OF(X509) * pab_certs, X509_STORE *store, STACK_OF(X509) * certs,
                          PKCS7_SIGNER_INFO *si, const ASN1_GENERALIZEDTIME *when);

/*
 * get_cert_status: the status of cert (issued by issuer) by the revocation values: OCSP responses
 * when the certificate names an OCSP responder, else the CRLs. 0 good; SSF_RC_SIGNATURE_INVALID,
 * SSF_RC_BAD_OCSP_RESPONSE, SSF_RC_SIGNER_CERT_REVOKED, SSF_RC_SIGNER_CERT_UNKNOWN,
 * SSF_RC_ES_SIGNER_CERT_INVALID or SSF_RESULT_LIBRARY_FAILED otherwise.
 */
SsfResult get_cert_status(X509 *cert, X509 *issuer, STACK_OF(X509) * certs, const ASN1_GENERALIZEDTIME *when,
                          X509_STORE *store, REVOCATION_VALUES *values);

/*
 * check_rev_and_cert_refs_and_vals: every revocation reference (.22; all its CrlOcspRef elements)
 * finds its CRL or response in the revocation values (.24), and every certificate reference (.21)
 * its certificate in the certificate values (.23). 0, or SSF_RC_ES_REFS_VALUES_MISMATCH (also for
 * references that do not decode). Absent reference attributes pass.
 */
SsfResult check_rev_and_cert_refs_and_vals(PKCS7_SIGNER_INFO *si);

/*
 * ssf_verify_TS: the time-stamp token (DER ContentInfo) over data; its genTime (a copy) in
 * *gen_time when gen_time is not NULL. 0, the type's code for a token that does not decode or
 * verify, or another code of ssf_verify_TS_token.
 */
SsfResult ssf_verify_TS(const unsigned char *token, size_t token_len, const unsigned char *data,
                        size_t data_len, X509_STORE *store, int type, ASN1_GENERALIZEDTIME **gen_time,
                        STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when);

/* ssf_get_ts_cert: a copy of the token's signer certificate (its certValues, then its
 * certificates), or NULL. */
X509 *ssf_get_ts_cert(PKCS7 *token);

/* ssf_find_signer_in_attrs: a copy of the SignerInfo's certificate from its certificate values,
 * else from certs, or NULL. Address books in system stores are not searched. */
X509 *ssf_find_signer_in_attrs(PKCS7_SIGNER_INFO *si, STACK_OF(X509) * certs, const char *pab_name,
                               size_t pab_name_len);

/* verify_signature_timestamp_rev_status: the TSA's intermediate CAs against the CRLs of the token's
 * revocation values. 0, SSF_RC_INITIAL_VALUE or SSF_RC_BAD_TSP_RESPONSE. */
SsfResult verify_signature_timestamp_rev_status(PKCS7_SIGNER_INFO *si, STACK_OF(X509) * chain,
                                                X509_STORE *store, const ASN1_GENERALIZEDTIME *when);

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

/*
 * SSF_TS_RESP_verify_token: the library's TS_RESP_verify_token with the context's flags, data and
 * certificates, the TSA's chain verified at the time (NULL: now) on a store of the call's own that
 * holds copies of the anchors of store (borrowed; the context never owns it). 1 valid, 0 otherwise.
 */
int SSF_TS_RESP_verify_token(const ASN1_GENERALIZEDTIME *when, TS_VERIFY_CTX *ctx, PKCS7 *token,
                             X509_STORE *store);

#ifdef __cplusplus
}

#include "base/kvt_ptr.h"
#include "ssf_call.h"

/*
 * The checks above within a toolkit call (ssf_call.h); the functions above make a call of their
 * own for the one check.
 */
SsfResult VerifyEnhancedSignatureAttributes(SsfCall &call, PKCS7_SIGNER_INFO *si, int attrs_only,
                                            STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when);
SsfResult ssf_verify_TS(SsfCall &call, const unsigned char *token, size_t token_len,
                        const unsigned char *data, size_t data_len, X509_STORE *store, int type,
                        ASN1_GENERALIZEDTIME **gen_time, STACK_OF(X509) * pab_certs,
                        const ASN1_GENERALIZEDTIME *when);
int ssf_verify_TS_token(SsfCall &call, PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data,
                        X509_STORE *store, int type, STACK_OF(X509) * pab_certs,
                        const ASN1_GENERALIZEDTIME *when);
int SSF_OCSP_basic_verify(SsfCall &call, const ASN1_GENERALIZEDTIME *when, OCSP_BASICRESP *bs,
                          STACK_OF(X509) * certs, X509_STORE *store, unsigned long flags);
int SSF_TS_RESP_verify_token(SsfCall &call, const ASN1_GENERALIZEDTIME *when, TS_VERIFY_CTX *ctx,
                             PKCS7 *token, X509_STORE *store);
X509 *ssf_get_ts_cert(SsfCall &call, PKCS7 *token);
X509 *ssf_find_signer_in_attrs(SsfCall &call, PKCS7_SIGNER_INFO *si, STACK_OF(X509) * certs,
                               const char *pab_name, size_t pab_name_len);
SsfResult verify_signature_timestamp_rev_status(SsfCall &call, PKCS7_SIGNER_INFO *si, STACK_OF(X509) * chain,
                                                X509_STORE *store, const ASN1_GENERALIZEDTIME *when);
/* ssf_decode_certificate_element (ssf_app.h) decoding each encoding once per call. */
X509 *ssf_decode_certificate_element(SsfCall &call, const unsigned char **p, long n);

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
 * VerifyAllArchiveTimestamps: the archive time stamps newest first, the newest now and each older
 * one at the genTime of the next newer; *oldest receives a copy of the oldest genTime (NULL without
 * archive time stamps). 0, SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP or the first failing
 * VerifyArchiveTimestamp's code.
 */
SsfResult VerifyAllArchiveTimestamps(SsfCall &call, PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si,
                                     STACK_OF(X509) * pab_certs, ASN1_GENERALIZEDTIME **oldest);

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
 * ssf_verify_enhanced_signature: VerifyEnhancedSignature that also hands back in *reading (when not
 * NULL) what it has read of the signature time stamp and the archive time stamps, whatever the
 * outcome (what it has not read stays empty), so that the result record need not read them again.
 * The codes of VerifyEnhancedSignature.
 */
SsfResult ssf_verify_enhanced_signature(SsfCall &call, BIO *data_path, BIO *content, PKCS7 *p7,
                                        const unsigned char *der, size_t der_len, PKCS7_SIGNER_INFO *si,
                                        STACK_OF(X509) * pab_certs, SsfEnhancedReading *reading);

/* ssf_timestamp_time_text: get_timestamp_time's text of a genTime at hand, or NULL (the same ERROR
 * record); OPENSSL_free. */
char *ssf_timestamp_time_text(const ASN1_GENERALIZEDTIME *t);
#endif

#endif /* SSF_PK7_ENH_VERIFY_H */
