/*
 * GOST R 34.10-2001 / GOST R 34.10-2012 key pairs, signing and verification (GOST R 34.10-2012
 * section 6.1 steps 1-6 and section 6.2 steps 1-7) and the VKO key agreement of RFC 4357 section
 * 5.2 and RFC 7836 section 4.3, for 256-bit and 512-bit keys.
 *
 * Verification compares x(C) with r without leaving projective coordinates: C = (X, Y, Z) has
 * x(C) mod q = r exactly when X = x Z^2 for one of x = r, r + q, r + 2q, ... below p. On the
 * curves with a twisted Edwards model (ec_edwards.h) C is computed there, and x = s (Z + V) /
 * (Z - V) + t is compared as (x - t)(Z - V) = s (Z + V).
 */
#include "gostr3410.h"

#include "ec_edwards.h"
#include "hash_low/gost_r3411_2012.h"
#include "kvt_common.h"
#include "kvt_ct.h"

namespace
{

using kvt_ec::Aff;
using kvt_ec::Curve;
using kvt_ec::Jac;
using mpfixed::limb;

/* Draws that may be rejected (zero k, r or s; zero d) before the source counts as broken. A
 * working source hits a rejection with probability about 1/q per draw. */
constexpr int kMaxDraws = 64;

template <typename Par> struct Traits;

template <> struct Traits<GOSTR3410_2012_256_PAR> {
    static constexpr size_t N = 4;
    static constexpr size_t W = KVT_MPNUM_WORDS;
    static constexpr size_t kBytes = 32;
    static constexpr int kKeyRandomFailure = GOSTR3410_2012_256_KEYGEN_RANDOM_FAILED;
    using Point = KVT_ECPOINT;
};

template <> struct Traits<GOSTR3410_2012_512_PAR> {
    static constexpr size_t N = 8;
    static constexpr size_t W = KVT_DMPNUM_WORDS;
    static constexpr size_t kBytes = 64;
    static constexpr int kKeyRandomFailure = GOSTR3410_RANDOM_FAILED;
    using Point = KVT_DECPOINT;
};

/*
 * 1 <= v < q, without a step that depends on v (a private key): the borrow of v - q taken over
 * every word and the OR of v's words. Only the verdict is public: a key outside the range is refused.
 */
bool in_range(const DIGIT_T *v, const DIGIT_T *q, size_t w)
{
    uint64_t borrow = 0;
    DIGIT_T any = 0;
    for (size_t i = 0; i < w; i++) {
        const uint64_t diff = (uint64_t)v[i] - q[i] - borrow;
        borrow = diff >> 63;
        any |= v[i];
    }
    uint32_t ok = (uint32_t)borrow & (uint32_t)((any | (0u - any)) >> 31);
    KVT_CT_PUBLIC(&ok, sizeof ok);
    return ok != 0;
}

/* Whether w words are zero: the answer is public, the words need not be. */
bool is_zero_public(const DIGIT_T *v, size_t w)
{
    int zero = mpIsZero(v, w);
    KVT_CT_PUBLIC(&zero, sizeof zero);
    return zero != 0;
}

/* Marks a caller's secret scalar secret for the probe while an operation runs, public after. */
class SecretScope
{
  public:
    SecretScope(const DIGIT_T *v, size_t w) : v_(v), len_(w * sizeof *v) { KVT_CT_SECRET(v_, len_); }
    ~SecretScope() { KVT_CT_PUBLIC(v_, len_); }
    SecretScope(const SecretScope &) = delete;
    SecretScope &operator=(const SecretScope &) = delete;

  private:
    const DIGIT_T *v_;
    size_t len_;
};

/* Reads n little-endian bytes into w words (zero-filled). */
void words_from_le(DIGIT_T *out, size_t w, const uint8_t *in, size_t n)
{
    mpSetZero(out, w);
    for (size_t i = 0; i < n && i / 4 < w; i++) {
        out[i / 4] |= (DIGIT_T)in[i] << (8 * (i % 4));
    }
}

/* Writes the low n bytes of a w-word number little-endian. */
void words_to_le(uint8_t *out, size_t n, const DIGIT_T *in, size_t w)
{
    for (size_t i = 0; i < n; i++) {
        out[i] = (uint8_t)(i / 4 < w ? in[i / 4] >> (8 * (i % 4)) : 0u);
    }
}

/* k = |k| for k read as a w-word two's-complement number, by masks. */
void abs_ct(DIGIT_T *k, size_t w)
{
    const DIGIT_T neg = 0u - (k[w - 1] >> 31);
    uint64_t carry = neg & 1u;
    for (size_t i = 0; i < w; i++) {
        const uint64_t t = (uint64_t)(k[i] ^ neg) + carry;
        k[i] = (DIGIT_T)t;
        carry = t >> 32;
    }
}

/*
 * k = k mod q (w words, q below 2^(32 (w - 1))) by shift and masked subtraction, one bit of k at a
 * time from the top: the same steps for every k, unlike a long division, whose steps follow the
 * quotient.
 */
void mod_ct(DIGIT_T *k, size_t w, const DIGIT_T *q)
{
    DIGIT_T r[KVT_DMPNUM_WORDS] = {0};
    DIGIT_T t[KVT_DMPNUM_WORDS];
    for (size_t bit = 32 * w; bit-- > 0;) {
        DIGIT_T in = (k[bit / 32] >> (bit % 32)) & 1u;
        for (size_t i = 0; i < w; i++) { /* r = 2 r + bit; below 2q, so it fits */
            const DIGIT_T out = r[i] >> 31;
            r[i] = (r[i] << 1) | in;
            in = out;
        }
        uint64_t borrow = 0;
        for (size_t i = 0; i < w; i++) { /* t = r - q */
            const uint64_t diff = (uint64_t)r[i] - q[i] - borrow;
            t[i] = (DIGIT_T)diff;
            borrow = diff >> 63;
        }
        const DIGIT_T keep = 0u - (DIGIT_T)borrow; /* all ones when r < q */
        for (size_t i = 0; i < w; i++) {
            r[i] = (r[i] & keep) | (t[i] & ~keep);
        }
    }
    mpSetEqual(k, r, w);
    kvt_wipe(r, sizeof r);
    kvt_wipe(t, sizeof t);
}

/*
 * A random scalar: 4 * w bytes from rnd read as a little-endian number, its absolute value as a
 * two's-complement number, reduced modulo q. No step depends on the value drawn. False when rnd
 * fails.
 */
bool draw_scalar(DIGIT_T *k, size_t w, const DIGIT_T *q, RND_FUNC rnd)
{
    uint8_t buf[4 * KVT_DMPNUM_WORDS];
    const bool ok = rnd(buf, (int)(4 * w)) == 0;
    if (ok) {
        KVT_CT_SECRET(buf, 4 * w); /* the nonce (or a new private key) */
        words_from_le(k, w, buf, 4 * w);
        abs_ct(k, w);
        mod_ct(k, w, q);
    }
    kvt_wipe(buf, sizeof buf);
    return ok;
}

/* e mod q, or 1 when that is zero. */
void digest_mod_q(DIGIT_T *out, const DIGIT_T *e, const DIGIT_T *q, size_t w)
{
    mpModulo(out, e, w, q, w);
    if (mpIsZero(out, w)) {
        mpSetDigit(out, 1, w);
    }
}

/* r = a b mod q for reduced a, b (N limbs) through the Montgomery form of q. */
template <size_t N> void mul_mod_q(limb r[N], const limb a[N], const limb b[N], const Curve<N> &c)
{
    limb t[N];
    mpfixed::mont_mul<N>(t, a, b, c.fq);
    mpfixed::mont_mul<N>(r, t, c.fq.rr, c.fq);
    kvt_wipe(t, sizeof t);
}

template <typename Par> int check_public_key(const Par *par, const typename Traits<Par>::Point *Q)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    if (par == nullptr || Q == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    if (mpCompare(Q->x, par->p, W) >= 0 || mpCompare(Q->y, par->p, W) >= 0) {
        return GOSTR3410_FAILED;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    limb x[N], y[N], lhs[N], rhs[N];
    kvt_ec::load_fe<N>(x, Q->x, c);
    kvt_ec::load_fe<N>(y, Q->y, c);
    kvt_ec::fsqr(lhs, y, c);
    kvt_ec::fsqr(rhs, x, c);
    kvt_ec::fadd(rhs, rhs, c.a, c);
    kvt_ec::fmul(rhs, rhs, x, c);
    kvt_ec::fadd(rhs, rhs, c.b, c);
    return mpfixed::equal<N>(lhs, rhs) ? 0 : GOSTR3410_FAILED;
}

/* Q = d G, d in range (checked by the caller). */
template <typename Par>
void base_multiple(typename Traits<Par>::Point *Q, const DIGIT_T *d, const Curve<Traits<Par>::N> &c)
{
    constexpr size_t N = Traits<Par>::N;
    limb dl[N];
    mpfixed::load_words<N>(dl, d);
    Jac<N> r;
    kvt_ec::mul_base(r, dl, c);
    Aff<N> a;
    kvt_ec::to_affine(a, r, c);
    kvt_ec::store_fe<N>(Q->x, a.x, c);
    kvt_ec::store_fe<N>(Q->y, a.y, c);
    kvt_wipe(dl, sizeof dl);
    kvt_wipe(&r, sizeof r);
}

template <typename Par>
int generate_public_key(const Par *par, const DIGIT_T *d, typename Traits<Par>::Point *Q)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    if (par == nullptr || d == nullptr || Q == nullptr || !in_range(d, par->q, W)) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    base_multiple<Par>(Q, d, c);
    KVT_CT_PUBLIC(Q, sizeof *Q); /* the public key */
    return check_public_key(par, Q);
}

template <typename Par>
int generate_key_pair(const Par *par, RND_FUNC rnd, DIGIT_T *d, typename Traits<Par>::Point *Q)
{
    constexpr size_t W = Traits<Par>::W;
    if (par == nullptr || rnd == nullptr || d == nullptr || Q == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    for (int i = 0; i < kMaxDraws; i++) {
        if (!draw_scalar(d, W, par->q, rnd)) {
            break;
        }
        if (!is_zero_public(d, W)) { /* redrawn: tells only that this draw was unusable */
            return generate_public_key(par, d, Q);
        }
    }
    mpSetZero(d, W);
    return Traits<Par>::kKeyRandomFailure;
}

template <typename Par>
int sign(const Par *par, const DIGIT_T *e, RND_FUNC rnd, const DIGIT_T *d, typename Traits<Par>::Point *sig)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    if (par == nullptr || e == nullptr || rnd == nullptr || d == nullptr || sig == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    const SecretScope secret_d(d, W);
    if (!in_range(d, par->q, W)) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    DIGIT_T ew[W], kw[W], rw[W];
    limb el[N], dl[N], kl[N], rl[N], s[N], t[N];
    Jac<N> C;
    Aff<N> ca;
    digest_mod_q(ew, e, par->q, W);
    mpfixed::load_words<N>(el, ew);
    mpfixed::load_words<N>(dl, d);
    int rc = GOSTR3410_RANDOM_FAILED;
    for (int i = 0; i < kMaxDraws; i++) {
        if (!draw_scalar(kw, W, par->q, rnd)) {
            break;
        }
        if (is_zero_public(kw, W)) { /* redrawn: tells only that this draw was unusable */
            continue;
        }
        mpfixed::load_words<N>(kl, kw);
        kvt_ec::mul_base(C, kl, c);
        kvt_ec::to_affine(ca, C, c);
        kvt_ec::store_fe<N>(rw, ca.x, c);
        KVT_CT_PUBLIC(rw, sizeof rw);   /* x(C), of which r is published */
        mpModulo(rw, rw, W, par->q, W); /* r = x(C) mod q */
        if (mpIsZero(rw, W)) {
            continue;
        }
        mpfixed::load_words<N>(rl, rw);
        mul_mod_q<N>(s, rl, dl, c);
        mul_mod_q<N>(t, kl, el, c);
        mpfixed::mod_add<N>(s, s, t, c.fq.p); /* s = (r d + k e) mod q */
        KVT_CT_PUBLIC(s, sizeof s);           /* published with r */
        if (mpfixed::is_zero<N>(s)) {
            continue;
        }
        mpSetEqual(sig->x, rw, W);
        mpfixed::store_words<N>(sig->y, s);
        sig->y[W - 1] = 0;
        rc = 0;
        break;
    }
    kvt_wipe(kw, sizeof kw);
    kvt_wipe(kl, sizeof kl);
    kvt_wipe(dl, sizeof dl);
    kvt_wipe(t, sizeof t);
    kvt_wipe(s, sizeof s);
    kvt_wipe(&C, sizeof C);
    kvt_wipe(&ca, sizeof ca);
    return rc;
}

/*
 * Whether x(C) mod q = r for a point C that the predicate compares with a given x: the x below p
 * with x mod q = r are r, r + q, r + 2q, ...
 */
template <size_t N, typename Matches> bool x_matches(const limb r[N], const Curve<N> &c, Matches &&matches)
{
    limb cand[N];
    mpfixed::copy<N>(cand, r);
    for (;;) {
        limb d[N];
        if (mpfixed::sub<N>(d, cand, c.fp.p) == 0) {
            return false; /* candidate not below p */
        }
        if (matches(static_cast<const limb *>(cand))) {
            return true;
        }
        if (mpfixed::add<N>(cand, cand, c.fq.p) != 0) {
            return false;
        }
    }
}

template <typename Par>
int verify(const Par *par, const DIGIT_T *e, const typename Traits<Par>::Point *Q,
           const typename Traits<Par>::Point *sig)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    if (par == nullptr || e == nullptr || Q == nullptr || sig == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    if (!in_range(sig->x, par->q, W) || !in_range(sig->y, par->q, W) || check_public_key(par, Q) != 0) {
        return GOSTR3410_FAILED;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    DIGIT_T ew[W];
    limb el[N], v[N], rl[N], sl[N], z1[N], z2[N];
    digest_mod_q(ew, e, par->q, W);
    mpfixed::load_words<N>(el, ew);
    mpfixed::load_words<N>(rl, sig->x);
    mpfixed::load_words<N>(sl, sig->y);
    mpfixed::to_mont<N>(v, el, c.fq);
    mpfixed::mont_inv<N>(v, v, c.fq);      /* v = e^-1 in Montgomery form */
    mpfixed::mont_mul<N>(z1, sl, v, c.fq); /* z1 = s v mod q */
    limb zero[N] = {};
    mpfixed::mont_mul<N>(z2, rl, v, c.fq);
    mpfixed::mod_sub<N>(z2, zero, z2, c.fq.p); /* z2 = -r v mod q */

    Aff<N> qa;
    kvt_ec::load_fe<N>(qa.x, Q->x, c);
    kvt_ec::load_fe<N>(qa.y, Q->y, c);
    kvt_ec::EdExt<N> E;
    if (kvt_ec::ed_verify_point<N>(E, z1, qa, z2, c)) {
        if (kvt_ec::ed_is_neutral<N>(E)) {
            return GOSTR3410_FAILED;
        }
        return x_matches(rl, c, [&](const limb cand[N]) { return kvt_ec::ed_x_equals<N>(E, cand, *c.ed, c); })
                   ? 0
                   : GOSTR3410_FAILED;
    }
    Jac<N> A;
    kvt_ec::mul_double_public(A, z1, qa, z2, c);
    if (kvt_ec::is_infinity(A)) {
        return GOSTR3410_FAILED;
    }
    limb zz[N];
    kvt_ec::fsqr(zz, A.Z, c);
    return x_matches(rl, c,
                     [&](const limb cand[N]) {
                         limb cm[N], t[N];
                         kvt_ec::to_field<N>(cm, cand, c);
                         kvt_ec::fmul(t, cm, zz, c);
                         return mpfixed::equal<N>(t, A.X);
                     })
               ? 0
               : GOSTR3410_FAILED;
}

/* r = c P for the curve's cofactor c (public; the same steps for every P of the same order). */
template <size_t N>
void times_cofactor(Jac<N> &r, const Aff<N> &P, const DIGIT_T *cof, size_t w, const Curve<N> &c)
{
    kvt_ec::with_kind(c,
                      [&](auto kind) { kvt_ec::mul_var_public<decltype(kind)::value, N>(r, P, cof, w, c); });
}

/*
 * r = c r for a cofactor c that is a power of two, by doublings, which take the same steps for
 * every point (the point at infinity and points of small order included); false for any other
 * cofactor. The general multiplication branches on the point's value, and the point here depends
 * on the secret scalar: with a peer key of small order, those branches would time the scalar.
 */
template <size_t N> bool times_cofactor_pow2(Jac<N> &r, const DIGIT_T *cof, size_t w, const Curve<N> &c)
{
    if (!mpIsZero(cof + 1, w - 1) || cof[0] == 0 || (cof[0] & (cof[0] - 1)) != 0) {
        return false;
    }
    for (DIGIT_T m = cof[0]; m > 1; m >>= 1) {
        const Jac<N> t = r;
        kvt_ec::with_kind(c, [&](auto kind) { kvt_ec::dbl<decltype(kind)::value, N>(r, t, c); });
    }
    return true;
}

/*
 * K = (c UKM d mod q) Y; the UKM number has w words. The scalar reduced modulo q (RFC 7836, 4.3)
 * no longer clears a small-order part of Y: for a peer key Y outside the subgroup of order q,
 * (c UKM d mod q) Y would be one of a few points that depend on the scalar modulo the cofactor,
 * and the keys derived from them would tell that peer about d. K is therefore computed as
 * c ((UKM d mod q) Y): the same point for every Y of the subgroup (every honest key d' G), and
 * free of any small-order part otherwise.
 */
template <typename Par>
int vko_point(const Par *par, const DIGIT_T *ukm, const DIGIT_T *d, const typename Traits<Par>::Point *Y,
              typename Traits<Par>::Point *K)
{
    constexpr size_t N = Traits<Par>::N;
    constexpr size_t W = Traits<Par>::W;
    if (par == nullptr || ukm == nullptr || d == nullptr || Y == nullptr || K == nullptr) {
        return GOSTR3410_FAILED;
    }
    const SecretScope secret_d(d, W);
    if (!in_range(d, par->q, W) || check_public_key(par, Y) != 0) {
        return GOSTR3410_FAILED;
    }
    Curve<N> scratch;
    const Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    DIGIT_T cof[W], rem[W], u[W], k[W];
    mpDivide(cof, rem, par->m, W, par->q, W);
    mpModulo(u, ukm, W, par->q, W);
    if (mpIsZero(u, W)) {
        mpSetDigit(u, 1, W);
    }
    {
        /* k = d UKM mod q through the Montgomery form of q: no step depends on the secret value. */
        limb dl[N], ul[N], kl[N];
        mpfixed::load_words<N>(dl, d);
        mpfixed::load_words<N>(ul, u);
        mul_mod_q<N>(kl, dl, ul, c);
        mpfixed::store_words<N>(k, kl);
        k[W - 1] = 0;
        kvt_wipe(dl, sizeof dl);
        kvt_wipe(kl, sizeof kl);
    }
    Jac<N> r;
    Aff<N> y;
    kvt_ec::load_fe<N>(y.x, Y->x, c);
    kvt_ec::load_fe<N>(y.y, Y->y, c);
    kvt_ec::mul_var(r, y, k, W, c);
    int rc = 0;
    Aff<N> a;
    /* k Y at infinity (Y of small order dividing k) is refused, but after the same steps as any
     * other point, so that the time taken does not tell whether it was. */
    const bool k_y_infinite = kvt_ec::is_infinity(r);
    if ((cof[0] != 1 || !mpIsZero(cof + 1, W - 1)) && !times_cofactor_pow2<N>(r, cof, W, c)) {
        kvt_ec::to_affine(a, r, c);
        times_cofactor<N>(r, a, cof, W, c);
    }
    /* A refused agreement is public: the caller reports it. */
    unsigned refused = (unsigned)k_y_infinite | (unsigned)kvt_ec::is_infinity(r);
    KVT_CT_PUBLIC(&refused, sizeof refused);
    if (refused) {
        rc = GOSTR3410_FAILED;
    } else {
        kvt_ec::to_affine(a, r, c);
        kvt_ec::store_fe<N>(K->x, a.x, c);
        kvt_ec::store_fe<N>(K->y, a.y, c);
    }
    kvt_wipe(&a, sizeof a);
    kvt_wipe(u, sizeof u);
    kvt_wipe(k, sizeof k);
    kvt_wipe(&r, sizeof r);
    return rc;
}

/* K from the UKM bytes, then K as x || y (little-endian) into buf (2n bytes). */
template <typename Par>
int vko_shared(const Par *par, const uint8_t *ukm, size_t ukm_len, size_t max_len, const DIGIT_T *d,
               const typename Traits<Par>::Point *Y, uint8_t *buf)
{
    constexpr size_t W = Traits<Par>::W;
    constexpr size_t n = Traits<Par>::kBytes;
    if (ukm == nullptr || ukm_len == 0 || ukm_len > max_len) {
        return GOSTR3410_FAILED;
    }
    DIGIT_T u[W];
    words_from_le(u, W, ukm, ukm_len);
    typename Traits<Par>::Point K;
    const int rc = vko_point(par, u, d, Y, &K);
    if (rc == 0) {
        words_to_le(buf, n, K.x, W);
        words_to_le(buf + n, n, K.y, W);
        /* The hashes look their tables up by the bytes they take in: the shared point reaches
         * the cache that way. Declared in the header's timing notes; not hidden from the probe. */
        KVT_CT_PUBLIC(buf, 2 * n);
    }
    kvt_wipe(&K, sizeof K);
    kvt_wipe(u, sizeof u);
    return rc;
}

/* Byte forms. */
template <size_t W> int load_le(const uint8_t *in, size_t n, DIGIT_T *out)
{
    if (in == nullptr || out == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    words_from_le(out, W, in, n);
    return 0;
}

template <size_t W> int unload_le(const DIGIT_T *in, size_t n, uint8_t *out)
{
    if (in == nullptr || out == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    words_to_le(out, n, in, W);
    return 0;
}

template <typename Point, size_t W> int load_point(const uint8_t *in, size_t n, Point *p)
{
    if (in == nullptr || p == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    words_from_le(p->x, W, in, n);
    words_from_le(p->y, W, in + n, n);
    return 0;
}

template <typename Point, size_t W> int unload_point(const Point *p, size_t n, uint8_t *out)
{
    if (p == nullptr || out == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    words_to_le(out, n, p->x, W);
    words_to_le(out + n, n, p->y, W);
    return 0;
}

template <typename Point, size_t W> int load_signature(const uint8_t *in, size_t n, Point *sig)
{
    if (in == nullptr || sig == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    mpConvFromOctets(sig->y, W, in, n);
    mpConvFromOctets(sig->x, W, in + n, n);
    return 0;
}

template <typename Point, size_t W> int unload_signature(const Point *sig, size_t n, uint8_t *out)
{
    if (sig == nullptr || out == nullptr) {
        return GOSTR3410_BAD_ARGUMENT;
    }
    mpConvToOctets(sig->y, W, out, n);
    mpConvToOctets(sig->x, W, out + n, n);
    return 0;
}

} // namespace

extern "C" {

int GOSTR3410_2012_256_GenerateKeyPair(const GOSTR3410_2012_256_PAR *par, RND_FUNC rnd, KVT_MPNUM d,
                                       KVT_ECPOINT *Q)
{
    return generate_key_pair(par, rnd, d, Q);
}

int GOSTR3410_2001_GenerateKeyPair(const GOSTR3410_2012_256_PAR *par, RND_FUNC rnd, KVT_MPNUM d,
                                   KVT_ECPOINT *Q)
{
    return generate_key_pair(par, rnd, d, Q);
}

int GOSTR3410_2012_512_GenerateKeyPair(const GOSTR3410_2012_512_PAR *par, RND_FUNC rnd, KVT_DMPNUM d,
                                       KVT_DECPOINT *Q)
{
    return generate_key_pair(par, rnd, d, Q);
}

int GOSTR3410_2012_256_GeneratePublicKey(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM d, KVT_ECPOINT *Q)
{
    return generate_public_key(par, d, Q);
}

int GOSTR3410_2012_512_GeneratePublicKey(const GOSTR3410_2012_512_PAR *par, const KVT_DMPNUM d,
                                         KVT_DECPOINT *Q)
{
    return generate_public_key(par, d, Q);
}

int GOSTR3410_2012_256_CheckPublicKey(const GOSTR3410_2012_256_PAR *par, const KVT_ECPOINT *Q)
{
    return check_public_key(par, Q);
}

int GOSTR3410_2001_CheckPublicKey(const GOSTR3410_2012_256_PAR *par, const KVT_ECPOINT *Q)
{
    return check_public_key(par, Q);
}

int GOSTR3410_2012_512_CheckPublicKey(const GOSTR3410_2012_512_PAR *par, const KVT_DECPOINT *Q)
{
    return check_public_key(par, Q);
}

int GOSTR3410_2012_256_Sign(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM e, RND_FUNC rnd,
                            const KVT_MPNUM d, KVT_ECPOINT *sig)
{
    return sign(par, e, rnd, d, sig);
}

int GOSTR3410_2012_512_Sign(const GOSTR3410_2012_512_PAR *par, const KVT_DMPNUM e, RND_FUNC rnd,
                            const KVT_DMPNUM d, KVT_DECPOINT *sig)
{
    return sign(par, e, rnd, d, sig);
}

int GOSTR3410_2012_256_Verify(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM e, const KVT_ECPOINT *Q,
                              const KVT_ECPOINT *sig)
{
    return verify(par, e, Q, sig);
}

int GOSTR3410_2001_Verify(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM e, const KVT_ECPOINT *Q,
                          const KVT_ECPOINT *sig)
{
    return verify(par, e, Q, sig);
}

int GOSTR3410_2012_512_Verify(const GOSTR3410_2012_512_PAR *par, const KVT_DMPNUM e, const KVT_DECPOINT *Q,
                              const KVT_DECPOINT *sig)
{
    return verify(par, e, Q, sig);
}

int GOSTR3410_2001_VKO_point(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM ukm, const KVT_MPNUM d,
                             const KVT_ECPOINT *Y, KVT_ECPOINT *K)
{
    return vko_point(par, ukm, d, Y, K);
}

int GOSTR3410_2001_VKO(const GOSTR3410_2012_256_PAR *par, const GOSTR3411_94_PARAMSET *hpar,
                       const uint8_t *ukm, size_t ukm_len, const KVT_MPNUM d, const KVT_ECPOINT *Y,
                       uint8_t out[32])
{
    if (hpar == nullptr || out == nullptr) {
        return GOSTR3410_FAILED;
    }
    uint8_t buf[64];
    int rc = vko_shared(par, ukm, ukm_len, 32, d, Y, buf);
    if (rc == 0) {
        rc = hpar->tz != nullptr ? GOSTR3411_94_Transform_ex(hpar->tz, buf, sizeof buf, out)
                                 : GOSTR3411_94_Transform(hpar->der, hpar->der_length, buf, sizeof buf, out);
    }
    kvt_wipe(buf, sizeof buf);
    return rc;
}

int GOSTR3410_2012_256_VKO_256(const GOSTR3410_2012_256_PAR *par, const uint8_t *ukm, size_t ukm_len,
                               const KVT_MPNUM d, const KVT_ECPOINT *Y, uint8_t out[32])
{
    if (out == nullptr) {
        return GOSTR3410_FAILED;
    }
    uint8_t buf[64];
    int rc = vko_shared(par, ukm, ukm_len, 32, d, Y, buf);
    if (rc == 0) {
        rc = GOSTR3411_2012_256_Transform(buf, sizeof buf, out);
    }
    kvt_wipe(buf, sizeof buf);
    return rc;
}

int GOSTR3410_2012_512_VKO_256(const GOSTR3410_2012_512_PAR *par, const uint8_t *ukm, size_t ukm_len,
                               const KVT_DMPNUM d, const KVT_DECPOINT *Y, uint8_t out[32])
{
    if (out == nullptr) {
        return GOSTR3410_FAILED;
    }
    uint8_t buf[128];
    int rc = vko_shared(par, ukm, ukm_len, 64, d, Y, buf);
    if (rc == 0) {
        rc = GOSTR3411_2012_256_Transform(buf, sizeof buf, out);
    }
    kvt_wipe(buf, sizeof buf);
    return rc;
}

int GOSTR3410_2012_256_LoadPrivateKeyValue(const uint8_t in[32], KVT_MPNUM d)
{
    return load_le<KVT_MPNUM_WORDS>(in, 32, d);
}

int GOSTR3410_2012_256_UnloadPrivateKeyValue(const KVT_MPNUM d, uint8_t out[32])
{
    return unload_le<KVT_MPNUM_WORDS>(d, 32, out);
}

int GOSTR3410_2012_256_LoadPublicKeyValue(const uint8_t in[64], KVT_ECPOINT *Q)
{
    return load_point<KVT_ECPOINT, KVT_MPNUM_WORDS>(in, 32, Q);
}

int GOSTR3410_2012_256_UnloadPublicKeyValue(const KVT_ECPOINT *Q, uint8_t out[64])
{
    return unload_point<KVT_ECPOINT, KVT_MPNUM_WORDS>(Q, 32, out);
}

int GOSTR3410_2012_256_LoadSignatureValue(const uint8_t in[64], KVT_ECPOINT *sig)
{
    return load_signature<KVT_ECPOINT, KVT_MPNUM_WORDS>(in, 32, sig);
}

int GOSTR3410_2012_256_UnloadSignatureValue(const KVT_ECPOINT *sig, uint8_t out[64])
{
    return unload_signature<KVT_ECPOINT, KVT_MPNUM_WORDS>(sig, 32, out);
}

int GOSTR3410_2012_256_LoadDigestValue(const uint8_t in[32], KVT_MPNUM e)
{
    return load_le<KVT_MPNUM_WORDS>(in, 32, e);
}

int GOSTR3410_2001_LoadPrivateKeyValue(const uint8_t in[32], KVT_MPNUM d)
{
    return GOSTR3410_2012_256_LoadPrivateKeyValue(in, d);
}

int GOSTR3410_2001_UnloadPrivateKeyValue(const KVT_MPNUM d, uint8_t out[32])
{
    return GOSTR3410_2012_256_UnloadPrivateKeyValue(d, out);
}

int GOSTR3410_2001_LoadPublicKeyValue(const uint8_t in[64], KVT_ECPOINT *Q)
{
    return GOSTR3410_2012_256_LoadPublicKeyValue(in, Q);
}

int GOSTR3410_2001_UnloadPublicKeyValue(const KVT_ECPOINT *Q, uint8_t out[64])
{
    return GOSTR3410_2012_256_UnloadPublicKeyValue(Q, out);
}

int GOSTR3410_2001_LoadSignatureValue(const uint8_t in[64], KVT_ECPOINT *sig)
{
    return GOSTR3410_2012_256_LoadSignatureValue(in, sig);
}

int GOSTR3410_2001_LoadDigestValue(const uint8_t in[32], KVT_MPNUM e)
{
    return GOSTR3410_2012_256_LoadDigestValue(in, e);
}

int GOSTR3410_2012_512_LoadPrivateKeyValue(const uint8_t in[64], KVT_DMPNUM d)
{
    return load_le<KVT_DMPNUM_WORDS>(in, 64, d);
}

int GOSTR3410_2012_512_UnloadPrivateKeyValue(const KVT_DMPNUM d, uint8_t out[64])
{
    return unload_le<KVT_DMPNUM_WORDS>(d, 64, out);
}

int GOSTR3410_2012_512_LoadPublicKeyValue(const uint8_t in[128], KVT_DECPOINT *Q)
{
    return load_point<KVT_DECPOINT, KVT_DMPNUM_WORDS>(in, 64, Q);
}

int GOSTR3410_2012_512_UnloadPublicKeyValue(const KVT_DECPOINT *Q, uint8_t out[128])
{
    return unload_point<KVT_DECPOINT, KVT_DMPNUM_WORDS>(Q, 64, out);
}

int GOSTR3410_2012_512_LoadSignatureValue(const uint8_t in[128], KVT_DECPOINT *sig)
{
    return load_signature<KVT_DECPOINT, KVT_DMPNUM_WORDS>(in, 64, sig);
}

int GOSTR3410_2012_512_UnloadSignatureValue(const KVT_DECPOINT *sig, uint8_t out[128])
{
    return unload_signature<KVT_DECPOINT, KVT_DMPNUM_WORDS>(sig, 64, out);
}

int GOSTR3410_2012_512_LoadDigestValue(const uint8_t in[64], KVT_DMPNUM e)
{
    return load_le<KVT_DMPNUM_WORDS>(in, 64, e);
}

} /* extern "C" */
