// The module's entry points: its load and unload (the trace log's start and finish lines), the
// class object, the unload check, registration and unregistration. prompts_install, the module's
// fifth export, comes from its copy of the prompts interface: the host hands it its handlers.
#include "app_path.h"
#include "class_factory.h"
#include "file_manager_menus.h"
#include "registry_script.h"
#include "shellext_ids.h"

#include "trace_log.h"
#include "winshell/winshell.h"

#include <cstdio>
#include <string>
#include <vector>

#define VL_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// The desktop program as the file managers' entries name it: in the folder "AppPath" names, read by
// the menu's own rule; by its name alone, for PATH to find, when the installation has set none. An
// "AppPath" that the menu could not use gives false and the reason: entries that start a program
// the menu cannot would hide a broken installation.
bool installedProgram(std::string &program, std::string &refusal)
{
    const AppPath installed = read_app_path();
    if (installed.state == AppPathState::found) {
        program = installed.folder + "/" + VL_PROGRAM_NAME;
        return true;
    }
    if (installed.state == AppPathState::missing ||
        (installed.state == AppPathState::no_key && installed.error == ERROR_FILE_NOT_FOUND)) {
        program = VL_PROGRAM_NAME;
        return true;
    }
    refusal = "The folder of Velumark cannot be read from the installation: " + installed.why +
              ". The context-menu entries are not installed.";
    return false;
}

void refuse(const char *function, const std::string &message)
{
    log_write("%s() : %s", function, message.c_str());
    MessageBoxA(nullptr, message.c_str(), VL_EXTENSION_NAME, MB_OK);
}

// A registry step that failed with hr: the message names the store's file at fault when one is.
void refuseRegistry(const char *function, const char *what, HRESULT hr)
{
    std::string reason = winshell_registry_problem();
    if (reason.empty()) {
        char code[32];
        std::snprintf(code, sizeof code, "error 0x%08X", static_cast<unsigned>(hr));
        reason = code;
    }
    refuse(function, std::string(what) + ": " + reason + ".");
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
    static const char kFunction[] = "DllRegisterServer";
    static const char kCannot[] = "The context-menu extension cannot be registered";
    std::string program;
    std::string refusal;
    if (!installedProgram(program, refusal)) {
        refuse(kFunction, refusal);
        return E_INVALIDARG;
    }
    // The file managers' entries are checked before anything is written, so that a file of the
    // user's in their place stops the registration whole.
    const FileManagerMenus menus(winshell_data_home(), program);
    HRESULT refused = S_OK;
    const std::string obstacle = menus.obstacle(refused);
    if (!obstacle.empty()) {
        refuse(kFunction, obstacle);
        return refused;
    }

    // The approval. The store of a user starts empty, so the key is created where the system's
    // registry would already hold it.
    HKEY approved = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, VL_APPROVED_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &approved, nullptr);
    if (status == ERROR_SUCCESS) {
        static const char kClsidText[] = VL_CLSID_TEXT;
        status = RegSetValueExA(approved, VL_EXTENSION_NAME, 0, REG_SZ,
                                reinterpret_cast<const BYTE *>(kClsidText), sizeof kClsidText);
        RegCloseKey(approved);
    }
    if (status != ERROR_SUCCESS) {
        refuseRegistry(kFunction, kCannot, HRESULT_FROM_WIN32(static_cast<DWORD>(status)));
        return E_ACCESSDENIED;
    }

    HRESULT hr = winshell_registrar_apply(classRegistryScript());
    if (SUCCEEDED(hr)) {
        hr = winshell_registrar_apply(typeLibraryRegistryScript());
    }
    if (FAILED(hr)) {
        refuseRegistry(kFunction, kCannot, hr);
        return hr;
    }

    const std::string failure = menus.install();
    if (!failure.empty()) {
        refuse(kFunction, failure);
        return E_FAIL;
    }
    return S_OK;
}

VL_EXPORT HRESULT DllUnregisterServer()
{
    static const char kFunction[] = "DllUnregisterServer";
    static const char kCannot[] = "The context-menu extension cannot be unregistered";
    HKEY approved = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VL_APPROVED_KEY, 0, KEY_SET_VALUE, &approved) == ERROR_SUCCESS) {
        RegDeleteValueA(approved, VL_EXTENSION_NAME);
        RegCloseKey(approved);
    }

    HRESULT hr = winshell_registrar_remove(classRegistryScript());
    if (FAILED(hr)) {
        refuseRegistry(kFunction, kCannot, hr);
        return hr;
    }
    hr = winshell_registrar_remove(typeLibraryRegistryScript());
    if (FAILED(hr)) {
        refuseRegistry(kFunction, kCannot, hr);
    }

    // Only the entries' names matter here: whichever program they start, they go.
    std::vector<std::string> leftAlone;
    const std::string failure = FileManagerMenus(winshell_data_home(), VL_PROGRAM_NAME).remove(leftAlone);
    for (const std::string &path : leftAlone) {
        log_write("%s() : '%s' is not one of Velumark's context-menu entries, it is left as it is", kFunction,
                  path.c_str());
    }
    if (!failure.empty()) {
        refuse(kFunction, failure);
        return FAILED(hr) ? hr : E_FAIL;
    }
    return hr;
}
