// The program's own dialogs beyond the prompts interface (prompts/prompts.h, which asks for
// passwords and shows message boxes): text input, a choice among items, file and folder names, the
// certificate view, the choice of a certificate on a token, the title of a parent window, and the
// running of the program's own modal dialogs (the windows of app/ui). The desktop program installs
// Qt dialogs, tests install scripted answers; with nothing installed every input counts as
// cancelled, the views show nothing and every dialog counts as rejected, so that no service ever
// waits for a user who is not there.
//
// A parent is the window the dialog belongs to (a QWidget in the desktop program), or null.
// Installing is thread-safe; the dialogs themselves are called on the GUI thread.
#ifndef VELUMARK_SERVICES_APP_DIALOGS_H
#define VELUMARK_SERVICES_APP_DIALOGS_H

#include <openssl/x509.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

class QObject;

// What a file chooser picks.
enum class FileChooserMode {
    ExistingFile,     // one file that exists
    AnyFile,          // one file name, existing or not
    ExistingDirectory // one folder that exists; only folders are shown
};

// One file chooser as the program asks for it.
struct FileChooserRequest {
    QString caption;
    // As GetOpenFileName takes it; empty: every file.
    QString filter;
    // The folder the chooser starts in; empty: the chooser's own choice.
    QString directory;
    // The name preselected in the file modes (empty: none).
    QString selection;
    FileChooserMode mode = FileChooserMode::ExistingFile;
};

class AppDialogs
{
  public:
    virtual ~AppDialogs() = default;

    // The window title of the parent (empty for none).
    virtual QString ParentTitle(QObject *parent) = 0;
    // A line of text; false when cancelled (*out unchanged).
    virtual bool GetText(QObject *parent, const QString &title, const QString &label, const QString &text,
                         QString *out) = 0;
    // One of items (current: the index shown first); false when cancelled (*out unchanged).
    virtual bool GetItem(QObject *parent, const QString &title, const QString &label,
                         const QStringList &items, int current, bool editable, QString *out) = 0;
    // An existing file to open; empty when cancelled. filter as Qt's file dialogs take it
    // ("Name (*.p12)\nAll files (*)").
    virtual QString GetOpenFileName(QObject *parent, const QString &caption, const QString &dir,
                                    const QString &filter) = 0;
    // Existing files to open; empty when cancelled.
    virtual QStringList GetOpenFileNames(QObject *parent, const QString &caption, const QString &dir,
                                         const QString &filter) = 0;
    // A file to write; empty when cancelled.
    virtual QString GetSaveFileName(QObject *parent, const QString &caption, const QString &dir,
                                    const QString &filter) = 0;
    // A folder; empty when cancelled.
    virtual QString GetExistingDirectory(QObject *parent, const QString &caption, const QString &dir) = 0;
    // A file or folder as the request says; empty when cancelled.
    virtual QString ChooseFile(QObject *parent, const FileChooserRequest &request) = 0;
    // Shows the certificate (DER) read-only until the user closes the view.
    virtual void ViewCertificate(QObject *parent, const QByteArray &der) = 0;
    // One of the certificates found on a token (the stack stays the caller's): the chosen one,
    // borrowed from the stack, or null when cancelled.
    virtual X509 *SelectTokenCertificate(QObject *parent, STACK_OF(X509) * certificates) = 0;
    // Runs one of the program's own modal dialogs (a QDialog of the windows) until it closes and
    // returns its result: 1 accepted, 0 rejected. dialog stays the caller's.
    virtual int ExecDialog(QObject *dialog) = 0;
};

// InstallAppDialogs makes dialogs the process's dialogs (not owned; null removes them) and returns
// the ones installed before.
AppDialogs *InstallAppDialogs(AppDialogs *dialogs);

// Dialogs returns the installed dialogs, or the stand-in that cancels every input.
AppDialogs &Dialogs();

// ShowMessageBox shows a message box through the prompts interface (PROMPT_KIND_*,
// PROMPT_BUTTONS_*) and returns the button pressed (PROMPT_BUTTON_*): with no handler the set's
// Cancel, else No, else Abort, else OK.
int ShowMessageBox(int kind, const QString &title, const QString &text, int buttons);

#endif
