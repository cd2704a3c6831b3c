// The provider layer's hashes, signatures and PIN derivation against the crypto library:
// CryptHashData over 64 KiB pieces against EVP_DigestUpdate, CryptSignHashA on an opened
// container against EVP_PKEY_sign with the same key, and the time a PIN takes to open a
// container (the PBKDF2 count of keyseal). Containers live in a temporary data root.
#include "bench_util.h"

#include "wincrypt/capi_admin.h"
#include "wincrypt/wincrypt.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "keyseal/keyseal.h"

#include "kvt_init.h"
#include "kvt_objects.h"

namespace
{

void remove_tree(const std::string &path)
{
    if (path.empty()) {
        return;
    }
    if (DIR *d = opendir(path.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                remove_tree(path + "/" + n);
            }
        }
        closedir(d);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A temporary data root for the life of the benchmark.
struct TempRoot {
    std::string path;
    TempRoot()
    {
        char tmpl[] = "/tmp/wincrypt-bench-XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p != nullptr ? p : "";
        setenv("VELUMARK_CAPI_ROOT", path.c_str(), 1);
    }
    ~TempRoot() { remove_tree(path); }
};

EVP_PKEY *generate(int type)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

} // namespace

BENCH_SECTION(wincrypt_hash, "wincrypt: CryptHashData in 64 KiB pieces against EVP (MB/s)")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_VELUMARK_GOST, CRYPT_VERIFYCONTEXT)) {
        std::printf("CryptAcquireContextA failed: 0x%08X\n", static_cast<unsigned>(GetLastError()));
        return;
    }
    const std::vector<uint8_t> piece(64 * 1024, 0xA5);
    struct Row {
        const char *name;
        ALG_ID id;
        int nid;
    } rows[] = {
        {"GOST R 34.11-2012 256", CALG_GR3411_2012_256, KVT_NID_MD_GOST12_256},
        {"GOST R 34.11-2012 512", CALG_GR3411_2012_512, KVT_NID_MD_GOST12_512},
        {"GOST R 34.11-94", CALG_GR3411, KVT_NID_MD_GOST94},
        {"SHA-1", CALG_SHA1, NID_sha1},
    };
    for (const Row &r : rows) {
        HCRYPTHASH h = 0;
        CryptCreateHash(prov, r.id, 0, 0, &h);
        const double capi = bench::median_mbps(
            piece.size(), [&] { CryptHashData(h, piece.data(), static_cast<DWORD>(piece.size()), 0); });
        CryptDestroyHash(h);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_get_digestbynid(r.nid), nullptr);
        const double evp =
            bench::median_mbps(piece.size(), [&] { EVP_DigestUpdate(ctx, piece.data(), piece.size()); });
        EVP_MD_CTX_free(ctx);
        bench::report_mbps(std::string(r.name) + " CryptHashData", piece.size(), capi);
        bench::report_mbps(std::string(r.name) + " EVP_DigestUpdate", piece.size(), evp);
        std::printf("    ratio %.1f%%\n", 100.0 * capi / evp);
    }
    CryptReleaseContext(prov, 0);
}

BENCH_SECTION(wincrypt_sign, "wincrypt: CryptSignHashA after the PIN against EVP_PKEY_sign (ops/s)")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    TempRoot root;
    for (const int type : {KVT_NID_GOST2012_256, KVT_NID_GOST2012_512}) {
        const bool big = type == KVT_NID_GOST2012_512;
        EVP_PKEY *key = generate(type);
        const std::string name = big ? "bench-512" : "bench-256";
        if (key == nullptr || capi_create_container(name.c_str(), PROV_VELUMARK_GOST, key, AT_SIGNATURE,
                                                    "bench", 5) != ERROR_SUCCESS) {
            std::printf("container setup failed\n");
            EVP_PKEY_free(key);
            return;
        }
        HCRYPTPROV prov = 0;
        CryptAcquireContextA(&prov, name.c_str(), nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT);
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("bench"), 0);
        const size_t size = big ? 64 : 32;
        const std::vector<uint8_t> digest(size, 0x42);
        std::vector<uint8_t> sig(2 * size);
        const ALG_ID alg = big ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256;
        const double capi = bench::median_ops([&] {
            HCRYPTHASH h = 0;
            CryptCreateHash(prov, alg, 0, 0, &h);
            CryptSetHashParam(h, HP_HASHVAL, digest.data(), 0);
            DWORD len = static_cast<DWORD>(sig.size());
            CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig.data(), &len);
            CryptDestroyHash(h);
        });
        const double evp = bench::median_ops([&] {
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
            size_t len = sig.size();
            EVP_PKEY_sign_init(ctx);
            EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
            EVP_PKEY_CTX_free(ctx);
        });
        bench::report_ops(std::string(big ? "512" : "256") + " CryptSignHashA", capi);
        bench::report_ops(std::string(big ? "512" : "256") + " EVP_PKEY_sign", evp);
        std::printf("    ratio %.1f%%\n", 100.0 * capi / evp);
        CryptReleaseContext(prov, 0);
        EVP_PKEY_free(key);
    }
}

BENCH_SECTION(wincrypt_pin,
              "wincrypt: PIN derivation (PBKDF2-HMAC-Streebog-512 of keyseal) and opening a container")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    TempRoot root;
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t iterations = keyseal_default_iterations();
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("  iterations %u (measured in %.3f s)\n", iterations,
                std::chrono::duration<double>(t1 - t0).count());
    uint8_t salt[32] = {};
    uint8_t out[64];
    const auto t2 = std::chrono::steady_clock::now();
    keyseal_derive_pin_key("1234", 4, salt, iterations, out);
    const auto t3 = std::chrono::steady_clock::now();
    std::printf("  one derivation: %.3f s\n", std::chrono::duration<double>(t3 - t2).count());
    EVP_PKEY *key = generate(KVT_NID_GOST2012_256);
    if (key == nullptr || capi_create_container("bench-pin", PROV_VELUMARK_GOST, key, AT_SIGNATURE, "1234",
                                                4) != ERROR_SUCCESS) {
        std::printf("container setup failed\n");
        EVP_PKEY_free(key);
        return;
    }
    HCRYPTPROV prov = 0;
    CryptAcquireContextA(&prov, "bench-pin", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT);
    const auto t4 = std::chrono::steady_clock::now();
    const BOOL ok = CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("1234"), 0);
    const auto t5 = std::chrono::steady_clock::now();
    std::printf("  CryptSetProvParam(PP_SIGNATURE_PIN): %.3f s (%s)\n",
                std::chrono::duration<double>(t5 - t4).count(), ok ? "accepted" : "refused");
    CryptReleaseContext(prov, 0);
    EVP_PKEY_free(key);
}
