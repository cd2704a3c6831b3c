// The registry store's file helpers (the atomic writer and the bounded reader), and the user's
// folders.
#include "winshell_internal.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winshell_internal
{

int write_file_atomically(const std::string &path, const std::string &data)
{
    const size_t slash = path.rfind('/');
    std::string temp =
        (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.write-XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int e = 0;
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0 && e == 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno != EINTR) {
                e = errno;
            }
            continue;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (e == 0 && fsync(fd) != 0) {
        e = errno;
    }
    if (close(fd) != 0 && e == 0) {
        e = errno;
    }
    if (e == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        e = errno;
    }
    if (e != 0) {
        unlink(temp.c_str());
    }
    return e;
}

int read_regular_file(const std::string &path, size_t max_size, std::string &data)
{
    data.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0) {
        e = errno;
    } else if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
    } else if (static_cast<uint64_t>(st.st_size) > max_size) {
        e = EFBIG;
    }
    char buf[65536];
    while (e == 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno != EINTR) {
                e = errno;
            }
            continue;
        }
        if (n == 0) {
            break;
        }
        if (data.size() + static_cast<size_t>(n) > max_size) {
            e = EFBIG; // grown since fstat
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (e != 0) {
        data.clear();
    }
    return e;
}

} // namespace winshell_internal

std::string winshell_profile_folder()
{
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return home;
    }
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return std::string();
}

std::string winshell_data_home()
{
    const char *data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && data_home[0] == '/') {
        return data_home;
    }
    const std::string profile = winshell_profile_folder();
    return profile.empty() ? std::string() : profile + "/.local/share";
}
