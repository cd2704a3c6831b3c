// CSimpleShlExt: the context-menu handler the file manager creates for a right-click on files. It
// remembers the first selected file, adds four commands below a separator and, for the one chosen,
// starts the desktop program from its installation folder with the action number and that file.
#ifndef SHELLEXT_SIMPLE_SHL_EXT_H
#define SHELLEXT_SIMPLE_SHL_EXT_H

#include "winshell/winshell.h"

#include <atomic>
#include <string>

// The class's dual interface: IDispatch and nothing of its own.
struct ISimpleShlExt : public IDispatch {
  protected:
    ~ISimpleShlExt() = default;
};

class CSimpleShlExt final : public ISimpleShlExt, public IShellExtInit, public IContextMenu
{
  public:
    // A new object holds one reference (its creator's) and a lock on the module.
    CSimpleShlExt();
    CSimpleShlExt(const CSimpleShlExt &) = delete;
    CSimpleShlExt &operator=(const CSimpleShlExt &) = delete;

    // IUnknown, over the interface map ISimpleShlExt, IDispatch, IShellExtInit, IContextMenu;
    // IUnknown is the first entry's.
    HRESULT QueryInterface(REFIID riid, void **ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch: there is no type information (0), the rest E_NOTIMPL.
    HRESULT GetTypeInfoCount(UINT *pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid,
                          DISPID *rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS *pDispParams,
                   VARIANT *pVarResult, EXCEPINFO *pExcepInfo, UINT *puArgErr) override;

    // IShellExtInit: takes the first file of the data object's CF_HDROP list, whole. E_INVALIDARG
    // without a data object, without CF_HDROP, with no file or an empty name.
    HRESULT Initialize(LPCITEMIDLIST pidlFolder, IDataObject *pdtobj, HKEY hkeyProgID) override;

    // IContextMenu.
    HRESULT QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                             UINT uFlags) override;
    HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO pici) override;
    HRESULT GetCommandString(UINT_PTR idCmd, UINT uType, UINT *pReserved, CHAR *pszName,
                             UINT cchMax) override;

  private:
    ~CSimpleShlExt();

    std::atomic<ULONG> m_refs{1};
    std::string m_fileName; // the first selected file, as the file manager named it
};

#endif
