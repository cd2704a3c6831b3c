// HMAC_GOSTR3411_2012_256 and KDF_GOSTR3411_2012_256: the known answers of hmac_kdf.txt
// (RFC 7836 appendix B and long-key cases), key hashing, the KDF input layout, aliasing and the
// argument checks.
#include <gtest/gtest.h>

#include <vector>

#include "hash_low/gost_r3411_2012.h"
#include "hmac_low/gost_r3411_2012_hmac.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

// Computes the 32-byte HMAC of data under key, passing data before key as GOSTR3411_2012_HMAC
// expects. A nonzero return is recorded as a test failure, but the buffer is still returned and
// compared by the caller.
Bytes hmac(const Bytes &key, const Bytes &data)
{
    Bytes out(32);
    EXPECT_EQ(0, GOSTR3411_2012_HMAC(data.data(), data.size(), key.data(), key.size(), out.data()));
    return out;
}

// Builds the bytes 0, 1, 2, ..., n-1, cut to eight bits, so n = 300 wraps back to 0 at index 256.
// This gives repeatable keys and data without a vector file.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i);
    }
    return b;
}

// Only the hmac-256 cases of the file are taken, and the count catches a case that was dropped or
// added unnoticed.
TEST(StreebogHmac, KnownAnswers)
{
    int checked = 0;
    for (const vtest::Case &c : vtest::claimed("hmac_kdf.txt", {{"function", "hmac-256"}})) {
        SCOPED_TRACE("case " + std::to_string(c.number));
        EXPECT_EQ(c.hex("mac"), vtest::to_hex(hmac(c.bytes("key"), c.bytes("data"))));
        ++checked;
    }
    EXPECT_EQ(3, checked); // RFC 7836 B.1 and the two 100-byte-key cases
}

TEST(StreebogHmac, KeyLongerThanTheBlockIsReplacedByItsDigest)
{
    // 65 bytes is one byte over the 64-byte block, so the key must be replaced by its 256-bit
    // digest, and HMAC under that digest must give the same tag.
    const Bytes key = pattern(65);
    Bytes hashed(32);
    ASSERT_EQ(0, GOSTR3411_2012_256_Transform(key.data(), key.size(), hashed.data()));
    const Bytes data = pattern(100);
    EXPECT_EQ(hmac(hashed, data), hmac(key, data));
    // A 64-byte key is used as it is, not hashed.
    const Bytes key64 = pattern(64);
    ASSERT_EQ(0, GOSTR3411_2012_256_Transform(key64.data(), key64.size(), hashed.data()));
    // The digest of the 64-byte key gives a different tag, so hashing starts only above 64 bytes,
    // not at 64.
    EXPECT_NE(hmac(hashed, data), hmac(key64, data));
}

TEST(StreebogHmac, OutputMayAliasTheKeyAndTheData)
{
    const Bytes key = pattern(32);
    const Bytes data = pattern(40);
    const Bytes want = hmac(key, data);

    // The key buffer is also the output, so the tag overwrites the key while the result must still
    // match the tag computed from separate buffers.
    Bytes buf = key;
    ASSERT_EQ(0, GOSTR3411_2012_HMAC(data.data(), data.size(), buf.data(), buf.size(), buf.data()));
    EXPECT_EQ(want, buf);
    buf = data;
    // The 40-byte data buffer receives the 32-byte tag, so only its first 32 bytes are compared.
    ASSERT_EQ(0, GOSTR3411_2012_HMAC(buf.data(), buf.size(), key.data(), key.size(), buf.data()));
    EXPECT_EQ(want, Bytes(buf.begin(), buf.begin() + 32));
}

TEST(StreebogHmac, ArgumentChecks)
{
    uint8_t out[32];
    const uint8_t byte = 1;
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_HMAC(nullptr, 1, &byte, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_HMAC(&byte, 1, nullptr, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_HMAC(&byte, 1, &byte, 1, nullptr));
    // Empty data and an empty key are valid.
    EXPECT_EQ(0, GOSTR3411_2012_HMAC(nullptr, 0, nullptr, 0, out));
    // HMAC pads a short key with zero bytes up to the block, so an empty key must give the same
    // tag as 64 zero bytes.
    EXPECT_EQ(hmac(Bytes(64, 0), Bytes()), Bytes(out, out + 32));
}

TEST(StreebogKdf, KnownAnswerAndItsHmacInput)
{
    const vtest::Case c = vtest::claimed_one("hmac_kdf.txt", {{"function", "kdf-256"}});
    const Bytes key = c.bytes("key");
    const Bytes label = c.bytes("label");
    const Bytes seed = c.bytes("seed");
    Bytes out(32);
    ASSERT_EQ(0, GOSTR3411_2012_256_KDF(key.data(), key.size(), label.data(), label.size(), seed.data(),
                                        seed.size(), out.data()));
    EXPECT_EQ(c.hex("kdf"), vtest::to_hex(out));
    // The KDF output is the HMAC of the key over the kdf_input bytes that the file records, which
    // ties the known answer to the input layout.
    EXPECT_EQ(out, hmac(key, c.bytes("kdf_input")));

    // Output over the key (the engine derives a KEK in place).
    Bytes buf = key;
    ASSERT_EQ(0, GOSTR3411_2012_256_KDF(buf.data(), buf.size(), label.data(), label.size(), seed.data(),
                                        seed.size(), buf.data()));
    EXPECT_EQ(out, buf);
}

TEST(StreebogKdf, EmptyLabelAndSeedGiveTheFourByteInput)
{
    const Bytes key = pattern(32);
    Bytes out(32);
    ASSERT_EQ(0, GOSTR3411_2012_256_KDF(key.data(), key.size(), nullptr, 0, nullptr, 0, out.data()));
    // With an empty label and seed, 0x01 || label || 0x00 || seed || 0x01 0x00 shrinks to these
    // four bytes.
    EXPECT_EQ(hmac(key, Bytes{0x01, 0x00, 0x01, 0x00}), out);
}

TEST(StreebogKdf, ArgumentChecks)
{
    const Bytes key = pattern(32);
    const uint8_t byte = 1;
    uint8_t out[32];
    // Only a 32-byte key is accepted, so both 16 and 33 are refused. A null label, seed or output
    // with a nonzero length is refused as well.
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_256_KDF(key.data(), 16, &byte, 1, &byte, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_256_KDF(key.data(), 33, &byte, 1, &byte, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_256_KDF(nullptr, 32, &byte, 1, &byte, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_256_KDF(key.data(), 32, nullptr, 1, &byte, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_256_KDF(key.data(), 32, &byte, 1, nullptr, 1, out));
    EXPECT_EQ(KVT_ERR_ARG, GOSTR3411_2012_256_KDF(key.data(), 32, &byte, 1, &byte, 1, nullptr));
}

} // namespace
