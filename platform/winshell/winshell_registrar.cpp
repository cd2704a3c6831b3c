// The registrar: applies and removes a registry script given as a table.
#include "winshell.h"
#include "winshell_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace
{

// ERROR_SUCCESS maps to S_OK. Other codes are wrapped with HRESULT_FROM_WIN32 so that FAILED sees
// them.
HRESULT as_hresult(LSTATUS status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Replaces each %MODULE% with the module path, and the search resumes after the inserted text, so
// a path holding %MODULE% is not expanded again. With "/usr/lib/x.so", "%MODULE%,1" becomes
// "/usr/lib/x.so,1".
std::string expand(const char *text, const std::string &module)
{
    static const char kModule[] = "%MODULE%";
    std::string out = text != nullptr ? text : "";
    for (size_t pos = out.find(kModule); pos != std::string::npos;
         pos = out.find(kModule, pos + module.size())) {
        out.replace(pos, sizeof kModule - 1, module);
    }
    return out;
}

HRESULT apply_key(const WinshellScriptKey &key, const std::string &module)
{
    // A whole-tree key is deleted before it is rewritten, so no values from an earlier
    // registration survive. A missing key is not an error.
    if (key.disposition == WINSHELL_KEY_REMOVE_WHOLE) {
        const LSTATUS gone = RegDeleteTreeA(key.root, key.path);
        if (gone != ERROR_SUCCESS && gone != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
            return as_hresult(gone);
        }
    }
    HKEY hkey = nullptr;
    LSTATUS status = RegCreateKeyExA(key.root, key.path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                     nullptr, &hkey, nullptr);
    if (status != ERROR_SUCCESS) {
        return as_hresult(status);
    }
    // Each value is written as REG_SZ with the closing zero counted in its size. The first failure
    // ends the loop, and its code is returned after the key is closed.
    for (const WinshellScriptValue &value : key.values) {
        const std::string text = expand(value.text, module);
        status = RegSetValueExA(hkey, value.name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                                static_cast<DWORD>(text.size() + 1));
        if (status != ERROR_SUCCESS) {
            break;
        }
    }
    RegCloseKey(hkey);
    return as_hresult(status);
}

} // namespace

HRESULT winshell_registrar_apply(const std::vector<WinshellScriptKey> &script)
{
    // The module path is looked up once for the whole script. If it is empty, %MODULE% expands to
    // nothing.
    const std::string module = winshell_module_path();
    for (const WinshellScriptKey &key : script) {
        const HRESULT hr = apply_key(key, module);
        // Stops at the first failing key, and keys already applied stay in place.
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT winshell_registrar_remove(const std::vector<WinshellScriptKey> &script)
{
    // Walks the script backwards, so keys listed after their parents go first. A plain parent is
    // then a leaf by the time it comes up.
    for (auto it = script.rbegin(); it != script.rend(); ++it) {
        LSTATUS status = ERROR_SUCCESS;
        switch (it->disposition) {
        case WINSHELL_KEY_NEVER_REMOVE:
            continue;
        case WINSHELL_KEY_REMOVE_WHOLE:
            status = RegDeleteTreeA(it->root, it->path);
            break;
        case WINSHELL_KEY_PLAIN:
            status = winshell_internal::delete_key_if_leaf(it->root, it->path);
            break;
        }
        // A missing key counts as removed, so removing again still succeeds.
        if (status != ERROR_SUCCESS && status != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
            return as_hresult(status);
        }
    }
    return S_OK;
}

std::string winshell_module_path()
{
    Dl_info info;
    struct link_map *map = nullptr;
    std::memset(&info, 0, sizeof info);
    // This function's own address locates the object file that contains it, and RTLD_DL_LINKMAP
    // makes dladdr1 also return that file's link map.
    const void *const self = reinterpret_cast<const void *>(&winshell_module_path);
    std::string name = "/proc/self/exe"; // the program itself: its link map has no name
    if (dladdr1(self, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 && map != nullptr &&
        map->l_name != nullptr && map->l_name[0] != '\0') {
        name = map->l_name;
    }
    // realpath makes the name absolute and resolves symbolic links; if it fails, an empty string
    // is returned.
    char resolved[PATH_MAX];
    if (realpath(name.c_str(), resolved) == nullptr) {
        return std::string();
    }
    return resolved;
}
