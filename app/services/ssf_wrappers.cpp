/*
 * Wraps the toolkit's signing, verifying, enveloping and decrypting entry points for one file each
 * and maps result codes to translated texts. Content passes through WrapAsData before SsfSign or
 * SsfEnvelope, and comes back through UnwrapData after SsfVerify or SsfDevelope. Each output
 * SsfString is toolkit-owned once its DataOut and LengthOut are passed. vl_develop_wrapped first
 * tries the caller's record, then walks the message's recipients with CryptoAPI, building a record
 * per certificate found in "My" and trying SsfDevelope with it until one succeeds or a failure
 * other than a recoverable one stops the search.
 */
#include "ssf_wrappers.h"

#include "services/app_utils.h"

#include "base/kvt_ptr.h"
#include "trace_log.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt_msg.h"

#include <QCoreApplication>

#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace
{

// Every name is passed with an explicit length from TextLength, so the toolkit is never asked to
// find a terminating NUL.
const char kPkcs7[] = "PKCS7";
const char kPkcs7Cades[] = "PKCS7_CADES";
const char kPkcs7Any[] = "PKCS7_ANY";
const char kHashName[] = "GOST-R-34.11-94";
const char kCipherName[] = "GOST-28147-89";
const char kMyStore[] = "My";

// The length of a text constant without its NUL.
template <size_t N> constexpr int32_t TextLength(const char (&)[N])
{
    // N counts the NUL: "PKCS7" is a char[6], so its length is 5.
    return static_cast<int32_t>(N - 1);
}

const unsigned char *Bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// The toolkit takes 32-bit lengths; larger data never reaches it (the program
// reads no larger file).
bool Fits(const QByteArray &data)
{
    return data.size() <= std::numeric_limits<int32_t>::max();
}

int32_t Length(const QByteArray &data)
{
    // Callers check Fits first, so the cast keeps the value.
    return static_cast<int32_t>(data.size());
}

// Whether wrapped is PKCS#7 data with empty content (what SsfDecode refuses to unwrap).
bool IsEmptyData(const SsfString &wrapped)
{
    // Far more than the 17 bytes of empty data: nothing larger is looked at.
    constexpr int32_t kMostBytes = 64;
    if (wrapped.Length() <= 0 || wrapped.Length() > kMostBytes) {
        return false;
    }
    // d2i_PKCS7 advances the pointer it is given, so a copy is passed and wrapped's own data
    // pointer stays put.
    const unsigned char *p = wrapped.Data();
    const kvt_ptr<PKCS7> p7(d2i_PKCS7(nullptr, &p, wrapped.Length()));
    // A data object with no octet string at all counts as empty, just as one whose octet string
    // has zero length does.
    return p7 && PKCS7_type_is_data(p7.get()) &&
           (p7->d.data == nullptr || ASN1_STRING_length(p7->d.data) == 0);
}

} // namespace

int WrapAsData(const QByteArray &data, SsfString &wrapped)
{
    // Clearing first means every failure below leaves wrapped empty.
    wrapped.Clear();
    if (!Fits(data)) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // Only non-empty data goes to SsfEncode; the toolkit refuses zero-length input, so empty data
    // is built here.
    if (!data.isEmpty()) {
        return SsfApi().SsfEncode(kPkcs7, TextLength(kPkcs7), Bytes(data), Length(data), wrapped.DataOut(),
                                  wrapped.LengthOut());
    }
    const kvt_ptr<PKCS7> p7(PKCS7_new());
    unsigned char *der = nullptr;
    // Setting the type to data gives an empty octet string; i2d_PKCS7 with a null buffer allocates
    // der with OpenSSL's allocator. A null PKCS7_new or a failed type setting yields -1, taking
    // the failure branch.
    const int length = p7 && PKCS7_set_type(p7.get(), NID_pkcs7_data) == 1 ? i2d_PKCS7(p7.get(), &der) : -1;
    if (length <= 0) {
        return SSF_API_ENCODE_FAILED;
    }
    // The bytes are copied into a program-owned string so that der, from OpenSSL's allocator, can
    // be freed right after.
    wrapped = SsfString(der, length);
    OPENSSL_free(der);
    // An empty copy after a positive DER length can only mean the copy failed, so it is reported
    // as a memory shortage.
    return wrapped.Length() > 0 ? SSF_API_OK : SSF_API_INSUFFICIENT_MEMORY;
}

int UnwrapData(SsfString &wrapped, SsfString &content)
{
    content.Clear();
    // Empty data is answered here because SsfDecode would refuse it; content stays empty and the
    // call succeeds.
    if (IsEmptyData(wrapped)) {
        // wrapped is released on both paths, so the caller's input is always consumed once read.
        wrapped.Clear();
        return SSF_API_OK;
    }
    const int rc = SsfApi().SsfDecode(kPkcs7, TextLength(kPkcs7), wrapped.Data(), wrapped.Length(),
                                      content.DataOut(), content.LengthOut());
    wrapped.Clear();
    return rc;
}

int vl_sign(bool enhanced, int bIncCerts, int bDetached, const QByteArray &data, SigRcpSsfInfoList signers,
            SsfString &signedData)
{
    signedData.Clear();
    // The local wrapping lives until return, so SsfSign reads its bytes and they are released
    // afterwards.
    SsfString wrapped;
    const int rc = WrapAsData(data, wrapped);
    if (rc != SSF_API_OK) {
        return rc;
    }
    return vl_sign_wrapped(enhanced, bIncCerts, bDetached, wrapped.Data(), wrapped.Length(), signers,
                           signedData);
}

int vl_sign_wrapped(bool enhanced, int bIncCerts, int bDetached, const unsigned char *wrapped,
                    int32_t wrappedLength, SigRcpSsfInfoList signers, SsfString &signedData)
{
    // The flags are narrowed to 0 or 1, so any non-zero int asks for certificates or a detached
    // signature. No Fits check is needed since the length is already 32-bit.
    return SsfApi().SsfSign(enhanced ? kPkcs7Cades : kPkcs7,
                            enhanced ? TextLength(kPkcs7Cades) : TextLength(kPkcs7), kHashName,
                            TextLength(kHashName), static_cast<unsigned char>(bIncCerts != 0),
                            static_cast<unsigned char>(bDetached != 0), wrapped, wrappedLength, signers,
                            signedData.DataOut(), signedData.LengthOut());
}

int vl_add_sign(bool enhanced, int bIncCerts, const QByteArray &signedData, SigRcpSsfInfo *signer,
                SsfString &updatedSignedData)
{
    updatedSignedData.Clear();
    if (!Fits(signedData)) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // The null pointer and zero length pass no further bytes, so the toolkit works only on the
    // signed data given.
    return SsfApi().SsfAddSign(
        enhanced ? kPkcs7Cades : kPkcs7, enhanced ? TextLength(kPkcs7Cades) : TextLength(kPkcs7), kHashName,
        TextLength(kHashName), static_cast<unsigned char>(bIncCerts != 0), Bytes(signedData),
        Length(signedData), nullptr, 0, signer, updatedSignedData.DataOut(), updatedSignedData.LengthOut());
}

int vl_verify_one_level(int bUseCerts, const SsfString &signedData, const SsfString &detachedContent,
                        const QString &pabName, const kvt_secret &pabPassword, SsfSigRcpList &results,
                        SsfString &content)
{
    content.Clear();
    SsfString wrapped;
    // The verification code is kept while the content is unwrapped anyway, so a failed
    // verification still yields its content.
    int rc = vl_verify_wrapped(bUseCerts, signedData.Data(), signedData.Length(), detachedContent.Data(),
                               detachedContent.Length(), pabName, pabPassword, results, wrapped);
    const int decoded = UnwrapData(wrapped, content);
    if (decoded != SSF_API_OK) {
        log_write("%s() : Error: failed to decode output data: decode_rc = %d", "vl_verify_one_level",
                  decoded);
        // The decode failure replaces only success: rc 5 with a failed unwrap stays 5, while rc 0
        // becomes SSF_API_DECODE_FAILED.
        if (rc == SSF_API_OK) {
            rc = SSF_API_DECODE_FAILED;
        }
    }
    return rc;
}

int vl_verify_wrapped(int bUseCerts, const unsigned char *signedData, int32_t signedLength,
                      const unsigned char *detachedContent, int32_t detachedLength, const QString &pabName,
                      const kvt_secret &pabPassword, SsfSigRcpList &results, SsfString &wrappedContent)
{
    // pab is a local so its bytes outlive the SsfVerify call that points at them.
    const QByteArray pab = pabName.toUtf8();
    // results is passed by handle address, so the toolkit appends one record per signer to the
    // caller's list.
    return SsfApi().SsfVerify(kPkcs7Any, TextLength(kPkcs7Any), static_cast<unsigned char>(bUseCerts != 0),
                              signedData, signedLength, detachedContent, detachedLength, pab.constData(),
                              Length(pab), pabPassword.c_str(), static_cast<int32_t>(pabPassword.size()),
                              results.HandlePtr(), wrappedContent.DataOut(), wrappedContent.LengthOut());
}

int vl_envelope(const QByteArray &data, const QString &pabName, SigRcpSsfInfoList recipients,
                SsfString &envelopedData)
{
    envelopedData.Clear();
    SsfString wrapped;
    const int rc = WrapAsData(data, wrapped);
    if (rc != SSF_API_OK) {
        return rc;
    }
    return vl_envelope_wrapped(wrapped.Data(), wrapped.Length(), pabName, recipients, envelopedData);
}

int vl_envelope_wrapped(const unsigned char *wrapped, int32_t wrappedLength, const QString &pabName,
                        SigRcpSsfInfoList recipients, SsfString &envelopedData)
{
    const QByteArray pab = pabName.toUtf8();
    // The recipients' certificates are looked up in the named address book; the empty text with
    // length 0 passes nothing for the argument after it.
    return SsfApi().SsfEnvelope(kPkcs7, TextLength(kPkcs7), kCipherName, TextLength(kCipherName), wrapped,
                                wrappedLength, pab.constData(), Length(pab), "", 0, recipients,
                                envelopedData.DataOut(), envelopedData.LengthOut());
}

int vl_develope_for_recipient(const QByteArray &envelopedData, const kvt_secret &password,
                              SigRcpSsfInfo *recipient, SsfString &content)
{
    content.Clear();
    // Both lengths are checked before the loan, so an oversized input returns without touching the
    // record.
    if (!Fits(envelopedData) || password.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // The loan is destroyed at the end of this scope, after SsfDevelope has returned, so the
    // record holds the password exactly for that call and its own fields come back before the
    // caller sees it.
    const SsfPasswordLoan loan(recipient, password);
    return SsfApi().SsfDevelope(kPkcs7, TextLength(kPkcs7), Bytes(envelopedData), Length(envelopedData),
                                recipient, content.DataOut(), content.LengthOut());
}

int vl_develop(const QByteArray &envelopedData, SigRcpSsfInfo *signer, const kvt_secret &password,
               SsfString &content, int &result)
{
    content.Clear();
    SsfString wrapped;
    const int rc = vl_develop_wrapped(envelopedData, signer, password, wrapped, result);
    // On failure nothing is unwrapped and content stays empty; result holds what
    // vl_develop_wrapped set.
    if (rc != SSF_API_OK) {
        return rc;
    }
    return UnwrapData(wrapped, content);
}

int vl_develop_wrapped(const QByteArray &envelopedData, SigRcpSsfInfo *signer, const kvt_secret &password,
                       SsfString &wrapped, int &result)
{
    wrapped.Clear();
    // Certificate-not-found is the answer when no try ever sets a record's result, e.g. a message
    // none of whose recipients is in the store.
    result = SSF_RC_CERTIFICATE_NOT_FOUND;
    if (!Fits(envelopedData)) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // The caller's record first, and once per call: each try may cost a PIN attempt on a token. When
    // it holds the key, the message is not decoded a second time to find its recipients.
    if (signer != nullptr) {
        // A success here returns with the caller's record; the store and the message are never
        // opened.
        if (vl_develope_for_recipient(envelopedData, password, signer, wrapped) == SSF_API_OK) {
            return SSF_API_OK;
        }
        const int callerResult = static_cast<int>(signer->uResult);
        // A wrong password or a cancelled prompt ends the call, so the user is not prompted again
        // for other recipients; any other failure falls through to the store search.
        if (callerResult == SSF_RC_INVALID_PASSWORD || callerResult == SSF_RC_CANCELLED_BY_USER) {
            result = callerResult;
            return SSF_API_RECIPIENT_ERRORS;
        }
    }

    // Then every recipient of the message whose certificate is in "My".
    int code = SSF_API_RECIPIENT_ERRORS;
    const capi::StoreOwner store(OpenMyStore());
    const capi::MsgOwner message(
        CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
    if (message.msg == nullptr) {
        return static_cast<int>(SsfApi().translate_error(GetLastError(), 0));
    }
    // The whole message is given in one final update; Fits above keeps its size within a DWORD. A
    // message that does not parse sets signature-invalid and returns the provider error mapped by
    // translate_error.
    if (!CryptMsgUpdate(message.msg, Bytes(envelopedData), static_cast<DWORD>(envelopedData.size()), TRUE)) {
        result = SSF_RC_SIGNATURE_INVALID;
        return static_cast<int>(SsfApi().translate_error(GetLastError(), 0));
    }
    DWORD count = 0;
    DWORD countSize = sizeof count;
    // A message whose recipient count cannot be read sets unknown-signer; with count forced to 0
    // the loop is skipped and recipient errors is returned.
    if (!CryptMsgGetParam(message.msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &countSize)) {
        result = SSF_RC_UNKNOWN_SIGNER;
        count = 0;
    }
    for (DWORD i = 0; i < count; i++) {
        // Size, then data.
        DWORD infoSize = 0;
        std::vector<unsigned char> info;
        // The first call, with a null buffer, only reports the size; the second fills the buffer
        // sized from it.
        bool haveInfo =
            CryptMsgGetParam(message.msg, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &infoSize) != FALSE;
        if (haveInfo) {
            info.resize(infoSize);
            haveInfo =
                CryptMsgGetParam(message.msg, CMSG_RECIPIENT_INFO_PARAM, i, info.data(), &infoSize) != FALSE;
        }
        if (!haveInfo) {
            log_write(
                "%s() : CryptMsgGetParam( CMSG_RECIPIENT_INFO_PARAM ) for recipient #%d failed, error code = "
                "0x%p",
                "vl_develop", static_cast<int>(i),
                reinterpret_cast<void *>(static_cast<uintptr_t>(GetLastError())));
            // An unreadable recipient is skipped without touching result or code.
            continue;
        }
        // CERT_FIND_SUBJECT_CERT matches the issuer and serial number of the recipient's CERT_INFO
        // against the store's certificates.
        const capi::ContextOwner cert(
            CertFindCertificateInStore(store.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                       CERT_FIND_SUBJECT_CERT, info.data(), nullptr));
        if (cert.context == nullptr) {
            log_write("%s() : certificate for recipient #%d not found in profile", "vl_develop",
                      static_cast<int>(i));
            result = SSF_RC_CERTIFICATE_NOT_FOUND;
            code = SSF_API_RECIPIENT_ERRORS;
            continue;
        }
        log_write("%s() : certificate for recipient #%d found!!!!", "vl_develop", static_cast<int>(i));
        // The record is named by CertificateThumbprint of the found certificate, with "My" as its
        // profile; it is freed when it leaves scope at the end of each pass.
        const SsfSigRcp record = NewSigRcp(
            CertificateThumbprint(cert.context->pbCertEncoded, cert.context->cbCertEncoded).toUtf8(),
            QByteArray(kMyStore), &code);
        // A failed record creation ends the whole search with NewSigRcp's code.
        if (code != SSF_API_OK) {
            return code;
        }
        // No password: the provider asks for the container's own PIN, and the caller's password is
        // never offered as that PIN (a wrong PIN stops at once).
        code = vl_develope_for_recipient(envelopedData, kvt_secret(), record.Get(), wrapped);
        // result follows this record even on success, so the last try decides what the caller
        // sees.
        result = static_cast<int>(record->uResult);
        if (code == SSF_API_OK) {
            return SSF_API_OK;
        }
        // Only unknown-signer, profile-not-usable and signature-invalid let the search go on. For
        // example, a PIN refused by the provider stops it with that record's result.
        if (result != SSF_RC_UNKNOWN_SIGNER && result != SSF_RC_PROFILE_NOT_USABLE &&
            result != SSF_RC_SIGNATURE_INVALID) {
            break;
        }
    }
    // The code of the last try: a recipient not found, then one failing with unknown-signer and no
    // more recipients, returns the latter's develope code with result unknown-signer.
    return code;
}

namespace
{

// One row of a code-to-text table; text is the untranslated source string.
struct CodeText {
    int code;
    const char *text;
};

// The texts of the entry points' return codes, 0 through 14; QT_TRANSLATE_NOOP only marks them for
// extraction, and translation happens in TextOf.
const CodeText kSsfTexts[] = {
    {0, QT_TRANSLATE_NOOP("@default", "Operation ok")},
    {1, QT_TRANSLATE_NOOP("@default", "No security toolkit found")},
    {2, QT_TRANSLATE_NOOP("@default", "Unknown wrapper format")},
    {3, QT_TRANSLATE_NOOP("@default", "Input data length zero")},
    {4, QT_TRANSLATE_NOOP("@default", "Insufficient main memory")},
    {5, QT_TRANSLATE_NOOP("@default", "There are signer errors")},
    {6, QT_TRANSLATE_NOOP("@default", "No memory for result list")},
    {7, QT_TRANSLATE_NOOP("@default", "Private Address Book not found")},
    {8, QT_TRANSLATE_NOOP("@default", "Invalid PAB password")},
    {9, QT_TRANSLATE_NOOP("@default", "There are recipient errors")},
    {10, QT_TRANSLATE_NOOP("@default", "Unknown MD algorithm")},
    {11, QT_TRANSLATE_NOOP("@default", "Could not encode output")},
    {12, QT_TRANSLATE_NOOP("@default", "Could not decode input")},
    {13, QT_TRANSLATE_NOOP("@default", "Unknown security toolkit error")},
    {14, QT_TRANSLATE_NOOP("@default", "Unknown symmetric encrytion algorithm")},
};

// The texts of a signer record's uResult. Codes 118 and 123 share one text.
const CodeText kSignerTexts[] = {
    {0, QT_TRANSLATE_NOOP("@default", "Signature is valid")},
    {22, QT_TRANSLATE_NOOP("@default", "Signatory not found")},
    {23, QT_TRANSLATE_NOOP("@default", "Security profile not found")},
    {24, QT_TRANSLATE_NOOP("@default", "Security profile not usable")},
    {25, QT_TRANSLATE_NOOP("@default", "Invalid password")},
    {26, QT_TRANSLATE_NOOP("@default", "Certificate not found")},
    {27, QT_TRANSLATE_NOOP("@default", "Signature is invalid")},
    {28, QT_TRANSLATE_NOOP("@default", "Undefined result")},
    {100, QT_TRANSLATE_NOOP("@default", "Signer's certificate expired")},
    {101, QT_TRANSLATE_NOOP("@default", "Signature already enhanced")},
    {102, QT_TRANSLATE_NOOP("@default", "OCSP service URL not specified")},
    {103, QT_TRANSLATE_NOOP("@default", "Invalid OCSP service URL")},
    {104, QT_TRANSLATE_NOOP("@default", "OCSP service unreachable")},
    {105, QT_TRANSLATE_NOOP("@default", "Bad OCSP response")},
    {106, QT_TRANSLATE_NOOP("@default", "Signer's certificate revoked")},
    {107, QT_TRANSLATE_NOOP("@default", "Signer's certificate unknown")},
    {110, QT_TRANSLATE_NOOP("@default", "Enhanced signature signer's certificate invalid")},
    {111, QT_TRANSLATE_NOOP("@default", "TSP service URL not specified")},
    {112, QT_TRANSLATE_NOOP("@default", "Invalid TSP service URL")},
    {113, QT_TRANSLATE_NOOP("@default", "TSP service unreachable")},
    {114, QT_TRANSLATE_NOOP("@default", "Bad TSP response")},
    {116, QT_TRANSLATE_NOOP("@default", "Invalid ES references and values")},
    {117, QT_TRANSLATE_NOOP("@default", "ES signer's certificate not found")},
    {118, QT_TRANSLATE_NOOP("@default", "No valid signature timestamp found")},
    {119, QT_TRANSLATE_NOOP("@default", "ES references and values don't match")},
    {120, QT_TRANSLATE_NOOP("@default", "Failed to build certificate chain")},
    {121, QT_TRANSLATE_NOOP("@default", "Signer's certificate revocation error")},
    {122, QT_TRANSLATE_NOOP("@default", "Certificate chain revocation error")},
    {123, QT_TRANSLATE_NOOP("@default", "No valid signature timestamp found")},
    {124, QT_TRANSLATE_NOOP("@default", "Cancelled by user")},
};

// The texts of a recipient record's uResult; 27 covers both enveloping and decrypting failures.
const CodeText kRecipientTexts[] = {
    {0, QT_TRANSLATE_NOOP("@default", "Operation ok for recipient")},
    {22, QT_TRANSLATE_NOOP("@default", "Unknown recipient")},
    {23, QT_TRANSLATE_NOOP("@default", "Security profile not found")},
    {24, QT_TRANSLATE_NOOP("@default", "Security profile not usable")},
    {25, QT_TRANSLATE_NOOP("@default", "Invalid password")},
    {26, QT_TRANSLATE_NOOP("@default", "Certificate not found")},
    {27, QT_TRANSLATE_NOOP("@default", "Encryption not possible for recipient/Decryption "
                                       "failed for recipient")},
    {28, QT_TRANSLATE_NOOP("@default", "Undefined result")},
    {124, QT_TRANSLATE_NOOP("@default", "Cancelled by user")},
};

// A linear search that translates the first row matching code; a code without a row, including any
// negative one, gives the translated "Unknown result".
template <size_t N> QString TextOf(const CodeText (&table)[N], int code)
{
    for (const CodeText &row : table) {
        if (row.code == code) {
            return QCoreApplication::translate("@default", row.text);
        }
    }
    return QCoreApplication::translate("@default", "Unknown result");
}

} // namespace

QString SsfResultText(int code)
{
    return TextOf(kSsfTexts, code);
}

QString SignerResultText(int code)
{
    return TextOf(kSignerTexts, code);
}

QString RecipientResultText(int code)
{
    return TextOf(kRecipientTexts, code);
}
