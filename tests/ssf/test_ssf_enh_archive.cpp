// Archive time stamps added to enhanced signatures: a CADES_XLT1 signature built through SsfSign
// against a time-stamp authority and OCSP responders on 127.0.0.1 gets one or three archive time
// stamps from add_archival_timestamp, and SsfVerify then checks them (newest first) and prints
// their times; bytes changed after stamping make the archive check fail. A root CA in the provider
// layer's "Root" store, a CA under it, a GOST R 34.10-2012 signer under the CA; the TSA is issued
// by the root and names the root's OCSP responder, as an archive stamp needs its own evidence.
#include "ssf_test_env.h"

#include "pk7_enh_build.h"
#include "pk7_enh_sig.h"
#include "pk7_enh_verify.h"
#include "test_http_server.h"
#include "test_responders.h"

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <wincrypt/wincrypt.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

const std::string kDocument = "Velumark archived document\n\x01\x02\x00 binary tail";

struct World {
    vtest::TempDir dir;
    test_pki::Identity root, ca, signer, tsa, ocsp_ca, ocsp_root;
    vtest::TsaConfig tsa_config;
    vtest::OcspConfig ocsp_ca_config, ocsp_root_config;
    std::unique_ptr<vtest::HttpServer> tsa_server, ocsp_ca_server, ocsp_root_server;
    std::string signer_pem; // certificate and key
    std::string signer_id;  // SHA-1 of the certificate, 40 hex digits
};

World *g_world = nullptr;

std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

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

test_pki::Identity make(const test_pki::CertSpec &spec, const test_pki::Identity *issuer)
{
    return test_pki::make_identity(test_pki::KeySpec{"gost2012_256", "A", {}}, spec, issuer);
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
    if (!w.tsa_server->start() || !w.ocsp_ca_server->start() || !w.ocsp_root_server->start()) {
        return "";
    }
    w.root = make(test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Archive Root"), nullptr);
    test_pki::CertSpec ca = test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Archive CA");
    ca.serial = 2;
    ca.ocsp_url = w.ocsp_root_server->url("/ocsp");
    w.ca = make(ca, &w.root);
    test_pki::CertSpec signer = test_pki::user_spec("/C=RU/O=Velumark Test/CN=Archive Signer");
    signer.serial = 3;
    signer.ocsp_url = w.ocsp_ca_server->url("/ocsp");
    w.signer = make(signer, &w.ca);
    test_pki::CertSpec tsa = test_pki::tsa_spec("/C=RU/O=Velumark Test/CN=Archive TSA");
    tsa.serial = 4;
    tsa.ocsp_url = w.ocsp_root_server->url("/ocsp");
    w.tsa = make(tsa, &w.root);
    test_pki::CertSpec responder = test_pki::ocsp_spec("/C=RU/O=Velumark Test/CN=Archive OCSP CA");
    responder.serial = 5;
    responder.extensions = {{"noCheck", "ignored"}};
    w.ocsp_ca = make(responder, &w.ca);
    responder.subject = "/C=RU/O=Velumark Test/CN=Archive OCSP Root";
    responder.serial = 6;
    w.ocsp_root = make(responder, &w.root);

    w.tsa_config.signer = &w.tsa;
    w.tsa_config.digests = {"md_gost12_256", "md_gost94"};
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
    return "[common]\ndebug_mode = yes\n[cades]\ntsp_server = " + w.tsa_server->url("/tsa") +
           "\ntsp_server_2012 = " + w.tsa_server->url("/tsa2012") + "\nmax_ocsp_age = 5\n";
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

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class EnhancedArchive : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_world);
        add_to_store("Root", g_world->root.cert.get());
        add_to_store("CA", g_world->ca.cert.get());
    }

    void TearDown() override { g_world->tsa_config.clock_offset = 0; }

    // An attached CADES_XLT1 signature whose time stamps are `age` seconds old: later archive
    // stamps get distinct, newer genTimes without waiting.
    kvt_ptr<PKCS7> signature(int64_t age)
    {
        g_world->tsa_config.clock_offset = -age;
        ssf_test::RecordList list;
        SigRcpSsfInfo *rec = list.add(g_world->signer_id, "certfile=" + g_world->signer_pem, nullptr);
        const std::string in = ssf_test::data_content_info(kDocument);
        unsigned char *data = nullptr;
        int32_t length = 0;
        const int32_t rc = SsfSign("CADES_XLT1", 10, "GOST-R-34.11-12-256", 19, 1, 0,
                                   reinterpret_cast<const unsigned char *>(in.data()),
                                   static_cast<int32_t>(in.size()), list.list(), &data, &length);
        const std::string der = ssf_test::take_output(&data, &length);
        EXPECT_EQ(0, rc) << ssf_test::home().log();
        EXPECT_EQ(0u, rec->uResult);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
        return kvt_ptr<PKCS7>(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    }

    static PKCS7_SIGNER_INFO *first_si(PKCS7 *p7)
    {
        return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    }

    struct Outcome {
        int32_t rc = -1;
        uint32_t result = 0;
        std::string profile;
    };

    static Outcome verify(PKCS7 *p7)
    {
        unsigned char *der = nullptr;
        const int n = i2d_PKCS7(p7, &der);
        const std::string bytes(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
        OPENSSL_free(der);
        Outcome o;
        SigRcpSsfInfoList results = nullptr;
        unsigned char *data = nullptr;
        int32_t length = 0;
        const std::string pab = ssf_test::home().file("pab");
        mkdir(pab.c_str(), 0700);
        const std::string pab_text = "directory=" + pab;
        o.rc = SsfVerify("CADES_XLT1", 10, 1, reinterpret_cast<const unsigned char *>(bytes.data()),
                         static_cast<int32_t>(bytes.size()), nullptr, 0, pab_text.data(),
                         static_cast<int32_t>(pab_text.size()), nullptr, 0, &results, &data, &length);
        ssf_test::take_output(&data, &length);
        if (results != nullptr && results->ptrSigRcp != nullptr) {
            o.result = results->ptrSigRcp->uResult;
            o.profile = results->ptrSigRcp->strSigRcpProfile;
        }
        SsfDELSigRcpSsfInfoList(&results);
        return o;
    }
};

TEST_F(EnhancedArchive, OneAndThreeStampsVerifyNewestFirstWithTheirTimes)
{
    for (const int stamps : {1, 3}) {
        SCOPED_TRACE(stamps);
        const kvt_ptr<PKCS7> p7 = signature(stamps + 1);
        ASSERT_TRUE(p7);
        for (int i = stamps; i > 0; --i) {
            g_world->tsa_config.clock_offset = 1 - i;
            ASSERT_EQ(0, add_archival_timestamp(p7.get(), nullptr, first_si(p7.get()), nullptr))
                << ssf_test::home().log();
        }
        const kvt_ptr<STACK_OF(PKCS7)> found(get_arch_timestamps(first_si(p7.get())));
        ASSERT_TRUE(found);
        EXPECT_EQ(stamps, sk_PKCS7_num(found.get()));
        const Outcome o = verify(p7.get());
        EXPECT_EQ(0, o.rc) << ssf_test::home().log();
        EXPECT_EQ(0u, o.result) << ssf_test::home().log();
        EXPECT_EQ(static_cast<size_t>(stamps), count_of(o.profile, "ArchiveTimeStampTime= ")) << o.profile;
        EXPECT_EQ(1u, count_of(o.profile, "TimeStampTime= ") - count_of(o.profile, "ArchiveTimeStampTime= "))
            << o.profile;
    }
}

TEST_F(EnhancedArchive, StampNotNewerThanTheLastIsRefused)
{
    const kvt_ptr<PKCS7> p7 = signature(2);
    ASSERT_TRUE(p7);
    g_world->tsa_config.clock_offset = 0;
    ASSERT_EQ(0, add_archival_timestamp(p7.get(), nullptr, first_si(p7.get()), nullptr))
        << ssf_test::home().log();
    g_world->tsa_config.clock_offset = -1;
    EXPECT_EQ(SSF_RC_ARCHIVAL_TIMESTAMP_OLDER,
              add_archival_timestamp(p7.get(), nullptr, first_si(p7.get()), nullptr));
    const kvt_ptr<STACK_OF(PKCS7)> found(get_arch_timestamps(first_si(p7.get())));
    ASSERT_TRUE(found);
    EXPECT_EQ(1, sk_PKCS7_num(found.get()));
}

TEST_F(EnhancedArchive, BytesChangedAfterStampingFailTheArchiveCheck)
{
    // The archive time stamps are checked before the signature: either change gives their code.
    const struct {
        const char *what;
        void (*change)(PKCS7 *);
    } kChanges[] = {
        {"content",
         [](PKCS7 *p7) {
             ASN1_OCTET_STRING *data = p7->d.sign->contents->d.data;
             ASSERT_GT(ASN1_STRING_length(data), 0);
             ASN1_STRING_data(data)[0] ^= 0x01;
         }},
        {"certificates",
         [](PKCS7 *p7) { ASSERT_EQ(1, PKCS7_add_certificate(p7, g_world->ocsp_root.cert.get())); }},
    };
    for (const auto &c : kChanges) {
        SCOPED_TRACE(c.what);
        const kvt_ptr<PKCS7> p7 = signature(1);
        ASSERT_TRUE(p7);
        g_world->tsa_config.clock_offset = 0;
        ASSERT_EQ(0, add_archival_timestamp(p7.get(), nullptr, first_si(p7.get()), nullptr))
            << ssf_test::home().log();
        c.change(p7.get());
        const Outcome o = verify(p7.get());
        EXPECT_EQ(SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP, static_cast<int>(o.result)) << ssf_test::home().log();
    }
}

} // namespace
