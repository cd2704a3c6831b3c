// The process's PKCS#11 module registry, with the soft token behind the forwarding test module:
// one entry per path with its count, C_Finalize only for a module the registry initialised and
// only after its last user, load failures told apart, and logins judged by the PIN that logged the
// token in while the token keeps a session.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "p11_forward.h"
#include "p11_test_util.h"
#include "p11registry/p11_registry.h"
#include "test_process.h"

namespace
{

const char *const kPin = "12345678";

class P11Registry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        conf_ = p11test::write_softtoken_conf(dir_.path(), {p11test::SlotSpec{}});
        setenv("VELUMARK_SOFTTOKEN_CONF", conf_.c_str(), 1);
        setenv("VELUMARK_P11_FORWARD_TARGET", SOFTTOKEN_MODULE, 1);
        // The test's own handle keeps the module and its counts while the registry loads and
        // unloads it.
        handle_ = dlopen(P11_FORWARD_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle_);
        reset_ = reinterpret_cast<p11fwd_reset_fn>(dlsym(handle_, "p11fwd_reset"));
        calls_ = reinterpret_cast<p11fwd_calls_fn>(dlsym(handle_, "p11fwd_calls"));
        sessions_ = reinterpret_cast<p11fwd_count_fn>(dlsym(handle_, "p11fwd_sessions"));
        ASSERT_TRUE(reset_ && calls_ && sessions_);
        reset_();
    }
    void TearDown() override
    {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }

    p11_module *acquire()
    {
        p11_module *m = nullptr;
        EXPECT_EQ(P11_REGISTRY_OK, p11_registry_acquire(P11_FORWARD_MODULE, &m, nullptr));
        return m;
    }

    CK_SLOT_ID first_slot(p11_module *m)
    {
        CK_SLOT_ID slots[4];
        CK_ULONG n = 4;
        EXPECT_EQ(CKR_OK, p11_module_functions(m)->C_GetSlotList(CK_TRUE, slots, &n));
        EXPECT_LE(1u, n);
        return slots[0];
    }

    vtest::TempDir dir_;
    std::string conf_;
    void *handle_ = nullptr;
    p11fwd_reset_fn reset_ = nullptr;
    p11fwd_calls_fn calls_ = nullptr;
    p11fwd_count_fn sessions_ = nullptr;
};

TEST_F(P11Registry, OneEntryPerPathFinalisedOnceAfterItsLastUser)
{
    p11_module *a = acquire();
    p11_module *b = acquire();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(2, p11_module_refs(a));
    EXPECT_EQ(1, p11_module_initialised_here(a));
    EXPECT_STREQ(P11_FORWARD_MODULE, p11_module_path(a));
    EXPECT_EQ(1u, calls_("C_Initialize"));
    p11_registry_release(b);
    EXPECT_EQ(0u, calls_("C_Finalize"));
    p11_registry_release(a);
    EXPECT_EQ(1u, calls_("C_Finalize"));
    // Taken again, it is loaded and initialised again.
    p11_module *c = acquire();
    EXPECT_EQ(1, p11_module_refs(c));
    EXPECT_EQ(2u, calls_("C_Initialize"));
    p11_registry_release(c);
    EXPECT_EQ(2u, calls_("C_Finalize"));
}

TEST_F(P11Registry, AModuleSomeoneElseInitialisedIsNeverFinalised)
{
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    CK_FUNCTION_LIST *f = nullptr;
    ASSERT_EQ(CKR_OK, get(&f));
    ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    p11_module *m = acquire();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, p11_module_initialised_here(m));
    p11_registry_release(m);
    EXPECT_EQ(0u, calls_("C_Finalize"));
    EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
}

TEST_F(P11Registry, LoadFailuresAreToldApart)
{
    p11_module *m = reinterpret_cast<p11_module *>(this);
    EXPECT_EQ(P11_REGISTRY_NO_PATH, p11_registry_acquire("", &m, nullptr));
    EXPECT_EQ(nullptr, m);
    EXPECT_EQ(P11_REGISTRY_NO_PATH, p11_registry_acquire(nullptr, &m, nullptr));
    EXPECT_EQ(P11_REGISTRY_LOAD_FAILED,
              p11_registry_acquire((dir_.path() + "/none.so").c_str(), &m, nullptr));
    EXPECT_EQ(P11_REGISTRY_NO_ENTRY, p11_registry_acquire("libz.so.1", &m, nullptr));
    // The forwarder without a target answers C_GetFunctionList with an error.
    unsetenv("VELUMARK_P11_FORWARD_TARGET");
    dlclose(handle_);
    handle_ = nullptr;
    CK_RV rv = CKR_OK;
    EXPECT_EQ(P11_REGISTRY_LIST_FAILED, p11_registry_acquire(P11_FORWARD_MODULE, &m, &rv));
    EXPECT_EQ(CKR_GENERAL_ERROR, rv);
    // A path differing in letter case or spelling is another entry.
    setenv("VELUMARK_P11_FORWARD_TARGET", SOFTTOKEN_MODULE, 1);
    p11_module *a = nullptr;
    p11_module *b = nullptr;
    ASSERT_EQ(P11_REGISTRY_OK, p11_registry_acquire(SOFTTOKEN_MODULE, &a, nullptr));
    const std::string other =
        std::string(SOFTTOKEN_MODULE).insert(std::string(SOFTTOKEN_MODULE).rfind('/'), "/.");
    ASSERT_EQ(P11_REGISTRY_OK, p11_registry_acquire(other.c_str(), &b, nullptr));
    EXPECT_NE(a, b);
    EXPECT_EQ(0, p11_module_initialised_here(b)); // the same library, already initialised
    p11_registry_release(b);
    p11_registry_release(a);
}

TEST_F(P11Registry, AlreadyLoggedInCountsOnlyForTheSamePinWhileASessionLasts)
{
    p11_module *m = acquire();
    ASSERT_NE(nullptr, m);
    const CK_SLOT_ID slot = first_slot(m);
    CK_SESSION_HANDLE s1 = 0;
    CK_SESSION_HANDLE s2 = 0;
    ASSERT_EQ(CKR_OK, p11_module_open_session(m, slot, 0, &s1));
    ASSERT_EQ(CKR_OK, p11_module_open_session(m, slot, CKF_RW_SESSION, &s2));
    EXPECT_EQ(2, p11_module_open_sessions(m, slot));
    EXPECT_EQ(2, sessions_());
    EXPECT_EQ(CKR_OK, p11_module_login(m, slot, s1, kPin, 8));
    EXPECT_EQ(CKR_OK, p11_module_login(m, slot, s2, kPin, 8));
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, p11_module_login(m, slot, s2, "87654321", 8));
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, p11_module_login(m, slot, s2, kPin, 7));
    EXPECT_EQ(CKR_OK, p11_module_close_session(m, slot, s1));
    EXPECT_EQ(CKR_OK, p11_module_close_session(m, slot, s2));
    EXPECT_EQ(0, p11_module_open_sessions(m, slot));
    EXPECT_EQ(0, sessions_());
    // The last session took the login with it: the wrong PIN is refused by the token now.
    ASSERT_EQ(CKR_OK, p11_module_open_session(m, slot, 0, &s1));
    EXPECT_EQ(CKR_PIN_INCORRECT, p11_module_login(m, slot, s1, "87654321", 8));
    EXPECT_EQ(CKR_OK, p11_module_login(m, slot, s1, kPin, 8));
    EXPECT_EQ(CKR_OK, p11_module_close_session(m, slot, s1));
    p11_registry_release(m);
}

} // namespace
