// The toolkit's settings for profiles and passwords, in one process with: profile timestamps,
// encrypted passwords under a configured common:password_encryption_key, an encrypted
// common:default_password, password caching and debug mode. After each case the trace log holds
// none of the passwords, neither plain nor encrypted.
#include "ssf_keys_test_util.h"
#include "ssf_test_env.h"
#include "ssf_keys.h"
#include "ssf_password_cache.h"
#include "ssf_profile.h"

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

const std::string kKey = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
const std::string kDefaultPassword = "default-password-Ж";
const std::string kIv = "\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11";

std::string encrypted(const std::string &password)
{
    return ssf_keys_test::encrypt_password(kKey, kIv, password);
}

SSF_TEST_ENVIRONMENT(std::function<std::string()>([] {
    return "[common]\ndebug_mode = yes\nuse_profile_timestamp = yes\nuse_profile_password_encryption = yes\n"
           "password_caching = yes\npassword_encryption_key = " +
           kKey + "\ndefault_password = " + encrypted(kDefaultPassword) + "\n";
}));

const std::string kDocument = "settings document";

class Settings : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        const std::string log = ssf_test::home().log();
        for (const std::string &secret : secrets_) {
            EXPECT_EQ(std::string::npos, log.find(secret)) << "in the log: " << secret;
        }
        EXPECT_NE(std::string::npos, log.find("password_encryption_key is 'set'"));
    }

    // A party whose files open with password (which also must never reach the log).
    const ssf_test::Party &party(const std::string &name, const std::string &password = "")
    {
        const ssf_test::Party &p = pki_.party(name, "gost2012_256");
        secrets_.push_back(p.password);
        secrets_.push_back(encrypted(p.password));
        secrets_.push_back(kDefaultPassword);
        secrets_.push_back(encrypted(kDefaultPassword));
        if (!password.empty()) {
            secrets_.push_back(password);
        }
        return p;
    }

    int32_t sign(SigRcpSsfInfoList list, std::string *out)
    {
        const std::string in = ssf_test::data_content_info(kDocument);
        unsigned char *data = nullptr;
        int32_t length = 0;
        const int32_t rc =
            SsfSign("PKCS7", 5, "SHA1", 4, 1, 0, reinterpret_cast<const unsigned char *>(in.data()),
                    static_cast<int32_t>(in.size()), list, &data, &length);
        *out = ssf_test::take_output(&data, &length);
        return rc;
    }

    vtest::TempDir dir_;
    ssf_test::Pki pki_{dir_.path()};
    std::vector<std::string> secrets_;
};

// The signing time is the profile's prefix: UTCTime up to 2049, GeneralizedTime from 2050.
TEST_F(Settings, ProfileTimestampBecomesTheSigningTime)
{
    const ssf_test::Party &p = party("Timed");
    const struct {
        const char *prefix;
        int type;
        const char *text;
    } rows[] = {
        {"20240102030405", V_ASN1_UTCTIME, "240102030405Z"},
        {"20491231235959", V_ASN1_UTCTIME, "491231235959Z"},
        {"20500101000000", V_ASN1_GENERALIZEDTIME, "20500101000000Z"},
        {"19491231235959", V_ASN1_GENERALIZEDTIME, "19491231235959Z"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.prefix);
        ssf_test::RecordList list;
        const std::string enc = encrypted(p.password);
        SigRcpSsfInfo *rec = list.add(p.sha1id, row.prefix + ("pkcs12=" + p.p12), enc.c_str());
        std::string der;
        ASSERT_EQ(0, sign(list.list(), &der));
        EXPECT_EQ(0u, rec->uResult);
        const unsigned char *q = reinterpret_cast<const unsigned char *>(der.data());
        PKCS7 *p7 = d2i_PKCS7(nullptr, &q, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, p7);
        PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
        const ASN1_TYPE *t = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(row.type, t->type);
        EXPECT_EQ(row.text,
                  std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t->value.asn1_string)),
                              static_cast<size_t>(ASN1_STRING_length(t->value.asn1_string))));
        PKCS7_free(p7);
    }
}

// Prefix refusals give 5 for signers and recipients alike; the record's code says which.
TEST_F(Settings, ProfileTimestampRefusals)
{
    const ssf_test::Party &p = party("Refused");
    const std::string enc = encrypted(p.password);
    const struct {
        std::string profile;
        uint32_t result;
    } rows[] = {
        {"20240102030405", 23},                // exactly 14 characters: too short
        {"2024010203040", 23},                 // shorter
        {"20241302030405pkcs12=" + p.p12, 24}, // month 13
        {"2024010203040Xpkcs12=" + p.p12, 24}, // not a digit
        {"pkcs12=" + p.p12, 24},               // no prefix at all
        {"20240230030405pkcs12=" + p.p12, 24}, // February 30
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.profile);
        for (const int is_signer : {1, 0}) {
            ssf_test::Record rec(p.sha1id, row.profile, enc.c_str());
            X509 *cert = nullptr;
            EVP_PKEY *key = nullptr;
            EXPECT_EQ(5, ssf_load_cert_and_key(rec.rec, &cert, &key, is_signer, nullptr, nullptr));
            EXPECT_EQ(row.result, rec.rec->uResult);
            EXPECT_EQ(nullptr, cert);
            EXPECT_EQ(nullptr, key);
        }
    }
}

// Encrypted passwords: the configured key opens them; a changed MAC or the built-in key's text
// gives 25; a record without a password takes the (encrypted) default password.
TEST_F(Settings, EncryptedAndDefaultPasswords)
{
    const ssf_test::Party &p = party("Encrypted");
    const std::string prefix = "20240102030405";
    std::string bad_mac = ssf_keys_test::unbase64(encrypted(p.password));
    bad_mac.back() = static_cast<char>(bad_mac.back() ^ 0x80);
    const std::string under_default_key = ssf_keys_test::encrypt_password(
        "7d3f9a0c5e21b84f6a0d93c7e52b18f4a6c09d3e7b25f18a4c6e09b3d7f2a158", kIv, p.password);
    secrets_.push_back(ssf_keys_test::base64(bad_mac));
    secrets_.push_back(under_default_key);
    const struct {
        const char *name;
        std::string password;
        uint32_t result;
    } rows[] = {
        {"configured key", encrypted(p.password), 0},
        {"bad MAC", ssf_keys_test::base64(bad_mac), 25},
        {"built-in key", under_default_key, 25},
        {"plain text", p.password, 25},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ssf_test::RecordList list;
        SigRcpSsfInfo *rec = list.add(p.sha1id, prefix + "pkcs12=" + p.p12, row.password.c_str());
        std::string der;
        EXPECT_EQ(row.result == 0 ? 0 : 5, sign(list.list(), &der));
        EXPECT_EQ(row.result, rec->uResult);
    }

    // The default password: a PKCS#12 file made with it opens without a record password.
    test_pki::P12Spec spec;
    spec.password = kDefaultPassword;
    spec.key_pbe = "gost89";
    spec.cert_pbe = "gost89";
    const std::string with_default = dir_.file("default.p12");
    ASSERT_TRUE(test_pki::write_pkcs12(with_default, p.id, {}, spec));
    ssf_test::RecordList list;
    SigRcpSsfInfo *rec = list.add(p.subject, prefix + "pkcs12=" + with_default, nullptr);
    std::string der;
    EXPECT_EQ(0, sign(list.list(), &der));
    EXPECT_EQ(0u, rec->uResult);
    EXPECT_NE(std::string::npos,
              ssf_test::home().log().find("password not provided, default password will be used"));
    EXPECT_NE(std::string::npos, ssf_test::home().log().find("password decrypted successfully"));
}

// Password caching keeps token PINs only: a PKCS#12 password never enters the cache.
TEST_F(Settings, CachingKeepsNoFilePasswords)
{
    const ssf_test::Party &p = party("Cached");
    ssf_test::RecordList list;
    const std::string enc = encrypted(p.password);
    SigRcpSsfInfo *rec = list.add(p.sha1id, "20240102030405pkcs12=" + p.p12, enc.c_str());
    std::string der;
    ASSERT_EQ(0, sign(list.list(), &der));
    EXPECT_EQ(nullptr, GetUserPassword(rec));
}

} // namespace
