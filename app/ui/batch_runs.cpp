#include "batch_runs.h"

#include "batch_worker.h"
#include "file_list_box.h"
#include "verify_results_dlg.h"
#include "view_doc_dlg.h"

#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/certificate_parser.h"
#include "services/document_model.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_interface.h"
#include "services/ssf_wrappers.h"

#include "base/kvt_wipe.h"
#include "prompts/prompts.h"
#include "trace_log.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/cryptui.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The texts of the runs' helpers, in the runner's translation context.
struct RunTexts {
    Q_DECLARE_TR_FUNCTIONS(BatchRuns)
};

// The progress dialog appears once a run has lasted this long.
constexpr int kProgressDelayMs = 500;

struct OperationRule {
    bool append;
    const char *extension;
};

OperationRule RuleOf(BatchOperation operation)
{
    switch (operation) {
    case BatchOperation::Sign:
        return {true, ".sig"};
    case BatchOperation::Verify:
        return {false, ".sig"};
    case BatchOperation::Envelope:
        return {true, ".p7m"};
    case BatchOperation::Develope:
        return {false, ".p7m"};
    }
    return {true, ".sig"};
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

// A password typed for a run, UTF-8, wiped when it dies.
struct WipedPassword {
    QByteArray bytes;
    bool typed = false;
    WipedPassword() = default;
    WipedPassword(const WipedPassword &) = delete;
    WipedPassword &operator=(const WipedPassword &) = delete;
    ~WipedPassword() { Wipe(); }
    void Wipe()
    {
        kvt_wipe(bytes.data(), static_cast<size_t>(bytes.size()));
        bytes.clear();
        typed = false;
    }
};

// The profile text of a record: its profile bytes up to the first zero, as Latin-1.
QString ProfileText(const SigRcpSsfInfo *record)
{
    if (record == nullptr || record->strSigRcpProfile == nullptr || record->strSigRcpProfileL <= 0) {
        return QString();
    }
    const char *text = record->strSigRcpProfile;
    const size_t limit = static_cast<size_t>(record->strSigRcpProfileL);
    const void *zero = std::memchr(text, 0, limit);
    const size_t length =
        zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - text) : limit;
    return QString::fromLatin1(text, static_cast<qsizetype>(length));
}

bool NeedsPassword(const QString &profile)
{
    return profile.startsWith(QLatin1String("pkcs12=")) || profile.startsWith(QLatin1String("token="));
}

// A toolkit record for a recipient's thumbprint: no reserved data, profile or password; uResult 28.
SigRcpSsfInfo *NewRecipientRecord(const QString &thumbprint)
{
    const QByteArray id = thumbprint.toLatin1();
    SigRcpSsfInfo *record = nullptr;
    const int32_t rc = SsfApi().SsfNEWSigRcpSsfInfo(id.constData(), static_cast<int32_t>(id.size()), nullptr,
                                                    0, nullptr, 0, nullptr, 0, SSF_RC_INITIAL_VALUE, &record);
    return rc == SSF_API_OK ? record : nullptr;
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
    void Execute();

  private:
    // What a run gathers for one row until the row ends.
    struct RowResult {
        QStringList lines;
        qsizetype reported = 0; // lines the report shows (where the run sets the row's report)
        int status = -1;        // -1 none yet, 0 failed, 1 succeeded
        QStringList verifiedFiles;

        void Report() { reported = lines.size(); }
        void Fold(bool ok) { status = status == -1 ? (ok ? 1 : 0) : (status == 1 && ok ? 1 : 0); }
        void Fail()
        {
            Report();
            Fold(false);
        }
    };

    struct RowFiles {
        bool directory = false;
        bool usable = true;
        QStringList files;
    };

    bool EnsureFiles();
    bool PrepareSign();
    bool PrepareEnvelope();
    void ExpandRows();
    void FlushRow(int row, const RowResult &result);
    QString OutputNameOf(int row, const RowFiles &files, const QString &file);
    // Returns false when the run must end at once (develope's cancelled password).
    bool ProcessFile(int row, const RowFiles &files, const QString &file, RowResult &result);
    bool Preview(const QString &file, const QByteArray &bytes) const;
    void CallOnWorker(const QString &file, const std::function<void()> &call);
    bool SaveOutput(const QString &file, QString &output, const unsigned char *bytes, int32_t length,
                    RowResult &result) const;

    void SignFile(const QString &file, QString output, QByteArray bytes, RowResult &result);
    void VerifyFile(int row, const QString &file, QString output, QByteArray bytes, RowResult &result);
    void EnvelopeFile(const QString &file, QString output, const QByteArray &bytes, RowResult &result);
    bool DevelopeFile(const QString &file, QString output, const QByteArray &bytes, RowResult &result);

    BatchRuns &runs;
    const BatchHost &host;
    const BatchOperation op;
    const BatchOptions &opts;
    const OperationRule rule;

    std::vector<RowFiles> rows;
    qsizetype total = 0;
    qsizetype number = 0;
    QElapsedTimer clock;
    std::unique_ptr<QProgressDialog> progress;

    // Sign: the signer and the password typed for the run.
    SigRcpSsfInfo *signer = nullptr;
    WipedPassword password;
    // Envelope: the run's recipient records and their names; develope: the signer's profile.
    SsfSigRcpList recipients;
    QStringList recipientNames;
    QString profileText;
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
        run.Execute();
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
    return RunTexts::tr("Processing %1 (%2 of %3)").arg(file).arg(number).arg(total);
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

void BatchRuns::RunState::Execute()
{
    clock.start();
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
        profileText = ProfileText(host.profile->GetRecord());
    }

    ExpandRows();
    progress = std::make_unique<QProgressDialog>(host.window);
    progress->setWindowModality(Qt::WindowModal);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    // The run shows it itself, only while a toolkit call is in flight.
    progress->setMinimumDuration(std::numeric_limits<int>::max());
    progress->setRange(0, static_cast<int>(std::min<qsizetype>(total, std::numeric_limits<int>::max())));
    progress->hide();
    QObject::connect(progress.get(), &QProgressDialog::canceled, [this] { runs.cancelled = true; });

    for (int row = 0; row < list->rowCount() && !runs.cancelled; ++row) {
        if (static_cast<size_t>(row) >= rows.size()) {
            break;
        }
        const RowFiles &files = rows[static_cast<size_t>(row)];
        RowResult result;
        if (!files.usable) {
            result.lines << RunTexts::tr("'%1' is neither a directory nor a file").arg(list->inputPath(row));
            result.Fail();
        }
        bool goOn = true;
        for (const QString &file : files.files) {
            if (runs.cancelled) {
                break;
            }
            goOn = ProcessFile(row, files, file, result);
            if (!goOn) {
                break;
            }
        }
        FlushRow(row, result);
        if (!goOn) {
            return;
        }
    }
    progress->hide();
    if (host.refreshDetails) {
        host.refreshDetails(list->currentRow());
    }
}

bool BatchRuns::RunState::EnsureFiles()
{
    FileListBox *list = host.list;
    if (list->rowCount() == 0) {
        runs.SelectInputFiles(rule.append, SelectionVerb(op), QString::fromLatin1(rule.extension));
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
    signer = profile != nullptr ? profile->GetRecord() : nullptr;
    if (signer == nullptr && host.selectSigner) {
        host.selectSigner();
        signer = profile != nullptr ? profile->GetRecord() : nullptr;
    }
    if (signer == nullptr) {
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
    if (NeedsPassword(ProfileText(signer))) {
        if (!AskPassword(host.window, RunTexts::tr("Profile password"),
                         RunTexts::tr("Enter your profile password:"), &password.bytes)) {
            return false;
        }
        password.typed = true;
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
        SigRcpSsfInfo *record = NewRecipientRecord(recipient.thumbprint);
        if (record == nullptr) {
            continue;
        }
        if (SsfApi().SsfINSSigRcpSsfInfo(record, recipients.HandlePtr()) != SSF_API_OK) {
            SsfApi().SsfDELSigRcpSsfInfo(&record);
            continue;
        }
        recipientNames << recipient.name;
    }
    if (!opts.recipients.isEmpty()) {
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
    SigRcpSsfInfo *record = NewRecipientRecord(CertificateThumbprint(
        chosen.context->pbCertEncoded, static_cast<size_t>(chosen.context->cbCertEncoded)));
    if (record == nullptr) {
        return false;
    }
    if (SsfApi().SsfINSSigRcpSsfInfo(record, recipients.HandlePtr()) != SSF_API_OK) {
        SsfApi().SsfDELSigRcpSsfInfo(&record);
        return false;
    }
    recipientNames << parser.GetSubject();
    return true;
}

void BatchRuns::RunState::ExpandRows()
{
    FileListBox *list = host.list;
    const int count = list->rowCount();
    rows.resize(static_cast<size_t>(std::max(count, 0)));
    for (int row = 0; row < count; ++row) {
        RowFiles &files = rows[static_cast<size_t>(row)];
        const QString path = list->inputPath(row);
        const QFileInfo info(path);
        if (info.isDir()) {
            files.directory = true;
            files.files = ExpandDirectory(path);
        } else if (info.isFile()) {
            files.files << path;
        } else {
            files.usable = false;
        }
        total += files.files.size();
    }
}

void BatchRuns::RunState::FlushRow(int row, const RowResult &result)
{
    FileListBox *list = host.list;
    if (op == BatchOperation::Verify) {
        list->setFileNames(row, result.verifiedFiles);
    }
    if (result.reported > 0) {
        list->setReport(row, result.lines.mid(0, result.reported));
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
                                  QString::fromLatin1(rule.extension));
    }
    return list->applyOutputRule(row, rule.append, QString::fromLatin1(rule.extension));
}

bool BatchRuns::RunState::ProcessFile(int row, const RowFiles &files, const QString &file, RowResult &result)
{
    const QString output = OutputNameOf(row, files, file);
    if (IsSameFile(output, file)) {
        result.lines << RunTexts::tr("Output file '%1' is the input file").arg(output);
        result.Fail();
        return true;
    }
    QByteArray bytes;
    if (ReadFileData(host.window, file, bytes) != 0) {
        result.lines << RunTexts::tr("Failed to load file '%1'").arg(file);
        result.Fail();
        return true;
    }
    result.lines << RunTexts::tr("File '%1' loaded successfully").arg(file);
    switch (op) {
    case BatchOperation::Sign:
        SignFile(file, output, std::move(bytes), result);
        return true;
    case BatchOperation::Verify:
        VerifyFile(row, file, output, std::move(bytes), result);
        return true;
    case BatchOperation::Envelope:
        EnvelopeFile(file, output, bytes, result);
        return true;
    case BatchOperation::Develope:
        return DevelopeFile(file, output, Pkcs7ToDer(bytes), result);
    }
    return true;
}

bool BatchRuns::RunState::Preview(const QString &file, const QByteArray &bytes) const
{
    if (!opts.preview || op == BatchOperation::Verify || op == BatchOperation::Develope) {
        return true;
    }
    ViewDocDlg dialog;
    const QString verb = op == BatchOperation::Sign ? RunTexts::tr("sign") : RunTexts::tr("encrypt");
    dialog.setLabel(RunTexts::tr("Are you sure want to %1 this file?").arg(verb));
    dialog.setDocument(file, bytes.left(ViewDocDlg::kPreviewLimit));
    if (Dialogs().ExecDialog(&dialog) == 0) {
        Warning(RunTexts::tr("Cancelled by user"));
        return false;
    }
    return true;
}

void BatchRuns::RunState::CallOnWorker(const QString &file, const std::function<void()> &call)
{
    ++number;
    progress->setLabelText(BatchRuns::ProgressText(QFileInfo(file).fileName(), number, total));
    progress->setValue(static_cast<int>(std::min<qsizetype>(number - 1, progress->maximum())));
    QTimer show;
    show.setSingleShot(true);
    BatchWorker *const worker = runs.worker.get();
    QProgressDialog *const dialog = progress.get();
    QObject::connect(&show, &QTimer::timeout, dialog, [dialog, worker] {
        dialog->show();
        // From now on the dialog shields the window: the wait may take input (Cancel).
        worker->Wake();
    });
    if (!progress->isVisible()) {
        show.start(static_cast<int>(std::max<qint64>(0, kProgressDelayMs - clock.elapsed())));
    }
    runs.worker->Call(call, [dialog] { return dialog->isVisible(); });
}

bool BatchRuns::RunState::SaveOutput(const QString &file, QString &output, const unsigned char *bytes,
                                     int32_t length, RowResult &result) const
{
    if (SaveFileData(host.window, output, reinterpret_cast<const char *>(bytes), length, true, file) != 0) {
        return false;
    }
    result.lines << RunTexts::tr("File '%1' saved successfully").arg(output);
    return true;
}

void BatchRuns::RunState::SignFile(const QString &file, QString output, QByteArray bytes, RowResult &result)
{
    if (opts.addSignature) {
        bytes = Pkcs7ToDer(bytes);
    }
    if (!Preview(file, bytes)) {
        return;
    }
    if (password.typed) {
        signer->strSigRcpPassword = password.bytes.data();
        signer->strSigRcpPasswordL = static_cast<int32_t>(password.bytes.size());
    }
    SsfString signedData;
    int rc = 0;
    SigRcpSsfInformationListElement one{};
    one.next = nullptr;
    one.ptrSigRcp = signer;
    CallOnWorker(file, [&] {
        if (opts.addSignature) {
            rc = vl_add_sign(opts.enhanced, 1, bytes, signer, signedData);
        } else {
            rc = vl_sign(opts.enhanced, 1, opts.detached ? 1 : 0, bytes, &one, signedData);
        }
    });
    signer->strSigRcpPassword = nullptr;
    signer->strSigRcpPasswordL = 0;
    log_write("%s() : rc = %d, uResult = %d", "MainForm::on_btnSignMakeSignature_clicked", rc,
              static_cast<int>(signer->uResult));
    QString line = SignerResultText(static_cast<int>(signer->uResult));
    if (rc != 0) {
        line += QStringLiteral(": ") + SsfResultText(rc);
        result.lines << line;
        result.Fail();
        return;
    }
    result.lines << line;
    if (!SaveOutput(file, output, signedData.Data(), signedData.Length(), result)) {
        result.lines << RunTexts::tr("Failed to save file '%1'").arg(output);
        result.Fail();
        return;
    }
    result.Report();
    result.Fold(true);
}

void BatchRuns::RunState::VerifyFile(int row, const QString &file, QString output, QByteArray bytes,
                                     RowResult &result)
{
    const QString sig = QStringLiteral(".sig");
    const bool hasDefaultOriginal = file.endsWith(sig, Qt::CaseSensitive);
    const QString defaultOriginal = hasDefaultOriginal ? file.left(file.size() - sig.size()) : QString();
    bytes = Pkcs7ToDer(bytes);
    SsfString signedData(bytes.constData(), static_cast<int32_t>(bytes.size()));
    SsfString originalData;

    SignedDocument document;
    const bool decoded = document.Decode(bytes) == 0;
    const bool detached = decoded && document.IsDetached() != 0;
    if (detached) {
        QString original = defaultOriginal;
        if (!hasDefaultOriginal || !QFileInfo(original).isFile()) {
            original = Dialogs().GetOpenFileName(host.window,
                                                 RunTexts::tr("Please select original file for %1").arg(file),
                                                 QString(), QString());
        }
        if (original.isEmpty()) {
            result.lines << RunTexts::tr("Original data file not specified");
            result.Fail();
            return;
        }
        QByteArray originalBytes;
        if (ReadFileData(host.window, original, originalBytes) != 0) {
            result.lines << RunTexts::tr("Failed to load original data file '%1'").arg(original);
            result.Fail();
            return;
        }
        result.lines << RunTexts::tr("Original data file '%1' loaded successfully").arg(original);
        SsfApi().SsfEncode("PKCS7", 5, reinterpret_cast<const unsigned char *>(originalBytes.constData()),
                           static_cast<int32_t>(originalBytes.size()), originalData.DataOut(),
                           originalData.LengthOut());
    }

    SsfSigRcpList signers;
    SsfString content;
    int rc = 0;
    const QString pabName = opts.pabName;
    CallOnWorker(file, [&] {
        rc = vl_verify_one_level(1, signedData, originalData, pabName, QString(), signers, content);
    });
    log_write("%s() : vl_verify_one_level() returned %d", "MainForm::on_btnVerifySignature_clicked", rc);

    const bool hasContent = content.Length() > 0;
    const QByteArray kept = rc == 0 && hasContent && !detached
                                ? QByteArray(reinterpret_cast<const char *>(content.Data()), content.Length())
                                : QByteArray();
    auto *dialog = new VerifyResultsDlg(host.window);
    if (hasDefaultOriginal) {
        dialog->setFileName(output);
    }
    dialog->setTitle(file);
    dialog->setResults(rc, VerifyResults(std::move(signers)), std::move(content));
    host.list->addResult(row, dialog);
    result.verifiedFiles << file;
    result.lines << SsfResultText(rc);

    if (!hasContent) {
        result.Fail();
        return;
    }
    if (detached) {
        result.Report();
        result.Fold(rc == 0);
        return;
    }
    if (rc != 0) {
        result.lines << RunTexts::tr("Content not saved: the signature is not valid");
        result.Fail();
        return;
    }
    if (!SaveOutput(file, output, reinterpret_cast<const unsigned char *>(kept.constData()),
                    static_cast<int32_t>(kept.size()), result)) {
        result.lines << RunTexts::tr("Failed to save file '%1'").arg(output);
        result.Fail();
        return;
    }
    result.Report();
    result.Fold(true);
}

void BatchRuns::RunState::EnvelopeFile(const QString &file, QString output, const QByteArray &bytes,
                                       RowResult &result)
{
    if (!Preview(file, bytes)) {
        return;
    }
    SsfString envelopedData;
    int rc = 0;
    const QString store = opts.storeName;
    const SigRcpSsfInfoList list = recipients.Handle();
    CallOnWorker(file, [&] { rc = vl_envelope(bytes, store, list, envelopedData); });
    if (rc != 0) {
        QString line = SsfResultText(rc) + QStringLiteral("\n");
        qsizetype index = 0;
        for (SigRcpSsfInfoList node = list; node != nullptr; node = node->next, ++index) {
            const QString name = index < recipientNames.size() ? recipientNames.at(index) : QString();
            const int code = node->ptrSigRcp != nullptr ? static_cast<int>(node->ptrSigRcp->uResult) : 0;
            line += QStringLiteral("%1 - %2\n").arg(name, RecipientResultText(code));
        }
        result.lines << line;
        result.Fail();
        return;
    }
    result.lines << SsfResultText(0);
    if (!SaveOutput(file, output, envelopedData.Data(), envelopedData.Length(), result)) {
        result.lines << RunTexts::tr("Failed to save file '%1'").arg(output);
        result.Fail();
        return;
    }
    result.Report();
    result.Fold(true);
}

bool BatchRuns::RunState::DevelopeFile(const QString &file, QString output, const QByteArray &bytes,
                                       RowResult &result)
{
    WipedPassword typed;
    if (NeedsPassword(profileText)) {
        if (!AskPassword(host.window, RunTexts::tr("Profile password"),
                         RunTexts::tr("Enter your profile password:"), &typed.bytes)) {
            return false;
        }
    }
    SigRcpSsfInfo *record = host.profile != nullptr ? host.profile->GetRecord() : nullptr;
    SsfString content;
    int rc = 0;
    int recipientResult = 0;
    CallOnWorker(file, [&] { rc = vl_develop(bytes, record, typed.bytes, content, recipientResult); });
    typed.Wipe();
    if (rc != 0) {
        QString line = SsfResultText(rc);
        if (recipientResult != 0) {
            line += QStringLiteral("\n") + RecipientResultText(recipientResult);
        }
        result.lines << line;
        result.Fail();
        return true;
    }
    result.lines << SsfResultText(0);
    if (!SaveOutput(file, output, content.Data(), content.Length(), result)) {
        result.lines << RunTexts::tr("Failed to save file '%1'").arg(output);
        result.Fail();
        return true;
    }
    result.Report();
    result.Fold(true);
    return true;
}
