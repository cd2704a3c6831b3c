// The file list of the main window: the group box that holds the inputs of a batch operation (sign,
// verify, envelope, develope), one table row per file or directory with its name, size, folder and
// output name, and per row the report, the status icon and the verification result dialogs that the
// batch operations attach to it.
//
// Rows are numbered from 0; a row outside 0 .. rowCount() - 1 is ignored by the setters and gives an
// empty string, an empty list, 0 or null from the getters. Only "Remove all" is offered to the user
// (the add, remove and details buttons are hidden); rows come from addFile. Messages go through the
// prompts interface and choosers through the program's dialogs (services/app_dialogs.h), so tests
// answer them.
#ifndef VELUMARK_UI_FILE_LIST_BOX_H
#define VELUMARK_UI_FILE_LIST_BOX_H

#include "verify_results_dlg.h"

#include <QGroupBox>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTableWidgetItem>

#include <memory>
#include <vector>

namespace Ui
{
class FileListBox;
}

// The first cell of a row (item type 0): the file name, and what the row has gathered. The row owns
// its result dialogs: they die with the row, on resetResults and when the list dies (a dialog
// deleted earlier by its parent is skipped).
class ReportItem : public QTableWidgetItem
{
  public:
    explicit ReportItem(const QString &name);
    ~ReportItem() override;
    ReportItem(const ReportItem &) = delete;
    ReportItem &operator=(const ReportItem &) = delete;

    const QString &report() const { return m_report; }
    void setReport(const QString &report) { m_report = report; }
    void appendReport(const QStringList &lines);

    // -1 not known yet, 0 failed, 1 succeeded.
    int status() const { return m_status; }
    // Folds one result in: the first one sets the status, later ones can only make it fail.
    void foldStatus(bool ok);

    void addResult(VerifyResultsDlg *dialog);
    int resultCount() const { return static_cast<int>(m_results.size()); }
    VerifyResultsDlg *result(int index) const;

    const QStringList &fileNames() const { return m_fileNames; }
    void setFileNames(const QStringList &names) { m_fileNames = names; }

    // Results, status and report emptied (the dialogs deleted); the file names stay.
    void resetResults();

    // How the output name was made: by the user, or by the rule (append flag, extension).
    bool outputChosen() const { return m_outputChosen; }
    bool ruleAppends() const { return m_ruleAppends; }
    const QString &ruleExtension() const { return m_ruleExtension; }
    void setOutputChosen() { m_outputChosen = true; }
    void setRule(bool append, const QString &extension);

  private:
    void deleteResults();

    QString m_report;
    std::vector<QPointer<VerifyResultsDlg>> m_results;
    QStringList m_fileNames;
    int m_status = -1;
    bool m_outputChosen = false;
    bool m_ruleAppends = true;
    QString m_ruleExtension;
};

class FileListBox : public QGroupBox
{
    Q_OBJECT

  public:
    explicit FileListBox(QWidget *parent = nullptr);
    ~FileListBox() override;

    int rowCount() const;
    // The row of the first selected cell, -1 when nothing is selected.
    int currentRow() const;
    // Column 2 + "/" + column 0: the path the row stands for.
    QString inputPath(int row) const;
    // Column 3.
    QString outputPath(int row) const;
    // Sets column 3 to a name the user chose: no operation's rule renames it later.
    void setOutputPath(int row, const QString &path);
    // The output name of a row for an operation whose rule is (append, extension): a name the user
    // chose, or the output folder of a directory row (whose files the operation names below it),
    // stays as it is; a file row named by another rule gets this rule's name from its input path,
    // which the row keeps from then on. Empty for a row outside the list.
    QString applyOutputRule(int row, bool append, const QString &extension);

    // The output-name rule of the list's own add buttons.
    void setMode(bool append, const QString &extension);
    bool modeAppends() const { return m_append; }
    const QString &modeExtension() const { return m_extension; }

    // Adds a row for an existing file or directory: name, size (regular files only), folder ("."
    // for a bare name) and the output name folder + "/" + name with the extension appended, or
    // dropped when the name ends with it (case matters). An empty path or one that names nothing
    // adds no row. Columns and rows are fitted to their contents when the event loop next runs, so
    // that adding many rows stays linear.
    void addFile(const QString &path, bool append, const QString &extension);

    // The row's report becomes the lines joined with "\n".
    void setReport(int row, const QStringList &lines);
    // The lines are added to the end of the row's report (joined with "\n"): a run that reports
    // file by file adds each file's lines without joining the row's earlier lines again.
    void appendReport(int row, const QStringList &lines);
    QString report(int row) const;
    // Folds one result into the row's status and shows gtk-yes (succeeded) or gtk-no (failed).
    void setStatus(int row, bool ok);
    // fitColumns sizes the columns to their contents once the event loop runs (after a batch run
    // has set its statuses: a status icon widens the name column).
    void fitColumns() { scheduleFit(); }
    int status(int row) const;
    // For every row: result dialogs deleted, status -1, report emptied, icon removed.
    void resetResults();
    // Appends a result dialog to the row, which owns it from then on (for a row outside the list
    // the dialog is deleted at once).
    void addResult(int row, VerifyResultsDlg *dialog);
    int resultCount(int row) const;
    VerifyResultsDlg *result(int row, int index) const;
    void setFileNames(int row, const QStringList &names);
    QStringList fileNames(int row) const;

  signals:
    void signalDetails();
    void currentChanged(int row);

  public slots:
    void on_btnRemoveAll_clicked();
    void on_btnAddFiles_clicked();
    void on_btnAddDir_clicked();
    void on_btnRemove_clicked();
    void on_btnDetails_clicked();
    void on_twFileList_currentCellChanged(int row, int column, int previousRow, int previousColumn);

  protected:
    // A language change re-labels the list and fits the columns to their new headers at once.
    void changeEvent(QEvent *event) override;

  private:
    ReportItem *reportItem(int row) const;
    void scheduleFit();
    void fitToContents();

    std::unique_ptr<Ui::FileListBox> ui;
    bool m_append = true;
    QString m_extension;
    bool m_fitPending = false;
    const QIcon m_iconYes;
    const QIcon m_iconNo;
};

#endif
