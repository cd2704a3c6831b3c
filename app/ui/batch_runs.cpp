#include "batch_runs.h"

#include "batch_worker.h"
#include "file_list_box.h"
#include "verify_results_dlg.h"
#include "view_doc_dlg.h"

#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/batch_rows.h"
#include "services/batch_tasks.h"
#include "services/certificate_parser.h"
#include "services/gui_thread_prompts.h"
#include "services/pab.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_interface.h"

#include "base/kvt_secret.h"
#include "prompts/prompts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace
{

// The texts of the runs, in the translation context of the window whose Files page runs them.
struct RunTexts {
    Q_DECLARE_TR_FUNCTIONS(MainForm)
};

// The progress dialog is at least this many average characters wide.
constexpr int kProgressWidthInCharacters = 80;
// A call on the worker that lasts this long turns the progress bar busy until it returns.
constexpr int kBusyAfterMs = 300;
// The longest a run waits for its progress dialog's first paint (a window system may never show it).
constexpr int kPaintWaitMs = 1000;

// The progress dialog's label: the text of BatchRuns::ProgressText fitted to the label's width
// again whenever the width changes.
class ProgressLabel : public QLabel
{
  public:
    // File names are shown as they are, never read as markup.
    ProgressLabel() { setTextFormat(Qt::PlainText); }

    void ShowFile(const QString &name, qsizetype fileNumber, qsizetype fileTotal)
    {
        file = name;
        number = fileNumber;
        total = fileTotal;
        Fit();
    }

  protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        Fit();
    }

  private:
    void Fit()
    {
        if (number > 0) {
            setText(BatchRuns::ProgressText(file, number, total, fontMetrics(), contentsRect().width()));
        }
    }

    QString file;
    qsizetype number = 0;
    qsizetype total = 0;
};

// Ends a wait once a widget it watches has been painted.
class PaintWatch : public QObject
{
  public:
    explicit PaintWatch(QEventLoop &waiting) : loop(waiting) {}
    bool Painted() const { return painted; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            loop.quit();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QEventLoop &loop;
    bool painted = false;
};

OutputRule RuleOf(BatchOperation operation)
{
    return *OutputRuleOf(static_cast<int>(operation));
}

// The verb of the selection dialogs.
QString SelectionVerb(BatchOperation operation)
{
    switch (operation) {
    case BatchOperation::Sign:
        return RunTexts::tr("signed");
    case BatchOperation::Verify:
        return RunTexts::tr("verified");
    case BatchOperation::Envelope:
        return RunTexts::tr("encrypted");
    case BatchOperation::Develope:
        return RunTexts::tr("decrypted");
    }
    return QString();
}

void Warning(const QString &text)
{
    ShowMessageBox(PROMPT_KIND_WARNING, RunTexts::tr("Warning"), text, PROMPT_BUTTONS_OK);
}

// The signer of a record as a task takes it: the id, and the profile bytes up to the first zero.
TaskSigner SignerOf(const SigRcpSsfInfo *record)
{
    TaskSigner signer;
    if (record == nullptr) {
        return signer;
    }
    if (record->strSigRcpId != nullptr && record->strSigRcpIdL > 0) {
        signer.id = QByteArray(record->strSigRcpId, record->strSigRcpIdL);
    }
    if (record->strSigRcpProfile != nullptr && record->strSigRcpProfileL > 0) {
        const char *text = record->strSigRcpProfile;
        const size_t limit = static_cast<size_t>(record->strSigRcpProfileL);
        const void *zero = std::memchr(text, 0, limit);
        const size_t length =
            zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - text) : limit;
        signer.profile = QByteArray(text, static_cast<qsizetype>(length));
    }
    return signer;
}

bool NeedsPassword(const TaskSigner &signer)
{
    return signer.profile.startsWith("pkcs12=") || signer.profile.startsWith("token=");
}

} // namespace

// One run: its options, the rows it holds, the progress dialog and what lives only for the run. It
// answers the questions of each file's way, which runs on the worker.
class BatchRuns::RunState final : public FileQuestions
{
  public:
    RunState(BatchRuns &owner, BatchOperation operation, const BatchOptions &options)
        : runs(owner), host(owner.host), op(operation), opts(options), rule(RuleOf(operation))
    {
    }
    RunState(const RunState &) = delete;
    RunState &operator=(const RunState &) = delete;

    // Runs the operation; returns when it has ended.
    void Execute(RunPrompts &prompts);

    // Around every question of the run, on the GUI thread: the progress dialog is put up first, so
    // that the question opens above it.
    void Around(const std::function<void()> &question);

    // FileQuestions, called on the worker.
    bool Preview(const QString &file, const QByteArray &bytes) override;
    QObject *Parent() override;

  private:
    // What a run gathers for one row until the row ends.
    struct RowResult : FileStatus {
        QStringList lines;
        QStringList verifiedFiles;
    };

    bool EnsureFiles();
    bool PrepareSign();
    bool PrepareEnvelope();
    // Opens the rows on the worker: what each reads and where its outputs go, held from now on.
    bool OpenRows();
    void MakeProgress();
    void ShowProgress();
    void ShowProgressPainted();
    void ShowCount();
    void StartFile(const QString &file);
    // Takes a row's lines that come before its files: it is unusable, refused, or what its walk
    // left out.
    void StartRow(const BatchRow &files, RowResult &result) const;
    // Takes a file's outcome into its row (and makes the result dialog of a verified file).
    void Apply(int row, const QString &file, FileOutcome &outcome, RowResult &result);
    void NotProcessed(const QString &file, RowResult &result);
    void FlushRow(int row, const RowResult &result);
    // Runs call on the worker: false when it ended in an exception (which is not let through).
    bool CallOnWorker(const std::function<void()> &call);

    BatchRuns &runs;
    const BatchHost &host;
    const BatchOperation op;
    const BatchOptions &opts;
    const OutputRule rule;
    RunPrompts *prompts = nullptr;

    std::vector<BatchRow> rows;
    FileWork work;
    qsizetype total = 0;
    qsizetype number = 0;
    qsizetype notProcessed = 0;
    std::unique_ptr<QProgressDialog> progress;
    ProgressLabel *progressLabel = nullptr; // owned by the progress dialog
    // Turns the bar busy while a call on the worker lasts.
    QTimer busy;
};

BatchRuns::BatchRuns(const BatchHost &runHost, QObject *parent)
    : QObject(parent), host(runHost), worker(std::make_unique<BatchWorker>())
{
}

BatchRuns::~BatchRuns() = default;

void BatchRuns::RunSign(const BatchOptions &options)
{
    Run(BatchOperation::Sign, options);
}

void BatchRuns::RunVerify(const BatchOptions &options)
{
    Run(BatchOperation::Verify, options);
}

void BatchRuns::RunEnvelope(const BatchOptions &options)
{
    Run(BatchOperation::Envelope, options);
}

void BatchRuns::RunDevelope(const BatchOptions &options)
{
    Run(BatchOperation::Develope, options);
}

void BatchRuns::Run(BatchOperation operation, const BatchOptions &options)
{
    if (running || host.list == nullptr) {
        return;
    }
    running = true;
    cancelled = false;
    {
        RunState run(*this, operation, options);
        // The run's questions, and what its passwords and PINs unlock, for this run only.
        RunPrompts prompts([&run](const std::function<void()> &question) { run.Around(question); });
        run.Execute(prompts);
    }
    running = false;
    cancelled = false;
}

QString BatchRuns::WaitText()
{
    return RunTexts::tr("Wait until the operation ends");
}

QString BatchRuns::ProgressText(const QString &file, qsizetype number, qsizetype total)
{
    // One call: a file name holding "%2" stays as it is.
    return RunTexts::tr("Processing %1 (%2 of %3)")
        .arg(DisplayText(file), QString::number(number), QString::number(total));
}

QString BatchRuns::ProgressText(const QString &file, qsizetype number, qsizetype total,
                                const QFontMetrics &metrics, int width)
{
    const QString whole = ProgressText(file, number, total);
    if (width <= 0 || metrics.horizontalAdvance(whole) <= width) {
        return whole;
    }
    const int rest = metrics.horizontalAdvance(ProgressText(QString(), number, total));
    return RunTexts::tr("Processing %1 (%2 of %3)")
        .arg(metrics.elidedText(DisplayText(file), Qt::ElideMiddle, std::max(0, width - rest)),
             QString::number(number), QString::number(total));
}

void BatchRuns::SelectInputFiles(bool append, const QString &verb, const QString &extension)
{
    FileListBox *list = host.list;
    list->on_btnRemoveAll_clicked();
    const QString files = RunTexts::tr("File(s)");
    const QString directory = RunTexts::tr("Directory");
    QString chosen;
    if (!Dialogs().GetItem(host.window, QString(), RunTexts::tr("Please select object to be %1").arg(verb),
                           QStringList{files, directory}, 0, false, &chosen)) {
        return;
    }
    Settings *settings = Settings::Instance();
    const QString start = settings->GetLastDir();
    const bool chooseDirectory = chosen != files;
    QStringList names;
    if (chooseDirectory) {
        const QString name = Dialogs().GetExistingDirectory(
            host.window, RunTexts::tr("Please select directory to be %1").arg(verb), start);
        if (!name.isEmpty()) {
            names << name;
        }
    } else {
        // The operation's own files first, then every file (names without a dot too).
        const QString filter =
            append ? QString()
                   : QStringLiteral("*") + extension + QStringLiteral("\n") + RunTexts::tr("All files (*)");
        names = Dialogs().GetOpenFileNames(
            host.window, RunTexts::tr("Please select files to be %1").arg(verb), start, filter);
    }
    if (names.isEmpty()) {
        return;
    }
    for (const QString &name : names) {
        if (!name.isEmpty()) {
            list->addFile(name, append, extension);
        }
    }
    const QString first = names.first();
    const QFileInfo info(first);
    settings->SetLastDir(chooseDirectory ? first : info.absolutePath());
    settings->Save();
}

void BatchRuns::RunState::Execute(RunPrompts &runPrompts)
{
    prompts = &runPrompts;
    FileListBox *list = host.list;
    if (op == BatchOperation::Develope) {
        if (!host.ensureSigner || !host.ensureSigner()) {
            return;
        }
    }
    if (!EnsureFiles()) {
        return;
    }
    list->resetResults();
    work.operation = op;
    work.preview = opts.preview && (op == BatchOperation::Sign || op == BatchOperation::Envelope);
    work.enhanced = opts.enhanced;
    work.detached = opts.detached;
    work.addSignature = opts.addSignature;
    work.pabName = opts.pabName;
    work.storeName = opts.storeName;
    work.observer = runs.fileObserver;
    if (op == BatchOperation::Sign && !PrepareSign()) {
        return;
    }
    if (op == BatchOperation::Envelope && !PrepareEnvelope()) {
        return;
    }
    if (op == BatchOperation::Develope && host.profile != nullptr) {
        work.signer = SignerOf(host.profile->GetRecord());
        work.needsPassword = NeedsPassword(work.signer);
    }

    MakeProgress();
    // Painted before the first work starts: the rows are opened and walked on the worker behind it.
    ShowProgressPainted();
    if (!OpenRows()) {
        progress.reset();
        progressLabel = nullptr;
        // Every row says it, and fails: no file was touched.
        const QString text = RunTexts::tr("The operation could not be started (not enough memory)");
        for (int row = 0; row < list->rowCount(); ++row) {
            list->setReport(row, QStringList{text});
            list->setStatus(row, false);
        }
        ShowMessageBox(PROMPT_KIND_ERROR, RunTexts::tr("Error"), text, PROMPT_BUTTONS_OK);
        return;
    }
    ShowCount();
    // The signer's password is asked once, before any file, when some row has a file to sign; a
    // cancel ends the run as Cancel in the progress dialog does.
    if (op == BatchOperation::Sign && work.needsPassword && total > 0) {
        kvt_secret password;
        if (!AskProfilePassword(*prompts, password)) {
            runs.cancelled = true;
        }
    }
    for (int row = 0; row < list->rowCount() && static_cast<size_t>(row) < rows.size(); ++row) {
        BatchRow &files = rows[static_cast<size_t>(row)];
        RowResult result;
        StartRow(files, result);
        for (size_t index = 0; index < files.Count(); ++index) {
            const QString file = files.File(index);
            if (runs.cancelled) {
                NotProcessed(file, result);
                continue;
            }
            StartFile(file);
            FileOutcome outcome;
            if (!CallOnWorker([&] { outcome = ProcessFile(files, index, work, *prompts, *this); })) {
                outcome = FileOutcome();
                outcome.lines << RunTexts::tr("File '%1' could not be processed").arg(DisplayText(file));
                outcome.status.Fail();
            }
            Apply(row, file, outcome, result);
            // A cancelled password or PIN prompt ends the run at its file, as Cancel in the progress
            // dialog ends it after the current one.
            if (outcome.cancelled) {
                runs.cancelled = true;
                NotProcessed(file, result);
            }
        }
        FlushRow(row, result);
        files.Release();
    }
    // Gone before the last box, which must not bring it back.
    progress.reset();
    progressLabel = nullptr;
    if (runs.cancelled) {
        ShowMessageBox(
            PROMPT_KIND_WARNING, RunTexts::tr("Warning"),
            RunTexts::tr("The operation was cancelled: %1 file(s) not processed").arg(notProcessed),
            PROMPT_BUTTONS_OK);
    }
    list->fitColumns();
    if (host.refreshDetails) {
        host.refreshDetails(list->currentRow());
    }
}

bool BatchRuns::RunState::EnsureFiles()
{
    FileListBox *list = host.list;
    if (list->rowCount() == 0) {
        runs.SelectInputFiles(rule.append, SelectionVerb(op), rule.Extension());
    }
    if (list->rowCount() == 0) {
        Warning(RunTexts::tr("No files selected"));
        return false;
    }
    return true;
}

bool BatchRuns::RunState::PrepareSign()
{
    Profile *profile = host.profile;
    const SigRcpSsfInfo *record = profile != nullptr ? profile->GetRecord() : nullptr;
    if (record == nullptr && host.selectSigner) {
        host.selectSigner();
        record = profile != nullptr ? profile->GetRecord() : nullptr;
    }
    if (record == nullptr) {
        Warning(RunTexts::tr("No signer's certificate selected"));
        return false;
    }
    const CertBlob *certificate = profile->GetCertificate();
    CertificateParser parser(certificate->data, certificate->length);
    if (parser.Parse()) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const CertValidity validity = parser.GetValidity();
        if (now < validity.GetNotBefore()) {
            Warning(RunTexts::tr("Certificate is not valid yet"));
            return false;
        }
        if (now > validity.GetNotAfter()) {
            Warning(RunTexts::tr("Certificate expired"));
            return false;
        }
    }
    work.signer = SignerOf(record);
    work.needsPassword = NeedsPassword(work.signer);
    if (opts.enhanced) {
        if (!opts.tsaUrl.isEmpty()) {
            SsfApi().set_tsp_server(opts.tsaUrl.toUtf8().constData());
        }
        if (!opts.ocspUrl.isEmpty()) {
            SsfApi().set_ocsp_server(opts.ocspUrl.toUtf8().constData());
        }
    }
    return true;
}

bool BatchRuns::RunState::PrepareEnvelope()
{
    for (const BatchRecipient &recipient : opts.recipients) {
        work.recipients.append(TaskRecipient{recipient.thumbprint, recipient.name});
    }
    if (!work.recipients.isEmpty()) {
        return true;
    }
    // Nothing checked: the user picks one certificate of the store the toolkit searches.
    TaskRecipient chosen;
    switch (ChooseRecipient(host.window, opts.storeName, RunTexts::tr("Certificate selection"),
                            RunTexts::tr("Please select recipient's certificate"), &chosen.thumbprint,
                            &chosen.name)) {
    case RecipientChoice::StoreFailed:
        ShowMessageBox(PROMPT_KIND_ERROR, QStringLiteral("Error"),
                       QStringLiteral("CertOpenSystemStoreA() failed"), PROMPT_BUTTONS_OK);
        return false;
    case RecipientChoice::None:
        return false;
    case RecipientChoice::Chosen:
        break;
    }
    work.recipients.append(chosen);
    return true;
}

bool BatchRuns::RunState::OpenRows()
{
    FileListBox *list = host.list;
    std::vector<RowRequest> requests(static_cast<size_t>(std::max(list->rowCount(), 0)));
    for (int row = 0; row < list->rowCount(); ++row) {
        RowRequest &request = requests[static_cast<size_t>(row)];
        request.input = list->inputPath(row);
        // A file row's output name follows the operation's rule (unless the user chose it); a
        // folder row's is its output folder.
        request.output = list->applyOutputRule(row, rule.append, rule.Extension());
        request.append = rule.append;
        request.extension = rule.Extension();
        request.original = op == BatchOperation::Verify;
        request.outputOptional = op == BatchOperation::Verify;
    }
    // What each row reads and where its outputs go, as the run finds them at its start: what the
    // run reads and writes later is only there.
    const bool opened = CallOnWorker([&] { rows = BatchRow::OpenRows(requests); });
    if (!opened) {
        rows.clear();
        return false;
    }
    for (const BatchRow &files : rows) {
        total += static_cast<qsizetype>(files.Count());
    }
    return true;
}

void BatchRuns::RunState::MakeProgress()
{
    progress = std::make_unique<QProgressDialog>(host.window);
    progress->setWindowTitle(host.window != nullptr ? host.window->windowTitle() : QString());
    progress->setWindowModality(Qt::WindowModal);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    // The run shows it itself, before its first work.
    progress->setMinimumDuration(std::numeric_limits<int>::max());
    // Busy until the rows are opened and their files counted.
    progress->setRange(0, 0);
    progressLabel = new ProgressLabel;
    progress->setLabel(progressLabel);
    // Wide enough for a name of some length; a longer one is shortened in its middle.
    const QFontMetrics metrics = progress->fontMetrics();
    progress->resize(std::max(progress->width(), metrics.averageCharWidth() * kProgressWidthInCharacters),
                     progress->height());
    // Enter meant for a question that has just closed must not end the run: only a click on the
    // button, or Escape, cancels.
    for (QPushButton *button : progress->findChildren<QPushButton *>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    progress->hide();
    QObject::connect(progress.get(), &QProgressDialog::canceled, [this] { runs.cancelled = true; });
    // Escape rejects the dialog, which hides it without canceled(): it cancels the run all the same.
    QObject::connect(progress.get(), &QDialog::rejected, [this] { runs.cancelled = true; });
    busy.setSingleShot(true);
    busy.setInterval(kBusyAfterMs);
    QObject::connect(&busy, &QTimer::timeout, progress.get(), [this] { progress->setRange(0, 0); });
}

void BatchRuns::RunState::ShowProgress()
{
    if (progress && !progress->isVisible()) {
        progress->show();
        // From now on the dialog shields the window: a wait may take input (Cancel).
        runs.worker->Wake();
    }
}

void BatchRuns::RunState::ShowProgressPainted()
{
    QEventLoop loop;
    PaintWatch watch(loop);
    progress->installEventFilter(&watch);
    progressLabel->installEventFilter(&watch);
    ShowProgress();
    if (!watch.Painted()) {
        QTimer::singleShot(kPaintWaitMs, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    progressLabel->removeEventFilter(&watch);
    progress->removeEventFilter(&watch);
}

void BatchRuns::RunState::ShowCount()
{
    constexpr qsizetype kMost = std::numeric_limits<int>::max();
    progress->setRange(0, static_cast<int>(std::min(total, kMost)));
    progress->setValue(static_cast<int>(std::min(std::max<qsizetype>(number - 1, 0), kMost)));
}

void BatchRuns::RunState::Around(const std::function<void()> &question)
{
    ShowProgress();
    question();
}

QObject *BatchRuns::RunState::Parent()
{
    // Made before the first call on the worker and gone only after the last.
    return progress ? static_cast<QObject *>(progress.get()) : host.window;
}

bool BatchRuns::RunState::Preview(const QString &file, const QByteArray &bytes)
{
    bool accepted = true;
    prompts->Ask([&] {
        ViewDocDlg dialog(progress.get());
        const QString verb = op == BatchOperation::Sign ? RunTexts::tr("sign") : RunTexts::tr("encrypt");
        dialog.setLabel(RunTexts::tr("Are you sure want to %1 this file?").arg(verb));
        // The dialog shows at most its limit, without cutting a character there.
        dialog.setDocument(file, bytes);
        accepted = Dialogs().ExecDialog(&dialog) != 0;
        if (!accepted) {
            Warning(RunTexts::tr("Cancelled by user"));
        }
    });
    return accepted;
}

void BatchRuns::RunState::StartFile(const QString &file)
{
    ++number;
    progressLabel->ShowFile(QFileInfo(file).fileName(), number, total);
    ShowCount();
}

void BatchRuns::RunState::StartRow(const BatchRow &files, RowResult &result) const
{
    if (files.GetKind() == BatchRow::Kind::Unusable) {
        result.lines
            << RunTexts::tr("'%1' is neither a directory nor a file").arg(DisplayText(files.Input()));
        result.Fail();
        return;
    }
    if (!files.Refusal().isEmpty()) {
        result.lines << files.Refusal();
        result.Fail();
        return;
    }
    result.lines << files.Notes();
    if (files.NotesFail()) {
        result.Fail();
    }
    if (files.GetKind() == BatchRow::Kind::Folder && files.Count() == 0 && !files.NotesFail()) {
        result.lines << RunTexts::tr("Folder '%1' holds no files").arg(DisplayText(files.Input()));
        result.Fail();
    }
}

void BatchRuns::RunState::Apply(int row, const QString &file, FileOutcome &outcome, RowResult &result)
{
    if (outcome.verified) {
        auto *dialog = new VerifyResultsDlg(host.window);
        if (outcome.hasDefaultOriginal) {
            dialog->setFileName(outcome.output);
        }
        dialog->setTitle(file);
        dialog->setResults(outcome.code, std::move(outcome.results), outcome.content);
        host.list->addResult(row, dialog);
        result.verifiedFiles << file;
    }
    result.lines << outcome.lines;
    if (outcome.status.status != -1) {
        result.Fold(outcome.status.status == 1);
    }
}

void BatchRuns::RunState::NotProcessed(const QString &file, RowResult &result)
{
    result.lines
        << RunTexts::tr("File '%1' not processed: the operation was cancelled").arg(DisplayText(file));
    result.Fail();
    ++notProcessed;
}

void BatchRuns::RunState::FlushRow(int row, const RowResult &result)
{
    FileListBox *list = host.list;
    if (op == BatchOperation::Verify) {
        list->setFileNames(row, result.verifiedFiles);
    }
    if (!result.lines.isEmpty()) {
        list->setReport(row, result.lines);
    }
    if (result.status != -1) {
        list->setStatus(row, result.status == 1);
    }
}

bool BatchRuns::RunState::CallOnWorker(const std::function<void()> &call)
{
    QProgressDialog *const dialog = progress.get();
    busy.start();
    const bool returned = runs.worker->Call(call, [dialog] { return dialog->isVisible(); });
    busy.stop();
    if (dialog->maximum() == 0 && total > 0) {
        ShowCount();
    }
    return returned;
}
