// Enhanced signatures from the main window: the signature page's "Enhanced" type with the settings
// page's time-stamp and OCSP addresses pointing at the test TSA and OCSP responders on 127.0.0.1
// (the window hands them to the toolkit before the run's first call). The toolkit stamps a GOST
// R 34.11-2012 digest at the configuration's 2012 service, which the window's address does not
// replace: WinSSF.cfg names the test TSA's 2012 path, and nothing else. GOST R 34.10-2001 keys,
// whose digest the window's address would serve, no longer sign. The file signed is
// read back by the verify run, whose result records carry the time stamps and the OCSP evidence: the row's
// dialog says "Enhanced" and its details show the "Timestamps" page.
#include "file_list_box.h"
#include "main_form.h"
#include "signature_details_dlg.h"
#include "ui_test_main.h"
#include "verify_results_dlg.h"

#include "enh_test_peers.h"
#include "scripted_dialogs.h"
#include "scripted_prompts.h"
#include "services/settings.h"
#include "services/ssf_interface.h"
#include "services/ssf_wrappers.h"
#include "ssf_test_env.h"
#include "test_my_store.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <unistd.h>

namespace
{

std::unique_ptr<enh_test::Peers> g_peers;

// The peers accept both GOST R 34.11 digests; the configuration has debug mode, the OCSP age and
// the 2012 time-stamp service only.
std::string ConfigText()
{
    test_pki::init();
    g_peers = std::make_unique<enh_test::Peers>();
    if (!g_peers->start({"Window", {"md_gost94", "md_gost12_256"}, false, nullptr})) {
        return "";
    }
    return "[common]\ndebug_mode = yes\n[cades]\ntsp_server_2012 = " + g_peers->tsa_server->url("/tsa2012") +
           "\nmax_ocsp_age = 5\n";
}

SSF_TEST_ENVIRONMENT(ConfigText, g_peers);

template <class T> T *Find(QObject *parent, const char *name)
{
    T *child = parent->findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(nullptr, child) << name;
    return child;
}

size_t RequestsTo(const vtest::HttpServer &server, const std::string &path)
{
    size_t n = 0;
    for (const vtest::HttpRequest &request : server.requests()) {
        n += request.head.rfind("POST " + path + " ", 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST(BatchEnhanced, SignAndVerifyFromTheWindow)
{
    ASSERT_NE(nullptr, g_peers);
    ASSERT_TRUE(g_peers->signer) << "the peers did not start";
    ASSERT_TRUE(GlobalSsfInterface().load(QString()));
    const enh_test::Peers &peers = *g_peers;
    ASSERT_TRUE(test_store::add_certificate("Root", peers.root.cert.get()));
    ASSERT_TRUE(test_store::add_certificate("CA", peers.ca.cert.get()));
    const test_pki::Identity &signer = peers.signer;
    ASSERT_TRUE(test_store::add_certificate("AddressBook", signer.cert.get()));

    // The signer as a PKCS#12 file, restored by the window's profile from the settings.
    const std::string password = "pw-window-signer";
    const std::string p12 = ssf_test::home().file("signer.p12");
    test_pki::P12Spec spec;
    spec.password = password;
    spec.key_pbe = "gost89";
    spec.cert_pbe = "gost89";
    ASSERT_TRUE(test_pki::write_pkcs12(p12, signer, {peers.ca.cert.get()}, spec));
    Settings *settings = Settings::Instance();
    settings->Load();
    settings->SetLanguageId(0);
    settings->SetSignerCert(QByteArray::fromStdString(enh_test::der_of(signer.cert.get())));
    settings->SetProfile(QStringLiteral("pkcs12=") + QString::fromStdString(p12));
    settings->SetSignerId(QStringLiteral("restored"));
    settings->Save();
    settings->Load();

    const std::string file = ssf_test::home().file("enhanced.txt");
    ASSERT_TRUE(vtest::write_file(file, "signed with a time stamp\n"));
    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    auto window = std::make_unique<MainForm>();
    auto *list = Find<FileListBox>(window.get(), "flbInOut");

    const std::string tsa = peers.tsa_server->url("/tsa");
    const std::string ocsp = peers.ocsp_ca_server->url("/ocsp");
    Find<QComboBox>(window.get(), "cboSignatureFormat")->setCurrentIndex(1);
    Find<QLineEdit>(window.get(), "edtTSA")->setText(QString::fromStdString(tsa));
    Find<QLineEdit>(window.get(), "edtOCSP")->setText(QString::fromStdString(ocsp));
    window->AddCommandLineFile(1, QString::fromStdString(file));
    prompts.answer_key_password(password);
    Find<QPushButton>(window.get(), "btnSignMakeSignature")->click();
    const QString signature = QString::fromStdString(file + ".sig");
    ASSERT_TRUE(QFile::exists(signature)) << list->report(0).toStdString() << ssf_test::home().log();
    EXPECT_EQ(1, list->status(0));
    const std::string log = ssf_test::home().log();
    EXPECT_NE(std::string::npos, log.find("set_tsp_server() : tsp_server is now '" + tsa + "'"));
    EXPECT_NE(std::string::npos, log.find("set_ocsp_server() : ocsp_server is now '" + ocsp + "'"));
    EXPECT_GE(RequestsTo(*peers.tsa_server, "/tsa2012"), 1u);
    EXPECT_GE(RequestsTo(*peers.ocsp_ca_server, "/ocsp"), 1u);

    prompts.answer_message_box(PROMPT_BUTTON_YES);
    list->on_btnRemoveAll_clicked();
    ASSERT_EQ(0, ::unlink(file.c_str()));
    window->AddCommandLineFile(2, signature);
    Find<QPushButton>(window.get(), "btnVerifySignature")->click();
    EXPECT_EQ("signed with a time stamp\n", vtest::read_file(file)) << list->report(0).toStdString();
    EXPECT_EQ(1, list->status(0));
    ASSERT_EQ(1, list->resultCount(0));
    auto *dialog = qobject_cast<VerifyResultsDlg *>(list->result(0, 0));
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(0, dialog->resultCode());
    ASSERT_EQ(1, dialog->results().Count());
    EXPECT_EQ(0u, dialog->results().At(0)->uResult);
    auto *results = Find<QTreeWidget>(dialog, "lvResults");
    results->setCurrentItem(results->topLevelItem(0));
    const QTableWidgetItem *type = Find<QTableWidget>(dialog, "tblDetails")->item(1, 1);
    ASSERT_NE(nullptr, type);
    EXPECT_EQ("Enhanced", type->text());

    QStringList pages;
    QString stamp;
    QString evidence;
    dialogs.answer_dialog([&](QObject *object) {
        auto *details = qobject_cast<SignatureDetailsDlg *>(object);
        if (details == nullptr) {
            return 0;
        }
        auto *tabs = Find<QTabWidget>(details, "tabSignatureDetails");
        for (int i = 0; i < tabs->count(); i++) {
            pages << tabs->tabText(i);
        }
        stamp = Find<QLabel>(details, "lblTSStatusLabel")->text();
        evidence = Find<QLabel>(details, "lblOCSPResp")->text();
        return 1;
    });
    Find<QPushButton>(dialog, "btnDetails")->click();
    EXPECT_TRUE(pages.contains("Timestamps")) << pages.join('|').toStdString();
    EXPECT_EQ("Timestamp is valid", stamp);
    EXPECT_EQ("OCSP response is valid", evidence);
}

} // namespace
