// GOST 28147-89: the known answers of gost28147.txt (ECB for every substitution table, CFB,
// counter mode, CBC, MAC, the key-meshing step, the RFC 7836 key wrap) and of magma.txt (param Z
// is Magma with the byte orders reversed); input split into calls of every size, in place, the
// 1024-byte meshing boundary against a computation built from single ECB blocks, the key
// diversification, the registry and the failure codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gost28147_89.h"
#include "gost28147_89_wide.h"
#include "gostr3411_94.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

const std::vector<vtest::Case> &cases()
{
    static const std::vector<vtest::Case> all = vtest::load_vectors("gost28147.txt");
    return all;
}

// Registry positions of the sets the vector file names.
enum : int { kSetT = 0, kSetA = 1, kSetB = 2, kSetC = 3, kSetD = 4, kSetOscar10 = 6, kSetZ = 10 };

const GOST28147_89_PARAMSET &paramset(int index)
{
    return gost28147_89_paramsets[index];
}

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return b;
}

struct Outcome {
    Bytes out;   // everything Update wrote
    Bytes mac;   // MAC mode: the 8 state bytes left by Final
    int rc = -1; // Final's result (Update failures fail the test)
};

struct Config {
    const GOST28147_89_TZ *tz;
    int mode;
    int meshing;
    Bytes key;
    Bytes iv; // empty: none
};

// Runs in through one context in calls of chunk bytes (0: one call); in place copies each call's
// input into the buffer the output is written to.
Outcome run(const Config &s, bool encrypt, const Bytes &in, size_t chunk = 0, bool in_place = false)
{
    GOST28147_89_CTX ctx;
    Outcome r;
    EXPECT_EQ(0, GOST28147_89_Init(&ctx, encrypt, s.tz, s.mode, s.meshing,
                                   s.iv.empty() ? nullptr : s.iv.data(), s.key.data()));
    const size_t step = chunk == 0 ? std::max<size_t>(in.size(), 1) : chunk;
    for (size_t pos = 0; pos < in.size(); pos += step) {
        const size_t n = std::min(step, in.size() - pos);
        Bytes src(in.begin() + pos, in.begin() + pos + n);
        src.resize(n + 8);
        Bytes dst(n + 8);
        KVT_BUFFER ib{static_cast<uint32_t>(n), src.data()};
        KVT_BUFFER ob{static_cast<uint32_t>(n + 8), in_place ? src.data() : dst.data()};
        const bool mac = s.mode == GOST28147_89_MODE_MAC;
        EXPECT_EQ(0, GOST28147_89_Update(&ctx, &ib, mac ? nullptr : &ob))
            << "at " << pos << " chunk " << chunk;
        if (!mac) {
            r.out.insert(r.out.end(), ob.data, ob.data + ob.length);
        }
    }
    r.rc = GOST28147_89_Final(&ctx);
    const uint8_t *state = reinterpret_cast<const uint8_t *>(ctx.mac);
    r.mac.assign(state, state + 8);
    return r;
}

Bytes ecb(const GOST28147_89_TZ *tz, const Bytes &key, const Bytes &in, bool encrypt)
{
    return run({tz, GOST28147_89_MODE_ECB, 0, key, {}}, encrypt, in).out;
}

Bytes xor_bytes(const Bytes &a, const Bytes &b)
{
    Bytes r(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        r[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return r;
}

Bytes slice(const Bytes &b, size_t pos, size_t n)
{
    return Bytes(b.begin() + pos, b.begin() + pos + n);
}

// RFC 4357 2.3.2, computed here from single ECB blocks: the next key is the decryption of the
// meshing constant, the next IV the encryption of the current one under the next key.
const Bytes kMeshingConstant =
    vtest::from_hex("6900722264c904238d3adb9646e92ac418feac9400ed0712c086dcc2ef4ca92b");

Bytes next_key(const GOST28147_89_TZ *tz, const Bytes &key)
{
    return ecb(tz, key, kMeshingConstant, false);
}

// CBC (RFC 4357 2.1) with CryptoPro key meshing, built from single ECB blocks.
Bytes reference_cbc(const GOST28147_89_TZ *tz, Bytes key, Bytes iv, const Bytes &pt, bool encrypt)
{
    Bytes out;
    for (size_t pos = 0; pos < pt.size(); pos += 8) {
        if (pos != 0 && pos % GOST28147_89_MESH_INTERVAL == 0) {
            key = next_key(tz, key);
            iv = ecb(tz, key, iv, true);
        }
        const Bytes block = slice(pt, pos, 8);
        const Bytes res =
            encrypt ? ecb(tz, key, xor_bytes(block, iv), true) : xor_bytes(ecb(tz, key, block, false), iv);
        iv = encrypt ? res : block;
        out.insert(out.end(), res.begin(), res.end());
    }
    return out;
}

// RFC 4357 6.5 key diversification, built from single ECB blocks (CFB by hand).
Bytes reference_kdf(const GOST28147_89_TZ *tz, Bytes key, const Bytes &ukm)
{
    for (int i = 0; i < 8; ++i) {
        uint32_t s[2] = {0, 0};
        for (int j = 0; j < 8; ++j) {
            s[((ukm[i] >> j) & 1) != 0 ? 0 : 1] += kvt_load_le32(key.data() + 4 * j);
        }
        Bytes reg(8);
        kvt_store_le32(reg.data(), s[0]);
        kvt_store_le32(reg.data() + 4, s[1]);
        Bytes next;
        for (size_t pos = 0; pos < 32; pos += 8) {
            reg = xor_bytes(slice(key, pos, 8), ecb(tz, key, reg, true));
            next.insert(next.end(), reg.begin(), reg.end());
        }
        key = next;
    }
    return key;
}

// ---- Known answers -------------------------------------------------------------------------
//
// Each case of the vector file names its parameter set and mode ("paramset", "mode"); the tests
// choose cases by them.

// The substitution table and key meshing of a case's parameter set: a set of the registry, or the
// hash's test set (the RFC 5831 cases).
const GOST28147_89_TZ *table_named(const std::string &name, int *meshing)
{
    for (const GOST28147_89_PARAMSET &p : gost28147_89_paramsets) {
        if (name == p.name) {
            *meshing = p.key_meshing;
            return p.tz;
        }
    }
    for (const GOSTR3411_94_PARAMSET &p : gostr3411_94_paramsets) {
        if (name == p.name) {
            *meshing = 0;
            return p.tz;
        }
    }
    ADD_FAILURE() << "no parameter set named " << name;
    *meshing = 0;
    return nullptr;
}

const std::map<std::string, int> kCipherModes = {{"ecb", GOST28147_89_MODE_ECB},
                                                 {"cfb", GOST28147_89_MODE_CFB},
                                                 {"cnt", GOST28147_89_MODE_CNT},
                                                 {"cbc", GOST28147_89_MODE_CBC}};

std::vector<vtest::Case> cases_of_modes(const std::vector<std::string> &modes)
{
    std::vector<vtest::Case> out;
    for (const std::string &m : modes) {
        for (const vtest::Case &c : vtest::claimed("gost28147.txt", {{"mode", m}})) {
            out.push_back(c);
        }
    }
    return out;
}

// Every case runs under a parameter set the core has.
TEST(Gost28147Vectors, EveryCaseNamesASetOfTheCore)
{
    for (const vtest::Case &c : cases()) {
        SCOPED_TRACE("case " + std::to_string(c.number));
        int meshing = 0;
        EXPECT_NE(nullptr, table_named(c.hex("paramset"), &meshing));
    }
}

class Gost28147KnownAnswer : public ::testing::TestWithParam<vtest::Case>
{
};

TEST_P(Gost28147KnownAnswer, EncryptsAndDecrypts)
{
    const vtest::Case &c = GetParam();
    int meshing = 0;
    const GOST28147_89_TZ *tz = table_named(c.hex("paramset"), &meshing);
    ASSERT_NE(tz, nullptr);
    const Config s{tz, kCipherModes.at(c.hex("mode")), meshing, c.bytes("key"),
                   c.has("iv") ? c.bytes("iv") : Bytes()};
    const Bytes pt = c.bytes("pt");
    const Bytes ct = c.bytes("ct");
    EXPECT_EQ(vtest::to_hex(ct), vtest::to_hex(run(s, true, pt).out));
    EXPECT_EQ(vtest::to_hex(pt), vtest::to_hex(run(s, false, ct).out));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Gost28147KnownAnswer,
                         ::testing::ValuesIn(cases_of_modes({"ecb", "cfb", "cnt", "cbc"})),
                         vtest::CaseName());

class Gost28147MacKnownAnswer : public ::testing::TestWithParam<vtest::Case>
{
};

// Messages of 8 bytes or fewer are MACed as two blocks.
TEST_P(Gost28147MacKnownAnswer, WholeState)
{
    const vtest::Case &c = GetParam();
    int meshing = 0;
    const GOST28147_89_TZ *tz = table_named(c.hex("paramset"), &meshing);
    ASSERT_NE(tz, nullptr);
    const Config s{tz, GOST28147_89_MODE_MAC, meshing, c.bytes("key"), {}};
    const Outcome r = run(s, true, c.bytes("msg"));
    if (c.bytes("msg").empty()) {
        // The core MACs no data only from an IV (documented); the file's zero state is another
        // implementation's answer, which the engine does not give either.
        EXPECT_EQ(GOST28147_89_ERR_NO_DATA, r.rc);
        return;
    }
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(c.hex("mac_full"), vtest::to_hex(r.mac));
    EXPECT_EQ(c.hex("mac"), vtest::to_hex(r.mac.data(), 4));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Gost28147MacKnownAnswer, ::testing::ValuesIn(cases_of_modes({"mac"})),
                         vtest::CaseName());

// The meshing step of the CFB cases, which also proves the constant used by the ECB-built
// reference computations below.
TEST(Gost28147, MeshingStepFromEcbBlocks)
{
    const vtest::Case c = vtest::claimed_one("gost28147.txt", {{"mode", "meshing"}});
    int meshing = 0;
    const GOST28147_89_TZ *tz = table_named(c.hex("paramset"), &meshing);
    ASSERT_NE(tz, nullptr);
    const Bytes key = next_key(tz, c.bytes("key"));
    EXPECT_EQ(c.hex("key_next"), vtest::to_hex(key));
    EXPECT_EQ(c.hex("iv_next"), vtest::to_hex(ecb(tz, key, c.bytes("iv_n"), true)));
}

// RFC 7836 B.11 key wrap with parameter set Z; the MAC takes the IV (the seed's first 8 bytes) as
// its starting state.
TEST(Gost28147, KeyWrapOfRfc7836)
{
    const vtest::Case c = vtest::claimed_one("gost28147.txt", {{"mode", "keywrap"}});
    const GOST28147_89_PARAMSET &z = paramset(kSetZ);
    EXPECT_STREQ(z.name, c.hex("paramset").c_str());
    const Bytes kek = c.bytes("kek");
    EXPECT_EQ(c.hex("cek_enc"), vtest::to_hex(ecb(z.tz, kek, c.bytes("cek"), true)));
    const Outcome r = run({z.tz, GOST28147_89_MODE_MAC, z.key_meshing, kek, slice(c.bytes("seed"), 0, 8)},
                          true, c.bytes("cek"));
    EXPECT_EQ(c.hex("cek_mac"), vtest::to_hex(r.mac.data(), 4));
}

// GOST 28147-89 with param Z is Magma (RFC 8891, GOST R 34.13-2015 A.2.1) once the byte orders
// are turned round: each 4-byte key word and the whole 8-byte block are reversed.
TEST(Gost28147, ParamZIsMagmaWithBytesReversed)
{
    std::vector<vtest::Case> magma = vtest::claimed("magma.txt", {{"mode", "block"}});
    magma.push_back(vtest::claimed_one("magma.txt", {{"mode", "ecb"}, {"source", "published"}}));
    for (const vtest::Case &c : magma) {
        Bytes key = c.bytes("key");
        for (size_t i = 0; i < 32; i += 4) {
            std::reverse(key.begin() + i, key.begin() + i + 4);
        }
        auto reverse_blocks = [](Bytes b) {
            for (size_t i = 0; i < b.size(); i += 8) {
                std::reverse(b.begin() + i, b.begin() + i + 8);
            }
            return b;
        };
        const GOST28147_89_TZ *tz = GOST28147_89_DefaultPar()->tz;
        EXPECT_EQ(c.hex("ct"),
                  vtest::to_hex(reverse_blocks(ecb(tz, key, reverse_blocks(c.bytes("pt")), true))))
            << "magma case " << c.number;
        EXPECT_EQ(c.hex("pt"),
                  vtest::to_hex(reverse_blocks(ecb(tz, key, reverse_blocks(c.bytes("ct")), false))))
            << "magma case " << c.number;
    }
}

// ---- Streaming, in place and key meshing ---------------------------------------------------

struct ModeCase {
    const char *name;
    int mode;
};

void PrintTo(const ModeCase &m, std::ostream *os)
{
    *os << m.name;
}

class Gost28147Streaming : public ::testing::TestWithParam<ModeCase>
{
};

// 1101 bytes (1104 in the block modes) cross the 1024-byte meshing boundary; every call size from 1 to 40 and
// a few around the boundary, out of place and in place, both directions, give the one-call result.
TEST_P(Gost28147Streaming, EveryCallSizeAndInPlaceMatchOneCall)
{
    const int mode = GetParam().mode;
    const Config s{paramset(kSetA).tz, mode, 1, pattern(32), vtest::from_hex("0102030405060708")};
    const bool blocks = mode == GOST28147_89_MODE_ECB || mode == GOST28147_89_MODE_CBC;
    const Bytes pt = pattern(blocks ? 1104 : 1101);
    const Outcome whole = run(s, true, pt);
    ASSERT_EQ(0, whole.rc);
    const Bytes ct = mode == GOST28147_89_MODE_MAC ? Bytes() : whole.out;
    std::vector<size_t> sizes;
    for (size_t n = 1; n <= 40; ++n) {
        sizes.push_back(n);
    }
    for (size_t n : {63, 64, 65, 1023, 1024, 1025}) {
        sizes.push_back(n);
    }
    for (size_t n : sizes) {
        for (bool in_place : {false, true}) {
            const Outcome enc = run(s, true, pt, n, in_place);
            EXPECT_EQ(0, enc.rc) << "size " << n;
            if (mode == GOST28147_89_MODE_MAC) {
                EXPECT_EQ(vtest::to_hex(whole.mac), vtest::to_hex(enc.mac)) << "size " << n;
                continue;
            }
            EXPECT_EQ(vtest::to_hex(ct), vtest::to_hex(enc.out)) << "size " << n << " in place " << in_place;
            EXPECT_EQ(vtest::to_hex(pt), vtest::to_hex(run(s, false, ct, n, in_place).out))
                << "size " << n << " in place " << in_place;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Gost28147Streaming,
    ::testing::Values(ModeCase{"ECB", GOST28147_89_MODE_ECB}, ModeCase{"CFB", GOST28147_89_MODE_CFB},
                      ModeCase{"CNT", GOST28147_89_MODE_CNT}, ModeCase{"CBC", GOST28147_89_MODE_CBC},
                      ModeCase{"MAC", GOST28147_89_MODE_MAC}),
    [](const ::testing::TestParamInfo<ModeCase> &param_info) { return std::string(param_info.param.name); });

// The vector file's CBC cases are unmeshed; meshed CBC is checked against single ECB blocks,
// and ECB by the same means: byte 1025 on is processed under the meshed key.
TEST(Gost28147, MeshedCbcAndEcbMatchComputationFromEcbBlocks)
{
    const GOST28147_89_PARAMSET &a = paramset(kSetA);
    const Bytes key = pattern(32);
    const Bytes iv = vtest::from_hex("0102030405060708");
    const Bytes pt = pattern(3 * 1024 + 16);
    const Bytes want = reference_cbc(a.tz, key, iv, pt, true);
    const Config cbc{a.tz, GOST28147_89_MODE_CBC, 1, key, iv};
    EXPECT_EQ(vtest::to_hex(want), vtest::to_hex(run(cbc, true, pt).out));
    EXPECT_EQ(vtest::to_hex(pt), vtest::to_hex(run(cbc, false, want).out));
    EXPECT_EQ(vtest::to_hex(pt), vtest::to_hex(reference_cbc(a.tz, key, iv, want, false)));

    const Bytes ecb_meshed = run({a.tz, GOST28147_89_MODE_ECB, 1, key, {}}, true, pt).out;
    EXPECT_EQ(vtest::to_hex(ecb(a.tz, key, slice(pt, 0, 1024), true)),
              vtest::to_hex(slice(ecb_meshed, 0, 1024)));
    EXPECT_EQ(vtest::to_hex(ecb(a.tz, next_key(a.tz, key), slice(pt, 1024, 1024), true)),
              vtest::to_hex(slice(ecb_meshed, 1024, 1024)));
}

// With meshing off the key never changes: the A table without meshing (Oscar-1-0) agrees with
// meshed A on the first 1024 bytes only.
TEST(Gost28147, MeshingOffKeepsTheKey)
{
    const Bytes pt = pattern(2048);
    for (int mode : {GOST28147_89_MODE_CFB, GOST28147_89_MODE_CNT, GOST28147_89_MODE_CBC}) {
        const Config meshed{paramset(kSetA).tz, mode, 1, pattern(32), pattern(8)};
        const Config plain{paramset(kSetOscar10).tz, mode, paramset(kSetOscar10).key_meshing, pattern(32),
                           pattern(8)};
        const Bytes m = run(meshed, true, pt).out;
        const Bytes p = run(plain, true, pt).out;
        EXPECT_EQ(vtest::to_hex(slice(m, 0, 1024)), vtest::to_hex(slice(p, 0, 1024))) << mode;
        EXPECT_NE(vtest::to_hex(slice(m, 1024, 8)), vtest::to_hex(slice(p, 1024, 8))) << mode;
    }
    const Bytes ecb_plain =
        run({paramset(kSetOscar10).tz, GOST28147_89_MODE_ECB, 0, pattern(32), {}}, true, pt).out;
    EXPECT_EQ(vtest::to_hex(ecb(paramset(kSetA).tz, pattern(32), slice(pt, 1024, 1024), true)),
              vtest::to_hex(slice(ecb_plain, 1024, 1024)));
}

// Serial modes (CFB and CBC encryption, MAC) take the widened-table rounds on processors with
// BMI1 for runs of 16 blocks or more; the portable rounds must give the same bytes on every
// substitution table, across meshing boundaries and from an unaligned start.
TEST(Gost28147, WideAndPortableRoundsAgree)
{
    if (!kvt::gost28147_89_cpu_has_bmi()) {
        GTEST_SKIP() << "processor without BMI1: only the portable rounds run";
    }
    struct Restore {
        ~Restore() { kvt::gost28147_89_use_wide = true; }
    } restore;
    const Bytes pt = pattern(3 * 1024 + 24);
    for (int set : {kSetT, kSetA, kSetB, kSetC, kSetD, kSetZ}) {
        for (int mode : {GOST28147_89_MODE_CFB, GOST28147_89_MODE_CBC, GOST28147_89_MODE_MAC}) {
            const Config s{paramset(set).tz, mode, 1, pattern(32), vtest::from_hex("0102030405060708")};
            Outcome got[2];
            for (bool wide : {false, true}) {
                kvt::gost28147_89_use_wide = wide;
                got[wide] = run(s, true, pt, 1027);
                ASSERT_EQ(0, got[wide].rc);
            }
            EXPECT_EQ(vtest::to_hex(got[0].out), vtest::to_hex(got[1].out))
                << "set " << set << " mode " << mode;
            EXPECT_EQ(vtest::to_hex(got[0].mac), vtest::to_hex(got[1].mac))
                << "set " << set << " mode " << mode;
        }
    }
}

// Gamma over 5 then 5 bytes uses the 3 gamma bytes left by the first call; CFB decryption in
// single bytes agrees with one call.
TEST(Gost28147, GammaTailsCarryOverCalls)
{
    const Config cnt{paramset(kSetA).tz, GOST28147_89_MODE_CNT, 1, pattern(32), pattern(8)};
    const Bytes pt = pattern(10);
    EXPECT_EQ(vtest::to_hex(run(cnt, true, pt).out), vtest::to_hex(run(cnt, true, pt, 5).out));
    const Config cfb{paramset(kSetA).tz, GOST28147_89_MODE_CFB, 1, pattern(32), pattern(8)};
    const Bytes ct = run(cfb, true, pattern(21)).out;
    EXPECT_EQ(vtest::to_hex(pattern(21)), vtest::to_hex(run(cfb, false, ct, 1).out));
}

// ---- MAC edge cases ------------------------------------------------------------------------

// A message of 8 bytes or fewer is MACed as the message zero-padded to two blocks, with or
// without an IV; an empty message has no MAC without an IV, and with one the MAC is the IV.
TEST(Gost28147Mac, ShortMessagesAreTwoBlocks)
{
    const GOST28147_89_PARAMSET &a = paramset(kSetA);
    for (const Bytes &iv : {Bytes(), vtest::from_hex("1122334455667788")}) {
        const Config s{a.tz, GOST28147_89_MODE_MAC, 1, pattern(32), iv};
        for (size_t n : {1, 5, 8}) {
            Bytes padded = pattern(n);
            padded.resize(16);
            EXPECT_EQ(vtest::to_hex(run(s, true, padded).mac), vtest::to_hex(run(s, true, pattern(n)).mac))
                << n;
        }
        // Longer messages are padded to whole blocks only.
        Bytes nine = pattern(9);
        nine.resize(16);
        EXPECT_EQ(vtest::to_hex(run(s, true, nine).mac), vtest::to_hex(run(s, true, pattern(9)).mac));
    }
    const Outcome none = run({a.tz, GOST28147_89_MODE_MAC, 1, pattern(32), {}}, true, Bytes());
    EXPECT_EQ(GOST28147_89_ERR_NO_DATA, none.rc);
    const Outcome iv_only = run({a.tz, GOST28147_89_MODE_MAC, 1, pattern(32), pattern(8)}, true, Bytes());
    EXPECT_EQ(0, iv_only.rc);
    EXPECT_EQ(vtest::to_hex(pattern(8)), vtest::to_hex(iv_only.mac));
}

// ---- Final, the first-block flag and wiping ------------------------------------------------

// After real data Final succeeds in every mode (the first-block flag is cleared by any processed
// block), and it wipes the key and the table; MAC mode keeps only the MAC state.
TEST(Gost28147, FinalAfterDataSucceedsAndWipes)
{
    for (int mode = GOST28147_89_MODE_ECB; mode <= GOST28147_89_MODE_MAC; ++mode) {
        GOST28147_89_CTX ctx;
        ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, paramset(kSetZ).tz, mode, 1, pattern(8).data(),
                                       pattern(32).data()));
        Bytes data = pattern(16);
        KVT_BUFFER in{16, data.data()};
        KVT_BUFFER out{16, data.data()};
        ASSERT_EQ(0, GOST28147_89_Update(&ctx, &in, &out));
        EXPECT_EQ(0, GOST28147_89_Final(&ctx)) << "mode " << mode;
        EXPECT_EQ(0, ctx.initialized);
        EXPECT_TRUE(std::all_of(ctx.key, ctx.key + 8, [](uint32_t w) { return w == 0; })) << "mode " << mode;
        EXPECT_EQ(0u, ctx.sbox.initialized);
        EXPECT_EQ(0u, ctx.sbox.T[0][1]);
        EXPECT_EQ(mode == GOST28147_89_MODE_MAC, ctx.mac[0] != 0 || ctx.mac[1] != 0) << "mode " << mode;
        EXPECT_EQ(GOST28147_89_ERR_NOT_INIT, GOST28147_89_Update(&ctx, &in, &out));
        EXPECT_EQ(GOST28147_89_ERR_NOT_INIT, GOST28147_89_Final(&ctx));
    }
}

TEST(Gost28147, EcbBlocksAndFailureCodes)
{
    const Bytes key = pattern(32);
    const GOST28147_89_TZ *tz = paramset(kSetA).tz;
    GOST28147_89_CTX ctx;
    ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, tz, GOST28147_89_MODE_ECB, 0, nullptr, key.data()));
    Bytes pt = pattern(43);
    Bytes out(40);
    KVT_BUFFER in{40, pt.data()};
    KVT_BUFFER small{8, out.data()};
    EXPECT_EQ(GOST28147_89_ERR_LENGTH, GOST28147_89_Update(&ctx, &in, &small));
    KVT_BUFFER ask{0, nullptr};
    EXPECT_EQ(0, GOST28147_89_Update(&ctx, &in, &ask));
    EXPECT_EQ(40u, ask.length);
    in.length = 43;
    KVT_BUFFER ob{40, out.data()};
    EXPECT_EQ(0, GOST28147_89_Update(&ctx, &in, &ob));
    EXPECT_EQ(40u, ob.length);
    EXPECT_EQ(vtest::to_hex(ecb(tz, key, slice(pt, 0, 40), true)), vtest::to_hex(out));
    // A zero-byte update is a no-op.
    KVT_BUFFER empty{0, nullptr};
    ob.length = 40;
    EXPECT_EQ(0, GOST28147_89_Update(&ctx, &empty, &ob));
    EXPECT_EQ(0u, ob.length);
    EXPECT_EQ(3u, ctx.pending_count);
    EXPECT_EQ(GOST28147_89_ERR_BLOCK, GOST28147_89_Final(&ctx));

    for (int mode : {GOST28147_89_MODE_ECB, GOST28147_89_MODE_CBC}) {
        ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, tz, mode, 0, pattern(8).data(), key.data()));
        EXPECT_EQ(GOST28147_89_ERR_NO_DATA, GOST28147_89_Final(&ctx));
    }
    for (int mode : {0, 6}) {
        ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, tz, mode, 0, nullptr, key.data()));
        ob.length = 40;
        EXPECT_EQ(GOST28147_89_ERR_MODE, GOST28147_89_Update(&ctx, &in, &ob)) << mode;
    }

    GOST28147_89_TZ blank = *tz;
    blank.initialized = 0;
    ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, &blank, GOST28147_89_MODE_CFB, 0, nullptr, key.data()));
    ob.length = 40;
    EXPECT_EQ(GOST28147_89_ERR_TABLE, GOST28147_89_Update(&ctx, &in, &ob));
    uint8_t kdf_out[32];
    EXPECT_EQ(GOST28147_89_ERR_TABLE, GOST28147_89_KDF(&blank, key.data(), pattern(8).data(), kdf_out));

    ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, tz, GOST28147_89_MODE_CFB, 0, nullptr, key.data()));
    ob.length = 39;
    in.length = 40;
    EXPECT_EQ(GOST28147_89_ERR_LENGTH, GOST28147_89_Update(&ctx, &in, &ob));
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_Update(&ctx, &in, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_Update(nullptr, &in, &ob));
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_Init(nullptr, 1, tz, 1, 0, nullptr, key.data()));
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_Init(&ctx, 1, nullptr, 1, 0, nullptr, key.data()));
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_Init(&ctx, 1, tz, 1, 0, nullptr, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_Final(nullptr));
}

// ---- Key diversification -------------------------------------------------------------------

TEST(Gost28147, KdfMatchesComputationFromEcbBlocks)
{
    const GOST28147_89_TZ *tz = paramset(kSetA).tz;
    const Bytes kek = pattern(32);
    for (const Bytes &ukm : {Bytes(8, 0), vtest::from_hex("af21434145656378"), Bytes(8, 0xff)}) {
        Bytes out(32);
        ASSERT_EQ(0, GOST28147_89_KDF(tz, kek.data(), ukm.data(), out.data()));
        EXPECT_EQ(vtest::to_hex(reference_kdf(tz, kek, ukm)), vtest::to_hex(out)) << vtest::to_hex(ukm);
        Bytes same = kek;
        ASSERT_EQ(0, GOST28147_89_KDF(tz, same.data(), ukm.data(), same.data()));
        EXPECT_EQ(vtest::to_hex(out), vtest::to_hex(same));
    }
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_KDF(tz, kek.data(), nullptr, nullptr));
}

// ---- Registry ------------------------------------------------------------------------------

TEST(Gost28147Registry, LookupByDerOid)
{
    for (const GOST28147_89_PARAMSET &p : gost28147_89_paramsets) {
        const GOST28147_89_PARAMSET *found = nullptr;
        EXPECT_EQ(0, GOST28147_89_FindParByDerOid(p.der, p.der_length, &found)) << p.name;
        EXPECT_EQ(&p, found);
        EXPECT_EQ(1u, p.tz->initialized);
    }
    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    EXPECT_STREQ("id-tc26-gost-28147-param-Z", z->name);
    EXPECT_STREQ("1.2.643.7.1.2.5.1.1", z->oid);
    EXPECT_EQ(GOST28147_89_MODE_CFB, z->mode);
    EXPECT_EQ(1, z->key_meshing);
    const Bytes der_a = vtest::from_hex("06072a850302021f01");
    const GOST28147_89_PARAMSET *a = nullptr;
    ASSERT_EQ(0, GOST28147_89_FindParByDerOid(der_a.data(), der_a.size(), &a));
    EXPECT_STREQ("id-Gost28147-89-CryptoPro-A-ParamSet", a->name);
    const GOST28147_89_PARAMSET *test_set = &paramset(kSetT);
    EXPECT_EQ(GOST28147_89_MODE_CNT, test_set->mode);
    EXPECT_EQ(0, test_set->key_meshing);

    const GOST28147_89_PARAMSET *none = z;
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_FindParByDerOid(z->der, z->der_length - 1, &none));
    EXPECT_EQ(nullptr, none);
    const Bytes unknown = vtest::from_hex("06072a850302021f0a");
    none = z;
    EXPECT_EQ(KVT_ERR_ARG, GOST28147_89_FindParByDerOid(unknown.data(), unknown.size(), &none));
    EXPECT_EQ(nullptr, none);
}

// Registering from many threads at once, repeatedly, leaves the list of eleven entries intact.
TEST(Gost28147Registry, RegisteringIsIdempotentAcrossThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures]() {
            for (int i = 0; i < 200; ++i) {
                const GOST28147_89_PARAMSET *p = nullptr;
                const GOST28147_89_PARAMSET &want =
                    gost28147_89_paramsets[(t + i) % GOST28147_89_PARAMSET_COUNT];
                if (GOST28147_89_RegisterCryptoProPar() != 0 ||
                    GOST28147_89_FindParByDerOid(want.der, want.der_length, &p) != 0 || p != &want) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(std::vector<int>(8, 0), failures);
    size_t n = 0;
    for (const GOST28147_89_PARAMSET *p = &gost28147_89_paramsets[0]; p != nullptr && n <= 20; p = p->next) {
        EXPECT_EQ(&gost28147_89_paramsets[n], p);
        ++n;
    }
    EXPECT_EQ(static_cast<size_t>(GOST28147_89_PARAMSET_COUNT), n);
}

} // namespace
