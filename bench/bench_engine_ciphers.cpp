// Throughput of the engine "gost" ciphers and MACs through the crypto library (EVP), each row next
// to the core's own figure for the same cipher and mode, measured the same way: the cipher rows
// stream updates through one context keyed before the timing; the MAC rows MAC each message
// from a keyed context (EVP: a copy of a keyed context; core: the context's update and final).
// Before timing, every cipher row is checked by a round trip over 4 KiB and every MAC row against
// the standard's example (GOST 28147-89 under parameter set Z, the default of both).
#include "bench_known_answers.h"
#include "bench_modes.h"
#include "bench_util.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "gost28147_89.h"
#include "gost_r3413_2015.h"
#include "engines/gost/kvt_gost28147.h"
#include "kvt_init.h"
#include "engines/gost/kvt_kuznechik.h"
#include "engines/gost/kvt_magma.h"
#include "base/kvt_ptr.h"

namespace
{

// Only the first eleven of its 32 bytes are listed; the language zero-fills the other 21. The core
// rows and the EVP rows are all timed under this same key, so each pair compares like with like.
const uint8_t kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 1, 2, 3};
// It holds 16 bytes, with the last five zero-filled. The Kuznyechik rows pass 16 as their lengths
// and the Magma rows pass 8.
const uint8_t kIv[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0, 4, 5, 6};

// Whether 4 KiB encrypted and decrypted through EVP (padding off) under kKey and kIv come back,
// changed in between.
bool evp_round_trip(const EVP_CIPHER *cipher)
{
    // mid and back get 32 bytes more than the input, so Update and Final have room to write past
    // 4096 bytes.
    std::vector<uint8_t> in(4096), mid(in.size() + 32), back(in.size() + 32);
    for (size_t i = 0; i < in.size(); ++i) {
        // Byte i is (7i + 1) mod 256; for example, i = 37 gives 260, which becomes 4. This makes
        // the input vary, so a wrong offset or a dropped block changes the comparison.
        in[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // Each direction gets a fresh context keyed with kKey and kIv, so decryption starts from the
    // same IV state that encryption did.
    const auto run = [cipher](int enc, const uint8_t *from, size_t len, uint8_t *to) {
        const kvt_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
        int n = 0;
        int tail = 0;
        const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kKey, kIv, enc) == 1 &&
                        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                        EVP_CipherUpdate(ctx.get(), to, &n, from, static_cast<int>(len)) == 1 &&
                        EVP_CipherFinal_ex(ctx.get(), to + n, &tail) == 1;
        // Any failed step gives 0, which never equals 4096, so the check fails rather than
        // comparing buffers that were never written.
        return ok ? static_cast<size_t>(n + tail) : size_t{0};
    };
    const size_t m = run(1, in.data(), in.size(), mid.data());
    const size_t b = run(0, mid.data(), m, back.data());
    // The ciphertext must differ from the input, so a cipher that passes data through unchanged
    // fails, and decryption must restore all 4096 bytes.
    return m == in.size() && b == in.size() && !std::equal(in.begin(), in.end(), mid.begin()) &&
           std::equal(in.begin(), in.end(), back.begin());
}

void evp_cipher_row(const std::string &name, const EVP_CIPHER *cipher, int enc)
{
    bench::check(cipher != nullptr && evp_round_trip(cipher), "EVP " + name + " round trip");
    const kvt_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The context is keyed once, outside the timed lambda, so key setup is not timed. Each timed
    // call continues the same stream from where the last one stopped, rather than starting again
    // at kIv.
    EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kKey, kIv, enc);
    EVP_CIPHER_CTX *c = ctx.get();
    bench::throughput("EVP " + name, [c](const uint8_t *in, uint8_t *out, size_t len) {
        int n = 0;
        EVP_CipherUpdate(c, out, &n, in, static_cast<int>(len));
    });
}

// The MAC md keyed by control: checked against the known answer (the first bytes of its output),
// then timed under kKey.
void evp_mac_row(const std::string &name, const EVP_MD *md, const char *vector_key, const char *vector_msg,
                 const char *vector_mac)
{
    // key is not const because EVP_MD_CTX_ctrl takes a non-const data pointer.
    std::vector<uint8_t> key = bench::unhex(vector_key);
    const std::vector<uint8_t> msg = bench::unhex(vector_msg);
    const std::string expected = vector_mac;
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    const kvt_ptr<EVP_MD_CTX> check(EVP_MD_CTX_new());
    // The chain stops at the first failing step, so a missing md or a rejected key never reaches
    // the comparison.
    bench::check(
        md != nullptr && check && EVP_DigestInit_ex(check.get(), md, nullptr) == 1 &&
            EVP_MD_CTX_ctrl(check.get(), KVT_CTRL_SET_KEY, static_cast<int>(key.size()), key.data()) > 0 &&
            EVP_DigestUpdate(check.get(), msg.data(), msg.size()) == 1 &&
            EVP_DigestFinal_ex(check.get(), mac, &mac_len) == 1 &&
            bench::hex(mac, mac_len).compare(0, expected.size(), expected) == 0,
        "EVP " + name + " of the known answer");

    const kvt_ptr<EVP_MD_CTX> keyed(EVP_MD_CTX_new());
    const kvt_ptr<EVP_MD_CTX> work(EVP_MD_CTX_new());
    EVP_DigestInit_ex(keyed.get(), md, nullptr);
    // const_cast is needed because ctrl takes a non-const pointer; 32 is the size of kKey.
    EVP_MD_CTX_ctrl(keyed.get(), KVT_CTRL_SET_KEY, 32, const_cast<uint8_t *>(kKey));
    EVP_MD_CTX *k = keyed.get();
    EVP_MD_CTX *w = work.get();
    bench::throughput("EVP " + name, [k, w](const uint8_t *in, uint8_t *out, size_t len) {
        // Copying the keyed template before each message restores the state right after keying, so
        // every call MACs one whole message without running the key control again. The copy counts
        // in the timed cost.
        EVP_MD_CTX_copy_ex(w, k);
        EVP_DigestUpdate(w, in, len);
        EVP_DigestFinal_ex(w, out, nullptr);
    });
}

// One GOST 28147-89 operation of the core (parameter set Z) over len bytes; 0 for success.
int core_gost89(GOST28147_89_CTX *ctx, const uint8_t *in, uint8_t *out, size_t len)
{
    // The length is passed as 32 bits, and the input needs const_cast because KVT_BUFFER holds a
    // non-const pointer. The direction is fixed at Init, so this one call serves both directions.
    const KVT_BUFFER ib{static_cast<uint32_t>(len), const_cast<uint8_t *>(in)};
    KVT_BUFFER ob{static_cast<uint32_t>(len), out};
    return GOST28147_89_Update(ctx, &ib, &ob);
}

void core_gost89_row(const std::string &name, int mode, int enc)
{
    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    // The counter mode undoes itself; the others by the other direction.
    const auto init = [z, mode](GOST28147_89_CTX *c, int e) {
        return GOST28147_89_Init(c, mode == GOST28147_89_MODE_CNT ? 1 : e, z->tz, mode, z->key_meshing, kIv,
                                 kKey);
    };
    // The round trip uses the same init as the timed context, so in counter mode both of its
    // passes run with 1.
    bench::check(bench::mode_round_trip<GOST28147_89_CTX>(init, core_gost89), "core " + name + " round trip");
    GOST28147_89_CTX ctx;
    // The context is keyed once, before timing, so each timed call continues one stream.
    init(&ctx, enc);
    bench::throughput("core " + name, [&ctx](const uint8_t *in, uint8_t *out, size_t len) {
        core_gost89(&ctx, in, out, len);
    });
    // This clears the keyed context from the stack once timing is over.
    kvt_wipe(&ctx, sizeof ctx);
}

void core_gost89_mac_row()
{
    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    // Each call is a whole MAC: Init with no IV, Update with no output buffer, then Final. rc
    // keeps the first non-zero code and skips the steps after it.
    const auto mac = [z](const uint8_t *key, const uint8_t *in, size_t len, uint8_t *out) {
        GOST28147_89_CTX ctx;
        int rc = GOST28147_89_Init(&ctx, 1, z->tz, GOST28147_89_MODE_MAC, z->key_meshing, nullptr, key);
        const KVT_BUFFER ib{static_cast<uint32_t>(len), const_cast<uint8_t *>(in)};
        rc = rc != 0 ? rc : GOST28147_89_Update(&ctx, &ib, nullptr);
        rc = rc != 0 ? rc : GOST28147_89_Final(&ctx);
        // The first four bytes of ctx.mac are copied even when rc is non-zero; the caller decides
        // by rc.
        memcpy(out, ctx.mac, 4);
        return rc;
    };
    const std::vector<uint8_t> key = bench::unhex(bench::known::kGost89MacKey);
    const std::vector<uint8_t> msg = bench::unhex(bench::known::kGost89MacMsg);
    uint8_t known[4];
    bench::check(mac(key.data(), msg.data(), msg.size(), known) == 0 &&
                     bench::hex(known, sizeof known) == bench::known::kGost89MacZ,
                 "core gost-mac of the known answer");
    // Each timed message here also pays for Init, unlike core_mac_row, which keys once before
    // timing.
    bench::throughput("core gost-mac",
                      [&mac](const uint8_t *in, uint8_t *out, size_t len) { mac(kKey, in, len, out); });
}

// A core mode context keyed by init(ctx, enc), checked by a round trip and streamed through
// update.
template <class Ctx, class Init, class Update>
void core_row(const std::string &name, int enc, Init init, Update update)
{
    // The round trip runs on its own contexts, using the same init and update as the timed row.
    bench::check(bench::mode_round_trip<Ctx>(init, update), "core " + name + " round trip");
    Ctx ctx;
    // This is keyed once, before timing, so each timed call continues the stream of the call
    // before it.
    init(&ctx, enc);
    bench::throughput("core " + name,
                      [&](const uint8_t *in, uint8_t *out, size_t len) { update(&ctx, in, out, len); });
    // This clears the keyed context, including its key material, from the stack.
    kvt_wipe(&ctx, sizeof ctx);
}

// A core MAC context keyed by init(ctx, key), checked against the known answer and timed under
// kKey.
template <class Ctx, class Init, class Update, class Final>
void core_mac_row(const std::string &name, Init init, Update update, Final final, const char *vector_key,
                  const char *vector_msg, const char *vector_mac)
{
    // mac_known_answer receives the vector's key in hex, while the timed context below is keyed
    // with kKey.
    bench::check(bench::mac_known_answer<Ctx>(init, update, final, vector_key, vector_msg, vector_mac),
                 "core " + name + " of the known answer");
    Ctx ctx;
    // Every timed message runs update and then final on this one context, with no copy or re-init
    // between messages.
    init(&ctx, kKey);
    bench::throughput("core " + name, [&](const uint8_t *in, uint8_t *out, size_t len) {
        update(&ctx, in, len);
        final(&ctx, out);
    });
    kvt_wipe(&ctx, sizeof ctx);
}

} // namespace

// Each core row runs just before its EVP counterpart under the same name, so the report lists them
// in pairs.
BENCH_SECTION(engine_gost_ciphers, "engine gost: ciphers and MACs through EVP, next to the core")
{
    namespace k = bench::known;
    // This runs before any row asks for an EVP cipher or digest.
    kvt_OPENSSL_add_all_algorithms_noconf();

    // The GOST 28147-89 rows are timed encrypting only (enc 1), in four modes, with the MAC pair
    // after them.
    core_gost89_row("gost89 (CFB)", GOST28147_89_MODE_CFB, 1);
    evp_cipher_row("gost89 (CFB)", kvt_cipher_gost89(), 1);
    core_gost89_row("gost89-cnt", GOST28147_89_MODE_CNT, 1);
    evp_cipher_row("gost89-cnt", kvt_cipher_gost89_cnt(), 1);
    core_gost89_row("gost89-cbc", GOST28147_89_MODE_CBC, 1);
    evp_cipher_row("gost89-cbc", kvt_cipher_gost89_cbc(), 1);
    core_gost89_row("gost89-ecb", GOST28147_89_MODE_ECB, 1);
    evp_cipher_row("gost89-ecb", kvt_cipher_gost89_ecb(), 1);
    core_gost89_mac_row();
    evp_mac_row("gost-mac", kvt_imit_gost89(), k::kGost89MacKey, k::kGost89MacMsg, k::kGost89MacZ);

    // ECB, CBC and CFB are timed in both directions, and " encrypt" or " decrypt" is added to both
    // names of each pair.
    for (int enc : {1, 0}) {
        const std::string dir = enc != 0 ? " encrypt" : " decrypt";
        core_row<KVT_KUZNECHIK_ECB_CTX>(
            "kuznechik-ecb" + dir, enc,
            [](KVT_KUZNECHIK_ECB_CTX *c, int e) { return kvt_kuznechik_ecb_init(c, e, kKey); },
            kvt_kuznechik_ecb_update);
        evp_cipher_row("kuznechik-ecb" + dir, kvt_cipher_kuznechik_ecb(), enc);
        core_row<KVT_KUZNECHIK_CBC_CTX>(
            "kuznechik-cbc" + dir, enc,
            [](KVT_KUZNECHIK_CBC_CTX *c, int e) { return kvt_kuznechik_cbc_init(c, e, kKey, kIv, 16); },
            kvt_kuznechik_cbc_update);
        evp_cipher_row("kuznechik-cbc" + dir, kvt_cipher_kuznechik_cbc(), enc);
        core_row<KVT_KUZNECHIK_CFB_CTX>(
            "kuznechik-cfb" + dir, enc,
            [](KVT_KUZNECHIK_CFB_CTX *c, int e) { return kvt_kuznechik_cfb_init(c, e, kKey, 16, kIv, 16); },
            kvt_kuznechik_cfb_update);
        evp_cipher_row("kuznechik-cfb" + dir, kvt_cipher_kuznechik_cfb(), enc);
    }
    // CTR and OFB are timed only with enc 1; in these keystream modes both directions XOR the same
    // keystream.
    core_row<KVT_KUZNECHIK_CTR_CTX>(
        "kuznechik-ctr", 1,
        [](KVT_KUZNECHIK_CTR_CTX *c, int e) { return kvt_kuznechik_ctr_init(c, e, kKey, 16, kIv); },
        kvt_kuznechik_ctr_update);
    evp_cipher_row("kuznechik-ctr", kvt_cipher_kuznechik_ctr(), 1);
    core_row<KVT_KUZNECHIK_OFB_CTX>(
        "kuznechik-ofb", 1,
        [](KVT_KUZNECHIK_OFB_CTX *c, int e) { return kvt_kuznechik_ofb_init(c, e, kKey, 16, kIv, 16); },
        kvt_kuznechik_ofb_update);
    evp_cipher_row("kuznechik-ofb", kvt_cipher_kuznechik_ofb(), 1);
    // The core MAC is initialised with 8. The EVP row below checks only the leading digits of its
    // output against the same known answer.
    core_mac_row<KVT_KUZNECHIK_MAC_CTX>(
        "kuznechik-mac",
        [](KVT_KUZNECHIK_MAC_CTX *c, const uint8_t *key) { return kvt_kuznechik_mac_init(c, key, 8); },
        kvt_kuznechik_mac_update, kvt_kuznechik_mac_final, k::kKuznyechikKey, k::kKuznyechikMacMsg,
        k::kKuznyechikMac);
    evp_mac_row("kuznechik-mac", kvt_md_kuznechik_mac(), k::kKuznyechikKey, k::kKuznyechikMacMsg,
                k::kKuznyechikMac);

    for (int enc : {1, 0}) {
        const std::string dir = enc != 0 ? " encrypt" : " decrypt";
        // This follows the Kuznyechik block with Magma contexts, passing 8 where those rows pass
        // 16.
        core_row<KVT_MAGMA_ECB_CTX>(
            "magma-ecb" + dir, enc,
            [](KVT_MAGMA_ECB_CTX *c, int e) { return kvt_magma_ecb_init(c, e, kKey); }, kvt_magma_ecb_update);
        evp_cipher_row("magma-ecb" + dir, kvt_cipher_magma_ecb(), enc);
        core_row<KVT_MAGMA_CBC_CTX>(
            "magma-cbc" + dir, enc,
            [](KVT_MAGMA_CBC_CTX *c, int e) { return kvt_magma_cbc_init(c, e, kKey, kIv, 8); },
            kvt_magma_cbc_update);
        evp_cipher_row("magma-cbc" + dir, kvt_cipher_magma_cbc(), enc);
        core_row<KVT_MAGMA_CFB_CTX>(
            "magma-cfb" + dir, enc,
            [](KVT_MAGMA_CFB_CTX *c, int e) { return kvt_magma_cfb_init(c, e, kKey, 8, kIv, 8); },
            kvt_magma_cfb_update);
        evp_cipher_row("magma-cfb" + dir, kvt_cipher_magma_cfb(), enc);
    }
    core_row<KVT_MAGMA_CTR_CTX>(
        "magma-ctr", 1, [](KVT_MAGMA_CTR_CTX *c, int e) { return kvt_magma_ctr_init(c, e, kKey, 8, kIv); },
        kvt_magma_ctr_update);
    evp_cipher_row("magma-ctr", kvt_cipher_magma_ctr(), 1);
    core_row<KVT_MAGMA_OFB_CTX>(
        "magma-ofb", 1, [](KVT_MAGMA_OFB_CTX *c, int e) { return kvt_magma_ofb_init(c, e, kKey, 8, kIv, 8); },
        kvt_magma_ofb_update);
    evp_cipher_row("magma-ofb", kvt_cipher_magma_ofb(), 1);
    // The core Magma MAC is initialised with 4 and is checked against the same vectors as the EVP
    // row after it.
    core_mac_row<KVT_MAGMA_MAC_CTX>(
        "magma-mac", [](KVT_MAGMA_MAC_CTX *c, const uint8_t *key) { return kvt_magma_mac_init(c, key, 4); },
        kvt_magma_mac_update, kvt_magma_mac_final, k::kMagmaKey, k::kMagmaMacMsg, k::kMagmaMac);
    evp_mac_row("magma-mac", kvt_md_magma_mac(), k::kMagmaKey, k::kMagmaMacMsg, k::kMagmaMac);
}
