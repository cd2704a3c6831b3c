// PKCS#12 integrity with the GOST MAC schemes (RFC 7292 key derivation from the UTF-8 password,
// and the TC26 PBKDF2 scheme) and the system's parser: files written by the fixture generator
// with GOST 28147-89 PBES2 protection, read back; the OpenSSL command line with the engine module
// reads them, and files it writes are read by the system's parser.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvt_err.h"
#include "kvt_p12_kiss.h"
#include "kvt_p12_mutl.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace
{

using test_pki::MacScheme;

using P12Ptr = kvt_ptr<PKCS12>;

// A password with non-ASCII letters, as UTF-8.
const std::string kPassword = "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c-1";

// The iteration count of the files these tests write (PBEs and MAC): more than one, so that the
// derivations loop, but far below the fixture's 2048, which made the GOST derivations of the
// many reads and wrong-password checks here the bulk of the suite's time.
constexpr int kIterations = 100;

class Pkcs12 : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        const test_pki::KeySpec rsa{"rsa", "", {{"rsa_keygen_bits", "2048"}}};
        ca_ = new test_pki::Identity(
            test_pki::make_identity(rsa, test_pki::ca_spec("/C=RU/O=Velumark tests/CN=P12 CA"), nullptr));
        ASSERT_TRUE(*ca_);
        user_ = new test_pki::Identity(
            test_pki::make_identity(rsa, test_pki::user_spec("/C=RU/CN=P12 user"), ca_));
        ASSERT_TRUE(*user_);
    }
    static void TearDownTestSuite()
    {
        delete user_;
        delete ca_;
        user_ = ca_ = nullptr;
    }
    void SetUp() override { ERR_clear_error(); }

    // Writes the user's key and certificate with the CA certificate, GOST 28147-89 protected.
    static std::string write(const vtest::TempDir &dir, const std::string &digest, MacScheme scheme,
                             const std::string &password = kPassword)
    {
        test_pki::P12Spec spec;
        spec.password = password;
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        spec.mac_digest = digest;
        spec.mac_scheme = scheme;
        spec.friendly_name = "P12 user";
        spec.iterations = kIterations;
        const std::string path =
            dir.file(digest + (scheme == MacScheme::Tc26 ? "-tc26" : "-rfc7292") + ".p12");
        EXPECT_TRUE(test_pki::write_pkcs12(path, *user_, {ca_->cert.get()}, spec));
        return path;
    }

    // Checks that the file holds the user's key and certificate and the CA certificate.
    static void expect_user(const test_pki::P12Contents &c)
    {
        ASSERT_TRUE(c.identity.key && c.identity.cert);
        EXPECT_EQ(0, X509_cmp(c.identity.cert.get(), user_->cert.get()));
        EXPECT_EQ(1, EVP_PKEY_eq(c.identity.key.get(), user_->key.get()));
        ASSERT_EQ(1u, c.ca.size());
        EXPECT_EQ(0, X509_cmp(c.ca[0].get(), ca_->cert.get()));
    }

    static test_pki::Identity *ca_;
    static test_pki::Identity *user_;
};

test_pki::Identity *Pkcs12::ca_ = nullptr;
test_pki::Identity *Pkcs12::user_ = nullptr;

P12Ptr load(const std::string &path)
{
    const std::string der = vtest::read_file(path);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return P12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
}

// The password with its last character changed.
std::string wrong(const std::string &password)
{
    std::string w = password;
    w.back() = static_cast<char>(w.back() + 1);
    return w;
}

struct SchemeCase {
    const char *digest;
    MacScheme scheme;
    bool library_verifies; // the library's own check: the TC26 scheme for GOST digests only
};

TEST_F(Pkcs12, BothMacSchemesVerifyAndParse)
{
    const SchemeCase cases[] = {
        {"md_gost12_256", MacScheme::Tc26, true}, {"md_gost12_256", MacScheme::Rfc7292, false},
        {"md_gost12_512", MacScheme::Tc26, true}, {"md_gost94", MacScheme::Rfc7292, false},
        {"md_gost94", MacScheme::Tc26, true},     {"sha256", MacScheme::Rfc7292, true},
    };
    vtest::TempDir dir;
    for (const SchemeCase &c : cases) {
        SCOPED_TRACE(std::string(c.digest) + (c.scheme == MacScheme::Tc26 ? " TC26" : " RFC 7292"));
        const std::string path = write(dir, c.digest, c.scheme);
        P12Ptr p12 = load(path);
        ASSERT_TRUE(p12);
        EXPECT_EQ(1, kvt_PKCS12_verify_mac(p12.get(), kPassword.c_str(), -1));
        EXPECT_EQ(c.library_verifies ? 1 : 0, PKCS12_verify_mac(p12.get(), kPassword.c_str(), -1));
        ERR_clear_error();
        // A wrong password is a plain 0, with nothing on the error queue.
        EXPECT_EQ(0, kvt_PKCS12_verify_mac(p12.get(), wrong(kPassword).c_str(), -1));
        EXPECT_EQ(0u, ERR_peek_error());

        test_pki::P12Contents contents;
        ASSERT_TRUE(test_pki::read_pkcs12(path, kPassword, contents));
        expect_user(contents);
        char *alias = reinterpret_cast<char *>(X509_alias_get0(contents.identity.cert.get(), nullptr));
        ASSERT_NE(nullptr, alias);
        EXPECT_EQ(std::string("P12 user"), std::string(alias, std::strlen("P12 user")));
        EXPECT_FALSE(test_pki::read_pkcs12(path, wrong(kPassword), contents));
        EXPECT_EQ(PKCS12_R_MAC_VERIFY_FAILURE, ERR_GET_REASON(ERR_peek_last_error()));
        ERR_clear_error();
    }
}

// The library's own MAC over a non-ASCII UTF-8 password (SHA-1) verifies.
TEST_F(Pkcs12, Utf8PasswordWithLibraryMac)
{
    P12Ptr p12(PKCS12_create(kPassword.c_str(), nullptr, user_->key.get(), user_->cert.get(), nullptr, 0, 0,
                             1000, -1, 0));
    ASSERT_TRUE(p12);
    ASSERT_EQ(1, PKCS12_set_mac(p12.get(), kPassword.c_str(), -1, nullptr, 0, 1000, EVP_sha1()));
    EXPECT_EQ(1, kvt_PKCS12_verify_mac(p12.get(), kPassword.c_str(), -1));
    EXPECT_EQ(0, kvt_PKCS12_verify_mac(p12.get(), wrong(kPassword).c_str(), -1));
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ASSERT_EQ(1, kvt_PKCS12_parse(p12.get(), kPassword.c_str(), &key, &cert, nullptr));
    EXPECT_EQ(0, X509_cmp(cert, user_->cert.get()));
    EVP_PKEY_free(key);
    X509_free(cert);
}

// The error queue's top entry: library, reason and the function it was raised under.
struct RaisedError {
    int lib;
    int reason;
    std::string func;
};

RaisedError first_error()
{
    const char *func = nullptr;
    const unsigned long code = ERR_peek_error_func(&func);
    return {ERR_GET_LIB(code), ERR_GET_REASON(code), func != nullptr ? func : ""};
}

TEST_F(Pkcs12, MissingMacAndForeignContentFail)
{
    P12Ptr no_mac(PKCS12_create(kPassword.c_str(), nullptr, user_->key.get(), user_->cert.get(), nullptr, 0,
                                0, 1000, -1, 0));
    ASSERT_TRUE(no_mac);
    EXPECT_EQ(0, kvt_PKCS12_verify_mac(no_mac.get(), kPassword.c_str(), -1));
    RaisedError e = first_error();
    EXPECT_EQ(ERR_LIB_PKCS12, e.lib);
    EXPECT_EQ(PKCS12_R_MAC_ABSENT, e.reason);
    EXPECT_EQ(KVT_F_PKCS12_VERIFY_MAC, e.func);
    ERR_clear_error();
    EXPECT_EQ(0, kvt_PKCS12_parse(no_mac.get(), kPassword.c_str(), nullptr, nullptr, nullptr));
    ERR_clear_error();

    // A PFX whose authenticated safe is signed data: version, ContentInfo, the MAC data kept.
    ASSERT_EQ(1, PKCS12_set_mac(no_mac.get(), kPassword.c_str(), -1, nullptr, 0, 1000, EVP_sha256()));
    unsigned char *der = nullptr;
    const int der_len = i2d_PKCS12(no_mac.get(), &der);
    ASSERT_GT(der_len, 0);
    const std::string pfx(reinterpret_cast<char *>(der), static_cast<size_t>(der_len));
    OPENSSL_free(der);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pfx.data());
    long len = 0;
    int tag = 0, cls = 0;
    ASSERT_EQ(V_ASN1_CONSTRUCTED, ASN1_get_object(&p, &len, &tag, &cls, der_len));
    const unsigned char *body = p;
    ASN1_INTEGER_free(d2i_ASN1_INTEGER(nullptr, &p, len));
    PKCS7_free(d2i_PKCS7(nullptr, &p, len));
    const std::string mac_data(reinterpret_cast<const char *>(p),
                               static_cast<size_t>(body + len - p)); // rest of the PFX

    kvt_ptr<PKCS7> signed_data(PKCS7_new());
    ASSERT_EQ(1, PKCS7_set_type(signed_data.get(), NID_pkcs7_signed));
    ASSERT_EQ(1, PKCS7_content_new(signed_data.get(), NID_pkcs7_data));
    unsigned char *sd_der = nullptr;
    const int sd_len = i2d_PKCS7(signed_data.get(), &sd_der);
    ASSERT_GT(sd_len, 0);
    std::string inner =
        std::string("\x02\x01\x03", 3) + std::string(reinterpret_cast<char *>(sd_der), sd_len) + mac_data;
    OPENSSL_free(sd_der);
    ASSERT_LT(inner.size(), 65536u);
    const std::string forged = std::string("\x30\x82", 2) + static_cast<char>(inner.size() >> 8) +
                               static_cast<char>(inner.size() & 0xff) + inner;
    const unsigned char *q = reinterpret_cast<const unsigned char *>(forged.data());
    P12Ptr foreign(d2i_PKCS12(nullptr, &q, static_cast<long>(forged.size())));
    ASSERT_TRUE(foreign);
    ERR_clear_error();
    EXPECT_EQ(0, kvt_PKCS12_verify_mac(foreign.get(), kPassword.c_str(), -1));
    e = first_error();
    EXPECT_EQ(ERR_LIB_PKCS12, e.lib);
    EXPECT_EQ(PKCS12_R_CONTENT_TYPE_NOT_DATA, e.reason);
    EXPECT_EQ(KVT_F_PKCS12_GEN_MAC, e.func);
}

// ---- The command line with the module --------------------------------------------------------

class Pkcs12CommandLine : public Pkcs12
{
  protected:
    void SetUp() override
    {
        Pkcs12::SetUp();
        ASSERT_TRUE(test_pki::write_cert(dir_.file("user.pem"), user_->cert.get(), test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_key(dir_.file("user.key"), user_->key.get(), test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_cert(dir_.file("ca.pem"), ca_->cert.get(), test_pki::Format::Pem));
    }

    // The library reads a GOST MAC in the RFC 7292 scheme only with LEGACY_GOST_PKCS12 set.
    static std::vector<std::string> env(MacScheme scheme)
    {
        std::vector<std::string> e = vtest::openssl_preload_env();
        if (scheme == MacScheme::Rfc7292) {
            e.push_back("LEGACY_GOST_PKCS12=1");
        }
        return e;
    }

    vtest::TempDir dir_;
};

TEST_F(Pkcs12CommandLine, ReadsWhatTheSystemWrites)
{
    for (const MacScheme scheme : {MacScheme::Tc26, MacScheme::Rfc7292}) {
        const std::string path = write(dir_, "md_gost12_256", scheme);
        const vtest::RunResult r =
            vtest::run_program({OPENSSL_PROGRAM, "pkcs12", "-engine", KVT_GOST_ENGINE_MODULE, "-in", path,
                                "-info", "-nodes", "-passin", "pass:" + kPassword},
                               env(scheme), "", 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("MAC: GOST R 34.11-2012 with 256 bit hash")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("PBES2, PBKDF2, gost89")) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(test_pki::to_pem(user_->cert.get()))) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("-----BEGIN PRIVATE KEY-----")) << r.out;
    }
}

TEST_F(Pkcs12CommandLine, SystemReadsWhatTheCommandLineWrites)
{
    for (const MacScheme scheme : {MacScheme::Tc26, MacScheme::Rfc7292}) {
        const std::string path = dir_.file(scheme == MacScheme::Tc26 ? "cli-tc26.p12" : "cli-rfc7292.p12");
        const vtest::RunResult r = vtest::run_program({OPENSSL_PROGRAM,
                                                       "pkcs12",
                                                       "-export",
                                                       "-engine",
                                                       KVT_GOST_ENGINE_MODULE,
                                                       "-in",
                                                       dir_.file("user.pem"),
                                                       "-inkey",
                                                       dir_.file("user.key"),
                                                       "-certfile",
                                                       dir_.file("ca.pem"),
                                                       "-keypbe",
                                                       "gost89",
                                                       "-certpbe",
                                                       "gost89",
                                                       "-macalg",
                                                       "md_gost12_512",
                                                       "-passout",
                                                       "pass:" + kPassword,
                                                       "-out",
                                                       path},
                                                      env(scheme), "", 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        P12Ptr p12 = load(path);
        ASSERT_TRUE(p12);
        // Only the scheme the command line used gives the right MAC.
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int mac_len = 0;
        const ASN1_OCTET_STRING *stored = nullptr;
        PKCS12_get0_mac(&stored, nullptr, nullptr, nullptr, p12.get());
        ASSERT_EQ(1, scheme == MacScheme::Tc26
                         ? kvt_PKCS12_gen_mac_tc26_v1(p12.get(), kPassword.c_str(), -1, mac, &mac_len)
                         : kvt_PKCS12_gen_mac(p12.get(), kPassword.c_str(), -1, mac, &mac_len));
        ASSERT_NE(nullptr, stored);
        EXPECT_EQ(
            vtest::to_hex(ASN1_STRING_get0_data(stored), static_cast<size_t>(ASN1_STRING_length(stored))),
            vtest::to_hex(mac, mac_len));
        test_pki::P12Contents contents;
        ASSERT_TRUE(test_pki::read_pkcs12(path, kPassword, contents));
        expect_user(contents);
    }
}

// GOST keys and certificates in GOST-protected files, both ways between the system and the
// command line.
TEST_F(Pkcs12CommandLine, GostKeysBothWays)
{
    for (const char *type : {"gost2001", "gost2012_256", "gost2012_512"}) {
        SCOPED_TRACE(type);
        const test_pki::Identity id =
            test_pki::make_identity({type, "A", {}}, test_pki::user_spec("/CN=GOST P12 user"), nullptr);
        ASSERT_TRUE(id);
        test_pki::P12Spec spec;
        spec.password = kPassword;
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        spec.mac_digest = "md_gost12_512";
        spec.mac_scheme = MacScheme::Tc26;
        spec.iterations = kIterations;
        const std::string mine = dir_.file(std::string(type) + ".p12");
        ASSERT_TRUE(test_pki::write_pkcs12(mine, id, {}, spec));
        test_pki::P12Contents back;
        ASSERT_TRUE(test_pki::read_pkcs12(mine, kPassword, back));
        EXPECT_EQ(1, EVP_PKEY_eq(back.identity.key.get(), id.key.get()));
        EXPECT_EQ(0, X509_cmp(back.identity.cert.get(), id.cert.get()));
        vtest::RunResult r =
            vtest::run_program({OPENSSL_PROGRAM, "pkcs12", "-engine", KVT_GOST_ENGINE_MODULE, "-in", mine,
                                "-info", "-nodes", "-passin", "pass:" + kPassword},
                               env(MacScheme::Tc26), "", 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(test_pki::to_pem(id.cert.get()))) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("-----BEGIN PRIVATE KEY-----")) << r.out;

        ASSERT_TRUE(test_pki::write_cert(dir_.file("gost.pem"), id.cert.get(), test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_key(dir_.file("gost.key"), id.key.get(), test_pki::Format::Pem));
        const std::string theirs = dir_.file(std::string(type) + "-cli.p12");
        r = vtest::run_program({OPENSSL_PROGRAM, "pkcs12", "-export", "-engine", KVT_GOST_ENGINE_MODULE,
                                "-in", dir_.file("gost.pem"), "-inkey", dir_.file("gost.key"), "-keypbe",
                                "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_256", "-passout",
                                "pass:" + kPassword, "-out", theirs},
                               env(MacScheme::Tc26), "", 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        ASSERT_TRUE(test_pki::read_pkcs12(theirs, kPassword, back));
        EXPECT_EQ(1, EVP_PKEY_eq(back.identity.key.get(), id.key.get()));
        EXPECT_EQ(0, X509_cmp(back.identity.cert.get(), id.cert.get()));
    }
}

// The fixture generator's command line writes what the system reads.
TEST_F(Pkcs12CommandLine, FixtureToolWritesPkcs12)
{
    const std::string path = dir_.file("tool.p12");
    const vtest::RunResult r = vtest::run_program({TEST_PKI_TOOL, "p12",
                                                   "-cert",       dir_.file("user.pem"),
                                                   "-key",        dir_.file("user.key"),
                                                   "-ca",         dir_.file("ca.pem"),
                                                   "-pass",       kPassword,
                                                   "-keypbe",     "gost89",
                                                   "-certpbe",    "gost89",
                                                   "-macalg",     "md_gost94",
                                                   "-macscheme",  "tc26",
                                                   "-iter",       "100",
                                                   "-out",        path},
                                                  {}, "", 30);
    ASSERT_EQ(0, r.exit_code) << r.err;
    test_pki::P12Contents contents;
    ASSERT_TRUE(test_pki::read_pkcs12(path, kPassword, contents));
    expect_user(contents);
}

} // namespace
