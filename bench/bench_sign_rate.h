// Signatures per second of a GOST R 34.10-2012 key through EVP, shared by the benchmarks that set
// keys held outside the process against software keys. Before timing, a signature of the key must
// verify under its public key read back as a software key (so a key that signs with another key, or
// not at all, ends the program) and must not verify for another message.
#ifndef VELUMARK_BENCH_SIGN_RATE_H
#define VELUMARK_BENCH_SIGN_RATE_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/kvt_ptr.h"
#include "bench_util.h"
#include "engines/gost/kvt_gost3410_2012_common.h"

namespace bench
{

// Signs msg with key and the digest md into sig; false on failure.
inline bool sign_message(EVP_PKEY *key, const EVP_MD *md, const std::vector<uint8_t> &msg,
                         std::vector<uint8_t> &sig)
{
    const kvt_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
        return false;
    }
    sig.resize(len);
    return true;
}

// Whether sig verifies for msg under the public key of key, read back from its DER.
inline bool verifies(EVP_PKEY *key, const EVP_MD *md, const std::vector<uint8_t> &msg,
                     const std::vector<uint8_t> &sig)
{
    unsigned char *der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    const unsigned char *p = der;
    const kvt_ptr<EVP_PKEY> pub(n > 0 ? d2i_PUBKEY(nullptr, &p, n) : nullptr);
    OPENSSL_free(der);
    const kvt_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    return pub && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pub.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// Median signatures per second of a 64-byte message with key (of key type nid) and the key
// type's default digest; what is the key named in the check's message.
inline double sign_rate(EVP_PKEY *key, int nid, const std::string &what)
{
    const EVP_MD *md = EVP_get_digestbynid(kvt_gost2012_default_digest_nid(nid));
    const std::vector<uint8_t> msg(64, 0x5a);
    std::vector<uint8_t> other = msg;
    other[0] ^= 1;
    std::vector<uint8_t> sig(128);
    check(md != nullptr && sign_message(key, md, msg, sig) && verifies(key, md, msg, sig) &&
              !verifies(key, md, other, sig),
          what + ": a signature verifies under the key's public key");
    sig.resize(128);
    return median_ops([&] {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        size_t len = sig.size();
        EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
        EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
        EVP_MD_CTX_free(ctx);
        consume(sig.data(), len);
    });
}

} // namespace bench

#endif
