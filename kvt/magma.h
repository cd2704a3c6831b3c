/*
 * Magma block cipher of GOST R 34.12-2015, section 5 (RFC 8891): 64-bit block, 256-bit key. It
 * runs the 32 rounds of GOST 28147-89 with the substitution of id-tc26-gost-28147-param-Z.
 *
 * Byte order: keys and blocks are byte strings in the order in which GOST R 34.12-2015 and
 * RFC 8891 print them (byte 0 is the most significant byte of the printed number). This differs
 * from the little-endian words of GOST 28147-89.
 *
 * Every function returns 0 on success or KVT_ERR_ARG (-1) for a null argument, and prints
 * nothing. Key words belong to the caller, who wipes them (kvt_wipe) when done. Reentrant; the
 * table is read-only.
 */
#ifndef KVT_MAGMA_H
#define KVT_MAGMA_H

#include <stddef.h>
#include <stdint.h>

#include "kvt_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_MAGMA_BLOCK_SIZE 8
#define KVT_MAGMA_KEY_SIZE 32
#define KVT_MAGMA_KEY_WORDS 8

/*
 * magma_expand_key writes the key words K1..K8 of the 32-byte key to key_words: Ki is read
 * big-endian from key bytes 4(i-1) .. 4(i-1)+3 (GOST R 34.12-2015, 5.3).
 */
int magma_expand_key(const uint8_t *key, uint32_t *key_words);

/* magma_encrypt_block encrypts the 8-byte block in into out; in and out may be the same. */
int magma_encrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *key_words);

/* magma_decrypt_block decrypts the 8-byte block in into out; in and out may be the same. */
int magma_decrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *key_words);

#ifdef __cplusplus
}
#endif

#endif /* KVT_MAGMA_H */
