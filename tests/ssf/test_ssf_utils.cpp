// Toolkit utilities: SAP string copies and id checks, ASN.1 times under several time zones
// against date(1), the GOST R 34.10-2001 cut-off, Base64 against the OpenSSL command line,
// recoding, subject-name texts of certificates from the fixture generator, byte reversal.
#include "ssf_utils.h"
#include "trace_log.h"

#include "base/kvt_ptr.h"
#include "test_pki.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// ---- the log every case of this program writes to ----

class LogEnvironment : public ::testing::Environment
{
  public:
    // Runs once before any test case, so every LogMark below reads a log file that already exists;
    // a non-zero return from log_open fails the whole program at start-up.
    void SetUp() override { ASSERT_EQ(log_open(path().c_str(), "UTILS", 0), 0); }
    static std::string path()
    {
        // The function-local static creates one temporary directory on the first call and keeps it
        // for the rest of the run, so every call to path() names the same log file.
        static vtest::TempDir dir;
        return dir.file("utils.log");
    }
};
::testing::Environment *const log_environment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// LogMark remembers the end of the log; since() returns what was written after it.
class LogMark
{
  public:
    // at_ is the log's size in bytes when the mark is made; since() cuts the file from that
    // offset, so each case sees only the records written after its own mark.
    LogMark() : at_(vtest::read_file(LogEnvironment::path()).size()) {}
    std::string since() const { return vtest::read_file(LogEnvironment::path()).substr(at_); }

  private:
    size_t at_;
};

// Builds a string of exactly n bytes, embedded NULs included, so that "a\0b" compares as three
// bytes rather than stopping at the first NUL.
std::string bytes(const char *p, size_t n)
{
    return std::string(p, n);
}

// ---- SAP strings and ids ----

TEST(SapStrings, CopiesAreNulTerminatedAndRefusalsLogged)
{
    // copied says whether a non-null copy is expected; logged, when set, must appear somewhere in
    // the new log text, not match it whole.
    struct Row {
        const char *str;
        int32_t length;
        bool copied;
        const char *logged; // text the log must show, or nullptr
    };
    // A zero length and an embedded NUL are both copied; a negative length and a null pointer are
    // both refused, each with its own numbered log record.
    const Row rows[] = {
        {"abc", 3, true, nullptr},
        {"abc", 0, true, nullptr},
        {"a\0b", 3, true, nullptr},
        {"abc", -1, false, "get_sz_string_from_sap_string() 2 : negative length -1"},
        {nullptr, 3, false, "get_sz_string_from_sap_string() 1 : Error: str = 0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.length);
        const LogMark mark;
        // The returned buffer is held in kvt_mem_ptr for the rest of the iteration; a refusal
        // returns null, which the next line checks against copied.
        const kvt_mem_ptr<char> copy(get_sz_string_from_sap_string(row.str, row.length));
        ASSERT_EQ(copy != nullptr, row.copied);
        if (row.copied) {
            // Exactly length bytes are compared, then the byte at index length must be NUL, so the
            // copy holds length + 1 bytes; for {"abc", 0} it is a lone NUL.
            EXPECT_EQ(bytes(copy.get(), static_cast<size_t>(row.length)),
                      bytes(row.str, static_cast<size_t>(row.length)));
            EXPECT_EQ(copy.get()[row.length], '\0');
        }
        // A successful copy must write nothing at all to the log.
        if (row.logged != nullptr) {
            EXPECT_NE(mark.since().find(row.logged), std::string::npos) << mark.since();
        } else {
            EXPECT_EQ(mark.since(), "");
        }
    }
}

TEST(SapStrings, IsStrHex)
{
    struct Row {
        const char *text;
        int32_t length;
        int expected;
        const char *logged;
    };
    // Blanks and both letter cases count as hex, and the empty string gives 1. A bad character is
    // logged with a control byte escaped as \xNN (0x0d here). A negative length or a null pointer
    // gives 0 without any log record.
    const Row rows[] = {
        {"", 0, 1, nullptr},
        {"0123456789 abcdef ABCDEF", 24, 1, nullptr},
        {"12g4", 4, 0, "is_str_hex() 0: bad symbol 'g' found in '12g4'\n"},
        {"12\r4", 4, 0, "is_str_hex() 0: bad symbol '\\x0d' found in '12\\x0d4'\n"},
        {"1234", -1, 0, nullptr},
        {nullptr, 4, 0, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text != nullptr ? row.text : "NULL");
        const LogMark mark;
        EXPECT_EQ(is_str_hex(row.text, row.length), row.expected);
        // The whole new log text is compared, not searched, so the escape format and the trailing
        // newline are both fixed by this table.
        EXPECT_EQ(mark.since(), row.logged != nullptr ? row.logged : "");
    }
}

TEST(SapStrings, CheckSigRcpId)
{
    // 1000 'x' characters followed by a tab: the tab makes the id fail, and the final check of the
    // loop then shows that the failure record does not carry the id in full.
    const std::string long_id = std::string(1000, 'x') + "\t";
    struct Row {
        const char *name;
        std::string id;
        int32_t length; // -2: the id's own length
        int expected;
        std::vector<std::string> logged;
    };
    // Both hex forms pass as SHA1 ids. Printable non-hex ids (Cyrillic in UTF-8 or CP1251, DEL
    // 0x7f) still return 1, although is_str_hex logs a bad symbol on the way. Tab and line feed,
    // which are below 32, return -1 and add an ERROR record that escapes the byte.
    const std::vector<Row> rows = {
        {"hex pairs with blanks",
         "0a 1b 2c 3d 4e 5f 60 71 82 93 a4 b5 c6 d7 e8 f9 0a 1b 2c 3d",
         -2,
         1,
         {"check_sig_rcp_id() : SHA1 ID is good\n"}},
        {"40 upper-case digits", "0A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D", -2, 1, {"SHA1 ID is good"}},
        {"Cyrillic UTF-8 name",
         "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2 \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd",
         -2,
         1,
         {"is_str_hex() 0: bad symbol"}},
        {"Cyrillic CP1251 name", "\xc8\xe2\xe0\xed\xee\xe2", -2, 1, {"is_str_hex() 0: bad symbol"}},
        {"DEL is above 31", "ab\x7f", -2, 1, {"is_str_hex() 0: bad symbol '\\x7f' found in 'ab\\x7f'\n"}},
        {"tab",
         "ab\tcd",
         -2,
         -1,
         {"is_str_hex() 0: bad symbol '\\x09' found in 'ab\\x09cd'\n",
          "ERROR\ncheck_sig_rcp_id() 1: bad symbol '\\x09' found in 'ab\\x09cd'\n"}},
        {"line break", "CN=a\nERROR", -2, -1, {"found in 'CN=a\\x0aERROR'"}},
        {"empty", "", 0, 1, {}},
        {"negative length", "ab", -1, -1, {"ERROR\ncheck_sig_rcp_id() : negative id length -1\n"}},
        {"long id, logged cut", long_id, -2, -1, {"xxxxx...'\n"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const LogMark mark;
        // The -2 marker is replaced by the byte size of the id, so ids holding multi-byte
        // characters pass their full length.
        const int32_t length = row.length == -2 ? static_cast<int32_t>(row.id.size()) : row.length;
        EXPECT_EQ(check_sig_rcp_id(row.id.data(), length), row.expected);
        const std::string log = mark.since();
        for (const auto &text : row.logged) {
            // The substring keeps the failure message short when a long id has filled the log.
            EXPECT_NE(log.find(text), std::string::npos) << log.substr(0, 2000);
        }
        if (row.logged.empty()) {
            EXPECT_EQ(log, "");
        }
        // No raw control character of the id reaches the log, and no id is logged whole.
        EXPECT_EQ(log.find('\t'), std::string::npos);
        // 300 is well under the 1000 'x' of long_id, so a record that carried the id whole, or
        // nearly whole, would fail this check.
        EXPECT_EQ(log.find(std::string(300, 'x')), std::string::npos);
    }
    const LogMark mark;
    // A null id with a positive length is refused with -1 and an ERROR record.
    EXPECT_EQ(check_sig_rcp_id(nullptr, 3), -1);
    EXPECT_NE(mark.since().find("ERROR\n"), std::string::npos);
}

// ---- times ----

std::string run_date(const std::string &tz, const std::vector<std::string> &args)
{
    // TZ and LC_ALL=C are set only in the child's environment; the C locale keeps date's output
    // format fixed. On a non-zero exit the failure is recorded but the output is still returned.
    std::vector<std::string> argv = {DATE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = vtest::run_program(argv, {"TZ=" + tz, "LC_ALL=C"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

int64_t date_seconds(const std::string &tz, const std::string &when)
{
    // The +%s format prints seconds since the epoch; if date prints nothing, std::stoll throws and
    // the case fails.
    return std::stoll(run_date(tz, {"-d", when, "+%s"}));
}

// ZoneGuard sets TZ for one block and puts the previous value back.
class ZoneGuard
{
  public:
    // had_ tells an unset TZ apart from an empty one, so the destructor can unset it again instead
    // of leaving an empty value behind.
    explicit ZoneGuard(const std::string &tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        // The value is copied at once because a later setenv may invalidate the pointer that
        // getenv returned.
        old_ = had_ ? old : "";
        setenv("TZ", tz.c_str(), 1);
        // tzset makes the C library reread TZ, so localtime and mktime inside the code under test
        // follow the new zone straight away.
        tzset();
    }
    ~ZoneGuard()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Copying is deleted so that only one destructor restores TZ.
    ZoneGuard(const ZoneGuard &) = delete;
    ZoneGuard &operator=(const ZoneGuard &) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

// The four zones give a zero offset, a positive offset, and two zones with daylight saving in
// opposite halves of the year; together with the January and July rows this covers both seasons in
// each.
const char *const kZones[] = {"UTC", "Europe/Moscow", "America/New_York", "Australia/Sydney"};

// The type is not checked, which lets a case build an OCTET STRING holding time text. On
// allocation failure the result is empty, and callers assert on it.
kvt_ptr<ASN1_STRING> make_time(int type, const std::string &text)
{
    kvt_ptr<ASN1_STRING> t(ASN1_STRING_type_new(type));
    if (t) {
        EXPECT_EQ(ASN1_STRING_set(t.get(), text.data(), static_cast<int>(text.size())), 1);
    }
    return t;
}

struct TimeRow {
    int type;
    const char *text;
    const char *date; // what date(1) reads as the same moment; nullptr: malformed
};

// Worked case: "200115093000+0300" is 09:30 at UTC+3, which is 06:30 UTC. Two-digit UTCTime years
// 00–49 are read as 20xx and 50–99 as 19xx, so 49 gives 2049 and 50 gives 1950. A UTCTime without
// seconds is accepted. GeneralizedTime fractions of any length are dropped.
const TimeRow kTimeRows[] = {
    {V_ASN1_UTCTIME, "200115093000Z", "2020-01-15 09:30:00Z"},
    {V_ASN1_UTCTIME, "200715093000Z", "2020-07-15 09:30:00Z"},
    {V_ASN1_UTCTIME, "200115093000+0300", "2020-01-15 09:30:00+0300"},
    {V_ASN1_UTCTIME, "200715093000+0300", "2020-07-15 09:30:00+0300"},
    {V_ASN1_UTCTIME, "200115093000-0500", "2020-01-15 09:30:00-0500"},
    {V_ASN1_UTCTIME, "200715093000-0500", "2020-07-15 09:30:00-0500"},
    {V_ASN1_UTCTIME, "200715093000+0000", "2020-07-15 09:30:00Z"},
    {V_ASN1_UTCTIME, "2001150930Z", "2020-01-15 09:30:00Z"},
    {V_ASN1_UTCTIME, "490101000000Z", "2049-01-01 00:00:00Z"},
    {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31 23:59:59Z"},
    {V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00Z"},
    {V_ASN1_UTCTIME, "991231235959Z", "1999-12-31 23:59:59Z"},
    {V_ASN1_GENERALIZEDTIME, "20200715093000Z", "2020-07-15 09:30:00Z"},
    {V_ASN1_GENERALIZEDTIME, "20200715093000.25Z", "2020-07-15 09:30:00Z"},
    {V_ASN1_GENERALIZEDTIME, "20200715093000.123456789012345Z", "2020-07-15 09:30:00Z"},
    {V_ASN1_GENERALIZEDTIME, "20200115093000+0300", "2020-01-15 09:30:00+0300"},
    {V_ASN1_GENERALIZEDTIME, "20200115093000.5-0500", "2020-01-15 09:30:00-0500"},
    {V_ASN1_GENERALIZEDTIME, "20500101000000Z", "2050-01-01 00:00:00Z"},
    {V_ASN1_GENERALIZEDTIME, "19491231235959Z", "1949-12-31 23:59:59Z"},
    // Malformed: no zone, other zones, fields out of range, trailing characters.
    {V_ASN1_UTCTIME, "200715093000", nullptr},
    {V_ASN1_UTCTIME, "200715093000+03", nullptr},
    {V_ASN1_UTCTIME, "200715093000+03000", nullptr},
    {V_ASN1_UTCTIME, "200715093000X", nullptr},
    {V_ASN1_UTCTIME, "200715093000z", nullptr},
    {V_ASN1_UTCTIME, "200715093000Z ", nullptr},
    {V_ASN1_UTCTIME, "201315093000Z", nullptr},
    {V_ASN1_UTCTIME, "200732093000Z", nullptr},
    {V_ASN1_UTCTIME, "2007150930a0Z", nullptr},
    {V_ASN1_UTCTIME, "", nullptr},
    {V_ASN1_GENERALIZEDTIME, "20200715093000", nullptr},
    {V_ASN1_GENERALIZEDTIME, "20200715093000.5", nullptr},
    {V_ASN1_GENERALIZEDTIME, "20200715093000.Z", nullptr},
    {V_ASN1_GENERALIZEDTIME, "20200715093000Zjunk", nullptr},
    {V_ASN1_GENERALIZEDTIME, "20200715093000.123456789012345", nullptr},
    {V_ASN1_GENERALIZEDTIME, "2020071509Z", nullptr},
};

TEST(Times, AgainstDateInEveryZone)
{
    // The expected values come from date(1) once; they must not depend on the zone.
    std::vector<int64_t> expected;
    for (const auto &row : kTimeRows) {
        // Every date text carries its own zone, so one run of date under UTC gives the expected
        // seconds; malformed rows expect 0.
        expected.push_back(row.date != nullptr ? date_seconds("UTC", row.date) : 0);
    }
    for (const char *zone : kZones) {
        const ZoneGuard guard(zone);
        // Every row runs under every zone and must give the same seconds each time, which shows
        // the converters do not read the process time zone.
        for (size_t i = 0; i < sizeof kTimeRows / sizeof kTimeRows[0]; ++i) {
            const auto &row = kTimeRows[i];
            SCOPED_TRACE(std::string(zone) + " " + row.text);
            const auto t = make_time(row.type, row.text);
            ASSERT_TRUE(t);
            const LogMark mark;
            // The converter chosen by the row's type and the generic asn1_time_to_time_t must
            // agree on every row, malformed ones included.
            const int64_t by_type =
                row.type == V_ASN1_UTCTIME ? utctime_to_time_t(t.get()) : generalizedtime_to_time_t(t.get());
            EXPECT_EQ(by_type, expected[i]);
            EXPECT_EQ(asn1_time_to_time_t(t.get()), expected[i]);
            // A malformed time writes both an ERROR record and a "malformed time" record; a good
            // time logs nothing.
            if (row.date == nullptr) {
                EXPECT_NE(mark.since().find("ERROR\n"), std::string::npos);
                EXPECT_NE(mark.since().find("malformed time"), std::string::npos);
            } else {
                EXPECT_EQ(mark.since(), "");
            }
        }
    }
}

TEST(Times, PlusThreeHoursIsThreeHoursLessAndFractionsAreDropped)
{
    // 09:30 at +03:00 is 06:30 UTC, so the Z time is 3 × 3600 = 10800 seconds later than the +0300
    // time.
    const auto z = make_time(V_ASN1_UTCTIME, "200715093000Z");
    const auto plus3 = make_time(V_ASN1_UTCTIME, "200715093000+0300");
    EXPECT_EQ(utctime_to_time_t(z.get()) - utctime_to_time_t(plus3.get()), 3 * 3600);
    const auto whole = make_time(V_ASN1_GENERALIZEDTIME, "20200715093000Z");
    // .999 is dropped, not rounded up to the next second.
    const auto fraction = make_time(V_ASN1_GENERALIZEDTIME, "20200715093000.999Z");
    EXPECT_EQ(generalizedtime_to_time_t(whole.get()), generalizedtime_to_time_t(fraction.get()));
}

TEST(Times, WrongTypesAndNullGiveZero)
{
    // A GeneralizedTime passed to utctime_to_time_t is logged as malformed with its text; an OCTET
    // STRING or a null pointer also gives 0.
    const auto utc = make_time(V_ASN1_UTCTIME, "200715093000Z");
    const auto gen = make_time(V_ASN1_GENERALIZEDTIME, "20200715093000Z");
    const auto octets = make_time(V_ASN1_OCTET_STRING, "200715093000Z");
    const LogMark mark;
    EXPECT_EQ(utctime_to_time_t(gen.get()), 0);
    EXPECT_EQ(generalizedtime_to_time_t(utc.get()), 0);
    EXPECT_EQ(asn1_time_to_time_t(octets.get()), 0);
    EXPECT_EQ(asn1_time_to_time_t(nullptr), 0);
    EXPECT_EQ(utctime_to_time_t(nullptr), 0);
    const std::string log = mark.since();
    EXPECT_NE(log.find("utctime_to_time_t() : malformed time '20200715093000Z'"), std::string::npos) << log;
    EXPECT_NE(log.find("asn1_time_to_time_t() : time is NULL"), std::string::npos) << log;
}

TEST(Times, UtcOffsetAndCutoffAtLocalMidnight)
{
    for (const char *zone : kZones) {
        SCOPED_TRACE(zone);
        const ZoneGuard guard(zone);
        // date +%z: the current offset, as +hhmm.
        const std::string z = run_date(zone, {"+%z"});
        // +%z prints a sign and four digits, so 5 characters: "-0500" gives -(5·3600 + 0·60) =
        // -18000 and "+0300" gives 10800. Being the current offset, it reflects daylight saving at
        // the moment the case runs.
        ASSERT_EQ(z.size(), 5u);
        const int64_t offset =
            (z[0] == '-' ? -1 : 1) * (std::stoll(z.substr(1, 2)) * 3600 + std::stoll(z.substr(3, 2)) * 60);
        EXPECT_EQ(get_utc_offset(), offset);

        // The cut-off is local midnight of 2020-01-01 in the active zone, so it differs per zone:
        // in Europe/Moscow it is 1577836800 - 10800 = 1577826000.
        const int64_t midnight = date_seconds(zone, "2020-01-01 00:00:00");
        EXPECT_EQ(gost2001_cutoff_time(), midnight);
        // The boundary is inclusive: one second before the cut-off gives 0, the cut-off itself
        // gives 1.
        EXPECT_EQ(is_gost2001_cutoff_passed_at(midnight - 1), 0);
        EXPECT_EQ(is_gost2001_cutoff_passed_at(midnight), 1);
        EXPECT_EQ(is_gost2001_cutoff_passed(), 1); // the clock is past 2020
    }
}

// ---- Base64 ----

std::string encode(const std::string &in, int no_newline, int *rc = nullptr)
{
    // A failure returns an empty string, so callers that need to tell a failure apart from empty
    // input pass rc.
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    const int r = base64_encode(&out, &out_len, reinterpret_cast<const unsigned char *>(in.data()),
                                static_cast<int32_t>(in.size()), no_newline);
    if (rc != nullptr) {
        *rc = r;
    }
    // The output buffer is handed to kvt_mem_ptr before the copy is made.
    const kvt_mem_ptr<unsigned char> owner(out);
    return r == 0 ? std::string(reinterpret_cast<char *>(out), static_cast<size_t>(out_len)) : std::string();
}

int decode(const std::string &in, std::string &result, int no_newline = 0)
{
    unsigned char *out = nullptr;
    // -7 is a sentinel: on failure both outputs must still hold their starting values. On success
    // the byte at out[out_len] must be NUL, so the buffer is one byte longer than the data.
    int32_t out_len = -7;
    const int r = base64_decode(&out, &out_len, reinterpret_cast<const unsigned char *>(in.data()),
                                static_cast<int32_t>(in.size()), no_newline);
    const kvt_mem_ptr<unsigned char> owner(out);
    if (r == 0) {
        result.assign(reinterpret_cast<char *>(out), static_cast<size_t>(out_len));
        EXPECT_EQ(out[out_len], '\0');
    } else {
        EXPECT_EQ(out, nullptr); // outputs untouched on failure
        EXPECT_EQ(out_len, -7);
    }
    return r;
}

TEST(Base64, EncodeTable)
{
    // "aaa" encodes as "YWFh", so 16 copies make the 64-character line that 48 bytes of 'a' fill.
    const std::string line = [] {
        std::string s;
        for (int i = 0; i < 16; ++i) {
            s += "YWFh";
        }
        return s;
    }();
    struct Row {
        std::string in;
        int no_newline;
        std::string expected;
    };
    // With no_newline 0 every line ends with a newline, the last one included; 49 bytes fill one
    // 64-character line and put "YQ==" on a second. With no_newline 1 no newline is written at
    // all. Empty input gives empty output with rc 0.
    const std::vector<Row> rows = {
        {"f", 0, "Zg==\n"},
        {"fo", 0, "Zm8=\n"},
        {"foo", 0, "Zm9v\n"},
        {"foobar", 1, "Zm9vYmFy"},
        {std::string(48, 'a'), 0, line + "\n"},
        {std::string(49, 'a'), 0, line + "\nYQ==\n"},
        {std::string(49, 'a'), 1, line + "YQ=="},
        {std::string(96, 'a'), 0, line + "\n" + line + "\n"},
        {"", 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.in.size());
        int rc = -1;
        EXPECT_EQ(encode(row.in, row.no_newline, &rc), row.expected);
        EXPECT_EQ(rc, 0);
        // Empty input is left out of the round trip because decoding empty text fails with 12 (see
        // DecodeTable).
        if (!row.in.empty()) {
            std::string back;
            EXPECT_EQ(decode(row.expected, back, row.no_newline), 0);
            EXPECT_EQ(back, row.in);
        }
    }
}

TEST(Base64, DecodeTable)
{
    struct Row {
        std::string in;
        int expected_rc;
        std::string expected;
    };
    // LF and CRLF line breaks are both accepted. Every failure returns 12, and input that decodes
    // to zero bytes counts as a failure.
    const std::vector<Row> rows = {
        {"Zm9v", 0, "foo"},   {"Zm9vYmFy\r\n", 0, "foobar"}, {"Zm9v\nYmFy\n", 0, "foobar"}, {"Zg==", 0, "f"},
        {"Zm9v*", 12, ""},                          // a character outside the alphabet
        {"Zm-9v", 12, ""},                          // "-" would end the data silently
        {"Zm9v\x01", 12, ""},                       // control character
        {"====", 12, ""},     {"Zg==Zg==", 12, ""}, // data after the padding
        {"Zm9", 12, ""},                            // a cut-off group
        {"", 12, ""},                               // decodes to nothing
        {"\n\n", 12, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.in);
        const LogMark mark;
        std::string result;
        EXPECT_EQ(decode(row.in, result), row.expected_rc);
        if (row.expected_rc == 0) {
            EXPECT_EQ(result, row.expected);
        } else {
            // A decode failure always logs this one record, whatever the cause.
            EXPECT_NE(mark.since().find("ERROR\nbase64_decode() : base64_enc_dec( 0 ) failed\n"),
                      std::string::npos);
        }
    }
}

TEST(Base64, BadArguments)
{
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    const unsigned char in[] = "Zm9v";
    // Each bad argument returns -1 for both values of the third argument tried here: a negative
    // length, a null input, a null output pointer or a null length pointer; out stays null.
    EXPECT_EQ(base64_enc_dec(in, -1, 0, &out, &out_len, 0), -1);
    EXPECT_EQ(base64_enc_dec(in, -1, 1, &out, &out_len, 0), -1);
    EXPECT_EQ(base64_enc_dec(nullptr, 4, 0, &out, &out_len, 0), -1);
    EXPECT_EQ(base64_enc_dec(in, 4, 0, nullptr, &out_len, 0), -1);
    EXPECT_EQ(base64_enc_dec(in, 4, 1, &out, nullptr, 0), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(Base64, MegabyteRoundTripAndTheCommandLine)
{
    // One mebibyte of random bytes, so every byte value and every padding case is likely to occur.
    std::string data(1 << 20, '\0');
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char *>(&data[0]), static_cast<int>(data.size())), 1);
    const std::string text = encode(data, 0);
    // The size is four characters per started group of three bytes, plus one newline per started
    // 64-character line: 2^20 bytes give 349526 × 4 = 1398104 characters and 21846 lines, 1419950
    // bytes in all.
    ASSERT_EQ(text.size(), (data.size() + 2) / 3 * 4 + ((data.size() + 2) / 3 * 4 + 63) / 64);
    std::string back;
    ASSERT_EQ(decode(text, back), 0);
    EXPECT_EQ(back, data);

    // The command line reads ours, and we read its.
    const vtest::TempDir dir;
    // Both directions are checked: openssl decodes our text, and we decode the text openssl
    // writes, which it also wraps at 64 columns.
    ASSERT_TRUE(vtest::write_file(dir.file("ours.b64"), text));
    auto r = vtest::run_program(
        {OPENSSL_PROGRAM, "base64", "-d", "-in", dir.file("ours.b64"), "-out", dir.file("ours.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(vtest::read_file(dir.file("ours.bin")), data);

    ASSERT_TRUE(vtest::write_file(dir.file("data.bin"), data));
    r = vtest::run_program(
        {OPENSSL_PROGRAM, "base64", "-e", "-in", dir.file("data.bin"), "-out", dir.file("theirs")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(decode(vtest::read_file(dir.file("theirs")), back), 0);
    EXPECT_EQ(back, data);
    // The single-line form must hold no newline and decodes only when no_newline is 1.
    const std::string one_line = encode(data, 1);
    EXPECT_EQ(one_line.find('\n'), std::string::npos);
    ASSERT_EQ(decode(one_line, back, 1), 0);
    EXPECT_EQ(back, data);
}

// ---- recoding ----

const char kZheUtf8[] = "\xd0\x96"; // Cyrillic capital Zhe
// The same letter as kZheUtf8, as one CP1251 byte; the first two table rows convert each into the
// other.
const char kZheCp1251[] = "\xc6";

TEST(Recode, Table)
{
    // expected_rc is the number of output bytes, or a negative code: -1 for a bad length or null
    // input, -3 for a buffer too small, -4 for an unknown encoding, -5 for input that is invalid
    // or cannot be mapped.
    struct Row {
        const char *name;
        const char *from;
        const char *to;
        std::string in;
        int32_t length; // -2: the input's own length
        int expected_rc;
        std::string expected;
    };
    // UTF-32LE turns 2 input bytes into 8, so the output size is not bounded by three times the
    // input.
    const std::vector<Row> rows = {
        {"one letter 2->1", "UTF-8", "CP1251", kZheUtf8, -2, 1, kZheCp1251},
        {"one letter 1->2", "CP1251", "UTF-8", kZheCp1251, -2, 2, kZheUtf8},
        {"phrase", "UTF-8", "CP1251",
         "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80", -2, 11,
         "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0"},
        {"more than three times the input", "UTF-8", "UTF-32LE", "ab", -2, 8,
         std::string("a\0\0\0b\0\0\0", 8)},
        {"cut-off UTF-8", "UTF-8", "CP1251", "\xd0", -2, -5, ""},
        {"invalid UTF-8", "UTF-8", "CP1251", "a\xff", -2, -5, ""},
        {"not in CP1251", "UTF-8", "CP1251", "\xe4\xb8\xad", -2, -5, ""},
        {"unknown encoding", "UTF-8", "NO-SUCH-ENCODING", "a", -2, -4, ""},
        {"length 0", "UTF-8", "CP1251", "a", 0, -1, ""},
        {"negative length", "UTF-8", "CP1251", "a", -1, -1, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const int32_t length = row.length == -2 ? static_cast<int32_t>(row.in.size()) : row.length;
        // The buffer is filled with 'Z' so that any write past the result, or a terminator, shows
        // up.
        std::vector<char> out(64, 'Z');
        // A null buffer of size 0 is a sizing call: it returns the same count, or the same error,
        // as the real conversion.
        EXPECT_EQ(recode_string(row.from, row.to, row.in.data(), length, nullptr, 0), row.expected_rc);
        EXPECT_EQ(recode_string(row.from, row.to, row.in.data(), length, out.data(), out.size()),
                  row.expected_rc);
        if (row.expected_rc > 0) {
            EXPECT_EQ(std::string(out.data(), static_cast<size_t>(row.expected_rc)), row.expected);
            EXPECT_EQ(out[static_cast<size_t>(row.expected_rc)], 'Z'); // not NUL-terminated
        }
    }
    // Null input with a positive length is refused with -1.
    EXPECT_EQ(recode_string("UTF-8", "CP1251", nullptr, 3, nullptr, 0), -1);
}

TEST(Recode, BufferSize)
{
    const std::string in = std::string(kZheUtf8) + kZheUtf8 + kZheUtf8;
    std::vector<char> out(8, 'Z');
    // Three letters need 3 bytes; a 2-byte buffer fails with -3 and leaves every byte as it was,
    // so no partial output is ever written.
    EXPECT_EQ(recode_string("UTF-8", "CP1251", in.data(), 6, out.data(), 2), -3);
    EXPECT_EQ(std::string(out.data(), out.size()), std::string(8, 'Z')); // nothing written
    // A buffer of exactly the output size is enough, since no terminator is added; the fourth byte
    // stays 'Z'.
    EXPECT_EQ(recode_string("UTF-8", "CP1251", in.data(), 6, out.data(), 3), 3);
    EXPECT_EQ(std::string(out.data(), 4), std::string(3, '\xc6') + "Z");
}

TEST(Recode, HundredKilobytesBothWays)
{
    std::string utf8;
    // Each letter takes 2 UTF-8 bytes, so 51200 letters make 102400 bytes and 51200 CP1251 bytes.
    for (int i = 0; i < 51200; ++i) {
        utf8 += i % 2 == 0 ? kZheUtf8 : "\xd1\x8f"; // Zhe, small ya
    }
    ASSERT_EQ(utf8.size(), 102400u);
    const int n =
        recode_string("UTF-8", "CP1251", utf8.data(), static_cast<int32_t>(utf8.size()), nullptr, 0);
    ASSERT_EQ(n, 51200);
    std::vector<char> cp(static_cast<size_t>(n));
    ASSERT_EQ(recode_string("UTF-8", "CP1251", utf8.data(), static_cast<int32_t>(utf8.size()), cp.data(),
                            cp.size()),
              n);
    EXPECT_EQ(cp[0], '\xc6');
    EXPECT_EQ(cp[1], '\xff');
    std::vector<char> back(utf8.size());
    // The way back needs exactly the original 102400 bytes and must restore the input byte for
    // byte.
    ASSERT_EQ(recode_string("CP1251", "UTF-8", cp.data(), n, back.data(), back.size()), 102400);
    EXPECT_EQ(std::string(back.data(), back.size()), utf8);
}

// ---- certificate names ----

const char kSubject[] =
    "/C=RU/O=\xd0\xa0\xd0\xbe\xd0\xb3\xd0\xb0 \xd0\xb8 \xd0\xba\xd0\xbe\xd0\xbf\xd1\x8b\xd1\x82\xd0\xb0"
    "/CN=\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2 \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd";
// The text lists the entries in reverse of kSubject's slash order, CN first, separated by ", ".
const char kSubjectText[] =
    "CN=\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2 \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd, "
    "O=\xd0\xa0\xd0\xbe\xd0\xb3\xd0\xb0 \xd0\xb8 \xd0\xba\xd0\xbe\xd0\xbf\xd1\x8b\xd1\x82\xd0\xb0, C=RU";
// The same text as kSubjectText with the values in CP1251.
const char kSubjectCp1251[] =
    "CN=\xc8\xe2\xe0\xed\xee\xe2 \xc8\xe2\xe0\xed, O=\xd0\xee\xe3\xe0 \xe8 \xea\xee\xef\xfb\xf2\xe0, C=RU";

test_pki::CertPtr make_named_cert(int string_type)
{
    // The subject is kSubject, with its values stored as the given ASN.1 string type.
    test_pki::CertSpec spec = test_pki::user_spec(kSubject);
    spec.subject_string_type = string_type;
    auto id = test_pki::make_identity(test_pki::KeySpec{"gost2012_256", "A", {}}, spec, nullptr);
    // If the identity cannot be made, the case fails here and the certificate returned may be
    // empty; callers assert on it.
    EXPECT_TRUE(id);
    return std::move(id.cert);
}

std::string name_text(X509 *cert, const char *enc)
{
    // A null result becomes "<NULL>", so a refusal shows up as text in the comparisons.
    const kvt_mem_ptr<char> text(zelq_x509_get_name_from_X509(cert, enc));
    return text ? std::string(text.get()) : std::string("<NULL>");
}

TEST(Names, Utf8AndBmpStringsGiveOneText)
{
    const auto utf8 = make_named_cert(V_ASN1_UTF8STRING);
    const auto bmp = make_named_cert(V_ASN1_BMPSTRING);
    ASSERT_TRUE(utf8 && bmp);
    // Index 2 is the CN, the third entry in kSubject's C, O, CN order; the check proves the
    // generator really stored a BMPString, so the BMP path is exercised.
    const X509_NAME_ENTRY *cn = X509_NAME_get_entry(X509_get_subject_name(bmp.get()), 2);
    ASSERT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_BMPSTRING);
    for (X509 *cert : {utf8.get(), bmp.get()}) {
        // A null encoding gives the same text as "UTF-8".
        EXPECT_EQ(name_text(cert, nullptr), kSubjectText);
        EXPECT_EQ(name_text(cert, "UTF-8"), kSubjectText);
        EXPECT_EQ(name_text(cert, "CP1251"), kSubjectCp1251);
    }
}

TEST(Names, Refusals)
{
    {
        const LogMark mark;
        EXPECT_EQ(name_text(nullptr, nullptr), "<NULL>");
        EXPECT_NE(mark.since().find("zelq_x509_get_name_from_X509() 1 : x509 is NULL"), std::string::npos);
    }
    // A name whose value holds a NUL is refused, not cut.
    for (const int type : {V_ASN1_UTF8STRING, V_ASN1_BMPSTRING}) {
        const kvt_ptr<X509> cert(X509_new());
        const kvt_ptr<X509_NAME> name(X509_NAME_new());
        // The UTF-8 value has a NUL after "admin"; the BMP value holds a zero code unit between
        // 'a' and 'b'. Both must be refused rather than cut at the NUL.
        const std::string value =
            type == V_ASN1_UTF8STRING ? std::string("admin\0evil", 10) : std::string("\0a\0\0\0b", 6);
        // loc -1 appends the entry at the end of the name, as a new set.
        ASSERT_TRUE(X509_NAME_add_entry_by_txt(name.get(), "CN", type,
                                               reinterpret_cast<const unsigned char *>(value.data()),
                                               static_cast<int>(value.size()), -1, 0));
        ASSERT_TRUE(X509_set_subject_name(cert.get(), name.get()));
        const LogMark mark;
        EXPECT_EQ(name_text(cert.get(), nullptr), "<NULL>");
        EXPECT_NE(mark.since().find("subject name holds a NUL character"), std::string::npos) << mark.since();
    }
    {
        // An encoding iconv does not know: the UTF-8 text and an ERROR record.
        const auto cert = make_named_cert(V_ASN1_UNDEF);
        const LogMark mark;
        // An unknown target encoding is not a refusal: the UTF-8 text comes back, and the log
        // records the text, the source encoding and the target encoding.
        EXPECT_EQ(name_text(cert.get(), "NO-SUCH-ENCODING"), kSubjectText);
        EXPECT_NE(mark.since().find("failed to recode 'CN="), std::string::npos);
        EXPECT_NE(mark.since().find("' from 'UTF-8' to 'NO-SUCH-ENCODING'"), std::string::npos);
    }
    {
        const kvt_ptr<X509> empty(X509_new());
        // A certificate with an empty subject gives an empty string, not null, even when recoding
        // is asked for.
        EXPECT_EQ(name_text(empty.get(), "CP1251"), "");
    }
}

// ---- byte order ----

TEST(ByteOrder, ReverseCopyBytes)
{
    const unsigned char src[] = {1, 2, 3};
    unsigned char dst[4] = {9, 9, 9, 9};
    // The return value is the count of bytes copied; exactly n bytes are written, so dst[3] keeps
    // its 9.
    EXPECT_EQ(reverse_copy_bytes(dst, src, 3), 3);
    EXPECT_EQ(std::vector<unsigned char>(dst, dst + 4), (std::vector<unsigned char>{3, 2, 1, 9}));
    unsigned char untouched[2] = {7, 7};
    // Zero and negative counts return 0 and write nothing.
    EXPECT_EQ(reverse_copy_bytes(untouched, src, 0), 0);
    EXPECT_EQ(reverse_copy_bytes(untouched, src, -1), 0);
    EXPECT_EQ(untouched[0], 7);
    unsigned char in_place[] = {1, 2, 3, 4};
    // src and dst may be the same buffer: four bytes are reversed in place.
    EXPECT_EQ(reverse_copy_bytes(in_place, in_place, 4), 4);
    EXPECT_EQ(std::vector<unsigned char>(in_place, in_place + 4), (std::vector<unsigned char>{4, 3, 2, 1}));
}

} // namespace
