// "token=" profiles against the project's soft token module, through the entry points: token keys
// of every GOST type (and RSA) sign attached and detached signatures that SsfVerify and the OpenSSL
// command line verify; a software key of the same type signs between and after them; envelopes
// made by SsfEnvelope and by `openssl cms -encrypt` (parameter sets CryptoPro-A and Z) open with
// the token key, leaving no derived object on the token (the forwarding test module counts); a
// wrong PIN is tried on one token only (25), an unknown id (26), no password (25), no token (23).
#include "ssf_test_env.h"
#include "ssf_token.h"
#include "ssf_keys.h"
#include "ssf_profile.h"

#include "p11_forward.h"
#include "test_openssl_cli.h"

#include <gtest/gtest.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>

namespace
{

using ssf_test::bytes;
using ssf_test::decode;
using ssf_test::encode;
using ssf_test::len;

SSF_TEST_ENVIRONMENT("[common]\ndebug_mode = yes\n");

const char kPin[] = "1234";
const std::string kDocument = "Velumark token document\n\x01\x02\x00 binary tail";

// The forwarding module's controls, through the copy the toolkit's registry loads.
struct Forwarder {
    void *h = dlopen(P11_FORWARD_MODULE, RTLD_NOW | RTLD_LOCAL);
    p11fwd_reset_fn reset = reinterpret_cast<p11fwd_reset_fn>(dlsym(h, "p11fwd_reset"));
    p11fwd_calls_fn calls = reinterpret_cast<p11fwd_calls_fn>(dlsym(h, "p11fwd_calls"));
    p11fwd_count_fn sessions = reinterpret_cast<p11fwd_count_fn>(dlsym(h, "p11fwd_sessions"));
    p11fwd_count_fn objects = reinterpret_cast<p11fwd_count_fn>(dlsym(h, "p11fwd_objects"));
    Forwarder() { reset(); }
    ~Forwarder()
    {
        reset();
        dlclose(h);
    }
};

class TokenProfile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("VELUMARK_P11_FORWARD_TARGET", SOFTTOKEN_MODULE, 1);
        pab_dir_ = dir_.file("pab");
        ASSERT_EQ(0, mkdir(pab_dir_.c_str(), 0700));
        ASSERT_TRUE(
            test_pki::write_cert(pab_dir_ + "/1-root.der", pki_.root().cert.get(), test_pki::Format::Der));
        ASSERT_TRUE(test_pki::write_cert(pab_dir_ + "/2-intermediate.pem", pki_.intermediate().cert.get(),
                                         test_pki::Format::Pem));
        pab_ = "directory=" + pab_dir_;
        add_to_store("Root", pki_.root().cert.get());
        add_to_store("CA", pki_.intermediate().cert.get());
    }

    static void add_to_store(const char *name, X509 *cert)
    {
        capi::StoreOwner store(CertOpenSystemStoreA(0, name));
        ASSERT_NE(nullptr, store.store);
        unsigned char *der = nullptr;
        const int n = i2d_X509(cert, &der);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store.store, X509_ASN_ENCODING, der,
                                                     static_cast<DWORD>(n), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr));
        OPENSSL_free(der);
        store.reset();
    }

    // The token party of a key type (its certificate and key go onto the tokens).
    const ssf_test::Party &token_party(const std::string &type)
    {
        const ssf_test::Party &p = pki_.party("Token " + type, type);
        for (const std::string &name : token_parties_) {
            if (name == p.name) {
                return p;
            }
        }
        token_parties_.push_back(p.name);
        return p;
    }

    // slots token slots, each holding every token party's certificate and key, all with kPin.
    void write_config(int slots)
    {
        std::string import;
        for (const std::string &name : token_parties_) {
            import += (import.empty() ? "" : ", ") + name + ".crt.pem, " + name + ".plainkey.pem";
        }
        std::string conf;
        for (int i = 1; i <= slots; i++) {
            conf += "[slot " + std::to_string(i) + "]\nlabel = Token " + std::to_string(i) +
                    "\nserial = 000" + std::to_string(i) + "\ndir = tokens/t" + std::to_string(i) +
                    "\npin_file = token.pin\nkdf_iter = 1000\nimport = " + import + "\n";
        }
        ASSERT_TRUE(vtest::write_file(dir_.file("token.pin"), std::string(kPin) + "\n"));
        ASSERT_TRUE(vtest::write_file(dir_.file("softtoken.conf"), conf));
        setenv("VELUMARK_SOFTTOKEN_CONF", dir_.file("softtoken.conf").c_str(), 1);
    }

    static std::string token_profile(const char *module = SOFTTOKEN_MODULE)
    {
        return std::string("token=") + module;
    }

    // SsfSign with one record; its uResult and the output.
    int32_t sign(const std::string &id, const std::string &profile, const char *password,
                 unsigned char detached, uint32_t *result, std::string *out = nullptr)
    {
        ssf_test::RecordList list;
        SigRcpSsfInfo *rec = list.add(id, profile, password);
        const std::string in = encode(kDocument);
        unsigned char *data = nullptr;
        int32_t length = 0;
        const int32_t rc = SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, detached, bytes(in), len(in),
                                   list.list(), &data, &length);
        const std::string signed_data = ssf_test::take_output(&data, &length);
        if (out != nullptr) {
            *out = signed_data;
        }
        *result = rec->uResult;
        return rc;
    }

    // SsfVerify of a signature by one signer: the entry point's code and the record's.
    void expect_verifies(const std::string &signed_data, bool detached)
    {
        const std::string content = encode(kDocument);
        SigRcpSsfInfoList results = nullptr;
        unsigned char *data = nullptr;
        int32_t length = 0;
        EXPECT_EQ(0, SsfVerify("PKCS7", 5, 1, bytes(signed_data), len(signed_data),
                               detached ? bytes(content) : nullptr, detached ? len(content) : 0, pab_.data(),
                               len(pab_), nullptr, 0, &results, &data, &length));
        const std::string output = ssf_test::take_output(&data, &length);
        ASSERT_NE(nullptr, results);
        EXPECT_EQ(nullptr, results->next);
        EXPECT_EQ(0u, results->ptrSigRcp->uResult);
        SsfDELSigRcpSsfInfoList(&results);
        if (!detached) {
            EXPECT_EQ(kDocument, decode(output));
        }
    }

    vtest::RunResult openssl(const std::vector<std::string> &args)
    {
        return vtest::run_openssl(OPENSSL_PROGRAM,
                                  vtest::openssl_engine_env(dir_.path(), KVT_GOST_ENGINE_MODULE), args);
    }

    // The command line with the engine "gost" verifies the signature against the test PKI.
    void expect_cli_verifies(const std::string &signed_data, bool detached)
    {
        const std::string sig = dir_.file("cli.sig");
        const std::string content = dir_.file("cli.content");
        const std::string out = dir_.file("cli.out");
        ASSERT_TRUE(vtest::write_file(sig, signed_data));
        ASSERT_TRUE(vtest::write_file(content, kDocument));
        std::vector<std::string> args = {"cms",     "-verify",      "-inform",  "DER", "-in",     sig,
                                         "-CAfile", pki_.ca_file(), "-purpose", "any", "-binary", "-out",
                                         out};
        if (detached) {
            args.insert(args.end(), {"-content", content});
        }
        const vtest::RunResult r = openssl(args);
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(kDocument, vtest::read_file(out));
    }

    int32_t develope(const std::string &enveloped, const std::string &id, const std::string &profile,
                     const char *password, uint32_t *result, std::string *doc)
    {
        ssf_test::Record rec(id, profile, password);
        unsigned char *data = nullptr;
        int32_t length = 0;
        const int32_t rc = SsfDevelope("PKCS7", 5, bytes(enveloped), len(enveloped), rec.rec, &data, &length);
        const std::string wrapped = ssf_test::take_output(&data, &length);
        *result = rec.rec->uResult;
        doc->clear();
        if (rc == 0) {
            *doc = decode(wrapped);
        }
        return rc;
    }

    static size_t count(const std::string &log, const std::string &what)
    {
        size_t n = 0;
        for (const std::string &m : ssf_test::error_messages(log)) {
            n += m.rfind(what, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    vtest::TempDir dir_;
    ssf_test::Pki pki_{dir_.path()};
    std::vector<std::string> token_parties_;
    std::string pab_dir_;
    std::string pab_;
};

// Every signing key type with a token key: attached and detached signatures verify in the toolkit
// and on the command line; a software key of the same type signs before, between and after.
TEST_F(TokenProfile, TokenKeysSignWhatVerifies)
{
    const std::vector<std::string> types = {"gost2012_256", "gost2012_512", "rsa"};
    for (const std::string &type : types) {
        token_party(type);
    }
    write_config(1);
    for (const std::string &type : types) {
        SCOPED_TRACE(type);
        const ssf_test::Party &token = token_party(type);
        const ssf_test::Party &soft = pki_.party("Soft " + type, type);
        const auto software_signs = [&] {
            uint32_t result = 99;
            std::string out;
            EXPECT_EQ(0, sign(soft.sha1id, "pkcs12=" + soft.p12, soft.password.c_str(), 0, &result, &out));
            EXPECT_EQ(0u, result);
            expect_verifies(out, false);
        };
        software_signs();
        for (const bool detached : {false, true}) {
            SCOPED_TRACE(detached ? "detached" : "attached");
            uint32_t result = 99;
            std::string out;
            ASSERT_EQ(0, sign(token.sha1id, token_profile(), kPin, detached ? 1 : 0, &result, &out));
            EXPECT_EQ(0u, result);
            expect_verifies(out, detached);
            expect_cli_verifies(out, detached);
            software_signs();
        }
    }
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(std::string::npos, log.find(kPin + std::string("\n")));
}

// Envelopes for token recipients open with the token key: the toolkit's own (SsfEnvelope) and
// the command line's (param Z for 2012 keys, CryptoPro-A for 2001 keys); the agreement value is
// derived, read and destroyed on the token, so no object stays behind.
TEST_F(TokenProfile, EnvelopesOpenWithTokenKeys)
{
    const std::vector<std::string> types = {"gost2001", "gost2012_256", "gost2012_512", "rsa"};
    for (const std::string &type : types) {
        token_party(type);
    }
    write_config(1);
    Forwarder fwd;
    ASSERT_NE(nullptr, fwd.h);
    const std::string plain = dir_.file("plain.bin");
    ASSERT_TRUE(vtest::write_file(plain, kDocument));
    for (const std::string &type : types) {
        SCOPED_TRACE(type);
        const ssf_test::Party &p = token_party(type);
        ASSERT_TRUE(
            test_pki::write_cert(pab_dir_ + "/r-" + type + ".pem", p.id.cert.get(), test_pki::Format::Pem));
        std::vector<std::string> envelopes;
        {
            ssf_test::RecordList recipients;
            recipients.add(p.sha1id, "", nullptr);
            const std::string in = encode(kDocument);
            unsigned char *data = nullptr;
            int32_t length = 0;
            ASSERT_EQ(0, SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, bytes(in), len(in), pab_.data(),
                                     len(pab_), nullptr, 0, recipients.list(), &data, &length));
            envelopes.push_back(ssf_test::take_output(&data, &length));
        }
        const std::string enc = dir_.file("enc-" + type + ".der");
        const vtest::RunResult r = openssl({"cms", "-encrypt", "-binary", "-gost89", "-in", plain, "-outform",
                                            "DER", "-out", enc, p.cert_pem});
        ASSERT_EQ(0, r.exit_code) << r.err;
        envelopes.push_back(vtest::read_file(enc));
        for (const std::string &enveloped : envelopes) {
            const long objects = fwd.objects();
            const unsigned long derives = fwd.calls("C_DeriveKey");
            uint32_t result = 99;
            std::string doc;
            EXPECT_EQ(0,
                      develope(enveloped, p.sha1id, token_profile(P11_FORWARD_MODULE), kPin, &result, &doc));
            EXPECT_EQ(0u, result);
            EXPECT_EQ(kDocument, doc);
            EXPECT_EQ(objects, fwd.objects());
            EXPECT_EQ(type == "rsa" ? 0u : 1u, fwd.calls("C_DeriveKey") - derives);
        }
    }
    // Every session the toolkit opened for its keys is closed again.
    EXPECT_EQ(0, fwd.sessions());
}

// A token key is known by its hook (GOST) or its RSA method's finish; a software key is not.
TEST_F(TokenProfile, TokenKeysAreKnownAsTokenKeys)
{
    const std::vector<std::string> types = {"gost2001", "gost2012_256", "gost2012_512", "rsa"};
    for (const std::string &type : types) {
        token_party(type);
    }
    write_config(1);
    for (const std::string &type : types) {
        SCOPED_TRACE(type);
        const ssf_test::Party &p = token_party(type);
        ssf_test::Record rec(p.sha1id, token_profile(), kPin);
        X509 *cert = nullptr;
        EVP_PKEY *key = nullptr;
        ASSERT_EQ(0, ssf_load_cert_and_key(rec.rec, &cert, &key, 0, nullptr, nullptr));
        EXPECT_EQ(1, is_token_or_csp_key(key));
        EXPECT_EQ(0, is_token_or_csp_key(p.id.key.get()));
        EXPECT_EQ(1, EVP_PKEY_eq(key, X509_get0_pubkey(cert)));
        const ssf_token_key_ctx *ctx = ssf_token_key_ctx_of(key);
        ASSERT_NE(nullptr, ctx);
        if (type != "rsa") {
            // The size query needs no token.
            size_t size = 0;
            EXPECT_EQ(1, token_gost_sign(const_cast<ssf_token_key_ctx *>(ctx), nullptr, 0, nullptr, &size));
            EXPECT_EQ(type == "gost2012_512" ? 128u : 64u, size);
            // A transport without the sender's key cannot open with a token key.
            unsigned char out[32] = {};
            EXPECT_EQ(-1,
                      TOKEN_PKEY_decrypt(reinterpret_cast<const unsigned char *>("\x30\x00"), out, 2, ctx));
            // What the engine "gost" wraps for the certificate opens; with its MAC broken it does not,
            // and the output stays as it was.
            const std::vector<unsigned char> cek(32, 0x3c);
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> enc(
                EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr), EVP_PKEY_CTX_free);
            size_t wrapped_len = 0;
            ASSERT_EQ(1, EVP_PKEY_encrypt_init(enc.get()));
            ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), nullptr, &wrapped_len, cek.data(), cek.size()));
            std::vector<unsigned char> wrapped(wrapped_len);
            ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), wrapped.data(), &wrapped_len, cek.data(), cek.size()));
            wrapped.resize(wrapped_len);
            EXPECT_EQ(32, TOKEN_PKEY_decrypt(wrapped.data(), out, wrapped.size(), ctx));
            EXPECT_EQ(cek, std::vector<unsigned char>(out, out + 32));
            // The MAC: the 4-byte OCTET STRING after the 32-byte encrypted key.
            wrapped[wrapped[1] == 0x81 ? 3 + 2 + 2 + 32 + 2 : 2 + 2 + 2 + 32 + 2] ^= 1;
            std::memset(out, 0x77, sizeof out);
            EXPECT_EQ(-1, TOKEN_PKEY_decrypt(wrapped.data(), out, wrapped.size(), ctx));
            EXPECT_EQ(std::vector<unsigned char>(32, 0x77), std::vector<unsigned char>(out, out + 32));
        }
        X509_free(cert);
        ssf_pkey_free(key);
    }
}

TEST_F(TokenProfile, WrongPinTriesOneTokenOnly)
{
    const ssf_test::Party &p = token_party("gost2012_256");
    write_config(2);
    uint32_t result = 0;
    EXPECT_EQ(5, sign(p.sha1id, token_profile(), "9999", 0, &result));
    EXPECT_EQ(25u, result);
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(1u, count(log, "ssf_find_cert_on_token() 12 : C_Login() failed")) << log;
    EXPECT_EQ(std::string::npos, log.find("9999"));
    // The right PIN afterwards finds the key on the first token.
    EXPECT_EQ(0, sign(p.subject, token_profile(), kPin, 0, &result));
    EXPECT_EQ(0u, result);
}

TEST_F(TokenProfile, UnknownIdAndMissingPassword)
{
    const ssf_test::Party &p = token_party("gost2012_256");
    write_config(1);
    uint32_t result = 0;
    EXPECT_EQ(5, sign("CN=Nobody", token_profile(), kPin, 0, &result));
    EXPECT_EQ(26u, result);
    EXPECT_EQ(5, sign(p.sha1id, token_profile(), nullptr, 0, &result));
    EXPECT_EQ(25u, result);
    EXPECT_EQ(1u, count(ssf_test::home().log(), "ssf_find_cert_on_token() 11 : password is NULL"));
}

TEST_F(TokenProfile, NoTokens)
{
    const ssf_test::Party &p = token_party("gost2012_256");
    write_config(0);
    uint32_t result = 0;
    EXPECT_EQ(5, sign(p.sha1id, token_profile(), kPin, 0, &result));
    EXPECT_EQ(23u, result);
}

// A token's description: label and serial number without their padding, a label that fills its
// 32 bytes kept whole, Cyrillic kept as UTF-8.
TEST(TokenDescription, LabelAndSerialWithoutPadding)
{
    struct Row {
        std::string label;  // the 32 bytes before padding
        std::string serial; // the 16 bytes before padding
        char pad;
        std::string text;
    };
    const std::string full(32, 'L');
    const std::vector<Row> rows = {
        {full, "0123456789abcdef", ' ', "Токен: '" + full + "' (#0123456789abcdef)"},
        {"Rutoken  lite", "42", ' ', "Токен: 'Rutoken  lite' (#42)"},
        {"Токен Иванова", "0007", ' ', "Токен: 'Токен Иванова' (#0007)"},
        {" lead", "1 2", '\0', "Токен: ' lead' (#1 2)"},
        {"", "", ' ', "Токен: '' (#)"},
    };
    for (const Row &row : rows) {
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof info);
        std::memset(info.label, row.pad, sizeof info.label);
        std::memset(info.serialNumber, row.pad, sizeof info.serialNumber);
        ASSERT_LE(row.label.size(), sizeof info.label);
        std::memcpy(info.label, row.label.data(), row.label.size());
        std::memcpy(info.serialNumber, row.serial.data(), row.serial.size());
        EXPECT_EQ(std::string(get_token_description(&info)), row.text) << row.label;
    }
    EXPECT_STREQ(get_token_description(nullptr), "");
}

} // namespace
