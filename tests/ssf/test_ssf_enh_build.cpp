// Enhanced signatures built through SsfSign and SsfAddSign ("CADES_XLT1", "PKCS7_CADES") against a
// time-stamp authority and OCSP responders on 127.0.0.1: the unsigned attributes and their order,
// the tokens and responses read by the OpenSSL command line, the exact request bytes, and the codes
// of the build errors. A root CA in the provider layer's "Root" store, a CA under it in "CA", a
// GOST R 34.10-2012 signer under the CA; the signer and the CA name OCSP responders whose
// certificates carry id-pkix-ocsp-nocheck; the TSA is issued by the root. Signers without an OCSP
// location take the CA's CRL from a distribution point over http, ldap (slapd) or file://, from
// the configured default location, or as base and delta CRL; a second TSA sits under a CA of its
// own. Signatures built without error are read back by SsfVerify.
//
// WinSSF.cfg is read once per process and ctest runs each case in a process of its own: a case
// whose name ends in one of the suffixes of kCaseConfig gets those lines added to the common ones.
#include "enh_test_peers.h"

#include "pk7_enh_sig.h"
#include "ssf_app.h"
#include "ssf_http.h"
#include "ssf_trust.h"
#include "test_http_server.h"
#include "test_openssl_cli.h"
#include "test_responders.h"
#include "test_slapd.h"
#include "test_tinyproxy.h"

#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

const std::string kDocument = "Velumark enhanced document\n\x01\x02\x00 binary tail";

// A signer's identity and the files the toolkit reads it from.
struct Signer {
    test_pki::Identity id;
    std::string pem;  // certificate and key
    std::string sha1; // SHA-1 of the certificate, 40 hex digits
};

using enh_test::add_to_store;
using enh_test::der_of;
using enh_test::make;
using enh_test::sha1_hex;

// The peers and identities of the test program (made once, before the toolkit reads its file).
struct World : enh_test::Peers {
    std::unique_ptr<vtest::HttpServer> proxy;      // answers every request itself, as the origin would
    vtest::Tinyproxy tinyproxy;                    // a real proxy, started for the cases that use it
    std::string ca_file;                           // root and CA, PEM
    std::unique_ptr<vtest::HttpServer> crl_server; // GET by path: the CA's and the root's CRLs
    vtest::SlapdServer slapd;                      // the CA's CRL in a directory, started on demand
    // Signers with CRL evidence (no OCSP location; a distribution point of each kind), and a second
    // signer with OCSP evidence.
    Signer main, second, crl_http, crl_ldap, crl_file, crl_default, crl_delta;
    test_pki::Identity tsa_ca, tsa3;        // Root -> TSA CA (CRL over http) -> TSA
    std::unique_ptr<vtest::HttpServer> tls; // https TSA whose certificate names another host
    // A signer whose authorityInfoAccess names two responders: the CA's, then this second one.
    Signer two_ocsp;
    std::mutex log_mutex;
    std::vector<std::string> log_at_proxy; // the trace log as each request reached the proxy
    vtest::OcspConfig ocsp_second_config;
    std::unique_ptr<vtest::HttpServer> ocsp_second;
    test_pki::Identity tsa2001; // a TSA with a GOST R 34.10-2001 key, made by the case that uses it
};

std::unique_ptr<World> g_world;

std::string crl_der(X509_CRL *crl)
{
    unsigned char *der = nullptr;
    const int n = crl != nullptr ? i2d_X509_CRL(crl, &der) : 0;
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

bool ends_with(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A signer issued by the enhanced CA, with its certificate and key in one PEM file.
Signer make_signer(const test_pki::CertSpec &spec, const std::string &file)
{
    World &w = *g_world;
    Signer s;
    s.id = make(spec, &w.ca);
    if (!s.id) {
        return s;
    }
    s.pem = enh_test::write_identity_pem(w.dir, file, s.id);
    s.sha1 = sha1_hex(s.id.cert.get());
    return s;
}

// A signer whose certificate names no OCSP responder, only a CRL distribution point.
Signer crl_signer(const std::string &name, uint64_t serial, const std::string &crl_url)
{
    test_pki::CertSpec spec = test_pki::user_spec("/C=RU/O=Velumark Test/CN=Enhanced CRL Signer " + name);
    spec.serial = serial;
    spec.crl_url = crl_url;
    return make_signer(spec, "crl_" + name);
}

// The CA's delta CRL over its base CRL number 1, listing the serials given.
std::string delta_crl(const std::vector<uint64_t> &serials)
{
    test_pki::CrlSpec delta;
    delta.number = 2;
    delta.delta_of = 1;
    for (const uint64_t serial : serials) {
        delta.revoked.push_back({serial, 1, -600});
    }
    return crl_der(test_pki::make_crl(delta, g_world->ca).get());
}

// The signer the next SsfSign call names.
void use_signer(const Signer &s)
{
    g_world->signer_pem = s.pem;
    g_world->signer_id = s.sha1;
}

// Lines added to the common configuration for the cases whose names end so.
const std::vector<std::pair<std::string, std::string>> kCaseConfig = {
    {"NoTsp2012", "tsp_server_2012 =\n"},
    {"FtpTsp", "tsp_server_2012 = ftp://127.0.0.1/tsa\n"},
    {"ClosedTspPort", "tsp_server_2012 = http://127.0.0.1:1/tsa\n"},
    {"ProxyNoPrompt", "[proxy]\nproxy_url = http://127.0.0.1:1\n"},
    {"ViaTinyproxy",
     "[proxy]\nproxy_url = http://127.0.0.1:TINYPORT\nproxy_login_pwd = velumark:pr0xy-secret\n"},
    {"TinyproxyBadPassword",
     "[proxy]\nproxy_url = http://127.0.0.1:TINYPORT\nproxy_login_pwd = velumark:wrong\n"},
    {"ViaProxy",
     "[proxy]\nproxy_url = http://127.0.0.1:PROXYPORT\nproxy_login_pwd = velumark:pr0xy-secret\n"},
    {"AgeZero", "max_ocsp_age = 0\n"},
    {"SmallDiff", "max_tsp_ocsp_diff = 1\n"},
    {"WrongTlsHost", "tsp_server_2012 = https://127.0.0.1:TLSPORT/tsa2012\n"},
    {"DefaultCrl2012", "default_crl_url_2012 = http://127.0.0.1:CRLPORT/ca.crl\n"},
    {"NoAiaNoCrlFallback", "disable_cades_crl_using = yes\n"},
};

// proxy_answer answers a request that reached the test's proxy as its origin server would.
std::string proxy_answer(const std::string &body)
{
    World &w = *g_world;
    {
        const std::lock_guard<std::mutex> lock(w.log_mutex);
        w.log_at_proxy.push_back(ssf_test::home().log());
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(body.data());
    kvt_ptr<TS_REQ> ts(d2i_TS_REQ(nullptr, &p, static_cast<long>(body.size())));
    if (ts) {
        return vtest::tsa_respond(w.tsa_config, body);
    }
    p = reinterpret_cast<const unsigned char *>(body.data());
    kvt_ptr<OCSP_REQUEST> req(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(body.size())));
    if (!req || OCSP_request_onereq_count(req.get()) < 1) {
        return "";
    }
    OCSP_CERTID *cid = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), 0));
    ASN1_OBJECT *md_oid = nullptr;
    OCSP_id_get0_info(nullptr, &md_oid, nullptr, nullptr, cid);
    kvt_ptr<OCSP_CERTID> by_ca(OCSP_cert_to_id(EVP_get_digestbyobj(md_oid), nullptr, w.ca.cert.get()));
    const bool from_ca = by_ca && OCSP_id_issuer_cmp(by_ca.get(), cid) == 0;
    return vtest::ocsp_respond(from_ca ? w.ocsp_ca_config : w.ocsp_root_config, body);
}

// A TLS server context whose RSA certificate for host (subjectAltName alt_names) comes from a root
// that SSL_CERT_FILE makes the TLS client's only trust anchor.
SSL_CTX *https_context(const std::string &host, const std::string &alt_names)
{
    World &w = *g_world;
    const test_pki::KeySpec rsa{"rsa", "", {}};
    const test_pki::Identity tls_root =
        test_pki::make_identity(rsa, test_pki::ca_spec("/CN=Enhanced TLS Root"), nullptr);
    test_pki::CertSpec server = test_pki::server_spec(host);
    server.serial = 2;
    server.subject_alt_name = alt_names;
    const test_pki::Identity tls_server = test_pki::make_identity(rsa, server, &tls_root);
    const std::string roots = w.dir.file("tls_roots.pem");
    test_pki::write_certs(roots, {tls_root.cert.get()});
    setenv("SSL_CERT_FILE", roots.c_str(), 1);
    kvt_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || !tls_server || SSL_CTX_use_certificate(ctx.get(), tls_server.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), tls_server.key.get()) != 1) {
        return nullptr;
    }
    return ctx.release();
}

std::string config_text()
{
    test_pki::init();
    g_world = std::make_unique<World>();
    World &w = *g_world;
    const std::string name = ::testing::GTEST_FLAG(filter);
    kvt_ptr<SSL_CTX> tls;
    const bool tunnel_refused = ends_with(name, "HttpsTunnelRefusedViaTinyproxy");
    if (ends_with(name, "HttpsViaTinyproxy") || tunnel_refused || ends_with(name, "OverHttpsDirectly")) {
        // The TSA and the responders on https, with a certificate for 127.0.0.1 and localhost from
        // a root the TLS client trusts.
        tls.reset(https_context("localhost", "IP:127.0.0.1,DNS:localhost"));
        if (!tls) {
            return "";
        }
    }
    if (!w.start({"Enhanced", {"md_gost12_256", "md_gost12_512", "md_gost94", "sha256"}, false, tls.get()})) {
        return "";
    }
    w.proxy = std::make_unique<vtest::HttpServer>(proxy_answer, "application/octet-stream");
    if (!w.proxy->start()) {
        return "";
    }
    w.ca_file = w.dir.file("ca.pem");
    test_pki::write_certs(w.ca_file, {w.root.cert.get(), w.ca.cert.get()});
    w.main.pem = w.signer_pem;
    w.main.sha1 = w.signer_id;

    test_pki::CertSpec second = test_pki::user_spec("/C=RU/O=Velumark Test/CN=Enhanced Second Signer");
    second.serial = 7;
    second.ocsp_url = w.ocsp_ca_server->url("/ocsp");
    w.second = make_signer(second, "second");

    // CRLs: the CA's (also as a file and, on demand, in a directory), a base CRL naming its delta,
    // and the root's (for the TSA's CA).
    w.crl_server = std::make_unique<vtest::HttpServer>([](const std::string &) { return std::string(); },
                                                       "application/pkix-crl");
    if (!w.crl_server->start()) {
        return "";
    }
    const std::string ca_crl = crl_der(test_pki::make_crl(test_pki::CrlSpec{}, w.ca).get());
    w.crl_server->set_route("/ca.crl", ca_crl);
    test_pki::CrlSpec base;
    base.freshest_crl = "URI:" + w.crl_server->url("/delta.crl");
    w.crl_server->set_route("/base.crl", crl_der(test_pki::make_crl(base, w.ca).get()));
    w.crl_server->set_route("/delta.crl", delta_crl({}));
    w.crl_server->set_route("/root.crl", crl_der(test_pki::make_crl(test_pki::CrlSpec{}, w.root).get()));
    const std::string crl_file = w.dir.file("ca.crl");
    vtest::write_file(crl_file, ca_crl);
    w.crl_http = crl_signer("http", 10, w.crl_server->url("/ca.crl"));
    w.crl_file = crl_signer("file", 11, "file://" + crl_file);
    w.crl_default = crl_signer("default", 12, "http://127.0.0.1:1/ca.crl");
    w.crl_delta = crl_signer("delta", 13, w.crl_server->url("/base.crl"));
    if (ends_with(name, "OverLdap") && vtest::SlapdServer::available() &&
        w.slapd.start({vtest::ldap_ca_entry("EnhCA", w.slapd.suffix(), der_of(w.ca.cert.get()), ca_crl)})) {
        // The comma of the DN is escaped: a bare one would split the distribution point's text.
        w.crl_ldap = crl_signer(
            "ldap", 14, w.slapd.url("cn=EnhCA%2C" + w.slapd.suffix(), "certificateRevocationList;binary"));
    }

    test_pki::CertSpec tsa_ca = test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Enhanced TSA CA");
    tsa_ca.serial = 20;
    tsa_ca.crl_url = w.crl_server->url("/root.crl");
    w.tsa_ca = make(tsa_ca, &w.root);
    test_pki::CertSpec tsa3 = test_pki::tsa_spec("/C=RU/O=Velumark Test/CN=Enhanced TSA under CA");
    tsa3.serial = 21;
    w.tsa3 = make(tsa3, &w.tsa_ca);

    w.ocsp_second_config = w.ocsp_ca_config;
    w.ocsp_second = std::make_unique<vtest::HttpServer>(
        [](const std::string &body) { return vtest::ocsp_respond(g_world->ocsp_second_config, body); },
        "application/ocsp-response");
    if (!w.ocsp_second->start()) {
        return "";
    }
    test_pki::CertSpec two_ocsp = test_pki::user_spec("/C=RU/O=Velumark Test/CN=Enhanced Two OCSP Signer");
    two_ocsp.serial = 15;
    two_ocsp.extensions = {{"authorityInfoAccess", "OCSP;URI:" + w.ocsp_ca_server->url("/ocsp") +
                                                       ",OCSP;URI:" + w.ocsp_second->url("/ocsp")}};
    w.two_ocsp = make_signer(two_ocsp, "two_ocsp");

    if (ends_with(name, "WrongTlsHost")) {
        // An https TSA whose certificate, from a root the TLS client trusts, names another host.
        const kvt_ptr<SSL_CTX> ctx(https_context("other.example", "DNS:other.example"));
        if (!ctx) {
            return "";
        }
        w.tls = std::make_unique<vtest::HttpServer>(
            [](const std::string &body) { return vtest::tsa_respond(g_world->tsa_config, body); },
            "application/timestamp-reply");
        if (!w.tls->start(ctx.get())) {
            return "";
        }
    }

    std::string cades = w.config();
    // Tunnels through the proxy only to the https peers (not to the TSA when it is to refuse).
    std::vector<int> tunnel_ports;
    if (tls) {
        tunnel_ports = {w.ocsp_ca_server->port(), w.ocsp_root_server->port()};
        if (!tunnel_refused) {
            tunnel_ports.push_back(w.tsa_server->port());
        }
    }
    for (const auto &[suffix, lines] : kCaseConfig) {
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string text = lines;
            size_t at = text.find("PROXYPORT");
            if (at != std::string::npos) {
                text.replace(at, 9, std::to_string(w.proxy->port()));
            }
            at = text.find("CRLPORT");
            if (at != std::string::npos) {
                text.replace(at, 7, std::to_string(w.crl_server->port()));
            }
            at = text.find("TLSPORT");
            if (at != std::string::npos && w.tls) {
                text.replace(at, 7, std::to_string(w.tls->port()));
            }
            at = text.find("TINYPORT");
            if (at != std::string::npos && vtest::Tinyproxy::available() &&
                w.tinyproxy.start(w.dir.path(), "velumark", "pr0xy-secret", tunnel_ports)) {
                text.replace(at, 8, std::to_string(w.tinyproxy.port()));
            }
            cades += "[cades]\n" + text;
        }
    }
    return cades;
}

SSF_TEST_ENVIRONMENT(config_text, g_world);

kvt_ptr<PKCS7> parse(const std::string &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return kvt_ptr<PKCS7>(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// The value (DER) of the first unsigned attribute of that NID, "" when absent.
std::string attr_value(PKCS7_SIGNER_INFO *si, int nid)
{
    ASN1_TYPE *t = PKCS7_get_attribute(si, nid);
    if (t == nullptr || t->type != V_ASN1_SEQUENCE) {
        return "";
    }
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t->value.sequence)),
                       static_cast<size_t>(ASN1_STRING_length(t->value.sequence)));
}

std::vector<int> unsigned_nids(PKCS7_SIGNER_INFO *si)
{
    std::vector<int> nids;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
        nids.push_back(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(si->unauth_attr, i))));
    }
    return nids;
}

class EnhancedBuild : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_world);
        add_to_store("Root", g_world->root.cert.get());
        add_to_store("CA", g_world->ca.cert.get());
    }

    int32_t sign(const char *format, unsigned char detached, std::string *out, uint32_t *result)
    {
        const enh_test::Signed s =
            enh_test::sign(format, detached, g_world->signer_id, g_world->signer_pem, kDocument);
        *out = s.der;
        *result = s.result;
        return s.rc;
    }

    // SsfVerify reads the signature back: every signer's record 0 with the time-stamp line.
    static void expect_verified(const std::string &sig, size_t signers)
    {
        const enh_test::Verified v = enh_test::verify(sig);
        EXPECT_EQ(0, v.rc) << ssf_test::home().log();
        EXPECT_EQ(ssf_test::data_content_info(kDocument), v.content);
        for (size_t i = 0; i < v.records.size(); ++i) {
            EXPECT_EQ(0u, v.records[i].result) << i << "\n" << ssf_test::home().log();
            EXPECT_NE(std::string::npos, v.records[i].profile.find("\nTimeStampTime= "))
                << i << ": " << v.records[i].profile;
        }
        EXPECT_EQ(signers, v.records.size());
    }

    // Runs the OpenSSL command line with the engine module; "" when it succeeded, else its output.
    std::string openssl(const std::vector<std::string> &args, std::string *out = nullptr)
    {
        const vtest::RunResult r = vtest::run_openssl(
            OPENSSL_PROGRAM, vtest::openssl_engine_env(g_world->dir.path(), KVT_GOST_ENGINE_MODULE), args);
        if (out != nullptr) {
            *out = r.out;
        }
        return r.exit_code == 0 ? "" : r.err + r.out;
    }
};

TEST_F(EnhancedBuild, AttachedCadesXlt1CarriesAttributesInOrderAndReadsInOpenssl)
{
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    EXPECT_EQ(0u, result);
    kvt_ptr<PKCS7> p7 = parse(sig);
    ASSERT_TRUE(p7);
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    // Each attribute once; DER puts the SET OF in the order of the encodings, whatever the build order.
    std::vector<int> expected = {NID_id_smime_aa_timeStampToken,      NID_id_smime_aa_ets_revocationValues,
                                 NID_id_smime_aa_ets_RevocationRefs,  NID_id_smime_aa_ets_certValues,
                                 NID_id_smime_aa_ets_CertificateRefs, NID_id_smime_aa_ets_escTimeStamp};
    std::vector<int> found = unsigned_nids(si);
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(expected, found);

    // Two OCSP responses (signer and CA), referenced in the same order.
    const std::string values_der = attr_value(si, NID_id_smime_aa_ets_revocationValues);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(values_der.data());
    kvt_ptr<REVOCATION_VALUES> values(
        d2i_REVOCATION_VALUES(nullptr, &p, static_cast<long>(values_der.size())));
    ASSERT_TRUE(values);
    ASSERT_EQ(2, sk_OCSP_BASICRESP_num(values->ocspVals));
    const std::string refs_der = attr_value(si, NID_id_smime_aa_ets_RevocationRefs);
    p = reinterpret_cast<const unsigned char *>(refs_der.data());
    kvt_ptr<COMPLETE_REVOCATION_REFS> refs(
        d2i_COMPLETE_REVOCATION_REFS(nullptr, &p, static_cast<long>(refs_der.size())));
    ASSERT_TRUE(refs);
    const CRL_OCSP_REF *ref = sk_CRL_OCSP_REF_value(refs.get(), 0);
    ASSERT_EQ(2, sk_OCSP_RESPONSES_ID_num(ref->ocspids->OcspRespIds));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(1, ocspid_and_ocsp_match(sk_OCSP_RESPONSES_ID_value(ref->ocspids->OcspRespIds, i),
                                           sk_OCSP_BASICRESP_value(values->ocspVals, i)));
    }

    // Each response, wrapped as a successful OCSPResponse, through `openssl ocsp -respin`.
    const std::string ca_file = g_world->ca_file;
    for (int i = 0; i < 2; ++i) {
        kvt_ptr<OCSP_RESPONSE> resp(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL,
                                                         sk_OCSP_BASICRESP_value(values->ocspVals, i)));
        unsigned char *der = nullptr;
        const int n = i2d_OCSP_RESPONSE(resp.get(), &der);
        const std::string path = g_world->dir.file("resp" + std::to_string(i) + ".der");
        vtest::write_file(path, std::string(reinterpret_cast<char *>(der), static_cast<size_t>(n)));
        OPENSSL_free(der);
        std::string text;
        EXPECT_EQ("", openssl({"ocsp", "-respin", path, "-resp_text", "-CAfile", ca_file}, &text));
        EXPECT_NE(std::string::npos, text.find("Response verify OK") + text.find("Cert Status: good") + 1);
    }

    // The signature time stamp through `openssl ts -verify` over the signature value.
    const std::string token_path = g_world->dir.file("token.der");
    vtest::write_file(token_path, attr_value(si, NID_id_smime_aa_timeStampToken));
    const std::string data_path = g_world->dir.file("sigvalue.bin");
    vtest::write_file(data_path,
                      std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(si->enc_digest)),
                                  static_cast<size_t>(ASN1_STRING_length(si->enc_digest))));
    const std::string tsa_ca = g_world->dir.file("tsa_ca.pem");
    test_pki::write_certs(tsa_ca, {g_world->root.cert.get()});
    EXPECT_EQ("", openssl({"ts", "-verify", "-token_in", "-in", token_path, "-data", data_path, "-CAfile",
                           tsa_ca}));
    std::string text;
    EXPECT_EQ("", openssl({"ts", "-reply", "-token_in", "-in", token_path, "-text"}, &text));
    EXPECT_NE(std::string::npos, text.find("Time stamp:")) << text;

    // The whole signature through `openssl cms -verify`.
    vtest::write_file(g_world->dir.file("sig.der"), sig);
    EXPECT_EQ("", openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", g_world->dir.file("sig.der"),
                           "-CAfile", ca_file, "-out", g_world->dir.file("out.bin")}));
    EXPECT_EQ(kDocument, vtest::read_file(g_world->dir.file("out.bin")));
}

// What the TSA and the signer's responder received: two time-stamp requests and one OCSP request,
// each with the text of an exchange without a proxy.
void expect_direct_requests()
{
    const std::vector<vtest::HttpRequest> stamps = g_world->tsa_server->requests();
    ASSERT_EQ(2u, stamps.size());
    for (const vtest::HttpRequest &r : stamps) {
        EXPECT_EQ("POST /tsa2012 HTTP/1.0\r\nContent-type: application/timestamp-query\r\nHost: 127.0.0.1\r\n"
                  "Content-Length: " +
                      std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n",
                  r.head + "\r\n");
    }
    const std::vector<vtest::HttpRequest> asked = g_world->ocsp_ca_server->requests();
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("POST /ocsp HTTP/1.0\r\nContent-Type: application/ocsp-request\r\nHost: 127.0.0.1\r\n"
              "Content-Length: " +
                  std::to_string(asked[0].body.size()) + "\r\n\r\n",
              asked[0].head + "\r\n");
}

TEST_F(EnhancedBuild, RequestsCarryTheExactTexts)
{
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("PKCS7_CADES", 1, &sig, &result)) << ssf_test::home().log();
    expect_direct_requests();
    const std::vector<vtest::HttpRequest> asked = g_world->ocsp_ca_server->requests();
    ASSERT_EQ(1u, asked.size());
    // The OCSP request: one CertID hashed with the signer's digest, no nonce.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(asked[0].body.data());
    kvt_ptr<OCSP_REQUEST> req(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(asked[0].body.size())));
    ASSERT_TRUE(req);
    ASSERT_EQ(1, OCSP_request_onereq_count(req.get()));
    EXPECT_EQ(-1, OCSP_REQUEST_get_ext_by_NID(req.get(), NID_id_pkix_OCSP_Nonce, -1));
    ASN1_OBJECT *md = nullptr;
    OCSP_id_get0_info(nullptr, &md, nullptr, nullptr,
                      OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), 0)));
    EXPECT_EQ(NID_id_GostR3411_2012_256, OBJ_obj2nid(md));
}

// Through a proxy: the full URL as the target, the Basic credentials; nothing of them in the log.
TEST_F(EnhancedBuild, RequestsViaProxy)
{
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    const std::vector<vtest::HttpRequest> seen = g_world->proxy->requests();
    ASSERT_EQ(4u, seen.size()); // two time stamps, two OCSP requests
    EXPECT_TRUE(g_world->tsa_server->requests().empty());
    const std::string basic = "dmVsdW1hcms6cHIweHktc2VjcmV0"; // "velumark:pr0xy-secret"
    EXPECT_EQ(
        "POST " + g_world->tsa_server->url("/tsa2012") +
            " HTTP/1.0\r\nContent-type: application/timestamp-query\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(seen[0].body.size()) + "\r\nProxy-Authorization: Basic " + basic +
            "\r\nConnection: close\r\n\r\n",
        seen[0].head + "\r\n");
    EXPECT_EQ(
        "POST " + g_world->ocsp_ca_server->url("/ocsp") +
            " HTTP/1.0\r\nContent-type: application/ocsp-request\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(seen[1].body.size()) + "\r\nProxy-Authorization: Basic " + basic + "\r\n\r\n",
        seen[1].head + "\r\n");
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(std::string::npos, log.find("pr0xy-secret"));
    EXPECT_EQ(std::string::npos, log.find(basic));
}

// The lines of an enhancement reach the log together, but what leads to an exchange is in the file
// before the exchange starts (it may wait until its time-out), and nothing is lost at the end.
TEST_F(EnhancedBuild, LogLinesLeadingToAnExchangeAreWrittenBeforeItViaProxy)
{
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    World &w = *g_world;
    const std::lock_guard<std::mutex> lock(w.log_mutex);
    ASSERT_EQ(4u, w.log_at_proxy.size());
    const auto count = [](const std::string &log, const std::string &text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string tsa_line = "tsp_url = '" + w.tsa_server->url("/tsa2012") + "'";
    const struct {
        const char *exchange;
        std::string last_line;
        size_t time_stamps;
    } expected[] = {
        {"signature time stamp", tsa_line, 1},
        {"OCSP for the signer", "trying to get response from '" + w.ocsp_ca_server->url("/ocsp") + "'", 1},
        {"OCSP for the CA", "trying to get response from '" + w.ocsp_root_server->url("/ocsp") + "'", 1},
        {"ES-C time stamp", "EnhanceSignature() : ts_time->data", 2},
    };
    for (size_t i = 0; i < 4; ++i) {
        const std::string &log = w.log_at_proxy[i];
        EXPECT_NE(std::string::npos, log.find(expected[i].last_line)) << expected[i].exchange << "\n" << log;
        EXPECT_EQ(expected[i].time_stamps, count(log, tsa_line)) << expected[i].exchange;
    }
    EXPECT_EQ(std::string::npos, w.log_at_proxy[3].find("escTimeStamp, skipping"));
    EXPECT_NE(std::string::npos, ssf_test::home().log().find("escTimeStamp, skipping"));
}

// Through Debian's tinyproxy with Basic credentials; a wrong password is refused with 114.
TEST_F(EnhancedBuild, ViaTinyproxy)
{
    if (g_world->tinyproxy.port() == 0) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    EXPECT_EQ(2u, g_world->tsa_server->requests().size());
    EXPECT_EQ(1u, g_world->ocsp_ca_server->requests().size());
}

// https without a proxy, twice: each exchange verifies its peer (a certificate for 127.0.0.1 from
// the root SSL_CERT_FILE names); the exchanges of one call share a TLS context, the next call
// makes its own.
TEST_F(EnhancedBuild, TwoSignaturesOverHttpsDirectly)
{
    ASSERT_EQ(0, g_world->tsa_server->url("/").rfind("https://", 0));
    for (const size_t round : {1u, 2u}) {
        std::string sig;
        uint32_t result = 0;
        ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
        EXPECT_EQ(0u, result);
        EXPECT_EQ(2 * round, g_world->tsa_server->requests().size());
        EXPECT_EQ(round, g_world->ocsp_ca_server->requests().size());
        EXPECT_EQ(round, g_world->ocsp_root_server->requests().size());
        expect_verified(sig, 1);
    }
    for (const vtest::HttpRequest &r : g_world->tsa_server->requests()) {
        EXPECT_EQ("", r.sni) << "no server name for an address";
    }
}

// https through Debian's tinyproxy: a CONNECT tunnel with the Basic credentials to each peer, TLS
// to the peer itself (its certificate names 127.0.0.1), and inside the tunnel the request texts of
// an exchange without a proxy.
TEST_F(EnhancedBuild, HttpsViaTinyproxy)
{
    if (g_world->tinyproxy.port() == 0) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    ASSERT_EQ(0, g_world->tsa_server->url("/").rfind("https://", 0));
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    EXPECT_EQ(0u, result);
    expect_direct_requests();
    EXPECT_EQ(1u, g_world->ocsp_root_server->requests().size());
    const std::string proxy_log = g_world->tinyproxy.log();
    for (const auto *server : {&g_world->tsa_server, &g_world->ocsp_ca_server, &g_world->ocsp_root_server}) {
        EXPECT_NE(std::string::npos, proxy_log.find("CONNECT 127.0.0.1:" + std::to_string((*server)->port())))
            << proxy_log;
    }
    EXPECT_EQ(std::string::npos, ssf_test::home().log().find("pr0xy-secret"));
    expect_verified(sig, 1);
}

TEST_F(EnhancedBuild, TinyproxyBadPassword)
{
    if (g_world->tinyproxy.port() == 0) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    std::string sig;
    uint32_t result = 0;
    EXPECT_EQ(5, sign("CADES_XLT1", 0, &sig, &result));
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(static_cast<uint32_t>(SSF_RC_BAD_TSP_RESPONSE), result) << log;
    /* tinyproxy answers 407 and resets the connection: the reply may be lost to the read error. */
    EXPECT_NE(std::string::npos, log.find("make_time_stamp() 5 : my_TS_sendreq_bio(")) << log;
    EXPECT_TRUE(g_world->tsa_server->requests().empty());
}

// A build error: the signer's record gets code, SsfSign 5, no output.
struct BuildError {
    const char *name;
    std::function<void()> arrange;
    uint32_t code;
    const char *logged; // a piece of the ERROR record that names the cause
    // A server that must not have been asked (the toolkit stopped before it).
    std::unique_ptr<vtest::HttpServer> World::*unasked = nullptr;
};

void PrintTo(const BuildError &e, std::ostream *os)
{
    *os << e.name;
}

class EnhancedBuildErrors : public EnhancedBuild, public ::testing::WithParamInterface<BuildError>
{
};

TEST_P(EnhancedBuildErrors, RecordGetsTheCode)
{
    if (ends_with(GetParam().name, "Tinyproxy") && g_world->tinyproxy.port() == 0) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    GetParam().arrange();
    std::string sig;
    uint32_t result = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(5, sign("CADES_XLT1", 0, &sig, &result));
    // A silent peer is given up after the configured time-out, not the 30-second default.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(GetParam().code, result) << log;
    EXPECT_NE(std::string::npos, log.find(GetParam().logged)) << log;
    EXPECT_TRUE(sig.empty());
    if (GetParam().unasked != nullptr) {
        EXPECT_TRUE(((*g_world).*GetParam().unasked)->requests().empty());
    }
}

// The network time-out for a case that waits on a silent peer.
void short_timeout()
{
    setenv("VELUMARK_NET_TIMEOUT", "1", 1);
}

const BuildError kBuildErrors[] = {
    {"NoTsp2012", [] {}, SSF_RC_TSP_URL_NOT_SPECIFIED, "'tsp_server' is not specified"},
    {"FtpTsp", [] {}, SSF_RC_INVALID_TSP_URL, "OCSP_parse_url( 'ftp://127.0.0.1/tsa' ) failed"},
    {"ClosedTspPort", [] {}, SSF_RC_TSP_UNREACHABLE,
     "BIO_do_connect( host = '127.0.0.1', port = '1' ) failed"},
    {"Tsa500", [] { g_world->tsa_server->set_fault(vtest::Fault::Http500); }, SSF_RC_BAD_TSP_RESPONSE,
     "Code=500,Reason=Internal Server Error"},
    {"TsaGarbage", [] { g_world->tsa_server->set_fault(vtest::Fault::Garbage); }, SSF_RC_BAD_TSP_RESPONSE,
     "my_TS_sendreq_bio( 'http://127.0.0.1:"},
    {"TsaOversize", [] { g_world->tsa_server->set_fault(vtest::Fault::Oversize); }, SSF_RC_BAD_TSP_RESPONSE,
     "response too large"},
    {"TsaStall",
     [] {
         short_timeout();
         g_world->tsa_server->set_fault(vtest::Fault::Stall);
     },
     SSF_RC_BAD_TSP_RESPONSE, "timed out"},
    {"TsaStallInHead",
     [] {
         short_timeout();
         g_world->tsa_server->set_fault(vtest::Fault::StallInHead);
     },
     SSF_RC_BAD_TSP_RESPONSE, "timed out"},
    {"TsaGost2001",
     [] {
         test_pki::CertSpec spec = test_pki::tsa_spec("/C=RU/O=Velumark Test/CN=Enhanced TSA 2001");
         spec.serial = 30;
         g_world->tsa2001 = test_pki::make_identity({"gost2001", "A", {}}, spec, &g_world->root);
         g_world->tsa_config.signer = &g_world->tsa2001;
     },
     static_cast<uint32_t>(-1), "make_time_stamp() 7.1 : Gost R 34.10-2001 not allowed"},
    {"TsaRejects", [] { g_world->tsa_config.digests = {"sha256"}; }, SSF_RC_BAD_TSP_RESPONSE,
     "TS_RESP_get_token() failed, response has status '02'"},
    {"TsaRootNotInRoot",
     [] {
         capi::StoreOwner store(CertOpenSystemStoreA(0, "Root"));
         capi::ContextOwner c(CertEnumCertificatesInStore(store.store, nullptr));
         if (c.context != nullptr) {
             CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c.context));
             c.reset();
         }
         store.reset();
     },
     SSF_RC_TSP_CERT_UNTRUSTED, "AddTimestampRevocationValues() 3 : X509_verify_cert() failed"},
    {"OcspGarbage", [] { g_world->ocsp_ca_server->set_fault(vtest::Fault::Garbage); },
     SSF_RC_BAD_OCSP_RESPONSE, "my_OCSP_sendreq_bio( 'http://127.0.0.1:"},
    {"OcspClosed", [] { g_world->ocsp_ca_server->stop(); }, SSF_RC_OCSP_UNREACHABLE,
     "get_OCSP_response() 4 : BIO_do_connect"},
    {"OcspNoNoCheck", [] { g_world->ocsp_ca_config.signer = &g_world->ca; }, SSF_RC_BAD_OCSP_RESPONSE,
     "id-pkix-ocsp-nocheck extension not found in response"},
    {"SignerRevoked",
     [] {
         g_world->ocsp_ca_config.revoked = {{3, 1}};
     },
     SSF_RC_SIGNER_CERT_REVOKED, "get_revValue() 21 : certificate revoked"},
    {"FirstOcspUrlRevoked",
     [] {
         use_signer(g_world->two_ocsp);
         g_world->ocsp_ca_config.revoked = {{15, 1}};
     },
     SSF_RC_SIGNER_CERT_REVOKED, "get_revValue() 21 : certificate revoked", &World::ocsp_second},
    {"SignerUnknown", [] { g_world->ocsp_ca_config.issuer = &g_world->root; }, SSF_RC_SIGNER_CERT_UNKNOWN,
     "get_revValue() 22 : certificate status unknown"},
    {"OldThisUpdateAgeZero", [] { g_world->ocsp_ca_config.this_update_offset = -10; },
     SSF_RC_TSP_OCSP_CLOCK_DIFF, "get_revValue() 10 : no sense to wait"},
    {"OldThisUpdate", [] { g_world->ocsp_ca_config.this_update_offset = -100; }, SSF_RC_TSP_OCSP_CLOCK_DIFF,
     "get_revValue() 10 : no sense to wait"},
    {"TsaAheadSmallDiff", [] { g_world->tsa_config.clock_offset = 30; }, SSF_RC_TSP_OCSP_CLOCK_DIFF,
     "exceeds max_tsp_ocsp_diff (1)"},
    {"ProxyNoPrompt", [] {}, SSF_RC_CANCELLED_BY_USER, "user cancelled to input password"},
    {"HttpsTunnelRefusedViaTinyproxy", [] {}, SSF_RC_TSP_UNREACHABLE,
     "proxy refused CONNECT 127.0.0.1:", &World::tsa_server},
    {"WrongTlsHost", [] {}, SSF_RC_TSP_UNREACHABLE, "server certificate not accepted (IP address mismatch)"},
    {"SignerOnlyInDeltaCrl",
     [] {
         use_signer(g_world->crl_delta);
         g_world->crl_server->set_route(
             "/delta.crl", delta_crl({static_cast<uint64_t>(
                               ASN1_INTEGER_get(X509_get0_serialNumber(g_world->crl_delta.id.cert.get())))}));
     },
     SSF_RC_SIGNER_CERT_UNKNOWN, "get_revValue() 7 : check_for_revocation() failed"},
    {"ExpiredCrl",
     [] {
         use_signer(g_world->crl_http);
         test_pki::CrlSpec expired;
         expired.this_update = -7200;
         expired.next_update = -3600;
         g_world->crl_server->set_route("/ca.crl", crl_der(test_pki::make_crl(expired, g_world->ca).get()));
     },
     SSF_RC_SIGNER_CERT_UNKNOWN, "crl has expired"},
    {"CrlOfAnotherKeyOfTheSameName",
     [] {
         use_signer(g_world->crl_http);
         const test_pki::Identity impostor =
             make(test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Enhanced CA"), nullptr);
         g_world->crl_server->set_route("/ca.crl",
                                        crl_der(test_pki::make_crl(test_pki::CrlSpec{}, impostor).get()));
     },
     SSF_RC_SIGNER_CERT_UNKNOWN, "verify_crl() 4 : crl is invalid"},
    {"NoAiaNoCrlFallback", [] { use_signer(g_world->crl_http); }, SSF_RC_SIGNER_CERT_UNKNOWN,
     "'disable_cades_crl_using' is on, but OCSP address not found in signer's certificate",
     &World::crl_server},
};

INSTANTIATE_TEST_SUITE_P(Codes, EnhancedBuildErrors, ::testing::ValuesIn(kBuildErrors),
                         [](const ::testing::TestParamInfo<BuildError> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(EnhancedBuild, SignerChainNotBuiltGives120)
{
    // The CA neither in a store nor carried (no certificates in the message): no chain for the signer.
    capi::StoreOwner ca(CertOpenSystemStoreA(0, "CA"));
    capi::ContextOwner c(CertEnumCertificatesInStore(ca.store, nullptr));
    ASSERT_NE(nullptr, c.context);
    CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c.context));
    c.reset();
    ca.reset();
    ssf_test::RecordList list;
    SigRcpSsfInfo *rec = list.add(g_world->signer_id, "certfile=" + g_world->signer_pem, nullptr);
    const std::string in = ssf_test::data_content_info(kDocument);
    unsigned char *data = nullptr;
    int32_t length = 0;
    EXPECT_EQ(5, SsfSign("CADES_XLT1", 10, "GOST-R-34.11-12-256", 19, 0, 0,
                         reinterpret_cast<const unsigned char *>(in.data()), static_cast<int32_t>(in.size()),
                         list.list(), &data, &length));
    EXPECT_TRUE(ssf_test::take_output(&data, &length).empty());
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(static_cast<uint32_t>(SSF_RC_CHAIN_BUILD_FAILED), rec->uResult) << log;
    EXPECT_NE(std::string::npos, log.find("add_revValues_attribute() 2 : X509_verify_cert() failed")) << log;
}

// The second responder of the signer's authorityInfoAccess answers when the first gives no
// response (and is never asked when the first gives a status: FirstOcspUrlRevoked).
TEST_F(EnhancedBuild, SecondOcspUrlAnswersWhenTheFirstFails)
{
    use_signer(g_world->two_ocsp);
    g_world->ocsp_ca_server->set_fault(vtest::Fault::Garbage);
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    EXPECT_EQ(0u, result);
    EXPECT_EQ(1u, g_world->ocsp_ca_server->requests().size());
    EXPECT_EQ(1u, g_world->ocsp_second->requests().size());
    expect_verified(sig, 1);
}

TEST_F(EnhancedBuild, TsaTwoSecondsAheadPausesOnceAndSucceeds)
{
    g_world->tsa_config.clock_offset = 2;
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    EXPECT_EQ(0u, result);
    EXPECT_EQ(2u, g_world->ocsp_ca_server->requests().size());
    EXPECT_NE(std::string::npos, ssf_test::home().log().find("making pause in"));
}

TEST_F(EnhancedBuild, AddSignEnhancesTheNewSignerOnly)
{
    std::string plain;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("PKCS7", 0, &plain, &result));
    ssf_test::Record rec(g_world->signer_id, "certfile=" + g_world->signer_pem, nullptr);
    unsigned char *data = nullptr;
    int32_t length = 0;
    ASSERT_EQ(0, SsfAddSign("CADES_XLT1", 10, "GOST-R-34.11-12-256", 19, 1,
                            reinterpret_cast<const unsigned char *>(plain.data()),
                            static_cast<int32_t>(plain.size()), nullptr, 0, rec.rec, &data, &length))
        << ssf_test::home().log();
    const std::string sig = ssf_test::take_output(&data, &length);
    kvt_ptr<PKCS7> p7 = parse(sig);
    ASSERT_TRUE(p7);
    STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(p7.get());
    ASSERT_EQ(2, sk_PKCS7_SIGNER_INFO_num(sis));
    EXPECT_TRUE(unsigned_nids(sk_PKCS7_SIGNER_INFO_value(sis, 0)).empty());
    EXPECT_EQ(6u, unsigned_nids(sk_PKCS7_SIGNER_INFO_value(sis, 1)).size());
}

TEST_F(EnhancedBuild, TwoSignersInOneCallBothEnhancedAndVerified)
{
    ssf_test::RecordList list;
    SigRcpSsfInfo *first = list.add(g_world->main.sha1, "certfile=" + g_world->main.pem, nullptr);
    SigRcpSsfInfo *second = list.add(g_world->second.sha1, "certfile=" + g_world->second.pem, nullptr);
    const std::string in = ssf_test::data_content_info(kDocument);
    unsigned char *data = nullptr;
    int32_t length = 0;
    ASSERT_EQ(0, SsfSign("CADES_XLT1", 10, "GOST-R-34.11-12-256", 19, 1, 0,
                         reinterpret_cast<const unsigned char *>(in.data()), static_cast<int32_t>(in.size()),
                         list.list(), &data, &length))
        << ssf_test::home().log();
    const std::string sig = ssf_test::take_output(&data, &length);
    EXPECT_EQ(0u, first->uResult);
    EXPECT_EQ(0u, second->uResult);
    kvt_ptr<PKCS7> p7 = parse(sig);
    ASSERT_TRUE(p7);
    STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(p7.get());
    ASSERT_EQ(2, sk_PKCS7_SIGNER_INFO_num(sis));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(6u, unsigned_nids(sk_PKCS7_SIGNER_INFO_value(sis, i)).size()) << i;
    }
    expect_verified(sig, 2);
}

// The revocation values of a SignerInfo (null when absent or undecodable).
kvt_ptr<REVOCATION_VALUES> revocation_values(PKCS7_SIGNER_INFO *si)
{
    const std::string der = attr_value(si, NID_id_smime_aa_ets_revocationValues);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return kvt_ptr<REVOCATION_VALUES>(d2i_REVOCATION_VALUES(nullptr, &p, static_cast<long>(der.size())));
}

// A signer without OCSP location: its evidence is the CA's CRL (and delta CRL), the CA's an OCSP
// response. The row's name picks the lines added to the configuration.
struct CrlEvidence {
    const char *name;
    Signer World::*signer;
    int crls;           // CRLs in the revocation values
    const char *logged; // a line of the log that shows the road taken
};

void PrintTo(const CrlEvidence &e, std::ostream *os)
{
    *os << e.name;
}

class EnhancedBuildCrl : public EnhancedBuild, public ::testing::WithParamInterface<CrlEvidence>
{
};

TEST_P(EnhancedBuildCrl, BuiltAndVerified)
{
    const Signer &signer = (*g_world).*GetParam().signer;
    if (signer.sha1.empty()) {
        GTEST_SKIP() << "slapd is not installed or did not start: " << g_world->slapd.error();
    }
    use_signer(signer);
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    EXPECT_EQ(0u, result);
    const std::string log = ssf_test::home().log();
    EXPECT_NE(std::string::npos, log.find(GetParam().logged)) << log;
    kvt_ptr<PKCS7> p7 = parse(sig);
    ASSERT_TRUE(p7);
    kvt_ptr<REVOCATION_VALUES> values =
        revocation_values(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0));
    ASSERT_TRUE(values);
    EXPECT_EQ(GetParam().crls, sk_X509_CRL_num(values->crlVals));
    EXPECT_EQ(1, sk_OCSP_BASICRESP_num(values->ocspVals));
    expect_verified(sig, 1);
}

const CrlEvidence kCrlEvidence[] = {
    {"OverHttp", &World::crl_http, 1, "downloading CRL from http://127.0.0.1:"},
    {"OverLdap", &World::crl_ldap, 1, "downloading CRL from ldap://127.0.0.1:"},
    {"OverFile", &World::crl_file, 1, "downloading CRL from file://"},
    {"DefaultCrl2012", &World::crl_default, 1, "trying to download CRL from default URL: 'http://127.0.0.1:"},
    {"BaseAndDelta", &World::crl_delta, 2, "Delta CRL DP: 'http://127.0.0.1:"},
};

INSTANTIATE_TEST_SUITE_P(Evidence, EnhancedBuildCrl, ::testing::ValuesIn(kCrlEvidence),
                         [](const ::testing::TestParamInfo<CrlEvidence> &p) {
                             return std::string(p.param.name);
                         });

// Root -> TSA CA -> TSA: the CA's CRL goes into the token's own SignerInfo.
TEST_F(EnhancedBuild, TsaChainOfThreeCarriesTheCaCrlInTheToken)
{
    add_to_store("CA", g_world->tsa_ca.cert.get());
    g_world->tsa_config.signer = &g_world->tsa3;
    g_world->tsa_config.chain = {g_world->tsa_ca.cert.get()};
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("CADES_XLT1", 0, &sig, &result)) << ssf_test::home().log();
    kvt_ptr<PKCS7> p7 = parse(sig);
    ASSERT_TRUE(p7);
    const std::string token_der = attr_value(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0),
                                             NID_id_smime_aa_timeStampToken);
    kvt_ptr<PKCS7> token = parse(token_der);
    ASSERT_TRUE(token);
    kvt_ptr<REVOCATION_VALUES> values =
        revocation_values(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token.get()), 0));
    ASSERT_TRUE(values);
    ASSERT_EQ(1, sk_X509_CRL_num(values->crlVals));
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(g_world->root.cert.get()),
                               X509_CRL_get_issuer(sk_X509_CRL_value(values->crlVals, 0))));
    expect_verified(sig, 1);
}

// ocsp_resp_is_good with max_ocsp_age 5: (T, P, U, N or none) -> good, pause.
struct Freshness {
    int64_t t, p, u;
    bool has_n;
    int64_t n;
    int good;
    int64_t pause;
};

TEST(OcspFreshness, RulesOfTheTimes)
{
    const Freshness cases[] = {
        {100, 100, 100, true, 200, 1, 0},  // all at the stamp's time
        {100, 105, 100, true, 200, 1, -5}, // produced later, thisUpdate within the age
        {100, 99, 99, true, 200, 0, 1},    // produced a second before the stamp: wait 1 s
        {100, 107, 100, true, 200, 0, -1}, // P - U over the age: waiting cannot help
        {100, 100, 100, true, 100, 0, 0},  // nextUpdate not after the stamp
        {100, 150, 100, false, 0, 1, 0},   // no nextUpdate, thisUpdate at the stamp's time
        {100, 150, 98, false, 0, 0, 2},    // no nextUpdate, thisUpdate before the stamp
    };
    for (const Freshness &c : cases) {
        int64_t pause = 12345;
        EXPECT_EQ(c.good, ocsp_resp_is_good(c.t, c.p, c.u, c.has_n ? &c.n : nullptr, &pause))
            << c.t << " " << c.p << " " << c.u;
        EXPECT_EQ(c.pause, pause) << c.t << " " << c.p << " " << c.u;
    }
}

// Without a TLS context an https exchange ends before anything is written: the server, which
// records a request sent to it in plain text (as the http row shows), receives none. The library
// makes no TLS context while no cipher is to be had: default properties that no provider has, and
// the engine "gost" (whose ciphers serve the GOST suites) not registered for its ciphers.
TEST(HttpPost, HttpsWithoutATlsContextSendsNothingInPlainText)
{
    struct Row {
        SsfExchange kind;
        const char *scheme;
        const char *properties; // nullptr: as they are
        int rc;
        size_t requests;
        const char *error; // "" none
    };
    const Row rows[] = {
        {SsfExchange::tsp, "http", nullptr, SSF_RC_BAD_TSP_RESPONSE, 1, ""},
        {SsfExchange::tsp, "https", "provider=none-such", -1, 0, "HttpsTest() 5 : SSL_CTX_new() failed"},
        {SsfExchange::ocsp, "https", "provider=none-such", 255, 0, "HttpsTest() 5 : SSL_CTX_new() failed"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.scheme) + (row.kind == SsfExchange::tsp ? " tsp" : " ocsp"));
        vtest::HttpServer server([](const std::string &) { return std::string(); },
                                 "application/octet-stream");
        server.set_fault(vtest::Fault::Http500);
        ASSERT_TRUE(server.start());
        const std::string url =
            std::string(row.scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/x";
        const std::string before = ssf_test::home().log();
        ENGINE *gost = ENGINE_by_id("gost");
        ASSERT_NE(nullptr, gost);
        if (row.properties != nullptr) {
            ASSERT_EQ(1, EVP_set_default_properties(nullptr, row.properties));
            ENGINE_unregister_ciphers(gost);
        }
        std::string response;
        SsfCall call;
        const int rc = ssf_http_post(call, "HttpsTest", row.kind, url, "request body", &response);
        if (row.properties != nullptr) {
            EVP_set_default_properties(nullptr, "");
            ENGINE_register_ciphers(gost);
        }
        ENGINE_free(gost);
        server.stop();
        EXPECT_EQ(row.rc, rc);
        EXPECT_EQ(row.requests, server.requests().size());
        EXPECT_TRUE(response.empty());
        if (*row.error != '\0') {
            EXPECT_NE(std::string::npos, ssf_test::home().log().find(row.error, before.size()));
        }
    }
}

TEST(HttpRequestHead, ProxyFormsNameTheFullUrlAndTheCredentials)
{
    EXPECT_EQ(
        "POST http://tsa.example:8080/tsp HTTP/1.0\r\nContent-type: application/timestamp-query\r\n"
        "Host: tsa.example\r\nContent-Length: 42\r\nProxy-Authorization: Basic dTpw\r\nConnection: "
        "close\r\n\r\n",
        ssf_http_request_head(SsfExchange::tsp, "http://tsa.example:8080/tsp", "tsa.example", 42, "dTpw"));
    EXPECT_EQ("POST http://ocsp.example/ HTTP/1.0\r\nContent-type: application/ocsp-request\r\nHost: "
              "ocsp.example\r\n"
              "Content-Length: 7\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
              ssf_http_request_head(SsfExchange::ocsp, "http://ocsp.example/", "ocsp.example", 7, "dTpw"));
}

} // namespace
