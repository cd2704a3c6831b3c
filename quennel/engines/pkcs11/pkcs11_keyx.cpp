/*
 * Key transport with token keys: the token agrees (C_DeriveKey, VKO without KDF) with the
 * sender's key, whose point is checked on the curve first; the derived object is read and
 * destroyed at once; the content key is unwrapped from that value by the engine "gost"'s own code.
 * Software GOST keys decrypt through the engine "gost".
 */
#include "pkcs11_engine.h"

#include <cstring>
#include <memory>

#include <openssl/x509.h>

#include "engines/common/engine_log.h"
#include "engines/gost/kvt_ber.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "engines/gost/kvt_gost_asn1.h"
#include "engines/gost/kvt_keyx_2012.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"

namespace
{

constexpr size_t kCekSize = 32;

// The token's agreement value of its key with the peer's public key and the UKM; false after a block.
bool TokenGenKek(const pkcs11_key_ctx *k, const uint8_t *peer, size_t peer_len, const uint8_t *cipher_der,
                 size_t cipher_der_len, const uint8_t *ukm, size_t ukm_len, uint8_t *kek)
{
    static const char *const fn = "TokenGenKek";
    CK_FUNCTION_LIST *f = p11_module_functions(k->module);
    // CKD_NULL asks for the plain VKO value with no key derivation function; the peer point and
    // UKM are passed by pointer, so they must outlive the call.
    CK_GOSTR3410_DERIVE_PARAMS params = {CKD_NULL, const_cast<uint8_t *>(peer),
                                         static_cast<CK_ULONG>(peer_len), const_cast<uint8_t *>(ukm),
                                         static_cast<CK_ULONG>(ukm_len)};
    // A 128-byte peer point (two 64-byte coordinates) belongs to a 512-bit key and selects the
    // 2012 derive mechanism; any other length, such as 64 bytes, selects the 256-bit one.
    CK_MECHANISM mech = {peer_len == 128 ? CKM_GOSTR3410_12_DERIVE : CKM_GOSTR3410_DERIVE, &params,
                         sizeof params};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // The derived key is a session object (CKA_TOKEN false) that is not sensitive and is
    // extractable, so its CKA_VALUE can be read out below.
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_GOST28147_PARAMS, const_cast<uint8_t *>(cipher_der), static_cast<CK_ULONG>(cipher_der_len)},
        {CKA_SENSITIVE, &no, sizeof no},
        {CKA_EXTRACTABLE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
    CK_RV rv = f->C_DeriveKey(k->session, &mech, k->key_object, t, sizeof t / sizeof t[0], &derived);
    if (rv != CKR_OK) {
        engine_log_error("%s() 2 : C_DeriveKey() failed, ret code = 0x%lx (%s)", fn,
                         static_cast<unsigned long>(rv), pkcs11_rv_name(rv));
        return false;
    }
    uint8_t value[kCekSize];
    CK_ATTRIBUTE va = {CKA_VALUE, value, sizeof value};
    rv = f->C_GetAttributeValue(k->session, derived, &va, 1);
    // The object is destroyed whatever the read returned, so no derived secret stays in the
    // session.
    f->C_DestroyObject(k->session, derived);
    // A value of any length other than 32 bytes is refused, and the buffer is wiped before
    // returning.
    if (rv != CKR_OK || va.ulValueLen != kCekSize) {
        OPENSSL_cleanse(value, sizeof value);
        engine_log_error("%s() 5 : C_GetAttributeValue() failed, ret code = 0x%lx (%s)", fn,
                         static_cast<unsigned long>(rv), pkcs11_rv_name(rv));
        return false;
    }
    std::memcpy(kek, value, kCekSize);
    OPENSSL_cleanse(value, sizeof value);
    return true;
}

int TOKEN_PKEY_decrypt(EVP_PKEY_CTX *ctx, const pkcs11_key_ctx *k, unsigned char *out, size_t *outlen,
                       const unsigned char *in, size_t inlen)
{
    static const char *const fn = "TOKEN_PKEY_decrypt";
    KVT_KEY_TRANSPORT_PARTS parts;
    // The transport structure is decoded first for its cipher parameters and UKM; undecodable
    // input fails before any size query is answered.
    if (!ber_decode_GostR3410_KeyTransport(in, inlen, &parts)) {
        engine_log_error("%s() 1 : d2i_KVT_KEY_TRANSPORT() failed, ret = %d", fn, 0);
        return -1;
    }
    // A null output is a size query: it returns 32 without touching the token.
    if (out == nullptr) {
        *outlen = kCekSize;
        return 1;
    }
    if (*outlen < kCekSize) {
        return -1;
    }
    // The sender's key: the structure's ephemeral key (decoded, so its point is checked), else the
    // operation's peer key.
    kvt_ptr<EVP_PKEY> eph;
    const kvt_gost2012_key *sender = nullptr;
    const unsigned char *p = in;
    // The input is decoded a second time as ASN.1 to reach the ephemeral key; if this fails, kt is
    // null and the operation's peer key is used instead.
    std::unique_ptr<KVT_KEY_TRANSPORT, decltype(&KVT_KEY_TRANSPORT_free)> kt(
        d2i_KVT_KEY_TRANSPORT(nullptr, &p, static_cast<long>(inlen)), KVT_KEY_TRANSPORT_free);
    if (kt && kt->key_agreement_info->ephem_key != nullptr) {
        // X509_PUBKEY_get returns a new reference that eph owns until the function returns, so
        // sender stays valid through the token call.
        eph.reset(X509_PUBKEY_get(kt->key_agreement_info->ephem_key));
        sender = eph ? kvt_gost2012_key_of(eph.get()) : nullptr;
    } else if (EVP_PKEY *peer = EVP_PKEY_CTX_get0_peerkey(ctx); peer != nullptr) {
        sender = kvt_gost2012_key_of(peer);
    }
    if (sender == nullptr) {
        engine_log_error("%s() : no sender public key", fn);
        return -1;
    }
    uint8_t kek[kCekSize];
    if (!TokenGenKek(k, sender->public_key, sender->public_key_len, parts.cipher_param_oid,
                     parts.cipher_param_oid_len, parts.ukm, parts.ukm_len, kek)) {
        engine_log_error("%s() 4 : TokenGenKek() failed", fn);
        return -1;
    }
    // The unwrap gets 64 as the key length for 512-bit token keys and 32 otherwise; the KEK is
    // wiped right after, whether or not unwrapping worked.
    const size_t key_len = k->key_nid == KVT_NID_GOST2012_512 ? 64 : 32;
    size_t len = 0;
    const int ok = t_gost3410_kek_unwrap_as("pkcs11_kek_dec", kek, sizeof kek, key_len, in, inlen, out, &len);
    OPENSSL_cleanse(kek, sizeof kek);
    if (!ok) {
        engine_log_error("%s() 5 : pkcs11_kek_dec() failed, ret code = %d", fn, ok);
        return -1;
    }
    *outlen = len;
    return 1;
}

} // namespace

extern "C" int pkey_pkcs11_decrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
                                   const unsigned char *in, size_t inlen)
{
    // Both paths write the output length, so a null length pointer is refused up front.
    if (outlen == nullptr) {
        return -1;
    }
    // Only keys whose record signs through pkcs11_gost_sign yield a token key context; any other
    // key takes the engine "gost" decrypt path.
    const auto *k = static_cast<const pkcs11_key_ctx *>(
        kvt_external_gost_key_ctx(EVP_PKEY_CTX_get0_pkey(ctx), pkcs11_gost_sign));
    if (k == nullptr) {
        return pkey_kvt_decrypt(ctx, out, outlen, in, inlen);
    }
    return TOKEN_PKEY_decrypt(ctx, k, out, outlen, in, inlen);
}
