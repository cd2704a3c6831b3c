/*
 * Implements the COM class object that creates CSimpleShlExt objects. The object holds a lock on
 * the module from construction to destruction, so the module is not unloaded while a factory is
 * alive. Its reference count is atomic, starts at 1 and deletes the object when it reaches 0.
 */
#include "class_factory.h"

#include "simple_shl_ext.h"

#include <new>

CSimpleShlExtFactory::CSimpleShlExtFactory()
{
    winshell_module_lock();
}

CSimpleShlExtFactory::~CSimpleShlExtFactory()
{
    winshell_module_unlock();
}

HRESULT CSimpleShlExtFactory::QueryInterface(REFIID riid, void **ppvObject)
{
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
        *ppvObject = static_cast<IClassFactory *>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG CSimpleShlExtFactory::AddRef()
{
    return ++m_refs;
}

ULONG CSimpleShlExtFactory::Release()
{
    // The count returned by the decrement is used because the object may already be deleted when
    // this returns.
    const ULONG left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CSimpleShlExtFactory::CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject)
{
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    *ppvObject = nullptr;
    if (pUnkOuter != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    auto *object = new (std::nothrow) CSimpleShlExt;
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->QueryInterface(riid, ppvObject);
    // Release is called whether or not QueryInterface succeeds, so a failed request leaves the
    // caller nothing to free.
    object->Release();
    return hr;
}

HRESULT CSimpleShlExtFactory::LockServer(BOOL fLock)
{
    if (fLock != FALSE) {
        winshell_module_lock();
    } else {
        winshell_module_unlock();
    }
    return S_OK;
}
