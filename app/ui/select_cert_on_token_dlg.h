// The choice of one certificate among those found on a PKCS#11 token: one list entry per
// certificate (its subject), OK / Cancel. OK without a choice warns and keeps the dialog open.
#ifndef VELUMARK_UI_SELECT_CERT_ON_TOKEN_DLG_H
#define VELUMARK_UI_SELECT_CERT_ON_TOKEN_DLG_H

#include <openssl/x509.h>

#include <QDialog>
#include <QListWidgetItem>

#include <memory>

namespace Ui
{
class SelectCertOnTokenDlg;
}

// One certificate in the list (item type 0): its subject as text; the certificate is borrowed.
class CertListItem : public QListWidgetItem
{
  public:
    CertListItem(X509 *certificate, QListWidget *list);
    X509 *certificate() const { return m_certificate; }

  private:
    X509 *m_certificate;
};

class SelectCertOnTokenDlg : public QDialog
{
    Q_OBJECT

  public:
    explicit SelectCertOnTokenDlg(QWidget *parent = nullptr);
    ~SelectCertOnTokenDlg() override;

    // Appends one entry per certificate, in stack order, and returns the stack's count (0 for
    // null). The certificates stay the caller's and must outlive the dialog's use.
    int setCertificates(STACK_OF(X509) * certificates);
    // The certificate chosen when the dialog was accepted (borrowed from the caller's stack), or
    // null.
    X509 *selectedCertificate() const { return m_selected; }

  public slots:
    // Accepts with the first selected entry; with none, the warning "No certificate selected" and
    // the dialog stays open.
    void accept() override;

  protected:
    void changeEvent(QEvent *event) override;

  private:
    std::unique_ptr<Ui::SelectCertOnTokenDlg> ui;
    X509 *m_selected = nullptr;
};

#endif
