// The preview of a document before it is signed or enveloped: a question, the document's text
// (read-only) and OK / Cancel; the caller goes on only when the dialog is accepted.
#ifndef VELUMARK_UI_VIEW_DOC_DLG_H
#define VELUMARK_UI_VIEW_DOC_DLG_H

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <memory>

namespace Ui
{
class DocViewDlg;
}

class ViewDocDlg : public QDialog
{
    Q_OBJECT

  public:
    // The most of a document that the preview shows.
    static constexpr qsizetype kPreviewLimit = 1024 * 1024;

    explicit ViewDocDlg(QWidget *parent = nullptr);
    ~ViewDocDlg() override;

    // The window title becomes title (a file name: through DisplayText); the document shows as
    // text in the local 8-bit encoding (UTF-8): at most its first kPreviewLimit bytes (without a
    // character cut in two there), and only up to its first zero byte.
    void setDocument(const QString &title, const QByteArray &document);
    // The question above the document, as plain text.
    void setLabel(const QString &text);

  private:
    std::unique_ptr<Ui::DocViewDlg> ui;
};

#endif
