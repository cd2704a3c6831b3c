/*
 * Point arithmetic behind the curve and signature code: Jacobian coordinates over field elements
 * of N 64-bit limbs (N = 4 for 256-bit curves, 8 for 512-bit curves).
 *
 * Fields: a prime of the form 2^(64N) - c or 2^(64N - 1) + c (c below 2^32) keeps its elements
 * as plain residues and reduces products by folding (mpfixed.h); any other prime keeps them in
 * Montgomery form. The point code is written once, as templates over the field's kind, and the
 * entry points at the bottom pick the instance from the curve.
 *
 * Formulas (Cohen, Miyaji, Ono, "Efficient elliptic curve exponentiation using mixed
 * coordinates", 1998): doubling with S = 4XY^2, M = 3X^2 + aZ^4 (3(X - Z^2)(X + Z^2) when
 * a = -3); addition and mixed addition with U = X Z'^2, S = Y Z'^3, H = U2 - U1, r = S2 - S1.
 * Additions handle every case: an input at infinity, equal points (doubling), opposite points.
 * Z = 0 marks the point at infinity, and doubling keeps it there without a test.
 *
 * Multiplications:
 * - by the base point (secret scalars: key generation, signing): signed 5-bit windows over a table
 *   of j * 32^i * G (j = 1..16, affine), one mixed addition per window and no doubling; every
 *   table entry of a window is read and the wanted one kept by masks, and infinity (a zero digit,
 *   the empty accumulator) is handled by masks too;
 * - by any other point with a secret scalar (VKO, epMult, epMultJacobian): signed 5-bit windows
 *   over 1..16 times the point, five doublings and one addition per window, the same masked
 *   selection;
 * - verification (public scalars): the base-point table with zero digits skipped, and a width-5
 *   NAF for the public key; on the curves with a twisted Edwards model, ec_edwards.h instead.
 * The constant-time paths still branch in one case: an addition of two equal or opposite finite
 * points, which the windowed sums only meet for scalars at or beyond the order of the point.
 *
 * Inversion: Bernstein and Yang's constant-time divsteps (mpfixed.h).
 *
 * Internal to the core: not a public interface.
 */
#ifndef KVT_EC_IMPL_H
#define KVT_EC_IMPL_H

#include "gostr3410_ec.h"
#include "kvt_ct.h"
#include "mpfixed.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kvt_ec
{

using mpfixed::limb;

template <size_t N> struct Jac {
    limb X[N], Y[N], Z[N]; /* field representation; Z = 0 is the point at infinity */
};

template <size_t N> struct Aff {
    limb x[N], y[N]; /* field representation */
};

/* How the field keeps its elements and reduces products. */
enum class FieldKind {
    mont,  /* Montgomery form, any odd p */
    minus, /* plain residues, p = 2^(64N) - c */
    plus,  /* plain residues, p = 2^(64N - 1) + c */
};

constexpr unsigned kFixedWindow = 5;
constexpr size_t kFixedPerWindow = (size_t)1 << (kFixedWindow - 1);
/* Windows of the fixed-base table: one beyond the scalar's bits for the final carry. */
template <size_t N> constexpr size_t fixed_windows()
{
    return (64 * N + kFixedWindow - 1) / kFixedWindow + 1;
}

template <size_t N> struct Edwards; /* ec_edwards.h */

/* Everything the arithmetic needs of one curve, derived from its record. */
template <size_t N> struct Curve {
    FieldKind kind;
    limb c;              /* the constant of the special form */
    mpfixed::Mont<N> fp; /* the field modulus p (with Montgomery constants) */
    mpfixed::Mont<N> fq; /* scalars modulo the subgroup order q */
    limb one[N];         /* 1 in the field representation */
    limb a[N];
    limb b[N];
    bool a_minus3;
    Aff<N> G;
    /* fixed[i * kFixedPerWindow + j - 1] = j * 32^i * G; null when the curve has none. */
    const Aff<N> *fixed;
    /* The curve's twisted Edwards model (ec_edwards.h); null when it has none. */
    const Edwards<N> *ed;
};

template <FieldKind K> using Kind = std::integral_constant<FieldKind, K>;

/* Calls fn with the curve's field kind as a compile-time constant. */
template <size_t N, typename Fn> inline void with_kind(const Curve<N> &c, Fn &&fn)
{
    switch (c.kind) {
    case FieldKind::minus:
        fn(Kind<FieldKind::minus>());
        break;
    case FieldKind::plus:
        fn(Kind<FieldKind::plus>());
        break;
    default:
        fn(Kind<FieldKind::mont>());
        break;
    }
}

/* ---- field ---- */

template <FieldKind K, size_t N> inline void reduce(limb r[N], const limb t[2 * N], const Curve<N> &c)
{
    if constexpr (K == FieldKind::minus) {
        mpfixed::pm_reduce<N>(r, t, c.c, c.fp.p);
    } else {
        mpfixed::pp_reduce<N>(r, t, c.c, c.fp.p);
    }
}

template <FieldKind K, size_t N>
inline void mul(limb r[N], const limb a[N], const limb b[N], const Curve<N> &c)
{
    if constexpr (K == FieldKind::mont) {
        mpfixed::mont_mul<N>(r, a, b, c.fp);
    } else if constexpr (K == FieldKind::minus) {
        mpfixed::pm_mul<N>(r, a, b, c.c, c.fp.p);
    } else {
        limb t[2 * N];
        mpfixed::mul<N>(t, a, b);
        reduce<K, N>(r, t, c);
    }
}

template <FieldKind K, size_t N> inline void sqr(limb r[N], const limb a[N], const Curve<N> &c)
{
    if constexpr (K == FieldKind::mont) {
        mpfixed::mont_sqr<N>(r, a, c.fp);
    } else if constexpr (K == FieldKind::minus) {
        mpfixed::pm_sqr<N>(r, a, c.c, c.fp.p);
    } else {
        limb t[2 * N];
        mpfixed::sqr<N>(t, a);
        reduce<K, N>(r, t, c);
    }
}

template <size_t N> MPFIXED_INLINE void fadd(limb r[N], const limb a[N], const limb b[N], const Curve<N> &c)
{
    mpfixed::mod_add<N>(r, a, b, c.fp.p);
}
template <size_t N> MPFIXED_INLINE void fsub(limb r[N], const limb a[N], const limb b[N], const Curve<N> &c)
{
    mpfixed::mod_sub<N>(r, a, b, c.fp.p);
}
template <size_t N> MPFIXED_INLINE void fneg(limb r[N], const limb a[N], const Curve<N> &c)
{
    const limb zero[N] = {};
    mpfixed::mod_sub<N>(r, zero, a, c.fp.p);
}

/* Field multiplication and squaring for code outside the hot loops. */
template <size_t N> inline void fmul(limb r[N], const limb a[N], const limb b[N], const Curve<N> &c)
{
    with_kind(c, [&](auto k) { mul<decltype(k)::value, N>(r, a, b, c); });
}
template <size_t N> inline void fsqr(limb r[N], const limb a[N], const Curve<N> &c)
{
    with_kind(c, [&](auto k) { sqr<decltype(k)::value, N>(r, a, c); });
}

/* r = a^-1 (zero gives zero), by constant-time divsteps (mpfixed::inv_divsteps). */
template <FieldKind K, size_t N> inline void inv(limb r[N], const limb a[N], const Curve<N> &c)
{
    if constexpr (K == FieldKind::mont) {
        mpfixed::mont_inv<N>(r, a, c.fp);
    } else {
        mpfixed::inv_divsteps<N>(r, a, c.fp.p, (limb)0 - c.fp.n0);
    }
}

/* ---- conversions between plain residues (below p) and the field representation ---- */

template <size_t N> inline void to_field(limb r[N], const limb a[N], const Curve<N> &c)
{
    if (c.kind == FieldKind::mont) {
        mpfixed::to_mont<N>(r, a, c.fp);
    } else {
        mpfixed::copy<N>(r, a);
    }
}

template <size_t N> inline void from_field(limb r[N], const limb a[N], const Curve<N> &c)
{
    if (c.kind == FieldKind::mont) {
        mpfixed::from_mont<N>(r, a, c.fp);
    } else {
        mpfixed::copy<N>(r, a);
    }
}

/* Reads a coordinate of 2N + 1 words, reducing it modulo p first when it is not below p. */
template <size_t N> inline void load_fe(limb r[N], const uint32_t *w, const Curve<N> &c)
{
    limb t[N];
    limb d[N];
    mpfixed::load_words<N>(t, w);
    if (w[2 * N] != 0 || mpfixed::sub<N>(d, t, c.fp.p) == 0) {
        /* not below p: one subtraction may not be enough for a 255- or 511-bit p */
        uint32_t red[2 * N + 1];
        uint32_t pw[2 * N + 1];
        mpfixed::store_words<N>(pw, c.fp.p);
        pw[2 * N] = 0;
        mpModulo(red, w, 2 * N + 1, pw, 2 * N + 1);
        mpfixed::load_words<N>(t, red);
    }
    to_field<N>(r, t, c);
}

/* Writes a field element as 2N + 1 words (top word zero). */
template <size_t N> inline void store_fe(uint32_t *w, const limb a[N], const Curve<N> &c)
{
    limb t[N];
    from_field<N>(t, a, c);
    mpfixed::store_words<N>(w, t);
    w[2 * N] = 0;
}

/* ---- points ---- */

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

/* All ones when a is zero, else zero, without a branch. */
template <size_t N> inline limb zero_mask(const limb a[N])
{
    limb acc = 0;
    for (size_t i = 0; i < N; i++) {
        acc |= a[i];
    }
    return (limb)0 - (limb)(((acc | ((limb)0 - acc)) >> 63) ^ 1);
}

template <size_t N> inline void from_affine(Jac<N> &r, const Aff<N> &p, const Curve<N> &c)
{
    mpfixed::copy<N>(r.X, p.x);
    mpfixed::copy<N>(r.Y, p.y);
    mpfixed::copy<N>(r.Z, c.one);
}

/*
 * One doubling step r = 2p (r may be p) with M = 3X^2 + w for a given w = aZ^4 when the curve's a
 * is not -3 (w is ignored otherwise): with Y2 = 2Y, S = X Y2^2 = 4XY^2, Y2^4 / 2 = 8Y^4 and
 * Z' = Y2 Z. When wnext is not null it receives a Z'^4 = 16 Y^4 w, so that a run of doublings
 * needs Z^4 only once (Cohen, Miyaji, Ono's modified Jacobian coordinates). A point at infinity
 * (Z = 0) stays there.
 */
template <FieldKind K, size_t N>
inline void dbl_step(Jac<N> &r, const Jac<N> &p, const limb w[N], limb *wnext, const Curve<N> &c)
{
    limb y2[N], yy[N], s[N], m[N], t[N], x3[N];
    fadd(y2, p.Y, p.Y, c);
    sqr<K, N>(yy, y2, c); /* 4Y^2 */
    mul<K, N>(s, p.X, yy, c);
    if (c.a_minus3) {
        sqr<K, N>(t, p.Z, c);
        fsub(m, p.X, t, c);
        fadd(t, p.X, t, c);
        mul<K, N>(m, m, t, c);
        fadd(t, m, m, c);
    } else {
        sqr<K, N>(m, p.X, c);
        fadd(t, m, m, c);
        fadd(t, t, w, c);
    }
    fadd(m, m, t, c); /* M */
    mul<K, N>(r.Z, y2, p.Z, c);
    sqr<K, N>(x3, m, c);
    fsub(x3, x3, s, c);
    fsub(x3, x3, s, c); /* X' = M^2 - 2S */
    fsub(t, s, x3, c);
    mul<K, N>(m, m, t, c);
    sqr<K, N>(t, yy, c); /* 16 Y^4 */
    if (wnext != nullptr && !c.a_minus3) {
        mul<K, N>(wnext, t, w, c);
    }
    mpfixed::half_mod_ct<N>(t, t, c.fp.p);
    fsub(r.Y, m, t, c); /* Y' = M(S - X') - 8Y^4 */
    mpfixed::copy<N>(r.X, x3);
}

/* a Z^4 of p (not needed when a = -3). */
template <FieldKind K, size_t N> inline void a_z4(limb w[N], const Jac<N> &p, const Curve<N> &c)
{
    if (!c.a_minus3) {
        sqr<K, N>(w, p.Z, c);
        sqr<K, N>(w, w, c);
        mul<K, N>(w, w, c.a, c);
    }
}

/* r = 2p; a point at infinity (Z = 0) stays there, since Z' = 2YZ. */
template <FieldKind K, size_t N> inline void dbl(Jac<N> &r, const Jac<N> &p, const Curve<N> &c)
{
    limb w[N];
    a_z4<K, N>(w, p, c);
    dbl_step<K, N>(r, p, w, nullptr, c);
}

/* r = 2^n r. */
template <FieldKind K, size_t N> inline void dbl_repeat(Jac<N> &r, unsigned n, const Curve<N> &c)
{
    limb w[N];
    a_z4<K, N>(w, r, c);
    for (unsigned i = 0; i < n; i++) {
        dbl_step<K, N>(r, r, w, i + 1 < n ? w : nullptr, c);
    }
}

/*
 * Common tail of the additions: from U1, S1, H, r and the new Z (before the factor H), writes
 * X3 = r^2 - H^3 - 2 U1 H^2, Y3 = r(U1 H^2 - X3) - S1 H^3, Z3 = zpart * H.
 */
template <FieldKind K, size_t N>
inline void add_tail(Jac<N> &out, const limb u1[N], const limb s1[N], const limb h[N], const limb rr[N],
                     const limb zpart[N], const Curve<N> &c)
{
    limb hh[N], hhh[N], v[N], x3[N], y3[N], z3[N], t[N];
    sqr<K, N>(hh, h, c);
    mul<K, N>(hhh, hh, h, c);
    mul<K, N>(v, u1, hh, c);
    sqr<K, N>(x3, rr, c);
    fsub(x3, x3, hhh, c);
    fsub(x3, x3, v, c);
    fsub(x3, x3, v, c);
    fsub(t, v, x3, c);
    mul<K, N>(y3, rr, t, c);
    mul<K, N>(t, s1, hhh, c);
    mul<K, N>(z3, zpart, h, c);
    fsub(out.Y, y3, t, c);
    mpfixed::copy<N>(out.X, x3);
    mpfixed::copy<N>(out.Z, z3);
}

/* The H and r of a mixed addition p + q, q affine. */
template <FieldKind K, size_t N>
inline void madd_hr(limb h[N], limb rr[N], const Jac<N> &p, const Aff<N> &q, const Curve<N> &c)
{
    limb z1z1[N], u2[N], s2[N];
    sqr<K, N>(z1z1, p.Z, c);
    mul<K, N>(u2, q.x, z1z1, c);
    mul<K, N>(s2, q.y, p.Z, c);
    mul<K, N>(s2, s2, z1z1, c);
    fsub(h, u2, p.X, c);
    fsub(rr, s2, p.Y, c);
}

/* r = p + q, q affine (not infinity). */
template <FieldKind K, size_t N>
inline void madd(Jac<N> &r, const Jac<N> &p, const Aff<N> &q, const Curve<N> &c)
{
    if (is_infinity(p)) {
        from_affine(r, q, c);
        return;
    }
    limb h[N], rr[N];
    madd_hr<K, N>(h, rr, p, q, c);
    if (mpfixed::is_zero<N>(h)) {
        if (mpfixed::is_zero<N>(rr)) {
            dbl<K, N>(r, p, c);
        } else {
            set_infinity(r);
        }
        return;
    }
    add_tail<K, N>(r, p.X, p.Y, h, rr, p.Z, c);
}

/*
 * r = p + q, q affine, q_inf all ones when q stands for the point at infinity (its coordinates are
 * then ignored). Infinity on either side is resolved by masks; only equal or opposite finite
 * points take a branch.
 */
template <FieldKind K, size_t N>
inline void madd_ct(Jac<N> &r, const Jac<N> &p, const Aff<N> &q, limb q_inf, const Curve<N> &c)
{
    const limb p_inf = zero_mask<N>(p.Z);
    limb h[N], rr[N];
    madd_hr<K, N>(h, rr, p, q, c);
    Jac<N> sum;
    /* the exceptional case of the header comment: the branch is declared, not hidden */
    limb exceptional = ~p_inf & ~q_inf & zero_mask<N>(h);
    KVT_CT_PUBLIC(&exceptional, sizeof exceptional);
    if (exceptional != 0) {
        if (mpfixed::is_zero<N>(rr)) {
            dbl<K, N>(sum, p, c);
        } else {
            set_infinity(sum);
        }
    } else {
        add_tail<K, N>(sum, p.X, p.Y, h, rr, p.Z, c);
    }
    /* p at infinity: q (Z = 1, or 0 when q is infinity too); q at infinity: p */
    Jac<N> qj;
    from_affine(qj, q, c);
    mpfixed::select<N>(qj.Z, q_inf, p.Z, qj.Z);
    mpfixed::select<N>(sum.X, p_inf, qj.X, sum.X);
    mpfixed::select<N>(sum.Y, p_inf, qj.Y, sum.Y);
    mpfixed::select<N>(sum.Z, p_inf, qj.Z, sum.Z);
    mpfixed::select<N>(r.X, q_inf & ~p_inf, p.X, sum.X);
    mpfixed::select<N>(r.Y, q_inf & ~p_inf, p.Y, sum.Y);
    mpfixed::select<N>(r.Z, q_inf & ~p_inf, p.Z, sum.Z);
}

/* The U1, S1, H, r and Z1 Z2 of a full addition p + q. */
template <FieldKind K, size_t N>
inline void add_parts(limb u1[N], limb s1[N], limb h[N], limb rr[N], limb zz[N], const Jac<N> &p,
                      const Jac<N> &q, const Curve<N> &c)
{
    limb z1z1[N], z2z2[N], u2[N], s2[N];
    sqr<K, N>(z1z1, p.Z, c);
    sqr<K, N>(z2z2, q.Z, c);
    mul<K, N>(u1, p.X, z2z2, c);
    mul<K, N>(u2, q.X, z1z1, c);
    mul<K, N>(s1, p.Y, q.Z, c);
    mul<K, N>(s1, s1, z2z2, c);
    mul<K, N>(s2, q.Y, p.Z, c);
    mul<K, N>(s2, s2, z1z1, c);
    fsub(h, u2, u1, c);
    fsub(rr, s2, s1, c);
    mul<K, N>(zz, p.Z, q.Z, c);
}

/* r = p + q. */
template <FieldKind K, size_t N>
inline void add(Jac<N> &r, const Jac<N> &p, const Jac<N> &q, const Curve<N> &c)
{
    if (is_infinity(p)) {
        r = q;
        return;
    }
    if (is_infinity(q)) {
        r = p;
        return;
    }
    limb u1[N], s1[N], h[N], rr[N], zz[N];
    add_parts<K, N>(u1, s1, h, rr, zz, p, q, c);
    if (mpfixed::is_zero<N>(h)) {
        if (mpfixed::is_zero<N>(rr)) {
            dbl<K, N>(r, p, c);
        } else {
            set_infinity(r);
        }
        return;
    }
    add_tail<K, N>(r, u1, s1, h, rr, zz, c);
}

/* r = p + q with infinity on either side resolved by masks (see madd_ct). */
template <FieldKind K, size_t N>
inline void add_ct(Jac<N> &r, const Jac<N> &p, const Jac<N> &q, const Curve<N> &c)
{
    const limb p_inf = zero_mask<N>(p.Z);
    const limb q_inf = zero_mask<N>(q.Z);
    limb u1[N], s1[N], h[N], rr[N], zz[N];
    add_parts<K, N>(u1, s1, h, rr, zz, p, q, c);
    Jac<N> sum;
    /* the exceptional case of the header comment: the branch is declared, not hidden */
    limb exceptional = ~p_inf & ~q_inf & zero_mask<N>(h);
    KVT_CT_PUBLIC(&exceptional, sizeof exceptional);
    if (exceptional != 0) {
        if (mpfixed::is_zero<N>(rr)) {
            dbl<K, N>(sum, p, c);
        } else {
            set_infinity(sum);
        }
    } else {
        add_tail<K, N>(sum, u1, s1, h, rr, zz, c);
    }
    mpfixed::select<N>(sum.X, p_inf, q.X, sum.X);
    mpfixed::select<N>(sum.Y, p_inf, q.Y, sum.Y);
    mpfixed::select<N>(sum.Z, p_inf, q.Z, sum.Z);
    mpfixed::select<N>(r.X, q_inf & ~p_inf, p.X, sum.X);
    mpfixed::select<N>(r.Y, q_inf & ~p_inf, p.Y, sum.Y);
    mpfixed::select<N>(r.Z, q_inf & ~p_inf, p.Z, sum.Z);
}

/* r = p in affine form; p must not be at infinity. */
template <FieldKind K, size_t N> inline void to_affine(Aff<N> &r, const Jac<N> &p, const Curve<N> &c)
{
    limb zi[N], zi2[N];
    inv<K, N>(zi, p.Z, c);
    sqr<K, N>(zi2, zi, c);
    mul<K, N>(r.x, p.X, zi2, c);
    mul<K, N>(zi2, zi2, zi, c);
    mul<K, N>(r.y, p.Y, zi2, c);
}

/*
 * Converts count points (none at infinity) to affine with one inversion (Montgomery's trick);
 * out[i].x holds the running products of the Z coordinates until its turn.
 */
template <FieldKind K, size_t N>
inline void batch_to_affine(Aff<N> *out, const Jac<N> *in, size_t count, const Curve<N> &c)
{
    mpfixed::copy<N>(out[0].x, in[0].Z);
    for (size_t i = 1; i < count; i++) {
        mul<K, N>(out[i].x, out[i - 1].x, in[i].Z, c);
    }
    limb inverse[N], zi[N], zi2[N];
    inv<K, N>(inverse, out[count - 1].x, c);
    for (size_t i = count; i-- > 0;) {
        if (i > 0) {
            mul<K, N>(zi, inverse, out[i - 1].x, c);
            mul<K, N>(inverse, inverse, in[i].Z, c);
        } else {
            mpfixed::copy<N>(zi, inverse);
        }
        sqr<K, N>(zi2, zi, c);
        mul<K, N>(out[i].x, in[i].X, zi2, c);
        mul<K, N>(zi2, zi2, zi, c);
        mul<K, N>(out[i].y, in[i].Y, zi2, c);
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
 * Signed 5-bit digits d[i] in -15..16 with k = sum d[i] 32^i, for count windows (the last one
 * takes the final carry). No branch depends on k.
 */
inline void signed_digits(int8_t *d, const uint32_t *k, size_t nwords, size_t count)
{
    unsigned carry = 0;
    for (size_t i = 0; i < count; i++) {
        const unsigned v = get_bits(k, nwords, kFixedWindow * i, kFixedWindow) + carry;
        carry = (v + 15) >> kFixedWindow; /* v > 16 */
        d[i] = (int8_t)((int)v - (int)(carry << kFixedWindow));
    }
}

/* |d| and an all-ones mask when d < 0. */
inline unsigned digit_abs(int d, limb *negative)
{
    const unsigned m = (unsigned)(d >> 8); /* d is an int8_t value: all ones when negative */
    *negative = (limb)0 - (limb)(m & 1u);
    return ((unsigned)d ^ m) - m;
}

/* All ones when a == b (both below 2^31), else zero. */
inline limb eq_mask(unsigned a, unsigned b)
{
    return (limb)0 - (limb)((((uint64_t)(a ^ b)) - 1) >> 63);
}

/*
 * Width-w NAF of k (nwords words): digits[i] in {0, +-1, +-3, ..., +-(2^(w-1) - 1)} with
 * k = sum digits[i] 2^i; digits has room for 32 * nwords + 1 entries. Returns the digit count.
 * Its running time depends on k: for public scalars only.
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

template <typename T> inline void wipe_object(T &v)
{
    volatile unsigned char *p = reinterpret_cast<volatile unsigned char *>(&v);
    for (size_t i = 0; i < sizeof v; i++) {
        p[i] = 0;
    }
}

/*
 * t = row[a - 1] of a window of kFixedPerWindow points (all zero for a = 0): every entry is read
 * and the wanted one kept by a mask. T is Aff<N> or Jac<N>, arrays of limbs only.
 */
template <typename T> inline void select_entry(T &t, const T *row, unsigned a)
{
    constexpr size_t L = sizeof(T) / sizeof(limb);
    limb *out = reinterpret_cast<limb *>(&t);
    for (size_t l = 0; l < L; l++) {
        out[l] = 0;
    }
    for (size_t j = 0; j < kFixedPerWindow; j++) {
        const limb m = eq_mask((unsigned)j + 1, a);
        const limb *e = reinterpret_cast<const limb *>(&row[j]);
        for (size_t l = 0; l < L; l++) {
            out[l] |= e[l] & m;
        }
    }
}

/* y = -y when negative is all ones, else unchanged, without a branch. */
template <size_t N> inline void negate_if(limb y[N], limb negative, const Curve<N> &c)
{
    limb ny[N];
    fneg(ny, y, c);
    mpfixed::select<N>(y, negative, ny, y);
    wipe_object(ny);
}

/* r = k P (k of nwords words) with the secret-scalar method; P affine, not at infinity. */
template <FieldKind K, size_t N>
inline void mul_var_ct(Jac<N> &r, const Aff<N> &P, const uint32_t *k, size_t nwords, const Curve<N> &c)
{
    Jac<N> tab[kFixedPerWindow]; /* j P for j = 1..16; public, built with the ordinary additions */
    from_affine(tab[0], P, c);
    dbl<K, N>(tab[1], tab[0], c);
    for (size_t j = 2; j < kFixedPerWindow; j++) {
        add<K, N>(tab[j], tab[j - 1], tab[0], c);
    }
    /* Scalars below 2^(64N) (every secret scalar) take the windows of 64N bits. */
    size_t bits = 32 * nwords;
    if (nwords > 2 * N) {
        bool high = false;
        for (size_t i = 2 * N; i < nwords; i++) {
            high = high || k[i] != 0;
        }
        if (!high) {
            bits = 64 * N;
        }
    }
    const size_t count = (bits + kFixedWindow - 1) / kFixedWindow + 1;
    int8_t digits[32 * KVT_DMPNUM_WORDS / kFixedWindow + 2];
    signed_digits(digits, k, nwords, count);
    set_infinity(r);
    Jac<N> t;
    for (size_t i = count; i-- > 0;) {
        if (i + 1 < count) {
            dbl_repeat<K, N>(r, kFixedWindow, c);
        }
        limb negative;
        const unsigned a = digit_abs(digits[i], &negative);
        select_entry(t, tab, a);
        negate_if(t.Y, negative, c);
        add_ct<K, N>(r, r, t, c);
    }
    wipe_object(digits);
    wipe_object(t);
}

/* The signed digits of the fixed-base table's windows for k < 2^(64N) (N limbs). */
template <size_t N> inline void fixed_digits(int8_t digits[fixed_windows<N>()], const limb k[N])
{
    uint32_t w[2 * N];
    mpfixed::store_words<N>(w, k);
    signed_digits(digits, w, 2 * N, fixed_windows<N>());
    wipe_object(w);
}

/* r = k G from the fixed-base table, k < 2^(64N) as N limbs; every entry of a window is read. */
template <FieldKind K, size_t N> inline void mul_fixed_ct(Jac<N> &r, const limb k[N], const Curve<N> &c)
{
    int8_t digits[fixed_windows<N>()];
    fixed_digits<N>(digits, k);
    set_infinity(r);
    Aff<N> t;
    for (size_t i = 0; i < fixed_windows<N>(); i++) {
        limb negative;
        const unsigned a = digit_abs(digits[i], &negative);
        select_entry(t, c.fixed + i * kFixedPerWindow, a);
        negate_if(t.y, negative, c);
        madd_ct<K, N>(r, r, t, eq_mask(0, a), c);
    }
    wipe_object(digits);
    wipe_object(t);
}

/* r = k G from the fixed-base table for a public k < 2^(64N): zero digits are skipped. */
template <FieldKind K, size_t N> inline void mul_fixed_public(Jac<N> &r, const limb k[N], const Curve<N> &c)
{
    int8_t digits[fixed_windows<N>()];
    fixed_digits<N>(digits, k);
    set_infinity(r);
    Aff<N> neg;
    for (size_t i = 0; i < fixed_windows<N>(); i++) {
        const int d = digits[i];
        if (d == 0) {
            continue;
        }
        const Aff<N> &t = c.fixed[i * kFixedPerWindow + (size_t)(d > 0 ? d : -d) - 1];
        if (d > 0) {
            madd<K, N>(r, r, t, c);
        } else {
            mpfixed::copy<N>(neg.x, t.x);
            fneg(neg.y, t.y, c);
            madd<K, N>(r, r, neg, c);
        }
    }
}

constexpr unsigned kVarWindow = 5;

/* r = k P for a public scalar of nwords words (width-5 NAF); P affine. */
template <FieldKind K, size_t N>
inline void mul_var_public(Jac<N> &r, const Aff<N> &P, const uint32_t *k, size_t nwords, const Curve<N> &c)
{
    constexpr size_t kOdd = (size_t)1 << (kVarWindow - 2);
    Jac<N> tab[kOdd]; /* P, 3P, 5P, ..., 15P */
    Jac<N> p2;
    from_affine(tab[0], P, c);
    dbl<K, N>(p2, tab[0], c);
    for (size_t i = 1; i < kOdd; i++) {
        add<K, N>(tab[i], tab[i - 1], p2, c);
    }
    int8_t digits[32 * KVT_DMPNUM_WORDS + 1];
    size_t len = wnaf(digits, k, nwords, kVarWindow);
    while (len > 0 && digits[len - 1] == 0) {
        len--;
    }
    set_infinity(r);
    Jac<N> neg;
    unsigned pending = 0; /* doublings owed since the last addition */
    for (size_t i = len; i-- > 0;) {
        if (i + 1 < len) {
            pending++;
        }
        const int d = digits[i];
        if (d == 0) {
            continue;
        }
        if (pending != 0) {
            dbl_repeat<K, N>(r, pending, c);
            pending = 0;
        }
        if (d > 0) {
            add<K, N>(r, r, tab[d / 2], c);
        } else {
            mpfixed::copy<N>(neg.X, tab[-d / 2].X);
            fneg(neg.Y, tab[-d / 2].Y, c);
            mpfixed::copy<N>(neg.Z, tab[-d / 2].Z);
            add<K, N>(r, r, neg, c);
        }
    }
    if (pending != 0) {
        dbl_repeat<K, N>(r, pending, c);
    }
}

/* Fills table (fixed_windows<N>() * kFixedPerWindow points) for the base point c.G. */
template <FieldKind K, size_t N> inline void build_fixed_table(Aff<N> *table, const Curve<N> &c)
{
    Jac<N> row[kFixedPerWindow];
    Jac<N> base;
    from_affine(base, c.G, c);
    for (size_t i = 0; i < fixed_windows<N>(); i++) {
        row[0] = base;
        dbl<K, N>(row[1], base, c);
        for (size_t j = 2; j < kFixedPerWindow; j++) {
            add<K, N>(row[j], row[j - 1], base, c);
        }
        batch_to_affine<K, N>(table + i * kFixedPerWindow, row, kFixedPerWindow, c);
        dbl<K, N>(base, row[kFixedPerWindow - 1], c); /* 32 * base */
    }
}

/* ---- entry points: the field kind chosen from the curve ---- */

template <size_t N> inline void dbl(Jac<N> &r, const Jac<N> &p, const Curve<N> &c)
{
    with_kind(c, [&](auto k) { dbl<decltype(k)::value, N>(r, p, c); });
}

template <size_t N> inline void madd(Jac<N> &r, const Jac<N> &p, const Aff<N> &q, const Curve<N> &c)
{
    with_kind(c, [&](auto k) { madd<decltype(k)::value, N>(r, p, q, c); });
}

template <size_t N> inline void add(Jac<N> &r, const Jac<N> &p, const Jac<N> &q, const Curve<N> &c)
{
    with_kind(c, [&](auto k) { add<decltype(k)::value, N>(r, p, q, c); });
}

template <size_t N> inline void to_affine(Aff<N> &r, const Jac<N> &p, const Curve<N> &c)
{
    with_kind(c, [&](auto k) { to_affine<decltype(k)::value, N>(r, p, c); });
}

template <size_t N>
inline void batch_to_affine(Aff<N> *out, const Jac<N> *in, size_t count, const Curve<N> &c)
{
    with_kind(c, [&](auto k) { batch_to_affine<decltype(k)::value, N>(out, in, count, c); });
}

template <size_t N> inline void build_fixed_table(Aff<N> *table, const Curve<N> &c)
{
    with_kind(c, [&](auto k) { build_fixed_table<decltype(k)::value, N>(table, c); });
}

/* r = k P, k of nwords words (any length up to 17 words, secret); P affine, not at infinity. */
template <size_t N>
inline void mul_var(Jac<N> &r, const Aff<N> &P, const uint32_t *k, size_t nwords, const Curve<N> &c)
{
    with_kind(c, [&](auto kind) { mul_var_ct<decltype(kind)::value, N>(r, P, k, nwords, c); });
}

/* r = k G, k < 2^(64N) as N limbs (secret): from the table when the curve has one. */
template <size_t N> inline void mul_base(Jac<N> &r, const limb k[N], const Curve<N> &c)
{
    if (c.fixed != nullptr) {
        with_kind(c, [&](auto kind) { mul_fixed_ct<decltype(kind)::value, N>(r, k, c); });
        return;
    }
    uint32_t w[2 * N];
    mpfixed::store_words<N>(w, k);
    mul_var(r, c.G, w, 2 * N, c);
    wipe_object(w);
}

/* r = u1 G + u2 Q for public scalars below 2^(64N) (N limbs each); Q affine, not at infinity. */
template <size_t N>
inline void mul_double_public(Jac<N> &r, const limb u1[N], const Aff<N> &Q, const limb u2[N],
                              const Curve<N> &c)
{
    with_kind(c, [&](auto kind) {
        constexpr FieldKind K = decltype(kind)::value;
        Jac<N> a, b;
        uint32_t w[2 * N];
        if (c.fixed != nullptr) {
            mul_fixed_public<K, N>(a, u1, c);
        } else {
            mpfixed::store_words<N>(w, u1);
            mul_var_public<K, N>(a, c.G, w, 2 * N, c);
        }
        mpfixed::store_words<N>(w, u2);
        mul_var_public<K, N>(b, Q, w, 2 * N, c);
        add<K, N>(r, a, b, c);
    });
}

/* The internal description of a 256-bit or 512-bit record: the shared one of a record of the
 * built-in lists (with its fixed-base table, prepared on first use), or one built into *scratch for
 * any other record (no table). */
const Curve<4> &curve_of(const GOSTR3410_2012_256_PAR *par, Curve<4> *scratch);
const Curve<8> &curve_of(const GOSTR3410_2012_512_PAR *par, Curve<8> *scratch);

} // namespace kvt_ec

#endif
