// Store profiles and store address books through the entry points: keys imported with capictl
// into PIN-sealed containers linked from the "My" store sign (attached and detached) and develope
// for every key type, read by SsfVerify with a store PabSpec and by the OpenSSL command line; a
// software key of the same type signs between and after; the failing rows (wrong PIN, cancelled
// prompts and picker, unknown ids, a certificate over another key's container); the content
// algorithm's second identifier when the provider refuses the first; the trust status of chains.
// Built twice: provider messages and digests on, and the library alone ("NoCsp.").
#include "ssf_test_env.h"

#include "csp_specific.h"
#include "csp_store.h"
#include "ssf_utils.h"
#include "base/kvt_ptr.h"
#include "engines/mscryptoapi/mscryptoapi.h"
#include "scripted_prompts.h"
#include "test_openssl_cli.h"
#include "wincrypt_interposer.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

SSF_TEST_ENVIRONMENT(ssf_test::variant_config);

namespace
{

using ssf_test::bytes;
using ssf_test::decode;
using ssf_test::encode;
using ssf_test::len;

using ssf_test::Party;
using ssf_test::RecordList;

const std::string kDocument = "Velumark document in a store\n\x01\x02\x00 binary tail";
// Not made of hex digits alone, so that the log's pointer values cannot hold it by chance.
const char kPin[] = "pin-2468";

std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

void add_to_store(const char *name, X509 *cert)
{
    capi::StoreOwner store(CertOpenSystemStoreA(0, name));
    ASSERT_NE(nullptr, store.store);
    const std::string der = der_of(cert);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store.store, X509_ASN_ENCODING, bytes(der),
                                                 static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    store.reset();
}

struct Outcome {
    int32_t rc = -1;
    uint32_t code = 0;
    std::string out;
};

Outcome sign(const std::string &id, const std::string &profile, const char *password, unsigned char detached)
{
    RecordList list;
    SigRcpSsfInfo *rec = list.add(id, profile, password);
    const std::string in = encode(kDocument);
    unsigned char *data = nullptr;
    int32_t length = 0;
    Outcome o;
    o.rc = SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, detached, bytes(in), len(in), list.list(), &data,
                   &length);
    o.out = ssf_test::take_output(&data, &length);
    o.code = rec->uResult;
    return o;
}

Outcome develope(const std::string &enveloped, const std::string &id, const std::string &profile,
                 const char *password)
{
    ssf_test::Record rec(id, profile, password);
    unsigned char *data = nullptr;
    int32_t length = 0;
    Outcome o;
    o.rc = SsfDevelope("PKCS7", 5, bytes(enveloped), len(enveloped), rec.rec, &data, &length);
    o.code = rec.rec->uResult;
    const std::string wrapped = ssf_test::take_output(&data, &length);
    if (o.rc == 0) {
        o.out = decode(wrapped);
    }
    return o;
}

class StoreProfile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The address book: a store with the CA certificates and every imported party.
        add_to_store("Root", pki_.root().cert.get());
        add_to_store("CA", pki_.intermediate().cert.get());
        add_to_store("AddressBook", pki_.root().cert.get());
        add_to_store("AddressBook", pki_.intermediate().cert.get());
    }

    vtest::RunResult capictl(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {CAPICTL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> full = {"VELUMARK_CAPI_ROOT=" + ssf_test::home().file("capi")};
        full.insert(full.end(), env.begin(), env.end());
        return vtest::run_program(argv, full);
    }

    // A party of the key type whose PKCS#12 file capictl imports under kPin (its certificate
    // linked from "My"), also put into the address book.
    const Party &provision(const std::string &name, const std::string &key_type)
    {
        const Party &p = pki_.party(name, key_type);
        const std::string container = "c-" + std::to_string(containers_++);
        const vtest::RunResult r =
            capictl({"import-p12", "-in", p.p12, "-container", container, "-password", "env:P12_PASSWORD",
                     "-pin", "env:CONTAINER_PIN"},
                    {"P12_PASSWORD=" + p.password, std::string("CONTAINER_PIN=") + kPin});
        EXPECT_EQ(0, r.exit_code) << r.out << r.err;
        last_container_ = container;
        add_to_store("AddressBook", p.id.cert.get());
        return p;
    }

    Outcome envelope(const std::string &recipient_id, const std::string &pab)
    {
        const std::string in = encode(kDocument);
        RecordList recipients;
        SigRcpSsfInfo *rec = recipients.add(recipient_id, "", nullptr);
        unsigned char *data = nullptr;
        int32_t length = 0;
        Outcome o;
        o.rc = SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, bytes(in), len(in), pab.data(), len(pab), nullptr,
                           0, recipients.list(), &data, &length);
        o.out = ssf_test::take_output(&data, &length);
        o.code = rec->uResult;
        return o;
    }

    // SsfVerify with the store address book: the call's code and the one record's code.
    std::pair<int32_t, uint32_t> verify(const std::string &signed_data, bool detached)
    {
        const std::string pab = "AddressBook";
        const std::string content = encode(kDocument);
        SigRcpSsfInfoList results = nullptr;
        unsigned char *data = nullptr;
        int32_t length = 0;
        const int32_t rc = SsfVerify("PKCS7", 5, 1, bytes(signed_data), len(signed_data),
                                     detached ? bytes(content) : nullptr, detached ? len(content) : 0,
                                     pab.data(), len(pab), nullptr, 0, &results, &data, &length);
        const std::string out = ssf_test::take_output(&data, &length);
        uint32_t code = 0xFFFF;
        if (results != nullptr && results->ptrSigRcp != nullptr && results->next == nullptr) {
            code = results->ptrSigRcp->uResult;
        }
        SsfDELSigRcpSsfInfoList(&results);
        if (rc == 0) {
            EXPECT_EQ(kDocument, decode(out));
        }
        return {rc, code};
    }

    vtest::RunResult openssl(const std::vector<std::string> &args)
    {
        return vtest::run_openssl(OPENSSL_PROGRAM,
                                  vtest::openssl_engine_env(dir_.path(), KVT_GOST_ENGINE_MODULE), args);
    }

    // `openssl cms -verify` with the engine module; "" when it verifies the document.
    std::string cms_verify(const std::string &der, bool detached)
    {
        vtest::write_file(dir_.file("sig.der"), der);
        vtest::write_file(dir_.file("content.bin"), kDocument);
        std::vector<std::string> args = {
            "cms",     "-verify",      "-binary", "-inform",           "DER", "-in", dir_.file("sig.der"),
            "-CAfile", pki_.ca_file(), "-out",    dir_.file("out.bin")};
        if (detached) {
            args.push_back("-content");
            args.push_back(dir_.file("content.bin"));
        }
        const vtest::RunResult r = openssl(args);
        if (r.exit_code != 0) {
            return r.err + r.out;
        }
        return vtest::read_file(dir_.file("out.bin")) == kDocument ? "" : "content differs";
    }

    vtest::TempDir dir_;
    ssf_test::Pki pki_{dir_.path()};
    int containers_ = 0;
    std::string last_container_;
};

class StoreKeyType : public StoreProfile, public ::testing::WithParamInterface<const char *>
{
};

// Signed with the store key, attached and detached: SsfVerify with the store address book and the
// OpenSSL command line accept it; a software key of the same type signs before and after.
TEST_P(StoreKeyType, SignsAndVerifies)
{
    const Party &p = provision(std::string("Store Signer ") + GetParam(), GetParam());
    const Party &soft = pki_.party(std::string("Soft Signer ") + GetParam(), GetParam());
    add_to_store("AddressBook", soft.id.cert.get());
    for (const unsigned char detached : {static_cast<unsigned char>(0), static_cast<unsigned char>(1)}) {
        SCOPED_TRACE(detached != 0 ? "detached" : "attached");
        const Outcome before = sign(soft.sha1id, "pkcs12=" + soft.p12, soft.password.c_str(), detached);
        ASSERT_EQ(0, before.rc);
        const Outcome store = sign(p.sha1id, "My", kPin, detached);
        ASSERT_EQ(0, store.rc);
        EXPECT_EQ(0u, store.code);
        const Outcome after = sign(soft.sha1id, "pkcs12=" + soft.p12, soft.password.c_str(), detached);
        ASSERT_EQ(0, after.rc);
        for (const std::string *der : {&before.out, &store.out, &after.out}) {
            EXPECT_EQ(std::make_pair(0, 0u), verify(*der, detached != 0));
            EXPECT_EQ("", cms_verify(*der, detached != 0));
        }
    }
    // The subject text names the certificate too.
    EXPECT_EQ(0, sign(p.subject, "My", kPin, 0).rc);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, StoreKeyType,
                         ::testing::Values("gost2012_256", "gost2012_512", "rsa", "DSA"));

// A DSA store key's signatures verify against its certificate whatever the sizes of r and s: about
// one value in two has a leading zero byte, so a fixed-width reading of the provider's value would
// fail that often.
TEST_F(StoreProfile, DsaSignaturesAllVerify)
{
    const Party &p = provision("Store DSA Signer", "DSA");
    ssf_test::Record rec(p.sha1id, "My", kPin);
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *chain = nullptr;
    ASSERT_EQ(0, ssf_load_cert_and_key_store("My", kPin, p.sha1id.c_str(), rec.rec, 1, &cert, &key, nullptr,
                                             &chain));
    const kvt_ptr<X509> cert_owner(cert);
    const kvt_ptr<EVP_PKEY> key_owner(key);
    sk_X509_pop_free(chain, X509_free);
    ASSERT_NE(nullptr, key);
    EVP_PKEY *pub = X509_get0_pubkey(cert);
    ASSERT_NE(nullptr, pub);
    int verified = 0;
    for (int i = 0; i < 200; ++i) {
        unsigned char digest[20];
        ASSERT_EQ(1, RAND_bytes(digest, sizeof digest));
        const kvt_ptr<EVP_PKEY_CTX> sign_ctx(EVP_PKEY_CTX_new(key, nullptr));
        ASSERT_TRUE(sign_ctx);
        ASSERT_EQ(1, EVP_PKEY_sign_init(sign_ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(sign_ctx.get(), EVP_sha1()));
        unsigned char sig[128];
        size_t sig_len = sizeof sig;
        if (EVP_PKEY_sign(sign_ctx.get(), sig, &sig_len, digest, sizeof digest) != 1) {
            ADD_FAILURE() << "signature " << i << " not made";
            continue;
        }
        const kvt_ptr<EVP_PKEY_CTX> verify_ctx(EVP_PKEY_CTX_new(pub, nullptr));
        ASSERT_TRUE(verify_ctx);
        ASSERT_EQ(1, EVP_PKEY_verify_init(verify_ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(verify_ctx.get(), EVP_sha1()));
        if (EVP_PKEY_verify(verify_ctx.get(), sig, sig_len, digest, sizeof digest) == 1) {
            ++verified;
        }
    }
    EXPECT_EQ(200, verified);
    EXPECT_EQ(0u, rec.rec->uResult);
}

class StoreRecipient : public StoreProfile, public ::testing::WithParamInterface<const char *>
{
};

// Enveloped to a recipient of the store address book: the OpenSSL command line opens it with the
// software key and SsfDevelope with the store profile; `openssl cms -encrypt` opens with the
// store profile too.
TEST_P(StoreRecipient, EnvelopesAndDevelopes)
{
    const Party &p = provision(std::string("Store Recipient ") + GetParam(), GetParam());
    const Outcome env = envelope(p.sha1id, "AddressBook");
    ASSERT_EQ(0, env.rc);
    EXPECT_EQ(0u, env.code);
    vtest::write_file(dir_.file("env.der"), env.out);
    const vtest::RunResult r = openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                                        dir_.file("env.der"), "-recip", p.cert_pem, "-inkey", p.key_pem,
                                        "-passin", "pass:" + p.password, "-out", dir_.file("env-out.bin")});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(kDocument, vtest::read_file(dir_.file("env-out.bin")));

    const Outcome opened = develope(env.out, p.sha1id, "My", kPin);
    EXPECT_EQ(0, opened.rc);
    EXPECT_EQ(0u, opened.code);
    EXPECT_EQ(kDocument, opened.out);

    vtest::write_file(dir_.file("plain.bin"), kDocument);
    const vtest::RunResult e =
        openssl({"cms", "-encrypt", "-binary", "-gost89", "-in", dir_.file("plain.bin"), "-outform", "DER",
                 "-out", dir_.file("enc.der"), p.cert_pem});
    ASSERT_EQ(0, e.exit_code) << e.err;
    const Outcome cms = develope(vtest::read_file(dir_.file("enc.der")), p.sha1id, "My", kPin);
    EXPECT_EQ(0, cms.rc);
    EXPECT_EQ(0u, cms.code);
    EXPECT_EQ(kDocument, cms.out);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, StoreRecipient,
                         ::testing::Values("gost2001", "gost2012_256", "gost2012_512", "rsa"));

// The failing rows of store profiles: the call's code and the record's.
TEST_F(StoreProfile, FailingRows)
{
    const Party &p = provision("Store Rows", "gost2012_256");
    const std::string container = last_container_;
    // A certificate linked to the container of another key.
    const Party &other = pki_.party("Store Foreign", "gost2012_256");
    // (capictl refuses such a link, so it is made through the layer.)
    {
        const std::string der = der_of(other.id.cert.get());
        capi::ContextOwner c(
            CertCreateCertificateContext(X509_ASN_ENCODING, bytes(der), static_cast<DWORD>(der.size())));
        ASSERT_NE(nullptr, c.context);
        std::wstring wcontainer(container.begin(), container.end());
        std::wstring wprov(VELUMARK_GOST_PROV_W);
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = &wcontainer[0];
        info.pwszProvName = &wprov[0];
        info.dwProvType = PROV_VELUMARK_GOST;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(c.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        capi::StoreOwner my(CertOpenSystemStoreA(0, "My"));
        EXPECT_TRUE(
            CertAddCertificateContextToStore(my.store, c.context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        my.reset();
        c.reset();
    }
    test_prompts::ScriptedPrompts prompts;
    struct Row {
        const char *name;
        std::string id;
        const char *password;
        uint32_t code;
    };
    const std::vector<Row> rows = {
        {"WrongPin", p.sha1id, "1111", 25},
        {"UnknownId", "CN=Nobody", kPin, 22},
        {"UnknownSha1Id", std::string(59, '0').replace(2, 1, " "), kPin, 22},
        {"IdWithTab", "CN=Store\tRows", kPin, 22},
        {"PickerCancelled", "*", kPin, 22},
        {"ForeignContainer", other.sha1id, kPin, 24},
        // Without a password the provider asks when the key signs; cancelled there.
        {"PromptCancelled", p.sha1id, nullptr, 124},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = sign(row.id, "My", row.password, 0);
        EXPECT_EQ(5, o.rc);
        EXPECT_EQ(row.code, o.code);
        EXPECT_TRUE(o.out.empty());
    }
    EXPECT_EQ(1u, prompts.count(test_prompts::PromptKind::choose_certificate));
    EXPECT_EQ(1u, prompts.count(test_prompts::PromptKind::key_password));
    // No PIN reaches the log.
    EXPECT_EQ(std::string::npos, ssf_test::home().log().find(kPin));
}

// The picker offers the store's certificates; the pick signs. The PIN typed at the provider's
// prompt works as the record's.
TEST_F(StoreProfile, PickerAndProviderPrompt)
{
    const Party &p = provision("Store Picked", "gost2012_256");
    test_prompts::ScriptedPrompts prompts;
    prompts.answer_choose_certificate(0);
    const Outcome picked = sign("*", "My", kPin, 0);
    EXPECT_EQ(0, picked.rc);
    EXPECT_EQ(0u, picked.code);
    prompts.answer_key_password(std::string(kPin));
    const Outcome typed = sign(p.sha1id, "My", nullptr, 0);
    EXPECT_EQ(0, typed.rc);
    EXPECT_EQ(0u, typed.code);
    EXPECT_EQ(1u, prompts.count(test_prompts::PromptKind::key_password));
}

// Developing: a wrong PIN typed at the provider's prompt stops at once (asked once, 9/25); a
// wrong record PIN is 25; another recipient's envelope is 27.
TEST_F(StoreProfile, DevelopeFailingRows)
{
    const Party &p = provision("Store Developer", "gost2012_256");
    const Party &stranger = pki_.party("Store Stranger", "gost2012_256");
    add_to_store("AddressBook", stranger.id.cert.get());
    const Outcome env = envelope(p.sha1id, "AddressBook");
    ASSERT_EQ(0, env.rc);
    const Outcome foreign = envelope(stranger.sha1id, "AddressBook");
    ASSERT_EQ(0, foreign.rc);

    test_prompts::ScriptedPrompts prompts;
    prompts.answer_key_password(std::string("0000"));
    const Outcome typed = develope(env.out, p.sha1id, "My", nullptr);
    EXPECT_EQ(9, typed.rc);
    EXPECT_EQ(25u, typed.code);
    EXPECT_EQ(1u, prompts.count(test_prompts::PromptKind::key_password));

    const Outcome wrong = develope(env.out, p.sha1id, "My", "0000");
    EXPECT_EQ(9, wrong.rc);
    EXPECT_EQ(25u, wrong.code);
    const Outcome not_mine = develope(foreign.out, p.sha1id, "My", kPin);
    EXPECT_EQ(9, not_mine.rc);
    EXPECT_EQ(27u, not_mine.code);
    const Outcome no_store = develope(env.out, p.sha1id, "NoSuchStore", kPin);
    EXPECT_EQ(9, no_store.rc);
    EXPECT_EQ(23u, no_store.code);
}

// A user name after "/" admits only certificates of that common name.
TEST_F(StoreProfile, UserNameInProfile)
{
    const Party &p = provision("Store User", "gost2012_256");
    EXPECT_EQ(0, sign(p.sha1id, "My/Store User", kPin, 0).rc);
    const Outcome other = sign(p.sha1id, "My/Someone Else", kPin, 0);
    EXPECT_EQ(5, other.rc);
    EXPECT_EQ(22u, other.code);
}

// ---- The content algorithm's second identifier -------------------------------------------------

// The DER of the enveloped content's algorithm parameters.
std::string content_parameters(PKCS7 *p7)
{
    if (p7 == nullptr || !PKCS7_type_is_enveloped(p7)) {
        return "";
    }
    unsigned char *der = nullptr;
    const int n = i2d_ASN1_TYPE(p7->d.enveloped->enc_data->algorithm->parameter, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

// A provider that does not know "1.2.643.2.2.21" (the layer's test hook refusing it) is asked once
// more with the CryptoPro-A parameter set's identifier, and the envelope made so develops; a second
// refusal, or a refusal for another reason than the algorithm, ends the call without output.
TEST_F(StoreProfile, ContentAlgorithmFallback)
{
    const Party &p = provision("Fallback Recipient", "gost2012_256");
    const kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    ASSERT_TRUE(certs);
    ASSERT_EQ(1, X509_up_ref(p.id.cert.get()));
    ASSERT_GT(sk_X509_push(certs.get(), p.id.cert.get()), 0);
    const char *const first = szOID_CP_GOST_28147;
    const char *const second = szOID_Gost28147_89_CryptoPro_A_ParamSet;
    const std::string set_a("\x06\x07\x2a\x85\x03\x02\x02\x1f\x01", 9); // the second as DER
    const std::string refused_first =
        "CSP_PKCS7_encrypt() 3 : CryptEncryptMessage() failed, GetLastError = 0x";
    const std::string refused_second =
        "CSP_PKCS7_encrypt() 4 : CryptEncryptMessage() failed, GetLastError = 0x";
    struct Row {
        const char *name;
        HRESULT first_error;  // the hook's refusal of the first identifier (0: none)
        HRESULT second_error; // and of the second
        unsigned long first_calls;
        unsigned long second_calls; // a size pass and the encryption when it is taken
        bool develops;
        std::vector<std::string> errors;
    };
    const Row rows[] = {
        {"Known", 0, 0, 2, 0, true, {}},
        {"FirstUnknown", CRYPT_E_UNKNOWN_ALGO, 0, 1, 2, true, {refused_first + "80091002"}},
        {"FirstBadAlgid", NTE_BAD_ALGID, 0, 1, 2, true, {refused_first + "80090008"}},
        {"BothUnknown",
         CRYPT_E_UNKNOWN_ALGO,
         CRYPT_E_UNKNOWN_ALGO,
         1,
         1,
         false,
         {refused_first + "80091002", refused_second + "80091002"}},
        {"SecondBadKey",
         NTE_BAD_ALGID,
         NTE_BAD_KEY,
         1,
         1,
         false,
         {refused_first + "80090008", refused_second + "80090003"}},
        {"OtherError", NTE_BAD_KEY, 0, 1, 0, false, {refused_first + "80090003"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        wincrypt_test_encrypt_hook_reset(1);
        wincrypt_test_refuse_content_alg(first, row.first_error);
        wincrypt_test_refuse_content_alg(second, row.second_error);
        const std::string before = ssf_test::home().log();
        const kvt_ptr<BIO> content(BIO_new_mem_buf(kDocument.data(), static_cast<int>(kDocument.size())));
        ASSERT_TRUE(content);
        const kvt_ptr<PKCS7> p7(CSP_PKCS7_encrypt(certs.get(), content.get()));
        EXPECT_EQ(row.first_calls, wincrypt_test_encrypt_calls(first));
        EXPECT_EQ(row.second_calls, wincrypt_test_encrypt_calls(second));
        wincrypt_test_encrypt_hook_reset(0);
        EXPECT_EQ(row.errors, ssf_test::error_messages(ssf_test::home().log().substr(before.size())));
        ASSERT_EQ(row.develops, p7 != nullptr);
        if (!row.develops) {
            continue;
        }
        // Under the second identifier the content is encrypted under the set it names.
        EXPECT_EQ(row.second_calls != 0, content_parameters(p7.get()).find(set_a) != std::string::npos);
        unsigned char *der = nullptr;
        const int n = i2d_PKCS7(p7.get(), &der);
        ASSERT_GT(n, 0);
        const std::string enveloped(reinterpret_cast<char *>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        const Outcome opened = develope(enveloped, p.sha1id, "My", kPin);
        EXPECT_EQ(0, opened.rc);
        EXPECT_EQ(0u, opened.code);
        EXPECT_EQ(kDocument, opened.out);
    }
}

// ---- Trust of chains --------------------------------------------------------------------------

class ChainTrust : public ::testing::Test
{
  protected:
    static test_pki::Identity make(const std::string &cn, const test_pki::CertSpec &base,
                                   const test_pki::Identity *issuer, uint64_t serial)
    {
        test_pki::CertSpec spec = base;
        spec.subject = "/CN=" + cn;
        spec.serial = serial;
        // Issuers are made first (lower serials); each certificate ends a minute earlier than those
        // made before it, so that none outlives its issuer however slowly the test runs.
        spec.validity.not_after -= static_cast<int64_t>(serial) * 60;
        return test_pki::make_identity({"gost2012_256", "A", {}}, spec, issuer);
    }

    // The error status of the layer's chain for cert, as both functions below get it; ~0 when the
    // layer builds none.
    static DWORD chain_bits(X509 *cert)
    {
        capi::ContextOwner ctx(X509_to_CertificateContext(cert));
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        capi::ChainOwner chain;
        DWORD bits = ~0u;
        if (ctx.context != nullptr && CertGetCertificateChain(nullptr, ctx.context, nullptr, nullptr, &para,
                                                              0, nullptr, &chain.chain)) {
            bits = chain.chain->TrustStatus.dwErrorStatus;
            chain.reset();
        }
        ctx.reset();
        return bits;
    }

    // GetCertificateTrustedStatusWin, and IsCertificateValidCSP with check_chain.
    static std::pair<int, int> judge(X509 *cert)
    {
        const int status = GetCertificateTrustedStatusWin(cert, 0xFFFFFFFFu, 0xFFFFFFFFu);
        capi::ContextOwner ctx(X509_to_CertificateContext(cert));
        const int valid = IsCertificateValidCSP(ctx.context, 1, 0, nullptr);
        ctx.reset();
        return {status, valid};
    }
};

// Forged: the CA's name as issuer, signed by another key (the verifier finds the CA by name and
// its key refuses the signature); Tampered: a good certificate with one signature byte flipped.
// The layer's own bits for each chain are asserted too, so that a chain refused for another reason
// than the row says fails.
TEST_F(ChainTrust, TrustBits)
{
    const test_pki::Identity root = make("Trust Root", test_pki::ca_spec("/CN=x"), nullptr, 1);
    const test_pki::Identity ca = make("Trust CA", test_pki::ca_spec("/CN=x"), &root, 2);
    test_pki::CertSpec no_sign = test_pki::ca_spec("/CN=x");
    no_sign.key_usage = "critical,digitalSignature";
    const test_pki::Identity weak_ca = make("Trust Weak CA", no_sign, &root, 3);
    const test_pki::Identity leaf = make("Trust Leaf", test_pki::user_spec("/CN=x"), &ca, 4);
    test_pki::CertSpec old = test_pki::user_spec("/CN=x");
    old.validity = test_pki::Validity{-10 * 86400, -86400};
    const test_pki::Identity expired = make("Trust Expired", old, &ca, 5);
    const test_pki::Identity under_leaf = make("Trust Under Leaf", test_pki::user_spec("/CN=x"), &leaf, 6);
    const test_pki::Identity under_weak = make("Trust Under Weak", test_pki::user_spec("/CN=x"), &weak_ca, 7);
    // A root outside "Root" (found in "CA"), and an issuer in no store at all.
    const test_pki::Identity other_root = make("Trust Other Root", test_pki::ca_spec("/CN=x"), nullptr, 8);
    const test_pki::Identity untrusted =
        make("Trust Untrusted", test_pki::user_spec("/CN=x"), &other_root, 9);
    const test_pki::Identity untrusted_expired = make("Trust Old Untrusted", old, &other_root, 10);
    const test_pki::Identity lost_ca = make("Trust Lost CA", test_pki::ca_spec("/CN=x"), &root, 11);
    const test_pki::Identity partial = make("Trust Partial", test_pki::user_spec("/CN=x"), &lost_ca, 12);
    test_pki::CertSpec forged_spec = test_pki::user_spec("/CN=Trust Forged");
    forged_spec.serial = 13;
    forged_spec.validity.not_after -= 13 * 60;
    const test_pki::KeyPtr forged_key = test_pki::make_key({"gost2012_256", "A", {}});
    const test_pki::KeyPtr impostor_key = test_pki::make_key({"gost2012_256", "A", {}});
    ASSERT_TRUE(forged_key && impostor_key);
    const test_pki::CertPtr forged =
        test_pki::make_cert(forged_spec, forged_key.get(), ca.cert.get(), impostor_key.get());
    const test_pki::Identity good_copy = make("Trust Tampered", test_pki::user_spec("/CN=x"), &ca, 14);
    ASSERT_TRUE(forged && good_copy);
    std::string tampered_der = der_of(good_copy.cert.get());
    tampered_der.back() = static_cast<char>(tampered_der.back() ^ 0x01); // last byte of the signature
    const unsigned char *p = bytes(tampered_der);
    const test_pki::CertPtr tampered(d2i_X509(nullptr, &p, len(tampered_der)));
    ASSERT_TRUE(root && ca && weak_ca && leaf && expired && under_leaf && under_weak && other_root &&
                untrusted && untrusted_expired && lost_ca && partial && tampered);
    add_to_store("Root", root.cert.get());
    for (const test_pki::Identity *i : {&ca, &weak_ca, &leaf, &other_root}) {
        add_to_store("CA", i->cert.get());
    }
    struct Row {
        const char *name;
        X509 *cert;
        DWORD bits; // the chain's error status from the layer
        int status; // GetCertificateTrustedStatusWin
        int valid;  // IsCertificateValidCSP with check_chain
    };
    const Row rows[] = {
        {"Good", leaf.cert.get(), 0, 0, 1},
        // The expired certificates began before their issuers, so they are not time-nested either.
        {"Expired", expired.cert.get(), CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED, 100, 0},
        {"UntrustedRoot", untrusted.cert.get(), CERT_TRUST_IS_UNTRUSTED_ROOT, 22, 0},
        {"ExpiredAndUntrusted", untrusted_expired.cert.get(),
         CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_IS_UNTRUSTED_ROOT, 22, 0},
        // The end entity that issued it is no CA, and its key usage has no keyCertSign.
        {"IssuedByEndEntity", under_leaf.cert.get(),
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 22, 0},
        {"CaWithoutKeyCertSign", under_weak.cert.get(), CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 22, 0},
        {"Partial", partial.cert.get(), CERT_TRUST_IS_PARTIAL_CHAIN, 22, 0},
        {"Forged", forged.get(), CERT_TRUST_IS_NOT_SIGNATURE_VALID, 22, 0},
        {"Tampered", tampered.get(), CERT_TRUST_IS_NOT_SIGNATURE_VALID, 22, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.bits, chain_bits(row.cert));
        EXPECT_EQ(std::make_pair(row.status, row.valid), judge(row.cert));
    }
}

} // namespace

// ---- The store services one by one -------------------------------------------------------------

TEST(StoreServices, HashIdsByLength)
{
    const std::pair<size_t, ALG_ID> rows[] = {{0, 0x801E},  {32, 0x801E}, {16, 0x8003},
                                              {20, 0x8004}, {28, 0x8000}, {64, 0x8000}};
    for (const auto &row : rows) {
        EXPECT_EQ(row.second, GetHashIdByLength(row.first)) << row.first;
    }
}

// Signing digests: the engine "mscryptoapi"'s records (hashed by the provider) with
// common:use_csp_crypto on, the engine "gost"'s and the library's otherwise; their digests are
// the command line's.
TEST(StoreServices, SigningDigests)
{
    const bool csp = ssf_test::variant_uses_csp();
    const std::pair<const EVP_MD *, const EVP_MD *> rows[] = {
        {get_md_gost94(), csp ? mscryptoapi_md_gost94() : EVP_get_digestbynid(NID_id_GostR3411_94)},
        {get_md_gost2012_256(),
         csp ? mscryptoapi_md_gost12_256() : EVP_get_digestbynid(NID_id_GostR3411_2012_256)},
        {get_md_gost2012_512(),
         csp ? mscryptoapi_md_gost12_512() : EVP_get_digestbynid(NID_id_GostR3411_2012_512)},
        {get_md_sha1(), csp ? mscryptoapi_md_sha1() : EVP_sha1()},
    };
    for (const auto &row : rows) {
        ASSERT_NE(nullptr, row.first);
        EXPECT_EQ(row.second, row.first) << EVP_MD_get0_name(row.first);
    }

    // The digests they make are those the command line makes with the engine module
    // ("openssl dgst -<name> <file>") of the same data.
    const struct {
        const EVP_MD *md;
        const char *cli_name;
    } digests[] = {
        {get_md_gost94(), "md_gost94"},
        {get_md_gost2012_256(), "md_gost12_256"},
        {get_md_gost2012_512(), "md_gost12_512"},
        {get_md_sha1(), "sha1"},
    };
    vtest::TempDir dir;
    const std::vector<std::string> env = vtest::openssl_engine_env(dir.path(), KVT_GOST_ENGINE_MODULE);
    std::string long_data;
    for (size_t i = 0; i < 100000; ++i) {
        long_data.push_back(static_cast<char>(i * 7 + i / 251));
    }
    for (const std::string &data : {std::string(), std::string("abc"), kDocument, long_data}) {
        ASSERT_TRUE(vtest::write_file(dir.file("data.bin"), data));
        for (const auto &d : digests) {
            SCOPED_TRACE(std::string(d.cli_name) + " of " + std::to_string(data.size()) + " bytes");
            const vtest::RunResult r = vtest::run_openssl(
                OPENSSL_PROGRAM, env, {"dgst", "-" + std::string(d.cli_name), dir.file("data.bin")});
            ASSERT_EQ(0, r.exit_code) << r.err;
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int md_len = 0;
            ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), md, &md_len, d.md, nullptr));
            static const char kHex[] = "0123456789abcdef";
            std::string hex;
            for (unsigned int i = 0; i < md_len; ++i) {
                hex.push_back(kHex[md[i] >> 4]);
                hex.push_back(kHex[md[i] & 0xf]);
            }
            EXPECT_EQ(r.out.substr(r.out.rfind("= ") + 2), hex + "\n");
        }
    }
}

TEST_F(StoreProfile, FindsCertificates)
{
    const Party &p = provision("Find Me", "gost2012_256");
    // By issuer and serial number (the serial's octets reversed for the store).
    PKCS7_ISSUER_AND_SERIAL ias{};
    ias.issuer = X509_get_issuer_name(p.id.cert.get());
    ias.serial = const_cast<ASN1_INTEGER *>(X509_get0_serialNumber(p.id.cert.get()));
    X509 *found = ssf_find_cert_in_pab(11, &ias, "AddressBook");
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(0, X509_cmp(found, p.id.cert.get()));
    X509_free(found);
    ias.issuer = X509_get_subject_name(p.id.cert.get());
    EXPECT_EQ(nullptr, ssf_find_cert_in_pab(11, &ias, "AddressBook"));
    EXPECT_EQ(nullptr, ssf_find_cert_in_pab(11, nullptr, "AddressBook"));

    STACK_OF(X509) *all = load_certs_from_pab_store("AddressBook");
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(3, sk_X509_num(all)); // root, intermediate, the party
    sk_X509_pop_free(all, X509_free);
    EXPECT_EQ(nullptr, load_certs_from_pab_store("NoSuchStore"));

    capi::StoreOwner my(SSF_OpenSystemStore("My/Find Me", 10, 1));
    ASSERT_NE(nullptr, my.store);
    test_prompts::ScriptedPrompts prompts;
    std::string upper = p.sha1id40;
    for (char &ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    struct Row {
        const char *name;
        std::string id;
        const char *user;
        HRESULT error; // 0: found; a system error code, an HRESULT or a toolkit code
    };
    const std::vector<Row> rows = {
        {"Sha1Id", p.sha1id, nullptr, 0},
        {"Sha1Id40", p.sha1id40, nullptr, 0},
        {"Subject", p.subject, nullptr, 0},
        {"UserName", p.sha1id, "Find Me", 0},
        {"OtherUserName", p.sha1id, "Find", CRYPT_E_NOT_FOUND},
        {"UpperCase", upper, nullptr, CRYPT_E_NOT_FOUND},
        {"NotADistinguishedName", "=nothing=", nullptr, CRYPT_E_INVALID_X500_STRING},
        {"ControlCharacter", "CN=Find\x01Me", nullptr, 22},
        {"PickerCancelled", "*", nullptr, ERROR_CANCELLED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DWORD error = 0xFFFF;
        capi::ContextOwner c(FindCertBySigRcpId(my.store, row.id.data(), static_cast<int32_t>(row.id.size()),
                                                nullptr, 0, &error, row.user, nullptr));
        EXPECT_EQ(row.error == 0, c.context != nullptr);
        EXPECT_EQ(row.error, error);
        c.reset();
    }
    // By the subject name blob.
    unsigned char *name = nullptr;
    const int name_len = i2d_X509_NAME(X509_get_subject_name(p.id.cert.get()), &name);
    CERT_NAME_BLOB blob{static_cast<DWORD>(name_len), name};
    capi::ContextOwner by_name(FindCertBySigRcpId(my.store, "x", 1, &blob, 0, nullptr, nullptr, nullptr));
    EXPECT_NE(nullptr, by_name.context);
    by_name.reset();
    OPENSSL_free(name);
    my.reset();
}

// An id is an outside text: in an ERROR record it stands escaped (\xNN) and cut after 256 bytes,
// so that a line break cannot forge a record and a long id cannot flood the log.
TEST_F(StoreProfile, OutsideIdsInRecordsAreEscapedAndCut)
{
    const Party &p = provision("Log Me", "gost2012_256");
    capi::StoreOwner my(SSF_OpenSystemStore("My", 2, 1));
    ASSERT_NE(nullptr, my.store);
    const std::string forged =
        "CN=x\n-------------------------------------------------------------\nERROR\nforged";
    const std::string forged_shown = "CN=x\\x0a-------------------------------------------------------------"
                                     "\\x0aERROR\\x0aforged";
    const std::string long_name = "CN=" + std::string(10000 - 3, 'n');
    const std::string long_hex(10000, 'a');
    const std::string bad_name = "=" + std::string(10000 - 1, 'n');
    const auto cut = [](const std::string &id) { return id.substr(0, 256) + "..."; };
    struct Row {
        const char *name;
        std::string id;
        std::string profile; // empty: FindCertBySigRcpId alone; else SsfDevelope with this profile
        std::vector<std::string> errors;
    };
    const std::vector<Row> rows = {
        {"LineBreak",
         forged,
         "",
         {"FindCertBySigRcpId() 3: bad symbol '\\x0a' found in '" + forged_shown + "'"}},
        {"Tab", "CN=a\tb", "", {"FindCertBySigRcpId() 3: bad symbol '\\x09' found in 'CN=a\\x09b'"}},
        {"LongName",
         long_name,
         "",
         {"FindCertBySigRcpId() 13: certificate for '" + cut(long_name) + "' not found"}},
        {"LongHex",
         long_hex,
         "",
         {"FindCertBySigRcpId() 13: certificate for '" + cut(long_hex) + "' not found"}},
        {"LongNotAName",
         bad_name,
         "",
         {"FindCertBySigRcpId() 8: CertStrToNameA( '" + cut(bad_name) +
          "' ) failed, GetLastError = 0x80092023"}},
        {"DevelopeLongId",
         long_hex,
         "My",
         {"FindCertBySigRcpId() 13: certificate for '" + cut(long_hex) + "' not found",
          "develope_data_csp() 5: certificate for '" + cut(long_hex) + "' not found in profile 'My'",
          "develope_data() 5 : develope_data_csp() failed"}},
    };
    const Outcome env = envelope(p.sha1id, "AddressBook");
    ASSERT_EQ(0, env.rc);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = ssf_test::home().log();
        if (row.profile.empty()) {
            DWORD error = 0;
            capi::ContextOwner c(FindCertBySigRcpId(my.store, row.id.data(),
                                                    static_cast<int32_t>(row.id.size()), nullptr, 0, &error,
                                                    nullptr, nullptr));
            EXPECT_EQ(nullptr, c.context);
        } else {
            EXPECT_EQ(9, develope(env.out, row.id, row.profile, kPin).rc);
        }
        const std::string written = ssf_test::home().log().substr(before.size());
        EXPECT_EQ(row.errors, ssf_test::error_messages(written));
        EXPECT_EQ(std::string::npos, written.find("forged\n"));
    }
    my.reset();
}

TEST_F(StoreProfile, NamesAndUserNames)
{
    const Party &p = provision("Имя Пользователя", "gost2012_256");
    const std::string der = der_of(p.id.cert.get());
    capi::ContextOwner c(
        CertCreateCertificateContext(X509_ASN_ENCODING, bytes(der), static_cast<DWORD>(der.size())));
    ASSERT_NE(nullptr, c.context);
    EXPECT_EQ(1, CertMatchesUserName(c.context, "Имя Пользователя"));
    EXPECT_EQ(0, CertMatchesUserName(c.context, "Имя"));
    EXPECT_EQ(0, CertMatchesUserName(c.context, nullptr));
    char *text = nullptr;
    ASSERT_GT(ConvertCertNameToString("UTF-8", &text, c.context), 0);
    EXPECT_EQ(p.subject, text);
    OPENSSL_free(text);
    ASSERT_GT(ConvertCertNameToString("CP1251", &text, c.context), 0);
    EXPECT_EQ(std::string::npos, std::string(text).find("Имя")); // recoded, no longer UTF-8
    OPENSSL_free(text);
    c.reset();
}
