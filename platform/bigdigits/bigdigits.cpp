/*
 * BigDigits multiple-precision kit on 32-bit words. Division and reduction are Knuth's algorithm D
 * (TAOCP vol. 2, 4.3.1) on 64-bit limbs; the modular inverse is the extended Euclidean algorithm
 * (TAOCP vol. 2, 4.5.2, algorithm X). Modular multiplication of 9-word and 17-word numbers whose
 * top word is zero runs on four or eight 64-bit limbs, with folding reduction for moduli of the
 * forms 2^256 - c, 2^255 + c, 2^512 - c and 2^511 + c, and a fixed-size division with 3-by-2
 * steps (Moller, Granlund 2011) for any other modulus.
 */
#include "bigdigits.h"

#include "mpfixed.h"

#include <cstring>

namespace
{

using mpfixed::limb;

/* Scratch limbs for one number of BD_MAX_DIGITS words, and for a dividend twice that long. */
constexpr size_t kLimbs = (BD_MAX_DIGITS + 1) / 2;

/* Clears scratch; the empty asm with a memory clobber keeps the compiler from dropping the store. */
void wipe(void *p, size_t len)
{
    std::memset(p, 0, len);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Drops zero words from the top. An all-zero number gives 0, which modulo and mpDivide treat as a
// zero divisor.
size_t significant_words(const DIGIT_T a[], size_t ndigits)
{
    while (ndigits > 0 && a[ndigits - 1] == 0) {
        ndigits--;
    }
    return ndigits;
}

/* Reads nwords words into limbs; returns the number of limbs written. */
size_t words_to_limbs(limb *l, const DIGIT_T *w, size_t nwords)
{
    // Two words make one limb, with each odd word in the high half. 5 words give 3 limbs, and the
    // last limb has a zero high half.
    const size_t n = (nwords + 1) / 2;
    for (size_t i = 0; i < n; i++) {
        const limb lo = w[2 * i];
        const limb hi = 2 * i + 1 < nwords ? w[2 * i + 1] : 0;
        l[i] = lo | (hi << 32);
    }
    return n;
}

/* Writes limbs to nwords words, zero-filling what the limbs do not cover. */
void limbs_to_words(DIGIT_T *w, size_t nwords, const limb *l, size_t nlimbs)
{
    for (size_t i = 0; i < nwords; i++) {
        const size_t li = i / 2;
        // Word i is the low half of limb i / 2 when i is even and the high half when i is odd.
        // Words beyond the nlimbs limbs become zero.
        w[i] = li < nlimbs ? (DIGIT_T)(l[li] >> (32 * (i % 2))) : 0;
    }
}

/*
 * Divides u by v (both as words, already stripped of leading zero words, v non-empty, u not
 * shorter than v) on limbs. q (may be null) gets un - vn + 1 limbs, r gets vn limbs.
 */
void divide_words(limb *q, size_t *qn, limb *r, size_t *rn, const DIGIT_T *u, size_t uw, const DIGIT_T *v,
                  size_t vw)
{
    // kLimbs is 20, so ul fits a dividend of 80 words (40 limbs) and vl fits a divisor of 40
    // words. mpfixed::divide<20> takes dividends of up to 41 limbs.
    limb ul[2 * kLimbs + 1];
    limb vl[kLimbs + 1];
    const size_t un = words_to_limbs(ul, u, uw);
    const size_t vn = words_to_limbs(vl, v, vw);
    // A 5-word u (3 limbs) divided by a 3-word v (2 limbs) gives 3 - 2 + 1 = 2 quotient limbs and
    // 2 remainder limbs.
    mpfixed::divide<kLimbs>(q, r, ul, un, vl, vn);
    *qn = un - vn + 1;
    *rn = vn;
    wipe(ul, sizeof ul);
}

/* r = u mod v for word arrays; false when v is zero or too long. */
bool modulo(DIGIT_T r[], const DIGIT_T u[], size_t udigits, const DIGIT_T v[], size_t vdigits)
{
    const size_t vw = significant_words(v, vdigits);
    const size_t uw = significant_words(u, udigits);
    // The length limits match the scratch: rl and tmp hold 40 words and ul holds 80. Longer
    // operands fail, with r zeroed over vdigits words.
    if (vw == 0 || vdigits > BD_MAX_DIGITS || udigits > 2 * BD_MAX_DIGITS) {
        mpSetZero(r, vdigits);
        return false;
    }
    // Fewer significant words than the divisor means u < v, so u itself is the remainder. It is
    // zero-padded to vdigits words through a temporary that is wiped afterwards.
    if (uw < vw) {
        DIGIT_T tmp[BD_MAX_DIGITS];
        for (size_t i = 0; i < vdigits; i++) {
            tmp[i] = i < uw ? u[i] : 0;
        }
        std::memcpy(r, tmp, vdigits * sizeof(DIGIT_T));
        wipe(tmp, sizeof tmp);
        return true;
    }
    limb rl[kLimbs + 1];
    size_t qn = 0;
    size_t rn = 0;
    divide_words(nullptr, &qn, rl, &rn, u, uw, v, vw);
    // The vn remainder limbs fill the vdigits words of r, and the words above them are set to
    // zero.
    limbs_to_words(r, vdigits, rl, rn);
    wipe(rl, sizeof rl);
    return true;
}

/* Fast path of mpModMult for numbers of N limbs (2N + 1 words, top word zero). */
template <size_t N> bool mod_mult_fixed(DIGIT_T a[], const DIGIT_T x[], const DIGIT_T y[], const DIGIT_T m[])
{
    // The fast path needs the top word of x, y and m to be zero and word 2N - 1 of m to be
    // non-zero, so that m fills N limbs. Otherwise mpModMult takes the general multiply and
    // divide.
    if (x[2 * N] != 0 || y[2 * N] != 0 || m[2 * N] != 0 || m[2 * N - 1] == 0) {
        return false;
    }
    limb xl[N], yl[N], ml[N], t[2 * N], r[N];
    mpfixed::load_words<N>(xl, x);
    mpfixed::load_words<N>(yl, y);
    mpfixed::load_words<N>(ml, m);
    mpfixed::mul<N>(t, xl, yl);
    // Each form detector returns the c of its modulus shape, or 0. A 4-limb m = 2^256 - 189 has
    // all upper limbs set and a low limb of 2^64 - 189, so minus is 189 and the folding reduction
    // runs.
    const limb minus = mpfixed::minus_form<N>(ml);
    const limb plus = mpfixed::plus_form<N>(ml);
    if (minus != 0) {
        mpfixed::pm_reduce<N>(r, t, minus, ml);
    } else if (plus != 0) {
        mpfixed::pp_reduce<N>(r, t, plus, ml);
    } else {
        mpfixed::rem_wide<N>(r, t, ml);
    }
    mpfixed::store_words<N>(a, r);
    a[2 * N] = 0;
    wipe(xl, sizeof xl);
    wipe(yl, sizeof yl);
    wipe(t, sizeof t);
    wipe(r, sizeof r);
    return true;
}

} // namespace

extern "C" {

DIGIT_T mpAdd(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], size_t ndigits)
{
    uint64_t carry = 0;
    for (size_t i = 0; i < ndigits; i++) {
        // Each sum of two words and a carry is below 2^33, so the carry is 0 or 1. Word i is read
        // before it is written, so w may be u or v.
        const uint64_t s = (uint64_t)u[i] + v[i] + carry;
        w[i] = (DIGIT_T)s;
        carry = s >> 32;
    }
    return (DIGIT_T)carry;
}

DIGIT_T mpSubtract(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], size_t ndigits)
{
    uint64_t borrow = 0;
    for (size_t i = 0; i < ndigits; i++) {
        // The 64-bit difference wraps when negative, which sets bit 32. For example, 1 - 2 leaves
        // 0xFFFFFFFF in w and a borrow of 1.
        const uint64_t d = (uint64_t)u[i] - v[i] - borrow;
        w[i] = (DIGIT_T)d;
        borrow = (d >> 32) & 1;
    }
    return (DIGIT_T)borrow;
}

int mpMultiply(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], size_t ndigits)
{
    // w is cleared because each row adds into it, which is why w may not share storage with u or
    // v.
    for (size_t i = 0; i < 2 * ndigits; i++) {
        w[i] = 0;
    }
    for (size_t i = 0; i < ndigits; i++) {
        uint64_t carry = 0;
        for (size_t j = 0; j < ndigits; j++) {
            // The sum is at most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1, so the 64-bit sum never
            // overflows.
            const uint64_t t = (uint64_t)u[i] * v[j] + w[i + j] + carry;
            w[i + j] = (DIGIT_T)t;
            carry = t >> 32;
        }
        w[i + ndigits] = (DIGIT_T)carry;
    }
    return 0;
}

int mpDivide(DIGIT_T q[], DIGIT_T r[], const DIGIT_T u[], size_t udigits, const DIGIT_T v[], size_t vdigits)
{
    const size_t vw = significant_words(v, vdigits);
    const size_t uw = significant_words(u, udigits);
    if (vw == 0 || vdigits > BD_MAX_DIGITS || udigits > 2 * BD_MAX_DIGITS) {
        mpSetZero(q, udigits);
        mpSetZero(r, vdigits);
        return -1;
    }
    if (uw < vw) {
        DIGIT_T tmp[BD_MAX_DIGITS];
        for (size_t i = 0; i < vdigits; i++) {
            tmp[i] = i < uw ? u[i] : 0;
        }
        // tmp is filled before q is cleared, so q may be the same array as u.
        mpSetZero(q, udigits);
        std::memcpy(r, tmp, vdigits * sizeof(DIGIT_T));
        wipe(tmp, sizeof tmp);
        return 0;
    }
    limb ql[2 * kLimbs + 1];
    limb rl[kLimbs + 1];
    size_t qn = 0;
    size_t rn = 0;
    divide_words(ql, &qn, rl, &rn, u, uw, v, vw);
    // divide_words worked on limb copies of u and v, so q and r may now overwrite either input.
    limbs_to_words(q, udigits, ql, qn);
    limbs_to_words(r, vdigits, rl, rn);
    wipe(ql, sizeof ql);
    wipe(rl, sizeof rl);
    return 0;
}

int mpModulo(DIGIT_T r[], const DIGIT_T u[], size_t udigits, const DIGIT_T v[], size_t vdigits)
{
    return modulo(r, u, udigits, v, vdigits) ? 0 : -1;
}

int mpModMult(DIGIT_T a[], const DIGIT_T x[], const DIGIT_T y[], const DIGIT_T m[], size_t ndigits)
{
    if (ndigits == 9 && mod_mult_fixed<4>(a, x, y, m)) {
        return 0;
    }
    if (ndigits == 17 && mod_mult_fixed<8>(a, x, y, m)) {
        return 0;
    }
    if (ndigits > BD_MAX_DIGITS) {
        mpSetZero(a, ndigits);
        return -1;
    }
    // The full product lives in t before a is written, so a may be x or y. An ndigits of up to 40
    // keeps the product within 80 words.
    DIGIT_T t[2 * BD_MAX_DIGITS];
    mpMultiply(t, x, y, ndigits);
    const bool ok = modulo(a, t, 2 * ndigits, m, ndigits);
    wipe(t, sizeof t);
    return ok ? 0 : -1;
}

int mpModAdd(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], const DIGIT_T m[], size_t ndigits)
{
    DIGIT_T a[BD_MAX_DIGITS];
    DIGIT_T b[BD_MAX_DIGITS];
    // Reducing both operands first keeps the sum below 2m, so one subtraction of m is enough.
    if (ndigits > BD_MAX_DIGITS || !modulo(a, u, ndigits, m, ndigits) || !modulo(b, v, ndigits, m, ndigits)) {
        mpSetZero(w, ndigits);
        return -1;
    }
    const DIGIT_T carry = mpAdd(a, a, b, ndigits);
    // A carry out means the sum passed 2^(32 ndigits) and therefore m, and subtracting m wraps it
    // back below m. With m = 7, 5 + 4 = 9 >= 7 gives 2.
    if (carry != 0 || mpCompare(a, m, ndigits) >= 0) {
        mpSubtract(a, a, m, ndigits);
    }
    std::memcpy(w, a, ndigits * sizeof(DIGIT_T));
    wipe(a, sizeof a);
    wipe(b, sizeof b);
    return 0;
}

int mpModSubtract(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], const DIGIT_T m[], size_t ndigits)
{
    DIGIT_T a[BD_MAX_DIGITS];
    DIGIT_T b[BD_MAX_DIGITS];
    if (ndigits > BD_MAX_DIGITS || !modulo(a, u, ndigits, m, ndigits) || !modulo(b, v, ndigits, m, ndigits)) {
        mpSetZero(w, ndigits);
        return -1;
    }
    // A borrow means a < b, and adding m wraps the difference into range: with m = 7, 2 - 5 gives
    // 4.
    if (mpSubtract(a, a, b, ndigits) != 0) {
        mpAdd(a, a, m, ndigits);
    }
    std::memcpy(w, a, ndigits * sizeof(DIGIT_T));
    wipe(a, sizeof a);
    wipe(b, sizeof b);
    return 0;
}

int mpModInv(DIGIT_T inv[], const DIGIT_T u[], const DIGIT_T m[], size_t ndigits)
{
    DIGIT_T one[BD_MAX_DIGITS] = {1};
    if (ndigits == 0 || ndigits > BD_MAX_DIGITS || mpCompare(m, one, ndigits) <= 0) {
        mpSetZero(inv, ndigits);
        return MP_NO_INVERSE;
    }
    /* Invariants: u1 * u = +-u3 and v1 * u = -+v3 (mod m), with the signs alternating each step,
     * so that u1 and v1 stay non-negative and below m. */
    DIGIT_T u1[BD_MAX_DIGITS] = {1};
    DIGIT_T v1[BD_MAX_DIGITS] = {0};
    DIGIT_T u3[BD_MAX_DIGITS];
    DIGIT_T v3[BD_MAX_DIGITS];
    DIGIT_T q[BD_MAX_DIGITS];
    DIGIT_T t3[BD_MAX_DIGITS];
    DIGIT_T w[2 * BD_MAX_DIGITS];
    // u3 starts as u reduced mod m and v3 starts as m. Each step replaces (u3, v3) by (v3, u3 mod
    // v3), which is Euclid's gcd sequence.
    modulo(u3, u, ndigits, m, ndigits);
    mpSetEqual(v3, m, ndigits);
    bool negative = false;
    while (!mpIsZero(v3, ndigits)) {
        mpDivide(q, t3, u3, ndigits, v3, ndigits);
        mpMultiply(w, q, v1, ndigits);
        mpAdd(w, w, u1, ndigits); /* u1 + q v1 stays below m */
        mpSetEqual(u1, v1, ndigits);
        mpSetEqual(v1, w, ndigits);
        mpSetEqual(u3, v3, ndigits);
        mpSetEqual(v3, t3, ndigits);
        negative = !negative;
    }
    // u3 ends as gcd(u mod m, m), and only a gcd of 1 gives an inverse. For u = 3 and m = 7, three
    // steps end with u3 = 1, u1 = 2 and negative set. So inv = 7 - 2 = 5, and 3 * 5 = 15 = 1 mod
    // 7.
    const bool ok = mpEqual(u3, one, ndigits) != 0;
    if (!ok) {
        mpSetZero(inv, ndigits);
    } else if (negative) {
        mpSubtract(inv, m, u1, ndigits);
    } else {
        mpSetEqual(inv, u1, ndigits);
    }
    wipe(u1, sizeof u1);
    wipe(v1, sizeof v1);
    wipe(u3, sizeof u3);
    wipe(v3, sizeof v3);
    wipe(q, sizeof q);
    wipe(t3, sizeof t3);
    wipe(w, sizeof w);
    return ok ? 0 : MP_NO_INVERSE;
}

int mpCompare(const DIGIT_T a[], const DIGIT_T b[], size_t ndigits)
{
    // Scans from the top word and stops at the first difference, so its running time depends on
    // the values.
    while (ndigits-- > 0) {
        if (a[ndigits] > b[ndigits]) {
            return 1;
        }
        if (a[ndigits] < b[ndigits]) {
            return -1;
        }
    }
    return 0;
}

int mpEqual(const DIGIT_T a[], const DIGIT_T b[], size_t ndigits)
{
    DIGIT_T acc = 0;
    for (size_t i = 0; i < ndigits; i++) {
        acc |= a[i] ^ b[i];
    }
    return acc == 0 ? 1 : 0;
}

int mpIsZero(const DIGIT_T a[], size_t ndigits)
{
    DIGIT_T acc = 0;
    for (size_t i = 0; i < ndigits; i++) {
        acc |= a[i];
    }
    return acc == 0 ? 1 : 0;
}

void mpSetEqual(DIGIT_T a[], const DIGIT_T b[], size_t ndigits)
{
    if (a != b) {
        std::memmove(a, b, ndigits * sizeof(DIGIT_T));
    }
}

void mpSetZero(DIGIT_T a[], size_t ndigits)
{
    wipe(a, ndigits * sizeof(DIGIT_T));
}

void mpSetDigit(DIGIT_T a[], DIGIT_T d, size_t ndigits)
{
    mpSetZero(a, ndigits);
    if (ndigits > 0) {
        a[0] = d;
    }
}

DIGIT_T mpShiftLeft(DIGIT_T a[], const DIGIT_T b[], size_t shift, size_t ndigits)
{
    if (ndigits == 0) {
        return 0;
    }
    // Bits shifted out are returned only for shifts of 1 to 31. A shift of 4 on a top word of
    // 0xF0000001 returns 0xF.
    const DIGIT_T out =
        (shift > 0 && shift < BITS_PER_DIGIT) ? b[ndigits - 1] >> (BITS_PER_DIGIT - shift) : 0;
    const size_t words = shift / BITS_PER_DIGIT;
    const unsigned bits = (unsigned)(shift % BITS_PER_DIGIT);
    // Runs from the top down, and word i reads only words i - words and i - words - 1, which are
    // not yet overwritten, so a may be b.
    for (size_t i = ndigits; i-- > 0;) {
        DIGIT_T v = 0;
        if (i >= words) {
            v = b[i - words] << bits;
            if (bits != 0 && i > words) {
                v |= b[i - words - 1] >> (BITS_PER_DIGIT - bits);
            }
        }
        a[i] = v;
    }
    return out;
}

DIGIT_T mpShiftRight(DIGIT_T a[], const DIGIT_T b[], size_t shift, size_t ndigits)
{
    if (ndigits == 0) {
        return 0;
    }
    const DIGIT_T out = (shift > 0 && shift < BITS_PER_DIGIT) ? b[0] << (BITS_PER_DIGIT - shift) : 0;
    const size_t words = shift / BITS_PER_DIGIT;
    const unsigned bits = (unsigned)(shift % BITS_PER_DIGIT);
    // Runs upward, reading only words at i + words and above, so a may be b.
    for (size_t i = 0; i < ndigits; i++) {
        DIGIT_T v = 0;
        if (i + words < ndigits) {
            v = b[i + words] >> bits;
            if (bits != 0 && i + words + 1 < ndigits) {
                v |= b[i + words + 1] << (BITS_PER_DIGIT - bits);
            }
        }
        a[i] = v;
    }
    return out;
}

int mpIsNegative(const DIGIT_T x[], size_t ndigits)
{
    return ndigits > 0 && (x[ndigits - 1] >> (BITS_PER_DIGIT - 1)) != 0 ? 1 : 0;
}

int mpChs(DIGIT_T x[], const DIGIT_T y[], size_t ndigits)
{
    const int sign = mpIsNegative(y, ndigits);
    uint64_t carry = 1;
    for (size_t i = 0; i < ndigits; i++) {
        // Each word is inverted and 1 is added with carry. Negating 1 in two words gives
        // 0xFFFFFFFF 0xFFFFFFFF.
        const uint64_t s = (uint64_t)(DIGIT_T)~y[i] + carry;
        x[i] = (DIGIT_T)s;
        carry = s >> 32;
    }
    return sign;
}

int mpAbs(DIGIT_T x[], const DIGIT_T y[], size_t ndigits)
{
    if (mpIsNegative(y, ndigits)) {
        return mpChs(x, y, ndigits);
    }
    mpSetEqual(x, y, ndigits);
    return 0;
}

size_t mpConvFromOctets(DIGIT_T a[], size_t ndigits, const unsigned char *c, size_t nbytes)
{
    mpSetZero(a, ndigits);
    for (size_t i = 0; i < nbytes; i++) {
        // pos is the byte's weight counted from the least significant end, and it places the byte
        // in word pos / 4 at bit 8 (pos % 4). Of 5 bytes, the first has pos 4 and becomes the low
        // byte of word 1.
        const size_t pos = nbytes - 1 - i; /* byte significance */
        if (pos / 4 < ndigits) {
            a[pos / 4] |= (DIGIT_T)c[i] << (8 * (pos % 4));
        }
    }
    return significant_words(a, ndigits);
}

size_t mpConvToOctets(const DIGIT_T a[], size_t ndigits, unsigned char *c, size_t nbytes)
{
    for (size_t i = 0; i < nbytes; i++) {
        const size_t pos = nbytes - 1 - i;
        c[i] = (unsigned char)(pos / 4 < ndigits ? a[pos / 4] >> (8 * (pos % 4)) : 0u);
    }
    // Counts from the significant words and drops zero top bytes, so a single word 0x000001FF
    // gives 2.
    size_t bytes = 4 * significant_words(a, ndigits);
    while (bytes > 0 && ((a[(bytes - 1) / 4] >> (8 * ((bytes - 1) % 4))) & 0xFFu) == 0) {
        bytes--;
    }
    return bytes;
}

} /* extern "C" */
