// Archive time stamps added to enhanced signatures: a CADES_XLT1 signature built through SsfSign
// against a time-stamp authority and OCSP responders on 127.0.0.1 gets one or three archive time
// stamps from add_archival_timestamp, and SsfVerify then checks them (newest first) and prints
// their times; bytes changed after stamping make the archive check fail. A root CA in the provider
// layer's "Root" store, a CA under it, a GOST R 34.10-2012 signer under the CA; the TSA is issued
// by the root and names the root's OCSP responder, as an archive stamp needs its own evidence.
#include "enh_test_peers.h"

#include "pk7_enh_build.h"
#include "pk7_enh_verify.h"

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace
{

const std::string kDocument = "Velumark archived document\n\x01\x02\x00 binary tail";

std::unique_ptr<enh_test::Peers> g_world;

std::string config_text()
{
    test_pki::init();
    g_world = std::make_unique<enh_test::Peers>();
    if (!g_world->start({"Archive", {"md_gost12_256", "md_gost94"}, true, nullptr})) {
        return "";
    }
    return g_world->config();
}

SSF_TEST_ENVIRONMENT(config_text, g_world);

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class EnhancedArchive : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_world);
        enh_test::add_to_store("Root", g_world->root.cert.get());
        enh_test::add_to_store("CA", g_world->ca.cert.get());
    }

    void TearDown() override { g_world->tsa_config.clock_offset = 0; }

    // An attached CADES_XLT1 signature whose time stamps are `age` seconds old: later archive
    // stamps get distinct, newer genTimes without waiting.
    kvt_ptr<PKCS7> signature(int64_t age)
    {
        g_world->tsa_config.clock_offset = -age;
        const enh_test::Signed s =
            enh_test::sign("CADES_XLT1", 0, g_world->signer_id, g_world->signer_pem, kDocument);
        EXPECT_EQ(0, s.rc) << ssf_test::home().log();
        EXPECT_EQ(0u, s.result);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(s.der.data());
        return kvt_ptr<PKCS7>(d2i_PKCS7(nullptr, &p, static_cast<long>(s.der.size())));
    }

    static PKCS7_SIGNER_INFO *first_si(PKCS7 *p7)
    {
        return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    }

    struct Outcome {
        int32_t rc = -1;
        uint32_t result = 0;
        std::string profile;
    };

    static Outcome verify(PKCS7 *p7)
    {
        unsigned char *der = nullptr;
        const int n = i2d_PKCS7(p7, &der);
        const std::string bytes(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
        OPENSSL_free(der);
        const enh_test::Verified v = enh_test::verify(bytes);
        Outcome o;
        o.rc = v.rc;
        if (!v.records.empty()) {
            o.result = v.records[0].result;
            o.profile = v.records[0].profile;
        }
        return o;
    }
};

TEST_F(EnhancedArchive, OneAndThreeStampsVerifyNewestFirstWithTheirTimes)
{
    for (const int stamps : {1, 3}) {
        SCOPED_TRACE(stamps);
        const kvt_ptr<PKCS7> p7 = signature(stamps + 1);
        ASSERT_TRUE(p7);
        for (int i = stamps; i > 0; --i) {
            g_world->tsa_config.clock_offset = 1 - i;
            ASSERT_EQ(0, add_archival_timestamp(p7.get(), nullptr, first_si(p7.get()), nullptr))
                << ssf_test::home().log();
        }
        const kvt_ptr<STACK_OF(PKCS7)> found(get_arch_timestamps(first_si(p7.get())));
        ASSERT_TRUE(found);
        EXPECT_EQ(stamps, sk_PKCS7_num(found.get()));
        const Outcome o = verify(p7.get());
        EXPECT_EQ(0, o.rc) << ssf_test::home().log();
        EXPECT_EQ(0u, o.result) << ssf_test::home().log();
        EXPECT_EQ(static_cast<size_t>(stamps), count_of(o.profile, "ArchiveTimeStampTime= ")) << o.profile;
        EXPECT_EQ(1u, count_of(o.profile, "TimeStampTime= ") - count_of(o.profile, "ArchiveTimeStampTime= "))
            << o.profile;
    }
}

TEST_F(EnhancedArchive, StampNotNewerThanTheLastIsRefused)
{
    const kvt_ptr<PKCS7> p7 = signature(2);
    ASSERT_TRUE(p7);
    g_world->tsa_config.clock_offset = 0;
    ASSERT_EQ(0, add_archival_timestamp(p7.get(), nullptr, first_si(p7.get()), nullptr))
        << ssf_test::home().log();
    g_world->tsa_config.clock_offset = -1;
    EXPECT_EQ(SSF_RC_ARCHIVAL_TIMESTAMP_OLDER,
              add_archival_timestamp(p7.get(), nullptr, first_si(p7.get()), nullptr));
    const kvt_ptr<STACK_OF(PKCS7)> found(get_arch_timestamps(first_si(p7.get())));
    ASSERT_TRUE(found);
    EXPECT_EQ(1, sk_PKCS7_num(found.get()));
}

TEST_F(EnhancedArchive, BytesChangedAfterStampingFailTheArchiveCheck)
{
    // The archive time stamps are checked before the signature: either change gives their code.
    const struct {
        const char *what;
        void (*change)(PKCS7 *);
    } kChanges[] = {
        {"content",
         [](PKCS7 *p7) {
             ASN1_OCTET_STRING *data = p7->d.sign->contents->d.data;
             ASSERT_GT(ASN1_STRING_length(data), 0);
             ASN1_STRING_data(data)[0] ^= 0x01;
         }},
        {"certificates",
         [](PKCS7 *p7) { ASSERT_EQ(1, PKCS7_add_certificate(p7, g_world->ocsp_root.cert.get())); }},
    };
    for (const auto &c : kChanges) {
        SCOPED_TRACE(c.what);
        const kvt_ptr<PKCS7> p7 = signature(1);
        ASSERT_TRUE(p7);
        g_world->tsa_config.clock_offset = 0;
        ASSERT_EQ(0, add_archival_timestamp(p7.get(), nullptr, first_si(p7.get()), nullptr))
            << ssf_test::home().log();
        c.change(p7.get());
        const Outcome o = verify(p7.get());
        EXPECT_EQ(SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP, static_cast<int>(o.result)) << ssf_test::home().log();
    }
}

} // namespace
