// GOST keys whose private part lives elsewhere: built from a public key and a signing hook, they
// sign through the hook with the library's signing calls, verify with their public key, are known
// by their hook, and release the hook's context with the key.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>

#include "gost_key_test_util.h"
#include "engines/common/kvt_external_key.h"
#include "kvt_init.h"
#include "kvt_objects.h"

namespace
{

using gost_test::KeyPtr;
using vtest::Bytes;

// The hook's context: the software key that stands in for the token, and what happened to it.
struct Holder {
    EVP_PKEY *key = nullptr;
    int calls = 0;
    int *freed = nullptr;
};

int holder_sign(void *ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                size_t *sig_len)
{
    Holder *h = static_cast<Holder *>(ctx);
    h->calls++;
    if (!kvt_gost2012_do_sign(digest, digest_len, sig, kvt_gost2012_key_of(h->key))) {
        return 0;
    }
    *sig_len = kvt_gost2012_sig_size(kvt_gost2012_key_of(h->key)->key_nid);
    return 1;
}

void holder_free(void *ctx)
{
    Holder *h = static_cast<Holder *>(ctx);
    (*h->freed)++;
    delete h;
}

int other_sign(void *, const unsigned char *, size_t, unsigned char *, size_t *)
{
    return 0;
}

class ExternalKey : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    void SetUp() override { ERR_clear_error(); }
};

TEST_F(ExternalKey, SignsThroughItsHookForEveryKeyType)
{
    const struct {
        int type;
        const char *paramset;
    } cases[] = {
        {KVT_NID_GOST2001, "A"}, {KVT_NID_GOST2012_256, "1.2.643.7.1.2.1.1.1"}, {KVT_NID_GOST2012_512, "A"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(OBJ_nid2sn(c.type));
        const KeyPtr soft = gost_test::generate(c.type, c.paramset);
        ASSERT_TRUE(soft);
        const kvt_gost2012_key *rec = kvt_gost2012_key_of(soft.get());
        int freed = 0;
        Holder *h = new Holder{soft.get(), 0, &freed};
        KeyPtr key(kvt_external_gost_key_new(rec->key_nid, rec->param_nid, rec->public_key,
                                             rec->public_key_len, nullptr, holder_sign, h, holder_free,
                                             "test"));
        ASSERT_TRUE(key);
        EXPECT_EQ(c.type, EVP_PKEY_get_base_id(key.get()));
        const kvt_gost2012_key *ext = kvt_gost2012_key_of(key.get());
        EXPECT_EQ(0u, ext->has_private_key);
        EXPECT_EQ(Bytes(rec->key_id, rec->key_id + 20), Bytes(ext->key_id, ext->key_id + 20));
        EXPECT_EQ(h, kvt_external_gost_key_ctx(key.get(), holder_sign));
        EXPECT_EQ(nullptr, kvt_external_gost_key_ctx(key.get(), other_sign));
        EXPECT_EQ(1, kvt_external_gost_key_is(key.get()));
        EXPECT_EQ(0, kvt_external_gost_key_is(soft.get()));

        const Bytes msg(300, 0x42);
        const EVP_MD *md = gost_test::md_of(c.type);
        const Bytes sig = gost_test::sign(key.get(), md, msg);
        ASSERT_EQ(kvt_gost2012_sig_size(c.type), sig.size());
        EXPECT_EQ(1, h->calls);
        EXPECT_EQ(1, gost_test::verify(soft.get(), md, msg, sig));
        EXPECT_EQ(1, gost_test::verify(key.get(), md, msg, sig));
        EXPECT_EQ(0, freed);
        key.reset();
        EXPECT_EQ(1, freed);
    }
}

// A public key off the curve or of the wrong size makes no key, and the context stays the caller's.
TEST_F(ExternalKey, RefusesBadPublicKeys)
{
    const KeyPtr soft = gost_test::generate(KVT_NID_GOST2012_256, "A");
    ASSERT_TRUE(soft);
    const kvt_gost2012_key *rec = kvt_gost2012_key_of(soft.get());
    int freed = 0;
    Holder h{soft.get(), 0, &freed};
    Bytes off(rec->public_key, rec->public_key + 64);
    off[5] ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, kvt_external_gost_key_new(rec->key_nid, rec->param_nid, off.data(), off.size(),
                                                 nullptr, holder_sign, &h, holder_free, "test"));
    EXPECT_EQ(nullptr, kvt_external_gost_key_new(rec->key_nid, rec->param_nid, rec->public_key, 128, nullptr,
                                                 holder_sign, &h, holder_free, "test"));
    EXPECT_EQ(nullptr, kvt_external_gost_key_new(KVT_NID_GOST2012_512, rec->param_nid, rec->public_key, 64,
                                                 nullptr, holder_sign, &h, holder_free, "test"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("test")) << err;
    EXPECT_EQ(0, freed);
}

} // namespace
