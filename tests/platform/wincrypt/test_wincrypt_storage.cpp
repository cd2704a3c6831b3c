// Keys at rest and provisioning: capictl imports a PKCS#12 file, another process (this test)
// signs with the key through the store's link; folders 0700 and files 0600; neither the key (in
// either byte order) nor the PIN appears in any file or output; a changed container fails like a
// wrong PIN; the PIN is asked once through the prompts interface, cancelled, or refused when
// silent; the errors of the key link.
#include <gtest/gtest.h>

#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/x509.h>

#include "capi_test_util.h"
#include "base/kvt_ptr.h"
#include "scripted_prompts.h"
#include "test_pki.h"
#include "test_process.h"

namespace
{

using Bytes = std::vector<unsigned char>;

// Every file and folder under dir, with its mode.
void walk(const std::string &dir, std::vector<std::pair<std::string, bool>> &out)
{
    // Recurses depth first, adding each entry with true for folders. A folder that cannot be
    // opened and an entry that lstat cannot read are skipped silently.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        const std::string path = dir + "/" + n;
        struct stat st {
        };
        // lstat does not follow symbolic links, so a link to a folder is listed as a non-folder
        // and not entered.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        out.emplace_back(path, S_ISDIR(st.st_mode));
        if (S_ISDIR(st.st_mode)) {
            walk(path, out);
        }
    }
    closedir(d);
}

// The private scalar of a key as its PKCS#8 structure holds it (the content of the inner
// OCTET STRING or INTEGER).
Bytes private_scalar(EVP_PKEY *k)
{
    // Reads the key's privateKey octets from its PKCS#8 form. If they are a single OCTET STRING
    // (0x04) or INTEGER (0x02) with a short-form length covering all of them, the two-byte header
    // is dropped. For an INTEGER, leading zero bytes are also dropped, e.g. 02 21 00 + 32 bytes
    // gives the 32 bytes. Anything else is returned whole, and a failure or fewer than 2 bytes
    // gives an empty vector.
    kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(k));
    const unsigned char *pk = nullptr;
    int len = 0;
    if (!p8 || PKCS8_pkey_get0(nullptr, &pk, &len, nullptr, p8.get()) != 1 || len < 2) {
        return {};
    }
    if ((pk[0] == 0x04 || pk[0] == 0x02) && pk[1] < 0x80 && pk[1] + 2 == len) {
        Bytes v(pk + 2, pk + len);
        while (v.size() > 1 && v[0] == 0 && pk[0] == 0x02) {
            v.erase(v.begin());
        }
        return v;
    }
    return Bytes(pk, pk + len);
}

bool contains(const std::string &hay, const Bytes &needle)
{
    // An empty needle counts as not found, so a failed private_scalar must be caught separately,
    // as the test does with its size check.
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class WincryptStorage : public ::testing::Test
{
  protected:
    // The CA signs itself and issues the user's certificate. Both are made once for the whole
    // suite and shared by every test; they are deleted in the reverse order.
    static void SetUpTestSuite()
    {
        test_pki::init();
        ca_ = new test_pki::Identity(
            test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=Storage CA"), nullptr));
        user_ = new test_pki::Identity(test_pki::make_identity(
            {"gost2012_256", "B", {}}, test_pki::user_spec("/CN=Storage user/O=Velumark"), ca_));
    }
    static void TearDownTestSuite()
    {
        delete user_;
        delete ca_;
    }

    // Runs capictl with the test's data root; secrets through the environment.
    vtest::RunResult capictl(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        // VELUMARK_CAPI_ROOT points the tool at this test's data root, the same one the library in
        // this process uses. Extra variables carry secrets that the arguments name as "env:NAME".
        std::vector<std::string> argv = {CAPICTL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> full = {"VELUMARK_CAPI_ROOT=" + root_.path()};
        full.insert(full.end(), env.begin(), env.end());
        return vtest::run_program(argv, full);
    }

    // Imports the user's PKCS#12 file as container "user" with PIN pin_.
    void import_user()
    {
        // The file is protected with GOST PBE and a GOST MAC and includes the CA certificate,
        // which the import puts in the "CA" store. The result is kept in last_ so later checks can
        // scan its output for secrets.
        test_pki::P12Spec spec;
        spec.password = "p12-secret";
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        spec.mac_digest = "md_gost12_512";
        spec.mac_scheme = test_pki::MacScheme::Tc26;
        ASSERT_TRUE(test_pki::write_pkcs12(tmp_.file("user.p12"), *user_, {ca_->cert.get()}, spec));
        last_ = capictl({"import-p12", "-in", tmp_.file("user.p12"), "-container", "user", "-password",
                         "env:P12_PASSWORD", "-pin", "env:CONTAINER_PIN"},
                        {"P12_PASSWORD=p12-secret", "CONTAINER_PIN=" + pin_});
        ASSERT_EQ(last_.exit_code, 0) << last_.out << last_.err;
    }

    // The user's certificate context from "My".
    PCCERT_CONTEXT user_context()
    {
        // Returns the first certificate found in "My", or null if the store is empty; the caller
        // owns the context.
        capi::StoreOwner my(CertOpenSystemStoreA(0, "My"));
        PCCERT_CONTEXT c = CertEnumCertificatesInStore(my.store, nullptr);
        return c;
    }

    static test_pki::Identity *ca_;
    static test_pki::Identity *user_;
    // Each test gets its own data root and temporary folder, so containers and stores never carry
    // over between tests.
    capi_test::ScopedRoot root_;
    vtest::TempDir tmp_;
    vtest::RunResult last_;
    const std::string pin_ = "Pin-4711";
};

test_pki::Identity *WincryptStorage::ca_ = nullptr;
test_pki::Identity *WincryptStorage::user_ = nullptr;

TEST_F(WincryptStorage, ImportThenSignInAnotherProcessWithNothingSecretAtRest)
{
    import_user();
    // Signing here, through the link of the certificate in "My".
    capi::ContextOwner cert(user_context());
    ASSERT_NE(cert.context, nullptr);
    capi::ProvOwner prov;
    DWORD spec = 0;
    BOOL free_prov = FALSE;
    // The silent flag rules out a PIN prompt, so the PIN is set on the handle before signing.
    // free_prov comes back TRUE, so the handle is the caller's to release.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert.context, CRYPT_ACQUIRE_SILENT_FLAG, nullptr,
                                                  &prov.prov, &spec, &free_prov));
    EXPECT_EQ(spec, AT_KEYEXCHANGE);
    EXPECT_TRUE(free_prov);
    ASSERT_TRUE(
        CryptSetProvParam(prov.prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(pin_.c_str()), 0));
    capi::HashOwner hash;
    ASSERT_TRUE(CryptCreateHash(prov.prov, CALG_GR3411_2012_256, 0, 0, &hash.hash));
    const Bytes data(100, 0x33);
    ASSERT_TRUE(CryptHashData(hash.hash, data.data(), static_cast<DWORD>(data.size()), 0));
    Bytes digest(32);
    DWORD digest_len = 32;
    ASSERT_TRUE(CryptGetHashParam(hash.hash, HP_HASHVAL, digest.data(), &digest_len, 0));
    Bytes sig(64);
    DWORD sig_len = 64;
    ASSERT_TRUE(CryptSignHashA(hash.hash, spec, nullptr, 0, sig.data(), &sig_len));
    // CryptoAPI returns signatures in little-endian byte order; OpenSSL verifies them in the
    // reverse order.
    std::reverse(sig.begin(), sig.end());
    kvt_ptr<EVP_PKEY_CTX> vctx(EVP_PKEY_CTX_new(X509_get0_pubkey(user_->cert.get()), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
    hash.reset();
    prov.reset();
    cert.reset();

    // The CA certificate went to "CA", nothing to "Root".
    capi::StoreOwner ca(CertOpenSystemStoreA(0, "CA"));
    capi::ContextOwner c(CertEnumCertificatesInStore(ca.store, nullptr));
    ASSERT_NE(c.context, nullptr);
    EXPECT_EQ(X509_cmp(capi_test::x509_of(c.context).get(), ca_->cert.get()), 0);
    c.reset();
    ca.reset();
    capi::StoreOwner root(CertOpenSystemStoreA(0, "Root"));
    EXPECT_EQ(CertEnumCertificatesInStore(root.store, nullptr), nullptr);
    root.reset();

    // Modes, and no key or PIN in any file or in capictl's output.
    const Bytes scalar = private_scalar(user_->key.get());
    // A 256-bit GOST scalar is 32 bytes; 31 allows for one leading zero removed from an INTEGER,
    // while still making the searches below meaningful.
    ASSERT_GE(scalar.size(), 31u);
    // The key is searched for in both byte orders, since it could be stored either way.
    Bytes scalar_rev(scalar.rbegin(), scalar.rend());
    const Bytes pin(pin_.begin(), pin_.end());
    std::vector<std::pair<std::string, bool>> entries;
    walk(root_.path(), entries);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(capi_test::mode_of(root_.path()), 0700);
    for (const auto &[path, is_dir] : entries) {
        SCOPED_TRACE(path);
        // Every folder under the root must be 0700 and every file 0600.
        EXPECT_EQ(capi_test::mode_of(path), is_dir ? 0700 : 0600);
        if (!is_dir) {
            const std::string content = vtest::read_file(path);
            EXPECT_FALSE(contains(content, scalar));
            EXPECT_FALSE(contains(content, scalar_rev));
            EXPECT_FALSE(contains(content, pin));
        }
    }
    const vtest::RunResult list = capictl({"list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_NE(list.out.find("container user"), std::string::npos) << list.out;
    // Covers both the import's and the listing's standard output and error.
    for (const std::string &out : {last_.out, last_.err, list.out, list.err}) {
        EXPECT_FALSE(contains(out, pin));
        EXPECT_FALSE(contains(out, scalar));
        EXPECT_FALSE(contains(out, scalar_rev));
    }
}

TEST_F(WincryptStorage, SecretsNeverFromTheCommandLine)
{
    // A literal PIN on the command line is refused, and no container folder may be left behind.
    const vtest::RunResult r = capictl({"create-container", "-container", "c1", "-pin", "1234"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("never taken from the command line"), std::string::npos) << r.err;
    struct stat st {
    };
    EXPECT_NE(stat((root_.path() + "/containers/c1").c_str(), &st), 0);
    // From a file and from a descriptor (standard input here) it works.
    ASSERT_TRUE(vtest::write_file(tmp_.file("pin"), "1234\n"));
    EXPECT_EQ(capictl({"create-container", "-container", "c2", "-pin", "file:" + tmp_.file("pin")}).exit_code,
              0);
    // "fd:0" reads the PIN from standard input, which run_program fills with the given text; on
    // success the tool prints the new public key as PEM.
    const vtest::RunResult fd =
        vtest::run_program({CAPICTL, "create-container", "-container", "c3", "-pin", "fd:0"},
                           {"VELUMARK_CAPI_ROOT=" + root_.path()}, "1234\n");
    EXPECT_EQ(fd.exit_code, 0) << fd.err;
    EXPECT_NE(fd.out.find("BEGIN PUBLIC KEY"), std::string::npos);
}

// A secret source that cannot be read (a closed descriptor, a file: that is a device or a folder)
// or holds a line over 1024 bytes fails at once with a line naming the source and exit code 1, and
// nothing is imported.
TEST_F(WincryptStorage, UnreadableSecretSourcesAreNamed)
{
    test_pki::P12Spec spec;
    spec.password = "p12-secret";
    spec.key_pbe = "gost89";
    spec.cert_pbe = "gost89";
    spec.mac_digest = "md_gost12_512";
    spec.mac_scheme = test_pki::MacScheme::Tc26;
    ASSERT_TRUE(test_pki::write_pkcs12(tmp_.file("user.p12"), *user_, {}, spec));
    // 1025 bytes plus a newline is one byte over the 1024-byte limit.
    ASSERT_TRUE(vtest::write_file(tmp_.file("long"), std::string(1025, 'p') + "\n"));
    // A link to a device, so the source exists and can be opened but is not a regular file.
    ASSERT_EQ(0, symlink("/dev/zero", tmp_.file("zero").c_str()));
    const auto not_regular = [this](const std::string &name) {
        return "capictl: the file '" + tmp_.file(name) +
               "' named for the PKCS#12 password is not a regular file\n";
    };
    const struct Row {
        const char *name;
        std::string source;
        std::string line;
    } rows[] = {
        {"closed descriptor", "fd:200", "capictl: cannot read descriptor 200 for the PKCS#12 password: "},
        {"over-long file", "file:" + tmp_.file("long"),
         "capictl: the PKCS#12 password from file '" + tmp_.file("long") + "' is longer than 1024 bytes"},
        {"over-long variable", "env:P12_PASSWORD",
         "capictl: the PKCS#12 password from the environment is longer than 1024 bytes"},
        {"device", "file:" + tmp_.file("zero"), not_regular("zero")},
        {"folder", "file:" + tmp_.path() + "/.",
         "capictl: the file '" + tmp_.path() + "/.' named for the PKCS#12 password is not a regular file\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const vtest::RunResult r =
            capictl({"import-p12", "-in", tmp_.file("user.p12"), "-container", "user", "-password",
                     row.source, "-pin", "env:CONTAINER_PIN"},
                    {"P12_PASSWORD=" + std::string(1025, 'p'), "CONTAINER_PIN=" + pin_});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        // rfind with position 0 matches only at the start, so this checks that standard error
        // begins with the expected line.
        EXPECT_EQ(r.err.rfind(row.line, 0), 0u) << r.err;
        struct stat st {
        };
        EXPECT_NE(stat((root_.path() + "/containers/user").c_str(), &st), 0);
    }
}

// A store folder that cannot be read is named on standard error and the listing exits 1; the
// stores that can be read are still listed.
TEST_F(WincryptStorage, ListNamesAStoreItCannotRead)
{
    import_user();
    ASSERT_TRUE(vtest::write_file(root_.path() + "/stores/partners", "not a folder"));
    const vtest::RunResult r = capictl({"list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("capictl: store partners: cannot read its folder"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("store My\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Storage user"), std::string::npos) << r.out;
}

TEST_F(WincryptStorage, ChangedContainerFailsLikeAWrongPin)
{
    import_user();
    const std::string sealed = root_.path() + "/containers/user/private.sealed";
    const std::string original = vtest::read_file(sealed);
    ASSERT_FALSE(original.empty());
    // Any changed byte of the sealed key, and a public key exchanged for another.
    for (const size_t at : {size_t{0}, size_t{10}, original.size() / 2, original.size() - 1}) {
        SCOPED_TRACE(at);
        std::string changed = original;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        ASSERT_TRUE(vtest::write_file(sealed, changed));
        capi::ProvOwner prov;
        // Opening the container still succeeds; the damage is found only when the PIN unlocks the
        // key.
        ASSERT_TRUE(CryptAcquireContextA(&prov.prov, "user", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT));
        EXPECT_FALSE(CryptSetProvParam(prov.prov, PP_KEYEXCHANGE_PIN,
                                       reinterpret_cast<const BYTE *>(pin_.c_str()), 0));
        EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    }
    // The sealed key is restored first, so in the last check only the public key differs.
    ASSERT_TRUE(vtest::write_file(sealed, original));
    test_pki::KeyPtr other = test_pki::make_key({"gost2012_256", "B", {}});
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(other.get(), &der);
    ASSERT_TRUE(vtest::write_file(root_.path() + "/containers/user/public.der",
                                  std::string(reinterpret_cast<char *>(der), static_cast<size_t>(len))));
    OPENSSL_free(der);
    capi::ProvOwner prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov.prov, "user", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT));
    EXPECT_FALSE(
        CryptSetProvParam(prov.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(pin_.c_str()), 0));
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
}

TEST_F(WincryptStorage, PinAskedOnceCancelledOrSilent)
{
    import_user();
    capi::ContextOwner cert(user_context());
    ASSERT_NE(cert.context, nullptr);
    // Acquires a handle with the given flags and signs a fixed digest twice on it, stopping at the
    // first failure. error holds the code of the step that failed, or 0 if both signatures
    // succeeded.
    auto sign_once = [&](DWORD flags, DWORD &error) {
        capi::ProvOwner prov;
        DWORD spec = 0;
        if (!CryptAcquireCertificatePrivateKey(cert.context, flags, nullptr, &prov.prov, &spec, nullptr)) {
            error = GetLastError();
            return false;
        }
        bool ok = true;
        for (int round = 0; round < 2 && ok; ++round) {
            capi::HashOwner hash;
            const Bytes digest(32, 0x11);
            Bytes sig(64);
            DWORD sig_len = 64;
            // The digest is set directly as the hash value, so nothing is hashed; the signature is
            // over these 32 bytes.
            ok = CryptCreateHash(prov.prov, CALG_GR3411_2012_256, 0, 0, &hash.hash) &&
                 CryptSetHashParam(hash.hash, HP_HASHVAL, digest.data(), 0) &&
                 CryptSignHashA(hash.hash, spec, nullptr, 0, sig.data(), &sig_len);
            error = ok ? 0 : GetLastError();
        }
        return ok;
    };
    DWORD error = 0;
    {
        // Each ScriptedPrompts object acts as the prompt handler only while its block lasts;
        // outside these blocks no handler is installed.
        test_prompts::ScriptedPrompts prompts;
        prompts.answer_key_password(pin_);
        EXPECT_TRUE(sign_once(0, error)) << std::hex << error;
        // Two signatures on one handle: asked once, with the container and the subject.
        const auto records = prompts.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].extra.find("user"), std::string::npos) << records[0].extra;
        EXPECT_NE(records[0].extra.find("Storage user"), std::string::npos) << records[0].extra;
    }
    {
        test_prompts::ScriptedPrompts prompts;
        // No answer stands for the user cancelling the prompt.
        prompts.answer_key_password(std::nullopt);
        EXPECT_FALSE(sign_once(0, error));
        EXPECT_EQ(error, SCARD_W_CANCELLED_BY_USER);
    }
    {
        test_prompts::ScriptedPrompts prompts;
        prompts.answer_key_password(std::string("wrong"));
        EXPECT_FALSE(sign_once(0, error));
        EXPECT_EQ(error, SCARD_W_WRONG_CHV);
    }
    // No handler installed: cancelled; a silent handle: never asked.
    EXPECT_FALSE(sign_once(0, error));
    EXPECT_EQ(error, SCARD_W_CANCELLED_BY_USER);
    {
        test_prompts::ScriptedPrompts prompts;
        // A silent handle must fail without reaching the handler, so no prompt is recorded.
        EXPECT_FALSE(sign_once(CRYPT_ACQUIRE_SILENT_FLAG, error));
        EXPECT_EQ(error, NTE_SILENT_CONTEXT);
        EXPECT_EQ(prompts.records().size(), 0u);
    }
}

TEST_F(WincryptStorage, KeyLinkErrors)
{
    import_user();
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    // A certificate without link.
    const Bytes ca_der = capi_test::der_of(ca_->cert.get());
    // Parsed straight from DER, this context has no key-provider property and so no link to any
    // container.
    capi::ContextOwner bare(
        CertCreateCertificateContext(X509_ASN_ENCODING, ca_der.data(), static_cast<DWORD>(ca_der.size())));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(bare.context, 0, nullptr, &prov, &spec, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
    // Linked to a container whose key is another: the CA certificate pointing at "user".
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t *>(L"user");
    info.pwszProvName = const_cast<wchar_t *>(VELUMARK_GOST_PROV_W);
    info.dwProvType = PROV_VELUMARK_GOST;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(bare.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(bare.context, 0, nullptr, &prov, &spec, nullptr));
    EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
    // capictl refuses that link too.
    ASSERT_TRUE(test_pki::write_cert(tmp_.file("ca.pem"), ca_->cert.get(), test_pki::Format::Pem));
    const vtest::RunResult r =
        capictl({"add-cert", "-store", "AddressBook", "-in", tmp_.file("ca.pem"), "-container", "user"});
    EXPECT_NE(r.exit_code, 0);
    bare.reset();
    // The container gone.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "user", nullptr, PROV_VELUMARK_GOST, CRYPT_DELETEKEYSET));
    capi::ContextOwner cert(user_context());
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert.context, 0, nullptr, &prov, &spec, nullptr));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

} // namespace
