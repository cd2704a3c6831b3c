/*
 * Known-answer tests of the GOST R 34.13-2015 modes: the key, IVs, four-block plaintext and
 * results of its appendix A (A.1 Kuznyechik, A.2 Magma), in printed byte order. CBC and CFB are
 * also decrypted again with a fresh context. Each test runs once per process.
 */
#include "gost_r3413_2015_selftest.h"

#include <cstring>
#include <mutex>

#include "gost_r3413_2015.h"

namespace kvt
{
namespace r3413
{
namespace
{

/* The examples of one cipher. */
struct Examples {
    // Every field is a lowercase hex string with two digits per byte, which Bytes decodes;
    // run_test turns each one into bytes just before the setup or comparison that uses it.
    const char *key;
    const char *pt;
    const char *ecb;
    const char *ctr_iv;
    const char *ctr;
    const char *ofb_iv; /* also the CFB IV */
    const char *ofb;
    const char *cbc_iv;
    const char *cbc;
    const char *cfb;
    // run_mac computes the full n-byte MAC but compares only as many bytes as this string decodes
    // to, so a shorter printed value is checked as a prefix.
    const char *mac; /* the first bytes of the MAC that the standard prints */
};

/* kvt_selftest_vectors: GOST R 34.13-2015, A.1 (Kuznyechik) and A.2 (Magma). */
constexpr Examples kKuznechik = {"8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
                                 "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
                                 "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011",
                                 "7f679d90bebc24305a468d42b9d4edcdb429912c6e0032f9285452d76718d08b"
                                 "f0ca33549d247ceef3f5a5313bd4b157d0b09ccde830b9eb3a02c4c5aa8ada98",
                                 "1234567890abcef0",
                                 "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
                                 "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73",
                                 "1234567890abcef0a1b2c3d4e5f0011223344556677889901213141516171819",
                                 "81800a59b1842b24ff1f795e897abd95ed5b47a7048cfab48fb521369d9326bf"
                                 "66a257ac3ca0b8b1c80fe7fc10288a13203ebbc066138660a0292243f6903150",
                                 "1234567890abcef0a1b2c3d4e5f0011223344556677889901213141516171819",
                                 "689972d4a085fa4d90e52e3d6d7dcc272826e661b478eca6af1e8e448d5ea5ac"
                                 "fe7babf1e91999e85640e8b0f49d90d0167688065a895c631a2d9a1560b63970",
                                 "81800a59b1842b24ff1f795e897abd95ed5b47a7048cfab48fb521369d9326bf"
                                 "79f2a8eb5cc68d38842d264e97a238b54ffebecd4e922de6c75bd9dd44fbf4d1",
                                 "336f4d296059fbe3"};

// The fields are in the same order as in kKuznechik. The CTR IV is the n/2-byte half of the
// starting counter. The decoded lengths of the OFB and CBC IVs become the register length m in
// run_test.
constexpr Examples kMagma = {"ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
                             "92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41",
                             "2b073f0494f372a0de70e715d3556e4811d8d9e9eacfbc1e7c68260996c67efb",
                             "12345678",
                             "4e98110c97b7b93c3e250d93d6e85d69136d868807b2dbef568eb680ab52a12d",
                             "1234567890abcdef234567890abcdef1",
                             "db37e0e266903c830d46644c1f9a089ca0f83062430e327ec824efb8bd4fdb05",
                             "1234567890abcdef234567890abcdef134567890abcdef12",
                             "96d1b05eea683919aff76129abb937b95058b4a1c4bc001920b78b1a7cd7e667",
                             "db37e0e266903c830d46644c1f9a089c24bdd2035315d38bbcc0321421075505",
                             "154e72102030c5bb"};

// This bounds every decoded string and the output buffer in run: four Kuznyechik blocks of 16
// bytes are 64 bytes, the longest data here.
constexpr size_t kMaxData = 64;

/* A decoded hex string (at most kMaxData bytes). */
struct Bytes {
    uint8_t data[kMaxData];
    size_t len;

    // len is half the digit count, so an odd trailing digit is dropped; for "3a" the loop stores
    // nibble('3') << 4 | nibble('a') = 0x30 | 0x0a = 0x3a.
    explicit Bytes(const char *hex) : data{}, len(strlen(hex) / 2)
    {
        for (size_t i = 0; i < len; ++i) {
            data[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
        }
    }
    // The key is decoded into these objects too, so they are wiped on every exit path, as the
    // contexts are.
    ~Bytes() { kvt_wipe(data, sizeof data); }

    // Only '0'-'9' and 'a'-'f' map correctly; for example, 'c' gives 'c' - 'a' + 10 = 12.
    static unsigned nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
};

/* Sets a context up, runs one update over in and compares the output with expect. */
template <class Ctx, class Setup, class Update>
bool run(Setup setup, Update update, const Bytes &in, const Bytes &expect)
{
    // Left unset here; the header states that setup zeroes the context before filling it.
    Ctx ctx;
    uint8_t out[kMaxData];
    // The && chain stops at the first failure: update runs only on a context that setup accepted,
    // and out is compared only after update succeeded. Only expect.len bytes of out are compared.
    const bool ok = setup(&ctx) == KVT_OK && update(&ctx, in.data, out, in.len) == KVT_OK &&
                    memcmp(out, expect.data, expect.len) == 0;
    // Wiped whether the test passed or not: the context holds the key and its schedule.
    kvt_wipe(&ctx, sizeof ctx);
    kvt_wipe(out, sizeof out);
    return ok;
}

/* Encrypts the example, and with both_ways decrypts the result again with a fresh context. */
template <class Ctx, class Setup, class Update>
bool run_both(Setup setup, Update update, const Bytes &pt, const Bytes &ct, bool both_ways)
{
    // These lambdas fix the direction, so run sees a setup that takes only the context; setup
    // itself is captured by reference and called inside run.
    const auto enc = [&](Ctx *ctx) { return setup(ctx, 1); };
    const auto dec = [&](Ctx *ctx) { return setup(ctx, 0); };
    // Decryption is tried only after encryption matched, with the roles of input and expected
    // output swapped. ECB, CTR and OFB pass false and are checked one way only.
    return run<Ctx>(enc, update, pt, ct) && (!both_ways || run<Ctx>(dec, update, ct, pt));
}

template <class Ctx, class Setup, class Update, class Final>
bool run_mac(Setup setup, Update update, Final final, const Examples &e, size_t n)
{
    const Bytes key(e.key);
    const Bytes pt(e.pt);
    const Bytes want(e.mac);
    Ctx ctx;
    // Sixteen bytes is the larger block, Kuznyechik's n, so the buffer fits the s = n MAC of
    // either cipher.
    uint8_t mac[16];
    // s is set to n, which the header allows as the largest MAC length.
    const bool ok = setup(&ctx, key.data, n) == KVT_OK && update(&ctx, pt.data, pt.len) == KVT_OK &&
                    final(&ctx, mac) == KVT_OK && memcmp(mac, want.data, want.len) == 0;
    kvt_wipe(&ctx, sizeof ctx);
    kvt_wipe(mac, sizeof mac);
    return ok;
}

bool run_test(SelfTest which)
{
    // This relies on the enumerator order: every Kuznyechik test is declared up to and including
    // KuznechikMac, and every Magma test after it.
    const bool kuz = which <= SelfTest::KuznechikMac;
    const Examples &e = kuz ? kKuznechik : kMagma;
    const size_t n = kuz ? KVT_KUZNECHIK_BLOCK_SIZE : KVT_MAGMA_BLOCK_SIZE;
    const Bytes key(e.key);
    const Bytes pt(e.pt);
    const Bytes ctr_iv(e.ctr_iv);
    const Bytes ofb_iv(e.ofb_iv);
    const Bytes cbc_iv(e.cbc_iv);
    // The lambdas below capture k and the IV objects by reference. This holds because run_both
    // returns before these locals go out of scope.
    const uint8_t *k = key.data;
    switch (which) {
    case SelfTest::KuznechikEcb:
        return run_both<KVT_KUZNECHIK_ECB_CTX>(
            [&](KVT_KUZNECHIK_ECB_CTX *c, int enc) { return kvt_kuznechik_ecb_setup(c, enc, k); },
            kvt_kuznechik_ecb_update, pt, Bytes(e.ecb), false);
    case SelfTest::KuznechikCbc:
        return run_both<KVT_KUZNECHIK_CBC_CTX>(
            [&](KVT_KUZNECHIK_CBC_CTX *c, int enc) {
                return kvt_kuznechik_cbc_setup(c, enc, k, cbc_iv.data, cbc_iv.len);
            },
            kvt_kuznechik_cbc_update, pt, Bytes(e.cbc), true);
    case SelfTest::KuznechikCtr:
        return run_both<KVT_KUZNECHIK_CTR_CTX>(
            [&](KVT_KUZNECHIK_CTR_CTX *c, int enc) {
                // With s = n, each gamma portion is a whole block. The IV is passed without a
                // length, because setup reads n/2 bytes.
                return kvt_kuznechik_ctr_setup(c, enc, k, n, ctr_iv.data);
            },
            kvt_kuznechik_ctr_update, pt, Bytes(e.ctr), false);
    case SelfTest::KuznechikOfb:
        return run_both<KVT_KUZNECHIK_OFB_CTX>(
            [&](KVT_KUZNECHIK_OFB_CTX *c, int enc) {
                // s = n, and m is the decoded IV length, so the register length comes from the
                // example itself.
                return kvt_kuznechik_ofb_setup(c, enc, k, n, ofb_iv.data, ofb_iv.len);
            },
            kvt_kuznechik_ofb_update, pt, Bytes(e.ofb), false);
    case SelfTest::KuznechikCfb:
        return run_both<KVT_KUZNECHIK_CFB_CTX>(
            [&](KVT_KUZNECHIK_CFB_CTX *c, int enc) {
                // CFB takes the OFB IV, as the Examples field states.
                return kvt_kuznechik_cfb_setup(c, enc, k, n, ofb_iv.data, ofb_iv.len);
            },
            kvt_kuznechik_cfb_update, pt, Bytes(e.cfb), true);
    case SelfTest::KuznechikMac:
        return run_mac<KVT_KUZNECHIK_MAC_CTX>(kvt_kuznechik_mac_setup, kvt_kuznechik_mac_update,
                                              kvt_kuznechik_mac_final, e, n);
    case SelfTest::MagmaEcb:
        return run_both<KVT_MAGMA_ECB_CTX>(
            [&](KVT_MAGMA_ECB_CTX *c, int enc) { return kvt_magma_ecb_setup(c, enc, k); },
            kvt_magma_ecb_update, pt, Bytes(e.ecb), false);
    case SelfTest::MagmaCbc:
        return run_both<KVT_MAGMA_CBC_CTX>(
            [&](KVT_MAGMA_CBC_CTX *c, int enc) {
                return kvt_magma_cbc_setup(c, enc, k, cbc_iv.data, cbc_iv.len);
            },
            kvt_magma_cbc_update, pt, Bytes(e.cbc), true);
    case SelfTest::MagmaCtr:
        return run_both<KVT_MAGMA_CTR_CTX>(
            [&](KVT_MAGMA_CTR_CTX *c, int enc) { return kvt_magma_ctr_setup(c, enc, k, n, ctr_iv.data); },
            kvt_magma_ctr_update, pt, Bytes(e.ctr), false);
    case SelfTest::MagmaOfb:
        return run_both<KVT_MAGMA_OFB_CTX>(
            [&](KVT_MAGMA_OFB_CTX *c, int enc) {
                return kvt_magma_ofb_setup(c, enc, k, n, ofb_iv.data, ofb_iv.len);
            },
            kvt_magma_ofb_update, pt, Bytes(e.ofb), false);
    case SelfTest::MagmaCfb:
        return run_both<KVT_MAGMA_CFB_CTX>(
            [&](KVT_MAGMA_CFB_CTX *c, int enc) {
                return kvt_magma_cfb_setup(c, enc, k, n, ofb_iv.data, ofb_iv.len);
            },
            kvt_magma_cfb_update, pt, Bytes(e.cfb), true);
    case SelfTest::MagmaMac:
        return run_mac<KVT_MAGMA_MAC_CTX>(kvt_magma_mac_setup, kvt_magma_mac_update, kvt_magma_mac_final, e,
                                          n);
    }
    // Reached only for a value outside the enumerators, which counts as a failure.
    return false;
}

// The number of tests, valid only while MagmaMac stays the last enumerator.
constexpr size_t kTests = static_cast<size_t>(SelfTest::MagmaMac) + 1;

} // namespace

bool selftest_passed(SelfTest which)
{
    // Each test has its own flag, so a slow test of one mode does not hold up callers of another.
    static std::once_flag once[kTests];
    static bool passed[kTests];
    const size_t i = static_cast<size_t>(which);
    // call_once blocks concurrent callers of the same test until the first run finishes, so none
    // reads passed[i] before it is written.
    std::call_once(once[i], [i, which] { passed[i] = run_test(which); });
    // The same result is returned for the rest of the process, matching the header's statement
    // that the result cannot change.
    return passed[i];
}

} // namespace r3413
} // namespace kvt
