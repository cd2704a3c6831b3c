// Signatures per second with keys held outside the process against software keys through EVP:
// GOST R 34.10-2012 keys of 256 and 512 bits generated on the soft token and used through the
// engine "pkcs11" (the signing hook of the key record calls C_Sign) and through the signing
// toolkit's key object of the same token key (its hook token_gost_sign), keys in containers of the
// provider layer used through the toolkit's key object (the hook calls CryptSignHashA; the
// container is opened once with its PIN), and software keys of the same type and parameter set.
// Before timing, each key's signature must verify under its public key (bench_sign_rate.h).
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_sign_rate.h"
#include <openssl/x509.h>

#include "wincrypt/capi_admin.h"
#include "wincrypt/wincrypt.h"

#include "bench_util.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "p11registry/p11_registry.h"
#include "ssf_token.h"
#include "csp_store.h"

namespace
{

EVP_PKEY *generate(int nid, ENGINE *e)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(nid, e);
    EVP_PKEY *key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 ||
        (e != nullptr && EVP_PKEY_CTX_ctrl_str(ctx, "label", "bench") <= 0) ||
        EVP_PKEY_keygen(ctx, &key) <= 0) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

/*
 * The toolkit's key object of a token key (found on the first slot by its CKA_ID, in a session
 * of its own), or null. The key holds its own module reference and session.
 */
EVP_PKEY *toolkit_key_of(EVP_PKEY *token_key)
{
    const kvt_gost2012_key *rec = kvt_gost2012_key_of(token_key);
    p11_module *m = nullptr;
    if (rec == nullptr || p11_registry_acquire(SOFTTOKEN_MODULE, &m, nullptr) != P11_REGISTRY_OK) {
        return nullptr;
    }
    CK_FUNCTION_LIST *f = p11_module_functions(m);
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    EVP_PKEY *key = nullptr;
    if (f->C_GetSlotList(CK_TRUE, &slot, &n) == CKR_OK && n == 1 &&
        p11_module_open_session(m, slot, CKF_SERIAL_SESSION, &s) == CKR_OK &&
        p11_module_login(m, slot, s, "12345678", 8) == CKR_OK) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_ID, const_cast<uint8_t *>(rec->key_id), KVT_GOST_KEY_ID_SIZE}};
        CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        if (f->C_FindObjectsInit(s, t, 2) == CKR_OK && f->C_FindObjects(s, &obj, 1, &count) == CKR_OK &&
            f->C_FindObjectsFinal(s) == CKR_OK && count == 1) {
            key = MakeTokenPrivateKey(token_key, m, slot, s, obj);
        }
        if (key == nullptr) {
            p11_module_close_session(m, slot, s);
        }
    }
    p11_registry_release(m);
    return key;
}

} // namespace

BENCH_SECTION(external_keys, "external keys: token keys through the engine pkcs11 against software keys")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    char tmpl[] = "/tmp/external-keys-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/pin") << "12345678\n";
    std::ofstream(dir + "/softtoken.conf") << "[slot 1]\ndir = token\npin_file = pin\n";
    setenv("VELUMARK_SOFTTOKEN_CONF", (dir + "/softtoken.conf").c_str(), 1);
    ENGINE *e = ENGINE_by_id("pkcs11");
    if (e == nullptr || ENGINE_init(e) != 1 ||
        ENGINE_ctrl_cmd_string(e, "ATTACH_API", SOFTTOKEN_MODULE, 0) != 1 ||
        ENGINE_ctrl_cmd_string(e, "LOGIN", "12345678", 0) != 1) {
        std::fprintf(stderr, "external keys bench: no engine pkcs11\n");
        std::exit(1);
    }
    std::fflush(stdout);
    for (const int nid : {KVT_NID_GOST2012_256, KVT_NID_GOST2012_512}) {
        const std::string name = nid == KVT_NID_GOST2012_256 ? "GOST 2012-256" : "GOST 2012-512";
        EVP_PKEY *soft = generate(nid, nullptr);
        EVP_PKEY *token = generate(nid, e);
        if (soft == nullptr || token == nullptr) {
            std::fprintf(stderr, "external keys bench: key generation failed\n");
            std::exit(1);
        }
        const double soft_rate = bench::sign_rate(soft, nid, name + " software key");
        const double token_rate = bench::sign_rate(token, nid, name + " soft-token key via engine pkcs11");
        EVP_PKEY *toolkit = toolkit_key_of(token);
        if (toolkit == nullptr) {
            std::fprintf(stderr, "external keys bench: no toolkit key object\n");
            std::exit(1);
        }
        const double toolkit_rate =
            bench::sign_rate(toolkit, nid, name + " soft-token key via the toolkit's key object");
        bench::report_ops(name + " sign, software key via EVP", soft_rate);
        bench::report_ops(name + " sign, soft-token key via engine pkcs11", token_rate);
        bench::report_ops(name + " sign, soft-token key via the toolkit's key object", toolkit_rate);
        std::printf("  %s token/software: %.0f%%, toolkit/software: %.0f%%\n", name.c_str(),
                    100.0 * token_rate / soft_rate, 100.0 * toolkit_rate / soft_rate);
        EVP_PKEY_free(toolkit);
        EVP_PKEY_free(token);
        EVP_PKEY_free(soft);
    }
    ENGINE_finish(e);
    ENGINE_free(e);
    std::filesystem::remove_all(dir);
    unsetenv("VELUMARK_SOFTTOKEN_CONF");
}

namespace
{

// The DER of a self-signed certificate of key.
std::vector<unsigned char> self_signed(EVP_PKEY *key, int nid)
{
    X509 *x = X509_new();
    const EVP_MD *md = EVP_get_digestbynid(kvt_gost2012_default_digest_nid(nid));
    std::vector<unsigned char> out;
    if (x != nullptr && X509_set_version(x, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0) &&
        X509_set_issuer_name(x, X509_get_subject_name(x)) && X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
        X509_gmtime_adj(X509_getm_notAfter(x), 86400) && X509_set_pubkey(x, key) &&
        X509_sign(x, key, md) > 0) {
        unsigned char *der = nullptr;
        const int n = i2d_X509(x, &der);
        if (n > 0) {
            out.assign(der, der + n);
        }
        OPENSSL_free(der);
    }
    X509_free(x);
    return out;
}

} // namespace

BENCH_SECTION(external_keys_provider, "external keys: provider keys through the toolkit's key object")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    char tmpl[] = "/tmp/external-keys-provider-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("VELUMARK_CAPI_ROOT", dir.c_str(), 1);
    std::fflush(stdout);
    const char pin[] = "1234";
    for (const int nid : {KVT_NID_GOST2012_256, KVT_NID_GOST2012_512}) {
        const std::string name = nid == KVT_NID_GOST2012_256 ? "GOST 2012-256" : "GOST 2012-512";
        const std::string container = nid == KVT_NID_GOST2012_256 ? "bench256" : "bench512";
        EVP_PKEY *soft = generate(nid, nullptr);
        const std::vector<unsigned char> der =
            soft != nullptr ? self_signed(soft, nid) : std::vector<unsigned char>();
        HCRYPTPROV prov = 0;
        // The certificate as the toolkit finds it: a context of an open store, whose handle the key
        // object takes over with the context.
        HCERTSTORE my = CertOpenSystemStoreA(0, "My");
        PCCERT_CONTEXT cert = nullptr;
        if (my == nullptr || der.empty() ||
            !CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                              &cert) ||
            capi_create_container(container.c_str(), PROV_VELUMARK_GOST, soft, AT_KEYEXCHANGE, pin,
                                  sizeof(pin) - 1) != ERROR_SUCCESS ||
            !CryptAcquireContextA(&prov, container.c_str(), nullptr, PROV_VELUMARK_GOST, 0) ||
            !CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(pin), 0)) {
            std::fprintf(stderr, "external keys bench: provisioning failed\n");
            std::exit(1);
        }
        // The key object owns certificate context and provider from here on.
        EVP_PKEY *key = MakeCSPPrivateKey(soft, cert, prov, AT_KEYEXCHANGE, nullptr);
        if (key == nullptr) {
            std::fprintf(stderr, "external keys bench: MakeCSPPrivateKey() failed\n");
            std::exit(1);
        }
        const double soft_rate = bench::sign_rate(soft, nid, name + " software key");
        const double prov_rate =
            bench::sign_rate(key, nid, name + " provider key via the toolkit's key object");
        bench::report_ops(name + " sign, software key via EVP", soft_rate);
        bench::report_ops(name + " sign, provider key via the toolkit's key object", prov_rate);
        std::printf("  %s provider/software: %.0f%%\n", name.c_str(), 100.0 * prov_rate / soft_rate);
        EVP_PKEY_free(key);
        EVP_PKEY_free(soft);
    }
    std::filesystem::remove_all(dir);
    unsetenv("VELUMARK_CAPI_ROOT");
}
