/*
 * GOST 28147-89 rounds (RFC 5830 5.1, 5.2, 7) for the serial modes on x86-64 processors with
 * BMI1: encryption in gamma with feedback and block chaining, and the MAC, where every block
 * needs the result of the one before, so that the latency of a round bounds the speed. Internal
 * to the modes of gost28147_89.cpp and their tests.
 *
 * A round (gost28147_89_rounds.h) is the key addition, four byte extractions, four table loads
 * and the XOR of the loads into the other block word. Here the expanded table is widened to
 * 64-bit entries holding 8 * T[k][x], and the block words are carried as 8 * N1 and 8 * N2 in
 * 64-bit registers (the key words as 8 * Ki). Then x = 8 * (N + Ki) keeps byte 0 of the sum,
 * already scaled, in bits 3-10: (x & 0x7F8) is the byte offset of the T0 entry, and a load
 * addressed by base + offset has one cycle less latency than one with a scaled index, so the
 * first lookup is folded into the other word one cycle early; BEXTR takes each of the other three
 * bytes in one instruction. The round is one cycle shorter than over the 32-bit table (9 cycles
 * instead of 10 on current processors). Bit 35 of x, the carry out of the 32-bit addition, is
 * never extracted, so the sums stay modulo 2^32.
 *
 * The block steps are always inlined: the size estimate of the assembly would keep them out of
 * line, and a call takes the block words through memory.
 *
 * The lookups are indexed by secret data, as in every table-driven GOST 28147-89
 * implementation: they are exposed to cache-timing observation by code sharing the processor.
 */
#ifndef KVT_GOST28147_89_WIDE_H
#define KVT_GOST28147_89_WIDE_H

#include "gost28147_89.h"

#if defined(__x86_64__) && defined(__LP64__)
#define KVT_GOST28147_89_WIDE 1
#else
#define KVT_GOST28147_89_WIDE 0
#endif

namespace kvt
{

/* True when the processor has BMI1 (BEXTR). */
inline bool gost28147_89_cpu_has_bmi()
{
#if KVT_GOST28147_89_WIDE
    return __builtin_cpu_supports("bmi") != 0;
#else
    return false;
#endif
}

/* Whether the serial modes run on the widened table. Set at start-up from the processor; tests
 * clear it to run the portable rounds on the same processor. */
inline bool gost28147_89_use_wide = gost28147_89_cpu_has_bmi();

#if KVT_GOST28147_89_WIDE

/* The widened table and the scaled key words. Only k8 is secret: wipe it after use. */
struct Gost28147Wide {
    alignas(64) uint64_t T[4][256]; /* 8 * T[k][x] */
    uint64_t k8[8];                 /* 8 * Ki */
};

/* gost28147_89_wide_table fills w->T from the expanded table tz. */
inline void gost28147_89_wide_table(Gost28147Wide *w, const GOST28147_89_TZ *tz)
{
    for (int k = 0; k < 4; ++k) {
        for (int x = 0; x < 256; ++x) {
            w->T[k][x] = static_cast<uint64_t>(tz->T[k][x]) << 3;
        }
    }
}

/* gost28147_89_wide_key sets w->k8 from the key words K0..K7. */
inline void gost28147_89_wide_key(Gost28147Wide *w, const uint32_t key[8])
{
    for (int i = 0; i < 8; ++i) {
        w->k8[i] = static_cast<uint64_t>(key[i]) << 3;
    }
}

// clang-format off
/* B ^= f(A + Ki) on scaled words; T0 is folded into B first, the other three in a tree. */
#define KVT_GOST_WIDE_ROUND(A, B, i)                                                                         \
    "movq %[" A "], %%rax\n\t"                                                                               \
    "addq " #i "*8(%[k]), %%rax\n\t"                                                                         \
    "movl %%eax, %%ecx\n\t"                                                                                  \
    "andl $0x7f8, %%ecx\n\t"                                                                                 \
    "xorq (%[t],%%rcx), %[" B "]\n\t"                                                                        \
    "bextrq %[c1], %%rax, %%rdx\n\t"                                                                         \
    "bextrq %[c2], %%rax, %%rsi\n\t"                                                                         \
    "bextrq %[c3], %%rax, %%rax\n\t"                                                                         \
    "movq 0x800(%[t],%%rdx,8), %%rdx\n\t"                                                                    \
    "xorq 0x1000(%[t],%%rsi,8), %%rdx\n\t"                                                                   \
    "xorq 0x1800(%[t],%%rax,8), %[" B "]\n\t"                                                                \
    "xorq %%rdx, %[" B "]\n\t"
#define KVT_GOST_WIDE_2ROUNDS(i, j) KVT_GOST_WIDE_ROUND("n1", "n2", i) KVT_GOST_WIDE_ROUND("n2", "n1", j)
#define KVT_GOST_WIDE_8UP                                                                                    \
    KVT_GOST_WIDE_2ROUNDS(0, 1) KVT_GOST_WIDE_2ROUNDS(2, 3) KVT_GOST_WIDE_2ROUNDS(4, 5) KVT_GOST_WIDE_2ROUNDS(6, 7)
#define KVT_GOST_WIDE_8DOWN                                                                                  \
    KVT_GOST_WIDE_2ROUNDS(7, 6) KVT_GOST_WIDE_2ROUNDS(5, 4) KVT_GOST_WIDE_2ROUNDS(3, 2) KVT_GOST_WIDE_2ROUNDS(1, 0)
/* BEXTR controls (start | length << 8) of bytes 1, 2 and 3 of the scaled sum. */
#define KVT_GOST_WIDE_OPERANDS                                                                               \
    : [n1] "+r"(n1), [n2] "+r"(n2)                                                                           \
    : [t] "r"(w->T), [k] "r"(w->k8), [c1] "r"(uint64_t{0x80B}), [c2] "r"(uint64_t{0x813}),                    \
      [c3] "r"(uint64_t{0x81B}), "m"(*w)                                                                     \
    : "rax", "rcx", "rdx", "rsi", "cc"
// clang-format on

/*
 * gost28147_89_wide_encrypt32 encrypts the scaled block (a = 8 * N1, b = 8 * N2) in place: 32
 * rounds, key order K0..K7 three times, then K7..K0. As in KVT_Gost_Encrypt32 the result is the
 * ciphertext block in the same word order: a = 8 * the final N2, b = 8 * the final N1. Only on a
 * processor with BMI1.
 */
__attribute__((always_inline)) inline void gost28147_89_wide_encrypt32(const Gost28147Wide *w, uint64_t &a,
                                                                       uint64_t &b)
{
    uint64_t n1 = a;
    uint64_t n2 = b;
    __asm__(KVT_GOST_WIDE_8UP KVT_GOST_WIDE_8UP KVT_GOST_WIDE_8UP KVT_GOST_WIDE_8DOWN KVT_GOST_WIDE_OPERANDS);
    a = n2;
    b = n1;
}

/*
 * gost28147_89_wide_imit16 runs the 16 rounds of the MAC step (key order K0..K7 twice) on the
 * scaled state in place (a = 8 * N1, b = 8 * N2, no swap), as KVT_Gost_Imit16 after its XOR.
 * Only on a processor with BMI1.
 */
__attribute__((always_inline)) inline void gost28147_89_wide_imit16(const Gost28147Wide *w, uint64_t &a,
                                                                    uint64_t &b)
{
    uint64_t n1 = a;
    uint64_t n2 = b;
    __asm__(KVT_GOST_WIDE_8UP KVT_GOST_WIDE_8UP KVT_GOST_WIDE_OPERANDS);
    a = n1;
    b = n2;
}

#undef KVT_GOST_WIDE_ROUND
#undef KVT_GOST_WIDE_2ROUNDS
#undef KVT_GOST_WIDE_8UP
#undef KVT_GOST_WIDE_8DOWN
#undef KVT_GOST_WIDE_OPERANDS

#endif /* KVT_GOST28147_89_WIDE */

} // namespace kvt

#endif /* KVT_GOST28147_89_WIDE_H */
