/*
 * Reads a PKCS#7 signed document and, for each signer, the SignerInfo's attributes: timestamp
 * tokens, revocation values with an OCSP basic response, the signing time and a comment sequence
 * of three BMPStrings. SignerInfo::Decode parses the DER, then fills TimestampInfo and
 * OCSPRespInfo entries. It uses the certificates ssf_certificate_values reads from that SignerInfo
 * to find TSA and responder certificates, and anchors from ssf_root_store for the validity checks.
 * VerifyResults copies a linked list of verification records so that SignerInfo::DecodeFromResult
 * can later read the SignerInfo stored behind a record's profile text, accepting only records it
 * owns. Certificates kept by the info objects are extra references, so each copy frees only its
 * own.
 */
#include "document_model.h"

#include "services/app_utils.h"
#include "services/conversions.h"

#include "ssf_app.h"
#include "trace_log.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>

#include <limits>
#include <utility>

// Each of the three BMPStrings is required and must appear in this order; d2i_COMMENT refuses a
// sequence missing any of them.
ASN1_SEQUENCE(COMMENT) = {
    ASN1_SIMPLE(COMMENT, comment, ASN1_BMPSTRING),
    ASN1_SIMPLE(COMMENT, resource_id, ASN1_BMPSTRING),
    ASN1_SIMPLE(COMMENT, signature_purpose, ASN1_BMPSTRING),
} ASN1_SEQUENCE_END(COMMENT)

IMPLEMENT_ASN1_FUNCTIONS(COMMENT)

const char *const kCommentAttributeOid = "1.3.6.1.4.1.311.2.1.120";

namespace
{

// The bytes of an attribute value that is a SEQUENCE (the whole encoding), or null.
const ASN1_STRING *SequenceOf(const ASN1_TYPE *value)
{
    return value != nullptr && value->type == V_ASN1_SEQUENCE ? value->value.sequence : nullptr;
}

// The first value of the first unsigned attribute of that type, when it is a SEQUENCE.
const ASN1_STRING *UnsignedSequence(PKCS7_SIGNER_INFO *si, int nid)
{
    return si != nullptr ? SequenceOf(PKCS7_get_attribute(si, nid)) : nullptr;
}

QString AccuracyText(const TS_ACCURACY *accuracy)
{
    if (accuracy == nullptr) {
        return QString();
    }
    // Absent accuracy fields read as 0 through Asn1IntegerToInt.
    const qint64 s = Asn1IntegerToInt(TS_ACCURACY_get_seconds(accuracy));
    const qint64 m = Asn1IntegerToInt(TS_ACCURACY_get_millis(accuracy));
    const qint64 u = Asn1IntegerToInt(TS_ACCURACY_get_micros(accuracy));
    // The finest nonzero unit is chosen: seconds 1, millis 500, micros 20 give "1500020 mcsec";
    // without micros they give "1500 msec"; all zero gives an empty text.
    if (u != 0) {
        return QCoreApplication::translate("TimestampInfo", "%1 mcsec").arg(s * 1000000 + m * 1000 + u);
    }
    if (m != 0) {
        return QCoreApplication::translate("TimestampInfo", "%1 msec").arg(s * 1000 + m);
    }
    if (s != 0) {
        return QCoreApplication::translate("TimestampInfo", "%1 sec").arg(s);
    }
    return QString();
}

// The TSA certificate of a token: its first certificate when it has a certificates field (none
// when that is empty), else the certificate with its signer's issuer and serial number.
X509 *TokenCertificate(PKCS7 *token, STACK_OF(X509) * certificates)
{
    if (!PKCS7_type_is_signed(token) || token->d.sign == nullptr) {
        return nullptr;
    }
    // The certificate is read straight from the token's signed content, without the caller's
    // certificates.
    if (token->d.sign->cert != nullptr) {
        return sk_X509_num(token->d.sign->cert) > 0 ? sk_X509_value(token->d.sign->cert, 0) : nullptr;
    }
    // Only the token's first signer info is used for the issuer-and-serial search.
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
    if (si == nullptr || si->issuer_and_serial == nullptr || certificates == nullptr) {
        return nullptr;
    }
    return X509_find_by_issuer_and_serial(certificates, si->issuer_and_serial->issuer,
                                          si->issuer_and_serial->serial);
}

// A reference of cert for an owner (null for null).
kvt_ptr<X509> Reference(X509 *cert)
{
    // The extra reference lets the returned owner free its own copy while the stack or token keeps
    // its own; a failed up-ref gives null.
    return kvt_ptr<X509>(cert != nullptr && X509_up_ref(cert) == 1 ? cert : nullptr);
}

PKCS7_SIGNER_INFO *ParseSignerInfo(const unsigned char *der, int32_t length)
{
    const unsigned char *p = der;
    // d2i advances p past the bytes it consumed, which the trailing-byte check below relies on;
    // the caller owns the result.
    kvt_ptr<PKCS7_SIGNER_INFO> si(der != nullptr && length > 0 ? d2i_PKCS7_SIGNER_INFO(nullptr, &p, length)
                                                               : nullptr);
    // Trailing bytes mean the length was not that of a SignerInfo.
    if (si && p != der + length) {
        si.reset();
    }
    if (!si) {
        log_error("%s() : d2i_PKCS7_SIGNER_INFO() failed", "VL_ParsePKCS7_SIGNER_INFO");
    }
    return si.release();
}

REVOCATION_VALUES *ParseRevocationValues(const ASN1_STRING *value)
{
    const unsigned char *p = ASN1_STRING_get0_data(value);
    // Decoder errors are left queued for log_crypto_errors to print; the caller owns the result.
    REVOCATION_VALUES *values = d2i_REVOCATION_VALUES(nullptr, &p, ASN1_STRING_length(value));
    if (values == nullptr) {
        log_error("%s() : d2i_REVOCATION_VALUES() failed", "VL_ParseREVOCATION_VALUES");
        log_crypto_errors();
    }
    return values;
}

} // namespace

COMMENT *VL_ParseCOMMENT(const unsigned char *bytes, long length)
{
    const unsigned char *p = bytes;
    COMMENT *comment = bytes != nullptr && length > 0 ? d2i_COMMENT(nullptr, &p, length) : nullptr;
    if (comment == nullptr) {
        log_error("%s() : d2i_COMMENT() failed", "VL_ParseCOMMENT");
        // The error queue is cleared so that a comment that does not decode leaves nothing behind
        // for later error reports.
        ERR_clear_error();
    }
    return comment;
}

// ---- TimestampInfo -----------------------------------------------------------------------------

TimestampInfo::TimestampInfo(const TimestampInfo &other)
    : label(other.label), serial(other.serial), genTime(other.genTime), accuracy(other.accuracy),
      policy(other.policy), tsaCertificate(Reference(other.tsaCertificate.get())), valid(other.valid)
{
}

TimestampInfo &TimestampInfo::operator=(const TimestampInfo &other)
{
    if (this != &other) {
        // The copy is built first, taking its certificate reference, before the move replaces this
        // object's fields.
        TimestampInfo copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool TimestampInfo::Decode(PKCS7 *token, STACK_OF(X509) * certificates, int type)
{
    // Nothing is written before this check, so on false every field keeps its previous value.
    const kvt_ptr<TS_TST_INFO> tst(
        token != nullptr && PKCS7_type_is_signed(token) ? PKCS7_to_TS_TST_INFO(token) : nullptr);
    if (!tst) {
        log_write("%s() 1 : PKCS7_to_TS_TST_INFO() failed", "TimestampInfo::Decode");
        ERR_clear_error();
        return false;
    }
    serial = Asn1IntegerToHex(TS_TST_INFO_get_serial(tst.get()));
    genTime = Asn1TimeToText(TS_TST_INFO_get_time(tst.get()));
    char text[200] = {};
    // OBJ_obj2txt gives a short name when one is known, else dotted text; text longer than the
    // buffer is cut off.
    policy = OBJ_obj2txt(text, sizeof text, TS_TST_INFO_get_policy_id(tst.get()), 0) > 0
                 ? QString::fromLatin1(text)
                 : QString();
    accuracy = AccuracyText(TS_TST_INFO_get_accuracy(tst.get()));
    // TokenCertificate lends a pointer; Reference takes a reference of its own so it outlives the
    // token.
    tsaCertificate = Reference(TokenCertificate(token, certificates));

    // When the verify function is not available, no anchors are fetched and valid stays false.
    const auto verify = SsfApi().ssf_verify_TS_token;
    const kvt_ptr<X509_STORE> anchors(verify != nullptr ? ssf_root_store() : nullptr);
    // Decode returns true even when verification fails; valid alone carries the outcome.
    valid = anchors && verify(token, tst.get(), nullptr, anchors.get(), type, nullptr, nullptr) == 0;
    return true;
}

// ---- OCSPRespInfo ------------------------------------------------------------------------------

OCSPRespInfo::OCSPRespInfo(const OCSPRespInfo &other)
    : thisUpdate(other.thisUpdate), nextUpdate(other.nextUpdate),
      responderCertificate(Reference(other.responderCertificate.get())), present(other.present),
      signatureValid(other.signatureValid), certStatusGood(other.certStatusGood)
{
}

OCSPRespInfo &OCSPRespInfo::operator=(const OCSPRespInfo &other)
{
    if (this != &other) {
        OCSPRespInfo copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool OCSPRespInfo::Decode(OCSP_BASICRESP *response, STACK_OF(X509) * certificates)
{
    static const char *const func = "OCSPRespInfo::Decode";
    if (response == nullptr) {
        log_error("%s() : br is NULL", func);
        return false;
    }
    // Only the first single response is read.
    OCSP_SINGLERESP *single = OCSP_resp_get0(response, 0);
    if (single == nullptr) {
        log_error("%s() : br has no single response", func);
        return false;
    }
    int reason = 0;
    ASN1_GENERALIZEDTIME *revoked = nullptr;
    ASN1_GENERALIZEDTIME *thisUpd = nullptr;
    ASN1_GENERALIZEDTIME *nextUpd = nullptr;
    const int status = OCSP_single_get0_status(single, &reason, &revoked, &thisUpd, &nextUpd);
    // present is set once a single response exists, even when its times do not convert.
    present = true;
    thisUpdate = Asn1TimeToText(thisUpd);
    nextUpdate = Asn1TimeToText(nextUpd);

    const STACK_OF(X509) *carried = OCSP_resp_get0_certs(response);
    // A certificate carried in the response is preferred, and only the first one is taken;
    // otherwise the responder id is looked up among the signer's certificates.
    responderCertificate =
        Reference(sk_X509_num(carried) > 0 ? sk_X509_value(carried, 0)
                                           : FindResponderCertificate(response, certificates));

    // The signature's own certificates only help to chain the responder: anchors come from "Root".
    const kvt_ptr<X509_STORE> anchors(ssf_root_store());
    signatureValid =
        anchors && SSF_OCSP_basic_verify(nullptr, response, certificates, anchors.get(), OCSP_NOCHECKS) > 0;
    // Only a good status counts, so revoked and unknown both give false.
    certStatusGood = status == V_OCSP_CERTSTATUS_GOOD;
    return true;
}

// ---- VerifyResults -----------------------------------------------------------------------------

namespace
{

// A copy of length bytes at data; none (and a null field in the copy) for null data.
QByteArray RecordBytes(const char *data, int64_t length)
{
    // Field bytes are copied by length, so they need no terminating NUL.
    return data != nullptr && length > 0 ? QByteArray(data, static_cast<qsizetype>(length)) : QByteArray();
}

char *FieldOf(QByteArray &copy, const char *original)
{
    // The copied record's field points into the QByteArray's own buffer; each Record sits behind a
    // unique_ptr, so growing the vector never moves these buffers.
    return original != nullptr ? copy.data() : nullptr;
}

// A verify result keeps behind its profile text and the text's NUL the SignerInfo's length (32-bit
// little-endian), then the SignerInfo: that length, for a record that has a profile.
uint32_t SignerInfoLength(const SigRcpSsfInfo *record)
{
    const auto *bytes =
        reinterpret_cast<const unsigned char *>(record->strSigRcpProfile) + record->strSigRcpProfileL + 1;
    // For profile "abc" (length 3), the bytes after the NUL, 10 00 00 00, read as 16.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The profile's bytes with the NUL, the length and the SignerInfo behind its text.
int64_t ProfileExtent(const SigRcpSsfInfo *record)
{
    const int32_t p = record->strSigRcpProfileL;
    if (record->strSigRcpProfile == nullptr || p < 0) {
        return 0;
    }
    // The same example gives 3 + 1 + 4 + 16 = 24 bytes, so the copied profile carries the
    // SignerInfo with it.
    return static_cast<int64_t>(p) + 1 + 4 + static_cast<int64_t>(SignerInfoLength(record));
}

} // namespace

QString ResultSignerName(const SigRcpSsfInfo *record)
{
    if (record == nullptr) {
        return QString();
    }
    // A DER certificate in the password field wins, and the name is its subject's common name.
    if (record->strSigRcpPassword != nullptr && record->strSigRcpPasswordL > 0) {
        const auto *der = reinterpret_cast<const unsigned char *>(record->strSigRcpPassword);
        const kvt_ptr<X509> cert(d2i_X509(nullptr, &der, record->strSigRcpPasswordL));
        if (cert) {
            return CommonNameOf(X509_get_subject_name(cert.get()));
        }
        // The error queue is cleared so that a field that is not a certificate leaves no errors
        // for later reports.
        ERR_clear_error();
    }
    if (record->strSigRcpId == nullptr || record->strSigRcpIdL <= 0) {
        return QString();
    }
    return QString::fromUtf8(record->strSigRcpId, static_cast<qsizetype>(record->strSigRcpIdL));
}

VerifyResults::VerifyResults(SigRcpSsfInfoList list)
{
    // Null entries are skipped, so At's indexes can differ from positions in the source list.
    for (SigRcpSsfInfoList item = list; item != nullptr; item = item->next) {
        const SigRcpSsfInfo *from = item->ptrSigRcp;
        if (from == nullptr) {
            continue;
        }
        auto copy = std::make_unique<Record>();
        copy->id = RecordBytes(from->strSigRcpId, from->strSigRcpIdL);
        copy->reserved = RecordBytes(from->strSigRcpReserved, from->strSigRcpReservedL);
        copy->profile = RecordBytes(from->strSigRcpProfile, ProfileExtent(from));
        copy->password = RecordBytes(from->strSigRcpPassword, from->strSigRcpPasswordL);
        // Every pointer in the copied record refers to this object's own bytes, while the lengths
        // are copied as they are.
        SigRcpSsfInfo &record = copy->record;
        record.strSigRcpId = FieldOf(copy->id, from->strSigRcpId);
        record.strSigRcpIdL = from->strSigRcpIdL;
        record.strSigRcpReserved = FieldOf(copy->reserved, from->strSigRcpReserved);
        record.strSigRcpReservedL = from->strSigRcpReservedL;
        record.strSigRcpProfile = FieldOf(copy->profile, from->strSigRcpProfile);
        record.strSigRcpProfileL = from->strSigRcpProfileL;
        record.strSigRcpPassword = FieldOf(copy->password, from->strSigRcpPassword);
        record.strSigRcpPasswordL = from->strSigRcpPasswordL;
        record.uResult = from->uResult;
        records.push_back(std::move(copy));
    }
}

VerifyResults::VerifyResults(SsfSigRcpList &&results) : VerifyResults(results.Handle())
{
    // results is cleared only after the delegated constructor has copied every record.
    results.Clear();
}

const SigRcpSsfInfo *VerifyResults::At(int index) const
{
    return index >= 0 && index < Count() ? &records[static_cast<size_t>(index)]->record : nullptr;
}

bool VerifyResults::Contains(const SigRcpSsfInfo *record) const
{
    // Identity is by address: only records handed out by this object's At pass, whatever their
    // content.
    for (const std::unique_ptr<Record> &copy : records) {
        if (&copy->record == record) {
            return true;
        }
    }
    return false;
}

// ---- SignerInfo --------------------------------------------------------------------------------

bool SignerInfo::Decode(const unsigned char *der, int32_t length)
{
    // State is reset first, so a failed decode leaves no timestamps or OCSP data from an earlier
    // call.
    signerInfo.reset(ParseSignerInfo(der, length));
    timestamps.clear();
    ocsp = OCSPRespInfo();
    if (!signerInfo) {
        log_write("%s() 1 : VL_ParsePKCS7_SIGNER_INFO() failed", "SignerInfo::Decode");
        log_crypto_errors();
        return false;
    }
    PKCS7_SIGNER_INFO *si = signerInfo.get();
    // Read as verification reads them, so that no certificate helps here that verification refuses.
    const kvt_ptr<STACK_OF(X509)> certificates(ssf_certificate_values(si));

    // Labels are marked for translation here and translated with tr when each entry is filled.
    const struct {
        int nid;
        int type;
        const char *label;
    } stamps[] = {
        {NID_id_smime_aa_timeStampToken, SSF_TS_TYPE_SIGNATURE, QT_TR_NOOP("Signature")},
        {NID_id_smime_aa_ets_escTimeStamp, SSF_TS_TYPE_ESC, QT_TR_NOOP("Proof of authenticity")},
    };
    for (const auto &stamp : stamps) {
        const ASN1_TYPE *attribute = PKCS7_get_attribute(si, stamp.nid);
        if (attribute == nullptr) {
            continue;
        }
        // A value of another type than SEQUENCE is a token that does not decode: listed as such.
        const ASN1_STRING *value = SequenceOf(attribute);
        // A token that does not decode still gets an entry with its label, so the list has one
        // entry for each timestamp attribute present.
        const kvt_ptr<PKCS7> token(
            value != nullptr ? VL_ParseP7(ASN1_STRING_get0_data(value), ASN1_STRING_length(value)) : nullptr);
        TimestampInfo info;
        // Decode's result is not needed: a failed entry keeps the default fields and valid stays
        // false.
        info.Decode(token.get(), certificates.get(), stamp.type);
        info.SetLabel(tr(stamp.label));
        timestamps.append(std::move(info));
    }

    const ASN1_STRING *revocation = UnsignedSequence(si, NID_id_smime_aa_ets_revocationValues);
    const kvt_ptr<REVOCATION_VALUES> values(revocation != nullptr ? ParseRevocationValues(revocation)
                                                                  : nullptr);
    // Only the first OCSP basic response is used; an empty list gives null, Decode refuses it, and
    // ocsp keeps its reset value.
    if (values) {
        OCSPRespInfo info;
        if (info.Decode(sk_OCSP_BASICRESP_value(values->ocspVals, 0), certificates.get())) {
            ocsp = std::move(info);
        }
    }
    // true once the SignerInfo itself decodes, whatever its attributes hold.
    return true;
}

bool SignerInfo::DecodeFromResult(const VerifyResults &results, const SigRcpSsfInfo *record)
{
    static const char *const func = "SignerInfo::DecodeFromResult";
    // Only a record owned by results is read, so the bytes behind its profile are known to be the
    // copied extent.
    if (!results.Contains(record)) {
        log_error("%s() : the record is not a verification result", func);
        return false;
    }
    const int32_t p = record->strSigRcpProfileL;
    if (record->strSigRcpProfile == nullptr || p < 0) {
        log_error("%s() : the record has no profile", func);
        return false;
    }
    const uint32_t n = SignerInfoLength(record);
    // The SignerInfo starts after the NUL and the 4-byte length (p + 5); this bound keeps p + 5 +
    // n within int32. For p = 3 and n = 16, Decode reads 16 bytes from offset 8.
    if (static_cast<int64_t>(n) > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) - p - 5) {
        log_error("%s() : signer info length %u out of range", func, n);
        return false;
    }
    return Decode(reinterpret_cast<const unsigned char *>(record->strSigRcpProfile) + p + 5,
                  static_cast<int32_t>(n));
}

void SignerInfo::GetAttributes(QString *signingTime, QString *comment, QString *resourceId,
                               QString *signaturePurpose) const
{
    PKCS7_SIGNER_INFO *si = signerInfo.get();
    if (si == nullptr) {
        return;
    }
    // Outputs whose attribute is absent, not a SEQUENCE or not decodable are left unchanged, so
    // callers must preset them.
    if (const ASN1_STRING *value = SequenceOf(GetSignedAttributeByOid(si, kCommentAttributeOid))) {
        const kvt_ptr<COMMENT> parsed(
            VL_ParseCOMMENT(ASN1_STRING_get0_data(value), ASN1_STRING_length(value)));
        if (parsed) {
            const std::pair<QString *, const ASN1_BMPSTRING *> fields[] = {
                {comment, parsed->comment},
                {resourceId, parsed->resource_id},
                {signaturePurpose, parsed->signature_purpose},
            };
            for (const auto &field : fields) {
                // A null output pointer skips that field, so callers ask only for what they need.
                if (field.first != nullptr) {
                    *field.first = BmpStringToQString(field.second);
                }
            }
        }
    }
    const ASN1_TYPE *time = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
    if (time != nullptr && signingTime != nullptr) {
        // A signingTime of any other type sets an empty text rather than leaving the output
        // unchanged.
        const bool isTime = time->type == V_ASN1_UTCTIME || time->type == V_ASN1_GENERALIZEDTIME;
        *signingTime = Asn1TimeToText(isTime ? time->value.asn1_string : nullptr);
    }
}

bool SignerInfo::HasTimestamps() const
{
    // Presence checks only: the attributes' values are not decoded here.
    return signerInfo && (PKCS7_get_attribute(signerInfo.get(), NID_id_smime_aa_timeStampToken) != nullptr ||
                          PKCS7_get_attribute(signerInfo.get(), NID_id_smime_aa_ets_escTimeStamp) != nullptr);
}

bool SignerInfo::HasCertValues() const
{
    return signerInfo && PKCS7_get_attribute(signerInfo.get(), NID_id_smime_aa_ets_certValues) != nullptr;
}

bool SignerInfo::HasRevocationValues() const
{
    return signerInfo &&
           PKCS7_get_attribute(signerInfo.get(), NID_id_smime_aa_ets_revocationValues) != nullptr;
}

STACK_OF(X509) * SignerInfo::GetCertValues() const
{
    // The caller owns the returned stack, as Decode's own kvt_ptr shows for the same call.
    return signerInfo ? ssf_certificate_values(signerInfo.get()) : nullptr;
}

bool SignerInfo::IsEnhanced() const
{
    return signerInfo && is_enhanced_signature(signerInfo.get(), 1) != 0;
}

// ---- SignedDocument ----------------------------------------------------------------------------

int SignedDocument::Decode(const QByteArray &bytes)
{
    static const char *const func = "SignedDocument::Decode";
    // VL_ParseP7 chooses the format itself; on failure p7 stays null and -1 is returned.
    p7.reset(VL_ParseP7(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size()));
    if (!p7) {
        log_write("%s() : d2i_PKCS7() failed", func);
        log_crypto_errors();
        return -1;
    }
    if (!PKCS7_type_is_signed(p7.get())) {
        log_write("%s() : PKCS7 is not a signed document", func);
        // A non-signed content type is dropped, so later calls see no document at all.
        p7.reset();
        return -1;
    }
    return 0;
}

int SignedDocument::IsDetached() const
{
    // 1 only for a decoded signed document without embedded content; 0 otherwise, including before
    // Decode.
    return p7 && PKCS7_type_is_signed(p7.get()) && PKCS7_get_detached(p7.get()) != 0 ? 1 : 0;
}
