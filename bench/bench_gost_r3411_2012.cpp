// Throughput of the GOST R 34.11-2012 hash (both digest sizes) and of its HMAC.
#include "bench_util.h"

#include "hash_low/gost_r3411_2012.h"
#include "hmac_low/gost_r3411_2012_hmac.h"

BENCH_SECTION(streebog, "GOST R 34.11-2012 (Streebog)")
{
    for (unsigned size : {32u, 64u}) {
        const std::string name = size == 32 ? "Streebog-256" : "Streebog-512";
        bench::throughput(name, [size](const uint8_t *in, uint8_t *out, size_t len) {
            GOSTR3411_2012_Transform(size, in, len, out);
        });
    }
    const uint8_t key[32] = {1, 2, 3};
    bench::throughput("HMAC Streebog-256", [&key](const uint8_t *in, uint8_t *out, size_t len) {
        GOSTR3411_2012_HMAC(in, len, key, sizeof key, out);
    });
    const uint8_t label[4] = {0x26, 0xbd, 0xb8, 0x78};
    const uint8_t seed[8] = {0xaf, 0x21, 0x43, 0x41, 0x45, 0x65, 0x63, 0x78};
    uint8_t derived[32];
    bench::report_ops("KDF_GOSTR3411_2012_256", bench::median_ops([&]() {
                          GOSTR3411_2012_256_KDF(key, sizeof key, label, sizeof label, seed, sizeof seed,
                                                 derived);
                      }));
    bench::consume(derived, sizeof derived);
}
