// SubjectPublicKeyInfo: the engine's ASN.1 key method decodes GOST public keys and their
// parameters; a decoded key is encoded, compared with itself and printed.
#include "fuzz_init.h"
#include "base/kvt_ptr.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_init();
    const unsigned char *p = data;
    const kvt_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(size)));
    if (key) {
        unsigned char *der = nullptr;
        const int len = i2d_PUBKEY(key.get(), &der);
        const kvt_mem_ptr<> der_owner(der);
        (void)len;
        (void)EVP_PKEY_eq(key.get(), key.get());
        const kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
        EVP_PKEY_print_public(out.get(), key.get(), 0, nullptr);
    }
    ERR_clear_error();
    return 0;
}
