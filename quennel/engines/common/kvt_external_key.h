/*
 * GOST keys whose private part lives outside the process (a PKCS#11 token, the provider): keys of
 * the library's GOST types whose record holds key type, parameter set, public key and key
 * identifier, no private key, and the signing hook that signs where the key lives. The engines
 * "pkcs11" and "mscryptoapi" and the signing toolkit build such keys here and know them again by
 * their hook.
 */
#ifndef KVT_EXTERNAL_KEY_H
#define KVT_EXTERNAL_KEY_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include "engines/gost/kvt_gost3410_2012_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_external_gost_key_new returns a new key of type key_nid (GOST R 34.10-2001, 2012 256 or
 * 512) on parameter set param_nid with the public key (x || y, little-endian halves, 64 bytes for
 * 256-bit keys, 128 for 512-bit ones; the point must lie on the curve), the key identifier key_id
 * (20 bytes; null: the SHA-1 of the public key's OCTET STRING) and the signing hook sign_cb with
 * its context and free function. The key owns sign_ctx from then on and releases it with
 * sign_ctx_free when it is freed. On failure it returns null after a line on standard error naming
 * fn, and sign_ctx stays the caller's.
 */
EVP_PKEY *kvt_external_gost_key_new(int key_nid, int param_nid, const uint8_t *public_key,
                                    size_t public_key_len, const uint8_t *key_id,
                                    kvt_gost2012_sign_cb sign_cb, void *sign_ctx,
                                    kvt_gost2012_sign_ctx_free sign_ctx_free, const char *fn);

/*
 * kvt_external_gost_key_new_named is kvt_external_gost_key_new for a key that takes the ASN.1 key
 * method an engine of the library's list offers for key_nid under the PEM name pem_name (the key
 * then holds a functional reference to that engine). When no engine offers it, the key takes the
 * GOST type's method, as kvt_external_gost_key_new gives it.
 */
EVP_PKEY *kvt_external_gost_key_new_named(const char *pem_name, int key_nid, int param_nid,
                                          const uint8_t *public_key, size_t public_key_len,
                                          const uint8_t *key_id, kvt_gost2012_sign_cb sign_cb, void *sign_ctx,
                                          kvt_gost2012_sign_ctx_free sign_ctx_free, const char *fn);

/*
 * kvt_external_gost_key_ctx returns the hook context of a GOST key whose signing hook is sign_cb,
 * or null for a key with another hook, without hook, or of another type. The context belongs to
 * the key.
 */
void *kvt_external_gost_key_ctx(const EVP_PKEY *pkey, kvt_gost2012_sign_cb sign_cb);

/*
 * kvt_external_gost_key_is returns 1 for a GOST key that signs through a hook (its private part
 * lives outside the process), else 0.
 */
int kvt_external_gost_key_is(const EVP_PKEY *pkey);

#ifdef __cplusplus
}
#endif

#endif /* KVT_EXTERNAL_KEY_H */
