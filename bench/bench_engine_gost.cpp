// Throughput of the engine "gost" digests through the crypto library (EVP and HMAC), to compare
// with the core's own figures: the difference is the cost of the library's digest interface. Each
// digest is first checked against the standards' example.
#include "bench_known_answers.h"
#include "bench_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "engines/gost/kvt_gost3411_2012.h"
#include "kvt_init.h"

// Each digest passes its known-answer check before its throughput row, followed by one HMAC row.
BENCH_SECTION(engine_gost_digests, "engine gost: digests through EVP and HMAC")
{
    namespace k = bench::known;
    kvt_OPENSSL_add_all_algorithms_noconf();
    // Each row gives the report name, the EVP digest, the message in hex and the expected digest
    // in hex.
    const struct {
        const char *name;
        const EVP_MD *md;
        const char *msg;
        const char *digest;
    } digests[] = {
        {"EVP md_gost94", kvt_md_gost94(), k::kGost94Msg, k::kGost94CryptoPro},
        {"EVP md_gost12_256", kvt_md_gost12_256(), k::kStreebogM1, k::kStreebog256M1},
        {"EVP md_gost12_512", kvt_md_gost12_512(), k::kStreebogM1, k::kStreebog512M1},
    };
    for (const auto &d : digests) {
        const EVP_MD *md = d.md;
        const std::vector<uint8_t> msg = bench::unhex(d.msg);
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int digest_len = 0;
        // The whole digest is compared here, unlike the prefix comparison used for MACs.
        bench::check(md != nullptr &&
                         EVP_Digest(msg.data(), msg.size(), digest, &digest_len, md, nullptr) == 1 &&
                         bench::hex(digest, digest_len) == d.digest,
                     std::string(d.name) + " of the known answer");
        // EVP_Digest is one-shot, so each timed message also pays for creating, initialising and
        // finalising a context. The output length is not asked for.
        bench::throughput(d.name, [md](const uint8_t *in, uint8_t *out, size_t len) {
            EVP_Digest(in, len, out, nullptr, md, nullptr);
        });
    }
    const std::vector<uint8_t> vector_key = bench::unhex(k::kHmacKey);
    const std::vector<uint8_t> data = bench::unhex(k::kHmacData);
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    bench::check(HMAC(kvt_md_gost12_256(), vector_key.data(), static_cast<int>(vector_key.size()),
                      data.data(), data.size(), mac, &mac_len) != nullptr &&
                     bench::hex(mac, mac_len) == k::kHmac256,
                 "HMAC md_gost12_256 of the RFC 7836 example");
    // This 32-byte key has its first three bytes set; the language zero-fills the rest.
    const uint8_t key[32] = {1, 2, 3};
    bench::throughput("HMAC md_gost12_256", [&key](const uint8_t *in, uint8_t *out, size_t len) {
        // One-shot HMAC processes the key again for every message, so key setup counts in each
        // timed message.
        HMAC(kvt_md_gost12_256(), key, sizeof key, in, len, out, nullptr);
    });
}
