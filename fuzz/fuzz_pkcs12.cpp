// PKCS#12: the system's MAC check (both GOST schemes) and parser on any file, with the password
// the seed files were made with and with an empty one.
#include "fuzz_init.h"
#include "kvt_p12_kiss.h"
#include "kvt_p12_mutl.h"
#include "base/kvt_ptr.h"

#include <openssl/pkcs12.h>

#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_init();
    const unsigned char *p = data;
    const kvt_ptr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(size)));
    if (p12) {
        for (const char *pass : {"fuzz", ""}) {
            (void)kvt_PKCS12_verify_mac(p12.get(), pass, -1);
            EVP_PKEY *key = nullptr;
            X509 *cert = nullptr;
            STACK_OF(X509) *ca = nullptr;
            if (kvt_PKCS12_parse(p12.get(), pass, &key, &cert, &ca) == 1) {
                const kvt_ptr<EVP_PKEY> key_owner(key);
                const kvt_ptr<X509> cert_owner(cert);
                const kvt_ptr<STACK_OF(X509)> ca_owner(ca);
            }
        }
    }
    ERR_clear_error();
    return 0;
}
