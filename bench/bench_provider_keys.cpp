// Signatures per second with provider keys through the engine "mscryptoapi" against software keys
// through EVP: GOST R 34.10-2012 keys of 256 and 512 bits in containers of the provider layer
// (opened once with the PIN, so the container key is unsealed once) and the same software keys.
// Before timing, each key's signature must verify under its public key (bench_sign_rate.h).
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wincrypt/capi_admin.h"
#include "wincrypt/wincrypt.h"

#include "bench_sign_rate.h"
#include "bench_util.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_init.h"
#include "kvt_objects.h"

namespace
{

// A key of the given nid with paramset A, or null on any failure. The context is freed on every
// path.
EVP_PKEY *generate(int nid)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(nid, nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// A self-signed certificate of key, put into My and linked to a new container holding the key.
bool provision(EVP_PKEY *key, int nid, const std::string &container, const char *pin)
{
    // Each step below runs only while ok holds, and every object is freed at the end whichever
    // step failed.
    X509 *x = X509_new();
    X509_NAME *name = X509_NAME_new();
    const EVP_MD *md = EVP_get_digestbynid(kvt_gost2012_default_digest_nid(nid));
    // X.509 version 2 means v3. Subject and issuer are both CN=container, the name
    // thumbprint_locator later searches for. Validity runs from an hour before now to a day after,
    // and the certificate is signed by key itself with its key type's default digest.
    bool ok =
        x != nullptr && name != nullptr && X509_set_version(x, 2) &&
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(container.c_str()), -1, -1, 0) &&
        X509_set_subject_name(x, name) && X509_set_issuer_name(x, name) &&
        X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 86400) &&
        X509_set_pubkey(x, key) && X509_sign(x, key, md) > 0;
    unsigned char *der = nullptr;
    const int der_len = ok ? i2d_X509(x, &der) : 0;
    // The container gets the software key as its AT_KEYEXCHANGE key, guarded by pin; the pin's
    // length is counted without the terminator.
    ok = ok && der_len > 0 &&
         capi_create_container(container.c_str(), PROV_VELUMARK_GOST, key, AT_KEYEXCHANGE, pin,
                               std::char_traits<char>::length(pin)) == ERROR_SUCCESS;
    PCCERT_CONTEXT c =
        ok ? CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(der_len)) : nullptr;
    // Widened byte by byte, which keeps the name intact only for ASCII names such as bench256.
    std::wstring wcontainer(container.begin(), container.end());
    std::wstring wprov(VELUMARK_GOST_PROV_W);
    // Links the certificate to the container by name, provider, type and key spec, the same values
    // given to capi_create_container. info points into wcontainer and wprov, which live until
    // return.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = &wcontainer[0];
    info.pwszProvName = &wprov[0];
    info.dwProvType = PROV_VELUMARK_GOST;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ok = c != nullptr && CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    HCERTSTORE my = ok ? CertOpenSystemStoreA(0, "My") : nullptr;
    // Replaces a matching certificate already in My rather than failing on it.
    ok = my != nullptr && CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(my, 0);
    CertFreeCertificateContext(c);
    OPENSSL_free(der);
    X509_NAME_free(name);
    X509_free(x);
    return ok;
}

// Engine locator made of CertID: followed by the SHA-1 thumbprint of the first My certificate
// whose subject contains container. Each byte is written as two lowercase hex digits and a colon,
// e.g. bytes 0a 1b give CertID:0a:1b:. With no such certificate the result is just CertID:.
std::string thumbprint_locator(const std::string &container)
{
    HCERTSTORE my = CertOpenSystemStoreA(0, "My");
    PCCERT_CONTEXT c = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A,
                                                  container.c_str(), nullptr);
    std::string out = "CertID:";
    BYTE hash[20];
    DWORD len = sizeof(hash);
    if (c != nullptr && CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &len)) {
        // Two hex digits, a colon and the terminator fill the 4 bytes exactly.
        char pair[4];
        for (DWORD i = 0; i < len; ++i) {
            std::snprintf(pair, sizeof(pair), "%02x:", hash[i]);
            out += pair;
        }
    }
    CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
    return out;
}

} // namespace

BENCH_SECTION(provider_keys, "provider keys: containers through the engine mscryptoapi against software keys")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    // mkdtemp replaces the XXXXXX inside tmpl and returns it, and dir copies the result.
    char tmpl[] = "/tmp/provider-keys-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // Set before the engine is loaded and the containers are made. It is unset only after the
    // directory has been removed at the end.
    setenv("VELUMARK_CAPI_ROOT", dir.c_str(), 1);
    ENGINE *e = ENGINE_by_id("mscryptoapi");
    if (e == nullptr || ENGINE_init(e) != 1) {
        std::fprintf(stderr, "provider keys bench: no engine mscryptoapi\n");
        std::exit(1);
    }
    std::fflush(stdout);
    const char *pin = "1234";
    for (const int nid : {KVT_NID_GOST2012_256, KVT_NID_GOST2012_512}) {
        const std::string name = nid == KVT_NID_GOST2012_256 ? "GOST 2012-256" : "GOST 2012-512";
        const std::string container = nid == KVT_NID_GOST2012_256 ? "bench256" : "bench512";
        EVP_PKEY *soft = generate(nid);
        if (soft == nullptr || !provision(soft, nid, container, pin)) {
            std::fprintf(stderr, "provider keys bench: provisioning failed\n");
            std::exit(1);
        }
        // The PIN reaches the engine only as callback data, with no UI method.
        EVP_PKEY *prov = ENGINE_load_private_key(e, thumbprint_locator(container).c_str(), nullptr, &pin);
        if (prov == nullptr) {
            std::fprintf(stderr, "provider keys bench: the provider key did not load\n");
            std::exit(1);
        }
        const double soft_rate = bench::sign_rate(soft, nid, name + " software key");
        const double prov_rate = bench::sign_rate(prov, nid, name + " provider key via engine mscryptoapi");
        bench::report_ops(name + " sign, software key via EVP", soft_rate);
        bench::report_ops(name + " sign, provider key via engine mscryptoapi", prov_rate);
        // Provider rate as a percentage of the software rate, e.g. 500 against 2,000 signatures
        // per second prints 25%.
        std::printf("  %s provider/software: %.0f%%\n", name.c_str(), 100.0 * prov_rate / soft_rate);
        EVP_PKEY_free(prov);
        EVP_PKEY_free(soft);
    }
    // ENGINE_finish balances ENGINE_init, and ENGINE_free releases the reference taken by
    // ENGINE_by_id.
    ENGINE_finish(e);
    ENGINE_free(e);
    std::filesystem::remove_all(dir);
    unsetenv("VELUMARK_CAPI_ROOT");
}
