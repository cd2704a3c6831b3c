/*
 * The toolkit's keys and certificates in system stores: stores opened by name, certificates found
 * by a record's id (the picker for "*"), a certificate's private key acquired with its PIN, GOST,
 * RSA and DSA key objects that sign in the provider, developing with provider messages, and the trust
 * status of a certificate's chain.
 */
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "wincrypt/cryptui.h"
#include "wincrypt/wincrypt.h"
#include "wincrypt/wincrypt_msg.h"
#include "wincrypt/wincrypt_name.h"
#include "winbase/winerror.h"

#include "wincrypt/capi_ptr.h"
#include "csp_specific.h"
#include "csp_store.h"
#include "engines/common/engine_dsa_sig.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"
#include "openssl_for_csp.h"
#include "ssf_app.h"
#include "ssf_pkcs7.h"
#include "ssf_init.h"
#include "ssf_keys.h"
#include "ssf_password_cache.h"
#include "ssf_utils.h"
#include "trace_log.h"

namespace
{

using capi::ContextOwner;
using capi::HashOwner;
using capi::MsgOwner;
using capi::StoreOwner;

// Title of the certificate picker window, and the name given in the log line when the caching path
// asks for a password.
constexpr const char kPickerTitle[] = "Kestrow-SSF";
// Prompt shown in the picker when a record's id starts with "*".
constexpr const char kPickerText[] = "Please select certificate for signing or developing";
// Cap on the characters of a record's password taken for conversion: a length of 20000 is cut to
// 10239, and a length of 12 stays 12.
constexpr size_t kMaxPassword = 10239;

// Widens a DWORD so it matches the %llx conversions of the log format strings.
unsigned long long hex(DWORD v)
{
    return static_cast<unsigned long long>(v);
}

/* The store part of a store name: the text before the first "/". */
std::string store_part(const char *name)
{
    // The text before the first "/": "My/alice" gives "My", and "My" without a slash gives "My"
    // unchanged.
    const char *slash = std::strchr(name, '/');
    return slash != nullptr ? std::string(name, static_cast<size_t>(slash - name)) : std::string(name);
}

/* The user name after the first "/" of a store name, or "" without one. */
std::string user_part(const char *name)
{
    // Everything after the first "/": "My/alice" gives "alice", "My/a/b" gives "a/b", and "My"
    // gives "".
    const char *slash = std::strchr(name, '/');
    return slash != nullptr ? std::string(slash + 1) : std::string();
}

// Decodes the context's DER bytes into a new X509 that the caller frees, or NULL when the bytes do
// not decode; d2i advances only the local copy of the pointer, so the context is left as it was.
X509 *x509_of(PCCERT_CONTEXT context)
{
    const unsigned char *p = context->pbCertEncoded;
    return d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded));
}

/* A PIN handed to the provider (NUL-terminated text) on the acquired provider. */
bool set_pin(HCRYPTPROV prov, DWORD key_slot, const char *pin)
{
    // The key slot picks the PIN parameter: AT_KEYEXCHANGE sets the key exchange PIN, and any
    // other slot (AT_SIGNATURE among them) sets the signature PIN.
    const DWORD param = key_slot == AT_KEYEXCHANGE ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN;
    // The PIN has no length argument, so the text must end with a NUL; false when the provider
    // rejects the parameter, with the reason left in GetLastError.
    return CryptSetProvParam(prov, param, reinterpret_cast<const BYTE *>(pin), 0) != FALSE;
}

// Releases the handle and zeroes it, so a second call on the same variable does nothing; callers
// rely on this on paths where the handle may or may not have been acquired.
void release_provider(HCRYPTPROV *prov)
{
    if (*prov != 0) {
        CryptReleaseContext(*prov, 0);
        *prov = 0;
    }
}

// Adapter with the void* signature that the external GOST key takes as its free hook, so freeing
// that key frees its csp_key_context.
void free_hook_context(void *ctx)
{
    csp_key_context_free(static_cast<csp_key_context *>(ctx));
}

/* The SSF code of a failed acquisition or PIN and the record's result. */
void set_result(SigRcpSsfInfo *rec, uint32_t code)
{
    // A NULL record is allowed; the code is then dropped.
    if (rec != nullptr) {
        rec->uResult = code;
    }
}

/* ---- RSA and DSA keys ------------------------------------------------------------------------ */

/* The key context in slot 0 of a provider key's RSA or DSA object. */
csp_key_context *context_of(const RSA *rsa)
{
    // Slot 0 is filled only by assign_provider_key after the key is assigned, so a key that failed
    // assignment yields NULL here.
    return static_cast<csp_key_context *>(RSA_get_ex_data(rsa, 0));
}
csp_key_context *context_of(const DSA *dsa)
{
    return static_cast<csp_key_context *>(DSA_get_ex_data(dsa, 0));
}
void set_context(RSA *rsa, csp_key_context *ctx)
{
    RSA_set_ex_data(rsa, 0, ctx);
}
void set_context(DSA *dsa, csp_key_context *ctx)
{
    DSA_set_ex_data(dsa, 0, ctx);
}
void set_method(RSA *rsa, const RSA_METHOD *method)
{
    RSA_set_method(rsa, method);
}
void set_method(DSA *dsa, const DSA_METHOD *method)
{
    DSA_set_method(dsa, method);
}

/* The finish of both methods: the key context goes with the key. */
template <typename Key> int csp_key_finish(Key *key)
{
    // Closes the context's store, provider and certificate, then clears the slot so the freed
    // pointer stays out of reach of anything that reads it later.
    csp_key_context_free(context_of(key));
    set_context(key, nullptr);
    // 1 reports success to the library's finish protocol.
    return 1;
}

/*
 * A key object of the library type over key, which holds the certificate's public values: the
 * method is set before the key is assigned, as the library runs a key's own method only then, and
 * the context goes into slot 0 after. On failure key stays the caller's.
 */
template <typename Key, typename Method>
EVP_PKEY *assign_provider_key(Key *key, const Method *method, int type, csp_key_context *ctx,
                              const char *assign_name)
{
    set_method(key, method);
    kvt_ptr<EVP_PKEY> pkey(EVP_PKEY_new());
    // On failure kvt_ptr frees the empty EVP_PKEY; key was never assigned, so it is still the
    // caller's to free.
    if (!pkey || EVP_PKEY_assign(pkey.get(), type, key) != 1) {
        log_error("%s() : %s() failed", "MakeCSPPrivateKey", assign_name);
        return nullptr;
    }
    // The context is attached only after assignment succeeds, so a failed call leaves ctx with the
    // caller, and the key's finish sees no context to free.
    set_context(key, ctx);
    // Ownership of the EVP_PKEY, and through it of key, passes to the caller.
    return pkey.release();
}

// Private-encrypt hook of the RSA method copy: PKCS#1 signing hands it a DER DigestInfo, and
// instead of a raw RSA operation the bare digest goes to the provider's key through SSF_SignHash.
// Returns the signature length, or -1.
int csp_rsa_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding)
{
    static const char *const func = "csp_rsa_encrypt";
    csp_key_context *ctx = context_of(rsa);
    // Only PKCS#1 v1.5 padding is served; any other padding, a key without a context, or empty
    // input returns -1, and the library's signing call then fails.
    if (ctx == nullptr || padding != RSA_PKCS1_PADDING || flen <= 0) {
        log_error("%s() : unsupported key or padding %d", func, padding);
        return -1;
    }
    const unsigned char *p = from;
    // flen bytes are read as an X509_SIG (AlgorithmIdentifier plus digest); anything else fails
    // the signature.
    const kvt_ptr<X509_SIG> sig(d2i_X509_SIG(nullptr, &p, flen));
    if (!sig) {
        log_error("%s() 1 : d2i_X509_SIG() failed", func);
        log_crypto_errors();
        return -1;
    }
    const ASN1_OCTET_STRING *digest = nullptr;
    // Only the digest octets go on and the algorithm identifier is dropped: for an RSA key
    // SSF_SignHash picks the hash by digest length, so a 20-byte SHA-1 digest gets CALG_SHA1 and a
    // 16-byte one gets CALG_MD5.
    X509_SIG_get0(sig.get(), nullptr, &digest);
    // RSA_size is the modulus length in bytes, the room the library reserved at to: 256 for a
    // 2048-bit key.
    const size_t room = static_cast<size_t>(RSA_size(rsa));
    // Generous room for the provider's output; len goes in as the room and comes back as the
    // signature's length.
    std::vector<unsigned char> value(16384);
    size_t len = value.size();
    if (SSF_SignHash(ctx, ASN1_STRING_get0_data(digest), static_cast<size_t>(ASN1_STRING_length(digest)),
                     value.data(), &len) != 1) {
        log_error("%s() 2 : SSF_SignHash() failed", func);
        return -1;
    }
    /* Never beyond the key's size: the caller's buffer holds RSA_size bytes. */
    if (len == 0 || len > room) {
        log_error("%s() : the provider's signature has %zu bytes", func, len);
        return -1;
    }
    // CryptoAPI returns signatures least significant byte first, while PKCS#1 wants big-endian, so
    // the bytes are reversed into the caller's buffer.
    reverse_copy_bytes(to, value.data(), static_cast<int>(len));
    return static_cast<int>(len);
}

// Sign hook of the DSA method copy: the provider signs the digest with the certificate's key, and
// its reversed r and s become the DSA_SIG the library encodes. NULL on any failure.
DSA_SIG *csp_dsa_sign(const unsigned char *digest, int digest_len, DSA *dsa)
{
    static const char *const func = "csp_dsa_sign";
    csp_key_context *ctx = context_of(dsa);
    if (ctx == nullptr || digest == nullptr || digest_len <= 0) {
        log_error("%s() : no key context or digest", func);
        return nullptr;
    }
    // len goes into SSF_SignHash as the room of value and comes back as the provider's byte count.
    unsigned char value[128];
    size_t len = sizeof value;
    if (SSF_SignHash(ctx, digest, static_cast<size_t>(digest_len), value, &len) != 1) {
        log_error("%s() 1 : SSF_SignHash() failed", func);
        return nullptr;
    }
    /* The provider gives r then s, each least significant byte first: reversed, s then r big-endian.
       Both are read as numbers; a fixed-width encoding would not be minimal DER for short values. */
    unsigned char reversed[sizeof value];
    // The reversal runs only within the buffer; a length beyond it leaves sig NULL and takes the
    // error path below.
    if (len <= sizeof reversed) {
        reverse_copy_bytes(reversed, value, static_cast<int>(len));
    }
    DSA_SIG *sig = len <= sizeof reversed ? engine_dsa_sig_from_reversed(reversed, len, nullptr) : nullptr;
    if (sig == nullptr) {
        log_error("%s() 2 : the provider's signature of %zu bytes cannot be read", func, len);
        log_crypto_errors();
        // Besides the log lines, the owner's record gets the unknown-token code, so the record
        // reports why the signature was lost.
        set_result(ctx->rec, SSF_API_UNKNOWN_SECTK_ERROR);
    }
    return sig;
}

/* The process's method copies for provider keys, made on first use. */
struct csp_methods {
    RSA_METHOD *rsa = nullptr;
    DSA_METHOD *dsa = nullptr;
};

const csp_methods &csp_key_methods()
{
    // A function-local static is built once, with initialisation serialised by the language; the
    // copies are never freed and live as long as the process.
    static const csp_methods methods = [] {
        csp_methods m;
        // A copy of the library's PKCS#1 method keeps its public-key code (verify, encrypt); only
        // private encryption and finish are replaced.
        m.rsa = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (m.rsa != nullptr) {
            RSA_meth_set1_name(m.rsa, "toolkit provider RSA");
            RSA_meth_set_priv_enc(m.rsa, csp_rsa_encrypt);
            RSA_meth_set_finish(m.rsa, csp_key_finish<RSA>);
        }
        // Likewise only sign and finish are replaced, so DSA verification still runs the library's
        // own code.
        m.dsa = DSA_meth_dup(DSA_OpenSSL());
        if (m.dsa != nullptr) {
            DSA_meth_set1_name(m.dsa, "toolkit provider DSA");
            DSA_meth_set_sign(m.dsa, csp_dsa_sign);
            DSA_meth_set_finish(m.dsa, csp_key_finish<DSA>);
        }
        return m;
    }();
    return methods;
}

// Builds an RSA object that carries only the certificate's n and e and whose private operation
// goes to the provider through the method copy. The EVP_PKEY holds ctx on success.
EVP_PKEY *make_rsa_key(EVP_PKEY *pub, csp_key_context *ctx)
{
    static const char *const func = "MakeCSPPrivateKey";
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    // Each successful read allocates a new BIGNUM; they are this function's to free until
    // RSA_set0_key takes them.
    if (!EVP_PKEY_get_bn_param(pub, "n", &n) || !EVP_PKEY_get_bn_param(pub, "e", &e)) {
        BN_free(n);
        BN_free(e);
        log_error("%s() : the RSA public key cannot be read", func);
        return nullptr;
    }
    const RSA_METHOD *method = csp_key_methods().rsa;
    RSA *rsa = RSA_new();
    // RSA_set0_key takes n and e only when it succeeds, so a failure at any of the three steps
    // frees them here.
    if (method == nullptr || rsa == nullptr || RSA_set0_key(rsa, n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        log_error("%s() : the RSA key object cannot be made", func);
        return nullptr;
    }
    // On success the EVP_PKEY owns rsa, and freeing it later runs csp_key_finish, which frees ctx.
    EVP_PKEY *key = assign_provider_key(rsa, method, EVP_PKEY_RSA, ctx, "EVP_PKEY_assign_RSA");
    if (key == nullptr) {
        // Assignment failed, so rsa is still ours; RSA_free also frees n and e, and it runs the
        // method's finish, which finds slot 0 empty and frees nothing, so ctx stays with
        // MakeCSPPrivateKey, which frees it.
        RSA_free(rsa);
    }
    return key;
}

// Builds a DSA object with copies of the certificate key's p, q, g and y and no private value;
// signing goes to the provider through the method copy.
EVP_PKEY *make_dsa_key(EVP_PKEY *pub, csp_key_context *ctx)
{
    static const char *const func = "MakeCSPPrivateKey";
    const DSA *public_dsa = EVP_PKEY_get0_DSA(pub);
    const DSA_METHOD *method = csp_key_methods().dsa;
    kvt_ptr<DSA> dsa(DSA_new());
    if (public_dsa == nullptr || method == nullptr || !dsa) {
        log_error("%s() : the DSA key object cannot be made", func);
        return nullptr;
    }
    // Duplicates, so that the certificate's own key keeps its numbers and freeing either object
    // cannot touch the other.
    BIGNUM *p = BN_dup(DSA_get0_p(public_dsa));
    BIGNUM *q = BN_dup(DSA_get0_q(public_dsa));
    BIGNUM *g = BN_dup(DSA_get0_g(public_dsa));
    // DSA_set0_pqg takes the three numbers only on success; on a NULL copy or a failed set they
    // are freed right here.
    const bool pqg = p != nullptr && q != nullptr && g != nullptr && DSA_set0_pqg(dsa.get(), p, q, g) == 1;
    if (!pqg) {
        BN_free(p);
        BN_free(q);
        BN_free(g);
    }
    // The public value is copied only once the domain parameters are in, so y is NULL whenever pqg
    // failed and the error path below is taken.
    BIGNUM *y = pqg ? BN_dup(DSA_get0_pub_key(public_dsa)) : nullptr;
    if (y == nullptr || DSA_set0_key(dsa.get(), y, nullptr) != 1) {
        BN_free(y);
        log_error("%s() : the DSA public key cannot be read", func);
        return nullptr;
    }
    // dsa stays with kvt_ptr while the assignment is tried, so a failure frees it at return; its
    // finish then sees no context.
    EVP_PKEY *key = assign_provider_key(dsa.get(), method, EVP_PKEY_DSA, ctx, "EVP_PKEY_assign_DSA");
    if (key != nullptr) {
        // The EVP_PKEY now owns the DSA object, so the smart pointer must let go of it.
        dsa.release();
    }
    return key;
}

} // namespace

/* ---- Stores ----------------------------------------------------------------------------------- */

extern "C" HCERTSTORE SSF_OpenSystemStore(const char *name, int32_t name_len, int /*is_signer*/)
{
    static const char *const func = "SSF_OpenSystemStore";
    // A NULL name or a negative length returns NULL before any store is opened.
    if (name == nullptr || name_len < 0) {
        log_error("%s() 1 : OPENSSL_malloc( %d ) failed ", func, name_len + 1);
        return nullptr;
    }
    // strnlen stops at the first NUL within name_len bytes: "My\0xx" with name_len 5 opens "My".
    const std::string full(name, strnlen(name, static_cast<size_t>(name_len)));
    // Only the part before "/" names the store; the user part is used by callers to match the
    // certificate's common name.
    const std::string store = store_part(full.c_str());
    // A current-user system store that must already exist; a missing name fails instead of
    // creating a store.
    HCERTSTORE h =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, store.c_str());
    if (h == nullptr) {
        log_error("%s() 3 : CertOpenStore( '%s' ) failed, GetLastError = 0x%llx", func,
                  loggable_text(store).c_str(), hex(GetLastError()));
    }
    // The caller closes the returned store.
    return h;
}

extern "C" STACK_OF(X509) * load_certs_from_pab_store(const char *name)
{
    static const char *const func = "load_certs_from_pab_store";
    // StoreOwner closes the store on every return, after the certificates have been copied out.
    const StoreOwner store(
        name != nullptr ? SSF_OpenSystemStore(name, static_cast<int32_t>(std::strlen(name)), 0) : nullptr);
    if (store.store == nullptr) {
        log_error("%s() 1 : SSF_OpenSystemStore() failed", func);
        return nullptr;
    }
    kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    if (!certs) {
        log_error("%s() 2 : sk_X509_new_null() failed", func);
        return nullptr;
    }
    // Passing the previous context to CertEnumCertificatesInStore frees it, and the loop ends on
    // NULL, so no enumeration reference is left held.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store.store, c)) {
        X509 *x = x509_of(c);
        // A certificate that does not decode is logged and skipped; it does not fail the whole
        // list.
        if (x == nullptr) {
            log_error("%s() 3 : d2i_X509() failed", func);
            log_crypto_errors();
            continue;
        }
        // sk_X509_push returns the new count, or 0 on failure, when the certificate is freed here
        // instead of leaking.
        if (sk_X509_push(certs.get(), x) <= 0) {
            X509_free(x);
        }
    }
    // The list may be empty when the store holds no decodable certificate; the caller frees it.
    return certs.release();
}

extern "C" X509 *ssf_find_cert_in_pab(int32_t name_len, PKCS7_ISSUER_AND_SERIAL *ias, const char *name)
{
    static const char *const func = "ssf_find_cert_in_pab";
    if (ias == nullptr || name == nullptr || name_len <= 0) {
        log_error("%s() 1 : bad args", func);
        return nullptr;
    }
    // The length-counted name is turned into NUL-terminated text that kvt_mem_ptr frees; its store
    // part is searched, and the whole text appears in the not-found log line.
    const kvt_mem_ptr<char> text(get_sz_string_from_sap_string(name, name_len));
    if (!text) {
        log_error("%s() 2 : get_sz_string_from_sap_string() failed", func);
        return nullptr;
    }
    const std::string store_name = store_part(text.get());
    const StoreOwner store(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                                         store_name.c_str()));
    if (store.store == nullptr) {
        log_error("%s() 4 : CertOpenStore( '%s' ) failed, GetLastError = 0x%llx", func,
                  loggable_text(store_name).c_str(), hex(GetLastError()));
        return nullptr;
    }
    unsigned char *issuer = nullptr;
    // i2d allocates the issuer's DER, which issuer_owner frees; info only borrows it.
    const int issuer_len = i2d_X509_NAME(ias->issuer, &issuer);
    const kvt_mem_ptr<unsigned char> issuer_owner(issuer);
    const int serial_len = ASN1_STRING_length(ias->serial);
    // The serial must have 1 to 100 octets so that it fits the reversal buffer below.
    if (issuer_len <= 0 || serial_len <= 0 || serial_len > 100) {
        log_error("%s() 1 : bad args", func);
        return nullptr;
    }
    /* CryptoAPI keeps serial numbers least significant octet first. */
    unsigned char serial[100];
    // A serial 01 02 03 is stored as 03 02 01 for the lookup.
    reverse_copy_bytes(serial, ASN1_STRING_get0_data(ias->serial), serial_len);
    CERT_INFO info{};
    info.Issuer.cbData = static_cast<DWORD>(issuer_len);
    info.Issuer.pbData = issuer;
    info.SerialNumber.cbData = static_cast<DWORD>(serial_len);
    info.SerialNumber.pbData = serial;
    // CERT_FIND_SUBJECT_CERT matches a certificate by the issuer and serial number set in info.
    const ContextOwner found(CertFindCertificateInStore(store.store, SSF_ENCODING_TYPE, 0,
                                                        CERT_FIND_SUBJECT_CERT, &info, nullptr));
    if (found.context == nullptr) {
        log_error("%s() 3 : signer's certificate not found in store '%s'", func,
                  loggable_text(store_name).c_str());
        log_error("%s() 5 : signer's certificate not found in PAB '%s'", func,
                  loggable_text(text.get()).c_str());
        return nullptr;
    }
    log_debug("%s() : cert found in store '%s'", func, loggable_text(store_name).c_str());
    // The returned X509 is a decoded copy; ContextOwner frees the found context at return.
    return x509_of(found.context);
}

/* ---- Finding certificates -------------------------------------------------------------------- */

extern "C" int CertMatchesUserName(PCCERT_CONTEXT context, const char *user_name)
{
    // 1 when the certificate's common name is exactly user_name, 0 otherwise, including on every
    // error.
    static const char *const func = "CertMatchesUserName";
    if (context == nullptr || user_name == nullptr) {
        log_error("%s() : pCtx ( 0x%p ) or user_name ( 0x%p ) is NULL", func,
                  static_cast<const void *>(context), static_cast<const void *>(user_name));
        return 0;
    }
    const kvt_ptr<X509> cert(x509_of(context));
    if (!cert) {
        log_error("%s() : d2i_X509() failed", func);
        log_crypto_errors();
        return 0;
    }
    X509_NAME *subject = X509_get_subject_name(cert.get());
    if (subject == nullptr) {
        log_error("%s() : X509_get_subject_name() failed", func);
        log_crypto_errors();
        return 0;
    }
    char cn[2048];
    // Returns the common name's length, or -1 when the subject has none; at most 2047 characters
    // are copied, with a terminating NUL.
    const int n = X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    if (n < 0) {
        log_error("%s() : X509_NAME_get_text_by_NID( NID_commonName ) failed", func);
        log_crypto_errors();
        return 0;
    }
    /* A name with an embedded NUL is not the user's. */
    return static_cast<size_t>(n) == std::strlen(cn) && std::strcmp(cn, user_name) == 0 ? 1 : 0;
}

// Renders the subject as an X.500 string in reversed RDN order, recodes it from UTF-8 to target
// (the configured server encoding when target is NULL), and returns the text's length with a new
// buffer in *text that the caller frees with OPENSSL_free, or -1.
extern "C" int ConvertCertNameToString(const char *target, char **text, PCCERT_CONTEXT context)
{
    static const char *const func = "ConvertCertNameToString";
    if (text == nullptr || context == nullptr) {
        return -1;
    }
    *text = nullptr;
    DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    std::vector<char> name(10240);
    // Room of 10239 characters in a buffer of 10240 keeps space for the terminating NUL; the count
    // returned includes that NUL, so below 2 means an empty name or a failure.
    const DWORD n = CertGetNameStringA(context, CERT_NAME_RDN_TYPE, 0, &type, name.data(), 10239);
    if (n < 2) {
        log_error("%s() 4 : CertGetNameString() failed, GetLastError() returned 0x%llx", func,
                  hex(GetLastError()));
        return -1;
    }
    // The target is copied into a std::string so that it outlives the call into the configuration.
    const std::string to = target != nullptr ? std::string(target) : ssf_config()->server_encoding;
    const int32_t len = static_cast<int32_t>(std::strlen(name.data()));
    /* The layer's names are UTF-8. */
    const int size = recode_string("UTF-8", to.c_str(), name.data(), len, nullptr, 0);
    // The first recode has no output buffer and only measures the result's size.
    if (size < 0) {
        log_error("%s() 1 : recode() failed, return code = %d", func, size);
        return -1;
    }
    // One byte beyond the measured size holds the terminating NUL.
    char *out = static_cast<char *>(OPENSSL_malloc(static_cast<size_t>(size) + 1));
    if (out == nullptr) {
        log_error("%s() 2 : OPENSSL_malloc( %d ) failed", func, size + 1);
        return -1;
    }
    // The second recode writes at most size + 1 bytes and returns the length written.
    const int done = recode_string("UTF-8", to.c_str(), name.data(), len, out, size + 1);
    if (done < 0) {
        log_error("%s() 3 : recode() failed, return code = %d", func, done);
        OPENSSL_free(out);
        return -1;
    }
    out[done] = '\0';
    *text = out;
    // The returned length excludes the NUL.
    return done;
}

extern "C" PCCERT_CONTEXT SSF_CryptUIDlgSelectCertificateFromStore(const char *text, HCERTSTORE store,
                                                                   const char *title)
{
    /* Both texts as wide characters of at most 259 characters. */
    auto widen = [](const char *s) {
        std::wstring w;
        // Each byte becomes one wide character with the same code, without multibyte decoding, and
        // at most 259 are taken; a NULL text becomes an empty string.
        for (const char *p = s; p != nullptr && *p != '\0' && w.size() < 259; ++p) {
            w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
        }
        return w;
    };
    const std::wstring wtitle = widen(title);
    const std::wstring wtext = widen(text);
    /* The picker waits for its user: the lines leading to it are in the file first. */
    log_batch_flush();
    // No parent window and no flags; returns the chosen context, which the caller frees, or NULL
    // when the user closes the picker.
    return CryptUIDlgSelectCertificateFromStore(store, nullptr, wtitle.c_str(), wtext.c_str(), 0, 0, nullptr);
}

// Finds a certificate in the store by, in this order, the subject name blob when given, the picker
// for an id starting with "*", or an enumeration matching a SHA-1 id or the full subject text,
// skipping certificates whose common name differs from user_name. With require_cert_check set, the
// found certificate must also pass IsCertificateValidCSP. Returns a context the caller frees, or
// NULL with a code in *error.
extern "C" PCCERT_CONTEXT FindCertBySigRcpId(HCERTSTORE store, const char *id, int32_t id_len,
                                             const CERT_NAME_BLOB *name_blob, int require_cert_check,
                                             DWORD *error, const char *user_name, STACK_OF(X509) * *certs)
{
    static const char *const func = "FindCertBySigRcpId";
    // err refers to the caller's variable or a local one, so every path can write it without
    // testing error for NULL.
    DWORD unused = 0;
    DWORD &err = error != nullptr ? *error : unused;
    err = 0;
    if (id == nullptr || id_len <= 0) {
        log_error("%s() 1: pSigRcpId == 0", func);
        return nullptr;
    }
    const std::string rcp_id(id, static_cast<size_t>(id_len));
    // Any control character (code 0 to 31) rejects the id with SSF_RC_UNKNOWN_SIGNER: "CN=a\tb"
    // fails at the tab.
    for (const char ch : rcp_id) {
        if (static_cast<unsigned char>(ch) <= 31) {
            err = SSF_RC_UNKNOWN_SIGNER;
            log_error("%s() 3: bad symbol '%s' found in '%s'", func, loggable_text(&ch, 1).c_str(),
                      loggable_text(rcp_id).c_str());
            return nullptr;
        }
    }
    ContextOwner found;
    // A non-empty subject name blob takes precedence over the id and returns the first certificate
    // with that subject.
    if (name_blob != nullptr && name_blob->cbData > 0 && name_blob->pbData != nullptr) {
        found.context = CertFindCertificateInStore(store, SSF_ENCODING_TYPE, 0, CERT_FIND_SUBJECT_NAME,
                                                   name_blob, nullptr);
        if (found.context == nullptr) {
            err = GetLastError();
            log_error("%s() 4: CertFindCertificateInStore() failed, GetLastError = 0x%llx", func, hex(err));
            return nullptr;
        }
    } else if (rcp_id[0] == '*') {
        found.context = SSF_CryptUIDlgSelectCertificateFromStore(kPickerText, store, kPickerTitle);
        if (found.context == nullptr) {
            err = GetLastError();
            log_error("%s() 5: SSF_CryptUIDlgSelectCertificateFromStore() failed, GetLastError = 0x%llx",
                      func, hex(err));
            return nullptr;
        }
    } else {
        // A hex id is logged as a SHA-1 id; any other id must parse as an X.500 name. The parse
        // only measures, with no output buffer, and a failure returns the provider's error.
        if (is_str_hex(rcp_id.c_str(), static_cast<int32_t>(rcp_id.size())) == 1) {
            log_write("%s() : pRcpId( '%s' ) is good SHA1 ID", func, loggable_text(rcp_id).c_str());
        } else {
            DWORD encoded_len = 0;
            if (!CertStrToNameA(SSF_ENCODING_TYPE, rcp_id.c_str(), 0x06040002u, nullptr, nullptr,
                                &encoded_len, nullptr)) {
                err = GetLastError();
                log_error("%s() 8: CertStrToNameA( '%s' ) failed, GetLastError = 0x%llx", func,
                          loggable_text(rcp_id).c_str(), hex(err));
                return nullptr;
            }
        }
        // The encoding is copied once, outside the loop, and used for every full-id comparison.
        const std::string encoding = ssf_config()->server_encoding;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
             c = CertEnumCertificatesInStore(store, c)) {
            // With a user name, a certificate whose common name differs is skipped before any id
            // comparison and is logged with its subject.
            if (user_name != nullptr && CertMatchesUserName(c, user_name) == 0) {
                char *name = nullptr;
                if (ConvertCertNameToString(nullptr, &name, c) < 0) {
                    log_error("%s() 9 : ConvertCertNameToString() failed", func);
                } else {
                    log_write("%s() 10 : certificate '%s' and user_name '%s' do not match", func,
                              loggable_text(name).c_str(), loggable_text(user_name).c_str());
                }
                OPENSSL_free(name);
                continue;
            }
            // 0 means the id names this certificate's SHA-1.
            if (compare_sha1id_and_rcpid_der(c->pbCertEncoded, c->cbCertEncoded, rcp_id.c_str()) == 0) {
                log_write("%s() 11 : certificate found by SHA1 ID", func);
                /* The enumeration's reference becomes the finding's. */
                found.reset(c);
                break;
            }
            char *name = nullptr;
            // The subject rendered in the server encoding must equal the id exactly; a failed
            // rendering counts as no match.
            const bool same =
                ConvertCertNameToString(encoding.c_str(), &name, c) >= 0 && name != nullptr && rcp_id == name;
            OPENSSL_free(name);
            if (same) {
                log_write("%s() 12 : certificate found by full ID", func);
                /* The enumeration's reference becomes the finding's. */
                found.reset(c);
                break;
            }
        }
        // The loop ran to its end, where enumeration returns NULL, so nothing matched.
        if (found.context == nullptr) {
            err = CRYPT_E_NOT_FOUND;
            log_error("%s() 13: certificate for '%s' not found", func, loggable_text(rcp_id).c_str());
            return nullptr;
        }
    }
    if (require_cert_check != 0) {
        log_write("%s() 14: Checking certificate validity...", func);
        // The snapshot keeps the configuration alive and unchanged for the whole check.
        const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
        const SsfConfig &config = *config_snapshot;
        // certs may receive the chain's certificates; the check's result, not the chain, decides.
        if (IsCertificateValidCSP(found.context, config.check_chain ? 1 : 0, config.check_crl ? 1 : 0,
                                  certs) != 1) {
            log_error("%s() 15: Certificate is invalid", func);
            err = SSF_RC_UNKNOWN_SIGNER;
            // ContextOwner frees the found context on this return.
            return nullptr;
        }
        log_write("%s() 16: Certificate is valid", func);
    } else {
        log_write("%s() 17: Skipped certificate validity check", func);
    }
    // The caller now owns the context.
    return found.release();
}

/* ---- Private keys --------------------------------------------------------------------------- */

namespace
{

/* The provider's last error, also handed to a caller who asked for it. */
DWORD take_last_error(DWORD *last_error)
{
    // GetLastError is read once, before any further call can overwrite it.
    const DWORD e = GetLastError();
    if (last_error != nullptr) {
        *last_error = e;
    }
    return e;
}

/* The certificate's key acquired without the provider asking for anything; on failure the error
   goes to last_error and, translated, to the record. */
bool acquire_silently(const char *func, SigRcpSsfInfo *rec, PCCERT_CONTEXT cert, HCRYPTPROV *prov,
                      DWORD *key_slot, DWORD *last_error)
{
    // The silent flag forbids the provider to show any window; the free flag is not used, as the
    // handle is released later through release_provider or by the key context.
    BOOL free_prov = FALSE;
    if (CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, prov, key_slot,
                                          &free_prov)) {
        return true;
    }
    const DWORD e = take_last_error(last_error);
    log_error("%s() : CryptAcquireCertificatePrivateKey() failed, GetLastError = 0x%llx", func, hex(e));
    // The record gets the translated code of the provider's error.
    set_result(rec, translate_error(e, 1));
    return false;
}

} // namespace

// Acquires the certificate's private key and provider, in one of three ways: with a known password
// (the record's or the configured default, decrypted when profile encryption is on), with a cached
// or newly typed password when caching is on, or with the provider asking by itself. Returns 0 on
// success, 1 when acquisition or the PIN failed with a code in the record, and -1 on other
// failures.
extern "C" int ssf_acquire_certificate_private_key(SigRcpSsfInfo *rec, char **password_out,
                                                   PCCERT_CONTEXT cert, HCRYPTPROV *prov, DWORD *key_slot,
                                                   DWORD *last_error)
{
    static const char *const func = "ssf_acquire_certificate_private_key";
    if (password_out != nullptr) {
        *password_out = nullptr;
    }
    if (last_error != nullptr) {
        *last_error = 0;
    }
    // The outputs are reset first, so a caller sees NULL and 0 on every failure path.
    if (rec == nullptr || cert == nullptr || prov == nullptr || key_slot == nullptr) {
        log_error("%s() : bad arguments", func);
        return -1;
    }
    *prov = 0;
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    // A record password counts only with a pointer and a positive length.
    const bool has_record_password = rec->strSigRcpPassword != nullptr && rec->strSigRcpPasswordL > 0;
    // Only whether a password is present, and its length, are logged, never the text.
    log_write("%s() : password = %#x, password_len = %d", func, has_record_password ? 1u : 0u,
              has_record_password ? rec->strSigRcpPasswordL : 0);
    kvt_secret pin;
    int rc = 0;
    if (has_record_password) {
        /* The record's own password wins over the configured default. */
        const size_t n = static_cast<size_t>(rec->strSigRcpPasswordL) < kMaxPassword
                             ? static_cast<size_t>(rec->strSigRcpPasswordL)
                             : kMaxPassword;
        // take_text takes ownership of the converted text, so kvt_secret releases it.
        pin = kvt_secret::take_text(
            get_sz_string_from_sap_string(rec->strSigRcpPassword, static_cast<int32_t>(n)));
        log_write("%s() : password will be passed explicitly", func);
    } else if (config.default_password.present()) {
        pin = config.default_password;
        log_write("%s() : default password will be used", func);
    }
    // A password source existed but yielded no text (the conversion failed), which is reported as
    // an invalid password.
    if ((has_record_password || config.default_password.present()) && !pin.present()) {
        set_result(rec, SSF_RC_INVALID_PASSWORD);
        return -1;
    }
    // With profile encryption on, the stored text is ciphertext and is replaced by its decryption
    // before use.
    if (pin.present() && config.use_profile_password_encryption) {
        char *plain = DecryptPassword(pin.c_str());
        if (plain == nullptr) {
            log_error("%s() : failed to decrypt password", func);
            set_result(rec, SSF_RC_INVALID_PASSWORD);
            return -1;
        }
        pin = kvt_secret::take_text(plain);
    }
    if (pin.present()) {
        // Acquired silently so that the provider cannot prompt, and then given the PIN explicitly.
        if (!acquire_silently(func, rec, cert, prov, key_slot, last_error)) {
            return -1;
        }
        log_debug("%s() : CryptAcquireCertificatePrivateKey() returned %d", func, 1);
        log_debug("%s() : *phProv = 0x%llx", func, static_cast<unsigned long long>(*prov));
        // A successful acquisition that yields no handle still leaves nothing to sign with, so the
        // profile is reported not usable.
        if (*prov == 0) {
            log_error("%s() : *phProv == NULL", func);
            set_result(rec, SSF_RC_PROFILE_NOT_USABLE);
            return -1;
        }
        // The PIN was refused: the provider is released, the record gets the translated code, and
        // the function returns 1.
        if (!set_pin(*prov, *key_slot, pin.c_str())) {
            const DWORD e = take_last_error(last_error);
            log_error("%s() : CryptSetProvParam() failed, GetLastError = 0x%llx", func, hex(e));
            set_result(rec, translate_error(e, 1));
            release_provider(prov);
            rc = 1;
        }
    } else if (config.password_caching) {
        log_write("%s() : password will be requested by %s", func, kPickerTitle);
        const char *cached = GetUserPassword(rec);
        bool prompted = false;
        if (cached != nullptr) {
            pin.assign(cached);
        } else {
            const char *typed = ask_key_password(nullptr, -1, -1);
            if (typed != nullptr) {
                pin.assign(typed);
                prompted = true;
            }
        }
        // A NULL from both sources means the user gave no password, so nothing is acquired.
        if (!pin.present()) {
            log_error("%s() : user cancelled to input password", func);
            set_result(rec, SSF_RC_CANCELLED_BY_USER);
            return -1;
        }
        if (!acquire_silently(func, rec, cert, prov, key_slot, last_error)) {
            return -1;
        }
        if (!set_pin(*prov, *key_slot, pin.c_str())) {
            /* The provider asks again when the key is used. */
            log_error("%s() : CryptSetProvParam() failed, GetLastError = 0x%llx", func, hex(GetLastError()));
        }
        // Only a newly typed password goes back, so that the caller can cache it once it has
        // worked; a password taken from the cache is not returned.
        if (prompted && password_out != nullptr) {
            *password_out = OPENSSL_strdup(pin.c_str());
        }
    } else {
        // The acquisition runs without the silent flag, so the provider may show its own PIN
        // prompt.
        log_write("%s() : password will be requested by CSP", func);
        /* The provider may ask its user: the lines leading to the question are in the file first. */
        log_batch_flush();
        BOOL free_prov = FALSE;
        if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, prov, key_slot, &free_prov)) {
            const DWORD e = take_last_error(last_error);
            log_error("%s() : CryptAcquireCertificatePrivateKey() failed, GetLastError() = %#x", func,
                      static_cast<unsigned>(e));
            /* A certificate linked to another key's container is not usable either. */
            set_result(rec, static_cast<HRESULT>(e) == CRYPT_E_NO_KEY_PROPERTY ||
                                    static_cast<HRESULT>(e) == NTE_BAD_PUBLIC_KEY
                                ? SSF_RC_PROFILE_NOT_USABLE
                                : SSF_RC_INVALID_PASSWORD);
            // The record already holds the specific code set just above.
            rc = 1;
        }
    }
    log_debug("%s() : end, return %d", func, rc);
    // 0 means the provider handle and key slot are set.
    return rc;
}

// Digest length to hash algorithm: 0 or 32 gives CALG_GR3411, 16 gives CALG_MD5, and 20 gives
// CALG_SHA1; any other length is logged and gets the value below.
extern "C" ALG_ID GetHashIdByLength(size_t length)
{
    switch (length) {
    case 0:
    case 32:
        return CALG_GR3411;
    case 16:
        return CALG_MD5;
    case 20:
        return CALG_SHA1;
    default:
        log_write("%s() : wrong hash length: %d", "GetHashIdByLength", static_cast<int>(length));
        return 0x8000;
    }
}

// Signs a precomputed digest with the provider key: the hash object is created with the algorithm
// matching the key, its value is set to the digest, and it is signed with the key slot. Returns 1
// with the length in *sig_len and result 0 in the record, or 0 with the translated error in the
// record.
extern "C" int SSF_SignHash(csp_key_context *ctx, const unsigned char *digest, size_t digest_len,
                            unsigned char *sig, size_t *sig_len)
{
    static const char *const func = "SSF_SignHash";
    if (ctx == nullptr || digest == nullptr || sig == nullptr || sig_len == nullptr) {
        log_error("%s() 1 : csp_key or hash_dat or sig_dat or sig_len is NULL", func);
        if (ctx != nullptr) {
            set_result(ctx->rec, SSF_API_UNKNOWN_SECTK_ERROR);
        }
        return 0;
    }
    ALG_ID alg = 0;
    // GOST keys get the hash of their own key type whatever the digest length; all other keys are
    // matched by digest length.
    if (ctx->key_nid == KVT_NID_GOST2012_512) {
        alg = CALG_GR3411_2012_512;
    } else if (ctx->key_nid == KVT_NID_GOST2012_256) {
        alg = CALG_GR3411_2012_256;
    } else if (ctx->key_nid == KVT_NID_GOST2001) {
        alg = CALG_GR3411;
    } else {
        alg = GetHashIdByLength(digest_len);
    }
    // HashOwner destroys the hash object on every return.
    HashOwner hash;
    if (!CryptCreateHash(ctx->prov, alg, 0, 0, &hash.hash)) {
        const DWORD e = GetLastError();
        log_error("%s() 2 : CryptCreateHash() failed, GetLastError = 0x%llx", func, hex(e));
        set_result(ctx->rec, translate_error(e, 1));
        return 0;
    }
    int ok = 0;
    // *sig_len gives the room on entry; len takes the provider's count back out.
    DWORD len = static_cast<DWORD>(*sig_len);
    // HP_HASHVAL takes no length, so the provider reads as many bytes as its algorithm's hash
    // size; digest must hold at least that many.
    if (!CryptSetHashParam(hash.hash, HP_HASHVAL, digest, 0)) {
        const DWORD e = GetLastError();
        log_error("%s() 3 : CryptSetHashParam() failed, GetLastError = 0x%llx", func, hex(e));
        set_result(ctx->rec, translate_error(e, 1));
    } else if (!CryptSignHashA(hash.hash, ctx->key_slot, "", 0, sig, &len)) {
        const DWORD e = GetLastError();
        log_error("%s() 4 : CryptSignHashA( dwKeySpec = %d ) failed, GetLastError = 0x%llx", func,
                  static_cast<int>(ctx->key_slot), hex(e));
        set_result(ctx->rec, translate_error(e, 1));
    } else {
        *sig_len = len;
        set_result(ctx->rec, 0);
        ok = 1;
    }
    return ok;
}

// Frees a key context: its store, provider, certificate context and finally the structure. Returns
// 0, also for NULL.
extern "C" int csp_key_context_free(csp_key_context *ctx)
{
    if (ctx == nullptr) {
        return 0;
    }
    /* The context owns the handle of its certificate's store (the one it was found through). */
    if (ctx->cert != nullptr && ctx->cert->hCertStore != nullptr) {
        // The store handle is read from the certificate context, so this step comes before the
        // context is freed.
        CertCloseStore(ctx->cert->hCertStore, CERT_CLOSE_STORE_FORCE_FLAG);
    }
    release_provider(&ctx->prov);
    if (ctx->cert != nullptr) {
        CertFreeCertificateContext(ctx->cert);
    }
    OPENSSL_free(ctx);
    return 0;
}

// Sign callback of the external GOST key: with sig or digest NULL it only reports the key's
// signature size; otherwise it signs the digest with the provider and writes the signature
// big-endian. Returns 1 or -1.
extern "C" int csp_gost_sign(void *sign_ctx, const unsigned char *digest, size_t digest_len,
                             unsigned char *sig, size_t *sig_len)
{
    static const char *const func = "csp_gost_sign";
    auto *ctx = static_cast<csp_key_context *>(sign_ctx);
    if (ctx == nullptr || sig_len == nullptr) {
        return -1;
    }
    const size_t size = kvt_gost2012_sig_size(ctx->key_nid);
    if (sig == nullptr || digest == nullptr) {
        *sig_len = size;
        return 1;
    }
    // A size of 0 means an unsupported key type; a room below the size fails before the provider
    // is called.
    if (size == 0 || *sig_len < size) {
        log_error("%s() : signature room %zu below the key's size %zu", func, *sig_len, size);
        return -1;
    }
    /* The digest of the key's own hash: 64 bytes for 512-bit keys, else 32. */
    const size_t hash_len = ctx->key_nid == KVT_NID_GOST2012_512 ? 64 : 32;
    if (digest_len != hash_len) {
        log_error("%s() : digest of %zu bytes, not %zu", func, digest_len, hash_len);
        return -1;
    }
    // The hash algorithm follows the key type: 512-bit 2012 keys, 256-bit 2012 keys, and anything
    // else as GOST 2001.
    const ALG_ID alg = ctx->key_nid == KVT_NID_GOST2012_512   ? CALG_GR3411_2012_512
                       : ctx->key_nid == KVT_NID_GOST2012_256 ? CALG_GR3411_2012_256
                                                              : CALG_GR3411;
    log_write("%s() : hash_alg_id = %d(%p)", func, static_cast<int>(alg),
              reinterpret_cast<void *>(static_cast<uintptr_t>(alg)));
    HashOwner hash;
    if (!CryptCreateHash(ctx->prov, alg, 0, 0, &hash.hash)) {
        log_error("%s() 1 : CryptCreateHash( hash_alg_id ) failed, GetLastError = 0x%llx", func,
                  hex(GetLastError()));
        return -1;
    }
    unsigned char value[128];
    // The expected size doubles as the room given to the provider, and only an output of exactly
    // that size is accepted.
    DWORD len = static_cast<DWORD>(size);
    int rc = -1;
    if (!CryptSetHashParam(hash.hash, HP_HASHVAL, digest, 0)) {
        log_error("%s() 2 : CryptSetHashParam() failed, GetLastError = 0x%llx", func, hex(GetLastError()));
    } else if (!CryptSignHashA(hash.hash, ctx->key_slot, "", 0, value, &len)) {
        const DWORD e = GetLastError();
        set_result(ctx->rec, translate_error(e, 1));
        log_error("%s() 3 : CryptSignHashA() failed, GetLastError = 0x%llx", func, hex(e));
    } else if (len != size) {
        log_error("%s() : the provider's signature has %u bytes", func, static_cast<unsigned>(len));
    } else {
        /* The provider's value is little-endian: its last byte is the signature's first. */
        reverse_copy_bytes(sig, value, static_cast<int>(len));
        *sig_len = len;
        rc = 1;
    }
    // The signature's bytes are wiped from the stack, and the hash is destroyed before return.
    OPENSSL_cleanse(value, sizeof value);
    hash.reset();
    return rc;
}

// Wraps the certificate's public key into an EVP_PKEY whose private operations run in the
// provider: GOST keys through the external key with csp_gost_sign, RSA and DSA keys through the
// method copies. On success the key owns cert and prov; on failure both remain the caller's.
extern "C" EVP_PKEY *MakeCSPPrivateKey(EVP_PKEY *pub, PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD key_slot,
                                       SigRcpSsfInfo *rec)
{
    static const char *const func = "MakeCSPPrivateKey";
    if (pub == nullptr || cert == nullptr || prov == 0) {
        log_error("%s() 1 : pub is NULL", func);
        return nullptr;
    }
    const int type = EVP_PKEY_get_base_id(pub);
    const bool gost =
        type == KVT_NID_GOST2001 || type == KVT_NID_GOST2012_256 || type == KVT_NID_GOST2012_512;
    if (!gost && type != EVP_PKEY_RSA && type != EVP_PKEY_DSA) {
        log_error("%s() : unsupported key type: %d", func, type);
        return nullptr;
    }
    // Zeroed memory keeps cert NULL and prov 0 until success, so freeing the structure on failure
    // touches none of the caller's handles.
    auto *ctx = static_cast<csp_key_context *>(OPENSSL_zalloc(sizeof(csp_key_context)));
    if (ctx == nullptr) {
        log_error("%s() : OPENSSL_zalloc() failed", func);
        return nullptr;
    }
    ctx->key_slot = key_slot;
    ctx->rec = rec;
    ctx->key_nid = type;
    if (gost) {
        // The GOST key's type, parameter set and public value are read from the certificate's key.
        const kvt_gost2012_key *record = kvt_gost2012_key_of(pub);
        if (record == nullptr) {
            OPENSSL_free(ctx);
            log_error("%s() : the GOST public key cannot be read", func);
            return nullptr;
        }
        // The free hook and ctx go along, so freeing the key frees ctx and with it the
        // certificate, store and provider.
        EVP_PKEY *key = kvt_external_gost_key_new(record->key_nid, record->param_nid, record->public_key,
                                                  record->public_key_len, nullptr, csp_gost_sign, ctx,
                                                  free_hook_context, func);
        if (key == nullptr) {
            OPENSSL_free(ctx);
            return nullptr;
        }
        /* The key owns certificate context and provider from here on. */
        ctx->cert = cert;
        ctx->prov = prov;
        return key;
    }
    // RSA and DSA take the same ownership steps as GOST, with cert and prov set only after the key
    // exists.
    EVP_PKEY *key = type == EVP_PKEY_DSA ? make_dsa_key(pub, ctx) : make_rsa_key(pub, ctx);
    if (key == nullptr) {
        OPENSSL_free(ctx);
        return nullptr;
    }
    ctx->cert = cert;
    ctx->prov = prov;
    return key;
}

// Opens the named store, finds the certificate by id (limited to the store name's user part when
// present), acquires its private key and builds a provider-backed key. Returns 0 with *cert and
// *key set and result 0 in the record, or the signer or recipient error class with a code in the
// record.
extern "C" SsfResult ssf_load_cert_and_key_store(const char *store_name, const char * /*password*/,
                                                 const char *id, SigRcpSsfInfo *rec, int is_signer,
                                                 X509 **cert, EVP_PKEY **key, char **password_out,
                                                 STACK_OF(X509) * *chain_out)
{
    static const char *const func = "ssf_load_cert_and_key_store";
    // The error class follows the role: signer errors for a signer, recipient errors otherwise.
    const SsfResult fail = is_signer != 0 ? SSF_API_SIGNER_ERRORS : SSF_API_RECIPIENT_ERRORS;
    *cert = nullptr;
    *key = nullptr;
    HCERTSTORE store =
        SSF_OpenSystemStore(store_name, static_cast<int32_t>(std::strlen(store_name)), is_signer);
    if (store == nullptr) {
        log_error("%s() 1 : SSF_OpenSystemStore() failed", func);
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        return fail;
    }
    // Closes the store on every failure return unless released at the end.
    StoreOwner store_owner(store);
    const std::string user = user_part(store_name);
    DWORD error = 0;
    // No validity check here; the user part restricts the match to certificates with that common
    // name.
    ContextOwner context(FindCertBySigRcpId(store, id, static_cast<int32_t>(std::strlen(id)), nullptr, 0,
                                            &error, user.empty() ? nullptr : user.c_str(), chain_out));
    if (context.context == nullptr) {
        log_error("%s() 2 : FindCertBySigRcpId() failed, dwErrCode = 0x%llx", func, hex(error));
        rec->uResult = SSF_RC_UNKNOWN_SIGNER;
        return fail;
    }
    kvt_ptr<X509> x(x509_of(context.context));
    if (!x) {
        log_error("%s() 3 : d2i_X509() failed", func);
        rec->uResult = SSF_RC_CERTIFICATE_NOT_FOUND;
        return fail;
    }
    // Borrowed from x and valid while x lives; the key makers copy the public values they need.
    EVP_PKEY *pub = X509_get0_pubkey(x.get());
    if (pub == nullptr) {
        log_error("%s() 4 : X509_get_pubkey() failed", func);
        rec->uResult = SSF_RC_CERTIFICATE_NOT_FOUND;
        return fail;
    }
    HCRYPTPROV prov = 0;
    DWORD key_slot = 0;
    DWORD last_error = 0;
    if (ssf_acquire_certificate_private_key(rec, password_out, context.context, &prov, &key_slot,
                                            &last_error) != 0) {
        log_error("%s() 5 : ssf_acquire_certificate_private_key() failed, dwErrCode = 0x%llx", func,
                  hex(last_error));
        release_provider(&prov);
        // A specific code set during acquisition is kept; only the initial value or 0 is replaced.
        if (rec->uResult == SSF_RC_INITIAL_VALUE || rec->uResult == 0) {
            rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        }
        return fail;
    }
    EVP_PKEY *k = MakeCSPPrivateKey(pub, context.context, prov, key_slot, rec);
    if (k == nullptr) {
        log_error("%s() 6 : MakeCSPPrivateKey() failed", func);
        // Cleanup order on failure: the certificate context first, then the store force-closed,
        // then the provider.
        context.reset();
        store_owner.flags = CERT_CLOSE_STORE_FORCE_FLAG;
        store_owner.reset();
        release_provider(&prov);
        rec->uResult = SSF_RC_CERTIFICATE_NOT_FOUND;
        return fail;
    }
    /* The key's context holds the certificate context and, through it, the store. */
    store_owner.release();
    context.release();
    *cert = x.release();
    *key = k;
    rec->uResult = 0;
    return 0;
}

/* ---- Developing with provider messages ----------------------------------------------------- */

extern "C" SsfResult decode_output(HCRYPTMSG msg, SigRcpSsfInfo *rec, SsfOctetString *out)
{
    // Reads the decrypted content in two calls, one for the size and one for the bytes, and hands
    // it to encode_data for out. 0 on success; otherwise an error class with
    // SSF_RC_SIGNATURE_INVALID in the record.
    static const char *const func = "decode_output";
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size)) {
        log_error("%s() 1: CryptMsgGetParam( CMSG_CONTENT_PARAM ) failed, GetLastError = 0x%llx", func,
                  hex(GetLastError()));
        rec->uResult = SSF_RC_SIGNATURE_INVALID;
        return SSF_API_RECIPIENT_ERRORS;
    }
    // At least one byte is allocated, so empty content still gets a buffer.
    auto *content = static_cast<unsigned char *>(OPENSSL_malloc(size > 0 ? size : 1));
    if (content == nullptr) {
        log_error("%s() 2: not enough memory", func);
        rec->uResult = SSF_RC_SIGNATURE_INVALID;
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // The allocated size is kept because the second call may lower size, and the wipe must cover
    // the whole buffer.
    const size_t room = size;
    SsfResult rc = 0;
    if (!CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content, &size)) {
        log_error("%s() 3: CryptMsgGetParam( CMSG_CONTENT_PARAM ) failed, GetLastError = 0x%llx", func,
                  hex(GetLastError()));
        rec->uResult = SSF_RC_SIGNATURE_INVALID;
        rc = SSF_API_RECIPIENT_ERRORS;
    } else {
        SsfOctetString plain = {static_cast<int32_t>(size), content};
        if (encode_data(out, &plain) != 0) {
            log_error("%s() 4: encode_data() failed", func);
            rec->uResult = SSF_RC_SIGNATURE_INVALID;
            rc = SSF_API_RECIPIENT_ERRORS;
        }
    }
    // The plaintext is wiped before the memory is freed.
    OPENSSL_clear_free(content, room > 0 ? room : 1);
    return rc;
}

// Decodes an enveloped message in one update, finds the recipient's certificate in the profile's
// store, acquires its key, and tries each recipient index until one decrypts. The content then
// goes to out through decode_output. Returns 0 with result 0 in the record, or an error class.
extern "C" SsfResult develope_data_csp(SsfOctetString *out, const SsfOctetString *in, SigRcpSsfInfo *rec)
{
    static const char *const func = "develope_data_csp";
    SsfResult rc = SSF_API_RECIPIENT_ERRORS;
    // No message type or recipient info is given, so the type is taken from the data.
    HCRYPTMSG msg = CryptMsgOpenToDecode(SSF_ENCODING_TYPE, 0, 0, 0, nullptr, nullptr);
    if (msg == nullptr) {
        const DWORD e = GetLastError();
        log_error("%s() 1: CryptMsgOpenToDecode() failed, GetLastError = 0x%llx", func, hex(e));
        // Only an out-of-memory error is told apart; anything else is an unknown token error.
        return static_cast<HRESULT>(e) == E_OUTOFMEMORY ? SSF_API_INSUFFICIENT_MEMORY
                                                        : SSF_API_UNKNOWN_SECTK_ERROR;
    }
    const MsgOwner msg_owner(msg);
    // TRUE marks the final block, so the whole message must be in this one call.
    if (!CryptMsgUpdate(msg, in->data, static_cast<DWORD>(in->length), TRUE)) {
        const DWORD e = GetLastError();
        log_error("%s() 2: CryptMsgUpdate() failed, GetLastError = 0x%llx", func, hex(e));
        return static_cast<int32_t>(translate_error(e, 0));
    }
    const kvt_mem_ptr<char> profile(
        get_sz_string_from_sap_string(rec->strSigRcpProfile, rec->strSigRcpProfileL));
    // A profile that cannot be converted becomes "", and the store is then opened by that name.
    const char *name = profile ? profile.get() : "";
    const StoreOwner store(SSF_OpenSystemStore(name, static_cast<int32_t>(std::strlen(name)), 0));
    if (store.store == nullptr) {
        log_error("%s() 3: SSF_OpenSystemStore( '%s' ) failed, GetLastError = %#x", func,
                  loggable_text(name).c_str(), static_cast<unsigned>(GetLastError()));
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        return SSF_API_RECIPIENT_ERRORS;
    }
    DWORD count = 0;
    DWORD count_len = sizeof count;
    if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &count_len)) {
        const DWORD e = GetLastError();
        log_error("%s() 4: CryptMsgGetParam( CMSG_RECIPIENT_COUNT_PARAM ) failed, GetLastError = 0x%llx",
                  func, hex(e));
        return static_cast<int32_t>(translate_error(e, 0));
    }
    log_write("%s() : number of recipients = %d", func, static_cast<int>(count));
    // The id ends at its first NUL within the record's length, or is empty without one.
    const std::string id =
        rec->strSigRcpId != nullptr && rec->strSigRcpIdL > 0
            ? std::string(rec->strSigRcpId, strnlen(rec->strSigRcpId, static_cast<size_t>(rec->strSigRcpIdL)))
            : std::string();
    const std::string user = user_part(name);
    CERT_NAME_BLOB blob{};
    // The record's reserved field, when present, is a subject name blob, and FindCertBySigRcpId
    // searches by it before the id.
    if (rec->strSigRcpReserved != nullptr && rec->strSigRcpReservedL > 0) {
        blob.cbData = static_cast<DWORD>(rec->strSigRcpReservedL);
        blob.pbData = reinterpret_cast<BYTE *>(rec->strSigRcpReserved);
    }
    DWORD error = 0;
    // No validity check and no chain for decryption.
    const ContextOwner cert(FindCertBySigRcpId(store.store, id.c_str(), static_cast<int32_t>(id.size()),
                                               blob.cbData > 0 ? &blob : nullptr, 0, &error,
                                               user.empty() ? nullptr : user.c_str(), nullptr));
    if (cert.context == nullptr) {
        log_error("%s() 5: certificate for '%s' not found in profile '%s'", func, loggable_text(id).c_str(),
                  loggable_text(name).c_str());
        rec->uResult = SSF_RC_UNKNOWN_SIGNER;
        return SSF_API_RECIPIENT_ERRORS;
    }
    HCRYPTPROV prov = 0;
    DWORD key_slot = 0;
    char *prompted = nullptr;
    // prompted receives a password the user typed, if any.
    if (ssf_acquire_certificate_private_key(rec, &prompted, cert.context, &prov, &key_slot, nullptr) != 0) {
        log_error("%s() 6: private key for '%s' not found", func, loggable_text(id).c_str());
        release_provider(&prov);
        return SSF_API_RECIPIENT_ERRORS;
    }
    // The typed password is owned from here on and released at return.
    const kvt_secret prompted_owner = kvt_secret::take_text(prompted);
    bool done = false;
    bool stop = false;
    // Every index is tried until one decrypts, or until a cancel or a wrong PIN stops the loop.
    for (DWORD index = 0; index < count && !done && !stop; ++index) {
        log_debug("%s() : trying to decrypt( dwKeySpec = %d )", func, static_cast<int>(key_slot));
        CMSG_CTRL_DECRYPT_PARA para{};
        para.cbSize = sizeof para;
        para.hCryptProv = prov;
        para.dwKeySpec = key_slot;
        para.dwRecipientIndex = index;
        if (CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para)) {
            log_debug("%s() : decrypt( dwKeySpec = %d ) succeeded", func, static_cast<int>(key_slot));
            rc = decode_output(msg, rec, out);
            if (rc == 0) {
                done = true;
            } else {
                log_error("%s() 7: decode_output() failed", func);
            }
            // When decoding fails after a successful decrypt, the next index is still tried.
            continue;
        }
        const DWORD e = GetLastError();
        // A cancel or a wrong PIN ends the loop, since retrying another index would ask again.
        if (static_cast<HRESULT>(e) == SCARD_W_CANCELLED_BY_USER) {
            log_write("%s() : cancelled by user", func);
            rec->uResult = SSF_RC_CANCELLED_BY_USER;
            stop = true;
        } else if (static_cast<HRESULT>(e) == SCARD_W_WRONG_CHV) {
            log_write("%s() : invalid password", func);
            rec->uResult = SSF_RC_INVALID_PASSWORD;
            stop = true;
        } else {
            log_error("%s() 8: decrypt( AT_KEYEXCHANGE ) failed (GetLastError = 0x%llx), trying to decrypt( "
                      "AT_SIGNATURE )",
                      func, hex(e));
            // Other errors retry the same index with the signature slot.
            para.dwKeySpec = AT_SIGNATURE;
            if (CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para)) {
                log_write("%s() : decrypt( AT_SIGNATURE ) succeeded", func);
                rc = decode_output(msg, rec, out);
                if (rc == 0) {
                    done = true;
                } else {
                    log_error("%s() 9: decode_output() failed", func);
                }
            } else {
                log_error("%s() 10: decrypt( AT_SIGNATURE ) failed (GetLastError = 0x%llx)", func,
                          hex(GetLastError()));
            }
        }
    }
    // The provider is released in every case.
    release_provider(&prov);
    if (done) {
        rec->uResult = 0;
        rc = 0;
        // A typed password is stored for the user only after a successful decryption, so a wrong
        // one is never kept.
        if (prompted_owner.present()) {
            AddUser(rec, prompted_owner.c_str());
        }
    } else if (stop) {
        rc = SSF_API_RECIPIENT_ERRORS;
    } else {
        log_error("%s() 11: decryption failed", func);
        rec->uResult = SSF_RC_SIGNATURE_INVALID;
        rc = SSF_API_RECIPIENT_ERRORS;
    }
    log_debug("%s() end, return code %d", func, rc);
    return rc;
}
