#include "batch_runs.h"

#include "batch_worker.h"
#include "file_list_box.h"
#include "verify_results_dlg.h"
#include "view_doc_dlg.h"

#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/batch_tasks.h"
#include "services/certificate_parser.h"
#include "services/gui_thread_prompts.h"
#include "services/held_files.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_interface.h"

#include "base/kvt_secret.h"
#include "prompts/prompts.h"
#include "wincrypt/capi_key_cache.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/cryptui.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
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

// The profile password of the run's signer, kept by the run's prompts: false when the user
// cancelled.
bool AskProfilePassword(RunPrompts &prompts, kvt_secret &password)
{
    const QByteArray title = RunTexts::tr("Profile password").toUtf8();
    const QByteArray label = RunTexts::tr("Enter your profile password:").toUtf8();
    return prompts.AskKeyPassword(title.constData(), label.constData(), password);
}

} // namespace

// One run: its options, the rows' files, the progress dialog and what lives only for the run.
class BatchRuns::RunState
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

    // The parent of a question asked now: the progress dialog, put up first, once the files are
    // being processed; the window before.
    QWidget *QuestionParent();

  private:
    // What a run gathers for one row until the row ends.
    struct RowResult {
        QStringList lines;
        int status = -1; // -1 none yet, 0 failed, 1 succeeded
        QStringList verifiedFiles;

        void Fold(bool ok) { status = status == -1 ? (ok ? 1 : 0) : (status == 1 && ok ? 1 : 0); }
        void Fail() { Fold(false); }
    };

    // The files of one row, held from the run's start to the row's end.
    struct RowFiles {
        bool directory = false;
        bool usable = true;
        QString path;         // the row's input
        QString outputFolder; // folder rows: the output folder
        FolderWalk walk;      // folder rows: the folder, held from its walk, and its files
        struct stat found {
        };                   // file rows: the file as the run found it at its start
        OutputTree output;   // folder rows: the output folder, held from its first output
        QStringList leftOut; // the report lines of what the walk left out, in walk order
        bool leftOutFails = false;

        size_t Count() const { return directory ? walk.files.size() : (usable ? 1 : 0); }
        QString File(size_t index) const { return directory ? walk.files[index].path : path; }
        struct stat InputStat(size_t index) const;
        // Reads the file (on the worker): only the file the run found.
        HeldRead Read(size_t index, QByteArray &bytes) const;
        // The place of the file's output (on the worker).
        OutputPlace Place(size_t index, const QString &outputPath);
        // Lets go of the folders held, once the row has ended.
        void Release()
        {
            walk = FolderWalk();
            output = OutputTree();
        }
    };

    // One file of a row while it is processed; output changes when the user picks another name.
    struct FileAt {
        RowFiles &files;
        size_t index;
        QString path;
        QString output;
    };

    bool EnsureFiles();
    bool PrepareSign();
    bool PrepareEnvelope();
    void ExpandRows();
    void MakeProgress();
    void ShowProgress();
    void ShowProgressPainted();
    void ShowCount();
    void StartFile(const QString &file);
    void FlushRow(int row, const RowResult &result);
    QString OutputNameOf(int row, const RowFiles &files, const QString &file);
    // Returns false when the run must end at once (a password prompt cancelled).
    bool ProcessFile(int row, RowFiles &files, size_t index, RowResult &result);
    bool Preview(const QString &file, const QByteArray &bytes);
    void CallOnWorker(const std::function<void()> &call);
    // Tells the runner's observer (on the thread that calls it).
    void Observe(BatchFileStep step, const QString &path) const;
    SaveStatus Save(FileAt &at, const QByteArray &bytes, RowResult &result);
    // Applies the result of a sign, envelope or develope task and saves its output (let go of then).
    void Finish(FileAt &at, TaskResult &task, RowResult &result);
    // Runs a file's task with the profile password (when the signer needs one), and tries it again
    // while it fails for a wrong password or PIN that the user is asked anew: false when a
    // password prompt or a prompt asked again was cancelled (the run ends).
    bool TryTask(const std::function<TaskResult(kvt_secret)> &run, TaskResult &task);

    // Each takes the file's bytes, and what it leaves of them goes with the file (LetGo).
    bool SignFile(FileAt &at, QByteArray &bytes, RowResult &result);
    void VerifyFile(int row, FileAt &at, QByteArray &bytes, RowResult &result);
    void EnvelopeFile(FileAt &at, QByteArray &bytes, RowResult &result);
    bool DevelopeFile(FileAt &at, QByteArray &bytes, RowResult &result);
    // Hands bytes a file is done with to the worker's next call, which lets go of them there:
    // freeing a few hundred MiB would stop the window's thread for a noticeable moment.
    void LetGo(QByteArray &&bytes);

    BatchRuns &runs;
    const BatchHost &host;
    const BatchOperation op;
    const BatchOptions &opts;
    const OutputRule rule;
    RunPrompts *prompts = nullptr;

    std::vector<RowFiles> rows;
    qsizetype total = 0;
    qsizetype number = 0;
    qsizetype notProcessed = 0;
    std::unique_ptr<QProgressDialog> progress;
    ProgressLabel *progressLabel = nullptr; // owned by the progress dialog
    std::vector<QByteArray> leftBehind;     // LetGo: freed on the worker at its next call

    // Sign and develope: the signer; envelope: the recipients.
    TaskSigner signer;
    bool needsPassword = false;
    QList<TaskRecipient> recipients;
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
        // What the run's PINs unlock in the provider layer is kept for this run only.
        const capi::KeyCacheScope unlocked;
        RunState run(*this, operation, options);
        RunPrompts prompts([&run] { run.QuestionParent(); });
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
    if (op == BatchOperation::Sign && !PrepareSign()) {
        return;
    }
    if (op == BatchOperation::Envelope && !PrepareEnvelope()) {
        return;
    }
    if (op == BatchOperation::Develope && host.profile != nullptr) {
        signer = SignerOf(host.profile->GetRecord());
        needsPassword = NeedsPassword(signer);
    }

    MakeProgress();
    // Painted before the first work starts: the walk and the first file run on the worker behind it.
    ShowProgressPainted();
    ExpandRows();
    ShowCount();
    for (int row = 0; row < list->rowCount(); ++row) {
        if (static_cast<size_t>(row) >= rows.size()) {
            break;
        }
        RowFiles &files = rows[static_cast<size_t>(row)];
        RowResult result;
        if (!files.usable) {
            result.lines
                << RunTexts::tr("'%1' is neither a directory nor a file").arg(DisplayText(files.path));
            result.Fail();
        }
        result.lines << files.leftOut;
        if (files.leftOutFails) {
            result.Fail();
        }
        if (files.usable && files.Count() == 0 && !files.leftOutFails) {
            result.lines << RunTexts::tr("Folder '%1' holds no files").arg(DisplayText(files.path));
            result.Fail();
        }
        for (size_t index = 0; index < files.Count(); ++index) {
            // A cancelled password prompt ends the run at its file, as Cancel in the progress dialog
            // ends it after the current one.
            if (!runs.cancelled && ProcessFile(row, files, index, result)) {
                continue;
            }
            runs.cancelled = true;
            result.lines << RunTexts::tr("File '%1' not processed: the operation was cancelled")
                                .arg(DisplayText(files.File(index)));
            result.Fail();
            ++notProcessed;
        }
        FlushRow(row, result);
        files.Release();
    }
    if (!leftBehind.empty()) {
        CallOnWorker([] {});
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
    signer = SignerOf(record);
    needsPassword = NeedsPassword(signer);
    // Asked before any file (a cancel ends the run at once); the files get it from the run's prompts.
    kvt_secret password;
    if (needsPassword && !AskProfilePassword(*prompts, password)) {
        return false;
    }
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
        recipients.append(TaskRecipient{recipient.thumbprint, recipient.name});
    }
    if (!recipients.isEmpty()) {
        return true;
    }
    // Nothing checked: the user picks one certificate of the store the toolkit searches.
    const QByteArray storeName = opts.storeName.toLocal8Bit();
    capi::StoreOwner store(CertOpenSystemStoreA(0, storeName.constData()));
    if (store.store == nullptr) {
        ShowMessageBox(PROMPT_KIND_ERROR, QStringLiteral("Error"),
                       QStringLiteral("CertOpenSystemStoreA() failed"), PROMPT_BUTTONS_OK);
        return false;
    }
    const std::wstring title = RunTexts::tr("Certificate selection").toStdWString();
    const std::wstring text = RunTexts::tr("Please select recipient's certificate").toStdWString();
    capi::ContextOwner chosen(CryptUIDlgSelectCertificateFromStore(store.store, host.window, title.c_str(),
                                                                   text.c_str(), 0, 0, nullptr));
    if (chosen.context == nullptr) {
        return false;
    }
    CertificateParser parser(chosen.context->pbCertEncoded,
                             static_cast<int32_t>(chosen.context->cbCertEncoded));
    if (!parser.Parse()) {
        return false;
    }
    recipients.append(TaskRecipient{CertificateThumbprint(chosen.context->pbCertEncoded,
                                                          static_cast<size_t>(chosen.context->cbCertEncoded)),
                                    parser.GetSubject()});
    return true;
}

struct stat BatchRuns::RunState::RowFiles::InputStat(size_t index) const
{
    if (!directory) {
        return found;
    }
    struct stat st {
    };
    st.st_dev = walk.files[index].device;
    st.st_ino = walk.files[index].inode;
    return st;
}

HeldRead BatchRuns::RunState::RowFiles::Read(size_t index, QByteArray &bytes) const
{
    return directory ? ReadWalkedFile(walk, index, kMaxDocumentSize, bytes)
                     : ReadFileAs(path, found, kMaxDocumentSize, bytes);
}

OutputPlace BatchRuns::RunState::RowFiles::Place(size_t index, const QString &outputPath)
{
    const struct stat input = InputStat(index);
    if (!directory) {
        return PlaceAtPath(outputPath, &input);
    }
    // Below the output folder, the output stands in the folders its input stands in below the
    // walked one.
    std::vector<QByteArray> below;
    for (const size_t folder : WayTo(walk, index)) {
        below.push_back(walk.folders[folder].name);
    }
    return output.Place(below, QFile::encodeName(QFileInfo(outputPath).fileName()), outputPath, &input);
}

void BatchRuns::RunState::ExpandRows()
{
    FileListBox *list = host.list;
    const int count = list->rowCount();
    rows.resize(static_cast<size_t>(std::max(count, 0)));
    for (int row = 0; row < count; ++row) {
        RowFiles &files = rows[static_cast<size_t>(row)];
        files.path = list->inputPath(row);
        files.outputFolder = list->outputPath(row);
    }
    // The rows' files as the run finds them at its start: what the run reads later must be these.
    CallOnWorker([this] {
        for (RowFiles &files : rows) {
            struct stat st {
            };
            if (::stat(QFile::encodeName(files.path).constData(), &st) != 0) {
                files.usable = false;
            } else if (S_ISDIR(st.st_mode)) {
                files.directory = true;
                files.walk = WalkFolder(files.path);
                files.output = OutputTree(files.outputFolder);
            } else if (S_ISREG(st.st_mode)) {
                files.found = st;
            } else {
                files.usable = false;
            }
        }
    });
    for (RowFiles &files : rows) {
        for (const LeftOut &entry : files.walk.leftOut) {
            files.leftOut << LeftOutLine(entry);
            files.leftOutFails = files.leftOutFails || LeftOutFails(entry);
        }
        total += static_cast<qsizetype>(files.Count());
    }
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
    // Busy until the walk has counted the files.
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

QWidget *BatchRuns::RunState::QuestionParent()
{
    if (!progress) {
        return host.window;
    }
    ShowProgress();
    return progress.get();
}

void BatchRuns::RunState::StartFile(const QString &file)
{
    ++number;
    progressLabel->ShowFile(QFileInfo(file).fileName(), number, total);
    ShowCount();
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

QString BatchRuns::RunState::OutputNameOf(int row, const RowFiles &files, const QString &file)
{
    FileListBox *list = host.list;
    if (files.directory) {
        return MakeOutputFileName(list->inputPath(row), list->outputPath(row), file, rule.append,
                                  rule.Extension());
    }
    return list->applyOutputRule(row, rule.append, rule.Extension());
}

bool BatchRuns::RunState::ProcessFile(int row, RowFiles &files, size_t index, RowResult &result)
{
    FileAt at{files, index, files.File(index), QString()};
    StartFile(at.path);
    at.output = OutputNameOf(row, files, at.path);
    if (IsSameFile(at.output, at.path)) {
        result.lines << RunTexts::tr("Output file '%1' is the input file").arg(DisplayText(at.output));
        result.Fail();
        return true;
    }
    QByteArray bytes;
    HeldRead read = HeldRead::Failed;
    CallOnWorker([&] {
        Observe(BatchFileStep::Read, at.path);
        read = files.Read(index, bytes);
        if (read == HeldRead::Read && op == BatchOperation::Sign && opts.addSignature) {
            bytes = Pkcs7ToDer(bytes);
        }
    });
    if (read == HeldRead::Changed) {
        result.lines << RunTexts::tr("'%1' changed during the run: not processed").arg(DisplayText(at.path));
        result.Fail();
        return true;
    }
    if (read == HeldRead::Failed) {
        // A folder's unreadable file is reported by its line alone: one box per file would stop the
        // run at every one.
        if (!files.directory) {
            CannotOpenBox(host.window, at.path);
        }
        result.lines << RunTexts::tr("Failed to load file '%1'").arg(DisplayText(at.path));
        result.Fail();
        return true;
    }
    result.lines << RunTexts::tr("File '%1' loaded successfully").arg(DisplayText(at.path));
    bool goOn = true;
    switch (op) {
    case BatchOperation::Sign:
        goOn = SignFile(at, bytes, result);
        break;
    case BatchOperation::Verify:
        VerifyFile(row, at, bytes, result);
        break;
    case BatchOperation::Envelope:
        EnvelopeFile(at, bytes, result);
        break;
    case BatchOperation::Develope:
        goOn = DevelopeFile(at, bytes, result);
        break;
    }
    LetGo(std::move(bytes));
    return goOn;
}

bool BatchRuns::RunState::Preview(const QString &file, const QByteArray &bytes)
{
    if (!opts.preview || op == BatchOperation::Verify || op == BatchOperation::Develope) {
        return true;
    }
    ViewDocDlg dialog(QuestionParent());
    const QString verb = op == BatchOperation::Sign ? RunTexts::tr("sign") : RunTexts::tr("encrypt");
    dialog.setLabel(RunTexts::tr("Are you sure want to %1 this file?").arg(verb));
    // The dialog shows at most its limit, without cutting a character there.
    dialog.setDocument(file, bytes);
    if (Dialogs().ExecDialog(&dialog) == 0) {
        Warning(RunTexts::tr("Cancelled by user"));
        return false;
    }
    return true;
}

void BatchRuns::RunState::CallOnWorker(const std::function<void()> &call)
{
    std::vector<QByteArray> spent = std::move(leftBehind);
    leftBehind.clear();
    QProgressDialog *const dialog = progress.get();
    QTimer busy;
    busy.setSingleShot(true);
    QObject::connect(&busy, &QTimer::timeout, dialog, [dialog] { dialog->setRange(0, 0); });
    busy.start(kBusyAfterMs);
    runs.worker->Call(
        [&] {
            spent.clear();
            call();
        },
        [dialog] { return dialog->isVisible(); });
    busy.stop();
    if (dialog->maximum() == 0 && total > 0) {
        ShowCount();
    }
}

void BatchRuns::RunState::LetGo(QByteArray &&bytes)
{
    if (!bytes.isEmpty()) {
        leftBehind.push_back(std::move(bytes));
    }
}

void BatchRuns::RunState::Observe(BatchFileStep step, const QString &path) const
{
    if (runs.fileObserver) {
        runs.fileObserver(step, path);
    }
}

SaveStatus BatchRuns::RunState::Save(FileAt &at, const QByteArray &bytes, RowResult &result)
{
    const struct stat input = at.files.InputStat(at.index);
    const QString planned = at.output;
    OutputRoad road;
    road.place = [&] { return at.files.Place(at.index, planned); };
    road.onFiles = [&](const std::function<void()> &step) {
        CallOnWorker([&] {
            Observe(BatchFileStep::Write, at.output);
            step();
        });
    };
    QString why;
    const SaveStatus status = SaveOutput(QuestionParent(), at.output, bytes, true, &input, road, &why);
    if (status == SaveStatus::Saved) {
        result.lines << RunTexts::tr("File '%1' saved successfully").arg(DisplayText(at.output));
    } else if (!why.isEmpty() && !result.lines.contains(why)) {
        // A linked output folder is said once in its row, not at every file below it.
        result.lines << why;
    }
    return status;
}

void BatchRuns::RunState::Finish(FileAt &at, TaskResult &task, RowResult &result)
{
    result.lines << task.lines;
    if (!task.Ok()) {
        result.Fail();
        return;
    }
    const SaveStatus saved = Save(at, task.output, result);
    LetGo(std::move(task.output));
    if (saved == SaveStatus::Declined || saved == SaveStatus::Failed) {
        result.lines << RunTexts::tr("Failed to save file '%1'").arg(DisplayText(at.output));
    }
    result.Fold(saved == SaveStatus::Saved);
}

bool BatchRuns::RunState::SignFile(FileAt &at, QByteArray &bytes, RowResult &result)
{
    if (!Preview(at.path, bytes)) {
        result.lines << RunTexts::tr("File '%1' skipped: cancelled by user").arg(DisplayText(at.path));
        result.Fail();
        return true;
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
            request.enhanced = opts.enhanced;
            request.detached = opts.detached;
            request.addSignature = opts.addSignature;
            request.signer = signer;
            request.password = std::move(password);
            TaskResult signedFile;
            CallOnWorker([&] { signedFile = SignTask(std::move(request)); });
            bytes = std::move(signedFile.retryInput);
            wrapped = !opts.addSignature;
            return signedFile;
        },
        task);
    if (!tried) {
        return false;
    }
    Finish(at, task, result);
    return true;
}

void BatchRuns::RunState::VerifyFile(int row, FileAt &at, QByteArray &bytes, RowResult &result)
{
    const QString &file = at.path;
    // The signed document of a detached signature is first looked for beside it: the signature's
    // name without the rule's extension.
    const QString sig = rule.Extension();
    const bool hasDefaultOriginal = file.endsWith(sig, Qt::CaseSensitive);
    const QString defaultOriginal = hasDefaultOriginal ? file.left(file.size() - sig.size()) : QString();
    SignatureShape shape;
    CallOnWorker([&] { shape = InspectSignature(std::move(bytes)); });

    VerifyRequest request;
    request.detached = shape.detached;
    request.pabName = opts.pabName;
    if (shape.detached) {
        QString original = defaultOriginal;
        if (!hasDefaultOriginal || !QFileInfo(original).isFile()) {
            original = Dialogs().GetOpenFileName(
                QuestionParent(), RunTexts::tr("Please select original file for %1").arg(DisplayText(file)),
                QString(), QString());
        }
        if (original.isEmpty()) {
            result.lines << RunTexts::tr("Original data file not specified");
            result.Fail();
            return;
        }
        bool read = false;
        CallOnWorker([&] {
            Observe(BatchFileStep::Read, original);
            read = ReadFileData(nullptr, original, request.original, false) == 0;
        });
        if (!read) {
            CannotOpenBox(QuestionParent(), original);
            result.lines << RunTexts::tr("Failed to load original data file '%1'").arg(DisplayText(original));
            result.Fail();
            return;
        }
        result.lines
            << RunTexts::tr("Original data file '%1' loaded successfully").arg(DisplayText(original));
    }
    request.signedData = std::move(shape.der);
    VerifyResult verified;
    CallOnWorker([&] { verified = VerifyTask(std::move(request)); });

    const bool valid = verified.Valid();
    const QByteArray content = verified.task.output;
    auto *dialog = new VerifyResultsDlg(host.window);
    if (hasDefaultOriginal) {
        dialog->setFileName(at.output);
    }
    dialog->setTitle(file);
    dialog->setResults(verified.task.code, std::move(verified.results), content);
    host.list->addResult(row, dialog);
    result.verifiedFiles << file;
    result.lines << verified.task.lines;

    if (!valid) {
        if (!shape.detached && !content.isEmpty()) {
            result.lines << RunTexts::tr("Content not saved: the signature is not valid");
        }
        result.Fail();
        return;
    }
    if (shape.detached) {
        result.Fold(true);
        return;
    }
    // The verdict stands whatever becomes of the content: a content the user keeps from being
    // written, or that cannot be written where a link stands, is said so beside it.
    switch (Save(at, content, result)) {
    case SaveStatus::Saved:
        result.Fold(true);
        break;
    case SaveStatus::Declined:
        result.lines << RunTexts::tr("Content not saved to '%1'").arg(DisplayText(at.output));
        result.Fold(true);
        break;
    case SaveStatus::Refused:
        result.Fold(true);
        break;
    case SaveStatus::Failed:
        result.lines << RunTexts::tr("Failed to save file '%1'").arg(DisplayText(at.output));
        result.Fail();
        break;
    }
}

void BatchRuns::RunState::EnvelopeFile(FileAt &at, QByteArray &bytes, RowResult &result)
{
    if (!Preview(at.path, bytes)) {
        result.lines << RunTexts::tr("File '%1' skipped: cancelled by user").arg(DisplayText(at.path));
        result.Fail();
        return;
    }
    EnvelopeRequest request;
    request.document = std::move(bytes);
    request.pabName = opts.storeName;
    request.recipients = recipients;
    TaskResult task;
    CallOnWorker([&] { task = EnvelopeTask(std::move(request)); });
    Finish(at, task, result);
}

bool BatchRuns::RunState::DevelopeFile(FileAt &at, QByteArray &bytes, RowResult &result)
{
    TaskResult task;
    const bool tried = TryTask(
        [&](kvt_secret password) {
            DevelopeRequest request;
            request.enveloped = bytes;
            request.signer = signer;
            request.password = std::move(password);
            TaskResult developed;
            CallOnWorker([&] { developed = DevelopeTask(std::move(request)); });
            return developed;
        },
        task);
    if (!tried) {
        return false;
    }
    Finish(at, task, result);
    return true;
}

bool BatchRuns::RunState::TryTask(const std::function<TaskResult(kvt_secret)> &run, TaskResult &task)
{
    // Each repeated try follows a wrong answer that RunPrompts no longer holds: it is asked anew
    // when the try needs it, so that a try is not repeated without the user.
    for (;;) {
        prompts->StartTry();
        kvt_secret password;
        if (needsPassword && !AskProfilePassword(*prompts, password)) {
            return false;
        }
        task = run(std::move(password));
        if (prompts->AskedAgainCancelled()) {
            return false;
        }
        if (!task.WrongPassword() || !prompts->RejectLastAnswer()) {
            return true;
        }
    }
}
