// The Russian catalogue: lupdate, run over the program's sources into a copy of the catalogue,
// finds no text without a finished translation, and finds the texts made outside the windows (the
// services' texts, the provider layer's texts, the Qt dialogs' own texts, the texts of the window's
// runs in the window's context) where they are made; and
// the compiled catalogue gives the Russian texts of the design and of those texts.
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

// The window classes' contexts; each must come out of lupdate as a context of its own, so a window
// whose texts lupdate no longer finds fails here by name.
const char *const kContexts[] = {"FileListBox",        "FileNameEdit",         "AboutDlg",
                                 "DocViewDlg",         "SelectCertOnTokenDlg", "VerifyResultsDlg",
                                 "SignatureDetailsDlg"};

// One text that lupdate must find: the context it is translated in and its English source, matched
// exactly, newlines included.
struct Found {
    const char *context;
    const char *source;
};

// Texts made as plain strings outside a window class: lupdate must see each where it is made.
const Found kMadeOutsideWindows[] = {
    {"@default", "Warning"},
    {"@default", "Usage:\n        %1\nor\n        %1 <action> <filename>\nwhere\n    <action> specifies "
                 "operation:\n        1 - sign\n        2 - verify\n        3 - envelope\n        4 - "
                 "develope\n    <filename> specifies file to be signed, verified, enveloped or developed\n"},
    {"@default", "File '%1' not found"},
    {"@default", "Couldn't open file\n"},
    {"@default", "Please select certificate store"},
    {"@default", "Windows Store"},
    {"@default", "Please type your profile password"},
    {"@default", "Failed to load private key, probably password is wrong"},
    {"@default", "Please select token"},
    {"PKCS11_Wrapper", "Cryptoki version: %1.%2\nManufacturer: %3\nLibrary: %4 (%5.%6)\n"},
    {"Prompts", "Key container PIN"},
    {"Prompts", "Container: %1"},
    {"Prompts", "Select Certificate"},
    {"CertificateList", "Issued to"},
    {"CertificateView", "Issued to: %1\nIssued by: %2\nValid from %3 to %4"},
    {"ProxyLoginDialog", "Login:"},
    {"MainForm", "Processing %1 (%2 of %3)"}, // the runs of the window's Files page
};

// Per context: the source texts and whether each has a finished translation.
using Catalogue = std::map<std::string, std::map<std::string, bool>>;

// Walks the .ts XML start element by start element, remembering the latest context name and the
// latest source; each translation element then records whether that source is finished in that
// context. A repeated source in one context keeps the state of its last translation. If the file
// cannot be opened, the test gets a non-fatal failure and the map comes back empty.
Catalogue ReadCatalogue(const std::string &path)
{
    Catalogue catalogue;
    QFile file(QString::fromStdString(path));
    // ADD_FAILURE rather than ASSERT so that the function can still return a value; the caller's
    // checks then report what is missing.
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path;
        return catalogue;
    }
    QXmlStreamReader xml(&file);
    std::string context;
    std::string source;
    // Only start elements matter; text and end elements are skipped, so nesting depth is never
    // tracked.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        // A name element sets the context for every message that follows it, until the next name.
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText().toStdString();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText().toStdString();
        } else if (xml.name() == QLatin1String("translation")) {
            // Finished means no type attribute (lupdate marks new and dropped texts with one) and
            // a non-empty text. For example, a translation element typed unfinished with Russian
            // text is false, an untyped one holding "Имя" is true, and an untyped empty one is
            // false. Because of the &&, the text is read only when the type is empty.
            const QString type = xml.attributes().value("type").toString();
            const bool finished = type.isEmpty() && !xml.readElementText().isEmpty();
            catalogue[context][source] = finished;
        }
    }
    // A malformed file is reported but still returns what was read up to the error.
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
    // A failed lupdate run stops the test and shows its error output, since the catalogue would
    // not have been updated.
    ASSERT_EQ(0, run.exit_code) << run.err;
    const Catalogue catalogue = ReadCatalogue(ts);
    // count on a map is 0 or 1, so this checks only that the context is present.
    for (const char *context : kContexts) {
        EXPECT_EQ(1u, catalogue.count(context)) << context;
    }
    // Any text found in the sources without a finished Russian text fails here, with its context
    // and English text.
    for (const auto &[context, texts] : catalogue) {
        for (const auto &[text, finished] : texts) {
            EXPECT_TRUE(finished) << "unfinished in " << context << ": " << text;
        }
    }
    // Each text made outside a window must be found in exactly the context listed, not just
    // somewhere in the catalogue.
    for (const Found &made : kMadeOutsideWindows) {
        const auto context = catalogue.find(made.context);
        EXPECT_TRUE(context != catalogue.end() && context->second.count(made.source) == 1)
            << "not found: " << made.context << ": " << made.source;
    }
    // The placeholder of the preview's label is not for translation.
    EXPECT_EQ(0u, catalogue.at("DocViewDlg").count("label"));
}

// One expected translation: context, English source and the Russian it must translate to.
struct Text {
    const char *context;
    const char *source;
    const char *russian;
};

// Unlike the test above, this one uses the compiled catalogue that the program loads, not
// lupdate's view of the sources.
TEST(Catalogue, RussianTexts)
{
    // Texts from the window designs, from the window code and from the services and provider
    // layer, including multi-line texts with numbered placeholders, which must keep every %n.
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
        {"@default", "Windows Store", "Хранилище Windows"},
        {"@default", "Please select certificate store", "Пожалуйста, выберите хранилище сертификатов"},
        {"@default", "File '%1' not found", "Файл '%1' не найден"},
        {"Prompts", "Key container PIN", "PIN-код контейнера ключа"},
        {"Prompts", "Certificate: %1", "Сертификат: %1"},
        {"CertificateList", "Valid until", "Действителен до"},
        {"ProxyLoginDialog", "Proxy authentication", "Аутентификация на прокси-сервере"},
        {"MainForm", "Processing %1 (%2 of %3)", "Обработка %1 (%2 из %3)"},
        {"PKCS11_Wrapper", "Cryptoki version: %1.%2\nManufacturer: %3\nLibrary: %4 (%5.%6)\n",
         "Версия Cryptoki: %1.%2\nПроизводитель: %3\nБиблиотека: %4 (%5.%6)\n"},
    };
    // Loads the Russian catalogue for as long as this object lives; the test stops if it failed to
    // load.
    const ui_test::Language russian("ru");
    ASSERT_TRUE(russian.loaded());
    // QCoreApplication::translate returns the English source when it finds no translation, so a
    // missing entry shows up as the English text in the failure.
    for (const Text &t : texts) {
        EXPECT_EQ(QString::fromUtf8(t.russian), QCoreApplication::translate(t.context, t.source))
            << t.context << ": " << t.source;
    }
}

} // namespace
