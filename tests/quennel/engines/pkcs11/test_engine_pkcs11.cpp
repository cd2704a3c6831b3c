// The engine "pkcs11" on the soft token (two tokens, GOST keys of every type with certificates, a
// key pair without certificate) and on softhsm2 (RSA): the command table and controls, token, key
// and certificate enumeration, key loading by CKA_ID and by certificate with its failures, signing
// and key transport with token keys (in process and on the command line with the engine modules),
// key generation on the token, and the process's module registry under the engine.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "gost_key_test_util.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_ber.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "p11_forward.h"
#include "p11_test_util.h"
#include "engines/pkcs11/pkcs11_engine.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"

namespace
{

using gost_test::KeyPtr;
using vtest::Bytes;

const char *const kPin = "12345678";
const std::string kDash(61, '-');

std::string block(const std::string &message)
{
    return kDash + "\nERROR\n" + message + "\n" + kDash + "\n";
}

struct TokenKey {
    std::string name;
    std::string type;     // test PKI key type
    std::string paramset; // test PKI parameter set
    int key_nid;
    int token; // 1 or 2
    bool with_cert;
    std::string id_hex; // filled at set-up
    std::string cert_file;
};

std::string hex(const unsigned char *p, size_t n)
{
    static const char *const digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The soft token's CKA_ID of a GOST key: SHA-1 of the public key's OCTET STRING.
std::string gost_id(EVP_PKEY *key)
{
    const kvt_gost2012_key *rec = kvt_gost2012_key_of(key);
    uint8_t id[20];
    return rec != nullptr && pkcs11_id_gen(rec->public_key, rec->public_key_len, id) ? hex(id, 20) : "";
}

class EnginePkcs11 : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
        dir_ = new vtest::TempDir();
        keys_ = new std::vector<TokenKey>{
            {"gost2001", "gost2001", "A", KVT_NID_GOST2001, 1, true, "", ""},
            {"gost2012_256_cpA", "gost2012_256", "A", KVT_NID_GOST2012_256, 1, true, "", ""},
            {"gost2012_256_tcA", "gost2012_256", "1.2.643.7.1.2.1.1.1", KVT_NID_GOST2012_256, 2, true, "",
             ""},
            {"gost2012_512", "gost2012_512", "A", KVT_NID_GOST2012_512, 2, true, "", ""},
            {"nocert", "gost2012_256", "A", KVT_NID_GOST2012_256, 2, false, "", ""},
        };
        std::string import1;
        std::string import2;
        for (TokenKey &k : *keys_) {
            const test_pki::Identity id = test_pki::make_identity(
                {k.type, k.paramset, {}}, test_pki::user_spec("/CN=" + k.name), nullptr);
            ASSERT_TRUE(id);
            k.id_hex = gost_id(id.key.get());
            const std::string key_file = dir_->file(k.name + ".key");
            ASSERT_TRUE(test_pki::write_key(key_file, id.key.get(), test_pki::Format::Pem));
            std::string items = k.name + ".key";
            if (k.with_cert) {
                k.cert_file = dir_->file(k.name + ".pem");
                ASSERT_TRUE(test_pki::write_cert(k.cert_file, id.cert.get(), test_pki::Format::Pem));
                items += ", " + k.name + ".pem";
            }
            std::string &list = k.token == 1 ? import1 : import2;
            list += (list.empty() ? "" : ", ") + items;
        }
        // A certificate of its own key, to be shown with another key: its key is not on a token.
        const test_pki::Identity stray =
            test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=stray"), nullptr);
        ASSERT_TRUE(stray);
        ASSERT_TRUE(test_pki::write_cert(dir_->file("stray.pem"), stray.cert.get(), test_pki::Format::Pem));
        conf_ = new std::string(p11test::write_softtoken_conf(
            dir_->path(),
            {p11test::SlotSpec{"1", "Velumark token 1", "0001", "", kPin, "import = " + import1 + "\n"},
             p11test::SlotSpec{"2", "", "0002", "", kPin, "import = " + import2 + "\n"}}));
        setenv("VELUMARK_SOFTTOKEN_CONF", conf_->c_str(), 1);
        setenv("VELUMARK_P11_FORWARD_TARGET", SOFTTOKEN_MODULE, 1);
    }

    static void TearDownTestSuite()
    {
        delete keys_;
        delete conf_;
        delete dir_;
    }

    void SetUp() override
    {
        ERR_clear_error();
        engine_ = ENGINE_by_id("pkcs11");
        ASSERT_NE(nullptr, engine_);
        ASSERT_EQ(1, ENGINE_init(engine_));
        attach(SOFTTOKEN_MODULE);
        ASSERT_EQ(1, ENGINE_ctrl_cmd_string(engine_, "LOGIN", kPin, 0));
    }
    void TearDown() override
    {
        ENGINE_finish(engine_);
        ENGINE_free(engine_);
    }

    void attach(const std::string &module)
    {
        ASSERT_EQ(1, ENGINE_ctrl_cmd_string(engine_, "ATTACH_API", module.c_str(), 0));
    }

    const TokenKey &key(const std::string &name) const
    {
        for (const TokenKey &k : *keys_) {
            if (k.name == name) {
                return k;
            }
        }
        throw std::runtime_error(name);
    }

    KeyPtr load(const std::string &locator, const char *pin = nullptr)
    {
        const char *data[] = {pin};
        return KeyPtr(
            ENGINE_load_private_key(engine_, locator.c_str(), nullptr, pin != nullptr ? data : nullptr));
    }

    // The command line with both engine modules found by id in the build's folder.
    vtest::RunResult cli(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {})
    {
        std::vector<std::string> env = vtest::openssl_preload_env();
        env.push_back(std::string("OPENSSL_ENGINES=") + ENGINES_DIR);
        env.push_back("VELUMARK_SOFTTOKEN_CONF=" + *conf_);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<std::string> argv = {OPENSSL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtest::run_program(argv, env);
    }

    static vtest::TempDir *dir_;
    static std::vector<TokenKey> *keys_;
    static std::string *conf_;
    ENGINE *engine_ = nullptr;
};

vtest::TempDir *EnginePkcs11::dir_ = nullptr;
std::vector<TokenKey> *EnginePkcs11::keys_ = nullptr;
std::string *EnginePkcs11::conf_ = nullptr;

TEST_F(EnginePkcs11, CommandTableAndControls)
{
    const vtest::RunResult r = cli({"engine", "-vvv", "pkcs11"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("(pkcs11) PKCS#11 engine support\n"
              "     ATTACH_API: Attach to PKCS#11 API library\n          (input flags): STRING\n"
              "     LOGIN: Set PIN for current session\n          (input flags): STRING\n"
              "     ENUM_TOKENS: Enumerate tokens\n          (input flags): NO_INPUT\n"
              "     SHOW_TOKENS: Show tokens\n          (input flags): NO_INPUT\n"
              "     ENUM_KEYS: Enumerate keys\n          (input flags): NO_INPUT\n"
              "     SHOW_KEYS: Show keys\n          (input flags): NO_INPUT\n"
              "     LOAD_CERTS: Load certificates\n          (input flags): NUMERIC\n"
              "     SHOW_CERTS: Show certificates\n          (input flags): NUMERIC\n",
              r.out);
    EXPECT_EQ(-1, ENGINE_ctrl(engine_, 199, 0, nullptr, nullptr));
    EXPECT_EQ(-1, ENGINE_ctrl(engine_, 209, 0, nullptr, nullptr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, ENGINE_ctrl(engine_, 208, 0, nullptr, nullptr));
    EXPECT_EQ(block("pkcs11_perform_cmd() : wrong parameter number: 8"),
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, ENGINE_ctrl(engine_, 200, 0, const_cast<char *>(SOFTTOKEN_MODULE), nullptr));
    EXPECT_EQ(1, ENGINE_ctrl(engine_, 201, 0, const_cast<char *>(kPin), nullptr));
    // As control strings the list commands have no holder.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, ENGINE_ctrl_cmd_string(engine_, "ENUM_TOKENS", nullptr, 0));
    EXPECT_EQ(block("pkcs11_enum_tokens() : ids is NULL"), testing::internal::GetCapturedStderr());
}

TEST_F(EnginePkcs11, TokensKeysAndCertificates)
{
    STACK_OF(OPENSSL_STRING) *ids = nullptr;
    ASSERT_EQ(1, ENGINE_ctrl_cmd(engine_, "ENUM_TOKENS", 0, &ids, nullptr, 0));
    std::vector<std::string> got;
    for (int i = 0; i < sk_OPENSSL_STRING_num(ids); i++) {
        got.push_back(sk_OPENSSL_STRING_value(ids, i));
    }
    sk_OPENSSL_STRING_pop_free(ids, [](char *p) { OPENSSL_free(p); });
    EXPECT_EQ((std::vector<std::string>{"1", "0001", "Velumark token 1", "2", "0002", ""}), got);

    const vtest::RunResult r = cli(
        {"engine", "pkcs11", "-pre", std::string("ATTACH_API:") + SOFTTOKEN_MODULE, "-pre", "SHOW_TOKENS"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Token: slot = 1, id = 0001, label = 'Velumark token 1'\n"
                                            "Token: slot = 2, id = 0002, label = ''\n"))
        << r.out;

    ids = nullptr;
    ASSERT_EQ(1, ENGINE_ctrl_cmd(engine_, "ENUM_KEYS", 0, &ids, nullptr, 0));
    std::map<std::string, std::string> slot_of_id;
    for (int i = 0; i + 2 < sk_OPENSSL_STRING_num(ids); i += 3) {
        slot_of_id[sk_OPENSSL_STRING_value(ids, i + 1)] = sk_OPENSSL_STRING_value(ids, i);
    }
    sk_OPENSSL_STRING_pop_free(ids, [](char *p) { OPENSSL_free(p); });
    for (const TokenKey &k : *keys_) {
        EXPECT_EQ(std::to_string(k.token), slot_of_id[k.id_hex]) << k.name;
    }
    const vtest::RunResult keys =
        cli({"engine", "pkcs11", "-pre", std::string("ATTACH_API:") + SOFTTOKEN_MODULE, "-pre", "SHOW_KEYS"});
    EXPECT_EQ(0, keys.exit_code) << keys.err;
    EXPECT_NE(std::string::npos,
              keys.out.find("Slot: 1, Key: ID = " + key("gost2001").id_hex + ", label = 'gost2001'\n"))
        << keys.out;
    EXPECT_NE(std::string::npos,
              keys.out.find("Slot: 2, Key: ID = " + key("nocert").id_hex + ", label = ''\n"))
        << keys.out;

    for (const long filter : {0L, 1L, 2L}) {
        STACK_OF(X509) *certs = nullptr;
        ASSERT_EQ(1, ENGINE_ctrl_cmd(engine_, "LOAD_CERTS", filter, &certs, nullptr, 0));
        EXPECT_EQ(filter == 2 ? 0 : 4, sk_X509_num(certs)) << filter;
        for (int i = 0; i < sk_X509_num(certs); i++) {
            X509 *c = sk_X509_value(certs, i);
            char *tag = static_cast<char *>(X509_get_ex_data(c, 0));
            if (filter == 1) {
                EXPECT_STREQ((std::string("token=") + SOFTTOKEN_MODULE).c_str(), tag);
            } else {
                EXPECT_EQ(nullptr, tag);
            }
            OPENSSL_free(tag);
            X509_set_ex_data(c, 0, nullptr);
        }
        sk_X509_pop_free(certs, X509_free);
    }
    const vtest::RunResult shown = cli(
        {"engine", "pkcs11", "-pre", std::string("ATTACH_API:") + SOFTTOKEN_MODULE, "-pre", "SHOW_CERTS:1"});
    EXPECT_NE(std::string::npos, shown.out.find("Total: 4 certificates\n")) << shown.out << shown.err;
}

TEST_F(EnginePkcs11, FailedTokenInfoSkipsItsSlot)
{
    void *h = dlopen(P11_FORWARD_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h);
    auto fail = reinterpret_cast<p11fwd_fail_fn>(dlsym(h, "p11fwd_fail"));
    auto reset = reinterpret_cast<p11fwd_reset_fn>(dlsym(h, "p11fwd_reset"));
    reset();
    attach(P11_FORWARD_MODULE);
    fail("C_GetTokenInfo", 1, CKR_DEVICE_ERROR);
    STACK_OF(OPENSSL_STRING) *ids = nullptr;
    ASSERT_EQ(1, ENGINE_ctrl_cmd(engine_, "ENUM_TOKENS", 0, &ids, nullptr, 0));
    ASSERT_EQ(3, sk_OPENSSL_STRING_num(ids));
    EXPECT_STREQ("2", sk_OPENSSL_STRING_value(ids, 0));
    sk_OPENSSL_STRING_pop_free(ids, [](char *p) { OPENSSL_free(p); });
    reset();
    dlclose(h);
}

TEST_F(EnginePkcs11, KeysLoadByIdAndByCertificateAndSign)
{
    const Bytes msg(200, 0x61);
    for (const TokenKey &k : *keys_) {
        SCOPED_TRACE(k.name);
        // The software key of the same type and parameter set (the key the token imported) signs
        // through EVP before and after the token key: the token key's hook is the key's own, the
        // methods of the type stay as they were.
        const KeyPtr soft = test_pki::read_key(dir_->file(k.name + ".key"));
        ASSERT_TRUE(soft);
        const auto soft_signs = [&] {
            const EVP_MD *md = gost_test::md_of(k.key_nid);
            const Bytes sig = gost_test::sign(soft.get(), md, msg);
            const KeyPtr pub = gost_test::public_copy(soft.get());
            return gost_test::verify(pub.get(), md, msg, sig) == 1;
        };
        EXPECT_TRUE(soft_signs());
        std::vector<std::string> locators = {"ID:" + k.id_hex};
        if (k.with_cert) {
            locators.push_back(k.cert_file);
            locators.push_back(vtest::read_file(k.cert_file));
        }
        for (const std::string &loc : locators) {
            KeyPtr token_key = load(loc);
            ASSERT_TRUE(token_key) << loc;
            EXPECT_EQ(k.key_nid, EVP_PKEY_get_base_id(token_key.get()));
            EXPECT_EQ(1, kvt_external_gost_key_is(token_key.get()));
            const EVP_MD *md = gost_test::md_of(k.key_nid);
            const Bytes sig = gost_test::sign(token_key.get(), md, msg);
            ASSERT_EQ(kvt_gost2012_sig_size(k.key_nid), sig.size());
            const KeyPtr pub = gost_test::public_copy(token_key.get());
            EXPECT_EQ(1, gost_test::verify(pub.get(), md, msg, sig));
            EXPECT_EQ(1, gost_test::verify(soft.get(), md, msg, sig));
        }
        EXPECT_TRUE(soft_signs());
    }
}

TEST_F(EnginePkcs11, KeyLoadingFailures)
{
    const TokenKey &k = key("gost2012_256_cpA");
    const struct Case {
        const char *name;
        std::string locator;
        const char *pin; // null: the LOGIN PIN
        bool no_login_pin;
        std::string err;
    } cases[] = {
        {"bad hex", "ID:zz", nullptr, false, block("pkcs11_load_privkey() : bad key id 'ID:zz'")},
        {"absent id", "ID:0102", nullptr, false,
         block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0") +
             block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #1")},
        {"missing file", dir_->file("none.pem"), nullptr, false,
         block("pkcs11_load_privkey() : BIO_new_file( '" + dir_->file("none.pem") + "' ) failed")},
        {"no pin", "ID:" + k.id_hex, nullptr, true,
         block("find_cert_on_token() 0 : password not specified") +
             block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0") +
             block("find_cert_on_token() 0 : password not specified") +
             block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #1")},
        {"wrong pin", "ID:" + k.id_hex, "87654321", false,
         block("find_cert_on_token() : C_Login() failed: 160 (CKR_PIN_INCORRECT)") +
             block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0")},
        {"certificate of another key", dir_->file("stray.pem"), nullptr, false,
         block("find_cert_on_token() 15 : no certificate found on token") +
             block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0") +
             block("find_cert_on_token() 15 : no certificate found on token") +
             block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.no_login_pin) {
            ASSERT_EQ(1, ENGINE_ctrl(engine_, 201, 0, nullptr, nullptr));
        }
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load(c.locator, c.pin));
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
        ASSERT_EQ(1, ENGINE_ctrl_cmd_string(engine_, "LOGIN", kPin, 0));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, ENGINE_load_private_key(engine_, nullptr, nullptr, nullptr));
    EXPECT_EQ(block("pkcs11_load_privkey() : key id is NULL"), testing::internal::GetCapturedStderr());
    // An odd count of digits uses the whole pairs: the trailing digit is dropped, and "ID:" with
    // one digit looks for an empty CKA_ID.
    EXPECT_TRUE(load("ID:" + k.id_hex + "5"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load("ID:5"));
    EXPECT_EQ(block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0") +
                  block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #1"),
              testing::internal::GetCapturedStderr());
}

TEST_F(EnginePkcs11, CommandLineSignsWithTokenKeys)
{
    const std::string data = dir_->file("digest.bin");
    for (const TokenKey &k : *keys_) {
        if (!k.with_cert) {
            continue;
        }
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(vtest::write_file(data, std::string(k.key_nid == KVT_NID_GOST2012_512 ? 64 : 32, 'd')));
        const std::string sig = dir_->file(k.name + ".sig");
        vtest::RunResult r =
            cli({"pkeyutl", "-sign", "-engine", "gost", "-engine", "pkcs11", "-keyform", "engine", "-inkey",
                 "ID:" + k.id_hex, "-passin", std::string("pass:") + kPin, "-in", data, "-out", sig},
                {std::string("VELUMARK_PKCS11_MODULE=") + SOFTTOKEN_MODULE});
        ASSERT_EQ(0, r.exit_code) << r.out << r.err;
        r = cli({"pkeyutl", "-verify", "-engine", "gost", "-certin", "-inkey", k.cert_file, "-in", data,
                 "-sigfile", sig});
        EXPECT_EQ(0, r.exit_code) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Signature Verified Successfully")) << r.out;
        // A CMS signature with the token key, verified against the certificate as trust anchor.
        const std::string p7 = dir_->file(k.name + ".p7s");
        const std::string back = dir_->file(k.name + ".back");
        r = cli({"cms",      "-sign",
                 "-engine",  "gost",
                 "-engine",  "pkcs11",
                 "-keyform", "engine",
                 "-inkey",   "ID:" + k.id_hex,
                 "-passin",  std::string("pass:") + kPin,
                 "-signer",  k.cert_file,
                 "-binary",  "-nodetach",
                 "-in",      data,
                 "-outform", "DER",
                 "-out",     p7},
                {std::string("VELUMARK_PKCS11_MODULE=") + SOFTTOKEN_MODULE});
        ASSERT_EQ(0, r.exit_code) << r.out << r.err;
        r = cli({"cms", "-verify", "-engine", "gost", "-CAfile", k.cert_file, "-binary", "-inform", "DER",
                 "-in", p7, "-out", back});
        EXPECT_EQ(0, r.exit_code) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Verification successful")) << r.err;
        EXPECT_EQ(vtest::read_file(data), vtest::read_file(back));
    }
}

// Key loading failures on the command line: the engine's blocks on standard error, no signature.
TEST_F(EnginePkcs11, CommandLineKeyLoadingFailures)
{
    const TokenKey &k = key("gost2012_256_cpA");
    const std::string data = dir_->file("refused.bin");
    const std::string sig = dir_->file("refused.sig");
    ASSERT_TRUE(vtest::write_file(data, std::string(32, 'd')));
    const struct Case {
        const char *name;
        std::string locator;
        std::string pin;
        std::string err;
    } cases[] = {
        {"wrong pin", "ID:" + k.id_hex, "87654321",
         block("find_cert_on_token() : C_Login() failed: 160 (CKR_PIN_INCORRECT)") +
             block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0")},
        {"bad hex", "ID:zz", kPin, block("pkcs11_load_privkey() : bad key id 'ID:zz'")},
        {"missing file", dir_->file("none.pem"), kPin,
         block("pkcs11_load_privkey() : BIO_new_file( '" + dir_->file("none.pem") + "' ) failed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const vtest::RunResult r =
            cli({"pkeyutl", "-sign", "-engine", "gost", "-engine", "pkcs11", "-keyform", "engine", "-inkey",
                 c.locator, "-passin", "pass:" + c.pin, "-in", data, "-out", sig},
                {std::string("VELUMARK_PKCS11_MODULE=") + SOFTTOKEN_MODULE});
        EXPECT_NE(0, r.exit_code);
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        EXPECT_EQ("", vtest::read_file(sig));
    }
}

// The forwarding module's controls, through the copy the engine loaded.
struct Forwarder {
    void *h = dlopen(P11_FORWARD_MODULE, RTLD_NOW | RTLD_LOCAL);
    p11fwd_reset_fn reset = reinterpret_cast<p11fwd_reset_fn>(dlsym(h, "p11fwd_reset"));
    p11fwd_fail_fn fail = reinterpret_cast<p11fwd_fail_fn>(dlsym(h, "p11fwd_fail"));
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

// A PIN the token refuses ends the slot search after one C_Login: the token's retry counter is
// not spent on a second try, and the token in the next slot never sees the PIN.
TEST_F(EnginePkcs11, RefusedPinLogsInOnce)
{
    Forwarder fwd;
    attach(P11_FORWARD_MODULE);
    const TokenKey &k = key("gost2012_256_cpA");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load("ID:" + k.id_hex, "87654321"));
    EXPECT_EQ(block("find_cert_on_token() : C_Login() failed: 160 (CKR_PIN_INCORRECT)") +
                  block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0"),
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(1u, fwd.calls("C_Login"));
    EXPECT_TRUE(load("ID:" + k.id_hex));
}

// ENUM_KEYS reports CKA_IDs at the length the token gives (here 32 bytes) and an empty label for
// a key without one; the key loads by the whole id.
TEST_F(EnginePkcs11, EnumKeysTakesWholeIdsAndMissingLabels)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(KVT_NID_GOST2012_256, engine_), EVP_PKEY_CTX_free);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl_str(ctx.get(), "slot", "1"));
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A"));
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl_str(ctx.get(), "pin", kPin));
    EVP_PKEY *made = nullptr;
    testing::internal::CaptureStdout();
    const int generated = EVP_PKEY_keygen(ctx.get(), &made);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(1, generated);
    const std::string id20 = gost_id(made);
    EVP_PKEY_free(made);

    // The pair's CKA_ID becomes 32 bytes, through the module.
    p11_module *m = nullptr;
    ASSERT_EQ(P11_REGISTRY_OK, p11_registry_acquire(SOFTTOKEN_MODULE, &m, nullptr));
    CK_FUNCTION_LIST *f = p11_module_functions(m);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(CKR_OK, p11_module_open_session(m, 1, CKF_RW_SESSION, &s));
    ASSERT_EQ(CKR_OK, p11_module_login(m, 1, s, kPin, 8));
    Bytes old_id;
    for (size_t i = 0; i < id20.size(); i += 2) {
        old_id.push_back(static_cast<uint8_t>(std::stoi(id20.substr(i, 2), nullptr, 16)));
    }
    CK_ATTRIBUTE by_id = {CKA_ID, old_id.data(), old_id.size()};
    CK_OBJECT_HANDLE objs[4];
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(s, &by_id, 1));
    ASSERT_EQ(CKR_OK, f->C_FindObjects(s, objs, 4, &n));
    f->C_FindObjectsFinal(s);
    ASSERT_EQ(2u, n);
    Bytes id32(32);
    for (size_t i = 0; i < id32.size(); i++) {
        id32[i] = static_cast<uint8_t>(0xa0 + i);
    }
    CK_ATTRIBUTE new_id = {CKA_ID, id32.data(), id32.size()};
    for (CK_ULONG i = 0; i < n; i++) {
        ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(s, objs[i], &new_id, 1));
    }

    STACK_OF(OPENSSL_STRING) *ids = nullptr;
    ASSERT_EQ(1, ENGINE_ctrl_cmd(engine_, "ENUM_KEYS", 0, &ids, nullptr, 0));
    std::map<std::string, std::pair<std::string, std::string>> keys; // id -> slot, label
    for (int i = 0; i + 2 < sk_OPENSSL_STRING_num(ids); i += 3) {
        keys[sk_OPENSSL_STRING_value(ids, i + 1)] = {sk_OPENSSL_STRING_value(ids, i),
                                                     sk_OPENSSL_STRING_value(ids, i + 2)};
    }
    sk_OPENSSL_STRING_pop_free(ids, [](char *p) { OPENSSL_free(p); });
    const std::string hex32 = hex(id32.data(), id32.size());
    EXPECT_EQ(std::make_pair(std::string("1"), std::string()), keys[hex32]);
    EXPECT_EQ(0u, keys.count(id20));
    EXPECT_EQ(std::make_pair(std::string("2"), std::string()), keys[key("nocert").id_hex]);
    EXPECT_EQ(std::make_pair(std::string("1"), std::string("gost2001")), keys[key("gost2001").id_hex]);

    KeyPtr loaded = load("ID:" + hex32);
    ASSERT_TRUE(loaded);
    const Bytes msg(33, 0x44);
    const EVP_MD *md = gost_test::md_of(KVT_NID_GOST2012_256);
    const Bytes sig = gost_test::sign(loaded.get(), md, msg);
    const KeyPtr pub = gost_test::public_copy(loaded.get());
    EXPECT_EQ(1, gost_test::verify(pub.get(), md, msg, sig));
    loaded.reset();
    for (CK_ULONG i = 0; i < n; i++) {
        f->C_DestroyObject(s, objs[i]);
    }
    p11_module_close_session(m, 1, s);
    p11_registry_release(m);
}

TEST_F(EnginePkcs11, EnvelopesOpenWithTokenKeys)
{
    const std::string content = dir_->file("content.txt");
    ASSERT_TRUE(vtest::write_file(content, "token envelope content\n"));
    Forwarder fwd;
    attach(P11_FORWARD_MODULE);
    for (const TokenKey &k : *keys_) {
        if (!k.with_cert) {
            continue;
        }
        // The command line wraps with CryptoPro-A for 2001 keys and with param Z for 2012 keys.
        {
            SCOPED_TRACE(k.name);
            const std::string env = dir_->file(k.name + ".env");
            vtest::RunResult r = cli({"cms", "-encrypt", "-engine", "gost", "-binary", "-in", content, "-out",
                                      env, "-outform", "DER", "-gost89", k.cert_file});
            ASSERT_EQ(0, r.exit_code) << r.err;
            // On the command line with the key on the token.
            const std::string out = dir_->file(k.name + ".out");
            r = cli({"cms", "-decrypt", "-engine", "gost", "-engine", "pkcs11", "-keyform", "engine",
                     "-inkey", "ID:" + k.id_hex, "-passin", std::string("pass:") + kPin, "-inform", "DER",
                     "-in", env, "-out", out},
                    {std::string("VELUMARK_PKCS11_MODULE=") + SOFTTOKEN_MODULE});
            ASSERT_EQ(0, r.exit_code) << r.out << r.err;
            EXPECT_EQ(vtest::read_file(content), vtest::read_file(out));
            // In process, through the forwarding module: no derived object stays on the token.
            KeyPtr token_key = load("ID:" + k.id_hex);
            ASSERT_TRUE(token_key);
            const long objects = fwd.objects();
            const std::string der = vtest::read_file(env);
            const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
            std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
                d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
            ASSERT_TRUE(cms);
            X509 *cert = test_pki::read_cert(k.cert_file).release();
            BIO *mem = BIO_new(BIO_s_mem());
            EXPECT_EQ(1, CMS_decrypt(cms.get(), token_key.get(), cert, nullptr, mem, CMS_BINARY));
            char *text = nullptr;
            const long n = BIO_get_mem_data(mem, &text);
            EXPECT_EQ(vtest::read_file(content), std::string(text, static_cast<size_t>(n)));
            BIO_free(mem);
            X509_free(cert);
            EXPECT_LE(1u, fwd.calls("C_DeriveKey"));
            EXPECT_EQ(objects, fwd.objects());
        }
    }
}

TEST_F(EnginePkcs11, TamperedWrappedKeyFailsOnTheMac)
{
    const TokenKey &k = key("gost2012_256_cpA");
    KeyPtr token_key = load("ID:" + k.id_hex);
    ASSERT_TRUE(token_key);
    const KeyPtr pub = gost_test::public_copy(token_key.get());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> enc(EVP_PKEY_CTX_new(pub.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(enc.get()));
    const Bytes cek(32, 0x3c);
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), nullptr, &len, cek.data(), cek.size()));
    Bytes wrapped(len);
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), wrapped.data(), &len, cek.data(), cek.size()));
    wrapped.resize(len);
    for (const bool tamper : {false, true}) {
        Bytes in = wrapped;
        if (tamper) {
            in[12] ^= 1; // inside the encrypted key
        }
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dec(
            EVP_PKEY_CTX_new(token_key.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(dec.get()));
        Bytes out(32);
        size_t out_len = out.size();
        testing::internal::CaptureStderr();
        const int rc = EVP_PKEY_decrypt(dec.get(), out.data(), &out_len, in.data(), in.size());
        const std::string err = testing::internal::GetCapturedStderr();
        if (tamper) {
            EXPECT_GE(0, rc);
            EXPECT_NE(std::string::npos, err.find("Wrong MAC")) << err;
        } else {
            EXPECT_EQ(1, rc) << err;
            EXPECT_EQ(cek, out);
        }
    }
}

TEST_F(EnginePkcs11, KeyPairsGeneratedOnTheToken)
{
    Forwarder fwd;
    attach(P11_FORWARD_MODULE);
    const struct {
        int nid;
        const char *paramset;
        size_t prefix; // bytes of the OCTET STRING header
    } cases[] = {{KVT_NID_GOST2012_256, "A", 2}, {KVT_NID_GOST2012_512, "A", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(OBJ_nid2sn(c.nid));
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(c.nid, engine_),
                                                                        EVP_PKEY_CTX_free);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_ctrl_str(ctx.get(), "label", "k"));
        ASSERT_EQ(1, EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", c.paramset));
        ASSERT_EQ(1, EVP_PKEY_CTX_ctrl_str(ctx.get(), "pin", kPin));
        EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_str(ctx.get(), "PIN", kPin));
        const long objects = fwd.objects();
        testing::internal::CaptureStdout();
        EVP_PKEY *made = nullptr;
        const int generated = EVP_PKEY_keygen(ctx.get(), &made);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(1, generated) << out;
        KeyPtr key(made);
        EXPECT_EQ(objects + 2, fwd.objects());
        const kvt_gost2012_key *rec = kvt_gost2012_key_of(key.get());
        ASSERT_NE(nullptr, rec);
        const std::string id = gost_id(key.get());
        EXPECT_EQ("key ID = " + id + "\n", out);
        EXPECT_EQ(id, hex(rec->key_id, 20));
        // Both objects carry the id: the key loads by it, and signs verifiably.
        KeyPtr again = load("ID:" + id);
        ASSERT_TRUE(again);
        const Bytes msg(77, 0x11);
        const EVP_MD *md = gost_test::md_of(c.nid);
        for (EVP_PKEY *k : {key.get(), again.get()}) {
            const Bytes sig = gost_test::sign(k, md, msg);
            const KeyPtr pub = gost_test::public_copy(k);
            EXPECT_EQ(1, gost_test::verify(pub.get(), md, msg, sig));
        }
        ERR_clear_error();
    }
    // Failures after the token made the pair leave no object and no session.
    for (const char *fn : {"C_GenerateKeyPair", "C_SetAttributeValue"}) {
        SCOPED_TRACE(fn);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(KVT_NID_GOST2012_256, engine_), EVP_PKEY_CTX_free);
        ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
        const long objects = fwd.objects();
        const long sessions = fwd.sessions();
        fwd.fail(fn, 1, CKR_DEVICE_ERROR);
        EVP_PKEY *made = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_GE(0, EVP_PKEY_keygen(ctx.get(), &made));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(std::string(fn) + "() failed")) << err;
        EVP_PKEY_free(made);
        EXPECT_EQ(objects, fwd.objects());
        EXPECT_EQ(sessions, fwd.sessions());
        fwd.fail("", 0, CKR_OK);
    }
}

TEST_F(EnginePkcs11, SignParameterSetControl)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(KVT_NID_GOST2012_256, engine_), EVP_PKEY_CTX_free);
    ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, PKCS11_PKEY_CTRL_SIGN_PARAMSET,
                                    NID_id_GostR3410_2001_TestParamSet, nullptr));
    EXPECT_EQ("pkey_pkcs11_ctrl() : unsupported sign parameter NID: " +
                  std::to_string(NID_id_GostR3410_2001_TestParamSet) + "\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, PKCS11_PKEY_CTRL_SIGN_PARAMSET,
                                   KVT_NID_GOST2012_256_PARAMSET_A, nullptr));
}

// The control table of the engine's public-key methods: its own codes, the library's codes the
// engine "gost" answers, and a line with -2 for any other (the engine "gost"'s cipher parameter
// set and the MAC key among them).
TEST_F(EnginePkcs11, PublicKeyControlsAsListed)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(KVT_NID_GOST2012_256, engine_), EVP_PKEY_CTX_free);
    ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
    char label[] = "label";
    unsigned char ukm[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    const std::string refused = "pkey_pkcs11_ctrl() : unsupported type: ";
    struct Row {
        int type;
        int p1;
        void *p2;
        int answer;
        std::string line;
    };
    const std::vector<Row> rows = {
        {PKCS11_PKEY_CTRL_LABEL, 0, label, 1, ""},
        {PKCS11_PKEY_CTRL_SLOT, 1, nullptr, 1, ""},
        {PKCS11_PKEY_CTRL_SIGN_PARAMSET, KVT_NID_GOST2012_256_PARAMSET_A, nullptr, 1, ""},
        {EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD *>(EVP_get_digestbynid(KVT_NID_MD_GOST12_256)), 1, ""},
        {EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD *>(EVP_sha1()), 0, ""},
        {EVP_PKEY_CTRL_PEER_KEY, 3, nullptr, 1, ""},
        {EVP_PKEY_CTRL_PEER_KEY, 2, nullptr, 1, ""},
        {EVP_PKEY_CTRL_PKCS7_SIGN, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_DIGESTINIT, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_SET_IV, 8, ukm, 1, ""},
        {EVP_PKEY_CTRL_CMS_DECRYPT, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_SET_MAC_KEY, 32, ukm, -2, refused + "6\n"},
        {0x1004, KVT_NID_GOST89_CRYPTOPRO_A, nullptr, -2, refused + "4100\n"},
        {0x1005, 0, nullptr, -2, refused + "4101\n"},
        {0x2000, 0, nullptr, -2, refused + "8192\n"},
    };
    for (const Row &row : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(row.answer, EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, row.type, row.p1, row.p2)) << row.type;
        EXPECT_EQ(row.line, testing::internal::GetCapturedStderr()) << row.type;
        ERR_clear_error();
    }
}

// A transport that does not open with a token key: the unwrap's line names pkcs11_kek_dec with
// the source position, as the engine's own unwrap always has.
TEST_F(EnginePkcs11, UnwrapFailureLinesNameTheEngine)
{
    const TokenKey &k = key("gost2012_256_cpA");
    KeyPtr token_key = load("ID:" + k.id_hex);
    ASSERT_TRUE(token_key);
    const KeyPtr pub = gost_test::public_copy(token_key.get());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> enc(EVP_PKEY_CTX_new(pub.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(enc.get()));
    const Bytes cek(32, 0x3c);
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), nullptr, &len, cek.data(), cek.size()));
    Bytes wrapped(len);
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), wrapped.data(), &len, cek.data(), cek.size()));
    wrapped.resize(len);
    // Where the encrypted key and its MAC lie in the structure.
    KVT_KEY_TRANSPORT_PARTS parts;
    ASSERT_TRUE(ber_decode_GostR3410_KeyTransport(wrapped.data(), wrapped.size(), &parts));
    const auto at = [&wrapped](const uint8_t *field) { return static_cast<size_t>(field - wrapped.data()); };
    const std::regex wrong_mac("pkcs11_kek_dec\\(\\): [^ \n]*kvt_keyx_2012\\.cpp:[0-9]+ \\. Wrong MAC\n");
    struct Row {
        const char *change;
        size_t byte; // changed byte, or the size for none
        int answer;
        bool line;
    };
    for (const Row &row :
         {Row{"none", wrapped.size(), 1, false}, Row{"encrypted key", at(parts.encrypted_key) + 3, -1, true},
          Row{"MAC", at(parts.mac), -1, true}}) {
        Bytes in = wrapped;
        if (row.byte < in.size()) {
            in[row.byte] ^= 1;
        }
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dec(
            EVP_PKEY_CTX_new(token_key.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(dec.get()));
        Bytes out(32);
        size_t out_len = out.size();
        testing::internal::CaptureStderr();
        const int rc = EVP_PKEY_decrypt(dec.get(), out.data(), &out_len, in.data(), in.size());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(row.answer == 1 ? 1 : 0, rc > 0 ? 1 : 0) << row.change << "\n" << err;
        EXPECT_EQ(row.line, std::regex_search(err, wrong_mac)) << row.change << "\n" << err;
        EXPECT_EQ(std::string::npos, err.find("t_gost3410_kek_dec")) << row.change << "\n" << err;
        ERR_clear_error();
    }
}

TEST_F(EnginePkcs11, CommandLineGeneratesOnTheToken)
{
    for (const char *algorithm : {"gost2012_256", "gost2012_512"}) {
        SCOPED_TRACE(algorithm);
        const std::string out = dir_->file(std::string(algorithm) + ".p8");
        const vtest::RunResult r =
            cli({"genpkey", "-engine", "gost", "-engine", "pkcs11", "-algorithm", algorithm, "-pkeyopt",
                 std::string("libname:") + SOFTTOKEN_MODULE, "-pkeyopt", std::string("pin:") + kPin,
                 "-pkeyopt", "label:k", "-pkeyopt", "paramset:A", "-out", out});
        ASSERT_EQ(0, r.exit_code) << r.out << r.err;
        const size_t at = r.out.find("key ID = ");
        ASSERT_NE(std::string::npos, at) << r.out;
        const std::string id = r.out.substr(at + 9, 40);
        // The key loads by its id and signs verifiably.
        KeyPtr made = load("ID:" + id);
        ASSERT_TRUE(made);
        EXPECT_EQ(id, gost_id(made.get()));
        const Bytes msg(10, 0x22);
        const EVP_MD *md = gost_test::md_of(EVP_PKEY_get_base_id(made.get()));
        const KeyPtr pub = gost_test::public_copy(made.get());
        EXPECT_EQ(1, gost_test::verify(pub.get(), md, msg, gost_test::sign(made.get(), md, msg)));
        // The written PKCS#8 form holds the 20-byte id, which no GOST key loader takes for a key.
        const vtest::RunResult p = cli({"pkey", "-engine", "gost", "-in", out, "-noout"});
        EXPECT_NE(0, p.exit_code) << p.out << p.err;
        const std::string pem = vtest::read_file(out);
        EXPECT_NE(std::string::npos, pem.find("-----BEGIN PRIVATE KEY-----")) << pem;
    }
}

TEST_F(EnginePkcs11, ModulesAreSharedAndFinalisedByTheirInitialiserOnly)
{
    Forwarder fwd;
    attach(P11_FORWARD_MODULE);
    {
        KeyPtr a = load("ID:" + key("gost2001").id_hex);
        KeyPtr b = load("ID:" + key("gost2012_256_cpA").id_hex);
        ASSERT_TRUE(a && b);
        p11_module *m = nullptr;
        ASSERT_EQ(P11_REGISTRY_OK, p11_registry_acquire(P11_FORWARD_MODULE, &m, nullptr));
        EXPECT_EQ(3, p11_module_refs(m));
        EXPECT_EQ(1, p11_module_initialised_here(m));
        p11_registry_release(m);
        a.reset();
        const Bytes msg(5, 1);
        const Bytes sig = gost_test::sign(b.get(), gost_test::md_of(KVT_NID_GOST2012_256), msg);
        EXPECT_EQ(64u, sig.size());
        EXPECT_EQ(0u, fwd.calls("C_Finalize"));
        EXPECT_EQ(0u, fwd.calls("C_Logout"));
    }
    EXPECT_EQ(1u, fwd.calls("C_Finalize"));
    EXPECT_EQ(0, fwd.sessions());
    // A module the test initialised itself is never finalised by the engine.
    fwd.reset();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(fwd.h, "C_GetFunctionList"));
    CK_FUNCTION_LIST *f = nullptr;
    ASSERT_EQ(CKR_OK, get(&f));
    ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    {
        KeyPtr a = load("ID:" + key("gost2001").id_hex);
        ASSERT_TRUE(a);
    }
    EXPECT_EQ(0u, fwd.calls("C_Finalize"));
    EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
}

// softhsm2 with an RSA key pair imported by its tool: the token and key are enumerated, the key
// loads by CKA_ID, signs SHA-256 with PKCS#1 v1.5 on the token (verified without engine), PSS is
// refused, an envelope to its certificate opens with it, and a soft token key works beside it.
TEST_F(EnginePkcs11, RsaKeysOnSofthsm2)
{
    const vtest::TempDir hsm;
    const std::string conf = p11test::init_softhsm(hsm.path(), "rsa", kPin);
    ASSERT_FALSE(conf.empty());
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const test_pki::Identity id =
        test_pki::make_identity({"rsa", "", {}}, test_pki::user_spec("/CN=rsa"), nullptr);
    ASSERT_TRUE(id);
    ASSERT_TRUE(test_pki::write_key(hsm.file("rsa.key"), id.key.get(), test_pki::Format::Pem));
    const vtest::RunResult r = vtest::run_program({SOFTHSM2_UTIL, "--import", hsm.file("rsa.key"), "--token",
                                                   "rsa", "--label", "rsa", "--id", "a1b2", "--pin", kPin},
                                                  {"SOFTHSM2_CONF=" + conf});
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    attach(SOFTHSM2_MODULE);
    STACK_OF(OPENSSL_STRING) *ids = nullptr;
    ASSERT_EQ(1, ENGINE_ctrl_cmd(engine_, "ENUM_TOKENS", 0, &ids, nullptr, 0));
    // softhsm2 offers a free slot with an uninitialised token beside the one set up.
    std::vector<std::string> labels;
    for (int i = 2; i < sk_OPENSSL_STRING_num(ids); i += 3) {
        labels.push_back(sk_OPENSSL_STRING_value(ids, i));
    }
    EXPECT_EQ((std::vector<std::string>{"rsa", ""}), labels);
    sk_OPENSSL_STRING_pop_free(ids, [](char *p) { OPENSSL_free(p); });
    ids = nullptr;
    ASSERT_EQ(1, ENGINE_ctrl_cmd(engine_, "ENUM_KEYS", 0, &ids, nullptr, 0));
    ASSERT_EQ(3, sk_OPENSSL_STRING_num(ids));
    EXPECT_STREQ("a1b2", sk_OPENSSL_STRING_value(ids, 1));
    EXPECT_STREQ("rsa", sk_OPENSSL_STRING_value(ids, 2));
    sk_OPENSSL_STRING_pop_free(ids, [](char *p) { OPENSSL_free(p); });
    const std::string gost_id_hex = key("gost2012_512").id_hex;
    {
        KeyPtr key = load("ID:a1b2");
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(key.get()));
        const Bytes msg(100, 0x42);
        const Bytes sig = gost_test::sign(key.get(), EVP_sha256(), msg);
        ASSERT_EQ(256u, sig.size());
        EXPECT_EQ(1, gost_test::verify(id.key.get(), EVP_sha256(), msg, sig));
        // PSS: the token pads PKCS#1 whatever is asked, so the engine refuses it.
        gost_test::MdCtxPtr ctx(EVP_MD_CTX_new());
        EVP_PKEY_CTX *pctx = nullptr;
        ASSERT_EQ(1, EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING));
        Bytes pss(256);
        size_t len = pss.size();
        EXPECT_GE(0, EVP_DigestSign(ctx.get(), pss.data(), &len, msg.data(), msg.size()));
        ERR_clear_error();

        // An envelope to the certificate opens with the key on the token.
        const std::string text = "RSA envelope content";
        kvt_ptr<STACK_OF(X509)> recipients(sk_X509_new_null());
        ASSERT_EQ(1, sk_X509_push(recipients.get(), id.cert.get()));
        const gost_test::BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            CMS_encrypt(recipients.get(), in.get(), EVP_aes_128_cbc(), CMS_BINARY), CMS_ContentInfo_free);
        sk_X509_zero(recipients.get());
        ASSERT_TRUE(cms);
        const gost_test::BioPtr out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(1, CMS_decrypt(cms.get(), key.get(), id.cert.get(), nullptr, out.get(), CMS_BINARY));
        char *plain = nullptr;
        const long plain_len = BIO_get_mem_data(out.get(), &plain);
        EXPECT_EQ(text, std::string(plain, static_cast<size_t>(plain_len)));

        // A GOST key of the soft token alive beside the RSA key of softhsm2: both sign.
        attach(SOFTTOKEN_MODULE);
        KeyPtr gost = load("ID:" + gost_id_hex);
        ASSERT_TRUE(gost);
        const EVP_MD *gost_md = gost_test::md_of(KVT_NID_GOST2012_512);
        const Bytes gost_sig = gost_test::sign(gost.get(), gost_md, msg);
        const KeyPtr gost_pub = gost_test::public_copy(gost.get());
        EXPECT_EQ(1, gost_test::verify(gost_pub.get(), gost_md, msg, gost_sig));
        const Bytes again = gost_test::sign(key.get(), EVP_sha256(), msg);
        EXPECT_EQ(1, gost_test::verify(id.key.get(), EVP_sha256(), msg, again));
    }
    unsetenv("SOFTHSM2_CONF");
}

// A certificate on the token whose CKA_ID names a key that is not the certificate's: the slot fails.
TEST_F(EnginePkcs11, CertificateOverAnotherKeyIsRefused)
{
    p11_module *m = nullptr;
    ASSERT_EQ(P11_REGISTRY_OK, p11_registry_acquire(SOFTTOKEN_MODULE, &m, nullptr));
    CK_FUNCTION_LIST *f = p11_module_functions(m);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(CKR_OK, p11_module_open_session(m, 2, CKF_RW_SESSION, &s));
    ASSERT_EQ(CKR_OK, p11_module_login(m, 2, s, kPin, 8));
    const test_pki::CertPtr stray = test_pki::read_cert(dir_->file("stray.pem"));
    ASSERT_TRUE(stray);
    unsigned char *der = nullptr;
    const int der_len = i2d_X509(stray.get(), &der);
    ASSERT_LT(0, der_len);
    Bytes id;
    const std::string id_hex = key("nocert").id_hex;
    for (size_t i = 0; i < id_hex.size(); i += 2) {
        id.push_back(static_cast<uint8_t>(std::stoi(id_hex.substr(i, 2), nullptr, 16)));
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VALUE, der, static_cast<CK_ULONG>(der_len)},
                        {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE obj = 0;
    EXPECT_EQ(CKR_OK, f->C_CreateObject(s, t, 5, &obj));
    OPENSSL_free(der);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load(dir_->file("stray.pem")));
    EXPECT_EQ(block("find_cert_on_token() 15 : no certificate found on token") +
                  block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0") +
                  block("find_cert_on_token() : public key on token does not match the certificate") +
                  block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #1"),
              testing::internal::GetCapturedStderr());
    f->C_DestroyObject(s, obj);
    p11_module_close_session(m, 2, s);
    p11_registry_release(m);
}

} // namespace
