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
}
