#include "batch_files.h"

#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/batch_rows.h"
#include "services/gui_thread_prompts.h"
#include "services/held_files.h"

#include "base/kvt_secret.h"

#include <QCoreApplication>

#include <new>
#include <utility>

namespace
{

// The texts of the runs, in the translation context of the window whose Files page runs them.
struct RunTexts {
    Q_DECLARE_TR_FUNCTIONS(MainForm)
};

// One file on its way: what it works with, and the outcome it builds.
class FileWay
{
  public:
    FileWay(BatchRow &fileRow, size_t fileIndex, const FileWork &fileWork, RunPrompts &runPrompts,
            FileQuestions &fileQuestions)
        : row(fileRow), index(fileIndex), work(fileWork), prompts(runPrompts), questions(fileQuestions),
          file(row.File(index))
    {
        outcome.output = row.Output(index);
    }

    void Run();
    FileOutcome Take() { return std::move(outcome); }

  private:
    void Fail() { outcome.status.Fail(); }
    void Fold(bool ok) { outcome.status.Fold(ok); }
    void Observe(BatchFileStep step, const QString &path) const
    {
        if (work.observer) {
            work.observer(step, path);
        }
    }
    // Runs a question on the window's thread.
    void Ask(const std::function<void()> &question) { prompts.Ask(question); }

    void Sign(QByteArray &bytes);
    void Verify(QByteArray &bytes);
    void Envelope(QByteArray &bytes);
    void Develope(QByteArray &bytes);
    bool Preview(const QByteArray &bytes);
    // Reads the signed document of a detached signature into original: false (with its lines)
    // when there is none to verify with.
    bool ReadOriginal(QByteArray &original);
    // Runs the task with the profile password (when the signer needs one), and tries it again
    // while it fails for a wrong password or PIN that the user is asked anew: false when a
    // password or PIN prompt was cancelled (the outcome says so: the run ends).
    bool TryTask(const std::function<TaskResult(kvt_secret)> &run, TaskResult &task);
    SaveStatus Save(const QByteArray &bytes);
    // Takes the result of a sign, envelope or develope task, and saves its output.
    void Finish(TaskResult &task);

    BatchRow &row;
    const size_t index;
    const FileWork &work;
    RunPrompts &prompts;
    FileQuestions &questions;
    const QString file;
    FileOutcome outcome;
};

void FileWay::Run()
{
    const QString refused = row.InputRefusal(index);
    if (!refused.isEmpty()) {
        outcome.lines << refused;
        Fail();
        return;
    }
    QByteArray bytes;
    Observe(BatchFileStep::Read, file);
    const HeldRead read = row.Read(index, kMaxDocumentSize, bytes);
    if (read == HeldRead::Changed) {
        outcome.lines << RunTexts::tr("'%1' changed during the run: not processed").arg(DisplayText(file));
        Fail();
        return;
    }
    if (read == HeldRead::Failed) {
        // A folder's unreadable file is reported by its line alone: one box per file would stop the
        // run at every one.
        if (row.GetKind() != BatchRow::Kind::Folder) {
            Ask([&] { CannotOpenBox(questions.Parent(), file); });
        }
        outcome.lines << RunTexts::tr("Failed to load file '%1'").arg(DisplayText(file));
        Fail();
        return;
    }
    outcome.lines << RunTexts::tr("File '%1' loaded successfully").arg(DisplayText(file));
    switch (work.operation) {
    case BatchOperation::Sign:
        Sign(bytes);
        break;
    case BatchOperation::Verify:
        Verify(bytes);
        break;
    case BatchOperation::Envelope:
        Envelope(bytes);
        break;
    case BatchOperation::Develope:
        Develope(bytes);
        break;
    }
}

bool FileWay::Preview(const QByteArray &bytes)
{
    if (!work.preview || questions.Preview(file, bytes)) {
        return true;
    }
    outcome.lines << RunTexts::tr("File '%1' skipped: cancelled by user").arg(DisplayText(file));
    Fail();
    return false;
}

bool FileWay::TryTask(const std::function<TaskResult(kvt_secret)> &run, TaskResult &task)
{
    // Each repeated try follows a wrong answer that the prompts no longer hold: it is asked anew
    // when the try needs it, so that a try is not repeated without the user.
    for (;;) {
        prompts.StartTry();
        kvt_secret password;
        if (work.needsPassword && !AskProfilePassword(prompts, password)) {
            outcome.cancelled = true;
            return false;
        }
        task = run(std::move(password));
        if (prompts.Cancelled()) {
            outcome.cancelled = true;
            return false;
        }
        if (!task.WrongPassword() || !prompts.RejectLastAnswer()) {
            return true;
        }
    }
}

void FileWay::Sign(QByteArray &bytes)
{
    if (work.addSignature) {
        bytes = Pkcs7ToDer(bytes);
    }
    if (!Preview(bytes)) {
        return;
    }
    // Every try signs the bytes that were read (and previewed): the first hands them to its task,
    // which hands them back (wrapped) when its password was wrong, so that no copy waits meanwhile.
    TaskResult task;
    bool wrapped = false;
    const bool tried = TryTask(
        [&](kvt_secret password) {
            SignRequest request;
            request.document = std::move(bytes);
            request.wrapped = wrapped;
            request.enhanced = work.enhanced;
            request.detached = work.detached;
            request.addSignature = work.addSignature;
            request.signer = work.signer;
            request.password = std::move(password);
            TaskResult signedFile = SignTask(std::move(request));
            bytes = std::move(signedFile.retryInput);
            wrapped = !work.addSignature;
            return signedFile;
        },
        task);
    if (tried) {
        Finish(task);
    }
}

bool FileWay::ReadOriginal(QByteArray &original)
{
    QString path;
    if (!row.OriginalPath(index).isEmpty()) {
        Observe(BatchFileStep::Read, row.OriginalPath(index));
    }
    switch (row.ReadOriginal(index, kMaxDocumentSize, original, &path)) {
    case OriginalFound::Read:
        outcome.lines << RunTexts::tr("Original data file '%1' loaded successfully").arg(DisplayText(path));
        return true;
    case OriginalFound::Refused:
        outcome.lines << RunTexts::tr("Original data file '%1' is a link or changed during the run: not read")
                             .arg(DisplayText(path));
        Fail();
        return false;
    case OriginalFound::Failed:
        outcome.lines << RunTexts::tr("Failed to load original data file '%1'").arg(DisplayText(path));
        Fail();
        return false;
    case OriginalFound::Absent:
        break;
    }
    // Nothing beside it: the user names the document, a path of their own.
    Ask([&] {
        path = Dialogs().GetOpenFileName(
            questions.Parent(), RunTexts::tr("Please select original file for %1").arg(DisplayText(file)),
            QString(), QString());
    });
    if (path.isEmpty()) {
        outcome.lines << RunTexts::tr("Original data file not specified");
        Fail();
        return false;
    }
    Observe(BatchFileStep::Read, path);
    if (ReadFileData(nullptr, path, original, false) != 0) {
        Ask([&] { CannotOpenBox(questions.Parent(), path); });
        outcome.lines << RunTexts::tr("Failed to load original data file '%1'").arg(DisplayText(path));
        Fail();
        return false;
    }
    outcome.lines << RunTexts::tr("Original data file '%1' loaded successfully").arg(DisplayText(path));
    return true;
}

void FileWay::Verify(QByteArray &bytes)
{
    outcome.hasDefaultOriginal = !row.OriginalPath(index).isEmpty();
    SignatureShape shape = InspectSignature(std::move(bytes));
    VerifyRequest request;
    request.detached = shape.detached;
    request.pabName = work.pabName;
    if (shape.detached && !ReadOriginal(request.original)) {
        return;
    }
    request.signedData = std::move(shape.der);
    VerifyResult verified = VerifyTask(std::move(request));

    const bool valid = verified.Valid();
    outcome.verified = true;
    outcome.code = verified.task.code;
    outcome.results = std::move(verified.results);
    outcome.content = std::move(verified.task.output);
    outcome.lines << verified.task.lines;
    if (!valid) {
        if (!shape.detached && !outcome.content.isEmpty()) {
            outcome.lines << RunTexts::tr("Content not saved: the signature is not valid");
        }
        Fail();
        return;
    }
    if (shape.detached) {
        Fold(true);
        return;
    }
    // The verdict stands whatever becomes of the content: a content the user keeps from being
    // written, or that cannot be written where a link stands, is said so beside it.
    switch (Save(outcome.content)) {
    case SaveStatus::Saved:
    case SaveStatus::Refused:
        Fold(true);
        break;
    case SaveStatus::Declined:
        outcome.lines << RunTexts::tr("Content not saved to '%1'").arg(DisplayText(outcome.output));
        Fold(true);
        break;
    case SaveStatus::Failed:
        outcome.lines << RunTexts::tr("Failed to save file '%1'").arg(DisplayText(outcome.output));
        Fail();
        break;
    }
}

void FileWay::Envelope(QByteArray &bytes)
{
    if (!Preview(bytes)) {
        return;
    }
    EnvelopeRequest request;
    request.document = std::move(bytes);
    request.pabName = work.storeName;
    request.recipients = work.recipients;
    TaskResult task = EnvelopeTask(std::move(request));
    Finish(task);
}

void FileWay::Develope(QByteArray &bytes)
{
    // Each try takes the envelope and hands it back (as DER) only when its password was wrong.
    TaskResult task;
    const bool tried = TryTask(
        [&](kvt_secret password) {
            DevelopeRequest request;
            request.enveloped = std::move(bytes);
            request.signer = work.signer;
            request.password = std::move(password);
            TaskResult developed = DevelopeTask(std::move(request));
            bytes = std::move(developed.retryInput);
            return developed;
        },
        task);
    if (tried) {
        Finish(task);
    }
}

SaveStatus FileWay::Save(const QByteArray &bytes)
{
    const struct stat input = row.InputStat(index);
    Observe(BatchFileStep::Write, outcome.output);
    QString why;
    const SaveStatus status = SaveOutput(
        questions.Parent(), outcome.output, bytes, true, &input, row.Place(index),
        [this](const std::function<void()> &question) { Ask(question); }, &why);
    if (status == SaveStatus::Saved) {
        outcome.lines << RunTexts::tr("File '%1' saved successfully").arg(DisplayText(outcome.output));
    } else if (!why.isEmpty() && row.SayOnce(why)) {
        // A linked output folder is said once in its row, not at every file below it.
        outcome.lines << why;
    }
    return status;
}

void FileWay::Finish(TaskResult &task)
{
    outcome.lines << task.lines;
    if (!task.Ok()) {
        Fail();
        return;
    }
    const SaveStatus saved = Save(task.output);
    task.output = QByteArray();
    if (saved == SaveStatus::Declined || saved == SaveStatus::Failed) {
        outcome.lines << RunTexts::tr("Failed to save file '%1'").arg(DisplayText(outcome.output));
    }
    Fold(saved == SaveStatus::Saved);
}

} // namespace

bool AskProfilePassword(RunPrompts &prompts, kvt_secret &password)
{
    const QByteArray title = RunTexts::tr("Profile password").toUtf8();
    const QByteArray label = RunTexts::tr("Enter your profile password:").toUtf8();
    return prompts.AskKeyPassword(title.constData(), label.constData(), password);
}

FileOutcome ProcessFile(BatchRow &row, size_t index, const FileWork &work, RunPrompts &prompts,
                        FileQuestions &questions)
{
    FileWay way(row, index, work, prompts, questions);
    try {
        way.Run();
    } catch (const std::bad_alloc &) {
        // What the file holds is gone with the stack; what it left in the outcome stays.
        FileOutcome failed = way.Take();
        failed.lines
            << RunTexts::tr("Not enough memory to process file '%1'").arg(DisplayText(row.File(index)));
        failed.status.Fail();
        failed.verified = false;
        return failed;
    }
    return way.Take();
}
