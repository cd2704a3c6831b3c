/*
 * Kuznyechik block cipher, GOST R 34.12-2015, section 4 (RFC 7801): the tables of the combined
 * steps LS and L^-1 S^-1, generated at compile time from pi and the coefficients of the linear
 * transformation l (4.1.2), the iteration constants (4.3), the key schedule (4.3) and the block
 * functions.
 */
#include "kuznechik.h"

#include "gost_r3412_pi.h"
#include "kuznechik_impl.h"

namespace kvt
{
namespace kuz
{
namespace
{

using Vec = std::array<uint8_t, kBlock>;

/*
 * Coefficients of l (GOST R 34.12-2015, 4.1.2) for the bytes in printed order: byte 0 (a_15)
 * first. RFC 7801, 2.2 prints a_15 twice in the formula; the coefficient 32 belongs to a_14.
 */
constexpr uint8_t kL[kBlock] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

/* Multiplication in GF(2^8) modulo p(x) = x^8 + x^7 + x^6 + x + 1. */
constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    unsigned r = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if ((y & 1u) != 0) {
            r ^= x;
        }
        x <<= 1;
        if ((x & 0x100u) != 0) {
            x ^= 0x1C3u;
        }
    }
    return static_cast<uint8_t>(r);
}

constexpr uint8_t l_of(const Vec &a)
{
    uint8_t r = 0;
    for (size_t k = 0; k < kBlock; ++k) {
        r ^= gf_mul(a[k], kL[k]);
    }
    return r;
}

/* R (4.1.2): the bytes move one place towards the end and l of the old block enters byte 0. */
constexpr Vec r_step(const Vec &a)
{
    Vec out{};
    out[0] = l_of(a);
    for (size_t k = 1; k < kBlock; ++k) {
        out[k] = a[k - 1];
    }
    return out;
}

/* R^-1: the bytes move back and byte 15 is recovered from l (its coefficient is 1). */
constexpr Vec r_step_inv(const Vec &b)
{
    Vec a{};
    for (size_t k = 0; k + 1 < kBlock; ++k) {
        a[k] = b[k + 1];
    }
    a[kBlock - 1] = 0;
    a[kBlock - 1] = static_cast<uint8_t>(b[0] ^ l_of(a));
    return a;
}

/* L = R^16 (resp. L^-1) of the unit block whose byte j is 1. L is linear over GF(2^8), so L of
 * the block with byte j equal to c is c times this column. */
constexpr std::array<Vec, kBlock> unit_columns(bool inverse)
{
    std::array<Vec, kBlock> cols{};
    for (size_t j = 0; j < kBlock; ++j) {
        Vec v{};
        v[j] = 1;
        for (int i = 0; i < 16; ++i) {
            v = inverse ? r_step_inv(v) : r_step(v);
        }
        cols[j] = v;
    }
    return cols;
}

constexpr Entry scaled(const Vec &col, uint8_t c)
{
    Entry e{0, 0};
    for (size_t k = 0; k < 8; ++k) {
        e.lo |= static_cast<uint64_t>(gf_mul(c, col[k])) << (8 * k);
        e.hi |= static_cast<uint64_t>(gf_mul(c, col[k + 8])) << (8 * k);
    }
    return e;
}

constexpr Tables make_tables(bool inverse)
{
    const std::array<Vec, kBlock> cols = unit_columns(inverse);
    const std::array<uint8_t, 256> &s = inverse ? kGostPiInv : kGostPi;
    Tables t{};
    for (size_t j = 0; j < kBlock; ++j) {
        for (unsigned x = 0; x < 256; ++x) {
            t[j][x] = scaled(cols[j], s[x]);
        }
    }
    return t;
}

/* Iteration constants C_i = L(Vec128(i)), i = 1..32: i in byte 15 (the least significant). */
constexpr std::array<Entry, 32> make_constants()
{
    const std::array<Vec, kBlock> cols = unit_columns(false);
    std::array<Entry, 32> c{};
    for (unsigned i = 1; i <= 32; ++i) {
        c[i - 1] = scaled(cols[kBlock - 1], static_cast<uint8_t>(i));
    }
    return c;
}

alignas(16) constexpr std::array<Entry, 32> kIterationConstants = make_constants();

/* The encryption round keys (4.3): K1, K2 from the key, then four times eight Feistel steps
 * (a1, a0) -> (LS(a1 ^ C_i) ^ a0, a1). */
void schedule(const uint8_t *key, uint8_t *round_keys)
{
    V a1 = load_bytes(key);
    V a0 = load_bytes(key + kBlock);
    store_bytes(round_keys, a1);
    store_bytes(round_keys + kBlock, a0);
    for (int pair = 0; pair < 4; ++pair) {
        for (int step = 0; step < 8; ++step) {
            const V t =
                vxor(lookup(kEncTables, vxor(a1, load_entry(kIterationConstants[8 * pair + step]))), a0);
            a0 = a1;
            a1 = t;
        }
        store_bytes(round_keys + kBlock * (2 * pair + 2), a1);
        store_bytes(round_keys + kBlock * (2 * pair + 3), a0);
    }
}

} // namespace

alignas(64) constexpr Tables kEncTables = make_tables(false);
alignas(64) constexpr Tables kDecTables = make_tables(true);
constexpr std::array<uint8_t, 256> kSbox = kGostPi;
constexpr std::array<uint8_t, 256> kSboxInv = kGostPiInv;

} // namespace kuz
} // namespace kvt

using namespace kvt::kuz;

extern "C" int kuznechik_expand_key(const uint8_t *key, uint8_t *round_keys)
{
    if (key == nullptr || round_keys == nullptr) {
        return KVT_ERR_ARG;
    }
    schedule(key, round_keys);
    return KVT_OK;
}

extern "C" int kuznechik_expand_key_dec(const uint8_t *key, uint8_t *round_keys)
{
    if (key == nullptr || round_keys == nullptr) {
        return KVT_ERR_ARG;
    }
    schedule(key, round_keys);
    /* K'_i = L^-1(K_i) for i = 2..9, as the decryption lookup of pi(K_i). */
    for (int i = 1; i < kRounds - 1; ++i) {
        uint8_t *k = round_keys + kBlock * i;
        store_bytes(k, lookup(kDecTables, substitute(kSbox, load_bytes(k))));
    }
    return KVT_OK;
}

extern "C" int kuznechik_encrypt_block(const uint8_t *in, uint8_t *out, const uint8_t *round_keys)
{
    if (in == nullptr || out == nullptr || round_keys == nullptr) {
        return KVT_ERR_ARG;
    }
    const RoundKeys rk(round_keys);
    encrypt_blocks(rk, in, out, 1);
    return KVT_OK;
}

extern "C" int kuznechik_decrypt_block(const uint8_t *in, uint8_t *out, const uint8_t *round_keys)
{
    if (in == nullptr || out == nullptr || round_keys == nullptr) {
        return KVT_ERR_ARG;
    }
    const RoundKeys rk(round_keys);
    decrypt_blocks(rk, in, out, 1);
    return KVT_OK;
}
