// Constant-time probe of GOST R 34.10 signing and VKO. Built with VELUMARK_CT_PROBE, the core marks
// the private key and every nonce secret (kvt_ct.h), and this program runs under valgrind's
// memcheck with --error-exitcode=1: a branch or a memory address that depends on a secret is a
// report and fails the test. Without the option it checks only that the operations succeed.
#include "gostr3410.h"
#include "kvt_ct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A fixed byte stream: the probe needs no good randomness, only values that stand for secrets.
uint8_t g_next = 1;
int counter_rnd(unsigned char *buf, int len)
{
    for (int i = 0; i < len; i++) {
        g_next = static_cast<uint8_t>(g_next * 167u + 13u);
        buf[i] = g_next;
    }
    return 0;
}

const GOSTR3410_2012_256_PAR *curve256(const Bytes &der)
{
    const GOSTR3410_2012_256_PAR *par = nullptr;
    EXPECT_EQ(GOSTR3410_2012_256_FindParByDerOid(der.data(), der.size(), &par), 0);
    return par;
}

const GOSTR3410_2012_512_PAR *curve512(const Bytes &der)
{
    const GOSTR3410_2012_512_PAR *par = nullptr;
    EXPECT_EQ(GOSTR3410_2012_512_FindParByDerOid(der.data(), der.size(), &par), 0);
    return par;
}

// A prime-order curve and a curve with cofactor 4 of each size (the cofactor takes VKO through
// its last multiplication).
const Bytes kCryptoProA = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kTc26_256A = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
const Bytes kTc26_512A = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
const Bytes kTc26_512C = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03};

// Key pairs are made by the core (whose draw marks them secret) and then declassified: key
// generation is not what is probed here, and the keys must be usable as plain inputs.
TEST(Gostr3410ConstantTime, Signing256)
{
    for (const Bytes &der : {kCryptoProA, kTc26_256A}) {
        const GOSTR3410_2012_256_PAR *par = curve256(der);
        ASSERT_NE(par, nullptr);
        KVT_MPNUM d, e;
        KVT_ECPOINT Q, sig;
        ASSERT_EQ(GOSTR3410_2012_256_GenerateKeyPair(par, counter_rnd, d, &Q), 0);
        KVT_CT_PUBLIC(d, sizeof d);
        uint8_t digest[32];
        counter_rnd(digest, sizeof digest);
        ASSERT_EQ(GOSTR3410_2012_256_LoadDigestValue(digest, e), 0);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(GOSTR3410_2012_256_Sign(par, e, counter_rnd, d, &sig), 0);
            EXPECT_EQ(GOSTR3410_2012_256_Verify(par, e, &Q, &sig), 0);
        }
    }
}

TEST(Gostr3410ConstantTime, Signing512)
{
    for (const Bytes &der : {kTc26_512A, kTc26_512C}) {
        const GOSTR3410_2012_512_PAR *par = curve512(der);
        ASSERT_NE(par, nullptr);
        KVT_DMPNUM d, e;
        KVT_DECPOINT Q, sig;
        ASSERT_EQ(GOSTR3410_2012_512_GenerateKeyPair(par, counter_rnd, d, &Q), 0);
        KVT_CT_PUBLIC(d, sizeof d);
        uint8_t digest[64];
        counter_rnd(digest, sizeof digest);
        ASSERT_EQ(GOSTR3410_2012_512_LoadDigestValue(digest, e), 0);
        ASSERT_EQ(GOSTR3410_2012_512_Sign(par, e, counter_rnd, d, &sig), 0);
        EXPECT_EQ(GOSTR3410_2012_512_Verify(par, e, &Q, &sig), 0);
    }
}

// The agreed key is the caller's secret, not public by design: the test declassifies it itself
// before comparing, as a caller handing it to a cipher would not need to.
TEST(Gostr3410ConstantTime, Agreement)
{
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Bytes &der : {kCryptoProA, kTc26_256A}) {
        const GOSTR3410_2012_256_PAR *par = curve256(der);
        ASSERT_NE(par, nullptr);
        KVT_MPNUM da, db;
        KVT_ECPOINT qa, qb;
        ASSERT_EQ(GOSTR3410_2012_256_GenerateKeyPair(par, counter_rnd, da, &qa), 0);
        ASSERT_EQ(GOSTR3410_2012_256_GenerateKeyPair(par, counter_rnd, db, &qb), 0);
        KVT_CT_PUBLIC(da, sizeof da);
        KVT_CT_PUBLIC(db, sizeof db);
        uint8_t ka[32], kb[32];
        ASSERT_EQ(GOSTR3410_2012_256_VKO_256(par, ukm, sizeof ukm, da, &qb, ka), 0);
        ASSERT_EQ(GOSTR3410_2012_256_VKO_256(par, ukm, sizeof ukm, db, &qa, kb), 0);
        KVT_CT_PUBLIC(ka, sizeof ka);
        KVT_CT_PUBLIC(kb, sizeof kb);
        EXPECT_EQ(0, std::memcmp(ka, kb, sizeof ka));
    }
    for (const Bytes &der : {kTc26_512A, kTc26_512C}) {
        const GOSTR3410_2012_512_PAR *par = curve512(der);
        ASSERT_NE(par, nullptr);
        KVT_DMPNUM da, db;
        KVT_DECPOINT qa, qb;
        ASSERT_EQ(GOSTR3410_2012_512_GenerateKeyPair(par, counter_rnd, da, &qa), 0);
        ASSERT_EQ(GOSTR3410_2012_512_GenerateKeyPair(par, counter_rnd, db, &qb), 0);
        KVT_CT_PUBLIC(da, sizeof da);
        KVT_CT_PUBLIC(db, sizeof db);
        uint8_t ka[32], kb[32];
        ASSERT_EQ(GOSTR3410_2012_512_VKO_256(par, ukm, sizeof ukm, da, &qb, ka), 0);
        ASSERT_EQ(GOSTR3410_2012_512_VKO_256(par, ukm, sizeof ukm, db, &qa, kb), 0);
        KVT_CT_PUBLIC(ka, sizeof ka);
        KVT_CT_PUBLIC(kb, sizeof kb);
        EXPECT_EQ(0, std::memcmp(ka, kb, sizeof ka));
    }
}

} // namespace
