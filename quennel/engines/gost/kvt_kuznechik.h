/*
 * Kuznyechik (GOST R 34.12-2015, RFC 7801) in the engine "gost": the five modes of
 * GOST R 34.13-2015 as ciphers "kuznechik-ecb", "-cbc", "-ctr", "-ofb", "-cfb" (the library
 * spells them "kuznyechik-..."; both names find them) and the MAC "kuznechik-mac" (GOST R
 * 34.13-2015 5.6, 8 bytes) as a digest whose key is set by control. Legacy records of the crypto
 * library (OpenSSL 3.0): key length 32, block size 1, custom IV, init called also without a key,
 * no padding, random keys by control. Each keyed init runs the core's known-answer test of the
 * mode first (once per process). Failures return 0 after one line on standard error.
 *
 * The declarations come from KVT_R3413_CIPHER_DECLS, which kvt_magma.h uses for Magma:
 *  - kvt_cipher_<name>_ecb ... _cfb, kvt_md_<name>_mac: the records (built at the first call,
 *    kept for the process, never freed by the caller; null only when memory ran out). IV
 *    lengths: Kuznyechik 0 (ECB), 16 (CBC, OFB, CFB), 8 (CTR); Magma 0, 8, 4.
 *  - kvt_<name>_cipher_init_<mode> (ctx, key or null, IV or null, encrypt flag) → 1 or 0: an IV
 *    given (not in ECB) becomes the initial IV: the record's IV length of it, or in CBC, OFB and
 *    CFB the IV-length override's when one is set (the register length m; the caller's IV must
 *    be that long). With a key the mode context is keyed; without one a context keyed before
 *    restarts under its key with the new IV; an unkeyed one stays unkeyed.
 *  - kvt_<name>_update (ctx, out, in, len) → 1 or 0: processes len bytes (out may be in); a null
 *    out does nothing. ECB and CBC take whole blocks only. Fails on an unkeyed context.
 *  - kvt_<name>_cleanup → 1: wipes the per-context data (0 for a record of another mode).
 *  - kvt_<name>_ctrl (ctx, code, number, pointer): EVP_CTRL_RAND_KEY (32 random bytes; 1 or -1),
 *    EVP_CTRL_PBE_PRF_NID (the engine's PBE PRF NID at the int pointer; 1, 0 for null),
 *    KVT_CTRL_SET_KEY (the IV-length override, 16 to 32 for Kuznyechik, 8 to 32 for Magma; 1,
 *    or 0 outside), anything else -1.
 *  - <name>_set_asn1_parameters, <name>_get_asn1_parameters: Gost28147-89-Parameters with the
 *    record's IV length of the initial IV and the block cipher's own object as parameter set
 *    (ignored when read); 1 or 0.
 *  - kvt_<name>_mac_md_init, _update, _final, _cleanup and kvt_<name>_mac_ctrl: the MAC's digest
 *    operations. Init keys the MAC from the key set by KVT_CTRL_SET_KEY (arg 32; anything else
 *    fails), or without a key only returns 1 (update then fails). KVT_CTRL_GET_MODE stores the
 *    key length 32. Copy is kvt_mac_md_copy (kvt_gost28147.h).
 */
#ifndef KVT_KUZNECHIK_ENGINE_H
#define KVT_KUZNECHIK_ENGINE_H

#include <stddef.h>

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_R3413_CIPHER_DECLS(name)                                                                         \
    const EVP_CIPHER *kvt_cipher_##name##_ecb(void);                                                         \
    const EVP_CIPHER *kvt_cipher_##name##_cbc(void);                                                         \
    const EVP_CIPHER *kvt_cipher_##name##_ctr(void);                                                         \
    const EVP_CIPHER *kvt_cipher_##name##_ofb(void);                                                         \
    const EVP_CIPHER *kvt_cipher_##name##_cfb(void);                                                         \
    const EVP_MD *kvt_md_##name##_mac(void);                                                                 \
    int kvt_##name##_cipher_init_ecb(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, \
                                     int enc);                                                               \
    int kvt_##name##_cipher_init_cbc(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, \
                                     int enc);                                                               \
    int kvt_##name##_cipher_init_ctr(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, \
                                     int enc);                                                               \
    int kvt_##name##_cipher_init_ofb(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, \
                                     int enc);                                                               \
    int kvt_##name##_cipher_init_cfb(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, \
                                     int enc);                                                               \
    int kvt_##name##_update(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);   \
    int kvt_##name##_cleanup(EVP_CIPHER_CTX *ctx);                                                           \
    int kvt_##name##_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);                                \
    int name##_set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type);                                    \
    int name##_get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type);                                    \
    int kvt_##name##_mac_md_init(EVP_MD_CTX *ctx);                                                           \
    int kvt_##name##_mac_md_update(EVP_MD_CTX *ctx, const void *data, size_t count);                         \
    int kvt_##name##_mac_md_final(EVP_MD_CTX *ctx, unsigned char *md);                                       \
    int kvt_##name##_mac_md_cleanup(EVP_MD_CTX *ctx);                                                        \
    int kvt_##name##_mac_ctrl(EVP_MD_CTX *ctx, int type, int arg, void *ptr);

KVT_R3413_CIPHER_DECLS(kuznechik)

#ifdef __cplusplus
}
#endif

#endif /* KVT_KUZNECHIK_ENGINE_H */
