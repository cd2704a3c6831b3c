// GOST R 34.13-2015 modes over Kuznyechik and Magma: the mode cases of kuznyechik.txt and
// magma.txt (appendix A of the standard, multi-block IVs, partial last blocks, MAC paths), one
// table over the twelve contexts for split input and in-place processing, and the parameter,
// length and state checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gost_r3413_2015.h"
#include "vector_file.h"

namespace
{

using vtest::Bytes;

// One set of inputs for all twelve contexts: each init lambda takes what its mode needs, ECB uses
// only the key, and a MAC uses the key and s.
struct Params {
    Bytes key;
    Bytes iv;
    size_t s = 0; // portion (CTR, OFB, CFB) or MAC length
};

// Runs a mode over msg fed in pieces of the given sizes (cycled; empty: one call), in place or
// into a separate buffer. A MAC returns its s bytes.
using RunFn = std::function<Bytes(const Params &, bool encrypt, const Bytes &msg,
                                  const std::vector<size_t> &pieces, bool in_place)>;

// One entry of the context table: n is the block size in bytes (16 for Kuznechik, 8 for Magma),
// and run drives the context through init, updates and, for a MAC, final.
struct Mode {
    const char *name;
    size_t n;
    bool whole_blocks; // ECB and CBC take whole blocks only
    RunFn run;
};

// Turns the piece list into the lengths of the update calls, cycling the list and cutting the last
// piece short. For example, total 10 with pieces {3, 4} gives 3, 4, 3. An empty list gives one
// call of the whole length, and total 0 gives no call at all.
std::vector<size_t> cut(size_t total, const std::vector<size_t> &pieces)
{
    std::vector<size_t> lens;
    for (size_t off = 0, i = 0; off < total; ++i) {
        const size_t len = std::min(pieces.empty() ? total : pieces[i % pieces.size()], total - off);
        lens.push_back(len);
        off += len;
    }
    return lens;
}

// Adapts a cipher context to RunFn: init gets the direction as 1 or 0, and each piece goes to
// update. In place, source and destination are the same offset of one copy of msg. Otherwise the
// source is msg and the destination is a separate buffer.
template <class Ctx, class Init, class Update> RunFn cipher(Init init, Update update)
{
    return [init, update](const Params &p, bool encrypt, const Bytes &msg, const std::vector<size_t> &pieces,
                          bool in_place) {
        Ctx ctx;
        EXPECT_EQ(0, init(&ctx, p, encrypt ? 1 : 0));
        Bytes out(msg.size());
        Bytes buf = msg;
        size_t off = 0;
        for (size_t len : cut(msg.size(), pieces)) {
            uint8_t *dst = in_place ? buf.data() + off : out.data() + off;
            const uint8_t *src = in_place ? buf.data() + off : msg.data() + off;
            EXPECT_EQ(0, update(&ctx, src, dst, len));
            off += len;
        }
        // The whole context, key schedule included, is passed to kvt_wipe before it leaves scope.
        kvt_wipe(&ctx, sizeof ctx);
        return in_place ? buf : out;
    };
}

template <class Ctx, class Init, class Update, class Final> RunFn mac(Init init, Update update, Final final)
{
    // The direction and in-place flags do not apply to a MAC. init takes the key and the MAC
    // length s, and final writes exactly s bytes.
    return [init, update, final](const Params &p, bool, const Bytes &msg, const std::vector<size_t> &pieces,
                                 bool) {
        Ctx ctx;
        EXPECT_EQ(0, init(&ctx, p.key.data(), p.s));
        size_t off = 0;
        for (size_t len : cut(msg.size(), pieces)) {
            EXPECT_EQ(0, update(&ctx, msg.data() + off, len));
            off += len;
        }
        Bytes out(p.s);
        EXPECT_EQ(0, final(&ctx, out.data()));
        return out;
    };
}

const std::vector<Mode> &modes()
{
    // Built once on first use. The names must match the cipher prefix and file mode that the tests
    // put together, e.g. "magma" + "_" + "cfb".
    static const std::vector<Mode> all = {
        {"kuznechik_ecb", 16, true,
         cipher<KVT_KUZNECHIK_ECB_CTX>([](KVT_KUZNECHIK_ECB_CTX *c, const Params &p,
                                          int e) { return kvt_kuznechik_ecb_init(c, e, p.key.data()); },
                                       kvt_kuznechik_ecb_update)},
        {"kuznechik_cbc", 16, true,
         cipher<KVT_KUZNECHIK_CBC_CTX>(
             [](KVT_KUZNECHIK_CBC_CTX *c, const Params &p, int e) {
                 // CBC takes the whole register as the IV together with its length, which sets the
                 // register size m.
                 return kvt_kuznechik_cbc_init(c, e, p.key.data(), p.iv.data(), p.iv.size());
             },
             kvt_kuznechik_cbc_update)},
        {"kuznechik_ctr", 16, false,
         cipher<KVT_KUZNECHIK_CTR_CTX>(
             [](KVT_KUZNECHIK_CTR_CTX *c, const Params &p, int e) {
                 // CTR takes s and an IV without a length; the IV is half a block, as the tests
                 // below build it.
                 return kvt_kuznechik_ctr_init(c, e, p.key.data(), p.s, p.iv.data());
             },
             kvt_kuznechik_ctr_update)},
        {"kuznechik_ofb", 16, false,
         cipher<KVT_KUZNECHIK_OFB_CTX>(
             [](KVT_KUZNECHIK_OFB_CTX *c, const Params &p, int e) {
                 // OFB and CFB take both the portion s and an IV of register length m.
                 return kvt_kuznechik_ofb_init(c, e, p.key.data(), p.s, p.iv.data(), p.iv.size());
             },
             kvt_kuznechik_ofb_update)},
        {"kuznechik_cfb", 16, false,
         cipher<KVT_KUZNECHIK_CFB_CTX>(
             [](KVT_KUZNECHIK_CFB_CTX *c, const Params &p, int e) {
                 return kvt_kuznechik_cfb_init(c, e, p.key.data(), p.s, p.iv.data(), p.iv.size());
             },
             kvt_kuznechik_cfb_update)},
        {"kuznechik_mac", 16, false,
         mac<KVT_KUZNECHIK_MAC_CTX>(kvt_kuznechik_mac_init, kvt_kuznechik_mac_update,
                                    kvt_kuznechik_mac_final)},
        {"magma_ecb", 8, true,
         cipher<KVT_MAGMA_ECB_CTX>([](KVT_MAGMA_ECB_CTX *c, const Params &p,
                                      int e) { return kvt_magma_ecb_init(c, e, p.key.data()); },
                                   kvt_magma_ecb_update)},
        {"magma_cbc", 8, true,
         cipher<KVT_MAGMA_CBC_CTX>(
             [](KVT_MAGMA_CBC_CTX *c, const Params &p, int e) {
                 return kvt_magma_cbc_init(c, e, p.key.data(), p.iv.data(), p.iv.size());
             },
             kvt_magma_cbc_update)},
        {"magma_ctr", 8, false,
         cipher<KVT_MAGMA_CTR_CTX>(
             [](KVT_MAGMA_CTR_CTX *c, const Params &p, int e) {
                 return kvt_magma_ctr_init(c, e, p.key.data(), p.s, p.iv.data());
             },
             kvt_magma_ctr_update)},
        {"magma_ofb", 8, false,
         cipher<KVT_MAGMA_OFB_CTX>(
             [](KVT_MAGMA_OFB_CTX *c, const Params &p, int e) {
                 return kvt_magma_ofb_init(c, e, p.key.data(), p.s, p.iv.data(), p.iv.size());
             },
             kvt_magma_ofb_update)},
        {"magma_cfb", 8, false,
         cipher<KVT_MAGMA_CFB_CTX>(
             [](KVT_MAGMA_CFB_CTX *c, const Params &p, int e) {
                 return kvt_magma_cfb_init(c, e, p.key.data(), p.s, p.iv.data(), p.iv.size());
             },
             kvt_magma_cfb_update)},
        {"magma_mac", 8, false,
         mac<KVT_MAGMA_MAC_CTX>(kvt_magma_mac_init, kvt_magma_mac_update, kvt_magma_mac_final)},
    };
    return all;
}

// A linear search by name. An unknown name throws std::out_of_range, which gtest reports as a
// failure of the test that asked for it.
const Mode &mode(const std::string &name)
{
    for (const Mode &m : modes()) {
        if (name == m.name) {
            return m;
        }
    }
    throw std::out_of_range(name);
}

// The modes of GOST R 34.13-2015 whose cases both vector files hold, by their "mode" field.
const char *const kModesOfTheFiles[] = {"ecb", "ctr", "ofb", "cbc", "cfb", "mac"};
// The vector files spell the cipher "kuznyechik", while the context names use "kuznechik". This
// table maps each file to its prefix.
const std::pair<const char *, const char *> kCipherFiles[] = {{"kuznyechik.txt", "kuznechik"},
                                                              {"magma.txt", "magma"}};

vtest::Case published(const char *file, const char *mode)
{
    // The one published case of the given mode in the file, as opposed to the computed cases.
    return vtest::claimed_one(file, {{"mode", mode}, {"source", "published"}});
}

// s defaults to the block size, so stream modes run with full-block portions and a MAC gives its
// full n-byte tag. An ECB case has no iv, and p.iv stays empty.
Params params_of(const vtest::Case &c, const Mode &m)
{
    Params p;
    p.key = c.bytes("key");
    if (c.has("iv")) {
        p.iv = c.bytes("iv");
    }
    p.s = m.n;
    return p;
}

TEST(GostR3413Modes, KnownAnswersOfBothVectorFiles)
{
    int checked = 0;
    for (const auto &[file, cipher] : kCipherFiles) {
        for (const char *mode_name : kModesOfTheFiles) {
            for (const vtest::Case &c : vtest::claimed(file, {{"mode", mode_name}})) {
                const Mode &m = mode(std::string(cipher) + "_" + mode_name);
                SCOPED_TRACE(std::string(file) + " case " + std::to_string(c.number) + " " + m.name);
                Params p = params_of(c, m);
                // A MAC case holds mac_full instead of ct. It is checked first at the full length
                // n, then again with s cut to the length of the mac field.
                if (c.has("mac_full")) {
                    const Bytes msg = c.bytes("msg");
                    EXPECT_EQ(c.hex("mac_full"), vtest::to_hex(m.run(p, true, msg, {}, false)));
                    p.s = c.bytes("mac").size(); // the MAC length the standard uses
                    EXPECT_EQ(c.hex("mac"), vtest::to_hex(m.run(p, true, msg, {}, false)));
                } else {
                    // Cipher cases are checked both ways in one call each; split and in-place
                    // feeding are left to the tests below.
                    EXPECT_EQ(c.hex("ct"), vtest::to_hex(m.run(p, true, c.bytes("pt"), {}, false)));
                    EXPECT_EQ(c.hex("pt"), vtest::to_hex(m.run(p, false, c.bytes("ct"), {}, false)));
                }
                ++checked;
            }
        }
    }
    // 30 cases across both files and all six modes; a changed count means a case was added or
    // lost.
    EXPECT_EQ(30, checked);
}

// The published example of each of the twelve contexts, fed in pieces and in place, both ways.
struct Example {
    const char *mode; // the context
    const char *file;
    const char *file_mode; // the cases' "mode" field
};

// Lets gtest print only the context name for a failing parameter.
void PrintTo(const Example &e, std::ostream *os)
{
    *os << e.mode;
}

class SplitAndInPlace : public ::testing::TestWithParam<Example>
{
};

TEST_P(SplitAndInPlace, MatchesThePublishedExample)
{
    const Example &ex = GetParam();
    const Mode &m = mode(ex.mode);
    const vtest::Case c = published(ex.file, ex.file_mode);
    const Params p = params_of(c, m);
    const size_t n = m.n;
    // Whole-block modes are cut into multiples of n only. The other modes also get pieces that
    // split blocks: 1 byte, n + 3 (19 for Kuznechik), 5 then 11, and two half blocks after a full
    // one.
    const std::vector<std::vector<size_t>> splits =
        m.whole_blocks
            ? std::vector<std::vector<size_t>>{{n}, {2 * n, n}, {3 * n}}
            : std::vector<std::vector<size_t>>{{5, 11}, {1}, {n}, {n + 3}, {7, 2 * n}, {n, n / 2, n / 2}};
    // A MAC has no decryption, so only the forward run is compared with the full tag.
    const bool is_mac = c.has("mac_full");
    const Bytes pt = c.bytes(is_mac ? "msg" : "pt");
    const std::string ct = c.hex(is_mac ? "mac_full" : "ct");
    for (const auto &split : splits) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::string("pieces of ") + std::to_string(split[0]) +
                         (in_place ? ", in place" : ""));
            EXPECT_EQ(ct, vtest::to_hex(m.run(p, true, pt, split, in_place)));
            if (!is_mac) {
                EXPECT_EQ(vtest::to_hex(pt),
                          vtest::to_hex(m.run(p, false, vtest::from_hex(ct), split, in_place)));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwelveContexts, SplitAndInPlace,
    ::testing::Values(
        Example{"kuznechik_ecb", "kuznyechik.txt", "ecb"}, Example{"kuznechik_cbc", "kuznyechik.txt", "cbc"},
        Example{"kuznechik_ctr", "kuznyechik.txt", "ctr"}, Example{"kuznechik_ofb", "kuznyechik.txt", "ofb"},
        Example{"kuznechik_cfb", "kuznyechik.txt", "cfb"}, Example{"kuznechik_mac", "kuznyechik.txt", "mac"},
        Example{"magma_ecb", "magma.txt", "ecb"}, Example{"magma_cbc", "magma.txt", "cbc"},
        Example{"magma_ctr", "magma.txt", "ctr"}, Example{"magma_ofb", "magma.txt", "ofb"},
        Example{"magma_cfb", "magma.txt", "cfb"}, Example{"magma_mac", "magma.txt", "mac"}),
    [](const ::testing::TestParamInfo<Example> &param_info) { return std::string(param_info.param.mode); });

// Portions shorter than the block: streaming over odd pieces and in place still agree with one
// call, and decryption inverts encryption.
TEST(GostR3413Modes, ShortPortionsStreamAndRoundTrip)
{
    // 77 bytes is a multiple of neither 8 nor 16, so the last portion is partial whatever s is.
    Params p;
    p.key = Bytes(32, 0x5A);
    Bytes msg(77);
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(i * 13);
    }
    for (const char *name :
         {"kuznechik_ctr", "kuznechik_ofb", "kuznechik_cfb", "magma_ctr", "magma_ofb", "magma_cfb"}) {
        const Mode &m = mode(name);
        const bool ctr = std::string(name).find("ctr") != std::string::npos;
        // CTR takes a half-block IV, and OFB and CFB get a register of three blocks (m = 3n).
        p.iv = Bytes(ctr ? m.n / 2 : 3 * m.n, 0x3C);
        // Every s is below the block: 1, 3 and 7 for Magma, and 1, 7 and 15 for Kuznechik.
        for (size_t s : {size_t(1), m.n / 2 - 1, m.n - 1}) {
            SCOPED_TRACE(std::string(name) + " s=" + std::to_string(s));
            p.s = s;
            const Bytes ct = m.run(p, true, msg, {}, false);
            // Guards against a run that returns the input unchanged, which would pass the
            // round-trip checks below.
            EXPECT_NE(msg, ct);
            // Pieces of 3, 1 and 10 bytes, cycled and in place, must equal the one-call result.
            EXPECT_EQ(ct, m.run(p, true, msg, {3, 1, 10}, true));
            EXPECT_EQ(msg, m.run(p, false, ct, {}, false));
            EXPECT_EQ(msg, m.run(p, false, ct, {2, 9}, true));
        }
    }
}

// ---- Long messages against a reference built from single blocks ----------------------------

// One block of a cipher through its block functions (GOST R 34.12-2015), the key set up anew per
// call: the reference below shares nothing with the modes' batches, rings and counters.
struct BlockCipher {
    size_t n;
    std::function<Bytes(const Bytes &key, const Bytes &block, bool encrypt)> run;
};

const BlockCipher &block_cipher(const std::string &mode_name)
{
    // Kuznechik decryption uses its own key expansion (kuznechik_expand_key_dec), so each
    // direction builds its schedule separately. Magma uses one expansion for both directions.
    static const BlockCipher kuznechik{16, [](const Bytes &key, const Bytes &block, bool encrypt) {
                                           uint8_t rk[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
                                           Bytes out(16);
                                           if (encrypt) {
                                               kuznechik_expand_key(key.data(), rk);
                                               kuznechik_encrypt_block(block.data(), out.data(), rk);
                                           } else {
                                               kuznechik_expand_key_dec(key.data(), rk);
                                               kuznechik_decrypt_block(block.data(), out.data(), rk);
                                           }
                                           return out;
                                       }};
    static const BlockCipher magma{8, [](const Bytes &key, const Bytes &block, bool encrypt) {
                                       uint32_t k[KVT_MAGMA_KEY_WORDS];
                                       Bytes out(8);
                                       magma_expand_key(key.data(), k);
                                       if (encrypt) {
                                           magma_encrypt_block(block.data(), out.data(), k);
                                       } else {
                                           magma_decrypt_block(block.data(), out.data(), k);
                                       }
                                       return out;
                                   }};
    // rfind at position 0 tests for the prefix; any name not starting with "kuznechik" gets Magma.
    return mode_name.rfind("kuznechik", 0) == 0 ? kuznechik : magma;
}

Bytes sub(const Bytes &b, size_t pos, size_t len)
{
    // There is no bounds check; every caller keeps pos + len within b.
    return Bytes(b.begin() + pos, b.begin() + pos + len);
}

Bytes xor_of(const Bytes &a, const Bytes &b)
{
    // The result has the length of a, so b must be at least as long as a; callers cut the gamma to
    // the length of x for this.
    Bytes r(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        r[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return r;
}

// R = LSB_(m-k)(R) || x, for x of k bytes.
void shift_in(Bytes &reg, const Bytes &x)
{
    // Keeps the register length m: the first k bytes are dropped and x is appended. For example, m
    // = 48 and k = 16 keep bytes 16..47 and then add x.
    reg.erase(reg.begin(), reg.begin() + x.size());
    reg.insert(reg.end(), x.begin(), x.end());
}

// GOST R 34.13-2015 4.1-4.5 written out block by block from the definitions.
Bytes reference(const std::string &kind, const BlockCipher &bc, const Params &p, bool encrypt,
                const Bytes &in)
{
    const size_t n = bc.n;
    Bytes out;
    // CTR turns its n/2-byte IV into the counter IV || 0...0. For example, a 4-byte Magma IV
    // becomes an 8-byte counter whose low four bytes are zero.
    Bytes reg = p.iv;
    if (kind == "ctr") {
        reg.resize(n, 0);
    }
    // ECB and CBC step a whole block, and the stream modes step by s. The last chunk may be
    // shorter than the step.
    const size_t step = kind == "ecb" || kind == "cbc" ? n : p.s;
    for (size_t pos = 0; pos < in.size(); pos += step) {
        const Bytes x = sub(in, pos, std::min(step, in.size() - pos));
        Bytes y;
        if (kind == "ecb") {
            y = bc.run(p.key, x, encrypt);
        } else if (kind == "cbc") {
            // CBC encrypts E(x XOR MSB_n(R)) and decrypts D(x) XOR MSB_n(R). The register always
            // takes the ciphertext block: y when encrypting and x when decrypting.
            y = encrypt ? bc.run(p.key, xor_of(x, sub(reg, 0, n)), true)
                        : xor_of(bc.run(p.key, x, false), sub(reg, 0, n));
            shift_in(reg, encrypt ? y : x);
        } else {
            // The gamma is E of the leading n bytes of the register. Only as many of its bytes as
            // the chunk has are used, so a short last chunk discards the rest.
            const Bytes gamma = bc.run(p.key, sub(reg, 0, n), true);
            y = xor_of(x, sub(gamma, 0, x.size()));
            if (kind == "ctr") {
                // Adds one to the counter as a big-endian n-byte number, stopping at the first
                // byte that does not wrap to zero. For example, ...00 FF becomes ...01 00, and all
                // FF becomes all zero.
                for (size_t i = n; i-- > 0 && ++reg[i] == 0;) {
                }
            } else if (kind == "ofb") {
                // OFB feeds the whole n-byte gamma back, whatever s is.
                shift_in(reg, gamma);
            } else {
                // CFB feeds back the ciphertext chunk: y when encrypting and x when decrypting, so
                // both directions move the register the same way.
                shift_in(reg, encrypt ? y : x);
            }
        }
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

// Dozens of blocks run through several batches of the chaining and counter modes and wrap the
// register ring (m = 3n); with a shorter portion the feedback register moves by s bytes. One call,
// uneven pieces and in place all equal the reference, both ways.
TEST(GostR3413Modes, LongMessagesMatchSingleBlockReference)
{
    for (const Mode &m : modes()) {
        const std::string name = m.name;
        // The last three characters of the name give the mode: ecb, cbc, ctr, ofb or cfb.
        const std::string kind = name.substr(name.size() - 3);
        if (kind == "mac") {
            continue;
        }
        const BlockCipher &bc = block_cipher(name);
        const size_t n = m.n;
        // 37 blocks, plus 5 bytes for the stream modes so that their last portion is partial.
        Bytes msg(37 * n + (m.whole_blocks ? 0 : 5));
        for (size_t i = 0; i < msg.size(); ++i) {
            msg[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        Params p;
        p.key = Bytes(32);
        for (size_t i = 0; i < 32; ++i) {
            p.key[i] = static_cast<uint8_t>(0xA0 + i);
        }
        // The IV has n/2 bytes for CTR and 3n for the register modes; ECB ignores it.
        p.iv = Bytes(kind == "ctr" ? n / 2 : 3 * n);
        for (size_t i = 0; i < p.iv.size(); ++i) {
            p.iv[i] = static_cast<uint8_t>(0xF0 - 3 * i);
        }
        // The empty list means one call. The pieces of n, 9n and 2n (or 1, 9n + 3 and n) cross
        // both batch and block boundaries.
        const std::vector<std::vector<size_t>> splits =
            m.whole_blocks ? std::vector<std::vector<size_t>>{{}, {n, 9 * n, 2 * n}}
                           : std::vector<std::vector<size_t>>{{}, {1, 9 * n + 3, n}};
        const std::vector<size_t> portions =
            m.whole_blocks ? std::vector<size_t>{n} : std::vector<size_t>{n, 5};
        for (size_t s : portions) {
            p.s = s;
            const Bytes ct = reference(kind, bc, p, true, msg);
            // The reference itself must invert before the contexts are measured against it; ASSERT
            // stops the test if it does not.
            ASSERT_EQ(msg, reference(kind, bc, p, false, ct)) << name;
            for (const auto &split : splits) {
                for (bool in_place : {false, true}) {
                    SCOPED_TRACE(name + " s=" + std::to_string(s) +
                                 (split.empty() ? " one call" : " pieces") + (in_place ? ", in place" : ""));
                    EXPECT_EQ(vtest::to_hex(ct), vtest::to_hex(m.run(p, true, msg, split, in_place)));
                    EXPECT_EQ(vtest::to_hex(msg), vtest::to_hex(m.run(p, false, ct, split, in_place)));
                }
            }
        }
    }
}

TEST(GostR3413Modes, MacSubkeysOfTheStandard)
{
    // The subkeys r, K1 and K2 that init derives from the key are compared with the published
    // intermediate values, at the full tag length of 16 and 8.
    const vtest::Case kc = published("kuznyechik.txt", "mac");
    KVT_KUZNECHIK_MAC_CTX k;
    ASSERT_EQ(0, kvt_kuznechik_mac_init(&k, kc.bytes("key").data(), 16));
    EXPECT_EQ(kc.hex("r"), vtest::to_hex(k.r, 16));
    EXPECT_EQ(kc.hex("k1"), vtest::to_hex(k.k1, 16));
    EXPECT_EQ(kc.hex("k2"), vtest::to_hex(k.k2, 16));

    const vtest::Case mc = published("magma.txt", "mac");
    KVT_MAGMA_MAC_CTX g;
    ASSERT_EQ(0, kvt_magma_mac_init(&g, mc.bytes("key").data(), 8));
    EXPECT_EQ(mc.hex("r"), vtest::to_hex(g.r, 8));
    EXPECT_EQ(mc.hex("k1"), vtest::to_hex(g.k1, 8));
    EXPECT_EQ(mc.hex("k2"), vtest::to_hex(g.k2, 8));
}

TEST(GostR3413Modes, MacFinalIsRepeatableAndUpdatesExtendTheMessage)
{
    const vtest::Case c = published("kuznyechik.txt", "mac");
    const Bytes key = c.bytes("key");
    const Bytes msg = c.bytes("msg");
    KVT_KUZNECHIK_MAC_CTX ctx;
    ASSERT_EQ(0, kvt_kuznechik_mac_init(&ctx, key.data(), 16));
    uint8_t first[16];
    uint8_t again[16];
    ASSERT_EQ(0, kvt_kuznechik_mac_update(&ctx, msg.data(), 32));
    // Calling final twice on the same state gives the same tag, so final leaves the running state
    // usable.
    ASSERT_EQ(0, kvt_kuznechik_mac_final(&ctx, first));
    ASSERT_EQ(0, kvt_kuznechik_mac_final(&ctx, again));
    EXPECT_EQ(0, memcmp(first, again, 16));
    EXPECT_EQ(0, kvt_kuznechik_mac_update(&ctx, nullptr, 0));
    // After the first 32 bytes, the rest of the message fed after a final must give the tag of the
    // whole message.
    ASSERT_EQ(0, kvt_kuznechik_mac_update(&ctx, msg.data() + 32, msg.size() - 32));
    ASSERT_EQ(0, kvt_kuznechik_mac_final(&ctx, again));
    EXPECT_EQ(c.hex("mac_full"), vtest::to_hex(again, 16));
}

TEST(GostR3413Modes, CounterOfAllOnesWrapsToZero)
{
    const vtest::Case c = published("kuznyechik.txt", "ctr");
    const Bytes key = c.bytes("key");
    KVT_KUZNECHIK_CTR_CTX ctx;
    ASSERT_EQ(0, kvt_kuznechik_ctr_init(&ctx, 1, key.data(), 16, c.bytes("iv").data()));
    // Setting the counter to all FF after init reaches the wrap without running through 2^128
    // blocks.
    memset(ctx.counter, 0xFF, sizeof ctx.counter);
    uint8_t zeros[32] = {};
    uint8_t out[32];
    ASSERT_EQ(0, kvt_kuznechik_ctr_update(&ctx, zeros, out, 16));
    // One full 16-byte portion uses the counter once and wraps it to all zero.
    EXPECT_EQ(std::string(32, '0'), vtest::to_hex(ctx.counter, 16));
    ASSERT_EQ(0, kvt_kuznechik_ctr_update(&ctx, zeros, out + 16, 16));

    uint8_t rk[KVT_KUZNECHIK_ROUND_KEYS_SIZE];
    uint8_t want[32];
    ASSERT_EQ(0, kuznechik_expand_key(key.data(), rk));
    memset(want, 0xFF, 16);
    memset(want + 16, 0, 16);
    // The plaintext is zeros, so the expected output is E(FF...FF) followed by E(00...00) under
    // the same key.
    kuznechik_encrypt_block(want, want, rk);
    kuznechik_encrypt_block(want + 16, want + 16, rk);
    EXPECT_EQ(vtest::to_hex(want, 32), vtest::to_hex(out, 32));

    KVT_MAGMA_CTR_CTX g;
    const uint8_t iv[4] = {};
    // Magma with s = 8 and a zero 4-byte IV, with the counter again forced to all FF.
    ASSERT_EQ(0, kvt_magma_ctr_init(&g, 1, key.data(), 8, iv));
    memset(g.counter, 0xFF, sizeof g.counter);
    ASSERT_EQ(0, kvt_magma_ctr_update(&g, zeros, out, 3));
    EXPECT_EQ(std::string(16, 'f'), vtest::to_hex(g.counter, 8)); // the portion is not used up yet
    // The other 5 bytes complete the 8-byte portion, and only then does the counter wrap to zero.
    ASSERT_EQ(0, kvt_magma_ctr_update(&g, zeros, out, 5));
    EXPECT_EQ(std::string(16, '0'), vtest::to_hex(g.counter, 8));
}

TEST(GostR3413Modes, LengthChecksAndEmptyUpdates)
{
    const uint8_t key[32] = {1};
    const uint8_t iv[32] = {2};
    uint8_t buf[32] = {};
    KVT_KUZNECHIK_ECB_CTX ecb;
    ASSERT_EQ(0, kvt_kuznechik_ecb_init(&ecb, 1, key));
    // ECB takes whole blocks only: 15 bytes are refused with a length error. A zero length is
    // accepted even with null buffers, but a null buffer with a nonzero length is not.
    EXPECT_EQ(KVT_R3413_ERR_LENGTH, kvt_kuznechik_ecb_update(&ecb, buf, buf, 15));
    EXPECT_EQ(0, kvt_kuznechik_ecb_update(&ecb, buf, buf, 0));
    EXPECT_EQ(0, kvt_kuznechik_ecb_update(&ecb, nullptr, nullptr, 0));
    EXPECT_EQ(KVT_ERR_ARG, kvt_kuznechik_ecb_update(&ecb, nullptr, buf, 16));
    EXPECT_EQ(KVT_ERR_ARG, kvt_kuznechik_ecb_update(&ecb, buf, nullptr, 16));
    EXPECT_EQ(KVT_ERR_ARG, kvt_kuznechik_ecb_update(nullptr, buf, buf, 16));

    KVT_MAGMA_CBC_CTX cbc;
    ASSERT_EQ(0, kvt_magma_cbc_init(&cbc, 0, key, iv, 8));
    // 12 is not a multiple of the 8-byte Magma block.
    EXPECT_EQ(KVT_R3413_ERR_LENGTH, kvt_magma_cbc_update(&cbc, buf, buf, 12));
    EXPECT_EQ(0, kvt_magma_cbc_update(&cbc, nullptr, nullptr, 0));

    KVT_MAGMA_CFB_CTX cfb;
    // CFB with s = 8 and a 16-byte register. processed stays at 0 after the empty update and
    // becomes 3 after a 3-byte update.
    ASSERT_EQ(0, kvt_magma_cfb_init(&cfb, 1, key, 8, iv, 16));
    EXPECT_EQ(0, kvt_magma_cfb_update(&cfb, nullptr, nullptr, 0));
    EXPECT_EQ(0u, cfb.processed);
    EXPECT_EQ(0, kvt_magma_cfb_update(&cfb, buf, buf, 3));
    EXPECT_EQ(3u, cfb.processed);

    KVT_MAGMA_MAC_CTX mac;
    // A 4-byte MAC length is accepted; the null checks are tested after a successful init.
    ASSERT_EQ(0, kvt_magma_mac_init(&mac, key, 4));
    EXPECT_EQ(KVT_ERR_ARG, kvt_magma_mac_update(&mac, nullptr, 1));
    EXPECT_EQ(KVT_ERR_ARG, kvt_magma_mac_final(&mac, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, kvt_magma_mac_update(nullptr, buf, 1));
}

TEST(GostR3413Modes, InitParameterChecks)
{
    const uint8_t key[32] = {};
    const uint8_t iv[KVT_KUZNECHIK_MAX_REGISTER + 16] = {};
    KVT_KUZNECHIK_CTR_CTX ctr;
    // The CTR portion must be 1..n: 0 and 17 are refused for Kuznechik and 9 for Magma, while 8 is
    // accepted. A null IV or context is an argument error.
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_kuznechik_ctr_init(&ctr, 1, key, 0, iv));
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_kuznechik_ctr_init(&ctr, 1, key, 17, iv));
    EXPECT_EQ(KVT_ERR_ARG, kvt_kuznechik_ctr_init(&ctr, 1, key, 16, nullptr));
    EXPECT_EQ(KVT_ERR_ARG, kvt_kuznechik_ctr_init(nullptr, 1, key, 16, iv));
    KVT_MAGMA_CTR_CTX mctr;
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_magma_ctr_init(&mctr, 1, key, 9, iv));
    EXPECT_EQ(0, kvt_magma_ctr_init(&mctr, 1, key, 8, iv));

    KVT_MAGMA_CBC_CTX mcbc;
    // A CBC register that is not a multiple of n gives a length error, and 0 or more than the
    // maximum gives a parameter error. Magma accepts 128 and refuses 136, and Kuznechik accepts
    // 256 and refuses 272.
    EXPECT_EQ(KVT_R3413_ERR_LENGTH, kvt_magma_cbc_init(&mcbc, 1, key, iv, 20));
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_magma_cbc_init(&mcbc, 1, key, iv, 0));
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_magma_cbc_init(&mcbc, 1, key, iv, 136));
    EXPECT_EQ(0, kvt_magma_cbc_init(&mcbc, 1, key, iv, 128));
    KVT_KUZNECHIK_CBC_CTX kcbc;
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_kuznechik_cbc_init(&kcbc, 1, key, iv, 272));
    EXPECT_EQ(KVT_R3413_ERR_LENGTH, kvt_kuznechik_cbc_init(&kcbc, 1, key, iv, 24));
    EXPECT_EQ(0, kvt_kuznechik_cbc_init(&kcbc, 1, key, iv, 256));

    KVT_KUZNECHIK_OFB_CTX ofb;
    // OFB refuses s of 0 or 17 and an empty register, and 40 is not a multiple of 16.
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_kuznechik_ofb_init(&ofb, 1, key, 0, iv, 16));
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_kuznechik_ofb_init(&ofb, 1, key, 17, iv, 16));
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_kuznechik_ofb_init(&ofb, 1, key, 16, iv, 0));
    EXPECT_EQ(KVT_R3413_ERR_LENGTH, kvt_kuznechik_ofb_init(&ofb, 1, key, 16, iv, 40));
    KVT_MAGMA_CFB_CTX cfb;
    // Magma CFB refuses s = 9, and 12 is not a multiple of 8.
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_magma_cfb_init(&cfb, 1, key, 9, iv, 8));
    EXPECT_EQ(KVT_R3413_ERR_LENGTH, kvt_magma_cfb_init(&cfb, 1, key, 8, iv, 12));

    KVT_KUZNECHIK_MAC_CTX kmac;
    // The MAC length must be 1..n: Kuznechik refuses 0 and 17, and Magma refuses 9.
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_kuznechik_mac_init(&kmac, key, 0));
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_kuznechik_mac_init(&kmac, key, 17));
    EXPECT_EQ(KVT_ERR_ARG, kvt_kuznechik_mac_init(&kmac, nullptr, 8));
    KVT_MAGMA_MAC_CTX mmac;
    EXPECT_EQ(KVT_R3413_ERR_PARAM, kvt_magma_mac_init(&mmac, key, 9));
    EXPECT_EQ(KVT_ERR_ARG, kvt_magma_ecb_init(nullptr, 1, key));
}

// A context whose init failed, or that was never initialized (zeroed, as the engine leaves it),
// refuses every update.
TEST(GostR3413Modes, UninitializedContextsAreRefused)
{
    const uint8_t key[32] = {};
    const uint8_t iv[16] = {};
    uint8_t buf[16] = {};
    KVT_KUZNECHIK_CFB_CTX cfb;
    ASSERT_EQ(0, kvt_kuznechik_cfb_init(&cfb, 1, key, 16, iv, 16));
    // The second init fails on a 24-byte register, and after it the context that was initialized
    // before is refused too.
    ASSERT_EQ(KVT_R3413_ERR_LENGTH, kvt_kuznechik_cfb_init(&cfb, 1, key, 16, iv, 24));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_kuznechik_cfb_update(&cfb, buf, buf, 16));

    // Value-initialized, so every field is zero.
    KVT_KUZNECHIK_ECB_CTX kecb{};
    KVT_KUZNECHIK_CBC_CTX kcbc{};
    KVT_KUZNECHIK_CTR_CTX kctr{};
    KVT_KUZNECHIK_OFB_CTX kofb{};
    KVT_KUZNECHIK_MAC_CTX kmac{};
    KVT_MAGMA_ECB_CTX mecb{};
    KVT_MAGMA_CBC_CTX mcbc{};
    KVT_MAGMA_CTR_CTX mctr{};
    KVT_MAGMA_OFB_CTX mofb{};
    KVT_MAGMA_CFB_CTX mcfb{};
    KVT_MAGMA_MAC_CTX mmac{};
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_kuznechik_ecb_update(&kecb, buf, buf, 16));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_kuznechik_cbc_update(&kcbc, buf, buf, 16));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_kuznechik_ctr_update(&kctr, buf, buf, 16));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_kuznechik_ofb_update(&kofb, buf, buf, 16));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_kuznechik_mac_update(&kmac, buf, 16));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_kuznechik_mac_final(&kmac, buf));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_magma_ecb_update(&mecb, buf, buf, 8));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_magma_cbc_update(&mcbc, buf, buf, 8));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_magma_ctr_update(&mctr, buf, buf, 8));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_magma_ofb_update(&mofb, buf, buf, 8));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_magma_cfb_update(&mcfb, buf, buf, 8));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_magma_mac_update(&mmac, buf, 8));
    EXPECT_EQ(KVT_R3413_ERR_NOT_INIT, kvt_magma_mac_final(&mmac, buf));
}

} // namespace
