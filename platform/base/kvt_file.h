// Files on disk: the one atomic writer and the one bounded reader of the system.
//
// Writer: the bytes go to a temporary file in the target's folder, every write and the close are
// checked, the file is synced and then renamed over the target, so that a reader sees the old
// file or the whole new one and a failure leaves the old file as it was (the temporary removed).
// The folder is held by a descriptor from the open to the rename: a caller that holds a folder
// itself (one it walked or made without following links) hands that descriptor over, so that the
// file lands in that folder whatever its path leads to meanwhile.
//
// Reader: a file named by a path someone else chose is opened without blocking, checked through
// the open descriptor to be a regular file no larger than the caller's cap, and only then read,
// whole. FIFOs, devices, directories and over-cap files are refused before any read, except a FIFO
// or pipe that a person named on a command line, when the caller says so.
#ifndef KVT_FILE_H
#define KVT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

class kvt_secret;

/*
 * kvt_file_writer writes one file atomically, for callers that produce it piece by piece:
 *
 *   kvt_file_writer w;
 *   ok = w.open(path, 0600) && w.write(a, n) && w.write(b, m) && w.commit();
 *
 * Each step returns false on failure with errno set (also by error()); after a failure the
 * temporary file is gone and the target untouched. Dropping an uncommitted writer discards it.
 */
class kvt_file_writer
{
  public:
    kvt_file_writer() = default;
    ~kvt_file_writer() { discard(); }
    kvt_file_writer(const kvt_file_writer &) = delete;
    kvt_file_writer &operator=(const kvt_file_writer &) = delete;

    // open makes the temporary file beside path with the permission bits mode (set with fchmod,
    // so the umask does not apply: a caller that wants it applies it to mode). The folder part of
    // path is resolved once, here, as the path leads (links in it followed).
    bool open(const std::string &path, mode_t mode);
    // open_at is open for the file name in the folder dir_fd (the writer keeps a duplicate of the
    // descriptor): the temporary file is created there under a random name with O_CREAT | O_EXCL |
    // O_NOFOLLOW and renamed within that folder, so nothing goes through a link, in the folder's
    // path or at a name. name is one name (not empty, ".", ".." or holding "/"; EINVAL). A link
    // standing at name when the file is committed is replaced by commit, like any file (rename(2)
    // never follows it), and makes commit_new fail with EEXIST; callers that refuse to replace a
    // link look at name (fstatat, AT_SYMLINK_NOFOLLOW) before.
    bool open_at(int dir_fd, const std::string &name, mode_t mode);
    // fd is the temporary file's descriptor while open (for callers that stream through their own
    // layer), -1 otherwise. Whatever is written through it is part of the file.
    int fd() const { return fd_; }
    // write writes all size bytes, retrying interrupted and short writes.
    bool write(const void *data, size_t size);
    // commit syncs and closes the file and renames it over path.
    bool commit();
    // commit_new is commit for a file that must not exist yet: the rename refuses to replace one
    // (RENAME_NOREPLACE), so a file that appeared meanwhile stays and the step fails with EEXIST.
    bool commit_new();
    // discard closes and removes the temporary file; nothing changes on disk.
    void discard() noexcept;
    // error is the errno of the first failure, 0 when none.
    int error() const { return error_; }

  private:
    bool fail();
    bool finish(bool replace);
    bool create_temporary(mode_t mode);
    void close_dir() noexcept;

    int dir_fd_ = -1;  // the folder of the file, held from open to commit or discard
    std::string name_; // the file's name in it
    std::string tmp_;  // the temporary file's name in it while one exists
    int fd_ = -1;
    int error_ = 0;
};

/*
 * kvt_file_write_atomic writes size bytes at data to path through a kvt_file_writer with the
 * permission bits mode. Returns true, or false with errno set and the old file (if any) intact.
 */
bool kvt_file_write_atomic(const std::string &path, const void *data, size_t size, mode_t mode);

/* Why a read failed. */
enum class kvt_read_status {
    ok,
    missing,     // no such file (ENOENT, ENOTDIR)
    open_failed, // could not be opened otherwise (EACCES, ELOOP for a link with no_follow, ...)
    not_regular, // a directory, FIFO, socket or device
    too_large,   // larger than the cap
    read_error,  // fstat or read failed, or the file shrank while it was read
};

struct kvt_read_result {
    kvt_read_status status = kvt_read_status::ok;
    int error = 0; // errno: EISDIR or EINVAL for not_regular, EFBIG for too_large, EIO for a short file
    explicit operator bool() const { return status == kvt_read_status::ok; }
};

struct kvt_read_options {
    bool no_follow = false;        // refuse a symbolic link as the last component (O_NOFOLLOW)
    int dir_fd = AT_FDCWD;         // a relative path is taken from this directory
    struct stat *opened = nullptr; // when set: the stat of the file read, taken before reading
    // expected: when set, the file opened must be this one (the same st_dev and st_ino, and the same
    // st_ctim when the caller's is set), checked through the open descriptor before any read:
    // another file (one swapped in after the caller looked, also one made again under a reused
    // inode number), or the file changed since, fails with open_failed and ESTALE, unread.
    const struct stat *expected = nullptr;
    // fifo_ok also reads a FIFO or pipe (a named FIFO, the /dev/fd/N of a shell's <(...)). Only for
    // a path a person typed on a command line, who is there to write it: a FIFO named by
    // configuration has nobody behind it and stays refused. Opened without blocking like any file,
    // it is then waited on until its writer has written or gone, and read to its end; more than
    // max_size bytes fail with too_large.
    bool fifo_ok = false;
};

/*
 * kvt_file_read reads the regular file path, of at most max_size bytes, whole into out, opening it
 * with O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY (and O_NOFOLLOW on request) and checking it
 * with fstat before any read. On failure out is empty (a secret is wiped and absent), errno is set
 * to result.error, and the status says why, so that callers keep their own codes and messages.
 */
kvt_read_result kvt_file_read(const std::string &path, size_t max_size, std::vector<uint8_t> &out,
                              const kvt_read_options &options = {});
kvt_read_result kvt_file_read(const std::string &path, size_t max_size, std::string &out,
                              const kvt_read_options &options = {});
// For key files, PIN files and other secrets: the bytes never pass through an unwiped buffer.
kvt_read_result kvt_file_read(const std::string &path, size_t max_size, kvt_secret &out,
                              const kvt_read_options &options = {});

/*
 * kvt_read_sink is a caller's own buffer type for the reader (a toolkit's byte array), so that a
 * large file is read straight into it, with no copy in between: resize(n) sizes it to n bytes,
 * keeping what it held, and returns where they go (it may throw std::bad_alloc, as the containers
 * above do); clear() empties it.
 */
class kvt_read_sink
{
  public:
    virtual unsigned char *resize(size_t n) = 0;
    virtual void clear() = 0;

  protected:
    ~kvt_read_sink() = default;
};
kvt_read_result kvt_file_read(const std::string &path, size_t max_size, kvt_read_sink &out,
                              const kvt_read_options &options = {});

#endif
