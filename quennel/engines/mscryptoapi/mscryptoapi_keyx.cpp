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

#include <openssl/x509.h>

#include "engine_log.h"
#include "kvt_external_key.h"
#include "kvt_gost3410_2012_common.h"
#include "kvt_gost_asn1.h"
#include "kvt_keyx_2012.h"
#include "kvt_objects.h"
#include "kvt_pmeth_2012.h"
#include "kvt_ptr.h"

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
    HCRYPTKEY user = 0;
    HCRYPTKEY agree = 0;
    HCRYPTKEY session = 0;
    HCRYPTKEY exp = 0;
    ~Handles()
    {
        for (HCRYPTKEY k : {exp, session, agree, user}) {
            if (k != 0) {
                CryptDestroyKey(k);
            }
        }
    }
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

int EVP_PKEY_decrypt_csp(mscryptoapi_key_ctx *csp, const kvt_gost2012_key *peer, unsigned char *out,
                         const unsigned char *in, size_t in_len)
{
    static const char *const fn = "EVP_PKEY_decrypt_csp";
    const unsigned char *p = in;
    kvt_ptr<KVT_KEY_TRANSPORT> kt(d2i_KVT_KEY_TRANSPORT(nullptr, &p, static_cast<long>(in_len)));
    if (!kt || kt->key_info == nullptr || kt->key_agreement_info == nullptr ||
        kt->key_agreement_info->eph_iv == nullptr || kt->key_agreement_info->cipher == nullptr) {
        engine_log_error("%s() : DER_decode_encrypted_key_struct() failed, retcode = %d", fn, -3);
        return -1;
    }
    const ASN1_OCTET_STRING *enc = kt->key_info->encrypted_key;
    const ASN1_OCTET_STRING *mac = kt->key_info->imit;
    const ASN1_OCTET_STRING *ukm = kt->key_agreement_info->eph_iv;
    if (ASN1_STRING_length(ukm) != static_cast<int>(kUkmSize)) {
        /* The provider's session-key blob carries 8 bytes of UKM (512-bit keys may come with 16). */
        engine_log_error("%s() : a UKM of %d bytes does not fit the provider's session-key blob", fn,
                         ASN1_STRING_length(ukm));
        return -1;
    }
    if (enc == nullptr || mac == nullptr || ASN1_STRING_length(enc) != static_cast<int>(kCekSize) ||
        ASN1_STRING_length(mac) != static_cast<int>(kMacSize) ||
        ASN1_STRING_length(ukm) != static_cast<int>(kUkmSize)) {
        engine_log_error("%s() : DER_decode_encrypted_key_struct() failed, retcode = %d", fn, -5);
        return -1;
    }
    /* The sender's key: the ephemeral key of the structure, else the operation's peer key. */
    kvt_ptr<EVP_PKEY> eph;
    const kvt_gost2012_key *sender = peer;
    if (kt->key_agreement_info->ephem_key != nullptr) {
        eph.reset(X509_PUBKEY_get(kt->key_agreement_info->ephem_key));
        sender = eph ? kvt_gost2012_key_of(eph.get()) : nullptr;
        if (sender == nullptr) {
            engine_log_error("%s() : the ephemeral key cannot be read", fn);
            return -1;
        }
    }
    if (sender == nullptr) {
        engine_log_error("%s() : no sender public key", fn);
        return -1;
    }
    if (sender->key_nid != csp->key_nid || sender->param_nid != csp->param_nid ||
        sender->public_key_len != csp->public_key_len) {
        engine_log_error("%s() : the sender's key is not on the recipient's curve", fn);
        return -1;
    }
    /* The session-key blob: header, UKM, encrypted key, MAC, the cipher's parameter set. */
    const int cipher_nid = OBJ_obj2nid(kt->key_agreement_info->cipher);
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
    simple.insert(simple.end(), ASN1_STRING_get0_data(ukm), ASN1_STRING_get0_data(ukm) + kUkmSize);
    simple.insert(simple.end(), ASN1_STRING_get0_data(enc), ASN1_STRING_get0_data(enc) + kCekSize);
    simple.insert(simple.end(), ASN1_STRING_get0_data(mac), ASN1_STRING_get0_data(mac) + kMacSize);
    simple.push_back(0x30);
    simple.push_back(static_cast<uint8_t>(oid_len));
    simple.insert(simple.end(), oid_der, oid_der + oid_len);

    const mscryptoapi_key_ctx sender_ctx = ctx_of_record(sender);
    uint8_t *sender_blob = nullptr;
    size_t sender_blob_len = 0;
    if (!MakePubKeyBlob(&sender_ctx, &sender_blob, &sender_blob_len)) {
        engine_log_error("%s() : MakePubKeyBlob() failed", fn);
        return -1;
    }
    kvt_mem_ptr<> sender_owner(sender_blob);
    Handles h;
    const ALG_ID export_alg = CALG_PRO_EXPORT;
    if (!CryptGetUserKey(csp->prov, csp->key_spec, &h.user)) {
        engine_log_error("%s() : CryptGetUserKey() failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    if (!CryptImportKey(csp->prov, sender_blob, static_cast<DWORD>(sender_blob_len), h.user, 0, &h.agree)) {
        engine_log_error("%s() : CryptImportKey failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    if (!CryptSetKeyParam(h.agree, KP_ALGID, reinterpret_cast<const BYTE *>(&export_alg), 0)) {
        engine_log_error("%s(): CryptSetKeyParam(KP_ALGID) failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    if (!CryptImportKey(csp->prov, simple.data(), static_cast<DWORD>(simple.size()), h.agree,
                        CRYPT_EXPORTABLE, &h.session)) {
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
    if (!CryptImportKey(csp->prov, temp_blob, static_cast<DWORD>(temp_blob_len), h.user, 0, &h.exp) ||
        !CryptSetKeyParam(h.exp, KP_ALGID, reinterpret_cast<const BYTE *>(&export_alg), 0) ||
        !CryptSetKeyParam(h.exp, KP_IV, ASN1_STRING_get0_data(ukm), 0)) {
        engine_log_error("%s() : mscryptoapi_insert_pub_key failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    uint8_t exported[1024];
    DWORD exported_len = sizeof(exported);
    if (!CryptExportKey(h.session, h.exp, SIMPLEBLOB, 0, exported, &exported_len) || exported_len < 60) {
        engine_log_error("%s() : CryptExportKey failed: 0x%llx", fn, hexval(GetLastError()));
        return -1;
    }
    /* The exported blob as a key transport from the provider's key to the temporary key. */
    kvt_ptr<KVT_KEY_TRANSPORT> rewrapped(KVT_KEY_TRANSPORT_new());
    if (!rewrapped || rewrapped->key_info == nullptr || rewrapped->key_agreement_info == nullptr ||
        !ASN1_OCTET_STRING_set(rewrapped->key_info->encrypted_key, exported + 24, kCekSize) ||
        !ASN1_OCTET_STRING_set(rewrapped->key_info->imit, exported + 56, kMacSize)) {
        return -1;
    }
    ASN1_OBJECT_free(rewrapped->key_agreement_info->cipher);
    rewrapped->key_agreement_info->cipher = OBJ_nid2obj(cipher_nid);
    if (rewrapped->key_agreement_info->eph_iv == nullptr) {
        rewrapped->key_agreement_info->eph_iv = ASN1_OCTET_STRING_new();
    }
    if (rewrapped->key_agreement_info->eph_iv == nullptr ||
        !ASN1_OCTET_STRING_set(rewrapped->key_agreement_info->eph_iv, exported + 16, kUkmSize)) {
        return -1;
    }
    unsigned char *der = nullptr;
    const int der_len = i2d_KVT_KEY_TRANSPORT(rewrapped.get(), &der);
    kvt_mem_ptr<> der_owner(der);
    if (der_len <= 0) {
        engine_log_error("%s() : DER_encode_encrypted_key_struct() failed", fn);
        return -1;
    }
    kvt_gost2012_key provider_pub{};
    provider_pub.key_nid = csp->key_nid;
    provider_pub.param_nid = csp->param_nid;
    std::memcpy(provider_pub.public_key, csp->public_key, sizeof(provider_pub.public_key));
    provider_pub.public_key_len = csp->public_key_len;
    size_t out_len = kCekSize;
    if (!t_gost3410_kek_dec(temp.key->private_key, temp.key->private_key_len, &provider_pub, der,
                            static_cast<size_t>(der_len), out, &out_len)) {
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
        pmeths[i] = m;
    }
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
