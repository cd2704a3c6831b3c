/*
 * One reading of the "Root" store, one decoding per encoding, one TLS context, one provider chain
 * per certificate and one signature check per chain per toolkit call (see ssf_call.h).
 */
#include "ssf_call.h"

#include <climits>

#include <openssl/err.h>

#include "wincrypt/capi_x509.h"
#include "wincrypt/wincrypt.h"

namespace
{

/* More chains than the calls of one signature check or build, each taking a few kilobytes. */
constexpr size_t kCallChains = 512;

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

SsfCall::SsfCall() : chains_(kCallChains) {}

SsfCall::~SsfCall() = default;

const SsfRootReading &SsfCall::root()
{
    if (!read_) {
        read_root(&reading_);
        read_ = true;
    }
    return reading_;
}

bool SsfCall::root_holds(X509 *cert)
{
    if (cert == nullptr || !root().opened) {
        return false;
    }
    for (const kvt_ptr<X509> &c : reading_.certs) {
        /* The library compares the cached SHA-1 of the encodings, then the encodings themselves. */
        if (X509_cmp(c.get(), cert) == 0) {
            return true;
        }
    }
    return false;
}

const std::string &SsfCall::anchors()
{
    if (!named_) {
        std::vector<X509 *> certs;
        for (const kvt_ptr<X509> &c : root().certs) {
            certs.push_back(c.get());
        }
        anchors_ = KvtChainMemo::anchor_set(certs);
        named_ = true;
    }
    return anchors_;
}

X509 *SsfCall::decode(const unsigned char *der, size_t len)
{
    if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) {
        return nullptr;
    }
    std::string key(reinterpret_cast<const char *>(der), len);
    for (const auto &entry : decoded_) {
        if (entry.first == key) {
            return X509_up_ref(entry.second.get()) == 1 ? entry.second.get() : nullptr;
        }
    }
    const unsigned char *p = der;
    kvt_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (!cert || X509_up_ref(cert.get()) != 1) {
        return cert.release();
    }
    decoded_.emplace_back(std::move(key), kvt_ptr<X509>(cert.get()));
    return cert.release();
}

SSL_CTX *SsfCall::tls_context(SSL_CTX *(*make)())
{
    if (make == nullptr) {
        return nullptr;
    }
    if (!tls_) {
        tls_.reset(make());
    }
    return tls_.get();
}

const SsfChainFinding *SsfCall::chain_finding(X509 *cert) const
{
    if (cert == nullptr) {
        return nullptr;
    }
    for (const auto &entry : findings_) {
        if (X509_cmp(entry.first.get(), cert) == 0) {
            return &entry.second;
        }
    }
    return nullptr;
}

void SsfCall::remember_chain_finding(X509 *cert, SsfChainFinding finding)
{
    if (cert == nullptr || chain_finding(cert) != nullptr || X509_up_ref(cert) != 1) {
        return;
    }
    findings_.emplace_back(kvt_ptr<X509>(cert), std::move(finding));
}

void SsfCall::install(X509_STORE *store)
{
    chains_.install(store, anchors());
}

void SsfCall::install(X509_STORE_CTX *ctx)
{
    chains_.install(ctx, anchors());
}

void SsfCall::remember_verified_chain(const STACK_OF(X509) * chain)
{
    chains_.keep(chain, anchors());
}
