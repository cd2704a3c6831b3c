/*
 * One reading of the "Root" store, one signature check per chain and one provider chain per
 * certificate per toolkit call (see ssf_call_scope.h).
 */
#include "ssf_call_scope.h"

#include <climits>
#include <ctime>
#include <string>
#include <utility>

#include <openssl/err.h>

#include "wincrypt/capi_x509.h"
#include "wincrypt/wincrypt.h"

namespace
{

struct ScopeState {
    bool active = false;
    bool read = false;
    SsfRootReading reading;
    std::vector<kvt_ptr<STACK_OF(X509)>> verified; // chains whose signatures passed
};

/* The scope belongs to the thread that runs the call. */
thread_local ScopeState t_scope;

void read_root(SsfRootReading *out)
{
    out->certs.clear();
    HCERTSTORE root = CertOpenSystemStoreA(0, "Root");
    out->opened = root != nullptr;
    if (root == nullptr) {
        return;
    }
    /* The store's contexts come decoded: the reading shares their certificates. */
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(root, context)) != nullptr) {
        kvt_ptr<X509> cert(capi_certificate_x509(context));
        if (cert) {
            out->certs.push_back(std::move(cert));
        }
    }
    CertCloseStore(root, 0);
    ERR_clear_error();
}

} // namespace

SsfCallScope::SsfCallScope() : outermost_(!t_scope.active)
{
    if (outermost_) {
        t_scope.active = true;
        t_scope.read = false;
    }
}

namespace
{

/* What AddCACertsToStore found per certificate during the thread's active scope. */
thread_local std::vector<std::pair<kvt_ptr<X509>, SsfChainFinding>> t_chain_findings;
/* Certificates decoded during the thread's active scope, by their encodings. */
thread_local std::vector<std::pair<std::string, kvt_ptr<X509>>> t_decoded;
/* The TLS client context of the thread's active scope, once an exchange has asked for it. */
thread_local kvt_ptr<SSL_CTX> t_tls;

} // namespace

SsfCallScope::~SsfCallScope()
{
    if (outermost_) {
        t_chain_findings.clear();
        t_decoded.clear();
        t_tls.reset();
        t_scope.active = false;
        t_scope.read = false;
        t_scope.reading.certs.clear();
        t_scope.reading.opened = false;
        t_scope.verified.clear();
    }
}

const SsfRootReading *ssf_scoped_root_reading()
{
    if (!t_scope.active) {
        return nullptr;
    }
    if (!t_scope.read) {
        read_root(&t_scope.reading);
        t_scope.read = true;
    }
    return &t_scope.reading;
}

bool ssf_scoped_root_holds(const SsfRootReading &reading, X509 *cert)
{
    if (cert == nullptr) {
        return false;
    }
    for (const kvt_ptr<X509> &c : reading.certs) {
        /* The library compares the cached SHA-1 of the encodings, then the encodings themselves. */
        if (X509_cmp(c.get(), cert) == 0) {
            return true;
        }
    }
    return false;
}

namespace
{

/*
 * Flags that change what the signature-and-validity step checks: chains verified under them are
 * neither remembered nor taken from the memory.
 */
constexpr unsigned long kStepFlags =
    X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME;

bool plain_step(X509_STORE_CTX *ctx)
{
    return (X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx)) & kStepFlags) == 0;
}

/*
 * Whether part holds the certificates of whole from some depth up to its anchor, in the same order:
 * each of its links (a certificate and the next one, its issuer) is a link of whole, checked there.
 */
bool upper_part_of(const STACK_OF(X509) * whole, const STACK_OF(X509) * part)
{
    if (whole == nullptr || part == nullptr || sk_X509_num(part) <= 0 ||
        sk_X509_num(part) > sk_X509_num(whole)) {
        return false;
    }
    const int offset = sk_X509_num(whole) - sk_X509_num(part);
    for (int i = 0; i < sk_X509_num(part); ++i) {
        if (X509_cmp(sk_X509_value(whole, offset + i), sk_X509_value(part, i)) != 0) {
            return false;
        }
    }
    return true;
}

/* notBefore <= t < notAfter for every certificate, as the library's step asks. */
bool valid_at_context_time(X509_STORE_CTX *ctx, const STACK_OF(X509) * chain)
{
    const X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
    time_t t = (X509_VERIFY_PARAM_get_flags(const_cast<X509_VERIFY_PARAM *>(param)) &
                X509_V_FLAG_USE_CHECK_TIME) != 0
                   ? X509_VERIFY_PARAM_get_time(param)
                   : time(nullptr);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509 *c = sk_X509_value(chain, i);
        if (X509_cmp_time(X509_get0_notBefore(c), &t) != -1 ||
            X509_cmp_time(X509_get0_notAfter(c), &t) != 1) {
            return false;
        }
    }
    return true;
}

bool known(const STACK_OF(X509) * chain)
{
    for (const kvt_ptr<STACK_OF(X509)> &c : t_scope.verified) {
        if (upper_part_of(c.get(), chain)) {
            return true;
        }
    }
    return false;
}

/*
 * The library's own signature-and-validity step: what a context of a store without a hook is
 * given. Read from such a context, since the library does not export the step by name.
 */
X509_STORE_CTX_verify_fn library_step()
{
    static const X509_STORE_CTX_verify_fn step = [] {
        const kvt_ptr<X509_STORE> store(X509_STORE_new());
        const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1) {
            return static_cast<X509_STORE_CTX_verify_fn>(nullptr);
        }
        return X509_STORE_CTX_get_verify(ctx.get());
    }();
    return step;
}

} // namespace

void ssf_scoped_remember_chain(X509_STORE_CTX *ctx)
{
    if (plain_step(ctx)) {
        ssf_scoped_remember_verified_chain(X509_STORE_CTX_get0_chain(ctx));
    }
}

void ssf_scoped_remember_verified_chain(const STACK_OF(X509) * chain)
{
    if (!t_scope.active || chain == nullptr || sk_X509_num(chain) <= 0 || known(chain)) {
        return;
    }
    kvt_ptr<STACK_OF(X509)> copy(X509_chain_up_ref(const_cast<STACK_OF(X509) *>(chain)));
    if (copy) {
        t_scope.verified.push_back(std::move(copy));
    }
}

const SsfChainFinding *ssf_scoped_chain_finding(X509 *cert)
{
    if (!t_scope.active || cert == nullptr) {
        return nullptr;
    }
    for (const auto &entry : t_chain_findings) {
        if (X509_cmp(entry.first.get(), cert) == 0) {
            return &entry.second;
        }
    }
    return nullptr;
}

void ssf_scoped_remember_chain_finding(X509 *cert, SsfChainFinding finding)
{
    if (!t_scope.active || cert == nullptr || ssf_scoped_chain_finding(cert) != nullptr ||
        X509_up_ref(cert) != 1) {
        return;
    }
    t_chain_findings.emplace_back(kvt_ptr<X509>(cert), std::move(finding));
}

int ssf_scoped_verify(X509_STORE_CTX *ctx)
{
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    if (t_scope.active && plain_step(ctx) && known(chain) && valid_at_context_time(ctx, chain)) {
        return 1;
    }
    /* The library's step itself, on the chain the library has built. */
    const X509_STORE_CTX_verify_fn step = library_step();
    if (step == nullptr || step == ssf_scoped_verify) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    if (step(ctx) != 1) {
        return 0;
    }
    ssf_scoped_remember_chain(ctx);
    return 1;
}

X509_STORE_CTX_verify_fn ssf_scoped_verify_hook()
{
    return t_scope.active ? ssf_scoped_verify : nullptr;
}

X509 *ssf_scoped_decode(const unsigned char *der, size_t len)
{
    if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) {
        return nullptr;
    }
    const std::string key = t_scope.active ? std::string(reinterpret_cast<const char *>(der), len) : "";
    if (t_scope.active) {
        for (const auto &entry : t_decoded) {
            if (entry.first == key) {
                return X509_up_ref(entry.second.get()) == 1 ? entry.second.get() : nullptr;
            }
        }
    }
    const unsigned char *p = der;
    kvt_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (!cert || !t_scope.active || X509_up_ref(cert.get()) != 1) {
        return cert.release();
    }
    t_decoded.emplace_back(key, kvt_ptr<X509>(cert.get()));
    return cert.release();
}

SSL_CTX *ssf_scoped_tls_context(SSL_CTX *(*make)())
{
    if (!t_scope.active || make == nullptr) {
        return nullptr;
    }
    if (!t_tls) {
        t_tls.reset(make());
    }
    return t_tls.get();
}
