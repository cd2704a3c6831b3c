// The module's entry points: its load and unload (the trace log's start and finish lines), the
// class object, the unload check, registration and unregistration. prompts_install, the module's
// fifth export, comes from its copy of the prompts interface: the host hands it its handlers.
#include "class_factory.h"
#include "file_manager_menus.h"
#include "registry_script.h"
#include "shellext_ids.h"

#include "trace_log.h"
#include "winshell/winshell.h"

#include <string>
#include <vector>

#define VL_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// The desktop program as the file managers' entries name it: in the folder "AppPath" names when
// the installation has set one, else by its name, to be found through PATH.
std::string installedProgram()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VL_INSTALL_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return VL_PROGRAM_NAME;
    }
    std::string program = VL_PROGRAM_NAME;
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExA(key, VL_APP_PATH_VALUE, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 1) {
        std::string folder(size, '\0');
        if (RegQueryValueExA(key, VL_APP_PATH_VALUE, nullptr, &type, reinterpret_cast<LPBYTE>(&folder[0]),
                             &size) == ERROR_SUCCESS &&
            size > 1 && folder[size - 1] == '\0') {
            folder.resize(size - 1);
            if (folder.find('\0') == std::string::npos) {
                program = folder + "/" + VL_PROGRAM_NAME;
            }
        }
    }
    RegCloseKey(key);
    return program;
}

FileManagerMenus fileManagerMenus()
{
    return FileManagerMenus(winshell_data_home(), installedProgram());
}

void refuse(const char *function, const std::string &message)
{
    log_write("%s() : %s", function, message.c_str());
    MessageBoxA(nullptr, message.c_str(), VL_EXTENSION_NAME, MB_OK);
}

// The platform's DllMain at process attach and detach: the module's load and unload.
__attribute__((constructor)) void moduleLoaded()
{
    const std::string profile = winshell_profile_folder();
    if (!profile.empty()) {
        log_open((profile + "/Velumark.log").c_str(), VL_EXTENSION_NAME, 0);
    }
    log_dash_line();
    log_write("Velumark Shell Extension started");
}

__attribute__((destructor)) void moduleUnloading()
{
    log_write("Velumark Shell Extension finished");
    log_dash_line();
}

} // namespace

VL_EXPORT HRESULT DllCanUnloadNow()
{
    return winshell_module_lock_count() == 0 ? S_OK : S_FALSE;
}

VL_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (!IsEqualGUID(rclsid, CLSID_SimpleShlExt)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto *factory = new CSimpleShlExtFactory;
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

VL_EXPORT HRESULT DllRegisterServer()
{
    // The file managers' entries are checked before anything is written, so that a file of the
    // user's in their place stops the registration whole.
    const FileManagerMenus menus = fileManagerMenus();
    HRESULT refused = S_OK;
    const std::string obstacle = menus.obstacle(refused);
    if (!obstacle.empty()) {
        refuse("DllRegisterServer", obstacle);
        return refused;
    }

    // The approval. The store of a user starts empty, so the key is created where the system's
    // registry would already hold it.
    HKEY approved = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, VL_APPROVED_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &approved, nullptr) != ERROR_SUCCESS) {
        return E_ACCESSDENIED;
    }
    static const char kClsidText[] = VL_CLSID_TEXT;
    const LSTATUS set = RegSetValueExA(approved, VL_EXTENSION_NAME, 0, REG_SZ,
                                       reinterpret_cast<const BYTE *>(kClsidText), sizeof kClsidText);
    RegCloseKey(approved);
    if (set != ERROR_SUCCESS) {
        return E_ACCESSDENIED;
    }

    HRESULT hr = winshell_registrar_apply(classRegistryScript());
    if (FAILED(hr)) {
        return hr;
    }
    hr = winshell_registrar_apply(typeLibraryRegistryScript());
    if (FAILED(hr)) {
        return hr;
    }

    const std::string failure = menus.install();
    if (!failure.empty()) {
        refuse("DllRegisterServer", failure);
        return E_FAIL;
    }
    return S_OK;
}

VL_EXPORT HRESULT DllUnregisterServer()
{
    HKEY approved = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VL_APPROVED_KEY, 0, KEY_SET_VALUE, &approved) == ERROR_SUCCESS) {
        RegDeleteValueA(approved, VL_EXTENSION_NAME);
        RegCloseKey(approved);
    }

    HRESULT hr = winshell_registrar_remove(classRegistryScript());
    if (FAILED(hr)) {
        return hr;
    }
    hr = winshell_registrar_remove(typeLibraryRegistryScript());

    std::vector<std::string> leftAlone;
    const std::string failure = fileManagerMenus().remove(leftAlone);
    for (const std::string &path : leftAlone) {
        log_write("%s() : '%s' is not one of Velumark's context-menu entries, it is left as it is",
                  "DllUnregisterServer", path.c_str());
    }
    if (!failure.empty()) {
        refuse("DllUnregisterServer", failure);
        return FAILED(hr) ? hr : E_FAIL;
    }
    return hr;
}
