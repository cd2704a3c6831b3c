/*
 * Runs the program's main window, with pages for signing, verifying, enveloping and developing the
 * files of the file list, for checking one certificate against a CA certificate, and for settings.
 * The constructor loads the settings and builds the key ring: its profile supplies the signer and
 * its PAB supplies the recipients. It then hands the file list, the profile and three callbacks to
 * BatchRuns, which performs the four batch operations on options collected from the widgets at
 * each click. Selecting a file-list row refreshes the output-name field, the report text and the
 * report button from that row.
 */
#include "main_form.h"

#include "about_dlg.h"
#include "batch_runs.h"
#include "file_list_box.h"
#include "file_name_edit.h"
#include "ui_main_form.h"

#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/certificate_parser.h"
#include "services/keyring.h"
#include "services/pkcs11_wrapper.h"
#include "services/settings.h"

#include "base/kvt_file.h"
#include "base/kvt_secret.h"
#include "kvt_p12_kiss.h"
#include "kvt_version.h"
#include "p11registry/p11_registry.h"
#include "prompts/prompts.h"
#include "trace_log.h"
#include "wincrypt/capi_ptr.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QPalette>
#include <QPixmap>

#include <ctime>

namespace
{

// Seconds since the epoch, compared directly with the validity bounds that CertValidity returns.
qint64 Now()
{
    return static_cast<qint64>(std::time(nullptr));
}

// Turning red off takes the label's colour from the application palette again, so a label that was
// red goes back to the theme's text colour.
void SetTextColour(QLabel *label, bool red)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     red ? QColor(Qt::red) : QApplication::palette(label).color(QPalette::WindowText));
    label->setPalette(palette);
}

// A name's tool tip, one component per line. Tool tips take a text that looks like markup as rich
// text, so the name goes in escaped, inside markup that keeps its lines.
QString NameToolTip(const QStringList &lines)
{
    // No name components give an empty tool tip, and an empty tool tip shows none.
    if (lines.isEmpty()) {
        return QString();
    }
    QStringList shown;
    for (const QString &line : lines) {
        shown << DisplayText(line).toHtmlEscaped();
    }
    return QStringLiteral("<p style=\"white-space:pre\">") + shown.join(QLatin1String("<br/>")) +
           QStringLiteral("</p>");
}

int Box(int kind, const QString &title, const QString &text, int buttons = PROMPT_BUTTONS_OK)
{
    return ShowMessageBox(kind, title, text, buttons);
}

// A PKCS#11 module of the settings page's list: its path as DisplayText shows it, the path itself in
// the item's data, which the settings, the registry and the module's information box are given.
void AddModuleItem(QListWidget *list, const QString &path)
{
    // The list shows the DisplayText form, while the item's data keeps the path exactly as chosen,
    // for ModulePath.
    auto *item = new QListWidgetItem(DisplayText(path), list);
    item->setData(Qt::UserRole, path);
}

QString ModulePath(const QListWidgetItem *item)
{
    return item->data(Qt::UserRole).toString();
}

} // namespace

// ---- ExtendedListViewItem ----------------------------------------------------------------------

ExtendedListViewItem::ExtendedListViewItem(CertBlob *certificateIn, QListWidget *list, const QString &text)
    : QListWidgetItem(text, list, QListWidgetItem::Type), certificate(certificateIn)
{
    // Items start unchecked; CollectOptions turns only the checked ones into recipients.
    setFlags(flags() | Qt::ItemIsUserCheckable);
    setCheckState(Qt::Unchecked);
}

ExtendedListViewItem::~ExtendedListViewItem()
{
    // The item owns the blob it was given and frees it when it is deleted; FillRecipients gives
    // each item its own copy.
    FreeCertBlob(&certificate);
}

// ---- Construction and destruction --------------------------------------------------------------

MainForm::MainForm(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainForm)
{
    // Must come first: every ui-> pointer used below is created by setupUi.
    ui->setupUi(this);

    signerRecord = nullptr;
    signerCertificate = nullptr;
    // The certificate fields are still empty here, so this starts the view and verify buttons
    // disabled.
    slotVerCert_changed();
    ui->btnSettingsApply->setEnabled(true);

    // Fills the language box and the PKCS#11 module list from the stored settings before anything
    // reads them.
    LoadSettings();

    ui->line1->hide();
    ui->cbSignIncCerts->hide();

    SetUpCertificateChoosers();
    ui->edtPABDirName->setText(GetSettingsPabName());
    ui->edtProfileFileName->setText(GetSettingsProfile());

    // The maker's logo at the right end of the menu bar, on white.
    auto *logo = new QLabel(ui->MenuBar);
    logo->setObjectName(QStringLiteral("lblLogo"));
    logo->setPixmap(QPixmap(QStringLiteral(":/images/Orvane_soft_logo_vl.png")));
    ui->MenuBar->setCornerWidget(logo, Qt::TopRightCorner);
    QPalette menuPalette = ui->MenuBar->palette();
    // The logo's white background is set for the active, inactive and disabled groups, so it does
    // not change when the window loses focus. setAutoFillBackground below makes the menu bar
    // actually paint that brush.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        menuPalette.setBrush(group, ui->MenuBar->backgroundRole(), QBrush(Qt::white, Qt::SolidPattern));
    }
    ui->MenuBar->setPalette(menuPalette);
    ui->MenuBar->setAutoFillBackground(true);

    // Owned by the window and deleted in the destructor, after the batch runs that use its
    // profile.
    keyRing = new KeyRing();

    ui->tbwActions->removeTab(ui->tbwActions->indexOf(ui->pgProfile));

    // The storage name must be set before FillRecipients, which lists that storage's certificates.
    keyRing->GetPab()->SetStorageName(ui->cboStorage->currentText());
    FillRecipients();

    ui->gbPABDirName->hide();
    ui->btnImportCert->hide();

    ui->fnePAB->setStartDir(GetPabDir());
    // The PAB field is filled only when the stored name exists; otherwise it stays empty and its
    // chooser starts in GetPabDir.
    if (QFileInfo::exists(GetSettingsPabName())) {
        ui->fnePAB->setText(GetSettingsPabName());
    }
    ui->fnePAB->setDialogParams(tr("Select directory contains your PAB"), QString(), true, true);
    ui->fnePAB->setReadOnly();

    ui->tbwActions->setCurrentWidget(ui->pgSignature);
    // Makes the first close ask for confirmation.
    exitConfirmed = false;

    ui->cbPreview->setChecked(Settings::Instance()->GetViewDocBeforeSigningEncrypting());

    ui->edtTSA->setText(Settings::Instance()->GetCurrentTSA());
    ui->edtOCSP->setText(Settings::Instance()->GetCurrentOCSP());

    ui->gbOCSPAddress->hide();

    // Called directly so that the file list's output-name rule matches the tab shown now, whether
    // or not the tab change above raised the signal.
    on_tbwActions_currentChanged(ui->tbwActions->currentIndex());

    // The output name can be changed only through the chooser.
    // on_fneOutFile_contentChangedByButton then stores it in the current row.
    ui->fneOutFile->setReadOnly();
    ui->btnOpenDoc->hide();
    // Stays disabled until a row with result dialogs is selected.
    ui->btnViewReport->setEnabled(false);

    ui->tbwActions->setCurrentIndex(0);

    // BatchRuns reaches the window only through this host: the list, the lent profile and three
    // callbacks. refreshDetails lets a finished run refresh the details of a row as a new
    // selection would.
    BatchHost host;
    host.window = this;
    host.list = ui->flbInOut;
    host.profile = keyRing->GetProfile();
    host.selectSigner = [this] { on_btnSignSelectCert_clicked(); };
    host.ensureSigner = [this] { return EnsureSigner(); };
    host.refreshDetails = [this](int row) { on_flbInOut_currentChanged(row); };
    // Created last, since its callbacks use ui and keyRing, both ready by now.
    runs = std::make_unique<BatchRuns>(host);

    UpdateSignerPanel();
    UpdateSignatureProps();
}

MainForm::~MainForm()
{
    // Runs first, while the widgets it reads still exist.
    SaveSettings();
    // The runs end, with their worker thread, before the key ring whose profile they were lent.
    // The worker's tasks make their own toolkit records, and result dialogs and recipient items
    // hold copies, freed with the window's widgets.
    runs.reset();
    delete keyRing;
    keyRing = nullptr;
    log_equals_line();
    log_write(" Velumark finished on %s", log_time_text());
    log_equals_line();
}

void MainForm::AddCommandLineFile(int action, const QString &path)
{
    // An action with no output rule adds nothing.
    if (const OutputRule *rule = OutputRuleOf(action)) {
        ui->flbInOut->addFile(path, rule->append, rule->Extension());
    }
}

void MainForm::UpdateFromSettings()
{
    // Reloads the stored settings, then re-labels the window and resets the language box and the
    // signer panel from them.
    Settings::Instance()->Load();
    Retranslate();
    ui->cboLanguage->setCurrentIndex(Settings::Instance()->GetLanguageId());
    UpdateSignerPanel();
}

QString MainForm::GetSettingsPabName() const
{
    return Settings::Instance()->GetPAB();
}

QString MainForm::GetSettingsProfile() const
{
    return Settings::Instance()->GetProfile();
}

void MainForm::SetUpCertificateChoosers()
{
    // Entries are separated by "\n", as services/app_dialogs.h takes filters. tr here makes the
    // filter follow the language, which is why Retranslate calls this again.
    const QString filter = tr("Certificates (*.der *.cer *.pem *.crt)\nAll files (*)");
    ui->fneVerCACert->setDialogParams(tr("Select file contains CA certificate"), filter, false, true);
    ui->fneVerClientCert->setDialogParams(tr("Select file contains client certificate"), filter, false, true);
}

// ---- Signer panel and signature properties -----------------------------------------------------

void MainForm::UpdateSignerPanel()
{
    Profile *profile = keyRing->GetProfile();
    // The record decides whether a signer exists: it enables the view button and is what
    // EnsureSigner checks. The certificate only feeds the panel.
    signerRecord = profile->GetRecord();
    signerCertificate = profile->GetCertificate();
    ui->btnSignViewCert->setEnabled(signerRecord != nullptr);
    // A missing or empty certificate shows "N/A" in every field instead of parsing.
    if (signerCertificate == nullptr || signerCertificate->length == 0 ||
        signerCertificate->data == nullptr) {
        ClearSignerPanel();
        return;
    }
    CertificateParser parser(signerCertificate->data, signerCertificate->length);
    (void)parser.Parse();
    ui->lblSignIssuerValue->setText(DisplayText(parser.GetIssuerCommonName()));
    ui->lblSignIssuerValue->setToolTip(NameToolTip(parser.GetIssuerLines()));
    ui->lblSignSubjectValue->setText(DisplayText(parser.GetSubjectCommonName()));
    ui->lblSignSubjectValue->setToolTip(NameToolTip(parser.GetSubjectLines()));
    const CertValidity validity = parser.GetValidity();
    const qint64 now = Now();
    // The start date turns red while the certificate is not yet valid, and the end date turns red
    // once it has expired.
    SetTextColour(ui->lblValidFromValue, now < validity.GetNotBefore());
    ui->lblValidFromValue->setText(validity.GetNotBeforeText());
    SetTextColour(ui->lblValidToValue, validity.GetNotAfter() < now);
    ui->lblValidToValue->setText(validity.GetNotAfterText());
}

void MainForm::ClearSignerPanel()
{
    ui->lblSignIssuerValue->setText(tr("N/A"));
    ui->lblSignSubjectValue->setText(tr("N/A"));
    SetTextColour(ui->lblValidFromValue, false);
    SetTextColour(ui->lblValidToValue, false);
    ui->lblValidFromValue->setText(tr("N/A "));
    ui->lblValidToValue->setText(tr("N/A "));
}

void MainForm::UpdateSignatureProps()
{
    const Settings *settings = Settings::Instance();
    // The stored sign type maps to the radio buttons as the toggled slots write it: 1 attached
    // second, 2 detached, and 0 or any other value attached first. Setting a button raises its
    // toggled signal, which writes the same value back.
    switch (settings->GetSignType()) {
    case 1:
        ui->rbSignAttachedSecond->setChecked(true);
        break;
    case 2:
        ui->rbSignDetached->setChecked(true);
        break;
    default:
        ui->rbSignAttachedFirst->setChecked(true);
        break;
    }
    // Only 1 selects the second format; every other stored value shows the first.
    ui->cboSignatureFormat->setCurrentIndex(settings->GetSignFormat() == 1 ? 1 : 0);
}

void MainForm::on_btnSignSelectCert_clicked()
{
    // After the choice, the profile name field and the signer panel are refreshed, since the
    // profile may now hold another certificate.
    keyRing->GetProfile()->SelectCertificate(this, GetPKCS11Providers());
    ui->edtProfileFileName->setText(GetSettingsProfile());
    UpdateSignerPanel();
}

bool MainForm::EnsureSigner()
{
    // With a signer already chosen no dialog is shown. Otherwise the user is asked once, and the
    // result is true only if a record was chosen.
    if (signerRecord != nullptr) {
        return true;
    }
    keyRing->GetProfile()->SelectCertificate(this, GetPKCS11Providers());
    UpdateSignerPanel();
    return signerRecord != nullptr;
}

void MainForm::on_btnSignViewCert_clicked()
{
    ViewCertificate(this, signerCertificate);
}

void MainForm::on_cboSignatureFormat_currentIndexChanged(int index)
{
    Settings::Instance()->SetSignFormat(index);
}

void MainForm::on_rbSignAttachedFirst_toggled(bool checked)
{
    // Both the button being checked and the one being unchecked raise toggled; only the checked
    // one writes its type.
    if (checked) {
        Settings::Instance()->SetSignType(0);
    }
}

void MainForm::on_rbSignAttachedSecond_toggled(bool checked)
{
    if (checked) {
        Settings::Instance()->SetSignType(1);
    }
}

void MainForm::on_rbSignDetached_toggled(bool checked)
{
    if (checked) {
        Settings::Instance()->SetSignType(2);
    }
}

void MainForm::slotSignPropsChanged() {}

void MainForm::slotApply_changed()
{
    ui->btnSettingsApply->setEnabled(true);
}

// ---- Files page --------------------------------------------------------------------------------

void MainForm::on_tbwActions_currentChanged(int index)
{
    // The Settings tab (4) leaves the rule as it was.
    if (const OutputRule *rule = OutputRuleOf(index + 1)) {
        ui->flbInOut->setMode(rule->append, rule->Extension());
    }
}

void MainForm::on_flbInOut_currentChanged(int row)
{
    FileListBox *list = ui->flbInOut;
    // For row −1 the input path is empty, so isFile is false. The field then becomes an output
    // folder chooser with an empty text, an empty report and a disabled report button.
    const QFileInfo input(list->inputPath(row));
    ui->fneOutFile->setText(list->outputPath(row));
    // A file row gets a chooser for any output file name; a directory row, or no row, gets a
    // folder chooser.
    if (row >= 0 && input.isFile()) {
        ui->fneOutFile->setDialogParams(tr("Please select output file"), QString(), false, false);
    } else {
        ui->fneOutFile->setDialogParams(tr("Please select output directory"), QString(), true, false);
    }
    ui->teOpResult->setPlainText(DisplayLines(list->report(row)));
    ui->btnViewReport->setEnabled(list->resultCount(row) > 0);
}

void MainForm::on_fneOutFile_contentChangedByButton()
{
    // The list records the name as the user's choice, so no operation's rule renames it later.
    // With no current row the setter ignores it.
    ui->flbInOut->setOutputPath(ui->flbInOut->currentRow(), ui->fneOutFile->text());
}

void MainForm::on_flbInOut_signalDetails()
{
    const int row = ui->flbInOut->currentRow();
    if (row >= 0) {
        // Shows the current row's report in an information box; with no row nothing is shown.
        Box(PROMPT_KIND_INFO, QString(), ui->flbInOut->report(row));
    }
}

void MainForm::on_btnViewReport_clicked()
{
    FileListBox *list = ui->flbInOut;
    const int row = list->currentRow();
    if (row < 0) {
        return;
    }
    // With one result it is shown directly. With two or more, the user picks a file by name, and
    // the position of the picked name in the shown list is the result index: picking the second of
    // ["a", "b"] opens result 1.
    const int n = list->resultCount(row);
    int index = 0;
    if (n == 0) {
        return;
    }
    if (n >= 2) {
        QStringList names = list->fileNames(row);
        for (QString &name : names) {
            name = DisplayText(name);
        }
        QString chosen;
        // The names are offered in their DisplayText form, not editable, with the first
        // preselected; cancelling shows nothing.
        if (!Dialogs().GetItem(this, QString(), tr("Please select file"), names, 0, false, &chosen)) {
            return;
        }
        index = static_cast<int>(names.indexOf(chosen));
    }
    QDialog *dialog = list->result(row, index);
    if (dialog != nullptr) {
        Dialogs().ExecDialog(dialog);
    }
}

BatchOptions MainForm::CollectOptions() const
{
    // A fresh snapshot of the widgets is taken on each click, so changes made during a run apply
    // only to the next one.
    BatchOptions options;
    options.preview = ui->cbPreview->isChecked();
    // Any format other than the first counts as enhanced.
    options.enhanced = ui->cboSignatureFormat->currentIndex() != 0;
    options.detached = ui->rbSignDetached->isChecked();
    options.addSignature = ui->rbSignAttachedSecond->isChecked();
    options.pabName = GetSettingsPabName();
    options.storeName = ui->cboStorage->currentText();
    options.tsaUrl = ui->edtTSA->text();
    options.ocspUrl = ui->edtOCSP->text();
    for (int i = 0; i < ui->lvEnvRecipients->count(); ++i) {
        const auto *item = dynamic_cast<const ExtendedListViewItem *>(ui->lvEnvRecipients->item(i));
        // Skips unchecked items and items without a certificate. Items outside their validity
        // cannot be checked (FillRecipients), so they are never taken.
        if (item == nullptr || item->checkState() != Qt::Checked || item->certificate == nullptr) {
            continue;
        }
        BatchRecipient recipient;
        // Recipients go to the run as the thumbprint of their encoded certificate plus the shown
        // name.
        recipient.thumbprint =
            CertificateThumbprint(item->certificate->data, static_cast<size_t>(item->certificate->length));
        recipient.name = item->text();
        options.recipients.append(recipient);
    }
    return options;
}

void MainForm::on_btnSignMakeSignature_clicked()
{
    runs->RunSign(CollectOptions());
}

void MainForm::on_btnVerifySignature_clicked()
{
    runs->RunVerify(CollectOptions());
}

void MainForm::on_btnEnvelop_clicked()
{
    runs->RunEnvelope(CollectOptions());
}

void MainForm::on_btnDevelop_clicked()
{
    runs->RunDevelope(CollectOptions());
}

// ---- Envelop page ------------------------------------------------------------------------------

void MainForm::FillRecipients()
{
    // Clearing deletes the old items, whose destructors free their blobs; checked recipients are
    // lost.
    ui->lvEnvRecipients->clear();
    Pab *pab = keyRing->GetPab();
    const qint64 now = Now();
    // Walks the PAB's certificates until GetNextCertificate gives null.
    for (PCCERT_CONTEXT context = pab->GetNextCertificate(); context != nullptr;
         context = pab->GetNextCertificate()) {
        const int32_t length = static_cast<int32_t>(context->cbCertEncoded);
        CertificateParser parser(context->pbCertEncoded, length);
        // Certificates the parser rejects are not listed.
        if (!parser.Parse()) {
            continue;
        }
        CertBlob source;
        source.length = length;
        source.data = context->pbCertEncoded;
        // The item gets a copy of the encoded certificate, which it frees itself when deleted.
        auto *item = new ExtendedListViewItem(CopyCertBlob(&source), ui->lvEnvRecipients,
                                              DisplayText(parser.GetSubjectCommonName()));
        const CertValidity validity = parser.GetValidity();
        // Certificates not yet valid or already expired are listed but cannot be checked, so they
        // can never become recipients.
        if (now < validity.GetNotBefore() || validity.GetNotAfter() < now) {
            item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
        }
    }
}

void MainForm::on_cboStorage_currentTextChanged(const QString &storeName)
{
    // Switching the storage rebuilds the recipient list from it.
    keyRing->GetPab()->SetStorageName(storeName);
    FillRecipients();
}

void MainForm::on_lvEnvRecipients_itemDoubleClicked(QListWidgetItem *item)
{
    const auto *recipient = dynamic_cast<const ExtendedListViewItem *>(item);
    if (recipient == nullptr) {
        return;
    }
    if (recipient->certificate == nullptr) {
        Box(PROMPT_KIND_WARNING, tr("Warning"), tr("No certificate available"));
        return;
    }
    ViewCertificate(this, recipient->certificate);
}

void MainForm::on_btnImportCert_clicked()
{
    const char *const fn = "MainForm::on_btnImportCert_clicked";
    const QString path =
        Dialogs().GetOpenFileName(this, tr("Certificate selection"), QDir::currentPath(),
                                  tr("Certificate files (*.crt *.cer *.pem)\nAll files (*)"));
    if (path.isEmpty()) {
        return;
    }
    const QByteArray local = QFile::encodeName(path);
    log_write("%s : selected file: '%s'", fn, LoggedText(local).c_str());
    QByteArray bytes;
    // A file that cannot be read is reported before its contents are looked at.
    if (!ReadFileBytes(path, kMaxCertificateFileSize, bytes)) {
        Box(PROMPT_KIND_ERROR, tr("Error"),
            tr("Failed to open file '%1' for reading").arg(DisplayText(path)));
        log_error("%s : Failed to open file '%s' for reading", fn, LoggedText(local).c_str());
        return;
    }
    // The first byte only decides whether to try parsing. '-' starts a PEM text, and '0' is the
    // byte 0x30 that opens a DER SEQUENCE. An empty file reads as '\0' and is rejected as the
    // wrong format.
    const char first = bytes.isEmpty() ? '\0' : bytes.at(0);
    if (first == '-') {
        log_write("%s : first symbol is '-', possibly it is a PEM-encoded certificate", fn);
    } else if (first == '0') {
        log_write("%s : first symbol is '0', possibly it is a DER-encoded certificate", fn);
    } else {
        log_error("%s : first symbol is 0x%02x, possibly it is a DER-encoded certificate", fn,
                  static_cast<unsigned>(static_cast<unsigned char>(first)));
        Box(PROMPT_KIND_ERROR, tr("Error"), tr("Wrong certificate format"));
        return;
    }
    // Parsing only checks the bytes; the file is later written exactly as read, not re-encoded.
    const kvt_ptr<X509> cert(VL_ParseX509(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                          static_cast<long>(bytes.size())));
    if (!cert) {
        log_error("%s : failed to parse certificate", fn);
        Box(PROMPT_KIND_ERROR, tr("Error"), tr("Failed to parse certificate"));
        return;
    }
    const QString folder = keyRing->GetPab()->GetDirectory();
    log_write("%s : pab directory: '%s'", fn, LoggedText(folder).c_str());
    const QDateTime now = QDateTime::currentDateTime();
    // The name holds the import time: four-digit year, then two-digit month, day, hour, minute and
    // second, then three-digit milliseconds. Names therefore sort by import time.
    const QString target = folder + QStringLiteral("/imported-%1-%2-%3-%4-%5-%6-%7.crt")
                                        .arg(now.date().year())
                                        .arg(now.date().month(), 2, 10, QLatin1Char('0'))
                                        .arg(now.date().day(), 2, 10, QLatin1Char('0'))
                                        .arg(now.time().hour(), 2, 10, QLatin1Char('0'))
                                        .arg(now.time().minute(), 2, 10, QLatin1Char('0'))
                                        .arg(now.time().second(), 2, 10, QLatin1Char('0'))
                                        .arg(now.time().msec(), 3, 10, QLatin1Char('0'));
    const QByteArray targetLocal = QFile::encodeName(target);
    log_write("%s : file: '%s'", fn, LoggedText(targetLocal).c_str());
    // The result is not checked; if the folder is missing, opening the file below fails and is
    // reported.
    QDir().mkpath(folder);
    // A file of that name that exists already, or appears meanwhile, is kept: the import fails.
    kvt_file_writer out;
    if (!out.open(targetLocal.toStdString(), NewFileMode())) {
        log_error("%s : failed to open file '%s' for writing", fn, LoggedText(targetLocal).c_str());
        Box(PROMPT_KIND_ERROR, tr("Error"),
            tr("Failed to open file '%1' for writing").arg(DisplayText(target)));
        return;
    }
    // Both the write and commit_new must succeed, otherwise the import is reported as failed.
    if (!out.write(bytes.constData(), static_cast<size_t>(bytes.size())) || !out.commit_new()) {
        log_error("%s : failed to write file '%s'", fn, LoggedText(targetLocal).c_str());
        Box(PROMPT_KIND_ERROR, tr("Error"), tr("Failed to write file '%1'").arg(DisplayText(target)));
        return;
    }
    Box(PROMPT_KIND_INFO, tr("Information"), tr("Certificate has been imported successfully"));
    // Rebuilds the recipient list from the PAB so that it includes the file just written.
    FillRecipients();
}

// ---- Verify certificate page -------------------------------------------------------------------

void MainForm::slotVerCert_changed()
{
    // Each view button needs its own file name; the verify button needs both.
    const bool ca = !ui->fneVerCACert->text().isEmpty();
    const bool client = !ui->fneVerClientCert->text().isEmpty();
    ui->btnVerCertViewCACert->setEnabled(ca);
    ui->btnVerCertViewClientCert->setEnabled(client);
    ui->btnVerifyCertificate->setEnabled(ca && client);
}

void MainForm::on_btnVerCertViewCACert_clicked()
{
    QByteArray bytes;
    // ReadFileData returns non-zero on failure, and no viewer is opened then.
    if (ReadFileData(this, ui->fneVerCACert->text(), bytes) != 0) {
        return;
    }
    Dialogs().ViewCertificate(this, bytes);
}

void MainForm::on_btnVerCertViewClientCert_clicked()
{
    QByteArray bytes;
    if (ReadFileData(this, ui->fneVerClientCert->text(), bytes) != 0) {
        return;
    }
    QByteArray der;
    // The client file may be a PKCS#12 profile. If it parses and the password works, its
    // certificate is shown as DER. In every other case, including a refused or wrong password, the
    // file's own bytes go to the viewer.
    if (ParseP12(bytes, &der, nullptr)) {
        Dialogs().ViewCertificate(this, der);
    } else {
        Dialogs().ViewCertificate(this, bytes);
    }
}

bool MainForm::ParseP12(const QByteArray &bytes, QByteArray *der, kvt_ptr<X509> *certificate)
{
    // Steps: parse the container, ask for the password, decrypt, then hand out the certificate as
    // DER and/or as an owning pointer. A cancelled or empty password returns false with no
    // message. Only a failed decryption shows an error box.
    const kvt_ptr<PKCS12> p12(VL_ParseP12(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                          static_cast<long>(bytes.size())));
    if (!p12) {
        log_write("%s() 1 : VL_ParseP12() failed", "MainForm::ParseP12");
        return false;
    }
    kvt_secret password;
    if (!AskPassword(this, tr("Profile password"), tr("Please type profile password"), &password) ||
        password.empty()) {
        return false;
    }
    EVP_PKEY *parsedKey = nullptr;
    X509 *parsedCert = nullptr;
    const int parsed = kvt_PKCS12_parse(p12.get(), password.c_str(), &parsedKey, &parsedCert, nullptr);
    // The key is wrapped too, although it is unused, so that it is freed on every return.
    const kvt_ptr<EVP_PKEY> key(parsedKey);
    kvt_ptr<X509> cert(parsedCert);
    if (parsed != 1 || !cert) {
        Box(PROMPT_KIND_ERROR, tr("Error"), tr("Failed to decrypt profile, probably password is wrong"));
        log_crypto_errors();
        return false;
    }
    if (der != nullptr) {
        unsigned char *encoded = nullptr;
        // With *encoded null, i2d_X509 allocates the buffer itself, so it is released with
        // OPENSSL_free once copied.
        const int length = i2d_X509(cert.get(), &encoded);
        if (length <= 0) {
            return false;
        }
        *der = QByteArray(reinterpret_cast<const char *>(encoded), length);
        OPENSSL_free(encoded);
    }
    if (certificate != nullptr) {
        *certificate = std::move(cert);
    }
    return true;
}

void MainForm::on_btnVerifyCertificate_clicked()
{
    const QString caFile = ui->fneVerCACert->text();
    const QString clientFile = ui->fneVerClientCert->text();
    // The names are checked before any file is touched; a missing one is reported as a warning.
    if (caFile.isEmpty()) {
        Box(PROMPT_KIND_WARNING, tr("Warning"), tr("CA certificate file not selected"));
        return;
    }
    if (clientFile.isEmpty()) {
        Box(PROMPT_KIND_WARNING, tr("Warning"), tr("Client certificate file not selected"));
        return;
    }
    QByteArray clientBytes;
    if (!ReadFileBytes(clientFile, kMaxCertificateFileSize, clientBytes)) {
        Box(PROMPT_KIND_ERROR, tr("Error"),
            tr("Failed to open file '%1' for reading").arg(DisplayText(clientFile)));
        return;
    }
    // ContextOwner releases the contexts on every return. A null context ends the check here.
    const capi::ContextOwner ca(LoadCertificateFromFileWin(this, caFile));
    if (ca.context == nullptr) {
        return;
    }
    const capi::ContextOwner client(LoadCertificateFromFileWin(this, clientFile));
    if (client.context == nullptr) {
        return;
    }
    // Checks the client certificate's signature with the CA certificate's subject public key. Only
    // the signature is checked, not validity dates or a chain.
    if (CryptVerifyCertificateSignature(0, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                        client.context->pbCertEncoded, client.context->cbCertEncoded,
                                        &ca.context->pCertInfo->SubjectPublicKeyInfo)) {
        Box(PROMPT_KIND_INFO, tr("Information"), tr("Certificate has valid signature"));
    } else {
        log_write("%s() : client certificate has invalid signature, GetLastError = %#X",
                  "MainForm::on_btnVerifyCertificate_clicked", static_cast<unsigned>(GetLastError()));
        Box(PROMPT_KIND_ERROR, tr("Error"), tr("Certificate has invalid signature"));
    }
}

// ---- Settings page -----------------------------------------------------------------------------

void MainForm::LoadSettings()
{
    Settings *settings = Settings::Instance();
    // Reloads from storage first. The list is cleared so that repeated calls (as Apply makes) do
    // not add modules twice.
    settings->Load();
    ui->cboLanguage->setCurrentIndex(settings->GetLanguageId());
    ui->lwPKCS11Provs->clear();
    for (const QString &path : settings->GetPKCS11ProviderList()) {
        AddModuleItem(ui->lwPKCS11Provs, path);
    }
}

void MainForm::SaveSettings()
{
    Settings *settings = Settings::Instance();
    settings->SetLanguageId(ui->cboLanguage->currentIndex());
    // Stores the module paths from the items' data, in list order, not their shown text.
    settings->SetPKCS11ProviderList(GetPKCS11Providers());
    settings->SetViewDocBeforeSigningEncrypting(ui->cbPreview->isChecked());
    settings->Save();
}

QStringList MainForm::GetPKCS11Providers() const
{
    QStringList modules;
    for (int i = 0; i < ui->lwPKCS11Provs->count(); ++i) {
        modules.append(ModulePath(ui->lwPKCS11Provs->item(i)));
    }
    return modules;
}

void MainForm::Retranslate()
{
    // retranslateUi resets these labels to their design texts. The certificate-derived values are
    // saved here and put back below.
    const QString issuer = ui->lblSignIssuerValue->text();
    const QString subject = ui->lblSignSubjectValue->text();
    const QString validFrom = ui->lblValidFromValue->text();
    const QString validTo = ui->lblValidToValue->text();
    // The sign format is kept across retranslateUi and written back, so that whatever the format
    // box signals while its texts are reset leaves the setting as it was.
    const int signFormat = Settings::Instance()->GetSignFormat();

    // Qt 6 sets the combo boxes' texts in place: their indexes, and so the chosen store and the
    // checked recipients, stay.
    ui->retranslateUi(this);

    Settings::Instance()->SetSignFormat(signFormat);
    // With a signer the old certificate texts return unchanged; without one, "N/A" is shown in the
    // new language.
    if (signerCertificate != nullptr && signerCertificate->length > 0) {
        ui->lblSignIssuerValue->setText(issuer);
        ui->lblSignSubjectValue->setText(subject);
        ui->lblValidFromValue->setText(validFrom);
        ui->lblValidToValue->setText(validTo);
    } else {
        ClearSignerPanel();
    }
    setWindowTitle(QStringLiteral("Velumark"));
    // The chooser captions were translated when set, so they are set again in the new language.
    SetUpCertificateChoosers();
    ui->fnePAB->setDialogParams(tr("Select directory contains your PAB"), QString(), true, true);
    // Refreshes the output chooser's caption and the report for the current row.
    on_flbInOut_currentChanged(ui->flbInOut->currentRow());
    UpdateSignatureProps();
}

void MainForm::on_btnSettingsApply_clicked()
{
    Settings *settings = Settings::Instance();
    // The language is stored, everything is saved and reloaded, and only then is the window
    // re-labelled. The language box is set last from the reloaded value.
    settings->SetLanguageId(ui->cboLanguage->currentIndex());
    SaveSettings();
    LoadSettings();
    Retranslate();
    ui->cboLanguage->setCurrentIndex(settings->GetLanguageId());
}

void MainForm::on_edtTSA_textChanged(const QString &text)
{
    // Each edit is forwarded to the toolkit only when it is loaded; otherwise only the field
    // changes.
    if (SsfApiLoaded()) {
        SsfApi().set_tsp_server(text.toUtf8().constData());
    }
}

void MainForm::on_edtOCSP_textChanged(const QString &text)
{
    if (SsfApiLoaded()) {
        SsfApi().set_ocsp_server(text.toUtf8().constData());
    }
}

void MainForm::on_btnChangeTSA_clicked()
{
    QString url;
    // The list is editable, so a new address can be typed. A cancel or an empty answer leaves the
    // current address.
    if (!Dialogs().GetItem(this, tr("Time stamping service address"), tr("Please enter TSA address"),
                           Settings::Instance()->GetTSAList(), 0, true, &url) ||
        url.isEmpty()) {
        return;
    }
    Settings::Instance()->SetCurrentTSA(url);
    // Setting the field also raises textChanged, which passes the address on to the toolkit.
    ui->edtTSA->setText(url);
}

void MainForm::on_btnChangeOCSP_clicked()
{
    QString url;
    if (!Dialogs().GetItem(this, tr("Default OCSP service address"), tr("Please enter OCSP address"),
                           Settings::Instance()->GetOCSPList(), 0, true, &url) ||
        url.isEmpty()) {
        return;
    }
    Settings::Instance()->SetCurrentOCSP(url);
    ui->edtOCSP->setText(url);
}

void MainForm::on_btnAddP11Prov_clicked()
{
    const QString path =
        Dialogs().GetOpenFileName(this, tr("Please select PKCS#11 shared library"), QString(),
                                  tr("PKCS#11 shared library (*.so)\nAll files (*)"));
    if (path.isEmpty()) {
        return;
    }
    const QByteArray local = QFile::encodeName(path);
    p11_module *module = nullptr;
    CK_RV rv = CKR_OK;
    // The module is acquired only to probe it and is released at once; only the status is used.
    const p11_registry_status status = p11_registry_acquire(local.constData(), &module, &rv);
    p11_registry_release(module);
    switch (status) {
    case P11_REGISTRY_OK:
    case P11_REGISTRY_LIST_FAILED:
    case P11_REGISTRY_INIT_FAILED:
        // A module that exports its function list is listed; one that does not initialise is
        // reported when its information is asked for.
        AddModuleItem(ui->lwPKCS11Provs, path);
        break;
    default:
        log_error("%s() 1 : failed to resolve function C_GetFunctionList() in module '%s'",
                  "MainForm::on_btnAddP11Prov_clicked", LoggedText(local).c_str());
        Box(PROMPT_KIND_WARNING, tr("Warning"),
            tr("Module %1 is not a valid PKCS#11 library").arg(DisplayText(path)));
        break;
    }
}

void MainForm::on_btnRemoveP11Prov_clicked()
{
    QListWidgetItem *item = ui->lwPKCS11Provs->currentItem();
    if (item == nullptr) {
        Box(PROMPT_KIND_WARNING, tr("Warning"), tr("No shared library selected"));
        return;
    }
    if (Box(PROMPT_KIND_QUESTION, tr("Question"),
            tr("Are you sure want to remove library %1 from the list?").arg(DisplayText(ModulePath(item))),
            PROMPT_BUTTONS_YES_NO | PROMPT_DEFAULT_BUTTON2) == PROMPT_BUTTON_YES) {
        // takeItem removes the item from the list, and delete frees it.
        delete ui->lwPKCS11Provs->takeItem(ui->lwPKCS11Provs->row(item));
    }
}

void MainForm::on_lwPKCS11Provs_itemDoubleClicked(QListWidgetItem *item)
{
    if (item == nullptr) {
        return;
    }
    const QString path = ModulePath(item);
    PKCS11_Wrapper wrapper;
    // Loading the module is needed to read the information shown; a failure is reported with the
    // path.
    if (wrapper.load(path)) {
        Box(PROMPT_KIND_INFO, tr("PKCS#11 library information"),
            tr("Library path: %1\n\n%2").arg(DisplayText(path), wrapper.info()));
    } else {
        Box(PROMPT_KIND_ERROR, tr("Error"), tr("Failed to load PKCS#11 library %1").arg(DisplayText(path)));
    }
}

void MainForm::on_helpAbout_triggered()
{
    // "N/A" stands in when the toolkit is not loaded or lacks its revision function.
    const QString toolkit = QStringLiteral("SSF Toolkit Info: ") +
                            (SsfApiLoaded() && SsfApi().get_ssf_revision_info != nullptr
                                 ? DisplayText(QString::fromUtf8(SsfApi().get_ssf_revision_info()))
                                 : tr("N/A"));
    const QString text = tr("Product name: Velumark\n") + QStringLiteral("Orvane-Soft\n") +
                         tr("All rights reserved.") + QLatin1Char('\n') +
                         tr("Velumark version info: %1\n").arg(QString::fromUtf8(GetRevisionInfo())) +
                         toolkit + QLatin1Char('\n') + QStringLiteral("QUENNEL Info: ") +
                         QString::fromUtf8(toolkit_revision_text()) + QLatin1Char('\n') +
                         tr("Qt version: %1").arg(QString::fromLatin1(qVersion())) + QLatin1Char('\n') +
                         tr("OpenSSL version: %1").arg(QString::fromUtf8(OpenSSL_version(OPENSSL_VERSION)));
    AboutDlg dialog(this);
    dialog.setInfo(text);
    Dialogs().ExecDialog(&dialog);
}

// ---- Closing -----------------------------------------------------------------------------------

void MainForm::closeEvent(QCloseEvent *event)
{
    // While a batch run works, closing is refused with a warning and the window stays open.
    if (runs && runs->IsRunning()) {
        Box(PROMPT_KIND_WARNING, tr("Warning"), BatchRuns::WaitText());
        event->ignore();
        return;
    }
    // After one confirmed exit, further close events pass without asking again.
    if (exitConfirmed) {
        event->accept();
        return;
    }
    if (Box(PROMPT_KIND_QUESTION, windowTitle(), tr("Are you sure want to exit Velumark?"),
            PROMPT_BUTTONS_YES_NO | PROMPT_DEFAULT_BUTTON2) == PROMPT_BUTTON_YES) {
        // Settings are saved here; the destructor's SaveSettings runs later as well.
        Settings::Instance()->Save();
        exitConfirmed = true;
        event->accept();
    } else {
        event->ignore();
    }
}
