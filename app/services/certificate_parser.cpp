/*
 * Turns a DER certificate, given as a pointer and length, into the texts shown for it. The
 * constructor keeps the pointer without copying the bytes, so they must stay valid until Parse has
 * run. Parse first clears every field, parses with VL_ParseX509, then fills version, serial,
 * validity, full names, common names, name lines and the sign-tool extension texts, and last keeps
 * the parsed X509 in certificate. A failed parse leaves all fields empty and certificate null,
 * never values from an earlier parse.
 */
#include "certificate_parser.h"

#include "services/app_utils.h"
#include "services/conversions.h"

#include "kvt_objects.h"
#include "kvt_v3_signt.h"
#include "trace_log.h"

#include <openssl/x509v3.h>

namespace
{

QString Utf8Text(const ASN1_STRING *value)
{
    // ASN1 string data is not NUL-terminated, so its length is passed explicitly.
    return QString::fromUtf8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                             ASN1_STRING_length(value));
}

// The first extension of that type, or null.
X509_EXTENSION *FirstExtension(const X509 *cert, int nid)
{
    // A start of -1 searches from the first extension; a result below 0 means none of that type.
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 ? X509_get_ext(cert, at) : nullptr;
}

// The issuerSignTool strings one per line; "error" when the value does not decode.
QString IssuerSignToolText(const X509_EXTENSION *ext)
{
    // The decoded stack of UTF-8 strings is freed by kvt_ptr; two tools "A" and "B" give the text
    // "A\nB".
    const kvt_ptr<SIGN_TOOL_DESCR> tools(static_cast<SIGN_TOOL_DESCR *>(kvt_sign_tool_ext_d2i(ext)));
    if (!tools) {
        return QStringLiteral("error");
    }
    QString text;
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(tools.get()); i++) {
        if (i > 0) {
            text += QLatin1Char('\n');
        }
        text += Utf8Text(sk_ASN1_UTF8STRING_value(tools.get(), i));
    }
    return text;
}

// The subjectSignTool string; "error" when the value does not decode.
QString SubjectSignToolText(const X509_EXTENSION *ext)
{
    // For this extension the same decoder yields a single UTF-8 string.
    const kvt_ptr<ASN1_STRING> tool(static_cast<ASN1_UTF8STRING *>(kvt_sign_tool_ext_d2i(ext)));
    return tool ? Utf8Text(tool.get()) : QStringLiteral("error");
}

qint64 SecondsOrZero(const ASN1_TIME *time)
{
    qint64 seconds = 0;
    // A time that does not convert gives 0 instead of failing Parse.
    return Asn1TimeToSeconds(time, &seconds) ? seconds : 0;
}

} // namespace

CertValidity::CertValidity(qint64 notBeforeSeconds, qint64 notAfterSeconds)
    : notBeforeText(FormatTime(notBeforeSeconds)), notAfterText(FormatTime(notAfterSeconds)),
      notBefore(notBeforeSeconds), notAfter(notAfterSeconds)
{
}

CertificateParser::CertificateParser(const unsigned char *derBytes, int32_t length)
    : derLength(length), der(derBytes)
{
}

bool CertificateParser::Parse()
{
    certificate.reset();
    version.clear();
    serial.clear();
    subject.clear();
    issuer.clear();
    subjectCommonName.clear();
    issuerCommonName.clear();
    subjectLines.clear();
    issuerLines.clear();
    validity = CertValidity();
    issuerSignTool.clear();
    subjectSignTool.clear();

    // On failure the cleared fields stay empty and certificate stays null.
    kvt_ptr<X509> cert(VL_ParseX509(der, derLength));
    if (!cert) {
        log_write("%s() : VL_ParseX509() failed", "CertificateParser::Parse");
        return false;
    }
    // A v1 certificate has no version field: its implicit version 0 is shown.
    const kvt_ptr<ASN1_INTEGER> versionNumber(ASN1_INTEGER_new());
    // The version number goes through an ASN1_INTEGER so it is formatted by the same hex rule as
    // the serial; if making or setting it fails, version stays empty.
    if (versionNumber && ASN1_INTEGER_set(versionNumber.get(), X509_get_version(cert.get())) == 1) {
        version = Asn1IntegerToHex(versionNumber.get());
    }
    serial = Asn1IntegerToHex(X509_get0_serialNumber(cert.get()));
    validity = CertValidity(SecondsOrZero(X509_get0_notBefore(cert.get())),
                            SecondsOrZero(X509_get0_notAfter(cert.get())));
    const X509_NAME *issuerName = X509_get_issuer_name(cert.get());
    const X509_NAME *subjectName = X509_get_subject_name(cert.get());
    issuer = X509NameToString(issuerName);
    subject = X509NameToString(subjectName);
    issuerCommonName = CommonNameOf(issuerName);
    subjectCommonName = CommonNameOf(subjectName);
    issuerLines = DistinguishedNameLines(issuerName);
    subjectLines = DistinguishedNameLines(subjectName);
    // Only the first extension of each sign-tool type is read.
    if (const X509_EXTENSION *ext = FirstExtension(cert.get(), KVT_NID_ISSUER_SIGN_TOOL)) {
        issuerSignTool = IssuerSignToolText(ext);
    }
    if (const X509_EXTENSION *ext = FirstExtension(cert.get(), KVT_NID_SUBJECT_SIGN_TOOL)) {
        subjectSignTool = SubjectSignToolText(ext);
    }
    // The certificate is kept only after every field is filled, so a non-null certificate means
    // the fields belong to it.
    certificate = std::move(cert);
    return true;
}
