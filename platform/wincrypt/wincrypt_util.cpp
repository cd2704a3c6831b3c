// Shared helpers of the provider layer: "size, then data", whether the library is initialised, UTF-8 and wide
// texts, the data root, files written by temporary file and rename, FILETIME conversions.
#include "wincrypt_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>

#include "base/kvt_utf8.h"
#include "kvt_initialised.h"

namespace wincrypt
{

// Implements the two-call size query. A NULL out only receives the size in *len. A buffer shorter
// than size gets ERROR_MORE_DATA, with the needed size in *len and nothing copied. For example,
// size 20 with *len 16 leaves *len at 20.
BOOL copy_out(const void *data, size_t size, BYTE *out, DWORD *len)
{
    if (len == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // A size above 32 bits cannot be reported through a DWORD, so it fails before *len is touched.
    if (size > 0xFFFFFFFFu) {
        return fail(NTE_BAD_LEN);
    }
    if (out == nullptr) {
        *len = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*len < size) {
        *len = static_cast<DWORD>(size);
        return fail(ERROR_MORE_DATA);
    }
    if (size > 0) {
        std::memcpy(out, data, size);
    }
    *len = static_cast<DWORD>(size);
    return TRUE;
}

bool crypto_ready()
{
    return kvt_library_initialised() == 1;
}

// Stops at the first sequence that kvt_utf8_sequence rejects (it returns 0) and returns false; out
// keeps whatever was converted before that point.
bool utf8_to_wide(const std::string &in, std::wstring &out)
{
    out.clear();
    for (size_t i = 0; i < in.size();) {
        char32_t c = 0;
        const size_t n = kvt_utf8_sequence(in, i, &c);
        if (n == 0) {
            return false;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += n;
    }
    return true;
}

// Each wchar_t is passed to kvt_utf8_append as one code point; a NULL input fails with out left
// empty.
bool wide_to_utf8(const wchar_t *in, std::string &out)
{
    out.clear();
    if (in == nullptr) {
        return false;
    }
    for (; *in != L'\0'; ++in) {
        if (!kvt_utf8_append(out, static_cast<char32_t>(*in))) {
            return false;
        }
    }
    return true;
}

// Tries VELUMARK_CAPI_ROOT when it is non-empty, then XDG_DATA_HOME only when it is absolute, then
// HOME, then the passwd entry's home under .local/share. It returns an empty string when no home
// is found.
std::string data_root()
{
    const char *root = std::getenv("VELUMARK_CAPI_ROOT");
    if (root != nullptr && root[0] != '\0') {
        return root;
    }
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/Velumark/capi";
    }
    const char *home = std::getenv("HOME");
    std::string home_dir = home != nullptr ? home : "";
    if (home_dir.empty()) {
        const struct passwd *pw = getpwuid(getuid());
        if (pw != nullptr && pw->pw_dir != nullptr) {
            home_dir = pw->pw_dir;
        }
    }
    if (home_dir.empty()) {
        return std::string();
    }
    return home_dir + "/.local/share/Velumark/capi";
}

// Creates each prefix ending at a "/" in turn, mode 0700, so "/a/b" tries "/a" then "/a/b". The
// empty prefix of an absolute path is skipped, and folders that already exist are accepted. The
// final stat checks that the whole path is a directory.
bool make_dirs(const std::string &path)
{
    if (path.empty()) {
        return false;
    }
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        const size_t next = path.find('/', pos);
        const size_t end = next == std::string::npos ? path.size() : next;
        cur = path.substr(0, end);
        if (!cur.empty() && mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (next == std::string::npos) {
            break;
        }
        pos = next + 1;
    }
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace
{
constexpr int64_t epoch_diff = 11644473600LL; // seconds from 1601-01-01 to 1970-01-01
}

// Moves the seconds to the 1601 epoch and scales them to 100-nanosecond ticks; for example, t = 0
// gives 116444736000000000.
FILETIME filetime_from_unix(int64_t t)
{
    const uint64_t v = static_cast<uint64_t>(t + epoch_diff) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}

int64_t unix_from_filetime(const FILETIME &ft)
{
    const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Integer division drops sub-second ticks, and a time before 1970 gives a negative result.
    return static_cast<int64_t>(v / 10000000ULL) - epoch_diff;
}

void reverse_bytes(BYTE *p, size_t n)
{
    if (p == nullptr) {
        return;
    }
    for (size_t i = 0; i < n / 2; ++i) {
        const BYTE t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

// The content octets of an INTEGER's DER, reversed into CryptoAPI's little-endian order.
bool serial_le_of(const ASN1_INTEGER *serial, std::vector<BYTE> &out)
{
    unsigned char *der = nullptr;
    const int n = i2d_ASN1_INTEGER(serial, &der);
    kvt_mem_ptr<> owner(der);
    // A DER INTEGER needs at least a tag byte and a length byte, and n is negative when encoding
    // fails.
    if (n < 2) {
        return false;
    }
    const unsigned char *p = der;
    long len = 0;
    int tag = 0;
    int cls = 0;
    // Bit 0x80 of the result marks a parse error. Otherwise p points at the content octets and len
    // counts them. A leading zero octet stays, so serial 0x80, encoded as 00 80, gives 80 00.
    if (ASN1_get_object(&p, &len, &tag, &cls, n) & 0x80) {
        return false;
    }
    out.assign(p, p + len);
    std::reverse(out.begin(), out.end());
    return true;
}

// Writes two lower-case digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff".
std::string hex_lower(const BYTE *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 0xF]);
    }
    return s;
}

} // namespace wincrypt
