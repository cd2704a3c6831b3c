// The registry as a store of files: a folder per key, the values of a key in its ".values" file.
//
// ".values" holds "VLREG 1\n" and then, per value, "<type> <name bytes> <data bytes>\n", the name,
// the data and "\n". Readers never lock: every change becomes visible by one rename. Writers hold an
// exclusive flock on "<root>/.lock" around a read-modify-write, so that two processes changing the
// same key do not lose each other's values.
#include "winshell.h"
#include "winshell_internal.h"

#include "base/kvt_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct HKEY__ {
    uint64_t mark;
    std::string dir; // the key's folder
    REGSAM sam;
};

namespace
{

const uint64_t kKeyMark = 0x59454B4745524C56ull; // "VLREGKEY"
const char kValuesFile[] = ".values";
const char kValuesHeader[] = "VLREG 1\n";
// A key's values together; far beyond what a registration writes.
const size_t kMaxValuesFile = size_t{4} << 20;

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

LSTATUS fail(DWORD code)
{
    SetLastError(code);
    return static_cast<LSTATUS>(code);
}

// The errnos of something in the store's place that the store does not write.
bool is_damage(int e)
{
    return e == ENOTDIR || e == ELOOP || e == EINVAL || e == EFBIG || e == EISDIR || e == EEXIST;
}

// The system error code of an errno (0: success), set as the last error.
LSTATUS from_errno(int e, DWORD otherwise)
{
    switch (e) {
    case 0:
        SetLastError(ERROR_SUCCESS);
        return ERROR_SUCCESS;
    case ENOENT:
        return fail(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
        return fail(ERROR_ACCESS_DENIED);
    case ENOMEM:
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    default:
        return fail(is_damage(e) ? ERROR_INVALID_DATA : otherwise);
    }
}

// What in the store stopped the current call, for winshell_registry_problem: a system error code
// alone cannot say which of the store's many files is at fault.
thread_local std::string t_problem;

// Starts a call that reads or changes the store: nothing has gone wrong yet.
void begin_call()
{
    t_problem.clear();
}

// Records that e (an errno) concerns path and returns e. A missing file is the normal answer for a
// missing key or value, not a fault of the store.
int noted(int e, const std::string &path)
{
    if (e != 0 && e != ENOENT) {
        char buf[256];
        t_problem = "the registry file '" + path + "' " +
                    (is_damage(e) ? std::string("is damaged")
                                  : "cannot be used: " + std::string(strerror_r(e, buf, sizeof buf)));
    }
    return e;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The folder name of a key name (see winshell.h); empty when it cannot be one.
std::string folder_name(const std::string &name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '%' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += ascii_lower(static_cast<char>(c));
        }
    }
    return out.size() <= NAME_MAX ? out : std::string();
}

// The folder names of a "\"-separated key path (NULL or "": none; one trailing "\" is allowed).
// false for an empty name or a name that cannot be a folder.
bool split_path(const char *path, std::vector<std::string> &parts)
{
    parts.clear();
    if (path == nullptr || path[0] == '\0') {
        return true;
    }
    std::string text = path;
    if (text.back() == '\\') {
        text.pop_back();
    }
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\\', start);
        const std::string name =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string folder = name.empty() ? std::string() : folder_name(name);
        if (folder.empty()) {
            return false;
        }
        parts.push_back(folder);
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::string store_root()
{
    const char *root = std::getenv("VELUMARK_REGISTRY_ROOT");
    if (root != nullptr && root[0] != '\0') {
        return root;
    }
    const std::string data_home = winshell_data_home();
    return data_home.empty() ? std::string() : data_home + "/Velumark/registry";
}

const char *root_folder(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE) {
        return "hkey_local_machine";
    }
    if (key == HKEY_CLASSES_ROOT) {
        return "hkey_classes_root";
    }
    if (key == HKEY_CURRENT_USER) {
        return "hkey_current_user";
    }
    return nullptr;
}

bool is_root(HKEY key)
{
    return root_folder(key) != nullptr;
}

bool is_open_key(HKEY key)
{
    return key != nullptr && !is_root(key) && key->mark == kKeyMark;
}

// The folder of hKey and the access it was opened with. false for a handle that is neither.
bool key_folder(HKEY key, std::string &dir, REGSAM &sam)
{
    if (is_root(key)) {
        const std::string root = store_root();
        if (root.empty()) {
            return false;
        }
        dir = root + "/" + root_folder(key);
        sam = KEY_ALL_ACCESS;
        return true;
    }
    if (!is_open_key(key)) {
        return false;
    }
    dir = key->dir;
    sam = key->sam;
    return true;
}

// 0 when dir is a folder (not a link), ENOENT when nothing is there, else ENOTDIR or the error.
int folder_state(const std::string &dir)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        return errno;
    }
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The one walk down a key path: appends parts[from], ..., parts[to - 1] to dir one folder at a
// time and calls step(dir) after each. A step that returns non-zero stops the walk there (dir then
// names that folder) and its value is returned; 0 when the walk went all the way.
template <typename Step>
int walk_path(std::string &dir, const std::vector<std::string> &parts, size_t from, size_t to, Step step)
{
    for (size_t i = from; i < to && i < parts.size(); ++i) {
        dir += "/" + parts[i];
        const int r = step(dir);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

std::string join(const std::string &base, const std::vector<std::string> &parts, size_t n)
{
    std::string dir = base;
    walk_path(dir, parts, 0, n, [](const std::string &) { return 0; });
    return dir;
}

// A key path: the folder of the key it starts from and the folder names below it.
struct KeyPath {
    std::string base;
    std::vector<std::string> parts;
    std::string dir() const { return join(base, parts, parts.size()); }
};

// Resolves a root or open key and the "\"-separated path below it. ERROR_SUCCESS, or (also set as
// the last error) ERROR_INVALID_HANDLE for a handle that is neither, ERROR_INVALID_PARAMETER for a
// path that cannot name a key.
LSTATUS key_path(HKEY key, const char *path, KeyPath &out)
{
    REGSAM sam = 0;
    if (!key_folder(key, out.base, sam)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!split_path(path, out.parts)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return ERROR_SUCCESS;
}

// Walks the path from its base: found receives how many of base, base/parts[0],
// base/parts[0]/parts[1], ... exist as folders, from the first on (parts.size() + 1: the whole key
// is there). ERROR_SUCCESS, or the error of the first that is neither a folder nor missing, as
// from_errno gives it (otherwise for an errno without a code of its own).
LSTATUS existing_folders(const KeyPath &path, DWORD otherwise, size_t &found)
{
    found = 0;
    const auto count = [&found](const std::string &dir) {
        const int state = noted(folder_state(dir), dir);
        if (state == 0) {
            ++found;
        }
        return state;
    };
    std::string dir = path.base;
    int e = count(dir);
    if (e == 0) {
        e = walk_path(dir, path.parts, 0, path.parts.size(), count);
    }
    return e == 0 || e == ENOENT ? ERROR_SUCCESS : from_errno(e, otherwise);
}

// mkdir -p with mode for the store's own folders.
int make_folders(const std::string &dir, mode_t mode)
{
    if (dir.empty()) {
        return EINVAL;
    }
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
            return noted(errno, path);
        }
        const int state = folder_state(path);
        if (state != 0) {
            // A folder above the store may be a link (a home on another disk): follow those.
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return noted(ENOTDIR, path);
            }
        }
    }
    return 0;
}

// The store's writer lock, held while the object lives.
class StoreLock
{
  public:
    explicit StoreLock(const std::string &root)
    {
        const std::string path = root + "/.lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = noted(errno, path);
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = noted(errno, path);
                return;
            }
        }
    }
    ~StoreLock()
    {
        if (fd_ >= 0) {
            close(fd_); // also releases the lock
        }
    }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

// Removes a folder and everything in it; the caller has moved it out of the store's view first.
void remove_tree(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d != nullptr) {
        while (const struct dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = dir + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                remove_tree(path);
            } else {
                unlink(path.c_str());
            }
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Moves the folder dir out of view (to a fresh name beside it) and removes it. Returns 0 or errno.
int discard_folder(const std::string &dir)
{
    const size_t slash = dir.rfind('/');
    std::string temp = dir.substr(0, slash) + "/.gone-XXXXXX";
    if (mkdtemp(&temp[0]) == nullptr) {
        return noted(errno, dir.substr(0, slash));
    }
    // Renaming a folder onto an empty one replaces it in one step.
    if (rename(dir.c_str(), temp.c_str()) != 0) {
        const int e = errno;
        rmdir(temp.c_str());
        return noted(e, dir);
    }
    remove_tree(temp);
    return 0;
}

// The subkey folders of dir (the store's own files and folders begin with ".").
int subkeys(const std::string &dir, std::vector<std::string> &names)
{
    names.clear();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return noted(errno, dir);
    }
    while (const struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    return 0;
}

bool parse_number(const std::string &text, size_t &pos, char end, uint64_t &value)
{
    value = 0;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (value > (UINT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
        ++pos;
    }
    if (pos == start || pos >= text.size() || text[pos] != end) {
        return false;
    }
    ++pos;
    return true;
}

// Reads the values of the key in dir. Returns 0 (no file: no values) or an errno; EINVAL for a
// file that is not what the store writes.
int read_values(const std::string &dir, std::vector<Value> &values)
{
    values.clear();
    std::string text;
    kvt_read_options no_link;
    no_link.no_follow = true;
    const std::string file = dir + "/" + kValuesFile;
    const int e = kvt_file_read(file, kMaxValuesFile, text, no_link).error;
    if (e == ENOENT) {
        return noted(folder_state(dir), dir);
    }
    if (e != 0) {
        return noted(e, file);
    }
    const size_t header = sizeof kValuesHeader - 1;
    if (text.compare(0, header, kValuesHeader) != 0) {
        return noted(EINVAL, file);
    }
    size_t pos = header;
    while (pos < text.size()) {
        uint64_t type = 0;
        uint64_t name_len = 0;
        uint64_t data_len = 0;
        if (!parse_number(text, pos, ' ', type) || type > 0xFFFFFFFFu ||
            !parse_number(text, pos, ' ', name_len) || !parse_number(text, pos, '\n', data_len) ||
            name_len > text.size() - pos || data_len > text.size() - pos - name_len ||
            text.size() - pos - name_len - data_len < 1 || text[pos + name_len + data_len] != '\n') {
            return noted(EINVAL, file);
        }
        Value v;
        v.type = static_cast<DWORD>(type);
        v.name = text.substr(pos, name_len);
        v.data = text.substr(pos + name_len, data_len);
        pos += name_len + data_len + 1;
        values.push_back(std::move(v));
    }
    return 0;
}

int write_values(const std::string &dir, const std::vector<Value> &values)
{
    std::string text = kValuesHeader;
    for (const Value &v : values) {
        text += std::to_string(v.type) + " " + std::to_string(v.name.size()) + " " +
                std::to_string(v.data.size()) + "\n";
        text += v.name;
        text += v.data;
        text += "\n";
    }
    const std::string file = dir + "/" + kValuesFile;
    return kvt_file_write_atomic(file, text.data(), text.size(), 0600) ? 0 : noted(errno, file);
}

std::vector<Value>::iterator find_value(std::vector<Value> &values, const char *name)
{
    const std::string wanted = name != nullptr ? name : "";
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (same_name(it->name, wanted)) {
            return it;
        }
    }
    return values.end();
}

// The folder of a key opened with the access need for its values. ERROR_SUCCESS, or (also set as
// the last error) ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED.
LSTATUS value_folder(HKEY key, REGSAM need, std::string &dir)
{
    REGSAM sam = 0;
    if (!key_folder(key, dir, sam)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if ((sam & need) == 0) {
        return fail(ERROR_ACCESS_DENIED);
    }
    return ERROR_SUCCESS;
}

// Changes the values of the key in dir under the store's writer lock: change edits the list read
// and returns ERROR_SUCCESS to have it written, or a failure (set as the last error) that leaves the
// values as they were.
template <typename Change> LSTATUS change_values(const std::string &dir, Change change)
{
    const StoreLock lock(store_root());
    if (lock.error() != 0) {
        return from_errno(lock.error(), ERROR_WRITE_FAULT);
    }
    std::vector<Value> values;
    int e = read_values(dir, values);
    if (e != 0) {
        return from_errno(e, ERROR_READ_FAULT);
    }
    const LSTATUS status = change(values);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    e = write_values(dir, values);
    if (e != 0) {
        return from_errno(e, ERROR_WRITE_FAULT);
    }
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

LSTATUS new_key(const std::string &dir, REGSAM sam, PHKEY out)
{
    auto *key = new HKEY__;
    key->mark = kKeyMark;
    key->dir = dir;
    key->sam = sam;
    *out = key;
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

// Creates the folders parts[from..] below dir[from] in one step: built in a fresh folder beside
// them, then renamed into place.
int create_missing(const std::string &base, const std::vector<std::string> &parts, size_t from)
{
    const std::string parent = join(base, parts, from);
    std::string temp = parent + "/.new-XXXXXX";
    if (mkdtemp(&temp[0]) == nullptr) {
        return noted(errno, parent);
    }
    std::string dir = temp;
    int e = walk_path(dir, parts, from, parts.size(), [](const std::string &folder) {
        return mkdir(folder.c_str(), 0700) != 0 ? noted(errno, folder) : 0;
    });
    const std::string top = temp + "/" + parts[from];
    if (e == 0 && rename(top.c_str(), (parent + "/" + parts[from]).c_str()) != 0) {
        e = noted(errno, parent + "/" + parts[from]);
    }
    if (e != 0) {
        remove_tree(temp);
        return e;
    }
    rmdir(temp.c_str());
    return 0;
}

} // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    begin_call();
    if (phkResult == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *phkResult = nullptr;
    KeyPath path;
    LSTATUS status = key_path(hKey, lpSubKey, path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (path.parts.empty() && is_root(hKey)) {
        return new_key(path.base, samDesired, phkResult);
    }
    size_t found = 0;
    status = existing_folders(path, ERROR_READ_FAULT, found);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (found != path.parts.size() + 1) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    return new_key(path.dir(), samDesired, phkResult);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    begin_call();
    if (phkResult == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *phkResult = nullptr;
    KeyPath path;
    LSTATUS status = key_path(hKey, lpSubKey, path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const std::string root = store_root();
    if (is_root(hKey)) {
        const int e = make_folders(path.base, 0700);
        if (e != 0) {
            return from_errno(e, ERROR_WRITE_FAULT);
        }
    }
    const StoreLock lock(root);
    if (lock.error() != 0) {
        return from_errno(lock.error(), ERROR_WRITE_FAULT);
    }
    size_t found = 0;
    status = existing_folders(path, ERROR_WRITE_FAULT, found);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (found == 0) {
        return fail(ERROR_FILE_NOT_FOUND); // the key the path starts from has gone
    }
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    if (found != path.parts.size() + 1) {
        const int e = create_missing(path.base, path.parts, found - 1);
        if (e != 0) {
            return from_errno(e, ERROR_WRITE_FAULT);
        }
        disposition = REG_CREATED_NEW_KEY;
    }
    if (lpdwDisposition != nullptr) {
        *lpdwDisposition = disposition;
    }
    return new_key(path.dir(), samDesired, phkResult);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData, DWORD cbData)
{
    begin_call();
    std::string dir;
    const LSTATUS status = value_folder(hKey, KEY_SET_VALUE, dir);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (lpData == nullptr && cbData != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return change_values(dir, [&](std::vector<Value> &values) {
        Value v;
        v.name = lpValueName != nullptr ? lpValueName : "";
        v.type = dwType;
        v.data.assign(reinterpret_cast<const char *>(lpData), cbData);
        const auto it = find_value(values, lpValueName);
        if (it != values.end()) {
            *it = std::move(v);
        } else {
            values.push_back(std::move(v));
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    begin_call();
    std::string dir;
    const LSTATUS status = value_folder(hKey, KEY_QUERY_VALUE, dir);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (lpData != nullptr && lpcbData == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::vector<Value> values;
    const int e = read_values(dir, values);
    if (e != 0) {
        return from_errno(e, ERROR_READ_FAULT);
    }
    const auto it = find_value(values, lpValueName);
    if (it == values.end()) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    if (it->data.size() > 0xFFFFFFFFu) {
        return fail(ERROR_INVALID_DATA);
    }
    const auto size = static_cast<DWORD>(it->data.size());
    if (lpType != nullptr) {
        *lpType = it->type;
    }
    if (lpData != nullptr && *lpcbData < size) {
        *lpcbData = size;
        return fail(ERROR_MORE_DATA);
    }
    if (lpData != nullptr && size > 0) {
        std::memcpy(lpData, it->data.data(), size);
    }
    if (lpcbData != nullptr) {
        *lpcbData = size;
    }
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    begin_call();
    std::string dir;
    const LSTATUS status = value_folder(hKey, KEY_SET_VALUE, dir);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return change_values(dir, [lpValueName](std::vector<Value> &values) {
        const auto it = find_value(values, lpValueName);
        if (it == values.end()) {
            return fail(ERROR_FILE_NOT_FOUND);
        }
        values.erase(it);
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    begin_call();
    KeyPath path;
    LSTATUS status = key_path(hKey, lpSubKey, path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const StoreLock lock(store_root());
    if (lock.error() != 0) {
        return from_errno(lock.error(), lock.error() == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_WRITE_FAULT);
    }
    size_t found = 0;
    status = existing_folders(path, ERROR_WRITE_FAULT, found);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (found != path.parts.size() + 1) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    const std::string dir = path.dir();
    if (!path.parts.empty()) {
        return from_errno(discard_folder(dir), ERROR_WRITE_FAULT);
    }
    // The key stays: its values and subkeys go, each in one step.
    const std::string file = dir + "/" + kValuesFile;
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
        return from_errno(noted(errno, file), ERROR_WRITE_FAULT);
    }
    std::vector<std::string> names;
    int e = subkeys(dir, names);
    for (size_t i = 0; e == 0 && i < names.size(); ++i) {
        e = discard_folder(dir + "/" + names[i]);
    }
    return from_errno(e, ERROR_WRITE_FAULT);
}

std::string winshell_registry_problem()
{
    return t_problem;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    if (is_root(hKey)) {
        return ERROR_SUCCESS;
    }
    if (!is_open_key(hKey)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    hKey->mark = 0;
    delete hKey;
    return ERROR_SUCCESS;
}

namespace winshell_internal
{

LSTATUS delete_key_if_leaf(HKEY root, const char *path)
{
    begin_call();
    KeyPath key;
    LSTATUS status = key_path(root, path, key);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (key.parts.empty()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const StoreLock lock(store_root());
    if (lock.error() == ENOENT) {
        return ERROR_SUCCESS; // no store: nothing to remove
    }
    if (lock.error() != 0) {
        return from_errno(lock.error(), ERROR_WRITE_FAULT);
    }
    size_t found = 0;
    status = existing_folders(key, ERROR_WRITE_FAULT, found);
    if (status != ERROR_SUCCESS || found != key.parts.size() + 1) {
        return status;
    }
    const std::string dir = key.dir();
    std::vector<std::string> names;
    int e = subkeys(dir, names);
    if (e == 0 && names.empty()) {
        e = discard_folder(dir);
    }
    return from_errno(e, ERROR_WRITE_FAULT);
}

} // namespace winshell_internal
