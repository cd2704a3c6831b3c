/*
 * Kuznyechik block cipher of GOST R 34.12-2015, section 4 (RFC 7801): 128-bit block, 256-bit key.
 *
 * Byte order: keys and blocks are byte strings in the order in which GOST R 34.12-2015 and
 * RFC 7801 print them (byte 0 is the most significant byte of the printed number).
 *
 * Every function returns 0 on success or KVT_ERR_ARG (-1) for a null argument, and prints
 * nothing. Round keys belong to the caller, who wipes them (kvt_wipe) when done. Reentrant; the
 * tables are read-only.
 */
#ifndef KVT_KUZNECHIK_H
#define KVT_KUZNECHIK_H

#include <stddef.h>
#include <stdint.h>

#include "kvt_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_KUZNECHIK_BLOCK_SIZE 16
#define KVT_KUZNECHIK_KEY_SIZE 32
/* Ten 16-byte round keys. */
#define KVT_KUZNECHIK_ROUND_KEYS_SIZE 160

/*
 * kuznechik_expand_key writes the encryption round keys K1..K10 of the 32-byte key to
 * round_keys (160 bytes, K1 first). round_keys may overlap nothing else.
 */
int kuznechik_expand_key(const uint8_t *key, uint8_t *round_keys);

/*
 * kuznechik_expand_key_dec writes the decryption round keys of the 32-byte key to round_keys
 * (160 bytes): K1, L^-1(K2) .. L^-1(K9), K10, the form kuznechik_decrypt_block takes.
 */
int kuznechik_expand_key_dec(const uint8_t *key, uint8_t *round_keys);

/* kuznechik_encrypt_block encrypts the 16-byte block in into out; in and out may be the same. */
int kuznechik_encrypt_block(const uint8_t *in, uint8_t *out, const uint8_t *round_keys);

/*
 * kuznechik_decrypt_block decrypts the 16-byte block in into out with the round keys of
 * kuznechik_expand_key_dec; in and out may be the same.
 */
int kuznechik_decrypt_block(const uint8_t *in, uint8_t *out, const uint8_t *round_keys);

#ifdef __cplusplus
}
#endif

#endif /* KVT_KUZNECHIK_H */
