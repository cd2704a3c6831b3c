/*
 * Revocation status as an enhanced signature carries it (pk7_enh_revocation.cpp): each certificate
 * of a chain judged by the OCSP responses (RFC 6960) or the CRLs (RFC 5280) of the signature's
 * revocation values, the responses verified at a given time; the revocation and certificate
 * references checked against their values; the CAs of a signature time stamp's TSA against the
 * token's own CRLs. No network access happens here. Internal to the toolkit.
 */
#ifndef SSF_PK7_ENH_REVOCATION_H
#define SSF_PK7_ENH_REVOCATION_H

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "base/kvt_ptr.h"
#include "ssf_app.h"
#include "ssf_call.h"
#include "ssf_result.h"

/* SSF_OCSP_basic_verify (ssf_app.h) within a toolkit call. */
int SSF_OCSP_basic_verify(SsfCall &call, const ASN1_GENERALIZEDTIME *when, OCSP_BASICRESP *bs,
                          STACK_OF(X509) * certs, X509_STORE *store, unsigned long flags);

/*
 * get_cert_status: the status of cert (issued by issuer) by the revocation values: OCSP responses
 * when the certificate names an OCSP responder, else the CRLs. in_chain tells that issuer is
 * cert's issuer in a chain the caller has verified (its signature on cert checked), so that a
 * CRL's check need not verify that signature again. 0 good; SSF_RC_SIGNATURE_INVALID,
 * SSF_RC_BAD_OCSP_RESPONSE, SSF_RC_SIGNER_CERT_REVOKED, SSF_RC_SIGNER_CERT_UNKNOWN,
 * SSF_RC_ES_SIGNER_CERT_INVALID or SSF_RESULT_LIBRARY_FAILED otherwise.
 */
SsfResult get_cert_status(SsfCall &call, X509 *cert, X509 *issuer, STACK_OF(X509) * certs,
                          const ASN1_GENERALIZEDTIME *when, X509_STORE *store, REVOCATION_VALUES *values,
                          bool in_chain = false);

/*
 * ssf_verify_cert: the certificate's chain at the time (store anchors, certs as helpers), every
 * chain member but the root judged by get_cert_status with the SignerInfo's revocation values, and
 * the root in "Root". The revocation values it decodes stay in *decoded (when not NULL) for the
 * caller's later checks. 0, SSF_RC_SIGNATURE_INVALID (chain invalid), SSF_RC_CHAIN_BUILD_FAILED
 * (no "Root" anchor), SSF_RC_INVALID_ES_REFS_VALUES (no usable revocation values),
 * SSF_API_INSUFFICIENT_MEMORY or get_cert_status's code.
 */
SsfResult ssf_verify_cert(SsfCall &call, X509 *cert, X509_STORE *store, STACK_OF(X509) * certs,
                          PKCS7_SIGNER_INFO *si, const ASN1_GENERALIZEDTIME *when,
                          kvt_ptr<REVOCATION_VALUES> *decoded = nullptr);

/*
 * check_rev_and_cert_refs_and_vals: every revocation reference (.22; all its CrlOcspRef elements)
 * finds its CRL or response in the revocation values (.24), and every certificate reference (.21)
 * its certificate in the certificate values (.23). Values the caller has already decoded from the
 * same SignerInfo are taken as they are (each NULL: decoded here); revocation values decoded here
 * for the references go to *kept (when not NULL). 0, or SSF_RC_ES_REFS_VALUES_MISMATCH (also for
 * references that do not decode). Absent reference attributes pass.
 */
SsfResult check_rev_and_cert_refs_and_vals(SsfCall &call, PKCS7_SIGNER_INFO *si,
                                           REVOCATION_VALUES *decoded_values = nullptr,
                                           STACK_OF(X509) *decoded_certs = nullptr,
                                           kvt_ptr<REVOCATION_VALUES> *kept = nullptr);

/* verify_signature_timestamp_rev_status: the TSA's intermediate CAs against the CRLs of the token's
 * revocation values. 0, SSF_RC_INITIAL_VALUE or SSF_RC_BAD_TSP_RESPONSE. */
SsfResult verify_signature_timestamp_rev_status(SsfCall &call, PKCS7_SIGNER_INFO *si, STACK_OF(X509) * chain,
                                                X509_STORE *store, const ASN1_GENERALIZEDTIME *when);

#endif /* SSF_PK7_ENH_REVOCATION_H */
