// CRL checks of the toolkit: a CRL of 100,000 entries from a loopback HTTP server, downloaded and
// decoded by the toolkit (download_crl) and checked whole (check_for_revocation: download, decode,
// signature, times, lookup), beside the same download through libcurl with d2i_X509_CRL alone.
// Before timing, each must give the CRL served (the whole check: not revoked), and the signature
// check alone must succeed.
#include "bench_util.h"

#include "ssf_crl.h"
#include "test_http_server.h"
#include "test_pki.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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
    spec.crl_url = server.url("/big.crl");
    const test_pki::Identity user = test_pki::make_identity({"gost2012_256", "A", {}}, spec, &ca);
    test_pki::CrlSpec crl_spec;
    for (uint64_t i = 0; i < 100000; ++i) {
        crl_spec.revoked.push_back({1000 + i, 1, -7200});
    }
    const test_pki::CrlPtr crl = test_pki::make_crl(crl_spec, ca);
    const std::string crl_der = bench::der_of<X509_CRL>(crl.get(), i2d_X509_CRL);
    server.set_route("/big.crl", crl_der);
    std::printf("  CRL: %zu bytes\n", crl_der.size());

    const std::string url = server.url("/big.crl");
    X509_CRL *raw_crl = nullptr;
    const auto raw_op = [&] {
        std::string body;
        CURL *curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(body.data());
        X509_CRL_free(raw_crl);
        raw_crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size()));
    };
    const auto ours_op = [&] { X509_CRL_free(download_crl(url)); };
    raw_op();
    // Compared by their bytes: X509_CRL_cmp compares the issuers' names alone.
    bench::check(raw_crl != nullptr && bench::der_of<X509_CRL>(raw_crl, i2d_X509_CRL) == crl_der &&
                     X509_CRL_get0_by_serial(raw_crl, nullptr, X509_get_serialNumber(user.cert.get())) == 0,
                 "libcurl download gives the CRL served");
    X509_CRL *downloaded = download_crl(url);
    bench::check(downloaded != nullptr && bench::der_of<X509_CRL>(downloaded, i2d_X509_CRL) == crl_der,
                 "download_crl gives the CRL served");
    X509_CRL_free(downloaded);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.cert.get());
    int result = -2;
    const auto whole_op = [&] {
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, user.cert.get(), nullptr);
        result = check_for_revocation(user.cert.get(), ctx, {"http"}, nullptr, nullptr, CrlSettings{});
        X509_STORE_CTX_free(ctx);
    };
    // The signature check alone, on a decoded CRL (which keeps its encoding): the part of the whole
    // check that no faster code of the toolkit can take away (a GOST R 34.11-2012 digest over the
    // whole list).
    const unsigned char *p = reinterpret_cast<const unsigned char *>(crl_der.data());
    X509_CRL *decoded = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl_der.size()));
    EVP_PKEY *ca_key = X509_get0_pubkey(ca.cert.get());
    const auto signature_op = [&] { X509_CRL_verify(decoded, ca_key); };
    whole_op();
    bench::check(result == 1, "check_for_revocation: not revoked");
    bench::check(decoded != nullptr && X509_CRL_verify(decoded, ca_key) == 1, "X509_CRL_verify");

    // The four are measured in turns, round after round, and the medians of the rounds are
    // compared, so that a machine whose speed drifts during the run favours none of them.
    const std::function<void()> ops[] = {raw_op, ours_op, whole_op, signature_op};
    std::vector<double> rates[4];
    for (int round = 0; round < 7; ++round) {
        for (size_t i = 0; i < 4; ++i) {
            rates[i].push_back(bench::median_ops(ops[i], 1, 0.5));
        }
    }
    X509_CRL_free(decoded);
    X509_CRL_free(raw_crl);
    X509_STORE_free(store);
    bench::check(result == 1, "check_for_revocation: not revoked in the last timed run");
    double median[4];
    for (size_t i = 0; i < 4; ++i) {
        std::sort(rates[i].begin(), rates[i].end());
        median[i] = rates[i][rates[i].size() / 2];
    }
    const double raw = median[0], ours = median[1], whole = median[2], signature = median[3];
    bench::report_ops("libcurl download + d2i_X509_CRL", raw);
    bench::report_ops("download_crl", ours);
    bench::report_ops("check_for_revocation", whole);
    bench::report_ops("X509_CRL_verify alone", signature);
    std::printf(
        "  ms per operation: raw %.1f, download_crl %.1f, check_for_revocation %.1f, signature %.1f\n",
        1000.0 / raw, 1000.0 / ours, 1000.0 / whole, 1000.0 / signature);
    std::printf("  download_crl over raw: %+.1f %%, check_for_revocation over raw: %+.1f %%\n",
                (raw / ours - 1.0) * 100.0, (raw / whole - 1.0) * 100.0);
}
