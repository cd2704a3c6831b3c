// Small harness of the benchmarks: throughput (MB/s) and operation rates (ops/s), each the median
// of several runs, and the check every program makes of what it times before it times it. The
// benchmark files of one program register their sections with BENCH_SECTION.
#ifndef VELUMARK_BENCH_UTIL_H
#define VELUMARK_BENCH_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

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

// chosen: whether the section of that title runs for the program's arguments: every section when
// there are none, else those whose title contains one of them. A chosen section's title is printed
// ("== <title>"). Inline, so that the programs with a main of their own choose their cases alike.
inline bool chosen(int argc, char **argv, const char *title)
{
    bool runs = argc < 2;
    for (int i = 1; i < argc && !runs; ++i) {
        runs = std::strstr(title, argv[i]) != nullptr;
    }
    if (runs) {
        std::printf("== %s\n", title);
        std::fflush(stdout);
    }
    return runs;
}

// status_kib: a field of /proc/self/status in KiB ("VmRSS", the resident size; "VmHWM", its peak),
// -1 where the field cannot be read.
inline long status_kib(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    const size_t n = std::strlen(field);
    long kib = -1;
    char line[256];
    while (kib < 0 && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = std::strtol(line + n + 1, nullptr, 10);
        }
    }
    std::fclose(status);
    return kib;
}

// reset_peak: the peak resident size (VmHWM) starts again from the current resident size; false
// where the kernel does not allow it.
inline bool reset_peak()
{
    std::FILE *clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear == nullptr) {
        return false;
    }
    const bool written = std::fputs("5", clear) >= 0;
    return std::fclose(clear) == 0 && written;
}

// Keeps the optimiser from dropping work whose result is unused.
void consume(const void *p, size_t len);

// check ends the program (exit code 2, "bench check failed: <what>" on standard error) unless ok.
// Every program calls it once before timing for each operation it times, with what that operation
// must give (a code of 0, content equal to the input, the right signer, a known answer, a round
// trip), so that no figure is the speed of a failing operation. Inline, so that the programs with a
// main of their own use it too.
inline void check(bool ok, const std::string &what)
{
    if (!ok) {
        std::fprintf(stderr, "bench check failed: %s\n", what.c_str());
        std::fflush(stdout);
        std::exit(2);
    }
}

// hex: the bytes as lower-case hex digits, to compare with known answers.
inline std::string hex(const void *p, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    const auto *b = static_cast<const uint8_t *>(p);
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// unhex: the bytes of a string of hex digit pairs (as the known answers are written).
inline std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// der_of: the DER encoding of object by its i2d function, "" when it has none; certificates are
// compared in this form with those the toolkit's records carry.
template <typename T> std::string der_of(T *object, int (*i2d)(const T *, unsigned char **))
{
    unsigned char *der = nullptr;
    const int n = i2d(object, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

} // namespace bench

#define BENCH_SECTION(id, title)                                                                             \
    static void bench_section_##id();                                                                        \
    static const int bench_section_reg_##id = bench::register_section(title, &bench_section_##id);           \
    static void bench_section_##id()

#endif
