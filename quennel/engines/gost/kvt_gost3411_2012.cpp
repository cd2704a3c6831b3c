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

#include "engines/common/engine_log.h"
#include "gostr3411_94.h"
#include "hash_low/gost_r3411_2012.h"
#include "kvt_gost28147.h"

namespace
{

/* DER of id-GostR3411-94-CryptoProParamSet, 1.2.643.2.2.30.1. */
constexpr uint8_t kCryptoProParamSetDer[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};

/* What differs between the three digests: the core's functions, sizes and messages. */
struct Gost94 {
    using Ctx = GOSTR3411_94_CTX;
    // NID the digest record is built with in kvt_make_md; it is the identifier the crypto library
    // knows this digest by.
    static constexpr int nid = NID_id_GostR3411_94;
    static constexpr int result_size = GOSTR3411_94_DIGEST_SIZE;
    static constexpr int block_size = GOSTR3411_94_BLOCK_SIZE;
    // Starts GOST R 34.11-94 with the whole DER of id-GostR3411-94-CryptoProParamSet, its length
    // taken by sizeof. The core picks its parameter set from that encoded identifier, not from a
    // default.
    static int init(Ctx *c)
    {
        return GOSTR3411_94_Init(c, kCryptoProParamSetDer, sizeof kCryptoProParamSetDer);
    }
    static int update(Ctx *c, const uint8_t *d, size_t n) { return GOSTR3411_94_Update(c, d, n); }
    static int finish(Ctx *c, uint8_t *out) { return GOSTR3411_94_Final(c, out); }
    // Each message is passed to engine_log_line with one unsigned argument, the core's code. It
    // must therefore keep exactly one %x conversion and no other.
    static constexpr const char *init_failed = "GOSTR3411_94_Init failed, rc = 0x%x";
    static constexpr const char *update_failed = "GOSTR3411_94_Update failed, rc = 0x%x";
    static constexpr const char *final_failed = "GOSTR3411_94_Final failed, rc = 0x%x";
    static constexpr const char *copy_failed = "kvt_digest_94_copy: kvt_digest_94_init failed, rc = 0x%x";
    static constexpr const char *cleanup_failed =
        "kvt_digest_94_cleanup: kvt_digest_94_init failed, rc = 0x%x";
};

// Gost256 and Gost512 share the context type GOSTR3411_2012_CTX. They differ in their core
// functions and result size (32 against 64 bytes); both use a 64-byte block.
struct Gost256 {
    using Ctx = GOSTR3411_2012_CTX;
    static constexpr int nid = NID_id_GostR3411_2012_256;
    static constexpr int result_size = 32;
    static constexpr int block_size = 64;
    static int init(Ctx *c) { return GOSTR3411_2012_256_Init(c); }
    static int update(Ctx *c, const uint8_t *d, size_t n) { return GOSTR3411_2012_256_Update(c, d, n); }
    static int finish(Ctx *c, uint8_t *out) { return GOSTR3411_2012_256_Final(c, out); }
    static constexpr const char *init_failed = "GOSTR3411_2012_256_Init failed, rc = 0x%x";
    static constexpr const char *update_failed = "GOSTR3411_256_Update failed, rc = 0x%x";
    static constexpr const char *final_failed = "GOSTR3411_2012_256_Final failed, rc = 0x%x";
    static constexpr const char *copy_failed = "kvt_digest_256_copy: kvt_digest_256_init failed, rc = 0x%x";
    static constexpr const char *cleanup_failed =
        "kvt_digest_256_cleanup: kvt_digest_256_init failed, rc = 0x%x";
};

struct Gost512 {
    using Ctx = GOSTR3411_2012_CTX;
    static constexpr int nid = NID_id_GostR3411_2012_512;
    static constexpr int result_size = 64;
    static constexpr int block_size = 64;
    static int init(Ctx *c) { return GOSTR3411_2012_512_Init(c); }
    static int update(Ctx *c, const uint8_t *d, size_t n) { return GOSTR3411_2012_512_Update(c, d, n); }
    static int finish(Ctx *c, uint8_t *out) { return GOSTR3411_2012_512_Final(c, out); }
    static constexpr const char *init_failed = "GOSTR3411_2012_512_Init failed, rc = 0x%x";
    static constexpr const char *update_failed = "GOSTR3411_2012_512_Update failed, rc = 0x%x";
    static constexpr const char *final_failed = "GOSTR3411_2012_512_Final failed, rc = 0x%x";
    static constexpr const char *copy_failed = "kvt_digest_512_copy: kvt_digest_512_init failed, rc = 0x%x";
    static constexpr const char *cleanup_failed =
        "kvt_digest_512_cleanup: kvt_digest_512_init failed, rc = 0x%x";
};

// The per-context data of ctx, which the library allocates with the size kvt_make_md was given
// (sizeof(H::Ctx)). It is null for a context that has none.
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
    // Without per-context data there is nothing to hash into. KVT_ERR_ARG is returned, and
    // digest_init turns it into 0.
    typename H::Ctx *h = hash_ctx<H>(ctx);
    if (h == nullptr) {
        return KVT_ERR_ARG;
    }
    // The whole context is wiped before init. A restart, a copy destination or a cleaned-up
    // context therefore holds nothing of an earlier message, whatever fields init itself writes.
    OPENSSL_cleanse(h, sizeof *h);
    return H::init(h);
}

// Maps the core's convention (0 on success) to the library's (1 on success, 0 on failure). On
// failure the code is logged in hex; for example, a code of 5 logs "... rc = 0x5".
template <class H> int digest_init(EVP_MD_CTX *ctx)
{
    const int rc = start<H>(ctx);
    if (rc != 0) {
        engine_log_line(H::init_failed, static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

template <class H> int digest_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    // A zero-length update returns before the core is called, so data may then be null.
    if (count == 0) {
        return 1;
    }
    // Data goes straight into the running hash. Calls may follow in any split; 10 bytes then 20
    // bytes hash the same as 30 bytes at once.
    const int rc = H::update(hash_ctx<H>(ctx), static_cast<const uint8_t *>(data), count);
    if (rc != 0) {
        engine_log_line(H::update_failed, static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

template <class H> int digest_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    // A null output returns success without finishing, and the hash state stays as it was.
    if (md == nullptr) {
        return 1;
    }
    // The core writes H::result_size bytes into md: 32 for md_gost94 and md_gost12_256, 64 for
    // md_gost12_512.
    const int rc = H::finish(hash_ctx<H>(ctx), md);
    if (rc != 0) {
        engine_log_line(H::final_failed, static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

template <class H> int digest_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    typename H::Ctx *dst = hash_ctx<H>(to);
    const typename H::Ctx *src = hash_ctx<H>(from);
    // Equal pointers mean copying a context onto itself, or both contexts have no data. Both
    // return 1 and change nothing.
    if (dst == src) {
        return 1;
    }
    // Restarting the destination first checks that it has data and clears it. If to has no data,
    // start fails and the copy returns 0.
    const int rc = start<H>(to);
    if (rc != 0 || src == nullptr) {
        engine_log_line(H::copy_failed, static_cast<unsigned>(rc));
        return 0;
    }
    // The destination is overwritten with the source's state as it stands. Updates to either
    // context afterwards go to that context alone.
    std::memcpy(dst, src, sizeof *dst);
    return 1;
}

// Cleanup restarts the hash instead of only zeroing. The context is then wiped and also ready for
// use, as after init.
template <class H> int digest_cleanup(EVP_MD_CTX *ctx)
{
    /* Contexts that never hashed (EVP_MD_CTX_FLAG_NO_INIT, as HMAC keys use) have no data. */
    if (hash_ctx<H>(ctx) == nullptr) {
        return 1;
    }
    // start cleanses the context before init, so no message bytes survive the cleanup.
    const int rc = start<H>(ctx);
    if (rc != 0) {
        engine_log_line(H::cleanup_failed, static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

} // namespace

/*
 * The five operations of one digest under their exported names, and its record, built at the
 * first call.
 */
#define KVT_DIGEST_RECORD(record, size, H)                                                                   \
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
    }                                                                                                        \
    const EVP_MD *record(void)                                                                               \
    {                                                                                                        \
        static EVP_MD *const md =                                                                            \
            kvt_make_md(H::nid, H::result_size, H::block_size, sizeof(H::Ctx), kvt_digest_##size##_init,     \
                        kvt_digest_##size##_update, kvt_digest_##size##_final, kvt_digest_##size##_copy,     \
                        kvt_digest_##size##_cleanup, nullptr);                                               \
        return md;                                                                                           \
    }

extern "C" {

// Each line defines the five exported kvt_digest_<size>_* functions and a record function for one
// digest. The record is a function-local static, built once under the language's thread-safe
// initialisation. A null from kvt_make_md is kept as well, so every later call returns that same
// null.
KVT_DIGEST_RECORD(kvt_md_gost94, 94, Gost94)
KVT_DIGEST_RECORD(kvt_md_gost12_256, 256, Gost256)
KVT_DIGEST_RECORD(kvt_md_gost12_512, 512, Gost512)

} // extern "C"
