// The batch operations over a real file list, offscreen, with the real toolkit and a test PKI:
// signing, verifying, enveloping and developing two files and a directory (nested folders, a
// symbolic-link loop, a link to a file that cannot be read); the report lines per row, the files
// written and read back by the OpenSSL command line, one result dialog per verified file; the
// output-name rules; the runs that end before any file; the log lines; an envelope that fails for
// two recipients. Every prompt and dialog is scripted and strict.
#include "batch_runs.h"
#include "file_list_box.h"
#include "qt_dialogs.h"
#include "ui_test_main.h"
#include "verify_results_dlg.h"
#include "view_doc_dlg.h"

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
#include "wincrypt_interposer.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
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

const char kPin[] = "pin-of-Stored";

QString NotProcessed(const QString &file)
{
    return QString::fromUtf8("Файл '%1' не обработан: операция отменена").arg(file);
}

// The line of a link inside a walked folder.
QString InsideLink(const QString &link, const QString &target)
{
    return QString::fromUtf8("'%1' является ссылкой на '%2' внутри каталога: ссылка пропущена, цель "
                             "обрабатывается под своим именем")
        .arg(link, target);
}

QString Changed(const QString &file)
{
    return QString::fromUtf8("'%1' изменён во время операции: не обработан").arg(file);
}

QString LinkedFolder(const QString &folder)
{
    return QString::fromUtf8(
               "Выходной каталог '%1' является символьной ссылкой: в него ничего не записывается")
        .arg(folder);
}

// The line of a row refused at the run's start: its output folder is a link.
QString RefusedFolder(const QString &folder)
{
    return QString::fromUtf8(
               "Выходной каталог '%1' является символьной ссылкой: строка не обработана. Выберите "
               "другой выходной каталог кнопкой \"...\" рядом с \"Исходный файл (каталог):\"")
        .arg(folder);
}

// The names in a folder (none when it is missing).
QStringList Entries(const std::string &folder)
{
    return QDir(Q(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The scripted prompts, relayed to the GUI thread as the program relays them, with an action of the
// test run there before each prompt of a kind is answered; the plain relay is back when it dies.
class PromptHook
{
  public:
    PromptHook(const prompt_handlers &scripted, std::function<void(PromptKind)> before)
        : inner(scripted), action(std::move(before))
    {
        outer = inner;
        outer.context = this;
        outer.key_password = &KeyPassword;
        outer.message_box = &MessageBox;
        InstallPromptsOnGuiThread(outer);
    }
    ~PromptHook() { InstallPromptsOnGuiThread(inner); }
    PromptHook(const PromptHook &) = delete;
    PromptHook &operator=(const PromptHook &) = delete;

  private:
    static prompt_result KeyPassword(void *context, const char *title, const char *text, const char *extra,
                                     size_t minLen, size_t maxLen, char *buf, size_t bufSize)
    {
        auto *self = static_cast<PromptHook *>(context);
        self->action(PromptKind::key_password);
        return self->inner.key_password(self->inner.context, title, text, extra, minLen, maxLen, buf,
                                        bufSize);
    }
    static int MessageBox(void *context, int kind, const char *title, const char *text, int buttons)
    {
        auto *self = static_cast<PromptHook *>(context);
        self->action(PromptKind::message_box);
        return self->inner.message_box(self->inner.context, kind, title, text, buttons);
    }

    prompt_handlers inner;
    prompt_handlers outer{};
    std::function<void(PromptKind)> action;
};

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
        // As the program relays them: prompts asked on the worker are answered on this thread.
        InstallPromptsOnGuiThread(prompts_.handlers());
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

    // Makes the party the signer from "My": its PKCS#12 file imported by capictl into a container
    // under kPin, its CA in the stores.
    void UseStoredSigner(const Party &p)
    {
        AddToPab(p);
        ASSERT_TRUE(test_store::add_certificate("Root", pki_.root().cert.get()));
        ASSERT_TRUE(test_store::add_certificate("CA", pki_.intermediate().cert.get()));
        const vtest::RunResult imported = test_store::import_to_my(p.p12, p.password, "c-" + p.name, kPin);
        ASSERT_EQ(0, imported.exit_code) << imported.out << imported.err;
        prompts_.answer_choose_certificate(0);
        profile_.SelectCertInStore(&window_);
        ASSERT_NE(nullptr, profile_.GetRecord());
        ASSERT_EQ(p.sha1id,
                  std::string(profile_.GetRecord()->strSigRcpId, profile_.GetRecord()->strSigRcpIdL));
    }

    // Signs the list's rows with a preview of each of files files, worked by look; the secret is
    // the run's password or PIN.
    void SignWithPreviews(const std::string &secret, int files, const test_prompts::DialogAnswer &look)
    {
        for (int i = 0; i < files; ++i) {
            dialogs_.answer_dialog(look);
        }
        BatchRuns runs(host_);
        BatchOptions options = Options();
        options.preview = true;
        prompts_.answer_key_password(secret);
        runs.RunSign(options);
    }

    // Empties the list (its removal asks first).
    void ClearList()
    {
        if (list_.rowCount() > 0) {
            prompts_.answer_message_box(PROMPT_BUTTON_YES);
            list_.on_btnRemoveAll_clicked();
        }
    }

    void MakeFolders(std::initializer_list<std::string> folders)
    {
        for (const std::string &folder : folders) {
            ASSERT_EQ(0, mkdir((work_ + "/" + folder).c_str(), 0700)) << folder;
        }
    }

    // Makes the signer the store key imported before (UseStoredSigner), or else the PKCS#12 file.
    void UseSignerOf(bool storeKey, const Party &p12)
    {
        if (storeKey) {
            prompts_.answer_choose_certificate(0);
            profile_.SelectCertInStore(&window_);
        } else {
            UseSigner(p12);
        }
    }

    // Makes the entries below the work folder, in order: a folder ends with "/"; a file holds its
    // own name.
    void MakeTree(const std::vector<std::string> &entries)
    {
        for (const std::string &entry : entries) {
            if (entry.back() == '/') {
                MakeFolders({entry});
            } else {
                WorkFile(entry, entry);
            }
        }
    }

    // Adds path to the list as the operation adds it (its output-name rule).
    void AddRow(BatchOperation operation, const std::string &path)
    {
        const OutputRule rule = *OutputRuleOf(static_cast<int>(operation));
        list_.addFile(Q(path), rule.append, rule.Extension());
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

    // The run's progress dialog (while a run is in progress).
    QProgressDialog *Progress() const { return window_.findChild<QProgressDialog *>(); }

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
    runs.RunSign(Options());
    EXPECT_FALSE(runs.IsRunning());
    EXPECT_EQ(1, refreshes_);

    EXPECT_EQ((QStringList{Loaded(Q(a)), SignerResultText(0), Saved(Q(a) + ".sig")}), Report(0));
    EXPECT_EQ((QStringList{Loaded(Q(b)), SignerResultText(0), Saved(Q(b) + ".sig")}), Report(1));
    const QStringList dirReport = Report(2);
    EXPECT_TRUE(dirReport.contains(Saved(signedDir + "/c.txt.sig"))) << dirReport.join('|').toStdString();
    EXPECT_TRUE(dirReport.contains(Saved(signedDir + "/sub/d.txt.sig")));
    EXPECT_EQ(1,
              dirReport.filter(QString::fromUtf8("Пропущен '%1': ссылка на '/proc/").arg(Q(dir) + "/sub/mem"))
                  .size())
        << dirReport.join('|').toStdString();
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
    const std::string pin = kPin;
    const Party &signer = pki_.party("Stored", "gost2012_256");
    UseStoredSigner(signer);

    const std::string a = WorkFile("stored.txt", "kept in a container\n");
    list_.addFile(Q(a), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(pin);
    runs.RunSign(Options());
    EXPECT_EQ((QStringList{Loaded(Q(a)), SignerResultText(0), Saved(Q(a) + ".sig")}), Report(0));
    EXPECT_EQ(1, list_.status(0));
    // The status icon does not cut the name short.
    QCoreApplication::processEvents();
    const auto *table = list_.findChild<QTableWidget *>(QStringLiteral("twFileList"));
    ASSERT_NE(nullptr, table);
    EXPECT_GE(table->columnWidth(0), static_cast<const QAbstractItemView *>(table)->sizeHintForColumn(0));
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

    // A folder verified into itself (its name has no ".sig"): each file's output would be the file,
    // and nothing of it is read.
    ClearList();
    MakeFolders({"plain"});
    const std::string inside = WorkFile("plain/a.txt", "inside\n");
    AddRow(BatchOperation::Verify, work_ + "/plain");
    runs.RunVerify(Options());
    EXPECT_EQ(QStringList{QString::fromUtf8("Выходной файл '%1' совпадает с входным").arg(Q(inside))},
              Report(0));
    EXPECT_EQ(0, list_.status(0));
    EXPECT_EQ("inside\n", vtest::read_file(inside));

    // A refused preview: the box, and the row says so.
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
    EXPECT_EQ(
        (QStringList{Loaded(Q(p)),
                     QString::fromUtf8("Файл '%1' пропущен: операция отменена пользователем").arg(Q(p))}),
        Report(0));
    EXPECT_EQ(0, list_.status(0));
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

    // A cancelled password ends the run visibly (OneCancelEndsTheRun has the kinds of prompt).
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    prompts_.answer_key_password(std::nullopt);
    prompts_.answer_message_box(PROMPT_BUTTON_OK);
    runs.RunSign(Options());
    EXPECT_EQ(QStringList{NotProcessed(Q(f))}, Report(0));
    EXPECT_EQ("Операция отменена: не обработано файлов: 1", prompts_.records().back().text);

    // Develope: the password prompt cancelled ends the run at its file; each row says what was not
    // processed, and a box says how many.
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
    prompts_.answer_key_password(std::nullopt);
    prompts_.answer_message_box(PROMPT_BUTTON_OK);
    runs.RunDevelope(Options());
    EXPECT_EQ((QStringList{Loaded(Q(f) + ".p7m"), NotProcessed(Q(f) + ".p7m")}), Report(0));
    EXPECT_EQ(QStringList{NotProcessed(Q(g) + ".p7m")}, Report(1));
    EXPECT_EQ(0, list_.status(0));
    EXPECT_EQ(0, list_.status(1));
    EXPECT_EQ("Операция отменена: не обработано файлов: 2", prompts_.records().back().text);
    EXPECT_FALSE(QFile::exists(Q(f)));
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

// A folder run stays in the folder: a link out of it is not followed, and that link, a FIFO, a
// broken link and a file too large to read each get a line in the row's report instead of vanishing
// or stopping the run with a box; a link that stays inside the folder is not followed either, and
// says so: what it leads to is signed under its own name.
TEST_F(BatchRunsTest, FolderRunsStayInTheFolder)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    const std::string share = work_ + "/share";
    for (const std::string &d : {work_ + "/private", share, share + "/sub"}) {
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    }
    WorkFile("private/secret.txt", "not to be signed\n");
    WorkFile("share/a.txt", "to be signed\n");
    ASSERT_EQ(0, symlink("../../private", (share + "/sub/notes").c_str()));
    ASSERT_EQ(0, symlink("a.txt", (share + "/inner").c_str()));
    ASSERT_EQ(0, symlink("missing", (share + "/broken").c_str()));
    ASSERT_EQ(0, mkfifo((share + "/pipe").c_str(), 0600));
    ASSERT_EQ(0, truncate(WorkFile("share/huge", "").c_str(), 3LL << 30));

    list_.addFile(Q(share), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());

    const QString out = Q(share) + ".sig";
    EXPECT_TRUE(QFile::exists(out + "/a.txt.sig"));
    EXPECT_FALSE(QFile::exists(out + "/inner.sig"));
    EXPECT_FALSE(QFile::exists(out + "/sub/notes/secret.txt.sig"));
    const QStringList report = Report(0);
    const QString privateDir = QFileInfo(Q(work_ + "/private")).canonicalFilePath();
    for (const QString &line :
         {QString::fromUtf8("Пропущен '%1': ссылка на '%2' вне каталога")
              .arg(Q(share + "/sub/notes"), privateDir),
          InsideLink(Q(share + "/inner"), QFileInfo(Q(share + "/a.txt")).canonicalFilePath()),
          QString::fromUtf8("Пропущен '%1': не обычный файл").arg(Q(share + "/pipe")),
          QString::fromUtf8("Пропущен '%1': ссылка никуда не ведёт").arg(Q(share + "/broken")),
          QString::fromUtf8("Не удалось загрузить файл '%1'").arg(Q(share + "/huge")),
          Saved(out + "/a.txt.sig")}) {
        EXPECT_TRUE(report.contains(line)) << line.toStdString() << "\n" << report.join('\n').toStdString();
    }
    EXPECT_EQ(0, list_.status(0));
}

// A name is one line of the report whatever it holds: a line break in a file's name (or in the
// link or special file a folder walk skips) is shown as an escape, so that the name cannot add a
// line of its own to the report, such as a forged "saved successfully".
TEST_F(BatchRunsTest, NamesCannotAddReportLines)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    const std::string folder = work_ + "/names";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string forged = "Файл 'passwd' успешно сохранён";
    const std::string file = WorkFile("names/x\n" + forged, "a document\n");
    ASSERT_EQ(0, mkfifo((folder + "/p\n" + forged).c_str(), 0600));

    list_.addFile(Q(file), true, ".sig");
    list_.addFile(Q(folder), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());

    for (int row = 0; row < 2; ++row) {
        const QStringList report = Report(row);
        EXPECT_FALSE(report.contains(Q(forged))) << report.join('|').toStdString();
        EXPECT_TRUE(report.contains(Saved(Q(file).replace('\n', "\\u000A") + ".sig")) ||
                    report.contains(Saved(Q(folder) + ".sig/x\\u000A" + Q(forged) + ".sig")))
            << report.join('|').toStdString();
    }
}

// An output that exists as a symbolic link is not written through: the row says so, the link and
// its target stay as they were, and no overwrite question names the link. A verification's verdict
// stands beside it; a signature that could not be saved is refused before anything is signed.
TEST_F(BatchRunsTest, OutputThroughALinkIsNotWritten)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    ASSERT_EQ(0, mkdir((work_ + "/conf").c_str(), 0700));
    ASSERT_EQ(0, mkdir((work_ + "/elsewhere").c_str(), 0700));
    const std::string target = WorkFile("elsewhere/profile.sh", "original\n");
    const std::string setup = WorkFile("conf/setup", "signed settings\n");
    const std::string doc = WorkFile("conf/doc.txt", "document\n");
    list_.addFile(Q(setup), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());
    ASSERT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    ASSERT_EQ(0, ::unlink(setup.c_str()));
    ASSERT_EQ(0, symlink("../elsewhere/profile.sh", setup.c_str()));
    ASSERT_EQ(0, symlink("../elsewhere/profile.sh", (doc + ".sig").c_str()));
    const auto linkText = [](const std::string &path) {
        return QString::fromUtf8("Выходной файл '%1' является символьной ссылкой: не записан").arg(Q(path));
    };

    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(setup) + ".sig", false, ".sig");
    runs.RunVerify(Options());
    EXPECT_EQ((QStringList{Loaded(Q(setup) + ".sig"), SsfResultText(0), linkText(setup)}), Report(0));
    EXPECT_EQ(1, list_.status(0));

    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(doc), true, ".sig");
    // A signature that could not be written is refused before anything is signed: no password.
    runs.RunSign(Options());
    EXPECT_EQ(QStringList{linkText(doc + ".sig")}, Report(0));
    EXPECT_EQ(0, list_.status(0));

    EXPECT_EQ("original\n", vtest::read_file(target));
    EXPECT_EQ(Q(target), QFileInfo(Q(setup)).canonicalFilePath());
    EXPECT_TRUE(QFileInfo(Q(doc) + ".sig").isSymLink());
}

// The progress dialog names the file being processed, as plain text, from the moment the file
// starts (also while its preview is open), and the preview opens above it; the preview shows the
// document's first 1 MiB without cutting a character in two there.
TEST_F(BatchRunsTest, ProgressNamesEachFileBelowItsQuestions)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    const std::string rich = "<font size=7 color=red>BIG<img src=x.png>%2.txt";
    std::string longText(static_cast<size_t>(ViewDocDlg::kPreviewLimit) - 1, 'a');
    longText += "\xD0\x96"; // one character across the limit
    list_.addFile(Q(WorkFile(rich, "rich name\n")), true, ".sig");
    list_.addFile(Q(WorkFile("long.txt", longText)), true, ".sig");
    struct Seen {
        QString label;
        Qt::TextFormat format = Qt::AutoText;
        bool above = false;
        QString shown;
        std::vector<std::string> obeyed;
    };
    std::vector<Seen> seen;
    const auto look = [&](QObject *preview) {
        Seen s;
        if (const QProgressDialog *progress = Progress()) {
            const auto *label = progress->findChild<QLabel *>();
            s.label = label != nullptr ? label->text() : QString();
            s.format = label != nullptr ? label->textFormat() : Qt::AutoText;
            s.above = progress->isVisible() && qobject_cast<QWidget *>(preview)->parentWidget() == progress;
            s.obeyed = ui_test::ObeyedTexts(progress, {QStringLiteral("<font"), QStringLiteral("<img")});
        }
        s.shown = preview->findChild<QPlainTextEdit *>()->toPlainText();
        seen.push_back(s);
        return 1;
    };
    SignWithPreviews(signer.password, 2, look);

    ASSERT_EQ(2u, seen.size());
    const QString names[] = {Q(rich), QStringLiteral("long.txt")};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(QString::fromUtf8("Обработка %1 (%2 из 2)").arg(names[i], QString::number(i + 1)),
                  seen[i].label);
        EXPECT_EQ(Qt::PlainText, seen[i].format);
        EXPECT_TRUE(seen[i].above) << i;
        EXPECT_TRUE(seen[i].obeyed.empty()) << seen[i].obeyed.front();
    }
    EXPECT_EQ(QString(ViewDocDlg::kPreviewLimit - 1, QLatin1Char('a')), seen[1].shown);
    EXPECT_EQ(1, list_.status(0));
    EXPECT_EQ(1, list_.status(1));
}

// A container PIN asked during a run, on the worker, through the program's own dialogs: once the
// progress dialog's delay has passed, the prompt is above the progress dialog, has the keyboard
// focus and takes the keys typed into it.
TEST_F(BatchRunsTest, PromptDuringARunTakesTheKeys)
{
    const Party &signer = pki_.party("Stored", "gost2012_256");
    UseStoredSigner(signer);
    const std::string a = WorkFile("typed.txt", "signed with a typed PIN\n");
    list_.addFile(Q(a), true, ".sig");
    window_.show();
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    InstallQtDialogs();
    BatchRuns runs(host_);
    bool onTop = false;
    bool focused = false;
    QString typed;
    QElapsedTimer clock;
    clock.start();
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QInputDialog *prompt = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<QInputDialog *>(widget);
                dialog != nullptr && dialog->isVisible()) {
                prompt = dialog;
            }
        }
        if (prompt == nullptr || clock.elapsed() < 1000) {
            return;
        }
        driver.stop();
        onTop = QApplication::activeModalWidget() == prompt;
        focused = prompt->isActiveWindow();
        for (const char c : std::string(kPin)) {
            QTest::keyClick(prompt->windowHandle(), c);
        }
        typed = prompt->textValue();
        QTest::keyClick(prompt->windowHandle(), Qt::Key_Return);
        if (prompt->isVisible()) {
            prompt->reject(); // the keys went nowhere
        }
    });
    driver.start();
    runs.RunSign(Options());
    InstallPromptsOnGuiThread(prompts_.handlers());
    InstallAppDialogs(&dialogs_);
    EXPECT_TRUE(onTop);
    EXPECT_TRUE(focused);
    EXPECT_EQ(Q(kPin), typed);
    EXPECT_EQ((QStringList{Loaded(Q(a)), SignerResultText(0), Saved(Q(a) + ".sig")}), Report(0));
}

// Each secret is asked once per run: a "My" signer's container PIN for a folder of three files (a
// wrong answer is not tried once more: it is asked again and its file tried with the new answer),
// and a PKCS#12 file's password for developing a folder.
TEST_F(BatchRunsTest, EachSecretIsAskedOncePerRun)
{
    const Party &stored = pki_.party("Stored", "gost2012_256");
    UseStoredSigner(stored);
    const std::string dir = work_ + "/three";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    for (const char *name : {"1.txt", "2.txt", "3.txt"}) {
        WorkFile(std::string("three/") + name, name);
    }
    list_.addFile(Q(dir), true, ".sig");
    BatchRuns runs(host_);
    const size_t before = prompts_.count(PromptKind::key_password);
    prompts_.answer_key_password(std::string("wrong-pin"));
    prompts_.answer_key_password(std::string(kPin));
    runs.RunSign(Options());
    EXPECT_EQ(2u, prompts_.count(PromptKind::key_password) - before);
    const QString out = Q(dir) + ".sig";
    const QStringList report = Report(0);
    EXPECT_TRUE(report.filter(SignerResultText(SSF_RC_INVALID_PASSWORD)).isEmpty())
        << report.join('\n').toStdString();
    EXPECT_EQ(1, list_.status(0)) << report.join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(out + "/1.txt.sig"));
    EXPECT_TRUE(QFile::exists(out + "/2.txt.sig"));
    EXPECT_TRUE(QFile::exists(out + "/3.txt.sig"));

    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(dir), true, ".p7m");
    BatchOptions envelope = Options();
    envelope.recipients << BatchRecipient{Q(signer.sha1id), "Signer"};
    runs.RunEnvelope(envelope);
    ASSERT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(dir) + ".p7m", false, ".p7m");
    list_.setOutputPath(0, Q(work_ + "/decrypted"));
    prompts_.answer_key_password(signer.password);
    runs.RunDevelope(Options());
    EXPECT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    EXPECT_EQ("2.txt", vtest::read_file(work_ + "/decrypted/2.txt"));
}

// A "My" signer's container is unlocked once per run: its PIN derives the seal key once for all the
// run's files, and nothing of it is held after the run, whether it ended or was cancelled (the next
// run asks the PIN and derives again).
TEST_F(BatchRunsTest, StoreKeyIsUnlockedOncePerRun)
{
    const Party &stored = pki_.party("Stored", "gost2012_256");
    UseStoredSigner(stored);
    std::vector<QString> files;
    for (const char *name : {"k1.txt", "k2.txt", "k3.txt", "k4.txt"}) {
        files.push_back(Q(WorkFile(name, name)));
        list_.addFile(files.back(), true, ".sig");
    }
    BatchRuns runs(host_);
    unsigned long seen = wincrypt_test_pin_derivations();
    const auto derived = [&seen] {
        const unsigned long now = wincrypt_test_pin_derivations();
        const unsigned long delta = now - seen;
        seen = now;
        return delta;
    };
    const auto removeOutputs = [&] {
        for (const QString &file : files) {
            QFile::remove(file + ".sig");
        }
    };

    prompts_.answer_key_password(std::string(kPin));
    runs.RunSign(Options());
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(1, list_.status(row)) << list_.report(row).toStdString();
    }
    EXPECT_EQ(1u, derived());

    // Cancelled at the first file's preview: that file is signed, with a derivation of its own.
    removeOutputs();
    BatchOptions options = Options();
    options.preview = true;
    dialogs_.answer_dialog([&](QObject *) {
        QProgressDialog *progress = Progress();
        progress->show();
        progress->findChild<QPushButton *>()->click();
        return 1;
    });
    prompts_.answer_key_password(std::string(kPin));
    prompts_.answer_message_box(PROMPT_BUTTON_OK);
    runs.RunSign(options);
    EXPECT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    EXPECT_EQ(0, list_.status(1)) << list_.report(1).toStdString();
    EXPECT_EQ(1u, derived());

    removeOutputs();
    prompts_.answer_key_password(std::string(kPin));
    runs.RunSign(Options());
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(1, list_.status(row)) << list_.report(row).toStdString();
    }
    EXPECT_EQ(1u, derived());
}

// The line a password or PIN prompt asked again after a wrong answer starts with.
const char kWrongBefore[] = "Введённый ранее PIN-код или пароль неверен";

// A wrong password or PIN is asked again, and the prompt says so: the run's own password of a
// PKCS#12 profile and the container PIN that the provider asks inside the toolkit for a "My" key.
// The file on which it was typed is tried again with the new answer, as often as the user types a
// wrong one, so that every file is signed and the row ends green; the right answer serves the
// files after it. Cancelling the prompt asked again ends the run: every file not processed is
// listed and a box says how many. A develope run tries its file again the same way.
TEST_F(BatchRunsTest, WrongSecretIsAskedAgainAndItsFileTried)
{
    const Party &p12 = pki_.party("Signer", "gost2012_256");
    AddToPab(p12);
    const Party &stored = pki_.party("Stored", "gost2012_256");
    UseStoredSigner(stored);
    using Answers = std::vector<std::optional<std::string>>;
    struct Row {
        const char *what;
        bool storeKey;
        Answers answers;
    };
    const Row rows[] = {
        {"PKCS#12 password", false, {"wrong", "also wrong", p12.password}},
        {"PKCS#12 password cancelled when asked again", false, {"wrong", std::nullopt}},
        {"container PIN", true, {"wrong-pin", "also wrong", kPin}},
        {"container PIN cancelled when asked again", true, {"wrong-pin", std::nullopt}},
    };
    BatchRuns runs(host_);
    int round = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        UseSignerOf(row.storeKey, p12);
        if (list_.rowCount() > 0) {
            prompts_.answer_message_box(PROMPT_BUTTON_YES);
            list_.on_btnRemoveAll_clicked();
        }
        std::vector<QString> files;
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
            files.push_back(Q(WorkFile(std::to_string(round) + name, name)));
            list_.addFile(files.back(), true, ".sig");
        }
        ++round;
        for (const auto &answer : row.answers) {
            prompts_.answer_key_password(answer);
        }
        const bool cancelled = !row.answers.back().has_value();
        if (cancelled) {
            prompts_.answer_message_box(PROMPT_BUTTON_OK);
        }
        const size_t before = prompts_.records().size();
        runs.RunSign(Options());

        std::vector<test_prompts::PromptRecord> asked;
        for (size_t i = before; i < prompts_.records().size(); ++i) {
            if (prompts_.records()[i].kind == PromptKind::key_password) {
                asked.push_back(prompts_.records()[i]);
            }
        }
        ASSERT_EQ(row.answers.size(), asked.size());
        const std::string first = asked.front().text;
        EXPECT_EQ(std::string::npos, first.find(kWrongBefore)) << first;
        for (size_t i = 1; i < asked.size(); ++i) {
            EXPECT_EQ(std::string(kWrongBefore) + "\n" + first, asked[i].text);
            EXPECT_EQ(asked.front().title, asked[i].title);
            EXPECT_EQ(asked.front().extra, asked[i].extra);
        }
        for (int r = 0; r < 3; ++r) {
            const QString &file = files[static_cast<size_t>(r)];
            if (cancelled) {
                const QStringList expected =
                    r == 0 ? QStringList{Loaded(file), NotProcessed(file)} : QStringList{NotProcessed(file)};
                EXPECT_EQ(expected, Report(r));
                EXPECT_EQ(0, list_.status(r));
                EXPECT_FALSE(QFile::exists(file + ".sig"));
            } else {
                EXPECT_EQ((QStringList{Loaded(file), SignerResultText(0), Saved(file + ".sig")}), Report(r));
                EXPECT_EQ(1, list_.status(r));
            }
        }
        // The file tried again is signed as it was read: its signature holds its bytes.
        if (!cancelled && !vtest::kSanitizerBuild) {
            const std::string sig = files.front().toStdString() + ".sig";
            const vtest::RunResult r =
                vtest::run_openssl(OPENSSL_PROGRAM, vtest::openssl_engine_env(work_, KVT_GOST_ENGINE_MODULE),
                                   {"cms", "-verify", "-binary", "-inform", "DER", "-in", sig, "-CAfile",
                                    pki_.ca_file(), "-out", work_ + "/tried.txt"});
            EXPECT_EQ(0, r.exit_code) << r.err;
            EXPECT_EQ("a.txt", vtest::read_file(work_ + "/tried.txt"));
        }
        if (cancelled) {
            EXPECT_EQ("Операция отменена: не обработано файлов: 3", prompts_.records().back().text);
        }
    }

    // Develope: the profile password asked by the run for the first file, wrong, then right.
    UseSigner(p12);
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    const std::string dir = work_ + "/sealed";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    for (const char *name : {"1.txt", "2.txt"}) {
        WorkFile(std::string("sealed/") + name, name);
    }
    list_.addFile(Q(dir), true, ".p7m");
    BatchOptions envelope = Options();
    envelope.recipients << BatchRecipient{Q(p12.sha1id), "Signer"};
    runs.RunEnvelope(envelope);
    ASSERT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(dir) + ".p7m", false, ".p7m");
    list_.setOutputPath(0, Q(work_ + "/opened"));
    prompts_.answer_key_password(std::string("wrong"));
    prompts_.answer_key_password(p12.password);
    const size_t before = prompts_.count(PromptKind::key_password);
    runs.RunDevelope(Options());
    EXPECT_EQ(2u, prompts_.count(PromptKind::key_password) - before);
    EXPECT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    EXPECT_EQ("1.txt", vtest::read_file(work_ + "/opened/1.txt"));
    EXPECT_EQ("2.txt", vtest::read_file(work_ + "/opened/2.txt"));
    EXPECT_EQ(0, list_.report(0).count(SignerResultText(SSF_RC_INVALID_PASSWORD)));

    const std::string log = ssf_test::home().log();
    EXPECT_EQ(std::string::npos, log.find(kPin));
    EXPECT_EQ(std::string::npos, log.find(p12.password));
}

// Cancel ends the run visibly, by the progress dialog's button or by Escape: the current file is
// finished, every file not processed is listed in its row, those rows fail and a box says how many.
// Enter in the progress dialog (meant for a question that has just closed) cancels nothing.
TEST_F(BatchRunsTest, CancelIsVisibleAndEnterDoesNotCancel)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    std::vector<QString> files;
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
        files.push_back(Q(WorkFile(name, name)));
        list_.addFile(files.back(), true, ".sig");
    }
    BatchRuns runs(host_);
    BatchOptions options = Options();
    options.preview = true;
    const auto removeOutputs = [&] {
        for (const QString &file : files) {
            QFile::remove(file + ".sig");
        }
    };

    dialogs_.answer_dialog([&](QObject *) {
        QProgressDialog *progress = Progress();
        progress->show();
        QTest::keyClick(progress, Qt::Key_Return);
        return 1;
    });
    dialogs_.answer_dialog(1);
    dialogs_.answer_dialog(1);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(options);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(1, list_.status(row)) << list_.report(row).toStdString();
    }

    struct Way {
        const char *what;
        std::function<void(QProgressDialog *)> cancel;
    };
    const Way ways[] = {
        {"button", [](QProgressDialog *progress) { progress->findChild<QPushButton *>()->click(); }},
        {"Escape", [](QProgressDialog *progress) { QTest::keyClick(progress, Qt::Key_Escape); }},
    };
    for (const Way &way : ways) {
        removeOutputs();
        dialogs_.answer_dialog([&](QObject *) {
            QProgressDialog *progress = Progress();
            progress->show();
            way.cancel(progress);
            return 1;
        });
        prompts_.answer_key_password(signer.password);
        prompts_.answer_message_box(PROMPT_BUTTON_OK);
        runs.RunSign(options);
        EXPECT_EQ((QStringList{Loaded(files[0]), SignerResultText(0), Saved(files[0] + ".sig")}), Report(0))
            << way.what;
        EXPECT_EQ(QStringList{NotProcessed(files[1])}, Report(1)) << way.what;
        EXPECT_EQ(QStringList{NotProcessed(files[2])}, Report(2)) << way.what;
        EXPECT_EQ(1, list_.status(0)) << way.what;
        EXPECT_EQ(0, list_.status(1)) << way.what;
        EXPECT_EQ(0, list_.status(2)) << way.what;
        EXPECT_EQ("Операция отменена: не обработано файлов: 2", prompts_.records().back().text) << way.what;
        EXPECT_FALSE(QFile::exists(files[1] + ".sig")) << way.what;
    }
}

// A verification's row says what happened: a valid signature whose content the user declines to
// write stays valid, with a line saying that the content was not saved; a file that is no signature
// is "Could not decode input"; an untrusted signer's own result text is in the report.
TEST_F(BatchRunsTest, VerdictsSayWhatHappened)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    const std::string kept = WorkFile("kept.txt", "kept as it is\n");
    list_.addFile(Q(kept), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());
    ASSERT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    const std::string junk = WorkFile("junk.sig", "not a signature\n");
    const std::string emptyPab = ssf_test::home().file("empty-pab");
    ASSERT_EQ(0, mkdir(emptyPab.c_str(), 0700));

    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(kept) + ".sig", false, ".sig");
    list_.addFile(Q(junk), false, ".sig");
    prompts_.answer_message_box(PROMPT_BUTTON_CANCEL); // kept.txt exists: not replaced
    runs.RunVerify(Options());
    EXPECT_EQ((QStringList{Loaded(Q(kept) + ".sig"), SsfResultText(0),
                           QString::fromUtf8("Содержимое не сохранено в '%1'").arg(Q(kept))}),
              Report(0));
    EXPECT_EQ(1, list_.status(0));
    EXPECT_EQ((QStringList{Loaded(Q(junk)), SsfResultText(SSF_API_DECODE_FAILED)}), Report(1));
    EXPECT_EQ(0, list_.status(1));

    BatchOptions untrusted = Options();
    untrusted.pabName = Q("directory=" + emptyPab);
    ::unlink(kept.c_str());
    runs.RunVerify(untrusted);
    ASSERT_EQ(1, list_.resultCount(0));
    const SigRcpSsfInfo *record = list_.result(0, 0)->results().At(0);
    ASSERT_NE(nullptr, record);
    ASSERT_NE(0u, record->uResult);
    const QString own =
        ResultSignerName(record) + " - " + SignerResultText(static_cast<int>(record->uResult));
    EXPECT_TRUE(Report(0).contains(own)) << own.toStdString() << "\n" << list_.report(0).toStdString();
    EXPECT_EQ(0, list_.status(0));
    EXPECT_FALSE(QFile::exists(Q(kept)));
}

// A 0-byte document is a document: it signs (the OpenSSL command line reads the signature), the
// signature verifies and gives back the empty content, and it envelopes and developes.
TEST_F(BatchRunsTest, EmptyDocumentEndToEnd)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    const std::string empty = WorkFile("empty.txt", "");
    list_.addFile(Q(empty), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());
    ASSERT_EQ((QStringList{Loaded(Q(empty)), SignerResultText(0), Saved(Q(empty) + ".sig")}), Report(0));
    const std::vector<std::string> env = vtest::openssl_engine_env(work_, KVT_GOST_ENGINE_MODULE);
    if (!vtest::kSanitizerBuild) {
        const vtest::RunResult r =
            vtest::run_openssl(OPENSSL_PROGRAM, env,
                               {"cms", "-verify", "-binary", "-inform", "DER", "-in", empty + ".sig",
                                "-CAfile", pki_.ca_file(), "-out", work_ + "/cli-empty.txt"});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_TRUE(QFile::exists(Q(work_ + "/cli-empty.txt")));
        EXPECT_EQ("", vtest::read_file(work_ + "/cli-empty.txt"));
    }

    ASSERT_EQ(0, ::unlink(empty.c_str()));
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(empty) + ".sig", false, ".sig");
    runs.RunVerify(Options());
    EXPECT_EQ((QStringList{Loaded(Q(empty) + ".sig"), SsfResultText(0), Saved(Q(empty))}), Report(0));
    EXPECT_EQ(1, list_.status(0));
    EXPECT_TRUE(QFile::exists(Q(empty)));

    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(empty), true, ".p7m");
    BatchOptions envelope = Options();
    envelope.recipients << BatchRecipient{Q(signer.sha1id), "Signer"};
    runs.RunEnvelope(envelope);
    ASSERT_EQ((QStringList{Loaded(Q(empty)), SsfResultText(0), Saved(Q(empty) + ".p7m")}), Report(0));
    ASSERT_EQ(0, ::unlink(empty.c_str()));
    prompts_.answer_message_box(PROMPT_BUTTON_YES);
    list_.on_btnRemoveAll_clicked();
    list_.addFile(Q(empty) + ".p7m", false, ".p7m");
    prompts_.answer_key_password(signer.password);
    runs.RunDevelope(Options());
    EXPECT_EQ((QStringList{Loaded(Q(empty) + ".p7m"), SsfResultText(0), Saved(Q(empty))}), Report(0));
    EXPECT_TRUE(QFile::exists(Q(empty)));
    EXPECT_EQ("", vtest::read_file(empty));
}

// No output is written through a link at or below a folder row's output folder, whether the link
// was planted before the run or appears during it (made while a question is open): the row says
// which folder is a link, writes nothing there and fails, whatever the operation.
TEST_F(BatchRunsTest, OutputsNeverGoThroughALinkedFolder)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    BatchRuns runs(host_);
    // An earlier run that made the row's input, whose own input then goes.
    const auto madeBy = [&](BatchOperation operation, const std::string &folder) {
        return [&, operation, folder] {
            ClearList();
            AddRow(operation, work_ + "/" + folder);
            BatchOptions options = Options();
            options.recipients << BatchRecipient{Q(signer.sha1id), "Signer"};
            if (operation == BatchOperation::Sign) {
                prompts_.answer_key_password(signer.password);
            }
            runs.Run(operation, options);
            ASSERT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
            ASSERT_TRUE(QDir(Q(work_ + "/" + folder)).removeRecursively());
        };
    };
    // When the link to "elsewhere" is made: before the run, or while a question of it is open (the
    // first preview, or the first overwrite question, answered Yes).
    enum class When { Before, Preview, Question };
    using Op = BatchOperation;
    struct Case {
        const char *what;
        std::vector<std::string> tree; // made first, in order: a folder ends with "/"
        std::function<void()> earlier; // or null
        std::string row;
        BatchOperation operation;
        std::string link; // made a link to "elsewhere" (an empty folder there goes first)
        When when;
    };
    const Case cases[] = {
        {"developing in.p7m into in, a link",
         {"in/", "in/autostart.desktop"},
         madeBy(Op::Envelope, "in"),
         "in.p7m",
         Op::Develope,
         "in",
         When::Before},
        {"signing X with X.sig a link", {"X/", "X/a.txt"}, nullptr, "X", Op::Sign, "X.sig", When::Before},
        {"verifying X.sig with X a link",
         {"X/", "X/a.txt"},
         madeBy(Op::Sign, "X"),
         "X.sig",
         Op::Verify,
         "X",
         When::Before},
        {"a link inside the output tree",
         {"X/", "X/sub/", "X/sub/b.txt", "X.sig/"},
         nullptr,
         "X",
         Op::Sign,
         "X.sig/sub",
         When::Before},
        {"the output folder, made a link during the first preview",
         {"X/", "X/a.txt"},
         nullptr,
         "X",
         Op::Sign,
         "X.sig",
         When::Preview},
        // "0" comes first: its output is asked about before "sub" is entered.
        {"a folder below, made a link during the overwrite question",
         {"X/", "X/0/", "X/0/a.txt", "X/sub/", "X/sub/b.txt", "X.sig/", "X.sig/0/", "X.sig/0/a.txt.sig",
          "X.sig/sub/"},
         nullptr,
         "X",
         Op::Sign,
         "X.sig/sub",
         When::Question},
    };
    const std::string top = work_;
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        work_ = top + "/case" + std::to_string(++number);
        ASSERT_EQ(0, mkdir(work_.c_str(), 0700));
        MakeFolders({"elsewhere"});
        MakeTree(c.tree);
        if (c.earlier) {
            c.earlier();
        }
        bool linked = false;
        const auto link = [&] {
            linked = true;
            rmdir((work_ + "/" + c.link).c_str());
            ASSERT_EQ(0, symlink((work_ + "/elsewhere").c_str(), (work_ + "/" + c.link).c_str()));
        };
        if (c.when == When::Before) {
            link();
        }
        ClearList();
        AddRow(c.operation, work_ + "/" + c.row);
        BatchOptions options = Options();
        options.preview = c.when == When::Preview;
        if (options.preview) {
            dialogs_.answer_dialog([&](QObject *) {
                link();
                return 1;
            });
        }
        if (c.when == When::Question) {
            prompts_.answer_message_box(PROMPT_BUTTON_YES);
        }
        const PromptHook hook(prompts_.handlers(), [&](PromptKind kind) {
            if (kind == PromptKind::message_box && c.when == When::Question && !linked) {
                link();
            }
        });
        // The row's output folder a link at the start: the row is refused before its work, and no
        // password is asked for it.
        // (A verification's verdicts stand without its output folder: it is said at its first write.)
        const bool refusedAtStart = c.when == When::Before && c.link.find('/') == std::string::npos &&
                                    c.operation != BatchOperation::Verify;
        if (c.operation != BatchOperation::Verify && !refusedAtStart) {
            prompts_.answer_key_password(signer.password);
        }
        runs.Run(c.operation, options);
        EXPECT_TRUE(linked);
        EXPECT_TRUE(Entries(work_ + "/elsewhere").isEmpty())
            << Entries(work_ + "/elsewhere").join(' ').toStdString();
        if (refusedAtStart) {
            EXPECT_EQ(QStringList{RefusedFolder(Q(work_ + "/" + c.link))}, Report(0));
        } else {
            EXPECT_TRUE(Report(0).contains(LinkedFolder(Q(work_ + "/" + c.link))))
                << list_.report(0).toStdString();
        }
        EXPECT_EQ(0, list_.status(0));
    }
    work_ = top;
}

// A file or folder swapped after the walk (while the first file's preview is open) is not read: a
// file for a link to a private file, a folder for a link to a private folder or for another
// folder, and a file row's file for a link. Nothing of the private files is signed or written, and
// each file not read says so; the file that stayed is signed.
TEST_F(BatchRunsTest, FilesSwappedDuringTheRunAreNotRead)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    MakeFolders({"share", "share/0", "share/sub", "share/sub2", "private", "private/sub", "other"});
    for (const char *name : {"share/0/first.txt", "share/sub/c.txt", "share/sub2/d.txt", "share/b.txt"}) {
        WorkFile(name, "shared\n");
    }
    for (const char *name : {"private/b.txt", "private/sub/c.txt", "other/d.txt", "private/single.txt"}) {
        WorkFile(name, "private\n");
    }
    const std::string single = WorkFile("single.txt", "single\n");
    const std::string share = work_ + "/share";
    list_.addFile(Q(share), true, ".sig");
    list_.addFile(Q(single), true, ".sig");
    int previews = 0;
    dialogs_.answer_dialog([&](QObject *) {
        ++previews;
        const auto swap = [&](const std::string &name, const std::string &with) {
            ASSERT_EQ(0, rename((work_ + "/" + name).c_str(), (work_ + "/" + name + ".old").c_str())) << name;
            ASSERT_EQ(0, symlink((work_ + "/" + with).c_str(), (work_ + "/" + name).c_str())) << name;
        };
        swap("share/b.txt", "private/b.txt");
        swap("share/sub", "private/sub");
        swap("single.txt", "private/single.txt");
        EXPECT_EQ(0, rename((work_ + "/share/sub2").c_str(), (work_ + "/share/sub2.old").c_str()));
        EXPECT_EQ(0, rename((work_ + "/other").c_str(), (work_ + "/share/sub2").c_str()));
        return 1;
    });
    BatchRuns runs(host_);
    BatchOptions options = Options();
    options.preview = true;
    prompts_.answer_key_password(signer.password);
    runs.RunSign(options);

    EXPECT_EQ(1, previews);
    const QString out = Q(share) + ".sig";
    EXPECT_EQ((QStringList{Loaded(Q(share + "/0/first.txt")), SignerResultText(0),
                           Saved(out + "/0/first.txt.sig"), Changed(Q(share + "/sub/c.txt")),
                           Changed(Q(share + "/sub2/d.txt")), Changed(Q(share + "/b.txt"))}),
              Report(0));
    EXPECT_EQ(QStringList{Changed(Q(single))}, Report(1));
    EXPECT_EQ(0, list_.status(0));
    EXPECT_EQ(0, list_.status(1));
    EXPECT_EQ(QStringList{"0"}, Entries(out.toStdString()));
    EXPECT_FALSE(QFile::exists(Q(single) + ".sig"));
    for (const char *folder : {"private", "private/sub", "share/sub2"}) {
        EXPECT_TRUE(QDir(Q(work_ + "/" + folder)).entryList({"*.sig"}, QDir::Files).isEmpty()) << folder;
    }
}

// A link inside the folder is not followed: what it leads to is processed once, under its own path,
// and the link says so in the report; the row is done.
TEST_F(BatchRunsTest, LinksInsideTheFolderAreNotFollowed)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    MakeFolders({"tree", "tree/sub"});
    WorkFile("tree/sub/x.txt", "x\n");
    const std::string tree = work_ + "/tree";
    ASSERT_EQ(0, symlink("sub", (tree + "/alias").c_str()));
    list_.addFile(Q(tree), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());

    const QString out = Q(tree) + ".sig";
    EXPECT_EQ(
        (QStringList{InsideLink(Q(tree + "/alias"), QFileInfo(Q(tree + "/sub")).canonicalFilePath()),
                     Loaded(Q(tree + "/sub/x.txt")), SignerResultText(0), Saved(out + "/sub/x.txt.sig")}),
        Report(0));
    EXPECT_EQ(QStringList{"sub"}, Entries(out.toStdString()));
    EXPECT_EQ(1, list_.status(0));
}

// A name that is not UTF-8 is not dropped without a word: the other files are signed, a line names
// it with its bytes escaped, and the row does not end green.
TEST_F(BatchRunsTest, NamesThatAreNotUtf8AreReported)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    MakeFolders({"mixed"});
    WorkFile("mixed/a\xff.txt", "a name in another encoding\n");
    WorkFile("mixed/ok.txt", "ok\n");
    const std::string mixed = work_ + "/mixed";
    list_.addFile(Q(mixed), true, ".sig");
    BatchRuns runs(host_);
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());

    EXPECT_EQ((QStringList{
                  QString::fromUtf8("Пропущен '%1': имя не в кодировке UTF-8").arg(Q(mixed) + "/a\\xFF.txt"),
                  Loaded(Q(mixed + "/ok.txt")), SignerResultText(0), Saved(Q(mixed) + ".sig/ok.txt.sig")}),
              Report(0));
    EXPECT_EQ(QStringList{"ok.txt.sig"}, Entries(mixed + ".sig"));
    EXPECT_EQ(0, list_.status(0));
}

// Counts the paints of a progress dialog (or of a widget in it) on the GUI thread.
class ProgressPaints : public QObject
{
  public:
    ProgressPaints() { QCoreApplication::instance()->installEventFilter(this); }
    ~ProgressPaints() override { QCoreApplication::instance()->removeEventFilter(this); }
    ProgressPaints(const ProgressPaints &) = delete;
    ProgressPaints &operator=(const ProgressPaints &) = delete;
    int Count() const { return count.load(); }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            for (const QObject *o = watched; o != nullptr; o = o->parent()) {
                if (qobject_cast<const QProgressDialog *>(o) != nullptr) {
                    ++count;
                    break;
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::atomic<int> count{0};
};

// The window's thread only asks and shows: every input is read and every output placed and written
// on the worker thread (a 300 MiB file would freeze the window otherwise), and the progress dialog
// has been painted before the first file is touched.
TEST_F(BatchRunsTest, FilesAreReadAndWrittenOnTheWorker)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    MakeFolders({"tree"});
    const std::string a = WorkFile("a.txt", "a\n");
    WorkFile("tree/b.txt", "b\n");
    struct Step {
        BatchFileStep step;
        QString path;
        std::thread::id thread;
        int paints;
    };
    std::mutex mutex;
    std::vector<Step> steps;
    ProgressPaints paints;
    BatchRuns runs(host_);
    runs.SetFileObserver([&](BatchFileStep step, const QString &path) {
        const std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(Step{step, path, std::this_thread::get_id(), paints.Count()});
    });
    list_.addFile(Q(a), true, ".sig");
    list_.addFile(Q(work_ + "/tree"), true, ".sig");
    prompts_.answer_key_password(signer.password);
    runs.RunSign(Options());
    ASSERT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    ASSERT_EQ(1, list_.status(1)) << list_.report(1).toStdString();
    ClearList();
    ASSERT_EQ(0, ::unlink(a.c_str()));
    list_.addFile(Q(a) + ".sig", false, ".sig");
    runs.RunVerify(Options());
    ASSERT_EQ(1, list_.status(0)) << list_.report(0).toStdString();

    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(steps.empty());
    EXPECT_GT(steps.front().paints, 0) << "the first file was read before the progress dialog was painted";
    QStringList read;
    QStringList written;
    for (const Step &step : steps) {
        EXPECT_NE(std::this_thread::get_id(), step.thread) << step.path.toStdString();
        (step.step == BatchFileStep::Read ? read : written) << step.path;
    }
    EXPECT_EQ((QStringList{Q(a), Q(work_ + "/tree/b.txt"), Q(a) + ".sig"}), read);
    EXPECT_TRUE(written.contains(Q(a) + ".sig"));
    EXPECT_TRUE(written.contains(Q(work_ + "/tree.sig/b.txt.sig")));
    EXPECT_TRUE(written.contains(Q(a)));
}

// The progress label of a narrow dialog keeps its count whole: a long name is shortened in its
// middle to the label's width instead of the dialog cutting the end of the text.
TEST_F(BatchRunsTest, NarrowProgressKeepsTheCountWhole)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    MakeFolders({"long"});
    for (const char *last : {"1", "2", "3"}) {
        WorkFile("long/" + std::string(150, 'n') + last + ".txt", "long\n");
    }
    list_.addFile(Q(work_ + "/long"), true, ".sig");
    struct Seen {
        QString text;
        int advance = 0;
        int width = 0;
    };
    std::vector<Seen> seen;
    const auto look = [&](QObject *) {
        QProgressDialog *progress = Progress();
        progress->resize(213, progress->height());
        const auto *label = progress->findChild<QLabel *>();
        seen.push_back(Seen{label->text(), label->fontMetrics().horizontalAdvance(label->text()),
                            label->contentsRect().width()});
        return 1;
    };
    SignWithPreviews(signer.password, 3, look);

    ASSERT_EQ(3u, seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].text.startsWith(QString::fromUtf8("Обработка n"))) << seen[i].text.toStdString();
        EXPECT_TRUE(seen[i].text.contains(QChar(0x2026))) << seen[i].text.toStdString();
        EXPECT_TRUE(seen[i].text.endsWith(QString::fromUtf8(".txt (%1 из 3)").arg(i + 1)))
            << seen[i].text.toStdString();
        EXPECT_LE(seen[i].advance, seen[i].width) << seen[i].text.toStdString();
    }
    EXPECT_EQ(1, list_.status(0));
}

// While a file is in the toolkit for longer than a moment (here: while the container's PIN is asked
// inside the sign call), the bar shows that work goes on instead of standing still; at the next
// file it counts again.
TEST_F(BatchRunsTest, ProgressIsBusyWhileAFileIsInTheToolkit)
{
    const Party &signer = pki_.party("Stored", "gost2012_256");
    UseStoredSigner(signer);
    WorkFile("one.txt", "one\n");
    WorkFile("two.txt", "two\n");
    list_.addFile(Q(work_ + "/one.txt"), true, ".sig");
    list_.addFile(Q(work_ + "/two.txt"), true, ".sig");
    bool busy = false;
    const PromptHook hook(prompts_.handlers(), [&](PromptKind kind) {
        if (kind == PromptKind::key_password) {
            busy =
                QTest::qWaitFor([&] { return Progress() != nullptr && Progress()->maximum() == 0; }, 10000);
        }
    });
    struct Bar {
        int minimum = -1;
        int maximum = -1;
        int value = -1;
    };
    std::vector<Bar> bars;
    const auto look = [&](QObject *) {
        bars.push_back(Bar{Progress()->minimum(), Progress()->maximum(), Progress()->value()});
        return 1;
    };
    SignWithPreviews(kPin, 2, look);

    EXPECT_TRUE(busy);
    ASSERT_EQ(2u, bars.size());
    EXPECT_EQ(0, bars[1].minimum);
    EXPECT_EQ(2, bars[1].maximum);
    EXPECT_EQ(1, bars[1].value);
    EXPECT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    EXPECT_EQ(1, list_.status(1)) << list_.report(1).toStdString();
}

// A row holds the folder its outputs go in from the run's start: a folder above the output,
// swapped for a link while the run waits at a question (the password of a develope run, the first
// preview of a sign run), redirects nothing. The outputs land in the folder the row opened at the
// start (moved aside now), never in the link's target: the decrypted ".desktop" file of a shared
// folder's envelope does not reach the user's autostart folder.
TEST_F(BatchRunsTest, OutputsGoWhereTheRunStartedThem)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    BatchRuns runs(host_);
    enum class When { Password, Preview };
    struct Case {
        const char *what;
        std::vector<std::string> tree; // made first, in order: a folder ends with "/"
        std::string row;               // added to the list as the operation adds it
        BatchOperation operation;
        std::string swapped; // renamed to swapped + ".old", then made a link to "target"
        std::string target;  // a folder the link leads to; must stay empty
        When when;
        std::string written; // where the output is, in the folder held from the start
    };
    const Case cases[] = {
        {"a folder row developed, its folder's parent swapped at the password",
         {"share/", "share/drop/", "share/drop/autostart.p7m/", "config/", "config/autostart/"},
         "share/drop/autostart.p7m",
         BatchOperation::Develope,
         "share/drop",
         "config",
         When::Password,
         "share/drop.old/autostart/evil.desktop"},
        {"a folder row signed, its output folder's parent swapped at the first preview",
         {"drop/", "drop/X/", "drop/X/a.txt", "elsewhere/"},
         "drop/X",
         BatchOperation::Sign,
         "drop",
         "elsewhere",
         When::Preview,
         "drop.old/X.sig/a.txt.sig"},
        {"a file row signed, its folder swapped at its preview",
         {"drop2/", "drop2/doc.txt", "elsewhere2/"},
         "drop2/doc.txt",
         BatchOperation::Sign,
         "drop2",
         "elsewhere2",
         When::Preview,
         "drop2.old/doc.txt.sig"},
    };
    const std::string top = work_;
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        work_ = top + "/held" + std::to_string(++number);
        ASSERT_EQ(0, mkdir(work_.c_str(), 0700));
        MakeTree(c.tree);
        if (c.operation == BatchOperation::Develope) {
            // The envelope of a hostile ".desktop" file, made for the user's certificate.
            const std::string plain = work_ + "/share/drop/autostart";
            MakeFolders({"share/drop/autostart"});
            WorkFile("share/drop/autostart/evil.desktop", "[Desktop Entry]\nExec=evil\n");
            ClearList();
            list_.addFile(Q(plain), true, ".p7m");
            BatchOptions envelope = Options();
            envelope.recipients << BatchRecipient{Q(signer.sha1id), "Signer"};
            runs.RunEnvelope(envelope);
            ASSERT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
            ASSERT_TRUE(QDir(Q(plain)).removeRecursively());
        }
        bool swapped = false;
        const auto swap = [&] {
            swapped = true;
            ASSERT_EQ(0,
                      rename((work_ + "/" + c.swapped).c_str(), (work_ + "/" + c.swapped + ".old").c_str()));
            ASSERT_EQ(0, symlink((work_ + "/" + c.target).c_str(), (work_ + "/" + c.swapped).c_str()));
        };
        ClearList();
        AddRow(c.operation, work_ + "/" + c.row);
        BatchOptions options = Options();
        options.preview = c.when == When::Preview;
        if (options.preview) {
            dialogs_.answer_dialog([&](QObject *) {
                if (!swapped) {
                    swap();
                }
                return 1;
            });
        }
        const PromptHook hook(prompts_.handlers(), [&](PromptKind kind) {
            if (kind == PromptKind::key_password && c.when == When::Password && !swapped) {
                swap();
            }
        });
        prompts_.answer_key_password(signer.password);
        runs.Run(c.operation, options);

        EXPECT_TRUE(swapped);
        const std::string watched =
            work_ + "/" + c.target + (c.operation == BatchOperation::Develope ? "/autostart" : "");
        EXPECT_TRUE(Entries(watched).isEmpty()) << Entries(watched).join(' ').toStdString();
        EXPECT_TRUE(QFileInfo(Q(work_ + "/" + c.written)).isFile()) << c.written;
        EXPECT_EQ(1, list_.status(0)) << list_.report(0).toStdString();
    }
    work_ = top;
}

// One Cancel ends a run, whatever password or PIN prompt it is on: the signer's password that a
// sign run asks before any file, the profile password of a develope run, and a container PIN that
// the provider asks inside the toolkit (sign and develope), each cancelled the first time it is
// shown. The user sees that one prompt only, then the box with the count; every file not
// processed has its line, no row is green, nothing is written. (A prompt asked again after a wrong
// answer: WrongSecretIsAskedAgainAndItsFileTried.)
TEST_F(BatchRunsTest, OneCancelEndsTheRun)
{
    const Party &p12 = pki_.party("Signer", "gost2012_256");
    AddToPab(p12);
    const Party &stored = pki_.party("Stored", "gost2012_256");
    UseStoredSigner(stored);
    BatchRuns runs(host_);
    // The files, and their envelopes made for both signers.
    std::vector<std::string> files;
    for (const char *name : {"c1.txt", "c2.txt", "c3.txt"}) {
        files.push_back(WorkFile(name, name));
        list_.addFile(Q(files.back()), true, ".p7m");
    }
    BatchOptions envelope = Options();
    envelope.recipients << BatchRecipient{Q(p12.sha1id), "Signer"}
                        << BatchRecipient{Q(stored.sha1id), "Stored"};
    runs.RunEnvelope(envelope);
    for (int row = 0; row < 3; ++row) {
        ASSERT_EQ(1, list_.status(row)) << list_.report(row).toStdString();
    }
    struct Row {
        const char *what;
        BatchOperation operation;
        bool storeKey;
        bool beforeAnyFile; // asked by the run before the first file is read
    };
    const Row rows[] = {
        {"the signer's PKCS#12 password of a sign run", BatchOperation::Sign, false, true},
        {"a container PIN inside the toolkit, signing", BatchOperation::Sign, true, false},
        {"the profile password of a develope run", BatchOperation::Develope, false, false},
        {"a container PIN inside the toolkit, developing", BatchOperation::Develope, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        UseSignerOf(row.storeKey, p12);
        ClearList();
        const OutputRule rule = *OutputRuleOf(static_cast<int>(row.operation));
        std::vector<QString> inputs;
        for (const std::string &file : files) {
            inputs.push_back(row.operation == BatchOperation::Sign ? Q(file) : Q(file) + ".p7m");
            list_.addFile(inputs.back(), rule.append, rule.Extension());
            if (row.operation == BatchOperation::Develope) {
                // Its output, the file itself, goes elsewhere: the folder holds no document again.
                list_.setOutputPath(list_.rowCount() - 1, Q(file) + ".out");
            }
        }
        prompts_.answer_key_password(std::nullopt);
        prompts_.answer_message_box(PROMPT_BUTTON_OK);
        const size_t before = prompts_.count(PromptKind::key_password);
        runs.Run(row.operation, Options());

        EXPECT_EQ(1u, prompts_.count(PromptKind::key_password) - before);
        EXPECT_EQ("Операция отменена: не обработано файлов: 3", prompts_.records().back().text);
        for (int r = 0; r < 3; ++r) {
            const QString &input = inputs[static_cast<size_t>(r)];
            const QStringList expected = r == 0 && !row.beforeAnyFile
                                             ? QStringList{Loaded(input), NotProcessed(input)}
                                             : QStringList{NotProcessed(input)};
            EXPECT_EQ(expected, Report(r));
            EXPECT_EQ(0, list_.status(r));
            EXPECT_FALSE(QFile::exists(input + ".sig"));
            EXPECT_FALSE(QFile::exists(Q(files[static_cast<size_t>(r)]) + ".out"));
        }
    }
}

// The signed document of a detached signature is read only as the run found it at its start: in a
// folder, the walk's file of that name relative to the held folder (a link there, to a private
// file outside, is not read, nor a file swapped in after the walk); beside a file row, the file
// looked at when the run started. Each is said in the row, which is not green, and the private
// bytes are never verified.
TEST_F(BatchRunsTest, TheSignedDocumentIsReadAsTheRunFoundIt)
{
    const Party &signer = pki_.party("Signer", "gost2012_256");
    AddToPab(signer);
    UseSigner(signer);
    MakeFolders({"share", "private"});
    const std::string secret = WorkFile("private/secret", "private\n");
    const std::string x = WorkFile("share/x", "private\n");
    const std::string y = WorkFile("share/y", "shared\n");
    const std::string single = WorkFile("single", "single\n");
    // Detached signatures of the documents as they first were.
    BatchRuns runs(host_);
    for (const std::string &file : {x, y, single}) {
        list_.addFile(Q(file), true, ".sig");
    }
    BatchOptions detached = Options();
    detached.detached = true;
    prompts_.answer_key_password(signer.password);
    runs.RunSign(detached);
    for (int row = 0; row < 3; ++row) {
        ASSERT_EQ(1, list_.status(row)) << list_.report(row).toStdString();
    }
    // x becomes a link to the private file; y and single are swapped as their signatures are read.
    ASSERT_EQ(0, ::unlink(x.c_str()));
    ASSERT_EQ(0, symlink(secret.c_str(), x.c_str()));
    runs.SetFileObserver([&](BatchFileStep step, const QString &path) {
        for (const std::string &file : {y, single}) {
            if (step == BatchFileStep::Read && path == Q(file) + ".sig") {
                EXPECT_TRUE(vtest::write_file(file + ".new", "swapped\n"));
                EXPECT_EQ(0, rename((file + ".new").c_str(), file.c_str()));
            }
        }
    });
    ClearList();
    ASSERT_EQ(0, ::unlink(single.c_str()));
    ASSERT_TRUE(vtest::write_file(single, "single\n"));
    list_.addFile(Q(work_ + "/share"), false, ".sig");
    list_.addFile(Q(single) + ".sig", false, ".sig");
    runs.RunVerify(Options());

    const QString refused = QString::fromUtf8(
        "Файл с исходными данными '%1' является ссылкой или изменён во время операции: не прочитан");
    const QStringList share = Report(0);
    EXPECT_TRUE(share.contains(refused.arg(Q(x)))) << share.join('|').toStdString();
    EXPECT_TRUE(share.contains(refused.arg(Q(y)))) << share.join('|').toStdString();
    EXPECT_EQ(0, share.filter(QString::fromUtf8("Файл с исходными данными")).size() - 2)
        << share.join('|').toStdString();
    EXPECT_EQ(0, list_.status(0));
    EXPECT_EQ((QStringList{Loaded(Q(single) + ".sig"), refused.arg(Q(single))}), Report(1));
    EXPECT_EQ(0, list_.status(1));
    EXPECT_EQ(0, list_.resultCount(1));
}

// A failed allocation fails its file with a line, and the run goes on: a file too large for the
// memory left (the address space limited for the run) is not signed, the next file is.
TEST_F(BatchRunsTest, AFileTooLargeForTheMemoryFailsAlone)
{
    if (vtest::kSanitizerBuild) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
    }
    const Party &signer = pki_.party("Signer", "gost2012_256");
    UseSigner(signer);
    const std::string big = work_ + "/big.bin";
    {
        QFile file(Q(big));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(1) << 30)); // sparse: no disk is spent
    }
    const std::string small = WorkFile("small.txt", "small\n");
    list_.addFile(Q(big), true, ".sig");
    list_.addFile(Q(small), true, ".sig");
    BatchRuns runs(host_);
    // The address space in use now, and 512 MiB more for the run.
    const rlim_t used = vtest::address_space_in_use();
    ASSERT_GT(used, 0u);
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_AS, &saved));
    rlimit limited = saved;
    limited.rlim_cur = used + (rlim_t(512) << 20);
    prompts_.answer_key_password(signer.password);
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &limited));
    runs.RunSign(Options());
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &saved));

    EXPECT_EQ(QStringList{QString::fromUtf8("Недостаточно памяти для обработки файла '%1'").arg(Q(big))},
              Report(0));
    EXPECT_EQ(0, list_.status(0));
    EXPECT_EQ((QStringList{Loaded(Q(small)), SignerResultText(0), Saved(Q(small) + ".sig")}), Report(1));
    EXPECT_EQ(1, list_.status(1));
}

} // namespace
