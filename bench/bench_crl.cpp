// CRL checks of the toolkit: a CRL of 100,000 entries from a loopback HTTP server, downloaded and
// decoded by the toolkit (download_crl) and checked whole (check_for_revocation: download, decode,
// signature, times, lookup), beside the same download through libcurl with d2i_X509_CRL alone.
#include "bench_util.h"

#include "ssf_crl.h"
#include "test_http_server.h"
#include "test_pki.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <string>

namespace
{

size_t append(char *data, size_t size, size_t count, void *out)
{
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

} // namespace

BENCH_SECTION(crl_check, "toolkit: CRL of 100,000 entries over http (gost2012_256)")
{
    test_pki::init();
    vtest::HttpServer server([](const std::string &) { return std::string(); }, "application/pkix-crl");
    if (!server.start()) {
        std::printf("  cannot start the loopback server\n");
        return;
    }
    const test_pki::Identity ca =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=Bench CRL CA"), nullptr);
    test_pki::CertSpec spec = test_pki::user_spec("/CN=Bench CRL user");
    spec.serial = 1;
    spec.crl_url = server.url("/big.crl");
    const test_pki::Identity user = test_pki::make_identity({"gost2012_256", "A", {}}, spec, &ca);
    test_pki::CrlSpec crl_spec;
    for (uint64_t i = 0; i < 100000; ++i) {
        crl_spec.revoked.push_back({1000 + i, 1, -7200});
    }
    const test_pki::CrlPtr crl = test_pki::make_crl(crl_spec, ca);
    unsigned char *der = nullptr;
    const int der_len = i2d_X509_CRL(crl.get(), &der);
    server.set_route("/big.crl",
                     std::string(reinterpret_cast<const char *>(der), static_cast<size_t>(der_len)));
    OPENSSL_free(der);
    std::printf("  CRL: %d bytes\n", der_len);

    const std::string url = server.url("/big.crl");
    const double raw = bench::median_ops(
        [&] {
            std::string body;
            CURL *curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
            const unsigned char *p = reinterpret_cast<const unsigned char *>(body.data());
            X509_CRL_free(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
        },
        5, 1.0);
    const double ours = bench::median_ops([&] { X509_CRL_free(download_crl(url)); }, 5, 1.0);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.cert.get());
    int result = -2;
    const double whole = bench::median_ops(
        [&] {
            X509_STORE_CTX *ctx = X509_STORE_CTX_new();
            X509_STORE_CTX_init(ctx, store, user.cert.get(), nullptr);
            result = check_for_revocation(user.cert.get(), ctx, {"http"}, nullptr, nullptr, CrlSettings{});
            X509_STORE_CTX_free(ctx);
        },
        5, 1.0);
    X509_STORE_free(store);
    bench::report_ops("libcurl download + d2i_X509_CRL", raw);
    bench::report_ops("download_crl", ours);
    bench::report_ops("check_for_revocation (result " + std::to_string(result) + ")", whole);
    std::printf("  download_crl over raw: %+.1f %%, check_for_revocation over raw: %+.1f %%\n",
                (raw / ours - 1.0) * 100.0, (raw / whole - 1.0) * 100.0);
}
