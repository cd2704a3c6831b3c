// GOST keys in the crypto library: the key record (parameter sets, key identifier, public keys
// and signatures of the published examples, digest sizes, the signing hook), signing and
// verification through EVP for every key type and parameter set, the "paramset" control, key
// generation, PKCS#8 and SubjectPublicKeyInfo coding with every private-key form, printing, the
// default digests and the PKCS#7/CMS signer controls.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gostr3410_ec.h"
#include "engines/gost/kvt_ameth.h"
#include "engines/gost/kvt_eng_2012.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "gost_key_test_util.h"
#include "engines/gost/kvt_pmeth_2012.h"
#include "engines/rand/qprng_rand.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace
{

using vtest::Bytes;

using gost_test::generate;
using gost_test::KeyPtr;
using gost_test::md_of;
using gost_test::public_copy;
using gost_test::sign;
using gost_test::verify;
using CtxPtr = gost_test::CtxPtr;
using MdCtxPtr = gost_test::MdCtxPtr;
using RecordPtr = kvt_ptr<kvt_gost2012_key>;

// Only the length kvt_obj_der reports is kept from the 32-byte buffer, so the result is the
// parameter set's object identifier in DER. gost3410_public_key_from_private looks its curve up by
// this encoding.
Bytes der_of(int nid)
{
    uint8_t der[32];
    const size_t len = kvt_obj_der(nid, der, sizeof der);
    return Bytes(der, der + len);
}

// The curve parameter set a signature case of gost3410.txt names.
int vector_paramset(const vtest::Case &c)
{
    // The case stores the parameter set as a short name, so the nid comes from OBJ_sn2nid, which
    // gives NID_undef for a name it does not know.
    return OBJ_sn2nid(c.hex("paramset").c_str());
}

// A record holding only the public key and parameter set of a published case.
RecordPtr public_record(const vtest::Case &c)
{
    // The record gets no private key, so it can only verify.
    RecordPtr key(kvt_gost2012_key_new());
    const Bytes pub = c.bytes("pub_le");
    // The key type follows from the public key length. 128 bytes (two 64-byte coordinates) selects
    // the 512-bit type, and every other length selects the 256-bit type.
    const int key_nid = pub.size() == 128 ? KVT_NID_GOST2012_512 : KVT_NID_GOST2012_256;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot return from a function that
    // returns a value. A bad parameter set is still reported, and the record is returned anyway.
    EXPECT_NE(NID_undef, vector_paramset(c));
    EXPECT_EQ(1, fill_GOST2012_params(key.get(), key_nid, vector_paramset(c)));
    // The bytes are copied exactly as the case gives them, and the length comes from the case
    // rather than from the record.
    std::memcpy(key->public_key, pub.data(), pub.size());
    return key;
}

std::vector<vtest::Case> signature_cases()
{
    // The example signatures come first, then the other signature cases. The tests below expect
    // five cases in all, two of them of kind "signature".
    std::vector<vtest::Case> out = vtest::claimed("gost3410.txt", {{"kind", "example-signature"}});
    for (const vtest::Case &c : vtest::claimed("gost3410.txt", {{"kind", "signature"}})) {
        out.push_back(c);
    }
    return out;
}

class GostKeys : public ::testing::Test
{
  protected:
    // Registers the library's algorithms once for the whole suite, before any test asks for a GOST
    // key type.
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    // Clears errors queued by an earlier test, so a check of the error state sees only this test's
    // errors.
    void SetUp() override { ERR_clear_error(); }
    void TearDown() override
    {
        // Tests may change the engine's defaults: give the context back its initial values.
        ENGINE *e = ENGINE_by_id(KVT_GOST_ENGINE_ID);
        ASSERT_NE(nullptr, e);
        // GenerationFallsBackOnTheEngineDefault sets default parameter sets and also relies on
        // there being none at first. Resetting the context after every test keeps both true
        // whatever order the tests run in.
        kvt_engine_ctx_init(kvt_engine_ctx(e));
        ENGINE_free(e);
    }
};

// The engine offers the nine key types, each with its own methods, and serves them.
TEST_F(GostKeys, SelectorsOfferTheKeyTypes)
{
    // ENGINE_by_id returns a reference that the ENGINE_free at the end releases.
    ENGINE *e = ENGINE_by_id(KVT_GOST_ENGINE_ID);
    ASSERT_NE(nullptr, e);
    // The engine must list its nids in exactly this order, and the list for key methods and the
    // list for ASN.1 methods must both match it.
    const int expected[] = {KVT_NID_GOST2001,
                            KVT_NID_GOST2012_256,
                            KVT_NID_GOST2012_512,
                            KVT_NID_GOST_MAC,
                            KVT_NID_GOST2001DH,
                            KVT_NID_AGREEMENT_GOST2012_256,
                            KVT_NID_AGREEMENT_GOST2012_512,
                            KVT_NID_KUZNECHIK_MAC,
                            KVT_NID_MAGMA_MAC,
                            KVT_NID_GOST_MAC_12};
    const int *nids = nullptr;
    // Under the ENGINE selector convention, a null method pointer with a nids pointer returns the
    // count and points nids at the engine's list.
    ASSERT_EQ(10, ENGINE_get_pkey_meths(e)(e, nullptr, &nids, 0));
    ASSERT_EQ(10, ENGINE_get_pkey_asn1_meths(e)(e, nullptr, &nids, 0));
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(expected[i], nids[i]);
        EVP_PKEY_METHOD *pmeth = nullptr;
        EVP_PKEY_ASN1_METHOD *ameth = nullptr;
        // Given a nid, the selector fills in that nid's method and returns 1. The id read back
        // from the method must be the nid that was asked for.
        EXPECT_EQ(1, ENGINE_get_pkey_meths(e)(e, &pmeth, nullptr, nids[i]));
        EXPECT_EQ(1, ENGINE_get_pkey_asn1_meths(e)(e, &ameth, nullptr, nids[i]));
        int id = NID_undef;
        EVP_PKEY_meth_get0_info(&id, nullptr, pmeth);
        EXPECT_EQ(nids[i], id);
        EVP_PKEY_asn1_get0_info(&id, nullptr, nullptr, nullptr, nullptr, ameth);
        EXPECT_EQ(nids[i], id);
        // ENGINE_get_pkey_meth_engine hands back a functional reference, which ENGINE_finish
        // releases.
        ENGINE *serving = ENGINE_get_pkey_meth_engine(nids[i]);
        ASSERT_NE(nullptr, serving);
        EXPECT_STREQ(KVT_GOST_ENGINE_ID, ENGINE_get_id(serving));
        ENGINE_finish(serving);
    }
    EVP_PKEY_METHOD *none = nullptr;
    // For a nid the engine does not serve, the selector returns 0 and leaves the method pointer
    // null.
    EXPECT_EQ(0, ENGINE_get_pkey_meths(e)(e, &none, nullptr, NID_rsaEncryption));
    EXPECT_EQ(nullptr, none);
    ENGINE_free(e);
}

TEST_F(GostKeys, EachKeyTypeTakesItsParameterSets)
{
    struct Case {
        int key_nid;
        int param_nid;
        bool accepted;
    };
    // The 256-bit types share their curves: 2001 keys take a 2012-256 set and 2012-256 keys take a
    // CryptoPro exchange set. The 512-bit sets and the 256-bit sets each stay with their own key
    // size.
    const Case cases[] = {
        {KVT_NID_GOST2001, KVT_NID_GOST2001_CRYPTOPRO_A, true},
        {KVT_NID_GOST2001, KVT_NID_GOST2012_256_PARAMSET_A, true},
        {KVT_NID_GOST2012_256, KVT_NID_GOST2001_CRYPTOPRO_XCHB, true},
        {KVT_NID_GOST2012_256, KVT_NID_GOST2012_256_PARAMSET_D, true},
        {KVT_NID_GOST2012_256, KVT_NID_GOST2012_512_PARAMSET_C, false},
        {KVT_NID_GOST2012_256, KVT_NID_GOST2012_512_PARAMSET_A, false},
        {KVT_NID_GOST2012_512, KVT_NID_GOST2012_512_PARAMSET_C, true},
        {KVT_NID_GOST2012_512, KVT_NID_GOST2012_512_PARAMSET_TEST, true},
        {KVT_NID_GOST2012_512, KVT_NID_GOST2001_CRYPTOPRO_A, false},
    };
    for (const Case &c : cases) {
        // The record is zero-initialised on every round, so lengths left over from an earlier case
        // cannot make an accepted case pass.
        kvt_gost2012_key key{};
        // Refusals are reported on stderr, so the output is captured to check the message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.accepted ? 1 : 0, fill_GOST2012_params(&key, c.key_nid, c.param_nid))
            << OBJ_nid2sn(c.key_nid) << " " << OBJ_nid2sn(c.param_nid);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.accepted) {
            // Lengths follow the key size. A 512-bit key has a 64-byte private key and a 128-byte
            // public key; any other key has 32 bytes and 64 bytes.
            const uint32_t priv = c.key_nid == KVT_NID_GOST2012_512 ? 64 : 32;
            EXPECT_EQ(priv, key.private_key_len);
            EXPECT_EQ(2 * priv, key.public_key_len);
            EXPECT_EQ(c.param_nid, key.param_nid);
        } else {
            // The stderr text is compared only for refused cases.
            EXPECT_EQ("fill_GOST2012_params: unsupported parameter set\n", err);
        }
    }
    kvt_gost2012_key key{};
    testing::internal::CaptureStderr();
    // A key nid that is not a GOST type fails earlier, with a message of its own, whatever the
    // parameter set is.
    EXPECT_EQ(0, fill_GOST2012_params(&key, NID_rsaEncryption, KVT_NID_GOST2001_CRYPTOPRO_A));
    EXPECT_EQ("fill_GOST2012_params: unsupported alg NID\n", testing::internal::GetCapturedStderr());
}

TEST_F(GostKeys, KeyIdentifierIsTheSha1OfThePublicKeyOctetString)
{
    // Covers both public key sizes, 64 and 128 bytes.
    for (const size_t len : {size_t{64}, size_t{128}}) {
        Bytes pub(len);
        for (size_t i = 0; i < len; i++) {
            // A fixed byte pattern, truncated to 8 bits. For example, i = 40 gives 281, which is
            // stored as 25.
            pub[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        // DER header for an OCTET STRING. A 64-byte value takes the short length form 0x40, while
        // 128 bytes needs the long form 0x81 0x80, because short-form lengths stop at 127.
        Bytes der = len == 64 ? Bytes{0x04, 0x40} : Bytes{0x04, 0x81, 0x80};
        der.insert(der.end(), pub.begin(), pub.end());
        uint8_t expected[20];
        // The expected identifier is the SHA-1 of the whole DER encoding, header included, which
        // is 20 bytes.
        ASSERT_EQ(1, EVP_Digest(der.data(), der.size(), expected, nullptr, EVP_sha1(), nullptr));
        uint8_t id[KVT_GOST_KEY_ID_SIZE];
        ASSERT_EQ(1, pkcs11_id_gen(pub.data(), pub.size(), id));
        EXPECT_EQ(vtest::to_hex(expected, 20), vtest::to_hex(id, 20));
    }
    uint8_t id[KVT_GOST_KEY_ID_SIZE];
    // 96 bytes is neither public key size, so no identifier is produced.
    const Bytes odd(96);
    EXPECT_EQ(0, pkcs11_id_gen(odd.data(), odd.size(), id));
}

// The public keys of the published examples follow from their private keys, on their curves only.
TEST_F(GostKeys, PublicKeysOfThePublishedExamples)
{
    const std::vector<vtest::Case> cases = signature_cases();
    // Five cases, matching the count that signature_cases gathers.
    ASSERT_EQ(5u, cases.size());
    for (const vtest::Case &c : cases) {
        const Bytes priv = c.bytes("priv_le");
        // The curve is passed by the DER encoding of the parameter set's object identifier, not by
        // its nid.
        const Bytes der = der_of(vector_paramset(c));
        uint8_t pub[KVT_GOST_PUBKEY_MAX];
        uint32_t pub_len = 0;
        ASSERT_EQ(1, gost3410_public_key_from_private(der.data(), der.size(), priv.data(), priv.size(), pub,
                                                      &pub_len))
            << c.number;
        EXPECT_EQ(c.hex("pub_le"), vtest::to_hex(pub, pub_len)) << c.number;
    }
    // A parameter set that names no curve of the key's size has no public key: no fallback curve.
    const Bytes priv = cases[0].bytes("priv_le");
    // Neither set gives a curve for this private key. Each is refused with the lookup message on
    // stderr, and no other curve is tried.
    for (const int wrong : {KVT_NID_GOST89_CRYPTOPRO_A, KVT_NID_GOST2012_512_PARAMSET_A}) {
        const Bytes der = der_of(wrong);
        uint8_t pub[KVT_GOST_PUBKEY_MAX];
        uint32_t pub_len = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, gost3410_public_key_from_private(der.data(), der.size(), priv.data(), priv.size(), pub,
                                                      &pub_len));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("FindParByDerOid failed"));
    }
}

TEST_F(GostKeys, PublishedSignaturesVerifyAndAnyChangeFails)
{
    for (const vtest::Case &c : signature_cases()) {
        // A public-only record is enough, because verification needs no private key.
        const RecordPtr key = public_record(c);
        Bytes digest = c.bytes("digest");
        const Bytes sig = c.bytes("sig");
        EXPECT_EQ(1, kvt_gost2012_do_verify(digest.data(), digest.size(), sig.data(), key.get())) << c.number;
        // Flipping the lowest bit of one digest byte must make the published signature fail.
        digest[0] ^= 1;
        testing::internal::CaptureStderr();
        // A failed verification returns 0 and reports the failure on stderr.
        EXPECT_EQ(0, kvt_gost2012_do_verify(digest.data(), digest.size(), sig.data(), key.get())) << c.number;
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("gost3410_verify failed\n"));
    }
}

// A signature made with the private key verifies with a record that has only the public key.
TEST_F(GostKeys, SignaturesVerifyWithThePublicKeyOnly)
{
    for (const vtest::Case &c : signature_cases()) {
        const Bytes priv = c.bytes("priv_le");
        RecordPtr key = public_record(c);
        // The private key is copied into the record and has_private_key is set by hand, so that
        // do_sign will use it.
        std::memcpy(key->private_key, priv.data(), priv.size());
        key->has_private_key = 1;
        const Bytes digest = c.bytes("digest");
        // The buffer size comes from kvt_gost2012_sig_size for the record's key type.
        Bytes sig(kvt_gost2012_sig_size(key->key_nid));
        ASSERT_EQ(1, kvt_gost2012_do_sign(digest.data(), digest.size(), sig.data(), key.get())) << c.number;
        // A fresh public-only record checks the signature, so the result cannot depend on the
        // private key.
        EXPECT_EQ(1,
                  kvt_gost2012_do_verify(digest.data(), digest.size(), sig.data(), public_record(c).get()));
    }
}

// A digest of the other size is refused, never truncated or padded.
TEST_F(GostKeys, DigestOfTheOtherSizeIsRefused)
{
    for (const vtest::Case &c : signature_cases()) {
        RecordPtr key = public_record(c);
        const Bytes priv = c.bytes("priv_le");
        std::memcpy(key->private_key, priv.data(), priv.size());
        key->has_private_key = 1;
        // The opposite digest size: 32 bytes for a 512-bit key and 64 bytes for a 256-bit key.
        const size_t other = key->key_nid == KVT_NID_GOST2012_512 ? 32 : 64;
        const Bytes digest(other, 0x5a);
        // 128 bytes fits a signature of either size, so any refusal comes from the digest length
        // and not from the buffer.
        Bytes sig(128);
        EXPECT_EQ(0, kvt_gost2012_do_sign(digest.data(), digest.size(), sig.data(), key.get())) << c.number;
        EXPECT_EQ(0, kvt_gost2012_do_verify(digest.data(), digest.size(), sig.data(), key.get())) << c.number;
    }
}

// Shared by the hook and the free callback through their ctx pointer. It records how often each
// ran and the last digest passed in.
struct HookCall {
    int calls = 0;
    int freed = 0;
    Bytes digest;
};

// Reports success after filling exactly *sig_len bytes with 0xab, so the caller's size value fixes
// how long the fake signature is.
int test_sign_hook(void *ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                   size_t *sig_len)
{
    HookCall *call = static_cast<HookCall *>(ctx);
    call->calls++;
    call->digest.assign(digest, digest + digest_len);
    std::memset(sig, 0xab, *sig_len);
    return 1;
}

// Only counts calls, so the test can check when the key releases its hook context.
void test_hook_free(void *ctx)
{
    static_cast<HookCall *>(ctx)->freed++;
}

// A key whose private part lives elsewhere signs through its own hook, and only that key.
TEST_F(GostKeys, KeyWithHookSignsThroughIt)
{
    KeyPtr key = generate(KVT_NID_GOST2012_256, "A");
    // A second key with the same parameter set and no hook. It shows the hook belongs to one key
    // only.
    const KeyPtr other = generate(KVT_NID_GOST2012_256, "A");
    ASSERT_TRUE(key && other);
    HookCall call;
    ASSERT_EQ(1, kvt_gost2012_key_set_sign_hook(kvt_gost2012_key_of(key.get()), test_sign_hook, &call,
                                                test_hook_free));
    const Bytes msg = {1, 2, 3};
    const Bytes sig = sign(key.get(), md_of(KVT_NID_GOST2012_256), msg);
    // For a 256-bit key the whole 64-byte signature is the hook's output.
    EXPECT_EQ(Bytes(64, 0xab), sig);
    EXPECT_EQ(1, call.calls);
    // The hook receives the 32-byte digest, not the three-byte message.
    EXPECT_EQ(32u, call.digest.size());
    const Bytes other_sig = sign(other.get(), md_of(KVT_NID_GOST2012_256), msg);
    EXPECT_EQ(1, verify(other.get(), md_of(KVT_NID_GOST2012_256), msg, other_sig));
    EXPECT_EQ(1, call.calls);
    // The free callback must not run while the key is alive, and must run once when the key is
    // freed.
    EXPECT_EQ(0, call.freed);
    key.reset();
    EXPECT_EQ(1, call.freed);
}

struct ParamsetCase {
    int type;
    const char *text;
    // For example, "A" for a 2012-512 key gives KVT_NID_GOST2012_512_PARAMSET_A.
    int expected; // NID_undef: refused
};

std::vector<ParamsetCase> every_parameter_set()
{
    std::vector<ParamsetCase> cases;
    // The texts mix cases ("b", "xb"), a dotted OID, short names and "0" for the test set. Every
    // form must reach the same parameter-set nid.
    const std::pair<const char *, int> sets_256[] = {
        {"0", KVT_NID_GOST2001_TEST_PARAMSET},
        {"A", KVT_NID_GOST2001_CRYPTOPRO_A},
        {"b", KVT_NID_GOST2001_CRYPTOPRO_B},
        {"C", KVT_NID_GOST2001_CRYPTOPRO_C},
        {"XA", KVT_NID_GOST2001_CRYPTOPRO_XCHA},
        {"xb", KVT_NID_GOST2001_CRYPTOPRO_XCHB},
        {"1.2.643.7.1.2.1.1.1", KVT_NID_GOST2012_256_PARAMSET_A},
        {SN_id_tc26_gost_3410_2012_256_paramSetB, KVT_NID_GOST2012_256_PARAMSET_B},
        {SN_id_tc26_gost_3410_2012_256_paramSetC, KVT_NID_GOST2012_256_PARAMSET_C},
        {SN_id_tc26_gost_3410_2012_256_paramSetD, KVT_NID_GOST2012_256_PARAMSET_D},
    };
    // Both 256-bit key types take all ten texts, giving 20 cases. The four 512-bit cases below
    // bring the total to 24.
    for (const int type : {KVT_NID_GOST2001, KVT_NID_GOST2012_256}) {
        for (const auto &s : sets_256) {
            cases.push_back({type, s.first, s.second});
        }
    }
    cases.push_back({KVT_NID_GOST2012_512, "0", KVT_NID_GOST2012_512_PARAMSET_TEST});
    cases.push_back({KVT_NID_GOST2012_512, "a", KVT_NID_GOST2012_512_PARAMSET_A});
    cases.push_back({KVT_NID_GOST2012_512, "B", KVT_NID_GOST2012_512_PARAMSET_B});
    cases.push_back(
        {KVT_NID_GOST2012_512, SN_id_tc26_gost_3410_2012_512_paramSetC, KVT_NID_GOST2012_512_PARAMSET_C});
    return cases;
}

// Every key type with every parameter set: generation, signing through EVP, verification with the
// public key alone; a changed message or signature fails.
TEST_F(GostKeys, SignAndVerifyWithEveryParameterSet)
{
    // A 1000-byte message. The last byte, index 999, is the one changed later.
    const Bytes msg(1000, 0x3c);
    for (const ParamsetCase &c : every_parameter_set()) {
        SCOPED_TRACE(std::string(OBJ_nid2sn(c.type)) + " " + c.text);
        const KeyPtr key = generate(c.type, c.text);
        ASSERT_TRUE(key);
        const kvt_gost2012_key *record = kvt_gost2012_key_of(key.get());
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(c.expected, record->param_nid);
        EXPECT_EQ(1u, record->has_private_key);
        const EVP_MD *md = md_of(c.type);
        const Bytes sig = sign(key.get(), md, msg);
        // The signature length must equal kvt_gost2012_sig_size for the key type.
        ASSERT_EQ(kvt_gost2012_sig_size(c.type), sig.size());
        // A copy holding only the public key, so that verification is shown to need nothing more.
        const KeyPtr pub = public_copy(key.get());
        ASSERT_TRUE(pub);
        EXPECT_EQ(0u, kvt_gost2012_key_of(pub.get())->has_private_key);
        EXPECT_EQ(1, verify(pub.get(), md, msg, sig));
        Bytes changed = msg;
        // Flips the top bit of the last byte, so the change lands at the end of a long message.
        changed[999] ^= 0x80;
        EXPECT_EQ(0, verify(pub.get(), md, changed, sig));
        Bytes bad_sig = sig;
        bad_sig[0] ^= 1;
        EXPECT_EQ(0, verify(pub.get(), md, msg, bad_sig));
    }
}

// The published signatures of production curves verify through the whole stack.
TEST_F(GostKeys, PublishedSignaturesVerifyThroughEvp)
{
    int checked = 0;
    for (const vtest::Case &c : vtest::claimed("gost3410.txt", {{"kind", "signature"}})) {
        RecordPtr record = public_record(c);
        KeyPtr key(EVP_PKEY_new());
        ASSERT_TRUE(key);
        // When EVP_PKEY_assign succeeds, the key owns the record. Releasing the smart pointer next
        // stops it from freeing the record a second time.
        ASSERT_EQ(1, EVP_PKEY_assign(key.get(), record->key_nid, record.get()));
        record.release(); // the key owns it now
        // The digest is picked from the record's key type, which public_record set from the public
        // key length.
        EXPECT_EQ(1, verify(key.get(), md_of(kvt_gost2012_key_of(key.get())->key_nid), c.bytes("msg"),
                            c.bytes("sig")));
        checked++;
    }
    // Exactly two cases of kind "signature" must have been checked.
    EXPECT_EQ(2, checked);
}

TEST_F(GostKeys, ParamsetControlStrings)
{
    struct Case {
        int type;
        const char *text;
        int result;
        int nid;
        const char *message;
    };
    // Every refusal returns 0 and leaves param_nid at NID_undef. The message column records which
    // refusals print the stderr line and which stay silent.
    const Case cases[] = {
        {KVT_NID_GOST2012_256, "xb", 1, KVT_NID_GOST2001_CRYPTOPRO_XCHB, ""},
        {KVT_NID_GOST2012_256, "1.2.643.7.1.2.1.1.1", 1, KVT_NID_GOST2012_256_PARAMSET_A, ""},
        {KVT_NID_GOST2012_256, SN_id_tc26_gost_3410_2012_512_paramSetA, 0, NID_undef,
         "pkey_kvt_ctrl_gost2012_str: invalid parameter set\n"},
        {KVT_NID_GOST2012_256, "D", 0, NID_undef, ""},
        {KVT_NID_GOST2012_256, "XC", 0, NID_undef, ""},
        {KVT_NID_GOST2001, "no-such-set", 0, NID_undef,
         "pkey_kvt_ctrl_gost2012_str: invalid parameter set\n"},
        {KVT_NID_GOST2012_512, "C", 0, NID_undef, ""},
        {KVT_NID_GOST2012_512, "XA", 0, NID_undef, "pkey_kvt_ctrl_gost2012_str: invalid parameter set\n"},
        {KVT_NID_GOST2012_512, SN_id_GostR3410_2001_CryptoPro_A_ParamSet, 0, NID_undef,
         "pkey_kvt_ctrl_gost2012_str: invalid parameter set\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        CtxPtr ctx(EVP_PKEY_CTX_new_id(c.type, nullptr));
        ASSERT_TRUE(ctx);
        ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", c.text));
        EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
        // Reads the engine's own context data, to see the parameter set that the control stored.
        EXPECT_EQ(c.nid, static_cast<kvt_pkey_ctx *>(EVP_PKEY_CTX_get_data(ctx.get()))->param_nid);
    }
    CtxPtr ctx(EVP_PKEY_CTX_new_id(KVT_NID_GOST2012_256, nullptr));
    ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
    // A control name the method does not know gives -2, the value EVP_PKEY_CTX_ctrl_str returns
    // for an unsupported command.
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_str(ctx.get(), "curve", "A"));
}

// Without "paramset" generation takes the engine's default, and there is none at first.
TEST_F(GostKeys, GenerationFallsBackOnTheEngineDefault)
{
    // TearDown has reset the engine defaults, so generating without "paramset" finds no parameters
    // and fails.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(generate(KVT_NID_GOST2012_256, ""));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("pkey_gost2012_paramgen: No parameters set\n"));

    ENGINE *e = ENGINE_by_id(KVT_GOST_ENGINE_ID);
    ASSERT_NE(nullptr, e);
    // Sets the engine's default parameter set for each key size. The last argument 0 means the
    // command is not optional.
    EXPECT_EQ(1,
              ENGINE_ctrl_cmd_string(e, "PARAMS_GOST2012_256", SN_id_GostR3410_2001_CryptoPro_B_ParamSet, 0));
    EXPECT_EQ(1,
              ENGINE_ctrl_cmd_string(e, "PARAMS_GOST2012_512", SN_id_tc26_gost_3410_2012_512_paramSetB, 0));
    // The defaults stay in the engine context after the reference is released, until TearDown
    // resets them.
    ENGINE_free(e);
    const KeyPtr k256 = generate(KVT_NID_GOST2012_256, "");
    const KeyPtr k512 = generate(KVT_NID_GOST2012_512, "");
    ASSERT_TRUE(k256 && k512);
    EXPECT_EQ(KVT_NID_GOST2001_CRYPTOPRO_B, kvt_gost2012_key_of(k256.get())->param_nid);
    EXPECT_EQ(KVT_NID_GOST2012_512_PARAMSET_B, kvt_gost2012_key_of(k512.get())->param_nid);
    // A "paramset" given wins over the default.
    const KeyPtr chosen = generate(KVT_NID_GOST2012_256, "C");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(KVT_NID_GOST2001_CRYPTOPRO_C, kvt_gost2012_key_of(chosen.get())->param_nid);
}

TEST_F(GostKeys, SignatureSizeAndDigestControl)
{
    const KeyPtr k512 = generate(KVT_NID_GOST2012_512, "A");
    const KeyPtr k256 = generate(KVT_NID_GOST2012_256, "A");
    ASSERT_TRUE(k512 && k256);
    CtxPtr ctx(EVP_PKEY_CTX_new(k512.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx.get()));
    size_t len = 0;
    const Bytes digest(64, 1);
    // A null signature buffer asks only for the size, which is 128 bytes for a 512-bit key.
    ASSERT_EQ(1, EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()));
    EXPECT_EQ(128u, len);
    // A buffer one byte short must be refused. The check is <= 0 because a failure may come back
    // as 0 or as a negative value.
    Bytes small(127);
    len = small.size();
    EXPECT_LE(EVP_PKEY_sign(ctx.get(), small.data(), &len, digest.data(), digest.size()), 0);

    // The signing context of a 512-bit key accepts only the 2012-512 digest. SHA-1 and the 256-bit
    // digest are both refused.
    EXPECT_LE(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()), 0);
    EXPECT_LE(EVP_PKEY_CTX_set_signature_md(ctx.get(), md_of(KVT_NID_GOST2012_256)), 0);
    EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(ctx.get(), md_of(KVT_NID_GOST2012_512)));

    CtxPtr vctx(EVP_PKEY_CTX_new(k512.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_verify_init(vctx.get()));
    const Bytes sig64(64, 1);
    // A 64-byte signature has the wrong length for a 512-bit key, so verification returns 0.
    EXPECT_EQ(0, EVP_PKEY_verify(vctx.get(), sig64.data(), sig64.size(), digest.data(), digest.size()));

    // Through EVP_DigestSign a digest of the wrong size never reaches the key.
    MdCtxPtr mctx(EVP_MD_CTX_new());
    // The mismatch between the 512-bit digest and the 256-bit key is caught already at
    // initialisation.
    EXPECT_LE(EVP_DigestSignInit(mctx.get(), nullptr, md_of(KVT_NID_GOST2012_512), nullptr, k256.get()), 0);
    // The refused calls above leave errors queued, and this clears them.
    ERR_clear_error();
}

// A copied operation context owns its UKM: freeing either leaves the other intact.
TEST_F(GostKeys, CopiedContextOwnsItsUkm)
{
    const KeyPtr key = generate(KVT_NID_GOST2012_256, "A");
    ASSERT_TRUE(key);
    CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx.get()));
    uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Sets an 8-byte UKM through the IV control, with -1 for key type and operation.
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, sizeof ukm, ukm));
    CtxPtr copy(EVP_PKEY_CTX_dup(ctx.get()));
    ASSERT_TRUE(copy);
    const kvt_pkey_ctx *a = static_cast<kvt_pkey_ctx *>(EVP_PKEY_CTX_get_data(ctx.get()));
    const kvt_pkey_ctx *b = static_cast<kvt_pkey_ctx *>(EVP_PKEY_CTX_get_data(copy.get()));
    // Different pointers show that the copy has its own UKM buffer.
    ASSERT_NE(a->ukm, b->ukm);
    EXPECT_EQ(KVT_NID_GOST2012_256, b->key_nid);
    // The original is freed before the copy's UKM is checked, so its length and bytes must outlive
    // the source context.
    ctx.reset();
    ASSERT_EQ(8u, b->ukm_len);
    EXPECT_EQ(0, std::memcmp(ukm, b->ukm, 8));
    // The copied context still signs.
    const Bytes digest(32, 7);
    // A 64-byte buffer, the signature size of a 256-bit key.
    size_t len = 64;
    Bytes sig(len);
    EXPECT_EQ(1, EVP_PKEY_sign(copy.get(), sig.data(), &len, digest.data(), digest.size()));
}

// Fails both the byte requests and the status query by returning 0.
struct FailingRand {
    static int bytes(unsigned char *, int) { return 0; }
    static int status() { return 0; }
};

TEST_F(GostKeys, FailingRandomSourceStopsGenerationAndSigning)
{
    // This key is generated before the random source is replaced, so that signing can fail on its
    // own.
    const KeyPtr key = generate(KVT_NID_GOST2012_256, "A");
    ASSERT_TRUE(key);
    // Uses OpenSSL's RAND_METHOD field order (seed, bytes, cleanup, add, pseudorand, status), so
    // both byte functions fail.
    static const RAND_METHOD failing = {nullptr, FailingRand::bytes, nullptr,
                                        nullptr, FailingRand::bytes, FailingRand::status};
    ASSERT_EQ(1, RAND_set_rand_method(&failing));
    testing::internal::CaptureStderr();
    const KeyPtr none = generate(KVT_NID_GOST2012_512, "A");
    const Bytes sig = sign(key.get(), md_of(KVT_NID_GOST2012_256), Bytes{1});
    // Stderr is collected and the default source restored before any check. A failing expectation
    // then cannot leave later tests without randomness.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(1, kvt_rand_set_default());
    EXPECT_FALSE(none);
    EXPECT_TRUE(sig.empty());
    EXPECT_NE(std::string::npos, err.find("GOSTR3410_2012_512_GenerateKeyPair failed"));
    EXPECT_NE(std::string::npos, err.find("GOSTR3410_2012_256_Sign failed"));
    // Clears the errors that the failed generation and signing queued.
    ERR_clear_error();
}

} // namespace
