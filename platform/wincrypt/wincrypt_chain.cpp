// Certificate chains: the crypto library's verifier over the current user's stores, its findings
// recorded per certificate by a verify callback that lets the build go on, and reported as the
// Windows trust status bits. Like the real chain engine, it keeps what it has established about
// certificates: the chains whose signatures and key usages were found without fault.
#include "wincrypt_chain.h"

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

// The chains found faultless, process-wide. The same chains come back at every build of a
// signature (the signer's, its time-stamp authority's and the OCSP responders'), and each of their
// links is a GOST signature verification. What the library's signature-and-time step finds in a
// chain depends on the certificates' bytes (signatures, issuers' keys and key usages), on the
// verification flags and on the time; a chain is keyed by its certificates as encoded, in order,
// and is used only under the default flags and only when every certificate is valid at the
// build's time, so an entry never goes stale and needs no expiry. Only chains in which the step
// found no fault are kept: any other chain, and any chain not valid throughout at the time asked,
// goes through the library's own step. Trust, extensions, usages and names are checked by the rest
// of the verifier at every build.
class chain_memo
{
  public:
    chain_memo() = default;
    chain_memo(const chain_memo &) = delete;
    chain_memo &operator=(const chain_memo &) = delete;

    // Whether the chain was found faultless before; a found chain becomes the most recent.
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

    // Keeps a faultless chain, giving up the least recently used one beyond the capacity.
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

  private:
    // A few hundred chains: far more than the chains of one signature, each taking a few
    // kilobytes.
    static constexpr size_t capacity = 256;
    std::mutex mutex_;
    std::list<std::string> order_; // most recently used first; the index's keys view these strings
    std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
};

chain_memo &good_chains()
{
    static chain_memo memo;
    return memo;
}

// Flags that change what the step checks: chains verified under them are neither kept nor taken.
constexpr unsigned long kStepFlags =
    X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME;

// The memo's key of a chain: each certificate's length (8 bytes) and encoding, leaf first. False
// when one does not encode.
bool chain_key(STACK_OF(X509) * chain, std::string &key)
{
    key.clear();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        unsigned char *der = nullptr;
        const int len = i2d_X509(sk_X509_value(chain, i), &der);
        const kvt_mem_ptr<> owner(der);
        if (len <= 0) {
            ERR_clear_error();
            return false;
        }
        const uint64_t n = static_cast<uint64_t>(len);
        for (int shift = 56; shift >= 0; shift -= 8) {
            key.push_back(static_cast<char>((n >> shift) & 0xFF));
        }
        key.append(reinterpret_cast<const char *>(der), static_cast<size_t>(len));
    }
    return !key.empty();
}

// Whether every certificate of the chain is valid at the build's time (strictly inside its
// validity, with times that decode).
bool valid_throughout(X509_STORE_CTX *ctx, STACK_OF(X509) * chain)
{
    const X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
    time_t at = 0;
    time_t *when = nullptr;
    if ((X509_VERIFY_PARAM_get_flags(const_cast<X509_VERIFY_PARAM *>(param)) & X509_V_FLAG_USE_CHECK_TIME) !=
        0) {
        at = X509_VERIFY_PARAM_get_time(param);
        when = &at;
    }
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509 *x = sk_X509_value(chain, i);
        if (X509_cmp_time(X509_get0_notBefore(x), when) != -1 ||
            X509_cmp_time(X509_get0_notAfter(x), when) != 1) {
            return false;
        }
    }
    return true;
}

// The verifier's signature-and-time step: a chain found faultless before and valid throughout at
// the build's time passes as the library's step would pass it; any other chain goes through the
// library's step, and is kept when that step finds no fault.
int verify_step(X509_STORE_CTX *ctx)
{
    auto *state = static_cast<build_state *>(X509_STORE_CTX_get_app_data(ctx));
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    const int certs = chain != nullptr ? sk_X509_num(chain) : 0;
    std::string key;
    const bool keyed = certs > 0 &&
                       (X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx)) & kStepFlags) == 0 &&
                       chain_key(chain, key);
    if (keyed && good_chains().contains(key) && valid_throughout(ctx, chain)) {
        return 1;
    }
    const size_t faults_before = state->findings.size();
    const int ok = state->library_verify(ctx);
    if (ok == 1 && keyed && state->findings.size() == faults_before) {
        good_chains().remember(std::move(key));
    }
    return ok;
}

} // namespace

extern "C" {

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
    if (!wincrypt::crypto_ready()) {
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
    if (state.library_verify != nullptr) {
        X509_STORE_CTX_set_verify(ctx.get(), verify_step);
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
