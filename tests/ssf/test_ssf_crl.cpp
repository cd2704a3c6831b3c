// CRL revocation checks against a CRL server on 127.0.0.1 and file:// URLs: base and delta CRLs,
// revoked and good certificates, CRLs that must not be trusted (wrong key, expired), unreachable
// and filtered locations, size cap, DER and Base64 bodies, LDAP bodies; verify_crl's time
// boundaries, check_revoked_crl and the CRL branch of verify_certificate_store; CRLs published in
// a directory (slapd on 127.0.0.1) and read over ldap://.
#include "ssf_crl.h"
#include "test_http_server.h"
#include "test_pki.h"
#include "test_process.h"
#include "test_slapd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/kvt_ptr.h"

namespace
{

using test_pki::CrlSpec;
using test_pki::Identity;

// Serializes the CRL to DER: with *der null, i2d_X509_CRL allocates the buffer itself and returns
// its length, which is copied into the string before the buffer is released with OPENSSL_free. The
// bytes are what the HTTP routes serve and what tests compare CRLs by.
std::string der_of(X509_CRL *crl)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509_CRL(crl, &der);
    std::string out(reinterpret_cast<const char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Same DER round trip for a certificate; the LDAP test stores these bytes in directory entries
// next to the CRL.
std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<const char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Converts an ASN1_TIME to seconds since the epoch through struct tm; timegm reads the fields as
// UTC, so adding or subtracting 1 moves exactly one second from a CRL's lastUpdate or nextUpdate.
time_t asn1_seconds(const ASN1_TIME *t)
{
    struct tm tm {
    };
    ASN1_TIME_to_tm(t, &tm);
    return timegm(&tm);
}

// Produces the CRL's Base64 lines without PEM armour: the PEM text goes into a memory BIO, the
// fixed BEGIN line is cut off and everything from "-----END" on is dropped. For "-----BEGIN X509
// CRL-----\nAAAA\n-----END X509 CRL-----\n" the BEGIN line is 25 characters and "-----END" is at
// 30, so substr(25, 5) gives "AAAA\n", keeping the final line break.
std::string base64_body_of(X509_CRL *crl)
{
    const kvt_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_CRL(bio.get(), crl);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    const std::string pem(data, static_cast<size_t>(n));
    const std::string begin = "-----BEGIN X509 CRL-----\n";
    return pem.substr(begin.size(), pem.find("-----END") - begin.size());
}

// A CA and certificates under it whose distribution point is the CRL server's "/base.crl".
class CrlCheck : public ::testing::Test
{
  protected:
    // Runs once before any test of the suite; setenv with overwrite 1 replaces any value already
    // in the environment, and test_pki::init is called before any identity or CRL is made.
    static void SetUpTestSuite()
    {
        setenv("VELUMARK_NET_TIMEOUT", "2", 1);
        test_pki::init();
    }

    // Each test gets a fresh server, a new self-signed CA (no issuer passed) and two users, serial
    // 10 and serial 11, whose distribution point is this server's "/base.crl". The store holds
    // only the CA, so chains end there; nothing is served at "/base.crl" until a test calls serve.
    void SetUp() override
    {
        ASSERT_TRUE(server_.start());
        ca_ =
            test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=CRL test CA"), nullptr);
        ASSERT_TRUE(ca_);
        good_ = issue(10, server_.url("/base.crl"));
        revoked_ = issue(11, server_.url("/base.crl"));
        store_.reset(X509_STORE_new());
        X509_STORE_add_cert(store_.get(), ca_.cert.get());
    }

    // With extra_cdp given, crl_url is ignored and the raw crlDistributionPoints text is used,
    // which lets a test list several URIs in one certificate; with both empty the certificate gets
    // an empty crl_url. EXPECT_TRUE records a failed issue without aborting the test.
    Identity issue(uint64_t serial, const std::string &crl_url, const std::string &extra_cdp = "")
    {
        test_pki::CertSpec spec = test_pki::user_spec("/CN=CRL test user " + std::to_string(serial));
        spec.serial = serial;
        if (extra_cdp.empty()) {
            spec.crl_url = crl_url;
        } else {
            spec.extensions.emplace_back("crlDistributionPoints", extra_cdp);
        }
        Identity id = test_pki::make_identity({"gost2012_256", "A", {}}, spec, &ca_);
        EXPECT_TRUE(id);
        return id;
    }

    // Signs with the test's CA unless another signer is passed, and replaces whatever body the
    // path served before. The ASSERT_TRUE only leaves this helper, so the caller keeps running
    // after a failed make_crl.
    void serve(const std::string &path, const CrlSpec &spec, const Identity *signer = nullptr)
    {
        const test_pki::CrlPtr crl = test_pki::make_crl(spec, signer != nullptr ? *signer : ca_);
        ASSERT_TRUE(crl);
        server_.set_route(path, der_of(crl.get()));
    }

    // Builds a CRL spec listing every given serial, each with the same entry fields; duplicate
    // serials give duplicate entries.
    static CrlSpec revoking(std::vector<uint64_t> serials)
    {
        CrlSpec spec;
        for (const uint64_t s : serials) {
            spec.revoked.push_back({s, 1, -7200});
        }
        return spec;
    }

    // check_for_revocation for cert with a context on the CA store.
    int check(X509 *cert, const std::vector<std::string> &protocols = {"http", "ldap", "file"},
              const CrlSettings &settings = {}, X509_CRL **crl = nullptr, X509_CRL **delta = nullptr)
    {
        // The context is initialised on the CA store with cert as its target. As the tests assert,
        // the result is 1 when a CRL was found and does not list the certificate, 0 when it is
        // listed or the CRL was not valid, and -1 when no answer could be had. Any CRL handed out
        // through crl or delta belongs to the caller.
        const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store_.get(), cert, nullptr), 1);
        return check_for_revocation(cert, ctx.get(), protocols, crl, delta, settings);
    }

    // Counts requests whose head starts with "GET <path> "; rfind at position 0 is a prefix test,
    // and the trailing space stops "/base.crl" from also matching a longer path that begins the
    // same way.
    size_t gets(const std::string &path) const
    {
        size_t n = 0;
        for (const vtest::HttpRequest &r : server_.requests()) {
            n += r.head.rfind("GET " + path + " ", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // The default handler answers with an empty body; per the fallback test, a path without a
    // route fails as a 404, so a check cannot succeed on a route no test has set.
    vtest::HttpServer server_{[](const std::string &) { return std::string(); }, "application/pkix-crl"};
    vtest::TempDir dir_;
    Identity ca_;
    Identity good_;
    Identity revoked_;
    kvt_ptr<X509_STORE> store_;
};

// Base CRL only: serials 11 and 12 are listed, serial 10 is not. Without a freshest-CRL extension
// no delta is fetched, so the delta out-parameter stays null.
TEST_F(CrlCheck, BaseCrlDecidesAndHandsOutTheCrlUsed)
{
    serve("/base.crl", revoking({11, 12}));
    X509_CRL *crl = nullptr;
    X509_CRL *delta = nullptr;
    EXPECT_EQ(check(good_.cert.get(), {"http"}, {}, &crl, &delta), 1);
    // Takes ownership before the ASSERT below, so the CRL is freed even when the assertion returns
    // early.
    const kvt_ptr<X509_CRL> crl_owner(crl);
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(delta, nullptr);
    EXPECT_EQ(X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(ca_.cert.get())), 0);
    EXPECT_EQ(check(revoked_.cert.get(), {"http"}), 0);
    // The last entry of the list is found as well as the first.
    const Identity last = issue(12, server_.url("/base.crl"));
    EXPECT_EQ(check(last.cert.get(), {"http"}), 0);
}

// The base (number 5) lists serial 11 and names the delta; the delta (number 6, delta of 5) lists
// serial 10. Serial 10 is thus revoked only through the delta, 11 only through the base, and the
// new serial 13 by neither, so it gets 1 and both CRLs are handed out.
TEST_F(CrlCheck, DeltaCrlRevokesWhatTheBaseDoesNotList)
{
    CrlSpec base = revoking({11});
    base.number = 5;
    base.freshest_crl = "URI:" + server_.url("/delta.crl");
    serve("/base.crl", base);
    CrlSpec delta = revoking({10});
    delta.number = 6;
    delta.delta_of = 5;
    serve("/delta.crl", delta);
    EXPECT_EQ(check(good_.cert.get()), 0);
    EXPECT_EQ(check(revoked_.cert.get()), 0);
    const Identity other = issue(13, server_.url("/base.crl"));
    X509_CRL *crl = nullptr;
    X509_CRL *delta_out = nullptr;
    EXPECT_EQ(check(other.cert.get(), {"http"}, {}, &crl, &delta_out), 1);
    const kvt_ptr<X509_CRL> a(crl);
    const kvt_ptr<X509_CRL> b(delta_out);
    ASSERT_NE(delta_out, nullptr);
    EXPECT_NE(X509_CRL_get_ext_by_NID(delta_out, NID_delta_crl, -1), -1);

    // A delta CRL that cannot be had fails the check; an expired one still counts.
    server_.set_route("/delta.crl", "");
    EXPECT_EQ(check(other.cert.get()), -1);
    delta.this_update = -7200;
    delta.next_update = -3600;
    serve("/delta.crl", delta);
    EXPECT_EQ(check(good_.cert.get()), 0);
    EXPECT_EQ(check(other.cert.get()), 1);
}

// A delta CRL's signature that cannot be checked (signed under the CA's name with a key of
// another type, which the CA's key cannot check at all) ends the check with -1; a delta CRL whose
// signature is merely wrong (same key type, another key) does not stop it.
TEST_F(CrlCheck, DeltaCrlWhoseSignatureCheckErrsEndsTheCheck)
{
    CrlSpec base = revoking({11});
    base.number = 5;
    base.freshest_crl = "URI:" + server_.url("/delta.crl");
    serve("/base.crl", base);
    CrlSpec delta = revoking({12});
    delta.number = 6;
    delta.delta_of = 5;
    const Identity other_type =
        test_pki::make_identity({"gost2012_512", "A", {}}, test_pki::ca_spec("/CN=CRL test CA"), nullptr);
    const Identity other_key =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=CRL test CA"), nullptr);
    ASSERT_TRUE(other_type && other_key);
    serve("/delta.crl", delta, &other_type);
    EXPECT_EQ(check(good_.cert.get()), -1);
    EXPECT_EQ(check(revoked_.cert.get()), -1);
    serve("/delta.crl", delta, &other_key);
    EXPECT_EQ(check(good_.cert.get()), 1);
    EXPECT_EQ(check(revoked_.cert.get()), 0);
}

// Each case replaces the route before checking the unlisted serial 10. A wrong key, an expired CRL
// or a CRL dated an hour ahead yields 0. A CRL without nextUpdate, or one from another issuer,
// yields -1.
TEST_F(CrlCheck, UntrustworthyCrlsAreNotValid)
{
    // Same issuer name, another key.
    const Identity impostor =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=CRL test CA"), nullptr);
    serve("/base.crl", CrlSpec{}, &impostor);
    EXPECT_EQ(check(good_.cert.get()), 0);

    CrlSpec expired;
    expired.this_update = -7200;
    expired.next_update = -60;
    serve("/base.crl", expired);
    EXPECT_EQ(check(good_.cert.get()), 0);

    CrlSpec future;
    future.this_update = 3600;
    serve("/base.crl", future);
    EXPECT_EQ(check(good_.cert.get()), 0);

    CrlSpec open_ended;
    open_ended.with_next_update = false;
    serve("/base.crl", open_ended);
    EXPECT_EQ(check(good_.cert.get()), -1);

    // A CRL of another issuer is no answer.
    const Identity other_ca =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=Other CA"), nullptr);
    serve("/base.crl", CrlSpec{}, &other_ca);
    EXPECT_EQ(check(good_.cert.get()), -1);
}

// default_crl_url_2012 points at a DER file that lists serial 11. The tests pass it with the
// protocol list {"http"} only, so the default location is read even though "file" is not among the
// protocols.
TEST_F(CrlCheck, FailedAndFilteredLocationsFallBackToTheDefaultUrl)
{
    const test_pki::CrlPtr crl = test_pki::make_crl(revoking({11}), ca_);
    const std::string file = dir_.file("default.crl");
    ASSERT_TRUE(test_pki::write_crl(file, crl.get(), test_pki::Format::Der));
    CrlSettings settings;
    settings.default_crl_url_2012 = "file://" + file;

    // Nothing served: the distribution point fails (404), the default location answers.
    EXPECT_EQ(check(good_.cert.get(), {"http"}, {}), -1);
    EXPECT_EQ(check(good_.cert.get(), {"http"}, settings), 1);
    EXPECT_EQ(check(revoked_.cert.get(), {"http"}, settings), 0);

    // An HTTP error status is a failure, not a body.
    server_.set_fault(vtest::Fault::Http500);
    EXPECT_EQ(check(good_.cert.get(), {"http"}, {}), -1);
    server_.set_fault(vtest::Fault::None);

    // A scheme not in the list is never asked.
    serve("/base.crl", CrlSpec{});
    const size_t before = gets("/base.crl");
    EXPECT_EQ(check(good_.cert.get(), {"ldap", "file"}, settings), 1);
    EXPECT_EQ(gets("/base.crl"), before);
    // An empty protocol list with no default location leaves nothing to ask.
    EXPECT_EQ(check(good_.cert.get(), {}, {}), -1);

    // use_only_default_crl_url skips the distribution points.
    CrlSettings only = settings;
    only.use_only_default_crl_url = true;
    // The unchanged GET count shows the distribution point was not fetched; the answer came from
    // the default file.
    EXPECT_EQ(check(good_.cert.get(), {"http"}, only), 1);
    EXPECT_EQ(gets("/base.crl"), before);

    // Not a GOST R 34.10-2012 signature: cades:default_crl_url.
    const Identity rsa_ca =
        test_pki::make_identity({"rsa", "", {}}, test_pki::ca_spec("/CN=RSA CA"), nullptr);
    const Identity rsa_user =
        test_pki::make_identity({"rsa", "", {}}, test_pki::user_spec("/CN=RSA user"), &rsa_ca);
    X509_STORE_add_cert(store_.get(), rsa_ca.cert.get());
    // With only default_crl_url_2012 set, an RSA-signed certificate has no default location and
    // gets -1. default_crl_url, set next, serves it, first as a PEM file (refused) and then as
    // DER.
    EXPECT_EQ(check(rsa_user.cert.get(), {"http"}, only), -1);
    const std::string rsa_file = dir_.file("rsa.crl");
    ASSERT_TRUE(
        test_pki::write_crl(rsa_file, test_pki::make_crl(CrlSpec{}, rsa_ca).get(), test_pki::Format::Pem));
    only.default_crl_url = "file://" + rsa_file;
    EXPECT_EQ(check(rsa_user.cert.get(), {"http"}, only), -1); // PEM armour is not a CRL body
    ASSERT_TRUE(
        test_pki::write_crl(rsa_file, test_pki::make_crl(CrlSpec{}, rsa_ca).get(), test_pki::Format::Der));
    EXPECT_EQ(check(rsa_user.cert.get(), {"http"}, only), 1);
    // The GOST user still resolves through default_crl_url_2012 after default_crl_url has been
    // set.
    EXPECT_EQ(check(good_.cert.get(), {"http"}, only), 1);
}

// Serial 11 is revoked at "/base.crl", but the certificates here carry their own distribution
// point lists and use serials 20 to 22.
TEST_F(CrlCheck, UnreachableServerAndOrderOfProtocols)
{
    serve("/base.crl", revoking({11}));
    // Port of a server that has stopped: refused at once.
    vtest::HttpServer closed([](const std::string &) { return std::string(); }, "x");
    ASSERT_TRUE(closed.start());
    const std::string dead = closed.url("/x.crl");
    closed.stop();
    // The refused first URI does not end the check: the second one answers with a CRL that does
    // not list serial 20, giving 1. With only the dead URI, the result is -1.
    const Identity a = issue(20, "", "URI:" + dead + ",URI:" + server_.url("/base.crl"));
    EXPECT_EQ(check(a.cert.get(), {"http"}), 1);
    const Identity b = issue(21, "", "URI:" + dead);
    EXPECT_EQ(check(b.cert.get(), {"http"}), -1);

    // ldap listed first, http second: with "http ldap file" the http one is asked first and
    // answers, so the ldap one is never tried (it would fail the check: nothing listens there).
    const Identity c = issue(22, "",
                             "URI:ldap://127.0.0.1:1/cn=CA?certificateRevocationList;binary,URI:" +
                                 server_.url("/base.crl"));
    EXPECT_EQ(check(c.cert.get(), {"http", "ldap", "file"}), 1);
    EXPECT_EQ(check(c.cert.get(), {"ldap"}), -1);
}

// Replaces the fixture's CA with one that has its own distribution point at "/ca.crl", and
// rebuilds the store around it. The user issued below has an empty crl_url, so only the CA's point
// can lead to the CRL; the single GET proves it was fetched once.
TEST_F(CrlCheck, CaDistributionPointsServeCertificatesWithoutTheirOwn)
{
    ca_ = test_pki::make_identity(
        {"gost2012_256", "A", {}},
        [this] {
            test_pki::CertSpec s = test_pki::ca_spec("/CN=CRL test CA 2");
            s.crl_url = server_.url("/ca.crl");
            return s;
        }(),
        nullptr);
    store_.reset(X509_STORE_new());
    X509_STORE_add_cert(store_.get(), ca_.cert.get());
    const Identity user = issue(30, "", "");
    serve("/ca.crl", revoking({30}));
    EXPECT_EQ(check(user.cert.get(), {"http"}), 0);
    EXPECT_EQ(gets("/ca.crl"), 1u);
}

// Each body is served at "/base.crl" in turn, and serial 10 is checked against it. Raw DER and
// bare Base64 (with or without the last line break) are accepted; PEM armour, text, an empty body
// and DER cut to 40 bytes are not.
TEST_F(CrlCheck, BodiesDerBase64AndOversize)
{
    const test_pki::CrlPtr crl = test_pki::make_crl(revoking({11}), ca_);
    const std::string b64 = base64_body_of(crl.get());
    struct Case {
        const char *name;
        std::string body;
        int expected;
    } cases[] = {
        {"DER", der_of(crl.get()), 1},
        {"Base64", b64, 1},
        {"Base64 without final line break", b64.substr(0, b64.size() - 1), 1},
        {"PEM armour", "-----BEGIN X509 CRL-----\n" + b64 + "-----END X509 CRL-----\n", -1},
        {"garbage", "hello", -1},
        {"empty", "", -1},
        {"cut DER", der_of(crl.get()).substr(0, 40), -1},
    };
    for (const Case &c : cases) {
        server_.set_route("/base.crl", c.body);
        EXPECT_EQ(check(good_.cert.get(), {"http"}), c.expected) << c.name;
    }
    // A body one byte over the cap is refused while it is being received.
    const std::string big = dir_.file("big.crl");
    // ftruncate makes a file of SSF_MAX_CRL_SIZE + 1 bytes without writing them.
    // InstallCRLFromServer must fail and leave data null; after truncating to 100 bytes it
    // succeeds with length 100. The buffer is released with std::free.
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SSF_MAX_CRL_SIZE + 1)), 0);
    close(fd);
    unsigned char *data = nullptr;
    size_t length = 0;
    EXPECT_NE(InstallCRLFromServer(("file://" + big).c_str(), &data, &length), 0);
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(truncate(big.c_str(), 100), 0);
    ASSERT_EQ(InstallCRLFromServer(("file://" + big).c_str(), &data, &length), 0);
    EXPECT_EQ(length, 100u);
    std::free(data);
}

// The CA's entry in a directory holds its certificate and CRL; a second entry holds the certificate
// only; a third DN does not exist. Distribution points name them by ldap:// URLs.
TEST_F(CrlCheck, LdapDistributionPoints)
{
    // The test is skipped where slapd cannot be run.
    if (!vtest::SlapdServer::available()) {
        GTEST_SKIP() << "slapd is not installed";
    }
    // The CA's entry holds the CRL revoking serial 41. The "Bare" entry has an empty CRL value,
    // and no entry is created for "Nobody".
    const test_pki::CrlPtr crl = test_pki::make_crl(revoking({41}), ca_);
    vtest::SlapdServer slapd;
    ASSERT_TRUE(
        slapd.start({vtest::ldap_ca_entry("CA", slapd.suffix(), der_of(ca_.cert.get()), der_of(crl.get())),
                     vtest::ldap_ca_entry("Bare", slapd.suffix(), der_of(ca_.cert.get()), "")}))
        << slapd.error();
    // The comma of the DN is escaped: a bare one would split the distribution point's text.
    const auto ldap = [&slapd](const std::string &cn) {
        return slapd.url("cn=" + cn + "%2C" + slapd.suffix(), "certificateRevocationList;binary");
    };
    const Identity good = issue(40, ldap("CA"));
    const Identity revoked = issue(41, ldap("CA"));
    const Identity bare = issue(42, ldap("Bare"));
    const Identity nobody = issue(43, ldap("Nobody"));
    struct Case {
        const char *name;
        X509 *cert;
        std::vector<std::string> protocols;
        int expected;
    } cases[] = {
        {"good signer", good.cert.get(), {"http", "ldap", "file"}, 1},
        {"revoked signer", revoked.cert.get(), {"ldap"}, 0},
        {"entry without the CRL attribute", bare.cert.get(), {"ldap"}, -1},
        {"no such entry", nobody.cert.get(), {"ldap"}, -1},
        {"ldap not among the protocols", good.cert.get(), {"http", "file"}, -1},
    };
    // Each case checks one user against its directory entry. A missing attribute, a missing entry,
    // or ldap left out of the protocol list all give -1, since these certificates name no other
    // location.
    for (const Case &c : cases) {
        EXPECT_EQ(check(c.cert, c.protocols), c.expected) << c.name;
    }
    X509_CRL *used = nullptr;
    // The CRL handed back must be byte-for-byte the one stored in the directory, not a re-encoded
    // copy.
    ASSERT_EQ(check(good.cert.get(), {"ldap"}, {}, &used), 1);
    const kvt_ptr<X509_CRL> owned(used);
    EXPECT_EQ(der_of(used), der_of(crl.get()));
    // The store check reaches the same revocation verdict over ldap. The HTTP server having seen
    // no request shows that nothing in this test went through it.
    EXPECT_EQ(verify_certificate_store(store_.get(), revoked.cert.get(), 1, 1, {"ldap"}), 0);
    EXPECT_EQ(server_.requests().size(), 0u);
}

TEST(CrlDownload, OnlyLocalRegularFilesAndKnownSchemes)
{
    vtest::TempDir dir;
    const std::string file = dir.file("a.crl");
    std::ofstream(file) << "0123";
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"file://" + file, true},
        {"file://localhost" + file, true},
        {"file://" + dir.path(), false},
        {"file://" + dir.file("missing.crl"), false},
        {"file://otherhost" + file, false},
        {"ftp://127.0.0.1/a.crl", false},
        {"gopher://127.0.0.1/a.crl", false},
        {"a.crl", false},
    };
    for (const Case &c : cases) {
        unsigned char *data = nullptr;
        size_t length = 0;
        const int rc = InstallCRLFromServer(c.url.c_str(), &data, &length);
        EXPECT_EQ(rc == 0, c.ok) << c.url;
        std::free(data);
    }
}

// crl_from_ldap_body takes the first value of certificateRevocationList;binary from LDIF text,
// with LF or CRLF line ends. It also accepts a "List: " form whose raw bytes run up to the CRLF.
// In the two-value case the expected output is der, so the first value wins over the second.
TEST(CrlLdapBody, FirstValueOrListForm)
{
    const std::string der = std::string("\x30\x03\x02\x01\x05", 5);
    struct Case {
        const char *name;
        std::string body;
        bool ok;
        std::string crl;
    } cases[] = {
        {"slapd LDIF", "DN: cn=CA,dc=example\n\tcertificateRevocationList;binary:: MAMCAQU=\n\n", true, der},
        {"CRLF line ends", "DN: cn=CA\r\n\tcertificateRevocationList;binary:: MAMCAQU=\r\n\r\n", true, der},
        {"two values",
         "DN: cn=CA\n\tcertificateRevocationList;binary:: MAMCAQU=\n\tcertificateRevocationList;binary:: "
         "MAMCAQY=\n\n",
         true, der},
        {"no value", "DN: cn=CA\n\n", false, ""},
        {"empty", "", false, ""},
        {"List form", "DN: cn=CA\n\tcertificateRevocationList;binary: List: " + der + "\r\n", true, der},
        {"List form, too short", "List: x", false, ""},
        {"bad Base64", "DN: cn=CA\n\tcertificateRevocationList;binary:: M@@@\n", false, ""},
    };
    for (const Case &c : cases) {
        std::string crl;
        EXPECT_EQ(crl_from_ldap_body(c.body, &crl), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(crl, c.crl) << c.name;
        }
    }
}

// The CRL is valid from 100 seconds ago to 100 seconds ahead. The cases show that lastUpdate
// itself and one second before nextUpdate are inside, while one second before lastUpdate and
// nextUpdate itself are outside. A null time is checked against a moment inside that window.
TEST_F(CrlCheck, VerifyCrlTimeBoundaries)
{
    CrlSpec spec;
    spec.this_update = -100;
    spec.next_update = 100;
    const test_pki::CrlPtr crl = test_pki::make_crl(spec, ca_);
    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store_.get(), good_.cert.get(), nullptr), 1);
    const ASN1_TIME *last = X509_CRL_get0_lastUpdate(crl.get());
    const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl.get());
    const kvt_ptr<ASN1_TIME> before(ASN1_TIME_adj(nullptr, asn1_seconds(last) - 1, 0, 0));
    const kvt_ptr<ASN1_TIME> last_but_one(ASN1_TIME_adj(nullptr, asn1_seconds(next) - 1, 0, 0));
    EXPECT_EQ(verify_crl(crl.get(), ctx.get(), last), 1);
    EXPECT_EQ(verify_crl(crl.get(), ctx.get(), before.get()), 0);
    EXPECT_EQ(verify_crl(crl.get(), ctx.get(), last_but_one.get()), 1);
    EXPECT_EQ(verify_crl(crl.get(), ctx.get(), next), 0);
    EXPECT_EQ(verify_crl(crl.get(), ctx.get(), nullptr), 1);
    // A context whose certificate has no issuer in the store.
    const kvt_ptr<X509_STORE> empty(X509_STORE_new());
    const kvt_ptr<X509_STORE_CTX> lonely(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(lonely.get(), empty.get(), good_.cert.get(), nullptr), 1);
    EXPECT_EQ(verify_crl(crl.get(), lonely.get(), nullptr), -1);
}

TEST_F(CrlCheck, StoredCrlsAndTheStoreCheck)
{
    const test_pki::CrlPtr listing = test_pki::make_crl(revoking({11}), ca_);
    const Identity other_ca =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=X"), nullptr);
    const test_pki::CrlPtr unrelated = test_pki::make_crl(CrlSpec{}, other_ca);
    // Each pushed CRL is a X509_CRL_dup copy, so the stack's entries are separate objects from
    // listing and unrelated, which free their own.
    kvt_ptr<STACK_OF(X509_CRL)> crls(sk_X509_CRL_new_null());
    sk_X509_CRL_push(crls.get(), X509_CRL_dup(unrelated.get()));
    // A stack holding only another issuer's CRL gives 0. Once the CA's CRL is added, serial 10
    // passes and serial 11 is revoked. A null certificate gives 0.
    EXPECT_EQ(check_revoked_crl(good_.cert.get(), crls.get(), store_.get(), nullptr), 0); // none relevant
    sk_X509_CRL_push(crls.get(), X509_CRL_dup(listing.get()));
    EXPECT_EQ(check_revoked_crl(good_.cert.get(), crls.get(), store_.get(), nullptr), 1);
    EXPECT_EQ(check_revoked_crl(revoked_.cert.get(), crls.get(), store_.get(), nullptr), 0);
    EXPECT_EQ(check_revoked_crl(nullptr, crls.get(), store_.get(), nullptr), 0);

    // The store check fetches the distribution point itself. Serial 11 is 0 whether the fourth
    // argument is 1 or 0, but with the third argument 0 it comes out 1. Restricting to ldap leaves
    // this HTTP-only distribution point unreachable, so the result is -1.
    serve("/base.crl", revoking({11}));
    EXPECT_EQ(verify_certificate_store(store_.get(), good_.cert.get(), 1, 1, {"http"}), 1);
    EXPECT_EQ(verify_certificate_store(store_.get(), revoked_.cert.get(), 1, 1, {"http"}), 0);
    EXPECT_EQ(verify_certificate_store(store_.get(), revoked_.cert.get(), 1, 0, {"http"}), 0);
    EXPECT_EQ(verify_certificate_store(store_.get(), good_.cert.get(), 1, 1, {"ldap"}), -1);
    EXPECT_EQ(verify_certificate_store(store_.get(), revoked_.cert.get(), 0, 1, {"http"}), 1);
}

} // namespace
