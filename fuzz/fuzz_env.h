// What the targets that read files share with the seed maker: a private temporary folder (in
// /dev/shm where there is one, so that the layers' fsync calls cost nothing), plain file helpers,
// the folder of kept keys (VELUMARK_FUZZ_KEYS), and the fixed names and secrets under which the
// seed maker writes what those targets read back.
#ifndef VELUMARK_FUZZ_FUZZ_ENV_H
#define VELUMARK_FUZZ_FUZZ_ENV_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_env
{

// The 64-byte key of keyseal_open_key's seeds and target, and the soft token's key (st::Token::
// token_key) under which the seed maker seals private objects and the soft-token target opens them.
inline const uint8_t *sealing_key()
{
    static const uint8_t key[64] = {
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20,
        0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30,
        0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40};
    return key;
}

// The PIN of keyseal_open_pin's seeds and target.
constexpr const char *keyseal_pin = "fuzz-pin";

// The provider layer's names: the container that holds the recipient key (keys/recipient.key),
// its PIN, and the store whose link file the link target rewrites.
constexpr const char *capi_container = "Fuzz container";
constexpr const wchar_t *capi_container_w = L"Fuzz container";
constexpr const char *capi_pin = "fuzz";
constexpr const char *capi_store = "Fuzz";

// A new folder of the process's own, removed at exit; aborts when none can be made.
inline std::string temp_dir(const char *what)
{
    struct stat st {
    };
    const std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string templ = base + "/velumark-fuzz-" + what + "-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    static std::vector<std::string> made;
    if (made.empty()) {
        std::atexit([] {
            std::error_code ignored;
            for (const std::string &dir : made) {
                std::filesystem::remove_all(dir, ignored);
            }
        });
    }
    made.push_back(templ);
    return templ;
}

inline bool write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && (size == 0 || std::fwrite(data, 1, size, f) == size);
    return (f != nullptr && std::fclose(f) == 0) && ok;
}

inline bool write_file(const std::string &path, const std::string &bytes)
{
    return write_file(path, bytes.data(), bytes.size());
}

inline std::string read_file(const std::string &path)
{
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            bytes.append(buf, n);
        }
        std::fclose(f);
    }
    return bytes;
}

// The folder of kept keys that make_seeds fills (VELUMARK_FUZZ_KEYS); aborts when unset, so that
// a target run by hand without it says why.
inline std::string keys_dir(const char *target)
{
    const char *dir = std::getenv("VELUMARK_FUZZ_KEYS");
    if (dir == nullptr || dir[0] == '\0') {
        std::fprintf(stderr, "%s: VELUMARK_FUZZ_KEYS must name the folder make_seeds wrote\n", target);
        std::abort();
    }
    return dir;
}

} // namespace fuzz_env

#endif
