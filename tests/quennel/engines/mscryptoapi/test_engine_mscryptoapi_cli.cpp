// The engine "mscryptoapi" on the OpenSSL command line: OPENSSL_ENGINES names the build's module
// folder, "-engine gost -engine mscryptoapi" loads both, "-keyform engine" with a "CertID:" locator
// and "-passin pass:PIN" signs with a provider key; "gost" alone verifies what was signed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include "capi_test_util.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"

namespace
{

constexpr const char kPin[] = "2468";

// PIN that protects every container created in SetUpTestSuite; sizeof(kPin) - 1 gives its length
// without the terminating zero, and the tests pass it to openssl as "pass:" followed by the PIN.
std::string thumbprint(X509 *x)
{
    // Sized for the 20-byte SHA-1 digest that X509_digest writes below.
    unsigned char md[20];
    unsigned int len = 0;
    // The "CertID:" locator text is the SHA-1 digest of the certificate in uppercase hex, two
    // digits and a space per byte, so a 20-byte digest gives 60 characters ending in a space.
    X509_digest(x, EVP_sha1(), md, &len);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, then low: byte 0xA7 gives "A7 ".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
        out += ' ';
    }
    return out;
}

// One key type under test: type and paramset pick the key that make_identity creates, digest is
// the cms -md name and hash_len is the length of the all-'h' input that pkeyutl signs.
struct Signer {
    std::string type;
    std::string paramset;
    std::string digest; // pkeyutl's digest of a 32- or 64-byte input
    size_t hash_len;
};

class MscryptoapiCli : public ::testing::Test
{
  protected:
    // For each signer: create a key and certificate, import the key into container "cli-<type>"
    // under AT_KEYEXCHANGE with kPin, then add the certificate to the "My" store with
    // CERT_KEY_PROV_INFO naming that container, so the engine can reach the key from the
    // certificate's thumbprint. The PEM path and thumbprint go into certs_ for the tests.
    static void SetUpTestSuite()
    {
        test_pki::init();
        // Created first: the PEM files are written under its path, and openssl() passes that path
        // to every child as VELUMARK_CAPI_ROOT.
        root_ = new capi_test::ScopedRoot();
        for (const Signer &s : signers()) {
            test_pki::Identity id = test_pki::make_identity(
                {s.type, s.paramset, {}}, test_pki::user_spec("/CN=cli " + s.type), nullptr);
            // An ASSERT failure returns from SetUpTestSuite, so later signers get no container and
            // no certs_ entry.
            ASSERT_TRUE(id) << s.type;
            const std::string name = "cli-" + s.type;
            // Every type except "rsa" goes to the GOST provider type; the same flag picks provider
            // type, provider name and dwProvType below.
            const bool gost = s.type != "rsa";
            ASSERT_EQ(capi_create_container(name.c_str(), gost ? PROV_VELUMARK_GOST : PROV_RSA_AES,
                                            id.key.get(), AT_KEYEXCHANGE, kPin, sizeof(kPin) - 1),
                      static_cast<DWORD>(ERROR_SUCCESS));
            const std::vector<unsigned char> der = capi_test::der_of(id.cert.get());
            capi::ContextOwner c(
                CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
            ASSERT_NE(c.context, nullptr);
            // Widened one char at a time, which keeps ASCII names like "cli-gost2001" as they are;
            // container and prov must outlive info, which points into their buffers.
            std::wstring container(name.begin(), name.end());
            std::wstring prov(gost ? VELUMARK_GOST_PROV_W : MS_ENH_RSA_AES_PROV_W);
            CRYPT_KEY_PROV_INFO info{};
            info.pwszContainerName = &container[0];
            info.pwszProvName = &prov[0];
            info.dwProvType = gost ? PROV_VELUMARK_GOST : PROV_RSA_AES;
            info.dwKeySpec = AT_KEYEXCHANGE;
            ASSERT_TRUE(CertSetCertificateContextProperty(c.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
            capi::StoreOwner my(CertOpenSystemStoreA(0, "My"));
            // CERT_STORE_ADD_REPLACE_EXISTING replaces a matching certificate already in "My"
            // instead of failing the add.
            ASSERT_TRUE(CertAddCertificateContextToStore(my.store, c.context, CERT_STORE_ADD_REPLACE_EXISTING,
                                                         nullptr));
            my.reset();
            c.reset();
            const std::string pem = root_->path() + "/" + name + ".pem";
            ASSERT_TRUE(test_pki::write_cert(pem, id.cert.get(), test_pki::Format::Pem));
            (*certs_)[s.type] = {pem, thumbprint(id.cert.get())};
        }
    }

    // Frees both objects and nulls the pointers, so nothing made by SetUpTestSuite outlives the
    // suite.
    static void TearDownTestSuite()
    {
        delete certs_;
        certs_ = nullptr;
        delete root_;
        root_ = nullptr;
    }

    // Function-local static, built on first call; its order is the order in which setup and every
    // loop visit the key types. Each of the four rows is its own certificate in "My".
    static const std::vector<Signer> &signers()
    {
        static const std::vector<Signer> kSigners = {
            {"gost2001", "A", "md_gost94", 32},
            {"gost2012_256", "A", "md_gost12_256", 32},
            {"gost2012_512", "B", "md_gost12_512", 64},
            {"rsa", "", "sha256", 32},
        };
        return kSigners;
    }

    // Runs OPENSSL_PROGRAM with args in an environment built from openssl_preload_env plus the
    // engine folder and the container root, so each child finds both engines and the containers
    // made in setup.
    static vtest::RunResult openssl(const std::vector<std::string> &args)
    {
        std::vector<std::string> env = vtest::openssl_preload_env();
        const std::string module = KVT_GOST_ENGINE_MODULE;
        // Keeps the text before the last '/': "/b/engines/gost.so" gives "/b/engines". With no
        // '/', rfind gives npos and substr keeps the whole string.
        env.push_back("OPENSSL_ENGINES=" + module.substr(0, module.rfind('/')));
        env.push_back("VELUMARK_CAPI_ROOT=" + root_->path());
        std::vector<std::string> argv = {OPENSSL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtest::run_program(argv, env);
    }

    struct Cert {
        std::string pem;
        std::string thumb;
    };
    static capi_test::ScopedRoot *root_;
    static std::map<std::string, Cert> *certs_;
};

capi_test::ScopedRoot *MscryptoapiCli::root_ = nullptr;
// Allocated at static initialisation, before SetUpTestSuite fills it.
std::map<std::string, MscryptoapiCli::Cert> *MscryptoapiCli::certs_ =
    new std::map<std::string, MscryptoapiCli::Cert>();

// "-vvv" lists each control command with its description and input flags; the expected strings
// include the newline and indentation of that listing.
TEST_F(MscryptoapiCli, EngineListsItsCommands)
{
    const vtest::RunResult r = openssl({"engine", "-vvv", "mscryptoapi"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(mscryptoapi) Microsoft CryptoAPI engine support"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SET_CURRENT_STORE: Set current store\n          (input flags): STRING"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("LOAD_CERTS: Load certificates\n          (input flags): NUMERIC"),
              std::string::npos);
    EXPECT_NE(r.out.find("SHOW_CERTS: Show certificates\n          (input flags): NUMERIC"),
              std::string::npos);
}

// Each filter value is given to SHOW_CERTS after SET_CURRENT_STORE selects "My"; filters 0 to 2
// report the four setup certificates and filter 3 reports none, and the printed PEM blocks must
// match the reported total.
TEST_F(MscryptoapiCli, ShowCertsTotals)
{
    struct Row {
        std::string filter;
        std::string total;
        size_t pems;
    };
    for (const Row &row : {Row{"0", "Total: 4 certificates", 4}, Row{"1", "Total: 4 certificates", 4},
                           Row{"2", "Total: 4 certificates", 4}, Row{"3", "Total: 0 certificates", 0}}) {
        const vtest::RunResult r = openssl(
            {"engine", "-pre", "SET_CURRENT_STORE:My", "-pre", "SHOW_CERTS:" + row.filter, "mscryptoapi"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(row.total + "\n"), std::string::npos) << r.out;
        size_t pems = 0;
        // Searching from at + 1 counts each BEGIN marker once and moves past it.
        for (size_t at = r.out.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
             at = r.out.find("-----BEGIN CERTIFICATE-----", at + 1)) {
            ++pems;
        }
        EXPECT_EQ(pems, row.pems) << row.filter;
    }
}

// Signs a hash-length input through the engine with the CertID locator and PIN, then verifies with
// only the gost engine against the certificate PEM, so the signature must be valid outside the
// provider.
TEST_F(MscryptoapiCli, PkeyutlSignsWithProviderKeys)
{
    vtest::TempDir dir;
    for (const Signer &s : signers()) {
        const std::string hash = dir.file("hash-" + s.type);
        // pkeyutl signs this input as it stands, so its length must match the digest: 32 bytes, or
        // 64 for gost2012_512.
        ASSERT_TRUE(vtest::write_file(hash, std::string(s.hash_len, 'h')));
        const std::string sig = dir.file("sig-" + s.type);
        const Cert &c = (*certs_)[s.type];
        std::vector<std::string> sign = {"pkeyutl",     "-engine",
                                         "gost",        "-engine",
                                         "mscryptoapi", "-sign",
                                         "-keyform",    "engine",
                                         "-inkey",      "CertID:" + c.thumb,
                                         "-passin",     std::string("pass:") + kPin,
                                         "-in",         hash,
                                         "-out",        sig};
        std::vector<std::string> verify = {"pkeyutl", "-engine", "gost", "-verify",  "-certin", "-inkey",
                                           c.pem,     "-in",     hash,   "-sigfile", sig};
        if (s.type == "rsa") {
            // Both commands need the same digest option for RSA, or verify would check a different
            // encoding than sign produced.
            for (auto *args : {&sign, &verify}) {
                args->insert(args->end(), {"-pkeyopt", "digest:sha256"});
            }
        }
        vtest::RunResult r = openssl(sign);
        ASSERT_EQ(r.exit_code, 0) << s.type << "\n" << r.err;
        r = openssl(verify);
        EXPECT_EQ(r.exit_code, 0) << s.type << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << s.type;
        if (s.type == "rsa") {
            // sign still carries digest:sha256; the test expects the engine's signing to fail once
            // PSS padding is requested.
            sign.insert(sign.end(), {"-pkeyopt", "rsa_padding_mode:pss"});
            r = openssl(sign);
            EXPECT_NE(r.exit_code, 0) << "PSS signed";
        }
    }
}

// PIN "1111" differs from kPin, so loading the key must fail, and stderr must carry the engine's
// error block naming the failing call and its error code.
TEST_F(MscryptoapiCli, WrongPinGivesNoKey)
{
    const Cert &c = (*certs_)["gost2012_256"];
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::write_file(dir.file("hash"), std::string(32, 'h')));
    const vtest::RunResult r = openssl({"pkeyutl", "-engine", "gost", "-engine", "mscryptoapi", "-sign",
                                        "-keyform", "engine", "-inkey", "CertID:" + c.thumb, "-passin",
                                        "pass:1111", "-in", dir.file("hash"), "-out", dir.file("sig")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(
                  "-------------------------------------------------------------\nERROR\n"
                  "mscryptoapi_load_privkey() : CryptAcquireCertificatePrivateKey() failed, GetLastError() = "
                  "0x8010006b\n"),
              std::string::npos)
        << r.err;
}

// RSA is skipped here. -signer supplies the certificate, -md takes the digest from the signer
// table, -nodetach embeds the content, and verification trusts the signer's own certificate as CA
// and accepts any purpose, so the output must equal the input exactly.
TEST_F(MscryptoapiCli, CmsSignedWithProviderKeysVerifiesWithGost)
{
    vtest::TempDir dir;
    const std::string data = dir.file("data.txt");
    ASSERT_TRUE(vtest::write_file(data, "content signed by a provider key\n"));
    for (const Signer &s : signers()) {
        if (s.type == "rsa") {
            continue;
        }
        const Cert &c = (*certs_)[s.type];
        const std::string msg = dir.file("signed-" + s.type + ".pem");
        vtest::RunResult r = openssl({"cms",      "-sign",
                                      "-engine",  "gost",
                                      "-engine",  "mscryptoapi",
                                      "-keyform", "engine",
                                      "-inkey",   "CertID:" + c.thumb,
                                      "-passin",  std::string("pass:") + kPin,
                                      "-signer",  c.pem,
                                      "-md",      s.digest,
                                      "-binary",  "-nodetach",
                                      "-in",      data,
                                      "-outform", "PEM",
                                      "-out",     msg});
        ASSERT_EQ(r.exit_code, 0) << s.type << "\n" << r.err;
        r = openssl({"cms", "-verify", "-engine", "gost", "-inform", "PEM", "-in", msg, "-CAfile", c.pem,
                     "-purpose", "any", "-binary", "-out", dir.file("out-" + s.type)});
        EXPECT_EQ(r.exit_code, 0) << s.type << "\n" << r.err;
        EXPECT_EQ(vtest::read_file(dir.file("out-" + s.type)), "content signed by a provider key\n");
    }
}

// Envelopes of the command line open with provider keys of every type: GOST keys through the
// provider's session-key blob (512-bit keys wrap with a 16-byte UKM, of which the blob carries 8),
// RSA keys through the provider's decryption.
TEST_F(MscryptoapiCli, CmsEnvelopesOpenWithProviderKeys)
{
    vtest::TempDir dir;
    const std::string data = dir.file("data.txt");
    ASSERT_TRUE(vtest::write_file(data, "content for a provider key\n"));
    for (const Signer &s : signers()) {
        const Cert &c = (*certs_)[s.type];
        const std::string env = dir.file("env-" + s.type + ".der");
        // Encryption needs only the recipient certificate and the gost engine; -gost89 picks the
        // content cipher for every key type, RSA included.
        vtest::RunResult r = openssl({"cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-in", data,
                                      "-outform", "DER", "-out", env, c.pem});
        ASSERT_EQ(r.exit_code, 0) << s.type << "\n" << r.err;
        const std::string out = dir.file("out-" + s.type);
        // -recip selects the recipient info matching the certificate, while the key comes from the
        // engine through CertID and the PIN.
        r = openssl({"cms",
                     "-decrypt",
                     "-debug_decrypt",
                     "-engine",
                     "gost",
                     "-engine",
                     "mscryptoapi",
                     "-keyform",
                     "engine",
                     "-inkey",
                     "CertID:" + c.thumb,
                     "-passin",
                     std::string("pass:") + kPin,
                     "-recip",
                     c.pem,
                     "-binary",
                     "-inform",
                     "DER",
                     "-in",
                     env,
                     "-out",
                     out});
        EXPECT_EQ(r.exit_code, 0) << s.type << "\n" << r.err;
        EXPECT_EQ(vtest::read_file(out), "content for a provider key\n") << s.type;
    }
}

// A provider key on the command line encodes and prints its public key through the engine's
// ASN.1 key methods, as the certificate's, and has no private part to print.
TEST_F(MscryptoapiCli, ProviderKeysShowTheirPublicKey)
{
    vtest::TempDir dir;
    for (const Signer &s : signers()) {
        if (s.type == "rsa") {
            continue;
        }
        const Cert &c = (*certs_)[s.type];
        // Shared prefix loading the provider key through the engine; each use below appends its
        // own output options to a copy.
        const std::vector<std::string> load = {"pkey",
                                               "-engine",
                                               "gost",
                                               "-engine",
                                               "mscryptoapi",
                                               "-inform",
                                               "ENGINE",
                                               "-in",
                                               "CertID:" + c.thumb,
                                               "-passin",
                                               std::string("pass:") + kPin};
        std::vector<std::string> args = load;
        args.push_back("-pubout");
        vtest::RunResult key = openssl(args);
        ASSERT_EQ(key.exit_code, 0) << s.type << "\n" << key.err;
        const vtest::RunResult cert = openssl({"x509", "-engine", "gost", "-in", c.pem, "-pubkey", "-noout"});
        ASSERT_EQ(cert.exit_code, 0) << cert.err;
        EXPECT_NE(key.out.find("-----BEGIN PUBLIC KEY-----"), std::string::npos) << key.out;
        // The engine's public key encoding must match, byte for byte, what x509 -pubkey prints for
        // the certificate.
        EXPECT_EQ(key.out, cert.out) << s.type;
        const std::string pub_file = dir.file("pub-" + s.type + ".pem");
        // Saved so the same public key can be printed from a file by the gost engine alone, as the
        // reference for -text_pub.
        ASSERT_TRUE(vtest::write_file(pub_file, cert.out));
        args = load;
        args.insert(args.end(), {"-text_pub", "-noout"});
        key = openssl(args);
        const vtest::RunResult printed =
            openssl({"pkey", "-engine", "gost", "-pubin", "-in", pub_file, "-text_pub", "-noout"});
        EXPECT_EQ(key.exit_code, 0) << key.err;
        EXPECT_NE(key.out.find("Public key:"), std::string::npos) << key.out;
        EXPECT_EQ(key.out, printed.out) << s.type;
        args = load;
        args.insert(args.end(), {"-text", "-noout"});
        key = openssl(args);
        // The exit code is not checked here; only the absence of a "Private key:" section is
        // required.
        EXPECT_EQ(key.out.find("Private key:"), std::string::npos) << key.out;
    }
    // "-vvvv -c" also lists the engine's capabilities; the bracket must name the three GOST key
    // types in this order.
    const vtest::RunResult r = openssl({"engine", "-vvvv", "-c", "mscryptoapi"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[gost2001, gost2012_256, gost2012_512]"), std::string::npos) << r.out;
}

} // namespace
