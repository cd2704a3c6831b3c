// The program's settings, the per-user paths and the revision text.
//
// Settings is one object per process over QSettings in the user scope ("Orvane-Soft", "Velumark"):
// the INI file $XDG_CONFIG_HOME/Orvane-Soft/Velumark.conf (~/.config/... without XDG_CONFIG_HOME),
// keys in [General]. Every Load and Save opens the store afresh and closes it before it returns,
// and only when the file is a regular file (or a link to one) or does not exist yet: anything else
// (a FIFO, a device, a folder) gets an ERROR record, reads as an empty store and is never written
// over. Settings also owns the two translators: the application's catalogue of the chosen
// language and Qt's own Russian texts.
#ifndef VELUMARK_SERVICES_SETTINGS_H
#define VELUMARK_SERVICES_SETTINGS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

class QTranslator;

// The resource paths of the catalogues, indexed by the language id: 0 English, 1 Russian; entry 2
// is Qt's own Russian texts (never chosen by the language id).
extern const char *const TranslationFiles[3];

class Settings
{
  public:
    // Instance returns the process's settings, made on the first call (with an application object
    // it is deleted before that object is; DeleteInstance deletes it at once).
    static Settings *Instance();
    static void DeleteInstance();

    virtual ~Settings();
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    // Load reads every key (missing keys give their defaults; a language id other than 0 or 1,
    // or one that is no number, reads as 1), makes "PAB" "AddressBook" and installs the
    // translators of the language. 0.
    int Load();
    // Save writes the 17 keys in their fixed order and makes sure they reached the file: 0, or -1
    // with an ERROR record when the store could not be written or its file is no regular file.
    int Save();

    int GetLanguageId() const { return languageId; }
    // SetLanguageId takes effect at the next Load.
    void SetLanguageId(int id);
    QString GetProfile() const { return profile; }
    void SetProfile(const QString &value) { profile = value; }
    QString GetLastDir() const { return lastDir; }
    void SetLastDir(const QString &value) { lastDir = value; }
    QString GetPAB() const { return pab; }
    bool GetWrapData() const { return wrapData; }
    void SetWrapData(bool value) { wrapData = value; }
    bool GetShowWrapDataPanel() const { return showWrapDataPanel; }
    void SetShowWrapDataPanel(bool value) { showWrapDataPanel = value; }
    QString GetCurrentTSA() const { return currentTSA; }
    // SetCurrentTSA appends url to the list unless the list holds an equal string (case matters).
    void SetCurrentTSA(const QString &url);
    QStringList GetTSAList() const { return tsaList; }
    QString GetCurrentOCSP() const { return currentOCSP; }
    // SetCurrentOCSP: the same rule on the OCSP list.
    void SetCurrentOCSP(const QString &url);
    QStringList GetOCSPList() const { return ocspList; }
    QStringList GetPKCS11ProviderList() const { return pkcs11ProviderList; }
    void SetPKCS11ProviderList(const QStringList &value) { pkcs11ProviderList = value; }
    QString GetSignerId() const { return signerId; }
    void SetSignerId(const QString &value) { signerId = value; }
    QByteArray GetSignerCert() const { return signerCert; }
    void SetSignerCert(const QByteArray &value) { signerCert = value; }
    int GetSignType() const { return signType; }
    void SetSignType(int value) { signType = value; }
    int GetSignFormat() const { return signFormat; }
    void SetSignFormat(int value) { signFormat = value; }
    bool GetViewDocBeforeSigningEncrypting() const { return viewDocBeforeSigningEncrypting; }
    void SetViewDocBeforeSigningEncrypting(bool value) { viewDocBeforeSigningEncrypting = value; }

  private:
    Settings();

    int languageId = 1;
    QString languageModule;
    QString pab;
    QString profile;
    QString lastDir;
    bool wrapData = false;
    bool showWrapDataPanel = false;
    QTranslator *qtTranslator = nullptr;
    QString currentTSA;
    QStringList tsaList;
    QString currentOCSP;
    QStringList ocspList;
    QStringList pkcs11ProviderList;
    QString signerId;
    QByteArray signerCert;
    int signType = 0;
    int signFormat = 0;
    bool viewDocBeforeSigningEncrypting = false;
};

// The user's profile folder: the toolkit's home directory ($HOME, else the passwd entry), read at
// every call so that the program and the toolkit never disagree.
QString GetUserProfileDir();
// The address-book folder: the profile folder + "/.Velumark/PAB".
QString GetPabDir();
// The trace log: the profile folder + "/Velumark.log".
QString GetLogFilePath();
// The program's revision text (static storage).
const char *GetRevisionInfo();

#endif
