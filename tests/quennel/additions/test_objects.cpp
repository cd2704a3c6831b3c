// The system's additions to the crypto library: every object by identifier and names, the
// string-table rows of the Russian name attributes, signature and PBE rows, error texts, version
// texts, and the initialisation entry point (once per process, from several threads).
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvt_err.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "kvt_version.h"

namespace
{

class Additions : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf()); }
    void SetUp() override { ERR_clear_error(); }
};

enum class Oid {
    Kept,  // the identifier names this object
    Other, // the library gives the identifier to another object (TC26 CTR-ACPKM)
    Free,  // the identifier is registered to nothing
    None,  // the object has no identifier
};

struct ObjectCase {
    const char *sn;
    const char *ln;
    const char *oid;
    int nid; // expected run-time NID
    Oid oid_kind;
};

// Every object the system adds, as the system names it, and the NID the names must reach.
std::vector<ObjectCase> object_cases()
{
    return {
        {"id-tc26", "id-tc26", "1.2.643.7.1", NID_id_tc26, Oid::Kept},
        {"gost89-cnt-12", "gost89-cnt-12", nullptr, NID_gost89_cnt_12, Oid::None},
        {"gost89-cbc", "gost89-cbc", nullptr, NID_gost89_cbc, Oid::None},
        {"gost89-ecb", "gost89-ecb", nullptr, NID_gost89_ecb, Oid::None},
        {"gost89-ctr", "gost89-ctr", nullptr, NID_gost89_ctr, Oid::None},
        {"gost-mac-12", "gost-mac-12", nullptr, NID_gost_mac_12, Oid::None},
        {"id-tc26-algorithms", "id-tc26-algorithms", "1.2.643.7.1.1", NID_id_tc26_algorithms, Oid::Kept},
        {"id-tc26-sign", "id-tc26-sign", "1.2.643.7.1.1.1", NID_id_tc26_sign, Oid::Kept},
        {"gost2012_256", "GOST R 34.10-2012 with 256 bit modulus", "1.2.643.7.1.1.1.1", KVT_NID_GOST2012_256,
         Oid::Kept},
        {"gost2012_512", "GOST R 34.10-2012 with 512 bit modulus", "1.2.643.7.1.1.1.2", KVT_NID_GOST2012_512,
         Oid::Kept},
        {"id-tc26-digest", "id-tc26-digest", "1.2.643.7.1.1.2", NID_id_tc26_digest, Oid::Kept},
        {"md_gost12_256", "GOST R 34.11-2012 with 256 bit hash", "1.2.643.7.1.1.2.2", KVT_NID_MD_GOST12_256,
         Oid::Kept},
        {"md_gost12_512", "GOST R 34.11-2012 with 512 bit hash", "1.2.643.7.1.1.2.3", KVT_NID_MD_GOST12_512,
         Oid::Kept},
        {"id-tc26-signwithdigest", "id-tc26-signwithdigest", "1.2.643.7.1.1.3", NID_id_tc26_signwithdigest,
         Oid::Kept},
        {"id-tc26-signwithdigest-gost3410-2012-256", "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)",
         "1.2.643.7.1.1.3.2", KVT_NID_SIGNWITHDIGEST_GOST2012_256, Oid::Kept},
        {"id-tc26-signwithdigest-gost3410-2012-512", "GOST R 34.10-2012 with GOST R 34.11-2012 (512 bit)",
         "1.2.643.7.1.1.3.3", KVT_NID_SIGNWITHDIGEST_GOST2012_512, Oid::Kept},
        {"id-tc26-mac", "id-tc26-mac", "1.2.643.7.1.1.4", NID_id_tc26_mac, Oid::Kept},
        {"id-tc26-hmac-gost-3411-2012-256", "HMAC GOST 34.11-2012 256 bit", "1.2.643.7.1.1.4.1",
         KVT_NID_HMAC_GOST12_256, Oid::Kept},
        {"id-tc26-hmac-gost-3411-2012-512", "HMAC GOST 34.11-2012 512 bit", "1.2.643.7.1.1.4.2",
         KVT_NID_HMAC_GOST12_512, Oid::Kept},
        {"id-tc26-cipher", "id-tc26-cipher", "1.2.643.7.1.1.5", NID_id_tc26_cipher, Oid::Kept},
        {"id-tc26-agreement", "id-tc26-agreement", "1.2.643.7.1.1.6", NID_id_tc26_agreement, Oid::Kept},
        {"id-tc26-agreement-gost-3410-2012-256", "id-tc26-agreement-gost-3410-2012-256", "1.2.643.7.1.1.6.1",
         KVT_NID_AGREEMENT_GOST2012_256, Oid::Kept},
        {"id-tc26-agreement-gost-3410-2012-512", "id-tc26-agreement-gost-3410-2012-512", "1.2.643.7.1.1.6.2",
         KVT_NID_AGREEMENT_GOST2012_512, Oid::Kept},
        {"id-tc26-constants", "id-tc26-constants", "1.2.643.7.1.2", NID_id_tc26_constants, Oid::Kept},
        {"id-tc26-sign-constants", "id-tc26-sign-constants", "1.2.643.7.1.2.1", NID_id_tc26_sign_constants,
         Oid::Kept},
        {"id-tc26-gost-3410-2012-512-constants", "id-tc26-gost-3410-2012-512-constants", "1.2.643.7.1.2.1.2",
         NID_id_tc26_gost_3410_2012_512_constants, Oid::Kept},
        {"id-tc26-gost-3410-2012-512-paramSetTest", "GOST R 34.10-2012 (512 bit) testing parameter set",
         "1.2.643.7.1.2.1.2.0", KVT_NID_GOST2012_512_PARAMSET_TEST, Oid::Kept},
        {"id-tc26-gost-3410-2012-512-paramSetA", "GOST R 34.10-2012 (512 bit) ParamSet A",
         "1.2.643.7.1.2.1.2.1", KVT_NID_GOST2012_512_PARAMSET_A, Oid::Kept},
        {"id-tc26-gost-3410-2012-512-paramSetB", "GOST R 34.10-2012 (512 bit) ParamSet B",
         "1.2.643.7.1.2.1.2.2", KVT_NID_GOST2012_512_PARAMSET_B, Oid::Kept},
        {"id-tc26-digest-constants", "id-tc26-digest-constants", "1.2.643.7.1.2.2",
         NID_id_tc26_digest_constants, Oid::Kept},
        {"id-tc26-cipher-constants", "id-tc26-cipher-constants", "1.2.643.7.1.2.5",
         NID_id_tc26_cipher_constants, Oid::Kept},
        {"id-tc26-gost-28147-constants", "id-tc26-gost-28147-constants", "1.2.643.7.1.2.5.1",
         NID_id_tc26_gost_28147_constants, Oid::Kept},
        {"id-tc26-gost-28147-param-Z", "GOST 28147-89 TC26 parameter set", "1.2.643.7.1.2.5.1.1",
         KVT_NID_GOST89_PARAM_Z, Oid::Kept},
        {"INN", "inn", "1.2.643.3.131.1.1", KVT_NID_INN, Oid::Kept},
        {"OGRN", "ogrn", "1.2.643.100.1", KVT_NID_OGRN, Oid::Kept},
        {"SNILS", "snils", "1.2.643.100.3", KVT_NID_SNILS, Oid::Kept},
        {"OGRNIP", "ogrnip", "1.2.643.100.5", KVT_NID_OGRNIP, Oid::Kept},
        {"RNS-FSS", "rns-fss", "1.2.643.3.141.1.1", KVT_NID_RNS_FSS, Oid::Kept},
        {"KP-FSS", "kp-fss", "1.2.643.3.141.1.2", KVT_NID_KP_FSS, Oid::Kept},
        {"subjectSignTool", "Subject Sign Tool", "1.2.643.100.111", KVT_NID_SUBJECT_SIGN_TOOL, Oid::Kept},
        {"issuerSignTool", "Issuer Sign Tool", "1.2.643.100.112", KVT_NID_ISSUER_SIGN_TOOL, Oid::Kept},
        {"KC1ClassSignTool", "KC1 Class Sign Tool", "1.2.643.100.113.1", KVT_NID_KC1_CLASS_SIGN_TOOL,
         Oid::Kept},
        {"KC2ClassSignTool", "KC2 Class Sign Tool", "1.2.643.100.113.2", KVT_NID_KC2_CLASS_SIGN_TOOL,
         Oid::Kept},
        {"KC3ClassSignTool", "KC3 Class Sign Tool", "1.2.643.100.113.3", KVT_NID_KC3_CLASS_SIGN_TOOL,
         Oid::Kept},
        {"KB1ClassSignTool", "KB1 Class Sign Tool", "1.2.643.100.113.4", KVT_NID_KB1_CLASS_SIGN_TOOL,
         Oid::Kept},
        {"KB2ClassSignTool", "KB2 Class Sign Tool", "1.2.643.100.113.5", KVT_NID_KB2_CLASS_SIGN_TOOL,
         Oid::Kept},
        {"KA1ClassSignTool", "KA1 Class Sign Tool", "1.2.643.100.113.6", KVT_NID_KA1_CLASS_SIGN_TOOL,
         Oid::Kept},
        {"magma", "magma", "1.2.643.7.1.1.5.1", KVT_NID_MAGMA, Oid::Kept},
        {"magma-ecb", "MAGMA ECB", "1.2.643.7.1.1.5.1.1", KVT_NID_MAGMA_ECB, Oid::Other},
        {"magma-cbc", "MAGMA CBC", "1.2.643.7.1.1.5.1.2", KVT_NID_MAGMA_CBC, Oid::Other},
        {"magma-ctr", "MAGMA CTR", "1.2.643.7.1.1.5.1.3", KVT_NID_MAGMA_CTR, Oid::Free},
        {"magma-ofb", "MAGMA OFB", "1.2.643.7.1.1.5.1.4", KVT_NID_MAGMA_OFB, Oid::Free},
        {"magma-cfb", "MAGMA CFB", "1.2.643.7.1.1.5.1.5", KVT_NID_MAGMA_CFB, Oid::Free},
        {"magma-mac", "MAGMA MAC", "1.2.643.7.1.1.5.1.6", KVT_NID_MAGMA_MAC, Oid::Free},
        {"kuznechik", "kuznechik", "1.2.643.7.1.1.5.2", KVT_NID_KUZNECHIK, Oid::Kept},
        {"kuznechik-ecb", "KUZNECHIK ECB", "1.2.643.7.1.1.5.2.1", KVT_NID_KUZNECHIK_ECB, Oid::Other},
        {"kuznechik-cbc", "KUZNECHIK CBC", "1.2.643.7.1.1.5.2.2", KVT_NID_KUZNECHIK_CBC, Oid::Other},
        {"kuznechik-ctr", "KUZNECHIK CTR", "1.2.643.7.1.1.5.2.3", KVT_NID_KUZNECHIK_CTR, Oid::Free},
        {"kuznechik-ofb", "KUZNECHIK OFB", "1.2.643.7.1.1.5.2.4", KVT_NID_KUZNECHIK_OFB, Oid::Free},
        {"kuznechik-cfb", "KUZNECHIK CFB", "1.2.643.7.1.1.5.2.5", KVT_NID_KUZNECHIK_CFB, Oid::Free},
        {"kuznechik-mac", "KUZNECHIK MAC", "1.2.643.7.1.1.5.2.6", KVT_NID_KUZNECHIK_MAC, Oid::Free},
        {"id-Gost28147-89-CryptoPro-Simple-C-ParamSet", "id-Gost28147-89-CryptoPro-Simple-C-ParamSet",
         "1.2.643.2.2.31.8", KVT_NID_GOST89_CRYPTOPRO_SIMPLE_C, Oid::Kept},
        {"id-Gost28147-89-CryptoPro-Simple-D-ParamSet", "id-Gost28147-89-CryptoPro-Simple-D-ParamSet",
         "1.2.643.2.2.31.9", KVT_NID_GOST89_CRYPTOPRO_SIMPLE_D, Oid::Kept},
        {"id-tc26-gost-3410-2012-256-constants", "id-tc26-gost-3410-2012-256-constants", "1.2.643.7.1.2.1.1",
         NID_id_tc26_gost_3410_2012_256_constants, Oid::Kept},
        {"id-tc26-gost-3410-2012-256-paramSetA", "GOST R 34.10-2012 (256 bit) ParamSet A",
         "1.2.643.7.1.2.1.1.1", KVT_NID_GOST2012_256_PARAMSET_A, Oid::Kept},
        {"id-tc26-gost-3410-2012-256-paramSetB", "GOST R 34.10-2012 (256 bit) ParamSet B",
         "1.2.643.7.1.2.1.1.2", KVT_NID_GOST2012_256_PARAMSET_B, Oid::Kept},
        {"id-tc26-gost-3410-2012-256-paramSetC", "GOST R 34.10-2012 (256 bit) ParamSet C",
         "1.2.643.7.1.2.1.1.3", KVT_NID_GOST2012_256_PARAMSET_C, Oid::Kept},
        {"id-tc26-gost-3410-2012-256-paramSetD", "GOST R 34.10-2012 (256 bit) ParamSet D",
         "1.2.643.7.1.2.1.1.4", KVT_NID_GOST2012_256_PARAMSET_D, Oid::Kept},
        {"id-tc26-gost-3410-2012-512-paramSetC", "GOST R 34.10-2012 (512 bit) ParamSet C",
         "1.2.643.7.1.2.1.2.3", KVT_NID_GOST2012_512_PARAMSET_C, Oid::Kept},
        {"id-smime-aa-ets-SigningCertificateV2", "id-smime-aa-signingCertificateV2",
         "1.2.840.113549.1.9.16.2.47", KVT_NID_SIGNING_CERTIFICATE_V2, Oid::Kept},
        {"id-smime-aa-ets-archiveTimestampV2", "id-smime-aa-ets-archiveTimestampV2",
         "1.2.840.113549.1.9.16.2.48", KVT_NID_ARCHIVE_TIMESTAMP_V2, Oid::Kept},
    };
}

TEST_F(Additions, EveryObjectIsFoundByItsNamesAndIdentifier)
{
    const std::vector<ObjectCase> cases = object_cases();
    ASSERT_EQ(71u, cases.size());
    for (const ObjectCase &c : cases) {
        SCOPED_TRACE(c.sn);
        ASSERT_NE(NID_undef, c.nid);
        EXPECT_EQ(c.nid, OBJ_sn2nid(c.sn));
        EXPECT_EQ(c.nid, OBJ_ln2nid(c.ln));
        EXPECT_EQ(c.nid, OBJ_txt2nid(c.sn));
        EXPECT_EQ(c.nid, OBJ_txt2nid(c.ln));
        const ASN1_OBJECT *obj = OBJ_nid2obj(c.nid);
        ASSERT_NE(nullptr, obj);
        char dotted[80] = "";
        OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
        switch (c.oid_kind) {
        case Oid::Kept:
            EXPECT_EQ(c.nid, OBJ_txt2nid(c.oid));
            EXPECT_STREQ(c.oid, dotted);
            break;
        case Oid::Other:
            EXPECT_NE(NID_undef, OBJ_txt2nid(c.oid));
            EXPECT_NE(c.nid, OBJ_txt2nid(c.oid));
            EXPECT_EQ(0u, OBJ_length(obj));
            break;
        case Oid::Free:
            EXPECT_EQ(NID_undef, OBJ_txt2nid(c.oid));
            EXPECT_EQ(0u, OBJ_length(obj));
            break;
        case Oid::None:
            EXPECT_EQ(0u, OBJ_length(obj));
            break;
        }
    }
}

TEST_F(Additions, CreatedObjectsCarryTheSystemsNamesAndFreshNids)
{
    const int created[] = {KVT_NID_RNS_FSS, KVT_NID_KP_FSS, KVT_NID_GOST89_CRYPTOPRO_SIMPLE_C,
                           KVT_NID_GOST89_CRYPTOPRO_SIMPLE_D, KVT_NID_ARCHIVE_TIMESTAMP_V2};
    const size_t count = sizeof created / sizeof created[0];
    const int next_free = OBJ_new_nid(0);
    for (size_t i = 0; i < count; i++) {
        EXPECT_NE(NID_undef, created[i]);
        EXPECT_LT(created[i], next_free);
        for (size_t j = i + 1; j < count; j++) {
            EXPECT_NE(created[i], created[j]);
        }
    }
    EXPECT_STREQ("RNS-FSS", OBJ_nid2sn(KVT_NID_RNS_FSS));
    EXPECT_STREQ("kp-fss", OBJ_nid2ln(KVT_NID_KP_FSS));
    EXPECT_EQ(NID_undef, kvt_obj_nid(KVT_OBJ_CREATED_COUNT));
    EXPECT_EQ(NID_undef, kvt_obj_nid(-1));
}

// The library's own names stay what it reports; the system's are found as well.
TEST_F(Additions, AliasesLeaveTheLibrarysNames)
{
    EXPECT_STREQ("classSignToolKC1", OBJ_nid2sn(KVT_NID_KC1_CLASS_SIGN_TOOL));
    EXPECT_STREQ("INN", OBJ_nid2ln(KVT_NID_INN));
    EXPECT_STREQ("kuznyechik-mac", OBJ_nid2sn(KVT_NID_KUZNECHIK_MAC));
    EXPECT_EQ(NID_magma_ctr_acpkm, OBJ_txt2nid("1.2.643.7.1.1.5.1.1"));
    EXPECT_EQ(NID_kuznyechik_ctr_acpkm_omac, OBJ_txt2nid("1.2.643.7.1.1.5.2.2"));
}

struct NameEntryCase {
    const char *field; // as a name entry is built from text
    const char *value;
    bool accepted;
    int type; // string type when accepted
};

TEST_F(Additions, RussianNameAttributesHaveFixedLengthsAndTypes)
{
    const NameEntryCase cases[] = {
        {"INN", "771234567890", true, V_ASN1_NUMERICSTRING},
        {"INN", "77123456789", false, 0},
        {"INN", "7712345678901", false, 0},
        {"INN", "77123456789A", false, 0},
        {"inn", "771234567890", true, V_ASN1_NUMERICSTRING},
        {"OGRN", "1027700132195", true, V_ASN1_NUMERICSTRING},
        {"OGRN", "102770013219", false, 0},
        {"SNILS", "11223344595", true, V_ASN1_NUMERICSTRING},
        {"SNILS", "1122334459", false, 0},
        {"OGRNIP", "304500116000157", true, V_ASN1_NUMERICSTRING},
        {"OGRNIP", "30450011600015", false, 0},
        {"RNS-FSS", "7701234567", true, V_ASN1_PRINTABLESTRING},
        {"RNS-FSS", "770123456", false, 0},
        {"KP-FSS", "77A1", true, V_ASN1_PRINTABLESTRING},
        {"KP-FSS", "77A", false, 0},
        {"KP-FSS", "77A12", false, 0},
        {"KP-FSS", "77@1", false, 0},
    };
    for (const NameEntryCase &c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        X509_NAME *name = X509_NAME_new();
        ASSERT_NE(nullptr, name);
        const int ok = X509_NAME_add_entry_by_txt(
            name, c.field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(c.value), -1, -1, 0);
        EXPECT_EQ(c.accepted ? 1 : 0, ok);
        if (ok) {
            const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0));
            EXPECT_EQ(c.type, ASN1_STRING_type(data));
        } else {
            EXPECT_NE(0u, ERR_peek_error());
        }
        X509_NAME_free(name);
        ERR_clear_error();
    }
}

TEST_F(Additions, GostSignaturesTieDigestAndKeyTypes)
{
    int digest = NID_undef;
    int key = NID_undef;
    ASSERT_EQ(1, OBJ_find_sigid_algs(KVT_NID_SIGNWITHDIGEST_GOST2012_256, &digest, &key));
    EXPECT_EQ(KVT_NID_MD_GOST12_256, digest);
    EXPECT_EQ(KVT_NID_GOST2012_256, key);
    int sig = NID_undef;
    ASSERT_EQ(1, OBJ_find_sigid_by_algs(&sig, KVT_NID_MD_GOST12_512, KVT_NID_GOST2012_512));
    EXPECT_EQ(KVT_NID_SIGNWITHDIGEST_GOST2012_512, sig);
}

TEST_F(Additions, GostHmacsArePbePseudoRandomFunctions)
{
    const int prfs[][2] = {{KVT_NID_HMAC_GOST94, KVT_NID_MD_GOST94},
                           {KVT_NID_HMAC_GOST12_256, KVT_NID_MD_GOST12_256},
                           {KVT_NID_HMAC_GOST12_512, KVT_NID_MD_GOST12_512}};
    for (const auto &prf : prfs) {
        int cipher = 0;
        int digest = 0;
        ASSERT_EQ(1, EVP_PBE_find(EVP_PBE_TYPE_PRF, prf[0], &cipher, &digest, nullptr));
        EXPECT_EQ(-1, cipher);
        EXPECT_EQ(prf[1], digest);
    }
}

TEST_F(Additions, ErrorLibraryCarriesItsTexts)
{
    const unsigned long lib = static_cast<unsigned long>(kvt_err_lib());
    EXPECT_STREQ("Quennel additions", ERR_lib_error_string(ERR_PACK(lib, 0, 0)));
    EXPECT_STREQ("invalid strings number",
                 ERR_reason_error_string(ERR_PACK(lib, 0, KVT_R_INVALID_STRINGS_NUMBER)));
    EXPECT_STREQ("empty value", ERR_reason_error_string(ERR_PACK(lib, 0, KVT_R_EMPTY_VALUE)));
    EXPECT_STREQ("unknown object", ERR_reason_error_string(ERR_PACK(lib, 0, KVT_R_UNKNOWN_OBJECT)));
}

TEST_F(Additions, RaisedErrorsNameTheirFunction)
{
    KVT_ERR_RAISE(KVT_F_PKCS12_GEN_MAC_TC26_V1, ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR);
    const char *func = nullptr;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    ASSERT_NE(0u, code);
    EXPECT_STREQ("PKCS12_gen_mac_tc26_v1", func);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    EXPECT_NE(nullptr, std::strstr(text, "key gen error")) << text;
}

TEST_F(Additions, VersionAndRevisionTexts)
{
    EXPECT_STREQ("Quennel-CSP 1.0.2h  3 May 2016", kvt_version_text());
    EXPECT_STREQ("Revision number: 1250 Repository URL: quennel/branches/1.0.2h", toolkit_revision_text());
    EXPECT_EQ(toolkit_revision_text(), toolkit_revision_text());
}

int count_engines(const char *id)
{
    int count = 0;
    for (ENGINE *e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
        if (std::strcmp(ENGINE_get_id(e), id) == 0) {
            count++;
        }
    }
    return count;
}

TEST_F(Additions, InitialisationRunsOnceFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> results(8, -1);
    for (size_t i = 0; i < results.size(); i++) {
        threads.emplace_back([&results, i] { results[i] = kvt_OPENSSL_add_all_algorithms_noconf(); });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (const int r : results) {
        EXPECT_EQ(1, r);
    }
    EXPECT_EQ(1, kvt_ENGINE_load_builtin_engines());
    EXPECT_EQ(1, count_engines("gost"));
    EXPECT_EQ(1, count_engines("rand"));
    EXPECT_EQ(1, count_engines("dynamic"));
}

} // namespace
