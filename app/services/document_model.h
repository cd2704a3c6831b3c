// The document model of signatures: a decoded signed document (SignedDocument), one signer with
// its CAdES attributes (SignerInfo), one RFC 3161 time stamp (TimestampInfo), one OCSP basic
// response (OCSPRespInfo), the COMMENT signed attribute, and the result records of one
// verification (VerifyResults), from which the signers of the result windows are decoded.
//
// Trust. Time stamps and OCSP responses are checked against the anchors of the toolkit's "Root"
// store (ssf_root_store) only; the certificates a signature carries (certValues) help to find and
// chain the TSA's and the responder's certificates but never become anchors.
//
// Certificates handed out (TSA, responder) are references of the object that holds them (taken
// with X509_up_ref, copies included), so they stay valid after the signer they came from is gone.
#ifndef VELUMARK_SERVICES_DOCUMENT_MODEL_H
#define VELUMARK_SERVICES_DOCUMENT_MODEL_H

#include "services/ssf_interface.h"

#include "base/kvt_ptr.h"

#include <openssl/asn1t.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// ---- COMMENT -----------------------------------------------------------------------------------

// The comment signed attribute (object identifier 1.3.6.1.4.1.311.2.1.120), read and never written:
//   COMMENT ::= SEQUENCE { comment BMPString, resource_id BMPString, signature_purpose BMPString }
typedef struct COMMENT_st {
    ASN1_BMPSTRING *comment;
    ASN1_BMPSTRING *resource_id;
    ASN1_BMPSTRING *signature_purpose;
} COMMENT;

DECLARE_ASN1_FUNCTIONS(COMMENT)

KVT_PTR_FREE(COMMENT, COMMENT_free)

// The object identifier of the COMMENT attribute.
extern const char *const kCommentAttributeOid;

// VL_ParseCOMMENT decodes the DER of a COMMENT (the caller frees it), or returns null with an ERROR
// record.
COMMENT *VL_ParseCOMMENT(const unsigned char *bytes, long length);

// ---- Time stamps -------------------------------------------------------------------------------

// One time-stamp token as the windows show it. A new one has empty texts, no certificate and is
// not valid.
class TimestampInfo
{
    Q_DECLARE_TR_FUNCTIONS(TimestampInfo)

  public:
    TimestampInfo() = default;
    ~TimestampInfo() = default;
    TimestampInfo(const TimestampInfo &other);
    TimestampInfo &operator=(const TimestampInfo &other);
    TimestampInfo(TimestampInfo &&other) noexcept = default;
    TimestampInfo &operator=(TimestampInfo &&other) noexcept = default;

    // Decode reads the token (borrowed; null counts as a token whose TSTInfo cannot be read) of
    // type SSF_TS_TYPE_SIGNATURE or SSF_TS_TYPE_ESC: serial, genTime, accuracy ("%1 sec",
    // "%1 msec" or "%1 mcsec" in the finest unit the token states; empty without one), policy, the
    // TSA certificate (the token's first certificate; when the token has no certificates field,
    // the one of certificates with the issuer and serial number of the token's signer) and the
    // toolkit's verdict (ssf_verify_TS_token through the table, with the "Root" anchors). False
    // with a log line, and nothing changed, when the TSTInfo cannot be read. The label is not set.
    bool Decode(PKCS7 *token, STACK_OF(X509) * certificates, int type);

    void SetLabel(const QString &text) { label = text; }
    QString GetLabel() const { return label; }
    QString GetSerial() const { return serial; }
    QString GetGenTime() const { return genTime; }
    QString GetAccuracy() const { return accuracy; }
    QString GetPolicy() const { return policy; }
    // The TSA certificate held by this object (null when none); X509_up_ref it to keep it longer.
    X509 *GetTSACertificate() const { return tsaCertificate.get(); }
    bool IsValid() const { return valid; }

  private:
    QString label;
    QString serial;
    QString genTime;
    QString accuracy;
    QString policy;
    kvt_ptr<X509> tsaCertificate;
    bool valid = false;
};

// ---- OCSP responses ----------------------------------------------------------------------------

// One OCSP basic response as the windows show it: its first single response's times and status,
// the responder certificate and whether the response's signature checks out. A new one has empty
// texts, no certificate and every flag false.
class OCSPRespInfo
{
  public:
    OCSPRespInfo() = default;
    ~OCSPRespInfo() = default;
    OCSPRespInfo(const OCSPRespInfo &other);
    OCSPRespInfo &operator=(const OCSPRespInfo &other);
    OCSPRespInfo(OCSPRespInfo &&other) noexcept = default;
    OCSPRespInfo &operator=(OCSPRespInfo &&other) noexcept = default;

    // Decode reads the response (borrowed): thisUpdate and nextUpdate of its first single
    // response, the responder certificate (the response's first certificate, else the one of
    // certificates its responder id names), the signature check (SSF_OCSP_basic_verify with
    // OCSP_NOCHECKS, certificates as helpers, the "Root" store as anchors) and whether the status
    // is good. False with an ERROR record, and nothing changed, for a null response or one without
    // single responses.
    bool Decode(OCSP_BASICRESP *response, STACK_OF(X509) * certificates);

    QString GetThisUpdate() const { return thisUpdate; }
    QString GetNextUpdate() const { return nextUpdate; }
    // The responder certificate held by this object (null when none).
    X509 *GetResponderCertificate() const { return responderCertificate.get(); }
    bool IsPresent() const { return present; }
    bool IsSignatureValid() const { return signatureValid; }
    bool IsCertStatusGood() const { return certStatusGood; }

  private:
    QString thisUpdate;
    QString nextUpdate;
    kvt_ptr<X509> responderCertificate;
    bool present = false;
    bool signatureValid = false;
    bool certStatusGood = false;
};

// ---- Verification results ----------------------------------------------------------------------

// The result records of one SsfVerify call, as copies that the object owns: the only records whose
// profile field is read as a verify-result profile (any other record, a signer's say, lacks the
// bytes behind its profile text). Each copy holds every field of its record and the SignerInfo
// behind the profile text, so the toolkit's list is freed on the thread that made it and only the
// copies travel to another. Move-only; the records live as long as the object.
class VerifyResults
{
  public:
    VerifyResults() = default;
    // Copies the records of list, the result list of one SsfVerify call (the list stays the
    // caller's).
    explicit VerifyResults(SigRcpSsfInfoList list);
    // Copies the records of results, the result list of one SsfVerify call, and frees the list.
    explicit VerifyResults(SsfSigRcpList &&results);

    int Count() const { return static_cast<int>(records.size()); }
    // The index-th record in list order (null outside 0..Count()-1).
    const SigRcpSsfInfo *At(int index) const;
    bool Contains(const SigRcpSsfInfo *record) const;

  private:
    // One record's bytes and the record that points into them.
    struct Record {
        QByteArray id;
        QByteArray reserved;
        QByteArray profile; // the profile text, its NUL, and what the toolkit put behind it
        QByteArray password;
        SigRcpSsfInfo record{};
    };
    std::vector<std::unique_ptr<Record>> records;
};

// ResultSignerName: the signer's name as the windows and reports give it: the common name read
// from the certificate a result record carries (DER in its password field); without one that
// decodes, the record's id text whole (a printed name is never split into fields). Text from
// outside: shown through DisplayText.
QString ResultSignerName(const SigRcpSsfInfo *record);

// ---- Signers -----------------------------------------------------------------------------------

// One signer of a signature with its time stamps and OCSP evidence. Not copied.
class SignerInfo
{
    Q_DECLARE_TR_FUNCTIONS(SignerInfo)

  public:
    SignerInfo() = default;
    ~SignerInfo() = default;
    SignerInfo(const SignerInfo &) = delete;
    SignerInfo &operator=(const SignerInfo &) = delete;

    // Decode reads a DER SignerInfo (exactly length bytes) and its unsigned attributes: the
    // signature time stamp ("Signature") and the ES-C time stamp ("Proof of authenticity"), each
    // listed even when it does not decode (a value that is not a SEQUENCE among them), with the
    // certValues certificates (GetCertValues) as helpers; the first OCSP response of the revocation
    // values. False with a log line when the bytes are no
    // SignerInfo (the signer is then empty).
    bool Decode(const unsigned char *der, int32_t length);
    // DecodeFromResult decodes the SignerInfo behind the verify-result profile of record, which
    // must be one of results; false for any other record, and when the profile's length field
    // points outside 32-bit lengths or the bytes are no SignerInfo of exactly that length.
    bool DecodeFromResult(const VerifyResults &results, const SigRcpSsfInfo *record);

    QList<TimestampInfo> GetTimestamps() const { return timestamps; }
    OCSPRespInfo GetOCSPRespInfo() const { return ocsp; }

    // GetAttributes sets the texts it finds (each output may be null): the signing time (local
    // time text), and the comment, resource id and signature purpose of the COMMENT attribute.
    // What the signer lacks leaves its output as it was.
    void GetAttributes(QString *signingTime, QString *comment, QString *resourceId,
                       QString *signaturePurpose) const;

    // Whether the signer has time stamps (signature or ES-C), certificate values, revocation
    // values; false without a signer.
    bool HasTimestamps() const;
    bool HasCertValues() const;
    bool HasRevocationValues() const;
    // GetCertValues returns a new stack (the caller frees it with its certificates) of the
    // certificate values read by the toolkit's reader (ssf_certificate_values), the one its
    // verification uses, or null when the signer has none or they do not decode there.
    STACK_OF(X509) * GetCertValues() const;
    // IsEnhanced: the toolkit's is_enhanced_signature in its attribute-only form (the signing
    // certificate attribute and the four reference and value attributes); false without a signer.
    bool IsEnhanced() const;

  private:
    kvt_ptr<PKCS7_SIGNER_INFO> signerInfo;
    QList<TimestampInfo> timestamps;
    OCSPRespInfo ocsp;
};

// ---- Signed documents --------------------------------------------------------------------------

// A decoded PKCS#7 signed document. Not copied.
class SignedDocument
{
  public:
    SignedDocument() = default;
    ~SignedDocument() = default;
    SignedDocument(const SignedDocument &) = delete;
    SignedDocument &operator=(const SignedDocument &) = delete;

    // Decode reads DER PKCS#7: 0, or -1 with a log line when it does not decode or is not signed
    // data (the document is then empty).
    int Decode(const QByteArray &bytes);
    // IsDetached: 1 when the document is signed data whose content is detached, else 0.
    int IsDetached() const;

  private:
    kvt_ptr<PKCS7> p7;
};

#endif
