/*
 * Owners of the provider layer's handles: each closes, frees or releases what it holds when it
 * goes out of scope, so that no failure path leaks a store, a certificate context, a chain, a
 * message, a provider, a key or a hash. An owner holds one reference; release() hands it back to
 * the caller and leaves the owner empty. Owners are not copied.
 *
 *   capi::StoreOwner root(CertOpenSystemStoreA(0, "Root"));
 *   capi::ProvOwner prov;   // CryptAcquireContextA(&prov.prov, ...)
 */
#ifndef WINCRYPT_CAPI_PTR_H
#define WINCRYPT_CAPI_PTR_H

#include "wincrypt.h"
#include "wincrypt_chain.h"
#include "wincrypt_msg.h"

namespace capi
{

/* A certificate store: CertCloseStore. */
struct StoreOwner {
    HCERTSTORE store = nullptr;
    StoreOwner() = default;
    explicit StoreOwner(HCERTSTORE s) : store(s) {}
    StoreOwner(const StoreOwner &) = delete;
    StoreOwner &operator=(const StoreOwner &) = delete;
    ~StoreOwner()
    {
        if (store != nullptr) {
            CertCloseStore(store, 0);
        }
    }
    HCERTSTORE release()
    {
        HCERTSTORE s = store;
        store = nullptr;
        return s;
    }
};

/* A certificate context: CertFreeCertificateContext. */
struct ContextOwner {
    PCCERT_CONTEXT context = nullptr;
    ContextOwner() = default;
    explicit ContextOwner(PCCERT_CONTEXT c) : context(c) {}
    ContextOwner(const ContextOwner &) = delete;
    ContextOwner &operator=(const ContextOwner &) = delete;
    ~ContextOwner()
    {
        if (context != nullptr) {
            CertFreeCertificateContext(context);
        }
    }
    PCCERT_CONTEXT release()
    {
        PCCERT_CONTEXT c = context;
        context = nullptr;
        return c;
    }
};

/* A certificate chain: CertFreeCertificateChain. */
struct ChainOwner {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ChainOwner() = default;
    explicit ChainOwner(PCCERT_CHAIN_CONTEXT c) : chain(c) {}
    ChainOwner(const ChainOwner &) = delete;
    ChainOwner &operator=(const ChainOwner &) = delete;
    ~ChainOwner()
    {
        if (chain != nullptr) {
            CertFreeCertificateChain(chain);
        }
    }
    PCCERT_CHAIN_CONTEXT release()
    {
        PCCERT_CHAIN_CONTEXT c = chain;
        chain = nullptr;
        return c;
    }
};

/* A message: CryptMsgClose. */
struct MsgOwner {
    HCRYPTMSG msg = nullptr;
    MsgOwner() = default;
    explicit MsgOwner(HCRYPTMSG m) : msg(m) {}
    MsgOwner(const MsgOwner &) = delete;
    MsgOwner &operator=(const MsgOwner &) = delete;
    ~MsgOwner()
    {
        if (msg != nullptr) {
            CryptMsgClose(msg);
        }
    }
    HCRYPTMSG release()
    {
        HCRYPTMSG m = msg;
        msg = nullptr;
        return m;
    }
};

/* A provider handle: CryptReleaseContext. */
struct ProvOwner {
    HCRYPTPROV prov = 0;
    ProvOwner() = default;
    explicit ProvOwner(HCRYPTPROV p) : prov(p) {}
    ProvOwner(const ProvOwner &) = delete;
    ProvOwner &operator=(const ProvOwner &) = delete;
    ~ProvOwner()
    {
        if (prov != 0) {
            CryptReleaseContext(prov, 0);
        }
    }
    HCRYPTPROV release()
    {
        HCRYPTPROV p = prov;
        prov = 0;
        return p;
    }
};

/* A key handle: CryptDestroyKey. */
struct KeyOwner {
    HCRYPTKEY key = 0;
    KeyOwner() = default;
    explicit KeyOwner(HCRYPTKEY k) : key(k) {}
    KeyOwner(const KeyOwner &) = delete;
    KeyOwner &operator=(const KeyOwner &) = delete;
    ~KeyOwner()
    {
        if (key != 0) {
            CryptDestroyKey(key);
        }
    }
    HCRYPTKEY release()
    {
        HCRYPTKEY k = key;
        key = 0;
        return k;
    }
};

/* A hash handle: CryptDestroyHash. */
struct HashOwner {
    HCRYPTHASH hash = 0;
    HashOwner() = default;
    explicit HashOwner(HCRYPTHASH h) : hash(h) {}
    HashOwner(const HashOwner &) = delete;
    HashOwner &operator=(const HashOwner &) = delete;
    ~HashOwner()
    {
        if (hash != 0) {
            CryptDestroyHash(hash);
        }
    }
    HCRYPTHASH release()
    {
        HCRYPTHASH h = hash;
        hash = 0;
        return h;
    }
};

} // namespace capi

#endif /* WINCRYPT_CAPI_PTR_H */
