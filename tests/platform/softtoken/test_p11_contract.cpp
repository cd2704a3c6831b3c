// The PKCS#11 contract the project's callers rely on, run against the soft token and against
// Debian's softhsm2: slots and padded texts, sessions, login, private objects hidden until login,
// searches, length queries and short buffers, sensitive values, RSA signing and decryption, and
// the calls after C_Finalize. Both modules are loaded by path and set up in a temporary folder.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kvt_init.h"
#include "p11_test_util.h"
#include "test_process.h"

namespace
{

using p11test::Attrs;
using p11test::Bytes;

// Written for the soft token's slot and given to softhsm2-util; every login in the suite uses it.
const char *const pin = "12345678";

struct RsaFree {
    void operator()(RSA *r) const { RSA_free(r); }
};

// One 2048-bit key for every case: generation is the slow part.
RSA *test_rsa()
{
    // Generated on the first call and kept for the process: the token objects are built from it
    // and RSA_verify and RSA_public_encrypt use it, so results made on the token check against the
    // same key.
    static std::unique_ptr<RSA, RsaFree> rsa = [] {
        std::unique_ptr<RSA, RsaFree> r(RSA_new());
        BIGNUM *e = BN_new();
        BN_set_word(e, RSA_F4);
        RSA_generate_key_ex(r.get(), 2048, e, nullptr);
        BN_free(e);
        return r;
    }();
    return rsa.get();
}

// Big-endian bytes of minimal length, the form of PKCS#11 big-integer attributes; a 2048-bit
// modulus gives 256 bytes.
Bytes bn(const BIGNUM *b)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// Ends in 0x01, so dropping the last byte, as SearchByClassAndId does, leaves a different id.
const Bytes rsa_id = {'c', 'o', 'n', 't', 'r', 'a', 'c', 't', 0x01};
const std::string token_label = "Contract token";

enum class Kind { softtoken, softhsm };

class P11Contract : public ::testing::TestWithParam<Kind>
{
  protected:
    // Each case gets a fresh directory and token, so objects and login state never carry over. The
    // configuration variable is set before the module is loaded and initialised, and a fatal
    // assertion here stops the case before its body runs.
    void SetUp() override
    {
        dir_ = std::make_unique<vtest::TempDir>();
        if (GetParam() == Kind::softtoken) {
            p11test::SlotSpec spec;
            spec.label = token_label;
            spec.serial = "C0FFEE";
            spec.pin = pin;
            const std::string conf = p11test::write_softtoken_conf(dir_->path(), {spec});
            setenv("VELUMARK_SOFTTOKEN_CONF", conf.c_str(), 1);
            module_ = p11test::Module::load(SOFTTOKEN_MODULE);
        } else {
            const std::string conf = p11test::init_softhsm(dir_->path(), token_label, pin);
            ASSERT_FALSE(conf.empty());
            setenv("SOFTHSM2_CONF", conf.c_str(), 1);
            module_ = p11test::Module::load(SOFTHSM2_MODULE);
        }
        ASSERT_NE(nullptr, module_);
        ASSERT_EQ(CKR_OK, module_->f()->C_Initialize(nullptr));
        // A present token may still be uninitialised, so the first slot whose token has
        // CKF_TOKEN_INITIALIZED is taken.
        for (const CK_SLOT_ID id : module_->slots(true)) {
            CK_TOKEN_INFO info;
            if (module_->f()->C_GetTokenInfo(id, &info) == CKR_OK &&
                (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
                slot_ = id;
                found_slot_ = true;
                break;
            }
        }
        ASSERT_TRUE(found_slot_);
        make_objects();
    }

    // C_Finalize runs before reset so the module is finalised before its library is closed;
    // unsetting both variables keeps one parameter's configuration from reaching the next case.
    void TearDown() override
    {
        if (module_) {
            module_->f()->C_Finalize(nullptr);
        }
        module_.reset();
        unsetenv("VELUMARK_SOFTTOKEN_CONF");
        unsetenv("SOFTHSM2_CONF");
    }

    // An RSA key pair (private, sensitive) and a certificate-like public object under one
    // CKA_ID, made in a read-write session after login, which ends with a logout.
    void make_objects()
    {
        // Token objects need a read-write session, and the private key needs a logged-in user.
        const CK_SESSION_HANDLE s = module_->open(slot_, true);
        ASSERT_NE(CK_INVALID_HANDLE, s);
        ASSERT_EQ(CKR_OK, module_->f()->C_Login(s, CKU_USER, (unsigned char *)pin, strlen(pin)));
        const RSA *rsa = test_rsa();
        // These pointers belong to the shared key and are not freed here.
        const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
        RSA_get0_key(rsa, &n, &e, &d);
        RSA_get0_factors(rsa, &p, &q);
        RSA_get0_crt_params(rsa, &dp, &dq, &qi);
        Attrs priv;
        priv.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY)
            .add_ulong(CKA_KEY_TYPE, CKK_RSA)
            .add_bool(CKA_TOKEN, true)
            .add_bool(CKA_PRIVATE, true)
            .add_bool(CKA_SENSITIVE, true)
            .add_bool(CKA_SIGN, true)
            .add_bool(CKA_DECRYPT, true)
            .add(CKA_ID, rsa_id)
            .add_text(CKA_LABEL, "contract key")
            .add(CKA_MODULUS, bn(n))
            .add(CKA_PUBLIC_EXPONENT, bn(e))
            .add(CKA_PRIVATE_EXPONENT, bn(d))
            .add(CKA_PRIME_1, bn(p))
            .add(CKA_PRIME_2, bn(q))
            .add(CKA_EXPONENT_1, bn(dp))
            .add(CKA_EXPONENT_2, bn(dq))
            .add(CKA_COEFFICIENT, bn(qi));
        Attrs pub;
        pub.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY)
            .add_ulong(CKA_KEY_TYPE, CKK_RSA)
            .add_bool(CKA_TOKEN, true)
            .add_bool(CKA_PRIVATE, false)
            .add(CKA_ID, rsa_id)
            .add_text(CKA_LABEL, "contract key")
            .add(CKA_MODULUS, bn(n))
            .add(CKA_PUBLIC_EXPONENT, bn(e));
        // Only class, certificate type and id are searched for; subject and value are minimal DER.
        Attrs cert;
        cert.add_ulong(CKA_CLASS, CKO_CERTIFICATE)
            .add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .add_bool(CKA_TOKEN, true)
            .add(CKA_ID, rsa_id)
            .add_text(CKA_LABEL, "contract certificate")
            .add(CKA_SUBJECT, Bytes{0x30, 0x00})
            .add(CKA_VALUE, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
        for (Attrs *a : {&priv, &pub, &cert}) {
            std::vector<CK_ATTRIBUTE> t = a->list();
            CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
            ASSERT_EQ(CKR_OK, module_->f()->C_CreateObject(s, t.data(), t.size(), &h));
        }
        // Login state belongs to the token, so the logout lets the cases start without a logged-in
        // user.
        ASSERT_EQ(CKR_OK, module_->f()->C_Logout(s));
        ASSERT_EQ(CKR_OK, module_->f()->C_CloseSession(s));
    }

    CK_FUNCTION_LIST *f() const { return module_->f(); }

    // Read-only session; the login is checked with EXPECT, so a failure is reported but the handle
    // is still returned.
    CK_SESSION_HANDLE logged_in_session()
    {
        const CK_SESSION_HANDLE s = module_->open(slot_, false);
        EXPECT_EQ(CKR_OK, f()->C_Login(s, CKU_USER, (unsigned char *)pin, strlen(pin)));
        return s;
    }

    // The temporary Attrs lives to the end of the full expression, so the list's pointers are
    // valid during find. Only this suite's objects carry rsa_id.
    std::vector<CK_OBJECT_HANDLE> by_class(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls)
    {
        return module_->find(s, Attrs().add_ulong(CKA_CLASS, cls).add(CKA_ID, rsa_id).list());
    }

    std::unique_ptr<vtest::TempDir> dir_;
    std::unique_ptr<p11test::Module> module_;
    CK_SLOT_ID slot_ = 0;
    bool found_slot_ = false;
};

// PKCS#11 text fields have fixed width and no terminator: the text must be followed by spaces to
// the end, e.g. a 14-character label in a 32-byte field needs bytes 14 to 31 all spaces.
bool blank_padded(const unsigned char *field, size_t size, const std::string &text)
{
    if (size < text.size() || memcmp(field, text.data(), text.size()) != 0) {
        return false;
    }
    for (size_t i = text.size(); i < size; ++i) {
        if (field[i] != ' ') {
            return false;
        }
    }
    return true;
}

// Printable ASCII only, 0x20 to 0x7e, so a NUL padding byte fails.
bool printable(const unsigned char *field, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (field[i] < 0x20 || field[i] > 0x7e) {
            return false;
        }
    }
    return true;
}

TEST_P(P11Contract, SlotListsAndBlankPaddedTexts)
{
    const std::vector<CK_SLOT_ID> present = module_->slots(true);
    const std::vector<CK_SLOT_ID> all = module_->slots(false);
    ASSERT_FALSE(present.empty());
    for (const CK_SLOT_ID id : present) {
        EXPECT_NE(all.end(), std::find(all.begin(), all.end(), id));
    }
    CK_SLOT_ID one = 0;
    CK_ULONG count = 0;
    // A buffer counted as 0 entries must fail with CKR_BUFFER_TOO_SMALL and still report the
    // needed count.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetSlotList(CK_TRUE, &one, &count));
    EXPECT_EQ(present.size(), count);

    CK_INFO info;
    ASSERT_EQ(CKR_OK, f()->C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_TRUE(printable(info.manufacturerID, sizeof(info.manufacturerID)));
    EXPECT_TRUE(printable(info.libraryDescription, sizeof(info.libraryDescription)));
    CK_TOKEN_INFO token;
    ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot_, &token));
    EXPECT_TRUE(blank_padded(token.label, sizeof(token.label), token_label));
    EXPECT_TRUE(printable(token.serialNumber, sizeof(token.serialNumber)));
    EXPECT_TRUE(printable(token.manufacturerID, sizeof(token.manufacturerID)));
    EXPECT_TRUE(printable(token.model, sizeof(token.model)));
    EXPECT_NE(0u, token.flags & CKF_LOGIN_REQUIRED);
    EXPECT_NE(0u, token.flags & CKF_USER_PIN_INITIALIZED);
}

TEST_P(P11Contract, ReadOnlyAndReadWriteSessions)
{
    struct Row {
        bool rw;
        CK_STATE state;
    };
    // softhsm2 makes token objects only after login, also public ones.
    const CK_SESSION_HANDLE login = logged_in_session();
    // This login is on the token, so both sessions opened here start in user states; only the
    // read-write one may create the token object.
    for (const Row row : {Row{false, CKS_RO_USER_FUNCTIONS}, Row{true, CKS_RW_USER_FUNCTIONS}}) {
        const CK_SESSION_HANDLE s = module_->open(slot_, row.rw);
        ASSERT_NE(CK_INVALID_HANDLE, s);
        CK_SESSION_INFO info;
        ASSERT_EQ(CKR_OK, f()->C_GetSessionInfo(s, &info));
        EXPECT_EQ(row.state, info.state);
        EXPECT_EQ(slot_, info.slotID);
        Attrs attrs;
        attrs.add_ulong(CKA_CLASS, CKO_DATA).add_bool(CKA_TOKEN, true).add_bool(CKA_PRIVATE, false);
        std::vector<CK_ATTRIBUTE> data = attrs.add_text(CKA_VALUE, "x").list();
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        const CK_RV rv = f()->C_CreateObject(s, data.data(), data.size(), &h);
        EXPECT_EQ(row.rw ? CKR_OK : CKR_SESSION_READ_ONLY, rv);
        EXPECT_EQ(CKR_OK, f()->C_CloseSession(s));
    }
    EXPECT_EQ(CKR_OK, f()->C_CloseSession(login));
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    // Flags 0 lack CKF_SERIAL_SESSION, which PKCS#11 requires.
    EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED, f()->C_OpenSession(slot_, 0, nullptr, nullptr, &s));
    // A handle never issued.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_CloseSession(999999));
}

TEST_P(P11Contract, LoginWrongRightAgain)
{
    const CK_SESSION_HANDLE s = module_->open(slot_, false);
    // The wrong PIN comes first; the right one must still work afterwards.
    EXPECT_EQ(CKR_PIN_INCORRECT, f()->C_Login(s, CKU_USER, (unsigned char *)"87654321", 8));
    EXPECT_EQ(CKR_OK, f()->C_Login(s, CKU_USER, (unsigned char *)pin, strlen(pin)));
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, f()->C_Login(s, CKU_USER, (unsigned char *)pin, strlen(pin)));
    // The login belongs to the token: a second session shares it.
    const CK_SESSION_HANDLE other = module_->open(slot_, true);
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f()->C_GetSessionInfo(other, &info));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);
    // Logging out through s ends the login for other too, which drops to the public read-write
    // state.
    EXPECT_EQ(CKR_OK, f()->C_Logout(s));
    ASSERT_EQ(CKR_OK, f()->C_GetSessionInfo(other, &info));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
}

TEST_P(P11Contract, PrivateObjectsHiddenUntilLogin)
{
    const CK_SESSION_HANDLE s = module_->open(slot_, false);
    // Before login only the public key and the certificate are visible: 2 objects under rsa_id, 3
    // after login.
    EXPECT_TRUE(by_class(s, CKO_PRIVATE_KEY).empty());
    EXPECT_EQ(1u, by_class(s, CKO_PUBLIC_KEY).size());
    EXPECT_EQ(2u, module_->find(s, Attrs().add(CKA_ID, rsa_id).list()).size());
    ASSERT_EQ(CKR_OK, f()->C_Login(s, CKU_USER, (unsigned char *)pin, strlen(pin)));
    const std::vector<CK_OBJECT_HANDLE> keys = by_class(s, CKO_PRIVATE_KEY);
    ASSERT_EQ(1u, keys.size());
    EXPECT_EQ(3u, module_->find(s, Attrs().add(CKA_ID, rsa_id).list()).size());
    ASSERT_EQ(CKR_OK, f()->C_Logout(s));
    // After logout the private key's handle itself becomes invalid, not just hidden from searches.
    CK_RV rv = CKR_OK;
    module_->attr(s, keys[0], CKA_LABEL, &rv);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
    EXPECT_TRUE(by_class(s, CKO_PRIVATE_KEY).empty());
}

TEST_P(P11Contract, SearchByClassAndId)
{
    const CK_SESSION_HANDLE s = logged_in_session();
    const std::vector<CK_OBJECT_HANDLE> certs = module_->find(
        s, Attrs().add_ulong(CKA_CLASS, CKO_CERTIFICATE).add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).list());
    ASSERT_EQ(1u, certs.size());
    EXPECT_EQ(rsa_id, module_->attr(s, certs[0], CKA_ID));
    EXPECT_EQ(1u, by_class(s, CKO_PRIVATE_KEY).size());
    EXPECT_TRUE(module_->find(s, Attrs().add(CKA_ID, Bytes{1, 2, 3}).list()).empty());
    // A prefix of the id is another id.
    EXPECT_TRUE(
        module_->find(s, Attrs().add(CKA_ID, Bytes(rsa_id.begin(), rsa_id.end() - 1)).list()).empty());
    // A second C_FindObjectsInit while a search is active fails; Final ends the search so the
    // session is usable again.
    EXPECT_EQ(CKR_OK, f()->C_FindObjectsInit(s, nullptr, 0));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f()->C_FindObjectsInit(s, nullptr, 0));
    EXPECT_EQ(CKR_OK, f()->C_FindObjectsFinal(s));
}

TEST_P(P11Contract, AttributeLengthQueriesAndShortBuffers)
{
    const CK_SESSION_HANDLE s = logged_in_session();
    const CK_OBJECT_HANDLE pub = by_class(s, CKO_PUBLIC_KEY).at(0);
    uint8_t small[4];
    uint8_t big[512];
    // One call with a length query, a buffer large enough and a 2-byte buffer for the label. It
    // fails as a whole with CKR_BUFFER_TOO_SMALL yet still fills each entry: 256 for the 2048-bit
    // modulus, the id copied, CK_UNAVAILABLE_INFORMATION for the short one.
    CK_ATTRIBUTE t[3] = {{CKA_MODULUS, nullptr, 0}, {CKA_ID, big, sizeof(big)}, {CKA_LABEL, small, 2}};
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetAttributeValue(s, pub, t, 3));
    EXPECT_EQ(256u, t[0].ulValueLen); // a length query inside the same call
    EXPECT_EQ(rsa_id.size(), t[1].ulValueLen);
    EXPECT_EQ(rsa_id, Bytes(big, big + rsa_id.size()));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[2].ulValueLen);
    // A public key has no CKA_PRIME_1, so the type is invalid rather than sensitive.
    CK_ATTRIBUTE unknown = {CKA_PRIME_1, small, sizeof(small)};
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, f()->C_GetAttributeValue(s, pub, &unknown, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, unknown.ulValueLen);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f()->C_GetAttributeValue(s, 0x7fffffff, &unknown, 1));
}

TEST_P(P11Contract, SensitiveValuesUnavailable)
{
    const CK_SESSION_HANDLE s = logged_in_session();
    const CK_OBJECT_HANDLE key = by_class(s, CKO_PRIVATE_KEY).at(0);
    // Each sensitive attribute fails on its own with its length set to CK_UNAVAILABLE_INFORMATION,
    // while the modulus stays readable.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT}) {
        uint8_t buf[512];
        CK_ATTRIBUTE a = {type, buf, sizeof(buf)};
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, f()->C_GetAttributeValue(s, key, &a, 1)) << type;
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
    }
    EXPECT_EQ(256u, module_->attr(s, key, CKA_MODULUS).size());
}

TEST_P(P11Contract, RsaSignatureVerifiesWithTheLibrary)
{
    const CK_SESSION_HANDLE s = logged_in_session();
    const CK_OBJECT_HANDLE key = by_class(s, CKO_PRIVATE_KEY).at(0);
    const std::string message = "contract message";
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(message.data()), message.size(), digest);
    // DigestInfo of SHA-256 (RFC 8017, 9.2 note 1).
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    info.insert(info.end(), digest, digest + sizeof(digest));
    // CKM_RSA_PKCS pads and signs its input as given, so the DigestInfo is built here and
    // RSA_verify with NID_sha256 checks it.
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f()->C_SignInit(s, &mech, key));
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, f()->C_Sign(s, info.data(), info.size(), nullptr, &len));
    EXPECT_EQ(256u, len);
    Bytes sig(len);
    // A 10-byte buffer fails with the needed length and, by PKCS#11, leaves the operation active,
    // so the next call can still sign.
    len = 10;
    ASSERT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_Sign(s, info.data(), info.size(), sig.data(), &len));
    EXPECT_EQ(256u, len);
    ASSERT_EQ(CKR_OK, f()->C_Sign(s, info.data(), info.size(), sig.data(), &len)); // still active
    ASSERT_EQ(256u, len);
    EXPECT_EQ(1, RSA_verify(NID_sha256, digest, sizeof(digest), sig.data(), static_cast<unsigned>(len),
                            test_rsa()));
    // The successful C_Sign ended the operation.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_Sign(s, info.data(), info.size(), sig.data(), &len));
}

TEST_P(P11Contract, RsaDecryptsABlockMadeByTheLibrary)
{
    const CK_SESSION_HANDLE s = logged_in_session();
    const CK_OBJECT_HANDLE key = by_class(s, CKO_PRIVATE_KEY).at(0);
    const Bytes secret = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    // PKCS#1 v1.5 with a 2048-bit key turns the 12-byte secret into a 256-byte block.
    Bytes block(256);
    ASSERT_EQ(256, RSA_public_encrypt(static_cast<int>(secret.size()), secret.data(), block.data(),
                                      test_rsa(), RSA_PKCS1_PADDING));
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f()->C_DecryptInit(s, &mech, key));
    Bytes out(256);
    // len starts at the buffer size; the module sets it to the recovered length, 12 here.
    CK_ULONG len = out.size();
    ASSERT_EQ(CKR_OK, f()->C_Decrypt(s, block.data(), block.size(), out.data(), &len));
    out.resize(len);
    EXPECT_EQ(secret, out);
}

TEST_P(P11Contract, CallsAfterFinalize)
{
    // Opened before C_Finalize, so it must not survive it.
    const CK_SESSION_HANDLE s = module_->open(slot_, false);
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, f()->C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, f()->C_Finalize(nullptr));
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_GetSlotList(CK_TRUE, nullptr, &count));
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_Finalize(nullptr));
    // Initialised again: the old session is gone, the token objects are still there.
    ASSERT_EQ(CKR_OK, f()->C_Initialize(nullptr));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(s, &info));
    const CK_SESSION_HANDLE again = module_->open(slot_, false);
    // A public key is visible without login, so finding it shows the token objects outlived
    // finalisation.
    EXPECT_EQ(1u, by_class(again, CKO_PUBLIC_KEY).size());
}

// The generator names the cases softtoken and softhsm2.
INSTANTIATE_TEST_SUITE_P(Modules, P11Contract, ::testing::Values(Kind::softtoken, Kind::softhsm),
                         [](const ::testing::TestParamInfo<Kind> &i) {
                             return i.param == Kind::softtoken ? std::string("softtoken")
                                                               : std::string("softhsm2");
                         });

// softhsm2 carries the crypto library too: loaded and initialised in a process the project has
// initialised, it leaves the library's random method with the engine "rand".
TEST(P11Softhsm, LeavesTheProjectRandomEngineInPlace)
{
    // The engine "rand" must be the default random source before softhsm2 is loaded.
    ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
    // ENGINE_get_default_RAND returns a functional reference, released with ENGINE_finish at the
    // end.
    ENGINE *before = ENGINE_get_default_RAND();
    ASSERT_NE(nullptr, before);
    EXPECT_STREQ("rand", ENGINE_get_id(before));
    const RAND_METHOD *method = RAND_get_rand_method();
    vtest::TempDir dir;
    const std::string conf = p11test::init_softhsm(dir.path(), "rand check", pin);
    ASSERT_FALSE(conf.empty());
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    {
        auto module = p11test::Module::load(SOFTHSM2_MODULE);
        ASSERT_NE(nullptr, module);
        ASSERT_EQ(CKR_OK, module->f()->C_Initialize(nullptr));
        // Loading and initialising softhsm2 in this process must keep the same RAND method pointer
        // and default engine.
        EXPECT_EQ(method, RAND_get_rand_method());
        ENGINE *after = ENGINE_get_default_RAND();
        ASSERT_NE(nullptr, after);
        EXPECT_STREQ("rand", ENGINE_get_id(after));
        // Releases the reference taken for after.
        ENGINE_finish(after);
        uint8_t buf[32];
        EXPECT_EQ(1, RAND_bytes(buf, sizeof(buf)));
        // Finalised before the module goes out of scope and its library is closed.
        module->f()->C_Finalize(nullptr);
    }
    unsetenv("SOFTHSM2_CONF");
    ENGINE_finish(before);
}

} // namespace
