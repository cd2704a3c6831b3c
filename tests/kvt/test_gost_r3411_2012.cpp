// GOST R 34.11-2012 hash: the known answers of streebog.txt (RFC 6986 examples, boundary lengths
// and the 512-bit carry cases of the checksum) for both digest sizes and both kernels of the LPS
// step, split input, and the argument and size checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash_low/gost_r3411_2012.h"
#include "hash_low/gost_r3411_2012_kernel.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

const std::vector<vtest::Case> &cases()
{
    static const std::vector<vtest::Case> all = vtest::claimed("streebog.txt", {});
    return all;
}

vtest::Case computed_of_length(const char *length)
{
    return vtest::claimed_one("streebog.txt", {{"source", "computed"}, {"len:msg", length}});
}

// Digest of msg fed in pieces of the given sizes (cycled); an empty list means one Update.
Bytes digest_split(unsigned size, const Bytes &msg, const std::vector<size_t> &pieces)
{
    GOSTR3411_2012_CTX ctx;
    EXPECT_EQ(0, GOSTR3411_2012_Init(&ctx, size));
    size_t off = 0;
    for (size_t i = 0; off < msg.size(); ++i) {
        size_t n = pieces.empty() ? msg.size() : pieces[i % pieces.size()];
        n = std::min(n, msg.size() - off);
        EXPECT_EQ(0, GOSTR3411_2012_Update(&ctx, msg.data() + off, n));
        off += n;
    }
    Bytes out(size);
    EXPECT_EQ(0, GOSTR3411_2012_Final(&ctx, out.data()));
    return out;
}

// The LPS kernels this build has: the assembly one where there is one, and the portable one.
std::vector<bool> kernels()
{
    if (KVT_GOST_R3411_2012_ASM) {
        return {true, false};
    }
    return {false};
}

// Selects a kernel for the life of the object.
class KernelChoice
{
  public:
    explicit KernelChoice(bool use_asm) : saved_(kvt::gost_r3411_2012_use_asm)
    {
        kvt::gost_r3411_2012_use_asm = use_asm;
    }
    ~KernelChoice() { kvt::gost_r3411_2012_use_asm = saved_; }
    KernelChoice(const KernelChoice &) = delete;
    KernelChoice &operator=(const KernelChoice &) = delete;

  private:
    bool saved_;
};

class StreebogKnownAnswer : public ::testing::TestWithParam<vtest::Case>
{
};

// The carry cases of the file are the checksum carry cases: a carry through every 64-bit word, including
// all-ones words that receive a carry (the "carry = sum < a" fault) and a sum that wraps to zero.
TEST_P(StreebogKnownAnswer, BothSizesWholeAndSplit)
{
    const vtest::Case &c = GetParam();
    const Bytes msg = c.bytes("msg");
    const std::string want512 = c.hex("digest_512");
    const std::string want256 = c.hex("digest_256");

    for (const bool use_asm : kernels()) {
        SCOPED_TRACE(use_asm ? "assembly kernel" : "portable kernel");
        const KernelChoice kernel(use_asm);
        Bytes out(64);
        ASSERT_EQ(0, GOSTR3411_2012_Transform(64, msg.data(), msg.size(), out.data()));
        EXPECT_EQ(want512, vtest::to_hex(out));
        ASSERT_EQ(0, GOSTR3411_2012_256_Transform(msg.data(), msg.size(), out.data()));
        EXPECT_EQ(want256, vtest::to_hex(out.data(), 32));

        const std::vector<std::vector<size_t>> splits = {{1}, {7, 64, 1}, {63}, {64}, {65}, {13, 200}};
        for (const auto &split : splits) {
            SCOPED_TRACE("pieces of " + std::to_string(split[0]) + "...");
            EXPECT_EQ(want512, vtest::to_hex(digest_split(64, msg, split)));
            EXPECT_EQ(want256, vtest::to_hex(digest_split(32, msg, split)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StreebogTxt, StreebogKnownAnswer, ::testing::ValuesIn(cases()), vtest::CaseName());

TEST(Streebog, FileHoldsTheExpectedCases)
{
    ASSERT_EQ(15u, cases().size());
}

TEST(Streebog, FullBlockIsProcessedInUpdateAndFinalAddsThePaddingBlock)
{
    // The 64-byte pattern message (the only 64-byte computed case).
    const vtest::Case c = computed_of_length("64");
    const Bytes msg = c.bytes("msg");
    GOSTR3411_2012_CTX ctx;
    ASSERT_EQ(0, GOSTR3411_2012_512_Init(&ctx));
    ASSERT_EQ(0, GOSTR3411_2012_512_Update(&ctx, msg.data(), msg.size()));
    EXPECT_EQ(0u, ctx.count);
    EXPECT_EQ(512u, ctx.N[0]);
    Bytes out(64);
    ASSERT_EQ(0, GOSTR3411_2012_512_Final(&ctx, out.data()));
    EXPECT_EQ(c.hex("digest_512"), vtest::to_hex(out));
}

TEST(Streebog, InitSelectsTheInitialValueBySize)
{
    GOSTR3411_2012_CTX ctx;
    ASSERT_EQ(0, GOSTR3411_2012_256_Init(&ctx));
    EXPECT_EQ(32u, ctx.digest_size);
    EXPECT_EQ(0x0101010101010101ull, ctx.h[7]);
    ASSERT_EQ(0, GOSTR3411_2012_512_Init(&ctx));
    EXPECT_EQ(64u, ctx.digest_size);
    EXPECT_EQ(0u, ctx.h[0]);
}

TEST(Streebog, ArgumentAndSizeChecks)
{
    GOSTR3411_2012_CTX ctx;
    uint8_t out[64];
    const uint8_t byte = 0;

    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Init(nullptr, 32));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Init(&ctx, 48));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_256_Init(nullptr));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_512_Init(nullptr));

    ASSERT_EQ(0, GOSTR3411_2012_512_Init(&ctx));
    EXPECT_EQ(0, GOSTR3411_2012_Update(&ctx, nullptr, 0));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Update(&ctx, nullptr, 1));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Update(nullptr, &byte, 1));
    EXPECT_EQ(GOSTR3411_2012_ERR_SIZE, GOSTR3411_2012_256_Update(&ctx, &byte, 1));
    EXPECT_EQ(GOSTR3411_2012_ERR_SIZE, GOSTR3411_2012_256_Final(&ctx, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_256_Update(nullptr, &byte, 1));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Final(&ctx, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Final(nullptr, out));

    ASSERT_EQ(0, GOSTR3411_2012_256_Init(&ctx));
    EXPECT_EQ(GOSTR3411_2012_ERR_SIZE, GOSTR3411_2012_512_Update(&ctx, &byte, 1));
    EXPECT_EQ(GOSTR3411_2012_ERR_SIZE, GOSTR3411_2012_512_Final(&ctx, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_512_Final(nullptr, out));

    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Transform(20, &byte, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Transform(32, nullptr, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_Transform(32, &byte, 1, nullptr));
    EXPECT_EQ(0, GOSTR3411_2012_Transform(32, nullptr, 0, out));
    EXPECT_EQ(computed_of_length("0").hex("digest_256"), vtest::to_hex(out, 32));
}

} // namespace
