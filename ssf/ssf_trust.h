/*
 * The trust helpers under both the builder (pk7_enh_build.h) and the verifier (pk7_enh_verify.h) of
 * enhanced signatures (ssf_trust.cpp): the provider layer's "Root" store as the only source of
 * anchors, the chains of the provider layer added to a store, chains verified at a time,
 * certificate validity at a time, the freshness rule of OCSP responses, and basic responses
 * verified at a time. ssf_root_store, which the application calls too, is declared in ssf_app.h.
 * Internal to the toolkit.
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

#ifdef __cplusplus
}

#include "base/kvt_ptr.h"
#include "ssf_call.h"

/* ssf_root_store (ssf_app.h) within the call: from its reading of "Root". */
X509_STORE *ssf_root_store(SsfCall &call);

/*
 * AddCACertsToStore adds the provider layer's chain of cert to the store: the certificate and its
 * CAs, and the self-signed root only when the "Root" store holds it. The call asks the provider
 * layer once per certificate. 0, or -1.
 */
int AddCACertsToStore(SsfCall &call, X509 *cert, X509_STORE *store);

/* find_certificate_in_trusted_root: 1 when the "Root" store holds this certificate, else 0: the
 * call's reading of it, else the store itself. */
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

/* A chain verified by ssf_build_chain: whether it verified, whether no context could be made, the
 * verification error, and the chain (leaf first) when it verified. */
struct SsfChain {
    bool ok = false;
    bool context_failed = false;
    int error = X509_V_OK;
    kvt_ptr<STACK_OF(X509)> certs;
};

/*
 * ssf_build_chain: the chain of cert with the anchors of store and the helpers untrusted, verified
 * at the time (NULL: now) with the call's memo of verified chains.
 */
SsfChain ssf_build_chain(SsfCall &call, X509_STORE *store, X509 *cert, STACK_OF(X509) * untrusted,
                         const ASN1_GENERALIZEDTIME *when);

/* ssf_lacks_anchor: whether a verification error means only that no anchor was found for the chain. */
bool ssf_lacks_anchor(int error);
#endif

#endif /* SSF_TRUST_H */
