/*
 * Turns crypto-library integers, names, BMPStrings, times, signed attributes and OCSP responder
 * ids into Qt texts and numbers. Each function takes borrowed library objects and returns either a
 * Qt value of its own or a pointer borrowed from its input. Null input gives an empty, zero, false
 * or null result. The name functions all print through X509NameToText with kNamePrintFlags, and
 * every time reader goes through Asn1TimeToSeconds, so a change there reaches every time text.
 */
#include "conversions.h"

#include "services/app_utils.h"

#include "base/kvt_ptr.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <QStringDecoder>

#include <cstdint>
#include <ctime>

namespace
{

// The exact ASN.1 type is checked before converting, so a GeneralizedTime handed to the UTCTime
// reader gives false rather than its seconds.
bool TimeOfType(const ASN1_TIME *time, int type, qint64 *seconds)
{
    return time != nullptr && ASN1_STRING_type(time) == type && Asn1TimeToSeconds(time, seconds);
}

} // namespace

int Asn1IntegerToInt(const ASN1_INTEGER *value)
{
    const int length = value != nullptr ? ASN1_STRING_length(value) : 0;
    if (length <= 0) {
        return 0;
    }
    const unsigned char *bytes = ASN1_STRING_get0_data(value);
    // Shifting into a 32-bit unsigned keeps only the last four bytes: content 01 02 03 04 05 gives
    // 0x02030405.
    uint32_t result = 0;
    for (int i = 0; i < length; i++) {
        result = (result << 8) | bytes[i];
    }
    return static_cast<int>(result);
}

QString Asn1IntegerToHex(const ASN1_INTEGER *value)
{
    if (value == nullptr) {
        return QString();
    }
    // ASN1_INTEGER_to_BN and BN_bn2hex each allocate; both results are freed by their owners, and
    // a failure at either step gives an empty text.
    const kvt_ptr<BIGNUM> number(ASN1_INTEGER_to_BN(value, nullptr));
    const kvt_mem_ptr<char> hex(number ? BN_bn2hex(number.get()) : nullptr);
    return hex ? QString::fromLatin1(hex.get()) : QString();
}

QByteArray X509NameToText(const X509_NAME *name)
{
    if (name == nullptr) {
        return QByteArray();
    }
    // The memory BIO collects the printed name, and its bytes are copied out before the BIO is
    // freed at return.
    const kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, kNamePrintFlags) < 0) {
        return QByteArray();
    }
    char *data = nullptr;
    // The BIO's buffer has no terminating NUL, so the copy is bounded by the returned length.
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? QByteArray(data, static_cast<qsizetype>(length)) : QByteArray();
}

QString X509NameToString(const X509_NAME *name)
{
    return QString::fromUtf8(X509NameToText(name));
}

QString NameEntryText(const X509_NAME_ENTRY *entry)
{
    const ASN1_STRING *value = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    unsigned char *utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the converted buffer; owner frees it on every path, and the
    // explicit length keeps embedded NULs.
    const int length = value != nullptr ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    const kvt_mem_ptr<unsigned char> owner(utf8);
    if (length < 0) {
        return QString();
    }
    return QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
}

QString CommonNameOf(const X509_NAME *name)
{
    if (name == nullptr) {
        return QString();
    }
    int last = -1;
    // The index search resumes after the given position, so the loop visits every commonName entry
    // and keeps the highest index: for C, O, CN=A, CN=B it picks B.
    for (int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1); at >= 0;
         at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) {
        last = at;
    }
    return last >= 0 ? NameEntryText(X509_NAME_get_entry(name, last)) : X509NameToString(name);
}

QStringList DistinguishedNameLines(const X509_NAME *name)
{
    QStringList lines;
    const int count = name != nullptr ? X509_NAME_entry_count(name) : 0;
    // From the last component to the first; the entries of one multi-valued component share its
    // set number and are printed together.
    int end = count;
    // For entries C (set 0), O (set 1), CN and SN (both set 2), the first pass groups CN and SN,
    // then O, then C, giving three lines.
    while (end > 0) {
        const int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, end - 1));
        int begin = end - 1;
        while (begin > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, begin - 1)) == set) {
            begin--;
        }
        const kvt_ptr<X509_NAME> component(X509_NAME_new());
        bool added = component != nullptr;
        for (int i = begin; added && i < end; i++) {
            // The first entry gets set 0 to open a new component, and each later one gets -1 to
            // join it, so a multi-valued component stays on one line.
            added = X509_NAME_add_entry(component.get(), X509_NAME_get_entry(name, i), -1,
                                        i == begin ? 0 : -1) == 1;
        }
        // A component whose copy could not be built is left out rather than printed in part.
        if (added) {
            lines << X509NameToString(component.get());
        }
        end = begin;
    }
    return lines;
}

QString BmpStringToQString(const ASN1_STRING *value)
{
    const int length = value != nullptr ? ASN1_STRING_length(value) : 0;
    // Fewer than two bytes hold no UTF-16 unit.
    if (length < 2) {
        return QString();
    }
    QStringDecoder decoder(QStringDecoder::Utf16BE);
    // Masking the length drops an odd last byte: five bytes decode as four.
    return decoder.decode(QByteArrayView(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                                         static_cast<qsizetype>(length & ~1)));
}

ASN1_TYPE *GetSignedAttributeByOid(PKCS7_SIGNER_INFO *signer, const char *oid)
{
    // With the no-name flag set, only dotted numeric text is accepted.
    const kvt_ptr<ASN1_OBJECT> wanted(oid != nullptr ? OBJ_txt2obj(oid, 1) : nullptr);
    if (signer == nullptr || !wanted) {
        return nullptr;
    }
    const STACK_OF(X509_ATTRIBUTE) *attributes = PKCS7_get_signed_attributes(signer);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); i++) {
        X509_ATTRIBUTE *attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute), wanted.get()) == 0) {
            // Only the first matching attribute is examined; one without values ends the search
            // with null.
            return X509_ATTRIBUTE_count(attribute) > 0 ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
        }
    }
    return nullptr;
}

X509 *FindResponderCertificate(const OCSP_BASICRESP *response, const STACK_OF(X509) * certificates)
{
    const ASN1_OCTET_STRING *key = nullptr;
    const X509_NAME *name = nullptr;
    // OCSP_resp_get0_id sets the key hash or the name according to the responder id's choice.
    if (response == nullptr || OCSP_resp_get0_id(response, &key, &name) != 1) {
        return nullptr;
    }
    // A key hash of any length other than a SHA-1 digest cannot match, so it is refused before any
    // certificate is hashed.
    if ((key == nullptr && name == nullptr) ||
        (key != nullptr && ASN1_STRING_length(key) != SHA_DIGEST_LENGTH)) {
        return nullptr;
    }
    for (int i = 0; i < sk_X509_num(certificates); i++) {
        X509 *cert = sk_X509_value(certificates, i);
        // A responder named by its name is matched by subject alone, with no fallback to the key
        // hash.
        if (name != nullptr) {
            if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
                return cert;
            }
            continue;
        }
        unsigned char digest[SHA_DIGEST_LENGTH];
        unsigned int length = 0;
        // X509_pubkey_digest hashes the certificate's public key bits, which is what a by-key
        // responder id carries; all digest bytes are compared.
        if (X509_pubkey_digest(cert, EVP_sha1(), digest, &length) == 1 && length == SHA_DIGEST_LENGTH &&
            CRYPTO_memcmp(digest, ASN1_STRING_get0_data(key), SHA_DIGEST_LENGTH) == 0) {
            return cert;
        }
    }
    return nullptr;
}

bool Asn1TimeToSeconds(const ASN1_TIME *time, qint64 *seconds)
{
    if (time == nullptr ||
        (ASN1_STRING_type(time) != V_ASN1_UTCTIME && ASN1_STRING_type(time) != V_ASN1_GENERALIZEDTIME)) {
        return false;
    }
    // ASN1_TIME_to_tm gives the current time for null: the null case is out above.
    struct tm broken {
    };
    // ASN1_TIME_to_tm applies any zone offset and fills UTC fields, and timegm reads them as UTC,
    // so the machine's time zone never enters the seconds.
    if (ASN1_TIME_to_tm(time, &broken) != 1) {
        return false;
    }
    *seconds = static_cast<qint64>(timegm(&broken));
    return true;
}

qint64 ParseUtcTime(const ASN1_TIME *time)
{
    qint64 seconds = 0;
    // Any failure reads as 0, the same value as a time exactly at the epoch.
    return TimeOfType(time, V_ASN1_UTCTIME, &seconds) ? seconds : 0;
}

qint64 ParseGeneralizedTime(const ASN1_TIME *time)
{
    qint64 seconds = 0;
    return TimeOfType(time, V_ASN1_GENERALIZEDTIME, &seconds) ? seconds : 0;
}

QString Asn1TimeToText(const ASN1_TIME *time)
{
    qint64 seconds = 0;
    // The text is in local time through FormatTime; an unconvertible time gives an empty text.
    return Asn1TimeToSeconds(time, &seconds) ? FormatTime(seconds) : QString();
}
