/*
 * Runs the choice of one certificate from a token. setCertificates adds one CertListItem per
 * certificate to the list built by the form. accept refuses to close while nothing is selected,
 * and otherwise keeps the chosen pointer for selectedCertificate. The items and the dialog only
 * borrow the X509 pointers.
 */
#include "select_cert_on_token_dlg.h"

#include "ui_select_cert_on_token_dlg.h"

#include "prompts/prompts.h"
#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/conversions.h"

#include <QEvent>

CertListItem::CertListItem(X509 *certificate, QListWidget *list)
    : QListWidgetItem(list, QListWidgetItem::Type), m_certificate(certificate)
{
    // A null certificate gives an entry with no text.
    if (certificate != nullptr) {
        setText(DisplayText(X509NameToString(X509_get_subject_name(certificate))));
    }
}

SelectCertOnTokenDlg::SelectCertOnTokenDlg(QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::SelectCertOnTokenDlg>())
{
    ui->setupUi(this);
}

SelectCertOnTokenDlg::~SelectCertOnTokenDlg() = default;

int SelectCertOnTokenDlg::setCertificates(STACK_OF(X509) * certificates)
{
    const int count = certificates != nullptr ? sk_X509_num(certificates) : 0;
    for (int i = 0; i < count; i++) {
        // The list widget owns each new item and deletes it with the list.
        new CertListItem(sk_X509_value(certificates, i), ui->lwCerts);
    }
    return count;
}

void SelectCertOnTokenDlg::accept()
{
    const QList<QListWidgetItem *> selected = ui->lwCerts->selectedItems();
    if (selected.isEmpty()) {
        ShowMessageBox(PROMPT_KIND_WARNING, tr("Warning"), tr("No certificate selected"), PROMPT_BUTTONS_OK);
        return;
    }
    // The dynamic_cast makes an item of another type accept with a null choice instead of a bad
    // pointer.
    const auto *item = dynamic_cast<const CertListItem *>(selected.first());
    m_selected = item != nullptr ? item->certificate() : nullptr;
    QDialog::accept();
}

void SelectCertOnTokenDlg::changeEvent(QEvent *event)
{
    // The form's texts are read again when the language changes.
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
    }
    QDialog::changeEvent(event);
}
