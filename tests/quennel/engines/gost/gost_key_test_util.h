// Helpers of the GOST key tests: owners of library objects, key generation by "paramset", the
// public half of a key, and signing and verification of a message through EVP.
#ifndef VELUMARK_TESTS_GOST_KEY_TEST_UTIL_H
#define VELUMARK_TESTS_GOST_KEY_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "engines/gost/kvt_gost3410_2012_common.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace gost_test
{

using KeyPtr = kvt_ptr<EVP_PKEY>;
using CtxPtr = kvt_ptr<EVP_PKEY_CTX>;
using MdCtxPtr = kvt_ptr<EVP_MD_CTX>;
using BioPtr = kvt_ptr<BIO>;

// Generates a key of the type with a "paramset" text (empty: the engine's default); null on failure.
inline KeyPtr generate(int type, const std::string &paramset)
{
    CtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        (!paramset.empty() && EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset.c_str()) <= 0)) {
        return nullptr;
    }
    EVP_PKEY *key = nullptr;
    return EVP_PKEY_keygen(ctx.get(), &key) > 0 ? KeyPtr(key) : nullptr;
}

// The public half of a key, through its DER SubjectPublicKeyInfo.
inline KeyPtr public_copy(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    const unsigned char *p = der;
    KeyPtr pub(len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr);
    OPENSSL_free(der);
    return pub;
}

// The NID of an AlgorithmIdentifier's algorithm.
inline int algor_nid(const X509_ALGOR *alg)
{
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return OBJ_obj2nid(obj);
}

// The digest that goes with a key type.
inline const EVP_MD *md_of(int type)
{
    return EVP_get_digestbynid(kvt_gost2012_default_digest_nid(type));
}

// The signature of msg (empty on failure).
inline vtest::Bytes sign(EVP_PKEY *key, const EVP_MD *md, const vtest::Bytes &msg)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) <= 0) {
        return {};
    }
    vtest::Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) <= 0) {
        return {};
    }
    sig.resize(len);
    return sig;
}

// 1 when sig verifies, 0 when it does not, -1 when verification cannot start.
inline int verify(EVP_PKEY *key, const EVP_MD *md, const vtest::Bytes &msg, const vtest::Bytes &sig)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) <= 0) {
        return -1;
    }
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

} // namespace gost_test

#endif
