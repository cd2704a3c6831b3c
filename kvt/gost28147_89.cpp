/*
 * GOST 28147-89 working modes (RFC 5830 5-7; block chaining RFC 4357 2.1), CryptoPro key meshing
 * (RFC 4357 2.3.2) and CryptoPro key diversification (RFC 4357 6.5), streaming over any number of
 * calls.
 */
#include "gost28147_89.h"
#include "gost28147_89_rounds.h"
#include "gost28147_89_wide.h"

#include <algorithm>

namespace
{

// RFC 4357 2.3.2: the new key is the ECB decryption of this constant under the current key.
constexpr uint8_t kMeshingConstant[32] = {0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB,
                                          0x96, 0x46, 0xE9, 0x2A, 0xC4, 0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED,
                                          0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

// RFC 5830 6.1: the counter constants C1 and C2.
constexpr uint32_t kC1 = 0x01010101;
constexpr uint32_t kC2 = 0x01010104;

// Blocks are little-endian words; on little-endian hosts a plain copy says so most directly to
// the compiler.
inline void load_block(const uint8_t *p, uint32_t w[2])
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(w, p, 8);
#else
    w[0] = kvt_load_le32(p);
    w[1] = kvt_load_le32(p + 4);
#endif
}

inline void store_block(uint8_t *p, const uint32_t w[2])
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(p, w, 8);
#else
    kvt_store_le32(p, w[0]);
    kvt_store_le32(p + 4, w[1]);
#endif
}

inline void load_key(const uint8_t *key, uint32_t k[8])
{
    for (int i = 0; i < 8; ++i) {
        k[i] = kvt_load_le32(key + 4 * i);
    }
}

// Advances the counter (N3, N4): N3 + C1 mod 2^32, N4 + C2 mod 2^32 - 1.
inline void counter_step(uint32_t r[2])
{
    r[0] += kC1;
    const uint32_t n4 = r[1] + kC2;
    r[1] = n4 < kC2 ? n4 + 1 : n4;
}

// RFC 4357 2.3.2: mesh the key, then encrypt the register under the new key. The four
// decryptions of the constant are independent, so their rounds are interleaved: they then take
// little more time than one.
void key_meshing(GOST28147_89_CTX *ctx)
{
    const GOST28147_89_TZ *tz = &ctx->sbox;
    const uint32_t *k = ctx->key;
    uint32_t n1[4];
    uint32_t n2[4];
    for (int b = 0; b < 4; ++b) {
        uint32_t c[2];
        load_block(kMeshingConstant + 8 * b, c);
        n1[b] = c[0];
        n2[b] = c[1];
    }
    // Decryption key order: K0..K7 once, then K7..K0 three times.
    for (int r = 0; r < 32; r += 2) {
        const int ka = r < 8 ? r : 7 - r % 8;
        const int kb = r < 8 ? r + 1 : 6 - r % 8;
        for (int b = 0; b < 4; ++b) {
            n2[b] = kvt_gost_round(tz, n2[b], n1[b] + k[ka]);
        }
        for (int b = 0; b < 4; ++b) {
            n1[b] = kvt_gost_round(tz, n1[b], n2[b] + k[kb]);
        }
    }
    for (int b = 0; b < 4; ++b) {
        ctx->key[2 * b] = n2[b];
        ctx->key[2 * b + 1] = n1[b];
    }
    kvt_wipe(n1, sizeof(n1));
    kvt_wipe(n2, sizeof(n2));
    KVT_Gost_Encrypt32(tz, ctx->key, ctx->R, ctx->R);
}

// Runs fn(first, n) over nblocks blocks in pieces that never cross a key-meshing boundary;
// before a piece that starts at a boundary the key is meshed.
template <typename Fn> void run_blocks(GOST28147_89_CTX *ctx, size_t nblocks, Fn &&fn)
{
    size_t done = 0;
    while (done < nblocks) {
        size_t n = nblocks - done;
        if (ctx->key_meshing != 0) {
            if (ctx->count == GOST28147_89_MESH_INTERVAL) {
                key_meshing(ctx);
                ctx->count = 0;
            }
            n = std::min(n, static_cast<size_t>(GOST28147_89_MESH_INTERVAL - ctx->count) / 8);
            ctx->count += static_cast<uint32_t>(n * 8);
        }
        fn(done, n);
        done += n;
    }
}

#if KVT_GOST28147_89_WIDE

// Serial runs of at least this many blocks use the widened table (gost28147_89_wide.h): filling
// it costs about as much as one block.
constexpr size_t kWideMinBlocks = 16;

// The widened table of one serial run, on the stack; its key words are wiped with it.
class WideSchedule
{
  public:
    WideSchedule(const GOST28147_89_CTX *ctx, size_t nblocks)
        : on_(kvt::gost28147_89_use_wide && nblocks >= kWideMinBlocks)
    {
        if (on_) {
            kvt::gost28147_89_wide_table(&w_, &ctx->sbox);
        }
    }
    ~WideSchedule() { kvt_wipe(w_.k8, sizeof(w_.k8)); }
    WideSchedule(const WideSchedule &) = delete;
    WideSchedule &operator=(const WideSchedule &) = delete;

    // The schedule under the context's current key words (they change with key meshing), or
    // null when the run takes the portable rounds.
    const kvt::Gost28147Wide *keyed(const GOST28147_89_CTX *ctx)
    {
        if (!on_) {
            return nullptr;
        }
        kvt::gost28147_89_wide_key(&w_, ctx->key);
        return &w_;
    }

  private:
    bool on_;
    kvt::Gost28147Wide w_;
};

// A little-endian block as two scaled words (8 * word 0, 8 * word 1).
inline void load_scaled(const uint8_t *p, uint64_t &a, uint64_t &b)
{
    uint32_t w[2];
    load_block(p, w);
    a = static_cast<uint64_t>(w[0]) << 3;
    b = static_cast<uint64_t>(w[1]) << 3;
}

inline void store_scaled(uint8_t *p, uint64_t a, uint64_t b)
{
    const uint32_t w[2] = {static_cast<uint32_t>(a >> 3), static_cast<uint32_t>(b >> 3)};
    store_block(p, w);
}

#endif

// One block of simple substitution or block chaining.
inline void ecb_cbc_block(GOST28147_89_CTX *ctx, uint32_t w[2])
{
    const GOST28147_89_TZ *tz = &ctx->sbox;
    if (ctx->mode == GOST28147_89_MODE_ECB) {
        if (ctx->encrypt != 0) {
            KVT_Gost_Encrypt32(tz, ctx->key, w, w);
        } else {
            KVT_Gost_Decrypt32(tz, ctx->key, w, w);
        }
    } else if (ctx->encrypt != 0) {
        w[0] ^= ctx->R[0];
        w[1] ^= ctx->R[1];
        KVT_Gost_Encrypt32(tz, ctx->key, w, w);
        ctx->R[0] = w[0];
        ctx->R[1] = w[1];
    } else {
        const uint32_t c[2] = {w[0], w[1]};
        KVT_Gost_Decrypt32(tz, ctx->key, w, w);
        w[0] ^= ctx->R[0];
        w[1] ^= ctx->R[1];
        ctx->R[0] = c[0];
        ctx->R[1] = c[1];
    }
}

#if KVT_GOST28147_89_WIDE

// Block chaining encryption of n blocks on the widened table: the register stays in registers
// from one block to the next. next(w) yields the next plaintext block.
template <typename Next>
void cbc_encrypt_wide(const kvt::Gost28147Wide *wide, uint32_t r[2], Next &&next, uint8_t *dst, size_t n)
{
    uint64_t a = static_cast<uint64_t>(r[0]) << 3;
    uint64_t b = static_cast<uint64_t>(r[1]) << 3;
    for (size_t j = 0; j < n; ++j) {
        uint32_t w[2];
        next(w);
        a ^= static_cast<uint64_t>(w[0]) << 3;
        b ^= static_cast<uint64_t>(w[1]) << 3;
        kvt::gost28147_89_wide_encrypt32(wide, a, b);
        store_scaled(dst + 8 * j, a, b);
    }
    r[0] = static_cast<uint32_t>(a >> 3);
    r[1] = static_cast<uint32_t>(b >> 3);
}

#endif

// Simple substitution and block chaining: whole blocks out, the rest buffered.
int update_blocks(GOST28147_89_CTX *ctx, const uint8_t *src, size_t len, KVT_BUFFER *out)
{
    const size_t p = ctx->pending_count;
    const size_t total = p + len;
    const size_t whole = total & ~static_cast<size_t>(7);
    if (out->data == nullptr) {
        out->length = static_cast<uint32_t>(whole);
        return KVT_OK;
    }
    if (total < 8) {
        memcpy(ctx->pending + p, src, len);
        ctx->pending_count = static_cast<uint32_t>(total);
        out->length = 0;
        return KVT_OK;
    }
    if (out->length < whole) {
        return GOST28147_89_ERR_LENGTH;
    }
    // Output block j is stream bytes 8j..8j+7 of (pending, input): it runs p bytes ahead of the
    // input, so the next block is read before this one is written (output may be the input).
    uint8_t cur[8];
    memcpy(cur, ctx->pending, p);
    memcpy(cur + p, src, 8 - p);
    const uint8_t *next_in = src + (8 - p);
    const uint8_t *const end = src + len;
    uint8_t *dst = out->data;
    auto next_block = [&](uint32_t w[2]) {
        load_block(cur, w);
        const size_t take = std::min(static_cast<size_t>(end - next_in), static_cast<size_t>(8));
        memcpy(cur, next_in, take);
        next_in += take;
    };
#if KVT_GOST28147_89_WIDE
    const bool chained = ctx->mode == GOST28147_89_MODE_CBC && ctx->encrypt != 0;
    WideSchedule wide(ctx, chained ? whole / 8 : 0);
#endif
    run_blocks(ctx, whole / 8, [&](size_t first, size_t n) {
#if KVT_GOST28147_89_WIDE
        if (const kvt::Gost28147Wide *w = wide.keyed(ctx)) {
            cbc_encrypt_wide(w, ctx->R, next_block, dst + 8 * first, n);
            return;
        }
#endif
        for (size_t j = first; j < first + n; ++j) {
            uint32_t w[2];
            next_block(w);
            ecb_cbc_block(ctx, w);
            store_block(dst + 8 * j, w);
        }
    });
    ctx->pending_count = static_cast<uint32_t>(total - whole);
    memcpy(ctx->pending, cur, ctx->pending_count);
    kvt_wipe(cur, sizeof(cur));
    out->length = static_cast<uint32_t>(whole);
    ctx->flags &= ~GOST28147_89_FLAG_FIRST;
    return KVT_OK;
}

inline void xor_block(const uint8_t *in, const uint32_t g[2], uint8_t *out)
{
    uint32_t w[2];
    load_block(in, w);
    w[0] ^= g[0];
    w[1] ^= g[1];
    store_block(out, w);
}

// Counter-mode gamma over n whole blocks (the counter advanced per block).
void cnt_blocks(GOST28147_89_CTX *ctx, const uint8_t *src, uint8_t *dst, size_t n)
{
    const GOST28147_89_TZ *tz = &ctx->sbox;
    size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        counter_step(ctx->R);
        uint32_t a[2] = {ctx->R[0], ctx->R[1]};
        counter_step(ctx->R);
        uint32_t b[2] = {ctx->R[0], ctx->R[1]};
        KVT_Gost_Encrypt32x2(tz, ctx->key, a, ctx->key, b);
        xor_block(src + 8 * j, a, dst + 8 * j);
        xor_block(src + 8 * j + 8, b, dst + 8 * j + 8);
    }
    if (j < n) {
        counter_step(ctx->R);
        uint32_t g[2];
        KVT_Gost_Encrypt32(tz, ctx->key, ctx->R, g);
        xor_block(src + 8 * j, g, dst + 8 * j);
    }
}

// Gamma with feedback over n whole blocks; the register ends as the last ciphertext block.
void cfb_blocks(GOST28147_89_CTX *ctx, const uint8_t *src, uint8_t *dst, size_t n)
{
    const GOST28147_89_TZ *tz = &ctx->sbox;
    if (ctx->encrypt != 0) {
        // The register stays in locals: the chain from one block to the next is the whole cost.
        uint32_t r[2] = {ctx->R[0], ctx->R[1]};
        for (size_t j = 0; j < n; ++j) {
            KVT_Gost_Encrypt32(tz, ctx->key, r, r);
            uint32_t p[2];
            load_block(src + 8 * j, p);
            r[0] ^= p[0];
            r[1] ^= p[1];
            store_block(dst + 8 * j, r);
        }
        ctx->R[0] = r[0];
        ctx->R[1] = r[1];
        return;
    }
    // Decryption knows every feedback block in advance: two gammas at a time.
    size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        uint32_t a[2] = {ctx->R[0], ctx->R[1]};
        uint32_t b[2];
        load_block(src + 8 * j, b);
        load_block(src + 8 * j + 8, ctx->R);
        KVT_Gost_Encrypt32x2(tz, ctx->key, a, ctx->key, b);
        xor_block(src + 8 * j, a, dst + 8 * j);
        const uint32_t w[2] = {ctx->R[0] ^ b[0], ctx->R[1] ^ b[1]};
        store_block(dst + 8 * j + 8, w);
    }
    if (j < n) {
        uint32_t g[2];
        KVT_Gost_Encrypt32(tz, ctx->key, ctx->R, g);
        load_block(src + 8 * j, ctx->R);
        xor_block(src + 8 * j, g, dst + 8 * j);
    }
}

#if KVT_GOST28147_89_WIDE

// Gamma with feedback encryption of n blocks on the widened table; the register ends as the last
// ciphertext block.
void cfb_encrypt_wide(const kvt::Gost28147Wide *wide, uint32_t r[2], const uint8_t *src, uint8_t *dst,
                      size_t n)
{
    uint64_t a = static_cast<uint64_t>(r[0]) << 3;
    uint64_t b = static_cast<uint64_t>(r[1]) << 3;
    for (size_t j = 0; j < n; ++j) {
        kvt::gost28147_89_wide_encrypt32(wide, a, b);
        uint64_t pa;
        uint64_t pb;
        load_scaled(src + 8 * j, pa, pb);
        a ^= pa;
        b ^= pb;
        store_scaled(dst + 8 * j, a, b);
    }
    r[0] = static_cast<uint32_t>(a >> 3);
    r[1] = static_cast<uint32_t>(b >> 3);
}

#endif

// Gamma and gamma with feedback: every input byte gives one output byte; the unused tail of the
// last gamma block is kept for the next call.
int update_stream(GOST28147_89_CTX *ctx, const uint8_t *src, size_t len, KVT_BUFFER *out)
{
    if (out->data == nullptr) {
        return KVT_ERR_ARG;
    }
    if (out->length < len) {
        return GOST28147_89_ERR_LENGTH;
    }
    uint8_t *dst = out->data;
    const bool cfb = ctx->mode == GOST28147_89_MODE_CFB;
    size_t i = 0;
    if (ctx->pending_count != 0) {
        const size_t c = ctx->pending_count;
        const size_t u = std::min(c, len);
        uint8_t *gamma = ctx->pending + (8 - c);
        for (; i < u; ++i) {
            const uint8_t x = src[i];
            const uint8_t y = static_cast<uint8_t>(x ^ gamma[i]);
            dst[i] = y;
            if (cfb) {
                gamma[i] = ctx->encrypt != 0 ? y : x;
            }
        }
        ctx->pending_count = static_cast<uint32_t>(c - u);
        if (ctx->pending_count != 0) {
            out->length = static_cast<uint32_t>(len);
            return KVT_OK;
        }
        if (cfb) {
            load_block(ctx->pending, ctx->R);
        }
    }
    if (i == len) {
        out->length = static_cast<uint32_t>(len);
        return KVT_OK;
    }
    if (!cfb && (ctx->flags & GOST28147_89_FLAG_FIRST) != 0) {
        KVT_Gost_Encrypt32(&ctx->sbox, ctx->key, ctx->R, ctx->R);
    }
    const size_t nblocks = (len - i) / 8;
#if KVT_GOST28147_89_WIDE
    WideSchedule wide(ctx, cfb && ctx->encrypt != 0 ? nblocks : 0);
#endif
    run_blocks(ctx, nblocks, [&](size_t first, size_t n) {
        const size_t off = i + 8 * first;
        if (cfb) {
#if KVT_GOST28147_89_WIDE
            if (const kvt::Gost28147Wide *w = wide.keyed(ctx)) {
                cfb_encrypt_wide(w, ctx->R, src + off, dst + off, n);
                return;
            }
#endif
            cfb_blocks(ctx, src + off, dst + off, n);
        } else {
            cnt_blocks(ctx, src + off, dst + off, n);
        }
    });
    i += 8 * nblocks;
    const size_t t = len - i;
    if (t != 0) {
        uint8_t block[8] = {0};
        memcpy(block, src + i, t);
        run_blocks(ctx, 1, [&](size_t, size_t) {
            if (cfb) {
                cfb_blocks(ctx, block, ctx->pending, 1);
            } else {
                cnt_blocks(ctx, block, ctx->pending, 1);
            }
        });
        memcpy(dst + i, ctx->pending, t);
        if (cfb) {
            // The feedback register is the ciphertext block, complete once the gamma is used up.
            memcpy(ctx->pending, ctx->encrypt != 0 ? dst + i : block, t);
        }
        ctx->pending_count = static_cast<uint32_t>(8 - t);
        kvt_wipe(block, sizeof(block));
    }
    ctx->flags &= ~GOST28147_89_FLAG_FIRST;
    out->length = static_cast<uint32_t>(len);
    return KVT_OK;
}

#if KVT_GOST28147_89_WIDE

// MAC steps over n blocks on the widened table.
void mac_wide(const kvt::Gost28147Wide *wide, uint32_t state[2], const uint8_t *src, size_t n)
{
    uint64_t a = static_cast<uint64_t>(state[0]) << 3;
    uint64_t b = static_cast<uint64_t>(state[1]) << 3;
    for (size_t j = 0; j < n; ++j) {
        uint64_t pa;
        uint64_t pb;
        load_scaled(src + 8 * j, pa, pb);
        a ^= pa;
        b ^= pb;
        kvt::gost28147_89_wide_imit16(wide, a, b);
    }
    state[0] = static_cast<uint32_t>(a >> 3);
    state[1] = static_cast<uint32_t>(b >> 3);
}

#endif

// MAC: folds n whole blocks into the state (RFC 5830 7).
void mac_blocks(GOST28147_89_CTX *ctx, const uint8_t *src, size_t n)
{
#if KVT_GOST28147_89_WIDE
    WideSchedule wide(ctx, n);
#endif
    run_blocks(ctx, n, [&](size_t first, size_t count) {
        const uint8_t *blocks = src + 8 * first;
#if KVT_GOST28147_89_WIDE
        if (const kvt::Gost28147Wide *w = wide.keyed(ctx)) {
            mac_wide(w, ctx->mac, blocks, count);
            return;
        }
#endif
        uint32_t state[2] = {ctx->mac[0], ctx->mac[1]};
        for (size_t j = 0; j < count; ++j) {
            uint32_t w[2];
            load_block(blocks + 8 * j, w);
            KVT_Gost_Imit16(&ctx->sbox, ctx->key, state, w);
        }
        ctx->mac[0] = state[0];
        ctx->mac[1] = state[1];
    });
    if (n != 0) {
        if ((ctx->flags & GOST28147_89_FLAG_MAC_ONE) != 0 || n > 1) {
            ctx->flags |= GOST28147_89_FLAG_MAC_MANY;
        }
        ctx->flags |= GOST28147_89_FLAG_MAC_ONE;
    }
}

int update_mac(GOST28147_89_CTX *ctx, const uint8_t *src, size_t len)
{
    size_t p = ctx->pending_count;
    if (p + len < 8) {
        memcpy(ctx->pending + p, src, len);
        ctx->pending_count = static_cast<uint32_t>(p + len);
        return KVT_OK;
    }
    size_t i = 0;
    if (p != 0) {
        i = 8 - p;
        memcpy(ctx->pending + p, src, i);
        mac_blocks(ctx, ctx->pending, 1);
    }
    const size_t nblocks = (len - i) / 8;
    mac_blocks(ctx, src + i, nblocks);
    i += 8 * nblocks;
    memset(ctx->pending, 0, sizeof(ctx->pending));
    memcpy(ctx->pending, src + i, len - i);
    ctx->pending_count = static_cast<uint32_t>(len - i);
    ctx->flags &= ~GOST28147_89_FLAG_FIRST;
    return KVT_OK;
}

// Ends the context: everything but the MAC state is wiped.
void wipe_but_mac(GOST28147_89_CTX *ctx)
{
    const uint32_t mac[2] = {ctx->mac[0], ctx->mac[1]};
    kvt_wipe(ctx, sizeof(*ctx));
    memcpy(ctx->mac, mac, sizeof(mac));
}

} // namespace

extern "C" int GOST28147_89_Init(GOST28147_89_CTX *ctx, int encrypt, const GOST28147_89_TZ *tz, int mode,
                                 int key_meshing, const uint8_t *iv, const uint8_t *key)
{
    if (ctx == nullptr || tz == nullptr || key == nullptr) {
        return KVT_ERR_ARG;
    }
    kvt_wipe(ctx, sizeof(*ctx));
    ctx->sbox = *tz;
    ctx->mode = static_cast<uint32_t>(mode);
    ctx->key_meshing = key_meshing != 0 ? 1 : 0;
    ctx->encrypt = encrypt != 0 ? 1 : 0;
    ctx->flags = GOST28147_89_FLAG_FIRST;
    load_key(key, ctx->key);
    if (iv != nullptr) {
        if (mode == GOST28147_89_MODE_MAC) {
            load_block(iv, ctx->mac);
            ctx->flags &= ~GOST28147_89_FLAG_FIRST;
        } else {
            load_block(iv, ctx->R);
        }
    }
    ctx->initialized = 1;
    return KVT_OK;
}

extern "C" int GOST28147_89_Update(GOST28147_89_CTX *ctx, const KVT_BUFFER *in, KVT_BUFFER *out)
{
    if (ctx == nullptr || in == nullptr || (in->data == nullptr && in->length != 0)) {
        return KVT_ERR_ARG;
    }
    if (ctx->initialized == 0) {
        return GOST28147_89_ERR_NOT_INIT;
    }
    if (in->length == 0) {
        if (out != nullptr) {
            out->length = 0;
        }
        return KVT_OK;
    }
    if (ctx->sbox.initialized == 0) {
        return GOST28147_89_ERR_TABLE;
    }
    switch (ctx->mode) {
    case GOST28147_89_MODE_MAC:
        return update_mac(ctx, in->data, in->length);
    case GOST28147_89_MODE_ECB:
    case GOST28147_89_MODE_CBC:
        return out == nullptr ? KVT_ERR_ARG : update_blocks(ctx, in->data, in->length, out);
    case GOST28147_89_MODE_CFB:
    case GOST28147_89_MODE_CNT:
        return out == nullptr ? KVT_ERR_ARG : update_stream(ctx, in->data, in->length, out);
    default:
        return GOST28147_89_ERR_MODE;
    }
}

extern "C" int GOST28147_89_Final(GOST28147_89_CTX *ctx)
{
    if (ctx == nullptr) {
        return KVT_ERR_ARG;
    }
    if (ctx->initialized == 0) {
        return GOST28147_89_ERR_NOT_INIT;
    }
    int rc = KVT_OK;
    const bool nothing = (ctx->flags & GOST28147_89_FLAG_FIRST) != 0 && ctx->pending_count == 0;
    switch (ctx->mode) {
    case GOST28147_89_MODE_CFB:
    case GOST28147_89_MODE_CNT:
        break;
    case GOST28147_89_MODE_MAC:
        if (nothing) {
            rc = GOST28147_89_ERR_NO_DATA;
        } else if (ctx->sbox.initialized == 0) {
            rc = GOST28147_89_ERR_TABLE;
        } else {
            ctx->flags |= GOST28147_89_FLAG_FINAL;
            if (ctx->pending_count != 0) {
                memset(ctx->pending + ctx->pending_count, 0, 8 - ctx->pending_count);
                mac_blocks(ctx, ctx->pending, 1);
            }
            // A single block is MACed as two (RFC 5830 7 needs at least two blocks): the second is zero.
            if ((ctx->flags & (GOST28147_89_FLAG_MAC_ONE | GOST28147_89_FLAG_MAC_MANY)) ==
                GOST28147_89_FLAG_MAC_ONE) {
                const uint8_t zero[8] = {0};
                mac_blocks(ctx, zero, 1);
            }
            const uint32_t w0 = ctx->mac[0];
            const uint32_t w1 = ctx->mac[1];
            uint8_t *bytes = reinterpret_cast<uint8_t *>(ctx->mac);
            kvt_store_le32(bytes, w0);
            kvt_store_le32(bytes + 4, w1);
        }
        break;
    case GOST28147_89_MODE_ECB:
    case GOST28147_89_MODE_CBC:
        if (nothing) {
            rc = GOST28147_89_ERR_NO_DATA;
        } else if (ctx->pending_count != 0) {
            rc = GOST28147_89_ERR_BLOCK;
        }
        break;
    default:
        rc = GOST28147_89_ERR_MODE;
        break;
    }
    if (rc == KVT_OK && ctx->mode == GOST28147_89_MODE_MAC) {
        wipe_but_mac(ctx);
    } else {
        kvt_wipe(ctx, sizeof(*ctx));
    }
    return rc;
}

extern "C" int GOST28147_89_KDF(const GOST28147_89_TZ *tz, const uint8_t *kek, const uint8_t *ukm,
                                uint8_t *out)
{
    if (tz == nullptr || kek == nullptr || ukm == nullptr || out == nullptr) {
        return KVT_ERR_ARG;
    }
    if (tz->initialized == 0) {
        return GOST28147_89_ERR_TABLE;
    }
    uint32_t k[8];
    uint32_t next[8];
    // The register ends as the last two words of the derived key; the gamma is key-derived too.
    uint32_t r[2];
    uint32_t g[2];
    load_key(kek, k);
    for (int i = 0; i < 8; ++i) {
        // RFC 4357 6.5: S = (s1, s2), s1 the sum of the key words whose UKM bit is set.
        r[0] = 0;
        r[1] = 0;
        for (int j = 0; j < 8; ++j) {
            r[((ukm[i] >> j) & 1) != 0 ? 0 : 1] += k[j];
        }
        // K = CFB encryption of K under K with the register S.
        for (int b = 0; b < 4; ++b) {
            KVT_Gost_Encrypt32(tz, k, r, g);
            r[0] = next[2 * b] = k[2 * b] ^ g[0];
            r[1] = next[2 * b + 1] = k[2 * b + 1] ^ g[1];
        }
        memcpy(k, next, sizeof(k));
    }
    for (int i = 0; i < 8; ++i) {
        kvt_store_le32(out + 4 * i, k[i]);
    }
    kvt_wipe(k, sizeof(k));
    kvt_wipe(next, sizeof(next));
    kvt_wipe(r, sizeof(r));
    kvt_wipe(g, sizeof(g));
    return KVT_OK;
}
