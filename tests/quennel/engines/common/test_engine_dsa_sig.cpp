// The provider's DSA values as signatures: s then r (big-endian halves) after the reversal, read as
// numbers so that leading zero bytes give the minimal DER the library accepts; malformed values
// are refused with the step that failed.
#include "engines/common/engine_dsa_sig.h"

#include "base/kvt_ptr.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <string>
#include <vector>

namespace
{

std::string hex_of(const BIGNUM *bn)
{
    char *text = BN_bn2hex(bn);
    std::string out = text != nullptr ? text : "";
    OPENSSL_free(text);
    return out;
}

std::vector<unsigned char> halves(unsigned char s_first, unsigned char r_first, size_t half)
{
    std::vector<unsigned char> value(half * 2, 0x11);
    value[0] = s_first;
    value[half] = r_first;
    return value;
}

struct Row {
    const char *name;
    unsigned char s_first;
    unsigned char r_first;
    const char *s_hex;
    const char *r_hex;
    int der_len; // a minimal SEQUENCE of two INTEGERs
};

TEST(EngineDsaSig, ReadsHalvesAsNumbers)
{
    const Row rows[] = {
        {"both high bit", 0x80, 0x90, "8011111111111111111111111111111111111111",
         "9011111111111111111111111111111111111111", 48},
        {"both small", 0x01, 0x7F, "0111111111111111111111111111111111111111",
         "7F11111111111111111111111111111111111111", 46},
        {"leading zero in s", 0x00, 0x80, "11111111111111111111111111111111111111",
         "8011111111111111111111111111111111111111", 46},
        {"leading zero in r", 0x40, 0x00, "4011111111111111111111111111111111111111",
         "11111111111111111111111111111111111111", 45},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<unsigned char> value = halves(row.s_first, row.r_first, 20);
        int step = -1;
        const kvt_ptr<DSA_SIG> sig(engine_dsa_sig_from_reversed(value.data(), value.size(), &step));
        ASSERT_TRUE(sig);
        EXPECT_EQ(0, step);
        const BIGNUM *r = nullptr;
        const BIGNUM *s = nullptr;
        DSA_SIG_get0(sig.get(), &r, &s);
        EXPECT_EQ(row.s_hex, hex_of(s));
        EXPECT_EQ(row.r_hex, hex_of(r));
        unsigned char *der = nullptr;
        const int der_len = i2d_DSA_SIG(sig.get(), &der);
        EXPECT_EQ(row.der_len, der_len);
        // The library reads back what it wrote: the encoding is the minimal one.
        const unsigned char *p = der;
        const kvt_ptr<DSA_SIG> back(d2i_DSA_SIG(nullptr, &p, der_len));
        EXPECT_TRUE(back);
        OPENSSL_free(der);
    }
}

TEST(EngineDsaSig, RefusesMalformedValues)
{
    const unsigned char value[41] = {1};
    int step = -1;
    EXPECT_EQ(nullptr, engine_dsa_sig_from_reversed(value, 41, &step));
    EXPECT_EQ(1, step);
    EXPECT_EQ(nullptr, engine_dsa_sig_from_reversed(value, 0, &step));
    EXPECT_EQ(1, step);
    EXPECT_EQ(nullptr, engine_dsa_sig_from_reversed(nullptr, 40, nullptr));
}

} // namespace
