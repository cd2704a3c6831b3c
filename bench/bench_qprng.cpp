// Throughput of the random generator (rekeys every 2048 bytes included), draws through the
// crypto library's RAND_bytes served by the engine "rand", and the cost of a start (self-test).
#include "bench_util.h"

#include <vector>

#include <openssl/rand.h>

#include "kvt_init.h"
#include "engines/rand/qprng.h"

namespace
{

const uint8_t kSeed[QPRNG_SEED_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

} // namespace

BENCH_SECTION(qprng, "Random generator qprng and the engine rand")
{
    qprng_state st;
    if (qprng_init(&st, kSeed) != 0) {
        return;
    }
    bench::throughput("qprng_generate",
                      [&](const uint8_t *, uint8_t *out, size_t len) { qprng_generate(&st, out, len); });
    bench::report_ops("qprng_init (self-test)", bench::median_ops([&] { qprng_init(&st, kSeed); }, 5));

    if (!kvt_OPENSSL_add_all_algorithms_noconf()) {
        return;
    }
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
