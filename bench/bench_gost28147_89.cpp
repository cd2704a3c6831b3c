// Throughput of GOST 28147-89 in each mode (parameter set Z, key meshing on) and of the
// GOST R 34.11-94 hash (CryptoPro parameter set).
#include "bench_util.h"

#include "gost28147_89.h"
#include "gostr3411_94.h"

namespace
{

void bench_mode(const char *name, int mode, int encrypt = 1)
{
    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    bench::throughput(name, [&](const uint8_t *in, uint8_t *out, size_t len) {
        GOST28147_89_CTX ctx;
        GOST28147_89_Init(&ctx, encrypt, z->tz, mode, z->key_meshing, iv, key);
        KVT_BUFFER ib{static_cast<uint32_t>(len), const_cast<uint8_t *>(in)};
        KVT_BUFFER ob{static_cast<uint32_t>(len), out};
        GOST28147_89_Update(&ctx, &ib, mode == GOST28147_89_MODE_MAC ? nullptr : &ob);
        GOST28147_89_Final(&ctx);
        if (mode == GOST28147_89_MODE_MAC) {
            memcpy(out, ctx.mac, 4);
        }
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
    bench::throughput("GOST R 34.11-94", [cp](const uint8_t *in, uint8_t *out, size_t len) {
        GOSTR3411_94_Transform(cp->der, cp->der_length, in, len, out);
    });
}
