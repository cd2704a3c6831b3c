/*
 * Sets up the About box's generated form, puts the given text in its info label, and retranslates
 * the form when the language changes.
 */
#include "about_dlg.h"

#include "ui_about_dlg.h"

#include <QEvent>

AboutDlg::AboutDlg(QWidget *parent) : QDialog(parent), ui(std::make_unique<Ui::AboutDlg>())
{
    ui->setupUi(this);
}

AboutDlg::~AboutDlg() = default;

void AboutDlg::setInfo(const QString &text)
{
    ui->m_lblInfo->setText(text);
}

void AboutDlg::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
    }
    QDialog::changeEvent(event);
}
