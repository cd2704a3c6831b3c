// Certificate references (ESSCertIDv2, OtherCertID), the signingCertificateV2 attribute, and the
// sign-tool and SMIMECapabilities extensions: builders, conversions, error reports, and the
// OpenSSL command line (without the engine) printing certificates that carry the extensions.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvt_certref.h"
#include "kvt_err.h"
#include "engines/gost/kvt_gost3411_2012.h"
#include "kvt_init.h"
#include "kvt_objects.h"
#include "kvt_v3_signt.h"
#include "test_pki.h"
#include "test_process.h"
#include "base/kvt_ptr.h"

namespace
{

// Deleter set with one overload per owned type, each calling the library's matching free routine;
// the two stack overloads use pop_free, so every element is released along with the stack.
struct Free {
    void operator()(ESSCERTIDV2 *p) const { ESSCERTIDV2_free(p); }
    void operator()(OTHERCERTID *p) const { OTHERCERTID_free(p); }
    void operator()(OTHERSIGCERT *p) const { OTHERSIGCERT_free(p); }
    void operator()(SIGN_TOOL_DESCR *p) const { SIGN_TOOL_DESCR_free(p); }
    void operator()(PKCS7_SIGNER_INFO *p) const { PKCS7_SIGNER_INFO_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(STACK_OF(CONF_VALUE) * p) const { sk_CONF_VALUE_pop_free(p, X509V3_conf_free); }
    void operator()(ASN1_UTF8STRING *p) const { ASN1_UTF8STRING_free(p); }
    void operator()(X509_ALGORS *p) const { sk_X509_ALGOR_pop_free(p, X509_ALGOR_free); }
    void operator()(char *p) const { OPENSSL_free(p); }
};

using ConfList = kvt_ptr<STACK_OF(CONF_VALUE)>;

class CertRef : public ::testing::Test
{
  protected:
    // gtest runs this once per suite, and SignToolCertificate inherits it, so that suite builds
    // and later deletes its own identity in the same static slot.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
        test_pki::KeySpec key;
        // The control gives the generated RSA key a 1024-bit modulus.
        key.controls = {{"rsa_keygen_bits", "1024"}};
        identity_ = new test_pki::Identity(
            test_pki::make_identity(key, test_pki::user_spec("/C=RU/O=Velumark/CN=Signer"), nullptr));
        // An Identity tests true only when its key and certificate were both built.
        ASSERT_TRUE(*identity_);
    }
    static void TearDownTestSuite()
    {
        delete identity_;
        identity_ = nullptr;
    }
    // Each test starts with an empty error queue, so the error checks below read only errors
    // raised inside that test.
    void SetUp() override { ERR_clear_error(); }

    static X509 *cert() { return identity_->cert.get(); }

    // A certificate reference hashes the whole DER certificate, so the expected value is the
    // digest of i2d_X509's output, sized by the digest: 32 bytes for SHA-256.
    static std::vector<uint8_t> cert_digest(const EVP_MD *md)
    {
        unsigned char *der = nullptr;
        const int len = i2d_X509(cert(), &der);
        std::vector<uint8_t> out(EVP_MD_get_size(md));
        unsigned int out_len = 0;
        EXPECT_EQ(1, EVP_Digest(der, static_cast<size_t>(len), out.data(), &out_len, md, nullptr));
        OPENSSL_free(der);
        return out;
    }

    // Checks an algorithm, hash and issuer-serial triple against the certificate.
    static void expect_cert_id(const X509_ALGOR *alg, const ASN1_OCTET_STRING *hash, const ISSUER_SERIAL *is,
                               const EVP_MD *md)
    {
        ASSERT_NE(nullptr, alg);
        const ASN1_OBJECT *obj = nullptr;
        int param_type = 0;
        // A param_type of V_ASN1_UNDEF means the builders wrote the algorithm identifier with no
        // parameters at all, not even NULL.
        X509_ALGOR_get0(&obj, &param_type, nullptr, alg);
        EXPECT_EQ(EVP_MD_get_type(md), OBJ_obj2nid(obj));
        EXPECT_EQ(V_ASN1_UNDEF, param_type);
        const std::vector<uint8_t> expected = cert_digest(md);
        ASSERT_EQ(static_cast<int>(expected.size()), ASN1_STRING_length(hash));
        EXPECT_EQ(0, std::memcmp(expected.data(), ASN1_STRING_get0_data(hash), expected.size()));
        ASSERT_NE(nullptr, is);
        // The issuer part must be exactly one GeneralName of type directoryName equal to the
        // certificate's issuer, and the serial must match the certificate's.
        ASSERT_EQ(1, sk_GENERAL_NAME_num(is->issuer));
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(is->issuer, 0);
        ASSERT_EQ(GEN_DIRNAME, name->type);
        EXPECT_EQ(0, X509_NAME_cmp(name->d.directoryName, X509_get_issuer_name(cert())));
        EXPECT_EQ(0, ASN1_INTEGER_cmp(is->serial, X509_get0_serialNumber(cert())));
    }

    static test_pki::Identity *identity_;
};

test_pki::Identity *CertRef::identity_ = nullptr;

// Encodes ess in DER and decodes the result; null when either fails.
kvt_ptr<ESSCERTIDV2> reencode(const ESSCERTIDV2 *ess)
{
    unsigned char *der = nullptr;
    const int len = i2d_ESSCERTIDV2(ess, &der);
    // A length of zero or less means encoding failed and der was never allocated, so there is
    // nothing to free.
    if (len <= 0) {
        return nullptr;
    }
    // d2i advances the pointer it is given, so a copy walks the buffer while der stays put for
    // OPENSSL_free.
    const unsigned char *p = der;
    kvt_ptr<ESSCERTIDV2> back(d2i_ESSCERTIDV2(nullptr, &p, len));
    OPENSSL_free(der);
    return back;
}

// SCOPED_TRACE tags each failure with the digest name, telling the SHA-256 pass from the GOST R
// 34.11-2012 256-bit pass.
TEST_F(CertRef, EssCertIdV2NamesTheCertificateWithAnExplicitHashAlgorithm)
{
    const EVP_MD *mds[] = {EVP_sha256(), kvt_md_gost12_256()};
    for (const EVP_MD *md : mds) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        kvt_ptr<ESSCERTIDV2> ess(ESSCERTIDV2_create(cert(), md));
        ASSERT_TRUE(ess);
        // Each builder call yields a list with exactly one CERTIDV2, for the one certificate.
        ASSERT_EQ(1, sk_CERTIDV2_num(ess->Certs));
        const CERTIDV2 *id = sk_CERTIDV2_value(ess->Certs, 0);
        expect_cert_id(id->hashAlgorithm, id->hashValue, id->issuerSerial, md);

        // The encoding keeps the algorithm even where it is SHA-256, and decodes to the same.
        kvt_ptr<ESSCERTIDV2> back = reencode(ess.get());
        ASSERT_TRUE(back);
        EXPECT_EQ(EVP_MD_get_type(md), CERTIDV2_hash_nid(sk_CERTIDV2_value(back->Certs, 0)));
    }
}

TEST_F(CertRef, EssCertIdV2WithoutHashAlgorithmMeansSha256)
{
    kvt_ptr<ESSCERTIDV2> ess(ESSCERTIDV2_create(cert(), EVP_sha256()));
    ASSERT_TRUE(ess);
    CERTIDV2 *id = sk_CERTIDV2_value(ess->Certs, 0);
    // The algorithm is freed before the field is nulled, so the CERTIDV2, still owned by ess,
    // encodes with the optional field absent and nothing leaks.
    X509_ALGOR_free(id->hashAlgorithm);
    id->hashAlgorithm = nullptr;
    kvt_ptr<ESSCERTIDV2> back = reencode(ess.get());
    ASSERT_TRUE(back);
    const CERTIDV2 *decoded = sk_CERTIDV2_value(back->Certs, 0);
    EXPECT_EQ(nullptr, decoded->hashAlgorithm);
    // With the field absent, CERTIDV2_hash_nid reports SHA-256, and the stored hash keeps its
    // 32-byte length.
    EXPECT_EQ(NID_sha256, CERTIDV2_hash_nid(decoded));
    EXPECT_EQ(32, ASN1_STRING_length(decoded->hashValue));
}

TEST_F(CertRef, OtherCertIdNamesTheCertificate)
{
    // OtherCertID keeps its algorithm and hash inside the mD member, unlike CERTIDV2, which keeps
    // them at top level.
    kvt_ptr<OTHERCERTID> id(OTHERCERTID_create(cert(), kvt_md_gost94()));
    ASSERT_TRUE(id);
    expect_cert_id(id->mD->hashAlgorithm, id->mD->hashValue, id->issuerSerial, kvt_md_gost94());
    // A null certificate or a null digest makes the builders return null rather than a partial
    // reference.
    EXPECT_EQ(nullptr, OTHERCERTID_create(nullptr, EVP_sha256()));
    EXPECT_EQ(nullptr, ESSCERTIDV2_create(cert(), nullptr));
}

// A DER SEQUENCE holding the given contents.
std::string der_sequence(const std::string &contents)
{
    // 0x30 is the DER tag of a SEQUENCE. Contents under 128 bytes take one length byte. Larger
    // contents take 0x82 and two big-endian length bytes; 300 bytes, for example, give 30 82 01
    // 2C. Contents must therefore stay under 65536 bytes.
    std::string header(1, '\x30');
    if (contents.size() < 0x80) {
        header += static_cast<char>(contents.size());
    } else {
        header += '\x82';
        header += static_cast<char>(contents.size() >> 8);
        header += static_cast<char>(contents.size() & 0xff);
    }
    return header + contents;
}

// The i2d routine is passed in with its exact const signature, which is why callers name T
// explicitly; a failed encoding yields an empty string.
template <typename T> std::string der_of(const T *value, int (*i2d)(const T *, unsigned char **))
{
    unsigned char *der = nullptr;
    const int len = i2d(value, &der);
    // The length guard keeps a failed encoding from building a string out of the null der pointer.
    std::string out(len > 0 ? reinterpret_cast<char *>(der) : "", len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    return out;
}

// SigningCertificateV2 (RFC 5035, 3) and OtherSigningCertificate (RFC 5126, 5.7.3) may carry
// policies after the certificate identifiers: such values of other signers decode, with the
// identifiers and the policies; the builders still write none.
TEST_F(CertRef, SigningCertificateReferencesWithPoliciesDecode)
{
    // policies: SEQUENCE OF PolicyInformation { anyPolicy (2.5.29.32.0) }
    const std::string policies = der_sequence(der_sequence(std::string("\x06\x04\x55\x1d\x20\x00", 6)));

    kvt_ptr<ESSCERTIDV2> ess(ESSCERTIDV2_create(cert(), kvt_md_gost12_256()));
    ASSERT_TRUE(ess);
    // The builder leaves the optional policies unset, and the next checks confirm the encoding
    // carries only the identifier list.
    EXPECT_EQ(nullptr, ess->policies);
    const std::string ess_der = der_of<ESSCERTIDV2>(ess.get(), i2d_ESSCERTIDV2);
    ASSERT_FALSE(ess_der.empty());
    // The single CERTIDV2 is wrapped in a SEQUENCE OF, rebuilding the certs field by hand so that
    // policies can be appended after it.
    const std::string certs = der_sequence(der_of<CERTIDV2>(sk_CERTIDV2_value(ess->Certs, 0), i2d_CERTIDV2));
    EXPECT_EQ(ess_der, der_sequence(certs)); // nothing after the identifiers
    // The value of another signer: the outer SEQUENCE holds the certs list followed by the
    // policies list.
    const std::string v2 = der_sequence(certs + policies);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(v2.data());
    kvt_ptr<ESSCERTIDV2> back(d2i_ESSCERTIDV2(nullptr, &p, static_cast<long>(v2.size())));
    ASSERT_TRUE(back);
    ASSERT_EQ(1, sk_CERTIDV2_num(back->Certs));
    EXPECT_EQ(NID_id_GostR3411_2012_256, CERTIDV2_hash_nid(sk_CERTIDV2_value(back->Certs, 0)));
    ASSERT_EQ(1, sk_POLICYINFO_num(back->policies));
    EXPECT_EQ(NID_any_policy, OBJ_obj2nid(sk_POLICYINFO_value(back->policies, 0)->policyid));

    kvt_ptr<OTHERCERTID> id(OTHERCERTID_create(cert(), kvt_md_gost94()));
    ASSERT_TRUE(id);
    const std::string other =
        der_sequence(der_sequence(der_of<OTHERCERTID>(id.get(), i2d_OTHERCERTID)) + policies);
    // p is moved to the new buffer because the previous d2i call advanced it past the first value.
    p = reinterpret_cast<const unsigned char *>(other.data());
    kvt_ptr<OTHERSIGCERT> sigcert(d2i_OTHERSIGCERT(nullptr, &p, static_cast<long>(other.size())));
    ASSERT_TRUE(sigcert);
    ASSERT_EQ(1, sk_OTHERCERTID_num(sigcert->Certs));
    EXPECT_EQ(1, sk_POLICYINFO_num(sigcert->policies));
}

TEST_F(CertRef, SigningCertificateV2IsAddedOnceAndReplaced)
{
    kvt_ptr<PKCS7_SIGNER_INFO> si(PKCS7_SIGNER_INFO_new());
    ASSERT_TRUE(si);
    ASSERT_EQ(nullptr, si->auth_attr);
    // A fresh signer info has no authenticated attributes; the first call creates the list with
    // one attribute.
    ASSERT_EQ(1, kvt_PKCS7_add1_signing_cert_v2(si.get(), cert(), EVP_sha256()));
    ASSERT_EQ(1, sk_X509_ATTRIBUTE_num(si->auth_attr));
    // A second call with another digest replaces the attribute instead of adding one, so the count
    // stays 1 and the value now names GOST R 34.11-2012 512-bit.
    ASSERT_EQ(1, kvt_PKCS7_add1_signing_cert_v2(si.get(), cert(), kvt_md_gost12_512()));
    ASSERT_EQ(1, sk_X509_ATTRIBUTE_num(si->auth_attr));

    X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(si->auth_attr, 0);
    char dotted[64];
    // The final argument 1 forces the dotted numeric form, so the check does not depend on the
    // name the object table gives this OID.
    OBJ_obj2txt(dotted, sizeof dotted, X509_ATTRIBUTE_get0_object(attr), 1);
    EXPECT_STREQ("1.2.840.113549.1.9.16.2.47", dotted);
    ASSERT_EQ(1, X509_ATTRIBUTE_count(attr));
    const ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, 0);
    ASSERT_EQ(V_ASN1_SEQUENCE, value->type);
    // The attribute holds one SEQUENCE whose raw bytes are the DER ESSCERTIDV2; p is a copy
    // because d2i advances it.
    const unsigned char *p = value->value.sequence->data;
    kvt_ptr<ESSCERTIDV2> ess(d2i_ESSCERTIDV2(nullptr, &p, value->value.sequence->length));
    ASSERT_TRUE(ess);
    EXPECT_EQ(KVT_NID_MD_GOST12_512, CERTIDV2_hash_nid(sk_CERTIDV2_value(ess->Certs, 0)));

    // A failure leaves the signer info as it was.
    EXPECT_EQ(0, kvt_PKCS7_add1_signing_cert_v2(si.get(), nullptr, EVP_sha256()));
    EXPECT_EQ(1, sk_X509_ATTRIBUTE_num(si->auth_attr));
}

// X509V3_add_value creates the stack on its first call and accepts a null value for name-only
// entries. An empty input gets a fresh empty stack, so callers never receive null.
ConfList conf_list(const std::vector<std::pair<const char *, const char *>> &pairs)
{
    STACK_OF(CONF_VALUE) *list = nullptr;
    for (const auto &pair : pairs) {
        EXPECT_EQ(1, X509V3_add_value(pair.first, pair.second, &list));
    }
    return ConfList(list != nullptr ? list : sk_CONF_VALUE_new_null());
}

// The SIGN_TOOL_DESCR is walked as a stack of UTF8 strings, and each is copied by its stored
// length rather than up to a NUL.
std::vector<std::string> strings_of(const SIGN_TOOL_DESCR *tools)
{
    std::vector<std::string> out;
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(tools); i++) {
        const ASN1_UTF8STRING *s = sk_ASN1_UTF8STRING_value(tools, i);
        out.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
    return out;
}

// Four non-ASCII UTF-8 strings in the positions of signTool, cATool, signToolCert and cAToolCert,
// so that every check also shows the multibyte bytes come through unchanged.
const std::vector<std::string> kTools = {"СКЗИ «Квант» 2.0", "УЦ «Квант» 1.5", "СФ/124-1234 от 01.01.2024",
                                         "СФ/128-5678 от 02.02.2024"};

TEST_F(CertRef, IssuerSignToolStringsLandAtTheirPositions)
{
    // In order, and in an order where each value is inserted before or after those already there.
    const std::vector<std::vector<std::pair<const char *, const char *>>> inputs = {
        {{"signTool", kTools[0].c_str()},
         {"cATool", kTools[1].c_str()},
         {"signToolCert", kTools[2].c_str()},
         {"cAToolCert", kTools[3].c_str()}},
        {{"cATool", kTools[1].c_str()},
         {"signTool", kTools[0].c_str()},
         {"cAToolCert", kTools[3].c_str()},
         {"signToolCert", kTools[2].c_str()}},
    };
    // The second input lists the names in a different order, yet the result must equal kTools both
    // times: positions follow the names, not the input order.
    for (const auto &input : inputs) {
        ConfList list = conf_list(input);
        kvt_ptr<SIGN_TOOL_DESCR> tools(kvt_v2i_SIGN_TOOL_DESCR(nullptr, nullptr, list.get()));
        ASSERT_TRUE(tools);
        EXPECT_EQ(kTools, strings_of(tools.get()));
    }
}

// One expected refusal: the input pairs, the library and reason of the first queued error, and a
// substring its data must contain.
struct SignToolError {
    std::vector<std::pair<const char *, const char *>> pairs;
    bool own_library; // the system's error library, else X509V3
    int reason;
    const char *data; // part of the error data, or null
};

TEST_F(CertRef, IssuerSignToolRefusesBadLists)
{
    // Three strings and five strings (a repeated cATool) are both the wrong count; an unknown name
    // is an X509V3 invalid-name error carrying the pair; an empty or null value is refused with
    // the name, and the value part appears only when one exists.
    const SignToolError cases[] = {
        {{{"signTool", "a"}, {"cATool", "b"}, {"signToolCert", "c"}},
         true,
         KVT_R_INVALID_STRINGS_NUMBER,
         nullptr},
        {{{"signTool", "a"}, {"cATool", "b"}, {"signToolCert", "c"}, {"cAToolCert", "d"}, {"cATool", "e"}},
         true,
         KVT_R_INVALID_STRINGS_NUMBER,
         nullptr},
        {{{"signTool", "a"}, {"tool", "x"}}, false, X509V3_R_INVALID_NAME, ",name:tool,value:x"},
        {{{"signTool", ""}}, true, KVT_R_EMPTY_VALUE, ",name:signTool,value:"},
        {{{"cATool", nullptr}}, true, KVT_R_EMPTY_VALUE, ",name:cATool"},
    };
    for (const SignToolError &c : cases) {
        // Each case clears the queue, so ERR_get_error_all below returns the error raised by this
        // case.
        ERR_clear_error();
        ConfList list = conf_list(c.pairs);
        EXPECT_EQ(nullptr, kvt_v2i_SIGN_TOOL_DESCR(nullptr, nullptr, list.get()));
        const char *func = nullptr;
        const char *data = nullptr;
        int flags = 0;
        // ERR_get_error_all pops the earliest queued error together with its function name, its
        // data string and flags.
        const unsigned long code = ERR_get_error_all(nullptr, nullptr, &func, &data, &flags);
        ASSERT_NE(0u, code);
        EXPECT_EQ(c.own_library ? kvt_err_lib() : ERR_LIB_X509V3, ERR_GET_LIB(code));
        EXPECT_EQ(c.reason, ERR_GET_REASON(code));
        EXPECT_STREQ(KVT_F_V2I_SIGN_TOOL_DESCR, func);
        if (c.data != nullptr) {
            ASSERT_NE(nullptr, data);
            EXPECT_NE(nullptr, std::strstr(data, c.data)) << data;
        }
    }
    char text[256];
    // The error is packed with function 0 only to look up its reason text, which checks that the
    // system library's reason strings are loaded.
    ERR_error_string_n(ERR_PACK(kvt_err_lib(), 0, KVT_R_INVALID_STRINGS_NUMBER), text, sizeof text);
    EXPECT_NE(nullptr, std::strstr(text, "invalid strings number")) << text;
}

TEST_F(CertRef, IssuerSignToolListsItsStrings)
{
    kvt_ptr<SIGN_TOOL_DESCR> tools(sk_ASN1_UTF8STRING_new_null());
    for (const char *s : {"first", "", "third"}) {
        // The empty middle string still yields a UTF8 string from kvt_s2i_SUBJECT_SIGN_TOOL, so
        // the list holds three entries.
        sk_ASN1_UTF8STRING_push(tools.get(), kvt_s2i_SUBJECT_SIGN_TOOL(nullptr, nullptr, s));
    }
    // kvt_i2v_SIGN_TOOL_DESCR puts each string in the name field and leaves the value null; the
    // order and the empty entry are kept.
    ConfList list(kvt_i2v_SIGN_TOOL_DESCR(nullptr, tools.get(), nullptr));
    ASSERT_TRUE(list);
    ASSERT_EQ(3, sk_CONF_VALUE_num(list.get()));
    EXPECT_STREQ("first", sk_CONF_VALUE_value(list.get(), 0)->name);
    EXPECT_EQ(nullptr, sk_CONF_VALUE_value(list.get(), 0)->value);
    EXPECT_STREQ("", sk_CONF_VALUE_value(list.get(), 1)->name);
    EXPECT_STREQ("third", sk_CONF_VALUE_value(list.get(), 2)->name);
    // The library's printer of name/value lists writes one line a string, the empty one too.
    kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(out);
    // The last argument 1 asks for multiline output; per the expected text, lines are joined by
    // newlines with none after the last.
    X509V3_EXT_val_prn(out.get(), list.get(), 0, 1);
    char *text = nullptr;
    const long len = BIO_get_mem_data(out.get(), &text);
    EXPECT_EQ("first\n\nthird", std::string(text, static_cast<size_t>(len)));

    kvt_ptr<SIGN_TOOL_DESCR> empty(sk_ASN1_UTF8STRING_new_null());
    // An empty descriptor gives an empty list, not null.
    ConfList none(kvt_i2v_SIGN_TOOL_DESCR(nullptr, empty.get(), nullptr));
    ASSERT_TRUE(none);
    EXPECT_EQ(0, sk_CONF_VALUE_num(none.get()));
}

TEST_F(CertRef, SubjectSignToolText)
{
    kvt_ptr<ASN1_UTF8STRING> value(kvt_s2i_SUBJECT_SIGN_TOOL(nullptr, nullptr, kTools[0].c_str()));
    ASSERT_TRUE(value);
    kvt_mem_ptr<char> text(kvt_i2s_SUBJECT_SIGN_TOOL(nullptr, value.get()));
    ASSERT_TRUE(text);
    EXPECT_EQ(kTools[0], text.get());

    kvt_ptr<ASN1_UTF8STRING> empty(kvt_s2i_SUBJECT_SIGN_TOOL(nullptr, nullptr, ""));
    ASSERT_TRUE(empty);
    // kvt_i2s_SUBJECT_SIGN_TOOL returns null both for an empty string and for a null input.
    EXPECT_EQ(nullptr, kvt_i2s_SUBJECT_SIGN_TOOL(nullptr, empty.get()));
    EXPECT_EQ(nullptr, kvt_i2s_SUBJECT_SIGN_TOOL(nullptr, nullptr));
}

TEST_F(CertRef, SmimeCapabilitiesPrintOneLineEach)
{
    // An identifier of a certificate may be longer than any fixed buffer: it is printed whole.
    std::string long_oid = "1.2.3";
    // Each added arc is the largest 32-bit value: 5 characters plus 11 per arc reach 302 after 27
    // arcs, since 26 arcs stop at 291.
    while (long_oid.size() < 300) {
        long_oid += ".4294967295";
    }
    // The names cover a dotted known OID, a short name, an unknown dotted OID and the long one;
    // each printed line reads "long name (dotted OID)", and an OID with no name repeats its dotted
    // form.
    ConfList names = conf_list({{"1.2.643.2.2.21", nullptr},
                                {"md_gost12_256", nullptr},
                                {"1.2.3.4.5", nullptr},
                                {long_oid.c_str(), nullptr}});
    // kvt_v2i_SMIMECAP returns an untyped pointer, cast here to the algorithm list it builds.
    kvt_ptr<X509_ALGORS> caps(static_cast<X509_ALGORS *>(kvt_v2i_SMIMECAP(nullptr, nullptr, names.get())));
    ASSERT_TRUE(caps);
    ConfList lines(kvt_i2v_SMIMECAP(nullptr, caps.get(), nullptr));
    ASSERT_TRUE(lines);
    ASSERT_EQ(4, sk_CONF_VALUE_num(lines.get()));
    EXPECT_STREQ("GOST 28147-89 (1.2.643.2.2.21)", sk_CONF_VALUE_value(lines.get(), 0)->value);
    EXPECT_STREQ("GOST R 34.11-2012 with 256 bit hash (1.2.643.7.1.1.2.2)",
                 sk_CONF_VALUE_value(lines.get(), 1)->value);
    EXPECT_STREQ("1.2.3.4.5 (1.2.3.4.5)", sk_CONF_VALUE_value(lines.get(), 2)->value);
    EXPECT_EQ(long_oid + " (" + long_oid + ")", sk_CONF_VALUE_value(lines.get(), 3)->value);

    // Text that is neither a known name nor a dotted OID is refused, with KVT_R_UNKNOWN_OBJECT
    // queued in the system's own error library.
    ConfList bad = conf_list({{"no-such-algorithm", nullptr}});
    EXPECT_EQ(nullptr, kvt_v2i_SMIMECAP(nullptr, nullptr, bad.get()));
    const unsigned long code = ERR_get_error();
    EXPECT_EQ(kvt_err_lib(), ERR_GET_LIB(code));
    EXPECT_EQ(KVT_R_UNKNOWN_OBJECT, ERR_GET_REASON(code));
}

// The library prints a certificate's SMIMECapabilities extension through the added method.
TEST_F(CertRef, SmimeCapabilitiesExtensionIsPrinted)
{
    // X509V3_EXT_i2d and X509V3_EXT_print both need an extension method registered for this NID.
    ASSERT_NE(nullptr, X509V3_EXT_get_nid(NID_SMIMECapabilities));
    ConfList names = conf_list({{"gost89", nullptr}});
    kvt_ptr<X509_ALGORS> caps(static_cast<X509_ALGORS *>(kvt_v2i_SMIMECAP(nullptr, nullptr, names.get())));
    ASSERT_TRUE(caps);
    // The extension is encoded as non-critical (0).
    kvt_ptr<X509_EXTENSION> ext(X509V3_EXT_i2d(NID_SMIMECapabilities, 0, caps.get()));
    ASSERT_TRUE(ext);
    BIO *out = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, X509V3_EXT_print(out, ext.get(), 0, 0));
    char *text = nullptr;
    const long len = BIO_get_mem_data(out, &text);
    EXPECT_NE(std::string::npos, std::string(text, len).find("GOST 28147-89 (1.2.643.2.2.21)"));
    BIO_free(out);
}

class SignToolCertificate : public CertRef
{
  protected:
    // A copy of the test certificate with both sign-tool extensions, signed again.
    static test_pki::CertPtr with_sign_tools()
    {
        // The copy is edited and re-signed, leaving the suite's shared certificate untouched.
        test_pki::CertPtr copy(X509_dup(cert()));
        kvt_ptr<ASN1_UTF8STRING> subject(kvt_s2i_SUBJECT_SIGN_TOOL(nullptr, nullptr, kTools[0].c_str()));
        ConfList list = conf_list({{"signTool", kTools[0].c_str()},
                                   {"cATool", kTools[1].c_str()},
                                   {"signToolCert", kTools[2].c_str()},
                                   {"cAToolCert", kTools[3].c_str()}});
        kvt_ptr<SIGN_TOOL_DESCR> issuer(kvt_v2i_SIGN_TOOL_DESCR(nullptr, nullptr, list.get()));
        // Both sign-tool extensions are built as non-critical.
        kvt_ptr<X509_EXTENSION> subject_ext(kvt_sign_tool_ext_create(NID_subjectSignTool, 0, subject.get()));
        kvt_ptr<X509_EXTENSION> issuer_ext(kvt_sign_tool_ext_create(NID_issuerSignTool, 0, issuer.get()));
        // X509_add_ext stores a copy of each extension, so the local ones are still freed on
        // return. Appending extensions changes the signed part, so the copy is signed again with
        // the identity's key.
        if (!copy || !subject_ext || !issuer_ext || !X509_add_ext(copy.get(), subject_ext.get(), -1) ||
            !X509_add_ext(copy.get(), issuer_ext.get(), -1) ||
            X509_sign(copy.get(), identity_->key.get(), EVP_sha256()) <= 0) {
            return nullptr;
        }
        return copy;
    }
};

TEST_F(SignToolCertificate, ExtensionsDecodeAsTheyWereBuilt)
{
    test_pki::CertPtr c = with_sign_tools();
    ASSERT_TRUE(c);
    // Each extension is found by its NID, and kvt_sign_tool_ext_d2i decodes it to the value type
    // that NID uses.
    const X509_EXTENSION *subject =
        X509_get_ext(c.get(), X509_get_ext_by_NID(c.get(), NID_subjectSignTool, -1));
    const X509_EXTENSION *issuer =
        X509_get_ext(c.get(), X509_get_ext_by_NID(c.get(), NID_issuerSignTool, -1));
    kvt_ptr<ASN1_UTF8STRING> subject_value(static_cast<ASN1_UTF8STRING *>(kvt_sign_tool_ext_d2i(subject)));
    kvt_ptr<SIGN_TOOL_DESCR> issuer_value(static_cast<SIGN_TOOL_DESCR *>(kvt_sign_tool_ext_d2i(issuer)));
    ASSERT_TRUE(subject_value);
    ASSERT_TRUE(issuer_value);
    kvt_mem_ptr<char> text(kvt_i2s_SUBJECT_SIGN_TOOL(nullptr, subject_value.get()));
    EXPECT_EQ(kTools[0], text.get());
    EXPECT_EQ(kTools, strings_of(issuer_value.get()));
    // The sign-tool extensions were appended after the certificate's existing ones, so the first
    // extension is not a sign-tool one, and the decoder returns null for it.
    EXPECT_EQ(nullptr, kvt_sign_tool_ext_d2i(X509_get_ext(c.get(), 0)));
}

// The library's own printers (the command line without the engine) show the system's values.
TEST_F(SignToolCertificate, CommandLinePrintsTheExtensions)
{
    test_pki::CertPtr c = with_sign_tools();
    ASSERT_TRUE(c);
    vtest::TempDir dir;
    // The certificate is written as PEM into a temporary directory for the external program to
    // read.
    ASSERT_TRUE(test_pki::write_cert(dir.file("cert.pem"), c.get(), test_pki::Format::Pem));
    // "-nameopt utf8" keeps the UTF-8 text readable in the output, so each tool string can be
    // found as raw bytes, beside the two extension labels.
    const vtest::RunResult r = vtest::run_program(
        {OPENSSL_PROGRAM, "x509", "-noout", "-text", "-nameopt", "utf8", "-in", dir.file("cert.pem")});
    // On a non-zero exit, the program's standard error is shown with the failure.
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Signing Tool of Subject")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Signing Tool of Issuer")) << r.out;
    for (const std::string &tool : kTools) {
        EXPECT_NE(std::string::npos, r.out.find(tool)) << tool << "\n" << r.out;
    }
}

} // namespace
