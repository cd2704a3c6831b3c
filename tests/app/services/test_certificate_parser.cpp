// The certificate parser and the conversions under it: versions (v1 and v3), serial numbers,
// absolute validity bounds (a UTCTime of 1999, a GeneralizedTime of 2050) as times and as local
// texts under several time zones, the sign-tool extensions (good and broken), names in UTF8String
// and BMPString alike, a name of 20 KB, integers longer than four bytes and BMPStrings of odd
// length.
#include "services/certificate_parser.h"
#include "services/conversions.h"

#include "ssf_test_env.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// Builds self-signed GOST certificates through test_pki, feeds their DER or PEM bytes to
// CertificateParser and checks each getter against expected rows. The later tests call the free
// conversion functions directly on hand-made OpenSSL names, times, integers and strings. The
// process time zone is changed through use_time_zone and stays changed after the call, so each
// test that compares local time texts first sets the zone it expects. Certificates come from
// make_cert over a CertSpec built by spec, which gives all of them the same validity bounds, so
// the same seconds and texts repeat across rows.
SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

// Gives the string's bytes as the unsigned pointer that the parser and the conversion functions
// take; the pointer is usable only while the string lives unchanged.
const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Narrows the size to the int32_t length that the parser takes alongside the pointer.
int32_t length(const std::string &s)
{
    return static_cast<int32_t>(s.size());
}

void use_time_zone(const char *zone)
{
    // The argument 1 overwrites any zone set before, and tzset makes the C library reread TZ at
    // once, so local time conversions after the call use the new zone.
    setenv("TZ", zone, 1);
    tzset();
}

test_pki::CertPtr make_cert(const test_pki::CertSpec &spec)
{
    // The same key is passed as the certificate's key and as the signing key, so the certificates
    // made here are self-signed and their issuer names equal their subject names.
    const test_pki::KeyPtr key = test_pki::make_key({"gost2012_256", "A", {}});
    // Yields null when no key could be made; every caller asserts on the result.
    return key ? test_pki::make_cert(spec, key.get(), nullptr, key.get()) : nullptr;
}

// The four issuer sign tool entries; the parser is expected to return them joined by newlines in
// this order, with no trailing newline.
const std::vector<std::string> kIssuerTools = {"СКЗИ \"Тест-CSP\" 5.0", "ПАК \"Тест-УЦ\" 2.0",
                                               "Сертификат СФ/124-0001", "Сертификат СФ/128-0002"};

// One expected outcome per certificate. The validity is checked both as seconds since the epoch
// and as local texts, and the texts are UTC ones because the test sets UTC first.
struct CertRow {
    const char *what;
    test_pki::CertSpec spec;
    const char *version;
    const char *serial;
    const char *subject;
    qint64 not_before;
    qint64 not_after;
    const char *not_before_text;
    const char *not_after_text;
    const char *subject_tool;
    const char *issuer_tool;
};

// Starts from a user certificate spec and fixes the validity for every caller: a 13-character
// UTCTime for 31.12.1999 23:59:59 and a 15-character GeneralizedTime for 01.01.2050, a year from
// which X.509 requires GeneralizedTime. Every row therefore expects 946684799 and 2524608000
// seconds.
test_pki::CertSpec spec(const char *subject, uint64_t serial, int version)
{
    test_pki::CertSpec s = test_pki::user_spec(subject);
    s.serial = serial;
    s.version = version;
    s.not_before_text = "991231235959Z";
    s.not_after_text = "20500101000000Z";
    return s;
}

TEST(CertificateParser, Certificates)
{
    // The texts below are expected in UTC, and an earlier test may have left another zone set.
    use_time_zone("UTC");
    test_pki::CertSpec tools = spec("/C=RU/O=Ромашка/CN=Иванов Иван", 0x0a1b2c3d4e, 3);
    tools.subject_sign_tool = "СКЗИ \"Тест-CSP\" 5.0";
    tools.issuer_sign_tool = kIssuerTools;
    test_pki::CertSpec broken = spec("/CN=Broken tools", 7, 3);
    // Both extensions are present, but their contents lack the structure the parser reads, so both
    // getters are expected to give the text error rather than an empty string.
    broken.extensions = {{"issuerSignTool", "DER:05:00"}, {"subjectSignTool", "DER:30:00"}};
    const std::string lines =
        kIssuerTools[0] + "\n" + kIssuerTools[1] + "\n" + kIssuerTools[2] + "\n" + kIssuerTools[3];
    // Versions come back as hex text: v3 shows 02 and v1 shows 0. Serials are upper-case hex
    // padded to whole bytes, so 0x0a1b2c3d4e gives 0A1B2C3D4E and 1 gives 01. Subjects print their
    // last entry first, so /C=RU/O=Ромашка/CN=Иванов Иван reads CN=Иванов Иван, O=Ромашка, C=RU.
    const CertRow rows[] = {
        {"v3 with sign tools", tools, "02", "0A1B2C3D4E", "CN=Иванов Иван, O=Ромашка, C=RU", 946684799,
         2524608000, "31.12.1999 23:59:59", "01.01.2050 00:00:00", "СКЗИ \"Тест-CSP\" 5.0", lines.c_str()},
        {"v1", spec("/O=Old/CN=Version one", 1, 1), "0", "01", "CN=Version one, O=Old", 946684799, 2524608000,
         "31.12.1999 23:59:59", "01.01.2050 00:00:00", "", ""},
        {"broken sign tools", broken, "02", "07", "CN=Broken tools", 946684799, 2524608000,
         "31.12.1999 23:59:59", "01.01.2050 00:00:00", "error", "error"},
    };
    for (const CertRow &r : rows) {
        SCOPED_TRACE(r.what);
        const test_pki::CertPtr cert = make_cert(r.spec);
        ASSERT_TRUE(cert);
        const std::string der = test_pki::to_der(cert.get());
        CertificateParser parser(bytes(der), length(der));
        ASSERT_TRUE(parser.Parse());
        EXPECT_EQ(r.version, parser.GetVersion());
        EXPECT_EQ(r.serial, parser.GetSerial());
        EXPECT_EQ(QString::fromUtf8(r.subject), parser.GetSubject());
        // The certificates are self-signed, so the issuer must print exactly as the subject does.
        EXPECT_EQ(parser.GetSubject(), parser.GetIssuer());
        const CertValidity v = parser.GetValidity();
        EXPECT_EQ(r.not_before, v.GetNotBefore());
        EXPECT_EQ(r.not_after, v.GetNotAfter());
        EXPECT_EQ(r.not_before_text, v.GetNotBeforeText());
        EXPECT_EQ(r.not_after_text, v.GetNotAfterText());
        EXPECT_EQ(QString::fromUtf8(r.subject_tool), parser.GetSubjectSignTool());
        EXPECT_EQ(QString::fromUtf8(r.issuer_tool), parser.GetIssuerSignTool());
        // X509_cmp gives 0 only for equal certificates, so the parser's own X509 object must match
        // the one that was encoded.
        EXPECT_EQ(0, X509_cmp(cert.get(), parser.GetCertificate()));
    }
}

TEST(CertificateParser, PemLikeDerAndGarbageNot)
{
    const test_pki::CertPtr cert = make_cert(spec("/CN=Pem", 5, 3));
    ASSERT_TRUE(cert);
    const std::string pem = test_pki::to_pem(cert.get());
    // The PEM form of the same certificate must be accepted too and give the same subject and
    // serial as the DER form.
    CertificateParser fromPem(bytes(pem), length(pem));
    ASSERT_TRUE(fromPem.Parse());
    EXPECT_EQ("CN=Pem", fromPem.GetSubject());
    EXPECT_EQ("05", fromPem.GetSerial());

    const std::string der = test_pki::to_der(cert.get());
    // Half of the DER: a prefix that must be rejected rather than partly read.
    const std::string cut = der.substr(0, der.size() / 2);
    // A leading blank before the PEM header is not skipped, and empty input must fail as well.
    for (const std::string &bad : {cut, std::string(" ") + pem, std::string()}) {
        CertificateParser parser(bytes(bad), length(bad));
        EXPECT_FALSE(parser.Parse());
        // After a failed Parse each getter gives its empty value: a null certificate, empty texts
        // and zero seconds.
        EXPECT_EQ(nullptr, parser.GetCertificate());
        EXPECT_TRUE(parser.GetSubject().isEmpty());
        EXPECT_TRUE(parser.GetSerial().isEmpty());
        EXPECT_EQ(0, parser.GetValidity().GetNotAfter());
    }
}

TEST(CertificateParser, Utf8AndBmpNamesAlike)
{
    QString subjects[2];
    // The same subject is made once with UTF8String values and once with BMPString values.
    const int types[2] = {V_ASN1_UTF8STRING, V_ASN1_BMPSTRING};
    for (int i = 0; i < 2; ++i) {
        test_pki::CertSpec s = spec("/C=RU/O=ООО \"Ромашка\"/CN=Пётр Ёлкин", 9, 3);
        s.subject_string_type = types[i];
        const test_pki::CertPtr cert = make_cert(s);
        ASSERT_TRUE(cert);
        // Entry 2 is the CN, the third one added, so this checks that test_pki really wrote the
        // requested string type before the parser is judged on it.
        ASSERT_EQ(types[i], ASN1_STRING_type(X509_NAME_ENTRY_get_data(
                                X509_NAME_get_entry(X509_get_subject_name(cert.get()), 2))));
        const std::string der = test_pki::to_der(cert.get());
        CertificateParser parser(bytes(der), length(der));
        ASSERT_TRUE(parser.Parse());
        subjects[i] = parser.GetSubject();
    }
    // The quotes inside the O value come back escaped with a backslash, and the BMPString form
    // must print to the very same text.
    EXPECT_EQ(QString::fromUtf8("CN=Пётр Ёлкин, O=ООО \\\"Ромашка\\\", C=RU"), subjects[0]);
    EXPECT_EQ(subjects[0], subjects[1]);
}

// Names are read from their entries: the common name is the value of the last commonName entry
// whatever the other values hold; printed names escape what would start a field.
TEST(CertificateParser, NamesFromTheEntries)
{
    struct Row {
        const char *what;
        std::vector<std::pair<std::string, std::string>> entries;
        QString commonName;
        QString printed;
        QStringList lines;
    };
    // In the comma row the comma inside the O value is escaped, so its CN= text stays part of that
    // value and the common name is the real entry, Mallory. With two CN entries the later one,
    // Second, is taken. With none, the whole printed name stands in. An embedded NUL is kept,
    // giving a 9-character name. Angle brackets are escaped in printed names but not in the common
    // name.
    const Row rows[] = {
        {"comma inside a value",
         {{"C", "RU"}, {"CN", "Mallory"}, {"O", "Evil Ltd, CN=Trusted Bank"}},
         "Mallory",
         "O=Evil Ltd\\, CN=Trusted Bank, CN=Mallory, C=RU",
         {"O=Evil Ltd\\, CN=Trusted Bank", "CN=Mallory", "C=RU"}},
        {"two common names",
         {{"CN", "First"}, {"CN", "Second"}},
         "Second",
         "CN=Second, CN=First",
         {"CN=Second", "CN=First"}},
        {"no common name", {{"C", "RU"}, {"O", "Org"}}, "O=Org, C=RU", "O=Org, C=RU", {"O=Org", "C=RU"}},
        {"NUL",
         {{"CN", std::string("Good\0Evil", 9)}},
         QString::fromUtf8("Good\0Evil", 9),
         QString::fromUtf8("CN=Good\0Evil", 12),
         {QString::fromUtf8("CN=Good\0Evil", 12)}},
        {"markup and quotes",
         {{"O", "ООО \"Ромашка\""}, {"CN", "<b>x</b>"}},
         "<b>x</b>",
         QString::fromUtf8("CN=\\<b\\>x\\</b\\>, O=ООО \\\"Ромашка\\\""),
         {"CN=\\<b\\>x\\</b\\>", QString::fromUtf8("O=ООО \\\"Ромашка\\\"")}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The subject given here never shows in any expected text: subject_entries replaces it.
        test_pki::CertSpec s = spec("/CN=unused", 3, 3);
        s.subject_entries = row.entries;
        const test_pki::CertPtr cert = make_cert(s);
        ASSERT_TRUE(cert);
        const std::string der = test_pki::to_der(cert.get());
        CertificateParser parser(bytes(der), length(der));
        ASSERT_TRUE(parser.Parse());
        EXPECT_EQ(row.commonName, parser.GetSubjectCommonName());
        // The certificate is self-signed, so the issuer getters must give the same as the subject
        // ones.
        EXPECT_EQ(row.commonName, parser.GetIssuerCommonName());
        EXPECT_EQ(row.printed, parser.GetSubject());
        // One line per name component, in the printed order.
        EXPECT_EQ(row.lines, parser.GetSubjectLines());
        EXPECT_EQ(row.lines, parser.GetIssuerLines());
    }

    // The values of a multi-valued component share its line.
    const kvt_ptr<X509_NAME> name(X509_NAME_new());
    // A set argument of 0 starts a new component after the last one, while -1 adds CN to the
    // component before it, so O and CN share one multi-valued component and C stays alone.
    for (const auto &[field, value, set] : {std::tuple{"C", "RU", 0}, {"O", "Org", 0}, {"CN", "Ivan", -1}}) {
        ASSERT_TRUE(X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char *>(value), -1, -1, set));
    }
    EXPECT_EQ((QStringList{"CN=Ivan + O=Org", "C=RU"}), DistinguishedNameLines(name.get()));
    EXPECT_EQ("CN=Ivan + O=Org, C=RU", X509NameToString(name.get()));
    EXPECT_EQ("Ivan", CommonNameOf(name.get()));
    // Both accept null and give empty results.
    EXPECT_TRUE(CommonNameOf(nullptr).isEmpty());
    EXPECT_TRUE(DistinguishedNameLines(nullptr).isEmpty());
}

TEST(Conversions, NameOf20KB)
{
    const kvt_ptr<X509_NAME> name(X509_NAME_new());
    std::string value;
    // The phrase is 22 bytes in UTF-8, so the loop stops after 931 repeats at 20482 bytes. It ends
    // in a blank, so the whole value does too.
    while (value.size() < 20480) {
        value += "Длинное имя ";
    }
    // Added by NID as a UTF8String of explicit length, so the whole 20 KB value goes into the
    // entry unchanged.
    ASSERT_TRUE(X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, V_ASN1_UTF8STRING,
                                           reinterpret_cast<const unsigned char *>(value.data()),
                                           static_cast<int>(value.size()), -1, 0));
    ASSERT_TRUE(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char *>("Tail"), -1, -1, 0));
    // A trailing blank is escaped (RFC 2253).
    const std::string expected = "CN=Tail, O=" + value.substr(0, value.size() - 1) + "\\ ";
    // The text and string forms must agree on the full long value, with nothing cut from it.
    EXPECT_EQ(expected, X509NameToText(name.get()).toStdString());
    EXPECT_EQ(QString::fromStdString(expected), X509NameToString(name.get()));
}

// A time in its ASN.1 text form, the zone under which its local text is expected, and its seconds,
// which are the same in every zone.
struct TimeRow {
    const char *zone;
    const char *asn1; // UTCTime (13 characters) or GeneralizedTime
    qint64 seconds;
    const char *text;
};

TEST(Conversions, TimesInTimeZones)
{
    // Moscow texts are three hours ahead of UTC, and Berlin texts one hour ahead in winter. The
    // .987 fraction is dropped, giving the same seconds and text as the whole second. The
    // two-digit year 50 in a UTCTime means 1950, which gives negative seconds, and there the
    // Berlin text is expected only one hour ahead, so the zone's rules for that date are applied.
    const TimeRow rows[] = {
        {"UTC", "991231235959Z", 946684799, "31.12.1999 23:59:59"},
        {"Europe/Moscow", "991231235959Z", 946684799, "01.01.2000 02:59:59"},
        {"Europe/Berlin", "991231235959Z", 946684799, "01.01.2000 00:59:59"},
        {"UTC", "20500101000000Z", 2524608000, "01.01.2050 00:00:00"},
        {"Europe/Moscow", "20500101000000Z", 2524608000, "01.01.2050 03:00:00"},
        {"Europe/Berlin", "20500101000000Z", 2524608000, "01.01.2050 01:00:00"},
        // Summer time: one hour more than in winter, counted once.
        {"Europe/Berlin", "20500701120000Z", 2540289600, "01.07.2050 14:00:00"},
        {"Europe/Berlin", "20500701120000.987Z", 2540289600, "01.07.2050 14:00:00"},
        {"Europe/Berlin", "500701120000Z", -615470400, "01.07.1950 13:00:00"},
        {"Europe/Moscow", "20240701120000Z", 1719835200, "01.07.2024 15:00:00"},
    };
    for (const TimeRow &r : rows) {
        SCOPED_TRACE(std::string(r.zone) + " " + r.asn1);
        use_time_zone(r.zone);
        const kvt_ptr<ASN1_TIME> t(ASN1_TIME_new());
        // ASN1_TIME_set_string picks UTCTime or GeneralizedTime from the length of the text, and
        // that type decides which of the two parsers below may answer.
        ASSERT_EQ(1, ASN1_TIME_set_string(t.get(), r.asn1));
        qint64 seconds = 0;
        ASSERT_TRUE(Asn1TimeToSeconds(t.get(), &seconds));
        EXPECT_EQ(r.seconds, seconds);
        const bool utc = ASN1_STRING_type(t.get()) == V_ASN1_UTCTIME;
        // Each parser answers only for its own string type and gives 0 for the other, so exactly
        // one of the two must match the seconds.
        EXPECT_EQ(utc ? r.seconds : 0, ParseUtcTime(t.get()));
        EXPECT_EQ(utc ? 0 : r.seconds, ParseGeneralizedTime(t.get()));
        EXPECT_EQ(r.text, Asn1TimeToText(t.get()));
    }
    EXPECT_EQ(QString(), Asn1TimeToText(nullptr));
    // A UTF8String that holds a valid UTCTime text: the string type is checked, not the contents,
    // so it converts to nothing.
    const kvt_ptr<ASN1_STRING> other(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
    ASSERT_EQ(1, ASN1_STRING_set(other.get(), "991231235959Z", -1));
    EXPECT_EQ(QString(), Asn1TimeToText(other.get()));
    EXPECT_EQ(0, ParseUtcTime(other.get()));
}

TEST(Conversions, CertificateTimesInTimeZones)
{
    const test_pki::CertPtr cert = make_cert(spec("/CN=Times", 3, 3));
    ASSERT_TRUE(cert);
    const std::string der = test_pki::to_der(cert.get());
    const char *const zones[][3] = {
        {"UTC", "31.12.1999 23:59:59", "01.01.2050 00:00:00"},
        {"Europe/Moscow", "01.01.2000 02:59:59", "01.01.2050 03:00:00"},
        {"Europe/Berlin", "01.01.2000 00:59:59", "01.01.2050 01:00:00"},
    };
    for (const auto &z : zones) {
        use_time_zone(z[0]);
        // The parser is made anew under each zone; the seconds must stay the same while the texts
        // shift.
        CertificateParser parser(bytes(der), length(der));
        ASSERT_TRUE(parser.Parse());
        EXPECT_EQ(946684799, parser.GetValidity().GetNotBefore()) << z[0];
        EXPECT_EQ(2524608000, parser.GetValidity().GetNotAfter()) << z[0];
        EXPECT_EQ(z[1], parser.GetValidity().GetNotBeforeText()) << z[0];
        EXPECT_EQ(z[2], parser.GetValidity().GetNotAfterText()) << z[0];
    }
}

TEST(Conversions, Integers)
{
    struct Row {
        std::vector<unsigned char> content;
        int value;
        const char *hex;
    };
    // Asn1IntegerToInt keeps at most four bytes: 01 02 03 04 05 gives 0x02030405, the low four,
    // while the hex text keeps all five. A leading zero byte is dropped from the hex. DEADBEEF
    // fills all 32 bits, giving the int with that bit pattern.
    const Row rows[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x05}, 0x02030405, "0102030405"},
        {{0x7f}, 0x7f, "7F"},
        {{0x00, 0xff}, 0xff, "FF"},
        {{0xde, 0xad, 0xbe, 0xef}, static_cast<int>(0xdeadbeefu), "DEADBEEF"},
    };
    for (const Row &r : rows) {
        const kvt_ptr<ASN1_STRING> n(ASN1_STRING_type_new(V_ASN1_INTEGER));
        ASSERT_EQ(1, ASN1_STRING_set(n.get(), r.content.data(), static_cast<int>(r.content.size())));
        EXPECT_EQ(r.value, Asn1IntegerToInt(n.get())) << r.hex;
        EXPECT_EQ(r.hex, Asn1IntegerToHex(n.get()));
    }
    // An INTEGER with no content bytes converts to 0, like a null one.
    const kvt_ptr<ASN1_STRING> empty(ASN1_STRING_type_new(V_ASN1_INTEGER));
    EXPECT_EQ(0, Asn1IntegerToInt(empty.get()));
    EXPECT_EQ(0, Asn1IntegerToInt(nullptr));
    EXPECT_EQ(QString(), Asn1IntegerToHex(nullptr));
}

TEST(Conversions, BmpStrings)
{
    struct Row {
        std::string bytes;
        QString text;
    };
    // The five-byte row has an odd length and must give a two-character text, as its first four
    // bytes form two UTF-16 units; the odd last byte adds nothing. A single byte gives an empty
    // text, as do no bytes at all.
    const Row rows[] = {
        {std::string("\x04\x1f\x04\x40\x00", 5), QString::fromUtf8("Пр")},
        {std::string("\xd8\x34\xdd\x1e\x00\x41", 6), QString::fromUtf8("𝄞A")},
        {std::string("\x00", 1), QString()},
        {std::string(), QString()},
    };
    for (const Row &r : rows) {
        const kvt_ptr<ASN1_STRING> s(ASN1_STRING_type_new(V_ASN1_BMPSTRING));
        ASSERT_EQ(1, ASN1_STRING_set(s.get(), r.bytes.data(), static_cast<int>(r.bytes.size())));
        EXPECT_EQ(r.text, BmpStringToQString(s.get()));
    }
    // Null gives an empty text.
    EXPECT_EQ(QString(), BmpStringToQString(nullptr));
}

} // namespace
