/*
 * The engine's ASN.1 key methods: those of the engine "gost" (one key record for every GOST key),
 * with a PKCS#8 form of their own for token keys: the key's 20-byte CKA_ID in the private-key
 * OCTET STRING. Nothing can load that form as a key: the engine "gost" refuses private keys that
 * are not 32 or 64 bytes.
 */
#include "pkcs11_engine.h"

#include <cstring>

#include <openssl/x509.h>

#include "engines/common/engine_log.h"
#include "engines/gost/kvt_ameth.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "base/kvt_ptr.h"

namespace
{

// The key's algorithm parameters as its public key encodes them.
ASN1_STRING *algor_params(const EVP_PKEY *pkey)
{
    X509_PUBKEY *pub = nullptr;
    if (!X509_PUBKEY_set(&pub, const_cast<EVP_PKEY *>(pkey))) {
        return nullptr;
    }
    X509_ALGOR *alg = nullptr;
    ASN1_STRING *out = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub) && alg != nullptr) {
        int ptype = 0;
        const void *pval = nullptr;
        X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
        if (ptype == V_ASN1_SEQUENCE && pval != nullptr) {
            out = ASN1_STRING_dup(static_cast<const ASN1_STRING *>(pval));
        }
    }
    X509_PUBKEY_free(pub);
    return out;
}

int priv_encode_pkcs11(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pkey)
{
    const kvt_gost2012_key *rec = kvt_gost2012_key_of(pkey);
    if (rec == nullptr) {
        return 0;
    }
    uint8_t priv[KVT_GOST_PRIVKEY_MAX];
    size_t priv_len = 0;
    const bool token = kvt_external_gost_key_ctx(pkey, pkcs11_gost_sign) != nullptr;
    if (token) {
        std::memcpy(priv, rec->key_id, KVT_GOST_KEY_ID_SIZE);
        priv_len = KVT_GOST_KEY_ID_SIZE;
    } else if (!get_priv_key_value(pkey, &priv_len, priv) || priv_len == 0) {
        engine_log_line("priv_encode_gost2012: get_priv_key_value failed");
        return 0;
    }
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    unsigned char *der = nullptr;
    int der_len = 0;
    if (os != nullptr && ASN1_OCTET_STRING_set(os, priv, static_cast<int>(priv_len))) {
        der_len = i2d_ASN1_OCTET_STRING(os, &der);
    }
    OPENSSL_cleanse(priv, sizeof priv);
    ASN1_STRING_clear_free(os);
    ASN1_STRING *params = der_len > 0 ? algor_params(pkey) : nullptr;
    if (params == nullptr || !PKCS8_pkey_set0(p8, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), 0, V_ASN1_SEQUENCE,
                                              params, der, der_len)) {
        ASN1_STRING_free(params);
        OPENSSL_clear_free(der, der_len > 0 ? static_cast<size_t>(der_len) : 0);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" int register_ameth_pkcs11(int nid, EVP_PKEY_ASN1_METHOD **ameth, const char *pemstr,
                                     const char *info)
{
    if (!register_ameth_kvt(nid, ameth, pemstr, info) || *ameth == nullptr) {
        return 0;
    }
    EVP_PKEY_asn1_set_private(*ameth, decode_gost2012_private, priv_encode_pkcs11, nullptr);
    return 1;
}
