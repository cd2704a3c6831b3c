// Small harness of the core benchmark: throughput (MB/s) and operation rates (ops/s), each the
// median of several runs. Every benchmark file registers its sections with BENCH_SECTION.
#ifndef VELUMARK_BENCH_UTIL_H
#define VELUMARK_BENCH_UTIL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench
{

// Median MB/s of `runs` runs; each run calls op() (which processes msg_len bytes) repeatedly for
// about `seconds_per_run` seconds.
double median_mbps(size_t msg_len, const std::function<void()> &op, int runs = 7,
                   double seconds_per_run = 0.15);

// Median operations per second of `runs` runs of op().
double median_ops(const std::function<void()> &op, int runs = 7, double seconds_per_run = 0.15);

// Rates of two operations measured in alternating runs, so that a change in the machine's load
// falls on both: the median ops/s of each, and the median of the runs' ratios b / a.
struct PairedRates {
    double a;
    double b;
    double ratio;
};
PairedRates paired_ops(const std::function<void()> &op_a, const std::function<void()> &op_b, int runs = 7,
                       double seconds_per_run = 0.5);

// Prints one row: "<name>  <size>  <value> MB/s".
void report_mbps(const std::string &name, size_t msg_len, double mbps);
void report_ops(const std::string &name, double ops);

// Runs op for 1 KiB and 64 KiB messages and reports both.
void throughput(const std::string &name,
                const std::function<void(const uint8_t *in, uint8_t *out, size_t len)> &op);

struct Section {
    const char *name;
    void (*run)();
};
int register_section(const char *name, void (*run)());

// Keeps the optimiser from dropping work whose result is unused.
void consume(const void *p, size_t len);

} // namespace bench

#define BENCH_SECTION(id, title)                                                                             \
    static void bench_section_##id();                                                                        \
    static const int bench_section_reg_##id = bench::register_section(title, &bench_section_##id);           \
    static void bench_section_##id()

#endif
