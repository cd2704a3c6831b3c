// The memo of verified chains: a chain's signature step is taken from the memo only for the same
// certificates in the same order (or an upper part of a remembered chain) under the same anchor
// set at a time inside the chain's validity; a chain with a fault, one verified under flags that
// change the step, and one pushed out by the capacity are checked again.
#include "kvt_chain_memo.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/kvt_ptr.h"

namespace
{

using test_pki::Identity;

// What the test's step hands the memo, and what the memo did: set around each verification.
struct StepProbe {
    KvtChainMemo *memo = nullptr;
    std::string anchors;
    int library_steps = 0;
    bool taken = false;
};
StepProbe g_probe;

int counting_library_step(X509_STORE_CTX *ctx)
{
    ++g_probe.library_steps;
    return KvtChainMemo::library_step()(ctx);
}

int probe_step(X509_STORE_CTX *ctx)
{
    return g_probe.memo->verify(ctx, g_probe.anchors, counting_library_step, &g_probe.taken);
}

// A callback that lets the verification go on past every fault.
int go_on(int /*ok*/, X509_STORE_CTX * /*ctx*/)
{
    return 1;
}

class ChainMemo : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        test_pki::init();
        const test_pki::KeySpec key{"gost2012_256", "A", {}};
        root_ = new Identity(test_pki::make_identity(key, test_pki::ca_spec("/CN=Memo Root"), nullptr));
        other_root_ =
            new Identity(test_pki::make_identity(key, test_pki::ca_spec("/CN=Memo Other Root"), nullptr));
        test_pki::CertSpec spec = test_pki::ca_spec("/CN=Memo CA");
        spec.serial = 2;
        ca_ = new Identity(test_pki::make_identity(key, spec, root_));
        spec = test_pki::user_spec("/CN=Memo Leaf");
        spec.serial = 3;
        leaf_ = new Identity(test_pki::make_identity(key, spec, ca_));
        spec = test_pki::user_spec("/CN=Memo Second Leaf");
        spec.serial = 4;
        second_ = new Identity(test_pki::make_identity(key, spec, ca_));
    }

    static void TearDownTestSuite()
    {
        delete second_;
        delete leaf_;
        delete ca_;
        delete other_root_;
        delete root_;
    }

    void SetUp() override { ASSERT_TRUE(*root_ && *other_root_ && *ca_ && *leaf_ && *second_); }

    // The leaf's chain (the CA untrusted, the root the anchor) verified at t (0: now) with the
    // memo's step under the anchor set; the verification error, or -1 for a failure without one.
    static int verify(KvtChainMemo &memo, const std::string &anchors, X509 *leaf, time_t t = 0,
                      unsigned long flags = 0, X509_STORE_CTX_verify_cb callback = nullptr)
    {
        const kvt_ptr<X509_STORE> store(X509_STORE_new());
        X509_STORE_add_cert(store.get(), root_->cert.get());
        kvt_ptr<STACK_OF(X509)> untrusted(sk_X509_new_null());
        sk_X509_push(untrusted.get(), ca_->cert.get());
        const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        EXPECT_EQ(1, X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()));
        if (t != 0) {
            X509_STORE_CTX_set_time(ctx.get(), 0, t);
        }
        if (flags != 0) {
            X509_STORE_CTX_set_flags(ctx.get(), flags);
        }
        if (callback != nullptr) {
            X509_STORE_CTX_set_verify_cb(ctx.get(), callback);
        }
        g_probe.memo = &memo;
        g_probe.anchors = anchors;
        g_probe.library_steps = 0;
        g_probe.taken = false;
        X509_STORE_CTX_set_verify(ctx.get(), probe_step);
        const int ok = X509_verify_cert(ctx.get());
        const int error = X509_STORE_CTX_get_error(ctx.get());
        sk_X509_zero(untrusted.get());
        return ok == 1 && error == X509_V_OK ? X509_V_OK : (error == X509_V_OK ? -1 : error);
    }

    static kvt_ptr<X509> with_flipped_signature_bit(X509 *cert)
    {
        unsigned char *der = nullptr;
        const int n = i2d_X509(cert, &der);
        std::string bytes(reinterpret_cast<char *>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        bytes[bytes.size() - 5] = static_cast<char>(bytes[bytes.size() - 5] ^ 0x01);
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        return kvt_ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    }

    static Identity *root_, *other_root_, *ca_, *leaf_, *second_;
};

Identity *ChainMemo::root_ = nullptr;
Identity *ChainMemo::other_root_ = nullptr;
Identity *ChainMemo::ca_ = nullptr;
Identity *ChainMemo::leaf_ = nullptr;
Identity *ChainMemo::second_ = nullptr;

TEST_F(ChainMemo, AnchorSetsNameTheirCertificatesInAnyOrder)
{
    X509 *a = root_->cert.get();
    X509 *b = other_root_->cert.get();
    EXPECT_EQ(KvtChainMemo::anchor_set({a, b}), KvtChainMemo::anchor_set({b, a, b}));
    EXPECT_NE(KvtChainMemo::anchor_set({a}), KvtChainMemo::anchor_set({a, b}));
    EXPECT_NE(KvtChainMemo::anchor_set({a}), KvtChainMemo::anchor_set({b}));
    EXPECT_FALSE(KvtChainMemo::anchor_set({}).empty());
}

// The remembered name follows the objects handed in: a changed set is named afresh, and a set the
// caller has freed cannot be mistaken for another certificate placed at the same address.
TEST_F(ChainMemo, AnchorSetOfRemembersOnlyTheSameObjects)
{
    KvtChainMemo memo(8);
    X509 *a = root_->cert.get();
    X509 *b = other_root_->cert.get();
    const std::vector<std::vector<X509 *>> sets = {{a}, {a}, {a, b}, {b}, {b, a}, {a}, {}, {a}};
    for (const std::vector<X509 *> &set : sets) {
        EXPECT_EQ(memo.anchor_set_of(set), KvtChainMemo::anchor_set(set));
    }
    for (Identity *id : {root_, other_root_, root_}) {
        const kvt_ptr<X509> copy(X509_dup(id->cert.get()));
        ASSERT_TRUE(copy);
        EXPECT_EQ(memo.anchor_set_of({copy.get()}), KvtChainMemo::anchor_set({id->cert.get()}));
    }
}

TEST_F(ChainMemo, StepTakenForTheSameChainAnchorsAndTimeOnly)
{
    KvtChainMemo memo(64);
    const std::string anchors = KvtChainMemo::anchor_set({root_->cert.get()});
    const std::string other = KvtChainMemo::anchor_set({root_->cert.get(), other_root_->cert.get()});
    const kvt_ptr<X509> forged = with_flipped_signature_bit(leaf_->cert.get());
    ASSERT_TRUE(forged);
    const time_t after_expiry = time(nullptr) + 400L * 86400;
    struct Case {
        const char *what;
        X509 *leaf;
        const std::string *anchors;
        time_t at;
        unsigned long flags;
        int error;
        bool taken;
    };
    const Case cases[] = {
        {"first check", leaf_->cert.get(), &anchors, 0, 0, X509_V_OK, false},
        {"the same chain again", leaf_->cert.get(), &anchors, 0, 0, X509_V_OK, true},
        {"its upper part", ca_->cert.get(), &anchors, 0, 0, X509_V_OK, true},
        {"its anchor alone", root_->cert.get(), &anchors, 0, 0, X509_V_OK, true},
        {"another anchor set", leaf_->cert.get(), &other, 0, 0, X509_V_OK, false},
        {"after its validity", leaf_->cert.get(), &anchors, after_expiry, 0, X509_V_ERR_CERT_HAS_EXPIRED,
         false},
        {"a sibling under the same CA", second_->cert.get(), &anchors, 0, 0, X509_V_OK, false},
        {"a forged signature", forged.get(), &anchors, 0, 0, X509_V_ERR_CERT_SIGNATURE_FAILURE, false},
        {"the forged signature again", forged.get(), &anchors, 0, 0, X509_V_ERR_CERT_SIGNATURE_FAILURE,
         false},
        {"under a flag that changes the step", leaf_->cert.get(), &anchors, 0, X509_V_FLAG_CHECK_SS_SIGNATURE,
         X509_V_OK, false},
        {"the good chain once more", leaf_->cert.get(), &anchors, 0, 0, X509_V_OK, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.error, verify(memo, *c.anchors, c.leaf, c.at, c.flags)) << c.what;
        EXPECT_EQ(c.taken, g_probe.taken) << c.what;
        EXPECT_EQ(c.taken ? 0 : 1, g_probe.library_steps) << c.what;
    }
}

TEST_F(ChainMemo, FaultsReportedToACallbackThatGoesOnAreNotKept)
{
    KvtChainMemo memo(64);
    const std::string anchors = KvtChainMemo::anchor_set({root_->cert.get()});
    const kvt_ptr<X509> forged = with_flipped_signature_bit(leaf_->cert.get());
    ASSERT_TRUE(forged);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(X509_V_ERR_CERT_SIGNATURE_FAILURE, verify(memo, anchors, forged.get(), 0, 0, go_on));
        EXPECT_FALSE(g_probe.taken) << "round " << round;
        EXPECT_EQ(1, g_probe.library_steps) << "round " << round;
    }
}

TEST_F(ChainMemo, CapacityGivesUpTheLeastRecentlyUsed)
{
    // Three entries: one chain of three certificates (with its two upper parts).
    KvtChainMemo memo(3);
    const std::string anchors = KvtChainMemo::anchor_set({root_->cert.get()});
    EXPECT_EQ(X509_V_OK, verify(memo, anchors, leaf_->cert.get()));
    EXPECT_EQ(X509_V_OK, verify(memo, anchors, leaf_->cert.get()));
    EXPECT_TRUE(g_probe.taken);
    // The sibling's chain shares the upper parts and pushes the leaf's chain out.
    EXPECT_EQ(X509_V_OK, verify(memo, anchors, second_->cert.get()));
    EXPECT_FALSE(g_probe.taken);
    EXPECT_EQ(X509_V_OK, verify(memo, anchors, leaf_->cert.get()));
    EXPECT_FALSE(g_probe.taken);
    EXPECT_EQ(X509_V_OK, verify(memo, anchors, ca_->cert.get()));
    EXPECT_TRUE(g_probe.taken);
    memo.clear();
    EXPECT_EQ(X509_V_OK, verify(memo, anchors, ca_->cert.get()));
    EXPECT_FALSE(g_probe.taken);
}

} // namespace
