// The verification results and signature details dialogs over real result records: enhanced
// (CAdES-X Long Type 1) signatures made by the toolkit against the test TSA and OCSP responders on
// 127.0.0.1, a classic signature, a signer nobody trusts and a verification that reached no signer;
// records damaged on purpose for the undecodable cases. The root sits in the provider layer's
// "Root" store, the CA under it in "CA"; the verification's address book holds both, except for the
// untrusted case.
#include "signature_details_dlg.h"
#include "ui_test_main.h"
#include "verify_results_dlg.h"

#include "services/ssf_interface.h"
#include "services/ssf_wrappers.h"

#include "enh_test_peers.h"
#include "scripted_dialogs.h"
#include "scripted_prompts.h"
#include "ssf_test_env.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

using test_prompts::DialogKind;
using test_prompts::ScriptedDialogs;
using test_prompts::ScriptedPrompts;

namespace
{

const std::string kDocument = "Velumark results document\n";

struct World : enh_test::Peers {
    test_pki::Identity classic;
    std::string classic_pem;
};

std::unique_ptr<World> g_world;

std::string config_text()
{
    test_pki::init();
    g_world = std::make_unique<World>();
    World &w = *g_world;
    if (!w.start({"Results", {"md_gost12_256", "md_gost94"}, false, nullptr})) {
        return "";
    }
    test_pki::CertSpec classic = test_pki::user_spec("/C=RU/O=Velumark Test/CN=Results Classic Signer");
    classic.serial = 11;
    w.classic = enh_test::make(classic, &w.ca);
    w.classic_pem = enh_test::write_identity_pem(w.dir, "classic", w.classic);
    return w.config();
}

SSF_TEST_ENVIRONMENT(config_text, g_world);

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

int32_t len(const std::string &s)
{
    return static_cast<int32_t>(s.size());
}

std::string common_name(X509 *cert)
{
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
    return cn;
}

// One verification as the dialog receives it.
struct Verification {
    int code = -1;
    VerifyResults results;
    SsfString content;
    QByteArray bytes() const
    {
        return QByteArray(reinterpret_cast<const char *>(content.Data()), content.Length());
    }
};

class ResultDialogs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_world);
        ASSERT_TRUE(g_world->signer) << "the peers did not start";
        enh_test::add_to_store("Root", g_world->root.cert.get());
        enh_test::add_to_store("CA", g_world->ca.cert.get());
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
    }

    // The signature of the document: CADES_XLT1 by the enhanced signer, or PKCS7 by the classic one.
    static std::string sign(bool enhanced)
    {
        const test_pki::Identity &who = enhanced ? g_world->signer : g_world->classic;
        const std::string pem = enhanced ? g_world->signer_pem : g_world->classic_pem;
        ssf_test::RecordList list;
        list.add(enh_test::sha1_hex(who.cert.get()), "certfile=" + pem, nullptr);
        const std::string in = ssf_test::data_content_info(kDocument);
        const char *format = enhanced ? "CADES_XLT1" : "PKCS7";
        unsigned char *data = nullptr;
        int32_t length = 0;
        EXPECT_EQ(0, SsfSign(format, static_cast<int32_t>(strlen(format)), "GOST-R-34.11-12-256", 19, 1, 0,
                             bytes(in), len(in), list.list(), &data, &length))
            << ssf_test::home().log();
        return ssf_test::take_output(&data, &length);
    }

    // SsfVerify of an attached signature against an address book with the root and the CA
    // (trusted), or an empty one.
    static Verification verify(const std::string &sig, bool trusted)
    {
        const std::string pab = ssf_test::home().file(trusted ? "pab" : "empty-pab");
        mkdir(pab.c_str(), 0700);
        if (trusted) {
            test_pki::write_cert(pab + "/root.pem", g_world->root.cert.get(), test_pki::Format::Pem);
            test_pki::write_cert(pab + "/ca.pem", g_world->ca.cert.get(), test_pki::Format::Pem);
        }
        const std::string profile = "directory=" + pab;
        Verification v;
        SsfSigRcpList list;
        v.code = SsfVerify("PKCS7_ANY", 9, 1, bytes(sig), len(sig), nullptr, 0, profile.data(), len(profile),
                           nullptr, 0, list.HandlePtr(), v.content.DataOut(), v.content.LengthOut());
        v.results = VerifyResults(std::move(list));
        return v;
    }

    static QTableWidget *details(VerifyResultsDlg &d) { return d.findChild<QTableWidget *>("tblDetails"); }
    static QTreeWidget *list(VerifyResultsDlg &d) { return d.findChild<QTreeWidget *>("lvResults"); }
    static QString cell(VerifyResultsDlg &d, int row)
    {
        const QTableWidgetItem *item = details(d)->item(row, 1);
        return item != nullptr ? item->text() : QString();
    }
    static QStringList tabs(SignatureDetailsDlg &d)
    {
        QStringList titles;
        auto *tab = d.findChild<QTabWidget *>("tabSignatureDetails");
        for (int i = 0; i < tab->count(); i++) {
            titles << tab->tabText(i);
        }
        return titles;
    }
    template <class T> static T *child(QObject &d, const char *name) { return d.findChild<T *>(name); }
};

// A valid enhanced signer: the list, the details table, saving the content and the details
// dialog with its time stamps and OCSP evidence.
TEST_F(ResultDialogs, ValidEnhancedSigner)
{
    Verification v = verify(sign(true), true);
    ASSERT_EQ(0, v.code) << ssf_test::home().log();
    ASSERT_EQ(1, v.results.Count());
    ASSERT_EQ(0u, v.results.At(0)->uResult) << ssf_test::home().log();
    const QByteArray content(reinterpret_cast<const char *>(v.content.Data()), v.content.Length());

    ScriptedDialogs dialogs(true);
    VerifyResultsDlg dlg;
    dlg.setFileName(QString::fromStdString(ssf_test::home().file("offered.txt")));
    dlg.setResults(v.code, std::move(v.results), v.bytes());
    EXPECT_EQ(SignerResultText(0), child<QLabel>(dlg, "lblResult")->text());
    EXPECT_FALSE(child<QLabel>(dlg, "lblResultIcon")->pixmap().isNull());
    ASSERT_EQ(1, list(dlg)->topLevelItemCount());
    QTreeWidgetItem *item = list(dlg)->topLevelItem(0);
    EXPECT_EQ(QString::fromStdString(common_name(g_world->signer.cert.get())), item->text(0));
    EXPECT_FALSE(item->text(1).isEmpty());
    EXPECT_NE("<Unknown>", item->text(1));
    EXPECT_EQ(SignerResultText(0), item->text(2));
    EXPECT_FALSE(item->icon(0).isNull());

    list(dlg)->setCurrentItem(item);
    ASSERT_EQ(9, details(dlg)->rowCount());
    const char *parameters[] = {"Signature properties",
                                "Signature type",
                                "Signing time",
                                "Verification result",
                                "Certificate",
                                "Issuer",
                                "Subject",
                                "Valid from",
                                "Valid to"};
    for (int row = 0; row < 9; row++) {
        EXPECT_EQ(parameters[row], details(dlg)->item(row, 0)->text()) << row;
        EXPECT_EQ(row == 0 || row == 4, details(dlg)->item(row, 0)->font().bold()) << row;
    }
    EXPECT_EQ("Enhanced", cell(dlg, 1));
    EXPECT_EQ(item->text(1), cell(dlg, 2));
    EXPECT_EQ(SignerResultText(0), cell(dlg, 3));
    EXPECT_EQ(QColor(0, 128, 0), details(dlg)->item(3, 1)->foreground().color());
    EXPECT_EQ(QString::fromStdString(common_name(g_world->ca.cert.get())), cell(dlg, 5));
    EXPECT_EQ(QString::fromStdString(common_name(g_world->signer.cert.get())), cell(dlg, 6));
    EXPECT_FALSE(cell(dlg, 7).isEmpty());
    EXPECT_FALSE(cell(dlg, 8).isEmpty());

    // The signer's certificate on a double click.
    emit list(dlg)->itemDoubleClicked(item, 0);
    ASSERT_EQ(1u, dialogs.count(DialogKind::view_certificate));
    EXPECT_EQ(QByteArray::fromStdString(enh_test::der_of(g_world->signer.cert.get())),
              dialogs.records().back().certificate);

    // Save file: the content, under the name the user picks, starting from the offered one.
    auto *save = child<QPushButton>(dlg, "btnSaveFile");
    ASSERT_TRUE(save->isEnabled());
    const std::string saved = ssf_test::home().file("saved.txt");
    dialogs.answer_path(QString::fromStdString(saved));
    save->click();
    const auto records = dialogs.records();
    EXPECT_EQ(DialogKind::save_file, records.back().kind);
    EXPECT_EQ("Select file to save input data as", records.back().title);
    EXPECT_EQ(dlg.fileName(), records.back().text);
    EXPECT_EQ(content.toStdString(), vtest::read_file(saved));

    // The details: all pages but "Certificate status", both time stamps, the OCSP evidence.
    QStringList seenTabs;
    QStringList sources;
    QString tsStatus;
    QString ocsp;
    QString certStatus;
    bool ocspGroup = false;
    bool tsButton = false;
    int others = 0;
    dialogs.answer_dialog([&](QObject *object) {
        auto &d = *qobject_cast<SignatureDetailsDlg *>(object);
        seenTabs = tabs(d);
        auto *combo = child<QComboBox>(d, "cboSource");
        for (int i = 0; i < combo->count(); i++) {
            sources << combo->itemText(i);
        }
        tsStatus = child<QLabel>(d, "lblTSStatusLabel")->text();
        ocsp = child<QLabel>(d, "lblOCSPResp")->text();
        certStatus = child<QLabel>(d, "lblCertStatus")->text();
        ocspGroup = child<QGroupBox>(d, "gbOCSPDetails")->isEnabled();
        tsButton = child<QPushButton>(d, "btnTSViewCert")->isEnabled();
        others = child<QTreeWidget>(d, "twOtherCerts")->topLevelItemCount();
        child<QPushButton>(d, "btnTSViewCert")->click();
        child<QPushButton>(d, "btnViewOCSPCert")->click();
        child<QPushButton>(d, "btnViewSignerCert")->click();
        return 1;
    });
    child<QPushButton>(dlg, "btnDetails")->click();
    EXPECT_EQ(QStringList({"Signature", "Certificate", "Timestamps", "Other certificates"}), seenTabs);
    EXPECT_EQ(QStringList({"Signature", "Proof of authenticity"}), sources);
    EXPECT_EQ("Timestamp is valid", tsStatus);
    EXPECT_TRUE(tsButton);
    EXPECT_EQ("OCSP response is valid", ocsp);
    EXPECT_EQ("Certificate is valid", certStatus);
    EXPECT_TRUE(ocspGroup);
    EXPECT_GT(others, 0);
    const auto shown = dialogs.records();
    ASSERT_EQ(4u, dialogs.count(DialogKind::view_certificate));
    EXPECT_EQ(QByteArray::fromStdString(enh_test::der_of(g_world->tsa.cert.get())),
              shown[shown.size() - 3].certificate);
    EXPECT_FALSE(shown[shown.size() - 2].certificate.isEmpty());
    EXPECT_EQ(QByteArray::fromStdString(enh_test::der_of(g_world->signer.cert.get())),
              shown.back().certificate);
}

// A classic signature: "Classic", only the "Signature" and "Certificate" pages, the OCSP group
// disabled with its labels empty.
TEST_F(ResultDialogs, ClassicSigner)
{
    Verification v = verify(sign(false), true);
    ASSERT_EQ(0, v.code) << ssf_test::home().log();
    ASSERT_EQ(1, v.results.Count());
    ScriptedDialogs dialogs(true);
    VerifyResultsDlg dlg;
    dlg.setResults(v.code, std::move(v.results), v.bytes());
    list(dlg)->setCurrentItem(list(dlg)->topLevelItem(0));
    EXPECT_EQ("Classic", cell(dlg, 1));

    SignatureDetailsDlg d;
    d.setSignerInfo(dlg.results(), dlg.results().At(0));
    EXPECT_EQ(QStringList({"Signature", "Certificate"}), tabs(d));
    EXPECT_FALSE(child<QGroupBox>(d, "gbOCSPDetails")->isEnabled());
    for (const char *name : {"lblOCSPRespIcon", "lblOCSPResp", "lblCertStatusIcon", "lblCertStatus"}) {
        auto *label = child<QLabel>(d, name);
        EXPECT_TRUE(label->text().isEmpty()) << name;
        EXPECT_TRUE(label->pixmap().isNull()) << name;
    }
    EXPECT_EQ(SignerResultText(0), child<QLabel>(d, "lblResultDescription")->text());
    EXPECT_TRUE(child<QPushButton>(d, "btnViewSignerCert")->isEnabled());
}

// A signer whose chain no anchor vouches for: its result in blue, nothing to save.
TEST_F(ResultDialogs, UntrustedSignerInBlue)
{
    Verification v = verify(sign(false), false);
    ASSERT_EQ(1, v.results.Count()) << ssf_test::home().log();
    ASSERT_EQ(22u, v.results.At(0)->uResult) << ssf_test::home().log();
    VerifyResultsDlg dlg;
    dlg.setResults(v.code, std::move(v.results), v.bytes());
    list(dlg)->setCurrentItem(list(dlg)->topLevelItem(0));
    EXPECT_EQ(SignerResultText(22), cell(dlg, 3));
    EXPECT_EQ(QColor(0, 0, 255), details(dlg)->item(3, 1)->foreground().color());
    EXPECT_FALSE(child<QPushButton>(dlg, "btnSaveFile")->isEnabled());
}

// Damaged records: the signer information that does not decode gives "Unknown" and the details
// warning; a certificate that does not parse leaves rows 5-8 empty; a result other than 0, 22 is
// red.
TEST_F(ResultDialogs, UndecodableRecords)
{
    Verification v = verify(sign(false), true);
    ASSERT_EQ(1, v.results.Count());
    auto *record = const_cast<SigRcpSsfInfo *>(v.results.At(0));
    record->strSigRcpPassword[0] = 'x';
    // Behind the profile text, its NUL and the 4-byte length: the SignerInfo's first byte.
    record->strSigRcpProfile[record->strSigRcpProfileL + 5] = 'x';
    record->uResult = 27;
    ScriptedDialogs dialogs(true);
    ScriptedPrompts prompts(true);
    VerifyResultsDlg dlg;
    dlg.setResults(v.code, std::move(v.results), v.bytes());
    EXPECT_FALSE(child<QPushButton>(dlg, "btnSaveFile")->isEnabled());
    list(dlg)->setCurrentItem(list(dlg)->topLevelItem(0));
    EXPECT_EQ("Unknown", cell(dlg, 1));
    EXPECT_EQ(QColor(255, 0, 0), details(dlg)->item(3, 1)->foreground().color());
    for (int row = 5; row <= 8; row++) {
        EXPECT_TRUE(cell(dlg, row).isEmpty()) << row;
    }
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    dialogs.answer_dialog(0);
    child<QPushButton>(dlg, "btnDetails")->click();
    const auto boxes = prompts.records();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Warning", boxes[0].title);
    EXPECT_EQ("No signer info provided", boxes[0].text);
}

// A verification that reached no signer: the stop icon, the code's text, an empty list, nothing
// to save; the details button does nothing without a signer.
TEST_F(ResultDialogs, CodeWithoutRecords)
{
    ScriptedDialogs dialogs(true);
    VerifyResultsDlg dlg;
    dlg.setResults(5, VerifyResults(), QByteArray("stale"));
    EXPECT_EQ(SsfResultText(5), child<QLabel>(dlg, "lblResult")->text());
    EXPECT_FALSE(child<QLabel>(dlg, "lblResultIcon")->pixmap().isNull());
    EXPECT_EQ(0, list(dlg)->topLevelItemCount());
    EXPECT_FALSE(child<QPushButton>(dlg, "btnSaveFile")->isEnabled());
    child<QPushButton>(dlg, "btnDetails")->click();
    EXPECT_EQ(0, details(dlg)->rowCount());
}

// The first dialog fixes the base title; a later one, made after a language change, shows the
// same base, and the first keeps its title through the change.
TEST_F(ResultDialogs, BaseTitleSharedAcrossLanguages)
{
    VerifyResultsDlg first;
    first.setTitle("a.txt.sig");
    EXPECT_EQ("Verification results a.txt.sig", first.windowTitle());
    const ui_test::Language russian("ru");
    ASSERT_TRUE(russian.loaded());
    VerifyResultsDlg second;
    second.setTitle("b.txt.sig");
    EXPECT_EQ("Verification results b.txt.sig", second.windowTitle());
    EXPECT_EQ("Verification results a.txt.sig", first.windowTitle());
    EXPECT_EQ(QString::fromUtf8("Сохранить файл"), child<QPushButton>(second, "btnSaveFile")->text());
}

} // namespace
