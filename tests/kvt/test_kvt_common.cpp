/*
 * Tests the shared helpers: 32- and 64-bit little- and big-endian loads and 64-bit stores over one
 * byte sequence, and that kvt_wipe zeroes a buffer and returns on a null pointer or zero length.
 */
#include <gtest/gtest.h>

#include "kvt_common.h"

TEST(KvtCommon, LittleAndBigEndianWordsRoundTrip)
{
    const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Little-endian puts byte 0 lowest: bytes 01 02 03 04 read as 0x04030201, while big-endian
    // reads 0x01020304.
    EXPECT_EQ(kvt_load_le32(bytes), 0x04030201u);
    EXPECT_EQ(kvt_load_be32(bytes), 0x01020304u);
    EXPECT_EQ(kvt_load_le64(bytes), 0x0807060504030201ull);
    EXPECT_EQ(kvt_load_be64(bytes), 0x0102030405060708ull);

    uint8_t out[8] = {};
    kvt_store_le64(out, 0x0807060504030201ull);
    EXPECT_EQ(0, memcmp(out, bytes, 8));
    // Overwrites out from the previous store, so both byte orders must rebuild the same eight
    // bytes.
    kvt_store_be64(out, 0x0102030405060708ull);
    EXPECT_EQ(0, memcmp(out, bytes, 8));
}

TEST(KvtCommon, WipeZeroesAndToleratesNull)
{
    uint8_t secret[33];
    memset(secret, 0xA5, sizeof secret);
    kvt_wipe(secret, sizeof secret);
    for (uint8_t b : secret) {
        EXPECT_EQ(b, 0);
    }
    kvt_wipe(nullptr, 10);
    kvt_wipe(secret, 0);
}
