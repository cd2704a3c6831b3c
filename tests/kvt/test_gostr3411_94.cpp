// GOST R 34.11-94: the known answers of gost94.txt (RFC 5831 examples and the CryptoPro
// parameter set, boundary lengths, the control-sum carry, the empty message), input split into
// calls of every size, parameter-set selection by DER identifier and the failure codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gostr3411_94.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

const std::vector<vtest::Case> &digest_cases()
{
    static const std::vector<vtest::Case> all = vtest::claimed("gost94.txt", {{"function", "hash"}});
    return all;
}

vtest::Case hash_of_length(const char *length)
{
    return vtest::claimed_one("gost94.txt", {{"function", "hash"}, {"len:msg", length}});
}

const GOSTR3411_94_PARAMSET &test_set()
{
    return gostr3411_94_paramsets[0];
}

const GOSTR3411_94_PARAMSET &cryptopro_set()
{
    return gostr3411_94_paramsets[1];
}

// Digest of msg fed in calls of chunk bytes (0: one call).
Bytes digest(const GOSTR3411_94_PARAMSET &set, const Bytes &msg, size_t chunk = 0)
{
    GOSTR3411_94_CTX ctx;
    EXPECT_EQ(0, GOSTR3411_94_Init(&ctx, set.der, set.der_length));
    const size_t step = chunk == 0 ? std::max<size_t>(msg.size(), 1) : chunk;
    for (size_t pos = 0; pos < msg.size(); pos += step) {
        EXPECT_EQ(0, GOSTR3411_94_Update(&ctx, msg.data() + pos, std::min(step, msg.size() - pos)));
    }
    Bytes out(GOSTR3411_94_DIGEST_SIZE);
    EXPECT_EQ(0, GOSTR3411_94_Final(&ctx, out.data()));
    return out;
}

TEST(Gostr341194, KnownAnswersWholeAndSplit)
{
    ASSERT_EQ(13u, digest_cases().size());
    for (const vtest::Case &c : digest_cases()) {
        const Bytes msg = c.bytes("msg");
        if (msg.empty()) {
            continue; // EmptyMessage below
        }
        for (size_t chunk : {0, 1, 7, 31, 32, 33}) {
            EXPECT_EQ(c.hex("digest_test"), vtest::to_hex(digest(test_set(), msg, chunk)))
                << "case " << c.number << " chunk " << chunk;
            EXPECT_EQ(c.hex("digest_cryptopro"), vtest::to_hex(digest(cryptopro_set(), msg, chunk)))
                << "case " << c.number << " chunk " << chunk;
        }
        Bytes out(32);
        ASSERT_EQ(0, GOSTR3411_94_Transform(cryptopro_set().der, cryptopro_set().der_length, msg.data(),
                                            msg.size(), out.data()));
        EXPECT_EQ(c.hex("digest_cryptopro"), vtest::to_hex(out)) << "case " << c.number;
        ASSERT_EQ(0, GOSTR3411_94_Transform_ex(test_set().tz, msg.data(), msg.size(), out.data()));
        EXPECT_EQ(c.hex("digest_test"), vtest::to_hex(out)) << "case " << c.number;
    }
}

// Every call size from 1 to 65 over a 1000-byte message gives the one-call digest.
TEST(Gostr341194, EveryCallSize)
{
    const vtest::Case c = hash_of_length("1000");
    const Bytes msg = c.bytes("msg");
    for (size_t chunk = 1; chunk <= 65; ++chunk) {
        EXPECT_EQ(c.hex("digest_cryptopro"), vtest::to_hex(digest(cryptopro_set(), msg, chunk))) << chunk;
    }
}

// The empty message: Init then Final, and the one-call forms over no data, give the digest
// without a padded block (the *_alt values); a zero-byte update changes nothing.
TEST(Gostr341194, EmptyMessage)
{
    const vtest::Case c = hash_of_length("0");
    EXPECT_EQ(c.hex("digest_test_alt"), vtest::to_hex(digest(test_set(), Bytes())));
    EXPECT_EQ(c.hex("digest_cryptopro_alt"), vtest::to_hex(digest(cryptopro_set(), Bytes())));

    Bytes out(32);
    EXPECT_EQ(
        0, GOSTR3411_94_Transform(cryptopro_set().der, cryptopro_set().der_length, nullptr, 0, out.data()));
    EXPECT_EQ(c.hex("digest_cryptopro_alt"), vtest::to_hex(out));
    const uint8_t byte = 0;
    EXPECT_EQ(0, GOSTR3411_94_Transform_ex(test_set().tz, &byte, 0, out.data()));
    EXPECT_EQ(c.hex("digest_test_alt"), vtest::to_hex(out));

    GOSTR3411_94_CTX ctx;
    ASSERT_EQ(0, GOSTR3411_94_Init(&ctx, cryptopro_set().der, cryptopro_set().der_length));
    EXPECT_EQ(0, GOSTR3411_94_Update(&ctx, nullptr, 0));
    EXPECT_EQ(0, GOSTR3411_94_Update(&ctx, &byte, 0));
    EXPECT_EQ(0u, ctx.count);
    EXPECT_EQ(0u, ctx.length[0]);
    ASSERT_EQ(0, GOSTR3411_94_Final(&ctx, out.data()));
    EXPECT_EQ(c.hex("digest_cryptopro_alt"), vtest::to_hex(out));

    // With bytes buffered and blocks hashed, a zero-byte update leaves every byte of the context.
    const Bytes msg(45, 0x5A);
    ASSERT_EQ(0, GOSTR3411_94_Init(&ctx, cryptopro_set().der, cryptopro_set().der_length));
    ASSERT_EQ(0, GOSTR3411_94_Update(&ctx, msg.data(), msg.size()));
    const GOSTR3411_94_CTX before = ctx;
    EXPECT_EQ(0, GOSTR3411_94_Update(&ctx, msg.data(), 0));
    EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx));
}

// Final leaves no state behind: the chaining value, the sums and the table are wiped.
TEST(Gostr341194, FinalWipesTheContext)
{
    GOSTR3411_94_CTX ctx;
    ASSERT_EQ(0, GOSTR3411_94_Init_ex(&ctx, cryptopro_set().tz));
    const Bytes msg = hash_of_length("1000").bytes("msg");
    ASSERT_EQ(0, GOSTR3411_94_Update(&ctx, msg.data(), msg.size()));
    Bytes out(32);
    ASSERT_EQ(0, GOSTR3411_94_Final(&ctx, out.data()));
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&ctx);
    EXPECT_TRUE(std::all_of(p, p + sizeof(ctx), [](uint8_t b) { return b == 0; }));
}

TEST(Gostr341194, ParameterSetsByDerOid)
{
    const GOSTR3411_94_PARAMSET *found = nullptr;
    const Bytes der_cp = vtest::from_hex("06072a850302021e01");
    ASSERT_EQ(0, GOSTR3411_94_FindParByDerOid(der_cp.data(), der_cp.size(), &found));
    EXPECT_EQ(&cryptopro_set(), found);
    EXPECT_EQ(GOSTR3411_94_DefaultPar(), found);
    EXPECT_STREQ("id-GostR3411-94-CryptoProParamSet", found->name);
    EXPECT_STREQ("1.2.643.2.2.30.1", found->oid);
    const Bytes der_test = vtest::from_hex("06072a850302021e00");
    ASSERT_EQ(0, GOSTR3411_94_FindParByDerOid(der_test.data(), der_test.size(), &found));
    EXPECT_STREQ("id-GostR3411-94-TestParamSet", found->name);
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_94_FindParByDerOid(der_cp.data(), der_cp.size() - 1, &found));
    EXPECT_EQ(nullptr, found);

    // Init by identifier: unknown bytes or length fail; a caller's further set is found after
    // the built-in ones.
    GOSTR3411_94_CTX ctx;
    const Bytes unknown = vtest::from_hex("06072a850302021e02");
    EXPECT_EQ(GOSTR3411_94_ERR_PARAMSET, GOSTR3411_94_Init(&ctx, unknown.data(), unknown.size()));
    EXPECT_EQ(GOSTR3411_94_ERR_PARAMSET, GOSTR3411_94_Init(&ctx, der_cp.data(), der_cp.size() - 1));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_94_Init(&ctx, der_cp.data(), 0));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_94_Init(&ctx, nullptr, 9));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_94_Init(nullptr, der_cp.data(), der_cp.size()));

    const vtest::Case &c = digest_cases().at(0);
    const Bytes msg = c.bytes("msg");
    const GOSTR3411_94_PARAMSET more[2] = {
        {static_cast<uint32_t>(unknown.size()), unknown.data(), nullptr, nullptr, test_set().tz},
        // Same identifier as a built-in set: the built-in one wins.
        {static_cast<uint32_t>(der_cp.size()), der_cp.data(), nullptr, nullptr, test_set().tz},
    };
    Bytes out(32);
    ASSERT_EQ(0, GOSTR3411_94_Transform_more_par(unknown.data(), unknown.size(), more, 2, msg.data(),
                                                 msg.size(), out.data()));
    EXPECT_EQ(c.hex("digest_test"), vtest::to_hex(out));
    ASSERT_EQ(0, GOSTR3411_94_Transform_more_par(der_cp.data(), der_cp.size(), more, 2, msg.data(),
                                                 msg.size(), out.data()));
    EXPECT_EQ(c.hex("digest_cryptopro"), vtest::to_hex(out));
    EXPECT_EQ(GOSTR3411_94_ERR_PARAMSET,
              GOSTR3411_94_Transform_more_par(unknown.data(), unknown.size(), more, 0, msg.data(), msg.size(),
                                              out.data()));

    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_94_Init_ex(&ctx, nullptr));
    ASSERT_EQ(0, GOSTR3411_94_Init_ex(&ctx, test_set().tz));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_94_Update(&ctx, nullptr, 1));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_94_Final(&ctx, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_94_Final(nullptr, out.data()));
}

} // namespace
