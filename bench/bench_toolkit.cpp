// The toolkit through its entry points, with the engine's speeds measured in the same run as the
// yardstick: SsfSign of 100 MiB against the engine's md_gost12_256 over the same bytes, SsfSign of
// 1 KiB beside opening the PKCS#12 file alone, and the peak resident memory a 100 MiB SsfSign
// adds. The toolkit runs in a temporary HOME with the default WinSSF.cfg.
#include "bench_util.h"

#include "ssf.h"
#include "ssf_init.h"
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

#include <unistd.h>

namespace
{

constexpr size_t kLarge = size_t{100} << 20;
constexpr size_t kSmall = 1024;

struct Toolkit {
    vtest::TempDir dir;
    test_pki::Identity ca;
    test_pki::Identity signer;
    std::string p12;
    std::string id;
    SigRcpSsfInfoList list = nullptr;

    Toolkit()
    {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("VELUMARK_CAPI_ROOT", dir.path().c_str(), 1);
        if (chdir(dir.path().c_str()) != 0 || init_lib() != 0) {
            std::fprintf(stderr, "toolkit not initialised\n");
            std::exit(1);
        }
        test_pki::KeySpec key{"gost2012_256", "A", {}};
        ca = test_pki::make_identity(key, test_pki::ca_spec("/CN=Bench CA"), nullptr);
        signer = test_pki::make_identity(key, test_pki::user_spec("/CN=Bench Signer"), &ca);
        p12 = dir.file("signer.p12");
        test_pki::P12Spec spec;
        spec.password = "bench";
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        test_pki::write_pkcs12(p12, signer, {}, spec);
        char *name = zelq_x509_get_name_from_X509(signer.cert.get(), "UTF-8");
        id = name != nullptr ? name : "";
        OPENSSL_free(name);
        SigRcpSsfInfo *rec = nullptr;
        const std::string profile = "pkcs12=" + p12;
        SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                            static_cast<int32_t>(profile.size()), "bench", 5, SSF_RC_INITIAL_VALUE, &rec);
        SsfINSSigRcpSsfInfo(rec, &list);
    }
    ~Toolkit()
    {
        SsfDELSigRcpSsfInfoList(&list);
        if (chdir("/") != 0) {
            std::perror("chdir");
        }
    }
};

std::string content_info(const std::string &data)
{
    PKCS7 *p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_data);
    ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char *>(data.data()),
                          static_cast<int>(data.size()));
    unsigned char *der = nullptr;
    const int len = i2d_PKCS7(p7, &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    PKCS7_free(p7);
    return out;
}

bool sign_once(Toolkit &t, const std::string &in, unsigned char detached)
{
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    const int32_t rc = SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, detached,
                               reinterpret_cast<const unsigned char *>(in.data()),
                               static_cast<int32_t>(in.size()), t.list, &out, &out_len);
    SsfDELOctetString(&out, &out_len);
    return rc == 0;
}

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

/* The process's peak resident size (VmHWM) in KiB; reset_peak starts a new peak from now. */
long peak_rss_kib()
{
    const std::string status = vtest::read_file("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

long current_rss_kib()
{
    const std::string status = vtest::read_file("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

void reset_peak()
{
    vtest::write_file("/proc/self/clear_refs", "5");
}

} // namespace

BENCH_SECTION(toolkit_sign, "toolkit: SsfSign (gost2012_256, PKCS#12)")
{
    Toolkit t;
    const std::string large(kLarge, 'v');
    const std::string large_in = content_info(large);

    // Peak memory first, while nothing else has grown the heap.
    for (const unsigned char detached : {static_cast<unsigned char>(0), static_cast<unsigned char>(1)}) {
        reset_peak();
        const long before = current_rss_kib();
        if (!sign_once(t, large_in, detached)) {
            std::printf("SsfSign failed\n");
            return;
        }
        const long growth = peak_rss_kib() - before;
        std::printf("%-58s %8.2f x input (%ld KiB)\n",
                    detached != 0 ? "SsfSign 100 MiB detached: peak RSS growth"
                                  : "SsfSign 100 MiB attached: peak RSS growth",
                    static_cast<double>(growth) * 1024.0 / static_cast<double>(kLarge), growth);
    }

    const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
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
    std::printf("%-58s %8.1f %%\n", "SsfSign attached / md_gost12_256", 100.0 * md_s / attached_s);
    std::printf("%-58s %8.1f %%\n", "SsfSign detached / md_gost12_256", 100.0 * md_s / detached_s);

    const std::string small_in = content_info(std::string(kSmall, 's'));
    bench::report_ops("SsfSign 1 KiB", bench::median_ops([&] { sign_once(t, small_in, 0); }, 5, 0.5));
    bench::report_ops("PKCS#12 open alone (ssf_load_cert_and_key)",
                      bench::median_ops(
                          [&] {
                              X509 *cert = nullptr;
                              EVP_PKEY *key = nullptr;
                              ssf_load_cert_and_key(t.list->ptrSigRcp, &cert, &key, 1, nullptr, nullptr);
                              X509_free(cert);
                              ssf_pkey_free(key);
                          },
                          5, 0.5));
}
