// Verification of enhanced signatures through SsfVerify: CAdES-X Long Type 1 signatures assembled
// here from a CAdES-BES signature of the toolkit, tokens of the test TSA and responses of the test
// OCSP responder (signature time stamp, revocation values and references, certificate values and
// references, ES-C time stamp), then verified whole and with one thing wrong at a time; the trust
// anchors are the provider layer's "Root" store. Also the verifier's pieces alone (references
// against values, the freshness rule of OCSP responses, archive input) and the OpenSSL command
// line reading the embedded tokens.
#include "ssf_test_env.h"

#include "pk7_enh_revocation.h"
#include "pk7_enh_sig.h"
#include "pk7_enh_verify.h"
#include "ssf_app.h"
#include "ssf_utils.h"
#include "ssf_trust.h"
#include "test_openssl_cli.h"
#include "test_responders.h"

#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <regex>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// Builds enhanced signatures in memory and checks what SsfVerify and the verifier's exported
// helpers report for them, both intact and with one part changed. SetUpTestSuite makes the shared
// identities and CRLs once, and SetUp puts root_ and tsa_root_ into the Root store before each
// test. build() starts from a toolkit CAdES-BES signature and appends the unsigned attributes in a
// fixed order, ending with the ES-C time stamp over what came before. Tests that change an
// attribute after build() therefore leave the ES-C stamp covering the old bytes. verify() runs
// SsfVerify and keeps the first result record, and the log tests compare what one call appends to
// the toolkit log with golden files.
SSF_TEST_ENVIRONMENT("[common]\ndebug_mode = yes\n[cades]\nmax_ocsp_age = 10\n");

namespace
{

using ssf_test::bytes;
using ssf_test::len;

using test_pki::Identity;

// The content every signature here covers; verify() rebuilds the same ContentInfo from it when a
// detached signature needs its content, so signing and verifying must both use this one value.
const std::string kDocument = "Velumark enhanced document\n\x01\x02\x00 tail";
// Password of every PKCS#12 file sign_bes writes, given again in the signer record so SsfSign can
// open the file.
const char kPassword[] = "pw-enhanced";

// i2d allocates the buffer because der starts null; a failed encoding (n of zero or less) yields
// an empty string rather than a negative size.
template <typename T> std::string der_of(T *object, int (*i2d)(const T *, unsigned char **))
{
    unsigned char *der = nullptr;
    const int n = i2d(object, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

std::string der_x509(X509 *c)
{
    return der_of<X509>(c, i2d_X509);
}

// A DER SEQUENCE around the concatenated encodings.
std::string sequence_of(const std::string &content)
{
    // Header plus content length: for example 3 content bytes give 5, one tag byte, one short-form
    // length byte, then the content.
    const int total = ASN1_object_size(1, static_cast<int>(content.size()), V_ASN1_SEQUENCE);
    std::string out(static_cast<size_t>(total), '\0');
    auto *p = reinterpret_cast<unsigned char *>(&out[0]);
    // ASN1_put_object writes tag and length and moves p past them, so the memcpy lands right after
    // the header.
    ASN1_put_object(&p, 1, static_cast<int>(content.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    std::memcpy(p, content.data(), content.size());
    return out;
}

// Adds the certificate to the provider layer's Root system store; CERT_STORE_ADD_REPLACE_EXISTING
// lets SetUp add the same roots before every test without the repeated add failing.
void add_to_root(X509 *cert)
{
    capi::StoreOwner store(CertOpenSystemStoreA(0, "Root"));
    // An ASSERT here returns only from this helper, not from the calling SetUp; gtest still marks
    // the test failed.
    ASSERT_NE(nullptr, store.store);
    const std::string der = der_x509(cert);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store.store, X509_ASN_ENCODING, bytes(der),
                                                 static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        << std::hex << GetLastError();
    store.reset();
}

// How one enhanced signature is assembled.
struct Build {
    // Must be set: build() signs with it, leaves it out of the other certificate values and gives
    // it no certificate reference.
    const Identity *signer = nullptr;
    const Identity *issuer = nullptr; // the signer's CA (asked about in OCSP requests)
    // Signs both the signature time stamp and the ES-C time stamp of the built signature.
    const Identity *tsa = nullptr;
    std::string tsa_ess_digest;    // "" signingCertificate, else signingCertificateV2 with it
    bool signer_in_values = true;  // the signer's certificate among the certificate values
    bool stamp_other_data = false; // the signature time stamp over other bytes
    bool esc_with_headers = true;  // ES-C input with the attributes' headers
    bool split_refs = false;       // CRL and OCSP references in two CrlOcspRef elements
    // The same CRLs go into the revocation values and, by identifier, into the revocation
    // references, so both agree as built.
    std::vector<X509_CRL *> crls;  // revocation values: CRLs
    // When false, the revocation values and references hold no OCSP response at all.
    bool ocsp_for_signer = true;   // revocation values: a response about the signer
    bool detached = false;         // the content outside the SignedData
};

class EnhVerify : public ::testing::Test
{
  protected:
    // Runs once for the whole suite. All identities share one key spec and stay in static pointers
    // that every test reads. The root and the CA head the signer's chain, and the two responders
    // and the CRL signer sit under the CA. The TSA has a root of its own, the stray root heads a
    // chain that SetUp never adds to the Root store, and self_signed_ has no issuer.
    static void SetUpTestSuite()
    {
        test_pki::init();
        const test_pki::KeySpec key{"gost2012_256", "A", {}};
        test_pki::CertSpec spec = test_pki::ca_spec("/CN=Enh Root");
        // Valid from two days back for ten years, so the checks at three days back in
        // ResponsesAndTokensAreCheckedAtTheGivenTime fall before this root's start.
        spec.validity = test_pki::Validity{-2 * 86400, 10 * 365 * 86400};
        root_ = new Identity(test_pki::make_identity(key, spec, nullptr));
        spec = test_pki::ca_spec("/CN=Enh CA");
        spec.serial = 2;
        spec.validity = test_pki::Validity{-86400, 5 * 365 * 86400};
        ca_ = new Identity(test_pki::make_identity(key, spec, root_));
        spec = test_pki::ocsp_spec("/CN=Enh OCSP");
        spec.serial = 3;
        // Only this responder gets noCheck; ocsp_plain_ below is made the same way without it, for
        // the "responder without noCheck" case.
        spec.extensions.emplace_back("noCheck", "ignored");
        ocsp_ = new Identity(test_pki::make_identity(key, spec, ca_));
        spec = test_pki::ocsp_spec("/CN=Enh OCSP without noCheck");
        spec.serial = 4;
        ocsp_plain_ = new Identity(test_pki::make_identity(key, spec, ca_));
        spec = test_pki::user_spec("/CN=Enh Signer");
        spec.serial = 10;
        spec.ocsp_url = "http://127.0.0.1:9/ocsp";
        signer_ = new Identity(test_pki::make_identity(key, spec, ca_));
        spec = test_pki::user_spec("/CN=Enh CRL Signer");
        spec.serial = 11;
        crl_signer_ = new Identity(test_pki::make_identity(key, spec, ca_));
        spec = test_pki::ca_spec("/CN=Enh TSA Root");
        spec.serial = 20;
        spec.validity = test_pki::Validity{-2 * 86400, 10 * 365 * 86400};
        tsa_root_ = new Identity(test_pki::make_identity(key, spec, nullptr));
        spec = test_pki::tsa_spec("/CN=Enh TSA");
        spec.serial = 21;
        tsa_ = new Identity(test_pki::make_identity(key, spec, tsa_root_));
        spec = test_pki::ca_spec("/CN=Enh Stray Root");
        spec.serial = 30;
        stray_root_ = new Identity(test_pki::make_identity(key, spec, nullptr));
        spec = test_pki::tsa_spec("/CN=Enh Stray TSA");
        spec.serial = 31;
        stray_tsa_ = new Identity(test_pki::make_identity(key, spec, stray_root_));
        spec = test_pki::user_spec("/CN=Enh Stray Signer");
        spec.serial = 32;
        spec.ocsp_url = "http://127.0.0.1:9/ocsp";
        stray_signer_ = new Identity(test_pki::make_identity(key, spec, stray_root_));
        spec = test_pki::user_spec("/CN=Enh Self Signed");
        spec.serial = 40;
        self_signed_ = new Identity(test_pki::make_identity(key, spec, nullptr));
        // An empty CRL of the root; standard() puts it among every signature's revocation values.
        root_crl_ = test_pki::make_crl(test_pki::CrlSpec{}, *root_).release();
        test_pki::CrlSpec listing;
        // The entry names serial 11, the serial given to crl_signer_ above, so ca_crl_ lists that
        // signer and no other.
        listing.revoked.push_back({11, 1, -7200});
        ca_crl_ = test_pki::make_crl(listing, *ca_).release();
    }

    // Checks that suite setup produced every identity and both CRLs, then adds only root_ and
    // tsa_root_ to the Root store. stray_root_ is left out, so any chain ending there reaches no
    // anchor.
    void SetUp() override
    {
        for (const Identity *id : {root_, ca_, ocsp_, ocsp_plain_, signer_, crl_signer_, tsa_root_, tsa_,
                                   stray_root_, stray_tsa_, stray_signer_, self_signed_}) {
            ASSERT_TRUE(*id);
        }
        ASSERT_NE(nullptr, root_crl_);
        ASSERT_NE(nullptr, ca_crl_);
        add_to_root(root_->cert.get());
        add_to_root(tsa_root_->cert.get());
        // mkdir's result is ignored, so a pab folder left by an earlier test is reused; pab_ hands
        // the folder to SsfVerify as a directory= setting.
        const std::string pab = ssf_test::home().file("pab");
        mkdir(pab.c_str(), 0700);
        pab_ = "directory=" + pab;
    }

    // The baseline every test starts from: the signer under the CA, the test TSA and the root's
    // empty CRL, with an OCSP response about the signer; each test then changes one Build field.
    static Build standard()
    {
        Build b;
        b.signer = signer_;
        b.issuer = ca_;
        b.tsa = tsa_;
        b.crls = {root_crl_};
        return b;
    }

    // A CAdES-BES signature of the toolkit by the identity.
    static kvt_ptr<PKCS7> sign_bes(const Identity &id, bool detached)
    {
        // Each call writes a new PKCS#12 file numbered by counter_, so two signatures in one test
        // never share a file.
        const std::string p12 = ssf_test::home().file("signer-" + std::to_string(counter_++) + ".p12");
        test_pki::P12Spec spec;
        spec.password = kPassword;
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        EXPECT_TRUE(test_pki::write_pkcs12(p12, id, {}, spec));
        // A null identifier from calc_sha1id becomes an empty string; the record list then pairs
        // the identifier with the file and its password.
        char *sha1 = calc_sha1id(id.cert.get());
        const std::string sha1id = sha1 != nullptr ? sha1 : "";
        OPENSSL_free(sha1);
        ssf_test::RecordList signers;
        signers.add(sha1id, "pkcs12=" + p12, kPassword);
        const std::string in = ssf_test::data_content_info(kDocument);
        unsigned char *data = nullptr;
        int32_t length = 0;
        // Each string goes with its character count: 9 for "CADES_BES" and 19 for
        // "GOST-R-34.11-12-256".
        const int32_t rc = SsfSign("CADES_BES", 9, "GOST-R-34.11-12-256", 19, 1, detached ? 1 : 0, bytes(in),
                                   len(in), signers.list(), &data, &length);
        EXPECT_EQ(0, rc);
        // take_output hands the toolkit's buffer over as a string; if it does not parse as PKCS#7
        // the returned pointer is empty, which build() reports.
        const std::string der = ssf_test::take_output(&data, &length);
        const unsigned char *p = bytes(der);
        return kvt_ptr<PKCS7>(d2i_PKCS7(nullptr, &p, len(der)));
    }

    // A token of the TSA over data (DER ContentInfo), or "".
    static std::string stamp(const Identity &tsa, const std::string &data, const std::string &ess_digest = "")
    {
        vtest::TsaConfig config;
        config.signer = &tsa;
        config.digests = {"md_gost12_256"};
        config.ess_cert_id_digest = ess_digest;
        // The test TSA answers a request over data with md_gost12_256 as its digest; an empty
        // ess_digest keeps the signingCertificate form in the token.
        const std::string reply = vtest::tsa_respond(config, vtest::ts_request(data));
        const unsigned char *p = bytes(reply);
        const kvt_ptr<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, len(reply)));
        // A reply that does not decode, or that carries no token, records a failure without
        // stopping the test and yields an empty string.
        if (!resp || TS_RESP_get_token(resp.get()) == nullptr) {
            ADD_FAILURE() << "no token";
            return "";
        }
        return der_of<PKCS7>(TS_RESP_get_token(resp.get()), i2d_PKCS7);
    }

    // A basic response of the responder about cert.
    static kvt_ptr<OCSP_BASICRESP> ocsp_about(const Identity &cert, const Identity &issuer,
                                              const Identity *responder = nullptr)
    {
        OCSP_REQUEST *raw = nullptr;
        // The request's CertID is hashed with md_gost12_256 and names cert as issued by issuer;
        // ocsp_ signs the answer unless another responder is given.
        EXPECT_EQ(1, add_ocsp_cert(issuer.cert.get(), &raw, cert.cert.get(), nullptr,
                                   EVP_get_digestbyname("md_gost12_256")));
        const kvt_ptr<OCSP_REQUEST> req(raw);
        vtest::OcspConfig config;
        config.issuer = &issuer;
        config.signer = responder != nullptr ? responder : ocsp_;
        const std::string reply =
            vtest::ocsp_respond(config, der_of<OCSP_REQUEST>(req.get(), i2d_OCSP_REQUEST));
        const unsigned char *p = bytes(reply);
        const kvt_ptr<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, len(reply)));
        // get1 returns a reference the caller owns, so the basic response outlives resp; a reply
        // that does not decode gives an empty pointer.
        return kvt_ptr<OCSP_BASICRESP>(resp ? OCSP_response_get1_basic(resp.get()) : nullptr);
    }

    // Appends der as the SEQUENCE-typed value of a new unsigned attribute after all existing ones;
    // on failure the ASSERT returns from this helper only.
    static void add(PKCS7_SIGNER_INFO *si, int nid, const std::string &der)
    {
        ASSERT_EQ(1, SSF_PKCS7_add_attribute(bytes(der), der.size(), nid, V_ASN1_SEQUENCE, si));
    }

    // Replaces the value of the unsigned attribute, keeping its place.
    static void replace(PKCS7_SIGNER_INFO *si, int nid, const std::string &der)
    {
        // Deleting and then inserting at the same index leaves every other attribute where build()
        // put it, so only this one value differs from the built signature.
        const int at = X509at_get_attr_by_NID(si->unauth_attr, nid, -1);
        ASSERT_GE(at, 0);
        X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_delete(si->unauth_attr, at));
        // ASN1_STRING_set copies der; release() then hands the string over to
        // X509_ATTRIBUTE_create, so it is not freed here.
        kvt_ptr<ASN1_STRING> value(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
        ASN1_STRING_set(value.get(), der.data(), len(der));
        X509_ATTRIBUTE *attr = X509_ATTRIBUTE_create(nid, V_ASN1_SEQUENCE, value.release());
        ASSERT_NE(nullptr, attr);
        sk_X509_ATTRIBUTE_insert(si->unauth_attr, attr, at);
    }

    static void remove(PKCS7_SIGNER_INFO *si, int nid)
    {
        // Drops the first unsigned attribute of that type; a missing attribute fails the ASSERT.
        const int at = X509at_get_attr_by_NID(si->unauth_attr, nid, -1);
        ASSERT_GE(at, 0);
        X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_delete(si->unauth_attr, at));
    }

    // Encodes a RevocationValues from the given CRLs and basic responses. The CRLs get an extra
    // reference and the responses are duplicated because freeing values frees what its stacks
    // hold, while the callers keep their own objects.
    static std::string values_der(const std::vector<X509_CRL *> &crls,
                                  const std::vector<OCSP_BASICRESP *> &responses)
    {
        const kvt_ptr<REVOCATION_VALUES> values(new_revocation_values());
        for (X509_CRL *crl : crls) {
            X509_CRL_up_ref(crl);
            sk_X509_CRL_push(values->crlVals, crl);
        }
        for (OCSP_BASICRESP *bs : responses) {
            sk_OCSP_BASICRESP_push(values->ocspVals, static_cast<OCSP_BASICRESP *>(
                                                         ASN1_item_dup(ASN1_ITEM_rptr(OCSP_BASICRESP), bs)));
        }
        return der_of<REVOCATION_VALUES>(values.get(), i2d_REVOCATION_VALUES);
    }

    // Encodes CompleteRevocationRefs naming each CRL and response by an md_gost12_256 identifier.
    // A fresh object already has one CrlOcspRef element, which gets both lists unless split is
    // set.
    static std::string refs_der(const std::vector<X509_CRL *> &crls,
                                const std::vector<OCSP_BASICRESP *> &responses, bool split)
    {
        const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
        const kvt_ptr<COMPLETE_REVOCATION_REFS> refs(new_complete_revocation_refs());
        CRL_OCSP_REF *first = sk_CRL_OCSP_REF_value(refs.get(), 0);
        CRL_OCSP_REF *second = first;
        if (split) {
            // With split, the element of a second fresh object is moved into refs, so CRL
            // identifiers go to the first element and OCSP identifiers to the second, and other is
            // freed empty. For example, refs_der({root_crl_}, {}, true) gives two elements, the
            // second with no OCSP identifiers.
            const kvt_ptr<COMPLETE_REVOCATION_REFS> other(new_complete_revocation_refs());
            second = sk_CRL_OCSP_REF_shift(other.get());
            sk_CRL_OCSP_REF_push(refs.get(), second);
        }
        for (X509_CRL *crl : crls) {
            sk_CRL_VALIDATED_ID_push(first->crlids->crls, make_crl_id(md, crl));
        }
        for (OCSP_BASICRESP *bs : responses) {
            sk_OCSP_RESPONSES_ID_push(second->ocspids->OcspRespIds, make_ocsp_id(md, bs));
        }
        return der_of<COMPLETE_REVOCATION_REFS>(refs.get(), i2d_COMPLETE_REVOCATION_REFS);
    }

    // A CAdES-X Long Type 1 signature as the builder lays it out: .14, .24, .22, .23, .21, .25.
    static kvt_ptr<PKCS7> build(const Build &b)
    {
        // The signature must exist before any attribute is added; a missing one is reported and
        // the empty pointer is returned, which every caller asserts on.
        kvt_ptr<PKCS7> p7 = sign_bes(*b.signer, b.detached);
        if (!p7) {
            ADD_FAILURE() << "no CAdES-BES signature";
            return p7;
        }
        PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        // The raw signatureValue octets of the SignerInfo, the bytes the signature time stamp is
        // made over.
        const std::string value(reinterpret_cast<const char *>(ASN1_STRING_get0_data(si->enc_digest)),
                                static_cast<size_t>(ASN1_STRING_length(si->enc_digest)));
        // With stamp_other_data the token covers the value plus "other", so its imprint no longer
        // matches the signature.
        add(si, NID_id_smime_aa_timeStampToken,
            stamp(*b.tsa, b.stamp_other_data ? value + "other" : value, b.tsa_ess_digest));

        // response keeps the basic response alive until values_der has duplicated it and refs_der
        // has hashed it; responses only borrows the pointer.
        kvt_ptr<OCSP_BASICRESP> response;
        std::vector<OCSP_BASICRESP *> responses;
        if (b.ocsp_for_signer) {
            response = ocsp_about(*b.signer, *b.issuer);
            EXPECT_TRUE(response);
            responses.push_back(response.get());
        }
        // Values and references come from the same CRLs and responses, so they agree unless a test
        // later replaces one of them.
        add(si, NID_id_smime_aa_ets_revocationValues, values_der(b.crls, responses));
        add(si, NID_id_smime_aa_ets_RevocationRefs, refs_der(b.crls, responses, b.split_refs));

        std::vector<X509 *> values;
        if (b.signer_in_values) {
            values.push_back(b.signer->cert.get());
        }
        // Certificate values: the signer first when wanted, then the issuer, root_, ocsp_, the TSA
        // and tsa_root_, with stray_root_ added after them, each once and never the signer again.
        // stray_root_ is present in every build, so a stored certificate alone does not make a
        // chain trusted. For the self-signed signer the issuer equals the signer and is skipped.
        const std::vector<const Identity *> others = {b.issuer, root_, ocsp_, b.tsa, tsa_root_, stray_root_};
        for (const Identity *id : others) {
            if (id != nullptr && id != b.signer &&
                std::find(values.begin(), values.end(), id->cert.get()) == values.end()) {
                values.push_back(id->cert.get());
            }
        }
        std::string certs;
        std::string refs;
        const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
        for (X509 *c : values) {
            certs += der_x509(c);
            // CertificateRefs name every stored certificate except the signer's, in the same order
            // as the values.
            if (c != b.signer->cert.get()) {
                const kvt_ptr<OTHERCERTID> id(OTHERCERTID_create(c, md));
                refs += der_of<OTHERCERTID>(id.get(), i2d_OTHERCERTID);
            }
        }
        // Both attributes hold their concatenated DER elements wrapped in a single SEQUENCE.
        add(si, NID_id_smime_aa_ets_certValues, sequence_of(certs));
        add(si, NID_id_smime_aa_ets_CertificateRefs, sequence_of(refs));
        // The ES-C stamp comes last because its input is read from the attributes added above it.
        restamp_esc(si, *b.tsa, b.esc_with_headers);
        return p7;
    }

    // Puts (or replaces) the ES-C time stamp over the input with or without headers.
    static void restamp_esc(PKCS7_SIGNER_INFO *si, const Identity &tsa, bool with_headers)
    {
        size_t n = 0;
        // The input buffer comes back from get_esc_timestamp_tbs and is released with free(); a
        // null buffer fails the test before any stamp is made.
        unsigned char *input = get_esc_timestamp_tbs(si, &n, with_headers ? 1 : 0);
        ASSERT_NE(nullptr, input);
        const std::string token = stamp(tsa, std::string(reinterpret_cast<char *>(input), n));
        std::free(input);
        // An existing ES-C stamp is replaced in place, so this helper can also put a new stamp
        // over attributes that have changed.
        if (X509at_get_attr_by_NID(si->unauth_attr, NID_id_smime_aa_ets_escTimeStamp, -1) >= 0) {
            replace(si, NID_id_smime_aa_ets_escTimeStamp, token);
        } else {
            add(si, NID_id_smime_aa_ets_escTimeStamp, token);
        }
    }

    // What verify() reads back from one SsfVerify call: the call's return code, the first record's
    // result code and profile text, and how many records came back.
    struct Outcome {
        int32_t rc = -1;
        uint32_t result = 0;
        std::string time_text;
        size_t records = 0;
    };

    // Not static because it needs pab_. The content ContentInfo is passed only when with_content
    // is set, for detached signatures. The output data is taken and dropped. Only the first
    // record's result and profile text are kept while every record is counted, and the list is
    // freed with the toolkit's own function.
    Outcome verify(PKCS7 *p7, const char *format = "CADES_XLT1", bool with_content = false)
    {
        const std::string der = der_of<PKCS7>(p7, i2d_PKCS7);
        const std::string content = ssf_test::data_content_info(kDocument);
        Outcome o;
        SigRcpSsfInfoList results = nullptr;
        unsigned char *data = nullptr;
        int32_t length = 0;
        o.rc = SsfVerify(format, static_cast<int32_t>(std::strlen(format)), 1, bytes(der), len(der),
                         with_content ? bytes(content) : nullptr, with_content ? len(content) : 0,
                         pab_.data(), len(pab_), nullptr, 0, &results, &data, &length);
        ssf_test::take_output(&data, &length);
        for (SigRcpSsfInfoList item = results; item != nullptr; item = item->next) {
            ++o.records;
            if (item == results && item->ptrSigRcp != nullptr) {
                o.result = item->ptrSigRcp->uResult;
                o.time_text = item->ptrSigRcp->strSigRcpProfile;
            }
        }
        SsfDELSigRcpSsfInfoList(&results);
        return o;
    }

    // Returns index 0 without a bounds check; build() signs with a single signer record.
    static PKCS7_SIGNER_INFO *first_si(PKCS7 *p7)
    {
        return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    }

    // Identities and CRLs made once in SetUpTestSuite and shared by every test of the fixture and
    // by its subclass.
    static inline Identity *root_ = nullptr;
    static inline Identity *ca_ = nullptr;
    static inline Identity *ocsp_ = nullptr;
    static inline Identity *ocsp_plain_ = nullptr;
    static inline Identity *signer_ = nullptr;
    static inline Identity *crl_signer_ = nullptr;
    static inline Identity *tsa_root_ = nullptr;
    static inline Identity *tsa_ = nullptr;
    static inline Identity *stray_root_ = nullptr;
    static inline Identity *stray_tsa_ = nullptr;
    static inline Identity *stray_signer_ = nullptr;
    static inline Identity *self_signed_ = nullptr;
    static inline X509_CRL *root_crl_ = nullptr;
    static inline X509_CRL *ca_crl_ = nullptr;
    // Numbers the PKCS#12 files of sign_bes across the whole suite, not per test.
    static inline int counter_ = 0;
    // Set in SetUp for each test and passed to SsfVerify on every verify() call.
    std::string pab_;
};

// Makes the protected stamp() reachable from add_archive_stamp, which is a free function.
struct EnhVerifyAccess : EnhVerify {
    using EnhVerify::stamp;
};

// The genTime of the token in the attribute, as the result profile prints it.
std::string time_stamp_line(PKCS7_SIGNER_INFO *si)
{
    // Precondition: si carries a timeStampToken attribute that decodes; neither step is checked
    // here.
    const ASN1_TYPE *value = PKCS7_get_attribute(si, NID_id_smime_aa_timeStampToken);
    const unsigned char *p = ASN1_STRING_get0_data(value->value.sequence);
    const kvt_ptr<PKCS7> token(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(value->value.sequence)));
    const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token.get()));
    const ASN1_GENERALIZEDTIME *t = TS_TST_INFO_get_time(tst.get());
    struct tm tm {
    };
    // genTime is read as UTC into tm and turned into seconds with timegm, then printed in local
    // time. asctime_r ends its text with a newline, so the UTCTime part starts on a line of its
    // own.
    ASN1_TIME_to_tm(t, &tm);
    const time_t when = timegm(&tm);
    struct tm local {
    };
    localtime_r(&when, &local);
    // asctime_r writes a fixed 26-byte form, so 64 bytes leaves room.
    char text[64];
    asctime_r(&local, text);
    return std::string("TimeStampTime= ") + text + " (UTCTime: " +
           std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)),
                       static_cast<size_t>(ASN1_STRING_length(t))) +
           ")";
}

TEST_F(EnhVerify, WholeSignatureVerifiesWithItsTimeStampTimeInTheProfile)
{
    const kvt_ptr<PKCS7> p7 = build(standard());
    ASSERT_TRUE(p7);
    PKCS7_SIGNER_INFO *si = first_si(p7.get());
    // A full build counts as enhanced for both values of the second argument.
    EXPECT_EQ(1, is_enhanced_signature(si, 0));
    EXPECT_EQ(1, is_enhanced_signature(si, 1));
    // The same bytes must pass under the specific format and under both PKCS7 formats.
    for (const char *format : {"CADES_XLT1", "PKCS7_CADES", "PKCS7_ANY"}) {
        const Outcome o = verify(p7.get(), format);
        EXPECT_EQ(0, o.rc) << format;
        EXPECT_EQ(0u, o.result) << format;
        ASSERT_EQ(1u, o.records);
        // The signing-time text, a line break, then exactly the time-stamp line.
        const size_t at = o.time_text.find("\nTimeStampTime= ");
        ASSERT_NE(std::string::npos, at) << o.time_text;
        // Everything after that line break must equal the rebuilt line, so nothing may follow the
        // time-stamp line in the profile.
        EXPECT_EQ(time_stamp_line(si), o.time_text.substr(at + 1)) << format;
    }
}

TEST_F(EnhVerify, DetachedSignatureVerifiesWithItsContent)
{
    Build b = standard();
    b.detached = true;
    const kvt_ptr<PKCS7> p7 = build(b);
    ASSERT_TRUE(p7);
    // PKCS7_get_detached returns 1 when the SignedData holds no content of its own.
    ASSERT_EQ(1, PKCS7_get_detached(p7.get()));
    EXPECT_EQ(0u, verify(p7.get(), "CADES_XLT1", true).result);
    // Without the content the call itself returns 3, rather than a result code in the record.
    EXPECT_EQ(3, verify(p7.get(), "CADES_XLT1", false).rc);
}

TEST_F(EnhVerify, OneThingWrongAtATime)
{
    // One change to standard(): a name for messages, the expected result code, the format passed
    // to SsfVerify, and the edit applied to the Build.
    struct Row {
        const char *what;
        uint32_t expected;
        const char *format;
        void (*change)(Build &b);
    };
    const Row rows[] = {
        {".14 over other data", 118, "CADES_XLT1", [](Build &b) { b.stamp_other_data = true; }},
        {"signer not in .23", 26, "CADES_XLT1", [](Build &b) { b.signer_in_values = false; }},
        {"signer not in .23, certificate in the message", 117, "PKCS7_ANY",
         [](Build &b) { b.signer_in_values = false; }},
        {"signer's root not in Root", 120, "CADES_XLT1",
         [](Build &b) {
             // The stray signer's chain ends at stray_root_, which SetUp never puts into the Root
             // store.
             b.signer = stray_signer_;
             b.issuer = stray_root_;
         }},
        {"TSA root not in Root", 115, "CADES_XLT1", [](Build &b) { b.tsa = stray_tsa_; }},
        {"stored CRL lists the signer", 107, "CADES_XLT1",
         [](Build &b) {
             // crl_signer_ has serial 11, which ca_crl_ lists; with no OCSP response, the stored
             // CRLs alone decide its status.
             b.signer = crl_signer_;
             b.crls = {root_crl_, ca_crl_};
             b.ocsp_for_signer = false;
         }},
        {"no revocation value for the signer", 107, "CADES_XLT1",
         [](Build &b) { b.ocsp_for_signer = false; }},
        {"token with signingCertificateV2 (SHA-256) only", 0, "CADES_XLT1",
         [](Build &b) { b.tsa_ess_digest = "sha256"; }},
        {"token with signingCertificateV2 (GOST R 34.11-2012) only", 0, "CADES_XLT1",
         [](Build &b) { b.tsa_ess_digest = "md_gost12_256"; }},
        {"two CrlOcspRef, ES-C without headers", 0, "CADES_XLT1",
         [](Build &b) {
             // Two forms the verifier must accept: references split over two CrlOcspRef elements,
             // and an ES-C stamp over input without the attribute headers.
             b.split_refs = true;
             b.esc_with_headers = false;
         }},
    };
    for (const Row &row : rows) {
        Build b = standard();
        // Each row starts from a fresh standard() Build, so no change carries into the next row.
        row.change(b);
        const kvt_ptr<PKCS7> p7 = build(b);
        ASSERT_TRUE(p7) << row.what;
        const Outcome o = verify(p7.get(), row.format);
        EXPECT_EQ(row.expected, o.result) << row.what;
        // The call's own return is expected to be 5 for every failing row and 0 for every passing
        // one.
        EXPECT_EQ(row.expected == 0 ? 0 : 5, o.rc) << row.what;
    }
}

TEST_F(EnhVerify, ChangesAfterTheSignatureWasComplete)
{
    {
        SCOPED_TRACE("a byte of the signature value");
        const kvt_ptr<PKCS7> p7 = build(standard());
        ASN1_STRING *value = first_si(p7.get())->enc_digest;
        // Flips the lowest bit of the sixth byte of the signature value after the whole signature
        // is built; nothing is stamped again.
        const_cast<unsigned char *>(ASN1_STRING_get0_data(value))[5] ^= 0x01;
        EXPECT_EQ(27u, verify(p7.get()).result);
    }
    {
        SCOPED_TRACE(".22 edited after the ES-C time stamp");
        const kvt_ptr<PKCS7> p7 = build(standard());
        // The new references list root_crl_ twice and no OCSP response, so they are no longer the
        // bytes the ES-C stamp covered; 123 is the code the escTimeStamp rows elsewhere in this
        // file get too.
        replace(first_si(p7.get()), NID_id_smime_aa_ets_RevocationRefs,
                refs_der({root_crl_, root_crl_}, {}, false));
        EXPECT_EQ(123u, verify(p7.get()).result);
    }
    {
        SCOPED_TRACE(".24 swapped for another good response");
        const kvt_ptr<PKCS7> p7 = build(standard());
        // A second response about the same certificate, placed in the values while the references
        // still identify the first response; 119 is also what ReferencesAgainstValues gets for a
        // reference without its value.
        const kvt_ptr<OCSP_BASICRESP> other = ocsp_about(*signer_, *ca_);
        ASSERT_TRUE(other);
        replace(first_si(p7.get()), NID_id_smime_aa_ets_revocationValues,
                values_der({root_crl_}, {other.get()}));
        EXPECT_EQ(119u, verify(p7.get()).result);
    }
    {
        SCOPED_TRACE("response produced before the time stamp");
        // Made before the signature, so its production time lies before the signature time stamp's
        // genTime; in OcspFreshness a response produced before the stamp is not good.
        const kvt_ptr<OCSP_BASICRESP> early = ocsp_about(*signer_, *ca_);
        ASSERT_TRUE(early);
        sleep(1); // the time stamp's second must come after the response's
        const kvt_ptr<PKCS7> p7 = build(standard());
        replace(first_si(p7.get()), NID_id_smime_aa_ets_revocationValues,
                values_der({root_crl_}, {early.get()}));
        EXPECT_EQ(110u, verify(p7.get()).result);
    }
    {
        SCOPED_TRACE("responder without noCheck");
        const kvt_ptr<PKCS7> p7 = build(standard());
        // The same request is answered by ocsp_plain_, whose certificate lacks noCheck.
        const kvt_ptr<OCSP_BASICRESP> other = ocsp_about(*signer_, *ca_, ocsp_plain_);
        ASSERT_TRUE(other);
        replace(first_si(p7.get()), NID_id_smime_aa_ets_revocationValues,
                values_der({root_crl_}, {other.get()}));
        EXPECT_EQ(105u, verify(p7.get()).result);
    }
    {
        SCOPED_TRACE("undecodable .25");
        const kvt_ptr<PKCS7> p7 = build(standard());
        // The wrapped bytes are not a token, so the ES-C attribute's value cannot be read as one.
        replace(first_si(p7.get()), NID_id_smime_aa_ets_escTimeStamp,
                sequence_of(std::string("\x02\x01\x05", 3)));
        EXPECT_EQ(123u, verify(p7.get()).result);
    }
    {
        SCOPED_TRACE("undecodable .14");
        const kvt_ptr<PKCS7> p7 = build(standard());
        replace(first_si(p7.get()), NID_id_smime_aa_timeStampToken,
                sequence_of(std::string("\x02\x01\x05", 3)));
        EXPECT_EQ(118u, verify(p7.get()).result);
    }
    {
        SCOPED_TRACE("undecodable .48");
        const kvt_ptr<PKCS7> p7 = build(standard());
        // No archive stamp exists yet, so this adds one whose value does not decode.
        add(first_si(p7.get()), ssf_nid_archive_timestamp_v2(), sequence_of(std::string("\x02\x01\x05", 3)));
        EXPECT_EQ(125u, verify(p7.get()).result);
    }
    {
        SCOPED_TRACE("undecodable .24");
        const kvt_ptr<PKCS7> p7 = build(standard());
        replace(first_si(p7.get()), NID_id_smime_aa_ets_revocationValues,
                sequence_of(std::string("\x02\x01\x05", 3)));
        EXPECT_EQ(116u, verify(p7.get()).result);
    }
}

TEST_F(EnhVerify, WithoutTheEnhancedAttributesThePlainRoadDecides)
{
    Build b = standard();
    // Self-signed signer with no OCSP response. Because the issuer equals the signer, build()
    // skips it, and the certificate values hold the signer once followed by the others.
    b.signer = self_signed_;
    b.issuer = self_signed_;
    b.ocsp_for_signer = false;
    const kvt_ptr<PKCS7> p7 = build(b);
    ASSERT_TRUE(p7);
    PKCS7_SIGNER_INFO *si = first_si(p7.get());
    // Dropping the ES-C stamp and both kinds of references leaves the signature stamp, the
    // revocation values and the certificate values; is_enhanced_signature(si, 0) then returns 0.
    remove(si, NID_id_smime_aa_ets_escTimeStamp);
    remove(si, NID_id_smime_aa_ets_RevocationRefs);
    remove(si, NID_id_smime_aa_ets_CertificateRefs);
    EXPECT_EQ(0, is_enhanced_signature(si, 0));
    // Signature and signing certificate are fine, but nothing makes the self-signed signer trusted.
    const Outcome o = verify(p7.get());
    EXPECT_EQ(22u, o.result);
    // 22 with no TimeStampTime line shows that the verification took the plain path and added no
    // time-stamp line.
    EXPECT_EQ(std::string::npos, o.time_text.find("TimeStampTime"));
}

TEST_F(EnhVerify, ReferencesAgainstValues)
{
    const kvt_ptr<PKCS7> p7 = build(standard());
    PKCS7_SIGNER_INFO *si = first_si(p7.get());
    // One SsfCall serves each of the checks below in turn.
    SsfCall call;
    // The built references and values agree, so the check returns 0.
    EXPECT_EQ(0, check_rev_and_cert_refs_and_vals(call, si));
    // References that do not decode cannot be shown to have their values.
    replace(si, NID_id_smime_aa_ets_RevocationRefs, sequence_of(std::string("\x02\x01\x05", 3)));
    EXPECT_EQ(119, check_rev_and_cert_refs_and_vals(call, si));
    // Two CrlOcspRef elements are read whole: a reference in the second one must have its value.
    replace(si, NID_id_smime_aa_ets_RevocationRefs, refs_der({root_crl_}, {}, true));
    EXPECT_EQ(0, check_rev_and_cert_refs_and_vals(call, si));
    // ca_crl_ is named in the references but only root_crl_ is among the revocation values, so the
    // check returns 119.
    replace(si, NID_id_smime_aa_ets_RevocationRefs, refs_der({root_crl_, ca_crl_}, {}, true));
    EXPECT_EQ(119, check_rev_and_cert_refs_and_vals(call, si));
    // A certificate reference without its value.
    replace(si, NID_id_smime_aa_ets_RevocationRefs, refs_der({root_crl_}, {}, false));
    // self_signed_ is not among the certificate values build() stored, so this reference has no
    // value.
    const kvt_ptr<OTHERCERTID> stray(
        OTHERCERTID_create(self_signed_->cert.get(), EVP_get_digestbyname("md_gost12_256")));
    replace(si, NID_id_smime_aa_ets_CertificateRefs,
            sequence_of(der_of<OTHERCERTID>(stray.get(), i2d_OTHERCERTID)));
    EXPECT_EQ(119, check_rev_and_cert_refs_and_vals(call, si));
}

// Adds an archive time stamp over the archive input of the first SignerInfo as it is now.
void add_archive_stamp(PKCS7 *p7, const Identity &tsa, const std::string &extra = "",
                       const std::string *content = nullptr)
{
    // Reads the archive input of the signature as it stands, including every archive stamp added
    // before this call.
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    size_t n = 0;
    unsigned char *input = nullptr;
    const kvt_ptr<BIO> bio(content != nullptr ? BIO_new_mem_buf(content->data(), len(*content)) : nullptr);
    // Returns 0 and a buffer released with free(); the content reaches the input through a memory
    // BIO only for a detached signature, otherwise bio stays null.
    ASSERT_EQ(0, get_arch_timestamp_tbs(p7, &n, &input, bio.get(), si));
    // The extra bytes make the token cover something other than the archive input, as the "other
    // bytes" case needs.
    const std::string data = std::string(reinterpret_cast<char *>(input), n) + extra;
    std::free(input);
    const std::string token = EnhVerifyAccess::stamp(tsa, data);
    // Added after all existing attributes, so the next call's input already includes this stamp.
    ASSERT_EQ(1, SSF_PKCS7_add_attribute(bytes(token), token.size(), ssf_nid_archive_timestamp_v2(),
                                         V_ASN1_SEQUENCE, si));
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Resumes the search one character past each hit, so overlapping occurrences are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(EnhVerify, ArchiveTimeStampsNewestFirst)
{
    {
        SCOPED_TRACE("one archive time stamp");
        const kvt_ptr<PKCS7> p7 = build(standard());
        add_archive_stamp(p7.get(), *tsa_);
        const Outcome o = verify(p7.get());
        EXPECT_EQ(0u, o.result);
        EXPECT_EQ(1u, count_of(o.time_text, "\nArchiveTimeStampTime= ")) << o.time_text;
    }
    {
        SCOPED_TRACE("three archive time stamps, each over the ones before");
        const kvt_ptr<PKCS7> p7 = build(standard());
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                sleep(1); // each stamp needs a genTime of its own second
            }
            add_archive_stamp(p7.get(), *tsa_);
        }
        // get_arch_timestamps must find three tokens, and the profile must list three
        // ArchiveTimeStampTime lines.
        const kvt_ptr<STACK_OF(PKCS7)> stamps(get_arch_timestamps(first_si(p7.get())));
        ASSERT_EQ(3, sk_PKCS7_num(stamps.get()));
        const Outcome o = verify(p7.get());
        EXPECT_EQ(0u, o.result);
        EXPECT_EQ(3u, count_of(o.time_text, "\nArchiveTimeStampTime= ")) << o.time_text;
    }
    {
        SCOPED_TRACE("detached content in the archive input");
        Build b = standard();
        b.detached = true;
        const kvt_ptr<PKCS7> p7 = build(b);
        // The detached content is fed into the archive input here and passed to verify() again
        // below.
        add_archive_stamp(p7.get(), *tsa_, "", &kDocument);
        EXPECT_EQ(0u, verify(p7.get(), "CADES_XLT1", true).result);
    }
    {
        SCOPED_TRACE("an archive time stamp over other bytes");
        const kvt_ptr<PKCS7> p7 = build(standard());
        // "other" appended to the input makes the token's imprint miss the real archive input; 125
        // is expected.
        add_archive_stamp(p7.get(), *tsa_, "other");
        EXPECT_EQ(125u, verify(p7.get()).result);
    }
}

// An enhanced signature's content-type attribute must name its eContentType too: a detached one
// whose eContentType was changed afterwards fails with 27.
TEST_F(EnhVerify, ContentTypeAttributeNamesTheContent)
{
    Build b = standard();
    b.detached = true;
    const kvt_ptr<PKCS7> p7 = build(b);
    ASSERT_TRUE(p7);
    EXPECT_EQ(0u, verify(p7.get(), "CADES_XLT1", true).result);
    for (const char *oid : {"1.2.840.113549.1.7.3", "1.2.643.2.2.99.1"}) {
        SCOPED_TRACE(oid);
        // Changes only the eContentType of the encapsulated content and leaves the signed
        // content-type attribute as it was; the second OID is tried on the signature the first
        // already changed.
        PKCS7 *inner = p7->d.sign->contents;
        ASN1_OBJECT_free(inner->type);
        // The old object is freed first; OBJ_txt2obj with 1 accepts only the dotted form.
        inner->type = OBJ_txt2obj(oid, 1);
        EXPECT_EQ(27u, verify(p7.get(), "CADES_XLT1", true).result);
    }
}

// The time stamps' SignerInfos are held to the rule of the signers': a signatureAlgorithm that
// does not fit the TSA's key fails the time stamp with its own code.
TEST_F(EnhVerify, TimeStampSignatureAlgorithmFitsTheTsaKey)
{
    // Each row sets the signatureAlgorithm of one token's first SignerInfo to the given OID and
    // expects that result code.
    const struct {
        const char *what;
        int nid;
        const char *oid;
        uint32_t code;
    } rows[] = {
        {".14 with its key's identifier", NID_id_smime_aa_timeStampToken, "1.2.643.7.1.1.1.1", 0},
        {".14 with an unknown identifier", NID_id_smime_aa_timeStampToken, "1.2.643.2.2.99.3", 118},
        {".25 with its key's identifier and digest", NID_id_smime_aa_ets_escTimeStamp, "1.2.643.7.1.1.3.2",
         0},
        {".25 with an unknown identifier", NID_id_smime_aa_ets_escTimeStamp, "1.2.643.2.2.99.3", 123},
        {".25 with rsaEncryption", NID_id_smime_aa_ets_escTimeStamp, "1.2.840.113549.1.1.1", 123},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const kvt_ptr<PKCS7> p7 = build(standard());
        ASSERT_TRUE(p7);
        PKCS7_SIGNER_INFO *si = first_si(p7.get());
        const ASN1_TYPE *value = PKCS7_get_attribute(si, row.nid);
        ASSERT_NE(nullptr, value);
        const unsigned char *p = ASN1_STRING_get0_data(value->value.sequence);
        const kvt_ptr<PKCS7> token(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(value->value.sequence)));
        ASSERT_TRUE(token);
        // signatureAlgorithm lies outside the signed attributes, so the token can be re-encoded
        // with another OID without signing it again; the parameter is set to NULL.
        X509_ALGOR_set0(first_si(token.get())->digest_enc_alg, OBJ_txt2obj(row.oid, 1), V_ASN1_NULL, nullptr);
        // The re-encoded token replaces its attribute in place; rows with escTimeStamp change the
        // ES-C stamp, and the others change the signature stamp.
        replace(si, row.nid, der_of<PKCS7>(token.get(), i2d_PKCS7));
        EXPECT_EQ(row.code, verify(p7.get()).result);
    }
}

// Evidence attributes hold one value each: a second value (here a changed copy of the first, which
// sorts after it) would go unchecked, so it is refused with the attribute's own code.
TEST_F(EnhVerify, EvidenceAttributesHoldOneValue)
{
    const struct {
        const char *what;
        int nid;
        uint32_t code;
    } rows[] = {
        {"timeStampToken", NID_id_smime_aa_timeStampToken, 118},
        {"revocationValues", NID_id_smime_aa_ets_revocationValues, 119},
        {"escTimeStamp", NID_id_smime_aa_ets_escTimeStamp, 123},
        {"certValues", NID_id_smime_aa_ets_certValues, 116},
        {"archiveTimeStamp", ssf_nid_archive_timestamp_v2(), 125},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const kvt_ptr<PKCS7> p7 = build(standard());
        ASSERT_TRUE(p7);
        // The archive row needs an archive stamp to exist before its attribute can get a second
        // value.
        if (row.nid == ssf_nid_archive_timestamp_v2()) {
            add_archive_stamp(p7.get(), *tsa_);
        }
        // The untouched signature passes first, so the later failure comes from the second value
        // alone.
        EXPECT_EQ(0u, verify(p7.get()).result);
        PKCS7_SIGNER_INFO *si = first_si(p7.get());
        X509_ATTRIBUTE *attr =
            X509at_get_attr(si->unauth_attr, X509at_get_attr_by_NID(si->unauth_attr, row.nid, -1));
        ASSERT_NE(nullptr, attr);
        const ASN1_TYPE *first = X509_ATTRIBUTE_get0_type(attr, 0);
        ASSERT_EQ(V_ASN1_SEQUENCE, first->type);
        std::string copy(reinterpret_cast<const char *>(ASN1_STRING_get0_data(first->value.sequence)),
                         static_cast<size_t>(ASN1_STRING_length(first->value.sequence)));
        // Increments the last byte that is not 0xFF and leaves trailing 0xFF bytes as they were: a
        // copy ending 0x12 0xFF ends 0x13 0xFF.
        size_t at = copy.size() - 1;
        while (static_cast<unsigned char>(copy[at]) == 0xFF) {
            --at;
        }
        copy[at] = static_cast<char>(copy[at] + 1);
        // X509_ATTRIBUTE_set1_data adds the copy as one more value of the same attribute, which
        // the count of 2 confirms.
        ASSERT_EQ(1, X509_ATTRIBUTE_set1_data(attr, V_ASN1_SEQUENCE, copy.data(), len(copy)));
        ASSERT_EQ(2, X509_ATTRIBUTE_count(attr));
        EXPECT_EQ(row.code, verify(p7.get()).result);
    }
}

// An archive time stamp repeated unchanged is one stamp: it is listed once in the result profile.
TEST_F(EnhVerify, RepeatedArchiveTimeStampIsListedOnce)
{
    const kvt_ptr<PKCS7> p7 = build(standard());
    ASSERT_TRUE(p7);
    add_archive_stamp(p7.get(), *tsa_);
    PKCS7_SIGNER_INFO *si = first_si(p7.get());
    const int at = X509at_get_attr_by_NID(si->unauth_attr, ssf_nid_archive_timestamp_v2(), -1);
    ASSERT_GE(at, 0);
    // A duplicate of the whole archive attribute is pushed at the end, right after the original,
    // which add_archive_stamp had also appended.
    ASSERT_GT(
        sk_X509_ATTRIBUTE_push(si->unauth_attr, X509_ATTRIBUTE_dup(X509at_get_attr(si->unauth_attr, at))), 0);
    const Outcome o = verify(p7.get());
    EXPECT_EQ(0u, o.result);
    EXPECT_EQ(1u, count_of(o.time_text, "\nArchiveTimeStampTime= ")) << o.time_text;
}

TEST_F(EnhVerify, ResponsesAndTokensAreCheckedAtTheGivenTime)
{
    // The checks below need root_ and tsa_root_ to be among the anchors this store holds.
    const kvt_ptr<X509_STORE> anchors(ssf_root_store());
    ASSERT_TRUE(anchors);
    // -3 days gives a time three days back, before the roots' start two days back; now is the
    // current second.
    const kvt_ptr<ASN1_GENERALIZEDTIME> before(ASN1_GENERALIZEDTIME_adj(nullptr, std::time(nullptr), -3, 0));
    const kvt_ptr<ASN1_GENERALIZEDTIME> now(ASN1_GENERALIZEDTIME_adj(nullptr, std::time(nullptr), 0, 0));

    const kvt_ptr<OCSP_BASICRESP> bs = ocsp_about(*signer_, *ca_);
    ASSERT_TRUE(bs);
    // The stack frees what it holds, so the CA gets its own reference before the push.
    kvt_ptr<STACK_OF(X509)> helpers(sk_X509_new_null());
    X509_up_ref(ca_->cert.get());
    sk_X509_push(helpers.get(), ca_->cert.get());
    EXPECT_GT(SSF_OCSP_basic_verify(now.get(), bs.get(), helpers.get(), anchors.get(), 0), 0);
    // A null time is also accepted for the same response.
    EXPECT_GT(SSF_OCSP_basic_verify(nullptr, bs.get(), helpers.get(), anchors.get(), 0), 0);
    // Three days ago the responder's certificate did not exist yet.
    EXPECT_LE(SSF_OCSP_basic_verify(before.get(), bs.get(), helpers.get(), anchors.get(), 0), 0);
    // Without the CA among the helpers no chain reaches the root.
    EXPECT_LE(SSF_OCSP_basic_verify(nullptr, bs.get(), nullptr, anchors.get(), 0), 0);
    // The caller's store is never given a time.
    EXPECT_EQ(0u,
              X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(anchors.get())) & X509_V_FLAG_USE_CHECK_TIME);

    const std::string data = "stamped bytes";
    const std::string token = stamp(*tsa_, data);
    const auto *d = reinterpret_cast<const unsigned char *>(data.data());
    SsfCall call;
    EXPECT_EQ(0, ssf_verify_TS(call, bytes(token), token.size(), d, data.size(), anchors.get(),
                               SSF_TS_TYPE_ESC, nullptr, nullptr, now.get()));
    EXPECT_EQ(123, ssf_verify_TS(call, bytes(token), token.size(), d, data.size(), anchors.get(),
                                 SSF_TS_TYPE_ESC, nullptr, nullptr, before.get()));
    // One byte less of data makes the imprint miss; under the archive type this gives 125, while
    // the time failure above gave 123 under the ESC type.
    EXPECT_EQ(125, ssf_verify_TS(call, bytes(token), token.size(), d, data.size() - 1, anchors.get(),
                                 SSF_TS_TYPE_ARCHIVE, nullptr, nullptr, now.get()));
    // A store without the TSA's root: the chain lacks only its anchor.
    const kvt_ptr<X509_STORE> empty(X509_STORE_new());
    // 115 is the result for the missing anchor here with the SIGNATURE type and in
    // TokenFailuresReportedAtTheirStep with the ARCHIVE type, while data and time failures carry a
    // code that follows the type.
    EXPECT_EQ(115, ssf_verify_TS(call, bytes(token), token.size(), d, data.size(), empty.get(),
                                 SSF_TS_TYPE_SIGNATURE, nullptr, nullptr, now.get()));
}

// Checks ssf_ocsp_times_good on plain numbers, with T being t. The rows show these rules: P may
// not be before T, P and T must both be before N, and with N, P - U may not exceed the age.
// Without N only U not before T is asked, so the row with P - U = 9 and age 0 still passes.
TEST(OcspFreshness, TimeRules)
{
    const int64_t t = 1000000;
    struct Row {
        int64_t p, u;
        bool has_n;
        int64_t n, age;
        int good;
    };
    const Row rows[] = {
        {t, t, true, t + 86400, 0, 1},         // produced at the stamp, fresh
        {t - 1, t - 1, true, t + 86400, 0, 0}, // produced before the stamp
        {t + 5, t, true, t + 86400, 0, 0},     // P - U over the age 0
        {t + 5, t, true, t + 86400, 5, 1},     // P - U at the age
        {t + 5, t, true, t + 5, 10, 0},        // P not before N
        {t, t, true, t, 10, 0},                // T not before N
        {t + 9, t, false, 0, 0, 1},            // without N: U at T
        {t + 9, t - 1, false, 0, 0, 0},        // without N: U before T
    };
    for (const Row &r : rows) {
        // For rows without N, n is 0 and still printed, showing as -t in the message.
        EXPECT_EQ(r.good, ssf_ocsp_times_good(t, r.p, r.u, r.has_n ? &r.n : nullptr, r.age))
            << "P=" << r.p - t << " U=" << r.u - t << " N=" << r.n - t << " age=" << r.age;
    }
}

TEST_F(EnhVerify, EmbeddedTokensReadAndVerifiedByTheCommandLine)
{
    const kvt_ptr<PKCS7> p7 = build(standard());
    ASSERT_TRUE(p7);
    PKCS7_SIGNER_INFO *si = first_si(p7.get());
    const ASN1_TYPE *value = PKCS7_get_attribute(si, NID_id_smime_aa_timeStampToken);
    ASSERT_NE(nullptr, value);
    // The signature time stamp token as stored in the attribute value.
    const std::string token(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value->value.sequence)),
                            static_cast<size_t>(ASN1_STRING_length(value->value.sequence)));
    const std::string dir = ssf_test::home().file("cli");
    mkdir(dir.c_str(), 0700);
    ASSERT_TRUE(vtest::write_file(dir + "/token.der", token));
    ASSERT_TRUE(test_pki::write_certs(dir + "/tsa-root.pem", {tsa_root_->cert.get()}));
    // The token's imprint covers the signature value, so that value is the data given to openssl
    // ts -verify.
    const std::string signature(reinterpret_cast<const char *>(ASN1_STRING_get0_data(si->enc_digest)),
                                static_cast<size_t>(ASN1_STRING_length(si->enc_digest)));
    ASSERT_TRUE(vtest::write_file(dir + "/value.bin", signature));
    const std::vector<std::string> env = vtest::openssl_engine_env(dir, KVT_GOST_ENGINE_MODULE);

    const vtest::RunResult text = vtest::run_openssl(
        OPENSSL_PROGRAM, env, {"ts", "-reply", "-token_in", "-in", dir + "/token.der", "-text"});
    EXPECT_EQ(0, text.exit_code) << text.err;
    // The test TSA's policy OID must appear in the token's printed text.
    EXPECT_NE(std::string::npos, text.out.find("Policy OID: 1.2.3.4.1")) << text.out;

    const vtest::RunResult good =
        vtest::run_openssl(OPENSSL_PROGRAM, env,
                           {"ts", "-verify", "-token_in", "-in", dir + "/token.der", "-data",
                            dir + "/value.bin", "-CAfile", dir + "/tsa-root.pem"});
    EXPECT_EQ(0, good.exit_code) << good.out << good.err;
    EXPECT_NE(std::string::npos, good.out.find("Verification: OK")) << good.out << good.err;

    // The stored OCSP response, wrapped as a successful OCSPResponse.
    const ASN1_TYPE *stored = PKCS7_get_attribute(si, NID_id_smime_aa_ets_revocationValues);
    ASSERT_NE(nullptr, stored);
    const unsigned char *p = ASN1_STRING_get0_data(stored->value.sequence);
    const kvt_ptr<REVOCATION_VALUES> values(
        d2i_REVOCATION_VALUES(nullptr, &p, ASN1_STRING_length(stored->value.sequence)));
    ASSERT_TRUE(values);
    // build() stores exactly one OCSP response, the one about the signer.
    ASSERT_EQ(1, sk_OCSP_BASICRESP_num(values->ocspVals));
    // Revocation values hold basic responses while openssl ocsp -respin reads a full OCSPResponse,
    // hence the wrapping with a successful status.
    const kvt_ptr<OCSP_RESPONSE> wrapped(
        OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, sk_OCSP_BASICRESP_value(values->ocspVals, 0)));
    ASSERT_TRUE(
        vtest::write_file(dir + "/ocsp.der", der_of<OCSP_RESPONSE>(wrapped.get(), i2d_OCSP_RESPONSE)));
    ASSERT_TRUE(test_pki::write_certs(dir + "/root.pem", {root_->cert.get()}));
    ASSERT_TRUE(test_pki::write_certs(dir + "/ca.pem", {ca_->cert.get()}));
    // root.pem is the anchor and ca.pem the responder's issuer, given as an untrusted extra
    // certificate.
    const vtest::RunResult ocsp =
        vtest::run_openssl(OPENSSL_PROGRAM, env,
                           {"ocsp", "-respin", dir + "/ocsp.der", "-resp_text", "-CAfile", dir + "/root.pem",
                            "-verify_other", dir + "/ca.pem"});
    EXPECT_EQ(0, ocsp.exit_code) << ocsp.err;
    // The verification line is looked for on stderr and the certificate status on stdout.
    EXPECT_NE(std::string::npos, ocsp.err.find("Response verify OK")) << ocsp.out << ocsp.err;
    EXPECT_NE(std::string::npos, ocsp.out.find("Cert Status: good")) << ocsp.out;

    // One extra byte of data must make the command line's check fail.
    ASSERT_TRUE(vtest::write_file(dir + "/other.bin", signature + "x"));
    const vtest::RunResult bad =
        vtest::run_openssl(OPENSSL_PROGRAM, env,
                           {"ts", "-verify", "-token_in", "-in", dir + "/token.der", "-data",
                            dir + "/other.bin", "-CAfile", dir + "/tsa-root.pem"});
    EXPECT_NE(0, bad.exit_code);
}

} // namespace

namespace
{

// What one call adds to the toolkit log, line by line, with what changes from run to run (the
// record headers' times, addresses, the home folder, lengths and fingerprints of freshly made
// certificates and keys) replaced by fixed texts.
std::vector<std::string> log_lines_of(const std::function<void()> &call)
{
    // The log keeps growing over the whole run, so only what call appends after this size is read.
    const size_t before = ssf_test::home().log().size();
    call();
    std::string piece = ssf_test::home().log().substr(before);
    const std::string home = ssf_test::home().file("");
    // Every occurrence of the home folder path becomes "<home>/"; the search resumes at the place
    // of the replacement.
    for (size_t at = piece.find(home); at != std::string::npos; at = piece.find(home, at)) {
        piece.replace(at, home.size(), "<home>/");
    }
    // Addresses (a doubled 0x prefix included), the named lengths, fingerprints and sha1 values
    // are replaced in this order; $1 keeps the length's name in the line.
    const std::regex varying[] = {std::regex("0x(0x)?[0-9a-fA-F]+"),
                                  std::regex("(SignedDataL|strPabL|SIGNER_INFO \\)) = [0-9]+"),
                                  std::regex("Fingerprint: .*"), std::regex("sha1 = '[^']*'")};
    const char *const fixed[] = {"0x<address>", "$1 = <length>", "Fingerprint: <sha1>", "sha1 = '<sha1>'"};
    std::vector<std::string> lines;
    bool in_record = false;
    bool header_next = false;
    // A line of 61 dashes opens a record and the next such line closes it. The line right after an
    // opening one is the record header, cut to its first word plus " <time>".
    size_t from = 0;
    while (from < piece.size()) {
        // A last line without a newline ends at the text's end, and a trailing newline adds no
        // empty line.
        const size_t end = std::min(piece.find('\n', from), piece.size());
        std::string line = piece.substr(from, end - from);
        from = end + 1;
        if (header_next) {
            line = line.substr(0, line.find(' ')) + " <time>";
        }
        header_next = false;
        if (line == std::string(61, '-')) {
            header_next = !in_record;
            in_record = !in_record;
        }
        for (size_t i = 0; i < sizeof varying / sizeof varying[0]; ++i) {
            line = std::regex_replace(line, varying[i], fixed[i]);
        }
        lines.push_back(line);
    }
    return lines;
}

// The expected lines of a log in golden/ (SSF_GOLDEN_DIR): the beginning every verification
// writes (enh_verify_start.log), then the file's own lines; '#' lines are comments.
std::vector<std::string> golden_log(const std::string &name)
{
    std::vector<std::string> lines;
    // The start file's lines always come first, then the named file's lines.
    for (const std::string &file : {std::string("enh_verify_start.log"), name}) {
        const std::string text = vtest::read_file(std::string(SSF_GOLDEN_DIR) + "/" + file);
        // A missing or empty file fails the test, but the other file is still read.
        EXPECT_FALSE(text.empty()) << file;
        size_t from = 0;
        while (from < text.size()) {
            const size_t end = std::min(text.find('\n', from), text.size());
            std::string line = text.substr(from, end - from);
            from = end + 1;
            // Empty lines are kept; checking empty first keeps line[0] in bounds.
            if (line.empty() || line[0] != '#') {
                lines.push_back(std::move(line));
            }
        }
    }
    return lines;
}

} // namespace

// The lines one enhanced verification writes, in their order, whether it succeeds or fails on the
// way (the log is written in fewer pieces, never with other lines or in another order).
TEST_F(EnhVerify, TheLogOfOneVerification)
{
    // Both golden files are read before any call, and each call's log must equal its file line for
    // line.
    const std::vector<std::string> valid = golden_log("enh_verify_valid.log");
    const std::vector<std::string> no_status = golden_log("enh_verify_no_status.log");
    const kvt_ptr<PKCS7> good = build(standard());
    ASSERT_TRUE(good);
    EXPECT_EQ(valid, log_lines_of([&] { EXPECT_EQ(0u, verify(good.get()).result); }));
    Build b = standard();
    // Without an OCSP response the verification fails with 107 and must write the no-status log.
    b.ocsp_for_signer = false;
    const kvt_ptr<PKCS7> bad = build(b);
    ASSERT_TRUE(bad);
    EXPECT_EQ(no_status, log_lines_of([&] { EXPECT_EQ(107u, verify(bad.get()).result); }));
}

// A TSA under an intermediate CA: the CAs between the TSA and its root are judged by the CRLs among
// the token's own revocation values, whether or not the token also carries references to them
// (read once for both checks when it does).
TEST_F(EnhVerify, TsaIntermediatesJudgedByTheTokensCrls)
{
    const test_pki::KeySpec key{"gost2012_256", "A", {}};
    test_pki::CertSpec spec = test_pki::ca_spec("/CN=Enh TSA CA");
    spec.serial = 22;
    // An intermediate CA of serial 22 under tsa_root_ and a TSA under it, both local to this test.
    const Identity tsa_ca = test_pki::make_identity(key, spec, tsa_root_);
    spec = test_pki::tsa_spec("/CN=Enh TSA under a CA");
    spec.serial = 23;
    const Identity tsa = test_pki::make_identity(key, spec, &tsa_ca);
    ASSERT_TRUE(tsa_ca);
    ASSERT_TRUE(tsa);
    // Two CRLs of tsa_root_: one empty, one listing serial 22, the intermediate's.
    const kvt_ptr<X509_CRL> clean(test_pki::make_crl(test_pki::CrlSpec{}, *tsa_root_));
    test_pki::CrlSpec listing;
    listing.revoked.push_back({22, 1, -7200});
    const kvt_ptr<X509_CRL> listed(test_pki::make_crl(listing, *tsa_root_));
    ASSERT_TRUE(clean);
    ASSERT_TRUE(listed);
    // This store holds tsa_root_ alone, apart from the Root system store.
    const kvt_ptr<X509_STORE> store(X509_STORE_new());
    ASSERT_TRUE(store);
    ASSERT_EQ(1, X509_STORE_add_cert(store.get(), tsa_root_->cert.get()));
    // The stack holds references of its own: it frees what it holds.
    const kvt_ptr<STACK_OF(X509)> chain(sk_X509_new_null());
    // The chain runs from the TSA through the intermediate to the root.
    for (X509 *c : {tsa.cert.get(), tsa_ca.cert.get(), tsa_root_->cert.get()}) {
        ASSERT_EQ(1, X509_up_ref(c));
        ASSERT_GT(sk_X509_push(chain.get(), c), 0);
    }
    const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
    ASSERT_NE(nullptr, md);

    struct Row {
        const char *what;
        X509_CRL *value;     // the CRL among the token's revocation values (NULL: none)
        X509_CRL *reference; // the CRL its references name (NULL: no references)
        int expected;
    };
    // A clean CRL passes whether it is referenced or not. A listing CRL, a reference to a CRL that
    // is not among the values, or no CRL at all each give SSF_RC_BAD_TSP_RESPONSE.
    const Row rows[] = {
        {"CRL without the CA, referenced", clean.get(), clean.get(), 0},
        {"CRL without the CA, no references", clean.get(), nullptr, 0},
        {"CRL that lists the CA, referenced", listed.get(), listed.get(), SSF_RC_BAD_TSP_RESPONSE},
        {"CRL that lists the CA, no references", listed.get(), nullptr, SSF_RC_BAD_TSP_RESPONSE},
        {"reference to a CRL not among the values", clean.get(), listed.get(), SSF_RC_BAD_TSP_RESPONSE},
        {"no CRL for the CA", nullptr, nullptr, SSF_RC_BAD_TSP_RESPONSE},
    };
    for (const Row &row : rows) {
        // A bare SignerInfo that carries only the token's revocation values and, when the row
        // names one, references to a CRL.
        const kvt_ptr<PKCS7_SIGNER_INFO> si(PKCS7_SIGNER_INFO_new());
        ASSERT_TRUE(si);
        const kvt_ptr<REVOCATION_VALUES> values(new_revocation_values());
        ASSERT_TRUE(values);
        // A null value leaves the revocation values with no CRL at all.
        if (row.value != nullptr) {
            X509_CRL_up_ref(row.value);
            sk_X509_CRL_push(values->crlVals, row.value);
        }
        const std::string values_der = der_of<REVOCATION_VALUES>(values.get(), i2d_REVOCATION_VALUES);
        ASSERT_EQ(1,
                  SSF_PKCS7_add_attribute(bytes(values_der), values_der.size(),
                                          NID_id_smime_aa_ets_revocationValues, V_ASN1_SEQUENCE, si.get()));
        if (row.reference != nullptr) {
            const kvt_ptr<COMPLETE_REVOCATION_REFS> refs(new_complete_revocation_refs());
            ASSERT_TRUE(refs);
            CRL_OCSP_REF *ref = sk_CRL_OCSP_REF_value(refs.get(), 0);
            sk_CRL_VALIDATED_ID_push(ref->crlids->crls, make_crl_id(md, row.reference));
            const std::string refs_der =
                der_of<COMPLETE_REVOCATION_REFS>(refs.get(), i2d_COMPLETE_REVOCATION_REFS);
            ASSERT_EQ(1,
                      SSF_PKCS7_add_attribute(bytes(refs_der), refs_der.size(),
                                              NID_id_smime_aa_ets_RevocationRefs, V_ASN1_SEQUENCE, si.get()));
        }
        SsfCall call;
        EXPECT_EQ(row.expected,
                  verify_signature_timestamp_rev_status(call, si.get(), chain.get(), store.get(), nullptr))
            << row.what;
    }
}

// A token's check reports each failure at its own step and with its code, whether the TSA's chain
// or the token itself is at fault; a good token passes without a line of either.
TEST_F(EnhVerify, TokenFailuresReportedAtTheirStep)
{
    const kvt_ptr<X509_STORE> anchors(ssf_root_store());
    const kvt_ptr<X509_STORE> empty(X509_STORE_new());
    ASSERT_TRUE(anchors && empty);
    const kvt_ptr<ASN1_GENERALIZEDTIME> before(ASN1_GENERALIZEDTIME_adj(nullptr, std::time(nullptr), -3, 0));
    const std::string data = "stamped bytes";
    const std::string other = "other bytes";
    const std::string token = stamp(*tsa_, data);
    // The two log lines told apart: the step that checks the TSA's chain and the step that checks
    // the token.
    const char *const chain_step = "ssf_verify_TS_token() 7 : TSP certificate is invalid";
    const char *const token_step = "ssf_verify_TS_token() 10 : SSF_TS_RESP_verify_token() failed";
    struct Row {
        const char *name;
        const std::string *data;
        X509_STORE *store;
        const ASN1_GENERALIZEDTIME *when;
        int type;
        int code;
        const char *present; // nullptr: neither step's line
        // The step line that must not appear for the row.
        const char *absent;
    };
    const Row rows[] = {
        {"good", &data, anchors.get(), nullptr, SSF_TS_TYPE_SIGNATURE, 0, nullptr, nullptr},
        {"other data", &other, anchors.get(), nullptr, SSF_TS_TYPE_ESC, 123, token_step, chain_step},
        {"TSA not yet valid", &data, anchors.get(), before.get(), SSF_TS_TYPE_ESC, 123,
         "ssf_verify_TS_token() 7 : TSP certificate is invalid, reason:  'certificate is not yet valid'",
         token_step},
        {"no anchor", &data, empty.get(), nullptr, SSF_TS_TYPE_ARCHIVE, 115,
         "ssf_verify_TS_token() 7 : TSP certificate is invalid, reason:  'unable to get local issuer "
         "certificate'",
         token_step},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Only the log written by this row's call is searched.
        const size_t start = ssf_test::home().log().size();
        const auto *d = reinterpret_cast<const unsigned char *>(row.data->data());
        SsfCall call;
        EXPECT_EQ(row.code, ssf_verify_TS(call, bytes(token), token.size(), d, row.data->size(), row.store,
                                          row.type, nullptr, nullptr, row.when));
        const std::string log = ssf_test::home().log().substr(start);
        // The good row must write neither step's line.
        if (row.present == nullptr) {
            EXPECT_EQ(std::string::npos, log.find(chain_step));
            EXPECT_EQ(std::string::npos, log.find(token_step));
        } else {
            EXPECT_NE(std::string::npos, log.find(row.present));
            EXPECT_EQ(std::string::npos, log.find(row.absent));
        }
    }
}
