// Certificate pickers: the certificates offered to the prompts interface's chooser, the one
// chosen, a cancelled pick, no chooser installed, and CertSelectCertificateA's filters.
#include <gtest/gtest.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <scripted_prompts.h>

#include <string>
#include <vector>

#include "capi_test_util.h"
#include "test_pki.h"

namespace
{

using capi_test::der_of;
using test_prompts::PromptKind;
using test_prompts::ScriptedPrompts;

// Fixture giving each test three GOST identities, Alice, Bob and Server, added to the AddressBook
// system store in that order, with their DER encodings kept in ders_ at matching indices.
class WincryptPicker : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The loop order fixes ders_[0] as Alice, ders_[1] as Bob and ders_[2] as Server, the
        // indices the tests compare against; only Server gets the server profile.
        for (const char *cn : {"/CN=Alice", "/CN=Bob", "/CN=Server"}) {
            test_pki::CertSpec spec = std::string(cn) == "/CN=Server" ? test_pki::server_spec("host.example")
                                                                      : test_pki::user_spec(cn);
            ids_.push_back(test_pki::make_identity({"gost2012_256", "A", {}}, spec, nullptr));
            ders_.push_back(der_of(ids_.back().cert.get()));
        }
        store_.reset(CertOpenSystemStoreA(0, "AddressBook"));
        ASSERT_NE(store_.store, nullptr);
        for (const auto &der : ders_) {
            // CERT_STORE_ADD_NEW fails when a matching certificate is already present, so each
            // assertion also checks that the store did not already hold that certificate.
            ASSERT_TRUE(CertAddEncodedCertificateToStore(store_.store, X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                                         nullptr));
        }
    }

    // Copies the context's encoded bytes, so a comparison does not depend on the context staying
    // alive.
    static std::vector<unsigned char> der_of_context(PCCERT_CONTEXT c)
    {
        return std::vector<unsigned char>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }

    capi_test::ScopedRoot data_root_;
    std::vector<test_pki::Identity> ids_;
    std::vector<std::vector<unsigned char>> ders_;
    capi::StoreOwner store_;
};

} // namespace

TEST_F(WincryptPicker, SelectFromStoreChosenCancelledOrNoChooser)
{
    {
        ScriptedPrompts script;
        // Index 1 picks the second offered certificate, Bob, because certificates are offered in
        // store order.
        script.answer_choose_certificate(1);
        capi::ContextOwner c(CryptUIDlgSelectCertificateFromStore(
            store_.store, nullptr, L"Выбор сертификата", L"Пожалуйста, выберите сертификат получателя", 0, 0,
            nullptr));
        ASSERT_NE(c.context, nullptr);
        EXPECT_EQ(der_of_context(c.context), ders_[1]);
        // Releases the chosen context before the prompt records are checked.
        c.reset();
        ASSERT_EQ(script.count(PromptKind::choose_certificate), 1u);
        const auto r = script.records().at(0);
        EXPECT_EQ(r.title, "Выбор сертификата");
        EXPECT_EQ(r.text, "Пожалуйста, выберите сертификат получателя");
        EXPECT_EQ(r.certificates, ders_); // every certificate, in store order

        // Cancelled.
        script.answer_choose_certificate(std::nullopt);
        // Clearing the last error first means ERROR_CANCELLED below can only come from this call.
        SetLastError(0);
        EXPECT_EQ(
            CryptUIDlgSelectCertificateFromStore(store_.store, nullptr, nullptr, nullptr, 0, 0, nullptr),
            nullptr);
        EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
        // With a null title the chooser receives the default title.
        EXPECT_EQ(script.records().at(1).title, "Select Certificate");

        // An empty store asks nothing.
        capi::StoreOwner empty(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        // An empty store fails with CRYPT_E_NOT_FOUND before any prompt, so the prompt count stays
        // at 2.
        EXPECT_EQ(CryptUIDlgSelectCertificateFromStore(empty.store, nullptr, nullptr, nullptr, 0, 0, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        EXPECT_EQ(script.count(PromptKind::choose_certificate), 2u);
    }
    // No chooser installed.
    SetLastError(0);
    // The script has gone out of scope, so no chooser is installed; the call is still expected to
    // fail as a cancel.
    EXPECT_EQ(CryptUIDlgSelectCertificateFromStore(store_.store, nullptr, nullptr, nullptr, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
}

// Filter callback: lCustData carries a pointer to Bob's DER, so it returns FALSE only for the
// certificate whose encoding equals Bob's, hiding him from the chooser.
BOOL WINAPI skip_bob(PCCERT_CONTEXT c, LPARAM cust, DWORD, DWORD)
{
    const auto *bob = reinterpret_cast<const std::vector<unsigned char> *>(cust);
    return std::vector<unsigned char>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) != *bob;
}

TEST_F(WincryptPicker, SelectCertificateAFiltersAndSize)
{
    ScriptedPrompts script;
    capi::ContextOwner slot;
    CERT_SELECT_STRUCT_A req{};
    req.dwSize = sizeof req;
    req.cCertStore = 1;
    // The store handle is read through this pointer, so store_ must outlive the request.
    req.arrayCertStore = &store_.store;
    req.cCertContext = 1;
    req.arrayCertContext = &slot.context;
    req.lCustData = reinterpret_cast<LPARAM>(&ders_[1]);
    req.pfnFilter = skip_bob;
    char email_protection[] = "1.3.6.1.5.5.7.3.4";
    // Of the three, skip_bob removes Bob and the purpose OID removes Server, so the chooser is
    // offered only Alice.
    req.szPurposeOid = email_protection; // the server certificate has serverAuth only

    // Index 0 refers to the one-entry offered list, which is Alice.
    script.answer_choose_certificate(0);
    ASSERT_TRUE(CertSelectCertificateA(&req));
    EXPECT_EQ(req.cCertContext, 1u);
    ASSERT_NE(slot.context, nullptr);
    EXPECT_EQ(der_of_context(slot.context), ders_[0]);
    slot.reset();
    ASSERT_EQ(script.count(PromptKind::choose_certificate), 1u);
    EXPECT_EQ(script.records().at(0).certificates, std::vector<std::vector<unsigned char>>{ders_[0]});

    // Cancelled: FALSE, no certificate.
    slot.reset(nullptr);
    req.cCertContext = 1;
    EXPECT_FALSE(CertSelectCertificateA(&req));
    // A cancel reports zero returned contexts through cCertContext.
    EXPECT_EQ(req.cCertContext, 0u);
    EXPECT_EQ(slot.context, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);

    // The 32-bit Windows size is refused here.
    req.cCertContext = 1;
    req.dwSize = 68;
    EXPECT_FALSE(CertSelectCertificateA(&req));
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
    // The bad size is refused before any prompt, so only the earlier success and the cancel were
    // recorded.
    EXPECT_EQ(script.count(PromptKind::choose_certificate), 2u);
}
