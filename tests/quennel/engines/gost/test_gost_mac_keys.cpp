// The MAC key types "gost-mac", "kuznechik-mac" and "magma-mac": keys made by their public-key
// methods sign and verify through EVP_DigestSign/Verify with the published MACs; their controls.
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <tuple>
#include <vector>

#include "gost_key_test_util.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "vector_file.h"

namespace
{

using gost_test::CtxPtr;
using gost_test::KeyPtr;
using gost_test::MdCtxPtr;
using vtest::Bytes;

struct MacVector {
    int nid;
    Bytes key;
    Bytes msg;
    std::string mac;
};

// The published MACs: GOST 28147-89 with the engine's default parameter set Z and the GOST R
// 34.13-2015 MACs truncated to the engine's sizes.
std::vector<MacVector> mac_vectors()
{
    // GOST 28147-89 cases are taken as written, but only those in MAC mode with parameter set Z.
    std::vector<MacVector> out;
    for (const vtest::Case &c :
         vtest::claimed("gost28147.txt", {{"mode", "mac"}, {"paramset", SN_id_tc26_gost_28147_param_Z}})) {
        out.push_back({KVT_NID_GOST_MAC, c.bytes("key"), c.bytes("msg"), c.hex("mac")});
    }
    // The Kuznyechik and Magma files give the full-width MAC; substr(0, 2 * size) keeps the first
    // size bytes at two hex digits each, e.g. 16 digits for Kuznyechik's 8 bytes and 8 digits for
    // Magma's 4.
    for (const auto &[file, nid, size] :
         {std::tuple<const char *, int, size_t>{"kuznyechik.txt", KVT_NID_KUZNECHIK_MAC, 8},
          {"magma.txt", KVT_NID_MAGMA_MAC, 4}}) {
        for (const vtest::Case &c : vtest::claimed(file, {{"mode", "mac"}})) {
            out.push_back({nid, c.bytes("key"), c.bytes("msg"), c.hex("mac_full").substr(0, 2 * size)});
        }
    }
    return out;
}

class GostMacKeys : public ::testing::Test
{
  protected:
    // Runs once for the whole suite, so every test here finds the engine's algorithms registered;
    // SetUp then empties the error queue so errors left by an earlier test cannot be read as this
    // test's.
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    void SetUp() override { ERR_clear_error(); }

    // A MAC key made by the key type's method from a control string ("key" or "hexkey").
    static KeyPtr make_key(int nid, const char *control, const std::string &value)
    {
        // Returns null on any refusal: no method for the NID, keygen init failing, the control
        // rejecting its value, or keygen failing. The control must be applied before
        // EVP_PKEY_keygen, since keygen with no key set fails with "key not set" (see
        // SizesAndControls).
        CtxPtr ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_ctrl_str(ctx.get(), control, value.c_str()) <= 0) {
            return nullptr;
        }
        EVP_PKEY *key = nullptr;
        return EVP_PKEY_keygen(ctx.get(), &key) > 0 ? KeyPtr(key) : nullptr;
    }
};

TEST_F(GostMacKeys, SignAndVerifyThePublishedMacs)
{
    const std::vector<MacVector> vectors = mac_vectors();
    // Two GOST 28147-89 cases plus five each from the other two files; any change in what the
    // vector files yield stops the test here rather than quietly testing fewer MACs.
    ASSERT_EQ(2u + 5u + 5u, vectors.size());
    for (const MacVector &v : vectors) {
        SCOPED_TRACE(std::string(OBJ_nid2sn(v.nid)) + " " + v.mac);
        // The key goes through "hexkey", so key bytes of any value, including zero bytes, survive
        // being passed as a control string.
        const KeyPtr key = make_key(v.nid, "hexkey", vtest::to_hex(v.key));
        ASSERT_TRUE(key);
        // The MAC digest is looked up by the key type's own NID: each key type pairs with the
        // digest of the same NID.
        const EVP_MD *md = EVP_get_digestbynid(v.nid);
        ASSERT_NE(nullptr, md);
        const Bytes mac = gost_test::sign(key.get(), md, v.msg);
        EXPECT_EQ(v.mac, vtest::to_hex(mac));
        EXPECT_EQ(1, gost_test::verify(key.get(), md, v.msg, mac));
        // A flipped last bit must give 0 (a mismatch, not an error), and so must the right MAC
        // with one byte appended, so verification checks the length as well as the bytes.
        Bytes wrong = mac;
        wrong.back() ^= 1;
        EXPECT_EQ(0, gost_test::verify(key.get(), md, v.msg, wrong));
        Bytes longer = mac;
        longer.push_back(0);
        EXPECT_EQ(0, gost_test::verify(key.get(), md, v.msg, longer));
    }
    // "key" takes the 32 characters as the key bytes, "hexkey" the same bytes in hexadecimal.
    const std::string text = "Velumark test MAC key, 32 bytes.";
    // "key" takes the string's characters as the key bytes, so the text must be exactly 32
    // characters long.
    ASSERT_EQ(32u, text.size());
    for (const int nid : {KVT_NID_GOST_MAC, KVT_NID_KUZNECHIK_MAC, KVT_NID_MAGMA_MAC}) {
        const KeyPtr raw = make_key(nid, "key", text);
        const KeyPtr hex = make_key(nid, "hexkey", vtest::to_hex(Bytes(text.begin(), text.end())));
        ASSERT_TRUE(raw && hex);
        const Bytes msg(100, 0x5c);
        const EVP_MD *md = EVP_get_digestbynid(nid);
        // Equal MACs over the same message show that both controls produced the same key.
        EXPECT_EQ(gost_test::sign(hex.get(), md, msg), gost_test::sign(raw.get(), md, msg));
    }
}

TEST_F(GostMacKeys, SizesAndControls)
{
    struct Case {
        int nid;
        size_t size;
        const char *key_text;    // message of "key" with a wrong length
        const char *hexkey_text; // message of "hexkey" with a wrong length
        const char *md_text;     // message of a digest of another kind
    };
    const Case cases[] = {
        {KVT_NID_GOST_MAC, 4, "pkey_kvt_mac_ctrl_str", "pkey_kvt_mac_ctrl_str", "pkey_kvt_mac_ctrl"},
        {KVT_NID_KUZNECHIK_MAC, 8, "pkey_kvt_mac_ctrl_str", "pkey_kvt_kuznechik_mac_ctrl_str",
         "pkey_kvt_mac_ctrl"},
        {KVT_NID_MAGMA_MAC, 4, "pkey_kvt_magma_mac_ctrl_str", "pkey_kvt_magma_mac_ctrl_str",
         "pkey_kvt_magma_mac_ctrl"},
    };
    // 64 hex digits decode to 32 bytes, the key length all three types accept.
    const std::string hex64(64, 'a');
    for (const Case &c : cases) {
        SCOPED_TRACE(OBJ_nid2sn(c.nid));
        const KeyPtr key = make_key(c.nid, "hexkey", hex64);
        ASSERT_TRUE(key);
        MdCtxPtr mctx(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_DigestSignInit(mctx.get(), nullptr, EVP_get_digestbynid(c.nid), nullptr, key.get()));
        size_t len = 0;
        // With a null buffer only the MAC length is reported: 4 bytes for GOST 28147-89 and Magma,
        // 8 for Kuznechik, the same sizes mac_vectors cuts to.
        ASSERT_EQ(1, EVP_DigestSignFinal(mctx.get(), nullptr, &len));
        EXPECT_EQ(c.size, len);

        // 31 raw characters, 62 hex digits (31 bytes) and 64 non-hex characters are all refused.
        // The third is reported as length 0, so the text appears not to decode at all. The first
        // line is reported by the "key" handler, the last two by the "hexkey" handler.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(make_key(c.nid, "key", std::string(31, 'k')));
        EXPECT_FALSE(make_key(c.nid, "hexkey", std::string(62, 'a')));
        EXPECT_FALSE(make_key(c.nid, "hexkey", std::string(64, 'z')));
        EXPECT_EQ(std::string(c.key_text) + ": invalid key string length = 31\n" + c.hexkey_text +
                      ": invalid key string length = 31\n" + c.hexkey_text +
                      ": invalid key string length = 0\n",
                  testing::internal::GetCapturedStderr());

        // Keygen with no key control at all must fail.
        CtxPtr ctx(EVP_PKEY_CTX_new_id(c.nid, nullptr));
        ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
        EVP_PKEY *none = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_LE(EVP_PKEY_keygen(ctx.get(), &none), 0);
        EXPECT_EQ("pkey_kvt_mac_keygen: key not set\n", testing::internal::GetCapturedStderr());
        EVP_PKEY_free(none);

        MdCtxPtr other(EVP_MD_CTX_new());
        testing::internal::CaptureStderr();
        // A MAC key with SHA-256 is refused when the digest is set, which is what the
        // EVP_PKEY_CTRL_MD message names.
        EXPECT_LE(EVP_DigestSignInit(other.get(), nullptr, EVP_sha256(), nullptr, key.get()), 0);
        EXPECT_EQ(std::string(c.md_text) + ": EVP_PKEY_CTRL_MD invalid digest type\n",
                  testing::internal::GetCapturedStderr());
        // Each refusal above leaves errors queued; clearing them keeps them out of the next key
        // type's pass.
        ERR_clear_error();
    }
}

} // namespace
