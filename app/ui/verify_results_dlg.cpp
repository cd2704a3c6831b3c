/*
 * Shows the outcome of one verification. setResults takes the toolkit's code, its result records
 * and the returned content, keeps the content only when everything verified, and adds one
 * VerificationListItem per record to lvResults; each item points into m_results. Selecting an item
 * rebuilds the nine-row details table from its record, decoding the signer information and parsing
 * the certificate DER held in the record's password field. A double click opens the certificate
 * viewer and the Details button opens SignatureDetailsDlg. A language change retranslates the
 * form, then refills the overall result, the item texts and the table.
 */
#include "verify_results_dlg.h"

#include "signature_details_dlg.h"
#include "ui_verify_results_dlg.h"

#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/certificate_parser.h"
#include "services/ssf_wrappers.h"

#include <QBrush>
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QHeaderView>
#include <QPixmap>

namespace
{

// The base title of every results dialog, fixed by the first one made in the process.
QString &BaseTitle()
{
    // One string for the whole process; it stays empty until the first VerifyResultsDlg
    // constructor stores its form title.
    static QString title;
    return title;
}

// The signer certificate a result record carries (DER in its password field); empty when none.
QByteArray RecordCertificate(const SigRcpSsfInfo *record)
{
    // A null record, a null field or a length of zero or less all give an empty array, which
    // callers read as "no certificate".
    if (record == nullptr || record->strSigRcpPassword == nullptr || record->strSigRcpPasswordL <= 0) {
        return QByteArray();
    }
    return QByteArray(record->strSigRcpPassword, static_cast<qsizetype>(record->strSigRcpPasswordL));
}

// The signer's name as the list shows it.
QString SignerNameOf(const SigRcpSsfInfo *record)
{
    return DisplayText(ResultSignerName(record));
}

QString SigningTimeOf(const SigRcpSsfInfo *record)
{
    // The signing time is read from the record's profile field as UTC text; a null field is passed
    // on as an empty string.
    return UtcTimeTextToLocal(record->strSigRcpProfile != nullptr ? record->strSigRcpProfile : "");
}

QTableWidgetItem *Cell(const QString &text, bool bold = false)
{
    // The caller hands the item to QTableWidget::setItem, which takes ownership of it.
    auto *item = new QTableWidgetItem(text);
    if (bold) {
        QFont font = item->font();
        font.setWeight(QFont::Bold);
        item->setFont(font);
    }
    return item;
}

} // namespace

// ---- VerificationListItem ------------------------------------------------------------------------

VerificationListItem::VerificationListItem(QTreeWidget *tree, const SigRcpSsfInfo *record)
    : QTreeWidgetItem(tree, QTreeWidgetItem::Type), m_record(record)
{
    updateTexts();
    setIcon(0, QIcon(record->uResult != 0 ? QStringLiteral(":/images/stop.bmp")
                                          : QStringLiteral(":/images/main.bmp")));
}

void VerificationListItem::updateTexts()
{
    setText(0, SignerNameOf(m_record));
    setText(1, SigningTimeOf(m_record));
    setText(2, SignerResultText(static_cast<int>(m_record->uResult)));
}

// ---- VerifyResultsTableItem ----------------------------------------------------------------------

VerifyResultsTableItem::VerifyResultsTableItem(uint32_t code)
    : QTableWidgetItem(SignerResultText(static_cast<int>(code)), QTableWidgetItem::Type)
{
    // Red is the default, so every code other than 0 and 22 shows in red.
    QColor colour(255, 0, 0);
    if (code == 0) {
        colour = QColor(0, 128, 0);
    } else if (code == 22) {
        colour = QColor(0, 0, 255);
    }
    setForeground(QBrush(colour));
}

// ---- VerifyResultsDlg ----------------------------------------------------------------------------

VerifyResultsDlg::VerifyResultsDlg(QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::VerifyResultsDlg>())
{
    ui->setupUi(this);
    ui->lvResults->header()->setSectionResizeMode(QHeaderView::Stretch);
    ui->tblDetails->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui->lvResults->setAllColumnsShowFocus(true);
    // The nine rows of the details want more room than the few signers of a file.
    ui->splitter->setStretchFactor(0, 2);
    ui->splitter->setStretchFactor(1, 3);
    if (BaseTitle().isEmpty()) {
        BaseTitle() = windowTitle();
    }
}

VerifyResultsDlg::~VerifyResultsDlg() = default;

void VerifyResultsDlg::setFileName(const QString &name)
{
    m_fileName = name;
}

void VerifyResultsDlg::setTitle(const QString &name)
{
    setWindowTitle(BaseTitle() + QLatin1Char(' ') + DisplayText(name));
}

void VerifyResultsDlg::setResults(int code, VerifyResults results, QByteArray content)
{
    // The old items point into the old m_results, so they are removed before the move below
    // replaces those records.
    ui->lvResults->clear();
    m_code = code;
    m_results = std::move(results);
    // The code and every signer must all give 0. For example, code 0 with signer results {0, 22}
    // drops the content. Code 0 with no records keeps it.
    bool allValid = code == 0;
    for (int i = 0; i < m_results.Count(); i++) {
        if (m_results.At(i)->uResult != 0) {
            allValid = false;
        }
    }
    if (allValid) {
        m_content = std::move(content);
    } else {
        // Not kept: it must never be saved as verified content.
        m_content.clear();
    }
    // Until this is set, showResult does nothing, so a language change before setResults leaves
    // the labels alone.
    m_filled = true;
    showResult();
    // The items are made only after m_results holds the records, because each item keeps a pointer
    // into it.
    for (int i = 0; i < m_results.Count(); i++) {
        new VerificationListItem(ui->lvResults, m_results.At(i));
    }
    ui->btnSaveFile->setEnabled(!m_content.isEmpty());
}

void VerifyResultsDlg::showResult()
{
    if (!m_filled) {
        return;
    }
    // The label shows only the overall code. When it is 0, the label reads as signer result 0 even
    // if some signers failed; the list shows those.
    if (m_code != 0) {
        ui->lblResult->setText(SsfResultText(m_code));
        ui->lblResultIcon->setPixmap(QPixmap(QStringLiteral(":/images/stop.bmp")));
    } else {
        ui->lblResult->setText(SignerResultText(0));
        ui->lblResultIcon->setPixmap(QPixmap(QStringLiteral(":/images/info.bmp")));
    }
}

void VerifyResultsDlg::on_btnSaveFile_clicked()
{
    if (m_content.isEmpty()) {
        return;
    }
    QString path =
        Dialogs().GetSaveFileName(this, tr("Select file to save input data as"), m_fileName, QString());
    if (path.isEmpty()) {
        return;
    }
    // The chooser has asked about an existing file already.
    SaveFileData(this, path, m_content.constData(), m_content.size(), false);
}

void VerifyResultsDlg::on_btnDetails_clicked()
{
    // The cast also gives null when nothing is selected.
    const auto *item = dynamic_cast<const VerificationListItem *>(ui->lvResults->currentItem());
    if (item == nullptr) {
        return;
    }
    SignatureDetailsDlg details(this);
    details.setSignerInfo(m_results, item->record());
    Dialogs().ExecDialog(&details);
}

void VerifyResultsDlg::on_lvResults_currentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *)
{
    QTableWidget *table = ui->tblDetails;
    // Dropping every row first means a cleared selection leaves an empty table.
    table->setRowCount(0);
    const auto *item = dynamic_cast<const VerificationListItem *>(current);
    if (item == nullptr) {
        return;
    }
    const SigRcpSsfInfo *record = item->record();
    // Rows 0 and 4 are bold section headings with no value. The values of the other rows go in
    // column 1.
    table->setRowCount(9);
    table->setItem(0, 0, Cell(tr("Signature properties"), true));
    table->setItem(1, 0, Cell(tr("Signature type")));
    table->setItem(2, 0, Cell(tr("Signing time")));
    table->setItem(3, 0, Cell(tr("Verification result")));
    table->setItem(4, 0, Cell(tr("Certificate"), true));
    table->setItem(5, 0, Cell(tr("Issuer")));
    table->setItem(6, 0, Cell(tr("Subject")));
    table->setItem(7, 0, Cell(tr("Valid from")));
    table->setItem(8, 0, Cell(tr("Valid to")));

    SignerInfo signer;
    QString type = tr("Unknown");
    // The type stays "Unknown" when the signer information does not decode.
    if (signer.DecodeFromResult(m_results, record)) {
        type = signer.IsEnhanced() ? tr("Enhanced") : tr("Classic");
    }
    table->setItem(1, 1, Cell(type));
    table->setItem(2, 1, Cell(SigningTimeOf(record)));
    table->setItem(3, 1, new VerifyResultsTableItem(record->uResult));

    const QByteArray der = RecordCertificate(record);
    CertificateParser parser(reinterpret_cast<const unsigned char *>(der.constData()),
                             static_cast<int32_t>(der.size()));
    // The parser is made even for empty DER, but Parse runs only when there is DER. With no
    // certificate, or one that fails to parse, rows 5 to 8 keep no value.
    if (!der.isEmpty() && parser.Parse()) {
        table->setItem(5, 1, Cell(DisplayText(parser.GetIssuerCommonName())));
        table->setItem(6, 1, Cell(DisplayText(parser.GetSubjectCommonName())));
        table->setItem(7, 1, Cell(parser.GetValidity().GetNotBeforeText()));
        table->setItem(8, 1, Cell(parser.GetValidity().GetNotAfterText()));
    }
    table->resizeRowsToContents();
}

void VerifyResultsDlg::on_lvResults_itemDoubleClicked(QTreeWidgetItem *item, int)
{
    const auto *signer = dynamic_cast<const VerificationListItem *>(item);
    if (signer == nullptr) {
        return;
    }
    const QByteArray der = RecordCertificate(signer->record());
    // A record without a certificate opens nothing.
    if (!der.isEmpty()) {
        Dialogs().ViewCertificate(this, der);
    }
}

void VerifyResultsDlg::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The title keeps its base (fixed by the first dialog) and file name.
        const QString title = windowTitle();
        ui->retranslateUi(this);
        setWindowTitle(title);
        // The result label, the item texts and the table are rebuilt, so their translated strings,
        // such as the "Enhanced" or "Classic" type, follow the new language.
        showResult();
        for (int i = 0; i < ui->lvResults->topLevelItemCount(); i++) {
            if (auto *item = dynamic_cast<VerificationListItem *>(ui->lvResults->topLevelItem(i))) {
                item->updateTexts();
            }
        }
        on_lvResults_currentItemChanged(ui->lvResults->currentItem(), nullptr);
    }
    // The base class still receives every event, including the language change handled above.
    QDialog::changeEvent(event);
}
