// Pictures of the program's windows for review (scripts/screenshots.sh runs this under a virtual X
// server): each window is built with fixture data, shown, and saved as "<name>.png" in the folder
// given, in the language given ("ru" or "en", Qt's own texts in Russian too for "ru").
//
// Use: ui_screenshots <ru|en> <folder> [name...]   (names: only those shots)
//
// To add a window: write a function that builds it from the Fixture and add a row to kShots. A
// dialog that the program opens itself (a prompt during a run, a question, a chooser) is a live
// shot: the function starts what opens it and the screen is taken while that dialog is up.
#include "about_dlg.h"
#include "enh_test_peers.h"
#include "file_list_box.h"
#include "file_name_edit.h"
#include "main_form.h"
#include "qt_dialogs.h"
#include "select_cert_on_token_dlg.h"
#include "signature_details_dlg.h"
#include "test_pki.h"
#include "test_my_store.h"
#include "test_process.h"
#include "verify_results_dlg.h"
#include "view_doc_dlg.h"

#include "services/app_dialogs.h"
#include "services/document_model.h"
#include "services/keyring.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_wrappers.h"
#include "services/ssf_interface.h"

#include "base/kvt_ptr.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QTabWidget>
#include <QTreeWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTranslator>
#include <QVBoxLayout>

#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace
{

// What the windows show: files of every kind in a temporary folder, the certificates of a token,
// and a real enhanced signature made and verified by the toolkit against a test TSA and OCSP
// responders on 127.0.0.1 (the toolkit reads its WinSSF.cfg from the temporary folder, made the
// working folder before its first call).
struct Fixture {
    vtest::TempDir dir;
    kvt_ptr<STACK_OF(X509)> tokenCertificates{sk_X509_new_null()};
    enh_test::Peers peers;
    std::string signature;
    bool peersStarted = false;
    bool storedSignerImported = false;

    Fixture()
    {
        peersStarted = peers.start({"Velumark", {"md_gost12_256", "md_gost94"}, false, nullptr});
        if (peersStarted) {
            // The toolkit's debug lines would bury the program's own messages.
            std::string config = peers.config();
            const std::string debug = "debug_mode = yes";
            config.replace(config.find(debug), debug.size(), "debug_mode = no");
            vtest::write_file(dir.file("WinSSF.cfg"), config);
            if (chdir(dir.path().c_str()) != 0) {
                std::fprintf(stderr, "ui_screenshots: cannot enter %s\n", dir.path().c_str());
            }
            enh_test::add_to_store("Root", peers.root.cert.get());
            enh_test::add_to_store("CA", peers.ca.cert.get());
            GlobalSsfInterface().load(QString());
            signature =
                enh_test::sign("CADES_XLT1", 0, peers.signer_id, peers.signer_pem, "Договор поставки № 17\n")
                    .der;
            const std::string pab = dir.file("pab");
            mkdir(pab.c_str(), 0700);
            test_pki::write_cert(pab + "/root.pem", peers.root.cert.get(), test_pki::Format::Pem);
            test_pki::write_cert(pab + "/ca.pem", peers.ca.cert.get(), test_pki::Format::Pem);
        }
        vtest::write_file(dir.file("договор.txt"),
                          "Договор поставки № 17\n\nСтороны договорились о следующем.\n");
        vtest::write_file(dir.file("report-2024.pdf"), std::string(123456, 'x'));
        vtest::write_file(dir.file("report-2024.pdf.sig"), std::string(2345, 's'));
        vtest::write_file(dir.file("letter.p7m"), std::string(777, 'e'));
        QDir(QString::fromStdString(dir.path())).mkpath(QStringLiteral("archive/2024"));
        const char *subjects[] = {"/C=RU/O=ООО Орвейн/CN=Иванов Иван Иванович",
                                  "/C=RU/O=Orvane-Soft/OU=Signing/CN=Petrov Petr",
                                  "/C=RU/CN=Тестовый сертификат с очень длинным именем владельца"};
        for (const char *subject : subjects) {
            test_pki::Identity id =
                test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec(subject), nullptr);
            sk_X509_push(tokenCertificates.get(), id.cert.release());
        }
    }
    QString path(const char *name) const { return QString::fromStdString(dir.file(name)); }

    // What the main window reads at its start: the language, the peers' signer as a PKCS#12 file
    // (restored without a password), a time-stamp service and a PKCS#11 module in the settings;
    // recipients in the "AddressBook" store.
    void prepareWindow(bool russian)
    {
        Settings *settings = Settings::Instance();
        settings->Load();
        settings->SetLanguageId(russian ? 1 : 0);
        if (peersStarted) {
            const std::string p12 = dir.file("signer.p12");
            test_pki::P12Spec spec;
            spec.password = "screenshots";
            spec.key_pbe = "gost89";
            spec.cert_pbe = "gost89";
            test_pki::write_pkcs12(p12, peers.signer, {peers.ca.cert.get()}, spec);
            settings->SetSignerCert(QByteArray::fromStdString(enh_test::der_of(peers.signer.cert.get())));
            settings->SetProfile(QStringLiteral("pkcs12=") + QString::fromStdString(p12));
            settings->SetSignerId(QStringLiteral("screenshots"));
            settings->SetCurrentTSA(QString::fromStdString(peers.tsa_server->url("/tsa")));
            enh_test::add_to_store("AddressBook", peers.signer.cert.get());
        }
        settings->SetPKCS11ProviderList({QStringLiteral("/usr/lib/softhsm/libsofthsm2.so")});
        settings->Save();
        settings->Load();
        for (int i = 0; i < sk_X509_num(tokenCertificates.get()); i++) {
            enh_test::add_to_store("AddressBook", sk_X509_value(tokenCertificates.get(), i));
        }
    }

    // The peers' signer as a key in the provider's "My" store (a container under kStoredPin), made the
    // window's signer: signing with it asks the container's PIN during the run.
    static constexpr const char *kStoredPin = "4711";
    bool prepareStoredSigner(bool russian)
    {
        prepareWindow(russian);
        if (!peersStarted) {
            return false;
        }
        if (!storedSignerImported) {
            const vtest::RunResult imported =
                test_store::import_to_my(dir.file("signer.p12"), "screenshots", "screenshots", kStoredPin);
            if (imported.exit_code != 0) {
                std::fprintf(stderr, "ui_screenshots: capictl: %s\n", imported.err.c_str());
                return false;
            }
            storedSignerImported = true;
        }
        Settings *settings = Settings::Instance();
        settings->SetProfile(QStringLiteral("My"));
        settings->Save();
        settings->Load();
        return true;
    }

    // The verification of the signature into a results dialog.
    std::unique_ptr<VerifyResultsDlg> verified()
    {
        auto dialog = std::make_unique<VerifyResultsDlg>();
        const std::string profile = "directory=" + dir.file("pab");
        SsfSigRcpList list;
        SsfString content;
        const auto *sig = reinterpret_cast<const unsigned char *>(signature.data());
        const int code = SsfVerify("PKCS7_ANY", 9, 1, sig, static_cast<int32_t>(signature.size()), nullptr, 0,
                                   profile.data(), static_cast<int32_t>(profile.size()), nullptr, 0,
                                   list.HandlePtr(), content.DataOut(), content.LengthOut());
        dialog->setFileName(path("договор.txt"));
        dialog->setTitle(QStringLiteral("договор.txt.sig"));
        dialog->setResults(code, VerifyResults(std::move(list)),
                           QByteArray(reinterpret_cast<const char *>(content.Data()), content.Length()));
        return dialog;
    }
};

std::unique_ptr<QWidget> FileList(Fixture &f)
{
    auto list = std::make_unique<FileListBox>();
    list->addFile(f.path("договор.txt"), true, ".sig");
    list->addFile(f.path("report-2024.pdf"), true, ".sig");
    list->addFile(f.path("report-2024.pdf.sig"), false, ".sig");
    list->addFile(f.path("letter.p7m"), false, ".p7m");
    list->addFile(f.path("archive"), true, ".sig");
    list->setStatus(0, true);
    list->setStatus(1, false);
    list->setStatus(2, true);
    list->setStatus(4, true);
    list->setStatus(4, false);
    list->resize(900, 260);
    return list;
}

std::unique_ptr<QWidget> FileNames(Fixture &f)
{
    auto box = std::make_unique<QWidget>();
    auto *form = new QFormLayout(box.get());
    auto *empty = new FileNameEdit;
    auto *filled = new FileNameEdit;
    filled->setText(f.path("report-2024.pdf.sig"));
    auto *readOnly = new FileNameEdit;
    readOnly->setText(f.path("договор.txt.sig"));
    readOnly->setReadOnly();
    form->addRow(QStringLiteral("FileNameEdit:"), empty);
    form->addRow(QStringLiteral("setText:"), filled);
    form->addRow(QStringLiteral("setReadOnly:"), readOnly);
    box->resize(560, box->sizeHint().height());
    return box;
}

std::unique_ptr<QWidget> About(Fixture &)
{
    auto about = std::make_unique<AboutDlg>();
    const bool russian = QLocale().language() == QLocale::Russian;
    about->setInfo(
        russian ? QString::fromUtf8("Наименование продукта: Velumark\nOrvane-Soft\nВсе права защищены.\n"
                                    "Версия Velumark: 0.1.0 (revision 4edd57a)\nВерсия Qt: 6.4.2\n"
                                    "Версия OpenSSL: OpenSSL 3.0.15 3 Sep 2024\n"
                                    "SSF Toolkit Info: SSF 3.1, revision 4edd57a")
                : QStringLiteral("Product name: Velumark\nOrvane-Soft\nAll rights reserved.\n"
                                 "Velumark version info: 0.1.0 (revision 4edd57a)\nQt version: 6.4.2\n"
                                 "OpenSSL version: OpenSSL 3.0.15 3 Sep 2024\n"
                                 "SSF Toolkit Info: SSF 3.1, revision 4edd57a"));
    return about;
}

std::unique_ptr<QWidget> Preview(Fixture &f)
{
    auto view = std::make_unique<ViewDocDlg>();
    const bool russian = QLocale().language() == QLocale::Russian;
    view->setLabel(russian ? QString::fromUtf8("Вы действительно хотите подписать этот файл?")
                           : QStringLiteral("Are you sure want to sign this file?"));
    view->setDocument(f.path("договор.txt"),
                      QByteArray::fromStdString(vtest::read_file(f.dir.file("договор.txt"))));
    return view;
}

std::unique_ptr<QWidget> TokenCertificates(Fixture &f)
{
    auto dialog = std::make_unique<SelectCertOnTokenDlg>();
    dialog->setCertificates(f.tokenCertificates.get());
    dialog->findChild<QListWidget *>("lwCerts")->setCurrentRow(0);
    return dialog;
}

std::unique_ptr<QWidget> ResultsDialog(Fixture &f)
{
    std::unique_ptr<VerifyResultsDlg> dialog = f.verified();
    auto *tree = dialog->findChild<QTreeWidget *>("lvResults");
    tree->setCurrentItem(tree->topLevelItem(0));
    dialog->resize(760, 520);
    return dialog;
}

// The details of the signer on one page (0 signature, 1 certificate, 2 time stamps, 3 other
// certificates); the results dialog lives as the details' parent.
std::unique_ptr<QWidget> SignatureDetails(Fixture &f, int page)
{
    std::unique_ptr<VerifyResultsDlg> results = f.verified();
    auto details = std::make_unique<SignatureDetailsDlg>();
    if (results->results().Count() > 0) {
        details->setSignerInfo(results->results(), results->results().At(0));
    }
    results.release()->setParent(details.get(), Qt::Dialog);
    auto *tabs = details->findChild<QTabWidget *>("tabSignatureDetails");
    tabs->setCurrentIndex(qMin(page, tabs->count() - 1));
    details->resize(560, 420);
    return details;
}

// The bundle's images at their size and four times larger, with their names.
std::unique_ptr<QWidget> Images(Fixture &)
{
    const char *names[] = {"orvel.png",
                           "SmallLogo.png",
                           "crypto_16x16.png",
                           "orvane_crypto.png",
                           "gtk-no.png",
                           "info.bmp",
                           "Orvane_soft_logo_vl.png",
                           "certwarn.png",
                           "certstop.png",
                           "main.ico",
                           "main.bmp",
                           "stop.bmp",
                           "cert.png",
                           "query.bmp",
                           "gtk-yes.png"};
    auto sheet = std::make_unique<QWidget>();
    sheet->setAutoFillBackground(true);
    auto *grid = new QGridLayout(sheet.get());
    int i = 0;
    for (const char *name : names) {
        const QPixmap pixmap(QStringLiteral(":/images/%1").arg(QLatin1String(name)));
        auto *small = new QLabel;
        small->setPixmap(pixmap);
        auto *large = new QLabel;
        const QSize big = pixmap.width() > 64 ? pixmap.size() * 2 : pixmap.size() * 4;
        large->setPixmap(pixmap.scaled(big, Qt::KeepAspectRatio, Qt::FastTransformation));
        const int row = (i / 3) * 2;
        const int column = i % 3;
        grid->addWidget(new QLabel(QLatin1String(name)), row, column * 2, 1, 2);
        grid->addWidget(small, row + 1, column * 2);
        grid->addWidget(large, row + 1, column * 2 + 1);
        i++;
    }
    return sheet;
}

// The main window with fixture data on one page (0 files, 1 signature, 2 envelope, 3 certificate
// check, 4 settings), at 1280x800 or, with minimum, at the smallest size its layout allows: four
// files and a folder in the list (the first with a report), a recipient checked, certificate files
// on the check page.
std::unique_ptr<QWidget> MainWindow(Fixture &f, int page, bool minimum)
{
    const bool russian = QLocale().language() == QLocale::Russian;
    f.prepareWindow(russian);
    auto window = std::make_unique<MainForm>();
    window->UpdateFromSettings();
    window->AddCommandLineFile(1, f.path("договор.txt"));
    window->AddCommandLineFile(1, f.path("report-2024.pdf"));
    window->AddCommandLineFile(2, f.path("report-2024.pdf.sig"));
    window->AddCommandLineFile(4, f.path("letter.p7m"));
    window->AddCommandLineFile(1, f.path("archive"));
    auto *list = window->findChild<FileListBox *>(QStringLiteral("flbInOut"));
    // The report lines of a signed file, in the runs' own words.
    const QString signedText = f.path("договор.txt");
    list->setReport(0,
                    {QCoreApplication::translate("MainForm", "File '%1' loaded successfully").arg(signedText),
                     SignerResultText(0),
                     QCoreApplication::translate("MainForm", "File '%1' saved successfully")
                         .arg(signedText + QStringLiteral(".sig"))});
    list->setStatus(0, true);
    list->setStatus(1, false);
    list->findChild<QTableWidget *>(QStringLiteral("twFileList"))->setCurrentCell(0, 0);
    auto *recipients = window->findChild<QListWidget *>(QStringLiteral("lvEnvRecipients"));
    if (recipients->count() > 0) {
        recipients->item(0)->setCheckState(Qt::Checked);
    }
    const std::string ca = f.dir.file("ca.crt");
    const std::string client = f.dir.file("client.crt");
    if (f.peersStarted) {
        test_pki::write_cert(ca, f.peers.ca.cert.get(), test_pki::Format::Der);
        test_pki::write_cert(client, f.peers.signer.cert.get(), test_pki::Format::Der);
    }
    window->findChild<FileNameEdit *>(QStringLiteral("fneVerCACert"))->setText(QString::fromStdString(ca));
    window->findChild<FileNameEdit *>(QStringLiteral("fneVerClientCert"))
        ->setText(QString::fromStdString(client));
    window->findChild<QTabWidget *>(QStringLiteral("tbwActions"))->setCurrentIndex(page);
    window->ensurePolished();
    if (minimum) {
        window->layout()->activate();
        window->resize(window->minimumSize().expandedTo(window->minimumSizeHint()));
    } else {
        window->resize(1280, 800);
    }
    return window;
}

// ---- Live shots ----------------------------------------------------------------------------------

// The screen's picture of every visible window, cut to the rectangle they cover.
QImage ScreenOfWindows()
{
    QRect covered;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible()) {
            covered = covered.united(widget->frameGeometry());
        }
    }
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || covered.isEmpty()) {
        return QImage();
    }
    covered = covered.intersected(screen->geometry());
    return screen->grabWindow(0, covered.x(), covered.y(), covered.width(), covered.height()).toImage();
}

// Runs start, which opens modal dialogs. Every 50 ms the modal dialog on top is looked at: once
// ready says so (and after a pause for painting), the screen is taken, then finish answers the
// dialog; other dialogs on the way are answered by finish too when ready refuses them for longer
// than a few seconds. Returns the picture (null when the dialog never came).
QImage CaptureWhile(const std::function<void()> &start, const std::function<bool(QWidget *)> &ready,
                    const std::function<void(QWidget *)> &finish)
{
    QImage picture;
    QElapsedTimer readySince;
    QElapsedTimer waiting;
    waiting.start();
    QTimer driver;
    driver.setInterval(50);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            readySince.invalidate();
            return;
        }
        if (!picture.isNull()) {
            finish(modal);
            return;
        }
        if (!ready(modal)) {
            if (waiting.elapsed() > 5000) {
                finish(modal);
            }
            return;
        }
        if (!readySince.isValid()) {
            readySince.start();
            return;
        }
        if (readySince.elapsed() < 300) {
            return;
        }
        picture = ScreenOfWindows();
        finish(modal);
    });
    driver.start();
    start();
    driver.stop();
    return picture;
}

void Reject(QWidget *modal)
{
    if (auto *dialog = qobject_cast<QDialog *>(modal)) {
        dialog->reject();
    }
}

// Presses the button of a message box that means "No" (or closes another dialog).
void AnswerNo(QWidget *modal)
{
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        if (QAbstractButton *no = box->button(QMessageBox::No)) {
            no->click();
            return;
        }
        if (QAbstractButton *ok = box->button(QMessageBox::Ok)) {
            ok->click();
            return;
        }
    }
    Reject(modal);
}

// Types text into a prompt and accepts it; answers any other dialog No.
std::function<void(QWidget *)> Answering(const QString &text)
{
    return [text](QWidget *modal) {
        if (auto *prompt = qobject_cast<QInputDialog *>(modal)) {
            prompt->setTextValue(text);
            prompt->accept();
            return;
        }
        AnswerNo(modal);
    };
}

// A window of the program, shown, with the fixture's files in its list.
std::unique_ptr<MainForm> LiveWindow(Fixture &f, bool storedSigner, bool withFiles = true)
{
    const bool russian = QLocale().language() == QLocale::Russian;
    if (!storedSigner || !f.prepareStoredSigner(russian)) {
        f.prepareWindow(russian);
    }
    auto window = std::make_unique<MainForm>();
    window->UpdateFromSettings();
    if (withFiles) {
        window->AddCommandLineFile(1, f.path("договор.txt"));
        window->AddCommandLineFile(1, f.path("report-2024.pdf"));
    }
    window->resize(1000, 700);
    window->show();
    (void)QTest::qWaitForWindowExposed(window.get());
    return window;
}

// The container PIN asked during a sign run: above the progress dialog, over the window. The PIN is
// then typed, and the run goes on and ends.
QImage PinPromptDuringARun(Fixture &f)
{
    const std::unique_ptr<MainForm> window = LiveWindow(f, true);
    QElapsedTimer clock;
    clock.start();
    return CaptureWhile([&] { window->on_btnSignMakeSignature_clicked(); },
                        [&](QWidget *modal) {
                            return qobject_cast<QInputDialog *>(modal) != nullptr && clock.elapsed() > 1200;
                        },
                        Answering(QString::fromLatin1(Fixture::kStoredPin)));
}

// The container PIN asked again during a sign run after a wrong PIN: the prompt says that the PIN
// entered before was wrong. The right PIN is then typed, and the run goes on and ends.
QImage PinPromptAskedAgain(Fixture &f)
{
    const std::unique_ptr<MainForm> window = LiveWindow(f, true);
    bool answeredWrong = false;
    return CaptureWhile([&] { window->on_btnSignMakeSignature_clicked(); },
                        [&](QWidget *modal) {
                            auto *prompt = qobject_cast<QInputDialog *>(modal);
                            if (prompt != nullptr && !answeredWrong) {
                                answeredWrong = true;
                                prompt->setTextValue(QStringLiteral("wrong"));
                                prompt->accept();
                                return false;
                            }
                            return prompt != nullptr;
                        },
                        Answering(QString::fromLatin1(Fixture::kStoredPin)));
}

// The choice of the signer's source (the signature page's "Select certificate").
QImage SignerSourceChoice(Fixture &f)
{
    const std::unique_ptr<MainForm> window = LiveWindow(f, false);
    return CaptureWhile([&] { window->on_btnSignSelectCert_clicked(); },
                        [](QWidget *modal) { return qobject_cast<QInputDialog *>(modal) != nullptr; },
                        Reject);
}

// The provider's certificate picker over "My" (the "Windows Store" source).
QImage CertificatePicker(Fixture &f)
{
    const std::unique_ptr<MainForm> window = LiveWindow(f, true);
    return CaptureWhile([&] { window->GetKeyRing()->GetProfile()->SelectCertInStore(window.get()); },
                        [](QWidget *modal) { return modal->findChild<QTreeWidget *>() != nullptr; }, Reject);
}

// The password of a PKCS#12 file chosen as the signer's source.
QImage Pkcs12Password(Fixture &f)
{
    const std::unique_ptr<MainForm> window = LiveWindow(f, false);
    return CaptureWhile(
        [&] { window->GetKeyRing()->GetProfile()->LoadFromP12File(window.get(), f.path("signer.p12")); },
        [](QWidget *modal) { return qobject_cast<QInputDialog *>(modal) != nullptr; }, Reject);
}

// The certificate view of the signer's certificate.
QImage CertificateView(Fixture &f)
{
    const std::unique_ptr<MainForm> window = LiveWindow(f, false);
    return CaptureWhile(
        [&] { window->on_btnSignViewCert_clicked(); },
        [](QWidget *modal) { return modal->findChild<QWidget *>("certificateText") != nullptr; }, Reject);
}

// A folder as an attacker would leave it, signed: a file whose name is markup, a link out of the
// folder, a link to nothing, a FIFO; the window after the run, with the folder's report.
QImage HostileFolderSigned(Fixture &f)
{
    const std::string folder = f.dir.file("shared");
    const std::string outside = f.dir.file("private");
    mkdir(folder.c_str(), 0700);
    mkdir(outside.c_str(), 0700);
    vtest::write_file(outside + "/salary.txt", "not for signing\n");
    vtest::write_file(folder + "/<font size=7 color=red>BIG<img src=x.png>.txt", "markup in a name\n");
    vtest::write_file(folder + "/Invoice \u202Etxt.exe", "a right-to-left override\n");
    (void)symlink("../private", (folder + "/notes").c_str());
    (void)symlink("gone.txt", (folder + "/broken").c_str());
    mkfifo((folder + "/pipe").c_str(), 0600);
    mkdir((folder + "/drafts").c_str(), 0700);
    vtest::write_file(folder + "/drafts/plan.txt", "a draft\n");
    (void)symlink("drafts", (folder + "/alias").c_str());
    vtest::write_file(folder + "/latin1 \xe9t\xe9.txt", "a name that is not UTF-8\n");
    const std::unique_ptr<MainForm> window = LiveWindow(f, false, false);
    auto *list = window->findChild<FileListBox *>(QStringLiteral("flbInOut"));
    window->AddCommandLineFile(1, QString::fromStdString(folder));
    (void)CaptureWhile([&] { window->on_btnSignMakeSignature_clicked(); }, [](QWidget *) { return false; },
                       Answering(QStringLiteral("screenshots")));
    list->findChild<QTableWidget *>(QStringLiteral("twFileList"))->setCurrentCell(0, 0);
    QTest::qWait(200);
    return window->grab().toImage();
}

// A sign run of a 300 MiB file: the progress dialog while the file is in the toolkit, its bar busy,
// over a window that still paints.
QImage ProgressOfABigFile(Fixture &f)
{
    const std::string big = f.dir.file("archive-2024.bin");
    {
        std::string chunk(1 << 20, '\x5a');
        FILE *out = fopen(big.c_str(), "wb");
        for (int i = 0; out != nullptr && i < 300; ++i) {
            (void)fwrite(chunk.data(), 1, chunk.size(), out);
        }
        if (out != nullptr) {
            fclose(out);
        }
    }
    const std::unique_ptr<MainForm> window = LiveWindow(f, false, false);
    window->AddCommandLineFile(1, QString::fromStdString(big));
    QElapsedTimer shown;
    const QImage picture = CaptureWhile([&] { window->on_btnSignMakeSignature_clicked(); },
                                        [&](QWidget *modal) {
                                            if (auto *prompt = qobject_cast<QInputDialog *>(modal)) {
                                                prompt->setTextValue(QStringLiteral("screenshots"));
                                                prompt->accept();
                                                return false;
                                            }
                                            if (qobject_cast<QProgressDialog *>(modal) == nullptr) {
                                                return false;
                                            }
                                            if (!shown.isValid()) {
                                                shown.start();
                                            }
                                            return shown.elapsed() > 1500;
                                        },
                                        [](QWidget *modal) {
                                            if (qobject_cast<QProgressDialog *>(modal) == nullptr) {
                                                AnswerNo(modal);
                                            }
                                        });
    ::unlink(big.c_str());
    ::unlink((big + ".sig").c_str());
    return picture;
}

// A folder row whose output folder is a symbolic link, signed with a container key: the row is
// refused before any of its work (no PIN is asked); the window after the run, with its report.
QImage LinkedOutputFolderRefused(Fixture &f)
{
    const std::string folder = f.dir.file("outbox");
    mkdir(folder.c_str(), 0700);
    vtest::write_file(folder + "/letter.txt", "a letter\n");
    mkdir(f.dir.file("elsewhere").c_str(), 0700);
    (void)symlink(f.dir.file("elsewhere").c_str(), (folder + ".sig").c_str());
    const std::unique_ptr<MainForm> window = LiveWindow(f, true, false);
    auto *list = window->findChild<FileListBox *>(QStringLiteral("flbInOut"));
    window->AddCommandLineFile(1, QString::fromStdString(folder));
    (void)CaptureWhile([&] { window->on_btnSignMakeSignature_clicked(); }, [](QWidget *) { return false; },
                       AnswerNo);
    list->findChild<QTableWidget *>(QStringLiteral("twFileList"))->setCurrentCell(0, 0);
    QTest::qWait(200);
    return window->grab().toImage();
}

// The box of a run whose first container PIN prompt was cancelled: the run has ended there.
QImage CancelledAtTheFirstPin(Fixture &f)
{
    const std::unique_ptr<MainForm> window = LiveWindow(f, true);
    return CaptureWhile([&] { window->on_btnSignMakeSignature_clicked(); },
                        [](QWidget *modal) {
                            if (auto *prompt = qobject_cast<QInputDialog *>(modal)) {
                                prompt->reject();
                                return false;
                            }
                            return qobject_cast<QMessageBox *>(modal) != nullptr;
                        },
                        AnswerNo);
}

// The question before the program ends; answered No.
QImage ExitQuestion(Fixture &f)
{
    const std::unique_ptr<MainForm> window = LiveWindow(f, false);
    return CaptureWhile([&] { window->close(); },
                        [](QWidget *modal) { return qobject_cast<QMessageBox *>(modal) != nullptr; },
                        AnswerNo);
}

struct Shot {
    const char *name;
    std::function<std::unique_ptr<QWidget>(Fixture &)> make;
    std::function<QImage(Fixture &)> live = nullptr;
};

const Shot kShots[] = {
    {"file_list_box", FileList},
    {"file_name_edit", FileNames},
    {"about_dlg", About},
    {"view_doc_dlg", Preview},
    {"select_cert_on_token_dlg", TokenCertificates},
    {"verify_results_dlg", ResultsDialog},
    {"signature_details_signature", [](Fixture &f) { return SignatureDetails(f, 0); }},
    {"signature_details_certificate", [](Fixture &f) { return SignatureDetails(f, 1); }},
    {"signature_details_timestamps", [](Fixture &f) { return SignatureDetails(f, 2); }},
    {"signature_details_certificates", [](Fixture &f) { return SignatureDetails(f, 3); }},
    {"images", Images},
    {"main_files_1280", [](Fixture &f) { return MainWindow(f, 0, false); }},
    {"main_signature_1280", [](Fixture &f) { return MainWindow(f, 1, false); }},
    {"main_envelope_1280", [](Fixture &f) { return MainWindow(f, 2, false); }},
    {"main_certificate_1280", [](Fixture &f) { return MainWindow(f, 3, false); }},
    {"main_settings_1280", [](Fixture &f) { return MainWindow(f, 4, false); }},
    {"main_files_min", [](Fixture &f) { return MainWindow(f, 0, true); }},
    {"main_signature_min", [](Fixture &f) { return MainWindow(f, 1, true); }},
    {"main_envelope_min", [](Fixture &f) { return MainWindow(f, 2, true); }},
    {"main_certificate_min", [](Fixture &f) { return MainWindow(f, 3, true); }},
    {"main_settings_min", [](Fixture &f) { return MainWindow(f, 4, true); }},
    {"run_pin_prompt", nullptr, PinPromptDuringARun},
    {"run_pin_prompt_again", nullptr, PinPromptAskedAgain},
    {"signer_source_choice", nullptr, SignerSourceChoice},
    {"certificate_picker", nullptr, CertificatePicker},
    {"pkcs12_password", nullptr, Pkcs12Password},
    {"certificate_view", nullptr, CertificateView},
    {"exit_question", nullptr, ExitQuestion},
    {"hostile_folder_signed", nullptr, HostileFolderSigned},
    {"run_progress_big_file", nullptr, ProgressOfABigFile},
    {"linked_output_folder_refused", nullptr, LinkedOutputFolderRefused},
    {"run_cancelled_at_first_pin", nullptr, CancelledAtTheFirstPin},
};

bool Wanted(const char *name, int argc, char **argv)
{
    if (argc <= 3) {
        return true;
    }
    for (int i = 3; i < argc; i++) {
        if (QLatin1String(argv[i]) == QLatin1String(name)) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || (std::string(argv[1]) != "ru" && std::string(argv[1]) != "en")) {
        std::fprintf(stderr, "usage: ui_screenshots <ru|en> <folder> [name...]\n");
        return 2;
    }
    const std::string language = argv[1];
    // Absolute: the fixture makes its temporary folder the working folder.
    const QString folder = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(language == "ru" ? QLocale::Russian : QLocale::English));
    QTranslator program;
    QTranslator qt;
    if (!program.load(
            QStringLiteral(":/translations/Velumark_%1.qm").arg(QString::fromStdString(language)))) {
        std::fprintf(stderr, "ui_screenshots: no catalogue for %s\n", language.c_str());
        return 1;
    }
    QCoreApplication::installTranslator(&program);
    if (language == "ru" && qt.load(QStringLiteral(":/translations/Velumark_qt_ru.qm"))) {
        QCoreApplication::installTranslator(&qt);
    }
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "ui_screenshots: cannot create %s\n", argv[2]);
        return 1;
    }
    test_pki::init();
    // The program's own dialogs answer every prompt and question, as in the program.
    InstallQtDialogs();
    Fixture fixture;
    int failed = 0;
    for (const Shot &shot : kShots) {
        if (!Wanted(shot.name, argc, argv)) {
            continue;
        }
        const QString file = QDir(folder).filePath(QStringLiteral("%1.png").arg(QLatin1String(shot.name)));
        if (shot.live) {
            const QImage picture = shot.live(fixture);
            if (picture.isNull() || !picture.save(file)) {
                std::fprintf(stderr, "ui_screenshots: %s: no picture\n", shot.name);
                failed++;
                continue;
            }
            std::printf("%s %dx%d\n", qPrintable(file), picture.width(), picture.height());
            continue;
        }
        const std::unique_ptr<QWidget> widget = shot.make(fixture);
        widget->show();
        if (!QTest::qWaitForWindowExposed(widget.get())) {
            std::fprintf(stderr, "ui_screenshots: %s was not shown\n", shot.name);
        }
        QTest::qWait(100);
        if (!widget->grab().save(file)) {
            std::fprintf(stderr, "ui_screenshots: cannot write %s\n", qPrintable(file));
            failed++;
            continue;
        }
        std::printf("%s %dx%d\n", qPrintable(file), widget->width(), widget->height());
    }
    return failed == 0 ? 0 : 1;
}
