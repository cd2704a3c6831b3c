// The random generator qprng: its keystream, rekeys and key budget against a model built on the
// core's GOST 28147-89 counter mode (entropy and timer injected through the test hooks), the
// handling of rejected key draws, the start and its failures, and the statistics with the bounds
// of the key test and of the self-test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gost28147_89.h"
#include "engines/rand/qprng.h"
#include "qprng_test_hook.h"
#include "qprng_test_util.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

// Injected sources: a timer that counts its reads and a fixed entropy pattern (or a failing one).
uint64_t g_ticks = 0;
bool g_entropy_fails = false;

uint64_t tick()
{
    return g_ticks++;
}

uint8_t entropy_byte(size_t i)
{
    return static_cast<uint8_t>(0xA5 ^ (i * 29));
}

int fixed_entropy(uint8_t *buf, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        buf[i] = entropy_byte(i);
    }
    return g_entropy_fails ? -1 : 0;
}

int zero_entropy(uint8_t *buf, size_t n)
{
    memset(buf, 0, n);
    return 0;
}

uint64_t zero_counter()
{
    return 0;
}

const GOST28147_89_TZ *table_z()
{
    return GOST28147_89_DefaultPar()->tz;
}

class Hooks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_ticks = 1000;
        g_entropy_fails = false;
        qprng_set_test_hooks(&hooks_);
    }
    void TearDown() override { qprng_set_test_hooks(nullptr); }
    QPRNG_TEST_HOOKS hooks_{fixed_entropy, tick, nullptr};
};

void store_words(const uint32_t *w, size_t count, uint8_t *out)
{
    for (size_t i = 0; i < count; ++i) {
        kvt_store_le32(out + 4 * i, w[i]);
    }
}

/*
 * The generator rebuilt from the core's counter mode: per key, the core's gamma as one stream; a
 * request takes its bytes and skips to the next whole block.
 */
class Model
{
  public:
    explicit Model(const GOST28147_89_TZ *tz) : tz_(tz) {}

    // The start: IV from seed, timer and entropy, key from the seed, a key block, the self-test.
    void start(const uint8_t *seed, const uint8_t *entropy)
    {
        uint32_t iv[2] = {kvt_load_le32(seed) ^ kvt_load_le32(entropy),
                          kvt_load_le32(seed + 4) ^ kvt_load_le32(entropy + 4)};
        install(iv, seed + 8);
        ASSERT_TRUE(draw_key());
        for (int run = 0; run < QPRNG_SELF_TEST_RUNS; ++run) {
            const Bytes out = generate(QPRNG_SELF_TEST_SIZE);
            if (qprng_test_block(out.data(), out.size()) == 0) {
                return;
            }
        }
        FAIL() << "the model's self-test did not pass";
    }

    Bytes generate(size_t n)
    {
        Bytes out;
        while (n > budget) {
            const Bytes part = take(budget);
            out.insert(out.end(), part.begin(), part.end());
            n -= part.size();
            rekey();
        }
        const Bytes part = take(n);
        out.insert(out.end(), part.begin(), part.end());
        if (budget == 0) {
            rekey();
        }
        return out;
    }

    uint32_t budget = 0;
    uint8_t key[32] = {};
    uint8_t next_key[QPRNG_SEED_SIZE] = {};

  private:
    // A key's requests use at most one block per byte of its budget.
    static constexpr size_t kStreamSize = QPRNG_KEY_BUDGET * 8;

    void install(uint32_t iv[2], const uint8_t *key_bytes)
    {
        uint32_t mix[2];
        rand_test::timer_mix(tick(), mix);
        iv[0] ^= mix[0];
        iv[1] ^= mix[1];
        memcpy(key, key_bytes, sizeof(key));
        uint32_t words[8];
        for (int i = 0; i < 8; ++i) {
            words[i] = kvt_load_le32(key + 4 * i);
        }
        stream_ = rand_test::core_gamma(tz_, words, iv, QPRNG_PHASE_FRESH_KEY, kStreamSize);
        pos_ = 0;
        budget = QPRNG_KEY_BUDGET;
    }

    Bytes take(size_t n)
    {
        Bytes part(stream_.begin() + pos_, stream_.begin() + pos_ + n);
        pos_ = (pos_ + n + 7) / 8 * 8;
        budget -= static_cast<uint32_t>(n);
        return part;
    }

    bool draw_key()
    {
        for (int i = 0; i < QPRNG_KEY_DRAWS; ++i) {
            const Bytes d = take(QPRNG_SEED_SIZE);
            if (qprng_test_key(d.data() + 8, 32) == 0) {
                memcpy(next_key, d.data(), d.size());
                return true;
            }
        }
        return false;
    }

    void rekey()
    {
        uint32_t iv[2] = {kvt_load_le32(next_key), kvt_load_le32(next_key + 4)};
        const Bytes block(next_key, next_key + QPRNG_SEED_SIZE);
        install(iv, block.data() + 8);
        ASSERT_TRUE(draw_key());
    }

    const GOST28147_89_TZ *tz_;
    Bytes stream_;
    size_t pos_ = 0;
};

Bytes seed_pattern()
{
    Bytes seed(QPRNG_SEED_SIZE);
    for (size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<uint8_t>(i * 73 + 11);
    }
    return seed;
}

Bytes key_bytes(const qprng_state &st)
{
    Bytes k(32);
    store_words(st.key, 8, k.data());
    return k;
}

using QprngKeystream = Hooks;

TEST_F(QprngKeystream, StartAndRequestsFollowTheCoreCounterMode)
{
    const Bytes seed = seed_pattern();
    qprng_state st;
    ASSERT_EQ(0, qprng_init_ex(&st, table_z(), seed.data()));
    const uint64_t ticks_used = g_ticks - 1000;

    Bytes entropy(8);
    fixed_entropy(entropy.data(), entropy.size());
    g_ticks = 1000;
    Model model(table_z());
    model.start(seed.data(), entropy.data());
    ASSERT_EQ(ticks_used, g_ticks - 1000) << "one timer read per key";
    ASSERT_EQ(Bytes(model.key, model.key + 32), key_bytes(st));
    ASSERT_EQ(Bytes(model.next_key, model.next_key + 40), Bytes(st.next_key, st.next_key + 40));
    ASSERT_EQ(model.budget, st.budget);
    EXPECT_EQ(1, st.started);

    // Partial blocks, whole blocks, requests across one and several rekeys, the exact budget.
    const size_t sizes[] = {1, 3, 3, 7, 8, 9, 15, 16, 17, 40, 1000, 2048, 4096, 5000, 1, 2, 333};
    for (size_t n : sizes) {
        const uint64_t before = g_ticks;
        Bytes got(n);
        ASSERT_EQ(0, qprng_generate(&st, got.data(), n));
        const uint64_t after = g_ticks;
        g_ticks = before;
        ASSERT_EQ(model.generate(n), got) << "request of " << n;
        ASSERT_EQ(after, g_ticks);
        ASSERT_EQ(model.budget, st.budget) << "after " << n;
    }
    EXPECT_EQ(Bytes(model.key, model.key + 32), key_bytes(st));
}

TEST_F(QprngKeystream, SuccessiveShortRequestsStartNewBlocks)
{
    const Bytes seed = seed_pattern();
    qprng_state st;
    ASSERT_EQ(0, qprng_init_ex(&st, table_z(), seed.data()));
    Bytes rest(st.budget);
    ASSERT_EQ(0, qprng_generate(&st, rest.data(), rest.size())) << "spends the key: a fresh one follows";
    qprng_state copy = st;
    uint8_t two[6];
    ASSERT_EQ(0, qprng_generate(&st, two, 3));
    ASSERT_EQ(0, qprng_generate(&st, two + 3, 3));
    uint8_t whole[16];
    ASSERT_EQ(0, qprng_generate(&copy, whole, 16));
    EXPECT_EQ(0, memcmp(two, whole, 3));
    EXPECT_EQ(0, memcmp(two + 3, whole + 8, 3)) << "the second request uses the second block";
    EXPECT_EQ(copy.budget + 10, st.budget);
}

using QprngBudget = Hooks;

TEST_F(QprngBudget, RekeysWhenTheBudgetIsSpent)
{
    const Bytes seed = seed_pattern();
    qprng_state st;
    ASSERT_EQ(0, qprng_init_ex(&st, table_z(), seed.data()));
    Bytes out(QPRNG_KEY_BUDGET * 2);

    // A request of exactly the remaining budget rekeys after it.
    Bytes block(st.next_key, st.next_key + 40);
    ASSERT_EQ(0, qprng_generate(&st, out.data(), st.budget));
    EXPECT_EQ(Bytes(block.begin() + 8, block.end()), key_bytes(st));
    EXPECT_EQ(QPRNG_KEY_BUDGET - QPRNG_SEED_SIZE, st.budget) << "the next key block comes first";
    EXPECT_EQ(QPRNG_PHASE_RUNNING, st.phase);

    // 2048 bytes now: 2008 under this key, a rekey, 40 under the next.
    block.assign(st.next_key, st.next_key + 40);
    ASSERT_EQ(0, qprng_generate(&st, out.data(), QPRNG_KEY_BUDGET));
    EXPECT_EQ(Bytes(block.begin() + 8, block.end()), key_bytes(st));
    EXPECT_EQ(QPRNG_KEY_BUDGET - QPRNG_SEED_SIZE - 40, st.budget);

    // One key never gives more than its budget to one chunk.
    const uint32_t left = st.budget;
    EXPECT_EQ(QPRNG_ERR_BUDGET, qprng_generate_chunk(&st, out.data(), left + 1));
    EXPECT_EQ(left, st.budget);
    EXPECT_EQ(0, qprng_generate_chunk(&st, out.data(), left));
    EXPECT_EQ(0u, st.budget);
}

TEST_F(QprngBudget, ArgumentsAndState)
{
    qprng_state st{};
    uint8_t out[8];
    EXPECT_EQ(QPRNG_ERR_NOT_STARTED, qprng_generate(&st, out, 8));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_generate(nullptr, out, 8));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_generate(&st, nullptr, 8));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_generate(&st, out, 0));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_generate_chunk(&st, out, 0));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_make_key(&st, nullptr));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_self_test(nullptr));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_rekey(nullptr));
    uint32_t counter[2] = {};
    uint32_t phase = QPRNG_PHASE_FRESH_KEY;
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_gamma(out, 8, nullptr, counter, st.key, &phase));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_gamma(out, 0, table_z(), counter, st.key, &phase));
}

// A state on the zero table whose next rekey installs IV 0 (so its key draws are counters, all
// rejected by the key test) and then the key 0x11..: the timer is fixed at 0.
qprng_state failing_rekey_state()
{
    qprng_state st{};
    st.started = 1;
    st.table = rand_test::zero_table();
    st.phase = QPRNG_PHASE_RUNNING;
    st.budget = 16;
    uint32_t mix[2];
    rand_test::timer_mix(0, mix);
    store_words(mix, 2, st.next_key);
    memset(st.next_key + 8, 0x11, 32);
    return st;
}

TEST(QprngRekey, FailedKeyDrawsNeverReuseKeystream)
{
    const QPRNG_TEST_HOOKS hooks{zero_entropy, zero_counter, nullptr};
    qprng_set_test_hooks(&hooks);
    qprng_state st = failing_rekey_state();

    ASSERT_EQ(QPRNG_ERR_KEY_DRAWS, qprng_rekey(&st));
    EXPECT_EQ(Bytes(32, 0x11), key_bytes(st)) << "the new key stays in use";
    EXPECT_EQ(QPRNG_KEY_BUDGET - 3 * 40, st.budget);
    EXPECT_EQ(1, st.next_key_stale);
    // Under the zero table the counter after IV 0 and 15 blocks is 15 steps of C1 and C2.
    EXPECT_EQ(15u * 0x01010101u, st.counter[0]);
    EXPECT_EQ(15u * 0x01010104u, st.counter[1]);

    // Another rekey first redraws the block under the running key instead of reinstalling it.
    ASSERT_EQ(QPRNG_ERR_KEY_DRAWS, qprng_rekey(&st));
    EXPECT_EQ(30u * 0x01010101u, st.counter[0]) << "the counter runs on: no keystream repeats";
    EXPECT_EQ(QPRNG_KEY_BUDGET - 6 * 40, st.budget);
    uint8_t out[16];
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(QPRNG_ERR_KEY_DRAWS, qprng_generate(&st, out, sizeof(out)));
    EXPECT_EQ(Bytes(16, 0xEE), Bytes(out, out + 16)) << "nothing written";
    EXPECT_EQ(45u * 0x01010101u, st.counter[0]);

    // With a real table the redraw passes and generation goes on under the same key and counter.
    st.table = table_z();
    const Bytes gamma = rand_test::core_gamma(st, 56);
    ASSERT_EQ(0, qprng_generate(&st, out, sizeof(out)));
    EXPECT_EQ(0, st.next_key_stale);
    EXPECT_EQ(Bytes(gamma.begin(), gamma.begin() + 40), Bytes(st.next_key, st.next_key + 40));
    EXPECT_EQ(Bytes(gamma.begin() + 40, gamma.end()), Bytes(out, out + 16));
    EXPECT_EQ(QPRNG_KEY_BUDGET - 9 * 40 - 40 - 16, st.budget);
    qprng_set_test_hooks(nullptr);
}

using QprngStart = Hooks;

TEST_F(QprngStart, TablesAreTheCoresAndOutOfRangeIsRefused)
{
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(gost28147_89_paramsets[i].tz, QPRNG_TZ_by_id(i));
    }
    EXPECT_EQ(table_z(), QPRNG_TZ_by_id(5));
    for (int bad : {6, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(nullptr, QPRNG_TZ_by_id(bad));
        EXPECT_EQ("QPRNG_TZ_by_id: index out of range\n", testing::internal::GetCapturedStderr());
    }
    const Bytes seed = seed_pattern();
    qprng_state st;
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_init_ex(&st, nullptr, seed.data()));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_init_ex(&st, table_z(), nullptr));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_init_ex(nullptr, table_z(), seed.data()));
    const GOST28147_89_TZ blank{};
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_init_ex(&st, &blank, seed.data()));
    ASSERT_EQ(0, qprng_init(&st, seed.data()));
    EXPECT_EQ(table_z(), st.table);
}

TEST_F(QprngStart, FailuresLeaveAWipedStoppedState)
{
    const Bytes seed = seed_pattern();
    qprng_state st;
    g_entropy_fails = true;
    EXPECT_EQ(QPRNG_ERR_ENTROPY, qprng_init_ex(&st, table_z(), seed.data()));
    EXPECT_EQ(0, st.started);
    g_entropy_fails = false;

    // On the zero table the output is the counter. From this IV the key draws pass, but the
    // counters fail the self-test statistics.
    const QPRNG_TEST_HOOKS hooks{zero_entropy, zero_counter, nullptr};
    qprng_set_test_hooks(&hooks);
    uint32_t words[2];
    rand_test::timer_mix(0, words);
    words[0] ^= rand_test::kSelfTestFailingIv[0];
    words[1] ^= rand_test::kSelfTestFailingIv[1];
    Bytes failing(QPRNG_SEED_SIZE, 0x5C);
    store_words(words, 2, failing.data());
    EXPECT_EQ(QPRNG_ERR_SELF_TEST, qprng_init_ex(&st, rand_test::zero_table(), failing.data()));
    EXPECT_EQ(0, st.started);
    EXPECT_EQ(Bytes(32, 0), key_bytes(st));
    uint8_t out[8];
    EXPECT_EQ(QPRNG_ERR_NOT_STARTED, qprng_generate(&st, out, 8));
}

TEST(QprngEntropy, StartsFromOneSeedDiffer)
{
    // Without hooks the IV takes getrandom(2) data: the same seed never gives the same stream.
    const Bytes seed = seed_pattern();
    qprng_state a;
    qprng_state b;
    ASSERT_EQ(0, qprng_init(&a, seed.data()));
    ASSERT_EQ(0, qprng_init(&b, seed.data()));
    Bytes out_a(64);
    Bytes out_b(64);
    ASSERT_EQ(0, qprng_generate(&a, out_a.data(), out_a.size()));
    ASSERT_EQ(0, qprng_generate(&b, out_b.data(), out_b.size()));
    EXPECT_NE(out_a, out_b);
    uint8_t buf[300];
    ASSERT_EQ(0, qprng_entropy(buf, sizeof(buf)));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_entropy(nullptr, 1));
}

TEST(QprngEntropy, LeavesTheProcessRandSequenceAlone)
{
    // The application's srand/rand sequence goes on as if the generator had not run.
    std::srand(7);
    const int first = std::rand();
    const int expected = std::rand();
    std::srand(7);
    ASSERT_EQ(first, std::rand());
    const Bytes seed = seed_pattern();
    qprng_state st;
    ASSERT_EQ(0, qprng_init(&st, seed.data()));
    Bytes out(QPRNG_KEY_BUDGET * 2);
    ASSERT_EQ(0, qprng_generate(&st, out.data(), out.size())) << "rekeys, each with a new IV";
    EXPECT_EQ(expected, std::rand());
}

// Bit-by-bit readings, written apart from the generator's byte-wise counting.
std::vector<int> bits(const Bytes &b, bool msb_first)
{
    std::vector<int> v;
    for (uint8_t x : b) {
        for (int k = 0; k < 8; ++k) {
            v.push_back((x >> (msb_first ? 7 - k : k)) & 1);
        }
    }
    return v;
}

size_t naive_transitions(const Bytes &b)
{
    int prev = 0;
    size_t t = 0;
    for (int bit : bits(b, false)) {
        t += bit != prev ? 1 : 0;
        prev = bit;
    }
    return t;
}

size_t naive_longest_run(const Bytes &b)
{
    size_t best = 0;
    size_t run = 0;
    for (int bit : bits(b, true)) {
        if (bit == 0) {
            ++run;
        } else {
            best = std::max(best, run);
            run = 0;
        }
    }
    return best;
}

size_t naive_serial(const Bytes &b)
{
    size_t s = 0;
    for (size_t i = 1; i < b.size(); ++i) {
        for (int k = 0; k < 8; ++k) {
            s += ((b[i] >> k) & 1) != ((b[i - 1] >> k) & 1) ? 1 : 0;
        }
    }
    return s;
}

TEST(QprngStatistics, CountsFollowTheirBitOrders)
{
    std::mt19937 rng(12345);
    for (size_t n : {1, 2, 7, 32, 33, 300}) {
        Bytes b(n);
        for (auto &x : b) {
            x = static_cast<uint8_t>(rng() & (n == 300 ? 0xF0 : 0xFF));
        }
        const std::vector<int> lsb = bits(b, false);
        EXPECT_EQ(static_cast<size_t>(std::count(lsb.begin(), lsb.end(), 1)), qprng_count_ones(b.data(), n));
        EXPECT_EQ(naive_transitions(b), qprng_count_transitions(b.data(), n)) << n;
        EXPECT_EQ(naive_serial(b), qprng_count_serial(b.data(), n)) << n;
        EXPECT_EQ(naive_longest_run(b), qprng_longest_run(b.data(), n)) << n;
    }
    const Bytes one = {0x01};
    EXPECT_EQ(2u, qprng_count_transitions(one.data(), 1)) << "the bit before the first counts as 0";
    const Bytes run = {0x00, 0x01};
    EXPECT_EQ(15u, qprng_longest_run(run.data(), 2)) << "read from bit 7 down to bit 0";
    const Bytes open = {0x80, 0x00};
    EXPECT_EQ(0u, qprng_longest_run(open.data(), 2)) << "a run open at the end does not count";
    EXPECT_EQ(0u, qprng_count_ones(nullptr, 4));
}

// 102400 bytes of alternating 0x33, 0x66 (ones 409600, transitions 409600, serial 409596) with
// `count` pairs replaced by `sub` (every other pair from the second on), and the last pair
// replaced by `last` when given. Each replacement's effect on the three counts is fixed.
struct Pair {
    uint8_t a;
    uint8_t b;
};

Bytes block_with(Pair sub, size_t count, Pair last = {0x33, 0x66})
{
    Bytes b(QPRNG_SELF_TEST_SIZE);
    for (size_t i = 0; i < b.size(); i += 2) {
        b[i] = 0x33;
        b[i + 1] = 0x66;
    }
    for (size_t k = 0; k < count; ++k) {
        b[4 * k + 2] = sub.a;
        b[4 * k + 3] = sub.b;
    }
    b[b.size() - 2] = last.a;
    b[b.size() - 1] = last.b;
    return b;
}

TEST(QprngStatistics, SelfTestBlockBounds)
{
    const Pair more_ones{0x0b, 0x5f}, fewer_ones{0x03, 0x75};
    const Pair more_transitions{0x0b, 0x57}, fewer_transitions{0x03, 0x5f};
    const Pair more_serial{0x05, 0xdb}, less_serial{0x05, 0x77};
    const Pair last_transition_up{0x05, 0xaf}, last_transition_down{0x03, 0xaf};
    const Pair last_serial_up{0x0b, 0x37}, last_serial_down{0x07, 0x5b};
    struct Case {
        const char *what;
        Bytes block;
        size_t ones, transitions, serial;
        int rc;
    };
    const Case cases[] = {
        {"ones 407791", block_with(fewer_ones, 1809), 407791, 409600, 409596, QPRNG_ERR_ONES},
        {"ones 407792", block_with(fewer_ones, 1808), 407792, 409600, 409596, 0},
        {"ones 411408", block_with(more_ones, 1808), 411408, 409600, 409596, 0},
        {"ones 411409", block_with(more_ones, 1809), 411409, 409600, 409596, QPRNG_ERR_ONES},
        {"transitions 407791", block_with(fewer_transitions, 904, last_transition_down), 409600, 407791,
         409596, QPRNG_ERR_TRANSITIONS},
        {"transitions 407792", block_with(fewer_transitions, 904), 409600, 407792, 409596, 0},
        {"transitions 411407", block_with(more_transitions, 903, last_transition_up), 409600, 411407, 409596,
         0},
        {"transitions 411408", block_with(more_transitions, 904), 409600, 411408, 409596,
         QPRNG_ERR_TRANSITIONS},
        {"serial 407787", block_with(less_serial, 904, last_serial_down), 409600, 409600, 407787,
         QPRNG_ERR_SERIAL},
        {"serial 407788", block_with(less_serial, 904), 409600, 409600, 407788, 0},
        {"serial 411404", block_with(more_serial, 904), 409600, 409600, 411404, 0},
        {"serial 411405", block_with(more_serial, 904, last_serial_up), 409600, 409600, 411405,
         QPRNG_ERR_SERIAL},
        // Ones pass at 409600, transitions are 819200 (and serial 0: transitions are tested first).
        {"0x55 repeated", Bytes(QPRNG_SELF_TEST_SIZE, 0x55), 409600, 819200, 0, QPRNG_ERR_TRANSITIONS},
        {"zeros", Bytes(QPRNG_SELF_TEST_SIZE, 0), 0, 0, 0, QPRNG_ERR_ONES},
    };
    for (const Case &c : cases) {
        const uint8_t *p = c.block.data();
        const size_t n = c.block.size();
        ASSERT_EQ(c.ones, qprng_count_ones(p, n)) << c.what;
        ASSERT_EQ(c.transitions, qprng_count_transitions(p, n)) << c.what;
        ASSERT_EQ(c.serial, qprng_count_serial(p, n)) << c.what;
        EXPECT_EQ(c.rc, qprng_test_block(p, n)) << c.what;
    }
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_test_block(nullptr, 1));
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_test_block(cases[0].block.data(), 0));
}

TEST(QprngStatistics, KeyBounds)
{
    struct Case {
        const char *hex;
        size_t ones, transitions, longest;
        int rc;
    };
    const Case cases[] = {
        {"a145ca180420321d25110cded4237a28c91e3d701b4a1860130494d6491c1958", 99, 122, 8, QPRNG_ERR_ONES},
        {"3945b4522052633a0c4422b8260e0c8fb10463b0e4b01829701470f060ac60f7", 100, 117, 7, 0},
        {"19bfffe319d7a9976179753d2bbf8b955fae42d88ccf4dffb73d8e9d5fdb3d89", 156, 121, 4, 0},
        {"26877879f6ebfdcb37f59317652f4bb982dbd416f61ff88f327ffab592edefef", 157, 119, 5, QPRNG_ERR_ONES},
        {"878fbb93ffc83f5d4b24687ef0e7bfe5fa4f603c24d0ef3ec3f29f062798d3c9", 145, 99, 7,
         QPRNG_ERR_TRANSITIONS},
        {"0c988331043394f3eec4c04cfc41fe5f0f8b5d38a7a3eb102821f8537ed00311", 118, 100, 10, 0},
        {"a82916c737e9266dd24aae2ab22c762f5216d96bd295567e146baebad8f46e74", 133, 156, 5, 0},
        {"aaa5b556242abc94d25b3925e7f26e8e096dea0056a242965677382bad4ab0b0", 122, 157, 10,
         QPRNG_ERR_TRANSITIONS},
        // A run of 24 zero bits ended by a one passes, one of 25 fails.
        {"1012265dc8f351e5c97526b8b000000b166c56b8efa9efc6b5a003abf7aa740a", 118, 124, 24, 0},
        {"7feb174a498bc48b2086b6471000000632b9907948249baeb97db3cfab1eaca5", 118, 123, 25,
         QPRNG_ERR_LONGEST_RUN},
        // The last 30 bits are zero: a run still open at the end does not count.
        {"f6bc7c78b24d456903e8cfe4ca9a5621499a9d81ae2561285b9bb4efc0000000", 115, 126, 6, 0},
    };
    for (const Case &c : cases) {
        const Bytes k = vtest::from_hex(c.hex);
        ASSERT_EQ(32u, k.size());
        ASSERT_EQ(c.ones, qprng_count_ones(k.data(), 32)) << c.hex;
        ASSERT_EQ(c.transitions, qprng_count_transitions(k.data(), 32)) << c.hex;
        ASSERT_EQ(c.longest, qprng_longest_run(k.data(), 32)) << c.hex;
        EXPECT_EQ(c.rc, qprng_test_key(k.data(), 32)) << c.hex;
    }
    EXPECT_EQ(QPRNG_ERR_ARG, qprng_test_key(nullptr, 32));
}

} // namespace
