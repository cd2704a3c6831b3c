// GOST keys between the library and the OpenSSL command line with the engine module: the command
// line reads and verifies the test PKI's certificates and CRLs, makes requests, signs and verifies
// CMS signed data both ways, reads the PKCS#8 keys and generates keys that the library reads.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "gost_key_test_util.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace
{

using gost_test::BioPtr;
using CmsPtr = kvt_ptr<CMS_ContentInfo>;
using StorePtr = kvt_ptr<X509_STORE>;
using ReqPtr = kvt_ptr<X509_REQ>;

// One end-entity signer. SetUpTestSuite fills id with its key and certificate, and file is the
// base name for the .pem and .key files it writes.
struct Signer {
    const char *type;
    const char *paramset;
    const char *file; // base name of its certificate and key files
    test_pki::Identity id;
};

class GostKeysCommandLine : public ::testing::Test
{
  protected:
    // Builds shared state once for all tests: a temporary directory, a CA with a 2012-256 key on
    // set B, three signers certified by that CA, their PEM files and data.bin.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
        dir_ = new vtest::TempDir();
        // The CA identity is made with a null issuer.
        ca_ = new test_pki::Identity(test_pki::make_identity(
            {"gost2012_256", "B", {}}, test_pki::ca_spec("/C=RU/O=Velumark tests/CN=GOST CA"), nullptr));
        ASSERT_TRUE(*ca_);
        ASSERT_TRUE(test_pki::write_cert(file("ca.pem"), ca_->cert.get(), test_pki::Format::Pem));
        signers_ = new std::vector<Signer>();
        signers_->push_back(Signer{"gost2001", "A", "ee2001", {}});
        signers_->push_back(Signer{"gost2012_256", "XB", "ee256", {}});
        signers_->push_back(Signer{"gost2012_512", "B", "ee512", {}});
        // Signer serials are 10, 11 and 12. ChainsAndCrlVerify uses 99, so its revoked certificate
        // does not clash with them.
        uint64_t serial = 10;
        for (Signer &s : *signers_) {
            test_pki::CertSpec spec = test_pki::user_spec(std::string("/C=RU/CN=Signer ") + s.type);
            spec.serial = serial++;
            spec.subject_sign_tool = "Velumark test signing tool";
            spec.issuer_sign_tool = {"Sign tool", "CA tool", "Sign tool certificate", "CA tool certificate"};
            // These URLs are never contacted. CertificatesPrintWithTheirKeysAndExtensions only
            // looks for them in the printed text.
            spec.ocsp_url = "http://127.0.0.1:1/ocsp";
            spec.crl_url = "http://127.0.0.1:1/ca.crl";
            s.id = test_pki::make_identity({s.type, s.paramset, {}}, spec, ca_);
            ASSERT_TRUE(s.id) << s.type;
            ASSERT_TRUE(test_pki::write_cert(file(std::string(s.file) + ".pem"), s.id.cert.get(),
                                             test_pki::Format::Pem));
            ASSERT_TRUE(test_pki::write_key(file(std::string(s.file) + ".key"), s.id.key.get(),
                                            test_pki::Format::Pem));
        }
        // data.bin holds the same 14 bytes as data(), so it can serve as the detached content for
        // the command line.
        ASSERT_TRUE(vtest::write_file(file("data.bin"), data()));
    }
    // Frees the shared state and nulls the pointers, so nothing is used after the suite ends.
    static void TearDownTestSuite()
    {
        delete signers_;
        delete ca_;
        delete dir_;
        signers_ = nullptr;
        ca_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override { ERR_clear_error(); }

    static std::string file(const std::string &name) { return dir_->file(name); }
    // The content signed in these tests (binary, with a line end that -binary keeps).
    static const std::string &data()
    {
        // The explicit length 14 is needed because the content holds a NUL byte: "GOST data\n" is
        // 10 bytes, plus 4 raw bytes. Built from a plain C string, it would stop at the NUL.
        static const std::string content("GOST data\n\x00\x01\x02\xff", 14);
        return content;
    }

    // Runs the command line with the engine module given by -engine after the command name.
    static vtest::RunResult openssl(const std::string &command, std::vector<std::string> args)
    {
        // Puts the program, the command and the engine option in front. For example,
        // openssl("x509", {"-in", f}) runs OPENSSL_PROGRAM x509 -engine KVT_GOST_ENGINE_MODULE -in
        // f.
        args.insert(args.begin(), {OPENSSL_PROGRAM, command, "-engine", KVT_GOST_ENGINE_MODULE});
        return vtest::run_program(args, vtest::openssl_preload_env(), "", 30);
    }

    // A store trusting the test CA alone, used for library-side CMS verification.
    static StorePtr store()
    {
        StorePtr s(X509_STORE_new());
        X509_STORE_add_cert(s.get(), ca_->cert.get());
        return s;
    }

    // Static pointers, so the PKI built once in SetUpTestSuite is shared by all tests in the
    // suite.
    static vtest::TempDir *dir_;
    static test_pki::Identity *ca_;
    static std::vector<Signer> *signers_;
};

vtest::TempDir *GostKeysCommandLine::dir_ = nullptr;
test_pki::Identity *GostKeysCommandLine::ca_ = nullptr;
std::vector<Signer> *GostKeysCommandLine::signers_ = nullptr;

TEST_F(GostKeysCommandLine, CertificatesPrintWithTheirKeysAndExtensions)
{
    for (const Signer &s : *signers_) {
        const vtest::RunResult r =
            openssl("x509", {"-in", file(std::string(s.file) + ".pem"), "-noout", "-text"});
        ASSERT_EQ(0, r.exit_code) << r.err;
        const int type = OBJ_txt2nid(s.type);
        // The record supplies the parameter set that the sign_params line must name.
        const kvt_gost2012_key *key = kvt_gost2012_key_of(s.id.key.get());
        for (const std::string &line : {
                 std::string("Public Key Algorithm: ") + OBJ_nid2ln(type),
                 std::string("    ") + OBJ_nid2ln(type) + "\n",
                 std::string("sign_params: ") + OBJ_nid2ln(key->param_nid) + "\n",
                 std::string("hash_params: ") + OBJ_nid2ln(kvt_gost2012_hash_param_nid(type)) + "\n",
                 std::string("Public key: \n"),
                 std::string("Velumark test signing tool"),
                 std::string("cAToolCert  : CA tool certificate"),
                 std::string("OCSP - URI:http://127.0.0.1:1/ocsp"),
                 std::string("URI:http://127.0.0.1:1/ca.crl"),
             }) {
            EXPECT_NE(std::string::npos, r.out.find(line)) << s.type << ": " << line << "\n" << r.out;
        }
        // Beyond a zero exit code, the command line must write nothing containing "error" to
        // stderr.
        EXPECT_EQ(std::string::npos, r.err.find("error")) << r.err;
    }
}

// The command line builds the chains of all three key types and checks them against a CRL of the
// CA that revokes one more certificate of the same key.
TEST_F(GostKeysCommandLine, ChainsAndCrlVerify)
{
    // A second certificate for the ee256 key, serial 99, so the CRL revokes one certificate of a
    // key that also has a valid one.
    test_pki::CertSpec spec = test_pki::user_spec("/CN=Revoked");
    spec.serial = 99;
    const test_pki::CertPtr revoked =
        test_pki::make_cert(spec, (*signers_)[1].id.key.get(), ca_->cert.get(), ca_->key.get());
    ASSERT_TRUE(revoked);
    ASSERT_TRUE(test_pki::write_cert(file("revoked.pem"), revoked.get(), test_pki::Format::Pem));
    test_pki::CrlSpec crl_spec;
    // The CRL lists serial 99 as revoked.
    crl_spec.revoked.push_back({99, 1, -7200});
    const test_pki::CrlPtr crl = test_pki::make_crl(crl_spec, *ca_);
    ASSERT_TRUE(crl);
    ASSERT_TRUE(test_pki::write_crl(file("ca.crl"), crl.get(), test_pki::Format::Pem));

    // -crl_check checks each leaf certificate against the CA's CRL given in -CRLfile.
    std::vector<std::string> args = {"-CAfile", file("ca.pem"), "-crl_check", "-CRLfile", file("ca.crl")};
    for (const Signer &s : *signers_) {
        args.push_back(file(std::string(s.file) + ".pem"));
    }
    args.push_back(file("revoked.pem"));
    // The exit code is not checked, because the revoked certificate makes the run fail as a whole.
    const vtest::RunResult r = openssl("verify", args);
    for (const Signer &s : *signers_) {
        EXPECT_NE(std::string::npos, r.out.find(file(std::string(s.file) + ".pem") + ": OK\n"))
            << r.out << r.err;
    }
    // The revocation is reported on stderr, and the revoked file must not be marked OK.
    EXPECT_NE(std::string::npos, r.err.find("certificate revoked")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(file("revoked.pem") + ": OK")) << r.out;
}

TEST_F(GostKeysCommandLine, RequestsMadeByTheCommandLineVerify)
{
    for (const Signer &s : *signers_) {
        // The digest option comes from the key type's default digest, as "-" followed by its short
        // name.
        const std::string md =
            std::string("-") + OBJ_nid2sn(kvt_gost2012_default_digest_nid(OBJ_txt2nid(s.type)));
        const std::string out = file(std::string(s.file) + ".csr");
        vtest::RunResult r = openssl("req", {"-new", "-key", file(std::string(s.file) + ".key"), "-subj",
                                             "/C=RU/CN=Request", md, "-out", out});
        ASSERT_EQ(0, r.exit_code) << r.err;
        BioPtr in(BIO_new_file(out.c_str(), "r"));
        ReqPtr req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(req) << s.type;
        // The library checks the request that the command line signed, using the signer's key.
        EXPECT_EQ(1, X509_REQ_verify(req.get(), s.id.key.get())) << s.type;
        EXPECT_EQ(OBJ_txt2nid(s.type), EVP_PKEY_get_base_id(X509_REQ_get0_pubkey(req.get())));
        // The command line then checks its own request. The message is searched in stdout and
        // stderr together.
        r = openssl("req", {"-in", out, "-verify", "-noout"});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos, (r.out + r.err).find("verify OK")) << r.out << r.err;
    }
}

// CMS signed data made by the library is verified by the command line, attached and detached.
TEST_F(GostKeysCommandLine, CommandLineVerifiesLibraryCms)
{
    for (const Signer &s : *signers_) {
        for (const bool detached : {true, false}) {
            SCOPED_TRACE(std::string(s.type) + (detached ? " detached" : " attached"));
            BioPtr in(BIO_new_mem_buf(data().data(), static_cast<int>(data().size())));
            // CMS_BINARY keeps the line end and raw bytes of the content unchanged, so the
            // verified output can be compared byte for byte.
            CmsPtr cms(CMS_sign(s.id.cert.get(), s.id.key.get(), nullptr, in.get(),
                                CMS_BINARY | (detached ? CMS_DETACHED : 0)));
            ASSERT_TRUE(cms);
            const std::string sig = file(std::string(s.file) + (detached ? ".p7s" : ".p7m"));
            BioPtr out(BIO_new_file(sig.c_str(), "wb"));
            ASSERT_EQ(1, i2d_CMS_bio(out.get(), cms.get()));
            // Resetting closes the file, so the DER is fully written before the command line reads
            // it.
            out.reset();
            std::vector<std::string> args = {
                "-verify", "-binary", "-inform",      "DER",  "-in",
                sig,       "-CAfile", file("ca.pem"), "-out", file("verified.bin")};
            // Detached signed data carries no content, so the command line is given data.bin as
            // well.
            if (detached) {
                args.insert(args.end(), {"-content", file("data.bin")});
            }
            const vtest::RunResult r = openssl("cms", args);
            EXPECT_EQ(0, r.exit_code) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("Verification successful")) << r.err;
            // verified.bin is overwritten on every round and must hold exactly the signed bytes.
            EXPECT_EQ(data(), vtest::read_file(file("verified.bin")));
        }
    }
    // Another content fails.
    ASSERT_TRUE(vtest::write_file(file("other.bin"), "other content"));
    const vtest::RunResult r =
        openssl("cms", {"-verify", "-binary", "-inform", "DER", "-in", file("ee512.p7s"), "-CAfile",
                        file("ca.pem"), "-content", file("other.bin"), "-out", file("verified.bin")});
    EXPECT_NE(0, r.exit_code);
    EXPECT_NE(std::string::npos, r.err.find("Verification failure")) << r.err;
}

// CMS signed data made by the command line is verified by the library, attached and detached.
TEST_F(GostKeysCommandLine, LibraryVerifiesCommandLineCms)
{
    for (const Signer &s : *signers_) {
        for (const bool detached : {true, false}) {
            SCOPED_TRACE(std::string(s.type) + (detached ? " detached" : " attached"));
            // The attached and detached rounds share one file name, so each round overwrites the
            // last.
            const std::string sig = file(std::string(s.file) + "-cli.der");
            std::vector<std::string> args = {"-sign",    "-binary",
                                             "-in",      file("data.bin"),
                                             "-signer",  file(std::string(s.file) + ".pem"),
                                             "-inkey",   file(std::string(s.file) + ".key"),
                                             "-outform", "DER",
                                             "-out",     sig};
            // cms -sign produces detached signed data by default, and -nodetach embeds the
            // content.
            if (!detached) {
                args.push_back("-nodetach");
            }
            const vtest::RunResult r = openssl("cms", args);
            ASSERT_EQ(0, r.exit_code) << r.err;
            BioPtr in(BIO_new_file(sig.c_str(), "rb"));
            CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
            ASSERT_TRUE(cms);
            // Command-line signing adds exactly this one signer, so its SignerInfo is the first
            // one.
            CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
            X509_ALGOR *dig = nullptr;
            CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, nullptr);
            // The command line must have chosen the key type's default digest.
            EXPECT_EQ(kvt_gost2012_default_digest_nid(OBJ_txt2nid(s.type)), gost_test::algor_nid(dig));
            // Content is passed only for detached data. Attached data carries its own, so a null
            // BIO is given.
            BioPtr content(detached ? BIO_new_mem_buf(data().data(), static_cast<int>(data().size()))
                                    : nullptr);
            BioPtr out(BIO_new(BIO_s_mem()));
            EXPECT_EQ(1, CMS_verify(cms.get(), nullptr, store().get(), content.get(), out.get(), CMS_BINARY));
            char *p = nullptr;
            const long len = BIO_get_mem_data(out.get(), &p);
            EXPECT_EQ(data(), std::string(p, static_cast<size_t>(len)));
        }
    }
}

// The command line reads the library's PKCS#8 keys: the same public key comes out.
TEST_F(GostKeysCommandLine, CommandLineReadsLibraryKeys)
{
    for (const Signer &s : *signers_) {
        const std::string pub = file(std::string(s.file) + ".pub");
        const vtest::RunResult r = openssl(
            "pkey", {"-in", file(std::string(s.file) + ".key"), "-pubout", "-outform", "DER", "-out", pub});
        ASSERT_EQ(0, r.exit_code) << r.err;
        unsigned char *der = nullptr;
        // The library's SubjectPublicKeyInfo DER must equal, byte for byte, what the command line
        // wrote from the PKCS#8 key.
        const int len = i2d_PUBKEY(s.id.key.get(), &der);
        ASSERT_GT(len, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(der), static_cast<size_t>(len)), vtest::read_file(pub))
            << s.type;
        OPENSSL_free(der);
    }
    // Printing the 512-bit key must show both the private part and the public part.
    const vtest::RunResult r = openssl("pkey", {"-in", file("ee512.key"), "-noout", "-text"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Private key: \n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Public key: \n")) << r.out;
}

// A key generated by the command line with a "paramset" option is read and used by the library.
TEST_F(GostKeysCommandLine, LibraryUsesCommandLineKeys)
{
    const std::string out = file("generated.key");
    const vtest::RunResult r =
        openssl("genpkey", {"-algorithm", SN_id_GostR3410_2012_512, "-pkeyopt", "paramset:B", "-out", out});
    ASSERT_EQ(0, r.exit_code) << r.err;
    const test_pki::KeyPtr key = test_pki::read_key(out);
    ASSERT_TRUE(key);
    const kvt_gost2012_key *record = kvt_gost2012_key_of(key.get());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(KVT_NID_GOST2012_512_PARAMSET_B, record->param_nid);
    const vtest::Bytes msg = {1, 2, 3, 4};
    const EVP_MD *md = gost_test::md_of(KVT_NID_GOST2012_512);
    const vtest::Bytes sig = gost_test::sign(key.get(), md, msg);
    // The library signs with the generated key and verifies with a public-only copy.
    EXPECT_EQ(1, gost_test::verify(gost_test::public_copy(key.get()).get(), md, msg, sig));
}

// The command line makes MACs with the MAC key types (dgst -mac) that match the published ones.
TEST_F(GostKeysCommandLine, CommandLineMacsMatchThePublishedMacs)
{
    // name serves both as the dgst digest option and as the -mac algorithm. size is the MAC length
    // in bytes that the output is compared against.
    struct Mac {
        const char *name;
        const char *file;
        vtest::Match is;
        size_t size;
    };
    const Mac macs[] = {
        {"gost-mac",
         "gost28147.txt",
         {{"mode", "mac"}, {"paramset", SN_id_tc26_gost_28147_param_Z}, {"len:msg", "1032"}},
         4},
        {"kuznechik-mac", "kuznyechik.txt", {{"mode", "mac"}, {"source", "published"}}, 8},
        {"magma-mac", "magma.txt", {{"mode", "mac"}, {"source", "published"}}, 4},
    };
    for (const Mac &m : macs) {
        const vtest::Case c = vtest::claimed_one(m.file, m.is);
        // When the case has mac_full it is used, and only the first 2*size hex characters are
        // compared. For example, size 4 compares 8 characters.
        const std::string full = c.has("mac_full") ? c.hex("mac_full") : c.hex("mac");
        const vtest::Bytes msg = c.bytes("msg");
        ASSERT_TRUE(vtest::write_file(file("mac.bin"), std::string(msg.begin(), msg.end())));
        const vtest::RunResult r = openssl("dgst", {std::string("-") + m.name, "-mac", m.name, "-macopt",
                                                    "hexkey:" + c.hex("key"), file("mac.bin")});
        ASSERT_EQ(0, r.exit_code) << r.err;
        // The digest command prints "= " followed by the MAC in hex, then a line end.
        EXPECT_NE(std::string::npos, r.out.find("= " + full.substr(0, 2 * m.size) + "\n"))
            << m.name << ": " << r.out;
    }
}

// The fixture generator's command line makes a GOST CA with sign tools and a CRL that the command
// line reads and verifies.
TEST_F(GostKeysCommandLine, FixtureToolMakesGostCertificatesAndCrls)
{
    const std::string ca = file("tool-ca.pem");
    const std::string key = file("tool-ca.key");
    const std::string crl = file("tool.crl");
    // The fixture tool builds a self-contained CA with a 2012-512 key on set B, a subject sign
    // tool and four issuer sign tool values.
    vtest::RunResult r = vtest::run_program({TEST_PKI_TOOL,
                                             "cert",
                                             "-profile",
                                             "ca",
                                             "-subject",
                                             "/CN=Tool CA",
                                             "-type",
                                             "gost2012_512",
                                             "-paramset",
                                             "B",
                                             "-subject_sign_tool",
                                             "Tool 1",
                                             "-issuer_sign_tool",
                                             "a",
                                             "-issuer_sign_tool",
                                             "b",
                                             "-issuer_sign_tool",
                                             "c",
                                             "-issuer_sign_tool",
                                             "d",
                                             "-out",
                                             ca,
                                             "-keyout",
                                             key});
    ASSERT_EQ(0, r.exit_code) << r.err;
    // Issues a CRL from that CA that revokes serial 5, which the printout below must list as 05.
    r = vtest::run_program(
        {TEST_PKI_TOOL, "crl", "-issuer", ca, "-issuer_key", key, "-revoke", "5:1", "-out", crl});
    ASSERT_EQ(0, r.exit_code) << r.err;

    r = openssl("x509", {"-in", ca, "-noout", "-text"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    // The fourth issuer sign tool value, "d", is printed as cAToolCert, just as "CA tool
    // certificate" is for the signers.
    const std::string lines[] = {
        std::string("sign_params: ") + OBJ_nid2ln(KVT_NID_GOST2012_512_PARAMSET_B),
        "Signing Tool of Subject",
        "Tool 1",
        "cAToolCert  : d",
        std::string("Signature Algorithm: ") + OBJ_nid2ln(KVT_NID_SIGNWITHDIGEST_GOST2012_512),
    };
    for (const std::string &line : lines) {
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    }
    // "openssl crl" has no -engine option: it loads the module through a configuration file.
    r = vtest::run_openssl(OPENSSL_PROGRAM, vtest::openssl_engine_env(dir_->path(), KVT_GOST_ENGINE_MODULE),
                           {"crl", "-in", crl, "-CAfile", ca, "-noout", "-text"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    // The CRL's signature check against the CA in -CAfile is reported on stderr.
    EXPECT_NE(std::string::npos, r.err.find("verify OK")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Serial Number: 05")) << r.out;
}

} // namespace
