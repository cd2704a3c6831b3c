// The SSF entry points: argument checks in order with their codes, ERROR records, outputs and
// record outcomes; the workers not built yet; the "BASE64" road; records and lists; result texts;
// debug start and end lines; the API mutex. The process runs with a temporary HOME (the toolkit
// log) and a WinSSF.cfg that turns debug mode on, set up before the first entry point.
#include "ssf.h"
#include "ssf_init.h"
#include "ssf_list.h"
#include "ssf_workers.h"

#include "test_process.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

// The temporary directory every test shares; it holds WinSSF.cfg and the toolkit log, and it lives
// until the environment's TearDown resets it.
std::unique_ptr<vtest::TempDir> g_dir;

class ToolkitEnvironment : public ::testing::Environment
{
  public:
    // The order matters: the config file, HOME and the working directory are all in place before
    // init_lib is called. A failed ASSERT returns from SetUp at once, so the later steps are then
    // skipped.
    void SetUp() override
    {
        g_dir = std::make_unique<vtest::TempDir>();
        ASSERT_TRUE(vtest::write_file(g_dir->file("WinSSF.cfg"), "[common]\ndebug_mode = yes\n"));
        ASSERT_EQ(0, setenv("HOME", g_dir->path().c_str(), 1));
        ASSERT_EQ(0, chdir(g_dir->path().c_str()));
        ASSERT_EQ(0, init_lib());
    }
    // The test leaves the directory before removing it; if chdir fails, the directory is kept
    // rather than deleted while it is still the working directory.
    void TearDown() override
    {
        if (chdir("/") == 0) {
            g_dir.reset();
        }
    }
};

// Registering during static initialisation makes gtest run SetUp before any test; gtest takes
// ownership of the environment object.
[[maybe_unused]] ::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// What the toolkit log gained since the object was made.
class LogWatch
{
  public:
    // Records the log's size at construction. The log is found through g_dir, so a LogWatch may
    // only be made after the environment's SetUp has run.
    LogWatch() : start_(read().size()) {}
    std::string added() const
    {
        const std::string all = read();
        // If the log is now shorter than the recorded start, the whole current log is returned
        // instead of calling substr with an out-of-range offset.
        return all.size() >= start_ ? all.substr(start_) : all;
    }

  private:
    // Each call rereads the whole log file from the temporary HOME.
    static std::string read() { return vtest::read_file(g_dir->file("Velumark-CSP.log")); }
    // Byte offset into the log at construction time.
    size_t start_;
};

// The ERROR records in a piece of the log: the message line of each.
std::vector<std::string> error_messages(const std::string &log)
{
    std::vector<std::string> messages;
    const std::string marker = "\nERROR\n";
    // Only an ERROR line preceded by a newline inside the piece is matched. For "x\nERROR\nbad
    // arg\n", the marker is found at 1, from is 1 + 7 = 8, and "bad arg" is taken. The search then
    // resumes at at + 1.
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t from = at + marker.size();
        // When the message has no newline after it, find returns npos and substr takes the rest of
        // the piece.
        messages.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return messages;
}

// The array holds 10 bytes with its terminator; kDataL passes only the 9 visible characters.
const unsigned char kData[] = "some data";
const int32_t kDataL = 9;
// Only the address of this byte is used, to mark an output pointer that a call has not written;
// the checks never read its value.
unsigned char g_sentinel = 0x5a;

// The outputs of one call, filled with a sentinel before it.
struct Outputs {
    // Starting at the sentinel lets Out::Untouched tell a pointer that was kept from one that was
    // reset to nullptr.
    unsigned char *data = &g_sentinel;
    // 77 plays the same role for the length: Untouched expects 77, and Reset expects 0.
    int32_t length = 77;
    // Both records start zeroed, so uResult is 0 unless a call marks them.
    SigRcpSsfInfo first = {};
    SigRcpSsfInfo second = {};
    // head → tail forms a two-element list whose records are first and second; the sign and
    // envelope rows pass &o.head as their list.
    SigRcpSsfInformationListElement tail = {nullptr, &second};
    SigRcpSsfInformationListElement head = {&tail, &first};
    // Every row expects this to still be nullptr afterwards, so no call may leave a list here.
    SigRcpSsfInfoList results = nullptr;
    // The SsfNEWSigRcpSsfInfo rows write through this address; the test body never checks it.
    SigRcpSsfInfo *created = reinterpret_cast<SigRcpSsfInfo *>(&g_sentinel);
};

// Reset means the call set data to nullptr and length to 0. Untouched means both keep their
// sentinel values. None means the outputs are not checked, for calls that have no data output.
enum class Out { Reset, Untouched, None };

// One row of the table. The name becomes the gtest parameter name, so it may contain only letters,
// digits and underscores.
struct ApiCase {
    const char *name;
    // Gets fresh Outputs to write into and returns the entry point's code.
    std::function<int32_t(Outputs &)> call;
    int32_t code;
    const char *error; // the ERROR message the call writes (prefix), nullptr for none
    Out outputs;
    uint32_t records = 0; // uResult of the list's records afterwards (they start at 0)
};

// Rows are grouped by entry point. Several rows pin which check wins when more than one input is
// bad. For example, EncodeLengthZeroBeforeFormat expects the data check's code 3, although "bad"
// is also an invalid format.
std::vector<ApiCase> api_cases()
{
    // Short local copies keep the rows short; each lambda captures them by value.
    const unsigned char *const d = kData;
    const int32_t n = kDataL;
    return {
        // SsfEncode
        {"EncodeNoData", [](Outputs &o) { return SsfEncode("BASE64", 6, nullptr, 9, &o.data, &o.length); }, 3,
         "SsfEncode() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", Out::Reset},
        {"EncodeLengthZeroBeforeFormat",
         [d](Outputs &o) { return SsfEncode("bad", 3, d, 0, &o.data, &o.length); }, 3,
         "SsfEncode() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", Out::Reset},
        {"EncodeFormatCase", [d, n](Outputs &o) { return SsfEncode("pkcs7", 5, d, n, &o.data, &o.length); },
         2, "SsfEncode() 2 : invalid format: 'pkcs7'", Out::Reset},
        {"EncodeFormatLength",
         [d, n](Outputs &o) { return SsfEncode("PKCS7 ", 6, d, n, &o.data, &o.length); }, 2,
         "SsfEncode() 2 : invalid format: 'PKCS7 '", Out::Reset},
        {"EncodeFormatControlCharacters",
         [d, n](Outputs &o) { return SsfEncode("A\nB", 3, d, n, &o.data, &o.length); }, 2,
         "SsfEncode() 2 : invalid format: 'A\\x0aB'", Out::Reset},
        {"EncodeNullOutput", [d, n](Outputs &o) { return SsfEncode("BASE64", 6, d, n, nullptr, &o.length); },
         13, "SsfEncode() : output address is NULL", Out::Untouched},
        // SsfDecode keeps the caller's outputs on refusals
        {"DecodeLengthZero", [d](Outputs &o) { return SsfDecode("BASE64", 6, d, 0, &o.data, &o.length); }, 3,
         "SsfDecode() : ( ostrEncodedDataL <= 0 ) || ( ostrEncodedData == NULL )", Out::Untouched},
        {"DecodeBadFormat", [d, n](Outputs &o) { return SsfDecode("XML", 3, d, n, &o.data, &o.length); }, 2,
         "SsfDecode() 2 : invalid format: 'XML'", Out::Untouched},
        {"DecodeNotContentInfo",
         [d, n](Outputs &o) { return SsfDecode("PKCS7_ANY", 9, d, n, &o.data, &o.length); }, 12,
         "decode_data() 2 : decode_object( PKCS_CONTENT_INFO ) failed", Out::Reset},
        {"DecodeBase64Malformed",
         [](Outputs &o) {
             // The '*' is outside the base64 alphabet, so decoding fails with 12 and the outputs
             // are reset. DecodeLengthZero, by contrast, keeps the caller's outputs.
             return SsfDecode("BASE64", 6, reinterpret_cast<const unsigned char *>("QU*K"), 4, &o.data,
                              &o.length);
         },
         12, "base64_decode() : base64_enc_dec( 0 ) failed", Out::Reset},
        {"DecodeBase64Empty",
         [](Outputs &o) {
             // Padding alone yields no bytes, and this row expects the same failure and message as
             // malformed text.
             return SsfDecode("BASE64", 6, reinterpret_cast<const unsigned char *>("===="), 4, &o.data,
                              &o.length);
         },
         12, "base64_decode() : base64_enc_dec( 0 ) failed", Out::Reset},
        {"DecodeNullOutput", [d, n](Outputs &o) { return SsfDecode("BASE64", 6, d, n, &o.data, nullptr); },
         13, "SsfDecode() : output address is NULL", Out::Untouched},
        // SsfSign
        {"SignNoData",
         [](Outputs &o) {
             // Null data with length 0 gives 3 before the format, hash or list is looked at, and
             // both records stay at 0.
             return SsfSign("PKCS7", 5, "GOST-R-34.11-94", 15, 1, 0, nullptr, 0, &o.head, &o.data, &o.length);
         },
         3, "SsfSign() : (ostrInputData == NULL) || (ostrInputDataL <= 0)", Out::Reset},
        {"SignBadFormatMarksRecords",
         [d, n](Outputs &o) {
             // The data check passes, "PKCS8" fails the format check, and both records in the head
             // list get uResult 28. ResultTexts shows that 28's text is "Initial value on input".
             return SsfSign("PKCS8", 5, "GOST-R-34.11-94", 15, 1, 0, d, n, &o.head, &o.data, &o.length);
         },
         2, "SsfSign() : invalid format: 'PKCS8'", Out::Reset, 28},
        {"SignBadHashLeavesRecords",
         [d, n](Outputs &o) {
             // A bad hash gives 10 but leaves the records at 0; in these rows only a format
             // failure marks them.
             return SsfSign("PKCS7", 5, "GOST", 4, 1, 0, d, n, &o.head, &o.data, &o.length);
         },
         10, "SsfSign() : invalid hash_alg: 'GOST'", Out::Reset},
        {"SignPkcs7Any",
         [d, n](Outputs &o) {
             // "PKCS7_ANY" gets code 2 with "wrong signature format" rather than "invalid format".
             // It is a format the name check knows that signing refuses. BASE64 in the next row is
             // handled the same way.
             return SsfSign("PKCS7_ANY", 9, "GOST-R-34.11-94", 15, 1, 0, d, n, &o.head, &o.data, &o.length);
         },
         2, "SsfSign() : wrong signature format: 'PKCS7_ANY'", Out::Reset},
        {"SignBase64",
         [d, n](Outputs &o) {
             return SsfSign("BASE64", 6, "SHA1", 4, 1, 0, d, n, &o.head, &o.data, &o.length);
         },
         2, "SsfSign() : wrong signature format: 'BASE64'", Out::Reset},
        {"SignEmptyList",
         [d, n](Outputs &o) {
             // With a valid format and hash, a null list gives 5.
             return SsfSign("PKCS7", 5, "GOST-R-34.11-94", 15, 1, 0, d, n, nullptr, &o.data, &o.length);
         },
         5, "SsfSign() : signerList is empty", Out::Reset},
        {"SignMd5InputNotPkcs7",
         [d, n](Outputs &o) {
             // These arguments pass every check; the worker then fails to parse "some data" as DER
             // PKCS7, giving 12.
             return SsfSign("CADES_BES", 9, "MD5", 3, 1, 1, d, n, &o.head, &o.data, &o.length);
         },
         12, "ssf_sign_data() 2 : d2i_PKCS7_bio() failed", Out::Reset},
        {"SignNullOutput",
         [d, n](Outputs &o) { return SsfSign("PKCS7", 5, "SHA1", 4, 1, 0, d, n, &o.head, nullptr, nullptr); },
         13, "SsfSign() : output address is NULL", Out::Untouched},
        // SsfAddSign
        {"AddSignNoSignedData",
         [](Outputs &o) {
             // Null signed data gives 3 with message "1", before the signer or format is checked.
             return SsfAddSign("PKCS7", 5, "SHA1", 4, 1, nullptr, 0, nullptr, 0, &o.first, &o.data,
                               &o.length);
         },
         3, "SsfAddSign() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", Out::Reset},
        {"AddSignNoSigner",
         [d, n](Outputs &o) {
             // A null signer gives 5 even though the format "bad" is also invalid, so the signer
             // check comes first.
             return SsfAddSign("bad", 3, "SHA1", 4, 1, d, n, nullptr, 0, nullptr, &o.data, &o.length);
         },
         5, "SsfAddSign() 2 : signer is NULL", Out::Reset},
        {"AddSignBadFormatMarksSigner",
         [d, n](Outputs &o) {
             // Only o.first is passed; without the copy below, the test body would find 0 in
             // second and fail.
             int32_t rc = SsfAddSign("x", 1, "SHA1", 4, 1, d, n, nullptr, 0, &o.first, &o.data, &o.length);
             o.second.uResult = o.first.uResult; // the case checks both records
             return rc;
         },
         2, "SsfAddSign() 3 : invalid format: 'x'", Out::Reset, 28},
        {"AddSignBadHash",
         [d, n](Outputs &o) {
             // "SHA256" is not among the names get_hash_alg_id accepts in NameChecks, so the call
             // gives 10.
             return SsfAddSign("PKCS7", 5, "SHA256", 6, 1, d, n, nullptr, 0, &o.first, &o.data, &o.length);
         },
         10, "SsfAddSign() 4 : invalid hash_alg: 'SHA256'", Out::Reset},
        {"AddSignPkcs7Any",
         [d, n](Outputs &o) {
             // SsfAddSign refuses PKCS7_ANY with 2, just as SsfSign does.
             return SsfAddSign("PKCS7_ANY", 9, "SHA1", 4, 1, d, n, nullptr, 0, &o.first, &o.data, &o.length);
         },
         2, "SsfAddSign() : wrong signature format: 'PKCS7_ANY'", Out::Reset},
        // SsfVerify
        {"VerifyNoSignedData",
         [](Outputs &o) {
             // A null pointer fails the data check even with a positive length (5).
             return SsfVerify("PKCS7", 5, 1, nullptr, 5, nullptr, 0, nullptr, 0, nullptr, 0, &o.results,
                              &o.data, &o.length);
         },
         3, "SsfVerify(): (ostrSignedData == NULL) || (ostrSignedDataL <= 0)", Out::Reset},
        {"VerifyBadFormat",
         [d, n](Outputs &o) {
             // Format names are case sensitive: "pkcs7" gives 2.
             return SsfVerify("pkcs7", 5, 1, d, n, nullptr, 0, nullptr, 0, nullptr, 0, &o.results, &o.data,
                              &o.length);
         },
         2, "SsfVerify() : invalid format: 'pkcs7'", Out::Reset},
        {"VerifyNullListAddress",
         [d, n](Outputs &o) {
             // A null result-list address gives 54, and the data outputs are still reset.
             return SsfVerify("PKCS7", 5, 1, d, n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &o.data,
                              &o.length);
         },
         54, "SsfVerify() : signerResultList == NULL", Out::Reset},
        {"VerifyNotDer",
         [d, n](Outputs &o) {
             // With every argument filled, the call reaches ssf_verify_data, which fails to parse
             // "some data" as DER PKCS7 and returns 12.
             return SsfVerify("BASE64", 6, 0, d, n, d, n, "pab", 3, "pw", 2, &o.results, &o.data, &o.length);
         },
         12, "ssf_verify_data() 2 : d2i_PKCS7_bio() failed", Out::Reset},
        // SsfEnvelope
        {"EnvelopeNoData",
         [](Outputs &o) {
             // Null data gives 3, before the cipher or list is looked at.
             return SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, nullptr, 0, nullptr, 0, nullptr, 0, &o.head,
                                &o.data, &o.length);
         },
         3, "SsfEnvelope() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", Out::Reset},
        {"EnvelopeNullListBeforeFormat",
         [d, n](Outputs &o) {
             // A null recipient list gives 9 before the format "bad" is checked.
             return SsfEnvelope("bad", 3, "GOST-28147-89", 13, d, n, nullptr, 0, nullptr, 0, nullptr, &o.data,
                                &o.length);
         },
         9, "SsfEnvelope() 2 : recipientList is NULL", Out::Reset},
        {"EnvelopeBadFormatMarksRecords",
         [d, n](Outputs &o) {
             // With a list present, "bad" gives 2 and marks both records 28.
             return SsfEnvelope("bad", 3, "GOST-28147-89", 13, d, n, nullptr, 0, nullptr, 0, &o.head, &o.data,
                                &o.length);
         },
         2, "SsfEnvelope() 3 : invalid format: 'bad'", Out::Reset, 28},
        {"EnvelopeCipherWithBlank",
         [d, n](Outputs &o) {
             // The trailing blank makes the cipher name invalid (14). PKCS7_ANY passes the
             // envelope's format check, unlike in signing.
             return SsfEnvelope("PKCS7_ANY", 9, "GOST-28147-89 ", 14, d, n, nullptr, 0, nullptr, 0, &o.head,
                                &o.data, &o.length);
         },
         14, "SsfEnvelope() 4 : invalid encryption algorithm: 'GOST-28147-89 '", Out::Reset},
        {"EnvelopeNotDer",
         [d, n](Outputs &o) {
             // BASE64 passes the checks, and envelope_data fails to parse the input as DER PKCS7,
             // giving 12.
             return SsfEnvelope("BASE64", 6, "GOST-28147-89", 13, d, n, nullptr, 0, nullptr, 0, &o.head,
                                &o.data, &o.length);
         },
         12, "envelope_data() 2 : d2i_PKCS7_bio() failed", Out::Reset},
        // SsfDevelope
        {"DevelopeNoData",
         [](Outputs &o) { return SsfDevelope("PKCS7", 5, nullptr, 0, &o.first, &o.data, &o.length); }, 3,
         "SsfDevelope() 1 : (ostrEnvelopedData == NULL) || (ostrEnvelopedDataL <= 0)", Out::Reset},
        {"DevelopeBadFormatMarksRecipient",
         [d, n](Outputs &o) {
             // The format check runs before the recipient check: "P" gives 2 with or without a
             // recipient, while "PKCS7" without one gives 9. The copy below lets the check on
             // second pass, as in AddSignBadFormatMarksSigner.
             int32_t rc = SsfDevelope("P", 1, d, n, &o.first, &o.data, &o.length);
             o.second.uResult = o.first.uResult;
             return rc;
         },
         2, "SsfDevelope() 2 : invalid format: 'P'", Out::Reset, 28},
        {"DevelopeBadFormatWithoutRecipient",
         [d, n](Outputs &o) { return SsfDevelope("P", 1, d, n, nullptr, &o.data, &o.length); }, 2,
         "SsfDevelope() 2 : invalid format: 'P'", Out::Reset},
        {"DevelopeNoRecipient",
         [d, n](Outputs &o) { return SsfDevelope("PKCS7", 5, d, n, nullptr, &o.data, &o.length); }, 9,
         "SsfDevelope() 3 : ptrRecipient is NULL", Out::Reset},
        {"DevelopeNotDer",
         [d, n](Outputs &o) { return SsfDevelope("CADES_XLT1", 10, d, n, &o.first, &o.data, &o.length); }, 12,
         "develope_data() 2 : d2i_PKCS7_bio() failed", Out::Reset},
        // Records and lists
        {"NewNoId",
         [](Outputs &o) {
             // A null id with a positive length gives 52; the message prints the pointer, shown as
             // "(nil)".
             return SsfNEWSigRcpSsfInfo(nullptr, 2, nullptr, 0, nullptr, 0, nullptr, 0, 28, &o.created);
         },
         52, "SsfNEWSigRcpSsfInfo() 1 : strSigRcpId = (nil), strSigRcpIdL = 2", Out::None},
        {"NewIdLengthZero",
         [](Outputs &o) {
             // Length 0 with a real pointer also gives 52; the expected prefix stops at "0x"
             // because the pointer's value follows it.
             return SsfNEWSigRcpSsfInfo("id", 0, nullptr, 0, nullptr, 0, nullptr, 0, 28, &o.created);
         },
         52, "SsfNEWSigRcpSsfInfo() 1 : strSigRcpId = 0x", Out::None},
        {"NewNegativeLength",
         [](Outputs &o) {
             // The negative profile length is refused under its own message number, 1.1.
             return SsfNEWSigRcpSsfInfo("id", 2, nullptr, 0, "p", -1, nullptr, 0, 28, &o.created);
         },
         52, "SsfNEWSigRcpSsfInfo() 1.1 : negative length", Out::None},
        {"NewNullOutput",
         [](Outputs &) {
             // A null output address gives 13 before anything is allocated.
             return SsfNEWSigRcpSsfInfo("id", 2, nullptr, 0, nullptr, 0, nullptr, 0, 28, nullptr);
         },
         13, "SsfNEWSigRcpSsfInfo() : output address is NULL", Out::None},
        {"InsertNoRecord", [](Outputs &o) { return SsfINSSigRcpSsfInfo(nullptr, &o.results); }, 53,
         "SsfINSSigRcpSsfInfo() 1 : ptrSigRcpSsfInfo == NULL", Out::None},
        {"InsertNullListAddress", [](Outputs &o) { return SsfINSSigRcpSsfInfo(&o.first, nullptr); }, 54,
         "SsfINSSigRcpSsfInfo() 1.1 : sigRcpSsfInfoList == NULL", Out::None},
        {"DeleteNullAddress", [](Outputs &) { return SsfDELSigRcpSsfInfo(nullptr); }, 53,
         "SsfDELSigRcpSsfInfo() 1 : ptrSigRcpSsfInfo == NULL", Out::None},
        {"DeleteNullRecord",
         [](Outputs &) {
             // A non-null address holding a null record gives 53 with message 2, while a null
             // address gets message 1.
             SigRcpSsfInfo *none = nullptr;
             return SsfDELSigRcpSsfInfo(&none);
         },
         53, "SsfDELSigRcpSsfInfo() 2 : *ptrSigRcpSsfInfo == NULL", Out::None},
        {"DeleteListNullAddress", [](Outputs &) { return SsfDELSigRcpSsfInfoList(nullptr); }, 54,
         "SsfDELSigRcpSsfInfoList() 1 : sigRcpSsfInfoList = (nil)", Out::None},
        {"DeleteListEmpty", [](Outputs &o) { return SsfDELSigRcpSsfInfoList(&o.results); }, 0, nullptr,
         Out::None},
        {"DeleteOctetStringNullAddresses", [](Outputs &) { return SsfDELOctetString(nullptr, nullptr); }, 0,
         nullptr, Out::None},
    };
}

// An empty fixture; TEST_P needs a parameterised class.
class SsfApiChecks : public ::testing::TestWithParam<ApiCase>
{
};

TEST_P(SsfApiChecks, CodeErrorRecordOutputsAndRecords)
{
    const ApiCase &c = GetParam();
    Outputs o;
    // Made after Outputs and just before the call, so only this call's log lines are inspected.
    const LogWatch log;
    EXPECT_EQ(c.code, c.call(o));
    const std::vector<std::string> errors = error_messages(log.added());
    if (c.error == nullptr) {
        EXPECT_TRUE(errors.empty()) << log.added();
    } else {
        // ASSERT ends the test when there is no ERROR record, so back() below is never called on
        // an empty vector.
        ASSERT_FALSE(errors.empty()) << log.added();
        // A find result of 0 means the last ERROR message begins with the expected text; the
        // expected strings are prefixes.
        EXPECT_EQ(0u, errors.back().find(c.error)) << errors.back();
        EXPECT_LE(errors.size(), 2u) << log.added(); // the refusal (and a utility's own record)
    }
    switch (c.outputs) {
    case Out::Reset:
        EXPECT_EQ(nullptr, o.data);
        EXPECT_EQ(0, o.length);
        break;
    case Out::Untouched:
        EXPECT_EQ(&g_sentinel, o.data);
        EXPECT_EQ(77, o.length);
        break;
    case Out::None:
        break;
    }
    // Both records are checked in every row, including None rows, where they must stay at 0.
    EXPECT_EQ(c.records, o.first.uResult);
    EXPECT_EQ(c.records, o.second.uResult);
    EXPECT_EQ(nullptr, o.results);
}

// The generator names each test after ApiCase::name, for example
// Rows/SsfApiChecks.CodeErrorRecordOutputsAndRecords/EncodeNoData.
INSTANTIATE_TEST_SUITE_P(Rows, SsfApiChecks, ::testing::ValuesIn(api_cases()),
                         [](const ::testing::TestParamInfo<ApiCase> &row) { return row.param.name; });

TEST(SsfApi, DebugStartAndEndLines)
{
    // A named static array gives one fixed address, which the expected start line prints with %p.
    static const char kFormat[] = "BASE64";
    const LogWatch log;
    Outputs o;
    // Two refused calls go first because their end lines use different wording: "ret_code = 2" and
    // "end SsfEnvelope = 9".
    EXPECT_EQ(2,
              SsfAddSign("PKCS7", 5, "SHA1", 4, 1, kData, kDataL, nullptr, 0, &o.first, &o.data, &o.length));
    EXPECT_EQ(9, SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, kData, kDataL, nullptr, 0, nullptr, 0, nullptr,
                             &o.data, &o.length));
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    EXPECT_EQ(0, SsfEncode(kFormat, 6, kData, kDataL, &out, &out_len));
    SsfDELOctetString(&out, &out_len);
    const std::string added = log.added();
    char start[512];
    // The expected line is built with %p from the very pointers passed, including the addresses of
    // out and out_len rather than their values.
    std::snprintf(
        start, sizeof start,
        "\nSsfEncode() start, strFormat = %p, strFormatL = 6, ostrInputData = %p, ostrInputDataL = 9, "
        "ostrEncodedData = %p, ostrEncodedDataL = %p\n",
        static_cast<const void *>(kFormat), static_cast<const void *>(kData), static_cast<void *>(&out),
        static_cast<void *>(&out_len));
    EXPECT_NE(std::string::npos, added.find(start)) << added;
    EXPECT_NE(std::string::npos, added.find("\nSsfEncode() end, retcode = 0\n"));
    // For these calls only the text up to "0x" is matched, so their pointer values need not be
    // rebuilt.
    EXPECT_NE(std::string::npos, added.find("\nSsfAddSign() start, strFormat = 0x"));
    EXPECT_NE(std::string::npos, added.find("\nSsfAddSign() end, ret_code = 2\n"));
    EXPECT_NE(std::string::npos, added.find("\nSsfEnvelope() start, strFormat = 0x"));
    EXPECT_NE(std::string::npos, added.find("\nend SsfEnvelope = 9\n"));
}

TEST(SsfApi, Base64RoundTrip)
{
    // Sizes 1, 2 and 3 cover each padding case. 48 fills exactly one 64-character line, 49 spills
    // into a second line, and the large sizes span many lines.
    for (const size_t size :
         {size_t{1}, size_t{2}, size_t{3}, size_t{48}, size_t{49}, size_t{1000}, size_t{65536}}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> data(size);
        for (size_t i = 0; i < size; i++) {
            // i * 7 + 3 wraps modulo 256, which gives varied byte values.
            data[i] = static_cast<unsigned char>(i * 7 + 3);
        }
        unsigned char *text = nullptr;
        int32_t text_len = 0;
        ASSERT_EQ(0, SsfEncode("BASE64", 6, data.data(), static_cast<int32_t>(size), &text, &text_len));
        const std::string encoded(reinterpret_cast<const char *>(text), static_cast<size_t>(text_len));
        // Each started 3-byte group yields 4 characters. For 49 bytes, (49 + 2) / 3 * 4 = 68
        // characters.
        const size_t chars = (size + 2) / 3 * 4;
        // For 68 characters, (68 + 63) / 64 = 2 newlines, so 70 in all; 48 bytes give 64 + 1 = 65.
        EXPECT_EQ(chars + (chars + 63) / 64, encoded.size()); // lines of 64 characters, each with "\n"
        // The text ends in a newline even when its last line is short.
        EXPECT_EQ('\n', encoded.back());
        if (size == 48) {
            EXPECT_EQ(65u, encoded.size());
        }
        unsigned char *back = nullptr;
        int32_t back_len = 0;
        // The encoded text is fed back as it is, with its newlines, and must decode to the
        // original bytes.
        ASSERT_EQ(0, SsfDecode("BASE64", 6, text, text_len, &back, &back_len));
        ASSERT_EQ(static_cast<int32_t>(size), back_len);
        EXPECT_EQ(0, std::memcmp(data.data(), back, size));
        // Releasing a string resets both its pointer and its length, as the next lines check.
        EXPECT_EQ(0, SsfDELOctetString(&text, &text_len));
        EXPECT_EQ(0, SsfDELOctetString(&back, &back_len));
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ(0, text_len);
        EXPECT_EQ(nullptr, back);
    }
    // A released string only has its length reset.
    unsigned char *none = nullptr;
    // A non-zero start value makes the reset to 0 visible.
    int32_t none_len = 5;
    EXPECT_EQ(0, SsfDELOctetString(&none, &none_len));
    EXPECT_EQ(0, none_len);
}

TEST(SsfApi, RecordsAreCopiedListedAndFreed)
{
    SigRcpSsfInfo *a = nullptr;
    // Arguments are given in the order id, reserved, profile, password, each with its length, then
    // the result value (28) and the output address.
    ASSERT_EQ(0, SsfNEWSigRcpSsfInfo("01 02", 5, "res", 3, "pkcs12=/p.p12", 13, "pw", 2, 28, &a));
    ASSERT_NE(nullptr, a);
    // STREQ compares contents, not addresses, and needs NUL-terminated strings; the lengths must
    // be stored as they were passed.
    EXPECT_STREQ("01 02", a->strSigRcpId);
    EXPECT_EQ(5, a->strSigRcpIdL);
    EXPECT_STREQ("res", a->strSigRcpReserved);
    EXPECT_EQ(3, a->strSigRcpReservedL);
    EXPECT_STREQ("pkcs12=/p.p12", a->strSigRcpProfile);
    EXPECT_EQ(13, a->strSigRcpProfileL);
    EXPECT_STREQ("pw", a->strSigRcpPassword);
    EXPECT_EQ(2, a->strSigRcpPasswordL);
    EXPECT_EQ(28u, a->uResult);

    // A profile pointer with length 0 gives no profile.
    SigRcpSsfInfo *b = nullptr;
    ASSERT_EQ(0, SsfNEWSigRcpSsfInfo("b", 1, nullptr, 0, "ignored", 0, nullptr, 0, 0, &b));
    // Null pointers with length 0, for the password and reserved fields, also leave those fields
    // null.
    EXPECT_EQ(nullptr, b->strSigRcpProfile);
    EXPECT_EQ(0, b->strSigRcpProfileL);
    EXPECT_EQ(nullptr, b->strSigRcpPassword);
    EXPECT_EQ(nullptr, b->strSigRcpReserved);

    SigRcpSsfInfo *c = nullptr;
    ASSERT_EQ(0, SsfNEWSigRcpSsfInfo("c", 1, nullptr, 0, nullptr, 0, nullptr, 0, 0, &c));

    SigRcpSsfInfoList list = nullptr;
    // Each insert appends at the tail: the records appear in the order a, b, c, and the last next
    // is null.
    ASSERT_EQ(0, SsfINSSigRcpSsfInfo(a, &list));
    ASSERT_EQ(0, SsfINSSigRcpSsfInfo(b, &list));
    ASSERT_EQ(0, SsfINSSigRcpSsfInfo(c, &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(a, list->ptrSigRcp);
    ASSERT_NE(nullptr, list->next);
    EXPECT_EQ(b, list->next->ptrSigRcp);
    ASSERT_NE(nullptr, list->next->next);
    EXPECT_EQ(c, list->next->next->ptrSigRcp);
    EXPECT_EQ(nullptr, list->next->next->next);

    // Deleting the list frees the records it holds and sets list to nullptr; a, b and c are not
    // freed separately afterwards.
    EXPECT_EQ(0, SsfDELSigRcpSsfInfoList(&list));
    EXPECT_EQ(nullptr, list);

    SigRcpSsfInfo *single = nullptr;
    ASSERT_EQ(0, SsfNEWSigRcpSsfInfo("s", 1, nullptr, 0, nullptr, 0, "secret", 6, 0, &single));
    EXPECT_EQ(0, SsfDELSigRcpSsfInfo(&single));
    // The record deleted alone has its pointer set to nullptr.
    EXPECT_EQ(nullptr, single);
}

// An element without a record is reported, and every element and record is still freed (the
// sanitizer build's leak check sees any left behind).
TEST(SsfApi, ListDeleteFreesEveryElementPastOneWithoutRecord)
{
    SigRcpSsfInfoList list = nullptr;
    SigRcpSsfInfo *a = nullptr;
    ASSERT_EQ(0, SsfNEWSigRcpSsfInfo("a", 1, nullptr, 0, nullptr, 0, nullptr, 0, 0, &a));
    ASSERT_EQ(0, SsfINSSigRcpSsfInfo(a, &list));
    // OPENSSL_zalloc zero-fills the element, so both its ptrSigRcp and its next are null.
    auto *empty = static_cast<SigRcpSsfInformationListElement *>(
        OPENSSL_zalloc(sizeof(SigRcpSsfInformationListElement)));
    // The list had a single element, so replacing its next loses nothing.
    list->next = empty;
    SigRcpSsfInfo *b = nullptr;
    ASSERT_EQ(0, SsfNEWSigRcpSsfInfo("b", 1, nullptr, 0, nullptr, 0, "pw", 2, 0, &b));
    // The insert walks past the element without a record and appends b after it, as the next line
    // checks.
    ASSERT_EQ(0, SsfINSSigRcpSsfInfo(b, &list));
    ASSERT_EQ(b, empty->next->ptrSigRcp);

    const LogWatch log;
    // The call returns -1 because of the element without a record, yet it still clears the list
    // pointer.
    EXPECT_EQ(-1, SsfDELSigRcpSsfInfoList(&list));
    EXPECT_EQ(nullptr, list);
    const std::vector<std::string> errors = error_messages(log.added());
    ASSERT_EQ(1u, errors.size());
    // The message must match in full, not only as a prefix.
    EXPECT_EQ("######################## !cur->ptrSigRcp ############", errors[0]);
}

TEST(SsfApi, ResultTexts)
{
    // Codes are looked up one by one: 28 and 109 have texts, but 29 between them does not, and
    // neither does -1 or 127.
    EXPECT_STREQ("Signature is valid", get_result_text(0));
    EXPECT_STREQ("Initial value on input", get_result_text(28));
    EXPECT_STREQ("<Unknown error code>", get_result_text(29));
    EXPECT_STREQ("<Unknown error code>", get_result_text(-1));
    EXPECT_STREQ("Too big difference between TSP and OCSP clocks", get_result_text(109));
    EXPECT_STREQ("An archival timestamp to be added is older than one of existing archival timestamps",
                 get_result_text(126));
    EXPECT_STREQ("<Unknown error code>", get_result_text(127));
    EXPECT_STREQ("Revision number: 626 Repository URL: ssf/trunk", get_ssf_revision_info());
}

TEST(SsfApi, NameChecks)
{
    // Each name is matched with its given length.
    EXPECT_EQ(SSF_SIGN_TYPE_PKCS7_ANY, get_sign_type("PKCS7_ANY", 9));
    EXPECT_EQ(SSF_SIGN_TYPE_PKCS7, get_sign_type("PKCS7", 5));
    EXPECT_EQ(SSF_SIGN_TYPE_CADES_BES, get_sign_type("CADES_BES", 9));
    EXPECT_EQ(SSF_SIGN_TYPE_CADES_XLT1, get_sign_type("CADES_XLT1", 10));
    // "PKCS7_CADES" maps to the same type as "CADES_XLT1".
    EXPECT_EQ(SSF_SIGN_TYPE_CADES_XLT1, get_sign_type("PKCS7_CADES", 11));
    EXPECT_EQ(SSF_SIGN_TYPE_NONE, get_sign_type("BASE64", 6));
    // "PKCS7" passed with length 4 matches no name, so there is no prefix matching; a null name
    // gives NONE even with a length.
    EXPECT_EQ(SSF_SIGN_TYPE_NONE, get_sign_type("PKCS7", 4));
    EXPECT_EQ(SSF_SIGN_TYPE_NONE, get_sign_type(nullptr, 5));
    EXPECT_EQ(4, get_hash_alg_id("GOST-R-34.11-94", 15));
    EXPECT_EQ(5, get_hash_alg_id("MD5", 3));
    EXPECT_EQ(6, get_hash_alg_id("SHA1", 4));
    EXPECT_EQ(7, get_hash_alg_id("GOST-R-34.11-12-256", 19));
    EXPECT_EQ(8, get_hash_alg_id("GOST-R-34.11-12-512", 19));
    // Hash names are case sensitive, and a negative length gives 0 rather than an id.
    EXPECT_EQ(0, get_hash_alg_id("sha1", 4));
    EXPECT_EQ(0, get_hash_alg_id("SHA1", -4));
    EXPECT_EQ(1, is_valid_sym_encr("GOST-28147-89", 13));
    // A truncated length makes a known cipher name invalid.
    EXPECT_EQ(0, is_valid_sym_encr("GOST-28147-89", 12));
    EXPECT_EQ(1, is_valid_format("PKCS7_CADES", 11));
    // The NUL inside the passed length makes the name invalid, so the whole length must equal the
    // name.
    EXPECT_EQ(0, is_valid_format("PKCS7_CADES\0", 12));
}

// The configuration is handed out as shared snapshots: taking one copies nothing (its secrets
// included), one taken before a change keeps what it saw, and the next one has the change.
TEST(SsfApi, ConfigurationSnapshotsStayAsTaken)
{
    // A second call to init_lib is expected to return 0 as well.
    ASSERT_EQ(0, init_lib());
    const std::shared_ptr<const SsfConfig> before = ssf_config();
    const std::shared_ptr<const SsfConfig> same = ssf_config();
    EXPECT_EQ(before.get(), same.get());
    // The two snapshots share even the key's character buffer, which is how the test shows that
    // taking a snapshot copies nothing.
    EXPECT_EQ(before->password_encryption_key.c_str(), same->password_encryption_key.c_str());
    const std::optional<std::string> old = before->tsp_server;
    // After this, a snapshot taken earlier must still show the old server, and a new one must show
    // the new server.
    set_tsp_server("http://snapshot.example/");
    const std::shared_ptr<const SsfConfig> after = ssf_config();
    EXPECT_EQ(old, before->tsp_server);
    ASSERT_TRUE(after->tsp_server);
    EXPECT_EQ("http://snapshot.example/", *after->tsp_server);
    // Fields that were not changed carry over; they are compared by content, not by buffer.
    EXPECT_STREQ(before->password_encryption_key.c_str(), after->password_encryption_key.c_str());
    // Restores the old server, passing nullptr if there was none, so later tests see the original
    // configuration.
    set_tsp_server(old ? old->c_str() : nullptr);
    EXPECT_EQ(old, ssf_config()->tsp_server);
}

// With common:use_func_mutex on, an entry point waits while another thread holds the API mutex.
TEST(SsfApi, EntryPointsWaitOnTheApiMutex)
{
    // The test stops here if the loaded configuration has the mutex off, since the wait below
    // would then not happen.
    ASSERT_TRUE(ssf_config()->use_func_mutex);
    std::atomic<bool> done{false};
    // While this thread holds the mutex, the other thread's SsfDELOctetString call is expected to
    // block at entry.
    ssf_api_mutex().lock();
    std::thread other([&done] {
        unsigned char *data = nullptr;
        int32_t len = 0;
        SsfDELOctetString(&data, &len);
        done = true;
    });
    // 50 ms gives the other thread time to run; if it did not wait, done would already be true.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    // Once the mutex is released, the blocked call can finish; join then guarantees that done was
    // set.
    ssf_api_mutex().unlock();
    other.join();
    EXPECT_TRUE(done.load());
    // Released again afterwards.
    std::thread probe([] {
        // The check runs on a fresh thread, so it does not depend on the main thread's own
        // ownership of the mutex.
        EXPECT_TRUE(ssf_api_mutex().try_lock());
        ssf_api_mutex().unlock();
    });
    probe.join();
}

TEST(SsfList, PushNextAndFree)
{
    ssf_list_node *list = list_create();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1, list_is_empty(list));
    // A null list counts as empty, and pushing a null node returns 0.
    EXPECT_EQ(1, list_is_empty(nullptr));
    EXPECT_EQ(0, list_push(list, nullptr));
    ssf_list_node *const stray = list_node_create(nullptr);
    // A push onto a null list returns 0 and does not take the node, so the test frees it itself.
    EXPECT_EQ(0, list_push(nullptr, stray));
    std::free(stray);
    int values[3] = {1, 2, 3};
    for (int &v : values) {
        // A successful push returns 1 and increases count, which reaches 3 after this loop.
        ASSERT_EQ(1, list_push(list, list_node_create(&v)));
    }
    EXPECT_EQ(0, list_is_empty(list));
    EXPECT_EQ(3u, list->count);
    std::vector<int> seen;
    // list_next from the head gives the first node pushed, so the walk follows push order.
    for (ssf_list_node *n = list_next(list); n != nullptr; n = list_next(n)) {
        seen.push_back(*static_cast<int *>(n->data));
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
    // Static, so the lambda can reach it without a capture and can be passed to list_free.
    static std::vector<int> freed;
    freed.clear();
    EXPECT_EQ(1, list_free(list, [](void *p) { freed.push_back(*static_cast<int *>(p)); }));
    // The free callback sees the values in reverse push order: 3, 2, 1.
    EXPECT_EQ((std::vector<int>{3, 2, 1}), freed);
    EXPECT_EQ(0, list_free(nullptr, nullptr));
    EXPECT_EQ(nullptr, list_next(nullptr));

    ssf_list_node *words = list_create();
    // Runs of spaces and tabs separate the words, and each call appends to the list and returns
    // how many words it added.
    EXPECT_EQ(2, split_string_to_list(words, "http  ldap"));
    EXPECT_EQ(1, split_string_to_list(words, " \tfile\t"));
    EXPECT_EQ(0, split_string_to_list(words, "   "));
    // Either a null string or a null list gives -1.
    EXPECT_EQ(-1, split_string_to_list(words, nullptr));
    EXPECT_EQ(-1, split_string_to_list(nullptr, "x"));
    std::string joined;
    for (ssf_list_node *n = list_next(words); n != nullptr; n = list_next(n)) {
        joined += std::string("[") + static_cast<const char *>(n->data) + "]";
    }
    EXPECT_EQ("[http][ldap][file]", joined);
    // The test frees each word's data with std::free.
    list_free(words, std::free);
}

} // namespace
