// The utilities: the output-name rule, the thumbprint, the decoders by first byte, PEM under any
// label, reading and saving files (the overwrite question, a refused input, a failing write that
// leaves the old file, a link never written through), time and name texts.
#include "services/app_utils.h"
#include "services/settings.h"

#include "base/kvt_ptr.h"
#include "scripted_dialogs.h"
#include "ssf_test_env.h"
#include "test_pki.h"
#include "test_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Sets up the toolkit test environment with a configuration text holding only a [common] section;
// the tests below take their folder and their log from ssf_test::home().
SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{
// The boxes speak Russian, the default language.
class RussianTexts : public ::testing::Environment
{
  public:
    // Runs once before any test, so every box text compared below comes from the loaded settings
    // and is expected in Russian.
    void SetUp() override { Settings::Instance()->Load(); }
};
// GoogleTest takes ownership of the environment; the variable is never read and exists only so
// that the registration runs during static initialization, before main reaches RUN_ALL_TESTS.
[[maybe_unused]] ::testing::Environment *const russian_texts =
    ::testing::AddGlobalTestEnvironment(new RussianTexts);
} // namespace

namespace
{

using test_prompts::DialogKind;
using test_prompts::PromptKind;
using test_prompts::ScriptedDialogs;
using test_prompts::ScriptedPrompts;

// Converts a std::string path to QString, reading its bytes as UTF-8, so the paths built by vtest
// can be handed to the Qt-facing utilities.
QString Q(const std::string &s)
{
    return QString::fromStdString(s);
}

// One case of MakeOutputFileName: the input's place under root is kept under folder; append adds
// extension, otherwise extension is removed only when the name ends in it exactly.
struct NameRow {
    const char *root;
    const char *folder;
    const char *input;
    bool append;
    const char *extension;
    const char *expected;
};

TEST(Utilities, OutputNames)
{
    // Traced on the first row: "/in/a/doc.txt" less root "/in" leaves "a/doc.txt", placed under
    // "/out" and given ".sig". Trailing slashes on either root or folder give the same result,
    // ".SIG" is not stripped by ".sig", and folder "/" yields "/doc.txt.sig" with no doubled
    // slash.
    const NameRow rows[] = {
        {"/in", "/out", "/in/a/doc.txt", true, ".sig", "/out/a/doc.txt.sig"},
        {"/in/", "/out", "/in/a/doc.txt", true, ".sig", "/out/a/doc.txt.sig"},
        {"/in", "/out/", "/in/a/doc.txt", true, ".p7m", "/out/a/doc.txt.p7m"},
        {"/in/", "/out/", "/in/doc.txt", true, ".sig", "/out/doc.txt.sig"},
        {"/in", "/out", "/in/doc.sig", true, ".sig", "/out/doc.sig.sig"},
        {"/in", "/out", "/in/doc.txt.sig", false, ".sig", "/out/doc.txt"},
        {"/in", "/out", "/in/doc.txt.SIG", false, ".sig", "/out/doc.txt.SIG"},
        {"/in", "/out", "/in/doc.txt", false, ".p7m", "/out/doc.txt"},
        {"/in", "/out", "/in/doc.txt.p7m", false, ".p7m", "/out/doc.txt"},
        {"/in", "/", "/in/doc.txt", true, ".sig", "/doc.txt.sig"},
    };
    for (const NameRow &r : rows) {
        // Streaming the input names the failing row in the report.
        EXPECT_EQ(r.expected, MakeOutputFileName(r.root, r.folder, r.input, r.append, r.extension))
            << r.input;
    }
}

TEST(Utilities, ThumbprintOfEmptyData)
{
    // The pointer is to an empty literal but the length is 0, so no byte is read.
    const QString t = CertificateThumbprint(reinterpret_cast<const unsigned char *>(""), 0);
    EXPECT_EQ("da 39 a3 ee 5e 6b 4b 0d 32 55 bf ef 95 60 18 90 af d8 07 09", t);
    // The thumbprint text is 20 bytes as two hex digits each, joined by single spaces: 40 + 19 =
    // 59 characters, with no trailing space.
    EXPECT_EQ(59, t.size());
}

TEST(Utilities, CertificatesDecodeByTheirFirstByte)
{
    ssf_test::Pki pki(ssf_test::home().path());
    const ssf_test::Party &p = pki.party("Decoder", "gost2012_256");
    const std::string pem = vtest::read_file(p.cert_pem);
    const std::string der_text = test_pki::to_der(p.id.cert.get());
    ASSERT_FALSE(der_text.empty());
    // The index just past the first line break; the substring taken from it drops the BEGIN line
    // and keeps the base64 body and the END line.
    const size_t body = pem.find('\n') + 1; // "MII..." without the armour
    const std::string rows_in[] = {pem, der_text, " " + pem, pem.substr(body)};
    // PEM and DER decode; the leading space and the bare body are expected to fail even though a
    // PEM reader would skip text before the armour, which shows the decoder is picked from the
    // first byte.
    const bool decodes[] = {true, true, false, false};
    for (size_t i = 0; i < 4; i++) {
        // Returns a new certificate or nullptr; the length is cast to long as the parser's
        // parameter needs.
        X509 *cert = VL_ParseX509(reinterpret_cast<const unsigned char *>(rows_in[i].data()),
                                  static_cast<long>(rows_in[i].size()));
        EXPECT_EQ(decodes[i], cert != nullptr) << i;
        if (cert != nullptr) {
            EXPECT_EQ(0, X509_cmp(cert, p.id.cert.get()));
        }
        // X509_free does nothing on nullptr, so the failing rows need no separate branch.
        X509_free(cert);
    }
    // At least one of the failing rows must leave this text in the toolkit log.
    EXPECT_NE(std::string::npos,
              ssf_test::home().log().find("VL_ParseX509() : d2i_X509_bio()/PEM_read_bio_X509() failed"));
}

TEST(Utilities, Pkcs7UnderAnyLabel)
{
    const std::string der = ssf_test::data_content_info("signed content");
    const QByteArray der_bytes(der.data(), static_cast<qsizetype>(der.size()));
    // DER comes back unchanged.
    EXPECT_EQ(der_bytes, Pkcs7ToDer(der_bytes));
    const QByteArray b64 = der_bytes.toBase64();
    const QByteArray cms = "-----BEGIN CMS-----\n" + b64 + "\n-----END CMS-----\n";
    // A CMS label is accepted as well as a PKCS#7 one; only the base64 between the armour lines
    // matters.
    EXPECT_EQ(der_bytes, Pkcs7ToDer(cms));
    EXPECT_EQ(der_bytes, Pkcs7ToDer(b64 + "\n"));
    // Armour around text that is not base64 gives an empty result rather than partial bytes.
    EXPECT_TRUE(Pkcs7ToDer("-----BEGIN CMS-----\nnot base64\n-----END CMS-----\n").isEmpty());
    EXPECT_TRUE(Pkcs7ToDer(QByteArray()).isEmpty());
}

// A certificate file is DER or PEM (text before the armour allowed) of at most 1 MiB; a FIFO, a
// missing file and a larger one cannot be opened, anything else cannot be parsed.
TEST(Utilities, LoadCertificateFromFile)
{
    ssf_test::Pki pki(ssf_test::home().path());
    const ssf_test::Party &p = pki.party("Loaded", "gost2012_256");
    const std::string pem = vtest::read_file(p.cert_pem);
    const std::string der_text = test_pki::to_der(p.id.cert.get());
    ASSERT_FALSE(der_text.empty());
    vtest::TempDir dir;
    // A FIFO exists as a name yet is not a regular file; the row for it expects the open to be
    // refused rather than a read.
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    struct Row {
        const char *name;
        std::optional<std::string> bytes; // none: not written
        const char *box;                  // nullptr: the certificate loads
    };
    // The oversized row is 1 MiB of '#', a line break and then a valid PEM, so it passes the limit
    // and is refused before any parsing.
    const Row rows[] = {
        {"der", der_text, nullptr},
        {"pem", "subject=CN = Loaded\n" + pem, nullptr},
        {"oversized", std::string(1024 * 1024, '#') + "\n" + pem, "Ошибка открытия файла '%1' на чтение"},
        {"fifo", std::nullopt, "Ошибка открытия файла '%1' на чтение"},
        {"missing", std::nullopt, "Ошибка открытия файла '%1' на чтение"},
        {"text", std::string("not a certificate"), "Ошибка разбора файла '%1'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Made inside the loop, so each row gets its own watchdog.
        const vtest::Watchdog watchdog(30);
        // Strict prompts made per row: an unexpected box or an unused answer fails that row when
        // it goes out of scope.
        ScriptedPrompts prompts(true);
        const std::string path = dir.file(row.name);
        if (row.bytes) {
            ASSERT_TRUE(vtest::write_file(path, *row.bytes));
        }
        if (row.box != nullptr) {
            // Only failing rows queue an OK answer; a box on a loading row would be a surprise and
            // fail the test.
            prompts.answer_message_box(PROMPT_BUTTON_OK);
        }
        const kvt_ptr<X509> cert(LoadCertificateFromFile(nullptr, Q(path)));
        // The certificate must load and equal the party's exactly when the row expects no box.
        EXPECT_EQ(row.box == nullptr, cert && X509_cmp(cert.get(), p.id.cert.get()) == 0);
        const auto records = prompts.records();
        ASSERT_EQ(row.box == nullptr ? 0u : 1u, records.size());
        if (row.box != nullptr) {
            // The expected text is the Russian template with %1 replaced by the path.
            EXPECT_EQ(QString::fromUtf8(row.box).arg(Q(path)).toStdString(), records[0].text);
        }
    }
}

// A file name from outside reaches the log escaped: a name holding a line break and a forged
// record line leaves no line of its own in the log.
TEST(Utilities, FileNamesCannotForgeLogLines)
{
    ScriptedPrompts prompts(true);
    vtest::TempDir dir;
    const std::string path = dir.file("bad\nResult: 0\x1b[2J");
    ASSERT_TRUE(vtest::write_file(path, "not a certificate"));
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    const kvt_ptr<X509> cert(LoadCertificateFromFile(nullptr, Q(path)));
    EXPECT_FALSE(cert);
    const std::string log = ssf_test::home().log();
    // The line break appears as \x0a and the escape byte as \x1b, and the record's own closing "'
    // ) failed" follows the name, so the whole name sits inside one record.
    EXPECT_NE(std::string::npos, log.find("bad\\x0aResult: 0\\x1b[2J' ) failed")) << log;
    // No line of the log may begin with the forged record text.
    EXPECT_EQ(std::string::npos, log.find("\nResult: 0")) << log;
    EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
}

TEST(Utilities, ReadFileData)
{
    ScriptedPrompts prompts(true);
    ScriptedDialogs dialogs(true);
    vtest::TempDir dir;
    // The length is given explicitly so the embedded NUL is written; the read must return all
    // three bytes.
    ASSERT_TRUE(vtest::write_file(dir.file("a"), std::string("x\0y", 3)));
    QByteArray out;
    EXPECT_EQ(0, ReadFileData(nullptr, Q(dir.file("a")), out));
    EXPECT_EQ(QByteArray("x\0y", 3), out);

    // One OK answer for each failure: a folder and a missing file each raise one box.
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    EXPECT_EQ(-1, ReadFileData(nullptr, Q(dir.path()), out));
    EXPECT_EQ(-1, ReadFileData(nullptr, Q(dir.file("missing")), out));
    const auto records = prompts.records();
    ASSERT_EQ(2u, records.size());
    // The second record, for the missing file, is checked for kind, title and the message followed
    // by the path.
    EXPECT_EQ(PROMPT_KIND_ERROR, records[1].message_kind);
    EXPECT_EQ("Velumark", records[1].title);
    EXPECT_EQ("Не удалось открыть файл\n" + dir.file("missing"), records[1].text);
}

TEST(Utilities, SaveFileDataAsksBeforeOverwriting)
{
    ScriptedPrompts prompts(true);
    ScriptedDialogs dialogs(true);
    vtest::TempDir dir;
    // "sub" does not exist yet; the first save must create it.
    QString path = Q(dir.file("sub/out.sig"));
    // No file exists yet, so no question is asked although asking is on.
    EXPECT_EQ(0, SaveFileData(nullptr, path, "one", 3, true));
    EXPECT_EQ("one", vtest::read_file(dir.file("sub/out.sig")));

    prompts.answer_message_box(PROMPT_BUTTON_YES);
    EXPECT_EQ(0, SaveFileData(nullptr, path, "two", 3, true));
    EXPECT_EQ("two", vtest::read_file(dir.file("sub/out.sig")));

    prompts.answer_message_box(PROMPT_BUTTON_CANCEL);
    EXPECT_EQ(-1, SaveFileData(nullptr, path, "three", 5, true));
    EXPECT_EQ("two", vtest::read_file(dir.file("sub/out.sig")));

    prompts.answer_message_box(PROMPT_BUTTON_NO);
    dialogs.answer_path(Q(dir.file("other.sig")));
    EXPECT_EQ(0, SaveFileData(nullptr, path, "four", 4, true));
    // The path is taken by reference and rewritten to the name chosen in the dialog.
    EXPECT_EQ(Q(dir.file("other.sig")), path);
    EXPECT_EQ("four", vtest::read_file(dir.file("other.sig")));
    EXPECT_EQ("two", vtest::read_file(dir.file("sub/out.sig")));

    prompts.answer_message_box(PROMPT_BUTTON_NO);
    dialogs.answer_path(QString());
    // An empty name from the dialog counts as giving up: -1 and nothing written.
    EXPECT_EQ(-1, SaveFileData(nullptr, path, "five", 4, true));

    // With asking off, the existing other.sig is overwritten without a question.
    EXPECT_EQ(0, SaveFileData(nullptr, path, "six", 3, false));
    EXPECT_EQ("six", vtest::read_file(dir.file("other.sig")));

    const auto asked = prompts.records();
    // Four questions: the YES, CANCEL and both NO answers; the first save and the non-asking one
    // raised none.
    ASSERT_EQ(4u, asked.size());
    EXPECT_EQ(PROMPT_KIND_QUESTION, asked[0].message_kind);
    EXPECT_EQ(PROMPT_BUTTONS_YES_NO_CANCEL, asked[0].buttons);
    EXPECT_EQ(0u, asked[0].text.find("Файл '" + dir.file("sub/out.sig") + "' уже существует."));
    const auto chosen = dialogs.records();
    ASSERT_EQ(2u, chosen.size());
    EXPECT_EQ(DialogKind::save_file, chosen[0].kind);
    EXPECT_EQ(QString::fromUtf8("Пожалуйста, выберите файл для сохранения результатов"), chosen[0].title);
}

TEST(Utilities, SaveFileDataNeverReplacesItsInput)
{
    ScriptedPrompts prompts(true);
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::write_file(dir.file("doc"), "input"));
    // "sub/../doc" only resolves when sub exists.
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
    ASSERT_EQ(0, symlink(dir.file("doc").c_str(), dir.file("link").c_str()));
    // Three spellings of the one input file: direct, through "sub/..", and through a symbolic
    // link.
    const std::string candidates[] = {dir.file("doc"), dir.file("sub/../doc"), dir.file("link")};
    for (const std::string &candidate : candidates) {
        prompts.answer_message_box(PROMPT_BUTTON_OK);
        QString path = Q(candidate);
        EXPECT_EQ(-1, SaveFileData(nullptr, path, "output", 6, false, Q(dir.file("doc")))) << candidate;
        // A refused save leaves the caller's path as given.
        EXPECT_EQ(Q(candidate), path);
    }
    EXPECT_EQ("input", vtest::read_file(dir.file("doc")));
    EXPECT_EQ(3u, prompts.count(PromptKind::message_box));
}

TEST(Utilities, SaveFileDataKeepsTheOldFileWhenAWriteFails)
{
    ScriptedPrompts prompts(true);
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::write_file(dir.file("out"), "old"));
    const std::string big(64 * 1024, 'x');
    // The default action of SIGXFSZ ends the process; ignoring it makes the oversize write fail
    // with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    rlimit low = saved;
    low.rlim_cur = 4096;
    // A 4096 byte limit on file size lets the 64 KiB write start but not finish.
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &low));
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    QString path = Q(dir.file("out"));
    const int rc = SaveFileData(nullptr, path, big.data(), static_cast<qint64>(big.size()), false);
    // The limit is restored before any check, so later file writes of the run are not capped.
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("old", vtest::read_file(dir.file("out")));
    const auto asked = prompts.records();
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("Не удалось записать файл\n" + dir.file("out"), asked[0].text);
    // Hidden files are counted too, so a leftover temporary file from the failed write would show
    // as a second entry.
    EXPECT_EQ(1u, QDir(Q(dir.path())).entryList(QDir::Files | QDir::Hidden).size());
}

// An output that exists as a symbolic link is not written: neither the link nor its target changes.
TEST(Utilities, SaveFileDataNeverWritesThroughALink)
{
    ScriptedPrompts prompts(true);
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::write_file(dir.file("target"), "target"));
    // A relative link target, resolved inside the folder.
    ASSERT_EQ(0, symlink("target", dir.file("link").c_str()));
    // Both with and without the overwrite question, each call raises exactly one box.
    for (const bool ask : {false, true}) {
        prompts.answer_message_box(PROMPT_BUTTON_OK);
        QString path = Q(dir.file("link"));
        EXPECT_EQ(-1, SaveFileData(nullptr, path, "output", 6, ask)) << ask;
    }
    EXPECT_EQ("target", vtest::read_file(dir.file("target")));
    // The link is still a link, not replaced by a regular file.
    EXPECT_TRUE(QFileInfo(Q(dir.file("link"))).isSymLink());
    const auto asked = prompts.records();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ("Выходной файл '" + dir.file("link") + "' является символьной ссылкой: не записан",
              asked[1].text);
}

TEST(Utilities, TimeTexts)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // 2524608000 s is 29220 days (80 years with 20 leap days) times 86400, which is 01.01.2050
    // 00:00:00 UTC.
    EXPECT_EQ("01.01.2050 00:00:00", FormatTime(2524608000LL));
    // The two-digit year 99 is read as 1999; the four-digit form is read as written.
    EXPECT_EQ("31.12.1999 23:59:59", UtcTimeTextToLocal("SigningTime= x (UTCTime: 991231235959Z)"));
    EXPECT_EQ("01.01.2050 00:00:00", UtcTimeTextToLocal("x (UTCTime: 20500101000000Z)"));
    EXPECT_EQ("<Unknown>", UtcTimeTextToLocal("<Unknown>"));
    // A marker without a parsable time falls back to "<Unknown>", as does text with no marker.
    EXPECT_EQ("<Unknown>", UtcTimeTextToLocal("SigningTime= x (UTCTime: <UNKNOWN>)"));
    EXPECT_EQ("<Unknown>", UtcTimeTextToLocal("no marker"));
    setenv("TZ", "Europe/Moscow", 1);
    // Moscow is three hours ahead: 23:59:59 on 31.12.1999 UTC becomes 02:59:59 on 01.01.2000.
    EXPECT_EQ("01.01.2000 02:59:59", UtcTimeTextToLocal("(UTCTime: 991231235959Z)"));
    EXPECT_EQ("01.01.2050 03:00:00", FormatTime(2524608000LL));
}

// Characters that steer the layout or hide are shown as escapes; everything else stays.
TEST(Utilities, DisplayTexts)
{
    struct Row {
        const char *what;
        QString text;
        QString shown;
    };
    const Row rows[] = {
        {"plain", QString::fromUtf8("Пётр <b>Ёлкин</b> & Co 😀"),
         QString::fromUtf8("Пётр <b>Ёлкин</b> & Co 😀")},
        {"right-to-left override", QString::fromUtf8("Invoice \u202Efdp.exe"), "Invoice \\u202Efdp.exe"},
        {"NUL", QString::fromUtf8("Good\0Evil", 9), "Good\\u0000Evil"},
        {"controls", "a\nb\tc\rd\x7F", "a\\u000Ab\\u0009c\\u000Dd\\u007F"},
        {"invisible", QString::fromUtf8("a\u200Bb\u200Dc\uFEFFd\u061Ce\u2066f"),
         "a\\u200Bb\\u200Dc\\uFEFFd\\u061Ce\\u2066f"},
        {"separators", QString::fromUtf8("a\u2028b\u2029c"), "a\\u2028b\\u2029c"},
        {"beyond the basic plane", QString::fromUtf8("tag\U000E0041"), "tag\\U000E0041"},
        {"lone surrogate", QString(QChar(0xD800)) + "x", "\\uD800x"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.shown, DisplayText(row.text));
    }
    // DisplayLines keeps line breaks as breaks while escaping the other characters on each line.
    EXPECT_EQ("first\nsecond \\u202E\n", DisplayLines(QString::fromUtf8("first\nsecond \u202E\n")));
}

// The strict doubles fail a test on a question nobody expected and on an answer nobody asked for.
TEST(StrictDoubles, FailOnSurprises)
{
    // The statement must record exactly one nonfatal failure containing the given text.
    EXPECT_NONFATAL_FAILURE(
        {
            const ScriptedPrompts prompts(true);
            prompts_message_box(PROMPT_KIND_INFO, "Title", "Body", PROMPT_BUTTONS_OK);
        },
        "unexpected message box: title 'Title', text 'Body'");
    // The failure comes from the destructor at the end of the block, since the queued answer is
    // never used.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedPrompts prompts(true);
            prompts.answer_key_password(std::string("secret"));
        },
        "1 unused key password answer(s)");
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedDialogs dialogs(true);
            QString text;
            dialogs.GetText(nullptr, "Name", "Enter a name", QString(), &text);
        },
        "unexpected text input: title 'Name', text 'Enter a name'");
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedDialogs dialogs(true);
            dialogs.answer_path("/tmp/x");
        },
        "1 unused file or folder name answer(s)");
    // Not strict: the same questions count as cancelled, quietly.
    const ScriptedPrompts quiet;
    // With only an OK button, the unanswered box returns PROMPT_BUTTON_OK and records no failure.
    EXPECT_EQ(PROMPT_BUTTON_OK, prompts_message_box(PROMPT_KIND_INFO, "Title", "Body", PROMPT_BUTTONS_OK));
}

} // namespace
