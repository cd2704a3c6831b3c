// Certificate chains: the crypto library's verifier over the current user's stores, its findings
// recorded per certificate by a verify callback that lets the build go on, and reported as the
// Windows trust status bits. Like the real chain engine, it keeps what it has established about
// certificates: the chains whose signatures and key usages were found without fault.
#include "wincrypt_chain.h"

#include "wincrypt_internal.h"

#include "kvt_chain_memo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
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
    std::string anchors;                               // the memo's name of the "Root" anchors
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

    // Adds the certificates of the current user's system store name; *anchors (when not NULL)
    // receives the memo's name of them as an anchor set, kept with the store's reading.
    bool add_system_store(const char *name, std::string *anchors = nullptr);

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
    bool named = false;                // whether anchors holds the memo's name of these certificates
    std::string anchors;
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

bool store_certs::add_system_store(const char *name, std::string *anchors)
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
        cached.named = false;
    }
    for (PCCERT_CONTEXT c : cached.certs) {
        add(c);
    }
    if (anchors != nullptr) {
        if (!cached.named) {
            std::vector<X509 *> x509s;
            for (PCCERT_CONTEXT c : cached.certs) {
                x509s.push_back(wincrypt::cert_x509(c));
            }
            cached.anchors = KvtChainMemo::anchor_set(x509s);
            cached.named = true;
        }
        *anchors = cached.anchors;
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

// The chains found faultless, process-wide: the one memo of verified chains (kvt_chain_memo.h)
// under the "Root" store's anchors. The same chains come back at every build of a signature (the
// signer's, its time-stamp authority's and the OCSP responders'), and each of their links is a GOST
// signature verification. Trust, extensions, usages and names are checked by the rest of the
// verifier at every build.
KvtChainMemo &good_chains()
{
    // A few hundred chains: far more than the chains of one signature, each taking a few
    // kilobytes.
    static KvtChainMemo memo(256);
    return memo;
}

// The verifier's signature-and-time step: the memo's, over the library's own step.
int verify_step(X509_STORE_CTX *ctx)
{
    auto *state = static_cast<build_state *>(X509_STORE_CTX_get_app_data(ctx));
    return good_chains().verify(ctx, state->anchors, state->library_verify);
}

// What one build verifies with: the anchors (only from "Root"), the issuers (from "CA", "My" and
// "Root", and the caller's store), and the store context of each certificate.
struct build_inputs {
    store_certs roots;
    std::string anchors; // the memo's name of the roots
    store_certs issuers;
    std::map<const X509 *, PCCERT_CONTEXT> context_of;
    kvt_ptr<X509_STORE> trusted;
    kvt_ptr<STACK_OF(X509)> untrusted;
};

// Gathers the inputs of a build; FALSE with the last error set when a store cannot be read or
// memory runs out.
BOOL gather_inputs(HCERTSTORE additional, build_inputs &in)
{
    if (!in.roots.add_system_store("Root", &in.anchors) || !in.issuers.add_system_store("CA") ||
        !in.issuers.add_system_store("My")) {
        return FALSE;
    }
    if (additional != nullptr) {
        in.issuers.add_store(additional);
    }
    in.trusted.reset(X509_STORE_new());
    in.untrusted.reset(sk_X509_new_null());
    if (!in.trusted || !in.untrusted) {
        return fail(E_OUTOFMEMORY);
    }
    for (PCCERT_CONTEXT c : in.roots.certs()) {
        X509 *x = wincrypt::cert_x509(c);
        in.context_of.emplace(x, c);
        if (X509_STORE_add_cert(in.trusted.get(), x) != 1) {
            ERR_clear_error(); // the same certificate twice
        }
    }
    for (PCCERT_CONTEXT c : in.issuers.certs()) {
        X509 *x = wincrypt::cert_x509(c);
        in.context_of.emplace(x, c);
        if (!X509_up_ref(x) || !sk_X509_push(in.untrusted.get(), x)) {
            return fail(E_OUTOFMEMORY);
        }
    }
    return TRUE;
}

// Runs the library's verifier on the leaf, every fault recorded in the state; the chain it got to
// (also when it failed) stays in the context. NULL when no context could be made.
kvt_ptr<X509_STORE_CTX> run_verifier(build_inputs &in, X509 *leaf, LPFILETIME when, build_state &state)
{
    kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), in.trusted.get(), leaf, in.untrusted.get()) != 1) {
        return nullptr;
    }
    X509_STORE_CTX_set_app_data(ctx.get(), &state);
    X509_STORE_CTX_set_verify_cb(ctx.get(), record_finding);
    state.library_verify = X509_STORE_CTX_get_verify(ctx.get());
    if (state.library_verify != nullptr) {
        state.anchors = in.anchors;
        X509_STORE_CTX_set_verify(ctx.get(), verify_step);
    }
    if (when != nullptr) {
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(wincrypt::unix_from_filetime(*when)));
    }
    // The outcome is in the findings: a failing build still leaves the chain it got to.
    X509_verify_cert(ctx.get());
    ERR_clear_error();
    return ctx;
}

// A chain context with one element per certificate of the chain (the caller's context first, the
// stores' contexts where they hold the certificate) and their information and time-nesting bits;
// NULL when memory runs out.
chain_holder *new_holder(STACK_OF(X509) * chain, PCCERT_CONTEXT asked,
                         const std::map<const X509 *, PCCERT_CONTEXT> &context_of)
{
    const int n = sk_X509_num(chain);
    auto *h = new chain_holder();
    h->magic = chain_magic;
    h->elements.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        X509 *x = sk_X509_value(chain, i);
        CERT_CHAIN_ELEMENT &e = h->elements[static_cast<size_t>(i)];
        e.cbSize = sizeof(CERT_CHAIN_ELEMENT);
        const auto it = context_of.find(x);
        if (i == 0) {
            e.pCertContext = CertDuplicateCertificateContext(asked);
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
                return nullptr;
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
    return h;
}

// The error bits of the verifier's findings, each on the element it was found at.
void mark_findings(chain_holder *h, STACK_OF(X509) * chain, const std::vector<finding> &findings)
{
    const int n = static_cast<int>(h->elements.size());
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
}

// Revocation is not checked here: say so for every certificate the caller asked about.
void mark_revocation_unknown(chain_holder *h, DWORD flags)
{
    const DWORD revocation =
        flags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    if (revocation == 0) {
        return;
    }
    const bool top_is_root = (h->elements.back().TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
    const size_t upto = revocation == CERT_CHAIN_REVOCATION_CHECK_END_CERT ? 1
                        : (top_is_root && (revocation & CERT_CHAIN_REVOCATION_CHECK_CHAIN) == 0)
                            ? h->elements.size() - 1
                            : h->elements.size();
    for (size_t i = 0; i < std::max<size_t>(upto, 1); ++i) {
        h->elements[i].TrustStatus.dwErrorStatus |=
            CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    }
}

// The simple chain and the chain context over the elements, with their summed status.
void finish_holder(chain_holder *h)
{
    h->element_ptrs.reserve(h->elements.size());
    for (CERT_CHAIN_ELEMENT &e : h->elements) {
        h->element_ptrs.push_back(&e);
        h->simple.TrustStatus.dwErrorStatus |= e.TrustStatus.dwErrorStatus;
    }
    h->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    h->simple.TrustStatus.dwInfoStatus = h->elements[0].TrustStatus.dwInfoStatus & ~CERT_TRUST_IS_SELF_SIGNED;
    if (h->elements.size() == 1) {
        h->simple.TrustStatus.dwInfoStatus = h->elements[0].TrustStatus.dwInfoStatus;
    }
    h->simple.cElement = static_cast<DWORD>(h->elements.size());
    h->simple.rgpElement = h->element_ptrs.data();
    h->simple_ptr = &h->simple;
    h->cbSize = sizeof(CERT_CHAIN_CONTEXT);
    h->TrustStatus = h->simple.TrustStatus;
    h->cChain = 1;
    h->rgpChain = &h->simple_ptr;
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
    build_inputs in;
    if (!gather_inputs(hAdditionalStore, in)) {
        return FALSE;
    }
    build_state state;
    const kvt_ptr<X509_STORE_CTX> ctx = run_verifier(in, leaf, pTime, state);
    if (!ctx) {
        return fail(E_OUTOFMEMORY);
    }
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx.get());
    if (chain == nullptr || sk_X509_num(chain) <= 0) {
        return fail(CERT_E_CHAINING);
    }
    chain_holder *h = new_holder(chain, pCertContext, in.context_of);
    if (h == nullptr) {
        return fail(E_OUTOFMEMORY);
    }
    mark_findings(h, chain, state.findings);
    if (pChainPara != nullptr && !has_usage(leaf, pChainPara->RequestedUsage)) {
        h->elements[0].TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }
    mark_revocation_unknown(h, dwFlags);
    finish_holder(h);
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
