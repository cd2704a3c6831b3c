// One certificate as the windows show it: serial number, version, issuer and subject texts, the
// validity bounds as texts and times, and the Russian sign-tool extensions (subjectSignTool,
// issuerSignTool).
#ifndef VELUMARK_SERVICES_CERTIFICATE_PARSER_H
#define VELUMARK_SERVICES_CERTIFICATE_PARSER_H

#include "base/kvt_ptr.h"

#include <openssl/x509.h>

#include <QString>
#include <QStringList>

#include <cstdint>

// The validity bounds: texts in local time ("dd.MM.yyyy hh:mm:ss", FormatTime) and seconds since
// 1970-01-01 UTC (0 for a bound that is neither a valid UTCTime nor a valid GeneralizedTime).
class CertValidity
{
  public:
    CertValidity() = default;
    CertValidity(qint64 notBefore, qint64 notAfter);

    QString GetNotBeforeText() const { return notBeforeText; }
    QString GetNotAfterText() const { return notAfterText; }
    qint64 GetNotBefore() const { return notBefore; }
    qint64 GetNotAfter() const { return notAfter; }

  private:
    QString notBeforeText;
    QString notAfterText;
    qint64 notBefore = 0;
    qint64 notAfter = 0;
};

// The parser of one certificate's DER (or PEM) bytes. The bytes are borrowed, not copied: the
// parser must not outlive them. Every text is empty until Parse succeeds.
class CertificateParser
{
  public:
    CertificateParser(const unsigned char *der, int32_t length);
    virtual ~CertificateParser() = default;
    CertificateParser(const CertificateParser &) = delete;
    CertificateParser &operator=(const CertificateParser &) = delete;

    // Parse decodes the bytes (VL_ParseX509: PEM or DER by the first byte) and fills the texts:
    // true, or false with a log line, empty texts and no certificate.
    // Without sign-tool extensions their texts are empty; an extension that does not decode gives
    // "error"; the issuerSignTool strings are joined with "\n".
    bool Parse();

    // The version as Asn1IntegerToHex writes it ("02" for v3, "0" for v1) and the serial number in
    // upper-case hexadecimal.
    QString GetVersion() const { return version; }
    QString GetSerial() const { return serial; }
    // The printed names (X509NameToString) and, read from the names' entries, their common names
    // (CommonNameOf) and components one per line (DistinguishedNameLines). Texts from outside:
    // the windows show them through DisplayText.
    QString GetSubject() const { return subject; }
    QString GetIssuer() const { return issuer; }
    QString GetSubjectCommonName() const { return subjectCommonName; }
    QString GetIssuerCommonName() const { return issuerCommonName; }
    QStringList GetSubjectLines() const { return subjectLines; }
    QStringList GetIssuerLines() const { return issuerLines; }
    CertValidity GetValidity() const { return validity; }
    QString GetIssuerSignTool() const { return issuerSignTool; }
    QString GetSubjectSignTool() const { return subjectSignTool; }
    // The parsed certificate (owned by the parser), or null before a successful Parse.
    X509 *GetCertificate() const { return certificate.get(); }

  private:
    kvt_ptr<X509> certificate;
    int32_t derLength = 0;
    const unsigned char *der = nullptr;
    QString version;
    QString serial;
    QString subject;
    QString issuer;
    QString subjectCommonName;
    QString issuerCommonName;
    QStringList subjectLines;
    QStringList issuerLines;
    CertValidity validity;
    QString issuerSignTool;
    QString subjectSignTool;
};

#endif
