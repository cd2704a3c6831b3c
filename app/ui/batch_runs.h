// The four batch operations of the main window's Files page (make signature, verify signature,
// envelope, develope) over the rows of its file list, and the choice of input files for an empty
// list.
//
// A run does on the GUI thread only what needs the user or the window: the questions (the profile
// password, the recipient picker, the preview, the signed document of a detached signature, the
// overwrite question), the progress dialog, and applying each file's result to its row and its
// result dialog. Everything that touches files (the folders' walk, reading each file, placing and
// writing its output) and the work on a file (a task of services/batch_tasks.h) run on the runner's
// one worker thread, one call at a time in the files' order, while the GUI thread waits in a local
// event loop behind a window-modal progress dialog; the bytes cross between the threads shared,
// never copied, and what a file leaves of them is freed on the worker. The progress dialog is
// shown, and painted, before the first file's work starts; its label says
// "Processing %1 (%2 of %3)" (the file's name as plain text, shortened in its middle to the label's
// width so that the count stays whole), set when each file starts; while a call on the worker lasts
// longer than a moment its bar shows that work goes on. Every question asked during a run, on
// either thread, is put up after the progress dialog and above it (RunPrompts of
// services/gui_thread_prompts.h, which also keeps the run's passwords and PINs: each asked once per
// run). A password or PIN found wrong (the toolkit's 25 "Invalid password") is asked again with a
// line saying so, and the file on which it was typed is tried again with the new answer; cancelling
// a prompt asked again ends the run as a cancelled password prompt does. Run* returns when the run
// has ended.
//
// Cancel in the progress dialog (its button or Escape; Enter does not press it) ends the run after
// the current file; every file not processed then gets a line in its row's report, its row fails,
// and a box says how many files were not processed. Every row of a run ends with a status and a
// report line.
//
// A folder row holds the folder it walked (services/held_files.h): links in it are not followed
// (a link inside the folder gets a line and its target is processed under its own name; links out
// of it, broken links, FIFOs, sockets, devices, names that are not UTF-8 and folders that cannot be
// read get lines and fail the row), each file is read relative to its held folder and only when it
// is the file the walk saw ("'%1' changed during the run: not processed" otherwise, as for a file
// row whose file is not the one found at the run's start), and outputs are created relative to the
// held output folder, never through a link: an output folder, or a folder below it, that is a link
// gets a line, nothing is written below it, and the row fails. Files that cannot be read get report
// lines instead of boxes. An output that exists as a symbolic link is not written.
//
// Result dialogs of the verify run are made only for files that reach the verification; each owns
// its result records (copies) and content and is handed to its row (FileListBox::addResult), which
// owns it from then on.
#ifndef VELUMARK_UI_BATCH_RUNS_H
#define VELUMARK_UI_BATCH_RUNS_H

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

// The four operations, numbered as their output-name rules (OutputRuleOf of services/app_utils.h):
// sign appends ".sig", verify strips ".sig", envelope appends ".p7m", develope strips ".p7m".
enum class BatchOperation { Sign = 1, Verify = 2, Envelope = 3, Develope = 4 };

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

// The steps of a run that touch a file, as a run's observer sees them: reading an input (or the
// signed document of a detached signature), placing or writing an output.
enum class BatchFileStep { Read, Write };

class BatchWorker; // batch_worker.h: the one worker thread of the tasks
class RunPrompts;  // services/gui_thread_prompts.h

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
