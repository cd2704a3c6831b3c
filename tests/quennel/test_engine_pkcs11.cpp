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

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gost_key_test_util.h"
#include "kvt_external_key.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "p11_forward.h"
#include "p11_test_util.h"
#include "pkcs11.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"

namespace
{

using gost_test::KeyPtr;
using vtest::Bytes;

const char *const kPin = "12345678";
// The error banner the engine writes to stderr is built from this rule of 61 dashes.
const std::string kDash(61, '-');

// Rebuilds one engine error report exactly, so tests can compare captured stderr byte for byte.
// block("x") gives the dash rule, a newline, "ERROR", "x" and the rule again, each ending in a
// newline; several reports are compared by joining blocks.
std::string block(const std::string &message)
{
    return kDash + "\nERROR\n" + message + "\n" + kDash + "\n";
}

// One GOST key put on the soft token. The key's entry in keys_ fixes its token and whether a
// certificate goes with it. id_hex and cert_file are filled by SetUpTestSuite, and cert_file stays
// empty when with_cert is false.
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

// Lower-case hex, two digits per byte, high nibble first, so {0x0a, 0xff} gives "0aff". The result
// is always 2*n characters long.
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
    // Returns an empty string when the key has no GOST 2012 record or pkcs11_id_gen fails. The
    // 20-byte buffer matches the SHA-1 length.
    const kvt_gost2012_key *rec = kvt_gost2012_key_of(key);
    uint8_t id[20];
    return rec != nullptr && pkcs11_id_gen(rec->public_key, rec->public_key_len, id) ? hex(id, 20) : "";
}

class EnginePkcs11 : public ::testing::Test
{
  protected:
    // Runs once for all tests. It generates the keys, writes their files, writes the token
    // configuration and sets the environment. The state lives behind static pointers allocated
    // with new and deleted in TearDownTestSuite.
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
        // Each key gets a PEM key file, plus a PEM certificate when with_cert is set, and its file
        // names join its token's import list. Token 1 ends up with "gost2001.key, gost2001.pem,
        // gost2012_256_cpA.key, gost2012_256_cpA.pem", and token 2 with the tc, 512 and nocert
        // entries.
        for (TokenKey &k : *keys_) {
            const test_pki::Identity id = test_pki::make_identity(
                {k.type, k.paramset, {}}, test_pki::user_spec("/CN=" + k.name), nullptr);
            ASSERT_TRUE(id);
            // The CKA_ID is computed here from the generated key, not read back from the token.
            // The enumeration and "ID:" tests then check the token against an independent value.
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
        // Slot 2 is given an empty label. ENUM_TOKENS and SHOW_TOKENS later expect that empty
        // label ('').
        conf_ = new std::string(p11test::write_softtoken_conf(
            dir_->path(),
            {p11test::SlotSpec{"1", "Velumark token 1", "0001", "", kPin, "import = " + import1 + "\n"},
             p11test::SlotSpec{"2", "", "0002", "", kPin, "import = " + import2 + "\n"}}));
        // The configuration path is set for this process; cli separately adds it to each child's
        // environment list.
        setenv("VELUMARK_SOFTTOKEN_CONF", conf_->c_str(), 1);
        // Names SOFTTOKEN_MODULE as the target used with P11_FORWARD_MODULE, which
        // FailedTokenInfoSkipsItsSlot attaches to.
        setenv("VELUMARK_P11_FORWARD_TARGET", SOFTTOKEN_MODULE, 1);
    }

    static void TearDownTestSuite()
    {
        delete keys_;
        delete conf_;
        delete dir_;
    }

    // Every test gets a fresh engine with the soft token attached and the PIN set. Tests that
    // attach another module, clear the PIN or send controls therefore leave nothing behind for the
    // next test.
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
        // Undoes ENGINE_init, and ENGINE_free then drops the reference from ENGINE_by_id.
        ENGINE_finish(engine_);
        ENGINE_free(engine_);
    }

    void attach(const std::string &module)
    {
        ASSERT_EQ(1, ENGINE_ctrl_cmd_string(engine_, "ATTACH_API", module.c_str(), 0));
    }

    // Linear search by name. An unknown name throws a runtime_error carrying that name instead of
    // returning a reference.
    const TokenKey &key(const std::string &name) const
    {
        for (const TokenKey &k : *keys_) {
            if (k.name == name) {
                return k;
            }
        }
        throw std::runtime_error(name);
    }

    // With a pin, a one-element array holding it is passed as the callback data. Without one,
    // nothing is passed, and the KeyLoadingFailures cases show the PIN from LOGIN is then used.
    // The array lives on the stack, so it only lasts for the call.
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

    // Set up once in SetUpTestSuite and shared by every test. Only engine_ is per test.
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
    // Prints the full command table; its eight commands must appear in this order with these input
    // flags.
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
    // Numbers 199 and 209 are refused with -1 before any engine message. Number 208 reaches the
    // engine's own handler, which reports it as parameter 8 and returns 0. Numbers 200 and 201 are
    // shown below taking a module path and a PIN.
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
    // ENUM_TOKENS as a string control passes no pointer for its result list. The engine reports
    // "ids is NULL" and returns 0.
    EXPECT_EQ(0, ENGINE_ctrl_cmd_string(engine_, "ENUM_TOKENS", nullptr, 0));
    EXPECT_EQ(block("pkcs11_enum_tokens() : ids is NULL"), testing::internal::GetCapturedStderr());
}

TEST_F(EnginePkcs11, TokensKeysAndCertificates)
{
    STACK_OF(OPENSSL_STRING) *ids = nullptr;
    // ENUM_TOKENS fills a flat list with three strings per token: slot, id and label. Two tokens
    // therefore give the six strings expected below. The caller frees each string and the stack.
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
    // ENUM_KEYS also yields triples, read here as slot then CKA_ID hex, with the third string
    // unused. The bound i + 2 < num ignores a trailing incomplete triple. An id absent from the
    // map reads as "" and fails the expectation for that key.
    for (int i = 0; i + 2 < sk_OPENSSL_STRING_num(ids); i += 3) {
        slot_of_id[sk_OPENSSL_STRING_value(ids, i + 1)] = sk_OPENSSL_STRING_value(ids, i);
    }
    sk_OPENSSL_STRING_pop_free(ids, [](char *p) { OPENSSL_free(p); });
    for (const TokenKey &k : *keys_) {
        EXPECT_EQ(std::to_string(k.token), slot_of_id[k.id_hex]) << k.name;
    }

    // Filters 0 and 1 return the four certificates on the tokens, and filter 2 returns none. Only
    // filter 1 tags each certificate in ex_data slot 0 with "token=" and the module path. The test
    // frees that tag and clears the slot before the certificates are freed.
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
    // SHOW_CERTS runs in a child process with its own attach. Only its total line is checked.
    const vtest::RunResult shown = cli(
        {"engine", "pkcs11", "-pre", std::string("ATTACH_API:") + SOFTTOKEN_MODULE, "-pre", "SHOW_CERTS:1"});
    EXPECT_NE(std::string::npos, shown.out.find("Total: 4 certificates\n")) << shown.out << shown.err;
}

TEST_F(EnginePkcs11, FailedTokenInfoSkipsItsSlot)
{
    // The forwarding module is opened here to reach its fault-injection controls. The expected
    // output shows that the injected fault reaches the engine after it attaches to that module.
    void *h = dlopen(P11_FORWARD_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h);
    auto fail = reinterpret_cast<p11fwd_fail_fn>(dlsym(h, "p11fwd_fail"));
    auto reset = reinterpret_cast<p11fwd_reset_fn>(dlsym(h, "p11fwd_reset"));
    // Reset before attaching and again at the end, so no injected fault carries into other tests.
    reset();
    attach(P11_FORWARD_MODULE);
    // Makes C_GetTokenInfo fail for the first slot. The engine then lists only slot 2, one triple
    // of three strings, instead of failing the whole enumeration.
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
    // Each key is loaded by "ID:" plus its CKA_ID. Keys with a certificate are also loaded by
    // certificate file path and by the PEM text itself. Every load must yield a key of the
    // expected type, marked external, that signs the 200-byte message.
    for (const TokenKey &k : *keys_) {
        SCOPED_TRACE(k.name);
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
            // The signature size must match the size kvt_gost2012_sig_size gives for that key
            // type. Verifying with a public copy shows that the token's private key matches the
            // certificate's public key.
            ASSERT_EQ(kvt_gost2012_sig_size(k.key_nid), sig.size());
            const KeyPtr pub = gost_test::public_copy(token_key.get());
            EXPECT_EQ(1, gost_test::verify(pub.get(), md, msg, sig));
        }
    }
}

TEST_F(EnginePkcs11, KeyLoadingFailures)
{
    const TokenKey &k = key("gost2012_256_cpA");
    // no_login_pin clears the PIN from LOGIN before the case runs, and pin overrides it through
    // the callback data. err is the exact stderr, with one block per failed slot. The wrong-pin
    // case expects reports for slot #0 only, not #1.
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
            // Control 201 with a null argument leaves no PIN set. The search then stops on each
            // slot with "password not specified".
            ASSERT_EQ(1, ENGINE_ctrl(engine_, 201, 0, nullptr, nullptr));
        }
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load(c.locator, c.pin));
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
        // Restores the PIN after every case, including the wrong-pin and no-PIN ones, so each case
        // starts from the same login state.
        ASSERT_EQ(1, ENGINE_ctrl_cmd_string(engine_, "LOGIN", kPin, 0));
    }
    testing::internal::CaptureStderr();
    // A null locator is rejected before any slot is searched.
    EXPECT_EQ(nullptr, ENGINE_load_private_key(engine_, nullptr, nullptr, nullptr));
    EXPECT_EQ(block("pkcs11_load_privkey() : key id is NULL"), testing::internal::GetCapturedStderr());
    // An odd count of digits uses the whole pairs: the trailing digit is dropped, and "ID:" with
    // one digit looks for an empty CKA_ID.
    EXPECT_TRUE(load("ID:" + k.id_hex + "5"));
    testing::internal::CaptureStderr();
    // Per the rule above, "ID:5" searches with an empty CKA_ID, which fails on both slots with no
    // find_cert_on_token() report.
    EXPECT_FALSE(load("ID:5"));
    EXPECT_EQ(block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #0") +
                  block("pkcs11_load_privkey() : find_cert_on_token() failed on slot #1"),
              testing::internal::GetCapturedStderr());
}

TEST_F(EnginePkcs11, CommandLineSignsWithTokenKeys)
{
    // One input file is overwritten for each key. pkeyutl signs its bytes as given, so its length
    // is set to the digest size: 64 bytes for 512-bit keys and 32 for the others.
    const std::string data = dir_->file("digest.bin");
    for (const TokenKey &k : *keys_) {
        // The key without a certificate is skipped, because verification below takes the public
        // key from the certificate.
        if (!k.with_cert) {
            continue;
        }
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(vtest::write_file(data, std::string(k.key_nid == KVT_NID_GOST2012_512 ? 64 : 32, 'd')));
        const std::string sig = dir_->file(k.name + ".sig");
        // The pkcs11 engine gets its module from VELUMARK_PKCS11_MODULE, since no ATTACH_API
        // pre-command is given. The PIN comes through -passin. The gost engine is loaded alongside
        // for the GOST algorithms.
        vtest::RunResult r =
            cli({"pkeyutl", "-sign", "-engine", "gost", "-engine", "pkcs11", "-keyform", "engine", "-inkey",
                 "ID:" + k.id_hex, "-passin", std::string("pass:") + kPin, "-in", data, "-out", sig},
                {std::string("VELUMARK_PKCS11_MODULE=") + SOFTTOKEN_MODULE});
        ASSERT_EQ(0, r.exit_code) << r.out << r.err;
        // Verification uses only the gost engine and the certificate file. This shows the token's
        // signature is checked without the token.
        r = cli({"pkeyutl", "-verify", "-engine", "gost", "-certin", "-inkey", k.cert_file, "-in", data,
                 "-sigfile", sig});
        EXPECT_EQ(0, r.exit_code) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Signature Verified Successfully")) << r.out;
    }
}

} // namespace
