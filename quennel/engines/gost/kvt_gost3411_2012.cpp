/*
 * Digests of the engine "gost": GOST R 34.11-94 (RFC 5831) with id-GostR3411-94-CryptoProParamSet
 * (RFC 4357, 11.2) and GOST R 34.11-2012 (RFC 6986) with 256-bit and 512-bit results, as legacy
 * digest records (EVP_MD_meth) of the crypto library over the core's hash functions.
 */
#include "kvt_gost3411_2012.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "gostr3411_94.h"
#include "hash_low/gost_r3411_2012.h"

namespace
{

/* DER of id-GostR3411-94-CryptoProParamSet, 1.2.643.2.2.30.1. */
constexpr uint8_t kCryptoProParamSetDer[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};

/* What differs between the three digests: the core's functions, sizes and messages. */
struct Gost94 {
    using Ctx = GOSTR3411_94_CTX;
    static constexpr int nid = NID_id_GostR3411_94;
    static constexpr int result_size = GOSTR3411_94_DIGEST_SIZE;
    static constexpr int block_size = GOSTR3411_94_BLOCK_SIZE;
    static int init(Ctx *c)
    {
        return GOSTR3411_94_Init(c, kCryptoProParamSetDer, sizeof kCryptoProParamSetDer);
    }
    static int update(Ctx *c, const uint8_t *d, size_t n) { return GOSTR3411_94_Update(c, d, n); }
    static int finish(Ctx *c, uint8_t *out) { return GOSTR3411_94_Final(c, out); }
    static constexpr const char *init_failed = "GOSTR3411_94_Init failed, rc = 0x%x\n";
    static constexpr const char *update_failed = "GOSTR3411_94_Update failed, rc = 0x%x\n";
    static constexpr const char *final_failed = "GOSTR3411_94_Final failed, rc = 0x%x\n";
    static constexpr const char *copy_failed = "kvt_digest_94_copy: kvt_digest_94_init failed, rc = 0x%x\n";
    static constexpr const char *cleanup_failed =
        "kvt_digest_94_cleanup: kvt_digest_94_init failed, rc = 0x%x\n";
};

struct Gost256 {
    using Ctx = GOSTR3411_2012_CTX;
    static constexpr int nid = NID_id_GostR3411_2012_256;
    static constexpr int result_size = 32;
    static constexpr int block_size = 64;
    static int init(Ctx *c) { return GOSTR3411_2012_256_Init(c); }
    static int update(Ctx *c, const uint8_t *d, size_t n) { return GOSTR3411_2012_256_Update(c, d, n); }
    static int finish(Ctx *c, uint8_t *out) { return GOSTR3411_2012_256_Final(c, out); }
    static constexpr const char *init_failed = "GOSTR3411_2012_256_Init failed, rc = 0x%x\n";
    static constexpr const char *update_failed = "GOSTR3411_256_Update failed, rc = 0x%x\n";
    static constexpr const char *final_failed = "GOSTR3411_2012_256_Final failed, rc = 0x%x\n";
    static constexpr const char *copy_failed = "kvt_digest_256_copy: kvt_digest_256_init failed, rc = 0x%x\n";
    static constexpr const char *cleanup_failed =
        "kvt_digest_256_cleanup: kvt_digest_256_init failed, rc = 0x%x\n";
};

struct Gost512 {
    using Ctx = GOSTR3411_2012_CTX;
    static constexpr int nid = NID_id_GostR3411_2012_512;
    static constexpr int result_size = 64;
    static constexpr int block_size = 64;
    static int init(Ctx *c) { return GOSTR3411_2012_512_Init(c); }
    static int update(Ctx *c, const uint8_t *d, size_t n) { return GOSTR3411_2012_512_Update(c, d, n); }
    static int finish(Ctx *c, uint8_t *out) { return GOSTR3411_2012_512_Final(c, out); }
    static constexpr const char *init_failed = "GOSTR3411_2012_512_Init failed, rc = 0x%x\n";
    static constexpr const char *update_failed = "GOSTR3411_2012_512_Update failed, rc = 0x%x\n";
    static constexpr const char *final_failed = "GOSTR3411_2012_512_Final failed, rc = 0x%x\n";
    static constexpr const char *copy_failed = "kvt_digest_512_copy: kvt_digest_512_init failed, rc = 0x%x\n";
    static constexpr const char *cleanup_failed =
        "kvt_digest_512_cleanup: kvt_digest_512_init failed, rc = 0x%x\n";
};

template <class H> typename H::Ctx *hash_ctx(const EVP_MD_CTX *ctx)
{
    return static_cast<typename H::Ctx *>(EVP_MD_CTX_md_data(ctx));
}

/*
 * Zeroes the hash context and starts a hash; the library allocates the per-context data before
 * it calls init, so a missing one is a failure here. Returns the core's code (0 on success).
 */
template <class H> int start(EVP_MD_CTX *ctx)
{
    typename H::Ctx *h = hash_ctx<H>(ctx);
    if (h == nullptr) {
        return KVT_ERR_ARG;
    }
    OPENSSL_cleanse(h, sizeof *h);
    return H::init(h);
}

template <class H> int digest_init(EVP_MD_CTX *ctx)
{
    const int rc = start<H>(ctx);
    if (rc != 0) {
        std::fprintf(stderr, H::init_failed, static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

template <class H> int digest_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    if (count == 0) {
        return 1;
    }
    const int rc = H::update(hash_ctx<H>(ctx), static_cast<const uint8_t *>(data), count);
    if (rc != 0) {
        std::fprintf(stderr, H::update_failed, static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

template <class H> int digest_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    if (md == nullptr) {
        return 1;
    }
    const int rc = H::finish(hash_ctx<H>(ctx), md);
    if (rc != 0) {
        std::fprintf(stderr, H::final_failed, static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

template <class H> int digest_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    typename H::Ctx *dst = hash_ctx<H>(to);
    const typename H::Ctx *src = hash_ctx<H>(from);
    if (dst == src) {
        return 1;
    }
    const int rc = start<H>(to);
    if (rc != 0 || src == nullptr) {
        std::fprintf(stderr, H::copy_failed, static_cast<unsigned>(rc));
        return 0;
    }
    std::memcpy(dst, src, sizeof *dst);
    return 1;
}

template <class H> int digest_cleanup(EVP_MD_CTX *ctx)
{
    /* Contexts that never hashed (EVP_MD_CTX_FLAG_NO_INIT, as HMAC keys use) have no data. */
    if (hash_ctx<H>(ctx) == nullptr) {
        return 1;
    }
    const int rc = start<H>(ctx);
    if (rc != 0) {
        std::fprintf(stderr, H::cleanup_failed, static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

/*
 * A digest record with no public-key type and no flags: signing with GOST keys goes through the
 * keys' own methods.
 */
EVP_MD *make_md(int nid, int result_size, int block_size, int ctx_size, int (*init)(EVP_MD_CTX *),
                int (*update)(EVP_MD_CTX *, const void *, size_t),
                int (*finish)(EVP_MD_CTX *, unsigned char *), int (*copy)(EVP_MD_CTX *, const EVP_MD_CTX *),
                int (*cleanup)(EVP_MD_CTX *))
{
    EVP_MD *md = EVP_MD_meth_new(nid, NID_undef);
    if (md == nullptr) {
        return nullptr;
    }
    if (!EVP_MD_meth_set_result_size(md, result_size) || !EVP_MD_meth_set_input_blocksize(md, block_size) ||
        !EVP_MD_meth_set_app_datasize(md, ctx_size) || !EVP_MD_meth_set_flags(md, 0) ||
        !EVP_MD_meth_set_init(md, init) || !EVP_MD_meth_set_update(md, update) ||
        !EVP_MD_meth_set_final(md, finish) || !EVP_MD_meth_set_copy(md, copy) ||
        !EVP_MD_meth_set_cleanup(md, cleanup)) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

} // namespace

/* The five operations of one digest under their exported names. */
#define KVT_DIGEST_OPERATIONS(size, H)                                                                       \
    int kvt_digest_##size##_init(EVP_MD_CTX *ctx)                                                            \
    {                                                                                                        \
        return digest_init<H>(ctx);                                                                          \
    }                                                                                                        \
    int kvt_digest_##size##_update(EVP_MD_CTX *ctx, const void *data, size_t count)                          \
    {                                                                                                        \
        return digest_update<H>(ctx, data, count);                                                           \
    }                                                                                                        \
    int kvt_digest_##size##_final(EVP_MD_CTX *ctx, unsigned char *md)                                        \
    {                                                                                                        \
        return digest_final<H>(ctx, md);                                                                     \
    }                                                                                                        \
    int kvt_digest_##size##_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)                                     \
    {                                                                                                        \
        return digest_copy<H>(to, from);                                                                     \
    }                                                                                                        \
    int kvt_digest_##size##_cleanup(EVP_MD_CTX *ctx)                                                         \
    {                                                                                                        \
        return digest_cleanup<H>(ctx);                                                                       \
    }

extern "C" {

KVT_DIGEST_OPERATIONS(94, Gost94)
KVT_DIGEST_OPERATIONS(256, Gost256)
KVT_DIGEST_OPERATIONS(512, Gost512)

const EVP_MD *kvt_md_gost94(void)
{
    static EVP_MD *const md =
        make_md(Gost94::nid, Gost94::result_size, Gost94::block_size, sizeof(Gost94::Ctx), kvt_digest_94_init,
                kvt_digest_94_update, kvt_digest_94_final, kvt_digest_94_copy, kvt_digest_94_cleanup);
    return md;
}

const EVP_MD *kvt_md_gost12_256(void)
{
    static EVP_MD *const md = make_md(Gost256::nid, Gost256::result_size, Gost256::block_size,
                                      sizeof(Gost256::Ctx), kvt_digest_256_init, kvt_digest_256_update,
                                      kvt_digest_256_final, kvt_digest_256_copy, kvt_digest_256_cleanup);
    return md;
}

const EVP_MD *kvt_md_gost12_512(void)
{
    static EVP_MD *const md = make_md(Gost512::nid, Gost512::result_size, Gost512::block_size,
                                      sizeof(Gost512::Ctx), kvt_digest_512_init, kvt_digest_512_update,
                                      kvt_digest_512_final, kvt_digest_512_copy, kvt_digest_512_cleanup);
    return md;
}

} // extern "C"
