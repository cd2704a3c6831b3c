/*
 * Times benchmark operations and prints their rates. rate calls an operation in batches of eight
 * until a run has lasted long enough, then takes the upper median of the per-run rates.
 * median_mbps, median_ops and paired_ops are built on it, and paired_ops alternates its two
 * operations run by run. Sections add themselves to a function-local list while statics are
 * initialised; main sorts a copy of that list by title and runs the sections the arguments choose.
 * consume folds output bytes into a volatile so the work that produced them stays observable.
 */
#include "bench_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace bench
{

namespace
{

// A function-local static is built on first use, so BENCH_SECTION registrations made from other
// files' static initialisers find the list ready, whatever order the files initialise in.
std::vector<Section> &sections()
{
    static std::vector<Section> s;
    return s;
}

// A store to a volatile cannot be dropped, so the XOR in consume, and the work feeding it, must be
// done.
volatile uint8_t sink;

// rate: the operations per second of each of `runs` runs, sorted, with the middle one returned.
template <typename F> double rate(const F &op, int runs, double seconds_per_run)
{
    using clock = std::chrono::steady_clock;
    std::vector<double> rates;
    // The untimed first call keeps one-time costs such as page faults and lazy setup out of run
    // one.
    op(); // warm-up
    for (int r = 0; r < runs; ++r) {
        long iters = 0;
        const auto start = clock::now();
        double elapsed = 0;
        do {
            // The clock is read only after every eight calls, which keeps clock reads out of most
            // of the timed work; a run lasts at least eight calls even when op alone takes longer
            // than seconds_per_run.
            for (int i = 0; i < 8; ++i) {
                op();
            }
            iters += 8;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < seconds_per_run);
        // For example, 4000 calls in 0.16 s give 25000 ops/s.
        rates.push_back(static_cast<double>(iters) / elapsed);
    }
    std::sort(rates.begin(), rates.end());
    // With 7 runs this is index 3, the true median; with 4 runs it is index 2, the higher of the
    // middle two.
    return rates[rates.size() / 2];
}

} // namespace

double median_mbps(size_t msg_len, const std::function<void()> &op, int runs, double seconds_per_run)
{
    // For example, 25000 ops/s on 1024-byte messages gives 25.6 MB/s, in decimal megabytes.
    return rate(op, runs, seconds_per_run) * static_cast<double>(msg_len) / 1e6;
}

double median_ops(const std::function<void()> &op, int runs, double seconds_per_run)
{
    return rate(op, runs, seconds_per_run);
}

PairedRates paired_ops(const std::function<void()> &op_a, const std::function<void()> &op_b, int runs,
                       double seconds_per_run)
{
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> ratios;
    for (int r = 0; r < runs; ++r) {
        a.push_back(rate(op_a, 1, seconds_per_run));
        b.push_back(rate(op_b, 1, seconds_per_run));
        // Each ratio pairs two rates measured back to back, and the median of the ratios can
        // differ from the ratio of the medians.
        ratios.push_back(b.back() / a.back());
    }
    for (std::vector<double> *v : {&a, &b, &ratios}) {
        std::sort(v->begin(), v->end());
    }
    return {a[a.size() / 2], b[b.size() / 2], ratios[ratios.size() / 2]};
}

void report_mbps(const std::string &name, size_t msg_len, double mbps)
{
    std::printf("%-40s %6zu B  %10.1f MB/s\n", name.c_str(), msg_len, mbps);
    std::fflush(stdout);
}

void report_ops(const std::string &name, double ops)
{
    std::printf("%-40s %19.0f ops/s\n", name.c_str(), ops);
    std::fflush(stdout);
}

void throughput(const std::string &name,
                const std::function<void(const uint8_t *in, uint8_t *out, size_t len)> &op)
{
    for (size_t len : {size_t(1024), size_t(65536)}) {
        std::vector<uint8_t> in(len), out(len);
        for (size_t i = 0; i < len; ++i) {
            // Filled with i * 7 + 1, truncated to a byte, so the input is not constant.
            in[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        const double mbps = median_mbps(len, [&]() { op(in.data(), out.data(), len); });
        // The output is read after timing, so the writes op makes to it cannot be treated as dead.
        consume(out.data(), out.size());
        report_mbps(name, len, mbps);
    }
}

int register_section(const char *name, void (*run)())
{
    sections().push_back(Section{name, run});
    // The count only gives BENCH_SECTION's static int a value to be initialised with.
    return static_cast<int>(sections().size());
}

void consume(const void *p, size_t len)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    uint8_t x = 0;
    for (size_t i = 0; i < len; ++i) {
        x ^= b[i];
    }
    sink = x;
}

} // namespace bench

// Runs every registered section, or only those whose title contains one of the arguments.
int main(int argc, char **argv)
{
    // The sections are sorted by title with strcmp on a copy, so the order they run in does not
    // depend on the order of registration.
    std::vector<bench::Section> all = bench::sections();
    std::sort(all.begin(), all.end(), [](const bench::Section &a, const bench::Section &b) {
        return std::strcmp(a.name, b.name) < 0;
    });
    for (const bench::Section &s : all) {
        if (bench::chosen(argc, argv, s.name)) {
            s.run();
        }
    }
    return 0;
}
