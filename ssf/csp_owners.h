/*
 * Owners of the provider layer's handles for the toolkit's CryptoAPI services: each closes or
 * frees what it holds when it goes out of scope, so that no failure path leaks a store, a
 * certificate context, a chain or a message. Internal to the toolkit.
 */
#ifndef SSF_CSP_OWNERS_H
#define SSF_CSP_OWNERS_H

#include <wincrypt/wincrypt.h>
#include <wincrypt/wincrypt_chain.h>
#include <wincrypt/wincrypt_msg.h>

namespace ssf_csp
{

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
};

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

struct ChainOwner {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ChainOwner() = default;
    ChainOwner(const ChainOwner &) = delete;
    ChainOwner &operator=(const ChainOwner &) = delete;
    ~ChainOwner()
    {
        if (chain != nullptr) {
            CertFreeCertificateChain(chain);
        }
    }
};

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
};

} // namespace ssf_csp

#endif /* SSF_CSP_OWNERS_H */
