// Private keys in the form other GOST software writes into PKCS#8: the key bytes are the private
// key itself, little-endian, without an inner DER INTEGER or OCTET STRING. A table over key types
// and parameter sets: each key is written in that form with the library's PKCS#8 functions (as a
// PEM file and inside a PKCS#12 file) and read back by the library, by `openssl pkey`, and by
// `openssl pkcs12` import and export with the engine module; what is read signs, and the
// signature verifies under the certificate's public key.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "gost_key_test_util.h"
#include "engines/gost/kvt_ameth.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_init.h"
#include "base/kvt_ptr.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

constexpr const char *kPassword = "raw key pass";

class RawPrivateKeys : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    void SetUp() override { ERR_clear_error(); }

    static vtest::RunResult openssl(const std::string &command, std::vector<std::string> args)
    {
        args.insert(args.begin(), {OPENSSL_PROGRAM, command, "-engine", KVT_GOST_ENGINE_MODULE});
        return vtest::run_program(args, vtest::openssl_preload_env(), "", 30);
    }
};

Bytes private_key(EVP_PKEY *key)
{
    const kvt_gost2012_key *r = kvt_gost2012_key_of(key);
    return r != nullptr && r->has_private_key != 0
               ? Bytes(r->private_key, r->private_key + r->private_key_len)
               : Bytes{};
}

// The key's PKCS#8 structure with the raw little-endian private key as its key bytes.
kvt_ptr<PKCS8_PRIV_KEY_INFO> raw_pkcs8(EVP_PKEY *key)
{
    const Bytes raw = private_key(key);
    kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(PKCS8_PRIV_KEY_INFO_new());
    ASN1_STRING *params = encode_gost2012_algor_params(key);
    unsigned char *bytes = static_cast<unsigned char *>(OPENSSL_memdup(raw.data(), raw.size()));
    if (!p8 || raw.empty() || params == nullptr || bytes == nullptr ||
        !PKCS8_pkey_set0(p8.get(), OBJ_nid2obj(EVP_PKEY_get_base_id(key)), 0, V_ASN1_SEQUENCE, params, bytes,
                         static_cast<int>(raw.size()))) {
        ASN1_STRING_free(params);
        OPENSSL_free(bytes);
        return nullptr;
    }
    return p8;
}

bool write_raw_pem(const std::string &path, PKCS8_PRIV_KEY_INFO *p8)
{
    kvt_ptr<BIO> bio(BIO_new_file(path.c_str(), "w"));
    return bio && PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), p8) == 1;
}

// A PKCS#12 file whose shrouded key bag holds the raw-form PKCS#8 structure, with the certificate.
bool write_raw_pkcs12(const std::string &path, PKCS8_PRIV_KEY_INFO *p8, X509 *cert)
{
    kvt_ptr<STACK_OF(PKCS12_SAFEBAG)> bags(sk_PKCS12_SAFEBAG_new_null());
    if (!bags || PKCS12_add_cert(reinterpret_cast<STACK_OF(PKCS12_SAFEBAG) **>(&bags), cert) == nullptr) {
        return false;
    }
    PKCS12_SAFEBAG *key_bag =
        PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_aes_256_cbc, kPassword, -1, nullptr, 0, 2048, p8);
    if (key_bag == nullptr || sk_PKCS12_SAFEBAG_push(bags.get(), key_bag) <= 0) {
        PKCS12_SAFEBAG_free(key_bag);
        return false;
    }
    kvt_ptr<STACK_OF(PKCS7)> safes(sk_PKCS7_new_null());
    STACK_OF(PKCS7) *safes_raw = safes.get();
    if (!safes || PKCS12_add_safe(&safes_raw, bags.get(), -1, 0, nullptr) == 0) {
        return false;
    }
    kvt_ptr<PKCS12> p12(PKCS12_add_safes(safes.get(), 0));
    if (!p12 || PKCS12_set_mac(p12.get(), kPassword, -1, nullptr, 0, 2048, EVP_sha256()) != 1) {
        return false;
    }
    kvt_ptr<BIO> bio(BIO_new_file(path.c_str(), "wb"));
    return bio && i2d_PKCS12_bio(bio.get(), p12.get()) == 1;
}

std::string pubkey_pem(EVP_PKEY *key)
{
    kvt_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        return "";
    }
    char *text = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(len));
}

kvt_ptr<EVP_PKEY> read_key_pem(const std::string &text)
{
    kvt_ptr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return kvt_ptr<EVP_PKEY>(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The key signs, and the signature verifies under the certificate's public key.
void expect_signs_for(EVP_PKEY *key, X509 *cert)
{
    const Bytes msg = vtest::from_hex("0102030405060708090a0b0c0d0e0f10");
    const int type = EVP_PKEY_get_base_id(key);
    const Bytes sig = gost_test::sign(key, gost_test::md_of(type), msg);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(1, gost_test::verify(X509_get0_pubkey(cert), gost_test::md_of(type), msg, sig));
}

TEST_F(RawPrivateKeys, ReadByTheLibraryAndTheCommandLine)
{
    struct Row {
        const char *type;
        const char *paramset;
    };
    const Row rows[] = {
        {"gost2001", "XB"},
        {"gost2012_256", "A"},
        {"gost2012_256", "1.2.643.7.1.2.1.1.1"}, // tc26 256-A, a curve with cofactor 4
        {"gost2012_512", "A"},
        {"gost2012_512", "1.2.643.7.1.2.1.2.3"}, // tc26 512-C, a curve with cofactor 4
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + row.paramset);
        vtest::TempDir dir;
        const test_pki::Identity id = test_pki::make_identity(
            {row.type, row.paramset, {}}, test_pki::user_spec("/CN=Raw key holder"), nullptr);
        ASSERT_TRUE(id);
        const Bytes expected = private_key(id.key.get());
        ASSERT_FALSE(expected.empty());
        const kvt_ptr<PKCS8_PRIV_KEY_INFO> p8 = raw_pkcs8(id.key.get());
        ASSERT_TRUE(p8);
        ASSERT_TRUE(write_raw_pem(dir.file("raw.pem"), p8.get()));
        ASSERT_TRUE(test_pki::write_cert(dir.file("cert.pem"), id.cert.get(), test_pki::Format::Pem));
        ASSERT_TRUE(write_raw_pkcs12(dir.file("raw.p12"), p8.get(), id.cert.get()));

        // The library reads the PEM file.
        const kvt_ptr<EVP_PKEY> lib_key = read_key_pem(vtest::read_file(dir.file("raw.pem")));
        ASSERT_TRUE(lib_key);
        EXPECT_EQ(vtest::to_hex(expected), vtest::to_hex(private_key(lib_key.get())));
        expect_signs_for(lib_key.get(), id.cert.get());

        // `openssl pkey` reads it and finds the certificate's public key.
        vtest::RunResult r = openssl("pkey", {"-in", dir.file("raw.pem"), "-pubout"});
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(pubkey_pem(X509_get0_pubkey(id.cert.get())), r.out);

        // `openssl pkcs12` exports it with the certificate; the system's parser reads that file.
        r = openssl("pkcs12", {"-export", "-inkey", dir.file("raw.pem"), "-in", dir.file("cert.pem"),
                               "-passout", std::string("pass:") + kPassword, "-out", dir.file("cli.p12")});
        ASSERT_EQ(0, r.exit_code) << r.err;
        test_pki::P12Contents exported;
        ASSERT_TRUE(test_pki::read_pkcs12(dir.file("cli.p12"), kPassword, exported));
        ASSERT_TRUE(exported.identity.key);
        EXPECT_EQ(vtest::to_hex(expected), vtest::to_hex(private_key(exported.identity.key.get())));

        // The PKCS#12 file holding the raw form: the system's parser and `openssl pkcs12` import it.
        test_pki::P12Contents parsed;
        ASSERT_TRUE(test_pki::read_pkcs12(dir.file("raw.p12"), kPassword, parsed));
        ASSERT_TRUE(parsed.identity.key);
        ASSERT_TRUE(parsed.identity.cert);
        EXPECT_EQ(vtest::to_hex(expected), vtest::to_hex(private_key(parsed.identity.key.get())));
        expect_signs_for(parsed.identity.key.get(), parsed.identity.cert.get());
        r = openssl("pkcs12", {"-in", dir.file("raw.p12"), "-passin", std::string("pass:") + kPassword,
                               "-nocerts", "-nodes"});
        ASSERT_EQ(0, r.exit_code) << r.err;
        const kvt_ptr<EVP_PKEY> imported = read_key_pem(r.out);
        ASSERT_TRUE(imported) << r.out;
        EXPECT_EQ(vtest::to_hex(expected), vtest::to_hex(private_key(imported.get())));
        expect_signs_for(imported.get(), id.cert.get());
    }
}

} // namespace
