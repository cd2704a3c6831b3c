/*
 * GOST 28147-89 block cipher (RFC 5830) with its working modes: simple substitution (ECB),
 * gamma (counter), gamma with feedback (CFB), block chaining (CBC, RFC 4357 2.1) and the 32-bit
 * MAC (imitovstavka, RFC 5830 7); CryptoPro key meshing every 1024 bytes (RFC 4357 2.3.2),
 * CryptoPro key diversification (RFC 4357 6.5) and the registry of parameter sets (substitution
 * boxes of RFC 4357 11.1 and RFC 7836 Appendix C) looked up by DER-encoded object identifier.
 *
 * Byte order: a 32-byte key is read as eight little-endian words K0..K7 (K0 from bytes 0-3); a
 * 64-bit block or IV as two little-endian words (bytes 0-3, bytes 4-7). Every function returns 0
 * on success or a negative code (KVT_ERR_ARG or a GOST28147_89_ERR_* code below).
 *
 * The structures are shared with the engine code: their field order is fixed.
 */
#ifndef KVT_GOST28147_89_H
#define KVT_GOST28147_89_H

#include "kvt_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* The expanded substitution table is not initialized. */
    GOST28147_89_ERR_TABLE = -2,
    /* Output capacity below what the call produces. */
    GOST28147_89_ERR_LENGTH = -4,
    /* Whole blocks are required: a partial block where none is allowed. */
    GOST28147_89_ERR_BLOCK = -6,
    /* The context is not initialized (never, or no longer after Final). */
    GOST28147_89_ERR_NOT_INIT = -152,
    /* Final in simple substitution, block chaining or MAC mode before any data. */
    GOST28147_89_ERR_NO_DATA = -153,
    /* A mode code outside GOST28147_89_MODE. */
    GOST28147_89_ERR_MODE = -1102
};

/* Mode codes of a context (GOST28147_89_MODE). */
enum {
    GOST28147_89_MODE_ECB = 1, /* simple substitution */
    GOST28147_89_MODE_CFB = 2, /* gamma with feedback */
    GOST28147_89_MODE_CNT = 3, /* gamma (counter) */
    GOST28147_89_MODE_CBC = 4, /* block chaining */
    GOST28147_89_MODE_MAC = 5  /* imitovstavka */
};

/* Bits of GOST28147_89_CTX.flags. */
enum {
    /* Set by Init: nothing processed yet (in counter mode: the IV is still to be encrypted). */
    GOST28147_89_FLAG_FIRST = 0x01,
    /* The processing call is the last one (zero-padded tails allowed). */
    GOST28147_89_FLAG_FINAL = 0x02,
    /* MAC mode: one block has been folded in. */
    GOST28147_89_FLAG_MAC_ONE = 0x04,
    /* MAC mode: two or more blocks have been folded in. */
    GOST28147_89_FLAG_MAC_MANY = 0x08
};

#define GOST28147_89_KEY_SIZE 32
#define GOST28147_89_BLOCK_SIZE 8
/* Bytes processed under one key before CryptoPro key meshing (RFC 4357 2.3.2). */
#define GOST28147_89_MESH_INTERVAL 1024
#define GOST28147_89_PARAMSET_COUNT 11

/*
 * A length and a pointer. As input: the bytes to process. As output: on entry the capacity of
 * the buffer, on return the number of bytes written.
 */
typedef struct KVT_BUFFER {
    uint32_t length;
    uint8_t *data;
} KVT_BUFFER;

/*
 * Expanded substitution table of one parameter set: T[k][x] folds the substitution rows
 * K(2k+1) (low nibble of x) and K(2k+2) (high nibble) at byte position k, and the 11-bit left
 * rotation of the round function, into one lookup. Every table the core defines is initialized.
 */
typedef struct GOST28147_89_TZ {
    uint32_t T[4][256];
    uint32_t initialized;
} GOST28147_89_TZ;

/* A registry entry: one parameter set of the cipher. Entries are read-only. */
typedef struct GOST28147_89_PARAMSET {
    uint32_t der_length; /* length of der: tag, length and content octets */
    const uint8_t *der;  /* DER encoding of the object identifier */
    const char *oid;     /* dotted form */
    const char *name;    /* e.g. "id-tc26-gost-28147-param-Z" */
    const GOST28147_89_TZ *tz;
    uint8_t mode;        /* GOST28147_89_MODE_CNT or GOST28147_89_MODE_CFB */
    uint8_t key_meshing; /* 1 = CryptoPro key meshing */
    const struct GOST28147_89_PARAMSET *next;
} GOST28147_89_PARAMSET;

/*
 * The eleven parameter sets in registry order: TestParamSet, CryptoPro-A, -B, -C, -D (1.2.643.2.2.31.0
 * to .4, .1 to .4 with key meshing), Oscar-1-1, Oscar-1-0, RIC-1, Simple-C, Simple-D (.31.5 to .9:
 * the tables of .0 to .4 without key meshing) and id-tc26-gost-28147-param-Z (with key meshing).
 * The entries are linked through next in this order.
 */
extern const GOST28147_89_PARAMSET gost28147_89_paramsets[GOST28147_89_PARAMSET_COUNT];

/* Caller-owned working context. */
typedef struct GOST28147_89_CTX {
    GOST28147_89_TZ sbox;   /* copy of the parameter set's table */
    uint32_t mode;          /* GOST28147_89_MODE */
    uint32_t key_meshing;   /* 1 = on */
    uint32_t key[8];        /* K0..K7 */
    uint32_t R[2];          /* CBC chaining value, counter (N3, N4) or CFB feedback register */
    uint32_t count;         /* bytes processed since the last key meshing (0..1024) */
    uint8_t pending[8];     /* ECB/CBC/MAC: incomplete input block; CFB/CNT: last gamma block */
    uint32_t mac[2];        /* MAC state */
    uint32_t pending_count; /* ECB/CBC/MAC: bytes buffered; CFB/CNT: gamma bytes unused */
    uint8_t initialized;    /* 1 after Init, 0 after Final */
    uint8_t encrypt;        /* non-zero = encrypt */
    uint8_t flags;          /* GOST28147_89_FLAG_* */
} GOST28147_89_CTX;

/*
 * GOST28147_89_Init prepares ctx for one operation and returns 0; -1 when ctx, tz or key is
 * null. The context is zeroed, then gets a copy of tz, the mode, the meshing flag, the direction
 * (encrypt non-zero = encrypt) and the 32-byte key. An 8-byte iv, when given, loads the register,
 * or in MAC mode the MAC state. A mode code outside 1..5 is accepted here and fails at the first
 * data with GOST28147_89_ERR_MODE. Take tz and key_meshing from a GOST28147_89_PARAMSET.
 */
int GOST28147_89_Init(GOST28147_89_CTX *ctx, int encrypt, const GOST28147_89_TZ *tz, int mode,
                      int key_meshing, const uint8_t *iv, const uint8_t *key);

/*
 * GOST28147_89_Update processes in and returns 0, setting out->length to the bytes written.
 * Input may be split into calls of any sizes with the same result. An input of zero bytes (in->data
 * may then be null) is a no-op that returns 0 on an initialized context.
 * - CFB and counter mode: writes exactly in->length bytes; out->length (capacity) must be at
 *   least that (else GOST28147_89_ERR_LENGTH).
 * - ECB and CBC: writes the whole blocks completed so far (bytes buffered by earlier calls come
 *   first, so up to 7 bytes more than in->length) and buffers the rest; the capacity must hold
 *   them (else GOST28147_89_ERR_LENGTH). With out->data null it only reports their number in
 *   out->length.
 * - MAC: out is not used and may be null.
 * out->data may equal in->data (in place) in every mode; other overlaps are not allowed.
 * Fails with -1 (null ctx, in, in->data, or out outside MAC mode), GOST28147_89_ERR_NOT_INIT,
 * GOST28147_89_ERR_LENGTH, GOST28147_89_ERR_TABLE or GOST28147_89_ERR_MODE; after a failure the
 * context is to be abandoned.
 */
int GOST28147_89_Update(GOST28147_89_CTX *ctx, const KVT_BUFFER *in, KVT_BUFFER *out);

/*
 * GOST28147_89_Final ends the operation and returns 0. In MAC mode the buffered tail is
 * zero-padded and folded in (a message of 8 bytes or fewer is MACed as two blocks, the second
 * all zero) and the MAC state is left in ctx->mac, stored as 8 little-endian bytes in place: the
 * first four bytes are the 32-bit MAC (with an IV and no data, the MAC state is the IV).
 * Everything else in the context is wiped and it is no
 * longer initialized. Fails with -1 (null ctx), GOST28147_89_ERR_NOT_INIT,
 * GOST28147_89_ERR_NO_DATA (ECB, CBC or MAC without an IV, before any data) or
 * GOST28147_89_ERR_BLOCK (ECB or CBC with a partial block buffered); the context is wiped in
 * these cases too, except for a null or uninitialized one.
 */
int GOST28147_89_Final(GOST28147_89_CTX *ctx);

/*
 * GOST28147_89_KDF writes to out the CryptoPro diversification (RFC 4357 6.5) of the 32-byte
 * key-encryption key kek by the 8-byte ukm, under the table tz, and returns 0; out may be kek
 * itself. Fails with -1 for a null argument or GOST28147_89_ERR_TABLE.
 */
int GOST28147_89_KDF(const GOST28147_89_TZ *tz, const uint8_t *kek, const uint8_t *ukm, uint8_t *out);

/*
 * GOST28147_89_FindParByDerOid sets *par to the parameter set whose DER object identifier has
 * exactly der_length bytes equal to der and returns 0; sets *par to null and returns -1 when
 * there is none or der is null (par must not be null). Safe from any thread.
 */
int GOST28147_89_FindParByDerOid(const uint8_t *der, size_t der_length, const GOST28147_89_PARAMSET **par);

/* GOST28147_89_DefaultPar returns the entry of id-tc26-gost-28147-param-Z. */
const GOST28147_89_PARAMSET *GOST28147_89_DefaultPar(void);

/*
 * GOST28147_89_RegisterCryptoProPar makes the eleven parameter sets available for lookup and
 * returns 0. The registry is linked at build time, so this is idempotent and safe from any thread.
 */
int GOST28147_89_RegisterCryptoProPar(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST28147_89_H */
