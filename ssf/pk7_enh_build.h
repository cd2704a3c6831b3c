/*
 * The builder of enhanced signatures (CAdES-X Long Type 1, RFC 5126, 6.3.4 and B.1.1): signature
 * time stamps from a time-stamp authority (RFC 3161), revocation evidence per chain certificate
 * (OCSP, RFC 6960, or CRLs), certificate and revocation values and references, the ES-C time
 * stamp; and the toolkit's HTTP exchange with time-stamp authorities and OCSP responders, directly
 * or through an HTTP proxy with Basic credentials (CONNECT for https). Internal to the toolkit.
 */
#ifndef SSF_PK7_ENH_BUILD_H
#define SSF_PK7_ENH_BUILD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "ssf.h"

/* The kinds of exchange: their request texts and the codes their failures give. */
enum class SsfExchange { tsp, ocsp };

/*
 * ssf_http_post sends the DER request to the URL (http or https; through the configured proxy
 * when there is one) and returns in *response the DER body of a 200 reply of at most 1 MiB.
 * Returns 0, or the code of the kind: tsp 112 bad URL, 113 unreachable (or CONNECT refused), 114
 * no or bad reply (401/407 included), 124 proxy prompt cancelled, -1 TLS unavailable; ocsp 103,
 * 104, 105, 124, 255. Writes the ERROR records under func.
 */
int ssf_http_post(const char *func, SsfExchange kind, const std::string &url, const std::string &request,
                  std::string *response);

/*
 * ssf_http_request_head: the request text sent before the DER body (Host without port; the full
 * URL as the target when through a proxy, then with the Basic value of the credentials).
 */
std::string ssf_http_request_head(SsfExchange kind, const std::string &target, const std::string &host,
                                  size_t length, const char *basic);

/* ssf_forget_proxy_credentials drops (and wipes) the credentials remembered from a prompt. */
void ssf_forget_proxy_credentials();

extern "C" {

/*
 * ocsp_resp_is_good: whether an OCSP response with producedAt p, thisUpdate u and nextUpdate n
 * (NULL when absent) is fresh enough for the time-stamp time t (seconds since 1970). *pause (when
 * not NULL) receives how long a second request should wait: -1 when waiting cannot help.
 */
int ocsp_resp_is_good(int64_t t, int64_t p, int64_t u, const int64_t *n, int64_t *pause);

/* check_certs_validity: 1 when every certificate is valid at time t (bounds included), else 0. */
int check_certs_validity(STACK_OF(X509) * certs, int64_t t);

/*
 * AddCACertsToStore adds the provider layer's chain of cert to the store: the certificate and its
 * CAs, and the self-signed root only when the "Root" store holds it. 0, or -1.
 */
int AddCACertsToStore(X509 *cert, X509_STORE *store);
/* find_certificate_in_trusted_root: 1 when the "Root" store holds this certificate, else 0. */
int find_certificate_in_trusted_root(X509 *cert);

/*
 * make_time_stamp: a time stamp over the data (type 1 signature, 2 ES-C, 3 archive) from the
 * configured time-stamp authority, checked at once. The token's DER in *token (caller frees),
 * the TSA certificate in *tsa_cert when asked (caller frees), genTime in *gen_time (caller frees).
 * 0 or a SigRcpResults code (111-115, 124), -1 or 4.
 */
int make_time_stamp(const unsigned char *data, X509_STORE *store, int type, ASN1_OCTET_STRING **token,
                    size_t len, const EVP_MD *md, X509 **tsa_cert, ASN1_GENERALIZEDTIME **gen_time);

/*
 * get_revValue: revocation evidence for cert (issued by issuer) at the time-stamp time t: a good
 * OCSP response from a responder that cert names (*responder and *basic, caller frees), or else
 * the CRL and delta CRL (*crl, *delta_crl). 0 or a code (103-109, 120, 124, -1, 255).
 */
int get_revValue(const EVP_MD *md, X509 *issuer, X509 *cert, X509_STORE *store, int64_t t, X509 **responder,
                 OCSP_BASICRESP **basic, X509_CRL **crl, X509_CRL **delta_crl);

/*
 * AddTimestampRevocationValues: CRLs of the TSA's intermediate CAs, with references and the
 * chain's certificate values, into the token's SignerInfo. 0 or 114/115.
 */
int AddTimestampRevocationValues(const EVP_MD *md, PKCS7 *token, X509 *tsa_cert, X509_STORE *store);

/*
 * EnhanceSignature turns the SignerInfo into CAdES-X Long Type 1 (unsigned attributes .14 .24
 * .22 .23 .21 .25 in this order). 0 or a SigRcpResults code (or -1).
 */
int EnhanceSignature(PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *cert, X509_STORE *store);

/*
 * EnhanceAllSignatures enhances SignerInfo i with certificate i and puts each failure's code into
 * uResult of list node i. 0 when all were enhanced, else 5.
 */
int EnhanceAllSignatures(PKCS7 *p7, STACK_OF(X509) * certs, SigRcpSsfInfoList signers, X509_STORE *store);

/*
 * add_archival_timestamp adds an archive time stamp (.48, GOST R 34.11-94 imprint) over the archive
 * input of the SignerInfo (content: the detached content, or NULL when attached), newer than every
 * archive time stamp already there, then verifies the whole enhanced signature again. Anchors are
 * the "Root" store's; pab_certs only help the verification. 0 or a code (126: the new stamp is not
 * newer than an existing one).
 */
int add_archival_timestamp(PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si, STACK_OF(X509) * pab_certs);

} /* extern "C" */

#endif /* SSF_PK7_ENH_BUILD_H */
