// Helpers of the provider layer's tests: a temporary data root for VELUMARK_CAPI_ROOT, and DER of
// fixture certificates.
#ifndef VELUMARK_TESTS_CAPI_TEST_UTIL_H
#define VELUMARK_TESTS_CAPI_TEST_UTIL_H

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <openssl/x509.h>

#include "wincrypt/wincrypt.h"

#include "test_process.h"

namespace capi_test
{

// Points VELUMARK_CAPI_ROOT at a fresh temporary folder for the life of the object.
class ScopedRoot
{
  public:
    ScopedRoot() { setenv("VELUMARK_CAPI_ROOT", dir_.path().c_str(), 1); }
    ~ScopedRoot() { unsetenv("VELUMARK_CAPI_ROOT"); }
    ScopedRoot(const ScopedRoot &) = delete;
    ScopedRoot &operator=(const ScopedRoot &) = delete;
    const std::string &path() const { return dir_.path(); }

  private:
    vtest::TempDir dir_;
};

inline std::vector<unsigned char> der_of(X509 *x)
{
    unsigned char *p = nullptr;
    const int n = i2d_X509(x, &p);
    std::vector<unsigned char> out;
    if (n > 0) {
        out.assign(p, p + n);
    }
    OPENSSL_free(p);
    return out;
}

// The certificate of a context, decoded.
inline std::unique_ptr<X509, void (*)(X509 *)> x509_of(const CERT_CONTEXT *c)
{
    const unsigned char *p = c->pbCertEncoded;
    return {d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)), X509_free};
}

// The permission bits of a path, or -1.
inline int mode_of(const std::string &path)
{
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

} // namespace capi_test

#endif
