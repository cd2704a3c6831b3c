/*
 * RFC 3161 time-stamp tokens as the toolkit checks them (pk7_enh_tsp.cpp): the TSA's certificate
 * from the token, the library's token check with the TSA's chain verified at a given time instead
 * of now, and the chain's anchor in the provider layer's "Root" store. What revocation evidence a
 * token needs depends on the attribute that carries it and is checked by the enhanced-signature
 * verification (pk7_enh_verify.h), which calls these. Internal to the toolkit.
 */
#ifndef SSF_PK7_ENH_TSP_H
#define SSF_PK7_ENH_TSP_H

#include <stddef.h>

#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "base/kvt_ptr.h"
#include "ssf.h"
#include "ssf_call.h"
#include "ssf_result.h"

/*
 * ssf_ts_failure_code: the code of a token of that type (SSF_TS_TYPE_SIGNATURE, SSF_TS_TYPE_ESC,
 * SSF_TS_TYPE_ARCHIVE, ssf_app.h) that does not decode or verify: SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP,
 * SSF_RC_NO_VALID_ESC_TIMESTAMP, SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP; SSF_RC_INITIAL_VALUE for
 * another type.
 */
SsfResult ssf_ts_failure_code(int type);

/* ssf_get_ts_cert: a copy of the token's signer certificate, found by its SignerInfo's issuer and
 * serial number in its certificate values, else among its certificates; or NULL. */
X509 *ssf_get_ts_cert(SsfCall &call, PKCS7 *token);

/*
 * SSF_TS_RESP_verify_token: the library's TS_RESP_verify_token with the context's flags, data and
 * certificates, the TSA's chain verified at the time (NULL: now) on a store of the call's own that
 * holds copies of the anchors of store (borrowed; the context never owns it). 1 valid, 0 otherwise.
 */
int SSF_TS_RESP_verify_token(SsfCall &call, const ASN1_GENERALIZEDTIME *when, TS_VERIFY_CTX *ctx,
                             PKCS7 *token, X509_STORE *store);

/* What ssf_check_TS_token found good, for the revocation step of the token's kind. */
struct SsfTokenCheck {
    PKCS7_SIGNER_INFO *tsi = nullptr;                 /* the token's SignerInfo (the token's own) */
    kvt_ptr<STACK_OF(X509)> chain;                    /* the TSA's chain, leaf first */
    kvt_ptr<X509_STORE> store;                        /* the anchors of the check, with the chain's time */
    kvt_ptr<ASN1_GENERALIZEDTIME> own_time;           /* the token's genTime when that is the chain's time */
    const ASN1_GENERALIZEDTIME *chain_time = nullptr; /* the time of the TSA's chain (NULL: now) */
};

/*
 * ssf_check_TS_token: ssf_verify_TS_token (ssf_app.h) up to its revocation step: the token over data
 * (NULL: the imprint is not checked), the TSA's chain at the time (when; else with
 * common:verify_use_signing_time the genTime; else now) with the anchors of store and ending in
 * "Root", the token's signature, version and TSA name, and its SignerInfo's algorithm against the
 * TSA's key. 0 with *checked filled, or the codes of ssf_verify_TS_token; the ERROR records are
 * ssf_verify_TS_token's.
 */
int ssf_check_TS_token(SsfCall &call, PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data,
                       X509_STORE *store, int type, STACK_OF(X509) * pab_certs,
                       const ASN1_GENERALIZEDTIME *when, SsfTokenCheck *checked);

#endif /* SSF_PK7_ENH_TSP_H */
