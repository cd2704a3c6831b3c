/*
 * Shows the details of one verified signature: its attributes, timestamps, OCSP response, further
 * certificates and result. setSignerInfo decodes the signer from the verification results and
 * fills every page. The combo box picks which timestamp's fields are shown, and the view buttons
 * pass DER bytes to the program's certificate viewer. showStatusTexts and the timestamp handler
 * set texts that are not part of the form, so both run again on a language change after
 * retranslateUi.
 */
#include "signature_details_dlg.h"

#include "ui_signature_details_dlg.h"

#include "prompts/prompts.h"
#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/conversions.h"
#include "services/ssf_wrappers.h"

#include "base/kvt_ptr.h"

#include <QEvent>
#include <QPixmap>

namespace
{

// i2d_X509 allocates the buffer itself when *der is null; the bytes are copied into the QByteArray
// and the buffer is then freed. A null certificate or failed encoding gives an empty array, which
// callers treat as nothing to show.
QByteArray CertificateDer(X509 *certificate)
{
    if (certificate == nullptr) {
        return QByteArray();
    }
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return QByteArray();
    }
    QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return bytes;
}

// Picks one of two resource images, depending on ok.
void SetIcon(QLabel *label, bool ok)
{
    label->setPixmap(
        QPixmap(ok ? QStringLiteral(":/images/gtk-yes.png") : QStringLiteral(":/images/gtk-no.png")));
}

} // namespace

// ---- CertificateListItem -------------------------------------------------------------------------

CertificateListItem::CertificateListItem(QTreeWidget *tree, X509 *certificate)
    : QTreeWidgetItem(tree, QTreeWidgetItem::Type), m_der(CertificateDer(certificate))
{
    // The DER copy is taken at construction, so a double click does not depend on the certificate
    // still being alive. A null certificate gives no text and an empty DER, which the double-click
    // handler ignores.
    if (certificate != nullptr) {
        setText(0, DisplayText(X509NameToString(X509_get_subject_name(certificate))));
    }
}

// ---- SignatureDetailsDlg -------------------------------------------------------------------------

SignatureDetailsDlg::SignatureDetailsDlg(QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::SignatureDetailsDlg>())
{
    ui->setupUi(this);
    // The status page is removed at once. removePage ignores a page that is already gone, so
    // setSignerInfo can safely ask for its removal again.
    removePage(ui->pgCertStatus);
}

SignatureDetailsDlg::~SignatureDetailsDlg() = default;

void SignatureDetailsDlg::removePage(QWidget *page)
{
    const int index = ui->tabSignatureDetails->indexOf(page);
    if (index >= 0) {
        ui->tabSignatureDetails->removeTab(index);
    }
}

void SignatureDetailsDlg::setSignerInfo(const VerifyResults &results, const SigRcpSsfInfo *record)
{
    auto signer = std::make_unique<SignerInfo>();
    // Decoding into a fresh signer leaves any earlier m_signer in place when this fails, and then
    // nothing on the dialog changes.
    if (record == nullptr || !signer->DecodeFromResult(results, record)) {
        ShowMessageBox(PROMPT_KIND_WARNING, tr("Warning"), tr("No signer info provided"), PROMPT_BUTTONS_OK);
        return;
    }
    m_signer = std::move(signer);

    QString signingTime;
    QString comment;
    QString resourceId;
    QString usage;
    m_signer->GetAttributes(&signingTime, &comment, &resourceId, &usage);
    ui->lblSigningTimeValue->setText(signingTime);
    ui->lblCommentValue->setText(DisplayText(comment));
    ui->lblResourceIDValue->setText(DisplayText(resourceId));
    ui->lblSignatureUsageValue->setText(DisplayText(usage));

    // Each page whose data the signer lacks is removed.
    if (!m_signer->HasRevocationValues()) {
        removePage(ui->pgCertStatus);
    }
    if (!m_signer->HasTimestamps()) {
        removePage(ui->pgTimeStamps);
    }
    if (!m_signer->HasCertValues()) {
        removePage(ui->pgCertificates);
    }

    // The kvt_ptr releases the returned stack, while the list items keep their own DER copies.
    const kvt_ptr<STACK_OF(X509)> others(m_signer->GetCertValues());
    for (int i = 0; others && i < sk_X509_num(others.get()); i++) {
        new CertificateListItem(ui->twOtherCerts, sk_X509_value(others.get(), i));
    }

    // The list first: adding the first label makes it current, which shows it.
    m_timestamps = m_signer->GetTimestamps();
    for (const TimestampInfo &stamp : m_timestamps) {
        ui->cboSource->addItem(stamp.GetLabel());
    }
    // With no timestamps, the handler returns at once and the page keeps the form's texts.
    on_cboSource_currentIndexChanged(0);

    m_ocsp = m_signer->GetOCSPRespInfo();
    ui->lblOCSPRespValidFrom->setText(m_ocsp.GetThisUpdate());
    ui->lblOCSPRespNextUpdate->setText(m_ocsp.GetNextUpdate());
    // The OCSP details are enabled only when there is a responder certificate.
    ui->gbOCSPDetails->setEnabled(m_ocsp.GetResponderCertificate() != nullptr);

    m_result = record->uResult;
    // The signer's certificate bytes are taken from the record's strSigRcpPassword field with its
    // length. When they are absent, the view button stays enabled but does nothing.
    if (record->strSigRcpPassword != nullptr && record->strSigRcpPasswordL > 0) {
        m_signerCertificate = QByteArray(record->strSigRcpPassword, record->strSigRcpPasswordL);
    }
    showStatusTexts();
    ui->btnViewSignerCert->setEnabled(true);
}

// The OCSP, certificate and result lines, in the language of the moment.
void SignatureDetailsDlg::showStatusTexts()
{
    // Before a successful setSignerInfo, nothing is shown.
    if (!m_signer) {
        return;
    }
    if (m_ocsp.IsPresent()) {
        SetIcon(ui->lblOCSPRespIcon, m_ocsp.IsSignatureValid());
        ui->lblOCSPResp->setText(m_ocsp.IsSignatureValid() ? tr("OCSP response is valid")
                                                           : tr("OCSP response is invalid"));
        SetIcon(ui->lblCertStatusIcon, m_ocsp.IsCertStatusGood());
        ui->lblCertStatus->setText(m_ocsp.IsCertStatusGood() ? tr("Certificate is valid")
                                                             : tr("Certificate is invalid"));
    } else {
        ui->lblOCSPRespIcon->clear();
        ui->lblOCSPResp->clear();
        ui->lblCertStatusIcon->clear();
        ui->lblCertStatus->clear();
    }
    // A result of 0 shows the success icon, and the text for any result comes from
    // SignerResultText.
    SetIcon(ui->lblResultIcon, m_result == 0);
    ui->lblResultDescription->setText(SignerResultText(static_cast<int>(m_result)));
}

void SignatureDetailsDlg::on_cboSource_currentIndexChanged(int index)
{
    // The combo box reports -1 when it is empty, and any index outside m_timestamps is ignored.
    if (index < 0 || index >= m_timestamps.size()) {
        return;
    }
    const TimestampInfo &stamp = m_timestamps.at(index);
    ui->lblTSSerial->setText(stamp.GetSerial());
    ui->lblTSTime->setText(stamp.GetGenTime());
    ui->lblTSAccuracy->setText(stamp.GetAccuracy());
    ui->lblTSPolicyID->setText(DisplayText(stamp.GetPolicy()));
    ui->btnTSViewCert->setEnabled(stamp.GetTSACertificate() != nullptr);
    SetIcon(ui->lblTSStatusIcon, stamp.IsValid());
    ui->lblTSStatusLabel->setText(stamp.IsValid() ? tr("Timestamp is valid") : tr("Timestamp is invalid"));
}

void SignatureDetailsDlg::on_twOtherCerts_itemDoubleClicked(QTreeWidgetItem *item, int)
{
    const auto *certificate = dynamic_cast<const CertificateListItem *>(item);
    // Empty DER bytes mean the certificate could not be encoded, so there is nothing to view.
    if (certificate != nullptr && !certificate->der().isEmpty()) {
        Dialogs().ViewCertificate(this, certificate->der());
    }
}

void SignatureDetailsDlg::on_btnViewSignerCert_clicked()
{
    if (!m_signerCertificate.isEmpty()) {
        Dialogs().ViewCertificate(this, m_signerCertificate);
    }
}

void SignatureDetailsDlg::on_btnViewOCSPCert_clicked()
{
    const QByteArray der = CertificateDer(m_ocsp.GetResponderCertificate());
    if (!der.isEmpty()) {
        Dialogs().ViewCertificate(this, der);
    }
}

void SignatureDetailsDlg::on_btnTSViewCert_clicked()
{
    const int index = ui->cboSource->currentIndex();
    // The same bounds check as the combo handler, since the button click can come without a valid
    // current index.
    if (index < 0 || index >= m_timestamps.size()) {
        return;
    }
    const QByteArray der = CertificateDer(m_timestamps.at(index).GetTSACertificate());
    if (!der.isEmpty()) {
        Dialogs().ViewCertificate(this, der);
    }
}

void SignatureDetailsDlg::changeEvent(QEvent *event)
{
    // Retranslation resets the form's texts first, and the computed status lines are rebuilt on
    // top of it.
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        showStatusTexts();
        on_cboSource_currentIndexChanged(ui->cboSource->currentIndex());
    }
    QDialog::changeEvent(event);
}
