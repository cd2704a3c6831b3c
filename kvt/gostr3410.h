/*
 * GOST R 34.10-2001 and GOST R 34.10-2012 key pairs, signatures (GOST R 34.10-2012 section 6, the
 * same steps as GOST R 34.10-2001) and the VKO key agreement: VKO GOST R 34.10-2001 (RFC 4357
 * section 5.2, hashed with GOST R 34.11-94) and VKO GOST R 34.10-2012 with a 256-bit result
 * (RFC 7836 section 4.3, hashed with GOST R 34.11-2012).
 *
 * The 256-bit functions serve both GOST R 34.10-2001 and GOST R 34.10-2012 with 256-bit keys; the
 * GOSTR3410_2001_ names are the same operations. Numbers are the 9-word and 17-word forms of
 * gostr3410_ec.h.
 *
 * Byte forms (n = 32 for 256-bit keys, 64 for 512-bit keys): private key n bytes little-endian;
 * public key 2n bytes, x then y, each little-endian; digest n bytes read as a little-endian number;
 * signature 2n bytes, s then r, each big-endian. The Load functions zero the number first; no Load
 * or Unload checks ranges or curve membership; all return 0, or GOSTR3410_BAD_ARGUMENT for a null
 * argument.
 *
 * Private keys must lie in 1..q-1; public keys and peer keys must lie on the curve. Secret
 * scalars (k, the agreement scalar) and the shared point are wiped inside the functions.
 *
 * Timing: the multiplications by k, d and the agreement scalar are the constant-time window
 * methods of gostr3410_ec.h; s = r d + k e and the agreement scalar UKM d mod q are computed in
 * the Montgomery form of q without branches; a random draw is reduced modulo q bit by bit under
 * masks; the range check of d reads every word. The shared point is multiplied by a cofactor
 * that is a power of two (every curve of the system) by doublings only. What does depend on a
 * secret, and is declared so: whether a draw is redrawn (zero k, r or s, zero d), whether an
 * agreement is refused, the exceptional addition of gostr3410_ec.h (scalars at or beyond the
 * order of the point), and the table lookups of the hash that turns the shared point into the
 * agreed key. The constant-time test runs signing and VKO under valgrind with the private key
 * and the nonces marked secret (kvt_ct.h) and fails on any other branch or address that depends
 * on them. Verification works on public values only and takes variable time.
 */
#ifndef KVT_GOSTR3410_H
#define KVT_GOSTR3410_H

#include "gostr3410_ec.h"
#include "gostr3411_94.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Return codes of the functions below besides 0 (success). A null argument is GOSTR3410_BAD_ARGUMENT
 * here, where the rest of the core answers -1; the values are those callers have always seen.
 */
enum {
    GOSTR3410_FAILED = -1,       /* a check failed: off-curve key, signature not valid, agreement refused */
    GOSTR3410_BAD_ARGUMENT = -2, /* a null argument, or a private key outside 1..q-1 */
    GOSTR3410_RANDOM_FAILED = -3 /* rnd failed or kept giving unusable values */
};
/* 256-bit key generation has always reported a failing rnd with the bad-argument value. */
enum { GOSTR3410_2012_256_KEYGEN_RANDOM_FAILED = GOSTR3410_BAD_ARGUMENT };

/* Random source: fills len bytes at buf and returns 0, anything else on failure. It must be safe
 * for the callers' threads. */
typedef int (*RND_FUNC)(unsigned char *buf, int len);

/*
 * GenerateKeyPair draws d in 1..q-1 from rnd and sets Q = d G. Returns 0; GOSTR3410_BAD_ARGUMENT
 * for a null argument; GOSTR3410_2012_256_KEYGEN_RANDOM_FAILED (256-bit) or GOSTR3410_RANDOM_FAILED
 * (512-bit) when rnd fails or keeps giving zero; GOSTR3410_FAILED when Q fails the check.
 */
int GOSTR3410_2012_256_GenerateKeyPair(const GOSTR3410_2012_256_PAR *par, RND_FUNC rnd, KVT_MPNUM d,
                                       KVT_ECPOINT *Q);
int GOSTR3410_2001_GenerateKeyPair(const GOSTR3410_2012_256_PAR *par, RND_FUNC rnd, KVT_MPNUM d,
                                   KVT_ECPOINT *Q);
int GOSTR3410_2012_512_GenerateKeyPair(const GOSTR3410_2012_512_PAR *par, RND_FUNC rnd, KVT_DMPNUM d,
                                       KVT_DECPOINT *Q);

/* GeneratePublicKey sets Q = d G. Returns 0; GOSTR3410_BAD_ARGUMENT for a null argument or d
 * outside 1..q-1; GOSTR3410_FAILED when Q fails the curve check. */
int GOSTR3410_2012_256_GeneratePublicKey(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM d,
                                         KVT_ECPOINT *Q);
int GOSTR3410_2012_512_GeneratePublicKey(const GOSTR3410_2012_512_PAR *par, const KVT_DMPNUM d,
                                         KVT_DECPOINT *Q);

/* CheckPublicKey returns 0 when Q has coordinates below p and y^2 = x^3 + ax + b (the point at
 * infinity fails); GOSTR3410_FAILED otherwise; GOSTR3410_BAD_ARGUMENT for a null argument. */
int GOSTR3410_2012_256_CheckPublicKey(const GOSTR3410_2012_256_PAR *par, const KVT_ECPOINT *Q);
int GOSTR3410_2001_CheckPublicKey(const GOSTR3410_2012_256_PAR *par, const KVT_ECPOINT *Q);
int GOSTR3410_2012_512_CheckPublicKey(const GOSTR3410_2012_512_PAR *par, const KVT_DECPOINT *Q);

/*
 * Sign signs the digest number e (e mod q, 1 when that is zero) with d in 1..q-1 and k drawn from
 * rnd (4 * words bytes, little-endian, redrawn while k, r or s is zero), writing (r, s) to sig.x and
 * sig.y. Returns 0; GOSTR3410_BAD_ARGUMENT for a null argument (rnd included) or d outside 1..q-1;
 * GOSTR3410_RANDOM_FAILED when rnd fails or keeps giving unusable values. sig may not alias e or d.
 */
int GOSTR3410_2012_256_Sign(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM e, RND_FUNC rnd,
                            const KVT_MPNUM d, KVT_ECPOINT *sig);
int GOSTR3410_2012_512_Sign(const GOSTR3410_2012_512_PAR *par, const KVT_DMPNUM e, RND_FUNC rnd,
                            const KVT_DMPNUM d, KVT_DECPOINT *sig);

/*
 * Verify checks the signature (r, s) = (sig.x, sig.y) of the digest number e under Q. Returns 0
 * when it verifies; GOSTR3410_FAILED when it does not (r or s outside 1..q-1, Q off the curve,
 * wrong value); GOSTR3410_BAD_ARGUMENT for a null argument.
 */
int GOSTR3410_2012_256_Verify(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM e, const KVT_ECPOINT *Q,
                              const KVT_ECPOINT *sig);
int GOSTR3410_2001_Verify(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM e, const KVT_ECPOINT *Q,
                          const KVT_ECPOINT *sig);
int GOSTR3410_2012_512_Verify(const GOSTR3410_2012_512_PAR *par, const KVT_DMPNUM e, const KVT_DECPOINT *Q,
                              const KVT_DECPOINT *sig);

/*
 * GOSTR3410_2001_VKO_point sets K = (c * UKM * d mod q) Y with c = m / q the cofactor and a UKM of
 * zero modulo q taken as 1, computed as c ((UKM * d mod q) Y): the same point for every Y of the
 * subgroup of order q, and without the small-order part of a Y outside it. Returns 0;
 * GOSTR3410_FAILED for a null argument, d outside 1..q-1, Y not a point of the curve, or K at
 * infinity.
 */
int GOSTR3410_2001_VKO_point(const GOSTR3410_2012_256_PAR *par, const KVT_MPNUM ukm, const KVT_MPNUM d,
                             const KVT_ECPOINT *Y, KVT_ECPOINT *K);

/*
 * VKO key agreement: K as above from the ukm_len UKM bytes (a little-endian number), then the
 * 32-byte key = hash of x(K) || y(K), each little-endian (n bytes):
 * - GOSTR3410_2001_VKO: GOST R 34.11-94 under hpar (RFC 4357 5.2); UKM of 1 to 32 bytes;
 * - GOSTR3410_2012_256_VKO_256: GOST R 34.11-2012 256-bit; UKM of 1 to 32 bytes;
 * - GOSTR3410_2012_512_VKO_256: 512-bit keys, GOST R 34.11-2012 256-bit; UKM of 1 to 64 bytes.
 * Return 0; GOSTR3410_FAILED for a null argument or a bad UKM length, or the code of the point
 * step; the hash's
 * code when it fails. out may not overlap the other arguments.
 */
int GOSTR3410_2001_VKO(const GOSTR3410_2012_256_PAR *par, const GOSTR3411_94_PARAMSET *hpar,
                       const uint8_t *ukm, size_t ukm_len, const KVT_MPNUM d, const KVT_ECPOINT *Y,
                       uint8_t out[32]);
int GOSTR3410_2012_256_VKO_256(const GOSTR3410_2012_256_PAR *par, const uint8_t *ukm, size_t ukm_len,
                               const KVT_MPNUM d, const KVT_ECPOINT *Y, uint8_t out[32]);
int GOSTR3410_2012_512_VKO_256(const GOSTR3410_2012_512_PAR *par, const uint8_t *ukm, size_t ukm_len,
                               const KVT_DMPNUM d, const KVT_DECPOINT *Y, uint8_t out[32]);

/* Byte-form conversions (see the top of this header); n = 32 or 64 bytes. */
int GOSTR3410_2012_256_LoadPrivateKeyValue(const uint8_t in[32], KVT_MPNUM d);
int GOSTR3410_2012_256_UnloadPrivateKeyValue(const KVT_MPNUM d, uint8_t out[32]);
int GOSTR3410_2012_256_LoadPublicKeyValue(const uint8_t in[64], KVT_ECPOINT *Q);
int GOSTR3410_2012_256_UnloadPublicKeyValue(const KVT_ECPOINT *Q, uint8_t out[64]);
int GOSTR3410_2012_256_LoadSignatureValue(const uint8_t in[64], KVT_ECPOINT *sig);
int GOSTR3410_2012_256_UnloadSignatureValue(const KVT_ECPOINT *sig, uint8_t out[64]);
int GOSTR3410_2012_256_LoadDigestValue(const uint8_t in[32], KVT_MPNUM e);

int GOSTR3410_2001_LoadPrivateKeyValue(const uint8_t in[32], KVT_MPNUM d);
int GOSTR3410_2001_UnloadPrivateKeyValue(const KVT_MPNUM d, uint8_t out[32]);
int GOSTR3410_2001_LoadPublicKeyValue(const uint8_t in[64], KVT_ECPOINT *Q);
int GOSTR3410_2001_UnloadPublicKeyValue(const KVT_ECPOINT *Q, uint8_t out[64]);
int GOSTR3410_2001_LoadSignatureValue(const uint8_t in[64], KVT_ECPOINT *sig);
int GOSTR3410_2001_LoadDigestValue(const uint8_t in[32], KVT_MPNUM e);

int GOSTR3410_2012_512_LoadPrivateKeyValue(const uint8_t in[64], KVT_DMPNUM d);
int GOSTR3410_2012_512_UnloadPrivateKeyValue(const KVT_DMPNUM d, uint8_t out[64]);
int GOSTR3410_2012_512_LoadPublicKeyValue(const uint8_t in[128], KVT_DECPOINT *Q);
int GOSTR3410_2012_512_UnloadPublicKeyValue(const KVT_DECPOINT *Q, uint8_t out[128]);
int GOSTR3410_2012_512_LoadSignatureValue(const uint8_t in[128], KVT_DECPOINT *sig);
int GOSTR3410_2012_512_UnloadSignatureValue(const KVT_DECPOINT *sig, uint8_t out[128]);
int GOSTR3410_2012_512_LoadDigestValue(const uint8_t in[64], KVT_DMPNUM e);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOSTR3410_H */
