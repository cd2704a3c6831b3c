/*
 * Digests of the engine "gost": GOST R 34.11-94 with the CryptoPro parameter set (RFC 4357 11.2,
 * "md_gost94"), GOST R 34.11-2012 with 256-bit and 512-bit results (RFC 6986, "md_gost12_256",
 * "md_gost12_512"), as the crypto library's digest records over the hash functions of the core.
 */
#ifndef KVT_GOST3411_2012_H
#define KVT_GOST3411_2012_H

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_md_gost94, kvt_md_gost12_256 and kvt_md_gost12_512 return the digest record of
 * md_gost94 (32-byte result, 32-byte block), md_gost12_256 (32, 64) and md_gost12_512 (64, 64).
 * Each record is built at the first call and lives for the whole process; the caller must not
 * free it. Null only when memory ran out at that first call. Safe from any thread.
 */
const EVP_MD *kvt_md_gost94(void);
const EVP_MD *kvt_md_gost12_256(void);
const EVP_MD *kvt_md_gost12_512(void);

/*
 * Operations of the records on the library's digest context, whose per-context data is the hash
 * context. Each returns 1 on success, 0 after a line on standard error. Init (re)starts the hash
 * and needs the per-context data the library allocates; update with zero bytes does nothing;
 * final with a null output returns 1 and leaves the hash unfinished; copy gives to the
 * destination its own copy of the source's state; cleanup leaves a freshly initialised context
 * (nothing of the message remains in it), and does nothing for a context without data.
 */
int kvt_digest_94_init(EVP_MD_CTX *ctx);
int kvt_digest_94_update(EVP_MD_CTX *ctx, const void *data, size_t count);
int kvt_digest_94_final(EVP_MD_CTX *ctx, unsigned char *md);
int kvt_digest_94_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from);
int kvt_digest_94_cleanup(EVP_MD_CTX *ctx);

int kvt_digest_256_init(EVP_MD_CTX *ctx);
int kvt_digest_256_update(EVP_MD_CTX *ctx, const void *data, size_t count);
int kvt_digest_256_final(EVP_MD_CTX *ctx, unsigned char *md);
int kvt_digest_256_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from);
int kvt_digest_256_cleanup(EVP_MD_CTX *ctx);

int kvt_digest_512_init(EVP_MD_CTX *ctx);
int kvt_digest_512_update(EVP_MD_CTX *ctx, const void *data, size_t count);
int kvt_digest_512_final(EVP_MD_CTX *ctx, unsigned char *md);
int kvt_digest_512_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from);
int kvt_digest_512_cleanup(EVP_MD_CTX *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST3411_2012_H */
