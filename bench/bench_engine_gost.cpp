// Throughput of the engine "gost" digests through the crypto library (EVP and HMAC), to compare
// with the core's own figures: the difference is the cost of the library's digest interface.
#include "bench_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "engines/gost/kvt_gost3411_2012.h"
#include "kvt_init.h"

BENCH_SECTION(engine_gost_digests, "engine gost: digests through EVP and HMAC")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    const struct {
        const char *name;
        const EVP_MD *md;
    } digests[] = {
        {"EVP md_gost94", kvt_md_gost94()},
        {"EVP md_gost12_256", kvt_md_gost12_256()},
        {"EVP md_gost12_512", kvt_md_gost12_512()},
    };
    for (const auto &d : digests) {
        const EVP_MD *md = d.md;
        bench::throughput(d.name, [md](const uint8_t *in, uint8_t *out, size_t len) {
            EVP_Digest(in, len, out, nullptr, md, nullptr);
        });
    }
    const uint8_t key[32] = {1, 2, 3};
    bench::throughput("HMAC md_gost12_256", [&key](const uint8_t *in, uint8_t *out, size_t len) {
        HMAC(kvt_md_gost12_256(), key, sizeof key, in, len, out, nullptr);
    });
}
