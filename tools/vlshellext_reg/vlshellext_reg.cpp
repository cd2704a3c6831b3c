// vlshellext-reg: registers or unregisters the context-menu extension for the current user.
//
//   vlshellext-reg [--unregister] [--app-path DIR]
//
// It loads the module (../lib/vlshellext.so beside this program's folder) and calls its
// DllRegisterServer or DllUnregisterServer, printing the result; message boxes of the module are
// printed on standard error. With --app-path, it first writes the installation value "AppPath" (the
// folder of the desktop program velumark) that the extension starts the program from.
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
const char kInstallKey[] = "Software\\Wow6432Node\\Orvane-Soft\\Velumark";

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

bool write_app_path(const std::string &dir)
{
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(dir.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: '%s' is not a folder\n", kProgram, dir.c_str());
        return false;
    }
    const std::string folder = resolved;
    if (access((folder + "/velumark").c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: warning: there is no program '%s/velumark' yet\n", kProgram,
                     folder.c_str());
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExA(key, "AppPath", 0, REG_SZ, reinterpret_cast<const BYTE *>(folder.c_str()),
                                static_cast<DWORD>(folder.size() + 1));
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "%s: cannot write AppPath: system error %ld\n", kProgram,
                     static_cast<long>(status));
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
    if (app_path != nullptr && !write_app_path(app_path)) {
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
    return SUCCEEDED(hr) ? 0 : 1;
}
