// SsfVerify with common:cert_check_options = check_crl: after the chain to the address book's
// root, the signer's certificate is checked against the CRL its distribution point names, served
// over http on 127.0.0.1. A listed signer is refused (22), a signer the CRL does not list passes,
// and a CRL that cannot be had refuses too; with a folder address book and with a store one (whose
// chain the provider layer builds).
#include "ssf_test_env.h"
#include "ssf_utils.h"

#include "test_http_server.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <cstring>
#include <string>

#include <sys/stat.h>

// Builds a two-level GOST chain (a root, then a CA it issues) and a folder address book holding
// both in SetUp. It also serves the CA's CRL, which lists serial 11, from a local HTTP server.
// Each test issues a fresh signer under the CA whose certificate points either at that CRL or at a
// route the server was never given. sign_and_verify packs the signer into a PKCS#12 file, signs
// with SsfSign and verifies with SsfVerify, returning the entry point's code together with the
// first record's result. The server must be started before signer() asks it for a URL.
SSF_TEST_ENVIRONMENT("[common]\ndebug_mode = yes\ncert_check_options = check_crl\ncrl_protocols = http\n");

namespace
{

using test_pki::Identity;

const std::string kDocument = "Velumark document checked against a CRL";
const char kPassword[] = "pw-crl";

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

int32_t len(const std::string &s)
{
    return static_cast<int32_t>(s.size());
}

// i2d_X509_CRL allocates the DER buffer because der starts null; when encoding fails n is not
// positive, the copy is empty and /ca.crl would serve no CRL.
std::string crl_der(X509_CRL *crl)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509_CRL(crl, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

class VerifyCrl : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Started first because signer() embeds server_.url() in each certificate's distribution
        // point.
        ASSERT_TRUE(server_.start());
        const test_pki::KeySpec key{"gost2012_256", "A", {}};
        test_pki::CertSpec spec = test_pki::ca_spec("/CN=CRL Verify Root");
        // Offsets are in seconds (86400 per day); the CA's window below is shorter and starts
        // later than the root's.
        spec.validity = test_pki::Validity{-2 * 86400, 10 * 365 * 86400};
        root_ = test_pki::make_identity(key, spec, nullptr);
        spec = test_pki::ca_spec("/CN=CRL Verify CA");
        spec.serial = 2;
        spec.validity = test_pki::Validity{-86400, 5 * 365 * 86400};
        // root_ is made with no issuer, ca_ with root_ as issuer; both reuse the same key spec.
        ca_ = test_pki::make_identity(key, spec, &root_);
        ASSERT_TRUE(root_ && ca_);
        const std::string pab = ssf_test::home().file("pab");
        mkdir(pab.c_str(), 0700);
        // The folder gets the root as PEM and the CA as DER, so verification reads both encodings
        // from it.
        ASSERT_TRUE(test_pki::write_cert(pab + "/root.pem", root_.cert.get(), test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_cert(pab + "/ca.der", ca_.cert.get(), test_pki::Format::Der));
        // The "directory=" form is the address-book string sign_and_verify passes to SsfVerify
        // when no other is given.
        pab_ = "directory=" + pab;
        test_pki::CrlSpec crl;
        // Only serial 11 is listed, which is why the tests use 11 as the refused signer and 10 and
        // 12 as unlisted ones.
        crl.revoked.push_back({11, 1, -7200});
        const test_pki::CrlPtr listing = test_pki::make_crl(crl, ca_);
        ASSERT_TRUE(listing);
        // The DER bytes are what a fetch of /ca.crl returns, sent with the application/pkix-crl
        // type given to server_.
        server_.set_route("/ca.crl", crl_der(listing.get()));
    }

    // Each call issues a new user certificate under ca_ with the given serial, whose CRL
    // distribution point is crl_path on the local server.
    Identity signer(uint64_t serial, const std::string &crl_path)
    {
        test_pki::CertSpec spec = test_pki::user_spec("/CN=CRL Verify Signer " + std::to_string(serial));
        spec.serial = serial;
        spec.crl_url = server_.url(crl_path);
        Identity id = test_pki::make_identity({"gost2012_256", "A", {}}, spec, &ca_);
        // EXPECT rather than ASSERT because gtest's fatal asserts need a void function.
        EXPECT_TRUE(id);
        return id;
    }

    // Signs the document as id and verifies it with the address book pab (the folder one when
    // empty): the entry point's code and the record's result.
    std::pair<int32_t, uint32_t> sign_and_verify(const Identity &id, std::string pab = "")
    {
        if (pab.empty()) {
            pab = pab_;
        }
        // counter_ gives each PKCS#12 file its own name, so the rows of the store test never reuse
        // one.
        const std::string p12 = ssf_test::home().file("signer-" + std::to_string(counter_++) + ".p12");
        test_pki::P12Spec spec;
        spec.password = kPassword;
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        EXPECT_TRUE(test_pki::write_pkcs12(p12, id, {}, spec));
        // calc_sha1id returns an OpenSSL-allocated string, freed right after copying; a null
        // result gives an empty id.
        char *sha1 = calc_sha1id(id.cert.get());
        const std::string sha1id = sha1 != nullptr ? sha1 : "";
        OPENSSL_free(sha1);
        ssf_test::RecordList signers;
        signers.add(sha1id, "pkcs12=" + p12, kPassword);
        const std::string in = ssf_test::data_content_info(kDocument);
        unsigned char *data = nullptr;
        int32_t length = 0;
        // The integer arguments are the lengths of "PKCS7" (5) and of the hash name (19).
        EXPECT_EQ(0, SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, 0, bytes(in), len(in), signers.list(),
                             &data, &length));
        const std::string signed_data = ssf_test::take_output(&data, &length);

        SigRcpSsfInfoList results = nullptr;
        // No detached content is passed (nullptr, 0); pab selects the folder or the store address
        // book.
        const int32_t rc = SsfVerify("PKCS7", 5, 1, bytes(signed_data), len(signed_data), nullptr, 0,
                                     pab.data(), len(pab), nullptr, 0, &results, &data, &length);
        // The verify output is not checked, but it is still passed through take_output.
        ssf_test::take_output(&data, &length);
        // 999 stands in when there is no record, so a missing record fails every equality the
        // tests make.
        const uint32_t result =
            results != nullptr && results->ptrSigRcp != nullptr ? results->ptrSigRcp->uResult : 999;
        SsfDELSigRcpSsfInfoList(&results);
        return {rc, result};
    }

    // routes not set through set_route are left to this handler, which returns an empty body.
    vtest::HttpServer server_{[](const std::string &) { return std::string(); }, "application/pkix-crl"};
    Identity root_;
    Identity ca_;
    std::string pab_;
    int counter_ = 0;
};

TEST_F(VerifyCrl, SignerListedInTheCrlIsRefused)
{
    const auto outcome = sign_and_verify(signer(11, "/ca.crl"));
    // Code 5 from the entry point together with result 22 in the record is what every refusal in
    // this file looks like.
    EXPECT_EQ(5, outcome.first);
    EXPECT_EQ(22u, outcome.second);
    EXPECT_NE(std::string::npos, ssf_test::home().log().find("certificate has been revoked"));
}

TEST_F(VerifyCrl, SignerNotListedPasses)
{
    const auto outcome = sign_and_verify(signer(10, "/ca.crl"));
    EXPECT_EQ(0, outcome.first);
    EXPECT_EQ(0u, outcome.second);
    EXPECT_NE(std::string::npos, ssf_test::home().log().find("certificate has not been revoked"));
}

TEST_F(VerifyCrl, CrlThatCannotBeHadRefuses)
{
    // /missing.crl was never routed, so no CRL can be had for this signer, and that alone refuses
    // it.
    const auto outcome = sign_and_verify(signer(12, "/missing.crl"));
    EXPECT_EQ(5, outcome.first);
    EXPECT_EQ(22u, outcome.second);
    EXPECT_NE(std::string::npos, ssf_test::home().log().find("check_for_revocation() failed"));
}

// Puts the certificate's DER encoding into the named system store; replacing an existing copy
// keeps repeated adds of the same certificate from failing.
void add_to_store(const char *name, X509 *cert)
{
    capi::StoreOwner store(CertOpenSystemStoreA(0, name));
    ASSERT_NE(nullptr, store.store);
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store.store, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    OPENSSL_free(der);
}

// A store address book: the provider layer's chain is trusted, then the CRL decides as above.
TEST_F(VerifyCrl, StoreAddressBookChecksTheCrlAfterTheChain)
{
    // Root and CA give the provider layer what it needs for the chain; AddressBook, passed as the
    // pab string below, holds both as well.
    add_to_store("Root", root_.cert.get());
    add_to_store("CA", ca_.cert.get());
    add_to_store("AddressBook", root_.cert.get());
    add_to_store("AddressBook", ca_.cert.get());
    struct Row {
        const char *name;
        uint64_t serial;
        const char *crl;
        int32_t rc;
        uint32_t result;
        const char *line;
    };
    const Row rows[] = {
        {"Listed", 11, "/ca.crl", 5, 22,
         "GetCertificateTrustedStatusWin(): verify_certificate_my() failed\n"},
        {"NotListed", 10, "/ca.crl", 0, 0, "GetCertificateTrustedStatusWin(): certificate is TRUSTED\n"},
        {"NoCrl", 12, "/missing.crl", 5, 22,
         "GetCertificateTrustedStatusWin(): verify_certificate_my() failed\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The log only grows, so the row's line is searched for from before.size() onward to match
        // what this row alone wrote.
        const std::string before = ssf_test::home().log();
        EXPECT_EQ(std::make_pair(row.rc, row.result),
                  sign_and_verify(signer(row.serial, row.crl), "AddressBook"));
        EXPECT_NE(std::string::npos, ssf_test::home().log().find(row.line, before.size()));
    }
}

} // namespace
