// Hashes, signatures and key blobs of the provider layer: every hash id against the library (the
// GOST ones also against the published vectors); signatures over every key type in CryptoAPI's
// byte order against EVP and the command line with the engine module; the PUBLICKEYBLOB layout;
// SIMPLEBLOB transport both ways against the engine; the errors of these functions.
#include <gtest/gtest.h>

#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/dsa.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "capi_test_util.h"
#include "engines/gost/kvt_ber.h"
#include "engines/gost/kvt_gost28147.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "vector_file.h"

namespace
{

using Bytes = std::vector<unsigned char>;

// Takes its argument by value, so the caller's vector is untouched. Reversing the whole buffer
// turns a CryptoAPI little-endian signature or RSA block into the library's big-endian order, and
// back again.
Bytes reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

using Prov = capi::ProvOwner;
using Hash = capi::HashOwner;
using Key = capi::KeyOwner;

// Uses the two-call pattern: a null buffer first, to learn the length, then the read. Either
// failure gives an empty vector, so a comparison against an expected digest then fails rather than
// crashing.
Bytes hash_value(HCRYPTHASH h)
{
    DWORD len = 0;
    if (!CryptGetHashParam(h, HP_HASHVAL, nullptr, &len, 0)) {
        return {};
    }
    Bytes v(len);
    if (!CryptGetHashParam(h, HP_HASHVAL, v.data(), &len, 0)) {
        return {};
    }
    return v;
}

// The output buffer starts at EVP_MAX_MD_SIZE and is cut to the length EVP_Digest reports, such as
// 32 for SHA-256 or 64 for the 512-bit GOST digest.
Bytes evp_digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

// Every hash id is checked against the library's digest of the same 1000 bytes. The provider must
// give the same value after uneven updates, after a duplicate taken part-way, and through the
// length rules of HP_HASHVAL.
TEST(WincryptHash, EveryIdAgainstTheLibrarySplitAndDuplicated)
{
    test_pki::init();
    Prov prov;
    // A verify-only context needs no container, so hashing can run without any keys or PIN.
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, nullptr, nullptr, PROV_VELUMARK_GOST, CRYPT_VERIFYCONTEXT));
    // Pairs each CryptoAPI id with the EVP digest it must equal. A GOST digest looked up by nid is
    // null when the engine is not loaded, which the ASSERT_NE below catches.
    struct Case {
        ALG_ID id;
        const EVP_MD *md;
    } cases[] = {
        {CALG_GR3411, EVP_get_digestbynid(KVT_NID_MD_GOST94)},
        {CALG_GR3411_2012_256, EVP_get_digestbynid(KVT_NID_MD_GOST12_256)},
        {CALG_GR3411_2012_512, EVP_get_digestbynid(KVT_NID_MD_GOST12_512)},
        {CALG_SHA1, EVP_sha1()},
        {CALG_MD5, EVP_md5()},
        {CALG_SHA_256, EVP_sha256()},
        {CALG_SHA_384, EVP_sha384()},
        {CALG_SHA_512, EVP_sha512()},
    };
    Bytes data(1000);
    // The data is a fixed, non-constant pattern (3, 10, 17, …, wrapping mod 256), so any lost or
    // reordered byte changes the digest.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(c.md, nullptr);
        const Bytes want = evp_digest(c.md, data);
        Hash h;
        ASSERT_TRUE(CryptCreateHash(prov.prov, c.id, 0, 0, &h.hash));
        // Split updates, a duplicate taken half-way that finishes on its own.
        ASSERT_TRUE(CryptHashData(h.hash, data.data(), 1, 0));
        ASSERT_TRUE(CryptHashData(h.hash, data.data() + 1, 0, 0));
        ASSERT_TRUE(CryptHashData(h.hash, data.data() + 1, 499, 0));
        Hash dup;
        // The duplicate must carry the 500 bytes already absorbed. Each handle then takes the
        // remaining 500 on its own, and both must reach the full-data digest.
        ASSERT_TRUE(CryptDuplicateHash(h.hash, nullptr, 0, &dup.hash));
        ASSERT_TRUE(CryptHashData(h.hash, data.data() + 500, 500, 0));
        ASSERT_TRUE(CryptHashData(dup.hash, data.data() + 500, 500, 0));
        DWORD size = 0;
        DWORD size_len = sizeof(size);
        // HP_HASHSIZE is read into a DWORD, so the length passed in and out is sizeof(DWORD).
        ASSERT_TRUE(CryptGetHashParam(h.hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &size_len, 0));
        EXPECT_EQ(size, want.size());
        // HP_HASHVAL reads exactly the hash size; a short buffer fails and writes nothing.
        Bytes small(want.size() - 1, 0xEE);
        DWORD small_len = static_cast<DWORD>(small.size());
        EXPECT_FALSE(CryptGetHashParam(h.hash, HP_HASHVAL, small.data(), &small_len, 0));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        // On ERROR_MORE_DATA the length is updated to the needed size, for example 32 for a
        // 256-bit digest.
        EXPECT_EQ(small_len, want.size());
        EXPECT_EQ(small, Bytes(want.size() - 1, 0xEE));
        // An oversized buffer succeeds, and the length comes back shrunk to the real digest size.
        // Only that prefix is compared.
        Bytes big(want.size() + 8, 0xEE);
        DWORD big_len = static_cast<DWORD>(big.size());
        ASSERT_TRUE(CryptGetHashParam(h.hash, HP_HASHVAL, big.data(), &big_len, 0));
        EXPECT_EQ(big_len, want.size());
        EXPECT_EQ(Bytes(big.begin(), big.begin() + big_len), want);
        EXPECT_EQ(hash_value(dup.hash), want);
        // A finished hash takes no more data.
        EXPECT_FALSE(CryptHashData(h.hash, data.data(), 1, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    }
    Hash bad;
    // This id is not one the provider accepts, and creation must fail with NTE_BAD_ALGID.
    EXPECT_FALSE(CryptCreateHash(prov.prov, 0x8000, 0, 0, &bad.hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

// Checks the three GOST hash ids against the published test vectors, read from files and named by
// the container-less provider A.
TEST(WincryptHash, GostIdsAgainstPublishedVectors)
{
    test_pki::init();
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, nullptr, VELUMARK_GOST_PROV_A, PROV_VELUMARK_GOST,
                                     CRYPT_VERIFYCONTEXT));
    struct File {
        const char *name;
        const char *field;
        ALG_ID id;
    } files[] = {
        {"streebog.txt", "digest_256", CALG_GR3411_2012_256},
        {"streebog.txt", "digest_512", CALG_GR3411_2012_512},
        {"gost94.txt", "digest_cryptopro", CALG_GR3411},
    };
    for (const File &f : files) {
        // Keeps only the cases that carry both a message and the field under test.
        // ASSERT_FALSE(cases.empty()) catches a missing file or a misspelt field.
        const auto cases = vtest::cases_with(vtest::load_vectors(f.name), {"msg", f.field});
        ASSERT_FALSE(cases.empty());
        for (const vtest::Case &c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + f.field + " case " + std::to_string(c.number));
            const Bytes msg = c.bytes("msg");
            Hash h;
            ASSERT_TRUE(CryptCreateHash(prov.prov, f.id, 0, 0, &h.hash));
            ASSERT_TRUE(CryptHashData(h.hash, msg.data(), static_cast<DWORD>(msg.size()), 0));
            // The empty message has two values in circulation; the core gives the one usually quoted.
            const std::string alt = std::string(f.field) + "_alt";
            EXPECT_EQ(vtest::to_hex(hash_value(h.hash)), c.hex(c.has(alt) ? alt : f.field));
        }
    }
}

// ---- Signatures -----------------------------------------------------------------------------

struct SignCase {
    // Each row names a key type and parameter set for test_pki, the hash id to sign with, and the
    // provider type whose container holds the key. GOST keys go to the GOST provider; RSA and DSA
    // go to PROV_RSA_AES.
    const char *what;
    std::string type;
    std::string paramset;
    ALG_ID hash;
    DWORD prov_type;
};

// The hash of each GOST row has the same digest size as its key. GostHashMustBeTheKeysDigestSize
// shows that a mismatch is refused.
const SignCase sign_cases[] = {
    {"2001 A", "gost2001", "A", CALG_GR3411, PROV_VELUMARK_GOST},
    {"2001 XB", "gost2001", "XB", CALG_GR3411, PROV_VELUMARK_GOST},
    {"2012-256 A", "gost2012_256", "A", CALG_GR3411_2012_256, PROV_VELUMARK_GOST},
    {"2012-256 B", "gost2012_256", "B", CALG_GR3411_2012_256, PROV_VELUMARK_GOST},
    {"2012-512 A", "gost2012_512", "A", CALG_GR3411_2012_512, PROV_VELUMARK_GOST},
    {"2012-512 B", "gost2012_512", "B", CALG_GR3411_2012_512, PROV_VELUMARK_GOST},
    {"RSA", "rsa", "", CALG_SHA_256, PROV_RSA_AES},
    {"DSA", "dsa", "", CALG_SHA1, PROV_RSA_AES},
};

// RSA is made through test_pki with 2048-bit generation. DSA is generated here in two steps, first
// parameters and then a key. Every other type is passed straight to test_pki::make_key.
test_pki::KeyPtr make_key(const SignCase &c)
{
    test_pki::KeySpec spec{c.type, c.paramset, {}};
    if (c.type == "rsa") {
        spec.controls = {{"rsa_keygen_bits", "2048"}};
    }
    if (c.type == "dsa") {
        // CryptoAPI's DSA signatures carry 20-byte halves: a 160-bit subgroup.
        kvt_ptr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
        EVP_PKEY *params = nullptr;
        if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) <= 0 ||
            EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) <= 0 ||
            EVP_PKEY_paramgen(pctx.get(), &params) != 1) {
            return nullptr;
        }
        // The parameter object is released on return. Only the key made from it is handed to the
        // caller.
        kvt_ptr<EVP_PKEY> owner(params);
        kvt_ptr<EVP_PKEY_CTX> kctx(EVP_PKEY_CTX_new(params, nullptr));
        EVP_PKEY *key = nullptr;
        if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &key) != 1) {
            return nullptr;
        }
        return test_pki::KeyPtr(key);
    }
    return test_pki::make_key(spec);
}

// The fallback to SHA-256 covers CALG_SHA_256, the one other hash id in sign_cases.
const EVP_MD *md_of(ALG_ID id)
{
    switch (id) {
    case CALG_GR3411:
        return EVP_get_digestbynid(KVT_NID_MD_GOST94);
    case CALG_GR3411_2012_256:
        return EVP_get_digestbynid(KVT_NID_MD_GOST12_256);
    case CALG_GR3411_2012_512:
        return EVP_get_digestbynid(KVT_NID_MD_GOST12_512);
    case CALG_SHA1:
        return EVP_sha1();
    default:
        return EVP_sha256();
    }
}

// An EVP signature of digest in the library's form (DER for DSA).
Bytes evp_sign(EVP_PKEY *key, const EVP_MD *md, const Bytes &digest)
{
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    EXPECT_TRUE(ctx && EVP_PKEY_sign_init(ctx.get()) == 1);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA) {
        EXPECT_GT(EVP_PKEY_CTX_set_signature_md(ctx.get(), md), 0);
    }
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    return sig;
}

bool evp_verify(EVP_PKEY *key, const EVP_MD *md, const Bytes &digest, const Bytes &sig)
{
    // Returns false on any setup failure as well as on a bad signature. A single EXPECT_TRUE or
    // EXPECT_FALSE in the caller then covers both.
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
        return false;
    }
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA) {
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
    }
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// DSA: CryptoAPI's r || s little-endian halves <-> the library's DER.
Bytes dsa_capi_to_der(const Bytes &capi)
{
    kvt_ptr<DSA_SIG> s(DSA_SIG_new());
    DSA_SIG_set0(s.get(), BN_lebin2bn(capi.data(), 20, nullptr), BN_lebin2bn(capi.data() + 20, 20, nullptr));
    unsigned char *der = nullptr;
    const int n = i2d_DSA_SIG(s.get(), &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// This is the reverse of dsa_capi_to_der. Each half is padded to 20 bytes little-endian, so a
// small r or s still fills its slot and the result is always 40 bytes.
Bytes dsa_der_to_capi(const Bytes &der)
{
    const unsigned char *p = der.data();
    kvt_ptr<DSA_SIG> s(d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    const BIGNUM *r = nullptr;
    const BIGNUM *sv = nullptr;
    DSA_SIG_get0(s.get(), &r, &sv);
    Bytes out(40);
    BN_bn2lebinpad(r, out.data(), 20);
    BN_bn2lebinpad(sv, out.data() + 20, 20);
    return out;
}

// The memory BIO's data is not NUL-terminated, so the string is built from the length
// BIO_get_mem_data reports.
std::string pem_public(EVP_PKEY *k)
{
    kvt_ptr<BIO> b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(b.get(), k);
    char *data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// gtest builds a fresh root_ before each WincryptSign test and destroys it afterwards.
class WincryptSign : public ::testing::Test
{
  protected:
    capi_test::ScopedRoot root_;
};

// For every key type, signs a digest through the provider and checks the result three ways:
// against EVP, against EVP's own signature verified through the provider, and, except for DSA,
// against the openssl command line with the GOST engine.
TEST_F(WincryptSign, EveryKeyTypeBothWaysAgainstTheLibraryAndTheCommandLine)
{
    test_pki::init();
    vtest::TempDir tmp;
    // The environment points the command line at the engine module inside the temporary directory.
    const std::vector<std::string> env = vtest::openssl_engine_env(tmp.path(), KVT_GOST_ENGINE_MODULE);
    const char pin[] = "1234";
    int index = 0;
    for (const SignCase &c : sign_cases) {
        SCOPED_TRACE(c.what);
        test_pki::KeyPtr key = make_key(c);
        ASSERT_TRUE(key);
        // The index gives each case its own container, sign-0 to sign-7. Creating a container
        // under a name that already exists fails with NTE_EXISTS.
        const std::string name = "sign-" + std::to_string(index++);
        ASSERT_EQ(capi_create_container(name.c_str(), c.prov_type, key.get(), AT_SIGNATURE, pin, 4),
                  ERROR_SUCCESS);
        Prov prov;
        ASSERT_TRUE(CryptAcquireContextA(&prov.prov, name.c_str(), nullptr, c.prov_type, CRYPT_SILENT));
        // The handle is silent, so the PIN must be set before the private key can be used for
        // signing.
        ASSERT_TRUE(CryptSetProvParam(prov.prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(pin), 0));

        const EVP_MD *md = md_of(c.hash);
        Bytes data(300, 0x5A);
        const Bytes digest = evp_digest(md, data);
        Hash h;
        ASSERT_TRUE(CryptCreateHash(prov.prov, c.hash, 0, 0, &h.hash));
        // Setting HP_HASHVAL installs the EVP digest directly. The provider then signs exactly the
        // bytes EVP will verify, with no data hashed.
        ASSERT_TRUE(CryptSetHashParam(h.hash, HP_HASHVAL, digest.data(), 0));
        DWORD sig_len = 0;
        // First call asks for the size and the second fills the buffer. The resize keeps only the
        // length returned by the second call.
        ASSERT_TRUE(CryptSignHashA(h.hash, AT_SIGNATURE, nullptr, 0, nullptr, &sig_len));
        Bytes sig(sig_len);
        ASSERT_TRUE(CryptSignHashA(h.hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sig_len));
        sig.resize(sig_len);

        // CryptoAPI's order turned into the library's form verifies with EVP.
        const bool dsa = c.type == "dsa";
        // DSA needs its two 20-byte halves turned into DER. Every other type is converted by
        // reversing the whole signature.
        const Bytes lib_sig = dsa ? dsa_capi_to_der(sig) : reversed(sig);
        EXPECT_TRUE(evp_verify(key.get(), md, digest, lib_sig));
        // An EVP signature in CryptoAPI's order verifies through the provider's public key.
        const Bytes evp_sig = evp_sign(key.get(), md, digest);
        const Bytes capi_sig = dsa ? dsa_der_to_capi(evp_sig) : reversed(evp_sig);
        Key user;
        ASSERT_TRUE(CryptGetUserKey(prov.prov, AT_SIGNATURE, &user.key));
        Hash vh;
        ASSERT_TRUE(CryptCreateHash(prov.prov, c.hash, 0, 0, &vh.hash));
        // This hash is computed by the provider from the raw data, not set from the EVP digest.
        // Verifying with it also checks that the provider's own hashing matches EVP's.
        ASSERT_TRUE(CryptHashData(vh.hash, data.data(), static_cast<DWORD>(data.size()), 0));
        EXPECT_TRUE(CryptVerifySignatureA(vh.hash, capi_sig.data(), static_cast<DWORD>(capi_sig.size()),
                                          user.key, nullptr, 0));
        EXPECT_TRUE(
            CryptVerifySignatureA(vh.hash, sig.data(), static_cast<DWORD>(sig.size()), user.key, nullptr, 0));
        Bytes bad = capi_sig;
        // One bit flipped in the middle byte lies inside the signature for every key type.
        // Verification must fail with NTE_BAD_SIGNATURE rather than some other error.
        bad[bad.size() / 2] ^= 1;
        EXPECT_FALSE(
            CryptVerifySignatureA(vh.hash, bad.data(), static_cast<DWORD>(bad.size()), user.key, nullptr, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);

        // The command line with the engine module checks the provider's signature.
        if (!dsa) {
            ASSERT_TRUE(vtest::write_file(tmp.file("pub.pem"), pem_public(key.get())));
            ASSERT_TRUE(vtest::write_file(tmp.file("digest"), std::string(digest.begin(), digest.end())));
            ASSERT_TRUE(vtest::write_file(tmp.file("sig"), std::string(lib_sig.begin(), lib_sig.end())));
            std::vector<std::string> args = {"pkeyutl",          "-verify",           "-pubin",
                                             "-inkey",           tmp.file("pub.pem"), "-in",
                                             tmp.file("digest"), "-sigfile",          tmp.file("sig")};
            if (c.type == "rsa") {
                // The digest file holds a bare hash, so pkeyutl needs to be told the digest for
                // RSA to build the same PKCS#1 encoding the provider signed.
                args.insert(args.end(), {"-pkeyopt", "digest:sha256"});
            }
            const vtest::RunResult r = vtest::run_openssl(OPENSSL_PROGRAM, env, args);
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            // Both the exit code and the success text are checked, and the tool's output is
            // attached on failure.
            EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out << r.err;
        }
    }
}

// A 512-bit GOST key asked to sign a 256-bit GOST hash must fail with NTE_BAD_ALGID. The 128-byte
// buffer is big enough for a 512-bit signature, so the failure is not a length error.
TEST_F(WincryptSign, GostHashMustBeTheKeysDigestSize)
{
    test_pki::init();
    test_pki::KeyPtr key = test_pki::make_key({"gost2012_512", "A", {}});
    ASSERT_EQ(capi_create_container("k512", PROV_VELUMARK_GOST, key.get(), AT_SIGNATURE, "0", 1),
              ERROR_SUCCESS);
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, "k512", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT));
    ASSERT_TRUE(CryptSetProvParam(prov.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("0"), 0));
    Hash h;
    ASSERT_TRUE(CryptCreateHash(prov.prov, CALG_GR3411_2012_256, 0, 0, &h.hash));
    DWORD len = 128;
    Bytes sig(len);
    EXPECT_FALSE(CryptSignHashA(h.hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

// ---- Key blobs ------------------------------------------------------------------------------

TEST_F(WincryptSign, PublicKeyBlobLayoutOfA2012_256Key)
{
    // Exports the public key of a 2012-256 key and checks the blob byte by byte. It then checks
    // that re-import accepts only the exact, on-curve blob.
    test_pki::init();
    test_pki::KeyPtr key = test_pki::make_key({"gost2012_256", "A", {}});
    ASSERT_EQ(capi_create_container("blob", PROV_VELUMARK_GOST, key.get(), AT_KEYEXCHANGE, "p", 1),
              ERROR_SUCCESS);
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, "blob", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT));
    Key user;
    ASSERT_TRUE(CryptGetUserKey(prov.prov, AT_KEYEXCHANGE, &user.key));
    DWORD len = 0;
    // The two-call export: a size query, then the export into a buffer of that size.
    ASSERT_TRUE(CryptExportKey(user.key, 0, PUBLICKEYBLOB, 0, nullptr, &len));
    Bytes blob(len);
    ASSERT_TRUE(CryptExportKey(user.key, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    // The expected fixed 16 bytes at the start of a PUBLICKEYBLOB for this key type.
    const Bytes header = {0x06, 0x20, 0x00, 0x00, 0x49, 0x2E, 0x00, 0x00,
                          0x4D, 0x41, 0x47, 0x31, 0x00, 0x02, 0x00, 0x00};
    ASSERT_GT(blob.size(), 16u + 64u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 16), header);
    // 16 + n + 64: n is the DER SEQUENCE of the parameters.
    EXPECT_EQ(blob[16], 0x30);
    // blob[17] is the length byte of the parameters SEQUENCE. If it is 0x13, the blob must be 16 +
    // 2 + 19 + 64 = 101 bytes.
    EXPECT_EQ(blob.size(), 16u + 2u + blob[17] + 64u);
    // The point is the certificate form's x || y.
    X509_PUBKEY *xpk = nullptr;
    // X509_PUBKEY_set encodes the key in its certificate form. Its 66 bytes are a two-byte header
    // followed by the 64 point bytes, and those 64 must equal the blob's tail.
    ASSERT_EQ(X509_PUBKEY_set(&xpk, key.get()), 1);
    const unsigned char *bits = nullptr;
    int bits_len = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, xpk);
    ASSERT_EQ(bits_len, 66);
    EXPECT_EQ(Bytes(blob.end() - 64, blob.end()), Bytes(bits + 2, bits + 66));
    X509_PUBKEY_free(xpk);

    // The blob imports again as a public key that verifies; a point off the curve does not import.
    Key pub;
    ASSERT_TRUE(CryptImportKey(prov.prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &pub.key));
    Bytes off = blob;
    // Flipping the low bit of the last byte moves the point off the curve. Import must fail with
    // NTE_BAD_PUBLIC_KEY rather than NTE_BAD_DATA.
    off.back() ^= 1;
    Key bad;
    EXPECT_FALSE(CryptImportKey(prov.prov, off.data(), static_cast<DWORD>(off.size()), 0, 0, &bad.key));
    EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
    // Cut or lengthened blobs are refused.
    for (const size_t n : {size_t{8}, size_t{16}, blob.size() - 1, blob.size() + 1}) {
        Bytes cut = blob;
        cut.resize(n, 0);
        EXPECT_FALSE(CryptImportKey(prov.prov, cut.data(), static_cast<DWORD>(cut.size()), 0, 0, &bad.key))
            << n;
        EXPECT_EQ(GetLastError(), NTE_BAD_DATA) << n;
    }
}

// The engine's GOST key transport of cek for recipient, with sender's key agreeing (no ephemeral
// key), and its parts.
Bytes engine_wrap(EVP_PKEY *recipient, EVP_PKEY *sender, const unsigned char *cek, const unsigned char ukm[8])
{
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(recipient, nullptr));
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_GT(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, const_cast<unsigned char *>(ukm)),
              0);
    EXPECT_GT(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, KVT_CTRL_SET_KEY, KVT_NID_GOST89_PARAM_Z, nullptr), 0);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), sender), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek, 32), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek, 32), 1);
    out.resize(len);
    return out;
}

// The output starts at 32 bytes, the CEK size. A failed decrypt returns an empty vector, which
// then differs from the expected CEK.
Bytes engine_unwrap(EVP_PKEY *recipient, EVP_PKEY *sender, const Bytes &transport)
{
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(recipient, nullptr));
    Bytes out(32);
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), sender), 1);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, transport.data(), transport.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// The encrypted key and MAC of the engine's KeyTransport.
struct TransportParts {
    Bytes enc;
    Bytes mac;
};

// Both parts stay empty when the DER does not decode, and the caller's size asserts then fail.
TransportParts parts_of(const Bytes &der)
{
    KVT_KEY_TRANSPORT_PARTS kt{};
    TransportParts out;
    if (ber_decode_GostR3410_KeyTransport(der.data(), der.size(), &kt) == 1) {
        out.enc.assign(kt.encrypted_key, kt.encrypted_key + kt.encrypted_key_len);
        out.mac.assign(kt.mac, kt.mac + kt.mac_len);
    }
    return out;
}

// Failures are recorded with EXPECT and not returned. A failed export gives a blob whose content
// the caller's comparison then rejects.
Bytes export_public_blob(HCRYPTKEY k)
{
    DWORD len = 0;
    EXPECT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &len));
    Bytes blob(len);
    EXPECT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    return blob;
}

// For each GOST key type, a CEK wrapped by the engine from peer to own is imported as a
// SIMPLEBLOB. The imported key is then exported to a third key, and the engine must produce the
// same encrypted key and MAC and unwrap the same CEK.
TEST_F(WincryptSign, SimpleBlobTransportBothWaysAgainstTheEngine)
{
    test_pki::init();
    for (const char *type : {"gost2001", "gost2012_256", "gost2012_512"}) {
        SCOPED_TRACE(type);
        test_pki::KeyPtr own = test_pki::make_key({type, "A", {}});
        test_pki::KeyPtr peer = test_pki::make_key({type, "A", {}});
        const std::string name = std::string("tr-") + type;
        ASSERT_EQ(
            capi_create_container(name.c_str(), PROV_VELUMARK_GOST, own.get(), AT_KEYEXCHANGE, "pin", 3),
            ERROR_SUCCESS);
        Prov prov;
        ASSERT_TRUE(
            CryptAcquireContextA(&prov.prov, name.c_str(), nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT));
        ASSERT_TRUE(
            CryptSetProvParam(prov.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("pin"), 0));
        Key user;
        // The user key is the private half used for the agreement in both the import and the
        // export below.
        ASSERT_TRUE(CryptGetUserKey(prov.prov, AT_KEYEXCHANGE, &user.key));

        // The peer's public key as PUBLICKEYBLOB, imported with the user key: the agreement key.
        ASSERT_EQ(capi_create_container((name + "-peer").c_str(), PROV_VELUMARK_GOST, peer.get(),
                                        AT_KEYEXCHANGE, "x", 1),
                  ERROR_SUCCESS);
        Prov peer_prov;
        ASSERT_TRUE(CryptAcquireContextA(&peer_prov.prov, (name + "-peer").c_str(), nullptr,
                                         PROV_VELUMARK_GOST, CRYPT_SILENT));
        Key peer_user;
        ASSERT_TRUE(CryptGetUserKey(peer_prov.prov, AT_KEYEXCHANGE, &peer_user.key));
        const Bytes peer_blob = export_public_blob(peer_user.key);
        Key agree;
        // A public-key blob imported with user.key as the key argument becomes an agreement key
        // between own and peer, not a plain public key.
        ASSERT_TRUE(CryptImportKey(prov.prov, peer_blob.data(), static_cast<DWORD>(peer_blob.size()),
                                   user.key, 0, &agree.key));
        const ALG_ID pro_export = CALG_PRO_EXPORT;
        // KP_ALGID switches the agreement key to CALG_PRO_EXPORT. This is the algorithm under
        // which the SIMPLEBLOB's encrypted key and MAC are read.
        ASSERT_TRUE(CryptSetKeyParam(agree.key, KP_ALGID, reinterpret_cast<const BYTE *>(&pro_export), 0));

        // A CEK wrapped by the engine (peer to own), as SIMPLEBLOB, imports.
        unsigned char cek[32];
        unsigned char ukm[8];
        RAND_bytes(cek, sizeof(cek));
        RAND_bytes(ukm, sizeof(ukm));
        // own is the recipient and peer the sender. The provider, holding own's private key and
        // peer's public key, can derive the same key-encryption key.
        const Bytes kt = engine_wrap(own.get(), peer.get(), cek, ukm);
        const Bytes enc = parts_of(kt).enc;
        const Bytes mac = parts_of(kt).mac;
        ASSERT_EQ(enc.size(), 32u);
        ASSERT_EQ(mac.size(), 4u);
        // A fixed 16-byte header. The provider's export below must reproduce these same 16 bytes.
        Bytes blob = {0x01, 0x20, 0x00, 0x00, 0x1E, 0x66, 0x00, 0x00,
                      0xFD, 0x51, 0x4A, 0x37, 0x1E, 0x66, 0x00, 0x00};
        // The layout is header (16), UKM (8), encrypted key (32), MAC (4), then the 13-byte oid_z:
        // 73 bytes in total. This is the size the export below must have.
        blob.insert(blob.end(), ukm, ukm + 8);
        blob.insert(blob.end(), enc.begin(), enc.end());
        blob.insert(blob.end(), mac.begin(), mac.end());
        const Bytes oid_z = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
        blob.insert(blob.end(), oid_z.begin(), oid_z.end());
        Key session;
        ASSERT_TRUE(CryptImportKey(prov.prov, blob.data(), static_cast<DWORD>(blob.size()), agree.key,
                                   CRYPT_EXPORTABLE, &session.key));
        // A changed MAC is refused.
        Bytes bad_mac = blob;
        // Byte 57 is the second of the four MAC bytes, which sit at offsets 56 to 59.
        bad_mac[57] ^= 0x40;
        Key refused;
        EXPECT_FALSE(CryptImportKey(prov.prov, bad_mac.data(), static_cast<DWORD>(bad_mac.size()), agree.key,
                                    0, &refused.key));
        EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

        // Exported to a fresh software key (UKM from KP_IV), the engine unwraps the same CEK.
        test_pki::KeyPtr fresh = test_pki::make_key({type, "A", {}});
        ASSERT_EQ(capi_create_container((name + "-fresh").c_str(), PROV_VELUMARK_GOST, fresh.get(),
                                        AT_KEYEXCHANGE, "x", 1),
                  ERROR_SUCCESS);
        Prov fresh_prov;
        ASSERT_TRUE(CryptAcquireContextA(&fresh_prov.prov, (name + "-fresh").c_str(), nullptr,
                                         PROV_VELUMARK_GOST, CRYPT_SILENT));
        Key fresh_user;
        ASSERT_TRUE(CryptGetUserKey(fresh_prov.prov, AT_KEYEXCHANGE, &fresh_user.key));
        const Bytes fresh_blob = export_public_blob(fresh_user.key);
        Key export_key;
        ASSERT_TRUE(CryptImportKey(prov.prov, fresh_blob.data(), static_cast<DWORD>(fresh_blob.size()),
                                   user.key, 0, &export_key.key));
        unsigned char ukm2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // KP_IV on the export key supplies the UKM. The export must copy it into bytes 16 to 23 of
        // the blob.
        ASSERT_TRUE(CryptSetKeyParam(export_key.key, KP_IV, ukm2, 0));
        DWORD len = 0;
        ASSERT_TRUE(CryptExportKey(session.key, export_key.key, SIMPLEBLOB, 0, nullptr, &len));
        Bytes out(len);
        ASSERT_TRUE(CryptExportKey(session.key, export_key.key, SIMPLEBLOB, 0, out.data(), &len));
        ASSERT_EQ(out.size(), 73u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(blob.begin(), blob.begin() + 16));
        EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 24), Bytes(ukm2, ukm2 + 8));
        EXPECT_EQ(Bytes(out.end() - 13, out.end()), oid_z);
        // The blob's fields as the engine's KeyTransport (no ephemeral key): the fresh key opens it.
        const Bytes kt2 = engine_wrap(fresh.get(), own.get(), cek, ukm2);
        EXPECT_EQ(parts_of(kt2).enc, Bytes(out.begin() + 24, out.begin() + 56));
        EXPECT_EQ(parts_of(kt2).mac, Bytes(out.begin() + 56, out.begin() + 60));
        EXPECT_EQ(engine_unwrap(fresh.get(), own.get(), kt2), Bytes(cek, cek + 32));
    }
}

// Covers container creation errors, PIN handling on a silent handle, provider parameters and the
// provider enumeration order.
TEST_F(WincryptSign, ContainersAndPins)
{
    test_pki::init();
    test_pki::KeyPtr key = test_pki::make_key({"gost2012_256", "A", {}});
    ASSERT_EQ(capi_create_container("pins", PROV_VELUMARK_GOST, key.get(), AT_KEYEXCHANGE, "right", 5),
              ERROR_SUCCESS);
    // A second create under the same name fails with NTE_EXISTS, whatever PIN is passed.
    EXPECT_EQ(capi_create_container("pins", PROV_VELUMARK_GOST, key.get(), AT_KEYEXCHANGE, "x", 1),
              NTE_EXISTS);
    // A name containing "/" is refused with NTE_BAD_KEYSET_PARAM; "../x" is refused the same way
    // in WideNamesAndProviderErrors.
    EXPECT_EQ(capi_create_container("a/b", PROV_VELUMARK_GOST, key.get(), AT_KEYEXCHANGE, "x", 1),
              NTE_BAD_KEYSET_PARAM);

    Prov missing;
    EXPECT_FALSE(CryptAcquireContextA(&missing.prov, "nope", nullptr, PROV_VELUMARK_GOST, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);

    // Wrong PIN; a silent handle without PIN; the right PIN.
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, "pins", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT));
    EXPECT_FALSE(CryptSetProvParam(prov.prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("wrong"), 0));
    // A wrong PIN gives the smart-card wrong-CHV code, and the handle stays without a PIN.
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    Hash h;
    ASSERT_TRUE(CryptCreateHash(prov.prov, CALG_GR3411_2012_256, 0, 0, &h.hash));
    DWORD len = 64;
    Bytes sig(len);
    EXPECT_FALSE(CryptSignHashA(h.hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &len));
    // On a silent handle with no accepted PIN, signing fails with NTE_SILENT_CONTEXT instead of
    // prompting.
    EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
    ASSERT_TRUE(CryptSetProvParam(prov.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("right"), 0));
    // The hash had no data added, yet it still signs once the PIN is set.
    EXPECT_TRUE(CryptSignHashA(h.hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &len));

    // Provider parameters.
    char name[128];
    DWORD name_len = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(prov.prov, PP_CONTAINER, reinterpret_cast<BYTE *>(name), &name_len, 0));
    EXPECT_STREQ(name, "pins");
    // name_len is reset because the previous call overwrote it with the length it returned.
    name_len = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(prov.prov, PP_CIPHEROID, reinterpret_cast<BYTE *>(name), &name_len, 0));
    EXPECT_STREQ(name, "1.2.643.7.1.2.5.1.1");
    std::vector<ALG_ID> algs;
    PROV_ENUMALGS e;
    DWORD e_len = sizeof(e);
    // CRYPT_FIRST is passed only on the first call; later calls pass 0 to continue. e_len is reset
    // each round because every call writes back the size it used. The loop ends when the call
    // fails, and that failure must be ERROR_NO_MORE_ITEMS.
    for (DWORD flags = CRYPT_FIRST;
         CryptGetProvParam(prov.prov, PP_ENUMALGS, reinterpret_cast<BYTE *>(&e), &e_len, flags); flags = 0) {
        algs.push_back(e.aiAlgid);
        e_len = sizeof(e);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    for (const ALG_ID want :
         {CALG_GR3411, CALG_GR3411_2012_256, CALG_GR3411_2012_512, CALG_SHA1, CALG_G28147}) {
        EXPECT_NE(std::find(algs.begin(), algs.end(), want), algs.end()) << want;
    }

    // Providers in order, "size, then data" for the name.
    DWORD type = 0;
    DWORD need = 0;
    ASSERT_TRUE(CryptEnumProvidersA(0, nullptr, 0, &type, nullptr, &need));
    // need counts the terminating NUL, so the string holds one trailing zero. EXPECT_STREQ
    // compares through c_str and stops there.
    std::string prov_name(need, '\0');
    ASSERT_TRUE(CryptEnumProvidersA(0, nullptr, 0, &type, &prov_name[0], &need));
    EXPECT_STREQ(prov_name.c_str(), VELUMARK_GOST_PROV_A);
    EXPECT_EQ(type, PROV_VELUMARK_GOST);
    // Index 1 is the RSA provider, and index 2 is past the end.
    ASSERT_TRUE(CryptEnumProvidersA(1, nullptr, 0, &type, nullptr, &need));
    EXPECT_EQ(type, PROV_RSA_AES);
    EXPECT_FALSE(CryptEnumProvidersA(2, nullptr, 0, &type, nullptr, &need));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

// The library produces a PKCS#1 v1.5 block in big-endian order. The provider must decrypt it only
// after the bytes are reversed into CryptoAPI's little-endian order.
TEST_F(WincryptSign, RsaDecryptOfALittleEndianBlock)
{
    test_pki::init();
    test_pki::KeyPtr key = test_pki::make_key({"rsa", "", {{"rsa_keygen_bits", "2048"}}});
    ASSERT_EQ(capi_create_container("rsa-x", PROV_RSA_AES, key.get(), AT_KEYEXCHANGE, "p", 1), ERROR_SUCCESS);
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, "rsa-x", MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_SILENT));
    ASSERT_TRUE(CryptSetProvParam(prov.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("p"), 0));
    Key user;
    ASSERT_TRUE(CryptGetUserKey(prov.prov, AT_KEYEXCHANGE, &user.key));
    const Bytes secret(32, 0x7C);
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, secret.data(), secret.size()), 1);
    Bytes block(len);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), block.data(), &len, secret.data(), secret.size()), 1);
    Bytes data = reversed(block);
    DWORD data_len = static_cast<DWORD>(data.size());
    // Final is TRUE, so padding is removed, and data_len shrinks to the 32 recovered bytes.
    ASSERT_TRUE(CryptDecrypt(user.key, 0, TRUE, 0, data.data(), &data_len));
    EXPECT_EQ(Bytes(data.begin(), data.begin() + data_len), secret);
    // The block in the library's order is not a PKCS#1 block here.
    data = block;
    data_len = static_cast<DWORD>(data.size());
    EXPECT_FALSE(CryptDecrypt(user.key, 0, TRUE, 0, data.data(), &data_len));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
}

// An RSA PUBLICKEYBLOB imports as the key it was exported from and exports to the same bytes; a
// modulus shorter than the blob's bit length (high zero bytes, all zero) is refused, as such a key
// would export to another blob.
TEST_F(WincryptSign, RsaPublicKeyBlobModulusMustHaveItsBitLength)
{
    // The 1024-bit key makes a 128-byte modulus, so the blob is 20 + 128 = 148 bytes.
    test_pki::init();
    test_pki::KeyPtr key = test_pki::make_key({"rsa", "", {{"rsa_keygen_bits", "1024"}}});
    ASSERT_EQ(capi_create_container("rsa-b", PROV_RSA_AES, key.get(), AT_KEYEXCHANGE, "p", 1), ERROR_SUCCESS);
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, "rsa-b", MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_SILENT));
    Key user;
    ASSERT_TRUE(CryptGetUserKey(prov.prov, AT_KEYEXCHANGE, &user.key));
    const Bytes blob = export_public_blob(user.key);
    ASSERT_EQ(blob.size(), 20u + 128u);
    struct Row {
        const char *name;
        size_t zeroed; // modulus bytes zeroed from the most significant end
        bool imports;
    };
    for (const Row row :
         {Row{"as exported", 0, true}, Row{"top byte zero", 1, false}, Row{"zero modulus", 128, false}}) {
        SCOPED_TRACE(row.name);
        Bytes b = blob;
        // The modulus is stored little-endian at the end of the blob. Zeroing the last zeroed
        // bytes therefore clears its most significant end: 1 byte for the second row, all 128 for
        // the third.
        std::fill(b.end() - static_cast<std::ptrdiff_t>(row.zeroed), b.end(), 0);
        Key pub;
        EXPECT_EQ(CryptImportKey(prov.prov, b.data(), static_cast<DWORD>(b.size()), 0, 0, &pub.key) != FALSE,
                  row.imports);
        if (row.imports) {
            // The unchanged blob must round-trip to identical bytes.
            EXPECT_EQ(export_public_blob(pub.key), b);
        } else {
            EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
        }
    }
}

// Checks certificate signatures: the CA key must verify both the user certificate and the
// self-signed CA certificate. A wrong key, an altered signature and input that is not a
// certificate are refused, each with its own error.
TEST(WincryptCertSignature, IssuerKeyVerifiesOthersDoNot)
{
    test_pki::init();
    const test_pki::Identity ca =
        test_pki::make_identity({"gost2012_512", "A", {}}, test_pki::ca_spec("/CN=Sig CA"), nullptr);
    const test_pki::Identity user =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Sig user"), &ca);
    const Bytes ca_der = capi_test::der_of(ca.cert.get());
    const Bytes user_der = capi_test::der_of(user.cert.get());
    capi::ContextOwner ca_ctx(
        CertCreateCertificateContext(X509_ASN_ENCODING, ca_der.data(), static_cast<DWORD>(ca_der.size())));
    capi::ContextOwner user_ctx(CertCreateCertificateContext(X509_ASN_ENCODING, user_der.data(),
                                                             static_cast<DWORD>(user_der.size())));
    ASSERT_TRUE(ca_ctx.context && user_ctx.context);
    // Both pointers refer into the contexts' decoded certificate info, so they stay valid only
    // while ca_ctx and user_ctx live.
    PCERT_PUBLIC_KEY_INFO issuer = &ca_ctx.context->pCertInfo->SubjectPublicKeyInfo;
    PCERT_PUBLIC_KEY_INFO own = &user_ctx.context->pCertInfo->SubjectPublicKeyInfo;
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, user_der.data(),
                                                static_cast<DWORD>(user_der.size()), issuer));
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, ca_der.data(),
                                                static_cast<DWORD>(ca_der.size()), issuer));
    // The user's own key did not sign its certificate, so verification fails with
    // NTE_BAD_SIGNATURE rather than a decoding error.
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, user_der.data(),
                                                 static_cast<DWORD>(user_der.size()), own));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    Bytes changed = user_der;
    changed[changed.size() - 5] ^= 0x01; // inside the signature value
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, changed.data(),
                                                 static_cast<DWORD>(changed.size()), issuer));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    // These three bytes cannot decode as a certificate, and the expected error is the ASN.1
    // bad-tag code.
    const Bytes garbage = {0x04, 0x01, 0x00};
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, garbage.data(),
                                                 static_cast<DWORD>(garbage.size()), issuer));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
}

TEST_F(WincryptSign, WideNamesAndProviderErrors)
{
    test_pki::init();
    test_pki::KeyPtr key = test_pki::make_key({"gost2001", "A", {}});
    // The container is made under a non-ASCII narrow name. The wide call below must open it by the
    // same name.
    ASSERT_EQ(capi_create_container("ключ", PROV_VELUMARK_GOST, key.get(), AT_KEYEXCHANGE, "p", 1),
              ERROR_SUCCESS);
    Prov wide;
    EXPECT_TRUE(
        CryptAcquireContextW(&wide.prov, L"ключ", VELUMARK_GOST_PROV_W, PROV_VELUMARK_GOST, CRYPT_SILENT));
    Prov bad;
    // Each failing call is paired with its own error: an unknown provider name, a known provider
    // name with another provider's type, an unknown provider type, and a name that leaves the
    // container directory.
    EXPECT_FALSE(CryptAcquireContextA(&bad.prov, "ключ", "No such provider", PROV_VELUMARK_GOST, 0));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
    EXPECT_FALSE(CryptAcquireContextA(&bad.prov, "ключ", VELUMARK_GOST_PROV_A, PROV_RSA_AES, 0));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NO_MATCH);
    EXPECT_FALSE(CryptAcquireContextA(&bad.prov, "ключ", nullptr, 999, 0));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
    EXPECT_FALSE(CryptAcquireContextA(&bad.prov, "../x", nullptr, PROV_VELUMARK_GOST, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET_PARAM);
}

// CRYPT_NEWKEYSET makes an empty container. A key can be generated in it only after a PIN is set,
// and another handle must then find that key with the same public half.
TEST_F(WincryptSign, NewKeySetGeneratesASealedKey)
{
    test_pki::init();
    Prov made;
    ASSERT_TRUE(CryptAcquireContextA(&made.prov, "fresh", nullptr, PROV_VELUMARK_GOST,
                                     CRYPT_NEWKEYSET | CRYPT_SILENT));
    Prov again;
    EXPECT_FALSE(CryptAcquireContextA(&again.prov, "fresh", nullptr, PROV_VELUMARK_GOST, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
    Key none;
    EXPECT_FALSE(CryptGetUserKey(made.prov, AT_SIGNATURE, &none.key));
    // The new container holds no key yet, so asking for the signature key fails with NTE_NO_KEY.
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    // Silent and without PIN: no key can be sealed.
    EXPECT_FALSE(CryptGenKey(made.prov, AT_SIGNATURE, 0, &none.key));
    EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
    ASSERT_TRUE(CryptSetProvParam(made.prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("new-pin"), 0));
    Key pair;
    // The key is generated by giving its algorithm id instead of AT_SIGNATURE. The later
    // CryptGetUserKey for AT_SIGNATURE on another handle shows it is stored as the signature key.
    ASSERT_TRUE(CryptGenKey(made.prov, CALG_GR3410_12_512, 0, &pair.key));
    ALG_ID alg = 0;
    DWORD alg_len = sizeof(alg);
    ASSERT_TRUE(CryptGetKeyParam(pair.key, KP_ALGID, reinterpret_cast<BYTE *>(&alg), &alg_len, 0));
    EXPECT_EQ(alg, CALG_GR3410_12_512);

    // Another handle opens it with the PIN and signs; the public key is the same.
    Prov other;
    ASSERT_TRUE(CryptAcquireContextA(&other.prov, "fresh", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT));
    ASSERT_TRUE(
        CryptSetProvParam(other.prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("new-pin"), 0));
    Key user;
    ASSERT_TRUE(CryptGetUserKey(other.prov, AT_SIGNATURE, &user.key));
    // Comparing exported public blobs shows that both handles see the same key pair.
    EXPECT_EQ(export_public_blob(user.key), export_public_blob(pair.key));
    Hash h;
    ASSERT_TRUE(CryptCreateHash(other.prov, CALG_GR3411_2012_512, 0, 0, &h.hash));
    ASSERT_TRUE(CryptHashData(h.hash, reinterpret_cast<const BYTE *>("abc"), 3, 0));
    Bytes sig(128);
    DWORD sig_len = 128;
    ASSERT_TRUE(CryptSignHashA(h.hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sig_len));
    // The signature from the second handle verifies with the key returned by CryptGenKey on the
    // first.
    EXPECT_TRUE(CryptVerifySignatureA(h.hash, sig.data(), sig_len, pair.key, nullptr, 0));

    // A session key: the provider's default parameter set, not exportable unless asked.
    Key session;
    // Flags 0 leaves out CRYPT_EXPORTABLE. The SIMPLEBLOB export below must therefore fail with
    // NTE_BAD_KEY_STATE, while the imported key that the transport test exports carried that flag.
    ASSERT_TRUE(CryptGenKey(other.prov, CALG_G28147, 0, &session.key));
    char oid[64];
    DWORD oid_len = sizeof(oid);
    ASSERT_TRUE(CryptGetKeyParam(session.key, KP_CIPHEROID, reinterpret_cast<BYTE *>(oid), &oid_len, 0));
    EXPECT_STREQ(oid, "1.2.643.7.1.2.5.1.1");
    const Bytes blob = export_public_blob(user.key);
    Key agree;
    // An agreement key is built from the user's own public blob, so the export has a valid key to
    // wrap with. Only the session key's state can cause the export to fail.
    ASSERT_TRUE(
        CryptImportKey(other.prov, blob.data(), static_cast<DWORD>(blob.size()), user.key, 0, &agree.key));
    DWORD len = 0;
    EXPECT_FALSE(CryptExportKey(session.key, agree.key, SIMPLEBLOB, 0, nullptr, &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
}

} // namespace
