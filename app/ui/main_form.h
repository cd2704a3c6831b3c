// The program's main window: the file list and the four batch operations (their runs are
// batch_runs.h), the signer's certificate and the signature properties, the recipients of the
// envelope operation, the check of a certificate's signature against a CA certificate, and the
// settings page (language, time-stamp service, PKCS#11 modules), with the File and Help menus.
//
// The form is main_form.ui; its slots connect by object name. Boxes go through the prompts
// interface and every other dialog through the program's dialogs (services/app_dialogs.h), so that
// tests answer them. Texts are in the translation context "MainForm".
#ifndef VELUMARK_UI_MAIN_FORM_H
#define VELUMARK_UI_MAIN_FORM_H

#include "services/ssf_interface.h"

#include "base/kvt_ptr.h"

#include <openssl/x509.h>

#include <QListWidgetItem>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <memory>

class BatchRuns;
class KeyRing;
struct BatchOptions;

namespace Ui
{
class MainForm;
}

// A recipient of the envelope page: a checkable item that owns a copy of the certificate's DER (a
// run makes the recipients' toolkit records from their thumbprints, on its worker).
class ExtendedListViewItem : public QListWidgetItem
{
  public:
    // Takes certificate over; the item joins list unchecked and user-checkable.
    ExtendedListViewItem(CertBlob *certificate, QListWidget *list, const QString &text);
    ~ExtendedListViewItem() override;
    ExtendedListViewItem(const ExtendedListViewItem &) = delete;
    ExtendedListViewItem &operator=(const ExtendedListViewItem &) = delete;

    CertBlob *certificate = nullptr;
};

class MainForm : public QMainWindow
{
    Q_OBJECT

  public:
    explicit MainForm(QWidget *parent = nullptr);
    // Saves the settings page, deletes the signer and the address book and closes the log with
    // " Velumark finished on <time>".
    ~MainForm() override;
    MainForm(const MainForm &) = delete;
    MainForm &operator=(const MainForm &) = delete;

    // Adds the command line's file to the list under the action's output-name rule (1 sign, 2
    // verify, 3 envelope, 4 develope; any other action adds nothing).
    void AddCommandLineFile(int action, const QString &path);
    // After the window is shown: the settings read again, the window translated, the signer shown.
    void UpdateFromSettings();

    // The signer panel from the profile's current signer.
    void UpdateSignerPanel();
    // True when a signer is chosen, after offering the choice when none is.
    bool EnsureSigner();
    // The settings' address-book name and signer profile text.
    QString GetSettingsPabName() const;
    QString GetSettingsProfile() const;

    // The settings page: read from the settings, written to them (and saved), and the modules
    // listed on it, in order.
    void LoadSettings();
    void SaveSettings();
    QStringList GetPKCS11Providers() const;
    // The window's texts again in the language installed (the chosen store, the checked
    // recipients and the signer panel stay).
    void Retranslate();

    // ParseP12 opens a PKCS#12 file's bytes with a password the user types: true with the
    // certificate's DER and the certificate (either output may be null); false after the "Error"
    // box of a wrong password, or silently when the prompt is cancelled or answered empty, or when
    // the bytes are no PKCS#12. The key read with it is freed and the password wiped.
    bool ParseP12(const QByteArray &bytes, QByteArray *der, kvt_ptr<X509> *certificate);

    // The signer and the address book (for the batch runs and tests).
    KeyRing *GetKeyRing() const { return keyRing; }

  public slots:
    void on_helpAbout_triggered();
    void on_btnSignMakeSignature_clicked();
    void on_btnSignSelectCert_clicked();
    void on_btnSignViewCert_clicked();
    void on_btnVerifySignature_clicked();
    void on_btnEnvelop_clicked();
    void on_lvEnvRecipients_itemDoubleClicked(QListWidgetItem *item);
    void on_btnImportCert_clicked();
    void on_btnDevelop_clicked();
    void on_btnVerCertViewCACert_clicked();
    void on_btnVerCertViewClientCert_clicked();
    void on_btnVerifyCertificate_clicked();
    void on_btnSettingsApply_clicked();
    void on_cboSignatureFormat_currentIndexChanged(int index);
    void on_rbSignAttachedFirst_toggled(bool checked);
    void on_rbSignAttachedSecond_toggled(bool checked);
    void on_rbSignDetached_toggled(bool checked);
    void on_btnChangeTSA_clicked();
    void on_edtTSA_textChanged(const QString &text);
    void on_btnChangeOCSP_clicked();
    void on_edtOCSP_textChanged(const QString &text);
    void on_flbInOut_signalDetails();
    void on_flbInOut_currentChanged(int row);
    void on_tbwActions_currentChanged(int index);
    void on_fneOutFile_contentChangedByButton();
    void on_btnViewReport_clicked();
    void on_btnAddP11Prov_clicked();
    void on_btnRemoveP11Prov_clicked();
    void on_lwPKCS11Provs_itemDoubleClicked(QListWidgetItem *item);
    void on_cboStorage_currentTextChanged(const QString &storeName);
    void slotSignPropsChanged();
    void slotApply_changed();
    void slotVerCert_changed();

  protected:
    // Asks before the window closes (and refuses while a batch run is in progress); a confirmed
    // close saves the settings.
    void closeEvent(QCloseEvent *event) override;

  private:
    void ClearSignerPanel();
    void UpdateSignatureProps();
    void FillRecipients();
    // The captions, filters and modes of the certificate page's choosers (again after a language
    // change).
    void SetUpCertificateChoosers();
    // The options of a run from the pages.
    BatchOptions CollectOptions() const;

    std::unique_ptr<Ui::MainForm> ui;
    KeyRing *keyRing = nullptr;
    CertBlob *signerCertificate = nullptr;
    SigRcpSsfInfo *signerRecord = nullptr;
    bool exitConfirmed = false;
    std::unique_ptr<BatchRuns> runs;
};

#endif
