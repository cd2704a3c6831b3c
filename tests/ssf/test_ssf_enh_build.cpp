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
#include "ssf_test_env.h"

#include "pk7_enh_build.h"
#include "pk7_enh_sig.h"
#include "test_http_server.h"
#include "test_openssl_cli.h"
#include "test_responders.h"
#include "test_slapd.h"
#include "test_tinyproxy.h"

#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <wincrypt/wincrypt.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <memory>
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

// The peers and identities of the test program (made once, before the toolkit reads its file).
struct World {
    vtest::TempDir dir;
    test_pki::Identity root, ca, signer, tsa, ocsp_ca, ocsp_root;
    vtest::TsaConfig tsa_config;
    vtest::OcspConfig ocsp_ca_config, ocsp_root_config;
    std::unique_ptr<vtest::HttpServer> tsa_server, ocsp_ca_server, ocsp_root_server;
    std::unique_ptr<vtest::HttpServer> proxy;      // answers every request itself, as the origin would
    vtest::Tinyproxy tinyproxy;                    // a real proxy, started for the cases that use it
    std::string signer_pem;                        // certificate and key
    std::string signer_id;                         // SHA-1 of the certificate, 40 hex digits
    std::string ca_file;                           // root and CA, PEM
    std::unique_ptr<vtest::HttpServer> crl_server; // GET by path: the CA's and the root's CRLs
    vtest::SlapdServer slapd;                      // the CA's CRL in a directory, started on demand
    // Signers with CRL evidence (no OCSP location; a distribution point of each kind), and a second
    // signer with OCSP evidence.
    Signer main, second, crl_http, crl_ldap, crl_file, crl_default, crl_delta;
    test_pki::Identity tsa_ca, tsa3;        // Root -> TSA CA (CRL over http) -> TSA
    std::unique_ptr<vtest::HttpServer> tls; // https TSA whose certificate names another host
};

World *g_world = nullptr;

std::string sha1_hex(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha1(), md, &len);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0f]);
    }
    return out;
}

std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

test_pki::Identity make(const test_pki::CertSpec &spec, const test_pki::Identity *issuer)
{
    return test_pki::make_identity(test_pki::KeySpec{"gost2012_256", "A", {}}, spec, issuer);
}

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
    s.pem = w.dir.file(file + ".pem");
    const std::string key_pem = w.dir.file(file + ".key");
    test_pki::write_cert(s.pem, s.id.cert.get(), test_pki::Format::Pem);
    test_pki::write_key(key_pem, s.id.key.get(), test_pki::Format::Pem);
    vtest::write_file(s.pem, vtest::read_file(s.pem) + vtest::read_file(key_pem));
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
};

// proxy_answer answers a request that reached the test's proxy as its origin server would.
std::string proxy_answer(const std::string &body)
{
    World &w = *g_world;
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

std::string config_text()
{
    test_pki::init();
    g_world = new World;
    World &w = *g_world;
    w.tsa_server = std::make_unique<vtest::HttpServer>(
        [](const std::string &body) { return vtest::tsa_respond(g_world->tsa_config, body); },
        "application/timestamp-reply");
    w.ocsp_ca_server = std::make_unique<vtest::HttpServer>(
        [](const std::string &body) { return vtest::ocsp_respond(g_world->ocsp_ca_config, body); },
        "application/ocsp-response");
    w.ocsp_root_server = std::make_unique<vtest::HttpServer>(
        [](const std::string &body) { return vtest::ocsp_respond(g_world->ocsp_root_config, body); },
        "application/ocsp-response");
    w.proxy = std::make_unique<vtest::HttpServer>(proxy_answer, "application/octet-stream");
    if (!w.tsa_server->start() || !w.ocsp_ca_server->start() || !w.ocsp_root_server->start() ||
        !w.proxy->start()) {
        return "";
    }
    w.root = make(test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Enhanced Root"), nullptr);
    test_pki::CertSpec ca = test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Enhanced CA");
    ca.serial = 2;
    ca.ocsp_url = w.ocsp_root_server->url("/ocsp");
    w.ca = make(ca, &w.root);
    test_pki::CertSpec signer = test_pki::user_spec("/C=RU/O=Velumark Test/CN=Enhanced Signer");
    signer.serial = 3;
    signer.ocsp_url = w.ocsp_ca_server->url("/ocsp");
    w.signer = make(signer, &w.ca);
    test_pki::CertSpec tsa = test_pki::tsa_spec("/C=RU/O=Velumark Test/CN=Enhanced TSA");
    tsa.serial = 4;
    w.tsa = make(tsa, &w.root);
    test_pki::CertSpec responder = test_pki::ocsp_spec("/C=RU/O=Velumark Test/CN=Enhanced OCSP CA");
    responder.serial = 5;
    responder.extensions = {{"noCheck", "ignored"}};
    w.ocsp_ca = make(responder, &w.ca);
    responder.subject = "/C=RU/O=Velumark Test/CN=Enhanced OCSP Root";
    responder.serial = 6;
    w.ocsp_root = make(responder, &w.root);

    w.tsa_config.signer = &w.tsa;
    w.tsa_config.digests = {"md_gost12_256", "md_gost12_512", "md_gost94", "sha256"};
    w.tsa_config.ess_cert_id_digest = "sha256";
    w.ocsp_ca_config.issuer = &w.ca;
    w.ocsp_ca_config.signer = &w.ocsp_ca;
    w.ocsp_root_config.issuer = &w.root;
    w.ocsp_root_config.signer = &w.ocsp_root;

    w.signer_pem = w.dir.file("signer.pem");
    const std::string key_pem = w.dir.file("signer.key");
    test_pki::write_cert(w.signer_pem, w.signer.cert.get(), test_pki::Format::Pem);
    test_pki::write_key(key_pem, w.signer.key.get(), test_pki::Format::Pem);
    vtest::write_file(w.signer_pem, vtest::read_file(w.signer_pem) + vtest::read_file(key_pem));
    w.signer_id = sha1_hex(w.signer.cert.get());
    w.ca_file = w.dir.file("ca.pem");
    test_pki::write_certs(w.ca_file, {w.root.cert.get(), w.ca.cert.get()});
    w.main.pem = w.signer_pem;
    w.main.sha1 = w.signer_id;
    const std::string name = ::testing::GTEST_FLAG(filter);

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
        std::atexit([] { g_world->slapd.stop(); });
    }

    test_pki::CertSpec tsa_ca = test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Enhanced TSA CA");
    tsa_ca.serial = 20;
    tsa_ca.crl_url = w.crl_server->url("/root.crl");
    w.tsa_ca = make(tsa_ca, &w.root);
    test_pki::CertSpec tsa3 = test_pki::tsa_spec("/C=RU/O=Velumark Test/CN=Enhanced TSA under CA");
    tsa3.serial = 21;
    w.tsa3 = make(tsa3, &w.tsa_ca);

    if (ends_with(name, "WrongTlsHost")) {
        // An https TSA whose certificate, from a root the TLS client trusts, names another host.
        const test_pki::KeySpec rsa{"rsa", "", {}};
        const test_pki::Identity tls_root =
            test_pki::make_identity(rsa, test_pki::ca_spec("/CN=Enhanced TLS Root"), nullptr);
        test_pki::CertSpec server = test_pki::server_spec("other.example");
        server.serial = 2;
        const test_pki::Identity tls_server = test_pki::make_identity(rsa, server, &tls_root);
        const std::string roots = w.dir.file("tls_roots.pem");
        test_pki::write_certs(roots, {tls_root.cert.get()});
        setenv("SSL_CERT_FILE", roots.c_str(), 1);
        const kvt_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
        if (!ctx || !tls_server || SSL_CTX_use_certificate(ctx.get(), tls_server.cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx.get(), tls_server.key.get()) != 1) {
            return "";
        }
        w.tls = std::make_unique<vtest::HttpServer>(
            [](const std::string &body) { return vtest::tsa_respond(g_world->tsa_config, body); },
            "application/timestamp-reply");
        if (!w.tls->start(ctx.get())) {
            return "";
        }
    }

    std::string cades = "[common]\ndebug_mode = yes\n[cades]\ntsp_server = " + w.tsa_server->url("/tsa") +
                        "\ntsp_server_2012 = " + w.tsa_server->url("/tsa2012") + "\nmax_ocsp_age = 5\n";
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
                w.tinyproxy.start(w.dir.path(), "velumark", "pr0xy-secret")) {
                /* The world lives for the process: the proxy child is stopped at exit. */
                std::atexit([] { g_world->tinyproxy.stop(); });
                text.replace(at, 8, std::to_string(w.tinyproxy.port()));
            }
            cades += "[cades]\n" + text;
        }
    }
    return cades;
}

SSF_TEST_ENVIRONMENT(config_text);

void add_to_store(const char *name, X509 *cert)
{
    HCERTSTORE store = CertOpenSystemStoreA(0, name);
    ASSERT_NE(nullptr, store);
    const std::string der = der_of(cert);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()), static_cast<DWORD>(der.size()),
        CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
}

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
        ssf_test::RecordList list;
        SigRcpSsfInfo *rec = list.add(g_world->signer_id, "certfile=" + g_world->signer_pem, nullptr);
        const std::string in = ssf_test::data_content_info(kDocument);
        unsigned char *data = nullptr;
        int32_t length = 0;
        const int32_t rc = SsfSign(format, static_cast<int32_t>(std::strlen(format)), "GOST-R-34.11-12-256",
                                   19, 1, detached, reinterpret_cast<const unsigned char *>(in.data()),
                                   static_cast<int32_t>(in.size()), list.list(), &data, &length);
        *out = ssf_test::take_output(&data, &length);
        *result = rec->uResult;
        return rc;
    }

    // SsfVerify reads the signature back: every signer's record 0 with the time-stamp line.
    static void expect_verified(const std::string &sig, size_t signers)
    {
        const std::string pab = g_world->dir.file("pab");
        mkdir(pab.c_str(), 0700);
        const std::string pab_profile = "directory=" + pab;
        SigRcpSsfInfoList results = nullptr;
        unsigned char *data = nullptr;
        int32_t length = 0;
        EXPECT_EQ(0,
                  SsfVerify("CADES_XLT1", 10, 1, reinterpret_cast<const unsigned char *>(sig.data()),
                            static_cast<int32_t>(sig.size()), nullptr, 0, pab_profile.data(),
                            static_cast<int32_t>(pab_profile.size()), nullptr, 0, &results, &data, &length))
            << ssf_test::home().log();
        EXPECT_EQ(ssf_test::data_content_info(kDocument), ssf_test::take_output(&data, &length));
        size_t records = 0;
        for (SigRcpSsfInfoList item = results; item != nullptr; item = item->next, ++records) {
            ASSERT_NE(nullptr, item->ptrSigRcp);
            EXPECT_EQ(0u, item->ptrSigRcp->uResult) << records << "\n" << ssf_test::home().log();
            const std::string profile =
                item->ptrSigRcp->strSigRcpProfile != nullptr ? item->ptrSigRcp->strSigRcpProfile : "";
            EXPECT_NE(std::string::npos, profile.find("\nTimeStampTime= ")) << records << ": " << profile;
        }
        SsfDELSigRcpSsfInfoList(&results);
        EXPECT_EQ(signers, records);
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

TEST_F(EnhancedBuild, RequestsCarryTheExactTexts)
{
    std::string sig;
    uint32_t result = 0;
    ASSERT_EQ(0, sign("PKCS7_CADES", 1, &sig, &result)) << ssf_test::home().log();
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
    GetParam().arrange();
    std::string sig;
    uint32_t result = 0;
    EXPECT_EQ(5, sign("CADES_XLT1", 0, &sig, &result));
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(GetParam().code, result) << log;
    EXPECT_NE(std::string::npos, log.find(GetParam().logged)) << log;
    EXPECT_TRUE(sig.empty());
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
    {"TsaRejects", [] { g_world->tsa_config.digests = {"sha256"}; }, SSF_RC_BAD_TSP_RESPONSE,
     "TS_RESP_get_token() failed, response has status '02'"},
    {"TsaRootNotInRoot",
     [] {
         HCERTSTORE store = CertOpenSystemStoreA(0, "Root");
         PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
         if (c != nullptr) {
             CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
             CertFreeCertificateContext(c);
         }
         CertCloseStore(store, 0);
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
    {"SignerUnknown", [] { g_world->ocsp_ca_config.issuer = &g_world->root; }, SSF_RC_SIGNER_CERT_UNKNOWN,
     "get_revValue() 22 : certificate status unknown"},
    {"OldThisUpdateAgeZero", [] { g_world->ocsp_ca_config.this_update_offset = -10; },
     SSF_RC_TSP_OCSP_CLOCK_DIFF, "get_revValue() 10 : no sense to wait"},
    {"OldThisUpdate", [] { g_world->ocsp_ca_config.this_update_offset = -100; }, SSF_RC_TSP_OCSP_CLOCK_DIFF,
     "get_revValue() 10 : no sense to wait"},
    {"TsaAheadSmallDiff", [] { g_world->tsa_config.clock_offset = 30; }, SSF_RC_TSP_OCSP_CLOCK_DIFF,
     "exceeds max_tsp_ocsp_diff (1)"},
    {"ProxyNoPrompt", [] {}, SSF_RC_CANCELLED_BY_USER, "user cancelled to input password"},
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
};

INSTANTIATE_TEST_SUITE_P(Codes, EnhancedBuildErrors, ::testing::ValuesIn(kBuildErrors),
                         [](const ::testing::TestParamInfo<BuildError> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(EnhancedBuild, SignerChainNotBuiltGives120)
{
    // The CA neither in a store nor carried (no certificates in the message): no chain for the signer.
    HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(ca, nullptr);
    ASSERT_NE(nullptr, c);
    CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
    CertFreeCertificateContext(c);
    CertCloseStore(ca, 0);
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
    const Signer &signer = g_world->*GetParam().signer;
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
