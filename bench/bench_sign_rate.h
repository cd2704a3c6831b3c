// Signatures per second of a GOST R 34.10-2012 key through EVP, shared by the benchmarks that set
// keys held outside the process against software keys.
#ifndef VELUMARK_BENCH_SIGN_RATE_H
#define VELUMARK_BENCH_SIGN_RATE_H

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "engines/gost/kvt_gost3410_2012_common.h"

namespace bench
{

// Median signatures per second of a 64-byte message with key (of key type nid) and the key
// type's default digest.
inline double sign_rate(EVP_PKEY *key, int nid)
{
    const EVP_MD *md = EVP_get_digestbynid(kvt_gost2012_default_digest_nid(nid));
    const std::vector<uint8_t> msg(64, 0x5a);
    std::vector<uint8_t> sig(128);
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
