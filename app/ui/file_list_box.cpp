/*
 * Keeps the table of inputs of the batch runs: one row per file or folder, with name, size, folder
 * and output columns. The name cell of each row is a ReportItem that carries the row's state: its
 * report text, a status folded over every file processed for it, the verify result dialogs it
 * owns, the output rule it was last given and whether the user chose its output. Each cell keeps
 * its raw value under kValueRole and shows it through DisplayText. The output path is derived from
 * the folder and the rule unless one was set explicitly. Column and row fitting is deferred to one
 * queued call, however many changes come before it.
 */
#include "file_list_box.h"

#include "ui_file_list_box.h"

#include "prompts/prompts.h"
#include "services/app_dialogs.h"
#include "services/app_utils.h"

#include "verify_results_dlg.h"
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QScrollBar>
#include <QMetaObject>

#include <algorithm>
#include <set>

namespace
{

// reportItem finds the row's ReportItem in the kName cell by dynamic_cast.
enum Column { kName = 0, kSize = 1, kFolder = 2, kOutput = 3 };

// Rows the list shows at least, at the window's smallest size.
constexpr int kMinimumVisibleRows = 4;

// A cell keeps the name it stands for under this role and shows it through DisplayText, so that a
// control character in a file name is seen, not obeyed.
constexpr int kValueRole = Qt::UserRole;

void SetValue(QTableWidgetItem *item, const QString &value)
{
    item->setData(kValueRole, value);
    item->setText(DisplayText(value));
}

QString ValueOf(const QTableWidgetItem *item)
{
    // A missing cell reads as empty, for example the size cell of a folder row.
    return item != nullptr ? item->data(kValueRole).toString() : QString();
}

// The item of a plain cell: not editable (the table's edit triggers are off as well).
QTableWidgetItem *PlainItem(const QString &value)
{
    auto *item = new QTableWidgetItem();
    SetValue(item, value);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// The folder part and the last component of a path, as the list shows them: everything before the
// last "/" ("." for a bare name) and what follows it. A trailing "/" (a folder named "dir/") does
// not count as a component.
void SplitPath(QString path, QString *folder, QString *name)
{
    // Traced: "a/b/" gives folder "a" and name "b"; "x" gives folder "." and name "x"; "/" keeps
    // its only slash and gives an empty folder and an empty name.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        *folder = QStringLiteral(".");
        *name = path;
        return;
    }
    *folder = path.left(slash);
    *name = path.mid(slash + 1);
}

// The output-name rule on one name: the extension appended, or dropped when the name ends with it
// (case-sensitive); an empty extension changes nothing.
QString ApplyRule(const QString &name, bool append, const QString &extension)
{
    // Appending: "doc.txt" with ".p7s" gives "doc.txt.p7s".
    if (append) {
        return name + extension;
    }
    if (!extension.isEmpty() && name.endsWith(extension, Qt::CaseSensitive)) {
        // Removing: "doc.txt.p7s" with ".p7s" gives "doc.txt"; "doc.txt" itself stays unchanged.
        return name.left(name.size() - extension.size());
    }
    return name;
}

} // namespace

// ---- ReportItem ----------------------------------------------------------------------------------

ReportItem::ReportItem(const QString &name) : QTableWidgetItem(QTableWidgetItem::Type)
{
    SetValue(this, name);
    setFlags(flags() & ~Qt::ItemIsEditable);
}

ReportItem::~ReportItem()
{
    deleteResults();
}

void ReportItem::appendReport(const QStringList &lines)
{
    if (lines.isEmpty()) {
        return;
    }
    // A newline goes only between the existing report and the new lines.
    if (!m_report.isEmpty()) {
        m_report += QLatin1Char('\n');
    }
    m_report += lines.join(QLatin1Char('\n'));
}

void ReportItem::foldStatus(bool ok)
{
    // -1 means no file yet, 1 all files succeeded, 0 at least one failed; a 0 never returns to 1.
    // Traced: ok, fail, ok gives 1, 0, 0.
    if (m_status == -1) {
        m_status = ok ? 1 : 0;
    } else {
        m_status = (m_status == 1 && ok) ? 1 : 0;
    }
}

void ReportItem::addResult(VerifyResultsDlg *dialog)
{
    m_results.emplace_back(dialog);
}

VerifyResultsDlg *ReportItem::result(int index) const
{
    if (index < 0 || index >= resultCount()) {
        return nullptr;
    }
    // The stored QPointer becomes null when its dialog was deleted elsewhere, so this can return
    // null for a valid index.
    return m_results[static_cast<size_t>(index)].data();
}

void ReportItem::resetResults()
{
    deleteResults();
    // The output rule, the chosen flag and the file names are left as they are.
    m_status = -1;
    m_report.clear();
}

void ReportItem::setRule(bool append, const QString &extension)
{
    // A rule given again makes the output derived once more, dropping an explicit choice.
    m_outputChosen = false;
    m_ruleAppends = append;
    m_ruleExtension = extension;
}

void ReportItem::deleteResults()
{
    // Taken out first: a dialog's destructor must not find itself in the list again.
    std::vector<QPointer<VerifyResultsDlg>> results;
    results.swap(m_results);
    for (const QPointer<VerifyResultsDlg> &dialog : results) {
        // Deleting a pointer that has become null does nothing.
        delete dialog.data();
    }
}

// ---- FileListBox ---------------------------------------------------------------------------------

FileListBox::FileListBox(QWidget *parent)
    : QGroupBox(parent), ui(std::make_unique<Ui::FileListBox>()),
      m_iconYes(QStringLiteral(":/images/gtk-yes.png")), m_iconNo(QStringLiteral(":/images/gtk-no.png"))
{
    ui->setupUi(this);
    ui->btnDetails->hide();
    ui->btnAddFiles->hide();
    ui->btnAddDir->hide();
    ui->btnRemove->hide();
    ui->twFileList->resizeColumnsToContents();
    // However small the window, the list shows a few rows between its header and scroll bar.
    QTableWidget *table = ui->twFileList;
    // The height covers the header, four rows, the horizontal scroll bar and the frame on both
    // sides.
    table->setMinimumHeight(table->horizontalHeader()->sizeHint().height() +
                            kMinimumVisibleRows * table->verticalHeader()->defaultSectionSize() +
                            table->horizontalScrollBar()->sizeHint().height() + 2 * table->frameWidth());
}

FileListBox::~FileListBox() = default;

ReportItem *FileListBox::reportItem(int row) const
{
    if (row < 0 || row >= ui->twFileList->rowCount()) {
        return nullptr;
    }
    // Null when the name cell is not a ReportItem; every caller checks for that.
    return dynamic_cast<ReportItem *>(ui->twFileList->item(row, kName));
}

int FileListBox::rowCount() const
{
    return ui->twFileList->rowCount();
}

int FileListBox::currentRow() const
{
    const QModelIndexList selected = ui->twFileList->selectionModel()->selectedIndexes();
    // The row of the first selected index, or -1 when nothing is selected.
    return selected.isEmpty() ? -1 : selected.first().row();
}

QString FileListBox::inputPath(int row) const
{
    if (row < 0 || row >= rowCount()) {
        return QString();
    }
    // Rebuilt from the folder and name cells, so a bare name reads as "./name".
    return ValueOf(ui->twFileList->item(row, kFolder)) + QLatin1Char('/') +
           ValueOf(ui->twFileList->item(row, kName));
}

QString FileListBox::outputPath(int row) const
{
    if (row < 0 || row >= rowCount()) {
        return QString();
    }
    return ValueOf(ui->twFileList->item(row, kOutput));
}

void FileListBox::setOutputPath(int row, const QString &path)
{
    ReportItem *item = reportItem(row);
    if (item == nullptr) {
        return;
    }
    // The new cell replaces the old output cell; marking the output as chosen keeps later rule
    // changes from overwriting it.
    ui->twFileList->setItem(row, kOutput, PlainItem(path));
    item->setOutputChosen();
    scheduleFit();
}

QString FileListBox::applyOutputRule(int row, bool append, const QString &extension)
{
    ReportItem *item = reportItem(row);
    if (item == nullptr) {
        return QString();
    }
    const bool same = item->ruleAppends() == append && item->ruleExtension() == extension;
    // The output stays as it is for a chosen output, an unchanged rule or a folder input.
    if (item->outputChosen() || same || QFileInfo(inputPath(row)).isDir()) {
        return outputPath(row);
    }
    // Traced: folder "docs", name "a.txt", appending ".sig" gives "docs/a.txt.sig".
    const QString output = ValueOf(ui->twFileList->item(row, kFolder)) + QLatin1Char('/') +
                           ApplyRule(ValueOf(item), append, extension);
    ui->twFileList->setItem(row, kOutput, PlainItem(output));
    // Stored so that the next call with the same rule changes nothing.
    item->setRule(append, extension);
    scheduleFit();
    return output;
}

void FileListBox::setMode(bool append, const QString &extension)
{
    // The mode is used only by the Add Files button; Add Dir adds folders without a rule.
    m_append = append;
    m_extension = extension;
}

void FileListBox::addFile(const QString &path, bool append, const QString &extension)
{
    const QFileInfo info(path);
    // An empty or nonexistent path adds no row, though the fit is still scheduled.
    if (!path.isEmpty() && info.exists()) {
        QString folder;
        QString name;
        SplitPath(path, &folder, &name);
        QTableWidget *table = ui->twFileList;
        const int row = table->rowCount();
        table->insertRow(row);
        auto *item = new ReportItem(name);
        item->setRule(append, extension);
        table->setItem(row, kName, item);
        // Only regular files get a size; a folder row leaves that cell empty.
        if (info.isFile()) {
            table->setItem(row, kSize, PlainItem(QString::number(info.size())));
        }
        table->setItem(row, kFolder, PlainItem(folder));
        table->setItem(row, kOutput,
                       PlainItem(folder + QLatin1Char('/') + ApplyRule(name, append, extension)));
    }
    scheduleFit();
}

void FileListBox::setReport(int row, const QStringList &lines)
{
    if (ReportItem *item = reportItem(row)) {
        // The report is replaced, unlike appendReport, which adds to it.
        item->setReport(lines.join(QLatin1Char('\n')));
    }
}

void FileListBox::appendReport(int row, const QStringList &lines)
{
    if (ReportItem *item = reportItem(row)) {
        item->appendReport(lines);
    }
}

QString FileListBox::report(int row) const
{
    const ReportItem *item = reportItem(row);
    return item != nullptr ? item->report() : QString();
}

void FileListBox::setStatus(int row, bool ok)
{
    ReportItem *item = reportItem(row);
    if (item == nullptr) {
        return;
    }
    item->foldStatus(ok);
    // The icon shows the folded status, not this call's result: once a file failed, the row keeps
    // the No icon.
    item->setIcon(item->status() == 1 ? m_iconYes : m_iconNo);
}

int FileListBox::status(int row) const
{
    const ReportItem *item = reportItem(row);
    return item != nullptr ? item->status() : -1;
}

void FileListBox::resetResults()
{
    for (int row = 0; row < rowCount(); row++) {
        if (ReportItem *item = reportItem(row)) {
            item->resetResults();
            // With its icon cleared, the row shows no status until a run sets one again.
            item->setIcon(QIcon());
        }
    }
}

void FileListBox::addResult(int row, VerifyResultsDlg *dialog)
{
    ReportItem *item = reportItem(row);
    if (item == nullptr) {
        // The dialog is deleted when no row takes it, so the caller hands over ownership in every
        // case.
        delete dialog;
        return;
    }
    item->addResult(dialog);
}

int FileListBox::resultCount(int row) const
{
    const ReportItem *item = reportItem(row);
    return item != nullptr ? item->resultCount() : 0;
}

VerifyResultsDlg *FileListBox::result(int row, int index) const
{
    const ReportItem *item = reportItem(row);
    return item != nullptr ? item->result(index) : nullptr;
}

void FileListBox::setFileNames(int row, const QStringList &names)
{
    if (ReportItem *item = reportItem(row)) {
        item->setFileNames(names);
    }
}

QStringList FileListBox::fileNames(int row) const
{
    const ReportItem *item = reportItem(row);
    return item != nullptr ? item->fileNames() : QStringList();
}

void FileListBox::scheduleFit()
{
    // Several changes in one pass of the event loop, such as many addFile calls, lead to a single
    // fit afterwards.
    if (m_fitPending) {
        return;
    }
    m_fitPending = true;
    QMetaObject::invokeMethod(this, &FileListBox::fitToContents, Qt::QueuedConnection);
}

void FileListBox::fitToContents()
{
    // Cleared first, so that a change made after this point schedules a fit of its own.
    m_fitPending = false;
    ui->twFileList->resizeColumnsToContents();
    ui->twFileList->resizeRowsToContents();
}

// ---- Slots ---------------------------------------------------------------------------------------

void FileListBox::on_btnRemoveAll_clicked()
{
    const int rows = rowCount();
    if (rows == 0) {
        return;
    }
    // The second button is the default.
    const int answer =
        ShowMessageBox(PROMPT_KIND_QUESTION, tr("Question"), tr("Remove %1 files and directories?").arg(rows),
                       PROMPT_BUTTONS_YES_NO | PROMPT_DEFAULT_BUTTON2);
    if (answer == PROMPT_BUTTON_YES) {
        // Clearing the rows deletes their items, and each ReportItem's destructor deletes its
        // result dialogs.
        ui->twFileList->setRowCount(0);
    }
}

void FileListBox::on_btnAddFiles_clicked()
{
    const QStringList names =
        Dialogs().GetOpenFileNames(this, tr("Please select file(s) to be signed"), QString(), QString());
    for (const QString &name : names) {
        addFile(name, m_append, m_extension);
    }
}

void FileListBox::on_btnAddDir_clicked()
{
    const QString folder =
        Dialogs().GetExistingDirectory(this, tr("Please select directory to be signed"), QString());
    if (!folder.isEmpty()) {
        // With no rule, the folder's output path is the folder itself: ApplyRule returns the name
        // unchanged.
        addFile(folder, false, QString());
    }
}

void FileListBox::on_btnRemove_clicked()
{
    const QModelIndexList selected = ui->twFileList->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        ShowMessageBox(PROMPT_KIND_WARNING, tr("Warning"), tr("No file selected"), PROMPT_BUTTONS_OK);
        return;
    }
    // selectedIndexes gives one index per selected cell; the set keeps each row once, and removing
    // from the highest row down keeps the lower rows' indices valid.
    std::set<int> rows;
    for (const QModelIndex &index : selected) {
        rows.insert(index.row());
    }
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        ui->twFileList->removeRow(*row);
    }
    // Rows are fitted here at once, not through scheduleFit.
    ui->twFileList->resizeRowsToContents();
}

void FileListBox::on_btnDetails_clicked()
{
    emit signalDetails();
}

void FileListBox::on_twFileList_currentCellChanged(int row, int, int, int)
{
    // Only the new row is passed on.
    emit currentChanged(row);
}

void FileListBox::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // The headers' texts changed: the columns are fitted again, so that each is at least as
        // wide as its header ("Размер" is wider than "Size").
        fitToContents();
    }
    // The base class still handles every event, the language change included.
    QGroupBox::changeEvent(event);
}
