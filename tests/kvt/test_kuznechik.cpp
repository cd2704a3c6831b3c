// Kuznyechik block cipher: the RFC 7801 examples of kuznyechik.txt (the S and L chains, the key
// schedule with its iteration constants, one block each way), in place, the argument checks.
#include <gtest/gtest.h>

#include <vector>

#include "kuznechik.h"
#include "kuznechik_impl.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

vtest::Case example(const char *mode)
{
    return vtest::claimed_one("kuznyechik.txt", {{"mode", mode}});
}

Bytes to_bytes(kvt::kuz::V v)
{
    Bytes b(16);
    kvt::kuz::store_bytes(b.data(), v);
    return b;
}

// The S and L chains of RFC 7801: x(i+1) = T(x(i)). The linear map is checked through the tables:
// L(x) = table lookup of pi^-1(x).
TEST(Kuznechik, SubstitutionAndLinearChains)
{
    using namespace kvt::kuz;
    const auto s = [](const Bytes &x) { return to_bytes(substitute(kSbox, load_bytes(x.data()))); };
    const auto l = [](const Bytes &x) {
        return to_bytes(lookup(kEncTables, substitute(kSboxInv, load_bytes(x.data()))));
    };
    const auto l_inv = [](const Bytes &x) {
        return to_bytes(lookup(kDecTables, substitute(kSbox, load_bytes(x.data()))));
    };
    const vtest::Case sc = example("s");
    const vtest::Case lc = example("l");
    for (int i = 0; i < 4; ++i) {
        const std::string x = "x" + std::to_string(i);
        const std::string y = "x" + std::to_string(i + 1);
        EXPECT_EQ(sc.hex(y), vtest::to_hex(s(sc.bytes(x)))) << x;
        EXPECT_EQ(lc.hex(y), vtest::to_hex(l(lc.bytes(x)))) << x;
        EXPECT_EQ(lc.hex(x), vtest::to_hex(l_inv(lc.bytes(y)))) << x;
    }
}

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1 (RFC 7801 2).
uint8_t gf_mul(uint8_t a, uint8_t b)
{
    unsigned r = 0;
    unsigned x = a;
    for (; b != 0; b = static_cast<uint8_t>(b >> 1)) {
        if ((b & 1) != 0) {
            r ^= x;
        }
        x <<= 1;
        if ((x & 0x100) != 0) {
            x ^= 0x1C3;
        }
    }
    return static_cast<uint8_t>(r);
}

// R of RFC 7801 written from its definition, on the printed byte order (byte 0 = a15):
// R(a15..a0) = l(a15..a0) || a15..a1.
Bytes r_step(const Bytes &x)
{
    static const uint8_t kCoefficients[16] = {148, 32,  133, 16, 194, 192, 1,   251,
                                              1,   192, 194, 16, 133, 32,  148, 1};
    uint8_t l = 0;
    for (size_t i = 0; i < 16; ++i) {
        l ^= gf_mul(x[i], kCoefficients[i]);
    }
    Bytes out(16);
    out[0] = l;
    std::copy(x.begin(), x.begin() + 15, out.begin() + 1);
    return out;
}

// The R chain checks the definition above; sixteen R steps are the L of the tables (L = R^16).
TEST(Kuznechik, RChainAndLIsSixteenRSteps)
{
    const vtest::Case rc = example("r");
    const vtest::Case lc = example("l");
    for (int i = 0; i < 4; ++i) {
        const std::string x = "x" + std::to_string(i);
        EXPECT_EQ(rc.hex("x" + std::to_string(i + 1)), vtest::to_hex(r_step(rc.bytes(x)))) << x;
        Bytes y = lc.bytes(x);
        for (int step = 0; step < 16; ++step) {
            y = r_step(y);
        }
        const Bytes in = lc.bytes(x);
        const Bytes table_l = to_bytes(kvt::kuz::lookup(
            kvt::kuz::kEncTables, kvt::kuz::substitute(kvt::kuz::kSboxInv, kvt::kuz::load_bytes(in.data()))));
        EXPECT_EQ(vtest::to_hex(table_l), vtest::to_hex(y)) << x;
    }
}

TEST(Kuznechik, KeyScheduleOfRfc7801)
{
    const vtest::Case c = example("keys");
    const Bytes key = c.bytes("key");
    uint8_t rk[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    ASSERT_EQ(0, kuznechik_expand_key(key.data(), rk));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(c.hex("k" + std::to_string(i + 1)), vtest::to_hex(rk + 16 * i, 16)) << "K" << i + 1;
    }
    // The decryption set keeps K1 and K10 and replaces K2..K9 by L^-1(K_i).
    uint8_t dk[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    ASSERT_EQ(0, kuznechik_expand_key_dec(key.data(), dk));
    EXPECT_EQ(0, memcmp(rk, dk, 16));
    EXPECT_EQ(0, memcmp(rk + 144, dk + 144, 16));
    EXPECT_NE(0, memcmp(rk + 16, dk + 16, 128));
}

TEST(Kuznechik, OneBlockEachWayAndInPlace)
{
    const vtest::Case c = example("block");
    const Bytes key = c.bytes("key");
    const Bytes pt = c.bytes("pt");
    uint8_t rk[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint8_t dk[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    ASSERT_EQ(0, kuznechik_expand_key(key.data(), rk));
    ASSERT_EQ(0, kuznechik_expand_key_dec(key.data(), dk));

    uint8_t out[16];
    ASSERT_EQ(0, kuznechik_encrypt_block(pt.data(), out, rk));
    EXPECT_EQ(c.hex("ct"), vtest::to_hex(out, 16));
    ASSERT_EQ(0, kuznechik_decrypt_block(out, out, dk));
    EXPECT_EQ(c.hex("pt"), vtest::to_hex(out, 16));

    Bytes buf = pt;
    ASSERT_EQ(0, kuznechik_encrypt_block(buf.data(), buf.data(), rk));
    EXPECT_EQ(c.hex("ct"), vtest::to_hex(buf));
    kvt_wipe(rk, sizeof rk);
    kvt_wipe(dk, sizeof dk);
}

TEST(Kuznechik, NullArguments)
{
    uint8_t key[32] = {};
    uint8_t rk[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint8_t block[16] = {};
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_expand_key(nullptr, rk));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_expand_key(key, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_expand_key_dec(nullptr, rk));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_expand_key_dec(key, nullptr));
    ASSERT_EQ(0, kuznechik_expand_key(key, rk));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_encrypt_block(nullptr, block, rk));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_encrypt_block(block, nullptr, rk));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_encrypt_block(block, block, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_decrypt_block(nullptr, block, rk));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_decrypt_block(block, nullptr, rk));
    EXPECT_EQ(KVT_ERR_ARG, kuznechik_decrypt_block(block, block, nullptr));
}

} // namespace
