// The outcome of verifying one signed file: every signer the toolkit reported (name, signing time,
// result), the overall result, a table of signature and certificate data for the selected signer,
// the signer's details (SignatureDetailsDlg) and the saving of the verified content.
//
// The dialog owns the result records and the content of its verification (setResults), so it can
// be kept with its file-list row and opened at any later time. The first dialog made in the
// process fixes the base title that every later one shows before its file name, whatever the
// language is by then.
#ifndef VELUMARK_UI_VERIFY_RESULTS_DLG_H
#define VELUMARK_UI_VERIFY_RESULTS_DLG_H

#include "services/document_model.h"
#include "services/ssf_interface.h"

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <QTableWidgetItem>
#include <QTreeWidgetItem>

#include <memory>

namespace Ui
{
class VerifyResultsDlg;
}

// One signer of lvResults (item type 0): its record (borrowed from the dialog's results), its
// common name, signing time and result, and the stop icon for a result other than 0, else the
// "valid" one.
class VerificationListItem : public QTreeWidgetItem
{
  public:
    VerificationListItem(QTreeWidget *tree, const SigRcpSsfInfo *record);
    const SigRcpSsfInfo *record() const { return m_record; }
    // Sets the texts again (after a language change).
    void updateTexts();

  private:
    const SigRcpSsfInfo *m_record;
};

// A result cell of tblDetails (item type 0): SignerResultText(code) in green for 0, blue for 22
// (the signer is not trusted), red for any other code.
class VerifyResultsTableItem : public QTableWidgetItem
{
  public:
    explicit VerifyResultsTableItem(uint32_t code);
};

class VerifyResultsDlg : public QDialog
{
    Q_OBJECT

  public:
    explicit VerifyResultsDlg(QWidget *parent = nullptr);
    ~VerifyResultsDlg() override;

    // The name the save dialog offers (the verified file's output name).
    void setFileName(const QString &name);
    QString fileName() const { return m_fileName; }
    // Window title: the shared base title, a blank and name.
    void setTitle(const QString &name);
    // Fills the dialog from one verification: the toolkit's code, copies of its result records and
    // the content it gave back, which the dialog keeps (shared, not copied). The content is kept and
    // can be saved only when the code is 0, every signer's result is 0 and there is content: content
    // whose signature did not verify is never offered.
    void setResults(int code, VerifyResults results, QByteArray content);

    int resultCode() const { return m_code; }
    const VerifyResults &results() const { return m_results; }

  public slots:
    void on_btnSaveFile_clicked();
    void on_btnDetails_clicked();
    void on_lvResults_currentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void on_lvResults_itemDoubleClicked(QTreeWidgetItem *item, int column);

  protected:
    void changeEvent(QEvent *event) override;

  private:
    void showResult();

    std::unique_ptr<Ui::VerifyResultsDlg> ui;
    QByteArray m_content;
    QString m_fileName;
    VerifyResults m_results;
    int m_code = 0;
    bool m_filled = false;
};

#endif
