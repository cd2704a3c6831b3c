/*
 * BigDigits: fixed-length multiple-precision unsigned integers as arrays of 32-bit words, least
 * significant word first. The curve, signature and key code of the GOST core compute with these
 * operations (9-word numbers for 256-bit values, 17 words for 512-bit values).
 *
 * Every operation works on caller arrays of the given length. Scratch lives on the stack and is
 * wiped before the operation returns; nothing allocates. Operations that need scratch accept
 * numbers of at most BD_MAX_DIGITS words (2 * BD_MAX_DIGITS for a dividend) and report longer
 * ones as a failure. Unless a function says otherwise, an output may be the same array as one of
 * its inputs.
 */
#ifndef BIGDIGITS_H
#define BIGDIGITS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DIGIT_T;

#define BITS_PER_DIGIT 32
#define MAX_DIGIT 0xFFFFFFFFu
/* Longest number (in words) an operation with scratch accepts. */
#define BD_MAX_DIGITS 40

/* mpAdd sets w = u + v (ndigits words) and returns the carry out (0 or 1). */
DIGIT_T mpAdd(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], size_t ndigits);

/* mpSubtract sets w = u - v modulo 2^(32 ndigits) and returns the borrow (0 or 1). */
DIGIT_T mpSubtract(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], size_t ndigits);

/*
 * mpMultiply sets the 2 * ndigits words of w to u * v and returns 0. w must not overlap u or v.
 */
int mpMultiply(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], size_t ndigits);

/*
 * mpDivide divides u (udigits words) by v (vdigits words): q receives the quotient in udigits
 * words, r the remainder in vdigits words. Returns 0, or -1 when v is zero or a length exceeds
 * the scratch (q and r then hold zeros). q and r must be distinct; either may be an input.
 */
int mpDivide(DIGIT_T q[], DIGIT_T r[], const DIGIT_T u[], size_t udigits, const DIGIT_T v[], size_t vdigits);

/*
 * mpModulo sets r (vdigits words) to u mod v, u of udigits words. Returns 0, or -1 when v is
 * zero or a length exceeds the scratch (r then holds zeros).
 */
int mpModulo(DIGIT_T r[], const DIGIT_T u[], size_t udigits, const DIGIT_T v[], size_t vdigits);

/*
 * mpModMult sets a = x * y mod m (all ndigits words; x and y need not be reduced). Returns 0, or
 * -1 when m is zero or ndigits exceeds the scratch (a then holds zeros).
 */
int mpModMult(DIGIT_T a[], const DIGIT_T x[], const DIGIT_T y[], const DIGIT_T m[], size_t ndigits);

/*
 * mpModAdd and mpModSubtract reduce u and v modulo m, then set w = u + v or u - v modulo m, in
 * 0 to m - 1. Return 0, or -1 when m is zero or ndigits exceeds the scratch (w then holds zeros).
 */
int mpModAdd(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], const DIGIT_T m[], size_t ndigits);
int mpModSubtract(DIGIT_T w[], const DIGIT_T u[], const DIGIT_T v[], const DIGIT_T m[], size_t ndigits);

/*
 * mpModInv sets inv = u^-1 mod m (extended Euclid) and returns 0; returns MP_NO_INVERSE and sets
 * inv to zero when no inverse exists (gcd(u, m) != 1, m zero or one) or ndigits exceeds the scratch.
 */
#define MP_NO_INVERSE 1
int mpModInv(DIGIT_T inv[], const DIGIT_T u[], const DIGIT_T m[], size_t ndigits);

/* mpCompare returns 1 when a > b, 0 when equal, -1 when a < b. */
int mpCompare(const DIGIT_T a[], const DIGIT_T b[], size_t ndigits);

/* mpEqual returns 1 when a == b, else 0. */
int mpEqual(const DIGIT_T a[], const DIGIT_T b[], size_t ndigits);

/* mpIsZero returns 1 when every word of a is zero, else 0. */
int mpIsZero(const DIGIT_T a[], size_t ndigits);

/* mpSetEqual copies b to a. */
void mpSetEqual(DIGIT_T a[], const DIGIT_T b[], size_t ndigits);

/* mpSetZero clears a in a way the compiler cannot drop, so it also wipes secrets. */
void mpSetZero(DIGIT_T a[], size_t ndigits);

/* mpSetDigit sets a to the one-word value d. */
void mpSetDigit(DIGIT_T a[], DIGIT_T d, size_t ndigits);

/*
 * mpShiftLeft and mpShiftRight set a = b shifted by shift bits (any count; 32 * ndigits or more
 * gives zero) and return the bits shifted out of the last word (for shifts below 32 bits),
 * otherwise 0.
 */
DIGIT_T mpShiftLeft(DIGIT_T a[], const DIGIT_T b[], size_t shift, size_t ndigits);
DIGIT_T mpShiftRight(DIGIT_T a[], const DIGIT_T b[], size_t shift, size_t ndigits);

/* mpIsNegative returns 1 when the top bit of x is set (x read as two's complement), else 0. */
int mpIsNegative(const DIGIT_T x[], size_t ndigits);

/* mpChs sets x = -y (two's complement) and returns the sign of y (1 negative, 0 not). */
int mpChs(DIGIT_T x[], const DIGIT_T y[], size_t ndigits);

/* mpAbs sets x = |y| (y read as two's complement) and returns the sign of y. */
int mpAbs(DIGIT_T x[], const DIGIT_T y[], size_t ndigits);

/*
 * mpConvFromOctets reads nbytes big-endian bytes into a (zero-filled; bytes beyond what a holds
 * are dropped from the most significant end) and returns the number of significant words.
 */
size_t mpConvFromOctets(DIGIT_T a[], size_t ndigits, const unsigned char *c, size_t nbytes);

/*
 * mpConvToOctets writes a as nbytes big-endian bytes, left-padded with zeros (a value longer
 * than nbytes keeps its low-order bytes), and returns the number of significant bytes of a.
 */
size_t mpConvToOctets(const DIGIT_T a[], size_t ndigits, unsigned char *c, size_t nbytes);

#ifdef __cplusplus
}
#endif

#endif /* BIGDIGITS_H */
