/*
 * qprng: GOST 28147-89 gamma generator (RFC 5830 5.1 encryption cycle, RFC 5830 6 counter mode)
 * with self-rekeying, key statistics and the start-up self-test.
 */
#include "qprng.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "base/kvt_random.h"
#include "gost28147_89_rounds.h"
#include "qprng_test_hook.h"

namespace
{

// RFC 5830 6.1: the counter constants C1 and C2.
constexpr uint32_t kC1 = 0x01010101;
constexpr uint32_t kC2 = 0x01010104;

// Bytes 8-39 of a key block are the key that qprng_test_key judges.
constexpr size_t kKeyOffset = 8;
constexpr size_t kKeySize = 32;

// Hooks installed by qprng_set_test_hooks; null means the monotonic clock, the system entropy
// source and the default table are used. Only the pointer is kept, so the hooks it points to must
// stay valid while installed.
std::atomic<const QPRNG_TEST_HOOKS *> g_hooks{nullptr};

// N3 + C1 mod 2^32, N4 + C2 mod 2^32 - 1 (a wrapped sum gets the carry back).
inline void counter_step(uint32_t counter[2])
{
    // N3 simply wraps modulo 2^32.
    counter[0] += kC1;
    const uint32_t n4 = counter[1] + kC2;
    // Example: N4 = 0xFFFFFFFF wraps to 0x01010103, which is below kC2, so 1 is added to give
    // 0x01010104; that equals 0 + C2, since 0xFFFFFFFF is congruent to 0 mod 2^32 - 1.
    counter[1] = n4 < kC2 ? n4 + 1 : n4;
}

// A gamma block leaves the generator with the two halves of the encryption result swapped.
inline void store_gamma(uint8_t *out, const uint32_t block[2])
{
    // block[1] goes to bytes 0-3 and block[0] to bytes 4-7, both little-endian.
    kvt_store_le32(out, block[1]);
    kvt_store_le32(out + 4, block[0]);
}

// Reads the 32 bytes at src as the eight little-endian words K0..K7.
void load_key(const uint8_t *src, uint32_t key[8])
{
    for (int i = 0; i < 8; ++i) {
        key[i] = kvt_load_le32(src + 4 * i);
    }
}

unsigned popcount8(uint8_t b)
{
    // Uses the GCC/Clang builtin; the byte is widened to unsigned, so the result is 0 to 8.
    return static_cast<unsigned>(__builtin_popcount(b));
}

// Before a rekey after a failed one: the block in next_key is the key in use, so draw a new one.
int refresh_stale_key(qprng_state *state)
{
    // The flag is cleared only by a successful draw, so after a failed refresh every later
    // generate or rekey tries again.
    if (state->next_key_stale == 0) {
        return QPRNG_OK;
    }
    // Each attempt is charged 40 bytes against the current key's budget.
    const int rc = qprng_make_key(state, state->next_key);
    if (rc == QPRNG_OK) {
        state->next_key_stale = 0;
    }
    return rc;
}

int fail_start(qprng_state *state, int rc)
{
    // Wiping the whole state also zeroes started, so after any failed start the state counts as
    // not started.
    kvt_wipe(state, sizeof(*state));
    return rc;
}

} // namespace

extern "C" void qprng_set_test_hooks(const QPRNG_TEST_HOOKS *hooks)
{
    g_hooks.store(hooks);
}

extern "C" const GOST28147_89_TZ *QPRNG_TZ_by_id(int index)
{
    // The core's registry holds the test set and CryptoPro A to D at positions 0 to 4.
    if (index >= 0 && index < QPRNG_DEFAULT_TABLE) {
        return gost28147_89_paramsets[index].tz;
    }
    if (index == QPRNG_DEFAULT_TABLE) {
        return GOST28147_89_DefaultPar()->tz;
    }
    std::fputs("QPRNG_TZ_by_id: index out of range\n", stderr);
    return nullptr;
}

// Example: n = 21 gives 2 blocks and a tail of 5.
extern "C" void qprng_split_length(size_t n, size_t *blocks, size_t *tail)
{
    *blocks = n / GOST28147_89_BLOCK_SIZE;
    *tail = n % GOST28147_89_BLOCK_SIZE;
}

extern "C" void qprng_gost_encrypt_iv(const GOST28147_89_TZ *table, const uint32_t key[8],
                                      const uint32_t in[2], uint32_t out[2])
{
    KVT_Gost_Encrypt32(table, key, in, out);
}

extern "C" void qprng_gamma_next(const GOST28147_89_TZ *table, const uint32_t key[8], uint32_t counter[2],
                                 uint8_t out[8])
{
    // The counter is stepped before it is encrypted, so the first block under a key encrypts the
    // encrypted IV plus the constants, never the IV itself.
    counter_step(counter);
    uint32_t block[2];
    KVT_Gost_Encrypt32(table, key, counter, block);
    store_gamma(out, block);
    // The encryption result is wiped once it is copied; only the copy in out remains.
    kvt_wipe(block, sizeof(block));
}

extern "C" int qprng_gamma(uint8_t *out, size_t n, const GOST28147_89_TZ *table, uint32_t counter[2],
                           const uint32_t key[8], uint32_t *phase)
{
    if (out == nullptr || table == nullptr || counter == nullptr || key == nullptr || phase == nullptr ||
        n == 0) {
        // n = 0 is an error here, not a no-op.
        return QPRNG_ERR_ARG;
    }
    if (*phase == QPRNG_PHASE_FRESH_KEY) {
        // The IV is encrypted in place: counter is both input and output, and the result becomes
        // N3, N4 for the first counter step.
        qprng_gost_encrypt_iv(table, key, counter, counter);
        *phase = QPRNG_PHASE_RUNNING;
    }
    size_t blocks = 0;
    size_t tail = 0;
    qprng_split_length(n, &blocks, &tail);
    // Two blocks at a time: their interleaved rounds overlap the table lookups.
    for (; blocks >= 2; blocks -= 2) {
        uint32_t a[2];
        uint32_t b[2];
        counter_step(counter);
        a[0] = counter[0];
        a[1] = counter[1];
        counter_step(counter);
        b[0] = counter[0];
        b[1] = counter[1];
        // a and b are read back after the call as their encrypted blocks; counter is already two
        // steps ahead.
        KVT_Gost_Encrypt32x2(table, key, a, key, b);
        store_gamma(out, a);
        store_gamma(out + 8, b);
        out += 16;
    }
    if (blocks == 1) {
        // An odd block count leaves one whole block for the single-block path.
        qprng_gamma_next(table, key, counter, out);
        out += 8;
    }
    if (tail != 0) {
        // The rest of the last block is dropped: the next request starts with a new block.
        uint8_t last[8];
        // Example n = 21: the pair loop writes 16 bytes, then 5 bytes come from a third block, so
        // the counter advances three times.
        qprng_gamma_next(table, key, counter, last);
        memcpy(out, last, tail);
        kvt_wipe(last, sizeof(last));
    }
    return QPRNG_OK;
}

extern "C" int qprng_generate_chunk(qprng_state *state, uint8_t *out, size_t n)
{
    if (state == nullptr || out == nullptr || n == 0) {
        return QPRNG_ERR_ARG;
    }
    // The check comes before anything is written, so a rejected request leaves out, counter and
    // phase untouched.
    if (n > state->budget) {
        return QPRNG_ERR_BUDGET;
    }
    const int rc = qprng_gamma(out, n, state->table, state->counter, state->key, &state->phase);
    if (rc != QPRNG_OK) {
        return rc;
    }
    // The cast cannot truncate, because n is at most budget here.
    state->budget -= static_cast<uint32_t>(n);
    return QPRNG_OK;
}

extern "C" int qprng_make_key(qprng_state *state, uint8_t out[QPRNG_SEED_SIZE])
{
    if (state == nullptr || out == nullptr) {
        return QPRNG_ERR_ARG;
    }
    uint8_t draw[QPRNG_SEED_SIZE];
    // This value is returned only when every draw is produced and rejected.
    int rc = QPRNG_ERR_KEY_DRAWS;
    for (int attempt = 0; attempt < QPRNG_KEY_DRAWS; ++attempt) {
        // Each attempt spends 40 bytes of budget whether it passes or not, so three rejections
        // cost 120.
        const int drawn = qprng_generate_chunk(state, draw, sizeof(draw));
        if (drawn != QPRNG_OK) {
            rc = drawn;
            break;
        }
        // Only bytes 8-39, the key part, are judged; IV bytes 0-7 are not tested.
        if (qprng_test_key(draw + kKeyOffset, kKeySize) == QPRNG_OK) {
            // out is written only for a passing draw, which is why out may be state->next_key: a
            // failure leaves it as it was.
            memcpy(out, draw, sizeof(draw));
            rc = QPRNG_OK;
            break;
        }
    }
    kvt_wipe(draw, sizeof(draw));
    return rc;
}

extern "C" void qprng_read_perf_counter(uint32_t *high, uint32_t *low)
{
    const QPRNG_TEST_HOOKS *hooks = g_hooks.load();
    uint64_t ticks = 0;
    // A hook counter replaces the clock entirely.
    if (hooks != nullptr && hooks->counter != nullptr) {
        ticks = hooks->counter();
    } else {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Nanoseconds since the monotonic clock's origin, split into halves below.
        ticks = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    *high = static_cast<uint32_t>(ticks >> 32);
    *low = static_cast<uint32_t>(ticks);
}

extern "C" int qprng_entropy(uint8_t *buf, size_t n)
{
    if (buf == nullptr && n > 0) {
        return QPRNG_ERR_ARG;
    }
    const QPRNG_TEST_HOOKS *hooks = g_hooks.load();
    if (hooks != nullptr && hooks->entropy != nullptr) {
        // A hook reports success with 0, while kvt_random_fill reports it with 1.
        return hooks->entropy(buf, n) == 0 ? QPRNG_OK : QPRNG_ERR_ENTROPY;
    }
    return kvt_random_fill(buf, n) == 1 ? QPRNG_OK : QPRNG_ERR_ENTROPY;
}

extern "C" int qprng_seed_iv(qprng_state *state, const uint8_t src[8])
{
    if (state == nullptr || src == nullptr) {
        return QPRNG_ERR_ARG;
    }
    uint32_t high = 0;
    uint32_t low = 0;
    qprng_read_perf_counter(&high, &low);
    // A private rand_r sequence: the process's srand/rand state belongs to the application.
    unsigned int seed = high ^ low;
    state->counter[0] = kvt_load_le32(src) ^ static_cast<uint32_t>(rand_r(&seed));
    state->counter[1] = kvt_load_le32(src + 4) ^ static_cast<uint32_t>(rand_r(&seed));
    return QPRNG_OK;
}

extern "C" int qprng_rekey(qprng_state *state)
{
    if (state == nullptr) {
        return QPRNG_ERR_ARG;
    }
    int rc = refresh_stale_key(state);
    if (rc != QPRNG_OK) {
        return rc;
    }
    // The IV comes from bytes 0-7 of the new block, mixed with the timer, before the key words are
    // replaced.
    qprng_seed_iv(state, state->next_key);
    load_key(state->next_key + kKeyOffset, state->key);
    // FRESH_KEY makes the first qprng_gamma under this key encrypt the IV before producing any
    // block.
    state->phase = QPRNG_PHASE_FRESH_KEY;
    // The budget is reset before the following block is drawn, because that draw is charged to the
    // new key.
    state->budget = QPRNG_KEY_BUDGET;
    rc = qprng_make_key(state, state->next_key);
    if (rc != QPRNG_OK) {
        // The new key stays installed, and next_key still holds its own block because
        // qprng_make_key left out unchanged.
        state->next_key_stale = 1;
    }
    return rc;
}

extern "C" int qprng_generate(qprng_state *state, uint8_t *out, size_t n)
{
    if (state == nullptr || out == nullptr || n == 0) {
        return QPRNG_ERR_ARG;
    }
    if (state->started == 0) {
        return QPRNG_ERR_NOT_STARTED;
    }
    // A stale next_key is replaced before any output, so a rekey never reinstalls the key already
    // in use.
    int rc = refresh_stale_key(state);
    if (rc != QPRNG_OK) {
        return rc;
    }
    // Example: with 2008 bytes left and n = 5000, 2008 bytes are written, then a rekey (a first
    // draw that passes leaves 2008), 2008 more, another rekey, and the final 984 bytes leave 1024.
    while (n > state->budget) {
        const size_t take = state->budget;
        // A budget of 0 skips the chunk call, which would reject n = 0, and goes straight to the
        // rekey.
        if (take > 0) {
            rc = qprng_generate_chunk(state, out, take);
            if (rc != QPRNG_OK) {
                return rc;
            }
            out += take;
            n -= take;
        }
        rc = qprng_rekey(state);
        if (rc != QPRNG_OK) {
            return rc;
        }
    }
    rc = qprng_generate_chunk(state, out, n);
    // Rekeying at exactly 0 means the next call never starts on an empty budget.
    if (rc == QPRNG_OK && state->budget == 0) {
        rc = qprng_rekey(state);
    }
    return rc;
}

extern "C" int qprng_self_test(qprng_state *state)
{
    if (state == nullptr) {
        return QPRNG_ERR_ARG;
    }
    // nothrow turns an allocation failure into a return code instead of an exception.
    uint8_t *buf = new (std::nothrow) uint8_t[QPRNG_SELF_TEST_SIZE];
    if (buf == nullptr) {
        return QPRNG_ERR_NO_MEMORY;
    }
    int rc = QPRNG_ERR_SELF_TEST;
    for (int run = 0; run < QPRNG_SELF_TEST_RUNS; ++run) {
        // This is ordinary generation, so each run rekeys at least fifty times and moves on the
        // state that later callers use.
        const int generated = qprng_generate(state, buf, QPRNG_SELF_TEST_SIZE);
        if (generated != QPRNG_OK) {
            rc = generated;
            break;
        }
        if (qprng_test_block(buf, QPRNG_SELF_TEST_SIZE) == QPRNG_OK) {
            rc = QPRNG_OK;
            break;
        }
    }
    // The tested output is wiped before the buffer is freed.
    kvt_wipe(buf, QPRNG_SELF_TEST_SIZE);
    delete[] buf;
    return rc;
}

extern "C" int qprng_init_ex(qprng_state *state, const GOST28147_89_TZ *table,
                             const uint8_t seed[QPRNG_SEED_SIZE])
{
    // A table whose initialized flag is 0 is rejected.
    if (state == nullptr || table == nullptr || seed == nullptr || table->initialized == 0) {
        return QPRNG_ERR_ARG;
    }
    // Starting from a wiped state clears started and next_key_stale.
    kvt_wipe(state, sizeof(*state));
    state->table = table;
    state->budget = QPRNG_KEY_BUDGET;
    state->phase = QPRNG_PHASE_FRESH_KEY;
    // The IV comes from seed bytes 0-7 and the timer; the entropy bytes are XORed in next.
    qprng_seed_iv(state, seed);
    uint8_t fresh[8];
    if (qprng_entropy(fresh, sizeof(fresh)) != QPRNG_OK) {
        kvt_wipe(fresh, sizeof(fresh));
        return fail_start(state, QPRNG_ERR_ENTROPY);
    }
    state->counter[0] ^= kvt_load_le32(fresh);
    state->counter[1] ^= kvt_load_le32(fresh + 4);
    kvt_wipe(fresh, sizeof(fresh));
    load_key(seed + kKeyOffset, state->key);
    // The first key block is drawn under the seed key, costing at least 40 bytes of its budget.
    int rc = qprng_make_key(state, state->next_key);
    if (rc != QPRNG_OK) {
        return fail_start(state, rc);
    }
    // started must be set before the self-test, because qprng_generate refuses a state that has
    // not started; a failing test wipes it back to 0.
    state->started = 1;
    rc = qprng_self_test(state);
    if (rc != QPRNG_OK) {
        return fail_start(state, rc);
    }
    return QPRNG_OK;
}

extern "C" int qprng_init(qprng_state *state, const uint8_t seed[QPRNG_SEED_SIZE])
{
    const QPRNG_TEST_HOOKS *hooks = g_hooks.load();
    const GOST28147_89_TZ *table =
        hooks != nullptr && hooks->table != nullptr ? hooks->table : QPRNG_TZ_by_id(QPRNG_DEFAULT_TABLE);
    return qprng_init_ex(state, table, seed);
}

extern "C" size_t qprng_count_ones(const uint8_t *buf, size_t n)
{
    size_t ones = 0;
    // A null buf ends the loop at once, giving 0.
    for (size_t i = 0; buf != nullptr && i < n; ++i) {
        ones += popcount8(buf[i]);
    }
    return ones;
}

extern "C" size_t qprng_count_transitions(const uint8_t *buf, size_t n)
{
    size_t transitions = 0;
    unsigned previous = 0; // the bit read just before, bit 7 of the previous byte
    for (size_t i = 0; buf != nullptr && i < n; ++i) {
        // Example: b = 0x01 with previous 0 gives a shifted value of 0x02 and an XOR of 0x03,
        // which is two transitions.
        const unsigned b = buf[i];
        // Bit k of the shifted value is the bit read before bit k of b.
        transitions += popcount8(static_cast<uint8_t>(b ^ ((b << 1) | previous)));
        // Bit 7 is the last bit of the byte in the bit 0 to bit 7 reading order, so it precedes
        // the next byte's bit 0.
        previous = b >> 7;
    }
    return transitions;
}

extern "C" size_t qprng_count_serial(const uint8_t *buf, size_t n)
{
    size_t differences = 0;
    // Starting at 1 makes n of 0 or 1 give 0; the bytes 0x0F then 0xF0 give 8.
    for (size_t i = 1; buf != nullptr && i < n; ++i) {
        differences += popcount8(static_cast<uint8_t>(buf[i] ^ buf[i - 1]));
    }
    return differences;
}

extern "C" size_t qprng_longest_run(const uint8_t *buf, size_t n)
{
    size_t longest = 0;
    size_t run = 0;
    for (size_t i = 0; buf != nullptr && i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            // Bits are read from bit 7 down, the opposite order to qprng_count_transitions.
            if (((buf[i] >> bit) & 1) == 0) {
                ++run;
            } else {
                // Example: 0x80 then 0x01 gives one run of 14 zeros, closed by the final 1 bit.
                longest = run > longest ? run : longest;
                run = 0;
            }
        }
    }
    // A run still open at the end is never compared.
    return longest;
}

extern "C" int qprng_test_block(const uint8_t *buf, size_t n)
{
    if (buf == nullptr || n == 0) {
        return QPRNG_ERR_ARG;
    }
    // Each check returns at the first bound it violates, so later statistics are not computed.
    const size_t ones = qprng_count_ones(buf, n);
    if (ones < QPRNG_BLOCK_ONES_MIN || ones > QPRNG_BLOCK_ONES_MAX) {
        return QPRNG_ERR_ONES;
    }
    const size_t transitions = qprng_count_transitions(buf, n);
    if (transitions < QPRNG_BLOCK_TRANSITIONS_MIN || transitions > QPRNG_BLOCK_TRANSITIONS_MAX) {
        return QPRNG_ERR_TRANSITIONS;
    }
    const size_t serial = qprng_count_serial(buf, n);
    if (serial < QPRNG_BLOCK_SERIAL_MIN || serial > QPRNG_BLOCK_SERIAL_MAX) {
        return QPRNG_ERR_SERIAL;
    }
    return QPRNG_OK;
}

extern "C" int qprng_test_key(const uint8_t *buf, size_t n)
{
    if (buf == nullptr || n == 0) {
        return QPRNG_ERR_ARG;
    }
    const size_t ones = qprng_count_ones(buf, n);
    if (ones < QPRNG_KEY_ONES_MIN || ones > QPRNG_KEY_ONES_MAX) {
        return QPRNG_ERR_ONES;
    }
    const size_t transitions = qprng_count_transitions(buf, n);
    if (transitions < QPRNG_KEY_TRANSITIONS_MIN || transitions > QPRNG_KEY_TRANSITIONS_MAX) {
        return QPRNG_ERR_TRANSITIONS;
    }
    // For keys, the longest-run check takes the place of the serial check used for self-test
    // blocks.
    if (qprng_longest_run(buf, n) > QPRNG_KEY_LONGEST_RUN_MAX) {
        return QPRNG_ERR_LONGEST_RUN;
    }
    return QPRNG_OK;
}
