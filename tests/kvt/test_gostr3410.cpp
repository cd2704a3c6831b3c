// GOST R 34.10 keys, signatures and VKO: the published examples (GOST R 34.10-2001/2012 signature
// examples with their k, RFC 7836 VKO), signatures from an independent implementation, round trips
// and agreement symmetry on every curve, and the refusals (ranges, off-curve keys, UKM lengths,
// broken random sources).
#include "gostr3410.h"

#include "ec_edwards.h"
#include "hash_low/gost_r3411_2012.h"
#include "mpfixed.h"
#include "vector_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>
#include <random>
#include <string>
#include <vector>

namespace
{

using vtest::Bytes;

// ---- random sources ----

// Bytes handed out by the scripted source, in order; when they run out it fails.
std::vector<uint8_t> g_script;
size_t g_script_pos = 0;
int scripted_rnd(unsigned char *buf, int len)
{
    if (g_script_pos + (size_t)len > g_script.size()) {
        return -1;
    }
    std::memcpy(buf, g_script.data() + g_script_pos, (size_t)len);
    g_script_pos += (size_t)len;
    return 0;
}
void script(const Bytes &b)
{
    g_script = b;
    g_script_pos = 0;
}

std::mt19937_64 g_rng(42);
int prng_rnd(unsigned char *buf, int len)
{
    for (int i = 0; i < len; i++) {
        buf[i] = (unsigned char)g_rng();
    }
    return 0;
}

int zero_rnd(unsigned char *buf, int len)
{
    std::memset(buf, 0, (size_t)len);
    return 0;
}

int failing_rnd(unsigned char *, int)
{
    return 1;
}

// ---- curves ----

const GOSTR3410_2012_256_PAR *curve256(const Bytes &der)
{
    const GOSTR3410_2012_256_PAR *par = nullptr;
    EXPECT_EQ(GOSTR3410_2012_256_FindParByDerOid(der.data(), der.size(), &par), 0);
    return par;
}
const GOSTR3410_2012_512_PAR *curve512(const Bytes &der)
{
    const GOSTR3410_2012_512_PAR *par = nullptr;
    EXPECT_EQ(GOSTR3410_2012_512_FindParByDerOid(der.data(), der.size(), &par), 0);
    return par;
}

const Bytes kDer2001Test = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00};
const Bytes kDer2001A = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kDer512Test = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x00};
const Bytes kDer512A = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};

std::vector<const GOSTR3410_2012_256_PAR *> all256()
{
    std::vector<const GOSTR3410_2012_256_PAR *> out;
    for (const uint8_t last : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        out.push_back(curve256({0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, last}));
    }
    out.push_back(curve256({0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}));
    out.push_back(curve256({0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}));
    out.push_back(curve256({0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}));
    return out;
}
std::vector<const GOSTR3410_2012_512_PAR *> all512()
{
    std::vector<const GOSTR3410_2012_512_PAR *> out;
    for (const uint8_t last : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        out.push_back(curve512({0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, last}));
    }
    return out;
}

// ---- one driver for both sizes ----

struct Ops256 {
    using Par = GOSTR3410_2012_256_PAR;
    using Point = KVT_ECPOINT;
    using Num = KVT_MPNUM;
    static constexpr size_t W = KVT_MPNUM_WORDS;
    static constexpr size_t n = 32;
    static constexpr int kKeyRandomFailure = -2;
    static constexpr size_t kMaxUkm = 32;
    static int keypair(const Par *c, RND_FUNC r, DIGIT_T *d, Point *q)
    {
        return GOSTR3410_2012_256_GenerateKeyPair(c, r, d, q);
    }
    static int pubkey(const Par *c, const DIGIT_T *d, Point *q)
    {
        return GOSTR3410_2012_256_GeneratePublicKey(c, d, q);
    }
    static int check(const Par *c, const Point *q) { return GOSTR3410_2012_256_CheckPublicKey(c, q); }
    static int sign(const Par *c, const DIGIT_T *e, RND_FUNC r, const DIGIT_T *d, Point *s)
    {
        return GOSTR3410_2012_256_Sign(c, e, r, d, s);
    }
    static int verify(const Par *c, const DIGIT_T *e, const Point *q, const Point *s)
    {
        return GOSTR3410_2012_256_Verify(c, e, q, s);
    }
    static int vko(const Par *c, const Bytes &ukm, const DIGIT_T *d, const Point *y, uint8_t *out)
    {
        return GOSTR3410_2012_256_VKO_256(c, ukm.data(), ukm.size(), d, y, out);
    }
    static int load_priv(const uint8_t *in, DIGIT_T *d)
    {
        return GOSTR3410_2012_256_LoadPrivateKeyValue(in, d);
    }
    static int unload_priv(const DIGIT_T *d, uint8_t *o)
    {
        return GOSTR3410_2012_256_UnloadPrivateKeyValue(d, o);
    }
    static int load_pub(const uint8_t *in, Point *q) { return GOSTR3410_2012_256_LoadPublicKeyValue(in, q); }
    static int unload_pub(const Point *q, uint8_t *o)
    {
        return GOSTR3410_2012_256_UnloadPublicKeyValue(q, o);
    }
    static int load_sig(const uint8_t *in, Point *s) { return GOSTR3410_2012_256_LoadSignatureValue(in, s); }
    static int unload_sig(const Point *s, uint8_t *o)
    {
        return GOSTR3410_2012_256_UnloadSignatureValue(s, o);
    }
    static int load_digest(const uint8_t *in, DIGIT_T *e)
    {
        return GOSTR3410_2012_256_LoadDigestValue(in, e);
    }
    static int mult(const Par *c, const Point *p, const DIGIT_T *k, Point *out)
    {
        return epMult(out, p, k, c);
    }
    static int add(const Par *c, const Point *p, const Point *q, Point *out) { return epAdd(out, p, q, c); }
    static std::vector<const Par *> curves() { return all256(); }
};

struct Ops512 {
    using Par = GOSTR3410_2012_512_PAR;
    using Point = KVT_DECPOINT;
    using Num = KVT_DMPNUM;
    static constexpr size_t W = KVT_DMPNUM_WORDS;
    static constexpr size_t n = 64;
    static constexpr int kKeyRandomFailure = -3;
    static constexpr size_t kMaxUkm = 64;
    static int keypair(const Par *c, RND_FUNC r, DIGIT_T *d, Point *q)
    {
        return GOSTR3410_2012_512_GenerateKeyPair(c, r, d, q);
    }
    static int pubkey(const Par *c, const DIGIT_T *d, Point *q)
    {
        return GOSTR3410_2012_512_GeneratePublicKey(c, d, q);
    }
    static int check(const Par *c, const Point *q) { return GOSTR3410_2012_512_CheckPublicKey(c, q); }
    static int sign(const Par *c, const DIGIT_T *e, RND_FUNC r, const DIGIT_T *d, Point *s)
    {
        return GOSTR3410_2012_512_Sign(c, e, r, d, s);
    }
    static int verify(const Par *c, const DIGIT_T *e, const Point *q, const Point *s)
    {
        return GOSTR3410_2012_512_Verify(c, e, q, s);
    }
    static int vko(const Par *c, const Bytes &ukm, const DIGIT_T *d, const Point *y, uint8_t *out)
    {
        return GOSTR3410_2012_512_VKO_256(c, ukm.data(), ukm.size(), d, y, out);
    }
    static int load_priv(const uint8_t *in, DIGIT_T *d)
    {
        return GOSTR3410_2012_512_LoadPrivateKeyValue(in, d);
    }
    static int unload_priv(const DIGIT_T *d, uint8_t *o)
    {
        return GOSTR3410_2012_512_UnloadPrivateKeyValue(d, o);
    }
    static int load_pub(const uint8_t *in, Point *q) { return GOSTR3410_2012_512_LoadPublicKeyValue(in, q); }
    static int unload_pub(const Point *q, uint8_t *o)
    {
        return GOSTR3410_2012_512_UnloadPublicKeyValue(q, o);
    }
    static int load_sig(const uint8_t *in, Point *s) { return GOSTR3410_2012_512_LoadSignatureValue(in, s); }
    static int unload_sig(const Point *s, uint8_t *o)
    {
        return GOSTR3410_2012_512_UnloadSignatureValue(s, o);
    }
    static int load_digest(const uint8_t *in, DIGIT_T *e)
    {
        return GOSTR3410_2012_512_LoadDigestValue(in, e);
    }
    static int mult(const Par *c, const Point *p, const DIGIT_T *k, Point *out)
    {
        return depMult(out, p, k, c);
    }
    static int add(const Par *c, const Point *p, const Point *q, Point *out) { return depAdd(out, p, q, c); }
    static std::vector<const Par *> curves() { return all512(); }
};

template <typename O> std::string curve_name(const typename O::Par *c)
{
    if constexpr (std::is_same_v<O, Ops256>) {
        return c->id2.name;
    } else {
        return c->id.name;
    }
}

// The curve of the core named by a case's "paramset" field (either name of a 256-bit curve).
const GOSTR3410_2012_256_PAR *curve256_named(const std::string &name)
{
    for (const auto *c : all256()) {
        if (name == c->id1.name || name == c->id2.name) {
            return c;
        }
    }
    ADD_FAILURE() << "no 256-bit curve named " << name;
    return nullptr;
}
const GOSTR3410_2012_512_PAR *curve512_named(const std::string &name)
{
    for (const auto *c : all512()) {
        if (name == c->id.name) {
            return c;
        }
    }
    ADD_FAILURE() << "no 512-bit curve named " << name;
    return nullptr;
}

// Published signature example: d gives the published public key, and with the example's k the
// published signature comes out; it verifies, and fails for another digest.
template <typename O> void check_published_signature(const vtest::Case &v, const typename O::Par *c)
{
    SCOPED_TRACE("case " + std::to_string(v.number));
    // The example's curve is the record's.
    uint8_t qb[O::n];
    mpConvToOctets(c->q, O::W, qb, O::n);
    ASSERT_EQ(vtest::to_hex(qb, O::n), v.hex("q"));
    typename O::Num d{}, e{};
    typename O::Point Q{}, sig{};
    ASSERT_EQ(O::load_priv(v.bytes("priv_le").data(), d), 0);
    ASSERT_EQ(O::pubkey(c, d, &Q), 0);
    uint8_t pub[2 * O::n];
    ASSERT_EQ(O::unload_pub(&Q, pub), 0);
    EXPECT_EQ(vtest::to_hex(pub, sizeof pub), v.hex("pub_le"));

    ASSERT_EQ(O::load_digest(v.bytes("digest").data(), e), 0);
    // k as little-endian bytes with a zero top word.
    Bytes k = v.bytes("k");
    std::reverse(k.begin(), k.end());
    k.resize(4 * O::W, 0);
    script(k);
    ASSERT_EQ(O::sign(c, e, scripted_rnd, d, &sig), 0);
    uint8_t out[2 * O::n];
    ASSERT_EQ(O::unload_sig(&sig, out), 0);
    EXPECT_EQ(vtest::to_hex(out, sizeof out), v.hex("sig"));

    typename O::Point loaded{};
    ASSERT_EQ(O::load_sig(v.bytes("sig").data(), &loaded), 0);
    EXPECT_EQ(O::verify(c, e, &Q, &loaded), 0);
    e[0] ^= 1;
    EXPECT_EQ(O::verify(c, e, &Q, &loaded), -1);
}

void published_signature_examples()
{
    const auto cases = vtest::claimed("gost3410.txt", {{"kind", "example-signature"}});
    ASSERT_EQ(cases.size(), 3u);
    for (const auto &v : cases) {
        if (v.hex("algorithm") == "gost2012-512") {
            const auto *c = curve512_named(v.hex("paramset"));
            ASSERT_NE(c, nullptr);
            check_published_signature<Ops512>(v, c);
        } else {
            const auto *c = curve256_named(v.hex("paramset"));
            ASSERT_NE(c, nullptr);
            check_published_signature<Ops256>(v, c);
        }
    }
}

// Signatures made by an independent implementation with random k: verification only.
void independent_signatures_verify()
{
    const auto cases = vtest::claimed("gost3410.txt", {{"kind", "signature"}});
    ASSERT_EQ(cases.size(), 2u);
    for (const auto &v : cases) {
        SCOPED_TRACE("case " + std::to_string(v.number));
        if (v.hex("algorithm") == "gost2012-256") {
            const auto *c = curve256_named(v.hex("paramset"));
            ASSERT_NE(c, nullptr);
            KVT_MPNUM d{}, e{};
            KVT_ECPOINT Q{}, D{}, sig{};
            ASSERT_EQ(GOSTR3410_2001_LoadPrivateKeyValue(v.bytes("priv_le").data(), d), 0);
            ASSERT_EQ(GOSTR3410_2001_LoadPublicKeyValue(v.bytes("pub_le").data(), &Q), 0);
            ASSERT_EQ(GOSTR3410_2012_256_GeneratePublicKey(c, d, &D), 0);
            EXPECT_EQ(std::memcmp(&D, &Q, sizeof Q), 0);
            ASSERT_EQ(GOSTR3410_2001_LoadDigestValue(v.bytes("digest").data(), e), 0);
            ASSERT_EQ(GOSTR3410_2001_LoadSignatureValue(v.bytes("sig").data(), &sig), 0);
            EXPECT_EQ(GOSTR3410_2001_Verify(c, e, &Q, &sig), 0);
            sig.y[0] ^= 4;
            EXPECT_EQ(GOSTR3410_2001_Verify(c, e, &Q, &sig), -1);
        } else {
            const auto *c = curve512_named(v.hex("paramset"));
            ASSERT_NE(c, nullptr);
            KVT_DMPNUM d{}, e{};
            KVT_DECPOINT Q{}, D{}, sig{};
            ASSERT_EQ(GOSTR3410_2012_512_LoadPrivateKeyValue(v.bytes("priv_le").data(), d), 0);
            ASSERT_EQ(GOSTR3410_2012_512_LoadPublicKeyValue(v.bytes("pub_le").data(), &Q), 0);
            ASSERT_EQ(GOSTR3410_2012_512_GeneratePublicKey(c, d, &D), 0);
            EXPECT_EQ(std::memcmp(&D, &Q, sizeof Q), 0);
            ASSERT_EQ(GOSTR3410_2012_512_LoadDigestValue(v.bytes("digest").data(), e), 0);
            ASSERT_EQ(GOSTR3410_2012_512_LoadSignatureValue(v.bytes("sig").data(), &sig), 0);
            EXPECT_EQ(GOSTR3410_2012_512_Verify(c, e, &Q, &sig), 0);
            sig.x[3] ^= 0x100;
            EXPECT_EQ(GOSTR3410_2012_512_Verify(c, e, &Q, &sig), -1);
        }
    }
}

// RFC 7836 B.7: both sides derive the published public keys and the published KEK_VKO, which is
// the 256-bit hash of the shared point. B.8 (the 512-bit KEK, for which the core has no function)
// names the same keys and point: its KEK is the 512-bit hash of that point.
void rfc7836_agreement_example()
{
    const vtest::Case b7 = vtest::claimed_one("gost3410.txt", {{"kind", "vko-256"}});
    const vtest::Case b8 = vtest::claimed_one("gost3410.txt", {{"kind", "vko-512"}});
    for (const char *field : {"paramset", "ukm", "priv_a", "priv_b", "pub_a", "pub_b", "shared_le"}) {
        EXPECT_EQ(b7.hex(field), b8.hex(field)) << field;
    }
    uint8_t shared_hash[64];
    const Bytes shared = b8.bytes("shared_le");
    ASSERT_EQ(GOSTR3411_2012_Transform(64, shared.data(), shared.size(), shared_hash), 0);
    EXPECT_EQ(vtest::to_hex(shared_hash, 64), b8.hex("kek"));
    ASSERT_EQ(GOSTR3411_2012_Transform(32, shared.data(), shared.size(), shared_hash), 0);
    EXPECT_EQ(vtest::to_hex(shared_hash, 32), b7.hex("kek"));

    const auto *c = curve512_named(b7.hex("paramset"));
    ASSERT_NE(c, nullptr);
    const vtest::Case &v = b7;
    KVT_DMPNUM da{}, db{};
    KVT_DECPOINT qa{}, qb{};
    ASSERT_EQ(GOSTR3410_2012_512_LoadPrivateKeyValue(v.bytes("priv_a").data(), da), 0);
    ASSERT_EQ(GOSTR3410_2012_512_LoadPrivateKeyValue(v.bytes("priv_b").data(), db), 0);
    ASSERT_EQ(GOSTR3410_2012_512_GeneratePublicKey(c, da, &qa), 0);
    ASSERT_EQ(GOSTR3410_2012_512_GeneratePublicKey(c, db, &qb), 0);
    uint8_t buf[128];
    GOSTR3410_2012_512_UnloadPublicKeyValue(&qa, buf);
    EXPECT_EQ(vtest::to_hex(buf, 128), v.hex("pub_a"));
    GOSTR3410_2012_512_UnloadPublicKeyValue(&qb, buf);
    EXPECT_EQ(vtest::to_hex(buf, 128), v.hex("pub_b"));
    const Bytes ukm = v.bytes("ukm");
    uint8_t ka[32], kb[32];
    ASSERT_EQ(GOSTR3410_2012_512_VKO_256(c, ukm.data(), ukm.size(), da, &qb, ka), 0);
    ASSERT_EQ(GOSTR3410_2012_512_VKO_256(c, ukm.data(), ukm.size(), db, &qa, kb), 0);
    EXPECT_EQ(vtest::to_hex(ka, 32), v.hex("kek"));
    EXPECT_EQ(vtest::to_hex(kb, 32), v.hex("kek"));
}

TEST(Gostr3410Vectors, PublishedSignatureExamples)
{
    published_signature_examples();
}

TEST(Gostr3410Vectors, IndependentSignaturesVerify)
{
    independent_signatures_verify();
}

TEST(Gostr3410Vectors, Rfc7836AgreementExample)
{
    rfc7836_agreement_example();
}

// The same known answers with the portable field kernels in place of the processor's BMI2/ADX ones.
TEST(Gostr3410Vectors, KnownAnswersOnPortableKernels)
{
    const bool saved = mpfixed::use_adx;
    mpfixed::use_adx = false;
    published_signature_examples();
    independent_signatures_verify();
    rfc7836_agreement_example();
    mpfixed::use_adx = saved;
}

template <typename O> class SignatureTest : public ::testing::Test
{
};
using OpsTypes = ::testing::Types<Ops256, Ops512>;
TYPED_TEST_SUITE(SignatureTest, OpsTypes);

// Sets which model verification takes on the curves that have an Edwards model, for one scope.
class EdwardsPath
{
  public:
    explicit EdwardsPath(bool on) : saved_(kvt_ec::use_edwards) { kvt_ec::use_edwards = on; }
    ~EdwardsPath() { kvt_ec::use_edwards = saved_; }
    EdwardsPath(const EdwardsPath &) = delete;
    EdwardsPath &operator=(const EdwardsPath &) = delete;

  private:
    bool saved_;
};

TYPED_TEST(SignatureTest, SignVerifyOnEveryCurve)
{
    using O = TypeParam;
    for (const bool edwards : {true, false}) {
        const EdwardsPath path(edwards);
        for (const auto *c : O::curves()) {
            SCOPED_TRACE(curve_name<O>(c) + (edwards ? "" : ", Weierstrass path"));
            typename O::Num d{}, e{};
            typename O::Point Q{}, sig{};
            ASSERT_EQ(O::keypair(c, prng_rnd, d, &Q), 0);
            EXPECT_EQ(O::check(c, &Q), 0);
            prng_rnd(reinterpret_cast<unsigned char *>(e), (int)(4 * (O::W - 1)));
            ASSERT_EQ(O::sign(c, e, prng_rnd, d, &sig), 0);
            EXPECT_EQ(O::verify(c, e, &Q, &sig), 0);

            // Each value out of range is refused before any arithmetic: r or s of 0 or q, and s + q.
            const std::vector<std::pair<const char *, std::function<void(typename O::Point &)>>> bad = {
                {"r = 0", [](typename O::Point &s) { mpSetZero(s.x, O::W); }},
                {"s = 0", [](typename O::Point &s) { mpSetZero(s.y, O::W); }},
                {"r = q", [c](typename O::Point &s) { mpSetEqual(s.x, c->q, O::W); }},
                {"s = q", [c](typename O::Point &s) { mpSetEqual(s.y, c->q, O::W); }},
                {"s + q", [c](typename O::Point &s) { mpAdd(s.y, s.y, c->q, O::W); }},
                {"r + 1", [](typename O::Point &s) { s.x[0] ^= 1; }},
            };
            for (const auto &b : bad) {
                typename O::Point t = sig;
                b.second(t);
                EXPECT_EQ(O::verify(c, e, &Q, &t), -1) << b.first;
            }
            // A public key off the curve, and the point at infinity, never verify.
            typename O::Point off = Q;
            off.y[0] ^= 1;
            EXPECT_EQ(O::verify(c, e, &off, &sig), -1);
            EXPECT_EQ(O::check(c, &off), -1);
            const typename O::Point inf{};
            EXPECT_EQ(O::verify(c, e, &inf, &sig), -1);
            EXPECT_EQ(O::check(c, &inf), -1);
            EXPECT_EQ(O::verify(nullptr, e, &Q, &sig), -2);
        }
    }
}

// A digest that is 0 modulo q is signed and verified as 1.
TYPED_TEST(SignatureTest, DigestZeroModuloQCountsAsOne)
{
    using O = TypeParam;
    const auto *c = O::curves()[1];
    typename O::Num d{}, zero{}, one{}, q{};
    typename O::Point Q{}, sig{};
    ASSERT_EQ(O::keypair(c, prng_rnd, d, &Q), 0);
    one[0] = 1;
    mpSetEqual(q, c->q, O::W);
    ASSERT_EQ(O::sign(c, zero, prng_rnd, d, &sig), 0);
    EXPECT_EQ(O::verify(c, one, &Q, &sig), 0);
    EXPECT_EQ(O::verify(c, q, &Q, &sig), 0);
    ASSERT_EQ(O::sign(c, q, prng_rnd, d, &sig), 0);
    EXPECT_EQ(O::verify(c, zero, &Q, &sig), 0);
}

TYPED_TEST(SignatureTest, PrivateKeyMustLieBelowQ)
{
    using O = TypeParam;
    const auto *c = O::curves()[1];
    typename O::Num zero{}, q{}, e{};
    typename O::Point Q{}, sig{};
    mpSetEqual(q, c->q, O::W);
    for (const DIGIT_T *d : {(const DIGIT_T *)zero, (const DIGIT_T *)q}) {
        EXPECT_EQ(O::pubkey(c, d, &Q), -2);
        EXPECT_EQ(O::sign(c, e, prng_rnd, d, &sig), -2);
        uint8_t out[32];
        typename O::Point Y{};
        typename O::Num dd{};
        ASSERT_EQ(O::keypair(c, prng_rnd, dd, &Y), 0);
        EXPECT_EQ(O::vko(c, Bytes{1}, d, &Y, out), -1);
    }
    EXPECT_EQ(O::sign(c, e, nullptr, q, &sig), -2);
}

// Rejected draws are bounded: a source that only gives zeros fails instead of looping; a failing
// source gives the failure code; a zero draw is followed by a fresh one.
TYPED_TEST(SignatureTest, RandomSourceFailuresAreReported)
{
    using O = TypeParam;
    const auto *c = O::curves()[1];
    typename O::Num d{}, e{};
    typename O::Point Q{}, sig{};
    EXPECT_EQ(O::keypair(c, zero_rnd, d, &Q), O::kKeyRandomFailure);
    EXPECT_EQ(O::keypair(c, failing_rnd, d, &Q), O::kKeyRandomFailure);
    ASSERT_EQ(O::keypair(c, prng_rnd, d, &Q), 0);
    EXPECT_EQ(O::sign(c, e, zero_rnd, d, &sig), -3);
    EXPECT_EQ(O::sign(c, e, failing_rnd, d, &sig), -3);

    // A zero draw, then a small one: 0x11111111.
    Bytes zeros_then_k(8 * O::W, 0);
    std::fill(zeros_then_k.begin() + 4 * O::W, zeros_then_k.begin() + 4 * O::W + 4, 0x11);
    script(zeros_then_k);
    EXPECT_EQ(O::sign(c, e, scripted_rnd, d, &sig), 0);
    EXPECT_EQ(O::verify(c, e, &Q, &sig), 0);
    script(zeros_then_k);
    typename O::Num d2{};
    EXPECT_EQ(O::keypair(c, scripted_rnd, d2, &Q), 0);
    EXPECT_EQ(d2[0], 0x11111111u);
}

TYPED_TEST(SignatureTest, ByteFormsRoundTrip)
{
    using O = TypeParam;
    const auto *c = O::curves()[1];
    typename O::Num d{}, d2{}, e{};
    typename O::Point Q{}, Q2{}, sig{}, sig2{};
    ASSERT_EQ(O::keypair(c, prng_rnd, d, &Q), 0);
    ASSERT_EQ(O::sign(c, e, prng_rnd, d, &sig), 0);
    uint8_t priv[O::n], pub[2 * O::n], sb[2 * O::n];
    ASSERT_EQ(O::unload_priv(d, priv), 0);
    ASSERT_EQ(O::load_priv(priv, d2), 0);
    EXPECT_EQ(std::memcmp(d, d2, sizeof d), 0);
    ASSERT_EQ(O::unload_pub(&Q, pub), 0);
    ASSERT_EQ(O::load_pub(pub, &Q2), 0);
    EXPECT_EQ(std::memcmp(&Q, &Q2, sizeof Q), 0);
    ASSERT_EQ(O::unload_sig(&sig, sb), 0);
    ASSERT_EQ(O::load_sig(sb, &sig2), 0);
    EXPECT_EQ(std::memcmp(&sig, &sig2, sizeof sig), 0);
    // The signature bytes begin with s, big-endian; the private key is little-endian.
    EXPECT_EQ(sb[O::n - 1], (uint8_t)sig.y[0]);
    EXPECT_EQ(sb[2 * O::n - 1], (uint8_t)sig.x[0]);
    EXPECT_EQ(priv[0], (uint8_t)d[0]);
    EXPECT_EQ(O::load_priv(nullptr, d2), -2);
    EXPECT_EQ(O::unload_sig(nullptr, sb), -2);
}

TYPED_TEST(SignatureTest, AgreementIsSymmetricOnEveryCurve)
{
    using O = TypeParam;
    for (const auto *c : O::curves()) {
        SCOPED_TRACE(curve_name<O>(c));
        typename O::Num da{}, db{};
        typename O::Point qa{}, qb{};
        ASSERT_EQ(O::keypair(c, prng_rnd, da, &qa), 0);
        ASSERT_EQ(O::keypair(c, prng_rnd, db, &qb), 0);
        const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t ka[32], kb[32];
        ASSERT_EQ(O::vko(c, ukm, da, &qb, ka), 0);
        ASSERT_EQ(O::vko(c, ukm, db, &qa, kb), 0);
        EXPECT_EQ(std::memcmp(ka, kb, 32), 0);
        // Another UKM gives another key.
        ASSERT_EQ(O::vko(c, Bytes{9}, da, &qb, kb), 0);
        EXPECT_NE(std::memcmp(ka, kb, 32), 0);
        // A UKM equal to q (0 modulo q) counts as 1.
        Bytes uq(O::n);
        for (size_t i = 0; i < O::n; i++) {
            uq[i] = (uint8_t)(c->q[i / 4] >> (8 * (i % 4)));
        }
        ASSERT_EQ(O::vko(c, Bytes{1}, da, &qb, ka), 0);
        ASSERT_EQ(O::vko(c, uq, da, &qb, kb), 0);
        EXPECT_EQ(std::memcmp(ka, kb, 32), 0);
    }
}

TYPED_TEST(SignatureTest, AgreementRefusals)
{
    using O = TypeParam;
    const auto *c = O::curves()[1];
    typename O::Num da{}, db{};
    typename O::Point qa{}, qb{};
    ASSERT_EQ(O::keypair(c, prng_rnd, da, &qa), 0);
    ASSERT_EQ(O::keypair(c, prng_rnd, db, &qb), 0);
    uint8_t out[32];
    EXPECT_EQ(O::vko(c, Bytes{}, da, &qb, out), -1);
    EXPECT_EQ(O::vko(c, Bytes(O::kMaxUkm + 1, 1), da, &qb, out), -1);
    EXPECT_EQ(O::vko(c, Bytes(O::kMaxUkm, 1), da, &qb, out), 0);
    typename O::Point off = qb;
    off.x[0] ^= 1;
    EXPECT_EQ(O::vko(c, Bytes{1}, da, &off, out), -1);
    const typename O::Point inf{};
    EXPECT_EQ(O::vko(c, Bytes{1}, da, &inf, out), -1);
    EXPECT_EQ(O::vko(c, Bytes{1}, da, &qb, nullptr), -1);
}

// r = a^e mod m by squaring and multiplying (w words; test helper, not constant-time).
template <size_t W> void mod_pow(DIGIT_T *r, const DIGIT_T *a, const DIGIT_T *e, const DIGIT_T *m)
{
    DIGIT_T base[W], acc[W] = {1};
    mpSetEqual(base, a, W);
    for (size_t bit = 0; bit < 32 * W; bit++) {
        if ((e[bit / 32] >> (bit % 32)) & 1) {
            mpModMult(acc, acc, base, m, W);
        }
        mpModMult(base, base, base, m, W);
    }
    mpSetEqual(r, acc, W);
}

// A point of the curve outside the subgroup of order q (the curve's p is 3 modulo 4, so a square
// root is a power): x is drawn until x^3 + ax + b is a square and q times the point is finite.
template <typename O> bool point_outside_subgroup(const typename O::Par *c, typename O::Point *pt)
{
    constexpr size_t W = O::W;
    typename O::Num e{}, one{}, rhs{}, t{};
    one[0] = 1;
    mpAdd(e, c->p, one, W);
    mpShiftRight(e, e, 2, W); // (p + 1) / 4
    for (int tries = 0; tries < 64; tries++) {
        typename O::Num x{};
        prng_rnd(reinterpret_cast<unsigned char *>(x), (int)(4 * (W - 1)));
        mpModulo(x, x, W, c->p, W);
        mpModMult(t, x, x, c->p, W);
        mpModAdd(t, t, c->a, c->p, W);
        mpModMult(rhs, t, x, c->p, W);
        mpModAdd(rhs, rhs, c->b, c->p, W);
        mpSetEqual(pt->x, x, W);
        mod_pow<W>(pt->y, rhs, e, c->p);
        typename O::Point qp{};
        if (O::check(c, pt) == 0 && O::mult(c, pt, c->q, &qp) == 0 && !mpIsZero(qp.x, W)) {
            return true;
        }
    }
    return false;
}

// On a curve with a cofactor, a peer key may lie on the curve but outside the subgroup of order q.
// The agreement scalar is reduced modulo q, so the cofactor alone would not clear such a key's
// small-order part, and the keys it gives would tell the peer d modulo small numbers. The shared
// point is therefore taken without that part: a key and the same key plus a point of small order
// agree, and a key of small order alone is refused whatever the UKM; honest keys are unaffected
// (the published examples and the symmetry cases).
TYPED_TEST(SignatureTest, AgreementIgnoresTheSmallOrderPartOfPeerKeys)
{
    using O = TypeParam;
    int curves_with_cofactor = 0;
    for (const auto *c : O::curves()) {
        typename O::Num cof{}, rem{}, one{};
        mpDivide(cof, rem, c->m, O::W, c->q, O::W);
        one[0] = 1;
        if (mpEqual(cof, one, O::W)) {
            continue;
        }
        SCOPED_TRACE(curve_name<O>(c));
        curves_with_cofactor++;
        typename O::Num d{};
        typename O::Point q{}, outside{}, small{}, shifted{};
        ASSERT_EQ(O::keypair(c, prng_rnd, d, &q), 0);
        ASSERT_TRUE(point_outside_subgroup<O>(c, &outside));
        ASSERT_EQ(O::mult(c, &outside, c->q, &small), 0); // q times the point: its small-order part
        ASSERT_EQ(O::add(c, &outside, &small, &shifted), 0);
        for (uint8_t last = 1; last <= 8; last++) {
            const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, last};
            uint8_t a[32], b[32];
            ASSERT_EQ(O::vko(c, ukm, d, &outside, a), 0);
            ASSERT_EQ(O::vko(c, ukm, d, &shifted, b), 0);
            EXPECT_EQ(vtest::to_hex(a, 32), vtest::to_hex(b, 32));
            EXPECT_EQ(O::vko(c, ukm, d, &small, a), -1);
        }
    }
    EXPECT_EQ(curves_with_cofactor, 1);
}

// VKO GOST R 34.10-2001: the key is the GOST R 34.11-94 hash of x(K) || y(K), K from the point
// step; both sides agree; the UKM length is checked.
TEST(Gostr3410Agreement, Vko2001)
{
    const auto *c = curve256(kDer2001A);
    const GOSTR3411_94_PARAMSET *hp = GOSTR3411_94_DefaultPar();
    KVT_MPNUM da{}, db{}, u{};
    KVT_ECPOINT qa{}, qb{}, K{};
    ASSERT_EQ(GOSTR3410_2001_GenerateKeyPair(c, prng_rnd, da, &qa), 0);
    ASSERT_EQ(GOSTR3410_2001_GenerateKeyPair(c, prng_rnd, db, &qb), 0);
    const Bytes ukm = {0x1d, 0x80, 0x60, 0x3c, 0x85, 0x44, 0xc7, 0x27};
    uint8_t ka[32], kb[32];
    ASSERT_EQ(GOSTR3410_2001_VKO(c, hp, ukm.data(), ukm.size(), da, &qb, ka), 0);
    ASSERT_EQ(GOSTR3410_2001_VKO(c, hp, ukm.data(), ukm.size(), db, &qa, kb), 0);
    EXPECT_EQ(std::memcmp(ka, kb, 32), 0);

    u[0] = 0x3c60801du;
    u[1] = 0x27c74485u;
    ASSERT_EQ(GOSTR3410_2001_VKO_point(c, u, da, &qb, &K), 0);
    uint8_t xy[64], h[32];
    GOSTR3410_2001_UnloadPublicKeyValue(&K, xy);
    ASSERT_EQ(GOSTR3411_94_Transform(hp->der, hp->der_length, xy, sizeof xy, h), 0);
    EXPECT_EQ(std::memcmp(h, ka, 32), 0);
    // The same point under the 2012 hash is the 2012 VKO.
    ASSERT_EQ(GOSTR3411_2012_256_Transform(xy, sizeof xy, h), 0);
    ASSERT_EQ(GOSTR3410_2012_256_VKO_256(c, ukm.data(), ukm.size(), da, &qb, kb), 0);
    EXPECT_EQ(std::memcmp(h, kb, 32), 0);

    const Bytes long_ukm(33, 1);
    EXPECT_EQ(GOSTR3410_2001_VKO(c, hp, long_ukm.data(), long_ukm.size(), da, &qb, ka), -1);
    EXPECT_EQ(GOSTR3410_2001_VKO(c, nullptr, ukm.data(), ukm.size(), da, &qb, ka), -1);
    EXPECT_EQ(GOSTR3410_2001_VKO_point(c, u, da, nullptr, &K), -1);
}

} // namespace
