// Speed of the BigDigits kit's modular multiplication, of the curve arithmetic (fixed-base and
// variable-base multiplication) and of GOST R 34.10 signing, verification and VKO, per curve.
// Before timing: the products against a multiplication and a division, the two point
// multiplications against each other, a signature verified (and refused for another digest), and
// both sides of a key agreement reaching the same key.
#include "bench_util.h"

#include "ec_edwards.h"
#include "gostr3410.h"
#include "gostr3410_ec.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

// A display name and a DER-encoded identifier passed to the FindParByDerOid lookups. The same
// struct serves the 512-bit list too.
struct Named256 {
    const char *name;
    std::vector<uint8_t> der;
};

// One record per distinct curve, named by its 2012 identifier (the 2001 name in brackets).
const Named256 kCurves256[] = {
    {"256 test", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}},
    {"256-A (tc26)", {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}},
    {"256-B (CryptoPro-A)", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
    {"256-C (CryptoPro-B)", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
    {"256-D (CryptoPro-C)", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
};
// Looked up through the 512-bit overload of find below.
const Named256 kCurves512[] = {
    {"512 test", {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x00}},
    {"512-A", {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}},
    {"512-B", {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}},
    {"512-C", {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}},
};

// The two find overloads differ only in the type of the unused null second argument, which picks
// the 256-bit or 512-bit lookup. par starts null, so a curve the lookup does not fill in comes
// back as nullptr.
const GOSTR3410_2012_256_PAR *find(const Named256 &c, const GOSTR3410_2012_256_PAR *)
{
    const GOSTR3410_2012_256_PAR *par = nullptr;
    GOSTR3410_2012_256_FindParByDerOid(c.der.data(), c.der.size(), &par);
    return par;
}

const GOSTR3410_2012_512_PAR *find(const Named256 &c, const GOSTR3410_2012_512_PAR *)
{
    const GOSTR3410_2012_512_PAR *par = nullptr;
    GOSTR3410_2012_512_FindParByDerOid(c.der.data(), c.der.size(), &par);
    return par;
}

// Prints 1e9 / ops, so a rate of 2e7 operations prints as 50.0 ns.
void report_ns(const std::string &name, double ops)
{
    std::printf("%-40s %19.1f ns\n", name.c_str(), 1e9 / ops);
}

// A scalar of the curve's size with every word used: k_i = constant pattern below q.
template <size_t W> void pattern_scalar(DIGIT_T *k, const DIGIT_T *q, unsigned seed)
{
    // A fixed multiply-xor pattern that varies with the word index and seed. Seeds 1 and 2 give
    // the field operands and seed 3 the point scalar.
    for (size_t i = 0; i < W; i++) {
        k[i] = 0x9e3779b9u * (DIGIT_T)(i + seed) ^ 0x7f4a7c15u;
    }
    // The top word is cleared, and mpModulo then reduces the value below the given modulus: p for
    // the field rows, q for the scalar.
    k[W - 1] = 0;
    mpModulo(k, k, W, q, W);
}

// N is the limb count of the curve arithmetic (4 or 8), and W is the BigDigits word count for the
// same size.
template <typename Par, size_t N, size_t W> void bench_field(const char *label, const Par *par)
{
    DIGIT_T x[W], y[W], r[W];
    pattern_scalar<W>(x, par->p, 1);
    pattern_scalar<W>(y, par->p, 2);
    DIGIT_T wide[2 * W], reference[W];
    // The modular product must equal the full 2W-word product reduced by mpModulo.
    bench::check(mpModMult(r, x, y, par->p, W) == 0 && mpMultiply(wide, x, y, W) == 0 &&
                     mpModulo(reference, wide, 2 * W, par->p, W) == 0 && mpEqual(r, reference, W) == 1,
                 std::string("mpModMult ") + label + " against multiplication and division");
    // Each timed call does 100 iterations of two multiplications, so the rate is multiplied by 200
    // to count single multiplications. r and x feed each other, so every product depends on the
    // one before.
    report_ns(std::string("mpModMult ") + label, bench::median_ops([&] {
                                                     for (int i = 0; i < 100; i++) {
                                                         mpModMult(r, x, y, par->p, W);
                                                         mpModMult(x, r, y, par->p, W);
                                                     }
                                                 }) * 200);
    // scratch is passed so that curve_of can build the curve description in it. It stays in scope
    // as long as c, which may refer to it.
    kvt_ec::Curve<N> scratch;
    const kvt_ec::Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    mpfixed::limb a[N], b[N];
    // load_fe moves the operands into the curve's field representation. store_fe below moves the
    // result back so it can be compared in plain form.
    kvt_ec::load_fe<N>(a, x, c);
    kvt_ec::load_fe<N>(b, y, c);
    // The multiplication of the curve's field representation (special-form or Montgomery).
    kvt_ec::with_kind(c, [&](auto kind) {
        // kind carries the field representation as a compile-time value, so mul is instantiated
        // for that curve's kind.
        constexpr kvt_ec::FieldKind K = decltype(kind)::value;
        mpfixed::limb product[N];
        DIGIT_T stored[W], expected[W];
        kvt_ec::mul<K, N>(product, a, b, c);
        kvt_ec::store_fe<N>(stored, product, c);
        bench::check(mpModMult(expected, x, y, par->p, W) == 0 && mpEqual(stored, expected, W) == 1,
                     std::string("field mul ") + label + " against mpModMult");
        report_ns(std::string("field mul ") + label, bench::median_ops([&] {
                                                         for (int i = 0; i < 100; i++) {
                                                             // a and b are overwritten in place, so after the
                                                             // timing they no longer hold the checked operands.
                                                             kvt_ec::mul<K, N>(a, a, b, c);
                                                             kvt_ec::mul<K, N>(b, a, b, c);
                                                         }
                                                     }) * 200);
    });
    // Passes the final loop values to bench::consume after both timings.
    bench::consume(a, sizeof a);
    bench::consume(r, sizeof r);
}

// Fixed-base k G (through the table every curve has inside) and variable-base k P.
template <typename Par, typename Point, size_t N, size_t W>
void bench_mult(const char *label, const Par *par,
                int (*mult_var)(Point *, const Point *, const DIGIT_T *, const Par *))
{
    kvt_ec::Curve<N> scratch;
    const kvt_ec::Curve<N> &c = kvt_ec::curve_of(par, &scratch);
    DIGIT_T k[W];
    // A scalar below the group order q.
    pattern_scalar<W>(k, par->q, 3);
    Point G{}, out{};
    // The variable-base routine is given the curve's own base point, so both multiplications
    // compute the same k G.
    mpSetEqual(G.x, par->Gx, W);
    mpSetEqual(G.y, par->Gy, W);
    mpfixed::limb kl[N];
    // The fixed-base routine takes the scalar as limbs, while mult_var takes the BigDigits words.
    mpfixed::load_words<N>(kl, k);
    {
        kvt_ec::Jac<N> r;
        kvt_ec::Aff<N> a;
        kvt_ec::mul_base(r, kl, c);
        kvt_ec::to_affine(a, r, c);
        DIGIT_T ax[W], ay[W];
        kvt_ec::store_fe<N>(ax, a.x, c);
        kvt_ec::store_fe<N>(ay, a.y, c);
        // The fixed-base result, converted to affine and stored, must equal mult_var's affine
        // output coordinate by coordinate.
        bench::check(mult_var(&out, &G, k, par) == 0 && mpEqual(ax, out.x, W) == 1 &&
                         mpEqual(ay, out.y, W) == 1,
                     std::string("fixed-base and variable-base kG ") + label);
    }
    // The timing includes to_affine, so that both rows end with an affine point like mult_var's.
    bench::report_ops(std::string("fixed-base kG ") + label, bench::median_ops([&] {
                          kvt_ec::Jac<N> r;
                          kvt_ec::Aff<N> a;
                          kvt_ec::mul_base(r, kl, c);
                          kvt_ec::to_affine(a, r, c);
                          bench::consume(&a, sizeof a);
                      }));
    bench::report_ops(std::string("variable-base kP ") + label, bench::median_ops([&] {
                          mult_var(&out, &G, k, par);
                          bench::consume(&out, sizeof out);
                      }));
}

} // namespace

BENCH_SECTION(bigdigits_modmult, "BigDigits modular multiplication (modulus p of each curve)")
{
    for (const Named256 &c : kCurves256) {
        // 256-bit curves use 4 limbs and KVT_MPNUM_WORDS words, and 512-bit curves use 8 limbs and
        // KVT_DMPNUM_WORDS words.
        bench_field<GOSTR3410_2012_256_PAR, 4, KVT_MPNUM_WORDS>(c.name,
                                                                find(c, (GOSTR3410_2012_256_PAR *)nullptr));
    }
    for (const Named256 &c : kCurves512) {
        bench_field<GOSTR3410_2012_512_PAR, 8, KVT_DMPNUM_WORDS>(c.name,
                                                                 find(c, (GOSTR3410_2012_512_PAR *)nullptr));
    }
}

BENCH_SECTION(gostr3410_ec, "GOST R 34.10 point multiplication")
{
    for (const Named256 &c : kCurves256) {
        bench_mult<GOSTR3410_2012_256_PAR, KVT_ECPOINT, 4, KVT_MPNUM_WORDS>(
            c.name, find(c, (GOSTR3410_2012_256_PAR *)nullptr), epMultJacobian);
    }
    for (const Named256 &c : kCurves512) {
        bench_mult<GOSTR3410_2012_512_PAR, KVT_DECPOINT, 8, KVT_DMPNUM_WORDS>(
            c.name, find(c, (GOSTR3410_2012_512_PAR *)nullptr), depMultJacobian);
    }
}

namespace
{

// The fixed seed makes keys, nonces and the digest the same on every run. bench_rnd always returns
// 0 and serves as the RND_FUNC for key generation and signing.
std::mt19937_64 bench_rng(7);
int bench_rnd(unsigned char *buf, int len)
{
    for (int i = 0; i < len; i++) {
        // Each byte is the low 8 bits of one 64-bit output.
        buf[i] = (unsigned char)bench_rng();
    }
    return 0;
}

template <typename Par, typename Point, typename Num, size_t W>
void bench_sig(const char *label, const Par *par, int (*keypair)(const Par *, RND_FUNC, DIGIT_T *, Point *),
               int (*sign)(const Par *, const DIGIT_T *, RND_FUNC, const DIGIT_T *, Point *),
               int (*verify)(const Par *, const DIGIT_T *, const Point *, const Point *),
               int (*vko)(const Par *, const uint8_t *, size_t, const DIGIT_T *, const Point *, uint8_t *))
{
    // Value-initialised, so any words the code below does not fill stay zero.
    Num d{}, e{}, other_d{}, other_e{};
    Point Q{}, sig{}, other_Q{};
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t key[32], other_key[32];
    // Fills 4 * (W - 1) bytes of the digest, for example 28 bytes when W = 8; the remaining bytes
    // keep their zero.
    bench_rnd(reinterpret_cast<unsigned char *>(e), (int)(4 * (W - 1)));
    mpSetEqual(other_e, e, W);
    // Flipping the lowest bit gives a second digest that the signature must not verify against.
    other_e[0] ^= 1;
    // verify returns 0 for a valid signature, so the check requires 0 for e and nonzero for
    // other_e.
    bench::check(keypair(par, bench_rnd, d, &Q) == 0 && keypair(par, bench_rnd, other_d, &other_Q) == 0 &&
                     sign(par, e, bench_rnd, d, &sig) == 0 && verify(par, e, &Q, &sig) == 0 &&
                     verify(par, other_e, &Q, &sig) != 0,
                 std::string("signature verified, and refused for another digest, ") + label);
    // Each side combines its own private key with the other side's public key, and both 32-byte
    // results must be equal.
    bench::check(vko(par, ukm, sizeof ukm, d, &other_Q, key) == 0 &&
                     vko(par, ukm, sizeof ukm, other_d, &Q, other_key) == 0 &&
                     std::equal(key, key + sizeof key, other_key),
                 std::string("VKO of both sides ") + label);
    // Every call draws a fresh nonce from bench_rnd and overwrites sig. The last signature is
    // still one made with d over e, so the verify row below still times an accepting verification.
    bench::report_ops(std::string("sign ") + label, bench::median_ops([&] {
                          sign(par, e, bench_rnd, d, &sig);
                          bench::consume(&sig, sizeof sig);
                      }));
    bench::report_ops(std::string("verify ") + label, bench::median_ops([&] {
                          const int rc = verify(par, e, &Q, &sig);
                          bench::consume(&rc, sizeof rc);
                      }));
    // On the curves with an Edwards model, the Weierstrass path in the same run for comparison.
    using Curve = kvt_ec::Curve<W == KVT_MPNUM_WORDS ? 4 : 8>;
    Curve scratch;
    // A non-null ed marks a curve that also has an Edwards model.
    if (kvt_ec::curve_of(par, &scratch).ed != nullptr) {
        // use_edwards is global. It is set back to true after the Weierstrass row, before the VKO
        // timing and all later curves and sections.
        kvt_ec::use_edwards = false;
        bench::check(verify(par, e, &Q, &sig) == 0 && verify(par, other_e, &Q, &sig) != 0,
                     std::string("signature on the Weierstrass path ") + label);
        bench::report_ops(std::string("verify (Weierstrass path) ") + label, bench::median_ops([&] {
                              const int rc = verify(par, e, &Q, &sig);
                              bench::consume(&rc, sizeof rc);
                          }));
        kvt_ec::use_edwards = true;
    }
    // The timing combines d with its own Q rather than other_Q. This gives a different key from
    // the checked exchange, but the operation is the same.
    bench::report_ops(std::string("VKO ") + label, bench::median_ops([&] {
                          vko(par, ukm, sizeof ukm, d, &Q, key);
                          bench::consume(key, sizeof key);
                      }));
}

} // namespace

BENCH_SECTION(gostr3410_sign, "GOST R 34.10 signing, verification and VKO")
{
    for (const Named256 &c : kCurves256) {
        bench_sig<GOSTR3410_2012_256_PAR, KVT_ECPOINT, KVT_MPNUM, KVT_MPNUM_WORDS>(
            c.name, find(c, (GOSTR3410_2012_256_PAR *)nullptr), GOSTR3410_2012_256_GenerateKeyPair,
            GOSTR3410_2012_256_Sign, GOSTR3410_2012_256_Verify, GOSTR3410_2012_256_VKO_256);
    }
    for (const Named256 &c : kCurves512) {
        bench_sig<GOSTR3410_2012_512_PAR, KVT_DECPOINT, KVT_DMPNUM, KVT_DMPNUM_WORDS>(
            c.name, find(c, (GOSTR3410_2012_512_PAR *)nullptr), GOSTR3410_2012_512_GenerateKeyPair,
            GOSTR3410_2012_512_Sign, GOSTR3410_2012_512_Verify, GOSTR3410_2012_512_VKO_256);
    }
}
