/*
 * The engine "mscryptoapi": public-key methods of the GOST key types, those of the engine "gost"
 * with decryption of a GOST key transport (RFC 4490) by a provider key. The provider does not
 * hand out a session key in clear: it unwraps the session key and wraps it again for a software
 * key pair made for this one call, whose private key then unwraps it here. Keys without a
 * provider behind them decrypt as the engine "gost" decrypts.
 */
#include "mscryptoapi.h"
#include "mscryptoapi_internal.h"

#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "engines/common/engine_log.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "engines/gost/kvt_ameth.h"
#include "engines/gost/kvt_gost_asn1.h"
#include "engines/gost/kvt_keyx_2012.h"
#include "kvt_objects.h"
#include "engines/gost/kvt_pmeth_2012.h"
#include "base/kvt_ptr.h"
#include "wincrypt/capi_ptr.h"
#include "engines/gost/kvt_pubkey_check.h"

#include "bigdigits/bigdigits.h"
#include "gostr3410.h"

namespace
{

constexpr size_t kCekSize = 32;
constexpr size_t kUkmSize = 8;
constexpr size_t kMacSize = 4;

const int kGostNids[MSCRYPTOAPI_PKEY_NID_COUNT] = {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256,
                                                   NID_id_GostR3410_2012_512};

unsigned long long hexval(DWORD v)
{
    return static_cast<unsigned long long>(v);
}

void put_le32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

/* Handles of one decryption, destroyed on every road. */
struct Handles {
    /* Destroyed in the reverse order: the export key first, the user's key last. */
    capi::KeyOwner user;
    capi::KeyOwner agree;
    capi::KeyOwner session;
    capi::KeyOwner exp;
};

struct TempKey {
    kvt_gost2012_key *key = kvt_gost2012_key_new();
    ~TempKey() { kvt_gost2012_key_free(key); }
};

mscryptoapi_key_ctx ctx_of_record(const kvt_gost2012_key *rec)
{
    mscryptoapi_key_ctx c{};
    c.key_nid = rec->key_nid;
    c.param_nid = rec->param_nid;
    std::memcpy(c.public_key, rec->public_key, sizeof(c.public_key));
    c.public_key_len = rec->public_key_len;
    return c;
}

/*
 * The sender's point as the provider must see it when the transport's UKM is longer than the 8
 * bytes its session-key blob carries (512-bit keys wrap with a 16-byte UKM). VKO multiplies the
 * sender's point by UKM * d (RFC 7836 4.3): with the blob's UKM u8 (the first 8 bytes, also the
 * diversification and MAC input) and the point (u16 / u8 mod q) Y, the provider agrees on exactly
 * what the whole UKM u16 gives with Y. Public values only. False when u8 is zero (no inverse).
 */
bool point_for_blob_ukm(const kvt_gost2012_key *sender, const uint8_t *ukm, size_t ukm_len, uint8_t *out)
{
    static const char *const fn = "EVP_PKEY_decrypt_csp";
    uint8_t der[32];
    const size_t der_len = kvt_obj_der(sender->param_nid, der, sizeof(der));
    const GOSTR3410_2012_512_PAR *par = nullptr;
    KVT_DECPOINT y{};
    if (sender->public_key_len != 128 || der_len == 0 ||
        GOSTR3410_2012_512_FindParByDerOid(der, der_len, &par) != 0 ||
        GOSTR3410_2012_512_LoadPublicKeyValue(sender->public_key, &y) != 0) {
        engine_log_error("%s() : the sender's key is not a 512-bit key", fn);
        return false;
    }
    /* The UKMs as numbers (little-endian bytes). */
    uint8_t be[2 * kUkmSize];
    for (size_t i = 0; i < ukm_len; ++i) {
        be[i] = ukm[ukm_len - 1 - i];
    }
    KVT_DMPNUM whole{};
    KVT_DMPNUM part{};
    mpConvFromOctets(whole, KVT_DMPNUM_WORDS, be, ukm_len);
    mpConvFromOctets(part, KVT_DMPNUM_WORDS, be + ukm_len - kUkmSize, kUkmSize);
    KVT_DMPNUM inv{};
    KVT_DMPNUM factor{};
    KVT_DECPOINT moved{};
    if (mpModInv(inv, part, par->q, KVT_DMPNUM_WORDS) != 0 ||
        mpModMult(factor, whole, inv, par->q, KVT_DMPNUM_WORDS) != 0 ||
        depMult(&moved, &y, factor, par) != 0 || depIsZero(&moved) ||
        GOSTR3410_2012_512_UnloadPublicKeyValue(&moved, out) != 0) {
        engine_log_error("%s() : a UKM of %zu bytes cannot be carried by the provider's session-key blob", fn,
                         ukm_len);
        return false;
    }
    return true;
}

/*
 * The key transport of an exported session-key blob: UKM, encrypted key and MAC at offsets 16, 24
 * and 56, the parameter set named by the OID at offset 62 when the blob goes on past 62 bytes,
 * else default_nid. Returns the DER length, or -1 after a line.
 */
int capi_convert_enc_premaster_blob_to_buf(const uint8_t *blob, size_t blob_len, int default_nid,
                                           uint8_t *out, size_t out_room)
{
    static const char *const fn = "capi_convert_enc_premaster_blob_to_buf";
    constexpr size_t kOidAt = 62;
    int nid = default_nid;
    if (blob_len > kOidAt) {
        const unsigned char *p = blob + kOidAt;
        kvt_ptr<ASN1_OBJECT> oid(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(blob_len - kOidAt)));
        nid = oid ? OBJ_obj2nid(oid.get()) : NID_undef;
        ERR_clear_error();
    }
    const int der_len =
        blob_len < 60 || nid == NID_undef
            ? -1
            : DER_encode_encrypted_key_struct(blob + 56, blob + 16, blob + 24, nid, out, out_room);
    if (der_len <= 0) {
        engine_log_line("ERROR in %s function!", fn);
        return -1;
    }
    return der_len;
}

int EVP_PKEY_decrypt_csp(mscryptoapi_key_ctx *csp, const kvt_gost2012_key *peer, unsigned char *out,
                         const unsigned char *in, size_t in_len)
{
    static const char *const fn = "EVP_PKEY_decrypt_csp";
    EVP_PKEY *eph_raw = nullptr;
    uint8_t mac[kMacSize];
    uint8_t ukm[2 * kUkmSize];
    size_t ukm_len = 0;
    uint8_t enc[kCekSize];
    int cipher_nid = NID_undef;
    const int decoded =
        DER_decode_encrypted_key_struct(in, in_len, &eph_raw, mac, ukm, &ukm_len, enc, &cipher_nid);
    kvt_ptr<EVP_PKEY> eph(eph_raw);
    if (decoded != 0) {
        engine_log_error("%s() : DER_decode_encrypted_key_struct() failed, retcode = %d", fn, decoded);
        return -1;
    }
    /* The sender's key: the ephemeral key of the structure, else the operation's peer key. */
    const kvt_gost2012_key *sender = eph ? kvt_gost2012_key_of(eph.get()) : peer;
    if (sender == nullptr) {
        engine_log_error("%s() : no sender public key", fn);
        return -1;
    }
    /* Checked before the provider sees it: a key of the recipient's type, a point of its curve. */
    if (sender->key_nid != csp->key_nid || sender->param_nid != csp->param_nid ||
        sender->public_key_len != csp->public_key_len || !kvt_check_public_key_point(sender, fn)) {
        engine_log_error("%s() : the sender's key is not on the recipient's curve", fn);
        return -1;
    }
    if (ukm_len != kUkmSize && !(ukm_len == 2 * kUkmSize && csp->public_key_len == 128)) {
        engine_log_error("%s() : a UKM of %zu bytes does not fit the provider's session-key blob", fn,
                         ukm_len);
        return -1;
    }
    mscryptoapi_key_ctx sender_ctx = ctx_of_record(sender);
    if (ukm_len != kUkmSize && !point_for_blob_ukm(sender, ukm, ukm_len, sender_ctx.public_key)) {
        return -1;
    }
    /* The session-key blob: header, UKM, encrypted key, MAC, the cipher's parameter set. */
    uint8_t oid_der[32];
    const size_t oid_len = kvt_obj_der(cipher_nid, oid_der, sizeof(oid_der));
    if (oid_len == 0 || oid_len > 0x7f - 2) {
        engine_log_error("%s() : unknown cipher parameter set", fn);
        return -1;
    }
    std::vector<uint8_t> simple = {SIMPLEBLOB, BLOB_VERSION_GOST, 0, 0};
    put_le32(simple, CALG_G28147);
    put_le32(simple, G28147_MAGIC);
    put_le32(simple, CALG_G28147);
    simple.insert(simple.end(), ukm, ukm + kUkmSize);
    simple.insert(simple.end(), enc, enc + kCekSize);
    simple.insert(simple.end(), mac, mac + kMacSize);
    simple.push_back(0x30);
    simple.push_back(static_cast<uint8_t>(oid_len));
    simple.insert(simple.end(), oid_der, oid_der + oid_len);
    OPENSSL_cleanse(enc, sizeof(enc));

    uint8_t *sender_blob = nullptr;
    size_t sender_blob_len = 0;
    if (!MakePubKeyBlob(&sender_ctx, &sender_blob, &sender_blob_len)) {
        engine_log_error("%s() : MakePubKeyBlob() failed", fn);
        return -1;
    }
    kvt_mem_ptr<> sender_owner(sender_blob);
    Handles h;
    const ALG_ID export_alg = CALG_PRO_EXPORT;
    if (!CryptGetUserKey(csp->prov, csp->key_spec, &h.user.key)) {
        engine_log_error("%s() : CryptGetUserKey() failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    if (!CryptImportKey(csp->prov, sender_blob, static_cast<DWORD>(sender_blob_len), h.user.key, 0,
                        &h.agree.key)) {
        engine_log_error("%s() : CryptImportKey failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    if (!CryptSetKeyParam(h.agree.key, KP_ALGID, reinterpret_cast<const BYTE *>(&export_alg), 0)) {
        engine_log_error("%s(): CryptSetKeyParam(KP_ALGID) failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    if (!CryptImportKey(csp->prov, simple.data(), static_cast<DWORD>(simple.size()), h.agree.key,
                        CRYPT_EXPORTABLE, &h.session.key)) {
        engine_log_error("%s() : CryptImportKey (decrypt session key) failed: 0x%llx", fn,
                         hexval(GetLastError()));
        return -1;
    }
    /* A software key pair of the same parameters receives the session key. */
    TempKey temp;
    if (temp.key == nullptr || !fill_GOST2012_params(temp.key, csp->key_nid, csp->param_nid) ||
        !kvt_gost2012_keygen_wrapper(temp.key)) {
        engine_log_error("%s() : the temporary key pair could not be made", fn);
        return -1;
    }
    const mscryptoapi_key_ctx temp_ctx = ctx_of_record(temp.key);
    uint8_t *temp_blob = nullptr;
    size_t temp_blob_len = 0;
    if (!MakePubKeyBlob(&temp_ctx, &temp_blob, &temp_blob_len)) {
        engine_log_error("%s() : MakePubKeyBlob() failed", fn);
        return -1;
    }
    kvt_mem_ptr<> temp_owner(temp_blob);
    if (!CryptImportKey(csp->prov, temp_blob, static_cast<DWORD>(temp_blob_len), h.user.key, 0, &h.exp.key) ||
        !CryptSetKeyParam(h.exp.key, KP_ALGID, reinterpret_cast<const BYTE *>(&export_alg), 0) ||
        !CryptSetKeyParam(h.exp.key, KP_IV, ukm, 0)) {
        engine_log_error("%s() : mscryptoapi_insert_pub_key failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    uint8_t exported[1024];
    DWORD exported_len = sizeof(exported);
    if (!CryptExportKey(h.session.key, h.exp.key, SIMPLEBLOB, 0, exported, &exported_len) ||
        exported_len < 60) {
        engine_log_error("%s() : CryptExportKey failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    /*
     * The exported blob as a key transport from the provider's key to the temporary key, under
     * the parameter set the provider wrapped it with: the one the blob names, else its default.
     */
    uint8_t der[256];
    const int der_len = capi_convert_enc_premaster_blob_to_buf(exported, exported_len,
                                                               GetProvCipherNid(csp->prov), der, sizeof(der));
    if (der_len <= 0) {
        OPENSSL_cleanse(exported, sizeof(exported));
        engine_log_error("%s() : capi_export_key_to_plaintext() failed", fn);
        return -1;
    }
    kvt_gost2012_key provider_pub{};
    provider_pub.key_nid = csp->key_nid;
    provider_pub.param_nid = csp->param_nid;
    std::memcpy(provider_pub.public_key, csp->public_key, sizeof(provider_pub.public_key));
    provider_pub.public_key_len = csp->public_key_len;
    size_t out_len = kCekSize;
    const int unwrapped = t_gost3410_kek_dec(temp.key->private_key, temp.key->private_key_len, &provider_pub,
                                             der, static_cast<size_t>(der_len), out, &out_len);
    OPENSSL_cleanse(exported, sizeof(exported));
    OPENSSL_cleanse(der, sizeof(der));
    if (!unwrapped) {
        engine_log_error("%s() : capi_export_key_to_plaintext() failed", fn);
        return -1;
    }
    return static_cast<int>(out_len);
}

int pkey_mscryptoapi_decrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in,
                             size_t inlen)
{
    EVP_PKEY *key = EVP_PKEY_CTX_get0_pkey(ctx);
    auto *csp = static_cast<mscryptoapi_key_ctx *>(kvt_external_gost_key_ctx(key, mscryptoapi_gost_sign));
    if (csp == nullptr) {
        /* A key without a provider behind it: the engine "gost"'s decryption. */
        return pkey_kvt_decrypt(ctx, out, outlen, in, inlen);
    }
    if (outlen == nullptr) {
        return -1;
    }
    if (out == nullptr) {
        *outlen = kCekSize;
        return 1;
    }
    if (*outlen < kCekSize) {
        engine_log_error("%s() : output room %zu below %zu", "pkey_mscryptoapi_decrypt", *outlen, kCekSize);
        return -1;
    }
    EVP_PKEY *peer = EVP_PKEY_CTX_get0_peerkey(ctx);
    const int n =
        EVP_PKEY_decrypt_csp(csp, peer != nullptr ? kvt_gost2012_key_of(peer) : nullptr, out, in, inlen);
    if (n <= 0) {
        return -1;
    }
    *outlen = static_cast<size_t>(n);
    return 1;
}

} // namespace

extern "C" int pkey_mscryptoapi_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
{
    /*
     * A software key reaches these methods only where the command line made this engine the
     * default of its type; the engine "gost" answers for it (the provider layer of that process
     * sets its key transport's parameter set so).
     */
    EVP_PKEY *key = EVP_PKEY_CTX_get0_pkey(ctx);
    if (key != nullptr && kvt_external_gost_key_ctx(key, mscryptoapi_gost_sign) == nullptr) {
        return pkey_kvt_ctrl(ctx, type, p1, p2);
    }
    switch (type) {
    case EVP_PKEY_CTRL_MD:
    case EVP_PKEY_CTRL_PEER_KEY:
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_SET_IV:
    case EVP_PKEY_CTRL_CMS_ENCRYPT:
    case EVP_PKEY_CTRL_CMS_DECRYPT:
    case EVP_PKEY_CTRL_CMS_SIGN:
        return pkey_kvt_ctrl(ctx, type, p1, p2);
    default:
        /* The engine "gost"'s parameter-set and cipher controls mean nothing to a provider key. */
        engine_log_line("%s() : unsupported type: %d", "pkey_mscryptoapi_ctrl", type);
        return -2;
    }
}

extern "C" void mscryptoapi_build_pmeths(EVP_PKEY_METHOD *pmeths[MSCRYPTOAPI_PKEY_NID_COUNT])
{
    for (size_t i = 0; i < MSCRYPTOAPI_PKEY_NID_COUNT; ++i) {
        EVP_PKEY_METHOD *m = nullptr;
        if (!register_pmeth_kvt(kGostNids[i], &m, 0)) {
            /* A key type whose method could not be made has none. */
            EVP_PKEY_meth_free(m);
            continue;
        }
        EVP_PKEY_meth_set_decrypt(m, nullptr, pkey_mscryptoapi_decrypt);
        EVP_PKEY_meth_set_ctrl(m, pkey_mscryptoapi_ctrl, nullptr);
        pmeths[i] = m;
    }
}

namespace
{

struct AmethName {
    const char *pem;
    const char *info;
};

const AmethName kAmethNames[MSCRYPTOAPI_PKEY_NID_COUNT] = {
    {"GOST3410-2001-MSCRYPTOAPI", "GOST R 34.10-2001 MSCRYPTOAPI"},
    {"GOST3410-2012-256-MSCRYPTOAPI", "GOST R 34.10-2012-256 MSCRYPTOAPI"},
    {"GOST3410-2012-512-MSCRYPTOAPI", "GOST R 34.10-2012-512 MSCRYPTOAPI"},
};

} // namespace

extern "C" void mscryptoapi_build_ameths(EVP_PKEY_ASN1_METHOD *ameths[MSCRYPTOAPI_PKEY_NID_COUNT])
{
    for (size_t i = 0; i < MSCRYPTOAPI_PKEY_NID_COUNT; ++i) {
        EVP_PKEY_ASN1_METHOD *m = nullptr;
        if (!register_ameth_kvt_public(kGostNids[i], &m, kAmethNames[i].pem, kAmethNames[i].info)) {
            EVP_PKEY_asn1_free(m);
            continue;
        }
        ameths[i] = m;
    }
}

extern "C" const char *mscryptoapi_ameth_pem_name(int key_nid)
{
    for (size_t i = 0; i < MSCRYPTOAPI_PKEY_NID_COUNT; ++i) {
        if (kGostNids[i] == key_nid) {
            return kAmethNames[i].pem;
        }
    }
    return nullptr;
}

extern "C" int mscryptoapi_pkey_asn1_meths(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth, const int **nids, int nid)
{
    if (ameth == nullptr) {
        *nids = kGostNids;
        return MSCRYPTOAPI_PKEY_NID_COUNT;
    }
    *ameth = nullptr;
    const auto *data = static_cast<const mscryptoapi_engine_data *>(ENGINE_get_ex_data(e, 0));
    for (size_t i = 0; data != nullptr && i < MSCRYPTOAPI_PKEY_NID_COUNT; ++i) {
        if (kGostNids[i] == nid) {
            *ameth = data->asn1_meths[i];
        }
    }
    return *ameth != nullptr ? 1 : 0;
}

extern "C" int mscryptoapi_pkey_meths(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid)
{
    if (pmeth == nullptr) {
        *nids = kGostNids;
        return MSCRYPTOAPI_PKEY_NID_COUNT;
    }
    *pmeth = nullptr;
    const auto *data = static_cast<const mscryptoapi_engine_data *>(ENGINE_get_ex_data(e, 0));
    for (size_t i = 0; data != nullptr && i < MSCRYPTOAPI_PKEY_NID_COUNT; ++i) {
        if (kGostNids[i] == nid) {
            *pmeth = data->pkey_meths[i];
        }
    }
    return *pmeth != nullptr ? 1 : 0;
}

extern "C" int GetProvCipherNid(HCRYPTPROV prov)
{
    static const char *const fn = "GetProvCipherNid";
    char oid[50] = {};
    DWORD len = sizeof(oid) - 1;
    if (!CryptGetProvParam(prov, PP_CIPHEROID, reinterpret_cast<BYTE *>(oid), &len, 0)) {
        const DWORD err = GetLastError();
        if (err != static_cast<DWORD>(NTE_BAD_TYPE)) {
            engine_log_line("%s() : CryptGetProvParam( PP_CIPHEROID ) failed, GetLastError() = 0x%llx", fn,
                            hexval(err));
            return 0;
        }
        /* A provider without the parameter names its default as a new key's. */
        capi::KeyOwner key;
        if (!CryptGenKey(prov, CALG_G28147, 0, &key.key)) {
            engine_log_line("%s() : CryptGenKey( CALG_G28147 ) failed", fn);
            return 0;
        }
        len = sizeof(oid) - 1;
        if (!CryptGetKeyParam(key.key, KP_CIPHEROID, reinterpret_cast<BYTE *>(oid), &len, 0)) {
            engine_log_line("%s() : CryptGetKeyParam( KP_CIPHEROID ) failed", fn);
            return 0;
        }
    }
    oid[sizeof(oid) - 1] = '\0';
    const int nid = OBJ_txt2nid(oid);
    if (nid == NID_undef) {
        engine_log_line("%s() : OBJ_txt2nid( '%s' ) failed", fn, oid);
        return 0;
    }
    return nid;
}

extern "C" int DER_encode_encrypted_key_struct(const uint8_t *mac, const uint8_t *ukm, const uint8_t *enc_key,
                                               int cipher_nid, uint8_t *out, size_t out_room)
{
    static const char *const fn = "DER_encode_encrypted_key_struct";
    if (mac == nullptr || ukm == nullptr || enc_key == nullptr || out == nullptr) {
        engine_log_line("%s: bad arguments", fn);
        return -1;
    }
    kvt_ptr<KVT_KEY_TRANSPORT> kt(KVT_KEY_TRANSPORT_new());
    ASN1_OBJECT *cipher = OBJ_nid2obj(cipher_nid);
    if (!kt || kt->key_info == nullptr || kt->key_agreement_info == nullptr || cipher == nullptr ||
        OBJ_length(cipher) == 0) {
        engine_log_line("%s: KVT_KEY_TRANSPORT_new() failed", fn);
        return -1;
    }
    if (kt->key_agreement_info->eph_iv == nullptr) {
        kt->key_agreement_info->eph_iv = ASN1_OCTET_STRING_new();
    }
    ASN1_OBJECT_free(kt->key_agreement_info->cipher);
    kt->key_agreement_info->cipher = cipher;
    if (kt->key_agreement_info->eph_iv == nullptr ||
        !ASN1_OCTET_STRING_set(kt->key_info->encrypted_key, enc_key, static_cast<int>(kCekSize)) ||
        !ASN1_OCTET_STRING_set(kt->key_info->imit, mac, static_cast<int>(kMacSize)) ||
        !ASN1_OCTET_STRING_set(kt->key_agreement_info->eph_iv, ukm, static_cast<int>(kUkmSize))) {
        engine_log_line("%s: KVT_KEY_TRANSPORT_new() failed", fn);
        return -1;
    }
    const int len = i2d_KVT_KEY_TRANSPORT(kt.get(), nullptr);
    if (len <= 0 || static_cast<size_t>(len) > out_room) {
        engine_log_line("%s: i2d_KVT_KEY_TRANSPORT() failed", fn);
        return -1;
    }
    unsigned char *p = out;
    return i2d_KVT_KEY_TRANSPORT(kt.get(), &p);
}

extern "C" int DER_decode_encrypted_key_struct(const uint8_t *in, size_t in_len, EVP_PKEY **eph, uint8_t *mac,
                                               uint8_t *ukm, size_t *ukm_len, uint8_t *enc_key,
                                               int *cipher_nid)
{
    static const char *const fn = "DER_decode_encrypted_key_struct";
    if (in == nullptr || eph == nullptr || mac == nullptr || ukm == nullptr || ukm_len == nullptr ||
        enc_key == nullptr || cipher_nid == nullptr || in_len == 0 || in_len > 0x7fffffff) {
        return -2;
    }
    *eph = nullptr;
    const unsigned char *p = in;
    kvt_ptr<KVT_KEY_TRANSPORT> kt(d2i_KVT_KEY_TRANSPORT(nullptr, &p, static_cast<long>(in_len)));
    if (!kt || p != in + in_len || kt->key_info == nullptr || kt->key_agreement_info == nullptr ||
        kt->key_agreement_info->eph_iv == nullptr || kt->key_agreement_info->cipher == nullptr) {
        return -3;
    }
    /* Every field whole: a longer one of which only a part were used is refused. */
    const ASN1_OCTET_STRING *enc = kt->key_info->encrypted_key;
    const ASN1_OCTET_STRING *imit = kt->key_info->imit;
    const ASN1_OCTET_STRING *iv = kt->key_agreement_info->eph_iv;
    const int iv_len = ASN1_STRING_length(iv);
    if (enc == nullptr || imit == nullptr || ASN1_STRING_length(enc) != static_cast<int>(kCekSize) ||
        ASN1_STRING_length(imit) != static_cast<int>(kMacSize) ||
        (iv_len != static_cast<int>(kUkmSize) && iv_len != static_cast<int>(2 * kUkmSize))) {
        return -3;
    }
    if (kt->key_agreement_info->ephem_key != nullptr) {
        kvt_ptr<EVP_PKEY> key(X509_PUBKEY_get(kt->key_agreement_info->ephem_key));
        if (!key) {
            ERR_clear_error();
            engine_log_line("%s: pub_decode_mscryptoapi() failed", fn);
            return -5;
        }
        *eph = key.release();
    }
    std::memcpy(mac, ASN1_STRING_get0_data(imit), kMacSize);
    std::memcpy(ukm, ASN1_STRING_get0_data(iv), static_cast<size_t>(iv_len));
    *ukm_len = static_cast<size_t>(iv_len);
    std::memcpy(enc_key, ASN1_STRING_get0_data(enc), kCekSize);
    *cipher_nid = OBJ_obj2nid(kt->key_agreement_info->cipher);
    return 0;
}
