#include "settings.h"

#include "services/app_utils.h"

#include "ssf_app.h"
#include "trace_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/stat.h>

const char *const TranslationFiles[3] = {
    ":/translations/Velumark_en.qm",
    ":/translations/Velumark_ru.qm",
    ":/translations/Velumark_qt_ru.qm",
};

namespace
{

Settings *g_instance = nullptr;
// The application's translator of the moment; Load replaces it.
QTranslator *g_appTranslator = nullptr;

const char *const kOrganisation = "Orvane-Soft";
const char *const kApplication = "Velumark";

int KnownLanguage(int id)
{
    return id == 0 || id == 1 ? id : 1;
}

// The store's file: the user-scope INI file that QSettings would pick, named here so that it is
// looked at before QSettings opens it (and QSettings reads no other file beside it).
QString StoreFileName()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           QLatin1String(kOrganisation) + QLatin1Char('/') + QLatin1String(kApplication) +
           QStringLiteral(".conf");
}

// Whether the store's file may be opened: a regular file (a link to one too) or nothing yet. A
// FIFO would block the read at start-up before any window opens; a device or a folder is no
// settings file, and a save would put a regular file in its place. fn names the caller in the
// ERROR record of a refusal.
bool StoreFileUsable(const QString &path, const char *fn)
{
    const QByteArray local = QFile::encodeName(path);
    struct stat st {
    };
    if (stat(local.constData(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            return true;
        }
    } else {
        const int err = errno;
        // Nothing there yet (not even a link to nothing): a save makes the file.
        if ((err == ENOENT || err == ENOTDIR) && lstat(local.constData(), &st) != 0) {
            return true;
        }
        if (err != ENOENT) {
            log_error(
                "%s() : stat( '%s' ) failed, errno = %d (%s): the settings file is neither read nor written",
                fn, LoggedText(local).c_str(), err, std::strerror(err));
            return false;
        }
    }
    log_error("%s() : the settings file '%s' is not a regular file: it is neither read nor written", fn,
              LoggedText(local).c_str());
    return false;
}

// The store as Load reads it: the file's keys, or none at all (every key its default) when the
// file may not be opened.
class StoreReader
{
  public:
    StoreReader()
    {
        const QString fileName = StoreFileName();
        if (StoreFileUsable(fileName, "Settings::Load")) {
            store = std::make_unique<QSettings>(fileName, QSettings::IniFormat);
        }
    }
    QVariant value(const char *key, const QVariant &fallback) const
    {
        return store ? store->value(QLatin1String(key), fallback) : fallback;
    }

  private:
    std::unique_ptr<QSettings> store;
};

void DeleteAtApplicationEnd()
{
    Settings::DeleteInstance();
}

} // namespace

Settings *Settings::Instance()
{
    if (g_instance == nullptr) {
        g_instance = new Settings();
        // The translators die before the application object does.
        if (QCoreApplication::instance() != nullptr) {
            qAddPostRoutine(DeleteAtApplicationEnd);
        }
    }
    return g_instance;
}

void Settings::DeleteInstance()
{
    delete g_instance;
    g_instance = nullptr;
}

Settings::Settings() : qtTranslator(new QTranslator()) {}

Settings::~Settings()
{
    if (g_appTranslator != nullptr) {
        QCoreApplication::removeTranslator(g_appTranslator);
        delete g_appTranslator;
        g_appTranslator = nullptr;
    }
    QCoreApplication::removeTranslator(qtTranslator);
    delete qtTranslator;
}

void Settings::SetLanguageId(int id)
{
    languageId = id;
    languageModule = QString::fromLatin1(TranslationFiles[KnownLanguage(id)]);
}

void Settings::SetCurrentTSA(const QString &url)
{
    if (!tsaList.contains(url, Qt::CaseSensitive)) {
        tsaList.append(url);
    }
    currentTSA = url;
}

void Settings::SetCurrentOCSP(const QString &url)
{
    if (!ocspList.contains(url, Qt::CaseSensitive)) {
        ocspList.append(url);
    }
    currentOCSP = url;
}

int Settings::Load()
{
    const StoreReader store;
    pab = QStringLiteral("AddressBook");
    profile = store.value("Profile", QString()).toString();
    wrapData = store.value("WrapData", false).toBool();
    showWrapDataPanel = store.value("ShowWrapDataPanel", false).toBool();
    // A stored language that is no number reads as the default, as any unknown one does.
    bool numeric = false;
    const int storedLanguage = store.value("LanguageId", 1).toInt(&numeric);
    languageId = KnownLanguage(numeric ? storedLanguage : 1);
    languageModule = QString::fromLatin1(TranslationFiles[languageId]);

    if (g_appTranslator != nullptr) {
        QCoreApplication::removeTranslator(g_appTranslator);
        delete g_appTranslator;
    }
    g_appTranslator = new QTranslator();

    log_write("%s() : app_dir = '%s'", "Settings::Load",
              LoggedText(QCoreApplication::applicationDirPath()).c_str());
    // A catalogue that does not load leaves its translator empty: the texts show in English.
    (void)g_appTranslator->load(languageModule);
    (void)qtTranslator->load(QString::fromLatin1(TranslationFiles[2]));
    QCoreApplication::installTranslator(g_appTranslator);
    if (languageId == 0) {
        QCoreApplication::removeTranslator(qtTranslator);
    } else {
        QCoreApplication::installTranslator(qtTranslator);
    }

    lastDir = store.value("LastDir", QString()).toString();
    currentTSA = store.value("CurrentTSA", QString()).toString();
    tsaList = store.value("TSAList", QStringList()).toStringList();
    currentOCSP = store.value("CurrentOCSP", QString()).toString();
    ocspList = store.value("OCSPList", QStringList()).toStringList();
    pkcs11ProviderList = store.value("PKCS11ProviderList", QStringList()).toStringList();
    signerId = store.value("SignerId", QString()).toString();
    signerCert = store.value("SignerCert", QByteArray()).toByteArray();
    signType = store.value("SignType", 0).toInt();
    signFormat = store.value("SignFormat", 0).toInt();
    viewDocBeforeSigningEncrypting = store.value("ViewDocBeforeSigningEncrypting", false).toBool();
    return 0;
}

int Settings::Save()
{
    const QString fileName = StoreFileName();
    if (!StoreFileUsable(fileName, "Settings::Save")) {
        return -1;
    }
    QSettings store(fileName, QSettings::IniFormat);
    store.setValue("LanguageModule", QString::fromLatin1(TranslationFiles[KnownLanguage(languageId)]));
    store.setValue("LanguageId", languageId);
    store.setValue("PAB", pab);
    store.setValue("Profile", profile);
    store.setValue("LastDir", lastDir);
    store.setValue("WrapData", wrapData);
    store.setValue("ShowWrapDataPanel", showWrapDataPanel);
    store.setValue("CurrentTSA", currentTSA);
    store.setValue("TSAList", tsaList);
    store.setValue("CurrentOCSP", currentOCSP);
    store.setValue("OCSPList", ocspList);
    store.setValue("PKCS11ProviderList", pkcs11ProviderList);
    store.setValue("SignerId", signerId);
    store.setValue("SignerCert", signerCert);
    store.setValue("SignType", signType);
    store.setValue("SignFormat", signFormat);
    store.setValue("ViewDocBeforeSigningEncrypting", viewDocBeforeSigningEncrypting);
    store.sync();
    // QSettings keeps quiet when the folder of its file cannot be made: the file must be there.
    if (store.status() != QSettings::NoError || !QFileInfo(store.fileName()).isFile()) {
        log_error("%s() : failed to write the settings to '%s' (status %d)", "Settings::Save",
                  LoggedText(store.fileName()).c_str(), static_cast<int>(store.status()));
        return -1;
    }
    return 0;
}

QString GetUserProfileDir()
{
    return QString::fromStdString(ssf_home_dir());
}

QString GetPabDir()
{
    return GetUserProfileDir() + QStringLiteral("/.Velumark/PAB");
}

QString GetLogFilePath()
{
    return GetUserProfileDir() + QStringLiteral("/Velumark.log");
}

const char *GetRevisionInfo()
{
    return "Revision number: 287 Repository URL: velumark/trunk";
}
