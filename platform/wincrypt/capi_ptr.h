/*
 * Owners of the provider layer's handles: each closes, frees or releases what it holds when it
 * goes out of scope, so that no failure path leaks a store, a certificate context, a chain, a
 * message, a provider, a key or a hash. An owner holds one reference; release() hands it back to
 * the caller and leaves the owner empty; reset() frees what it holds now (where the moment of
 * the free matters) and takes another handle or none. Owners are not copied.
 *
 *   capi::StoreOwner root(CertOpenSystemStoreA(0, "Root"));
 *   capi::StoreOwner mine(store, CERT_CLOSE_STORE_FORCE_FLAG);   // closed with these flags
 *   capi::ProvOwner prov;   // CryptAcquireContextA(&prov.prov, ...)
 */
#ifndef WINCRYPT_CAPI_PTR_H
#define WINCRYPT_CAPI_PTR_H

#include "wincrypt.h"
#include "wincrypt_chain.h"
#include "wincrypt_msg.h"

namespace capi
{

/* A certificate store: CertCloseStore with the flags given (none by default). */
struct StoreOwner {
    HCERTSTORE store = nullptr;
    DWORD flags = 0;
    StoreOwner() = default;
    explicit StoreOwner(HCERTSTORE h) : store(h) {}
    StoreOwner(HCERTSTORE s, DWORD close_flags) : store(s), flags(close_flags) {}
    StoreOwner(const StoreOwner &) = delete;
    StoreOwner &operator=(const StoreOwner &) = delete;
    ~StoreOwner() { reset(); }
    HCERTSTORE release()
    {
        HCERTSTORE h = store;
        store = nullptr;
        return h;
    }
    void reset(HCERTSTORE h = nullptr)
    {
        if (store != nullptr) {
            CertCloseStore(store, flags);
        }
        store = h;
    }
};

/* A certificate context: CertFreeCertificateContext. */
struct ContextOwner {
    PCCERT_CONTEXT context = nullptr;
    ContextOwner() = default;
    explicit ContextOwner(PCCERT_CONTEXT h) : context(h) {}
    ContextOwner(const ContextOwner &) = delete;
    ContextOwner &operator=(const ContextOwner &) = delete;
    ~ContextOwner() { reset(); }
    PCCERT_CONTEXT release()
    {
        PCCERT_CONTEXT h = context;
        context = nullptr;
        return h;
    }
    void reset(PCCERT_CONTEXT h = nullptr)
    {
        if (context != nullptr) {
            CertFreeCertificateContext(context);
        }
        context = h;
    }
};

/* A certificate chain: CertFreeCertificateChain. */
struct ChainOwner {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ChainOwner() = default;
    explicit ChainOwner(PCCERT_CHAIN_CONTEXT h) : chain(h) {}
    ChainOwner(const ChainOwner &) = delete;
    ChainOwner &operator=(const ChainOwner &) = delete;
    ~ChainOwner() { reset(); }
    PCCERT_CHAIN_CONTEXT release()
    {
        PCCERT_CHAIN_CONTEXT h = chain;
        chain = nullptr;
        return h;
    }
    void reset(PCCERT_CHAIN_CONTEXT h = nullptr)
    {
        if (chain != nullptr) {
            CertFreeCertificateChain(chain);
        }
        chain = h;
    }
};

/* A message: CryptMsgClose. */
struct MsgOwner {
    HCRYPTMSG msg = nullptr;
    MsgOwner() = default;
    explicit MsgOwner(HCRYPTMSG h) : msg(h) {}
    MsgOwner(const MsgOwner &) = delete;
    MsgOwner &operator=(const MsgOwner &) = delete;
    ~MsgOwner() { reset(); }
    HCRYPTMSG release()
    {
        HCRYPTMSG h = msg;
        msg = nullptr;
        return h;
    }
    void reset(HCRYPTMSG h = nullptr)
    {
        if (msg != nullptr) {
            CryptMsgClose(msg);
        }
        msg = h;
    }
};

/* A provider handle: CryptReleaseContext. */
struct ProvOwner {
    HCRYPTPROV prov = 0;
    ProvOwner() = default;
    explicit ProvOwner(HCRYPTPROV h) : prov(h) {}
    ProvOwner(const ProvOwner &) = delete;
    ProvOwner &operator=(const ProvOwner &) = delete;
    ~ProvOwner() { reset(); }
    HCRYPTPROV release()
    {
        HCRYPTPROV h = prov;
        prov = 0;
        return h;
    }
    void reset(HCRYPTPROV h = 0)
    {
        if (prov != 0) {
            CryptReleaseContext(prov, 0);
        }
        prov = h;
    }
};

/* A key handle: CryptDestroyKey. */
struct KeyOwner {
    HCRYPTKEY key = 0;
    KeyOwner() = default;
    explicit KeyOwner(HCRYPTKEY h) : key(h) {}
    KeyOwner(const KeyOwner &) = delete;
    KeyOwner &operator=(const KeyOwner &) = delete;
    ~KeyOwner() { reset(); }
    HCRYPTKEY release()
    {
        HCRYPTKEY h = key;
        key = 0;
        return h;
    }
    void reset(HCRYPTKEY h = 0)
    {
        if (key != 0) {
            CryptDestroyKey(key);
        }
        key = h;
    }
};

/* A hash handle: CryptDestroyHash. */
struct HashOwner {
    HCRYPTHASH hash = 0;
    HashOwner() = default;
    explicit HashOwner(HCRYPTHASH h) : hash(h) {}
    HashOwner(const HashOwner &) = delete;
    HashOwner &operator=(const HashOwner &) = delete;
    ~HashOwner() { reset(); }
    HCRYPTHASH release()
    {
        HCRYPTHASH h = hash;
        hash = 0;
        return h;
    }
    void reset(HCRYPTHASH h = 0)
    {
        if (hash != 0) {
            CryptDestroyHash(hash);
        }
        hash = h;
    }
};

} // namespace capi

#endif /* WINCRYPT_CAPI_PTR_H */
