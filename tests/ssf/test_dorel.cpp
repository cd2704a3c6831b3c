// The certificate directory client against a SOAP directory on 127.0.0.1: the process's
// dorel:dorel_urls names a port that refuses connections, then directory A, whose behaviour each
// case sets, then directory B, which always answers well. So every lookup also proves that a
// failing URL passes the question on to the next one. Requests are recorded and compared with
// the expected header and body; the toolkit log (debug mode on) is checked for the failures.
#include "dorel_utils.h"
#include "ssf.h"
#include "ssf_init.h"
#include "ssf_test_env.h"

#include "base/kvt_ptr.h"
#include "test_http_server.h"
#include "test_pki.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// The login and password contain <, > and &, so expected_body shows them escaped (us&lt;er&amp;1).
// The log checks search for pieces of both to prove neither appears there.
const char kLogin[] = "us<er&1";
const char kPassword[] = "Pa55<w>rd&x";
const char kNamespace[] = "http://test.dorel/ws";
// Eleven digits. Cases pass the formatted "123-456-789 01" and expect requests to carry only these
// digits.
const char kSnils[] = "12345678901";

// How directory A answers.
enum class Mode {
    Normal,      // bare Base64 in one line
    Status500,   // HTTP 500 with a SOAP fault
    TwoElements, // two <fingerprint> elements, the right one first; a second <pkcs> of another certificate
    CrRefs,      // Base64 lines ending in "&#13;\n"
    Pem,         // a PEM certificate
    Chunked,     // the normal answer in chunks of 100 bytes
    WrongCert,   // another certificate than the one asked for
    Stall,       // no answer until the test releases it
    Oversize,    // 200 with more than 1 MiB
};

std::string base64(const std::string &der)
{
    // Four characters per started group of three bytes plus a NUL: 100 bytes need 4 * 34 + 1 =
    // 137. EVP_EncodeBlock adds no newlines and returns the length without the NUL.
    std::vector<unsigned char> out(4 * ((der.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(der.data()),
                                  static_cast<int>(der.size()));
    return std::string(reinterpret_cast<const char *>(out.data()), static_cast<size_t>(n));
}

std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int len = i2d_X509(cert, &der);
    // A failed encoding gives an empty string; der is freed in both cases.
    std::string out(reinterpret_cast<const char *>(der), static_cast<size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Gives the uppercase 40-digit hex of the certificate's SHA-1, the form the directory stores and
// returns in <fingerprint>. If X509_digest fails, len stays 0 and the result is empty.
std::string sha1_hex_upper(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha1(), md, &len);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

std::string lower(std::string s)
{
    for (char &c : s) {
        // The cast to unsigned char keeps bytes above 127 valid arguments for tolower.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Returns the text between the first opening and the first closing tag of name, or an empty string
// when either tag is missing.
std::string element(const std::string &body, const std::string &name)
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const size_t a = body.find(open);
    const size_t b = body.find(close);
    return a == std::string::npos || b == std::string::npos
               ? ""
               : body.substr(a + open.size(), b - a - open.size());
}

// Cuts the text into 64-character lines, each followed by eol, the last line included; 100
// characters give a 64- and a 36-character line.
std::string lines_of(const std::string &b64, const std::string &eol)
{
    std::string out;
    for (size_t i = 0; i < b64.size(); i += 64) {
        out += b64.substr(i, 64) + eol;
    }
    return out;
}

// A SOAP certificate directory: SNILS to fingerprint, fingerprint to certificate.
class Directory
{
  public:
    // answer runs on the server's thread, which is why mode_ is atomic and the stall flag sits
    // behind mutex_.
    Directory() : server_([this](const std::string &body) { return answer(body); }, "text/xml") {}

    bool start(SSL_CTX *tls = nullptr)
    {
        server_.set_fault(vtest::Fault::Raw);
        return server_.start(tls);
    }
    // Owners map to the uppercase fingerprint as it is sent back. Certificates are keyed by the
    // lowercase form and lookups lowercase the asked fingerprint, so either case finds them.
    void add(const std::string &snils, X509 *cert)
    {
        const std::string fp = sha1_hex_upper(cert);
        owners_[snils] = fp;
        certs_[lower(fp)] = der_of(cert);
    }
    // other_ is served in WrongCert mode and as the second <pkcs> of TwoElements.
    void set_other(X509 *cert) { other_ = der_of(cert); }
    void set_mode(Mode mode) { mode_ = mode; }
    // Wakes a handler stalled in Mode::Stall. released_ stays true until the next arm, so a later
    // stalled request returns at once.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Each parameterised case arms A first, so a Stall case really blocks.
    void arm()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = false;
    }
    std::string url(const std::string &host = "127.0.0.1") const { return server_.url("/ws/Dorel", host); }
    int port() const { return server_.port(); }
    std::vector<vtest::HttpRequest> requests() const { return server_.requests(); }

  private:
    // Wraps content in <return><certs> inside an element named op + "Response" in the test
    // namespace.
    static std::string envelope(const std::string &op, const std::string &content)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><S:Envelope "
               "xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body><ns2:" +
               op + "Response xmlns:ns2=\"http://test.dorel/ws\"><return><certs>" + content +
               "</certs></return></ns2:" + op + "Response></S:Body></S:Envelope>";
    }

    std::string reply_200(const std::string &body) const
    {
        // Each chunk is its hex size, CRLF, the data and CRLF. A 250-byte body gives chunks "64",
        // "64" and "32" (100, 100 and 50 bytes), then the closing "0" chunk.
        if (mode_ == Mode::Chunked) {
            std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml;charset=utf-8\r\nTransfer-Encoding: "
                              "chunked\r\nConnection: close\r\n\r\n";
            for (size_t i = 0; i < body.size(); i += 100) {
                const std::string piece = body.substr(i, 100);
                char size[16];
                std::snprintf(size, sizeof size, "%zx", piece.size());
                out += std::string(size) + "\r\n" + piece + "\r\n";
            }
            return out + "0\r\n\r\n";
        }
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml;charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    std::string pkcs_text(const std::string &der) const
    {
        const std::string b64 = base64(der);
        // Reads the atomic once for the switch; Normal, Chunked, TwoElements and WrongCert send
        // bare Base64.
        switch (mode_.load()) {
        case Mode::CrRefs:
            return lines_of(b64, "&#13;\n");
        case Mode::Pem:
            return "-----BEGIN CERTIFICATE-----\n" + lines_of(b64, "\n") + "-----END CERTIFICATE-----\n";
        default:
            return b64;
        }
    }

    std::string answer(const std::string &body)
    {
        switch (mode_.load()) {
        // Status500 and Stall ignore the request. Status500 sends a 500 with an empty body; Stall
        // waits up to 10 seconds for release, then returns an empty string as the whole response.
        case Mode::Status500:
            return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nContent-Length: "
                   "0\r\nConnection: "
                   "close\r\n\r\n";
        case Mode::Stall: {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
            return "";
        }
        // 1100 KiB of spaces (1,126,400 bytes, above 1 MiB = 1,048,576) precede a valid
        // fingerprint element, so only a size limit rejects it. owners_ must hold at least one
        // entry.
        case Mode::Oversize:
            return reply_200(std::string(1100 * 1024, ' ') + "<fingerprint>" + owners_.begin()->second +
                             "</fingerprint>");
        default:
            break;
        }
        // Any request without the getCertsByOwner element is answered as getCertsByIds.
        if (body.find("<ws:getCertsByOwner>") != std::string::npos) {
            const auto it = owners_.find(element(body, "snils"));
            // An unknown SNILS gives an empty <certs>, in which the client finds no <fingerprint>.
            std::string content = it != owners_.end() ? "<fingerprint>" + it->second + "</fingerprint>" : "";
            if (mode_ == Mode::TwoElements) {
                content += "<fingerprint>" + std::string(40, 'A') + "</fingerprint>";
            }
            return reply_200(envelope("getCertsByOwner", content));
        }
        const auto it = certs_.find(lower(element(body, "fingerprint")));
        std::string content;
        if (it != certs_.end()) {
            // An unknown fingerprint gives an empty <certs>; WrongCert serves the unrelated
            // certificate instead of the one asked for.
            content = "<pkcs>" + pkcs_text(mode_ == Mode::WrongCert ? other_ : it->second) + "</pkcs>";
            if (mode_ == Mode::TwoElements) {
                content += "<pkcs>" + pkcs_text(other_) + "</pkcs>";
            }
        }
        return reply_200(envelope("getCertsByIds", content));
    }

    vtest::HttpServer server_;
    std::map<std::string, std::string> owners_;
    std::map<std::string, std::string> certs_;
    std::string other_;
    std::atomic<Mode> mode_{Mode::Normal};
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_; set by release, cleared by arm, waited on by a stalled answer.
    bool released_ = false;
};

// Shared by every case in the process: the folder that is HOME and the working directory, the
// certificate found by SNILS, an unrelated one, both directories and the refused port.
struct World {
    vtest::TempDir dir;
    test_pki::Identity owner;
    test_pki::Identity other;
    Directory a;
    Directory b;
    int refused_port = 0;
};
std::unique_ptr<World> g;

// A port on 127.0.0.1 that nothing listens on: bound by the system's choice, then released.
int refused_port()
{
    // Binding to port 0 lets the system pick a free port, and getsockname reads it back. Closing
    // the socket leaves the port with no listener, so connections are refused; 0 means failure.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

std::string refused_url()
{
    return "http://127.0.0.1:" + std::to_string(g->refused_port) + "/ws/Dorel";
}

class DirectoryEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        g = std::make_unique<World>();
        g->owner =
            test_pki::make_identity({"gost2012_256", "A", {}},
                                    test_pki::user_spec("/CN=Recipient by SNILS/SNILS=12345678901"), nullptr);
        g->other = test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Someone else"),
                                           nullptr);
        ASSERT_TRUE(g->owner && g->other);
        // Both directories hold the same data and start before the config is written, since their
        // URLs carry the ports they were given.
        for (Directory *d : {&g->a, &g->b}) {
            d->add(kSnils, g->owner.cert.get());
            d->set_other(g->other.cert.get());
            ASSERT_TRUE(d->start());
        }
        g->refused_port = refused_port();
        ASSERT_NE(0, g->refused_port);
        // The refused URL comes first, then A, then B, separated by commas, so every lookup passes
        // through a failure before reaching A.
        const std::string cfg = "[common]\ndebug_mode = yes\n[dorel]\ndorel_urls = " + refused_url() + "," +
                                g->a.url() + "," + g->b.url() + "\ndorel_login = " + kLogin +
                                "\ndorel_password = " + kPassword + "\ndorel_namespace = " + kNamespace +
                                "\n";
        ASSERT_TRUE(vtest::write_file(g->dir.file("WinSSF.cfg"), cfg));
        ASSERT_EQ(0, setenv("HOME", g->dir.path().c_str(), 1));
        // Ten seconds is the default timeout; the stall case lowers it and restores it afterwards.
        ASSERT_EQ(0, setenv("VELUMARK_NET_TIMEOUT", "10", 1));
        ASSERT_EQ(0, chdir(g->dir.path().c_str()));
        // init_lib runs last, after WinSSF.cfg, HOME and the working directory are in place.
        ASSERT_EQ(0, init_lib());
    }
    void TearDown() override
    {
        // Releasing A first lets a still-stalled handler return before the servers are destroyed
        // with g; g is reset only after leaving its folder.
        g->a.release();
        if (chdir("/") == 0) {
            g.reset();
        }
    }
};

[[maybe_unused]] ::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new DirectoryEnvironment);

// What the toolkit log gained since the object was made.
class LogWatch
{
  public:
    // Remembers the log's size now; added returns everything past that offset, so each case sees
    // only the lines it caused.
    LogWatch() : start_(read().size()) {}
    std::string added() const { return read().substr(start_); }

  private:
    static std::string read() { return vtest::read_file(g->dir.file("Velumark-CSP.log")); }
    size_t start_;
};

std::string expected_head(int port, size_t body_len)
{
    // The exact request head the client must send, headers in this order; Host carries the
    // server's port.
    return "POST /ws/Dorel HTTP/1.1\r\nContent-Type: text/xml;charset=UTF-8\r\nSOAPAction: "
           "\"\"\r\nContent-Length: " +
           std::to_string(body_len) + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n";
}

std::string expected_body(const std::string &op, const std::string &value_element)
{
    // The credentials are escaped here, and the operation's value element goes between them and
    // the fixed offset 0 and limit 10. Tabs and newlines must match the client's output exactly.
    const std::string start =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:ws=\"http://test.dorel/ws\">\n<soapenv:Header/>\n\t<soapenv:Body>\n\t\t<ws:" +
        op +
        ">\n\t\t\t<arg0>\n\t\t\t<login>us&lt;er&amp;1</login>\n\t\t\t<password>Pa55&lt;w&gt;rd&amp;x</"
        "password>\n";
    const std::string tail =
        "\t\t\t<offset>0</offset>\n\t\t\t<limit>10</limit>\n\t\t\t</arg0>\n\t\t</ws:" + op +
        ">\n\t</soapenv:Body>\n</soapenv:Envelope>";
    return start + value_element + tail;
}

struct LookupCase {
    const char *name;
    Mode mode;
    bool by_snils;            // getCertsByOwner, else getCertsByIds
    bool a_answers;           // directory A's answer is used, else B's
    const char *log_fragment; // "" for none
};

class DorelLookup : public ::testing::TestWithParam<LookupCase>
{
};

TEST_P(DorelLookup, AsksUrlsInOrderAndTakesTheFirstGoodAnswer)
{
    // Each case runs one lookup through the refused URL, directory A in the case's mode and, when
    // A's answer is not usable, directory B. It then checks the answer, the requests each
    // directory got and the log.
    const LookupCase &c = GetParam();
    g->a.set_mode(c.mode);
    // arm clears any earlier release, so a Stall case blocks until the release below.
    g->a.arm();
    // The stalled server is given up after one second; the others have ample time.
    ASSERT_EQ(0, setenv("VELUMARK_NET_TIMEOUT", c.mode == Mode::Stall ? "1" : "10", 1));
    // The servers live for the whole process, so request counts are compared with their values
    // before this case.
    const size_t a_before = g->a.requests().size();
    const size_t b_before = g->b.requests().size();
    const LogWatch log;
    const std::string fp = sha1_hex_upper(g->owner.cert.get());

    std::string body_sent;
    if (c.by_snils) {
        char *got = nullptr;
        // The formatted SNILS is accepted; the body must carry only its digits and a <states>
        // element with state 1.
        ASSERT_EQ(0, dorel_get_fingerprint_by_snils("123-456-789 01", &got));
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(fp, got);
        OPENSSL_free(got);
        body_sent = expected_body("getCertsByOwner", "\t\t\t<snils>12345678901</snils>\n"
                                                     "\t\t\t<states><state>1</state></states>\n");
    } else {
        X509 *cert = X509_new(); // a previous certificate is replaced (and freed)
        // The lowercase fingerprint is passed and must appear in the request in that form.
        ASSERT_EQ(0, dorel_get_cert_by_fingerprint(lower(fp).c_str(), &cert));
        ASSERT_NE(nullptr, cert);
        EXPECT_EQ(der_of(g->owner.cert.get()), der_of(cert));
        X509_free(cert);
        body_sent = expected_body("getCertsByIds", "\t\t\t<fingerprints>\n\t\t\t\t<fingerprint>" + lower(fp) +
                                                       "</fingerprint>\n\t\t\t</fingerprints>\n");
    }
    // Released and reset before the asserts below, which may end the case early and would
    // otherwise leave A stalled or the timeout at one second.
    g->a.release();
    ASSERT_EQ(0, setenv("VELUMARK_NET_TIMEOUT", "10", 1));

    const std::vector<vtest::HttpRequest> a = g->a.requests();
    const std::vector<vtest::HttpRequest> b = g->b.requests();
    ASSERT_EQ(a_before + 1, a.size()) << "directory A is asked once, after the refusing URL";
    // B gets one more request only when A's answer was rejected.
    EXPECT_EQ(b_before + (c.a_answers ? 0 : 1), b.size());
    EXPECT_EQ(expected_head(g->a.port(), body_sent.size()), a.back().head);
    EXPECT_EQ(body_sent, a.back().body);
    if (!c.a_answers) {
        EXPECT_EQ(expected_head(g->b.port(), body_sent.size()), b.back().head);
        EXPECT_EQ(body_sent, b.back().body);
    }

    const std::string added = log.added();
    const std::string refused = c.by_snils
                                    ? "dorel_get_fingerprint_by_snils() 3 : get_dorel_resp( url = '" +
                                          refused_url() + "', snils = '123-456-789 01' ) failed"
                                    : "dorel_get_cert_by_fingerprint() 3 : get_dorel_resp( url = '" +
                                          refused_url() + "', fingerprint = '" + lower(fp) + "' ) failed";
    EXPECT_NE(std::string::npos, added.find(refused)) << added;
    EXPECT_NE(std::string::npos,
              added.find("get_dorel_resp() 4 : BIO_do_connect( host = '127.0.0.1', port = '" +
                         std::to_string(g->refused_port) + "' ) failed"));
    // An empty log_fragment always matches, since find("") returns 0.
    EXPECT_NE(std::string::npos, added.find(c.log_fragment)) << added;
    // The debug dump shows the request with the credentials masked; they never reach the log.
    EXPECT_NE(std::string::npos, added.find("-----BEGIN Dorel REQUEST-----"));
    EXPECT_NE(std::string::npos, added.find("<password>********</password>"));
    EXPECT_EQ(std::string::npos, added.find("Pa55")) << added;
    EXPECT_EQ(std::string::npos, added.find("us&lt;er")) << added;
}

// When A's reply is unusable (500, wrong certificate, stall, oversize), B must be asked and the
// reason logged. The other cases take A's answer: the first of two elements, Base64 with &#13;
// references, PEM and chunked replies.
const LookupCase kLookupCases[] = {
    {"SnilsFirstUrlRefuses", Mode::Normal, true, true, "-----END DOREL RESPONSE-----"},
    {"FingerprintFirstUrlRefuses", Mode::Normal, false, true, "-----END DOREL RESPONSE-----"},
    {"Status500SnilsNextUrl", Mode::Status500, true, false, "Code=500,Reason=Internal Server Error"},
    {"Status500FingerprintNextUrl", Mode::Status500, false, false, "Code=500,Reason=Internal Server Error"},
    {"TwoFingerprintElementsFirstWins", Mode::TwoElements, true, true, ""},
    {"TwoPkcsElementsFirstWins", Mode::TwoElements, false, true, ""},
    {"PkcsWithCarriageReturnReferences", Mode::CrRefs, false, true, ""},
    {"PkcsAsPem", Mode::Pem, false, true, "Cert: '-----BEGIN CERTIFICATE-----\\x0a"},
    {"ChunkedSnilsReply", Mode::Chunked, true, true, ""},
    {"ChunkedPkcsReply", Mode::Chunked, false, true, ""},
    {"MismatchingCertificateNextUrl", Mode::WrongCert, false, false,
     "dorel_get_cert_by_fingerprint() 7 : the certificate from"},
    {"StalledServerTimesOut", Mode::Stall, true, false, "timed out after 1 seconds"},
    {"OversizeReplyRefused", Mode::Oversize, true, false, "response too large"},
};

// Test names come from the name field, so each must be a unique identifier of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, DorelLookup, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase> &p) { return p.param.name; });

// Malformed SNILS numbers and fingerprints are refused before any request is sent.
TEST(DorelRefusal, BadIdsSendNothing)
{
    // Parameterised cases leave A in their last mode, so it is reset here.
    g->a.set_mode(Mode::Normal);
    const size_t a_before = g->a.requests().size();
    const LogWatch log;
    // Ten and twelve digits, a letter, empty, and a valid number followed by markup; each must
    // give 26 and leave fp null.
    const char *const snils[] = {"123-456-789 0", "123-456-789 012", "123-456-78a 01", "",
                                 "12345678901</snils>"};
    for (const char *s : snils) {
        char *fp = nullptr;
        EXPECT_EQ(26, dorel_get_fingerprint_by_snils(s, &fp)) << s;
        EXPECT_EQ(nullptr, fp);
    }
    const std::string good = lower(sha1_hex_upper(g->owner.cert.get()));
    // Too short, too long, a non-hex letter, a subject text, and 38 hex digits plus markup, which
    // has the right length but is not hex.
    const std::string fingerprints[] = {good.substr(1), good + "0", good.substr(1) + "g",
                                        "CN=Recipient by SNILS", good.substr(0, 38) + "<>"};
    for (const std::string &f : fingerprints) {
        X509 *cert = nullptr;
        EXPECT_EQ(26, dorel_get_cert_by_fingerprint(f.c_str(), &cert)) << f;
        EXPECT_EQ(nullptr, cert);
    }
    EXPECT_EQ(26, dorel_get_fingerprint_by_snils(nullptr, nullptr));
    EXPECT_EQ(26, dorel_get_cert_by_fingerprint(nullptr, nullptr));
    // An unchanged count on A proves no malformed id reached the network.
    EXPECT_EQ(a_before, g->a.requests().size());
    EXPECT_NE(std::string::npos, log.added().find("is not a SNILS number (11 digits expected)"));
    EXPECT_NE(std::string::npos, log.added().find("is not a fingerprint (40 hex digits expected)"));
}

// Nobody knows the number or the fingerprint: every URL is asked and the answer is 26.
TEST(DorelRefusal, UnknownEverywhere)
{
    g->a.set_mode(Mode::Normal);
    const LogWatch log;
    const size_t b_before = g->b.requests().size();
    char *fp = nullptr;
    // 98765432101 is well formed but has no owner, and forty zeros is a well-formed fingerprint no
    // directory holds.
    EXPECT_EQ(26, dorel_get_fingerprint_by_snils("98765432101", &fp));
    X509 *cert = nullptr;
    EXPECT_EQ(26, dorel_get_cert_by_fingerprint(std::string(40, '0').c_str(), &cert));
    EXPECT_EQ(nullptr, cert);
    // B, last in the list, gets one request per lookup, so every URL was tried for both.
    EXPECT_EQ(b_before + 2, g->b.requests().size());
    EXPECT_NE(std::string::npos,
              log.added().find("get_dorel_resp() 6 : tag '<fingerprint>' not found in response"));
    EXPECT_NE(std::string::npos, log.added().find("get_dorel_resp() 6 : tag '<pkcs>' not found in response"));
}

// Enveloping to recipients the address book lacks: one named only by SNILS, one by the
// fingerprint of its certificate. The directory gives the fingerprint and the certificate, and
// the owner's key opens the envelope.
TEST(DorelEnvelope, RecipientsOutsideTheAddressBookComeFromTheDirectory)
{
    g->a.set_mode(Mode::Normal);
    // The address book folder holds only the other certificate, so the owner's certificate must
    // come from the directory.
    const std::string book = g->dir.file("book");
    ASSERT_EQ(0, mkdir(book.c_str(), 0700));
    ASSERT_TRUE(vtest::write_file(book + "/other.cer", der_of(g->other.cert.get())));
    const std::string pab = "directory=" + book;
    test_pki::P12Spec spec;
    spec.password = "owner-pass";
    spec.key_pbe = "gost89";
    spec.cert_pbe = "gost89";
    const std::string p12 = g->dir.file("owner.p12");
    ASSERT_TRUE(test_pki::write_pkcs12(p12, g->owner, {}, spec));
    const std::string in = ssf_test::data_content_info("a document for the owner");

    // First by the formatted SNILS, then by the uppercase fingerprint.
    for (const std::string &id : {std::string("123-456-789 01"), sha1_hex_upper(g->owner.cert.get())}) {
        SCOPED_TRACE(id);
        const size_t a_before = g->a.requests().size();
        ssf_test::RecordList recipients;
        recipients.add(id, "", nullptr);
        unsigned char *data = nullptr;
        int32_t length = 0;
        ASSERT_EQ(0, SsfEnvelope(
                         "PKCS7", 5, "GOST-28147-89", 13, reinterpret_cast<const unsigned char *>(in.data()),
                         static_cast<int32_t>(in.size()), pab.data(), static_cast<int32_t>(pab.size()),
                         nullptr, 0, recipients.list(), &data, &length));
        EXPECT_EQ(0u, recipients.at(0)->uResult);
        const std::string enveloped = ssf_test::take_output(&data, &length);
        // Directory A answered (after the refused URL): the owner by SNILS, then the certificate.
        const std::vector<vtest::HttpRequest> asked = g->a.requests();
        // The 14-character SNILS form needs two requests to A, owner then certificate, while a
        // 40-digit fingerprint needs only the certificate request; either way the last is
        // getCertsByIds.
        ASSERT_EQ(a_before + (id.size() == 14 ? 2 : 1), asked.size());
        EXPECT_NE(std::string::npos, asked.back().body.find("<ws:getCertsByIds>"));

        const std::string owner_id = lower(sha1_hex_upper(g->owner.cert.get()));
        // The owner is named by its lowercase fingerprint with a pkcs12= profile and the file's
        // password.
        ssf_test::Record rec(owner_id, "pkcs12=" + p12, spec.password.c_str());
        ASSERT_EQ(0, SsfDevelope("PKCS7", 5, reinterpret_cast<const unsigned char *>(enveloped.data()),
                                 static_cast<int32_t>(enveloped.size()), rec.rec, &data, &length));
        EXPECT_EQ(in, ssf_test::take_output(&data, &length));
    }
}

// get_dorel_resp gathers each element's text behind the previous one, each ended by a NUL.
TEST(DorelResp, GathersElementsAndStopsAtAnUnclosedOne)
{
    // TwoElements makes A answer with the owner's fingerprint followed by forty A's.
    g->a.set_mode(Mode::TwoElements);
    const std::string body = "<ws:getCertsByOwner><snils>12345678901</snils>";
    char *got = get_dorel_resp(body.c_str(), g->a.url().c_str(), "<fingerprint>", "</fingerprint>", nullptr);
    ASSERT_NE(nullptr, got);
    const std::string first = got;
    // The second string starts one past the first string's terminating NUL.
    const std::string second = got + first.size() + 1;
    EXPECT_EQ(sha1_hex_upper(g->owner.cert.get()), first);
    EXPECT_EQ(std::string(40, 'A'), second);
    OPENSSL_free(got);
    // A closing tag that never appears gives nullptr, as do a null body and an ftp URL.
    EXPECT_EQ(nullptr,
              get_dorel_resp(body.c_str(), g->a.url().c_str(), "<fingerprint>", "</nothing>", nullptr));
    EXPECT_EQ(nullptr, get_dorel_resp(nullptr, g->a.url().c_str(), "<a>", "</a>", nullptr));
    EXPECT_EQ(nullptr, get_dorel_resp(body.c_str(), "ftp://127.0.0.1/", "<a>", "</a>", nullptr));
}

// https: the server's certificate must chain to the trust store and name the URL's host.
TEST(DorelResp, HttpsVerifiesServerCertificateAndHostName)
{
    const test_pki::KeySpec rsa{"rsa", "", {{"rsa_keygen_bits", "2048"}}};
    const test_pki::Identity ca =
        test_pki::make_identity(rsa, test_pki::ca_spec("/CN=Directory CA"), nullptr);
    const test_pki::Identity other_ca =
        test_pki::make_identity(rsa, test_pki::ca_spec("/CN=Other CA"), nullptr);
    ASSERT_TRUE(ca && other_ca);
    // The server certificate names localhost and is issued by ca, not by other_ca.
    const test_pki::Identity server = test_pki::make_identity(rsa, test_pki::server_spec("localhost"), &ca);
    ASSERT_TRUE(server);
    const std::string ca_file = g->dir.file("dorel-ca.pem");
    const std::string other_ca_file = g->dir.file("other-ca.pem");
    ASSERT_TRUE(test_pki::write_cert(ca_file, ca.cert.get(), test_pki::Format::Pem));
    ASSERT_TRUE(test_pki::write_cert(other_ca_file, other_ca.cert.get(), test_pki::Format::Pem));
    const kvt_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_server_method()));
    ASSERT_TRUE(tls);
    ASSERT_EQ(1, SSL_CTX_use_certificate(tls.get(), server.cert.get()));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey(tls.get(), server.key.get()));
    Directory d;
    d.add(kSnils, g->owner.cert.get());
    ASSERT_TRUE(d.start(tls.get()));

    const std::string body = "<ws:getCertsByOwner><snils>12345678901</snils>";
    // Each call points SSL_CERT_FILE at one trust file before asking and turns a null result into
    // an empty string.
    const auto ask = [&](const std::string &trust, const std::string &host) {
        EXPECT_EQ(0, setenv("SSL_CERT_FILE", trust.c_str(), 1));
        char *got =
            get_dorel_resp(body.c_str(), d.url(host).c_str(), "<fingerprint>", "</fingerprint>", nullptr);
        const std::string text = got != nullptr ? got : "";
        OPENSSL_free(got);
        return text;
    };
    EXPECT_EQ(sha1_hex_upper(g->owner.cert.get()), ask(ca_file, "localhost"));
    ASSERT_EQ(1u, d.requests().size());
    // SNI carries the URL's host name.
    EXPECT_EQ("localhost", d.requests()[0].sni);
    EXPECT_EQ("", ask(other_ca_file, "localhost")) << "an untrusted server";
    EXPECT_EQ("", ask(ca_file, "127.0.0.1")) << "a certificate for another host";
    // Neither refused handshake leaves a recorded request, so nothing was sent to an unverified
    // server.
    EXPECT_EQ(1u, d.requests().size());
    // Unset so later tests use the default trust store again.
    unsetenv("SSL_CERT_FILE");
}

TEST(DorelCleanStr, RemovesNumericReferences)
{
    // Decimal and hexadecimal numeric references are removed, even unterminated at the end or
    // empty; named entities such as &amp; stay as they are.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"MIIB&#13;\nMIIC&#13;\n", "MIIB\nMIIC\n"},
        {"a&#43;b&#x2F;c", "abc"},
        {"no references &amp; entities", "no references &amp; entities"},
        {"tail&#13", "tail"},
        {"&#;x&#", "x"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char *got = ssf_clean_str(c.in);
        ASSERT_NE(nullptr, got) << c.in;
        EXPECT_STREQ(c.out, got) << c.in;
        OPENSSL_free(got);
    }
    // A null input gives nullptr rather than an empty string.
    EXPECT_EQ(nullptr, ssf_clean_str(nullptr));
}

TEST(DorelUrlList, SplitsAtEveryCommaKeepingEmptyPieces)
{
    // Two commas give three pieces, the middle one empty.
    ssf_list_node *list = create_url_list("http://a/,,https://b:8443/x");
    ASSERT_NE(nullptr, list);
    std::vector<std::string> got;
    // The loop starts from list_next(list), skipping the node create_url_list returns, and reads
    // each piece from data.
    for (const ssf_list_node *n = list_next(list); n != nullptr; n = list_next(n)) {
        got.emplace_back(static_cast<const char *>(n->data));
    }
    EXPECT_EQ((std::vector<std::string>{"http://a/", "", "https://b:8443/x"}), got);
    // The pieces are released with free, passed as the data destructor.
    list_free(list, free);
    EXPECT_EQ(nullptr, create_url_list(nullptr));
    // A null output list makes parse_url_list return -1.
    EXPECT_EQ(-1, parse_url_list("x", nullptr));
}

} // namespace
