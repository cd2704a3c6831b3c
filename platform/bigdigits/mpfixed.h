/*
 * Fixed-size multiple-precision arithmetic on 64-bit limbs, least significant limb first: the fast
 * paths behind the BigDigits kit for 256-bit (9-word) and 512-bit (17-word) numbers and the field
 * arithmetic of the elliptic-curve code.
 *
 * - schoolbook multiplication and squaring into double length;
 * - Montgomery multiplication (REDC, Montgomery 1985) for any odd modulus below 2^(64N);
 * - reduction modulo 2^(64N) - c and 2^(64N - 1) + c with c below 2^32 (folding the upper half
 *   back with 2^(64N) = c, respectively -2c);
 * - modular inversion by constant-time divsteps (Bernstein, Yang 2019);
 * - long division with a precomputed reciprocal of the top divisor limb (Knuth, TAOCP vol. 2,
 *   4.3.1, algorithm D; the 2-by-1 step of Moller and Granlund, "Improved division by invariant
 *   integers", 2011, algorithm 4), and for the remainder of 2N by N limbs a fixed-size version with
 *   their 3-by-2 step (algorithms 5 and 6).
 *
 * Apart from the division, which serves public values, nothing branches on the value of its
 * operands: conditional subtractions are masked.
 *
 * On x86-64 processors with BMI2 and ADX the 4- and 8-limb products, squares and reductions run
 * on the kernels of mpfixed_x86.h (for 8 limbs: Montgomery multiplication with product and
 * reduction interleaved when p < 2^511, else a product followed by a reduction in registers);
 * use_adx, set once from the processor's features, chooses them, and both paths give the same
 * results.
 */
#ifndef BIGDIGITS_MPFIXED_H
#define BIGDIGITS_MPFIXED_H

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__x86_64__)
#include "mpfixed_x86.h"

#include <x86intrin.h>
#endif

/* Small helpers of the inner loops: inlined whatever the call count. */
#if defined(__GNUC__)
#define MPFIXED_INLINE inline __attribute__((always_inline))
#else
#define MPFIXED_INLINE inline
#endif

namespace mpfixed
{

using limb = uint64_t;
using dlimb = unsigned __int128;

/* True when the processor has mulx, adcx and adox (CPUID leaf 7: EBX bits 8 and 19; read
 * directly, as clang's __builtin_cpu_supports knows no "adx"). */
inline bool cpu_has_adx()
{
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;
#else
    return false;
#endif
}

/* Whether the 4- and 8-limb products and reductions use the BMI2/ADX kernels. Set at start-up from
 * the processor; tests clear it to run the portable code on the same processor. */
inline bool use_adx = cpu_has_adx();

/* Reads 2N little-endian 32-bit words into N limbs. */
template <size_t N> inline void load_words(limb r[N], const uint32_t *w)
{
    for (size_t i = 0; i < N; i++) {
        r[i] = (limb)w[2 * i] | ((limb)w[2 * i + 1] << 32);
    }
}

/* Writes N limbs as 2N little-endian 32-bit words. */
template <size_t N> inline void store_words(uint32_t *w, const limb a[N])
{
    for (size_t i = 0; i < N; i++) {
        w[2 * i] = (uint32_t)a[i];
        w[2 * i + 1] = (uint32_t)(a[i] >> 32);
    }
}

/*
 * Keeps v in a general register. Limbs are mostly written one at a time, by carry chains and the
 * assembly kernels; a vector load of two of them right after their stores cannot be forwarded
 * from the store buffer and stalls, so copies and selections move limbs one by one.
 */
inline limb in_register(limb v)
{
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

template <size_t N> inline void copy(limb r[N], const limb a[N])
{
    for (size_t i = 0; i < N; i++) {
        r[i] = in_register(a[i]);
    }
}

template <size_t N> inline bool is_zero(const limb a[N])
{
    limb acc = 0;
    for (size_t i = 0; i < N; i++) {
        acc |= a[i];
    }
    return acc == 0;
}

template <size_t N> inline bool equal(const limb a[N], const limb b[N])
{
    limb acc = 0;
    for (size_t i = 0; i < N; i++) {
        acc |= a[i] ^ b[i];
    }
    return acc == 0;
}

/* Carry and borrow steps: the x86-64 intrinsics give adc and sbb chains. */
MPFIXED_INLINE limb addc(limb a, limb b, limb carry, limb *out)
{
#if defined(__x86_64__)
    unsigned long long r;
    const unsigned char c = _addcarry_u64((unsigned char)carry, a, b, &r);
    *out = r;
    return c;
#else
    const dlimb s = (dlimb)a + b + carry;
    *out = (limb)s;
    return (limb)(s >> 64);
#endif
}

MPFIXED_INLINE limb subb(limb a, limb b, limb borrow, limb *out)
{
#if defined(__x86_64__)
    unsigned long long r;
    const unsigned char c = _subborrow_u64((unsigned char)borrow, a, b, &r);
    *out = r;
    return c;
#else
    const dlimb d = (dlimb)a - b - borrow;
    *out = (limb)d;
    return (limb)(d >> 64) & 1;
#endif
}

/* r = a + b; returns the carry. */
template <size_t N> MPFIXED_INLINE limb add(limb r[N], const limb a[N], const limb b[N])
{
    limb c = 0;
    for (size_t i = 0; i < N; i++) {
        c = addc(a[i], b[i], c, &r[i]);
    }
    return c;
}

/* r = a - b; returns the borrow. */
template <size_t N> MPFIXED_INLINE limb sub(limb r[N], const limb a[N], const limb b[N])
{
    limb borrow = 0;
    for (size_t i = 0; i < N; i++) {
        borrow = subb(a[i], b[i], borrow, &r[i]);
    }
    return borrow;
}

/* r = mask ? a : b, mask all ones or zero. */
template <size_t N> MPFIXED_INLINE void select(limb r[N], limb mask, const limb a[N], const limb b[N])
{
    for (size_t i = 0; i < N; i++) {
        r[i] = (in_register(a[i]) & mask) | (in_register(b[i]) & ~mask);
    }
}

/* r = a * b (2N limbs); r must not overlap a or b. */
template <size_t N> inline void mul_portable(limb r[2 * N], const limb a[N], const limb b[N])
{
    limb c = 0;
    for (size_t j = 0; j < N; j++) {
        const dlimb t = (dlimb)a[0] * b[j] + c;
        r[j] = (limb)t;
        c = (limb)(t >> 64);
    }
    r[N] = c;
    for (size_t i = 1; i < N; i++) {
        c = 0;
        for (size_t j = 0; j < N; j++) {
            const dlimb t = (dlimb)a[i] * b[j] + r[i + j] + c;
            r[i + j] = (limb)t;
            c = (limb)(t >> 64);
        }
        r[i + N] = c;
    }
}

/* r = a^2 (2N limbs): the cross products once, doubled, then the squares. */
template <size_t N> inline void sqr_portable(limb r[2 * N], const limb a[N])
{
    for (size_t i = 0; i < 2 * N; i++) {
        r[i] = 0;
    }
    for (size_t i = 0; i + 1 < N; i++) {
        limb c = 0;
        for (size_t j = i + 1; j < N; j++) {
            const dlimb t = (dlimb)a[i] * a[j] + r[i + j] + c;
            r[i + j] = (limb)t;
            c = (limb)(t >> 64);
        }
        r[i + N] = c;
    }
    limb top = 0;
    for (size_t i = 0; i < 2 * N; i++) {
        const limb v = r[i];
        r[i] = (v << 1) | top;
        top = v >> 63;
    }
    limb c = 0;
    for (size_t i = 0; i < N; i++) {
        const dlimb s = (dlimb)a[i] * a[i];
        dlimb lo = (dlimb)r[2 * i] + (limb)s + c;
        r[2 * i] = (limb)lo;
        dlimb hi = (dlimb)r[2 * i + 1] + (limb)(s >> 64) + (limb)(lo >> 64);
        r[2 * i + 1] = (limb)hi;
        c = (limb)(hi >> 64);
    }
}

/* r = a * b (2N limbs); r must not overlap a or b. */
template <size_t N> MPFIXED_INLINE void mul(limb r[2 * N], const limb a[N], const limb b[N])
{
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            x86::mul4(r, a, b);
            return;
        }
    } else if constexpr (N == 8) {
        if (use_adx) {
            x86::mul8(r, a, b);
            return;
        }
    }
#endif
    mul_portable<N>(r, a, b);
}

/* r = a^2 (2N limbs); r must not overlap a. */
template <size_t N> MPFIXED_INLINE void sqr(limb r[2 * N], const limb a[N])
{
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            x86::sqr4(r, a);
            return;
        }
    } else if constexpr (N == 8) {
        if (use_adx) {
            x86::sqr8(r, a);
            return;
        }
    }
#endif
    sqr_portable<N>(r, a);
}

/* Modular addition and subtraction of reduced operands (0 <= a, b < p). */
template <size_t N> MPFIXED_INLINE void mod_add(limb r[N], const limb a[N], const limb b[N], const limb p[N])
{
    limb s[N], d[N];
    const limb carry = add<N>(s, a, b);
    const limb borrow = sub<N>(d, s, p);
    /* Keep s only when it neither overflowed nor reached p. */
    select<N>(r, (limb)0 - (borrow & (carry ^ 1)), s, d);
}

template <size_t N> MPFIXED_INLINE void mod_sub(limb r[N], const limb a[N], const limb b[N], const limb p[N])
{
    limb d[N], t[N];
    const limb borrow = sub<N>(d, a, b);
    add<N>(t, d, p);
    select<N>(r, (limb)0 - borrow, t, d);
}

template <size_t N> inline void divide(limb *q, limb *r, const limb *u, size_t un, const limb *v, size_t vn);

/* Montgomery arithmetic modulo an odd p < 2^(64N) with R = 2^(64N). */
template <size_t N> struct Mont {
    limb p[N];
    limb n0;     /* -p^-1 mod 2^64 */
    limb rr[N];  /* R^2 mod p */
    limb rrr[N]; /* R^3 mod p */
    limb one[N];
};

/*
 * Montgomery reduction of t (2N limbs and a zero limb t[2N], t < p 2^(64N)) in place: afterwards
 * t[N..2N-1] + t[2N] 2^(64N) = t / 2^(64N) mod p, below 2p. Row i adds u p 2^(64i) with
 * u = t[i] n0, which clears limb i; the carry out of limb i + N waits for the next row.
 */
template <size_t N> inline void redc_portable(limb t[2 * N + 1], const Mont<N> &m)
{
    limb pending = 0;
    for (size_t i = 0; i < N; i++) {
        const limb u = t[i] * m.n0;
        limb carry = 0;
        for (size_t j = 0; j < N; j++) {
            const dlimb x = (dlimb)u * m.p[j] + t[i + j] + carry;
            t[i + j] = (limb)x;
            carry = (limb)(x >> 64);
        }
        const dlimb x = (dlimb)t[i + N] + carry + pending;
        t[i + N] = (limb)x;
        pending = (limb)(x >> 64);
    }
    t[2 * N] = pending;
}

/* r = t / 2^(64N) mod p for t < p 2^(64N) (2N limbs + one zero limb; t is overwritten). */
template <size_t N> inline void redc(limb r[N], limb t[2 * N + 1], const Mont<N> &m)
{
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            x86::redc4(t, m.p);
        } else {
            redc_portable<N>(t, m);
        }
    } else if constexpr (N == 8) {
        if (use_adx) {
            x86::redc8(t, m.p);
        } else {
            redc_portable<N>(t, m);
        }
    } else {
        redc_portable<N>(t, m);
    }
#else
    redc_portable<N>(t, m);
#endif
    limb d[N];
    const limb borrow = sub<N>(d, t + N, m.p);
    /* Below 2p: subtract p unless that borrows with nothing above 2^(64N). */
    select<N>(r, (limb)0 - (borrow & (t[2 * N] ^ 1)), t + N, d);
}

/* r = a b / R mod p for a, b < p. r may be a or b. */
template <size_t N> inline void mont_mul(limb r[N], const limb a[N], const limb b[N], const Mont<N> &m)
{
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            x86::mont_mul4(r, a, b, m.p);
            return;
        }
    } else if constexpr (N == 8) {
        if (use_adx) {
            if ((m.p[N - 1] >> 63) == 0) {
                x86::mont_mul8(r, a, b, m.p);
                return;
            }
            limb t[2 * N];
            x86::mul8(t, a, b);
            x86::mont_redc8(t, m.p);
            copy<N>(r, t);
            return;
        }
    }
#endif
    limb t[2 * N + 1];
    mul<N>(t, a, b);
    t[2 * N] = 0;
    redc<N>(r, t, m);
}

template <size_t N> inline void mont_sqr(limb r[N], const limb a[N], const Mont<N> &m)
{
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            /* the interleaved multiplication beats a squaring followed by a separate reduction */
            x86::mont_mul4(r, a, a, m.p);
            return;
        }
    } else if constexpr (N == 8) {
        if (use_adx) {
            if ((m.p[N - 1] >> 63) == 0) {
                x86::mont_mul8(r, a, a, m.p);
                return;
            }
            limb t[2 * N];
            x86::sqr8(t, a);
            x86::mont_redc8(t, m.p);
            copy<N>(r, t);
            return;
        }
    }
#endif
    limb t[2 * N + 1];
    sqr<N>(t, a);
    t[2 * N] = 0;
    redc<N>(r, t, m);
}

/* Sets up m for the odd modulus p (top limb non-zero); R^2 mod p comes from 64N doublings of
 * R mod p. */
template <size_t N> inline void mont_init(Mont<N> &m, const limb p[N])
{
    copy<N>(m.p, p);
    limb inv = 1;
    for (int i = 0; i < 7; i++) {
        inv *= 2 - p[0] * inv; /* Newton step: doubles the correct low bits */
    }
    m.n0 = (limb)0 - inv;
    limb r1[N + 1] = {};
    r1[N] = 1;
    limb x[N];
    divide<N>(nullptr, x, r1, N + 1, p, N);
    copy<N>(m.one, x);
    for (size_t i = 0; i < 64 * N; i++) {
        mod_add<N>(x, x, x, p);
    }
    copy<N>(m.rr, x);
    mont_mul<N>(m.rrr, x, x, m);
}

template <size_t N> inline void to_mont(limb r[N], const limb a[N], const Mont<N> &m)
{
    mont_mul<N>(r, a, m.rr, m);
}

template <size_t N> inline void from_mont(limb r[N], const limb a[N], const Mont<N> &m)
{
    const limb one[N] = {1};
    mont_mul<N>(r, a, one, m);
}

/* r = a / 2 mod p (p odd, a < p) without a branch: p is added when a is odd. */
template <size_t N> MPFIXED_INLINE void half_mod_ct(limb r[N], const limb a[N], const limb p[N])
{
    const limb mask = (limb)0 - (a[0] & 1);
    limb carry = 0;
    limb t[N];
    for (size_t i = 0; i < N; i++) {
        carry = addc(a[i], p[i] & mask, carry, &t[i]);
    }
    for (size_t i = 0; i + 1 < N; i++) {
        r[i] = (t[i] >> 1) | (t[i + 1] << 63);
    }
    r[N - 1] = (t[N - 1] >> 1) | (carry << 63);
}

/*
 * Constant-time inversion by divsteps (Bernstein, Yang, "Fast constant-time gcd computation and
 * modular inversion", 2019): f = p, g = a, delta = 1, and divstep(delta, f, g) = (1 - delta, g,
 * (g - f) / 2) when delta > 0 and g is odd, else (1 + delta, f, (g + (g mod 2) f) / 2). After
 * ceil((49 d + 57) / 17) steps for d-bit inputs (their theorem 11.2) g = 0 and f = +-1; d and e
 * follow f and g as multiples of a modulo p (f = d a, g = e a), so a^-1 = +-d. The steps run in
 * batches of 62 on the low 64 bits of f and g, giving a 2x2 matrix that is then applied to the
 * full numbers (signed, 62 bits a limb) and, with a multiple of p making the division by 2^62
 * exact, to d and e. The number of steps is fixed and no branch depends on a.
 */
struct Divsteps {
    int64_t u, v, q, r;
};

/* 62 divsteps on the low bits of f and g; returns the transition matrix scaled by 2^62. */
inline Divsteps divsteps62(int64_t *delta, uint64_t f, uint64_t g)
{
    int64_t u = 1, v = 0, q = 0, r = 1;
    int64_t d = *delta;
    for (int i = 0; i < 62; i++) {
        const int64_t odd = -(int64_t)(g & 1);
        const int64_t swap = odd & ((-d) >> 63); /* delta > 0 and g odd */
        /* when swapping: delta = -delta, (f, g) = (g, -f), (u, v, q, r) = (q, r, -u, -v) */
        const uint64_t x = (f ^ g) & (uint64_t)swap;
        f ^= x;
        g ^= x;
        g = (g ^ (uint64_t)swap) - (uint64_t)swap;
        int64_t y = (u ^ q) & swap;
        u ^= y;
        q ^= y;
        q = (q ^ swap) - swap;
        y = (v ^ r) & swap;
        v ^= y;
        r ^= y;
        r = (r ^ swap) - swap;
        d = ((d ^ swap) - swap) + 1;
        /* g = (g + (g odd) f) / 2; the f row doubles to keep the common scale */
        g += f & (uint64_t)odd;
        q += u & odd;
        r += v & odd;
        g >>= 1;
        u = (int64_t)((uint64_t)u << 1);
        v = (int64_t)((uint64_t)v << 1);
    }
    *delta = d;
    return Divsteps{u, v, q, r};
}

constexpr int kDivLimbBits = 62;
constexpr uint64_t kDivLimbMask = ((uint64_t)1 << kDivLimbBits) - 1;
/* Limbs of 62 bits for N 64-bit limbs and a sign. */
template <size_t N> constexpr size_t div_limbs()
{
    return (64 * N) / kDivLimbBits + 1;
}

template <size_t N> inline void to_div_limbs(int64_t out[div_limbs<N>()], const limb a[N])
{
    for (size_t i = 0; i < div_limbs<N>(); i++) {
        const size_t bit = kDivLimbBits * i;
        const size_t w = bit / 64;
        const unsigned sh = (unsigned)(bit % 64);
        uint64_t v = w < N ? a[w] >> sh : 0;
        if (sh > 64 - kDivLimbBits && w + 1 < N) {
            v |= a[w + 1] << (64 - sh);
        }
        out[i] = (int64_t)(v & kDivLimbMask);
    }
}

template <size_t N> inline void from_div_limbs(limb r[N], const int64_t in[div_limbs<N>()])
{
    for (size_t i = 0; i < N; i++) {
        r[i] = 0;
    }
    for (size_t i = 0; i < div_limbs<N>(); i++) {
        const size_t bit = kDivLimbBits * i;
        const size_t w = bit / 64;
        const unsigned sh = (unsigned)(bit % 64);
        const uint64_t v = (uint64_t)in[i] & kDivLimbMask;
        if (w < N) {
            r[w] |= v << sh;
        }
        if (sh > 64 - kDivLimbBits && w + 1 < N) {
            r[w + 1] |= v >> (64 - sh);
        }
    }
}

/* x = (m00 x + m01 y) / 2^62 and y = (m10 x + m11 y) / 2^62 for signed 62-bit-limb x, y. */
template <size_t L> inline void div_apply(int64_t x[L], int64_t y[L], const Divsteps &t)
{
    __int128 cx = (__int128)t.u * x[0] + (__int128)t.v * y[0];
    __int128 cy = (__int128)t.q * x[0] + (__int128)t.r * y[0];
    cx >>= kDivLimbBits;
    cy >>= kDivLimbBits;
    for (size_t i = 1; i < L; i++) {
        cx += (__int128)t.u * x[i] + (__int128)t.v * y[i];
        cy += (__int128)t.q * x[i] + (__int128)t.r * y[i];
        x[i - 1] = (int64_t)((uint64_t)cx & kDivLimbMask);
        y[i - 1] = (int64_t)((uint64_t)cy & kDivLimbMask);
        cx >>= kDivLimbBits;
        cy >>= kDivLimbBits;
    }
    x[L - 1] = (int64_t)cx;
    y[L - 1] = (int64_t)cy;
}

/* x = x + (p & mask) for a signed 62-bit-limb x, then limbs normalised. */
template <size_t L> inline void div_add_masked(int64_t x[L], const int64_t p[L], int64_t mask)
{
    int64_t carry = 0;
    for (size_t i = 0; i + 1 < L; i++) {
        const int64_t v = x[i] + (p[i] & mask) + carry;
        x[i] = (int64_t)((uint64_t)v & kDivLimbMask);
        carry = v >> kDivLimbBits;
    }
    x[L - 1] += (p[L - 1] & mask) + carry;
}

/* x in -p..2p-1 (62-bit limbs, top limb signed) to 0..p-1, by masks. */
template <size_t L> inline void div_normalise(int64_t x[L], const int64_t p[L])
{
    div_add_masked<L>(x, p, x[L - 1] >> 63);
    int64_t y[L];
    int64_t borrow = 0;
    for (size_t i = 0; i + 1 < L; i++) {
        const int64_t v = x[i] - p[i] + borrow;
        y[i] = (int64_t)((uint64_t)v & kDivLimbMask);
        borrow = v >> kDivLimbBits;
    }
    y[L - 1] = x[L - 1] - p[L - 1] + borrow;
    const int64_t keep_y = ~(y[L - 1] >> 63);
    for (size_t i = 0; i < L; i++) {
        x[i] = (y[i] & keep_y) | (x[i] & ~keep_y);
    }
}

/*
 * d = (m00 d + m01 e) / 2^62 mod p and e likewise, d and e in 0..p-1 before and after: the
 * multiple md p added to the numerator clears its low 62 bits (pinv = p^-1 mod 2^62).
 */
template <size_t L>
inline void div_apply_mod(int64_t d[L], int64_t e[L], const Divsteps &t, const int64_t p[L], uint64_t pinv)
{
    __int128 cd = (__int128)t.u * d[0] + (__int128)t.v * e[0];
    __int128 ce = (__int128)t.q * d[0] + (__int128)t.r * e[0];
    const int64_t md = (int64_t)((((uint64_t)0 - (uint64_t)cd) * pinv) & kDivLimbMask);
    const int64_t me = (int64_t)((((uint64_t)0 - (uint64_t)ce) * pinv) & kDivLimbMask);
    cd += (__int128)md * p[0];
    ce += (__int128)me * p[0];
    cd >>= kDivLimbBits;
    ce >>= kDivLimbBits;
    for (size_t i = 1; i < L; i++) {
        cd += (__int128)t.u * d[i] + (__int128)t.v * e[i] + (__int128)md * p[i];
        ce += (__int128)t.q * d[i] + (__int128)t.r * e[i] + (__int128)me * p[i];
        d[i - 1] = (int64_t)((uint64_t)cd & kDivLimbMask);
        e[i - 1] = (int64_t)((uint64_t)ce & kDivLimbMask);
        cd >>= kDivLimbBits;
        ce >>= kDivLimbBits;
    }
    d[L - 1] = (int64_t)cd;
    e[L - 1] = (int64_t)ce;
    div_normalise<L>(d, p);
    div_normalise<L>(e, p);
}

/* r = a^-1 mod p (p odd, a < p; zero gives zero); pinv = p^-1 mod 2^64. Constant-time. */
template <size_t N> inline void inv_divsteps(limb r[N], const limb a[N], const limb p[N], uint64_t pinv)
{
    constexpr size_t L = div_limbs<N>();
    constexpr size_t kSteps = (49 * 64 * N + 57 + 16) / 17;
    int64_t f[L], g[L], d[L] = {}, e[L] = {}, pl[L];
    to_div_limbs<N>(pl, p);
    to_div_limbs<N>(g, a);
    for (size_t i = 0; i < L; i++) {
        f[i] = pl[i];
    }
    e[0] = 1;
    int64_t delta = 1;
    for (size_t n = 0; n < kSteps; n += 62) {
        const Divsteps t = divsteps62(&delta, (uint64_t)f[0] | ((uint64_t)f[1] << kDivLimbBits),
                                      (uint64_t)g[0] | ((uint64_t)g[1] << kDivLimbBits));
        div_apply<L>(f, g, t);
        div_apply_mod<L>(d, e, t, pl, pinv & kDivLimbMask);
    }
    /* f = -1: the inverse is -d */
    const int64_t neg = f[L - 1] >> 63;
    int64_t y[L];
    int64_t borrow = 0;
    for (size_t i = 0; i + 1 < L; i++) {
        const int64_t v = pl[i] - d[i] + borrow;
        y[i] = (int64_t)((uint64_t)v & kDivLimbMask);
        borrow = v >> kDivLimbBits;
    }
    y[L - 1] = pl[L - 1] - d[L - 1] + borrow;
    for (size_t i = 0; i < L; i++) {
        d[i] = (y[i] & neg) | (d[i] & ~neg);
    }
    from_div_limbs<N>(r, d);
    volatile int64_t *wipe[] = {f, g, d, e};
    for (volatile int64_t *w : wipe) {
        for (size_t i = 0; i < L; i++) {
            w[i] = 0;
        }
    }
}

/*
 * r = a^-1 in Montgomery form: the inverse of a R is a^-1 R^-1, and a Montgomery product with
 * R^3 mod p brings it to a^-1 R. Zero gives zero.
 */
template <size_t N> inline void mont_inv(limb r[N], const limb a[N], const Mont<N> &m)
{
    limb t[N];
    inv_divsteps<N>(t, a, m.p, (limb)0 - m.n0);
    mont_mul<N>(r, t, m.rrr, m);
}

/*
 * Reduction modulo p = 2^(64N) - c (c < 2^32): t = H 2^(64N) + L = L + c H (mod p); folding
 * twice leaves a value s below 2^(64N), and s >= p exactly when s + c carries out.
 */
template <size_t N> MPFIXED_INLINE void pm_reduce(limb r[N], const limb t[2 * N], limb c, const limb p[N])
{
    (void)p;
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            x86::pm_reduce4(r, t, c);
            return;
        }
    } else if constexpr (N == 8) {
        if (use_adx) {
            x86::pm_reduce8(r, t, c);
            return;
        }
    }
#endif
    limb lo[N], hi[N], s[N];
    for (size_t i = 0; i < N; i++) {
        const dlimb v = (dlimb)t[N + i] * c;
        lo[i] = (limb)v;
        hi[i] = (limb)(v >> 64);
    }
    limb carry = 0;
    for (size_t i = 0; i < N; i++) {
        carry = addc(t[i], lo[i], carry, &s[i]);
    }
    limb top = hi[N - 1] + carry;
    carry = 0;
    for (size_t i = 1; i < N; i++) {
        carry = addc(s[i], hi[i - 1], carry, &s[i]);
    }
    top += carry; /* s + top 2^(64N), top <= c + 1 */
    const dlimb v = (dlimb)top * c;
    carry = addc(s[0], (limb)v, 0, &s[0]);
    carry = addc(s[1], (limb)(v >> 64), carry, &s[1]);
    for (size_t i = 2; i < N; i++) {
        carry = addc(s[i], 0, carry, &s[i]);
    }
    /* A carry out leaves s small: s + 2^(64N) = s + c, which cannot carry again. */
    carry = addc(s[0], carry * c, 0, &s[0]);
    for (size_t i = 1; i < N; i++) {
        carry = addc(s[i], 0, carry, &s[i]);
    }
    limb u[N];
    carry = addc(s[0], c, 0, &u[0]);
    for (size_t i = 1; i < N; i++) {
        carry = addc(s[i], 0, carry, &u[i]);
    }
    select<N>(r, (limb)0 - carry, u, s);
}

/*
 * r = a b mod p and r = a^2 mod p for p = 2^(64N) - c (c < 2^32) and any a, b below 2^(64N): the
 * product reduced by pm_reduce. With the BMI2/ADX kernels the 4-limb product (and the upper half of
 * the 8-limb one) stays in registers between the two steps. r may be a or b.
 */
template <size_t N>
MPFIXED_INLINE void pm_mul(limb r[N], const limb a[N], const limb b[N], limb c, const limb p[N])
{
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            x86::pm_mul4(r, a, b, c);
            return;
        }
    } else if constexpr (N == 8) {
        if (use_adx) {
            limb t[N];
            x86::pm_mul8(r, a, b, c, t);
            return;
        }
    }
#endif
    limb t[2 * N];
    mul<N>(t, a, b);
    pm_reduce<N>(r, t, c, p);
}

template <size_t N> MPFIXED_INLINE void pm_sqr(limb r[N], const limb a[N], limb c, const limb p[N])
{
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            x86::pm_sqr4(r, a, c);
            return;
        }
    }
#endif
    limb t[2 * N];
    sqr<N>(t, a);
    pm_reduce<N>(r, t, c, p);
}

/*
 * Reduction modulo p = 2^(64N - 1) + c (c < 2^32) of any t of 2N limbs: with 2^(64N) = 2p - 2c,
 * t = H 2^(64N) + L = L - 2c H (mod p). The difference is folded once more, and a last masked
 * addition or subtraction of p brings it into 0 to p - 1.
 */
template <size_t N> MPFIXED_INLINE void pp_reduce(limb r[N], const limb t[2 * N], limb c, const limb p[N])
{
    const limb c2 = 2 * c;
#if defined(__x86_64__)
    if constexpr (N == 4) {
        if (use_adx) {
            x86::pp_reduce4(r, t, c2);
            return;
        }
    } else if constexpr (N == 8) {
        if (use_adx) {
            x86::pp_reduce8(r, t, c2);
            return;
        }
    }
#endif
    limb x[N];
    limb hi = 0;
    for (size_t i = 0; i < N; i++) {
        const dlimb v = (dlimb)t[N + i] * c2 + hi;
        x[i] = (limb)v;
        hi = (limb)(v >> 64);
    }
    limb d[N];
    /* L - 2c H = D - (hi + borrow) 2^(64N) = D + (hi + borrow) 2c */
    const limb k = hi + sub<N>(d, t, x);
    const dlimb kc = (dlimb)k * c2;
    limb carry = addc(d[0], (limb)kc, 0, &d[0]);
    carry = addc(d[1], (limb)(kc >> 64), carry, &d[1]);
    for (size_t i = 2; i < N; i++) {
        carry = addc(d[i], 0, carry, &d[i]);
    }
    /* A carry out means D + 2^(64N) = D - 2c; a negative result then takes p back. */
    limb borrow = subb(d[0], carry * c2, 0, &d[0]);
    for (size_t i = 1; i < N; i++) {
        borrow = subb(d[i], 0, borrow, &d[i]);
    }
    limb e[N];
    add<N>(e, d, p);
    select<N>(d, (limb)0 - borrow, e, d);
    /* d < 2^(64N) < 2p */
    const limb b2 = sub<N>(e, d, p);
    select<N>(r, (limb)0 - b2, d, e);
}

/* c when p = 2^(64N) - c with 0 < c < 2^32 (pm_reduce applies), else 0. */
template <size_t N> inline limb minus_form(const limb p[N])
{
    limb upper = ~(limb)0;
    for (size_t i = 1; i < N; i++) {
        upper &= p[i];
    }
    const limb c = (limb)0 - p[0];
    return upper == ~(limb)0 && c <= 0xFFFFFFFFu ? c : 0;
}

/* c when p = 2^(64N - 1) + c with 0 < c < 2^32 (pp_reduce applies), else 0. */
template <size_t N> inline limb plus_form(const limb p[N])
{
    limb middle = p[N - 1] ^ ((limb)1 << 63);
    for (size_t i = 1; i + 1 < N; i++) {
        middle |= p[i];
    }
    return middle == 0 && p[0] <= 0xFFFFFFFFu ? p[0] : 0;
}

/* Reciprocal of a normalised limb d (top bit set): floor((2^128 - 1) / d) - 2^64. */
inline limb reciprocal(limb d)
{
#if defined(__x86_64__)
    /* (2^64 - 1 - d) 2^64 + 2^64 - 1 divided by d: below 2^64 d, so one hardware division (the
     * compiler would call a 128-bit division routine) */
    limb q, rem;
    __asm__("divq %4" : "=a"(q), "=d"(rem) : "a"(~(limb)0), "d"(~d), "rm"(d) : "cc");
    (void)rem;
    return q;
#else
    return (limb)((~(dlimb)0) / d);
#endif
}

/*
 * Reciprocal of a normalised two-limb divisor (d1 d0), floor((2^192 - 1) / (d1 d0)) - 2^64, for
 * the 3-by-2 division step (Moller, Granlund, "Improved division by invariant integers", 2011,
 * algorithm 6).
 */
inline limb reciprocal_3by2(limb d1, limb d0)
{
    limb v = reciprocal(d1);
    limb p = d1 * v + d0;
    if (p < d0) {
        v--;
        if (p >= d1) {
            v--;
            p -= d1;
        }
        p -= d1;
    }
    const dlimb t = (dlimb)v * d0;
    const limb t1 = (limb)(t >> 64);
    const limb t0 = (limb)t;
    p += t1;
    if (p < t1) {
        v--;
        if (p > d1 || (p == d1 && t0 >= d0)) {
            v--;
        }
    }
    return v;
}

/*
 * (u2 u1 u0) / (d1 d0) for (u2 u1) < (d1 d0), the divisor normalised and v its reciprocal_3by2:
 * returns the quotient limb and the two-limb remainder in *r1, *r0 (same paper, algorithm 5).
 */
MPFIXED_INLINE limb div_3by2(limb u2, limb u1, limb u0, limb d1, limb d0, limb v, limb *r1, limb *r0)
{
    dlimb q = (dlimb)v * u2 + (((dlimb)u2 << 64) | u1);
    limb q1 = (limb)(q >> 64);
    const limb q0 = (limb)q;
    const limb h = u1 - q1 * d1;
    const dlimb r = (((dlimb)h << 64) | u0) - (dlimb)d0 * q1 - (((dlimb)d1 << 64) | d0);
    limb s1 = (limb)(r >> 64);
    limb s0 = (limb)r;
    q1++;
    /* the first correction is frequent: masks instead of a branch */
    const limb mask = (limb)0 - (limb)(s1 >= q0);
    q1 += mask;
    const dlimb back = (((dlimb)s1 << 64) | s0) + ((((dlimb)d1 << 64) | d0) & (((dlimb)mask << 64) | mask));
    s1 = (limb)(back >> 64);
    s0 = (limb)back;
    if (s1 > d1 || (s1 == d1 && s0 >= d0)) {
        q1++;
        const dlimb again = (((dlimb)s1 << 64) | s0) - (((dlimb)d1 << 64) | d0);
        s1 = (limb)(again >> 64);
        s0 = (limb)again;
    }
    *r1 = s1;
    *r0 = s0;
    return q1;
}

/*
 * r = u mod v for u of 2N limbs and v of N (N >= 2, top limb of v non-zero): the long division of
 * divide with the sizes fixed, so the loops unroll, and a 3-by-2 step per quotient limb, which
 * leaves the top two limbs of each partial remainder in registers and needs no estimate
 * correction loop. Branches on the operands like divide (for public values); the scratch copy of
 * u is cleared.
 */
template <size_t N> inline void rem_wide(limb r[N], const limb u[2 * N], const limb v[N])
{
    static_assert(N >= 2, "two divisor limbs at least");
    const unsigned s = (unsigned)__builtin_clzll(v[N - 1]);
    /* x >> (64 - s) as (x >> 1) >> (63 - s), defined for s = 0 too */
    limb d[N];
    limb w[2 * N];
    /* limb by limb (in_register): u was just written by a product */
    for (size_t i = N - 1; i > 0; i--) {
        d[i] = (in_register(v[i]) << s) | ((in_register(v[i - 1]) >> 1) >> (63 - s));
    }
    d[0] = in_register(v[0]) << s;
    limb n1 = (in_register(u[2 * N - 1]) >> 1) >> (63 - s); /* the remainder's top two limbs */
    for (size_t i = 2 * N - 1; i > 0; i--) {
        w[i] = (in_register(u[i]) << s) | ((in_register(u[i - 1]) >> 1) >> (63 - s));
    }
    w[0] = in_register(u[0]) << s;
    limb n0 = w[2 * N - 1];
    const limb d1 = d[N - 1];
    const limb d0 = d[N - 2];
    const limb inv = reciprocal_3by2(d1, d0);
    /* Step j takes the remainder so far, (n1 n0 w[j + N - 2] ... w[j]) below d 2^(64 (j + 1)),
     * down by q d 2^(64 j); what is left, below d 2^(64 j), has n1 and n0 for its top limbs. */
    size_t top = N + 1;
    if (n1 == 0 && n0 < d1) {
        /* the top quotient limb is zero (so for every product of numbers below v) */
        top = N;
        n1 = n0;
        n0 = w[2 * N - 2];
    }
    for (size_t j = top; j-- > 0;) {
        limb r1, r0;
        if (n1 == d1 && n0 == d0) {
            /* outside the 3-by-2 step's range, (n1 n0) < (d1 d0); the quotient limb is 2^64 - 1 */
            limb x[N + 1];
            for (size_t i = 0; i + 2 < N; i++) {
                x[i] = w[j + i];
            }
            x[N - 2] = w[j + N - 2];
            x[N - 1] = n0;
            x[N] = n1;
            limb borrow = 0;
            limb carry = 0;
            for (size_t i = 0; i < N; i++) {
                const dlimb p = (dlimb) ~(limb)0 * d[i] + carry;
                carry = (limb)(p >> 64);
                borrow = subb(x[i], (limb)p, borrow, &x[i]);
            }
            for (size_t i = 0; i + 2 < N; i++) {
                w[j + i] = x[i];
            }
            r0 = x[N - 2];
            r1 = x[N - 1];
        } else {
            const limb q = div_3by2(n1, n0, w[j + N - 2], d1, d0, inv, &r1, &r0);
            /* (r1 r0 w[j + N - 3] ... w[j]) less q (d[N - 3] ... d[0]): the low halves of the
             * products on one borrow chain, the high halves on another one limb up, so that no
             * chain waits for a product's carry. At most one of the chains borrows out. */
            limb borrow_out = 0;
            if constexpr (N > 2) {
                limb lo[N - 2], hi[N - 2];
                for (size_t i = 0; i + 2 < N; i++) {
                    const dlimb p = (dlimb)q * d[i];
                    lo[i] = (limb)p;
                    hi[i] = (limb)(p >> 64);
                }
                limb b = 0;
                for (size_t i = 0; i + 2 < N; i++) {
                    b = subb(w[j + i], lo[i], b, &w[j + i]);
                }
                b = subb(r0, 0, b, &r0);
                borrow_out = subb(r1, 0, b, &r1);
                b = 0;
                for (size_t i = 1; i + 2 < N; i++) {
                    b = subb(w[j + i], hi[i - 1], b, &w[j + i]);
                }
                b = subb(r0, hi[N - 3], b, &r0);
                borrow_out |= subb(r1, 0, b, &r1);
            }
            if (borrow_out != 0) {
                /* q was one too large: d goes back */
                limb c = 0;
                for (size_t i = 0; i + 2 < N; i++) {
                    c = addc(w[j + i], d[i], c, &w[j + i]);
                }
                c = addc(r0, d0, c, &r0);
                r1 += d1 + c;
            }
        }
        n1 = r1;
        n0 = r0;
    }
    for (size_t i = 0; i + 3 < N; i++) {
        r[i] = (w[i] >> s) | ((w[i + 1] << 1) << (63 - s));
    }
    r[N - 2] = (n0 >> s) | ((n1 << 1) << (63 - s));
    if constexpr (N > 2) {
        r[N - 3] = (w[N - 3] >> s) | ((n0 << 1) << (63 - s));
    }
    r[N - 1] = n1 >> s;
    volatile limb *wipe_w = w;
    for (size_t i = 0; i < 2 * N; i++) {
        wipe_w[i] = 0;
    }
}

/* (u1 u0) / d with u1 < d, d normalised, v its reciprocal: quotient, remainder in *rem. */
inline limb div_2by1(limb u1, limb u0, limb d, limb v, limb *rem)
{
    dlimb q = (dlimb)v * u1;
    q += ((dlimb)u1 << 64) | u0;
    limb q1 = (limb)(q >> 64) + 1;
    const limb q0 = (limb)q;
    limb r = u0 - q1 * d;
    if (r > q0) {
        q1--;
        r += d;
    }
    if (r >= d) {
        q1++;
        r -= d;
    }
    *rem = r;
    return q1;
}

/*
 * Long division of u (un limbs) by v (vn limbs, top limb non-zero, vn <= un <= 2 * N + 1):
 * writes the un - vn + 1 quotient limbs to q (null: not wanted) and the vn remainder limbs to r.
 * No operand may overlap another. N bounds the scratch.
 */
template <size_t N> inline void divide(limb *q, limb *r, const limb *u, size_t un, const limb *v, size_t vn)
{
    const unsigned s = (unsigned)__builtin_clzll(v[vn - 1]);
    limb vv[2 * N + 1];
    limb uu[2 * N + 2];
    for (size_t i = vn; i-- > 0;) {
        vv[i] = (v[i] << s) | (s != 0 && i > 0 ? v[i - 1] >> (64 - s) : 0);
    }
    uu[un] = s != 0 ? u[un - 1] >> (64 - s) : 0;
    for (size_t i = un; i-- > 0;) {
        uu[i] = (u[i] << s) | (s != 0 && i > 0 ? u[i - 1] >> (64 - s) : 0);
    }
    const limb dtop = vv[vn - 1];
    const limb recip = reciprocal(dtop);
    for (size_t j = un - vn + 1; j-- > 0;) {
        limb qhat;
        limb rhat;
        bool rhat_overflow = false;
        if (uu[j + vn] >= dtop) {
            /* uu[j + vn] == dtop: the estimate is B - 1 (Knuth's step D3). */
            qhat = ~(limb)0;
            const dlimb t = (dlimb)uu[j + vn - 1] + dtop;
            rhat = (limb)t;
            rhat_overflow = (t >> 64) != 0;
        } else {
            qhat = div_2by1(uu[j + vn], uu[j + vn - 1], dtop, recip, &rhat);
        }
        if (vn >= 2) {
            while (!rhat_overflow && (dlimb)qhat * vv[vn - 2] > (((dlimb)rhat << 64) | uu[j + vn - 2])) {
                qhat--;
                const dlimb t = (dlimb)rhat + dtop;
                rhat = (limb)t;
                rhat_overflow = (t >> 64) != 0;
            }
        }
        /* Multiply and subtract; add back once when qhat was one too large. */
        limb borrow = 0;
        limb carry = 0;
        for (size_t i = 0; i < vn; i++) {
            const dlimb p = (dlimb)qhat * vv[i] + carry;
            carry = (limb)(p >> 64);
            const dlimb d = (dlimb)uu[i + j] - (limb)p - borrow;
            uu[i + j] = (limb)d;
            borrow = (limb)(d >> 64) & 1;
        }
        const dlimb d = (dlimb)uu[j + vn] - carry - borrow;
        uu[j + vn] = (limb)d;
        if (((limb)(d >> 64) & 1) != 0) {
            qhat--;
            limb c = 0;
            for (size_t i = 0; i < vn; i++) {
                const dlimb t = (dlimb)uu[i + j] + vv[i] + c;
                uu[i + j] = (limb)t;
                c = (limb)(t >> 64);
            }
            uu[j + vn] += c;
        }
        if (q != nullptr) {
            q[j] = qhat;
        }
    }
    for (size_t i = 0; i < vn; i++) {
        r[i] = (uu[i] >> s) | (s != 0 ? uu[i + 1] << (64 - s) : 0);
    }
    /* Scratch held the dividend: clear it for callers that divide secrets. */
    volatile limb *wipe_u = uu;
    for (size_t i = 0; i < un + 1; i++) {
        wipe_u[i] = 0;
    }
}

} // namespace mpfixed

#endif
