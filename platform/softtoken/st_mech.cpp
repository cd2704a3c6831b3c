// Mechanisms of the soft token: RSA PKCS #1 v1.5 signing and decryption through the crypto
// library, GOST R 34.10-2001/2012 signing and key-pair generation and the VKO derivations
// (RFC 4357 5.2, RFC 7836 4.3) through the GOST core.
#include "st_internal.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "base/kvt_random.h"
#include "gost28147_89.h"
#include "gostr3410.h"
#include "kvt_common.h"

namespace st
{
namespace
{

// The seven mechanisms mech_list reports, each with a case in mech_info.
const CK_MECHANISM_TYPE mechanisms[] = {
    CKM_RSA_PKCS,           CKM_GOSTR3410_KEY_PAIR_GEN,     CKM_GOSTR3410,
    CKM_GOSTR3410_DERIVE,   CKM_GOSTR3410_512_KEY_PAIR_GEN, CKM_GOSTR3410_512,
    CKM_GOSTR3410_12_DERIVE};

// Randomness callback for the GOST core. It returns 0 on success and -1 for a negative length or
// when kvt_random_fill does not return 1.
int rnd(unsigned char *buf, int len)
{
    return len >= 0 && kvt_random_fill(buf, static_cast<size_t>(len)) == 1 ? 0 : -1;
}

// The key object of an operation: visible, whole, and a private key of the session's token.
CK_RV operation_key(Module *m, const Session &s, CK_OBJECT_HANDLE handle, Object **out)
{
    // When the session cannot see the handle, this separates a private object of the session's own
    // token before login (CKR_USER_NOT_LOGGED_IN) from every other miss (CKR_KEY_HANDLE_INVALID),
    // including objects of other tokens. A damaged object is found but refused with
    // CKR_DEVICE_ERROR.
    Object *obj = find_object(m, s, handle);
    if (obj == nullptr) {
        const auto it = m->objects.find(handle);
        if (it != m->objects.end() && it->second->slot == s.token->cfg.id && it->second->priv &&
            !s.token->logged_in) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        return CKR_KEY_HANDLE_INVALID;
    }
    if (obj->damaged) {
        return CKR_DEVICE_ERROR;
    }
    *out = obj;
    return CKR_OK;
}

CK_ULONG key_type_of(const Object &obj)
{
    // Stays CK_UNAVAILABLE_INFORMATION when get_ulong does not fill it, which no mechanism's
    // key-type check accepts.
    CK_ULONG type = CK_UNAVAILABLE_INFORMATION;
    obj.get_ulong(CKA_KEY_TYPE, &type);
    return type;
}

bool is_private_key(const Object &obj)
{
    // A missing CKA_CLASS counts as not a private key.
    CK_ULONG cls = 0;
    return obj.get_ulong(CKA_CLASS, &cls) && cls == CKO_PRIVATE_KEY;
}

// Size in bytes of a GOST key's numbers (32 or 64); 0 for another key.
size_t gost_size(const Object &obj)
{
    // The size comes from the parameter OID, not from CKA_KEY_TYPE, so a CKK_GOSTR3410 key on a
    // 512-bit set reports 64. That is what lets CKM_GOSTR3410 sign 512-bit keys.
    const CK_ULONG type = key_type_of(obj);
    if (type != CKK_GOSTR3410 && type != CKK_GOSTR3410_512) {
        return 0;
    }
    const Bytes *params = obj.get(CKA_GOSTR3410_PARAMS);
    return params == nullptr ? 0 : gost_param_size(*params);
}

struct RsaFree {
    void operator()(RSA *r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// An absent or empty attribute gives null rather than a zero BIGNUM, which is how rsa_of tells
// that optional CRT parts are missing. The caller owns a non-null result.
BIGNUM *bn_of(const Object &obj, CK_ATTRIBUTE_TYPE type)
{
    const Bytes *b = obj.get(type);
    return b == nullptr || b->empty() ? nullptr : BN_bin2bn(b->data(), static_cast<int>(b->size()), nullptr);
}

// The library's software RSA over the key's attributes, whatever engine the host made default.
RsaPtr rsa_of(const Object &obj)
{
    // RSA_set_method pins the built-in PKCS#1 implementation. n, e and d are required. On a
    // successful set0 the RSA object owns them; otherwise they are freed here and null is
    // returned.
    RsaPtr rsa(RSA_new_method(nullptr));
    if (!rsa || RSA_set_method(rsa.get(), RSA_PKCS1_OpenSSL()) != 1) {
        return nullptr;
    }
    BIGNUM *n = bn_of(obj, CKA_MODULUS);
    BIGNUM *e = bn_of(obj, CKA_PUBLIC_EXPONENT);
    BIGNUM *d = bn_of(obj, CKA_PRIVATE_EXPONENT);
    if (n == nullptr || e == nullptr || d == nullptr || RSA_set0_key(rsa.get(), n, e, d) != 1) {
        BN_free(n);
        BN_free(e);
        BN_clear_free(d);
        return nullptr;
    }
    BIGNUM *p = bn_of(obj, CKA_PRIME_1);
    BIGNUM *q = bn_of(obj, CKA_PRIME_2);
    BIGNUM *dp = bn_of(obj, CKA_EXPONENT_1);
    BIGNUM *dq = bn_of(obj, CKA_EXPONENT_2);
    BIGNUM *qinv = bn_of(obj, CKA_COEFFICIENT);
    // The CRT parts are used only when all five exist; otherwise the key keeps n, e and d alone.
    // If set0_factors fails, p and q are freed and nulled so the next test frees dp, dq and qinv
    // instead of handing them over.
    const bool crt = p != nullptr && q != nullptr && dp != nullptr && dq != nullptr && qinv != nullptr;
    if (!crt || RSA_set0_factors(rsa.get(), p, q) != 1) {
        BN_clear_free(p);
        BN_clear_free(q);
        p = q = nullptr;
    }
    if (!crt || p == nullptr || RSA_set0_crt_params(rsa.get(), dp, dq, qinv) != 1) {
        BN_clear_free(dp);
        BN_clear_free(dq);
        BN_clear_free(qinv);
    }
    return rsa;
}

// Rounds CKA_MODULUS_BITS up to bytes: 2048 gives 256 and 2047 also 256. Without the attribute the
// size is 0, which operation_sizes refuses for signing (k < 11) and for decryption of any
// non-empty input.
size_t rsa_size(const Object &obj)
{
    CK_ULONG bits = 0;
    return obj.get_ulong(CKA_MODULUS_BITS, &bits) ? (bits + 7) / 8 : 0;
}

// GOST signature s || r (big-endian halves) of the n-byte digest; false also for a key whose file
// held no value.
bool gost_sign(const Object &key, const uint8_t *digest, uint8_t *sig)
{
    const Bytes *value = key.get(CKA_VALUE);
    if (value == nullptr) {
        return false;
    }
    const Bytes &params = *key.get(CKA_GOSTR3410_PARAMS);
    const Bytes &d_bytes = *value;
    bool ok = false;
    // The branch follows the stored private value's length. A value of another length, or a
    // parameter OID not in that size's table, leaves ok false. The digest is n bytes, because
    // operation_sizes required exactly that.
    if (d_bytes.size() == 32) {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        KVT_MPNUM d;
        KVT_MPNUM e;
        KVT_ECPOINT s;
        ok = GOSTR3410_2012_256_FindParByDerOid(params.data(), params.size(), &par) == 0 &&
             GOSTR3410_2012_256_LoadPrivateKeyValue(d_bytes.data(), d) == 0 &&
             GOSTR3410_2012_256_LoadDigestValue(digest, e) == 0 &&
             GOSTR3410_2012_256_Sign(par, e, rnd, d, &s) == 0 &&
             GOSTR3410_2012_256_UnloadSignatureValue(&s, sig) == 0;
        // The scalar is wiped on every path once the branch is taken.
        kvt_wipe(d, sizeof(d));
    } else if (d_bytes.size() == 64) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        KVT_DMPNUM d;
        KVT_DMPNUM e;
        KVT_DECPOINT s;
        ok = GOSTR3410_2012_512_FindParByDerOid(params.data(), params.size(), &par) == 0 &&
             GOSTR3410_2012_512_LoadPrivateKeyValue(d_bytes.data(), d) == 0 &&
             GOSTR3410_2012_512_LoadDigestValue(digest, e) == 0 &&
             GOSTR3410_2012_512_Sign(par, e, rnd, d, &s) == 0 &&
             GOSTR3410_2012_512_UnloadSignatureValue(&s, sig) == 0;
        kvt_wipe(d, sizeof(d));
    }
    return ok;
}

// Output size of the session's operation on its key and the check of the input length.
CK_RV operation_sizes(const Session &s, const Object &key, CK_ULONG in_len, size_t *out_size)
{
    // RSA output is the modulus length k. PKCS#1 v1.5 padding takes at least 11 bytes, so a
    // 256-byte modulus signs at most 245 input bytes, and decryption input must be exactly 256.
    if (s.mechanism == CKM_RSA_PKCS) {
        const size_t k = rsa_size(key);
        *out_size = k;
        if (s.op == Op::sign && (k < 11 || in_len > k - 11)) {
            return CKR_DATA_LEN_RANGE;
        }
        if (s.op == Op::decrypt && in_len != k) {
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        return CKR_OK;
    }
    // GOST input is the digest of exactly n bytes and output is 2n: a 512-bit key takes a 64-byte
    // digest and gives a 128-byte signature.
    const size_t n = gost_size(key);
    *out_size = 2 * n;
    return in_len == n ? CKR_OK : CKR_DATA_LEN_RANGE;
}

// The shared checks of SignInit and DecryptInit.
CK_RV operation_init(Module *m, Session *s, const CK_MECHANISM *mech, CK_OBJECT_HANDLE handle, Op op)
{
    // The checks run in a fixed order: arguments, active operation, mechanism for this op (RSA for
    // both, GOST for signing only), no parameters, key lookup, class, type and usage. Only a call
    // that passes all of them records the operation in the session.
    if (mech == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (s->op != Op::none) {
        return CKR_OPERATION_ACTIVE;
    }
    const CK_MECHANISM_TYPE type = mech->mechanism;
    const bool gost_mech = type == CKM_GOSTR3410 || type == CKM_GOSTR3410_512;
    if (type != CKM_RSA_PKCS && !(op == Op::sign && gost_mech)) {
        return CKR_MECHANISM_INVALID;
    }
    if (mech->pParameter != nullptr || mech->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    Object *key = nullptr;
    const CK_RV rv = operation_key(m, *s, handle, &key);
    if (rv != CKR_OK) {
        return rv;
    }
    if (!is_private_key(*key)) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (type == CKM_RSA_PKCS && key_type_of(*key) != CKK_RSA) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // CKM_GOSTR3410 serves both sizes, as the toolkit signs 512-bit keys with it; the vendor
    // mechanism only 512-bit keys.
    if (gost_mech && (gost_size(*key) == 0 || (type == CKM_GOSTR3410_512 && gost_size(*key) != 64))) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // A key without CKA_SIGN or CKA_DECRYPT counts as permitted.
    if (!key->get_bool(op == Op::sign ? CKA_SIGN : CKA_DECRYPT, true)) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    s->op = op;
    s->mechanism = type;
    s->key = handle;
    return CKR_OK;
}

// Size query, short buffer and the end of the operation as PKCS#11 v2.40, 5.2 says: a length
// query or a short buffer keeps the operation; anything else ends it.
CK_RV run_operation(Module *m, Session *s, Op op, const uint8_t *in, CK_ULONG in_len, uint8_t *out,
                    CK_ULONG *out_len)
{
    // A mismatched op returns without touching the operation that is active, for example Decrypt
    // while a signing is initialised.
    if (s->op != op) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    Object *key = nullptr;
    CK_RV rv = CKR_OK;
    size_t need = 0;
    // Bad arguments, a key that is no longer usable, or a wrong input length end the operation.
    if (out_len == nullptr || (in == nullptr && in_len > 0)) {
        rv = CKR_ARGUMENTS_BAD;
    } else {
        rv = operation_key(m, *s, s->key, &key);
    }
    if (rv == CKR_OK) {
        rv = operation_sizes(*s, *key, in_len, &need);
    }
    if (rv != CKR_OK) {
        s->op = Op::none;
        return rv;
    }
    // For signing, the size query gives the exact length.
    if (op == Op::sign && out == nullptr) {
        *out_len = need;
        return CKR_OK;
    }
    if (op == Op::sign && *out_len < need) {
        *out_len = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    // For decryption the query can only give the modulus length, since the real plaintext length
    // is known only after decrypting.
    if (op == Op::decrypt && out == nullptr) {
        *out_len = need; // the plaintext is at most the modulus long
        return CKR_OK;
    }
    // The GOST signature is written straight into out. The operation ends before signing, so a
    // failure also ends it.
    if (s->mechanism != CKM_RSA_PKCS) {
        s->op = Op::none;
        if (!gost_sign(*key, in, out)) {
            return CKR_FUNCTION_FAILED;
        }
        *out_len = need;
        return CKR_OK;
    }
    // A key missing n, e or d fails here and ends the operation.
    RsaPtr rsa = rsa_of(*key);
    if (!rsa) {
        s->op = Op::none;
        return CKR_FUNCTION_FAILED;
    }
    if (op == Op::sign) {
        s->op = Op::none;
        // Pads the input as given with PKCS#1 type 1 and returns the modulus length on success.
        const int n = RSA_private_encrypt(static_cast<int>(in_len), in, out, rsa.get(), RSA_PKCS1_PADDING);
        if (n < 0) {
            return CKR_FUNCTION_FAILED;
        }
        *out_len = static_cast<CK_ULONG>(n);
        return CKR_OK;
    }
    // Decrypts into a wiped buffer of modulus length so out receives the plaintext only if it
    // fits. On CKR_BUFFER_TOO_SMALL the operation stays active and the next call decrypts again.
    kvt_secret plain;
    plain.resize(need);
    const int n =
        RSA_private_decrypt(static_cast<int>(in_len), in, plain.data(), rsa.get(), RSA_PKCS1_PADDING);
    if (n < 0) {
        s->op = Op::none;
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    if (*out_len < static_cast<CK_ULONG>(n)) {
        *out_len = static_cast<CK_ULONG>(n);
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(out, plain.data(), static_cast<size_t>(n));
    *out_len = static_cast<CK_ULONG>(n);
    s->op = Op::none;
    return CKR_OK;
}

bool is_hash_oid(const Bytes &oid)
{
    // Accepts only the three digest parameter OIDs of st_gost.cpp.
    return oid == oid_hash_94_cryptopro || oid == oid_hash_2012_256 || oid == oid_hash_2012_512;
}

// Checks one key-generation template against the mechanism: class, key type and the GOST
// parameter OIDs.
CK_RV check_gen_template(const Object &obj, CK_OBJECT_CLASS cls, CK_KEY_TYPE key_type, size_t n)
{
    // Class and key type are optional but must match when given. A CKA_VALUE is refused because
    // the value is generated. The parameter OID must be known and of the mechanism's size, and a
    // digest OID is oid_hash_2012_512 exactly when n is 64. For example, KEY_PAIR_GEN with
    // oid_hash_2012_512 is inconsistent, while oid_hash_94_cryptopro is accepted.
    CK_ULONG v = 0;
    if (obj.get(CKA_CLASS) != nullptr && (!obj.get_ulong(CKA_CLASS, &v) || v != cls)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (obj.get(CKA_KEY_TYPE) != nullptr && (!obj.get_ulong(CKA_KEY_TYPE, &v) || v != key_type)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (obj.get(CKA_VALUE) != nullptr) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (const Bytes *params = obj.get(CKA_GOSTR3410_PARAMS); params != nullptr) {
        const size_t size = gost_param_size(*params);
        if (size == 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (size != n) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    if (const Bytes *hash = obj.get(CKA_GOSTR3411_PARAMS); hash != nullptr) {
        if (!is_hash_oid(*hash)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if ((*hash == oid_hash_2012_512) != (n == 64)) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    // The cipher parameter OID is only validated here; the objects keep it as given.
    if (const Bytes *cipher = obj.get(CKA_GOST28147_PARAMS); cipher != nullptr) {
        const GOST28147_89_PARAMSET *set = nullptr;
        if (GOST28147_89_FindParByDerOid(cipher->data(), cipher->size(), &set) != 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    return CKR_OK;
}

bool generate_gost(const Bytes &params, kvt_secret *d_out, Bytes *pub_out)
{
    const size_t n = gost_param_size(params);
    // Clearing before the resize leaves n zero bytes. An unknown set gives n = 0, so no branch
    // runs, ok stays false and d_out ends empty.
    d_out->clear();
    d_out->resize(n);
    pub_out->assign(2 * n, 0);
    bool ok = false;
    if (n == 32) {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        KVT_MPNUM d;
        KVT_ECPOINT q;
        ok = GOSTR3410_2012_256_FindParByDerOid(params.data(), params.size(), &par) == 0 &&
             GOSTR3410_2012_256_GenerateKeyPair(par, rnd, d, &q) == 0 &&
             GOSTR3410_2012_256_UnloadPrivateKeyValue(d, d_out->data()) == 0 &&
             GOSTR3410_2012_256_UnloadPublicKeyValue(&q, pub_out->data()) == 0;
        kvt_wipe(d, sizeof(d));
    } else if (n == 64) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        KVT_DMPNUM d;
        KVT_DECPOINT q;
        ok = GOSTR3410_2012_512_FindParByDerOid(params.data(), params.size(), &par) == 0 &&
             GOSTR3410_2012_512_GenerateKeyPair(par, rnd, d, &q) == 0 &&
             GOSTR3410_2012_512_UnloadPrivateKeyValue(d, d_out->data()) == 0 &&
             GOSTR3410_2012_512_UnloadPublicKeyValue(&q, pub_out->data()) == 0;
        kvt_wipe(d, sizeof(d));
    }
    // On failure the private output is emptied; pub_out still holds 2n zero bytes.
    if (!ok) {
        d_out->clear();
    }
    return ok;
}

// The VKO value of the base key with the peer's public data and the UKM; the variant follows
// the base key: GOST R 34.10-2001 keys (GOST R 34.11-94 digest parameters) the VKO of RFC 4357,
// 2012 keys VKO_GOSTR3410_2012_256 of RFC 7836. CKR_MECHANISM_PARAM_INVALID for public data that
// is not a point of the base key's curve or a UKM of the wrong length; CKR_FUNCTION_FAILED for a
// base key without its value (objects read from a token's folder were never checked as new ones are).
CK_RV vko(const Object &base, const Bytes &peer, const Bytes &ukm, uint8_t out[32])
{
    const Bytes *value = base.get(CKA_VALUE);
    if (value == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    const Bytes &params = *base.get(CKA_GOSTR3410_PARAMS);
    const Bytes &d_bytes = *value;
    const Bytes *hash = base.get(CKA_GOSTR3411_PARAMS);
    // Only oid_hash_94_cryptopro selects the 2001 VKO, which allows an 8-byte UKM only. Other
    // digest OIDs, or none, allow 8 or 16 bytes.
    const bool is_2001 = hash != nullptr && *hash == oid_hash_94_cryptopro;
    if (!(ukm.size() == 8 || (!is_2001 && ukm.size() == 16))) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // The peer point must be twice the private length: 64 bytes for a 256-bit key and 128 for a
    // 512-bit key.
    if (peer.size() != 2 * d_bytes.size()) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // rv stays CKR_MECHANISM_PARAM_INVALID until the peer point loads and lies on the curve. Any
    // failure after that is CKR_FUNCTION_FAILED.
    CK_RV rv = CKR_MECHANISM_PARAM_INVALID;
    if (d_bytes.size() == 32) {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        KVT_MPNUM d;
        KVT_ECPOINT y;
        if (GOSTR3410_2012_256_FindParByDerOid(params.data(), params.size(), &par) == 0 &&
            GOSTR3410_2012_256_LoadPublicKeyValue(peer.data(), &y) == 0 &&
            GOSTR3410_2012_256_CheckPublicKey(par, &y) == 0) {
            rv = CKR_FUNCTION_FAILED;
            const GOSTR3411_94_PARAMSET *hpar = nullptr;
            if (GOSTR3410_2012_256_LoadPrivateKeyValue(d_bytes.data(), d) == 0) {
                if (is_2001) {
                    if (GOSTR3411_94_FindParByDerOid(hash->data(), hash->size(), &hpar) == 0 &&
                        GOSTR3410_2001_VKO(par, hpar, ukm.data(), ukm.size(), d, &y, out) == 0) {
                        rv = CKR_OK;
                    }
                } else if (GOSTR3410_2012_256_VKO_256(par, ukm.data(), ukm.size(), d, &y, out) == 0) {
                    rv = CKR_OK;
                }
            }
        }
        kvt_wipe(d, sizeof(d));
    } else if (d_bytes.size() == 64) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        KVT_DMPNUM d;
        KVT_DECPOINT y;
        if (GOSTR3410_2012_512_FindParByDerOid(params.data(), params.size(), &par) == 0 &&
            GOSTR3410_2012_512_LoadPublicKeyValue(peer.data(), &y) == 0 &&
            GOSTR3410_2012_512_CheckPublicKey(par, &y) == 0) {
            rv = CKR_FUNCTION_FAILED;
            if (GOSTR3410_2012_512_LoadPrivateKeyValue(d_bytes.data(), d) == 0 &&
                GOSTR3410_2012_512_VKO_256(par, ukm.data(), ukm.size(), d, &y, out) == 0) {
                rv = CKR_OK;
            }
        }
        kvt_wipe(d, sizeof(d));
    }
    return rv;
}

} // namespace

const CK_MECHANISM_TYPE *mech_list(size_t *count)
{
    *count = sizeof(mechanisms) / sizeof(mechanisms[0]);
    return mechanisms;
}

bool mech_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    // info is zeroed first so that unknown types, which return false, leave no stale data.
    memset(info, 0, sizeof(*info));
    switch (type) {
    case CKM_RSA_PKCS:
        info->ulMinKeySize = 512;
        info->ulMaxKeySize = 16384;
        info->flags = CKF_SIGN | CKF_DECRYPT;
        return true;
    case CKM_GOSTR3410_KEY_PAIR_GEN:
    case CKM_GOSTR3410_512_KEY_PAIR_GEN:
        info->flags = CKF_GENERATE_KEY_PAIR;
        break;
    case CKM_GOSTR3410:
    case CKM_GOSTR3410_512:
        info->flags = CKF_SIGN;
        break;
    case CKM_GOSTR3410_DERIVE:
    case CKM_GOSTR3410_12_DERIVE:
        info->flags = CKF_DERIVE;
        break;
    default:
        return false;
    }
    // The GOST cases share sizes in bits: CKM_GOSTR3410 and CKM_GOSTR3410_DERIVE give 256..512,
    // CKM_GOSTR3410_KEY_PAIR_GEN 256..256, and the three 512 mechanisms 512..512.
    const bool only_512 = type == CKM_GOSTR3410_512_KEY_PAIR_GEN || type == CKM_GOSTR3410_512 ||
                          type == CKM_GOSTR3410_12_DERIVE;
    const bool only_256 = type == CKM_GOSTR3410_KEY_PAIR_GEN;
    info->ulMinKeySize = only_512 ? 512 : 256;
    info->ulMaxKeySize = only_256 ? 256 : 512;
    return true;
}

CK_RV mech_sign_init(Module *m, Session *s, const CK_MECHANISM *mech, CK_OBJECT_HANDLE key)
{
    return operation_init(m, s, mech, key, Op::sign);
}

CK_RV mech_sign(Module *m, Session *s, const uint8_t *data, CK_ULONG len, uint8_t *sig, CK_ULONG *sig_len)
{
    return run_operation(m, s, Op::sign, data, len, sig, sig_len);
}

CK_RV mech_decrypt_init(Module *m, Session *s, const CK_MECHANISM *mech, CK_OBJECT_HANDLE key)
{
    return operation_init(m, s, mech, key, Op::decrypt);
}

CK_RV mech_decrypt(Module *m, Session *s, const uint8_t *in, CK_ULONG len, uint8_t *out, CK_ULONG *out_len)
{
    return run_operation(m, s, Op::decrypt, in, len, out, out_len);
}

CK_RV mech_generate_key_pair(Module *m, Session *s, const CK_MECHANISM *mech, const CK_ATTRIBUTE *pub_t,
                             CK_ULONG pub_n, const CK_ATTRIBUTE *priv_t, CK_ULONG priv_n,
                             CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv)
{
    if (mech == nullptr || pub == nullptr || priv == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    size_t n = 0;
    CK_KEY_TYPE key_type = 0;
    // The mechanism fixes both the size and the key type; the parameter OID in the templates must
    // then agree with that size.
    if (mech->mechanism == CKM_GOSTR3410_KEY_PAIR_GEN) {
        n = 32;
        key_type = CKK_GOSTR3410;
    } else if (mech->mechanism == CKM_GOSTR3410_512_KEY_PAIR_GEN) {
        n = 64;
        key_type = CKK_GOSTR3410_512;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    if (mech->pParameter != nullptr || mech->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    auto pub_obj = std::make_unique<Object>();
    auto priv_obj = std::make_unique<Object>();
    // Both templates are applied to fresh objects and checked before any key is generated, so a
    // bad template costs no randomness and stores nothing.
    CK_RV rv = apply_template(pub_obj.get(), pub_t, pub_n);
    if (rv == CKR_OK) {
        rv = apply_template(priv_obj.get(), priv_t, priv_n);
    }
    if (rv == CKR_OK) {
        rv = check_gen_template(*pub_obj, CKO_PUBLIC_KEY, key_type, n);
    }
    if (rv == CKR_OK) {
        rv = check_gen_template(*priv_obj, CKO_PRIVATE_KEY, key_type, n);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    // The domain parameters are given once, usually with the public key, and both keys carry them.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS, CKA_GOST28147_PARAMS}) {
        const Bytes *a = pub_obj->get(type);
        const Bytes *b = priv_obj->get(type);
        if (a != nullptr && b != nullptr && *a != *b) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        if (a != nullptr && b == nullptr) {
            priv_obj->attrs[type] = *a;
        } else if (b != nullptr && a == nullptr) {
            pub_obj->attrs[type] = *b;
        }
    }
    // After sharing, the parameter set is required, while the digest parameters default by size.
    if (pub_obj->get(CKA_GOSTR3410_PARAMS) == nullptr) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (pub_obj->get(CKA_GOSTR3411_PARAMS) == nullptr) {
        const Bytes &h = n == 64 ? oid_hash_2012_512 : oid_hash_2012_256;
        pub_obj->attrs[CKA_GOSTR3411_PARAMS] = h;
        priv_obj->attrs[CKA_GOSTR3411_PARAMS] = h;
    }
    // These are set after the templates and so override nothing that check_gen_template would have
    // let through differently. CKA_LOCAL and CKA_KEY_GEN_MECHANISM record that the pair was
    // generated here.
    for (Object *o : {pub_obj.get(), priv_obj.get()}) {
        o->set_ulong(CKA_CLASS, o == pub_obj.get() ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
        o->set_ulong(CKA_KEY_TYPE, key_type);
        o->set_ulong(CKA_KEY_GEN_MECHANISM, mech->mechanism);
        o->set_bool(CKA_LOCAL, true);
    }
    kvt_secret d;
    Bytes q;
    if (!generate_gost(*pub_obj->get(CKA_GOSTR3410_PARAMS), &d, &q)) {
        return CKR_FUNCTION_FAILED;
    }
    pub_obj->attrs[CKA_VALUE] = q;
    priv_obj->attrs[CKA_VALUE].assign(d.data(), d.data() + d.size());
    rv = complete_object(pub_obj.get(), true);
    if (rv == CKR_OK) {
        rv = complete_object(priv_obj.get(), true);
    }
    if (rv == CKR_OK) {
        // Permission is checked for both objects before either is stored, so a refused private key
        // leaves no public key behind.
        rv = may_create(*s, *pub_obj);
    }
    if (rv == CKR_OK) {
        rv = may_create(*s, *priv_obj);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    rv = store_new_object(m, s, std::move(pub_obj), pub);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = store_new_object(m, s, std::move(priv_obj), priv);
    // When the private key cannot be stored, the public one already stored is undone: its file is
    // removed for token objects, it is erased from the module and its handle reset.
    if (rv != CKR_OK) {
        // A failed generation leaves no object.
        Object *half = m->objects.at(*pub).get();
        if (half->token) {
            store_remove_object(s->token, half);
        }
        m->erase(*pub);
        *pub = CK_INVALID_HANDLE;
    }
    return rv;
}

CK_RV mech_derive(Module *m, Session *s, const CK_MECHANISM *mech, CK_OBJECT_HANDLE base,
                  const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE *key)
{
    if (mech == nullptr || key == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (mech->mechanism != CKM_GOSTR3410_DERIVE && mech->mechanism != CKM_GOSTR3410_12_DERIVE) {
        return CKR_MECHANISM_INVALID;
    }
    // The parameter must be exactly one CK_GOSTR3410_DERIVE_PARAMS with CKD_NULL, so VKO alone
    // produces the key. A null pointer is allowed only with zero length.
    if (mech->pParameter == nullptr || mech->ulParameterLen != sizeof(CK_GOSTR3410_DERIVE_PARAMS)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    const auto *params = static_cast<const CK_GOSTR3410_DERIVE_PARAMS *>(mech->pParameter);
    if (params->kdf != CKD_NULL || (params->pPublicData == nullptr && params->ulPublicDataLen > 0) ||
        (params->pUKM == nullptr && params->ulUKMLen > 0)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    Object *base_key = nullptr;
    CK_RV rv = operation_key(m, *s, base, &base_key);
    if (rv != CKR_OK) {
        return rv;
    }
    const size_t n = gost_size(*base_key);
    // CKM_GOSTR3410_DERIVE takes either key size, while CKM_GOSTR3410_12_DERIVE takes only 64-byte
    // keys.
    if (!is_private_key(*base_key) || n == 0 || (mech->mechanism == CKM_GOSTR3410_12_DERIVE && n != 64)) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (!base_key->get_bool(CKA_DERIVE, true)) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    auto obj = std::make_unique<Object>();
    rv = apply_template(obj.get(), templ, count);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_ULONG v = 0;
    // The template may name only a GOST 28147 secret key and may not supply its value.
    if (obj->get(CKA_CLASS) != nullptr && (!obj->get_ulong(CKA_CLASS, &v) || v != CKO_SECRET_KEY)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (obj->get(CKA_KEY_TYPE) != nullptr && (!obj->get_ulong(CKA_KEY_TYPE, &v) || v != CKK_GOST28147)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (obj->get(CKA_VALUE) != nullptr) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (const Bytes *cipher = obj->get(CKA_GOST28147_PARAMS); cipher != nullptr) {
        const GOST28147_89_PARAMSET *set = nullptr;
        if (GOST28147_89_FindParByDerOid(cipher->data(), cipher->size(), &set) != 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    // The peer data and UKM are copied; a null pointer with zero length gives an empty vector,
    // which vko then rejects by size.
    const Bytes peer(params->pPublicData, params->pPublicData + params->ulPublicDataLen);
    const Bytes ukm(params->pUKM, params->pUKM + params->ulUKMLen);
    kvt_secret value;
    // The derived value is 32 bytes for both key sizes.
    value.resize(32);
    rv = vko(*base_key, peer, ukm, value.data());
    if (rv != CKR_OK) {
        return rv;
    }
    // Class and key type are set after the template, so the result is always a GOST 28147 secret
    // key.
    obj->set_ulong(CKA_CLASS, CKO_SECRET_KEY);
    obj->set_ulong(CKA_KEY_TYPE, CKK_GOST28147);
    obj->attrs[CKA_VALUE].assign(value.data(), value.data() + value.size());
    // The new key is completed with generated set to false, then must pass may_create like any
    // other new object before store_new_object assigns its handle.
    rv = complete_object(obj.get(), false);
    if (rv == CKR_OK) {
        rv = may_create(*s, *obj);
    }
    if (rv == CKR_OK) {
        rv = store_new_object(m, s, std::move(obj), key);
    }
    return rv;
}

} // namespace st
