// Names as text and back: a table of subjects (multi-valued RDNs, commas, quotes, Cyrillic,
// INN/SNILS, an unknown attribute) through CertGetNameStringA and back through CertStrToNameA to
// the same DER, the text forms and flags, the other name types, and the reading errors.
#include <gtest/gtest.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "capi_test_util.h"
#include "test_pki.h"

namespace
{

using capi_test::der_of;

// One attribute of a subject: its OID, the string type and the UTF-8 value; set_with_previous
// puts it in the RDN of the attribute before.
struct Attr {
    const char *oid;
    int type;
    const char *value;
    bool set_with_previous = false;
};

// Builds the name with OpenSSL from the attributes in the order given, so the first attribute
// becomes the first RDN in the DER, and returns its DER encoding; a failed add is reported but the
// loop goes on.
std::vector<unsigned char> name_der(const std::vector<Attr> &attrs)
{
    test_pki::init();
    X509_NAME *name = X509_NAME_new();
    for (const Attr &a : attrs) {
        // Passing 1 as the second argument makes OpenSSL accept only the dotted numeric form, so
        // every OID here must be written as digits and never as a short name.
        ASN1_OBJECT *obj = OBJ_txt2obj(a.oid, 1);
        std::string bytes = a.value;
        // A BMPString holds two big-endian bytes per character, so each ASCII byte gets a zero
        // byte in front, e.g. "ab" becomes 00 61 00 62.
        if (a.type == V_ASN1_BMPSTRING) {
            // Test values of this type are ASCII.
            std::string wide;
            for (const char c : bytes) {
                wide.push_back('\0');
                wide.push_back(c);
            }
            bytes = wide;
        }
        X509_NAME_ENTRY *e = X509_NAME_ENTRY_create_by_OBJ(
            nullptr, obj, a.type, reinterpret_cast<const unsigned char *>(bytes.data()),
            static_cast<int>(bytes.size()));
        // Location -1 appends the entry at the end. Set -1 puts it in the same RDN as the previous
        // entry (a multi-valued RDN); set 0 opens a new RDN.
        EXPECT_EQ(X509_NAME_add_entry(name, e, -1, a.set_with_previous ? -1 : 0), 1);
        // The name keeps its own copy of the entry, and the entry its own copy of the object, so
        // both locals are freed here on every pass.
        X509_NAME_ENTRY_free(e);
        ASN1_OBJECT_free(obj);
    }
    unsigned char *p = nullptr;
    // With p null, i2d allocates the output buffer itself, which is why it is released with
    // OPENSSL_free once copied.
    const int n = i2d_X509_NAME(name, &p);
    std::vector<unsigned char> out(p, p + n);
    OPENSSL_free(p);
    X509_NAME_free(name);
    return out;
}

// A certificate context whose subject is the given DER name (issuer: a fixed CA name).
PCCERT_CONTEXT cert_with_subject(const std::vector<unsigned char> &subject_der, const std::string &san = "")
{
    // Static, so the key is generated once and reused by every call; it is both the subject key
    // and the signing key.
    static test_pki::KeyPtr key = test_pki::make_key({"gost2012_256", "A", {}});
    test_pki::CertSpec spec = test_pki::user_spec("/CN=placeholder");
    spec.subject_alt_name = san;
    test_pki::CertPtr cert = test_pki::make_cert(spec, key.get(), nullptr, key.get());
    const unsigned char *p = subject_der.data();
    // The subject is replaced after the certificate was made, so the signature below must be
    // computed again or it would no longer cover the new subject.
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(subject_der.size()));
    X509_set_subject_name(cert.get(), name);
    // X509_set_subject_name stores its own copy of the name, so the parsed one is freed here.
    X509_NAME_free(name);
    X509_sign(cert.get(), key.get(), EVP_get_digestbyname("md_gost12_256"));
    const std::vector<unsigned char> der = der_of(cert.get());
    // The context is built from the DER alone, so the local certificate can go away on return. The
    // caller owns the context and must check it for null.
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
}

// Calls CertGetNameStringA twice: first with no buffer to learn the length including the
// terminating zero, then to fill it. The zero is then cut off, e.g. "Unit" gives n = 5 and a
// 4-character string; n = 0 gives an empty string.
std::string get_name(PCCERT_CONTEXT c, DWORD type, DWORD flags, void *para)
{
    const DWORD n = CertGetNameStringA(c, type, flags, para, nullptr, 0);
    std::string out(n, '\0');
    EXPECT_EQ(CertGetNameStringA(c, type, flags, para, out.data(), n), n);
    out.resize(n > 0 ? n - 1 : 0);
    return out;
}

// Same two-call pattern for CertStrToNameA. On a failed size query the error is reported as a test
// failure and an empty vector comes back, which then fails any DER comparison too.
std::vector<unsigned char> str_to_name(const std::string &text, DWORD str_type)
{
    DWORD n = 0;
    if (!CertStrToNameA(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, text.c_str(), str_type, nullptr, nullptr, &n,
                        nullptr)) {
        ADD_FAILURE() << "CertStrToNameA size of \"" << text << "\": 0x" << std::hex << GetLastError();
        return {};
    }
    std::vector<unsigned char> der(n);
    EXPECT_TRUE(CertStrToNameA(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, text.c_str(), str_type, nullptr,
                               der.data(), &n, nullptr));
    // The second call sets n to the bytes it really wrote, which may be fewer than the size first
    // reported.
    der.resize(n);
    return der;
}

const char *const OID_CN = "2.5.4.3";
const char *const OID_O = "2.5.4.10";
const char *const OID_OU = "2.5.4.11";
const char *const OID_C = "2.5.4.6";
const char *const OID_L = "2.5.4.7";
const char *const OID_E = "1.2.840.113549.1.9.1";
// These three attribute types are shown by the reader under the keys INN, SNILS and OGRN, as the
// expected texts below require.
const char *const OID_INN = "1.2.643.3.131.1.1";
const char *const OID_SNILS = "1.2.643.100.3";
const char *const OID_OGRN = "1.2.643.100.1";

// The text form the toolkit reads names in, and the flags it gives CertStrToNameA (but X.500 keys).
const DWORD x500_reverse = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
// With the UTF-8 flag, values that are not printable strings are written as UTF8String instead of
// BMPString. That is why the UTF-8 Cyrillic values built with name_der come back byte for byte.
const DWORD toolkit_str_to_name = CERT_X500_NAME_STR | CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG |
                                  CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_COMMA_FLAG;

} // namespace

// For each case: build the DER subject, put it in a certificate, read it as reversed X.500 text,
// parse that text back with the toolkit flags and require the very same DER.
TEST(WincryptName, SubjectsThroughTextAndBack)
{
    capi_test::ScopedRoot data_root;
    struct Case {
        const char *what;
        std::vector<Attr> attrs;
        const char *text; // CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG
    };
    // Attributes are listed in DER order and the expected texts are reversed. Each value's string
    // type must be the one CertStrToNameA picks under the toolkit flags, or the DER comparison
    // fails. In "multi-valued RDN", OU joins O's RDN and prints as "O=Org + OU=Unit"; quotes
    // inside a quoted value are doubled.
    const Case cases[] = {
        {"plain",
         {{OID_C, V_ASN1_PRINTABLESTRING, "RU"},
          {OID_O, V_ASN1_PRINTABLESTRING, "Org"},
          {OID_CN, V_ASN1_PRINTABLESTRING, "Ivanov"}},
         "CN=Ivanov, O=Org, C=RU"},
        {"multi-valued RDN",
         {{OID_C, V_ASN1_PRINTABLESTRING, "RU"},
          {OID_O, V_ASN1_PRINTABLESTRING, "Org"},
          {OID_OU, V_ASN1_PRINTABLESTRING, "Unit", true},
          {OID_CN, V_ASN1_PRINTABLESTRING, "x"}},
         "CN=x, O=Org + OU=Unit, C=RU"},
        {"commas and quotes",
         {{OID_CN, V_ASN1_UTF8STRING, "Smith, John \"JJ\""}},
         "CN=\"Smith, John \"\"JJ\"\"\""},
        {"blanks at the ends, plus and equals",
         {{OID_O, V_ASN1_PRINTABLESTRING, " lead"}, {OID_OU, V_ASN1_PRINTABLESTRING, "a+b=c"}},
         "OU=\"a+b=c\", O=\" lead\""},
        {"Cyrillic",
         {{OID_L, V_ASN1_UTF8STRING, "г. Москва"},
          {OID_O, V_ASN1_UTF8STRING, "ООО \"Ромашка\""},
          {OID_CN, V_ASN1_UTF8STRING, "Иванов Иван"}},
         "CN=Иванов Иван, O=\"ООО \"\"Ромашка\"\"\", L=г. Москва"},
        {"INN, SNILS, OGRN",
         {{OID_OGRN, V_ASN1_NUMERICSTRING, "1027700132195"},
          {OID_SNILS, V_ASN1_NUMERICSTRING, "12345678901"},
          {OID_INN, V_ASN1_NUMERICSTRING, "007712345678"}},
         "INN=007712345678, SNILS=12345678901, OGRN=1027700132195"},
        {"unknown attribute",
         {{OID_CN, V_ASN1_PRINTABLESTRING, "x"}, {"1.2.3.4.5", V_ASN1_PRINTABLESTRING, "other"}},
         "OID.1.2.3.4.5=other, CN=x"},
        {"e-mail and an empty value",
         {{OID_CN, V_ASN1_PRINTABLESTRING, ""}, {OID_E, V_ASN1_IA5STRING, "user@example.com"}},
         "E=user@example.com, CN=\"\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> der = name_der(c.attrs);
        capi::ContextOwner cert(cert_with_subject(der));
        ASSERT_NE(cert.context, nullptr);
        DWORD str_type = x500_reverse;
        // For CERT_NAME_RDN_TYPE the parameter points at the CertNameToStr string type to use.
        const std::string text = get_name(cert.context, CERT_NAME_RDN_TYPE, 0, &str_type);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(str_to_name(text, toolkit_str_to_name), der);
        // The name blob of the context gives the same text.
        char buf[512];
        // The return value counts the terminating zero, hence size + 1; the case texts fit well
        // within 512 bytes.
        EXPECT_EQ(CertNameToStrA(X509_ASN_ENCODING, &cert.context->pCertInfo->Subject, x500_reverse, buf,
                                 sizeof buf),
                  text.size() + 1);
        EXPECT_EQ(std::string(buf), text);
        // Frees the context before the next case builds a new one.
        cert.reset();
    }
}

TEST(WincryptName, TextFormsAndFlags)
{
    capi_test::ScopedRoot data_root;
    // A name with a multi-valued second RDN (O + OU) and a CN holding a comma, so the forms differ
    // in separators, order and quoting.
    std::vector<unsigned char> der = name_der({{OID_C, V_ASN1_PRINTABLESTRING, "RU"},
                                               {OID_O, V_ASN1_PRINTABLESTRING, "Org"},
                                               {OID_OU, V_ASN1_PRINTABLESTRING, "Unit", true},
                                               {OID_CN, V_ASN1_PRINTABLESTRING, "a,b"}});
    // The blob points into der, which must stay alive and unchanged while the blob is used.
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
    struct Case {
        DWORD str_type;
        const char *text;
    } cases[] = {
        {CERT_X500_NAME_STR, "C=RU, O=Org + OU=Unit, CN=\"a,b\""},
        {CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
         "2.5.4.3=\"a,b\", 2.5.4.10=Org + 2.5.4.11=Unit, 2.5.4.6=RU"},
        {CERT_SIMPLE_NAME_STR, "RU, Org + Unit, \"a,b\""},
        {CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG, "C=RU; O=Org + OU=Unit; CN=\"a,b\""},
        {CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG | CERT_NAME_STR_NO_PLUS_FLAG,
         "C=RU\r\nO=Org OU=Unit\r\nCN=\"a,b\""},
        {CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG, "C=RU, O=Org + OU=Unit, CN=a,b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const DWORD n = CertNameToStrA(X509_ASN_ENCODING, &blob, c.str_type, nullptr, 0);
        // The buffer is pre-filled and compared through c_str(), so only the text up to the
        // written terminator counts; n itself includes that terminator.
        std::string out(n, 'x');
        ASSERT_EQ(CertNameToStrA(X509_ASN_ENCODING, &blob, c.str_type, out.data(), n), n);
        EXPECT_EQ(out.c_str(), std::string(c.text));
    }
    // Reading each form back (but the simple one and the one without quotes) gives the name again.
    EXPECT_EQ(str_to_name("C=RU, O=Org + OU=Unit, CN=\"a,b\"", CERT_X500_NAME_STR), der);
    // The OID form is read leniently: ';' as a separator, an "OID." prefix, and a lower-case known
    // key such as "c" all give the same DER.
    EXPECT_EQ(str_to_name("2.5.4.3=\"a,b\"; OID.2.5.4.10=Org + 2.5.4.11=Unit; c=RU",
                          CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG),
              der);
    // Blanks around keys, '=' and separators are skipped, CRLF separates RDNs, and '+' needs no
    // spaces around it.
    EXPECT_EQ(str_to_name("  C = RU\r\n O=Org+OU=Unit \r\nCN=\"a,b\"  ",
                          CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG),
              der);

    // A buffer too short gets an empty text, never a cut one.
    char small[8];
    // Pre-filling shows that only the first byte is written when the text does not fit: the call
    // returns 1 and leaves an empty string.
    std::memset(small, 'x', sizeof small);
    SetLastError(0);
    EXPECT_EQ(CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, small, sizeof small), 1u);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'x');
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // Bytes that are no name.
    BYTE junk[] = {0x04, 0x01, 0x00};
    CERT_NAME_BLOB bad{sizeof junk, junk};
    EXPECT_EQ(CertNameToStrA(X509_ASN_ENCODING, &bad, CERT_X500_NAME_STR, small, sizeof small), 1u);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    // A SEQUENCE that claims 5 content bytes but has only 1 is cut short, hence
    // CRYPT_E_ASN1_CORRUPT rather than a tag error.
    BYTE cut[] = {0x30, 0x05, 0x31};
    CERT_NAME_BLOB short_name{sizeof cut, cut};
    EXPECT_EQ(CertNameToStrA(X509_ASN_ENCODING, &short_name, CERT_X500_NAME_STR, small, sizeof small), 1u);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_CORRUPT);
}

// Each text is encoded, decoded with OpenSSL, and the one entry's ASN.1 string type is checked.
// Plain ASCII gives PrintableString. Cyrillic gives BMPString unless the UTF-8 flag is set. '@' is
// not a PrintableString character, so "CN=a@b" gives BMPString. E and DC give IA5String, SNILS
// digits and a space give NumericString, and SERIALNUMBER stays PrintableString even with the
// force-UTF-8 flag.
TEST(WincryptName, StringTypesChosenForValues)
{
    capi_test::ScopedRoot data_root;
    struct Case {
        const char *text;
        DWORD str_type;
        int type;
    } cases[] = {
        {"CN=Ivanov", CERT_X500_NAME_STR, V_ASN1_PRINTABLESTRING},
        {"CN=Иван", CERT_X500_NAME_STR, V_ASN1_BMPSTRING},
        {"CN=Иван", CERT_X500_NAME_STR | CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG, V_ASN1_UTF8STRING},
        {"CN=Ivanov", CERT_X500_NAME_STR | CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG, V_ASN1_UTF8STRING},
        {"CN=a@b", CERT_X500_NAME_STR, V_ASN1_BMPSTRING},
        {"E=a@b", CERT_X500_NAME_STR, V_ASN1_IA5STRING},
        {"DC=example", CERT_X500_NAME_STR, V_ASN1_IA5STRING},
        {"SNILS=123 456", CERT_X500_NAME_STR, V_ASN1_NUMERICSTRING},
        {"SERIALNUMBER=AB-12", CERT_X500_NAME_STR | CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG,
         V_ASN1_PRINTABLESTRING},
        {"OID.1.2.3.4=#3003020101", CERT_X500_NAME_STR, V_ASN1_SEQUENCE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The hex after '#' is taken as the complete DER of the value, a SEQUENCE here, so no
        // string type is chosen for it.
        const std::vector<unsigned char> der = str_to_name(c.text, c.str_type);
        const unsigned char *p = der.data();
        X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(name, nullptr);
        ASSERT_EQ(X509_NAME_entry_count(name), 1);
        EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0))), c.type);
        X509_NAME_free(name);
    }
    // A value that is not a character string is written as its DER in hex, and read back.
    const std::vector<unsigned char> der = str_to_name("OID.1.2.3.4=#3003020101", CERT_X500_NAME_STR);
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), const_cast<BYTE *>(der.data())};
    char buf[64];
    ASSERT_GT(CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "OID.1.2.3.4=#3003020101");
}

// Each text must fail with the given error. For X.500 syntax errors, stop is the offset the error
// pointer must hold, e.g. 6 in "CN=a, XX=b" points at the unknown key "XX". A stop of 0 is not
// checked. Values breaking an attribute's string type (C printable, INN numeric, E IA5) give the
// type-specific error, and bytes that are not UTF-8 give the syntax error.
TEST(WincryptName, TextsThatAreNoName)
{
    capi_test::ScopedRoot data_root;
    struct Case {
        const char *text;
        HRESULT error;
        size_t stop; // where *ppszError points
    } cases[] = {
        {"*", CRYPT_E_INVALID_X500_STRING, 0},
        {"CN=a, XX=b", CRYPT_E_INVALID_X500_STRING, 6},
        {"CN=\"open", CRYPT_E_INVALID_X500_STRING, 3},
        {"CN=a,", CRYPT_E_INVALID_X500_STRING, 5},
        {"CN=a=b", CRYPT_E_INVALID_X500_STRING, 4},
        {"CN=\"a\" b", CRYPT_E_INVALID_X500_STRING, 7},
        {"OID.1.2.=x", CRYPT_E_INVALID_X500_STRING, 0},
        {"OID.x=1", CRYPT_E_INVALID_X500_STRING, 0},
        {"CN=#zz", CRYPT_E_INVALID_X500_STRING, 3},
        {"C=РФ", CRYPT_E_INVALID_PRINTABLE_STRING, 0},
        {"INN=12a", CRYPT_E_INVALID_NUMERIC_STRING, 0},
        {"E=почта@example.com", CRYPT_E_INVALID_IA5_STRING, 0},
        {"CN=\xff\xfe", CRYPT_E_INVALID_X500_STRING, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DWORD n = 0;
        LPCSTR stop = nullptr;
        SetLastError(0);
        EXPECT_FALSE(
            CertStrToNameA(X509_ASN_ENCODING, c.text, toolkit_str_to_name, nullptr, nullptr, &n, &stop));
        EXPECT_EQ(GetLastError(), c.error);
        // A stop of 0 is used both for "at the start" and "not checked", so only non-zero offsets
        // are compared.
        if (c.error == CRYPT_E_INVALID_X500_STRING && c.stop > 0) {
            EXPECT_EQ(stop, c.text + c.stop);
        }
    }
    // Size, then data; an empty text is the empty name.
    DWORD n = 0;
    // The empty name is an empty SEQUENCE, 30 00, hence 2 bytes.
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, "", CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
    EXPECT_EQ(n, 2u);
    ASSERT_TRUE(
        CertStrToNameA(X509_ASN_ENCODING, "CN=Ivanov", CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
    // The buffer is one byte too short and pre-filled, to show that the failed call writes
    // nothing, reports ERROR_MORE_DATA and sets the length to the size needed.
    std::vector<BYTE> buf(n - 1, 0xAA);
    DWORD short_len = n - 1;
    EXPECT_FALSE(CertStrToNameA(X509_ASN_ENCODING, "CN=Ivanov", CERT_X500_NAME_STR, nullptr, buf.data(),
                                &short_len, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(short_len, n);
    EXPECT_EQ(buf, std::vector<BYTE>(n - 1, 0xAA));
}

TEST(WincryptName, OtherNameTypes)
{
    capi_test::ScopedRoot data_root;
    const std::vector<unsigned char> der = name_der({{OID_C, V_ASN1_PRINTABLESTRING, "RU"},
                                                     {OID_O, V_ASN1_UTF8STRING, "ООО Ромашка"},
                                                     {OID_OU, V_ASN1_PRINTABLESTRING, "Unit"}});
    // The alternative-name text supplies the e-mail, DNS and URL entries read below; the subject
    // has no CN.
    capi::ContextOwner c(
        cert_with_subject(der, "email:ivanov@example.com,DNS:host.example,URI:http://example/"));
    ASSERT_NE(c.context, nullptr);
    // With no CN in the subject, the simple display name comes out as the OU value, "Unit", not
    // the O value.
    EXPECT_EQ(get_name(c.context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr), "Unit");
    EXPECT_EQ(get_name(c.context, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_ORGANIZATION_NAME)),
              "ООО Ромашка");
    // An attribute the subject lacks gives an empty string, not an error.
    EXPECT_EQ(get_name(c.context, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_COMMON_NAME)), "");
    EXPECT_EQ(get_name(c.context, CERT_NAME_EMAIL_TYPE, 0, nullptr), "ivanov@example.com");
    EXPECT_EQ(get_name(c.context, CERT_NAME_DNS_TYPE, 0, nullptr), "host.example");
    EXPECT_EQ(get_name(c.context, CERT_NAME_URL_TYPE, 0, nullptr), "http://example/");
    // The issuer's name: the fixture's self-signed placeholder.
    EXPECT_EQ(get_name(c.context, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr),
              "placeholder");
    // A short buffer fails cleanly: an empty text and ERROR_MORE_DATA.
    char small[4];
    SetLastError(0);
    // Four bytes cannot hold "Unit" plus its terminator (5), so the call returns 1 and writes only
    // the zero.
    EXPECT_EQ(CertGetNameStringA(c.context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, small, sizeof small),
              1u);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    c.reset();
}
