/*
 * GOST R 34.11-94 hash function (RFC 5831 sections 5 and 6) with the parameter sets
 * id-GostR3411-94-TestParamSet (RFC 5831 7.1) and id-GostR3411-94-CryptoProParamSet (RFC 4357
 * 11.2), whose substitution tables are expanded at compile time.
 */
#include "gostr3411_94.h"
#include "gost28147_89_rounds.h"

#include <algorithm>

namespace
{

// Rows K1..K8 of the hash's GOST 28147-89 substitution; K1 substitutes the least significant nibble.
constexpr uint8_t kRowsTest[8][16] = {
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},
    {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},
    {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},
    {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},
    {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
};

// Rows K1..K8 of the id-GostR3411-94-CryptoProParamSet substitution, in the same order as
// kRowsTest, with K1 substituting the least significant nibble.
constexpr uint8_t kRowsCryptoPro[8][16] = {
    {0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF},
    {0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8},
    {0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD},
    {0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3},
    {0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5},
    {0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3},
    {0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB},
    {0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC},
};

// The expanded tables are built at compile time, so the parameter-set table below can point at
// them without any run-time setup.
constexpr GOST28147_89_TZ kTzTest = kvt_gost28147_89_expand_sbox(kRowsTest);
constexpr GOST28147_89_TZ kTzCryptoPro = kvt_gost28147_89_expand_sbox(kRowsCryptoPro);

// DER encodings that FindParByDerOid and Init_more_par compare byte for byte, all nine octets; the
// two differ only in their last octet.
constexpr uint8_t kDerTest[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x00};
constexpr uint8_t kDerCryptoPro[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

// RFC 5831 6.1: the constant C3 of the key generation (C2 = C4 = 0), least significant word first.
constexpr uint32_t kC3[8] = {0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff,
                             0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff};

// A(Y) = (y1 ^ y2) || y4 || y3 || y2 on the 64-bit pieces y4..y1 (y1 least significant).
inline void transform_a(uint32_t y[8])
{
    // Both words of y1 ^ y2 are saved before the loop overwrites y[0..3].
    const uint32_t t0 = y[0] ^ y[2];
    const uint32_t t1 = y[1] ^ y[3];
    // Moves every 64-bit piece down one place: y2 becomes y1, y3 becomes y2, y4 becomes y3.
    for (int i = 0; i < 6; ++i) {
        y[i] = y[i + 2];
    }
    y[6] = t0;
    y[7] = t1;
}

// P(Y): byte i + 4k of the result is byte 8i + k of Y (i = 0..3, k = 0..7); the result is read as
// the eight little-endian key words of GOST 28147-89.
inline void transform_p(const uint32_t w[8], uint32_t key[8])
{
    // The source byte 8i + k lies in word 2i + k / 4 at bit 8 * (k % 4). For example, k = 5 takes
    // byte 1 of w[1], w[3], w[5] and w[7], which are bytes 5, 13, 21 and 29 of Y.
    for (int k = 0; k < 8; ++k) {
        const int shift = 8 * (k & 3);
        const int word = k >> 2;
        key[k] = ((w[word] >> shift) & 0xFF) | (((w[word + 2] >> shift) & 0xFF) << 8) |
                 (((w[word + 4] >> shift) & 0xFF) << 16) | (((w[word + 6] >> shift) & 0xFF) << 24);
    }
}

// psi^n over sixteen 16-bit words (least significant first): x has room for 16 + n words, the
// input in x[0..16), the result is x[n..n + 16). Each psi shifts the words down by one and puts
// y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16 on top.
inline const uint16_t *psi_n(uint16_t *x, int n)
{
    for (int j = 0; j < n; ++j) {
        // The window slides up one word per round: x[j] is y1, x[j + 12] is y13, x[j + 15] is y16,
        // and the new top word goes to x[16 + j].
        x[16 + j] = static_cast<uint16_t>(x[j] ^ x[j + 1] ^ x[j + 2] ^ x[j + 3] ^ x[j + 12] ^ x[j + 15]);
    }
    return x + n;
}

inline void to_words16(const uint32_t w[8], uint16_t x[16])
{
    // Low half first keeps the sixteen words least significant first. For example, w[0] =
    // 0x12345678 gives x[0] = 0x5678 and x[1] = 0x1234.
    for (int i = 0; i < 8; ++i) {
        x[2 * i] = static_cast<uint16_t>(w[i]);
        x[2 * i + 1] = static_cast<uint16_t>(w[i] >> 16);
    }
}

// The step function f(H, M) of RFC 5831 6.1: key generation, encryption, mixing.
void step(const GOST28147_89_TZ *tz, uint32_t h[8], const uint32_t m[8])
{
    uint32_t keys[4][8];
    uint32_t u[8];
    uint32_t v[8];
    uint32_t w[8];
    // U starts as H and V as M. The first key is P(H ^ M).
    for (int i = 0; i < 8; ++i) {
        u[i] = h[i];
        v[i] = m[i];
        w[i] = u[i] ^ v[i];
    }
    transform_p(w, keys[0]);
    for (int j = 1; j < 4; ++j) {
        // For keys 1 to 3, U is advanced by A and V by A twice. The constant is added only after
        // the second A on U, before the third key is built.
        transform_a(u);
        if (j == 2) {
            for (int i = 0; i < 8; ++i) {
                u[i] ^= kC3[i];
            }
        }
        transform_a(v);
        transform_a(v);
        for (int i = 0; i < 8; ++i) {
            w[i] = u[i] ^ v[i];
        }
        transform_p(w, keys[j]);
    }

    // s_i = E_{K_i}(h_i), the four 64-bit pieces of H, two at a time.
    uint32_t s[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    // s is encrypted in place, and only s is read again, by to_words16.
    KVT_Gost_Encrypt32x2(tz, keys[0], s, keys[1], s + 2);
    KVT_Gost_Encrypt32x2(tz, keys[2], s + 4, keys[3], s + 6);

    // H = psi^61(H ^ psi(M ^ psi^12(S))).
    uint16_t x[16 + 61];
    uint16_t mw[16];
    uint16_t hw[16];
    to_words16(s, x);
    to_words16(m, mw);
    to_words16(h, hw);
    // t points into x, at psi^12(S) = x[12..28).
    const uint16_t *t = psi_n(x, 12);
    // y holds M ^ psi^12(S) apart from x, so x[0..16) can then be rewritten from t while t still
    // points into y. Only y[16] is filled by the single psi.
    uint16_t y[16 + 61];
    for (int i = 0; i < 16; ++i) {
        y[i] = static_cast<uint16_t>(t[i] ^ mw[i]);
    }
    t = psi_n(y, 1);
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<uint16_t>(t[i] ^ hw[i]);
    }
    // x has exactly the 16 + 61 words this call needs.
    t = psi_n(x, 61);
    for (int i = 0; i < 8; ++i) {
        // Pairs of 16-bit words are joined back into 32-bit words, low word first.
        h[i] = static_cast<uint32_t>(t[2 * i]) | (static_cast<uint32_t>(t[2 * i + 1]) << 16);
    }
    // The round keys and their derivations are cleared before returning.
    kvt_wipe(keys, sizeof(keys));
    kvt_wipe(u, sizeof(u));
    kvt_wipe(v, sizeof(v));
    kvt_wipe(w, sizeof(w));
}

// One message block of bits bits: Sigma += M, H = f(H, M), L += bits (a 64-bit count).
void process_block(GOSTR3411_94_CTX *ctx, const uint8_t *block, uint32_t bits)
{
    uint32_t m[8];
    uint64_t carry = 0;
    // Sigma += M is a 256-bit addition with carry between words. For example, 0xFFFFFFFF + 1
    // leaves 0 in the word and carries 1 into the next.
    for (int i = 0; i < 8; ++i) {
        m[i] = kvt_load_le32(block + 4 * i);
        carry += static_cast<uint64_t>(ctx->sigma[i]) + m[i];
        ctx->sigma[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    step(&ctx->sbox, ctx->h, m);
    // Only words 0 and 1 of L hold the count, as a 64-bit number. Words 2..7 keep the zero set by
    // Init, and step reads them as part of L.
    const uint64_t length = ((static_cast<uint64_t>(ctx->length[1]) << 32) | ctx->length[0]) + bits;
    ctx->length[0] = static_cast<uint32_t>(length);
    ctx->length[1] = static_cast<uint32_t>(length >> 32);
}

bool der_equal(const uint8_t *a, size_t a_length, const uint8_t *b, size_t b_length)
{
    // Lengths must match, so a prefix never matches. A null der in a caller-supplied entry never
    // matches.
    return a != nullptr && a_length == b_length && memcmp(a, b, a_length) == 0;
}

} // namespace

// The one-call forms: rc is the result of the Init just run on ctx.
static int hash_all(GOSTR3411_94_CTX *ctx, int rc, const uint8_t *data, size_t length, uint8_t *out)
{
    // Update and Final run only while the previous call succeeded. The context is wiped on every
    // path, including failures before Final.
    if (rc == KVT_OK) {
        rc = GOSTR3411_94_Update(ctx, data, length);
    }
    if (rc == KVT_OK) {
        rc = GOSTR3411_94_Final(ctx, out);
    }
    kvt_wipe(ctx, sizeof(*ctx));
    return rc;
}

// Lookup order is array order. Each tz points at a table expanded at compile time.
extern "C" const GOSTR3411_94_PARAMSET gostr3411_94_paramsets[GOSTR3411_94_PARAMSET_COUNT] = {
    {9, kDerTest, "1.2.643.2.2.30.0", "id-GostR3411-94-TestParamSet", &kTzTest},
    {9, kDerCryptoPro, "1.2.643.2.2.30.1", "id-GostR3411-94-CryptoProParamSet", &kTzCryptoPro},
};

extern "C" const GOSTR3411_94_PARAMSET *GOSTR3411_94_DefaultPar(void)
{
    // Index 1 is the id-GostR3411-94-CryptoProParamSet entry.
    return &gostr3411_94_paramsets[1];
}

extern "C" int GOSTR3411_94_FindParByDerOid(const uint8_t *der, size_t der_length,
                                            const GOSTR3411_94_PARAMSET **par)
{
    // par is checked first so that *par can be cleared before der is checked. With a null der,
    // *par is left null.
    if (par == nullptr) {
        return KVT_ERR_ARG;
    }
    *par = nullptr;
    if (der == nullptr) {
        return KVT_ERR_ARG;
    }
    // The first exact match is returned.
    for (const GOSTR3411_94_PARAMSET &p : gostr3411_94_paramsets) {
        if (der_equal(p.der, p.der_length, der, der_length)) {
            *par = &p;
            return KVT_OK;
        }
    }
    return KVT_ERR_ARG;
}

extern "C" int GOSTR3411_94_Init_ex(GOSTR3411_94_CTX *ctx, const GOST28147_89_TZ *tz)
{
    if (ctx == nullptr || tz == nullptr) {
        return KVT_ERR_ARG;
    }
    // Zeroing sets H to the all-zero starting value and clears Sigma, L and the buffer count.
    // Because sbox is copied in, tz need not outlive this call.
    kvt_wipe(ctx, sizeof(*ctx));
    ctx->sbox = *tz;
    return KVT_OK;
}

extern "C" int GOSTR3411_94_Init_more_par(GOSTR3411_94_CTX *ctx, const uint8_t *der, size_t der_length,
                                          const GOSTR3411_94_PARAMSET *more, size_t more_count)
{
    if (ctx == nullptr || der == nullptr || der_length == 0) {
        return KVT_ERR_ARG;
    }
    const GOSTR3411_94_PARAMSET *found = nullptr;
    // Built-in sets are searched first, so a caller entry with the same encoding as a built-in set
    // is never chosen. The further list is scanned in order and stops at its first match.
    if (GOSTR3411_94_FindParByDerOid(der, der_length, &found) != KVT_OK && more != nullptr) {
        for (size_t i = 0; i < more_count && found == nullptr; ++i) {
            if (der_equal(more[i].der, more[i].der_length, der, der_length)) {
                found = &more[i];
            }
        }
    }
    if (found == nullptr) {
        return GOSTR3411_94_ERR_PARAMSET;
    }
    return GOSTR3411_94_Init_ex(ctx, found->tz);
}

extern "C" int GOSTR3411_94_Init(GOSTR3411_94_CTX *ctx, const uint8_t *der, size_t der_length)
{
    return GOSTR3411_94_Init_more_par(ctx, der, der_length, nullptr, 0);
}

extern "C" int GOSTR3411_94_Update(GOSTR3411_94_CTX *ctx, const uint8_t *data, size_t length)
{
    if (ctx == nullptr || (data == nullptr && length != 0)) {
        return KVT_ERR_ARG;
    }
    // Buffered bytes are topped up first. For example, count = 20 and length = 50 take 12 bytes
    // and hash that block. The next 32 bytes are hashed straight from data, and 6 bytes are
    // buffered.
    if (ctx->count != 0) {
        const size_t take = std::min(length, static_cast<size_t>(GOSTR3411_94_BLOCK_SIZE - ctx->count));
        memcpy(ctx->block + ctx->count, data, take);
        ctx->count += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (ctx->count < GOSTR3411_94_BLOCK_SIZE) {
            return KVT_OK;
        }
        process_block(ctx, ctx->block, 8 * GOSTR3411_94_BLOCK_SIZE);
        ctx->count = 0;
    }
    // Full blocks are hashed in place without a copy. A block that ends the data is hashed at
    // once, since Final pads only a partial block.
    for (; length >= GOSTR3411_94_BLOCK_SIZE;
         length -= GOSTR3411_94_BLOCK_SIZE, data += GOSTR3411_94_BLOCK_SIZE) {
        process_block(ctx, data, 8 * GOSTR3411_94_BLOCK_SIZE);
    }
    if (length != 0) {
        memcpy(ctx->block, data, length);
        ctx->count = static_cast<uint32_t>(length);
    }
    return KVT_OK;
}

extern "C" int GOSTR3411_94_Final(GOSTR3411_94_CTX *ctx, uint8_t *out)
{
    if (ctx == nullptr || out == nullptr) {
        return KVT_ERR_ARG;
    }
    // A partial block is padded with zeros, but L grows only by its real bits. For example, 5
    // buffered bytes get 27 zero bytes and add 40 to L. An empty message hashes no block, and L
    // and Sigma stay zero.
    if (ctx->count != 0) {
        memset(ctx->block + ctx->count, 0, GOSTR3411_94_BLOCK_SIZE - ctx->count);
        process_block(ctx, ctx->block, 8 * ctx->count);
    }
    // L is folded in before Sigma, and swapping the two changes the digest.
    step(&ctx->sbox, ctx->h, ctx->length);
    step(&ctx->sbox, ctx->h, ctx->sigma);
    for (int i = 0; i < 8; ++i) {
        kvt_store_le32(out + 4 * i, ctx->h[i]);
    }
    // The context is wiped after the digest is written, so another Init is needed before reuse.
    kvt_wipe(ctx, sizeof(*ctx));
    return KVT_OK;
}

extern "C" int GOSTR3411_94_Transform_ex(const GOST28147_89_TZ *tz, const uint8_t *data, size_t length,
                                         uint8_t *out)
{
    GOSTR3411_94_CTX ctx;
    // A failing Init_ex is passed to hash_all, which then skips Update and Final.
    return hash_all(&ctx, GOSTR3411_94_Init_ex(&ctx, tz), data, length, out);
}

extern "C" int GOSTR3411_94_Transform_more_par(const uint8_t *der, size_t der_length,
                                               const GOSTR3411_94_PARAMSET *more, size_t more_count,
                                               const uint8_t *data, size_t length, uint8_t *out)
{
    GOSTR3411_94_CTX ctx;
    return hash_all(&ctx, GOSTR3411_94_Init_more_par(&ctx, der, der_length, more, more_count), data, length,
                    out);
}

extern "C" int GOSTR3411_94_Transform(const uint8_t *der, size_t der_length, const uint8_t *data,
                                      size_t length, uint8_t *out)
{
    // No further parameter sets are searched, only the built-in ones.
    return GOSTR3411_94_Transform_more_par(der, der_length, nullptr, 0, data, length, out);
}
