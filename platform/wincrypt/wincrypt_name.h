/*
 * Names of the provider layer: a certificate's names as text (CertGetNameStringA), a DER name as
 * text (CertNameToStrA) and text back to a DER name (CertStrToNameA).
 *
 * The text form: RDNs separated by ", " (the first RDN of the encoding first; last first with
 * CERT_NAME_STR_REVERSE_FLAG), the attributes of a multi-valued RDN by " + ", each as KEY=value.
 * Keys: CN, O, OU, L, S, C, STREET, T, G, I, SN (surname), SERIALNUMBER, E, DC and INN, OGRN,
 * SNILS, OGRNIP; other attributes as "OID." and the dotted identifier (CERT_X500_NAME_STR) or the
 * dotted identifier alone (CERT_OID_NAME_STR). A value that is empty, starts or ends with a blank
 * or holds one of , + = " ; # < > or a line break is put in double quotes, an inner quote doubled.
 * Values that are not character strings are written as "#" and the hex of their DER encoding.
 * Texts are UTF-8.
 */
#ifndef WINCRYPT_WINCRYPT_NAME_H
#define WINCRYPT_WINCRYPT_NAME_H

#include "wincrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text forms (dwStrType, low 16 bits). */
#define CERT_SIMPLE_NAME_STR 1u
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u

/* Flags of dwStrType. */
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_COMMA_FLAG 0x04000000u
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u
#define CERT_NAME_STR_FORWARD_FLAG 0x01000000u
#define CERT_NAME_STR_DISABLE_IE4_UTF8_FLAG 0x00010000u
#define CERT_NAME_STR_ENABLE_T61_UNICODE_FLAG 0x00020000u
#define CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG 0x00040000u
#define CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG 0x00080000u

/* CertGetNameStringA types and flags. */
#define CERT_NAME_EMAIL_TYPE 1u
#define CERT_NAME_RDN_TYPE 2u
#define CERT_NAME_ATTR_TYPE 3u
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5u
#define CERT_NAME_DNS_TYPE 6u
#define CERT_NAME_URL_TYPE 7u
#define CERT_NAME_UPN_TYPE 8u
#define CERT_NAME_ISSUER_FLAG 0x1u
#define CERT_NAME_DISABLE_IE4_UTF8_FLAG 0x00010000u

/* Attribute identifiers (for CERT_NAME_ATTR_TYPE). */
#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_SUR_NAME "2.5.4.4"
#define szOID_DEVICE_SERIAL_NUMBER "2.5.4.5"
#define szOID_COUNTRY_NAME "2.5.4.6"
#define szOID_LOCALITY_NAME "2.5.4.7"
#define szOID_STATE_OR_PROVINCE_NAME "2.5.4.8"
#define szOID_STREET_ADDRESS "2.5.4.9"
#define szOID_ORGANIZATION_NAME "2.5.4.10"
#define szOID_ORGANIZATIONAL_UNIT_NAME "2.5.4.11"
#define szOID_TITLE "2.5.4.12"
#define szOID_GIVEN_NAME "2.5.4.42"
#define szOID_INITIALS "2.5.4.43"
#define szOID_DOMAIN_COMPONENT "0.9.2342.19200300.100.1.25"
#define szOID_RSA_emailAddr "1.2.840.113549.1.9.1"

/* CertNameToStrA writes the DER name pName as text of dwStrType (with its flags) into psz (csz
 * characters) and returns the characters written with the terminating NUL. psz NULL or csz 0
 * returns the size needed. A buffer too short for the text receives an empty text and the call
 * returns 1 with ERROR_MORE_DATA; a name that does not decode gives an empty text, 1 and
 * CRYPT_E_ASN1_BADTAG or CRYPT_E_ASN1_CORRUPT. */
DWORD CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz);

/* CertGetNameStringA writes a name of the certificate (its subject, or its issuer with
 * CERT_NAME_ISSUER_FLAG) into pszNameString (cchNameString characters) and returns the characters
 * written with the NUL, as CertNameToStrA does:
 * - CERT_NAME_RDN_TYPE: the whole name as text; pvTypePara points to the DWORD dwStrType;
 * - CERT_NAME_ATTR_TYPE: the first value of the attribute whose dotted identifier pvTypePara names;
 * - CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_FRIENDLY_DISPLAY_TYPE: the CN, else OU, else O, else
 *   E, else the first value of the name, else the first e-mail address of the alternative names;
 * - CERT_NAME_EMAIL_TYPE: the first e-mail address of the alternative names, else the E attribute;
 * - CERT_NAME_DNS_TYPE: the first DNS name of the alternative names, else the CN;
 * - CERT_NAME_URL_TYPE: the first URL of the alternative names.
 * Nothing found gives an empty text (1). */
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);

/* CertStrToNameA reads a name in the text form above (keys case-insensitive; "OID.1.2.3" or
 * "1.2.3" for other attributes; RDNs separated by "," or ";", with CERT_NAME_STR_COMMA_FLAG or
 * CERT_NAME_STR_SEMICOLON_FLAG only by that one, with CERT_NAME_STR_CRLF_FLAG by line breaks; "+"
 * inside an RDN unless CERT_NAME_STR_NO_PLUS_FLAG; CERT_NAME_STR_REVERSE_FLAG: the last RDN of the
 * text is the first of the encoding) and writes its DER encoding, size then data. Values are
 * encoded as PrintableString where they fit, C and SERIALNUMBER only so, E and DC as IA5String,
 * INN, OGRN, SNILS and OGRNIP as NumericString, others as UTF8String with
 * CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG (or CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG, which also
 * takes the place of PrintableString) and as BMPString otherwise. "#" and hex is a DER value.
 * A text that is not such a name fails with CRYPT_E_INVALID_X500_STRING and *ppszError (when
 * given) points where reading stopped; a value that its string type cannot hold fails with
 * CRYPT_E_INVALID_PRINTABLE_STRING, CRYPT_E_INVALID_IA5_STRING or CRYPT_E_INVALID_NUMERIC_STRING. */
BOOL CertStrToNameA(DWORD dwCertEncodingType, LPCSTR pszX500, DWORD dwStrType, void *pvReserved,
                    BYTE *pbEncoded, DWORD *pcbEncoded, LPCSTR *ppszError);

#ifdef __cplusplus
}
#endif

#endif /* WINCRYPT_WINCRYPT_NAME_H */
