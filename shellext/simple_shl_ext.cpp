#include "simple_shl_ext.h"

#include "app_path.h"
#include "shellext_ids.h"
#include "trace_log.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

const char kInvokeCommand[] = "CSimpleShlExt::InvokeCommand";
const char kHelpText[] = "This is the simple shell extension's help";
// Passed with the separators, never shown.
const char kSeparatorText[] = "SimpleShlExt Test Item";

// The menu offsets: a separator, the four commands, a separator.
const UINT kFirstCommand = 1;
const UINT kLastSeparator = kCommandCount + 1;

int bounded(UINT size)
{
    return size > static_cast<UINT>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

std::string errorText(int e)
{
    char buf[256];
    return strerror_r(e, buf, sizeof buf); // the GNU form returns the text
}

void box(const char *text)
{
    MessageBoxA(nullptr, text, "", MB_OK);
}

// A damaged registry gets a line naming its file, beside the system error code.
void logRegistryProblem(const AppPath &installed)
{
    if (!installed.problem.empty()) {
        log_write("%s() : %s", kInvokeCommand, installed.why.c_str());
    }
}

} // namespace

CSimpleShlExt::CSimpleShlExt()
{
    winshell_module_lock();
}

CSimpleShlExt::~CSimpleShlExt()
{
    winshell_module_unlock();
}

HRESULT CSimpleShlExt::QueryInterface(REFIID riid, void **ppvObject)
{
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    *ppvObject = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISimpleShlExt)) {
        *ppvObject = static_cast<ISimpleShlExt *>(this);
    } else if (IsEqualGUID(riid, IID_IDispatch)) {
        *ppvObject = static_cast<IDispatch *>(static_cast<ISimpleShlExt *>(this));
    } else if (IsEqualGUID(riid, IID_IShellExtInit)) {
        *ppvObject = static_cast<IShellExtInit *>(this);
    } else if (IsEqualGUID(riid, IID_IContextMenu)) {
        *ppvObject = static_cast<IContextMenu *>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CSimpleShlExt::AddRef()
{
    return ++m_refs;
}

ULONG CSimpleShlExt::Release()
{
    const ULONG left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CSimpleShlExt::GetTypeInfoCount(UINT *pctinfo)
{
    if (pctinfo == nullptr) {
        return E_POINTER;
    }
    *pctinfo = 0;
    return S_OK;
}

HRESULT CSimpleShlExt::GetTypeInfo(UINT, LCID, ITypeInfo **)
{
    return E_NOTIMPL;
}

HRESULT CSimpleShlExt::GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *)
{
    return E_NOTIMPL;
}

HRESULT CSimpleShlExt::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *)
{
    return E_NOTIMPL;
}

HRESULT CSimpleShlExt::Initialize(LPCITEMIDLIST, IDataObject *pdtobj, HKEY)
{
    if (pdtobj == nullptr) {
        return E_INVALIDARG;
    }
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {TYMED_HGLOBAL, nullptr, nullptr};
    if (FAILED(pdtobj->GetData(&format, &medium))) {
        return E_INVALIDARG;
    }
    const auto drop = static_cast<HDROP>(GlobalLock(medium.hGlobal));
    if (drop == nullptr) {
        ReleaseStgMedium(&medium);
        return E_INVALIDARG;
    }
    // The first name whole: a longer path than MAX_PATH is another file once cut.
    std::string first;
    if (DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0) > 0) {
        const UINT length = DragQueryFileA(drop, 0, nullptr, 0);
        if (length > 0 && length < 0xFFFFFFFFu) {
            std::vector<char> name(static_cast<size_t>(length) + 1);
            const UINT copied = DragQueryFileA(drop, 0, name.data(), length + 1);
            first.assign(name.data(), copied);
        }
    }
    GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    if (first.empty()) {
        return E_INVALIDARG;
    }
    m_fileName = first;
    return S_OK;
}

HRESULT CSimpleShlExt::QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT, UINT uFlags)
{
    if ((uFlags & CMF_DEFAULTONLY) != 0) {
        return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);
    }
    // Each item goes to the same position, so each lands above the one before: the user sees the
    // commands from the last to the first.
    InsertMenuA(hmenu, indexMenu, MF_SEPARATOR | MF_BYPOSITION, idCmdFirst, kSeparatorText);
    for (UINT i = 0; i < kCommandCount; ++i) {
        InsertMenuA(hmenu, indexMenu, MF_STRING | MF_BYPOSITION, idCmdFirst + kFirstCommand + i,
                    kCommandTexts[i]);
    }
    InsertMenuA(hmenu, indexMenu, MF_SEPARATOR | MF_BYPOSITION, idCmdFirst + kLastSeparator, kSeparatorText);
    return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, kLastSeparator + 1);
}

HRESULT CSimpleShlExt::GetCommandString(UINT_PTR idCmd, UINT uType, UINT *, CHAR *pszName, UINT cchMax)
{
    if (idCmd != 0 || (uType & GCS_HELPTEXTA) == 0) {
        return E_INVALIDARG;
    }
    if ((uType & GCS_UNICODE) != 0) {
        // The help text is ASCII: each byte is its own wide character.
        const std::wstring wide(kHelpText, kHelpText + sizeof kHelpText - 1);
        lstrcpynW(reinterpret_cast<LPWSTR>(pszName), wide.c_str(), bounded(cchMax));
    } else {
        lstrcpynA(pszName, kHelpText, bounded(cchMax));
    }
    return S_OK;
}

HRESULT CSimpleShlExt::InvokeCommand(LPCMINVOKECOMMANDINFO pici)
{
    // A verb given as text is a pointer: anything above 65535, all of it, not its low 16 bits.
    if (pici == nullptr || !IS_INTRESOURCE(pici->lpVerb)) {
        return E_INVALIDARG;
    }
    const UINT command = LOWORD(pici->lpVerb);
    if (command < kFirstCommand || command > kCommandCount) {
        box("Not a command");
        return command <= kLastSeparator ? S_OK : E_INVALIDARG;
    }

    const AppPath installed = read_app_path();
    if (installed.state == AppPathState::no_key) {
        logRegistryProblem(installed);
        box("Velumark installation corrupted 1");
        return E_INVALIDARG;
    }
    if (installed.state != AppPathState::found) {
        log_write("%s() : 'AppPath' not found in '%s' key, %p", kInvokeCommand, VL_INSTALL_KEY,
                  reinterpret_cast<void *>(static_cast<uintptr_t>(installed.error)));
        logRegistryProblem(installed);
        box("Velumark installation corrupted 0");
        return E_INVALIDARG;
    }

    // The program gets an argument vector, so that no character of the path can change what runs.
    const std::string &appPath = installed.folder;
    const std::string program = appPath + "/" + VL_PROGRAM_NAME;
    const int e = winshell_spawn(program, {VL_PROGRAM_NAME, std::to_string(command), m_fileName}, appPath);
    if (e != 0) {
        log_write("%s() : cannot start '%s': %s", kInvokeCommand, program.c_str(), errorText(e).c_str());
        box("Velumark installation corrupted 2");
        return E_FAIL;
    }
    return S_OK;
}
