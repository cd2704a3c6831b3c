// The binding: SsfInterface fills every slot; SsfString keeps track of who allocated its bytes
// (program bytes freed by free, toolkit bytes by SsfDELOctetString, also after a move and when the
// string is reused as an output); SsfSigRcpList frees its records; a record has one owner at a
// time; CertBlob copies.
#include "services/ssf_interface.h"
#include "ssf_test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

TEST(Binding, LoadFillsEverySlot)
{
    EXPECT_FALSE(SsfApiLoaded());
    EXPECT_EQ(nullptr, SsfApi().SsfSign);
    ASSERT_TRUE(GlobalSsfInterface().load(QString()));
    EXPECT_TRUE(GlobalSsfInterface().errorString().isEmpty());
    const auto *entries = reinterpret_cast<void *const *>(&SsfApi());
    static_assert(sizeof(SsfApiTable) == 17 * sizeof(void *), "17 entries");
    for (size_t i = 0; i < 17; i++) {
        EXPECT_NE(nullptr, entries[i]) << "slot " << i;
    }
    EXPECT_STREQ("Revision number: 626 Repository URL: ssf/trunk", SsfApi().get_ssf_revision_info());
}

TEST(Binding, StringsKnowWhoOwnsTheirBytes)
{
    ASSERT_TRUE(GlobalSsfInterface().load(QString()));
    const SsfString input("abc", 3);
    EXPECT_EQ(3, input.Length());
    EXPECT_EQ(0, std::memcmp(input.Data(), "abc", 3));

    // Reused as an output: the program bytes go first, the toolkit's come in.
    SsfString program("old", 3);
    ASSERT_EQ(0, SsfApi().SsfEncode("PKCS7", 5, input.Data(), input.Length(), program.DataOut(),
                                    program.LengthOut()));
    SsfString moved(std::move(program));
    EXPECT_EQ(nullptr, program.Data());
    EXPECT_EQ(0, program.Length());
    const std::string wrapped(reinterpret_cast<const char *>(moved.Data()),
                              static_cast<size_t>(moved.Length()));
    EXPECT_EQ("abc", ssf_test::decode(wrapped));

    SsfString target("xyz", 3);
    target = std::move(moved);
    EXPECT_EQ(wrapped.size(), static_cast<size_t>(target.Length()));
    target.Clear();
    EXPECT_EQ(nullptr, target.Data());
    EXPECT_EQ(0, target.Length());
}

TEST(Binding, ListsFreeTheirRecords)
{
    ASSERT_TRUE(GlobalSsfInterface().load(QString()));
    SsfSigRcpList list;
    for (int i = 0; i < 3; i++) {
        SigRcpSsfInfo *record = nullptr;
        ASSERT_EQ(0, SsfApi().SsfNEWSigRcpSsfInfo("id", 2, nullptr, 0, "My", 2, nullptr, 0, 28, &record));
        ASSERT_EQ(0, SsfApi().SsfINSSigRcpSsfInfo(record, list.HandlePtr()));
    }
    SsfSigRcpList other(std::move(list));
    EXPECT_EQ(nullptr, list.Handle());
    ASSERT_NE(nullptr, other.Handle());
    EXPECT_NE(nullptr, other.Handle()->next->next);
    other.Clear();
    EXPECT_EQ(nullptr, other.Handle());
}

// A record is freed by its owner unless a list takes it; a list that refuses it frees it at once;
// a password lent to a record is taken back, leaving the record's own fields.
TEST(Binding, RecordsHaveOneOwner)
{
    ASSERT_TRUE(GlobalSsfInterface().load(QString()));
    const SsfApiTable saved = MutableSsfApi();
    static int freed = 0;
    MutableSsfApi().SsfDELSigRcpSsfInfo = [](SigRcpSsfInfo **record) {
        freed++;
        return ::SsfDELSigRcpSsfInfo(record);
    };
    {
        SsfSigRcp record = NewSigRcp("id", "My");
        ASSERT_TRUE(record);
        EXPECT_EQ(std::string("My"), std::string(record->strSigRcpProfile, record->strSigRcpProfileL));
        EXPECT_EQ(28u, record->uResult);
        {
            const kvt_secret password("secret");
            const SsfPasswordLoan loan(record.Get(), password);
            EXPECT_STREQ("secret", record->strSigRcpPassword);
            EXPECT_EQ(6, record->strSigRcpPasswordL);
        }
        EXPECT_EQ(nullptr, record->strSigRcpPassword);
        EXPECT_EQ(0, record->strSigRcpPasswordL);
    }
    EXPECT_EQ(1, freed);

    SsfSigRcpList list;
    EXPECT_NE(nullptr, list.Insert(NewSigRcp("taken", QByteArray())));
    MutableSsfApi().SsfINSSigRcpSsfInfo = [](SigRcpSsfInfo *, SigRcpSsfInfoList *) -> int32_t {
        return SSF_API_NO_SECURITY_TOOLKIT;
    };
    int code = SSF_API_OK;
    EXPECT_EQ(nullptr, list.Insert(NewSigRcp("refused", QByteArray()), &code));
    EXPECT_EQ(SSF_API_NO_SECURITY_TOOLKIT, code);
    EXPECT_EQ(2, freed);
    ASSERT_NE(nullptr, list.Handle());
    EXPECT_EQ(nullptr, list.Handle()->next);
    MutableSsfApi() = saved;
}

TEST(Binding, CertBlobsCopy)
{
    CertBlob source;
    ASSERT_TRUE(SetCertBlobData(&source, reinterpret_cast<const unsigned char *>("\x30\x03\x02\x01\x01"), 5));
    CertBlob *copy = CopyCertBlob(&source);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(5, copy->length);
    EXPECT_NE(source.data, copy->data);
    EXPECT_EQ(0, std::memcmp(source.data, copy->data, 5));
    FreeCertBlob(&copy);
    FreeCertBlob(nullptr);
    CertBlob *none = nullptr;
    FreeCertBlob(&none);
    EXPECT_EQ(nullptr, CopyCertBlob(nullptr));
    EXPECT_FALSE(SetCertBlobData(&source, nullptr, -1));
    EXPECT_EQ(0, source.length);
    ClearCertBlob(&source);
}

} // namespace
