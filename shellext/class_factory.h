// CSimpleShlExtFactory: the class object of CSimpleShlExt that DllGetClassObject hands out.
#ifndef SHELLEXT_CLASS_FACTORY_H
#define SHELLEXT_CLASS_FACTORY_H

#include "winshell/winshell.h"

#include <atomic>

class CSimpleShlExtFactory final : public IClassFactory
{
  public:
    // A new factory holds one reference (its creator's) and, while it lives, a lock on the module.
    CSimpleShlExtFactory();
    CSimpleShlExtFactory(const CSimpleShlExtFactory &) = delete;
    CSimpleShlExtFactory &operator=(const CSimpleShlExtFactory &) = delete;

    HRESULT QueryInterface(REFIID riid, void **ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // CreateInstance makes a CSimpleShlExt and asks it for riid: CLASS_E_NOAGGREGATION with an outer
    // unknown, E_NOINTERFACE (and no object) for an interface it does not have.
    HRESULT CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) override;
    // LockServer counts a lock on the module up (TRUE) or down (FALSE).
    HRESULT LockServer(BOOL fLock) override;

  private:
    ~CSimpleShlExtFactory();

    std::atomic<ULONG> m_refs{1};
};

#endif
