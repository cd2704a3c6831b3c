// The toolkit through its entry points, with the engine's speeds measured in the same run as the
// yardstick: SsfSign of 100 MiB against the engine's md_gost12_256 over the same bytes, SsfSign of
// 1 KiB beside opening the PKCS#12 file alone, and the peak resident memory a 100 MiB SsfSign
// adds. The toolkit runs in a temporary HOME with the default WinSSF.cfg. Before timing, every
// signature verifies with code 0, the signer's certificate and the document, every envelope
// develops to the document, the PKCS#12 file gives the signer's certificate, the digest gives the
// standard's known answer and the cipher undoes itself.
#include "bench_known_answers.h"
#include "bench_ssf_verify.h"
#include "bench_util.h"

#include "ssf.h"
#include "ssf_init.h"
#include "ssf_keys.h"
#include "ssf_profile.h"
#include "ssf_utils.h"
#include "test_pki.h"
#include "test_process.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// 100 MiB is 100 × 2^20 = 104,857,600 bytes; the rates below divide this by 1e6, so they are in
// decimal megabytes per second.
constexpr size_t kLarge = size_t{100} << 20;
constexpr size_t kSmall = 1024;

// Ends the program unless the verification gave code 0, one record of result 0 with signer's
// certificate, and the content.
void check_verified(const bench::Verified &v, X509 *signer, const std::string &content,
                    const std::string &what)
{
    bench::check(bench::verified_by(v, signer, content), what + " verifies with the signer and the document");
}

// Ends the program unless md gives the standard's known answer (GOST R 34.11-2012 256, M1).
void check_md_gost12_256(const EVP_MD *md)
{
    const std::vector<uint8_t> m1 = bench::unhex(bench::known::kStreebogM1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The null test comes first, so EVP_Digest is never reached with a null digest; the result
    // must be the known 256-bit answer of M1 in hex.
    bench::check(md != nullptr && EVP_Digest(m1.data(), m1.size(), digest, &n, md, nullptr) == 1 &&
                     bench::hex(digest, n) == bench::known::kStreebog256M1,
                 "md_gost12_256 of M1");
}

// A temporary HOME holding a CA, a signer issued by it, and the signer's PKCS#12 file under the
// password "bench". It also holds a one-record signer list that every SsfSign here is given. `dir`
// is declared first, so it exists before the constructor body uses its path and is destroyed last,
// after the destructor body has left it.
struct Toolkit {
    vtest::TempDir dir;
    test_pki::Identity ca;
    test_pki::Identity signer;
    std::string p12;
    std::string id;
    std::string pab; // the CA, for the checks' verifications
    SigRcpSsfInfoList list = nullptr;

    Toolkit()
    {
        // Both variables point into the temporary directory before init_lib runs in the condition
        // below, so the toolkit starts from this directory and not the user's.
        setenv("HOME", dir.path().c_str(), 1);
        setenv("VELUMARK_CAPI_ROOT", dir.path().c_str(), 1);
        // If chdir fails, init_lib is never called; either failure ends the program with code 1
        // before any key is made.
        if (chdir(dir.path().c_str()) != 0 || init_lib() != 0) {
            std::fprintf(stderr, "toolkit not initialised\n");
            std::exit(1);
        }
        // Both identities use a GOST R 34.10-2012 256-bit key with parameter set A.
        test_pki::KeySpec key{"gost2012_256", "A", {}};
        ca = test_pki::make_identity(key, test_pki::ca_spec("/CN=Bench CA"), nullptr);
        signer = test_pki::make_identity(key, test_pki::user_spec("/CN=Bench Signer"), &ca);
        // The address-book directory holds only the CA's certificate, which is enough for the
        // checks to verify the signer's signatures.
        mkdir(dir.file("pab").c_str(), 0700);
        test_pki::write_cert(dir.file("pab/ca.pem"), ca.cert.get(), test_pki::Format::Pem);
        pab = "directory=" + dir.file("pab");
        p12 = dir.file("signer.p12");
        test_pki::P12Spec spec;
        spec.password = "bench";
        // Both the key and the certificate bags are protected with gost89 password-based
        // encryption.
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        test_pki::write_pkcs12(p12, signer, {}, spec);
        // The signer's subject name in UTF-8 becomes the record's id; a null result leaves the id
        // empty, and the returned string is released with OPENSSL_free.
        char *name = zelq_x509_get_name_from_X509(signer.cert.get(), "UTF-8");
        id = name != nullptr ? name : "";
        OPENSSL_free(name);
        SigRcpSsfInfo *rec = nullptr;
        const std::string profile = "pkcs12=" + p12;
        // The record is built from the id, no second string (nullptr, 0), the profile
        // "pkcs12=<path>" and the 5-byte password "bench"; each length is the exact byte count of
        // its string.
        SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                            static_cast<int32_t>(profile.size()), "bench", 5, SSF_RC_INITIAL_VALUE, &rec);
        // The record joins the list, which starts as nullptr; the destructor releases the list
        // through SsfDELSigRcpSsfInfoList.
        SsfINSSigRcpSsfInfo(rec, &list);
    }
    ~Toolkit()
    {
        SsfDELSigRcpSsfInfoList(&list);
        // The process leaves the temporary directory before the `dir` member is destroyed, because
        // member destructors run after this body.
        if (chdir("/") != 0) {
            std::perror("chdir");
        }
    }
};

// Wraps the bytes in a DER PKCS#7 ContentInfo of type data, the form in which the benchmarks hand
// content to SsfSign. The length is cast to int, so inputs must stay under 2 GiB.
std::string content_info(const std::string &data)
{
    PKCS7 *p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_data);
    ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char *>(data.data()),
                          static_cast<int>(data.size()));
    unsigned char *der = nullptr;
    // With `der` null, i2d_PKCS7 allocates the buffer itself and returns its length; both the
    // buffer and the PKCS7 object are freed once the bytes are copied out.
    const int len = i2d_PKCS7(p7, &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    PKCS7_free(p7);
    return out;
}

// The lengths 5 and 19 are the byte counts of "PKCS7" and "GOST-R-34.11-12-256". A nonzero
// `detached` asks for a signature without the content. The result is true only for return code 0.
bool sign_once(Toolkit &t, const std::string &in, unsigned char detached, std::string *signed_data = nullptr)
{
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    const int32_t rc = SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, detached,
                               reinterpret_cast<const unsigned char *>(in.data()),
                               static_cast<int32_t>(in.size()), t.list, &out, &out_len);
    // The output is copied only when the caller asks for it and the toolkit returned a buffer; the
    // timed calls pass no string, so they make no copy of their own.
    if (signed_data != nullptr && out != nullptr) {
        signed_data->assign(reinterpret_cast<char *>(out), static_cast<size_t>(out_len));
    }
    // The toolkit's buffer is released on every path, so repeated timed runs do not pile up 100
    // MiB outputs.
    SsfDELOctetString(&out, &out_len);
    return rc == 0;
}

// Ends the program unless a signature of in (a data ContentInfo of content) verifies.
void check_signs(Toolkit &t, const std::string &in, const std::string &content, unsigned char detached,
                 const std::string &what)
{
    std::string signed_data;
    bench::check(sign_once(t, in, detached, &signed_data), what + ": SsfSign");
    // A detached signature is verified with the signed ContentInfo given separately, and an
    // attached one with nullptr. Either way the expected content is the inner bytes, not the
    // ContentInfo.
    check_verified(bench::ssf_verify("PKCS7", t.pab, signed_data, detached != 0 ? &in : nullptr),
                   t.signer.cert.get(), content, what);
}

// Runs op `runs` times and returns the middle time after sorting; with 3 runs that is times[1], so
// one slow or fast outlier does not move the result.
double seconds_of(const std::function<void()> &op, int runs = 3)
{
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        const auto start = std::chrono::steady_clock::now();
        op();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

BENCH_SECTION(toolkit_sign, "toolkit: SsfSign (gost2012_256, PKCS#12)")
{
    Toolkit t;
    // 100 MiB of 'v'; large_in is its ContentInfo, a few header bytes longer, and is the input to
    // every SsfSign below.
    const std::string large(kLarge, 'v');
    const std::string large_in = content_info(large);

    // Peak memory first, while nothing else has grown the heap.
    for (const unsigned char detached : {static_cast<unsigned char>(0), static_cast<unsigned char>(1)}) {
        // The peak is restarted before the baseline is read. Growth is VmHWM after minus VmRSS
        // before, in KiB; for example, 204,800 KiB prints as 204,800 × 1024 / 104,857,600 = 2.00 x
        // input.
        bench::reset_peak();
        const long before = bench::status_kib("VmRSS");
        bench::check(sign_once(t, large_in, detached), "SsfSign 100 MiB");
        const long growth = bench::status_kib("VmHWM") - before;
        std::printf("%-58s %8.2f x input (%ld KiB)\n",
                    detached != 0 ? "SsfSign 100 MiB detached: peak RSS growth"
                                  : "SsfSign 100 MiB attached: peak RSS growth",
                    static_cast<double>(growth) * 1024.0 / static_cast<double>(kLarge), growth);
    }

    // The engine's digest is fetched by name and must give the known answer before it serves as
    // the yardstick.
    const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
    check_md_gost12_256(md);
    // Both forms must verify before any timing, so the timed loops below time only working
    // signatures.
    check_signs(t, large_in, large, 0, "SsfSign 100 MiB attached");
    check_signs(t, large_in, large, 1, "SsfSign 100 MiB detached");
    // The digest is passed to bench::consume, so the timed EVP_Digest result is used and not
    // dropped.
    const double md_s = seconds_of([&] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(large.data(), large.size(), digest, &n, md, nullptr);
        bench::consume(digest, n);
    });
    const double attached_s = seconds_of([&] { sign_once(t, large_in, 0); });
    const double detached_s = seconds_of([&] { sign_once(t, large_in, 1); });
    const double mib = static_cast<double>(kLarge) / 1e6;
    bench::report_mbps("engine md_gost12_256", kLarge, mib / md_s);
    bench::report_mbps("SsfSign attached", kLarge, mib / attached_s);
    bench::report_mbps("SsfSign detached", kLarge, mib / detached_s);
    // The share is the digest's time over SsfSign's time; for example, 0.5 s against 0.625 s
    // prints 80.0 %, and 100 % would mean signing costs no more than hashing.
    std::printf("%-58s %8.1f %%\n", "SsfSign attached / md_gost12_256", 100.0 * md_s / attached_s);
    std::printf("%-58s %8.1f %%\n", "SsfSign detached / md_gost12_256", 100.0 * md_s / detached_s);

    const std::string small = std::string(kSmall, 's');
    const std::string small_in = content_info(small);
    check_signs(t, small_in, small, 0, "SsfSign 1 KiB");
    X509 *opened = nullptr;
    EVP_PKEY *opened_key = nullptr;
    // The list's one record opens the PKCS#12 file. The check needs both a key and a certificate,
    // and X509_cmp must find that certificate equal to the signer's.
    bench::check(ssf_load_cert_and_key(t.list->ptrSigRcp, &opened, &opened_key, 1, nullptr, nullptr) == 0 &&
                     opened_key != nullptr && opened != nullptr && X509_cmp(opened, t.signer.cert.get()) == 0,
                 "ssf_load_cert_and_key gives the signer's certificate and a key");
    X509_free(opened);
    ssf_pkey_free(opened_key);
    // The 1 KiB sign is timed beside the bare opening of the PKCS#12 file below, which shows how
    // much of a small signature the file opening takes.
    bench::report_ops("SsfSign 1 KiB", bench::median_ops([&] { sign_once(t, small_in, 0); }, 5, 0.5));
    bench::report_ops("PKCS#12 open alone (ssf_load_cert_and_key)",
                      bench::median_ops(
                          [&] {
                              X509 *cert = nullptr;
                              EVP_PKEY *key = nullptr;
                              // Each timed opening releases the certificate and key it got, so
                              // iterations do not accumulate objects.
                              ssf_load_cert_and_key(t.list->ptrSigRcp, &cert, &key, 1, nullptr, nullptr);
                              X509_free(cert);
                              ssf_pkey_free(key);
                          },
                          5, 0.5));
}

/*
 * SsfVerify, SsfEnvelope and SsfDevelope. WinSSF.cfg is read once per process, so each setting of
 * common:use_csp_crypto runs in a process of its own: the section starts this program again for
 * its own title with VELUMARK_TOOLKIT_BENCH_CSP set, and that process does the work.
 */
namespace
{

// These titles name the two sections and are also the argument the child process is started with,
// so the child runs only the section whose setting it was started for.
const char *const kVerifyTitleOn = "toolkit: SsfVerify, SsfEnvelope + SsfDevelope (use_csp_crypto yes)";
const char *const kVerifyTitleOff = "toolkit: SsfVerify, SsfEnvelope + SsfDevelope (use_csp_crypto no)";

/* A root, an intermediate and a signer (GOST R 34.10-2012 256, parameter set A), the signer as a
 * PKCS#12 file and as the one recipient, and an address-book directory of 10 certificates. */
struct VerifyToolkit {
    vtest::TempDir dir;
    test_pki::Identity root;
    test_pki::Identity inter;
    test_pki::Identity signer;
    std::vector<test_pki::Identity> others;
    std::string pab;
    SigRcpSsfInfoList list = nullptr;

    explicit VerifyToolkit(bool csp)
    {
        // WinSSF.cfg is written into the directory that becomes HOME before init_lib reads it, so
        // this process keeps its use_csp_crypto setting throughout.
        vtest::write_file(dir.file("WinSSF.cfg"),
                          csp ? "[common]\nuse_csp_crypto = yes\n" : "[common]\nuse_csp_crypto = no\n");
        setenv("HOME", dir.path().c_str(), 1);
        setenv("VELUMARK_CAPI_ROOT", dir.path().c_str(), 1);
        if (chdir(dir.path().c_str()) != 0 || init_lib() != 0) {
            std::fprintf(stderr, "toolkit not initialised\n");
            std::exit(1);
        }
        const test_pki::KeySpec key{"gost2012_256", "A", {}};
        root = test_pki::make_identity(key, test_pki::ca_spec("/CN=Bench Root"), nullptr);
        test_pki::CertSpec inter_spec = test_pki::ca_spec("/CN=Bench Intermediate");
        // The intermediate and the signer get serials 2 and 3, so the three certificates of the
        // chain do not share serial numbers.
        inter_spec.serial = 2;
        inter = test_pki::make_identity(key, inter_spec, &root);
        test_pki::CertSpec signer_spec = test_pki::user_spec("/CN=Bench Verify Signer");
        signer_spec.serial = 3;
        signer = test_pki::make_identity(key, signer_spec, &inter);
        const std::string pab_dir = dir.file("pab");
        mkdir(pab_dir.c_str(), 0700);
        // The chain's three certificates go into the address book in both DER and PEM.
        test_pki::write_cert(pab_dir + "/00-root.der", root.cert.get(), test_pki::Format::Der);
        test_pki::write_cert(pab_dir + "/01-intermediate.pem", inter.cert.get(), test_pki::Format::Pem);
        test_pki::write_cert(pab_dir + "/02-signer.pem", signer.cert.get(), test_pki::Format::Pem);
        // Seven unrelated self-signed CAs bring the address book to 10 files (10-other.der to
        // 16-other.der), which verification has to look through.
        for (int i = 0; i < 7; ++i) {
            others.push_back(test_pki::make_identity(
                key, test_pki::ca_spec("/CN=Bench Other CA " + std::to_string(i)), nullptr));
            test_pki::write_cert(pab_dir + "/1" + std::to_string(i) + "-other.der", others.back().cert.get(),
                                 test_pki::Format::Der);
        }
        pab = "directory=" + pab_dir;

        const std::string p12 = dir.file("signer.p12");
        test_pki::P12Spec spec;
        spec.password = "bench";
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        test_pki::write_pkcs12(p12, signer, {}, spec);
        // The record's id is given as this fixed string here, not read from the certificate.
        const std::string id = "CN=Bench Verify Signer";
        const std::string profile = "pkcs12=" + p12;
        SigRcpSsfInfo *rec = nullptr;
        SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                            static_cast<int32_t>(profile.size()), "bench", 5, SSF_RC_INITIAL_VALUE, &rec);
        SsfINSSigRcpSsfInfo(rec, &list);
    }
    ~VerifyToolkit()
    {
        SsfDELSigRcpSsfInfoList(&list);
        if (chdir("/") != 0) {
            std::perror("chdir");
        }
    }

    // An attached signature (detached is 0). A failed call returns an empty string, because the
    // length is taken as 0 when the toolkit returned no buffer.
    std::string sign(const std::string &in)
    {
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, 0,
                reinterpret_cast<const unsigned char *>(in.data()), static_cast<int32_t>(in.size()), list,
                &out, &out_len);
        std::string signed_data(reinterpret_cast<char *>(out),
                                out != nullptr ? static_cast<size_t>(out_len) : 0);
        SsfDELOctetString(&out, &out_len);
        return signed_data;
    }

    // Ends the program unless signed_data verifies with code 0, the signer and the content.
    void check_verifies(const std::string &signed_data, const std::string &content, const std::string &what)
    {
        check_verified(bench::ssf_verify("PKCS7", pab, signed_data), signer.cert.get(), content, what);
    }

    // Only the return code counts; the result records and any output buffer are released right
    // away, so each timed call frees what it allocated.
    bool verify(const std::string &signed_data)
    {
        SigRcpSsfInfoList results = nullptr;
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        const int32_t rc =
            SsfVerify("PKCS7", 5, 1, reinterpret_cast<const unsigned char *>(signed_data.data()),
                      static_cast<int32_t>(signed_data.size()), nullptr, 0, pab.data(),
                      static_cast<int32_t>(pab.size()), nullptr, 0, &results, &out, &out_len);
        SsfDELOctetString(&out, &out_len);
        SsfDELSigRcpSsfInfoList(&results);
        return rc == 0;
    }

    // Envelopes to the signer list's record, with the 13-byte algorithm name "GOST-28147-89" and
    // the address book passed in the store position. An empty string means the toolkit returned no
    // buffer.
    std::string envelope(const std::string &in)
    {
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, reinterpret_cast<const unsigned char *>(in.data()),
                    static_cast<int32_t>(in.size()), pab.data(), static_cast<int32_t>(pab.size()), nullptr, 0,
                    list, &out, &out_len);
        std::string enveloped(reinterpret_cast<char *>(out),
                              out != nullptr ? static_cast<size_t>(out_len) : 0);
        SsfDELOctetString(&out, &out_len);
        return enveloped;
    }

    /*
     * SsfEnvelope, then SsfDevelope of its output as the toolkit returned it: the timed round trip
     * holds no copy of the harness's own.
     */
    bool envelope_develope(const std::string &in, std::string *developed = nullptr)
    {
        unsigned char *enveloped = nullptr;
        int32_t enveloped_len = 0;
        bool ok =
            SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, reinterpret_cast<const unsigned char *>(in.data()),
                        static_cast<int32_t>(in.size()), pab.data(), static_cast<int32_t>(pab.size()),
                        nullptr, 0, list, &enveloped, &enveloped_len) == 0;
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        // SsfDevelope runs only if SsfEnvelope gave code 0. The signer list's first record
        // supplies the recipient's key.
        ok = ok && SsfDevelope("PKCS7", 5, enveloped, enveloped_len, list->ptrSigRcp, &out, &out_len) == 0;
        if (ok && developed != nullptr) {
            developed->assign(reinterpret_cast<char *>(out), static_cast<size_t>(out_len));
        }
        // Both toolkit buffers are released whether or not either call succeeded.
        SsfDELOctetString(&out, &out_len);
        SsfDELOctetString(&enveloped, &enveloped_len);
        return ok;
    }

    // Develops bytes that are already held in a string, so the round trip in the memory
    // measurement can be checked apart from SsfEnvelope.
    bool develope(const std::string &enveloped, std::string *developed = nullptr)
    {
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        const int32_t rc =
            SsfDevelope("PKCS7", 5, reinterpret_cast<const unsigned char *>(enveloped.data()),
                        static_cast<int32_t>(enveloped.size()), list->ptrSigRcp, &out, &out_len);
        if (rc == 0 && developed != nullptr) {
            developed->assign(reinterpret_cast<char *>(out), static_cast<size_t>(out_len));
        }
        SsfDELOctetString(&out, &out_len);
        return rc == 0;
    }
};

/* GOST 28147-89 CFB (the engine's "gost89") over the bytes, in place. */
void gost89(std::string &data, int enc)
{
    // The key is 32 bytes and the IV 8, with only their first three bytes set and the rest zero.
    // Encryption (enc 1) and decryption (enc 0) use the same pair, so one call undoes the other.
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("gost89");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    unsigned char key[32] = {1, 2, 3};
    unsigned char iv[8] = {4, 5, 6};
    int n = 0;
    auto *p = reinterpret_cast<unsigned char *>(data.data());
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc);
    // The update runs in place over the whole buffer, writing its output over the input.
    EVP_CipherUpdate(ctx, p, &n, p, static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
}

// Without VELUMARK_TOOLKIT_BENCH_CSP this process only starts itself again for the section and
// relays the output; the process that has the variable set does the work.
void verify_section(bool csp)
{
    if (std::getenv("VELUMARK_TOOLKIT_BENCH_CSP") == nullptr) {
        char self[4096] = {0};
        // readlink writes no terminator, so the zeroed buffer and the size minus 1 leave the path
        // terminated.
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
            std::printf("no program path\n");
            return;
        }
        const vtest::RunResult r =
            vtest::run_program({self, csp ? kVerifyTitleOn : kVerifyTitleOff},
                               {std::string("VELUMARK_TOOLKIT_BENCH_CSP=") + (csp ? "yes" : "no")}, "", 1800);
        // Everything after the child's first line of output is copied to this process's output; if
        // there is no newline, all of it is copied.
        const size_t body = r.out.find('\n');
        std::fputs(body == std::string::npos ? r.out.c_str() : r.out.c_str() + body + 1, stdout);
        // The process's failed check, on its standard error, ends this one too.
        bench::check(r.exit_code == 0, "the process of this section: " + r.err);
        return;
    }
    VerifyToolkit t(csp);
    const std::string large(kLarge, 'v');
    const std::string large_in = content_info(large);
    // A failed sign gives an empty string, which then fails the verification check that follows.
    const std::string signed_large = t.sign(large_in);
    t.check_verifies(signed_large, large, "SsfSign 100 MiB");
    {
        std::string developed;
        bench::check(t.envelope_develope(large_in, &developed) && developed == large_in,
                     "SsfEnvelope + SsfDevelope, 100 MiB");
    }

    // Memory is measured after the checks have run. Each measurement restarts the peak and takes
    // its own baseline, so the verify figure and the envelope figure do not mix.
    bench::reset_peak();
    long before = bench::status_kib("VmRSS");
    bench::check(t.verify(signed_large), "SsfVerify 100 MiB");
    std::printf("%-58s %8.2f x input\n", "SsfVerify 100 MiB: peak RSS growth",
                static_cast<double>(bench::status_kib("VmHWM") - before) * 1024.0 /
                    static_cast<double>(kLarge));
    bench::reset_peak();
    before = bench::status_kib("VmRSS");
    const std::string enveloped = t.envelope(large_in);
    // The enveloped copy is held in a string while develope runs, so that copy counts toward this
    // peak.
    bench::check(!enveloped.empty() && t.develope(enveloped), "SsfEnvelope, then SsfDevelope, 100 MiB");
    std::printf("%-58s %8.2f x input\n", "SsfEnvelope + SsfDevelope 100 MiB: peak RSS growth",
                static_cast<double>(bench::status_kib("VmHWM") - before) * 1024.0 /
                    static_cast<double>(kLarge));

    const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
    check_md_gost12_256(md);
    const double md_s = seconds_of([&] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(large.data(), large.size(), digest, &n, md, nullptr);
        bench::consume(digest, n);
    });
    // A 4 KiB round trip is checked first. `changed` rules out a cipher that leaves the bytes
    // unchanged, and equality afterwards proves that decryption undoes encryption.
    std::string buffer = large.substr(0, 4096);
    gost89(buffer, 1);
    const bool changed = buffer != large.substr(0, 4096);
    gost89(buffer, 0);
    bench::check(changed && buffer == large.substr(0, 4096), "gost89 round trip");
    // Each timed run encrypts and then decrypts the whole 100 MiB in place, which leaves the
    // buffer back as plaintext for the next run.
    buffer = large;
    const double cipher_s = seconds_of([&] {
        gost89(buffer, 1);
        gost89(buffer, 0);
        bench::consume(buffer.data(), 1);
    });
    const double verify_s = seconds_of([&] { t.verify(signed_large); });
    const double envdev_s = seconds_of([&] { t.envelope_develope(large_in); });
    const double mib = static_cast<double>(kLarge) / 1e6;
    bench::report_mbps("engine md_gost12_256", kLarge, mib / md_s);
    bench::report_mbps("engine gost89 CFB encrypt + decrypt", kLarge, mib / cipher_s);
    bench::report_mbps("SsfVerify attached", kLarge, mib / verify_s);
    bench::report_mbps("SsfEnvelope + SsfDevelope", kLarge, mib / envdev_s);
    std::printf("%-58s %8.1f %%\n", "SsfVerify / md_gost12_256", 100.0 * md_s / verify_s);
    // Inverted against the line above: the cipher's time over the round trip's time, so 100 %
    // would mean SsfEnvelope plus SsfDevelope costs no more than encrypting and decrypting.
    std::printf("%-58s %8.1f %%\n", "SsfEnvelope + SsfDevelope / gost89 encrypt + decrypt",
                100.0 * cipher_s / envdev_s);

    // The 1 KiB signature is checked before its verification is timed against the 3-certificate
    // chain and the 10-file address book.
    const std::string signed_small = t.sign(content_info(std::string(kSmall, 's')));
    t.check_verifies(signed_small, std::string(kSmall, 's'), "SsfSign 1 KiB");
    bench::report_ops("SsfVerify 1 KiB, 3-certificate chain, 10-file PAB",
                      bench::median_ops([&] { t.verify(signed_small); }, 5, 0.5));
}

} // namespace

// The use_csp_crypto yes section; its own title is what the child process is started with.
BENCH_SECTION(toolkit_verify_on, kVerifyTitleOn)
{
    verify_section(true);
}

// The use_csp_crypto no section, run in a separate child process from the one above.
BENCH_SECTION(toolkit_verify_off, kVerifyTitleOff)
{
    verify_section(false);
}
