/*
 * RFC 3161 time-stamp tokens as the toolkit checks them (see pk7_enh_tsp.h): the TSA's certificate,
 * the library's token check with the TSA's chain verified at a given time, and the chain's anchor
 * in "Root".
 *
 * A verification time reaches the library's verifier through the verification parameters of a
 * store that the call makes for itself, holding copies of the anchors it was given, so that a
 * store shared with other callers is never changed.
 */
#include "pk7_enh_tsp.h"

#include <utility>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "kvt_chain_memo.h"
#include "pk7_enh_sig.h"
#include "ssf_init.h"
#include "ssf_sigcheck.h"
#include "ssf_trust.h"
#include "trace_log.h"

namespace
{

/* The first SignerInfo of a token, or NULL. */
PKCS7_SIGNER_INFO *token_signer_info(PKCS7 *token)
{
    if (token == nullptr || !PKCS7_type_is_signed(token)) {
        return nullptr;
    }
    return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
}

/* The certificates a signedData carries (not a copy), or NULL. */
STACK_OF(X509) * carried_certificates(PKCS7 *p7)
{
    return p7 != nullptr && PKCS7_type_is_signed(p7) && p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
}

/*
 * ssf_find_signer_in_attrs with the SignerInfo's certificate values decoded by the caller (values,
 * NULL when they did not decode), handing back a reference of the certificate found, not a copy.
 */
X509 *find_signer_in_attrs(PKCS7_SIGNER_INFO *si, STACK_OF(X509) * values, STACK_OF(X509) * certs,
                           const char *pab_name, size_t pab_name_len)
{
    static const char *const func = "ssf_find_signer_in_attrs";
    if (si == nullptr) {
        return nullptr;
    }
    X509 *found = values != nullptr ? X509_find_by_issuer_and_serial(values, si->issuer_and_serial->issuer,
                                                                     si->issuer_and_serial->serial)
                                    : nullptr;
    if (found != nullptr) {
        log_debug("%s() : certificate found in certValues", func);
        return X509_up_ref(found) == 1 ? found : nullptr;
    }
    found = certs != nullptr ? X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                                              si->issuer_and_serial->serial)
                             : nullptr;
    if (found != nullptr) {
        log_debug("%s() : certificate found in certificates", func);
        return X509_up_ref(found) == 1 ? found : nullptr;
    }
    if (pab_name != nullptr && pab_name_len > 0) {
        log_debug("%s() : certificate stores as address books are not searched", func);
    }
    return nullptr;
}

/*
 * ssf_get_ts_cert with the certificate values of the token's SignerInfo decoded by the caller,
 * handing back a reference of the certificate found (it is only read: the checks need no copy).
 */
X509 *ts_signer_cert(PKCS7 *token, STACK_OF(X509) * values)
{
    static const char *const func = "ssf_get_ts_cert";
    PKCS7_SIGNER_INFO *si = token_signer_info(token);
    if (si == nullptr) {
        log_error("%s() 1 : no signer info found in timestamp", func);
        return nullptr;
    }
    X509 *cert = find_signer_in_attrs(si, values, carried_certificates(token), nullptr, 0);
    if (cert == nullptr) {
        log_error("%s() 2 : no signer certificate found in timestamp", func);
    }
    return cert;
}

/*
 * What the library's check of a token saw of the TSA's chain (the certificate and its chain), kept
 * in the ex-data of the store the check runs on while it runs, with the store's own step.
 */
struct TokenChainSeen {
    X509_STORE_CTX_verify_fn step = nullptr;
    kvt_ptr<X509> cert;
    kvt_ptr<STACK_OF(X509)> chain;
};

int token_chain_index()
{
    static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

/*
 * The signature-and-validity step of the chains the library's token check verifies: the store's
 * own step (the call's), which also notes the chain it passed.
 */
int token_chain_step(X509_STORE_CTX *ctx)
{
    X509_STORE *store = X509_STORE_CTX_get0_store(ctx);
    auto *seen = store != nullptr
                     ? static_cast<TokenChainSeen *>(X509_STORE_get_ex_data(store, token_chain_index()))
                     : nullptr;
    const X509_STORE_CTX_verify_fn step =
        seen != nullptr && seen->step != nullptr ? seen->step : KvtChainMemo::library_step();
    if (step == nullptr || step == token_chain_step) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    const int ok = step(ctx);
    if (ok == 1 && seen != nullptr) {
        X509 *cert = X509_STORE_CTX_get0_cert(ctx);
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
        if (cert != nullptr && chain != nullptr && X509_up_ref(cert) == 1) {
            seen->cert.reset(cert);
            seen->chain.reset(X509_chain_up_ref(chain));
        }
    }
    return ok;
}

/*
 * The library's check of the token with the context's flags, data and certificates on the store
 * own (which holds the anchors and the time); true when it passed and its verification of the
 * TSA's chain was that of tsa, whose chain (leaf first) is then in *chain. The store keeps its
 * step; the context does not keep the store.
 */
bool token_check_with_chain(TS_VERIFY_CTX *ctx, PKCS7 *token, X509_STORE *own, X509 *tsa,
                            kvt_ptr<STACK_OF(X509)> *chain)
{
    TokenChainSeen seen;
    seen.step = X509_STORE_get_verify(own);
    if (token_chain_index() < 0 || X509_STORE_set_ex_data(own, token_chain_index(), &seen) != 1) {
        return false;
    }
    X509_STORE_set_verify(own, token_chain_step);
    TS_VERIFY_CTX_set_store(ctx, own);
    const int ok = TS_RESP_verify_token(ctx, token);
    TS_VERIFY_CTX_set_store(ctx, nullptr);
    X509_STORE_set_verify(own, seen.step);
    X509_STORE_set_ex_data(own, token_chain_index(), nullptr);
    if (ok != 1 || !seen.chain || sk_X509_num(seen.chain.get()) <= 0 || !seen.cert ||
        X509_cmp(seen.cert.get(), tsa) != 0) {
        return false;
    }
    *chain = std::move(seen.chain);
    return true;
}

} // namespace

SsfResult ssf_ts_failure_code(int type)
{
    switch (type) {
    case SSF_TS_TYPE_SIGNATURE:
        return SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP;
    case SSF_TS_TYPE_ESC:
        return SSF_RC_NO_VALID_ESC_TIMESTAMP;
    case SSF_TS_TYPE_ARCHIVE:
        return SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP;
    default:
        return SSF_RC_INITIAL_VALUE;
    }
}

X509 *ssf_get_ts_cert(SsfCall &call, PKCS7 *token)
{
    const kvt_ptr<STACK_OF(X509)> values(ssf_certificate_values(call, token_signer_info(token)));
    const kvt_ptr<X509> found(ts_signer_cert(token, values.get()));
    X509 *copy = found ? X509_dup(found.get()) : nullptr;
    if (found && copy == nullptr) {
        log_error("%s() 3 : X509_dup() failed", "ssf_get_ts_cert");
    }
    return copy;
}

int SSF_TS_RESP_verify_token(SsfCall &call, const ASN1_GENERALIZEDTIME *when, TS_VERIFY_CTX *ctx,
                             PKCS7 *token, X509_STORE *store)
{
    if (ctx == nullptr || token == nullptr || store == nullptr) {
        return 0;
    }
    X509_STORE *own = ssf_store_with_anchors(call, store, when);
    if (own == nullptr) {
        return 0;
    }
    TS_VERIFY_CTX_set_store(ctx, own);
    const int ok = TS_RESP_verify_token(ctx, token);
    /* The context frees what it holds; the store stays the call's. */
    TS_VERIFY_CTX_set_store(ctx, nullptr);
    X509_STORE_free(own);
    return ok == 1 ? 1 : 0;
}

int ssf_check_TS_token(SsfCall &call, PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data,
                       X509_STORE *store, int type, STACK_OF(X509) * pab_certs,
                       const ASN1_GENERALIZEDTIME *when, SsfTokenCheck *checked)
{
    static const char *const func = "ssf_verify_TS_token";
    const SsfResult failure = ssf_ts_failure_code(type);
    if (token == nullptr || tst == nullptr || store == nullptr) {
        return SSF_RESULT_FAILED;
    }
    const kvt_ptr<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
    if (!ctx) {
        log_error("%s() 1: TS_VERIFY_CTX_new() failed", func);
        return SSF_RESULT_FAILED;
    }
    int flags = TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_SIGNER;
    if (data != nullptr) {
        static const unsigned char kNothing[1] = {0};
        BIO *bio = BIO_new_mem_buf(data->data != nullptr ? data->data : kNothing,
                                   data->data != nullptr ? data->length : 0);
        if (bio == nullptr) {
            log_error("%s() 2: BIO_new_mem_buf() failed", func);
            return SSF_RESULT_FAILED;
        }
        TS_VERIFY_CTX_set_data(ctx.get(), bio);
        flags |= TS_VFY_DATA;
    }
    TS_VERIFY_CTX_set_flags(ctx.get(), flags);

    /* The token's certificate values are decoded once, for its signer and for its chain. */
    kvt_ptr<STACK_OF(X509)> values(ssf_certificate_values(call, token_signer_info(token)));
    const kvt_ptr<X509> tsa(ts_signer_cert(token, values.get()));
    if (!tsa) {
        log_error("%s() 3 : ssf_get_ts_cert() failed", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    PKCS7_SIGNER_INFO *tsi = token_signer_info(token);
    if (tsi == nullptr) {
        log_error("%s() 6 : no signer info found in timestamp", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    /* Certificates the token and its certValues carry, and the address book's, only help to build
     * the chain; the anchors are the store's. */
    kvt_ptr<STACK_OF(X509)> helpers(sk_X509_new_null());
    if (!values && ssf_unsigned_sequence(tsi, NID_id_smime_aa_ets_certValues) != nullptr) {
        /* Values that did not decode are tried again, as a reading of their own would. */
        values.reset(ssf_certificate_values(call, tsi));
    }
    if (!helpers || !ssf_append_cert_refs(helpers.get(), carried_certificates(token)) ||
        !ssf_append_cert_refs(helpers.get(), values.get()) ||
        !ssf_append_cert_refs(helpers.get(), pab_certs)) {
        log_error("%s() 4 : X509_STORE_CTX_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }

    kvt_ptr<ASN1_GENERALIZEDTIME> own_time;
    const ASN1_GENERALIZEDTIME *chain_time = when;
    if (chain_time == nullptr && ssf_config()->verify_use_signing_time) {
        own_time.reset(ASN1_STRING_dup(TS_TST_INFO_get_time(tst)));
        chain_time = own_time.get();
    }
    /* The anchors with the time of the TSA's chain: the same for both roads below. */
    kvt_ptr<X509_STORE> own(ssf_store_with_anchors(call, store, chain_time));
    /* The TSA certificate found in certValues reaches the library's check among the context's
     * certificates; the token itself is left as it is. */
    kvt_ptr<STACK_OF(X509)> context_certs(own ? ssf_share_certificates(helpers.get()) : nullptr);
    if (!own || !context_certs || X509_up_ref(tsa.get()) != 1) {
        log_error("%s() 4 : X509_STORE_CTX_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (sk_X509_push(context_certs.get(), tsa.get()) <= 0) {
        X509_free(tsa.get());
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    TS_VERIFY_CTX_set_certs(ctx.get(), context_certs.release());

    /*
     * The library's token check verifies the TSA's chain itself, with the same anchors, helpers and
     * time and for the time-stamping purpose besides. When it passes for this very certificate, its
     * chain is the chain this check would build: it is taken as it is rather than built and verified
     * a second time. Any other outcome takes the road one step after another, so that a failure is
     * reported at the step and with the code it always was.
     */
    kvt_ptr<STACK_OF(X509)> chain_certs;
    ERR_set_mark();
    if (token_check_with_chain(ctx.get(), token, own.get(), tsa.get(), &chain_certs)) {
        if (find_certificate_in_trusted_root(
                call, sk_X509_value(chain_certs.get(), sk_X509_num(chain_certs.get()) - 1)) != 1) {
            ERR_pop_to_mark();
            log_write("%s() 9 : find_certificate_in_trusted_root() failed", func);
            return SSF_RC_TSP_CERT_UNTRUSTED;
        }
        (void)ERR_clear_last_mark();
    } else {
        ERR_pop_to_mark();
        SsfChain chain = ssf_build_chain(call, own.get(), tsa.get(), helpers.get(), chain_time);
        if (chain.context_failed) {
            log_error("%s() 5 : X509_STORE_CTX_init() failed", func);
            return SSF_API_INSUFFICIENT_MEMORY;
        }
        if (!chain.ok) {
            log_error("%s() 7 : TSP certificate is invalid, reason:  '%s'", func,
                      X509_verify_cert_error_string(chain.error));
            return ssf_lacks_anchor(chain.error) ? SSF_RC_TSP_CERT_UNTRUSTED : failure;
        }
        if (!chain.certs || sk_X509_num(chain.certs.get()) == 0) {
            log_write("%s() 8 : X509_STORE_CTX_get_chain() failed", func);
            return SSF_RC_TSP_CERT_UNTRUSTED;
        }
        if (find_certificate_in_trusted_root(
                call, sk_X509_value(chain.certs.get(), sk_X509_num(chain.certs.get()) - 1)) != 1) {
            log_write("%s() 9 : find_certificate_in_trusted_root() failed", func);
            return SSF_RC_TSP_CERT_UNTRUSTED;
        }
        if (SSF_TS_RESP_verify_token(call, chain_time, ctx.get(), token, store) != 1) {
            log_error("%s() 10 : SSF_TS_RESP_verify_token() failed", func);
            log_crypto_errors();
            return failure;
        }
        chain_certs = std::move(chain.certs);
    }
    /* The token's SignerInfo is held to the rule of the signers' own. */
    if (ssf_signature_algorithm_fits(tsi, tsa.get()) != 1) {
        log_error("%s() 10.1 : signature algorithm of the timestamp does not fit the TSA's key", func);
        return failure;
    }
    checked->tsi = tsi;
    checked->chain = std::move(chain_certs);
    checked->store = std::move(own);
    checked->own_time = std::move(own_time);
    checked->chain_time = chain_time;
    return 0;
}
