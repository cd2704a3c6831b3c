/*
 * One reading of the "Root" store per toolkit call (see ssf_root_scope.h).
 */
#include "ssf_root_scope.h"

#include <openssl/err.h>

#include <wincrypt/wincrypt.h>

namespace
{

struct ScopeState {
    bool active = false;
    bool read = false;
    SsfRootReading reading;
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
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(root, context)) != nullptr) {
        const unsigned char *p = context->pbCertEncoded;
        kvt_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded)));
        if (cert) {
            out->certs.push_back(std::move(cert));
        }
    }
    CertCloseStore(root, 0);
    ERR_clear_error();
}

} // namespace

SsfRootScope::SsfRootScope() : outermost_(!t_scope.active)
{
    if (outermost_) {
        t_scope.active = true;
        t_scope.read = false;
    }
}

SsfRootScope::~SsfRootScope()
{
    if (outermost_) {
        t_scope.active = false;
        t_scope.read = false;
        t_scope.reading.certs.clear();
        t_scope.reading.opened = false;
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
