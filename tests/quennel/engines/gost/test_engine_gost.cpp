// The engine "gost": identity, bind, selectors, control commands (by number and by name), the
// three digests against the known-answer vectors through EVP, the library's HMAC and the OpenSSL
// command line with the loadable engine module.
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_module_test_util.h"
#include "engines/gost/kvt_eng_2012.h"
#include "kvt_err.h"
#include "engines/gost/kvt_gost28147.h"
#include "engines/gost/kvt_gost3411_2012.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "test_openssl_cli.h"
#include "test_process.h"
#include "vector_file.h"
#include "base/kvt_ptr.h"

namespace
{

using vtest::Bytes;

class GostEngine : public ::testing::Test
{
  protected:
    // Runs once for the whole suite, before the first SetUp; every test then looks the engine up
    // by id and reads digests and ciphers by name from the tables this call fills.
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    void SetUp() override
    {
        // Empties the thread's error queue so that tests reading ERR_get_error see only the errors
        // their own calls raise.
        ERR_clear_error();
        // ENGINE_by_id hands back a structural reference, which TearDown releases with
        // ENGINE_free.
        engine_ = ENGINE_by_id(KVT_GOST_ENGINE_ID);
        ASSERT_NE(nullptr, engine_);
    }
    void TearDown() override
    {
        // Commands change the process-wide context: give it back its initial values.
        KVT2012_ENGINE_CTX *ctx = kvt_engine_ctx(engine_);
        ASSERT_NE(nullptr, ctx);
        kvt_engine_ctx_init(ctx);
        // Release the context only after the reset, so that the context pointer is still reached
        // through a live reference when it is used.
        ENGINE_free(engine_);
    }
    ENGINE *engine_ = nullptr;
};

TEST_F(GostEngine, IdentityAndLifecycle)
{
    EXPECT_STREQ("gost", ENGINE_get_id(engine_));
    EXPECT_STREQ("Orvane-Soft Quennel Internal GOST engine", ENGINE_get_name(engine_));
    // ENGINE_init takes a functional reference and ENGINE_finish drops it; both must report 1.
    ASSERT_EQ(1, ENGINE_init(engine_));
    EXPECT_EQ(1, ENGINE_finish(engine_));

    // A context on the stack, filled by the same initializer the fixture uses, shows the defaults
    // that every command starts from.
    KVT2012_ENGINE_CTX initial;
    kvt_engine_ctx_init(&initial);
    // The expected default DER, zero-filled to 16 bytes, the same length the control cases copy
    // into this field; memcmp covers just these 16 bytes.
    const uint8_t param_z[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02,
                               0x05, 0x01, 0x01, 0,    0,    0,    0,    0};
    EXPECT_EQ(0, std::memcmp(param_z, initial.gost28147_paramset_der, sizeof param_z));
    EXPECT_EQ(static_cast<uint32_t>(KVT_NID_GOST89_PARAM_Z), initial.gost28147_paramset_nid);
    EXPECT_EQ(static_cast<uint32_t>(KVT_NID_HMAC_GOST94), initial.pbe_prf_nid);
    // Adding the three key parameter-set NIDs checks in one comparison that none of them is set by
    // default.
    EXPECT_EQ(0u, initial.gost2001_paramset_nid + initial.gost2012_256_paramset_nid +
                      initial.gost2012_512_paramset_nid);
}

TEST_F(GostEngine, BindChecksTheIdAndDestroyRunsOnce)
{
    // A bare second engine, separate from the fixture's registered one, so that bind and destroy
    // can be tried without touching the engine the other tests use.
    ENGINE *other = ENGINE_new();
    ASSERT_NE(nullptr, other);
    // A bind with an id other than "gost" must fail and print nothing, so standard error is
    // captured and expected empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, bind_gost(other, "gost2"));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Nothing was bound, so init refuses this engine.
    EXPECT_EQ(0, gost_engine_init(other));

    // A null id skips the id check and binds the engine as "gost".
    ASSERT_EQ(1, bind_gost(other, nullptr));
    EXPECT_STREQ("gost", ENGINE_get_id(other));
    EXPECT_EQ(1, gost_engine_init(other));
    // Take the second engine out of the library's tables before it goes.
    ENGINE_unregister_digests(other);
    ENGINE_unregister_ciphers(other);
    ENGINE_unregister_pkey_meths(other);
    ENGINE_unregister_pkey_asn1_meths(other);
    // The library frees an engine's key methods through its selectors before the destroy
    // function runs; destroyed by hand here, the engine gets its methods freed the same way first.
    const int *nids = nullptr;
    // With a null method pointer and a non-null nid list, the selector returns the count and
    // exposes the NIDs it serves.
    const int count = gost_pkey_meths(other, nullptr, &nids, 0);
    for (int i = 0; i < count; i++) {
        EVP_PKEY_METHOD *pmeth = nullptr;
        EVP_PKEY_ASN1_METHOD *ameth = nullptr;
        // Each NID yields a key method and an ASN.1 method. The test frees them here, in the same
        // order the library would, before calling destroy.
        EXPECT_EQ(1, gost_pkey_meths(other, &pmeth, nullptr, nids[i]));
        EXPECT_EQ(1, gost_pkey_asn1_meths(other, &ameth, nullptr, nids[i]));
        EVP_PKEY_meth_free(pmeth);
        EVP_PKEY_asn1_free(ameth);
    }
    EXPECT_EQ(1, gost_engine_destroy(other));
    // The names of the digests stay while the first engine lives.
    EXPECT_EQ(kvt_md_gost12_256(), EVP_get_digestbyname(SN_id_GostR3411_2012_256));
    // A second destroy and a later init both return 0, and each prints one line; these are the two
    // lines captured below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, gost_engine_destroy(other));
    EXPECT_EQ(0, gost_engine_init(other));
    // Clearing the destroy function keeps ENGINE_free from running gost_engine_destroy a third
    // time on an engine already torn down.
    ENGINE_set_destroy_function(other, nullptr);
    ENGINE_free(other);
    EXPECT_EQ("ENGINE_get_ex_data failed\nENGINE_get_ex_data failed\n",
              testing::internal::GetCapturedStderr());
}

// The engine module loaded into the program beside its own engine and let go again leaves the
// program's names, extension method and error library serving.
TEST_F(GostEngine, ModuleLoadedBesideTheProgramLeavesItsRegistrations)
{
    // The shared module is loaded as its own engine while the program's engine is also present.
    ENGINE *module = module_test::load_engine_module(KVT_GOST_ENGINE_MODULE);
    ASSERT_NE(nullptr, module);
    // While the module is loaded, the name still maps to the program's own digest record, not to
    // one from the module.
    EXPECT_EQ(kvt_md_gost12_256(), EVP_get_digestbyname(SN_id_GostR3411_2012_256));
    module_test::unload_engine_module(module);

    // After the unload, all four lookups must still reach the program's records: the unload must
    // not have removed the program's names.
    EXPECT_EQ(kvt_md_gost94(), EVP_get_digestbyname(SN_id_GostR3411_94));
    EXPECT_EQ(kvt_md_gost12_256(), EVP_get_digestbyname(SN_id_GostR3411_2012_256));
    EXPECT_EQ(kvt_md_gost12_512(), EVP_get_digestbyname(LN_id_GostR3411_2012_512));
    EXPECT_EQ(kvt_cipher_gost89(), EVP_get_cipherbyname(SN_id_Gost28147_89));
    // A context with no certificates and no config database is enough for X509V3_EXT_conf_nid to
    // build an SMIMECapabilities extension from a value string.
    X509V3_CTX ctx{};
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&ctx);
    kvt_ptr<X509_EXTENSION> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_SMIMECapabilities, "no-such-algorithm"));
    EXPECT_FALSE(ext);
    const unsigned long code = ERR_get_error();
    EXPECT_EQ(kvt_err_lib(), ERR_GET_LIB(code));
    EXPECT_STREQ("unknown object", ERR_reason_error_string(code));
    ERR_clear_error();
    // A known cipher name builds the extension, and printing it shows the program's printer naming
    // the algorithm together with its OID.
    ext.reset(X509V3_EXT_conf_nid(nullptr, &ctx, NID_SMIMECapabilities, SN_id_Gost28147_89));
    ASSERT_TRUE(ext);
    kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(1, X509V3_EXT_print(out.get(), ext.get(), 0, 0));
    char *text = nullptr;
    // BIO_get_mem_data points into the BIO's buffer without a terminating NUL, so the string is
    // built from the returned length.
    const long len = BIO_get_mem_data(out.get(), &text);
    EXPECT_NE(std::string::npos,
              std::string(text, static_cast<size_t>(len)).find("GOST 28147-89 (1.2.643.2.2.21)"));
}

TEST_F(GostEngine, SelectorsOfferExactlyTheDigests)
{
    const int *nids = nullptr;
    // The selector works in two ways: with a null method and a nid list it lists the NIDs it
    // serves; with a method pointer and one NID it fetches that one method.
    ENGINE_DIGESTS_PTR digests = ENGINE_get_digests(engine_);
    ASSERT_NE(nullptr, digests);
    // The three hashes, then the three MACs, then the MAC of the TLS suite.
    const int expected[] = {KVT_NID_MD_GOST94,  KVT_NID_MD_GOST12_256, KVT_NID_MD_GOST12_512,
                            KVT_NID_GOST_MAC,   KVT_NID_KUZNECHIK_MAC, KVT_NID_MAGMA_MAC,
                            KVT_NID_GOST_MAC_12};
    // Exactly seven NIDs, in the order of the expected array.
    ASSERT_EQ(7, digests(engine_, nullptr, &nids, 0));
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(expected[i], nids[i]);
    }
    for (int i = 0; i < 7; i++) {
        const EVP_MD *md = nullptr;
        EXPECT_EQ(1, digests(engine_, &md, nullptr, nids[i]));
        ASSERT_NE(nullptr, md);
        EXPECT_EQ(nids[i], EVP_MD_get_type(md));
        // ENGINE_get_digest_engine returns a functional reference, released with ENGINE_finish;
        // getting "gost" back shows that the engine is registered as the default for each NID.
        ENGINE *serving = ENGINE_get_digest_engine(nids[i]);
        ASSERT_NE(nullptr, serving);
        EXPECT_STREQ("gost", ENGINE_get_id(serving));
        ENGINE_finish(serving);
    }
    // md starts out non-null, so the test sees the selector overwrite it with null for a NID it
    // does not serve.
    const EVP_MD *md = EVP_sha256();
    EXPECT_EQ(0, digests(engine_, &md, nullptr, NID_sha256));
    EXPECT_EQ(nullptr, md);
}

TEST_F(GostEngine, CommandTable)
{
    const struct {
        int number;
        const char *name;
        const char *description;
    } expected[] = {
        {200, "PARAMS_GOST28147", "GOST 28147 CryptoPro param set"},
        {201, "PBE_PRF_HMAC", "PBE PRF HMAC OID"},
        {202, "PARAMS_GOST2001", "GOST R 34.10-2001 key parameter set"},
        {203, "PARAMS_GOST2012_256", "GOST R 34.10-2012 (256 bit) key parameter set"},
        {204, "PARAMS_GOST2012_512", "GOST R 34.10-2012 (512 bit) key parameter set"},
    };
    // The definitions end with an entry whose name is null, checked after the five commands.
    const ENGINE_CMD_DEFN *defns = ENGINE_get_cmd_defns(engine_);
    ASSERT_NE(nullptr, defns);
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(static_cast<unsigned>(expected[i].number), defns[i].cmd_num);
        EXPECT_STREQ(expected[i].name, defns[i].cmd_name);
        EXPECT_STREQ(expected[i].description, defns[i].cmd_desc);
        // Every command takes a string argument, which is what lets ENGINE_ctrl_cmd_string pass a
        // text value to it.
        EXPECT_EQ(static_cast<unsigned>(ENGINE_CMD_FLAG_STRING), defns[i].cmd_flags);
        // Looking a command up by name returns its number; ENGINE_ctrl_cmd_string relies on this
        // same lookup.
        EXPECT_EQ(expected[i].number,
                  ENGINE_ctrl(engine_, ENGINE_CTRL_GET_CMD_FROM_NAME, 0, (void *)expected[i].name, nullptr));
    }
    EXPECT_EQ(nullptr, defns[5].cmd_name);
}

// CtrlCase describes one control command: the command, its argument, the expected return value,
// the exact text expected on standard error, and a function that applies to a fresh default
// context the change the command should make.
struct CtrlCase {
    int cmd;
    const char *text;
    int result;
    const char *message; // the line on standard error, "" for none
    void (*expect)(KVT2012_ENGINE_CTX *ctx);
};

// Used for failing commands and for accepted commands that leave the context as it was.
void unchanged(KVT2012_ENGINE_CTX *) {}

std::vector<CtrlCase> ctrl_cases()
{
    // The cases cover each command from 200 to 204 with a name or a dotted OID, a null argument
    // and names it refuses. Commands 200, 202 and 204 accept null and change nothing, while 201
    // rejects null. Command 200 gives separate messages for an unknown name, a name it cannot
    // build an object from, and an object that is not a 28147 set. Command 201 accepts only the
    // 512-bit HMAC. Command 205 returns 1 and changes nothing.
    return {
        {200, "id-Gost28147-89-CryptoPro-A-ParamSet", 1, "",
         [](KVT2012_ENGINE_CTX *c) {
             // The expected DER is declared at 16 bytes so that the trailing zeros overwrite the
             // default's tail, and the memcmp over the whole context also checks that tail.
             const uint8_t der[16] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};
             std::memcpy(c->gost28147_paramset_der, der, sizeof der);
             // Command 200 stores both the DER and the NID of the parameter set; both must match.
             c->gost28147_paramset_nid = KVT_NID_GOST89_CRYPTOPRO_A;
         }},
        {200, "1.2.643.2.2.31.8", 1, "",
         [](KVT2012_ENGINE_CTX *c) {
             const uint8_t der[16] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x08};
             std::memcpy(c->gost28147_paramset_der, der, sizeof der);
             c->gost28147_paramset_nid = static_cast<uint32_t>(KVT_NID_GOST89_CRYPTOPRO_SIMPLE_C);
         }},
        {200, nullptr, 1, "", unchanged},
        {200, "no-such-object", 0, "Invalid PARAMS_GOST28147: no-such-object\n", unchanged},
        {200, "gost89-cnt", 0, "Can't build ASN1_OBJECT from PARAMS_GOST28147: gost89-cnt\n", unchanged},
        {200, "md_gost94", 0, "Unsupported PARAMS_GOST28147: md_gost94\n", unchanged},
        {201, "id-tc26-hmac-gost-3411-2012-512", 1, "",
         [](KVT2012_ENGINE_CTX *c) { c->pbe_prf_nid = KVT_NID_HMAC_GOST12_512; }},
        {201, "md_gost94", 0, "Unsupported PBE_PRF_HMAC: md_gost94\n", unchanged},
        {201, "id-tc26-hmac-gost-3411-2012-256", 0,
         "Unsupported PBE_PRF_HMAC: id-tc26-hmac-gost-3411-2012-256\n", unchanged},
        {201, nullptr, 0, "Can't build PBE_PRF_HMAC ASN1_OBJECT from NULL\n", unchanged},
        {201, "no-such-object", 0, "Invalid PBE_PRF_HMAC: no-such-object\n", unchanged},
        {202, "id-GostR3410-2001-CryptoPro-XchB-ParamSet", 1, "",
         [](KVT2012_ENGINE_CTX *c) { c->gost2001_paramset_nid = KVT_NID_GOST2001_CRYPTOPRO_XCHB; }},
        {202, nullptr, 1, "", unchanged},
        {203, "1.2.643.2.2.35.1", 1, "",
         [](KVT2012_ENGINE_CTX *c) { c->gost2012_256_paramset_nid = KVT_NID_GOST2001_CRYPTOPRO_A; }},
        {203, "id-tc26-gost-3410-2012-256-paramSetA", 0,
         "Unsupported PARAMS_GOST2001/2012_256: id-tc26-gost-3410-2012-256-paramSetA\n", unchanged},
        {203, "no-such-object", 0, "Unknown PARAMS_GOST2001/2012_256: no-such-object\n", unchanged},
        {204, "GOST R 34.10-2012 (512 bit) ParamSet B", 1, "",
         [](KVT2012_ENGINE_CTX *c) { c->gost2012_512_paramset_nid = KVT_NID_GOST2012_512_PARAMSET_B; }},
        {204, "id-tc26-gost-3410-2012-512-paramSetC", 0,
         "Unsupported PARAMS_GOST2012_512: id-tc26-gost-3410-2012-512-paramSetC\n", unchanged},
        {204, "no-such-object", 0, "Unknown PARAMS_GOST2012_512: no-such-object\n", unchanged},
        {204, nullptr, 1, "", unchanged},
        {205, "anything", 1, "", unchanged},
    };
}

TEST_F(GostEngine, ControlCommandsByNumber)
{
    KVT2012_ENGINE_CTX *ctx = kvt_engine_ctx(engine_);
    ASSERT_NE(nullptr, ctx);
    for (const CtrlCase &c : ctrl_cases()) {
        SCOPED_TRACE(std::to_string(c.cmd) + " " + (c.text != nullptr ? c.text : "(null)"));
        // The live context and the expected copy start from the same defaults for each case, so no
        // case's outcome depends on the cases before it.
        kvt_engine_ctx_init(ctx);
        KVT2012_ENGINE_CTX expected;
        kvt_engine_ctx_init(&expected);
        c.expect(&expected);
        testing::internal::CaptureStderr();
        // The text travels as the void pointer argument; const_cast is needed only because
        // ENGINE_ctrl takes a non-const pointer.
        EXPECT_EQ(c.result, ENGINE_ctrl(engine_, c.cmd, 0, const_cast<char *>(c.text), nullptr));
        EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
        // The whole context is compared byte for byte, so a command that changes any field it
        // should not change also fails the case.
        EXPECT_EQ(0, std::memcmp(&expected, ctx, sizeof expected));
    }
}

// An unknown command fails instead of returning a positive value that callers take for success.
TEST_F(GostEngine, UnknownCommandFails)
{
    // The numbers lie below the engine's range 200 to 205, just outside it on both sides, and well
    // above it.
    for (const int cmd : {7, 199, 206, 1000}) {
        ERR_clear_error();
        // The failure returns 0 and leaves ENGINE_R_CTRL_COMMAND_NOT_IMPLEMENTED from
        // ERR_LIB_ENGINE as the first error in the queue.
        EXPECT_EQ(0, ENGINE_ctrl(engine_, cmd, 0, nullptr, nullptr));
        const unsigned long code = ERR_get_error();
        EXPECT_EQ(ERR_LIB_ENGINE, ERR_GET_LIB(code));
        EXPECT_EQ(ENGINE_R_CTRL_COMMAND_NOT_IMPLEMENTED, ERR_GET_REASON(code));
    }
}

TEST_F(GostEngine, ControlCommandsByName)
{
    KVT2012_ENGINE_CTX *ctx = kvt_engine_ctx(engine_);
    ASSERT_NE(nullptr, ctx);
    // The name is resolved through the command table. The last argument 0 marks the command as
    // required, so an unknown name makes the call return 0 instead of being skipped.
    EXPECT_EQ(
        1, ENGINE_ctrl_cmd_string(engine_, "PARAMS_GOST2012_512", "id-tc26-gost-3410-2012-512-paramSetA", 0));
    // The live context is read directly; TearDown undoes these changes.
    EXPECT_EQ(static_cast<uint32_t>(KVT_NID_GOST2012_512_PARAMSET_A), ctx->gost2012_512_paramset_nid);
    EXPECT_EQ(1, ENGINE_ctrl_cmd_string(engine_, "PARAMS_GOST28147", "id-tc26-gost-28147-param-Z", 0));
    // A long object name is accepted as well as a short one.
    EXPECT_EQ(1, ENGINE_ctrl_cmd_string(engine_, "PBE_PRF_HMAC", "HMAC GOST 34.11-2012 512 bit", 0));
    EXPECT_EQ(static_cast<uint32_t>(KVT_NID_HMAC_GOST12_512), ctx->pbe_prf_nid);
    testing::internal::CaptureStderr();
    // A 512-bit parameter set given to the 2001 command is refused with the message that commands
    // 202 and 203 share.
    EXPECT_EQ(0,
              ENGINE_ctrl_cmd_string(engine_, "PARAMS_GOST2001", "id-tc26-gost-3410-2012-512-paramSetA", 0));
    EXPECT_EQ("Unsupported PARAMS_GOST2001/2012_256: id-tc26-gost-3410-2012-512-paramSetA\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, ENGINE_ctrl_cmd_string(engine_, "NO_SUCH_COMMAND", "x", 0));
}

struct DigestVector {
    bool short_run; // a published message or the empty one: the command line runs these
    const EVP_MD *md;
    Bytes msg;
    std::string digest;
};

// Every digest case of the vector files: GOST R 34.11-94 with the CryptoPro parameter set (the
// empty message as the core hashes it, without a padded block) and both GOST R 34.11-2012 sizes.
std::vector<DigestVector> digest_vectors()
{
    std::vector<DigestVector> out;
    // A vector is short when it comes from a published source or its message is empty; only short
    // vectors are run through the command line.
    const auto short_run = [](const vtest::Case &c) {
        return c.hex("source") == "published" || c.bytes("msg").empty();
    };
    // Only the hash cases of the 94 file are used. When a case has an alternative CryptoPro
    // digest, that one is expected instead of the ordinary one.
    for (const vtest::Case &c : vtest::claimed("gost94.txt", {{"function", "hash"}})) {
        out.push_back({short_run(c), kvt_md_gost94(), c.bytes("msg"),
                       c.hex(c.has("digest_cryptopro_alt") ? "digest_cryptopro_alt" : "digest_cryptopro")});
    }
    // Each Streebog case yields two vectors over the same message, one for each output size.
    for (const vtest::Case &c : vtest::claimed("streebog.txt", {})) {
        out.push_back({short_run(c), kvt_md_gost12_256(), c.bytes("msg"), c.hex("digest_256")});
        out.push_back({short_run(c), kvt_md_gost12_512(), c.bytes("msg"), c.hex("digest_512")});
    }
    return out;
}

std::string evp_digest(const EVP_MD *md, const Bytes &msg)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr) != 1) {
        // Returning a marker instead of asserting turns a failed digest into a visible mismatch in
        // the caller's comparison.
        return "(failed)";
    }
    return vtest::to_hex(out, len);
}

TEST_F(GostEngine, DigestsByNameMatchTheVectors)
{
    const std::vector<DigestVector> vectors = digest_vectors();
    // 13 cases of GOST R 34.11-94 plus 15 Streebog cases at two sizes each: 43 vectors in all.
    ASSERT_EQ(13u + 2 * 15u, vectors.size());
    for (const DigestVector &v : vectors) {
        // The library's name tables lead to the engine's records, by short and by long name.
        const int nid = EVP_MD_get_type(v.md);
        EXPECT_EQ(v.md, EVP_get_digestbyname(OBJ_nid2sn(nid)));
        EXPECT_EQ(v.md, EVP_get_digestbyname(OBJ_nid2ln(nid)));
        EXPECT_EQ(v.digest, evp_digest(EVP_get_digestbyname(OBJ_nid2sn(nid)), v.msg)) << OBJ_nid2sn(nid);
    }
    // GOST R 34.11-94 has a 32-byte block, and both GOST R 34.11-2012 sizes have a 64-byte block.
    EXPECT_EQ(32, EVP_MD_get_size(kvt_md_gost94()));
    EXPECT_EQ(32, EVP_MD_get_block_size(kvt_md_gost94()));
    EXPECT_EQ(32, EVP_MD_get_size(kvt_md_gost12_256()));
    EXPECT_EQ(64, EVP_MD_get_block_size(kvt_md_gost12_256()));
    EXPECT_EQ(64, EVP_MD_get_size(kvt_md_gost12_512()));
    EXPECT_EQ(64, EVP_MD_get_block_size(kvt_md_gost12_512()));
}

using MdCtxPtr = kvt_ptr<EVP_MD_CTX>;

TEST_F(GostEngine, DigestsAcceptAnySplitOfTheInput)
{
    // The chunk sizes are used in a cycle; the zeros test empty updates, and the others fall on
    // both sides of the 32- and 64-byte blocks. For example, a 100-byte message is fed as 0, 1, 0,
    // 31, 32, then 33 (reaching 97), then 63 capped to the last 3 bytes.
    const size_t splits[] = {0, 1, 0, 31, 32, 33, 63, 64, 65, 0, 127, 5};
    for (const DigestVector &v : digest_vectors()) {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), v.md, nullptr));
        size_t pos = 0;
        // The loop ends once every byte has been fed in. An empty message gets no update at all
        // and goes straight to the final call.
        for (size_t i = 0; pos < v.msg.size(); i++) {
            const size_t n = std::min(splits[i % std::size(splits)], v.msg.size() - pos);
            ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), v.msg.data() + pos, n));
            pos += n;
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_EQ(1, EVP_DigestFinal_ex(ctx.get(), out, &len));
        EXPECT_EQ(v.digest, vtest::to_hex(out, len));
    }
}

TEST_F(GostEngine, CopiedContextContinuesIndependently)
{
    for (const EVP_MD *md : {kvt_md_gost94(), kvt_md_gost12_256(), kvt_md_gost12_512()}) {
        Bytes msg(200);
        for (size_t i = 0; i < msg.size(); i++) {
            // The pattern is i * 7 truncated to one byte, so all 200 bytes are set and the
            // sequence is easy to reproduce.
            msg[i] = static_cast<uint8_t>(i * 7);
        }
        // 77 bytes is a multiple of neither block size, so the copied state includes a partly
        // filled block.
        const Bytes head(msg.begin(), msg.begin() + 77);
        MdCtxPtr ctx(EVP_MD_CTX_new());
        MdCtxPtr copy(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), md, nullptr));
        ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), head.data(), head.size()));
        // Finalizing the copy must leave the original untouched; the original then takes the
        // remaining 123 bytes and must give the digest of the whole message.
        ASSERT_EQ(1, EVP_MD_CTX_copy_ex(copy.get(), ctx.get()));
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_EQ(1, EVP_DigestFinal_ex(copy.get(), out, &len));
        EXPECT_EQ(evp_digest(md, head), vtest::to_hex(out, len));
        ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data() + head.size(), msg.size() - head.size()));
        ASSERT_EQ(1, EVP_DigestFinal_ex(ctx.get(), out, &len));
        EXPECT_EQ(evp_digest(md, msg), vtest::to_hex(out, len));
    }
}

TEST_F(GostEngine, FinalWithoutOutputLeavesTheHashOpen)
{
    const Bytes msg = {'a', 'b', 'c'};
    MdCtxPtr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), kvt_md_gost12_256(), nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data(), 1));
    // Called directly with a null output, the final function returns 1 and the hash stays open.
    // After the other two bytes, the result equals the one-call digest of "abc".
    EXPECT_EQ(1, kvt_digest_256_final(ctx.get(), nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data() + 1, 2));
    unsigned char out[32];
    // EVP_DigestFinal_ex accepts a null length; out is 32 bytes, the size of the 256-bit digest.
    ASSERT_EQ(1, EVP_DigestFinal_ex(ctx.get(), out, nullptr));
    EXPECT_EQ(evp_digest(kvt_md_gost12_256(), msg), vtest::to_hex(out, sizeof out));
}

struct HmacVector {
    const EVP_MD *md;
    Bytes key;
    Bytes data;
    std::string mac;
};

// HMAC with GOST R 34.11-2012 (RFC 7836, 4.1 and B.1-B.2, with the further cases of the vector
// file) and with GOST R 34.11-94 over its 32-byte block (RFC 4357, 3).
std::vector<HmacVector> hmac_vectors()
{
    std::vector<HmacVector> out;
    // The 256-bit HMAC cases come first, then the 512-bit ones from the same file, then the HMAC
    // cases of the 94 file.
    for (const auto &[function, md] :
         {std::pair<const char *, const EVP_MD *>{"hmac-256", kvt_md_gost12_256()},
          {"hmac-512", kvt_md_gost12_512()}}) {
        for (const vtest::Case &c : vtest::claimed("hmac_kdf.txt", {{"function", function}})) {
            out.push_back({md, c.bytes("key"), c.bytes("data"), c.hex("mac")});
        }
    }
    for (const vtest::Case &c : vtest::claimed("gost94.txt", {{"function", "hmac"}})) {
        out.push_back({kvt_md_gost94(), c.bytes("key"), c.bytes("data"), c.hex("mac")});
    }
    return out;
}

TEST_F(GostEngine, LibraryHmacMatchesTheVectors)
{
    const std::vector<HmacVector> vectors = hmac_vectors();
    // Nine cases in total across the two vector files.
    ASSERT_EQ(9u, vectors.size());
    for (const HmacVector &v : vectors) {
        kvt_ptr<HMAC_CTX> ctx(HMAC_CTX_new());
        ASSERT_EQ(1, HMAC_Init_ex(ctx.get(), v.key.data(), static_cast<int>(v.key.size()), v.md, nullptr));
        ASSERT_EQ(1, HMAC_Update(ctx.get(), v.data.data(), v.data.size()));
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_EQ(1, HMAC_Final(ctx.get(), out, &len));
        EXPECT_EQ(v.mac, vtest::to_hex(out, len));

        // The one-call form reaches the same digest by its name.
        len = 0;
        // HMAC returns the output pointer on success and null on failure, so a null result fails
        // the test before the comparison.
        ASSERT_NE(nullptr, HMAC(v.md, v.key.data(), static_cast<int>(v.key.size()), v.data.data(),
                                v.data.size(), out, &len));
        EXPECT_EQ(v.mac, vtest::to_hex(out, len));
    }
}

Bytes hmac_of(const EVP_MD *md, const Bytes &key, const Bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EXPECT is used rather than ASSERT because this function returns a value. On failure len
    // stays 0 and the result is empty.
    EXPECT_NE(nullptr,
              HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len));
    return Bytes(out, out + len);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The HMAC constructions of RFC 7836 over the library's HMAC with the engine's digests, written
// from their definitions: KDF_TREE (4.5), the TLS PRF (P_hash of RFC 5246, 5) and the IKEv2 prf+
// (RFC 7296, 2.13); the published examples B.3-B.6 and B.10 give their first two output blocks.
TEST_F(GostEngine, HmacConstructionsMatchTheVectors)
{
    const vtest::Case tree = vtest::claimed_one("hmac_kdf.txt", {{"function", "kdf-tree-256"}});
    // The input that follows the counter in KDF_TREE: label, a zero byte, seed, then the output
    // length field.
    const Bytes label_seed =
        concat({tree.bytes("label"), Bytes{0x00}, tree.bytes("seed"), tree.bytes("l_bits")});
    // The two HMACs below put a one-byte counter in front, which holds only when the case's r
    // field is the single byte 0x01.
    ASSERT_EQ(Bytes{0x01}, tree.bytes("r")); // one-byte counter
    EXPECT_EQ(tree.hex("k1"), vtest::to_hex(hmac_of(kvt_md_gost12_256(), tree.bytes("key"),
                                                    concat({Bytes{0x01}, label_seed}))));
    EXPECT_EQ(tree.hex("k2"), vtest::to_hex(hmac_of(kvt_md_gost12_256(), tree.bytes("key"),
                                                    concat({Bytes{0x02}, label_seed}))));

    for (const auto &[function, md] :
         {std::pair<const char *, const EVP_MD *>{"prf-tls-256", kvt_md_gost12_256()},
          {"prf-tls-512", kvt_md_gost12_512()}}) {
        const vtest::Case c = vtest::claimed_one("hmac_kdf.txt", {{"function", function}});
        SCOPED_TRACE(function);
        const Bytes key = c.bytes("key");
        // The TLS P_hash runs A(1) = HMAC(key, seed) and A(2) = HMAC(key, A(1)), and each output
        // block is HMAC(key, A(i) followed by the seed), where the seed here is label then seed.
        const Bytes seed = concat({c.bytes("label"), c.bytes("seed")});
        const Bytes a1 = hmac_of(md, key, seed);
        const Bytes a2 = hmac_of(md, key, a1);
        EXPECT_EQ(c.hex("t1"), vtest::to_hex(hmac_of(md, key, concat({a1, seed}))));
        EXPECT_EQ(c.hex("t2"), vtest::to_hex(hmac_of(md, key, concat({a2, seed}))));
    }

    for (const auto &[function, md] :
         {std::pair<const char *, const EVP_MD *>{"prf-ipsec-256", kvt_md_gost12_256()},
          {"prf-ipsec-512", kvt_md_gost12_512()}}) {
        const vtest::Case c = vtest::claimed_one("hmac_kdf.txt", {{"function", function}});
        SCOPED_TRACE(function);
        const Bytes key = c.bytes("key");
        // prf+ computes T1 = prf(K, S then 0x01) and T2 = prf(K, T1 then S then 0x02); each block
        // feeds the next one.
        const Bytes s = c.bytes("data");
        const Bytes t1 = hmac_of(md, key, concat({s, Bytes{0x01}}));
        EXPECT_EQ(c.hex("t1"), vtest::to_hex(t1));
        EXPECT_EQ(c.hex("t2"), vtest::to_hex(hmac_of(md, key, concat({t1, s, Bytes{0x02}}))));
    }
}

// PBKDF2 (RFC 8018, 5.2) with one iteration and one block is HMAC(P, S || INT(1)): the library's
// PBKDF2 finds the engine's digests.
TEST_F(GostEngine, LibraryPbkdf2UsesTheDigests)
{
    const std::string password = "password";
    const Bytes salt = {'s', 'a', 'l', 't'};
    Bytes block_input = salt;
    // The salt followed by INT(1), the block index as four big-endian bytes.
    block_input.insert(block_input.end(), {0, 0, 0, 1});
    for (const EVP_MD *md : {kvt_md_gost12_256(), kvt_md_gost12_512(), kvt_md_gost94()}) {
        const int size = EVP_MD_get_size(md);
        // Asking for exactly one digest size of output keeps PBKDF2 to a single block, so with one
        // iteration it must equal the HMAC computed below.
        Bytes derived(static_cast<size_t>(size));
        ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                       static_cast<int>(salt.size()), 1, md, size, derived.data()));
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_NE(nullptr, HMAC(md, password.data(), static_cast<int>(password.size()), block_input.data(),
                                block_input.size(), mac, &len));
        EXPECT_EQ(vtest::to_hex(mac, len), vtest::to_hex(derived));
    }
}

// The environment of the openssl program that loads the module (leak checks stay with the
// in-process tests).
std::vector<std::string> command_line_env()
{
    return vtest::openssl_preload_env();
}

// The OpenSSL command line hashes with the loadable engine module.
TEST_F(GostEngine, CommandLineWithTheModuleMatchesTheVectors)
{
    const std::vector<std::string> env = command_line_env();
    size_t runs = 0;
    for (const DigestVector &v : digest_vectors()) {
        // Only short vectors go through the program; the count of nine is checked at the end.
        if (!v.short_run) {
            continue;
        }
        // dgst selects the digest through an option made of a dash and the digest's short name.
        const std::string name = OBJ_nid2sn(EVP_MD_get_type(v.md));
        const vtest::RunResult r =
            vtest::run_program({OPENSSL_PROGRAM, "dgst", "-engine", KVT_GOST_ENGINE_MODULE, "-" + name}, env,
                               std::string(v.msg.begin(), v.msg.end()), 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        // dgst prints the name, "(stdin)= ", the hex digest and a newline. The test searches for
        // this line rather than requiring it to be the only output.
        const std::string expected = name + "(stdin)= " + v.digest + "\n";
        EXPECT_NE(std::string::npos, r.out.find(expected)) << r.out << r.err;
        runs++;
    }
    EXPECT_EQ(9u, runs);
}

TEST_F(GostEngine, CommandLineHmacWithTheModuleMatchesTheVectors)
{
    const std::vector<std::string> env = command_line_env();
    for (const HmacVector &v : hmac_vectors()) {
        // Only cases with at most 16 bytes of data are run.
        if (v.data.size() > 16) { // RFC 7836 B.1, B.2 and the first GOST R 34.11-94 case
            continue;
        }
        const std::string name = OBJ_nid2sn(EVP_MD_get_type(v.md));
        const vtest::RunResult r =
            vtest::run_program({OPENSSL_PROGRAM, "dgst", "-engine", KVT_GOST_ENGINE_MODULE, "-" + name,
                                "-mac", "HMAC", "-macopt", "hexkey:" + vtest::to_hex(v.key)},
                               env, std::string(v.data.begin(), v.data.end()), 30);
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("= " + v.mac + "\n")) << name << "\n" << r.out << r.err;
        // Standard error must not contain "failed", the word in the engine's messages shown in
        // BindChecksTheIdAndDestroyRunsOnce.
        EXPECT_EQ(std::string::npos, r.err.find("failed")) << r.err;
    }
}

} // namespace
