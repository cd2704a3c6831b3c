#include "settings.h"

#include "ssf_app.h"
#include "trace_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTranslator>
#include <QVariant>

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
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication);
    pab = QStringLiteral("AddressBook");
    profile = store.value("Profile", QString()).toString();
    wrapData = store.value("WrapData", false).toBool();
    showWrapDataPanel = store.value("ShowWrapDataPanel", false).toBool();
    languageId = KnownLanguage(store.value("LanguageId", 1).toInt());
    languageModule = QString::fromLatin1(TranslationFiles[languageId]);

    if (g_appTranslator != nullptr) {
        QCoreApplication::removeTranslator(g_appTranslator);
        delete g_appTranslator;
    }
    g_appTranslator = new QTranslator();

    log_write("%s() : app_dir = '%s'", "Settings::Load",
              QCoreApplication::applicationDirPath().toUtf8().constData());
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
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication);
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
                  store.fileName().toUtf8().constData(), static_cast<int>(store.status()));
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
