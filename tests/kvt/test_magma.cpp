// Magma block cipher: the RFC 8891 examples of magma.txt (the substitution t and the round
// function g over the param-Z table of GOST 28147-89, the key words, one block each way), in
// place, the argument checks.
#include <gtest/gtest.h>

#include <vector>

#include "gost28147_89_rounds.h"
#include "magma.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

vtest::Case example(const char *mode)
{
    return vtest::claimed_one("magma.txt", {{"mode", mode}});
}

uint32_t word(const vtest::Case &c, const std::string &name)
{
    return kvt_load_be32(c.bytes(name).data());
}

// The expanded table folds the 11-bit rotation into the substitution: g[k](a) = f(a + k) and
// t(x) = f(x) rotated back by 11 bits.
TEST(Magma, SubstitutionAndRoundFunctionOfParamZ)
{
    const GOST28147_89_TZ *tz = GOST28147_89_DefaultPar()->tz;
    const vtest::Case t = example("t");
    for (int i = 0; i < 4; ++i) {
        const uint32_t x = word(t, "x" + std::to_string(i));
        EXPECT_EQ(word(t, "x" + std::to_string(i + 1)), kvt_rotl32(kvt_gost_f(tz, x), 21)) << i;
    }
    const vtest::Case g = example("g");
    for (int i = 1; i <= 4; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(word(g, "g" + n), kvt_gost_f(tz, word(g, "a" + n) + word(g, "k" + n))) << i;
    }
}

TEST(Magma, KeyWords)
{
    const vtest::Case c = example("keys");
    const Bytes key = c.bytes("key");
    uint32_t k[KVT_MAGMA_KEY_WORDS];
    ASSERT_EQ(0, magma_expand_key(key.data(), k));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(word(c, "k" + std::to_string(i + 1)), k[i]) << i;
    }
}

// RFC 8891 A.4/A.5, and the first block of the GOST R 34.13-2015 ECB example.
TEST(Magma, OneBlockEachWayAndInPlace)
{
    for (const vtest::Case &c :
         {example("block"), vtest::claimed_one("magma.txt", {{"mode", "ecb"}, {"source", "published"}})}) {
        SCOPED_TRACE("case " + std::to_string(c.number));
        const Bytes key = c.bytes("key");
        const Bytes all = c.bytes("pt");
        const Bytes pt(all.begin(), all.begin() + 8);
        const std::string ct = c.hex("ct").substr(0, 16);
        uint32_t k[KVT_MAGMA_KEY_WORDS];
        ASSERT_EQ(0, magma_expand_key(key.data(), k));

        uint8_t out[8];
        ASSERT_EQ(0, magma_encrypt_block(pt.data(), out, k));
        EXPECT_EQ(ct, vtest::to_hex(out, 8));
        ASSERT_EQ(0, magma_decrypt_block(out, out, k));
        EXPECT_EQ(pt, Bytes(out, out + 8));

        Bytes buf = pt;
        ASSERT_EQ(0, magma_encrypt_block(buf.data(), buf.data(), k));
        EXPECT_EQ(ct, vtest::to_hex(buf));
        kvt_wipe(k, sizeof k);
    }
}

TEST(Magma, NullArguments)
{
    uint8_t key[32] = {};
    uint32_t k[KVT_MAGMA_KEY_WORDS];
    uint8_t block[8] = {};
    EXPECT_EQ(KVT_ERR_ARG, magma_expand_key(nullptr, k));
    EXPECT_EQ(KVT_ERR_ARG, magma_expand_key(key, nullptr));
    ASSERT_EQ(0, magma_expand_key(key, k));
    EXPECT_EQ(KVT_ERR_ARG, magma_encrypt_block(nullptr, block, k));
    EXPECT_EQ(KVT_ERR_ARG, magma_encrypt_block(block, nullptr, k));
    EXPECT_EQ(KVT_ERR_ARG, magma_encrypt_block(block, block, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, magma_decrypt_block(nullptr, block, k));
    EXPECT_EQ(KVT_ERR_ARG, magma_decrypt_block(block, nullptr, k));
    EXPECT_EQ(KVT_ERR_ARG, magma_decrypt_block(block, block, nullptr));
}

} // namespace
