/*
 * Runs the batch operations on one file's bytes as free functions that take their request by value
 * and return one result: sign, verify (after InspectSignature has turned the file into DER and
 * said whether it is detached), envelope and develope. Each task makes the toolkit records it
 * needs itself (TaskRecord for a signer, an SsfSigRcpList for recipients), wraps the content as
 * PKCS#7 data, calls the toolkit, copies or unwraps its output into a QByteArray, and builds its
 * report lines from the result texts. Each input is dropped once the step that reads it has run,
 * and on a wrong password sign and develope hand the input back in retryInput so a caller can try
 * again without keeping its own copy.
 */
#include "batch_tasks.h"

#include "services/app_utils.h"
#include "services/ssf_wrappers.h"

#include "trace_log.h"

#include <QCoreApplication>

#include <limits>
#include <utility>

namespace
{

// The signer's record of a task, made for it and freed with it (code: why none was made).
struct TaskRecord {
    // The record is made in the initializer so that code gets NewSigRcp's reason at once; callers
    // check code before they use record.
    explicit TaskRecord(const TaskSigner &signer) : record(NewSigRcp(signer.id, signer.profile, &code)) {}
    // Without a record the result is SSF_RC_INITIAL_VALUE, so a check for SSF_RC_INVALID_PASSWORD
    // is false when no record was made.
    int Result() const { return record ? static_cast<int>(record->uResult) : SSF_RC_INITIAL_VALUE; }

    int code = SSF_API_OK;
    SsfSigRcp record;
};

bool Fits(const QByteArray &data)
{
    // The toolkit takes lengths as int32_t; callers turn a larger buffer into
    // SSF_API_INSUFFICIENT_MEMORY instead of letting the cast cut the length.
    return data.size() <= std::numeric_limits<int32_t>::max();
}

const unsigned char *Bytes(const QByteArray &data)
{
    // The pointer is only good while data lives and is not changed.
    return reinterpret_cast<const unsigned char *>(data.constData());
}

QByteArray BytesOf(const SsfString &string)
{
    // Copies the toolkit string's bytes into a QByteArray, so the result outlives the SsfString.
    return QByteArray(reinterpret_cast<const char *>(string.Data()), string.Length());
}

// UnwrapBytes takes the content out of PKCS#7 data (UnwrapData: released as soon as it is read)
// into content.
int UnwrapBytes(SsfString &wrapped, QByteArray &content)
{
    // Cleared first, so a failed unwrap leaves the caller empty content, never earlier bytes.
    content.clear();
    SsfString unwrapped;
    const int rc = UnwrapData(wrapped, unwrapped);
    if (rc == SSF_API_OK) {
        content = BytesOf(unwrapped);
    }
    return rc;
}

} // namespace

bool TaskResult::WrongPassword() const
{
    // One record with SSF_RC_INVALID_PASSWORD marks the whole result; with no records the answer
    // is false.
    for (const RecordOutcome &record : records) {
        if (record.result == SSF_RC_INVALID_PASSWORD) {
            return true;
        }
    }
    return false;
}

bool VerifyResult::Valid() const
{
    // The task code is checked first, then each signer's uResult; the first nonzero one makes the
    // content unverified.
    if (!task.Ok()) {
        return false;
    }
    for (int i = 0; i < results.Count(); i++) {
        if (results.At(i)->uResult != 0) {
            return false;
        }
    }
    return true;
}

TaskResult SignTask(SignRequest request)
{
    TaskResult result;
    const TaskRecord signer(request.signer);
    SsfString signedData;
    // When the signer's record could not be made, rc carries that reason, no toolkit call is made,
    // and the report still gets its line.
    int rc = signer.code;
    if (rc == SSF_API_OK) {
        // The loan lasts to the end of this block, so the password stays with the record through
        // whichever call is made.
        const SsfPasswordLoan loan(signer.record.Get(), request.password);
        if (request.addSignature) {
            // The DER signed document goes to the toolkit as it is, so on a wrong password that
            // same document is what is handed back for the next try.
            rc = vl_add_sign(request.enhanced, 1, request.document, signer.record.Get(), signedData);
            if (signer.Result() == SSF_RC_INVALID_PASSWORD) {
                result.retryInput = request.document;
            }
            request.document = QByteArray();
        } else {
            SsfString wrapped;
            if (request.wrapped) {
                // A document handed back from a failed try is already PKCS#7 data and is not
                // wrapped again; one too large for int32_t fails as insufficient memory before any
                // call.
                rc = Fits(request.document) ? SSF_API_OK : SSF_API_INSUFFICIENT_MEMORY;
                if (rc == SSF_API_OK) {
                    wrapped =
                        SsfString(Bytes(request.document), static_cast<int32_t>(request.document.size()));
                }
            } else {
                rc = WrapAsData(request.document, wrapped);
            }
            // The plain document is dropped before the signing call, so only the wrapped form is
            // held during it.
            request.document = QByteArray();
            if (rc == SSF_API_OK) {
                // A one-element list (next is null) carries the single signer to the call.
                SigRcpSsfInformationListElement one{};
                one.next = nullptr;
                one.ptrSigRcp = signer.record.Get();
                rc = vl_sign_wrapped(request.enhanced, 1, request.detached ? 1 : 0, wrapped.Data(),
                                     wrapped.Length(), &one, signedData);
            }
            // The wrapped document goes back for another try only now that the call has failed and
            // let go of what it made: a copy made earlier would add to the call's peak.
            if (signer.Result() == SSF_RC_INVALID_PASSWORD) {
                result.retryInput = BytesOf(wrapped);
            }
        }
    }
    // Read after the loan's block has ended, so it reflects the finished call.
    const int uResult = signer.Result();
    log_write("%s() : rc = %d, uResult = %d", "MainForm::on_btnSignMakeSignature_clicked", rc, uResult);
    result.code = rc;
    // The caller's own record has no name in the report.
    result.records.append(RecordOutcome{QString(), uResult});
    QString line = SignerResultText(uResult);
    if (rc != SSF_API_OK) {
        // A failed call gives a line such as the signer's result text, then ": " and the call's
        // result text.
        line += QStringLiteral(": ") + SsfResultText(rc);
    } else {
        result.output = BytesOf(signedData);
    }
    result.lines << line;
    return result;
}

SignatureShape InspectSignature(QByteArray bytes)
{
    SignatureShape shape;
    // Pkcs7ToDer returns empty for bytes that are PKCS#7 in neither form.
    shape.der = Pkcs7ToDer(bytes);
    if (shape.der.isEmpty()) {
        // Not PKCS#7 in either form: the toolkit is given the bytes as they are and says so.
        shape.der = std::move(bytes);
        return shape;
    }
    // The original bytes are dropped once the DER form is held.
    bytes = QByteArray();
    SignedDocument document;
    // Decode returns 0 on success; detached is asked only of a decoded document.
    shape.decoded = document.Decode(shape.der) == 0;
    shape.detached = shape.decoded && document.IsDetached() != 0;
    return shape;
}

VerifyResult VerifyTask(VerifyRequest request)
{
    VerifyResult verified;
    TaskResult &result = verified.task;
    SsfString original;
    // Without a detached signature original stays an empty SsfString and is passed as such.
    if (request.detached) {
        const int wrapping = WrapAsData(request.original, original);
        request.original = QByteArray();
        if (wrapping != SSF_API_OK) {
            // Without its signed document a detached signature is not verified at all.
            log_write("%s() : Error: failed to encode original data: encode_rc = %d", "vl_verify_one_level",
                      wrapping);
            result.code = wrapping;
            result.lines << SsfResultText(wrapping)
                         << QCoreApplication::translate(
                                "@default", "The signed document could not be prepared for verification");
            return verified;
        }
    }
    SsfSigRcpList list;
    SsfString wrapped;
    // Too-large signed data fails without a call, leaving list and wrapped empty.
    int rc = Fits(request.signedData)
                 ? vl_verify_wrapped(1, Bytes(request.signedData),
                                     static_cast<int32_t>(request.signedData.size()), original.Data(),
                                     original.Length(), request.pabName, kvt_secret(), list, wrapped)
                 : SSF_API_INSUFFICIENT_MEMORY;
    request.signedData = QByteArray();
    original.Clear();
    // The result records are copied out before the toolkit list is freed on the next line.
    verified.results = VerifyResults(list.Handle());
    list.Clear();
    // An unwrap failure turns a successful call into SSF_API_DECODE_FAILED but keeps an earlier
    // failure's code.
    const int decoded = UnwrapBytes(wrapped, result.output);
    if (decoded != SSF_API_OK) {
        log_write("%s() : Error: failed to decode output data: decode_rc = %d", "vl_verify_one_level",
                  decoded);
        if (rc == SSF_API_OK) {
            rc = SSF_API_DECODE_FAILED;
        }
    }
    log_write("%s() : vl_verify_one_level() returned %d", "MainForm::on_btnVerifySignature_clicked", rc);
    result.code = rc;
    result.lines << SsfResultText(rc);
    // Every signer gets a record, but only signers with a nonzero result get a report line.
    for (int i = 0; i < verified.results.Count(); i++) {
        const SigRcpSsfInfo *record = verified.results.At(i);
        const QString name = ResultSignerName(record);
        const int code = static_cast<int>(record->uResult);
        result.records.append(RecordOutcome{name, code});
        if (code != 0) {
            result.lines << QStringLiteral("%1 - %2").arg(DisplayText(name), SignerResultText(code));
        }
    }
    return verified;
}

TaskResult EnvelopeTask(EnvelopeRequest request)
{
    TaskResult result;
    SsfSigRcpList recipients;
    QStringList names;
    QString unmade; // "%1 - %2\n" for each recipient whose record cannot be made
    for (const TaskRecipient &recipient : request.recipients) {
        int code = SSF_API_OK;
        // Each recipient's record is made from its thumbprint with an empty profile; names grows
        // only for inserted records, so it stays in the list's order.
        if (recipients.Insert(NewSigRcp(recipient.thumbprint.toLatin1(), QByteArray(), &code), &code) !=
            nullptr) {
            names << recipient.name;
            continue;
        }
        log_write("%s() : Error: record of recipient '%s' not made: rc = %d", "vl_envelope",
                  LoggedText(recipient.name).c_str(), code);
        unmade += QStringLiteral("%1 - %2\n")
                      .arg(DisplayText(recipient.name),
                           QCoreApplication::translate("@default", "Recipient record could not be made"));
    }
    // For example, three recipients with one record not made: the code is SSF_API_RECIPIENT_ERRORS
    // and the line is that code's text followed by one line for that recipient.
    if (!unmade.isEmpty()) {
        // Every recipient was chosen: the envelope is not made for the others alone.
        result.code = SSF_API_RECIPIENT_ERRORS;
        result.lines << SsfResultText(result.code) + QStringLiteral("\n") + unmade;
        return result;
    }
    SsfString wrapped;
    int rc = WrapAsData(request.document, wrapped);
    request.document = QByteArray();
    SsfString enveloped;
    if (rc == SSF_API_OK) {
        rc = vl_envelope_wrapped(wrapped.Data(), wrapped.Length(), request.pabName, recipients.Handle(),
                                 enveloped);
    }
    wrapped.Clear();
    qsizetype index = 0;
    // Node i of the list is paired with names[i]; a node without a record reports 0, and a node
    // past the end of names gets an empty name.
    for (SigRcpSsfInfoList node = recipients.Handle(); node != nullptr; node = node->next, ++index) {
        const int code = node->ptrSigRcp != nullptr ? static_cast<int>(node->ptrSigRcp->uResult) : 0;
        result.records.append(RecordOutcome{index < names.size() ? names.at(index) : QString(), code});
    }
    result.code = rc;
    QString line = SsfResultText(rc);
    if (rc != SSF_API_OK) {
        line += QStringLiteral("\n");
        // On failure every recipient is listed with its result, not only the ones that failed.
        for (const RecordOutcome &record : result.records) {
            line +=
                QStringLiteral("%1 - %2\n").arg(DisplayText(record.name), RecipientResultText(record.result));
        }
    } else {
        result.output = BytesOf(enveloped);
    }
    result.lines << line;
    return result;
}

TaskResult DevelopeTask(DevelopeRequest request)
{
    TaskResult result;
    // DER or PEM input is turned into DER once, and the request's copy is dropped before the
    // record is made.
    const QByteArray enveloped = Pkcs7ToDer(request.enveloped);
    request.enveloped = QByteArray();
    const TaskRecord signer(request.signer);
    int recipientResult = 0;
    int rc = signer.code;
    if (rc == SSF_API_OK) {
        SsfString wrapped;
        rc = vl_develop_wrapped(enveloped, signer.record.Get(), request.password, wrapped, recipientResult);
        // A wrong password reported by either the signer's record or the recipient result hands
        // the DER envelope back for another try.
        if (signer.Result() == SSF_RC_INVALID_PASSWORD || recipientResult == SSF_RC_INVALID_PASSWORD) {
            result.retryInput = enveloped;
        }
        if (rc == SSF_API_OK) {
            rc = UnwrapBytes(wrapped, result.output);
        }
    }
    result.code = rc;
    QString line = SsfResultText(rc);
    if (rc != SSF_API_OK) {
        // On failure no content is returned, and the recipient result is the only record.
        result.output.clear();
        result.records.append(RecordOutcome{QString(), recipientResult});
        if (recipientResult != 0) {
            line += QStringLiteral("\n") + RecipientResultText(recipientResult);
        }
    }
    result.lines << line;
    return result;
}
