// The Qt dialogs of the desktop program: the handlers of the prompts interface (key passwords,
// proxy logins, the certificate chooser, message boxes with their texts as plain text), shown on
// the GUI thread whatever thread asks, and the program's own dialogs (services/app_dialogs.h: text,
// item, file and folder names, the read-only certificate view, the token certificate choice, the
// program's modal dialogs). A dialog's parent is the window given, else the active modal
// dialog, else the active window.
#ifndef VELUMARK_UI_QT_DIALOGS_H
#define VELUMARK_UI_QT_DIALOGS_H

#include "services/app_dialogs.h"

class QWidget;

class QtDialogs final : public AppDialogs
{
  public:
    QString ParentTitle(QObject *parent) override;
    bool GetText(QObject *parent, const QString &title, const QString &label, const QString &text,
                 QString *out) override;
    bool GetItem(QObject *parent, const QString &title, const QString &label, const QStringList &items,
                 int current, bool editable, QString *out) override;
    QString GetOpenFileName(QObject *parent, const QString &caption, const QString &dir,
                            const QString &filter) override;
    QStringList GetOpenFileNames(QObject *parent, const QString &caption, const QString &dir,
                                 const QString &filter) override;
    QString GetSaveFileName(QObject *parent, const QString &caption, const QString &dir,
                            const QString &filter) override;
    QString GetExistingDirectory(QObject *parent, const QString &caption, const QString &dir) override;
    QString ChooseFile(QObject *parent, const FileChooserRequest &request) override;
    void ViewCertificate(QObject *parent, const QByteArray &der) override;
    X509 *SelectTokenCertificate(QObject *parent, STACK_OF(X509) * certificates) override;
    int ExecDialog(QObject *dialog) override;
};

// InstallQtDialogs installs the Qt prompt handlers (through the GUI-thread relay) and the Qt
// dialogs for the process; call it on the GUI thread before the first toolkit call.
void InstallQtDialogs();

// The parent of a dialog: the widget of parent, else the active modal dialog, else the active window.
QWidget *DialogParent(QObject *parent);

// A file dialog's filter from the program's form: "\n" between filters, "(*.*)" for all files.
QString QtFileFilter(const QString &filter);

#endif
