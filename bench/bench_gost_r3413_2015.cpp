// Throughput of the GOST R 34.13-2015 modes and MACs over Kuznyechik and Magma: each row streams
// updates through one context set up before the timing. Before timing, each mode is checked by a
// round trip over 4 KiB, each MAC against the standard's example.
#include "bench_known_answers.h"
#include "bench_modes.h"
#include "bench_util.h"

#include <string>

#include "gost_r3413_2015.h"

namespace
{

// A single key is used for every mode row and for timing both MACs. Only its first eight bytes are
// set and the rest stay zero.
const uint8_t kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Kuznyechik rows take 16 bytes of this buffer (one block) and Magma rows take 8.
const uint8_t kIv[32] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};

// Checks the mode by a round trip, then sets a context up with init(ctx, encrypt) and reports
// update(ctx, in, out, len) as name.
template <class Ctx, class Init, class Update>
void mode_row(const std::string &name, int encrypt, Init init, Update update)
{
    // The round trip goes through bench::mode_round_trip with the same init and update. The row is
    // reported even if the check fails, because check does not stop this function.
    bench::check(bench::mode_round_trip<Ctx>(init, update), name + " round trip");
    // One context is set up before the timing in the requested direction, and every timed call
    // goes through it. Each call therefore continues from the state the previous call left.
    Ctx ctx;
    init(&ctx, encrypt);
    // ctx is captured by reference. It is live for the whole throughput call and is wiped only
    // after that call returns.
    bench::throughput(name, [&](const uint8_t *in, uint8_t *out, size_t len) { update(&ctx, in, out, len); });
    // Clears the key material held in the context before it goes out of scope.
    kvt_wipe(&ctx, sizeof ctx);
}

// Checks the MAC (init(ctx, key)) against the known answer, then times it under kKey.
template <class Ctx, class Init, class Update, class Final>
void mac_row(const std::string &name, Init init, Update update, Final final, const char *vector_key,
             const char *vector_msg, const char *vector_mac)
{
    // The check uses the example's own key and message from the hex strings. The timing below uses
    // kKey instead.
    bench::check(bench::mac_known_answer<Ctx>(init, update, final, vector_key, vector_msg, vector_mac),
                 name + " of the standard's example");
    Ctx ctx;
    // init takes only the key pointer; the MAC length is fixed inside each section's lambda.
    init(&ctx, kKey);
    bench::throughput(name, [&](const uint8_t *in, uint8_t *out, size_t len) {
        // Each timed call is one update followed by final, so the figure includes one finalisation
        // per buffer, and out receives the MAC.
        update(&ctx, in, len);
        final(&ctx, out);
    });
    kvt_wipe(&ctx, sizeof ctx);
}

} // namespace

// Kuznyechik uses 16-byte blocks, so every IV and segment length passed here is 16.
BENCH_SECTION(kuznechik_modes, "Kuznyechik modes (GOST R 34.13-2015)")
{
    // ECB, CBC and CFB are timed in each direction, encryption first (enc = 1) and then decryption
    // (enc = 0).
    for (int enc : {1, 0}) {
        const std::string dir = enc != 0 ? " encrypt" : " decrypt";
        // Each lambda adapts that mode's init to the (ctx, encrypt) form that mode_row calls.
        mode_row<KVT_KUZNECHIK_ECB_CTX>(
            "Kuznyechik ECB" + dir, enc,
            [](KVT_KUZNECHIK_ECB_CTX *c, int e) { return kvt_kuznechik_ecb_init(c, e, kKey); },
            kvt_kuznechik_ecb_update);
        mode_row<KVT_KUZNECHIK_CBC_CTX>(
            "Kuznyechik CBC" + dir, enc,
            [](KVT_KUZNECHIK_CBC_CTX *c, int e) { return kvt_kuznechik_cbc_init(c, e, kKey, kIv, 16); },
            kvt_kuznechik_cbc_update);
        mode_row<KVT_KUZNECHIK_CFB_CTX>(
            "Kuznyechik CFB" + dir, enc,
            [](KVT_KUZNECHIK_CFB_CTX *c, int e) { return kvt_kuznechik_cfb_init(c, e, kKey, 16, kIv, 16); },
            kvt_kuznechik_cfb_update);
    }
    // CTR and OFB are timed only with encrypt = 1, since both modes apply the same keystream in
    // either direction.
    mode_row<KVT_KUZNECHIK_CTR_CTX>(
        "Kuznyechik CTR", 1,
        [](KVT_KUZNECHIK_CTR_CTX *c, int e) { return kvt_kuznechik_ctr_init(c, e, kKey, 16, kIv); },
        kvt_kuznechik_ctr_update);
    mode_row<KVT_KUZNECHIK_OFB_CTX>(
        "Kuznyechik OFB", 1,
        [](KVT_KUZNECHIK_OFB_CTX *c, int e) { return kvt_kuznechik_ofb_init(c, e, kKey, 16, kIv, 16); },
        kvt_kuznechik_ofb_update);
    // The 8 passed to init matches kKuznyechikMac: 16 hex digits, which is 8 bytes or 64 bits.
    mac_row<KVT_KUZNECHIK_MAC_CTX>(
        "Kuznyechik MAC",
        [](KVT_KUZNECHIK_MAC_CTX *c, const uint8_t *key) { return kvt_kuznechik_mac_init(c, key, 8); },
        kvt_kuznechik_mac_update, kvt_kuznechik_mac_final, bench::known::kKuznyechikKey,
        bench::known::kKuznyechikMacMsg, bench::known::kKuznyechikMac);
}

// Magma uses 8-byte blocks, so the IV and segment lengths here are 8.
BENCH_SECTION(magma_modes, "Magma modes (GOST R 34.13-2015)")
{
    for (int enc : {1, 0}) {
        const std::string dir = enc != 0 ? " encrypt" : " decrypt";
        mode_row<KVT_MAGMA_ECB_CTX>(
            "Magma ECB" + dir, enc,
            [](KVT_MAGMA_ECB_CTX *c, int e) { return kvt_magma_ecb_init(c, e, kKey); }, kvt_magma_ecb_update);
        mode_row<KVT_MAGMA_CBC_CTX>(
            "Magma CBC" + dir, enc,
            [](KVT_MAGMA_CBC_CTX *c, int e) { return kvt_magma_cbc_init(c, e, kKey, kIv, 8); },
            kvt_magma_cbc_update);
        mode_row<KVT_MAGMA_CFB_CTX>(
            "Magma CFB" + dir, enc,
            [](KVT_MAGMA_CFB_CTX *c, int e) { return kvt_magma_cfb_init(c, e, kKey, 8, kIv, 8); },
            kvt_magma_cfb_update);
    }
    mode_row<KVT_MAGMA_CTR_CTX>(
        "Magma CTR", 1, [](KVT_MAGMA_CTR_CTX *c, int e) { return kvt_magma_ctr_init(c, e, kKey, 8, kIv); },
        kvt_magma_ctr_update);
    mode_row<KVT_MAGMA_OFB_CTX>(
        "Magma OFB", 1, [](KVT_MAGMA_OFB_CTX *c, int e) { return kvt_magma_ofb_init(c, e, kKey, 8, kIv, 8); },
        kvt_magma_ofb_update);
    // The MAC length of 4 matches kMagmaMac: 8 hex digits, which is 4 bytes or 32 bits.
    mac_row<KVT_MAGMA_MAC_CTX>(
        "Magma MAC", [](KVT_MAGMA_MAC_CTX *c, const uint8_t *key) { return kvt_magma_mac_init(c, key, 4); },
        kvt_magma_mac_update, kvt_magma_mac_final, bench::known::kMagmaKey, bench::known::kMagmaMacMsg,
        bench::known::kMagmaMac);
}
