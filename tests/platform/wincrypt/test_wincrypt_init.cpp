// The provider layer in a process that has not initialised the crypto library: each call that needs
// the library fails with NTE_FAIL in the thread's last error instead of initialising it, and works
// once the program has run the initialisation entry point. Each case runs in a fresh process.
#include <gtest/gtest.h>

#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <cstring>
#include <functional>

#include <openssl/evp.h>

#include "capi_test_util.h"
#include "kvt_init.h"
#include "kvt_initialised.h"

namespace
{

struct Call {
    const char *name;
    // Runs the call and frees what it made; true when it succeeded.
    std::function<bool()> run;
};

const Call kCalls[] = {
    {"CertOpenStore",
     [] {
         capi::StoreOwner s(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
         return s.store != nullptr;
     }},
    {"CertOpenSystemStoreA",
     [] {
         capi::StoreOwner s(CertOpenSystemStoreA(0, "My"));
         return s.store != nullptr;
     }},
    {"CryptAcquireContextA",
     [] {
         capi::ProvOwner prov;
         return CryptAcquireContextA(&prov.prov, nullptr, nullptr, PROV_VELUMARK_GOST, CRYPT_VERIFYCONTEXT) ==
                TRUE;
     }},
    {"CertStrToNameA",
     [] {
         DWORD n = 0;
         return CertStrToNameA(X509_ASN_ENCODING, "CN=Init", CERT_X500_NAME_STR, nullptr, nullptr, &n,
                               nullptr) == TRUE;
     }},
    {"CryptMsgOpenToDecode",
     [] {
         capi::MsgOwner m(
             CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
         return m.msg != nullptr;
     }},
};

TEST(WincryptInit, CallsFailWithNteFailUntilTheProcessInitialises)
{
    capi_test::ScopedRoot root;
    ASSERT_EQ(kvt_library_initialised(), 0);
    for (const Call &c : kCalls) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(c.run());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));
    }
    // The refusals initialised nothing.
    EXPECT_EQ(kvt_library_initialised(), 0);
    ASSERT_EQ(kvt_OPENSSL_add_all_algorithms_noconf(), 1);
    EXPECT_EQ(kvt_library_initialised(), 1);
    for (const Call &c : kCalls) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.run()) << "last error 0x" << std::hex << GetLastError();
    }
}

TEST(WincryptInit, ContainerPublicKeyRefusedUntilTheProcessInitialises)
{
    capi_test::ScopedRoot root;
    SetLastError(0);
    EXPECT_EQ(capi_container_public_key("none"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));
    ASSERT_EQ(kvt_OPENSSL_add_all_algorithms_noconf(), 1);
    SetLastError(0);
    EXPECT_EQ(capi_container_public_key("none"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
}

} // namespace
