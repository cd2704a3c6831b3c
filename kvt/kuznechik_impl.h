/*
 * Kuznyechik (GOST R 34.12-2015, section 4) inside the core: the block rounds as inline functions
 * over 128-bit values, for the cipher module and the GOST R 34.13-2015 modes, which process
 * several blocks per call with the round keys held in a local copy.
 *
 * A block is held as two 64-bit words: lo = bytes 0-7 and hi = bytes 8-15 of the printed-order
 * byte string, each read little-endian, so that byte j of the block is byte j of the 128-bit
 * value in memory. Tables are indexed by secret data: like every table-driven implementation of
 * this cipher, the lookups are exposed to cache-timing observation by code sharing the processor.
 */
#ifndef KVT_KUZNECHIK_IMPL_H
#define KVT_KUZNECHIK_IMPL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kvt_common.h"

namespace kvt
{
namespace kuz
{

constexpr size_t kBlock = 16;
constexpr int kRounds = 10;

/* One 128-bit value in memory: a table entry or a round key. */
struct alignas(16) Entry {
    uint64_t lo;
    uint64_t hi;
};

/* Sixteen tables of 256 entries: table j at x is the linear map applied to the block whose byte
 * j is a substituted x and whose other bytes are zero. */
using Tables = std::array<std::array<Entry, 256>, 16>;

/* Encryption: L(pi(x) at byte j). Decryption: L^-1(pi^-1(x) at byte j). */
extern const Tables kEncTables;
extern const Tables kDecTables;

/* The substitution pi and its inverse on single bytes (the last decryption step). */
extern const std::array<uint8_t, 256> kSbox;
extern const std::array<uint8_t, 256> kSboxInv;

#if defined(__SSE2__)
using V = __m128i;
inline V load_entry(const Entry &e)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(&e));
}
inline V load_bytes(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void store_bytes(uint8_t *p, V v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
inline V vxor(V a, V b)
{
    return _mm_xor_si128(a, b);
}
inline uint64_t low_word(V v)
{
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v));
}
inline uint64_t high_word(V v)
{
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}
inline V make(uint64_t lo, uint64_t hi)
{
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
#else
struct V {
    uint64_t lo;
    uint64_t hi;
};
inline V load_entry(const Entry &e)
{
    return V{e.lo, e.hi};
}
inline V load_bytes(const uint8_t *p)
{
    return V{kvt_load_le64(p), kvt_load_le64(p + 8)};
}
inline void store_bytes(uint8_t *p, V v)
{
    kvt_store_le64(p, v.lo);
    kvt_store_le64(p + 8, v.hi);
}
inline V vxor(V a, V b)
{
    return V{a.lo ^ b.lo, a.hi ^ b.hi};
}
inline uint64_t low_word(V v)
{
    return v.lo;
}
inline uint64_t high_word(V v)
{
    return v.hi;
}
inline V make(uint64_t lo, uint64_t hi)
{
    return V{lo, hi};
}
#endif

/* Round keys in the form the rounds use; wiped when they go out of scope. */
struct RoundKeys {
    V k[kRounds];

    explicit RoundKeys(const uint8_t *bytes)
    {
        for (int i = 0; i < kRounds; ++i) {
            k[i] = load_bytes(bytes + kBlock * i);
        }
    }
    ~RoundKeys() { kvt_wipe(k, sizeof k); }
    RoundKeys(const RoundKeys &) = delete;
    RoundKeys &operator=(const RoundKeys &) = delete;
};

/* The XOR of the sixteen lookups of table set t for the bytes of x. */
inline V lookup(const Tables &t, V x)
{
    const uint64_t lo = low_word(x);
    const uint64_t hi = high_word(x);
    V r = load_entry(t[0][lo & 0xFF]);
    r = vxor(r, load_entry(t[1][(lo >> 8) & 0xFF]));
    r = vxor(r, load_entry(t[2][(lo >> 16) & 0xFF]));
    r = vxor(r, load_entry(t[3][(lo >> 24) & 0xFF]));
    r = vxor(r, load_entry(t[4][(lo >> 32) & 0xFF]));
    r = vxor(r, load_entry(t[5][(lo >> 40) & 0xFF]));
    r = vxor(r, load_entry(t[6][(lo >> 48) & 0xFF]));
    r = vxor(r, load_entry(t[7][lo >> 56]));
    r = vxor(r, load_entry(t[8][hi & 0xFF]));
    r = vxor(r, load_entry(t[9][(hi >> 8) & 0xFF]));
    r = vxor(r, load_entry(t[10][(hi >> 16) & 0xFF]));
    r = vxor(r, load_entry(t[11][(hi >> 24) & 0xFF]));
    r = vxor(r, load_entry(t[12][(hi >> 32) & 0xFF]));
    r = vxor(r, load_entry(t[13][(hi >> 40) & 0xFF]));
    r = vxor(r, load_entry(t[14][(hi >> 48) & 0xFF]));
    r = vxor(r, load_entry(t[15][hi >> 56]));
    return r;
}

/* A byte substitution of all sixteen bytes of x. */
inline V substitute(const std::array<uint8_t, 256> &s, V x)
{
    uint64_t w[2] = {low_word(x), high_word(x)};
    for (uint64_t &v : w) {
        uint64_t r = 0;
        for (int b = 0; b < 64; b += 8) {
            r |= static_cast<uint64_t>(s[(v >> b) & 0xFF]) << b;
        }
        v = r;
    }
    return make(w[0], w[1]);
}

/*
 * Encryption (GOST R 34.12-2015, 4.4.1): nine rounds x = LS(x ^ K_i), then x ^ K10, for nb
 * blocks of x together; the rounds of the independent blocks are interleaved so that their
 * table lookups overlap.
 */
template <size_t nb> inline void encrypt_many(const RoundKeys &rk, V (&x)[nb])
{
    for (int i = 0; i < kRounds - 1; ++i) {
        for (size_t b = 0; b < nb; ++b) {
            x[b] = lookup(kEncTables, vxor(x[b], rk.k[i]));
        }
    }
    for (size_t b = 0; b < nb; ++b) {
        x[b] = vxor(x[b], rk.k[kRounds - 1]);
    }
}

/*
 * Decryption with the transformed keys K'_i = L^-1(K_i), i = 2..9: w = L^-1(x ^ K10); w =
 * L^-1(S^-1(w)) ^ K'_i for i = 9 down to 2; x = S^-1(w) ^ K1. This equals the standard's
 * X[K1] S^-1 L^-1 ... X[K9] S^-1 L^-1 X[K10] (4.4.2) and runs on tables as well; L^-1(y) is
 * computed as the decryption lookup of pi(y). nb blocks go together, as in encryption.
 */
template <size_t nb> inline void decrypt_many(const RoundKeys &rk, V (&x)[nb])
{
    for (size_t b = 0; b < nb; ++b) {
        x[b] = lookup(kDecTables, substitute(kSbox, vxor(x[b], rk.k[kRounds - 1])));
    }
    for (int i = kRounds - 2; i >= 1; --i) {
        for (size_t b = 0; b < nb; ++b) {
            x[b] = vxor(lookup(kDecTables, x[b]), rk.k[i]);
        }
    }
    for (size_t b = 0; b < nb; ++b) {
        x[b] = vxor(substitute(kSboxInv, x[b]), rk.k[0]);
    }
}

/* Encrypts (decrypting false) or decrypts count whole blocks from in to out (in == out
 * allowed), four at a time. */
template <bool decrypting>
inline void process_blocks(const RoundKeys &rk, const uint8_t *in, uint8_t *out, size_t count)
{
    const auto run = [&rk](auto &x) {
        if constexpr (decrypting) {
            decrypt_many(rk, x);
        } else {
            encrypt_many(rk, x);
        }
    };
    for (; count >= 4; count -= 4, in += 4 * kBlock, out += 4 * kBlock) {
        V x[4] = {load_bytes(in), load_bytes(in + kBlock), load_bytes(in + 2 * kBlock),
                  load_bytes(in + 3 * kBlock)};
        run(x);
        for (size_t b = 0; b < 4; ++b) {
            store_bytes(out + b * kBlock, x[b]);
        }
    }
    for (; count > 0; --count, in += kBlock, out += kBlock) {
        V x[1] = {load_bytes(in)};
        run(x);
        store_bytes(out, x[0]);
    }
}

inline void encrypt_blocks(const RoundKeys &rk, const uint8_t *in, uint8_t *out, size_t count)
{
    process_blocks<false>(rk, in, out, count);
}

inline void decrypt_blocks(const RoundKeys &rk, const uint8_t *in, uint8_t *out, size_t count)
{
    process_blocks<true>(rk, in, out, count);
}

} // namespace kuz
} // namespace kvt

#endif /* KVT_KUZNECHIK_IMPL_H */
