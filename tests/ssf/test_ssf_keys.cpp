// Passwords and key helpers of the toolkit: encrypted profile passwords against references made
// with the library's "gost89" and "gost-mac" under the built-in default key, the password cache
// and its limits, the password prompts over the prompts interface, PKCS#11 return-value names and
// the decryption of content keys with software keys.
#include "ssf_keys_test_util.h"
#include "ssf_test_env.h"
#include "ssf_app.h"
#include "ssf_keys.h"
#include "ssf_password_cache.h"

#include "scripted_prompts.h"

#include <gtest/gtest.h>

#include "p11registry/p11_registry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

SSF_TEST_ENVIRONMENT("[common]\ndebug_mode = yes\n");

namespace
{

const std::string kDefaultKey = "7d3f9a0c5e21b84f6a0d93c7e52b18f4a6c09d3e7b25f18a4c6e09b3d7f2a158";

std::string decrypt(const std::string &text)
{
    char *p = DecryptPassword(text.c_str());
    if (p == nullptr) {
        return "<NULL>";
    }
    std::string out = p;
    OPENSSL_cleanse(p, out.size());
    OPENSSL_free(p);
    return out;
}

TEST(DecryptPassword, ReferencesUnderTheDefaultKey)
{
    const std::vector<std::string> passwords = {"", "a", "secret", "пароль с пробелами",
                                                std::string(1023, 'p')};
    for (const std::string &pw : passwords) {
        SCOPED_TRACE(pw.size());
        const std::string text =
            ssf_keys_test::encrypt_password(kDefaultKey, "\x11\x22\x33\x44\x55\x66\x77\x88", pw);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(pw, decrypt(text));
    }
}

// Encrypted passwords made by the OpenSSL command line with the engine module, independently of
// the toolkit (KEY is the built-in default key, IV the row's IV, PW the password's bytes, MACPW
// the password up to its first NUL):
//
//   printf '%b' "$PW" > pw.bin
//   openssl enc -engine build/lib/gost.so -gost89 -e -nopad -K $KEY -iv $IV -in pw.bin -out ct.bin
//   (printf "$(echo $IV | sed 's/../\\x&/g')"; printf '%b' "$MACPW") > mac_in.bin
//   openssl dgst -engine build/lib/gost.so -gost-mac -mac gost-mac -macopt hexkey:$KEY
//       -binary -out mac.bin mac_in.bin        (one line)
//   (printf "$(echo $IV | sed 's/../\\x&/g')"; cat ct.bin; head -c 4 mac.bin) | base64 -w0
//
// ("gost89" is CFB and "gost-mac" the GOST 28147-89 MAC, both under the module's default
// parameter set id-tc26-gost-28147-param-Z.)
TEST(DecryptPassword, TextsMadeByTheCommandLine)
{
    const struct {
        const char *iv;
        std::string password; // as encrypted
        const char *text;
        std::string expected; // as DecryptPassword returns it
    } rows[] = {
        {"1122334455667788", "secret", "ESIzRFVmd4gipeiG38utmWfQ", "secret"},
        {"0102030405060708", "", "AQIDBAUGBwjr41yM", ""},
        {"a0a1a2a3a4a5a6a7", "пароль с пробелами",
         "oKGio6SlpqcAcXsEJwBnWO6XZUuAE879UIw2hRagbUm2Na7EnqmkrlN0N7u3HA==", "пароль с пробелами"},
        {"0f1e2d3c4b5a6978", "correct horse battery staple 0123456789",
         "Dx4tPEtaaXgT9kpxPse9jNe8mgSjQjVGPy30V0o/XUVH9CKjooHAnjSujThgI6lnGoi0",
         "correct horse battery staple 0123456789"},
        // The MAC covers the password up to its first NUL, and the password ends there.
        {"8877665544332211", std::string("ab\0cd", 5), "iHdmVUQzIhFKke3vHc8LsGA=", "ab"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, decrypt(row.text));
        // A change of any byte the MAC covers (IV, ciphertext up to the first NUL, MAC) refuses
        // the text.
        const std::string raw = ssf_keys_test::unbase64(row.text);
        ASSERT_EQ(8 + row.password.size() + 4, raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (i > 8 + row.expected.size() && i < 8 + row.password.size()) {
                continue;
            }
            std::string changed = raw;
            changed[i] = static_cast<char>(changed[i] ^ 0x01);
            EXPECT_EQ("<NULL>", decrypt(ssf_keys_test::base64(changed))) << "byte " << i;
        }
    }
}

TEST(DecryptPassword, RefusedTexts)
{
    const std::string iv = "\x01\x02\x03\x04\x05\x06\x07\x08";
    const std::string good = ssf_keys_test::encrypt_password(kDefaultKey, iv, "secret");
    // 12 bytes: the empty password; 11 bytes: refused.
    const std::string empty = ssf_keys_test::encrypt_password(kDefaultKey, iv, "");
    EXPECT_EQ(12u, ssf_keys_test::decoded_size(empty));
    EXPECT_EQ("", decrypt(empty));
    EXPECT_EQ("<NULL>", decrypt(ssf_keys_test::base64(ssf_keys_test::unbase64(empty).substr(0, 11))));
    // A changed MAC byte, a changed ciphertext byte, another key, 1024 characters, not Base64.
    std::string raw = ssf_keys_test::unbase64(good);
    raw.back() = static_cast<char>(raw.back() ^ 1);
    EXPECT_EQ("<NULL>", decrypt(ssf_keys_test::base64(raw)));
    raw = ssf_keys_test::unbase64(good);
    raw[9] = static_cast<char>(raw[9] ^ 0x40);
    EXPECT_EQ("<NULL>", decrypt(ssf_keys_test::base64(raw)));
    EXPECT_EQ("<NULL>", decrypt(ssf_keys_test::encrypt_password(std::string(64, '1'), iv, "secret")));
    EXPECT_EQ("<NULL>", decrypt(ssf_keys_test::encrypt_password(kDefaultKey, iv, std::string(1024, 'p'))));
    EXPECT_EQ("<NULL>", decrypt("not base64 at all!"));
    // Neither the encrypted text nor the password reaches the log.
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(std::string::npos, log.find(good));
    EXPECT_EQ(std::string::npos, log.find("secret"));
}

class PasswordCache : public ::testing::Test
{
  protected:
    void SetUp() override { ClearUsers(); }
    void TearDown() override { ClearUsers(); }
};

TEST_F(PasswordCache, OneEntryPerIdNewestWins)
{
    ssf_test::Record a("CN=A", "pkcs12=/a.p12", nullptr);
    ssf_test::Record b("CN=B", "pkcs12=/b.p12", nullptr);
    EXPECT_EQ(nullptr, GetUserPassword(a.rec));
    EXPECT_EQ(0, AddUser(a.rec, "first"));
    EXPECT_EQ(0, AddUser(b.rec, "other"));
    EXPECT_EQ(0, AddUser(a.rec, "second"));
    EXPECT_STREQ("second", GetUserPassword(a.rec));
    EXPECT_STREQ("other", GetUserPassword(b.rec));
    EXPECT_EQ(-1, AddUser(nullptr, "x"));
    EXPECT_EQ(-1, AddUser(a.rec, nullptr));
    EXPECT_EQ(nullptr, GetUserPassword(nullptr));
    ClearUsers();
    EXPECT_EQ(nullptr, GetUserPassword(a.rec));
    // Passwords never reach the log; ids do.
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(std::string::npos, log.find("first"));
    EXPECT_EQ(std::string::npos, log.find("second"));
    EXPECT_NE(std::string::npos, log.find("added password for user 'CN=A', total users: 2"));
}

TEST_F(PasswordCache, TwoHundredEntriesTheOldestEvicted)
{
    std::vector<std::unique_ptr<ssf_test::Record>> records;
    for (int i = 0; i < 201; i++) {
        records.push_back(
            std::make_unique<ssf_test::Record>("CN=User " + std::to_string(i), "pkcs12=/x", nullptr));
        ASSERT_EQ(0, AddUser(records.back()->rec, ("pw" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(nullptr, GetUserPassword(records[0]->rec));
    EXPECT_STREQ("pw1", GetUserPassword(records[1]->rec));
    EXPECT_STREQ("pw200", GetUserPassword(records[200]->rec));
}

TEST_F(PasswordCache, LongIdsAndPasswordsNotKept)
{
    ssf_test::Record long_id(std::string(2048, 'i'), "pkcs12=/x", nullptr);
    ssf_test::Record short_id(std::string(2047, 'i'), "pkcs12=/x", nullptr);
    EXPECT_EQ(-1, AddUser(long_id.rec, "pw"));
    EXPECT_EQ(nullptr, GetUserPassword(long_id.rec));
    EXPECT_EQ(0, AddUser(short_id.rec, std::string(2047, 'p').c_str()));
    EXPECT_EQ(std::string(2047, 'p'), GetUserPassword(short_id.rec));
    EXPECT_EQ(-1, AddUser(short_id.rec, std::string(2048, 'p').c_str()));
    // The refused password did not replace the kept one.
    EXPECT_EQ(std::string(2047, 'p'), GetUserPassword(short_id.rec));
}

TEST(Prompts, KeyPasswordTextBoundsAndCancel)
{
    EXPECT_EQ(nullptr, ask_key_password("no handler", 1, 10)); // none installed: cancelled
    test_prompts::ScriptedPrompts prompts;
    prompts.answer_key_password(std::string("typed"));
    const char *pw = ask_key_password("Container 1", 4, 12);
    ASSERT_NE(nullptr, pw);
    EXPECT_STREQ("typed", pw);
    prompts.answer_key_password(std::string("abc"));
    EXPECT_NE(nullptr, ask_key_password(nullptr, -1, -1));
    prompts.answer_key_password(std::nullopt);
    EXPECT_EQ(nullptr, ask_key_password(nullptr, 1, -1));
    prompts.answer_key_password(std::string(""));
    EXPECT_EQ(nullptr, ask_key_password(nullptr, -1, -1)); // an empty answer is no password
    const std::vector<test_prompts::PromptRecord> asked = prompts.records();
    ASSERT_EQ(4u, asked.size());
    EXPECT_EQ("Пожалуйста, введите пароль:\nContainer 1\nДлина: от 4 до 12 символов", asked[0].text);
    EXPECT_EQ(4u, asked[0].min_len);
    EXPECT_EQ(12u, asked[0].max_len);
    EXPECT_EQ("Пожалуйста, введите пароль:", asked[1].text);
    EXPECT_EQ("Пожалуйста, введите пароль:", asked[2].text); // one bound: no length line
}

TEST(Prompts, ProxyLogin)
{
    EXPECT_EQ(nullptr, ask_proxy_login_pwd());
    test_prompts::ScriptedPrompts prompts;
    prompts.answer_proxy_login(std::make_pair(std::string("ivan"), std::string("p:w")));
    const char *login = ask_proxy_login_pwd();
    ASSERT_NE(nullptr, login);
    EXPECT_STREQ("ivan:p:w", login);
    prompts.answer_proxy_login(std::nullopt);
    EXPECT_EQ(nullptr, ask_proxy_login_pwd());
}

// One table names return values for the engine "pkcs11" (every version) and the toolkit (v2.20).
TEST(Pkcs11Names, ReturnValues)
{
    const struct {
        unsigned long rv;
        const char *toolkit;
        const char *engine;
    } rows[] = {
        {0x0, "CKR_OK", "CKR_OK"},
        {0xA0, "CKR_PIN_INCORRECT", "CKR_PIN_INCORRECT"},
        {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID", "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
        {0x100, "CKR_USER_ALREADY_LOGGED_IN", "CKR_USER_ALREADY_LOGGED_IN"},
        {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED", "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x1A1, "CKR_MUTEX_NOT_LOCKED", "CKR_MUTEX_NOT_LOCKED"},
        {0x80000000UL, "CKR_VENDOR_DEFINED", "CKR_VENDOR_DEFINED"},
        {0x4, "unknown PKCS11 error", "unknown PKCS11 error"},
        {0x1B, "unknown PKCS11 error", "CKR_ACTION_PROHIBITED"},
        {0x200, "unknown PKCS11 error", "CKR_FUNCTION_REJECTED"},
        {0x80000001UL, "unknown PKCS11 error", "unknown PKCS11 error"},
    };
    for (const auto &row : rows) {
        EXPECT_STREQ(row.toolkit, get_ckr_name(row.rv)) << std::hex << row.rv;
        EXPECT_STREQ(row.engine, p11_rv_name(row.rv)) << std::hex << row.rv;
    }
}

// A content key encrypted to a GOST and to an RSA key by the library comes back; other lengths and
// another key fail.
TEST(SessionKeys, SoftwareKeysDecrypt)
{
    for (const char *type : {"gost2012_256", "gost2012_512", "rsa"}) {
        SCOPED_TRACE(type);
        test_pki::KeySpec spec{type, std::string(type) == "rsa" ? "" : "A", {}};
        const test_pki::KeyPtr key = test_pki::make_key(spec);
        const test_pki::KeyPtr other = test_pki::make_key(spec);
        ASSERT_TRUE(key && other);
        const std::string cek(32, '\x5a');
        const std::string enc = ssf_keys_test::encrypt_to(key.get(), cek);
        ASSERT_FALSE(enc.empty());
        unsigned char out[32] = {};
        EXPECT_EQ(32, ssf_decrypt_session_key(static_cast<int>(enc.size()), key.get(), out,
                                              reinterpret_cast<const unsigned char *>(enc.data())));
        EXPECT_EQ(cek, std::string(reinterpret_cast<char *>(out), sizeof out));
        EXPECT_EQ(-1, SSF_EVP_PKEY_decrypt(other.get(), static_cast<int>(enc.size()), out,
                                           reinterpret_cast<const unsigned char *>(enc.data())));
        if (std::string(type) == "rsa") {
            const std::string short_key = ssf_keys_test::encrypt_to(key.get(), std::string(16, 'k'));
            EXPECT_EQ(-1, SSF_EVP_PKEY_decrypt(key.get(), static_cast<int>(short_key.size()), out,
                                               reinterpret_cast<const unsigned char *>(short_key.data())));
        }
    }
    EXPECT_EQ(0, ssf_pkey_free(nullptr));
}

} // namespace
