// Writes the seed corpora of the fuzz targets, made by the fixture generator at run time:
//   make_seeds <dir>   one folder per target under <dir>
#include "test_pki.h"
#include "test_responders.h"

#include "kvt_ptr.h"

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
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
    return seeds.failures == 0 ? 0 : 1;
}
