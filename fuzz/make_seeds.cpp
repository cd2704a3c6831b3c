// Writes the seed corpora of the fuzz targets, made by the fixture generator at run time:
//   make_seeds <dir>   one folder per target under <dir>
// The toolkit's develope target opens its inputs with one recipient key pair, kept in the folder
// VELUMARK_FUZZ_KEYS names (made there once, reused by later runs so that grown corpora stay
// addressed to it); its seeds are envelopes for that recipient.
#include "ssf.h"
#include "ssf_fuzz_env.h"
#include "test_pki.h"
#include "test_responders.h"

#include "base/kvt_ptr.h"

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

bool write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return (f != nullptr && std::fclose(f) == 0) && ok;
}

template <typename T> std::string der(T *obj, int (*i2d)(const T *, unsigned char **))
{
    unsigned char *out = nullptr;
    const int len = obj != nullptr ? i2d(obj, &out) : -1;
    const kvt_mem_ptr<> owner(out);
    return len > 0 ? std::string(reinterpret_cast<char *>(out), static_cast<size_t>(len)) : std::string();
}

struct Seeds {
    std::string dir;
    int failures = 0;
    void add(const std::string &target, const std::string &name, const std::string &bytes)
    {
        const std::string folder = dir + "/" + target;
        mkdir(folder.c_str(), 0755);
        if (bytes.empty() || !write_file(folder + "/" + name, bytes)) {
            std::fprintf(stderr, "make_seeds: no seed %s/%s\n", target.c_str(), name.c_str());
            failures++;
        }
    }
};

// The key transport of a 32-byte key to recipient, as the engine's encrypt slot makes it.
std::string key_transport(EVP_PKEY *recipient)
{
    const unsigned char cek[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(recipient, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek, sizeof cek) <= 0) {
        return {};
    }
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len, cek, sizeof cek) <=
        0) {
        return {};
    }
    out.resize(len);
    return out;
}

std::string file_bytes(const std::string &path)
{
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            bytes.append(buf, n);
        }
        std::fclose(f);
    }
    return bytes;
}

// The certificate's SHA1 ID (20 lower-case hex pairs separated by blanks).
std::string sha1_id(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &len) != 1) {
        return {};
    }
    std::string id;
    char pair[4];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", md[i]);
        id += pair;
    }
    return id;
}

std::string take_output(unsigned char **data, int32_t *length)
{
    std::string out = *data != nullptr && *length > 0
                          ? std::string(reinterpret_cast<char *>(*data), static_cast<size_t>(*length))
                          : std::string();
    SsfDELOctetString(data, length);
    return out;
}

// A PKCS#7 data ContentInfo holding text, the input form of SsfSign and SsfEnvelope.
std::string data_content_info(const std::string &text)
{
    const kvt_ptr<PKCS7> p7(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_data) != 1 ||
        ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char *>(text.data()),
                              static_cast<int>(text.size())) != 1) {
        return {};
    }
    return der<PKCS7>(p7.get(), i2d_PKCS7);
}

// A record for SsfNEWSigRcpSsfInfo's list; null on failure.
SigRcpSsfInfoList one_record_list(const std::string &id, const std::string &profile)
{
    SigRcpSsfInfo *rec = nullptr;
    SigRcpSsfInfoList list = nullptr;
    if (SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0,
                            profile.empty() ? nullptr : profile.data(), static_cast<int32_t>(profile.size()),
                            nullptr, 0, 28, &rec) != 0 ||
        SsfINSSigRcpSsfInfo(rec, &list) != 0) {
        SsfDELSigRcpSsfInfo(&rec);
        return nullptr;
    }
    return list;
}

// The recipient pair of the develope target in keys: reused when present, made otherwise.
bool recipient_pair(const std::string &keys, test_pki::CertPtr *cert)
{
    mkdir(keys.c_str(), 0700);
    mkdir((keys + "/pab").c_str(), 0700);
    *cert = test_pki::read_cert(keys + "/recipient.pem");
    if (*cert && test_pki::read_key(keys + "/recipient.key")) {
        return true;
    }
    const test_pki::Identity id = test_pki::make_identity({"gost2012_256", "A", {}},
                                                          test_pki::user_spec("/CN=Fuzz recipient"), nullptr);
    if (!id || !test_pki::write_cert(keys + "/recipient.pem", id.cert.get(), test_pki::Format::Pem) ||
        !test_pki::write_key(keys + "/recipient.key", id.key.get(), test_pki::Format::Pem) ||
        !test_pki::write_cert(keys + "/pab/recipient.pem", id.cert.get(), test_pki::Format::Pem)) {
        return false;
    }
    *cert = test_pki::read_cert(keys + "/recipient.pem");
    return static_cast<bool>(*cert);
}

// The toolkit's seeds: configuration files, signed data made by SsfSign and envelopes made by
// SsfEnvelope.
void add_toolkit_seeds(Seeds &seeds)
{
    seeds.add("ssf_config", "every_key",
              "[common]\ndebug_mode = no\nwrite_log = yes\ncert_check_options = check_chain check_crl\n"
              "crl_protocols = http;ldap;file\nuse_func_mutex = yes\nuse_heapdump = no\nuse_csp_crypto = no\n"
              "default_password = secret\npassword_caching = yes\nserver_encoding = CP1251\n"
              "default_verify_name = CN=Someone\nverify_use_signing_time = yes\nverify_use_sha1_id = yes\n"
              "use_profile_timestamp = no\nuse_profile_password_encryption = yes\n"
              "password_encryption_key = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
              "[cades]\ntsp_server = http://127.0.0.1:3180/tsp\ntsp_server_2012 = http://127.0.0.1:3181/\n"
              "ocsp_server = http://127.0.0.1:3182/ocsp\nmax_tsp_ocsp_diff = 120\nmax_ocsp_age = 3600\n"
              "default_crl_url = http://127.0.0.1/a.crl\ndefault_crl_url_2012 = file:///tmp/b.crl\n"
              "use_only_default_crl_url = yes\ndisable_ocsp_issuer_check = no\ndisable_cades_crl_using = no\n"
              "[proxy]\nproxy_url = http://[::1]:3128/\nproxy_login_pwd = user:pass\n"
              "[dorel]\ndorel_urls = http://127.0.0.1:8080/ws;https://localhost/ws\ndorel_login = login\n"
              "dorel_password = \"pa;ss#word\"\ndorel_namespace = http://ws.dorel/\n");
    seeds.add("ssf_config", "odd_values",
              "; comment\n[COMMON]\nDebug_Mode = \"yes\" ; trailing\nmax_tsp_ocsp_diff = 99999999999\n"
              "cert_check_options = check_chainX\n[cades]\nmax_ocsp_age = -1\n[proxy]\n"
              "proxy_url = host:port/path\n[dorel]\ndorel_urls = ;;\n");

    const char *keys_env = std::getenv("VELUMARK_FUZZ_KEYS");
    if (keys_env == nullptr) {
        std::fprintf(stderr,
                     "make_seeds: VELUMARK_FUZZ_KEYS is not set: no toolkit sign and envelope seeds\n");
        seeds.failures++;
        return;
    }
    const std::string keys = keys_env;
    test_pki::CertPtr recipient;
    if (!recipient_pair(keys, &recipient)) {
        std::fprintf(stderr, "make_seeds: no recipient pair in %s\n", keys.c_str());
        seeds.failures++;
        return;
    }
    ssf_fuzz::setup("/dev/null");

    const std::string document = data_content_info("Velumark fuzz document\n");
    const std::string profile = "certfile=" + keys + "/recipient.pem,keyfile=" + keys + "/recipient.key";
    const std::string id = sha1_id(recipient.get());
    for (const auto &[name, hash] :
         {std::pair<const char *, const char *>{"gost12_256", "GOST-R-34.11-12-256"},
          {"gost94", "GOST-R-34.11-94"},
          {"sha1", "SHA1"}}) {
        SigRcpSsfInfoList signers = one_record_list(id, profile);
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        const int32_t rc = SsfSign("PKCS7", 5, hash, static_cast<int32_t>(std::strlen(hash)), 1, 0,
                                   reinterpret_cast<const unsigned char *>(document.data()),
                                   static_cast<int32_t>(document.size()), signers, &out, &out_len);
        SsfDELSigRcpSsfInfoList(&signers);
        const std::string sig = take_output(&out, &out_len);
        seeds.add("ssf_verify", name, rc == 0 ? sig : std::string());
    }

    const std::string pab = "directory=" + keys + "/pab";
    for (const auto &[name, text] :
         {std::pair<const char *, std::string>{"short", "x"}, {"long", std::string(3000, 'v')}}) {
        const std::string in = data_content_info(text);
        SigRcpSsfInfoList recipients = one_record_list(id, "");
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        const int32_t rc =
            SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, reinterpret_cast<const unsigned char *>(in.data()),
                        static_cast<int32_t>(in.size()), pab.data(), static_cast<int32_t>(pab.size()),
                        nullptr, 0, recipients, &out, &out_len);
        SsfDELSigRcpSsfInfoList(&recipients);
        const std::string env = take_output(&out, &out_len);
        seeds.add("ssf_develope", name, rc == 0 ? env : std::string());
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    test_pki::init();
    Seeds seeds{argv[1]};
    mkdir(seeds.dir.c_str(), 0755);

    struct KeyKind {
        const char *name;
        const char *type;
        const char *paramset;
    };
    const KeyKind kinds[] = {{"2001", "gost2001", "A"},
                             {"256a", "gost2012_256", "A"},
                             {"256tc26a", "gost2012_256", "1.2.643.7.1.2.1.1.1"},
                             {"512a", "gost2012_512", "A"},
                             {"512c", "gost2012_512", "1.2.643.7.1.2.1.2.3"}};
    const test_pki::Identity ca =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=Fuzz CA"), nullptr);
    for (const KeyKind &k : kinds) {
        test_pki::KeySpec spec;
        spec.type = k.type;
        spec.paramset = k.paramset;
        const test_pki::KeyPtr key = test_pki::make_key(spec);
        const kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(key ? EVP_PKEY2PKCS8(key.get()) : nullptr);
        seeds.add("gost_pkcs8", k.name, der<PKCS8_PRIV_KEY_INFO>(p8.get(), i2d_PKCS8_PRIV_KEY_INFO));
        seeds.add("gost_spki", k.name, der<EVP_PKEY>(key.get(), i2d_PUBKEY));
        seeds.add("keyx_ber", k.name, key ? key_transport(key.get()) : std::string());
    }

    // PKCS#12 with both MAC schemes, password "fuzz".
    const test_pki::Identity user =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Fuzz user"), &ca);
    const std::string p12_path = seeds.dir + "/.p12";
    for (const auto scheme : {test_pki::MacScheme::Rfc7292, test_pki::MacScheme::Tc26}) {
        test_pki::P12Spec spec;
        spec.password = "fuzz";
        spec.key_pbe = "gost89";
        spec.cert_pbe = "none";
        spec.mac_digest = "md_gost12_256";
        spec.mac_scheme = scheme;
        spec.iterations = 1;
        const bool ok = user && test_pki::write_pkcs12(p12_path, user, {ca.cert.get()}, spec);
        seeds.add("pkcs12", scheme == test_pki::MacScheme::Tc26 ? "tc26" : "rfc7292",
                  ok ? file_bytes(p12_path) : std::string());
    }
    std::remove(p12_path.c_str());

    // A time-stamp token and an OCSP response from the test responders.
    const test_pki::Identity tsa =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::tsa_spec("/CN=Fuzz TSA"), &ca);
    vtest::TsaConfig tsa_config;
    tsa_config.signer = &tsa;
    tsa_config.chain = {ca.cert.get()};
    tsa_config.digests = {"md_gost12_256"};
    const kvt_ptr<TS_REQ> req(TS_REQ_new());
    const kvt_ptr<TS_MSG_IMPRINT> imprint(TS_MSG_IMPRINT_new());
    const kvt_ptr<X509_ALGOR> algo(X509_ALGOR_new());
    const unsigned char digest[32] = {0};
    std::string token;
    if (req && imprint && algo && TS_REQ_set_version(req.get(), 1) &&
        X509_ALGOR_set0(algo.get(), OBJ_txt2obj("1.2.643.7.1.1.2.2", 1), V_ASN1_NULL, nullptr) &&
        TS_MSG_IMPRINT_set_algo(imprint.get(), algo.get()) &&
        TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char *>(digest), sizeof digest) &&
        TS_REQ_set_msg_imprint(req.get(), imprint.get()) && TS_REQ_set_cert_req(req.get(), 1)) {
        const std::string resp_der = vtest::tsa_respond(tsa_config, der<TS_REQ>(req.get(), i2d_TS_REQ));
        const unsigned char *p = reinterpret_cast<const unsigned char *>(resp_der.data());
        const kvt_ptr<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(resp_der.size())));
        token = resp ? der<PKCS7>(TS_RESP_get_token(resp.get()), i2d_PKCS7) : std::string();
    }
    seeds.add("stampctl_reply", "token", token);

    const test_pki::Identity responder =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ocsp_spec("/CN=Fuzz OCSP"), &ca);
    vtest::OcspConfig ocsp_config;
    ocsp_config.issuer = &ca;
    ocsp_config.signer = &responder;
    ocsp_config.revoked = {{7, 1}};
    std::string ocsp;
    const kvt_ptr<OCSP_REQUEST> oreq(OCSP_REQUEST_new());
    OCSP_CERTID *id =
        user ? OCSP_cert_to_id(EVP_get_digestbyname("md_gost12_256"), user.cert.get(), ca.cert.get())
             : nullptr;
    if (oreq && id != nullptr && OCSP_request_add0_id(oreq.get(), id) != nullptr) {
        ocsp = vtest::ocsp_respond(ocsp_config, der<OCSP_REQUEST>(oreq.get(), i2d_OCSP_REQUEST));
    } else {
        OCSP_CERTID_free(id);
    }
    seeds.add("statusctl_reply", "response", ocsp);
    seeds.add("dorel_reply", "plain",
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 44\r\n\r\n"
              "<certs><pkcs>MIIB&#13;\nMIIC&#13;\n</pkcs></certs>");
    seeds.add("dorel_reply", "chunked",
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;x=y\r\n<fingerprint>0123\r\n"
              "3\r\n</f\r\n0\r\nTrailer: 1\r\n\r\n");
    seeds.add("dorel_reply", "status500", "HTTP/1.1 500 Internal Server Error\r\n\r\n");
    add_toolkit_seeds(seeds);
    return seeds.failures == 0 ? 0 : 1;
}
