// GOST key transport (GostR3410-KeyTransport, RFC 4490): the engine's BER decoder and the ASN.1
// type that the library's CMS code decodes. A structure the decoder accepts is encoded again and
// must give the same parts.
#include "fuzz_init.h"
#include "engines/gost/kvt_ber.h"
#include "engines/gost/kvt_gost_asn1.h"
#include "base/kvt_ptr.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_init();
    KVT_KEY_TRANSPORT_PARTS parts;
    std::memset(&parts, 0, sizeof parts);
    if (ber_decode_GostR3410_KeyTransport(data, size, &parts) == 1) {
        uint8_t *der = nullptr;
        size_t der_len = 0;
        if (ber_encode_GostR3410_KeyTransport(0, &der, &der_len, &parts) == 1) {
            KVT_KEY_TRANSPORT_PARTS back;
            std::memset(&back, 0, sizeof back);
            if (ber_decode_GostR3410_KeyTransport(der, der_len, &back) != 1 ||
                back.encrypted_key_len != parts.encrypted_key_len ||
                std::memcmp(back.encrypted_key, parts.encrypted_key, parts.encrypted_key_len) != 0 ||
                back.ukm_len != parts.ukm_len || std::memcmp(back.ukm, parts.ukm, parts.ukm_len) != 0) {
                std::abort();
            }
            OPENSSL_free(der);
        }
    }
    const unsigned char *p = data;
    const kvt_ptr<KVT_KEY_TRANSPORT> kt(d2i_KVT_KEY_TRANSPORT(nullptr, &p, static_cast<long>(size)));
    ERR_clear_error();
    return 0;
}
