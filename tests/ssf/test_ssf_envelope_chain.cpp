// SsfEnvelope with common:cert_check_options = check_chain: a recipient counts only when its chain
// ends at a certificate of the provider layer's "Root" store; the same recipient is refused (22)
// while its root is missing there, and a chain whose validity periods do not nest is refused too.
#include "ssf_test_env.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <string>

#include <sys/stat.h>

// Turning on check_chain under common is what makes each recipient below depend on its certificate
// chain and on the contents of the Root store.
SSF_TEST_ENVIRONMENT("[common]\ndebug_mode = yes\ncert_check_options = check_chain\n");

namespace
{

// Returns the DER encoding of cert. i2d_X509 allocates the buffer. A failed encoding (n <= 0)
// gives an empty string rather than one built from a negative length.
std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    // The bytes have already been copied into out, so the OpenSSL buffer is freed here.
    OPENSSL_free(der);
    return out;
}

// Adds cert to the wincrypt system store called name. CERT_STORE_ADD_REPLACE_EXISTING means adding
// the same certificate again replaces it instead of failing as a duplicate.
void add_to_store(const char *name, X509 *cert)
{
    capi::StoreOwner store(CertOpenSystemStoreA(0, name));
    ASSERT_NE(nullptr, store.store);
    const std::string der = der_of(cert);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(
        store.store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    store.reset();
}

// Envelopes a fixed data ContentInfo to one recipient, whom the library looks up by id in the
// address book described by pab. It returns the call's code and passes the recipient's uResult
// back through result. The output is taken and discarded.
int32_t envelope_for(const std::string &id, const std::string &pab, uint32_t *result)
{
    const std::string in = ssf_test::data_content_info("chained document");
    ssf_test::RecordList recipients;
    recipients.add(id, "", nullptr);
    unsigned char *data = nullptr;
    int32_t length = 0;
    const int32_t rc =
        SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, reinterpret_cast<const unsigned char *>(in.data()),
                    static_cast<int32_t>(in.size()), pab.data(), static_cast<int32_t>(pab.size()), nullptr, 0,
                    recipients.list(), &data, &length);
    // Runs on failure too, so any buffer the call returned is released.
    ssf_test::take_output(&data, &length);
    *result = recipients.at(0)->uResult;
    return rc;
}

TEST(EnvelopeChain, RecipientNeedsItsRootInRoot)
{
    vtest::TempDir dir;
    const test_pki::KeySpec key{"gost2012_256", "A", {}};
    test_pki::CertSpec root_spec = test_pki::ca_spec("/CN=Chain Root");
    // Validity offsets are in seconds from now. The root runs from two days ago to ten years
    // ahead. The intermediate runs from one day ago to five years ahead, so it lies inside the
    // root's period.
    root_spec.validity = test_pki::Validity{-2 * 86400, 10 * 365 * 86400};
    const test_pki::Identity root = test_pki::make_identity(key, root_spec, nullptr);
    test_pki::CertSpec inter_spec = test_pki::ca_spec("/CN=Chain Intermediate");
    inter_spec.serial = 2;
    inter_spec.validity = test_pki::Validity{-86400, 5 * 365 * 86400};
    const test_pki::Identity inter = test_pki::make_identity(key, inter_spec, &root);
    test_pki::CertSpec leaf_spec = test_pki::user_spec("/CN=Chain Recipient");
    leaf_spec.serial = 3;
    const test_pki::Identity leaf = test_pki::make_identity(key, leaf_spec, &inter);
    // Valid longer than its issuer: not time-nested.
    test_pki::CertSpec long_spec = test_pki::user_spec("/CN=Chain Outlasting");
    long_spec.serial = 4;
    // Ending six years ahead takes this certificate past the intermediate's five-year end.
    long_spec.validity = test_pki::Validity{-3600, 6 * 365 * 86400};
    const test_pki::Identity outlasting = test_pki::make_identity(key, long_spec, &inter);
    ASSERT_TRUE(root && inter && leaf && outlasting);

    const std::string pab_dir = dir.file("pab");
    ASSERT_EQ(0, mkdir(pab_dir.c_str(), 0700));
    ASSERT_TRUE(test_pki::write_cert(pab_dir + "/leaf.pem", leaf.cert.get(), test_pki::Format::Pem));
    ASSERT_TRUE(
        test_pki::write_cert(pab_dir + "/outlasting.der", outlasting.cert.get(), test_pki::Format::Der));
    const std::string pab = "directory=" + pab_dir;
    // Only the intermediate goes into the CA store, so the first call below runs with the chain's
    // root missing from Root.
    add_to_store("CA", inter.cert.get());

    uint32_t result = 0;
    // With no root in Root, the call returns 9 and the recipient's record gets 22.
    EXPECT_EQ(9, envelope_for("CN=Chain Recipient", pab, &result));
    EXPECT_EQ(22u, result);

    // Once the root is in Root, the same recipient passes with 0.
    add_to_store("Root", root.cert.get());
    EXPECT_EQ(0, envelope_for("CN=Chain Recipient", pab, &result));
    EXPECT_EQ(0u, result);

    // This chain ends at the same root, which is now present, so the 22 here comes only from its
    // validity outlasting the intermediate's.
    EXPECT_EQ(9, envelope_for("CN=Chain Outlasting", pab, &result));
    EXPECT_EQ(22u, result);
}

} // namespace
