/*
 * The GOST R 34.13-2015 modes (ECB 4.1, CTR 4.2, OFB 4.3, CBC 4.4, CFB 4.5) and MAC (5.6) of
 * Kuznyechik and Magma as legacy cipher and digest records of the crypto library (OpenSSL 3.0):
 * one implementation for both block ciphers, instantiated by kvt_kuznechik.cpp and kvt_magma.cpp
 * with a traits type that names the core's functions and the failure texts. Internal to the
 * engine "gost".
 *
 * The library's contexts hold at most 16-byte IVs, so the initial IV of a register longer than
 * the record's IV (the IV-length override of control KVT_CTRL_SET_KEY, up to 32 bytes) lives in
 * the per-context data; the library's IV buffers carry the record's IV length of it.
 */
#ifndef KVT_BLOCK_CIPHER_H
#define KVT_BLOCK_CIPHER_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "engines/common/engine_log.h"
#include "gost_r3413_2015.h"
#include "kvt_eng_2012.h"
#include "kvt_gost28147.h"

namespace kvt_engine
{

/* The longest initial IV the ciphers keep: the largest IV-length override. */
constexpr size_t kMaxIv = 32;

/* The head of the per-context data of every Kuznyechik and Magma cipher and MAC. */
struct BlockCipherHead {
    uint8_t key[32];
    uint32_t key_set;         /* 1 once the mode context was keyed */
    uint32_t nid;             /* NID of the record that last initialised the context */
    uint32_t iv_len_override; /* register length of CBC, OFB and CFB; 0: the record's IV length */
    uint8_t iv[kMaxIv];       /* initial IV */
};

template <class ModeCtx> struct BlockCipherData {
    BlockCipherHead head;
    ModeCtx mode;
};

inline BlockCipherHead *head_of(EVP_CIPHER_CTX *ctx)
{
    return static_cast<BlockCipherHead *>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

template <class ModeCtx> BlockCipherData<ModeCtx> *data_of(EVP_CIPHER_CTX *ctx)
{
    return static_cast<BlockCipherData<ModeCtx> *>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

template <class ModeCtx> BlockCipherData<ModeCtx> *data_of(const EVP_MD_CTX *ctx)
{
    return static_cast<BlockCipherData<ModeCtx> *>(EVP_MD_CTX_get0_md_data(ctx));
}

/* Positions of the five modes in the traits' text tables. */
enum ModeIndex { kEcb, kCbc, kCtr, kOfb, kCfb };

/*
 * The modes over a traits type F, which gives: block (n), min_override, the core's context
 * types and init/update functions of each mode (ecb_init ... cfb_update), and the texts
 * init_failed[5] and update_failed[5] indexed by ModeIndex.
 */
template <class F> struct Ecb {
    using Ctx = typename F::EcbCtx;
    static constexpr ModeIndex index = kEcb;
    static constexpr unsigned long lib_mode = EVP_CIPH_ECB_MODE;
    static constexpr size_t iv_len = 0;
    static constexpr bool has_register = false;
    static int init(Ctx *c, int enc, const uint8_t *key, const uint8_t *, size_t)
    {
        return F::ecb_init(c, enc, key);
    }
    static int update(Ctx *c, const uint8_t *in, uint8_t *out, size_t len)
    {
        return F::ecb_update(c, in, out, len);
    }
};

template <class F> struct Cbc {
    using Ctx = typename F::CbcCtx;
    static constexpr ModeIndex index = kCbc;
    static constexpr unsigned long lib_mode = EVP_CIPH_CBC_MODE;
    static constexpr size_t iv_len = F::block;
    static constexpr bool has_register = true;
    static int init(Ctx *c, int enc, const uint8_t *key, const uint8_t *iv, size_t m)
    {
        return F::cbc_init(c, enc, key, iv, m);
    }
    static int update(Ctx *c, const uint8_t *in, uint8_t *out, size_t len)
    {
        return F::cbc_update(c, in, out, len);
    }
};

template <class F> struct Ctr {
    using Ctx = typename F::CtrCtx;
    static constexpr ModeIndex index = kCtr;
    static constexpr unsigned long lib_mode = EVP_CIPH_CTR_MODE;
    static constexpr size_t iv_len = F::block / 2;
    static constexpr bool has_register = false;
    static int init(Ctx *c, int enc, const uint8_t *key, const uint8_t *iv, size_t)
    {
        return F::ctr_init(c, enc, key, F::block, iv);
    }
    static int update(Ctx *c, const uint8_t *in, uint8_t *out, size_t len)
    {
        return F::ctr_update(c, in, out, len);
    }
};

template <class F> struct Ofb {
    using Ctx = typename F::OfbCtx;
    static constexpr ModeIndex index = kOfb;
    static constexpr unsigned long lib_mode = EVP_CIPH_OFB_MODE;
    static constexpr size_t iv_len = F::block;
    static constexpr bool has_register = true;
    static int init(Ctx *c, int enc, const uint8_t *key, const uint8_t *iv, size_t m)
    {
        return F::ofb_init(c, enc, key, F::block, iv, m);
    }
    static int update(Ctx *c, const uint8_t *in, uint8_t *out, size_t len)
    {
        return F::ofb_update(c, in, out, len);
    }
};

template <class F> struct Cfb {
    using Ctx = typename F::CfbCtx;
    static constexpr ModeIndex index = kCfb;
    static constexpr unsigned long lib_mode = EVP_CIPH_CFB_MODE;
    static constexpr size_t iv_len = F::block;
    static constexpr bool has_register = true;
    static int init(Ctx *c, int enc, const uint8_t *key, const uint8_t *iv, size_t m)
    {
        return F::cfb_init(c, enc, key, F::block, iv, m);
    }
    static int update(Ctx *c, const uint8_t *in, uint8_t *out, size_t len)
    {
        return F::cfb_update(c, in, out, len);
    }
};

/*
 * Cipher init: the IV (register length when the mode has a register and an override is set,
 * else the record's IV length) becomes the initial IV; with a key the mode context is keyed
 * (the core runs its known-answer test first); without one a context keyed before restarts
 * under its key with the (new) IV, so an IV-only re-initialisation never continues the old
 * stream. 1, or 0 after a line; a failed keying leaves the key-set flag as it was.
 */
template <class F, class M>
int cipher_init(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc)
{
    if (kvt_engine_ctx_of_cipher(EVP_CIPHER_CTX_get0_cipher(ctx)) == nullptr) {
        return 0;
    }
    BlockCipherData<typename M::Ctx> *d = data_of<typename M::Ctx>(ctx);
    const size_t len = M::has_register && d->head.iv_len_override != 0 ? d->head.iv_len_override : M::iv_len;
    if (M::lib_mode != EVP_CIPH_ECB_MODE) {
        if (iv != nullptr) {
            std::memcpy(d->head.iv, iv, len);
        }
        std::memcpy(const_cast<unsigned char *>(EVP_CIPHER_CTX_original_iv(ctx)), d->head.iv, M::iv_len);
        std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), d->head.iv, M::iv_len);
    }
    if (key != nullptr) {
        std::memcpy(d->head.key, key, sizeof d->head.key);
    }
    if (key != nullptr || d->head.key_set != 0) {
        if (M::init(&d->mode, enc, d->head.key, d->head.iv, len) != 0) {
            engine_log_line("%s", F::init_failed[M::index]);
            return 0;
        }
        d->head.key_set = 1;
    }
    d->head.nid = static_cast<uint32_t>(EVP_CIPHER_CTX_get_nid(ctx));
    return 1;
}

template <class F, class M> int mode_update(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len)
{
    if (M::update(&data_of<typename M::Ctx>(ctx)->mode, in, out, len) != 0) {
        engine_log_line("%s", F::update_failed[M::index]);
        return 0;
    }
    return 1;
}

/* Do-cipher of every mode: dispatch on the record's mode. A null output does nothing. */
template <class F> int cipher_update(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len)
{
    if (out == nullptr) {
        return 1;
    }
    switch (EVP_CIPHER_CTX_get_mode(ctx)) {
    case EVP_CIPH_ECB_MODE:
        return mode_update<F, Ecb<F>>(ctx, out, in, len);
    case EVP_CIPH_CBC_MODE:
        return mode_update<F, Cbc<F>>(ctx, out, in, len);
    case EVP_CIPH_CFB_MODE:
        return mode_update<F, Cfb<F>>(ctx, out, in, len);
    case EVP_CIPH_OFB_MODE:
        return mode_update<F, Ofb<F>>(ctx, out, in, len);
    case EVP_CIPH_CTR_MODE:
        return mode_update<F, Ctr<F>>(ctx, out, in, len);
    default:
        engine_log_line(F::invalid_mode_update, static_cast<unsigned>(EVP_CIPHER_CTX_get_mode(ctx)));
        return 0;
    }
}

template <class Ctx> void wipe_data(EVP_CIPHER_CTX *ctx)
{
    OPENSSL_cleanse(data_of<Ctx>(ctx), sizeof(BlockCipherData<Ctx>));
}

/* Cleanup: the whole data (key, key schedule, registers) is wiped, so no key stays set. */
template <class F> int cipher_cleanup(EVP_CIPHER_CTX *ctx)
{
    if (EVP_CIPHER_CTX_get_cipher_data(ctx) == nullptr) {
        return 1;
    }
    switch (EVP_CIPHER_CTX_get_mode(ctx)) {
    case EVP_CIPH_ECB_MODE:
        wipe_data<typename F::EcbCtx>(ctx);
        return 1;
    case EVP_CIPH_CBC_MODE:
        wipe_data<typename F::CbcCtx>(ctx);
        return 1;
    case EVP_CIPH_CFB_MODE:
        wipe_data<typename F::CfbCtx>(ctx);
        return 1;
    case EVP_CIPH_OFB_MODE:
        wipe_data<typename F::OfbCtx>(ctx);
        return 1;
    case EVP_CIPH_CTR_MODE:
        wipe_data<typename F::CtrCtx>(ctx);
        return 1;
    default:
        engine_log_line(F::invalid_mode_cleanup, static_cast<unsigned>(EVP_CIPHER_CTX_get_mode(ctx)));
        return 0;
    }
}

/*
 * The controls every GOST cipher answers alike: EVP_CTRL_RAND_KEY fills ptr with the key length
 * of random bytes (1, or -1 after "<name>: RAND_bytes failed"); EVP_CTRL_PBE_PRF_NID stores the
 * engine's PBE pseudo-random function NID at the int ptr gives (1, 0 for a null ptr).
 */
inline int common_ctrl(EVP_CIPHER_CTX *ctx, int type, void *ptr, const char *ctrl_name)
{
    if (type == EVP_CTRL_RAND_KEY) {
        if (ptr == nullptr ||
            RAND_bytes(static_cast<unsigned char *>(ptr), EVP_CIPHER_CTX_get_key_length(ctx)) <= 0) {
            engine_log_line("%s: RAND_bytes failed", ctrl_name);
            return -1;
        }
        return 1;
    }
    const KVT2012_ENGINE_CTX *eng = kvt_engine_ctx_of_cipher(EVP_CIPHER_CTX_get0_cipher(ctx));
    if (eng == nullptr || ptr == nullptr) {
        return 0;
    }
    *static_cast<int *>(ptr) = static_cast<int>(eng->pbe_prf_nid);
    return 1;
}

/*
 * Controls of the ciphers: 6 random key, 7 the engine's PBE PRF NID, KVT_CTRL_SET_KEY the
 * IV-length override (F::min_override to kMaxIv); anything else -1.
 */
template <class F> int cipher_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    switch (type) {
    case EVP_CTRL_RAND_KEY:
    case EVP_CTRL_PBE_PRF_NID:
        return common_ctrl(ctx, type, ptr, F::ctrl_name);
    case KVT_CTRL_SET_KEY:
        if (arg < static_cast<int>(F::min_override) || arg > static_cast<int>(kMaxIv)) {
            engine_log_line("%s: Invalid IV length %d", F::ctrl_name, arg);
            return 0;
        }
        head_of(ctx)->iv_len_override = static_cast<uint32_t>(arg);
        return 1;
    default:
        engine_log_line("%s: Unsupported command %d", F::ctrl_name, type);
        return -1;
    }
}

/*
 * AlgorithmIdentifier parameters: Gost28147-89-Parameters as for GOST 28147-89, with the
 * record's IV length of the initial IV. The ciphers have no parameter set of their own: they
 * write the object of the block cipher itself and ignore the one they read.
 */
template <class F> int set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type)
{
    return kvt_cipher_params_set(type, head_of(ctx)->iv,
                                 static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(ctx)), F::cipher_nid,
                                 F::set_params_failed);
}

template <class F> int get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type)
{
    if (kvt_engine_ctx_of_cipher(EVP_CIPHER_CTX_get0_cipher(ctx)) == nullptr) {
        return 0;
    }
    const size_t len = static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(ctx));
    uint8_t iv[kMaxIv];
    int ignored = 0;
    if (!kvt_cipher_params_get(type, iv, len, &ignored, F::bad_params_iv)) {
        return 0;
    }
    std::memcpy(head_of(ctx)->iv, iv, len);
    std::memcpy(const_cast<unsigned char *>(EVP_CIPHER_CTX_original_iv(ctx)), iv, len);
    return 1;
}

/* The record of one mode M, with the exported operations of its block cipher. */
template <class M> EVP_CIPHER *make_cipher(int nid, const kvt_cipher_ops &ops)
{
    return kvt_make_cipher(nid, M::lib_mode, static_cast<int>(M::iv_len),
                           sizeof(BlockCipherData<typename M::Ctx>), &ops);
}

/*
 * The MACs: init keys the core MAC (with its known-answer test) from the stored key; without a
 * key it only returns 1 (update then fails until KVT_CTRL_SET_KEY brings one).
 */
template <class F> int mac_init(EVP_MD_CTX *ctx)
{
    if (kvt_engine_ctx_of_digest(EVP_MD_CTX_get0_md(ctx)) == nullptr) {
        return 0;
    }
    BlockCipherData<typename F::MacCtx> *d = data_of<typename F::MacCtx>(ctx);
    if (d->head.key_set != 0) {
        if (F::mac_core_init(&d->mode, d->head.key, F::mac_size) != 0) {
            engine_log_line("%s", F::mac_init_failed);
            return 0;
        }
    }
    d->head.nid = static_cast<uint32_t>(F::mac_nid);
    return 1;
}

template <class F> int mac_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    if (count == 0) {
        return 1;
    }
    if (F::mac_core_update(&data_of<typename F::MacCtx>(ctx)->mode, static_cast<const uint8_t *>(data),
                           count) != 0) {
        engine_log_line("%s", F::mac_update_failed);
        return 0;
    }
    return 1;
}

template <class F> int mac_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    uint8_t mac[F::block];
    if (F::mac_core_final(&data_of<typename F::MacCtx>(ctx)->mode, mac) != 0) {
        engine_log_line("%s", F::mac_final_failed);
        return 0;
    }
    std::memcpy(md, mac, F::mac_size);
    OPENSSL_cleanse(mac, sizeof mac);
    return 1;
}

template <class F> int mac_cleanup(EVP_MD_CTX *ctx)
{
    void *d = EVP_MD_CTX_get0_md_data(ctx);
    if (d != nullptr) {
        OPENSSL_cleanse(d, sizeof(BlockCipherData<typename F::MacCtx>));
    }
    return 1;
}

/*
 * Controls of the MACs: KVT_CTRL_GET_MODE reports the key length, KVT_CTRL_SET_KEY keys through
 * init (the MAC's exported init).
 */
template <class F> int mac_ctrl(EVP_MD_CTX *ctx, int type, int arg, void *ptr, int (*init)(EVP_MD_CTX *))
{
    BlockCipherData<typename F::MacCtx> *d = data_of<typename F::MacCtx>(ctx);
    switch (type) {
    case KVT_CTRL_GET_MODE:
        if (ptr == nullptr) {
            return 0;
        }
        *static_cast<int *>(ptr) = static_cast<int>(sizeof d->head.key);
        return 1;
    case KVT_CTRL_SET_KEY:
        if (arg != static_cast<int>(sizeof d->head.key) || ptr == nullptr) {
            engine_log_line(F::mac_bad_key_length, arg);
            return 0;
        }
        std::memcpy(d->head.key, ptr, sizeof d->head.key);
        d->head.key_set = 1;
        return init(ctx);
    default:
        return 0;
    }
}

} // namespace kvt_engine

/*
 * The init operation and the record of one mode of the block cipher name over its traits type F:
 * mode is ecb ... cfb, Mode the mode's traits template (Ecb ... Cfb).
 */
#define KVT_BLOCK_CIPHER_MODE(name, F, mode, Mode)                                                           \
    int kvt_##name##_cipher_init_##mode(EVP_CIPHER_CTX *ctx, const unsigned char *key,                       \
                                        const unsigned char *iv, int enc)                                    \
    {                                                                                                        \
        return kvt_engine::cipher_init<F, kvt_engine::Mode<F>>(ctx, key, iv, enc);                           \
    }                                                                                                        \
    const EVP_CIPHER *kvt_cipher_##name##_##mode(void)                                                       \
    {                                                                                                        \
        static EVP_CIPHER *const c = kvt_engine::make_cipher<kvt_engine::Mode<F>>(                           \
            F::nids[kvt_engine::k##Mode], name##_ops(kvt_##name##_cipher_init_##mode));                      \
        return c;                                                                                            \
    }

/*
 * The exported operations and records of one block cipher (name: kuznechik or magma) over its
 * traits type F, which also gives nids[5] (the mode records' NIDs, ModeIndex order).
 */
#define KVT_BLOCK_CIPHER_ENTRY_POINTS(name, F)                                                               \
    extern "C" {                                                                                             \
    int kvt_##name##_update(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len)    \
    {                                                                                                        \
        return kvt_engine::cipher_update<F>(ctx, out, in, len);                                              \
    }                                                                                                        \
    int kvt_##name##_cleanup(EVP_CIPHER_CTX *ctx)                                                            \
    {                                                                                                        \
        return kvt_engine::cipher_cleanup<F>(ctx);                                                           \
    }                                                                                                        \
    int kvt_##name##_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)                                 \
    {                                                                                                        \
        return kvt_engine::cipher_ctrl<F>(ctx, type, arg, ptr);                                              \
    }                                                                                                        \
    int name##_set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type)                                     \
    {                                                                                                        \
        return kvt_engine::set_asn1_parameters<F>(ctx, type);                                                \
    }                                                                                                        \
    int name##_get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type)                                     \
    {                                                                                                        \
        return kvt_engine::get_asn1_parameters<F>(ctx, type);                                                \
    }                                                                                                        \
    int kvt_##name##_mac_md_init(EVP_MD_CTX *ctx)                                                            \
    {                                                                                                        \
        return kvt_engine::mac_init<F>(ctx);                                                                 \
    }                                                                                                        \
    int kvt_##name##_mac_md_update(EVP_MD_CTX *ctx, const void *data, size_t count)                          \
    {                                                                                                        \
        return kvt_engine::mac_update<F>(ctx, data, count);                                                  \
    }                                                                                                        \
    int kvt_##name##_mac_md_final(EVP_MD_CTX *ctx, unsigned char *md)                                        \
    {                                                                                                        \
        return kvt_engine::mac_final<F>(ctx, md);                                                            \
    }                                                                                                        \
    int kvt_##name##_mac_md_cleanup(EVP_MD_CTX *ctx)                                                         \
    {                                                                                                        \
        return kvt_engine::mac_cleanup<F>(ctx);                                                              \
    }                                                                                                        \
    int kvt_##name##_mac_ctrl(EVP_MD_CTX *ctx, int type, int arg, void *ptr)                                 \
    {                                                                                                        \
        return kvt_engine::mac_ctrl<F>(ctx, type, arg, ptr, kvt_##name##_mac_md_init);                       \
    }                                                                                                        \
    static const kvt_cipher_ops name##_ops(int (*init)(EVP_CIPHER_CTX *, const unsigned char *,              \
                                                       const unsigned char *, int))                          \
    {                                                                                                        \
        return {init,                                                                                        \
                kvt_##name##_update,                                                                         \
                kvt_##name##_cleanup,                                                                        \
                name##_set_asn1_parameters,                                                                  \
                name##_get_asn1_parameters,                                                                  \
                kvt_##name##_ctrl};                                                                          \
    }                                                                                                        \
    KVT_BLOCK_CIPHER_MODE(name, F, ecb, Ecb)                                                                 \
    KVT_BLOCK_CIPHER_MODE(name, F, cbc, Cbc)                                                                 \
    KVT_BLOCK_CIPHER_MODE(name, F, ctr, Ctr)                                                                 \
    KVT_BLOCK_CIPHER_MODE(name, F, ofb, Ofb)                                                                 \
    KVT_BLOCK_CIPHER_MODE(name, F, cfb, Cfb)                                                                 \
    const EVP_MD *kvt_md_##name##_mac(void)                                                                  \
    {                                                                                                        \
        static EVP_MD *const md =                                                                            \
            kvt_make_md(F::mac_nid, static_cast<int>(F::mac_size), static_cast<int>(F::block),               \
                        sizeof(kvt_engine::BlockCipherData<F::MacCtx>), kvt_##name##_mac_md_init,            \
                        kvt_##name##_mac_md_update, kvt_##name##_mac_md_final, kvt_mac_md_copy,              \
                        kvt_##name##_mac_md_cleanup, kvt_##name##_mac_ctrl);                                 \
        return md;                                                                                           \
    }                                                                                                        \
    }

#endif /* KVT_BLOCK_CIPHER_H */
