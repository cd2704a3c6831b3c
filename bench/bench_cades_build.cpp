// Building of a CAdES-X Long Type 1 signature through SsfSign against what it cannot do without,
// measured in the same run: the same exchanges with the same servers (two time-stamp requests and
// one OCSP request for the signer and one for its CA, each a plain HTTP/1.0 POST whose reply is
// decoded) and the plain CMS signature of the document (PKCS7_sign). GOST R 34.10-2012 (256)
// keys, Root -> CA -> signer, the TSA under Root; the time-stamp authority and the two OCSP
// responders are the test fixtures' responders on HttpServer (127.0.0.1, ports the system picks) in
// this process, so both sides pay for the responses being made. The servers count the requests:
// a signature asks for exactly 2 time stamps and 2 OCSP responses, and a run in which the toolkit
// paused and asked a responder again fails.
//
// The toolkit reads WinSSF.cfg once per process and the time-stamp URL for GOST R 34.11-2012 comes
// only from that file, so this bench is a program of its own (cades_build_bench).
//
// Before timing, a built signature must verify (SsfVerify CADES_XLT1: code 0, one record of result
// 0 carrying the signer's certificate, the document) and the raw exchanges must get their replies;
// every signature and exchange of the timed runs must succeed.
#include "bench_ssf_verify.h"
#include "bench_util.h"

#include "ssf.h"
#include "ssf_init.h"
#include "ssf_utils.h"
#include "test_http_server.h"
#include "test_pki.h"
#include "test_process.h"
#include "test_responders.h"

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include "wincrypt/wincrypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using bench::der_of;
using test_pki::Identity;

const std::string kDocument(1024, 'v');

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "cades build bench: %s\n", what);
    std::exit(1);
}

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

void add_to_store(const char *name, X509 *cert)
{
    HCERTSTORE store = CertOpenSystemStoreA(0, name);
    const std::string der = der_of<X509>(cert, i2d_X509);
    if (store == nullptr || !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes(der),
                                                              static_cast<DWORD>(der.size()),
                                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        fail("certificate not added to a store");
    }
    CertCloseStore(store, 0);
}

// One HTTP/1.0 POST over a plain connection; the reply's body ("" on failure).
std::string post(int port, const std::string &path, const char *type, const std::string &body)
{
    const std::string host = "127.0.0.1:" + std::to_string(port);
    BIO *conn = BIO_new_connect(host.c_str());
    if (conn == nullptr || BIO_do_connect(conn) != 1) {
        BIO_free_all(conn);
        return "";
    }
    const std::string head = "POST " + path + " HTTP/1.0\r\nContent-Type: " + type +
                             "\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    const std::string request = head + body;
    std::string reply;
    if (BIO_write(conn, request.data(), static_cast<int>(request.size())) ==
        static_cast<int>(request.size())) {
        char buf[4096];
        int n = 0;
        while ((n = BIO_read(conn, buf, sizeof buf)) > 0) {
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    BIO_free_all(conn);
    const size_t end = reply.find("\r\n\r\n");
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 || end == std::string::npos) {
        return "";
    }
    return reply.substr(end + 4);
}

struct Setup {
    vtest::TempDir dir;
    Identity root, ca, signer, tsa, ocsp_ca, ocsp_root;
    vtest::TsaConfig tsa_config;
    vtest::OcspConfig ocsp_ca_config, ocsp_root_config;
    std::unique_ptr<vtest::HttpServer> tsa_server, ocsp_ca_server, ocsp_root_server;
    std::string signer_id;
    std::string profile;
    std::string wrapped; // the document as SsfEncode wraps it for SsfSign

    // The requests of the raw exchanges: the requests the toolkit sends.
    std::string ocsp_signer_request, ocsp_ca_request;

    Setup()
    {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("VELUMARK_CAPI_ROOT", dir.path().c_str(), 1);
        test_pki::init();
        tsa_server = std::make_unique<vtest::HttpServer>(
            [this](const std::string &body) { return vtest::tsa_respond(tsa_config, body); },
            "application/timestamp-reply");
        ocsp_ca_server = std::make_unique<vtest::HttpServer>(
            [this](const std::string &body) { return vtest::ocsp_respond(ocsp_ca_config, body); },
            "application/ocsp-response");
        ocsp_root_server = std::make_unique<vtest::HttpServer>(
            [this](const std::string &body) { return vtest::ocsp_respond(ocsp_root_config, body); },
            "application/ocsp-response");
        if (!tsa_server->start() || !ocsp_ca_server->start() || !ocsp_root_server->start()) {
            fail("servers not started");
        }
        const test_pki::KeySpec key{"gost2012_256", "A", {}};
        root = test_pki::make_identity(key, test_pki::ca_spec("/CN=Build Bench Root"), nullptr);
        test_pki::CertSpec spec = test_pki::ca_spec("/CN=Build Bench CA");
        spec.serial = 2;
        spec.ocsp_url = ocsp_root_server->url("/ocsp");
        ca = test_pki::make_identity(key, spec, &root);
        spec = test_pki::user_spec("/CN=Build Bench Signer");
        spec.serial = 3;
        spec.ocsp_url = ocsp_ca_server->url("/ocsp");
        signer = test_pki::make_identity(key, spec, &ca);
        spec = test_pki::tsa_spec("/CN=Build Bench TSA");
        spec.serial = 4;
        tsa = test_pki::make_identity(key, spec, &root);
        spec = test_pki::ocsp_spec("/CN=Build Bench OCSP CA");
        spec.serial = 5;
        spec.extensions = {{"noCheck", "ignored"}};
        ocsp_ca = test_pki::make_identity(key, spec, &ca);
        spec.subject = "/CN=Build Bench OCSP Root";
        spec.serial = 6;
        ocsp_root = test_pki::make_identity(key, spec, &root);
        if (!root || !ca || !signer || !tsa || !ocsp_ca || !ocsp_root) {
            fail("no test PKI");
        }
        tsa_config.signer = &tsa;
        tsa_config.digests = {"md_gost12_256"};
        tsa_config.ess_cert_id_digest = "sha256";
        ocsp_ca_config.issuer = &ca;
        ocsp_ca_config.signer = &ocsp_ca;
        ocsp_root_config.issuer = &root;
        ocsp_root_config.signer = &ocsp_root;
        add_to_store("Root", root.cert.get());
        add_to_store("CA", ca.cert.get());

        const std::string pem = dir.file("signer.pem");
        const std::string key_pem = dir.file("signer.key");
        test_pki::write_cert(pem, signer.cert.get(), test_pki::Format::Pem);
        test_pki::write_key(key_pem, signer.key.get(), test_pki::Format::Pem);
        vtest::write_file(pem, vtest::read_file(pem) + vtest::read_file(key_pem));
        profile = "certfile=" + pem;
        char *sha1 = calc_sha1id(signer.cert.get());
        signer_id = sha1 != nullptr ? sha1 : "";
        OPENSSL_free(sha1);

        vtest::write_file(dir.file("WinSSF.cfg"), "[cades]\ntsp_server = " + tsa_server->url("/tsa") +
                                                      "\ntsp_server_2012 = " + tsa_server->url("/tsa2012") +
                                                      "\nmax_ocsp_age = 5\n");
        if (chdir(dir.path().c_str()) != 0 || init_lib() != 0) {
            fail("toolkit not initialised");
        }
        unsigned char *w = nullptr;
        int32_t w_len = 0;
        SsfEncode("PKCS7", 5, bytes(kDocument), static_cast<int32_t>(kDocument.size()), &w, &w_len);
        wrapped.assign(reinterpret_cast<char *>(w), static_cast<size_t>(w_len));
        SsfDELOctetString(&w, &w_len);

        const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
        ocsp_signer_request = ocsp_request(md, ca.cert.get(), signer.cert.get());
        ocsp_ca_request = ocsp_request(md, root.cert.get(), ca.cert.get());
    }

    ~Setup()
    {
        if (chdir("/") != 0) {
            std::perror("chdir");
        }
    }

    static std::string ocsp_request(const EVP_MD *md, X509 *issuer, X509 *cert)
    {
        const kvt_ptr<OCSP_REQUEST> req(OCSP_REQUEST_new());
        OCSP_CERTID *id = OCSP_cert_to_id(md, cert, issuer);
        if (!req || id == nullptr || OCSP_request_add0_id(req.get(), id) == nullptr) {
            fail("no OCSP request");
        }
        return der_of<OCSP_REQUEST>(req.get(), i2d_OCSP_REQUEST);
    }

    size_t tsa_count() const { return tsa_server->requests().size(); }
    size_t ocsp_count() const
    {
        return ocsp_ca_server->requests().size() + ocsp_root_server->requests().size();
    }
};

int32_t sign_once(const Setup &s, std::string *out = nullptr)
{
    SigRcpSsfInfoList list = nullptr;
    SigRcpSsfInfo *rec = nullptr;
    SsfNEWSigRcpSsfInfo(s.signer_id.data(), static_cast<int32_t>(s.signer_id.size()), nullptr, 0,
                        s.profile.data(), static_cast<int32_t>(s.profile.size()), nullptr, 0,
                        SSF_RC_INITIAL_VALUE, &rec);
    SsfINSSigRcpSsfInfo(rec, &list);
    unsigned char *sig = nullptr;
    int32_t sig_len = 0;
    const int32_t rc = SsfSign("CADES_XLT1", 10, "GOST-R-34.11-12-256", 19, 1, 0, bytes(s.wrapped),
                               static_cast<int32_t>(s.wrapped.size()), list, &sig, &sig_len);
    const uint32_t result = list != nullptr && list->ptrSigRcp != nullptr ? list->ptrSigRcp->uResult : 999;
    if (out != nullptr && sig != nullptr) {
        out->assign(reinterpret_cast<char *>(sig), static_cast<size_t>(sig_len));
    }
    SsfDELOctetString(&sig, &sig_len);
    SsfDELSigRcpSsfInfoList(&list);
    return rc != 0 ? rc : static_cast<int32_t>(result);
}

// Whether SsfVerify (CADES_XLT1, an empty address book: the chains end in "Root") of sig gives code
// 0, one record of result 0 with the signer's certificate, and the document.
bool verifies(const Setup &s, const std::string &sig)
{
    mkdir(s.dir.file("pab").c_str(), 0700);
    return bench::verified_by(bench::ssf_verify("CADES_XLT1", "directory=" + s.dir.file("pab"), sig),
                              s.signer.cert.get(), kDocument);
}

// The exchanges and the signature alone: a CMS signature of the document, two time stamps (over
// its signature value and over some bytes standing in for the ES-C input), two OCSP requests;
// every reply decoded.
bool raw_once(const Setup &s)
{
    const kvt_ptr<BIO> in(BIO_new_mem_buf(kDocument.data(), static_cast<int>(kDocument.size())));
    const kvt_ptr<PKCS7> p7(
        PKCS7_sign(s.signer.cert.get(), s.signer.key.get(), nullptr, in.get(), PKCS7_BINARY));
    if (!p7 || der_of<PKCS7>(p7.get(), i2d_PKCS7).empty()) {
        return false;
    }
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    const std::string value(reinterpret_cast<const char *>(ASN1_STRING_get0_data(si->enc_digest)),
                            static_cast<size_t>(ASN1_STRING_length(si->enc_digest)));
    for (const std::string &data : {value, value + "ES-C input"}) {
        const std::string reply =
            post(s.tsa_server->port(), "/tsa2012", "application/timestamp-query", vtest::ts_request(data));
        const unsigned char *p = bytes(reply);
        const kvt_ptr<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
        if (!resp || TS_RESP_get_token(resp.get()) == nullptr) {
            return false;
        }
    }
    const std::pair<const vtest::HttpServer *, const std::string *> asks[] = {
        {s.ocsp_ca_server.get(), &s.ocsp_signer_request}, {s.ocsp_root_server.get(), &s.ocsp_ca_request}};
    for (const auto &ask : asks) {
        const std::string reply = post(ask.first->port(), "/ocsp", "application/ocsp-request", *ask.second);
        const unsigned char *p = bytes(reply);
        const kvt_ptr<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(reply.size())));
        if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
            return false;
        }
    }
    return true;
}

} // namespace

BENCH_SECTION(cades_build,
              "toolkit: SsfSign CADES_XLT1 (gost2012_256, 2 TSA + 2 OCSP over HTTP on 127.0.0.1)")
{
    Setup s;
    std::string sig;
    size_t tsa_before = s.tsa_count();
    size_t ocsp_before = s.ocsp_count();
    if (sign_once(s, &sig) != 0 || sig.empty()) {
        fail("the signature is not built");
    }
    const size_t tsa_per_sig = s.tsa_count() - tsa_before;
    const size_t ocsp_per_sig = s.ocsp_count() - ocsp_before;
    std::printf("  round trips per signature: %zu TSA + %zu OCSP\n", tsa_per_sig, ocsp_per_sig);
    bench::check(verifies(s, sig), "the signature built verifies with the signer and the document");
    if (tsa_per_sig != 2 || ocsp_per_sig != 2) {
        fail("a signature should take 2 time stamps and 2 OCSP responses");
    }
    if (!raw_once(s)) {
        fail("the raw exchanges fail");
    }

    size_t signatures = 0;
    size_t raw_runs = 0;
    size_t failures = 0;
    tsa_before = s.tsa_count();
    ocsp_before = s.ocsp_count();
    const bench::PairedRates r = bench::paired_ops(
        [&s, &signatures, &failures] {
            ++signatures;
            failures += sign_once(s) == 0 ? 0 : 1;
        },
        [&s, &raw_runs, &failures] {
            ++raw_runs;
            failures += raw_once(s) ? 0 : 1;
        });
    if (failures != 0) {
        fail("a signature or an exchange of the run failed");
    }
    // A pause before a second OCSP request shows as a request more than the signatures need; the
    // raw exchanges add 2 and 2 each.
    if (s.tsa_count() - tsa_before != 2 * (signatures + raw_runs) ||
        s.ocsp_count() - ocsp_before != 2 * (signatures + raw_runs)) {
        std::printf("  %zu signatures took %zu time stamps and %zu OCSP responses: the toolkit asked again "
                    "(paused)\n",
                    signatures, s.tsa_count() - tsa_before - 2 * raw_runs,
                    s.ocsp_count() - ocsp_before - 2 * raw_runs);
        fail("a run with a pause does not count");
    }
    bench::report_ops("SsfSign CADES_XLT1", r.a);
    bench::report_ops("raw exchanges + PKCS7_sign", r.b);
    std::printf(
        "  overhead over the raw exchanges and the CMS signature: %.1f %% (median of alternating runs)\n",
        (r.ratio - 1.0) * 100.0);
}
