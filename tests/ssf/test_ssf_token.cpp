// "token=" profiles against the project's soft token module: the certificate and key are found on
// a token (keys on tokens cannot sign yet: 24, session closed), a wrong PIN with the certificate on
// two tokens is tried on one token only (25), an unknown id (26), no password (25).
#include "ssf_test_env.h"
#include "ssf_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

SSF_TEST_ENVIRONMENT("[common]\ndebug_mode = yes\n");

const char kPin[] = "1234";

class TokenProfile : public ::testing::Test
{
  protected:
    // Two token slots (or one) holding the party's certificate and key, both with kPin.
    void SetUp() override
    {
        party_ = &pki_.party("TokenUser", "gost2012_256");
        ASSERT_TRUE(party_->id);
    }

    void write_config(int slots)
    {
        std::string conf;
        for (int i = 1; i <= slots; i++) {
            conf += "[slot " + std::to_string(i) + "]\nlabel = Token " + std::to_string(i) +
                    "\nserial = 000" + std::to_string(i) + "\ndir = tokens/t" + std::to_string(i) +
                    "\npin_file = token.pin\nkdf_iter = 1000\nimport = TokenUser.crt.pem, "
                    "TokenUser.plainkey.pem\n";
        }
        ASSERT_TRUE(vtest::write_file(dir_.file("token.pin"), std::string(kPin) + "\n"));
        ASSERT_TRUE(vtest::write_file(dir_.file("softtoken.conf"), conf));
        setenv("VELUMARK_SOFTTOKEN_CONF", dir_.file("softtoken.conf").c_str(), 1);
    }

    // SsfSign with one record of the token profile; returns the record's uResult.
    uint32_t sign(const std::string &id, const char *password)
    {
        ssf_test::RecordList list;
        SigRcpSsfInfo *rec = list.add(id, std::string("token=") + SOFTTOKEN_MODULE, password);
        const std::string in = ssf_test::data_content_info("token document");
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        EXPECT_EQ(5, SsfSign("PKCS7", 5, "SHA1", 4, 1, 0, reinterpret_cast<const unsigned char *>(in.data()),
                             static_cast<int32_t>(in.size()), list.list(), &out, &out_len));
        EXPECT_EQ(nullptr, out);
        return rec->uResult;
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
    const ssf_test::Party *party_ = nullptr;
};

TEST_F(TokenProfile, FoundButTokenKeysNotAvailable)
{
    write_config(1);
    EXPECT_EQ(24u, sign(party_->sha1id, kPin));
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(1u, count(log, "ssf_find_cert_on_token() : worker MakeTokenPrivateKey() not available")) << log;
    EXPECT_EQ(std::string::npos, log.find(kPin + std::string("\n")));
    // The subject text finds it too.
    EXPECT_EQ(24u, sign(party_->subject, kPin));
}

TEST_F(TokenProfile, WrongPinTriesOneTokenOnly)
{
    write_config(2);
    EXPECT_EQ(25u, sign(party_->sha1id, "9999"));
    const std::string log = ssf_test::home().log();
    EXPECT_EQ(1u, count(log, "ssf_find_cert_on_token() 12 : C_Login() failed")) << log;
    EXPECT_EQ(std::string::npos, log.find("9999"));
}

TEST_F(TokenProfile, UnknownIdAndMissingPassword)
{
    write_config(1);
    EXPECT_EQ(26u, sign("CN=Nobody", kPin));
    EXPECT_EQ(25u, sign(party_->sha1id, nullptr));
    EXPECT_EQ(1u, count(ssf_test::home().log(), "ssf_find_cert_on_token() 11 : password is NULL"));
}

TEST_F(TokenProfile, NoTokens)
{
    write_config(0);
    EXPECT_EQ(23u, sign(party_->sha1id, kPin));
}

} // namespace
