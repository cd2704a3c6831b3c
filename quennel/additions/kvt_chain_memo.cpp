/*
 * The memo of verified certificate chains (see kvt_chain_memo.h): keys made of the anchor set's
 * name and the chain's encodings, validity spans, the step that consults the memo, and its
 * installation on stores and contexts through their ex-data.
 */
#include "kvt_chain_memo.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/kvt_ptr.h"

namespace
{

/* Flags that change what the step checks: chains verified under them are neither kept nor taken. */
constexpr unsigned long kStepFlags =
    X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME;

void append_length(std::string *out, size_t n)
{
    const auto v = static_cast<uint64_t>(n);
    for (int shift = 56; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

/* Each certificate's encoding, leaf first; false when one does not encode. */
bool encodings(const STACK_OF(X509) * chain, std::vector<std::string> *out)
{
    out->clear();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        unsigned char *der = nullptr;
        const int len = i2d_X509(sk_X509_value(chain, i), &der);
        const kvt_mem_ptr<> owner(der);
        if (len <= 0) {
            ERR_clear_error();
            return false;
        }
        out->emplace_back(reinterpret_cast<const char *>(der), static_cast<size_t>(len));
    }
    return !out->empty();
}

/* The key of the chain's part from depth `from` up to its anchor. */
std::string key_of(const std::string &anchors, const std::vector<std::string> &ders, size_t from)
{
    size_t size = 8 + anchors.size();
    for (size_t i = from; i < ders.size(); ++i) {
        size += 8 + ders[i].size();
    }
    std::string key;
    key.reserve(size);
    append_length(&key, anchors.size());
    key += anchors;
    for (size_t i = from; i < ders.size(); ++i) {
        append_length(&key, ders[i].size());
        key += ders[i];
    }
    return key;
}

bool seconds_of(const ASN1_TIME *t, int64_t *out)
{
    struct tm tm {
    };
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return false;
    }
    *out = static_cast<int64_t>(timegm(&tm));
    return true;
}

/* The time the context verifies at. */
int64_t time_of(X509_STORE_CTX *ctx)
{
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
    if ((X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) != 0) {
        return static_cast<int64_t>(X509_VERIFY_PARAM_get_time(param));
    }
    return static_cast<int64_t>(std::time(nullptr));
}

bool plain_step(X509_STORE_CTX *ctx)
{
    return (X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx)) & kStepFlags) == 0;
}

/* What the memo's step gives the verify callback while the library's step runs. */
struct FaultCount {
    X509_STORE_CTX_verify_cb callback = nullptr;
    unsigned long faults = 0;
};

int fault_index()
{
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int counting_callback(int ok, X509_STORE_CTX *ctx)
{
    auto *count = static_cast<FaultCount *>(X509_STORE_CTX_get_ex_data(ctx, fault_index()));
    if (count == nullptr) {
        return ok;
    }
    if (ok == 0) {
        ++count->faults;
    }
    return count->callback != nullptr ? count->callback(ok, ctx) : ok;
}

/* An installation: the memo and the anchor set's name, owned by the store's or context's ex-data. */
struct Installation {
    KvtChainMemo *memo;
    std::string anchors;
};

void free_installation(void * /*parent*/, void *ptr, CRYPTO_EX_DATA * /*ad*/, int /*idx*/, long /*argl*/,
                       void * /*argp*/)
{
    delete static_cast<Installation *>(ptr);
}

int store_index()
{
    static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, free_installation);
    return index;
}

int context_index()
{
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_installation);
    return index;
}

/* The step of installed stores and contexts: the context's installation, else its store's. */
int installed_step(X509_STORE_CTX *ctx)
{
    auto *installed = static_cast<Installation *>(X509_STORE_CTX_get_ex_data(ctx, context_index()));
    X509_STORE *store = X509_STORE_CTX_get0_store(ctx);
    if (installed == nullptr && store != nullptr) {
        installed = static_cast<Installation *>(X509_STORE_get_ex_data(store, store_index()));
    }
    const X509_STORE_CTX_verify_fn step = KvtChainMemo::library_step();
    if (installed == nullptr) {
        if (step == nullptr) {
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
            return 0;
        }
        return step(ctx);
    }
    return installed->memo->verify(ctx, installed->anchors, step);
}

} // namespace

KvtChainMemo::KvtChainMemo(size_t capacity) : capacity_(capacity) {}

std::string KvtChainMemo::anchor_set(const std::vector<X509 *> &anchors)
{
    std::vector<std::string> digests;
    digests.reserve(anchors.size());
    for (X509 *cert : anchors) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        /* X509_digest hands out the SHA-1 the library keeps once it has cached the certificate's
         * extensions, and otherwise encodes and digests the certificate afresh at every call: cache
         * them first (once per certificate object; the address book's are kept between calls). */
        if (cert == nullptr || X509_check_purpose(cert, -1, 0) != 1 ||
            X509_digest(cert, EVP_sha1(), md, &len) != 1) {
            ERR_clear_error();
            return std::string();
        }
        digests.emplace_back(reinterpret_cast<const char *>(md), len);
    }
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    /* The name is a digest of the sorted fingerprints: short whatever the number of anchors. */
    std::string all;
    for (const std::string &d : digests) {
        all += d;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(all.data(), all.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(md), len);
}

std::string KvtChainMemo::anchor_set_of(const std::vector<X509 *> &anchors)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool same = !named_set_.empty() && named_set_.size() == anchors.size() &&
                      std::equal(anchors.begin(), anchors.end(), named_set_.begin(),
                                 [](X509 *a, const kvt_ptr<X509> &b) { return a == b.get(); });
    if (same) {
        return named_set_name_;
    }
    std::string name = anchor_set(anchors);
    std::vector<kvt_ptr<X509>> held;
    held.reserve(anchors.size());
    for (X509 *cert : anchors) {
        if (cert == nullptr || X509_up_ref(cert) != 1) {
            named_set_.clear();
            named_set_name_.clear();
            return name;
        }
        held.emplace_back(cert);
    }
    named_set_ = std::move(held);
    named_set_name_ = name;
    return name;
}

X509_STORE_CTX_verify_fn KvtChainMemo::library_step()
{
    /* What a context of a store without a step of its own is given: the library does not export
     * its step by name. */
    static const X509_STORE_CTX_verify_fn step = [] {
        const kvt_ptr<X509_STORE> store(X509_STORE_new());
        const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1) {
            return static_cast<X509_STORE_CTX_verify_fn>(nullptr);
        }
        return X509_STORE_CTX_get_verify(ctx.get());
    }();
    return step;
}

bool KvtChainMemo::find(const std::string &key, int64_t at)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) {
        return false;
    }
    order_.splice(order_.begin(), order_, it->second);
    const Span &span = it->second->second;
    return span.from <= at && at < span.until;
}

bool KvtChainMemo::holds(const STACK_OF(X509) * chain, const std::string &anchors, int64_t at)
{
    std::vector<std::string> ders;
    return !anchors.empty() && encodings(chain, &ders) && find(key_of(anchors, ders, 0), at);
}

void KvtChainMemo::keep_chain(const STACK_OF(X509) * chain, const std::string &anchors)
{
    std::vector<std::string> ders;
    if (anchors.empty() || !encodings(chain, &ders)) {
        return;
    }
    /* The spans of the upper parts, from the anchor down: each part's is the last one narrowed by
     * its own leaf. */
    const size_t n = ders.size();
    std::vector<Span> spans(n);
    for (size_t i = n; i-- > 0;) {
        X509 *c = sk_X509_value(chain, static_cast<int>(i));
        int64_t not_before = 0;
        int64_t not_after = 0;
        if (!seconds_of(X509_get0_notBefore(c), &not_before) ||
            !seconds_of(X509_get0_notAfter(c), &not_after)) {
            ERR_clear_error();
            return;
        }
        spans[i].from = i + 1 < n ? std::max(spans[i + 1].from, not_before) : not_before;
        spans[i].until = i + 1 < n ? std::min(spans[i + 1].until, not_after) : not_after;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < n; ++i) {
        std::string key = key_of(anchors, ders, i);
        const auto it = index_.find(key);
        if (it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            continue;
        }
        order_.emplace_front(std::move(key), spans[i]);
        index_.emplace(order_.front().first, order_.begin());
        if (order_.size() > capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }
}

void KvtChainMemo::keep(const STACK_OF(X509) * chain, const std::string &anchors)
{
    if (chain != nullptr && sk_X509_num(chain) > 0) {
        keep_chain(chain, anchors);
    }
}

int KvtChainMemo::verify(X509_STORE_CTX *ctx, const std::string &anchors, X509_STORE_CTX_verify_fn step,
                         bool *taken)
{
    if (taken != nullptr) {
        *taken = false;
    }
    if (step == nullptr) {
        step = library_step();
    }
    if (step == nullptr) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    std::vector<std::string> ders;
    const bool keyed =
        !anchors.empty() && sk_X509_num(chain) > 0 && plain_step(ctx) && encodings(chain, &ders);
    if (keyed && find(key_of(anchors, ders, 0), time_of(ctx))) {
        if (taken != nullptr) {
            *taken = true;
        }
        return 1;
    }
    /* The library's step, with every fault it reports counted on the way to the callback. */
    FaultCount count;
    count.callback = X509_STORE_CTX_get_verify_cb(ctx);
    const bool counted = fault_index() >= 0 && X509_STORE_CTX_set_ex_data(ctx, fault_index(), &count) == 1;
    if (counted) {
        X509_STORE_CTX_set_verify_cb(ctx, counting_callback);
    }
    const int ok = step(ctx);
    if (counted) {
        X509_STORE_CTX_set_verify_cb(ctx, count.callback);
        X509_STORE_CTX_set_ex_data(ctx, fault_index(), nullptr);
    }
    if (ok == 1 && counted && count.faults == 0 && keyed) {
        keep_chain(chain, anchors);
    }
    return ok;
}

void KvtChainMemo::clear()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    order_.clear();
}

bool KvtChainMemo::install(X509_STORE *store, const std::string &anchors)
{
    const int index = store_index();
    if (store == nullptr || index < 0) {
        return false;
    }
    auto *installed = new Installation{this, anchors};
    auto *earlier = static_cast<Installation *>(X509_STORE_get_ex_data(store, index));
    if (X509_STORE_set_ex_data(store, index, installed) != 1) {
        delete installed;
        return false;
    }
    delete earlier;
    X509_STORE_set_verify(store, installed_step);
    return true;
}

bool KvtChainMemo::install(X509_STORE_CTX *ctx, const std::string &anchors)
{
    const int index = context_index();
    if (ctx == nullptr || index < 0) {
        return false;
    }
    auto *installed = new Installation{this, anchors};
    auto *earlier = static_cast<Installation *>(X509_STORE_CTX_get_ex_data(ctx, index));
    if (X509_STORE_CTX_set_ex_data(ctx, index, installed) != 1) {
        delete installed;
        return false;
    }
    delete earlier;
    X509_STORE_CTX_set_verify(ctx, installed_step);
    return true;
}
