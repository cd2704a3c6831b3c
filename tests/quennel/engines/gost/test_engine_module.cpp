// The loadable engine module in a program that does not link the system: what its bind registers
// in the crypto library (names, error strings, the SMIMECapabilities method) stays valid when the
// module is loaded, let go and loaded again in one process, as the OpenSSL command line does; and
// the command line prints the system's errors by their texts.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "engine_module_test_util.h"
#include "kvt_err.h"
#include "test_openssl_cli.h"
#include "test_process.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace
{

using ExtPtr = kvt_ptr<X509_EXTENSION>;

class EngineModule : public ::testing::Test
{
  protected:
    // Only the module brings the system into this process; no configuration file loads engines.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(
            1, OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr));
    }
    void SetUp() override { ERR_clear_error(); }
};

std::string digest_by_name(const char *name, const vtest::Bytes &msg)
{
    const EVP_MD *md = EVP_get_digestbyname(name);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr) != 1) {
        return "(failed)";
    }
    return vtest::to_hex(out, len);
}

// An SMIMECapabilities extension built by the library from a list of names (null on failure).
ExtPtr smime_caps(const char *names)
{
    X509V3_CTX ctx{};
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&ctx);
    return ExtPtr(X509V3_EXT_conf_nid(nullptr, &ctx, NID_SMIMECapabilities, names));
}

std::string printed(X509_EXTENSION *ext)
{
    kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || X509V3_EXT_print(out.get(), ext, 0, 0) != 1) {
        return "(failed)";
    }
    char *text = nullptr;
    const long len = BIO_get_mem_data(out.get(), &text);
    return std::string(text, static_cast<size_t>(len));
}

// Empties the error queue and returns the code of the system's "unknown object" error on it (0: none).
unsigned long take_unknown_object_error()
{
    unsigned long found = 0;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        if (found == 0 && ERR_GET_LIB(code) >= ERR_LIB_USER && ERR_GET_REASON(code) == KVT_R_UNKNOWN_OBJECT) {
            found = code;
        }
    }
    return found;
}

TEST_F(EngineModule, RegistrationsOutliveTheEngineThatMadeThem)
{
    // RFC 6986, 10.1.1 (M1, 63 bytes)
    const vtest::Case m1 = vtest::claimed_one("streebog.txt", {{"source", "published"}, {"len:msg", "63"}});
    const std::string digest = m1.hex("digest_256");

    ENGINE *first = module_test::load_engine_module(KVT_GOST_ENGINE_MODULE);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(digest, digest_by_name(SN_id_GostR3411_2012_256, m1.bytes("msg")));
    EXPECT_FALSE(smime_caps("no-such-algorithm"));
    const unsigned long code = take_unknown_object_error();
    ASSERT_NE(0u, code);
    module_test::unload_engine_module(first);

    // The engine is gone, and the names of its digests with it; the error texts stay.
    EXPECT_EQ(nullptr, EVP_get_digestbyname(SN_id_GostR3411_2012_256));
    EXPECT_STREQ("Quennel additions", ERR_lib_error_string(code));
    EXPECT_STREQ("unknown object", ERR_reason_error_string(code));

    ENGINE *second = module_test::load_engine_module(KVT_GOST_ENGINE_MODULE);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(digest, digest_by_name(SN_id_GostR3411_2012_256, m1.bytes("msg")));
    // The same copy of the module serves again, with the error library it registered.
    EXPECT_FALSE(smime_caps("no-such-algorithm"));
    EXPECT_EQ(code, take_unknown_object_error());
    module_test::unload_engine_module(second);

    // With no engine left, the extension method and the error texts still serve.
    const ExtPtr ext = smime_caps("1.2.643.2.2.21");
    ASSERT_TRUE(ext);
    EXPECT_NE(std::string::npos, printed(ext.get()).find("GOST 28147-89 (1.2.643.2.2.21)"));
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    EXPECT_NE(std::string::npos, std::string(text).find(":Quennel additions::unknown object")) << text;
}

// The command line tries the module under its path as the engine id before it binds it without
// one, so it loads the module twice: the road on which the error texts once dangled.
TEST_F(EngineModule, CommandLinePrintsTheSystemsErrors)
{
    vtest::TempDir dir;
    const vtest::RunResult r = vtest::run_program(
        {OPENSSL_PROGRAM, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", dir.file("key.pem"), "-subj", "/CN=Module test", "-addext",
         "SMIME-CAPS=no-such-algorithm", "-engine", KVT_GOST_ENGINE_MODULE, "-out", dir.file("req.pem")},
        vtest::openssl_preload_env(), "", 30);
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(":Quennel additions:V2I_SMIMECAP:unknown object:")) << r.err;
}

} // namespace
