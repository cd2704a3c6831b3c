// SsfSign and SsfAddSign with software keys, through the entry points: PKCS#12 files (both MAC
// schemes) and PEM pairs of every key type, ids as 59- and 40-character SHA1 IDs and subject
// texts; the SignedData read back by the crypto library and by `openssl cms -verify` with the
// engine module (attached, detached, CADES_BES); certificates once; the negative rows of the
// loaders; the address book store.
#include "ssf_test_env.h"
#include "ssf_sign.h"

#include "test_openssl_cli.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// Every test in this file runs under the configuration that ssf_test::variant_config supplies.
SSF_TEST_ENVIRONMENT(ssf_test::variant_config);

namespace
{

using ssf_test::Party;
using ssf_test::Pki;
using ssf_test::RecordList;

// The document holds a NUL and control bytes, so any path that handled the content as a C string
// would cut it short and fail the byte comparison in cms_verify.
const std::string kDocument = "Velumark signed document\n\x01\x02\x00 binary tail";

// A deleter for P7Ptr, so a parsed message is freed on every exit, including a failed ASSERT.
struct P7Free {
    void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
using P7Ptr = std::unique_ptr<PKCS7, P7Free>;

// Parses DER into a PKCS7, and a null result means the bytes did not parse. d2i_PKCS7 advances the
// pointer it is given, which is why a local copy is passed.
P7Ptr parse(const std::string &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return P7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// Signs kDocument, wrapped as a data ContentInfo, naming the 256-bit GOST R 34.11-2012 digest with
// its length 19. The format's length comes from strlen, so any format literal can be passed. The
// output buffer is moved into out and released. rc is the call's return.
int32_t sign(const char *format, unsigned char detached, SigRcpSsfInfoList list, std::string *out,
             unsigned char inc_certs = 1)
{
    const std::string in = ssf_test::data_content_info(kDocument);
    unsigned char *data = nullptr;
    int32_t length = 0;
    const int32_t rc = SsfSign(format, static_cast<int32_t>(std::strlen(format)), "GOST-R-34.11-12-256", 19,
                               inc_certs, detached, reinterpret_cast<const unsigned char *>(in.data()),
                               static_cast<int32_t>(in.size()), list, &data, &length);
    *out = ssf_test::take_output(&data, &length);
    return rc;
}

// Adds one signature, naming SHA1, to signed_data. With a null content, a null pointer and length
// 0 are passed, since in stays empty; this is how no content is offered for a detached signature.
int32_t add_sign(const std::string &signed_data, const std::string *content, SigRcpSsfInfo *signer,
                 std::string *out, const char *format = "PKCS7")
{
    const std::string in = content != nullptr ? ssf_test::data_content_info(*content) : "";
    unsigned char *data = nullptr;
    int32_t length = 0;
    const int32_t rc = SsfAddSign(
        format, static_cast<int32_t>(std::strlen(format)), "SHA1", 4, 1,
        reinterpret_cast<const unsigned char *>(signed_data.data()), static_cast<int32_t>(signed_data.size()),
        content != nullptr ? reinterpret_cast<const unsigned char *>(in.data()) : nullptr,
        static_cast<int32_t>(in.size()), signer, &data, &length);
    *out = ssf_test::take_output(&data, &length);
    return rc;
}

// `openssl cms -verify` with the engine module; "" when it verifies, else its error text.
std::string cms_verify(const Pki &pki, const std::string &der, bool detached)
{
    // Writes the signature and the expected content into the PKI directory, overwriting the files
    // from the previous round.
    const std::string dir = pki.dir();
    vtest::write_file(dir + "/sig.der", der);
    vtest::write_file(dir + "/content.bin", kDocument);
    // -binary keeps the content bytes unchanged, and -CAfile names the PKI's CA so the signer's
    // chain verifies.
    std::vector<std::string> args = {"cms",         "-verify", "-binary",        "-inform",
                                     "DER",         "-in",     dir + "/sig.der", "-CAfile",
                                     pki.ca_file(), "-out",    dir + "/out.bin"};
    // A detached signature gets its content from content.bin, while an attached one carries its
    // own.
    if (detached) {
        args.push_back("-content");
        args.push_back(dir + "/content.bin");
    }
    const vtest::RunResult r =
        vtest::run_openssl(OPENSSL_PROGRAM, vtest::openssl_engine_env(dir, KVT_GOST_ENGINE_MODULE), args);
    // On a nonzero exit, the tool's stderr and then stdout are returned, so the failing EXPECT
    // shows its message.
    if (r.exit_code != 0) {
        return r.err + r.out;
    }
    // Even a successful verify counts as failed when the recovered content is not exactly
    // kDocument.
    if (vtest::read_file(dir + "/out.bin") != kDocument) {
        return "content differs";
    }
    return "";
}

// The digest object of a SignerInfo's digestAlgorithm, as its short name.
std::string digest_of(PKCS7_SIGNER_INFO *si)
{
    // Maps the algorithm object to its NID and then to the short name that is compared with
    // ProfileCase::expected_digest.
    return OBJ_nid2sn(OBJ_obj2nid(si->digest_alg->algorithm));
}

int cert_count(PKCS7 *p7)
{
    // The certificates field may be absent, as with bIncCerts = 0, and that counts as zero.
    return p7->d.sign->cert == nullptr ? 0 : sk_X509_num(p7->d.sign->cert);
}

// Each test gets a fresh temporary directory and a Pki in it. pki_ is declared after dir_, so
// dir_.path() already exists when pki_ is built.
class SignTest : public ::testing::Test
{
  protected:
    vtest::TempDir dir_;
    Pki pki_{dir_.path()};
};

// One row per key type. It holds the party's key type and the short name of the digest its
// SignerInfo must carry; name becomes the test-name suffix.
struct ProfileCase {
    const char *name;
    const char *key_type;
    const char *expected_digest;
};

class SignByKeyType : public SignTest, public ::testing::WithParamInterface<ProfileCase>
{
};

// Every profile form and id form of one key type signs; the SignedData carries the table's
// digest, the signer's certificate once and verifies with the command line, attached, detached
// and as CADES_BES.
TEST_P(SignByKeyType, ProfileFormsSignAndTheCommandLineVerifies)
{
    const ProfileCase &c = GetParam();
    const Party &p = pki_.party(std::string("Signer ") + c.name, c.key_type);
    ASSERT_TRUE(p.id);
    struct Form {
        std::string id;
        std::string profile;
        const char *password;
    };
    // There are four forms. The PKCS#12 file goes with the SHA1 id, and the tc26 PKCS#12 with the
    // 40-character id. Separate PEM certificate and key files go with the subject text, and the
    // combined PEM needs no password.
    const std::vector<Form> forms = {
        {p.sha1id, "pkcs12=" + p.p12, p.password.c_str()},
        {p.sha1id40, "pkcs12=" + p.p12_tc26, p.password.c_str()},
        {p.subject, "certfile=" + p.cert_pem + ",keyfile=" + p.key_pem, p.password.c_str()},
        {p.sha1id, "certfile=" + p.both_pem, nullptr},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.profile);
        // Each form is signed four times: PKCS7 and CADES_BES, each attached and detached. A fresh
        // RecordList each time means uResult comes from that call only.
        for (const char *format : {"PKCS7", "CADES_BES"}) {
            for (const unsigned char detached :
                 {static_cast<unsigned char>(0), static_cast<unsigned char>(1)}) {
                SCOPED_TRACE(std::string(format) + (detached != 0 ? " detached" : " attached"));
                RecordList list;
                SigRcpSsfInfo *rec = list.add(f.id, f.profile, f.password);
                std::string der;
                ASSERT_EQ(0, sign(format, detached, list.list(), &der));
                EXPECT_EQ(0u, rec->uResult);
                P7Ptr p7 = parse(der);
                ASSERT_TRUE(p7);
                ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
                // Detached SignedData carries no inner data octet string.
                EXPECT_EQ(detached != 0, p7->d.sign->contents->d.data == nullptr);
                ASSERT_EQ(1, sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info));
                PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
                // The digest follows the key type, not the name passed to sign. RSA signers carry
                // SHA1 and 512-bit GOST keys carry the 512-bit digest, as the instantiation's rows
                // require.
                EXPECT_EQ(c.expected_digest, digest_of(si));
                // Only CADES_BES adds signingCertificateV2, while signingTime is present in both
                // formats.
                EXPECT_EQ(std::string(format) == "CADES_BES",
                          PKCS7_get_signed_attribute(si, NID_id_smime_aa_signingCertificateV2) != nullptr);
                EXPECT_NE(nullptr, PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime));
                // The message carries the signer's certificate once and no other.
                EXPECT_EQ(1, cert_count(p7.get()));
                // One command-line round per profile form is enough for the slow RSA keys.
                if (f.profile == forms.front().profile || std::string(c.key_type) != "rsa") {
                    EXPECT_EQ("", cms_verify(pki_, der, detached != 0));
                }
            }
        }
    }
}

// Test names end in each row's name, for example
// KeyTypes/SignByKeyType.ProfileFormsSignAndTheCommandLineVerifies/Gost256.
INSTANTIATE_TEST_SUITE_P(KeyTypes, SignByKeyType,
                         ::testing::Values(ProfileCase{"Gost256", "gost2012_256", SN_id_GostR3411_2012_256},
                                           ProfileCase{"Gost512", "gost2012_512", SN_id_GostR3411_2012_512},
                                           ProfileCase{"Rsa", "rsa", SN_sha1}),
                         [](const ::testing::TestParamInfo<ProfileCase> &i) {
                             return std::string(i.param.name);
                         });

// Two signers of different key types, the first named twice: one SignerInfo per record, each
// certificate once.
TEST_F(SignTest, SeveralSignersEachCertificateOnce)
{
    const Party &a = pki_.party("Signer A", "gost2012_256");
    const Party &b = pki_.party("Signer B", "gost2012_512");
    RecordList list;
    list.add(a.sha1id, "pkcs12=" + a.p12, a.password.c_str());
    list.add(b.subject, "pkcs12=" + b.p12_tc26, b.password.c_str());
    // The third record is signer A again, under its 40-character id and combined PEM. It adds a
    // third SignerInfo but no third certificate, hence the counts 3 and 2 below.
    list.add(a.sha1id40, "certfile=" + a.both_pem, nullptr);
    std::string der;
    ASSERT_EQ(0, sign("PKCS7", 0, list.list(), &der));
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(0u, list.at(i)->uResult);
    }
    P7Ptr p7 = parse(der);
    ASSERT_TRUE(p7);
    EXPECT_EQ(3, sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info));
    EXPECT_EQ(2, cert_count(p7.get()));
    EXPECT_EQ("", cms_verify(pki_, der, false));

    // Without bIncCerts no certificate goes in.
    RecordList one;
    one.add(a.sha1id, "pkcs12=" + a.p12, a.password.c_str());
    // The last argument sets inc_certs to 0.
    ASSERT_EQ(0, sign("PKCS7", 0, one.list(), &der, 0));
    p7 = parse(der);
    ASSERT_TRUE(p7);
    EXPECT_EQ(0, cert_count(p7.get()));
}

// A signed message handed in as content is signed whole.
TEST_F(SignTest, SignedMessageAsContentIsSignedWhole)
{
    const Party &a = pki_.party("Signer A", "gost2012_256");
    RecordList list;
    list.add(a.sha1id, "pkcs12=" + a.p12, a.password.c_str());
    std::string first;
    ASSERT_EQ(0, sign("PKCS7", 0, list.list(), &first));
    unsigned char *data = nullptr;
    int32_t length = 0;
    // The first SignedData is signed again as plain content, naming SHA1. The new message's inner
    // data must equal the first DER byte for byte, so it was neither merged nor unwrapped.
    ASSERT_EQ(0, SsfSign("PKCS7", 5, "SHA1", 4, 1, 0, reinterpret_cast<const unsigned char *>(first.data()),
                         static_cast<int32_t>(first.size()), list.list(), &data, &length));
    const std::string second = ssf_test::take_output(&data, &length);
    P7Ptr p7 = parse(second);
    ASSERT_TRUE(p7);
    const ASN1_OCTET_STRING *content = p7->d.sign->contents->d.data;
    ASSERT_NE(nullptr, content);
    EXPECT_EQ(first, std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(content)),
                                 static_cast<size_t>(ASN1_STRING_length(content))));
}

// SsfAddSign: another key type on attached and detached SignedData; the content must be given
// for a detached signature and equal the attached one; the certificate is not added twice.
TEST_F(SignTest, AddSignature)
{
    const Party &a = pki_.party("Signer A", "gost2012_256");
    const Party &b = pki_.party("Signer B", "rsa");
    for (const unsigned char detached : {static_cast<unsigned char>(0), static_cast<unsigned char>(1)}) {
        SCOPED_TRACE(detached != 0 ? "detached" : "attached");
        RecordList list;
        list.add(a.sha1id, "pkcs12=" + a.p12, a.password.c_str());
        std::string der;
        ASSERT_EQ(0, sign("PKCS7", detached, list.list(), &der));

        ssf_test::Record second(b.sha1id, "pkcs12=" + b.p12, b.password.c_str());
        std::string added;
        // A detached signature with no content offered returns 3 and no output. An attached one
        // offered content one byte longer than its own ("!" appended) also returns 3.
        if (detached != 0) {
            EXPECT_EQ(3, add_sign(der, nullptr, second.rec, &added));
            EXPECT_TRUE(added.empty());
        } else {
            const std::string other = kDocument + "!";
            EXPECT_EQ(3, add_sign(der, &other, second.rec, &added));
            EXPECT_TRUE(added.empty());
        }
        // With kDocument as content, both shapes accept the added RSA signature.
        ASSERT_EQ(0, add_sign(der, &kDocument, second.rec, &added));
        EXPECT_EQ(0u, second.rec->uResult);
        P7Ptr p7 = parse(added);
        ASSERT_TRUE(p7);
        EXPECT_EQ(2, sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info));
        EXPECT_EQ(2, cert_count(p7.get()));
        // Adding a signature keeps the message attached or detached as it was.
        EXPECT_EQ(detached != 0, p7->d.sign->contents->d.data == nullptr);
        EXPECT_EQ("", cms_verify(pki_, added, detached != 0));

        // The same signer again: a third SignerInfo, still two certificates.
        ssf_test::Record again(b.subject, "certfile=" + b.both_pem, nullptr);
        std::string twice;
        // The detached message still needs its content, while the attached one is given none.
        ASSERT_EQ(0, add_sign(added, detached != 0 ? &kDocument : nullptr, again.rec, &twice));
        p7 = parse(twice);
        ASSERT_TRUE(p7);
        EXPECT_EQ(3, sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info));
        EXPECT_EQ(2, cert_count(p7.get()));
        EXPECT_EQ("", cms_verify(pki_, twice, detached != 0));
    }
    // Not SignedData: 2.
    ssf_test::Record rec(a.sha1id, "pkcs12=" + a.p12, a.password.c_str());
    std::string out;
    // A plain data ContentInfo is not SignedData, so the call returns 2 before any signing.
    EXPECT_EQ(2, add_sign(ssf_test::data_content_info(kDocument), nullptr, rec.rec, &out));
}

// One failing row. make edits the defaults (sha1id, the party's PKCS#12, its password) and may
// clear has_password. result is the record's expected code and error is a prefix of an ERROR log
// line. validity and key_type choose how the party is made.
struct NegativeCase {
    const char *name;
    // The record's id, profile and password from the party (and the directory of the PKI).
    std::function<void(const Party &, Pki &, std::string *, std::string *, std::string *, bool *)> make;
    uint32_t result;
    const char *error; // an ERROR message that must be in the log (prefix)
    ssf_test::Validity validity = ssf_test::Validity::valid;
    const char *key_type = "gost2012_256";
};

class SignNegative : public SignTest, public ::testing::WithParamInterface<NegativeCase>
{
};

TEST_P(SignNegative, CallGivesFiveAndTheRecordItsCode)
{
    const NegativeCase &c = GetParam();
    const Party &p = pki_.party("Signer N", c.key_type, c.validity);
    ASSERT_TRUE(p.id);
    std::string id = p.sha1id;
    std::string profile = "pkcs12=" + p.p12;
    std::string password = p.password;
    bool has_password = true;
    // make runs after the defaults are set, so each row changes only what it needs; keep changes
    // nothing.
    c.make(p, pki_, &id, &profile, &password, &has_password);
    RecordList list;
    SigRcpSsfInfo *rec = list.add(id, profile, has_password ? password.c_str() : nullptr);
    // The log is saved before the call so that only lines this call writes are searched below.
    const std::string before = ssf_test::home().log();
    std::string der;
    // Every row fails the whole call with 5 and leaves no output.
    EXPECT_EQ(5, sign("PKCS7", 0, list.list(), &der));
    EXPECT_TRUE(der.empty());
    EXPECT_EQ(c.result, rec->uResult);
    const std::string log = ssf_test::home().log().substr(before.size());
    bool found = false;
    for (const std::string &m : ssf_test::error_messages(log)) {
        // rfind(prefix, 0) == 0 is a starts-with test, since it only matches at position 0.
        found = found || m.rfind(c.error, 0) == 0;
    }
    EXPECT_TRUE(found) << log;
}

// Used by rows whose failure comes from the party itself (its key type or validity), not from the
// record's fields.
void keep(const Party &, Pki &, std::string *, std::string *, std::string *, bool *) {}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignNegative,
    ::testing::Values(
        NegativeCase{"WrongPkcs12Password",
                     [](const Party &, Pki &, std::string *, std::string *, std::string *pw, bool *) {
                         *pw = "wrong";
                     },
                     25, "ssf_load_cert_and_key_p12() 3 : PKCS12_parse() failed"},
        NegativeCase{"WrongPkcs12PasswordTc26",
                     [](const Party &p, Pki &, std::string *, std::string *profile, std::string *pw, bool *) {
                         *profile = "pkcs12=" + p.p12_tc26;
                         *pw = "wrong";
                     },
                     25, "ssf_load_cert_and_key_p12() 3 : PKCS12_parse() failed"},
        NegativeCase{"MissingPkcs12File",
                     [](const Party &, Pki &pki, std::string *, std::string *profile, std::string *, bool *) {
                         *profile = "pkcs12=" + pki.dir() + "/none.p12";
                     },
                     23, "ssf_load_cert_and_key_p12() 1 : BIO_new_file("},
        NegativeCase{"NotPkcs12",
                     [](const Party &p, Pki &, std::string *, std::string *profile, std::string *, bool *) {
                         *profile = "pkcs12=" + p.cert_pem;
                     },
                     24, "ssf_load_cert_and_key_p12() 2 : d2i_PKCS12_bio("},
        NegativeCase{"IdNotTheCertificates",
                     [](const Party &, Pki &, std::string *id, std::string *, std::string *, bool *) {
                         *id = "CN=Somebody Else";
                     },
                     22, "check_cert_and_key() 2 : cert_name("},
        NegativeCase{"UpperCaseSha1Id",
                     [](const Party &p, Pki &, std::string *id, std::string *, std::string *, bool *) {
                         *id = p.sha1id40;
                         // The 40-character id upper-cased no longer matches the certificate,
                         // giving 22. So a hex id is compared as written, not case-blind.
                         for (char &ch : *id) {
                             ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                         }
                     },
                     22, "check_cert_and_key() 2 : cert_name("},
        NegativeCase{"SubjectPrefixIsNotTheSubject",
                     [](const Party &p, Pki &, std::string *id, std::string *, std::string *, bool *) {
                         *id = p.subject.substr(0, p.subject.size() - 3);
                     },
                     22, "check_cert_and_key() 2 : cert_name("},
        NegativeCase{
            "KeyOfAnotherCertificate",
            [](const Party &p, Pki &pki, std::string *, std::string *profile, std::string *pw, bool *) {
                // A second party in the same PKI. Its key paired with p's certificate fails the
                // private-key check with 24.
                const Party &other = pki.party("Signer Other", "gost2012_256");
                *profile = "certfile=" + p.cert_pem + ",keyfile=" + other.key_pem;
                *pw = other.password;
            },
            24, "check_cert_and_key() 3 : X509_check_private_key() failed"},
        NegativeCase{"WrongPemPassword",
                     [](const Party &p, Pki &, std::string *, std::string *profile, std::string *pw, bool *) {
                         *profile = "certfile=" + p.cert_pem + ",keyfile=" + p.key_pem;
                         *pw = "wrong";
                     },
                     24, "ssf_load_cert_and_key_file() 3 : load_key("},
        NegativeCase{"OversizePemPassword",
                     [](const Party &p, Pki &, std::string *, std::string *profile, std::string *pw, bool *) {
                         *profile = "certfile=" + p.cert_pem + ",keyfile=" + p.key_pem;
                         *pw = p.password + std::string(1100, 'x');
                     },
                     24, "ssf_pem_password_cb() : password longer than 1024 bytes"},
        NegativeCase{"Gost2001AfterTheCutOff", keep, 27, "ssf_sign_data() 9 : GOST R 34.11-2001 not allowed",
                     ssf_test::Validity::valid, "gost2001"},
        NegativeCase{"KeyUsagePeriodEnded", keep, 22,
                     "ssf_load_cert_and_key() : PrivateKeyUsagePeriod is expired",
                     ssf_test::Validity::key_usage_ended},
        NegativeCase{"RelativeTokenModule",
                     [](const Party &, Pki &, std::string *, std::string *profile, std::string *, bool *) {
                         *profile = "token=libsofthsm2.so";
                     },
                     23, "ssf_load_cert_and_key_token() 1 : mdlopen("},
        NegativeCase{"TokenModuleNotALibrary",
                     [](const Party &p, Pki &, std::string *, std::string *profile, std::string *, bool *) {
                         *profile = "token=" + p.cert_pem;
                     },
                     23, "ssf_load_cert_and_key_token() 1 : mdlopen("},
        NegativeCase{"TokenModuleIsADirectory",
                     [](const Party &, Pki &pki, std::string *, std::string *profile, std::string *, bool *) {
                         *profile = "token=" + pki.dir();
                     },
                     23, "ssf_load_cert_and_key_token() 1 : mdlopen("},
        NegativeCase{"StoreWithoutTheCertificate",
                     [](const Party &, Pki &, std::string *, std::string *profile, std::string *, bool *) {
                         *profile = "My";
                     },
                     22, "ssf_load_cert_and_key_store() 2 : FindCertBySigRcpId() failed"}),
    [](const ::testing::TestParamInfo<NegativeCase> &i) { return std::string(i.param.name); });

// The caps of the profile files (docs/toolkit.md): certificates and PEM keys 1 MiB, PKCS#12 16 MiB.
constexpr off_t kCertCap = off_t{1} << 20;
// Both PEM caps are 1 << 20 = 1048576 bytes. The PKCS#12 cap is 16 << 20 = 16777216 bytes.
constexpr off_t kKeyCap = off_t{1} << 20;
constexpr off_t kP12Cap = off_t{16} << 20;

enum class Special { fifo, zero_link, directory, over_cap };

// Puts a special file of the kind at path; an over-cap file is the good file with zeros appended
// up to one byte over the cap, which the library's readers would take.
void make_special(Special kind, const std::string &path, const std::string &good, off_t cap)
{
    // ASSERT_* in this void helper returns only from the helper, so a failed setup leaves the
    // calling test to fail on its own checks.
    switch (kind) {
    case Special::fifo:
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        break;
    case Special::zero_link:
        // A link to /dev/zero: reading it never reaches an end, so the loader must refuse it
        // before reading to the end.
        ASSERT_EQ(0, symlink("/dev/zero", path.c_str()));
        break;
    case Special::directory:
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        break;
    case Special::over_cap:
        vtest::write_file(path, vtest::read_file(good));
        // truncate extends the copy with zero bytes to cap + 1. For a certificate that is 1048577
        // bytes, one byte over its cap.
        ASSERT_EQ(0, truncate(path.c_str(), cap + 1));
        break;
    }
}

struct SpecialFileCase {
    const char *name;
    const char *place; // "pkcs12", "certfile" or "keyfile"
    Special kind;
    uint32_t result;
    const char *error; // the ERROR message a missing file gives there (prefix)
};

class SignSpecialFile : public SignTest, public ::testing::WithParamInterface<SpecialFileCase>
{
};

// A profile naming a FIFO, /dev/zero through a link, a directory or an over-cap file fails at once
// with the code and the line of a missing file, and the next call of the process goes through.
TEST_P(SignSpecialFile, RefusedLikeAMissingFile)
{
    const SpecialFileCase &c = GetParam();
    const Party &p = pki_.party("Signer S", "gost2012_256");
    ASSERT_TRUE(p.id);
    const std::string place = c.place;
    const std::string special = pki_.dir() + "/special-" + place;
    std::string profile;
    // Only the named part is replaced; the other part of a PEM pair stays the good file.
    if (place == "pkcs12") {
        make_special(c.kind, special, p.p12, kP12Cap);
        profile = "pkcs12=" + special;
    } else if (place == "certfile") {
        make_special(c.kind, special, p.cert_pem, kCertCap);
        profile = "certfile=" + special + ",keyfile=" + p.key_pem;
    } else {
        make_special(c.kind, special, p.key_pem, kKeyCap);
        profile = "certfile=" + p.cert_pem + ",keyfile=" + special;
    }
    RecordList list;
    SigRcpSsfInfo *rec = list.add(p.sha1id, profile, p.password.c_str());
    const std::string before = ssf_test::home().log();
    std::string der;
    {
        // The scope confines the watchdog to the sign call. That is the step that could block on a
        // FIFO without a writer or read /dev/zero endlessly.
        const vtest::Watchdog watchdog(30);
        EXPECT_EQ(5, sign("PKCS7", 0, list.list(), &der));
    }
    EXPECT_TRUE(der.empty());
    EXPECT_EQ(c.result, rec->uResult);
    const std::string log = ssf_test::home().log().substr(before.size());
    bool found = false;
    for (const std::string &m : ssf_test::error_messages(log)) {
        found = found || m.rfind(c.error, 0) == 0;
    }
    EXPECT_TRUE(found) << log;

    // A good signature right afterwards shows the refusal left the process able to sign.
    RecordList good;
    good.add(p.sha1id, "pkcs12=" + p.p12, p.password.c_str());
    EXPECT_EQ(0, sign("PKCS7", 0, good.list(), &der));
}

// Expands to the four special-file rows for one place, named Place plus the kind. All four share
// the code and message of a missing file there.
#define SPECIAL_ROWS(place, Place, code, error)                                                              \
    SpecialFileCase{Place "Fifo", place, Special::fifo, code, error},                                        \
        SpecialFileCase{Place "DevZeroLink", place, Special::zero_link, code, error},                        \
        SpecialFileCase{Place "Directory", place, Special::directory, code, error}, SpecialFileCase          \
    {                                                                                                        \
        Place "OverCap", place, Special::over_cap, code, error                                               \
    }

INSTANTIATE_TEST_SUITE_P(
    Rows, SignSpecialFile,
    ::testing::Values(SPECIAL_ROWS("pkcs12", "Pkcs12", 23, "ssf_load_cert_and_key_p12() 1 : BIO_new_file("),
                      SPECIAL_ROWS("certfile", "Certfile", 24, "load_cert() : Error opening certificate"),
                      SPECIAL_ROWS("keyfile", "Keyfile", 24, "ssf_load_cert_and_key_file() 3 : load_key(")),
    [](const ::testing::TestParamInfo<SpecialFileCase> &i) { return std::string(i.param.name); });

#undef SPECIAL_ROWS

// Two signers, the second naming a missing file: 5 without output, 0 and 23.
TEST_F(SignTest, SecondOfTwoSignersMissing)
{
    const Party &a = pki_.party("Signer A", "gost2012_256");
    RecordList list;
    list.add(a.sha1id, "pkcs12=" + a.p12, a.password.c_str());
    // The same signer again, but its profile names a file that does not exist.
    list.add(a.sha1id, "pkcs12=" + pki_.dir() + "/missing.p12", a.password.c_str());
    std::string der;
    // One failing signer fails the whole call with no output, while the first record still shows
    // 0.
    EXPECT_EQ(5, sign("PKCS7", 0, list.list(), &der));
    EXPECT_TRUE(der.empty());
    EXPECT_EQ(0u, list.at(0)->uResult);
    EXPECT_EQ(23u, list.at(1)->uResult);
}

// Enhanced signatures are not part of the toolkit yet: 13 before any key is loaded.
// Enhanced signatures need a time-stamp authority: none configured gives the signer 111 and no output.
TEST_F(SignTest, EnhancedTypeWithoutTimeStampServer)
{
    const Party &a = pki_.party("Signer A", "gost2012_256");
    RecordList list;
    list.add(a.sha1id, "pkcs12=" + a.p12, a.password.c_str());
    std::string der;
    // Both enhanced formats fail with 5 and no output, and the record gets
    // SSF_RC_TSP_URL_NOT_SPECIFIED.
    for (const char *format : {"CADES_XLT1", "PKCS7_CADES"}) {
        EXPECT_EQ(5, sign(format, 0, list.list(), &der));
        EXPECT_TRUE(der.empty());
        EXPECT_EQ(static_cast<uint32_t>(SSF_RC_TSP_URL_NOT_SPECIFIED), list.at(0)->uResult);
    }
    // The same record signs plain PKCS7 without trouble. That message is then the base for adding
    // a CADES_XLT1 signature, which is refused the same way and logs the missing tsp_server.
    ASSERT_EQ(0, sign("PKCS7", 0, list.list(), &der));
    std::string out;
    EXPECT_EQ(5, add_sign(der, nullptr, list.at(0), &out, "CADES_XLT1"));
    EXPECT_EQ(static_cast<uint32_t>(SSF_RC_TSP_URL_NOT_SPECIFIED), list.at(0)->uResult);
    const std::vector<std::string> errors = ssf_test::error_messages(ssf_test::home().log());
    EXPECT_NE(errors.end(),
              std::find(errors.begin(), errors.end(), "make_time_stamp() 1 : 'tsp_server' is not specified"));
}

// The address book's store holds the certificates of $HOME/.Velumark/PAB/ca.pem.
TEST_F(SignTest, AddressBookStore)
{
    // The pointer starts as a non-null value, so the check below shows the failing call itself
    // sets it to nullptr.
    X509_STORE *store = reinterpret_cast<X509_STORE *>(1);
    // Before write_pab there is no address book: the call returns -1 and leaves no store.
    EXPECT_EQ(-1, LoadCertificatesFromPAB(&store));
    EXPECT_EQ(nullptr, store);
    pki_.write_pab();
    // After write_pab the call returns 1 and a store with two objects.
    ASSERT_EQ(1, LoadCertificatesFromPAB(&store));
    ASSERT_NE(nullptr, store);
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    EXPECT_EQ(2, sk_X509_OBJECT_num(objects));
    // The store returned by LoadCertificatesFromPAB belongs to the caller, which frees it here.
    X509_STORE_free(store);
}

} // namespace
