/*
 * HMAC_GOSTR3411_2012_256 and KDF_GOSTR3411_2012_256 of RFC 7836, sections 4.1.1 and 4.5: HMAC
 * (RFC 2104, block size 64 bytes) over the 256-bit GOST R 34.11-2012 hash, and the key derivation
 * function built on it.
 *
 * Both functions return 0 on success, KVT_ERR_ARG (-1) for a bad argument, or the code of a
 * failing hash step. They keep nothing: the padded key blocks, the inner digest and the hash
 * contexts live on the stack and are wiped before returning. Reentrant; nothing is printed.
 */
#ifndef KVT_GOST_R3411_2012_HMAC_H
#define KVT_GOST_R3411_2012_HMAC_H

#include <stddef.h>
#include <stdint.h>

#include "kvt_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * GOSTR3411_2012_HMAC writes HMAC_GOSTR3411_2012_256(key, data) (32 bytes) to out. A key longer
 * than 64 bytes is replaced by its 256-bit digest. Returns 0; KVT_ERR_ARG for null data with
 * data_len above 0, a null key with key_len above 0, or a null output. out may overlap data or
 * key.
 */
int GOSTR3411_2012_HMAC(const uint8_t *data, size_t data_len, const uint8_t *key, size_t key_len,
                        uint8_t *out);

/*
 * GOSTR3411_2012_256_KDF writes KDF_GOSTR3411_2012_256(key, label, seed) =
 * HMAC(key, 01 || label || 00 || seed || 01 || 00) (32 bytes) to out. The key must be 32 bytes.
 * Returns 0; KVT_ERR_ARG for a null key, a key_len other than 32, a null output, or a null label
 * or seed with a length above 0. Label and seed are fed to the hash in place (nothing is copied
 * or allocated). out may overlap any input.
 */
int GOSTR3411_2012_256_KDF(const uint8_t *key, size_t key_len, const uint8_t *label, size_t label_len,
                           const uint8_t *seed, size_t seed_len, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST_R3411_2012_HMAC_H */
