// The Russian catalogue of the file list, the file-name field and the small dialogs: lupdate, run
// over the program's sources into a copy of the catalogue, finds no text of these windows without a
// finished translation; and the compiled catalogue gives the Russian texts of the design.
#include "test_process.h"
#include "ui_test_main.h"

#include <QCoreApplication>
#include <QFile>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

const char *const kContexts[] = {"FileListBox",        "FileNameEdit",         "AboutDlg",
                                 "DocViewDlg",         "SelectCertOnTokenDlg", "VerifyResultsDlg",
                                 "SignatureDetailsDlg"};

// Per context: the source texts and whether each has a finished translation.
using Catalogue = std::map<std::string, std::map<std::string, bool>>;

Catalogue ReadCatalogue(const std::string &path)
{
    Catalogue catalogue;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path;
        return catalogue;
    }
    QXmlStreamReader xml(&file);
    std::string context;
    std::string source;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText().toStdString();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText().toStdString();
        } else if (xml.name() == QLatin1String("translation")) {
            const QString type = xml.attributes().value("type").toString();
            const bool finished = type.isEmpty() && !xml.readElementText().isEmpty();
            catalogue[context][source] = finished;
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return catalogue;
}

TEST(Catalogue, LupdateFindsNoUnfinishedRussianText)
{
    const vtest::TempDir dir;
    const std::string source = VELUMARK_SOURCE_DIR;
    const std::string ts = dir.file("Velumark_ru.ts");
    ASSERT_TRUE(vtest::write_file(ts, vtest::read_file(source + "/app/ui/translations/Velumark_ru.ts")));
    const vtest::RunResult run =
        vtest::run_program({LUPDATE_PROGRAM, "-silent", "-locations", "none", "-no-obsolete", "-extensions",
                            "cpp,h,ui", source + "/app/ui", source + "/app/services", "-ts", ts});
    ASSERT_EQ(0, run.exit_code) << run.err;
    const Catalogue catalogue = ReadCatalogue(ts);
    for (const char *context : kContexts) {
        SCOPED_TRACE(context);
        const auto found = catalogue.find(context);
        ASSERT_NE(catalogue.end(), found);
        for (const auto &[text, finished] : found->second) {
            EXPECT_TRUE(finished) << "unfinished: " << text;
        }
    }
    // The placeholder of the preview's label is not for translation.
    EXPECT_EQ(0u, catalogue.at("DocViewDlg").count("label"));
}

struct Text {
    const char *context;
    const char *source;
    const char *russian;
};

TEST(Catalogue, RussianTexts)
{
    const Text texts[] = {
        {"FileListBox", "Add directory...", "Добавить каталог..."},
        {"FileListBox", "Add file(s)...", "Добавить файл(ы)..."},
        {"FileListBox", "Details...", "Подробнее..."},
        {"FileListBox", "File list", "Список файлов"},
        {"FileListBox", "FileList", "Список файлов"},
        {"FileListBox", "Name", "Имя"},
        {"FileListBox", "No file selected", "Файл(ы) не выбран(ы)"},
        {"FileListBox", "Output file", "Выходной файл/каталог"},
        {"FileListBox", "Path to file", "Расположение"},
        {"FileListBox", "Please select directory to be signed", "Пожалуйста, выберите исходный каталог"},
        {"FileListBox", "Please select file(s) to be signed", "Пожалуйста, выберите исходный файл"},
        {"FileListBox", "Question", "Вопрос"},
        {"FileListBox", "Remove", "Удалить"},
        {"FileListBox", "Remove %1 files and directories?", "Удалить %1 файлов и каталогов?"},
        {"FileListBox", "Remove all", "Удалить всё"},
        {"FileListBox", "Size", "Размер"},
        {"FileListBox", "Warning", "Предупреждение"},
        {"FileNameEdit", "Select file", "Выберите файл"},
        {"AboutDlg", "About", "О программе"},
        {"AboutDlg", "OK", "ОК"},
        {"SelectCertOnTokenDlg", "No certificate selected", "Не выбран сертификат"},
        {"SelectCertOnTokenDlg", "Warning", "Предупреждение"},
        {"VerifyResultsDlg", "Verification results", "Результаты проверки"},
        {"VerifyResultsDlg",
         "Signature attributes and certificate data:", "Атрибуты подписи и данные сертификата:"},
        {"VerifyResultsDlg", "Select file to save input data as",
         "Выберите файл для сохранения исходных данных"},
        {"VerifyResultsDlg", "Enhanced", "Усовершенствованная"},
        {"VerifyResultsDlg", "Subject", "Владелец"},
        {"VerifyResultsDlg", "OK", "ОК"},
        {"SignatureDetailsDlg", "Signature details", "Информация о подписи"},
        {"SignatureDetailsDlg", "View certificate", "Просмотреть"},
        {"SignatureDetailsDlg", "Time:", "Время создания:"},
        {"SignatureDetailsDlg", "View TSA certificate", "Просмотреть сертификат службы штампов времени"},
        {"SignatureDetailsDlg", "OCSP response is invalid", "OCSP ответ недействителен"},
        {"SignatureDetailsDlg", "No signer info provided", "Информация о подписчике недоступна"},
    };
    const ui_test::Language russian("ru");
    ASSERT_TRUE(russian.loaded());
    for (const Text &t : texts) {
        EXPECT_EQ(QString::fromUtf8(t.russian), QCoreApplication::translate(t.context, t.source))
            << t.context << ": " << t.source;
    }
}

} // namespace
