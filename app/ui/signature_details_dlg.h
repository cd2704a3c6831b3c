// Everything known about one signer of a verified file: the signed attributes and result, the
// signer certificate with its OCSP evidence, the time stamps and the other certificates the
// signature carries. Pages the signer has nothing for are removed.
//
// The dialog keeps its own copies (the decoded signer, its time stamps and OCSP information with
// their certificates referenced, the signer certificate's DER), so it does not depend on the
// records it was filled from once setSignerInfo has returned.
#ifndef VELUMARK_UI_SIGNATURE_DETAILS_DLG_H
#define VELUMARK_UI_SIGNATURE_DETAILS_DLG_H

#include "services/document_model.h"

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QTreeWidgetItem>

#include <memory>

namespace Ui
{
class SignatureDetailsDlg;
}

// One certificate of twOtherCerts (item type 0): its subject as text and its DER for the viewer.
class CertificateListItem : public QTreeWidgetItem
{
  public:
    CertificateListItem(QTreeWidget *tree, X509 *certificate);
    const QByteArray &der() const { return m_der; }

  private:
    QByteArray m_der;
};

class SignatureDetailsDlg : public QDialog
{
    Q_OBJECT

  public:
    // Builds the form without the "Certificate status" page.
    explicit SignatureDetailsDlg(QWidget *parent = nullptr);
    ~SignatureDetailsDlg() override;

    // Fills the dialog from one result record of results. A record whose signer information does
    // not decode gives the warning "No signer info provided" and fills nothing.
    void setSignerInfo(const VerifyResults &results, const SigRcpSsfInfo *record);

  public slots:
    void on_twOtherCerts_itemDoubleClicked(QTreeWidgetItem *item, int column);
    void on_cboSource_currentIndexChanged(int index);
    void on_btnViewSignerCert_clicked();
    void on_btnViewOCSPCert_clicked();
    void on_btnTSViewCert_clicked();

  protected:
    void changeEvent(QEvent *event) override;

  private:
    void removePage(QWidget *page);
    void showStatusTexts();

    std::unique_ptr<Ui::SignatureDetailsDlg> ui;
    QList<TimestampInfo> m_timestamps;
    OCSPRespInfo m_ocsp;
    QByteArray m_signerCertificate;
    std::unique_ptr<SignerInfo> m_signer;
    uint32_t m_result = 0;
};

#endif
