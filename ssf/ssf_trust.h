/*
 * The trust helpers under both the builder (pk7_enh_build.h) and the verifier (pk7_enh_verify.h) of
 * enhanced signatures (ssf_trust.cpp): the provider layer's "Root" store as the only source of
 * anchors, the chains of the provider layer added to a store, certificate validity at a time, the
 * freshness rule of OCSP responses, and basic responses verified at a time. ssf_root_store, which
 * the application calls too, is declared in ssf_app.h. Internal to the toolkit.
 */
#ifndef SSF_TRUST_H
#define SSF_TRUST_H

#include <stdint.h>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "ssf_app.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * ssf_ocsp_times_good: the freshness rule of an OCSP response for a time stamp at T (seconds since
 * 1970): with nextUpdate N: T <= producedAt P, T < N, P < N and P - thisUpdate U <= max_age; without
 * N: U >= T. 1 good, 0 not.
 */
int ssf_ocsp_times_good(int64_t t, int64_t p, int64_t u, const int64_t *n, int64_t max_age);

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
 * CAs, and the self-signed root only when the "Root" store holds it. 0, or -1. Without a call of
 * the caller's, in a call of its own.
 */
int AddCACertsToStore(X509 *cert, X509_STORE *store);
/* find_certificate_in_trusted_root: 1 when the "Root" store holds this certificate, else 0. */
int find_certificate_in_trusted_root(X509 *cert);

#ifdef __cplusplus
}

#include "ssf_call.h"

/* The same within the call (ssf_call.h): its reading of Root, its provider chains. */
X509_STORE *ssf_root_store(SsfCall &call);
int AddCACertsToStore(SsfCall &call, X509 *cert, X509_STORE *store);
int find_certificate_in_trusted_root(SsfCall &call, X509 *cert);

/*
 * OCSP_basic_verify_time: the library's OCSP_basic_verify with the responder's chain verified at
 * the time (NULL: now) on a store of the call's own holding the anchors of store. 1 or 2 valid, 0
 * invalid, -1 error.
 */
int OCSP_basic_verify_time(SsfCall &call, const ASN1_GENERALIZEDTIME *when, OCSP_BASICRESP *bs,
                           STACK_OF(X509) * certs, X509_STORE *store, unsigned long flags);

/*
 * ssf_store_with_anchors: a new store holding copies of the certificates of anchors (NULL: none)
 * with the verification time when given (NULL: none), whose chains check their signatures through
 * the call's memo. The caller's store is only read; NULL when memory runs out. The store must not
 * outlive the call.
 */
X509_STORE *ssf_store_with_anchors(SsfCall &call, X509_STORE *anchors, const ASN1_GENERALIZEDTIME *when);
#endif

#endif /* SSF_TRUST_H */
