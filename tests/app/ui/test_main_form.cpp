// The main window, offscreen, with the real toolkit and every question answered by the strict
// scripted doubles: the menus and the close question, the certificate page (its buttons, valid and
// invalid signatures, a missing file), the signer panel's colours, the recipients outside their
// validity, the output-name rule per tab, the command line's file, the report of a row with two
// results, the time-stamp dialog, the PKCS#11 list, the About text, a language switch there and
// back, and what the window saves and logs when it ends.
#include "main_form.h"

#include "file_list_box.h"
#include "file_name_edit.h"
#include "scripted_dialogs.h"
#include "scripted_prompts.h"
#include "services/keyring.h"
#include "services/settings.h"
#include "services/ssf_interface.h"
#include "ssf_test_env.h"
#include "test_my_store.h"
#include "test_pki.h"
#include "test_process.h"
#include "trace_log.h"
#include "ui_test_main.h"
#include "verify_results_dlg.h"
#include "wincrypt/wincrypt.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

using test_prompts::DialogKind;
using test_prompts::PromptKind;

void AddCertificate(const char *store, X509 *cert)
{
    EXPECT_TRUE(test_store::add_certificate(store, cert)) << store;
}

QString SettingsFile()
{
    return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/Orvane-Soft/Velumark.conf");
}

// One key of the settings file as it is now.
QVariant Stored(const char *key)
{
    QSettings file(SettingsFile(), QSettings::IniFormat);
    return file.value(QString::fromLatin1(key));
}

class WindowTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        QFile::remove(SettingsFile());
        // English unless a test says otherwise: the texts compared are the source texts.
        UseLanguage(0);
    }

    // The language of the settings, installed as the program's start-up does before the window.
    static void UseLanguage(int id)
    {
        Settings *settings = Settings::Instance();
        settings->Load();
        settings->SetLanguageId(id);
        settings->Save();
        settings->Load();
    }

    // The signer of the settings, restored by the window's profile ("pkcs12=" and its file).
    void StoreSigner(const ssf_test::Party &party)
    {
        Settings *settings = Settings::Instance();
        const std::string der = test_pki::to_der(party.id.cert.get());
        settings->SetSignerCert(QByteArray::fromStdString(der));
        settings->SetProfile(QStringLiteral("pkcs12=") + QString::fromStdString(party.p12));
        settings->SetSignerId(QStringLiteral("restored"));
        settings->Save();
    }

    std::unique_ptr<MainForm> Make()
    {
        auto window = std::make_unique<MainForm>();
        return window;
    }

    template <class T> static T *Find(QObject *window, const char *name)
    {
        T *child = window->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(nullptr, child) << name;
        return child;
    }

    static QColor TextColour(QLabel *label) { return label->palette().color(QPalette::WindowText); }

    vtest::TempDir dir_;
    ssf_test::Pki pki_{dir_.path()};
};

struct FormObject {
    const char *name;
    const char *className;
    bool shown; // not hidden by the window
};

const FormObject kObjects[] = {
    {"widget", "QWidget", true},
    {"tbwActions", "QTabWidget", true},
    {"flbInOut", "FileListBox", true},
    {"gbDetails", "QGroupBox", true},
    {"lblOutFile", "QLabel", true},
    {"fneOutFile", "FileNameEdit", true},
    {"lblOpResult", "QLabel", true},
    {"teOpResult", "QTextEdit", true},
    {"btnOpenDoc", "QPushButton", false},
    {"btnViewReport", "QPushButton", true},
    {"btnSignMakeSignature", "QPushButton", true},
    {"btnVerifySignature", "QPushButton", true},
    {"btnEnvelop", "QPushButton", true},
    {"btnDevelop", "QPushButton", true},
    {"cbPreview", "QCheckBox", true},
    {"gbSignerCert", "QGroupBox", true},
    {"lblSignSubjectValue", "QLabel", true},
    {"lblSignIssuerValue", "QLabel", true},
    {"lblValidFromValue", "QLabel", true},
    {"lblValidToValue", "QLabel", true},
    {"btnSignSelectCert", "QPushButton", true},
    {"btnSignViewCert", "QPushButton", true},
    {"gbPABDirName", "QGroupBox", false},
    {"fnePAB", "FileNameEdit", true},
    {"bgSignSignatureProps", "QGroupBox", true},
    {"rbSignAttachedFirst", "QRadioButton", true},
    {"rbSignAttachedSecond", "QRadioButton", true},
    {"rbSignDetached", "QRadioButton", true},
    {"line", "QFrame", true},
    {"cboSignatureFormat", "QComboBox", true},
    {"line1", "QFrame", false},
    {"cbSignIncCerts", "QCheckBox", false},
    {"gbEnvRecipients", "QGroupBox", true},
    {"lvEnvRecipients", "QListWidget", true},
    {"lblStore", "QLabel", true},
    {"cboStorage", "QComboBox", true},
    {"btnImportCert", "QPushButton", false},
    {"fneVerCACert", "FileNameEdit", true},
    {"btnVerCertViewCACert", "QPushButton", true},
    {"fneVerClientCert", "FileNameEdit", true},
    {"btnVerCertViewClientCert", "QPushButton", true},
    {"btnVerifyCertificate", "QPushButton", true},
    {"pgProfile", "QWidget", false},
    {"edtProfileFileName", "QLineEdit", true},
    {"edtPABDirName", "QLineEdit", true},
    {"btnProfileApply", "QPushButton", true},
    {"cboLanguage", "QComboBox", true},
    {"edtTSA", "QLineEdit", true},
    {"btnChangeTSA", "QPushButton", true},
    {"gbOCSPAddress", "QGroupBox", false},
    {"edtOCSP", "QLineEdit", true},
    {"btnChangeOCSP", "QPushButton", true},
    {"btnSettingsApply", "QPushButton", true},
    {"lwPKCS11Provs", "QListWidget", true},
    {"btnAddP11Prov", "QPushButton", true},
    {"btnRemoveP11Prov", "QPushButton", true},
    {"MenuBar", "QMenuBar", true},
};

// Every object the window and its callers reach by name, with its class and whether the window
// hides it; the store names are the same in every language; settings, profile and store texts.
TEST_F(WindowTest, FormObjects)
{
    UseLanguage(1);
    auto window = Make();
    EXPECT_EQ(QStringLiteral("Файлы"), Find<QTabWidget>(window.get(), "tbwActions")->tabText(0));
    for (const FormObject &object : kObjects) {
        SCOPED_TRACE(object.name);
        auto *widget = window->findChild<QWidget *>(QString::fromLatin1(object.name));
        ASSERT_NE(nullptr, widget);
        EXPECT_STREQ(object.className, widget->metaObject()->className());
        EXPECT_EQ(object.shown, !widget->isHidden());
    }
    auto *store = Find<QComboBox>(window.get(), "cboStorage");
    const QStringList stores = {QStringLiteral("AddressBook"), QStringLiteral("My"), QStringLiteral("Ca"),
                                QStringLiteral("Root")};
    ASSERT_EQ(4, store->count());
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(stores[i], store->itemText(i));
    }
    EXPECT_EQ(QStringLiteral("AddressBook"), store->currentText());
    EXPECT_FALSE(Find<QLineEdit>(window.get(), "edtProfileFileName")->isEnabled());
    EXPECT_TRUE(Find<QLineEdit>(window.get(), "edtTSA")->isReadOnly());
    EXPECT_TRUE(Find<QPushButton>(window.get(), "btnSettingsApply")->isEnabled());
    EXPECT_EQ(QSize(809, 562), window->size());
}

TEST_F(WindowTest, MenusLogoAndExitReachesTheCloseQuestion)
{
    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    auto window = Make();
    EXPECT_EQ(QStringLiteral("Velumark"), window->windowTitle());
    auto *menuBar = Find<QMenuBar>(window.get(), "MenuBar");
    auto *fileMenu = Find<QMenu>(window.get(), "fileMenu");
    auto *helpMenu = Find<QMenu>(window.get(), "helpMenu");
    auto *fileExit = Find<QAction>(window.get(), "fileExit");
    auto *helpAbout = Find<QAction>(window.get(), "helpAbout");
    ASSERT_TRUE(menuBar && fileMenu && helpMenu && fileExit && helpAbout);
    ASSERT_EQ(2, menuBar->actions().size());
    EXPECT_EQ(fileMenu->menuAction(), menuBar->actions().at(0));
    EXPECT_EQ(helpMenu->menuAction(), menuBar->actions().at(1));
    EXPECT_EQ(QList<QAction *>{fileExit}, fileMenu->actions());
    EXPECT_EQ(QList<QAction *>{helpAbout}, helpMenu->actions());
    EXPECT_EQ(QStringLiteral("E&xit"), fileExit->text());
    EXPECT_EQ(QStringLiteral("&About"), helpAbout->text());
    EXPECT_TRUE(fileExit->shortcut().isEmpty());
    auto *logo = qobject_cast<QLabel *>(menuBar->cornerWidget(Qt::TopRightCorner));
    ASSERT_NE(nullptr, logo);
    EXPECT_FALSE(logo->pixmap().isNull());

    // The tabs as the user sees them: the profile page is gone.
    auto *tabs = Find<QTabWidget>(window.get(), "tbwActions");
    ASSERT_EQ(5, tabs->count());
    const char *const pages[] = {"tab", "pgSignature", "pgEnvelop", "pgVerifyCertificate", "pgSettings"};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(QString::fromLatin1(pages[i]), tabs->widget(i)->objectName());
    }
    EXPECT_EQ(0, tabs->currentIndex());
    EXPECT_FALSE(Find<QPushButton>(window.get(), "btnViewReport")->isEnabled());
    EXPECT_FALSE(Find<QPushButton>(window.get(), "btnSignViewCert")->isEnabled());

    window->show();
    prompts.answer_message_box(PROMPT_BUTTON_NO);
    fileExit->trigger();
    EXPECT_TRUE(window->isVisible());
    const auto records = prompts.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(PromptKind::message_box, records[0].kind);
    EXPECT_EQ(PROMPT_KIND_QUESTION, records[0].message_kind);
    // No is the default answer: Enter does not quit.
    EXPECT_EQ(PROMPT_BUTTONS_YES_NO | PROMPT_DEFAULT_BUTTON2, records[0].buttons);
    EXPECT_EQ("Velumark", records[0].title);
    EXPECT_EQ("Are you sure want to exit Velumark?", records[0].text);
}

// View CA only with a CA file, View client only with a client file, Verify only with both.
TEST_F(WindowTest, CertificatePageButtonsFollowTheFiles)
{
    auto window = Make();
    auto *ca = Find<FileNameEdit>(window.get(), "fneVerCACert");
    auto *client = Find<FileNameEdit>(window.get(), "fneVerClientCert");
    auto *viewCa = Find<QPushButton>(window.get(), "btnVerCertViewCACert");
    auto *viewClient = Find<QPushButton>(window.get(), "btnVerCertViewClientCert");
    auto *verify = Find<QPushButton>(window.get(), "btnVerifyCertificate");
    struct Row {
        const char *ca;
        const char *client;
        bool viewCa, viewClient, verify;
    };
    const Row rows[] = {
        {"", "", false, false, false},
        {"/ca.cer", "", true, false, false},
        {"", "/client.cer", false, true, false},
        {"/ca.cer", "/client.cer", true, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.ca) + "|" + row.client);
        ca->setText(QString::fromLatin1(row.ca));
        client->setText(QString::fromLatin1(row.client));
        EXPECT_EQ(row.viewCa, viewCa->isEnabled());
        EXPECT_EQ(row.viewClient, viewClient->isEnabled());
        EXPECT_EQ(row.verify, verify->isEnabled());
    }
}

// The certificate check: the intermediate CA's certificate is signed by the root, a party's is not
// (it is signed by the intermediate), and a client file that does not exist, is no regular file or
// is larger than a certificate file may be is named in the box.
TEST_F(WindowTest, CertificateCheck)
{
    const ssf_test::Party &party = pki_.party("Client", "gost2012_256");
    const std::string rootFile = dir_.file("root.cer");
    const std::string intermediateFile = dir_.file("intermediate.cer");
    ASSERT_TRUE(vtest::write_file(rootFile, test_pki::to_der(pki_.root().cert.get())));
    ASSERT_TRUE(vtest::write_file(intermediateFile, test_pki::to_der(pki_.intermediate().cert.get())));
    const std::string missing = dir_.file("missing.cer");
    const std::string fifo = dir_.file("fifo.cer");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The intermediate's certificate after more text than a certificate file may hold.
    const std::string oversized = dir_.file("oversized.cer");
    ASSERT_TRUE(vtest::write_file(oversized, std::string(1024 * 1024, '#') + "\n" +
                                                 test_pki::to_pem(pki_.intermediate().cert.get())));
    struct Row {
        const char *what;
        std::string client;
        int kind;
        std::string text;
    };
    const Row rows[] = {
        {"valid", intermediateFile, PROMPT_KIND_INFO, "Certificate has valid signature"},
        {"invalid", party.cert_pem, PROMPT_KIND_ERROR, "Certificate has invalid signature"},
        {"missing", missing, PROMPT_KIND_ERROR, "Failed to open file '" + missing + "' for reading"},
        {"a FIFO", fifo, PROMPT_KIND_ERROR, "Failed to open file '" + fifo + "' for reading"},
        {"over the cap", oversized, PROMPT_KIND_ERROR, "Failed to open file '" + oversized + "' for reading"},
    };
    auto window = Make();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const vtest::Watchdog watchdog(30);
        test_prompts::ScriptedPrompts prompts(true);
        Find<FileNameEdit>(window.get(), "fneVerCACert")->setText(QString::fromStdString(rootFile));
        Find<FileNameEdit>(window.get(), "fneVerClientCert")->setText(QString::fromStdString(row.client));
        prompts.answer_message_box(PROMPT_BUTTON_OK);
        Find<QPushButton>(window.get(), "btnVerifyCertificate")->click();
        const auto records = prompts.records();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(row.kind, records[0].message_kind);
        EXPECT_EQ(row.text, records[0].text);
    }
}

// A certificate file is imported into the address book's folder under a name of its own: read up
// to the size a certificate file may have, never blocking on a FIFO, and never written over a file
// that holds the name already.
TEST_F(WindowTest, ImportCertificate)
{
    const std::string der = test_pki::to_der(pki_.party("Imported", "gost2012_256").id.cert.get());
    const std::string certificate = dir_.file("imported.cer");
    ASSERT_TRUE(vtest::write_file(certificate, der));
    const std::string oversized = dir_.file("oversized.cer");
    ASSERT_TRUE(vtest::write_file(oversized, der + std::string(1024 * 1024, '\0')));
    const std::string fifo = dir_.file("fifo.cer");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const QString pab = GetPabDir();
    struct Row {
        const char *what;
        std::string file;
        bool namesTaken; // every name the next seconds could give holds "taken"
        int kind;
        std::string text; // the box's text, or its start
    };
    const Row rows[] = {
        {"certificate", certificate, false, PROMPT_KIND_INFO, "Certificate has been imported successfully"},
        {"over the cap", oversized, false, PROMPT_KIND_ERROR,
         "Failed to open file '" + oversized + "' for reading"},
        {"a FIFO", fifo, false, PROMPT_KIND_ERROR, "Failed to open file '" + fifo + "' for reading"},
        {"a line break in the name", dir_.file("gone\nimported.cer"), false, PROMPT_KIND_ERROR,
         "Failed to open file '" + dir_.file("gone") + "\\u000Aimported.cer' for reading"},
        {"name taken", certificate, true, PROMPT_KIND_ERROR,
         "Failed to write file '" + pab.toStdString() + "/imported-"},
    };
    auto window = Make();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QDir(pab).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(pab));
        if (row.namesTaken) {
            // Every name from now until five seconds after the last one is taken, by hard links to
            // one file (one cheap call a name), however slowly a loaded machine makes them.
            const std::string taken = dir_.file("taken");
            ASSERT_TRUE(vtest::write_file(taken, "taken"));
            const QDateTime start = QDateTime::currentDateTime();
            qint64 ms = 0;
            for (; ms < 600000 && start.addMSecs(ms) < QDateTime::currentDateTime().addSecs(5); ms++) {
                const QString name = start.addMSecs(ms).toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss-zzz"));
                ASSERT_EQ(0,
                          ::link(taken.c_str(), (pab + "/imported-" + name + ".crt").toUtf8().constData()));
            }
            ASSERT_LT(ms, 600000) << "the names could not be taken faster than the clock runs";
        }
        const vtest::Watchdog watchdog(30);
        test_prompts::ScriptedPrompts prompts(true);
        test_prompts::ScriptedDialogs dialogs(true);
        dialogs.answer_path(QString::fromStdString(row.file));
        prompts.answer_message_box(PROMPT_BUTTON_OK);
        window->on_btnImportCert_clicked();
        const auto records = prompts.records();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(row.kind, records[0].message_kind);
        EXPECT_EQ(0u, records[0].text.rfind(row.text, 0)) << records[0].text;
        QStringList imported;
        for (const QFileInfo &file : QDir(pab).entryInfoList(QDir::Files)) {
            if (vtest::read_file(file.filePath().toStdString()) != "taken") {
                imported << file.fileName();
                EXPECT_TRUE(der == vtest::read_file(file.filePath().toStdString()))
                    << file.fileName().toStdString();
            }
        }
        EXPECT_EQ(row.kind == PROMPT_KIND_INFO ? 1 : 0, imported.size()) << imported.join(' ').toStdString();
    }
}

// A signer valid from tomorrow shows its start in red, an expired one its end; a valid one neither.
TEST_F(WindowTest, SignerPanelColours)
{
    struct Row {
        const char *name;
        ssf_test::Validity validity;
        bool fromRed, toRed;
    };
    const Row rows[] = {
        {"Signer valid", ssf_test::Validity::valid, false, false},
        {"Signer later", ssf_test::Validity::not_yet_valid, true, false},
        {"Signer expired", ssf_test::Validity::expired, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StoreSigner(pki_.party(row.name, "gost2012_256", row.validity));
        auto window = Make();
        auto *subject = Find<QLabel>(window.get(), "lblSignSubjectValue");
        auto *from = Find<QLabel>(window.get(), "lblValidFromValue");
        auto *to = Find<QLabel>(window.get(), "lblValidToValue");
        EXPECT_EQ(QString::fromLatin1(row.name), subject->text());
        EXPECT_TRUE(subject->toolTip().contains(QStringLiteral("CN=") + QString::fromLatin1(row.name)));
        EXPECT_EQ(row.fromRed, TextColour(from) == QColor(Qt::red));
        EXPECT_EQ(row.toRed, TextColour(to) == QColor(Qt::red));
        EXPECT_TRUE(Find<QPushButton>(window.get(), "btnSignViewCert")->isEnabled());
    }
}

// Recipients of the chosen store; one outside its validity is listed but cannot be ticked.
TEST_F(WindowTest, RecipientsOutsideValidityCannotBeTicked)
{
    AddCertificate("AddressBook", pki_.party("Recipient valid", "gost2012_256").id.cert.get());
    AddCertificate(
        "AddressBook",
        pki_.party("Recipient expired", "gost2012_256", ssf_test::Validity::expired).id.cert.get());
    AddCertificate(
        "AddressBook",
        pki_.party("Recipient later", "gost2012_512", ssf_test::Validity::not_yet_valid).id.cert.get());
    auto window = Make();
    auto *list = Find<QListWidget>(window.get(), "lvEnvRecipients");
    ASSERT_EQ(3, list->count());
    for (int i = 0; i < list->count(); i++) {
        QListWidgetItem *item = list->item(i);
        SCOPED_TRACE(item->text().toStdString());
        EXPECT_EQ(item->text() == QStringLiteral("Recipient valid"),
                  (item->flags() & Qt::ItemIsUserCheckable) != 0);
        EXPECT_EQ(Qt::Unchecked, item->checkState());
    }
    // Another store lists its own certificates.
    Find<QComboBox>(window.get(), "cboStorage")->setCurrentText(QStringLiteral("Root"));
    EXPECT_EQ(0, list->count());
}

// The tab sets the list's output-name rule; the settings tab leaves it as it was.
TEST_F(WindowTest, TabSetsTheListRule)
{
    auto window = Make();
    auto *tabs = Find<QTabWidget>(window.get(), "tbwActions");
    auto *list = Find<FileListBox>(window.get(), "flbInOut");
    EXPECT_TRUE(list->modeAppends());
    EXPECT_EQ(QStringLiteral(".sig"), list->modeExtension());
    struct Row {
        int tab;
        bool append;
        const char *extension;
    };
    const Row rows[] = {{1, false, ".sig"}, {2, true, ".p7m"},  {4, true, ".p7m"},
                        {3, false, ".p7m"}, {4, false, ".p7m"}, {0, true, ".sig"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tab);
        tabs->setCurrentIndex(row.tab);
        EXPECT_EQ(row.append, list->modeAppends());
        EXPECT_EQ(QString::fromLatin1(row.extension), list->modeExtension());
    }
}

// The command line's file joins the list under its action's rule; action 5 adds nothing.
TEST_F(WindowTest, AddCommandLineFile)
{
    struct Row {
        int action;
        const char *file;
        const char *output; // nullptr: no row
    };
    const Row rows[] = {
        {1, "a.txt", "a.txt.sig"}, {2, "b.txt.sig", "b.txt"}, {3, "c.txt", "c.txt.p7m"},
        {4, "d.txt.p7m", "d.txt"}, {5, "e.txt", nullptr},     {0, "e.txt", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.action);
        auto window = Make();
        const std::string path = dir_.file(row.file);
        ASSERT_TRUE(vtest::write_file(path, "content"));
        window->AddCommandLineFile(row.action, QString::fromStdString(path));
        auto *list = Find<FileListBox>(window.get(), "flbInOut");
        if (row.output == nullptr) {
            EXPECT_EQ(0, list->rowCount());
            continue;
        }
        ASSERT_EQ(1, list->rowCount());
        EXPECT_EQ(QString::fromStdString(path), list->inputPath(0));
        EXPECT_EQ(QString::fromStdString(dir_.file(row.output)), list->outputPath(0));
        // Neither the page nor the list's own rule changes.
        EXPECT_EQ(0, Find<QTabWidget>(window.get(), "tbwActions")->currentIndex());
        EXPECT_TRUE(list->modeAppends());
    }
}

// A row with two result dialogs asks which file's report to show and shows that one; a row with
// none leaves "View report" disabled.
TEST_F(WindowTest, ViewReportAsksWhichFile)
{
    test_prompts::ScriptedDialogs dialogs(true);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir_.file("folder"))));
    ASSERT_TRUE(vtest::write_file(dir_.file("folder/x.sig"), "signed"));
    auto window = Make();
    window->AddCommandLineFile(2, QString::fromStdString(dir_.file("folder")));
    auto *list = Find<FileListBox>(window.get(), "flbInOut");
    ASSERT_EQ(1, list->rowCount());
    auto *first = new VerifyResultsDlg(window.get());
    first->setWindowTitle(QStringLiteral("first"));
    auto *second = new VerifyResultsDlg(window.get());
    second->setWindowTitle(QStringLiteral("second"));
    list->addResult(0, first);
    list->addResult(0, second);
    list->setFileNames(0, {QStringLiteral("a.sig"), QStringLiteral("b.sig")});
    Find<QTableWidget>(list, "twFileList")->setCurrentCell(0, 0);
    auto *view = Find<QPushButton>(window.get(), "btnViewReport");
    ASSERT_TRUE(view->isEnabled());

    dialogs.answer_item(QStringLiteral("b.sig"));
    QString shown;
    dialogs.answer_dialog([&shown](QObject *dialog) {
        shown = qobject_cast<QDialog *>(dialog)->windowTitle();
        return 0;
    });
    view->click();
    EXPECT_EQ(QStringLiteral("second"), shown);
    const auto records = dialogs.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(DialogKind::item, records[0].kind);
    EXPECT_EQ(QStringLiteral("Please select file"), records[0].text);
    EXPECT_EQ((QStringList{QStringLiteral("a.sig"), QStringLiteral("b.sig")}), records[0].items);

    // Cancelled: nothing shown.
    dialogs.answer_item(std::nullopt);
    view->click();
    EXPECT_EQ(1u, dialogs.count(DialogKind::dialog));

    list->resetResults();
    Find<QTableWidget>(list, "twFileList")->setCurrentCell(0, 1);
    window->on_flbInOut_currentChanged(0);
    EXPECT_FALSE(view->isEnabled());
}

// The output chooser of a row: a file row asks for a file (its output preselected), a directory row
// for a directory; the name chosen becomes the row's output. The certificate page's choosers ask
// for an existing certificate file.
TEST_F(WindowTest, Choosers)
{
    test_prompts::ScriptedDialogs dialogs(true);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir_.file("in"))));
    const std::string file = dir_.file("in/a.txt");
    ASSERT_TRUE(vtest::write_file(file, "content"));
    auto window = Make();
    window->AddCommandLineFile(1, QString::fromStdString(file));
    window->AddCommandLineFile(1, QString::fromStdString(dir_.file("in")));
    auto *list = Find<FileListBox>(window.get(), "flbInOut");
    auto *table = Find<QTableWidget>(list, "twFileList");
    auto *out = Find<FileNameEdit>(window.get(), "fneOutFile");
    auto *outBrowse = Find<QPushButton>(out, "btnBrowse");
    ASSERT_EQ(2, list->rowCount());
    EXPECT_TRUE(Find<QLineEdit>(out, "edtFileName")->isReadOnly());

    table->setCurrentCell(0, 0);
    EXPECT_EQ(QString::fromStdString(file + ".sig"), out->text());
    dialogs.answer_path(QString::fromStdString(dir_.file("chosen.sig")));
    outBrowse->click();
    EXPECT_EQ(QString::fromStdString(dir_.file("chosen.sig")), list->outputPath(0));

    table->setCurrentCell(1, 0);
    EXPECT_EQ(QString::fromStdString(dir_.file("in.sig")), out->text());
    dialogs.answer_path(QString::fromStdString(dir_.path()));
    outBrowse->click();
    EXPECT_EQ(QString::fromStdString(dir_.path()), list->outputPath(1));

    auto *ca = Find<FileNameEdit>(window.get(), "fneVerCACert");
    dialogs.answer_path(QString());
    Find<QPushButton>(ca, "btnBrowse")->click();

    const auto records = dialogs.records();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(DialogKind::choose_file, records[0].kind);
    EXPECT_EQ(QStringLiteral("Please select output file"), records[0].title);
    EXPECT_EQ(FileChooserMode::AnyFile, records[0].mode);
    EXPECT_EQ(QString::fromStdString(file + ".sig"), records[0].selection);
    EXPECT_EQ(QStringLiteral("Please select output directory"), records[1].title);
    EXPECT_EQ(FileChooserMode::ExistingDirectory, records[1].mode);
    EXPECT_EQ(QStringLiteral("Select file contains CA certificate"), records[2].title);
    EXPECT_EQ(QStringLiteral("Certificates (*.der *.cer *.pem *.crt)\nAll files (*)"), records[2].filter);
    EXPECT_EQ(FileChooserMode::ExistingFile, records[2].mode);
    EXPECT_TRUE(ca->text().isEmpty());
}

std::vector<std::string> g_tsp_servers;

void RecordTspServer(const char *url)
{
    g_tsp_servers.emplace_back(url);
}

// Picking an address used before makes it current without adding it again; a new one is appended;
// the toolkit is told each time.
TEST_F(WindowTest, TimeStampServiceDialog)
{
    Settings *settings = Settings::Instance();
    settings->SetCurrentTSA(QStringLiteral("http://tsa-a.test/"));
    settings->SetCurrentTSA(QStringLiteral("http://tsa-b.test/"));
    settings->Save();
    const SsfApiTable saved = SsfApi();
    MutableSsfApi().set_tsp_server = RecordTspServer;
    {
        test_prompts::ScriptedDialogs dialogs(true);
        auto window = Make();
        auto *edit = Find<QLineEdit>(window.get(), "edtTSA");
        EXPECT_EQ(QStringLiteral("http://tsa-b.test/"), edit->text());
        EXPECT_EQ(std::vector<std::string>{"http://tsa-b.test/"}, g_tsp_servers);
        struct Row {
            const char *answer; // nullptr: cancelled
            const char *current;
            QStringList list;
        };
        const QStringList two = {QStringLiteral("http://tsa-a.test/"), QStringLiteral("http://tsa-b.test/")};
        const Row rows[] = {
            {"http://tsa-a.test/", "http://tsa-a.test/", two},
            {nullptr, "http://tsa-a.test/", two},
            {"http://tsa-c.test/", "http://tsa-c.test/",
             two + QStringList{QStringLiteral("http://tsa-c.test/")}},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.current);
            g_tsp_servers.clear();
            dialogs.answer_item(row.answer != nullptr
                                    ? std::optional<QString>(QString::fromLatin1(row.answer))
                                    : std::nullopt);
            Find<QPushButton>(window.get(), "btnChangeTSA")->click();
            EXPECT_EQ(QString::fromLatin1(row.current), edit->text());
            EXPECT_EQ(QString::fromLatin1(row.current), settings->GetCurrentTSA());
            EXPECT_EQ(row.list, settings->GetTSAList());
            EXPECT_EQ(row.answer != nullptr ? std::vector<std::string>{row.answer}
                                            : std::vector<std::string>{},
                      g_tsp_servers);
        }
        const auto records = dialogs.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(QStringLiteral("Time stamping service address"), records[0].title);
        EXPECT_EQ(QStringLiteral("Please enter TSA address"), records[0].text);
        EXPECT_EQ(two, records[0].items);
    }
    MutableSsfApi() = saved;
}

// The PKCS#11 list: the soft token is accepted (twice: listed twice, saved twice), a shared object
// without C_GetFunctionList is refused; Remove without a selection warns, answered No keeps the
// module; double-click shows a module's information, or that it failed to load.
TEST_F(WindowTest, Pkcs11Modules)
{
    // One token without objects.
    const std::string conf = dir_.file("softtoken.conf");
    ASSERT_TRUE(vtest::write_file(dir_.file("pin1"), "12345678\n"));
    ASSERT_TRUE(vtest::write_file(conf, "[slot 1]\nlabel = Window test\nserial = 0001\ndir = token1\n"
                                        "pin_file = pin1\nkdf_iter = 1000\n"));
    ASSERT_EQ(0, setenv("VELUMARK_SOFTTOKEN_CONF", conf.c_str(), 1));
    const QString softtoken = QStringLiteral(SOFTTOKEN_MODULE);
    const QString noEntry = QStringLiteral(NO_P11_ENTRY_MODULE);
    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    auto window = Make();
    auto *list = Find<QListWidget>(window.get(), "lwPKCS11Provs");
    auto *add = Find<QPushButton>(window.get(), "btnAddP11Prov");
    auto *remove = Find<QPushButton>(window.get(), "btnRemoveP11Prov");

    dialogs.answer_path(softtoken);
    add->click();
    dialogs.answer_path(noEntry);
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    add->click();
    dialogs.answer_path(softtoken);
    add->click();
    dialogs.answer_path(QString());
    add->click();
    EXPECT_EQ((QStringList{softtoken, softtoken}), window->GetPKCS11Providers());
    auto records = dialogs.records();
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(DialogKind::open_file, records[0].kind);
    EXPECT_EQ(QStringLiteral("Please select PKCS#11 shared library"), records[0].title);
    EXPECT_EQ(QStringLiteral("PKCS#11 shared library (*.so)\nAll files (*)"), records[0].filter);
    auto asked = prompts.records();
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(PROMPT_KIND_WARNING, asked[0].message_kind);
    EXPECT_EQ("Module " + noEntry.toStdString() + " is not a valid PKCS#11 library", asked[0].text);
    EXPECT_NE(std::string::npos,
              ssf_test::home().log().find("failed to resolve function C_GetFunctionList() in "
                                          "module '" +
                                          noEntry.toStdString() + "'"));

    // Saved as listed.
    window->SaveSettings();
    EXPECT_EQ((QStringList{softtoken, softtoken}), Stored("PKCS11ProviderList").toStringList());

    list->setCurrentRow(-1);
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    remove->click();
    list->setCurrentRow(1);
    prompts.answer_message_box(PROMPT_BUTTON_NO);
    remove->click();
    EXPECT_EQ(2, list->count());
    prompts.answer_message_box(PROMPT_BUTTON_YES);
    remove->click();
    EXPECT_EQ(1, list->count());
    asked = prompts.records();
    ASSERT_EQ(4u, asked.size());
    EXPECT_EQ("No shared library selected", asked[1].text);
    EXPECT_EQ(PROMPT_KIND_QUESTION, asked[2].message_kind);
    EXPECT_EQ(PROMPT_BUTTONS_YES_NO | PROMPT_DEFAULT_BUTTON2, asked[2].buttons);
    EXPECT_EQ("Are you sure want to remove library " + softtoken.toStdString() + " from the list?",
              asked[2].text);

    prompts.answer_message_box(PROMPT_BUTTON_OK);
    emit list->itemDoubleClicked(list->item(0));
    // A module that Add refuses comes to the list from the settings.
    Settings::Instance()->SetPKCS11ProviderList({softtoken, noEntry});
    ASSERT_EQ(0, Settings::Instance()->Save());
    window->LoadSettings();
    ASSERT_EQ(2, list->count());
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    emit list->itemDoubleClicked(list->item(1));
    asked = prompts.records();
    ASSERT_EQ(6u, asked.size());
    EXPECT_EQ("PKCS#11 library information", asked[4].title);
    EXPECT_EQ(0u,
              asked[4].text.rfind("Library path: " + softtoken.toStdString() + "\n\nCryptoki version: ", 0))
        << asked[4].text;
    EXPECT_EQ(PROMPT_KIND_ERROR, asked[5].message_kind);
    EXPECT_EQ("Failed to load PKCS#11 library " + noEntry.toStdString(), asked[5].text);
}

// A module path that is no regular file is refused without being opened (a FIFO would block the
// loader): Add warns and lists nothing, a double-click says the module failed to load.
TEST_F(WindowTest, Pkcs11ModuleThatIsNoRegularFile)
{
    ASSERT_EQ(0, mkfifo(dir_.file("fifo.so").c_str(), 0600));
    ASSERT_EQ(0, mkdir(dir_.file("folder.so").c_str(), 0700));
    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    auto window = Make();
    auto *list = Find<QListWidget>(window.get(), "lwPKCS11Provs");
    size_t seen = 0;
    for (const char *name : {"fifo.so", "folder.so"}) {
        SCOPED_TRACE(name);
        const QString path = QString::fromStdString(dir_.file(name));
        {
            const vtest::Watchdog watchdog(30);
            dialogs.answer_path(path);
            prompts.answer_message_box(PROMPT_BUTTON_OK);
            Find<QPushButton>(window.get(), "btnAddP11Prov")->click();
            EXPECT_EQ(0, list->count());
            Settings::Instance()->SetPKCS11ProviderList({path});
            ASSERT_EQ(0, Settings::Instance()->Save());
            window->LoadSettings();
            prompts.answer_message_box(PROMPT_BUTTON_OK);
            emit list->itemDoubleClicked(list->item(0));
            delete list->takeItem(0);
        }
        const auto asked = prompts.records();
        ASSERT_EQ(seen + 2, asked.size());
        EXPECT_EQ(PROMPT_KIND_WARNING, asked[seen].message_kind);
        EXPECT_EQ("Module " + path.toStdString() + " is not a valid PKCS#11 library", asked[seen].text);
        EXPECT_EQ(PROMPT_KIND_ERROR, asked[seen + 1].message_kind);
        EXPECT_EQ("Failed to load PKCS#11 library " + path.toStdString(), asked[seen + 1].text);
        seen = asked.size();
    }
}

// The About box: the program, its revision and the toolkit's, the Qt and OpenSSL versions and the
// maker's lines.
TEST_F(WindowTest, AboutText)
{
    test_prompts::ScriptedDialogs dialogs(true);
    auto window = Make();
    QString text;
    QString className;
    dialogs.answer_dialog([&](QObject *dialog) {
        className = QString::fromLatin1(dialog->metaObject()->className());
        text = Find<QLabel>(dialog, "m_lblInfo")->text();
        return 1;
    });
    Find<QAction>(window.get(), "helpAbout")->trigger();
    EXPECT_EQ(QStringLiteral("AboutDlg"), className);
    for (const QString &line :
         {QStringLiteral("Product name: Velumark\n"), QStringLiteral("Orvane-Soft\n"),
          QStringLiteral("All rights reserved.\n"),
          QStringLiteral("Velumark version info: Revision number: 287 Repository URL: velumark/trunk\n"),
          QStringLiteral("SSF Toolkit Info: Revision number: 626 Repository URL: ssf/trunk\n"),
          QStringLiteral("QUENNEL Info: Revision number: 1250"), QStringLiteral("Qt version: ") + qVersion(),
          QStringLiteral("OpenSSL version: OpenSSL 3.")}) {
        EXPECT_TRUE(text.contains(line)) << line.toStdString() << "\nin\n" << text.toStdString();
    }
    EXPECT_FALSE(text.contains(QStringLiteral("http")));
}

// Apply with Russian, then English: the window is re-labelled, its title stays "Velumark", and the
// signer's texts, the signature kind and type, the chosen store and the ticked recipient stay. The
// settings file then holds the language and its catalogue.
TEST_F(WindowTest, LanguageSwitchKeepsTheWindowsState)
{
    StoreSigner(pki_.party("Signer", "gost2012_256"));
    AddCertificate("Ca", pki_.party("Recipient one", "gost2012_256").id.cert.get());
    AddCertificate("Ca", pki_.party("Recipient two", "gost2012_256").id.cert.get());
    auto window = Make();
    auto *tabs = Find<QTabWidget>(window.get(), "tbwActions");
    auto *store = Find<QComboBox>(window.get(), "cboStorage");
    auto *recipients = Find<QListWidget>(window.get(), "lvEnvRecipients");
    auto *language = Find<QComboBox>(window.get(), "cboLanguage");
    auto *subject = Find<QLabel>(window.get(), "lblSignSubjectValue");
    auto *validTo = Find<QLabel>(window.get(), "lblValidToValue");
    store->setCurrentText(QStringLiteral("Ca"));
    ASSERT_EQ(2, recipients->count());
    recipients->item(1)->setCheckState(Qt::Checked);
    Find<QRadioButton>(window.get(), "rbSignDetached")->setChecked(true);
    Find<QComboBox>(window.get(), "cboSignatureFormat")->setCurrentIndex(1);
    const QString validToText = validTo->text();
    EXPECT_EQ(QStringLiteral("Files"), tabs->tabText(0));

    struct Row {
        int language;
        const char *files;
        const char *apply;
        const char *module;
    };
    const Row rows[] = {{1, "Файлы", "Применить", ":/translations/Velumark_ru.qm"},
                        {0, "Files", "Apply", ":/translations/Velumark_en.qm"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.language);
        language->setCurrentIndex(row.language);
        Find<QPushButton>(window.get(), "btnSettingsApply")->click();
        EXPECT_EQ(QString::fromUtf8(row.files), tabs->tabText(0));
        EXPECT_EQ(QString::fromUtf8(row.apply), Find<QPushButton>(window.get(), "btnSettingsApply")->text());
        EXPECT_EQ(QStringLiteral("Velumark"), window->windowTitle());
        EXPECT_EQ(row.language, language->currentIndex());
        EXPECT_EQ(QStringLiteral("Signer"), subject->text());
        EXPECT_EQ(validToText, validTo->text());
        EXPECT_TRUE(Find<QRadioButton>(window.get(), "rbSignDetached")->isChecked());
        EXPECT_EQ(1, Find<QComboBox>(window.get(), "cboSignatureFormat")->currentIndex());
        EXPECT_EQ(2, Settings::Instance()->GetSignType());
        EXPECT_EQ(1, Settings::Instance()->GetSignFormat());
        EXPECT_EQ(QStringLiteral("Ca"), store->currentText());
        ASSERT_EQ(2, recipients->count());
        EXPECT_EQ(Qt::Unchecked, recipients->item(0)->checkState());
        EXPECT_EQ(Qt::Checked, recipients->item(1)->checkState());
        EXPECT_EQ(row.language, Stored("LanguageId").toInt());
        EXPECT_EQ(QString::fromLatin1(row.module), Stored("LanguageModule").toString());
    }
}

// Without a signer a language switch translates the panel's "N/A" texts.
TEST_F(WindowTest, LanguageSwitchTranslatesAnEmptySignerPanel)
{
    auto window = Make();
    Find<QComboBox>(window.get(), "cboLanguage")->setCurrentIndex(1);
    Find<QPushButton>(window.get(), "btnSettingsApply")->click();
    EXPECT_EQ(QStringLiteral("Неизвестен"), Find<QLabel>(window.get(), "lblSignSubjectValue")->text());
    EXPECT_EQ(QStringLiteral("Неизвестно"), Find<QLabel>(window.get(), "lblValidToValue")->text());
}

// Close answered No saves nothing; Yes saves the settings object; the window's end saves the
// settings page and logs its end between two lines of "=".
TEST_F(WindowTest, CloseAndEnd)
{
    // The log of the program, unless the toolkit's own was opened first in this process.
    const std::string logFile = ssf_test::home().file("Velumark.log");
    (void)log_open(logFile.c_str(), "Velumark", 0);
    test_prompts::ScriptedPrompts prompts(true);
    auto window = Make();
    window->show();
    Find<QRadioButton>(window.get(), "rbSignDetached")->setChecked(true);
    Find<QCheckBox>(window.get(), "cbPreview")->setChecked(true);

    prompts.answer_message_box(PROMPT_BUTTON_NO);
    EXPECT_FALSE(window->close());
    EXPECT_EQ(0, Stored("SignType").toInt());

    prompts.answer_message_box(PROMPT_BUTTON_YES);
    EXPECT_TRUE(window->close());
    EXPECT_EQ(2, Stored("SignType").toInt());
    // The page's values reach the file only when the window ends.
    EXPECT_FALSE(Stored("ViewDocBeforeSigningEncrypting").toBool());
    window.reset();
    EXPECT_TRUE(Stored("ViewDocBeforeSigningEncrypting").toBool());

    const std::string log = vtest::read_file(logFile) + ssf_test::home().log();
    const std::string equals(61, '=');
    const size_t end = log.find(" Velumark finished on ");
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(equals + "\n", log.substr(end - equals.size() - 1, equals.size() + 1));
    const size_t after = log.find('\n', end);
    ASSERT_NE(std::string::npos, after);
    EXPECT_EQ(equals, log.substr(after + 1, equals.size()));
}

// Closing the window while a run is in progress (here: while the preview of the file to sign is
// shown) is refused with a box, and no question is asked.
TEST_F(WindowTest, ClosingDuringARunIsRefused)
{
    const ssf_test::Party &party = pki_.party("Signer", "gost2012_256");
    StoreSigner(party);
    const std::string file = dir_.file("document.txt");
    ASSERT_TRUE(vtest::write_file(file, "content"));
    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    auto window = Make();
    window->show();
    window->AddCommandLineFile(1, QString::fromStdString(file));
    Find<QCheckBox>(window.get(), "cbPreview")->setChecked(true);
    prompts.answer_key_password(party.password);
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    bool closed = true;
    dialogs.answer_dialog([&closed, &window](QObject *) {
        closed = window->close();
        return 0;
    });
    Find<QPushButton>(window.get(), "btnSignMakeSignature")->click();
    EXPECT_FALSE(closed);
    EXPECT_TRUE(window->isVisible());
    std::vector<std::string> boxes;
    for (const auto &record : prompts.records()) {
        if (record.kind == PromptKind::message_box) {
            boxes.push_back(record.text);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"Wait until the operation ends", "Cancelled by user"}), boxes);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file + ".sig")));
}

// The buttons run the operations on the list: a file signed, then its signature verified, which
// writes the content back and leaves one results dialog on the row that "View report" shows.
TEST_F(WindowTest, SignAndVerifyFromTheWindow)
{
    const ssf_test::Party &signer = pki_.party("Signer", "gost2012_256");
    // The window verifies against the "AddressBook" store: the signer there, its CAs in "Root" and "CA".
    AddCertificate("Root", pki_.root().cert.get());
    AddCertificate("CA", pki_.intermediate().cert.get());
    AddCertificate("AddressBook", signer.id.cert.get());
    StoreSigner(signer);
    const std::string file = dir_.file("document.txt");
    ASSERT_TRUE(vtest::write_file(file, "document\n"));
    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    auto window = Make();
    auto *list = Find<FileListBox>(window.get(), "flbInOut");
    window->AddCommandLineFile(1, QString::fromStdString(file));
    prompts.answer_key_password(signer.password);
    Find<QPushButton>(window.get(), "btnSignMakeSignature")->click();
    ASSERT_TRUE(QFile::exists(QString::fromStdString(file + ".sig"))) << list->report(0).toStdString();
    EXPECT_EQ(1, list->status(0));

    prompts.answer_message_box(PROMPT_BUTTON_YES);
    list->on_btnRemoveAll_clicked();
    ASSERT_EQ(0, ::unlink(file.c_str()));
    window->AddCommandLineFile(2, QString::fromStdString(file + ".sig"));
    Find<QPushButton>(window.get(), "btnVerifySignature")->click();
    EXPECT_EQ("document\n", vtest::read_file(file)) << list->report(0).toStdString();
    ASSERT_EQ(1, list->resultCount(0));
    EXPECT_STREQ("VerifyResultsDlg", list->result(0, 0)->metaObject()->className());

    Find<QTableWidget>(list, "twFileList")->setCurrentCell(0, 0);
    EXPECT_EQ(list->report(0), Find<QTextEdit>(window.get(), "teOpResult")->toPlainText());
    auto *view = Find<QPushButton>(window.get(), "btnViewReport");
    ASSERT_TRUE(view->isEnabled());
    QObject *shown = nullptr;
    dialogs.answer_dialog([&shown](QObject *dialog) {
        shown = dialog;
        return 0;
    });
    view->click();
    EXPECT_EQ(list->result(0, 0), shown);
}

// At its smallest size the window still shows four rows of the file list between the list's
// header and its horizontal scroll bar.
TEST_F(WindowTest, SmallestWindowShowsFourListRows)
{
    auto window = Make();
    auto *list = Find<FileListBox>(window.get(), "flbInOut");
    for (int i = 0; i < 6; i++) {
        list->addFile(QString::fromStdString(dir_.file("file-" + std::to_string(i) + ".txt")), true, ".sig");
    }
    window->show();
    window->resize(1, 1);
    QCoreApplication::processEvents();
    auto *table = Find<QTableWidget>(list, "twFileList");
    EXPECT_LE(window->height(), 562);
    EXPECT_GE(table->viewport()->height(), 4 * table->verticalHeader()->defaultSectionSize())
        << "window " << window->width() << "x" << window->height();
}

// lupdate, run over the program's sources into a copy of the Russian catalogue, finds every text of
// the main window and of the services translated; the compiled catalogues give the design's texts.
TEST(MainFormCatalogue, RussianTextsAreFinished)
{
    const vtest::TempDir dir;
    const std::string source = VELUMARK_SOURCE_DIR;
    const std::string ts = dir.file("Velumark_ru.ts");
    ASSERT_TRUE(vtest::write_file(ts, vtest::read_file(source + "/app/ui/translations/Velumark_ru.ts")));
    const vtest::RunResult run =
        vtest::run_program({LUPDATE_PROGRAM, "-silent", "-locations", "none", "-no-obsolete", "-extensions",
                            "cpp,h,ui", source + "/app/ui", source + "/app/services", "-ts", ts});
    ASSERT_EQ(0, run.exit_code) << run.err;
    const std::string text = vtest::read_file(ts);
    const size_t context = text.find("<name>MainForm</name>");
    ASSERT_NE(std::string::npos, context);
    const std::string mainForm = text.substr(context, text.find("</context>", context) - context);
    EXPECT_EQ(std::string::npos, mainForm.find("type=\"unfinished\"")) << mainForm;

    struct Row {
        const char *language;
        const char *source;
        const char *translation;
    };
    const Row rows[] = {
        {"ru", "Are you sure want to exit Velumark?", "Вы действительно хотите выйти из Velumark?"},
        {"ru", "Please select output file", "Пожалуйста, выберите целевой файл"},
        {"ru", "Please select file", "Пожалуйста, выберите файл для просмотра отчета"},
        {"ru", "Module %1 is not a valid PKCS#11 library", "Модуль %1 не является библиотекой PKCS#11"},
        {"ru", "All rights reserved.", "Все права защищены."},
        {"en", "Profile file:", "Personal certificate file:"},
        {"en", "Failed to decrypt profile, probably password is wrong",
         "Failed to decrypt private key, probably password is wrong"},
        {"en", "Are you sure want to exit Velumark?", "Are you sure want to exit Velumark?"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.source);
        const ui_test::Language language(row.language);
        ASSERT_TRUE(language.loaded());
        EXPECT_EQ(QString::fromUtf8(row.translation), QCoreApplication::translate("MainForm", row.source));
    }
}

} // namespace
