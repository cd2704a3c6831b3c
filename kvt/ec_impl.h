/*
 * Point arithmetic behind the curve and signature code: Jacobian coordinates over Montgomery field
 * elements of N 64-bit limbs (N = 4 for 256-bit curves, 8 for 512-bit curves).
 *
 * Formulas (Cohen, Miyaji, Ono, "Efficient elliptic curve exponentiation using mixed
 * coordinates", 1998): doubling with S = 4XY^2, M = 3X^2 + aZ^4 (3(X - Z^2)(X + Z^2) when
 * a = -3); addition and mixed addition with U = X Z'^2, S = Y Z'^3, H = U2 - U1, r = S2 - S1.
 * Additions handle every case: an input at infinity, equal points (doubling), opposite points.
 *
 * Multiplications: width-5 NAF for a variable base; for the base point a table of j * 32^i * G
 * (j = 1..16) per 5-bit window with signed digits, so that k G costs one mixed addition per
 * non-zero digit and no doubling. Their running time depends on the scalar's digits.
 *
 * Internal to the core: not a public interface.
 */
#ifndef KVT_EC_IMPL_H
#define KVT_EC_IMPL_H

#include "gostr3410_ec.h"
#include "mpfixed.h"

#include <cstddef>
#include <cstdint>

namespace kvt_ec
{

using mpfixed::limb;

template <size_t N> struct Jac {
    limb X[N], Y[N], Z[N]; /* Montgomery form; Z = 0 is the point at infinity */
};

template <size_t N> struct Aff {
    limb x[N], y[N]; /* Montgomery form */
};

constexpr unsigned kFixedWindow = 5;
constexpr size_t kFixedPerWindow = (size_t)1 << (kFixedWindow - 1);
/* Windows of the fixed-base table: one beyond the scalar's bits for the final carry. */
template <size_t N> constexpr size_t fixed_windows()
{
    return (64 * N + kFixedWindow - 1) / kFixedWindow + 1;
}

/* Everything the arithmetic needs of one curve, derived from its record. */
template <size_t N> struct Curve {
    mpfixed::Mont<N> fp; /* the field */
    mpfixed::Mont<N> fq; /* scalars modulo the subgroup order q */
    limb a[N];           /* Montgomery form */
    limb b[N];           /* Montgomery form */
    bool a_minus3;
    Aff<N> G;
    /* fixed[i * kFixedPerWindow + j - 1] = j * 32^i * G; null when the curve has none. */
    const Aff<N> *fixed;
};

/* ---- field ---- */

template <size_t N> inline void fmul(limb r[N], const limb a[N], const limb b[N], const Curve<N> &c)
{
    mpfixed::mont_mul<N>(r, a, b, c.fp);
}
template <size_t N> inline void fsqr(limb r[N], const limb a[N], const Curve<N> &c)
{
    mpfixed::mont_sqr<N>(r, a, c.fp);
}
template <size_t N> inline void fadd(limb r[N], const limb a[N], const limb b[N], const Curve<N> &c)
{
    mpfixed::mod_add<N>(r, a, b, c.fp.p);
}
template <size_t N> inline void fsub(limb r[N], const limb a[N], const limb b[N], const Curve<N> &c)
{
    mpfixed::mod_sub<N>(r, a, b, c.fp.p);
}
template <size_t N> inline void fneg(limb r[N], const limb a[N], const Curve<N> &c)
{
    const limb zero[N] = {};
    mpfixed::mod_sub<N>(r, zero, a, c.fp.p);
}

template <size_t N> inline void set_infinity(Jac<N> &r)
{
    for (size_t i = 0; i < N; i++) {
        r.X[i] = r.Y[i] = r.Z[i] = 0;
    }
}

template <size_t N> inline bool is_infinity(const Jac<N> &p)
{
    return mpfixed::is_zero<N>(p.Z);
}

template <size_t N> inline void from_affine(Jac<N> &r, const Aff<N> &p, const Curve<N> &c)
{
    mpfixed::copy<N>(r.X, p.x);
    mpfixed::copy<N>(r.Y, p.y);
    mpfixed::copy<N>(r.Z, c.fp.one);
}

/* ---- points ---- */

template <size_t N> inline void dbl(Jac<N> &r, const Jac<N> &p, const Curve<N> &c)
{
    if (is_infinity(p)) {
        set_infinity(r);
        return;
    }
    limb yy[N], zz[N], s[N], m[N], t[N], x3[N], y3[N], z3[N];
    fsqr(yy, p.Y, c);
    fsqr(zz, p.Z, c);
    fmul(s, p.X, yy, c);
    fadd(s, s, s, c);
    fadd(s, s, s, c); /* S = 4 X Y^2 */
    if (c.a_minus3) {
        fsub(t, p.X, zz, c);
        fadd(m, p.X, zz, c);
        fmul(m, m, t, c);
    } else {
        fsqr(t, zz, c);
        fmul(t, t, c.a, c);
        fsqr(m, p.X, c);
        fadd(t, t, m, c);
        fadd(m, m, m, c);
    }
    if (c.a_minus3) {
        fadd(t, m, m, c);
    }
    fadd(m, m, t, c); /* M */
    fmul(z3, p.Y, p.Z, c);
    fadd(z3, z3, z3, c); /* Z' = 2YZ */
    fsqr(x3, m, c);
    fsub(x3, x3, s, c);
    fsub(x3, x3, s, c); /* X' = M^2 - 2S */
    fsub(t, s, x3, c);
    fmul(y3, m, t, c);
    fsqr(t, yy, c);
    fadd(t, t, t, c);
    fadd(t, t, t, c);
    fadd(t, t, t, c); /* 8 Y^4 */
    fsub(y3, y3, t, c);
    mpfixed::copy<N>(r.X, x3);
    mpfixed::copy<N>(r.Y, y3);
    mpfixed::copy<N>(r.Z, z3);
}

/*
 * Common tail of the additions: from U1, S1, H, r and the new Z (before the factor H), writes
 * X3 = r^2 - H^3 - 2 U1 H^2, Y3 = r(U1 H^2 - X3) - S1 H^3, Z3 = zpart * H.
 */
template <size_t N>
inline void add_tail(Jac<N> &out, const limb u1[N], const limb s1[N], const limb h[N], const limb rr[N],
                     const limb zpart[N], const Curve<N> &c)
{
    limb hh[N], hhh[N], v[N], x3[N], y3[N], z3[N], t[N];
    fsqr(hh, h, c);
    fmul(hhh, hh, h, c);
    fmul(v, u1, hh, c);
    fsqr(x3, rr, c);
    fsub(x3, x3, hhh, c);
    fsub(x3, x3, v, c);
    fsub(x3, x3, v, c);
    fsub(t, v, x3, c);
    fmul(y3, rr, t, c);
    fmul(t, s1, hhh, c);
    fsub(y3, y3, t, c);
    fmul(z3, zpart, h, c);
    mpfixed::copy<N>(out.X, x3);
    mpfixed::copy<N>(out.Y, y3);
    mpfixed::copy<N>(out.Z, z3);
}

/* r = p + q, q affine (not infinity). */
template <size_t N> inline void madd(Jac<N> &r, const Jac<N> &p, const Aff<N> &q, const Curve<N> &c)
{
    if (is_infinity(p)) {
        from_affine(r, q, c);
        return;
    }
    limb z1z1[N], u2[N], s2[N], h[N], rr[N];
    fsqr(z1z1, p.Z, c);
    fmul(u2, q.x, z1z1, c);
    fmul(s2, q.y, p.Z, c);
    fmul(s2, s2, z1z1, c);
    fsub(h, u2, p.X, c);
    fsub(rr, s2, p.Y, c);
    if (mpfixed::is_zero<N>(h)) {
        if (mpfixed::is_zero<N>(rr)) {
            dbl(r, p, c);
        } else {
            set_infinity(r);
        }
        return;
    }
    add_tail(r, p.X, p.Y, h, rr, p.Z, c);
}

/* r = p + q. */
template <size_t N> inline void add(Jac<N> &r, const Jac<N> &p, const Jac<N> &q, const Curve<N> &c)
{
    if (is_infinity(p)) {
        r = q;
        return;
    }
    if (is_infinity(q)) {
        r = p;
        return;
    }
    limb z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], rr[N], zz[N];
    fsqr(z1z1, p.Z, c);
    fsqr(z2z2, q.Z, c);
    fmul(u1, p.X, z2z2, c);
    fmul(u2, q.X, z1z1, c);
    fmul(s1, p.Y, q.Z, c);
    fmul(s1, s1, z2z2, c);
    fmul(s2, q.Y, p.Z, c);
    fmul(s2, s2, z1z1, c);
    fsub(h, u2, u1, c);
    fsub(rr, s2, s1, c);
    if (mpfixed::is_zero<N>(h)) {
        if (mpfixed::is_zero<N>(rr)) {
            dbl(r, p, c);
        } else {
            set_infinity(r);
        }
        return;
    }
    fmul(zz, p.Z, q.Z, c);
    add_tail(r, u1, s1, h, rr, zz, c);
}

/* r = p in affine form; p must not be at infinity. */
template <size_t N> inline void to_affine(Aff<N> &r, const Jac<N> &p, const Curve<N> &c)
{
    limb zi[N], zi2[N];
    mpfixed::mont_inv<N>(zi, p.Z, c.fp);
    fsqr(zi2, zi, c);
    fmul(r.x, p.X, zi2, c);
    fmul(zi2, zi2, zi, c);
    fmul(r.y, p.Y, zi2, c);
}

/*
 * Converts count points (none at infinity) to affine with one inversion (Montgomery's trick);
 * out[i].x holds the running products of the Z coordinates until its turn.
 */
template <size_t N>
inline void batch_to_affine(Aff<N> *out, const Jac<N> *in, size_t count, const Curve<N> &c)
{
    mpfixed::copy<N>(out[0].x, in[0].Z);
    for (size_t i = 1; i < count; i++) {
        fmul(out[i].x, out[i - 1].x, in[i].Z, c);
    }
    limb inv[N], zi[N], zi2[N];
    mpfixed::mont_inv<N>(inv, out[count - 1].x, c.fp);
    for (size_t i = count; i-- > 0;) {
        if (i > 0) {
            fmul(zi, inv, out[i - 1].x, c);
            fmul(inv, inv, in[i].Z, c);
        } else {
            mpfixed::copy<N>(zi, inv);
        }
        fsqr(zi2, zi, c);
        fmul(out[i].x, in[i].X, zi2, c);
        fmul(zi2, zi2, zi, c);
        fmul(out[i].y, in[i].Y, zi2, c);
    }
}

/* ---- scalars ---- */

/* Bits [pos, pos + count) of a little-endian word array of nwords words (zero beyond). */
inline unsigned get_bits(const uint32_t *k, size_t nwords, size_t pos, unsigned count)
{
    unsigned v = 0;
    for (unsigned i = 0; i < count; i++) {
        const size_t b = pos + i;
        if (b / 32 < nwords) {
            v |= ((k[b / 32] >> (b % 32)) & 1u) << i;
        }
    }
    return v;
}

/*
 * Width-w NAF of k (nwords words): digits[i] in {0, +-1, +-3, ..., +-(2^(w-1) - 1)} with
 * k = sum digits[i] 2^i; digits has room for 32 * nwords + 1 entries. Returns the digit count.
 */
inline size_t wnaf(int8_t *digits, const uint32_t *k, size_t nwords, unsigned w)
{
    const size_t len = 32 * nwords + 1;
    for (size_t i = 0; i < len; i++) {
        digits[i] = 0;
    }
    unsigned carry = 0;
    size_t bit = 0;
    while (bit < len) {
        if (get_bits(k, nwords, bit, 1) == carry) {
            bit++;
            continue;
        }
        unsigned now = w;
        if (now > len - bit) {
            now = (unsigned)(len - bit);
        }
        int word = (int)(get_bits(k, nwords, bit, now) + carry);
        carry = ((unsigned)word >> (w - 1)) & 1u;
        word -= (int)(carry << w);
        digits[bit] = (int8_t)word;
        bit += now;
    }
    return len;
}

constexpr unsigned kVarWindow = 5;

/* r = k P for a scalar of nwords words (any length up to 17 words); P affine. */
template <size_t N>
inline void mul_var(Jac<N> &r, const Aff<N> &P, const uint32_t *k, size_t nwords, const Curve<N> &c)
{
    constexpr size_t kOdd = (size_t)1 << (kVarWindow - 2);
    Jac<N> tab[kOdd]; /* P, 3P, 5P, ..., 15P */
    Jac<N> p2;
    from_affine(tab[0], P, c);
    dbl(p2, tab[0], c);
    for (size_t i = 1; i < kOdd; i++) {
        add(tab[i], tab[i - 1], p2, c);
    }
    int8_t digits[32 * KVT_DMPNUM_WORDS + 1];
    const size_t len = wnaf(digits, k, nwords, kVarWindow);
    set_infinity(r);
    Jac<N> neg;
    for (size_t i = len; i-- > 0;) {
        dbl(r, r, c);
        const int d = digits[i];
        if (d > 0) {
            add(r, r, tab[d / 2], c);
        } else if (d < 0) {
            mpfixed::copy<N>(neg.X, tab[-d / 2].X);
            fneg(neg.Y, tab[-d / 2].Y, c);
            mpfixed::copy<N>(neg.Z, tab[-d / 2].Z);
            add(r, r, neg, c);
        }
    }
    volatile int8_t *wipe = digits;
    for (size_t i = 0; i < len; i++) {
        wipe[i] = 0;
    }
}

/* r = k G from the fixed-base table; k < 2^(64N) as N limbs. */
template <size_t N> inline void mul_fixed(Jac<N> &r, const limb k[N], const Curve<N> &c)
{
    uint32_t w[2 * N];
    mpfixed::store_words<N>(w, k);
    set_infinity(r);
    unsigned carry = 0;
    Aff<N> neg;
    for (size_t i = 0; i < fixed_windows<N>(); i++) {
        int d = (int)(get_bits(w, 2 * N, kFixedWindow * i, kFixedWindow) + carry);
        carry = d > (int)kFixedPerWindow ? 1u : 0u;
        d -= (int)(carry << kFixedWindow);
        if (d == 0) {
            continue;
        }
        const Aff<N> &t = c.fixed[i * kFixedPerWindow + (size_t)(d > 0 ? d : -d) - 1];
        if (d > 0) {
            madd(r, r, t, c);
        } else {
            mpfixed::copy<N>(neg.x, t.x);
            fneg(neg.y, t.y, c);
            madd(r, r, neg, c);
        }
    }
    volatile uint32_t *wipe = w;
    for (size_t i = 0; i < 2 * N; i++) {
        wipe[i] = 0;
    }
}

/* Fills table (fixed_windows<N>() * kFixedPerWindow points) for the base point c.G. */
template <size_t N> inline void build_fixed_table(Aff<N> *table, const Curve<N> &c)
{
    Jac<N> row[kFixedPerWindow];
    Jac<N> base;
    from_affine(base, c.G, c);
    for (size_t i = 0; i < fixed_windows<N>(); i++) {
        row[0] = base;
        dbl(row[1], base, c);
        for (size_t j = 2; j < kFixedPerWindow; j++) {
            add(row[j], row[j - 1], base, c);
        }
        batch_to_affine(table + i * kFixedPerWindow, row, kFixedPerWindow, c);
        dbl(base, row[kFixedPerWindow - 1], c); /* 32 * base */
    }
}

/* k G: from the table when the curve has one, else by the variable-base method. */
template <size_t N> inline void mul_base(Jac<N> &r, const limb k[N], const Curve<N> &c)
{
    if (c.fixed != nullptr) {
        mul_fixed(r, k, c);
    } else {
        uint32_t w[2 * N];
        mpfixed::store_words<N>(w, k);
        mul_var(r, c.G, w, 2 * N, c);
        volatile uint32_t *wipe = w;
        for (size_t i = 0; i < 2 * N; i++) {
            wipe[i] = 0;
        }
    }
}

/* ---- conversions between the 32-bit word form and field elements ---- */

/* Reads a coordinate of 2N + 1 words, reducing it modulo p first when it is not below p. */
template <size_t N> inline void load_fe(limb r[N], const uint32_t *w, const Curve<N> &c)
{
    limb t[N];
    if (w[2 * N] != 0) {
        uint32_t red[2 * N + 1];
        uint32_t pw[2 * N + 1];
        mpfixed::store_words<N>(pw, c.fp.p);
        pw[2 * N] = 0;
        mpModulo(red, w, 2 * N + 1, pw, 2 * N + 1);
        mpfixed::load_words<N>(t, red);
    } else {
        mpfixed::load_words<N>(t, w);
        limb d[N];
        if (mpfixed::sub<N>(d, t, c.fp.p) == 0) {
            /* t >= p: one subtraction may not be enough for a 255- or 511-bit p */
            uint32_t red[2 * N + 1];
            uint32_t pw[2 * N + 1];
            mpfixed::store_words<N>(pw, c.fp.p);
            pw[2 * N] = 0;
            mpModulo(red, w, 2 * N + 1, pw, 2 * N + 1);
            mpfixed::load_words<N>(t, red);
        }
    }
    mpfixed::to_mont<N>(r, t, c.fp);
}

/* Writes a field element as 2N + 1 words (top word zero). */
template <size_t N> inline void store_fe(uint32_t *w, const limb a[N], const Curve<N> &c)
{
    limb t[N];
    mpfixed::from_mont<N>(t, a, c.fp);
    mpfixed::store_words<N>(w, t);
    w[2 * N] = 0;
}

/* The internal description of a 256-bit or 512-bit record: the shared one of a record of the
 * built-in lists (with its fixed-base table, prepared on first use), or one built into *scratch for
 * any other record (no table). */
const Curve<4> &curve_of(const GOSTR3410_2012_256_PAR *par, Curve<4> *scratch);
const Curve<8> &curve_of(const GOSTR3410_2012_512_PAR *par, Curve<8> *scratch);

} // namespace kvt_ec

#endif
