// Conversions of the crypto library's values into the texts and numbers the windows show: integers,
// distinguished names, BMPStrings, times, signed attributes and OCSP responder certificates.
//
// Times are seconds since 1970-01-01 UTC as 64-bit values, read with ASN1_TIME_to_tm and timegm:
// four-digit years (a GeneralizedTime of 2050 is 2050), fractional seconds dropped, zone offsets
// applied, no daylight-saving correction of their own. Texts show local time ("dd.MM.yyyy
// hh:mm:ss", FormatTime).
#ifndef VELUMARK_SERVICES_CONVERSIONS_H
#define VELUMARK_SERVICES_CONVERSIONS_H

#include <openssl/asn1.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

// Asn1IntegerToInt: the content bytes read big-endian into 32 bits (only the last four bytes
// count); 0 for null or an empty integer.
int Asn1IntegerToInt(const ASN1_INTEGER *value);

// Asn1IntegerToHex: upper-case hexadecimal of the integer through a big number (BN_bn2hex: whole
// bytes, so 2 is "02" and 0 is "0"); empty for null or when memory runs out.
QString Asn1IntegerToHex(const ASN1_INTEGER *value);

// The flags a name is printed with (X509_NAME_print_ex, also for names inside a printed
// certificate): components in reverse order separated by ", " (" + " inside a multi-valued one),
// short field names, every string converted to UTF-8, and the RFC 2253 escapes (",", "+", """,
// "\\", "<", ">", ";", a leading "#" or blank, a trailing blank) so that a comma inside a value
// cannot start a field of its own. Control characters are printed as they are: the windows show
// them through DisplayText.
constexpr unsigned long kNamePrintFlags =
    XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_UTF8_CONVERT;

// X509NameToText: the name on one line, printed with kNamePrintFlags (a BMPString name reads as
// its UTF-8 twin). No length limit. Empty for null.
QByteArray X509NameToText(const X509_NAME *name);
// X509NameToString: X509NameToText decoded as UTF-8.
QString X509NameToString(const X509_NAME *name);

// NameEntryText: the value of one name entry decoded to text (any string type; NUL characters
// kept); empty for null or a value that does not decode.
QString NameEntryText(const X509_NAME_ENTRY *entry);

// CommonNameOf: the value of the name's last commonName entry (the most specific one, printed
// first), read from the entry itself; the whole printed name when it has none; empty for null.
QString CommonNameOf(const X509_NAME *name);

// DistinguishedNameLines: the name's components one per line, most specific first, each printed
// as X509NameToText prints it; empty for null.
QStringList DistinguishedNameLines(const X509_NAME *name);

// BmpStringToQString: the string's bytes as big-endian UTF-16; an odd last byte is dropped.
QString BmpStringToQString(const ASN1_STRING *value);

// GetSignedAttributeByOid: the first value of the signed attribute whose object identifier is the
// dotted text (borrowed from the signer info), or null when there is none or it has no value.
ASN1_TYPE *GetSignedAttributeByOid(PKCS7_SIGNER_INFO *signer, const char *oid);

// FindResponderCertificate: among certificates, the one the response's responder id names: by name
// the certificate whose subject is that name, by key the one whose SHA-1 public-key hash is that
// hash (of SHA-1 length). Borrowed from the stack; null when none matches.
X509 *FindResponderCertificate(const OCSP_BASICRESP *response, const STACK_OF(X509) * certificates);

// ParseUtcTime: the seconds of a valid UTCTime (years 50-99 are 19xx, 00-49 20xx); 0 for null,
// another type or an invalid time. ParseGeneralizedTime: the same for a GeneralizedTime.
qint64 ParseUtcTime(const ASN1_TIME *time);
qint64 ParseGeneralizedTime(const ASN1_TIME *time);

// Asn1TimeToSeconds: the seconds of a valid UTCTime or GeneralizedTime in *seconds; false (and
// *seconds untouched) for null or anything else.
bool Asn1TimeToSeconds(const ASN1_TIME *time, qint64 *seconds);

// Asn1TimeToText: the local time of a valid UTCTime or GeneralizedTime as FormatTime writes it;
// empty for null or anything else.
QString Asn1TimeToText(const ASN1_TIME *time);

#endif
