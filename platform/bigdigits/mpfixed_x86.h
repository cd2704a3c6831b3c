/*
 * x86-64 kernels of the fixed-size arithmetic for processors with the BMI2 (mulx) and ADX (adcx,
 * adox) extensions: 4x4 and 8x8 limb products and squares, Montgomery reduction (REDC,
 * Montgomery 1985) of 8 and 16 limbs, interleaved 4- and 8-limb Montgomery multiplications, and the
 * reductions modulo 2^(64N) - c and 2^(64N - 1) + c. Two independent carry chains (adcx on CF for the low
 * halves of the products, adox on OF for the high halves) let the partial products of one row be added
 * without waiting for each other.
 *
 * The code is plain inline assembly: the assembler takes the instructions whatever the compiler's
 * target, and mpfixed.h calls these kernels only when the processor reports both extensions. No
 * kernel branches on its operands.
 *
 * Registers: the product keeps a window of N + 1 accumulator limbs in registers (r8-r15, rcx for
 * N = 8), rotated one place per row; the reduction adds into the caller's buffer in memory. rbp
 * and rsp are never touched, so frame-pointer builds work.
 */
#ifndef BIGDIGITS_MPFIXED_X86_H
#define BIGDIGITS_MPFIXED_X86_H

#include <cstdint>

#if defined(__x86_64__)

namespace mpfixed
{
namespace x86
{

/* The fused field kernels are inlined into the point formulas: a call would cost as much as the
 * store and reload it saves. */
#define MPX_INLINE inline __attribute__((always_inline))

/* ---- products: r[2N] = a[N] * b[N]. Row i multiplies a by b[i]; the low limb of the window is
 * final after the row and is stored. ---- */

/* Row 0, step j: A[j] += lo(a[j] b[0]), A[j + 1] = hi(a[j] b[0]). */
#define MPX_FIRST(j, LO, HI) "mulxq 8*" #j "(%%rsi), %%rax, " HI "\n\tadcxq %%rax, " LO "\n\t"
/* Row i, step j: A[j] += lo(a[j] b[i]), A[j + 1] += hi(a[j] b[i]). */
#define MPX_STEP(j, LO, HI)                                                                                  \
    "mulxq 8*" #j "(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " LO "\n\tadoxq %%rbx, " HI "\n\t"

#define MPX_ROW4(i, A0, A1, A2, A3, A4)                                                                      \
    "movq 8*" #i "(%%rcx), %%rdx\n\t"                                                                        \
    "xorq " A4 ", " A4 "\n\t" MPX_STEP(0, A0, A1) MPX_STEP(1, A1, A2) MPX_STEP(2, A2, A3)                    \
        MPX_STEP(3, A3, A4) "adcq $0, " A4 "\n\t"                                                            \
                            "movq " A0 ", 8*" #i "(%%rdi)\n\t"

/* r = a * b, 4 limbs. r must not overlap a or b. */
inline void mul4(uint64_t *r, const uint64_t *a, const uint64_t *b)
{
    __asm__ volatile(
        "movq (%%rcx), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq (%%rsi), %%r8, %%r9\n\t" MPX_FIRST(1, "%%r9", "%%r10") MPX_FIRST(2, "%%r10", "%%r11")
            MPX_FIRST(3, "%%r11", "%%r12") "adcq $0, %%r12\n\t"
                                           "movq %%r8, (%%rdi)\n\t" MPX_ROW4(1, "%%r9", "%%r10", "%%r11",
                                                                             "%%r12", "%%r8")
                                               MPX_ROW4(2, "%%r10", "%%r11", "%%r12", "%%r8", "%%r9")
                                                   MPX_ROW4(3, "%%r11", "%%r12", "%%r8", "%%r9",
                                                            "%%r10") "movq %%r12, 32(%%rdi)\n\t"
                                                                     "movq %%r8, 40(%%rdi)\n\t"
                                                                     "movq %%r9, 48(%%rdi)\n\t"
                                                                     "movq %%r10, 56(%%rdi)\n\t"
        :
        : "S"(a), "D"(r), "c"(b)
        : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "cc", "memory");
}

#define MPX_ROW8(i, A0, A1, A2, A3, A4, A5, A6, A7, A8)                                                      \
    "movq 8*" #i "(%%rdi), %%rdx\n\t"                                                                        \
    "xorq " A8 ", " A8 "\n\t" MPX_STEP(0, A0, A1) MPX_STEP(1, A1, A2) MPX_STEP(2, A2, A3)                    \
        MPX_STEP(3, A3, A4) MPX_STEP(4, A4, A5) MPX_STEP(5, A5, A6) MPX_STEP(6, A6, A7)                      \
            MPX_STEP(7, A7, A8) "adcq $0, " A8 "\n\t"                                                        \
                                "movq " A0 ", 8*" #i "(%%rdi)\n\t"

#define MPX_R0 "%%r8"
#define MPX_R1 "%%r9"
#define MPX_R2 "%%r10"
#define MPX_R3 "%%r11"
#define MPX_R4 "%%r12"
#define MPX_R5 "%%r13"
#define MPX_R6 "%%r14"
#define MPX_R7 "%%r15"
#define MPX_R8 "%%rcx"

/* r = a * b, 8 limbs. r must not overlap a or b. With nine accumulators the registers run short of a
 * pointer to b: b is first copied to r[0..7], where row i reads b[i] before it writes r[i]. */
#define MPX_COPY(j) "movq 8*" #j "(%%rdx), %%rax\n\tmovq %%rax, 8*" #j "(%%rdi)\n\t"
inline void mul8(uint64_t *r, const uint64_t *a, const uint64_t *b)
{
    __asm__ volatile(
        MPX_COPY(1) MPX_COPY(2) MPX_COPY(3) MPX_COPY(4) MPX_COPY(5) MPX_COPY(6)
            MPX_COPY(7) "movq (%%rdx), %%rdx\n\t"
                        "xorl %%eax, %%eax\n\t"
                        "mulxq (%%rsi), " MPX_R0 ", " MPX_R1 "\n\t" MPX_FIRST(1, MPX_R1, MPX_R2)
                            MPX_FIRST(2, MPX_R2, MPX_R3) MPX_FIRST(3, MPX_R3, MPX_R4)
                                MPX_FIRST(4, MPX_R4, MPX_R5) MPX_FIRST(5, MPX_R5, MPX_R6)
                                    MPX_FIRST(6, MPX_R6, MPX_R7)
                                        MPX_FIRST(7, MPX_R7, MPX_R8) "adcq $0, " MPX_R8 "\n\t"
                                                                     "movq " MPX_R0 ", (%%rdi)\n\t"
        /* row i: A_k = R[(i + k) mod 9] */
        MPX_ROW8(1, MPX_R1, MPX_R2, MPX_R3, MPX_R4, MPX_R5, MPX_R6, MPX_R7, MPX_R8,
                 MPX_R0) MPX_ROW8(2, MPX_R2, MPX_R3, MPX_R4, MPX_R5, MPX_R6, MPX_R7, MPX_R8, MPX_R0, MPX_R1)
            MPX_ROW8(3, MPX_R3, MPX_R4, MPX_R5, MPX_R6, MPX_R7, MPX_R8, MPX_R0, MPX_R1, MPX_R2)
                MPX_ROW8(4, MPX_R4, MPX_R5, MPX_R6, MPX_R7, MPX_R8, MPX_R0, MPX_R1, MPX_R2, MPX_R3)
                    MPX_ROW8(5, MPX_R5, MPX_R6, MPX_R7, MPX_R8, MPX_R0, MPX_R1, MPX_R2, MPX_R3, MPX_R4)
                        MPX_ROW8(6, MPX_R6, MPX_R7, MPX_R8, MPX_R0, MPX_R1, MPX_R2, MPX_R3, MPX_R4, MPX_R5)
                            MPX_ROW8(7, MPX_R7, MPX_R8, MPX_R0, MPX_R1, MPX_R2, MPX_R3, MPX_R4, MPX_R5,
                                     MPX_R6) "movq " MPX_R8 ", 64(%%rdi)\n\t"
                                             "movq " MPX_R0 ", 72(%%rdi)\n\t"
                                             "movq " MPX_R1 ", 80(%%rdi)\n\t"
                                             "movq " MPX_R2 ", 88(%%rdi)\n\t"
                                             "movq " MPX_R3 ", 96(%%rdi)\n\t"
                                             "movq " MPX_R4 ", 104(%%rdi)\n\t"
                                             "movq " MPX_R5 ", 112(%%rdi)\n\t"
                                             "movq " MPX_R6 ", 120(%%rdi)\n\t"
        : "+d"(b)
        : "S"(a), "D"(r)
        : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

/* ---- Montgomery reduction in place: t[2N + 1]; m points to p[N] followed by n0 = -p^-1 mod 2^64.
 * Afterwards t[N..2N-1] + t[2N] 2^(64N) = t / 2^(64N) mod p, below 2p for t < p 2^(64N). The carry
 * of each row out of limb i + N is kept in r9 and added by the next row at the same limb. ---- */

/* Row i, first limb: u = t[i] n0; t[i] + lo(u p[0]) is zero and only its carry matters. */
#define MPX_RD_START(i, N)                                                                                   \
    "movq 8*" #i "(%%rdi), %%rdx\n\t"                                                                        \
    "imulq 8*" #N "(%%rsi), %%rdx\n\t"                                                                       \
    "xorl %%eax, %%eax\n\t"                                                                                  \
    "mulxq (%%rsi), %%rax, %%rbx\n\t"                                                                        \
    "movq 8*" #i "(%%rdi), %%r8\n\t"                                                                         \
    "adcxq %%rax, %%r8\n\t"
/* Limb i + j: t += lo(u p[j]) + hi(u p[j - 1]). */
#define MPX_RD_STEP(i, j, HI_NEW, HI_OLD)                                                                    \
    "mulxq 8*" #j "(%%rsi), %%rax, " HI_NEW "\n\t"                                                           \
    "movq 8*" #i "+8*" #j "(%%rdi), %%r8\n\t"                                                                \
    "adcxq %%rax, %%r8\n\t"                                                                                  \
    "adoxq " HI_OLD ", %%r8\n\t"                                                                             \
    "movq %%r8, 8*" #i "+8*" #j "(%%rdi)\n\t"
/* Limb i + N: t += hi(u p[N - 1]) + the previous row's carry; both carries out go to r9. */
#define MPX_RD_END(i, N, HI_OLD)                                                                             \
    "movq 8*" #i "+8*" #N "(%%rdi), %%r8\n\t"                                                                \
    "adcxq %%r9, %%r8\n\t"                                                                                   \
    "adoxq " HI_OLD ", %%r8\n\t"                                                                             \
    "movq %%r8, 8*" #i "+8*" #N "(%%rdi)\n\t"                                                                \
    "movl $0, %%r9d\n\t"                                                                                     \
    "movl $0, %%r10d\n\t"                                                                                    \
    "adcxq %%r10, %%r9\n\t"                                                                                  \
    "adoxq %%r10, %%r9\n\t"

#define MPX_RD_ROW4(i)                                                                                       \
    MPX_RD_START(i, 4)                                                                                       \
    MPX_RD_STEP(i, 1, "%%rcx", "%%rbx")                                                                      \
    MPX_RD_STEP(i, 2, "%%rbx", "%%rcx") MPX_RD_STEP(i, 3, "%%rcx", "%%rbx") MPX_RD_END(i, 4, "%%rcx")

inline void redc4(uint64_t *t, const uint64_t *m)
{
    __asm__ volatile("xorl %%r9d, %%r9d\n\t" MPX_RD_ROW4(0) MPX_RD_ROW4(1) MPX_RD_ROW4(2)
                         MPX_RD_ROW4(3) "movq %%r9, 64(%%rdi)\n\t"
                     :
                     : "S"(m), "D"(t)
                     : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "cc", "memory");
}

/* The formatter's layout of this macro does not settle, so it is kept as written. */
/* clang-format off */
#define MPX_RD_ROW8(i)                                                                                       \
    MPX_RD_START(i, 8)                                                                                       \
    MPX_RD_STEP(i, 1, "%%rcx", "%%rbx") MPX_RD_STEP(i, 2, "%%rbx", "%%rcx")                                  \
    MPX_RD_STEP(i, 3, "%%rcx", "%%rbx") MPX_RD_STEP(i, 4, "%%rbx", "%%rcx")                                  \
    MPX_RD_STEP(i, 5, "%%rcx", "%%rbx") MPX_RD_STEP(i, 6, "%%rbx", "%%rcx")                                  \
    MPX_RD_STEP(i, 7, "%%rcx", "%%rbx") MPX_RD_END(i, 8, "%%rcx")
/* clang-format on */

inline void redc8(uint64_t *t, const uint64_t *m)
{
    __asm__ volatile("xorl %%r9d, %%r9d\n\t" MPX_RD_ROW8(0) MPX_RD_ROW8(1) MPX_RD_ROW8(2) MPX_RD_ROW8(3)
                         MPX_RD_ROW8(4) MPX_RD_ROW8(5) MPX_RD_ROW8(6)
                             MPX_RD_ROW8(7) "movq %%r9, 128(%%rdi)\n\t"
                     :
                     : "S"(m), "D"(t)
                     : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "cc", "memory");
}

/*
 * ---- Montgomery reduction of 16 limbs in registers, for any odd p below 2^512: with t = H 2^512 + L,
 * t / 2^512 = (L + U p) / 2^512 + H (mod p) for the U that clears L. L sits in a window of nine
 * registers (r8-r15, rcx) rotated one place per row; row i adds u p with u = W0 n0, which clears W0,
 * and W0 becomes the window's new top limb. L + U p < 2^512 + 2^64 p at every row, so nothing leaves
 * the window, and (L + U p) / 2^512 <= p. H is then added from memory; below 2p for t < p 2^512,
 * the sum loses p unless that borrows. ----
 */

/* Row of the register reduction: window W0..W8 (W8 zero on entry; W0 zero on exit). */
#define MPX_MR_ROW(W0, W1, W2, W3, W4, W5, W6, W7, W8)                                                       \
    "movq " W0 ", %%rdx\n\t"                                                                                 \
    "imulq 64(%%rdi), %%rdx\n\t"                                                                             \
    "xorl %%eax, %%eax\n\t"                                                                                  \
    "mulxq 0(%%rdi), %%rax, %%rbx\n\tadcxq %%rax, " W0 "\n\tadoxq %%rbx, " W1 "\n\t"                         \
    "mulxq 8(%%rdi), %%rax, %%rbx\n\tadcxq %%rax, " W1 "\n\tadoxq %%rbx, " W2 "\n\t"                         \
    "mulxq 16(%%rdi), %%rax, %%rbx\n\tadcxq %%rax, " W2 "\n\tadoxq %%rbx, " W3 "\n\t"                        \
    "mulxq 24(%%rdi), %%rax, %%rbx\n\tadcxq %%rax, " W3 "\n\tadoxq %%rbx, " W4 "\n\t"                        \
    "mulxq 32(%%rdi), %%rax, %%rbx\n\tadcxq %%rax, " W4 "\n\tadoxq %%rbx, " W5 "\n\t"                        \
    "mulxq 40(%%rdi), %%rax, %%rbx\n\tadcxq %%rax, " W5 "\n\tadoxq %%rbx, " W6 "\n\t"                        \
    "mulxq 48(%%rdi), %%rax, %%rbx\n\tadcxq %%rax, " W6 "\n\tadoxq %%rbx, " W7 "\n\t"                        \
    "mulxq 56(%%rdi), %%rax, %%rbx\n\tadcxq %%rax, " W7 "\n\tadoxq %%rbx, " W8 "\n\t"                        \
    "adcxq " W0 ", " W8 "\n\t"

/*
 * Last step of the 8-limb Montgomery kernels: the value in rcx, r8-r14 with a ninth limb in r15
 * (below 2p) goes to the 8 limbs at rsi less p (at rdi) unless that borrows: stored first, then
 * taken back by conditional moves when the subtraction borrows.
 */
#define MPX_FINAL_SUB8                                                                                       \
    "movq %%rcx, 0(%%rsi)\n\tmovq %%r8, 8(%%rsi)\n\tmovq %%r9, 16(%%rsi)\n\tmovq %%r10, 24(%%rsi)\n\t"       \
    "movq %%r11, 32(%%rsi)\n\tmovq %%r12, 40(%%rsi)\n\tmovq %%r13, 48(%%rsi)\n\tmovq %%r14, 56(%%rsi)\n\t"   \
    "subq 0(%%rdi), %%rcx\n\t"                                                                               \
    "sbbq 8(%%rdi), %%r8\n\t"                                                                                \
    "sbbq 16(%%rdi), %%r9\n\t"                                                                               \
    "sbbq 24(%%rdi), %%r10\n\t"                                                                              \
    "sbbq 32(%%rdi), %%r11\n\t"                                                                              \
    "sbbq 40(%%rdi), %%r12\n\t"                                                                              \
    "sbbq 48(%%rdi), %%r13\n\t"                                                                              \
    "sbbq 56(%%rdi), %%r14\n\t"                                                                              \
    "sbbq $0, %%r15\n\t"                                                                                     \
    "cmovcq 0(%%rsi), %%rcx\n\tcmovcq 8(%%rsi), %%r8\n\tcmovcq 16(%%rsi), %%r9\n\t"                          \
    "cmovcq 24(%%rsi), %%r10\n\tcmovcq 32(%%rsi), %%r11\n\tcmovcq 40(%%rsi), %%r12\n\t"                      \
    "cmovcq 48(%%rsi), %%r13\n\tcmovcq 56(%%rsi), %%r14\n\t"                                                 \
    "movq %%rcx, 0(%%rsi)\n\tmovq %%r8, 8(%%rsi)\n\tmovq %%r9, 16(%%rsi)\n\tmovq %%r10, 24(%%rsi)\n\t"       \
    "movq %%r11, 32(%%rsi)\n\tmovq %%r12, 40(%%rsi)\n\tmovq %%r13, 48(%%rsi)\n\tmovq %%r14, 56(%%rsi)\n\t"

/* t[0..7] = t / 2^512 mod p, reduced, for t < p 2^512 (16 limbs, overwritten); m points to p[8]
 * followed by n0 = -p^-1 mod 2^64. */
inline void mont_redc8(uint64_t *t, const uint64_t *m)
{
    __asm__ volatile(
        "movq 0(%%rsi), %%r8\n\tmovq 8(%%rsi), %%r9\n\tmovq 16(%%rsi), %%r10\n\tmovq 24(%%rsi), %%r11\n\t"
        "movq 32(%%rsi), %%r12\n\tmovq 40(%%rsi), %%r13\n\tmovq 48(%%rsi), %%r14\n\tmovq 56(%%rsi), %%r15\n\t"
        "xorl %%ecx, %%ecx\n\t" MPX_MR_ROW("%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14",
                                           "%%r15", "%%rcx")
            MPX_MR_ROW("%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8")
                MPX_MR_ROW("%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9")
                    MPX_MR_ROW("%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10")
                        MPX_MR_ROW("%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10",
                                   "%%r11") MPX_MR_ROW("%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9",
                                                       "%%r10", "%%r11", "%%r12")
                            MPX_MR_ROW("%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12",
                                       "%%r13") MPX_MR_ROW("%%r15", "%%rcx", "%%r8", "%%r9", "%%r10", "%%r11",
                                                           "%%r12", "%%r13", "%%r14")
        /* the value is in rcx, r8-r14, and r15 is zero: add H, then the masked subtraction */
        "addq 64(%%rsi), %%rcx\n\t"
        "adcq 72(%%rsi), %%r8\n\t"
        "adcq 80(%%rsi), %%r9\n\t"
        "adcq 88(%%rsi), %%r10\n\t"
        "adcq 96(%%rsi), %%r11\n\t"
        "adcq 104(%%rsi), %%r12\n\t"
        "adcq 112(%%rsi), %%r13\n\t"
        "adcq 120(%%rsi), %%r14\n\t"
        "adcq $0, %%r15\n\t" MPX_FINAL_SUB8
        :
        : "S"(t), "D"(m)
        : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

/*
 * ---- Montgomery multiplication of 8 limbs for p below 2^511, product and reduction interleaved row
 * by row (CIOS, Koc, Acar, Kaliski 1996) in the same nine-register window: row i adds a b[i], then
 * u p with u = W0 n0. With a, b < p the sum stays below 2p before each row and below 2^65 p <= 2^576
 * within it, so nothing leaves the window. The reduction's chain of dependent steps (u from the
 * previous row's W1) overlaps the product's independent work. b and r wait in xmm0-xmm8, which
 * leaves the general registers to the window, the two carry chains and the pointers to a and p. ----
 */

/* Product half of row i: W0..W8 += a b[i] (W8 zero on entry). */
#define MPX_MM_MUL(i, W0, W1, W2, W3, W4, W5, W6, W7, W8)                                                    \
    "movq %%xmm" #i ", %%rdx\n\t"                                                                            \
    "xorl %%eax, %%eax\n\t"                                                                                  \
    "mulxq 0(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " W0 "\n\tadoxq %%rbx, " W1 "\n\t"                         \
    "mulxq 8(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " W1 "\n\tadoxq %%rbx, " W2 "\n\t"                         \
    "mulxq 16(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " W2 "\n\tadoxq %%rbx, " W3 "\n\t"                        \
    "mulxq 24(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " W3 "\n\tadoxq %%rbx, " W4 "\n\t"                        \
    "mulxq 32(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " W4 "\n\tadoxq %%rbx, " W5 "\n\t"                        \
    "mulxq 40(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " W5 "\n\tadoxq %%rbx, " W6 "\n\t"                        \
    "mulxq 48(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " W6 "\n\tadoxq %%rbx, " W7 "\n\t"                        \
    "mulxq 56(%%rsi), %%rax, %%rbx\n\tadcxq %%rax, " W7 "\n\tadoxq %%rbx, " W8 "\n\t"                        \
    "movl $0, %%eax\n\t"                                                                                     \
    "adcxq %%rax, " W8 "\n\t"
#define MPX_MM_ROW(i, W0, W1, W2, W3, W4, W5, W6, W7, W8)                                                    \
    MPX_MM_MUL(i, W0, W1, W2, W3, W4, W5, W6, W7, W8) MPX_MR_ROW(W0, W1, W2, W3, W4, W5, W6, W7, W8)
/* r = a b / 2^512 mod p for a, b < p < 2^511 (8 limbs; m points to p[8] followed by n0). r may be a
 * or b. */
inline void mont_mul8(uint64_t *r, const uint64_t *a, const uint64_t *b, const uint64_t *m)
{
    __asm__ volatile(
        "movq %%rax, %%xmm8\n\t"
        "movq 0(%%rdx), %%xmm0\n\tmovq 8(%%rdx), %%xmm1\n\tmovq 16(%%rdx), %%xmm2\n\t"
        "movq 24(%%rdx), %%xmm3\n\tmovq 32(%%rdx), %%xmm4\n\tmovq 40(%%rdx), %%xmm5\n\t"
        "movq 48(%%rdx), %%xmm6\n\tmovq 56(%%rdx), %%xmm7\n\t"
        "xorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\txorl %%r11d, %%r11d\n\t"
        "xorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\txorl %%r14d, %%r14d\n\txorl %%r15d, %%r15d\n\t"
        "xorl %%ecx, %%ecx\n\t" MPX_MM_ROW(0, "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14",
                                           "%%r15", "%%rcx")
            MPX_MM_ROW(1, "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8")
                MPX_MM_ROW(2, "%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9")
                    MPX_MM_ROW(3, "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9",
                               "%%r10") MPX_MM_ROW(4, "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8",
                                                   "%%r9", "%%r10", "%%r11")
                        MPX_MM_ROW(5, "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10", "%%r11",
                                   "%%r12") MPX_MM_ROW(6, "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10",
                                                       "%%r11", "%%r12", "%%r13")
                            MPX_MM_ROW(7, "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12",
                                       "%%r13", "%%r14")
        /* the value, below 2p, is in rcx, r8-r14 (r15 is zero); rsi points to r from here */
        "movq %%xmm8, %%rsi\n\t" MPX_FINAL_SUB8
        : "+a"(r), "+S"(a), "+d"(b)
        : "D"(m)
        : "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0", "xmm1", "xmm2", "xmm3",
          "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "cc", "memory");
}

/* r8-r11 (r12-r15) from t[0..3] (t[4..7]) at rsi; to r at rdi. */
#define MPX_LOAD_LO                                                                                          \
    "movq 0(%%rsi), %%r8\n\tmovq 8(%%rsi), %%r9\n\tmovq 16(%%rsi), %%r10\n\tmovq 24(%%rsi), %%r11\n\t"
#define MPX_LOAD_HI                                                                                          \
    "movq 32(%%rsi), %%r12\n\tmovq 40(%%rsi), %%r13\n\tmovq 48(%%rsi), %%r14\n\tmovq 56(%%rsi), %%r15\n\t"
#define MPX_STORE_LO                                                                                         \
    "movq %%r8, 0(%%rdi)\n\tmovq %%r9, 8(%%rdi)\n\tmovq %%r10, 16(%%rdi)\n\tmovq %%r11, 24(%%rdi)\n\t"
#define MPX_STORE_HI                                                                                         \
    "movq %%r12, 32(%%rdi)\n\tmovq %%r13, 40(%%rdi)\n\tmovq %%r14, 48(%%rdi)\n\tmovq %%r15, 56(%%rdi)\n\t"
/* r[i] = R when the carry flag is set (r[i] holds the other candidate). */
#define MPX_CMOVC(i, R)                                                                                      \
    "movq 8*" #i "(%%rdi), %%rax\n\tcmovcq " R ", %%rax\n\tmovq %%rax, 8*" #i "(%%rdi)\n\t"

/* ---- reduction modulo p = 2^(64N) - c: s = L + c H (top: what is left above 64N bits), then
 * Y = s + (top + 1) c. Y carries out of 64N bits exactly when s + top c >= p, and then its low
 * bits are the result; otherwise the result is Y - c. ---- */

/* r = t mod p for p = 2^(64N) - c, c < 2^32 (the value of mpfixed::pm_reduce). */
inline void pm_reduce4(uint64_t *r, const uint64_t *t, uint64_t c)
{
    __asm__ volatile("xorl %%eax, %%eax\n\t" MPX_LOAD_LO "mulxq 32(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "mulxq 40(%%rsi), %%rax, %%rcx\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%rbx, %%r9\n\t"
                     "mulxq 48(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%rcx, %%r10\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rcx\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%rbx, %%r11\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%rcx\n\t"
                     "adoxq %%rax, %%rcx\n\t"
                     "incq %%rcx\n\t"
                     "mulxq %%rcx, %%rax, %%rbx\n\t"
                     "addq %%rax, %%r8\n\t"
                     "adcq %%rbx, %%r9\n\t"
                     "adcq $0, %%r10\n\t"
                     "adcq $0, %%r11\n\t"
                     "sbbq %%rax, %%rax\n\t"
                     "notq %%rax\n\t"
                     "andq %%rdx, %%rax\n\t"
                     "subq %%rax, %%r8\n\t"
                     "sbbq $0, %%r9\n\t"
                     "sbbq $0, %%r10\n\t"
                     "sbbq $0, %%r11\n\t" MPX_STORE_LO
                     : "+d"(c)
                     : "S"(t), "D"(r)
                     : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "cc", "memory");
}

inline void pm_reduce8(uint64_t *r, const uint64_t *t, uint64_t c)
{
    __asm__ volatile("xorl %%eax, %%eax\n\t" MPX_LOAD_LO MPX_LOAD_HI "mulxq 64(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "mulxq 72(%%rsi), %%rax, %%rcx\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%rbx, %%r9\n\t"
                     "mulxq 80(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%rcx, %%r10\n\t"
                     "mulxq 88(%%rsi), %%rax, %%rcx\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%rbx, %%r11\n\t"
                     "mulxq 96(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%rcx, %%r12\n\t"
                     "mulxq 104(%%rsi), %%rax, %%rcx\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%rbx, %%r13\n\t"
                     "mulxq 112(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r14\n\t"
                     "adoxq %%rcx, %%r14\n\t"
                     "mulxq 120(%%rsi), %%rax, %%rcx\n\t"
                     "adcxq %%rax, %%r15\n\t"
                     "adoxq %%rbx, %%r15\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%rcx\n\t"
                     "adoxq %%rax, %%rcx\n\t"
                     "incq %%rcx\n\t"
                     "mulxq %%rcx, %%rax, %%rbx\n\t"
                     "addq %%rax, %%r8\n\t"
                     "adcq %%rbx, %%r9\n\t"
                     "adcq $0, %%r10\n\t"
                     "adcq $0, %%r11\n\t"
                     "adcq $0, %%r12\n\t"
                     "adcq $0, %%r13\n\t"
                     "adcq $0, %%r14\n\t"
                     "adcq $0, %%r15\n\t"
                     "sbbq %%rax, %%rax\n\t"
                     "notq %%rax\n\t"
                     "andq %%rdx, %%rax\n\t"
                     "subq %%rax, %%r8\n\t"
                     "sbbq $0, %%r9\n\t"
                     "sbbq $0, %%r10\n\t"
                     "sbbq $0, %%r11\n\t"
                     "sbbq $0, %%r12\n\t"
                     "sbbq $0, %%r13\n\t"
                     "sbbq $0, %%r14\n\t"
                     "sbbq $0, %%r15\n\t" MPX_STORE_LO MPX_STORE_HI
                     : "+d"(c)
                     : "S"(t), "D"(r)
                     : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
                       "memory");
}

/*
 * ---- 4-limb multiplication and squaring modulo p = 2^256 - c with the product kept in registers
 * (r8-r15) and reduced there as by pm_reduce4: no store and reload of the double-length product
 * between the two steps. Every input limb is read before r is written, so r may be a or b. ----
 */

/* r8-r15 = the 8-limb value; c in the operand %[c]; r8-r11 end as the reduced value at rdi. */
#define MPX_PM_FOLD4                                                                                         \
    "movq %[c], %%rdx\n\t"                                                                                   \
    "xorl %%eax, %%eax\n\t"                                                                                  \
    "mulxq %%r12, %%rax, %%rbx\n\t"                                                                          \
    "adcxq %%rax, %%r8\n\t"                                                                                  \
    "mulxq %%r13, %%rax, %%rcx\n\t"                                                                          \
    "adcxq %%rax, %%r9\n\t"                                                                                  \
    "adoxq %%rbx, %%r9\n\t"                                                                                  \
    "mulxq %%r14, %%rax, %%rbx\n\t"                                                                          \
    "adcxq %%rax, %%r10\n\t"                                                                                 \
    "adoxq %%rcx, %%r10\n\t"                                                                                 \
    "mulxq %%r15, %%rax, %%rcx\n\t"                                                                          \
    "adcxq %%rax, %%r11\n\t"                                                                                 \
    "adoxq %%rbx, %%r11\n\t"                                                                                 \
    "movl $0, %%eax\n\t"                                                                                     \
    "adcxq %%rax, %%rcx\n\t"                                                                                 \
    "adoxq %%rax, %%rcx\n\t"                                                                                 \
    "incq %%rcx\n\t"                                                                                         \
    "mulxq %%rcx, %%rax, %%rbx\n\t"                                                                          \
    "addq %%rax, %%r8\n\t"                                                                                   \
    "adcq %%rbx, %%r9\n\t"                                                                                   \
    "adcq $0, %%r10\n\t"                                                                                     \
    "adcq $0, %%r11\n\t"                                                                                     \
    "sbbq %%rax, %%rax\n\t"                                                                                  \
    "notq %%rax\n\t"                                                                                         \
    "andq %%rdx, %%rax\n\t"                                                                                  \
    "subq %%rax, %%r8\n\t"                                                                                   \
    "sbbq $0, %%r9\n\t"                                                                                      \
    "sbbq $0, %%r10\n\t"                                                                                     \
    "sbbq $0, %%r11\n\t"                                                                                     \
    "movq %%r8, 0(%%rdi)\n\tmovq %%r9, 8(%%rdi)\n\tmovq %%r10, 16(%%rdi)\n\tmovq %%r11, 24(%%rdi)\n\t"

/* Row i >= 1 of the 4-limb product: A0..A3 += a b[i] (b at rcx), A4 = the row's top limb. */
#define MPX_PM_ROW4(i, A0, A1, A2, A3, A4)                                                                   \
    "movq 8*" #i "(%%rcx), %%rdx\n\t"                                                                        \
    "xorq " A4 ", " A4 "\n\t" MPX_STEP(0, A0, A1) MPX_STEP(1, A1, A2) MPX_STEP(2, A2, A3)                    \
        MPX_STEP(3, A3, A4) "adcq $0, " A4 "\n\t"

/* r = a b mod p for p = 2^256 - c, c < 2^32, and any a, b below 2^256 (the value of pm_reduce4 on
 * their product). */
MPX_INLINE void pm_mul4(uint64_t *r, const uint64_t *a, const uint64_t *b, uint64_t c)
{
    __asm__ volatile("movq (%%rcx), %%rdx\n\t"
                     "xorl %%eax, %%eax\n\t"
                     "mulxq 0(%%rsi), %%r8, %%r9\n\t"
                     "mulxq 8(%%rsi), %%rax, %%r10\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "mulxq 16(%%rsi), %%rax, %%r11\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "mulxq 24(%%rsi), %%rax, %%r12\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adcq $0, %%r12\n\t" MPX_PM_ROW4(1, "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
                         MPX_PM_ROW4(2, "%%r10", "%%r11", "%%r12", "%%r13", "%%r14")
                             MPX_PM_ROW4(3, "%%r11", "%%r12", "%%r13", "%%r14", "%%r15") MPX_PM_FOLD4
                     : "+c"(b)
                     : "S"(a), "D"(r), [c] "x"(c)
                     : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
                       "memory");
}

/* r = a^2 mod p for p = 2^256 - c, c < 2^32, and any a below 2^256: the products a[i] a[j] (i < j)
 * once, then doubled while the squares a[k]^2 are added (the doubling on the CF chain, the squares
 * on the OF chain), then reduced. */
MPX_INLINE void pm_sqr4(uint64_t *r, const uint64_t *a, uint64_t c)
{
    __asm__ volatile(/* cross products: t1..t6 in r9-r14 */
                     "xorl %%r13d, %%r13d\n\t"
                     "movq 0(%%rsi), %%rdx\n\t"
                     "mulxq 8(%%rsi), %%r9, %%r10\n\t"
                     "mulxq 16(%%rsi), %%rax, %%r11\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "mulxq 24(%%rsi), %%rax, %%r12\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "movq 8(%%rsi), %%rdx\n\t"
                     "mulxq 16(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%r13, %%r12\n\t"
                     "adoxq %%rax, %%r11\n\t"
                     "adoxq %%rbx, %%r12\n\t"
                     "mulxq 24(%%rsi), %%rax, %%r13\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "movq 16(%%rsi), %%rdx\n\t"
                     "mulxq 24(%%rsi), %%rax, %%r14\n\t"
                     "adoxq %%rax, %%r13\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r14\n\t"
                     /* doubled, plus the squares: t0..t7 in r8-r15 */
                     "movq 0(%%rsi), %%rdx\n\t"
                     "mulxq %%rdx, %%r8, %%rax\n\t"
                     "adcxq %%r9, %%r9\n\t"
                     "adoxq %%rax, %%r9\n\t"
                     "movq 8(%%rsi), %%rdx\n\t"
                     "mulxq %%rdx, %%rax, %%rbx\n\t"
                     "adcxq %%r10, %%r10\n\t"
                     "adoxq %%rax, %%r10\n\t"
                     "adcxq %%r11, %%r11\n\t"
                     "adoxq %%rbx, %%r11\n\t"
                     "movq 16(%%rsi), %%rdx\n\t"
                     "mulxq %%rdx, %%rax, %%rbx\n\t"
                     "adcxq %%r12, %%r12\n\t"
                     "adoxq %%rax, %%r12\n\t"
                     "adcxq %%r13, %%r13\n\t"
                     "adoxq %%rbx, %%r13\n\t"
                     "movq 24(%%rsi), %%rdx\n\t"
                     "mulxq %%rdx, %%rax, %%r15\n\t"
                     "adcxq %%r14, %%r14\n\t"
                     "adoxq %%rax, %%r14\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r15\n\t"
                     "adoxq %%rax, %%r15\n\t" MPX_PM_FOLD4
                     :
                     : "S"(a), "D"(r), [c] "x"(c)
                     : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
                       "memory");
}

/* Limb i of s = L + c H for the 8-limb kernel: H_i (register) times c, plus L_i (from t at rdi)
 * into H_i's register, plus the high half of the previous limb's product. */
#define MPX_PM_FOLD8(i, H, HI_NEW, HI_OLD)                                                                   \
    "mulxq " H ", %%rax, " HI_NEW "\n\t"                                                                     \
    "movq 8*" #i "(%%rdi), " H "\n\t"                                                                        \
    "adcxq %%rax, " H "\n\t"                                                                                 \
    "adoxq " HI_OLD ", " H "\n\t"

/*
 * r = a b mod p for p = 2^512 - c, c < 2^32, and any a, b below 2^512: the product of mul8, whose
 * low half goes to the scratch t (8 limbs, not overlapping a, b or r) while the high half stays in
 * registers, then the reduction of pm_reduce8 on it. r may be a or b.
 */
MPX_INLINE void pm_mul8(uint64_t *r, const uint64_t *a, const uint64_t *b, uint64_t c, uint64_t *t)
{
    __asm__ volatile(
        MPX_COPY(1) MPX_COPY(2) MPX_COPY(3) MPX_COPY(4) MPX_COPY(5) MPX_COPY(6) MPX_COPY(
            7) "movq (%%rdx), %%rdx\n\t"
               "xorl %%eax, %%eax\n\t"
               "mulxq (%%rsi), " MPX_R0 ", " MPX_R1
               "\n\t" MPX_FIRST(1, MPX_R1, MPX_R2) MPX_FIRST(2, MPX_R2, MPX_R3) MPX_FIRST(3, MPX_R3, MPX_R4)
                   MPX_FIRST(4, MPX_R4, MPX_R5) MPX_FIRST(5, MPX_R5, MPX_R6) MPX_FIRST(6, MPX_R6, MPX_R7)
                       MPX_FIRST(7, MPX_R7,
                                 MPX_R8) "adcq $0, " MPX_R8 "\n\t"
                                         "movq " MPX_R0
                                         ", (%%rdi)\n\t" MPX_ROW8(1, MPX_R1, MPX_R2, MPX_R3, MPX_R4, MPX_R5,
                                                                  MPX_R6, MPX_R7, MPX_R8, MPX_R0)
                                             MPX_ROW8(2, MPX_R2, MPX_R3, MPX_R4, MPX_R5, MPX_R6, MPX_R7,
                                                      MPX_R8, MPX_R0,
                                                      MPX_R1) MPX_ROW8(3, MPX_R3, MPX_R4, MPX_R5, MPX_R6,
                                                                       MPX_R7, MPX_R8, MPX_R0, MPX_R1, MPX_R2)
                                                 MPX_ROW8(4, MPX_R4, MPX_R5, MPX_R6, MPX_R7, MPX_R8, MPX_R0,
                                                          MPX_R1, MPX_R2, MPX_R3)
                                                     MPX_ROW8(5, MPX_R5, MPX_R6, MPX_R7, MPX_R8, MPX_R0,
                                                              MPX_R1, MPX_R2, MPX_R3, MPX_R4)
                                                         MPX_ROW8(6, MPX_R6, MPX_R7, MPX_R8, MPX_R0, MPX_R1,
                                                                  MPX_R2, MPX_R3, MPX_R4, MPX_R5)
                                                             MPX_ROW8(7, MPX_R7, MPX_R8, MPX_R0, MPX_R1,
                                                                      MPX_R2, MPX_R3, MPX_R4, MPX_R5, MPX_R6)
        /* H = rcx, r8-r14; r15 is free */
        "movq %[c], %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq %%rcx, %%rax, %%rbx\n\t"
        "movq 0(%%rdi), %%rcx\n\t"
        "adcxq %%rax, %%rcx\n\t" MPX_PM_FOLD8(1, "%%r8", "%%r15", "%%rbx")
            MPX_PM_FOLD8(2, "%%r9", "%%rbx", "%%r15") MPX_PM_FOLD8(3, "%%r10", "%%r15", "%%rbx")
                MPX_PM_FOLD8(4, "%%r11", "%%rbx", "%%r15") MPX_PM_FOLD8(5, "%%r12", "%%r15", "%%rbx")
                    MPX_PM_FOLD8(6, "%%r13", "%%rbx", "%%r15") MPX_PM_FOLD8(7, "%%r14", "%%r15", "%%rbx")
        /* s = rcx, r8-r14 with r15 above it */
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%r15\n\t"
        "adoxq %%rax, %%r15\n\t"
        "incq %%r15\n\t"
        "mulxq %%r15, %%rax, %%rbx\n\t"
        "addq %%rax, %%rcx\n\t"
        "adcq %%rbx, %%r8\n\t"
        "adcq $0, %%r9\n\t"
        "adcq $0, %%r10\n\t"
        "adcq $0, %%r11\n\t"
        "adcq $0, %%r12\n\t"
        "adcq $0, %%r13\n\t"
        "adcq $0, %%r14\n\t"
        "sbbq %%rax, %%rax\n\t"
        "notq %%rax\n\t"
        "andq %%rdx, %%rax\n\t"
        "subq %%rax, %%rcx\n\t"
        "sbbq $0, %%r8\n\t"
        "sbbq $0, %%r9\n\t"
        "sbbq $0, %%r10\n\t"
        "sbbq $0, %%r11\n\t"
        "sbbq $0, %%r12\n\t"
        "sbbq $0, %%r13\n\t"
        "sbbq $0, %%r14\n\t"
        "movq %[r], %%rsi\n\t"
        "movq %%rcx, 0(%%rsi)\n\tmovq %%r8, 8(%%rsi)\n\tmovq %%r9, 16(%%rsi)\n\tmovq %%r10, 24(%%rsi)\n\t"
        "movq %%r11, 32(%%rsi)\n\tmovq %%r12, 40(%%rsi)\n\tmovq %%r13, 48(%%rsi)\n\tmovq %%r14, 56(%%rsi)\n\t"
        : "+d"(b), "+S"(a)
        : "D"(t), [r] "x"(r), [c] "x"(c)
        : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

/*
 * r = t mod p for p = 2^(64N - 1) + c, c < 2^32, with c2 = 2c (the value of mpfixed::pp_reduce):
 * D = L - 2c H, the subtraction adding the complement of each limb of 2c H on the carry chain;
 * E = D + k 2c for what fell below 2^(64N); a carry out of E adds p - 2c instead; the result
 * below 2p then loses p unless that borrows (kept by conditional moves).
 */
inline void pp_reduce4(uint64_t *r, const uint64_t *t, uint64_t c2)
{
    __asm__ volatile("xorl %%eax, %%eax\n\t" MPX_LOAD_LO "stc\n\t"
                     "mulxq 32(%%rsi), %%rax, %%rbx\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "mulxq 40(%%rsi), %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "mulxq 48(%%rsi), %%rax, %%rbx\n\t"
                     "adoxq %%rcx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "movl $0, %%eax\n\t"
                     "adoxq %%rax, %%rcx\n\t"
                     "cmc\n\t"
                     "adcq $0, %%rcx\n\t"
                     "mulxq %%rcx, %%rax, %%rbx\n\t"
                     "addq %%rax, %%r8\n\t"
                     "adcq %%rbx, %%r9\n\t"
                     "adcq $0, %%r10\n\t"
                     "adcq $0, %%r11\n\t"
                     "sbbq %%rax, %%rax\n\t"
                     "movq %%rdx, %%rbx\n\t"
                     "shrq $1, %%rbx\n\t"
                     "negq %%rbx\n\t"
                     "andq %%rax, %%rbx\n\t"
                     "movabsq $0x7fffffffffffffff, %%rcx\n\t"
                     "andq %%rax, %%rcx\n\t"
                     "addq %%rbx, %%r8\n\t"
                     "adcq %%rax, %%r9\n\t"
                     "adcq %%rax, %%r10\n\t"
                     "adcq %%rcx, %%r11\n\t"
                     "movq %%rdx, %%rbx\n\t"
                     "shrq $1, %%rbx\n\t"
                     "movabsq $0x8000000000000000, %%rcx\n\t"
                     "movq %%r8, %%rax\n\t"
                     "subq %%rbx, %%rax\n\t"
                     "movq %%rax, 0(%%rdi)\n\t"
                     "movq %%r9, %%rax\n\t"
                     "sbbq $0, %%rax\n\t"
                     "movq %%rax, 8(%%rdi)\n\t"
                     "movq %%r10, %%rax\n\t"
                     "sbbq $0, %%rax\n\t"
                     "movq %%rax, 16(%%rdi)\n\t"
                     "movq %%r11, %%rax\n\t"
                     "sbbq %%rcx, %%rax\n\t"
                     "movq %%rax, 24(%%rdi)\n\t" MPX_CMOVC(0, "%%r8") MPX_CMOVC(1, "%%r9")
                         MPX_CMOVC(2, "%%r10") MPX_CMOVC(3, "%%r11")
                     : "+d"(c2)
                     : "S"(t), "D"(r)
                     : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "cc", "memory");
}

inline void pp_reduce8(uint64_t *r, const uint64_t *t, uint64_t c2)
{
    __asm__ volatile("xorl %%eax, %%eax\n\t" MPX_LOAD_LO MPX_LOAD_HI "stc\n\t"
                     "mulxq 64(%%rsi), %%rax, %%rbx\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "mulxq 72(%%rsi), %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "mulxq 80(%%rsi), %%rax, %%rbx\n\t"
                     "adoxq %%rcx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "mulxq 88(%%rsi), %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "mulxq 96(%%rsi), %%rax, %%rbx\n\t"
                     "adoxq %%rcx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "mulxq 104(%%rsi), %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "mulxq 112(%%rsi), %%rax, %%rbx\n\t"
                     "adoxq %%rcx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r14\n\t"
                     "mulxq 120(%%rsi), %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%rax\n\t"
                     "notq %%rax\n\t"
                     "adcxq %%rax, %%r15\n\t"
                     "movl $0, %%eax\n\t"
                     "adoxq %%rax, %%rcx\n\t"
                     "cmc\n\t"
                     "adcq $0, %%rcx\n\t"
                     "mulxq %%rcx, %%rax, %%rbx\n\t"
                     "addq %%rax, %%r8\n\t"
                     "adcq %%rbx, %%r9\n\t"
                     "adcq $0, %%r10\n\t"
                     "adcq $0, %%r11\n\t"
                     "adcq $0, %%r12\n\t"
                     "adcq $0, %%r13\n\t"
                     "adcq $0, %%r14\n\t"
                     "adcq $0, %%r15\n\t"
                     "sbbq %%rax, %%rax\n\t"
                     "movq %%rdx, %%rbx\n\t"
                     "shrq $1, %%rbx\n\t"
                     "negq %%rbx\n\t"
                     "andq %%rax, %%rbx\n\t"
                     "movabsq $0x7fffffffffffffff, %%rcx\n\t"
                     "andq %%rax, %%rcx\n\t"
                     "addq %%rbx, %%r8\n\t"
                     "adcq %%rax, %%r9\n\t"
                     "adcq %%rax, %%r10\n\t"
                     "adcq %%rax, %%r11\n\t"
                     "adcq %%rax, %%r12\n\t"
                     "adcq %%rax, %%r13\n\t"
                     "adcq %%rax, %%r14\n\t"
                     "adcq %%rcx, %%r15\n\t"
                     "movq %%rdx, %%rbx\n\t"
                     "shrq $1, %%rbx\n\t"
                     "movabsq $0x8000000000000000, %%rcx\n\t"
                     "movq %%r8, %%rax\n\t"
                     "subq %%rbx, %%rax\n\t"
                     "movq %%rax, 0(%%rdi)\n\t"
                     "movq %%r9, %%rax\n\t"
                     "sbbq $0, %%rax\n\t"
                     "movq %%rax, 8(%%rdi)\n\t"
                     "movq %%r10, %%rax\n\t"
                     "sbbq $0, %%rax\n\t"
                     "movq %%rax, 16(%%rdi)\n\t"
                     "movq %%r11, %%rax\n\t"
                     "sbbq $0, %%rax\n\t"
                     "movq %%rax, 24(%%rdi)\n\t"
                     "movq %%r12, %%rax\n\t"
                     "sbbq $0, %%rax\n\t"
                     "movq %%rax, 32(%%rdi)\n\t"
                     "movq %%r13, %%rax\n\t"
                     "sbbq $0, %%rax\n\t"
                     "movq %%rax, 40(%%rdi)\n\t"
                     "movq %%r14, %%rax\n\t"
                     "sbbq $0, %%rax\n\t"
                     "movq %%rax, 48(%%rdi)\n\t"
                     "movq %%r15, %%rax\n\t"
                     "sbbq %%rcx, %%rax\n\t"
                     "movq %%rax, 56(%%rdi)\n\t" MPX_CMOVC(0, "%%r8") MPX_CMOVC(1, "%%r9")
                         MPX_CMOVC(2, "%%r10") MPX_CMOVC(3, "%%r11") MPX_CMOVC(4, "%%r12")
                             MPX_CMOVC(5, "%%r13") MPX_CMOVC(6, "%%r14") MPX_CMOVC(7, "%%r15")
                     : "+d"(c2)
                     : "S"(t), "D"(r)
                     : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
                       "memory");
}

/*
 * r = a b / 2^256 mod p for a, b < p (4 limbs; m points to p[4] followed by n0 = -p^-1 mod 2^64):
 * Montgomery multiplication with the product and the reduction interleaved row by row (CIOS,
 * Koc, Acar, Kaliski 1996) in a window of six registers, then one masked subtraction of p.
 */
inline void mont_mul4(uint64_t *r, const uint64_t *a, const uint64_t *b, const uint64_t *m)
{
    __asm__ volatile("xorl %%r8d, %%r8d\n\t"
                     "xorl %%r9d, %%r9d\n\t"
                     "xorl %%r10d, %%r10d\n\t"
                     "xorl %%r11d, %%r11d\n\t"
                     "xorl %%r12d, %%r12d\n\t"
                     "movq 0(%[b]), %%rdx\n\t"
                     "xorl %%r13d, %%r13d\n\t"
                     "mulxq 0(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%r14, %%r9\n\t"
                     "mulxq 8(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%r14, %%r10\n\t"
                     "mulxq 16(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%r14, %%r11\n\t"
                     "mulxq 24(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%r14, %%r12\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%rax, %%r13\n\t"
                     "movq %%r8, %%rdx\n\t"
                     "imulq 32(%[m]), %%rdx\n\t"
                     "xorl %%eax, %%eax\n\t"
                     "mulxq 0(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%r14, %%r9\n\t"
                     "mulxq 8(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%r14, %%r10\n\t"
                     "mulxq 16(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%r14, %%r11\n\t"
                     "mulxq 24(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%r14, %%r12\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%rax, %%r13\n\t"
                     "movq 8(%[b]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%r14, %%r10\n\t"
                     "mulxq 8(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%r14, %%r11\n\t"
                     "mulxq 16(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%r14, %%r12\n\t"
                     "mulxq 24(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%r14, %%r13\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%rax, %%r8\n\t"
                     "movq %%r9, %%rdx\n\t"
                     "imulq 32(%[m]), %%rdx\n\t"
                     "xorl %%eax, %%eax\n\t"
                     "mulxq 0(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%r14, %%r10\n\t"
                     "mulxq 8(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%r14, %%r11\n\t"
                     "mulxq 16(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%r14, %%r12\n\t"
                     "mulxq 24(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%r14, %%r13\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%rax, %%r8\n\t"
                     "movq 16(%[b]), %%rdx\n\t"
                     "xorl %%r9d, %%r9d\n\t"
                     "mulxq 0(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%r14, %%r11\n\t"
                     "mulxq 8(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%r14, %%r12\n\t"
                     "mulxq 16(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%r14, %%r13\n\t"
                     "mulxq 24(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%r14, %%r8\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%rax, %%r9\n\t"
                     "movq %%r10, %%rdx\n\t"
                     "imulq 32(%[m]), %%rdx\n\t"
                     "xorl %%eax, %%eax\n\t"
                     "mulxq 0(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%r14, %%r11\n\t"
                     "mulxq 8(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%r14, %%r12\n\t"
                     "mulxq 16(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%r14, %%r13\n\t"
                     "mulxq 24(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%r14, %%r8\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%rax, %%r9\n\t"
                     "movq 24(%[b]), %%rdx\n\t"
                     "xorl %%r10d, %%r10d\n\t"
                     "mulxq 0(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%r14, %%r12\n\t"
                     "mulxq 8(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%r14, %%r13\n\t"
                     "mulxq 16(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%r14, %%r8\n\t"
                     "mulxq 24(%[a]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%r14, %%r9\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%rax, %%r10\n\t"
                     "movq %%r11, %%rdx\n\t"
                     "imulq 32(%[m]), %%rdx\n\t"
                     "xorl %%eax, %%eax\n\t"
                     "mulxq 0(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%r14, %%r12\n\t"
                     "mulxq 8(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%r14, %%r13\n\t"
                     "mulxq 16(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%r14, %%r8\n\t"
                     "mulxq 24(%[m]), %%rax, %%r14\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%r14, %%r9\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%rax, %%r10\n\t"
                     "movq %%r12, %%rax\n\t"
                     "movq %%r13, %%rdx\n\t"
                     "movq %%r8, %%r14\n\t"
                     "movq %%r9, %%r15\n\t"
                     "subq 0(%[m]), %%rax\n\t"
                     "sbbq 8(%[m]), %%rdx\n\t"
                     "sbbq 16(%[m]), %%r14\n\t"
                     "sbbq 24(%[m]), %%r15\n\t"
                     "sbbq $0, %%r10\n\t"
                     "cmovncq %%rax, %%r12\n\t"
                     "cmovncq %%rdx, %%r13\n\t"
                     "cmovncq %%r14, %%r8\n\t"
                     "cmovncq %%r15, %%r9\n\t"
                     "movq %%r12, 0(%[r])\n\t"
                     "movq %%r13, 8(%[r])\n\t"
                     "movq %%r8, 16(%[r])\n\t"
                     "movq %%r9, 24(%[r])\n\t"
                     :
                     : [a] "r"(a), [b] "r"(b), [m] "r"(m), [r] "r"(r)
                     : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

/* Squaring, last pass, limb pair 2k, 2k + 1: doubled (CF chain) plus a[k]^2 (OF chain). */
#define MPX_DIAG(k)                                                                                          \
    "movq 8*" #k "(%%rsi), %%rdx\n\t"                                                                        \
    "mulxq %%rdx, %%rax, %%rbx\n\t"                                                                          \
    "movq 16*" #k "(%%rdi), %%r8\n\t"                                                                        \
    "movq 16*" #k "+8(%%rdi), %%r9\n\t"                                                                      \
    "adcxq %%r8, %%r8\n\t"                                                                                   \
    "adcxq %%r9, %%r9\n\t"                                                                                   \
    "adoxq %%rax, %%r8\n\t"                                                                                  \
    "adoxq %%rbx, %%r9\n\t"                                                                                  \
    "movq %%r8, 16*" #k "(%%rdi)\n\t"                                                                        \
    "movq %%r9, 16*" #k "+8(%%rdi)\n\t"

/* r = a^2, 4 limbs: the products a[i] a[j] (i < j) once, row by row, then doubled while the squares
 * a[k]^2 are added (the doubling on the CF chain, the squares on the OF chain). r must not overlap a. */
inline void sqr4(uint64_t *r, const uint64_t *a)
{
    __asm__ volatile("movq $0, (%%rdi)\n\t"
                     "xorl %%r9d, %%r9d\n\t"
                     "xorl %%r10d, %%r10d\n\t"
                     "xorl %%r11d, %%r11d\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "movq 0(%%rsi), %%rdx\n\t"
                     "mulxq 8(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%rbx, %%r10\n\t"
                     "mulxq 16(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%rbx, %%r11\n\t"
                     "mulxq 24(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%rbx, %%r8\n\t"
                     "adcq $0, %%r8\n\t"
                     "movq %%r9, 8(%%rdi)\n\t"
                     "movq %%r10, 16(%%rdi)\n\t"
                     "xorl %%r12d, %%r12d\n\t"
                     "movq 8(%%rsi), %%rdx\n\t"
                     "mulxq 16(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%rbx, %%r8\n\t"
                     "mulxq 24(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%rbx, %%r12\n\t"
                     "adcq $0, %%r12\n\t"
                     "movq %%r11, 24(%%rdi)\n\t"
                     "movq %%r8, 32(%%rdi)\n\t"
                     "xorl %%r9d, %%r9d\n\t"
                     "movq 16(%%rsi), %%rdx\n\t"
                     "mulxq 24(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%rbx, %%r9\n\t"
                     "adcq $0, %%r9\n\t"
                     "movq %%r12, 40(%%rdi)\n\t"
                     "movq %%r9, 48(%%rdi)\n\t"
                     "movq $0, 56(%%rdi)\n\t"
                     "xorl %%eax, %%eax\n\t" MPX_DIAG(0) MPX_DIAG(1) MPX_DIAG(2) MPX_DIAG(3)
                     :
                     : "S"(a), "D"(r)
                     : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "cc", "memory");
}

/* r = a^2, 8 limbs: the products a[i] a[j] (i < j) once, row by row, then doubled while the squares
 * a[k]^2 are added (the doubling on the CF chain, the squares on the OF chain). r must not overlap a. */
inline void sqr8(uint64_t *r, const uint64_t *a)
{
    __asm__ volatile("movq $0, (%%rdi)\n\t"
                     "xorl %%r9d, %%r9d\n\t"
                     "xorl %%r10d, %%r10d\n\t"
                     "xorl %%r11d, %%r11d\n\t"
                     "xorl %%r12d, %%r12d\n\t"
                     "xorl %%r13d, %%r13d\n\t"
                     "xorl %%r14d, %%r14d\n\t"
                     "xorl %%r15d, %%r15d\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "movq 0(%%rsi), %%rdx\n\t"
                     "mulxq 8(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%rbx, %%r10\n\t"
                     "mulxq 16(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%rbx, %%r11\n\t"
                     "mulxq 24(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%rbx, %%r12\n\t"
                     "mulxq 32(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%rbx, %%r13\n\t"
                     "mulxq 40(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%rbx, %%r14\n\t"
                     "mulxq 48(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r14\n\t"
                     "adoxq %%rbx, %%r15\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r15\n\t"
                     "adoxq %%rbx, %%r8\n\t"
                     "adcq $0, %%r8\n\t"
                     "movq %%r9, 8(%%rdi)\n\t"
                     "movq %%r10, 16(%%rdi)\n\t"
                     "xorl %%ecx, %%ecx\n\t"
                     "movq 8(%%rsi), %%rdx\n\t"
                     "mulxq 16(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%rbx, %%r12\n\t"
                     "mulxq 24(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%rbx, %%r13\n\t"
                     "mulxq 32(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%rbx, %%r14\n\t"
                     "mulxq 40(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r14\n\t"
                     "adoxq %%rbx, %%r15\n\t"
                     "mulxq 48(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r15\n\t"
                     "adoxq %%rbx, %%r8\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%rbx, %%rcx\n\t"
                     "adcq $0, %%rcx\n\t"
                     "movq %%r11, 24(%%rdi)\n\t"
                     "movq %%r12, 32(%%rdi)\n\t"
                     "xorl %%r9d, %%r9d\n\t"
                     "movq 16(%%rsi), %%rdx\n\t"
                     "mulxq 24(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r13\n\t"
                     "adoxq %%rbx, %%r14\n\t"
                     "mulxq 32(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r14\n\t"
                     "adoxq %%rbx, %%r15\n\t"
                     "mulxq 40(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r15\n\t"
                     "adoxq %%rbx, %%r8\n\t"
                     "mulxq 48(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%rbx, %%rcx\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%r9\n\t"
                     "adcq $0, %%r9\n\t"
                     "movq %%r13, 40(%%rdi)\n\t"
                     "movq %%r14, 48(%%rdi)\n\t"
                     "xorl %%r10d, %%r10d\n\t"
                     "movq 24(%%rsi), %%rdx\n\t"
                     "mulxq 32(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r15\n\t"
                     "adoxq %%rbx, %%r8\n\t"
                     "mulxq 40(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r8\n\t"
                     "adoxq %%rbx, %%rcx\n\t"
                     "mulxq 48(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%r9\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%rbx, %%r10\n\t"
                     "adcq $0, %%r10\n\t"
                     "movq %%r15, 56(%%rdi)\n\t"
                     "movq %%r8, 64(%%rdi)\n\t"
                     "xorl %%r11d, %%r11d\n\t"
                     "movq 32(%%rsi), %%rdx\n\t"
                     "mulxq 40(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%rcx\n\t"
                     "adoxq %%rbx, %%r9\n\t"
                     "mulxq 48(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r9\n\t"
                     "adoxq %%rbx, %%r10\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%rbx, %%r11\n\t"
                     "adcq $0, %%r11\n\t"
                     "movq %%rcx, 72(%%rdi)\n\t"
                     "movq %%r9, 80(%%rdi)\n\t"
                     "xorl %%r12d, %%r12d\n\t"
                     "movq 40(%%rsi), %%rdx\n\t"
                     "mulxq 48(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r10\n\t"
                     "adoxq %%rbx, %%r11\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r11\n\t"
                     "adoxq %%rbx, %%r12\n\t"
                     "adcq $0, %%r12\n\t"
                     "movq %%r10, 88(%%rdi)\n\t"
                     "movq %%r11, 96(%%rdi)\n\t"
                     "xorl %%r13d, %%r13d\n\t"
                     "movq 48(%%rsi), %%rdx\n\t"
                     "mulxq 56(%%rsi), %%rax, %%rbx\n\t"
                     "adcxq %%rax, %%r12\n\t"
                     "adoxq %%rbx, %%r13\n\t"
                     "adcq $0, %%r13\n\t"
                     "movq %%r12, 104(%%rdi)\n\t"
                     "movq %%r13, 112(%%rdi)\n\t"
                     "movq $0, 120(%%rdi)\n\t"
                     "xorl %%eax, %%eax\n\t" MPX_DIAG(0) MPX_DIAG(1) MPX_DIAG(2) MPX_DIAG(3) MPX_DIAG(4)
                         MPX_DIAG(5) MPX_DIAG(6) MPX_DIAG(7)
                     :
                     : "S"(a), "D"(r)
                     : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rcx", "cc",
                       "memory");
}

#undef MPX_FIRST
#undef MPX_PM_FOLD4
#undef MPX_PM_ROW4
#undef MPX_PM_FOLD8
#undef MPX_INLINE
#undef MPX_LOAD_LO
#undef MPX_LOAD_HI
#undef MPX_STORE_LO
#undef MPX_STORE_HI
#undef MPX_CMOVC
#undef MPX_DIAG
#undef MPX_COPY
#undef MPX_STEP
#undef MPX_ROW4
#undef MPX_ROW8
#undef MPX_R0
#undef MPX_R1
#undef MPX_R2
#undef MPX_R3
#undef MPX_R4
#undef MPX_R5
#undef MPX_R6
#undef MPX_R7
#undef MPX_R8
#undef MPX_RD_START
#undef MPX_RD_STEP
#undef MPX_RD_END
#undef MPX_RD_ROW4
#undef MPX_RD_ROW8
#undef MPX_MR_ROW
#undef MPX_FINAL_SUB8
#undef MPX_MM_MUL
#undef MPX_MM_ROW

} // namespace x86
} // namespace mpfixed

#endif /* __x86_64__ */

#endif
