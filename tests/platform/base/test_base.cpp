// The ground floor: the secret type leaves no copy of its bytes in memory it gives back, the
// atomic writer keeps the old file when a write fails, the bounded reader refuses what is not a
// small regular file before reading, and the random loop fills the whole buffer.
//
// The program replaces the global allocator: every block remembers its size, and a block given
// back that still holds the marker text is counted. A secret must never give one back.
#include "base/kvt_file.h"
#include "base/kvt_random.h"
#include "base/kvt_secret.h"
#include "base/kvt_utf8.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The text each secret test stores; release() looks for it in every block given back, and a block
// that still holds it counts as unwiped.
constexpr char kMarker[] = "marker-of-a-secret-0123456789";
// sizeof counts the terminating NUL, so the 30-byte array gives a length of 29 and the NUL is
// never searched for.
constexpr size_t kMarkerLen = sizeof kMarker - 1;

// Atomic because blocks can be given back on any thread, such as the FIFO test's writer. Each test
// sets it to zero before its work and reads it afterwards.
std::atomic<int> g_unwiped{0};

// The header sits in front of every block. Aligning it to max_align_t makes h + 1 keep the
// alignment malloc gave, so callers still get memory fit for any type.
struct alignas(std::max_align_t) BlockHeader {
    size_t size;
};

// Scans every offset for the whole marker. A block shorter than the marker cannot hold it; a block
// of exactly 29 bytes is checked at offset 0 only.
bool holds_marker(const void *p, size_t n)
{
    if (n < kMarkerLen) {
        return false;
    }
    const auto *b = static_cast<const unsigned char *>(p);
    // i + kMarkerLen <= n keeps memcmp inside the block. The first-byte test skips memcmp at most
    // offsets.
    for (size_t i = 0; i + kMarkerLen <= n; ++i) {
        if (b[i] == static_cast<unsigned char>(kMarker[0]) && std::memcmp(b + i, kMarker, kMarkerLen) == 0) {
            return true;
        }
    }
    return false;
}

// Asks malloc for the header plus at least one byte, so new of size 0 still returns a distinct
// usable pointer. The header keeps the size the caller asked for, 0 included.
void *allocate(size_t n)
{
    auto *h = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + (n == 0 ? 1 : n)));
    if (h == nullptr) {
        return nullptr;
    }
    // This stored size is what release() scans and block_size() reports.
    h->size = n;
    // One header past the start is what the caller gets; release() steps back by the same amount.
    return h + 1;
}

// Looks at the caller's bytes before freeing, so a block counts only if its owner left the marker
// in it. Null is ignored, as delete requires.
void release(void *p) noexcept
{
    if (p == nullptr) {
        return;
    }
    // Only valid for pointers from allocate(); every global new below goes through it, so every
    // delete can find its header.
    BlockHeader *h = static_cast<BlockHeader *>(p) - 1;
    // Only the requested size is scanned, not any extra room malloc may have added.
    if (holds_marker(p, h->size)) {
        ++g_unwiped;
    }
    // h is the pointer malloc returned, not the one the caller held.
    std::free(h);
}

// The size of a live block from this allocator.
size_t block_size(const void *p)
{
    // Lets a test scan a secret's whole buffer, past its current size, for bytes left behind after
    // a shrink or a shorter assign.
    return (static_cast<const BlockHeader *>(p) - 1)->size;
}

} // namespace

// Replaces the global allocator so each block passes through allocate() and release(). The
// throwing form must throw std::bad_alloc instead of returning null when malloc fails.
void *operator new(size_t n)
{
    if (void *p = allocate(n)) {
        return p;
    }
    throw std::bad_alloc();
}
// Arrays use the same header, so any delete form can find it.
void *operator new[](size_t n)
{
    return operator new(n);
}
// The nothrow forms return null on failure, as their callers expect.
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    return allocate(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
    return allocate(n);
}
// Every delete form ignores any size argument and trusts the header, so a block is scanned the
// same way whichever form frees it.
void operator delete(void *p) noexcept
{
    release(p);
}
void operator delete[](void *p) noexcept
{
    release(p);
}
// The sized forms get the compiler's idea of the size; the header's stored size is what gets
// scanned.
void operator delete(void *p, size_t) noexcept
{
    release(p);
}
void operator delete[](void *p, size_t) noexcept
{
    release(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    release(p);
}

namespace
{

// ---- the secret ---------------------------------------------------------------------------------

std::string_view marker()
{
    // The marker without its NUL, as the text placed into each secret.
    return std::string_view(kMarker, kMarkerLen);
}

// One named scenario. run leaves the marker in a secret, changes or destroys it, and returns only
// after every secret it made is gone.
struct SecretCase {
    const char *name;
    std::function<void()> run;
};

// The cases cover destruction, clearing, growing past the buffer (which forces a new block),
// overwriting in place, shrinking, copy and move assignment, moving out, and input that points
// into the secret itself.
const SecretCase secret_cases[] = {
    {"dies", [] { const kvt_secret s(marker()); }},
    {"cleared",
     [] {
         kvt_secret s(marker());
         s.clear();
         EXPECT_FALSE(s.present());
     }},
    {"assigned a longer value",
     [] {
         kvt_secret s(marker());
         // 200 bytes cannot fit where 29 were, so the old block is replaced and must be wiped
         // before it is freed.
         s.assign(std::string(200, 'x'));
     }},
    {"assigned a shorter value in place",
     [] {
         kvt_secret s(marker());
         // "ab" fits in the old buffer. block_size() scans the whole block, so bytes 2 to 28 of
         // the marker must be wiped too, not just overwritten at the front.
         s.assign("ab");
         EXPECT_FALSE(holds_marker(s.data(), block_size(s.data())));
     }},
    {"shrunk",
     [] {
         kvt_secret s(marker());
         // Keeps "mar"; the 26 bytes after it are still in the block and must no longer spell the
         // marker.
         s.resize(3);
         EXPECT_FALSE(holds_marker(s.data(), block_size(s.data())));
         EXPECT_EQ(s.view(), "mar");
     }},
    {"grown by appends",
     [] {
         kvt_secret s;
         // After the loop the full marker is in the buffer, so the 300-byte append frees a block
         // that held it.
         for (const char c : marker()) {
             s.push_back(c);
         }
         s.append(std::string(300, 'y'));
         EXPECT_EQ(s.view().substr(0, kMarkerLen), marker());
     }},
    {"copied over",
     [] {
         kvt_secret s(marker());
         const kvt_secret other(std::string(100, 'z'));
         // The 100 'z' bytes replace the marker through copy assignment; operator== then compares
         // the contents.
         s = other;
         EXPECT_EQ(s, other);
     }},
    {"moved over",
     [] {
         kvt_secret s(marker());
         // Move assignment from a temporary: the block that held the marker is released during the
         // assignment.
         s = kvt_secret(std::string(100, 'z'));
     }},
    {"moved from",
     [] {
         kvt_secret s(marker());
         // The moved-from secret is left with a null data pointer (checked next), so it frees
         // nothing. Its bytes live on in t and then in copy, and both must wipe them when they
         // die.
         kvt_secret t(std::move(s));
         EXPECT_EQ(s.data(), nullptr);
         EXPECT_EQ(t.view(), marker());
         const kvt_secret copy(t);
         EXPECT_EQ(copy.view(), marker());
     }},
    {"appended to from itself",
     [] {
         kvt_secret s(marker());
         // The view points into s's own buffer, which may be replaced while appending. The result
         // must be the marker twice, 58 bytes.
         s.append(s.view());
         EXPECT_EQ(s.view().substr(0, kMarkerLen), marker());
         EXPECT_EQ(s.view().substr(kMarkerLen), marker());
     }},
    {"assigned from itself",
     [] {
         kvt_secret s(marker());
         // Source and destination overlap: the 22 bytes from offset 7 move to the front, and the
         // freed tail must be wiped.
         s.assign(s.view().substr(7));
         EXPECT_EQ(s.view(), marker().substr(7));
     }},
};

TEST(BaseSecret, GivesBackNoMemoryHoldingItsBytes)
{
    // SCOPED_TRACE names the failing scenario; the counter is reset per case so one case's leak is
    // not blamed on the next.
    for (const SecretCase &c : secret_cases) {
        SCOPED_TRACE(c.name);
        g_unwiped = 0;
        c.run();
        EXPECT_EQ(g_unwiped.load(), 0);
    }
}

// The detector itself: a std::string holding the marker gives it back unwiped.
TEST(BaseSecret, DetectorSeesAnUnwipedBlock)
{
    // A std::string does not wipe, so exactly one count is expected. The expectation relies on the
    // 29-byte text being stored in a heap block rather than inside the string object.
    g_unwiped = 0;
    {
        const std::string plain(marker());
        EXPECT_TRUE(holds_marker(plain.data(), plain.size()));
    }
    EXPECT_EQ(g_unwiped.load(), 1);
}

TEST(BaseSecret, PresenceTextAndComparison)
{
    // Absence is separate from emptiness: a default secret is absent, yet c_str() still gives ""
    // and size() gives 0. A secret made from "" is present. A copy keeps absence.
    const kvt_secret none;
    EXPECT_FALSE(none.present());
    EXPECT_STREQ(none.c_str(), "");
    EXPECT_EQ(none.size(), 0u);

    const kvt_secret empty("");
    EXPECT_TRUE(empty.present());
    EXPECT_STREQ(empty.c_str(), "");

    const kvt_secret copy_of_none(none);
    EXPECT_FALSE(copy_of_none.present());

    // Binary bytes with a zero inside. size counts all 3, a NUL still follows them, and equals
    // compares the length too, so a 2-byte prefix does not match.
    const unsigned char bytes[] = {1, 0, 2};
    const kvt_secret b(bytes, sizeof bytes);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(std::memcmp(b.data(), bytes, 3), 0);
    EXPECT_EQ(b.c_str()[3], '\0');
    EXPECT_TRUE(b.equals(bytes, sizeof bytes));
    EXPECT_FALSE(b.equals(bytes, 2));
    EXPECT_FALSE(kvt_secret("abc") == kvt_secret("abd"));

    // Null text gives an absent secret; text from OPENSSL_strdup gives a present one with the same
    // characters.
    EXPECT_FALSE(kvt_secret::take_text(nullptr).present());
    const kvt_secret taken = kvt_secret::take_text(OPENSSL_strdup("pass"));
    EXPECT_TRUE(taken.present());
    EXPECT_STREQ(taken.c_str(), "pass");

    kvt_secret grown;
    // Resizing an absent secret makes it present with zero bytes. The 6-byte memcmp also covers
    // the NUL after the 5 zeros.
    grown.resize(5);
    EXPECT_TRUE(grown.present());
    EXPECT_EQ(std::memcmp(grown.data(), "\0\0\0\0\0", 6), 0);
}

// ---- files --------------------------------------------------------------------------------------

class BaseFile : public ::testing::Test
{
  protected:
    // The names in the folder (the test's own by default), sorted.
    std::vector<std::string> entries(const std::string &folder = std::string()) const
    {
        // A folder that cannot be opened yields an empty list. "." and ".." are dropped and the
        // rest sorted, so comparisons do not depend on readdir order.
        std::vector<std::string> out;
        if (DIR *d = opendir((folder.empty() ? dir_ : folder).c_str())) {
            while (const dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    out.emplace_back(e->d_name);
                }
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    // Declared before dir_ so it is built first; members are built in declaration order and dir_
    // copies its path.
    const vtest::TempDir temp_;
    const std::string dir_ = temp_.path();
};

std::string contents(const std::string &path)
{
    // Capped at 1 MiB. A failed read records a test failure and returns what out holds.
    std::string out;
    EXPECT_TRUE(kvt_file_read(path, 1 << 20, out));
    return out;
}

TEST_F(BaseFile, WriterReplacesWholeWithTheMode)
{
    const std::string target = path("out.bin");
    // The second write replaces both content and mode. The listing afterwards shows no temporary
    // file left behind.
    ASSERT_TRUE(kvt_file_write_atomic(target, "old", 3, 0600));
    ASSERT_TRUE(kvt_file_write_atomic(target, "new content", 11, 0640));
    EXPECT_EQ(contents(target), "new content");
    struct stat st {
    };
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // 07777 keeps the permission bits and drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"out.bin"});

    // Several writes between open and commit come out joined, with the mode given to open.
    kvt_file_writer w;
    ASSERT_TRUE(w.open(target, 0644));
    ASSERT_TRUE(w.write("pie", 3));
    ASSERT_TRUE(w.write("ces", 3));
    ASSERT_TRUE(w.commit());
    EXPECT_EQ(contents(target), "pieces");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(BaseFile, WriterDiscardedLeavesTheOldFile)
{
    const std::string target = path("kept");
    ASSERT_TRUE(kvt_file_write_atomic(target, "old", 3, 0600));
    {
        // The writer dies uncommitted: the old content stays and its temporary file is gone.
        kvt_file_writer w;
        ASSERT_TRUE(w.open(target, 0600));
        ASSERT_TRUE(w.write("half", 4));
    }
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"kept"});
    // A missing folder makes the write fail, with errno set to ENOENT.
    EXPECT_FALSE(kvt_file_write_atomic(path("no-such-dir/x"), "x", 1, 0600));
    EXPECT_EQ(errno, ENOENT);
}

// commit_new creates a missing file and never replaces one that is there (EEXIST, nothing left).
TEST_F(BaseFile, WriterCommitNewRefusesToReplace)
{
    const std::string target = path("fresh");
    kvt_file_writer w;
    ASSERT_TRUE(w.open(target, 0640));
    ASSERT_TRUE(w.write("first", 5));
    ASSERT_TRUE(w.commit_new());
    EXPECT_EQ(contents(target), "first");
    struct stat st {
    };
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The same writer is opened again after a commit. A second commit_new onto an existing name
    // fails, reporting EEXIST both in errno and through error().
    ASSERT_TRUE(w.open(target, 0600));
    ASSERT_TRUE(w.write("second", 6));
    EXPECT_FALSE(w.commit_new());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(w.error(), EEXIST);
    EXPECT_EQ(contents(target), "first");
    EXPECT_EQ(entries(), std::vector<std::string>{"fresh"});
}

// A write past the file size limit fails (SIGXFSZ ignored: EFBIG): the old file stays whole.
// A writer at a held folder writes in that folder whatever its path leads to meanwhile: the
// temporary file and the rename stay in it. A link standing at the name is never followed: commit_new
// refuses it, commit replaces the link itself. A name that is not one name is refused.
TEST_F(BaseFile, WriterAtAHeldFolderStaysInIt)
{
    // held is opened with O_PATH, then renamed to moved, and a link to elsewhere is planted under
    // its old name. The writer must still write into moved.
    ASSERT_EQ(mkdir(path("held").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
    ASSERT_TRUE(kvt_file_write_atomic(path("elsewhere/target"), "target", 6, 0600));
    const int held = open(path("held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    kvt_file_writer w;
    ASSERT_TRUE(w.open_at(held, "out", 0640));
    ASSERT_EQ(rename(path("held").c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", path("held").c_str()), 0);
    // The temporary file exists from open_at on, named with a ".tmp-" prefix, before any byte is
    // written.
    const std::vector<std::string> pending = entries(path("moved"));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].rfind(".tmp-", 0), 0u) << pending[0];
    ASSERT_TRUE(w.write("data", 4));
    ASSERT_TRUE(w.commit_new());
    EXPECT_EQ(contents(path("moved/out")), "data");
    struct stat st {
    };
    ASSERT_EQ(stat(path("moved/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // elsewhere, which the new path "held" now leads to, gained nothing.
    EXPECT_EQ(entries(path("elsewhere")), std::vector<std::string>{"target"});

    // A link at the name: commit_new refuses it with EEXIST and leaves the link. commit then
    // replaces the link itself with a regular file, while the file it pointed to keeps "target".
    ASSERT_EQ(symlink("../elsewhere/target", path("moved/link").c_str()), 0);
    ASSERT_TRUE(w.open_at(held, "link", 0600));
    ASSERT_TRUE(w.write("new", 3));
    EXPECT_FALSE(w.commit_new());
    EXPECT_EQ(w.error(), EEXIST);
    ASSERT_EQ(lstat(path("moved/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_TRUE(w.open_at(held, "link", 0600));
    ASSERT_TRUE(w.write("new", 3));
    EXPECT_TRUE(w.commit());
    ASSERT_EQ(lstat(path("moved/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contents(path("moved/link")), "new");
    EXPECT_EQ(contents(path("elsewhere/target")), "target");

    // Each of these is not a single name: empty, a dot entry, or containing a slash. Each is
    // refused with EINVAL.
    for (const char *name : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_FALSE(w.open_at(held, name, 0600)) << name;
        EXPECT_EQ(w.error(), EINVAL) << name;
    }
    close(held);
    // After the refused opens and the commits, no temporary file remains.
    EXPECT_EQ(entries(path("moved")), (std::vector<std::string>{"link", "out"}));
}

TEST_F(BaseFile, WriterFailingWriteKeepsTheOldFile)
{
    const std::string target = path("big");
    ASSERT_TRUE(kvt_file_write_atomic(target, "old", 3, 0600));
    // 64 KiB is far past the 4096-byte limit set below.
    const std::string data(64 * 1024, 'd');

    struct sigaction ignore {
    };
    struct sigaction saved {
    };
    // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of killing the
    // process.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit low = old_limit;
    // Only the soft limit is lowered, and it is restored right after the write.
    low.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const bool written = kvt_file_write_atomic(target, data.data(), data.size(), 0600);
    // errno is saved before setrlimit and sigaction can change it.
    const int err = errno;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &saved, nullptr);

    EXPECT_FALSE(written);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"big"});
}

// make creates the object in the folder and returns its path. no_follow goes into the options, and
// status and error are the expected outcome.
struct RefusedCase {
    const char *name;
    std::function<std::string(const std::string &dir)> make; // returns the path to read
    bool no_follow;
    kvt_read_status status;
    int error;
};

const RefusedCase refused_cases[] = {
    {"missing", [](const std::string &d) { return d + "/none"; }, false, kvt_read_status::missing, ENOENT},
    {"FIFO",
     [](const std::string &d) {
         const std::string p = d + "/fifo";
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         return p;
     },
     false, kvt_read_status::not_regular, EINVAL},
    {"/dev/zero through a link",
     [](const std::string &d) {
         const std::string p = d + "/zero";
         // Followed by default; /dev/zero is not a regular file, so it must be refused rather than
         // read without end.
         EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0);
         return p;
     },
     false, kvt_read_status::not_regular, EINVAL},
    {"a link with no_follow",
     [](const std::string &d) {
         const std::string p = d + "/link";
         // With no_follow the open itself fails on the link, with ELOOP and open_failed.
         EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0);
         return p;
     },
     true, kvt_read_status::open_failed, ELOOP},
    {"directory",
     [](const std::string &d) {
         const std::string p = d + "/sub";
         // A directory is not_regular too, but with EISDIR.
         EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
         return p;
     },
     false, kvt_read_status::not_regular, EISDIR},
    {"over the cap",
     [](const std::string &d) {
         const std::string p = d + "/large";
         // 101 bytes against a cap of 100: one byte over gives too_large with EFBIG.
         EXPECT_TRUE(kvt_file_write_atomic(p, std::string(101, 'l').data(), 101, 0600));
         return p;
     },
     false, kvt_read_status::too_large, EFBIG},
};

TEST_F(BaseFile, ReaderRefusesWhatIsNotASmallRegularFile)
{
    for (const RefusedCase &c : refused_cases) {
        SCOPED_TRACE(c.name);
        const std::string p = c.make(dir_);
        kvt_read_options options;
        options.no_follow = c.no_follow;
        // Both destinations start non-empty, so the test can check that a refused read empties the
        // vector and leaves the secret absent.
        std::vector<uint8_t> bytes{1, 2, 3};
        kvt_secret secret("left over");
        // A reader that blocked on the FIFO would be killed here rather than hang the suite.
        alarm(10);
        // Both reads together must finish within 500 ms; a reader waiting for a FIFO writer would
        // fail this or be killed by the alarm.
        const auto start = std::chrono::steady_clock::now();
        const kvt_read_result r = kvt_file_read(p, 100, bytes, options);
        const kvt_read_result rs = kvt_file_read(p, 100, secret, options);
        const auto took = std::chrono::steady_clock::now() - start;
        alarm(0);
        EXPECT_LT(took, std::chrono::milliseconds(500));
        EXPECT_FALSE(r);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
        // The secret read is only checked for its status.
        EXPECT_EQ(rs.status, c.status);
        EXPECT_TRUE(bytes.empty());
        EXPECT_FALSE(secret.present());
    }
}

TEST_F(BaseFile, ReaderReadsARegularFileWhole)
{
    std::string data;
    // Builds about 300000 bytes of counted text. A cap equal to the exact size must succeed, so
    // reaching the cap is not refusal.
    for (int i = 0; data.size() < 300000; ++i) {
        data += std::to_string(i) + ",";
    }
    const std::string p = path("whole");
    ASSERT_TRUE(kvt_file_write_atomic(p, data.data(), data.size(), 0600));
    struct stat st {
    };
    kvt_read_options options;
    // opened receives the stat of the file that was actually read.
    options.opened = &st;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(kvt_file_read(p, data.size(), bytes, options));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
    EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
    EXPECT_TRUE(S_ISREG(st.st_mode));

    kvt_secret secret;
    ASSERT_TRUE(kvt_file_read(p, data.size(), secret));
    EXPECT_EQ(secret.view(), data);

    // Relative to a directory descriptor.
    const int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    kvt_read_options at;
    // "whole" is looked up relative to dfd, not the working folder.
    at.dir_fd = dfd;
    std::string text;
    EXPECT_TRUE(kvt_file_read("whole", data.size(), text, at));
    close(dfd);
    EXPECT_EQ(text, data);

    const std::string empty = path("empty");
    ASSERT_TRUE(kvt_file_write_atomic(empty, "", 0, 0600));
    // An empty file under a cap of 0 succeeds and empties bytes, which still held the earlier
    // read.
    EXPECT_TRUE(kvt_file_read(empty, 0, bytes));
    EXPECT_TRUE(bytes.empty());
}

// A caller that looked at a file first reads it only while it is that file: one swapped in
// meanwhile (another file renamed over it) is refused unread with ESTALE. A caller's own buffer
// type takes the bytes straight.
TEST_F(BaseFile, ReaderReadsOnlyTheFileItWasShown)
{
    const std::string p = path("seen");
    ASSERT_TRUE(kvt_file_write_atomic(p, "seen", 4, 0600));
    ASSERT_TRUE(kvt_file_write_atomic(path("private"), "private", 7, 0600));
    struct stat seen {
    };
    ASSERT_EQ(stat(p.c_str(), &seen), 0);

    // A caller's sink: resize gives the buffer to fill, and clear is counted to see the reader
    // empty it.
    struct Sink final : kvt_read_sink {
        std::string bytes;
        int clears = 0;
        unsigned char *resize(size_t n) override
        {
            bytes.resize(n);
            return reinterpret_cast<unsigned char *>(bytes.data());
        }
        void clear() override
        {
            bytes.clear();
            ++clears;
        }
    } sink;
    kvt_read_options options;
    // The stat taken before the read matches the file, so it is read.
    options.expected = &seen;
    ASSERT_TRUE(kvt_file_read(p, 100, sink, options));
    EXPECT_EQ(sink.bytes, "seen");

    // The same inode with another change time: a file made again under a reused inode number, or
    // one changed since it was seen.
    struct stat older = seen;
    // One second off the change time, same inode: refused with ESTALE and the sink emptied.
    older.st_ctim.tv_sec -= 1;
    options.expected = &older;
    const kvt_read_result changed = kvt_file_read(p, 100, sink, options);
    EXPECT_EQ(changed.status, kvt_read_status::open_failed);
    EXPECT_EQ(changed.error, ESTALE);
    EXPECT_TRUE(sink.bytes.empty());

    options.expected = &seen;
    // Renaming another file over the name puts a different inode there, so it is refused unread.
    ASSERT_EQ(rename(path("private").c_str(), p.c_str()), 0);
    const kvt_read_result swapped = kvt_file_read(p, 100, sink, options);
    EXPECT_EQ(swapped.status, kvt_read_status::open_failed);
    EXPECT_EQ(swapped.error, ESTALE);
    EXPECT_TRUE(sink.bytes.empty());
    // Three reads in this test, and the sink is expected to be cleared three times in all.
    EXPECT_EQ(sink.clears, 3);
}

// A destination that cannot grow (std::bad_alloc from the caller's buffer) leaves no descriptor open.
TEST_F(BaseFile, ReaderClosesTheFileWhenItsBufferCannotGrow)
{
    const std::string p = path("big");
    ASSERT_TRUE(kvt_file_write_atomic(p, "contents", 8, 0600));
    struct Refusing final : kvt_read_sink {
        // Every resize throws, so the reader leaves through an exception after it has opened the
        // file.
        unsigned char *resize(size_t) override { throw std::bad_alloc(); }
        void clear() override {}
    } sink;
    // Counts the entries in /proc/self/fd. The iterator's own descriptor is counted in both counts
    // alike.
    const auto open_files = [] {
        size_t count = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    const size_t before = open_files();
    // Three tries, so a descriptor leaked per call shows up as a difference.
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(kvt_file_read(p, 100, sink), std::bad_alloc);
    }
    EXPECT_EQ(before, open_files());
}

// A FIFO or pipe is read, when the caller asks, to its end under the same cap; a writer that comes
// late is waited for, not taken for an empty stream.
TEST_F(BaseFile, ReaderTakesAFifoWhenAsked)
{
    // A writer cut off at the cap sees the pipe closed; it must not end the test with SIGPIPE.
    struct sigaction ignore {
    };
    struct sigaction saved {
    };
    ignore.sa_handler = SIG_IGN;
    // Restored at the end of the test.
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    const std::string big(300000, 'b');
    const struct {
        const char *name;
        bool named;   // a named FIFO; else a pipe, read through /dev/fd
        int delay_ms; // before the writer opens the FIFO or writes to the pipe
        std::string data;
        size_t cap;
        kvt_read_status status;
    } cases[] = {
        {"named FIFO, writer comes late", true, 300, "written late", 100, kvt_read_status::ok},
        {"named FIFO, writer writes nothing", true, 0, "", 100, kvt_read_status::ok},
        {"pipe beyond its buffer, exactly the cap", false, 0, big, big.size(), kvt_read_status::ok},
        {"pipe over the cap", false, 100, big, 1000, kvt_read_status::too_large},
    };
    // Numbers the FIFOs so each case makes a fresh one.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        int read_end = -1;
        int write_end = -1;
        if (c.named) {
            path = dir_ + "/fifo" + std::to_string(n++);
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            // An anonymous pipe, reached through a /dev/fd path so the reader opens it by name
            // like a FIFO. The writer thread owns write_end.
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            read_end = fds[0];
            write_end = fds[1];
            path = "/dev/fd/" + std::to_string(read_end);
        }
        alarm(10); // a reader or writer that never returned is killed rather than hang the suite
        // Waits delay_ms, then opens the FIFO (blocking until the reader opens it) or takes the
        // pipe end. It writes until done or a write fails, then closes, which gives the reader its
        // end of stream.
        std::thread writer([&c, &path, write_end] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            const int fd = c.named ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : write_end;
            for (size_t done = 0; fd >= 0 && done < c.data.size();) {
                const ssize_t w = write(fd, c.data.data() + done, c.data.size() - done);
                if (w <= 0) {
                    break;
                }
                done += static_cast<size_t>(w);
            }
            close(fd);
        });
        kvt_read_options options;
        options.fifo_ok = true;
        kvt_secret got("left over");
        // got starts as "left over" and must end absent unless the read succeeds.
        const kvt_read_result r = kvt_file_read(path, c.cap, got, options);
        // Closing the read end before join frees a writer stuck on a full pipe after a refusal at
        // the cap: its write fails and it returns, so join does not wait for ever.
        if (read_end >= 0) {
            close(read_end);
        }
        writer.join();
        alarm(0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(got.present(), c.status == kvt_read_status::ok);
        EXPECT_EQ(got.view(), c.status == kvt_read_status::ok ? c.data : std::string());
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

// ---- random -------------------------------------------------------------------------------------

// UTF-8 as RFC 3629 has it: each boundary of the four lengths written and read back, the RFC's own
// examples, and what is not UTF-8 (overlong forms, surrogates, past U+10FFFF, cut short, a stray
// continuation byte) neither written nor read.
TEST(BaseUtf8, WellFormedSequencesOnly)
{
    // Pairs of code point and bytes, at each boundary of the 1-, 2-, 3- and 4-byte forms.
    const struct {
        char32_t c;
        std::string bytes;
    } good[] = {
        {0x0, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10348, "\xF0\x90\x8D\x88"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto &g : good) {
        SCOPED_TRACE(static_cast<unsigned>(g.c));
        // The leading "a" checks that append adds after existing text and that reading works from
        // offset 1.
        std::string written = "a";
        ASSERT_TRUE(kvt_utf8_append(written, g.c));
        EXPECT_EQ("a" + g.bytes, written);
        // Preset so that a read that stored nothing could not match any expected code point.
        char32_t read = 0xFFFFFFFF;
        EXPECT_EQ(g.bytes.size(), kvt_utf8_sequence(written, 1, &read));
        EXPECT_EQ(g.c, read);
    }
    // Surrogates and values past U+10FFFF are refused, and the string is left unchanged.
    for (const char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
        std::string written = "a";
        EXPECT_FALSE(kvt_utf8_append(written, c)) << static_cast<unsigned>(c);
        EXPECT_EQ("a", written);
    }
    for (const char *bad : {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80",
                            "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
                            "\xE2\x82", "\xE2\x82x", "\x80", "\xBF", "\xFF"}) {
        // Each bad sequence reads as length 0 from offset 0.
        EXPECT_EQ(0u, kvt_utf8_sequence(bad, 0)) << ::testing::PrintToString(std::string(bad));
    }
}

TEST(BaseRandom, FillsTheWholeBuffer)
{
    // Larger than one getrandom call may return: every 64-byte piece must have been written.
    std::vector<unsigned char> buf(64u << 20, 0);
    // 64 MiB filled in one call that returns 1 on success. An all-zero 64-byte piece from random
    // data has odds of 2^-512, so one marks a piece that was never written.
    ASSERT_EQ(kvt_random_fill(buf.data(), buf.size()), 1);
    for (size_t i = 0; i < buf.size(); i += 64) {
        bool zero = true;
        for (size_t j = i; j < i + 64; ++j) {
            zero = zero && buf[j] == 0;
        }
        ASSERT_FALSE(zero) << "at " << i;
    }
    std::vector<unsigned char> again(64, 0);
    // A second fill must differ from the first 64 bytes.
    ASSERT_EQ(kvt_random_fill(again.data(), again.size()), 1);
    EXPECT_NE(std::memcmp(again.data(), buf.data(), 64), 0);
    // Filling nothing, with a null pointer, still succeeds.
    EXPECT_EQ(kvt_random_fill(nullptr, 0), 1);
}

} // namespace
