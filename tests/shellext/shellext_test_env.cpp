/*
 * Loads the extension module with its five exports bound and gives the shell tests what they need
 * around it. The tests' user folders are redirected through ScopedEnv members into a temporary
 * folder, and ModulePrompts routes the module's prompts to scripted handlers while it lives.
 * wait_for_record polls for the stub program's record file and parses its length-prefixed fields,
 * and wait_until_reaped polls /proc until a child is reaped. Registry values are written and read
 * through the RegCreateKeyExA family of calls, and tree lists a folder recursively in sorted
 * order.
 */
#include "shellext_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shellext_test
{

namespace
{

// Returns the canonical absolute path, or the path unchanged when realpath fails, for example
// because nothing exists there yet, so callers always get a string.
std::string resolved(const char *path)
{
    char buf[PATH_MAX];
    return realpath(path, buf) != nullptr ? std::string(buf) : std::string(path);
}

void make_folders(const std::string &dir)
{
    std::string path;
    // Creates each prefix of dir in turn, like mkdir -p: for "/a/b" it makes "/a" and then "/a/b".
    // Starting the search at 1 skips the leading slash, so an empty path is never made. The last
    // pass takes substr up to npos, which is the whole string, and then stops. mkdir errors,
    // EEXIST included, are ignored, so existing folders are reused.
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        path = dir.substr(0, pos);
        mkdir(path.c_str(), 0755);
        if (pos == std::string::npos) {
            break;
        }
    }
}

template <typename Fn> void resolve(void *handle, const char *name, Fn &fn)
{
    // A missing export records a non-fatal failure and leaves fn null, so every caller must test
    // the pointer before calling it.
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (fn == nullptr) {
        ADD_FAILURE() << "the module does not export " << name;
    }
}

// Appends the entries below base/rel depth first, in readdir order; tree sorts them afterwards.
// Folders that cannot be opened are skipped silently.
void list(const std::string &base, const std::string &rel, std::vector<std::string> &out)
{
    DIR *d = opendir((base + "/" + rel).c_str());
    if (d == nullptr) {
        return;
    }
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a folder is listed as a plain entry
        // and not recursed into, which keeps the walk from looping.
        if (lstat((base + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.push_back(path + "/");
            list(base, path, out);
        } else {
            out.push_back(path);
        }
    }
    closedir(d);
}

} // namespace

std::string module_path()
{
    return resolved(VLSHELLEXT_MODULE);
}

std::string stub_program()
{
    return STUB_PROGRAM;
}

std::string tool_program()
{
    return VLSHELLEXT_REG_PROGRAM;
}

std::string load_probe()
{
    return LOAD_PROBE_PROGRAM;
}

std::string desktop_file_validate()
{
    return DESKTOP_FILE_VALIDATE;
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name)
{
    // The old value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned. had_ keeps "unset" apart from "set to empty", so the destructor can remove a
    // variable that did not exist before.
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) {
        old_ = old;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (had_) {
        setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

// Members are built in declaration order, dir_ first, so the ScopedEnv initializers can use its
// path. They are destroyed in reverse, so the variables are restored before the temporary folder
// goes. Only home is created here.
UserFolders::UserFolders()
    : home_("HOME", dir_.path() + "/home"), data_("XDG_DATA_HOME", dir_.path() + "/data"),
      registry_("VELUMARK_REGISTRY_ROOT", dir_.path() + "/registry")
{
    mkdir(home().c_str(), 0700);
}

std::string UserFolders::folder(const std::string &name) const
{
    // The whole chain is created, so a name holding slashes works. A folder that already exists is
    // reused as it is.
    const std::string path = dir_.path() + "/" + name;
    make_folders(path);
    return path;
}

Module::Module()
{
    // Kept loaded after dlclose: unloading is the load probe's test, and the trace log keeps its file
    // name for the life of the module's process (unreachable, a leak, once the module is gone).
    handle = dlopen(module_path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // On failure every export pointer stays null; Driver::SetUp asserts on DllGetClassObject so
    // that no test calls through a null pointer.
    if (handle == nullptr) {
        ADD_FAILURE() << "cannot load the module: " << dlerror();
        return;
    }
    resolve(handle, "DllCanUnloadNow", DllCanUnloadNow);
    resolve(handle, "DllGetClassObject", DllGetClassObject);
    resolve(handle, "DllRegisterServer", DllRegisterServer);
    resolve(handle, "DllUnregisterServer", DllUnregisterServer);
    resolve(handle, "prompts_install", prompts_install);
}

Module::~Module()
{
    if (handle != nullptr) {
        // With RTLD_NODELETE this only drops the reference; the module's code stays mapped.
        dlclose(handle);
    }
}

ModulePrompts::ModulePrompts(const Module &module) : module_(module)
{
    // While this object lives the module sends its prompts to these handlers. The destructor
    // installs nullptr so the module never calls a destroyed object. module_ is a reference, so
    // this object must not outlive the Module.
    if (module_.prompts_install != nullptr) {
        module_.prompts_install(&handlers());
    }
}

ModulePrompts::~ModulePrompts()
{
    if (module_.prompts_install != nullptr) {
        module_.prompts_install(nullptr);
    }
}

std::vector<std::string> ModulePrompts::boxes() const
{
    std::vector<std::string> out;
    for (const test_prompts::PromptRecord &r : records()) {
        // Only message boxes are kept. An empty title gives entries such as "|Not a command".
        if (r.kind == test_prompts::PromptKind::message_box) {
            out.push_back(r.title + "|" + r.text);
        }
    }
    return out;
}

bool wait_for_record(const std::string &path, StubRecord &record, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    // Polls every 10 ms until the file reads non-empty. The stub writes beside the file and
    // renames it, so any non-empty content is the whole record. If no file appears before the
    // deadline the result is false.
    while ((text = vtest::read_file(path)).empty()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Resetting the record keeps argv and fds from a previous read from piling up.
    record = StubRecord();
    size_t pos = 0;
    // Each field is "<name> <len>\n<bytes>\n". For "pid 4\n1234\n": blank=3, eol=5, len=4, value
    // "1234", pos=5+1+4+1=11. Because values are cut by length, they may hold blanks and newlines.
    // Unknown names are skipped.
    while (pos < text.size()) {
        const size_t blank = text.find(' ', pos);
        const size_t eol = text.find('\n', blank);
        // A truncated header, meaning no blank or no newline after it, fails the whole read.
        if (blank == std::string::npos || eol == std::string::npos) {
            return false;
        }
        const std::string name = text.substr(pos, blank - pos);
        const size_t len = std::stoul(text.substr(blank + 1, eol - blank - 1));
        const std::string value = text.substr(eol + 1, len);
        pos = eol + 1 + len + 1;
        if (name == "pid") {
            record.pid = static_cast<pid_t>(std::stol(value));
        } else if (name == "cwd") {
            record.cwd = value;
        } else if (name == "fds") {
            // An empty fds value yields no entries.
            std::stringstream in(value);
            std::string fd;
            while (std::getline(in, fd, ',')) {
                record.fds.push_back(fd);
            }
        } else if (name == "arg") {
            record.argv.push_back(value);
        }
    }
    return true;
}

bool wait_until_reaped(pid_t pid, int timeout_ms)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    struct stat st;
    // /proc/<pid> stays while the process runs and while it is a zombie; it disappears only once
    // the parent has reaped it.
    while (stat(proc.c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void install_stub(const std::string &folder)
{
    make_folders(folder);
    const std::string program = folder + "/velumark";
    // Any earlier entry is removed first, because symlink fails on an existing name. The unlink
    // error is ignored when there is nothing to remove. The ASSERT returns only from this
    // function, not from the calling test.
    unlink(program.c_str());
    ASSERT_EQ(0, symlink(stub_program().c_str(), program.c_str())) << program;
}

void set_value(HKEY root, const std::string &key, const std::string &name, DWORD type,
               const std::string &bytes)
{
    HKEY k = nullptr;
    // When the key cannot be created, the ASSERT returns before RegSetValueExA, so nothing is left
    // open.
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0,
                                                                KEY_SET_VALUE, nullptr, &k, nullptr)));
    // The bytes are stored raw and unchanged, with no terminator added. That is how the tests
    // write both valid strings, with their zero appended by hand, and malformed values.
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegSetValueExA(k, name.c_str(), 0, type,
                                                               reinterpret_cast<const BYTE *>(bytes.data()),
                                                               static_cast<DWORD>(bytes.size()))));
    RegCloseKey(k);
}

bool query_value(HKEY root, const std::string &key, const std::string &name, DWORD &type, std::string &bytes)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) {
        return false;
    }
    DWORD size = 0;
    // Two calls: the first gets only the size, the second fills a buffer of exactly that size.
    // bytes holds whatever was stored, terminator included.
    bool found = RegQueryValueExA(k, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
    if (found) {
        bytes.assign(size, '\0');
        found = RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&bytes[0]),
                                 &size) == ERROR_SUCCESS;
    }
    RegCloseKey(k);
    return found;
}

bool key_exists(HKEY root, const std::string &key)
{
    HKEY k = nullptr;
    // Any failure to open, not only absence, counts as "no key".
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(k);
    return true;
}

std::vector<std::string> tree(const std::string &folder)
{
    std::vector<std::string> out;
    list(folder, "", out);
    // Sorting makes the result independent of readdir order, so it can be compared with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace shellext_test
