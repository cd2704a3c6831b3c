// GOST on the soft token: key pairs generated on every parameter set the callers use sign digests
// that the library (with the project's engine) and the OpenSSL command line with the engine module
// verify; the mechanism, key and template checks; and the VKO derivations, whose values equal the
// core's for the same keys and UKM.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gost28147_89.h"
#include "gostr3410.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "engines/gost/kvt_gost_asn1.h"
#include "kvt_init.h"
#include "p11_test_util.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"

namespace
{

using p11test::Attrs;
using p11test::Bytes;

// Complete DER encodings, tag and length included, because they go into CKA_GOSTR3410_PARAMS and
// CKA_GOSTR3411_PARAMS, are compared byte for byte with attributes read back, and are given to the
// core's FindParByDerOid.
const Bytes set_2001_a = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes set_2001_b = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02};
const Bytes set_2001_xa = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};
const Bytes set_256_a = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
const Bytes set_512_a = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
const Bytes set_512_b = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02};
const Bytes set_512_c = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03};
const Bytes hash_94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes hash_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes hash_512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
// id-Gost28147-89-CryptoPro-A-ParamSet
const Bytes cipher_a = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};

const char *const pin = "12345678";

// A short read is reported through EXPECT, but the vector is still returned at full size.
Bytes random_bytes(size_t n)
{
    Bytes b(n);
    EXPECT_EQ(static_cast<ssize_t>(n), getrandom(b.data(), n, 0));
    return b;
}

// Random callback for the core's key generation: 0 when the whole buffer was filled, -1 otherwise.
int rnd(unsigned char *buf, int len)
{
    return getrandom(buf, static_cast<size_t>(len), 0) == len ? 0 : -1;
}

// n is the byte length of the private key and of each coordinate, so a public value and a
// signature are 2n bytes.
struct KeySet {
    const char *name;
    Bytes params;
    Bytes hash;
    size_t n; // 32 or 64
};

// Other cases pick sets by index: 0 is 2001_A, 2 is 2012_256_tc26_A and 4 is 2012_512_A. The
// 2012_256_CryptoPro_B row pairs set_2001_b with the 2012 256-bit digest.
const KeySet key_sets[] = {
    {"2001_A", set_2001_a, hash_94, 32},          {"2001_XA", set_2001_xa, hash_94, 32},
    {"2012_256_tc26_A", set_256_a, hash_256, 32}, {"2012_256_CryptoPro_B", set_2001_b, hash_256, 32},
    {"2012_512_A", set_512_a, hash_512, 64},      {"2012_512_B", set_512_b, hash_512, 64},
    {"2012_512_C", set_512_c, hash_512, 64}};

class SoftTokenGost : public ::testing::Test
{
  protected:
    // Runs once for the suite, so d2i_PUBKEY and EVP verification can read GOST keys in every
    // case.
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }

    void SetUp() override
    {
        dir_ = std::make_unique<vtest::TempDir>();
        p11test::SlotSpec spec;
        spec.pin = pin;
        // The default SlotSpec id is "1", which is why sessions open slot 1 directly.
        setenv("VELUMARK_SOFTTOKEN_CONF", p11test::write_softtoken_conf(dir_->path(), {spec}).c_str(), 1);
        module_ = p11test::Module::load(SOFTTOKEN_MODULE);
        ASSERT_NE(nullptr, module_);
        ASSERT_EQ(CKR_OK, f()->C_Initialize(nullptr));
        // session_ is read-write and logged in; read-only sessions opened later share this login
        // because it belongs to the token.
        session_ = module_->open(1, true);
        ASSERT_EQ(CKR_OK, f()->C_Login(session_, CKU_USER, (unsigned char *)pin, strlen(pin)));
    }

    void TearDown() override
    {
        if (module_) {
            f()->C_Finalize(nullptr);
        }
        module_.reset();
        unsetenv("VELUMARK_SOFTTOKEN_CONF");
    }

    CK_FUNCTION_LIST *f() const { return module_->f(); }

    // Generates a session key pair on the set with the mechanism that its size calls for.
    CK_RV generate(const KeySet &set, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv, bool token = false)
    {
        // A 64-byte set takes the 512-bit generation mechanism, any other the generic one. The
        // domain parameters go only in the public template; the private one gets CKA_TOKEN and the
        // id "gen". With token false both keys are session objects, gone at C_Finalize.
        const CK_MECHANISM_TYPE type =
            set.n == 64 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN;
        CK_MECHANISM mech = {type, nullptr, 0};
        Attrs pub_t;
        pub_t.add(CKA_GOSTR3410_PARAMS, set.params)
            .add(CKA_GOSTR3411_PARAMS, set.hash)
            .add_bool(CKA_TOKEN, token);
        Attrs priv_t;
        priv_t.add_bool(CKA_TOKEN, token).add(CKA_ID, Bytes{'g', 'e', 'n'});
        std::vector<CK_ATTRIBUTE> a = pub_t.list();
        std::vector<CK_ATTRIBUTE> b = priv_t.list();
        return f()->C_GenerateKeyPair(session_, &mech, a.data(), a.size(), b.data(), b.size(), pub, priv);
    }

    // A private key object with a known value d on the set.
    CK_OBJECT_HANDLE create_private(const KeySet &set, const Bytes &d, CK_SESSION_HANDLE s = 0)
    {
        // No CKA_TOKEN is given, so the module's default applies; s == 0 selects session_. The
        // result is checked with EXPECT, so a failure returns CK_INVALID_HANDLE and the case goes
        // on.
        Attrs t;
        t.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY)
            .add_ulong(CKA_KEY_TYPE, set.n == 64 ? CKK_GOSTR3410_512 : CKK_GOSTR3410)
            .add(CKA_GOSTR3410_PARAMS, set.params)
            .add(CKA_GOSTR3411_PARAMS, set.hash)
            .add(CKA_VALUE, d);
        std::vector<CK_ATTRIBUTE> a = t.list();
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, f()->C_CreateObject(s == 0 ? session_ : s, a.data(), a.size(), &h));
        return h;
    }

    std::unique_ptr<vtest::TempDir> dir_;
    std::unique_ptr<p11test::Module> module_;
    CK_SESSION_HANDLE session_ = 0;
};

// value is the raw 2n-byte point that gost_spki wraps. The caller owns the key and frees it with
// EVP_PKEY_free; nullptr when parsing fails.
EVP_PKEY *public_key(const KeySet &set, const Bytes &value)
{
    const Bytes spki = p11test::gost_spki(value, set.params, set.hash);
    const unsigned char *p = spki.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

// The digest is verified as given, unhashed, matching what the token signed. EVP_PKEY_CTX_free
// accepts the null context of a failed creation.
bool evp_verify(EVP_PKEY *key, const Bytes &digest, const Bytes &sig)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

TEST_F(SoftTokenGost, GeneratedKeysSignWhatTheLibraryAndTheCommandLineVerify)
{
    // For each set: generate a session key pair, read its public value, and check the token's
    // signature with the library and then with the command line.
    for (const KeySet &set : key_sets) {
        SCOPED_TRACE(set.name);
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        ASSERT_EQ(CKR_OK, generate(set, &pub, &priv));
        const Bytes value = module_->attr(session_, pub, CKA_VALUE);
        // The public CKA_VALUE is the bare point, without the OCTET STRING header that gost_spki
        // adds.
        ASSERT_EQ(2 * set.n, value.size());
        EVP_PKEY *key = public_key(set, value);
        ASSERT_NE(nullptr, key);
        const Bytes digest = random_bytes(set.n);
        // 512-bit keys are tried with both the generic and the 512-bit mechanism, 256-bit keys
        // only with the generic one.
        std::vector<CK_MECHANISM_TYPE> mechs = {CKM_GOSTR3410};
        if (set.n == 64) {
            mechs.push_back(CKM_GOSTR3410_512);
        }
        for (const CK_MECHANISM_TYPE mech : mechs) {
            CK_RV rv = CKR_OK;
            const Bytes sig = module_->sign(session_, mech, priv, digest, &rv);
            ASSERT_EQ(CKR_OK, rv) << mech;
            ASSERT_EQ(2 * set.n, sig.size());
            EXPECT_TRUE(evp_verify(key, digest, sig)) << mech;
            Bytes other = digest;
            // Flipping the low bit of the first digest byte must make the signature fail.
            other[0] ^= 1;
            EXPECT_FALSE(evp_verify(key, other, sig));
        }
        // The command line with the engine module reads the same key and signature.
        const Bytes sig = module_->sign(session_, CKM_GOSTR3410, priv, digest);
        // Files are named after the set in the case's directory, so each set's PEM key, digest and
        // raw signature stay apart.
        const std::string base = dir_->file(set.name);
        BIO *bio = BIO_new_file((base + ".pub.pem").c_str(), "w");
        ASSERT_NE(nullptr, bio);
        ASSERT_EQ(1, PEM_write_bio_PUBKEY(bio, key));
        BIO_free(bio);
        ASSERT_TRUE(vtest::write_file(base + ".dgst", std::string(digest.begin(), digest.end())));
        ASSERT_TRUE(vtest::write_file(base + ".sig", std::string(sig.begin(), sig.end())));
        // pkeyutl -verify checks the raw digest against the signature file with the engine module
        // loaded; success needs both exit code 0 and the text on standard output.
        const vtest::RunResult r = vtest::run_program(
            {OPENSSL_PROGRAM, "pkeyutl", "-verify", "-engine", KVT_GOST_ENGINE_MODULE, "-pubin", "-inkey",
             base + ".pub.pem", "-in", base + ".dgst", "-sigfile", base + ".sig"},
            vtest::openssl_preload_env());
        EXPECT_EQ(0, r.exit_code) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Signature Verified Successfully")) << r.out;
        EVP_PKEY_free(key);
    }
}

TEST_F(SoftTokenGost, SigningChecksMechanismKeyAndDigest)
{
    // key_sets[2] has 32-byte values, key_sets[4] 64-byte ones.
    CK_OBJECT_HANDLE pub256 = 0, priv256 = 0, pub512 = 0, priv512 = 0;
    ASSERT_EQ(CKR_OK, generate(key_sets[2], &pub256, &priv256));
    ASSERT_EQ(CKR_OK, generate(key_sets[4], &pub512, &priv512));
    CK_RV rv = CKR_OK;
    // The digest must be exactly n bytes: 31 bytes on the 256-bit key and 32 on the 512-bit key
    // both fail with CKR_DATA_LEN_RANGE.
    module_->sign(session_, CKM_GOSTR3410, priv256, random_bytes(31), &rv);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, rv);
    module_->sign(session_, CKM_GOSTR3410, priv512, random_bytes(32), &rv);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, rv);
    // The 512-bit mechanism refuses a 256-bit private key and a public key alike.
    CK_MECHANISM vendor = {CKM_GOSTR3410_512, nullptr, 0};
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f()->C_SignInit(session_, &vendor, priv256));
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f()->C_SignInit(session_, &vendor, pub512));
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f()->C_SignInit(session_, &rsa, priv256));
    // A mechanism the module does not offer is invalid, unlike a known mechanism on the wrong key
    // type.
    CK_MECHANISM unknown = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, f()->C_SignInit(session_, &unknown, priv256));
    // A key that may not sign.
    CK_ATTRIBUTE no_sign[] = {{CKA_SIGN, nullptr, 1}};
    CK_BBOOL no = CK_FALSE;
    no_sign[0].pValue = &no;
    // Once CKA_SIGN is false, the same key is refused with CKR_KEY_FUNCTION_NOT_PERMITTED.
    ASSERT_EQ(CKR_OK, f()->C_SetAttributeValue(session_, priv256, no_sign, 1));
    CK_MECHANISM gost = {CKM_GOSTR3410, nullptr, 0};
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f()->C_SignInit(session_, &gost, priv256));
    // Not logged in: the private key cannot be used.
    ASSERT_EQ(CKR_OK, f()->C_Logout(session_));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_SignInit(session_, &gost, priv512));
}

TEST_F(SoftTokenGost, KeyGenerationTemplatesAndDefaults)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // key_sets[0] gives the parameter and digest OIDs the private key must report back.
    ASSERT_EQ(CKR_OK, generate(key_sets[0], &pub, &priv));
    // The private key got the domain parameters and the defaults: private, sensitive, not
    // extractable, its value unreadable.
    EXPECT_EQ(set_2001_a, module_->attr(session_, priv, CKA_GOSTR3410_PARAMS));
    EXPECT_EQ(hash_94, module_->attr(session_, priv, CKA_GOSTR3411_PARAMS));
    // Booleans read back as one byte, hence the one-element Bytes.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE, CKA_SENSITIVE, CKA_SIGN, CKA_DERIVE, CKA_LOCAL}) {
        EXPECT_EQ(Bytes{CK_TRUE}, module_->attr(session_, priv, type)) << type;
    }
    EXPECT_EQ(Bytes{CK_FALSE}, module_->attr(session_, priv, CKA_EXTRACTABLE));
    EXPECT_EQ(Bytes{CK_FALSE}, module_->attr(session_, pub, CKA_PRIVATE));
    CK_RV rv = CKR_OK;
    module_->attr(session_, priv, CKA_VALUE, &rv);
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, rv);

    struct Row {
        const char *name;
        CK_MECHANISM_TYPE mech;
        Bytes params;
        Bytes hash;
        CK_KEY_TYPE key_type;
        CK_RV expected;
    };
    // Each row is a mismatch the generation must refuse: the set's size against the mechanism or
    // key type, the digest size, an unknown or missing set, and a non-GOST mechanism.
    const Row rows[] = {
        {"512-bit set, 256-bit mechanism", CKM_GOSTR3410_KEY_PAIR_GEN, set_512_a, hash_512, CKK_GOSTR3410,
         CKR_TEMPLATE_INCONSISTENT},
        {"256-bit set, 512-bit mechanism", CKM_GOSTR3410_512_KEY_PAIR_GEN, set_256_a, hash_256,
         CKK_GOSTR3410_512, CKR_TEMPLATE_INCONSISTENT},
        {"key type of the other size", CKM_GOSTR3410_KEY_PAIR_GEN, set_256_a, hash_256, CKK_GOSTR3410_512,
         CKR_TEMPLATE_INCONSISTENT},
        {"512-bit digest on a 256-bit key", CKM_GOSTR3410_KEY_PAIR_GEN, set_256_a, hash_512, CKK_GOSTR3410,
         CKR_TEMPLATE_INCONSISTENT},
        {"unknown set", CKM_GOSTR3410_KEY_PAIR_GEN, Bytes{0x06, 0x03, 0x2A, 0x85, 0x03}, hash_256,
         CKK_GOSTR3410, CKR_ATTRIBUTE_VALUE_INVALID},
        {"no set", CKM_GOSTR3410_KEY_PAIR_GEN, Bytes(), hash_256, CKK_GOSTR3410, CKR_TEMPLATE_INCOMPLETE},
        {"RSA mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, set_256_a, hash_256, CKK_GOSTR3410,
         CKR_MECHANISM_INVALID},
    };
    // An empty template matches every object session_ sees, so an equal count at the end shows
    // that no failed generation left an object.
    const size_t before = module_->find(session_, {}).size();
    for (const Row &row : rows) {
        Attrs pub_t;
        pub_t.add_ulong(CKA_KEY_TYPE, row.key_type).add(CKA_GOSTR3411_PARAMS, row.hash);
        // The no set row omits CKA_GOSTR3410_PARAMS rather than sending an empty value, and
        // expects CKR_TEMPLATE_INCOMPLETE.
        if (!row.params.empty()) {
            pub_t.add(CKA_GOSTR3410_PARAMS, row.params);
        }
        std::vector<CK_ATTRIBUTE> a = pub_t.list();
        CK_MECHANISM mech = {row.mech, nullptr, 0};
        // The private template is passed as null with count 0 in every row.
        EXPECT_EQ(row.expected,
                  f()->C_GenerateKeyPair(session_, &mech, a.data(), a.size(), nullptr, 0, &pub, &priv))
            << row.name;
    }
    // Token keys need a read-write session; a failed generation leaves nothing behind.
    const CK_SESSION_HANDLE ro = module_->open(1, false);
    CK_MECHANISM mech = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    Attrs pub_t;
    // CKA_TOKEN true asks for token keys, which a read-only session may not create.
    pub_t.add(CKA_GOSTR3410_PARAMS, set_256_a).add_bool(CKA_TOKEN, true);
    std::vector<CK_ATTRIBUTE> a = pub_t.list();
    EXPECT_EQ(CKR_SESSION_READ_ONLY,
              f()->C_GenerateKeyPair(ro, &mech, a.data(), a.size(), nullptr, 0, &pub, &priv));
    EXPECT_EQ(before, module_->find(session_, {}).size());
}

// set indexes key_sets; ukm_len is the UKM size in bytes.
struct DeriveRow {
    const char *name;
    size_t set;
    CK_MECHANISM_TYPE mech;
    size_t ukm_len;
};

// The core's VKO for the same private key, peer key and UKM.
Bytes core_vko(const KeySet &set, const Bytes &d_bytes, const Bytes &peer, const Bytes &ukm)
{
    // The shared value is 32 bytes for every set, the 512-bit ones included, which use VKO_256.
    Bytes out(32);
    if (set.n == 64) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        KVT_DMPNUM d;
        KVT_DECPOINT y;
        EXPECT_EQ(0, GOSTR3410_2012_512_FindParByDerOid(set.params.data(), set.params.size(), &par));
        GOSTR3410_2012_512_LoadPrivateKeyValue(d_bytes.data(), d);
        GOSTR3410_2012_512_LoadPublicKeyValue(peer.data(), &y);
        EXPECT_EQ(0, GOSTR3410_2012_512_VKO_256(par, ukm.data(), ukm.size(), d, &y, out.data()));
        return out;
    }
    const GOSTR3410_2012_256_PAR *par = nullptr;
    KVT_MPNUM d;
    KVT_ECPOINT y;
    EXPECT_EQ(0, GOSTR3410_2012_256_FindParByDerOid(set.params.data(), set.params.size(), &par));
    GOSTR3410_2012_256_LoadPrivateKeyValue(d_bytes.data(), d);
    GOSTR3410_2012_256_LoadPublicKeyValue(peer.data(), &y);
    // The digest picks the 256-bit variant: the 94 digest takes the 2001 VKO with its parameters,
    // any other the 2012 VKO_256, so 2012_256_CryptoPro_B, a 2001 curve with the 2012 digest,
    // takes the 2012 path.
    if (set.hash == hash_94) {
        const GOSTR3411_94_PARAMSET *hpar = nullptr;
        EXPECT_EQ(0, GOSTR3411_94_FindParByDerOid(hash_94.data(), hash_94.size(), &hpar));
        EXPECT_EQ(0, GOSTR3410_2001_VKO(par, hpar, ukm.data(), ukm.size(), d, &y, out.data()));
    } else {
        EXPECT_EQ(0, GOSTR3410_2012_256_VKO_256(par, ukm.data(), ukm.size(), d, &y, out.data()));
    }
    return out;
}

// A key pair of the core on the set: d and x || y.
void core_key_pair(const KeySet &set, Bytes *d_out, Bytes *pub_out)
{
    // d_out gets n bytes and pub_out 2n, the layouts create_private and Derive take; a failed
    // ASSERT returns early and leaves both zeroed.
    d_out->assign(set.n, 0);
    pub_out->assign(2 * set.n, 0);
    if (set.n == 64) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        KVT_DMPNUM d;
        KVT_DECPOINT q;
        GOSTR3410_2012_512_FindParByDerOid(set.params.data(), set.params.size(), &par);
        ASSERT_EQ(0, GOSTR3410_2012_512_GenerateKeyPair(par, rnd, d, &q));
        GOSTR3410_2012_512_UnloadPrivateKeyValue(d, d_out->data());
        GOSTR3410_2012_512_UnloadPublicKeyValue(&q, pub_out->data());
        return;
    }
    const GOSTR3410_2012_256_PAR *par = nullptr;
    KVT_MPNUM d;
    KVT_ECPOINT q;
    GOSTR3410_2012_256_FindParByDerOid(set.params.data(), set.params.size(), &par);
    ASSERT_EQ(0, GOSTR3410_2012_256_GenerateKeyPair(par, rnd, d, &q));
    GOSTR3410_2012_256_UnloadPrivateKeyValue(d, d_out->data());
    GOSTR3410_2012_256_UnloadPublicKeyValue(&q, pub_out->data());
}

// Holds its own copies of the peer point and UKM so params_ can point into them, and mech_ points
// at params_; a Derive must therefore stay in place while its mechanism is in use. CKD_NULL is the
// starting KDF, and params() lets a case change it.
class Derive
{
  public:
    Derive(CK_MECHANISM_TYPE mech, const Bytes &peer, const Bytes &ukm) : peer_(peer), ukm_(ukm)
    {
        params_ = {CKD_NULL, peer_.data(), peer_.size(), ukm_.data(), ukm_.size()};
        mech_ = {mech, &params_, sizeof(params_)};
    }
    CK_MECHANISM *mech() { return &mech_; }
    CK_GOSTR3410_DERIVE_PARAMS &params() { return params_; }

  private:
    Bytes peer_;
    Bytes ukm_;
    CK_GOSTR3410_DERIVE_PARAMS params_;
    CK_MECHANISM mech_;
};

// A session GOST 28147 key for encryption and decryption on cipher_a. Returned by value, the copy
// shares the value buffers, so its list() stays valid.
Attrs kek_template()
{
    Attrs t;
    t.add_ulong(CKA_CLASS, CKO_SECRET_KEY)
        .add_ulong(CKA_KEY_TYPE, CKK_GOST28147)
        .add_bool(CKA_TOKEN, false)
        .add_bool(CKA_ENCRYPT, true)
        .add_bool(CKA_DECRYPT, true)
        .add(CKA_GOST28147_PARAMS, cipher_a);
    return t;
}

TEST_F(SoftTokenGost, DerivedValueEqualsTheCoreVko)
{
    // Every set appears once; the 512-bit rows use both derivation mechanisms, and UKMs of 8 and
    // 16 bytes occur on 256-bit and 512-bit keys.
    const DeriveRow rows[] = {
        {"2001 A, UKM 8", 0, CKM_GOSTR3410_DERIVE, 8},
        {"2001 XA, UKM 8", 1, CKM_GOSTR3410_DERIVE, 8},
        {"2012-256 tc26 A, UKM 8", 2, CKM_GOSTR3410_DERIVE, 8},
        {"2012-256 CryptoPro B, UKM 16", 3, CKM_GOSTR3410_DERIVE, 16},
        {"2012-512 A, 0x1204, UKM 8", 4, CKM_GOSTR3410_DERIVE, 8},
        {"2012-512 B, vendor, UKM 16", 5, CKM_GOSTR3410_12_DERIVE, 16},
        {"2012-512 C, vendor, UKM 8", 6, CKM_GOSTR3410_12_DERIVE, 8},
    };
    // The derived key is a session object, also of a read-only session.
    const CK_SESSION_HANDLE ro = module_->open(1, false);
    // Two fresh core key pairs per row: own d goes on the token as the base key, the other pair
    // plays the peer.
    for (const DeriveRow &row : rows) {
        SCOPED_TRACE(row.name);
        const KeySet &set = key_sets[row.set];
        Bytes d, own_pub, peer_d, peer;
        core_key_pair(set, &d, &own_pub);
        core_key_pair(set, &peer_d, &peer);
        // Created through the read-write session_, while the derivation runs on ro.
        const CK_OBJECT_HANDLE base = create_private(set, d);
        const Bytes ukm = random_bytes(row.ukm_len);
        Derive derive(row.mech, peer, ukm);
        Attrs t = kek_template();
        std::vector<CK_ATTRIBUTE> a = t.list();
        CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE;
        // The template has no CKA_SENSITIVE, so the derived value can be read back.
        ASSERT_EQ(CKR_OK, f()->C_DeriveKey(ro, derive.mech(), base, a.data(), a.size(), &kek));
        const Bytes value = module_->attr(ro, kek, CKA_VALUE);
        // The core VKO of own d with the peer's point must equal the token's value.
        EXPECT_EQ(core_vko(set, d, peer, ukm), value);
        // And the peer's side agrees.
        EXPECT_EQ(core_vko(set, peer_d, own_pub, ukm), value);
        // Destroyed through ro as well, so rows do not pile up keys.
        EXPECT_EQ(CKR_OK, f()->C_DestroyObject(ro, kek));
    }
}

TEST_F(SoftTokenGost, DerivationRefusesBadParametersAndKeys)
{
    Bytes d, pub, peer_d, peer;
    core_key_pair(key_sets[2], &d, &pub);
    core_key_pair(key_sets[2], &peer_d, &peer);
    const CK_OBJECT_HANDLE base256 = create_private(key_sets[2], d);
    Bytes d2001, pub2001;
    core_key_pair(key_sets[0], &d2001, &pub2001);
    const CK_OBJECT_HANDLE base2001 = create_private(key_sets[0], d2001);
    const Bytes ukm = random_bytes(8);
    // The peer point behind a 0x04 0x40 header, 66 bytes; header_stripped_129 is that buffer
    // padded with zeros to 129 bytes.
    Bytes with_header = {0x04, 0x40};
    with_header.insert(with_header.end(), peer.begin(), peer.end());
    Bytes header_stripped_129 = with_header;
    header_stripped_129.resize(129, 0);
    Bytes off_curve = peer;
    // Flipping one bit of byte 5 changes the peer point; the row expects it refused as off the
    // curve.
    off_curve[5] ^= 0x01;
    struct Row {
        const char *name;
        CK_OBJECT_HANDLE base;
        CK_MECHANISM_TYPE mech;
        Bytes peer;
        Bytes ukm;
        CK_RV expected;
    };
    // Every row must be refused: a peer value of the wrong length or still with its header, a
    // changed point, a UKM of the wrong length for the key, and the 512-bit mechanism on a 256-bit
    // key.
    const Row rows[] = {
        {"129 bytes of public data", base256, CKM_GOSTR3410_DERIVE, header_stripped_129, ukm,
         CKR_MECHANISM_PARAM_INVALID},
        {"OCTET STRING header left on", base256, CKM_GOSTR3410_DERIVE, with_header, ukm,
         CKR_MECHANISM_PARAM_INVALID},
        {"point off the curve", base256, CKM_GOSTR3410_DERIVE, off_curve, ukm, CKR_MECHANISM_PARAM_INVALID},
        {"UKM of 4 bytes", base256, CKM_GOSTR3410_DERIVE, peer, Bytes(4, 1), CKR_MECHANISM_PARAM_INVALID},
        {"UKM of 16 bytes on a 2001 key", base2001, CKM_GOSTR3410_DERIVE, pub, Bytes(16, 1),
         CKR_MECHANISM_PARAM_INVALID},
        {"vendor mechanism on a 256-bit key", base256, CKM_GOSTR3410_12_DERIVE, peer, ukm,
         CKR_KEY_TYPE_INCONSISTENT},
    };
    for (const Row &row : rows) {
        Derive derive(row.mech, row.peer, row.ukm);
        Attrs t = kek_template();
        std::vector<CK_ATTRIBUTE> a = t.list();
        CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE;
        EXPECT_EQ(row.expected, f()->C_DeriveKey(session_, derive.mech(), row.base, a.data(), a.size(), &kek))
            << row.name;
    }
    CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE;
    {
        Derive derive(CKM_GOSTR3410_DERIVE, peer, ukm);
        // A SHA-1 KDF in place of CKD_NULL fails as an invalid mechanism parameter.
        derive.params().kdf = CKD_SHA1_KDF;
        Attrs t = kek_template();
        std::vector<CK_ATTRIBUTE> a = t.list();
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
                  f()->C_DeriveKey(session_, derive.mech(), base256, a.data(), a.size(), &kek));
    }
    {
        // A truncated parameter-set OID names no set.
        Derive derive(CKM_GOSTR3410_DERIVE, peer, ukm);
        Attrs t;
        t.add_ulong(CKA_CLASS, CKO_SECRET_KEY)
            .add(CKA_GOST28147_PARAMS, Bytes(cipher_a.begin(), cipher_a.end() - 1));
        std::vector<CK_ATTRIBUTE> a = t.list();
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                  f()->C_DeriveKey(session_, derive.mech(), base256, a.data(), a.size(), &kek));
    }
    {
        // Asked sensitive, the derived key is not readable.
        Derive derive(CKM_GOSTR3410_DERIVE, peer, ukm);
        Attrs t = kek_template();
        // The key is still derived; only reading its CKA_VALUE fails.
        t.add_bool(CKA_SENSITIVE, true);
        std::vector<CK_ATTRIBUTE> a = t.list();
        ASSERT_EQ(CKR_OK, f()->C_DeriveKey(session_, derive.mech(), base256, a.data(), a.size(), &kek));
        CK_RV rv = CKR_OK;
        module_->attr(session_, kek, CKA_VALUE, &rv);
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, rv);
    }
}

// Reads one DER element at p: its tag must be tag (0 takes any); content and length out, p past it.
bool der_next(const uint8_t *&p, const uint8_t *end, uint8_t tag, const uint8_t **content = nullptr,
              size_t *len = nullptr)
{
    // Needs at least the tag and one length byte. Long-form lengths take 1 to 3 bytes, e.g. 30 82
    // 01 2C reads a SEQUENCE of 300 bytes whose content starts 4 bytes in. On failure p stays
    // where it was, so a caller can try an optional element and go on. len must be given whenever
    // content is.
    if (end - p < 2 || (tag != 0 && p[0] != tag)) {
        return false;
    }
    size_t n = p[1];
    const uint8_t *c = p + 2;
    if (n & 0x80) {
        const size_t bytes = n & 0x7f;
        if (bytes == 0 || bytes > 3 || static_cast<size_t>(end - c) < bytes) {
            return false;
        }
        n = 0;
        for (size_t i = 0; i < bytes; ++i) {
            n = (n << 8) | *c++;
        }
    }
    if (static_cast<size_t>(end - c) < n) {
        return false;
    }
    if (content != nullptr) {
        *content = c;
        *len = n;
    }
    p = c + n;
    return true;
}

// The encryptedKey of the first KeyTransRecipientInfo of a DER EnvelopedData ContentInfo.
Bytes encrypted_key_of(const std::string &der)
{
    // Each level narrows p and end to the content just read, so the next element must lie inside
    // its parent; any mismatch gives empty bytes.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(der.data());
    const uint8_t *end = p + der.size();
    const uint8_t *c = nullptr;
    size_t n = 0;
    // ContentInfo { contentType, [0] EnvelopedData { version, [0] originatorInfo OPTIONAL,
    // recipientInfos SET { KeyTransRecipientInfo { version, rid, keyEncryptionAlgorithm,
    // encryptedKey } } ... } }
    if (!der_next(p, end, 0x30, &c, &n)) {
        return {};
    }
    p = c, end = c + n;
    if (!der_next(p, end, 0x06) || !der_next(p, end, 0xA0, &c, &n)) {
        return {};
    }
    p = c, end = c + n;
    if (!der_next(p, end, 0x30, &c, &n)) {
        return {};
    }
    p = c, end = c + n;
    if (!der_next(p, end, 0x02)) {
        return {};
    }
    // originatorInfo is optional: when the next element is not [0], der_next fails without moving
    // p.
    der_next(p, end, 0xA0);
    if (!der_next(p, end, 0x31, &c, &n)) {
        return {};
    }
    p = c, end = c + n;
    if (!der_next(p, end, 0x30, &c, &n)) {
        return {};
    }
    p = c, end = c + n;
    // version, rid of any tag (a SEQUENCE or a context tag), keyEncryptionAlgorithm, then the
    // OCTET STRING encryptedKey.
    if (!der_next(p, end, 0x02) || !der_next(p, end, 0) || !der_next(p, end, 0x30) ||
        !der_next(p, end, 0x04, &c, &n)) {
        return {};
    }
    return Bytes(c, c + n);
}

// An envelope that the command line made for a certificate whose key is on the token opens as the
// toolkit opens it: the KEK derived on the token from the envelope's ephemeral key and UKM, then
// diversified, the CEK decrypted and its MAC checked with the core (RFC 4357 6.2, 6.5).
TEST_F(SoftTokenGost, CommandLineEnvelopeOpensWithTheDerivedKek)
{
    struct Row {
        const char *type;
        CK_MECHANISM_TYPE mech;
    };
    // One row per identity type; 2012-512 uses the vendor derivation mechanism.
    for (const Row row : {Row{"gost2001", CKM_GOSTR3410_DERIVE}, Row{"gost2012_256", CKM_GOSTR3410_DERIVE},
                          Row{"gost2012_512", CKM_GOSTR3410_12_DERIVE}}) {
        SCOPED_TRACE(row.type);
        const test_pki::Identity id =
            test_pki::make_identity({row.type, "A", {}}, test_pki::user_spec("/CN=Token recipient"), nullptr);
        ASSERT_TRUE(id);
        const kvt_gost2012_key *rec = kvt_gost2012_key_of(id.key.get());
        ASSERT_NE(nullptr, rec);
        // n is the identity's private key length, 32 or 64; it picks the digest OID below and the
        // key type in create_private.
        const size_t n = rec->private_key_len;
        // The token key is made on the identity's own parameter set.
        unsigned char *set_der = nullptr;
        // With a null *pp, i2d_ASN1_OBJECT allocates the DER encoding, freed with OPENSSL_free
        // once copied.
        const int set_len = i2d_ASN1_OBJECT(OBJ_nid2obj(rec->param_nid), &set_der);
        ASSERT_GT(set_len, 0);
        const bool is_2001 = std::string(row.type) == "gost2001";
        const KeySet set = {row.type, Bytes(set_der, set_der + set_len),
                            n == 64   ? hash_512
                            : is_2001 ? hash_94
                                      : hash_256,
                            n};
        OPENSSL_free(set_der);
        // The identity's own private key goes on the token, so the token can derive the KEK for an
        // envelope made to that identity's certificate.
        const CK_OBJECT_HANDLE key = create_private(set, Bytes(rec->private_key, rec->private_key + n));
        ASSERT_TRUE(test_pki::write_cert(dir_->file("recip.pem"), id.cert.get(), test_pki::Format::Pem));
        ASSERT_TRUE(vtest::write_file(dir_->file("data.txt"), "for the token\n"));
        // cms -encrypt with -gost89 makes a DER EnvelopedData for the recipient's certificate with
        // the engine loaded.
        const vtest::RunResult r = vtest::run_program(
            {OPENSSL_PROGRAM, "cms", "-encrypt", "-gost89", "-binary", "-in", dir_->file("data.txt"),
             "-outform", "DER", "-out", dir_->file("env.p7m"), dir_->file("recip.pem")},
            vtest::openssl_engine_env(dir_->path(), KVT_GOST_ENGINE_MODULE), "", 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        const Bytes ek = encrypted_key_of(vtest::read_file(dir_->file("env.p7m")));
        ASSERT_FALSE(ek.empty());
        // encryptedKey holds the GOST key transport structure, from which the UKM, the ephemeral
        // public key and the cipher OID are taken.
        const unsigned char *q = ek.data();
        std::unique_ptr<KVT_KEY_TRANSPORT, decltype(&KVT_KEY_TRANSPORT_free)> kt(
            d2i_KVT_KEY_TRANSPORT(nullptr, &q, static_cast<long>(ek.size())), KVT_KEY_TRANSPORT_free);
        ASSERT_TRUE(kt);
        const KVT_KEY_AGREEMENT_INFO *info = kt->key_agreement_info;
        ASSERT_NE(nullptr, info->ephem_key);
        const Bytes ukm(info->eph_iv->data, info->eph_iv->data + info->eph_iv->length);
        const unsigned char *bits = nullptr;
        int bits_len = 0;
        // The ephemeral key's BIT STRING holds an OCTET STRING whose content is the raw point the
        // token takes as peer.
        ASSERT_EQ(1, X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, info->ephem_key));
        std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> point(
            d2i_ASN1_OCTET_STRING(nullptr, &bits, bits_len), ASN1_OCTET_STRING_free);
        ASSERT_TRUE(point);
        const Bytes peer(point->data, point->data + point->length);
        unsigned char *oid = nullptr;
        // Re-encoded to DER so the token template and FindParByDerOid get the same OID bytes.
        const int oid_len = i2d_ASN1_OBJECT(info->cipher, &oid);
        ASSERT_GT(oid_len, 0);
        const Bytes cipher_oid(oid, oid + oid_len);
        OPENSSL_free(oid);

        Derive derive(row.mech, peer, ukm);
        Attrs t;
        t.add_ulong(CKA_CLASS, CKO_SECRET_KEY)
            .add_ulong(CKA_KEY_TYPE, CKK_GOST28147)
            .add_bool(CKA_TOKEN, false)
            .add_bool(CKA_ENCRYPT, true)
            .add_bool(CKA_DECRYPT, true)
            .add(CKA_GOST28147_PARAMS, cipher_oid);
        std::vector<CK_ATTRIBUTE> a = t.list();
        CK_OBJECT_HANDLE kek_obj = CK_INVALID_HANDLE;
        // The template has no CKA_SENSITIVE, so the 32-byte KEK can be read back for the core.
        ASSERT_EQ(CKR_OK, f()->C_DeriveKey(session_, derive.mech(), key, a.data(), a.size(), &kek_obj));
        const Bytes kek = module_->attr(session_, kek_obj, CKA_VALUE);
        ASSERT_EQ(32u, kek.size());

        const GOST28147_89_PARAMSET *par = nullptr;
        ASSERT_EQ(0, GOST28147_89_FindParByDerOid(cipher_oid.data(), cipher_oid.size(), &par));
        uint8_t kek2[32];
        // The KEK is diversified with the UKM (RFC 4357 6.5); the CEK is then the 32 encryptedKey
        // bytes decrypted in ECB mode with that key.
        ASSERT_EQ(0, GOST28147_89_KDF(par->tz, kek.data(), ukm.data(), kek2));
        GOST28147_89_CTX ctx;
        Bytes cek(32);
        KVT_BUFFER in = {32, kt->key_info->encrypted_key->data};
        KVT_BUFFER out = {32, cek.data()};
        ASSERT_EQ(0, GOST28147_89_Init(&ctx, 0, par->tz, GOST28147_89_MODE_ECB, 0, nullptr, kek2));
        ASSERT_EQ(0, GOST28147_89_Update(&ctx, &in, &out));
        ASSERT_EQ(0, GOST28147_89_Final(&ctx));
        // The MAC over the CEK starts from the UKM, and its first 4 bytes must equal the
        // envelope's imit.
        ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, par->tz, GOST28147_89_MODE_MAC, 0, ukm.data(), kek2));
        KVT_BUFFER mac_in = {32, cek.data()};
        ASSERT_EQ(0, GOST28147_89_Update(&ctx, &mac_in, nullptr));
        ASSERT_EQ(0, GOST28147_89_Final(&ctx));
        EXPECT_EQ(0, memcmp(ctx.mac, kt->key_info->imit->data, 4));
        // The library's own key transport with the software key finds the same CEK.
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(id.key.get(), nullptr);
        ASSERT_NE(nullptr, pctx);
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(pctx));
        // 64 bytes is room enough; lib_len is cut to what the library returns, which must equal
        // the 32-byte CEK.
        Bytes lib_cek(64);
        size_t lib_len = lib_cek.size();
        ASSERT_EQ(1, EVP_PKEY_decrypt(pctx, lib_cek.data(), &lib_len, ek.data(), ek.size()));
        EVP_PKEY_CTX_free(pctx);
        lib_cek.resize(lib_len);
        EXPECT_EQ(lib_cek, cek);
    }
}

} // namespace
