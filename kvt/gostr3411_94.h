/*
 * GOST R 34.11-94 hash function (RFC 5831): 256-bit digest over 256-bit blocks, on the GOST
 * 28147-89 substitution table of a parameter set: id-GostR3411-94-TestParamSet (RFC 5831 7.1) or
 * id-GostR3411-94-CryptoProParamSet (RFC 4357 11.2, the default), chosen by DER-encoded object
 * identifier, optionally from a further list given by the caller.
 *
 * Byte order: the message's first byte is the least significant byte of its first 256-bit block;
 * the digest is H with its least significant byte first (RFC 5831 prints messages and digests
 * the other way round). Every function returns 0 on success or a negative code (KVT_ERR_ARG or
 * GOSTR3411_94_ERR_PARAMSET).
 *
 * The structures are shared with the engine code: their field order is fixed.
 */
#ifndef KVT_GOSTR3411_94_H
#define KVT_GOSTR3411_94_H

#include "gost28147_89.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* The identifier matches no built-in and no caller-supplied parameter set. */
    GOSTR3411_94_ERR_PARAMSET = -3001
};

#define GOSTR3411_94_DIGEST_SIZE 32
#define GOSTR3411_94_BLOCK_SIZE 32
#define GOSTR3411_94_PARAMSET_COUNT 2

/* A parameter set. The caller's further sets need only der_length, der and tz. */
typedef struct GOSTR3411_94_PARAMSET {
    uint32_t der_length; /* length of der: tag, length and content octets */
    const uint8_t *der;  /* DER encoding of the object identifier */
    const char *oid;     /* dotted form */
    const char *name;    /* e.g. "id-GostR3411-94-CryptoProParamSet" */
    const GOST28147_89_TZ *tz;
} GOSTR3411_94_PARAMSET;

/* The built-in sets in lookup order: id-GostR3411-94-TestParamSet, id-GostR3411-94-CryptoProParamSet. */
extern const GOSTR3411_94_PARAMSET gostr3411_94_paramsets[GOSTR3411_94_PARAMSET_COUNT];

/*
 * Caller-owned hash context. sigma (control sum), h (chaining value) and length (message length
 * in bits) are 256-bit numbers as eight 32-bit words, least significant first.
 */
typedef struct GOSTR3411_94_CTX {
    GOST28147_89_TZ sbox;
    uint32_t sigma[8];
    uint32_t h[8];
    uint32_t length[8];
    uint8_t block[32]; /* buffered message bytes */
    uint32_t count;    /* number of buffered bytes (0..32) */
} GOSTR3411_94_CTX;

/* GOSTR3411_94_Init_ex starts a hash over the table tz and returns 0; -1 when ctx or tz is null. */
int GOSTR3411_94_Init_ex(GOSTR3411_94_CTX *ctx, const GOST28147_89_TZ *tz);

/*
 * GOSTR3411_94_Init_more_par starts a hash with the first parameter set whose DER identifier
 * equals der (same length, same bytes): the built-in sets first, then the more_count entries of
 * more (which may be null when more_count is 0). Returns 0; -1 for a null ctx or der or a zero
 * der_length; GOSTR3411_94_ERR_PARAMSET when nothing matches.
 */
int GOSTR3411_94_Init_more_par(GOSTR3411_94_CTX *ctx, const uint8_t *der, size_t der_length,
                               const GOSTR3411_94_PARAMSET *more, size_t more_count);

/* GOSTR3411_94_Init is GOSTR3411_94_Init_more_par without a further list. */
int GOSTR3411_94_Init(GOSTR3411_94_CTX *ctx, const uint8_t *der, size_t der_length);

/*
 * GOSTR3411_94_Update hashes length bytes of data and returns 0; data may be split into calls of
 * any sizes. Zero bytes are a no-op (data may then be null). -1 for a null ctx, or null data with
 * a non-zero length.
 */
int GOSTR3411_94_Update(GOSTR3411_94_CTX *ctx, const uint8_t *data, size_t length);

/*
 * GOSTR3411_94_Final writes the 32-byte digest to out and returns 0; -1 when ctx or out is null.
 * The context is wiped afterwards; a new hash starts with an Init.
 */
int GOSTR3411_94_Final(GOSTR3411_94_CTX *ctx, uint8_t *out);

/*
 * One-call forms: Init (as named), Update, Final; they return the first failing code. Empty data
 * (length 0, data may be null) gives the digest of the empty message.
 */
int GOSTR3411_94_Transform_ex(const GOST28147_89_TZ *tz, const uint8_t *data, size_t length, uint8_t *out);
int GOSTR3411_94_Transform_more_par(const uint8_t *der, size_t der_length, const GOSTR3411_94_PARAMSET *more,
                                    size_t more_count, const uint8_t *data, size_t length, uint8_t *out);
int GOSTR3411_94_Transform(const uint8_t *der, size_t der_length, const uint8_t *data, size_t length,
                           uint8_t *out);

/*
 * GOSTR3411_94_FindParByDerOid sets *par to the built-in set with exactly this DER identifier and
 * returns 0; sets *par to null and returns -1 otherwise (par must not be null).
 */
int GOSTR3411_94_FindParByDerOid(const uint8_t *der, size_t der_length, const GOSTR3411_94_PARAMSET **par);

/* GOSTR3411_94_DefaultPar returns the id-GostR3411-94-CryptoProParamSet entry. */
const GOSTR3411_94_PARAMSET *GOSTR3411_94_DefaultPar(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOSTR3411_94_H */
