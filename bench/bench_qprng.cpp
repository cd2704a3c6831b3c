// Throughput of the random generator (rekeys every 2048 bytes included), draws through the
// crypto library's RAND_bytes served by the engine "rand", and the cost of a start (self-test).
// Before timing, each draw must succeed and differ from the one before, and RAND_bytes must be the
// engine's.
#include "bench_util.h"

#include <cstring>
#include <vector>

#include <openssl/engine.h>
#include <openssl/rand.h>

#include "kvt_init.h"
#include "engines/rand/qprng.h"

namespace
{

const uint8_t kSeed[QPRNG_SEED_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// Whether two draws of draw (each 0 for success) into 64 KiB succeed and differ.
template <class Draw> bool draws_differ(Draw draw)
{
    std::vector<uint8_t> a(64 * 1024), b(a.size());
    return draw(a.data(), a.size()) == 0 && draw(b.data(), b.size()) == 0 && a != b;
}

} // namespace

BENCH_SECTION(qprng, "Random generator qprng and the engine rand")
{
    qprng_state st;
    bench::check(qprng_init(&st, kSeed) == 0, "qprng_init");
    bench::check(draws_differ([&st](uint8_t *out, size_t n) { return qprng_generate(&st, out, n); }),
                 "qprng_generate draws");
    bench::throughput("qprng_generate",
                      [&](const uint8_t *, uint8_t *out, size_t len) { qprng_generate(&st, out, len); });
    bench::report_ops("qprng_init (self-test)", bench::median_ops([&] { qprng_init(&st, kSeed); }, 5));

    bench::check(kvt_OPENSSL_add_all_algorithms_noconf() == 1, "library initialised");
    ENGINE *served = ENGINE_get_default_RAND();
    const bool by_rand = served != nullptr && std::strcmp(ENGINE_get_id(served), "rand") == 0;
    ENGINE_free(served);
    bench::check(by_rand, "RAND_bytes served by the engine rand");
    bench::check(draws_differ([](uint8_t *out, size_t n) {
                     return RAND_bytes(out, static_cast<int>(n)) == 1 ? 0 : 1;
                 }),
                 "RAND_bytes draws");
    std::vector<uint8_t> buf(32);
    bench::report_ops("RAND_bytes 32 bytes", bench::median_ops([&] {
                          RAND_bytes(buf.data(), static_cast<int>(buf.size()));
                          bench::consume(buf.data(), buf.size());
                      }));
    std::vector<uint8_t> big(64 * 1024);
    bench::report_mbps("RAND_bytes", big.size(), bench::median_mbps(big.size(), [&] {
                           RAND_bytes(big.data(), static_cast<int>(big.size()));
                           bench::consume(big.data(), big.size());
                       }));
}
