// The BigDigits kit checked against GMP on random and boundary values, at the lengths the core
// uses (9 and 17 words, with their fast paths) and at a few others that take the generic paths.
#include "bigdigits/bigdigits.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

using Num = std::vector<DIGIT_T>;

// Wraps one GMP integer so tests can turn word vectors into reference values and back. The
// constructors, copy and destructor pair each mpz_init with one mpz_clear, so temporaries built
// inside assertions release their memory.
class Z
{
  public:
    Z() { mpz_init(v_); }
    // Imports the words least significant first (order -1), native byte order inside each word and
    // no nail bits, so word 0 of a Num is the lowest 32 bits of the value.
    explicit Z(const Num &n) : Z() { mpz_import(v_, n.size(), -1, sizeof(DIGIT_T), 0, 0, n.data()); }
    explicit Z(const char *hex) : Z() { mpz_set_str(v_, hex, 16); }
    Z(const Z &o) : Z() { mpz_set(v_, o.v_); }
    Z &operator=(const Z &o)
    {
        mpz_set(v_, o.v_);
        return *this;
    }
    ~Z() { mpz_clear(v_); }
    mpz_t &get() { return v_; }
    const mpz_t &get() const { return v_; }

    // The value modulo 2^(32 n) as n words.
    Num words(size_t n) const
    {
        Z t;
        // mpz_fdiv_r_2exp takes the floor remainder, so a negative value comes out as its two's
        // complement in n words: -1 with n = 2 gives two words of 0xFFFFFFFF.
        mpz_fdiv_r_2exp(t.v_, v_, 32 * n);
        // The vector starts zeroed because mpz_export writes only the significant words, and none
        // at all for zero; the exported count is not needed afterwards.
        Num out(n, 0);
        size_t count = 0;
        mpz_export(out.data(), &count, -1, sizeof(DIGIT_T), 0, 0, t.v_);
        return out;
    }

  private:
    mpz_t v_;
};

// Renders a Num as lowercase hex for failure messages; the string goes back through GMP's own free
// function, which takes the allocated size, the length plus the terminating byte.
std::string hex(const Num &n)
{
    Z z(n);
    char *s = mpz_get_str(nullptr, 16, z.get());
    std::string r(s);
    void (*freefunc)(void *, size_t) = nullptr;
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, r.size() + 1);
    return r;
}

// Random numbers of several shapes, so that carries, long runs of ones and short values all occur.
class Gen
{
  public:
    explicit Gen(uint64_t seed) : rng_(seed) {}

    Num any(size_t n)
    {
        Num a(n);
        // Case 0 gives all ones with random bits of the lowest byte cleared, case 1 a value in the
        // low word only, case 2 one set bit in any word, and cases 3 to 5, half of all draws,
        // random words. Num a(n) starts zeroed, so cases 1 and 2 leave the other words zero.
        switch (rng_() % 6) {
        case 0:
            for (auto &w : a) {
                w = MAX_DIGIT;
            }
            a[0] ^= (DIGIT_T)(rng_() & 0xFF);
            break;
        case 1: // short value
            a[0] = (DIGIT_T)rng_();
            break;
        case 2: // one set bit
            a[(rng_() % n)] = (DIGIT_T)1 << (rng_() % 32);
            break;
        default:
            for (auto &w : a) {
                w = (DIGIT_T)rng_();
            }
            // Random length: zero the top words now and then.
            if (rng_() % 3 == 0) {
                // keep lies in 1..n, so the low word always stays random, and keep = n clears
                // nothing; for n = 9 and keep = 3, words 3 to 8 become zero.
                const size_t keep = 1 + rng_() % n;
                for (size_t i = keep; i < n; i++) {
                    a[i] = 0;
                }
            }
        }
        return a;
    }

    Num nonzero(size_t n)
    {
        Num a = any(n);
        // any() can still return zero, for instance when case 1 draws a zero low word; such a
        // value becomes 1 so it can serve as a divisor or modulus.
        if (mpIsZero(a.data(), n)) {
            a[0] = 1;
        }
        return a;
    }

    // Draws from the same stream as the shapes, so every value a test sees depends on the order of
    // calls after seeding.
    uint64_t next() { return rng_(); }

  private:
    std::mt19937_64 rng_;
};

// Moduli of the GOST curves (p and q): the special forms take the fast reductions.
const char *const kModuli256[] = {
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd97",
    "ffffffffffffffffffffffffffffffff6c611070995ad10045841b09b761b893",
    "8000000000000000000000000000000000000000000000000000000000000c99",
    "9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d759b",
    "8000000000000000000000000000000000000000000000000000000000000431",
};
const char *const kModuli512[] = {
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffdc7",
    "800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000006f",
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15df1d852741af4704a0458047e80e4546d"
    "35b8336fac224dd81664bbf528be6373",
};

const size_t kLengths[] = {1, 2, 3, 8, 9, 16, 17, 20};
// Random rounds per length: with eight lengths each operation gets 1200 random checks per test,
// and DivideAndModulo three times that for its three dividend lengths.
constexpr int kRounds = 150;

TEST(BigDigits, AddSubtractCarry)
{
    Gen g(1);
    for (size_t n : kLengths) {
        for (int i = 0; i < kRounds; i++) {
            const Num u = g.any(n), v = g.any(n);
            Num w(n);
            const DIGIT_T carry = mpAdd(w.data(), u.data(), v.data(), n);
            Z sum;
            mpz_add(sum.get(), Z(u).get(), Z(v).get());
            ASSERT_EQ(w, sum.words(n));
            // The GMP sum is not truncated, so the carry is 1 exactly when it needs more than 32 n
            // bits: with n = 1, 0xFFFFFFFF + 1 = 2^32 has 33 bits, so w = 0 and the carry is 1.
            ASSERT_EQ(carry, mpz_sizeinbase(sum.get(), 2) > 32 * n ? 1u : 0u);

            // The difference wraps modulo 2^(32 n) through words(); the borrow is 1 exactly when v
            // > u, e.g. 0 - 1 with n = 1 gives 0xFFFFFFFF and borrow 1.
            const DIGIT_T borrow = mpSubtract(w.data(), u.data(), v.data(), n);
            Z diff;
            mpz_sub(diff.get(), Z(u).get(), Z(v).get());
            ASSERT_EQ(w, diff.words(n));
            ASSERT_EQ(borrow, mpz_sgn(diff.get()) < 0 ? 1u : 0u);
        }
    }
}

TEST(BigDigits, MultiplyIntoDoubleLength)
{
    Gen g(2);
    for (size_t n : kLengths) {
        for (int i = 0; i < kRounds; i++) {
            const Num u = g.any(n), v = g.any(n);
            Num w(2 * n);
            ASSERT_EQ(mpMultiply(w.data(), u.data(), v.data(), n), 0);
            Z prod;
            mpz_mul(prod.get(), Z(u).get(), Z(v).get());
            ASSERT_EQ(w, prod.words(2 * n));
        }
    }
}

TEST(BigDigits, DivideAndModulo)
{
    Gen g(3);
    for (size_t vn : kLengths) {
        // Dividends as long as, twice as long as and one word longer than the divisor; for vn = 1
        // the last two coincide at two words. q gets un words because a quotient by a small
        // divisor can be as long as u.
        for (size_t un : {vn, 2 * vn, vn + 1}) {
            for (int i = 0; i < kRounds; i++) {
                const Num u = g.any(un), v = g.nonzero(vn);
                Num q(un), r(vn);
                ASSERT_EQ(mpDivide(q.data(), r.data(), u.data(), un, v.data(), vn), 0);
                Z zq, zr;
                // Both operands are non-negative, so floor division here gives the same quotient
                // and remainder as truncating division.
                mpz_fdiv_qr(zq.get(), zr.get(), Z(u).get(), Z(v).get());
                ASSERT_EQ(q, zq.words(un)) << hex(u) << " / " << hex(v);
                ASSERT_EQ(r, zr.words(vn)) << hex(u) << " / " << hex(v);
                Num r2(vn);
                ASSERT_EQ(mpModulo(r2.data(), u.data(), un, v.data(), vn), 0);
                ASSERT_EQ(r2, r);
            }
        }
    }
}

TEST(BigDigits, DivisionRefusesZeroAndOversizeDivisors)
{
    // q and r start at 1 so the checks below show that a refused division clears both outputs
    // instead of leaving them as they were.
    Num u{5, 6, 7}, zero(3, 0), q(3, 1), r(3, 1);
    EXPECT_EQ(mpDivide(q.data(), r.data(), u.data(), 3, zero.data(), 3), -1);
    EXPECT_EQ(q, zero);
    EXPECT_EQ(r, zero);
    EXPECT_EQ(mpModulo(r.data(), u.data(), 3, zero.data(), 3), -1);
    // One word above BD_MAX_DIGITS is over the size limit; out starts at ones and the refused call
    // must leave it all zero.
    Num big(BD_MAX_DIGITS + 1, 1), out(BD_MAX_DIGITS + 1, 1);
    EXPECT_EQ(mpModMult(out.data(), big.data(), big.data(), big.data(), big.size()), -1);
    EXPECT_TRUE(mpIsZero(out.data(), out.size()));
}

// The quotient digit estimate of algorithm D needs its rare corrections: dividends and divisors
// built so that the top limbs are equal or the estimate is two too large.
TEST(BigDigits, DivisionCorrectionCases)
{
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"7fffffff800000010000000000000000", "800000000000000000000003"},
        {"800000000000000000000003fffffffe0000000000000000", "8000000000000000fffffffe"},
        {"ffffffffffffffffffffffffffffffff00000000000000000000000000000000",
         "ffffffffffffffffffffffffffffffff0000000000000001"},
        {"fffffffffffffffe00000000000000010000000000000000", "ffffffffffffffff0000000000000001"},
        {"1000000000000000000000000000000000000000000000000", "fffffffffffffffffffffffffffffffff"},
    };
    for (const auto &c : cases) {
        const Z zu(c.first), zv(c.second);
        // Twelve words hold every case; words() zero-pads the shorter values, so the division also
        // meets divisors with leading zero words.
        const size_t un = 12, vn = 12;
        const Num u = zu.words(un), v = zv.words(vn);
        Num q(un), r(vn);
        ASSERT_EQ(mpDivide(q.data(), r.data(), u.data(), un, v.data(), vn), 0);
        Z zq, zr;
        mpz_fdiv_qr(zq.get(), zr.get(), zu.get(), zv.get());
        EXPECT_EQ(q, zq.words(un)) << c.first;
        EXPECT_EQ(r, zr.words(vn)) << c.first;
    }
}

// x and y come from any(n) and are not reduced first, so they may be at or above m; the expected
// values reduce the full GMP result, and mpz_mod keeps even a negative x - y in 0..m-1.
void check_mod_ops(Gen &g, const Num &m, const char *what)
{
    const size_t n = m.size();
    const Z zm(m);
    for (int i = 0; i < kRounds; i++) {
        const Num x = g.any(n), y = g.any(n);
        Num a(n);
        ASSERT_EQ(mpModMult(a.data(), x.data(), y.data(), m.data(), n), 0);
        Z t;
        mpz_mul(t.get(), Z(x).get(), Z(y).get());
        mpz_mod(t.get(), t.get(), zm.get());
        ASSERT_EQ(a, t.words(n)) << what << " " << hex(x) << " * " << hex(y);

        ASSERT_EQ(mpModAdd(a.data(), x.data(), y.data(), m.data(), n), 0);
        mpz_add(t.get(), Z(x).get(), Z(y).get());
        mpz_mod(t.get(), t.get(), zm.get());
        ASSERT_EQ(a, t.words(n)) << what;

        ASSERT_EQ(mpModSubtract(a.data(), x.data(), y.data(), m.data(), n), 0);
        mpz_sub(t.get(), Z(x).get(), Z(y).get());
        mpz_mod(t.get(), t.get(), zm.get());
        ASSERT_EQ(a, t.words(n)) << what;
    }
    // Operands at the edges: zero, one, m - 1, m, all ones.
    Num ones(n, MAX_DIGIT), zero(n, 0), one(n, 0), m1(n);
    one[0] = 1;
    // Every modulus passed here is nonzero, so m - 1 takes no borrow; the five edges give 25
    // pairs, two of them at or above m.
    mpSubtract(m1.data(), m.data(), one.data(), n);
    const Num edges[] = {zero, one, m1, m, ones};
    for (const Num &x : edges) {
        for (const Num &y : edges) {
            Num a(n);
            ASSERT_EQ(mpModMult(a.data(), x.data(), y.data(), m.data(), n), 0);
            Z t;
            mpz_mul(t.get(), Z(x).get(), Z(y).get());
            mpz_mod(t.get(), t.get(), zm.get());
            ASSERT_EQ(a, t.words(n)) << what;
        }
    }
}

TEST(BigDigits, ModularOperationsOnCurveModuli)
{
    Gen g(4);
    for (const char *h : kModuli256) {
        // A 256-bit modulus in 9 words leaves the top word zero, the length the core uses; the
        // 512-bit ones take 17 words the same way.
        check_mod_ops(g, Z(h).words(9), h);
    }
    for (const char *h : kModuli512) {
        check_mod_ops(g, Z(h).words(17), h);
    }
}

TEST(BigDigits, ModularOperationsOnRandomModuli)
{
    Gen g(5);
    for (size_t n : kLengths) {
        for (int i = 0; i < 10; i++) {
            // Random nonzero moduli can be even or even 1, so the generic paths also meet moduli
            // that no special form covers.
            check_mod_ops(g, g.nonzero(n), "random");
        }
    }
    // 2^256 - c and 2^512 - c with c = 1, the largest c the folding path takes (2^32 - 1) and
    // the next one (2^32 + 1, generic path): low words of m.
    const std::pair<DIGIT_T, DIGIT_T> low_words[] = {
        {MAX_DIGIT, MAX_DIGIT}, {1, MAX_DIGIT}, {MAX_DIGIT, MAX_DIGIT - 1}};
    for (const auto &lw : low_words) {
        for (size_t n : {9u, 17u}) {
            // All ones with the top word zero is 2^(32(n-1)) - 1, i.e. 2^256 - 1 for n = 9, and
            // the two low words then choose c: {1, MAX_DIGIT} gives 2^256 - 1 - (2^32 - 2) = 2^256
            // - (2^32 - 1).
            Num m(n, MAX_DIGIT);
            m[n - 1] = 0;
            m[0] = lw.first;
            m[1] = lw.second;
            check_mod_ops(g, m, "pseudo-Mersenne");
        }
    }
    // 2^255 + c and 2^511 + c with c = 1, 2^32 - 1 (folding path) and 2^32 + 1 (generic path).
    const std::pair<DIGIT_T, DIGIT_T> plus_low_words[] = {{1, 0}, {MAX_DIGIT, 0}, {1, 1}};
    for (const auto &lw : plus_low_words) {
        for (size_t n : {9u, 17u}) {
            Num m(n, 0);
            // For n = 9 this leaves bit 255 alone set; the low words add c, so {1, 1} gives 2^255
            // + 2^32 + 1.
            m[n - 2] = 0x80000000u;
            m[0] = lw.first;
            m[1] = lw.second;
            check_mod_ops(g, m, "2^(32(n-1)-1) + c");
        }
    }
}

TEST(BigDigits, ModularInverse)
{
    Gen g(6);
    for (const char *h : kModuli256) {
        const Num m = Z(h).words(9);
        for (int i = 0; i < 40; i++) {
            const Num u = g.nonzero(9);
            Num inv(9);
            Z zi;
            // mpz_invert returns nonzero exactly when an inverse exists, so its result decides
            // which of the two outcomes mpModInv must match.
            const int expect_ok = mpz_invert(zi.get(), Z(u).get(), Z(m).get());
            const int rc = mpModInv(inv.data(), u.data(), m.data(), 9);
            if (expect_ok) {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(inv, zi.words(9));
            } else {
                ASSERT_EQ(rc, MP_NO_INVERSE);
            }
        }
    }
    for (size_t n : kLengths) {
        for (int i = 0; i < 60; i++) {
            const Num u = g.any(n), m = g.nonzero(n);
            // inv starts at 7 so a refusal is seen to clear it.
            Num inv(n, 7);
            Z zi;
            Z zm(m);
            // A modulus of 1 is expected to be refused, so GMP is consulted only for m > 1; u may
            // also be zero or share a factor with a random m.
            const bool expect_ok = mpz_cmp_ui(zm.get(), 1) > 0 && mpz_invert(zi.get(), Z(u).get(), zm.get());
            const int rc = mpModInv(inv.data(), u.data(), m.data(), n);
            if (expect_ok) {
                ASSERT_EQ(rc, 0) << hex(u) << " mod " << hex(m);
                ASSERT_EQ(inv, zi.words(n));
            } else {
                ASSERT_EQ(rc, MP_NO_INVERSE) << hex(u) << " mod " << hex(m);
                ASSERT_TRUE(mpIsZero(inv.data(), n));
            }
        }
    }
}

TEST(BigDigits, CompareEqualZero)
{
    Gen g(7);
    for (size_t n : kLengths) {
        for (int i = 0; i < kRounds; i++) {
            const Num a = g.any(n);
            // Every fourth round compares a value with itself so the equal case is covered; two
            // separate draws mostly differ.
            const Num b = (i % 4 == 0) ? a : g.any(n);
            const int c = mpz_cmp(Z(a).get(), Z(b).get());
            // mpz_cmp only promises the sign of its result, so it is folded to -1, 0 or 1 first.
            ASSERT_EQ(mpCompare(a.data(), b.data(), n), (c > 0) - (c < 0));
            ASSERT_EQ(mpEqual(a.data(), b.data(), n), c == 0 ? 1 : 0);
            ASSERT_EQ(mpIsZero(a.data(), n), mpz_sgn(Z(a).get()) == 0 ? 1 : 0);
        }
    }
    Num a(9, 0);
    // mpSetDigit must also clear the eight upper words, not only set word 0.
    mpSetDigit(a.data(), 42, 9);
    EXPECT_EQ(a[0], 42u);
    EXPECT_EQ(mpIsZero(a.data() + 1, 8), 1);
    Num b(9);
    mpSetEqual(b.data(), a.data(), 9);
    EXPECT_EQ(a, b);
    mpSetZero(b.data(), 9);
    EXPECT_EQ(mpIsZero(b.data(), 9), 1);
}

TEST(BigDigits, Shifts)
{
    Gen g(8);
    for (size_t n : kLengths) {
        for (int i = 0; i < kRounds; i++) {
            const Num b = g.any(n);
            // Counts run from 0 to 32 n + 39, so shifts by the whole width or more, which must
            // give zero, occur too.
            const size_t shift = g.next() % (32 * n + 40);
            Num a(n);
            const DIGIT_T out_l = mpShiftLeft(a.data(), b.data(), shift, n);
            Z t;
            mpz_mul_2exp(t.get(), Z(b).get(), shift);
            ASSERT_EQ(a, t.words(n)) << shift;
            // Below one word the returned value must be the bits pushed out of the top: with n =
            // 1, b = 0x80000001 and shift 1, a = 2 and 1 comes out.
            if (shift < 32) {
                Z top;
                mpz_fdiv_q_2exp(top.get(), t.get(), 32 * n);
                ASSERT_EQ(out_l, top.words(1)[0]);
            }
            const DIGIT_T out_r = mpShiftRight(a.data(), b.data(), shift, n);
            mpz_fdiv_q_2exp(t.get(), Z(b).get(), shift);
            ASSERT_EQ(a, t.words(n)) << shift;
            // The bits shifted out of word 0 come back aligned at the top of a word: b[0] = 0xF
            // with shift 4 returns 0xF0000000.
            if (shift > 0 && shift < 32) {
                ASSERT_EQ(out_r, b[0] << (32 - shift));
            }
            // In place.
            Num c = b;
            mpShiftRight(c.data(), c.data(), shift, n);
            ASSERT_EQ(c, a);
        }
    }
}

TEST(BigDigits, SignNegateAbsolute)
{
    Gen g(9);
    for (size_t n : kLengths) {
        for (int i = 0; i < kRounds; i++) {
            const Num y = g.any(n);
            // Words are read as two's complement, so the top bit of the top word marks a negative
            // value.
            const bool negative = (y[n - 1] >> 31) != 0;
            ASSERT_EQ(mpIsNegative(y.data(), n), negative ? 1 : 0);
            Num x(n);
            // mpChs returns the sign of its input and yields 2^(32 n) - y modulo 2^(32 n): y = 1
            // with n = 1 gives 0xFFFFFFFF, and zero stays zero.
            ASSERT_EQ(mpChs(x.data(), y.data(), n), negative ? 1 : 0);
            Z t;
            mpz_neg(t.get(), Z(y).get());
            ASSERT_EQ(x, t.words(n));
            ASSERT_EQ(mpAbs(x.data(), y.data(), n), negative ? 1 : 0);
            ASSERT_EQ(x, negative ? t.words(n) : y);
        }
    }
}

TEST(BigDigits, OctetConversions)
{
    Gen g(10);
    for (size_t n : kLengths) {
        for (int i = 0; i < kRounds; i++) {
            const Num a = g.any(n);
            // nbytes runs from 4 n - 4 to 4 n + 4, so the buffer is sometimes shorter than the
            // number and sometimes longer; for n = 1 it can be zero bytes, and since 4 n is at
            // least 4 the subtraction cannot wrap.
            const size_t nbytes = 4 * n + (g.next() % 9) - 4;
            std::vector<unsigned char> c(nbytes + 1, 0xAA);
            const size_t sig = mpConvToOctets(a.data(), n, c.data(), nbytes);
            ASSERT_EQ(c[nbytes], 0xAA) << "wrote past the buffer";
            Z z(a);
            // The count of significant bytes of the whole value, independent of nbytes: 0x1234
            // gives 2, zero gives 0.
            ASSERT_EQ(sig, mpz_sgn(z.get()) == 0 ? 0 : (mpz_sizeinbase(z.get(), 2) + 7) / 8);
            // Expected: the low nbytes bytes of a, big-endian, left-padded.
            std::vector<unsigned char> expect(nbytes, 0);
            for (size_t k = 0; k < nbytes && k < 4 * n; k++) {
                // Byte k from the end of the buffer is byte k % 4 of word k / 4, the words being
                // least significant first and the buffer big-endian.
                expect[nbytes - 1 - k] = (unsigned char)(a[k / 4] >> (8 * (k % 4)));
            }
            ASSERT_EQ(std::vector<unsigned char>(c.begin(), c.begin() + nbytes), expect);

            // The fill shows that every word is written; from a short buffer only the low 8 *
            // nbytes bits return and the rest must be zero.
            Num back(n, 0x55555555);
            mpConvFromOctets(back.data(), n, c.data(), nbytes);
            Z zb;
            mpz_fdiv_r_2exp(zb.get(), z.get(), 8 * std::min(nbytes, 4 * n));
            ASSERT_EQ(back, zb.words(n));
        }
    }
}

} // namespace
