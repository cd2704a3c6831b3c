// The engine "mscryptoapi" in process: its identity and commands, the certificate loading, key
// locators, signing with provider keys of every kind, the provider's digests and public-key blobs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/dsa.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include "capi_test_util.h"
#include "wincrypt_cipher_test_hook.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "engines/mscryptoapi/mscryptoapi.h"
#include "test_pki.h"
#include "test_process.h"
#include "vector_file.h"

namespace
{

// The PIN every provisioned container is created with. load() hands it to ENGINE_load_private_key
// through the callback-data argument, and sizeof(kPin) - 1 gives its length of 4 without the
// terminating NUL. The Locators test shows that another PIN makes key acquisition fail.
constexpr const char kPin[] = "5791";

// One test identity per key kind. It holds the software key and certificate, the name of the
// container the key is copied into, and the thumbprint that provision() fills in. The tests build
// "CertID:" locators from that thumbprint.
struct Holder {
    std::string name; // the key kind
    test_pki::Identity id;
    std::string thumb; // "aa:bb:..." lower-case hex pairs
    // Passed to capi_create_container and written into the certificate's key-provider link. It is
    // "c-" plus the kind, for example "c-gost2001", except for the two extra kinds set by hand.
    std::string container;
};

// Returns the certificate's SHA-1 digest as lower-case hex pairs joined by sep. With ':' a 20-byte
// digest gives 59 characters (40 hex digits and 19 separators). The tests also build ' '- and
// 'x'-separated forms with it to check which forms the engine accepts.
std::string sha1_pairs(X509 *x, char sep)
{
    // 20 bytes is the SHA-1 output size. If X509_digest fails, len stays 0 and the result is the
    // empty string.
    unsigned char md[20];
    unsigned int len = 0;
    X509_digest(x, EVP_sha1(), md, &len);
    std::string out;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        // Separators go only between pairs, so there is never a leading or trailing one.
        if (i > 0) {
            out += sep;
        }
        // High nibble first, then low. For example, byte 0x3c gives "3" then "c".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// Puts the certificate into My linked to a new container holding its key under kPin.
bool provision(Holder &h, DWORD prov_type, const wchar_t *prov_name)
{
    // The identity's key goes in as AT_KEYEXCHANGE under kPin. On failure nothing is added to the
    // store and thumb stays unset.
    if (capi_create_container(h.container.c_str(), prov_type, h.id.key.get(), AT_KEYEXCHANGE, kPin,
                              sizeof(kPin) - 1) != ERROR_SUCCESS) {
        return false;
    }
    // CryptoAPI gets the certificate as DER, so the store copy and the OpenSSL object hash to the
    // same thumbprint.
    const std::vector<unsigned char> der = capi_test::der_of(h.id.cert.get());
    capi::ContextOwner c(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (c.context == nullptr) {
        return false;
    }
    // Each char is widened on its own. This is enough for the ASCII container names used here.
    std::wstring container(h.container.begin(), h.container.end());
    std::wstring prov(prov_name);
    // The CERT_KEY_PROV_INFO property links the store certificate to its container and provider.
    // info only points into container and prov, which outlive the call that sets the property.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = &container[0];
    info.pwszProvName = &prov[0];
    info.dwProvType = prov_type;
    info.dwKeySpec = AT_KEYEXCHANGE;
    bool ok = CertSetCertificateContextProperty(c.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
    capi::StoreOwner my(CertOpenSystemStoreA(0, "My"));
    // The store add is tried only if the property was set and My opened. REPLACE_EXISTING keeps a
    // rerun from adding a second copy of the same certificate.
    ok = ok && my.store != nullptr &&
         CertAddCertificateContextToStore(my.store, c.context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    my.reset();
    c.reset();
    // thumb is set whether or not the store steps succeeded, so callers must check the returned
    // flag.
    h.thumb = sha1_pairs(h.id.cert.get(), ':');
    return ok;
}

// Suite-wide state is built once and shared by every test: the initialised engine, a
// capi_test::ScopedRoot and six holders in My. A test that adds certificates to My must remove
// them, because LoadCertsByFilterWithStoreTags counts exactly six.
class MscryptoapiEngine : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        test_pki::init();
        // root_ is created before the engine is loaded. TearDownTestSuite deletes it last, after
        // the engine is finished.
        root_ = new capi_test::ScopedRoot();
        engine_ = ENGINE_by_id(MSCRYPTOAPI_ENGINE_ID);
        // An ASSERT in this static function only returns from it. A failure here leaves the later
        // holders unprovisioned, and their tests then fail on load.
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(ENGINE_init(engine_), 1);
        struct Kind {
            const char *name;
            const char *type;
            const char *paramset;
        };
        // Three GOST kinds on parameter set "A" and RSA with an empty parameter set. The name
        // serves as map key, container suffix and CN.
        const Kind kinds[] = {{"gost2001", "gost2001", "A"},
                              {"gost2012_256", "gost2012_256", "A"},
                              {"gost2012_512", "gost2012_512", "A"},
                              {"rsa", "rsa", ""}};
        for (const Kind &k : kinds) {
            // operator[] creates the entry. This works because holders_ is allocated during static
            // initialisation.
            Holder &h = (*holders_)[k.name];
            h.name = k.name;
            h.container = std::string("c-") + k.name;
            h.id = test_pki::make_identity({k.type, k.paramset, {}},
                                           test_pki::user_spec(std::string("/CN=") + k.name), nullptr);
            ASSERT_TRUE(h.id) << k.name;
            // Any type other than "rsa" goes to the GOST provider type. RSA goes to PROV_RSA_AES
            // under the enhanced RSA/AES provider name.
            const bool gost = std::string(k.type) != "rsa";
            ASSERT_TRUE(provision(h, gost ? PROV_VELUMARK_GOST : PROV_RSA_AES,
                                  gost ? VELUMARK_GOST_PROV_W : MS_ENH_RSA_AES_PROV_W))
                << k.name;
        }
        // An RSA certificate linked by the name of an older RSA provider, opened by container name.
        Holder &old = (*holders_)["rsa_old"];
        old.name = "rsa_old";
        old.container = "c-rsa-old";
        old.id = test_pki::make_identity({"rsa", "", {}}, test_pki::user_spec("/CN=rsa old"), nullptr);
        ASSERT_TRUE(old.id);
        // The container sits in PROV_RSA_AES, but the certificate's link names another RSA
        // provider string. The engine must still reach the key.
        ASSERT_TRUE(provision(old, PROV_RSA_AES, L"Microsoft Enhanced Cryptographic Provider v1.0"));
        Holder &dsa = (*holders_)["dsa"];
        dsa.name = "dsa";
        dsa.container = "c-dsa";
        // DSA has no make_identity path here, so the key and certificate are made separately. The
        // certificate is built from the DSA key with SHA-256 as its digest.
        dsa.id.key = test_pki::make_key({"DSA", "", {}});
        ASSERT_TRUE(dsa.id.key);
        test_pki::CertSpec spec = test_pki::user_spec("/CN=dsa");
        spec.digest = "sha256";
        dsa.id.cert = test_pki::make_cert(spec, dsa.id.key.get(), nullptr, dsa.id.key.get());
        ASSERT_TRUE(dsa.id.cert);
        // The DSA key goes into the same RSA/AES provider type as RSA. My now holds six linked
        // certificates: three GOST, rsa, rsa_old and dsa.
        ASSERT_TRUE(provision(dsa, PROV_RSA_AES, MS_ENH_RSA_AES_PROV_W));
    }

    static void TearDownTestSuite()
    {
        // The holders go first, then the engine: ENGINE_finish drops the reference taken by
        // ENGINE_init and ENGINE_free the one from ENGINE_by_id. The root goes last. The null
        // checks let this run after a setup that failed part-way.
        delete holders_;
        holders_ = nullptr;
        if (engine_ != nullptr) {
            ENGINE_finish(engine_);
            ENGINE_free(engine_);
            engine_ = nullptr;
        }
        delete root_;
        root_ = nullptr;
    }

    // A name not in the map inserts an empty Holder. Its empty thumb yields the locator "CertID:",
    // which the Locators test shows is refused.
    static const Holder &holder(const std::string &name) { return (*holders_)[name]; }

    // The key of a locator with the PIN, and what the engine wrote on standard error.
    static EVP_PKEY *load(const std::string &locator, const char *pin, std::string *err = nullptr)
    {
        // The engine reports errors as blocks on standard error. They are captured here so they
        // can be returned through err or discarded, and never reach the test log.
        testing::internal::CaptureStderr();
        const char *pin_ptr = pin;
        EVP_PKEY *key =
            ENGINE_load_private_key(engine_, locator.c_str(), nullptr, pin != nullptr ? &pin_ptr : nullptr);
        const std::string text = testing::internal::GetCapturedStderr();
        if (err != nullptr) {
            *err = text;
        }
        // This clears errors a failed load queued, so they cannot be misread by a later check.
        ERR_clear_error();
        return key;
    }

    // The engine handle taken in SetUpTestSuite and released in TearDownTestSuite.
    static ENGINE *engine_;
    static capi_test::ScopedRoot *root_;
    // The holders are keyed by kind name: the four kinds plus "rsa_old" and "dsa".
    static std::map<std::string, Holder> *holders_;
};

ENGINE *MscryptoapiEngine::engine_ = nullptr;
capi_test::ScopedRoot *MscryptoapiEngine::root_ = nullptr;
// Allocated at static initialisation so that SetUpTestSuite can index it at once.
// TearDownTestSuite deletes it.
std::map<std::string, Holder> *MscryptoapiEngine::holders_ = new std::map<std::string, Holder>();

// The engine's error frame: 61 dashes, "ERROR", the message, then 61 dashes, each ending in a
// newline. For example, block("x") is the dash line, "\nERROR\nx\n", the dash line and "\n".
std::string block(const std::string &message)
{
    const std::string dashes(61, '-');
    return dashes + "\nERROR\n" + message + "\n" + dashes + "\n";
}

// Signs data with key (the digest of its kind) and verifies with the certificate's public key.
bool signs_and_verifies(EVP_PKEY *key, X509 *cert, const EVP_MD *md)
{
    const std::string data = "data signed in the provider";
    kvt_ptr<EVP_MD_CTX> s(EVP_MD_CTX_new());
    // EVP_DigestSign is called twice. The first call, with a null buffer, asks for the maximum
    // length, and the second call signs into a buffer of that size.
    size_t len = 0;
    if (EVP_DigestSignInit(s.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(s.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()),
                       data.size()) != 1) {
        return false;
    }
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSign(s.get(), sig.data(), &len, reinterpret_cast<const unsigned char *>(data.data()),
                       data.size()) != 1) {
        return false;
    }
    // The second call may write fewer bytes than the first announced, so the vector is cut to the
    // real length before it is verified.
    sig.resize(len);
    kvt_ptr<EVP_MD_CTX> v(EVP_MD_CTX_new());
    // Verification uses the certificate's public key through the default methods. Success shows
    // that the provider's signature matches the certificate's key, not only the engine's own view
    // of it.
    return EVP_DigestVerifyInit(v.get(), nullptr, md, nullptr, X509_get0_pubkey(cert)) == 1 &&
           EVP_DigestVerify(v.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
}

TEST_F(MscryptoapiEngine, IdentityAndControls)
{
    EXPECT_STREQ(ENGINE_get_name(engine_), "Microsoft CryptoAPI engine support");
    // The engine has ex_data index 0 set once initialised.
    EXPECT_NE(ENGINE_get_ex_data(engine_, 0), nullptr);
    testing::internal::CaptureStderr();
    // ENGINE_CMD_BASE + 3 reaches the engine's command handler, which answers 0 and prints the
    // "wrong parameter number" block. ENGINE_CMD_BASE + 4 and ENGINE_CMD_BASE - 1 get -1.
    EXPECT_EQ(ENGINE_ctrl(engine_, ENGINE_CMD_BASE + 3, 0, nullptr, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              block("mscryptoapi_perform_cmd() : wrong parameter number: 3"));
    EXPECT_EQ(ENGINE_ctrl(engine_, ENGINE_CMD_BASE + 4, 0, nullptr, nullptr), -1);
    EXPECT_EQ(ENGINE_ctrl(engine_, ENGINE_CMD_BASE - 1, 0, nullptr, nullptr), -1);
    // An unknown store is refused and the current one kept.
    EXPECT_EQ(ENGINE_ctrl_cmd_string(engine_, "SET_CURRENT_STORE", "NoSuchStore", 0), 0);
}

TEST_F(MscryptoapiEngine, LoadCertsByFilterWithStoreTags)
{
    // My is made current explicitly, so the counts below do not depend on what store another test
    // left current.
    ASSERT_EQ(ENGINE_ctrl_cmd_string(engine_, "SET_CURRENT_STORE", "My", 0), 1);
    struct Row {
        long filter;
        int count;
    };
    // Six certificates, each linked to a container. The provider asks for a PIN only when a key is
    // used, so every container opens silently; filter 3 takes nothing.
    for (const Row &row : {Row{0, 6}, Row{1, 6}, Row{2, 6}, Row{3, 0}}) {
        STACK_OF(X509) *list = nullptr;
        // The engine allocates the stack and returns it through the pointer argument. sk_X509_num
        // of a null stack is -1, so an expected count of 0 also shows that a stack was returned.
        ASSERT_EQ(ENGINE_ctrl(engine_, MSCRYPTOAPI_CMD_LOAD_CERTS, row.filter, &list, nullptr), 1);
        EXPECT_EQ(sk_X509_num(list), row.count) << row.filter;
        for (int i = 0; i < sk_X509_num(list); ++i) {
            X509 *x = sk_X509_value(list, i);
            // Every returned certificate carries an ex_data string "store=" plus the store name.
            // The caller owns that string and frees it before the stack and its certificates are
            // freed.
            EXPECT_STREQ(static_cast<const char *>(X509_get_ex_data(x, 0)), "store=My");
            OPENSSL_free(X509_get_ex_data(x, 0));
        }
        sk_X509_pop_free(list, X509_free);
    }
    // Root holds none of the fixture's certificates. Filter 0 there still answers 1 with an empty
    // stack.
    ASSERT_EQ(ENGINE_ctrl_cmd_string(engine_, "SET_CURRENT_STORE", "Root", 0), 1);
    STACK_OF(X509) *list = nullptr;
    ASSERT_EQ(ENGINE_ctrl(engine_, MSCRYPTOAPI_CMD_LOAD_CERTS, 0, &list, nullptr), 1);
    EXPECT_EQ(sk_X509_num(list), 0);
    sk_X509_pop_free(list, X509_free);
}

TEST_F(MscryptoapiEngine, ProviderKeysSignWhatTheCertificateVerifies)
{
    // Each holder is paired with the digest of its kind: its own GOST hash, SHA-256 for both RSA
    // kinds, and SHA-1 for DSA.
    const std::map<std::string, const EVP_MD *> digests = {
        {"gost2001", EVP_get_digestbynid(KVT_NID_MD_GOST94)},
        {"gost2012_256", EVP_get_digestbynid(KVT_NID_MD_GOST12_256)},
        {"gost2012_512", EVP_get_digestbynid(KVT_NID_MD_GOST12_512)},
        {"rsa", EVP_sha256()},
        {"rsa_old", EVP_sha256()},
        {"dsa", EVP_sha1()},
    };
    for (const auto &d : digests) {
        const Holder &h = holder(d.first);
        kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
        ASSERT_TRUE(key) << d.first;
        EXPECT_TRUE(signs_and_verifies(key.get(), h.id.cert.get(), d.second)) << d.first;
        // A key whose base id is neither RSA nor DSA must be one of the engine's external GOST
        // keys.
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA &&
            EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_DSA) {
            EXPECT_EQ(kvt_external_gost_key_is(key.get()), 1) << d.first;
        }
    }
}

TEST_F(MscryptoapiEngine, DsaSignaturesAllVerify)
{
    const Holder &h = holder("dsa");
    kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
    ASSERT_TRUE(key);
    // About half of the r and s values have a high bit set; each must still encode as DER.
    for (int i = 0; i < 200; ++i) {
        // Each round signs afresh in the provider. Any encoding failure shows up as a failed
        // verify and stops at its round number.
        ASSERT_TRUE(signs_and_verifies(key.get(), h.id.cert.get(), EVP_sha1())) << i;
    }
}

TEST_F(MscryptoapiEngine, RsaPssIsRefused)
{
    const Holder &h = holder("rsa");
    kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
    ASSERT_TRUE(key);
    // 32 bytes fits SHA-256, the signature digest set below; only the first three bytes are
    // nonzero.
    unsigned char digest[32] = {1, 2, 3};
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // Setting PSS padding and the digest both succeed. Only the signing itself must fail,
    // returning 0 or less.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    unsigned char sig[512];
    size_t len = sizeof(sig);
    testing::internal::CaptureStderr();
    EXPECT_LE(EVP_PKEY_sign(ctx.get(), sig, &len, digest, sizeof(digest)), 0);
    // The engine's error output is captured and dropped.
    testing::internal::GetCapturedStderr();
    ERR_clear_error();
}

TEST_F(MscryptoapiEngine, RsaRoadRefusesAContainerOfAnotherKey)
{
    // A certificate linked by an older RSA provider's name to the container of another key.
    Holder other;
    other.name = "rsa_wrong";
    // This reuses the rsa holder's existing container, so the container opens. Its key belongs to
    // another certificate.
    other.container = holder("rsa").container; // exists: its key is not this certificate's
    other.id = test_pki::make_identity({"rsa", "", {}}, test_pki::user_spec("/CN=rsa wrong"), nullptr);
    ASSERT_TRUE(other.id);
    const std::vector<unsigned char> der = capi_test::der_of(other.id.cert.get());
    capi::ContextOwner c(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    ASSERT_NE(c.context, nullptr);
    std::wstring container(other.container.begin(), other.container.end());
    std::wstring prov(L"Microsoft Strong Cryptographic Provider");
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = &container[0];
    info.pwszProvName = &prov[0];
    info.dwProvType = PROV_RSA_AES;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(c.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    capi::StoreOwner my(CertOpenSystemStoreA(0, "My"));
    ASSERT_TRUE(
        CertAddCertificateContextToStore(my.store, c.context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    c.reset();
    std::string err;
    // The space-separated thumbprint is accepted as a locator (see Locators). The failure must
    // therefore come from the key comparison, not from parsing.
    kvt_ptr<EVP_PKEY> key(load("CertID:" + sha1_pairs(other.id.cert.get(), ' '), kPin, &err));
    EXPECT_FALSE(key);
    EXPECT_EQ(err, block("mscryptoapi_load_privkey() : the container's key is not the certificate's"));
    // Taken out again, so that the other tests count six certificates.
    capi::ContextOwner probe(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    PCCERT_CONTEXT found = CertFindCertificateInStore(my.store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                      probe.context, nullptr);
    probe.reset();
    if (found != nullptr) {
        CertDeleteCertificateFromStore(found);
    }
    my.reset();
}

TEST_F(MscryptoapiEngine, Locators)
{
    const Holder &h = holder("gost2012_256");
    vtest::TempDir dir;
    const std::string pem = dir.file("cert.pem");
    ASSERT_TRUE(test_pki::write_cert(pem, h.id.cert.get(), test_pki::Format::Pem));
    const std::string other_pem = dir.file("other.pem");
    test_pki::Identity stranger =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=stranger"), nullptr);
    ASSERT_TRUE(test_pki::write_cert(other_pem, stranger.cert.get(), test_pki::Format::Pem));
    // ' ' and 'x' separators, upper-case hex and one trailing ':' are all accepted forms of the
    // same thumbprint.
    const std::string blanks = sha1_pairs(h.id.cert.get(), ' ');
    const std::string xs = sha1_pairs(h.id.cert.get(), 'x');
    std::string upper = h.thumb;
    for (char &ch : upper) {
        // The character is cast to unsigned char first, because std::toupper is undefined for
        // negative char values.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    struct Row {
        std::string locator;
        const char *pin;
        std::string error; // "" the key loads
    };
    const std::string bad = "mscryptoapi_load_privkey() : bad certificate id '";
    // A locator without the "CertID:" prefix is read as a certificate file path. Hence the empty
    // string and the missing file fail in BIO_new_file, and a readable file whose certificate is
    // not in My gives "certificate not found".
    const std::vector<Row> rows = {
        {"CertID:" + h.thumb, kPin, ""},
        {"CertID:" + upper, kPin, ""},
        {"CertID:" + blanks, kPin, ""},
        {"CertID:" + xs, kPin, ""},
        {"CertID:" + h.thumb + ":", kPin, ""},
        {pem, kPin, ""},
        {"CertID:" + h.thumb.substr(0, 3 * 19 - 1), kPin,
         bad + "CertID:" + h.thumb.substr(0, 3 * 19 - 1) + "'"},
        {"CertID:" + h.thumb + ":ab", kPin, bad + "CertID:" + h.thumb + ":ab'"},
        {"CertID:zz" + h.thumb.substr(2), kPin, bad + "CertID:zz" + h.thumb.substr(2) + "'"},
        {"CertID:" + h.thumb + "::", kPin, bad + "CertID:" + h.thumb + "::'"},
        {"CertID:", kPin, bad + "CertID:'"},
        {"CertID:" + sha1_pairs(stranger.cert.get(), ':'), kPin,
         "mscryptoapi_load_privkey() : certificate not found"},
        {other_pem, kPin, "mscryptoapi_load_privkey() : certificate not found"},
        {dir.file("missing.pem"), kPin,
         "mscryptoapi_load_privkey() : BIO_new_file( '" + dir.file("missing.pem") + "' ) failed"},
        {"", kPin, "mscryptoapi_load_privkey() : BIO_new_file( '' ) failed"},
        {"CertID:" + h.thumb, "0000",
         "mscryptoapi_load_privkey() : CryptAcquireCertificatePrivateKey() failed, GetLastError() = "
         "0x8010006b"},
    };
    for (const Row &row : rows) {
        std::string err;
        kvt_ptr<EVP_PKEY> key(load(row.locator, row.pin, &err));
        // An empty error means the key loads and the engine prints nothing. Otherwise the load
        // must fail and print exactly one error block.
        if (row.error.empty()) {
            EXPECT_TRUE(key) << row.locator << "\n" << err;
            EXPECT_EQ(err, "") << row.locator;
        } else {
            EXPECT_FALSE(key) << row.locator;
            EXPECT_EQ(err, block(row.error)) << row.locator;
        }
    }
}

// The four digests through EVP with the engine as impl: the published values, hashed in the
// provider (an unknown provider type fails them).
TEST_F(MscryptoapiEngine, DigestsMatchPublishedVectors)
{
    struct Row {
        int nid;
        std::string file;
        std::string field;
    };
    const std::vector<Row> rows = {
        {KVT_NID_MD_GOST12_256, "streebog.txt", "digest_256"},
        {KVT_NID_MD_GOST12_512, "streebog.txt", "digest_512"},
        {KVT_NID_MD_GOST94, "gost94.txt", "digest_cryptopro"},
    };
    for (const Row &row : rows) {
        // ENGINE_get_digest returns the engine's own EVP_MD for the nid. The engine is also passed
        // as impl below, so the hashing runs in the provider.
        const EVP_MD *md = ENGINE_get_digest(engine_, row.nid);
        ASSERT_NE(md, nullptr);
        // Only the vector cases that carry both "msg" and the digest field are taken.
        for (const vtest::Case &c : vtest::cases_with(vtest::load_vectors(row.file), {"msg", row.field})) {
            const vtest::Bytes msg = c.bytes("msg");
            kvt_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
            unsigned char out[64];
            unsigned int len = 0;
            ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), md, engine_), 1);
            ASSERT_EQ(EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()), 1);
            ASSERT_EQ(EVP_DigestFinal_ex(ctx.get(), out, &len), 1);
            // The empty message has the value usually quoted for it (the "_alt" field), as the core.
            const std::string field = c.has(row.field + "_alt") ? row.field + "_alt" : row.field;
            EXPECT_EQ(vtest::to_hex(out, len), c.hex(field)) << row.file << " case " << c.number;
        }
    }
    const EVP_MD *sha1 = ENGINE_get_digest(engine_, NID_sha1);
    ASSERT_NE(sha1, nullptr);
    unsigned char out[20];
    unsigned int len = 0;
    // "abc" with its well-known SHA-1 value checks the engine's SHA-1 on a single-call EVP_Digest.
    ASSERT_EQ(EVP_Digest("abc", 3, out, &len, sha1, engine_), 1);
    EXPECT_EQ(vtest::to_hex(out, len), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The process's digests stay where they were: no digest of this engine is a default.
    EXPECT_NE(ENGINE_get_digest_engine(NID_sha1), engine_);
    // The engine does not offer SHA-256 at all.
    EXPECT_EQ(ENGINE_get_digest(engine_, NID_sha256), nullptr);
}

TEST_F(MscryptoapiEngine, DigestCopyFinishesAlone)
{
    const EVP_MD *md = ENGINE_get_digest(engine_, KVT_NID_MD_GOST12_256);
    kvt_ptr<EVP_MD_CTX> a(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(a.get(), md, engine_), 1);
    // a gets "0123" and b is copied from it. a then gets "4567", so b must end with the hash of
    // "0123" and a with the hash of "01234567".
    ASSERT_EQ(EVP_DigestUpdate(a.get(), "0123", 4), 1);
    kvt_ptr<EVP_MD_CTX> b(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_MD_CTX_copy_ex(b.get(), a.get()), 1);
    ASSERT_EQ(EVP_DigestUpdate(a.get(), "4567", 4), 1);
    unsigned char da[32], db[32];
    unsigned int la = 0, lb = 0;
    // The copy is finished and released first; its source goes on with the shared provider.
    ASSERT_EQ(EVP_DigestFinal_ex(b.get(), db, &lb), 1);
    b.reset();
    ASSERT_EQ(EVP_DigestFinal_ex(a.get(), da, &la), 1);
    unsigned char want_a[32], want_b[32];
    unsigned int n = 0;
    // The expected values come from the software digest of the same nid with no engine.
    const EVP_MD *soft = EVP_get_digestbynid(KVT_NID_MD_GOST12_256);
    ASSERT_EQ(EVP_Digest("01234567", 8, want_a, &n, soft, nullptr), 1);
    ASSERT_EQ(EVP_Digest("0123", 4, want_b, &n, soft, nullptr), 1);
    EXPECT_EQ(vtest::to_hex(da, la), vtest::to_hex(want_a, 32));
    EXPECT_EQ(vtest::to_hex(db, lb), vtest::to_hex(want_b, 32));
}

TEST_F(MscryptoapiEngine, PublicKeyBlobLayoutAndProviderVerification)
{
    struct Row {
        const char *name;
        ALG_ID alg;
        size_t pub_len;
    };
    for (const Row &row : {Row{"gost2001", CALG_GR3410EL, 64}, Row{"gost2012_256", CALG_GR3410_12_256, 64},
                           Row{"gost2012_512", CALG_GR3410_12_512, 128}}) {
        const Holder &h = holder(row.name);
        // The blob is built from the software key record alone. No provider key is involved.
        const kvt_gost2012_key *rec = kvt_gost2012_key_of(h.id.key.get());
        ASSERT_NE(rec, nullptr);
        mscryptoapi_key_ctx ctx{};
        ctx.key_nid = rec->key_nid;
        ctx.param_nid = rec->param_nid;
        std::memcpy(ctx.public_key, rec->public_key, rec->public_key_len);
        ctx.public_key_len = rec->public_key_len;
        uint8_t *blob = nullptr;
        size_t blob_len = 0;
        // MakePubKeyBlob allocates the blob; kvt_mem_ptr takes ownership of it.
        ASSERT_EQ(MakePubKeyBlob(&ctx, &blob, &blob_len), 1);
        kvt_mem_ptr<> owner(blob);
        // This is checked before the subtraction, so der_len cannot wrap around as a size_t.
        ASSERT_GT(blob_len, 16 + row.pub_len);
        const size_t der_len = blob_len - 16 - row.pub_len;
        EXPECT_EQ(blob[0], PUBLICKEYBLOB);
        EXPECT_EQ(blob[1], 0x20);
        EXPECT_EQ(blob[2] | blob[3], 0);
        // Bytes 4 to 7 hold the ALG_ID in little-endian order. Bytes 12 and 13 hold the key length
        // in bits: 512 for the 64-byte keys and 1024 for the 128-byte key.
        EXPECT_EQ(blob[4] | blob[5] << 8 | blob[6] << 16 | blob[7] << 24, static_cast<int>(row.alg));
        EXPECT_EQ(vtest::to_hex(blob + 8, 4), "4d414731"); // "MAG1"
        EXPECT_EQ(blob[12] | blob[13] << 8, static_cast<int>(row.pub_len * 8));
        // The parameters start at byte 16 as a DER SEQUENCE with a short-form length. Its total
        // size is therefore blob[17] + 2, and the public key follows right after it.
        EXPECT_EQ(blob[16], 0x30);
        EXPECT_EQ(static_cast<size_t>(blob[17]) + 2, der_len);
        EXPECT_EQ(vtest::to_hex(blob + 16 + der_len, row.pub_len),
                  vtest::to_hex(rec->public_key, row.pub_len));
        // A software signature checks in the provider with that blob; a changed one does not.
        unsigned char digest[64];
        for (size_t i = 0; i < sizeof(digest); ++i) {
            // The digest bytes are 1, 8, 15, and so on. Only the first pub_len / 2 of them are
            // used: 32 bytes for the 256-bit keys and 64 for the 512-bit key.
            digest[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        unsigned char sig[128];
        // The software signature is pub_len bytes long and is checked in the provider against the
        // blob built from ctx.
        ASSERT_EQ(kvt_gost2012_do_sign(digest, row.pub_len / 2, sig, rec), 1);
        EXPECT_EQ(mscryptoapi_gost_verify(row.pub_len, sig, digest, row.pub_len / 2, &ctx), 1) << row.name;
        // A single bit of byte 5 is flipped. Verification must then answer 0, and the engine's
        // error output is dropped.
        sig[5] ^= 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(mscryptoapi_gost_verify(row.pub_len, sig, digest, row.pub_len / 2, &ctx), 0) << row.name;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(MscryptoapiEngine, HashIdsByLength)
{
    // Hash lengths 20 and 64 map to SHA-1 and SHA-512. A length with no mapping, such as 24,
    // returns 0x8000 and prints a block naming it.
    EXPECT_EQ(GetHashAlgIdByLength(20), CALG_SHA1);
    EXPECT_EQ(GetHashAlgIdByLength(64), CALG_SHA_512);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetHashAlgIdByLength(24), 0x8000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              block("GetHashAlgIdByLength() : wrong hash length: 24"));
}

// The CEK wrapped for the certificate's key (the engine "gost", a fresh ephemeral key and UKM).
std::vector<unsigned char> wrap_for(X509 *cert, const std::vector<unsigned char> &cek)
{
    // This uses the certificate's public key through the default methods, so the wrap is made in
    // software.
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr));
    size_t len = 0;
    // The usual two-call pattern: the first call gets the length, the second wraps. Any failure
    // returns an empty vector, which callers assert against.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek.data(), cek.size()) != 1) {
        return {};
    }
    std::vector<unsigned char> out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek.data(), cek.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// Decrypts in with key (peer: the operation's peer key or null); the result and standard error.
int decrypt(EVP_PKEY *key, EVP_PKEY *peer, const std::vector<unsigned char> &in,
            std::vector<unsigned char> &out, std::string *err)
{
    // -99 and -98 tell a setup failure apart from the decrypt's own return value.
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) {
        return -99;
    }
    if (peer != nullptr && EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1) {
        return -98;
    }
    // The output buffer offers 512 bytes. On success it is cut to the decrypted length, otherwise
    // to zero. err must not be null, since it is always written.
    out.assign(512, 0);
    size_t len = out.size();
    testing::internal::CaptureStderr();
    const int rc = EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
    *err = testing::internal::GetCapturedStderr();
    // This keeps a failed decrypt's queued errors from reaching later checks.
    ERR_clear_error();
    out.resize(rc == 1 ? len : 0);
    return rc;
}

// Key transports open with provider keys of every GOST type: 512-bit keys wrap with a 16-byte UKM,
// of which the provider's session-key blob carries 8. An RSA provider key decrypts PKCS#1 v1.5.
TEST_F(MscryptoapiEngine, ProviderKeysOpenWhatIsWrappedForThem)
{
    // A 32-byte content key of 0x5a. Every key kind must give it back unchanged.
    const std::vector<unsigned char> cek(32, 0x5a);
    for (const char *name : {"gost2001", "gost2012_256", "gost2012_512"}) {
        const Holder &h = holder(name);
        kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
        ASSERT_TRUE(key) << name;
        // Each round wraps the key anew, so the provider key opens three distinct transports.
        for (int round = 0; round < 3; ++round) {
            const std::vector<unsigned char> wrapped = wrap_for(h.id.cert.get(), cek);
            ASSERT_FALSE(wrapped.empty()) << name;
            std::vector<unsigned char> out;
            std::string err;
            EXPECT_EQ(decrypt(key.get(), nullptr, wrapped, out, &err), 1) << name << "\n" << err;
            EXPECT_EQ(out, cek) << name;
        }
    }
    const Holder &h = holder("rsa");
    kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
    ASSERT_TRUE(key);
    const std::vector<unsigned char> secret = {'r', 's', 'a', ' ', 'c', 'e', 'k'};
    kvt_ptr<EVP_PKEY_CTX> enc(EVP_PKEY_CTX_new(X509_get0_pubkey(h.id.cert.get()), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    // The padding is set explicitly for encryption. decrypt() sets none, so the RSA provider key's
    // default is what gets tested.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING), 1);
    std::vector<unsigned char> wrapped(512);
    size_t len = wrapped.size();
    ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), wrapped.data(), &len, secret.data(), secret.size()), 1);
    wrapped.resize(len);
    std::vector<unsigned char> out;
    std::string err;
    EXPECT_EQ(decrypt(key.get(), nullptr, wrapped, out, &err), 1) << err;
    EXPECT_EQ(out, secret);
}

// Without an ephemeral key the sender's key is the operation's peer key: none, or one whose point
// is not on the curve, is refused before the provider sees anything.
TEST_F(MscryptoapiEngine, TransportWithoutUsableSenderKeyIsRefused)
{
    const Holder &h = holder("gost2012_256");
    kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
    ASSERT_TRUE(key);
    // A transport with no ephemeral key. The MAC, UKM and encrypted key are arbitrary, and only
    // the first byte of enc is nonzero.
    const uint8_t mac[4] = {1, 2, 3, 4};
    const uint8_t ukm[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    const uint8_t enc[32] = {0x11};
    std::vector<unsigned char> bare(256);
    const int n =
        DER_encode_encrypted_key_struct(mac, ukm, enc, KVT_NID_GOST89_PARAM_Z, bare.data(), bare.size());
    ASSERT_GT(n, 0);
    bare.resize(static_cast<size_t>(n));
    std::vector<unsigned char> out;
    std::string err;
    // With no peer key set, the engine refuses with -1 and its block before any provider call.
    EXPECT_EQ(decrypt(key.get(), nullptr, bare, out, &err), -1);
    EXPECT_EQ(err, block("EVP_PKEY_decrypt_csp() : no sender public key"));
    // A peer key moved off the curve.
    unsigned char *spki = nullptr;
    // The certificate's public key is round-tripped through DER into an independent copy, so
    // altering it leaves the certificate untouched.
    const int spki_len = i2d_PUBKEY(X509_get0_pubkey(h.id.cert.get()), &spki);
    ASSERT_GT(spki_len, 0);
    const unsigned char *p = spki;
    test_pki::KeyPtr peer(d2i_PUBKEY(nullptr, &p, spki_len));
    OPENSSL_free(spki);
    ASSERT_TRUE(peer);
    // Flipping one bit of the first public-key byte moves the point off the curve.
    kvt_gost2012_key_of(peer.get())->public_key[0] ^= 1;
    EXPECT_EQ(decrypt(key.get(), peer.get(), bare, out, &err), -1);
    // find() is used because other output may come before the block.
    EXPECT_NE(err.find(block("EVP_PKEY_decrypt_csp() : the sender's key is not on the recipient's curve")),
              std::string::npos)
        << err;
}

// The key-transport DER of the provider's session-key blobs, both ways.
TEST_F(MscryptoapiEngine, EncryptedKeyStructRoundTrip)
{
    const uint8_t mac[4] = {0xa1, 0xa2, 0xa3, 0xa4};
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t enc[32];
    for (size_t i = 0; i < sizeof(enc); ++i) {
        enc[i] = static_cast<uint8_t>(0xc0 + i);
    }
    // Both cipher nids must round-trip through the encoder and decoder with every field intact.
    for (const int cipher : {KVT_NID_GOST89_CRYPTOPRO_A, KVT_NID_GOST89_PARAM_Z}) {
        std::vector<uint8_t> der(256);
        const int n = DER_encode_encrypted_key_struct(mac, ukm, enc, cipher, der.data(), der.size());
        ASSERT_GT(n, 0);
        der.resize(static_cast<size_t>(n));
        EVP_PKEY *eph = nullptr;
        uint8_t mac2[4] = {};
        // The UKM buffer has room for 16 bytes, because the decoder may return a 16-byte UKM, as
        // the second loop shows.
        uint8_t ukm2[16] = {};
        size_t ukm_len = 0;
        uint8_t enc2[32] = {};
        int nid = 0;
        ASSERT_EQ(
            DER_decode_encrypted_key_struct(der.data(), der.size(), &eph, mac2, ukm2, &ukm_len, enc2, &nid),
            0);
        // A structure encoded without an ephemeral key decodes with eph left null and an 8-byte
        // UKM.
        EXPECT_EQ(eph, nullptr);
        EXPECT_EQ(vtest::to_hex(mac2, 4), vtest::to_hex(mac, 4));
        EXPECT_EQ(ukm_len, 8u);
        EXPECT_EQ(vtest::to_hex(ukm2, 8), vtest::to_hex(ukm, 8));
        EXPECT_EQ(vtest::to_hex(enc2, 32), vtest::to_hex(enc, 32));
        EXPECT_EQ(nid, cipher);
        // Too little room, a cut structure, a missing argument.
        uint8_t small[16];
        testing::internal::CaptureStderr();
        // The return codes by case: a 16-byte buffer is too small and gives -1, input one byte
        // short gives -3, and a null pointer for the ephemeral key gives -2.
        EXPECT_EQ(DER_encode_encrypted_key_struct(mac, ukm, enc, cipher, small, sizeof(small)), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(DER_decode_encrypted_key_struct(der.data(), der.size() - 1, &eph, mac2, ukm2, &ukm_len,
                                                  enc2, &nid),
                  -3);
        EXPECT_EQ(DER_decode_encrypted_key_struct(der.data(), der.size(), nullptr, mac2, ukm2, &ukm_len, enc2,
                                                  &nid),
                  -2);
    }
    // A transport of the engine "gost" carries its ephemeral key (and, at 512 bits, 16 bytes of UKM).
    for (const char *name : {"gost2012_256", "gost2012_512"}) {
        const std::vector<unsigned char> wrapped =
            wrap_for(holder(name).id.cert.get(), std::vector<unsigned char>(32, 1));
        EVP_PKEY *eph = nullptr;
        uint8_t mac2[4];
        uint8_t ukm2[16];
        size_t ukm_len = 0;
        uint8_t enc2[32];
        int nid = 0;
        ASSERT_EQ(DER_decode_encrypted_key_struct(wrapped.data(), wrapped.size(), &eph, mac2, ukm2, &ukm_len,
                                                  enc2, &nid),
                  0);
        // The decoder hands back a new key. owner frees it once this iteration ends.
        kvt_ptr<EVP_PKEY> owner(eph);
        ASSERT_NE(eph, nullptr);
        // The ephemeral key must be of the same key type as the recipient's.
        EXPECT_EQ(EVP_PKEY_get_base_id(eph), EVP_PKEY_get_base_id(holder(name).id.key.get()));
        EXPECT_EQ(ukm_len, std::string(name) == "gost2012_512" ? 16u : 8u);
        EXPECT_EQ(nid, KVT_NID_GOST89_PARAM_Z);
    }
}

// The control table of the engine's public-key methods, on an operation of a provider key: the
// engine "gost"'s parameter-set and cipher codes and the MAC key are refused with a line; there
// is no control-string slot.
TEST_F(MscryptoapiEngine, PublicKeyControlsAsListed)
{
    const Holder &h = holder("gost2012_256");
    kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
    ASSERT_TRUE(key);
    // The context is a signing operation on the provider key. All rows below run in order on this
    // one context.
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string refused = "pkey_mscryptoapi_ctrl() : unsupported type: ";
    struct Row {
        int type;
        int p1;
        void *p2;
        int answer;
        std::string line;
    };
    const std::vector<Row> rows = {
        {EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD *>(EVP_get_digestbynid(KVT_NID_MD_GOST12_256)), 1, ""},
        {EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD *>(EVP_sha256()), 0, ""},
        {EVP_PKEY_CTRL_PEER_KEY, 2, nullptr, 0, ""},
        {EVP_PKEY_CTRL_PEER_KEY, 3, nullptr, 1, ""},
        {EVP_PKEY_CTRL_PEER_KEY, 2, nullptr, 1, ""},
        {EVP_PKEY_CTRL_PEER_KEY, 4, nullptr, -2, ""},
        {EVP_PKEY_CTRL_PKCS7_ENCRYPT, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_PKCS7_DECRYPT, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_PKCS7_SIGN, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_DIGESTINIT, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_SET_IV, 8, ukm, 1, ""},
        {EVP_PKEY_CTRL_CMS_ENCRYPT, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_CMS_DECRYPT, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_CMS_SIGN, 0, nullptr, 1, ""},
        {EVP_PKEY_CTRL_SET_MAC_KEY, 32, ukm, -2, refused + "6\n"},
        {0x1001, KVT_NID_GOST2012_256_PARAMSET_A, nullptr, -2, refused + "4097\n"},
        {0x1002, 0, nullptr, -2, refused + "4098\n"},
        {0x1004, KVT_NID_GOST89_CRYPTOPRO_A, nullptr, -2, refused + "4100\n"},
        {0x2000, 0, nullptr, -2, refused + "8192\n"},
    };
    for (const Row &row : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, row.type, row.p1, row.p2), row.answer) << row.type;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line) << row.type;
        ERR_clear_error();
    }
    // -2 means the methods have no control-string slot.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A"), -2);
    // A software key through these methods (the command line's default) keeps the engine "gost"'s.
    kvt_ptr<EVP_PKEY_CTX> soft(EVP_PKEY_CTX_new(X509_get0_pubkey(h.id.cert.get()), engine_));
    ASSERT_EQ(EVP_PKEY_encrypt_init(soft.get()), 1);
    // On a software key, code 0x1004 with a cipher nid is accepted (1) rather than refused as on
    // the provider key.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(soft.get(), -1, -1, 0x1004, KVT_NID_GOST89_CRYPTOPRO_A, nullptr), 1);
    ERR_clear_error();
}

// The engine's ASN.1 key methods: listed by the selector with their PEM names, and taken by GOST
// provider keys, which encode and print their public key as the certificate's and have no
// private-key coding or printing.
TEST_F(MscryptoapiEngine, AsnMethodsOfProviderKeys)
{
    const int *nids = nullptr;
    ENGINE_PKEY_ASN1_METHS_PTR select = ENGINE_get_pkey_asn1_meths(engine_);
    ASSERT_NE(select, nullptr);
    // With no method pointer, the selector returns its nid list and count: the three GOST key
    // nids.
    ASSERT_EQ(select(engine_, nullptr, &nids, 0), 3);
    struct Row {
        const char *holder;
        int nid;
        const char *pem;
        const char *info;
    };
    const Row rows[] = {
        {"gost2001", KVT_NID_GOST2001, "GOST3410-2001-MSCRYPTOAPI", "GOST R 34.10-2001 MSCRYPTOAPI"},
        {"gost2012_256", KVT_NID_GOST2012_256, "GOST3410-2012-256-MSCRYPTOAPI",
         "GOST R 34.10-2012-256 MSCRYPTOAPI"},
        {"gost2012_512", KVT_NID_GOST2012_512, "GOST3410-2012-512-MSCRYPTOAPI",
         "GOST R 34.10-2012-512 MSCRYPTOAPI"},
    };
    for (size_t i = 0; i < 3; ++i) {
        const Row &row = rows[i];
        EXPECT_EQ(nids[i], row.nid);
        const EVP_PKEY_ASN1_METHOD *ameth = ENGINE_get_pkey_asn1_meth(engine_, row.nid);
        ASSERT_NE(ameth, nullptr) << row.pem;
        int id = 0;
        int base = 0;
        int flags = 0;
        const char *info = nullptr;
        const char *pem = nullptr;
        ASSERT_EQ(EVP_PKEY_asn1_get0_info(&id, &base, &flags, &info, &pem, ameth), 1);
        EXPECT_EQ(id, row.nid);
        EXPECT_STREQ(pem, row.pem);
        EXPECT_STREQ(info, row.info);
        // Every one of these methods must carry the flag that marks a signature's algorithm
        // parameters as NULL.
        EXPECT_NE(flags & ASN1_PKEY_SIGPARAM_NULL, 0);
        // The library finds the method by its name; the GOST key type keeps the engine "gost"'s.
        ENGINE *found = nullptr;
        // EVP_PKEY_asn1_find_str returns the engine it found with a reference, which ENGINE_finish
        // releases.
        EXPECT_EQ(EVP_PKEY_asn1_find_str(&found, row.pem, -1), ameth);
        if (found != nullptr) {
            ENGINE_finish(found);
        }
        // The certificate's key must not use the engine's method; only the provider key does.
        EXPECT_NE(EVP_PKEY_get0_asn1(X509_get0_pubkey(holder(row.holder).id.cert.get())), ameth);

        const Holder &h = holder(row.holder);
        kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
        ASSERT_TRUE(key) << row.pem;
        EXPECT_EQ(EVP_PKEY_get0_asn1(key.get()), ameth) << row.pem;
        EVP_PKEY *cert_key = X509_get0_pubkey(h.id.cert.get());
        unsigned char *der = nullptr;
        // The provider key must encode its public key to the same SubjectPublicKeyInfo DER as the
        // certificate's key.
        const int der_len = i2d_PUBKEY(key.get(), &der);
        unsigned char *cert_der = nullptr;
        const int cert_der_len = i2d_PUBKEY(cert_key, &cert_der);
        ASSERT_GT(der_len, 0) << row.pem;
        EXPECT_EQ(vtest::to_hex(der, static_cast<size_t>(der_len)),
                  vtest::to_hex(cert_der, static_cast<size_t>(cert_der_len)));
        OPENSSL_free(der);
        OPENSSL_free(cert_der);
        // The printed text of a key, read back from a memory BIO. The print call's own return
        // value is not checked.
        const auto printed = [](EVP_PKEY *k, bool priv) {
            kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
            if (priv) {
                EVP_PKEY_print_private(out.get(), k, 0, nullptr);
            } else {
                EVP_PKEY_print_public(out.get(), k, 0, nullptr);
            }
            char *text = nullptr;
            const long n = BIO_get_mem_data(out.get(), &text);
            return std::string(text, static_cast<size_t>(n));
        };
        const std::string pub_text = printed(key.get(), false);
        EXPECT_NE(pub_text.find("Public key:"), std::string::npos) << pub_text;
        EXPECT_EQ(pub_text, printed(cert_key, false));
        // Printing the provider key as private must never show "Private key". i2d_PrivateKey must
        // fail on it.
        EXPECT_EQ(printed(key.get(), true).find("Private key"), std::string::npos);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), cert_key), 1);
        EXPECT_LE(i2d_PrivateKey(key.get(), nullptr), 0) << row.pem;
        ERR_clear_error();
    }
}

// The provider checks a provider key's signature with the digest given: a good one, a changed
// one and one announced under another digest.
TEST_F(MscryptoapiEngine, ProviderVerifiesProviderSignatures)
{
    struct Row {
        const char *holder;
        int md_nid;
        int other_md_nid;
    };
    // Every failing case must end its error output with this line. Earlier lines may come before
    // it, hence the suffix comparison below.
    const std::string line = "GOST3410_mscryptoapi_verify() : mscryptoapi_gost_verify() failed\n";
    for (const Row &row : {Row{"gost2001", KVT_NID_MD_GOST94, KVT_NID_MD_GOST12_256},
                           Row{"gost2012_256", KVT_NID_MD_GOST12_256, KVT_NID_MD_GOST94},
                           Row{"gost2012_512", KVT_NID_MD_GOST12_512, KVT_NID_MD_GOST12_256}}) {
        const Holder &h = holder(row.holder);
        kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
        ASSERT_TRUE(key) << row.holder;
        const EVP_MD *md = EVP_get_digestbynid(row.md_nid);
        unsigned char digest[64];
        unsigned int digest_len = 0;
        const std::string data = "signed in the provider, checked in the provider";
        // The digest is computed in software. Only signing and verification involve the provider.
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &digest_len, md, nullptr), 1);
        kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        unsigned char sig[128];
        size_t sig_len = sizeof(sig);
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig, &sig_len, digest, digest_len), 1) << row.holder;
        struct Case {
            int md_nid;
            // A flip index of sig_len means the signature is left unchanged.
            size_t flip; // signature byte changed, or sig_len for none
            int answer;
        };
        // The cases: unchanged with the right digest, first byte flipped, last byte flipped, and
        // unchanged but announced under the other digest nid. Only the first must verify.
        for (const Case &c : {Case{row.md_nid, sig_len, 1}, Case{row.md_nid, 0, 0},
                              Case{row.md_nid, sig_len - 1, 0}, Case{row.other_md_nid, sig_len, 0}}) {
            unsigned char changed[128];
            std::memcpy(changed, sig, sig_len);
            if (c.flip < sig_len) {
                changed[c.flip] ^= 0x10;
            }
            testing::internal::CaptureStderr();
            EXPECT_EQ(GOST3410_mscryptoapi_verify(c.md_nid, digest, digest_len, changed, sig_len, key.get()),
                      c.answer)
                << row.holder << " " << c.flip;
            const std::string err = testing::internal::GetCapturedStderr();
            if (c.answer == 1) {
                EXPECT_EQ(err, "");
            } else {
                // If the output is shorter than the line, the whole output is compared, and the
                // check fails.
                EXPECT_EQ(err.substr(err.size() >= line.size() ? err.size() - line.size() : 0), line);
            }
        }
        // The certificate's public key checks the same signature.
        EXPECT_EQ(GOST3410_mscryptoapi_verify(row.md_nid, digest, digest_len, sig, sig_len,
                                              X509_get0_pubkey(h.id.cert.get())),
                  1);
    }
}

// The parameter set of the provider's re-export: the one its blob names, else the provider's
// default, whatever set the incoming transport used (the engine "gost" wraps under Z). The
// provider here keeps CryptoPro-A as default and exports as each mode says.
TEST_F(MscryptoapiEngine, ReExportUnderTheProvidersParameterSet)
{
    // The destructor resets both test hooks when the test ends, even after a failed ASSERT, so
    // later tests see the default cipher and the as-imported export mode.
    struct Reset {
        ~Reset()
        {
            wincrypt_test_set_default_cipher_oid(nullptr);
            wincrypt_test_set_export_mode(WINCRYPT_TEST_EXPORT_AS_IMPORTED);
        }
    } reset;
    const char *const cryptopro_a = "1.2.643.2.2.31.1";
    const Holder &h = holder("gost2012_256");
    kvt_ptr<EVP_PKEY> key(load("CertID:" + h.thumb, kPin));
    ASSERT_TRUE(key);
    capi::ProvOwner prov;
    // A verify-only context with no container, enough to ask the provider for its cipher.
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, nullptr, nullptr, PROV_VELUMARK_GOST, CRYPT_VERIFYCONTEXT));
    // Before the hook is set, the provider reports PARAM_Z. With cryptopro_a as the default cipher
    // OID it reports CRYPTOPRO_A.
    EXPECT_EQ(GetProvCipherNid(prov.prov), KVT_NID_GOST89_PARAM_Z);
    wincrypt_test_set_default_cipher_oid(cryptopro_a);
    EXPECT_EQ(GetProvCipherNid(prov.prov), KVT_NID_GOST89_CRYPTOPRO_A);
    const std::vector<unsigned char> cek(32, 0x6b);
    // Each export mode changes how the provider re-exports the session key. The decrypt must still
    // return the original content key in every mode.
    for (const int mode : {WINCRYPT_TEST_EXPORT_AS_IMPORTED, WINCRYPT_TEST_EXPORT_UNDER_DEFAULT,
                           WINCRYPT_TEST_EXPORT_UNDER_DEFAULT_BARE}) {
        wincrypt_test_set_export_mode(mode);
        const std::vector<unsigned char> wrapped = wrap_for(h.id.cert.get(), cek);
        ASSERT_FALSE(wrapped.empty());
        std::vector<unsigned char> out;
        std::string err;
        EXPECT_EQ(decrypt(key.get(), nullptr, wrapped, out, &err), 1) << mode << "\n" << err;
        EXPECT_EQ(out, cek) << mode;
    }
}

} // namespace
