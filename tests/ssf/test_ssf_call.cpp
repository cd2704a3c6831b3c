// What one toolkit call learns once: the reading of the "Root" store (a certificate added to or
// removed from Root between two calls is seen by the second; the steps handed a call share it),
// the chains whose signatures it has verified (the signatures of a chain are checked once, its
// validity at the time asked every time, and a chain that differs in one bit is checked afresh)
// and the provider layer's chain of each certificate (asked once per call; the next call asks
// again).
#include "ssf_call.h"
#include "ssf_app.h"
#include "pk7_enh_sig.h"
#include "ssf_trust.h"
#include "test_pki.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include "wincrypt/wincrypt.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "base/kvt_ptr.h"

namespace
{

using test_pki::Identity;

std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

class CallScope : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        test_pki::init();
        const test_pki::KeySpec key{"gost2012_256", "A", {}};
        root_ = new Identity(test_pki::make_identity(key, test_pki::ca_spec("/CN=Scope Root"), nullptr));
        test_pki::CertSpec spec = test_pki::ca_spec("/CN=Scope CA");
        spec.serial = 2;
        ca_ = new Identity(test_pki::make_identity(key, spec, root_));
        spec = test_pki::user_spec("/CN=Scope Leaf");
        spec.serial = 3;
        leaf_ = new Identity(test_pki::make_identity(key, spec, ca_));
    }

    static void TearDownTestSuite()
    {
        delete leaf_;
        delete ca_;
        delete root_;
    }

    void SetUp() override
    {
        ASSERT_TRUE(*root_ && *ca_ && *leaf_);
        setenv("VELUMARK_CAPI_ROOT", dir_.path().c_str(), 1);
    }

    void TearDown() override { unsetenv("VELUMARK_CAPI_ROOT"); }

    static void add_to_root(X509 *cert) { add_to("Root", cert); }

    static void add_to(const char *name, X509 *cert)
    {
        HCERTSTORE store = CertOpenSystemStoreA(0, name);
        ASSERT_NE(nullptr, store);
        const std::string der = der_of(cert);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
        CertCloseStore(store, 0);
    }

    static void remove_from_root(X509 *cert) { remove_from("Root", cert); }

    static void remove_from(const char *name, X509 *cert)
    {
        HCERTSTORE store = CertOpenSystemStoreA(0, name);
        ASSERT_NE(nullptr, store);
        const std::string der = der_of(cert);
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()), static_cast<DWORD>(der.size()));
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
        ASSERT_NE(nullptr, found);
        EXPECT_TRUE(CertDeleteCertificateFromStore(found));
        CertFreeCertificateContext(wanted);
        CertCloseStore(store, 0);
    }

    // The anchors ssf_root_store gives within the call.
    static int anchors(SsfCall &call)
    {
        const kvt_ptr<X509_STORE> store(ssf_root_store(call));
        return store ? sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) : -1;
    }

    // AddCACertsToStore into a new store, within the call (NULL: a call of its own): its code and
    // how many certificates the store then holds.
    static std::pair<int, int> added_for(SsfCall *call, X509 *cert)
    {
        const kvt_ptr<X509_STORE> store(X509_STORE_new());
        SsfCall own;
        const int rc = AddCACertsToStore(call != nullptr ? *call : own, cert, store.get());
        return {rc, sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()))};
    }

    // The chain of the leaf (untrusted CA) with the root as the only anchor, checked at t (0: now)
    // by the library with the call's step (NULL: the library's own); the verification error.
    static int verify_leaf(SsfCall *call, X509 *leaf, time_t t = 0)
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
        if (call != nullptr) {
            call->install(ctx.get());
        }
        const int ok = X509_verify_cert(ctx.get());
        const int error = X509_STORE_CTX_get_error(ctx.get());
        sk_X509_zero(untrusted.get());
        return ok == 1 ? X509_V_OK : (error == X509_V_OK ? -1 : error);
    }

    static Identity *root_, *ca_, *leaf_;
    vtest::TempDir dir_;
};

Identity *CallScope::root_ = nullptr;
Identity *CallScope::ca_ = nullptr;
Identity *CallScope::leaf_ = nullptr;

TEST_F(CallScope, CertificateAddedToOrRemovedFromRootIsSeenByTheNextCall)
{
    X509 *root = root_->cert.get();
    {
        SsfCall call;
        EXPECT_EQ(0, find_certificate_in_trusted_root(call, root));
        EXPECT_EQ(0, anchors(call));
    }
    add_to_root(root);
    {
        SsfCall call;
        EXPECT_EQ(1, find_certificate_in_trusted_root(call, root));
        EXPECT_EQ(1, anchors(call));
        EXPECT_EQ(0, find_certificate_in_trusted_root(call, ca_->cert.get()));
    }
    remove_from_root(root);
    {
        SsfCall call;
        EXPECT_EQ(0, find_certificate_in_trusted_root(call, root));
        EXPECT_EQ(0, anchors(call));
    }
    // A call of its own reads the store.
    add_to_root(root);
    SsfCall fresh;
    EXPECT_EQ(1, find_certificate_in_trusted_root(fresh, root));
}

TEST_F(CallScope, ReadingsOfAnUnchangedRootShareTheStoresDecodedCertificates)
{
    add_to_root(root_->cert.get());
    kvt_ptr<X509> seen[2];
    for (kvt_ptr<X509> &cert : seen) {
        SsfCall call;
        const SsfRootReading *reading = &call.root();
        ASSERT_TRUE(reading->opened);
        ASSERT_EQ(1u, reading->certs.size());
        EXPECT_EQ(0, X509_cmp(reading->certs[0].get(), root_->cert.get()));
        ASSERT_EQ(1, X509_up_ref(reading->certs[0].get()));
        cert.reset(reading->certs[0].get());
    }
    // Not decoded again by the second call: the same object as the first (which is still held).
    EXPECT_EQ(seen[0].get(), seen[1].get());
}

TEST_F(CallScope, ProviderChainOfACertificateIsAskedOncePerCall)
{
    X509 *leaf = leaf_->cert.get();
    X509 *root = root_->cert.get();
    add_to_root(root);
    add_to("CA", ca_->cert.get());
    using Added = std::pair<int, int>;
    EXPECT_EQ(Added(0, 3), added_for(nullptr, leaf)) << "leaf, CA and root, without a call";
    {
        SsfCall call;
        EXPECT_EQ(Added(0, 3), added_for(&call, leaf));
        remove_from("CA", ca_->cert.get());
        EXPECT_EQ(Added(0, 3), added_for(&call, leaf)) << "what the call found first";
        EXPECT_EQ(Added(0, 2), added_for(&call, ca_->cert.get())) << "another certificate is asked for";
    }
    EXPECT_EQ(Added(0, 1), added_for(nullptr, leaf)) << "the CA left its store before this call";
    remove_from_root(root);
    {
        SsfCall call;
        EXPECT_EQ(Added(0, 1), added_for(&call, leaf));
        // A self-signed certificate that Root does not hold is never added.
        EXPECT_EQ(Added(0, 0), added_for(&call, root));
        EXPECT_EQ(Added(0, 0), added_for(&call, root));
        add_to_root(root);
        EXPECT_EQ(Added(0, 1), added_for(&call, root))
            << "a root the call's reading lacks is looked up afresh";
    }
}

TEST_F(CallScope, OnlyFaultlessProviderChainsCountAsVerified)
{
    X509 *leaf = leaf_->cert.get();
    std::string der = der_of(leaf);
    der[der.size() - 5] = static_cast<char>(der[der.size() - 5] ^ 0x01);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    const kvt_ptr<X509> forged(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(forged);
    const time_t after_expiry = time(nullptr) + 20L * 365 * 86400;
    add_to("CA", ca_->cert.get());
    for (const bool rooted : {false, true}) {
        if (rooted) {
            add_to_root(root_->cert.get());
        }
        SsfCall call;
        const std::string where = rooted ? " (root in Root)" : " (root not in Root)";
        EXPECT_EQ(0, added_for(&call, forged.get()).first);
        EXPECT_EQ(X509_V_ERR_CERT_SIGNATURE_FAILURE, verify_leaf(&call, forged.get())) << where;
        EXPECT_EQ(0, added_for(&call, leaf).first);
        EXPECT_EQ(X509_V_OK, verify_leaf(&call, leaf)) << where;
        EXPECT_EQ(X509_V_ERR_CERT_HAS_EXPIRED, verify_leaf(&call, leaf, after_expiry)) << where;
        EXPECT_EQ(X509_V_ERR_CERT_SIGNATURE_FAILURE, verify_leaf(&call, forged.get())) << where;
    }
}

// The upper part of a verified chain (the CA up to the root) has no link of its own to check; a
// chain that shares only the anchor (a CA whose signature differs in one bit) is checked afresh.
TEST_F(CallScope, UpperPartOfAVerifiedChainIsVerifiedAlready)
{
    std::string der = der_of(ca_->cert.get());
    der[der.size() - 5] = static_cast<char>(der[der.size() - 5] ^ 0x01);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    const kvt_ptr<X509> forged_ca(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(forged_ca);
    const time_t after_expiry = time(nullptr) + 20L * 365 * 86400;
    SsfCall call;
    EXPECT_EQ(X509_V_OK, verify_leaf(&call, leaf_->cert.get()));
    EXPECT_EQ(X509_V_OK, verify_leaf(&call, ca_->cert.get()));
    EXPECT_EQ(X509_V_ERR_CERT_HAS_EXPIRED, verify_leaf(&call, ca_->cert.get(), after_expiry));
    EXPECT_EQ(X509_V_ERR_CERT_SIGNATURE_FAILURE, verify_leaf(&call, forged_ca.get()));
    EXPECT_EQ(X509_V_OK, verify_leaf(&call, root_->cert.get()));
}

// A certificate's encoding is decoded once per call; other bytes, another call or no call decode
// afresh, and bytes that are no certificate give nothing.
TEST_F(CallScope, EncodingsAreDecodedOncePerCall)
{
    const std::string leaf = der_of(leaf_->cert.get());
    const std::string ca = der_of(ca_->cert.get());
    // Within the call (NULL: as the application decodes, without one).
    const auto decode = [](SsfCall *call, const std::string &der) {
        const auto *p = reinterpret_cast<const unsigned char *>(der.data());
        const auto n = static_cast<long>(der.size());
        return kvt_ptr<X509>(call != nullptr ? ssf_decode_certificate_element(*call, &p, n)
                                             : ssf_decode_certificate_element(&p, n));
    };
    {
        SsfCall call;
        const kvt_ptr<X509> a = decode(&call, leaf);
        const kvt_ptr<X509> b = decode(&call, leaf);
        const kvt_ptr<X509> c = decode(&call, ca);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(a.get(), b.get());
        EXPECT_NE(a.get(), c.get());
        EXPECT_EQ(0, X509_cmp(a.get(), leaf_->cert.get()));
        EXPECT_EQ(0, X509_cmp(c.get(), ca_->cert.get()));
        EXPECT_FALSE(decode(&call, leaf.substr(0, leaf.size() - 1)));
    }
    const kvt_ptr<X509> outside = decode(nullptr, leaf);
    const kvt_ptr<X509> again = decode(nullptr, leaf);
    ASSERT_TRUE(outside && again);
    EXPECT_NE(outside.get(), again.get());
    EXPECT_EQ(0, X509_cmp(outside.get(), leaf_->cert.get()));
}

TEST_F(CallScope, InnerStepsOfACallShareItsReading)
{
    add_to_root(root_->cert.get());
    SsfCall call;
    const SsfRootReading *outer = &call.root();
    EXPECT_TRUE(outer->opened);
    ASSERT_EQ(1u, outer->certs.size());
    {
        // A step handed the call takes its anchors from the call's reading, not from a new one.
        const kvt_ptr<X509_STORE> step(ssf_root_store(call));
        ASSERT_TRUE(step);
        STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(step.get());
        ASSERT_EQ(1, sk_X509_OBJECT_num(objects));
        EXPECT_EQ(outer->certs[0].get(), X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0)));
    }
    EXPECT_EQ(outer, &call.root());
}

TEST_F(CallScope, SignaturesOnceValidityAndOtherChainsEveryTime)
{
    X509 *leaf = leaf_->cert.get();
    // The leaf with one bit of its signature changed: another certificate.
    std::string der = der_of(leaf);
    der[der.size() - 5] = static_cast<char>(der[der.size() - 5] ^ 0x01);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    const kvt_ptr<X509> forged(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(forged);
    const time_t after_expiry = time(nullptr) + 20L * 365 * 86400;

    struct Case {
        const char *what;
        X509 *cert;
        time_t at;
        int error;
    };
    const Case cases[] = {
        {"good chain, first check", leaf, 0, X509_V_OK},
        {"good chain again", leaf, 0, X509_V_OK},
        {"good chain after its validity", leaf, after_expiry, X509_V_ERR_CERT_HAS_EXPIRED},
        {"forged signature", forged.get(), 0, X509_V_ERR_CERT_SIGNATURE_FAILURE},
        {"good chain once more", leaf, 0, X509_V_OK},
    };
    for (const bool in_call : {true, false}) {
        const std::unique_ptr<SsfCall> call(in_call ? new SsfCall : nullptr);
        for (const Case &c : cases) {
            EXPECT_EQ(c.error, verify_leaf(call.get(), c.cert, c.at))
                << c.what << (in_call ? " (in a call)" : "");
        }
    }
}

} // namespace
