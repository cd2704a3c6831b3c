// Certificate chains: exact trust status bits for each fault a chain can have, trust anchors only
// from "Root", the elements handed out, chains at a past time, usages and revocation requests.
#include <gtest/gtest.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "capi_test_util.h"
#include "test_pki.h"
#include "wincrypt_interposer.h"

namespace
{

using capi_test::der_of;

const test_pki::KeySpec gost_key{"gost2012_256", "A", {}};
const int64_t day = 86400;

// Adds the certificate to the current user's system store.
void add_to(const char *store_name, X509 *cert)
{
    capi::StoreOwner s(CertOpenSystemStoreA(0, store_name));
    ASSERT_NE(s.store, nullptr);
    const std::vector<unsigned char> der = der_of(cert);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(s.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
}

// Removes the certificate from the current user's system store.
void remove_from(const char *store_name, X509 *cert)
{
    capi::StoreOwner s(CertOpenSystemStoreA(0, store_name));
    ASSERT_NE(s.store, nullptr);
    const std::vector<unsigned char> der = der_of(cert);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    CRYPT_HASH_BLOB sha1{sizeof digest, digest};
    PCCERT_CONTEXT in_store =
        CertFindCertificateInStore(s.store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &sha1, nullptr);
    ASSERT_NE(in_store, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(in_store));
}

PCCERT_CONTEXT context_of(X509 *cert)
{
    const std::vector<unsigned char> der = der_of(cert);
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
}

FILETIME filetime_at(int64_t unix_time)
{
    const uint64_t t = (static_cast<uint64_t>(unix_time) + 11644473600ULL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
}

test_pki::CertSpec ca(const std::string &subject)
{
    test_pki::CertSpec spec = test_pki::ca_spec(subject);
    spec.validity = {-60 * day, 3650 * day};
    return spec;
}

// Roots outlive the CAs below them by years, so that a CA made seconds after its root stays nested.
test_pki::CertSpec root_spec(const std::string &subject)
{
    test_pki::CertSpec spec = test_pki::ca_spec(subject);
    spec.validity = {-90 * day, 7300 * day};
    return spec;
}

test_pki::CertSpec user(const std::string &subject, test_pki::Validity validity = {})
{
    test_pki::CertSpec spec = test_pki::user_spec(subject);
    spec.validity = validity;
    return spec;
}

// A chain as handed out: its status, and each element's certificate and status.
struct ChainElementPicture {
    std::vector<unsigned char> der;
    DWORD error = 0;
    DWORD info = 0;
    bool operator==(const ChainElementPicture &o) const
    {
        return der == o.der && error == o.error && info == o.info;
    }
};

struct ChainPicture {
    DWORD status = ~0u;
    DWORD info = 0;
    std::vector<ChainElementPicture> elements;
    bool operator==(const ChainPicture &o) const
    {
        return status == o.status && info == o.info && elements == o.elements;
    }
};

// A certificate with one fault and the chain status it must get (at time, NULL now).
struct FaultRow {
    const char *name;
    X509 *cert;
    LPFILETIME time;
    DWORD status;
};

// The fixture PKI: a root in "Root" and a CA in "CA", and for each fault a certificate (and the
// issuers it needs, in the stores the case says).
class WincryptChain : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = test_pki::make_identity(gost_key, root_spec("/CN=Chain root"), nullptr);
        ca_ = test_pki::make_identity(gost_key, ca("/CN=Chain CA"), &root_);
        ASSERT_TRUE(root_ && ca_);
        add_to("Root", root_.cert.get());
        add_to("CA", ca_.cert.get());
    }

    // Builds the chain of cert at time (NULL now) and returns its error status, or ~0 on failure.
    DWORD status_of(X509 *cert, LPFILETIME time = nullptr, DWORD flags = 0, PCERT_CHAIN_PARA para = nullptr)
    {
        capi::ContextOwner c(context_of(cert));
        capi::ChainOwner chain;
        CERT_CHAIN_PARA default_para{sizeof(CERT_CHAIN_PARA), {}};
        const BOOL ok =
            CertGetCertificateChain(nullptr, c.context, time, nullptr, para != nullptr ? para : &default_para,
                                    flags, nullptr, &chain.chain);
        c.reset();
        if (!ok) {
            ADD_FAILURE() << "CertGetCertificateChain: 0x" << std::hex << GetLastError();
            return ~0u;
        }
        const DWORD status = chain.chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(chain.chain->rgpChain[0]->TrustStatus.dwErrorStatus, status);
        return status;
    }

    // The whole chain of cert at time (NULL now), element by element.
    ChainPicture picture_of(X509 *cert, LPFILETIME time = nullptr)
    {
        ChainPicture picture;
        capi::ContextOwner c(context_of(cert));
        capi::ChainOwner chain;
        if (!CertGetCertificateChain(nullptr, c.context, time, nullptr, nullptr, 0, nullptr, &chain.chain)) {
            ADD_FAILURE() << "CertGetCertificateChain: 0x" << std::hex << GetLastError();
            return picture;
        }
        picture.status = chain.chain->TrustStatus.dwErrorStatus;
        picture.info = chain.chain->TrustStatus.dwInfoStatus;
        for (DWORD i = 0; i < chain.chain->rgpChain[0]->cElement; ++i) {
            const CERT_CHAIN_ELEMENT *e = chain.chain->rgpChain[0]->rgpElement[i];
            picture.elements.push_back(
                {std::vector<unsigned char>(e->pCertContext->pbCertEncoded,
                                            e->pCertContext->pbCertEncoded + e->pCertContext->cbCertEncoded),
                 e->TrustStatus.dwErrorStatus, e->TrustStatus.dwInfoStatus});
        }
        return picture;
    }

    // A certificate for each fault a chain can have, with the issuers it needs added to the stores.
    std::vector<FaultRow> fault_rows()
    {
        std::vector<FaultRow> rows;
        const auto keep = [this](test_pki::Identity id) {
            kept_.push_back(std::move(id.cert));
            return kept_.back().get();
        };
        X509 *good = keep(test_pki::make_identity(gost_key, user("/CN=Good"), &ca_));
        rows.push_back({"good", good, nullptr, 0});

        X509 *expired = keep(test_pki::make_identity(gost_key, user("/CN=Expired", {-10 * day, -day}), &ca_));
        rows.push_back({"expired", expired, nullptr, CERT_TRUST_IS_NOT_TIME_VALID});
        rows.push_back({"expired, at a time inside its validity", expired, &past_, 0});

        X509 *outliving =
            keep(test_pki::make_identity(gost_key, user("/CN=Outliving", {-day, 4000 * day}), &ca_));
        rows.push_back({"valid longer than its CA", outliving, nullptr, CERT_TRUST_IS_NOT_TIME_NESTED});

        test_pki::KeyPtr other_key = test_pki::make_key(gost_key);
        test_pki::KeyPtr forged_key = test_pki::make_key(gost_key);
        kept_.push_back(
            test_pki::make_cert(user("/CN=Forged"), forged_key.get(), ca_.cert.get(), other_key.get()));
        rows.push_back({"signed by another key under the CA's name", kept_.back().get(), nullptr,
                        CERT_TRUST_IS_NOT_SIGNATURE_VALID});

        std::vector<unsigned char> tampered_der = der_of(good);
        tampered_der.back() ^= 0x01;
        const unsigned char *p = tampered_der.data();
        kept_.emplace_back(d2i_X509(nullptr, &p, static_cast<long>(tampered_der.size())));
        rows.push_back(
            {"last signature byte changed", kept_.back().get(), nullptr, CERT_TRUST_IS_NOT_SIGNATURE_VALID});

        // A root that is not in "Root" (it is in "CA").
        other_root_ = test_pki::make_identity(gost_key, root_spec("/CN=Other root"), nullptr);
        test_pki::Identity ca2 = test_pki::make_identity(gost_key, ca("/CN=Other CA"), &other_root_);
        add_to("CA", other_root_.cert.get());
        add_to("CA", ca2.cert.get());
        under_other_ = keep(test_pki::make_identity(gost_key, user("/CN=Under other root"), &ca2));
        rows.push_back(
            {"under a root outside \"Root\"", under_other_, nullptr, CERT_TRUST_IS_UNTRUSTED_ROOT});

        test_pki::Identity lost_ca = test_pki::make_identity(gost_key, ca("/CN=Lost CA"), &root_);
        X509 *orphan = keep(test_pki::make_identity(gost_key, user("/CN=Orphan"), &lost_ca));
        rows.push_back({"its CA in no store", orphan, nullptr, CERT_TRUST_IS_PARTIAL_CHAIN});

        // A CA in "CA" whose root is in no store: the top of the chain is not self-issued. Also
        // with that CA expired, whose validity is then not judged.
        test_pki::Identity lost_root = test_pki::make_identity(gost_key, root_spec("/CN=Lost root"), nullptr);
        test_pki::Identity rootless_ca = test_pki::make_identity(gost_key, ca("/CN=Rootless CA"), &lost_root);
        test_pki::CertSpec expired_spec = ca("/CN=Expired rootless CA");
        expired_spec.validity = {-90 * day, -day};
        test_pki::Identity expired_ca = test_pki::make_identity(gost_key, expired_spec, &lost_root);
        add_to("CA", rootless_ca.cert.get());
        add_to("CA", expired_ca.cert.get());
        X509 *rootless =
            keep(test_pki::make_identity(gost_key, user("/CN=Under a rootless CA"), &rootless_ca));
        rows.push_back({"its CA's root in no store", rootless, nullptr, CERT_TRUST_IS_PARTIAL_CHAIN});
        X509 *under_expired = keep(test_pki::make_identity(
            gost_key, user("/CN=Under an expired CA", {-10 * day, -2 * day}), &expired_ca));
        rows.push_back({"under an expired CA whose root is in no store", under_expired, nullptr,
                        CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_TIME_VALID});

        // The end issuer's validity encloses that of the certificate it issues whatever second
        // each is made in, so that the row shows the basic constraints fault alone.
        test_pki::CertSpec issuer_spec = user("/CN=End issuer", {-day, 400 * day});
        issuer_spec.key_usage.clear();
        test_pki::Identity end_issuer = test_pki::make_identity(gost_key, issuer_spec, &ca_);
        add_to("My", end_issuer.cert.get());
        X509 *by_end = keep(test_pki::make_identity(gost_key, user("/CN=Issued by an end"), &end_issuer));
        rows.push_back(
            {"issued by an end certificate", by_end, nullptr, CERT_TRUST_INVALID_BASIC_CONSTRAINTS});

        test_pki::CertSpec no_sign = ca("/CN=CA without keyCertSign");
        no_sign.key_usage = "critical,digitalSignature,cRLSign";
        test_pki::Identity weak_ca = test_pki::make_identity(gost_key, no_sign, &root_);
        add_to("CA", weak_ca.cert.get());
        X509 *under_weak = keep(test_pki::make_identity(gost_key, user("/CN=Under weak CA"), &weak_ca));
        rows.push_back({"a CA without keyCertSign", under_weak, nullptr, CERT_TRUST_IS_NOT_VALID_FOR_USAGE});
        for (const FaultRow &row : rows) {
            EXPECT_NE(row.cert, nullptr) << row.name;
        }
        return rows;
    }

    capi_test::ScopedRoot data_root_;
    test_pki::Identity root_;
    test_pki::Identity ca_;
    test_pki::Identity other_root_;
    X509 *under_other_ = nullptr;
    std::vector<test_pki::CertPtr> kept_;
    FILETIME past_ = filetime_at(static_cast<int64_t>(time(nullptr)) - 5 * day);
};

} // namespace

TEST_F(WincryptChain, TrustStatusOfEachFault)
{
    for (const FaultRow &row : fault_rows()) {
        EXPECT_EQ(status_of(row.cert, row.time), row.status) << row.name;
    }

    // The root of "Under other root", given as the additional store, is still no trust anchor.
    capi::StoreOwner extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    ASSERT_NE(extra.store, nullptr);
    const std::vector<unsigned char> root2_der = der_of(other_root_.cert.get());
    ASSERT_TRUE(CertAddEncodedCertificateToStore(extra.store, X509_ASN_ENCODING, root2_der.data(),
                                                 static_cast<DWORD>(root2_der.size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
    capi::ContextOwner uc(context_of(under_other_));
    capi::ChainOwner chain;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, uc.context, nullptr, extra.store, nullptr, 0, nullptr,
                                        &chain.chain));
    EXPECT_EQ(chain.chain->TrustStatus.dwErrorStatus, CERT_TRUST_IS_UNTRUSTED_ROOT);
}

// Every fault row gives the same chain, element by element, with the library's own signature
// step, with nothing remembered yet and with every faultless chain remembered.
TEST_F(WincryptChain, RememberedChainsChangeNoChain)
{
    const std::vector<FaultRow> rows = fault_rows();
    std::vector<ChainPicture> expected;
    wincrypt_test_chain_links_reset(0);
    for (const FaultRow &row : rows) {
        expected.push_back(picture_of(row.cert, row.time));
        EXPECT_EQ(expected.back().status, row.status) << row.name;
    }
    wincrypt_test_chain_links_reset(1);
    for (const char *round : {"first", "again"}) {
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(picture_of(rows[i].cert, rows[i].time), expected[i]) << rows[i].name << ", " << round;
        }
    }
    unsigned long checked = 0;
    unsigned long remembered = 0;
    wincrypt_test_chain_links(&checked, &remembered);
    EXPECT_GT(remembered, 0u);
}

TEST_F(WincryptChain, FaultlessChainsAreCheckedOnce)
{
    wincrypt_test_chain_links_reset(1);
    test_pki::Identity good = test_pki::make_identity(gost_key, user("/CN=Good"), &ca_);
    ASSERT_TRUE(good);
    unsigned long checked = 0;
    unsigned long remembered = 0;

    // Good -> CA -> root: two signatures, the root's own is never checked.
    const ChainPicture first = picture_of(good.cert.get());
    EXPECT_EQ(first.status, 0u);
    wincrypt_test_chain_links(&checked, &remembered);
    EXPECT_EQ(checked, 2u);
    EXPECT_EQ(remembered, 0u);
    EXPECT_EQ(picture_of(good.cert.get()), first);
    wincrypt_test_chain_links(&checked, &remembered);
    EXPECT_EQ(checked, 2u);
    EXPECT_EQ(remembered, 2u);

    // The same certificate with a changed signature byte: checked, refused, and checked again
    // next time (a chain with a fault is never remembered).
    std::vector<unsigned char> tampered_der = der_of(good.cert.get());
    tampered_der.back() ^= 0x01;
    const unsigned char *p = tampered_der.data();
    test_pki::CertPtr tampered(d2i_X509(nullptr, &p, static_cast<long>(tampered_der.size())));
    ASSERT_TRUE(tampered);
    for (unsigned long round = 1; round <= 2; ++round) {
        const ChainPicture refused = picture_of(tampered.get());
        ASSERT_EQ(refused.elements.size(), 3u);
        EXPECT_EQ(refused.elements[0].error, CERT_TRUST_IS_NOT_SIGNATURE_VALID);
        EXPECT_EQ(refused.status, CERT_TRUST_IS_NOT_SIGNATURE_VALID);
        wincrypt_test_chain_links(&checked, &remembered);
        EXPECT_EQ(checked, 2u + 2u * round);
        EXPECT_EQ(remembered, 2u);
    }

    // The CA replaced by a certificate of the same name and key identifier with another key,
    // properly issued by the root: the good certificate, remembered in a chain under the first
    // key, is refused under the second.
    test_pki::KeyPtr other_key = test_pki::make_key(gost_key);
    test_pki::CertPtr impostor(X509_dup(ca_.cert.get()));
    const EVP_MD *md = EVP_get_digestbyname(test_pki::default_digest(gost_key.type).c_str());
    ASSERT_TRUE(impostor && other_key && md != nullptr);
    ASSERT_EQ(X509_set_pubkey(impostor.get(), other_key.get()), 1);
    ASSERT_GT(X509_sign(impostor.get(), root_.key.get(), md), 0);
    remove_from("CA", ca_.cert.get());
    add_to("CA", impostor.get());
    const ChainPicture under_impostor = picture_of(good.cert.get());
    ASSERT_EQ(under_impostor.elements.size(), 3u);
    EXPECT_EQ(under_impostor.elements[1].der, der_of(impostor.get()));
    EXPECT_EQ(under_impostor.elements[0].error, CERT_TRUST_IS_NOT_SIGNATURE_VALID);
    EXPECT_EQ(under_impostor.elements[1].error, 0u);
    EXPECT_EQ(under_impostor.status, CERT_TRUST_IS_NOT_SIGNATURE_VALID);

    // With the real CA back, the remembered chain serves again.
    remove_from("CA", impostor.get());
    add_to("CA", ca_.cert.get());
    wincrypt_test_chain_links(&checked, &remembered);
    const unsigned long checked_before = checked;
    EXPECT_EQ(picture_of(good.cert.get()), first);
    wincrypt_test_chain_links(&checked, &remembered);
    EXPECT_EQ(checked, checked_before);
}

TEST_F(WincryptChain, ElementsUsageAndRevocation)
{
    test_pki::Identity good = test_pki::make_identity(gost_key, user("/CN=Good"), &ca_);
    capi::ContextOwner c(context_of(good.cert.get()));
    capi::ChainOwner chain;
    ASSERT_TRUE(
        CertGetCertificateChain(nullptr, c.context, nullptr, nullptr, nullptr, 0, nullptr, &chain.chain));
    ASSERT_EQ(chain.chain->cChain, 1u);
    PCCERT_SIMPLE_CHAIN simple = chain.chain->rgpChain[0];
    ASSERT_EQ(simple->cElement, 3u);
    EXPECT_EQ(simple->rgpElement[0]->pCertContext, c.context);
    const std::vector<unsigned char> expected[] = {der_of(good.cert.get()), der_of(ca_.cert.get()),
                                                   der_of(root_.cert.get())};
    for (DWORD i = 0; i < 3; ++i) {
        PCCERT_CONTEXT e = simple->rgpElement[i]->pCertContext;
        EXPECT_EQ(std::vector<unsigned char>(e->pbCertEncoded, e->pbCertEncoded + e->cbCertEncoded),
                  expected[i]);
        EXPECT_EQ(simple->rgpElement[i]->TrustStatus.dwErrorStatus, 0u);
        EXPECT_EQ(simple->rgpElement[i]->pRevocationInfo, nullptr);
    }
    EXPECT_NE(simple->rgpElement[2]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED, 0u);
    EXPECT_EQ(simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED, 0u);
    // The elements' contexts outlive the caller's.
    capi::ChainOwner dup(CertDuplicateCertificateChain(chain.chain));
    c.reset();
    chain.reset();
    EXPECT_EQ(dup.chain->rgpChain[0]->rgpElement[0]->pCertContext->cbCertEncoded, expected[0].size());
    dup.reset();

    // A usage the certificate's extended key usage does not allow (it has emailProtection, clientAuth).
    char server_auth[] = "1.3.6.1.5.5.7.3.1";
    char email[] = "1.3.6.1.5.5.7.3.4";
    LPSTR wanted[] = {email, server_auth};
    CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA), {USAGE_MATCH_TYPE_AND, {2, wanted}}};
    EXPECT_EQ(status_of(good.cert.get(), nullptr, 0, &para), CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    EXPECT_EQ(status_of(good.cert.get(), nullptr, 0, &para), 0u);

    // Revocation is not checked: asked for, it is reported unknown below the root.
    c.reset(context_of(good.cert.get()));
    ASSERT_TRUE(CertGetCertificateChain(nullptr, c.context, nullptr, nullptr, nullptr,
                                        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr,
                                        &chain.chain));
    const DWORD unknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    EXPECT_EQ(chain.chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus, unknown);
    EXPECT_EQ(chain.chain->rgpChain[0]->rgpElement[1]->TrustStatus.dwErrorStatus, unknown);
    EXPECT_EQ(chain.chain->rgpChain[0]->rgpElement[2]->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(chain.chain->TrustStatus.dwErrorStatus, unknown);
    chain.reset();
    c.reset();

    // The stores are read again when they change: without its CA, the chain is partial.
    EXPECT_EQ(status_of(good.cert.get()), 0u);
    capi::StoreOwner ca_store(CertOpenSystemStoreA(0, "CA"));
    const std::vector<unsigned char> ca_der = der_of(ca_.cert.get());
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(ca_der.data(), ca_der.size(), digest);
    CRYPT_HASH_BLOB sha1{sizeof digest, digest};
    PCCERT_CONTEXT in_store =
        CertFindCertificateInStore(ca_store.store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &sha1, nullptr);
    ASSERT_NE(in_store, nullptr);
    ASSERT_TRUE(CertDeleteCertificateFromStore(in_store));
    ca_store.reset();
    EXPECT_EQ(status_of(good.cert.get()), CERT_TRUST_IS_PARTIAL_CHAIN);

    // Arguments.
    EXPECT_FALSE(
        CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &chain.chain));
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
    EXPECT_EQ(chain.chain, nullptr);
}
