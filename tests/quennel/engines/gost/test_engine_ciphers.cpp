// The ciphers and MACs of the engine "gost": GOST 28147-89 (gost28147.txt), Kuznyechik and Magma
// in the GOST R 34.13-2015 modes (kuznyechik.txt, magma.txt) through EVP, the controls, the
// AlgorithmIdentifier parameters, and the OpenSSL command line with the loadable engine module.
#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engines/gost/kvt_eng_2012.h"
#include "engines/gost/kvt_gost28147.h"
#include "engines/gost/kvt_gost28147_tls.h"
#include "kvt_init.h"
#include "engines/gost/kvt_kuznechik.h"
#include "engines/gost/kvt_magma.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "test_openssl_cli.h"
#include "test_process.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace
{

using vtest::Bytes;
using CipherCtxPtr = kvt_ptr<EVP_CIPHER_CTX>;
using MdCtxPtr = kvt_ptr<EVP_MD_CTX>;

class EngineCiphers : public ::testing::Test
{
  protected:
    // Registration runs once for the whole suite. Every lookup by name below
    // (EVP_get_cipherbyname, EVP_get_digestbyname) depends on it. An ASSERT here stops the suite
    // setup when registration does not return 1.
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    // The error queue is emptied before each test, so errors left by an earlier test cannot show
    // up in this one.
    void SetUp() override { ERR_clear_error(); }
};

CipherCtxPtr new_cipher_ctx()
{
    // The kvt_ptr owns the new context and frees it when it leaves scope. Each helper and test
    // gets a fresh context.
    return CipherCtxPtr(EVP_CIPHER_CTX_new());
}

// How a cipher context is prepared: the library's usual order (init without key, parameters by
// control, init with key and IV).
struct CipherSetup {
    // The cipher is chosen in the first init of start. The later init passes null, so this choice
    // stays.
    const EVP_CIPHER *cipher = nullptr;
    Bytes key;
    Bytes iv;
    // This NID is passed as the integer argument of KVT_CTRL_PARAMSET, on the unkeyed context.
    int paramset = 0;    // KVT_CTRL_PARAMSET before the key, 0: none
    // This value is the integer argument of KVT_CTRL_SET_KEY. mode_setup sets it to the record's
    // IV length when that IV is longer than the cipher's own.
    int iv_override = 0; // KVT_CTRL_SET_KEY (Kuznyechik, Magma) before the key, 0: none
};

// The first init fixes only the cipher and the direction, so the controls act on an unkeyed
// context. The second init passes a null cipher, which keeps the one chosen, and supplies the key
// and IV. The function returns false at the first step that does not give 1, so crypt can report
// "(failed)".
bool start(EVP_CIPHER_CTX *ctx, const CipherSetup &s, bool encrypt)
{
    const int enc = encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx, s.cipher, nullptr, nullptr, nullptr, enc) != 1) {
        return false;
    }
    if (s.paramset != 0 && EVP_CIPHER_CTX_ctrl(ctx, KVT_CTRL_PARAMSET, s.paramset, nullptr) != 1) {
        return false;
    }
    if (s.iv_override != 0 && EVP_CIPHER_CTX_ctrl(ctx, KVT_CTRL_SET_KEY, s.iv_override, nullptr) != 1) {
        return false;
    }
    // An empty IV becomes a null pointer, as for ECB records, which carry no IV. The key is passed
    // without a length: the cipher reads its fixed 32 bytes, the length the selector test asserts
    // for every engine cipher.
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, s.key.data(), s.iv.empty() ? nullptr : s.iv.data(),
                             enc) == 1;
}

// Runs the cipher over in, fed in pieces of `piece` bytes (0: one call); "(failed)" on failure.
std::string crypt(const CipherSetup &s, bool encrypt, const Bytes &in, size_t piece = 0)
{
    CipherCtxPtr ctx = new_cipher_ctx();
    if (!start(ctx.get(), s, encrypt)) {
        return "(failed)";
    }
    // The buffer holds 32 bytes more than the input. Whatever Update holds back and Final releases
    // still fits. With block size 1, which the selector test asserts, the output normally equals
    // the input in length.
    Bytes out(in.size() + 32);
    int total = 0;
    // For an empty input the loop does not run at all, and only Final decides the result.
    for (size_t off = 0; off < in.size();) {
        // With piece 0 the whole input goes into one Update. Otherwise it goes in chunks of piece
        // bytes, with a shorter last chunk: 16 bytes with piece 5 go in as 5, 5, 5 and 1.
        const size_t n = piece == 0 ? in.size() : std::min(piece, in.size() - off);
        int len = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + total, &len, in.data() + off, static_cast<int>(n)) !=
            1) {
            return "(failed)";
        }
        // Each Update writes at the running total, so the pieces come out contiguous.
        total += len;
        off += n;
    }
    int len = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
        return "(failed)";
    }
    // The hex string covers the Update output plus whatever Final added.
    return vtest::to_hex(out.data(), static_cast<size_t>(total + len));
}

// ---- Selectors and names ---------------------------------------------------------------------

TEST_F(EngineCiphers, SelectorOffersTheFifteenCiphersByBothSpellings)
{
    // ENGINE_by_id gives a structural reference, which the ENGINE_free below gives back.
    ENGINE *e = ENGINE_by_id(KVT_GOST_ENGINE_ID);
    ASSERT_NE(nullptr, e);
    const int *nids = nullptr;
    // An ENGINE_CIPHERS_PTR is the engine's selector function. The calls below use its two forms.
    ENGINE_CIPHERS_PTR ciphers = ENGINE_get_ciphers(e);
    ASSERT_NE(nullptr, ciphers);
    const int expected[] = {KVT_NID_GOST89,        KVT_NID_GOST89_CNT,    KVT_NID_GOST89_CBC,
                            KVT_NID_GOST89_ECB,    KVT_NID_KUZNECHIK_ECB, KVT_NID_KUZNECHIK_CBC,
                            KVT_NID_KUZNECHIK_CTR, KVT_NID_KUZNECHIK_OFB, KVT_NID_KUZNECHIK_CFB,
                            KVT_NID_MAGMA_ECB,     KVT_NID_MAGMA_CBC,     KVT_NID_MAGMA_CTR,
                            KVT_NID_MAGMA_OFB,     KVT_NID_MAGMA_CFB,     KVT_NID_GOST89_CNT_12};
    // Called with a null cipher pointer and nid 0, the selector lists its NIDs. It returns the
    // count and points nids at its table, so both the count 15 and the order of the table are
    // checked.
    ASSERT_EQ(15, ciphers(e, nullptr, &nids, 0));
    for (size_t i = 0; i < std::size(expected); i++) {
        EXPECT_EQ(expected[i], nids[i]);
        const EVP_CIPHER *c = nullptr;
        // Called with a cipher pointer and a NID, the selector returns 1 and writes the cipher
        // object.
        EXPECT_EQ(1, ciphers(e, &c, nullptr, nids[i]));
        ASSERT_NE(nullptr, c);
        // The cipher registered under the short name must be the very object the engine serves,
        // not a copy.
        EXPECT_EQ(c, EVP_get_cipherbyname(OBJ_nid2sn(nids[i])));
        EXPECT_EQ(32, EVP_CIPHER_get_key_length(c));
        // Block size 1 holds for ECB and CBC too. The library therefore buffers and pads nothing,
        // and the engine itself refuses partial blocks (see the block-mode tests below).
        EXPECT_EQ(1, EVP_CIPHER_get_block_size(c));
        EXPECT_LE(EVP_CIPHER_get_iv_length(c), 16); // the library's IV buffers
        // This is a functional reference to the engine that the library uses by default for the
        // NID. ENGINE_finish releases it.
        ENGINE *serving = ENGINE_get_cipher_engine(nids[i]);
        ASSERT_NE(nullptr, serving);
        EXPECT_STREQ("gost", ENGINE_get_id(serving));
        ENGINE_finish(serving);
    }
    // Neither a foreign cipher nor a GOST 28147-89 mode name the engine does not offer.
    for (const int nid : {static_cast<int>(NID_aes_128_cbc), static_cast<int>(KVT_NID_GOST89_CTR)}) {
        // c is primed with AES, so the check below proves that the selector writes null on refusal
        // rather than leaving the pointer as it was.
        const EVP_CIPHER *c = EVP_aes_128_cbc();
        EXPECT_EQ(0, ciphers(e, &c, nullptr, nid));
        EXPECT_EQ(nullptr, c);
    }
    ENGINE_free(e);

    // For every mode, both spellings must resolve to one and the same cipher object.
    for (const char *mode : {"ecb", "cbc", "ctr", "ofb", "cfb"}) {
        const std::string system_name = std::string("kuznechik-") + mode;
        const std::string library_name = std::string("kuznyechik-") + mode;
        ASSERT_NE(nullptr, EVP_get_cipherbyname(system_name.c_str())) << system_name;
        EXPECT_EQ(EVP_get_cipherbyname(system_name.c_str()), EVP_get_cipherbyname(library_name.c_str()));
    }
    // These are the names with spaces and the MAC digests. Each must map to the exact object
    // returned by the engine's getter.
    EXPECT_EQ(kvt_cipher_magma_cbc(), EVP_get_cipherbyname("MAGMA CBC"));
    EXPECT_EQ(kvt_cipher_gost89(), EVP_get_cipherbyname("GOST 28147-89"));
    EXPECT_EQ(kvt_md_kuznechik_mac(), EVP_get_digestbyname("kuznechik-mac"));
    EXPECT_EQ(kvt_md_kuznechik_mac(), EVP_get_digestbyname("kuznyechik-mac"));
    EXPECT_EQ(kvt_md_magma_mac(), EVP_get_digestbyname("magma-mac"));
    EXPECT_EQ(kvt_imit_gost89(), EVP_get_digestbyname("gost-mac"));
}

// ---- GOST 28147-89 ---------------------------------------------------------------------------

struct Gost89Case {
    // This is the record as read from gost28147.txt.
    vtest::Case c;
    // This is the getter for the engine cipher that runs the record's mode.
    const EVP_CIPHER *(*cipher)(void);
    // This is the NID applied by KVT_CTRL_PARAMSET. It is NID_undef when OBJ_sn2nid does not know
    // the record's set name, and the known-answer test asserts against that.
    int paramset;
};

// The cipher cases of gost28147.txt by their "mode" and "paramset" fields. Left out: the cases
// under the hash's test table (no cipher parameter set), and the unmeshed CBC cases beyond 1024
// bytes (up to 1024 bytes they equal the engine's meshed CBC under set A).
std::vector<Gost89Case> gost89_cases()
{
    // The record's "mode" field selects the cipher. "cfb" maps to the plain "gost89" cipher, which
    // starts in gamma with feedback.
    const std::map<std::string, const EVP_CIPHER *(*)(void)> ciphers = {{"ecb", kvt_cipher_gost89_ecb},
                                                                        {"cfb", kvt_cipher_gost89},
                                                                        {"cnt", kvt_cipher_gost89_cnt},
                                                                        {"cbc", kvt_cipher_gost89_cbc}};
    std::vector<Gost89Case> out;
    std::vector<vtest::Case> all;
    // Records are first gathered mode by mode, in the map's alphabetical order (cbc, cfb, cnt,
    // ecb). The sort at the end then restores file order.
    for (const auto &[mode, cipher] : ciphers) {
        for (const vtest::Case &c : vtest::claimed("gost28147.txt", {{"mode", mode}})) {
            all.push_back(c);
        }
    }
    for (const vtest::Case &c : all) {
        // hex("mode") is used here as the field's text. The lookup always finds an entry, because
        // every record was claimed under one of these four modes.
        const auto cipher = ciphers.find(c.hex("mode"));
        const std::string &set = c.hex("paramset");
        // Records under the hash's test set name no cipher parameter set, so they are skipped.
        if (set == SN_id_GostR3411_94_TestParamSet) {
            continue;
        }
        // Oscar 1.0 records are kept only up to 1024 bytes, and they run under CryptoPro A. Longer
        // ones would differ, because set A starts meshing after 1024 bytes.
        if (set == SN_id_Gost28147_89_CryptoPro_Oscar_1_0_ParamSet) {
            if (c.bytes("pt").size() <= 1024) {
                out.push_back({c, cipher->second, KVT_NID_GOST89_CRYPTOPRO_A});
            }
            continue;
        }
        // Any other set name is turned into its NID by its short name.
        out.push_back({c, cipher->second, OBJ_sn2nid(set.c_str())});
    }
    // Sorting by case number makes the order of the runs, and so the failure traces, follow the
    // file rather than the map.
    std::sort(out.begin(), out.end(),
              [](const Gost89Case &a, const Gost89Case &b) { return a.c.number < b.c.number; });
    return out;
}

CipherSetup gost89_setup(const vtest::Case &c, const Gost89Case &g)
{
    CipherSetup s;
    // The cipher comes from the getter stored in the Gost89Case.
    s.cipher = g.cipher();
    s.key = c.bytes("key");
    // A record without "iv" gets an empty IV, which start turns into a null pointer.
    s.iv = c.has("iv") ? c.bytes("iv") : Bytes();
    s.paramset = g.paramset;
    return s;
}

TEST_F(EngineCiphers, Gost89KnownAnswersInAnySplit)
{
    const std::vector<Gost89Case> cases = gost89_cases();
    // This count catches records that are lost or newly matched by the filters in gost89_cases.
    EXPECT_EQ(22u, cases.size()); // every ECB, CFB, counter and CBC case the engine can run
    for (const Gost89Case &g : cases) {
        const vtest::Case &c = g.c;
        // A NID_undef set would mean the record's set name is unknown to the object table. The
        // ASSERT stops the test there instead of running with no set.
        ASSERT_NE(NID_undef, g.paramset) << "case " << c.number;
        SCOPED_TRACE("case " + std::to_string(c.number));
        const CipherSetup s = gost89_setup(c, g);
        // The block modes are fed 8-byte pieces, because they refuse partial blocks. The other
        // modes get 5-byte pieces, which straddle the 8-byte blocks: 16 bytes go in as 5, 5, 5 and
        // 1, and so exercise the carrying of state between Update calls.
        const size_t piece = EVP_CIPHER_get_mode(s.cipher) == EVP_CIPH_CBC_MODE ||
                                     EVP_CIPHER_get_mode(s.cipher) == EVP_CIPH_ECB_MODE
                                 ? 8
                                 : 5;
        // Each record is run three ways: in one call, in pieces, and decrypted in pieces back to
        // the plaintext.
        EXPECT_EQ(c.hex("ct"), crypt(s, true, c.bytes("pt")));
        EXPECT_EQ(c.hex("ct"), crypt(s, true, c.bytes("pt"), piece));
        EXPECT_EQ(c.hex("pt"), crypt(s, false, c.bytes("ct"), piece));
    }
}

// Without any parameter set chosen the context works under the engine's default, param Z.
TEST_F(EngineCiphers, Gost89DefaultsToParamZ)
{
    // claimed_one is expected to find exactly one CFB record under param Z.
    const vtest::Case c =
        vtest::claimed_one("gost28147.txt", {{"mode", "cfb"}, {"paramset", SN_id_tc26_gost_28147_param_Z}});
    // The aggregate leaves paramset at 0, so start sends no parameter-set control.
    CipherSetup s{kvt_cipher_gost89(), c.bytes("key"), c.bytes("iv")};
    EXPECT_EQ(c.hex("ct"), crypt(s, true, c.bytes("pt")));

    // Keyed in one call, without the library's parameter step, it is the same.
    CipherCtxPtr ctx = new_cipher_ctx();
    // Cipher, key and IV go in one call here, so no control step comes between the inits.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), kvt_cipher_gost89(), nullptr, s.key.data(), s.iv.data()));
    const Bytes pt = c.bytes("pt");
    // The output buffer is exactly the plaintext's size and no Final is called. In this mode
    // Update returns every byte.
    Bytes out(pt.size());
    int len = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())));
    EXPECT_EQ(c.hex("ct"), vtest::to_hex(out));
}

TEST_F(EngineCiphers, Gost89ModeControls)
{
    // The two 8-byte records are read with the CBC record's key and IV. The CFB check below
    // therefore relies on both records sharing that key and IV.
    const vtest::Case cbc = vtest::claimed_one(
        "gost28147.txt",
        {{"mode", "cbc"}, {"paramset", SN_id_Gost28147_89_CryptoPro_Oscar_1_0_ParamSet}, {"len:pt", "8"}});
    const vtest::Case cfb = vtest::claimed_one(
        "gost28147.txt",
        {{"mode", "cfb"}, {"paramset", SN_id_Gost28147_89_CryptoPro_A_ParamSet}, {"len:pt", "8"}});
    const Bytes key = cbc.bytes("key");
    const Bytes iv = cbc.bytes("iv");
    CipherCtxPtr ctx = new_cipher_ctx();
    // The plain cipher is keyed first. The parameter-set control then acts on a keyed context,
    // which re-keys it under set A.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), kvt_cipher_gost89(), nullptr, key.data(), iv.data()));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_PARAMSET, KVT_NID_GOST89_CRYPTOPRO_A, nullptr));
    int mode = 0;
    // KVT_CTRL_GET_MODE writes the current mode through the pointer.
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_GET_MODE, 0, &mode));
    EXPECT_EQ(KVT_GOST89_EXT_MODE_CFB, mode);
    // 2 switches to CBC: the context encrypts as "gost89-cbc" does.
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_SET_MODE, KVT_GOST89_EXT_MODE_CBC, nullptr));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_GET_MODE, 0, &mode));
    EXPECT_EQ(KVT_GOST89_EXT_MODE_CBC, mode);
    const Bytes pt = cbc.bytes("pt");
    Bytes out(pt.size());
    int len = 0;
    // This is a single 8-byte block. The Oscar record's ciphertext is expected under set A,
    // because the two sets agree up to 1024 bytes.
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())));
    EXPECT_EQ(cbc.hex("ct"), vtest::to_hex(out));

    // A library init with the key gives back gamma with feedback; the parameter set stays.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_GET_MODE, 0, &mode));
    EXPECT_EQ(KVT_GOST89_EXT_MODE_CFB, mode);
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())));
    EXPECT_EQ(cfb.hex("ct"), vtest::to_hex(out));

    // The engine prints its diagnostics to stderr. They are captured and compared whole, in the
    // order the calls were made.
    testing::internal::CaptureStderr();
    // Mode 5 is refused with 0, and the message names the number.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_SET_MODE, 5, nullptr));
    // EXPECT_GE(0, ...) accepts 0 or any negative result. The plain cipher has no
    // KVT_CTRL_SET_KEY.
    EXPECT_GE(0, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, 32, nullptr));
    EXPECT_EQ("kvt_cipher_ctl: Unsupported cipher mode 5\nkvt_cipher_ctl: Unsupported command 4100\n",
              testing::internal::GetCapturedStderr());

    // The siblings have fixed modes.
    CipherCtxPtr cnt = new_cipher_ctx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(cnt.get(), kvt_cipher_gost89_cnt(), nullptr, key.data(), iv.data()));
    testing::internal::CaptureStderr();
    // The counter cipher does not take KVT_CTRL_SET_MODE at all.
    EXPECT_GE(0, EVP_CIPHER_CTX_ctrl(cnt.get(), KVT_CTRL_SET_MODE, KVT_GOST89_EXT_MODE_CBC, nullptr));
    EXPECT_EQ("kvt_cipher_ctl_cnt: Unsupported command 4098\n", testing::internal::GetCapturedStderr());
}

// A parameter set given to a keyed context re-keys it; given to an unkeyed one it is remembered
// (never keyed with an empty key) and an IV-only re-initialisation keeps it and restarts.
TEST_F(EngineCiphers, Gost89ParameterSetAndIvControls)
{
    // CBC over 1024 bytes: the same under set A, whose meshing starts after them
    const vtest::Case c = vtest::claimed_one(
        "gost28147.txt",
        {{"mode", "cbc"}, {"paramset", SN_id_Gost28147_89_CryptoPro_Oscar_1_0_ParamSet}, {"len:pt", "1024"}});
    const Bytes key = c.bytes("key");
    const Bytes iv = c.bytes("iv");
    const Bytes pt = c.bytes("pt");
    CipherCtxPtr ctx = new_cipher_ctx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), kvt_cipher_gost89_cbc(), nullptr, key.data(), iv.data()));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_PARAMSET, KVT_NID_GOST89_CRYPTOPRO_A, nullptr));
    Bytes out(pt.size());
    int len = 0;
    // 64 bytes are encrypted first, only to advance the state away from the start.
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), 64));
    // The IV-only re-init starts the same message again under set A.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data()));
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())));
    EXPECT_EQ(c.hex("ct"), vtest::to_hex(out));

    CipherCtxPtr unkeyed = new_cipher_ctx();
    // This context is inited with neither key nor IV.
    ASSERT_EQ(1, EVP_EncryptInit_ex(unkeyed.get(), kvt_cipher_gost89_cbc(), nullptr, nullptr, nullptr));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(unkeyed.get(), KVT_CTRL_PARAMSET, KVT_NID_GOST89_CRYPTOPRO_A, nullptr));
    // kvt_gost89_ctx from the engine's header lets the test read the context's fields directly.
    const auto *data = static_cast<const kvt_gost89_ctx *>(EVP_CIPHER_CTX_get_cipher_data(unkeyed.get()));
    // After the parameter-set control, both flags are still 0: the set was only remembered, and no
    // key schedule was built.
    EXPECT_EQ(0u, data->key_set);
    EXPECT_EQ(0u, data->cctx.initialized);
    testing::internal::CaptureStderr();
    // An Update before any key must not return 1. The diagnostics it prints are discarded.
    EXPECT_NE(1, EVP_EncryptUpdate(unkeyed.get(), out.data(), &len, pt.data(), 8));
    testing::internal::GetCapturedStderr();
    // An IV-only init must leave the remembered set in place.
    ASSERT_EQ(1, EVP_EncryptInit_ex(unkeyed.get(), nullptr, nullptr, nullptr, iv.data()));
    EXPECT_EQ(KVT_NID_GOST89_CRYPTOPRO_A, data->paramset_nid);
    // The key comes with a null IV. The expected full output shows that the IV from the previous
    // init is used.
    ASSERT_EQ(1, EVP_EncryptInit_ex(unkeyed.get(), nullptr, nullptr, key.data(), nullptr));
    ASSERT_EQ(1, EVP_EncryptUpdate(unkeyed.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())));
    EXPECT_EQ(c.hex("ct"), vtest::to_hex(out));
}

TEST_F(EngineCiphers, Gost89BlockModesRefusePartialBlocks)
{
    // The key and IV are filled with arbitrary constants. Only the lengths matter here.
    const Bytes key(32, 7);
    const Bytes iv(8, 1);
    for (const EVP_CIPHER *cipher : {kvt_cipher_gost89_cbc(), kvt_cipher_gost89_ecb()}) {
        CipherSetup s{cipher, key, iv};
        testing::internal::CaptureStderr();
        // 13 bytes in one call is not a whole number of 8-byte blocks.
        EXPECT_EQ("(failed)", crypt(s, true, Bytes(13, 5)));
        // 16 bytes fed in 5-byte pieces fail at the first piece of 5 bytes.
        EXPECT_EQ("(failed)", crypt(s, true, Bytes(16, 5), 5));
        EXPECT_NE("", testing::internal::GetCapturedStderr());
        // 16 bytes in 8-byte pieces succeed, giving 32 hex characters.
        EXPECT_EQ(32u, crypt(s, true, Bytes(16, 5), 8).size());
    }
}

// What one context writes into an AlgorithmIdentifier another reads back.
TEST_F(EngineCiphers, CipherParametersRoundTrip)
{
    struct Row {
        const EVP_CIPHER *cipher;
        // For the block ciphers this field is only a label. The parameter-set control is sent only
        // for the two GOST 28147-89 ciphers.
        int paramset; // written for GOST 28147-89; the block cipher's own object for the others
        // This is the exact stderr text expected when the shortened IV is refused.
        const char *bad_iv_text;
    };
    const Row rows[] = {
        {kvt_cipher_gost89(), KVT_NID_GOST89_CRYPTOPRO_B, "gost89_get_asn1_parameters: Invalid IV length\n"},
        {kvt_cipher_gost89_cnt(), KVT_NID_GOST89_PARAM_Z, "gost89_get_asn1_parameters: Invalid IV length\n"},
        {kvt_cipher_kuznechik_cbc(), KVT_NID_KUZNECHIK, "kuznechik_get_asn1_parameters: Invalid IV length\n"},
        {kvt_cipher_kuznechik_ctr(), KVT_NID_KUZNECHIK, "kuznechik_get_asn1_parameters: Invalid IV length\n"},
        {kvt_cipher_magma_cfb(), KVT_NID_MAGMA, "magma_get_asn1_parameters: Invalid IV length\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(OBJ_nid2sn(EVP_CIPHER_get_nid(r.cipher)));
        const size_t iv_len = static_cast<size_t>(EVP_CIPHER_get_iv_length(r.cipher));
        // The IV length comes from the cipher: 8 for the GOST 28147-89 ciphers and Magma, 16 for
        // Kuznyechik.
        Bytes iv(iv_len);
        // The IV bytes are a0, a1, a2 and so on, so any shift or truncation would show in the
        // comparison.
        for (size_t i = 0; i < iv_len; i++) {
            iv[i] = static_cast<uint8_t>(0xa0 + i);
        }
        const Bytes key(32, 0x11);
        CipherCtxPtr writer = new_cipher_ctx();
        ASSERT_EQ(1, EVP_EncryptInit_ex(writer.get(), r.cipher, nullptr, nullptr, nullptr));
        if (EVP_CIPHER_get_nid(r.cipher) == KVT_NID_GOST89 ||
            EVP_CIPHER_get_nid(r.cipher) == KVT_NID_GOST89_CNT) {
            ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(writer.get(), KVT_CTRL_PARAMSET, r.paramset, nullptr));
        }
        // The writer is keyed only after the optional parameter-set control, in the same order
        // that start uses.
        ASSERT_EQ(1, EVP_EncryptInit_ex(writer.get(), nullptr, nullptr, key.data(), iv.data()));
        kvt_ptr<ASN1_TYPE> type(ASN1_TYPE_new());
        // The writer encodes its IV, and for GOST 28147-89 its set, as a SEQUENCE.
        ASSERT_EQ(1, EVP_CIPHER_param_to_asn1(writer.get(), type.get()));
        ASSERT_EQ(V_ASN1_SEQUENCE, ASN1_TYPE_get(type.get()));

        CipherCtxPtr reader = new_cipher_ctx();
        ASSERT_EQ(1, EVP_DecryptInit_ex(reader.get(), r.cipher, nullptr, nullptr, nullptr));
        // The unkeyed reader takes the IV, and for GOST 28147-89 the set, from the encoding.
        ASSERT_EQ(1, EVP_CIPHER_asn1_to_param(reader.get(), type.get()));
        EXPECT_EQ(vtest::to_hex(iv), vtest::to_hex(EVP_CIPHER_CTX_original_iv(reader.get()), iv_len));
        if (EVP_CIPHER_get_nid(r.cipher) == KVT_NID_GOST89 ||
            EVP_CIPHER_get_nid(r.cipher) == KVT_NID_GOST89_CNT) {
            const auto *d = static_cast<const kvt_gost89_ctx *>(EVP_CIPHER_CTX_get_cipher_data(reader.get()));
            EXPECT_EQ(r.paramset, d->paramset_nid);
        }
        // The reader decrypts what the writer encrypts.
        const Bytes pt(48, 0x3c);
        Bytes ct(pt.size()), back(pt.size());
        int len = 0;
        ASSERT_EQ(1,
                  EVP_EncryptUpdate(writer.get(), ct.data(), &len, pt.data(), static_cast<int>(pt.size())));
        // The reader is keyed with a null IV, so it must decrypt with the IV it took from the
        // encoding.
        ASSERT_EQ(1, EVP_DecryptInit_ex(reader.get(), nullptr, nullptr, key.data(), nullptr));
        ASSERT_EQ(1,
                  EVP_DecryptUpdate(reader.get(), back.data(), &len, ct.data(), static_cast<int>(ct.size())));
        EXPECT_EQ(vtest::to_hex(pt), vtest::to_hex(back));

        // An IV one byte short is refused.
        const unsigned char *p = type->value.sequence->data;
        Bytes der(p, p + type->value.sequence->length);
        ASSERT_EQ(0x04, der[2]); // SEQUENCE { OCTET STRING iv, OBJECT IDENTIFIER }
        // Dropping the first IV byte lowers both the outer length and the IV length by one. For
        // example, a 16-byte IV becomes 15 bytes. This edit works because both lengths fit in one
        // short-form byte.
        der[1] -= 1;
        der[3] -= 1;
        der.erase(der.begin() + 4);
        kvt_ptr<ASN1_TYPE> shorter(ASN1_TYPE_new());
        // ASN1_TYPE_set hands seq to shorter, which frees it.
        ASN1_STRING *seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
        ASN1_STRING_set(seq, der.data(), static_cast<int>(der.size()));
        ASN1_TYPE_set(shorter.get(), V_ASN1_SEQUENCE, seq);
        CipherCtxPtr refused = new_cipher_ctx();
        ASSERT_EQ(1, EVP_DecryptInit_ex(refused.get(), r.cipher, nullptr, nullptr, nullptr));
        testing::internal::CaptureStderr();
        // The refusal may be 0 or negative. The message names the cipher family's parser.
        EXPECT_GE(0, EVP_CIPHER_asn1_to_param(refused.get(), shorter.get()));
        EXPECT_EQ(r.bad_iv_text, testing::internal::GetCapturedStderr());
    }
}

// ---- MACs ------------------------------------------------------------------------------------

struct MacRun {
    // This is the MAC digest that is run.
    const EVP_MD *md;
    // The key is given only by KVT_CTRL_SET_KEY, after the digest init.
    Bytes key;
    // When nonzero, this set is applied before the key.
    int paramset = 0; // "gost-mac" only
};

// The MAC of msg, key set by control after the library's init; "(failed)" on failure.
std::string mac_of(const MacRun &r, const Bytes &msg, size_t piece = 0)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // The steps short-circuit in order: init, the optional parameter set, then the key. The key's
    // pointer loses const because the control takes a plain pointer.
    if (EVP_DigestInit_ex(ctx.get(), r.md, nullptr) != 1 ||
        (r.paramset != 0 && EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_PARAMSET, r.paramset, nullptr) != 1) ||
        EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, static_cast<int>(r.key.size()),
                        const_cast<uint8_t *>(r.key.data())) != 1) {
        return "(failed)";
    }
    for (size_t off = 0; off < msg.size();) {
        // The pieces work as in crypt. An empty message gives no Update, so Final alone decides
        // the result.
        const size_t n = piece == 0 ? msg.size() : std::min(piece, msg.size() - off);
        if (EVP_DigestUpdate(ctx.get(), msg.data() + off, n) != 1) {
            return "(failed)";
        }
        off += n;
    }
    // EVP_MAX_MD_SIZE fits any digest. len reports the MAC's actual size.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
        return "(failed)";
    }
    return vtest::to_hex(out, len);
}

TEST_F(EngineCiphers, MacsMatchTheVectors)
{
    size_t checked = 0;
    // The MAC cases under the parameter set each names. The empty message is refused, as the core
    // refuses it: the file's zero state is another implementation's answer.
    for (const vtest::Case &c : vtest::claimed("gost28147.txt", {{"mode", "mac"}})) {
        // The record's set name turns into the NID the control needs.
        const int set = OBJ_sn2nid(c.hex("paramset").c_str());
        ASSERT_NE(NID_undef, set) << "gost28147.txt case " << c.number;
        const MacRun r{kvt_imit_gost89(), c.bytes("key"), set};
        // Empty messages are expected to fail rather than yield the file's value. They still count
        // toward the total.
        if (c.bytes("msg").empty()) {
            EXPECT_EQ("(failed)", mac_of(r, c.bytes("msg"))) << "gost28147.txt case " << c.number;
            checked++;
            continue;
        }
        EXPECT_EQ(c.hex("mac"), mac_of(r, c.bytes("msg"))) << "gost28147.txt case " << c.number;
        // Pieces of 3 bytes cross the 8-byte block boundaries.
        EXPECT_EQ(c.hex("mac"), mac_of(r, c.bytes("msg"), 3)) << "gost28147.txt case " << c.number;
        checked++;
    }
    for (const auto &[file, md] :
         {std::pair<const char *, const EVP_MD *>{"kuznyechik.txt", kvt_md_kuznechik_mac()},
          {"magma.txt", kvt_md_magma_mac()}}) {
        for (const vtest::Case &c : vtest::claimed(file, {{"mode", "mac"}})) {
            // The files hold the full-block MAC. The engine's digest is shorter, so only the first
            // 2 × size hex characters are compared: 16 for Kuznyechik's 8 bytes, and 8 for Magma's
            // 4.
            const std::string want =
                c.hex("mac_full").substr(0, 2 * static_cast<size_t>(EVP_MD_get_size(md)));
            const MacRun r{md, c.bytes("key")};
            EXPECT_EQ(want, mac_of(r, c.bytes("msg"))) << file << " case " << c.number;
            EXPECT_EQ(want, mac_of(r, c.bytes("msg"), 7)) << file << " case " << c.number;
            checked++;
        }
    }
    // 12 records come from gost28147.txt and 5 from each of the other two files.
    EXPECT_EQ(12u + 5u + 5u, checked);
    EXPECT_EQ(4, EVP_MD_get_size(kvt_imit_gost89()));
    EXPECT_EQ(8, EVP_MD_get_size(kvt_md_kuznechik_mac()));
    EXPECT_EQ(16, EVP_MD_get_block_size(kvt_md_kuznechik_mac()));
    EXPECT_EQ(4, EVP_MD_get_size(kvt_md_magma_mac()));
}

// The cipher and MAC of the TLS suite with GOST R 34.10-2012 keys run under parameter set Z with
// key meshing even when the engine's default is another set, and refuse to be switched off it.
TEST_F(EngineCiphers, TlsSuiteCipherAndMacStayOnParamZ)
{
    // The kvt_ptr gives the engine reference back at the end.
    const kvt_ptr<ENGINE> e(ENGINE_by_id(KVT_GOST_ENGINE_ID));
    ASSERT_TRUE(e);
    EXPECT_EQ(kvt_cipher_gost89_cnt_12(), EVP_get_cipherbyname("gost89-cnt-12"));
    EXPECT_EQ(kvt_imit_gost89_12(), EVP_get_digestbyname("gost-mac-12"));
    // From here on, the engine's default set is CryptoPro A. The -12 cipher and MAC must still
    // work under Z.
    ASSERT_EQ(1,
              ENGINE_ctrl_cmd_string(e.get(), "PARAMS_GOST28147", "id-Gost28147-89-CryptoPro-A-ParamSet", 0));
    const vtest::Case cnt =
        vtest::claimed_one("gost28147.txt", {{"mode", "cnt"}, {"paramset", SN_id_tc26_gost_28147_param_Z}});
    const std::vector<vtest::Case> z_macs =
        vtest::claimed("gost28147.txt", {{"mode", "mac"}, {"paramset", SN_id_tc26_gost_28147_param_Z}});
    CipherSetup s;
    s.cipher = kvt_cipher_gost89_cnt_12();
    s.key = cnt.bytes("key");
    s.iv = cnt.bytes("iv");
    // Encryption is fed in pieces of 100 and decryption in pieces of 7.
    const std::string tls_ct = crypt(s, true, cnt.bytes("pt"), 100);
    const std::string tls_pt = crypt(s, false, cnt.bytes("ct"), 7);
    // Set A is asked of the -12 cipher through the control. The expected result is failure.
    s.paramset = KVT_NID_GOST89_CRYPTOPRO_A;
    const std::string switched = crypt(s, true, cnt.bytes("pt"));
    // The plain counter cipher with no control follows the default, now A, so its output must
    // differ from the Z record.
    s.cipher = kvt_cipher_gost89_cnt();
    s.paramset = 0;
    const std::string default_ct = crypt(s, true, cnt.bytes("pt"));
    std::vector<std::string> macs;
    for (const vtest::Case &c : z_macs) {
        // The MAC is computed for each Z record, in 5-byte pieces, with no parameter-set control.
        macs.push_back(mac_of(MacRun{kvt_imit_gost89_12(), c.bytes("key")}, c.bytes("msg"), 5));
    }
    const std::string mac_switched =
        mac_of(MacRun{kvt_imit_gost89_12(), z_macs.at(0).bytes("key"), KVT_NID_GOST89_CRYPTOPRO_A},
               z_macs.at(0).bytes("msg"));
    // All results are gathered before the default goes back to Z, and checked only afterwards. An
    // ASSERT among the checks therefore cannot return while the default is still on A.
    ASSERT_EQ(1, ENGINE_ctrl_cmd_string(e.get(), "PARAMS_GOST28147", "id-tc26-gost-28147-param-Z", 0));

    EXPECT_EQ(cnt.hex("ct"), tls_ct);
    EXPECT_EQ(cnt.hex("pt"), tls_pt);
    EXPECT_EQ("(failed)", switched);
    EXPECT_NE(cnt.hex("ct"), default_ct); // "gost89-cnt" follows the engine's default
    ASSERT_EQ(2u, macs.size());
    EXPECT_EQ(z_macs.at(0).hex("mac"), macs[0]);
    EXPECT_EQ(z_macs.at(1).hex("mac"), macs[1]);
    EXPECT_EQ("(failed)", mac_switched);
}

TEST_F(EngineCiphers, MacControlsAndCopies)
{
    // This is the one record of 1032 bytes, long enough for key meshing under set A.
    const vtest::Case c = vtest::claimed_one(
        "gost28147.txt",
        {{"mode", "mac"}, {"paramset", SN_id_Gost28147_89_CryptoPro_A_ParamSet}, {"len:msg", "1032"}});
    const Bytes key = c.bytes("key");
    const Bytes msg = c.bytes("msg");
    for (const EVP_MD *md : {kvt_imit_gost89(), kvt_md_kuznechik_mac(), kvt_md_magma_mac()}) {
        SCOPED_TRACE(OBJ_nid2sn(EVP_MD_get_type(md)));
        // Only gost-mac takes a parameter set. For the two block-cipher MACs, 0 means no control
        // is sent.
        const int set = md == kvt_imit_gost89() ? KVT_NID_GOST89_CRYPTOPRO_A : 0;
        MdCtxPtr ctx(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), md, nullptr));
        int key_len = 0;
        // On these MAC contexts, KVT_CTRL_GET_MODE writes 32, which is checked as the key length.
        ASSERT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_GET_MODE, 0, &key_len));
        EXPECT_EQ(32, key_len);
        // Without a key nothing is MACed; a short key is refused.
        testing::internal::CaptureStderr();
        // Update before a key must fail.
        EXPECT_NE(1, EVP_DigestUpdate(ctx.get(), msg.data(), 8));
        // A 16-byte key is refused with 0.
        EXPECT_EQ(0, EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, 16, const_cast<uint8_t *>(key.data())));
        const std::string err = testing::internal::GetCapturedStderr();
        // The message is searched for, not compared whole, because its prefix differs from one MAC
        // to the next.
        EXPECT_NE(std::string::npos, err.find("Invalid key length 16\n")) << err;

        // A fresh init drops the refused attempt before the real run.
        ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), md, nullptr));
        if (set != 0) {
            ASSERT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_PARAMSET, set, nullptr));
        }
        ASSERT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, 32, const_cast<uint8_t *>(key.data())));
        // After 100 bytes the context is copied. Both contexts then take the remaining bytes. The
        // two MACs must agree with each other, and with a one-call run through mac_of.
        ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data(), 100));
        MdCtxPtr copy(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_MD_CTX_copy_ex(copy.get(), ctx.get()));
        ASSERT_EQ(1, EVP_DigestUpdate(copy.get(), msg.data() + 100, msg.size() - 100));
        ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data() + 100, msg.size() - 100));
        // 16-byte buffers are enough, since the MAC sizes are 4, 8 and 4.
        unsigned char a[16], b[16];
        unsigned int la = 0, lb = 0;
        ASSERT_EQ(1, EVP_DigestFinal_ex(ctx.get(), a, &la));
        ASSERT_EQ(1, EVP_DigestFinal_ex(copy.get(), b, &lb));
        EXPECT_EQ(vtest::to_hex(a, la), vtest::to_hex(b, lb));
        EXPECT_EQ(mac_of({md, key, set}, msg), vtest::to_hex(a, la));
    }
    const MacRun mac{kvt_imit_gost89(), key, KVT_NID_GOST89_CRYPTOPRO_A};
    // Finally the gost-mac result under set A must match the record's value.
    EXPECT_EQ(c.hex("mac"), mac_of(mac, msg));
}

// The IV of control 0x1002 starts the MAC state, as the core's IV does.
TEST_F(EngineCiphers, GostMacWithIvMatchesTheCore)
{
    const Bytes key(32, 0x5a);
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes msg(40, 0x33);
    // The core API is driven directly to get a reference MAC for this IV.
    GOST28147_89_CTX core;
    // The core's default parameter table supplies both the S-box and the key-meshing setting.
    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    // The core returns 0 on success: init, update and final are each asserted to do so.
    ASSERT_EQ(
        0, GOST28147_89_Init(&core, 1, z->tz, GOST28147_89_MODE_MAC, z->key_meshing, iv.data(), key.data()));
    // KVT_BUFFER pairs a length with a data pointer.
    const KVT_BUFFER in = {static_cast<uint32_t>(msg.size()), const_cast<uint8_t *>(msg.data())};
    ASSERT_EQ(0, GOST28147_89_Update(&core, &in, nullptr));
    ASSERT_EQ(0, GOST28147_89_Final(&core));

    MdCtxPtr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), kvt_imit_gost89(), nullptr));
    // The IV given before the key is kept for the keyed init.
    ASSERT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_SET_MODE, 8, const_cast<uint8_t *>(iv.data())));
    ASSERT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, 32, const_cast<uint8_t *>(key.data())));
    ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()));
    unsigned char out[4];
    // A null length pointer is allowed by EVP_DigestFinal_ex. The 4-byte buffer matches gost-mac's
    // size.
    ASSERT_EQ(1, EVP_DigestFinal_ex(ctx.get(), out, nullptr));
    // The core's first 4 MAC bytes are compared with the engine's output.
    EXPECT_EQ(vtest::to_hex(reinterpret_cast<const uint8_t *>(core.mac), 4), vtest::to_hex(out, 4));
}

// ---- Kuznyechik and Magma --------------------------------------------------------------------

struct ModeCase {
    // This is the vector file that holds the records.
    const char *file;
    const char *mode; // the cases' "mode" field
    // This is the getter for the engine cipher of that mode.
    const EVP_CIPHER *(*cipher)(void);
};

std::vector<ModeCase> mode_cases()
{
    // There are five modes for each block cipher, all checked against the files.
    return {
        {"kuznyechik.txt", "ecb", kvt_cipher_kuznechik_ecb},
        {"kuznyechik.txt", "ctr", kvt_cipher_kuznechik_ctr},
        {"kuznyechik.txt", "ofb", kvt_cipher_kuznechik_ofb},
        {"kuznyechik.txt", "cbc", kvt_cipher_kuznechik_cbc},
        {"kuznyechik.txt", "cfb", kvt_cipher_kuznechik_cfb},
        {"magma.txt", "ecb", kvt_cipher_magma_ecb},
        {"magma.txt", "ctr", kvt_cipher_magma_ctr},
        {"magma.txt", "ofb", kvt_cipher_magma_ofb},
        {"magma.txt", "cbc", kvt_cipher_magma_cbc},
        {"magma.txt", "cfb", kvt_cipher_magma_cfb},
    };
}

// An IV longer than the record's is a register of several blocks: the override says how long.
CipherSetup mode_setup(const vtest::Case &c, const ModeCase &m)
{
    CipherSetup s;
    s.cipher = m.cipher();
    s.key = c.bytes("key");
    s.iv = c.has("iv") ? c.bytes("iv") : Bytes();
    // For example, a Kuznyechik CBC record with a 32-byte IV exceeds the cipher's 16 bytes, so the
    // override is set to 32 before keying.
    if (s.iv.size() > static_cast<size_t>(EVP_CIPHER_get_iv_length(s.cipher))) {
        s.iv_override = static_cast<int>(s.iv.size());
    }
    return s;
}

TEST_F(EngineCiphers, ModesMatchTheVectorsInAnySplit)
{
    size_t checked = 0;
    for (const ModeCase &m : mode_cases()) {
        // Every record of the file under this mode is run.
        for (const vtest::Case &c : vtest::claimed(m.file, {{"mode", m.mode}})) {
            SCOPED_TRACE(std::string(m.file) + " case " + std::to_string(c.number));
            checked++;
            const CipherSetup s = mode_setup(c, m);
            const int mode = EVP_CIPHER_get_mode(s.cipher);
            // ECB and CBC get whole-block pieces: 8 bytes for Magma, 16 for Kuznyechik. The other
            // modes get 3-byte pieces, which cross every block boundary.
            const size_t piece =
                mode == EVP_CIPH_ECB_MODE || mode == EVP_CIPH_CBC_MODE
                    ? static_cast<size_t>(EVP_CIPHER_get_nid(s.cipher) == KVT_NID_MAGMA_CBC ||
                                                  EVP_CIPHER_get_nid(s.cipher) == KVT_NID_MAGMA_ECB
                                              ? 8
                                              : 16)
                    : 3;
            // Each record is run in one call, in pieces, and decrypted in pieces.
            EXPECT_EQ(c.hex("ct"), crypt(s, true, c.bytes("pt")));
            EXPECT_EQ(c.hex("ct"), crypt(s, true, c.bytes("pt"), piece));
            EXPECT_EQ(c.hex("pt"), crypt(s, false, c.bytes("ct"), piece));
        }
    }
    // There are 12 cipher records in kuznyechik.txt and 8 in magma.txt. The count catches records
    // that are lost by the filters.
    EXPECT_EQ(12u + 8u, checked); // every cipher case of both files
}

TEST_F(EngineCiphers, IvLengthOverrideBounds)
{
    CipherCtxPtr ctx = new_cipher_ctx();
    // Inited without a key, so the override control acts before keying.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), kvt_cipher_kuznechik_cbc(), nullptr, nullptr, nullptr));
    testing::internal::CaptureStderr();
    // For Kuznyechik an override of 15 or 33 is refused with 0, while 32 is accepted.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, 15, nullptr));
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, 33, nullptr));
    // Kuznyechik does not take KVT_CTRL_PARAMSET. The result may be 0 or negative.
    EXPECT_GE(0, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_PARAMSET, 1, nullptr));
    EXPECT_EQ("kvt_kuznechik_ctrl: Invalid IV length 15\nkvt_kuznechik_ctrl: Invalid IV length 33\n"
              "kvt_kuznechik_ctrl: Unsupported command 4097\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, 32, nullptr));
    CipherCtxPtr magma = new_cipher_ctx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(magma.get(), kvt_cipher_magma_cbc(), nullptr, nullptr, nullptr));
    // For Magma an override of 8 is accepted and 7 is refused.
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(magma.get(), KVT_CTRL_SET_KEY, 8, nullptr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(magma.get(), KVT_CTRL_SET_KEY, 7, nullptr));
    EXPECT_EQ("kvt_magma_ctrl: Invalid IV length 7\n", testing::internal::GetCapturedStderr());
}

TEST_F(EngineCiphers, ModesOfAnyLengthAndWholeBlocks)
{
    const Bytes key(32, 0x42);
    // 61 bytes is a whole number of neither 8- nor 16-byte blocks.
    const Bytes msg(61, 0x17);
    for (const EVP_CIPHER *cipher : {kvt_cipher_kuznechik_ctr(), kvt_cipher_magma_ctr(),
                                     kvt_cipher_kuznechik_ofb(), kvt_cipher_magma_cfb()}) {
        // The IV has exactly the cipher's own length, so no override is needed.
        CipherSetup s{cipher, key, Bytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)), 0x09)};
        const std::string ct = crypt(s, true, msg, 5);
        // The ciphertext has the same length as the message: 122 hex characters, with no padding.
        ASSERT_EQ(2 * msg.size(), ct.size());
        // Decryption in 7-byte pieces must give back the message.
        EXPECT_EQ(vtest::to_hex(msg), crypt(s, false, vtest::from_hex(ct), 7));
    }
    for (const EVP_CIPHER *cipher : {kvt_cipher_kuznechik_ecb(), kvt_cipher_kuznechik_cbc()}) {
        CipherSetup s{cipher, key, Bytes(16, 0x09)};
        testing::internal::CaptureStderr();
        // 17 bytes are refused by Kuznyechik's ECB and CBC, with a diagnostic on stderr.
        EXPECT_EQ("(failed)", crypt(s, true, Bytes(17, 1)));
        EXPECT_NE("", testing::internal::GetCapturedStderr());
    }
}

// Cleanup wipes the key, its schedule and the override: nothing of the key stays behind.
TEST_F(EngineCiphers, CleanupWipesTheContext)
{
    const Bytes key(32, 0x42);
    // A 32-byte IV is used. The block ciphers are told by override to take 32 bytes.
    const Bytes iv(32, 0x24);
    for (const EVP_CIPHER *cipher :
         {kvt_cipher_kuznechik_cbc(), kvt_cipher_magma_ofb(), kvt_cipher_gost89()}) {
        CipherCtxPtr ctx = new_cipher_ctx();
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr));
        // The override is sent only to the block ciphers, because GOST 28147-89 refuses
        // KVT_CTRL_SET_KEY.
        if (cipher != kvt_cipher_gost89()) {
            ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, 32, nullptr));
        }
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()));
        // The engine's context is viewed as raw bytes, sized by EVP_CIPHER_impl_ctx_size.
        const auto *data = static_cast<const uint8_t *>(EVP_CIPHER_CTX_get_cipher_data(ctx.get()));
        const int size = EVP_CIPHER_impl_ctx_size(cipher);
        ASSERT_GT(size, 0);
        // The cleanup is called directly, not through a free, so the data is still allocated and
        // can be inspected.
        int (*cleanup)(EVP_CIPHER_CTX *) = EVP_CIPHER_meth_get_cleanup(cipher);
        ASSERT_EQ(1, cleanup(ctx.get()));
        // Every byte of the context must read zero after the cleanup.
        EXPECT_EQ(Bytes(static_cast<size_t>(size), 0), Bytes(data, data + size));
    }
}

// ---- The command line with the module --------------------------------------------------------

struct CliCase {
    const char *file;
    // These are the field filters that must pick exactly one record.
    vtest::Match is;
    const char *name; // the name given to "openssl enc"
};

TEST_F(EngineCiphers, CommandLineEncWithTheModuleMatchesTheVectors)
{
    // These are the cases run through the command line. Both spellings of Kuznyechik are included,
    // and the GOST 28147-89 cases use the default set Z.
    const CliCase cases[] = {
        // CFB and the counter mode under the default param Z
        {"gost28147.txt", {{"mode", "cfb"}, {"paramset", SN_id_tc26_gost_28147_param_Z}}, "gost89"},
        {"gost28147.txt", {{"mode", "cnt"}, {"paramset", SN_id_tc26_gost_28147_param_Z}}, "gost89-cnt"},
        {"kuznyechik.txt",
         {{"mode", "cbc"}, {"source", "computed"}},
         "kuznechik-cbc"}, // the system's spelling
        {"kuznyechik.txt",
         {{"mode", "ctr"}, {"source", "computed"}},
         "kuznyechik-ctr"}, // the library's spelling
        {"kuznyechik.txt", {{"mode", "ecb"}, {"source", "published"}}, "kuznechik-ecb"},
        {"magma.txt", {{"mode", "cbc"}, {"source", "computed"}}, "magma-cbc"},
        {"magma.txt", {{"mode", "ctr"}, {"source", "computed"}}, "magma-ctr"},
    };
    // This environment is passed to every run of the OpenSSL program.
    const std::vector<std::string> env = vtest::openssl_preload_env();
    for (const CliCase &c : cases) {
        const vtest::Case v = vtest::claimed_one(c.file, c.is);
        SCOPED_TRACE(c.name);
        // Each record is run in both directions: the plaintext must give the ciphertext, and back.
        for (const bool encrypt : {true, false}) {
            const Bytes in = v.bytes(encrypt ? "pt" : "ct");
            // The options are the engine module, the cipher by the given name, the direction,
            // -nopad, and the raw hex key given by -K.
            std::vector<std::string> args = {OPENSSL_PROGRAM,
                                             "enc",
                                             "-engine",
                                             KVT_GOST_ENGINE_MODULE,
                                             "-" + std::string(c.name),
                                             encrypt ? "-e" : "-d",
                                             "-nopad",
                                             "-K",
                                             v.hex("key")};
            // -iv is added only when the record has one, so the ECB case runs without it.
            if (v.has("iv")) {
                args.insert(args.end(), {"-iv", v.hex("iv")});
            }
            // The input goes to the program's standard input as raw bytes.
            const vtest::RunResult r = vtest::run_program(args, env, std::string(in.begin(), in.end()), 30);
            // A nonzero exit fails the case and shows the program's stderr.
            ASSERT_EQ(0, r.exit_code) << r.err;
            // The raw standard output, in hex, must equal the record's other side.
            EXPECT_EQ(v.hex(encrypt ? "ct" : "pt"),
                      vtest::to_hex(reinterpret_cast<const uint8_t *>(r.out.data()), r.out.size()));
        }
    }
}

} // namespace
