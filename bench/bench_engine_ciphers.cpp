// Throughput of the engine "gost" ciphers and MACs through the crypto library (EVP), each row next
// to the core's own figure for the same cipher and mode, measured the same way: the cipher rows
// stream updates through one context keyed before the timing; the MAC rows MAC each message
// from a keyed context (EVP: a copy of a keyed context; core: the context's update and final).
#include "bench_util.h"

#include <cstring>
#include <memory>
#include <string>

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

const uint8_t kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 1, 2, 3};
const uint8_t kIv[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0, 4, 5, 6};

void evp_cipher_row(const std::string &name, const EVP_CIPHER *cipher, int enc)
{
    const kvt_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kKey, kIv, enc);
    EVP_CIPHER_CTX *c = ctx.get();
    bench::throughput("EVP " + name, [c](const uint8_t *in, uint8_t *out, size_t len) {
        int n = 0;
        EVP_CipherUpdate(c, out, &n, in, static_cast<int>(len));
    });
}

void evp_mac_row(const std::string &name, const EVP_MD *md)
{
    const kvt_ptr<EVP_MD_CTX> keyed(EVP_MD_CTX_new());
    const kvt_ptr<EVP_MD_CTX> work(EVP_MD_CTX_new());
    EVP_DigestInit_ex(keyed.get(), md, nullptr);
    EVP_MD_CTX_ctrl(keyed.get(), KVT_CTRL_SET_KEY, 32, const_cast<uint8_t *>(kKey));
    EVP_MD_CTX *k = keyed.get();
    EVP_MD_CTX *w = work.get();
    bench::throughput("EVP " + name, [k, w](const uint8_t *in, uint8_t *out, size_t len) {
        EVP_MD_CTX_copy_ex(w, k);
        EVP_DigestUpdate(w, in, len);
        EVP_DigestFinal_ex(w, out, nullptr);
    });
}

void core_gost89_row(const std::string &name, int mode, int enc)
{
    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    GOST28147_89_CTX ctx;
    GOST28147_89_Init(&ctx, enc, z->tz, mode, z->key_meshing, kIv, kKey);
    bench::throughput("core " + name, [&ctx](const uint8_t *in, uint8_t *out, size_t len) {
        const KVT_BUFFER ib{static_cast<uint32_t>(len), const_cast<uint8_t *>(in)};
        KVT_BUFFER ob{static_cast<uint32_t>(len), out};
        GOST28147_89_Update(&ctx, &ib, &ob);
    });
    kvt_wipe(&ctx, sizeof ctx);
}

void core_gost89_mac_row()
{
    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    bench::throughput("core gost-mac", [z](const uint8_t *in, uint8_t *out, size_t len) {
        GOST28147_89_CTX ctx;
        GOST28147_89_Init(&ctx, 1, z->tz, GOST28147_89_MODE_MAC, z->key_meshing, nullptr, kKey);
        const KVT_BUFFER ib{static_cast<uint32_t>(len), const_cast<uint8_t *>(in)};
        GOST28147_89_Update(&ctx, &ib, nullptr);
        GOST28147_89_Final(&ctx);
        memcpy(out, ctx.mac, 4);
    });
}

// A core mode context keyed by init, streamed through update.
template <class Ctx, class Init, class Update>
void core_row(const std::string &name, Init init, Update update)
{
    Ctx ctx;
    init(&ctx);
    bench::throughput("core " + name,
                      [&](const uint8_t *in, uint8_t *out, size_t len) { update(&ctx, in, out, len); });
    kvt_wipe(&ctx, sizeof ctx);
}

template <class Ctx, class Init, class Update, class Final>
void core_mac_row(const std::string &name, Init init, Update update, Final final)
{
    Ctx ctx;
    init(&ctx);
    bench::throughput("core " + name, [&](const uint8_t *in, uint8_t *out, size_t len) {
        update(&ctx, in, len);
        final(&ctx, out);
    });
    kvt_wipe(&ctx, sizeof ctx);
}

} // namespace

BENCH_SECTION(engine_gost_ciphers, "engine gost: ciphers and MACs through EVP, next to the core")
{
    kvt_OPENSSL_add_all_algorithms_noconf();

    core_gost89_row("gost89 (CFB)", GOST28147_89_MODE_CFB, 1);
    evp_cipher_row("gost89 (CFB)", kvt_cipher_gost89(), 1);
    core_gost89_row("gost89-cnt", GOST28147_89_MODE_CNT, 1);
    evp_cipher_row("gost89-cnt", kvt_cipher_gost89_cnt(), 1);
    core_gost89_row("gost89-cbc", GOST28147_89_MODE_CBC, 1);
    evp_cipher_row("gost89-cbc", kvt_cipher_gost89_cbc(), 1);
    core_gost89_row("gost89-ecb", GOST28147_89_MODE_ECB, 1);
    evp_cipher_row("gost89-ecb", kvt_cipher_gost89_ecb(), 1);
    core_gost89_mac_row();
    evp_mac_row("gost-mac", kvt_imit_gost89());

    for (int enc : {1, 0}) {
        const std::string dir = enc != 0 ? " encrypt" : " decrypt";
        core_row<KVT_KUZNECHIK_ECB_CTX>(
            "kuznechik-ecb" + dir, [&](KVT_KUZNECHIK_ECB_CTX *c) { kvt_kuznechik_ecb_init(c, enc, kKey); },
            kvt_kuznechik_ecb_update);
        evp_cipher_row("kuznechik-ecb" + dir, kvt_cipher_kuznechik_ecb(), enc);
        core_row<KVT_KUZNECHIK_CBC_CTX>(
            "kuznechik-cbc" + dir,
            [&](KVT_KUZNECHIK_CBC_CTX *c) { kvt_kuznechik_cbc_init(c, enc, kKey, kIv, 16); },
            kvt_kuznechik_cbc_update);
        evp_cipher_row("kuznechik-cbc" + dir, kvt_cipher_kuznechik_cbc(), enc);
        core_row<KVT_KUZNECHIK_CFB_CTX>(
            "kuznechik-cfb" + dir,
            [&](KVT_KUZNECHIK_CFB_CTX *c) { kvt_kuznechik_cfb_init(c, enc, kKey, 16, kIv, 16); },
            kvt_kuznechik_cfb_update);
        evp_cipher_row("kuznechik-cfb" + dir, kvt_cipher_kuznechik_cfb(), enc);
    }
    core_row<KVT_KUZNECHIK_CTR_CTX>(
        "kuznechik-ctr", [](KVT_KUZNECHIK_CTR_CTX *c) { kvt_kuznechik_ctr_init(c, 1, kKey, 16, kIv); },
        kvt_kuznechik_ctr_update);
    evp_cipher_row("kuznechik-ctr", kvt_cipher_kuznechik_ctr(), 1);
    core_row<KVT_KUZNECHIK_OFB_CTX>(
        "kuznechik-ofb", [](KVT_KUZNECHIK_OFB_CTX *c) { kvt_kuznechik_ofb_init(c, 1, kKey, 16, kIv, 16); },
        kvt_kuznechik_ofb_update);
    evp_cipher_row("kuznechik-ofb", kvt_cipher_kuznechik_ofb(), 1);
    core_mac_row<KVT_KUZNECHIK_MAC_CTX>(
        "kuznechik-mac", [](KVT_KUZNECHIK_MAC_CTX *c) { kvt_kuznechik_mac_init(c, kKey, 8); },
        kvt_kuznechik_mac_update, kvt_kuznechik_mac_final);
    evp_mac_row("kuznechik-mac", kvt_md_kuznechik_mac());

    for (int enc : {1, 0}) {
        const std::string dir = enc != 0 ? " encrypt" : " decrypt";
        core_row<KVT_MAGMA_ECB_CTX>(
            "magma-ecb" + dir, [&](KVT_MAGMA_ECB_CTX *c) { kvt_magma_ecb_init(c, enc, kKey); },
            kvt_magma_ecb_update);
        evp_cipher_row("magma-ecb" + dir, kvt_cipher_magma_ecb(), enc);
        core_row<KVT_MAGMA_CBC_CTX>(
            "magma-cbc" + dir, [&](KVT_MAGMA_CBC_CTX *c) { kvt_magma_cbc_init(c, enc, kKey, kIv, 8); },
            kvt_magma_cbc_update);
        evp_cipher_row("magma-cbc" + dir, kvt_cipher_magma_cbc(), enc);
        core_row<KVT_MAGMA_CFB_CTX>(
            "magma-cfb" + dir, [&](KVT_MAGMA_CFB_CTX *c) { kvt_magma_cfb_init(c, enc, kKey, 8, kIv, 8); },
            kvt_magma_cfb_update);
        evp_cipher_row("magma-cfb" + dir, kvt_cipher_magma_cfb(), enc);
    }
    core_row<KVT_MAGMA_CTR_CTX>(
        "magma-ctr", [](KVT_MAGMA_CTR_CTX *c) { kvt_magma_ctr_init(c, 1, kKey, 8, kIv); },
        kvt_magma_ctr_update);
    evp_cipher_row("magma-ctr", kvt_cipher_magma_ctr(), 1);
    core_row<KVT_MAGMA_OFB_CTX>(
        "magma-ofb", [](KVT_MAGMA_OFB_CTX *c) { kvt_magma_ofb_init(c, 1, kKey, 8, kIv, 8); },
        kvt_magma_ofb_update);
    evp_cipher_row("magma-ofb", kvt_cipher_magma_ofb(), 1);
    core_mac_row<KVT_MAGMA_MAC_CTX>(
        "magma-mac", [](KVT_MAGMA_MAC_CTX *c) { kvt_magma_mac_init(c, kKey, 4); }, kvt_magma_mac_update,
        kvt_magma_mac_final);
    evp_mac_row("magma-mac", kvt_md_magma_mac());
}
