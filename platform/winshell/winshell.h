/*
 * The shell stand-in: what a context-menu extension calls of COM, the CF_HDROP file list, menus, the
 * registry, message boxes and process start, under the Windows names, on winbase's types and error
 * values and the prompts interface. "A" strings are UTF-8; WCHAR is the platform's wchar_t.
 *
 * Objects that pass between a host and a module (menus, global memory, drop lists, COM objects)
 * carry all their state with them, so a module that links its own copy of this layer works on what
 * its host made with another copy. The registry is a store of files that every copy reads alike.
 */
#ifndef WINSHELL_WINSHELL_H
#define WINSHELL_WINSHELL_H

#include "winbase/windows_types.h"
#include "winbase/winerror.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* ---- Types and values ---- */

typedef uintptr_t UINT_PTR;
typedef size_t SIZE_T;
typedef DWORD LCID;
typedef LONG DISPID;
typedef WCHAR OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef WORD CLIPFORMAT;

#define MAX_PATH 260

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xFFFFu))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xFFFFu))
/* A pointer-sized value that is a 16-bit number rather than a pointer to text. */
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;

/* IsEqualGUID: TRUE when both hold the same 16 bytes. */
BOOL IsEqualGUID(REFGUID a, REFGUID b);

/* winshell_guid_text returns the registry text of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
 * hexadecimal digits in upper case. */
std::string winshell_guid_text(REFGUID guid);

/* The well-known interface identifiers. */
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDataObject = {
    0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IShellExtInit = {
    0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IContextMenu = {
    0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

/* Handles. A menu and a block of global memory are pointers to self-contained objects; a registry
 * key is a predefined root or an opened key. */
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef struct HMENU__ *HMENU;
typedef struct HGLOBAL__ *HGLOBAL;
typedef struct HDROP__ *HDROP;
typedef LONG LSTATUS;
typedef DWORD REGSAM;

/* An item id list names a folder of the shell; nothing here reads one. */
struct ITEMIDLIST;
typedef const ITEMIDLIST *LPCITEMIDLIST;

/* ---- COM: the interfaces, and the module's lock count ---- */

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void **ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};

struct IClassFactory : public IUnknown {
    virtual HRESULT CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

  protected:
    ~IClassFactory() = default;
};

/* Automation: only named here, never used (no type information exists). */
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

struct IDispatch : public IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT *pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid,
                                  DISPID *rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS *pDispParams,
                           VARIANT *pVarResult, EXCEPINFO *pExcepInfo, UINT *puArgErr) = 0;

  protected:
    ~IDispatch() = default;
};

/* winshell_module_lock and winshell_module_unlock count what keeps a module loaded (live objects
 * and IClassFactory::LockServer); winshell_module_lock_count returns the count. One count per copy
 * of this layer, that is per module. */
void winshell_module_lock();
void winshell_module_unlock();
LONG winshell_module_lock_count();

/* ---- Drop lists: data objects, storage media, global memory, DROPFILES ---- */

#define CF_HDROP 15
#define DVASPECT_CONTENT 1
#define TYMED_NULL 0
#define TYMED_HGLOBAL 1

struct DVTARGETDEVICE;
struct IEnumFORMATETC;
struct IAdviseSink;
struct IEnumSTATDATA;

struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE *ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};

/* A storage medium: here only global memory (TYMED_HGLOBAL). */
struct STGMEDIUM {
    DWORD tymed;
    HGLOBAL hGlobal;
    IUnknown *pUnkForRelease;
};

/* ReleaseStgMedium: when pUnkForRelease is set, releases it and frees nothing; otherwise frees the
 * medium's global memory. The medium is emptied either way. */
void ReleaseStgMedium(STGMEDIUM *pmedium);

struct IDataObject : public IUnknown {
    virtual HRESULT GetData(FORMATETC *pformatetcIn, STGMEDIUM *pmedium) = 0;
    virtual HRESULT GetDataHere(FORMATETC *pformatetc, STGMEDIUM *pmedium) = 0;
    virtual HRESULT QueryGetData(FORMATETC *pformatetc) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC *pformatectIn, FORMATETC *pformatetcOut) = 0;
    virtual HRESULT SetData(FORMATETC *pformatetc, STGMEDIUM *pmedium, BOOL fRelease) = 0;
    virtual HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC **ppenumFormatEtc) = 0;
    virtual HRESULT DAdvise(FORMATETC *pformatetc, DWORD advf, IAdviseSink *pAdvSink,
                            DWORD *pdwConnection) = 0;
    virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA **ppenumAdvise) = 0;

  protected:
    ~IDataObject() = default;
};

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

/* GlobalAlloc returns a block of dwBytes (zeroed with GMEM_ZEROINIT), or NULL with
 * ERROR_NOT_ENOUGH_MEMORY. GlobalLock returns its bytes and counts the lock (NULL with
 * ERROR_INVALID_HANDLE for a NULL handle); GlobalUnlock counts it down and returns TRUE while locks
 * remain, FALSE (last error ERROR_SUCCESS) when none does. GlobalFree frees the block and returns
 * NULL. */
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
HGLOBAL GlobalFree(HGLOBAL hMem);

struct POINT {
    LONG x;
    LONG y;
};

/* The head of a CF_HDROP block: the names follow at pFiles bytes from its start, each ending with a
 * zero byte, the list with one more. Names here are UTF-8 (fWide FALSE). */
struct DROPFILES {
    DWORD pFiles;
    POINT pt;
    BOOL fNC;
    BOOL fWide;
};

/* DragQueryFileA reads the drop list that GlobalLock returned for a CF_HDROP block:
 *  - iFile 0xFFFFFFFF: returns the number of names;
 *  - lpszFile NULL: returns the length of name iFile in bytes, without its terminating zero;
 *  - otherwise copies at most cch - 1 bytes of name iFile and a zero and returns the bytes copied.
 * It returns 0 for an index beyond the list, a block that is not a drop list, a list of wide
 * names, and names that run past the end of the block. */
UINT DragQueryFileA(HDROP hDrop, UINT iFile, LPSTR lpszFile, UINT cch);

/* winshell_new_drop_data_object returns a data object (one reference, the caller's) whose GetData
 * hands out a new CF_HDROP block holding paths for FORMATETC {CF_HDROP, NULL, DVASPECT_CONTENT, -1,
 * TYMED_HGLOBAL} and answers DV_E_FORMATETC for anything else; with offer_hdrop false it offers
 * nothing at all. Its other methods answer E_NOTIMPL. For hosts that play the file manager. */
IDataObject *winshell_new_drop_data_object(const std::vector<std::string> &paths, bool offer_hdrop = true);

/* ---- Menus and command invocation ---- */

#define MF_STRING 0x0000u
#define MF_BYCOMMAND 0x0000u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u

/* CreatePopupMenu returns a new empty menu; DestroyMenu frees it (TRUE) and its items. */
HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU hMenu);

/* InsertMenuA with MF_BYPOSITION inserts an item before position uPosition (at the end when the
 * position is past the last item): a separator (MF_SEPARATOR) or a string item (MF_STRING) whose
 * text lpNewItem is copied; its command identifier is uIDNewItem. Other flags give FALSE with
 * ERROR_NOT_SUPPORTED, a NULL menu ERROR_INVALID_HANDLE. */
BOOL InsertMenuA(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem);

/* GetMenuItemCount returns the number of items, -1 (ERROR_INVALID_HANDLE) for a NULL menu. */
int GetMenuItemCount(HMENU hMenu);

/* One item of a menu as it stands, top to bottom: winshell_menu_items reads a menu back for hosts
 * and tests (the text is empty for a separator). */
struct WinshellMenuItem {
    UINT flags;
    UINT_PTR id;
    std::string text;
};
std::vector<WinshellMenuItem> winshell_menu_items(HMENU hMenu);

/* The flags of IContextMenu::QueryContextMenu and GetCommandString. */
#define CMF_NORMAL 0x00000000u
#define CMF_DEFAULTONLY 0x00000001u
#define GCS_VERBA 0x00000000u
#define GCS_HELPTEXTA 0x00000001u
#define GCS_VALIDATEA 0x00000002u
#define GCS_UNICODE 0x00000004u
#define GCS_VERBW (GCS_VERBA | GCS_UNICODE)
#define GCS_HELPTEXTW (GCS_HELPTEXTA | GCS_UNICODE)
#define GCS_VALIDATEW (GCS_VALIDATEA | GCS_UNICODE)

/* What the file manager hands IContextMenu::InvokeCommand: lpVerb is the command offset as a
 * number (IS_INTRESOURCE) or a verb as text. */
struct CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
};
typedef CMINVOKECOMMANDINFO *LPCMINVOKECOMMANDINFO;

/* lstrcpynA and lstrcpynW copy at most iMaxLength - 1 characters of lpString2 and a terminating zero
 * into lpString1 and return lpString1; with iMaxLength 0 nothing is written. */
LPSTR lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);

/* ---- The shell's interfaces of a context-menu handler ---- */

struct IShellExtInit : public IUnknown {
    virtual HRESULT Initialize(LPCITEMIDLIST pidlFolder, IDataObject *pdtobj, HKEY hkeyProgID) = 0;

  protected:
    ~IShellExtInit() = default;
};

struct IContextMenu : public IUnknown {
    virtual HRESULT QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                     UINT uFlags) = 0;
    virtual HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO pici) = 0;
    virtual HRESULT GetCommandString(UINT_PTR idCmd, UINT uType, UINT *pReserved, CHAR *pszName,
                                     UINT cchMax) = 0;

  protected:
    ~IContextMenu() = default;
};

/* ---- Registry ---- */

/*
 * The registry is a store of files under VELUMARK_REGISTRY_ROOT, by default
 * $XDG_DATA_HOME/Velumark/registry ($HOME/.local/share/... without XDG_DATA_HOME; the passwd entry's
 * home without HOME), so that a user registers without root rights. Each root key is a folder
 * ("hkey_local_machine", "hkey_classes_root", "hkey_current_user"), each key a folder below its
 * parent named by the key name in ASCII lower case (a "/", "%", control character or leading "." is
 * written as "%" and two hex digits), and each key's values one file ".values" in its folder. Key and
 * value names compare without regard to ASCII case; a value keeps the spelling it was set with.
 *
 * Every change is whole or nothing: a value file is replaced by an atomic rename, the keys that
 * RegCreateKeyExA adds appear in one rename, and a tree leaves in one rename before it is removed.
 * Changes of different processes are serialised by a lock on the store.
 *
 * The functions return ERROR_SUCCESS or a system error code, which they also set as the last error:
 * ERROR_FILE_NOT_FOUND (no such key or value), ERROR_MORE_DATA (a buffer too short),
 * ERROR_INVALID_DATA (a store file or folder that is not what the store writes), ERROR_ACCESS_DENIED
 * (the file system refused, or the key was not opened for that), ERROR_INVALID_HANDLE,
 * ERROR_INVALID_PARAMETER, ERROR_WRITE_FAULT.
 */
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)(intptr_t)(LONG)0x80000000)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)(intptr_t)(LONG)0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)(intptr_t)(LONG)0x80000002)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u

#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_CREATED_NEW_KEY 0x0001u
#define REG_OPENED_EXISTING_KEY 0x0002u

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

/* RegOpenKeyExA opens an existing key (lpSubKey: "\"-separated path below hKey; NULL or "" opens
 * hKey itself again) with the access samDesired. */
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

/* RegCreateKeyExA opens the key, creating it and the keys above it that are missing; the store's
 * root folders are created (mode 0700) when missing. lpdwDisposition receives
 * REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Class, options and security are not kept. */
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);

/* RegSetValueExA stores cbData raw bytes of type dwType under the name (NULL or "": the default
 * value), replacing a value of that name. Texts are stored as given: a REG_SZ value holds its
 * terminating zero only when cbData counts it. Needs KEY_SET_VALUE. */
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                       DWORD cbData);

/* RegQueryValueExA reads a value's type (lpType) and raw bytes: with lpData NULL only the size (in
 * *lpcbData); with a buffer shorter than the value ERROR_MORE_DATA, the size needed in *lpcbData and
 * nothing copied. Nothing is added to a text. Needs KEY_QUERY_VALUE. */
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);

/* RegDeleteValueA removes a value (ERROR_FILE_NOT_FOUND when there is none). Needs KEY_SET_VALUE. */
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

/* RegDeleteTreeA removes the subkey lpSubKey with everything below it; with lpSubKey NULL it removes
 * the values and subkeys of hKey and keeps hKey. */
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

/* RegCloseKey closes an opened key; closing a root key does nothing. */
LSTATUS RegCloseKey(HKEY hKey);

/* winshell_registry_problem says, for the last of the functions above (but RegCloseKey) that this
 * thread called through this copy of the layer, which file or folder of the store stopped it:
 * "the registry file '<path>' is damaged" for something the store does not write (a file where a
 * key's folder belongs, a values file it cannot read as its own, a link), or "the registry file
 * '<path>' cannot be used: <reason>" when the file system refused. "" when that call succeeded, or
 * failed for no file of the store (no such key or value, a bad handle, parameter or access). */
std::string winshell_registry_problem();

/*
 * The registrar applies and removes a registry script: a table of keys, each with the text values
 * it sets. In a text, "%MODULE%" stands for the absolute path of the module that holds this copy of
 * the layer (by dladdr). On removal, in reverse table order, a key marked remove-whole goes with all
 * below it; a plain key goes (with its values) when no subkey is left in it; a key marked
 * never-remove stays, and so do its values.
 */
enum WinshellKeyDisposition {
    WINSHELL_KEY_PLAIN = 0,
    WINSHELL_KEY_REMOVE_WHOLE = 1, /* also emptied before it is applied */
    WINSHELL_KEY_NEVER_REMOVE = 2,
};

struct WinshellScriptValue {
    const char *name; /* "": the key's default value */
    const char *text; /* stored as REG_SZ with its terminating zero */
};

struct WinshellScriptKey {
    HKEY root;
    const char *path; /* "\"-separated below root */
    WinshellKeyDisposition disposition;
    std::vector<WinshellScriptValue> values;
};

/* winshell_registrar_apply creates every key of the script and sets its values; it stops at the
 * first failure and returns it as an HRESULT (HRESULT_FROM_WIN32), else S_OK. */
HRESULT winshell_registrar_apply(const std::vector<WinshellScriptKey> &script);

/* winshell_registrar_remove removes what the script added as described above; keys already gone are
 * no failure. Returns S_OK or the first failure as an HRESULT. */
HRESULT winshell_registrar_remove(const std::vector<WinshellScriptKey> &script);

/* winshell_module_path returns the absolute path of the module (shared object or program) that holds
 * this copy of the layer, "" when it cannot be found. */
std::string winshell_module_path();

/* ---- The user's folders ---- */

/* winshell_profile_folder returns the user's profile folder: $HOME, or the passwd entry's home when
 * HOME is unset or empty ("" when there is neither). winshell_data_home returns $XDG_DATA_HOME when
 * it is an absolute path, else the profile folder followed by "/.local/share" ("" without one). */
std::string winshell_profile_folder();
std::string winshell_data_home();

/* ---- Message boxes ---- */

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2

/* MessageBoxA shows the text through the prompts interface as an information box with the caption
 * as its title and an OK button (other button sets and icons are not offered); the owner window is
 * not used. Returns the button pressed, IDOK also when no handler is installed (no box is shown). */
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

/* ---- Starting programs ---- */

/* winshell_spawn starts the program at path (never through a shell) with the argument vector argv
 * (argv[0] first, no terminating NULL needed), the caller's environment, the working directory cwd,
 * descriptors from 3 up closed, default signal dispositions and an empty signal mask. It returns 0
 * once the program runs, or the errno of what failed (a program that cannot be executed, a working
 * directory that cannot be entered). Nothing waits for the program: a detached thread of the
 * calling process reaps it when it ends, so no zombie is left behind. The module that holds this
 * copy of the layer stays loaded from then on, for that thread to run in. */
int winshell_spawn(const std::string &path, const std::vector<std::string> &argv, const std::string &cwd);

#endif /* WINSHELL_WINSHELL_H */
