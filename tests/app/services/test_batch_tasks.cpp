// The tasks of the batch operations without a window: signing (attached, detached, a second
// signature), verifying, enveloping and developing documents with text, binary and no content, read
// back by the OpenSSL command line with the engine module; the results and report lines of their
// failures (among them a recipient whose record cannot be made and a signed document that cannot be
// wrapped); the one rule that wraps content as PKCS#7 data, shared with the wrappers; and a
// verification and a signing run on a worker thread, whose toolkit objects are all made and freed
// there while only the result crosses to the caller.
#include "sanitizer_build.h"
#include "services/batch_tasks.h"
#include "services/settings.h"
#include "services/ssf_wrappers.h"
#include "ssf_test_env.h"
#include "test_openssl_cli.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

using ssf_test::Party;

QByteArray B(const std::string &s)
{
    return QByteArray::fromStdString(s);
}

class Tasks : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        Settings::Instance()->Load();
    }

    Tasks()
    {
        mkdir(pab_dir_.c_str(), 0700);
        AddToPab("root", pki_.root().cert.get());
        AddToPab("intermediate", pki_.intermediate().cert.get());
    }

    void AddToPab(const std::string &name, X509 *cert)
    {
        ASSERT_TRUE(test_pki::write_cert(pab_dir_ + "/" + name + ".pem", cert, test_pki::Format::Pem));
    }

    // A party in the address book, signing with its PKCS#12 file.
    const Party &Member(const std::string &name)
    {
        const Party &p = pki_.party(name, "gost2012_256");
        AddToPab(name, p.id.cert.get());
        return p;
    }

    static TaskSigner SignerOf(const Party &p) { return TaskSigner{B(p.sha1id), B("pkcs12=" + p.p12)}; }

    static SignRequest Signing(const Party &p, const QByteArray &document, const std::string &password)
    {
        SignRequest request;
        request.document = document;
        request.signer = SignerOf(p);
        request.password = kvt_secret(password);
        return request;
    }

    VerifyRequest Verifying(const QByteArray &signature, const QByteArray &original = QByteArray()) const
    {
        VerifyRequest request;
        const SignatureShape shape = InspectSignature(signature);
        request.signedData = shape.der;
        request.detached = shape.detached;
        request.original = original;
        request.pabName = pab();
        return request;
    }

    std::string Write(const std::string &name, const QByteArray &bytes) const
    {
        const std::string path = ssf_test::home().file(name);
        EXPECT_TRUE(vtest::write_file(path, bytes.toStdString()));
        return path;
    }

    QString pab() const { return QString::fromStdString("directory=" + pab_dir_); }

    ssf_test::Pki pki_{ssf_test::home().path()};
    std::string pab_dir_ = ssf_test::home().file("pab");
};

// Documents with text, binary bytes and no content at all, through every task and back, read by
// the OpenSSL command line.
TEST_F(Tasks, RoundTrips)
{
    const Party &signer = Member("Signer");
    const Party &second = Member("Second");
    const std::vector<std::string> env =
        vtest::openssl_engine_env(ssf_test::home().path(), KVT_GOST_ENGINE_MODULE);
    struct Row {
        const char *what;
        QByteArray document;
    };
    const Row rows[] = {
        {"text", QByteArray("a document\n")},
        {"binary", QByteArray("\x00\x01\x30\x80 tail", 9)},
        {"empty", QByteArray()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = row.what;

        // Attached, then a second signature, verified with both signers' records.
        const TaskResult signedOnce = SignTask(Signing(signer, row.document, signer.password));
        ASSERT_TRUE(signedOnce.Ok()) << signedOnce.lines.join('|').toStdString();
        EXPECT_EQ(QStringList{SignerResultText(0)}, signedOnce.lines);
        SignRequest adding = Signing(second, signedOnce.output, second.password);
        adding.addSignature = true;
        const TaskResult signedTwice = SignTask(std::move(adding));
        ASSERT_TRUE(signedTwice.Ok()) << signedTwice.lines.join('|').toStdString();
        const VerifyResult verified = VerifyTask(Verifying(signedTwice.output));
        EXPECT_TRUE(verified.Valid()) << verified.task.lines.join('|').toStdString();
        EXPECT_EQ(row.document, verified.task.output);
        EXPECT_EQ(QStringList{SsfResultText(0)}, verified.task.lines);
        ASSERT_EQ(2, verified.results.Count());
        SignerInfo info;
        EXPECT_TRUE(info.DecodeFromResult(verified.results, verified.results.At(1)));
        if (!vtest::kSanitizerBuild) {
            const std::string out = ssf_test::home().file("cli-" + name);
            const vtest::RunResult r = vtest::run_openssl(OPENSSL_PROGRAM, env,
                                                          {"cms", "-verify", "-binary", "-inform", "DER",
                                                           "-in", Write(name + ".sig", signedOnce.output),
                                                           "-CAfile", pki_.ca_file(), "-out", out});
            EXPECT_EQ(0, r.exit_code) << r.err;
            EXPECT_EQ(row.document.toStdString(), vtest::read_file(out));
        }

        // Detached, verified with the document.
        SignRequest detaching = Signing(signer, row.document, signer.password);
        detaching.detached = true;
        const TaskResult detached = SignTask(std::move(detaching));
        ASSERT_TRUE(detached.Ok()) << detached.lines.join('|').toStdString();
        const VerifyRequest request = Verifying(detached.output, row.document);
        EXPECT_TRUE(request.detached);
        EXPECT_TRUE(VerifyTask(request).Valid());

        // Enveloped for the signer, developed with its key, and decrypted by the command line.
        EnvelopeRequest enveloping;
        enveloping.document = row.document;
        enveloping.pabName = pab();
        enveloping.recipients << TaskRecipient{QString::fromStdString(signer.sha1id),
                                               QStringLiteral("Signer")};
        const TaskResult enveloped = EnvelopeTask(std::move(enveloping));
        ASSERT_TRUE(enveloped.Ok()) << enveloped.lines.join('|').toStdString();
        DevelopeRequest developing;
        developing.enveloped = enveloped.output;
        developing.signer = SignerOf(signer);
        developing.password = kvt_secret(signer.password);
        const TaskResult developed = DevelopeTask(std::move(developing));
        EXPECT_TRUE(developed.Ok()) << developed.lines.join('|').toStdString();
        EXPECT_EQ(row.document, developed.output);
        if (!vtest::kSanitizerBuild) {
            const std::string out = ssf_test::home().file("cli-" + name + ".dec");
            const vtest::RunResult r = vtest::run_openssl(
                OPENSSL_PROGRAM, env,
                {"cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                 Write(name + ".p7m", enveloped.output), "-recip", signer.cert_pem, "-inkey", signer.key_pem,
                 "-passin", "pass:" + signer.password, "-out", out});
            EXPECT_EQ(0, r.exit_code) << r.err;
            EXPECT_EQ(row.document.toStdString(), vtest::read_file(out));
        }
    }
}

// What the tasks say when the work fails: the code, the records' results and the report lines.
TEST_F(Tasks, Failures)
{
    const Party &signer = Member("Signer");
    const Party &stranger = pki_.party("Stranger", "gost2012_256");
    const QByteArray document("document\n");

    const TaskResult wrong = SignTask(Signing(signer, document, "not the password"));
    EXPECT_FALSE(wrong.Ok());
    EXPECT_TRUE(wrong.WrongPassword());
    EXPECT_EQ(QStringList{SignerResultText(SSF_RC_INVALID_PASSWORD) + ": " + SsfResultText(wrong.code)},
              wrong.lines);
    EXPECT_TRUE(wrong.output.isEmpty());

    const VerifyResult junk = VerifyTask(Verifying(QByteArray("no signature at all\n")));
    EXPECT_EQ(SSF_API_DECODE_FAILED, junk.task.code);
    EXPECT_EQ(QStringList{SsfResultText(SSF_API_DECODE_FAILED)}, junk.task.lines);
    EXPECT_FALSE(junk.Valid());

    // Signed by a party whose certificate the address book cannot chain: the signer's own text.
    const TaskResult foreign = SignTask(Signing(stranger, document, stranger.password));
    ASSERT_TRUE(foreign.Ok());
    VerifyRequest untrusted = Verifying(foreign.output);
    const std::string emptyPab = ssf_test::home().file("empty-pab");
    mkdir(emptyPab.c_str(), 0700);
    untrusted.pabName = QString::fromStdString("directory=" + emptyPab);
    const VerifyResult notTrusted = VerifyTask(std::move(untrusted));
    EXPECT_FALSE(notTrusted.Valid());
    ASSERT_EQ(1, notTrusted.task.records.size());
    const RecordOutcome &outcome = notTrusted.task.records.first();
    EXPECT_NE(0, outcome.result);
    EXPECT_EQ((QStringList{SsfResultText(notTrusted.task.code),
                           outcome.name + " - " + SignerResultText(outcome.result)}),
              notTrusted.task.lines);

    // Two recipients nobody knows: one line per recipient, in order.
    EnvelopeRequest nobody;
    nobody.document = document;
    nobody.pabName = pab();
    nobody.recipients << TaskRecipient{QString::fromStdString(stranger.sha1id), QStringLiteral("First")}
                      << TaskRecipient{QString::fromStdString(stranger.sha1id40), QStringLiteral("Second")};
    const TaskResult unknown = EnvelopeTask(std::move(nobody));
    EXPECT_EQ(SSF_API_RECIPIENT_ERRORS, unknown.code);
    ASSERT_EQ(2, unknown.records.size());
    QString line = SsfResultText(SSF_API_RECIPIENT_ERRORS) + "\n";
    for (const RecordOutcome &record : unknown.records) {
        line += record.name + " - " + RecipientResultText(record.result) + "\n";
    }
    EXPECT_EQ(QStringList{line}, unknown.lines);
    EXPECT_EQ(QStringLiteral("First"), unknown.records.at(0).name);

    EnvelopeRequest forSigner;
    forSigner.document = document;
    forSigner.pabName = pab();
    forSigner.recipients << TaskRecipient{QString::fromStdString(signer.sha1id), QStringLiteral("Signer")};
    DevelopeRequest developing;
    developing.enveloped = EnvelopeTask(std::move(forSigner)).output;
    developing.signer = SignerOf(signer);
    developing.password = kvt_secret(std::string("not the password"));
    const TaskResult undeveloped = DevelopeTask(std::move(developing));
    EXPECT_FALSE(undeveloped.Ok());
    EXPECT_TRUE(undeveloped.WrongPassword());
    EXPECT_EQ(
        QStringList{SsfResultText(undeveloped.code) + "\n" + RecipientResultText(SSF_RC_INVALID_PASSWORD)},
        undeveloped.lines);
}

// Makes the table's SsfEncode fail, as when the toolkit cannot wrap data, while it lives.
class FailingEncode
{
  public:
    FailingEncode() : saved_(MutableSsfApi())
    {
        MutableSsfApi().SsfEncode = [](const char *, int32_t, const unsigned char *, int32_t,
                                       unsigned char **,
                                       int32_t *) -> int32_t { return SSF_API_ENCODE_FAILED; };
    }
    ~FailingEncode() { MutableSsfApi() = saved_; }
    FailingEncode(const FailingEncode &) = delete;
    FailingEncode &operator=(const FailingEncode &) = delete;

  private:
    SsfApiTable saved_;
};

// A recipient whose toolkit record cannot be made (no id) fails the envelope, which is not made for
// the others alone; a detached signature whose signed document cannot be wrapped fails its
// verification without a verdict on the signature. Each says why in its report line.
TEST_F(Tasks, RecordsAndWrappingThatFail)
{
    const Party &signer = Member("Signer");
    const QByteArray document("document\n");

    EnvelopeRequest nameless;
    nameless.document = document;
    nameless.pabName = pab();
    nameless.recipients << TaskRecipient{QString::fromStdString(signer.sha1id), QStringLiteral("Signer")}
                        << TaskRecipient{QString(), QStringLiteral("Nameless")};
    const TaskResult refused = EnvelopeTask(std::move(nameless));
    EXPECT_FALSE(refused.Ok());
    EXPECT_EQ(SSF_API_RECIPIENT_ERRORS, refused.code);
    EXPECT_TRUE(refused.output.isEmpty());
    EXPECT_EQ(QStringList{SsfResultText(SSF_API_RECIPIENT_ERRORS) +
                          QString::fromUtf8("\nNameless - Не удалось создать запись получателя\n")},
              refused.lines);

    SignRequest detaching = Signing(signer, document, signer.password);
    detaching.detached = true;
    const TaskResult detached = SignTask(std::move(detaching));
    ASSERT_TRUE(detached.Ok()) << detached.lines.join('|').toStdString();
    const FailingEncode failing;
    const VerifyResult unwrapped = VerifyTask(Verifying(detached.output, document));
    EXPECT_FALSE(unwrapped.Valid());
    EXPECT_EQ(SSF_API_ENCODE_FAILED, unwrapped.task.code);
    EXPECT_EQ(0, unwrapped.results.Count());
    EXPECT_EQ((QStringList{SsfResultText(SSF_API_ENCODE_FAILED),
                           QString::fromUtf8("Не удалось подготовить подписанный документ к проверке")}),
              unwrapped.task.lines);
}

// The content handed to SsfSign and SsfEnvelope while it lives, as the toolkit received it.
class WrappedInputs
{
  public:
    WrappedInputs() : saved_(MutableSsfApi())
    {
        real_ = saved_;
        inputs_.clear();
        SsfApiTable &t = MutableSsfApi();
        t.SsfSign = [](const char *f, int32_t fl, const char *h, int32_t hl, unsigned char c, unsigned char d,
                       const unsigned char *i, int32_t il, SigRcpSsfInfoList s, unsigned char **o,
                       int32_t *ol) {
            Note(i, il);
            return real_.SsfSign(f, fl, h, hl, c, d, i, il, s, o, ol);
        };
        t.SsfEnvelope = [](const char *f, int32_t fl, const char *a, int32_t al, const unsigned char *i,
                           int32_t il, const char *p, int32_t pl, const char *w, int32_t wl,
                           SigRcpSsfInfoList r, unsigned char **o, int32_t *ol) {
            Note(i, il);
            return real_.SsfEnvelope(f, fl, a, al, i, il, p, pl, w, wl, r, o, ol);
        };
    }
    ~WrappedInputs() { MutableSsfApi() = saved_; }
    WrappedInputs(const WrappedInputs &) = delete;
    WrappedInputs &operator=(const WrappedInputs &) = delete;

    std::vector<QByteArray> inputs() const { return inputs_; }

  private:
    static void Note(const unsigned char *input, int32_t length)
    {
        inputs_.emplace_back(reinterpret_cast<const char *>(input), input != nullptr ? length : 0);
    }

    SsfApiTable saved_;
    static inline SsfApiTable real_{};
    static inline std::vector<QByteArray> inputs_;
};

// One rule wraps content as PKCS#7 data for the tasks and for the wrappers of ssf_wrappers.h: the
// toolkit receives the same bytes from both, also for empty content (PKCS#7 data with an empty octet
// string), and the wrappers give empty content back from a signature and an envelope as the tasks
// do.
TEST_F(Tasks, OneRuleWrapsContent)
{
    const Party &signer = Member("Signer");
    // ContentInfo { id-data, [0] OCTET STRING "" }
    const QByteArray emptyData = QByteArray::fromHex("300f06092a864886f70d010701a0020400");
    for (const QByteArray &document : {QByteArray(), QByteArray("some content\n")}) {
        SCOPED_TRACE(document.size());
        const WrappedInputs wrapped;
        const TaskResult signedByTask = SignTask(Signing(signer, document, signer.password));
        ASSERT_TRUE(signedByTask.Ok()) << signedByTask.lines.join('|').toStdString();

        SsfSigRcpList signers;
        int made = -1;
        SigRcpSsfInfo *record =
            signers.Insert(NewSigRcp(B(signer.sha1id), B("pkcs12=" + signer.p12), &made), &made);
        ASSERT_NE(nullptr, record) << made;
        SsfString signedByWrapper;
        {
            const kvt_secret password(signer.password);
            const SsfPasswordLoan loan(record, password);
            ASSERT_EQ(0, vl_sign(false, 1, 0, document, signers.Handle(), signedByWrapper));
        }
        SsfSigRcpList results;
        SsfString content;
        EXPECT_EQ(
            0, vl_verify_one_level(1, signedByWrapper, SsfString(), pab(), kvt_secret(), results, content));
        EXPECT_EQ(document, QByteArray(reinterpret_cast<const char *>(content.Data()), content.Length()));

        EnvelopeRequest enveloping;
        enveloping.document = document;
        enveloping.pabName = pab();
        enveloping.recipients << TaskRecipient{QString::fromStdString(signer.sha1id),
                                               QStringLiteral("Signer")};
        ASSERT_TRUE(EnvelopeTask(std::move(enveloping)).Ok());
        SsfSigRcpList recipients;
        ASSERT_NE(nullptr, recipients.Insert(NewSigRcp(B(signer.sha1id), QByteArray())));
        SsfString enveloped;
        ASSERT_EQ(0, vl_envelope(document, pab(), recipients.Handle(), enveloped));
        SsfSigRcp caller = NewSigRcp(B(signer.sha1id), B("pkcs12=" + signer.p12));
        int result = -1;
        EXPECT_EQ(0,
                  vl_develop(QByteArray(reinterpret_cast<const char *>(enveloped.Data()), enveloped.Length()),
                             caller.Get(), kvt_secret(signer.password), content, result));
        EXPECT_EQ(document, QByteArray(reinterpret_cast<const char *>(content.Data()), content.Length()));

        const std::vector<QByteArray> inputs = wrapped.inputs();
        ASSERT_EQ(4u, inputs.size());
        EXPECT_EQ(inputs[0], inputs[1]);
        EXPECT_EQ(inputs[0], inputs[2]);
        EXPECT_EQ(inputs[0], inputs[3]);
        if (document.isEmpty()) {
            EXPECT_EQ(emptyData.toHex().toStdString(), inputs[0].toHex().toStdString());
        }
    }
}

// The thread of every toolkit call made while it lives.
class CallThreads
{
  public:
    CallThreads() : saved_(MutableSsfApi())
    {
        real_ = saved_;
        threads_.clear();
        SsfApiTable &t = MutableSsfApi();
        t.SsfNEWSigRcpSsfInfo = [](const char *i, int32_t il, const char *r, int32_t rl, const char *p,
                                   int32_t pl, const char *w, int32_t wl, uint32_t u, SigRcpSsfInfo **o) {
            Note();
            return real_.SsfNEWSigRcpSsfInfo(i, il, r, rl, p, pl, w, wl, u, o);
        };
        t.SsfDELSigRcpSsfInfo = [](SigRcpSsfInfo **r) {
            Note();
            return real_.SsfDELSigRcpSsfInfo(r);
        };
        t.SsfDELSigRcpSsfInfoList = [](SigRcpSsfInfoList *l) {
            Note();
            return real_.SsfDELSigRcpSsfInfoList(l);
        };
        t.SsfDELOctetString = [](unsigned char **d, int32_t *l) {
            Note();
            return real_.SsfDELOctetString(d, l);
        };
        t.SsfVerify = [](const char *f, int32_t fl, unsigned char u, const unsigned char *s, int32_t sl,
                         const unsigned char *i, int32_t il, const char *p, int32_t pl, const char *w,
                         int32_t wl, SigRcpSsfInfoList *r, unsigned char **o, int32_t *ol) {
            Note();
            return real_.SsfVerify(f, fl, u, s, sl, i, il, p, pl, w, wl, r, o, ol);
        };
    }
    ~CallThreads() { MutableSsfApi() = saved_; }
    CallThreads(const CallThreads &) = delete;
    CallThreads &operator=(const CallThreads &) = delete;

    std::set<std::thread::id> threads() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

  private:
    static void Note()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
    }

    SsfApiTable saved_;
    static inline SsfApiTable real_{};
    static inline std::mutex mutex_;
    static inline std::set<std::thread::id> threads_;
};

// A signing and a verification on a worker: every record and octet string they make is freed
// there, and what the caller receives (the signature, the copies of the result records, the
// content) is used and dropped on the caller's thread without a toolkit call.
TEST_F(Tasks, OnlyTheResultCrossesThreads)
{
    const Party &signer = Member("Signer");
    const QByteArray document("crosses once\n");
    TaskResult signedDocument;
    VerifyResult verified;
    {
        const CallThreads calls;
        std::thread worker([&] {
            signedDocument = SignTask(Signing(signer, document, signer.password));
            verified = VerifyTask(Verifying(signedDocument.output));
        });
        const std::thread::id workerId = worker.get_id();
        worker.join();
        ASSERT_TRUE(verified.Valid()) << verified.task.lines.join('|').toStdString();
        EXPECT_EQ(document, verified.task.output);
        SignerInfo info;
        EXPECT_TRUE(info.DecodeFromResult(verified.results, verified.results.At(0)));
        verified = VerifyResult();
        signedDocument = TaskResult();
        EXPECT_EQ(std::set<std::thread::id>{workerId}, calls.threads());
    }
}

} // namespace
