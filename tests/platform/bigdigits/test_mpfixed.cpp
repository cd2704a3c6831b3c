// The fixed-size kernels behind the BigDigits kit and the curve arithmetic, against GMP: products,
// Montgomery multiplication and the special-form reductions, on random and boundary operands, with
// the BMI2/ADX kernels (where the processor has them) and with the portable code.
#include "mpfixed.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

using mpfixed::limb;

class Z
{
  public:
    Z() { mpz_init(v_); }
    Z(const limb *a, size_t n) : Z() { mpz_import(v_, n, -1, sizeof(limb), 0, 0, a); }
    Z(const Z &) = delete;
    Z &operator=(const Z &) = delete;
    ~Z() { mpz_clear(v_); }
    mpz_ptr get() { return v_; }
    mpz_srcptr get() const { return v_; }
    // The value (below 2^(64 n)) as n limbs.
    std::vector<limb> limbs(size_t n) const
    {
        std::vector<limb> out(n, 0);
        size_t count = 0;
        mpz_export(out.data(), &count, -1, sizeof(limb), 0, 0, v_);
        return out;
    }

  private:
    mpz_t v_;
};

// Runs the body once with the portable code and once with the processor's kernels.
class Paths : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        saved_ = mpfixed::use_adx;
        if (GetParam() && !mpfixed::cpu_has_adx()) {
            GTEST_SKIP() << "no BMI2/ADX on this processor";
        }
        mpfixed::use_adx = GetParam();
    }
    void TearDown() override { mpfixed::use_adx = saved_; }

  public:
    // Random limbs, with runs of all-ones and zeros now and then so that every carry occurs.
    template <size_t N> void random(limb *a)
    {
        const unsigned shape = (unsigned)(rng_() % 5);
        for (size_t i = 0; i < N; i++) {
            a[i] = shape == 0 ? ~(limb)0 : shape == 1 && i % 2 == 0 ? 0 : rng_();
        }
    }
    // A random value below m.
    template <size_t N> void below(limb *a, const Z &m)
    {
        random<N>(a);
        Z t(a, N);
        mpz_mod(t.get(), t.get(), m.get());
        const std::vector<limb> v = t.limbs(N);
        std::copy(v.begin(), v.end(), a);
    }

    std::mt19937_64 rng_{77};

  private:
    bool saved_ = false;
};

template <size_t N> void check_products(Paths &t, int rounds)
{
    for (int i = 0; i < rounds; i++) {
        limb a[N], b[N], r[2 * N], s[2 * N];
        t.template random<N>(a);
        t.template random<N>(b);
        mpfixed::mul<N>(r, a, b);
        mpfixed::sqr<N>(s, a);
        Z za(a, N), zb(b, N), want;
        mpz_mul(want.get(), za.get(), zb.get());
        ASSERT_EQ(std::vector<limb>(r, r + 2 * N), want.limbs(2 * N));
        mpz_mul(want.get(), za.get(), za.get());
        ASSERT_EQ(std::vector<limb>(s, s + 2 * N), want.limbs(2 * N));
    }
}

TEST_P(Paths, Products)
{
    check_products<4>(*this, 2000);
    check_products<8>(*this, 2000);
}

// Moduli: the curve primes and subgroup orders of every form, and random odd ones.
const char *const kMod4[] = {
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd97",
    "8000000000000000000000000000000000000000000000000000000000000431",
    "8000000000000000000000000000000000000000000000000000000000000c99",
    "9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d759b",
    "400000000000000000000000000000000fd8cddfc87b6635c115af556c360c67",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffff00000001",
    "80000000000000000000000000000000000000000000000000000000ffffffff",
};
const char *const kMod8[] = {
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffffffffffffffffffffdc7",
    "800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000006f",
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15df1d852741af4704a0458047e80e4546d"
    "35b8336fac224dd81664bbf528be6373",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff27e69532f48d89116ff22b8d4e056060"
    "9b4b38abfad2b85dcacdb1411f10b275",
    "800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000001",
};

// The multiplication and squaring modulo p = 2^(64N) - c, on the reduced operands a and b and on
// operands at or above p (p itself, 2^(64N) - 1 and random ones), with r aliasing an input.
template <size_t N> void check_pm_products(Paths &t, const limb *a, const limb *b, const Z &zm, limb c, int i)
{
    limb x[N], y[N];
    std::copy(a, a + N, x);
    std::copy(b, b + N, y);
    if (i % 4 == 1) {
        t.template random<N>(x);
    } else if (i % 4 == 3) {
        const std::vector<limb> pv = zm.limbs(N);
        for (size_t l = 0; l < N; l++) {
            x[l] = i % 8 == 3 ? pv[l] : ~(limb)0;
        }
        t.template random<N>(y);
    }
    Z zx(x, N), zy(y, N), want;
    mpz_mul(want.get(), zx.get(), zy.get());
    mpz_mod(want.get(), want.get(), zm.get());
    const std::vector<limb> pv = zm.limbs(N);
    limb r[N];
    mpfixed::pm_mul<N>(r, x, y, c, pv.data());
    ASSERT_EQ(std::vector<limb>(r, r + N), want.limbs(N)) << "pm_mul";
    limb in_place[N];
    std::copy(y, y + N, in_place);
    mpfixed::pm_mul<N>(in_place, x, in_place, c, pv.data());
    ASSERT_EQ(std::vector<limb>(in_place, in_place + N), want.limbs(N)) << "pm_mul, output aliasing an input";
    mpz_mul(want.get(), zx.get(), zx.get());
    mpz_mod(want.get(), want.get(), zm.get());
    std::copy(x, x + N, in_place);
    mpfixed::pm_sqr<N>(in_place, in_place, c, pv.data());
    ASSERT_EQ(std::vector<limb>(in_place, in_place + N), want.limbs(N)) << "pm_sqr";
}

template <size_t N> void check_modulus(Paths &t, const char *hex, int rounds)
{
    SCOPED_TRACE(hex);
    Z zm;
    mpz_set_str(zm.get(), hex, 16);
    const std::vector<limb> pv = zm.limbs(N);
    limb p[N];
    std::copy(pv.begin(), pv.end(), p);
    mpfixed::Mont<N> m;
    mpfixed::mont_init<N>(m, p);
    Z R, Rinv;
    mpz_setbit(R.get(), 64 * N);
    mpz_invert(Rinv.get(), R.get(), zm.get());
    // Special forms: 2^(64N) - c and 2^(64N - 1) + c with c below 2^32.
    Z c_minus, c_plus, top;
    mpz_sub(c_minus.get(), R.get(), zm.get());
    mpz_setbit(top.get(), 64 * N - 1);
    mpz_sub(c_plus.get(), zm.get(), top.get());
    const bool pm = mpz_sgn(c_minus.get()) > 0 && mpz_cmp_ui(c_minus.get(), 0xFFFFFFFFul) <= 0;
    const bool pp = mpz_sgn(c_plus.get()) > 0 && mpz_cmp_ui(c_plus.get(), 0xFFFFFFFFul) <= 0;
    limb one[N] = {1}, m1[N];
    mpfixed::sub<N>(m1, p, one);
    for (int i = 0; i < rounds; i++) {
        limb a[N], b[N], r[N];
        // Edge operands first: 1, p - 1 and 0.
        const limb zero[N] = {};
        const limb *edges[] = {one, m1, zero};
        if (i < 6) {
            std::copy(edges[i % 3], edges[i % 3] + N, a);
            std::copy(edges[i / 3], edges[i / 3] + N, b);
        } else {
            t.template below<N>(a, zm);
            t.template below<N>(b, zm);
        }
        Z za(a, N), zb(b, N), want;
        mpz_mul(want.get(), za.get(), zb.get());
        Z mont;
        mpz_mul(mont.get(), want.get(), Rinv.get());
        mpz_mod(mont.get(), mont.get(), zm.get());
        mpfixed::mont_mul<N>(r, a, b, m);
        ASSERT_EQ(std::vector<limb>(r, r + N), mont.limbs(N));
        limb in_place[N];
        std::copy(a, a + N, in_place);
        mpfixed::mont_mul<N>(in_place, in_place, b, m);
        ASSERT_EQ(std::vector<limb>(in_place, in_place + N), mont.limbs(N)) << "output aliasing an input";
        mpfixed::mont_sqr<N>(r, a, m);
        Z sq;
        mpz_mul(sq.get(), za.get(), za.get());
        mpz_mul(sq.get(), sq.get(), Rinv.get());
        mpz_mod(sq.get(), sq.get(), zm.get());
        ASSERT_EQ(std::vector<limb>(r, r + N), sq.limbs(N));
        // The divstep inversion (where an inverse exists; zero gives zero).
        Z zinv;
        limb inverse[N];
        mpfixed::inv_divsteps<N>(inverse, a, p, (limb)0 - m.n0);
        if (mpz_sgn(za.get()) == 0) {
            ASSERT_EQ(std::vector<limb>(inverse, inverse + N), std::vector<limb>(N, 0));
        } else if (mpz_invert(zinv.get(), za.get(), zm.get()) != 0) {
            ASSERT_EQ(std::vector<limb>(inverse, inverse + N), zinv.limbs(N)) << "inverse";
        }
        // The reductions also take any 2N-limb number, not only products of reduced values.
        limb prod[2 * N];
        if (i < 6) {
            // Folding edges: the low half all ones or zero against an upper half of 1, of the top
            // bit alone, or all ones (the carries and borrows out of each folding step).
            const limb lows[] = {~(limb)0, 0, ~(limb)0, 0, ~(limb)0, 1};
            const limb highs[] = {(limb)1 << 63, 1, 1, ~(limb)0, ~(limb)0, (limb)1 << 63};
            for (size_t l = 0; l < N; l++) {
                prod[l] = lows[i];
                prod[N + l] = l + 1 == N ? highs[i] : (highs[i] == ~(limb)0 ? ~(limb)0 : 0);
            }
            prod[N] |= highs[i] == 1 ? 1 : 0;
        } else if (i % 3 == 2) {
            t.template random<N>(prod);
            t.template random<N>(prod + N);
        } else {
            mpfixed::mul<N>(prod, a, b);
        }
        Z zt(prod, 2 * N), red;
        mpz_mod(red.get(), zt.get(), zm.get());
        if (pm) {
            const limb c = (limb)mpz_get_ui(c_minus.get());
            mpfixed::pm_reduce<N>(r, prod, c, p);
            ASSERT_EQ(std::vector<limb>(r, r + N), red.limbs(N));
            check_pm_products<N>(t, a, b, zm, c, i);
        }
        if (pp) {
            mpfixed::pp_reduce<N>(r, prod, (limb)mpz_get_ui(c_plus.get()), p);
            ASSERT_EQ(std::vector<limb>(r, r + N), red.limbs(N));
        }
    }
}

TEST_P(Paths, MontgomeryAndSpecialFormReductions)
{
    for (const char *h : kMod4) {
        check_modulus<4>(*this, h, 400);
    }
    for (const char *h : kMod8) {
        check_modulus<8>(*this, h, 400);
    }
    for (int i = 0; i < 20; i++) {
        limb m4[4], m8[8];
        random<4>(m4);
        random<8>(m8);
        m4[0] |= 1;
        m4[3] |= (limb)1 << 62;
        m8[0] |= 1;
        // Full 512-bit moduli and ones below 2^511 take different 8-limb Montgomery kernels.
        m8[7] = i % 2 == 0 ? m8[7] | (limb)1 << 63 : (m8[7] & ~((limb)1 << 63)) | (limb)1 << 62;
        char buf[300];
        Z z4(m4, 4), z8(m8, 8);
        mpz_get_str(buf, 16, z4.get());
        check_modulus<4>(*this, buf, 50);
        mpz_get_str(buf, 16, z8.get());
        check_modulus<8>(*this, buf, 50);
    }
}

// The fixed-size remainder of 2N limbs by N: divisors with and without their top bit, with low limbs
// of zeros or all ones, and dividends v Q + R whose quotient limbs are 2^64 - 1, 2^64 - 2 or zero
// (the 3-by-2 step's excluded case, its add-back and its corrections) as well as random ones.
template <size_t N> void check_remainders(Paths &t, int rounds)
{
    for (int i = 0; i < rounds; i++) {
        limb v[N], q[N + 1], rem[N], u[2 * N], r[N];
        t.template random<N>(v);
        v[N - 1] |= 1;
        if (i % 3 == 0) {
            v[N - 1] |= (limb)1 << 63;
        } else if (i % 3 == 1) {
            v[N - 1] >>= (unsigned)(i % 61);
            v[N - 1] |= 1;
        }
        for (size_t l = 0; l <= N; l++) {
            const unsigned shape = (unsigned)((i / 3 + l) % 4);
            q[l] = shape == 0 ? ~(limb)0 : shape == 1 ? ~(limb)1 : shape == 2 ? 0 : t.rng_();
        }
        const Z zv(v, N);
        Z zq(q, N + 1), want;
        t.template below<N>(rem, zv);
        // u = v q + rem, cut to 2N limbs (which changes q, not the kind of limbs it has)
        mpz_mul(want.get(), zv.get(), zq.get());
        mpz_add(want.get(), want.get(), Z(rem, N).get());
        mpz_tdiv_r_2exp(want.get(), want.get(), 128 * N);
        const std::vector<limb> uv = want.limbs(2 * N);
        std::copy(uv.begin(), uv.end(), u);
        if (i % 7 == 6) {
            t.template random<2 * N>(u);
        }
        mpfixed::rem_wide<N>(r, u, v);
        Z zu(u, 2 * N), zr;
        mpz_mod(zr.get(), zu.get(), zv.get());
        ASSERT_EQ(std::vector<limb>(r, r + N), zr.limbs(N)) << "round " << i;
    }
}

TEST_P(Paths, FixedSizeRemainder)
{
    check_remainders<2>(*this, 3000);
    check_remainders<4>(*this, 3000);
    check_remainders<8>(*this, 3000);
}

INSTANTIATE_TEST_SUITE_P(Mpfixed, Paths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                             return param_info.param ? std::string("adx") : std::string("portable");
                         });

} // namespace
