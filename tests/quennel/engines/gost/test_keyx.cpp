// GOST key transport and agreement: the BER coder of GostR3410-KeyTransport, wrap and unwrap for
// the three key types with an ephemeral key and with the sender's own key, the KEK derivations,
// the public-key slots through EVP, and CMS enveloped data between the library and the OpenSSL
// command line with the engine module (RFC 4490).
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gost28147_89.h"
#include "hmac_low/gost_r3411_2012_hmac.h"
#include "engines/gost/kvt_ber.h"
#include "engines/gost/kvt_gost28147.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "engines/gost/kvt_gost_asn1.h"
#include "kvt_init.h"
#include "engines/gost/kvt_keyx_2012.h"
#include "kvt_objects.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace
{

using vtest::Bytes;

using RecordPtr = kvt_ptr<kvt_gost2012_key>;

RecordPtr make_record(int key_nid, int param_nid)
{
    // Fills in the curve parameters for the key type, then generates the key pair; a failure at
    // any step gives null.
    RecordPtr key(kvt_gost2012_key_new());
    if (!key || !fill_GOST2012_params(key.get(), key_nid, param_nid) ||
        !kvt_gost2012_keygen_wrapper(key.get())) {
        return nullptr;
    }
    return key;
}

// The public half of a record, as a sender's certificate would give it.
RecordPtr public_part(const kvt_gost2012_key &key)
{
    // The assignment copies every field of the record. The private key bytes are then wiped and
    // the signing callbacks cleared, so only the public key is usable.
    RecordPtr pub(kvt_gost2012_key_new());
    *pub = key;
    OPENSSL_cleanse(pub->private_key, sizeof pub->private_key);
    pub->has_private_key = 0;
    pub->sign_cb = nullptr;
    pub->sign_ctx = nullptr;
    pub->sign_ctx_free = nullptr;
    return pub;
}

Bytes der_of(int nid)
{
    uint8_t der[32];
    const size_t len = kvt_obj_der(nid, der, sizeof der);
    return Bytes(der, der + len);
}

struct KeyType {
    const char *name;
    int key_nid;
    int param_nid;
    // The cipher parameter set and UKM length the EVP encrypt slot picks for this key type;
    // EvpSlotsRoundTrip checks both against what it writes.
    int cipher_param_nid; // what the encrypt slot chooses for this key type
    size_t ukm_len;       // what the encrypt slot draws
};

// Only the 512-bit type draws a 16-byte UKM; gost2001 pairs with the CryptoPro A cipher set, and
// both 2012 types with set Z.
const KeyType kKeyTypes[] = {
    {"gost2001", KVT_NID_GOST2001, KVT_NID_GOST2001_CRYPTOPRO_A, KVT_NID_GOST89_CRYPTOPRO_A, 8},
    {"gost2012_256", KVT_NID_GOST2012_256, KVT_NID_GOST2012_256_PARAMSET_A, KVT_NID_GOST89_PARAM_Z, 8},
    {"gost2012_512", KVT_NID_GOST2012_512, KVT_NID_GOST2012_512_PARAMSET_A, KVT_NID_GOST89_PARAM_Z, 16},
};

class KeyTransport : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    void SetUp() override { ERR_clear_error(); }
};

// Bytes 00 to 1f, so a wrong or shifted result shows up in the hex.
const Bytes kCek = vtest::from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// A null sender makes the wrap draw an ephemeral key; otherwise the sender's own key agrees with
// the recipient.
Bytes wrap(const KeyType &t, const kvt_gost2012_key &recipient, const kvt_gost2012_key *sender,
           const Bytes &ukm, const Bytes &cek = kCek)
{
    const Bytes param = der_of(t.cipher_param_nid);
    size_t len = 0;
    // The first call, with a null output buffer, only reports the needed length, and the second
    // call writes into a buffer of that size. A failure in either gives an empty result.
    if (!t_gost3410_kek_enc(param.data(), param.size(), cek.data(), cek.size(), &recipient, sender,
                            ukm.data(), ukm.size(), nullptr, &len)) {
        return {};
    }
    Bytes out(len);
    if (!t_gost3410_kek_enc(param.data(), param.size(), cek.data(), cek.size(), &recipient, sender,
                            ukm.data(), ukm.size(), out.data(), &len)) {
        return {};
    }
    out.resize(len);
    return out;
}

// Failure becomes the string "(failed)" so tests can compare it directly with the expected hex of
// kCek.
std::string unwrap(const kvt_gost2012_key &recipient, const kvt_gost2012_key *sender, const Bytes &kt)
{
    uint8_t cek[32];
    size_t len = 0;
    if (!t_gost3410_kek_dec(recipient.private_key, recipient.private_key_len, sender, kt.data(), kt.size(),
                            cek, &len)) {
        return "(failed)";
    }
    return vtest::to_hex(cek, len);
}

// ---- The BER coder ---------------------------------------------------------------------------

TEST_F(KeyTransport, LengthsInTheShortestForm)
{
    // Each row pairs a content length with the header it must get. Up to 127 the length fits in
    // one byte; beyond that, 81, 82 or 83 gives the count of length bytes that follow. For
    // example, 300 = 0x012c encodes as 82 01 2c.
    const struct {
        size_t length;
        const char *header; // tag 04 and the length field
    } rows[] = {{0, "0400"},     {127, "047f"},     {128, "048180"},   {200, "0481c8"},
                {255, "0481ff"}, {256, "04820100"}, {300, "0482012c"}, {65536, "0483010000"}};
    for (const auto &r : rows) {
        const Bytes content(r.length, 0x5a);
        uint8_t *out = nullptr;
        size_t out_len = 0;
        ASSERT_EQ(1, ber_encode_OCTET_STRING(0, &out, &out_len, content.data(), content.size()));
        const std::string header = r.header;
        EXPECT_EQ(header, vtest::to_hex(out, header.size() / 2));
        EXPECT_EQ(header.size() / 2 + r.length, out_len);
        size_t size_only = 0;
        // Mode 1 with no output buffer only computes the size, which must match what mode 0 wrote.
        ASSERT_EQ(1, ber_encode_OCTET_STRING(1, nullptr, &size_only, content.data(), content.size()));
        EXPECT_EQ(out_len, size_only);
        const uint8_t *c = nullptr;
        size_t c_len = 0, tlv = 0;
        // tlv is the whole element, tag and length included, so it must equal everything written.
        ASSERT_EQ(1, ber_decode_OCTET_STRING(out, out_len, &c, &c_len, &tlv));
        EXPECT_EQ(r.length, c_len);
        EXPECT_EQ(out_len, tlv);
        // One byte short, the element no longer lies within its input.
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, ber_decode_OCTET_STRING(out, out_len - 1, &c, &c_len, &tlv));
        // The captured refusal is discarded; only the return value matters here.
        testing::internal::GetCapturedStderr();
        OPENSSL_free(out);
    }
    testing::internal::CaptureStderr();
    // 16777216 is 2^24, past what three length bytes hold, so it is refused. 16777215 (ff ff ff)
    // still fits and needs 4 bytes: 83 and three length bytes.
    EXPECT_EQ(0u, len_of_len(16777216));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Too large data length: 16777216"));
    EXPECT_EQ(4u, len_of_len(16777215));
}

// What the coder writes, the library's DER decoder of the same structure reads.
TEST_F(KeyTransport, EncodingReadsBackAsTheAsn1Type)
{
    RecordPtr recipient = make_record(KVT_NID_GOST2012_512, KVT_NID_GOST2012_512_PARAMSET_A);
    ASSERT_TRUE(recipient);
    const Bytes ukm(16, 0x42);
    const Bytes kt = wrap(kKeyTypes[2], *recipient, nullptr, ukm);
    ASSERT_FALSE(kt.empty());
    const unsigned char *p = kt.data();
    kvt_ptr<KVT_KEY_TRANSPORT> asn1(d2i_KVT_KEY_TRANSPORT(nullptr, &p, static_cast<long>(kt.size())));
    ASSERT_TRUE(asn1);
    // The decoder must consume the input exactly, so the coder writes nothing after the structure.
    EXPECT_EQ(kt.data() + kt.size(), p);
    // A 32-byte encrypted key and a 4-byte MAC (imit) follow from wrapping the 32-byte kCek.
    EXPECT_EQ(32, ASN1_STRING_length(asn1->key_info->encrypted_key));
    EXPECT_EQ(4, ASN1_STRING_length(asn1->key_info->imit));
    EXPECT_EQ(KVT_NID_GOST89_PARAM_Z, OBJ_obj2nid(asn1->key_agreement_info->cipher));
    // The UKM is carried in the eph_iv field of the agreement info.
    EXPECT_EQ(vtest::to_hex(ukm),
              vtest::to_hex(asn1->key_agreement_info->eph_iv->data,
                            static_cast<size_t>(asn1->key_agreement_info->eph_iv->length)));
    ASSERT_NE(nullptr, asn1->key_agreement_info->ephem_key);

    KVT_KEY_TRANSPORT_PARTS parts;
    ASSERT_EQ(1, ber_decode_GostR3410_KeyTransport(kt.data(), kt.size(), &parts));
    // 128 bytes is x and y of 64 bytes each for a 512-bit ephemeral key.
    EXPECT_EQ(128u, parts.eph_public_key_len);
    EXPECT_EQ(16u, parts.ukm_len);
    EXPECT_EQ(vtest::to_hex(der_of(KVT_NID_GOST2012_512)),
              vtest::to_hex(parts.eph_algorithm_oid, parts.eph_algorithm_oid_len));
    EXPECT_EQ(vtest::to_hex(der_of(KVT_NID_GOST2012_512_PARAMSET_A)),
              vtest::to_hex(parts.eph_key_param_oid, parts.eph_key_param_oid_len));
    EXPECT_EQ(vtest::to_hex(der_of(KVT_NID_MD_GOST12_512)),
              vtest::to_hex(parts.eph_digest_param_oid, parts.eph_digest_param_oid_len));

    // Every cut of the structure fails to decode, and says so.
    for (size_t cut = 0; cut < kt.size(); cut += 7) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, ber_decode_GostR3410_KeyTransport(kt.data(), cut, &parts)) << cut;
        testing::internal::GetCapturedStderr();
    }
}

// ---- Wrap and unwrap -------------------------------------------------------------------------

TEST_F(KeyTransport, RoundTripsForEveryKeyTypeWithAndWithoutEphemeralKey)
{
    for (const KeyType &t : kKeyTypes) {
        SCOPED_TRACE(t.name);
        RecordPtr recipient = make_record(t.key_nid, t.param_nid);
        RecordPtr sender = make_record(t.key_nid, t.param_nid);
        ASSERT_TRUE(recipient && sender);
        const Bytes ukm(t.ukm_len, 0x17);

        // Ephemeral: the structure carries the key, the recipient needs nothing more.
        const Bytes eph = wrap(t, *recipient, nullptr, ukm);
        ASSERT_FALSE(eph.empty());
        EXPECT_EQ(vtest::to_hex(kCek), unwrap(*recipient, nullptr, eph));
        KVT_KEY_TRANSPORT_PARTS parts;
        ASSERT_EQ(1, ber_decode_GostR3410_KeyTransport(eph.data(), eph.size(), &parts));
        // The ephemeral key is two coordinates of the key type's size: 64 bytes for 256-bit
        // curves, 128 for 512-bit ones.
        EXPECT_EQ(t.key_nid == KVT_NID_GOST2012_512 ? 128u : 64u, parts.eph_public_key_len);
        // A second wrap draws a new ephemeral key.
        EXPECT_NE(vtest::to_hex(eph), vtest::to_hex(wrap(t, *recipient, nullptr, ukm)));

        // The sender's own key: no ephemeral key; the recipient needs the sender's public key.
        const Bytes stat = wrap(t, *recipient, sender.get(), ukm);
        ASSERT_FALSE(stat.empty());
        ASSERT_EQ(1, ber_decode_GostR3410_KeyTransport(stat.data(), stat.size(), &parts));
        // With the sender's own key no ephemeral key is written, so the recipient must get the
        // sender's public key by other means.
        EXPECT_EQ(nullptr, parts.eph_public_key);
        RecordPtr sender_pub = public_part(*sender);
        EXPECT_EQ(vtest::to_hex(kCek), unwrap(*recipient, sender_pub.get(), stat));
        testing::internal::CaptureStderr();
        // Without the sender's public key, static-key transport cannot be unwrapped.
        EXPECT_EQ("(failed)", unwrap(*recipient, nullptr, stat));
        EXPECT_NE(std::string::npos,
                  testing::internal::GetCapturedStderr().find("Sender public key not set"));

        // Another recipient's key does not open it.
        RecordPtr other = make_record(t.key_nid, t.param_nid);
        testing::internal::CaptureStderr();
        // The wrong private key derives a different KEK, so the failure shows as a MAC mismatch.
        EXPECT_EQ("(failed)", unwrap(*other, nullptr, eph));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Wrong MAC"));
    }
}

TEST_F(KeyTransport, TamperingAndBadArgumentsFail)
{
    // The gost2012_256 row: 8-byte UKM, cipher set Z.
    const KeyType &t = kKeyTypes[1];
    RecordPtr recipient = make_record(t.key_nid, t.param_nid);
    ASSERT_TRUE(recipient);
    const Bytes ukm(8, 0x21);
    const Bytes kt = wrap(t, *recipient, nullptr, ukm);
    KVT_KEY_TRANSPORT_PARTS parts;
    ASSERT_EQ(1, ber_decode_GostR3410_KeyTransport(kt.data(), kt.size(), &parts));
    // The fields point into kt, so each one's offset in the copy is its pointer minus kt.data().
    // Flipping a bit in the encrypted key, the MAC or the UKM is each caught by the MAC check.
    for (const uint8_t *target : {parts.encrypted_key, parts.mac, parts.ukm}) {
        Bytes bad = kt;
        bad[static_cast<size_t>(target - kt.data())] ^= 0x01;
        testing::internal::CaptureStderr();
        EXPECT_EQ("(failed)", unwrap(*recipient, nullptr, bad));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Wrong MAC"));
    }

    testing::internal::CaptureStderr();
    // Everything written to stderr from here to the capture's end is checked together below.
    EXPECT_TRUE(wrap(t, *recipient, nullptr, ukm, Bytes(16, 1)).empty());
    EXPECT_TRUE(wrap(t, *recipient, nullptr, Bytes(12, 1)).empty());
    RecordPtr other_type = make_record(KVT_NID_GOST2012_512, KVT_NID_GOST2012_512_PARAMSET_A);
    // A 512-bit sender with a 256-bit recipient cannot agree a key.
    EXPECT_TRUE(wrap(t, *recipient, other_type.get(), ukm).empty());
    // The sender's own key on another curve could agree no key the recipient can find.
    RecordPtr other_curve = make_record(t.key_nid, KVT_NID_GOST2012_256_PARAMSET_B);
    EXPECT_TRUE(wrap(t, *recipient, other_curve.get(), ukm).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("t_gost3410_kek_enc. Invalid input key data length: 16\n"));
    EXPECT_NE(std::string::npos, err.find("Usupported UKM length: 12. Should be 8 or 16\n"));
    // Counts every occurrence, searching on from one past each match. Exactly two are expected:
    // one from the other key type and one from the other curve.
    size_t incompatible = 0;
    for (size_t at = err.find("Incompatible keys\n"); at != std::string::npos;
         at = err.find("Incompatible keys\n", at + 1)) {
        incompatible++;
    }
    EXPECT_EQ(2u, incompatible);
    // The public half of a sender on another curve is not an agreeing key: an ephemeral key is made.
    RecordPtr other_curve_pub = public_part(*other_curve);
    const Bytes eph = wrap(t, *recipient, other_curve_pub.get(), ukm);
    EXPECT_EQ(vtest::to_hex(kCek), unwrap(*recipient, nullptr, eph));
}

// A structure whose KEK was made with KDF_GOSTR3411_2012_256 and the label 26 BD B8 78 (RFC 7836
// 4.5) unwraps on the first try.
TEST_F(KeyTransport, KdfLabelKekUnwraps)
{
    RecordPtr recipient = make_record(KVT_NID_GOST2012_256, KVT_NID_GOST2012_256_PARAMSET_A);
    RecordPtr sender = make_record(KVT_NID_GOST2012_256, KVT_NID_GOST2012_256_PARAMSET_A);
    ASSERT_TRUE(recipient && sender);
    const Bytes ukm = vtest::from_hex("0102030405060708");
    const Bytes curve = der_of(KVT_NID_GOST2012_256_PARAMSET_A);
    uint8_t vko[32];
    size_t vko_len = 0;
    // The agreement value (VKO) from the sender's private key and the recipient's public key, with
    // the UKM.
    ASSERT_EQ(1, kvt_dh_gost3410_derive(vko, &vko_len, KVT_NID_GOST2012_256, sender->private_key, 32,
                                        curve.data(), curve.size(), nullptr, 0, 0, recipient->public_key, 64,
                                        ukm.data(), ukm.size()));
    const uint8_t label[] = {0x26, 0xbd, 0xb8, 0x78};
    uint8_t kek[32];
    // Derives the KEK from the VKO value with the 4-byte label, the UKM serving as the seed.
    ASSERT_EQ(0, GOSTR3411_2012_256_KDF(vko, 32, label, sizeof label, ukm.data(), ukm.size(), kek));

    const GOST28147_89_PARAMSET *z = GOST28147_89_DefaultPar();
    GOST28147_89_CTX ctx;
    uint8_t encrypted[32];
    const KVT_BUFFER in = {32, const_cast<uint8_t *>(kCek.data())};
    KVT_BUFFER out = {32, encrypted};
    // The content key is encrypted in ECB mode under the KEK with the default parameter set's
    // S-box.
    ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, z->tz, GOST28147_89_MODE_ECB, z->key_meshing, nullptr, kek));
    ASSERT_EQ(0, GOST28147_89_Update(&ctx, &in, &out));
    ASSERT_EQ(0, GOST28147_89_Final(&ctx));
    // The MAC is taken over the plain content key, with the UKM as its IV and the same KEK. The
    // first 4 bytes of ctx.mac become the MAC field.
    ASSERT_EQ(0, GOST28147_89_Init(&ctx, 1, z->tz, GOST28147_89_MODE_MAC, z->key_meshing, ukm.data(), kek));
    ASSERT_EQ(0, GOST28147_89_Update(&ctx, &in, nullptr));
    ASSERT_EQ(0, GOST28147_89_Final(&ctx));

    const Bytes z_der = der_of(KVT_NID_GOST89_PARAM_Z);
    const Bytes alg = der_of(KVT_NID_GOST2012_256);
    const Bytes digest = der_of(KVT_NID_MD_GOST12_256);
    // Zero-initialised, so any field not set below stays null or zero.
    KVT_KEY_TRANSPORT_PARTS parts = {};
    parts.encrypted_key = encrypted;
    parts.encrypted_key_len = 32;
    parts.mac = reinterpret_cast<const uint8_t *>(ctx.mac);
    parts.mac_len = 4;
    parts.cipher_param_oid = z_der.data();
    parts.cipher_param_oid_len = z_der.size();
    parts.eph_algorithm_oid = alg.data();
    parts.eph_algorithm_oid_len = alg.size();
    parts.eph_key_param_oid = curve.data();
    parts.eph_key_param_oid_len = curve.size();
    parts.eph_digest_param_oid = digest.data();
    parts.eph_digest_param_oid_len = digest.size();
    // The sender's public key stands in the ephemeral-key slot, so the recipient's agreement
    // reproduces the same VKO value.
    parts.eph_public_key = sender->public_key;
    parts.eph_public_key_len = 64;
    parts.ukm = ukm.data();
    parts.ukm_len = ukm.size();
    uint8_t *der = nullptr;
    size_t der_len = 0;
    ASSERT_EQ(1, ber_encode_GostR3410_KeyTransport(0, &der, &der_len, &parts));
    const Bytes kt(der, der + der_len);
    OPENSSL_free(der);
    EXPECT_EQ(vtest::to_hex(kCek), unwrap(*recipient, nullptr, kt));
}

// A key held elsewhere agrees there and hands back the VKO value; the unwrap from that value opens
// what the engine's own decryption opens, for every key type, and an agreement of another key fails
// on the MAC.
TEST_F(KeyTransport, UnwrapFromAnAgreementValue)
{
    for (const KeyType &t : kKeyTypes) {
        SCOPED_TRACE(t.name);
        RecordPtr recipient = make_record(t.key_nid, t.param_nid);
        ASSERT_TRUE(recipient);
        const Bytes kt = wrap(t, *recipient, nullptr, Bytes(t.ukm_len, 0x5a));
        KVT_KEY_TRANSPORT_PARTS parts;
        ASSERT_EQ(1, ber_decode_GostR3410_KeyTransport(kt.data(), kt.size(), &parts));
        const Bytes curve = der_of(t.param_nid);
        uint8_t vko[32];
        size_t vko_len = 0;
        // The recipient's side of the agreement, using the ephemeral public key and the UKM taken
        // from the structure itself.
        ASSERT_EQ(1, kvt_dh_gost3410_derive(vko, &vko_len, t.key_nid, recipient->private_key,
                                            recipient->private_key_len, curve.data(), curve.size(), nullptr,
                                            0, 0, parts.eph_public_key, parts.eph_public_key_len, parts.ukm,
                                            parts.ukm_len));
        uint8_t cek[32] = {};
        size_t cek_len = 0;
        ASSERT_EQ(1, t_gost3410_kek_unwrap(vko, sizeof vko, recipient->private_key_len, kt.data(), kt.size(),
                                           cek, &cek_len));
        EXPECT_EQ(vtest::to_hex(kCek), vtest::to_hex(cek, cek_len));
        // One changed bit of the VKO value changes the KEK, so the MAC check must fail.
        vko[3] ^= 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, t_gost3410_kek_unwrap(vko, sizeof vko, recipient->private_key_len, kt.data(), kt.size(),
                                           cek, &cek_len));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Wrong MAC"));
        // A 31-byte VKO value is refused; only its return value is checked.
        EXPECT_EQ(0, t_gost3410_kek_unwrap(vko, 31, recipient->private_key_len, kt.data(), kt.size(), cek,
                                           &cek_len));
    }
}

TEST_F(KeyTransport, AgreementIsSymmetric)
{
    for (const KeyType &t : kKeyTypes) {
        SCOPED_TRACE(t.name);
        RecordPtr a = make_record(t.key_nid, t.param_nid);
        RecordPtr b = make_record(t.key_nid, t.param_nid);
        ASSERT_TRUE(a && b);
        const Bytes curve = der_of(t.param_nid);
        const Bytes ukm(t.ukm_len, 0x0c);
        uint8_t ab[32], ba[32];
        size_t len = 0;
        ASSERT_EQ(1, kvt_dh_gost3410_derive(ab, &len, t.key_nid, a->private_key, a->private_key_len,
                                            curve.data(), curve.size(), nullptr, 0, 1, b->public_key,
                                            b->public_key_len, ukm.data(), ukm.size()));
        ASSERT_EQ(1, kvt_dh_gost3410_derive(ba, &len, t.key_nid, b->private_key, b->private_key_len,
                                            curve.data(), curve.size(), nullptr, 0, 1, a->public_key,
                                            a->public_key_len, ukm.data(), ukm.size()));
        // Each side's private key with the other's public key must give the same 32 bytes.
        EXPECT_EQ(vtest::to_hex(ab, 32), vtest::to_hex(ba, 32));
        // An all-zero UKM and one a byte too long are each refused with one "wrong UKM" line.
        testing::internal::CaptureStderr();
        const Bytes zero(t.ukm_len, 0);
        EXPECT_EQ(0, kvt_dh_gost3410_derive(ab, &len, t.key_nid, a->private_key, a->private_key_len,
                                            curve.data(), curve.size(), nullptr, 0, 0, b->public_key,
                                            b->public_key_len, zero.data(), zero.size()));
        const Bytes longer(t.ukm_len + 1, 1);
        EXPECT_EQ(0, kvt_dh_gost3410_derive(ab, &len, t.key_nid, a->private_key, a->private_key_len,
                                            curve.data(), curve.size(), nullptr, 0, 0, b->public_key,
                                            b->public_key_len, longer.data(), longer.size()));
        EXPECT_EQ("kvt_dh_gost3410_derive: wrong UKM\nkvt_dh_gost3410_derive: wrong UKM\n",
                  testing::internal::GetCapturedStderr());
    }
}

// ---- Through EVP -----------------------------------------------------------------------------

using PkeyCtxPtr = kvt_ptr<EVP_PKEY_CTX>;

PkeyCtxPtr pkey_ctx(EVP_PKEY *key)
{
    // Binds a context to the key with no engine given; it is null if the key has no method.
    return PkeyCtxPtr(EVP_PKEY_CTX_new(key, nullptr));
}

Bytes evp_encrypt(EVP_PKEY *recipient, EVP_PKEY *sender)
{
    PkeyCtxPtr ctx = pkey_ctx(recipient);
    size_t len = 0;
    // Sizing call first, as in wrap; a given sender is set as the peer, so the slot agrees with it
    // and draws no ephemeral key.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        (sender != nullptr && EVP_PKEY_derive_set_peer(ctx.get(), sender) <= 0) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, kCek.data(), kCek.size()) <= 0) {
        return {};
    }
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, kCek.data(), kCek.size()) <= 0) {
        return {};
    }
    out.resize(len);
    return out;
}

std::string evp_decrypt(EVP_PKEY *recipient, EVP_PKEY *sender_public, const Bytes &kt)
{
    PkeyCtxPtr ctx = pkey_ctx(recipient);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        (sender_public != nullptr && EVP_PKEY_derive_set_peer(ctx.get(), sender_public) <= 0)) {
        return "(failed)";
    }
    // 64 bytes of room, twice the content key, so length checks are not what is tested here.
    uint8_t cek[64];
    size_t len = sizeof cek;
    if (EVP_PKEY_decrypt(ctx.get(), cek, &len, kt.data(), kt.size()) <= 0) {
        return "(failed)";
    }
    return vtest::to_hex(cek, len);
}

TEST_F(KeyTransport, EvpSlotsRoundTrip)
{
    for (const KeyType &t : kKeyTypes) {
        SCOPED_TRACE(t.name);
        test_pki::KeyPtr recipient = test_pki::make_key({t.name, "A", {}});
        test_pki::KeyPtr sender = test_pki::make_key({t.name, "A", {}});
        ASSERT_TRUE(recipient && sender);
        const Bytes eph = evp_encrypt(recipient.get(), nullptr);
        ASSERT_FALSE(eph.empty());
        EXPECT_EQ(vtest::to_hex(kCek), evp_decrypt(recipient.get(), nullptr, eph));
        {
            // A room shorter than the key is refused; nothing is written into it.
            PkeyCtxPtr ctx = pkey_ctx(recipient.get());
            ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
            Bytes room(40, 0xee);
            // 31 bytes of room in a 40-byte buffer: decrypting must fail and leave every byte
            // 0xee, so nothing is written before the length check.
            size_t len = 31;
            testing::internal::CaptureStderr();
            EXPECT_GE(0, EVP_PKEY_decrypt(ctx.get(), room.data(), &len, eph.data(), eph.size()));
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(Bytes(40, 0xee), room);
            ERR_clear_error();
        }
        KVT_KEY_TRANSPORT_PARTS parts;
        ASSERT_EQ(1, ber_decode_GostR3410_KeyTransport(eph.data(), eph.size(), &parts));
        // The UKM length and cipher parameter set chosen by the encrypt slot must be the ones the
        // kKeyTypes row records.
        EXPECT_EQ(t.ukm_len, parts.ukm_len);
        EXPECT_EQ(vtest::to_hex(der_of(t.cipher_param_nid)),
                  vtest::to_hex(parts.cipher_param_oid, parts.cipher_param_oid_len));

        const Bytes stat = evp_encrypt(recipient.get(), sender.get());
        ASSERT_FALSE(stat.empty());
        EXPECT_EQ(vtest::to_hex(kCek), evp_decrypt(recipient.get(), sender.get(), stat));
        testing::internal::CaptureStderr();
        // A structure wrapped with a static sender key cannot be opened without that sender as the
        // peer.
        EXPECT_EQ("(failed)", evp_decrypt(recipient.get(), nullptr, stat));
        EXPECT_NE(std::string::npos,
                  testing::internal::GetCapturedStderr().find("pkey_kvt_decrypt: NULL peer key"));
        ERR_clear_error();
    }
}

TEST_F(KeyTransport, EvpDeriveNeedsAUkm)
{
    for (const KeyType &t : kKeyTypes) {
        SCOPED_TRACE(t.name);
        test_pki::KeyPtr a = test_pki::make_key({t.name, "A", {}});
        test_pki::KeyPtr b = test_pki::make_key({t.name, "A", {}});
        ASSERT_TRUE(a && b);
        Bytes ukm(t.ukm_len, 0x33);
        const auto derive = [&](EVP_PKEY *own, EVP_PKEY *peer, const Bytes &u) -> std::string {
            PkeyCtxPtr ctx = pkey_ctx(own);
            // The UKM is set through EVP_PKEY_CTRL_SET_IV. An empty u skips that control, so the
            // derive runs with no UKM set.
            if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
                EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
                (!u.empty() &&
                 EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(u.size()),
                                   const_cast<uint8_t *>(u.data())) <= 0)) {
                return "(setup failed)";
            }
            uint8_t key[32];
            size_t len = sizeof key;
            if (EVP_PKEY_derive(ctx.get(), key, &len) <= 0) {
                return "(failed)";
            }
            return vtest::to_hex(key, len);
        };
        const std::string ab = derive(a.get(), b.get(), ukm);
        // 64 hex digits is a 32-byte shared key.
        EXPECT_EQ(64u, ab.size());
        EXPECT_EQ(ab, derive(b.get(), a.get(), ukm));
        testing::internal::CaptureStderr();
        // All-zero, absent and one-byte-short UKMs all fail. The expected output shows the short
        // one is reported as not set, like the absent one.
        EXPECT_EQ("(failed)", derive(a.get(), b.get(), Bytes(t.ukm_len, 0)));
        EXPECT_EQ("(failed)", derive(a.get(), b.get(), {}));
        EXPECT_EQ("(failed)", derive(a.get(), b.get(), Bytes(t.ukm_len - 1, 1)));
        EXPECT_EQ(
            "pkey_kvt_derive: Illegal zero UKM\npkey_kvt_derive: UKM not set\npkey_kvt_derive: UKM not set\n",
            testing::internal::GetCapturedStderr());
        ERR_clear_error();
    }
}

// PKCS#7 enveloped data through the library: the same key transport in a recipient info.
TEST_F(KeyTransport, Pkcs7EnvelopeRoundTrip)
{
    const std::string data = "PKCS#7 enveloped data";
    for (const KeyType &t : kKeyTypes) {
        SCOPED_TRACE(t.name);
        const test_pki::Identity id =
            test_pki::make_identity({t.name, "A", {}}, test_pki::user_spec("/CN=PKCS7 recipient"), nullptr);
        ASSERT_TRUE(id);
        // The stack holds the identity's certificate without an added reference. sk_X509_free
        // releases only the stack, and id keeps the certificate.
        STACK_OF(X509) *recips = sk_X509_new_null();
        ASSERT_NE(nullptr, recips);
        sk_X509_push(recips, id.cert.get());
        BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
        PKCS7 *p7 = PKCS7_encrypt(recips, in, kvt_cipher_gost89(), PKCS7_BINARY);
        BIO_free(in);
        sk_X509_free(recips);
        ASSERT_NE(nullptr, p7) << ERR_error_string(ERR_get_error(), nullptr);
        BIO *out = BIO_new(BIO_s_mem());
        // Decrypting with the identity's own key and certificate must give back the exact input.
        EXPECT_EQ(1, PKCS7_decrypt(p7, id.key.get(), id.cert.get(), out, 0))
            << ERR_error_string(ERR_get_error(), nullptr);
        char *text = nullptr;
        const long len = BIO_get_mem_data(out, &text);
        EXPECT_EQ(data, std::string(text, static_cast<size_t>(len)));
        BIO_free(out);
        PKCS7_free(p7);
    }
}

// ---- CMS enveloped data with the command line ------------------------------------------------

class CmsEnvelope : public KeyTransport
{
  protected:
    static std::string cms_der(CMS_ContentInfo *cms)
    {
        unsigned char *der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms, &der);
        // A failed encoding gives an empty string; der is freed either way.
        std::string out(reinterpret_cast<char *>(der), len > 0 ? static_cast<size_t>(len) : 0);
        OPENSSL_free(der);
        return out;
    }
};

TEST_F(CmsEnvelope, CommandLineAndLibraryInteroperate)
{
    const std::string data = "GOST enveloped data, RFC 4490\n";
    for (const KeyType &t : kKeyTypes) {
        SCOPED_TRACE(t.name);
        vtest::TempDir dir;
        // The module is loaded by a configuration file, as commands without -engine load it.
        const std::vector<std::string> env = vtest::openssl_engine_env(dir.path(), KVT_GOST_ENGINE_MODULE);
        const test_pki::Identity id =
            test_pki::make_identity({t.name, "A", {}}, test_pki::user_spec("/CN=GOST recipient"), nullptr);
        ASSERT_TRUE(id);
        ASSERT_TRUE(test_pki::write_cert(dir.file("recip.pem"), id.cert.get(), test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_key(dir.file("recip.key"), id.key.get(), test_pki::Format::Pem));
        ASSERT_TRUE(vtest::write_file(dir.file("data.txt"), data));

        // The command line envelopes; the library develops.
        vtest::RunResult r = vtest::run_program({OPENSSL_PROGRAM, "cms", "-encrypt", "-gost89", "-binary",
                                                 "-in", dir.file("data.txt"), "-outform", "DER", "-out",
                                                 dir.file("cli.p7m"), dir.file("recip.pem")},
                                                env, "", 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        const std::string cli = vtest::read_file(dir.file("cli.p7m"));
        const unsigned char *p = reinterpret_cast<const unsigned char *>(cli.data());
        kvt_ptr<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cli.size())));
        ASSERT_TRUE(cms);
        kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
        // The library must open the command line's envelope with the recipient's key and
        // certificate.
        ASSERT_EQ(1, CMS_decrypt(cms.get(), id.key.get(), id.cert.get(), nullptr, out.get(), CMS_BINARY))
            << ERR_error_string(ERR_get_error(), nullptr);
        char *text = nullptr;
        const long text_len = BIO_get_mem_data(out.get(), &text);
        EXPECT_EQ(data, std::string(text, static_cast<size_t>(text_len)));

        // The library envelopes; the command line develops.
        kvt_ptr<STACK_OF(X509)> recips(sk_X509_new_null());
        // The certificate goes into the stack with an added reference, and both calls must
        // succeed.
        ASSERT_TRUE(sk_X509_push(recips.get(), id.cert.get()) > 0 && X509_up_ref(id.cert.get()) == 1);
        kvt_ptr<BIO> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        kvt_ptr<CMS_ContentInfo> mine(CMS_encrypt(recips.get(), in.get(), kvt_cipher_gost89(), CMS_BINARY));
        ASSERT_TRUE(mine) << ERR_error_string(ERR_get_error(), nullptr);
        ASSERT_TRUE(vtest::write_file(dir.file("lib.p7m"), cms_der(mine.get())));
        // The command line decrypts the library's DER envelope; its stdout must be exactly the
        // original data.
        r = vtest::run_program({OPENSSL_PROGRAM, "cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                                dir.file("lib.p7m"), "-recip", dir.file("recip.pem"), "-inkey",
                                dir.file("recip.key")},
                               env, "", 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(data, r.out);
    }
}

} // namespace
