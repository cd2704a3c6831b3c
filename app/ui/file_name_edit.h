// A file or folder name field: a line edit and a browse button ("...") that opens a chooser through
// the program's dialogs (services/app_dialogs.h). The main window uses it for the output name of a
// file-list row and for the certificate files of its certificate page.
#ifndef VELUMARK_UI_FILE_NAME_EDIT_H
#define VELUMARK_UI_FILE_NAME_EDIT_H

#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLineEdit;
class QPushButton;

class FileNameEdit : public QWidget
{
    Q_OBJECT

  public:
    explicit FileNameEdit(QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    // The chooser's caption and filter (as services/app_dialogs.h takes it: "Certificates (*.cer)\n
    // All files (*)"; empty: every file), and whether it picks a folder, and an existing file.
    // Until this is called the caption is "Select file".
    void setDialogParams(const QString &caption, const QString &filter, bool directoryMode, bool mustExist);
    // The folder the chooser starts in while the field is empty.
    void setStartDir(const QString &folder);
    // The field can then be changed only through the chooser (for good).
    void setReadOnly();

  signals:
    // Every change of the text, typed or set.
    void contentChanged();
    // After a name chosen in the chooser has been written into the field.
    void contentChangedByButton();

  public slots:
    void slotContentChanged();
    void slotButtonClicked();

  private:
    QLineEdit *m_edit;
    QPushButton *m_button;
    QHBoxLayout *m_layout;
    QString m_caption;
    bool m_captionSet = false;
    QString m_filter;
    QString m_startDir;
    bool m_directoryMode = false;
    bool m_mustExist = true;
};

#endif
