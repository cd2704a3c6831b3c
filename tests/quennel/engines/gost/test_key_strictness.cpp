// Strict decoding of what GOST keys and envelopes carry: a SubjectPublicKeyInfo whose BIT STRING
// has unused bits, whose coordinate equals p, whose point is off the curve or is the neutral
// point; a key transport whose UKM or MAC has another length than its key type uses; an envelope
// recipient whose key-encryption algorithm is not a GOST public-key algorithm. Each is refused
// when it is read, with a line that names the fault.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "gost_key_test_util.h"
#include "gostr3410_ec.h"
#include "engines/gost/kvt_ber.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_init.h"
#include "engines/gost/kvt_keyx_2012.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "test_pki.h"
#include "vector_file.h"

namespace
{

using gost_test::generate;
using vtest::Bytes;

class KeyStrictness : public ::testing::Test
{
  protected:
    // Registers the engine's algorithms once per suite; SetUp clears the error queue before each
    // test.
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    void SetUp() override { ERR_clear_error(); }
};

// The field modulus p of a curve as little-endian bytes, one coordinate long.
Bytes field_modulus(int param_nid, size_t coord_len)
{
    // The parameter set's OID in DER selects the curve table. coord_len 64 picks the 512-bit
    // tables, and any other value picks the 256-bit ones.
    uint8_t der[32];
    const size_t der_len = kvt_obj_der(param_nid, der, sizeof der);
    const uint8_t *p = nullptr;
    if (coord_len == 64) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        EXPECT_EQ(0, GOSTR3410_2012_512_FindParByDerOid(der, der_len, &par));
        p = reinterpret_cast<const uint8_t *>(par->p);
    } else {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        EXPECT_EQ(0, GOSTR3410_2012_256_FindParByDerOid(der, der_len, &par));
        p = reinterpret_cast<const uint8_t *>(par->p);
    }
    // The first coord_len bytes are later copied straight over the x coordinate, so they must be
    // in the same byte order as the encoded key.
    return Bytes(p, p + coord_len);
}

Bytes spki_der(EVP_PKEY *key)
{
    // i2d_PUBKEY allocates der. The owner frees it whether or not encoding succeeded, and an empty
    // result stands for failure.
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    const kvt_mem_ptr<> owner(der);
    return len > 0 ? Bytes(der, der + len) : Bytes{};
}

TEST_F(KeyStrictness, PublicKeysAreCheckedWhenDecoded)
{
    struct Curve {
        int type;
        const char *paramset;
        int param_nid;
    };
    const Curve curves[] = {
        {KVT_NID_GOST2012_256, "1.2.643.7.1.2.1.1.1", KVT_NID_GOST2012_256_PARAMSET_A},
        {KVT_NID_GOST2012_256, "B", KVT_NID_GOST2001_CRYPTOPRO_B},
        {KVT_NID_GOST2012_512, "1.2.643.7.1.2.1.2.3", KVT_NID_GOST2012_512_PARAMSET_C},
    };
    for (const Curve &c : curves) {
        SCOPED_TRACE(c.paramset);
        // A fresh key per curve; its encoding is the unaltered baseline, and each mutation below
        // is a copy of it.
        const gost_test::KeyPtr key = generate(c.type, c.paramset);
        ASSERT_TRUE(key);
        const Bytes good = spki_der(key.get());
        const size_t coord = c.type == KVT_NID_GOST2012_512 ? 64 : 32;
        // The point ends the DER: x then y, each one coordinate long. That is 64 bytes for a
        // 256-bit key and 128 for a 512-bit key.
        const size_t pub_at = good.size() - 2 * coord;
        // BIT STRING unused-bits octet, then the OCTET STRING header (04 40, or 04 81 80).
        const size_t unused_at = pub_at - (coord == 64 ? 3 : 2) - 1;
        // The library writes zero unused bits, and finding 0x00 here also confirms the offset
        // arithmetic landed on the right octet.
        ASSERT_EQ(0x00, good[unused_at]);

        struct Mutation {
            const char *name;
            Bytes der;
            const char *error; // null: the key loads
        };
        Bytes unused = good;
        // One unused bit declared; the key bytes themselves are untouched.
        unused[unused_at] = 0x01;
        Bytes x_is_p = good;
        const Bytes p = field_modulus(c.param_nid, coord);
        // x becomes exactly p, the smallest value that is not below the modulus.
        std::copy(p.begin(), p.end(), x_is_p.begin() + static_cast<long>(pub_at));
        Bytes off_curve = good;
        // Only the first byte of y changes; x keeps its value.
        off_curve[pub_at + coord] ^= 0x01;
        Bytes neutral = good;
        // Both coordinates become zero, the encoding the decoder takes as the neutral point.
        std::fill(neutral.begin() + static_cast<long>(pub_at), neutral.end(), 0);
        const Mutation mutations[] = {
            {"as written", good, nullptr},
            {"unused bits", unused, "public key BIT STRING has unused bits"},
            {"x = p", x_is_p, "public key coordinate not below p"},
            {"off the curve", off_curve, "public key point is not on the curve"},
            {"neutral point", neutral, "public key is the neutral point"},
        };
        for (const Mutation &m : mutations) {
            SCOPED_TRACE(m.name);
            const unsigned char *in = m.der.data();
            // The engine prints its reason for refusing on stderr, so the output is captured
            // around the decode and searched for the expected line.
            testing::internal::CaptureStderr();
            const kvt_ptr<EVP_PKEY> pub(d2i_PUBKEY(nullptr, &in, static_cast<long>(m.der.size())));
            const std::string err = testing::internal::GetCapturedStderr();
            if (m.error == nullptr) {
                // The unaltered encoding must load; the captured output is shown if it does not.
                EXPECT_TRUE(pub) << err;
                continue;
            }
            EXPECT_FALSE(pub);
            EXPECT_NE(std::string::npos, err.find(m.error)) << err;
            // Clears the errors the refusal queued before the next mutation is decoded.
            ERR_clear_error();
        }
    }
}

struct RecordFree {
    // Lets unique_ptr release a key record through kvt_gost2012_key_free.
    void operator()(kvt_gost2012_key *k) const { kvt_gost2012_key_free(k); }
};
using RecordPtr = std::unique_ptr<kvt_gost2012_key, RecordFree>;

Bytes der_of(int nid)
{
    // The DER encoding of the NID's object identifier, written into a 32-byte buffer.
    uint8_t der[32];
    const size_t len = kvt_obj_der(nid, der, sizeof der);
    return Bytes(der, der + len);
}

Bytes encode(const KVT_KEY_TRANSPORT_PARTS &parts)
{
    uint8_t *out = nullptr;
    size_t len = 0;
    // Mode 0 has the coder allocate and fill the buffer. The bytes are copied out and the buffer
    // is freed with OPENSSL_free, and an empty result means encoding failed.
    if (!ber_encode_GostR3410_KeyTransport(0, &out, &len, &parts)) {
        return {};
    }
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

// The UKM and MAC are read whole: a longer one of which a prefix would match is refused.
TEST_F(KeyStrictness, KeyTransportFieldsHaveExactLengths)
{
    struct Case {
        int key_nid;
        int param_nid;
        size_t ukm_len;
    };
    const Case cases[] = {
        {KVT_NID_GOST2012_256, KVT_NID_GOST2012_256_PARAMSET_A, 8},
        {KVT_NID_GOST2012_512, KVT_NID_GOST2012_512_PARAMSET_A, 16},
        // The TLS handshake sets an 8-byte UKM whatever the key size.
        {KVT_NID_GOST2012_512, KVT_NID_GOST2012_512_PARAMSET_C, 8},
    };
    // A 32-byte content key; each unwrap must give it back unchanged.
    const Bytes cek(32, 0x5a);
    const Bytes param = der_of(KVT_NID_GOST89_PARAM_Z);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.key_nid) + "/" + std::to_string(c.ukm_len));
        RecordPtr recipient(kvt_gost2012_key_new());
        ASSERT_TRUE(fill_GOST2012_params(recipient.get(), c.key_nid, c.param_nid));
        ASSERT_TRUE(kvt_gost2012_keygen_wrapper(recipient.get()));
        const Bytes ukm(c.ukm_len, 0x21);
        // kt_len goes in as the buffer's room and comes out as the length written.
        Bytes kt(512);
        size_t kt_len = kt.size();
        ASSERT_EQ(1, t_gost3410_kek_enc(param.data(), param.size(), cek.data(), cek.size(), recipient.get(),
                                        nullptr, ukm.data(), ukm.size(), kt.data(), &kt_len));
        kt.resize(kt_len);
        KVT_KEY_TRANSPORT_PARTS parts;
        // Decoding leaves the fields of parts pointing into kt, so kt must outlive parts and every
        // changed copy of it.
        ASSERT_EQ(1, ber_decode_GostR3410_KeyTransport(kt.data(), kt.size(), &parts));
        // The UKM as written plus one zero byte: its first ukm_len bytes still match what the KEK
        // was derived with.
        Bytes longer_ukm(parts.ukm, parts.ukm + parts.ukm_len);
        longer_ukm.push_back(0x00);
        Bytes longer_mac(parts.mac, parts.mac + parts.mac_len);
        // The written MAC with four zero bytes appended, giving the 8 bytes the expected message
        // names; its prefix is still the right MAC.
        longer_mac.insert(longer_mac.end(), 4, 0x00);

        struct Variant {
            const char *name;
            const Bytes *ukm;
            const Bytes *mac;
            std::string error; // empty: unwraps
        };
        const Variant variants[] = {
            {"as written", nullptr, nullptr, ""},
            {"UKM a byte longer", &longer_ukm, nullptr,
             "Invalid UKM length: " + std::to_string(c.ukm_len + 1)},
            {"8-byte MAC", nullptr, &longer_mac, "Invalid MAC length: 8"},
        };
        for (const Variant &v : variants) {
            SCOPED_TRACE(v.name);
            // Only the pointer and length of the field under test are swapped; every other field
            // still points into kt.
            KVT_KEY_TRANSPORT_PARTS changed = parts;
            if (v.ukm != nullptr) {
                changed.ukm = v.ukm->data();
                changed.ukm_len = v.ukm->size();
            }
            if (v.mac != nullptr) {
                changed.mac = v.mac->data();
                changed.mac_len = v.mac->size();
            }
            const Bytes der = encode(changed);
            ASSERT_FALSE(der.empty());
            uint8_t out[32];
            size_t out_len = 0;
            testing::internal::CaptureStderr();
            // No sender key is given, so the recipient agrees with the ephemeral key carried in
            // the structure.
            const int ok = t_gost3410_kek_dec(recipient->private_key, recipient->private_key_len, nullptr,
                                              der.data(), der.size(), out, &out_len);
            const std::string err = testing::internal::GetCapturedStderr();
            if (v.error.empty()) {
                ASSERT_EQ(1, ok) << err;
                EXPECT_EQ(vtest::to_hex(cek), vtest::to_hex(out, out_len));
            } else {
                EXPECT_EQ(0, ok);
                EXPECT_NE(std::string::npos, err.find(v.error)) << err;
            }
        }
    }
}

// A recipient of a CMS envelope whose keyEncryptionAlgorithm names GOST 28147-89 (no public-key
// algorithm) is not unwrapped with the GOST key, though its key transport is intact.
TEST_F(KeyStrictness, RecipientMustNameAGostKeyAlgorithm)
{
    // A self-contained identity, a gost2012_256 key on parameter set A with its certificate, used
    // both to envelope and to open.
    const test_pki::Identity id = test_pki::make_identity({"gost2012_256", "A", {}},
                                                          test_pki::user_spec("/CN=GOST recipient"), nullptr);
    ASSERT_TRUE(id);
    const std::string data = "enveloped for a GOST recipient\n";
    kvt_ptr<STACK_OF(X509)> recips(sk_X509_new_null());
    ASSERT_TRUE(recips);
    // The stack holds its own copy of the certificate, freed along with recips.
    ASSERT_GT(sk_X509_push(recips.get(), X509_dup(id.cert.get())), 0);

    // The unaltered pass must decrypt and print nothing about the algorithm; the altered pass must
    // fail with that line.
    for (const bool altered : {false, true}) {
        SCOPED_TRACE(altered ? "GOST 28147-89 as keyEncryptionAlgorithm" : "as written");
        const char *const error = "keyEncryptionAlgorithm is not a GOST public-key algorithm";
        kvt_ptr<BIO> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        kvt_ptr<CMS_ContentInfo> cms(
            CMS_encrypt(recips.get(), in.get(), EVP_get_cipherbynid(KVT_NID_GOST89), CMS_BINARY));
        ASSERT_TRUE(cms);
        if (altered) {
            // Only one certificate was pushed, so index 0 is the only recipient info.
            CMS_RecipientInfo *ri = sk_CMS_RecipientInfo_value(CMS_get0_RecipientInfos(cms.get()), 0);
            X509_ALGOR *alg = nullptr;
            ASSERT_EQ(1, CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg));
            // The GOST 28147-89 cipher OID with no parameters replaces the key-encryption
            // algorithm. The encrypted key it labels is left as written.
            ASSERT_EQ(1, X509_ALGOR_set0(alg, OBJ_nid2obj(KVT_NID_GOST89), V_ASN1_UNDEF, nullptr));
        }
        kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
        testing::internal::CaptureStderr();
        // Without the debug flag the library hides a failed unwrap behind a random content key.
        const int ok = CMS_decrypt(cms.get(), id.key.get(), id.cert.get(), nullptr, out.get(),
                                   CMS_BINARY | CMS_DEBUG_DECRYPT);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(altered ? 0 : 1, ok) << err;
        // The message must appear exactly when the algorithm was altered, so it cannot come from
        // some other failure.
        EXPECT_EQ(altered, err.find(error) != std::string::npos) << err;
        ERR_clear_error();
    }
}

} // namespace
