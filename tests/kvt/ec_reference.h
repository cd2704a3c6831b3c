// Reference elliptic-curve arithmetic on GMP for the curve and signature tests: textbook affine
// formulas (one inversion per step) and the Jacobian formulas written out term by term, so that
// the core's results can be compared with an independent computation.
#ifndef VELUMARK_TESTS_EC_REFERENCE_H
#define VELUMARK_TESTS_EC_REFERENCE_H

#include "bigdigits/bigdigits.h"

#include <gmp.h>

#include <cstddef>
#include <vector>

namespace ecref
{

// Owning mpz_t wrapper.
class Z
{
  public:
    Z() { mpz_init(v_); }
    // Delegates to the default constructor so that v_ is initialised before mpz_set writes into
    // it.
    Z(const Z &o) : Z() { mpz_set(v_, o.v_); }
    Z &operator=(const Z &o)
    {
        mpz_set(v_, o.v_);
        return *this;
    }
    ~Z() { mpz_clear(v_); }
    static Z hex(const char *h)
    {
        Z z;
        mpz_set_str(z.v_, h, 16);
        return z;
    }
    static Z words(const DIGIT_T *w, size_t n)
    {
        Z z;
        // Reads n words of sizeof(DIGIT_T) bytes each, least significant word first, in native
        // byte order.
        mpz_import(z.v_, n, -1, sizeof(DIGIT_T), 0, 0, w);
        return z;
    }
    static Z ui(unsigned long v)
    {
        Z z;
        mpz_set_ui(z.v_, v);
        return z;
    }
    // Writes the value (non-negative, below 2^(32 n)) as n words.
    void to_words(DIGIT_T *w, size_t n) const
    {
        // Zeroes the buffer first because mpz_export writes only the words the value needs, and
        // nothing at all for zero.
        for (size_t i = 0; i < n; i++) {
            w[i] = 0;
        }
        size_t count = 0;
        mpz_export(w, &count, -1, sizeof(DIGIT_T), 0, 0, v_);
    }
    mpz_ptr get() { return v_; }
    mpz_srcptr get() const { return v_; }
    bool operator==(const Z &o) const { return mpz_cmp(v_, o.v_) == 0; }
    bool operator!=(const Z &o) const { return !(*this == o); }

  private:
    mpz_t v_;
};

// A default Point is the point at infinity; x and y are only meaningful when inf is false.
struct Point {
    bool inf = true;
    Z x, y;
};

struct Curve {
    // Curve is y^2 = x^3 + a x + b over integers mod p.
    Z a, b, p, q, m;

    Z mod(const Z &v) const
    {
        Z r;
        mpz_mod(r.get(), v.get(), p.get());
        return r;
    }
    bool on_curve(const Point &P) const
    {
        // The point at infinity counts as not on the curve.
        if (P.inf) {
            return false;
        }
        Z l, r;
        // Compares y^2 with (x^2 + a) x + b, each reduced mod p only at the end.
        mpz_mul(l.get(), P.y.get(), P.y.get());
        mpz_mul(r.get(), P.x.get(), P.x.get());
        mpz_add(r.get(), r.get(), a.get());
        mpz_mul(r.get(), r.get(), P.x.get());
        mpz_add(r.get(), r.get(), b.get());
        return mod(l) == mod(r);
    }
    Point neg(const Point &P) const
    {
        Point r = P;
        if (!P.inf) {
            // Computes p - y and then reduces it, so y = 0 maps to 0 rather than p.
            mpz_sub(r.y.get(), p.get(), P.y.get());
            r.y = mod(r.y);
        }
        return r;
    }
    Point add(const Point &P, const Point &Q) const
    {
        if (P.inf) {
            return Q;
        }
        if (Q.inf) {
            return P;
        }
        Z lam, t, u;
        // Equal x means Q is either -P, giving infinity, or P itself, which is doubled with slope
        // (3x^2 + a) / 2y.
        if (P.x == Q.x) {
            mpz_add(t.get(), P.y.get(), Q.y.get());
            // The sum y1 + y2 is 0 mod p for Q = -P, and also when doubling a point with y = 0.
            if (mpz_sgn(mod(t).get()) == 0) {
                return Point{};
            }
            mpz_mul(t.get(), P.x.get(), P.x.get());
            mpz_mul_ui(t.get(), t.get(), 3);
            mpz_add(t.get(), t.get(), a.get());
            mpz_mul_ui(u.get(), P.y.get(), 2);
        } else {
            mpz_sub(t.get(), Q.y.get(), P.y.get());
            mpz_sub(u.get(), Q.x.get(), P.x.get());
        }
        // Puts the denominator into [0, p), since Q.x - P.x can be negative.
        u = mod(u);
        mpz_invert(u.get(), u.get(), p.get());
        mpz_mul(lam.get(), t.get(), u.get());
        lam = mod(lam);
        Point r;
        r.inf = false;
        // The new point is x3 = lam^2 - x1 - x2 and y3 = lam (x1 - x3) - y1, each reduced mod p.
        mpz_mul(r.x.get(), lam.get(), lam.get());
        mpz_sub(r.x.get(), r.x.get(), P.x.get());
        mpz_sub(r.x.get(), r.x.get(), Q.x.get());
        r.x = mod(r.x);
        mpz_sub(t.get(), P.x.get(), r.x.get());
        mpz_mul(r.y.get(), lam.get(), t.get());
        mpz_sub(r.y.get(), r.y.get(), P.y.get());
        r.y = mod(r.y);
        return r;
    }
    Point mul(const Z &k, const Point &P) const
    {
        // Double-and-add from the low bit: t holds 2^i P. For k = 5 (binary 101), r becomes P,
        // skips bit 1, then adds 4P to give 5P. For k = 0, sizeinbase returns 1 and r stays at
        // infinity.
        Point r, t = P;
        const size_t bits = mpz_sizeinbase(k.get(), 2);
        for (size_t i = 0; i < bits; i++) {
            if (mpz_tstbit(k.get(), i)) {
                r = add(r, t);
            }
            t = add(t, t);
        }
        return r;
    }
};

} // namespace ecref

#endif
