// GOST R 34.10 curve records and point arithmetic, checked against textbook arithmetic on GMP:
// the published parameters themselves (primes, base point on the curve, q G = O), the lookups,
// every multiplication method on random scalars, the special cases of addition and the exact
// Jacobian formulas.
#include "ec_edwards.h"
#include "ec_reference.h"
#include "gostr3410.h"
#include "gostr3410_ec.h"
#include "mpfixed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

using ecref::Z;
using Bytes = std::vector<uint8_t>;

// Bundles the 256-bit record type, point types and library entry points behind one set of names,
// so each typed test of CurveTest runs the same code on both sizes. The static wrappers only
// forward their arguments.
struct Size256 {
    using Par = GOSTR3410_2012_256_PAR;
    using Point = KVT_ECPOINT;
    using JPoint = KVT_ECJPOINT;
    // Word count of a scalar or coordinate, one more than the 256-bit field needs: 9 words, of
    // which 8 hold the field size and the top word is extra. scalar() leaves that top word zero,
    // and the window tests set it on purpose.
    static constexpr size_t W = KVT_MPNUM_WORDS;
    // Limb count for the kvt_ec and mpfixed templates. load_words<N> takes 2N 32-bit words, so 4
    // limbs cover the 8 field words, and field_value reads 2N + 1 = 9 = W words back.
    static constexpr size_t N = 4;
    // The Edwards coefficient d (e = 1) of the cofactor-4 curve, as the TC 26 recommendations print it.
    static constexpr const char *kEdwardsD =
        "0605f6b7c183fa81578bc39cfad518132b9df62897009af7e522c32d6dc7bffb";
    static int sign(const Par *c, const DIGIT_T *e, RND_FUNC r, const DIGIT_T *d, Point *sig)
    {
        // The signing entry point, with the random source r supplying the nonce.
        // SignaturesVerifyAlikeOnBothPaths feeds it a fixed k through k_rnd.
        return GOSTR3410_2012_256_Sign(c, e, r, d, sig);
    }
    static int verify(const Par *c, const DIGIT_T *e, const Point *q, const Point *sig)
    {
        // Returns 0 for an accepted signature, and the tests compare it with -1 for a rejected
        // one.
        return GOSTR3410_2012_256_Verify(c, e, q, sig);
    }
    // Entry count of a record's table. RecordTablesHoldPowersOf16TimesG expects entry k to hold
    // 16^k G, or all zeros in records without a table.
    static constexpr size_t kTable = GOSTR3410_2012_256_TABLE_SIZE;
    // Name expected at the start of the "bad arguments" line that the affine multiplication prints
    // on null input.
    static constexpr const char *kMultName = "epMult";
    static int find(const Bytes &der, const Par **par)
    {
        // Returns 0 and sets *par on a match. CurveLookup shows -1 with *par set to null when
        // nothing matches.
        return GOSTR3410_2012_256_FindParByDerOid(der.data(), der.size(), par);
    }
    // One identifier per record, in record order, and each record's cofactor.
    static std::vector<Bytes> ids()
    {
        // The order matters: curves() keeps it, and cofactors() is indexed alongside it, so an
        // identifier added here needs its cofactor at the same position.
        return {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00},
                {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
                {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02},
                {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03},
                {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00},
                {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01},
                {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}};
    }
    // Parallel to ids(). Only the last 256-bit record has cofactor 4, and the Edwards tests expect
    // an Edwards model on exactly the records whose entry here is 4.
    static std::vector<unsigned> cofactors() { return {1, 1, 1, 1, 1, 1, 4}; }
    // Affine multiplication. The tests show it gives infinity for a zero scalar, uses |k| of a
    // two's-complement scalar, reads every word including the top one, and allows the output to
    // alias the input.
    static int mult(Point *o, const Point *p, const DIGIT_T *k, const Par *c) { return epMult(o, p, k, c); }
    static int mult_jacobian(Point *o, const Point *p, const DIGIT_T *k, const Par *c)
    {
        // Unlike mult, this multiplication returns -1 on a zero scalar and leaves the output
        // untouched.
        return epMultJacobian(o, p, k, c);
    }
    // Multiplies the record's base point through its table, so it takes no input point. It returns
    // -1 on records whose table_flag is 0 and reduces larger scalars modulo q.
    static int mult_pp(Point *o, const DIGIT_T *k, const Par *c) { return epMultPP(o, k, c); }
    // Handles every special case of the sum (P + P, P - P and either operand at infinity), and
    // also works when all three pointers are the same.
    static int add(Point *o, const Point *p, const Point *q, const Par *c) { return epAdd(o, p, q, c); }
    // Jacobian doubling. Its exact output coordinates are checked against the classical formulas,
    // not only the affine point they stand for.
    static int jdouble(JPoint *o, const JPoint *p, const Par *c) { return epJacobianDouble(o, p, c); }
    static int jadd_affine(JPoint *o, const JPoint *p, const Point *q, const Par *c)
    {
        // Mixed addition of a Jacobian and an affine point. An all-zero affine q counts as
        // infinity here, as the "M P + O" case shows.
        return epJacobianAddAffine(o, p, q, c);
    }
    static int jadd(JPoint *o, const JPoint *p, const JPoint *q, const Par *c)
    {
        return epJacobianAdd(o, p, q, c);
    }
    // Divides by Z^2 and Z^3. A Jacobian point with all-zero fields comes out as the all-zero
    // affine point, which is_zero reports as infinity.
    static int to_affine(Point *o, const JPoint *p, const Par *c) { return epJacobianToAffine(o, p, c); }
    // Returns 1 for the point at infinity, which these tests write as the all-zero point (see to()
    // and the inf{} values).
    static int is_zero(const Point *p) { return epIsZero(p); }
    // The 256-bit records carry two identifiers. The name used in traces and in the lookup test is
    // the second one's.
    static const char *name(const Par *p) { return p->id2.name; }
};

// Same interface as Size256 for the 512-bit records, so the typed tests need no size-specific
// branches.
struct Size512 {
    using Par = GOSTR3410_2012_512_PAR;
    using Point = KVT_DECPOINT;
    using JPoint = KVT_DECJPOINT;
    // 17 words: 16 for the 512-bit field plus an extra top word, as with the 9 words of the
    // smaller size.
    static constexpr size_t W = KVT_DMPNUM_WORDS;
    // 8 limbs of two 32-bit words each, which gives 2N + 1 = W again.
    static constexpr size_t N = 8;
    // The published Edwards coefficient for the cofactor-4 512-bit record. ed_ref derives s and t
    // from it, and the Edwards test compares all three with the record.
    static constexpr const char *kEdwardsD = "9e4f5d8c017d8d9f13a5cf3cdf5bfe4dab402d54198e31ebde28a0621050439"
                                             "ca6b39e0a515c06b304e2ce43e79e369e91a0cfc2bc2a"
                                             "22b4ca302dbb33ee7550";
    static int sign(const Par *c, const DIGIT_T *e, RND_FUNC r, const DIGIT_T *d, Point *sig)
    {
        return GOSTR3410_2012_512_Sign(c, e, r, d, sig);
    }
    static int verify(const Par *c, const DIGIT_T *e, const Point *q, const Point *sig)
    {
        return GOSTR3410_2012_512_Verify(c, e, q, sig);
    }
    static constexpr size_t kTable = GOSTR3410_2012_512_TABLE_SIZE;
    static constexpr const char *kMultName = "depMult";
    static int find(const Bytes &der, const Par **par)
    {
        return GOSTR3410_2012_512_FindParByDerOid(der.data(), der.size(), par);
    }
    // One identifier per record, in record order, matching cofactors() index for index.
    static std::vector<Bytes> ids()
    {
        return {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x00},
                {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01},
                {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02},
                {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}};
    }
    // Only the fourth record has cofactor 4, so only that one has an Edwards model.
    static std::vector<unsigned> cofactors() { return {1, 1, 1, 4}; }
    static int mult(Point *o, const Point *p, const DIGIT_T *k, const Par *c) { return depMult(o, p, k, c); }
    static int mult_jacobian(Point *o, const Point *p, const DIGIT_T *k, const Par *c)
    {
        return depMultJacobian(o, p, k, c);
    }
    static int mult_pp(Point *o, const DIGIT_T *k, const Par *c) { return depMultPP(o, k, c); }
    static int add(Point *o, const Point *p, const Point *q, const Par *c) { return depAdd(o, p, q, c); }
    static int jdouble(JPoint *o, const JPoint *p, const Par *c) { return depJacobianDouble(o, p, c); }
    static int jadd_affine(JPoint *o, const JPoint *p, const Point *q, const Par *c)
    {
        return depJacobianAddAffine(o, p, q, c);
    }
    static int jadd(JPoint *o, const JPoint *p, const JPoint *q, const Par *c)
    {
        return depJacobianAdd(o, p, q, c);
    }
    static int to_affine(Point *o, const JPoint *p, const Par *c) { return depJacobianToAffine(o, p, c); }
    static int is_zero(const Point *p) { return depIsZero(p); }
    // A 512-bit record has a single identifier, so its name comes from id rather than id2.
    static const char *name(const Par *p) { return p->id.name; }
};

// Fixture shared by both sizes. It moves values between the library's fixed-width word arrays and
// the GMP-based ecref reference, and it draws scalars and points from a fixed-seed generator, so
// failures reproduce.
template <typename S> class CurveTest : public ::testing::Test
{
  protected:
    using Par = typename S::Par;
    using Point = typename S::Point;
    using JPoint = typename S::JPoint;
    // Scalar and coordinate width in 32-bit words, taken from the size bundle.
    static constexpr size_t W = S::W;

    // Returns the records in ids() order, so index i also selects cofactors()[i]. Lookup failures
    // are reported through EXPECT but the entry is still pushed.
    std::vector<const Par *> curves()
    {
        std::vector<const Par *> out;
        for (const Bytes &id : S::ids()) {
            const Par *par = nullptr;
            // find must both return 0 and fill in a record for every listed identifier.
            EXPECT_EQ(S::find(id, &par), 0);
            EXPECT_NE(par, nullptr);
            out.push_back(par);
        }
        return out;
    }

    // Copies the record's parameters into the reference curve, including m, the full group order,
    // which the parameter test checks equals q times the cofactor.
    static ecref::Curve ref(const Par *par)
    {
        ecref::Curve c;
        c.a = Z::words(par->a, W);
        c.b = Z::words(par->b, W);
        c.p = Z::words(par->p, W);
        c.q = Z::words(par->q, W);
        c.m = Z::words(par->m, W);
        return c;
    }
    // The record's base point as a finite reference point.
    static ecref::Point base(const Par *par)
    {
        ecref::Point g;
        g.inf = false;
        g.x = Z::words(par->Gx, W);
        g.y = Z::words(par->Gy, W);
        return g;
    }
    // The infinity flag comes from the library's own is_zero. The coordinates are copied even
    // then, but expect_same ignores them for infinity.
    static ecref::Point from(const Point &p)
    {
        ecref::Point r;
        r.inf = S::is_zero(&p) != 0;
        r.x = Z::words(p.x, W);
        r.y = Z::words(p.y, W);
        return r;
    }
    // A reference point at infinity becomes the all-zero point, the form is_zero reports as
    // infinity.
    static Point to(const ecref::Point &p)
    {
        Point r{};
        if (!p.inf) {
            p.x.to_words(r.x, W);
            p.y.to_words(r.y, W);
        }
        return r;
    }
    // The ASSERT on the infinity flag only leaves this helper, not the calling test. Coordinates
    // are compared only when the expected point is finite.
    static void expect_same(const Point &got, const ecref::Point &want, const std::string &what)
    {
        const ecref::Point g = from(got);
        ASSERT_EQ(g.inf, want.inf) << what;
        if (!want.inf) {
            EXPECT_TRUE(g.x == want.x && g.y == want.y) << what;
        }
    }
    // A random scalar below 2^(32 (W - 1)).
    std::vector<DIGIT_T> scalar()
    {
        // The top word stays zero. With W = 9 that leaves 8 random words, i.e. a value below
        // 2^256.
        std::vector<DIGIT_T> k(W, 0);
        for (size_t i = 0; i + 1 < W; i++) {
            // The 64-bit generator output is cut down to one DIGIT_T word.
            k[i] = (DIGIT_T)rng_();
        }
        return k;
    }
    // A point on the curve found from a random x (p = 3 mod 4 for the cofactor-4 curves).
    ecref::Point random_point(const ecref::Curve &c)
    {
        // Callers use this only on cofactor-4 curves (the parameter test when the cofactor is not
        // 1, and the Edwards test). There the square root below works, and the result may lie
        // outside the subgroup of order q.
        for (;;) {
            ecref::Point r;
            r.inf = false;
            std::vector<DIGIT_T> w = scalar();
            // x is reduced into [0, p) so that x^3 + a x + b below is taken on a field element.
            r.x = c.mod(Z::words(w.data(), W));
            Z rhs, e;
            mpz_powm_ui(rhs.get(), r.x.get(), 3, c.p.get());
            mpz_addmul(rhs.get(), c.a.get(), r.x.get());
            mpz_add(rhs.get(), rhs.get(), c.b.get());
            // rhs now holds x^3 + a x + b mod p, the value y^2 must equal.
            rhs = c.mod(rhs);
            mpz_add_ui(e.get(), c.p.get(), 1);
            mpz_fdiv_q_2exp(e.get(), e.get(), 2);
            // For p = 3 mod 4, raising to (p + 1) / 4 gives a square root of any quadratic
            // residue. For example, with p = 7 the exponent is 2, and rhs = 2 gives y = 4, since
            // 4^2 = 16 = 2 mod 7.
            mpz_powm(r.y.get(), rhs.get(), e.get(), c.p.get());
            // When rhs is not a square the exponentiation gives a wrong y, the point fails
            // on_curve, and the loop draws a new x.
            if (c.on_curve(r)) {
                return r;
            }
        }
    }
    // A Jacobian form of P with a random Z.
    JPoint jacobian(const ecref::Curve &c, const ecref::Point &P)
    {
        // The random Z makes the Jacobian coordinates differ from the affine ones, so additions
        // must really divide out Z rather than pass the inputs through.
        std::vector<DIGIT_T> w = scalar();
        Z z = c.mod(Z::words(w.data(), W)), z2, z3, t;
        // Z = 0 would turn the point into infinity (the all-zero JPoint stands for infinity in
        // these tests), so a zero draw is replaced by 7.
        if (mpz_sgn(z.get()) == 0) {
            z = Z::ui(7);
        }
        mpz_mul(z2.get(), z.get(), z.get());
        mpz_mul(z3.get(), z2.get(), z.get());
        JPoint j{};
        mpz_mul(t.get(), P.x.get(), z2.get());
        // X = x Z^2 and Y = y Z^3 mod p, so that X / Z^2 and Y / Z^3 give back (x, y). For
        // example, Z = 2 and x = 3 give X = 12.
        c.mod(t).to_words(j.X, W);
        mpz_mul(t.get(), P.y.get(), z3.get());
        c.mod(t).to_words(j.Y, W);
        z.to_words(j.Z, W);
        return j;
    }

    // Fixed seed: every run draws the same scalars and points, so a failure can be reproduced.
    std::mt19937_64 rng_{20240611};
};

using Sizes = ::testing::Types<Size256, Size512>;
// Each TYPED_TEST below runs once with Size256 and once with Size512.
TYPED_TEST_SUITE(CurveTest, Sizes);

// Checks the constants of every record against number theory and against each multiplication
// method, using the reference arithmetic as the judge.
TYPED_TEST(CurveTest, PublishedParametersAreConsistent)
{
    using S = TypeParam;
    const auto curves = this->curves();
    const auto cof = S::cofactors();
    for (size_t i = 0; i < curves.size(); i++) {
        const auto *par = curves[i];
        const ecref::Curve c = this->ref(par);
        SCOPED_TRACE(S::name(par));
        // A probabilistic primality test with 30 rounds. A positive result means probably prime or
        // proven prime.
        EXPECT_GT(mpz_probab_prime_p(c.p.get(), 30), 0);
        EXPECT_GT(mpz_probab_prime_p(c.q.get(), 30), 0);
        EXPECT_TRUE(c.on_curve(this->base(par)));
        Z m;
        // m must be exactly q times the listed cofactor: 1 for most records, 4 for the records
        // with an Edwards model.
        mpz_mul_ui(m.get(), c.q.get(), cof[i]);
        EXPECT_TRUE(m == c.m);
        // Hasse: |m - (p + 1)|^2 <= 4p.
        Z d, d2, p4;
        mpz_add_ui(d.get(), c.p.get(), 1);
        mpz_sub(d.get(), d.get(), c.m.get());
        mpz_mul(d2.get(), d.get(), d.get());
        mpz_mul_ui(p4.get(), c.p.get(), 4);
        // The Hasse bound: with t = p + 1 - m, t^2 <= 4p must hold for any curve over the prime
        // field.
        EXPECT_LE(mpz_cmp(d2.get(), p4.get()), 0);
        // a = p - 3 exactly for the records with a table.
        Z a3;
        mpz_add_ui(a3.get(), c.a.get(), 3);
        // A record has a table exactly when its a equals p - 3, i.e. -3 mod p. The check runs both
        // ways, so a table on another record fails as well.
        EXPECT_EQ(a3 == c.p, par->table_flag == 1);

        typename S::Point G{}, out{};
        // G is built by raw copy of the record's coordinates, so the library sees exactly the
        // published words.
        std::memcpy(G.x, par->Gx, sizeof G.x);
        std::memcpy(G.y, par->Gy, sizeof G.y);
        // q G = O, and (q - 1) G = -G, by every method.
        ASSERT_EQ(S::mult(&out, &G, par->q, par), 0);
        EXPECT_EQ(S::is_zero(&out), 1);
        ASSERT_EQ(S::mult_jacobian(&out, &G, par->q, par), 0);
        EXPECT_EQ(S::is_zero(&out), 1);
        // one = {1} sets only the low word. q1 = q - 1, and (q - 1) G must equal -G = (x, -y).
        DIGIT_T q1[S::W];
        DIGIT_T one[S::W] = {1};
        mpSubtract(q1, par->q, one, S::W);
        ASSERT_EQ(S::mult(&out, &G, q1, par), 0);
        this->expect_same(out, c.neg(this->base(par)), "(q-1)G");
        // The comb takes only the record's own base point and needs the table, so it is exercised
        // only on records with table_flag set.
        if (par->table_flag) {
            ASSERT_EQ(S::mult_pp(&out, par->q, par), 0);
            EXPECT_EQ(S::is_zero(&out), 1);
            ASSERT_EQ(S::mult_pp(&out, q1, par), 0);
            this->expect_same(out, c.neg(this->base(par)), "(q-1)G comb");
        }
        // The group order m annihilates every point, also those outside the subgroup.
        if (cof[i] != 1) {
            const ecref::Point P = this->random_point(c);
            const typename S::Point pp = this->to(P);
            ASSERT_EQ(S::mult(&out, &pp, par->m, par), 0);
            EXPECT_EQ(S::is_zero(&out), 1);
            ASSERT_EQ(S::mult(&out, &pp, par->q, par), 0);
            this->expect_same(out, c.mul(c.q, P), "q P outside the subgroup");
        }
    }
}

// Records without a table must hold all zeros. Records with one must hold 16^k G at entry k,
// checked at entries 0, 1, 2, the middle and the last.
TYPED_TEST(CurveTest, RecordTablesHoldPowersOf16TimesG)
{
    using S = TypeParam;
    for (const auto *par : this->curves()) {
        SCOPED_TRACE(S::name(par));
        const ecref::Curve c = this->ref(par);
        if (!par->table_flag) {
            for (size_t k = 0; k < S::kTable; k++) {
                // Every entry of an unused table must be the all-zero point, across the full
                // kTable length.
                ASSERT_TRUE(mpIsZero(par->table[k].x, S::W) && mpIsZero(par->table[k].y, S::W));
            }
            continue;
        }
        // Entry 0 is 16^0 G = G itself.
        this->expect_same(par->table[0], this->base(par), "entry 0");
        for (size_t k : {(size_t)1, (size_t)2, S::kTable / 2, S::kTable - 1}) {
            Z e;
            // e = 16^k. For k = 2 that is 256, so entry 2 must equal 256 G.
            mpz_ui_pow_ui(e.get(), 16, k);
            this->expect_same(par->table[k], c.mul(e, this->base(par)), "entry " + std::to_string(k));
        }
    }
}

// Compares the affine, Jacobian and comb multiplications with the reference on five random
// scalars, for the base point and for another point.
TYPED_TEST(CurveTest, EveryMultiplicationMatchesTheReference)
{
    using S = TypeParam;
    for (const auto *par : this->curves()) {
        SCOPED_TRACE(S::name(par));
        const ecref::Curve c = this->ref(par);
        const ecref::Point g = this->base(par);
        const typename S::Point G = this->to(g);
        // An arbitrary multiple of G, so the methods are also tried on a point that is not the
        // base point.
        const ecref::Point P = c.mul(Z::ui(0x1234567), g);
        const typename S::Point pp = this->to(P);
        for (int i = 0; i < 5; i++) {
            const auto k = this->scalar();
            const Z zk = Z::words(k.data(), S::W);
            const ecref::Point kg = c.mul(zk, g);
            const ecref::Point kp = c.mul(zk, P);
            typename S::Point out{};
            // Both G and P go through the affine multiplication, so that it is tested on two
            // different inputs.
            ASSERT_EQ(S::mult(&out, &G, k.data(), par), 0);
            this->expect_same(out, kg, "mult G");
            ASSERT_EQ(S::mult(&out, &pp, k.data(), par), 0);
            this->expect_same(out, kp, "mult P");
            ASSERT_EQ(S::mult_jacobian(&out, &pp, k.data(), par), 0);
            this->expect_same(out, kp, "mult_jacobian P");
            // The comb always multiplies the base point, so its result is compared with k G, not k
            // P.
            if (par->table_flag) {
                ASSERT_EQ(S::mult_pp(&out, k.data(), par), 0);
                this->expect_same(out, kg, "comb");
            }
            // Output aliasing the input point.
            typename S::Point inout = pp;
            // The output is also the input point, so the multiplication must read all of P before
            // it writes its result.
            ASSERT_EQ(S::mult(&inout, &inout, k.data(), par), 0);
            this->expect_same(inout, kp, "mult in place");
        }
    }
}

// Scalars whose 5-bit windows hit the edges of the windowed methods: zero windows (the masked
// infinity cases), digits of 16 and the carry into the extra top window, all ones, and a
// 9-or-17-word scalar with its top word set (the affine multiplication then takes every word).
// Each is run with the processor's kernels and with the portable code.
TYPED_TEST(CurveTest, WindowEdgeScalarsOnBothKernelPaths)
{
    using S = TypeParam;
    constexpr size_t kW = S::W;
    std::vector<std::vector<DIGIT_T>> ks;
    std::vector<DIGIT_T> k(kW, 0);
    // Bit 20 is the lowest bit of the fifth 5-bit window (bits 20 to 24), so every other window of
    // the scalar is zero.
    k[0] = 1u << 20; // one non-zero window among zeros
    ks.push_back(k);
    k.assign(kW, 0);
    // Bits 4, 9, 14 and so on: each 5-bit window holds only its top bit, value 16. The loop stops
    // below 32 (W - 1), which is bit 256 for the 256-bit size.
    for (size_t bit = 4; bit < 32 * (kW - 1); bit += 5) { // every digit 16: carries all the way up
        k[bit / 32] |= 1u << (bit % 32);
    }
    ks.push_back(k);
    // MAX_DIGIT in every word, then the top word cleared: the largest scalar that fits in the
    // field size.
    k.assign(kW, MAX_DIGIT); // all ones below the top word
    k[kW - 1] = 0;
    ks.push_back(k);
    k.assign(kW, 0);
    // Word kW - 2 is the highest word of the field size, so this sets bit 255 (or bit 511) alone.
    k[kW - 2] = 0x80000000u; // only the top bit of the field size
    ks.push_back(k);
    k = this->scalar();
    // A nonzero top word makes the scalar exceed the field size, so the top word must be read.
    k[kW - 1] = 5; // beyond the field size: every word counts
    ks.push_back(k);
    // use_adx is a global switch that chooses the multiplication kernels. It is saved here and
    // written back after both passes.
    const bool saved = mpfixed::use_adx;
    for (const bool adx : {true, false}) {
        // The ADX pass runs only on processors that report the extension. Otherwise just the
        // portable pass runs.
        if (adx && !mpfixed::cpu_has_adx()) {
            continue;
        }
        mpfixed::use_adx = adx;
        SCOPED_TRACE(adx ? "adx" : "portable");
        for (const auto *par : this->curves()) {
            SCOPED_TRACE(S::name(par));
            const ecref::Curve c = this->ref(par);
            const ecref::Point g = this->base(par);
            // A non-base point for the affine multiplication, while the Jacobian multiplication
            // below is given G.
            const ecref::Point P = c.mul(Z::ui(0xabcdef), g);
            const typename S::Point G = this->to(g), pp = this->to(P);
            for (const auto &kk : ks) {
                const Z zk = Z::words(kk.data(), kW);
                typename S::Point out{};
                ASSERT_EQ(S::mult(&out, &pp, kk.data(), par), 0);
                this->expect_same(out, c.mul(zk, P), "mult P");
                ASSERT_EQ(S::mult_jacobian(&out, &G, kk.data(), par), 0);
                this->expect_same(out, c.mul(zk, g), "mult_jacobian G");
                if (par->table_flag) {
                    ASSERT_EQ(S::mult_pp(&out, kk.data(), par), 0);
                    this->expect_same(out, c.mul(zk, g), "comb");
                }
            }
        }
    }
    mpfixed::use_adx = saved;
}

// Zero, infinity, negative, one and two as scalars or inputs, plus the comb's reduction modulo q
// and its refusal on records without a table.
TYPED_TEST(CurveTest, ScalarEdgeCases)
{
    using S = TypeParam;
    for (const auto *par : this->curves()) {
        SCOPED_TRACE(S::name(par));
        const ecref::Curve c = this->ref(par);
        const ecref::Point g = this->base(par);
        const typename S::Point G = this->to(g);
        DIGIT_T zero[S::W] = {};
        // out starts as G so that a multiplication writing nothing would be caught by the is_zero
        // check.
        typename S::Point out = G;
        ASSERT_EQ(S::mult(&out, &G, zero, par), 0);
        EXPECT_EQ(S::is_zero(&out), 1);
        // The Jacobian multiplication refuses a zero scalar and leaves its output alone.
        out = G;
        EXPECT_EQ(S::mult_jacobian(&out, &G, zero, par), -1);
        // After the refused call out must still be G, not infinity or partly written.
        this->expect_same(out, g, "untouched");
        // A point at infinity stays there.
        const typename S::Point inf{};
        DIGIT_T five[S::W] = {5};
        // The all-zero input stands for infinity, and any multiple of it must stay at infinity.
        ASSERT_EQ(S::mult(&out, &inf, five, par), 0);
        EXPECT_EQ(S::is_zero(&out), 1);
        // The affine multiplication takes |k| of a two's-complement scalar.
        DIGIT_T minus5[S::W];
        // mpChs gives the two's-complement negation of 5 across all W words, i.e. every word set
        // except for the low word's 5-pattern.
        mpChs(minus5, five, S::W);
        ASSERT_EQ(S::mult(&out, &G, minus5, par), 0);
        this->expect_same(out, c.mul(Z::ui(5), g), "|-5| G");
        // Scalar 1 and 2.
        DIGIT_T one[S::W] = {1}, two[S::W] = {2};
        // Scalars 1 and 2 are the shortest inputs for the Jacobian multiplication, which refuses
        // 0.
        ASSERT_EQ(S::mult_jacobian(&out, &G, one, par), 0);
        this->expect_same(out, g, "1 G");
        ASSERT_EQ(S::mult_jacobian(&out, &G, two, par), 0);
        this->expect_same(out, c.add(g, g), "2 G");
        if (par->table_flag) {
            ASSERT_EQ(S::mult_pp(&out, zero, par), 0);
            EXPECT_EQ(S::is_zero(&out), 1);
            // Scalars of q + 5 and with the top word set reduce modulo q.
            DIGIT_T k[S::W];
            // k = q + 5. The comb must give 5 G, which shows it reduces the scalar modulo q.
            mpAdd(k, par->q, five, S::W);
            ASSERT_EQ(S::mult_pp(&out, k, par), 0);
            this->expect_same(out, c.mul(Z::ui(5), g), "(q + 5) G");
            DIGIT_T top[S::W] = {3};
            // Low word 3 with the top word's high and low bits set. The reference multiplies by
            // the whole integer, so the comb must take the extra top word into account.
            top[S::W - 1] = 0x80000001u;
            ASSERT_EQ(S::mult_pp(&out, top, par), 0);
            this->expect_same(out, c.mul(Z::words(top, S::W), g), "top word");
        } else {
            out = G;
            // The comb needs the table, so on these records it returns -1 and leaves out
            // untouched.
            EXPECT_EQ(S::mult_pp(&out, five, par), -1);
            this->expect_same(out, g, "no table: refused, untouched");
        }
    }
}

// Affine, Jacobian and mixed additions on every special case, each compared with the reference sum
// after conversion back to affine form.
TYPED_TEST(CurveTest, AdditionHandlesEveryCase)
{
    using S = TypeParam;
    for (const auto *par : this->curves()) {
        SCOPED_TRACE(S::name(par));
        const ecref::Curve c = this->ref(par);
        // 77 G and 1001 G: two distinct finite points of the subgroup, so P + Q takes the general
        // formula.
        const ecref::Point P = c.mul(Z::ui(77), this->base(par));
        const ecref::Point Q = c.mul(Z::ui(1001), this->base(par));
        const typename S::Point p = this->to(P), q = this->to(Q), np = this->to(c.neg(P)), inf{};
        typename S::Point out{};
        struct Case {
            const typename S::Point *a, *b;
            ecref::Point want;
            const char *what;
        };
        // A default ecref::Point is the expected result for the sums at infinity.
        const Case cases[] = {
            {&p, &q, c.add(P, Q), "P + Q"},
            {&p, &p, c.add(P, P), "P + P"},
            {&p, &np, ecref::Point{}, "P - P"},
            {&inf, &p, P, "O + P"},
            {&p, &inf, P, "P + O"},
            {&inf, &inf, ecref::Point{}, "O + O"},
        };
        for (const Case &cs : cases) {
            ASSERT_EQ(S::add(&out, cs.a, cs.b, par), 0);
            this->expect_same(out, cs.want, cs.what);
        }
        typename S::Point inout = p;
        // All three arguments are one object, so the doubling must read P before it writes.
        ASSERT_EQ(S::add(&inout, &inout, &inout, par), 0);
        this->expect_same(inout, c.add(P, P), "P + P in place");

        // Jacobian forms with unrelated Z coordinates.
        const typename S::JPoint jp = this->jacobian(c, P), jp2 = this->jacobian(c, P);
        const typename S::JPoint jq = this->jacobian(c, Q), jnp = this->jacobian(c, c.neg(P));
        const typename S::JPoint jinf{};
        struct JCase {
            const typename S::JPoint *a, *b;
            ecref::Point want;
            const char *what;
        };
        const JCase jcases[] = {
            {&jp, &jq, c.add(P, Q), "J P + Q"},
            {&jp, &jp2, c.add(P, P), "J P + P"},
            {&jp, &jnp, ecref::Point{}, "J P - P"},
            {&jinf, &jp, P, "J O + P"},
            {&jp, &jinf, P, "J P + O"},
            {&jinf, &jinf, ecref::Point{}, "J O + O"},
        };
        for (const JCase &cs : jcases) {
            // jo is zeroed for each case so that a result is never left over from the previous
            // case.
            typename S::JPoint jo{};
            ASSERT_EQ(S::jadd(&jo, cs.a, cs.b, par), 0);
            ASSERT_EQ(S::to_affine(&out, &jo, par), 0);
            this->expect_same(out, cs.want, cs.what);
        }
        struct MCase {
            const typename S::JPoint *a;
            const typename S::Point *b;
            ecref::Point want;
            const char *what;
        };
        // There is no affine O + O case, only the Jacobian one above.
        const MCase mcases[] = {
            {&jp, &q, c.add(P, Q), "M P + Q"},
            {&jp, &p, c.add(P, P), "M P + P"},
            {&jp, &np, ecref::Point{}, "M P - P"},
            {&jinf, &p, P, "M O + P"},
            {&jp, &inf, P, "M P + O"},
        };
        for (const MCase &cs : mcases) {
            typename S::JPoint jo{};
            ASSERT_EQ(S::jadd_affine(&jo, cs.a, cs.b, par), 0);
            ASSERT_EQ(S::to_affine(&out, &jo, par), 0);
            this->expect_same(out, cs.want, cs.what);
        }
        typename S::JPoint jo{};
        // Doubling the all-zero JPoint must give infinity again after the conversion.
        ASSERT_EQ(S::jdouble(&jo, &jinf, par), 0);
        ASSERT_EQ(S::to_affine(&out, &jo, par), 0);
        EXPECT_EQ(S::is_zero(&out), 1);
    }
}

// The Jacobian operations give exactly the coordinates of the classical formulas (not only the
// same affine point): X' = M^2 - 2S, Y' = M(S - X') - 8Y^4, Z' = 2YZ; the additions with
// H = U2 - U1, r = S2 - S1, X3 = r^2 - H^3 - 2 U1 H^2, Y3 = r(U1 H^2 - X3) - S1 H^3.
TYPED_TEST(CurveTest, JacobianCoordinatesFollowTheFormulas)
{
    using S = TypeParam;
    // Recomputes each Jacobian result with GMP and demands the very same X, Y and Z words, so even
    // a result equal only after scaling by some Z fails.
    constexpr size_t kW = S::W;
    for (const auto *par : this->curves()) {
        SCOPED_TRACE(S::name(par));
        const ecref::Curve c = this->ref(par);
        const ecref::Point P = c.mul(Z::ui(12345), this->base(par));
        const ecref::Point Q = c.mul(Z::ui(67890), this->base(par));
        const typename S::JPoint jp = this->jacobian(c, P), jq = this->jacobian(c, Q);
        const Z X1 = Z::words(jp.X, kW), Y1 = Z::words(jp.Y, kW), Z1 = Z::words(jp.Z, kW);
        const Z X2 = Z::words(jq.X, kW), Y2 = Z::words(jq.Y, kW), Z2 = Z::words(jq.Z, kW);
        // Every intermediate is reduced mod p, so the values match the library's fully reduced
        // output words.
        auto m = [&c](const Z &v) { return c.mod(v); };
        auto mul = [&](const Z &a, const Z &b) {
            Z r;
            mpz_mul(r.get(), a.get(), b.get());
            return m(r);
        };
        auto sub = [&](const Z &a, const Z &b) {
            Z r;
            mpz_sub(r.get(), a.get(), b.get());
            return m(r);
        };
        auto small = [&](unsigned long k, const Z &a) {
            Z r;
            mpz_mul_ui(r.get(), a.get(), k);
            return m(r);
        };
        auto check = [&](const typename S::JPoint &got, const Z &x, const Z &y, const Z &z,
                         const char *what) {
            EXPECT_TRUE(Z::words(got.X, kW) == x && Z::words(got.Y, kW) == y && Z::words(got.Z, kW) == z)
                << what;
        };
        // Doubling.
        {
            // yy = Y1^2, s = 4 X1 Y1^2 (the S of the formula), z2 = Z1^2.
            const Z yy = mul(Y1, Y1), s = small(4, mul(X1, yy)), z2 = mul(Z1, Z1);
            Z mm;
            // M = 3 X1^2 + a Z1^4. The general a is kept, so this also holds on records whose a is
            // not -3.
            mpz_add(mm.get(), small(3, mul(X1, X1)).get(), mul(c.a, mul(z2, z2)).get());
            mm = m(mm);
            const Z x3 = sub(mul(mm, mm), small(2, s));
            // Y' = M (S - X') - 8 Y1^4, with yy^2 = Y1^4.
            const Z y3 = sub(mul(mm, sub(s, x3)), small(8, mul(yy, yy)));
            typename S::JPoint out{};
            ASSERT_EQ(S::jdouble(&out, &jp, par), 0);
            // Z' = 2 Y1 Z1.
            check(out, x3, y3, small(2, mul(Y1, Z1)), "double");
        }
        // Addition, full and mixed.
        auto tail = [&](const Z &u1, const Z &s1, const Z &u2, const Z &s2, const Z &zpart, Z &x3, Z &y3,
                        Z &z3) {
            // The common tail of both additions: it takes the projected U1, S1, U2, S2 and the Z
            // factor, and it gives X3, Y3, Z3 with Z3 = zpart H.
            const Z h = sub(u2, u1), r = sub(s2, s1), h2 = mul(h, h), h3 = mul(h2, h);
            x3 = sub(sub(mul(r, r), h3), small(2, mul(u1, h2)));
            y3 = sub(mul(r, sub(mul(u1, h2), x3)), mul(s1, h3));
            z3 = mul(zpart, h);
        };
        {
            const Z z1s = mul(Z1, Z1), z2s = mul(Z2, Z2);
            Z x3, y3, z3;
            // Full addition: U1 = X1 Z2^2, S1 = Y1 Z2^3, U2 = X2 Z1^2, S2 = Y2 Z1^3, and Z3 = Z1
            // Z2 H.
            tail(mul(X1, z2s), mul(Y1, mul(Z2, z2s)), mul(X2, z1s), mul(Y2, mul(Z1, z1s)), mul(Z1, Z2), x3,
                 y3, z3);
            typename S::JPoint out{};
            ASSERT_EQ(S::jadd(&out, &jp, &jq, par), 0);
            check(out, x3, y3, z3, "add");
        }
        {
            const Z z1s = mul(Z1, Z1);
            Z x3, y3, z3;
            // Mixed addition: Q's Z is 1, so U1 = X1, S1 = Y1, U2 and S2 are Q's coordinates
            // scaled by Z1^2 and Z1^3, and Z3 = Z1 H.
            tail(X1, Y1, mul(Q.x, z1s), mul(Q.y, mul(Z1, z1s)), Z1, x3, y3, z3);
            const typename S::Point q = this->to(Q);
            typename S::JPoint out{};
            ASSERT_EQ(S::jadd_affine(&out, &jp, &q, par), 0);
            check(out, x3, y3, z3, "add affine");
        }
    }
}

// ---- the twisted Edwards model of the cofactor-4 curves ----

// s = (1 - d) / 4 and t = (1 + d) / 6 of the birational map, from the published d (e = 1).
struct EdRef {
    // d is the published coefficient. s and t are derived from it by ed_ref, all mod p.
    Z d, s, t;
};

// Division by 4 and 6 is done as multiplication by their inverses mod p, which exist because p is
// an odd prime larger than 3.
EdRef ed_ref(const ecref::Curve &c, const char *d_hex)
{
    EdRef r;
    r.d = Z::hex(d_hex);
    Z inv, v;
    // 1 - d may be negative here, so c.mod brings the product back into [0, p).
    mpz_ui_sub(v.get(), 1, r.d.get());
    mpz_set_ui(inv.get(), 4);
    mpz_invert(inv.get(), inv.get(), c.p.get());
    mpz_mul(v.get(), v.get(), inv.get());
    r.s = c.mod(v);
    mpz_add_ui(v.get(), r.d.get(), 1);
    mpz_set_ui(inv.get(), 6);
    mpz_invert(inv.get(), inv.get(), c.p.get());
    mpz_mul(v.get(), v.get(), inv.get());
    r.t = c.mod(v);
    return r;
}

// Gives num / den mod p through the modular inverse. den must be nonzero mod p, or it has no
// inverse.
Z ratio(const ecref::Curve &c, const Z &num, const Z &den)
{
    Z r, inv;
    mpz_invert(inv.get(), den.get(), c.p.get());
    mpz_mul(r.get(), num.get(), inv.get());
    return c.mod(r);
}

// (u, v) = ((x - t) / y, (x - t - s) / (x - t + s)).
void to_edwards(const ecref::Curve &c, const EdRef &e, const ecref::Point &P, Z &u, Z &v)
{
    Z w, wm, wp;
    // w = x - t moves t to the origin. u = w / y then needs y nonzero, so the point (t, 0) of
    // order 2 has no image.
    mpz_sub(w.get(), P.x.get(), e.t.get());
    w = c.mod(w);
    mpz_sub(wm.get(), w.get(), e.s.get());
    mpz_add(wp.get(), w.get(), e.s.get());
    u = ratio(c, w, P.y);
    // v = (w - s) / (w + s). Each side is reduced before the division.
    v = ratio(c, c.mod(wm), c.mod(wp));
}

// x = s (1 + v) / (1 - v) + t, y = s (1 + v) / ((1 - v) u).
ecref::Point from_edwards(const ecref::Curve &c, const EdRef &e, const Z &u, const Z &v)
{
    Z num, den;
    // num = s (1 + v) and den = 1 - v. x adds t back, and y also divides by u, undoing to_edwards.
    mpz_add_ui(num.get(), v.get(), 1);
    mpz_mul(num.get(), num.get(), e.s.get());
    mpz_ui_sub(den.get(), 1, v.get());
    ecref::Point r;
    r.inf = false;
    r.x = ratio(c, c.mod(num), c.mod(den));
    mpz_add(r.x.get(), r.x.get(), e.t.get());
    r.x = c.mod(r.x);
    // den becomes (1 - v) u, so y = s (1 + v) / ((1 - v) u).
    mpz_mul(den.get(), den.get(), u.get());
    r.y = ratio(c, c.mod(num), c.mod(den));
    return r;
}

// Turns a kvt_ec field element into a GMP value through store_fe. It writes 2N + 1 32-bit words,
// the same width as W, and these values are compared directly with the reference.
template <size_t N> Z field_value(const mpfixed::limb a[N], const kvt_ec::Curve<N> &c)
{
    uint32_t w[2 * N + 1];
    kvt_ec::store_fe<N>(w, a, c);
    return Z::words(w, 2 * N + 1);
}

// The curves with an Edwards model, and only those, are the two with cofactor 4; the model is the
// published one, G maps onto the Edwards curve and back, and the table holds the odd multiples of G.
TYPED_TEST(CurveTest, EdwardsModelOfTheCofactor4Curves)
{
    using S = TypeParam;
    // Runs on every record. Records without an Edwards model only check that none was attached,
    // then go on.
    constexpr size_t N = S::N;
    const auto curves = this->curves();
    const auto cof = S::cofactors();
    for (size_t i = 0; i < curves.size(); i++) {
        const auto *par = curves[i];
        SCOPED_TRACE(S::name(par));
        kvt_ec::Curve<N> scratch;
        // curve_of may build its curve in scratch, so scratch must stay alive while cc is used.
        const kvt_ec::Curve<N> &cc = kvt_ec::curve_of(par, &scratch);
        // The model must be present on exactly the cofactor-4 records, and absent on every other.
        ASSERT_EQ(cc.ed != nullptr, cof[i] == 4);
        if (cc.ed == nullptr) {
            continue;
        }
        const ecref::Curve c = this->ref(par);
        const EdRef e = ed_ref(c, S::kEdwardsD);
        // The stored d, s and t must equal the published d and the s and t that ed_ref derives
        // from it.
        EXPECT_TRUE(field_value<N>(cc.ed->d, cc) == e.d);
        EXPECT_TRUE(field_value<N>(cc.ed->s, cc) == e.s);
        EXPECT_TRUE(field_value<N>(cc.ed->t, cc) == e.t);
        EXPECT_EQ(mpz_legendre(e.d.get(), c.p.get()), -1); // the addition is complete
        // a = s^2 - 3t^2 and b = 2t^3 - t s^2: the published d describes this very curve.
        Z s2, t2, v;
        mpz_mul(s2.get(), e.s.get(), e.s.get());
        mpz_mul(t2.get(), e.t.get(), e.t.get());
        // s2 becomes s^2 - 3 t^2 in place. It must reduce to the curve's a.
        mpz_submul_ui(s2.get(), t2.get(), 3);
        EXPECT_TRUE(c.mod(s2) == c.a);
        // s2 was changed above, so s^2 is computed again before b is built.
        mpz_mul(s2.get(), e.s.get(), e.s.get());
        mpz_mul_ui(v.get(), t2.get(), 2);
        mpz_sub(v.get(), v.get(), s2.get());
        // v = (2 t^2 - s^2) t = 2 t^3 - t s^2, which must reduce to the curve's b.
        mpz_mul(v.get(), v.get(), e.t.get());
        EXPECT_TRUE(c.mod(v) == c.b);

        // G on u^2 + v^2 = 1 + d u^2 v^2, and back to G.
        const ecref::Point g = this->base(par);
        Z u, w;
        to_edwards(c, e, g, u, w);
        Z lhs, rhs, uu, ww;
        mpz_mul(uu.get(), u.get(), u.get());
        mpz_mul(ww.get(), w.get(), w.get());
        mpz_add(lhs.get(), uu.get(), ww.get());
        mpz_mul(rhs.get(), uu.get(), ww.get());
        mpz_mul(rhs.get(), rhs.get(), e.d.get());
        mpz_add_ui(rhs.get(), rhs.get(), 1);
        // u^2 + v^2 = 1 + d u^2 v^2 mod p: the image of G lies on the Edwards curve.
        EXPECT_TRUE(c.mod(lhs) == c.mod(rhs));
        const ecref::Point back = from_edwards(c, e, u, w);
        // from_edwards must give back G exactly, so the two maps undo each other.
        EXPECT_TRUE(back.x == g.x && back.y == g.y);

        // Entry j of the table holds (2j + 1) G in Edwards form: j = 0 is G, j = 5 is 11 G, and
        // the last entry is the largest odd multiple the table holds.
        for (size_t j : {(size_t)0, (size_t)5, kvt_ec::kEdBaseOdd - 1}) {
            const ecref::Point m = c.mul(Z::ui(2 * j + 1), g);
            to_edwards(c, e, m, u, w);
            EXPECT_TRUE(field_value<N>(cc.ed->base[j].x, cc) == u) << j;
            EXPECT_TRUE(field_value<N>(cc.ed->base[j].y, cc) == w) << j;
            Z dxy;
            mpz_mul(dxy.get(), u.get(), w.get());
            mpz_mul(dxy.get(), dxy.get(), e.d.get());
            // dxy is stored premultiplied as d u v, the product that the Edwards addition law
            // uses.
            EXPECT_TRUE(field_value<N>(cc.ed->base[j].dxy, cc) == c.mod(dxy)) << j;
        }
    }
}

// u1 G + u2 P through the Edwards model against the reference on the Weierstrass curve: random
// scalars, points inside and outside the subgroup of order q, zero scalars, a sum at infinity,
// and the point of order 2, which the map leaves to the Weierstrass path.
TYPED_TEST(CurveTest, EdwardsDoubleMultiplicationMatchesTheReference)
{
    using S = TypeParam;
    // The curve limb count chosen by the size bundle, used for every kvt_ec and mpfixed template
    // here.
    constexpr size_t N = S::N;
    for (const auto *par : this->curves()) {
        kvt_ec::Curve<N> scratch;
        const kvt_ec::Curve<N> &cc = kvt_ec::curve_of(par, &scratch);
        if (cc.ed == nullptr) {
            continue;
        }
        SCOPED_TRACE(S::name(par));
        const ecref::Curve c = this->ref(par);
        const EdRef e = ed_ref(c, S::kEdwardsD);
        const ecref::Point g = this->base(par);
        // Loads P and both scalars into the limb form and runs the Edwards double multiplication.
        // It then checks the neutral flag, the affine result mapped back to Weierstrass form, and
        // the x-only comparison against the reference.
        auto check = [&](const Z &u1, const ecref::Point &P, const Z &u2, const std::string &what) {
            SCOPED_TRACE(what);
            typename S::Point pw = this->to(P);
            kvt_ec::Aff<N> pa;
            kvt_ec::load_fe<N>(pa.x, pw.x, cc);
            kvt_ec::load_fe<N>(pa.y, pw.y, cc);
            DIGIT_T w1[S::W], w2[S::W];
            u1.to_words(w1, S::W);
            u2.to_words(w2, S::W);
            mpfixed::limb l1[N], l2[N];
            mpfixed::load_words<N>(l1, w1);
            mpfixed::load_words<N>(l2, w2);
            kvt_ec::EdExt<N> r;
            // For every point on the Weierstrass curve other than the order-2 point (t, 0), the
            // call must succeed.
            ASSERT_TRUE(kvt_ec::ed_verify_point<N>(r, l1, pa, l2, cc));
            const ecref::Point want = c.add(c.mul(u1, g), c.mul(u2, P));
            // Infinity on the Weierstrass side must be the neutral element on the Edwards side. In
            // that case there is no x left to compare.
            ASSERT_EQ(kvt_ec::ed_is_neutral<N>(r), want.inf);
            if (want.inf) {
                return;
            }
            const Z Zr = field_value<N>(r.Z, cc);
            // The extended point is projective: u = X / Z and v = Y / Z give its affine Edwards
            // coordinates.
            const Z u = ratio(c, field_value<N>(r.X, cc), Zr);
            const Z v = ratio(c, field_value<N>(r.Y, cc), Zr);
            const ecref::Point got = from_edwards(c, e, u, v);
            EXPECT_TRUE(got.x == want.x && got.y == want.y);
            mpfixed::limb xl[N];
            uint32_t xw[2 * N];
            want.x.to_words(xw, 2 * N);
            mpfixed::load_words<N>(xl, xw);
            // ed_x_equals must confirm the result's Weierstrass x from the projective Edwards
            // point, the comparison that verification needs.
            EXPECT_TRUE(kvt_ec::ed_x_equals<N>(r, xl, *cc.ed, cc));
        };
        // Scalars below q, as verification produces them.
        auto random_mod_q = [&]() {
            const auto k = this->scalar();
            Z z = Z::words(k.data(), S::W);
            mpz_mod(z.get(), z.get(), c.q.get());
            return z;
        };
        const ecref::Point inside = c.mul(Z::ui(0xabcdef), g);
        for (int i = 0; i < 4; i++) {
            check(random_mod_q(), inside, random_mod_q(), "inside the subgroup");
            // random_point may add a component of small order, so the Edwards path must also work
            // outside the subgroup.
            check(random_mod_q(), this->random_point(c), random_mod_q(), "any point");
        }
        Z q1;
        mpz_sub_ui(q1.get(), c.q.get(), 1);
        check(Z::ui(0), inside, random_mod_q(), "u1 = 0");
        check(random_mod_q(), inside, Z::ui(0), "u2 = 0");
        // 1 G + (q - 1) G = q G = O, which exercises the neutral-result branch.
        check(Z::ui(1), g, q1, "G + (q - 1) G at infinity");
        // q - 1 as both scalars, so every digit of the largest scalar below q is used.
        check(q1, inside, q1, "all digits of q - 1");

        // The point (t, 0) of order 2 has no image under the map.
        ecref::Point t2;
        t2.inf = false;
        // x = t and y = 0 give a point of order 2. ASSERT_TRUE confirms it is on the curve before
        // it is used.
        t2.x = e.t;
        t2.y = Z::ui(0);
        ASSERT_TRUE(c.on_curve(t2));
        typename S::Point tw = this->to(t2);
        kvt_ec::Aff<N> ta;
        kvt_ec::load_fe<N>(ta.x, tw.x, cc);
        kvt_ec::load_fe<N>(ta.y, tw.y, cc);
        const mpfixed::limb one[N] = {1};
        kvt_ec::EdExt<N> r;
        // The map cannot take a point with y = 0, so ed_verify_point must refuse it and leave such
        // keys to the Weierstrass path.
        EXPECT_FALSE(kvt_ec::ed_verify_point<N>(r, one, ta, one, cc));
    }
}

// The nonce bytes that k_rnd hands out: the words of k, least significant byte first.
std::vector<uint8_t> g_k_bytes;
int k_rnd(unsigned char *buf, int len)
{
    // A request of any other length is refused with -1. The test's ASSERT on Sign therefore passes
    // only if Sign asks for exactly 4 W bytes.
    if ((size_t)len != g_k_bytes.size()) {
        return -1;
    }
    std::memcpy(buf, g_k_bytes.data(), g_k_bytes.size());
    return 0;
}

// Signing with a given k gives the reference's (r, s) on every curve, and verification gives the
// reference's verdict on the Edwards and the Weierstrass path alike: for the signature, for altered
// ones, and for public keys with a part of small order (which verify only when the second scalar
// annihilates that part).
TYPED_TEST(CurveTest, SignaturesVerifyAlikeOnBothPaths)
{
    using S = TypeParam;
    // Signs with a chosen nonce, then checks that both verification paths agree with a reference
    // verdict on the signature and on altered variants.
    const auto curves = this->curves();
    const auto cof = S::cofactors();
    for (size_t i = 0; i < curves.size(); i++) {
        const auto *par = curves[i];
        SCOPED_TRACE(S::name(par));
        const ecref::Curve c = this->ref(par);
        const ecref::Point g = this->base(par);
        auto mod_q = [&](std::vector<DIGIT_T> k) {
            Z z = Z::words(k.data(), S::W);
            mpz_mod(z.get(), z.get(), c.q.get());
            return z;
        };
        // Private key, nonce and digest, each reduced modulo q.
        const Z d = mod_q(this->scalar()), k = mod_q(this->scalar()), e = mod_q(this->scalar());
        const ecref::Point Q = c.mul(d, g);
        Z r = c.mul(k, g).x, s;
        mpz_mod(r.get(), r.get(), c.q.get());
        mpz_mul(s.get(), r.get(), d.get());
        mpz_addmul(s.get(), k.get(), e.get());
        // The expected signature: r = x(k G) mod q and s = (r d + k e) mod q.
        mpz_mod(s.get(), s.get(), c.q.get());

        DIGIT_T dw[S::W], ew[S::W], kw[S::W];
        d.to_words(dw, S::W);
        e.to_words(ew, S::W);
        k.to_words(kw, S::W);
        g_k_bytes.assign(4 * S::W, 0);
        // Byte j takes byte j % 4 of word j / 4. For example, j = 5 is the second byte of word 1.
        for (size_t j = 0; j < 4 * S::W; j++) {
            g_k_bytes[j] = (uint8_t)(kw[j / 4] >> (8 * (j % 4)));
        }
        typename S::Point sig{};
        ASSERT_EQ(S::sign(par, ew, k_rnd, dw, &sig), 0);
        // With the nonce fixed, the library must give exactly the reference's r and s.
        EXPECT_TRUE(Z::words(sig.x, S::W) == r);
        EXPECT_TRUE(Z::words(sig.y, S::W) == s);

        // The reference verdict for (r, s) under a key P and digest e.
        auto verdict = [&](const ecref::Point &P, const Z &ee, const typename S::Point &sg) {
            const Z rr = Z::words(sg.x, S::W), ss = Z::words(sg.y, S::W);
            Z v, z1, z2;
            mpz_invert(v.get(), ee.get(), c.q.get());
            mpz_mul(z1.get(), ss.get(), v.get());
            mpz_mod(z1.get(), z1.get(), c.q.get());
            mpz_mul(z2.get(), rr.get(), v.get());
            mpz_neg(z2.get(), z2.get());
            mpz_mod(z2.get(), z2.get(), c.q.get());
            const ecref::Point C = c.add(c.mul(z1, g), c.mul(z2, P));
            Z x = C.x;
            mpz_mod(x.get(), x.get(), c.q.get());
            return !C.inf && x == rr ? 0 : -1;
        };
        struct Case {
            std::string what;
            ecref::Point key;
            Z digest;
            typename S::Point sig;
        };
        std::vector<Case> cases;
        cases.push_back({"the signature", Q, e, sig});
        typename S::Point t = sig;
        // Flips one bit of r's low word, so the same signature must now be rejected.
        t.x[0] ^= 2;
        cases.push_back({"r altered", Q, e, t});
        t = sig;
        // Flips a bit of s's second word instead.
        t.y[1] ^= 1;
        cases.push_back({"s altered", Q, e, t});
        Z e1;
        // e + 1 need not be below q. It is still passed as words, the same form the reference
        // gets.
        mpz_add_ui(e1.get(), e.get(), 1);
        cases.push_back({"digest altered", Q, e1, sig});
        if (cof[i] == 4) {
            // Q + T for T of order 2 (x = t, y = 0)
            const EdRef er = ed_ref(c, S::kEdwardsD);
            ecref::Point t2;
            t2.inf = false;
            t2.x = er.t;
            t2.y = Z::ui(0);
            // With Q + T the outcome depends on whether z2 annihilates T. The reference decides,
            // and both paths must agree with it either way.
            cases.push_back({"key with a part of order 2", c.add(Q, t2), e, sig});
            cases.push_back({"key of order 2", t2, e, sig});
        }
        for (const Case &cs : cases) {
            SCOPED_TRACE(cs.what);
            const typename S::Point key = this->to(cs.key);
            DIGIT_T dg[S::W];
            cs.digest.to_words(dg, S::W);
            const int want = verdict(cs.key, cs.digest, cs.sig);
            // Only the untouched signature is required to verify. For the other cases the
            // reference verdict is whatever it is, and the paths only have to match it.
            if (cs.what == "the signature") {
                EXPECT_EQ(want, 0);
            }
            for (const bool edwards : {true, false}) {
                // use_edwards is a global switch between the two verification paths. Both run for
                // each case, and the switch is set back to true afterwards.
                kvt_ec::use_edwards = edwards;
                EXPECT_EQ(S::verify(par, dg, &key, &cs.sig), want) << (edwards ? "Edwards" : "Weierstrass");
            }
            kvt_ec::use_edwards = true;
        }
    }
}

TYPED_TEST(CurveTest, NullArgumentsPrintTheMultiplicationMessage)
{
    using S = TypeParam;
    // Record 1 of each size. Any record would do, since the calls fail before the curve matters.
    const auto *par = this->curves()[1];
    typename S::Point out{};
    DIGIT_T k[S::W] = {1};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(S::mult(&out, nullptr, k, par), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(S::kMultName) + ": bad arguments\n");
    EXPECT_EQ(S::mult_jacobian(&out, nullptr, k, par), -1);
    EXPECT_EQ(S::mult_pp(nullptr, k, par), -1);
}

// Identifiers can match either of a record's two identifiers. The search follows the table order,
// and a failed lookup also writes null.
TEST(CurveLookup, FindsRecordsByEitherIdentifierInTableOrder)
{
    struct Case {
        Bytes der;
        const char *second_name; // of the record found; null: not found
    };
    const Case cases[] = {
        // paramSetB is record 2's first identifier: found there, not at record 5 (XchA).
        {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02},
         "id-GostR3410-2001-CryptoPro-A-ParamSet"},
        {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, "id-GostR3410-2001-CryptoPro-XchA-ParamSet"},
        {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x04},
         "id-GostR3410-2001-CryptoPro-C-ParamSet"},
        {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x00},
         "id-GostR3410-2001-TestParamSet"},
        {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01},
         "id-tc26-gost-3410-2012-256-paramSetA"},
        {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01}, nullptr},
        {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x04}, nullptr},
    };
    for (const Case &c : cases) {
        // A non-null sentinel, so a failed lookup must actively store null rather than leave par
        // as it was.
        const GOSTR3410_2012_256_PAR *par = reinterpret_cast<const GOSTR3410_2012_256_PAR *>(1);
        const int rc = GOSTR3410_2012_256_FindParByDerOid(c.der.data(), c.der.size(), &par);
        if (c.second_name == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(par, nullptr);
        } else {
            ASSERT_EQ(rc, 0);
            // A match is identified by its record's second identifier name, which is unique per
            // record.
            EXPECT_STREQ(par->id2.name, c.second_name);
        }
    }
    const GOSTR3410_2012_512_PAR *p512 = nullptr;
    const Bytes test512 = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x00};
    ASSERT_EQ(GOSTR3410_2012_512_FindParByDerOid(test512.data(), test512.size(), &p512), 0);
    EXPECT_STREQ(p512->id.name, "id-tc26-gost-3410-2012-512-paramSetTest");
    // One byte short of a valid identifier, so the lookup must fail and clear p512.
    EXPECT_EQ(GOSTR3410_2012_512_FindParByDerOid(test512.data(), test512.size() - 1, &p512), -1);
    EXPECT_EQ(p512, nullptr);

    // The default records of each size, checked by name.
    EXPECT_STREQ(GOSTR3410_2012_256_DefaultPar()->id2.name, "id-GostR3410-2001-CryptoPro-A-ParamSet");
    EXPECT_STREQ(GOSTR3410_2012_512_DefaultPar()->id.name, "id-tc26-gost-3410-2012-512-paramSetA");
}

TEST(CurveLookup, ReverseBytes)
{
    // With odd length the middle byte stays in place, and the outer pairs swap.
    uint8_t odd[] = {1, 2, 3, 4, 5};
    ecReverseBytes(sizeof odd, odd);
    EXPECT_EQ(Bytes(odd, odd + 5), (Bytes{5, 4, 3, 2, 1}));
    uint8_t even[] = {1, 2, 3, 4};
    ecReverseBytes(sizeof even, even);
    EXPECT_EQ(Bytes(even, even + 4), (Bytes{4, 3, 2, 1}));
    // Length 0 and a null buffer have no expectations: these calls pass as long as they return.
    ecReverseBytes(0, even);
    ecReverseBytes(4, nullptr);
}

} // namespace
