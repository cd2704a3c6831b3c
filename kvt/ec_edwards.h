/*
 * Verification on the GOST R 34.10 curves that are twisted Edwards curves (tc26 256-A and 512-C,
 * cofactor 4): the TC 26 recommendations give them as e u^2 + v^2 = 1 + d u^2 v^2 with e = 1, and
 * as the short Weierstrass curve y^2 = x^3 + ax + b of the records through
 *   x = s (1 + v) / (1 - v) + t,  y = s (1 + v) / ((1 - v) u),
 *   u = (x - t) / y,              v = (x - t - s) / (x - t + s),
 * with s = (e - d) / 4 and t = (e + d) / 6 (then a = s^2 - 3t^2 and b = 2t^3 - t s^2).
 *
 * Points are kept in extended coordinates (X : Y : Z : T), u = X / Z, v = Y / Z, T = X Y / Z
 * (Hisil, Wong, Carter, Dawson, "Twisted Edwards curves revisited", 2008): doubling
 * dbl-2008-hwcd (3M + 4S, one more M for T) and the unified addition add-2008-hwcd (8M with dT of
 * the second point precomputed, 7M when its Z is 1). With e = 1 a square and d not a square the
 * addition is complete: no input needs a case of its own, and the neutral point (0 : 1 : 1 : 0)
 * is an ordinary point. Edwards describes a curve only after these facts are checked (see
 * edwards_init).
 *
 * u1 G + u2 Q is one loop of interleaved width-w NAF digits (Straus, Shamir): the doublings are
 * shared, G's odd multiples come from a table of 64 affine points built once per curve, Q's from
 * 8 points built per call. Its time depends on the scalars and on Q: for public values only
 * (verification).
 *
 * Internal to the core: not a public interface.
 */
#ifndef KVT_EC_EDWARDS_H
#define KVT_EC_EDWARDS_H

#include "ec_impl.h"

namespace kvt_ec
{

/* Whether verification takes the Edwards model where a curve has one. Tests clear it to run the
 * Weierstrass path on the same curves. */
inline bool use_edwards = true;

constexpr unsigned kEdBaseWindow = 8; /* width of G's NAF */
constexpr unsigned kEdVarWindow = 5;  /* width of Q's NAF */
constexpr size_t kEdBaseOdd = (size_t)1 << (kEdBaseWindow - 2);
constexpr size_t kEdVarOdd = (size_t)1 << (kEdVarWindow - 2);

template <size_t N> struct EdExt {
    limb X[N], Y[N], Z[N], T[N];
};

/* A point ready to be added: (X, Y, Z, d T). */
template <size_t N> struct EdCached {
    limb X[N], Y[N], Z[N], dT[N];
};

/* An affine point ready to be added: (u, v, d u v). */
template <size_t N> struct EdAffine {
    limb x[N], y[N], dxy[N];
};

/* The Edwards model of a curve (field representation of the curve's field). */
template <size_t N> struct Edwards {
    limb d[N];
    limb s[N];
    limb t[N];
    EdAffine<N> base[kEdBaseOdd]; /* (2j + 1) G, j = 0..63 */
};

/* ---- formulas (field kind K) ---- */

/* r = 2p; T of r only when with_t (the next step an addition). r may be p. */
template <FieldKind K, size_t N>
inline void ed_dbl(EdExt<N> &r, const EdExt<N> &p, bool with_t, const Curve<N> &c)
{
    limb a[N], b[N], cc[N], e[N], g[N], f[N], h[N];
    sqr<K, N>(a, p.X, c);
    sqr<K, N>(b, p.Y, c);
    sqr<K, N>(cc, p.Z, c);
    fadd(cc, cc, cc, c);
    fadd(g, a, b, c);
    fadd(e, p.X, p.Y, c);
    sqr<K, N>(e, e, c);
    fsub(e, e, g, c); /* 2XY */
    fsub(f, g, cc, c);
    fsub(h, a, b, c);
    mul<K, N>(r.X, e, f, c);
    mul<K, N>(r.Y, g, h, c);
    mul<K, N>(r.Z, f, g, c);
    if (with_t) {
        mul<K, N>(r.T, e, h, c);
    }
}

/*
 * The tail of the unified addition from A = X1 X2, B = Y1 Y2, C = d T1 T2, D = Z1 Z2 and
 * P = (X1 + Y1)(X2 + Y2).
 */
template <FieldKind K, size_t N>
inline void ed_add_tail(EdExt<N> &r, const limb a[N], const limb b[N], const limb cc[N], const limb d[N],
                        limb e[N], bool with_t, const Curve<N> &c)
{
    limb f[N], g[N], h[N];
    fsub(e, e, a, c);
    fsub(e, e, b, c);
    fsub(f, d, cc, c);
    fadd(g, d, cc, c);
    fsub(h, b, a, c);
    mul<K, N>(r.X, e, f, c);
    mul<K, N>(r.Y, g, h, c);
    mul<K, N>(r.Z, f, g, c);
    if (with_t) {
        mul<K, N>(r.T, e, h, c);
    }
}

/* r = p + (negative ? -q : q), q cached. r may be p. */
template <FieldKind K, size_t N>
inline void ed_add(EdExt<N> &r, const EdExt<N> &p, const EdCached<N> &q, bool negative, bool with_t,
                   const Curve<N> &c)
{
    limb x2[N], dt2[N], a[N], b[N], cc[N], d[N], e[N], s[N];
    if (negative) {
        fneg(x2, q.X, c);
        fneg(dt2, q.dT, c);
    } else {
        mpfixed::copy<N>(x2, q.X);
        mpfixed::copy<N>(dt2, q.dT);
    }
    mul<K, N>(a, p.X, x2, c);
    mul<K, N>(b, p.Y, q.Y, c);
    mul<K, N>(cc, p.T, dt2, c);
    mul<K, N>(d, p.Z, q.Z, c);
    fadd(e, p.X, p.Y, c);
    fadd(s, x2, q.Y, c);
    mul<K, N>(e, e, s, c);
    ed_add_tail<K, N>(r, a, b, cc, d, e, with_t, c);
}

/* r = p + (negative ? -q : q), q affine. r may be p. */
template <FieldKind K, size_t N>
inline void ed_madd(EdExt<N> &r, const EdExt<N> &p, const EdAffine<N> &q, bool negative, bool with_t,
                    const Curve<N> &c)
{
    limb x2[N], dt2[N], a[N], b[N], cc[N], d[N], e[N], s[N];
    if (negative) {
        fneg(x2, q.x, c);
        fneg(dt2, q.dxy, c);
    } else {
        mpfixed::copy<N>(x2, q.x);
        mpfixed::copy<N>(dt2, q.dxy);
    }
    mul<K, N>(a, p.X, x2, c);
    mul<K, N>(b, p.Y, q.y, c);
    mul<K, N>(cc, p.T, dt2, c);
    mpfixed::copy<N>(d, p.Z);
    fadd(e, p.X, p.Y, c);
    fadd(s, x2, q.y, c);
    mul<K, N>(e, e, s, c);
    ed_add_tail<K, N>(r, a, b, cc, d, e, with_t, c);
}

template <FieldKind K, size_t N>
inline void ed_cache(EdCached<N> &r, const EdExt<N> &p, const Edwards<N> &ed, const Curve<N> &c)
{
    mpfixed::copy<N>(r.X, p.X);
    mpfixed::copy<N>(r.Y, p.Y);
    mpfixed::copy<N>(r.Z, p.Z);
    mul<K, N>(r.dT, p.T, ed.d, c);
}

/*
 * The Edwards point of the Weierstrass point (x, y) (field representation): with w = x - t,
 * (w (w + s) : y (w - s) : y (w + s) : w (w - s)). False for the points the map leaves out:
 * y = 0 (the point of order 2), and w = -s, which no curve with a non-square d has.
 */
template <FieldKind K, size_t N>
inline bool ed_from_weierstrass(EdExt<N> &r, const Aff<N> &P, const Edwards<N> &ed, const Curve<N> &c)
{
    limb w[N], wp[N], wm[N];
    fsub(w, P.x, ed.t, c);
    fadd(wp, w, ed.s, c);
    fsub(wm, w, ed.s, c);
    mul<K, N>(r.X, w, wp, c);
    mul<K, N>(r.Y, P.y, wm, c);
    mul<K, N>(r.Z, P.y, wp, c);
    mul<K, N>(r.T, w, wm, c);
    return !mpfixed::is_zero<N>(r.Z);
}

/* ---- u1 G + u2 Q ---- */

/* The odd multiples Q, 3Q, ..., 15Q in cached form. */
template <FieldKind K, size_t N>
inline void ed_odd_multiples(EdCached<N> *out, size_t count, const EdExt<N> &q, const Edwards<N> &ed,
                             const Curve<N> &c)
{
    EdExt<N> q2, cur = q;
    EdCached<N> q2c;
    ed_dbl<K, N>(q2, q, true, c);
    ed_cache<K, N>(q2c, q2, ed, c);
    ed_cache<K, N>(out[0], cur, ed, c);
    for (size_t i = 1; i < count; i++) {
        ed_add<K, N>(cur, cur, q2c, false, true, c);
        ed_cache<K, N>(out[i], cur, ed, c);
    }
}

/*
 * r = u1 G + u2 Q for public scalars below 2^(64N) (N limbs each) and Q in Edwards form. The
 * digits of both NAFs are walked from the top with one doubling per position. T is computed only
 * where an addition follows, so the T of the result is not kept: r is (X : Y : Z).
 */
template <FieldKind K, size_t N>
inline void ed_mul_double_public(EdExt<N> &r, const limb u1[N], const EdExt<N> &Q, const limb u2[N],
                                 const Edwards<N> &ed, const Curve<N> &c)
{
    EdCached<N> tab[kEdVarOdd];
    ed_odd_multiples<K, N>(tab, kEdVarOdd, Q, ed, c);
    constexpr size_t kLen = 64 * N + 1;
    int8_t d1[kLen], d2[kLen];
    uint32_t w[2 * N];
    mpfixed::store_words<N>(w, u1);
    wnaf(d1, w, 2 * N, kEdBaseWindow);
    mpfixed::store_words<N>(w, u2);
    wnaf(d2, w, 2 * N, kEdVarWindow);
    size_t top = kLen;
    while (top > 0 && d1[top - 1] == 0 && d2[top - 1] == 0) {
        top--;
    }
    /* the neutral point */
    for (size_t i = 0; i < N; i++) {
        r.X[i] = r.T[i] = 0;
    }
    mpfixed::copy<N>(r.Y, c.one);
    mpfixed::copy<N>(r.Z, c.one);
    for (size_t i = top; i-- > 0;) {
        const int a = d1[i];
        const int b = d2[i];
        if (i + 1 < top) {
            ed_dbl<K, N>(r, r, a != 0 || b != 0, c);
        }
        if (a != 0) {
            ed_madd<K, N>(r, r, ed.base[(a < 0 ? -a : a) / 2], a < 0, b != 0, c);
        }
        if (b != 0) {
            ed_add<K, N>(r, r, tab[(b < 0 ? -b : b) / 2], b < 0, false, c);
        }
    }
}

/*
 * Whether the Edwards point P (not the neutral point) is the Weierstrass point with x = xw (a
 * plain residue below p): x = s (Z + Y) / (Z - Y) + t, compared without a division.
 */
template <size_t N>
inline bool ed_x_equals(const EdExt<N> &P, const limb xw[N], const Edwards<N> &ed, const Curve<N> &c)
{
    limb x[N], zm[N], zp[N], lhs[N], rhs[N];
    to_field<N>(x, xw, c);
    fsub(x, x, ed.t, c);
    fsub(zm, P.Z, P.Y, c);
    fadd(zp, P.Z, P.Y, c);
    fmul(lhs, x, zm, c);
    fmul(rhs, ed.s, zp, c);
    return mpfixed::equal<N>(lhs, rhs);
}

/* Whether P is the neutral point (0 : 1 : 1 : 0): X = 0 and Y = Z. */
template <size_t N> inline bool ed_is_neutral(const EdExt<N> &P)
{
    return mpfixed::is_zero<N>(P.X) && mpfixed::equal<N>(P.Y, P.Z);
}

/*
 * r = u1 G + u2 Q in Edwards form (X : Y : Z; T not kept), for public scalars below 2^(64N) and Q a
 * Weierstrass point of the curve (field representation). False, with r untouched, when the curve has no
 * Edwards model, use_edwards is off, or Q is a point the map leaves out: the caller then takes the
 * Weierstrass path.
 */
template <size_t N>
inline bool ed_verify_point(EdExt<N> &r, const limb u1[N], const Aff<N> &Q, const limb u2[N],
                            const Curve<N> &c)
{
    if (c.ed == nullptr || !use_edwards) {
        return false;
    }
    bool ok = false;
    with_kind(c, [&](auto kind) {
        constexpr FieldKind K = decltype(kind)::value;
        EdExt<N> q;
        if (ed_from_weierstrass<K, N>(q, Q, *c.ed, c)) {
            ed_mul_double_public<K, N>(r, u1, q, u2, *c.ed, c);
            ok = true;
        }
    });
    return ok;
}

/* ---- the model of a curve ---- */

/* r = a^e for e of N limbs (public exponent). */
template <size_t N> inline void field_pow(limb r[N], const limb a[N], const limb e[N], const Curve<N> &c)
{
    limb acc[N];
    mpfixed::copy<N>(acc, c.one);
    for (size_t bit = 64 * N; bit-- > 0;) {
        fsqr(acc, acc, c);
        if (((e[bit / 64] >> (bit % 64)) & 1u) != 0) {
            fmul(acc, acc, a, c);
        }
    }
    mpfixed::copy<N>(r, acc);
}

/*
 * Fills ed for the curve c from the Edwards d (plain residue, e = 1): s, t, and G's table.
 * Returns false, leaving the curve without a model, unless the Weierstrass coefficients are
 * those of this d (a = s^2 - 3t^2, b = 2t^3 - t s^2) and d is not a square (the addition is
 * then complete).
 */
template <size_t N> inline bool edwards_init(Edwards<N> &ed, const limb d_plain[N], const Curve<N> &c)
{
    limb one[N], four[N], six[N], inv4[N], inv6[N], t2[N], s2[N], v[N], w[N];
    const limb four_plain[N] = {4};
    const limb six_plain[N] = {6};
    mpfixed::copy<N>(one, c.one);
    to_field<N>(four, four_plain, c);
    to_field<N>(six, six_plain, c);
    to_field<N>(ed.d, d_plain, c);
    with_kind(c, [&](auto kind) {
        inv<decltype(kind)::value, N>(inv4, four, c);
        inv<decltype(kind)::value, N>(inv6, six, c);
    });
    fsub(v, one, ed.d, c);
    fmul(ed.s, v, inv4, c); /* s = (1 - d) / 4 */
    fadd(v, one, ed.d, c);
    fmul(ed.t, v, inv6, c); /* t = (1 + d) / 6 */
    fsqr(t2, ed.t, c);
    fsqr(s2, ed.s, c);
    fsub(v, s2, t2, c);
    fsub(v, v, t2, c);
    fsub(v, v, t2, c);
    if (!mpfixed::equal<N>(v, c.a)) {
        return false;
    }
    fadd(v, t2, t2, c);
    fsub(v, v, s2, c);
    fmul(v, v, ed.t, c); /* t (2t^2 - s^2) */
    if (!mpfixed::equal<N>(v, c.b)) {
        return false;
    }
    /* Euler's criterion: d^((p - 1) / 2) = -1 */
    limb e[N];
    const limb one_plain[N] = {1};
    mpfixed::sub<N>(e, c.fp.p, one_plain);
    for (size_t i = 0; i < N; i++) {
        e[i] = (e[i] >> 1) | (i + 1 < N ? e[i + 1] << 63 : 0);
    }
    field_pow<N>(w, ed.d, e, c);
    fneg(v, one, c);
    if (!mpfixed::equal<N>(w, v)) {
        return false;
    }
    bool ok = false;
    with_kind(c, [&](auto kind) {
        constexpr FieldKind K = decltype(kind)::value;
        EdExt<N> g, g2, cur;
        if (!ed_from_weierstrass<K, N>(g, c.G, ed, c)) {
            return;
        }
        EdExt<N> rows[kEdBaseOdd];
        EdCached<N> g2c;
        ed_dbl<K, N>(g2, g, true, c);
        ed_cache<K, N>(g2c, g2, ed, c);
        cur = g;
        rows[0] = g;
        for (size_t i = 1; i < kEdBaseOdd; i++) {
            ed_add<K, N>(cur, cur, g2c, false, true, c);
            rows[i] = cur;
        }
        /* affine, with one inversion for the whole table */
        limb prod[kEdBaseOdd][N], inverse[N], zi[N];
        mpfixed::copy<N>(prod[0], rows[0].Z);
        for (size_t i = 1; i < kEdBaseOdd; i++) {
            mul<K, N>(prod[i], prod[i - 1], rows[i].Z, c);
        }
        inv<K, N>(inverse, prod[kEdBaseOdd - 1], c);
        for (size_t i = kEdBaseOdd; i-- > 0;) {
            if (i > 0) {
                mul<K, N>(zi, inverse, prod[i - 1], c);
                mul<K, N>(inverse, inverse, rows[i].Z, c);
            } else {
                mpfixed::copy<N>(zi, inverse);
            }
            mul<K, N>(ed.base[i].x, rows[i].X, zi, c);
            mul<K, N>(ed.base[i].y, rows[i].Y, zi, c);
            mul<K, N>(ed.base[i].dxy, ed.base[i].x, ed.base[i].y, c);
            mul<K, N>(ed.base[i].dxy, ed.base[i].dxy, ed.d, c);
        }
        ok = true;
    });
    return ok;
}

} // namespace kvt_ec

#endif
