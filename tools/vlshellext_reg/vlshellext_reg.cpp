// vlshellext-reg: registers or unregisters the context-menu extension for the current user.
//
//   vlshellext-reg [--unregister] [--app-path DIR]
//
// It loads the module (../lib/vlshellext.so beside this program's folder) and calls its
// DllRegisterServer or DllUnregisterServer, printing the result; message boxes of the module are
// printed on standard error. With --app-path, it first writes the installation value "AppPath" (the
// folder of the desktop program velumark) that the extension starts the program from; a run that
// fails leaves "AppPath" as it was.
#include "shellext/app_path.h"
#include "winshell/winshell.h"

#include "prompts/prompts.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char kProgram[] = "vlshellext-reg";

int usage()
{
    std::fprintf(stderr,
                 "usage: %s [--unregister] [--app-path DIR]\n"
                 "  Adds the Velumark entries to the file managers' context menus for the current user,\n"
                 "  or removes them with --unregister. --app-path names the folder of the velumark\n"
                 "  program that the entries start (registration only).\n",
                 kProgram);
    return 2;
}

int print_box(void *, int, const char *title, const char *text, int)
{
    if (title != nullptr && title[0] != '\0') {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, title, text != nullptr ? text : "");
    } else {
        std::fprintf(stderr, "%s: %s\n", kProgram, text != nullptr ? text : "");
    }
    return PROMPT_BUTTON_OK;
}

// The module beside this program: <prefix>/bin/vlshellext-reg and <prefix>/lib/vlshellext.so.
std::string module_path()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return std::string();
    }
    std::string path(self, static_cast<size_t>(n));
    path.erase(path.rfind('/'));     // .../bin
    path.erase(path.rfind('/') + 1); // .../
    return path + "lib/vlshellext.so";
}

// What the registry says of a failed step: the store's file at fault, or the system error code.
std::string registry_trouble(LSTATUS status)
{
    const std::string problem = winshell_registry_problem();
    return problem.empty() ? "system error " + std::to_string(status) : problem;
}

// Sets "AppPath" to size bytes of type at data, or removes it (data null). ERROR_SUCCESS or why not.
LSTATUS set_app_path(DWORD type, const void *data, size_t size)
{
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, VL_INSTALL_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        status = data != nullptr ? RegSetValueExA(key, VL_APP_PATH_VALUE, 0, type,
                                                  static_cast<const BYTE *>(data), static_cast<DWORD>(size))
                                 : RegDeleteValueA(key, VL_APP_PATH_VALUE);
        RegCloseKey(key);
    }
    return status;
}

// Puts "AppPath" back as this run found it, when the run fails after changing it.
class AppPathRollback
{
  public:
    AppPathRollback()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VL_INSTALL_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            return;
        }
        DWORD size = 0;
        if (RegQueryValueExA(key, VL_APP_PATH_VALUE, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
            bytes_.assign(size, '\0');
            present_ = RegQueryValueExA(key, VL_APP_PATH_VALUE, nullptr, &type_,
                                        reinterpret_cast<LPBYTE>(&bytes_[0]), &size) == ERROR_SUCCESS;
            bytes_.resize(size);
        }
        RegCloseKey(key);
    }
    ~AppPathRollback()
    {
        if (!armed_) {
            return;
        }
        const LSTATUS status =
            present_ ? set_app_path(type_, bytes_.data(), bytes_.size()) : set_app_path(REG_NONE, nullptr, 0);
        if (status != ERROR_SUCCESS && status != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
            std::fprintf(stderr, "%s: cannot put back the previous AppPath: %s\n", kProgram,
                         registry_trouble(status).c_str());
        }
    }
    AppPathRollback(const AppPathRollback &) = delete;
    AppPathRollback &operator=(const AppPathRollback &) = delete;
    // arm: "AppPath" has changed; keep: the run succeeded.
    void arm() { armed_ = true; }
    void keep() { armed_ = false; }

  private:
    bool armed_ = false;
    bool present_ = false;
    DWORD type_ = REG_NONE;
    std::string bytes_;
};

// Stores the folder as "AppPath", and keeps it only when it reads back, under the menu's own rule,
// as the folder written: a path the menu cannot read would register entries that the menu then
// answers with a broken installation.
bool write_app_path(const std::string &dir, AppPathRollback &rollback)
{
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(dir.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: '%s' is not a folder\n", kProgram, dir.c_str());
        return false;
    }
    const std::string folder = resolved;
    if (access((folder + "/" VL_PROGRAM_NAME).c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: warning: there is no program '%s/" VL_PROGRAM_NAME "' yet\n", kProgram,
                     folder.c_str());
    }
    const LSTATUS status = set_app_path(REG_SZ, folder.c_str(), folder.size() + 1);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "%s: cannot write AppPath: %s\n", kProgram, registry_trouble(status).c_str());
        return false;
    }
    rollback.arm();
    const AppPath back = read_app_path();
    if (back.state != AppPathState::found || back.folder != folder) {
        std::fprintf(stderr, "%s: the folder '%s' cannot be the installation's: %s\n", kProgram,
                     folder.c_str(),
                     back.state == AppPathState::found ? "it reads back otherwise" : back.why.c_str());
        return false;
    }
    std::printf("AppPath = %s\n", folder.c_str());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool unregister = false;
    const char *app_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unregister") == 0) {
            unregister = true;
        } else if (std::strcmp(argv[i], "--app-path") == 0 && i + 1 < argc) {
            app_path = argv[++i];
        } else {
            return usage();
        }
    }
    if (unregister && app_path != nullptr) {
        return usage();
    }
    // A run that fails leaves "AppPath" as it found it.
    AppPathRollback rollback;
    if (app_path != nullptr && !write_app_path(app_path, rollback)) {
        return 1;
    }

    const std::string path = module_path();
    void *const module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s: cannot load the extension: %s\n", kProgram, dlerror());
        return 1;
    }
    using Install = void (*)(const prompt_handlers *);
    using Entry = HRESULT (*)();
    const auto install = reinterpret_cast<Install>(dlsym(module, "prompts_install"));
    const char *const name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    const auto entry = reinterpret_cast<Entry>(dlsym(module, name));
    if (install == nullptr || entry == nullptr) {
        std::fprintf(stderr, "%s: '%s' is not the extension: %s is missing\n", kProgram, path.c_str(),
                     install == nullptr ? "prompts_install" : name);
        return 1;
    }
    prompt_handlers handlers{};
    handlers.message_box = &print_box;
    install(&handlers);
    const HRESULT hr = entry();
    install(nullptr);
    // The module stays loaded until the program ends, which unloads it (and writes its finish line).

    std::printf("%s: 0x%08X (%s)\n", name, static_cast<unsigned>(hr), SUCCEEDED(hr) ? "succeeded" : "failed");
    if (FAILED(hr)) {
        return 1;
    }
    rollback.keep();
    return 0;
}
