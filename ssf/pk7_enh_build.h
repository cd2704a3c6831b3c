/*
 * The builder of enhanced signatures (CAdES-X Long Type 1, RFC 5126, 6.3.4 and B.1.1): signature
 * time stamps from a time-stamp authority (RFC 3161), revocation evidence per chain certificate
 * (OCSP, RFC 6960, or CRLs), certificate and revocation values and references, the ES-C time
 * stamp. The exchanges with time-stamp authorities and OCSP responders go through ssf_http.h, the
 * "Root" store and the OCSP freshness rule through ssf_trust.h. Internal to the toolkit.
 */
#ifndef SSF_PK7_ENH_BUILD_H
#define SSF_PK7_ENH_BUILD_H

#include <cstddef>
#include <cstdint>

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "ssf.h"
#include "ssf_result.h"

extern "C" {

/*
 * add_archival_timestamp adds an archive time stamp (.48, GOST R 34.11-94 imprint) over the archive
 * input of the SignerInfo (content: the detached content, or NULL when attached), newer than every
 * archive time stamp already there, then verifies the whole enhanced signature again. Anchors are
 * the "Root" store's; pab_certs only help the verification. 0, SSF_RC_ARCHIVAL_TIMESTAMP_OLDER
 * (the new stamp is not newer than an existing one), SSF_RC_INITIAL_VALUE, a code of
 * make_time_stamp or VerifyEnhancedSignature, SSF_API_INSUFFICIENT_MEMORY or
 * SSF_API_UNKNOWN_SECTK_ERROR.
 */
SsfResult add_archival_timestamp(PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si, STACK_OF(X509) * pab_certs);

} /* extern "C" */

#include "ssf_call.h"

/*
 * The steps below run within a toolkit call (ssf_call.h), whose reading of "Root", chains and
 * decodings they share.
 *
 * make_time_stamp: a time stamp over the data (type 1 signature, 2 ES-C, 3 archive) from the
 * configured time-stamp authority, checked at once. The token's DER in *token (caller frees),
 * the TSA certificate in *tsa_cert when asked (caller frees), genTime in *gen_time (caller frees).
 * 0, SSF_RC_TSP_URL_NOT_SPECIFIED, SSF_RC_INVALID_TSP_URL, SSF_RC_TSP_UNREACHABLE,
 * SSF_RC_BAD_TSP_RESPONSE, SSF_RC_TSP_CERT_UNTRUSTED, SSF_RC_CANCELLED_BY_USER,
 * SSF_API_INSUFFICIENT_MEMORY or SSF_RESULT_FAILED.
 */
SsfResult make_time_stamp(SsfCall &call, const unsigned char *data, X509_STORE *store, int type,
                          ASN1_OCTET_STRING **token, size_t len, const EVP_MD *md, X509 **tsa_cert,
                          ASN1_GENERALIZEDTIME **gen_time);

/*
 * get_revValue: revocation evidence for cert (issued by issuer) at the time-stamp time t: a good
 * OCSP response from a responder that cert names (*responder and *basic, caller frees), or else
 * the CRL and delta CRL (*crl, *delta_crl). 0, an OCSP code (SSF_RC_INVALID_OCSP_URL,
 * SSF_RC_OCSP_UNREACHABLE, SSF_RC_BAD_OCSP_RESPONSE, SSF_RC_OCSP_CERT_UNTRUSTED,
 * SSF_RC_TSP_OCSP_CLOCK_DIFF), SSF_RC_SIGNER_CERT_REVOKED, SSF_RC_SIGNER_CERT_UNKNOWN,
 * SSF_RC_CHAIN_BUILD_FAILED, SSF_RC_CANCELLED_BY_USER, SSF_RESULT_FAILED or SSF_RESULT_LIBRARY_FAILED.
 */
SsfResult get_revValue(SsfCall &call, const EVP_MD *md, X509 *issuer, X509 *cert, X509_STORE *store,
                       int64_t t, X509 **responder, OCSP_BASICRESP **basic, X509_CRL **crl,
                       X509_CRL **delta_crl);

/*
 * AddTimestampRevocationValues: CRLs of the TSA's intermediate CAs, with references and the
 * chain's certificate values, into the token's SignerInfo. 0, SSF_RC_BAD_TSP_RESPONSE or
 * SSF_RC_TSP_CERT_UNTRUSTED.
 */
SsfResult AddTimestampRevocationValues(SsfCall &call, const EVP_MD *md, PKCS7 *token, X509 *tsa_cert,
                                       X509_STORE *store);

/*
 * EnhanceSignature turns the SignerInfo into CAdES-X Long Type 1 (unsigned attributes .14 .24
 * .22 .23 .21 .25 in this order). 0, SSF_RC_SIGNATURE_INVALID, SSF_RC_CHAIN_BUILD_FAILED, a code
 * of make_time_stamp or get_revValue, SSF_API_INSUFFICIENT_MEMORY, SSF_API_UNKNOWN_SECTK_ERROR or
 * SSF_RESULT_FAILED.
 */
SsfResult EnhanceSignature(SsfCall &call, PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *cert, X509_STORE *store);

/*
 * EnhanceAllSignatures enhances SignerInfo i with certificate i and puts each failure's code into
 * uResult of list node i (SSF_RESULT_FAILED where there is no certificate i). SSF_API_OK when
 * all were enhanced, else SSF_API_SIGNER_ERRORS.
 */
SsfResult EnhanceAllSignatures(SsfCall &call, PKCS7 *p7, STACK_OF(X509) * certs, SigRcpSsfInfoList signers,
                               X509_STORE *store);

#endif /* SSF_PK7_ENH_BUILD_H */
