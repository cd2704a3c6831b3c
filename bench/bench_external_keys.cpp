// Signatures per second with keys held outside the process against software keys through EVP:
// GOST R 34.10-2012 keys of 256 and 512 bits generated on the soft token and used through the
// engine "pkcs11" (the signing hook of the key record calls C_Sign), and software keys of the same
// type and parameter set.
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_sign_rate.h"
#include "bench_util.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "kvt_gost3410_2012_common.h"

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
        const double soft_rate = bench::sign_rate(soft, nid);
        const double token_rate = bench::sign_rate(token, nid);
        bench::report_ops(name + " sign, software key via EVP", soft_rate);
        bench::report_ops(name + " sign, soft-token key via engine pkcs11", token_rate);
        std::printf("  %s token/software: %.0f%%\n", name.c_str(), 100.0 * token_rate / soft_rate);
        EVP_PKEY_free(token);
        EVP_PKEY_free(soft);
    }
    ENGINE_finish(e);
    ENGINE_free(e);
    std::filesystem::remove_all(dir);
    unsetenv("VELUMARK_SOFTTOKEN_CONF");
}
