// The provider layer's hashes, signatures and PIN derivation against the crypto library:
// CryptHashData over 64 KiB pieces against EVP_DigestUpdate, CryptSignHashA on an opened
// container against EVP_PKEY_sign with the same key, and the time a PIN takes to open a
// container (the PBKDF2 count of keyseal), once alone and then again within a scope of the cache
// of unlocked containers, where it is kept. Containers live in a temporary data root. Before
// timing, both hashes must give the standards' known answers, both signatures must verify (and not
// for another digest), and the timed derivation and PIN must succeed.
#include "bench_known_answers.h"
#include "bench_util.h"

#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_key_cache.h"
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

// Removes path depth first. A folder's entries, skipping "." and "..", are removed before the
// folder itself goes with rmdir. Anything opendir cannot open is taken as a file and unlinked.
void remove_tree(const std::string &path)
{
    // An empty path is left alone. TempRoot holds one when mkdtemp failed.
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
    // mkdtemp fills in the six X's in place and returns null on failure. The path it gives is set
    // as the provider's data root, overwriting any earlier value, so the containers a section
    // creates land there and go with it when the destructor removes the tree.
    TempRoot()
    {
        char tmpl[] = "/tmp/wincrypt-bench-XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p != nullptr ? p : "";
        setenv("VELUMARK_CAPI_ROOT", path.c_str(), 1);
    }
    ~TempRoot() { remove_tree(path); }
};

// Makes a fresh key of the given type with parameter set "A". Any failed step gives null. The
// context is freed on every path, since EVP_PKEY_CTX_free accepts null. The caller owns the
// returned key.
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

// A hash object of the container's provider holding the digest value; 0 on failure.
HCRYPTHASH hash_of(HCRYPTPROV prov, ALG_ID alg, const std::vector<uint8_t> &digest)
{
    HCRYPTHASH h = 0;
    // HP_HASHVAL puts digest in as the finished hash value rather than hashing it, so a later sign
    // or verify works on exactly these bytes.
    if (!CryptCreateHash(prov, alg, 0, 0, &h) || !CryptSetHashParam(h, HP_HASHVAL, digest.data(), 0)) {
        CryptDestroyHash(h);
        return 0;
    }
    return h;
}

// Whether the container's signature of digest verifies under its public key, and not for another
// digest.
bool capi_signature_verifies(HCRYPTPROV prov, ALG_ID alg, const std::vector<uint8_t> &digest)
{
    // The wrong digest differs only in the lowest bit of the first byte, e.g. 0x42 becomes 0x43,
    // so a check that ignored the value would be caught here.
    std::vector<uint8_t> other = digest;
    other[0] ^= 1;
    // The buffer is twice the digest length, e.g. 64 bytes for a 32-byte digest. len goes in as
    // the buffer size and comes back as the signature's length.
    std::vector<uint8_t> sig(2 * digest.size());
    DWORD len = static_cast<DWORD>(sig.size());
    HCRYPTKEY pub = 0;
    // Signing, verifying and the wrong verify each get their own hash object holding the value, so
    // none is reused after another call has had it.
    const HCRYPTHASH h = hash_of(prov, alg, digest);
    const HCRYPTHASH check = hash_of(prov, alg, digest);
    const HCRYPTHASH wrong = hash_of(prov, alg, other);
    // The && chain stops at the first failure. Success also needs the verify of the wrong digest
    // to fail. The key and all three hashes are destroyed whatever the outcome.
    const bool ok = h != 0 && check != 0 && wrong != 0 &&
                    CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig.data(), &len) &&
                    CryptGetUserKey(prov, AT_SIGNATURE, &pub) &&
                    CryptVerifySignatureA(check, sig.data(), len, pub, nullptr, 0) &&
                    !CryptVerifySignatureA(wrong, sig.data(), len, pub, nullptr, 0);
    CryptDestroyKey(pub);
    for (const HCRYPTHASH x : {h, check, wrong}) {
        CryptDestroyHash(x);
    }
    return ok;
}

// Whether EVP_PKEY_sign's signature of digest verifies under key, and not for another digest.
bool evp_signature_verifies(EVP_PKEY *key, const std::vector<uint8_t> &digest)
{
    // Same scheme as the provider check: one context signs, is then turned to verifying, and must
    // accept digest and refuse its one-bit change.
    std::vector<uint8_t> other = digest;
    other[0] ^= 1;
    std::vector<uint8_t> sig(2 * digest.size());
    size_t len = sig.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1 &&
                    EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, sig.data(), len, digest.data(), digest.size()) == 1 &&
                    EVP_PKEY_verify(ctx, sig.data(), len, other.data(), other.size()) != 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

} // namespace

BENCH_SECTION(wincrypt_hash, "wincrypt: CryptHashData in 64 KiB pieces against EVP (MB/s)")
{
    // Loads the algorithms, the GOST digests among them, so EVP_get_digestbynid finds every row's
    // nid.
    kvt_OPENSSL_add_all_algorithms_noconf();
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT opens no container, since hashing needs no key.
    bench::check(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_VELUMARK_GOST, CRYPT_VERIFYCONTEXT) !=
                     FALSE,
                 "CryptAcquireContextA");
    namespace k = bench::known;
    // One 64 KiB piece of 0xA5 bytes is hashed over and over in both timings.
    const std::vector<uint8_t> piece(64 * 1024, 0xA5);
    // SHA-1's known answer is for "abc", kept in hex like the other messages so that unhex serves
    // every row.
    const std::string abc_hex = bench::hex("abc", 3);
    struct Row {
        const char *name;
        ALG_ID id;
        int nid;
        const char *msg;
        const char *digest;
    } rows[] = {
        {"GOST R 34.11-2012 256", CALG_GR3411_2012_256, KVT_NID_MD_GOST12_256, k::kStreebogM1,
         k::kStreebog256M1},
        {"GOST R 34.11-2012 512", CALG_GR3411_2012_512, KVT_NID_MD_GOST12_512, k::kStreebogM1,
         k::kStreebog512M1},
        {"GOST R 34.11-94", CALG_GR3411, KVT_NID_MD_GOST94, k::kGost94Msg, k::kGost94CryptoPro},
        {"SHA-1", CALG_SHA1, NID_sha1, abc_hex.c_str(), k::kSha1Abc},
    };
    for (const Row &r : rows) {
        const std::vector<uint8_t> msg = bench::unhex(r.msg);
        HCRYPTHASH known = 0;
        // 64 bytes hold the largest digest here, the 512-bit one. value_len goes in as the size
        // and comes back as the digest's length.
        BYTE value[64];
        DWORD value_len = sizeof value;
        // The known answer is checked on a hash object of its own before any timing. A mismatch or
        // failed call stops the section through bench::check.
        const bool capi_ok = CryptCreateHash(prov, r.id, 0, 0, &known) &&
                             CryptHashData(known, msg.data(), static_cast<DWORD>(msg.size()), 0) &&
                             CryptGetHashParam(known, HP_HASHVAL, value, &value_len, 0) &&
                             bench::hex(value, value_len) == r.digest;
        CryptDestroyHash(known);
        bench::check(capi_ok, std::string(r.name) + " CryptHashData of the known answer");
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        bench::check(EVP_Digest(msg.data(), msg.size(), md, &md_len, EVP_get_digestbynid(r.nid), nullptr) ==
                             1 &&
                         bench::hex(md, md_len) == r.digest,
                     std::string(r.name) + " EVP_Digest of the known answer");
        HCRYPTHASH h = 0;
        // The timed hash is never finalised: each round adds another piece to one running hash, as
        // the EVP side adds to one context, so only the cost of updating is measured.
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
        // Provider speed as a percentage of the library's, e.g. 450 against 500 MB/s prints 90.0%.
        std::printf("    ratio %.1f%%\n", 100.0 * capi / evp);
    }
    CryptReleaseContext(prov, 0);
}

BENCH_SECTION(wincrypt_sign, "wincrypt: CryptSignHashA after the PIN against EVP_PKEY_sign (ops/s)")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    // Both containers of the loop live in this one root, removed when the section ends.
    TempRoot root;
    for (const int type : {KVT_NID_GOST2012_256, KVT_NID_GOST2012_512}) {
        const bool big = type == KVT_NID_GOST2012_512;
        EVP_PKEY *key = generate(type);
        const std::string name = big ? "bench-512" : "bench-256";
        // The container holds the generated key as its signature key under the PIN "bench" of 5
        // bytes. The same key object also signs through EVP, so both sides use one key.
        bench::check(key != nullptr && capi_create_container(name.c_str(), PROV_VELUMARK_GOST, key,
                                                             AT_SIGNATURE, "bench", 5) == ERROR_SUCCESS,
                     "container " + name);
        HCRYPTPROV prov = 0;
        // The PIN is given once here, so the timed signatures below pay no derivation.
        bench::check(
            CryptAcquireContextA(&prov, name.c_str(), nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT) &&
                CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("bench"), 0),
            "container " + name + " opened with its PIN");
        // Digest length follows the key size, 64 bytes for 512 and 32 for 256, and the hash
        // algorithm is chosen to match.
        const size_t size = big ? 64 : 32;
        const std::vector<uint8_t> digest(size, 0x42);
        std::vector<uint8_t> sig(2 * size);
        const ALG_ID alg = big ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256;
        bench::check(capi_signature_verifies(prov, alg, digest), name + " CryptSignHashA verifies");
        bench::check(evp_signature_verifies(key, digest), name + " EVP_PKEY_sign verifies");
        // Each timed operation creates, fills, signs with and destroys a hash object, as the EVP
        // operation creates and frees its context, so both include per-call setup. Results go
        // unchecked here, since correctness was shown by the checks above.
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
        // Released for each key type, so the next pass opens its own container.
        CryptReleaseContext(prov, 0);
        EVP_PKEY_free(key);
    }
}

BENCH_SECTION(wincrypt_pin,
              "wincrypt: PIN derivation (PBKDF2-HMAC-Streebog-512 of keyseal) and opening a container")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    TempRoot root;
    // Times the call that gives the default count and prints the time beside the count.
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t iterations = keyseal_default_iterations();
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("  iterations %u (measured in %.3f s)\n", iterations,
                std::chrono::duration<double>(t1 - t0).count());
    // With a fixed salt, the PIN "1234" and the default count, one derivation is timed on its own;
    // its output is only checked for success.
    uint8_t salt[32] = {};
    uint8_t out[64];
    const auto t2 = std::chrono::steady_clock::now();
    const int derived = keyseal_derive_pin_key("1234", 4, salt, iterations, out);
    const auto t3 = std::chrono::steady_clock::now();
    bench::check(derived == KEYSEAL_OK, "keyseal_derive_pin_key");
    std::printf("  one derivation: %.3f s\n", std::chrono::duration<double>(t3 - t2).count());
    EVP_PKEY *key = generate(KVT_NID_GOST2012_256);
    // The container is sealed under the same PIN "1234", so opening it below needs a derivation.
    bench::check(key != nullptr && capi_create_container("bench-pin", PROV_VELUMARK_GOST, key, AT_SIGNATURE,
                                                         "1234", 4) == ERROR_SUCCESS,
                 "container bench-pin");
    HCRYPTPROV prov = 0;
    bench::check(CryptAcquireContextA(&prov, "bench-pin", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT) != FALSE,
                 "CryptAcquireContextA bench-pin");
    // Outside any cache scope, this time on a fresh handle covers a whole opening with the PIN.
    const auto t4 = std::chrono::steady_clock::now();
    const BOOL ok = CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("1234"), 0);
    const auto t5 = std::chrono::steady_clock::now();
    bench::check(ok != FALSE, "CryptSetProvParam(PP_SIGNATURE_PIN) accepts the PIN");
    std::printf("  CryptSetProvParam(PP_SIGNATURE_PIN): %.3f s\n",
                std::chrono::duration<double>(t5 - t4).count());
    CryptReleaseContext(prov, 0);
    // A run's later openings, each on a new handle as the toolkit acquires one per call: the first
    // keeps the seal key, the others take it.
    {
        // Openings inside this block share the cache held for the life of run.
        const capi::KeyCacheScope run;
        const int openings = 50;
        std::chrono::duration<double> later{0};
        // i runs from 0 to 50, so there are 51 openings. The first (i = 0) keeps the seal key and
        // is not counted, so the average is over the other 50, e.g. 0.1 s summed prints 2.000 ms.
        for (int i = 0; i <= openings; ++i) {
            bench::check(
                CryptAcquireContextA(&prov, "bench-pin", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT) != FALSE,
                "CryptAcquireContextA bench-pin");
            const auto t6 = std::chrono::steady_clock::now();
            const BOOL kept =
                CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("1234"), 0);
            const auto t7 = std::chrono::steady_clock::now();
            bench::check(kept != FALSE, "CryptSetProvParam(PP_SIGNATURE_PIN) in a scope accepts the PIN");
            if (i > 0) {
                later += t7 - t6;
            }
            // Each opening releases its handle before the next acquire, so every later opening
            // starts on a new handle.
            CryptReleaseContext(prov, 0);
        }
        std::printf("  CryptSetProvParam(PP_SIGNATURE_PIN) again within a scope of the cache: %.3f ms\n",
                    1000.0 * later.count() / openings);
    }
    // The key is freed after its last use. The container goes with the root when the section ends.
    EVP_PKEY_free(key);
}
