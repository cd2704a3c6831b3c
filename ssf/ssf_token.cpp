/*
 * Token keys of the toolkit: key objects whose private operations run on a PKCS#11 token
 * (signing with CKM_GOSTR3410 or CKM_RSA_PKCS, RSA decryption), and the GOST key transport of
 * RFC 4490 opened with a token key: VKO (RFC 4357 5.2, RFC 7836 4.3) on the token through
 * C_DeriveKey without KDF, then the CryptoPro key unwrap (RFC 4357 6.4) of the engine "gost";
 * the names of PKCS#11 return values.
 */
#include "ssf_token.h"

#include "ssf_app.h"
#include "trace_log.h"

#include "engines/gost/kvt_ber.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "engines/gost/kvt_keyx_2012.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "engines/gost/kvt_pubkey_check.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace
{

// Size in bytes of the VKO agreement value read from the token, of the key-encryption key it
// becomes, and of the unwrapped content key; TOKEN_PKEY_decrypt returns exactly this count on
// success.
constexpr size_t kCekSize = 32;

/* Owner of a GOST key record of the engine. */
struct GostKeyFree {
    // Deleter that lets TOKEN_PKEY_decrypt free the sender's key record on every early return
    // without a matching free call on each path.
    void operator()(kvt_gost2012_key *key) const { kvt_gost2012_key_free(key); }
};
using GostKeyOwner = std::unique_ptr<kvt_gost2012_key, GostKeyFree>;

// Casts the PKCS#11 return value to unsigned long so that it matches the %lx conversion in the log
// formats.
unsigned long hex_rv(CK_RV rv)
{
    return static_cast<unsigned long>(rv);
}

/* The process's copy of the library's RSA method for token keys, made on first use. */
RSA_METHOD *token_rsa_method()
{
    // Stays null if the duplication or any setter fails; std::call_once runs the setup only once,
    // so a failed first attempt is not retried and make_rsa_key refuses every later key.
    static RSA_METHOD *method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // A copy of the default PKCS#1 method: public operations such as verification keep running
        // in software, and only the private encrypt, private decrypt and finish entries are
        // replaced.
        RSA_METHOD *m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (m == nullptr) {
            return;
        }
        // If any setter fails, the half-built copy is freed here and no method is published.
        if (RSA_meth_set1_name(m, "Velumark token RSA method") != 1 ||
            RSA_meth_set_priv_enc(m, token_rsa_encrypt) != 1 ||
            RSA_meth_set_priv_dec(m, token_rsa_decrypt) != 1 ||
            RSA_meth_set_finish(m, token_key_finish) != 1) {
            RSA_meth_free(m);
            return;
        }
        method = m;
    });
    return method;
}

// Builds the per-key context with its own registry reference on the module, looked up again by the
// module's path. It stores the session handle but does not open it. RSA keys pass zero for both
// nids, and TOKEN_PKEY_decrypt relies on that zero to refuse them. Returns null on any failure,
// releasing whatever reference it took.
ssf_token_key_ctx *new_context(p11_module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE key_object, int key_nid, int param_nid)
{
    /* The key's own module reference: the loader lets go of its reference when it is done. */
    p11_module *own = nullptr;
    if (p11_registry_acquire(p11_module_path(module), &own, nullptr) != P11_REGISTRY_OK) {
        return nullptr;
    }
    // Zeroed allocation, so any field not assigned below starts at zero.
    auto *ctx = static_cast<ssf_token_key_ctx *>(OPENSSL_zalloc(sizeof(ssf_token_key_ctx)));
    if (ctx == nullptr) {
        p11_registry_release(own);
        return nullptr;
    }
    ctx->module = own;
    ctx->slot = slot;
    ctx->session = session;
    ctx->key_object = key_object;
    ctx->key_nid = key_nid;
    ctx->param_nid = param_nid;
    return ctx;
}

/* Frees a context whose session the caller still owns. */
void drop_context(ssf_token_key_ctx *ctx)
{
    // Releases only the module reference. Unlike token_key_free, it does not close the session, so
    // the caller's session survives a failed key construction.
    p11_registry_release(ctx->module);
    OPENSSL_clear_free(ctx, sizeof *ctx);
}

// Builds an RSA key whose public values are copied from pub and whose private operations go to the
// token. No failure path closes the session. At the context failure below, freeing the key runs
// token_key_finish with no app data set, which does nothing to the session.
EVP_PKEY *make_rsa_key(EVP_PKEY *pub, p11_module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                       CK_OBJECT_HANDLE key_object)
{
    static const char *const func = "MakeTokenPrivateKey";
    RSA_METHOD *method = token_rsa_method();
    const RSA *from = EVP_PKEY_get0_RSA(pub);
    if (method == nullptr || from == nullptr) {
        log_error("%s() 2 : RSA method or key not available", func);
        return nullptr;
    }
    /* A fresh RSA object with the certificate's public values and the token method set before it
     * is assigned: the library runs a key's own method only when it is there at assignment. */
    kvt_ptr<BIGNUM> n(BN_dup(RSA_get0_n(from)));
    kvt_ptr<BIGNUM> e(BN_dup(RSA_get0_e(from)));
    kvt_ptr<RSA> rsa(RSA_new());
    if (!n || !e || !rsa || RSA_set_method(rsa.get(), method) != 1 ||
        RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) {
        log_error("%s() 3 : RSA object not made", func);
        log_crypto_errors();
        return nullptr;
    }
    // Ownership of both numbers has passed to the RSA object, so the pointers give them up here
    // instead of freeing them.
    n.release();
    e.release();
    kvt_ptr<EVP_PKEY> key(EVP_PKEY_new());
    // Once assigned, the EVP key owns the RSA object, so the RSA pointer is released to avoid
    // freeing it twice.
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) {
        log_error("%s() 4 : EVP_PKEY_assign_RSA() failed", func);
        log_crypto_errors();
        return nullptr;
    }
    RSA *held = rsa.release();
    // Zero key and parameter nids mark this as an RSA context.
    ssf_token_key_ctx *ctx = new_context(module, slot, session, key_object, 0, 0);
    if (ctx == nullptr) {
        log_error("%s() 5 : token key context not made", func);
        return nullptr;
    }
    /* Only now does the key own the context: its finish releases it. */
    RSA_set_app_data(held, ctx);
    return key.release();
}

// Builds a GOST key from the nids, public key and key id of the certificate key's record. The key
// calls token_gost_sign for signing and token_key_free when it is destroyed, with ctx as the
// argument to both.
EVP_PKEY *make_gost_key(EVP_PKEY *pub, p11_module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE key_object)
{
    static const char *const func = "MakeTokenPrivateKey";
    const kvt_gost2012_key *rec = kvt_gost2012_key_of(pub);
    if (rec == nullptr) {
        log_error("%s() 2 : the certificate's GOST key cannot be read", func);
        return nullptr;
    }
    ssf_token_key_ctx *ctx = new_context(module, slot, session, key_object, rec->key_nid, rec->param_nid);
    if (ctx == nullptr) {
        log_error("%s() 5 : token key context not made", func);
        return nullptr;
    }
    EVP_PKEY *key =
        kvt_external_gost_key_new(rec->key_nid, rec->param_nid, rec->public_key, rec->public_key_len,
                                  rec->key_id, token_gost_sign, ctx, token_key_free, func);
    if (key == nullptr) {
        log_error("%s() 6 : kvt_external_gost_key_new() failed", func);
        // drop_context rather than token_key_free, so the session the caller passed in is not
        // closed when construction fails.
        drop_context(ctx);
        return nullptr;
    }
    return key;
}

} // namespace

// Picks the construction by the public key's base type: RSA, or one of the three GOST types. Any
// other type, or a null pub or module, gives null.
extern "C" EVP_PKEY *MakeTokenPrivateKey(EVP_PKEY *pub, p11_module *module, CK_SLOT_ID slot,
                                         CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key_object)
{
    static const char *const func = "MakeTokenPrivateKey";
    if (pub == nullptr) {
        log_error("%s() 1 : pub is NULL", func);
        return nullptr;
    }
    if (module == nullptr) {
        log_error("%s() 1 : module is NULL", func);
        return nullptr;
    }
    const int type = EVP_PKEY_get_base_id(pub);
    if (type == EVP_PKEY_RSA) {
        return make_rsa_key(pub, module, slot, session, key_object);
    }
    if (type == KVT_NID_GOST2001 || type == KVT_NID_GOST2012_256 || type == KVT_NID_GOST2012_512) {
        return make_gost_key(pub, module, slot, session, key_object);
    }
    log_error("%s() : unsupported key type: %d", func, type);
    return nullptr;
}

// Destroy callback of both key kinds: token_key_finish calls it for RSA, and the GOST key receives
// it as its free function. It closes the session, drops the module reference and wipes the
// context; a null argument does nothing.
extern "C" void token_key_free(void *ctx)
{
    auto *k = static_cast<ssf_token_key_ctx *>(ctx);
    if (k == nullptr) {
        return;
    }
    if (k->module != nullptr) {
        p11_module_close_session(k->module, k->slot, k->session);
        p11_registry_release(k->module);
    }
    OPENSSL_clear_free(k, sizeof *k);
}

// Uses the size-query convention: a null digest only reports the signature size in *sig_len.
// Otherwise it signs the already computed digest on the token and returns 1, or -1 on any failure.
extern "C" int token_gost_sign(void *ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                               size_t *sig_len)
{
    static const char *const func = "token_gost_sign";
    const auto *k = static_cast<const ssf_token_key_ctx *>(ctx);
    if (k == nullptr || sig_len == nullptr) {
        log_error("%s() : bad arguments", func);
        return -1;
    }
    const size_t size = kvt_gost2012_sig_size(k->key_nid);
    if (digest == nullptr) {
        *sig_len = size;
        return 1;
    }
    // The caller's room must be at least the signature size; len below tells the token that same
    // size as the available room.
    if (sig == nullptr || *sig_len < size) {
        log_error("%s() : signature room %zu below %zu", func, *sig_len, size);
        return -1;
    }
    CK_FUNCTION_LIST *f = p11_module_functions(k->module);
    CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
    // A PKCS#11 signing operation ends with C_Sign, so every signature starts a fresh C_SignInit
    // on the key's session.
    CK_RV rv = f->C_SignInit(k->session, &mech, k->key_object);
    if (rv != CKR_OK) {
        log_error("%s() 1 : C_SignInit() failed, rv = 0x%lx (%s)", func, hex_rv(rv), get_ckr_name(rv));
        return -1;
    }
    CK_ULONG len = static_cast<CK_ULONG>(size);
    rv = f->C_Sign(k->session, const_cast<unsigned char *>(digest), static_cast<CK_ULONG>(digest_len), sig,
                   &len);
    // A signature shorter than the expected size is refused as well, not only an error code.
    if (rv != CKR_OK || len != size) {
        log_error("%s() 2 : C_Sign() failed, rv = 0x%lx (%s)", func, hex_rv(rv), get_ckr_name(rv));
        return -1;
    }
    *sig_len = len;
    return 1;
}

namespace
{

/* One private operation of an RSA token key on the token: signing (encrypt) or decryption. */
int token_rsa_private(const char *func, bool decrypt, int flen, const unsigned char *from, unsigned char *to,
                      RSA *rsa, int padding)
{
    // Any RSA object without a context in its app data is refused.
    const auto *k = static_cast<const ssf_token_key_ctx *>(RSA_get_app_data(rsa));
    if (k == nullptr || from == nullptr || to == nullptr || flen < 0) {
        log_error("%s() : bad arguments", func);
        return -1;
    }
    /* The token pads PKCS#1 v1.5 whatever was asked: any other padding is refused. */
    if (padding != RSA_PKCS1_PADDING) {
        log_error("%s() : padding %d refused", func, padding);
        return -1;
    }
    CK_FUNCTION_LIST *f = p11_module_functions(k->module);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = decrypt ? f->C_DecryptInit(k->session, &mech, k->key_object)
                       : f->C_SignInit(k->session, &mech, k->key_object);
    if (rv != CKR_OK) {
        log_error("%s() 1 : %s() failed, rv = 0x%lx (%s)", func, decrypt ? "C_DecryptInit" : "C_SignInit",
                  hex_rv(rv), get_ckr_name(rv));
        return -1;
    }
    /* Never more than the key's size: the caller's buffer holds RSA_size bytes. */
    const CK_ULONG room = static_cast<CK_ULONG>(RSA_size(rsa));
    CK_ULONG len = room;
    auto *in = const_cast<unsigned char *>(from);
    rv = decrypt ? f->C_Decrypt(k->session, in, static_cast<CK_ULONG>(flen), to, &len)
                 : f->C_Sign(k->session, in, static_cast<CK_ULONG>(flen), to, &len);
    // A length beyond the room is refused. Otherwise that length is returned, and it fits an int
    // because it is at most RSA_size.
    if (rv != CKR_OK || len > room) {
        log_error("%s() 2 : %s() failed, rv = 0x%lx (%s)", func, decrypt ? "C_Decrypt" : "C_Sign", hex_rv(rv),
                  get_ckr_name(rv));
        return -1;
    }
    return static_cast<int>(len);
}

} // namespace

// Adapter with the private-encrypt signature the RSA method expects; it runs a token signature.
extern "C" int token_rsa_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa,
                                 int padding)
{
    return token_rsa_private("token_rsa_encrypt", false, flen, from, to, rsa, padding);
}

// Adapter with the private-decrypt signature the RSA method expects; it runs a token decryption.
extern "C" int token_rsa_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa,
                                 int padding)
{
    return token_rsa_private("token_rsa_decrypt", true, flen, from, to, rsa, padding);
}

// Finish entry of the token method. It frees the context, which closes the session, clears the app
// data so that no later lookup finds a freed pointer, and then runs the default method's finish so
// the library's own per-key cleanup still happens.
extern "C" int token_key_finish(RSA *rsa)
{
    token_key_free(RSA_get_app_data(rsa));
    RSA_set_app_data(rsa, nullptr);
    int (*fin)(RSA *) = RSA_meth_get_finish(RSA_PKCS1_OpenSSL());
    return fin != nullptr ? fin(rsa) : 1;
}

// Recognises RSA token keys by the finish entry of their method rather than by their app data, and
// GOST token keys by the external key registered with token_gost_sign. Null for a null key or any
// other key.
extern "C" ssf_token_key_ctx *ssf_token_key_ctx_of(EVP_PKEY *key)
{
    if (key == nullptr) {
        return nullptr;
    }
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        const RSA *rsa = EVP_PKEY_get0_RSA(key);
        const RSA_METHOD *m = rsa != nullptr ? RSA_get_method(rsa) : nullptr;
        if (m == nullptr || RSA_meth_get_finish(m) != token_key_finish) {
            return nullptr;
        }
        return static_cast<ssf_token_key_ctx *>(RSA_get_app_data(rsa));
    }
    return static_cast<ssf_token_key_ctx *>(kvt_external_gost_key_ctx(key, token_gost_sign));
}

// Returns 1 exactly when ssf_token_key_ctx_of finds a token context, and 0 otherwise.
extern "C" int is_token_or_csp_key(EVP_PKEY *key)
{
    return ssf_token_key_ctx_of(key) != nullptr ? 1 : 0;
}

namespace
{

/* Reads the derived key's value, kCekSize bytes, into out. 0 or -1 with *rv the token's answer. */
int read_agreement_value(const char *func, CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE derived, uint8_t *out, size_t *out_len, CK_RV *rv)
{
    // First call, with no buffer, only asks for the value's length; the length must equal kCekSize
    // before the fixed-size local buffer is offered to the token.
    CK_ATTRIBUTE va = {CKA_VALUE, nullptr, 0};
    *rv = f->C_GetAttributeValue(session, derived, &va, 1);
    if (*rv != CKR_OK) {
        log_error("%s() 3 : C_GetAttributeValue() failed, ret code = 0x%lx (%s)", func, hex_rv(*rv),
                  get_ckr_name(*rv));
        return -1;
    }
    if (va.ulValueLen != kCekSize) {
        log_error("%s() 4 : agreement value of %lu bytes", func, static_cast<unsigned long>(va.ulValueLen));
        return -1;
    }
    uint8_t value[kCekSize];
    va.pValue = value;
    *rv = f->C_GetAttributeValue(session, derived, &va, 1);
    // The length is checked again after the real read, because the token answers the second call
    // on its own.
    if (*rv != CKR_OK || va.ulValueLen != kCekSize) {
        log_error("%s() 5 : C_GetAttributeValue() failed, ret code = 0x%lx (%s)", func, hex_rv(*rv),
                  get_ckr_name(*rv));
        OPENSSL_cleanse(value, sizeof value);
        return -1;
    }
    // out must hold kCekSize bytes; the local copy is wiped on both the success path and the
    // failure path.
    std::memcpy(out, value, kCekSize);
    *out_len = kCekSize;
    OPENSSL_cleanse(value, sizeof value);
    return 0;
}

/*
 * VKO on the token with the sender's public key and the UKM, without KDF: the agreement value into
 * out. The derived object is destroyed whatever happens. 0 or -1 with *rv the token's last answer.
 */
int agree_on_token(const char *func, const ssf_token_key_ctx *ctx, const uint8_t *pub, size_t pub_len,
                   const uint8_t *cipher_oid, size_t cipher_oid_len, const uint8_t *ukm, size_t ukm_len,
                   uint8_t *out, size_t *out_len, CK_RV *rv)
{
    CK_FUNCTION_LIST *f = p11_module_functions(ctx->module);
    // CKD_NULL asks for the raw VKO output with no KDF; the sender's public key and the UKM are
    // passed to the token as given.
    CK_GOSTR3410_DERIVE_PARAMS params = {CKD_NULL, const_cast<uint8_t *>(pub), static_cast<CK_ULONG>(pub_len),
                                         const_cast<uint8_t *>(ukm), static_cast<CK_ULONG>(ukm_len)};
    CK_MECHANISM mech = {CKM_GOSTR3410_DERIVE, &params, sizeof params};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    // The derived object is a GOST 28147 key, bound to the cipher parameter OID taken from the key
    // transport.
    CK_KEY_TYPE type = CKK_GOST28147;
    // CKA_TOKEN false makes the derived key a session object rather than one stored on the token.
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    /* Readable, so that its value can be taken: the object lives only until it is read. */
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_GOST28147_PARAMS, const_cast<uint8_t *>(cipher_oid), static_cast<CK_ULONG>(cipher_oid_len)},
        {CKA_SENSITIVE, &no, sizeof no},
        {CKA_EXTRACTABLE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
    *rv =
        f->C_DeriveKey(ctx->session, &mech, ctx->key_object, templ, sizeof templ / sizeof templ[0], &derived);
    if (*rv != CKR_OK) {
        log_error("%s() 2 : C_DeriveKey() failed, ret code = 0x%lx (%s)", func, hex_rv(*rv),
                  get_ckr_name(*rv));
        return -1;
    }
    // *rv keeps the last token answer: that of the read when the derivation succeeded.
    const int rc = read_agreement_value(func, f, ctx->session, derived, out, out_len, rv);
    /* The agreement value must not stay on the token. */
    f->C_DestroyObject(ctx->session, derived);
    return rc;
}

} // namespace

// Returns 0 with kCekSize bytes in out, or -1. Any null pointer argument is refused before the
// token is asked. The closing log names the last token answer, which is CKR_OK when the arguments
// were refused.
extern "C" int TokenGenKek(const ssf_token_key_ctx *ctx, const uint8_t *pub, size_t pub_len,
                           const uint8_t *cipher_oid, size_t cipher_oid_len, const uint8_t *ukm,
                           size_t ukm_len, uint8_t *out, size_t *out_len)
{
    static const char *const func = "TokenGenKek";
    log_debug("%s() begin", func);
    int rc = -1;
    CK_RV rv = CKR_OK;
    if (ctx == nullptr || pub == nullptr || cipher_oid == nullptr || ukm == nullptr || out == nullptr ||
        out_len == nullptr) {
        log_error("%s() 1 : bad arguments", func);
    } else {
        rc = agree_on_token(func, ctx, pub, pub_len, cipher_oid, cipher_oid_len, ukm, ukm_len, out, out_len,
                            &rv);
    }
    log_debug("%s() end, return code = %d (%s)", func, rc, get_ckr_name(rv));
    return rc;
}

// Opens an RFC 4490 key transport with a GOST token key. Steps: decode it, check the sender's
// point, agree on the token, and unwrap the content key in software. out must have room for
// kCekSize bytes. Returns that count, or -1.
extern "C" int TOKEN_PKEY_decrypt(const unsigned char *enc, unsigned char *out, size_t enc_len,
                                  const ssf_token_key_ctx *ctx)
{
    static const char *const func = "TOKEN_PKEY_decrypt";
    if (out == nullptr) {
        log_error("%s() : dec_key is NULL", func);
        return -1;
    }
    // key_nid 0 is the mark of an RSA context, which this GOST-only path refuses.
    if (ctx == nullptr || enc == nullptr || ctx->key_nid == 0) {
        log_error("%s() : not a GOST token key", func);
        return -1;
    }
    KVT_KEY_TRANSPORT_PARTS kt;
    if (!ber_decode_GostR3410_KeyTransport(enc, enc_len, &kt)) {
        log_error("%s() : d2i_KVT_KEY_TRANSPORT failed", func);
        return -1;
    }
    if (kt.eph_public_key == nullptr) {
        log_error("%s() : no sender public key", func);
        return -1;
    }
    log_debug("%s() : pubkey->public_key->length: %u", func, static_cast<unsigned>(kt.eph_public_key_len));
    /* The sender's point, as it reaches the token, must lie on the recipient key's curve. */
    GostKeyOwner sender(kvt_gost2012_key_new());
    // Filling the parameters sets the public key length expected for the recipient's key type, and
    // a length mismatch is refused before the copy below, so the copy cannot overrun the record.
    if (!sender || !fill_GOST2012_params(sender.get(), ctx->key_nid, ctx->param_nid) ||
        kt.eph_public_key_len != sender->public_key_len) {
        log_error("%s() 1 : the sender's key is not a key of the recipient's type", func);
        return -1;
    }
    std::memcpy(sender->public_key, kt.eph_public_key, kt.eph_public_key_len);
    if (!kvt_check_public_key_point(sender.get(), func)) {
        log_error("%s() 1 : the sender's public key is not a point of the recipient key's curve", func);
        return -1;
    }
    uint8_t kek[kCekSize];
    size_t kek_len = 0;
    // The checked copy of the point is sent to the token, not the decoded buffer.
    const int derived = TokenGenKek(ctx, sender->public_key, sender->public_key_len, kt.cipher_param_oid,
                                    kt.cipher_param_oid_len, kt.ukm, kt.ukm_len, kek, &kek_len);
    // The sender's record is no longer needed once the agreement is done; the encoded transport
    // enc is decoded again by the unwrap.
    sender.reset();
    if (derived != 0) {
        OPENSSL_cleanse(kek, sizeof kek);
        log_error("%s() 2 : TokenGenKek() failed", func);
        return -1;
    }
    /* The content key is unwrapped as a software key would unwrap it once agreed. */
    uint8_t cek[kCekSize];
    size_t cek_len = 0;
    // Half the signature size, for example 32 for a 64-byte signature.
    const size_t key_len = kvt_gost2012_sig_size(ctx->key_nid) / 2;
    const int ok = t_gost3410_kek_unwrap(kek, kek_len, key_len, enc, enc_len, cek, &cek_len);
    OPENSSL_cleanse(kek, sizeof kek);
    // Every unwrap failure, including a wrong length, is reported as a MAC mismatch.
    if (ok != 1 || cek_len != kCekSize) {
        OPENSSL_cleanse(cek, sizeof cek);
        log_error("%s() : wrong MAC", func);
        return -1;
    }
    std::memcpy(out, cek, kCekSize);
    OPENSSL_cleanse(cek, sizeof cek);
    return static_cast<int>(kCekSize);
}

namespace
{

/* The length of a padded PKCS#11 text field without its trailing blanks and NULs. */
size_t padded_length(const CK_UTF8CHAR *text, size_t width)
{
    // Trims only from the end, so inner blanks stay. A label holding "Key1" followed by 28 blanks
    // gives 4.
    while (width > 0 && (text[width - 1] == ' ' || text[width - 1] == '\0')) {
        --width;
    }
    return width;
}

} // namespace

extern "C" const char *get_token_description(const CK_TOKEN_INFO *info)
{
    /* "Токен: '", 32 bytes of label, "' (#", 16 bytes of serial, ")" and the NUL. */
    static thread_local char text[13 + sizeof(info->label) + 4 + sizeof(info->serialNumber) + 2];
    // A null info gives the empty string.
    text[0] = '\0';
    if (info == nullptr) {
        return text;
    }
    std::string out = "Токен: '";
    out.append(reinterpret_cast<const char *>(info->label), padded_length(info->label, sizeof(info->label)));
    out += "' (#";
    out.append(reinterpret_cast<const char *>(info->serialNumber),
               padded_length(info->serialNumber, sizeof(info->serialNumber)));
    out += ")";
    // The trimmed lengths never exceed the field widths, so the text with its NUL always fits the
    // buffer sized above.
    std::memcpy(text, out.c_str(), out.size() + 1);
    return text;
}

/* get_ckr_name is declared in ssf_app.h, for the application too. */
extern "C" const char *get_ckr_name(unsigned long rv)
{
    // Names are taken from the version 2.20 table of PKCS#11 return values; the value is passed as
    // it is.
    return p11_rv_name_v220(rv);
}
