#include "kvt_file.h"

#include "kvt_random.h"
#include "kvt_secret.h"
#include "kvt_wipe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

bool kvt_file_writer::fail()
{
    if (error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
    discard();
    errno = error_;
    return false;
}

bool kvt_file_writer::open(const std::string &path, mode_t mode)
{
    discard();
    error_ = 0;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    // O_PATH: a folder the user may write but not list is a folder to write in all the same.
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return fail();
    }
    const bool opened = open_at(dir, slash == std::string::npos ? path : path.substr(slash + 1), mode);
    close(dir);
    return opened;
}

bool kvt_file_writer::open_at(int dir_fd, const std::string &name, mode_t mode)
{
    discard();
    error_ = 0;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return fail();
    }
    dir_fd_ = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dir_fd_ < 0) {
        return fail();
    }
    name_ = name;
    return create_temporary(mode);
}

// A fixed short name with a random part, in the target's folder: rename stays within one file
// system, and a long target name cannot make the temporary's name too long.
bool kvt_file_writer::create_temporary(mode_t mode)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int kAttempts = 100;
    constexpr size_t kRandomLetters = 6;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        unsigned char random[kRandomLetters];
        if (kvt_random_fill(random, sizeof random) != 1) {
            return fail();
        }
        std::string name = ".tmp-";
        for (const unsigned char r : random) {
            name += letters[r % (sizeof letters - 1)];
        }
        fd_ = openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            tmp_ = name;
            break;
        }
        if (errno != EEXIST) {
            return fail();
        }
    }
    if (fd_ < 0) {
        return fail();
    }
    if (fchmod(fd_, mode) != 0) {
        return fail();
    }
    return true;
}

bool kvt_file_writer::write(const void *data, size_t size)
{
    if (fd_ < 0) {
        errno = error_ != 0 ? error_ : EBADF;
        return false;
    }
    const auto *p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return fail();
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool kvt_file_writer::commit()
{
    return finish(true);
}

bool kvt_file_writer::commit_new()
{
    return finish(false);
}

bool kvt_file_writer::finish(bool replace)
{
    if (fd_ < 0) {
        errno = error_ != 0 ? error_ : EBADF;
        return false;
    }
    if (fsync(fd_) != 0) {
        return fail();
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        return fail();
    }
    const int moved = replace ? renameat(dir_fd_, tmp_.c_str(), dir_fd_, name_.c_str())
                              : renameat2(dir_fd_, tmp_.c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE);
    if (moved != 0) {
        return fail();
    }
    tmp_.clear();
    close_dir();
    return true;
}

void kvt_file_writer::discard() noexcept
{
    const int saved = errno;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!tmp_.empty()) {
        unlinkat(dir_fd_, tmp_.c_str(), 0);
        tmp_.clear();
    }
    close_dir();
    errno = saved;
}

void kvt_file_writer::close_dir() noexcept
{
    if (dir_fd_ >= 0) {
        close(dir_fd_);
        dir_fd_ = -1;
    }
    name_.clear();
}

bool kvt_file_write_atomic(const std::string &path, const void *data, size_t size, mode_t mode)
{
    kvt_file_writer w;
    return w.open(path, mode) && w.write(data, size) && w.commit();
}

namespace
{

kvt_read_result failed(kvt_read_status status, int error)
{
    errno = error;
    return kvt_read_result{status, error};
}

// The descriptor of the file being read, closed on every way out (a destination that cannot grow
// throws std::bad_alloc).
struct ReadFd {
    explicit ReadFd(int descriptor) : fd(descriptor) {}
    ~ReadFd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    ReadFd(const ReadFd &) = delete;
    ReadFd &operator=(const ReadFd &) = delete;
    const int fd;
};

// Whether st is the file expected: the same device and inode and, when the caller took it, the same
// change time, so that a file deleted and made again under a reused inode number is not taken for
// the one the caller saw.
bool is_expected(const struct stat &st, const struct stat &expected)
{
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
        return false;
    }
    const bool hasTime = expected.st_ctim.tv_sec != 0 || expected.st_ctim.tv_nsec != 0;
    return !hasTime ||
           (st.st_ctim.tv_sec == expected.st_ctim.tv_sec && st.st_ctim.tv_nsec == expected.st_ctim.tv_nsec);
}

// Waits until the FIFO fd, opened without blocking, has data or its writer has come and gone, then
// makes its reads block. A read before that would find no writer yet and take it for the end.
int await_writer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return errno;
    }
    return 0;
}

// Reads the FIFO fd to its end, the destination growing as bytes come (the caller closes fd).
template <typename Buffer, typename Drop>
kvt_read_result read_stream(int fd, size_t max_size, Buffer buffer, Drop drop)
{
    // One byte beyond the cap tells an over-cap stream from one of exactly max_size bytes.
    const size_t limit = max_size < SIZE_MAX ? max_size + 1 : max_size;
    size_t got = 0;
    size_t room = 0;
    unsigned char *dest = nullptr;
    int e = await_writer(fd);
    while (e == 0 && got < limit) {
        if (got == room) {
            room = std::min(limit, std::max<size_t>(room * 2, 64 * 1024));
            dest = buffer(room);
        }
        const ssize_t n = read(fd, dest + got, room - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            e = errno;
        } else if (n == 0) {
            break;
        } else {
            got += static_cast<size_t>(n);
        }
    }
    if (e != 0) {
        drop();
        return failed(kvt_read_status::read_error, e);
    }
    if (got > max_size) {
        drop();
        return failed(kvt_read_status::too_large, EFBIG);
    }
    buffer(got);
    return kvt_read_result{};
}

// The one reading loop; buffer(n) sizes the destination to n bytes, keeping what it held, and
// returns where they go; drop() empties it (wiping what a secret held).
template <typename Buffer, typename Drop>
kvt_read_result read_whole(const std::string &path, size_t max_size, const kvt_read_options &options,
                           Buffer buffer, Drop drop)
{
    drop();
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (options.no_follow) {
        flags |= O_NOFOLLOW;
    }
    const ReadFd owner(openat(options.dir_fd, path.c_str(), flags));
    const int fd = owner.fd;
    if (fd < 0) {
        const int e = errno;
        return failed(e == ENOENT || e == ENOTDIR ? kvt_read_status::missing : kvt_read_status::open_failed,
                      e);
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0) {
        return failed(kvt_read_status::read_error, errno);
    }
    if (options.expected != nullptr && !is_expected(st, *options.expected)) {
        return failed(kvt_read_status::open_failed, ESTALE);
    }
    if (S_ISFIFO(st.st_mode) && options.fifo_ok) {
        if (options.opened != nullptr) {
            *options.opened = st;
        }
        return read_stream(fd, max_size, buffer, drop);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(kvt_read_status::not_regular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_size) {
        return failed(kvt_read_status::too_large, EFBIG);
    }
    const auto size = static_cast<size_t>(st.st_size);
    unsigned char *const dest = buffer(size);
    size_t got = 0;
    int e = 0;
    while (got < size) {
        const ssize_t n = read(fd, dest + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            e = n < 0 ? errno : EIO;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got != size) {
        drop();
        return failed(kvt_read_status::read_error, e);
    }
    if (options.opened != nullptr) {
        *options.opened = st;
    }
    return kvt_read_result{};
}

// Sizes any of the buffers below (vector, string, secret) for the one reading loop.
template <typename Buffer>
kvt_read_result read_into(const std::string &path, size_t max_size, Buffer &out,
                          const kvt_read_options &options)
{
    return read_whole(
        path, max_size, options,
        [&out](size_t n) {
            out.resize(n);
            return reinterpret_cast<unsigned char *>(out.data());
        },
        [&out] { out.clear(); });
}

} // namespace

kvt_read_result kvt_file_read(const std::string &path, size_t max_size, std::vector<uint8_t> &out,
                              const kvt_read_options &options)
{
    return read_into(path, max_size, out, options);
}

kvt_read_result kvt_file_read(const std::string &path, size_t max_size, std::string &out,
                              const kvt_read_options &options)
{
    return read_into(path, max_size, out, options);
}

kvt_read_result kvt_file_read(const std::string &path, size_t max_size, kvt_secret &out,
                              const kvt_read_options &options)
{
    return read_into(path, max_size, out, options);
}

kvt_read_result kvt_file_read(const std::string &path, size_t max_size, kvt_read_sink &out,
                              const kvt_read_options &options)
{
    return read_whole(
        path, max_size, options, [&out](size_t n) { return out.resize(n); }, [&out] { out.clear(); });
}
