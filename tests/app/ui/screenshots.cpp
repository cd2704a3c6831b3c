// Pictures of the program's windows for review (scripts/screenshots.sh runs this under a virtual X
// server): each window is built with fixture data, shown, and saved as "<name>.png" in the folder
// given, in the language given ("ru" or "en", Qt's own texts in Russian too for "ru").
//
// Use: ui_screenshots <ru|en> <folder> [name...]   (names: only those shots)
//
// To add a window: write a function that builds it from the Fixture and add a row to kShots.
#include "about_dlg.h"
#include "file_list_box.h"
#include "file_name_edit.h"
#include "select_cert_on_token_dlg.h"
#include "test_pki.h"
#include "test_process.h"
#include "view_doc_dlg.h"

#include "base/kvt_ptr.h"

#include <QApplication>
#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QTableWidget>
#include <QTest>
#include <QTranslator>
#include <QVBoxLayout>

#include <openssl/x509.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace
{

// What the windows show: files of every kind in a temporary folder, and the certificates of a
// token.
struct Fixture {
    vtest::TempDir dir;
    kvt_ptr<STACK_OF(X509)> tokenCertificates{sk_X509_new_null()};

    Fixture()
    {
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

struct Shot {
    const char *name;
    std::function<std::unique_ptr<QWidget>(Fixture &)> make;
};

const Shot kShots[] = {
    {"file_list_box", FileList},
    {"file_name_edit", FileNames},
    {"about_dlg", About},
    {"view_doc_dlg", Preview},
    {"select_cert_on_token_dlg", TokenCertificates},
    {"images", Images},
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
    const QString folder = QString::fromLocal8Bit(argv[2]);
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
    Fixture fixture;
    int failed = 0;
    for (const Shot &shot : kShots) {
        if (!Wanted(shot.name, argc, argv)) {
            continue;
        }
        const std::unique_ptr<QWidget> widget = shot.make(fixture);
        widget->show();
        if (!QTest::qWaitForWindowExposed(widget.get())) {
            std::fprintf(stderr, "ui_screenshots: %s was not shown\n", shot.name);
        }
        QTest::qWait(100);
        const QString file = QDir(folder).filePath(QStringLiteral("%1.png").arg(QLatin1String(shot.name)));
        if (!widget->grab().save(file)) {
            std::fprintf(stderr, "ui_screenshots: cannot write %s\n", qPrintable(file));
            failed++;
            continue;
        }
        std::printf("%s\n", qPrintable(file));
    }
    return failed == 0 ? 0 : 1;
}
