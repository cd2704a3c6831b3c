// The operation wrappers on files of every GOST key type: signing attached and
// detached, adding a signature, verifying, enveloping and developing with the
// caller's "pkcs12=" record; their failure rows; a table that counts the
// toolkit calls around them; the result texts; and the OpenSSL command line as
// the independent reader in both directions.
#include "sanitizer_build.h"
#include "scripted_dialogs.h"
#include "services/app_utils.h"
#include "services/settings.h"
#include "services/ssf_wrappers.h"
#include "ssf_test_env.h"
#include "test_openssl_cli.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

// Runs the vl_ wrappers end to end against a test PKI, which creates parties with PKCS#12 files
// for each GOST key type. Each fixture copies the root, intermediate and recipient certificates as
// PEM into a "pab" directory, which the wrappers receive as "directory=...". Tests then sign,
// verify, envelope and develop kDocument. OneRecord puts one toolkit record in its own list, and
// Results reads each record's uResult back after a call. CountingTable and FailingDecode patch
// slots of the global SsfApiTable while they live and restore the saved copy when destroyed, so
// each must be scoped inside a test.
SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

using ssf_test::Party;

// The text contains a \x00 and other control bytes, so kDocument is built with an explicit length
// (sizeof minus the terminator), not from a C string that would stop at the zero. Every content
// comparison therefore also checks that binary bytes survive the round trip.
const char kDocumentText[] = "Velumark wrapped document\n\x01\x02\x00 binary tail";
const QByteArray kDocument(kDocumentText, sizeof kDocumentText - 1);

// Copies by Length, not up to a terminator, so embedded zeros in wrapper output are kept when it
// is compared with kDocument.
QByteArray Bytes(const SsfString &s)
{
    return QByteArray(reinterpret_cast<const char *>(s.Data()), s.Length());
}

// A record in a list of its own.
struct OneRecord {
    SsfSigRcpList list;
    SigRcpSsfInfo *record = nullptr;
    // An empty password is passed as null with length 0; a non-empty one is lent through the
    // record. Both toolkit calls are only EXPECTed, so a failure is reported but construction goes
    // on with record possibly still null. Callers read uResult through record after passing
    // list.Handle() to a wrapper.
    OneRecord(const std::string &id, const std::string &profile, const std::string &password = "")
    {
        EXPECT_EQ(0, SsfApi().SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0,
                                                  profile.data(), static_cast<int32_t>(profile.size()),
                                                  password.empty() ? nullptr : password.data(),
                                                  static_cast<int32_t>(password.size()), 28, &record));
        EXPECT_EQ(0, SsfApi().SsfINSSigRcpSsfInfo(record, list.HandlePtr()));
    }
};

// Follows next from the head and collects uResult in list order, so two signers give two codes and
// an empty list gives an empty vector.
std::vector<uint32_t> Results(const SsfSigRcpList &list)
{
    std::vector<uint32_t> codes;
    for (SigRcpSsfInfoList e = list.Handle(); e != nullptr; e = e->next) {
        codes.push_back(e->ptrSigRcp->uResult);
    }
    return codes;
}

// Each search restarts one byte past the last hit, so overlapping matches count: "aa" in "aaa"
// gives 2. Tests take this count before and after a call so that earlier log lines do not matter.
size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// Counts the calls through the table's slots while it lives.
class CountingTable
{
  public:
    // The lambdas capture nothing, so they reach the original functions through the static real_,
    // and counts_ is reset for this instance. Only one CountingTable may be alive at a time. A
    // second one would copy the already patched slots into real_, and each patched call would then
    // forward to itself.
    CountingTable() : saved_(MutableSsfApi())
    {
        counts_.clear();
        real_ = saved_;
        SsfApiTable &t = MutableSsfApi();
        t.SsfEncode = [](const char *f, int32_t fl, const unsigned char *i, int32_t il, unsigned char **o,
                         int32_t *ol) {
            counts_["SsfEncode"]++;
            return real_.SsfEncode(f, fl, i, il, o, ol);
        };
        t.SsfSign = [](const char *f, int32_t fl, const char *h, int32_t hl, unsigned char c, unsigned char d,
                       const unsigned char *i, int32_t il, SigRcpSsfInfoList s, unsigned char **o,
                       int32_t *ol) {
            counts_["SsfSign"]++;
            return real_.SsfSign(f, fl, h, hl, c, d, i, il, s, o, ol);
        };
        t.SsfDevelope = [](const char *f, int32_t fl, const unsigned char *i, int32_t il, SigRcpSsfInfo *r,
                           unsigned char **o, int32_t *ol) {
            counts_["SsfDevelope"]++;
            return real_.SsfDevelope(f, fl, i, il, r, o, ol);
        };
    }
    // Destructors run when an ASSERT leaves the test early, so the table is restored on that path
    // too.
    ~CountingTable() { MutableSsfApi() = saved_; }
    CountingTable(const CountingTable &) = delete;
    CountingTable &operator=(const CountingTable &) = delete;
    // operator[] on the static map inserts a missing name with 0, so asking about a slot that was
    // never called returns 0 even from this const method.
    int count(const std::string &name) const { return counts_[name]; }

  private:
    SsfApiTable saved_;
    // The unpatched slots that every counting lambda forwards to.
    static inline SsfApiTable real_{};
    // Keyed by slot name; only SsfEncode, SsfSign and SsfDevelope are counted.
    static inline std::map<std::string, int> counts_;
};

// Makes the table's SsfDecode fail, as on output the toolkit cannot unwrap, while it lives.
class FailingDecode
{
  public:
    // Replaces only SsfDecode with a function that ignores its arguments, writes no output and
    // returns SSF_API_UNKNOWN_WRAPPER_FORMAT. Signing and verification keep working, so only the
    // final unwrapping fails.
    FailingDecode() : saved_(MutableSsfApi())
    {
        MutableSsfApi().SsfDecode = [](const char *, int32_t, const unsigned char *, int32_t,
                                       unsigned char **,
                                       int32_t *) -> int32_t { return SSF_API_UNKNOWN_WRAPPER_FORMAT; };
    }
    ~FailingDecode() { MutableSsfApi() = saved_; }
    FailingDecode(const FailingDecode &) = delete;
    FailingDecode &operator=(const FailingDecode &) = delete;

  private:
    SsfApiTable saved_;
};

class Wrappers : public ::testing::Test
{
  protected:
    // Runs once, before any fixture in the suite is built: it loads the toolkit interface with an
    // empty path, then the settings.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        Settings::Instance()->Load();
    }

    // mkdir's result is ignored, so an existing directory is accepted. Root and intermediate are
    // always present, so verification can build chains from the directory that pab() names.
    Wrappers()
    {
        mkdir(pab_dir_.c_str(), 0700);
        add_to_pab("root", pki_.root().cert.get());
        add_to_pab("intermediate", pki_.intermediate().cert.get());
    }

    void add_to_pab(const std::string &name, X509 *cert)
    {
        ASSERT_TRUE(test_pki::write_cert(pab_dir_ + "/" + name + ".pem", cert, test_pki::Format::Pem));
    }

    // Unlike pki_.party alone, this also writes the party's certificate into the pab directory, so
    // envelope can look the recipient up there by sha1id.
    const Party &recipient(const std::string &name, const std::string &type)
    {
        const Party &p = pki_.party(name, type);
        add_to_pab(name, p.id.cert.get());
        return p;
    }

    QString pab() const { return QString::fromStdString("directory=" + pab_dir_); }

    // Signs kDocument with the party's PKCS#12 file.
    int sign(const Party &p, bool detached, SsfString &out, const QByteArray &data = kDocument)
    {
        // The profile is "pkcs12=" plus the file path. The record lives only for this call, and
        // out holds the signature when the return code is 0.
        OneRecord signer(p.sha1id, "pkcs12=" + p.p12, p.password);
        return vl_sign(false, 1, detached ? 1 : 0, data, signer.list.Handle(), out);
    }

    // For a detached signature, the content is passed separately in wrapped form via
    // ssf_test::encode. For an attached one, detachedContent stays empty. results receives one
    // record per signer.
    int verify(const SsfString &signature, bool detached, SsfSigRcpList &results, SsfString &content)
    {
        SsfString detachedContent;
        if (detached) {
            const std::string wrapped = ssf_test::encode(kDocument.toStdString());
            detachedContent = SsfString(wrapped.data(), static_cast<int32_t>(wrapped.size()));
        }
        return vl_verify_one_level(1, signature, detachedContent, pab(), kvt_secret(), results, content);
    }

    // Each recipient record carries only the sha1id, with no profile or password, so recipient
    // certificates must come from the pab directory. Failures are EXPECTs, and a failed envelope
    // yields empty bytes.
    QByteArray envelope(const std::vector<const Party *> &to)
    {
        SsfSigRcpList recipients;
        for (const Party *p : to) {
            SigRcpSsfInfo *r = nullptr;
            EXPECT_EQ(0,
                      SsfApi().SsfNEWSigRcpSsfInfo(p->sha1id.data(), static_cast<int32_t>(p->sha1id.size()),
                                                   nullptr, 0, nullptr, 0, nullptr, 0, 28, &r));
            EXPECT_EQ(0, SsfApi().SsfINSSigRcpSsfInfo(r, recipients.HandlePtr()));
        }
        SsfString out;
        EXPECT_EQ(0, vl_envelope(kDocument, pab(), recipients.Handle(), out));
        return Bytes(out);
    }

    ssf_test::Pki pki_{ssf_test::home().path()};
    // Lives under the test home and is created in the constructor.
    std::string pab_dir_ = ssf_test::home().file("pab");
};

TEST_F(Wrappers, SignAddAndVerifyWithEachKeyType)
{
    // For both 2012 key types and both modes, a fresh signature must verify with one result of 0
    // and give kDocument back.
    for (const char *type : {"gost2012_256", "gost2012_512"}) {
        const Party &first = pki_.party(std::string("First-") + type, type);
        const Party &second = pki_.party(std::string("Second-") + type, type);
        for (const bool detached : {false, true}) {
            SsfString signature;
            ASSERT_EQ(0, sign(first, detached, signature)) << type;
            SsfSigRcpList results;
            SsfString content;
            EXPECT_EQ(0, verify(signature, detached, results, content)) << type << detached;
            EXPECT_EQ(std::vector<uint32_t>{0}, Results(results));
            EXPECT_EQ(kDocument, Bytes(content));
            // The second-signer step with vl_add_sign is exercised on attached signatures only;
            // afterwards verification reports two results.
            if (detached) {
                continue;
            }
            OneRecord added(second.sha1id, "pkcs12=" + second.p12, second.password);
            SsfString twice;
            ASSERT_EQ(0, vl_add_sign(false, 1, Bytes(signature), added.record, twice)) << type;
            SsfSigRcpList both;
            EXPECT_EQ(0, verify(twice, false, both, content));
            EXPECT_EQ((std::vector<uint32_t>{0, 0}), Results(both));
            EXPECT_EQ(kDocument, Bytes(content));
        }
    }
    // The expected Russian text depends on the language the loaded settings select; ResultTexts
    // saves language 1 as its last step.
    EXPECT_EQ(QString::fromUtf8("Подпись верна"), SignerResultText(0));
}

TEST_F(Wrappers, Gost2001KeysNoLongerSign)
{
    const Party &p = pki_.party("Old", "gost2001");
    OneRecord signer(p.sha1id, "pkcs12=" + p.p12, p.password);
    SsfString out;
    // A gost2001 party is still created, but vl_sign returns SSF_API_SIGNER_ERRORS, sets the
    // record's result and writes no output.
    EXPECT_EQ(SSF_API_SIGNER_ERRORS, vl_sign(false, 1, 0, kDocument, signer.list.Handle(), out));
    EXPECT_EQ(27u, signer.record->uResult);
    EXPECT_EQ(0, out.Length());
}

TEST_F(Wrappers, EnvelopeAndDevelopeWithEachKeyType)
{
    // Unlike signing, gost2001 is included here. The caller's profile points to p12_tc26, and its
    // password goes in as kvt_secret, not in the record.
    for (const char *type : {"gost2001", "gost2012_256", "gost2012_512"}) {
        const Party &p = recipient(std::string("Recipient-") + type, type);
        const QByteArray enveloped = envelope({&p});
        ASSERT_FALSE(enveloped.isEmpty()) << type;
        OneRecord caller(p.sha1id, "pkcs12=" + p.p12_tc26);
        SsfString content;
        int result = -1;
        EXPECT_EQ(0, vl_develop(enveloped, caller.record, kvt_secret(p.password), content, result)) << type;
        EXPECT_EQ(kDocument, Bytes(content)) << type;
        // The password was lent for the call only.
        EXPECT_EQ(nullptr, caller.record->strSigRcpPassword);
        SsfString wrapped;
        // This variant returns the content still in the toolkit's wrapping, so it is compared
        // after ssf_test::decode.
        EXPECT_EQ(0, vl_develope_for_recipient(enveloped, kvt_secret(p.password), caller.record, wrapped));
        EXPECT_EQ(kDocument.toStdString(),
                  ssf_test::decode(std::string(reinterpret_cast<const char *>(wrapped.Data()),
                                               static_cast<size_t>(wrapped.Length()))));
    }
}

TEST_F(Wrappers, FailureRows)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    // No recipient at all.
    SsfString out;
    SsfSigRcpList none;
    EXPECT_EQ(SSF_API_RECIPIENT_ERRORS, vl_envelope(kDocument, pab(), none.Handle(), out));
    EXPECT_EQ(0, out.Length());

    // A signature changed after signing.
    SsfString signature;
    ASSERT_EQ(0, sign(signer, false, signature));
    QByteArray tampered = Bytes(signature);
    // Flipping one bit near the end of the signature makes verification fail. The result is a
    // signer error with one result row rather than a decode failure.
    tampered[tampered.size() - 3] = static_cast<char>(tampered[tampered.size() - 3] ^ 0x01);
    SsfSigRcpList results;
    SsfString content;
    EXPECT_EQ(SSF_API_SIGNER_ERRORS,
              verify(SsfString(tampered.constData(), static_cast<int32_t>(tampered.size())), false, results,
                     content));
    EXPECT_EQ(std::vector<uint32_t>{27}, Results(results));

    // No signature at all: the verification's code, and the failed unwrapping in
    // the log.
    SsfSigRcpList nothing;
    // 15 is the length of the literal without its terminator.
    const SsfString garbage("not a signature", 15);
    EXPECT_EQ(SSF_API_DECODE_FAILED, verify(garbage, false, nothing, content));
    EXPECT_EQ(0, content.Length());
    EXPECT_NE(std::string::npos, ssf_test::home().log().find("vl_verify_one_level() : Error: failed "
                                                             "to decode output data: decode_rc = "));

    // Not a message: the provider's error through translate_error, and 27.
    OneRecord caller(signer.sha1id, "pkcs12=" + signer.p12);
    int result = -1;
    EXPECT_EQ(SSF_API_DECODE_FAILED, vl_develop(QByteArray("no CMS here"), caller.record,
                                                kvt_secret(signer.password), content, result));
    EXPECT_EQ(27, result);
}

// Output that does not unwrap: a verification that succeeded reports the decoding failure, one that
// failed keeps its own code; the failure is logged either way and no content is handed out.
TEST_F(Wrappers, VerifiedContentThatDoesNotDecode)
{
    const Party &signer = pki_.party("Undecoded", "gost2012_256");
    SsfString signature;
    ASSERT_EQ(0, sign(signer, false, signature));
    QByteArray tampered = Bytes(signature);
    tampered[tampered.size() - 3] = static_cast<char>(tampered[tampered.size() - 3] ^ 0x01);
    const struct {
        const char *what;
        QByteArray signature;
        int code;
        uint32_t result;
    } rows[] = {
        {"valid signature", Bytes(signature), SSF_API_DECODE_FAILED, 0},
        {"changed signature", tampered, SSF_API_SIGNER_ERRORS, 27},
    };
    for (const auto &r : rows) {
        // The count is taken before FailingDecode exists, so the check below proves that this call
        // alone added exactly one line, whatever earlier tests logged.
        const size_t logged = Occurrences(ssf_test::home().log(), "vl_verify_one_level() : Error: failed to "
                                                                  "decode output data: decode_rc = 2");
        // Lives to the end of the loop body, so decoding fails only for this row's verify, and the
        // table is restored before the next row.
        const FailingDecode failing;
        SsfSigRcpList results;
        SsfString content;
        EXPECT_EQ(r.code, verify(SsfString(r.signature.constData(), static_cast<int32_t>(r.signature.size())),
                                 false, results, content))
            << r.what;
        EXPECT_EQ(std::vector<uint32_t>{r.result}, Results(results)) << r.what;
        EXPECT_EQ(0, content.Length()) << r.what;
        EXPECT_EQ(logged + 1, Occurrences(ssf_test::home().log(), "vl_verify_one_level() : Error: failed to "
                                                                  "decode output data: decode_rc = 2"))
            << r.what;
    }
}

TEST_F(Wrappers, RecipientFoundNowhere)
{
    const Party &other = recipient("Other", "gost2012_256");
    const Party &caller_party = pki_.party("Caller", "gost2012_256");
    // Only Other is a recipient, and the caller's own PKCS#12 holds a different certificate.
    // Develop therefore fails with SSF_RC_CERTIFICATE_NOT_FOUND and logs the miss once, for index
    // 0, the only recipient.
    const QByteArray enveloped = envelope({&other});
    OneRecord caller(caller_party.sha1id, "pkcs12=" + caller_party.p12);
    SsfString content;
    int result = -1;
    EXPECT_EQ(SSF_API_RECIPIENT_ERRORS,
              vl_develop(enveloped, caller.record, kvt_secret(caller_party.password), content, result));
    EXPECT_EQ(SSF_RC_CERTIFICATE_NOT_FOUND, result);
    EXPECT_EQ(1u, Occurrences(ssf_test::home().log(),
                              "vl_develop() : certificate for recipient #0 not found in profile"));
}

TEST_F(Wrappers, CountedToolkitCalls)
{
    const Party &signer = pki_.party("Counted", "gost2012_256");
    {
        // Empty content is wrapped without SsfEncode, which refuses it, and signed.
        const CountingTable counting;
        SsfString out;
        EXPECT_EQ(0, sign(signer, false, out, QByteArray()));
        EXPECT_EQ(0, counting.count("SsfEncode"));
        EXPECT_EQ(1, counting.count("SsfSign"));
    }
    const Party &a = recipient("A", "gost2012_256");
    const Party &b = recipient("B", "gost2012_512");
    const Party &c = recipient("C", "gost2001");
    const QByteArray enveloped = envelope({&a, &b, &c});
    // Created after the envelope is built, so only the develop call is counted.
    const CountingTable counting;
    OneRecord caller(a.sha1id, "pkcs12=" + a.p12);
    SsfString content;
    int result = -1;
    // With a wrong password for a, develop calls SsfDevelope once and stops with
    // SSF_RC_INVALID_PASSWORD. It does not try b or c.
    EXPECT_EQ(SSF_API_RECIPIENT_ERRORS,
              vl_develop(enveloped, caller.record, kvt_secret("wrong password"), content, result));
    EXPECT_EQ(SSF_RC_INVALID_PASSWORD, result);
    EXPECT_EQ(1, counting.count("SsfDevelope"));
}

TEST(ResultTexts, TablesInBothLanguages)
{
    // The language is set before Load and again after it, then saved and reloaded. This leaves 0
    // both in memory and in the saved settings, whatever was stored before.
    Settings::Instance()->SetLanguageId(0);
    Settings::Instance()->Load();
    Settings *s = Settings::Instance();
    s->SetLanguageId(0);
    ASSERT_EQ(0, s->Save());
    s->Load();
    EXPECT_EQ("Signature is valid", SignerResultText(0));
    EXPECT_EQ(SignerResultText(118), SignerResultText(123));
    EXPECT_EQ("No valid signature timestamp found", SignerResultText(123));
    EXPECT_EQ("Operation ok for recipient", RecipientResultText(0));
    EXPECT_EQ("Operation ok", SsfResultText(0));
    EXPECT_EQ("Personal certificate not found", SignerResultText(23));
    // None of these codes has its own signer text, so each falls back to the shared unknown-result
    // text.
    for (const int code : {108, 109, 115, 125, 126, 21, 29}) {
        EXPECT_EQ("Unknown result", SignerResultText(code)) << code;
    }
    EXPECT_EQ("Unknown result", SsfResultText(51));
    EXPECT_EQ("Unknown result", RecipientResultText(100));
    EXPECT_EQ("Cancelled by user", SignerResultText(124));
    EXPECT_EQ("Cancelled by user", RecipientResultText(124));

    // Saving and reloading switches the tables without a restart. The setting stays saved at 1
    // after this test.
    s->SetLanguageId(1);
    ASSERT_EQ(0, s->Save());
    s->Load();
    EXPECT_EQ(QString::fromUtf8("Отменено пользователем"), SignerResultText(124));
    EXPECT_EQ(QString::fromUtf8("Отменено пользователем"), RecipientResultText(124));
    EXPECT_EQ(QString::fromUtf8("Неопределенный результат"), SignerResultText(108));
    EXPECT_EQ(QString::fromUtf8("Неопределенный результат"), SsfResultText(51));
    EXPECT_EQ(QString::fromUtf8("Операция завершилась успешно"), RecipientResultText(0));
    EXPECT_EQ(QString::fromUtf8("Профиль не найден"), SignerResultText(23));
}

// The OpenSSL command line reads what the wrappers write and writes what they
// read.
TEST_F(Wrappers, IndependentReader)
{
    const Party &p = pki_.party("Interop", "gost2012_256");
    const std::string dir = ssf_test::home().path();
    // The environment makes the openssl program use the GOST engine module built for these tests.
    const std::vector<std::string> env = vtest::openssl_engine_env(dir, KVT_GOST_ENGINE_MODULE);
    ASSERT_TRUE(vtest::write_file(dir + "/doc.bin", kDocument.toStdString()));
    // Verifying the wrappers' signature with openssl is skipped in sanitizer builds; the reverse
    // direction runs in every build.
    if (!vtest::kSanitizerBuild) {
        SsfString signature;
        ASSERT_EQ(0, sign(p, false, signature));
        ASSERT_TRUE(vtest::write_file(dir + "/doc.bin.sig", Bytes(signature).toStdString()));
        const vtest::RunResult r =
            vtest::run_openssl(OPENSSL_PROGRAM, env,
                               {"cms", "-verify", "-binary", "-inform", "DER", "-in", dir + "/doc.bin.sig",
                                "-CAfile", pki_.ca_file(), "-out", dir + "/out.bin"});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(kDocument.toStdString(), vtest::read_file(dir + "/out.bin"));
    }
    // openssl signs attached and writes PEM. Pkcs7ToDer turns that into the DER the verify helper
    // takes, and a non-empty result is required before verifying.
    const vtest::RunResult made = vtest::run_openssl(
        OPENSSL_PROGRAM, env,
        {"cms", "-sign", "-binary", "-nodetach", "-outform", "PEM", "-in", dir + "/doc.bin", "-signer",
         p.cert_pem, "-inkey", p.key_pem, "-passin", "pass:" + p.password, "-out", dir + "/cli.pem"});
    ASSERT_EQ(0, made.exit_code) << made.err;
    const std::string pem = vtest::read_file(dir + "/cli.pem");
    const QByteArray der = Pkcs7ToDer(QByteArray::fromStdString(pem));
    ASSERT_FALSE(der.isEmpty());
    SsfSigRcpList results;
    SsfString content;
    EXPECT_EQ(0,
              verify(SsfString(der.constData(), static_cast<int32_t>(der.size())), false, results, content));
    EXPECT_EQ(std::vector<uint32_t>{0}, Results(results));
    EXPECT_EQ(kDocument, Bytes(content));
}

} // namespace
