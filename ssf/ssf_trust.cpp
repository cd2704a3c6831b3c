/*
 * The trust helpers under both the builder and the verifier of enhanced signatures (see
 * ssf_trust.h): the provider layer's "Root" store as anchors and chains, certificate validity at
 * a time, the freshness rule of OCSP responses, and basic responses verified at a time.
 */
#include "ssf_trust.h"

#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include "base/kvt_ptr.h"
#include "ssf_call.h"
#include "ssf_crl.h"
#include "ssf_init.h"
#include "ssf_utils.h"
#include "trace_log.h"

namespace
{

std::string gen_text(int64_t t)
{
    kvt_ptr<ASN1_STRING> g(ASN1_GENERALIZEDTIME_adj(nullptr, static_cast<time_t>(t), 0, 0));
    if (!g) {
        return "";
    }
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(g.get())),
                       static_cast<size_t>(ASN1_STRING_length(g.get())));
}

} // namespace

X509_STORE *ssf_store_with_anchors(SsfCall &call, X509_STORE *anchors, const ASN1_GENERALIZEDTIME *when)
{
    kvt_ptr<X509_STORE> own(X509_STORE_new());
    if (!own) {
        return nullptr;
    }
    if (anchors != nullptr) {
        STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(anchors);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509_OBJECT *o = sk_X509_OBJECT_value(objects, i);
            if (X509_OBJECT_get_type(o) == X509_LU_X509 &&
                X509_STORE_add_cert(own.get(), X509_OBJECT_get0_X509(o)) != 1) {
                return nullptr;
            }
        }
    }
    if (when != nullptr) {
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(own.get()),
                                   static_cast<time_t>(generalizedtime_to_time_t(when)));
    }
    /* The library's verifiers (tokens, responses) check each chain's signatures once per call. */
    call.install(own.get());
    return own.release();
}

extern "C" int ssf_ocsp_times_good(int64_t t, int64_t p, int64_t u, const int64_t *n, int64_t max_age)
{
    if (n != nullptr) {
        return t <= p && t < *n && p < *n && p - u <= max_age ? 1 : 0;
    }
    return u >= t ? 1 : 0;
}

namespace
{

/* The anchors of "Root" read and decoded afresh into store (the store as it is when Root cannot be
 * opened). */
X509_STORE *root_store_afresh(kvt_ptr<X509_STORE> store)
{
    const capi::StoreOwner root(CertOpenSystemStoreA(0, "Root"));
    if (root.store == nullptr) {
        log_error("%s() : CertOpenSystemStoreA( 'Root' ) failed, err = 0x%x", "ssf_root_store",
                  GetLastError());
        return store.release();
    }
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(root.store, context)) != nullptr) {
        const unsigned char *p = context->pbCertEncoded;
        const kvt_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded)));
        if (cert) {
            X509_STORE_add_cert(store.get(), cert.get());
        }
    }
    ERR_clear_error();
    return store.release();
}

} // namespace

extern "C" X509_STORE *ssf_root_store(void)
{
    SsfCall call;
    return ssf_root_store(call);
}

X509_STORE *ssf_root_store(SsfCall &call)
{
    kvt_ptr<X509_STORE> store(X509_STORE_new());
    if (!store) {
        return nullptr;
    }
    const SsfRootReading &reading = call.root();
    if (!reading.opened) {
        return root_store_afresh(std::move(store));
    }
    for (const kvt_ptr<X509> &cert : reading.certs) {
        X509_STORE_add_cert(store.get(), cert.get());
    }
    ERR_clear_error();
    return store.release();
}

int OCSP_basic_verify_time(SsfCall &call, const ASN1_GENERALIZEDTIME *when, OCSP_BASICRESP *bs,
                           STACK_OF(X509) * certs, X509_STORE *store, unsigned long flags)
{
    if (bs == nullptr || store == nullptr) {
        return -1;
    }
    const kvt_ptr<X509_STORE> own(ssf_store_with_anchors(call, store, when));
    if (!own) {
        return -1;
    }
    return OCSP_basic_verify(bs, certs, own.get(), flags);
}

extern "C" int ocsp_resp_is_good(int64_t t, int64_t p, int64_t u, const int64_t *n, int64_t *pause)
{
    static const char *const func = "ocsp_resp_is_good";
    const int64_t max_age = ssf_config()->max_ocsp_age;
    if (n != nullptr) {
        const bool good = ssf_ocsp_times_good(t, p, u, n, max_age) == 1;
        const int64_t wait = p - u > max_age ? -1 : t - p;
        if (pause != nullptr) {
            *pause = wait;
        }
        if (!good) {
            log_write("%s() : producedAt - thisUpdate = %lld, producedAt - tspTime = %lld, nextUpdate - "
                      "producedAt = "
                      "%lld",
                      func, static_cast<long long>(p - u), static_cast<long long>(p - t),
                      static_cast<long long>(*n - p));
            log_error("%s() 1 : OCSP-response is bad: tspTime = '%s', producedAt = '%s', thisUpdate = '%s', "
                      "nextUpdate = '%s', pause = %d",
                      func, gen_text(t).c_str(), gen_text(p).c_str(), gen_text(u).c_str(),
                      gen_text(*n).c_str(), static_cast<int>(wait));
        }
        return good ? 1 : 0;
    }
    const bool good = ssf_ocsp_times_good(t, p, u, nullptr, max_age) == 1;
    if (pause != nullptr) {
        *pause = t - u;
    }
    if (!good) {
        log_error(
            "%s() 2 : OCSP-response is bad: tspTime = '%s', producedAt = '%s', thisUpdate = '%s', pause = %d",
            func, gen_text(t).c_str(), gen_text(p).c_str(), gen_text(u).c_str(), static_cast<int>(t - u));
    }
    return good ? 1 : 0;
}

extern "C" int check_certs_validity(STACK_OF(X509) * certs, int64_t t)
{
    static const char *const func = "check_certs_validity";
    if (certs == nullptr) {
        log_error("%s() 1 : bad args", func);
        return 0;
    }
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509 *cert = sk_X509_value(certs, i);
        const int64_t nb = asn1_time_to_time_t(X509_get0_notBefore(cert));
        const int64_t na = asn1_time_to_time_t(X509_get0_notAfter(cert));
        if (nb < 0 || na < 0 || t < nb || t > na) {
            log_error("%s() 2 : certificate for '%s' is not valid yet or is expired", func,
                      loggable_text(x509_subject_text(cert)).c_str());
            return 0;
        }
    }
    return 1;
}

namespace
{

/* Whether the "Root" store, opened now, holds the certificate. */
int root_store_holds(X509 *cert)
{
    static const char *const func = "find_certificate_in_trusted_root";
    const capi::StoreOwner root(CertOpenSystemStoreA(0, "Root"));
    if (root.store == nullptr) {
        log_error("%s() 1 : CertOpenSystemStoreA( 'Root' ) failed, err = 0x%x", func, GetLastError());
        return 0;
    }
    const std::string der = cert != nullptr ? x509_der_text(cert) : std::string();
    int found = 0;
    const capi::ContextOwner ctx(
        der.empty()
            ? nullptr
            : CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                           static_cast<DWORD>(der.size())));
    if (der.empty()) {
        log_error("%s() 2 : i2d_X509() failed", func);
    } else if (ctx.context == nullptr) {
        log_error("%s() 3 : CertCreateCertificateContext() failed, err = 0x%x", func, GetLastError());
    } else {
        const capi::ContextOwner hit(CertFindCertificateInStore(root.store, X509_ASN_ENCODING, 0,
                                                                CERT_FIND_EXISTING, ctx.context, nullptr));
        if (hit.context != nullptr) {
            found = 1;
        }
    }
    return found;
}

} // namespace

int find_certificate_in_trusted_root(SsfCall &call, X509 *cert)
{
    /* The call's reading answers; a certificate it lacks is looked up afresh, so that a miss
     * reports what the store itself says. */
    return call.root_holds(cert) ? 1 : root_store_holds(cert);
}

namespace
{

/* The Root verdict of a self-signed chain element, and whether the call's reading gave it. */
bool root_holds(SsfCall &call, X509 *cert, bool *from_reading)
{
    if (call.root_holds(cert)) {
        return true;
    }
    *from_reading = false;
    return find_certificate_in_trusted_root(call, cert) != 0;
}

/*
 * add_chain asks the provider layer for the chain of cert, adds it to the store and writes its log
 * lines; the finding, with rc 0 or -1. Within a call, a finding that depended on nothing but the
 * chain and the call's reading of Root is kept for the next request for the same certificate, and
 * a chain the provider verified without any fault up to a self-signed anchor counts as verified
 * for the library's checks of the same chain.
 */
int add_chain(SsfCall &call, const char *func, X509 *cert, X509_STORE *store)
{
    const std::string der = x509_der_text(cert);
    if (der.empty()) {
        log_error("%s() 1 : i2d_X509() failed", func);
        return -1;
    }
    capi::ContextOwner ctx(CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()), static_cast<DWORD>(der.size())));
    if (ctx.context == nullptr) {
        log_error("%s() 2 : CertCreateCertificateContext() failed, GetLastError() = 0x%x", func,
                  GetLastError());
        return -1;
    }
    capi::ChainOwner chain;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const bool built =
        CertGetCertificateChain(nullptr, ctx.context, nullptr, nullptr, &para, 0, nullptr, &chain.chain);
    ctx.reset();
    if (!built) {
        log_error("%s() 3 : CertGetCertificateChain() failed, GetLastError() = 0x%x", func, GetLastError());
        return -1;
    }
    SsfChainFinding found;
    /* Whether the finding may be kept, and the whole chain while the provider found no fault. */
    bool keep = true;
    kvt_ptr<STACK_OF(X509)> verified(chain.chain->TrustStatus.dwErrorStatus == 0 ? sk_X509_new_null()
                                                                                 : nullptr);
    found.chains = static_cast<int>(chain.chain->cChain);
    log_debug("%s() : chains: %d", func, found.chains);
    if (chain.chain->cChain == 0 || chain.chain->rgpChain[0] == nullptr) {
        log_error("%s() 4 : no certificate chains found", func);
        found.rc = -1;
        keep = false;
    } else {
        const PCCERT_SIMPLE_CHAIN simple = chain.chain->rgpChain[0];
        found.length = static_cast<int>(simple->cElement);
        log_debug("%s() : chain length: %d", func, found.length);
        for (DWORD i = 0; i < simple->cElement; ++i) {
            const PCCERT_CHAIN_ELEMENT element = simple->rgpElement[i];
            if (element == nullptr || element->pCertContext == nullptr) {
                log_error("%s() 6 : element [ %d ] is NULL", func, static_cast<int>(i));
                found.rc = -1;
                keep = false;
                break;
            }
            const BYTE *enc = element->pCertContext->pbCertEncoded;
            const size_t enc_len = element->pCertContext->cbCertEncoded;
            /* The chain starts with the certificate asked about: the caller's object serves when
             * it carries nothing beyond its encoding (no trust settings, alias or key id). */
            const bool asked =
                i == 0 && enc_len == der.size() && std::memcmp(enc, der.data(), enc_len) == 0 &&
                i2d_X509_AUX(cert, nullptr) == static_cast<int>(der.size()) && X509_up_ref(cert) == 1;
            kvt_ptr<X509> x(asked ? cert : call.decode(enc, enc_len));
            if (!x) {
                log_error("%s() 8 : i2d_X509() failed", func);
                keep = false;
                verified.reset();
                continue;
            }
            if (verified && i + 1 == simple->cElement &&
                (element->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) == 0) {
                verified.reset();
            }
            if (verified && X509_up_ref(x.get()) == 1 && sk_X509_push(verified.get(), x.get()) <= 0) {
                X509_free(x.get());
                verified.reset();
            }
            /* Only "Root" makes an anchor: a self-signed certificate from elsewhere stays out. */
            if ((X509_get_extension_flags(x.get()) & EXFLAG_SS) != 0 && !root_holds(call, x.get(), &keep)) {
                continue;
            }
            X509_STORE_add_cert(store, x.get());
            found.to_add.push_back(std::move(x));
        }
    }
    if (found.rc == 0 && verified && sk_X509_num(verified.get()) == found.length) {
        call.remember_verified_chain(verified.get());
    }
    chain.reset();
    ERR_clear_error();
    const int rc = found.rc;
    if (keep) {
        call.remember_chain_finding(cert, std::move(found));
    }
    return rc;
}

} // namespace

int AddCACertsToStore(SsfCall &call, X509 *cert, X509_STORE *store)
{
    static const char *const func = "AddCACertsToStore";
    const SsfChainFinding *known = call.chain_finding(cert);
    if (known == nullptr) {
        return add_chain(call, func, cert, store);
    }
    /* What the first request of the call found, with the lines it wrote. */
    log_debug("%s() : chains: %d", func, known->chains);
    log_debug("%s() : chain length: %d", func, known->length);
    for (const kvt_ptr<X509> &x : known->to_add) {
        X509_STORE_add_cert(store, x.get());
    }
    ERR_clear_error();
    return known->rc;
}

SsfChain ssf_build_chain(SsfCall &call, X509_STORE *store, X509 *cert, STACK_OF(X509) * untrusted,
                         const ASN1_GENERALIZEDTIME *when)
{
    SsfChain chain;
    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted) != 1) {
        chain.context_failed = true;
        return chain;
    }
    if (when != nullptr) {
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(generalizedtime_to_time_t(when)));
    }
    call.install(ctx.get());
    chain.ok = X509_verify_cert(ctx.get()) == 1;
    chain.error = X509_STORE_CTX_get_error(ctx.get());
    if (chain.ok) {
        chain.certs.reset(X509_STORE_CTX_get1_chain(ctx.get()));
    }
    return chain;
}

bool ssf_lacks_anchor(int error)
{
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}
