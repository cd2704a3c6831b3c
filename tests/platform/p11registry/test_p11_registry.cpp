// The process's PKCS#11 module registry, with the soft token behind the forwarding test module:
// one entry per path with its count, C_Finalize only for a module the registry initialised and
// only after its last user, load failures told apart, and logins judged by the PIN that logged the
// token in while the token keeps a session.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "p11_forward.h"
#include "p11_test_util.h"
#include "p11registry/p11_registry.h"
#include "test_process.h"

namespace
{

const char *const kPin = "12345678";

// The absolute path of a shared object of the process that is no PKCS#11 module (the C library).
std::string LoadedLibraryPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&dlopen), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}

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
    EXPECT_EQ(P11_REGISTRY_NO_ENTRY, p11_registry_acquire(LoadedLibraryPath().c_str(), &m, nullptr));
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

// Only an absolute path of a regular file is loaded; anything else is refused before it is opened
// (a FIFO would block the loader until someone writes to it).
TEST_F(P11Registry, OnlyAbsolutePathsOfRegularFilesAreLoaded)
{
    struct Row {
        const char *name;
        std::string path;
        p11_registry_status status;
    };
    ASSERT_EQ(0, mkfifo(dir_.file("fifo.so").c_str(), 0600));
    ASSERT_EQ(0, symlink(dir_.file("fifo.so").c_str(), dir_.file("fifo-link.so").c_str()));
    ASSERT_EQ(0, symlink("/dev/zero", dir_.file("zero.so").c_str()));
    ASSERT_EQ(0, mkdir(dir_.file("folder.so").c_str(), 0700));
    ASSERT_EQ(0, symlink(SOFTTOKEN_MODULE, dir_.file("module-link.so").c_str()));
    const std::string library = LoadedLibraryPath();
    // The relative path names the module from the working folder.
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    const Row rows[] = {
        {"fifo", dir_.file("fifo.so"), P11_REGISTRY_LOAD_FAILED},
        {"link to a fifo", dir_.file("fifo-link.so"), P11_REGISTRY_LOAD_FAILED},
        {"device", dir_.file("zero.so"), P11_REGISTRY_LOAD_FAILED},
        {"folder", dir_.file("folder.so"), P11_REGISTRY_LOAD_FAILED},
        {"bare name", library.substr(library.rfind('/') + 1), P11_REGISTRY_LOAD_FAILED},
        {"relative path", "./module-link.so", P11_REGISTRY_LOAD_FAILED},
        {"link to a module", dir_.file("module-link.so"), P11_REGISTRY_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        p11_module *m = nullptr;
        {
            const vtest::Watchdog watchdog(30);
            EXPECT_EQ(row.status, p11_registry_acquire(row.path.c_str(), &m, nullptr));
        }
        EXPECT_EQ(row.status == P11_REGISTRY_OK, m != nullptr);
        p11_registry_release(m);
    }
    ASSERT_EQ(0, chdir("/"));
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
