// Throughput of the GOST R 34.11-2012 hash (both digest sizes) and of its HMAC, and the rate of its
// KDF; each function is first checked against the standards' examples.
#include "bench_known_answers.h"
#include "bench_util.h"

#include "hash_low/gost_r3411_2012.h"
#include "hmac_low/gost_r3411_2012_hmac.h"

// Each digest size is checked against its RFC 6986 answer and then timed; after that come the HMAC
// and KDF rows, which share the RFC 7836 key.
BENCH_SECTION(streebog, "GOST R 34.11-2012 (Streebog)")
{
    namespace k = bench::known;
    const std::vector<uint8_t> m1 = bench::unhex(k::kStreebogM1);
    for (unsigned size : {32u, 64u}) {
        const std::string name = size == 32 ? "Streebog-256" : "Streebog-512";
        // Sized for the 64-byte digest; the 32-byte row fills and compares only the first size
        // bytes.
        uint8_t digest[64];
        bench::check(GOSTR3411_2012_Transform(size, m1.data(), m1.size(), digest) == 0 &&
                         bench::hex(digest, size) == (size == 32 ? k::kStreebog256M1 : k::kStreebog512M1),
                     name + " of M1");
        // size is captured by value, so each row's lambda hashes at its own digest size.
        bench::throughput(name, [size](const uint8_t *in, uint8_t *out, size_t len) {
            GOSTR3411_2012_Transform(size, in, len, out);
        });
    }
    const std::vector<uint8_t> vector_key = bench::unhex(k::kHmacKey);
    const std::vector<uint8_t> data = bench::unhex(k::kHmacData);
    uint8_t mac[32];
    // The data comes before the key in this call.
    bench::check(GOSTR3411_2012_HMAC(data.data(), data.size(), vector_key.data(), vector_key.size(), mac) ==
                         0 &&
                     bench::hex(mac, sizeof mac) == k::kHmac256,
                 "HMAC Streebog-256 of the RFC 7836 example");
    const uint8_t key[32] = {1, 2, 3};
    bench::throughput("HMAC Streebog-256", [&key](const uint8_t *in, uint8_t *out, size_t len) {
        GOSTR3411_2012_HMAC(in, len, key, sizeof key, out);
    });
    const std::vector<uint8_t> label = bench::unhex(k::kKdfLabel);
    const std::vector<uint8_t> seed = bench::unhex(k::kKdfSeed);
    uint8_t derived[32];
    // The expected answer is the HMAC's: 01 || 26bdb878 || 00 || af21434145656378 || 01 00 spells
    // out kHmacData byte for byte, so under the same key the KDF must give kHmac256.
    bench::check(GOSTR3411_2012_256_KDF(vector_key.data(), vector_key.size(), label.data(), label.size(),
                                        seed.data(), seed.size(), derived) == 0 &&
                     bench::hex(derived, sizeof derived) == k::kHmac256,
                 "KDF_GOSTR3411_2012_256 of the RFC 7836 example");
    // The KDF output has a fixed length, so it is reported as operations rather than bytes per
    // second; each call overwrites derived.
    bench::report_ops("KDF_GOSTR3411_2012_256", bench::median_ops([&]() {
                          GOSTR3411_2012_256_KDF(key, sizeof key, label.data(), label.size(), seed.data(),
                                                 seed.size(), derived);
                      }));
    // The last derived bytes go to bench::consume after the timing, as the timed rows elsewhere do
    // with their outputs.
    bench::consume(derived, sizeof derived);
}
