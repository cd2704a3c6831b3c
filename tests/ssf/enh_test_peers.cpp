/*
 * Builds the PKI and servers that the enhanced-signature tests sign against, and wraps signing and
 * verifying through the toolkit. Peers::start first starts three HTTP servers, one TSA and two
 * OCSP responders, whose handlers read the configurations stored in the same Peers object. It then
 * makes the identities, so that the CA, signer and optionally TSA certificates can carry the
 * responders' URLs. Last, it points those configurations at the identities. The free helpers turn
 * certificates into DER, SHA-1 hex, store entries and combined PEM files for the toolkit's
 * profiles.
 */
#include "enh_test_peers.h"

#include <gtest/gtest.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <sys/stat.h>

#include <cstring>

namespace enh_test
{

std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    // When i2d_X509 returns a negative count the length becomes 0, so the result is an empty
    // string instead of a string built with a negative size.
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    // der started as nullptr, so i2d_X509 allocated it and it must be released with OPENSSL_free.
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
        // Each digest byte gives its high nibble first, so 0xa5 becomes "a5"; a 20-byte SHA-1
        // gives 40 digits.
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0f]);
    }
    return out;
}

test_pki::Identity make(const test_pki::CertSpec &spec, const test_pki::Identity *issuer)
{
    return test_pki::make_identity(test_pki::KeySpec{"gost2012_256", "A", {}}, spec, issuer);
}

void add_to_store(const char *name, X509 *cert)
{
    capi::StoreOwner store(CertOpenSystemStoreA(0, name));
    ASSERT_NE(nullptr, store.store);
    const std::string der = der_of(cert);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(
        store.store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    // ASSERT_NE returns from this void function when the store cannot be opened, so the add is
    // skipped and no store needs closing on that path.
    store.reset();
}

std::string write_identity_pem(const vtest::TempDir &dir, const std::string &name,
                               const test_pki::Identity &id)
{
    const std::string pem = dir.file(name + ".pem");
    const std::string key_pem = dir.file(name + ".key");
    test_pki::write_cert(pem, id.cert.get(), test_pki::Format::Pem);
    test_pki::write_key(key_pem, id.key.get(), test_pki::Format::Pem);
    // The certificate file is rewritten with the key appended, so the returned .pem holds the
    // certificate followed by the key; the separate .key file stays in dir.
    vtest::write_file(pem, vtest::read_file(pem) + vtest::read_file(key_pem));
    return pem;
}

bool Peers::start(const PeerOptions &options)
{
    tsa_server = std::make_unique<vtest::HttpServer>(
        [this](const std::string &body) { return vtest::tsa_respond(tsa_config, body); },
        "application/timestamp-reply");
    ocsp_ca_server = std::make_unique<vtest::HttpServer>(
        [this](const std::string &body) { return vtest::ocsp_respond(ocsp_ca_config, body); },
        "application/ocsp-response");
    ocsp_root_server = std::make_unique<vtest::HttpServer>(
        [this](const std::string &body) { return vtest::ocsp_respond(ocsp_root_config, body); },
        "application/ocsp-response");
    // The checks short-circuit: the first server that cannot listen makes start return false
    // before any identity is made.
    if (!tsa_server->start(options.tls) || !ocsp_ca_server->start(options.tls) ||
        !ocsp_root_server->start(options.tls)) {
        return false;
    }
    // Every subject shares this prefix, so options.name = "Enhanced" gives names such as
    // ".../CN=Enhanced Root".
    const std::string prefix = "/C=RU/O=Velumark Test/CN=" + options.name;
    root = make(test_pki::ca_spec(prefix + " Root"), nullptr);
    test_pki::CertSpec ca_cert = test_pki::ca_spec(prefix + " CA");
    ca_cert.serial = 2;
    ca_cert.ocsp_url = ocsp_root_server->url("/ocsp");
    ca = make(ca_cert, &root);
    test_pki::CertSpec signer_cert = test_pki::user_spec(prefix + " Signer");
    signer_cert.serial = 3;
    signer_cert.ocsp_url = ocsp_ca_server->url("/ocsp");
    signer = make(signer_cert, &ca);
    test_pki::CertSpec tsa_cert = test_pki::tsa_spec(prefix + " TSA");
    tsa_cert.serial = 4;
    if (options.tsa_names_root_ocsp) {
        tsa_cert.ocsp_url = ocsp_root_server->url("/ocsp");
    }
    tsa = make(tsa_cert, &root);
    test_pki::CertSpec responder = test_pki::ocsp_spec(prefix + " OCSP CA");
    responder.serial = 5;
    // The same spec is reused for the root's responder below with only subject and serial changed,
    // so both responder certificates carry noCheck.
    responder.extensions = {{"noCheck", "ignored"}};
    ocsp_ca = make(responder, &ca);
    responder.subject = prefix + " OCSP Root";
    responder.serial = 6;
    ocsp_root = make(responder, &root);

    // The configurations keep pointers to members of this object, which is why Peers cannot be
    // copied.
    tsa_config.signer = &tsa;
    tsa_config.digests = options.digests;
    tsa_config.ess_cert_id_digest = "sha256";
    ocsp_ca_config.issuer = &ca;
    ocsp_ca_config.signer = &ocsp_ca;
    ocsp_root_config.issuer = &root;
    ocsp_root_config.signer = &ocsp_root;

    signer_pem = write_identity_pem(dir, "signer", signer);
    signer_id = sha1_hex(signer.cert.get());
    return true;
}

std::string Peers::config() const
{
    return "[common]\ndebug_mode = yes\n[cades]\ntsp_server = " + tsa_server->url("/tsa") +
           "\ntsp_server_2012 = " + tsa_server->url("/tsa2012") + "\nmax_ocsp_age = 5\n";
}

Signed sign(const char *format, unsigned char detached, const std::string &signer_id,
            const std::string &signer_pem, const std::string &document)
{
    ssf_test::RecordList list;
    SigRcpSsfInfo *rec = list.add(signer_id, "certfile=" + signer_pem, nullptr);
    const std::string in = ssf_test::data_content_info(document);
    unsigned char *data = nullptr;
    int32_t length = 0;
    Signed out;
    // 19 is the length of the digest name, and 1 asks for the certificates to be included.
    out.rc = SsfSign(format, static_cast<int32_t>(std::strlen(format)), "GOST-R-34.11-12-256", 19, 1,
                     detached, reinterpret_cast<const unsigned char *>(in.data()),
                     static_cast<int32_t>(in.size()), list.list(), &data, &length);
    out.der = ssf_test::take_output(&data, &length);
    // rec points into list, which lives until return, so the signer's uResult is read after
    // SsfSign has filled it.
    out.result = rec->uResult;
    return out;
}

Verified verify(const std::string &der)
{
    const std::string pab = ssf_test::home().file("pab");
    // The result is ignored, so an address book directory that already exists is simply reused.
    mkdir(pab.c_str(), 0700);
    const std::string pab_profile = "directory=" + pab;
    SigRcpSsfInfoList results = nullptr;
    unsigned char *data = nullptr;
    int32_t length = 0;
    Verified out;
    out.rc = SsfVerify("CADES_XLT1", 10, 1, reinterpret_cast<const unsigned char *>(der.data()),
                       static_cast<int32_t>(der.size()), nullptr, 0, pab_profile.data(),
                       static_cast<int32_t>(pab_profile.size()), nullptr, 0, &results, &data, &length);
    out.content = ssf_test::take_output(&data, &length);
    // Each list item yields one Record; an item without ptrSigRcp keeps result 0 and an empty
    // profile.
    for (SigRcpSsfInfoList item = results; item != nullptr; item = item->next) {
        Verified::Record r;
        if (item->ptrSigRcp != nullptr) {
            r.result = item->ptrSigRcp->uResult;
            r.profile = item->ptrSigRcp->strSigRcpProfile != nullptr ? item->ptrSigRcp->strSigRcpProfile : "";
        }
        out.records.push_back(r);
    }
    // The profile strings were copied into records, so the toolkit's list can be freed before
    // returning.
    SsfDELSigRcpSsfInfoList(&results);
    return out;
}

} // namespace enh_test
