// A common:password_encryption_key that is not 64 hex digits: encrypted passwords fail (25), the
// built-in key is never tried in its place.
#include "ssf_keys_test_util.h"
#include "ssf_test_env.h"
#include "ssf_keys.h"
#include "ssf_profile.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const std::string kBuiltInKey = "7d3f9a0c5e21b84f6a0d93c7e52b18f4a6c09d3e7b25f18a4c6e09b3d7f2a158";

// The configured key is the built-in key's first 62 characters followed by "zz". It has the length
// of 64 hex digits but is not hex.
SSF_TEST_ENVIRONMENT("[common]\nuse_profile_password_encryption = yes\npassword_encryption_key = " +
                     kBuiltInKey.substr(0, 62) + "zz\n");

TEST(MalformedPasswordKey, EncryptedPasswordsFail)
{
    vtest::TempDir dir;
    ssf_test::Pki pki(dir.path());
    const ssf_test::Party &p = pki.party("Bad key", "gost2012_256");
    // The password is encrypted under the built-in key, so it would open if the library tried that
    // key in place of the malformed one.
    const std::string enc =
        ssf_keys_test::encrypt_password(kBuiltInKey, "\x01\x02\x03\x04\x05\x06\x07\x08", p.password);
    ssf_test::Record rec(p.sha1id, "pkcs12=" + p.p12, enc.c_str());
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    // The signer load fails with 5 and the record gets 25. DecryptPassword alone also returns null
    // for this text.
    EXPECT_EQ(5, ssf_load_cert_and_key(rec.rec, &cert, &key, 1, nullptr, nullptr));
    EXPECT_EQ(25u, rec.rec->uResult);
    EXPECT_EQ(nullptr, DecryptPassword(enc.c_str()));
}

} // namespace
