/*
 * The engine "mscryptoapi": GOST provider keys. Such a key is a key of the library's GOST type
 * whose record holds the certificate's parameter set and public key and signs through the
 * provider's container (mscryptoapi_gost_sign), so that every method of the GOST keys serves it.
 */
#include "mscryptoapi.h"
#include "mscryptoapi_internal.h"

#include <cstring>

#include <openssl/x509.h>

#include "engines/common/engine_log.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "engines/gost/kvt_gost_asn1.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"

namespace
{

// Maps a GOST key type to the provider's hash ALG_ID for CSP_SignHash; any other NID, such as the
// 0 of RSA and DSA contexts, gives 0.
ALG_ID hash_alg_of_key(int key_nid)
{
    if (key_nid == KVT_NID_GOST2001) {
        return CALG_GR3411;
    }
    if (key_nid == KVT_NID_GOST2012_256) {
        return CALG_GR3411_2012_256;
    }
    if (key_nid == KVT_NID_GOST2012_512) {
        return CALG_GR3411_2012_512;
    }
    return 0;
}

// Frees the key context through the void pointer of the external key's free hook; it is passed to
// the key with ctx in mscryptoapi_make_gost_key.
void free_hook_ctx(void *ctx)
{
    mscryptoapi_key_ctx_free(static_cast<mscryptoapi_key_ctx *>(ctx));
}

} // namespace

extern "C" int mscryptoapi_gost_sign(void *sign_ctx, const unsigned char *digest, size_t digest_len,
                                     unsigned char *sig, size_t *sig_len)
{
    // Returns 1 on success and -1 on failure; a signature is always exactly public_key_len bytes,
    // e.g. 64 for a 256-bit key and 128 for a 512-bit key.
    static const char *const fn = "mscryptoapi_gost_sign";
    auto *ctx = static_cast<mscryptoapi_key_ctx *>(sign_ctx);
    if (ctx == nullptr || sig_len == nullptr) {
        return -1;
    }
    // With no output buffer the call only reports the size, so callers can size sig before
    // signing.
    if (sig == nullptr) {
        *sig_len = ctx->public_key_len;
        return 1;
    }
    if (*sig_len < ctx->public_key_len) {
        engine_log_error("%s() : signature room %zu below the key's size %u", fn, *sig_len,
                         static_cast<unsigned>(ctx->public_key_len));
        return -1;
    }
    // 128 bytes fit the largest GOST signature (512-bit key); CSP_SignHash writes big-endian bytes
    // and may report a shorter length.
    uint8_t buf[128];
    size_t len = sizeof(buf);
    if (!CSP_SignHash(ctx, hash_alg_of_key(ctx->key_nid), digest, digest_len, buf, &len)) {
        engine_log_error("%s() 1 : CSP_SignHash() failed, GetLastError() = 0x%llx", fn,
                         static_cast<unsigned long long>(ctx->last_error));
        return -1;
    }
    // A provider result of any other length than the key's is refused, so the caller's buffer
    // never gets a partial or oversized signature.
    if (len != ctx->public_key_len) {
        engine_log_error("%s() : the provider's signature has %zu bytes", fn, len);
        return -1;
    }
    std::memcpy(sig, buf, len);
    *sig_len = len;
    return 1;
}

extern "C" EVP_PKEY *mscryptoapi_make_gost_key(ENGINE *e, X509 *cert, mscryptoapi_key_ctx *ctx)
{
    static const char *const fn = "MakeCSPPrivateKey";
    X509_PUBKEY *pub = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT *alg_obj = nullptr;
    const unsigned char *bits = nullptr;
    int bits_len = 0;
    X509_ALGOR *alg = nullptr;
    // The function takes ctx over, so every failure path below frees it before returning null.
    if (pub == nullptr || !X509_PUBKEY_get0_param(&alg_obj, &bits, &bits_len, &alg, pub)) {
        engine_log_error("%s() : the certificate's public key cannot be read", fn);
        mscryptoapi_key_ctx_free(ctx);
        return nullptr;
    }
    const int key_nid = OBJ_obj2nid(alg_obj);
    int ptype = 0;
    const void *pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    kvt_ptr<KVT_GOST2012_KEY_PARAMS> params;
    // The key parameters are decoded only when the algorithm's parameter is a SEQUENCE; any other
    // type leaves params null and is refused.
    if (ptype == V_ASN1_SEQUENCE) {
        const auto *seq = static_cast<const ASN1_STRING *>(pval);
        const unsigned char *p = ASN1_STRING_get0_data(seq);
        params.reset(d2i_KVT_GOST2012_KEY_PARAMS(nullptr, &p, ASN1_STRING_length(seq)));
    }
    if (!params) {
        engine_log_error("%s() : the key parameters cannot be decoded", fn);
        mscryptoapi_key_ctx_free(ctx);
        return nullptr;
    }
    const unsigned char *p = bits;
    kvt_ptr<ASN1_STRING> octets(d2i_ASN1_OCTET_STRING(nullptr, &p, bits_len));
    // kvt_gost2012_sig_size gives 0 for a NID that is not a GOST key type, which the check below
    // refuses.
    const size_t expected = kvt_gost2012_sig_size(key_nid);
    /* The key bits must be exactly the key's size before anything is copied. */
    if (!octets || expected == 0 || static_cast<size_t>(ASN1_STRING_length(octets.get())) != expected) {
        engine_log_error("%s() : the public key has a wrong length", fn);
        mscryptoapi_key_ctx_free(ctx);
        return nullptr;
    }
    // The context is filled only after every check has passed, so public_key never receives more
    // than expected bytes.
    ctx->key_nid = key_nid;
    ctx->param_nid = OBJ_obj2nid(params->key_params);
    std::memcpy(ctx->public_key, ASN1_STRING_get0_data(octets.get()), expected);
    ctx->public_key_len = static_cast<uint32_t>(expected);
    /* The key takes the engine's ASN.1 key method, which has no private-key coding. */
    EVP_PKEY *key = kvt_external_gost_key_new_named(mscryptoapi_ameth_pem_name(ctx->key_nid), ctx->key_nid,
                                                    ctx->param_nid, ctx->public_key, expected, nullptr,
                                                    mscryptoapi_gost_sign, ctx, free_hook_ctx, fn);
    // If the key cannot be made, ctx is freed here as on the earlier failures.
    if (key == nullptr) {
        mscryptoapi_key_ctx_free(ctx);
        return nullptr;
    }
    /* This key alone takes the engine's methods, whose decryption runs in the provider. */
    if (e != nullptr && !EVP_PKEY_set1_engine(key, e)) {
        engine_log_error("%s() : EVP_PKEY_set1_engine() failed", fn);
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}
