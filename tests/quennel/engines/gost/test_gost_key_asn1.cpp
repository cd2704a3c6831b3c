// GOST keys in their ASN.1 forms: PKCS#8 private keys (every private-key form, round trips),
// SubjectPublicKeyInfo (lengths, the RFC 9215 parameters), parameter handling, printing, the
// default digests, and PKCS#7/CMS signed data and certificates made with the test PKI.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gost_key_test_util.h"
#include "gostr3410_ec.h"
#include "engines/gost/kvt_ameth.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "engines/gost/kvt_gost_asn1.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "test_pki.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace
{

using gost_test::BioPtr;
using gost_test::generate;
using gost_test::KeyPtr;
using gost_test::md_of;
using gost_test::public_copy;
using vtest::Bytes;
using P8Ptr = kvt_ptr<PKCS8_PRIV_KEY_INFO>;
using BnPtr = kvt_ptr<BIGNUM>;
using BnCtxPtr = kvt_ptr<BN_CTX>;
using CmsPtr = kvt_ptr<CMS_ContentInfo>;
using Pkcs7Ptr = kvt_ptr<PKCS7>;
using StorePtr = kvt_ptr<X509_STORE>;
using PubkeyPtr = kvt_ptr<X509_PUBKEY>;

// Test fixture for the GOST key tests. Each test starts with an empty error queue, so any error
// check sees only the errors that test produced.
class GostKeyAsn1 : public ::testing::Test
{
  protected:
    // Runs once before any test in the suite and stops the suite if the add-all call does not
    // return 1; every later key generation and decoding depends on those registrations.
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    // Many tests leave expected failures behind and clear them, and this clears anything left over
    // as well before the next test starts.
    void SetUp() override { ERR_clear_error(); }
};

// Copies private_key_len bytes from the key's record. It returns an empty Bytes when no record is
// found, so comparisons fail visibly instead of reading through a null pointer.
Bytes private_key(EVP_PKEY *key)
{
    const kvt_gost2012_key *r = kvt_gost2012_key_of(key);
    return r != nullptr ? Bytes(r->private_key, r->private_key + r->private_key_len) : Bytes{};
}

// The same as private_key, for the public key bytes and public_key_len.
Bytes public_key(EVP_PKEY *key)
{
    const kvt_gost2012_key *r = kvt_gost2012_key_of(key);
    return r != nullptr ? Bytes(r->public_key, r->public_key + r->public_key_len) : Bytes{};
}

// A PKCS#8 structure for a key of ref's type and parameters, holding the given key bytes.
P8Ptr pkcs8_with(EVP_PKEY *ref, const Bytes &key_bytes)
{
    // The wrapper is built by hand, so the decoder sees exactly the given key bytes under ref's
    // algorithm OID and parameter set.
    P8Ptr p8(PKCS8_PRIV_KEY_INFO_new());
    // The parameters are encoded from ref, so the decoded key gets ref's type and curve whatever
    // the key bytes are.
    ASN1_STRING *params = encode_gost2012_algor_params(ref);
    // PKCS8_pkey_set0 takes over the buffer on success, so it gets its own heap copy rather than
    // the caller's vector.
    unsigned char *copy = static_cast<unsigned char *>(OPENSSL_memdup(key_bytes.data(), key_bytes.size()));
    // The key bytes are stored under version 0 and a SEQUENCE parameter. If any step fails,
    // nothing was handed over, so params and copy are released here and p8 by its kvt_ptr.
    if (!p8 || params == nullptr || copy == nullptr ||
        !PKCS8_pkey_set0(p8.get(), OBJ_nid2obj(EVP_PKEY_get_base_id(ref)), 0, V_ASN1_SEQUENCE, params, copy,
                         static_cast<int>(key_bytes.size()))) {
        ASN1_STRING_free(params);
        OPENSSL_free(copy);
        return nullptr;
    }
    return p8;
}

// The subgroup order q of a curve, from the core's curve record.
BnPtr curve_order(int param_nid, bool is_512)
{
    // Holds the DER of the curve OID, which the core's parameter lookup is keyed by; der_len is
    // the length kvt_obj_der reports.
    uint8_t der[32];
    const size_t der_len = kvt_obj_der(param_nid, der, sizeof der);
    Bytes le;
    // The 512-bit and 256-bit curves live in separate tables with different record types, so the
    // key size picks the lookup.
    if (is_512) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        EXPECT_EQ(0, GOSTR3410_2012_512_FindParByDerOid(der, der_len, &par));
        // The record's q array is taken byte for byte, over its whole size, and read as
        // little-endian below.
        le.assign(reinterpret_cast<const uint8_t *>(par->q),
                  reinterpret_cast<const uint8_t *>(par->q) + sizeof par->q);
    } else {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        EXPECT_EQ(0, GOSTR3410_2012_256_FindParByDerOid(der, der_len, &par));
        le.assign(reinterpret_cast<const uint8_t *>(par->q),
                  reinterpret_cast<const uint8_t *>(par->q) + sizeof par->q);
    }
    // BN_lebin2bn builds a new BIGNUM from the little-endian bytes, and the BnPtr owns it.
    return BnPtr(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// Writes bn as exactly len little-endian bytes, padded with zeros. BN_bn2lebinpad returns len only
// when bn fits, which holds for any value reduced mod q here.
Bytes le_bytes(const BIGNUM *bn, size_t len)
{
    Bytes out(len);
    EXPECT_EQ(static_cast<int>(len), BN_bn2lebinpad(bn, out.data(), static_cast<int>(len)));
    return out;
}

// Appends the parts in the order given, for example a DER header followed by its content.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Reversing little-endian key bytes gives the big-endian order that DER INTEGER content uses.
Bytes reversed(Bytes b)
{
    return Bytes(b.rbegin(), b.rend());
}

// The PKCS#8 private key forms: DER INTEGER, DER OCTET STRING, the raw little-endian key, masked
// keys with one or more masks, raw and wrapped; a DER form counts only when it spans the key bytes
// exactly.
TEST_F(GostKeyAsn1, PrivateKeyForms)
{
    // A key type, the curve its paramset selects, and the paramset name that generate takes.
    struct Type {
        int type;
        int param_nid;
        const char *paramset;
    };
    const Type types[] = {
        {KVT_NID_GOST2012_256, KVT_NID_GOST2001_CRYPTOPRO_A, "A"},
        {KVT_NID_GOST2012_512, KVT_NID_GOST2012_512_PARAMSET_A, "A"},
    };
    for (const Type &t : types) {
        const bool is_512 = t.type == KVT_NID_GOST2012_512;
        // n is the private key length in bytes: 32 for 256-bit keys and 64 for 512-bit ones.
        const size_t n = is_512 ? 64 : 32;
        SCOPED_TRACE(n);
        // ref only lends its type and parameters to the PKCS#8 wrappers. Its own key is not one of
        // the expected values.
        const KeyPtr ref = generate(t.type, t.paramset);
        ASSERT_TRUE(ref);
        // q is needed to compute the expected results of unmasking, which are reductions mod q.
        const BnPtr q = curve_order(t.param_nid, is_512);
        BnCtxPtr bn_ctx(BN_CTX_new());

        // A private key whose top byte is zero (its INTEGER has n - 1 content bytes).
        Bytes d(n);
        // d is 01 02 ... (n-1) 00 in little-endian order. Its zero top byte makes the big-endian
        // INTEGER n-1 bytes long: for n = 32 it is 02 1f 1f 1e ... 01, and its first content byte
        // has the high bit clear, so no sign byte is needed.
        for (size_t i = 0; i < n; i++) {
            d[i] = static_cast<uint8_t>(i + 1);
        }
        d[n - 1] = 0;
        // A masked key value || mask whose first bytes read like a DER OCTET STRING header that
        // does not span the key bytes, and its key value * mask mod q.
        Bytes value(n, 0x11);
        value[0] = 0x04;
        // For n = 32 the length byte is 61 (0x3d), and for n = 64 it is 125 (0x7d). A header over
        // the 2n-byte value || mask would need 2n - 2 content bytes, so this one falls a byte
        // short and must not be taken as DER.
        value[1] = static_cast<uint8_t>(2 * n - 3);
        const Bytes mask(n, 0x27);
        // Value and mask are each read as n little-endian bytes, the same way the key bytes are
        // read.
        BnPtr v(BN_lebin2bn(value.data(), static_cast<int>(n), nullptr));
        BnPtr m(BN_lebin2bn(mask.data(), static_cast<int>(n), nullptr));
        BnPtr product(BN_new());
        // The expected private key of the masked form is value * mask mod q.
        ASSERT_EQ(1, BN_mod_mul(product.get(), v.get(), m.get(), q.get(), bn_ctx.get()));
        // It is written back as n little-endian bytes to match the layout of the stored private
        // key.
        const Bytes unmasked = le_bytes(product.get(), n);
        const Bytes masked = concat({value, mask});
        // The same, with a header that spans the bytes exactly (an OCTET STRING of 2n - 2 bytes).
        Bytes spanning_value = value;
        // 2n - 2 is 62 for n = 32, so value || mask now parses as a complete OCTET STRING. The
        // test still expects all 2n bytes to be read as value || mask.
        spanning_value[1] = static_cast<uint8_t>(2 * n - 2);
        BnPtr v2(BN_lebin2bn(spanning_value.data(), static_cast<int>(n), nullptr));
        // product is reused. It now holds the spanning value times mask mod q.
        ASSERT_EQ(1, BN_mod_mul(product.get(), v2.get(), m.get(), q.get(), bn_ctx.get()));
        const Bytes spanning_unmasked = le_bytes(product.get(), n);
        // Two masks, as other GOST software exports keys: value * mask * mask2 mod q.
        const Bytes mask2(n, 0x35);
        BnPtr m2(BN_lebin2bn(mask2.data(), static_cast<int>(n), nullptr));
        // For two masks the product is reduced after each multiplication: (value * mask mod q) *
        // mask2 mod q.
        ASSERT_EQ(1, BN_mod_mul(product.get(), v.get(), m.get(), q.get(), bn_ctx.get()));
        ASSERT_EQ(1, BN_mod_mul(product.get(), product.get(), m2.get(), q.get(), bn_ctx.get()));
        const Bytes twice_unmasked = le_bytes(product.get(), n);
        const Bytes twice_masked = concat({value, mask, mask2});
        // The two-mask blob is 3n bytes: 96 (0x60) fits a short-form length, while 192 (0xc0)
        // needs the long form 81 c0.
        const Bytes twice_header = is_512 ? Bytes{0x04, 0x81, 0xc0} : Bytes{0x04, 0x60};
        // A raw key (no DER) whose first bytes read like an OCTET STRING header that does not span it.
        Bytes raw_like_der = d;
        // The header 04 05 claims 5 bytes but n - 2 follow, so the bytes must be kept as a raw
        // key, unchanged.
        raw_like_der[0] = 0x04;
        raw_like_der[1] = 0x05;

        // The content length is n bytes: 0x20 or 0x40, both short form.
        const Bytes octet_header = is_512 ? Bytes{0x04, 0x40} : Bytes{0x04, 0x20};
        // The content length is 2n bytes: 64 fits the short form 0x40, while 128 needs the long
        // form 81 80.
        const Bytes masked_header = is_512 ? Bytes{0x04, 0x81, 0x80} : Bytes{0x04, 0x40};
        // Matches the n - 1 content bytes that d's zero top byte leaves.
        const Bytes integer_header = {0x02, static_cast<uint8_t>(n - 1)};
        struct Form {
            const char *name;
            Bytes bytes;
            Bytes expected; // empty: refused
        };
        // The refused inputs are each one byte off or of the wrong length: n - 1 raw bytes, 2n + 1
        // masked bytes, a trailing byte after a full OCTET STRING, a 16-byte OCTET STRING, and the
        // INTEGER 02 01 80, which is -128.
        const Form forms[] = {
            {"INTEGER", concat({integer_header, reversed(Bytes(d.begin(), d.end() - 1))}), d},
            {"OCTET STRING", concat({octet_header, d}), d},
            {"masked", masked, unmasked},
            {"masked OCTET STRING", concat({masked_header, masked}), unmasked},
            {"masked, reading as DER", concat({spanning_value, mask}), spanning_unmasked},
            {"raw little-endian", d, d},
            {"raw, reading like a DER header", raw_like_der, raw_like_der},
            {"two masks", twice_masked, twice_unmasked},
            {"two masks in an OCTET STRING", concat({twice_header, twice_masked}), twice_unmasked},
            {"raw, a byte short", concat({Bytes{0x01}, Bytes(n - 2, 0x42)}), {}},
            {"masked and a byte more", concat({masked, Bytes{0}}), {}},
            {"OCTET STRING and a byte more", concat({octet_header, d, Bytes{0}}), {}},
            {"OCTET STRING of another length", concat({Bytes{0x04, 0x10}, Bytes(16, 0x42)}), {}},
            {"negative INTEGER", Bytes{0x02, 0x01, 0x80}, {}},
        };
        for (const Form &f : forms) {
            SCOPED_TRACE(f.name);
            // Each form is wrapped under the same algorithm and parameters, so only the key bytes
            // differ between cases.
            const P8Ptr p8 = pkcs8_with(ref.get(), f.bytes);
            ASSERT_TRUE(p8);
            // The decoder reports refusals on stderr. That output is captured so the refusal text
            // can be checked and kept out of the test log.
            testing::internal::CaptureStderr();
            KeyPtr key(EVP_PKCS82PKEY(p8.get()));
            const std::string err = testing::internal::GetCapturedStderr();
            if (f.expected.empty()) {
                EXPECT_FALSE(key);
                EXPECT_NE(std::string::npos, err.find("Unrecognized private key value format\n")) << err;
                // The refusal also leaves entries on the error queue, and they are dropped so they
                // cannot leak into the next form.
                ERR_clear_error();
                continue;
            }
            ASSERT_TRUE(key) << err;
            // The values are compared as hex so a mismatch prints readable bytes.
            EXPECT_EQ(vtest::to_hex(f.expected), vtest::to_hex(private_key(key.get())));
            uint8_t der[32];
            // The public key is derived again by the core function from the curve OID and the
            // expected private key. This checks that decoding filled in the matching public key,
            // not just the private bytes.
            const size_t der_len = kvt_obj_der(t.param_nid, der, sizeof der);
            uint8_t pub[KVT_GOST_PUBKEY_MAX];
            uint32_t pub_len = 0;
            ASSERT_EQ(1, gost3410_public_key_from_private(der, der_len, f.expected.data(), n, pub, &pub_len));
            EXPECT_EQ(vtest::to_hex(pub, pub_len), vtest::to_hex(public_key(key.get())));
            // The curve recorded in the key comes from the PKCS#8 parameters, which pkcs8_with
            // copied from ref.
            EXPECT_EQ(t.param_nid, kvt_gost2012_key_of(key.get())->param_nid);
        }
    }
}

// Written by the key method and read back: the same private key, public key and key identifier;
// the key bytes are the raw little-endian key in a DER OCTET STRING.
TEST_F(GostKeyAsn1, PrivateKeysRoundTripThroughPkcs8)
{
    // GOST 2001 is included, so the writer's encoding is checked for all three key types.
    for (const int type : {KVT_NID_GOST2001, KVT_NID_GOST2012_256, KVT_NID_GOST2012_512}) {
        const KeyPtr key = generate(type, "A");
        ASSERT_TRUE(key);
        P8Ptr written(EVP_PKEY2PKCS8(key.get()));
        ASSERT_TRUE(written);
        unsigned char *der = nullptr;
        // Serializing to DER and parsing it back makes the check cover the actual encoding, not
        // just the structure in memory.
        const int len = i2d_PKCS8_PRIV_KEY_INFO(written.get(), &der);
        ASSERT_GT(len, 0);
        const unsigned char *p = der;
        P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
        // The buffer holds private key material, so it is wiped before it is freed.
        OPENSSL_clear_free(der, static_cast<size_t>(len));
        ASSERT_TRUE(p8);
        const unsigned char *bytes = nullptr;
        int bytes_len = 0;
        ASSERT_EQ(1, PKCS8_pkey_get0(nullptr, &bytes, &bytes_len, nullptr, p8.get()));
        const Bytes priv = private_key(key.get());
        // Both key sizes are below 128 bytes, so the OCTET STRING header is two bytes: 04 20 for
        // 32 bytes and 04 40 for 64 bytes.
        ASSERT_EQ(static_cast<int>(priv.size() + 2), bytes_len);
        EXPECT_EQ(0x04, bytes[0]);
        EXPECT_EQ(vtest::to_hex(priv), vtest::to_hex(bytes + 2, priv.size()));

        KeyPtr back(EVP_PKCS82PKEY(p8.get()));
        ASSERT_TRUE(back);
        EXPECT_EQ(type, EVP_PKEY_get_base_id(back.get()));
        EXPECT_EQ(priv, private_key(back.get()));
        EXPECT_EQ(public_key(key.get()), public_key(back.get()));
        // The key identifier must survive the round trip as well as the key bytes, over its full
        // KVT_GOST_KEY_ID_SIZE.
        EXPECT_EQ(0, std::memcmp(kvt_gost2012_key_of(key.get())->key_id,
                                 kvt_gost2012_key_of(back.get())->key_id, KVT_GOST_KEY_ID_SIZE));
        EXPECT_EQ(1, EVP_PKEY_eq(key.get(), back.get()));
    }
}

// A SubjectPublicKeyInfo for a key type, with the given parameters and public key bytes.
KeyPtr decode_spki(int type, const Bytes &params_der, const Bytes &pub_octets)
{
    PubkeyPtr spki(X509_PUBKEY_new());
    // params receives the complete DER of the parameter SEQUENCE, which is how a V_ASN1_SEQUENCE
    // parameter is passed to the algorithm identifier.
    ASN1_STRING *params = ASN1_STRING_new();
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    unsigned char *key_der = nullptr;
    ASN1_STRING_set(params, params_der.data(), static_cast<int>(params_der.size()));
    ASN1_OCTET_STRING_set(os, pub_octets.data(), static_cast<int>(pub_octets.size()));
    // The key bits of the SubjectPublicKeyInfo hold a DER OCTET STRING around the point bytes, so
    // the point is encoded once more here.
    const int key_len = i2d_ASN1_OCTET_STRING(os, &key_der);
    ASN1_OCTET_STRING_free(os);
    // Empty params_der means the parameters are left out, and the unused string is freed because
    // nothing takes it over.
    const int ptype = params_der.empty() ? V_ASN1_UNDEF : V_ASN1_SEQUENCE;
    if (ptype == V_ASN1_UNDEF) {
        ASN1_STRING_free(params);
        params = nullptr;
    }
    // On success the SubjectPublicKeyInfo owns params and key_der.
    if (!X509_PUBKEY_set0_param(spki.get(), OBJ_nid2obj(type), ptype, params, key_der, key_len)) {
        return nullptr;
    }
    unsigned char *der = nullptr;
    // The structure is round-tripped through DER, so the key method's public-key decoder does the
    // checking; a refusal comes back as a null KeyPtr.
    const int len = i2d_X509_PUBKEY(spki.get(), &der);
    const unsigned char *p = der;
    KeyPtr key(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    return key;
}

Bytes key_params_der(int key_param, int hash_param)
{
    kvt_ptr<KVT_GOST2012_KEY_PARAMS> params(KVT_GOST2012_KEY_PARAMS_new());
    params->key_params = OBJ_nid2obj(key_param);
    // Passing NID_undef leaves the digest OID out of the encoding, which is the RFC 9215 form for
    // 512-bit keys.
    params->hash_params = hash_param != NID_undef ? OBJ_nid2obj(hash_param) : nullptr;
    unsigned char *der = nullptr;
    const int len = i2d_KVT_GOST2012_KEY_PARAMS(params.get(), &der);
    // A failed encoding (len <= 0) yields an empty Bytes, not a read through the null output.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

TEST_F(GostKeyAsn1, PublicKeysInSubjectPublicKeyInfo)
{
    const KeyPtr k512 = generate(KVT_NID_GOST2012_512, "A");
    ASSERT_TRUE(k512);
    const Bytes pub = public_key(k512.get());
    // The full parameter form carries both the curve and the Streebog-512 digest set.
    const Bytes full = key_params_der(KVT_NID_GOST2012_512_PARAMSET_A, KVT_NID_MD_GOST12_512);
    // The key's own encoding carries both parameter sets.
    const KeyPtr written = public_copy(k512.get());
    ASSERT_TRUE(written);
    EXPECT_EQ(pub, public_key(written.get()));

    // RFC 9215 leaves the digest parameter set out for 512-bit keys.
    const KeyPtr short_params =
        decode_spki(KVT_NID_GOST2012_512, key_params_der(KVT_NID_GOST2012_512_PARAMSET_A, NID_undef), pub);
    ASSERT_TRUE(short_params);
    const Bytes msg = {0x61, 0x62, 0x63};
    // A signature made by the fully parameterized key verifies under the key decoded with only the
    // curve OID, which shows both resolve to the same curve.
    const Bytes sig = gost_test::sign(k512.get(), md_of(KVT_NID_GOST2012_512), msg);
    EXPECT_EQ(1, gost_test::verify(short_params.get(), md_of(KVT_NID_GOST2012_512), msg, sig));
    // The key identifier is the SHA-1 of the public key's OCTET STRING.
    EXPECT_EQ(0, std::memcmp(kvt_gost2012_key_of(k512.get())->key_id,
                             kvt_gost2012_key_of(short_params.get())->key_id, KVT_GOST_KEY_ID_SIZE));

    struct Bad {
        const char *name;
        int type;
        Bytes params;
        Bytes pub;
    };
    // For the 512-bit key, pub is 128 bytes. Each case breaks one thing: a trailing byte, a size
    // that belongs to the other type, missing parameters, or a curve that belongs to the other
    // size.
    const Bad bad[] = {
        {"129 bytes", KVT_NID_GOST2012_512, full, concat({pub, Bytes{0}})},
        {"a 512-bit key for a 256-bit type", KVT_NID_GOST2012_256,
         key_params_der(KVT_NID_GOST2001_CRYPTOPRO_A, KVT_NID_MD_GOST12_256), pub},
        {"64 bytes for a 512-bit type", KVT_NID_GOST2012_512, full, Bytes(pub.begin(), pub.begin() + 64)},
        {"no parameters", KVT_NID_GOST2012_512, {}, pub},
        {"a 256-bit set for a 512-bit type", KVT_NID_GOST2012_512,
         key_params_der(KVT_NID_GOST2001_CRYPTOPRO_A, KVT_NID_MD_GOST12_512), pub},
    };
    for (const Bad &b : bad) {
        // The refusal messages are captured only to keep them out of the log; their text is not
        // checked here.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode_spki(b.type, b.params, b.pub)) << b.name;
        testing::internal::GetCapturedStderr();
        ERR_clear_error();
    }
}

// A key with parameters but no public key counts as missing parameters and gets its public key
// derived when written; one without private key either is not written at all.
TEST_F(GostKeyAsn1, MissingPublicKeyIsDerivedOrRefused)
{
    const KeyPtr key = generate(KVT_NID_GOST2012_256, "B");
    ASSERT_TRUE(key);
    const Bytes pub = public_key(key.get());
    // A key generated with its public key present does not report missing parameters.
    EXPECT_EQ(0, EVP_PKEY_missing_parameters(key.get()));
    // The stored public key bytes are zeroed in place over the full KVT_GOST_PUBKEY_MAX, and the
    // key then reports missing parameters.
    std::memset(get_pub_key_ptr(key.get()), 0, KVT_GOST_PUBKEY_MAX);
    EXPECT_EQ(1, EVP_PKEY_missing_parameters(key.get()));
    // Writing the public copy derives the public key from the private key again. The next check
    // shows the derived key is also stored back into the original.
    const KeyPtr copy = public_copy(key.get());
    ASSERT_TRUE(copy);
    EXPECT_EQ(pub, public_key(copy.get()));
    EXPECT_EQ(pub, public_key(key.get()));

    KeyPtr empty(EVP_PKEY_new());
    // The record gets a type and a curve but neither key, and EVP_PKEY_assign hands its ownership
    // to empty.
    kvt_gost2012_key *record = kvt_gost2012_key_new();
    ASSERT_EQ(1, fill_GOST2012_params(record, KVT_NID_GOST2012_256, KVT_NID_GOST2001_CRYPTOPRO_B));
    ASSERT_EQ(1, EVP_PKEY_assign(empty.get(), KVT_NID_GOST2012_256, record));
    unsigned char *der = nullptr;
    testing::internal::CaptureStderr();
    // With no private key to derive from, encoding the public key fails and returns zero or less.
    EXPECT_LE(i2d_PUBKEY(empty.get(), &der), 0);
    testing::internal::GetCapturedStderr();
    OPENSSL_free(der);
    ERR_clear_error();
}

TEST_F(GostKeyAsn1, ParametersAreCopiedAndCompared)
{
    const KeyPtr a = generate(KVT_NID_GOST2012_256, "A");
    const KeyPtr b = generate(KVT_NID_GOST2012_256, "B");
    const KeyPtr a2 = generate(KVT_NID_GOST2012_256, "A");
    ASSERT_TRUE(a && b && a2);
    // Parameter equality depends only on the paramset: A against A matches and A against B does
    // not.
    EXPECT_EQ(1, EVP_PKEY_parameters_eq(a.get(), a2.get()));
    EXPECT_NE(1, EVP_PKEY_parameters_eq(a.get(), b.get()));
    // EVP_PKEY_eq matches a key with its own public copy but not with another key of the same
    // paramset.
    EXPECT_EQ(1, EVP_PKEY_eq(a.get(), public_copy(a.get()).get()));
    EXPECT_NE(1, EVP_PKEY_eq(a.get(), a2.get()));

    KeyPtr to(EVP_PKEY_new());
    // Copying parameters into an empty key creates a record that carries the source's curve and no
    // private key.
    ASSERT_EQ(1, EVP_PKEY_copy_parameters(to.get(), b.get()));
    const kvt_gost2012_key *record = kvt_gost2012_key_of(to.get());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(KVT_NID_GOST2001_CRYPTOPRO_B, record->param_nid);
    EXPECT_EQ(0u, record->has_private_key);
}

// print_gost2012 output: the key type, its parameter sets, then the keys as rows of 16 bytes.
TEST_F(GostKeyAsn1, PrintingShowsTypeParametersAndKeys)
{
    const KeyPtr key = generate(KVT_NID_GOST2012_256, "A");
    ASSERT_TRUE(key);
    // Runs one of the three EVP print functions into a memory BIO at the given indent and returns
    // the text.
    auto print = [&](int (*fn)(BIO *, const EVP_PKEY *, int, ASN1_PCTX *), int indent) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        EXPECT_EQ(1, fn(bio.get(), key.get(), indent, nullptr));
        char *data = nullptr;
        const long len = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(len));
    };
    // Rebuilds the expected dump: 16 bytes per row, each as two hex digits and a colon, including
    // the last, and every row after the first starts on a new line with indent spaces.
    auto dump = [](const Bytes &b, int indent) {
        std::string text;
        for (size_t i = 0; i < b.size(); i++) {
            if (i % 16 == 0) {
                text += (i == 0 ? "" : "\n") + std::string(static_cast<size_t>(indent), ' ');
            }
            char hex[4];
            std::snprintf(hex, sizeof hex, "%.2x:", b[i]);
            text += hex;
        }
        return text;
    };
    // Headings are indented by 2, the indent passed in, and values by 6. OBJ_nid2ln supplies the
    // long names the printer uses.
    const std::string params =
        std::string("  Key algorithm: \n") + "      " + OBJ_nid2ln(KVT_NID_GOST2012_256) +
        "\n  Parameters: \n      sign_params: " + OBJ_nid2ln(KVT_NID_GOST2001_CRYPTOPRO_A) +
        "\n      hash_params: " + OBJ_nid2ln(KVT_NID_MD_GOST12_256) + "\n";
    const std::string pub = "  Public key: \n" + dump(public_key(key.get()), 6) + "\n";
    const std::string priv = "  Private key: \n" + dump(private_key(key.get()), 6) + "\n";
    // Params print alone, public adds the public key, and private prints the private key before
    // the public key.
    EXPECT_EQ(params, print(EVP_PKEY_print_params, 2));
    EXPECT_EQ(params + pub, print(EVP_PKEY_print_public, 2));
    EXPECT_EQ(params + priv + pub, print(EVP_PKEY_print_private, 2));
    // The 64-byte public key fills 4 rows of 16. pub contains 5 newlines (the heading, 3 row
    // breaks and the final one), and one is subtracted.
    EXPECT_EQ(4, std::count(pub.begin(), pub.end(), '\n') - 1);
}

TEST_F(GostKeyAsn1, DefaultDigestIsMandatory)
{
    const std::pair<int, int> expected[] = {
        {KVT_NID_GOST2001, KVT_NID_MD_GOST94},
        {KVT_NID_GOST2012_256, KVT_NID_MD_GOST12_256},
        {KVT_NID_GOST2012_512, KVT_NID_MD_GOST12_512},
    };
    for (const auto &e : expected) {
        const KeyPtr key = generate(e.first, "A");
        ASSERT_TRUE(key);
        int nid = NID_undef;
        // A return value of 2 marks the digest as mandatory, not just a default.
        EXPECT_EQ(2, EVP_PKEY_get_default_digest_nid(key.get(), &nid));
        EXPECT_EQ(e.second, nid);
    }
    // The key-agreement types answer with the digest of their key types.
    const std::pair<int, int> agreement[] = {
        {KVT_NID_GOST2001DH, KVT_NID_MD_GOST94},
        {KVT_NID_AGREEMENT_GOST2012_256, KVT_NID_MD_GOST12_256},
        {KVT_NID_AGREEMENT_GOST2012_512, KVT_NID_MD_GOST12_512},
    };
    for (const auto &e : agreement) {
        // Only the type is set, with no key material, so the answer comes from the key-agreement
        // type alone.
        KeyPtr key(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type(key.get(), e.first));
        int nid = NID_undef;
        EXPECT_EQ(2, EVP_PKEY_get_default_digest_nid(key.get(), &nid)) << OBJ_nid2sn(e.first);
        EXPECT_EQ(e.second, nid) << OBJ_nid2sn(e.first);
    }
}

// Certificates, CRLs and signed data of GOST keys made by the test PKI and the library.
class GostSignedData : public GostKeyAsn1
{
  protected:
    // The base setup runs first so the algorithms are registered before the CA key is generated.
    // The CA is built once and shared by every test in the suite.
    static void SetUpTestSuite()
    {
        GostKeyAsn1::SetUpTestSuite();
        ca_ = new test_pki::Identity(test_pki::make_identity(
            {"gost2012_256", "A", {}}, test_pki::ca_spec("/C=RU/O=Velumark tests/CN=GOST CA"), nullptr));
        // Stops the suite when the CA identity could not be made, since every signer depends on
        // it.
        ASSERT_TRUE(*ca_);
    }
    static void TearDownTestSuite()
    {
        // ca_ is owned by the fixture through a raw pointer and released only here.
        delete ca_;
        ca_ = nullptr;
    }
    // The only trust anchor is the CA certificate, so verification succeeds only for chains that
    // lead to ca_.
    static StorePtr store()
    {
        StorePtr s(X509_STORE_new());
        X509_STORE_add_cert(s.get(), ca_->cert.get());
        return s;
    }
    // Each signer gets a fresh key of the given type and paramset, with a certificate issued by
    // ca_.
    static test_pki::Identity signer(const char *type, const char *paramset)
    {
        return test_pki::make_identity({type, paramset, {}}, test_pki::user_spec(std::string("/CN=") + type),
                                       ca_);
    }
    static test_pki::Identity *ca_;
};

test_pki::Identity *GostSignedData::ca_ = nullptr;

BioPtr mem_bio(const std::string &data)
{
    // BIO_new_mem_buf reads the string's buffer without copying it, so data must outlive the BIO;
    // the temporaries passed in here last until the end of the call.
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The key type names as OBJ_txt2nid resolves them, each with a paramset name for that type.
const std::pair<const char *, const char *> kSignerTypes[] = {
    {"gost2001", "XA"},
    {"gost2012_256", "B"},
    {"gost2012_512", "B"},
};

TEST_F(GostSignedData, CertificatesAndCrlsVerify)
{
    test_pki::CrlSpec crl_spec;
    crl_spec.revoked.push_back({7, 1, -7200});
    const test_pki::CrlPtr crl = test_pki::make_crl(crl_spec, *ca_);
    ASSERT_TRUE(crl);
    // The CRL is checked against the CA's public key, the key that signed it.
    EXPECT_EQ(1, X509_CRL_verify(crl.get(), X509_get0_pubkey(ca_->cert.get())));
    for (const auto &t : kSignerTypes) {
        const test_pki::Identity id = signer(t.first, t.second);
        ASSERT_TRUE(id) << t.first;
        EXPECT_EQ(1, X509_verify(id.cert.get(), X509_get0_pubkey(ca_->cert.get())));
        EXPECT_EQ(1, X509_check_private_key(id.cert.get(), id.key.get()));
        // The certificate keeps the signer's own key type.
        EXPECT_EQ(OBJ_txt2nid(t.first), EVP_PKEY_get_base_id(X509_get0_pubkey(id.cert.get())));
        // The signature algorithm is the CA's, a 256-bit GOST 2012 key, whatever the subject's key
        // type.
        EXPECT_EQ(NID_id_tc26_signwithdigest_gost3410_2012_256, X509_get_signature_nid(id.cert.get()));
    }
}

TEST_F(GostSignedData, CmsSignedDataSignsAndVerifies)
{
    const std::string data = "GOST signed data\n";
    for (const auto &t : kSignerTypes) {
        SCOPED_TRACE(t.first);
        const test_pki::Identity id = signer(t.first, t.second);
        ASSERT_TRUE(id);
        // Both layouts are tried: content carried separately from the signature, and content
        // embedded in it.
        for (const bool detached : {true, false}) {
            const unsigned flags = CMS_BINARY | (detached ? CMS_DETACHED : 0);
            CmsPtr cms(CMS_sign(id.cert.get(), id.key.get(), nullptr, mem_bio(data).get(), flags));
            ASSERT_TRUE(cms);
            CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
            X509_ALGOR *dig = nullptr;
            X509_ALGOR *sig = nullptr;
            CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sig);
            EXPECT_EQ(OBJ_txt2nid(t.first), gost_test::algor_nid(sig));
            // The digest the signer chose must be the key type's default digest.
            EXPECT_EQ(kvt_gost2012_default_digest_nid(OBJ_txt2nid(t.first)), gost_test::algor_nid(dig));

            // Detached signatures need the content supplied again; embedded ones take null and use
            // their own copy.
            BioPtr content = detached ? mem_bio(data) : nullptr;
            EXPECT_EQ(1, CMS_verify(cms.get(), nullptr, store().get(), content.get(), nullptr, CMS_BINARY));
            if (detached) {
                // A one-character change to the content must fail verification.
                EXPECT_NE(1, CMS_verify(cms.get(), nullptr, store().get(),
                                        mem_bio("GOST signed dat4\n").get(), nullptr, CMS_BINARY));
                ERR_clear_error();
            }
        }
    }
}

TEST_F(GostSignedData, Pkcs7SignedDataSignsAndVerifies)
{
    const std::string data = "PKCS#7 content";
    for (const auto &t : kSignerTypes) {
        SCOPED_TRACE(t.first);
        const test_pki::Identity id = signer(t.first, t.second);
        ASSERT_TRUE(id);
        Pkcs7Ptr p7(PKCS7_sign(id.cert.get(), id.key.get(), nullptr, mem_bio(data).get(),
                               PKCS7_BINARY | PKCS7_DETACHED));
        ASSERT_TRUE(p7);
        PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        X509_ALGOR *dig = nullptr;
        X509_ALGOR *sig = nullptr;
        PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &dig, &sig);
        EXPECT_EQ(OBJ_txt2nid(t.first), gost_test::algor_nid(sig));
        EXPECT_EQ(kvt_gost2012_default_digest_nid(OBJ_txt2nid(t.first)), gost_test::algor_nid(dig));
        // PKCS7_DETACHED was used, so the content is passed in again at every verification.
        EXPECT_EQ(1,
                  PKCS7_verify(p7.get(), nullptr, store().get(), mem_bio(data).get(), nullptr, PKCS7_BINARY));
        EXPECT_NE(1, PKCS7_verify(p7.get(), nullptr, store().get(), mem_bio("PKCS#7 c0ntent").get(), nullptr,
                                  PKCS7_BINARY));
        ERR_clear_error();
    }
}

// A digest that does not fit the key is refused by the signer set-up instead of being replaced.
TEST_F(GostSignedData, SignerWithADigestOfTheWrongSizeIsRefused)
{
    struct Case {
        const char *type;
        int md_nid;
        bool accepted;
    };
    // The 2012 key sizes refuse the other size's digest, and the 512-bit key also refuses GOST 94.
    // The 256-bit key accepts GOST 94 and the 2001 key accepts Streebog-256.
    const Case cases[] = {
        {"gost2012_256", KVT_NID_MD_GOST12_512, false}, {"gost2012_512", KVT_NID_MD_GOST12_256, false},
        {"gost2012_512", KVT_NID_MD_GOST94, false},     {"gost2012_256", KVT_NID_MD_GOST94, true},
        {"gost2001", KVT_NID_MD_GOST12_256, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + OBJ_nid2sn(c.md_nid));
        const test_pki::Identity id = signer(c.type, "A");
        ASSERT_TRUE(id);
        const EVP_MD *md = EVP_get_digestbynid(c.md_nid);
        testing::internal::CaptureStderr();
        // CMS_PARTIAL returns an empty signed structure that signers can be added to afterwards.
        CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
        CMS_SignerInfo *si = CMS_add1_signer(cms.get(), id.cert.get(), id.key.get(), md, 0);
        Pkcs7Ptr p7(PKCS7_new());
        // The PKCS#7 structure must have the signed type before a signer can be added.
        PKCS7_set_type(p7.get(), NID_pkcs7_signed);
        PKCS7_SIGNER_INFO *p7si = PKCS7_sign_add_signer(p7.get(), id.cert.get(), id.key.get(), md, 0);
        testing::internal::GetCapturedStderr();
        // The CMS and PKCS#7 set-ups must agree on every case.
        EXPECT_EQ(c.accepted, si != nullptr);
        EXPECT_EQ(c.accepted, p7si != nullptr);
        if (c.accepted) {
            X509_ALGOR *dig = nullptr;
            CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, nullptr);
            // An accepted digest is recorded as requested, not replaced by the key's default.
            EXPECT_EQ(c.md_nid, gost_test::algor_nid(dig));
        }
        ERR_clear_error();
    }
}

} // namespace
