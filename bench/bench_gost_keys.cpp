// GOST R 34.10 keys of the engine "gost" through the crypto library: key generation, and signing
// and verification of a 1 KiB message with EVP_DigestSign/Verify, to compare with the core's own
// figures (the difference is the cost of the library's key and digest interfaces). Before timing, a
// signature of the message must verify and one of another message must not.
#include "bench_util.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_init.h"
#include "kvt_objects.h"

namespace
{

EVP_PKEY *generate(int type)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

} // namespace

BENCH_SECTION(gost_keys_evp, "engine gost: GOST R 34.10 keys through EVP (paramset A, 1 KiB message)")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    const std::vector<uint8_t> msg(1024, 0x5a);
    for (const int type : {KVT_NID_GOST2012_256, KVT_NID_GOST2012_512}) {
        const std::string label = type == KVT_NID_GOST2012_256 ? "256" : "512";
        const EVP_MD *md = EVP_get_digestbynid(kvt_gost2012_default_digest_nid(type));
        EVP_PKEY *key = generate(type);
        bench::check(key != nullptr && md != nullptr, "EVP keygen " + label);
        bench::report_ops("EVP keygen " + label,
                          bench::median_ops([type] { EVP_PKEY_free(generate(type)); }));
        std::vector<uint8_t> sig(128);
        size_t sig_len = 0;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        std::vector<uint8_t> other = msg;
        other[0] ^= 1;
        sig_len = sig.size();
        bench::check(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
                         EVP_DigestSign(ctx, sig.data(), &sig_len, msg.data(), msg.size()) == 1 &&
                         EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                         EVP_DigestVerify(ctx, sig.data(), sig_len, msg.data(), msg.size()) == 1 &&
                         EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                         EVP_DigestVerify(ctx, sig.data(), sig_len, other.data(), other.size()) != 1,
                     "EVP_DigestSign and EVP_DigestVerify " + label);
        bench::report_ops("EVP_DigestSign " + label, bench::median_ops([&] {
                              sig_len = sig.size();
                              EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
                              EVP_DigestSign(ctx, sig.data(), &sig_len, msg.data(), msg.size());
                          }));
        bench::report_ops("EVP_DigestVerify " + label, bench::median_ops([&] {
                              EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
                              const int ok =
                                  EVP_DigestVerify(ctx, sig.data(), sig_len, msg.data(), msg.size());
                              bench::consume(&ok, sizeof ok);
                          }));
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
}
