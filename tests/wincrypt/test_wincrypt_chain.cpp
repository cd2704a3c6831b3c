// Certificate chains: exact trust status bits for each fault a chain can have, trust anchors only
// from "Root", the elements handed out, chains at a past time, usages and revocation requests.
#include <gtest/gtest.h>

#include <wincrypt/wincrypt.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "capi_test_util.h"
#include "test_pki.h"

namespace
{

using capi_test::der_of;

const test_pki::KeySpec gost_key{"gost2012_256", "A", {}};
const int64_t day = 86400;

// Adds the certificate to the current user's system store.
void add_to(const char *store_name, X509 *cert)
{
    HCERTSTORE s = CertOpenSystemStoreA(0, store_name);
    ASSERT_NE(s, nullptr);
    const std::vector<unsigned char> der = der_of(cert);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
    CertCloseStore(s, 0);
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
        PCCERT_CONTEXT c = context_of(cert);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        CERT_CHAIN_PARA default_para{sizeof(CERT_CHAIN_PARA), {}};
        const BOOL ok = CertGetCertificateChain(
            nullptr, c, time, nullptr, para != nullptr ? para : &default_para, flags, nullptr, &chain);
        CertFreeCertificateContext(c);
        if (!ok) {
            ADD_FAILURE() << "CertGetCertificateChain: 0x" << std::hex << GetLastError();
            return ~0u;
        }
        const DWORD status = chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(chain->rgpChain[0]->TrustStatus.dwErrorStatus, status);
        CertFreeCertificateChain(chain);
        return status;
    }

    capi_test::ScopedRoot data_root_;
    test_pki::Identity root_;
    test_pki::Identity ca_;
};

} // namespace

TEST_F(WincryptChain, TrustStatusOfEachFault)
{
    // Good.
    test_pki::Identity good = test_pki::make_identity(gost_key, user("/CN=Good"), &ca_);
    EXPECT_EQ(status_of(good.cert.get()), 0u);

    // Expired end certificate.
    test_pki::Identity expired =
        test_pki::make_identity(gost_key, user("/CN=Expired", {-10 * day, -day}), &ca_);
    EXPECT_EQ(status_of(expired.cert.get()), CERT_TRUST_IS_NOT_TIME_VALID);
    // ... at a time inside its validity.
    FILETIME past = filetime_at(static_cast<int64_t>(time(nullptr)) - 5 * day);
    EXPECT_EQ(status_of(expired.cert.get(), &past), 0u);

    // Valid longer than its CA.
    test_pki::Identity outliving =
        test_pki::make_identity(gost_key, user("/CN=Outliving", {-day, 4000 * day}), &ca_);
    EXPECT_EQ(status_of(outliving.cert.get()), CERT_TRUST_IS_NOT_TIME_NESTED);

    // Signed by another key under the CA's name.
    test_pki::KeyPtr other_key = test_pki::make_key(gost_key);
    test_pki::KeyPtr forged_key = test_pki::make_key(gost_key);
    test_pki::CertPtr forged =
        test_pki::make_cert(user("/CN=Forged"), forged_key.get(), ca_.cert.get(), other_key.get());
    EXPECT_EQ(status_of(forged.get()), CERT_TRUST_IS_NOT_SIGNATURE_VALID);

    // A good certificate with the last byte of its signature changed.
    std::vector<unsigned char> tampered_der = der_of(good.cert.get());
    tampered_der.back() ^= 0x01;
    const unsigned char *p = tampered_der.data();
    test_pki::CertPtr tampered(d2i_X509(nullptr, &p, static_cast<long>(tampered_der.size())));
    ASSERT_TRUE(tampered);
    EXPECT_EQ(status_of(tampered.get()), CERT_TRUST_IS_NOT_SIGNATURE_VALID);

    // A root that is not in "Root" (it is in "CA", and given as the additional store).
    test_pki::Identity root2 = test_pki::make_identity(gost_key, root_spec("/CN=Other root"), nullptr);
    test_pki::Identity ca2 = test_pki::make_identity(gost_key, ca("/CN=Other CA"), &root2);
    add_to("CA", root2.cert.get());
    add_to("CA", ca2.cert.get());
    test_pki::Identity under_other = test_pki::make_identity(gost_key, user("/CN=Under other root"), &ca2);
    EXPECT_EQ(status_of(under_other.cert.get()), CERT_TRUST_IS_UNTRUSTED_ROOT);
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(extra, nullptr);
    const std::vector<unsigned char> root2_der = der_of(root2.cert.get());
    ASSERT_TRUE(CertAddEncodedCertificateToStore(extra, X509_ASN_ENCODING, root2_der.data(),
                                                 static_cast<DWORD>(root2_der.size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
    PCCERT_CONTEXT uc = context_of(under_other.cert.get());
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, uc, nullptr, extra, nullptr, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_IS_UNTRUSTED_ROOT);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(uc);
    CertCloseStore(extra, 0);

    // Its CA in no store.
    test_pki::Identity lost_ca = test_pki::make_identity(gost_key, ca("/CN=Lost CA"), &root_);
    test_pki::Identity orphan = test_pki::make_identity(gost_key, user("/CN=Orphan"), &lost_ca);
    EXPECT_EQ(status_of(orphan.cert.get()), CERT_TRUST_IS_PARTIAL_CHAIN);

    // Issued by an end certificate (in "My").
    test_pki::CertSpec issuer_spec = user("/CN=End issuer");
    issuer_spec.key_usage.clear();
    test_pki::Identity end_issuer = test_pki::make_identity(gost_key, issuer_spec, &ca_);
    add_to("My", end_issuer.cert.get());
    test_pki::Identity by_end = test_pki::make_identity(gost_key, user("/CN=Issued by an end"), &end_issuer);
    EXPECT_EQ(status_of(by_end.cert.get()), CERT_TRUST_INVALID_BASIC_CONSTRAINTS);

    // A CA without keyCertSign.
    test_pki::CertSpec no_sign = ca("/CN=CA without keyCertSign");
    no_sign.key_usage = "critical,digitalSignature,cRLSign";
    test_pki::Identity weak_ca = test_pki::make_identity(gost_key, no_sign, &root_);
    add_to("CA", weak_ca.cert.get());
    test_pki::Identity under_weak = test_pki::make_identity(gost_key, user("/CN=Under weak CA"), &weak_ca);
    EXPECT_EQ(status_of(under_weak.cert.get()), CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
}

TEST_F(WincryptChain, ElementsUsageAndRevocation)
{
    test_pki::Identity good = test_pki::make_identity(gost_key, user("/CN=Good"), &ca_);
    PCCERT_CONTEXT c = context_of(good.cert.get());
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, c, nullptr, nullptr, nullptr, 0, nullptr, &chain));
    ASSERT_EQ(chain->cChain, 1u);
    PCCERT_SIMPLE_CHAIN simple = chain->rgpChain[0];
    ASSERT_EQ(simple->cElement, 3u);
    EXPECT_EQ(simple->rgpElement[0]->pCertContext, c);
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
    PCCERT_CHAIN_CONTEXT dup = CertDuplicateCertificateChain(chain);
    CertFreeCertificateContext(c);
    CertFreeCertificateChain(chain);
    EXPECT_EQ(dup->rgpChain[0]->rgpElement[0]->pCertContext->cbCertEncoded, expected[0].size());
    CertFreeCertificateChain(dup);

    // A usage the certificate's extended key usage does not allow (it has emailProtection, clientAuth).
    char server_auth[] = "1.3.6.1.5.5.7.3.1";
    char email[] = "1.3.6.1.5.5.7.3.4";
    LPSTR wanted[] = {email, server_auth};
    CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA), {USAGE_MATCH_TYPE_AND, {2, wanted}}};
    EXPECT_EQ(status_of(good.cert.get(), nullptr, 0, &para), CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    EXPECT_EQ(status_of(good.cert.get(), nullptr, 0, &para), 0u);

    // Revocation is not checked: asked for, it is reported unknown below the root.
    c = context_of(good.cert.get());
    ASSERT_TRUE(CertGetCertificateChain(nullptr, c, nullptr, nullptr, nullptr,
                                        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain));
    const DWORD unknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus, unknown);
    EXPECT_EQ(chain->rgpChain[0]->rgpElement[1]->TrustStatus.dwErrorStatus, unknown);
    EXPECT_EQ(chain->rgpChain[0]->rgpElement[2]->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, unknown);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(c);

    // The stores are read again when they change: without its CA, the chain is partial.
    EXPECT_EQ(status_of(good.cert.get()), 0u);
    HCERTSTORE ca_store = CertOpenSystemStoreA(0, "CA");
    const std::vector<unsigned char> ca_der = der_of(ca_.cert.get());
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(ca_der.data(), ca_der.size(), digest);
    CRYPT_HASH_BLOB sha1{sizeof digest, digest};
    PCCERT_CONTEXT in_store =
        CertFindCertificateInStore(ca_store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &sha1, nullptr);
    ASSERT_NE(in_store, nullptr);
    ASSERT_TRUE(CertDeleteCertificateFromStore(in_store));
    CertCloseStore(ca_store, 0);
    EXPECT_EQ(status_of(good.cert.get()), CERT_TRUST_IS_PARTIAL_CHAIN);

    // Arguments.
    EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &chain));
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
    EXPECT_EQ(chain, nullptr);
}
