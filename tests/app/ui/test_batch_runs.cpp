// The batch operations over a real file list, offscreen, with the real toolkit and a test PKI:
// signing, verifying, enveloping and developing two files and a directory (nested folders, a
// symbolic-link loop, a link to a file that cannot be read); the report lines per row, the files
// written and read back by the OpenSSL command line, one result dialog per verified file; the
// output-name rules; the runs that end before any file; the log lines; an envelope that fails for
// two recipients. Every prompt and dialog is scripted and strict.
#include "batch_runs.h"
#include "file_list_box.h"
#include "ui_test_main.h"
#include "verify_results_dlg.h"

#include "sanitizer_build.h"
#include "scripted_dialogs.h"
#include "services/app_utils.h"
#include "services/gui_thread_prompts.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_interface.h"
#include "services/ssf_wrappers.h"
#include "ssf_test_env.h"
#include "test_my_store.h"
#include "test_openssl_cli.h"
#include "test_process.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

using ssf_test::Party;
using test_prompts::DialogKind;
using test_prompts::PromptKind;

QString Q(const std::string &s)
{
    return QString::fromStdString(s);
}

QString Loaded(const QString &file)
{
    return QString::fromUtf8("Файл '%1' успешно загружен").arg(file);
}

QString Saved(const QString &file)
{
    return QString::fromUtf8("Файл '%1' успешно сохранён").arg(file);
}

class BatchRunsTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        Settings::Instance()->Load();
    }

    BatchRunsTest()
    {
        mkdir(pab_dir_.c_str(), 0700);
        mkdir(work_.c_str(), 0700);
        test_pki::write_cert(pab_dir_ + "/root.pem", pki_.root().cert.get(), test_pki::Format::Pem);
        test_pki::write_cert(pab_dir_ + "/intermediate.pem", pki_.intermediate().cert.get(),
                             test_pki::Format::Pem);
        host_.window = &window_;
        host_.list = &list_;
        host_.profile = &profile_;
        host_.selectSigner = [this] { ++select_signer_calls_; };
        host_.ensureSigner = [this] { return profile_.GetRecord() != nullptr; };
        host_.refreshDetails = [this](int) { ++refreshes_; };
    }

    ~BatchRunsTest() override
    {
        // Result dialogs go with their rows.
        while (list_.rowCount() > 0) {
            prompts_.answer_message_box(PROMPT_BUTTON_YES);
            list_.on_btnRemoveAll_clicked();
        }
    }

    // Makes the party's PKCS#12 file the signer.
    void UseSigner(const Party &p)
    {
        prompts_.answer_key_password(p.password);
        ASSERT_TRUE(profile_.LoadFromP12File(nullptr, Q(p.p12)));
    }

    void AddToPab(const Party &p)
    {
        test_pki::write_cert(pab_dir_ + "/" + p.name + ".pem", p.id.cert.get(), test_pki::Format::Pem);
    }

    std::string WorkFile(const std::string &name, const std::string &content)
    {
        const std::string path = work_ + "/" + name;
        EXPECT_TRUE(vtest::write_file(path, content));
        return path;
    }

    QStringList Report(int row) const { return list_.report(row).split('\n'); }

    BatchOptions Options() const
    {
        BatchOptions o;
        o.pabName = pab();
        o.storeName = pab();
        return o;
    }

    QString pab() const { return Q("directory=" + pab_dir_); }

    test_prompts::ScriptedPrompts prompts_{true};
    test_prompts::ScriptedDialogs dialogs_{true};
    ssf_test::Pki pki_{ssf_test::home().path()};
    std::string pab_dir_ = ssf_test::home().file("pab");
    std::string work_ = ssf_test::home().file("work");
    QWidget window_;
    FileListBox list_{&window_};
    Profile profile_;
    BatchHost host_;
    int select_signer_calls_ = 0;
    int refreshes_ = 0;
};

// Two files and a directory through all four runs; the OpenSSL command line reads what was written.
TEST_F(BatchRunsTest, EndToEnd)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    const std::string a = WorkFile("a.txt", "first document\n");
    const std::string b = WorkFile("b.bin", std::string("second\0document", 15));
    const std::string dir = work_ + "/tree";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
    WorkFile("tree/c.txt", "third\n");
    WorkFile("tree/sub/d.txt", "fourth\n");
    ASSERT_EQ(0, symlink("..", (dir + "/sub/loop").c_str()));
    ASSERT_EQ(0, symlink("/proc/self/mem", (dir + "/sub/mem").c_str()));

    list_.addFile(Q(a), true, ".sig");
    list_.addFile(Q(b), true, ".sig");
    list_.addFile(Q(dir), true, ".sig");
    const QString signedDir = Q(dir) + ".sig";
    ASSERT_EQ(3, list_.rowCount());
    ASSERT_EQ(signedDir, list_.outputPath(2));

    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password); // once per run
    prompts_.answer_message_box(PROMPT_BUTTON_OK); // the unreadable link's box
    runs.RunSign(Options());
    EXPECT_FALSE(runs.IsRunning());
    EXPECT_EQ(1, refreshes_);

    EXPECT_EQ((QStringList{Loaded(Q(a)), SignerResultText(0), Saved(Q(a) + ".sig")}), Report(0));
    EXPECT_EQ((QStringList{Loaded(Q(b)), SignerResultText(0), Saved(Q(b) + ".sig")}), Report(1));
    const QStringList dirReport = Report(2);
    EXPECT_TRUE(dirReport.contains(Saved(signedDir + "/c.txt.sig"))) << dirReport.join('|').toStdString();
    EXPECT_TRUE(dirReport.contains(Saved(signedDir + "/sub/d.txt.sig")));
    EXPECT_TRUE(
        dirReport.contains(QString::fromUtf8("Не удалось загрузить файл '%1'").arg(Q(dir) + "/sub/mem")));
    EXPECT_EQ(1, list_.status(0));
    EXPECT_EQ(1, list_.status(1));
    EXPECT_EQ(0, list_.status(2));
    EXPECT_EQ(2u, prompts_.count(PromptKind::key_password)); // the signer's choice and the run

    // The OpenSSL command line reads a written signature.
    const std::vector<std::string> env = vtest::openssl_engine_env(work_, KVT_GOST_ENGINE_MODULE);
    if (!vtest::kSanitizerBuild) {
        const vtest::RunResult r =
            vtest::run_openssl(OPENSSL_PROGRAM, env,
                               {"cms", "-verify", "-binary", "-inform", "DER", "-in", a + ".sig", "-CAfile",
                                pki_.ca_file(), "-out", work_ + "/cli-a.txt"});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ("first document\n", vtest::read_file(work_ + "/cli-a.txt"));
    }

    // Verify: the signatures become rows of their own, each verified file gets one dialog.
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    ASSERT_EQ(0, ::unlink(a.c_str()));
    list_.addFile(Q(a) + ".sig", false, ".sig");
    list_.addFile(signedDir, false, ".sig");
    const QString verifiedDir = Q(work_) + "/verified";
    list_.setOutputPath(1, verifiedDir);
    runs.RunVerify(Options());
    EXPECT_EQ((QStringList{Loaded(Q(a) + ".sig"), SsfResultText(0), Saved(Q(a))}), Report(0));
    EXPECT_EQ("first document\n", vtest::read_file(a));
    EXPECT_EQ(1, list_.resultCount(0));
    const auto *dialog = qobject_cast<const VerifyResultsDlg *>(list_.result(0, 0));
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(0, dialog->resultCode());
    EXPECT_EQ(1, dialog->results().Count());
    EXPECT_EQ(Q(a), dialog->fileName());
    EXPECT_EQ(QStringList{Q(a) + ".sig"}, list_.fileNames(0));
    EXPECT_EQ(2, list_.resultCount(1));
    EXPECT_EQ(2, list_.fileNames(1).size());
    EXPECT_EQ("fourth\n", vtest::read_file(verifiedDir.toStdString() + "/sub/d.txt"));
    EXPECT_EQ(1, list_.status(1));

    // Envelope for the signer as recipient, then develope with its key.
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(b), true, ".p7m");
    BatchOptions envelope = Options();
    envelope.recipients << BatchRecipient{Q(signer.sha1id), "Signer"};
    runs.RunEnvelope(envelope);
    EXPECT_EQ((QStringList{Loaded(Q(b)), SsfResultText(0), Saved(Q(b) + ".p7m")}), Report(0));
    if (!vtest::kSanitizerBuild) {
        const vtest::RunResult r = vtest::run_openssl(
            OPENSSL_PROGRAM, env,
            {"cms", "-decrypt", "-binary", "-inform", "DER", "-in", b + ".p7m", "-recip", signer.cert_pem,
             "-inkey", signer.key_pem, "-passin", "pass:" + signer.password, "-out", work_ + "/cli-b.bin"});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(std::string("second\0document", 15), vtest::read_file(work_ + "/cli-b.bin"));
    }

    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    ASSERT_EQ(0, ::unlink(b.c_str()));
    list_.addFile(Q(b) + ".p7m", false, ".p7m");
    prompts_.answer_key_password(signer.password);
    runs.RunDevelope(Options());
    EXPECT_EQ((QStringList{Loaded(Q(b) + ".p7m"), SsfResultText(0), Saved(Q(b))}), Report(0));
    EXPECT_EQ(std::string("second\0document", 15), vtest::read_file(b));

    // No password in the log after runs with passwords; one line per sign and verify call.
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(std::string::npos, log.find(signer.password));
    EXPECT_NE(std::string::npos,
              log.find("MainForm::on_btnSignMakeSignature_clicked() : rc = 0, uResult = 0"));
    EXPECT_NE(std::string::npos,
              log.find("MainForm::on_btnVerifySignature_clicked() : vl_verify_one_level() returned 0"));
}

// A "My" signer: a PKCS#12 file imported by capictl into a container. Its PIN is asked by the
// provider inside the sign call on the worker thread, relayed to the GUI thread as the program
// relays it and answered there by the scripted key password; the run asks no password of its own.
// The signature is read by the OpenSSL command line and verified by the verify run.
TEST_F(BatchRunsTest, MyStoreSignerEndToEnd)
{
    const std::string pin = "pin-of-Stored";
    const Party &signer = pki_.party("Stored", "gost2012_256");
    AddToPab(signer);
    ASSERT_TRUE(test_store::add_certificate("Root", pki_.root().cert.get()));
    ASSERT_TRUE(test_store::add_certificate("CA", pki_.intermediate().cert.get()));
    const vtest::RunResult imported = test_store::import_to_my(signer.p12, signer.password, "c-stored", pin);
    ASSERT_EQ(0, imported.exit_code) << imported.out << imported.err;
    InstallPromptsOnGuiThread(prompts_.handlers());
    prompts_.answer_choose_certificate(0);
    profile_.SelectCertInStore(&window_);
    ASSERT_NE(nullptr, profile_.GetRecord());
    ASSERT_EQ(signer.sha1id,
              std::string(profile_.GetRecord()->strSigRcpId, profile_.GetRecord()->strSigRcpIdL));

    const std::string a = WorkFile("stored.txt", "kept in a container\n");
    list_.addFile(Q(a), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(pin);
    runs.RunSign(Options());
    EXPECT_EQ((QStringList{Loaded(Q(a)), SignerResultText(0), Saved(Q(a) + ".sig")}), Report(0));
    EXPECT_EQ(1, list_.status(0));
    ASSERT_EQ(1u, prompts_.count(PromptKind::key_password));
    for (const test_prompts::PromptRecord &record : prompts_.records()) {
        EXPECT_EQ(std::this_thread::get_id(), record.thread) << record.title;
    }
    if (!vtest::kSanitizerBuild) {
        const vtest::RunResult r =
            vtest::run_openssl(OPENSSL_PROGRAM, vtest::openssl_engine_env(work_, KVT_GOST_ENGINE_MODULE),
                               {"cms", "-verify", "-binary", "-inform", "DER", "-in", a + ".sig", "-CAfile",
                                pki_.ca_file(), "-out", work_ + "/cli-stored.txt"});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ("kept in a container\n", vtest::read_file(work_ + "/cli-stored.txt"));
    }

    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    ASSERT_EQ(0, ::unlink(a.c_str()));
    list_.addFile(Q(a) + ".sig", false, ".sig");
    runs.RunVerify(Options());
    EXPECT_EQ((QStringList{Loaded(Q(a) + ".sig"), SsfResultText(0), Saved(Q(a))}), Report(0));
    EXPECT_EQ("kept in a container\n", vtest::read_file(a));
    EXPECT_EQ(1, list_.status(0));
    ASSERT_EQ(1, list_.resultCount(0));
    const auto *dialog = qobject_cast<const VerifyResultsDlg *>(list_.result(0, 0));
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(0, dialog->resultCode());
    EXPECT_EQ(1, dialog->results().Count());
    EXPECT_EQ(1u, prompts_.count(PromptKind::key_password));
    EXPECT_EQ(std::string::npos, ssf_test::home().log().find(pin));
}

// The output-name rules: a verify row signed gets the sign rule's name; an output that is the input
// is refused; a refused preview reports nothing; an untrusted signature writes nothing.
TEST_F(BatchRunsTest, OutputNamesPreviewAndUntrusted)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    const std::string x = WorkFile("x.sig", "not yet a signature\n");
    const std::string same = WorkFile("same.bin", "same\n");
    list_.addFile(Q(x), false, ".sig");    // named by the verify rule: "x"
    list_.addFile(Q(same), false, ".sig"); // verify rule on a name without ".sig": itself
    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());
    EXPECT_EQ((QStringList{Loaded(Q(x)), SignerResultText(0), Saved(Q(x) + ".sig")}), Report(0));
    EXPECT_FALSE(QFile::exists(Q(work_) + "/x"));
    EXPECT_EQ(1, list_.status(0));
    EXPECT_TRUE(QFile::exists(Q(same) + ".sig")); // the sign rule's name, not the verify rule's
    EXPECT_EQ(1, list_.status(1));

    // Chosen by the user: kept, and refused when it is the input.
    list_.setOutputPath(1, Q(same));
    prompts_.answer_key_password(signer.password);
    prompts_.answer_message_box(PROMPT_BUTTON_YES); // x.sig.sig is replaced
    runs.RunSign(Options());
    EXPECT_EQ(QStringList{QString::fromUtf8("Выходной файл '%1' совпадает с входным").arg(Q(same))},
              Report(1));
    EXPECT_EQ(0, list_.status(1));
    EXPECT_EQ("same\n", vtest::read_file(same));

    // A refused preview: only the box, nothing reported.
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    const std::string p = WorkFile("preview.txt", std::string("shown\0hidden", 12));
    list_.addFile(Q(p), true, ".sig");
    BatchOptions preview = Options();
    preview.preview = true;
    prompts_.answer_key_password(signer.password);
    dialogs_.answer_dialog(0);
    prompts_.answer_message_box(PROMPT_BUTTON_OK);
    runs.RunSign(preview);
    EXPECT_EQ(QString(), list_.report(0));
    EXPECT_EQ(-1, list_.status(0));
    EXPECT_FALSE(QFile::exists(Q(p) + ".sig"));
    const auto boxes = prompts_.records();
    EXPECT_EQ(std::string("Операция отменена пользователем"), boxes.back().text);

    // Signed by a certificate whose CA the address book does not hold: not written.
    const Party &stranger = pki_.party("Stranger", "gost2012_256");
    UseSigner(stranger);
    prompts_.answer_key_password(stranger.password);
    runs.RunSign(Options());
    ASSERT_TRUE(QFile::exists(Q(p) + ".sig"));
    ::unlink(p.c_str());
    const std::string emptyPab = ssf_test::home().file("empty-pab");
    mkdir(emptyPab.c_str(), 0700);
    test_pki::write_cert(emptyPab + "/other.pem", pki_.party("Other", "gost2012_256").id.cert.get(),
                         test_pki::Format::Pem);
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(p) + ".sig", false, ".sig");
    BatchOptions untrusted = Options();
    untrusted.pabName = Q("directory=" + emptyPab);
    runs.RunVerify(untrusted);
    const QStringList report = Report(0);
    EXPECT_EQ(QString::fromUtf8("Содержимое не сохранено: подпись недействительна"), report.last());
    EXPECT_FALSE(QFile::exists(Q(p)));
    EXPECT_EQ(0, list_.status(0));
    ASSERT_EQ(1, list_.resultCount(0));
    const auto *dialog = qobject_cast<const VerifyResultsDlg *>(list_.result(0, 0));
    ASSERT_NE(nullptr, dialog);
    EXPECT_NE(0, dialog->resultCode());
}

// Runs that end before any file: the box they show (or none), nothing written.
TEST_F(BatchRunsTest, RunEndingTable)
{
    const std::string f = WorkFile("f.txt", "data\n");
    BatchRuns runs(host_);

    // Empty list: the choice is cancelled, "No files selected".
    dialogs_.answer_item(std::nullopt);
    prompts_.answer_message_box(PROMPT_BUTTON_OK);
    runs.RunSign(Options());
    EXPECT_EQ("Не выбраны файлы", prompts_.records().back().text);

    // No signer: the signer choice is offered, then the box.
    list_.addFile(Q(f), true, ".sig");
    prompts_.answer_message_box(PROMPT_BUTTON_OK);
    runs.RunSign(Options());
    EXPECT_EQ(1, select_signer_calls_);
    EXPECT_EQ("Не выбран сертификат для создания ЭЦП", prompts_.records().back().text);

    struct Row {
        ssf_test::Validity validity;
        const char *text;
    };
    for (const Row &row : {Row{ssf_test::Validity::not_yet_valid, "Срок действия сертификата еще не начался"},
                           Row{ssf_test::Validity::expired, "Сертификат просрочен"}}) {
        const Party &p = pki_.party(std::string("Bad-") + row.text, "gost2012_256", row.validity);
        UseSigner(p);
        prompts_.answer_message_box(PROMPT_BUTTON_OK);
        runs.RunSign(Options());
        EXPECT_EQ(row.text, prompts_.records().back().text);
    }

    // A cancelled password: nothing shown.
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    const size_t before = prompts_.records().size();
    prompts_.answer_key_password(std::nullopt);
    runs.RunSign(Options());
    EXPECT_EQ(before + 1, prompts_.records().size());

    // Develope: the second prompt cancelled keeps the first file's result and ends the run.
    AddToPab(signer);
    const std::string g = WorkFile("g.txt", "more\n");
    list_.addFile(Q(g), true, ".p7m");
    BatchOptions envelope = Options();
    envelope.recipients << BatchRecipient{Q(signer.sha1id), "Signer"};
    runs.RunEnvelope(envelope);
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    ::unlink(f.c_str());
    ::unlink(g.c_str());
    list_.addFile(Q(f) + ".p7m", false, ".p7m");
    list_.addFile(Q(g) + ".p7m", false, ".p7m");
    prompts_.answer_key_password(signer.password);
    prompts_.answer_key_password(std::nullopt);
    refreshes_ = 0;
    runs.RunDevelope(Options());
    EXPECT_EQ((QStringList{Loaded(Q(f) + ".p7m"), SsfResultText(0), Saved(Q(f))}), Report(0));
    EXPECT_EQ(QString(), list_.report(1));
    EXPECT_EQ(0, refreshes_);
    EXPECT_FALSE(QFile::exists(Q(g)));

    // Envelope with nothing checked: the picker of the store; cancelled, the run ends silently.
    ASSERT_TRUE(test_store::add_certificate("Recipients", signer.id.cert.get()));
    BatchOptions picked = Options();
    picked.storeName = "Recipients";
    prompts_.answer_choose_certificate(std::nullopt);
    runs.RunEnvelope(picked);
    EXPECT_EQ(PromptKind::choose_certificate, prompts_.records().back().kind);
    EXPECT_EQ(1u, prompts_.records().back().certificates.size());

    // The store folder replaced by a regular file: the untranslated box.
    const std::string capi = std::getenv("VELUMARK_CAPI_ROOT");
    const std::string broken = "Broken";
    ASSERT_TRUE(vtest::write_file(capi + "/stores/broken", "not a folder"));
    picked.storeName = Q(broken);
    prompts_.answer_message_box(PROMPT_BUTTON_OK);
    runs.RunEnvelope(picked);
    EXPECT_EQ("Error", prompts_.records().back().title);
    EXPECT_EQ("CertOpenSystemStoreA() failed", prompts_.records().back().text);
}

// Sleeps until the UTC second has begun by the precise clock and by time(), which reads a coarse
// clock that may lag by a few milliseconds; bounded.
void WaitForSecond(time_t second)
{
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(second));
    for (int i = 0; i < 200 && std::time(nullptr) < second; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A signer certificate whose notAfter is the current second still signs; one second later the run
// ends with the box for an expired certificate and writes nothing. The notAfter is one clock read
// plus a lead that covers making and loading the certificate (doubled, at most three times, where
// that takes longer, as in a sanitizer build); each wait sleeps until its second begins.
TEST_F(BatchRunsTest, SignerExpiringThisSecond)
{
    using Clock = std::chrono::system_clock;
    time_t notAfter = 0;
    const Party *expiring = nullptr;
    for (int lead = 2; lead <= 8 && expiring == nullptr; lead *= 2) {
        notAfter = Clock::to_time_t(Clock::now()) + lead;
        const Party &p = pki_.party_until("Expiring in " + std::to_string(lead), "gost2012_256", notAfter);
        UseSigner(p);
        if (std::time(nullptr) < notAfter) {
            expiring = &p;
        }
    }
    ASSERT_NE(nullptr, expiring) << "making and loading a certificate took more than eight seconds";
    const Party &signer = *expiring;
    const std::string f = WorkFile("last.txt", "signed in its last second\n");
    const QString signature = Q(f) + ".sig";
    list_.addFile(Q(f), true, ".sig");
    BatchRuns runs(host_);

    WaitForSecond(notAfter);
    ASSERT_EQ(notAfter, QDateTime::currentSecsSinceEpoch());
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());
    EXPECT_EQ((QStringList{Loaded(Q(f)), SignerResultText(0), Saved(signature)}), Report(0));
    ASSERT_TRUE(QFile::exists(signature));
    ASSERT_TRUE(QFile::remove(signature));

    WaitForSecond(notAfter + 1);
    const size_t before = prompts_.records().size();
    prompts_.answer_message_box(PROMPT_BUTTON_OK);
    runs.RunSign(Options());
    ASSERT_EQ(before + 1, prompts_.records().size());
    EXPECT_EQ("Сертификат просрочен", prompts_.records().back().text);
    EXPECT_FALSE(QFile::exists(signature));
}

// Two recipients the address book does not know: the code's text, then one line per recipient in
// list order; the same checked recipients twice (their records are made and freed per run).
TEST_F(BatchRunsTest, EnvelopeWithTwoRecipientsFailing)
{
    const Party &first = pki_.party("First", "gost2012_256");
    const Party &second = pki_.party("Second", "gost2012_512");
    const std::string f = WorkFile("f.txt", "data\n");
    list_.addFile(Q(f), true, ".p7m");
    BatchRuns runs(host_);
    BatchOptions options = Options();
    options.recipients << BatchRecipient{Q(first.sha1id), "First"}
                       << BatchRecipient{Q(second.sha1id), "Second"};
    for (int time = 0; time < 2; ++time) {
        runs.RunEnvelope(options);
        const QString report = list_.report(0);
        ASSERT_TRUE(report.startsWith(Loaded(Q(f)) + "\n")) << report.toStdString();
        const QString tail = report.mid(Loaded(Q(f)).size() + 1);
        EXPECT_TRUE(tail.startsWith(SsfResultText(SSF_API_RECIPIENT_ERRORS) + "\n")) << tail.toStdString();
        const qsizetype at1 = tail.indexOf("First - ");
        const qsizetype at2 = tail.indexOf("Second - ");
        EXPECT_GT(at1, 0);
        EXPECT_GT(at2, at1);
        EXPECT_EQ(0, list_.status(0));
        EXPECT_FALSE(QFile::exists(Q(f) + ".p7m"));
    }
}

} // namespace
