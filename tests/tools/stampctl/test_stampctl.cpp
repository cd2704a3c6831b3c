// Tests of stampctl: its command line and texts, requests byte for byte equal to the OpenSSL
// command line's, GOST imprints against the published hash vectors, the exchange with a real
// time-stamp authority on 127.0.0.1 (plain and TLS, with scripted faults), and verification
// agreeing with `openssl ts -verify`.
#include "test_responders.h"
#include "sanitizer_build.h"
#include "tools_fixture.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using vtest::RunResult;
using vtest::stampctl;
using vtest::tools_pki;

namespace
{

// The exact usage text stampctl prints on standard output after kBanner. Tests compare it byte for
// byte, tabs and leading and trailing blank lines included, so any change to the tool's help must
// be copied here unchanged.
const char kUsage[] =
    "\n\nUsage: stampctl [COMMAND] [OPTIONS]...\n\n"
    "\treqinfo -in REQUEST_FILE\n"
    "\t\tPrint information about time-stamp request\n\n"
    "\tstampinfo -in STAMP_FILE [ -dump_cert ]\n"
    "\t\tPrint information about time-stamp\n"
    "\t\t\t-dump_cert \t\t output TSA certificate if present\n\n"
    "\tmakereq < -in DATA_FILE | -digest DIGEST_VALUE > -out REQUEST_FILE [ -md_alg DIGEST_ALG ] [ -policy "
    "OID ] "
    "[ -no_nonce ] [ -cert_req ]\n"
    "\t\tMake time-stamp request and save it to file\n"
    "\t\t\tDIGEST_ALG \t\t digest algorithm. Possible values: md_gost94 (default), md_gost12_256, "
    "md_gost12_512, "
    "md4, md5, sha, sha1, sha224, sha256, sha384, sha512, mdc2, ripemd160\n"
    "\t\t\tOID \t\t\t TSA policy OID\n"
    "\t\t\t-no_nonce \t\t don't generate random nonce field\n"
    "\t\t\t-cert_req \t\t include flag 'certreq' into request to get TSA certificate in the time-stamp\n\n"
    "\tsendreq -in REQUEST_FILE -out STAMP_FILE -url TSA_URL\n"
    "\t\tSend time-stamp request from file\n"
    "\t\t\tTSA_URL \t\t TSA URL to send request to\n\n"
    "\tverify -in STAMP_FILE < -data_file DATA_FILE | -digest DIGEST_VALUE > -CAfile CA_FILE\n"
    "\t\tVerify timestamp\n"
    "\t\t\tCA_FILE \t\t file contains CA certificates\n\n";

// Every expected standard output in these tests starts with this banner. That holds for usage
// errors and failures too: expectations are built as kBanner plus the usage text, or kBanner plus
// the OpenSSL command line's printout.
const char kBanner[] = "stampctl utility\n\n";

// SHA-256 of "time-stamped data\n".
const char kDataSha256[] = "7145071ebab470f03d30ed475845bc8d3abfd9ecbd8cc5592257d38726bdae85";

// digest_hex returns the hex digest of data with the named digest ("" when it is unknown).
std::string digest_hex(const std::string &name, const std::string &data)
{
    // The test PKI is initialised before the name lookup, so digest() names used by the kind tests
    // go through the same setup as the TSA. An unknown name gives md == nullptr, and a failing
    // EVP_Digest also falls through to the empty string, which callers reject with
    // ASSERT_FALSE(...empty()).
    test_pki::init();
    const EVP_MD *md = EVP_get_digestbyname(name.c_str());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md == nullptr || !EVP_Digest(data.data(), data.size(), out, &len, md, nullptr)) {
        return "";
    }
    // len is the digest size EVP_Digest reported, so for sha256 it is 32 bytes and the result is
    // 64 hex characters, the same shape as kDataSha256.
    return vtest::to_hex(out, len);
}

// Each test gets a fresh temporary directory holding data.txt with the text "time-stamped data\n",
// whose SHA-256 is kDataSha256. Requests made through make_request get numbered names there.
class Stampctl : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The data file is written in SetUp, before any test body. An ASSERT failing here ends the
        // test, because every case below reads or hashes data_.
        data_ = file("data.txt");
        ASSERT_TRUE(vtest::write_file(data_, "time-stamped data\n"));
    }

    // Only builds the path inside this test's temporary directory. Whether the file exists is up
    // to the caller; file("missing") relies on it not existing.
    std::string file(const std::string &name) const { return dir_.file(name); }

    // make_request runs "makereq" on the data file with the extra arguments and returns the path.
    std::string make_request(const std::vector<std::string> &extra)
    {
        // count_ is pre-incremented, giving req1.tsq, req2.tsq and so on. Two requests in one
        // test, such as the nonce test, therefore never overwrite each other.
        const std::string out = file("req" + std::to_string(++count_) + ".tsq");
        std::vector<std::string> args{"makereq", "-in", data_, "-out", out};
        // Extra options come after the fixed ones. Because later values replace earlier ones when
        // stampctl scans its arguments, an extra -in or -out would take over from the fixture's.
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = stampctl(args);
        // EXPECT, not ASSERT, so the path is still returned after a failed run. The caller then
        // fails on the empty or missing request file with its own message.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return out;
    }

    vtest::TempDir dir_;
    std::string data_;
    // The running number used to name request files; it is only ever increased.
    int count_ = 0;
};

// With no arguments the tool exits with 255, the status every failing run in these tests has.
// Standard output gets the banner and usage, and only the short message goes to standard error.
TEST_F(Stampctl, NoArgumentsPrintsBannerMessageAndUsage)
{
    const RunResult r = stampctl({});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, std::string(kBanner) + kUsage);
    EXPECT_EQ(r.err, "No command specified\n");
}

// Each case fixes the exit code, the exact standard error, and whether standard output is the
// banner alone or the banner followed by the usage.
TEST_F(Stampctl, CommandLineScanning)
{
    // Written by the "last verb wins" case, which names it as the final -out. After the loop it is
    // checked for content.
    const std::string req = file("r.tsq");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
        bool usage;
    } cases[] = {
        // A value option at the end: usage, no message.
        {{"makereq", "-out"}, 255, "", true},
        {{"makereq", "-in", data_, "-bogus"}, 255, "Unrecognized parameter: '-bogus'\n", true},
        {{"MAKEREQ"}, 255, "Unrecognized parameter: 'MAKEREQ'\n", true},
        // A value option takes the next argument whatever it looks like.
        {{"makereq", "-out", "-in"},
         255,
         "make_request : neither input file nor digest specified\nFAILED!\n",
         false},
        // The last verb wins; later values replace earlier ones.
        {{"reqinfo", "-in", data_, "makereq", "-out", "x", "-out", req, "-md_alg", "sha256"},
         0,
         "OK!\n",
         false},
        // A verb given twice runs once, with the values given around both.
        {{"makereq", "-in", data_, "makereq", "-out", file("twice.tsq")}, 0, "OK!\n", false},
    };
    for (const Case &c : cases) {
        // The first and last arguments are enough to tell the cases apart in a failure trace.
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        const RunResult r = stampctl(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, std::string(kBanner) + (c.usage ? kUsage : ""));
    }
    // Both requests must exist and be non-empty. This confirms that the exit-0 cases really wrote
    // to the last -out given, not to "x", and that the doubled verb produced one request.
    ASSERT_FALSE(vtest::read_file(req).empty());
    ASSERT_FALSE(vtest::read_file(file("twice.tsq")).empty());
    // "verify" comes before "reqinfo", so with the last verb winning this prints the request made
    // above. Finding sha256 there shows that the -md_alg given after the second verb took effect.
    const RunResult info = stampctl({"verify", "reqinfo", "-in", req});
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_NE(info.out.find("Hash Algorithm: sha256"), std::string::npos) << info.out;
}

// Without a nonce a request depends only on its inputs: the command line makes the same bytes.
TEST_F(Stampctl, RequestsEqualThoseOfTheOpenSslCommandLine)
{
    // ours holds stampctl makereq options and theirs the matching openssl ts -query flags. The
    // first row has no options and expects md_gost94, the documented default digest.
    struct Case {
        std::vector<std::string> ours;
        std::vector<std::string> theirs;
    } cases[] = {
        {{}, {"-md_gost94"}},
        {{"-md_alg", "md_gost12_256"}, {"-md_gost12_256"}},
        {{"-md_alg", "md_gost12_512", "-cert_req"}, {"-md_gost12_512", "-cert"}},
        {{"-md_alg", "sha256", "-policy", "1.2.643.2.2.38.4"}, {"-sha256", "-tspolicy", "1.2.643.2.2.38.4"}},
        {{"-md_alg", "sha1"}, {"-sha1"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> ours = c.ours;
        // Both sides get -no_nonce. A random nonce in either request would make the DER bytes
        // differ even when everything else matches.
        ours.push_back("-no_nonce");
        const std::string mine = make_request(ours);
        // OpenSSL writes to the same theirs.tsq on every pass, overwriting it before the
        // comparison below.
        std::vector<std::string> theirs{"ts",        "-query", "-data",           data_,
                                        "-no_nonce", "-out",   file("theirs.tsq")};
        theirs.insert(theirs.end(), c.theirs.begin(), c.theirs.end());
        const RunResult r = vtest::openssl(theirs);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Whole DER files are compared, so the algorithm identifier, the policy, the certReq flag
        // and field order must all match. c.theirs[0] names the row in the failure output.
        EXPECT_EQ(vtest::read_file(mine), vtest::read_file(file("theirs.tsq"))) << c.theirs[0];
    }

    // A ready digest instead of the data.
    const RunResult r = stampctl(
        {"makereq", "-digest", kDataSha256, "-md_alg", "sha256", "-no_nonce", "-out", file("digest.tsq")});
    // The 64 hex characters of kDataSha256 are the 32 bytes sha256 needs. The resulting request
    // must equal the one OpenSSL builds from the same digest.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const RunResult o = vtest::openssl(
        {"ts", "-query", "-digest", kDataSha256, "-sha256", "-no_nonce", "-out", file("theirs.tsq")});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(vtest::read_file(file("digest.tsq")), vtest::read_file(file("theirs.tsq")));
}

// Parses a DER time-stamp request from a file and returns nullptr when the bytes are not one.
// Callers take ownership by wrapping the result in kvt_ptr.
TS_REQ *read_request(const std::string &path)
{
    const std::string der = vtest::read_file(path);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size()));
}

// The imprints of GOST R 34.11-94 (CryptoPro parameters) and 34.11-2012 are the published digests.
TEST_F(Stampctl, GostImprintsAreThePublishedDigests)
{
    // Each entry names the vector file, the field that holds the expected digest, and the -md_alg
    // value that selects that digest in stampctl.
    struct Source {
        const char *file;
        const char *field;
        const char *md_alg;
    } sources[] = {
        {"gost94.txt", "digest_cryptopro", "md_gost94"},
        {"streebog.txt", "digest_256", "md_gost12_256"},
        {"streebog.txt", "digest_512", "md_gost12_512"},
    };
    for (const Source &s : sources) {
        // Only vectors that have both a message and the chosen digest field are kept. At least two
        // are required, and the first two are checked.
        const auto cases = vtest::cases_with(vtest::load_vectors(s.file), {"msg", s.field});
        ASSERT_GE(cases.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const vtest::Bytes msg = cases[i].bytes("msg");
            // The data file is replaced by the vector's message bytes. Building the string from
            // the byte range keeps any embedded zero bytes, so stampctl hashes exactly the
            // published message.
            ASSERT_TRUE(vtest::write_file(data_, std::string(msg.begin(), msg.end())));
            const std::string req = make_request({"-md_alg", s.md_alg, "-no_nonce"});
            kvt_ptr<TS_REQ> parsed(read_request(req));
            ASSERT_TRUE(parsed);
            // The message imprint's octet string is the digest stampctl computed. It is compared
            // as hex with the vector's field, and the case number is printed on mismatch.
            const ASN1_OCTET_STRING *imprint = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(parsed.get()));
            EXPECT_EQ(vtest::to_hex(ASN1_STRING_get0_data(imprint),
                                    static_cast<size_t>(ASN1_STRING_length(imprint))),
                      cases[i].hex(s.field))
                << s.md_alg << " case " << cases[i].number;
        }
    }
}

// Both requests leave out -no_nonce and -cert_req, so each carries a nonce and no certificate
// request.
TEST_F(Stampctl, NoncesArePositiveRandom64BitIntegers)
{
    kvt_ptr<TS_REQ> a(read_request(make_request({"-md_alg", "sha256"})));
    kvt_ptr<TS_REQ> b(read_request(make_request({"-md_alg", "sha256"})));
    ASSERT_TRUE(a && b);
    const ASN1_INTEGER *na = TS_REQ_get_nonce(a.get());
    const ASN1_INTEGER *nb = TS_REQ_get_nonce(b.get());
    ASSERT_TRUE(na != nullptr && nb != nullptr);
    // Two different nonces show that the values are not fixed; they do not prove randomness.
    EXPECT_NE(ASN1_INTEGER_cmp(na, nb), 0);
    for (const ASN1_INTEGER *n : {na, nb}) {
        // OpenSSL gives negative integers the type V_ASN1_NEG_INTEGER, so V_ASN1_INTEGER here
        // means non-negative. A content length of at most 8 bytes means the magnitude fits in 64
        // bits.
        EXPECT_EQ(ASN1_STRING_type(n), V_ASN1_INTEGER) << "positive";
        EXPECT_LE(ASN1_STRING_length(n), 8);
    }
    // Without -cert_req the request's certReq flag must be false.
    EXPECT_EQ(TS_REQ_get_cert_req(a.get()), 0);
}

// Every case must exit with 255, print its exact chain of messages ending in FAILED!, and leave
// out.tsq empty.
TEST_F(Stampctl, MakereqFailuresSayWhatFailed)
{
    const std::string out = file("out.tsq");
    // The lines that every failure inside query creation shares, printed after the failing step's
    // own messages.
    const std::string tail =
        "create_query : could not create query\nmake_request : failed to create query\nFAILED!\n";
    // The digest rows show the length check: "00112233" is 4 bytes where the default md_gost94
    // wants 32. "zz" with md_gost12_512 is reported as needing 64 bytes, the size that digest
    // takes.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"makereq", "-in", data_}, "make_request : no output file specified\nFAILED!\n"},
        {{"makereq", "-out", out}, "make_request : neither input file nor digest specified\nFAILED!\n"},
        {{"makereq", "-in", file("missing"), "-out", out},
         "make_request : failed to open file '" + file("missing") + "' for reading\nFAILED!\n"},
        {{"makereq", "-in", data_, "-out", out, "-md_alg", "no-such-digest"},
         "make_request : failed to create digest alg\nFAILED!\n"},
        {{"makereq", "-digest", "00112233", "-out", out},
         "create_digest : bad digest, 32 bytes must be specified\ncreate_query : failed to create digest\n" +
             tail},
        {{"makereq", "-digest", "zz", "-md_alg", "md_gost12_512", "-out", out},
         "create_digest : bad digest, 64 bytes must be specified\ncreate_query : failed to create digest\n" +
             tail},
        {{"makereq", "-in", data_, "-out", out, "-policy", "not-an-oid"},
         "txt2obj : cannot convert 'not-an-oid' to OID\ncreate_query : failed to determine policy\n" + tail},
        {{"makereq", "-in", data_, "-out", file("no-dir/out.tsq")},
         "make_request : failed to open file '" + file("no-dir/out.tsq") + "' for writing\nFAILED!\n"},
        {{"makereq", "-in", data_, "-out", data_},
         "make_request : output file '" + data_ + "' is the input file\nFAILED!\n"},
    };
    for (const Case &c : cases) {
        const RunResult r = stampctl(c.args);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.err, c.err);
        // No case may write out.tsq. The case whose -out equals -in targets data_ instead, and
        // that file is checked after the loop.
        EXPECT_TRUE(vtest::read_file(out).empty()) << "no output on failure";
    }
    // The data file still holds its original text. This shows that naming it as output was refused
    // without the input being touched.
    EXPECT_EQ(vtest::read_file(data_), "time-stamped data\n");
}

// A read error while hashing is a failure, never the digest of what was read so far.
TEST_F(Stampctl, ReadErrorOfTheDataFileFails)
{
    // The temporary directory itself is passed as the data file. The first line of standard error
    // must be the read failure at create_digest, and no request file may appear.
    const RunResult r = stampctl({"makereq", "-in", dir_.path(), "-out", file("out.tsq")});
    EXPECT_EQ(r.exit_code, 255);
    // rfind(s, 0) == 0 is a starts-with test: the message must open standard error, not just
    // appear somewhere in it.
    EXPECT_EQ(r.err.rfind("create_digest : failed to read data\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("make_request : failed to create query\nFAILED!\n"), std::string::npos) << r.err;
    EXPECT_TRUE(vtest::read_file(file("out.tsq")).empty());
}

TEST_F(Stampctl, MessagesAreNotCut)
{
    // A path with a 300-character file name must appear whole in the message, so no fixed-size
    // buffer shorter than that may cut the text.
    const std::string path = file(std::string(300, 'x'));
    const RunResult r = stampctl({"makereq", "-in", path, "-out", file("out.tsq")});
    EXPECT_EQ(r.err, "make_request : failed to open file '" + path + "' for reading\nFAILED!\n");
}

// For a SHA-256 request with certReq and a policy, and for a GOST 2012 request, reqinfo must print
// exactly what openssl ts -query -text prints, after the banner.
TEST_F(Stampctl, ReqinfoPrintsWhatTheCommandLinePrints)
{
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{"-md_alg", "sha256", "-cert_req", "-policy", "1.2.3.4"},
          std::vector<std::string>{"-md_alg", "md_gost12_256"}}) {
        const std::string req = make_request(extra);
        const RunResult ours = stampctl({"reqinfo", "-in", req});
        const RunResult theirs = vtest::openssl({"ts", "-query", "-in", req, "-text"});
        ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
        EXPECT_EQ(ours.exit_code, 0);
        EXPECT_EQ(ours.out, kBanner + theirs.out);
        EXPECT_EQ(ours.err, "OK!\n");
    }
    // Two reqinfo failures: no -in at all, and an input that is not a DER request (the plain data
    // file).
    EXPECT_EQ(stampctl({"reqinfo"}).err, "print_reqinfo : no input file specified\nFAILED!\n");
    EXPECT_EQ(stampctl({"reqinfo", "-in", data_}).err,
              "print_reqinfo : failed to parse timestamp request\nFAILED!\n");
}

// A time-stamp authority on 127.0.0.1 for the exchange tests: an RSA key with SHA-256
// signatures, or in StampctlTsaKinds each identity kind with its digest.
class StampctlTsa : public Stampctl
{
  protected:
    // The server is created here but not started. Tests call start(), optionally with a TLS
    // context, after changing config_ if they need to.
    void SetUp() override
    {
        Stampctl::SetUp();
        // config_ holds pointers into the kind's PKI. The server's handler reads config_ through
        // this on every request, so tests may replace the signer or the digest list before
        // sending.
        config_.signer = &pki().tsa;
        config_.chain = {pki().ca.cert.get()};
        // These are the digests the TSA accepts. UnsuccessfulStatusIsReportedInHex narrows the
        // list to make the TSA reject a request.
        config_.digests = {"sha256", "sha1", "md_gost94", "md_gost12_256", "md_gost12_512"};
        // A GOST TSA names its certificate by its GOST R 34.11 hash (signingCertificateV2), the RSA
        // one by its SHA-1 hash (signingCertificate).
        if (kind() != vtest::KeyKind::Rsa) {
            // Set only for the non-RSA kinds. The RSA TSA keeps the config's default ESS
            // certificate identifier, which the kind test checks through the presence of
            // signingCertificateV2.
            config_.ess_cert_id_digest = digest();
        }
        // Each request body goes to tsa_respond with the current config_, and the reply is sent
        // with the time-stamp reply content type.
        server_ = std::make_unique<vtest::HttpServer>(
            [this](const std::string &body) { return vtest::tsa_respond(config_, body); },
            "application/timestamp-reply");
    }
    // Stops the server after every test, including tests that failed partway.
    void TearDown() override { server_->stop(); }

    // StampctlTsa alone always runs as RSA. StampctlTsaKinds runs once per identity kind, and
    // pki() and digest() follow kind().
    virtual vtest::KeyKind kind() const { return vtest::KeyKind::Rsa; }
    const vtest::KindPki &pki() const { return vtest::kind_pki(kind()); }
    // digest is the kind's digest: the TSA's signing digest and the imprint digest of requests.
    std::string digest() const { return vtest::kind_info(kind()).digest; }

    // send runs "sendreq" of a request to the server and returns the result; the token goes to
    // token().
    RunResult send(const std::string &req, const std::string &url, const std::vector<std::string> &env = {})
    {
        // env is added to the child's environment, for example a network time-out or
        // SSL_CERT_FILE.
        return stampctl({"sendreq", "-in", req, "-out", token(), "-url", url}, env);
    }
    // A single fixed path per test, so each send overwrites the token of the one before.
    std::string token() const { return file("token.tsr"); }

    vtest::TsaConfig config_;
    std::unique_ptr<vtest::HttpServer> server_;
};

// The exchanges whose outcome depends on the TSA's keys, once per identity kind.
using StampctlTsaKinds = vtest::PerKind<StampctlTsa>;
// One instance of each StampctlTsaKinds test per entry of kAllKinds, named by kind_test_name.
INSTANTIATE_TEST_SUITE_P(KeyKinds, StampctlTsaKinds, ::testing::ValuesIn(vtest::kAllKinds),
                         vtest::kind_test_name);

using pkcs7_ptr = kvt_ptr<PKCS7>;

// Parses a DER PKCS#7 ContentInfo, which is the token alone without a response wrapper. A null
// pointer means the file is not one.
pkcs7_ptr read_token(const std::string &path)
{
    const std::string der = vtest::read_file(path);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return pkcs7_ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// The full round trip: request with certReq, HTTP exchange, the token as stored, and two
// independent verifications of it.
TEST_P(StampctlTsaKinds, SendsItsOwnHttpRequestAndStoresTheToken)
{
    ASSERT_TRUE(server_->start());
    const std::string req = make_request({"-md_alg", digest(), "-cert_req"});
    const RunResult r = send(req, server_->url("/tsa"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "OK!\n");

    // Exactly one request must reach the server. Its head is fixed as HTTP/1.0, the query content
    // type, Host without a port, the request file's length, and Connection: close.
    const std::vector<vtest::HttpRequest> seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string body = vtest::read_file(req);
    EXPECT_EQ(seen[0].head,
              "POST /tsa HTTP/1.0\r\nContent-type: application/timestamp-query\r\nHost: 127.0.0.1\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n");
    // The body must be the request file's bytes unchanged.
    EXPECT_EQ(seen[0].body, body);

    // The token alone (a ContentInfo), signed by the kind's TSA with the kind's digest, which the
    // command line reads and verifies.
    const pkcs7_ptr parsed = read_token(token());
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(PKCS7_type_is_signed(parsed.get()));
    STACK_OF(PKCS7_SIGNER_INFO) *signers = PKCS7_get_signer_info(parsed.get());
    // The token must be signed by exactly one signer, the TSA.
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(signers), 1);
    X509_ALGOR *md = nullptr;
    PKCS7_SIGNER_INFO *signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    // Only the signer's digest algorithm is fetched; the other two outputs are not needed.
    PKCS7_SIGNER_INFO_get0_algs(signer, nullptr, &md, nullptr);
    ASSERT_NE(md, nullptr);
    const EVP_MD *expected = EVP_get_digestbyname(digest().c_str());
    ASSERT_NE(expected, nullptr);
    // The signer's digest NID must equal that of the kind's digest. For RSA this is sha256; for
    // the GOST kinds it is their GOST R 34.11 digest.
    EXPECT_EQ(OBJ_obj2nid(md->algorithm), EVP_MD_get_type(expected));
    // signingCertificateV2 must be present exactly for the non-RSA kinds, matching
    // ess_cert_id_digest set in SetUp.
    EXPECT_EQ(PKCS7_get_signed_attribute(signer, NID_id_smime_aa_signingCertificateV2) != nullptr,
              kind() != vtest::KeyKind::Rsa);
    // The request asked for the certificate, so the token must carry certificates, and the first
    // must be the kind's TSA certificate.
    ASSERT_GE(sk_X509_num(parsed->d.sign->cert), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(parsed->d.sign->cert, 0), pki().tsa.cert.get()), 0);

    // OpenSSL verifies the stored token against the data and the kind's CA, which shows the file
    // is a token it accepts.
    const RunResult v = vtest::openssl(
        {"ts", "-verify", "-in", token(), "-token_in", "-data", data_, "-CAfile", pki().ca_file});
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    // stampctl's own verify must accept the same token, data and CA.
    const RunResult ours =
        stampctl({"verify", "-in", token(), "-data_file", data_, "-CAfile", pki().ca_file});
    EXPECT_EQ(ours.exit_code, 0) << ours.err;
}

TEST_P(StampctlTsaKinds, StampinfoPrintsWhatTheCommandLinePrints)
{
    ASSERT_TRUE(server_->start());
    // A request with certReq makes the token carry the TSA certificate, which the -dump_cert part
    // below prints.
    ASSERT_EQ(send(make_request({"-md_alg", digest(), "-cert_req"}), server_->url("/")).exit_code, 0);
    // OpenSSL prints the TSTInfo of a bare token only with both -token_in and -token_out.
    // stampinfo must match that text after the banner.
    const RunResult theirs =
        vtest::openssl({"ts", "-reply", "-in", token(), "-token_in", "-token_out", "-text"});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    const RunResult ours = stampctl({"stampinfo", "-in", token()});
    EXPECT_EQ(ours.exit_code, 0);
    EXPECT_EQ(ours.out, kBanner + theirs.out);

    // With -dump_cert: the TSA certificate printed and in PEM after the TSTInfo, as `openssl x509`
    // prints it with the library's classic name format.
    const RunResult dump = stampctl({"stampinfo", "-in", token(), "-dump_cert"});
    EXPECT_EQ(dump.exit_code, 0);
    const RunResult cert = vtest::openssl({"x509", "-in", pki().tsa_file, "-text", "-nameopt", "compat"});
    ASSERT_EQ(cert.exit_code, 0) << cert.err;
    // The dump must be the plain stampinfo output, then "\r\n", then the certificate exactly as
    // openssl x509 -text -nameopt compat prints it.
    EXPECT_EQ(dump.out, ours.out + "\r\n" + cert.out);
    // The subject in compat form names the kind, which shows the certificate printed is this
    // kind's TSA certificate.
    EXPECT_NE(dump.out.find("Subject: O=Velumark tests, CN=Tools " +
                            std::string(vtest::kind_info(kind()).name) + " TSA"),
              std::string::npos)
        << dump.out;

    // A file that is not a token fails to parse, and the load failure is reported twice on the way
    // up.
    EXPECT_EQ(
        stampctl({"stampinfo", "-in", data_}).err,
        "load_timestamp : failed to parse timestamp\nprint_stampinfo : failed to load timestamp\nFAILED!\n");
}

// Texts of the TSA certificate that the library's printer copies as they are (a subject
// alternative name holding an override and a terminal escape sequence) reach standard output
// escaped; the printout's own line ends stay.
TEST_F(StampctlTsa, DumpedCertificateShowsItsTextsEscaped)
{
    // A TSA certificate issued by the same CA as the regular one, so only its subject alternative
    // name differs in substance.
    test_pki::CertSpec spec = test_pki::tsa_spec("/O=Velumark tests/CN=Hostile TSA");
    // The names hold U+202E, the right-to-left override, and an ESC [2J sequence. The library's
    // certificate printer copies both into its text unchanged.
    spec.subject_alt_name = "DNS:tsa\u202Etxt.exe,URI:http://tsa.example/\x1b[2J";
    const test_pki::Identity hostile = test_pki::make_identity({"rsa", "", {}}, spec, &pki().ca);
    ASSERT_TRUE(hostile);
    // The signer is swapped before start. The handler reads config_ at request time, so the
    // hostile identity signs the token.
    config_.signer = &hostile;
    ASSERT_TRUE(server_->start());
    ASSERT_EQ(send(make_request({"-md_alg", "sha256", "-cert_req"}), server_->url("/")).exit_code, 0);
    const RunResult dump = stampctl({"stampinfo", "-in", token(), "-dump_cert"});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_NE(dump.out.find("DNS:tsa\\u202Etxt.exe, URI:http://tsa.example/\\u001B[2J\n"), std::string::npos)
        << dump.out;
    // Neither the raw override nor a raw ESC byte may reach standard output anywhere.
    EXPECT_EQ(dump.out.find("\u202E"), std::string::npos);
    EXPECT_EQ(dump.out.find('\x1b'), std::string::npos);
    // The "\r\n" that joins the TSTInfo and the certificate is stdout's own text and must survive
    // escaping.
    EXPECT_NE(dump.out.find("\r\n"), std::string::npos);
}

// A printout that does not reach standard output is a failure, not "OK!".
TEST_F(StampctlTsa, PrintoutsThatCannotBeWrittenFail)
{
    // A valid request and token are needed first, so that the only thing that can fail below is
    // writing the printout.
    ASSERT_TRUE(server_->start());
    const std::string req = make_request({"-md_alg", "sha256", "-cert_req"});
    ASSERT_EQ(send(req, server_->url("/tsa")).exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"stampinfo", "-in", token()}, "print_stampinfo : failed to print timestamp\nFAILED!\n"},
        {{"stampinfo", "-in", token(), "-dump_cert"},
         "print_stampinfo : failed to print timestamp\nFAILED!\n"},
        {{"reqinfo", "-in", req}, "print_reqinfo : failed to print timestamp request\nFAILED!\n"},
    };
    for (const Case &c : cases) {
        // Runs stampctl with a standard output that cannot take the printout. Each verb must then
        // exit with 255 and name the print step that failed.
        const RunResult r = vtest::run_with_full_stdout(vtest::Program::Stampctl, c.args);
        EXPECT_EQ(r.exit_code, 255) << c.args.back();
        EXPECT_EQ(r.err, c.err);
    }
}

// The TSA accepts only sha256, so a sha512 request is refused.
TEST_F(StampctlTsa, UnsuccessfulStatusIsReportedInHex)
{
    ASSERT_TRUE(server_->start());
    config_.digests = {"sha256"};
    // The refusal comes back as PKIStatus 2, the rejection status of the time-stamp protocol.
    // stampctl reports it as the two hex digits '02' and writes no token.
    const RunResult r = send(make_request({"-md_alg", "sha512"}), server_->url("/tsa"));
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "send_request : TS_RESP_get_token() failed, response has status '02'\nFAILED!\n");
    EXPECT_TRUE(vtest::read_file(token()).empty());
}

// Each fault makes the server misbehave in its own way. The error that stampctl prints must carry
// the matching library reason, and any extra data, after its own first line.
TEST_F(StampctlTsa, ServerFaultsFailWithTheirReason)
{
    ASSERT_TRUE(server_->start());
    const std::string req = make_request({"-md_alg", "sha256"});
    struct Case {
        vtest::Fault fault;
        std::string reason; // the error record's reason text
        std::string data;   // and the data after the record's file and line
    } cases[] = {
        {vtest::Fault::Http500,
         ":query_tsa:server response error:", ":Code=500,Reason=Internal Server Error\n"},
        {vtest::Fault::Garbage, ":nested asn1 error:", ""},
        {vtest::Fault::EarlyClose, ":query_tsa:server response parse error:", ""},
        {vtest::Fault::NoBlankLine, ":query_tsa:no content:", ""},
        {vtest::Fault::Oversize, ":query_tsa:response too large:", ":more than 1048576\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // The fault is set before each send and replaces the one before, so every case sees
        // exactly its own fault.
        server_->set_fault(c.fault);
        const RunResult r = send(req, server_->url("/tsa"));
        EXPECT_EQ(r.exit_code, 255);
        // Whatever the fault, standard error opens with the same send_request line. The library's
        // error record follows, and the text ends with FAILED!.
        EXPECT_EQ(r.err.rfind("send_request : failed to get response\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.data), std::string::npos) << r.err;
        // "FAILED!\n" is 8 bytes long, so the last 8 bytes of standard error must be exactly that
        // final line.
        EXPECT_EQ(r.err.substr(r.err.size() - 8), "FAILED!\n");
        // No fault may leave a token file behind.
        EXPECT_TRUE(vtest::read_file(token()).empty());
    }
}

// A server that accepts and then says nothing: the client gives up after its time-out.
TEST_F(StampctlTsa, StalledServerTimesOut)
{
    ASSERT_TRUE(server_->start());
    // Stall accepts the connection and then sends nothing. A 1-second network time-out should end
    // the wait well inside the 10-second limit.
    server_->set_fault(vtest::Fault::Stall);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r =
        send(make_request({"-md_alg", "sha256"}), server_->url("/tsa"), {"VELUMARK_NET_TIMEOUT=1"});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // timed_out false means stampctl ended by itself, without the test runner having to stop it.
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(seconds, 10);
    EXPECT_EQ(r.exit_code, 255);
    // The message names the server's actual port, so the expected text is built from it.
    const std::string port = std::to_string(server_->port());
    EXPECT_EQ(
        r.err.rfind("send_request : timed out after 1 seconds waiting for host = '127.0.0.1', port = '" +
                        port + "'\nsend_request : failed to get response\n",
                    0),
        0u)
        << r.err;
    // After the time-out message, the library's record of the failed read must also be printed.
    EXPECT_NE(r.err.find("server read error"), std::string::npos) << r.err;
}

// A host that does not answer the connection attempt: the client gives up after its time-out.
TEST_F(Stampctl, StalledConnectTimesOut)
{
    // Used only for its port, which per the test's comment does not answer a connection attempt,
    // so it is the connect that must time out.
    vtest::FullListener listener;
    const std::string port = std::to_string(listener.port());
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = stampctl({"sendreq", "-in", make_request({"-md_alg", "sha256"}), "-out",
                                  file("token.tsr"), "-url", "http://127.0.0.1:" + port + "/tsa"},
                                 {"VELUMARK_NET_TIMEOUT=1"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 255);
    // Standard error must open with the time-out line, followed at once by the connect failure
    // naming the same host and port.
    EXPECT_EQ(r.err.rfind(
                  "send_request : timed out after 1 seconds waiting for host = '127.0.0.1', port = '" + port +
                      "'\nsend_request : failed to connect to host = '127.0.0.1', port = '" + port + "'\n",
                  0),
              0u)
        << r.err;
}

TEST_F(StampctlTsa, SendreqArgumentAndConnectionFailures)
{
    const std::string req = make_request({"-md_alg", "sha256"});
    // A port with nothing listening, so the connection is refused rather than stalled.
    const std::string port = std::to_string(vtest::closed_port());
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"sendreq", "-out", token(), "-url", "http://127.0.0.1/"}, "send_request : no input file specified"},
        {{"sendreq", "-in", req, "-url", "http://127.0.0.1/"}, "send_request : no output file specified"},
        {{"sendreq", "-in", req, "-out", token()}, "send_request : no TSA URL specified"},
        {{"sendreq", "-in", data_, "-out", token(), "-url", "http://127.0.0.1/"},
         "send_request : failed to read timestamp request"},
        {{"sendreq", "-in", req, "-out", token(), "-url", "ftp://127.0.0.1/tsa"},
         "send_request : failed to parse URL 'ftp://127.0.0.1/tsa'"},
        {{"sendreq", "-in", req, "-out", token(), "-url", "127.0.0.1:80/tsa"},
         "send_request : failed to parse URL '127.0.0.1:80/tsa'"},
        {{"sendreq", "-in", req, "-out", token(), "-url", "http://127.0.0.1:" + port + "/tsa"},
         "send_request : failed to connect to host = '127.0.0.1', port = '" + port + "'"},
    };
    for (const Case &c : cases) {
        const RunResult r = stampctl(c.args);
        EXPECT_EQ(r.exit_code, 255);
        // Only the first line of standard error is compared: everything up to the first newline,
        // or the whole text if there is none.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
        EXPECT_EQ(r.err.substr(r.err.size() - 8), "FAILED!\n");
    }
}

// https verifies the server's certificate and name and sends the name as SNI.
TEST_F(StampctlTsa, HttpsVerifiesTheServer)
{
    // A TLS server context. The server started with it speaks HTTPS on the same loopback address.
    kvt_ptr<SSL_CTX> tls(vtest::tls_context(vtest::tls_server()));
    ASSERT_TRUE(tls);
    ASSERT_TRUE(server_->start(tls.get()));
    const std::string req = make_request({"-md_alg", "sha256"});
    // SSL_CERT_FILE tells OpenSSL's default certificate paths to use this file. This is how the
    // child process comes to trust the test CA.
    const std::string trust_ca = "SSL_CERT_FILE=" + pki().ca_file;

    // Using the host name "localhost" makes it both the SNI value and the Host header. The server
    // certificate is accepted for it.
    const RunResult ok = send(req, server_->url("/tsa", "localhost"), {trust_ca});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].sni, "localhost");
    EXPECT_NE(server_->requests()[0].head.find("\r\nHost: localhost\r\n"), std::string::npos);

    // The first case trusts another CA, so the issuer cannot be found. The second uses the right
    // CA but connects by IP, which the certificate's names do not cover.
    struct Case {
        std::string host;
        std::string trust;
        std::string reason;
    } cases[] = {
        {"localhost", "SSL_CERT_FILE=" + tools_pki().other_ca_file, "unable to get local issuer certificate"},
        {"127.0.0.1", trust_ca, "IP address mismatch"},
    };
    for (const Case &c : cases) {
        const RunResult r = send(req, server_->url("/tsa", c.host), {c.trust});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.err.rfind("send_request : TLS handshake with '" + c.host +
                                  "' failed: server certificate not accepted (" + c.reason + ")\n",
                              0),
                  0u)
            << r.err;
    }
    // A failed handshake must not be followed by any HTTP request, so the server still holds only
    // the first one.
    EXPECT_EQ(server_->requests().size(), 1u) << "no request after a failed handshake";
}

TEST_P(StampctlTsaKinds, VerifyAgreesWithTheCommandLine)
{
    ASSERT_TRUE(server_->start());
    // The kind's own digest and certReq give a token that both stampctl and OpenSSL can check
    // against the kind's CA.
    ASSERT_EQ(send(make_request({"-md_alg", digest(), "-cert_req"}), server_->url("/tsa")).exit_code, 0);
    const std::string good = vtest::read_file(token());
    // The signature changed (it ends the token), and the signed content changed: the seconds of
    // the TSTInfo's genTime (the token's first GeneralizedTime, tag 0x18, 15 bytes).
    ASSERT_TRUE(vtest::write_file(file("tampered.tsr"), vtest::flip_byte(good, -5)));
    // Tag 0x18 with length 0x0f marks a 15-byte GeneralizedTime such as "YYYYMMDDHHMMSSZ". The
    // first match is taken as the TSTInfo's genTime.
    const size_t gen_time = good.find("\x18\x0f");
    ASSERT_NE(gen_time, std::string::npos);
    // The tag sits at gen_time and the length at gen_time + 1, so the content runs from gen_time +
    // 2. Position gen_time + 15 is content byte 13, the last seconds digit, and changing it alters
    // the signed content without breaking the encoding.
    ASSERT_TRUE(vtest::write_file(file("tampered-content.tsr"),
                                  vtest::flip_byte(good, static_cast<long>(gen_time + 15))));
    ASSERT_TRUE(vtest::write_file(file("other.txt"), "other data\n"));
    const std::string &ca = pki().ca_file;
    // The data's digest in hex under the kind's digest, for the case that gives -digest instead of
    // -data_file.
    const std::string data_digest = digest_hex(digest(), vtest::read_file(data_));
    ASSERT_FALSE(data_digest.empty());

    // Each row holds matching arguments for stampctl and OpenSSL, and the verdict both must reach.
    struct Case {
        std::string name;
        std::vector<std::string> ours;   // after "verify -in"
        std::vector<std::string> theirs; // after "ts -verify -token_in -in"
        bool ok;
    } cases[] = {
        {"data",
         {token(), "-data_file", data_, "-CAfile", ca},
         {token(), "-data", data_, "-CAfile", ca},
         true},
        {"digest",
         {token(), "-digest", data_digest, "-CAfile", ca},
         {token(), "-digest", data_digest, "-CAfile", ca},
         true},
        {"other data",
         {token(), "-data_file", file("other.txt"), "-CAfile", ca},
         {token(), "-data", file("other.txt"), "-CAfile", ca},
         false},
        {"tampered signature",
         {file("tampered.tsr"), "-data_file", data_, "-CAfile", ca},
         {file("tampered.tsr"), "-data", data_, "-CAfile", ca},
         false},
        {"tampered content",
         {file("tampered-content.tsr"), "-data_file", data_, "-CAfile", ca},
         {file("tampered-content.tsr"), "-data", data_, "-CAfile", ca},
         false},
        {"other CA",
         {token(), "-data_file", data_, "-CAfile", tools_pki().other_ca_file},
         {token(), "-data", data_, "-CAfile", tools_pki().other_ca_file},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ours{"verify", "-in"};
        ours.insert(ours.end(), c.ours.begin(), c.ours.end());
        std::vector<std::string> theirs{"ts", "-verify", "-token_in", "-in"};
        theirs.insert(theirs.end(), c.theirs.begin(), c.theirs.end());
        const RunResult r = stampctl(ours);
        // The command line's verdict is the table's; the sanitizer build checks stampctl only.
        if (!vtest::kSanitizerBuild) {
            const RunResult o = vtest::openssl(theirs);
            EXPECT_EQ(o.exit_code == 0, c.ok) << o.out << o.err;
        }
        EXPECT_EQ(r.exit_code == 0, c.ok) << r.err;
        // Every rejection must come from the token verification step, not from an earlier loading
        // or argument failure.
        if (!c.ok) {
            EXPECT_NE(r.err.find("verify_timestamp : TS_RESP_verify_token() failed\n"), std::string::npos)
                << r.err;
        }
    }

    // The digest and the data must both match when both are given.
    const std::string other_digest(data_digest.size(), '0');
    // The digest has the right length but differs from the data's. Given both, stampctl must check
    // both and fail.
    EXPECT_EQ(
        stampctl({"verify", "-in", token(), "-data_file", data_, "-digest", other_digest, "-CAfile", ca})
            .exit_code,
        255);
}

TEST_F(StampctlTsa, VerifyFailuresSayWhatFailed)
{
    // A token signed with sha256 and carrying the TSA certificate is needed, so each case fails
    // only for the reason it names.
    ASSERT_TRUE(server_->start());
    ASSERT_EQ(send(make_request({"-md_alg", "sha256", "-cert_req"}), server_->url("/tsa")).exit_code, 0);
    const std::string &ca = pki().ca_file;
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"verify", "-in", token(), "-CAfile", ca},
         "verify_timestamp : neither data_file nor digest specified"},
        {{"verify", "-in", token(), "-digest", "0011", "-CAfile", ca},
         "verify_timestamp : bad digest, 32 bytes must be specified"},
        {{"verify", "-in", data_, "-data_file", data_, "-CAfile", ca},
         "load_timestamp : failed to parse timestamp"},
        {{"verify", "-in", token(), "-data_file", file("missing"), "-CAfile", ca},
         "verify_timestamp : failed to open file '" + file("missing") + "' for reading"},
        {{"verify", "-in", token(), "-data_file", data_, "-CAfile", file("missing.pem")},
         "verify_timestamp : failed to open file '" + file("missing.pem") +
             "' as PEM-encoded certificate file"},
        // A data file that cannot be read is a failure of its own, not a mismatch.
        {{"verify", "-in", token(), "-data_file", dir_.path(), "-CAfile", ca},
         "verify_timestamp : failed to read file '" + dir_.path() + "'"},
    };
    // Each case must exit with 255, start standard error with the given line, and end it with
    // FAILED!.
    for (const Case &c : cases) {
        const RunResult r = stampctl(c.args);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - 8), "FAILED!\n");
    }
}

} // namespace
