// Private keys from PKCS#8 and PEM through kvt_PKCS82PKEY and kvt_PEM_read_bio_PrivateKey against
// the library's EVP_PKCS82PKEY and PEM_read_bio_PrivateKey: for GOST 2001, 2012-256 and 2012-512
// keys (which only the engine's ASN.1 method reads) and RSA and EC keys (which the providers read),
// plain and encrypted PEM, PEM files with certificates before the key, streams that cannot seek,
// and PEM written by the OpenSSL command line with the engine module. The keys must be the same
// (public keys equal, a signature by one verified by the other) and failures (wrong password,
// refused password, garbage) must leave the same error queue.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kvt_init.h"
#include "kvt_pkey_load.h"
#include "base/kvt_ptr.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"

namespace
{

using KeyPtr = kvt_ptr<EVP_PKEY>;
constexpr const char *kPassword = "key load pass";

struct KeyCase {
    const char *label;
    test_pki::KeySpec spec;
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.label;
}

const std::vector<KeyCase> &key_cases()
{
    static const std::vector<KeyCase> cases = {
        {"gost2001", {SN_id_GostR3410_2001, "A", {}}},
        {"gost2012_256", {SN_id_GostR3410_2012_256, "A", {}}},
        {"gost2012_512", {SN_id_GostR3410_2012_512, "B", {}}},
        {"rsa", {"rsa", "", {{"rsa_keygen_bits", "1024"}}}},
        {"ec", {SN_X9_62_id_ecPublicKey, "", {{"ec_paramgen_curve", "P-256"}}}},
    };
    return cases;
}

// The password callback as callers give it: the password in userdata, counted calls.
struct Answer {
    const char *password;
    int calls = 0;
};

extern "C" int answer_cb(char *buf, int size, int, void *u)
{
    Answer *a = static_cast<Answer *>(u);
    a->calls++;
    if (a->password == nullptr) {
        return -1;
    }
    const int len = static_cast<int>(std::strlen(a->password));
    if (len > size) {
        return -1;
    }
    std::memcpy(buf, a->password, static_cast<size_t>(len));
    return len;
}

std::vector<unsigned long> drain_errors()
{
    std::vector<unsigned long> codes;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        codes.push_back(e);
    }
    return codes;
}

std::string pem_key(EVP_PKEY *key, const EVP_CIPHER *cipher, const char *password)
{
    kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
    const int pass_len = password != nullptr ? static_cast<int>(std::strlen(password)) : 0;
    if (!out ||
        PEM_write_bio_PKCS8PrivateKey(out.get(), key, cipher, password, pass_len, nullptr, nullptr) != 1) {
        return "";
    }
    char *data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string pem_traditional(EVP_PKEY *key)
{
    kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return "";
    }
    char *data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

kvt_ptr<BIO> mem_bio(const std::string &text)
{
    return kvt_ptr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A read-only stream over text that cannot seek (a pipe), as standard input can be.
kvt_ptr<BIO> pipe_bio(const std::string &text)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return nullptr;
    }
    const bool written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fds[1]);
    kvt_ptr<BIO> bio(BIO_new_fd(fds[0], BIO_CLOSE));
    if (!bio) {
        close(fds[0]);
    }
    return written ? std::move(bio) : nullptr;
}

// The key read by the library and by kvt_ from the same text: both or neither, with the same errors.
struct Reads {
    KeyPtr library;
    KeyPtr system;
    std::vector<unsigned long> library_errors;
    std::vector<unsigned long> system_errors;
    int system_asked = 0;
};

Reads read_both(const std::string &text, const char *password)
{
    Reads r;
    ERR_clear_error();
    Answer a{password};
    r.library.reset(PEM_read_bio_PrivateKey(mem_bio(text).get(), nullptr, answer_cb, &a));
    r.library_errors = drain_errors();
    Answer b{password};
    r.system.reset(kvt_PEM_read_bio_PrivateKey(mem_bio(text).get(), answer_cb, &b));
    r.system_errors = drain_errors();
    r.system_asked = b.calls;
    return r;
}

// The key type's digest: the GOST R 34.11 digest of its size, SHA-256 for the others.
const EVP_MD *digest_of(EVP_PKEY *key)
{
    const EVP_MD *md = test_pki::signing_digest("", key);
    return md != nullptr ? md : EVP_sha256();
}

std::vector<unsigned char> sign(EVP_PKEY *key, const std::string &msg)
{
    const EVP_MD *md = digest_of(key);
    kvt_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(msg.data());
    if (md == nullptr || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, in, msg.size()) != 1) {
        return {};
    }
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, in, msg.size()) != 1) {
        return {};
    }
    sig.resize(len);
    return sig;
}

bool verifies(EVP_PKEY *key, const std::string &msg, const std::vector<unsigned char> &sig)
{
    const EVP_MD *md = digest_of(key);
    kvt_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    return md != nullptr && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) == 1;
}

// a and b are the same key: same type, equal public keys, each verifies the other's signature.
void expect_same_key(EVP_PKEY *a, EVP_PKEY *b)
{
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(EVP_PKEY_get_base_id(a), EVP_PKEY_get_base_id(b));
    EXPECT_EQ(1, EVP_PKEY_eq(a, b));
    const std::string msg = "key load message";
    const std::vector<unsigned char> by_a = sign(a, msg);
    const std::vector<unsigned char> by_b = sign(b, msg);
    ASSERT_FALSE(by_a.empty());
    ASSERT_FALSE(by_b.empty());
    EXPECT_TRUE(verifies(b, msg, by_a));
    EXPECT_TRUE(verifies(a, msg, by_b));
}

class PkeyLoad : public ::testing::TestWithParam<KeyCase>
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
        keys_ = new std::vector<test_pki::KeyPtr>;
        for (const KeyCase &c : key_cases()) {
            keys_->push_back(test_pki::make_key(c.spec));
        }
    }
    static void TearDownTestSuite()
    {
        delete keys_;
        keys_ = nullptr;
    }
    void SetUp() override { ERR_clear_error(); }

    EVP_PKEY *key() const
    {
        for (size_t i = 0; i < key_cases().size(); i++) {
            if (std::strcmp(key_cases()[i].label, GetParam().label) == 0) {
                return (*keys_)[i].get();
            }
        }
        return nullptr;
    }

    static std::vector<test_pki::KeyPtr> *keys_;
};

std::vector<test_pki::KeyPtr> *PkeyLoad::keys_ = nullptr;

TEST_P(PkeyLoad, Pkcs8GivesTheLibrarysKey)
{
    ASSERT_NE(nullptr, key());
    const kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key()));
    ASSERT_TRUE(p8);
    const KeyPtr library(EVP_PKCS82PKEY(p8.get()));
    ERR_clear_error();
    const KeyPtr system(kvt_PKCS82PKEY(p8.get()));
    EXPECT_EQ(0u, ERR_peek_error());
    expect_same_key(library.get(), system.get());
    expect_same_key(key(), system.get());
}

TEST_P(PkeyLoad, BrokenPkcs8FailsAsTheLibraryFails)
{
    ASSERT_NE(nullptr, key());
    const kvt_ptr<PKCS8_PRIV_KEY_INFO> good(EVP_PKEY2PKCS8(key()));
    ASSERT_TRUE(good);
    const ASN1_OBJECT *alg = nullptr;
    ASSERT_EQ(1, PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, good.get()));
    // The key's algorithm with key bytes that are no key.
    kvt_ptr<PKCS8_PRIV_KEY_INFO> bad(PKCS8_PRIV_KEY_INFO_new());
    ASSERT_TRUE(bad);
    auto *junk = static_cast<unsigned char *>(OPENSSL_malloc(3));
    ASSERT_NE(nullptr, junk);
    std::memcpy(junk, "\x04\x01\x07", 3);
    ASSERT_EQ(1, PKCS8_pkey_set0(bad.get(), OBJ_dup(alg), 0, V_ASN1_UNDEF, nullptr, junk, 3));
    const KeyPtr library(EVP_PKCS82PKEY(bad.get()));
    const std::vector<unsigned long> library_errors = drain_errors();
    const KeyPtr system(kvt_PKCS82PKEY(bad.get()));
    EXPECT_EQ(nullptr, library.get());
    EXPECT_EQ(nullptr, system.get());
    EXPECT_FALSE(library_errors.empty());
    EXPECT_EQ(library_errors, drain_errors());
}

TEST_P(PkeyLoad, PemGivesTheLibrarysKey)
{
    ASSERT_NE(nullptr, key());
    const std::string plain = pem_key(key(), nullptr, nullptr);
    const std::string aes = pem_key(key(), EVP_aes_256_cbc(), kPassword);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(aes.empty());
    const struct {
        const char *what;
        std::string text;
        int asked; // how often kvt_ asks for the password
    } cases[] = {
        {"plain", plain, 0},
        {"encrypted", aes, 1},
        // A certificate file with the key after the certificate, as the toolkit's profiles have.
        {"after a certificate",
         test_pki::to_pem(test_pki::make_identity(test_pki::KeySpec{SN_id_GostR3410_2012_256, "A", {}},
                                                  test_pki::user_spec("/CN=Key load"), nullptr)
                              .cert.get()) +
             aes,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Reads r = read_both(c.text, kPassword);
        expect_same_key(r.library.get(), r.system.get());
        expect_same_key(key(), r.system.get());
        EXPECT_EQ(c.asked, r.system_asked);
        EXPECT_TRUE(r.system_errors.empty());
    }
}

TEST_P(PkeyLoad, PemFailuresAreTheLibrarys)
{
    ASSERT_NE(nullptr, key());
    const std::string aes = pem_key(key(), EVP_aes_256_cbc(), kPassword);
    ASSERT_FALSE(aes.empty());
    const std::string plain = pem_key(key(), nullptr, nullptr);
    const size_t body = plain.find('\n') + 1;
    const std::string no_key = "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n";
    const struct {
        const char *what;
        std::string text;
        const char *password;
    } cases[] = {
        {"wrong password", aes, "not the password"},
        {"password refused", aes, nullptr},
        {"cut short", plain.substr(0, body + 20), nullptr},
        {"no key in the block", no_key, nullptr},
        {"garbage", std::string("\x30\x82\x01\x00garbage\n", 12), nullptr},
        {"empty", "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Reads r = read_both(c.text, c.password);
        EXPECT_EQ(nullptr, r.library.get());
        EXPECT_EQ(nullptr, r.system.get());
        EXPECT_FALSE(r.library_errors.empty());
        EXPECT_EQ(r.library_errors, r.system_errors);
        EXPECT_LE(r.system_asked, 1);
    }
}

// Two keys one after the other in a stream that cannot seek: each read takes the next key.
TEST_P(PkeyLoad, StreamsThatCannotSeekAreReadKeyByKey)
{
    ASSERT_NE(nullptr, key());
    const KeyPtr other = test_pki::make_key(GetParam().spec);
    ASSERT_TRUE(other);
    const std::string text =
        pem_key(key(), EVP_aes_256_cbc(), kPassword) + pem_key(other.get(), nullptr, nullptr);
    const kvt_ptr<BIO> in = pipe_bio(text);
    ASSERT_TRUE(in);
    Answer a{kPassword};
    const KeyPtr first(kvt_PEM_read_bio_PrivateKey(in.get(), answer_cb, &a));
    const KeyPtr second(kvt_PEM_read_bio_PrivateKey(in.get(), answer_cb, &a));
    expect_same_key(key(), first.get());
    expect_same_key(other.get(), second.get());
    const KeyPtr none(kvt_PEM_read_bio_PrivateKey(in.get(), answer_cb, &a));
    EXPECT_EQ(nullptr, none.get());
    EXPECT_EQ(1, a.calls);
    ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, PkeyLoad, ::testing::ValuesIn(key_cases()),
                         [](const ::testing::TestParamInfo<KeyCase> &p) {
                             return std::string(p.param.label);
                         });

// The traditional forms ("RSA PRIVATE KEY", "EC PRIVATE KEY") are the library's to read.
TEST(PkeyLoadTraditional, TraditionalFormsGiveTheLibrarysKey)
{
    ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
    for (const KeyCase &c : key_cases()) {
        if (std::strncmp(c.label, "gost", 4) == 0) {
            continue;
        }
        SCOPED_TRACE(c.label);
        const test_pki::KeyPtr key = test_pki::make_key(c.spec);
        ASSERT_TRUE(key);
        const std::string text = pem_traditional(key.get());
        ASSERT_EQ(std::string::npos, text.find("BEGIN PRIVATE KEY"));
        const Reads r = read_both(text, nullptr);
        expect_same_key(r.library.get(), r.system.get());
        expect_same_key(key.get(), r.system.get());
    }
}

// Keys that the OpenSSL command line with the engine module writes, plain and encrypted.
TEST(PkeyLoadCommandLine, CommandLineKeysAreRead)
{
    ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
    const vtest::TempDir dir;
    const struct {
        const char *algorithm;
        std::vector<std::string> cipher;
    } cases[] = {
        {SN_id_GostR3410_2001, {}},
        {SN_id_GostR3410_2012_512, {"-aes-256-cbc", "-pass", std::string("pass:") + kPassword}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.algorithm);
        const std::string out = dir.file(std::string(c.algorithm) + ".key");
        std::vector<std::string> args = {OPENSSL_PROGRAM, "genpkey",   "-engine",  KVT_GOST_ENGINE_MODULE,
                                         "-algorithm",    c.algorithm, "-pkeyopt", "paramset:A",
                                         "-out",          out};
        args.insert(args.end(), c.cipher.begin(), c.cipher.end());
        const vtest::RunResult run = vtest::run_program(args, vtest::openssl_preload_env(), "", 30);
        ASSERT_EQ(0, run.exit_code) << run.err;
        const Reads r = read_both(vtest::read_file(out), kPassword);
        expect_same_key(r.library.get(), r.system.get());
        EXPECT_EQ(c.cipher.empty() ? 0 : 1, r.system_asked);
    }
}

} // namespace
