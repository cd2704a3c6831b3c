/*
 * GOST R 34.11-2012 hash function ("Streebog", RFC 6986) with 256-bit and 512-bit digests.
 *
 * Byte order: messages and digests are byte strings in memory order. RFC 6986 prints its example
 * messages and hash codes as big-endian numbers, so their byte strings appear reversed there: the
 * message M1 of RFC 6986, section 10.1 begins with the byte 0x30 here, and its 512-bit digest with
 * the bytes 1b 54.
 *
 * Every function returns 0 on success and a negative code on failure (KVT_ERR_ARG, -1, for a bad
 * argument; GOSTR3411_2012_ERR_SIZE, -2, for a fixed-size call on a context of the other size).
 * Nothing is printed. All functions are reentrant; the tables are read-only.
 */
#ifndef KVT_GOST_R3411_2012_H
#define KVT_GOST_R3411_2012_H

#include <stddef.h>
#include <stdint.h>

#include "kvt_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* A 256-bit (resp. 512-bit) Update or Final was given a context of the other digest size. */
    GOSTR3411_2012_ERR_SIZE = -2
};

/*
 * Hash context, caller-owned plain memory (it may be copied with memcpy to fork a hash). h, N and
 * sigma are 512-bit numbers held as eight 64-bit words, least significant first; on a
 * little-endian machine their memory is the 64-byte strings of the standard.
 */
typedef struct GOSTR3411_2012_CTX {
    uint32_t digest_size; /* 32 or 64 (bytes) */
    uint8_t buffer[64];   /* message bytes not yet processed */
    uint32_t count;       /* number of buffered bytes, 0 to 63 */
    uint64_t h[8];        /* chaining value */
    uint64_t N[8];        /* number of message bits processed, modulo 2^512 */
    uint64_t sigma[8];    /* sum of the processed blocks, modulo 2^512 */
} GOSTR3411_2012_CTX;

/*
 * GOSTR3411_2012_Init starts a hash with a digest of digest_size bytes (32 or 64). Returns 0, or
 * KVT_ERR_ARG for a null context or another size. The context is overwritten entirely.
 */
int GOSTR3411_2012_Init(GOSTR3411_2012_CTX *ctx, unsigned int digest_size);

/* GOSTR3411_2012_256_Init and GOSTR3411_2012_512_Init: Init with size 32 or 64. */
int GOSTR3411_2012_256_Init(GOSTR3411_2012_CTX *ctx);
int GOSTR3411_2012_512_Init(GOSTR3411_2012_CTX *ctx);

/*
 * GOSTR3411_2012_Update hashes len more bytes of data. Returns 0 (also for len 0, when data may
 * be null), or KVT_ERR_ARG for a null context or null data with len above 0. Splitting a message
 * over any number of Updates gives the same digest.
 */
int GOSTR3411_2012_Update(GOSTR3411_2012_CTX *ctx, const uint8_t *data, size_t len);

/*
 * GOSTR3411_2012_256_Update and GOSTR3411_2012_512_Update: Update on a context that must have
 * been initialized for 32 (resp. 64) bytes; GOSTR3411_2012_ERR_SIZE otherwise.
 */
int GOSTR3411_2012_256_Update(GOSTR3411_2012_CTX *ctx, const uint8_t *data, size_t len);
int GOSTR3411_2012_512_Update(GOSTR3411_2012_CTX *ctx, const uint8_t *data, size_t len);

/*
 * GOSTR3411_2012_Final writes the digest (the context's digest size, 32 or 64 bytes) to out.
 * Returns 0, or KVT_ERR_ARG for a null context or output. The context is not reset: a new hash
 * needs a new Init. The caller wipes the context when the message was secret.
 */
int GOSTR3411_2012_Final(GOSTR3411_2012_CTX *ctx, uint8_t *out);

/* GOSTR3411_2012_256_Final and GOSTR3411_2012_512_Final: Final with the size check of Update. */
int GOSTR3411_2012_256_Final(GOSTR3411_2012_CTX *ctx, uint8_t *out);
int GOSTR3411_2012_512_Final(GOSTR3411_2012_CTX *ctx, uint8_t *out);

/*
 * GOSTR3411_2012_Transform hashes len bytes of data in one call into out (digest_size bytes).
 * Returns 0; KVT_ERR_ARG for a size other than 32 or 64, null data with len above 0 or a null
 * output. out may overlap data. The working context is wiped.
 */
int GOSTR3411_2012_Transform(unsigned int digest_size, const uint8_t *data, size_t len, uint8_t *out);

/* GOSTR3411_2012_256_Transform: Transform with digest size 32 (out holds 32 bytes). */
int GOSTR3411_2012_256_Transform(const uint8_t *data, size_t len, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST_R3411_2012_H */
