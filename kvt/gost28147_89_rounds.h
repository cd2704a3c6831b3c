/*
 * GOST 28147-89 rounds (RFC 5830 5.1, 5.2, 7) over an expanded substitution table, as inline
 * functions for every module that runs the cipher's block steps: the modes of GOST 28147-89,
 * the GOST R 34.11-94 step function and Magma (GOST R 34.12-2015 uses the same rounds with the
 * table of id-tc26-gost-28147-param-Z, GOST28147_89_DefaultPar()->tz).
 *
 * A block is two 32-bit words: word 0 = N1 (bytes 0-3 of a GOST 28147-89 block, little-endian),
 * word 1 = N2 (bytes 4-7). A round with key word k computes N2 ^= f(N1 + k) and the next round
 * works with the roles swapped; f is the substitution followed by an 11-bit left rotation, one
 * table lookup per byte. For Magma, word 0 is the low half a0 and word 1 the high half a1 of the
 * standard's block, and the key words are K1..K8 of GOST R 34.12-2015.
 *
 * The lookups are indexed by secret data; like every table-driven GOST 28147-89 implementation
 * they are exposed to cache-timing observation by code sharing the processor.
 */
#ifndef KVT_GOST28147_89_ROUNDS_H
#define KVT_GOST28147_89_ROUNDS_H

#include "gost28147_89.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The block steps are inlined even where they are used many times: a call per block would put
 * the register through memory. */
#if defined(__GNUC__)
#define KVT_GOST_INLINE static inline __attribute__((always_inline))
#else
#define KVT_GOST_INLINE static inline
#endif

/*
 * The lookups of a round are combined as a tree, with the data word folded into the lookups
 * whose indexes are quickest to extract (bytes 0 and 3) and the other two paired: the round's
 * latency bounds every serial mode (CFB and CBC encryption, MAC). KVT_GOST_KEEP stops the compiler from
 * turning the tree back into a chain.
 */
#if defined(__GNUC__)
#define KVT_GOST_KEEP(v) __asm__("" : "+r"(v))
#else
#define KVT_GOST_KEEP(v) ((void)0)
#endif

/* kvt_gost_round returns n ^ f(x). */
KVT_GOST_INLINE uint32_t kvt_gost_round(const GOST28147_89_TZ *tz, uint32_t n, uint32_t x)
{
    uint32_t a = n ^ tz->T[0][x & 0xFF];
    KVT_GOST_KEEP(a);
    a ^= tz->T[3][x >> 24];
    uint32_t b = tz->T[1][(x >> 8) & 0xFF] ^ tz->T[2][(x >> 16) & 0xFF];
    KVT_GOST_KEEP(a);
    KVT_GOST_KEEP(b);
    return a ^ b;
}

/* kvt_gost_f is the round function f(x) = ROTL11(substitution(x)). */
KVT_GOST_INLINE uint32_t kvt_gost_f(const GOST28147_89_TZ *tz, uint32_t x)
{
    return kvt_gost_round(tz, 0, x);
}

/* Two rounds with key words ka, kb: N2 ^= f(N1 + ka), then N1 ^= f(N2 + kb). */
#define KVT_GOST_2ROUNDS(tz, n1, n2, ka, kb)                                                                 \
    do {                                                                                                     \
        (n2) = kvt_gost_round((tz), (n2), (n1) + (ka));                                                      \
        (n1) = kvt_gost_round((tz), (n1), (n2) + (kb));                                                      \
    } while (0)

/* Eight rounds with the key words in order K0..K7. */
#define KVT_GOST_8ROUNDS_UP(tz, n1, n2, k)                                                                   \
    do {                                                                                                     \
        KVT_GOST_2ROUNDS(tz, n1, n2, (k)[0], (k)[1]);                                                        \
        KVT_GOST_2ROUNDS(tz, n1, n2, (k)[2], (k)[3]);                                                        \
        KVT_GOST_2ROUNDS(tz, n1, n2, (k)[4], (k)[5]);                                                        \
        KVT_GOST_2ROUNDS(tz, n1, n2, (k)[6], (k)[7]);                                                        \
    } while (0)

/* Eight rounds with the key words in order K7..K0. */
#define KVT_GOST_8ROUNDS_DOWN(tz, n1, n2, k)                                                                 \
    do {                                                                                                     \
        KVT_GOST_2ROUNDS(tz, n1, n2, (k)[7], (k)[6]);                                                        \
        KVT_GOST_2ROUNDS(tz, n1, n2, (k)[5], (k)[4]);                                                        \
        KVT_GOST_2ROUNDS(tz, n1, n2, (k)[3], (k)[2]);                                                        \
        KVT_GOST_2ROUNDS(tz, n1, n2, (k)[1], (k)[0]);                                                        \
    } while (0)

/*
 * KVT_Gost_Encrypt32 encrypts the block in (32 rounds, key order K0..K7 three times, then
 * K7..K0) into out; out word 0 is the final N2, word 1 the final N1, so out is the ciphertext
 * block in the same word order as in. in and out may be the same array.
 */
KVT_GOST_INLINE void KVT_Gost_Encrypt32(const GOST28147_89_TZ *tz, const uint32_t *key, const uint32_t in[2],
                                        uint32_t out[2])
{
    uint32_t n1 = in[0];
    uint32_t n2 = in[1];
    KVT_GOST_8ROUNDS_UP(tz, n1, n2, key);
    KVT_GOST_8ROUNDS_UP(tz, n1, n2, key);
    KVT_GOST_8ROUNDS_UP(tz, n1, n2, key);
    KVT_GOST_8ROUNDS_DOWN(tz, n1, n2, key);
    out[0] = n2;
    out[1] = n1;
}

/* KVT_Gost_Decrypt32 inverts KVT_Gost_Encrypt32 (key order K0..K7, then K7..K0 three times). */
KVT_GOST_INLINE void KVT_Gost_Decrypt32(const GOST28147_89_TZ *tz, const uint32_t *key, const uint32_t in[2],
                                        uint32_t out[2])
{
    uint32_t n1 = in[0];
    uint32_t n2 = in[1];
    KVT_GOST_8ROUNDS_UP(tz, n1, n2, key);
    KVT_GOST_8ROUNDS_DOWN(tz, n1, n2, key);
    KVT_GOST_8ROUNDS_DOWN(tz, n1, n2, key);
    KVT_GOST_8ROUNDS_DOWN(tz, n1, n2, key);
    out[0] = n2;
    out[1] = n1;
}

/*
 * KVT_Gost_Encrypt32x2 encrypts two independent blocks at once, a under key_a and b under key_b
 * (each in place; the keys may be the same array); the interleaved rounds let the processor
 * overlap their table lookups (counter-mode gamma, CFB decryption, the hash step).
 */
KVT_GOST_INLINE void KVT_Gost_Encrypt32x2(const GOST28147_89_TZ *tz, const uint32_t *key_a, uint32_t a[2],
                                          const uint32_t *key_b, uint32_t b[2])
{
    uint32_t a1 = a[0];
    uint32_t a2 = a[1];
    uint32_t b1 = b[0];
    uint32_t b2 = b[1];
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < 8; i += 2) {
            a2 = kvt_gost_round(tz, a2, a1 + key_a[i]);
            b2 = kvt_gost_round(tz, b2, b1 + key_b[i]);
            a1 = kvt_gost_round(tz, a1, a2 + key_a[i + 1]);
            b1 = kvt_gost_round(tz, b1, b2 + key_b[i + 1]);
        }
    }
    for (int i = 7; i > 0; i -= 2) {
        a2 = kvt_gost_round(tz, a2, a1 + key_a[i]);
        b2 = kvt_gost_round(tz, b2, b1 + key_b[i]);
        a1 = kvt_gost_round(tz, a1, a2 + key_a[i - 1]);
        b1 = kvt_gost_round(tz, b1, b2 + key_b[i - 1]);
    }
    a[0] = a2;
    a[1] = a1;
    b[0] = b2;
    b[1] = b1;
}

/*
 * KVT_Gost_Imit16 is the MAC step of RFC 5830 7: state ^= block, then 16 rounds with the key
 * order K0..K7 twice; the state stays in place (word 0 = N1, word 1 = N2).
 */
KVT_GOST_INLINE void KVT_Gost_Imit16(const GOST28147_89_TZ *tz, const uint32_t *key, uint32_t state[2],
                                     const uint32_t block[2])
{
    uint32_t n1 = state[0] ^ block[0];
    uint32_t n2 = state[1] ^ block[1];
    KVT_GOST_8ROUNDS_UP(tz, n1, n2, key);
    KVT_GOST_8ROUNDS_UP(tz, n1, n2, key);
    state[0] = n1;
    state[1] = n2;
}

#ifdef __cplusplus
}

/*
 * kvt_gost28147_89_expand_sbox builds the expanded table of a parameter set from its eight
 * substitution rows K1..K8 (row K1 acts on the least significant nibble of the 32-bit word) at
 * compile time: T[k][x] = ROTL11((K(2k+1)[x & 15] | K(2k+2)[x >> 4] << 4) << 8k).
 */
constexpr GOST28147_89_TZ kvt_gost28147_89_expand_sbox(const uint8_t (&rows)[8][16])
{
    GOST28147_89_TZ tz{};
    for (unsigned k = 0; k < 4; ++k) {
        for (unsigned x = 0; x < 256; ++x) {
            const uint32_t v = static_cast<uint32_t>(rows[2 * k][x & 15] | (rows[2 * k + 1][x >> 4] << 4))
                               << (8 * k);
            tz.T[k][x] = (v << 11) | (v >> 21);
        }
    }
    tz.initialized = 1;
    return tz;
}
#endif

#endif /* KVT_GOST28147_89_ROUNDS_H */
