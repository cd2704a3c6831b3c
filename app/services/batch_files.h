// One file's whole way in a batch run, as one call on the thread that does the run's file work:
// the held read (services/batch_rows.h), the questions of the file (the preview, the signed
// document of a detached signature, the run's password, the overwrite question and another name),
// the task (services/batch_tasks.h) tried again after a wrong password or PIN, and the placing and
// writing of its output below the row's held folders. The questions are asked through the run's
// prompts (services/gui_thread_prompts.h) and the window's FileQuestions, on the window's thread;
// the file work never leaves the calling thread. What comes back is one value: the file's report
// lines, its status and, for a verified file, what its result dialog shows.
#ifndef VELUMARK_SERVICES_BATCH_FILES_H
#define VELUMARK_SERVICES_BATCH_FILES_H

#include "services/batch_tasks.h"
#include "services/document_model.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>

class BatchRow;
class QObject;
class RunPrompts;

// The four operations, numbered as their output-name rules (OutputRuleOf of services/app_utils.h):
// sign appends ".sig", verify strips ".sig", envelope appends ".p7m", develope strips ".p7m".
enum class BatchOperation { Sign = 1, Verify = 2, Envelope = 3, Develope = 4 };

// The steps of a run that touch a file, as a run's observer sees them: reading an input (or the
// signed document of a detached signature), placing or writing an output.
enum class BatchFileStep { Read, Write };

// What every file of a run is worked with.
struct FileWork {
    BatchOperation operation = BatchOperation::Sign;
    bool preview = false;      // sign and envelope: show each file first
    bool enhanced = false;     // sign: "PKCS7_CADES"
    bool detached = false;     // sign
    bool addSignature = false; // sign: add a signature to signed files
    QString pabName;           // verify: the address book
    QString storeName;         // envelope: the recipients' store
    QList<TaskRecipient> recipients;
    TaskSigner signer;          // sign and develope
    bool needsPassword = false; // the signer's profile takes the run's password
    // Called on the working thread just before each step that touches a file, with its path (for
    // tests: which thread reads and writes, and when); may be empty.
    std::function<void(BatchFileStep, const QString &)> observer;
};

// The questions of a file that need the window: each is called on the working thread and shows
// its dialog on the window's thread (through RunPrompts::Ask), returning the answer.
class FileQuestions
{
  public:
    virtual ~FileQuestions() = default;
    // Preview: the file shown before it is signed or enveloped; false when the user refused it
    // (after the box that says so).
    virtual bool Preview(const QString &file, const QByteArray &bytes) = 0;
    // Parent: the parent of the run's boxes and dialogs; called on the working thread, which only
    // hands it to the questions it runs on the window's thread.
    virtual QObject *Parent() = 0;
};

// How files end, folded into one status: one that failed makes all fail.
struct FileStatus {
    int status = -1; // -1: nothing yet; 0 failed; 1 succeeded

    void Fold(bool ok) { status = status == -1 ? (ok ? 1 : 0) : (status == 1 && ok ? 1 : 0); }
    void Fail() { Fold(false); }
};

// The outcome of one file.
struct FileOutcome {
    QStringList lines;
    FileStatus status;      // nothing to fold into the row, failed or succeeded
    bool cancelled = false; // a password or PIN prompt was cancelled: the run ends at this file
    QString output;         // the output's path (the one the user picked instead, when so)

    // Verify: the file reached the verification, and its result dialog shows these.
    bool verified = false;
    bool hasDefaultOriginal = false; // the signature's name ends with ".sig"
    int code = 0;
    VerifyResults results;
    QByteArray content;
};

// ProcessFile takes file number index of the row its whole way. A failed allocation (a file too
// large for the memory left) fails the file with a line, and the run goes on.
FileOutcome ProcessFile(BatchRow &row, size_t index, const FileWork &work, RunPrompts &prompts,
                        FileQuestions &questions);

// AskProfilePassword: the run's signer password ("Profile password"), kept by the run's prompts:
// false when the user cancelled.
bool AskProfilePassword(RunPrompts &prompts, kvt_secret &password);

#endif
