// PKCS#8 private keys: the engine's ASN.1 key method decodes GOST keys in every form it accepts
// (INTEGER, OCTET STRING, masked), and a decoded key is encoded and printed again.
#include "fuzz_init.h"
#include "base/kvt_ptr.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_init();
    const unsigned char *p = data;
    const kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(size)));
    if (p8) {
        const kvt_ptr<EVP_PKEY> key(EVP_PKCS82PKEY(p8.get()));
        if (key) {
            const kvt_ptr<PKCS8_PRIV_KEY_INFO> again(EVP_PKEY2PKCS8(key.get()));
            const kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
            EVP_PKEY_print_private(out.get(), key.get(), 0, nullptr);
        }
    }
    ERR_clear_error();
    return 0;
}
