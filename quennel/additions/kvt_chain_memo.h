/*
 * The one memo of verified certificate chains, under both the provider layer's chain engine and
 * the toolkit's own chain checks.
 *
 * The rule. Of a chain verification by the crypto library, only its signature-and-validity step
 * (the context's verify step: each certificate's signature under its issuer's key, each
 * certificate's validity at the time) is remembered, and only when it found no fault. An entry is
 * keyed by the exact chain (its certificates as encoded, in order, leaf first), by the anchor set
 * in force (named by the installer: the "Root" store, an address book) and holds the chain's
 * validity span (the latest notBefore to the earliest notAfter). The step on the same chain under
 * the same anchor set at a time t with span.from <= t < span.until passes without being run; so
 * does the step on an upper part of a remembered chain (its certificates from some depth up to
 * the same anchor), whose links were checked with it. Nothing else is kept: a chain in which the
 * step failed or reported a fault (also to a verify callback that lets the verification go on), a
 * chain verified under flags that change the step (CHECK_SS_SIGNATURE, PARTIAL_CHAIN,
 * NO_CHECK_TIME), a chain whose certificates or times do not encode or decode. Everything else of
 * a verification (building, trust, extensions, purposes, names, policies, revocation) runs every
 * time; an entry never goes stale, since what it records depends on nothing but its key and the
 * time. A memo holds at most its capacity of chains (each upper part counts as one), giving up the
 * least recently used; a mutex guards it, so one memo may serve the whole process.
 *
 * Where a memo lives and for how long is its owner's business: the chain engine keeps one for the
 * process, the toolkit one for the process (address-book checks) and one per toolkit call.
 */
#ifndef KVT_CHAIN_MEMO_H
#define KVT_CHAIN_MEMO_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/kvt_ptr.h"

class KvtChainMemo
{
  public:
    explicit KvtChainMemo(size_t capacity);
    KvtChainMemo(const KvtChainMemo &) = delete;
    KvtChainMemo &operator=(const KvtChainMemo &) = delete;

    /*
     * anchor_set: the name of an anchor set made of the certificates given (in any order, each
     * once or more): the same certificates give the same name (a digest of their fingerprints),
     * others another. Empty when one does not encode.
     */
    static std::string anchor_set(const std::vector<X509 *> &anchors);

    /*
     * anchor_set_of: anchor_set, remembered for the last set of certificate objects named through
     * this memo (held until another set is named), so that an owner who hands the same objects at
     * every check (an address book kept between calls) digests them once.
     */
    std::string anchor_set_of(const std::vector<X509 *> &anchors);

    /*
     * verify: the signature-and-validity step for the context's chain under the anchor set: 1 when
     * the memo holds the chain for the context's time (*taken, when not NULL, is then set), else
     * what step (the library's own step when NULL) gives, the chain being kept when the step
     * passed without a fault.
     */
    int verify(X509_STORE_CTX *ctx, const std::string &anchors, X509_STORE_CTX_verify_fn step = nullptr,
               bool *taken = nullptr);

    /*
     * keep: records a chain (leaf first, anchor last) whose whole verification with the library's
     * default step passed elsewhere without a fault (another engine's build, say) under the anchor
     * set. The stack is only read.
     */
    void keep(const STACK_OF(X509) * chain, const std::string &anchors);

    /* holds: whether the memo holds the chain under the anchor set for the time at. */
    bool holds(const STACK_OF(X509) * chain, const std::string &anchors, int64_t at);

    /* clear: forgets every chain. */
    void clear();

    /*
     * install: the stores' contexts (install on a store, for the library's own verifiers that make
     * their contexts from it) or the one context (after X509_STORE_CTX_init) verify their chains'
     * signature-and-validity step through this memo under the anchor set. The memo must outlive
     * them; the installation dies with the store or context. false when memory runs out (the store
     * or context then keeps the library's step).
     */
    bool install(X509_STORE *store, const std::string &anchors);
    bool install(X509_STORE_CTX *ctx, const std::string &anchors);

    /* library_step: the crypto library's own signature-and-validity step. */
    static X509_STORE_CTX_verify_fn library_step();

  private:
    struct Span {
        int64_t from = 0;
        int64_t until = 0;
    };

    bool find(const std::string &key, int64_t at);
    void keep_chain(const STACK_OF(X509) * chain, const std::string &anchors);

    size_t capacity_;
    std::mutex mutex_;
    /* Most recently used first; the index's keys view these strings. */
    std::list<std::pair<std::string, Span>> order_;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, Span>>::iterator> index_;
    /* The last set named by anchor_set_of, referenced so that its objects cannot be freed and their
     * addresses reused by other certificates while the name is remembered. */
    std::vector<kvt_ptr<X509>> named_set_;
    std::string named_set_name_;
};

#endif /* KVT_CHAIN_MEMO_H */
