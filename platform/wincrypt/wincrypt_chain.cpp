// Certificate chains: the crypto library's verifier over the current user's stores, its findings
// recorded per certificate by a verify callback that lets the build go on, and reported as the
// Windows trust status bits. Like the real chain engine, it keeps what it has established about
// certificates: the links whose signature was found good.
#include <wincrypt/wincrypt_chain.h>

#include "wincrypt_chain_test_hook.h"
#include "wincrypt_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <openssl/x509v3.h>

#include <dirent.h>

namespace
{

using wincrypt::fail;

// The chain context handed out: the public structure is the base, so that a PCCERT_CHAIN_CONTEXT
// converts back to its holder.
struct chain_holder : CERT_CHAIN_CONTEXT {
    uint32_t magic = 0;
    std::atomic<long> refs{1};
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simple_ptr = nullptr;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> element_ptrs;
};

constexpr uint32_t chain_magic = 0x4348414e; // "CHAN"

chain_holder *holder_from(PCCERT_CHAIN_CONTEXT p)
{
    if (p == nullptr) {
        return nullptr;
    }
    auto *h = static_cast<chain_holder *>(const_cast<CERT_CHAIN_CONTEXT *>(p));
    return h->magic == chain_magic ? h : nullptr;
}

void holder_free(chain_holder *h)
{
    for (const CERT_CHAIN_ELEMENT &e : h->elements) {
        CertFreeCertificateContext(e.pCertContext);
    }
    h->magic = 0;
    delete h;
}

// A verifier finding: the error and the depth (0 the certificate itself) it was found at.
struct finding {
    int error;
    int depth;
};

// What one chain build keeps beside the library's verifier.
struct build_state {
    std::vector<finding> findings;
    X509_STORE_CTX_verify_fn library_verify = nullptr; // the library's own signature and time step
};

int record_finding(int ok, X509_STORE_CTX *ctx)
{
    if (ok == 0) {
        auto *state = static_cast<build_state *>(X509_STORE_CTX_get_app_data(ctx));
        state->findings.push_back({X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx)});
    }
    // Go on building and checking: every fault is reported, none stops the chain.
    return 1;
}

DWORD trust_error_bits(int error)
{
    switch (error) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        return CERT_TRUST_INVALID_EXTENSION;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
        return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
    case X509_V_ERR_PERMITTED_VIOLATION:
        return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION:
        return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
        return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    default:
        // Signature faults and anything else the verifier refuses: never report such a chain as
        // good.
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
}

// The certificates of one system store, referenced for the time of a chain build.
class store_certs
{
  public:
    store_certs() = default;
    store_certs(const store_certs &) = delete;
    store_certs &operator=(const store_certs &) = delete;
    ~store_certs()
    {
        for (PCCERT_CONTEXT c : certs_) {
            CertFreeCertificateContext(c);
        }
    }

    // Adds every certificate of the store.
    void add_store(HCERTSTORE store)
    {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
            certs_.push_back(CertDuplicateCertificateContext(c));
        }
    }

    // Adds the certificates of the current user's system store name.
    bool add_system_store(const char *name);

    void add(PCCERT_CONTEXT c) { certs_.push_back(CertDuplicateCertificateContext(c)); }

    const std::vector<PCCERT_CONTEXT> &certs() const { return certs_; }

  private:
    std::vector<PCCERT_CONTEXT> certs_;
};

// The certificates of the system stores, kept between chain builds: a chain is built often and
// reading a store means reading and decoding each of its files. A store's certificate files are
// named by sequence number and SHA-1, so the list of names says exactly which certificates it
// holds; a cached store is read again as soon as that list differs.
struct cached_store {
    std::vector<std::string> listing;
    std::vector<PCCERT_CONTEXT> certs; // references of the cache
};

// The cache, by folder; its references are given back when the process ends.
struct store_cache_t {
    std::mutex mutex;
    std::map<std::string, cached_store> stores;
    store_cache_t() = default;
    store_cache_t(const store_cache_t &) = delete;
    store_cache_t &operator=(const store_cache_t &) = delete;
    ~store_cache_t()
    {
        for (auto &entry : stores) {
            for (PCCERT_CONTEXT c : entry.second.certs) {
                CertFreeCertificateContext(c);
            }
        }
    }
};

store_cache_t &store_cache()
{
    static store_cache_t cache;
    return cache;
}

std::vector<std::string> certificate_files(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const struct dirent *e = readdir(d)) {
        const size_t n = std::strlen(e->d_name);
        if (n > 4 && std::strcmp(e->d_name + n - 4, ".der") == 0) {
            names.emplace_back(e->d_name, n);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool store_certs::add_system_store(const char *name)
{
    std::string folder;
    const std::string root = wincrypt::data_root();
    if (root.empty() || !wincrypt::store_folder_name(name, folder)) {
        return false;
    }
    const std::string dir = root + "/stores/" + folder;
    // The listing is taken before the store is read: a certificate added in between shows at the
    // next build as a changed listing.
    std::vector<std::string> listing = certificate_files(dir);
    store_cache_t &cache = store_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cached_store &cached = cache.stores[dir];
    if (cached.listing != listing || (listing.empty() && cached.certs.empty())) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, name);
        if (store == nullptr) {
            return false;
        }
        for (PCCERT_CONTEXT c : cached.certs) {
            CertFreeCertificateContext(c);
        }
        cached.certs.clear();
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
            cached.certs.push_back(CertDuplicateCertificateContext(c));
        }
        CertCloseStore(store, 0);
        cached.listing = std::move(listing);
    }
    for (PCCERT_CONTEXT c : cached.certs) {
        add(c);
    }
    return true;
}

bool has_usage(X509 *x, const CERT_USAGE_MATCH &match)
{
    if (match.Usage.cUsageIdentifier == 0 || match.Usage.rgpszUsageIdentifier == nullptr) {
        return true;
    }
    kvt_ptr<EXTENDED_KEY_USAGE> eku(
        static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
    if (!eku) {
        // No extended key usage: good for every usage.
        return true;
    }
    size_t found = 0;
    for (DWORD i = 0; i < match.Usage.cUsageIdentifier; ++i) {
        const char *want = match.Usage.rgpszUsageIdentifier[i];
        kvt_ptr<ASN1_OBJECT> obj(want != nullptr ? OBJ_txt2obj(want, 1) : nullptr);
        for (int k = 0; obj && k < sk_ASN1_OBJECT_num(eku.get()); ++k) {
            const ASN1_OBJECT *have = sk_ASN1_OBJECT_value(eku.get(), k);
            if (OBJ_cmp(have, obj.get()) == 0 || OBJ_obj2nid(have) == NID_anyExtendedKeyUsage) {
                ++found;
                break;
            }
        }
    }
    return match.dwType == USAGE_MATCH_TYPE_OR ? found > 0 : found == match.Usage.cUsageIdentifier;
}

// Information bits of a certificate whose issuer (maybe itself) was found.
DWORD issuer_info_bits(X509 *subject)
{
    const ASN1_OCTET_STRING *akid = X509_get0_authority_key_id(subject);
    return (akid != nullptr ? CERT_TRUST_HAS_KEY_MATCH_ISSUER : CERT_TRUST_HAS_NAME_MATCH_ISSUER) |
           CERT_TRUST_HAS_PREFERRED_ISSUER;
}

// The links found good, process-wide: a certificate's signature checked under an issuer's public
// key. The same links come back in chain after chain (a signer's, its time-stamp authority's and
// the OCSP responders' chains share their CA and root), and each check is a GOST signature
// verification. A link is keyed by the exact bytes that decide the check: the whole certificate
// as encoded (its signed part, signature algorithm and signature) and the issuer's public key as
// encoded with its parameters. The outcome is a function of these bytes alone, so an entry never
// goes stale and needs no expiry; only good outcomes are kept, so a refusal is always checked
// again. Validity times, trust, extensions and usages are not signatures and are checked at every
// build.
class link_memo
{
  public:
    link_memo() = default;
    link_memo(const link_memo &) = delete;
    link_memo &operator=(const link_memo &) = delete;

    // Whether the link was found good before; a found link becomes the most recent.
    bool contains(const std::string &key)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) {
            return false;
        }
        order_.splice(order_.begin(), order_, it->second);
        return true;
    }

    // Keeps a link found good, giving up the least recently used one beyond the capacity.
    void remember(std::string key)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (index_.count(key) != 0) {
            return;
        }
        order_.push_front(std::move(key));
        index_.emplace(order_.front(), order_.begin());
        if (order_.size() > capacity) {
            index_.erase(order_.back());
            order_.pop_back();
        }
    }

    void clear()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        index_.clear();
        order_.clear();
    }

  private:
    // A few hundred links: far more than the chains of one signature, a certificate and its key
    // taking about a kilobyte each.
    static constexpr size_t capacity = 256;
    std::mutex mutex_;
    std::list<std::string> order_; // most recently used first; the index's keys view these strings
    std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
};

link_memo &good_links()
{
    static link_memo memo;
    return memo;
}

// The test hook's switch and counts.
std::atomic<bool> links_remembered{true};
std::atomic<unsigned long> links_checked{0};
std::atomic<unsigned long> links_taken{0};

// The memo's key of a link: the certificate's length (8 bytes), the certificate and the issuer's
// public key, all as encoded. The key encoded is the one the check uses, with any parameters it
// took from its own issuer. False when either does not encode.
bool link_key(X509 *subject, EVP_PKEY *issuer_key, std::string &key)
{
    unsigned char *cert = nullptr;
    const int cert_len = i2d_X509(subject, &cert);
    const kvt_mem_ptr<> cert_owner(cert);
    unsigned char *pub = nullptr;
    const int pub_len = i2d_PUBKEY(issuer_key, &pub);
    const kvt_mem_ptr<> pub_owner(pub);
    if (cert_len <= 0 || pub_len <= 0) {
        ERR_clear_error();
        return false;
    }
    const uint64_t n = static_cast<uint64_t>(cert_len);
    key.clear();
    key.reserve(8 + static_cast<size_t>(cert_len) + static_cast<size_t>(pub_len));
    for (int shift = 56; shift >= 0; shift -= 8) {
        key.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    key.append(reinterpret_cast<const char *>(cert), static_cast<size_t>(cert_len));
    key.append(reinterpret_cast<const char *>(pub), static_cast<size_t>(pub_len));
    return true;
}

// Whether subject's signature verifies under issuer_key, from the memo when the link was found
// good before.
bool signature_good(X509 *subject, EVP_PKEY *issuer_key)
{
    std::string key;
    const bool keyed = link_key(subject, issuer_key, key);
    if (keyed && good_links().contains(key)) {
        links_taken.fetch_add(1);
        return true;
    }
    links_checked.fetch_add(1);
    if (X509_verify(subject, issuer_key) <= 0) {
        return false;
    }
    if (keyed) {
        good_links().remember(std::move(key));
    }
    return true;
}

// Reports a fault to the build's verify callback as the library does: at depth, on x.
bool report(X509_STORE_CTX *ctx, X509 *x, int depth, int error)
{
    X509_STORE_CTX_set_error_depth(ctx, depth);
    X509_STORE_CTX_set_current_cert(ctx, x);
    X509_STORE_CTX_set_error(ctx, error);
    return X509_STORE_CTX_get_verify_cb(ctx)(0, ctx) != 0;
}

// The validity check of x at depth against the build's time, as the library makes it.
bool check_time(X509_STORE_CTX *ctx, X509 *x, int depth)
{
    const X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    time_t at = 0;
    time_t *when = nullptr;
    if ((flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
        at = X509_VERIFY_PARAM_get_time(param);
        when = &at;
    } else if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
        return true;
    }
    int i = X509_cmp_time(X509_get0_notBefore(x), when);
    if (i == 0 && !report(ctx, x, depth, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD)) {
        return false;
    }
    if (i > 0 && !report(ctx, x, depth, X509_V_ERR_CERT_NOT_YET_VALID)) {
        return false;
    }
    i = X509_cmp_time(X509_get0_notAfter(x), when);
    if (i == 0 && !report(ctx, x, depth, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD)) {
        return false;
    }
    if (i < 0 && !report(ctx, x, depth, X509_V_ERR_CERT_HAS_EXPIRED)) {
        return false;
    }
    return true;
}

// The signature and time step of the verifier, made as the library's own step makes it (same
// links, same faults at the same depths, same callbacks), but with each signature through the
// memo. A chain with a proxy certificate goes to the library's step.
int verify_links(X509_STORE_CTX *ctx)
{
    const auto *state = static_cast<const build_state *>(X509_STORE_CTX_get_app_data(ctx));
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    int n = chain != nullptr ? sk_X509_num(chain) - 1 : -1;
    for (int i = 0; i <= n; ++i) {
        if ((X509_get_extension_flags(sk_X509_value(chain, i)) & EXFLAG_PROXY) != 0) {
            n = -1;
        }
    }
    if (n < 0) {
        return state->library_verify(ctx);
    }
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx));
    X509 *xi = sk_X509_value(chain, n);
    X509 *xs = xi;
    X509_STORE_CTX_set_error_depth(ctx, n);
    // A top certificate that is not self-issued (its issuer was not found) only serves as the
    // issuer of the one below: its own signature cannot be checked and, as in the library's step,
    // its validity is not judged here.
    if (X509_STORE_CTX_get_check_issued(ctx)(ctx, xi, xi) == 0 && (flags & X509_V_FLAG_PARTIAL_CHAIN) == 0) {
        if (n > 0) {
            --n;
            X509_STORE_CTX_set_error_depth(ctx, n);
            xs = sk_X509_value(chain, n);
        } else if (!report(ctx, xi, 0, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE)) {
            return 0;
        }
    }
    while (n >= 0) {
        const uint32_t issuer_flags = X509_get_extension_flags(xi);
        // A self-signed certificate's own signature proves nothing and is checked only on request.
        if (xs != xi || ((flags & X509_V_FLAG_CHECK_SS_SIGNATURE) != 0 && (issuer_flags & EXFLAG_SS) != 0)) {
            const int issuer_depth = n + (xs == xi ? 0 : 1);
            // An issuer whose key usage forbids certificate signing (a self-issued end certificate
            // aside) is at fault, whatever its signature.
            const bool self_issued_end = xs == xi && (issuer_flags & EXFLAG_CA) == 0;
            if (!self_issued_end && (issuer_flags & EXFLAG_KUSAGE) != 0 &&
                (X509_get_key_usage(xi) & KU_KEY_CERT_SIGN) == 0 &&
                !report(ctx, xi, issuer_depth, X509_V_ERR_KEYUSAGE_NO_CERTSIGN)) {
                return 0;
            }
            EVP_PKEY *issuer_key = X509_get0_pubkey(xi);
            if (issuer_key == nullptr) {
                if (!report(ctx, xi, issuer_depth, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY)) {
                    return 0;
                }
            } else if (!signature_good(xs, issuer_key) &&
                       !report(ctx, xs, n, X509_V_ERR_CERT_SIGNATURE_FAILURE)) {
                return 0;
            }
        }
        if (!check_time(ctx, xs, n)) {
            return 0;
        }
        // Success at this depth; an earlier fault stays.
        X509_STORE_CTX_set_current_cert(ctx, xs);
        X509_STORE_CTX_set_error_depth(ctx, n);
        if (X509_STORE_CTX_get_verify_cb(ctx)(1, ctx) == 0) {
            return 0;
        }
        if (--n >= 0) {
            xi = xs;
            xs = sk_X509_value(chain, n);
        }
    }
    return 1;
}

} // namespace

extern "C" {

void wincrypt_test_chain_links_reset(int remember)
{
    good_links().clear();
    links_checked.store(0);
    links_taken.store(0);
    links_remembered.store(remember != 0);
}

void wincrypt_test_chain_links(unsigned long *checked, unsigned long *remembered)
{
    if (checked != nullptr) {
        *checked = links_checked.load();
    }
    if (remembered != nullptr) {
        *remembered = links_taken.load();
    }
}

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                             LPVOID pvReserved, PCCERT_CHAIN_CONTEXT *ppChainContext)
{
    (void)pvReserved;
    if (ppChainContext != nullptr) {
        *ppChainContext = nullptr;
    }
    X509 *leaf = wincrypt::cert_x509(pCertContext);
    if (hChainEngine != HCCE_CURRENT_USER || leaf == nullptr || ppChainContext == nullptr) {
        return fail(E_INVALIDARG);
    }
    if (!wincrypt::crypto_init()) {
        return fail(NTE_FAIL);
    }

    // Trust anchors only from "Root"; issuers from "CA", "My" and "Root", and the caller's store.
    store_certs roots;
    store_certs issuers;
    if (!roots.add_system_store("Root") || !issuers.add_system_store("CA") ||
        !issuers.add_system_store("My")) {
        return FALSE;
    }
    if (hAdditionalStore != nullptr) {
        issuers.add_store(hAdditionalStore);
    }
    std::map<const X509 *, PCCERT_CONTEXT> context_of;
    kvt_ptr<X509_STORE> trusted(X509_STORE_new());
    kvt_ptr<STACK_OF(X509)> untrusted(sk_X509_new_null());
    if (!trusted || !untrusted) {
        return fail(E_OUTOFMEMORY);
    }
    for (PCCERT_CONTEXT c : roots.certs()) {
        X509 *x = wincrypt::cert_x509(c);
        context_of.emplace(x, c);
        if (X509_STORE_add_cert(trusted.get(), x) != 1) {
            ERR_clear_error(); // the same certificate twice
        }
    }
    for (PCCERT_CONTEXT c : issuers.certs()) {
        X509 *x = wincrypt::cert_x509(c);
        context_of.emplace(x, c);
        if (!X509_up_ref(x) || !sk_X509_push(untrusted.get(), x)) {
            return fail(E_OUTOFMEMORY);
        }
    }

    build_state state;
    const std::vector<finding> &findings = state.findings;
    kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), trusted.get(), leaf, untrusted.get()) != 1) {
        return fail(E_OUTOFMEMORY);
    }
    X509_STORE_CTX_set_app_data(ctx.get(), &state);
    X509_STORE_CTX_set_verify_cb(ctx.get(), record_finding);
    state.library_verify = X509_STORE_CTX_get_verify(ctx.get());
    if (links_remembered.load() && state.library_verify != nullptr) {
        X509_STORE_CTX_set_verify(ctx.get(), verify_links);
    }
    if (pTime != nullptr) {
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(wincrypt::unix_from_filetime(*pTime)));
    }
    // The outcome is in the findings: a failing build still leaves the chain it got to.
    X509_verify_cert(ctx.get());
    ERR_clear_error();
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int n = chain != nullptr ? sk_X509_num(chain) : 0;
    if (n <= 0) {
        return fail(CERT_E_CHAINING);
    }

    auto *h = new chain_holder();
    h->magic = chain_magic;
    h->elements.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        X509 *x = sk_X509_value(chain, i);
        CERT_CHAIN_ELEMENT &e = h->elements[static_cast<size_t>(i)];
        e.cbSize = sizeof(CERT_CHAIN_ELEMENT);
        const auto it = context_of.find(x);
        if (i == 0) {
            e.pCertContext = CertDuplicateCertificateContext(pCertContext);
        } else if (it != context_of.end()) {
            e.pCertContext = CertDuplicateCertificateContext(it->second);
        } else {
            unsigned char *raw = nullptr;
            const int len = i2d_X509(x, &raw);
            const kvt_mem_ptr<> der(raw);
            e.pCertContext = len > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                                    der.get(), static_cast<DWORD>(len))
                                     : nullptr;
            if (e.pCertContext == nullptr) {
                h->elements.resize(static_cast<size_t>(i));
                holder_free(h);
                return fail(E_OUTOFMEMORY);
            }
        }
        if (i + 1 < n) {
            e.TrustStatus.dwInfoStatus = issuer_info_bits(x);
            // Validity nested in the issuer's.
            X509 *issuer = sk_X509_value(chain, i + 1);
            if (ASN1_TIME_compare(X509_get0_notBefore(x), X509_get0_notBefore(issuer)) < 0 ||
                ASN1_TIME_compare(X509_get0_notAfter(x), X509_get0_notAfter(issuer)) > 0) {
                e.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_TIME_NESTED;
            }
        } else if ((X509_get_extension_flags(x) & EXFLAG_SS) != 0) {
            e.TrustStatus.dwInfoStatus = issuer_info_bits(x) | CERT_TRUST_IS_SELF_SIGNED;
        }
    }
    for (const finding &f : findings) {
        const int depth = f.depth >= 0 && f.depth < n ? f.depth : n - 1;
        DWORD bits = trust_error_bits(f.error);
        // The verifier takes a CA whose key usage forbids certificate signing for no CA at all; its
        // basic constraints are right, its usage is not.
        X509 *x = sk_X509_value(chain, depth);
        const uint32_t ext = X509_get_extension_flags(x);
        if (f.error == X509_V_ERR_INVALID_CA && (ext & EXFLAG_CA) != 0 && (ext & EXFLAG_KUSAGE) != 0 &&
            (X509_get_key_usage(x) & KU_KEY_CERT_SIGN) == 0) {
            bits = CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        }
        h->elements[static_cast<size_t>(depth)].TrustStatus.dwErrorStatus |= bits;
    }
    if (pChainPara != nullptr && !has_usage(leaf, pChainPara->RequestedUsage)) {
        h->elements[0].TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }
    // Revocation is not checked here: say so for every certificate the caller asked about.
    const DWORD revocation =
        dwFlags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                   CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    if (revocation != 0) {
        const bool top_is_root =
            (h->elements.back().TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
        const size_t upto = revocation == CERT_CHAIN_REVOCATION_CHECK_END_CERT ? 1
                            : (top_is_root && (revocation & CERT_CHAIN_REVOCATION_CHECK_CHAIN) == 0)
                                ? h->elements.size() - 1
                                : h->elements.size();
        for (size_t i = 0; i < std::max<size_t>(upto, 1); ++i) {
            h->elements[i].TrustStatus.dwErrorStatus |=
                CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
        }
    }

    h->element_ptrs.reserve(h->elements.size());
    for (CERT_CHAIN_ELEMENT &e : h->elements) {
        h->element_ptrs.push_back(&e);
        h->simple.TrustStatus.dwErrorStatus |= e.TrustStatus.dwErrorStatus;
    }
    h->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    h->simple.TrustStatus.dwInfoStatus = h->elements[0].TrustStatus.dwInfoStatus & ~CERT_TRUST_IS_SELF_SIGNED;
    if (n == 1) {
        h->simple.TrustStatus.dwInfoStatus = h->elements[0].TrustStatus.dwInfoStatus;
    }
    h->simple.cElement = static_cast<DWORD>(n);
    h->simple.rgpElement = h->element_ptrs.data();
    h->simple_ptr = &h->simple;
    h->cbSize = sizeof(CERT_CHAIN_CONTEXT);
    h->TrustStatus = h->simple.TrustStatus;
    h->cChain = 1;
    h->rgpChain = &h->simple_ptr;
    *ppChainContext = h;
    return TRUE;
}

PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    chain_holder *h = holder_from(pChainContext);
    if (h == nullptr) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    h->refs.fetch_add(1);
    return pChainContext;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    chain_holder *h = holder_from(pChainContext);
    if (h != nullptr && h->refs.fetch_sub(1) == 1) {
        holder_free(h);
    }
}

} // extern "C"
