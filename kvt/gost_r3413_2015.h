/*
 * Modes of operation of GOST R 34.13-2015 over Kuznyechik (block n = 16 bytes) and Magma
 * (n = 8 bytes): electronic codebook (ECB, 4.1), counter (CTR, 4.2), output feedback (OFB, 4.3),
 * cipher block chaining (CBC, 4.4), cipher feedback (CFB, 4.5) and the MAC (5.6). One
 * caller-owned context type per cipher and mode; the functions are named kvt_<cipher>_<mode>_<step>.
 *
 * Byte order: keys, IVs and data are byte strings in the printed order of GOST R 34.12-2015 and
 * GOST R 34.13-2015.
 *
 * Every init first runs a known-answer test of its cipher and mode with the examples of
 * GOST R 34.13-2015, appendix A (once per process: the result cannot change) and refuses to
 * initialize when it fails. The setup functions are the same without the test.
 *
 * Return codes: 0 success; KVT_ERR_ARG (-1) a null argument; KVT_R3413_ERR_PARAM (-4) a
 * parameter (m, s) zero or too large; KVT_R3413_ERR_LENGTH (-6) a length that is not a multiple
 * of the block (ECB, CBC) or an m that is not; KVT_R3413_ERR_SELFTEST (-14) the known-answer test
 * failed; KVT_R3413_ERR_NOT_INIT (-152) the context is not initialized. Nothing is printed.
 *
 * Every update accepts output == input (in place) in every mode and direction; other overlaps
 * are not allowed. An update of zero bytes is a no-op that returns 0 (input and output may then
 * be null). Updates continue the stream: data may be split over calls at any points (ECB and CBC
 * at block boundaries) with the same result as one call.
 *
 * Contexts hold the key and its schedule: the caller wipes them (kvt_wipe) when done. Reentrant;
 * the tables are read-only; a context belongs to one caller at a time.
 */
#ifndef KVT_GOST_R3413_2015_H
#define KVT_GOST_R3413_2015_H

#include <stddef.h>
#include <stdint.h>

#include "kuznechik.h"
#include "kvt_common.h"
#include "magma.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* A parameter (register length m, portion s) zero or too large. */
    KVT_R3413_ERR_PARAM = -4,
    /* A length that is not a multiple of the block where whole blocks are required (ECB, CBC
     * data; m in CBC, OFB, CFB). */
    KVT_R3413_ERR_LENGTH = -6,
    /* The known-answer test of the cipher and mode failed; the context is not initialized. */
    KVT_R3413_ERR_SELFTEST = -14,
    /* The context is not initialized. */
    KVT_R3413_ERR_NOT_INIT = -152
};

/* The largest register (m) of CBC, OFB and CFB: 16 blocks. */
#define KVT_KUZNECHIK_MAX_REGISTER 256
#define KVT_MAGMA_MAX_REGISTER 128

/*
 * Every context begins with the key, the direction (not in the MAC contexts) and the key
 * schedule, and ends with: bytes processed (modulo 2^32), initialized (1 after setup) and the
 * context's own size. The schedule is the ten round keys for Kuznyechik (the decryption set in
 * ECB and CBC decryption) and the eight key words for Magma.
 */

typedef struct KVT_KUZNECHIK_ECB_CTX {
    uint8_t key[KVT_KUZNECHIK_KEY_SIZE];
    uint8_t encrypt;
    uint8_t schedule[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_KUZNECHIK_ECB_CTX;

typedef struct KVT_KUZNECHIK_CBC_CTX {
    uint8_t key[KVT_KUZNECHIK_KEY_SIZE];
    uint8_t encrypt;
    uint8_t schedule[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint8_t iv[KVT_KUZNECHIK_MAX_REGISTER];   /* the IV given to setup */
    uint32_t m;                               /* register length */
    uint8_t reg[KVT_KUZNECHIK_MAX_REGISTER];  /* R; its first n bytes are MSB_n(R) */
    uint8_t work[KVT_KUZNECHIK_MAX_REGISTER]; /* scratch of the register shifts */
    uint8_t block[KVT_KUZNECHIK_BLOCK_SIZE];  /* scratch block */
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_KUZNECHIK_CBC_CTX;

typedef struct KVT_KUZNECHIK_CTR_CTX {
    uint8_t key[KVT_KUZNECHIK_KEY_SIZE];
    uint8_t encrypt;
    uint8_t schedule[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint32_t s;                                /* gamma portion length */
    uint8_t counter[KVT_KUZNECHIK_BLOCK_SIZE]; /* big-endian counter block, IV || 0 at setup */
    uint8_t gamma[KVT_KUZNECHIK_BLOCK_SIZE];   /* E(counter) of the current portion */
    uint32_t used;                             /* gamma bytes of that portion already used */
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_KUZNECHIK_CTR_CTX;

typedef struct KVT_KUZNECHIK_OFB_CTX {
    uint8_t key[KVT_KUZNECHIK_KEY_SIZE];
    uint8_t encrypt;
    uint8_t schedule[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint8_t reg[KVT_KUZNECHIK_MAX_REGISTER]; /* R, the IV after setup */
    uint32_t m;
    uint32_t s;
    uint8_t y[KVT_KUZNECHIK_BLOCK_SIZE];      /* gamma block Y of the current portion */
    uint8_t work[KVT_KUZNECHIK_MAX_REGISTER]; /* scratch of the register shifts */
    uint32_t used;
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_KUZNECHIK_OFB_CTX;

typedef struct KVT_KUZNECHIK_CFB_CTX {
    uint8_t key[KVT_KUZNECHIK_KEY_SIZE];
    uint8_t encrypt;
    uint8_t schedule[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint8_t reg[KVT_KUZNECHIK_MAX_REGISTER]; /* R, the IV after setup */
    uint32_t m;
    uint32_t s;
    uint8_t y[KVT_KUZNECHIK_BLOCK_SIZE];
    uint8_t work[KVT_KUZNECHIK_MAX_REGISTER];
    uint8_t portion[KVT_KUZNECHIK_BLOCK_SIZE]; /* ciphertext bytes of an incomplete portion */
    uint32_t used;
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_KUZNECHIK_CFB_CTX;

typedef struct KVT_KUZNECHIK_MAC_CTX {
    uint8_t key[KVT_KUZNECHIK_KEY_SIZE];
    uint8_t schedule[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint32_t s;                            /* MAC length */
    uint8_t out[KVT_KUZNECHIK_BLOCK_SIZE]; /* last final block */
    uint8_t k1[KVT_KUZNECHIK_BLOCK_SIZE];
    uint8_t k2[KVT_KUZNECHIK_BLOCK_SIZE];
    uint8_t b[KVT_KUZNECHIK_BLOCK_SIZE];       /* B_128: 0 .. 0 0x87 */
    uint8_t r[KVT_KUZNECHIK_BLOCK_SIZE];       /* E(0^n) */
    uint8_t c[KVT_KUZNECHIK_BLOCK_SIZE];       /* running state */
    uint8_t pending[KVT_KUZNECHIK_BLOCK_SIZE]; /* last block, held back until more data comes */
    uint32_t pending_count;
    uint8_t no_full_block; /* 1 until a complete block has been seen */
    uint8_t work[KVT_KUZNECHIK_BLOCK_SIZE];
    uint32_t total; /* bytes given, modulo 2^32 */
    uint32_t initialized;
    uint32_t size;
} KVT_KUZNECHIK_MAC_CTX;

typedef struct KVT_MAGMA_ECB_CTX {
    uint8_t key[KVT_MAGMA_KEY_SIZE];
    uint8_t encrypt;
    uint32_t schedule[KVT_MAGMA_KEY_WORDS];
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_MAGMA_ECB_CTX;

typedef struct KVT_MAGMA_CBC_CTX {
    uint8_t key[KVT_MAGMA_KEY_SIZE];
    uint8_t encrypt;
    uint32_t schedule[KVT_MAGMA_KEY_WORDS];
    uint8_t iv[KVT_MAGMA_MAX_REGISTER];
    uint32_t m;
    uint8_t reg[KVT_MAGMA_MAX_REGISTER];
    uint8_t work[KVT_MAGMA_MAX_REGISTER];
    uint8_t block[KVT_MAGMA_BLOCK_SIZE];
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_MAGMA_CBC_CTX;

typedef struct KVT_MAGMA_CTR_CTX {
    uint8_t key[KVT_MAGMA_KEY_SIZE];
    uint8_t encrypt;
    uint32_t schedule[KVT_MAGMA_KEY_WORDS];
    uint32_t s;
    uint8_t counter[KVT_MAGMA_BLOCK_SIZE];
    uint8_t gamma[KVT_MAGMA_BLOCK_SIZE];
    uint32_t used;
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_MAGMA_CTR_CTX;

typedef struct KVT_MAGMA_OFB_CTX {
    uint8_t key[KVT_MAGMA_KEY_SIZE];
    uint8_t encrypt;
    uint32_t schedule[KVT_MAGMA_KEY_WORDS];
    uint8_t reg[KVT_MAGMA_MAX_REGISTER];
    uint32_t m;
    uint32_t s;
    uint8_t y[KVT_MAGMA_BLOCK_SIZE];
    uint8_t work[KVT_MAGMA_MAX_REGISTER];
    uint32_t used;
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_MAGMA_OFB_CTX;

typedef struct KVT_MAGMA_CFB_CTX {
    uint8_t key[KVT_MAGMA_KEY_SIZE];
    uint8_t encrypt;
    uint32_t schedule[KVT_MAGMA_KEY_WORDS];
    uint8_t reg[KVT_MAGMA_MAX_REGISTER];
    uint32_t m;
    uint32_t s;
    uint8_t y[KVT_MAGMA_BLOCK_SIZE];
    uint8_t work[KVT_MAGMA_MAX_REGISTER];
    uint8_t portion[KVT_MAGMA_BLOCK_SIZE];
    uint32_t used;
    uint32_t processed;
    uint32_t initialized;
    uint32_t size;
} KVT_MAGMA_CFB_CTX;

typedef struct KVT_MAGMA_MAC_CTX {
    uint8_t key[KVT_MAGMA_KEY_SIZE];
    uint32_t schedule[KVT_MAGMA_KEY_WORDS];
    uint32_t s;
    uint8_t out[KVT_MAGMA_BLOCK_SIZE];
    uint8_t k1[KVT_MAGMA_BLOCK_SIZE];
    uint8_t k2[KVT_MAGMA_BLOCK_SIZE];
    uint8_t b[KVT_MAGMA_BLOCK_SIZE]; /* B_64: 0 .. 0 0x1B */
    uint8_t r[KVT_MAGMA_BLOCK_SIZE];
    uint8_t c[KVT_MAGMA_BLOCK_SIZE];
    uint8_t pending[KVT_MAGMA_BLOCK_SIZE];
    uint32_t pending_count;
    uint8_t no_full_block;
    uint8_t work[KVT_MAGMA_BLOCK_SIZE];
    uint32_t total;
    uint32_t initialized;
    uint32_t size;
} KVT_MAGMA_MAC_CTX;

/*
 * Initialization. encrypt is non-zero to encrypt, 0 to decrypt; key is 32 bytes. The context is
 * zeroed and filled; on failure it is left uninitialized. Checks, in order after the
 * known-answer test: null pointers (-1); then for CBC m = 0 or m > the largest register (-4) and
 * m not a multiple of n (-6); for CTR s = 0 or s > n (-4); for OFB and CFB s or m zero, s > n or
 * m too large (-4), m not a multiple of n (-6); for the MAC s = 0 or s > n (-4).
 *   ECB:  (ctx, encrypt, key)
 *   CBC:  (ctx, encrypt, key, iv of m bytes, m)
 *   CTR:  (ctx, encrypt, key, s, iv of n/2 bytes); the counter starts as iv || 0
 *   OFB, CFB: (ctx, encrypt, key, s, iv of m bytes, m)
 *   MAC:  (ctx, key, s)
 * Each mode has <stem>_init and <stem>_setup, the same function without the known-answer test.
 */
#define KVT_R3413_INIT_SETUP(stem, Ctx, ...)                                                                 \
    int stem##_init(Ctx *ctx, __VA_ARGS__);                                                                  \
    int stem##_setup(Ctx *ctx, __VA_ARGS__);

KVT_R3413_INIT_SETUP(kvt_kuznechik_ecb, KVT_KUZNECHIK_ECB_CTX, int encrypt, const uint8_t *key)
KVT_R3413_INIT_SETUP(kvt_kuznechik_cbc, KVT_KUZNECHIK_CBC_CTX, int encrypt, const uint8_t *key,
                     const uint8_t *iv, size_t m)
KVT_R3413_INIT_SETUP(kvt_kuznechik_ctr, KVT_KUZNECHIK_CTR_CTX, int encrypt, const uint8_t *key, size_t s,
                     const uint8_t *iv)
KVT_R3413_INIT_SETUP(kvt_kuznechik_ofb, KVT_KUZNECHIK_OFB_CTX, int encrypt, const uint8_t *key, size_t s,
                     const uint8_t *iv, size_t m)
KVT_R3413_INIT_SETUP(kvt_kuznechik_cfb, KVT_KUZNECHIK_CFB_CTX, int encrypt, const uint8_t *key, size_t s,
                     const uint8_t *iv, size_t m)
KVT_R3413_INIT_SETUP(kvt_kuznechik_mac, KVT_KUZNECHIK_MAC_CTX, const uint8_t *key, size_t s)

KVT_R3413_INIT_SETUP(kvt_magma_ecb, KVT_MAGMA_ECB_CTX, int encrypt, const uint8_t *key)
KVT_R3413_INIT_SETUP(kvt_magma_cbc, KVT_MAGMA_CBC_CTX, int encrypt, const uint8_t *key, const uint8_t *iv,
                     size_t m)
KVT_R3413_INIT_SETUP(kvt_magma_ctr, KVT_MAGMA_CTR_CTX, int encrypt, const uint8_t *key, size_t s,
                     const uint8_t *iv)
KVT_R3413_INIT_SETUP(kvt_magma_ofb, KVT_MAGMA_OFB_CTX, int encrypt, const uint8_t *key, size_t s,
                     const uint8_t *iv, size_t m)
KVT_R3413_INIT_SETUP(kvt_magma_cfb, KVT_MAGMA_CFB_CTX, int encrypt, const uint8_t *key, size_t s,
                     const uint8_t *iv, size_t m)
KVT_R3413_INIT_SETUP(kvt_magma_mac, KVT_MAGMA_MAC_CTX, const uint8_t *key, size_t s)

/*
 * Processing: (ctx, in, out, len), encrypting or decrypting by the context's direction. Returns
 * 0; -1 for a null ctx, or null in or out with len above 0; -152 when the context is not
 * initialized; ECB and CBC: -6 when len is not a multiple of n. CTR, OFB and CFB take any length.
 */
int kvt_kuznechik_ecb_update(KVT_KUZNECHIK_ECB_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);
int kvt_kuznechik_cbc_update(KVT_KUZNECHIK_CBC_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);
int kvt_kuznechik_ctr_update(KVT_KUZNECHIK_CTR_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);
int kvt_kuznechik_ofb_update(KVT_KUZNECHIK_OFB_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);
int kvt_kuznechik_cfb_update(KVT_KUZNECHIK_CFB_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);

int kvt_magma_ecb_update(KVT_MAGMA_ECB_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);
int kvt_magma_cbc_update(KVT_MAGMA_CBC_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);
int kvt_magma_ctr_update(KVT_MAGMA_CTR_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);
int kvt_magma_ofb_update(KVT_MAGMA_OFB_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);
int kvt_magma_cfb_update(KVT_MAGMA_CFB_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len);

/*
 * MAC: update adds len bytes of data (0; -1 for a null ctx or null data with len above 0; -152
 * not initialized). final writes the s-byte MAC of all data so far to out (0; -1 null; -152);
 * it changes nothing but scratch, so calling it again gives the same MAC and further updates
 * extend the message. The MAC does not depend on how the data was split over updates.
 */
int kvt_kuznechik_mac_update(KVT_KUZNECHIK_MAC_CTX *ctx, const uint8_t *data, size_t len);
int kvt_kuznechik_mac_final(KVT_KUZNECHIK_MAC_CTX *ctx, uint8_t *out);
int kvt_magma_mac_update(KVT_MAGMA_MAC_CTX *ctx, const uint8_t *data, size_t len);
int kvt_magma_mac_final(KVT_MAGMA_MAC_CTX *ctx, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST_R3413_2015_H */
