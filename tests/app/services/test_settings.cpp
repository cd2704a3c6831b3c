// Settings over QSettings: the 17 keys survive a save and a load (a one-element list, a comma in a
// URL, Cyrillic, bytes), missing keys give their defaults, "PAB" is always "AddressBook", a language
// other than 0 and 1 (or no number) reads as Russian, the append rule of the current TSA and OCSP, a
// store that cannot be written, a store file that is a link or no regular file, and the catalogues
// of both languages with Qt's own Russian texts.
#include "services/settings.h"
#include "ssf_test_env.h"
#include "test_process.h"

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// Tests the Settings singleton against the QSettings store file under XDG_CONFIG_HOME. Most tests
// start from Reloaded, which throws the singleton away and loads it again, so they see only what
// the store file holds. Store opens the same store directly with QSettings so a test can seed raw
// values or inspect what Save wrote. StoreFile gives the file's path for checks at the file level,
// where the tests put links, fifos, folders or plain files in its place. Save returns 0 on success
// and -1 on failure, and it writes a log line on failure.
SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

// Every path below is built on this variable, so the test environment must set it.
std::string ConfigHome()
{
    return std::getenv("XDG_CONFIG_HOME");
}

std::string StoreFile()
{
    // Qt's native format for the user scope puts the store at the config folder, then the
    // organisation folder, then the application name with ".conf".
    return ConfigHome() + "/Orvane-Soft/Velumark.conf";
}

std::unique_ptr<QSettings> Store()
{
    // Opens the store that Settings uses, but without Settings' own reading rules. The address
    // book and language tests rely on this to see the raw stored values.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "Orvane-Soft",
                                       "Velumark");
}

// A fresh singleton that has read the store as it is now.
Settings *Reloaded()
{
    // Deleting the instance first makes Instance build a new object, so no value set in memory
    // earlier can leak into a check.
    Settings::DeleteInstance();
    Settings *s = Settings::Instance();
    EXPECT_EQ(0, s->Load());
    return s;
}

TEST(Settings, MissingKeysGiveTheDefaults)
{
    const Settings *s = Reloaded();
    // With no stored language the id is 1, which the language test below shows is Russian.
    EXPECT_EQ(1, s->GetLanguageId());
    EXPECT_EQ("AddressBook", s->GetPAB());
    EXPECT_TRUE(s->GetProfile().isEmpty());
    EXPECT_TRUE(s->GetLastDir().isEmpty());
    EXPECT_FALSE(s->GetWrapData());
    EXPECT_FALSE(s->GetShowWrapDataPanel());
    EXPECT_TRUE(s->GetCurrentTSA().isEmpty());
    EXPECT_TRUE(s->GetTSAList().isEmpty());
    EXPECT_TRUE(s->GetCurrentOCSP().isEmpty());
    EXPECT_TRUE(s->GetOCSPList().isEmpty());
    EXPECT_TRUE(s->GetPKCS11ProviderList().isEmpty());
    EXPECT_TRUE(s->GetSignerId().isEmpty());
    EXPECT_TRUE(s->GetSignerCert().isEmpty());
    EXPECT_EQ(0, s->GetSignType());
    EXPECT_EQ(0, s->GetSignFormat());
    EXPECT_FALSE(s->GetViewDocBeforeSigningEncrypting());
}

TEST(Settings, EveryKeySurvivesSaveAndLoad)
{
    Settings *s = Reloaded();
    const QString cyrillic = QString::fromUtf8("Иванов Иван/ключ.p12");
    // The bytes hold a zero byte, 0xff, a comma, '=' and a newline. Any of these could split or
    // garble a text value, so reading them back unchanged proves the byte array survives the round
    // trip.
    const QByteArray bytes("\x30\x00\xff\x01,=\n", 7);
    s->SetLanguageId(0);
    s->SetProfile("pkcs12=" + cyrillic);
    s->SetLastDir(QString::fromUtf8("/home/user/Документы"));
    s->SetWrapData(true);
    s->SetShowWrapDataPanel(true);
    s->SetCurrentTSA("http://tsa.example/tsp?a=1,b=2");
    // Two current OCSP values in a row: the second becomes current, and both stay in the list in
    // the order they were set.
    s->SetCurrentOCSP("http://ocsp.example/");
    s->SetCurrentOCSP("http://ocsp2.example/x,y");
    // A one-element list whose only item holds a comma; it must not come back as two items.
    s->SetPKCS11ProviderList({"/usr/lib/a,b.so"});
    s->SetSignerId("da 39 a3 ee 5e 6b 4b 0d 32 55 bf ef 95 60 18 90 af d8 07 09");
    s->SetSignerCert(bytes);
    s->SetSignType(2);
    s->SetSignFormat(1);
    s->SetViewDocBeforeSigningEncrypting(true);
    ASSERT_EQ(0, s->Save());
    // Confirms the file exists at StoreFile's path, so the raw checks below read the same store.
    ASSERT_FALSE(vtest::read_file(StoreFile()).empty());

    s = Reloaded();
    EXPECT_EQ(0, s->GetLanguageId());
    EXPECT_EQ("pkcs12=" + cyrillic, s->GetProfile());
    EXPECT_EQ(QString::fromUtf8("/home/user/Документы"), s->GetLastDir());
    EXPECT_TRUE(s->GetWrapData());
    EXPECT_TRUE(s->GetShowWrapDataPanel());
    EXPECT_EQ("http://tsa.example/tsp?a=1,b=2", s->GetCurrentTSA());
    EXPECT_EQ(QStringList{"http://tsa.example/tsp?a=1,b=2"}, s->GetTSAList());
    EXPECT_EQ("http://ocsp2.example/x,y", s->GetCurrentOCSP());
    EXPECT_EQ((QStringList{"http://ocsp.example/", "http://ocsp2.example/x,y"}), s->GetOCSPList());
    EXPECT_EQ(QStringList{"/usr/lib/a,b.so"}, s->GetPKCS11ProviderList());
    EXPECT_EQ("da 39 a3 ee 5e 6b 4b 0d 32 55 bf ef 95 60 18 90 af d8 07 09", s->GetSignerId());
    EXPECT_EQ(bytes, s->GetSignerCert());
    EXPECT_EQ(2, s->GetSignType());
    EXPECT_EQ(1, s->GetSignFormat());
    EXPECT_TRUE(s->GetViewDocBeforeSigningEncrypting());

    const auto store = Store();
    // The count of 17 fixes the set of keys written. The language id 0 is also written as the
    // English module.
    EXPECT_EQ(17, store->allKeys().size());
    EXPECT_EQ(":/translations/Velumark_en.qm", store->value("LanguageModule").toString());
    EXPECT_EQ("AddressBook", store->value("PAB").toString());
}

TEST(Settings, AddressBookIsAlwaysTheSame)
{
    {
        const auto store = Store();
        // The store is closed at the end of the scope, which flushes the value before Settings
        // reads the file.
        store->setValue("PAB", "Other");
    }
    Settings *s = Reloaded();
    EXPECT_EQ("AddressBook", s->GetPAB());
    ASSERT_EQ(0, s->Save());
    EXPECT_EQ("AddressBook", Store()->value("PAB").toString());
}

struct LanguageRow {
    const char *stored; // the text of "LanguageId" in the file
    int language;
};

TEST(Settings, StoredLanguageReadsAsEnglishOrRussian)
{
    // "7", "-1", "English" and an empty value all fall back to 1. Only an exact "0" gives English.
    const LanguageRow rows[] = {{"0", 0}, {"1", 1}, {"7", 1}, {"-1", 1}, {"English", 1}, {"", 1}};
    // The return values are ignored because these folders may already exist.
    mkdir(ConfigHome().c_str(), 0700);
    mkdir((ConfigHome() + "/Orvane-Soft").c_str(), 0700);
    for (const LanguageRow &row : rows) {
        SCOPED_TRACE(row.stored);
        ASSERT_TRUE(
            vtest::write_file(StoreFile(), std::string("[General]\nLanguageId=") + row.stored + "\n"));
        Settings *s = Reloaded();
        EXPECT_EQ(row.language, s->GetLanguageId());
        // Load also installs the catalogue for the language it read, which changes what translate
        // returns.
        EXPECT_EQ(QString::fromUtf8(row.language == 1 ? "Предупреждение" : "Warning"),
                  QCoreApplication::translate("@default", "Warning"));
        ASSERT_EQ(0, s->Save());
        // Save writes the module for the language after fallback, so an unknown stored value is
        // saved as the Russian module.
        EXPECT_EQ(row.language == 1 ? ":/translations/Velumark_ru.qm" : ":/translations/Velumark_en.qm",
                  Store()->value("LanguageModule").toString());
    }
}

// A link to a regular file is the store: read through it, written through it, and still a link.
TEST(Settings, StoreFileBehindALink)
{
    const vtest::TempDir elsewhere;
    const std::string target = elsewhere.file("kept.conf");
    ASSERT_TRUE(vtest::write_file(target, "[General]\nProfile=My\nLanguageId=0\n"));
    mkdir(ConfigHome().c_str(), 0700);
    mkdir((ConfigHome() + "/Orvane-Soft").c_str(), 0700);
    // The store file must not exist yet here, or symlink fails.
    ASSERT_EQ(0, symlink(target.c_str(), StoreFile().c_str()));
    Settings *s = Reloaded();
    EXPECT_EQ("My", s->GetProfile());
    EXPECT_EQ(0, s->GetLanguageId());
    s->SetLastDir("/srv/in");
    ASSERT_EQ(0, s->Save());
    struct stat st {
    };
    ASSERT_EQ(0, lstat(StoreFile().c_str(), &st));
    // lstat looks at the link itself, so this proves Save wrote through the link and did not
    // replace it.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(std::string::npos, vtest::read_file(target).find("LastDir=/srv/in"));
}

enum class Special { fifo, fifo_link, directory };

// A store file that is no regular file is neither opened nor replaced: the load neither blocks
// nor reads it (every key its default, Russian), the save writes nothing, and both say so in the
// log.
TEST(Settings, StoreFileThatIsNoRegularFile)
{
    const vtest::TempDir elsewhere;
    for (const Special kind : {Special::fifo, Special::fifo_link, Special::directory}) {
        // The kind's number names the row in the failure output.
        SCOPED_TRACE(static_cast<int>(kind));
        mkdir(ConfigHome().c_str(), 0700);
        mkdir((ConfigHome() + "/Orvane-Soft").c_str(), 0700);
        const std::string fifo = elsewhere.file("fifo" + std::to_string(static_cast<int>(kind)));
        switch (kind) {
        case Special::fifo:
            ASSERT_EQ(0, mkfifo(StoreFile().c_str(), 0600));
            break;
        case Special::fifo_link:
            ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
            ASSERT_EQ(0, symlink(fifo.c_str(), StoreFile().c_str()));
            break;
        case Special::directory:
            ASSERT_EQ(0, mkdir(StoreFile().c_str(), 0700));
            break;
        }
        const size_t before = ssf_test::error_messages(ssf_test::home().log()).size();
        {
            // Opening a fifo for reading blocks until a writer appears. The watchdog stops the
            // test if Load or Save were to block.
            const vtest::Watchdog watchdog(30);
            Settings *s = Reloaded();
            EXPECT_EQ(1, s->GetLanguageId());
            EXPECT_TRUE(s->GetProfile().isEmpty());
            s->SetProfile("My");
            EXPECT_EQ(-1, s->Save());
        }
        struct stat st {
        };
        // stat follows the link, so in the fifo_link row this checks the fifo it points to. In
        // every row the path kept its kind.
        ASSERT_EQ(0, stat(StoreFile().c_str(), &st));
        EXPECT_EQ(kind == Special::directory, S_ISDIR(st.st_mode));
        EXPECT_EQ(kind != Special::directory, S_ISFIFO(st.st_mode));
        const auto errors = ssf_test::error_messages(ssf_test::home().log());
        // Exactly two new error lines are expected: Load's first, then Save's.
        ASSERT_EQ(before + 2, errors.size());
        EXPECT_EQ(0u, errors[before].find("Settings::Load() : the settings file '" + StoreFile() +
                                          "' is not a regular file"));
        EXPECT_EQ(0u, errors[before + 1].find("Settings::Save() : the settings file '" + StoreFile() +
                                              "' is not a regular file"));
        // The path is removed so the next row can create its own kind of file there.
        if (kind == Special::directory) {
            rmdir(StoreFile().c_str());
        } else {
            unlink(StoreFile().c_str());
        }
    }
}

TEST(Settings, CurrentServersJoinTheirListsOnce)
{
    Settings *s = Reloaded();
    s->SetCurrentTSA("http://tsa/a");
    s->SetCurrentTSA("http://tsa/b");
    // Setting a server that is already listed only makes it current. The list keeps its first
    // position and gains no duplicate.
    s->SetCurrentTSA("http://tsa/a");
    EXPECT_EQ("http://tsa/a", s->GetCurrentTSA());
    EXPECT_EQ((QStringList{"http://tsa/a", "http://tsa/b"}), s->GetTSAList());
    // The comparison is case-sensitive: a value that differs only in case is appended.
    s->SetCurrentTSA("HTTP://TSA/A");
    EXPECT_EQ((QStringList{"http://tsa/a", "http://tsa/b", "HTTP://TSA/A"}), s->GetTSAList());
    s->SetCurrentOCSP("http://ocsp");
    s->SetCurrentOCSP("http://ocsp");
    EXPECT_EQ(QStringList{"http://ocsp"}, s->GetOCSPList());
    EXPECT_TRUE(s->GetTSAList().size() == 3);
}

// Also as root, who may write anywhere: no folder can be made where a file stands.
TEST(Settings, SaveFailsWhereTheFolderIsAFile)
{
    mkdir(ConfigHome().c_str(), 0700);
    // A plain file stands where the organisation folder should be, so no folder can be made there,
    // whatever the permissions.
    ASSERT_TRUE(vtest::write_file(ConfigHome() + "/Orvane-Soft", "not a folder"));
    Settings *s = Reloaded();
    s->SetProfile("My");
    EXPECT_EQ(-1, s->Save());
    const auto errors = ssf_test::error_messages(ssf_test::home().log());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(0u, errors.back().find("Settings::Save() : failed to write the settings"));
    // The failed save must not touch this file's content.
    EXPECT_EQ("not a folder", vtest::read_file(ConfigHome() + "/Orvane-Soft"));
}

struct LookupRow {
    int language;
    const char *context;
    const char *source;
    const char *shown;
};

TEST(Settings, CataloguesOfBothLanguages)
{
    // The Russian rows mix the application's own texts with Qt's QPlatformTheme text. The English
    // rows show that some source texts are shown with different English wording.
    const LookupRow rows[] = {
        {1, "@default", "Warning", "Предупреждение"},
        {1, "@default", "Signature is valid", "Подпись верна"},
        {1, "@default", "Couldn't open file\n", "Не удалось открыть файл\n"},
        {1, "@default", "Security profile not found", "Профиль не найден"},
        {1, "@default", "Signer's certificate expired", "Срок действия сертификата подписчика истёк"},
        {1, "QPlatformTheme", "Cancel", "Отмена"},
        {0, "@default", "Warning", "Warning"},
        {0, "@default", "Security profile not found", "Personal certificate not found"},
        {0, "@default", "Profile password", "Personal certificate password"},
        {0, "MainForm", "Profile file:", "Personal certificate file:"},
        {0, "QPlatformTheme", "Cancel", "Cancel"},
    };
    for (const LookupRow &row : rows) {
        // The language is written raw and the settings reloaded, because Load picks the catalogue.
        Store()->setValue("LanguageId", row.language);
        Reloaded();
        EXPECT_EQ(QString::fromUtf8(row.shown), QCoreApplication::translate(row.context, row.source))
            << row.language << " " << row.source;
    }
}

} // namespace
