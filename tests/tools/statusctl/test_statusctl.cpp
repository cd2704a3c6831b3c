// Tests of statusctl: its command line and texts, requests byte for byte equal to those of
// `openssl ocsp`, the exchange with a real OCSP responder on 127.0.0.1 (with scripted faults),
// and verification agreeing with `openssl ocsp -respin ... -CAfile`.
#include "sanitizer_build.h"
#include "test_responders.h"
#include "tools_fixture.h"
#include "base/kvt_ptr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using vtest::RunResult;
using vtest::statusctl;
using vtest::tools_pki;

namespace
{

// The whole text statusctl writes to standard output when it finds no command or an unknown
// parameter; tests compare entire outputs against it, so any change to the program's help text has
// to be copied here character for character, tabs included.
const char kUsage[] =
    "\n\nUsage: statusctl [COMMAND] [OPTIONS]...\n\n"
    "\treqinfo -in REQUEST_FILE\n"
    "\t\tPrint information about OCSP request\n\n"
    "\trespinfo -in RESPONSE_FILE\n"
    "\t\tPrint information about OCSP response\n\n"
    "\tmakereq -in CERT_TO_CHECK -out REQUEST_FILE -CAfile CA_FILE [ -md_alg DIGEST_ALG ] [ -no_nonce ]\n"
    "\t\t\tCA_FILE \t\t file contains CA certificates\n"
    "\t\t\tDIGEST_ALG \t\t digest algorithm. Possible values: md_gost94 (default), md_gost12_256, "
    "md_gost12_512, "
    "md4, md5, sha, sha1, sha224, sha256, sha384, sha512, mdc2, ripemd160\n"
    "\t\t\t-no_nonce \t\t don't generate random nonce field\n\n"
    "\tsendreq -in REQUEST_FILE -out RESPONSE_FILE -url OCSP_URL\n"
    "\t\tSend OCSP request from file\n"
    "\t\t\tOCSP_URL \t\t OCSP URL to send request to\n\n"
    "\tverify -in RESPONSE_FILE -CAfile CA_FILE\n"
    "\t\tVerify OCSP response\n"
    "\t\t\tCA_FILE \t\t file contains CA certificates\n\n";

// The first text on standard error in every run checked here; tests either prepend it to an
// expected message or strip it by its length before looking at the lines that follow.
const char kBanner[] = "statusctl utility\n\n";

// An OCSP responder on 127.0.0.1 and the PKI it answers for: RSA keys with SHA-256 signatures,
// or in StatusctlKinds each identity kind with its digest.
class Statusctl : public ::testing::Test
{
  protected:
    // SetUp creates the server without starting it; tests that talk to the responder call
    // server_->start themselves. The handler reads config_ at each request, so a change to config_
    // after start affects only later answers.
    void SetUp() override
    {
        config_.issuer = &pki().ca;
        config_.signer = &pki().responder;
        // Serial 101 is the kind's revoked user (see make_kind_pki), which makes that certificate
        // the one the responder answers as revoked.
        config_.revoked = {{101, 1}};
        server_ = std::make_unique<vtest::HttpServer>(
            [this](const std::string &body) { return vtest::ocsp_respond(config_, body); },
            "application/ocsp-response");
    }
    // TearDown runs after every test, whether or not the test started the server.
    void TearDown() override { server_->stop(); }

    // file places a name in this fixture's own temporary directory, so fixed names such as
    // "resp.der" do not collide between tests.
    std::string file(const std::string &name) const { return dir_.file(name); }

    // The plain fixture works with RSA keys; kind is virtual so that a derived fixture can choose
    // another identity kind, and every helper below goes through it.
    virtual vtest::KeyKind kind() const { return vtest::KeyKind::Rsa; }
    // The PKI of a kind is built once for the whole program (see kind_pki), so its keys and
    // certificate files are shared by every test of that kind and must not be changed.
    const vtest::KindPki &pki() const { return vtest::kind_pki(kind()); }

    // make_request runs "makereq" for cert_file and returns the request's path.
    std::string make_request(const std::string &cert_file, const std::vector<std::string> &extra)
    {
        // count_ numbers every output, so several calls in one test write distinct files. For
        // example, a first fetch takes resp1.der, and the request it then makes becomes req2.der.
        const std::string out = file("req" + std::to_string(++count_) + ".der");
        std::vector<std::string> args{"makereq", "-in", cert_file, "-out", out, "-CAfile", pki().ca_file};
        // Extra options go after the required ones, for example "-md_alg sha256" or "-no_nonce".
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = statusctl(args);
        // EXPECT rather than ASSERT: a failed run is reported but the path is still returned, and
        // later comparisons on that file then fail as well.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return out;
    }

    // fetch makes a request for cert_file with the kind's digest, sends it to the responder and
    // returns the response path.
    std::string fetch(const std::string &cert_file)
    {
        // The response path is numbered before make_request runs, so within one fetch the response
        // number is one lower than the request number.
        const std::string resp = file("resp" + std::to_string(++count_) + ".der");
        const RunResult r = statusctl({"sendreq", "-in",
                                       make_request(cert_file, {"-md_alg", vtest::kind_info(kind()).digest}),
                                       "-out", resp, "-url", server_->url("/ocsp")});
        // fetch only sends; the caller must have started server_ before calling it.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return resp;
    }

    // The test's scratch directory, used through file().
    vtest::TempDir dir_;
    // The responder's settings, read on each request: issuer, signer, revoked serials, response
    // status and whether the signer's certificate is included.
    vtest::OcspConfig config_;
    std::unique_ptr<vtest::HttpServer> server_;
    // Counter for unique request and response file names, shared by make_request and fetch.
    int count_ = 0;
};

// The requests and responses whose bytes depend on the keys, once per identity kind.
using StatusctlKinds = vtest::PerKind<Statusctl>;
// Runs each TEST_P of StatusctlKinds once per entry of kAllKinds, with the kind's name as suffix,
// for example KeyKinds/StatusctlKinds.VerifyAgreesWithTheCommandLine/Gost2001.
INSTANTIATE_TEST_SUITE_P(KeyKinds, StatusctlKinds, ::testing::ValuesIn(vtest::kAllKinds),
                         vtest::kind_test_name);

TEST_F(Statusctl, NoArgumentsPrintsBannerMessageAndUsage)
{
    const RunResult r = statusctl({});
    // A run with no command fails with exit code 255, sends the usage to standard output and sends
    // the reason to standard error.
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, std::string(kBanner) + "No command specified\n");

    // An unknown flag after a valid command gets the same exit code and usage, and the flag is
    // quoted in the error line.
    const RunResult bad = statusctl({"verify", "-no_such_flag"});
    EXPECT_EQ(bad.exit_code, 255);
    EXPECT_EQ(bad.err, std::string(kBanner) + "Unrecognized parameter: '-no_such_flag'\n");
    EXPECT_EQ(bad.out, kUsage);
}

TEST_P(StatusctlKinds, RequestsEqualThoseOfTheOpenSslCommandLine)
{
    // Each case pairs statusctl's digest arguments with the matching `openssl ocsp` option. The
    // first case gives no -md_alg, so statusctl's default digest must yield the same bytes as
    // -md_gost94.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "-md_gost94"},
        {{"-md_alg", "md_gost12_256"}, "-md_gost12_256"},
        {{"-md_alg", "md_gost12_512"}, "-md_gost12_512"},
        {{"-md_alg", "sha1"}, "-sha1"},
        {{"-md_alg", "sha256"}, "-sha256"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> ours = c.first;
        // Both sides drop the nonce, because a random nonce would make byte-for-byte equality
        // impossible.
        ours.push_back("-no_nonce");
        const std::string mine = make_request(pki().user_file, ours);
        // Every pass overwrites theirs.der with the current case's request before the comparison.
        const RunResult o = vtest::openssl({"ocsp", c.second, "-issuer", pki().ca_file, "-cert",
                                            pki().user_file, "-no_nonce", "-reqout", file("theirs.der")});
        ASSERT_EQ(o.exit_code, 0) << o.err;
        // The message names the openssl digest option of the case that differs.
        EXPECT_EQ(vtest::read_file(mine), vtest::read_file(file("theirs.der"))) << c.second;
    }
}

TEST_F(Statusctl, ReqinfoAndNonce)
{
    // This request keeps the nonce, which statusctl adds unless -no_nonce is given.
    const std::string with_nonce = make_request(pki().user_file, {"-md_alg", "md_gost12_256"});
    const RunResult ours = statusctl({"reqinfo", "-in", with_nonce});
    const RunResult theirs = vtest::openssl({"ocsp", "-reqin", with_nonce, "-req_text"});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(ours.exit_code, 0);
    // reqinfo must print exactly what `openssl ocsp -req_text` prints, nonce extension included.
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_NE(ours.out.find("OCSP Nonce"), std::string::npos) << ours.out;
    // A successful command ends its standard error with "OK!" after the banner.
    EXPECT_EQ(ours.err, std::string(kBanner) + "OK!\n");

    // The nonce is a fresh 16-byte value in each request.
    const std::string other = make_request(pki().user_file, {"-md_alg", "md_gost12_256"});
    // Two requests for the same certificate and digest differ only in their nonces, so their bytes
    // differ while their lengths match.
    EXPECT_NE(vtest::read_file(with_nonce), vtest::read_file(other));
    EXPECT_EQ(vtest::read_file(with_nonce).size(), vtest::read_file(other).size());

    // A PEM certificate is not a DER OCSP request, so parsing fails. The message names the failing
    // function and is followed by "FAILED!".
    EXPECT_EQ(statusctl({"reqinfo", "-in", pki().ca_file}).err,
              std::string(kBanner) + "print_reqinfo : failed to parse OCSP request\nFAILED!\n");
}

TEST_F(Statusctl, MakereqFailuresSayWhatFailed)
{
    const std::string out = file("out.der");
    const std::string &ca = pki().ca_file;
    const std::string &user = pki().user_file;
    // One failing makereq invocation and the error lines it must produce after the banner.
    struct Case {
        std::vector<std::string> args;
        // The first error line printed after the banner.
        std::string first_line;
        // The line just before "FAILED!" when a nested step fails first; empty means the first
        // line is also the last.
        std::string last_line;
    } cases[] = {
        {{"makereq", "-in", user, "-CAfile", ca}, "make_request : no output file specified", ""},
        {{"makereq", "-out", out, "-CAfile", ca}, "make_request : no input file specified", ""},
        {{"makereq", "-in", user, "-out", out}, "make_request : no CA file specified", ""},
        {{"makereq", "-in", file("missing"), "-out", out, "-CAfile", ca},
         "make_request : failed to open file '" + file("missing") + "' for reading",
         ""},
        {{"makereq", "-in", out + ".none", "-out", out, "-CAfile", ca},
         "make_request : failed to open file '" + out + ".none' for reading",
         ""},
        {{"makereq", "-in", user, "-out", out, "-CAfile", ca, "-md_alg", "none"},
         "make_request : failed to create digest alg",
         ""},
        // The certificate's issuer is not in the CA file.
        {{"makereq", "-in", user, "-out", out, "-CAfile", tools_pki().other_ca_file},
         "get_issuer : failed to find issuer",
         "make_request : failed to find issuer certificate"},
        {{"makereq", "-in", user, "-out", out, "-CAfile", file("missing.pem")},
         "make_store : failed to load CA file '" + file("missing.pem") + "'",
         "make_request : failed to find issuer certificate"},
    };
    for (const Case &c : cases) {
        const RunResult r = statusctl(c.args);
        EXPECT_EQ(r.exit_code, 255);
        // rfind with position 0 returns 0 only when err begins with the banner.
        ASSERT_EQ(r.err.rfind(kBanner, 0), 0u);
        // sizeof kBanner counts the terminating null, so subtracting 1 gives the banner's text
        // length.
        const std::string err = r.err.substr(sizeof kBanner - 1);
        EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line) << err;
        // For example, the missing-CA-file case must end with "make_request : failed to find
        // issuer certificate\nFAILED!\n". The no-output case ends with its own first line.
        EXPECT_NE(err.find((c.last_line.empty() ? c.first_line : c.last_line) + "\nFAILED!\n"),
                  std::string::npos)
            << err;
        // None of these failures may leave anything at out.der; it must read back empty after
        // every case.
        EXPECT_TRUE(vtest::read_file(out).empty());
    }
    // A readable file with no PEM in it gets past opening and fails at reading the certificate.
    // That makes a single error line naming the file.
    ASSERT_TRUE(vtest::write_file(file("not-a-cert.pem"), "no PEM here\n"));
    const RunResult r = statusctl({"makereq", "-in", file("not-a-cert.pem"), "-out", out, "-CAfile", ca});
    EXPECT_EQ(r.err, std::string(kBanner) + "make_request : failed to read certificate from file '" +
                         file("not-a-cert.pem") + "'\nFAILED!\n");
}

// A path holding an override and a line break is named in the messages and in the library's
// error lines with those characters escaped, as every console program shows a name.
TEST_F(Statusctl, MessagesShowNamesEscaped)
{
    // The name holds U+202E, a right-to-left override, and a newline.
    const std::string hostile = file("cert\u202Etxt.exe\n.pem");
    // The expected printed form: each of those characters becomes a backslash-u escape with four
    // hexadecimal digits, and other characters stay as they are.
    const std::string shown = file("cert\\u202Etxt.exe\\u000A.pem");
    ASSERT_TRUE(vtest::write_file(hostile, "no PEM here\n"));
    RunResult r = statusctl({"makereq", "-in", hostile, "-out", file("out.der"), "-CAfile", pki().ca_file});
    EXPECT_EQ(r.err, std::string(kBanner) + "make_request : failed to read certificate from file '" + shown +
                         "'\nFAILED!\n");
    // hostile + "x" does not exist, so loading the CA file fails, both in statusctl's own message
    // and in the library's error line.
    r = statusctl({"makereq", "-in", pki().user_file, "-out", file("out.der"), "-CAfile", hostile + "x"});
    EXPECT_NE(r.err.find("make_store : failed to load CA file '" + shown + "x'\n"), std::string::npos)
        << r.err;
    // The library's fopen error line quotes the path as well, and must show the same escaped form.
    EXPECT_NE(r.err.find("calling fopen(" + shown + "x, "), std::string::npos) << r.err;
    // The raw override character must appear nowhere in standard error.
    EXPECT_EQ(r.err.find("\u202E"), std::string::npos) << r.err;
}

using basic_ptr = kvt_ptr<OCSP_BASICRESP>;

// basic_response returns the BasicOCSPResponse of a DER OCSPResponse, or null.
basic_ptr basic_response(const std::string &der)
{
    // d2i_OCSP_RESPONSE advances p past what it parsed, so a separate pointer is used and der is
    // left untouched.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    kvt_ptr<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
    // OCSP_response_get1_basic hands back a new reference, which basic_ptr then owns. It yields
    // null for a response without a basic body, such as trylater; a parse failure yields null too.
    return basic_ptr(resp ? OCSP_response_get1_basic(resp.get()) : nullptr);
}

TEST_P(StatusctlKinds, SendsTheLibraryRequestAndStoresTheResponse)
{
    // Unlike the helpers, this test starts the server itself, since SetUp only creates it.
    ASSERT_TRUE(server_->start());
    const std::string req = make_request(pki().user_file, {"-md_alg", "md_gost12_256"});
    const std::string resp = file("resp.der");
    // A path deeper than /ocsp checks that the URL's path is sent unchanged.
    const RunResult r = statusctl({"sendreq", "-in", req, "-out", resp, "-url", server_->url("/ocsp/path")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<vtest::HttpRequest> seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    // The request line must be a POST over HTTP/1.0 to the exact path, and the head must carry the
    // OCSP content type and no Host header.
    EXPECT_EQ(seen[0].head.rfind("POST /ocsp/path HTTP/1.0\r\n", 0), 0u) << seen[0].head;
    EXPECT_NE(seen[0].head.find("Content-Type: application/ocsp-request\r\n"), std::string::npos)
        << seen[0].head;
    EXPECT_EQ(seen[0].head.find("Host:"), std::string::npos) << seen[0].head;
    // The body on the wire is the request file byte for byte.
    EXPECT_EQ(seen[0].body, vtest::read_file(req));

    // The responder's answer: signed with the kind's key and digest; good, for the CertID with the
    // GOST digest; printed as the command line prints it.
    const basic_ptr basic = basic_response(vtest::read_file(resp));
    ASSERT_TRUE(basic);
    int md_nid = NID_undef;
    int pkey_nid = NID_undef;
    // OBJ_find_sigid_algs splits a signature algorithm into its digest and key algorithms;
    // sha256WithRSAEncryption, for instance, gives SHA-256 and RSA.
    ASSERT_TRUE(OBJ_find_sigid_algs(OBJ_obj2nid(OCSP_resp_get0_tbs_sigalg(basic.get())->algorithm), &md_nid,
                                    &pkey_nid));
    // The digest must be the kind's and the key type the responder key's base type, so each kind
    // checks its own signature pair.
    EXPECT_EQ(md_nid, EVP_MD_get_type(EVP_get_digestbyname(vtest::kind_info(kind()).digest)));
    EXPECT_EQ(pkey_nid, EVP_PKEY_get_base_id(pki().responder.key.get()));
    const RunResult ours = statusctl({"respinfo", "-in", resp});
    // -noverify makes openssl only print the response, and the printout must match respinfo's
    // exactly.
    const RunResult theirs = vtest::openssl({"ocsp", "-respin", resp, "-resp_text", "-noverify"});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(ours.exit_code, 0);
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_NE(ours.out.find("Cert Status: good"), std::string::npos) << ours.out;
    // The request used md_gost12_256 for every kind, so the response's CertID names that hash even
    // for RSA.
    EXPECT_NE(ours.out.find("Hash Algorithm: GOST R 34.11-2012 with 256 bit hash"), std::string::npos)
        << ours.out;

    // The revoked user's serial is listed in config_, so its response must say revoked.
    const RunResult revoked = statusctl({"respinfo", "-in", fetch(pki().revoked_file)});
    EXPECT_NE(revoked.out.find("Cert Status: revoked"), std::string::npos) << revoked.out;

    // A request file is not a response, so two lines are printed: first the loader's error, then
    // the caller's.
    EXPECT_EQ(statusctl({"respinfo", "-in", req}).err,
              std::string(kBanner) + "load_ocsp_response : failed to parse OCSP response\nprint_respinfo : "
                                     "failed to load OCSP response\n"
                                     "FAILED!\n");
}

// A printout that does not reach standard output is a failure, not "OK!".
TEST_F(Statusctl, PrintoutsThatCannotBeWrittenFail)
{
    // run_with_full_stdout sends standard output to /dev/full, where every write fails. The
    // program must notice, exit with 255 and print no "OK!".
    ASSERT_TRUE(server_->start());
    const std::string resp = fetch(pki().user_file);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"reqinfo", "-in", make_request(pki().user_file, {"-md_alg", "sha256"})},
         "print_reqinfo : failed to print OCSP request\nFAILED!\n"},
        {{"respinfo", "-in", resp}, "print_respinfo : failed to print OCSP response\nFAILED!\n"},
    };
    for (const auto &c : cases) {
        const RunResult r = vtest::run_with_full_stdout(vtest::Program::Statusctl, c.first);
        EXPECT_EQ(r.exit_code, 255) << c.first.front();
        EXPECT_EQ(r.err, std::string(kBanner) + c.second);
    }
}

// The library's OCSP client runs over the verified TLS connection as well.
TEST_F(Statusctl, SendsOverHttps)
{
    // The server identity is a localhost certificate issued by the RSA CA, which is this fixture's
    // kind.
    kvt_ptr<SSL_CTX> tls(vtest::tls_context(vtest::tls_server()));
    ASSERT_TRUE(tls);
    ASSERT_TRUE(server_->start(tls.get()));
    const std::string req = make_request(pki().user_file, {"-md_alg", "sha256"});
    const std::string resp = file("resp.der");
    // The host name localhost must match the server certificate, and SSL_CERT_FILE gives the
    // client the CA file that issued it.
    const RunResult r =
        statusctl({"sendreq", "-in", req, "-out", resp, "-url", server_->url("/ocsp", "localhost")},
                  {"SSL_CERT_FILE=" + pki().ca_file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server_->requests().size(), 1u);
    // The client must have sent localhost as the TLS server name.
    EXPECT_EQ(server_->requests()[0].sni, "localhost");
    EXPECT_NE(statusctl({"respinfo", "-in", resp}).out.find("Cert Status: good"), std::string::npos);

    // Trusting only the unrelated CA, the client cannot verify the server, so the handshake fails
    // and names the host.
    const RunResult untrusted = statusctl(
        {"sendreq", "-in", req, "-out", file("other.der"), "-url", server_->url("/ocsp", "localhost")},
        {"SSL_CERT_FILE=" + tools_pki().other_ca_file});
    EXPECT_EQ(untrusted.exit_code, 255);
    EXPECT_NE(untrusted.err.find("send_request : TLS handshake with 'localhost' failed"), std::string::npos)
        << untrusted.err;
}

// An unsuccessful response is stored as it came.
TEST_F(Statusctl, UnsuccessfulResponseIsStored)
{
    // The status is set before start, so every answer is trylater.
    config_.response_status = OCSP_RESPONSE_STATUS_TRYLATER;
    ASSERT_TRUE(server_->start());
    const std::string resp = fetch(pki().user_file);
    const RunResult info = statusctl({"respinfo", "-in", resp});
    // respinfo prints the bare status, whose value is 3.
    EXPECT_NE(info.out.find("OCSP Response Status: trylater (0x3)"), std::string::npos) << info.out;
    const RunResult v = statusctl({"verify", "-in", resp, "-CAfile", pki().ca_file});
    // A trylater response carries no basic response, so verify fails at its first step.
    EXPECT_EQ(v.err, std::string(kBanner) + "verify_response : failed to get OCSP_BASICRESP\nFAILED!\n");
}

TEST_F(Statusctl, ServerFaultsAndStallsFail)
{
    ASSERT_TRUE(server_->start());
    const std::string req = make_request(pki().user_file, {"-md_alg", "sha256"});
    const std::string resp = file("resp.der");
    // reason is a text that must appear in standard error; an empty reason matches any output.
    struct Case {
        vtest::Fault fault;
        std::string reason;
    } cases[] = {
        {vtest::Fault::Http500, ":received error:"},
        {vtest::Fault::Garbage, ""},
        {vtest::Fault::EarlyClose, ""},
        {vtest::Fault::Oversize, "max resp len exceeded"},
        {vtest::Fault::Stall, "timed out after 1 seconds waiting for host = '127.0.0.1'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // The fault applies to every answer from now on, until set_fault is called again.
        server_->set_fault(c.fault);
        const auto start = std::chrono::steady_clock::now();
        // A short time-out for the stall only, so that a loaded machine cannot turn the others into
        // time-outs.
        const RunResult r =
            statusctl({"sendreq", "-in", req, "-out", resp, "-url", server_->url("/ocsp")},
                      c.fault == vtest::Fault::Stall ? std::vector<std::string>{"VELUMARK_NET_TIMEOUT=1"}
                                                     : std::vector<std::string>{});
        // Ten seconds bounds each run, so a client that waits past its time-out fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_NE(r.err.find("send_request : failed to get OCSP response\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // resp.der is written by no earlier step, so each failed exchange must leave it empty.
        EXPECT_TRUE(vtest::read_file(resp).empty());
    }

    // closed_port gives a loopback port with no listener, so the connection is refused.
    const std::string port = std::to_string(vtest::closed_port());
    const RunResult refused =
        statusctl({"sendreq", "-in", req, "-out", resp, "-url", "http://127.0.0.1:" + port + "/"});
    EXPECT_NE(
        refused.err.find("send_request : failed to connect to host = '127.0.0.1', port = '" + port + "'\n"),
        std::string::npos)
        << refused.err;
    // Without -url, sendreq fails with a single line and nothing is sent.
    const RunResult no_url = statusctl({"sendreq", "-in", req, "-out", resp});
    EXPECT_EQ(no_url.err, std::string(kBanner) + "send_request : no OCSP URL specified\nFAILED!\n");
    // The request is read before the URL is looked at.
    const RunResult bad_req = statusctl({"sendreq", "-in", pki().ca_file, "-out", resp, "-url", "nonsense"});
    EXPECT_NE(bad_req.err.find("send_request : failed to read OCSP request\n"), std::string::npos)
        << bad_req.err;
    EXPECT_EQ(bad_req.err.find("parse URL"), std::string::npos) << bad_req.err;
}

// signature_of returns the signature value of a DER OCSPResponse ("" when it has none).
std::string signature_of(const std::string &der)
{
    // A response without a basic body has no signature, hence the empty string.
    const basic_ptr basic = basic_response(der);
    if (!basic) {
        return "";
    }
    const ASN1_OCTET_STRING *sig = OCSP_resp_get0_signature(basic.get());
    // The signature bytes are copied with an explicit length, since they may contain zero bytes.
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(sig)),
                       static_cast<size_t>(ASN1_STRING_length(sig)));
}

TEST_P(StatusctlKinds, VerifyAgreesWithTheCommandLine)
{
    ASSERT_TRUE(server_->start());
    // good is a response signed by the delegated responder with its certificate included.
    const std::string good = fetch(pki().user_file);
    // The signed data changed: the seconds of producedAt (a GeneralizedTime, tag 0x18, 15 bytes).
    const std::string der = vtest::read_file(good);
    // The value bytes follow the tag and length at offsets 2 to 16. In YYYYMMDDHHMMSSZ the units
    // digit of the seconds is value index 13, so offset 15 is that digit, and flipping its low bit
    // turns one digit into another.
    const size_t produced_at = der.find("\x18\x0f");
    ASSERT_NE(produced_at, std::string::npos);
    ASSERT_TRUE(
        vtest::write_file(file("tampered.der"), vtest::flip_byte(der, static_cast<long>(produced_at + 15))));
    // The signature value changed (its last byte; the responder's certificate follows it).
    const std::string signature = signature_of(der);
    // Searching the DER for the signature's bytes gives its offset; sig_at + size - 1 is its last
    // byte.
    const size_t sig_at = der.find(signature);
    ASSERT_FALSE(signature.empty());
    ASSERT_NE(sig_at, std::string::npos);
    ASSERT_TRUE(vtest::write_file(file("tampered-signature.der"),
                                  vtest::flip_byte(der, static_cast<long>(sig_at + signature.size() - 1))));
    // A response without the signer's certificate; the setting is restored right after the fetch.
    config_.include_signer_cert = false;
    const std::string bare = fetch(pki().user_file);
    config_.include_signer_cert = true;
    config_.signer = &pki().user; // a signer without OCSPSigning
    // Earlier fetches are stored files, so the configuration changes below leave them as they
    // were.
    const std::string undelegated = fetch(pki().user_file);

    // A responder delegated by an intermediate CA, for a user of that CA: its chain to the CA file
    // needs the intermediate, given by -verify_other, which -no_chain leaves out.
    const vtest::KindInfo &info = vtest::kind_info(kind());
    // RSA keys are 1024 bits for speed, and the GOST kinds use their leaf parameter sets.
    const test_pki::KeySpec key{info.key_type, info.leaf_paramset,
                                kind() == vtest::KeyKind::Rsa
                                    ? test_pki::Controls{{"rsa_keygen_bits", "1024"}}
                                    : test_pki::Controls{}};
    test_pki::CertSpec spec = test_pki::ca_spec("/O=Velumark tests/CN=Intermediate CA");
    // Serial 10 differs from the serials the kind's CA already issued in tools_fixture (2, 3, 100
    // and 101).
    spec.serial = 10;
    const test_pki::Identity sub_ca = test_pki::make_identity(key, spec, &pki().ca);
    spec = test_pki::ocsp_spec("/O=Velumark tests/CN=Intermediate OCSP");
    const test_pki::Identity sub_responder = test_pki::make_identity(key, spec, &sub_ca);
    spec = test_pki::user_spec("/O=Velumark tests/CN=Intermediate user");
    spec.serial = 100;
    const test_pki::Identity sub_user = test_pki::make_identity(key, spec, &sub_ca);
    ASSERT_TRUE(sub_ca && sub_responder && sub_user);
    const std::string sub_ca_file = file("sub-ca.pem");
    const std::string sub_user_file = file("sub-user.pem");
    ASSERT_TRUE(test_pki::write_cert(sub_ca_file, sub_ca.cert.get(), test_pki::Format::Pem));
    ASSERT_TRUE(test_pki::write_cert(sub_user_file, sub_user.cert.get(), test_pki::Format::Pem));
    // From here on the responder signs for the intermediate CA with the intermediate's responder.
    config_.issuer = &sub_ca;
    config_.signer = &sub_responder;
    const std::string chained = file("chained.der");
    // The request's issuer is the intermediate, so its file serves as the CA file for makereq.
    ASSERT_EQ(statusctl({"makereq", "-in", sub_user_file, "-out", file("sub-req.der"), "-CAfile", sub_ca_file,
                         "-md_alg", info.digest})
                  .exit_code,
              0);
    ASSERT_EQ(
        statusctl({"sendreq", "-in", file("sub-req.der"), "-out", chained, "-url", server_->url("/ocsp")})
            .exit_code,
        0);

    const std::string &ca = pki().ca_file;
    struct Case {
        std::string name;
        // The options are written with openssl's -respin, which the loop maps to statusctl's -in.
        std::vector<std::string> options; // the same for both programs
        bool ok;                          // the command line's verdict
        // ours_ok defaults to ok when a case lists only three values.
        bool ours_ok = ok; // differs where statusctl refuses to switch off signature or signer checks
    } cases[] = {
        {"good", {"-respin", good, "-CAfile", ca}, true},
        {"tampered", {"-respin", file("tampered.der"), "-CAfile", ca}, false},
        {"tampered signature", {"-respin", file("tampered-signature.der"), "-CAfile", ca}, false},
        {"tampered, signature not checked",
         {"-respin", file("tampered.der"), "-CAfile", ca, "-no_signature_verify"},
         true,
         false},
        {"other CA", {"-respin", good, "-CAfile", tools_pki().other_ca_file}, false},
        {"signer not included", {"-respin", bare, "-CAfile", ca}, false},
        {"signer given", {"-respin", bare, "-CAfile", ca, "-verify_other", pki().responder_file}, true},
        {"signer given, internal certificates ignored",
         {"-respin", good, "-CAfile", ca, "-verify_other", pki().responder_file, "-no_intern"},
         true},
        {"internal certificates ignored", {"-respin", good, "-CAfile", ca, "-no_intern"}, false},
        {"signer not delegated", {"-respin", undelegated, "-CAfile", ca}, false},
        {"signer not delegated, checks off",
         {"-respin", undelegated, "-CAfile", ca, "-no_chain", "-no_cert_checks"},
         true},
        {"signer trusted as given",
         {"-respin", good, "-CAfile", tools_pki().other_ca_file, "-verify_other", pki().responder_file,
          "-trust_other"},
         true},
        {"chain not verified",
         {"-respin", good, "-CAfile", tools_pki().other_ca_file, "-no_cert_verify"},
         true,
         false},
        {"chain not verified, good response",
         {"-respin", good, "-CAfile", ca, "-no_cert_verify", "-no_signature_verify"},
         true},
        {"delegated below an intermediate",
         {"-respin", chained, "-CAfile", ca, "-verify_other", sub_ca_file},
         true},
        {"delegated below an intermediate, chain not used",
         {"-respin", chained, "-CAfile", ca, "-verify_other", sub_ca_file, "-no_chain"},
         false},
        {"delegated below an intermediate, chain not used, checks off",
         {"-respin", chained, "-CAfile", ca, "-verify_other", sub_ca_file, "-no_chain", "-no_cert_checks"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ours{"verify"};
        for (const std::string &o : c.options) {
            // statusctl reads its input with -in where openssl uses -respin; every other option is
            // passed unchanged.
            ours.push_back(o == "-respin" ? "-in" : o);
        }
        std::vector<std::string> theirs{"ocsp"};
        theirs.insert(theirs.end(), c.options.begin(), c.options.end());
        const RunResult r = statusctl(ours);
        // The command line's verdict is the table's; the sanitizer build checks statusctl only.
        if (!vtest::kSanitizerBuild) {
            const RunResult o = vtest::openssl(theirs);
            // openssl reports a successful check as "Response verify OK" on standard error.
            EXPECT_EQ(o.err.find("Response verify OK") != std::string::npos, c.ok) << o.out << o.err;
        }
        EXPECT_EQ(r.exit_code == 0, c.ours_ok) << r.err;
        // Each of these two options statusctl ignores must be announced exactly when the case
        // gives it.
        for (const char *ignored : {"-no_signature_verify", "-no_cert_verify"}) {
            const bool given = std::find(c.options.begin(), c.options.end(), ignored) != c.options.end();
            EXPECT_EQ(r.err.find(std::string("verify_response : option '") + ignored + "' is ignored") !=
                          std::string::npos,
                      given)
                << r.err;
        }
        // Every verdict of failure must name OCSP_basic_verify as the failing step.
        if (!c.ours_ok) {
            EXPECT_NE(r.err.find("verify_response : OCSP_basic_verify failed\n"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Statusctl, VerifyFailuresSayWhatFailed)
{
    // Verify failures that happen before any check: missing arguments, an unparsable response, and
    // an unreadable -verify_other file.
    const std::string &ca = pki().ca_file;
    const std::string missing = file("missing.pem");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"verify", "-CAfile", ca}, "verify_response : no input or CA file specified\nFAILED!\n"},
        {{"verify", "-in", ca}, "verify_response : no input or CA file specified\nFAILED!\n"},
        {{"verify", "-in", ca, "-CAfile", ca},
         "load_ocsp_response : failed to parse OCSP response\nverify_response : failed to load OCSP "
         "response\n"
         "FAILED!\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(statusctl(c.args).err, std::string(kBanner) + c.err);
    }
    ASSERT_TRUE(server_->start());
    const RunResult r =
        statusctl({"verify", "-in", fetch(pki().user_file), "-CAfile", ca, "-verify_other", missing});
    EXPECT_EQ(r.err, std::string(kBanner) + "load_certs : failed to open file '" + missing +
                         "' for reading\nverify_response : failed to load certificates from file '" +
                         missing + "'\nFAILED!\n");
}

} // namespace
