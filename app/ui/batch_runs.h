// The four batch operations of the main window's Files page (make signature, verify signature,
// envelope, develope) over the rows of its file list, and the choice of input files for an empty
// list.
//
// A run does on the GUI thread only what needs the window: the choices before it starts (the
// signer, the recipient picker), the progress dialog, the questions, and applying each file's
// outcome to its row and its result dialog. Everything that touches files runs on the runner's one
// worker thread, one call at a time, while the GUI thread waits in a local event loop behind a
// window-modal progress dialog: at the start, opening the rows (services/batch_rows.h: each row's
// input looked at, folders walked, the folders its outputs go in opened and held), then, per file,
// its whole way (services/batch_files.h: the held read, the task, the placing and writing of its
// output), whose questions (the preview, the password, the signed document of a detached
// signature, the overwrite question and another name) are put up on the GUI thread from there.
// The bytes of a file stay on the worker, but for the preview (shown while the worker waits) and the
// content a result dialog keeps.
// The progress dialog is shown, and painted, before the rows are opened; its label says
// "Processing %1 (%2 of %3)" (the file's name as plain text, shortened in its middle to the label's
// width so that the count stays whole), set when each file starts; while a call on the worker lasts
// longer than a moment its bar shows that work goes on. Every question
// asked during a run, on either thread, is put up after the progress dialog and above it
// (RunPrompts of services/gui_thread_prompts.h, which also keeps the run's passwords and PINs, each
// asked once per run, and what they unlock, for the run only). A password or PIN found wrong (the
// toolkit's 25 "Invalid password") is asked again with a line saying so, and the file on which it
// was typed is tried again with the new answer. Run* returns when the run has ended.
//
// Cancel in the progress dialog (its button or Escape; Enter does not press it) ends the run after
// the current file, and so does cancelling any password or PIN prompt of the run (the signer's
// password asked before the files, or a PIN the toolkit asks, first time or asked again) at its
// file: every file not processed then gets a line in its row's report, its row fails, and a box
// says how many files were not processed. Every row of a run ends with a status and a report line.
//
// A row holds from the run's start what it reads and where its outputs go, so that a folder or
// link swapped while the run waits at a question (in a folder, or above it) redirects nothing: a
// row whose output folder is a symbolic link or not a folder, or whose output file is a link or the
// input itself, is refused before any of its work (one line, no password asked for it); links in a
// walked folder are not followed (a link to a file the walk carries gets a line and its target is
// processed under its own name; links out of it, to what the walk leaves out, to nothing, FIFOs,
// sockets, devices, names that are not UTF-8 and folders that cannot be read get lines and fail
// the row); each file, and the signed document beside a detached signature, is read relative to
// its held folder and only when it is the file found at the start ("'%1' changed during the run:
// not processed" otherwise); outputs are created relative to the held folders, never through a
// link. Files that cannot be read get report lines instead of boxes. A failed allocation fails its
// file with a line, and the run goes on.
//
// Result dialogs of the verify run are made only for files that reach the verification; each owns
// its result records (copies) and content and is handed to its row (FileListBox::addResult), which
// owns it from then on.
#ifndef VELUMARK_UI_BATCH_RUNS_H
#define VELUMARK_UI_BATCH_RUNS_H

#include "services/batch_files.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

class FileListBox;
class QFontMetrics;
class Profile;
class QWidget;

// A checked recipient of the envelope page, in list order.
struct BatchRecipient {
    QString thumbprint; // CertificateThumbprint of the recipient's certificate: the record's id
    QString name;       // the item's text, as the report names the recipient
};

// The page's options, read by the window when the user starts a run.
struct BatchOptions {
    bool preview = false;             // cbPreview: show each file before signing or enveloping
    bool enhanced = false;            // sign: cboSignatureFormat index != 0 ("PKCS7_CADES")
    bool detached = false;            // sign: rbSignDetached
    bool addSignature = false;        // sign: rbSignAttachedSecond (add a signature to signed files)
    QString pabName;                  // verify: the settings' address-book name (GetSettingsPabName)
    QList<BatchRecipient> recipients; // envelope: the checked recipients
    QString storeName;                // envelope: cboStorage's store, searched and offered
    // Enhanced signatures: the time-stamp and OCSP addresses handed to the toolkit before the
    // run's first call (empty: the toolkit keeps what it has).
    QString tsaUrl;
    QString ocspUrl;
};

// What the runs use of the window. The callbacks run on the GUI thread.
struct BatchHost {
    QWidget *window = nullptr;          // parent of boxes, dialogs, previews, progress and result dialogs
    FileListBox *list = nullptr;        // the file list (flbInOut)
    Profile *profile = nullptr;         // the signer (the window's KeyRing profile)
    std::function<void()> selectSigner; // the signer choice of the signature page
    std::function<bool()> ensureSigner; // true when a signer is chosen (after asking when none)
    std::function<void(int)> refreshDetails; // the details panel of a row, after every run
};

class BatchWorker; // batch_worker.h: the one worker thread of the file work

class BatchRuns : public QObject
{
    Q_OBJECT

  public:
    // Starts the worker thread.
    explicit BatchRuns(const BatchHost &host, QObject *parent = nullptr);
    // Stops and joins the worker thread (no run is in progress then: runs block their caller).
    ~BatchRuns() override;
    BatchRuns(const BatchRuns &) = delete;
    BatchRuns &operator=(const BatchRuns &) = delete;

    // The runs of the four buttons; each returns when the run has ended.
    void RunSign(const BatchOptions &options);
    void RunVerify(const BatchOptions &options);
    void RunEnvelope(const BatchOptions &options);
    void RunDevelope(const BatchOptions &options);
    void Run(BatchOperation operation, const BatchOptions &options);

    // SelectInputFiles empties the list and lets the user add files or a directory for an
    // operation of that rule ("File(s)" or "Directory"; the verb names the operation in the
    // captions). LastDir becomes the first chosen file's folder or the chosen directory; a
    // cancelled choice changes nothing.
    void SelectInputFiles(bool append, const QString &verb, const QString &extension);

    // True while a run is in progress (the window refuses to close then: WaitText).
    bool IsRunning() const { return running; }
    // Ends the run in progress after its current file (the progress dialog's Cancel).
    void Cancel() { cancelled = true; }

    // The box the window shows when it is closed during a run: "Wait until the operation ends".
    static QString WaitText();
    // The text of the progress dialog for the file name (through DisplayText), its number in the
    // run and the number of files of the run (shown as plain text).
    static QString ProgressText(const QString &file, qsizetype number, qsizetype total);
    // ProgressText fitted to width pixels of metrics: when the whole text is wider, the name is
    // shortened in its middle (Qt::ElideMiddle) so that the rest, the count, stays whole.
    static QString ProgressText(const QString &file, qsizetype number, qsizetype total,
                                const QFontMetrics &metrics, int width);

    // SetFileObserver: a function called on the thread that touches a file, just before each
    // step, with the file's path (for tests: which thread reads and writes, and when).
    void SetFileObserver(std::function<void(BatchFileStep step, const QString &path)> observer)
    {
        fileObserver = std::move(observer);
    }

  private:
    class RunState;
    friend class RunState;

    BatchHost host;
    std::unique_ptr<BatchWorker> worker;
    std::function<void(BatchFileStep, const QString &)> fileObserver;
    bool running = false;
    bool cancelled = false;
};

#endif
