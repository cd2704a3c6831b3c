#include "batch_tasks.h"

#include "services/app_utils.h"
#include "services/ssf_wrappers.h"

#include "base/kvt_ptr.h"
#include "trace_log.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <limits>
#include <utility>

namespace
{

const char kPkcs7[] = "PKCS7";
constexpr int32_t kPkcs7Length = 5;

// The signer's record of a task, made for it and freed with it (code: why none was made).
struct TaskRecord {
    explicit TaskRecord(const TaskSigner &signer) : record(NewSigRcp(signer.id, signer.profile, &code)) {}
    int Result() const { return record ? static_cast<int>(record->uResult) : SSF_RC_INITIAL_VALUE; }

    int code = SSF_API_OK;
    SsfSigRcp record;
};

bool Fits(const QByteArray &data)
{
    return data.size() <= std::numeric_limits<int32_t>::max();
}

const unsigned char *Bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

QByteArray BytesOf(const SsfString &string)
{
    return QByteArray(reinterpret_cast<const char *>(string.Data()), string.Length());
}

// WrapData wraps data as PKCS#7 data: through SsfEncode, and empty data here, as PKCS#7 data with an
// empty octet string, which SsfEncode refuses to make.
int WrapData(const QByteArray &data, SsfString &wrapped)
{
    wrapped.Clear();
    if (!Fits(data)) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (!data.isEmpty()) {
        return SsfApi().SsfEncode(kPkcs7, kPkcs7Length, Bytes(data), static_cast<int32_t>(data.size()),
                                  wrapped.DataOut(), wrapped.LengthOut());
    }
    const kvt_ptr<PKCS7> p7(PKCS7_new());
    unsigned char *der = nullptr;
    const int length = p7 && PKCS7_set_type(p7.get(), NID_pkcs7_data) == 1 ? i2d_PKCS7(p7.get(), &der) : -1;
    if (length <= 0) {
        return SSF_API_ENCODE_FAILED;
    }
    wrapped = SsfString(der, length);
    OPENSSL_free(der);
    return wrapped.Length() > 0 ? SSF_API_OK : SSF_API_INSUFFICIENT_MEMORY;
}

// Whether wrapped is PKCS#7 data with empty content (what SsfDecode refuses to unwrap).
bool IsEmptyData(const SsfString &wrapped)
{
    // Far more than the 17 bytes of empty data: nothing larger is looked at.
    constexpr int32_t kMostBytes = 64;
    if (wrapped.Length() <= 0 || wrapped.Length() > kMostBytes) {
        return false;
    }
    const unsigned char *p = wrapped.Data();
    const kvt_ptr<PKCS7> p7(d2i_PKCS7(nullptr, &p, wrapped.Length()));
    return p7 && PKCS7_type_is_data(p7.get()) &&
           (p7->d.data == nullptr || ASN1_STRING_length(p7->d.data) == 0);
}

// UnwrapData takes the content out of PKCS#7 data (released as soon as it is read) into content.
int UnwrapData(SsfString &wrapped, QByteArray &content)
{
    content.clear();
    if (IsEmptyData(wrapped)) {
        wrapped.Clear();
        return SSF_API_OK;
    }
    SsfString decoded;
    const int rc = SsfApi().SsfDecode(kPkcs7, kPkcs7Length, wrapped.Data(), wrapped.Length(),
                                      decoded.DataOut(), decoded.LengthOut());
    wrapped.Clear();
    if (rc == SSF_API_OK) {
        content = BytesOf(decoded);
    }
    return rc;
}

} // namespace

bool TaskResult::WrongPassword() const
{
    for (const RecordOutcome &record : records) {
        if (record.result == SSF_RC_INVALID_PASSWORD) {
            return true;
        }
    }
    return false;
}

bool VerifyResult::Valid() const
{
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
    int rc = signer.code;
    if (rc == SSF_API_OK) {
        const SsfPasswordLoan loan(signer.record.Get(), request.password);
        if (request.addSignature) {
            rc = vl_add_sign(request.enhanced, 1, request.document, signer.record.Get(), signedData);
            request.document = QByteArray();
        } else {
            SsfString wrapped;
            rc = WrapData(request.document, wrapped);
            request.document = QByteArray();
            if (rc == SSF_API_OK) {
                SigRcpSsfInformationListElement one{};
                one.next = nullptr;
                one.ptrSigRcp = signer.record.Get();
                rc = vl_sign_wrapped(request.enhanced, 1, request.detached ? 1 : 0, wrapped.Data(),
                                     wrapped.Length(), &one, signedData);
            }
        }
    }
    const int uResult = signer.Result();
    log_write("%s() : rc = %d, uResult = %d", "MainForm::on_btnSignMakeSignature_clicked", rc, uResult);
    result.code = rc;
    result.records.append(RecordOutcome{QString(), uResult});
    QString line = SignerResultText(uResult);
    if (rc != SSF_API_OK) {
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
    shape.der = Pkcs7ToDer(bytes);
    if (shape.der.isEmpty()) {
        // Not PKCS#7 in either form: the toolkit is given the bytes as they are and says so.
        shape.der = std::move(bytes);
        return shape;
    }
    bytes = QByteArray();
    SignedDocument document;
    shape.decoded = document.Decode(shape.der) == 0;
    shape.detached = shape.decoded && document.IsDetached() != 0;
    return shape;
}

VerifyResult VerifyTask(VerifyRequest request)
{
    VerifyResult verified;
    TaskResult &result = verified.task;
    SsfString original;
    if (request.detached) {
        WrapData(request.original, original);
        request.original = QByteArray();
    }
    SsfSigRcpList list;
    SsfString wrapped;
    int rc = Fits(request.signedData)
                 ? vl_verify_wrapped(1, Bytes(request.signedData),
                                     static_cast<int32_t>(request.signedData.size()), original.Data(),
                                     original.Length(), request.pabName, kvt_secret(), list, wrapped)
                 : SSF_API_INSUFFICIENT_MEMORY;
    request.signedData = QByteArray();
    original.Clear();
    verified.results = VerifyResults(list.Handle());
    list.Clear();
    const int decoded = UnwrapData(wrapped, result.output);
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
    for (const TaskRecipient &recipient : request.recipients) {
        if (recipients.Insert(NewSigRcp(recipient.thumbprint.toLatin1(), QByteArray())) != nullptr) {
            names << recipient.name;
        }
    }
    SsfString wrapped;
    int rc = WrapData(request.document, wrapped);
    request.document = QByteArray();
    SsfString enveloped;
    if (rc == SSF_API_OK) {
        rc = vl_envelope_wrapped(wrapped.Data(), wrapped.Length(), request.pabName, recipients.Handle(),
                                 enveloped);
    }
    wrapped.Clear();
    qsizetype index = 0;
    for (SigRcpSsfInfoList node = recipients.Handle(); node != nullptr; node = node->next, ++index) {
        const int code = node->ptrSigRcp != nullptr ? static_cast<int>(node->ptrSigRcp->uResult) : 0;
        result.records.append(RecordOutcome{index < names.size() ? names.at(index) : QString(), code});
    }
    result.code = rc;
    QString line = SsfResultText(rc);
    if (rc != SSF_API_OK) {
        line += QStringLiteral("\n");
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
    const QByteArray enveloped = Pkcs7ToDer(request.enveloped);
    request.enveloped = QByteArray();
    const TaskRecord signer(request.signer);
    int recipientResult = 0;
    int rc = signer.code;
    if (rc == SSF_API_OK) {
        SsfString wrapped;
        rc = vl_develop_wrapped(enveloped, signer.record.Get(), request.password, wrapped, recipientResult);
        if (rc == SSF_API_OK) {
            rc = UnwrapData(wrapped, result.output);
        }
    }
    result.code = rc;
    QString line = SsfResultText(rc);
    if (rc != SSF_API_OK) {
        result.output.clear();
        result.records.append(RecordOutcome{QString(), recipientResult});
        if (recipientResult != 0) {
            line += QStringLiteral("\n") + RecipientResultText(recipientResult);
        }
    }
    result.lines << line;
    return result;
}
