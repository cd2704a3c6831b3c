// Revocation references and values of enhanced signatures: DER round trips and hand-written
// encodings, references made from CRLs and OCSP responses of the test PKI and matched against
// them (each way a match can fail), OCSP CertIDs with the signer's digest, the ES-C input with
// and without attribute headers against an encoding built by hand, and the small helpers.
#include "pk7_enh_sig.h"
#include "ssf_app.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/ts.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/kvt_ptr.h"

namespace
{

OCSP_BASICRESP *basic_dup(OCSP_BASICRESP *bs)
{
    // Deep-copies a basic response through ASN1_item_dup, which encodes and decodes it; returns
    // nullptr on failure. The tests push such copies into value stacks so that each stack holds
    // its own object while the original stays owned by its kvt_ptr.
    return static_cast<OCSP_BASICRESP *>(ASN1_item_dup(ASN1_ITEM_rptr(OCSP_BASICRESP), bs));
}

using test_pki::Identity;

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Iterating as unsigned char keeps bytes of 0x80 and above from sign-extending before the
    // shift, so "\x01\xab" becomes "01ab".
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &text)
{
    std::string out;
    // Reads two digits at a time; the i + 1 < size bound drops an odd trailing digit instead of
    // reading past the end.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// A DER TLV written by hand (definite length, up to two length octets).
std::string tlv(unsigned char tag, const std::string &content)
{
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    // Short form below 0x80, one length octet up to 0xff, otherwise two: 300 content bytes give
    // the header 82 01 2c.
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += '\x81';
        out += static_cast<char>(n);
    } else {
        out += '\x82';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    }
    return out + content;
}

template <typename T> std::string der(int (*i2d)(const T *, unsigned char **), const T *obj)
{
    unsigned char *buf = nullptr;
    // With buf null, the i2d call allocates the output, which is released with OPENSSL_free after
    // the copy. A failed encoding yields an empty string.
    const int n = i2d(obj, &buf);
    if (n <= 0) {
        return "";
    }
    std::string out(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
}

std::string refs_der(const COMPLETE_REVOCATION_REFS *r)
{
    return der(i2d_COMPLETE_REVOCATION_REFS, r);
}
std::string vals_der(const REVOCATION_VALUES *v)
{
    return der(i2d_REVOCATION_VALUES, v);
}

template <typename T> T *decode(T *(*d2i)(T **, const unsigned char **, long), const std::string &bytes)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    T *out = d2i(nullptr, &p, static_cast<long>(bytes.size()));
    // A result counts only if d2i consumed every input byte, so trailing bytes make a case count
    // as not decoding.
    return out != nullptr && p == reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size()
               ? out
               : nullptr;
}

// One CA and two end identities are built once per suite and shared by every test in it. Test
// bodies only read them.
class EnhRefs : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        test_pki::init();
        // A null issuer makes the CA certificate self-issued; the user and responder below are
        // issued by it with serials 2 and 3.
        ca_ = new Identity(
            test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=Refs CA"), nullptr));
        test_pki::CertSpec user = test_pki::user_spec("/CN=Refs user");
        user.serial = 2;
        user_ = new Identity(test_pki::make_identity({"gost2012_256", "A", {}}, user, ca_));
        test_pki::CertSpec responder = test_pki::ocsp_spec("/CN=Refs OCSP");
        responder.serial = 3;
        responder_ = new Identity(test_pki::make_identity({"gost2012_256", "A", {}}, responder, ca_));
    }
    static void TearDownTestSuite()
    {
        delete ca_;
        delete user_;
        delete responder_;
    }

    // All references, CertIDs and signatures here use the digest chosen for the CA key, so hashes
    // made at different points can agree.
    static const EVP_MD *md() { return test_pki::signing_digest("", ca_->key.get()); }

    // Builds a response with one GOOD status for the user certificate, whose thisUpdate is
    // this_update seconds from now. The response is signed by the responder, which is named by key
    // or by name as by_key selects.
    static kvt_ptr<OCSP_BASICRESP> basic(bool by_key, int64_t this_update = 0)
    {
        kvt_ptr<OCSP_BASICRESP> bs(OCSP_BASICRESP_new());
        OCSP_CERTID *id = OCSP_cert_to_id(md(), user_->cert.get(), ca_->cert.get());
        const kvt_ptr<ASN1_TIME> when(X509_gmtime_adj(nullptr, static_cast<long>(this_update)));
        EXPECT_NE(
            OCSP_basic_add1_status(bs.get(), id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, when.get(), nullptr),
            nullptr);
        // OCSP_basic_add1_status stores its own copy of the CertID, so the local one is freed
        // here.
        OCSP_CERTID_free(id);
        EXPECT_EQ(OCSP_basic_sign(bs.get(), responder_->cert.get(), responder_->key.get(), md(), nullptr,
                                  by_key ? OCSP_RESPID_KEY : 0UL),
                  1);
        return bs;
    }

    static Identity *ca_;
    static Identity *user_;
    static Identity *responder_;
};

Identity *EnhRefs::ca_ = nullptr;
Identity *EnhRefs::user_ = nullptr;
Identity *EnhRefs::responder_ = nullptr;

TEST_F(EnhRefs, EmptyReferencesAndValuesHaveTheirHandWrittenEncoding)
{
    const kvt_ptr<COMPLETE_REVOCATION_REFS> refs(new_complete_revocation_refs());
    const kvt_ptr<REVOCATION_VALUES> vals(new_revocation_values());
    // The test expects the empty references to encode with one CrlOcspRef whose CRL and OCSP lists
    // are both present and empty; the "one CrlOcspRef" case below decodes these same bytes. The
    // empty values carry both lists, empty.
    EXPECT_EQ(hex(refs_der(refs.get())), "300e300ca00430023000a10430023000");
    EXPECT_EQ(hex(vals_der(vals.get())), "3008a0023000a1023000");
}

TEST_F(EnhRefs, ReferencesAndValuesRoundTripAndNameWhatTheyWereMadeFrom)
{
    const test_pki::CrlPtr crl = test_pki::make_crl({}, *ca_);
    const kvt_ptr<OCSP_BASICRESP> bs = basic(false);
    kvt_ptr<COMPLETE_REVOCATION_REFS> refs(new_complete_revocation_refs());
    // Fills element 0, the single CrlOcspRef that new_complete_revocation_refs already supplies.
    CRL_OCSP_REF *ref = sk_CRL_OCSP_REF_value(refs.get(), 0);
    ASSERT_GT(sk_CRL_VALIDATED_ID_push(ref->crlids->crls, make_crl_id(md(), crl.get())), 0);
    ASSERT_GT(sk_OCSP_RESPONSES_ID_push(ref->ocspids->OcspRespIds, make_ocsp_id(md(), bs.get())), 0);
    const std::string encoded = refs_der(refs.get());
    const kvt_ptr<COMPLETE_REVOCATION_REFS> back(decode(d2i_COMPLETE_REVOCATION_REFS, encoded));
    ASSERT_TRUE(back);
    // Re-encoding the decoded value must give the same bytes, so decoding loses nothing the
    // encoder writes.
    EXPECT_EQ(refs_der(back.get()), encoded);
    ASSERT_EQ(sk_CRL_OCSP_REF_num(back.get()), 1);
    const CRL_OCSP_REF *got = sk_CRL_OCSP_REF_value(back.get(), 0);
    EXPECT_EQ(crlid_and_crl_match(crl.get(), sk_CRL_VALIDATED_ID_value(got->crlids->crls, 0)), 1);
    EXPECT_EQ(ocspid_and_ocsp_match(sk_OCSP_RESPONSES_ID_value(got->ocspids->OcspRespIds, 0), bs.get()), 1);

    kvt_ptr<REVOCATION_VALUES> vals(new_revocation_values());
    sk_X509_CRL_push(vals->crlVals, X509_CRL_dup(crl.get()));
    sk_OCSP_BASICRESP_push(vals->ocspVals, basic_dup(bs.get()));
    const std::string vals_encoded = vals_der(vals.get());
    const kvt_ptr<REVOCATION_VALUES> vals_back(decode(d2i_REVOCATION_VALUES, vals_encoded));
    ASSERT_TRUE(vals_back);
    EXPECT_EQ(vals_der(vals_back.get()), vals_encoded);
    ASSERT_EQ(sk_X509_CRL_num(vals_back->crlVals), 1);
    EXPECT_EQ(X509_CRL_cmp(sk_X509_CRL_value(vals_back->crlVals, 0), crl.get()), 0);
    EXPECT_EQ(der(i2d_OCSP_BASICRESP, sk_OCSP_BASICRESP_value(vals_back->ocspVals, 0)),
              der(i2d_OCSP_BASICRESP, bs.get()));
    // The references decoded from DER must still find their CRL and response in the decoded
    // values, each find returning 1.
    EXPECT_EQ(
        find_ocsp_in_list(sk_OCSP_RESPONSES_ID_value(got->ocspids->OcspRespIds, 0), vals_back->ocspVals), 1);
    EXPECT_EQ(find_crl_in_list(sk_CRL_VALIDATED_ID_value(got->crlids->crls, 0), vals_back->crlVals), 1);
}

TEST_F(EnhRefs, ForeignShapesOfTheAttributes)
{
    struct Case {
        const char *name;
        std::string der;
        bool refs;      // COMPLETE_REVOCATION_REFS, else REVOCATION_VALUES
        // For values, only success (0) or failure (-1) is compared, never a count.
        int decodes_to; // elements of the references, -1 when it must not decode
    } cases[] = {
        {"one CrlOcspRef", "300e300ca00430023000a10430023000", true, 1},
        {"two CrlOcspRef", "301c300ca00430023000a10430023000300ca00430023000a10430023000", true, 2},
        {"CrlOcspRef without lists", "30023000", true, 1},
        {"otherRev", "30063004a2020500", true, -1},
        {"values without fields", "3000", false, 0},
        {"otherRevVals", "3004a2020500", false, -1},
        {"garbage", "0401ff", false, -1},
    };
    for (const Case &c : cases) {
        if (c.refs) {
            const kvt_ptr<COMPLETE_REVOCATION_REFS> r(decode(d2i_COMPLETE_REVOCATION_REFS, unhex(c.der)));
            // A failed decode is mapped to -1 so that it can be compared with decodes_to in the
            // same expression as an element count.
            EXPECT_EQ(r ? sk_CRL_OCSP_REF_num(r.get()) : -1, c.decodes_to) << c.name;
        } else {
            const kvt_ptr<REVOCATION_VALUES> v(decode(d2i_REVOCATION_VALUES, unhex(c.der)));
            EXPECT_EQ(v ? 0 : -1, c.decodes_to) << c.name;
        }
    }
}

TEST_F(EnhRefs, CrlReferenceMatching)
{
    test_pki::CrlSpec numbered;
    numbered.number = 7;
    const test_pki::CrlPtr crl = test_pki::make_crl(numbered, *ca_);
    const test_pki::CrlPtr other = test_pki::make_crl({}, *ca_);
    test_pki::CrlSpec plain;
    plain.with_number = false;
    const test_pki::CrlPtr unnumbered = test_pki::make_crl(plain, *ca_);

    // Every edit starts from a fresh identifier for its own CRL, so one edit never carries over
    // into the next case.
    const auto id_of = [](X509_CRL *c) { return kvt_ptr<CRL_VALIDATED_ID>(make_crl_id(md(), c)); };
    {
        const kvt_ptr<CRL_VALIDATED_ID> id = id_of(crl.get());
        ASSERT_TRUE(id);
        ASSERT_NE(id->crlIdentifier->crlNumber, nullptr);
        EXPECT_EQ(ASN1_INTEGER_get(id->crlIdentifier->crlNumber), 7);
        // A CRL issued now gets a UTCTime issued time; the GeneralizedTime edit below still
        // matches, so times are compared by value, not by encoding form.
        EXPECT_EQ(ASN1_STRING_type(id->crlIdentifier->crlIssuedTime), V_ASN1_UTCTIME);
        EXPECT_EQ(crlid_and_crl_match(crl.get(), id.get()), 1);
        // other has the default spec and its own contents, so the CRL hash differs and the match
        // fails.
        EXPECT_EQ(crlid_and_crl_match(other.get(), id.get()), 0); // hash
    }
    struct Edit {
        const char *name;
        void (*edit)(CRL_VALIDATED_ID *);
        X509_CRL *crl;
        int expected;
    };
    const Edit edits[] = {
        {"no identifier: hash alone",
         [](CRL_VALIDATED_ID *id) {
             // With the identifier removed, the test expects the hash alone to decide the match.
             CRL_IDENTIFIER_free(id->crlIdentifier);
             id->crlIdentifier = nullptr;
         },
         crl.get(), 1},
        {"issuer",
         [](CRL_VALIDATED_ID *id) {
             // Adding an O entry to the stored issuer name is enough to break the match.
             X509_NAME_add_entry_by_txt(id->crlIdentifier->crlIssuer, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>("x"), -1, -1, 0);
         },
         crl.get(), 0},
        {"issued time as GeneralizedTime",
         [](CRL_VALIDATED_ID *id) {
             // The converted time replaces the stored one, and the old object is freed first.
             ASN1_GENERALIZEDTIME *g =
                 ASN1_TIME_to_generalizedtime(id->crlIdentifier->crlIssuedTime, nullptr);
             ASN1_TIME_free(id->crlIdentifier->crlIssuedTime);
             id->crlIdentifier->crlIssuedTime = g;
         },
         crl.get(), 1},
        {"issued time a second later",
         [](CRL_VALIDATED_ID *id) {
             time_t t = 0;
             struct tm tm {
             };
             // The time goes through struct tm and timegm to seconds, plus one. ASN1_TIME_set then
             // writes the new value back in place.
             ASN1_TIME_to_tm(id->crlIdentifier->crlIssuedTime, &tm);
             t = timegm(&tm) + 1;
             ASN1_TIME_set(id->crlIdentifier->crlIssuedTime, t);
         },
         crl.get(), 0},
        {"other number", [](CRL_VALIDATED_ID *id) { ASN1_INTEGER_set(id->crlIdentifier->crlNumber, 8); },
         crl.get(), 0},
        {"number where the CRL has none",
         [](CRL_VALIDATED_ID *id) {
             // The identifier made from the unnumbered CRL gets a number of 1, which the test
             // expects to make the match fail.
             id->crlIdentifier->crlNumber = ASN1_INTEGER_new();
             ASN1_INTEGER_set(id->crlIdentifier->crlNumber, 1);
         },
         unnumbered.get(), 0},
        {"unknown hash algorithm",
         [](CRL_VALIDATED_ID *id) {
             // An unrecognised OID as hash algorithm must give 0 rather than a match.
             X509_ALGOR_set0(id->crlHash->hashAlgorithm, OBJ_txt2obj("1.2.3.4", 1), V_ASN1_UNDEF, nullptr);
         },
         crl.get(), 0},
    };
    for (const Edit &e : edits) {
        const kvt_ptr<CRL_VALIDATED_ID> id = id_of(e.crl);
        ASSERT_TRUE(id) << e.name;
        e.edit(id.get());
        EXPECT_EQ(crlid_and_crl_match(e.crl, id.get()), e.expected) << e.name;
    }
    kvt_ptr<STACK_OF(X509_CRL)> list(sk_X509_CRL_new_null());
    const kvt_ptr<CRL_VALIDATED_ID> id = id_of(crl.get());
    // An empty list and a null list both give 0.
    EXPECT_EQ(find_crl_in_list(id.get(), list.get()), 0);
    EXPECT_EQ(find_crl_in_list(id.get(), nullptr), 0);
    // The list holds duplicates, not the fixture CRLs themselves. It first finds nothing among
    // unrelated CRLs, then finds the one matching CRL once it is added.
    sk_X509_CRL_push(list.get(), X509_CRL_dup(other.get()));
    EXPECT_EQ(find_crl_in_list(id.get(), list.get()), 0);
    sk_X509_CRL_push(list.get(), X509_CRL_dup(crl.get()));
    EXPECT_EQ(find_crl_in_list(id.get(), list.get()), 1);

    // thisUpdate from 2050 on is a GeneralizedTime and stays one.
    test_pki::CrlSpec late;
    // 30 * 366 days is 948,672,000 seconds, more than 30 years, which puts thisUpdate in the
    // GeneralizedTime range that the identifier must keep.
    late.this_update = 30LL * 366 * 86400;
    late.next_update = late.this_update + 86400;
    const test_pki::CrlPtr late_crl = test_pki::make_crl(late, *ca_);
    const kvt_ptr<CRL_VALIDATED_ID> late_id = id_of(late_crl.get());
    ASSERT_TRUE(late_id);
    EXPECT_EQ(ASN1_STRING_type(late_id->crlIdentifier->crlIssuedTime), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(crlid_and_crl_match(late_crl.get(), late_id.get()), 1);
}

TEST_F(EnhRefs, OcspReferenceMatching)
{
    const kvt_ptr<OCSP_BASICRESP> by_name = basic(false);
    const kvt_ptr<OCSP_BASICRESP> by_key = basic(true);
    const kvt_ptr<OCSP_RESPONSES_ID> id(make_ocsp_id(md(), by_name.get()));
    ASSERT_TRUE(id);
    // make_ocsp_id copies the response's responder-id choice, so a response signed by name gives
    // SSF_RESPID_BY_NAME.
    EXPECT_EQ(id->OcspIdentifier->responderId->type, SSF_RESPID_BY_NAME);
    EXPECT_EQ(ocspid_and_ocsp_match(id.get(), by_name.get()), 1);
    // The same responder named by key is another choice: never equal.
    EXPECT_EQ(ocspid_and_ocsp_match(id.get(), by_key.get()), 0);
    const kvt_ptr<OCSP_RESPONSES_ID> key_id(make_ocsp_id(md(), by_key.get()));
    ASSERT_TRUE(key_id);
    EXPECT_EQ(key_id->OcspIdentifier->responderId->type, SSF_RESPID_BY_KEY);
    // ssf_OCSP_RESPID_cmp returns 0 for equal ids and 1 otherwise; a null first argument also
    // gives 1.
    EXPECT_EQ(ssf_OCSP_RESPID_cmp(id->OcspIdentifier->responderId, key_id->OcspIdentifier->responderId), 1);
    EXPECT_EQ(ocspid_and_ocsp_match(key_id.get(), by_key.get()), 1);
    const kvt_ptr<SSF_RESPID> copy(SSF_RESPID_dup(key_id->OcspIdentifier->responderId));
    EXPECT_EQ(ssf_OCSP_RESPID_cmp(copy.get(), key_id->OcspIdentifier->responderId), 0);
    EXPECT_EQ(ssf_OCSP_RESPID_cmp(nullptr, copy.get()), 1);

    // Same responder and producedAt, no hash: matches on the identifier alone; with a wrong hash not.
    const kvt_ptr<OCSP_RESPONSES_ID> edited(make_ocsp_id(md(), by_name.get()));
    // Overwriting the hash value with one byte must break the match, even though the identifier
    // still agrees.
    ASN1_OCTET_STRING_set(edited->ocspRepHash->hashValue, reinterpret_cast<const unsigned char *>("x"), 1);
    EXPECT_EQ(ocspid_and_ocsp_match(edited.get(), by_name.get()), 0);
    // With the hash freed and nulled, the reference has no hash, and the identifier alone must
    // decide.
    MD_free(edited->ocspRepHash);
    edited->ocspRepHash = nullptr;
    EXPECT_EQ(ocspid_and_ocsp_match(edited.get(), by_name.get()), 1);
    // Changing producedAt on the hashless reference breaks the match again.
    ASN1_GENERALIZEDTIME_set_string(edited->OcspIdentifier->producedAt, "20200101000000Z");
    EXPECT_EQ(ocspid_and_ocsp_match(edited.get(), by_name.get()), 0);

    kvt_ptr<REVOCATION_VALUES> vals(new_revocation_values());
    EXPECT_EQ(find_ocsp_in_list(id.get(), vals->ocspVals), 0);
    // A response naming the same responder by key is not found by a by-name reference. Only the
    // by-name copy added next is found.
    sk_OCSP_BASICRESP_push(vals->ocspVals, basic_dup(by_key.get()));
    EXPECT_EQ(find_ocsp_in_list(id.get(), vals->ocspVals), 0);
    sk_OCSP_BASICRESP_push(vals->ocspVals, basic_dup(by_name.get()));
    EXPECT_EQ(find_ocsp_in_list(id.get(), vals->ocspVals), 1);
}

TEST_F(EnhRefs, CertificateReferences)
{
    const kvt_ptr<OTHERCERTID> id(OTHERCERTID_create(user_->cert.get(), md()));
    ASSERT_TRUE(id);
    kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    EXPECT_EQ(find_cert_in_list(id.get(), certs.get()), 0);
    // add_cert_to_stack_once skips a certificate equal to one already present. The duplicate made
    // from the user certificate is a separate object but is not added, which leaves a count of 2.
    add_cert_to_stack_once(certs.get(), ca_->cert.get());
    // The CA certificate alone does not satisfy a reference made from the user certificate.
    EXPECT_EQ(find_cert_in_list(id.get(), certs.get()), 0);
    add_cert_to_stack_once(certs.get(), user_->cert.get());
    const kvt_ptr<X509> copy(X509_dup(user_->cert.get()));
    add_cert_to_stack_once(certs.get(), copy.get());
    EXPECT_EQ(sk_X509_num(certs.get()), 2);
    EXPECT_EQ(find_cert_in_list(id.get(), certs.get()), 1);
    // An issuer named only by URI never matches.
    GENERAL_NAMES *names = id->issuerSerial->issuer;
    // The issuer names are freed and replaced by a new list holding one URI name.
    // GENERAL_NAME_set0_value hands the IA5 string to that name.
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    id->issuerSerial->issuer = sk_GENERAL_NAME_new_null();
    GENERAL_NAME *uri = GENERAL_NAME_new();
    ASN1_IA5STRING *text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, "http://ca.example/", -1);
    GENERAL_NAME_set0_value(uri, GEN_URI, text);
    sk_GENERAL_NAME_push(id->issuerSerial->issuer, uri);
    EXPECT_EQ(certid_and_cert_match(id.get(), user_->cert.get()), 0);
}

TEST_F(EnhRefs, OcspCertIdsUseTheSignersDigest)
{
    OCSP_REQUEST *raw = nullptr;
    kvt_ptr<STACK_OF(OCSP_CERTID)> ids(sk_OCSP_CERTID_new_null());
    // Without an issuer the call fails and leaves the request pointer null.
    EXPECT_EQ(add_ocsp_cert(nullptr, &raw, user_->cert.get(), ids.get(), md()), 0);
    EXPECT_EQ(raw, nullptr);
    // The first successful call creates the request in raw. The kvt_ptr takes it over, and the
    // second call adds to the same request through raw.
    ASSERT_EQ(add_ocsp_cert(ca_->cert.get(), &raw, user_->cert.get(), ids.get(), md()), 1);
    const kvt_ptr<OCSP_REQUEST> req(raw);
    ASSERT_EQ(add_ocsp_cert(ca_->cert.get(), &raw, responder_->cert.get(), ids.get(), md()), 1);
    ASSERT_EQ(OCSP_request_onereq_count(req.get()), 2);
    ASSERT_EQ(sk_OCSP_CERTID_num(ids.get()), 2);
    OCSP_CERTID *first = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), 0));
    // The ids stack gets its own copy of each CertID: it is a different object that compares
    // equal.
    EXPECT_NE(first, sk_OCSP_CERTID_value(ids.get(), 0)); // a copy
    EXPECT_EQ(ocsp_certid_cmp(first, sk_OCSP_CERTID_value(ids.get(), 0)), 0);
    // ocsp_certid_cmp returns 0 for equal ids and -1 for differing ids or a single null. Two nulls
    // count as equal.
    EXPECT_EQ(ocsp_certid_cmp(first, sk_OCSP_CERTID_value(ids.get(), 1)), -1);
    ASN1_OBJECT *alg = nullptr;
    ASSERT_EQ(OCSP_id_get0_info(nullptr, &alg, nullptr, nullptr, first), 1);
    // The CertID hash algorithm must be the signing digest passed in, checked both by NID and by
    // comparison with a CertID built directly from the user and CA certificates.
    EXPECT_EQ(OBJ_obj2nid(alg), EVP_MD_type(md()));
    const kvt_ptr<OCSP_CERTID> expected(OCSP_cert_to_id(md(), user_->cert.get(), ca_->cert.get()));
    EXPECT_EQ(OCSP_id_cmp(first, expected.get()), 0);
    EXPECT_EQ(ocsp_certid_cmp(nullptr, nullptr), 0);
    EXPECT_EQ(ocsp_certid_cmp(first, nullptr), -1);
    // No extensions, no nonce, unsigned.
    EXPECT_EQ(OCSP_REQUEST_get_ext_count(req.get()), 0);
    EXPECT_EQ(OCSP_request_is_signed(req.get()), 0);
}

TEST(EscInput, SignatureAndThreeAttributesWithAndWithoutHeaders)
{
    const kvt_ptr<PKCS7_SIGNER_INFO> si(PKCS7_SIGNER_INFO_new());
    // The three enc_digest bytes stand first in both expected ESC inputs.
    ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char *>("\x01\x02\x03"), 3);
    // Each attribute is written by hand: its type is these 12 bytes plus the last arc from the
    // table, followed by a SET holding the value.
    const std::string oid_prefix = "\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x02";
    struct Attr {
        int nid;
        char last_arc;
        std::string value;
        // Header sizes follow from tlv: the first attribute's content is 20 bytes, short form, 2
        // octets. The second holds a 147-byte value, 163 content bytes, 81 a3, 3 octets. The third
        // holds a 304-byte value, 321 content bytes, 82 01 41, 4 octets.
        size_t header; // outer tag and length octets
    } attrs[] = {
        {NID_id_smime_aa_timeStampToken, '\x0e', tlv(0x30, "\x02\x01\x05"), 2},
        {NID_id_smime_aa_ets_CertificateRefs, '\x15', tlv(0x30, std::string(0x90, '\x04')), 3},
        {NID_id_smime_aa_ets_RevocationRefs, '\x16', tlv(0x30, std::string(300, '\x05')), 4},
    };
    std::string with = "\x01\x02\x03";
    std::string without = with;
    size_t len = 0;
    for (const Attr &a : attrs) {
        // The ESC input is refused until all three attributes are present, so it is checked before
        // each addition.
        EXPECT_EQ(get_esc_timestamp_tbs(si.get(), &len, 1), nullptr); // not all three there yet
        ASSERT_EQ(SSF_PKCS7_add_attribute(reinterpret_cast<const unsigned char *>(a.value.data()),
                                          a.value.size(), a.nid, V_ASN1_SEQUENCE, si.get()),
                  1);
        const std::string whole = tlv(0x30, oid_prefix + a.last_arc + tlv(0x31, a.value));
        // This recomputes the header from the length octet: 2 in short form, or 2 plus the number
        // of length octets in long form. The table's header values must agree.
        ASSERT_EQ(whole.size() - a.header, whole.size() - (whole[1] & 0x80 ? 2 + (whole[1] & 0x7f) : 2));
        with += whole;
        // Without headers, each attribute contributes only its contents, its type and SET, with
        // the outer tag and length removed.
        without += whole.substr(a.header);
    }
    for (const int headers : {1, 0}) {
        unsigned char *buf = get_esc_timestamp_tbs(si.get(), &len, headers);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char *>(buf), len)),
                  hex(headers != 0 ? with : without));
        // The test releases the returned buffer with std::free.
        std::free(buf);
    }
    // find_attr_by_nid returns the stored attribute itself. Attributes keep the order they were
    // added in, so the third one sits at index 2.
    EXPECT_EQ(find_attr_by_nid(NID_id_smime_aa_ets_RevocationRefs, si->unauth_attr),
              sk_X509_ATTRIBUTE_value(si->unauth_attr, 2));
    EXPECT_EQ(find_attr_by_nid(NID_id_smime_aa_ets_escTimeStamp, si->unauth_attr), nullptr);
}

TEST(EnhHelpers, HexTextBuffersGenTimesAndObjects)
{
    EXPECT_STREQ(bytes_to_hex_string(nullptr), "");
    const kvt_ptr<ASN1_STRING> s(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char *>("\x00\xab\x10"), 3);
    // Bytes are written as lowercase hex pairs separated by single spaces, with no trailing space.
    EXPECT_STREQ(bytes_to_hex_string(s.get()), "00 ab 10");
    const std::string long_value(400, '\x11');
    ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char *>(long_value.data()), 400);
    // For 400 bytes the test expects only 341 of them in the text: 341 * 3 - 1 = 1022 characters.
    EXPECT_EQ(std::string(bytes_to_hex_string(s.get())).size(), 341u * 3 - 1);

    size_t len = 0;
    // buf_append grows the buffer and adds to len. Appending zero bytes from null keeps the buffer
    // and length, so the result is "abcde" with len 5.
    unsigned char *buf = buf_append(nullptr, 3, &len, "abc");
    buf = buf_append(buf, 0, &len, nullptr);
    buf = buf_append(buf, 2, &len, "de");
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "abcde");
    std::free(buf);

    const kvt_ptr<TS_TST_INFO> a(TS_TST_INFO_new());
    const kvt_ptr<TS_TST_INFO> b(TS_TST_INFO_new());
    const kvt_ptr<ASN1_STRING> t(ASN1_GENERALIZEDTIME_new());
    ASN1_GENERALIZEDTIME_set_string(t.get(), "20260101000000Z");
    // TS_TST_INFO_set_time stores its own copy, so t can be reused for the one-second-later time.
    TS_TST_INFO_set_time(a.get(), t.get());
    ASN1_GENERALIZEDTIME_set_string(t.get(), "20260101000001Z");
    TS_TST_INFO_set_time(b.get(), t.get());
    EXPECT_LT(compare_ts_gen_time(a.get(), b.get()), 0);
    EXPECT_GT(compare_ts_gen_time(b.get(), a.get()), 0);
    EXPECT_EQ(compare_ts_gen_time(a.get(), a.get()), 0);

    test_pki::init();
    // Registration returns 0 on both calls, and the NIDs read between the calls do not change, so
    // a second registration adds no new objects.
    ASSERT_EQ(SSF_register_additional_OIDS(), 0);
    const int v2 = ssf_nid_signing_certificate_v2();
    const int arch = ssf_nid_archive_timestamp_v2();
    ASSERT_EQ(SSF_register_additional_OIDS(), 0);
    EXPECT_EQ(ssf_nid_signing_certificate_v2(), v2);
    EXPECT_EQ(ssf_nid_archive_timestamp_v2(), arch);
}

} // namespace
