// The soft token's storage and configuration: token objects outlive the process that made them,
// the PIN counter is kept across processes until the token locks, no file of a token holds the
// private key or the PIN, a changed object file fails that object only; configuration rows (absent
// token, a slot id above 2^32, relative folders, malformed files) and the import list of a new
// token; the function list, and unloading and loading the module again.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "gostr3410.h"
#include "hash_low/gost_r3411_2012.h"
#include "kvt_init.h"
#include "p11_test_util.h"
#include "test_pki.h"
#include "test_process.h"

namespace
{

using p11test::Attrs;
using p11test::Bytes;

const char *const pin = "24682468";
const Bytes set_256_a = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
const Bytes hash_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes persist_id = {'p', 'e', 'r', 's', 'i', 's', 't'};

// Runs body in a child process; its return value is the child's exit status.
int in_child(const std::function<int()> &body)
{
    // fork copies this process, including the VELUMARK_SOFTTOKEN_CONF variable set by configure().
    // In both tests that call this no module is loaded yet, so the start() inside body is the
    // module's first initialisation in the child.
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit skips atexit handlers and static destructors, so the child runs no gtest teardown
        // and does not flush the parent's buffered output a second time. The small codes that body
        // returns (0 to 5) fit the 8-bit exit status unchanged.
        _exit(body());
    }
    int status = 0;
    // A child that ends by a signal, a crash for example, gives -1, which fails the callers'
    // ASSERT_EQ(0, child).
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file below dir, recursively.
void list_files(const std::string &dir, std::vector<std::string> *out)
{
    // A folder that cannot be opened adds nothing, so the callers' count checks fail instead of
    // the walk crashing.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st;
        // stat follows symbolic links: a link to a directory is walked into, and any other link is
        // listed as a file.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            list_files(path, out);
        } else {
            out->push_back(path);
        }
    }
    closedir(d);
}

// Both strings are bounded by length rather than by a terminator, so zero bytes in the key or the
// file take part in the match.
bool contains(const std::string &haystack, const Bytes &needle)
{
    return haystack.find(std::string(needle.begin(), needle.end())) != std::string::npos;
}

class SoftTokenStore : public ::testing::Test
{
  protected:
    // A fresh temporary folder per test keeps token folders, and the PIN counters kept in them,
    // from carrying over between tests.
    void SetUp() override { dir_ = std::make_unique<vtest::TempDir>(); }
    void TearDown() override
    {
        // If a test stopped partway with the module still loaded, it is finalised here before it
        // is unloaded.
        if (module_) {
            module_->f()->C_Finalize(nullptr);
        }
        module_.reset();
        // Unset so that the next test, or the no-file case in the malformed-file test, does not
        // pick up this test's configuration.
        unsetenv("VELUMARK_SOFTTOKEN_CONF");
    }

    void configure(const std::vector<p11test::SlotSpec> &slots)
    {
        // The configuration is written into the test's folder, and the environment variable must
        // point at it before start() for the module to see these slots.
        conf_ = p11test::write_softtoken_conf(dir_->path(), slots);
        setenv("VELUMARK_SOFTTOKEN_CONF", conf_.c_str(), 1);
    }

    // Loads and initialises the module in this process.
    CK_RV start()
    {
        module_ = p11test::Module::load(SOFTTOKEN_MODULE);
        // A load failure is reported as CKR_GENERAL_ERROR, so callers can compare a single CK_RV
        // whether loading or C_Initialize failed.
        return module_ == nullptr ? CKR_GENERAL_ERROR : module_->f()->C_Initialize(nullptr);
    }

    void stop()
    {
        // The module is finalised while it is still loaded. Resetting module_ afterwards unloads
        // it, so the next start() loads it afresh.
        module_->f()->C_Finalize(nullptr);
        module_.reset();
    }

    // Valid only between start() and stop(), because it dereferences module_.
    CK_FUNCTION_LIST *f() const { return module_->f(); }

    CK_RV login(CK_SESSION_HANDLE s, const std::string &p)
    {
        // Logs in as CKU_USER. Wrong PINs passed here count against the token's max_tries, except
        // ones of the wrong length.
        return f()->C_Login(s, CKU_USER, (unsigned char *)p.data(), p.size());
    }

    // The flags are read through EXPECT, not ASSERT, because ASSERT cannot be used in a function
    // returning a value. That also lets the child lambdas call this. Only the three PIN-counter
    // flags are kept, so the token's other flags never disturb the comparisons.
    CK_FLAGS token_flags(CK_SLOT_ID slot = 1)
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(CKR_OK, f()->C_GetTokenInfo(slot, &info));
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    }

    std::unique_ptr<vtest::TempDir> dir_;
    std::unique_ptr<p11test::Module> module_;
    std::string conf_;
};

TEST_F(SoftTokenStore, KeyPairMadeInAChildIsFoundAndSignsInANewProcess)
{
    configure({p11test::SlotSpec{"1", "Store", "1", "", pin, ""}});
    // The key pair is made in another process, so the parent can only find what the child wrote to
    // the token's folder. Both halves carry CKA_TOKEN true and the same CKA_ID.
    const int child = in_child([&] {
        if (start() != CKR_OK) {
            return 1;
        }
        const CK_SESSION_HANDLE s = module_->open(1, true);
        if (login(s, pin) != CKR_OK) {
            return 2;
        }
        CK_MECHANISM mech = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        Attrs pub_t;
        pub_t.add(CKA_GOSTR3410_PARAMS, set_256_a).add_bool(CKA_TOKEN, true).add(CKA_ID, persist_id);
        Attrs priv_t;
        priv_t.add_bool(CKA_TOKEN, true).add(CKA_ID, persist_id);
        std::vector<CK_ATTRIBUTE> a = pub_t.list();
        std::vector<CK_ATTRIBUTE> b = priv_t.list();
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        if (f()->C_GenerateKeyPair(s, &mech, a.data(), a.size(), b.data(), b.size(), &pub, &priv) != CKR_OK) {
            return 3;
        }
        // The child finalises before exiting with 0. Any nonzero code names the step that failed.
        stop();
        return 0;
    });
    ASSERT_EQ(0, child);
    ASSERT_EQ(CKR_OK, start());
    // The public key is searched for before login. The private key is searched for only after
    // login.
    const CK_SESSION_HANDLE s = module_->open(1, false);
    const std::vector<CK_OBJECT_HANDLE> pubs =
        module_->find(s, Attrs().add_ulong(CKA_CLASS, CKO_PUBLIC_KEY).add(CKA_ID, persist_id).list());
    ASSERT_EQ(1u, pubs.size());
    ASSERT_EQ(CKR_OK, login(s, pin));
    const std::vector<CK_OBJECT_HANDLE> privs =
        module_->find(s, Attrs().add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add(CKA_ID, persist_id).list());
    ASSERT_EQ(1u, privs.size());
    // A 32-byte digest is used because the 256-bit parameter set signs 32-byte digests.
    const Bytes digest(32, 0x5a);
    CK_RV rv = CKR_OK;
    const Bytes sig = module_->sign(s, CKM_GOSTR3410, privs[0], digest, &rv);
    ASSERT_EQ(CKR_OK, rv);
    // The core checks the signature under the stored public key.
    const Bytes value = module_->attr(s, pubs[0], CKA_VALUE);
    // The public CKA_VALUE of a 256-bit GOST key is 64 bytes, the point's two 32-byte coordinates.
    ASSERT_EQ(64u, value.size());
    const GOSTR3410_2012_256_PAR *par = nullptr;
    // FindParByDerOid returns 0 when it finds the parameters named by the same set_256_a the key
    // was made with. Verify likewise returns 0 for a good signature.
    ASSERT_EQ(0, GOSTR3410_2012_256_FindParByDerOid(set_256_a.data(), set_256_a.size(), &par));
    KVT_MPNUM e;
    KVT_ECPOINT q, sv;
    GOSTR3410_2012_256_LoadDigestValue(digest.data(), e);
    GOSTR3410_2012_256_LoadPublicKeyValue(value.data(), &q);
    GOSTR3410_2012_256_LoadSignatureValue(sig.data(), &sv);
    EXPECT_EQ(0, GOSTR3410_2012_256_Verify(par, e, &q, &sv));
}

TEST_F(SoftTokenStore, WrongPinsOverTwoProcessesLockTheToken)
{
    // With max_tries = 3 the flags go 0, then COUNT_LOW after one wrong PIN, then
    // COUNT_LOW|FINAL_TRY after two, then LOCKED after the third.
    configure({p11test::SlotSpec{"1", "Lock", "1", "", pin, "max_tries = 3\n"}});
    // The child returns without stop(). The count the parent then reads can therefore only be what
    // C_Login itself stored, not anything written at C_Finalize.
    const int child = in_child([&] {
        if (start() != CKR_OK) {
            return 1;
        }
        const CK_SESSION_HANDLE s = module_->open(1, false);
        if (token_flags() != 0 || login(s, "00000000") != CKR_PIN_INCORRECT) {
            return 2;
        }
        if (token_flags() != CKF_USER_PIN_COUNT_LOW || login(s, "11111111") != CKR_PIN_INCORRECT) {
            return 3;
        }
        if (token_flags() != (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY)) {
            return 4;
        }
        if (login(s, "12") != CKR_PIN_LEN_RANGE) { // not a try
            return 5;
        }
        return 0;
    });
    ASSERT_EQ(0, child);
    ASSERT_EQ(CKR_OK, start());
    const CK_SESSION_HANDLE s = module_->open(1, false);
    // Two wrong PINs from the child are still counted here. The "12" attempt, rejected with
    // CKR_PIN_LEN_RANGE, did not add a third.
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, token_flags());
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "22222222"));
    EXPECT_EQ(CKF_USER_PIN_LOCKED, token_flags());
    // Once locked, even the right PIN is refused.
    EXPECT_EQ(CKR_PIN_LOCKED, login(s, pin));
    stop();
    // Set up again (its folder emptied), the token takes the PIN of its PIN file anew.
    vtest::run_program({"/bin/rm", "-rf", dir_->file("token1")});
    ASSERT_EQ(CKR_OK, start());
    const CK_SESSION_HANDLE again = module_->open(1, false);
    // The new token starts with no failed tries.
    EXPECT_EQ(0u, token_flags());
    EXPECT_EQ(CKR_OK, login(again, pin));
}

// A changed byte of the sealed token key in the state file fails a login with CKR_DEVICE_ERROR,
// with the right PIN or a wrong one, and counts no try: once the file is mended the counter is
// where it was and the right PIN logs in.
TEST_F(SoftTokenStore, DamagedSealedKeyCountsNoTry)
{
    configure({p11test::SlotSpec{"1", "Sealed", "1", "", pin, "max_tries = 3\n"}});
    ASSERT_EQ(CKR_OK, start());
    CK_SESSION_HANDLE s = module_->open(1, false);
    // One wrong try sets the counter to 1. The final check expects exactly that, COUNT_LOW, after
    // all the damaged rounds.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "99999999"));
    stop();
    const std::string path = dir_->file("token1/token.dat");
    const std::string good = vtest::read_file(path);
    // The size check keeps the three offsets inside the file and the last one at or past byte 9.
    // For a 100-byte file they are 9, 50 and 67, the last being the byte just before the final 32.
    ASSERT_GT(good.size(), 9u + 32u);
    for (const size_t at : {size_t{9}, good.size() / 2, good.size() - 33}) {
        SCOPED_TRACE(at);
        std::string damaged = good;
        // Flipping the lowest bit of one byte changes the file without changing its length.
        damaged[at] ^= 0x01;
        ASSERT_TRUE(vtest::write_file(path, damaged));
        ASSERT_EQ(CKR_OK, start());
        s = module_->open(1, false);
        EXPECT_EQ(CKR_DEVICE_ERROR, login(s, pin));
        EXPECT_EQ(CKR_DEVICE_ERROR, login(s, "99999999"));
        stop();
        // The token leaves the damaged file as it was. Neither failed login writes a new count
        // into it.
        EXPECT_EQ(damaged, vtest::read_file(path));
    }
    // The good bytes are restored, still holding the single try counted before the damage.
    ASSERT_TRUE(vtest::write_file(path, good));
    ASSERT_EQ(CKR_OK, start());
    s = module_->open(1, false);
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, token_flags());
    EXPECT_EQ(CKR_OK, login(s, pin));
}

TEST_F(SoftTokenStore, RightPinResetsTheCount)
{
    // With max_tries = 2, one wrong PIN already leaves only the final try, so the flags become
    // COUNT_LOW|FINAL_TRY.
    configure({p11test::SlotSpec{"1", "Reset", "1", "", pin, "max_tries = 2\n"}});
    ASSERT_EQ(CKR_OK, start());
    const CK_SESSION_HANDLE s = module_->open(1, false);
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "99999999"));
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, token_flags());
    EXPECT_EQ(CKR_OK, login(s, pin));
    // A right PIN clears the counter and every counter flag.
    EXPECT_EQ(0u, token_flags());
    EXPECT_EQ(CKR_OK, f()->C_Logout(s));
    // Had the first wrong PIN still been counted, this second one would lock the token. The right
    // PIN logging in afterwards shows the count restarted from zero.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "99999999"));
    EXPECT_EQ(CKR_OK, login(s, pin));
}

TEST_F(SoftTokenStore, NoFileHoldsThePrivateKeyOrThePin)
{
    configure({p11test::SlotSpec{"1", "Secrets", "1", "", pin, ""}});
    ASSERT_EQ(CKR_OK, start());
    const CK_SESSION_HANDLE s = module_->open(1, true);
    ASSERT_EQ(CKR_OK, login(s, pin));
    // The 32 bytes climb 0x11, 0x14, and so on up to 0x6E, so no byte repeats. A match in a file
    // can therefore only be the key itself.
    Bytes d(32);
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<uint8_t>(0x11 + 3 * i); // below q of every 256-bit set
    }
    Attrs t;
    t.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .add_ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
        .add_bool(CKA_TOKEN, true)
        .add(CKA_ID, persist_id)
        .add(CKA_GOSTR3410_PARAMS, set_256_a)
        .add(CKA_VALUE, d);
    std::vector<CK_ATTRIBUTE> a = t.list();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, f()->C_CreateObject(s, a.data(), a.size(), &h));
    stop();
    std::vector<std::string> files;
    list_files(dir_->file("token1"), &files);
    ASSERT_GE(files.size(), 2u); // the state and the key at least
    // The reversed key is searched for as well, because a scalar stored little-endian would appear
    // with its bytes in reverse order.
    const Bytes reversed(d.rbegin(), d.rend());
    const Bytes pin_bytes(pin, pin + strlen(pin));
    for (const std::string &path : files) {
        const std::string data = vtest::read_file(path);
        EXPECT_FALSE(contains(data, d)) << path;
        EXPECT_FALSE(contains(data, reversed)) << path;
        EXPECT_FALSE(contains(data, pin_bytes)) << path;
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // Each file must be readable and writable by the owner only, and the folder below must be
        // open to the owner only.
        EXPECT_EQ(0600u, st.st_mode & 0777) << path;
    }
    struct stat st;
    ASSERT_EQ(0, stat(dir_->file("token1").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(SoftTokenStore, ChangedObjectFileFailsThatObjectOnly)
{
    configure({p11test::SlotSpec{"1", "Damage", "1", "", pin, ""}});
    // Each row rebuilds the token with one object to damage and one to keep intact, then checks
    // that only the damaged one fails.
    struct Row {
        const char *name;
        bool private_object;
        bool last_byte; // the sealed part's tag, else a byte of the label
    };
    for (const Row row : {Row{"private, sealed part", true, true}, Row{"private, clear part", true, false},
                          Row{"public", false, false}}) {
        SCOPED_TRACE(row.name);
        // The token folder is removed so that each row starts from a new token with exactly two
        // object files.
        vtest::run_program({"/bin/rm", "-rf", dir_->file("token1")});
        ASSERT_EQ(CKR_OK, start());
        CK_SESSION_HANDLE s = module_->open(1, true);
        ASSERT_EQ(CKR_OK, login(s, pin));
        for (const std::string &label : {std::string("damaged"), std::string("intact")}) {
            Attrs t;
            t.add_ulong(CKA_CLASS, CKO_DATA)
                .add_bool(CKA_TOKEN, true)
                .add_bool(CKA_PRIVATE, row.private_object)
                .add_text(CKA_LABEL, label)
                .add_text(CKA_VALUE, "value of " + label);
            std::vector<CK_ATTRIBUTE> a = t.list();
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(CKR_OK, f()->C_CreateObject(s, a.data(), a.size(), &h));
        }
        stop();
        std::vector<std::string> files;
        // The two object files must be the only files under objects, one per created object.
        list_files(dir_->file("token1/objects"), &files);
        ASSERT_EQ(2u, files.size());
        bool changed = false;
        for (const std::string &path : files) {
            std::string data = vtest::read_file(path);
            // The label is found in the file as plain text for public and private objects alike.
            // This is how the file to damage is chosen.
            const size_t at = data.find("damaged");
            if (at == std::string::npos) {
                continue;
            }
            // XOR with 0x20 turns the label's 'd' into 'D' for the clear-part rows. For the
            // sealed-part row it flips a bit of the file's last byte.
            data[row.last_byte ? data.size() - 1 : at] ^= 0x20;
            ASSERT_TRUE(vtest::write_file(path, data));
            changed = true;
        }
        ASSERT_TRUE(changed);
        ASSERT_EQ(CKR_OK, start());
        s = module_->open(1, false);
        ASSERT_EQ(CKR_OK, login(s, pin));
        // After login an empty template finds every object. Both are still listed, so the damage
        // shows up only when the value is read.
        const std::vector<CK_OBJECT_HANDLE> all = module_->find(s, {});
        ASSERT_EQ(2u, all.size());
        size_t failed = 0;
        for (const CK_OBJECT_HANDLE h : all) {
            CK_RV rv = CKR_OK;
            const Bytes value = module_->attr(s, h, CKA_VALUE, &rv);
            if (rv == CKR_DEVICE_ERROR) {
                ++failed;
            } else {
                EXPECT_EQ(CKR_OK, rv);
                EXPECT_EQ("value of intact", std::string(value.begin(), value.end()));
            }
        }
        // Exactly one of the two objects fails, with CKR_DEVICE_ERROR; the other returns its own
        // value.
        EXPECT_EQ(1u, failed);
        stop();
    }
}

// The largest file the token reads (docs/softtoken.md).
constexpr off_t token_file_cap = off_t{64} << 20;

enum class Special { fifo, zero_link, directory, over_cap, link_to_copy };

// Replaces the file at path with a special file of the kind. An over-cap file is the file itself
// with zeros appended up to one byte over the cap; a link to a copy points at the unchanged bytes
// outside the token's folder, which the token must not follow either.
void make_special(Special kind, const std::string &path, const std::string &copy)
{
    // The bytes are read before the file is unlinked, because the over-cap and link-to-copy kinds
    // rebuild from them.
    const std::string data = vtest::read_file(path);
    ASSERT_EQ(0, unlink(path.c_str()));
    switch (kind) {
    case Special::fifo:
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        break;
    case Special::zero_link:
        ASSERT_EQ(0, symlink("/dev/zero", path.c_str()));
        break;
    case Special::directory:
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        break;
    case Special::over_cap:
        ASSERT_TRUE(vtest::write_file(path, data));
        // truncate extends the file with zeros to 67,108,865 bytes, which is exactly one byte over
        // the cap.
        ASSERT_EQ(0, truncate(path.c_str(), token_file_cap + 1));
        break;
    case Special::link_to_copy:
        // The copy lies in the test's folder, outside token1, and holds the unchanged bytes.
        ASSERT_TRUE(vtest::write_file(copy, data));
        ASSERT_EQ(0, symlink(copy.c_str(), path.c_str()));
        break;
    }
}

// An object file or the state file replaced by a FIFO, /dev/zero through a link, a directory, an
// over-cap file or a link to a good copy: C_Initialize returns at once; the object reads as
// damaged (CKR_DEVICE_ERROR) beside an intact one, and a login on the state gives CKR_DEVICE_ERROR
// as for a corrupt state, without counting a try.
TEST_F(SoftTokenStore, SpecialFilesAreRefusedLikeDamagedOnes)
{
    configure({p11test::SlotSpec{"1", "Special", "1", "", pin, ""}});
    struct Row {
        const char *name;
        Special kind;
        bool state; // the state file, else an object file
    };
    const Row rows[] = {
        {"object: FIFO", Special::fifo, false},
        {"object: /dev/zero link", Special::zero_link, false},
        {"object: directory", Special::directory, false},
        {"object: over the cap", Special::over_cap, false},
        {"object: link to a copy", Special::link_to_copy, false},
        {"state: FIFO", Special::fifo, true},
        {"state: /dev/zero link", Special::zero_link, true},
        {"state: directory", Special::directory, true},
        {"state: over the cap", Special::over_cap, true},
        {"state: link to a copy", Special::link_to_copy, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both the token folder and any copy from the previous row are removed, so each row starts
        // from a new token.
        vtest::run_program({"/bin/rm", "-rf", dir_->file("token1"), dir_->file("copy")});
        ASSERT_EQ(CKR_OK, start());
        CK_SESSION_HANDLE s = module_->open(1, true);
        ASSERT_EQ(CKR_OK, login(s, pin));
        for (const std::string &label : {std::string("special"), std::string("intact")}) {
            Attrs t;
            t.add_ulong(CKA_CLASS, CKO_DATA)
                .add_bool(CKA_TOKEN, true)
                .add_text(CKA_LABEL, label)
                .add_text(CKA_VALUE, "value of " + label);
            std::vector<CK_ATTRIBUTE> a = t.list();
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(CKR_OK, f()->C_CreateObject(s, a.data(), a.size(), &h));
        }
        stop();
        // The state file is the default target. For object rows it is replaced by whichever object
        // file holds the "special" label.
        std::string target = dir_->file("token1/token.dat");
        if (!row.state) {
            std::vector<std::string> files;
            list_files(dir_->file("token1/objects"), &files);
            target.clear();
            for (const std::string &path : files) {
                if (vtest::read_file(path).find("special") != std::string::npos) {
                    target = path;
                }
            }
            ASSERT_FALSE(target.empty());
        }
        make_special(row.kind, target, dir_->file("copy"));
        {
            // The watchdog's scope covers start through stop, the steps that could block on the
            // FIFO or keep reading from /dev/zero.
            const vtest::Watchdog watchdog(30);
            ASSERT_EQ(CKR_OK, start());
            s = module_->open(1, false);
            if (row.state) {
                EXPECT_EQ(CKR_DEVICE_ERROR, login(s, pin));
                EXPECT_EQ(CKR_DEVICE_ERROR, login(s, "00000000"));
            } else {
                const std::vector<CK_OBJECT_HANDLE> all = module_->find(s, {});
                // As with damaged files, the refused object is still listed; only reading its
                // value fails.
                ASSERT_EQ(2u, all.size());
                size_t failed = 0;
                for (const CK_OBJECT_HANDLE h : all) {
                    CK_RV rv = CKR_OK;
                    const Bytes value = module_->attr(s, h, CKA_VALUE, &rv);
                    if (rv == CKR_DEVICE_ERROR) {
                        ++failed;
                    } else {
                        EXPECT_EQ(CKR_OK, rv);
                        EXPECT_EQ("value of intact", std::string(value.begin(), value.end()));
                    }
                }
                EXPECT_EQ(1u, failed);
            }
            stop();
        }
    }
}

// A public object file holding a GOST private key without its value (the attribute renamed and
// the file's digest made again, as anyone who can write the token's folder can): signing and
// deriving with that key fail instead of reading a value that is not there.
TEST_F(SoftTokenStore, KeyFileWithoutItsValueFailsToSignAndDerive)
{
    configure({p11test::SlotSpec{"1", "No value", "1", "", pin, ""}});
    // The private value is stored with CKA_PRIVATE false, so no login is needed to create it or,
    // later, to use it.
    const Bytes d(32, 0x11);
    ASSERT_EQ(CKR_OK, start());
    CK_SESSION_HANDLE s = module_->open(1, true);
    Attrs t;
    t.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .add_ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
        .add_bool(CKA_TOKEN, true)
        .add_bool(CKA_PRIVATE, false)
        .add(CKA_GOSTR3410_PARAMS, set_256_a)
        .add(CKA_VALUE, d);
    std::vector<CK_ATTRIBUTE> a = t.list();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, f()->C_CreateObject(s, a.data(), a.size(), &h));
    stop();

    // "VSTO", version, kind 0, the record, its GOST R 34.11-2012 256-bit digest. In the record
    // CKA_VALUE is its type (8 bytes), length (4 bytes) and value, little-endian.
    std::vector<std::string> files;
    list_files(dir_->file("token1/objects"), &files);
    ASSERT_EQ(1u, files.size());
    std::string data = vtest::read_file(files[0]);
    // This is CKA_VALUE's type 0x11 as 8 little-endian bytes and the length 0x20 (32) as 4 bytes.
    // The 32 value bytes are appended after them.
    std::string entry("\x11\0\0\0\0\0\0\0\x20\0\0\0", 12);
    entry += std::string(d.begin(), d.end());
    const size_t at = data.find(entry);
    ASSERT_NE(std::string::npos, at);
    // The file must be longer than the 6 bytes skipped at its start plus the 32-byte digest at its
    // end.
    ASSERT_GT(data.size(), 6u + 32u);
    // Byte 3 holds bits 24 to 31 of the type. Setting it to 0x80 turns 0x11 into 0x80000011, so
    // the record no longer has a CKA_VALUE.
    data[at + 3] = '\x80'; // CKA_VENDOR_DEFINED | CKA_VALUE
    // The digest is recomputed over every byte after the first 6, up to the final 32, and written
    // into those final 32 bytes. The file then passes its own check, and only the missing value is
    // under test.
    GOSTR3411_2012_256_Transform(reinterpret_cast<const uint8_t *>(data.data()) + 6, data.size() - 6 - 32,
                                 reinterpret_cast<uint8_t *>(&data[data.size() - 32]));
    ASSERT_TRUE(vtest::write_file(files[0], data));

    ASSERT_EQ(CKR_OK, start());
    s = module_->open(1, false);
    const std::vector<CK_OBJECT_HANDLE> keys =
        module_->find(s, Attrs().add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).list());
    ASSERT_EQ(1u, keys.size());
    CK_RV rv = CKR_OK;
    // Signing gives no bytes and CKR_FUNCTION_FAILED.
    EXPECT_TRUE(module_->sign(s, CKM_GOSTR3410, keys[0], Bytes(32, 0x5a), &rv).empty());
    EXPECT_EQ(CKR_FUNCTION_FAILED, rv);
    Bytes peer(64, 0);
    Bytes ukm(8, 1);
    CK_GOSTR3410_DERIVE_PARAMS params = {CKD_NULL, peer.data(), peer.size(), ukm.data(), ukm.size()};
    CK_MECHANISM mech = {CKM_GOSTR3410_DERIVE, &params, sizeof params};
    CK_OBJECT_HANDLE derived = 0;
    // Deriving with the same key fails with the same code.
    EXPECT_EQ(CKR_FUNCTION_FAILED, f()->C_DeriveKey(s, &mech, keys[0], nullptr, 0, &derived));
}

TEST_F(SoftTokenStore, ConfigurationRows)
{
    // 2^32 + 5 is 4,294,967,301. It fits only because CK_SLOT_ID is wider than 32 bits here.
    const CK_SLOT_ID big = (CK_SLOT_ID{1} << 32) + 5;
    configure({p11test::SlotSpec{"1", "Present", "11", "", pin, ""},
               p11test::SlotSpec{"2", "Absent", "22", "", pin, "present = no\n"},
               p11test::SlotSpec{"3", "Blank", "44", "", "", ""},
               p11test::SlotSpec{std::to_string(big), "Big id", "33", "sub/folder", pin, ""}});
    ASSERT_EQ(CKR_OK, start());
    // Slot 2, marked absent, is left out of the present-token list but still listed as a slot.
    EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 3, big}), module_->slots(true));
    EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 2, 3, big}), module_->slots(false));
    CK_TOKEN_INFO info;
    // Querying the absent slot gives CKR_TOKEN_NOT_PRESENT, while slot 4, never configured, gives
    // CKR_SLOT_ID_INVALID.
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, f()->C_GetTokenInfo(2, &info));
    // Without a PIN file the token stays uninitialised.
    ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(3, &info));
    EXPECT_EQ(0u, info.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED));
    const CK_SESSION_HANDLE blank = module_->open(3, false);
    ASSERT_NE(CK_INVALID_HANDLE, blank);
    // A session still opens on the blank token, but login is refused as long as no user PIN is
    // set.
    EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, login(blank, pin));
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, f()->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f()->C_GetTokenInfo(4, &info));
    ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(big, &info));
    // The serial "33" comes back padded with spaces to the 16 bytes of the field.
    EXPECT_EQ(0, memcmp(info.serialNumber, "33              ", 16));
    // The folder is taken relative to the configuration file, not the working directory.
    struct stat st;
    EXPECT_EQ(0, stat(dir_->file("sub/folder/token.dat").c_str(), &st));
    // A 32-byte CKA_ID on the slot with the big id.
    s = module_->open(big, true);
    ASSERT_NE(CK_INVALID_HANDLE, s);
    const Bytes id(32, 0xa7);
    Attrs t;
    t.add_ulong(CKA_CLASS, CKO_DATA).add_bool(CKA_TOKEN, true).add_bool(CKA_PRIVATE, false).add(CKA_ID, id);
    std::vector<CK_ATTRIBUTE> a = t.list();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, f()->C_CreateObject(s, a.data(), a.size(), &h));
    stop();
    // After a restart the object is found again in the relative folder, and its 32-byte id reads
    // back unchanged.
    ASSERT_EQ(CKR_OK, start());
    s = module_->open(big, false);
    const std::vector<CK_OBJECT_HANDLE> found = module_->find(s, Attrs().add(CKA_ID, id).list());
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(id, module_->attr(s, found[0], CKA_ID));
}

TEST_F(SoftTokenStore, MalformedFileFailsInitialisationWithItsLine)
{
    struct Row {
        const char *text;
        size_t line;
    };
    const Row rows[] = {
        {"[slot 1]\ndir = a\n[slot one]\n", 3},
        {"[slot 1]\ndir = a\nmax_tries = many\n", 3},
        {"[slot 1]\ndir = a\nsize = 3\n", 3},
        {"label = outside\n", 1},
        {"[slot 1]\n\n; comment\ndir = a\njust text\n", 5},
        {"[slot 1]\ndir = a\n[slot 1]\ndir = b\n", 3},
        {"[slot 1]\nlabel = no folder\n", 1},
        {"[slot 1]\ndir = a\npresent = maybe\n", 3},
        {"[slot 1]\ndir = a\nkdf_iter = 10\n", 3},
        {"[slot 1\ndir = a\n", 1},
    };
    const std::string path = dir_->file("bad.conf");
    setenv("VELUMARK_SOFTTOKEN_CONF", path.c_str(), 1);
    const std::string long_line = "[slot 1]\ndir = a\nlabel = " + std::string(1200, 'x') + "\n";
    std::vector<Row> all(std::begin(rows), std::end(rows));
    all.push_back({long_line.c_str(), 3});
    for (const Row &row : all) {
        ASSERT_TRUE(vtest::write_file(path, row.text));
        testing::internal::CaptureStderr();
        // Whether loading or C_Initialize fails, start() gives CKR_GENERAL_ERROR.
        EXPECT_EQ(CKR_GENERAL_ERROR, start()) << row.text;
        const std::string err = testing::internal::GetCapturedStderr();
        // The message must begin with the file's path and the line, and be exactly one line long.
        EXPECT_EQ(0u, err.find("softtoken: " + path + ":" + std::to_string(row.line) + ": ")) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        // The module is unloaded without C_Finalize, because initialisation did not succeed.
        module_.reset();
    }
    // No file named and no XDG_CONFIG_HOME: no slots.
    unsetenv("VELUMARK_SOFTTOKEN_CONF");
    const char *xdg = getenv("XDG_CONFIG_HOME");
    // The caller's XDG_CONFIG_HOME is saved so that it can be restored at the end.
    const std::string saved = xdg != nullptr ? xdg : "";
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(CKR_OK, start());
    // With no configuration at all, initialisation succeeds with zero slots.
    EXPECT_TRUE(module_->slots(false).empty());
    stop();
    // The default file under XDG_CONFIG_HOME.
    vtest::run_program({"/bin/mkdir", "-p", dir_->file("xdg/Velumark")});
    // The default file is looked for in the Velumark folder under XDG_CONFIG_HOME.
    p11test::write_softtoken_conf(dir_->file("xdg/Velumark"),
                                  {p11test::SlotSpec{"9", "Xdg", "9", "", pin, ""}});
    setenv("XDG_CONFIG_HOME", dir_->file("xdg").c_str(), 1);
    ASSERT_EQ(CKR_OK, start());
    EXPECT_EQ(std::vector<CK_SLOT_ID>{9}, module_->slots(true));
    stop();
    // The caller's XDG_CONFIG_HOME is restored, or left unset if it was unset before.
    if (xdg != nullptr) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

TEST_F(SoftTokenStore, ImportListFillsANewToken)
{
    // kvt_OPENSSL_add_all_algorithms_noconf returns 1 on success and must run before the GOST
    // identity is made with OpenSSL.
    ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
    test_pki::Identity id = test_pki::make_identity({"gost2012_256", "A", {}},
                                                    test_pki::user_spec("/CN=Imported signer"), nullptr);
    ASSERT_TRUE(id);
    ASSERT_TRUE(test_pki::write_cert(dir_->file("signer.pem"), id.cert.get(), test_pki::Format::Pem));
    // The certificate is written as PEM and the key as DER, so the import list must read both
    // formats. The paths in the import list are plain file names inside the test's folder.
    ASSERT_TRUE(test_pki::write_key(dir_->file("signer.key"), id.key.get(), test_pki::Format::Der));
    configure({p11test::SlotSpec{"1", "Import", "1", "", pin, "import = signer.pem, signer.key\n"}});
    ASSERT_EQ(CKR_OK, start());
    const CK_SESSION_HANDLE s = module_->open(1, false);
    const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(id.cert.get());
    // The expected CKA_ID is the 20-byte SHA-1 of the certificate's public-key bit string. The
    // certificate and the key are both looked up under it.
    Bytes expected_id(SHA_DIGEST_LENGTH);
    SHA1(bits->data, static_cast<size_t>(bits->length), expected_id.data());
    const std::vector<CK_OBJECT_HANDLE> certs =
        module_->find(s, Attrs().add_ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_ID, expected_id).list());
    ASSERT_EQ(1u, certs.size());
    const Bytes label = module_->attr(s, certs[0], CKA_LABEL);
    // The label is the certificate subject's CN.
    EXPECT_EQ("Imported signer", std::string(label.begin(), label.end()));
    ASSERT_EQ(CKR_OK, login(s, pin));
    const std::vector<CK_OBJECT_HANDLE> keys =
        module_->find(s, Attrs().add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add(CKA_ID, expected_id).list());
    ASSERT_EQ(1u, keys.size());
    const Bytes digest(32, 0x3c);
    CK_RV rv = CKR_OK;
    const Bytes sig = module_->sign(s, CKM_GOSTR3410, keys[0], digest, &rv);
    ASSERT_EQ(CKR_OK, rv);
    // The signature is checked by OpenSSL under the certificate's public key. This shows the
    // imported key is the certificate's own.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(id.cert.get()), nullptr);
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()));
    EVP_PKEY_CTX_free(ctx);
}

TEST_F(SoftTokenStore, FunctionListAndReloading)
{
    // 40 bytes is the kdf value plus two pointer and length pairs, each 8 bytes.
    static_assert(sizeof(CK_GOSTR3410_DERIVE_PARAMS) == 40, "native layout");
    configure({p11test::SlotSpec{"1", "Reload", "1", "", pin, ""}});
    for (int round = 0; round < 2; ++round) {
        module_ = p11test::Module::load(SOFTTOKEN_MODULE);
        ASSERT_NE(nullptr, module_);
        // The function list reports version 2.40 before any C_Initialize.
        EXPECT_EQ(2, f()->version.major);
        EXPECT_EQ(40, f()->version.minor);
        // Every slot after the version is a function.
        const auto *slots = reinterpret_cast<void *const *>(&f()->C_Initialize);
        // Counts pointer-sized slots from C_Initialize to the end of the structure. 68 are
        // expected, and none may be null.
        const size_t count =
            (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void *);
        EXPECT_EQ(68u, count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_NE(nullptr, slots[i]) << i;
        }
        // Both are called before C_Initialize and still answer CKR_FUNCTION_NOT_SUPPORTED.
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f()->C_InitToken(1, nullptr, 0, nullptr));
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f()->C_DigestInit(1, nullptr));
        ASSERT_EQ(CKR_OK, f()->C_Initialize(nullptr));
        const CK_SESSION_HANDLE s = module_->open(1, false);
        EXPECT_EQ(CKR_OK, login(s, pin));
        stop(); // finalised and unloaded; the next round loads it afresh
    }
}

} // namespace
