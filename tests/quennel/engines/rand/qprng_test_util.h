// Helpers of the generator tests: the gamma computed with the core's GOST 28147-89 counter mode,
// the timer mix of an IV, and a degenerate table whose gamma is the bare counter.
#ifndef VELUMARK_TESTS_RAND_QPRNG_TEST_UTIL_H
#define VELUMARK_TESTS_RAND_QPRNG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "gost28147_89.h"
#include "gost28147_89_rounds.h"
#include "engines/rand/qprng.h"
#include "vector_file.h"

namespace rand_test
{

/*
 * core_gamma returns n bytes of the generator's gamma under key from counter: in phase 1 counter
 * is the IV; in phase 3 it is the running counter (N3, N4), for which the core starts from the IV
 * that encrypts to it. The core's gamma blocks leave the generator with their halves swapped.
 */
inline vtest::Bytes core_gamma(const GOST28147_89_TZ *tz, const uint32_t key[8], const uint32_t counter[2],
                               uint32_t phase, size_t n)
{
    uint32_t iv[2] = {counter[0], counter[1]};
    if (phase == QPRNG_PHASE_RUNNING) {
        KVT_Gost_Decrypt32(tz, key, counter, iv);
    }
    uint8_t iv_bytes[8];
    uint8_t key_bytes[32];
    kvt_store_le32(iv_bytes, iv[0]);
    kvt_store_le32(iv_bytes + 4, iv[1]);
    for (int i = 0; i < 8; ++i) {
        kvt_store_le32(key_bytes + 4 * i, key[i]);
    }
    const size_t whole = (n + 7) / 8 * 8;
    vtest::Bytes zeros(whole);
    vtest::Bytes gamma(whole);
    GOST28147_89_CTX ctx;
    EXPECT_EQ(0, GOST28147_89_Init(&ctx, 1, tz, GOST28147_89_MODE_CNT, 0, iv_bytes, key_bytes));
    KVT_BUFFER in{static_cast<uint32_t>(whole), zeros.data()};
    KVT_BUFFER out{static_cast<uint32_t>(whole), gamma.data()};
    EXPECT_EQ(0, GOST28147_89_Update(&ctx, &in, &out));
    GOST28147_89_Final(&ctx);
    for (size_t i = 0; i < whole; i += 8) {
        std::swap_ranges(gamma.begin() + i, gamma.begin() + i + 4, gamma.begin() + i + 4);
    }
    gamma.resize(n);
    return gamma;
}

/* core_gamma of a generator state's key, counter and phase. */
inline vtest::Bytes core_gamma(const qprng_state &st, size_t n)
{
    return core_gamma(st.table, st.key, st.counter, st.phase, n);
}

/* timer_mix returns the two values that the timer reading `ticks` XORs into an IV's words. */
inline void timer_mix(uint64_t ticks, uint32_t mix[2])
{
    unsigned int seed = static_cast<uint32_t>(ticks >> 32) ^ static_cast<uint32_t>(ticks);
    mix[0] = static_cast<uint32_t>(rand_r(&seed));
    mix[1] = static_cast<uint32_t>(rand_r(&seed));
}

/* zero_table is a table whose round function is 0: the cipher only swaps the halves of a block, so
 * the gamma is the bare counter. */
inline const GOST28147_89_TZ *zero_table()
{
    static const GOST28147_89_TZ zero = [] {
        GOST28147_89_TZ t{};
        t.initialized = 1;
        return t;
    }();
    return &zero;
}

/*
 * On the zero table, a start whose IV has these words (before its encryption) passes its key
 * draws, but the counters fail the self-test statistics in every run: found by trying IVs with
 * the timer and the entropy at 0.
 */
constexpr uint32_t kSelfTestFailingIv[2] = {0x9a5c3e71u, 0xee3f1163u};

} // namespace rand_test

#endif
