/*
 * qprng: the system's random generator. A GOST 28147-89 gamma (counter mode, RFC 5830 6) keystream
 * under the substitution table id-tc26-gost-28147-param-Z (RFC 7836 Appendix C) that rekeys itself
 * from its own output every 2048 bytes, draws its keys through a statistics test and tests 102400
 * bytes of its output (monobit, transitions, serial byte differences) whenever it starts.
 *
 * Plain functions on a caller-owned state; no locking (the engine "rand", qprng_rand.h, holds the
 * process-wide state under its lock). Every function returns 0 on success or a negative QPRNG_ERR_*
 * code. Key and IV entropy: the start mixes 8 bytes of getrandom(2) into the IV; every IV also
 * takes timer data (qprng_seed_iv). Secrets in the state are wiped by the caller (kvt_wipe or
 * OPENSSL_cleanse) when the state dies.
 */
#ifndef QPRNG_H
#define QPRNG_H

#include <stddef.h>
#include <stdint.h>

#include "gost28147_89.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QPRNG_OK = 0,
    QPRNG_ERR_ARG = -1,          /* null argument, zero length, unknown table */
    QPRNG_ERR_NOT_STARTED = -2,  /* the state has not (or not successfully) started */
    QPRNG_ERR_SELF_TEST = -6,    /* three self-test runs rejected */
    QPRNG_ERR_KEY_DRAWS = -7,    /* three key draws rejected */
    QPRNG_ERR_ONES = -8,         /* statistics: count of one bits out of bounds */
    QPRNG_ERR_TRANSITIONS = -9,  /* statistics: bit transitions out of bounds */
    QPRNG_ERR_SERIAL = -10,      /* statistics: serial byte differences out of bounds */
    QPRNG_ERR_LONGEST_RUN = -11, /* statistics: run of zero bits too long */
    QPRNG_ERR_NO_MEMORY = -12,   /* the self-test buffer could not be allocated */
    QPRNG_ERR_ENTROPY = -13,     /* the system's entropy source failed */
    QPRNG_ERR_BUDGET = -14       /* more bytes asked of one key than its budget has left */
};

/* Phases of a key (qprng_state.phase). */
enum {
    QPRNG_PHASE_FRESH_KEY = 1, /* counter holds the IV, not yet encrypted */
    QPRNG_PHASE_RUNNING = 3    /* counter holds the gamma counter (N3, N4) */
};

#define QPRNG_SEED_SIZE 40    /* seed and key block: 8 IV bytes, then a 32-byte key */
#define QPRNG_KEY_BUDGET 2048 /* bytes produced under one key, its successor's block included */
#define QPRNG_SELF_TEST_SIZE 102400
#define QPRNG_TABLE_COUNT 6
#define QPRNG_DEFAULT_TABLE 5  /* id-tc26-gost-28147-param-Z */
#define QPRNG_KEY_DRAWS 3      /* attempts of qprng_make_key */
#define QPRNG_SELF_TEST_RUNS 3 /* attempts of qprng_self_test */

/* Bounds of qprng_test_block, for 102400 bytes (819200 bits; 409600 +- about 4 sigma). */
#define QPRNG_BLOCK_ONES_MIN 407792u
#define QPRNG_BLOCK_ONES_MAX 411408u
#define QPRNG_BLOCK_TRANSITIONS_MIN 407792u
#define QPRNG_BLOCK_TRANSITIONS_MAX 411407u
#define QPRNG_BLOCK_SERIAL_MIN 407788u
#define QPRNG_BLOCK_SERIAL_MAX 411404u
/* Bounds of qprng_test_key, for 32 bytes (256 bits). */
#define QPRNG_KEY_ONES_MIN 100u
#define QPRNG_KEY_ONES_MAX 156u
#define QPRNG_KEY_TRANSITIONS_MIN 100u
#define QPRNG_KEY_TRANSITIONS_MAX 156u
#define QPRNG_KEY_LONGEST_RUN_MAX 24u

/* Generator state. Start it with qprng_init or qprng_init_ex; the caller owns and wipes it. */
typedef struct qprng_state {
    uint8_t started;                   /* 1 once the start (self-test included) has passed */
    const GOST28147_89_TZ *table;      /* expanded substitution table in use (not owned) */
    uint32_t key[8];                   /* K0..K7, little-endian words of the 32-byte key */
    uint32_t counter[2];               /* the IV in phase 1, the gamma counter (N3, N4) in phase 3 */
    uint32_t budget;                   /* bytes the current key may still produce */
    uint32_t phase;                    /* QPRNG_PHASE_* */
    uint8_t next_key[QPRNG_SEED_SIZE]; /* block of the next rekey: IV source, then key */
    /*
     * 1 after a rekey whose key draws were all rejected: next_key then holds the key in use, and
     * using it again would repeat that key's keystream, so a fresh block is drawn first.
     */
    uint8_t next_key_stale;
} qprng_state;

/*
 * QPRNG_TZ_by_id returns the expanded table of index 0..5 (0 the test parameter set, 1 to 4
 * CryptoPro A to D, 5 id-tc26-gost-28147-param-Z): the core's tables, not copies. Any other index
 * writes "QPRNG_TZ_by_id: index out of range\n" to standard error and returns null.
 */
const GOST28147_89_TZ *QPRNG_TZ_by_id(int index);

/* qprng_init is qprng_init_ex with table 5 (or a table installed by qprng_test_hook.h). */
int qprng_init(qprng_state *state, const uint8_t seed[QPRNG_SEED_SIZE]);

/*
 * qprng_init_ex starts state on table with a 40-byte seed: IV from seed bytes 0-7 (qprng_seed_iv)
 * XOR 8 bytes of the entropy source, key from bytes 8-39, a first key block drawn, then the
 * self-test. Returns 0; QPRNG_ERR_ARG for a null argument or an uninitialized table,
 * QPRNG_ERR_ENTROPY, or the failure of qprng_make_key or qprng_self_test, in which cases the state
 * is wiped and not started. seed is read only.
 */
int qprng_init_ex(qprng_state *state, const GOST28147_89_TZ *table, const uint8_t seed[QPRNG_SEED_SIZE]);

/*
 * qprng_generate writes n generator bytes to out, rekeying whenever the key's budget runs out
 * (and at once when a request leaves it at exactly 0). Returns 0; QPRNG_ERR_ARG for a null state or
 * out or n = 0; QPRNG_ERR_NOT_STARTED; otherwise the first failure of a rekey, after which the
 * bytes already written stay in out and the rest of out is unchanged.
 */
int qprng_generate(qprng_state *state, uint8_t *out, size_t n);

/*
 * qprng_self_test generates QPRNG_SELF_TEST_SIZE bytes (ordinary output, rekeys included; wiped
 * and discarded) and tests them with qprng_test_block, up to three times. Returns 0 at the first
 * passing run; QPRNG_ERR_SELF_TEST after three rejected runs; QPRNG_ERR_ARG, QPRNG_ERR_NO_MEMORY,
 * or a failure of qprng_generate unchanged.
 */
int qprng_self_test(qprng_state *state);

/*
 * qprng_make_key draws 40 bytes of gamma under the current key (as qprng_generate_chunk) and tests
 * bytes 8-39 with qprng_test_key, up to three times; the first passing draw goes to out. Returns 0;
 * QPRNG_ERR_ARG for a null argument; QPRNG_ERR_KEY_DRAWS after three rejected draws (out unchanged);
 * QPRNG_ERR_BUDGET when the key has too little budget left. out may be state->next_key.
 */
int qprng_make_key(qprng_state *state, uint8_t out[QPRNG_SEED_SIZE]);

/*
 * qprng_rekey installs next_key (IV from bytes 0-7, key from bytes 8-39) with a full budget and
 * draws the following key block under the new key. Returns 0 or the failure of qprng_make_key:
 * then the new key stays in use and next_key is marked stale (redrawn before any further rekey).
 */
int qprng_rekey(qprng_state *state);

/*
 * qprng_generate_chunk writes n gamma bytes under the current key, subtracts n from the budget and
 * moves phase 1 to 3. Returns 0; QPRNG_ERR_ARG for a null argument or n = 0; QPRNG_ERR_BUDGET
 * when n exceeds the budget (nothing written).
 */
int qprng_generate_chunk(qprng_state *state, uint8_t *out, size_t n);

/*
 * qprng_gamma writes n bytes of gamma (n div 8 blocks, and one more of which only n mod 8 bytes
 * are used) under key and table, advancing counter; in phase 1 it first encrypts the IV in counter
 * in place and sets *phase to 3. Each block is the encryption of the stepped counter with its two
 * 32-bit halves swapped. Returns 0 or QPRNG_ERR_ARG (null pointer, n = 0).
 */
int qprng_gamma(uint8_t *out, size_t n, const GOST28147_89_TZ *table, uint32_t counter[2],
                const uint32_t key[8], uint32_t *phase);

/* qprng_gost_encrypt_iv encrypts the block in (32 rounds, RFC 5830 5.1) into out; may alias. */
void qprng_gost_encrypt_iv(const GOST28147_89_TZ *table, const uint32_t key[8], const uint32_t in[2],
                           uint32_t out[2]);

/*
 * qprng_gamma_next steps counter (N3 + 0x01010101 mod 2^32, N4 + 0x01010104 mod 2^32 - 1) and
 * writes the 8-byte gamma block of the new counter to out.
 */
void qprng_gamma_next(const GOST28147_89_TZ *table, const uint32_t key[8], uint32_t counter[2],
                      uint8_t out[8]);

/* qprng_split_length splits n into whole 8-byte blocks and the remaining 0..7 bytes. */
void qprng_split_length(size_t n, size_t *blocks, size_t *tail);

/*
 * qprng_seed_iv sets state->counter to the 8 bytes at src (two little-endian words) mixed with the
 * timer: the high XOR low halves of qprng_read_perf_counter seed a private rand_r sequence whose
 * next two values are XORed into the words. The process's rand/srand state is not touched.
 * Returns 0 or QPRNG_ERR_ARG.
 */
int qprng_seed_iv(qprng_state *state, const uint8_t src[8]);

/* qprng_read_perf_counter reads the monotonic clock in nanoseconds as two 32-bit halves. */
void qprng_read_perf_counter(uint32_t *high, uint32_t *low);

/*
 * qprng_entropy fills buf with n bytes from getrandom(2) (retrying short reads and interruptions).
 * Returns 0 or QPRNG_ERR_ENTROPY (QPRNG_ERR_ARG for a null buf with n > 0).
 */
int qprng_entropy(uint8_t *buf, size_t n);

/*
 * Statistics over n bytes. qprng_count_ones: set bits. qprng_count_transitions: reading each byte
 * from bit 0 to bit 7, bytes in order, the bits that differ from the bit before them (the bit
 * before the first counts as 0). qprng_count_serial: the sum over bytes 1..n-1 of the bits in
 * which a byte differs from the one before it. qprng_longest_run: reading each byte from bit 7 to
 * bit 0, bytes in order, the longest run of zero bits ended by a one bit (a run still open at the
 * end does not count). A null buf or n = 0 gives 0.
 */
size_t qprng_count_ones(const uint8_t *buf, size_t n);
size_t qprng_count_transitions(const uint8_t *buf, size_t n);
size_t qprng_count_serial(const uint8_t *buf, size_t n);
size_t qprng_longest_run(const uint8_t *buf, size_t n);

/*
 * qprng_test_block tests a self-test block against the QPRNG_BLOCK_* bounds, in this order: ones
 * (QPRNG_ERR_ONES), transitions (QPRNG_ERR_TRANSITIONS), serial count (QPRNG_ERR_SERIAL). Returns 0
 * when all pass, QPRNG_ERR_ARG for a null buf or n = 0.
 */
int qprng_test_block(const uint8_t *buf, size_t n);

/*
 * qprng_test_key tests a 32-byte key against the QPRNG_KEY_* bounds, in this order: ones
 * (QPRNG_ERR_ONES), transitions (QPRNG_ERR_TRANSITIONS), longest run (QPRNG_ERR_LONGEST_RUN).
 * Returns 0 when all pass, QPRNG_ERR_ARG for a null buf or n = 0.
 */
int qprng_test_key(const uint8_t *buf, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* QPRNG_H */
