/*
 * The engine "mscryptoapi": binding, control commands, certificate stores, key loading and the
 * provider's signing of RSA and DSA keys. GOST keys become keys of the library's GOST types whose
 * signing hook signs in the provider (mscryptoapi_gost.cpp); digests are in mscryptoapi_md.cpp.
 */
#include "mscryptoapi.h"
#include "mscryptoapi_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "engines/common/engine_dsa_sig.h"
#include "engines/common/engine_hex.h"
#include "engines/common/engine_log.h"
#include "engines/gost/kvt_eng_2012.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "wincrypt/capi_ptr.h"

namespace
{

/* Process-wide engine strings; slot 0 is the current store name. */
constexpr int kEngineStringCount = 4;
// Each slot owns an OPENSSL_strdup copy or null. set_engine_string frees the previous copy before
// it stores a new one.
char *g_engine_strings[kEngineStringCount] = {};

// A null value clears the slot, leaving it null.
void set_engine_string(int slot, const char *value)
{
    OPENSSL_free(g_engine_strings[slot]);
    g_engine_strings[slot] = value != nullptr ? OPENSSL_strdup(value) : nullptr;
}

// Returns an empty name rather than null when no store has been set, so the callers can pass it
// straight to store APIs and format strings.
const char *current_store()
{
    return g_engine_strings[0] != nullptr ? g_engine_strings[0] : "";
}

/* The provider's RSA and DSA methods, made once and kept for the process. */
RSA_METHOD *g_rsa_method = nullptr;
// Both methods are built by make_methods the first time it succeeds, then reused for every key
// loaded afterwards.
DSA_METHOD *g_dsa_method = nullptr;

/* Size of a SHA-1 certificate thumbprint. */
constexpr size_t kThumbprintSize = 20;

/* Key-provider links of the RSA providers whose containers the enhanced RSA provider opens. */
const wchar_t *const kRsaProviderNames[] = {
    L"Microsoft Base Cryptographic Provider v1.0",
    L"Microsoft Enhanced Cryptographic Provider v1.0",
    L"Microsoft Strong Cryptographic Provider",
    L"Microsoft RSA SChannel Cryptographic Provider",
};

/* "0x" and the value in hex, as the messages print handles and error values. */
unsigned long long hexval(DWORD v)
{
    // Widening the value makes it match the %llx conversions in the log formats.
    return static_cast<unsigned long long>(v);
}

mscryptoapi_key_ctx *key_ctx_of_rsa(const RSA *rsa)
{
    // Slot 0 holds the key context that make_rsa_key attached to the RSA object.
    return static_cast<mscryptoapi_key_ctx *>(RSA_get_ex_data(rsa, 0));
}

mscryptoapi_key_ctx *key_ctx_of_dsa(const DSA *dsa)
{
    return static_cast<mscryptoapi_key_ctx *>(DSA_get_ex_data(dsa, 0));
}

ALG_ID capi_hash_alg_id_by_nid(int nid)
{
    // Maps the digest named in a DigestInfo to a CryptoAPI hash algorithm. Any other digest yields
    // 0, which CSP_SignHash's CryptCreateHash then refuses.
    switch (nid) {
    case NID_md5:
        return CALG_MD5;
    case NID_sha1:
        return CALG_SHA1;
    case NID_sha256:
        return CALG_SHA_256;
    case NID_sha384:
        return CALG_SHA_384;
    case NID_sha512:
        return CALG_SHA_512;
    default:
        return 0;
    }
}

/* The provider's RSA signature of a DigestInfo (PKCS#1 v1.5) or of the 36-byte MD5 || SHA-1 hash. */
int capi_rsa_priv_enc(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding)
{
    static const char *const fn = "capi_rsa_priv_enc";
    // The provider only produces PKCS#1 v1.5 signatures, so any other padding is refused before
    // the key is touched.
    if (padding != RSA_PKCS1_PADDING) {
        engine_log_error("%s() : unsupported padding: %d", fn, padding);
        ERR_raise_data(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, "padding=%d", padding);
        return -1;
    }
    mscryptoapi_key_ctx *ctx = key_ctx_of_rsa(rsa);
    if (ctx == nullptr || flen <= 0) {
        engine_log_error("%s() : no key context", fn);
        return -1;
    }
    ALG_ID alg = 0;
    std::vector<uint8_t> hash;
    // 36 bytes is the length of an MD5 (16) and SHA-1 (20) concatenation, which is signed as one
    // CALG_SSL3_SHAMD5 value without a DigestInfo.
    if (flen == 36) {
        alg = CALG_SSL3_SHAMD5;
        hash.assign(from, from + flen);
    } else {
        const unsigned char *p = from;
        kvt_ptr<X509_SIG> sig(d2i_X509_SIG(nullptr, &p, flen));
        // The DigestInfo must take up exactly flen bytes; trailing data counts as a failure.
        if (!sig || p != from + flen) {
            engine_log_error("%s() 1 : d2i_X509_SIG() failed", fn);
            return -1;
        }
        const X509_ALGOR *alg_id = nullptr;
        const ASN1_OCTET_STRING *digest = nullptr;
        X509_SIG_get0(sig.get(), &alg_id, &digest);
        const ASN1_OBJECT *obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg_id);
        alg = capi_hash_alg_id_by_nid(OBJ_obj2nid(obj));
        hash.assign(ASN1_STRING_get0_data(digest),
                    ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
    }
    // The RSA method contract gives to room for RSA_size bytes, so a longer signature cannot be
    // copied.
    const size_t room = static_cast<size_t>(RSA_size(rsa));
    // A large scratch buffer means the provider is not refused for lack of space. CSP_SignHash
    // turns the result into big-endian order and updates sig_len to the real length.
    std::vector<uint8_t> signature(16384);
    size_t sig_len = signature.size();
    if (!CSP_SignHash(ctx, alg, hash.data(), hash.size(), signature.data(), &sig_len)) {
        engine_log_error("%s() 2 : CSP_SignHash() failed, GetLastError = 0x%llx", fn,
                         hexval(ctx->last_error));
        return -1;
    }
    if (sig_len > room) {
        engine_log_error("%s() 3 : signature longer than the key: %zu", fn, sig_len);
        return -1;
    }
    std::memcpy(to, signature.data(), sig_len);
    return static_cast<int>(sig_len);
}

// CryptoAPI takes the ciphertext little-endian, so a reversed copy is decrypted in place. With
// Final TRUE, CryptDecrypt removes the PKCS#1 padding and len becomes the plaintext length.
int capi_rsa_priv_dec(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding)
{
    if (padding != RSA_PKCS1_PADDING) {
        ERR_raise_data(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, "padding=%d", padding);
        return -1;
    }
    mscryptoapi_key_ctx *ctx = key_ctx_of_rsa(rsa);
    if (ctx == nullptr || flen <= 0 || flen > RSA_size(rsa)) {
        return -1;
    }
    std::vector<uint8_t> buf(from, from + flen);
    reverse_bytes(buf.size(), buf.data());
    capi::KeyOwner key;
    if (!CryptGetUserKey(ctx->prov, ctx->key_spec, &key.key)) {
        return -1;
    }
    DWORD len = static_cast<DWORD>(buf.size());
    const BOOL ok = CryptDecrypt(key.key, 0, TRUE, 0, buf.data(), &len);
    // The key handle is destroyed before the plaintext is copied out. The working buffer is wiped
    // on every path.
    key.reset();
    int result = -1;
    if (ok && len <= buf.size()) {
        std::memcpy(to, buf.data(), len);
        result = static_cast<int>(len);
    }
    OPENSSL_cleanse(buf.data(), buf.size());
    return result;
}

int capi_rsa_finish(RSA *rsa)
{
    // Clearing the slot after freeing the context means nothing later finds the freed pointer
    // through the RSA object.
    mscryptoapi_key_ctx_free(key_ctx_of_rsa(rsa));
    RSA_set_ex_data(rsa, 0, nullptr);
    return 0;
}

DSA_SIG *capi_dsa_do_sign(const unsigned char *digest, int dlen, DSA *dsa)
{
    static const char *const fn = "capi_dsa_do_sign";
    mscryptoapi_key_ctx *ctx = key_ctx_of_dsa(dsa);
    if (ctx == nullptr || dlen <= 0) {
        engine_log_error("%s() : no key context", fn);
        return nullptr;
    }
    uint8_t sig[128];
    size_t sig_len = sizeof(sig);
    // The provider's hash algorithm is chosen from the digest length; for example, a 20-byte
    // digest gives CALG_SHA1. An odd or empty signature cannot be split into equal r and s halves.
    if (!CSP_SignHash(ctx, GetHashAlgIdByLength(static_cast<size_t>(dlen)), digest, static_cast<size_t>(dlen),
                      sig, &sig_len) ||
        sig_len == 0 || sig_len % 2 != 0) {
        engine_log_error("%s() 1 : CSP_SignHash() failed", fn);
        return nullptr;
    }
    /* After the reversal the first half is s and the second r, both big-endian. */
    int failed_step = 0;
    // failed_step tells which conversion failed: 2 and 3 are the two BN_bin2bn calls, and anything
    // else is the DSA_SIG allocation.
    DSA_SIG *out = engine_dsa_sig_from_reversed(sig, sig_len, &failed_step);
    if (out == nullptr) {
        if (failed_step == 2) {
            engine_log_error("%s() 2 : BN_bin2bn() failed", fn);
        } else if (failed_step == 3) {
            engine_log_error("%s() 3 : BN_bin2bn() failed", fn);
        } else {
            engine_log_error("%s() 4 : DSA_SIG_new() failed", fn);
        }
    }
    return out;
}

int capi_dsa_finish(DSA *dsa)
{
    mscryptoapi_key_ctx_free(key_ctx_of_dsa(dsa));
    DSA_set_ex_data(dsa, 0, nullptr);
    return 0;
}

// Copies of the default software methods are made so that public-key operations stay in software.
// Only private encryption and decryption for RSA, and signing for DSA, go to the provider. The
// function can be called repeatedly, from bind and from every init, and builds each method once.
int make_methods()
{
    if (g_rsa_method == nullptr) {
        RSA_METHOD *m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (m == nullptr || !RSA_meth_set1_name(m, "Microsoft CryptoAPI RSA method") ||
            !RSA_meth_set_priv_enc(m, capi_rsa_priv_enc) || !RSA_meth_set_priv_dec(m, capi_rsa_priv_dec) ||
            !RSA_meth_set_init(m, nullptr) || !RSA_meth_set_finish(m, capi_rsa_finish)) {
            RSA_meth_free(m);
            return 0;
        }
        g_rsa_method = m;
    }
    if (g_dsa_method == nullptr) {
        DSA_METHOD *m = DSA_meth_dup(DSA_OpenSSL());
        // With no sign_setup, nothing is precomputed in software before capi_dsa_do_sign hands the
        // digest to the provider.
        if (m == nullptr || !DSA_meth_set1_name(m, "Microsoft CryptoAPI DSA method") ||
            !DSA_meth_set_sign(m, capi_dsa_do_sign) || !DSA_meth_set_sign_setup(m, nullptr) ||
            !DSA_meth_set_finish(m, capi_dsa_finish) || !DSA_meth_set_flags(m, 0)) {
            DSA_meth_free(m);
            return 0;
        }
        g_dsa_method = m;
    }
    return 1;
}

/* ---- Stores ------------------------------------------------------------------------------------ */

int set_current_store(const char *name)
{
    if (name == nullptr) {
        return 0;
    }
    // The store is opened only to prove that it exists under the current user; it is closed again
    // at once. The name is recorded only when the open succeeds, so a bad name leaves the previous
    // store current.
    capi::StoreOwner store(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                                         name));
    if (store.store == nullptr) {
        return 0;
    }
    store.reset();
    set_engine_string(0, name);
    return 1;
}

/* The key-provider link of a certificate, read at its own size; empty when it has none. */
std::vector<uint8_t> key_prov_info(PCCERT_CONTEXT cert)
{
    DWORD size = 0;
    // The first call asks for the size and the second fills the buffer. A certificate with no key
    // link returns an empty vector.
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0) {
        return {};
    }
    std::vector<uint8_t> buf(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) {
        return {};
    }
    // The second call may report a smaller size than the first, so the buffer is trimmed to it.
    buf.resize(size);
    return buf;
}

bool opens_silently(const CRYPT_KEY_PROV_INFO *info)
{
    capi::ProvOwner prov;
    // CRYPT_SILENT makes the open fail rather than show a prompt. The handle is released when prov
    // goes out of scope.
    return CryptAcquireContextW(&prov.prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                                CRYPT_SILENT) != FALSE;
}

void free_tag(X509 *x)
{
    // Frees the "store=..." string that load_certs attached in slot 0 and clears the slot.
    OPENSSL_free(X509_get_ex_data(x, 0));
    X509_set_ex_data(x, 0, nullptr);
}

// Fills *holder with the store's certificates that pass filter, each tagged "store=<name>". The
// caller owns the stack and the tags. Returns 1 even when nothing matched; certificates that fail
// to parse or tag are skipped with a line.
int load_certs(long filter, STACK_OF(X509) * *holder)
{
    static const char *const fn = "mscryptoapi_load_certs";
    if (holder == nullptr) {
        engine_log_error("%s() : no list holder", fn);
        return 0;
    }
    capi::StoreOwner store(CertOpenSystemStoreA(0, current_store()), CERT_CLOSE_STORE_FORCE_FLAG);
    if (store.store == nullptr) {
        engine_log_error("%s() : failed to open store '%s'", fn, current_store());
        return 0;
    }
    *holder = sk_X509_new_null();
    if (*holder == nullptr) {
        return 0;
    }
    PCCERT_CONTEXT c = nullptr;
    // Passing the previous context back in lets CertFindCertificateInStore release it and continue
    // the walk from there.
    while ((c = CertFindCertificateInStore(store.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_FIND_ANY, nullptr, c)) != nullptr) {
        const unsigned char *p = c->pbCertEncoded;
        // d2i_X509 builds an independent X509 from the store's DER encoding, so the store context
        // can be released while the list keeps its copy.
        kvt_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)));
        if (!x) {
            engine_log_error("%s() : d2i_X509() failed", fn);
            continue;
        }
        bool take = false;
        if (filter == MSCRYPTOAPI_CERTS_ALL) {
            take = true;
        } else if (filter == MSCRYPTOAPI_CERTS_WITH_KEY || filter == MSCRYPTOAPI_CERTS_USABLE) {
            std::vector<uint8_t> info = key_prov_info(c);
            take =
                !info.empty() && (filter == MSCRYPTOAPI_CERTS_WITH_KEY ||
                                  opens_silently(reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data())));
        }
        if (!take) {
            continue;
        }
        char tag[1024];
        // The tag is cut off to fit 1024 bytes when the store name is very long.
        std::snprintf(tag, sizeof(tag), "store=%s", current_store());
        char *copy = OPENSSL_strdup(tag);
        if (copy == nullptr || !X509_set_ex_data(x.get(), 0, copy)) {
            OPENSSL_free(copy);
            continue;
        }
        // If the push fails, the tag is freed here and the certificate is freed by x when the loop
        // continues.
        if (!sk_X509_push(*holder, x.get())) {
            free_tag(x.get());
            continue;
        }
        // After a successful push the stack owns the certificate, so x lets go of it.
        x.release();
    }
    return 1;
}

int show_certs(long filter)
{
    STACK_OF(X509) *list = nullptr;
    const int result = load_certs(filter, &list);
    if (!result) {
        engine_log_error("%s() : loading the certificates failed", "mscryptoapi_show_certs");
    } else {
        // The total is printed, and each certificate is shown as text followed by PEM.
        std::printf("Total: %d certificates\n", sk_X509_num(list));
        std::fflush(stdout);
        kvt_ptr<BIO> out(BIO_new_fp(stdout, BIO_NOCLOSE));
        for (int i = 0; out && i < sk_X509_num(list); ++i) {
            X509_print(out.get(), sk_X509_value(list, i));
            PEM_write_bio_X509(out.get(), sk_X509_value(list, i));
        }
    }
    // When loading failed, list is null, its count reads below zero, and neither loop nor free
    // acts on it.
    for (int i = 0; i < sk_X509_num(list); ++i) {
        free_tag(sk_X509_value(list, i));
    }
    sk_X509_pop_free(list, X509_free);
    return result;
}

int mscryptoapi_ctrl(ENGINE *, int cmd, long i, void *p, void (*)(void))
{
    // Commands are numbered from ENGINE_CMD_BASE: 0 sets the store, 1 loads certificates into the
    // stack pointer p, and 2 prints them. 3 is refused with a line, and any other number gives -1.
    const int n = cmd - ENGINE_CMD_BASE;
    switch (n) {
    case 0:
        return set_current_store(static_cast<const char *>(p));
    case 1:
        return load_certs(i, static_cast<STACK_OF(X509) **>(p));
    case 2:
        return show_certs(i);
    case 3:
        engine_log_error("%s() : wrong parameter number: %d", "mscryptoapi_perform_cmd", 3);
        return 0;
    default:
        return -1;
    }
}

int mscryptoapi_init(ENGINE *)
{
    /* A new functional use of the engine starts without a current store. */
    set_engine_string(0, nullptr);
    return make_methods();
}

} // namespace

/* ---- Key loading --------------------------------------------------------------------------- */

extern "C" int mscryptoapi_parse_cert_id(const char *text, uint8_t thumbprint[20])
{
    /* 20 pairs with one separator between them: 59 characters, or 60 with a trailing separator. */
    const size_t len = std::strlen(text);
    if (len != 3 * kThumbprintSize - 1 && len != 3 * kThumbprintSize) {
        return 0;
    }
    for (size_t k = 0; k < kThumbprintSize; ++k) {
        const int hi = engine_hex_digit(text[3 * k]);
        const int lo = engine_hex_digit(text[3 * k + 1]);
        if (hi < 0 || lo < 0) {
            return 0;
        }
        // For example, the digits "A" and "b" give (10 << 4) | 11 = 0xAB.
        thumbprint[k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 1;
}

namespace
{

constexpr const char kCertIdPrefix[] = "CertID:";

/* The store certificate a locator names, or null after an error block. */
PCCERT_CONTEXT find_certificate(HCERTSTORE store, const char *key_id)
{
    static const char *const fn = "mscryptoapi_load_privkey";
    // A "CertID:" locator is looked up by SHA-1 thumbprint. Any other locator is read as the path
    // of a PEM certificate.
    if (std::strncmp(key_id, kCertIdPrefix, sizeof(kCertIdPrefix) - 1) == 0) {
        uint8_t thumbprint[kThumbprintSize];
        if (!mscryptoapi_parse_cert_id(key_id + sizeof(kCertIdPrefix) - 1, thumbprint)) {
            engine_log_error("%s() : bad certificate id '%s'", fn, key_id);
            return nullptr;
        }
        // The blob points into the local thumbprint array, which is only needed for the duration
        // of the find call.
        CRYPT_HASH_BLOB blob{static_cast<DWORD>(sizeof(thumbprint)), thumbprint};
        PCCERT_CONTEXT c = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (c == nullptr) {
            engine_log_error("%s() : certificate not found", fn);
        }
        return c;
    }
    kvt_ptr<BIO> in(BIO_new_file(key_id, "rb"));
    if (!in) {
        // The library's error queue is emptied, so the failure is reported only by the returned
        // null and the log line.
        ERR_clear_error();
        engine_log_error("%s() : BIO_new_file( '%s' ) failed", fn, key_id);
        return nullptr;
    }
    kvt_ptr<X509> x(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
    if (!x) {
        ERR_clear_error();
        engine_log_error("%s() : d2i_X509_bio( '%s' ) failed", fn, key_id);
        return nullptr;
    }
    unsigned char *der = nullptr;
    const int der_len = i2d_X509(x.get(), &der);
    kvt_mem_ptr<> der_owner(der);
    if (der_len <= 0) {
        engine_log_error("%s() : i2d_X509() failed", fn);
        return nullptr;
    }
    PCCERT_CONTEXT c = nullptr;
    // The enumeration frees each previous context. The matching context returned here belongs to
    // the caller, while a full walk ends with null and leaves nothing to free.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (c->cbCertEncoded == static_cast<DWORD>(der_len) &&
            std::memcmp(c->pbCertEncoded, der, static_cast<size_t>(der_len)) == 0) {
            return c;
        }
    }
    engine_log_error("%s() : certificate not found", fn);
    return nullptr;
}

bool is_rsa_provider_name(const wchar_t *name)
{
    if (name == nullptr) {
        return false;
    }
    for (const wchar_t *known : kRsaProviderNames) {
        // Names must match exactly, including case.
        if (std::wcscmp(known, name) == 0) {
            return true;
        }
    }
    return false;
}

/*
 * The RSA road opens the container by name without the layer's check of the key against the
 * certificate, so the container's public key is compared with the certificate's here.
 */
bool container_key_matches(HCRYPTPROV prov, DWORD key_spec, PCCERT_CONTEXT cert)
{
    capi::KeyOwner key;
    if (!CryptGetUserKey(prov, key_spec, &key.key)) {
        return false;
    }
    DWORD len = 0;
    std::vector<uint8_t> blob;
    // Export follows the same size-then-fill pattern. The PUBLICKEYBLOB is laid out as BLOBHEADER,
    // RSAPUBKEY, then the modulus of bitlen / 8 bytes in little-endian order; a 2048-bit key
    // carries 256 modulus bytes.
    bool ok = CryptExportKey(key.key, 0, PUBLICKEYBLOB, 0, nullptr, &len) != FALSE;
    if (ok) {
        blob.resize(len);
        ok = CryptExportKey(key.key, 0, PUBLICKEYBLOB, 0, blob.data(), &len) != FALSE;
    }
    key.reset();
    if (!ok || len < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) {
        return false;
    }
    RSAPUBKEY rsapub;
    std::memcpy(&rsapub, blob.data() + sizeof(BLOBHEADER), sizeof(rsapub));
    const size_t mod_len = rsapub.bitlen / 8;
    // Refuses a blob too short to hold the modulus that its own bitlen announces.
    if (sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + mod_len > len) {
        return false;
    }
    std::vector<uint8_t> modulus(
        blob.begin() + sizeof(BLOBHEADER) + sizeof(RSAPUBKEY),
        blob.begin() + static_cast<std::ptrdiff_t>(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + mod_len));
    // The modulus is turned big-endian for BN_bin2bn.
    reverse_bytes(modulus.size(), modulus.data());
    const unsigned char *p = cert->pbCertEncoded;
    kvt_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
    const RSA *rsa = x ? EVP_PKEY_get0_RSA(X509_get0_pubkey(x.get())) : nullptr;
    if (rsa == nullptr) {
        return false;
    }
    kvt_ptr<BIGNUM> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    kvt_ptr<BIGNUM> e(BN_new());
    // The container matches only when both the modulus and the public exponent equal the
    // certificate's.
    return n && e && BN_set_word(e.get(), rsapub.pubexp) && BN_cmp(n.get(), RSA_get0_n(rsa)) == 0 &&
           BN_cmp(e.get(), RSA_get0_e(rsa)) == 0;
}

/* Provider and key spec of a certificate's container, the PIN set when given; 0 after an error block. */
HCRYPTPROV acquire_key(PCCERT_CONTEXT cert, const char *pin, DWORD *key_spec)
{
    static const char *const fn = "mscryptoapi_load_privkey";
    std::vector<uint8_t> info_buf;
    {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            engine_log_error(
                "%s() : CertGetCertificateContextProperty( CERT_KEY_PROV_INFO_PROP_ID ) 1 failed, "
                "GetLastError() = 0x%llx",
                fn, hexval(GetLastError()));
            return 0;
        }
        info_buf.resize(size);
        // The buffer must hold at least a full CRYPT_KEY_PROV_INFO before it is read as one.
        if (size < sizeof(CRYPT_KEY_PROV_INFO) ||
            !CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info_buf.data(), &size)) {
            engine_log_error(
                "%s() : CertGetCertificateContextProperty( CERT_KEY_PROV_INFO_PROP_ID ) 2 failed, "
                "GetLastError() = 0x%llx",
                fn, hexval(GetLastError()));
            return 0;
        }
    }
    const auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info_buf.data());
    capi::ProvOwner prov;
    const bool silent = pin != nullptr;
    if (is_rsa_provider_name(info->pwszProvName)) {
        // RSA containers of the listed providers are reopened by name through the enhanced RSA-AES
        // provider, using the key spec from the certificate's link.
        if (!CryptAcquireContextW(&prov.prov, info->pwszContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                  silent ? CRYPT_SILENT : 0)) {
            engine_log_error("%s() : CryptAcquireContextW() failed, GetLastError() = 0x%llx", fn,
                             hexval(GetLastError()));
            return 0;
        }
        *key_spec = info->dwKeySpec;
    } else {
        BOOL caller_frees = FALSE;
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
        if (!CryptAcquireCertificatePrivateKey(cert, silent ? CRYPT_ACQUIRE_SILENT_FLAG : 0, nullptr, &h,
                                               key_spec, &caller_frees)) {
            engine_log_error("%s() : CryptAcquireCertificatePrivateKey() failed, GetLastError() = 0x%llx", fn,
                             hexval(GetLastError()));
            return 0;
        }
        // The handle from CryptAcquireCertificatePrivateKey is taken over by prov.
        prov.reset(h);
    }
    if (pin != nullptr) {
        // The PIN goes to the parameter that matches the key's spec: the signature PIN for
        // AT_SIGNATURE, otherwise the key-exchange PIN.
        const DWORD param = *key_spec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
        if (!CryptSetProvParam(prov.prov, param, reinterpret_cast<const BYTE *>(pin), 0)) {
            // The error is read before prov.reset, so releasing the provider cannot overwrite it.
            const DWORD err = GetLastError();
            prov.reset();
            engine_log_error("%s() : CryptAcquireCertificatePrivateKey() failed, GetLastError() = 0x%llx", fn,
                             hexval(err));
            return 0;
        }
    }
    if (is_rsa_provider_name(info->pwszProvName) && !container_key_matches(prov.prov, *key_spec, cert)) {
        prov.reset();
        engine_log_error("%s() : the container's key is not the certificate's", fn);
        return 0;
    }
    // Ownership of the provider handle passes to the caller.
    return prov.release();
}

// Builds an RSA key holding only n and e copied from the certificate. Private operations go
// through g_rsa_method to the provider context stored in slot 0. On failure it returns null and
// leaves ctx to the caller.
EVP_PKEY *make_rsa_key(EVP_PKEY *cert_key, mscryptoapi_key_ctx *ctx)
{
    const RSA *pub = EVP_PKEY_get0_RSA(cert_key);
    kvt_ptr<RSA> rsa(RSA_new());
    kvt_ptr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (pub == nullptr || !rsa || !pkey || !RSA_set_method(rsa.get(), g_rsa_method)) {
        return nullptr;
    }
    BIGNUM *n = BN_dup(RSA_get0_n(pub));
    BIGNUM *e = BN_dup(RSA_get0_e(pub));
    // RSA_set0_key takes n and e only on success, so on failure both copies are freed here.
    if (n == nullptr || e == nullptr || !RSA_set0_key(rsa.get(), n, e, nullptr)) {
        BN_free(n);
        BN_free(e);
        return nullptr;
    }
    if (!RSA_set_ex_data(rsa.get(), 0, ctx) || !EVP_PKEY_assign_RSA(pkey.get(), rsa.get())) {
        // The slot is cleared before rsa is freed, so capi_rsa_finish does not free ctx, which
        // MakeCSPPrivateKey frees itself.
        RSA_set_ex_data(rsa.get(), 0, nullptr);
        return nullptr;
    }
    // After the assign the EVP_PKEY owns the RSA object.
    rsa.release();
    return pkey.release();
}

EVP_PKEY *make_dsa_key(EVP_PKEY *cert_key, mscryptoapi_key_ctx *ctx)
{
    const DSA *pub = EVP_PKEY_get0_DSA(cert_key);
    kvt_ptr<DSA> dsa(DSA_new());
    kvt_ptr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (pub == nullptr || !dsa || !pkey || !DSA_set_method(dsa.get(), g_dsa_method)) {
        return nullptr;
    }
    BIGNUM *p = BN_dup(DSA_get0_p(pub));
    BIGNUM *q = BN_dup(DSA_get0_q(pub));
    BIGNUM *g = BN_dup(DSA_get0_g(pub));
    BIGNUM *y = BN_dup(DSA_get0_pub_key(pub));
    // DSA_set0_pqg takes p, q and g only when it succeeds. Otherwise they stay here to be freed.
    const bool pqg = p != nullptr && q != nullptr && g != nullptr && DSA_set0_pqg(dsa.get(), p, q, g);
    if (!pqg) {
        BN_free(p);
        BN_free(q);
        BN_free(g);
    }
    if (!pqg || y == nullptr || !DSA_set0_key(dsa.get(), y, nullptr)) {
        BN_free(y);
        return nullptr;
    }
    if (!DSA_set_ex_data(dsa.get(), 0, ctx) || !EVP_PKEY_assign_DSA(pkey.get(), dsa.get())) {
        // As with RSA, the slot is cleared first so that capi_dsa_finish, run when dsa is freed,
        // does not free a context the caller still frees.
        DSA_set_ex_data(dsa.get(), 0, nullptr);
        return nullptr;
    }
    dsa.release();
    return pkey.release();
}

/* The key object of a provider key; takes the context (freed on failure). */
EVP_PKEY *MakeCSPPrivateKey(ENGINE *e, X509 *cert, mscryptoapi_key_ctx *ctx)
{
    static const char *const fn = "MakeCSPPrivateKey";
    if (cert == nullptr) {
        engine_log_error("%s() 1 : cert is NULL", fn);
        mscryptoapi_key_ctx_free(ctx);
        return nullptr;
    }
    EVP_PKEY *cert_key = X509_get0_pubkey(cert);
    // The certificate's public-key type decides which key object is built. An undecodable
    // certificate key counts as NID_undef and is refused.
    const int nid = cert_key != nullptr ? EVP_PKEY_get_base_id(cert_key) : NID_undef;
    EVP_PKEY *key = nullptr;
    if (nid == NID_rsaEncryption) {
        key = make_rsa_key(cert_key, ctx);
    } else if (nid == NID_dsa) {
        key = make_dsa_key(cert_key, ctx);
    } else if (nid == KVT_NID_GOST2001 || nid == KVT_NID_GOST2012_256 || nid == KVT_NID_GOST2012_512) {
        /* The GOST key takes the context over even when it fails. */
        return mscryptoapi_make_gost_key(e, cert, ctx);
    } else {
        engine_log_error("%s() : unsupported key type: %d", fn, nid);
        mscryptoapi_key_ctx_free(ctx);
        return nullptr;
    }
    // Every failing branch frees ctx exactly once; on success the key object owns it.
    if (key == nullptr) {
        engine_log_error("%s() : the key object could not be made", fn);
        mscryptoapi_key_ctx_free(ctx);
    }
    return key;
}

} // namespace

extern "C" void mscryptoapi_key_ctx_free(mscryptoapi_key_ctx *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    // The provider is released only when the context owns it. The struct is wiped as well as
    // freed, so no handles are left in freed memory.
    if (ctx->owns_provider && ctx->prov != 0) {
        CryptReleaseContext(ctx->prov, 0);
    }
    if (ctx->cert != nullptr) {
        CertFreeCertificateContext(ctx->cert);
    }
    OPENSSL_clear_free(ctx, sizeof(*ctx));
}

extern "C" EVP_PKEY *mscryptoapi_load_privkey(ENGINE *e, const char *key_id, UI_METHOD *, void *callback_data)
{
    static const char *const fn = "mscryptoapi_load_privkey";
    if (key_id == nullptr) {
        engine_log_error("%s() : bad certificate id '%s'", fn, "");
        return nullptr;
    }
    /* The callback data begins with the PIN pointer (the command line's -passin). */
    const char *pin = callback_data != nullptr ? *static_cast<const char *const *>(callback_data) : nullptr;
    // A bad "CertID:" locator is refused before any store is opened.
    if (std::strncmp(key_id, kCertIdPrefix, sizeof(kCertIdPrefix) - 1) == 0) {
        uint8_t thumbprint[kThumbprintSize];
        if (!mscryptoapi_parse_cert_id(key_id + sizeof(kCertIdPrefix) - 1, thumbprint)) {
            engine_log_error("%s() : bad certificate id '%s'", fn, key_id);
            return nullptr;
        }
    }
    // Keys are always looked up in the user's "My" store, not the engine's current store.
    capi::StoreOwner store(CertOpenSystemStoreA(0, "My"));
    if (store.store == nullptr) {
        engine_log_error("%s() : CertOpenSystemStoreA( 'My' ) failed, GetLastError() = 0x%llx", fn,
                         hexval(GetLastError()));
        return nullptr;
    }
    capi::ContextOwner c(find_certificate(store.store, key_id));
    /* The certificate context keeps its store alive. */
    store.reset();
    if (c.context == nullptr) {
        return nullptr;
    }
    const unsigned char *p = c.context->pbCertEncoded;
    kvt_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(c.context->cbCertEncoded)));
    if (!cert) {
        engine_log_error("%s() : d2i_X509() failed", fn);
        return nullptr;
    }
    DWORD key_spec = 0;
    capi::ProvOwner prov(acquire_key(c.context, pin, &key_spec));
    if (prov.prov == 0) {
        return nullptr;
    }
    // If this allocation fails, the certificate context and the provider are released by their
    // owners.
    auto *ctx = static_cast<mscryptoapi_key_ctx *>(OPENSSL_zalloc(sizeof(mscryptoapi_key_ctx)));
    if (ctx == nullptr) {
        return nullptr;
    }
    // The context takes over the certificate context and the provider, and it is handed to
    // MakeCSPPrivateKey, which frees it on failure.
    ctx->cert = c.release();
    ctx->prov = prov.release();
    ctx->key_spec = key_spec;
    ctx->owns_provider = 1;
    return MakeCSPPrivateKey(e, cert.get(), ctx);
}

extern "C" int CSP_SignHash(mscryptoapi_key_ctx *ctx, ALG_ID alg_id, const uint8_t *hash, size_t hash_len,
                            uint8_t *sig, size_t *sig_len)
{
    static const char *const fn = "CSP_SignHash";
    // *sig_len is the capacity of sig on entry and the signature length on success.
    // ctx->last_error keeps the failing call's error, or 0 after success.
    if (ctx == nullptr || hash == nullptr || sig == nullptr || sig_len == nullptr) {
        engine_log_error("%s() 1 : csp_key or hash_dat or sig_dat or sig_len is NULL", fn);
        return 0;
    }
    capi::HashOwner h;
    if (!CryptCreateHash(ctx->prov, alg_id, 0, 0, &h.hash)) {
        ctx->last_error = GetLastError();
        engine_log_error("%s() 2 : CryptCreateHash() failed, GetLastError = 0x%llx", fn,
                         hexval(ctx->last_error));
        return 0;
    }
    int ok = 0;
    DWORD len = static_cast<DWORD>(*sig_len);
    // The hash value is set directly rather than computed. CryptoAPI takes its length from alg_id,
    // and hash_len is only checked for being zero after this call.
    if (!CryptSetHashParam(h.hash, HP_HASHVAL, hash, 0)) {
        ctx->last_error = GetLastError();
        engine_log_error("%s() 3 : CryptSetHashParam() failed, GetLastError = 0x%llx", fn,
                         hexval(ctx->last_error));
    } else if (hash_len == 0 || !CryptSignHashA(h.hash, ctx->key_spec, "", 0, sig, &len)) {
        ctx->last_error = hash_len == 0 ? static_cast<DWORD>(NTE_BAD_HASH) : GetLastError();
        engine_log_error("%s() 4 : CryptSignHashA( dwKeySpec = %d ) failed, GetLastError = 0x%llx", fn,
                         static_cast<int>(ctx->key_spec), hexval(ctx->last_error));
    } else {
        // CryptoAPI returns signatures little-endian; reversing gives the big-endian order the
        // library's RSA and DSA code expects.
        reverse_bytes(len, sig);
        *sig_len = len;
        ctx->last_error = 0;
        ok = 1;
    }
    return ok;
}

extern "C" void reverse_bytes(size_t len, uint8_t *buf)
{
    // Reverses in place. For example, {1, 2, 3} becomes {3, 2, 1}. A null buffer or zero length is
    // left alone, which also keeps len - 1 from wrapping.
    if (buf == nullptr || len == 0) {
        return;
    }
    for (size_t i = 0, j = len - 1; i < j; ++i, --j) {
        const uint8_t t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
}

extern "C" ALG_ID GetHashAlgIdByLength(size_t len)
{
    // Picks the hash algorithm from the digest length alone, so a digest of one of these sizes
    // from another algorithm gets the listed one. Other lengths log a line and return a value that
    // is none of the five algorithms above.
    switch (len) {
    case 16:
        return CALG_MD5;
    case 20:
        return CALG_SHA1;
    case 32:
        return CALG_SHA_256;
    case 48:
        return CALG_SHA_384;
    case 64:
        return CALG_SHA_512;
    default:
        engine_log_error("%s() : wrong hash length: %d", "GetHashAlgIdByLength", static_cast<int>(len));
        return 0x8000;
    }
}

// The all-zero entry ends the table.
const ENGINE_CMD_DEFN mscryptoapi_cmd_defns[] = {
    {MSCRYPTOAPI_CMD_SET_CURRENT_STORE, "SET_CURRENT_STORE", "Set current store", ENGINE_CMD_FLAG_STRING},
    {MSCRYPTOAPI_CMD_LOAD_CERTS, "LOAD_CERTS", "Load certificates", ENGINE_CMD_FLAG_NUMERIC},
    {MSCRYPTOAPI_CMD_SHOW_CERTS, "SHOW_CERTS", "Show certificates", ENGINE_CMD_FLAG_NUMERIC},
    {0, nullptr, nullptr, 0},
};

namespace
{

int mscryptoapi_destroy(ENGINE *e)
{
    // Frees the engine data that bind_mscryptoapi stored in slot 0.
    OPENSSL_free(ENGINE_get_ex_data(e, 0));
    ENGINE_set_ex_data(e, 0, nullptr);
    return 1;
}

} // namespace

extern "C" int bind_mscryptoapi(ENGINE *e, const char *id)
{
    // A null id is accepted, so the engine can be bound without asking for it by name.
    if (id != nullptr && std::strcmp(id, MSCRYPTOAPI_ENGINE_ID) != 0) {
        return 0;
    }
    auto *data = static_cast<mscryptoapi_engine_data *>(OPENSSL_zalloc(sizeof(mscryptoapi_engine_data)));
    if (data == nullptr) {
        return 0;
    }
    kvt_engine_ctx_init(&data->ctx);
    // The engine data is stored before the method tables are filled in it, so a failure after this
    // point is released by the destroy function.
    if (!ENGINE_set_ex_data(e, 0, data)) {
        OPENSSL_free(data);
        return 0;
    }
    mscryptoapi_build_pmeths(data->pkey_meths);
    mscryptoapi_build_ameths(data->asn1_meths);
    if (!ENGINE_set_id(e, MSCRYPTOAPI_ENGINE_ID) || !ENGINE_set_name(e, MSCRYPTOAPI_ENGINE_NAME) ||
        !ENGINE_set_init_function(e, mscryptoapi_init) ||
        !ENGINE_set_destroy_function(e, mscryptoapi_destroy) ||
        !ENGINE_set_ctrl_function(e, mscryptoapi_ctrl) || !ENGINE_set_cmd_defns(e, mscryptoapi_cmd_defns) ||
        !ENGINE_set_load_privkey_function(e, mscryptoapi_load_privkey) ||
        !ENGINE_set_digests(e, mscryptoapi_digests) || !ENGINE_set_pkey_meths(e, mscryptoapi_pkey_meths) ||
        !ENGINE_set_pkey_asn1_meths(e, mscryptoapi_pkey_asn1_meths) ||
        !ENGINE_set_flags(e, ENGINE_FLAGS_NO_REGISTER_ALL)) {
        // ENGINE_FLAGS_NO_REGISTER_ALL keeps the engine out of ENGINE_register_all_* calls, so it
        // must be chosen explicitly.
        return 0;
    }
    // The result is not checked here; mscryptoapi_init builds the methods again on every init and
    // reports a failure there.
    make_methods();
    return 1;
}

extern "C" int ENGINE_load_mscryptoapi(void)
{
    ENGINE *e = ENGINE_new();
    if (e == nullptr) {
        return 0;
    }
    // ENGINE_add keeps its own reference to the engine, so the local reference is dropped on
    // success as well as on failure.
    if (!bind_mscryptoapi(e, nullptr) || !ENGINE_add(e)) {
        ENGINE_free(e);
        return 0;
    }
    ENGINE_free(e);
    // Clears any errors queued while binding and adding, since loading succeeded.
    ERR_clear_error();
    return 1;
}
