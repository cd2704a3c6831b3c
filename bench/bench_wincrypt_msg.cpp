// Provider layer benchmark (run by hand: build/bin/wincrypt_bench): certificate chains per second
// with 50 certificates in "Root" and in "CA", and a 100 MiB envelope decrypted through CryptMsg*
// against the engine's "gost89" alone, with the memory the decryption takes beyond the envelope.
// Before timing, the chain must be trusted without error and gost89 must decrypt what it
// encrypted; the decrypted content must equal the enveloped data, or no rate is printed.
#include "wincrypt/capi_admin.h"
#include "wincrypt/wincrypt.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bench_util.h"
#include "test_pki.h"

namespace
{

// The encoding types passed to every certificate and message call below.
const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// der_of: x in DER, or empty when i2d_X509 fails (n <= 0).
std::vector<unsigned char> der_of(X509 *x)
{
    unsigned char *p = nullptr;
    const int n = i2d_X509(x, &p);
    std::vector<unsigned char> out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// add_to: opens the named system store, adds x, and closes the store again. CERT_STORE_ADD_NEW
// leaves an existing identical certificate in place. Results go unchecked here; the chain check
// before timing shows whether the stores hold what is needed.
void add_to(const char *store_name, X509 *x)
{
    HCERTSTORE s = CertOpenSystemStoreA(0, store_name);
    const std::vector<unsigned char> der = der_of(x);
    CertAddEncodedCertificateToStore(s, encoding, der.data(), static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_NEW, nullptr);
    CertCloseStore(s, 0);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// TempRoot: creates a fresh directory under /tmp and sets the environment variable to its path for
// the object's lifetime. Each section declares one first, so it is destroyed after everything else
// the section holds.
class TempRoot
{
  public:
    TempRoot()
    {
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path; on failure
        // path_ stays empty.
        char tmpl[] = "/tmp/wincrypt_bench.XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        setenv("VELUMARK_CAPI_ROOT", path_.c_str(), 1);
    }
    ~TempRoot()
    {
        unsetenv("VELUMARK_CAPI_ROOT");
        const std::string cmd = "rm -rf '" + path_ + "'";
        // An empty path skips the removal.
        if (!path_.empty() && std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
        }
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

  private:
    std::string path_;
};

// The key type both sections use for every identity they make.
const test_pki::KeySpec gost_key{"gost2012_256", "A", {}};

} // namespace

BENCH_SECTION(wincrypt_chain, "CertGetCertificateChain, 50 certificates in Root and in CA")
{
    TempRoot root_dir;
    test_pki::KeyPtr key = test_pki::make_key(gost_key);
    // Each issuer outlives what it issues a moment later.
    test_pki::CertSpec root_spec = test_pki::ca_spec("/CN=Bench root");
    root_spec.validity.not_after *= 3;
    test_pki::CertSpec ca_spec = test_pki::ca_spec("/CN=Bench CA");
    ca_spec.validity.not_after *= 2;
    test_pki::Identity root = test_pki::make_identity(gost_key, root_spec, nullptr);
    test_pki::Identity ca = test_pki::make_identity(gost_key, ca_spec, &root);
    add_to("Root", root.cert.get());
    add_to("CA", ca.cert.get());
    // i from 1 to 49 gives 49 other roots and 49 other CAs, which with the bench root and CA makes
    // 50 in each store.
    for (int i = 1; i < 50; ++i) {
        // Other roots and CAs, one key for all: what is measured is the search, not key generation.
        test_pki::CertSpec spec = test_pki::ca_spec("/CN=Other root " + std::to_string(i));
        // The serials run from 1001 to 1049; the same spec, and so the same serial, serves the
        // other CA after only its subject changes.
        spec.serial = static_cast<uint64_t>(1000 + i);
        test_pki::CertPtr other_root = test_pki::make_cert(spec, key.get(), nullptr, key.get());
        add_to("Root", other_root.get());
        spec.subject = "/CN=Other CA " + std::to_string(i);
        // Each other CA is issued by its own other root and signed with the shared key.
        test_pki::CertPtr other_ca = test_pki::make_cert(spec, key.get(), other_root.get(), key.get());
        add_to("CA", other_ca.get());
    }
    test_pki::Identity ee = test_pki::make_identity(gost_key, test_pki::user_spec("/CN=Bench user"), &ca);
    const std::vector<unsigned char> der = der_of(ee.cert.get());
    PCCERT_CONTEXT c = CertCreateCertificateContext(encoding, der.data(), static_cast<DWORD>(der.size()));
    // Starts at all ones, so if no timed call builds a chain the report shows that value rather
    // than zero.
    DWORD status = ~0u;
    PCCERT_CHAIN_CONTEXT checked = nullptr;
    bench::check(CertGetCertificateChain(nullptr, c, nullptr, nullptr, nullptr, 0, nullptr, &checked) &&
                     checked->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR,
                 "the user's chain is built and trusted");
    CertFreeCertificateChain(checked);
    // Five runs of about 0.5 s each. status keeps only the last chain's error status.
    const double ops = bench::median_ops(
        [&] {
            PCCERT_CHAIN_CONTEXT chain = nullptr;
            // Each chain is freed inside the loop, so freeing is part of the timed cost.
            if (CertGetCertificateChain(nullptr, c, nullptr, nullptr, nullptr, 0, nullptr, &chain)) {
                status = chain->TrustStatus.dwErrorStatus;
                CertFreeCertificateChain(chain);
            }
        },
        5, 0.5);
    bench::report_ops("CertGetCertificateChain (status " + std::to_string(status) + ")", ops);
    CertFreeCertificateContext(c);
}

BENCH_SECTION(wincrypt_envelope, "CryptMsg* decryption of a 100 MiB envelope against gost89")
{
    TempRoot root_dir;
    // 100 << 20 = 104857600 bytes.
    const size_t size = 100u << 20;
    test_pki::Identity id =
        test_pki::make_identity(gost_key, test_pki::user_spec("/CN=Bench recipient"), nullptr);
    // The container "bench" holds id's key as its key-exchange key, behind the 4-character PIN
    // "1234". It is acquired by that name before the timed decryption.
    bench::check(capi_create_container("bench", PROV_VELUMARK_GOST, id.key.get(), AT_KEYEXCHANGE, "1234",
                                       4) == ERROR_SUCCESS,
                 "the recipient's container");
    const std::vector<unsigned char> der = der_of(id.cert.get());
    PCCERT_CONTEXT recipient =
        CertCreateCertificateContext(encoding, der.data(), static_cast<DWORD>(der.size()));

    // The envelope outlives the block, while data is freed at its end. This leaves only the
    // envelope resident when memory is measured.
    std::vector<unsigned char> envelope;
    unsigned char data_digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    {
        std::vector<unsigned char> data(size);
        RAND_bytes(data.data(), static_cast<int>(size));
        // The plaintext's SHA-256 is kept so the decrypted content can be compared without keeping
        // 100 MiB of data.
        bench::check(EVP_Digest(data.data(), size, data_digest, &digest_len, EVP_sha256(), nullptr) == 1,
                     "digest of the data");
        // A writable copy, because the algorithm identifier in the struct holds a non-const char
        // pointer.
        char oid[] = szOID_CP_GOST_28147;
        CRYPT_ENCRYPT_MESSAGE_PARA para{sizeof para, encoding, 0, {oid, {0, nullptr}}, nullptr, 0, 0};
        // First call with a null output only gives the needed length; the second fills the buffer.
        DWORD len = 0;
        bench::check(CryptEncryptMessage(&para, 1, &recipient, data.data(), static_cast<DWORD>(size), nullptr,
                                         &len) != FALSE,
                     "CryptEncryptMessage size");
        envelope.resize(len);
        auto t0 = std::chrono::steady_clock::now();
        const BOOL encrypted = CryptEncryptMessage(&para, 1, &recipient, data.data(),
                                                   static_cast<DWORD>(size), envelope.data(), &len);
        const double seconds = seconds_since(t0);
        // len must exceed size: the envelope carries recipient information besides the encrypted
        // content.
        bench::check(encrypted != FALSE && len <= envelope.size() && len > size, "CryptEncryptMessage");
        envelope.resize(len);
        // For example, 104.8576 MB in 2 s prints 52.4 MB/s.
        std::printf("  CryptEncryptMessage %zu MiB: %.1f MB/s\n", size >> 20, size / 1e6 / seconds);
    }
    CertFreeCertificateContext(recipient);

    // The engine's gost89 alone, in CFB over the same size.
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("gost89");
    unsigned char key[32];
    unsigned char iv[8];
    RAND_bytes(key, sizeof key);
    RAND_bytes(iv, sizeof iv);
    {
        // 4096 bytes of 0x5a are encrypted, then decrypted with the same context set up again. mid
        // must differ from plain and back must equal it, which shows the cipher did transform the
        // bytes.
        std::vector<unsigned char> plain(4096, 0x5a), mid(plain.size()), back(plain.size());
        int n = 0;
        EVP_CIPHER_CTX *check = EVP_CIPHER_CTX_new();
        const bool ok =
            EVP_EncryptInit_ex(check, cipher, nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(check, mid.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_DecryptInit_ex(check, cipher, nullptr, key, iv) == 1 &&
            EVP_DecryptUpdate(check, back.data(), &n, mid.data(), static_cast<int>(mid.size())) == 1 &&
            mid != plain && back == plain;
        EVP_CIPHER_CTX_free(check);
        bench::check(cipher != nullptr && ok, "gost89 round trip");
    }
    {
        // The last size bytes of the envelope serve as input; the key and IV are random, so only
        // the speed of the output matters.
        std::vector<unsigned char> buf(envelope.end() - static_cast<long>(size), envelope.end());
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv);
        auto t0 = std::chrono::steady_clock::now();
        // 100 calls of 1 MiB each, decrypting in place.
        for (size_t off = 0; off < size; off += 1u << 20) {
            int out_len = 0;
            EVP_DecryptUpdate(ctx, buf.data() + off, &out_len, buf.data() + off, 1 << 20);
        }
        const double raw = size / 1e6 / seconds_since(t0);
        EVP_CIPHER_CTX_free(ctx);
        // The decrypted buffer is read after timing so the calls cannot be dropped.
        bench::consume(buf.data(), buf.size());
        std::printf("  gost89 alone: %.1f MB/s\n", raw);
    }

    HCRYPTPROV prov = 0;
    // The container is acquired by name without its PIN. Setting the PIN afterwards is timed on
    // its own, as the cost of opening the key.
    CryptAcquireContextA(&prov, "bench", nullptr, PROV_VELUMARK_GOST, 0);
    auto t0 = std::chrono::steady_clock::now();
    const BOOL opened =
        CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("1234"), 0);
    const double open_s = seconds_since(t0);
    bench::check(prov != 0 && opened != FALSE, "the container opened with its PIN");
    std::printf("  PIN checked and key opened: %.3f s\n", open_s);

    // Memory beyond the envelope: the peak resident size is reset just before.
    bench::reset_peak();
    // The resident size right after the reset; the peak read later is measured against it.
    const long base = bench::status_kib("VmRSS");
    // The caller's buffer for the content, touched before the clock starts: it is the caller's.
    std::vector<unsigned char> content(size, 0);
    // The clock restarts here, so the content buffer's allocation and zeroing are not part of the
    // rate.
    t0 = std::chrono::steady_clock::now();
    HCRYPTMSG m = CryptMsgOpenToDecode(encoding, 0, 0, 0, nullptr, nullptr);
    // TRUE marks the whole envelope as given in this one call.
    bool ok = CryptMsgUpdate(m, envelope.data(), static_cast<DWORD>(envelope.size()), TRUE);
    const double decode_s = seconds_since(t0);
    CMSG_CTRL_DECRYPT_PARA dp{sizeof dp, prov, AT_KEYEXCHANGE, 0};
    ok = ok && CryptMsgControl(m, 0, CMSG_CTRL_DECRYPT, &dp);
    // The decryption time is the time since t0 less the decoding time already taken.
    const double decrypt_s = seconds_since(t0) - decode_s;
    std::printf("  decoding %.3f s, decryption %.3f s\n", decode_s, decrypt_s);
    DWORD len = 0;
    // Size query first, then the copy into content, which must be large enough.
    ok = ok && CryptMsgGetParam(m, CMSG_CONTENT_PARAM, 0, nullptr, &len);
    ok = ok && len <= content.size() && CryptMsgGetParam(m, CMSG_CONTENT_PARAM, 0, content.data(), &len);
    CryptMsgClose(m);
    // The rate covers decoding, decryption, copying out the content and closing the message.
    const double rate = size / 1e6 / seconds_since(t0);
    const long peak = bench::status_kib("VmHWM");
    unsigned char content_digest[EVP_MAX_MD_SIZE];
    unsigned int content_digest_len = 0;
    bench::check(ok && len == size &&
                     EVP_Digest(content.data(), size, content_digest, &content_digest_len, EVP_sha256(),
                                nullptr) == 1 &&
                     content_digest_len == digest_len &&
                     std::memcmp(content_digest, data_digest, digest_len) == 0,
                 "CryptMsg* decryption gives the enveloped data");
    std::printf("  CryptMsg* decryption: %.1f MB/s\n", rate);
    std::printf("  memory beyond the envelope: %.2f x the content (the caller's output buffer included)\n",
                static_cast<double>(peak - base) * 1024.0 / static_cast<double>(size));
    CryptReleaseContext(prov, 0);
}
