/*
 * Point operations on the GOST R 34.10 curves in the 9-word and 17-word forms of gostr3410_ec.h,
 * computed through the Jacobian arithmetic of ec_impl.h. Every result is returned in affine
 * (or, for the Jacobian operations, Jacobian) coordinates reduced modulo p, so the method behind
 * a multiplication does not show in its result.
 */
#include "ec_impl.h"
#include "kvt_common.h"

#include <cstdio>

namespace
{

using kvt_ec::Aff;
using kvt_ec::Curve;
using kvt_ec::Jac;
using mpfixed::limb;

// Maps each parameter-record type to the limb count N used by the ec_impl.h templates, the word
// count W of its numbers, and its affine and Jacobian point types. W is always 2N + 1 (9 for N =
// 4, 17 for N = 8), which the helpers below rely on when they write 2 * N + 1.
template <typename Par> struct Traits;

template <> struct Traits<GOSTR3410_2012_256_PAR> {
    static constexpr size_t N = 4;
    static constexpr size_t W = KVT_MPNUM_WORDS;
    using Point = KVT_ECPOINT;
    using JPoint = KVT_ECJPOINT;
};

template <> struct Traits<GOSTR3410_2012_512_PAR> {
    static constexpr size_t N = 8;
    static constexpr size_t W = KVT_DMPNUM_WORDS;
    using Point = KVT_DECPOINT;
    using JPoint = KVT_DECJPOINT;
};

// The x = y = 0 convention for infinity is tested over all W words, so a point whose only nonzero
// word is the top one does not count as infinity.
template <typename Point, size_t W> bool affine_is_infinity(const Point &p)
{
    return mpIsZero(p.x, W) && mpIsZero(p.y, W);
}

// Converts both word-form coordinates into the curve's field-element form through load_fe; nothing
// checks that the point lies on the curve.
template <size_t N, typename Point> void load_affine(Aff<N> &r, const Point &p, const Curve<N> &c)
{
    kvt_ec::load_fe<N>(r.x, p.x, c);
    kvt_ec::load_fe<N>(r.y, p.y, c);
}

/* Writes p in affine form; infinity becomes x = y = 0. */
template <size_t N, typename Point> void store_affine(Point &out, const Jac<N> &p, const Curve<N> &c)
{
    // Infinity is handled first because it has no affine form: to_affine would have to divide by Z
    // = 0.
    if (kvt_ec::is_infinity(p)) {
        mpSetZero(out.x, 2 * N + 1);
        mpSetZero(out.y, 2 * N + 1);
        return;
    }
    Aff<N> a;
    kvt_ec::to_affine(a, p, c);
    kvt_ec::store_fe<N>(out.x, a.x, c);
    kvt_ec::store_fe<N>(out.y, a.y, c);
}

template <size_t N, typename JPoint> void load_jacobian(Jac<N> &r, const JPoint &p, const Curve<N> &c)
{
    constexpr size_t W = 2 * N + 1;
    // Any X = Y = 0 or Z = 0 input is replaced by the canonical infinity, so (5, 7, 0) and (0, 0,
    // 3) both load as infinity and nothing is read from their coordinates.
    if ((mpIsZero(p.X, W) && mpIsZero(p.Y, W)) || mpIsZero(p.Z, W)) {
        kvt_ec::set_infinity(r);
        return;
    }
    kvt_ec::load_fe<N>(r.X, p.X, c);
    kvt_ec::load_fe<N>(r.Y, p.Y, c);
    kvt_ec::load_fe<N>(r.Z, p.Z, c);
}

template <size_t N, typename JPoint> void store_jacobian(JPoint &out, const Jac<N> &p, const Curve<N> &c)
{
    // Infinity is written as X = Y = Z = 0, which load_jacobian reads back as infinity; other
    // points keep their Z as computed, so the same point can be stored with different coordinates.
    if (kvt_ec::is_infinity(p)) {
        mpSetZero(out.X, 2 * N + 1);
        mpSetZero(out.Y, 2 * N + 1);
        mpSetZero(out.Z, 2 * N + 1);
        return;
    }
    kvt_ec::store_fe<N>(out.X, p.X, c);
    kvt_ec::store_fe<N>(out.Y, p.Y, c);
    kvt_ec::store_fe<N>(out.Z, p.Z, c);
}

template <typename Par>
int point_add(typename Traits<Par>::Point *out, const typename Traits<Par>::Point *P,
              const typename Traits<Par>::Point *Q, const Par *par)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    if (out == nullptr || P == nullptr || Q == nullptr || par == nullptr) {
        return -1;
    }
    // curve_of gets the address of scratch and returns a reference, so scratch is declared in the
    // same scope as c and must stay alive while c is used; the same pattern repeats in every
    // operation below.
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    const bool p_inf = affine_is_infinity<typename Traits<Par>::Point, W>(*P);
    const bool q_inf = affine_is_infinity<typename Traits<Par>::Point, W>(*Q);
    Jac<N> r;
    // Infinity inputs never reach the mixed addition. With one infinite input the other point is
    // passed through load and store, so the result is that point with its coordinates reduced
    // modulo p.
    if (p_inf && q_inf) {
        kvt_ec::set_infinity(r);
    } else if (p_inf || q_inf) {
        Aff<N> a;
        load_affine(a, p_inf ? *Q : *P, c);
        kvt_ec::from_affine(r, a, c);
    } else {
        Aff<N> a, b;
        load_affine(a, *P, c);
        load_affine(b, *Q, c);
        kvt_ec::from_affine(r, a, c);
        // Both inputs were copied into locals before this, so out may be P or Q. P = Q and P = -Q
        // are left to madd, which the header says handles every addition case.
        kvt_ec::madd(r, r, b, c);
    }
    store_affine(*out, r, c);
    return 0;
}

template <typename Par>
int point_mult(typename Traits<Par>::Point *out, const typename Traits<Par>::Point *P, const DIGIT_T *k,
               const Par *par, const char *name)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    if (out == nullptr || P == nullptr || k == nullptr || par == nullptr) {
        std::printf("%s: bad arguments\n", name);
        return -1;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    // mpAbs reads k as two's complement: a k of -3 (every word 0xFFFFFFFF except a low word of
    // 0xFFFFFFFD) becomes kk = 3, so out = 3P.
    DIGIT_T kk[W];
    mpAbs(kk, k, W);
    Jac<N> r;
    // A zero scalar or a P at infinity skips mul_var and still returns 0 with out at infinity.
    if (mpIsZero(kk, W) || affine_is_infinity<typename Traits<Par>::Point, W>(*P)) {
        kvt_ec::set_infinity(r);
    } else {
        Aff<N> a;
        load_affine(a, *P, c);
        kvt_ec::mul_var(r, a, kk, W, c);
    }
    // kk holds a copy of the scalar and is cleared before returning.
    mpSetZero(kk, W);
    store_affine(*out, r, c);
    return 0;
}

template <typename Par>
int point_mult_jacobian(typename Traits<Par>::Point *out, const typename Traits<Par>::Point *P,
                        const DIGIT_T *k, const Par *par)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    // Unlike point_mult, a zero k is refused with -1 before out is touched. k is taken as unsigned
    // and passed straight to mul_var, with no absolute value and no local copy to clear.
    if (out == nullptr || P == nullptr || k == nullptr || par == nullptr || mpIsZero(k, W)) {
        return -1;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    Jac<N> r;
    if (affine_is_infinity<typename Traits<Par>::Point, W>(*P)) {
        kvt_ec::set_infinity(r);
    } else {
        Aff<N> a;
        load_affine(a, *P, c);
        kvt_ec::mul_var(r, a, k, W, c);
    }
    store_affine(*out, r, c);
    return 0;
}

template <typename Par>
int point_mult_base(typename Traits<Par>::Point *out, const DIGIT_T *k, const Par *par)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    // Only curves with table_flag set have a base-point table. The header ties this flag to a = p
    // - 3.
    if (out == nullptr || k == nullptr || par == nullptr || par->table_flag == 0) {
        return -1;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    /* k G = (k mod q) G: a scalar beyond the table's bits is reduced first. */
    DIGIT_T kk[W];
    // load_words<N> below reads only the low words, so a set top word (word 8 of 9, or 16 of 17)
    // would be lost. Such a k is reduced modulo q first, since kG = (k mod q)G. A k below that
    // word is copied as is, even if it is not below q.
    if (k[W - 1] != 0) {
        mpModulo(kk, k, W, par->q, W);
    } else {
        mpSetEqual(kk, k, W);
    }
    limb kl[N];
    mpfixed::load_words<N>(kl, kk);
    Jac<N> r;
    kvt_ec::mul_base(r, kl, c);
    // Both copies of the scalar are cleared before the result is stored.
    mpSetZero(kk, W);
    kvt_wipe(kl, sizeof kl);
    store_affine(*out, r, c);
    return 0;
}

template <typename Par>
int jacobian_double(typename Traits<Par>::JPoint *out, const typename Traits<Par>::JPoint *P, const Par *par)
{
    constexpr size_t N = Traits<Par>::N;
    if (out == nullptr || P == nullptr || par == nullptr) {
        return -1;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    // The point is loaded into a local and doubled in place, so out may be P.
    Jac<N> p;
    load_jacobian(p, *P, c);
    kvt_ec::dbl(p, p, c);
    store_jacobian(*out, p, c);
    return 0;
}

template <typename Par>
int jacobian_add_affine(typename Traits<Par>::JPoint *out, const typename Traits<Par>::JPoint *P,
                        const typename Traits<Par>::Point *Q, const Par *par)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    if (out == nullptr || P == nullptr || Q == nullptr || par == nullptr) {
        return -1;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    Jac<N> p;
    load_jacobian(p, *P, c);
    // Q at infinity leaves P unchanged, apart from the normalisation done by load_jacobian and
    // store_jacobian.
    if (!affine_is_infinity<typename Traits<Par>::Point, W>(*Q)) {
        Aff<N> q;
        load_affine(q, *Q, c);
        kvt_ec::madd(p, p, q, c);
    }
    store_jacobian(*out, p, c);
    return 0;
}

template <typename Par>
int jacobian_add(typename Traits<Par>::JPoint *out, const typename Traits<Par>::JPoint *P,
                 const typename Traits<Par>::JPoint *Q, const Par *par)
{
    constexpr size_t N = Traits<Par>::N;
    if (out == nullptr || P == nullptr || Q == nullptr || par == nullptr) {
        return -1;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    Jac<N> p, q;
    load_jacobian(p, *P, c);
    load_jacobian(q, *Q, c);
    // Both Jacobian inputs go to add after load_jacobian has turned every infinity form into the
    // canonical one.
    kvt_ec::add(p, p, q, c);
    store_jacobian(*out, p, c);
    return 0;
}

template <typename Par>
int jacobian_to_affine(typename Traits<Par>::Point *out, const typename Traits<Par>::JPoint *P,
                       const Par *par)
{
    constexpr size_t N = Traits<Par>::N;
    if (out == nullptr || P == nullptr || par == nullptr) {
        return -1;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    Jac<N> p;
    // Loading normalises every infinity form, so store_affine writes x = y = 0 for X = Y = 0 or Z
    // = 0 and divides by Z only for finite points.
    load_jacobian(p, *P, c);
    store_affine(*out, p, c);
    return 0;
}

} // namespace

extern "C" {

int epIsZero(const KVT_ECPOINT *p)
{
    // Returns 1 only when every word of both coordinates is zero; there is no curve check.
    return affine_is_infinity<KVT_ECPOINT, KVT_MPNUM_WORDS>(*p) ? 1 : 0;
}

int depIsZero(const KVT_DECPOINT *p)
{
    return affine_is_infinity<KVT_DECPOINT, KVT_DMPNUM_WORDS>(*p) ? 1 : 0;
}

int epSetZero(KVT_ECPOINT *p)
{
    mpSetZero(p->x, KVT_MPNUM_WORDS);
    mpSetZero(p->y, KVT_MPNUM_WORDS);
    return 0;
}

int depSetZero(KVT_DECPOINT *p)
{
    mpSetZero(p->x, KVT_DMPNUM_WORDS);
    mpSetZero(p->y, KVT_DMPNUM_WORDS);
    return 0;
}

int epCopy(KVT_ECPOINT *dst, const KVT_ECPOINT *src)
{
    mpSetEqual(dst->x, src->x, KVT_MPNUM_WORDS);
    mpSetEqual(dst->y, src->y, KVT_MPNUM_WORDS);
    return 0;
}

int depCopy(KVT_DECPOINT *dst, const KVT_DECPOINT *src)
{
    mpSetEqual(dst->x, src->x, KVT_DMPNUM_WORDS);
    mpSetEqual(dst->y, src->y, KVT_DMPNUM_WORDS);
    return 0;
}

int epAdd(KVT_ECPOINT *out, const KVT_ECPOINT *P, const KVT_ECPOINT *Q, const GOSTR3410_2012_256_PAR *par)
{
    return point_add(out, P, Q, par);
}

int depAdd(KVT_DECPOINT *out, const KVT_DECPOINT *P, const KVT_DECPOINT *Q, const GOSTR3410_2012_512_PAR *par)
{
    return point_add(out, P, Q, par);
}

int epMult(KVT_ECPOINT *out, const KVT_ECPOINT *P, const KVT_MPNUM k, const GOSTR3410_2012_256_PAR *par)
{
    // The entry's own name is passed so that the bad-argument message printed by point_mult names
    // the public function.
    return point_mult(out, P, k, par, "epMult");
}

int depMult(KVT_DECPOINT *out, const KVT_DECPOINT *P, const KVT_DMPNUM k, const GOSTR3410_2012_512_PAR *par)
{
    return point_mult(out, P, k, par, "depMult");
}

int epMultJacobian(KVT_ECPOINT *out, const KVT_ECPOINT *P, const KVT_MPNUM k,
                   const GOSTR3410_2012_256_PAR *par)
{
    return point_mult_jacobian(out, P, k, par);
}

int depMultJacobian(KVT_DECPOINT *out, const KVT_DECPOINT *P, const KVT_DMPNUM k,
                    const GOSTR3410_2012_512_PAR *par)
{
    return point_mult_jacobian(out, P, k, par);
}

int epMultPP(KVT_ECPOINT *out, const KVT_MPNUM k, const GOSTR3410_2012_256_PAR *par)
{
    return point_mult_base(out, k, par);
}

int depMultPP(KVT_DECPOINT *out, const KVT_DMPNUM k, const GOSTR3410_2012_512_PAR *par)
{
    return point_mult_base(out, k, par);
}

int epJacobianDouble(KVT_ECJPOINT *out, const KVT_ECJPOINT *P, const GOSTR3410_2012_256_PAR *par)
{
    return jacobian_double(out, P, par);
}

int epJacobianAddAffine(KVT_ECJPOINT *out, const KVT_ECJPOINT *P, const KVT_ECPOINT *Q,
                        const GOSTR3410_2012_256_PAR *par)
{
    return jacobian_add_affine(out, P, Q, par);
}

int epJacobianAdd(KVT_ECJPOINT *out, const KVT_ECJPOINT *P, const KVT_ECJPOINT *Q,
                  const GOSTR3410_2012_256_PAR *par)
{
    return jacobian_add(out, P, Q, par);
}

int epJacobianToAffine(KVT_ECPOINT *out, const KVT_ECJPOINT *P, const GOSTR3410_2012_256_PAR *par)
{
    return jacobian_to_affine(out, P, par);
}

int depJacobianDouble(KVT_DECJPOINT *out, const KVT_DECJPOINT *P, const GOSTR3410_2012_512_PAR *par)
{
    return jacobian_double(out, P, par);
}

int depJacobianAddAffine(KVT_DECJPOINT *out, const KVT_DECJPOINT *P, const KVT_DECPOINT *Q,
                         const GOSTR3410_2012_512_PAR *par)
{
    return jacobian_add_affine(out, P, Q, par);
}

int depJacobianAdd(KVT_DECJPOINT *out, const KVT_DECJPOINT *P, const KVT_DECJPOINT *Q,
                   const GOSTR3410_2012_512_PAR *par)
{
    return jacobian_add(out, P, Q, par);
}

int depJacobianToAffine(KVT_DECPOINT *out, const KVT_DECJPOINT *P, const GOSTR3410_2012_512_PAR *par)
{
    return jacobian_to_affine(out, P, par);
}

int depAffineToJacobian(KVT_DECJPOINT *out, const KVT_DECPOINT *P, const GOSTR3410_2012_512_PAR *par)
{
    if (out == nullptr || P == nullptr || par == nullptr) {
        return -1;
    }
    // Copies the words directly, without load_fe or any reduction; par is only null-checked. An
    // input at infinity (0, 0) becomes (0, 0, 1), which load_jacobian still reads as infinity
    // because X = Y = 0.
    mpSetEqual(out->X, P->x, KVT_DMPNUM_WORDS);
    mpSetEqual(out->Y, P->y, KVT_DMPNUM_WORDS);
    mpSetDigit(out->Z, 1, KVT_DMPNUM_WORDS);
    return 0;
}

void ecReverseBytes(size_t len, uint8_t *buf)
{
    if (buf == nullptr) {
        return;
    }
    // The loop swaps buf[i] with buf[j - 1] while i + 1 < j, stopping at the middle. For len = 5
    // it swaps (0, 4) and (1, 3) and leaves byte 2 in place. For len 0 or 1 it swaps nothing.
    for (size_t i = 0, j = len; i + 1 < j; i++, j--) {
        const uint8_t t = buf[i];
        buf[i] = buf[j - 1];
        buf[j - 1] = t;
    }
}

} /* extern "C" */
