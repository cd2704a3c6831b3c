// The forms of the file list, the file-name field, the small dialogs and the main window: every
// object the windows and their callers reach by name exists with its class and visibility, the
// tab order is the form's, the source texts and sizes are set, and building a widget or dialog
// warns of no connection (a failed one fails the test through the main's message handler, proved
// here too). The bundle's 15 images load at their resource paths.
#include "about_dlg.h"
#include "file_list_box.h"
#include "file_name_edit.h"
#include "main_form.h"
#include "select_cert_on_token_dlg.h"
#include "services/ssf_interface.h"
#include "signature_details_dlg.h"
#include "ssf_test_env.h"
#include "ui_test_main.h"
#include "verify_results_dlg.h"
#include "view_doc_dlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The toolkit's test environment is set up with a configuration holding only an empty common
// section, and the main window's build loads the interface against it.
SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

// One object expected under a form's top widget, looked up by its object name.
struct FormObject {
    const char *form;
    const char *name;
    // Compared with the object's meta-object class name, so it must be the exact class:
    // QHBoxLayout, not its base QLayout.
    const char *className;
    int visible; // 1 shown with its window, 0 hidden (also: on a page that is not current), -1 a layout
};

// Each row builds its own widget, so rows of one form need not sit together. On the signature
// details dialog only the first page's objects count as shown, because the other pages are not
// current.
const FormObject kObjects[] = {
    {"FileListBox", "horizontalLayout", "QHBoxLayout", -1},
    {"FileListBox", "twFileList", "QTableWidget", 1},
    {"FileListBox", "verticalLayout", "QVBoxLayout", -1},
    {"FileListBox", "btnAddFiles", "QPushButton", 0},
    {"FileListBox", "btnAddDir", "QPushButton", 0},
    {"FileListBox", "btnRemove", "QPushButton", 0},
    {"FileListBox", "btnRemoveAll", "QPushButton", 1},
    {"FileListBox", "btnDetails", "QPushButton", 0},
    {"FileNameEdit", "edtFileName", "QLineEdit", 1},
    {"FileNameEdit", "btnBrowse", "QPushButton", 1},
    {"AboutDlg", "vboxLayout", "QVBoxLayout", -1},
    {"AboutDlg", "m_lblInfo", "QLabel", 1},
    {"AboutDlg", "hboxLayout1", "QHBoxLayout", -1},
    {"AboutDlg", "btnOK", "QPushButton", 1},
    {"DocViewDlg", "verticalLayout", "QVBoxLayout", -1},
    {"DocViewDlg", "label", "QLabel", 1},
    {"DocViewDlg", "pteDocument", "QPlainTextEdit", 1},
    {"DocViewDlg", "buttonBox", "QDialogButtonBox", 1},
    {"SelectCertOnTokenDlg", "horizontalLayout", "QHBoxLayout", -1},
    {"SelectCertOnTokenDlg", "lwCerts", "QListWidget", 1},
    {"SelectCertOnTokenDlg", "buttonBox", "QDialogButtonBox", 1},
    {"VerifyResultsDlg", "verticalLayout_4", "QVBoxLayout", -1},
    {"VerifyResultsDlg", "splitter", "QSplitter", 1},
    {"VerifyResultsDlg", "widget", "QWidget", 1},
    {"VerifyResultsDlg", "horizontalLayout", "QHBoxLayout", -1},
    {"VerifyResultsDlg", "verticalLayout_3", "QVBoxLayout", -1},
    {"VerifyResultsDlg", "hboxLayout", "QHBoxLayout", -1},
    {"VerifyResultsDlg", "lblResultIcon", "QLabel", 1},
    {"VerifyResultsDlg", "lblResult", "QLabel", 1},
    {"VerifyResultsDlg", "lvResults", "QTreeWidget", 1},
    {"VerifyResultsDlg", "verticalLayout_2", "QVBoxLayout", -1},
    {"VerifyResultsDlg", "btnSaveFile", "QPushButton", 1},
    {"VerifyResultsDlg", "widget1", "QWidget", 1},
    {"VerifyResultsDlg", "horizontalLayout_2", "QHBoxLayout", -1},
    {"VerifyResultsDlg", "vboxLayout", "QVBoxLayout", -1},
    {"VerifyResultsDlg", "lblDetails", "QLabel", 1},
    {"VerifyResultsDlg", "tblDetails", "QTableWidget", 1},
    {"VerifyResultsDlg", "verticalLayout", "QVBoxLayout", -1},
    {"VerifyResultsDlg", "btnDetails", "QPushButton", 1},
    {"VerifyResultsDlg", "hboxLayout1", "QHBoxLayout", -1},
    {"VerifyResultsDlg", "btnOk", "QPushButton", 1},
    {"SignatureDetailsDlg", "verticalLayout", "QVBoxLayout", -1},
    {"SignatureDetailsDlg", "tabSignatureDetails", "QTabWidget", 1},
    {"SignatureDetailsDlg", "buttonBox", "QDialogButtonBox", 1},
    {"SignatureDetailsDlg", "pgSignature", "QWidget", 1},
    {"SignatureDetailsDlg", "lblResultIcon", "QLabel", 1},
    {"SignatureDetailsDlg", "lblResultDescription", "QLabel", 1},
    {"SignatureDetailsDlg", "gbAttributes", "QGroupBox", 1},
    {"SignatureDetailsDlg", "lblSigningTime", "QLabel", 1},
    {"SignatureDetailsDlg", "lblSignatureUsage", "QLabel", 1},
    {"SignatureDetailsDlg", "lblComment", "QLabel", 1},
    {"SignatureDetailsDlg", "lblResourceID", "QLabel", 1},
    {"SignatureDetailsDlg", "lblSigningTimeValue", "QLabel", 1},
    {"SignatureDetailsDlg", "lblSignatureUsageValue", "QLabel", 1},
    {"SignatureDetailsDlg", "lblCommentValue", "QLabel", 1},
    {"SignatureDetailsDlg", "lblResourceIDValue", "QLabel", 1},
    {"SignatureDetailsDlg", "pgCertificate", "QWidget", 0},
    {"SignatureDetailsDlg", "lblCertStatusIcon", "QLabel", 0},
    {"SignatureDetailsDlg", "lblCertStatus", "QLabel", 0},
    {"SignatureDetailsDlg", "btnViewSignerCert", "QPushButton", 0},
    {"SignatureDetailsDlg", "gbOCSPDetails", "QGroupBox", 0},
    {"SignatureDetailsDlg", "lblOCSPRespIcon", "QLabel", 0},
    {"SignatureDetailsDlg", "lblOCSPResp", "QLabel", 0},
    {"SignatureDetailsDlg", "lblOCSPRespValidFromCaption", "QLabel", 0},
    {"SignatureDetailsDlg", "lblOCSPRespValidFrom", "QLabel", 0},
    {"SignatureDetailsDlg", "lblOCSPRespNextUpdateCaption", "QLabel", 0},
    {"SignatureDetailsDlg", "lblOCSPRespNextUpdate", "QLabel", 0},
    {"SignatureDetailsDlg", "btnViewOCSPCert", "QPushButton", 0},
    {"SignatureDetailsDlg", "pgCertStatus", "QWidget", 0},
    {"SignatureDetailsDlg", "pgTimeStamps", "QWidget", 0},
    {"SignatureDetailsDlg", "lblSource", "QLabel", 0},
    {"SignatureDetailsDlg", "cboSource", "QComboBox", 0},
    {"SignatureDetailsDlg", "lblTSStatusIcon", "QLabel", 0},
    {"SignatureDetailsDlg", "lblTSStatusLabel", "QLabel", 0},
    {"SignatureDetailsDlg", "groupBox", "QGroupBox", 0},
    {"SignatureDetailsDlg", "lblTSSerialCaption", "QLabel", 0},
    {"SignatureDetailsDlg", "lblTSTimeCaption", "QLabel", 0},
    {"SignatureDetailsDlg", "lblTSAccuracyLabel", "QLabel", 0},
    {"SignatureDetailsDlg", "lblTSPolicyIDCaption", "QLabel", 0},
    {"SignatureDetailsDlg", "lblTSSerial", "QLabel", 0},
    {"SignatureDetailsDlg", "lblTSTime", "QLabel", 0},
    {"SignatureDetailsDlg", "lblTSAccuracy", "QLabel", 0},
    {"SignatureDetailsDlg", "lblTSPolicyID", "QLabel", 0},
    {"SignatureDetailsDlg", "btnTSViewCert", "QPushButton", 0},
    {"SignatureDetailsDlg", "pgCertificates", "QWidget", 0},
    {"SignatureDetailsDlg", "twOtherCerts", "QTreeWidget", 0},
};

// Each form's widget, built anew.
std::unique_ptr<QWidget> Build(const std::string &form)
{
    // Maps a form's name to a new widget of its class; an unknown name gives nullptr, which the
    // callers assert against.
    if (form == "FileListBox") {
        return std::make_unique<FileListBox>();
    }
    if (form == "FileNameEdit") {
        return std::make_unique<FileNameEdit>();
    }
    if (form == "AboutDlg") {
        return std::make_unique<AboutDlg>();
    }
    if (form == "DocViewDlg") {
        // The form is named DocViewDlg while its class is ViewDocDlg.
        return std::make_unique<ViewDocDlg>();
    }
    if (form == "SelectCertOnTokenDlg") {
        return std::make_unique<SelectCertOnTokenDlg>();
    }
    if (form == "VerifyResultsDlg") {
        return std::make_unique<VerifyResultsDlg>();
    }
    if (form == "SignatureDetailsDlg") {
        return std::make_unique<SignatureDetailsDlg>();
    }
    // The main window is built only by the tab order test; it has no rows in kObjects.
    if (form == "MainForm") {
        // The window reads its signer and address book through the toolkit.
        EXPECT_TRUE(GlobalSsfInterface().load(QString()));
        return std::make_unique<MainForm>();
    }
    return nullptr;
}

TEST(Forms, ObjectsByNameClassAndVisibility)
{
    for (const FormObject &o : kObjects) {
        SCOPED_TRACE(std::string(o.form) + "." + o.name);
        // A new top widget for every row keeps one row's lookups independent of another's.
        const std::unique_ptr<QWidget> top = Build(o.form);
        ASSERT_NE(nullptr, top);
        // findChild searches all descendants and returns the first object with that name.
        QObject *object = top->findChild<QObject *>(QLatin1String(o.name));
        ASSERT_NE(nullptr, object);
        EXPECT_STREQ(o.className, object->metaObject()->className());
        // Layouts are marked -1 and skip the visibility check because they are not widgets.
        if (o.visible >= 0) {
            auto *widget = qobject_cast<QWidget *>(object);
            ASSERT_NE(nullptr, widget);
            // The top is never shown, so isVisibleTo tells whether the widget would show along
            // with it: false for explicitly hidden widgets and for those on pages that are not
            // current.
            EXPECT_EQ(o.visible == 1, widget->isVisibleTo(top.get()));
        }
    }
}

// The widgets that take focus by Tab, in chain order from the first one, each named by the
// nearest object of names that holds it (a button box's buttons count as the box).
std::vector<std::string> TabChain(QWidget *top, const std::vector<std::string> &names)
{
    // Walks from the widget up its parents until top and returns the first name found in names, so
    // an unnamed OK button inside "buttonBox" counts as "buttonBox"; if no listed name is found it
    // returns an empty string and the widget is skipped.
    const auto named = [&](QWidget *w) -> std::string {
        for (; w != nullptr && w != top; w = w->parentWidget()) {
            const std::string name = w->objectName().toStdString();
            for (const std::string &n : names) {
                if (n == name) {
                    return name;
                }
            }
        }
        return std::string();
    };
    // The chain is walked from the widget named first in names.
    QWidget *first = top->findChild<QWidget *>(QString::fromStdString(names.front()));
    std::vector<std::string> chain;
    QWidget *w = first;
    do {
        // Only widgets that take focus by Tab and lie under top are counted.
        if ((w->focusPolicy() & Qt::TabFocus) != 0 && top->isAncestorOf(w)) {
            const std::string name = named(w);
            // Consecutive widgets that resolve to the same name collapse into one entry, so a
            // button box's several buttons give one "buttonBox".
            if (!name.empty() && (chain.empty() || chain.back() != name)) {
                chain.push_back(name);
            }
        }
        w = w->nextInFocusChain();
    } while (w != nullptr && w != first && chain.size() <= names.size());
    return chain;
}

TEST(Forms, TabOrder)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> orders = {
        {"FileListBox",
         {"twFileList", "btnAddFiles", "btnAddDir", "btnRemove", "btnRemoveAll", "btnDetails"}},
        {"FileNameEdit", {"edtFileName", "btnBrowse"}},
        {"AboutDlg", {"btnOK"}},
        {"DocViewDlg", {"pteDocument", "buttonBox"}},
        {"SelectCertOnTokenDlg", {"lwCerts", "buttonBox"}},
        {"VerifyResultsDlg", {"lvResults", "btnSaveFile", "tblDetails", "btnDetails", "btnOk"}},
        {"SignatureDetailsDlg",
         {"tabSignatureDetails", "btnViewSignerCert", "btnViewOCSPCert", "cboSource", "btnTSViewCert",
          "twOtherCerts", "buttonBox"}},
        // The pages' widgets top to bottom, page after page; hidden ones keep their place (the
        // removed profile page's widgets come before the settings page's).
        {"MainForm",
         {"tbwActions",
          "flbInOut",
          "fneOutFile",
          "teOpResult",
          "btnOpenDoc",
          "btnViewReport",
          "btnSignMakeSignature",
          "btnVerifySignature",
          "btnEnvelop",
          "btnDevelop",
          "cbPreview",
          "btnSignSelectCert",
          "btnSignViewCert",
          "fnePAB",
          "rbSignAttachedFirst",
          "rbSignAttachedSecond",
          "rbSignDetached",
          "cboSignatureFormat",
          "cbSignIncCerts",
          "lvEnvRecipients",
          "cboStorage",
          "btnImportCert",
          "fneVerCACert",
          "btnVerCertViewCACert",
          "fneVerClientCert",
          "btnVerCertViewClientCert",
          "btnVerifyCertificate",
          "edtProfileFileName",
          "edtPABDirName",
          "btnProfileApply",
          "cboLanguage",
          "edtTSA",
          "btnChangeTSA",
          "edtOCSP",
          "btnChangeOCSP",
          "lwPKCS11Provs",
          "btnAddP11Prov",
          "btnRemoveP11Prov",
          "btnSettingsApply"}},
    };
    // Each form's expected chain is checked on its own freshly built widget.
    for (const auto &[form, order] : orders) {
        SCOPED_TRACE(form);
        const std::unique_ptr<QWidget> top = Build(form);
        // A missing, extra or swapped widget fails, and both lists are printed.
        EXPECT_EQ(order, TabChain(top.get(), order));
    }
}

TEST(Forms, SourceTextsAndSizes)
{
    FileListBox list;
    // The box's own title and its window title are separate texts, and both are checked.
    EXPECT_EQ("File list", list.title());
    EXPECT_EQ("FileList", list.windowTitle());
    auto *table = list.findChild<QTableWidget *>("twFileList");
    // Asserted first, so that the loop reads header items 0 to 3 only when all four columns exist.
    ASSERT_EQ(4, table->columnCount());
    const char *headers[] = {"Name", "Size", "Path to file", "Output file"};
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(headers[c], table->horizontalHeaderItem(c)->text());
    }
    EXPECT_EQ(QAbstractItemView::SingleSelection, table->selectionMode());
    EXPECT_EQ(QAbstractItemView::SelectRows, table->selectionBehavior());
    EXPECT_EQ(QAbstractItemView::NoEditTriggers, table->editTriggers());
    EXPECT_EQ("Remove all", list.findChild<QPushButton *>("btnRemoveAll")->text());
    EXPECT_EQ("Details...", list.findChild<QPushButton *>("btnDetails")->text());
    // By default the list appends added files and has no output extension.
    EXPECT_TRUE(list.modeAppends());
    EXPECT_TRUE(list.modeExtension().isEmpty());

    FileNameEdit edit;
    EXPECT_EQ("...", edit.findChild<QPushButton *>("btnBrowse")->text());

    AboutDlg about;
    EXPECT_EQ("About", about.windowTitle());
    // The dialog is never shown, so its size is still the one its form set.
    EXPECT_EQ(QSize(369, 160), about.size());
    // A non-null icon shows that the icon resource loaded.
    EXPECT_FALSE(about.windowIcon().isNull());
    EXPECT_TRUE(about.findChild<QPushButton *>("btnOK")->isDefault());
    EXPECT_EQ(6, about.findChild<QLayout *>("vboxLayout")->spacing());

    ViewDocDlg view;
    EXPECT_EQ("Dialog", view.windowTitle());
    EXPECT_EQ(QSize(423, 284), view.size());
    // Placeholder texts such as "label", "textLabel2" and "<TextLabel>" are the forms' source
    // texts before any code fills them.
    EXPECT_EQ("label", view.findChild<QLabel *>("label")->text());
    EXPECT_TRUE(view.findChild<QPlainTextEdit *>("pteDocument")->isReadOnly());
    EXPECT_EQ(Qt::Horizontal, view.findChild<QDialogButtonBox *>("buttonBox")->orientation());

    SelectCertOnTokenDlg token;
    EXPECT_EQ("Dialog", token.windowTitle());
    EXPECT_EQ(QSize(400, 300), token.size());
    EXPECT_EQ(Qt::Vertical, token.findChild<QDialogButtonBox *>("buttonBox")->orientation());

    VerifyResultsDlg results;
    EXPECT_EQ("Verification results", results.windowTitle());
    EXPECT_EQ("textLabel2", results.findChild<QLabel *>("lblResultIcon")->text());
    EXPECT_EQ("textLabel1", results.findChild<QLabel *>("lblResult")->text());
    auto *tree = results.findChild<QTreeWidget *>("lvResults");
    ASSERT_EQ(3, tree->columnCount());
    EXPECT_EQ("Name", tree->headerItem()->text(0));
    EXPECT_EQ("Signing time", tree->headerItem()->text(1));
    EXPECT_EQ("Verification result", tree->headerItem()->text(2));
    EXPECT_TRUE(tree->allColumnsShowFocus());
    EXPECT_EQ(QHeaderView::Stretch, tree->header()->sectionResizeMode(0));
    auto *details = results.findChild<QTableWidget *>("tblDetails");
    ASSERT_EQ(2, details->columnCount());
    EXPECT_EQ("Parameter", details->horizontalHeaderItem(0)->text());
    EXPECT_EQ("Value", details->horizontalHeaderItem(1)->text());
    EXPECT_EQ(QHeaderView::Stretch, details->horizontalHeader()->sectionResizeMode(1));
    EXPECT_EQ("Signature attributes and certificate data:",
              results.findChild<QLabel *>("lblDetails")->text());
    EXPECT_EQ("Save file", results.findChild<QPushButton *>("btnSaveFile")->text());
    EXPECT_EQ("Details...", results.findChild<QPushButton *>("btnDetails")->text());
    EXPECT_EQ("OK", results.findChild<QPushButton *>("btnOk")->text());
    // open() shows the dialog without blocking, so the OK click below can run; a result of
    // Accepted shows the button is wired to accept.
    results.open();
    results.findChild<QPushButton *>("btnOk")->click();
    EXPECT_EQ(QDialog::Accepted, results.result());

    SignatureDetailsDlg signature;
    EXPECT_EQ("Signature details", signature.windowTitle());
    auto *tabs = signature.findChild<QTabWidget *>("tabSignatureDetails");
    // Asserted first, so the loop reads tab texts 0 to 3 only when four pages exist.
    ASSERT_EQ(4, tabs->count());
    const char *pages[] = {"Signature", "Certificate", "Timestamps", "Other certificates"};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pages[i], tabs->tabText(i));
    }
    // The first page is current, which matches kObjects, where only the signature page's objects
    // count as shown.
    EXPECT_EQ(0, tabs->currentIndex());
    EXPECT_EQ("<TextLabel>", signature.findChild<QLabel *>("lblCommentValue")->text());
    EXPECT_EQ("TextLabel", signature.findChild<QLabel *>("lblTSSerial")->text());
    EXPECT_EQ("View certificate", signature.findChild<QPushButton *>("btnViewSignerCert")->text());
    EXPECT_EQ("OCSP response", signature.findChild<QGroupBox *>("gbOCSPDetails")->title());
    EXPECT_EQ("Subject", signature.findChild<QTreeWidget *>("twOtherCerts")->headerItem()->text(0));
}

// The main's handler turns connection warnings into failures; building the forms above raised
// none, and a connection that cannot be made is caught.
TEST(Forms, ConnectionWarningsFail)
{
    // Warnings are sorted by their text: a connectSlotsByName message with no matching signal
    // counts as a connection warning, and a warning of another kind does not.
    EXPECT_TRUE(ui_test::IsConnectionWarning("QMetaObject::connectSlotsByName: No matching signal for "
                                             "on_btnGhost_clicked()"));
    EXPECT_FALSE(ui_test::IsConnectionWarning("QFont: a warning of another kind"));
    QObject sender;
    QObject receiver;
    // String-based SIGNAL and SLOT are resolved only at run time, so connecting a nonexistent
    // signal makes Qt warn. The main's handler must turn that warning into exactly one non-fatal
    // failure whose message contains "QObject::connect".
    EXPECT_NONFATAL_FAILURE(QObject::connect(&sender, SIGNAL(ghost()), &receiver, SLOT(deleteLater())),
                            "QObject::connect");
}

// One image of the bundle and the size it must load at.
struct ImageRow {
    const char *name;
    int size; // width and height; 0: a logo (wider than high)
};

TEST(Images, EveryImageLoadsWithTransparency)
{
    // 15 images, all expected under the :/images/ resource prefix.
    const ImageRow rows[] = {
        {"orvel.png", 64},
        {"SmallLogo.png", 0},
        {"crypto_16x16.png", 16},
        {"orvane_crypto.png", 0},
        {"gtk-no.png", 32},
        {"info.bmp", 32},
        {"Orvane_soft_logo_vl.png", 0},
        {"certwarn.png", 32},
        {"certstop.png", 32},
        {"main.ico", 48},
        {"main.bmp", 32},
        {"stop.bmp", 32},
        {"cert.png", 32},
        {"query.bmp", 32},
        {"gtk-yes.png", 32},
    };
    for (const ImageRow &row : rows) {
        SCOPED_TRACE(row.name);
        const QImage image(QStringLiteral(":/images/%1").arg(QLatin1String(row.name)));
        // A null image means the resource is missing or could not be read; the pixel checks below
        // need a loaded image.
        ASSERT_FALSE(image.isNull());
        // An .ico file can hold several sizes and QImage loads only one of them, so its width is
        // only capped: at most 48 for main.ico.
        if (row.size > 0 && QByteArray(row.name).endsWith(".ico")) {
            EXPECT_LE(image.width(), row.size);
        } else if (row.size > 0) {
            // Other fixed-size images must load square at exactly that size, for example 32 by 32
            // for cert.png.
            EXPECT_EQ(QSize(row.size, row.size), image.size());
        } else {
            // A logo's size is not fixed; it only has to be wider than it is high.
            EXPECT_GT(image.width(), image.height());
        }
        // The .bmp images need an alpha channel too; without one every pixel would read as fully
        // opaque and the corner check would fail.
        ASSERT_TRUE(image.hasAlphaChannel());
        // A corner is see-through and the middle row is drawn.
        EXPECT_EQ(0, qAlpha(image.pixel(0, 0)));
        bool drawn = false;
        // Scans the middle row (y = 16 for a 32-high image) for at least one fully opaque pixel.
        for (int x = 0; x < image.width(); x++) {
            drawn = drawn || qAlpha(image.pixel(x, image.height() / 2)) == 255;
        }
        EXPECT_TRUE(drawn);
    }
    // The main icon must report at least one available size when loaded as a QIcon.
    EXPECT_GE(QIcon(":/images/main.ico").availableSizes().size(), 1);
}

} // namespace
