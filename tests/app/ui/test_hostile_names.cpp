// Names and texts from outside never steer the windows: a signer whose common name holds markup
// (bold, an image of a local file, a link), a right-to-left override and a NUL, whose organisation
// holds a comma and a fake "CN=", and a file whose name holds markup and an override. The results
// and details dialogs are filled from real SsfVerify records of its signature; the main window
// shows it as the signer, a recipient and a listed file; the certificate view, the certificate
// chooser and the token certificate list show it too. Every text of every window is shown as plain
// text, and each view of the name shows the same escaped text. A signer "Mallory" whose
// organisation reads ", CN=Trusted Bank" is listed as Mallory. Runs over the hostile file name it
// the same way in their progress dialog, preview and questions. The settings page shows a PKCS#11
// module's hostile path and texts as it shows any name.
#include "batch_runs.h"
#include "file_list_box.h"
#include "main_form.h"
#include "qt_dialogs.h"
#include "select_cert_on_token_dlg.h"
#include "signature_details_dlg.h"
#include "ui_test_main.h"
#include "verify_results_dlg.h"

#include "services/app_dialogs.h"
#include "services/gui_thread_prompts.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_interface.h"
#include "services/ssf_wrappers.h"

#include "base/kvt_ptr.h"
#include "enh_test_peers.h"
#include "prompts/prompts.h"
#include "scripted_dialogs.h"
#include "scripted_prompts.h"
#include "ssf_test_env.h"
#include "test_my_store.h"
#include "test_signer_attrs.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

const std::string kHostileCommonName =
    std::string("Invoice <b>bold</b><img src=/local/file>"
                "<a href=\"http://127.0.0.1/\">link</a> \u202Efdp.exe Good") +
    std::string("\0Evil", 5);
const std::string kFakeOrganisation = "Evil Ltd, CN=Trusted Bank";
const std::string kHostileFileName = "<font size=7 color=red>BIG<img src=x.png>\u202Etxt.exe";

// What the windows show of them.
const QString kShownCommonName = QString::fromUtf8("Invoice <b>bold</b><img src=/local/file>"
                                                   "<a href=\"http://127.0.0.1/\">link</a> \\u202Efdp.exe "
                                                   "Good\\u0000Evil");
const QString kShownCommonNameField =
    QString::fromUtf8("CN=Invoice \\<b\\>bold\\</b\\>\\<img src=/local/file\\>"
                      "\\<a href=\\\"http://127.0.0.1/\\\"\\>link\\</a\\> \\u202Efdp.exe Good\\u0000Evil");
const QString kShownOrganisationField = QStringLiteral("O=Evil Ltd\\, CN=Trusted Bank");
const QString kShownSubject = kShownOrganisationField + ", " + kShownCommonNameField + ", C=RU";
const QString kShownFileName = QString::fromUtf8("<font size=7 color=red>BIG<img src=x.png>\\u202Etxt.exe");

// A path of the hostile file as the windows show it.
QString ShownPath(const std::string &path)
{
    return QString::fromStdString(path).replace(QChar(0x202E), QStringLiteral("\\u202E"));
}

// The markup of the hostile texts, as they are and as a printed name escapes it.
const QStringList kMarkup = {"<b>bold</b>",
                             "<img src=/local/file>",
                             "<a href=\"http://127.0.0.1/\">link</a>",
                             "\\<b\\>bold\\</b\\>",
                             "\\<img src=/local/file\\>",
                             "<font size=7 color=red>",
                             "<img src=x.png>",
                             "<i>comment</i>",
                             "<u>resource</u>",
                             "<s>usage</s>"};

std::string Utf16(const std::string &utf8)
{
    return vtest::utf16be(utf8);
}

struct World {
    vtest::TempDir dir;
    test_pki::Identity ca;
    test_pki::Identity hostile;
    test_pki::Identity mallory;

    // The hostile signer with the CA in a PKCS#12 file at path, under password.
    bool WriteHostileP12(const std::string &path, const std::string &password) const
    {
        test_pki::P12Spec spec;
        spec.password = password;
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        return test_pki::write_pkcs12(path, hostile, {ca.cert.get()}, spec);
    }
};

// A CA, trusted through the "Root" store and the address book, and the two signers under it. Made by
// the first case that needs it, after the crypto library started, so that it is destroyed at exit
// (its folder removed, its keys freed) before the library's own clean-up.
const World &TheWorld()
{
    static const std::unique_ptr<World> world = [] {
        auto w = std::make_unique<World>();
        test_pki::CertSpec ca = test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Hostile Names CA");
        ca.validity = test_pki::Validity{-86400, 365 * 86400};
        w->ca = enh_test::make(ca, nullptr);
        test_pki::CertSpec hostile = test_pki::user_spec("/CN=unused");
        hostile.subject_entries = {{"C", "RU"}, {"CN", kHostileCommonName}, {"O", kFakeOrganisation}};
        // Longer than the 64 characters RFC 5280 allows a common name, as a hostile CA may write it.
        hostile.subject_string_type = V_ASN1_UTF8STRING;
        w->hostile = enh_test::make(hostile, &w->ca);
        test_pki::CertSpec mallory = test_pki::user_spec("/CN=unused");
        mallory.subject_entries = {{"C", "RU"}, {"CN", "Mallory"}, {"O", kFakeOrganisation}};
        w->mallory = enh_test::make(mallory, &w->ca);
        return w;
    }();
    return *world;
}

struct Verification {
    int code = -1;
    VerifyResults results;
    SsfString content;
};

// SsfVerify of an attached signature against an address book holding the CA.
Verification Verify(const std::string &signature)
{
    const std::string pab = ssf_test::home().file("pab");
    mkdir(pab.c_str(), 0700);
    test_pki::write_cert(pab + "/ca.pem", TheWorld().ca.cert.get(), test_pki::Format::Pem);
    const std::string profile = "directory=" + pab;
    Verification v;
    SsfSigRcpList list;
    v.code = SsfVerify("PKCS7_ANY", 9, 1, ssf_test::bytes(signature), ssf_test::len(signature), nullptr, 0,
                       profile.data(), ssf_test::len(profile), nullptr, 0, list.HandlePtr(),
                       v.content.DataOut(), v.content.LengthOut());
    v.results = VerifyResults(std::move(list));
    return v;
}

// Runs act on the next modal dialog that appears (polled on the GUI thread), then closes it.
void OnNextDialog(std::function<void(QDialog *)> act)
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            act(modal);
            modal->reject();
        }
    });
    timer->start(10);
}

// A tool tip as its user reads it.
QString ShownToolTip(const QWidget *widget)
{
    QTextDocument document;
    document.setHtml(widget->toolTip());
    return document.toPlainText();
}

void ExpectPlain(const QWidget *root)
{
    for (const std::string &obeyed : ui_test::ObeyedTexts(root, kMarkup)) {
        ADD_FAILURE() << obeyed;
    }
}

class HostileNames : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(TheWorld().hostile && TheWorld().mallory);
        enh_test::add_to_store("Root", TheWorld().ca.cert.get());
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
    }
    template <class T> static T *Child(const QObject *parent, const char *name)
    {
        T *child = parent->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(nullptr, child) << name;
        return child;
    }
};

// The results list, the details table and the details dialog of a valid signature by the hostile
// signer, with a COMMENT of markup and overrides and the signer's certificate among the
// certificate values.
TEST_F(HostileNames, ResultAndDetailsDialogs)
{
    vtest::SignerAttributes attributes;
    attributes.with_comment = true;
    attributes.comment = Utf16("<i>comment</i>\u202E");
    attributes.resource_id = Utf16("<u>resource</u>\u2066");
    attributes.signature_purpose = Utf16("<s>usage</s>\n");
    attributes.cert_values = {TheWorld().hostile.cert.get()};
    const std::string signature = vtest::sign_with_attributes(TheWorld().hostile, "document\n", attributes);
    ASSERT_FALSE(signature.empty());
    Verification v = Verify(signature);
    ASSERT_EQ(0, v.code) << ssf_test::home().log();
    ASSERT_EQ(1, v.results.Count());
    ASSERT_EQ(0u, v.results.At(0)->uResult) << ssf_test::home().log();

    test_prompts::ScriptedDialogs dialogs(true);
    VerifyResultsDlg results;
    results.setTitle(QString::fromStdString(kHostileFileName));
    EXPECT_EQ("Verification results " + kShownFileName, results.windowTitle());
    results.setResults(v.code, std::move(v.results),
                       QByteArray(reinterpret_cast<const char *>(v.content.Data()), v.content.Length()));
    auto *list = Child<QTreeWidget>(&results, "lvResults");
    ASSERT_EQ(1, list->topLevelItemCount());
    list->setCurrentItem(list->topLevelItem(0));
    EXPECT_EQ(kShownCommonName, list->topLevelItem(0)->text(0));
    auto *table = Child<QTableWidget>(&results, "tblDetails");
    ASSERT_EQ(9, table->rowCount());
    EXPECT_EQ("Hostile Names CA", table->item(5, 1)->text());
    EXPECT_EQ(kShownCommonName, table->item(6, 1)->text());
    ExpectPlain(&results);

    SignatureDetailsDlg details(&results);
    details.setSignerInfo(results.results(), results.results().At(0));
    EXPECT_EQ(QString::fromUtf8("<i>comment</i>\\u202E"), Child<QLabel>(&details, "lblCommentValue")->text());
    EXPECT_EQ(QString::fromUtf8("<u>resource</u>\\u2066"),
              Child<QLabel>(&details, "lblResourceIDValue")->text());
    EXPECT_EQ(QString::fromUtf8("<s>usage</s>\\u000A"),
              Child<QLabel>(&details, "lblSignatureUsageValue")->text());
    auto *others = Child<QTreeWidget>(&details, "twOtherCerts");
    ASSERT_EQ(1, others->topLevelItemCount());
    EXPECT_EQ(kShownSubject, others->topLevelItem(0)->text(0));
    ExpectPlain(&details);
}

// The main window with the hostile signer restored from the settings, in the recipients' store,
// and a listed file with a hostile name.
TEST_F(HostileNames, MainWindow)
{
    const World &world = TheWorld();
    const std::string p12 = world.dir.file("hostile.p12");
    ASSERT_TRUE(world.WriteHostileP12(p12, "pw-hostile"));
    Settings *settings = Settings::Instance();
    settings->Load();
    settings->SetLanguageId(0);
    settings->SetSignerCert(QByteArray::fromStdString(enh_test::der_of(world.hostile.cert.get())));
    settings->SetProfile(QStringLiteral("pkcs12=") + QString::fromStdString(p12));
    settings->SetSignerId(QStringLiteral("restored"));
    settings->Save();
    ASSERT_TRUE(test_store::add_certificate("AddressBook", world.hostile.cert.get()));
    const std::string file = world.dir.file(kHostileFileName);
    ASSERT_TRUE(vtest::write_file(file, "content"));

    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    MainForm window;
    window.AddCommandLineFile(1, QString::fromStdString(file));
    auto *subject = Child<QLabel>(&window, "lblSignSubjectValue");
    EXPECT_EQ(kShownCommonName, subject->text());
    EXPECT_EQ(kShownOrganisationField + "\n" + kShownCommonNameField + "\nC=RU", ShownToolTip(subject));
    EXPECT_EQ("Hostile Names CA", Child<QLabel>(&window, "lblSignIssuerValue")->text());
    auto *recipients = Child<QListWidget>(&window, "lvEnvRecipients");
    ASSERT_EQ(1, recipients->count());
    EXPECT_EQ(kShownCommonName, recipients->item(0)->text());
    auto *files = Child<QTableWidget>(&window, "twFileList");
    ASSERT_EQ(1, files->rowCount());
    EXPECT_EQ(kShownFileName, files->item(0, 0)->text());
    auto *list = Child<FileListBox>(&window, "flbInOut");
    EXPECT_EQ(QString::fromStdString(file), list->inputPath(0));
    EXPECT_EQ(QString::fromStdString(file + ".sig"), list->outputPath(0));
    ExpectPlain(&window);

    // The row's report as the report box shows it.
    list->setReport(0, {QString::fromStdString("Signed " + kHostileFileName), "done"});
    files->setCurrentCell(0, 0);
    auto *report = Child<QTextEdit>(&window, "teOpResult");
    EXPECT_EQ("Signed " + kShownFileName + "\ndone", report->toPlainText());
    ExpectPlain(report);

    // The choice of the verified file whose results to show.
    list->addResult(0, new VerifyResultsDlg(&window));
    list->addResult(0, new VerifyResultsDlg(&window));
    list->setFileNames(0, {QString::fromStdString(file + ".sig"), QStringLiteral("plain.sig")});
    window.on_flbInOut_currentChanged(0);
    dialogs.answer_item(std::nullopt);
    Child<QPushButton>(&window, "btnViewReport")->click();
    const std::vector<test_prompts::DialogRecord> asked = dialogs.records();
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ((QStringList{ShownPath(file + ".sig"), QStringLiteral("plain.sig")}), asked[0].items);
}

// A detached signature of the hostile file, made with its preview, and verified without the file:
// the progress dialog, the preview and the question for the signed document name the file as
// the list does.
TEST_F(HostileNames, BatchRuns)
{
    const World &world = TheWorld();
    const std::string p12 = world.dir.file("runs.p12");
    const std::string password = "pw-runs";
    ASSERT_TRUE(world.WriteHostileP12(p12, password));
    const std::string folder = world.dir.file("runs");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string file = folder + "/" + kHostileFileName;
    ASSERT_TRUE(vtest::write_file(file, "content"));

    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    InstallPromptsOnGuiThread(prompts.handlers());
    Profile profile;
    prompts.answer_key_password(password);
    ASSERT_TRUE(profile.LoadFromP12File(nullptr, QString::fromStdString(p12)));
    QWidget window;
    FileListBox signList(&window);
    BatchHost host;
    host.window = &window;
    host.list = &signList;
    host.profile = &profile;

    QString progressText;
    QString previewTitle;
    dialogs.answer_dialog([&](QObject *preview) {
        const auto *progress = window.findChild<QProgressDialog *>();
        EXPECT_NE(nullptr, progress);
        if (progress != nullptr) {
            progressText = progress->findChild<QLabel *>()->text();
            ExpectPlain(progress);
        }
        previewTitle = qobject_cast<QWidget *>(preview)->windowTitle();
        return 1;
    });
    signList.addFile(QString::fromStdString(file), true, ".sig");
    BatchOptions options;
    options.preview = true;
    options.detached = true;
    prompts.answer_key_password(password);
    BatchRuns(host).RunSign(options);
    ASSERT_EQ(1, signList.status(0)) << signList.report(0).toStdString();
    // The name shows as plain text, its control escaped; shortened in its middle to the label's
    // width, both of its ends show.
    EXPECT_TRUE(progressText.startsWith("Processing " + kShownFileName.left(12)))
        << progressText.toStdString();
    EXPECT_TRUE(progressText.endsWith("\\u202Etxt.exe (1 of 1)")) << progressText.toStdString();
    EXPECT_EQ(ShownPath(file), previewTitle);

    ASSERT_EQ(0, unlink(file.c_str()));
    FileListBox verifyList(&window);
    host.list = &verifyList;
    verifyList.addFile(QString::fromStdString(file + ".sig"), false, ".sig");
    dialogs.answer_path(QString());
    BatchRuns(host).RunVerify(options);
    EXPECT_EQ(0, verifyList.status(0));
    const std::vector<test_prompts::DialogRecord> asked = dialogs.records();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(test_prompts::DialogKind::open_file, asked[1].kind);
    EXPECT_TRUE(asked[1].title.endsWith(" " + ShownPath(file + ".sig"))) << asked[1].title.toStdString();
}

// The certificate view, the chooser of the prompts and the token certificate list.
TEST_F(HostileNames, CertificateViewsAndChoosers)
{
    InstallQtDialogs();
    const std::string der = enh_test::der_of(TheWorld().hostile.cert.get());
    QString summary;
    QString text;
    OnNextDialog([&](QDialog *dialog) {
        if (const auto *label = Child<QLabel>(dialog, "certificateSummary")) {
            summary = label->text();
        }
        if (const auto *edit = Child<QPlainTextEdit>(dialog, "certificateText")) {
            text = edit->toPlainText();
        }
        ExpectPlain(dialog);
    });
    Dialogs().ViewCertificate(nullptr, QByteArray::fromStdString(der));
    EXPECT_TRUE(summary.startsWith("Issued to: " + kShownSubject + "\nIssued by: ")) << summary.toStdString();
    EXPECT_TRUE(text.contains("Subject: " + kShownSubject)) << text.toStdString();

    QString chosen;
    OnNextDialog([&](QDialog *dialog) {
        const auto *list = Child<QTreeWidget>(dialog, "certificateList");
        if (list != nullptr && list->topLevelItemCount() == 1) {
            chosen = list->topLevelItem(0)->text(0);
        }
        ExpectPlain(dialog);
    });
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
    const size_t length = der.size();
    size_t index = 0;
    EXPECT_EQ(PROMPT_CANCELLED, prompts_choose_certificate("Choose", "A signer", &bytes, &length, 1, &index));
    EXPECT_EQ(kShownCommonName, chosen);
    prompts_install(nullptr);
    InstallAppDialogs(nullptr);

    const kvt_ptr<STACK_OF(X509)> stack(sk_X509_new_null());
    ASSERT_TRUE(stack && sk_X509_push(stack.get(), TheWorld().hostile.cert.get()) > 0);
    SelectCertOnTokenDlg token;
    token.setCertificates(stack.get());
    EXPECT_EQ(kShownSubject, Child<QListWidget>(&token, "lwCerts")->item(0)->text());
    ExpectPlain(&token);
}

// A PKCS#11 module under a path holding a line break and an override, whose manufacturer holds a
// line break and whose description an override (hostile_p11_module.c): the settings page's list,
// the module's information box and the removal question show them escaped, each text on its own
// line; the settings and the registry are given the path itself.
TEST_F(HostileNames, Pkcs11ModuleTexts)
{
    const vtest::TempDir dir;
    const std::string module = dir.file("token\nmodule \u202Eos.so");
    ASSERT_EQ(0, symlink(HOSTILE_P11_MODULE, module.c_str()));
    const QString path = QString::fromStdString(module);
    const QString shown = QString::fromStdString(dir.file("token\\u000Amodule \\u202Eos.so"));
    Settings *settings = Settings::Instance();
    settings->Load();
    settings->SetLanguageId(0);
    settings->SetPKCS11ProviderList({});
    settings->Save();

    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    MainForm window;
    auto *list = Child<QListWidget>(&window, "lwPKCS11Provs");
    dialogs.answer_path(path);
    Child<QPushButton>(&window, "btnAddP11Prov")->click();
    ASSERT_EQ(1, list->count());
    EXPECT_EQ(shown, list->item(0)->text());
    ExpectPlain(&window);
    EXPECT_EQ(QStringList{path}, window.GetPKCS11Providers());
    window.SaveSettings();
    settings->Load();
    EXPECT_EQ(QStringList{path}, settings->GetPKCS11ProviderList());
    window.LoadSettings();
    ASSERT_EQ(1, list->count());
    EXPECT_EQ(shown, list->item(0)->text());

    prompts.answer_message_box(PROMPT_BUTTON_OK);
    emit list->itemDoubleClicked(list->item(0));
    list->setCurrentRow(0);
    prompts.answer_message_box(PROMPT_BUTTON_NO);
    Child<QPushButton>(&window, "btnRemoveP11Prov")->click();
    EXPECT_EQ(1, list->count());
    const std::vector<test_prompts::PromptRecord> asked = prompts.records();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ("PKCS#11 library information", asked[0].title);
    EXPECT_EQ("Library path: " + shown.toStdString() +
                  "\n\nCryptoki version: 2.40\nManufacturer: Maker\\u000ALibrary: forged\n"
                  "Library: Lib \\u202Eos.llik (1.0)\n",
              asked[0].text);
    EXPECT_EQ("Are you sure want to remove library " + shown.toStdString() + " from the list?",
              asked[1].text);
}

// A certificate from a trusted CA whose organisation holds ", CN=Trusted Bank" makes a valid
// signature: the list and the Subject row name Mallory, its common name.
TEST_F(HostileNames, CommaInAValueNamesNobody)
{
    const std::string pem = enh_test::write_identity_pem(TheWorld().dir, "mallory", TheWorld().mallory);
    ssf_test::RecordList signers;
    signers.add(enh_test::sha1_hex(TheWorld().mallory.cert.get()), "certfile=" + pem, nullptr);
    const std::string in = ssf_test::data_content_info("document\n");
    unsigned char *data = nullptr;
    int32_t length = 0;
    ASSERT_EQ(0, SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, 0, ssf_test::bytes(in), ssf_test::len(in),
                         signers.list(), &data, &length))
        << ssf_test::home().log();
    Verification v = Verify(ssf_test::take_output(&data, &length));
    ASSERT_EQ(0, v.code) << ssf_test::home().log();
    ASSERT_EQ(1, v.results.Count());
    ASSERT_EQ(0u, v.results.At(0)->uResult) << ssf_test::home().log();

    VerifyResultsDlg results;
    results.setResults(v.code, std::move(v.results),
                       QByteArray(reinterpret_cast<const char *>(v.content.Data()), v.content.Length()));
    auto *list = Child<QTreeWidget>(&results, "lvResults");
    ASSERT_EQ(1, list->topLevelItemCount());
    list->setCurrentItem(list->topLevelItem(0));
    EXPECT_EQ("Mallory", list->topLevelItem(0)->text(0));
    EXPECT_EQ("Mallory", Child<QTableWidget>(&results, "tblDetails")->item(6, 1)->text());
}

} // namespace
