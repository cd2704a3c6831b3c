/*
 * Elliptic-curve arithmetic of GOST R 34.10-2001 and GOST R 34.10-2012 (curves in short Weierstrass
 * form y^2 = x^3 + ax + b over a prime field) and the curve parameter sets: RFC 4357 section 11.4
 * (CryptoPro 2001 sets), RFC 7836 appendix A and the TC 26 recommendations (2012 sets), and the
 * examples of GOST R 34.10-2001 and GOST R 34.10-2012 (test sets).
 *
 * Two sizes with one structure: 256-bit values in 9 words (the ep functions) and 512-bit values in
 * 17 words (the dep functions), 32-bit words least significant first as in bigdigits.h. Points and
 * numbers are caller memory; coordinates are reduced modulo p. The curve records are read-only;
 * their table of multiples of the base point is computed on first use of a lookup or of a
 * fixed-base multiplication.
 *
 * Timing: field operations do not branch on their operands. epMult, epMultJacobian and epMultPP
 * (and the key generation, signing and VKO built on them) read every entry of their window tables
 * and handle zero digits by masks, so their time does not depend on the scalar's digits; they do
 * take a branch when an addition meets equal or opposite points, which their window sums only do
 * for scalars beyond the group order, and epMult and epMultJacobian take more windows for a
 * scalar whose top word is set. The affine addition and the Jacobian operations, and the
 * reduction of a coordinate that is not below p, are not constant-time; verification (public
 * values only) skips zero digits.
 */
#ifndef KVT_GOSTR3410_EC_H
#define KVT_GOSTR3410_EC_H

#include "bigdigits/bigdigits.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_MPNUM_WORDS 9
#define KVT_DMPNUM_WORDS 17
#define GOSTR3410_2012_256_TABLE_SIZE 72
#define GOSTR3410_2012_512_TABLE_SIZE 136
#define GOSTR3410_2012_256_CURVE_COUNT 7
#define GOSTR3410_2012_512_CURVE_COUNT 4

/* A 256-bit number (one word more than the values need) and a 512-bit number. */
typedef DIGIT_T KVT_MPNUM[KVT_MPNUM_WORDS];
typedef DIGIT_T KVT_DMPNUM[KVT_DMPNUM_WORDS];

/* Affine point; x = y = 0 is the point at infinity (no curve here has a point (0, 0)). Public
 * keys have this shape, and so do signatures held as numbers (r in x, s in y). */
typedef struct KVT_ECPOINT {
    KVT_MPNUM x;
    KVT_MPNUM y;
} KVT_ECPOINT;

typedef struct KVT_DECPOINT {
    KVT_DMPNUM x;
    KVT_DMPNUM y;
} KVT_DECPOINT;

/* Jacobian point (x = X / Z^2, y = Y / Z^3); X = Y = 0 or Z = 0 is the point at infinity. */
typedef struct KVT_ECJPOINT {
    KVT_MPNUM X;
    KVT_MPNUM Y;
    KVT_MPNUM Z;
} KVT_ECJPOINT;

typedef struct KVT_DECJPOINT {
    KVT_DMPNUM X;
    KVT_DMPNUM Y;
    KVT_DMPNUM Z;
} KVT_DECJPOINT;

/* Object identifier of a parameter set. */
typedef struct GOSTR3410_OID {
    uint32_t der_length; /* tag, length and content octets */
    const uint8_t *der;
    const char *oid;  /* dotted form */
    const char *name; /* e.g. "id-tc26-gost-3410-2012-256-paramSetB" */
} GOSTR3410_OID;

/*
 * 256-bit curve record: coefficients, field modulus p, group order m, subgroup order q (m / q is
 * the cofactor), base point; two identifiers (the 2012 one, then the 2001 one, or the same twice);
 * table_flag 1 when a = p - 3, and then table[k] = [16^k]G for k = 0..71.
 */
typedef struct GOSTR3410_2012_256_PAR {
    KVT_MPNUM a, b, p, m, q, Gx, Gy;
    GOSTR3410_OID id1;
    GOSTR3410_OID id2;
    uint32_t table_flag;
    KVT_ECPOINT table[GOSTR3410_2012_256_TABLE_SIZE];
} GOSTR3410_2012_256_PAR;

/* 512-bit curve record: as above with one identifier and table[k] = [16^k]G for k = 0..135. */
typedef struct GOSTR3410_2012_512_PAR {
    KVT_DMPNUM a, b, p, m, q, Gx, Gy;
    GOSTR3410_OID id;
    uint32_t table_flag;
    KVT_DECPOINT table[GOSTR3410_2012_512_TABLE_SIZE];
} GOSTR3410_2012_512_PAR;

/*
 * GOSTR3410_2012_256_FindParByDerOid sets *par to the first 256-bit record whose second
 * identifier, or else its first, has exactly these der_length bytes, and returns 0; sets *par to
 * null and returns -1 when none matches or an argument is null. The 512-bit twin compares the
 * record's one identifier. Records are static; the caller never frees them.
 *
 * Lookup order (256-bit): test set, CryptoPro-A (tc26 256 B), CryptoPro-B (tc26 256 C),
 * CryptoPro-C (tc26 256 D), CryptoPro-XchA (tc26 256 B again), CryptoPro-XchB (tc26 256 D again),
 * tc26 256 A. (512-bit): test set, tc26 512 A, tc26 512 B, tc26 512 C.
 */
int GOSTR3410_2012_256_FindParByDerOid(const uint8_t *der, size_t der_length,
                                       const GOSTR3410_2012_256_PAR **par);
int GOSTR3410_2012_512_FindParByDerOid(const uint8_t *der, size_t der_length,
                                       const GOSTR3410_2012_512_PAR **par);

/* The default records: id-GostR3410-2001-CryptoPro-A-ParamSet and id-tc26-gost-3410-2012-512-paramSetA. */
const GOSTR3410_2012_256_PAR *GOSTR3410_2012_256_DefaultPar(void);
const GOSTR3410_2012_512_PAR *GOSTR3410_2012_512_DefaultPar(void);

/* epIsZero returns 1 for the point at infinity (x = y = 0), else 0. */
int epIsZero(const KVT_ECPOINT *p);
int depIsZero(const KVT_DECPOINT *p);

/* epSetZero sets p to the point at infinity; epCopy copies src to dst. Both return 0. */
int epSetZero(KVT_ECPOINT *p);
int depSetZero(KVT_DECPOINT *p);
int epCopy(KVT_ECPOINT *dst, const KVT_ECPOINT *src);
int depCopy(KVT_DECPOINT *dst, const KVT_DECPOINT *src);

/*
 * epAdd sets out = P + Q (affine, every case: either input infinity, P = Q, P = -Q) and returns 0.
 * out may be P or Q. Points are not validated.
 */
int epAdd(KVT_ECPOINT *out, const KVT_ECPOINT *P, const KVT_ECPOINT *Q, const GOSTR3410_2012_256_PAR *par);
int depAdd(KVT_DECPOINT *out, const KVT_DECPOINT *P, const KVT_DECPOINT *Q,
           const GOSTR3410_2012_512_PAR *par);

/*
 * epMult sets out = |k| P (k read as a two's-complement number of 9 words) and returns 0; a zero k
 * or P at infinity gives infinity. With a null argument it prints "epMult: bad arguments" on
 * standard output and returns -1. out may be P.
 */
int epMult(KVT_ECPOINT *out, const KVT_ECPOINT *P, const KVT_MPNUM k, const GOSTR3410_2012_256_PAR *par);
int depMult(KVT_DECPOINT *out, const KVT_DECPOINT *P, const KVT_DMPNUM k, const GOSTR3410_2012_512_PAR *par);

/*
 * epMultJacobian sets out = k P (k as an unsigned number of 9 words) and returns 0; returns -1 and
 * leaves out untouched for a zero k or a null argument. out may be P.
 */
int epMultJacobian(KVT_ECPOINT *out, const KVT_ECPOINT *P, const KVT_MPNUM k,
                   const GOSTR3410_2012_256_PAR *par);
int depMultJacobian(KVT_DECPOINT *out, const KVT_DECPOINT *P, const KVT_DMPNUM k,
                    const GOSTR3410_2012_512_PAR *par);

/*
 * epMultPP sets out = k G (fixed base, from the curve's table) and returns 0; a zero k gives the
 * point at infinity. Returns -1 and leaves out untouched when the curve has no table (table_flag
 * 0) or an argument is null.
 */
int epMultPP(KVT_ECPOINT *out, const KVT_MPNUM k, const GOSTR3410_2012_256_PAR *par);
int depMultPP(KVT_DECPOINT *out, const KVT_DMPNUM k, const GOSTR3410_2012_512_PAR *par);

/*
 * Jacobian formulas (any a; every addition case handled). Each returns 0, or -1 for a null
 * argument; out may be an input. Results at infinity are X = Y = Z = 0.
 * - epJacobianDouble: out = 2P, X' = M^2 - 2S, Y' = M(S - X') - 8Y^4, Z' = 2YZ with S = 4XY^2,
 *   M = 3X^2 + aZ^4;
 * - epJacobianAddAffine: out = P + (x2, y2), U2 = x2 Z1^2, S2 = y2 Z1^3, H = U2 - X1,
 *   r = S2 - Y1, X3 = r^2 - H^3 - 2 X1 H^2, Y3 = r(X1 H^2 - X3) - Y1 H^3, Z3 = Z1 H;
 * - epJacobianAdd: out = P + Q with U1 = X1 Z2^2, S1 = Y1 Z2^3 in place of X1, Y1 and
 *   Z3 = Z1 Z2 H;
 * - epJacobianToAffine: x = X / Z^2, y = Y / Z^3; depAffineToJacobian: Z = 1 (infinity stays
 *   infinity).
 */
int epJacobianDouble(KVT_ECJPOINT *out, const KVT_ECJPOINT *P, const GOSTR3410_2012_256_PAR *par);
int epJacobianAddAffine(KVT_ECJPOINT *out, const KVT_ECJPOINT *P, const KVT_ECPOINT *Q,
                        const GOSTR3410_2012_256_PAR *par);
int epJacobianAdd(KVT_ECJPOINT *out, const KVT_ECJPOINT *P, const KVT_ECJPOINT *Q,
                  const GOSTR3410_2012_256_PAR *par);
int epJacobianToAffine(KVT_ECPOINT *out, const KVT_ECJPOINT *P, const GOSTR3410_2012_256_PAR *par);
int depJacobianDouble(KVT_DECJPOINT *out, const KVT_DECJPOINT *P, const GOSTR3410_2012_512_PAR *par);
int depJacobianAddAffine(KVT_DECJPOINT *out, const KVT_DECJPOINT *P, const KVT_DECPOINT *Q,
                         const GOSTR3410_2012_512_PAR *par);
int depJacobianAdd(KVT_DECJPOINT *out, const KVT_DECJPOINT *P, const KVT_DECJPOINT *Q,
                   const GOSTR3410_2012_512_PAR *par);
int depJacobianToAffine(KVT_DECPOINT *out, const KVT_DECJPOINT *P, const GOSTR3410_2012_512_PAR *par);
int depAffineToJacobian(KVT_DECJPOINT *out, const KVT_DECPOINT *P, const GOSTR3410_2012_512_PAR *par);

/* ecReverseBytes reverses the len bytes of buf in place (null or zero length: nothing). */
void ecReverseBytes(size_t len, uint8_t *buf);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOSTR3410_EC_H */
