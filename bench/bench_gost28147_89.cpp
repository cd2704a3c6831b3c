// Throughput of GOST 28147-89 in each mode (parameter set Z, key meshing on) and of the
// GOST R 34.11-94 hash (CryptoPro parameter set). Before timing, each cipher mode is checked by a
// round trip over 4 KiB (key meshing included), the MAC and the hash against known answers.
#include "bench_known_answers.h"
#include "bench_util.h"

#include "gost28147_89.h"
#include "gostr3411_94.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kIv[8] = {9, 8, 7, 6, 5, 4, 3, 2};

// One operation of the mode over len bytes of in into out (the MAC's 4 bytes in MAC mode); the
// codes of the three calls, 0 when all succeed.
int gost89(int mode, int encrypt, const uint8_t *key, const uint8_t *in, uint8_t *out, size_t len)
{
    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    GOST28147_89_CTX ctx;
    // The MAC starts from a zero state, as its known answer does.
    int rc = GOST28147_89_Init(&ctx, encrypt, z->tz, mode, z->key_meshing,
                               mode == GOST28147_89_MODE_MAC ? nullptr : kIv, key);
    const KVT_BUFFER ib{static_cast<uint32_t>(len), const_cast<uint8_t *>(in)};
    KVT_BUFFER ob{static_cast<uint32_t>(len), out};
    rc = rc != 0 ? rc : GOST28147_89_Update(&ctx, &ib, mode == GOST28147_89_MODE_MAC ? nullptr : &ob);
    rc = rc != 0 ? rc : GOST28147_89_Final(&ctx);
    if (mode == GOST28147_89_MODE_MAC) {
        memcpy(out, ctx.mac, 4);
    }
    return rc;
}

void bench_mode(const char *name, int mode, int encrypt = 1)
{
    if (mode == GOST28147_89_MODE_MAC) {
        const std::vector<uint8_t> key = bench::unhex(bench::known::kGost89MacKey);
        const std::vector<uint8_t> msg = bench::unhex(bench::known::kGost89MacMsg);
        uint8_t mac[4];
        bench::check(gost89(mode, 1, key.data(), msg.data(), mac, msg.size()) == 0 &&
                         bench::hex(mac, sizeof mac) == bench::known::kGost89MacZ,
                     std::string(name) + " of the known answer");
    } else {
        // The counter mode undoes itself; the others by the other direction.
        const int inverse = mode == GOST28147_89_MODE_CNT ? encrypt : 1 - encrypt;
        std::vector<uint8_t> in(4096), mid(in.size()), back(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            in[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        bench::check(gost89(mode, encrypt, kKey, in.data(), mid.data(), in.size()) == 0 &&
                         gost89(mode, inverse, kKey, mid.data(), back.data(), in.size()) == 0 && mid != in &&
                         back == in,
                     std::string(name) + " round trip");
    }
    bench::throughput(name, [mode, encrypt](const uint8_t *in, uint8_t *out, size_t len) {
        gost89(mode, encrypt, kKey, in, out, len);
    });
}

} // namespace

BENCH_SECTION(gost28147_89, "GOST 28147-89")
{
    bench_mode("GOST 28147-89 ECB", GOST28147_89_MODE_ECB);
    bench_mode("GOST 28147-89 CFB", GOST28147_89_MODE_CFB);
    bench_mode("GOST 28147-89 CFB decrypt", GOST28147_89_MODE_CFB, 0);
    bench_mode("GOST 28147-89 CNT", GOST28147_89_MODE_CNT);
    bench_mode("GOST 28147-89 CBC", GOST28147_89_MODE_CBC);
    bench_mode("GOST 28147-89 MAC", GOST28147_89_MODE_MAC);
}

BENCH_SECTION(gostr3411_94, "GOST R 34.11-94")
{
    const GOSTR3411_94_PARAMSET *cp = GOSTR3411_94_DefaultPar();
    const std::vector<uint8_t> msg = bench::unhex(bench::known::kGost94Msg);
    uint8_t digest[32];
    bench::check(GOSTR3411_94_Transform(cp->der, cp->der_length, msg.data(), msg.size(), digest) == 0 &&
                     bench::hex(digest, sizeof digest) == bench::known::kGost94CryptoPro,
                 "GOST R 34.11-94 of the RFC 5831 message");
    bench::throughput("GOST R 34.11-94", [cp](const uint8_t *in, uint8_t *out, size_t len) {
        GOSTR3411_94_Transform(cp->der, cp->der_length, in, len, out);
    });
}
