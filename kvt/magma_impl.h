/*
 * Magma (GOST R 34.12-2015, section 5) inside the core: block functions over the rounds of
 * GOST 28147-89 (gost28147_89_rounds.h) for the cipher module and the GOST R 34.13-2015 modes.
 *
 * The standard's block a = a1 || a0 (printed order: a1 in bytes 0-3, big-endian) maps to the
 * 28147 round words as N1 = a0, N2 = a1, and its key words K1..K8 take the places of K0..K7.
 */
#ifndef KVT_MAGMA_IMPL_H
#define KVT_MAGMA_IMPL_H

#include <cstddef>
#include <cstdint>

#include "gost28147_89_rounds.h"
#include "kvt_common.h"

namespace kvt
{
namespace magma
{

constexpr size_t kBlock = 8;

/* The table of id-tc26-gost-28147-param-Z and a copy of the key words, wiped when done. */
struct Key {
    const GOST28147_89_TZ *tz;
    uint32_t k[8];

    explicit Key(const uint32_t *words) : tz(GOST28147_89_DefaultPar()->tz)
    {
        for (int i = 0; i < 8; ++i) {
            k[i] = words[i];
        }
    }
    ~Key() { kvt_wipe(k, sizeof k); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

/* A block as the 64-bit number the standard prints, and as round words. */
inline void to_words(uint64_t v, uint32_t w[2])
{
    w[0] = static_cast<uint32_t>(v);
    w[1] = static_cast<uint32_t>(v >> 32);
}

inline uint64_t from_words(const uint32_t w[2])
{
    return static_cast<uint64_t>(w[1]) << 32 | w[0];
}

inline uint64_t encrypt(const Key &key, uint64_t v)
{
    uint32_t w[2];
    to_words(v, w);
    KVT_Gost_Encrypt32(key.tz, key.k, w, w);
    return from_words(w);
}

inline uint64_t decrypt(const Key &key, uint64_t v)
{
    uint32_t w[2];
    to_words(v, w);
    KVT_Gost_Decrypt32(key.tz, key.k, w, w);
    return from_words(w);
}

/* Encrypts two independent blocks with interleaved rounds. */
inline void encrypt2(const Key &key, uint64_t &a, uint64_t &b)
{
    uint32_t wa[2];
    uint32_t wb[2];
    to_words(a, wa);
    to_words(b, wb);
    KVT_Gost_Encrypt32x2(key.tz, key.k, wa, key.k, wb);
    a = from_words(wa);
    b = from_words(wb);
}

/* Encrypts count whole blocks from in to out (in == out allowed), two at a time. */
inline void encrypt_blocks(const Key &key, const uint8_t *in, uint8_t *out, size_t count)
{
    for (; count >= 2; count -= 2, in += 2 * kBlock, out += 2 * kBlock) {
        uint64_t a = kvt_load_be64(in);
        uint64_t b = kvt_load_be64(in + kBlock);
        encrypt2(key, a, b);
        kvt_store_be64(out, a);
        kvt_store_be64(out + kBlock, b);
    }
    if (count != 0) {
        kvt_store_be64(out, encrypt(key, kvt_load_be64(in)));
    }
}

/* Decrypts count whole blocks from in to out (in == out allowed). */
inline void decrypt_blocks(const Key &key, const uint8_t *in, uint8_t *out, size_t count)
{
    for (; count > 0; --count, in += kBlock, out += kBlock) {
        kvt_store_be64(out, decrypt(key, kvt_load_be64(in)));
    }
}

} // namespace magma
} // namespace kvt

#endif /* KVT_MAGMA_IMPL_H */
