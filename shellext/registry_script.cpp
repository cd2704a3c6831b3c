/*
 * Builds the two key lists that DllRegisterServer passes to winshell_registrar_apply and
 * DllUnregisterServer passes to winshell_registrar_remove. The first holds the class, its ProgIDs
 * and the context-menu handler under "*"; the second holds the type-library and interface keys.
 * Each list is a function-local static, built once on the first call, so the returned reference
 * stays valid for the life of the program. Registration applies the class list first and skips the
 * type-library list if that fails.
 */
#include "registry_script.h"

#include "shellext_ids.h"

// Adjacent literals join at compile time, so VL_CLASS_KEY "\\InprocServer32" becomes
// "CLSID\\{5E2121EE-0300-11D4-8D3B-444553540000}\\InprocServer32".
#define VL_CLASS_KEY "CLSID\\" VL_CLSID_TEXT
#define VL_TYPELIB_KEY "TypeLib\\" VL_LIBID_TEXT
#define VL_INTERFACE_KEY "Interface\\" VL_IID_TEXT

const std::vector<WinshellScriptKey> &classRegistryScript()
{
    // Each entry gives the root, the subkey path, a flag and name/value pairs, where the name ""
    // is the key's default value. Shared parents such as CLSID and *\\ShellEx carry
    // WINSHELL_KEY_NEVER_REMOVE, while the class's own keys carry WINSHELL_KEY_REMOVE_WHOLE.
    static const std::vector<WinshellScriptKey> script = {
        {HKEY_CLASSES_ROOT, VL_PROGID, WINSHELL_KEY_PLAIN, {{"", "Velumark ShellExt Class"}}},
        {HKEY_CLASSES_ROOT, VL_PROGID "\\CLSID", WINSHELL_KEY_PLAIN, {{"", VL_CLSID_TEXT}}},
        {HKEY_CLASSES_ROOT, VL_VERSION_INDEPENDENT_PROGID, WINSHELL_KEY_PLAIN, {{"", "SimpleShlExt Class"}}},
        {HKEY_CLASSES_ROOT,
         VL_VERSION_INDEPENDENT_PROGID "\\CLSID",
         WINSHELL_KEY_PLAIN,
         {{"", VL_CLSID_TEXT}}},
        {HKEY_CLASSES_ROOT, VL_VERSION_INDEPENDENT_PROGID "\\CurVer", WINSHELL_KEY_PLAIN, {{"", VL_PROGID}}},
        {HKEY_CLASSES_ROOT, "CLSID", WINSHELL_KEY_NEVER_REMOVE, {}},
        {HKEY_CLASSES_ROOT, VL_CLASS_KEY, WINSHELL_KEY_REMOVE_WHOLE, {{"", "Velumark ShellExt Class"}}},
        {HKEY_CLASSES_ROOT, VL_CLASS_KEY "\\ProgID", WINSHELL_KEY_PLAIN, {{"", VL_PROGID}}},
        {HKEY_CLASSES_ROOT,
         VL_CLASS_KEY "\\VersionIndependentProgID",
         WINSHELL_KEY_PLAIN,
         {{"", VL_VERSION_INDEPENDENT_PROGID}}},
        {HKEY_CLASSES_ROOT, VL_CLASS_KEY "\\Programmable", WINSHELL_KEY_REMOVE_WHOLE, {}},
        {HKEY_CLASSES_ROOT,
         VL_CLASS_KEY "\\InprocServer32",
         WINSHELL_KEY_PLAIN,
         {{"", "%MODULE%"}, {"ThreadingModel", "Apartment"}}},
        {HKEY_CLASSES_ROOT, VL_CLASS_KEY "\\TypeLib", WINSHELL_KEY_PLAIN, {{"", VL_LIBID_TEXT}}},
        {HKEY_CLASSES_ROOT, "*", WINSHELL_KEY_NEVER_REMOVE, {}},
        {HKEY_CLASSES_ROOT, "*\\ShellEx", WINSHELL_KEY_NEVER_REMOVE, {}},
        {HKEY_CLASSES_ROOT, "*\\ShellEx\\ContextMenuHandlers", WINSHELL_KEY_NEVER_REMOVE, {}},
        {HKEY_CLASSES_ROOT,
         "*\\ShellEx\\ContextMenuHandlers\\SimpleShlExt",
         WINSHELL_KEY_REMOVE_WHOLE,
         {{"", VL_CLSID_TEXT}}},
    };
    return script;
}

const std::vector<WinshellScriptKey> &typeLibraryRegistryScript()
{
    // The universal marshaler of dual interfaces.
    static const char kProxyStub[] = "{00020424-0000-0000-C000-000000000046}";
    // The version "1.0" appears both in the key path and in the Interface TypeLib "Version" value,
    // so the two must change together. The "0" below it is the neutral locale of the registered
    // module.
    static const std::vector<WinshellScriptKey> script = {
        {HKEY_CLASSES_ROOT, "TypeLib", WINSHELL_KEY_NEVER_REMOVE, {}},
        {HKEY_CLASSES_ROOT, VL_TYPELIB_KEY, WINSHELL_KEY_PLAIN, {}},
        {HKEY_CLASSES_ROOT,
         VL_TYPELIB_KEY "\\1.0",
         WINSHELL_KEY_REMOVE_WHOLE,
         {{"", "SimpleExt 1.0 Type Library"}}},
        {HKEY_CLASSES_ROOT, VL_TYPELIB_KEY "\\1.0\\FLAGS", WINSHELL_KEY_PLAIN, {{"", "0"}}},
        {HKEY_CLASSES_ROOT, VL_TYPELIB_KEY "\\1.0\\0", WINSHELL_KEY_PLAIN, {}},
        {HKEY_CLASSES_ROOT, VL_TYPELIB_KEY "\\1.0\\0\\win64", WINSHELL_KEY_PLAIN, {{"", "%MODULE%"}}},
        {HKEY_CLASSES_ROOT, "Interface", WINSHELL_KEY_NEVER_REMOVE, {}},
        {HKEY_CLASSES_ROOT, VL_INTERFACE_KEY, WINSHELL_KEY_REMOVE_WHOLE, {{"", "ISimpleShlExt"}}},
        {HKEY_CLASSES_ROOT, VL_INTERFACE_KEY "\\ProxyStubClsid32", WINSHELL_KEY_PLAIN, {{"", kProxyStub}}},
        {HKEY_CLASSES_ROOT,
         VL_INTERFACE_KEY "\\TypeLib",
         WINSHELL_KEY_PLAIN,
         {{"", VL_LIBID_TEXT}, {"Version", "1.0"}}},
    };
    return script;
}
