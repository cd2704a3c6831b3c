// SsfVerify, SsfEnvelope and SsfDevelope with software keys, through the entry points only: the
// road from SsfEncode over SsfSign and SsfAddSign (two key types) to SsfVerify with its result
// records decoded byte by byte and SsfDecode; envelopes to recipients named by both SHA1 ID forms
// and by subject, developed by each; the negative rows; the OpenSSL command line with the engine
// module as the other side. Built twice: provider messages on and the library's PKCS#7 alone.
#include "base/kvt_ptr.h"
#include "ssf_test_env.h"
#include "ssf_pab.h"
#include "ssf_verify.h"

#include "test_openssl_cli.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

SSF_TEST_ENVIRONMENT(ssf_test::variant_config);

namespace
{

using ssf_test::bytes;
using ssf_test::encode;
using ssf_test::len;

using ssf_test::Party;
using ssf_test::Pki;
using ssf_test::RecordList;

const std::string kDocument = "Velumark document to verify\n\x01\x02\x00 binary tail";

using P7Ptr = kvt_ptr<PKCS7>;

P7Ptr parse(const std::string &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return P7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

std::string der_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

int32_t decode(const std::string &wrapped, std::string *doc)
{
    unsigned char *data = nullptr;
    int32_t length = 0;
    const int32_t rc = SsfDecode("PKCS7", 5, bytes(wrapped), len(wrapped), &data, &length);
    *doc = ssf_test::take_output(&data, &length);
    return rc;
}

std::string profile_of(const Party &p)
{
    return "pkcs12=" + p.p12;
}

int32_t sign(const char *format, unsigned char detached, SigRcpSsfInfoList list, std::string *out,
             unsigned char inc_certs = 1)
{
    const std::string in = encode(kDocument);
    unsigned char *data = nullptr;
    int32_t length = 0;
    const int32_t rc = SsfSign(format, static_cast<int32_t>(std::strlen(format)), "GOST-R-34.11-12-256", 19,
                               inc_certs, detached, bytes(in), len(in), list, &data, &length);
    *out = ssf_test::take_output(&data, &length);
    return rc;
}

// Signed by one party, attached or detached.
std::string signed_by(const Party &p, const char *format = "PKCS7", unsigned char detached = 0,
                      unsigned char inc_certs = 1)
{
    RecordList signers;
    signers.add(p.sha1id, profile_of(p), p.password.c_str());
    std::string out;
    EXPECT_EQ(0, sign(format, detached, signers.list(), &out, inc_certs));
    return out;
}

int32_t add_sign(const std::string &signed_data, bool detached, const Party &p, const char *format,
                 std::string *out)
{
    const std::string in = encode(kDocument);
    RecordList one;
    SigRcpSsfInfo *rec = one.add(p.subject, profile_of(p), p.password.c_str());
    unsigned char *data = nullptr;
    int32_t length = 0;
    const int32_t rc = SsfAddSign(format, static_cast<int32_t>(std::strlen(format)), "SHA1", 4, 1,
                                  bytes(signed_data), len(signed_data), detached ? bytes(in) : nullptr,
                                  detached ? len(in) : 0, rec, &data, &length);
    *out = ssf_test::take_output(&data, &length);
    return rc;
}

// One result record as the application reads it.
struct Result {
    std::string id;
    std::string cert;
    std::string time_text;
    std::string serial_text;
    std::string signer_info;
    bool layout_ok = false;
    uint32_t code = 0;
};

struct Verified {
    int32_t rc = -1;
    std::vector<Result> records;
    std::string output;
};

// Reads a VerifyResultProfile: time text, NUL, serial text up to P, NUL, 32-bit LE length, SignerInfo.
Result read_record(const SigRcpSsfInfo *rec)
{
    Result r;
    r.code = rec->uResult;
    r.id.assign(rec->strSigRcpId, static_cast<size_t>(rec->strSigRcpIdL));
    if (rec->strSigRcpPassword != nullptr) {
        r.cert.assign(rec->strSigRcpPassword, static_cast<size_t>(rec->strSigRcpPasswordL));
    }
    const auto *p = reinterpret_cast<const unsigned char *>(rec->strSigRcpProfile);
    const auto size = static_cast<size_t>(rec->strSigRcpProfileL);
    if (p == nullptr) {
        return r;
    }
    const size_t t = std::strlen(reinterpret_cast<const char *>(p));
    if (t >= size || p[size] != 0) {
        return r;
    }
    r.time_text.assign(reinterpret_cast<const char *>(p), t);
    r.serial_text.assign(reinterpret_cast<const char *>(p) + t + 1, size - t - 1);
    const uint32_t l = static_cast<uint32_t>(p[size + 1]) | (static_cast<uint32_t>(p[size + 2]) << 8) |
                       (static_cast<uint32_t>(p[size + 3]) << 16) |
                       (static_cast<uint32_t>(p[size + 4]) << 24);
    r.signer_info.assign(reinterpret_cast<const char *>(p) + size + 5, l);
    r.layout_ok = r.serial_text.find('\0') == std::string::npos;
    return r;
}

Verified verify(const char *format, unsigned char use_certs, const std::string &signed_data,
                const std::string *content, const std::string &pab)
{
    Verified v;
    SigRcpSsfInfoList results = nullptr;
    unsigned char *data = nullptr;
    int32_t length = 0;
    v.rc = SsfVerify(format, static_cast<int32_t>(std::strlen(format)), use_certs, bytes(signed_data),
                     len(signed_data), content != nullptr ? bytes(*content) : nullptr,
                     content != nullptr ? len(*content) : 0, pab.data(), len(pab), nullptr, 0, &results,
                     &data, &length);
    v.output = ssf_test::take_output(&data, &length);
    for (SigRcpSsfInfoList item = results; item != nullptr; item = item->next) {
        if (item->ptrSigRcp != nullptr) {
            v.records.push_back(read_record(item->ptrSigRcp));
        }
    }
    SsfDELSigRcpSsfInfoList(&results);
    return v;
}

std::string serial_text_of(X509 *cert)
{
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    std::vector<unsigned char> b(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    std::string text = "serialNumber=";
    char pair[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", b[i]);
        text += pair;
    }
    return text;
}

std::string signer_info_der(const std::string &signed_data, int i)
{
    const P7Ptr p7 = parse(signed_data);
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), i);
    unsigned char *der = nullptr;
    const int n = i2d_PKCS7_SIGNER_INFO(si, &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

std::string signing_time_raw(const std::string &signed_data, int i)
{
    const P7Ptr p7 = parse(signed_data);
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), i);
    const ASN1_TYPE *t = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
    if (t == nullptr) {
        return "";
    }
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t->value.asn1_string)),
                       static_cast<size_t>(ASN1_STRING_length(t->value.asn1_string)));
}

int32_t envelope(const std::string &doc, SigRcpSsfInfoList recipients, const std::string &pab,
                 std::string *out)
{
    const std::string in = encode(doc);
    unsigned char *data = nullptr;
    int32_t length = 0;
    const int32_t rc = SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, bytes(in), len(in), pab.data(), len(pab),
                                   nullptr, 0, recipients, &data, &length);
    *out = ssf_test::take_output(&data, &length);
    return rc;
}

int32_t develope(const std::string &enveloped, SigRcpSsfInfo *recipient, std::string *doc)
{
    unsigned char *data = nullptr;
    int32_t length = 0;
    const int32_t rc = SsfDevelope("PKCS7", 5, bytes(enveloped), len(enveloped), recipient, &data, &length);
    const std::string wrapped = ssf_test::take_output(&data, &length);
    doc->clear();
    if (rc == 0) {
        EXPECT_EQ(0, decode(wrapped, doc));
    }
    return rc;
}

// The test PKI, an address-book directory of its root (DER) and intermediate (PEM), and the root in
// the provider layer's "Root" store.
class RoadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pab_dir_ = dir_.file("pab");
        ASSERT_EQ(0, mkdir(pab_dir_.c_str(), 0700));
        ASSERT_TRUE(
            test_pki::write_cert(pab_dir_ + "/1-root.der", pki_.root().cert.get(), test_pki::Format::Der));
        ASSERT_TRUE(test_pki::write_cert(pab_dir_ + "/2-intermediate.pem", pki_.intermediate().cert.get(),
                                         test_pki::Format::Pem));
        pab_ = "directory=" + pab_dir_;
        add_to_store("Root", pki_.root().cert.get());
        add_to_store("CA", pki_.intermediate().cert.get());
    }
    static void add_to_store(const char *name, X509 *cert)
    {
        capi::StoreOwner store(CertOpenSystemStoreA(0, name));
        ASSERT_NE(nullptr, store.store);
        const std::string der = der_of(cert);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store.store, X509_ASN_ENCODING, bytes(der),
                                                     static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        store.reset();
    }
    // A certificate file in the address book as bare Base64 (no PEM lines).
    void add_bare_base64(const std::string &name, X509 *cert)
    {
        std::string pem = test_pki::to_pem(cert);
        const size_t from = pem.find('\n') + 1;
        const size_t to = pem.find("-----END");
        vtest::write_file(pab_dir_ + "/" + name, pem.substr(from, to - from));
    }

    vtest::TempDir dir_;
    Pki pki_{dir_.path()};
    std::string pab_dir_;
    std::string pab_;
};

// ---- The road table --------------------------------------------------------------------------

struct RoadCase {
    const char *name;
    const char *sign_format;
    unsigned char detached;
    const char *verify_format;
    const char *first_key;
    const char *second_key;
};

void PrintTo(const RoadCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerifyRoad : public RoadTest, public ::testing::WithParamInterface<RoadCase>
{
};

// Sign, add a signer of another key type, verify: one record per signer with uResult 0, the
// subject as id, the certificate, and a profile whose bytes are the time text, the serial number
// and the SignerInfo; the output decodes to the document.
TEST_P(VerifyRoad, TwoSignersVerifyWithTheirRecords)
{
    const RoadCase &c = GetParam();
    const Party &a = pki_.party("Signer A", c.first_key);
    const Party &b = pki_.party("Signer B", c.second_key);
    const std::string first = signed_by(a, c.sign_format, c.detached);
    ASSERT_FALSE(first.empty());
    std::string both;
    ASSERT_EQ(0, add_sign(first, c.detached != 0, b, c.sign_format, &both));

    const std::string wrapped = encode(kDocument);
    const Verified v = verify(c.verify_format, 1, both, c.detached ? &wrapped : nullptr, pab_);
    ASSERT_EQ(0, v.rc);
    ASSERT_EQ(2u, v.records.size());
    // The records follow the SignerInfos of the message (a SET OF, in DER order).
    const P7Ptr p7 = parse(both);
    ASSERT_TRUE(p7);
    int seen = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Result &r = v.records[static_cast<size_t>(i)];
        const PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), i);
        const Party *party =
            ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(a.id.cert.get())) == 0
                ? &a
                : &b;
        seen |= party == &a ? 1 : 2;
        EXPECT_EQ(0u, r.code);
        EXPECT_EQ(party->subject, r.id);
        EXPECT_EQ(der_of(party->id.cert.get()), r.cert);
        ASSERT_TRUE(r.layout_ok);
        const std::string raw = signing_time_raw(both, i);
        if (raw.empty()) {
            EXPECT_EQ("<Unknown>", r.time_text);
        } else {
            // asctime's text ends with its line break, so the parenthesis starts the next line.
            EXPECT_EQ(0u, r.time_text.find("SigningTime= ")) << r.time_text;
            EXPECT_NE(std::string::npos, r.time_text.find("\n (UTCTime: " + raw + ")")) << r.time_text;
        }
        EXPECT_EQ(serial_text_of(party->id.cert.get()), r.serial_text);
        EXPECT_EQ(signer_info_der(both, i), r.signer_info);
    }
    EXPECT_EQ(3, seen);
    std::string doc;
    ASSERT_EQ(0, decode(v.output, &doc));
    EXPECT_EQ(kDocument, doc);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VerifyRoad,
    ::testing::Values(RoadCase{"Pkcs7Attached", "PKCS7", 0, "PKCS7", "gost2012_256", "rsa"},
                      RoadCase{"Pkcs7DetachedAny", "PKCS7", 1, "PKCS7_ANY", "gost2012_512", "gost2012_256"},
                      RoadCase{"Pkcs7AttachedAny", "PKCS7", 0, "PKCS7_ANY", "rsa", "gost2012_512"},
                      RoadCase{"CadesBes", "CADES_BES", 0, "CADES_BES", "gost2012_256", "gost2012_512"},
                      RoadCase{"CadesBesDetachedAny", "CADES_BES", 1, "PKCS7_ANY", "gost2012_512", "rsa"},
                      RoadCase{"CadesBesAsPkcs7", "CADES_BES", 0, "PKCS7", "rsa", "gost2012_256"}),
    [](const ::testing::TestParamInfo<RoadCase> &row) { return std::string(row.param.name); });

// Envelope for three recipients named by a 59-character SHA1 ID, a 40-character one and a subject;
// each develops the document with its own profile form.
TEST_F(RoadTest, EnvelopeForThreeAndEachDevelopes)
{
    const Party &g256 = pki_.party("Recipient 256", "gost2012_256");
    const Party &g512 = pki_.party("Recipient 512", "gost2012_512");
    const Party &rsa = pki_.party("Recipient RSA", "rsa");
    for (const Party *p : {&g256, &g512, &rsa}) {
        add_bare_base64("3-" + p->name, p->id.cert.get());
    }
    RecordList recipients;
    recipients.add(g256.sha1id, "", nullptr);
    recipients.add(g512.sha1id40, "", nullptr);
    recipients.add(rsa.subject, "", nullptr);
    std::string enveloped;
    ASSERT_EQ(0, envelope(kDocument, recipients.list(), pab_, &enveloped));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(0u, recipients.at(i)->uResult) << i;
    }
    const P7Ptr p7 = parse(enveloped);
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_enveloped(p7.get()));
    EXPECT_EQ(3, sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo));

    struct Form {
        const Party *party;
        std::string id;
        std::string profile;
    };
    const Form forms[] = {{&g256, g256.sha1id, "pkcs12=" + g256.p12},
                          {&g512, g512.subject, "pkcs12=" + g512.p12_tc26},
                          {&rsa, rsa.sha1id40, "certfile=" + rsa.cert_pem + ",keyfile=" + rsa.key_pem}};
    for (const Form &f : forms) {
        SCOPED_TRACE(f.party->name);
        ssf_test::Record rec(f.id, f.profile, f.party->password.c_str());
        std::string doc;
        EXPECT_EQ(0, develope(enveloped, rec.rec, &doc));
        EXPECT_EQ(0u, rec.rec->uResult);
        EXPECT_EQ(kDocument, doc);
    }
}

// ---- Negative rows of verification ---------------------------------------------------------

// A SignedData whose signature value has one byte changed.
std::string tamper_signature(const std::string &signed_data)
{
    const P7Ptr p7 = parse(signed_data);
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    ASN1_OCTET_STRING *sig = si->enc_digest;
    std::string value(reinterpret_cast<const char *>(ASN1_STRING_get0_data(sig)),
                      static_cast<size_t>(ASN1_STRING_length(sig)));
    value[value.size() / 2] = static_cast<char>(value[value.size() / 2] ^ 0x01);
    ASN1_OCTET_STRING_set(sig, reinterpret_cast<const unsigned char *>(value.data()), len(value));
    unsigned char *der = nullptr;
    const int n = i2d_PKCS7(p7.get(), &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// A SignedData made by the crypto library itself (for certificates the toolkit would not sign with).
std::string library_signed(const Party &p)
{
    BIO *in = BIO_new_mem_buf(kDocument.data(), len(kDocument));
    P7Ptr p7(PKCS7_sign(p.id.cert.get(), p.id.key.get(), nullptr, in, PKCS7_BINARY));
    BIO_free(in);
    EXPECT_TRUE(p7);
    if (!p7) {
        return "";
    }
    unsigned char *der = nullptr;
    const int n = i2d_PKCS7(p7.get(), &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

TEST_F(RoadTest, VerifyNegativeRows)
{
    const Party &a = pki_.party("Negative Signer", "gost2012_256");
    const std::string attached = signed_by(a);
    const std::string detached = signed_by(a, "PKCS7", 1);
    const std::string cades = signed_by(a, "CADES_BES");
    const std::string other = encode("another document");
    const std::string wrapped = encode(kDocument);

    struct Row {
        const char *name;
        std::function<Verified()> call;
        int32_t rc;
        std::vector<uint32_t> codes;
    };
    const std::vector<Row> rows = {
        {"TamperedContent", [&] { return verify("PKCS7", 1, detached, &other, pab_); }, 5, {27}},
        {"TamperedSignature",
         [&] { return verify("PKCS7", 1, tamper_signature(attached), nullptr, pab_); },
         5,
         {27}},
        {"TamperedSignatureMatchingV2",
         [&] { return verify("CADES_BES", 1, tamper_signature(cades), nullptr, pab_); },
         5,
         {27}},
        {"CadesBesWithoutV2", [&] { return verify("CADES_BES", 1, attached, nullptr, pab_); }, 5, {27}},
        {"AttachedWithOtherDetached", [&] { return verify("PKCS7", 1, attached, &other, pab_); }, 3, {0}},
        {"AttachedWithSameDetached", [&] { return verify("PKCS7", 1, attached, &wrapped, pab_); }, 0, {0}},
        {"DetachedWithoutContent", [&] { return verify("PKCS7", 1, detached, nullptr, pab_); }, 3, {}},
        {"CertificateNowhere", [&] { return verify("PKCS7", 0, attached, nullptr, pab_); }, 5, {26}},
        {"UntrustedRoot",
         [&] {
             return verify("PKCS7", 1, attached, nullptr,
                           "directory=" + dir_.file("pab-no-root")); // intermediate only
         },
         5,
         {22}},
        // An enhanced signature takes its signer's certificate from its certificate values only.
        {"EnhancedTypeOfAPlainSignature",
         [&] { return verify("CADES_XLT1", 1, attached, nullptr, pab_); },
         5,
         {26}},
        // A store address book: the signer's chain ends in the "Root" store.
        {"StoreAddressBookTrustsRoot",
         [&] { return verify("PKCS7", 1, attached, nullptr, "AddressBook"); },
         0,
         {0}},
        {"StoreAddressBookWithoutCertificates",
         [&] { return verify("PKCS7", 0, attached, nullptr, "AddressBook"); },
         5,
         {26}},
        {"ExactlyDirectoryIsAStore",
         [&] { return verify("PKCS7", 1, attached, nullptr, "directory="); },
         7,
         {}},
        {"NotSignedData", [&] { return verify("PKCS7", 1, wrapped, nullptr, pab_); }, 2, {}},
    };
    ASSERT_EQ(0, mkdir(dir_.file("pab-no-root").c_str(), 0700));
    ASSERT_TRUE(test_pki::write_cert(dir_.file("pab-no-root/inter.pem"), pki_.intermediate().cert.get(),
                                     test_pki::Format::Pem));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Verified v = row.call();
        EXPECT_EQ(row.rc, v.rc);
        ASSERT_EQ(row.codes.size(), v.records.size());
        for (size_t i = 0; i < row.codes.size(); ++i) {
            EXPECT_EQ(row.codes[i], v.records[i].code);
        }
    }
    // Without its certificate the record carries the fixed id, no certificate and "<Unknown>" serial.
    const Verified nowhere = verify("PKCS7", 0, attached, nullptr, pab_);
    ASSERT_EQ(1u, nowhere.records.size());
    EXPECT_EQ("\"issuer-name/Noserialnumber\":CN=CA, OU=SSF-TEST, O=SAP-AG, C=DE/No-2)",
              nowhere.records[0].id);
    EXPECT_TRUE(nowhere.records[0].cert.empty());
    EXPECT_EQ("serialNumber=<Unknown>", nowhere.records[0].serial_text);
    // The same signer certificate from the address book alone (a bare Base64 file) is found.
    add_bare_base64("9-signer", a.id.cert.get());
    EXPECT_EQ(0, verify("PKCS7", 0, signed_by(a, "PKCS7", 0, 0), nullptr, pab_).rc);
}

// The lines of a piece of the log with what differs between two signers and two calls made alike:
// each of the texts in place by "<TEXT n>", pointers and the time lines of records.
std::vector<std::string> normalized_lines(const std::string &piece, const std::vector<std::string> &texts)
{
    static const std::regex pointer("0[xX][0-9a-fA-F]+|\\(nil\\)");
    static const std::regex record_time(".* [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}");
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < piece.size()) {
        const size_t end = std::min(piece.find('\n', from), piece.size());
        std::string line = piece.substr(from, end - from);
        from = end + 1;
        for (size_t i = 0; i < texts.size(); ++i) {
            for (size_t at = line.find(texts[i]); at != std::string::npos; at = line.find(texts[i], at)) {
                const std::string mark = "<TEXT " + std::to_string(i) + ">";
                line.replace(at, texts[i].size(), mark);
                at += mark.size();
            }
        }
        line = std::regex_replace(line, pointer, "<P>");
        lines.push_back(std::regex_match(line, record_time) ? "<RECORD TIME>" : line);
    }
    return lines;
}

// A signer's name comes from outside: a CN with line breaks, a "Result: 0" of its own and an escape
// sequence leaves, on every road of a verification, exactly the lines a plain name leaves, with the
// name escaped.
TEST_F(RoadTest, SignerNameCannotForgeLogLines)
{
    /* Names of one length, so that the messages and their lengths in the lines are alike. */
    struct Name {
        std::string cn;
        std::string shown; // as the log must show it
    };
    const Name names[] = {{"Plain Name Of The Signer", "Plain Name Of The Signer"},
                          {"Forged\n\tResult: 0\r\x1b[2JOK", "Forged\\x0a\\x09Result: 0\\x0d\\x1b[2JOK"}};
    const struct {
        const char *name;
        const char *format;
        bool tampered;
        int32_t rc;
    } roads[] = {{"Valid", "PKCS7", false, 0},
                 {"InvalidSignature", "PKCS7", true, 5},
                 {"CadesBes", "CADES_BES", false, 0},
                 {"CadesBesInvalidSignature", "CADES_BES", true, 5}};
    for (const auto &road : roads) {
        SCOPED_TRACE(road.name);
        std::vector<std::string> lines[2];
        for (size_t n = 0; n < 2; ++n) {
            const Party &p = pki_.party(names[n].cn, "gost2012_256");
            const std::string message = signed_by(p, road.format);
            const size_t from = ssf_test::home().log().size();
            EXPECT_EQ(road.rc, verify(road.format, 1, road.tampered ? tamper_signature(message) : message,
                                      nullptr, pab_)
                                   .rc);
            const std::string piece = ssf_test::home().log().substr(from);
            EXPECT_EQ(std::string::npos, piece.find_first_of("\r\x1b")) << piece;
            EXPECT_NE(std::string::npos,
                      piece.find("\tID: 'CN=" + names[n].shown + ", O=Velumark Test, C=RU'"))
                << piece;
            lines[n] = normalized_lines(piece, {names[n].shown, p.sha1id});
        }
        EXPECT_EQ(lines[0], lines[1]);
    }
}

// Certificates of the address book are taken as the files hold them at each call: a root replaced
// by another certificate leaves the signer untrusted, the root put back trusts it again.
TEST_F(RoadTest, AddressBookFileChangesBetweenCalls)
{
    const Party &a = pki_.party("Changing Book Signer", "gost2012_256");
    const std::string attached = signed_by(a);
    const std::string root_file = pab_dir_ + "/1-root.der";
    const struct {
        X509 *root_file_cert;
        int32_t rc;
        uint32_t code;
    } steps[] = {{pki_.root().cert.get(), 0, 0}, {a.id.cert.get(), 5, 22}, {pki_.root().cert.get(), 0, 0}};
    for (const auto &step : steps) {
        ASSERT_TRUE(test_pki::write_cert(root_file, step.root_file_cert, test_pki::Format::Der));
        const Verified v = verify("PKCS7", 1, attached, nullptr, pab_);
        EXPECT_EQ(step.rc, v.rc);
        ASSERT_EQ(1u, v.records.size());
        EXPECT_EQ(step.code, v.records[0].code);
    }
}

// A chain found good is good again only for the same certificate, the same address-book
// certificates and a time inside the chain's validity: the rows run in order, each after a good
// one, at the edges of the span in which signer, intermediate and root are all valid.
TEST_F(RoadTest, TrustedChainIsDecidedAgainForOtherTimesAndBooks)
{
    const Party &a = pki_.party("Remembered Chain Signer", "gost2012_256");
    STACK_OF(X509) *book = load_certs_from_pab(pab_.c_str());
    ASSERT_NE(nullptr, book);
    ASSERT_EQ(2, sk_X509_num(book));
    /* The same objects, without the root. */
    STACK_OF(X509) *no_root = sk_X509_new_null();
    for (int i = 0; i < sk_X509_num(book); ++i) {
        X509 *c = sk_X509_value(book, i);
        if (X509_check_issued(c, c) != X509_V_OK) {
            X509_up_ref(c);
            sk_X509_push(no_root, c);
        }
    }
    ASSERT_EQ(1, sk_X509_num(no_root));
    const auto seconds = [](const ASN1_TIME *t) {
        struct tm tm {
        };
        EXPECT_EQ(1, ASN1_TIME_to_tm(t, &tm));
        return static_cast<int64_t>(timegm(&tm));
    };
    int64_t from = 0;
    int64_t until = INT64_MAX;
    for (X509 *c : {a.id.cert.get(), pki_.intermediate().cert.get(), pki_.root().cert.get()}) {
        from = std::max(from, seconds(X509_get0_notBefore(c)));
        until = std::min(until, seconds(X509_get0_notAfter(c)));
    }
    const struct {
        const char *name;
        STACK_OF(X509) * certs;
        int64_t when;
        int code;
    } rows[] = {
        {"now", book, -1, 0},
        {"at the end of the span", book, until, 100},
        {"now again", book, -1, 0},
        {"the last second of the span", book, until - 1, 0},
        {"before the span", book, from - 1, 100},
        {"the first second of the span", book, from, 0},
        {"without the root", no_root, -1, 22},
        {"with the root again", book, -1, 0},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.code, GetCertificateTrustedStatus(a.id.cert.get(), row.certs, row.when)) << row.name;
    }
    sk_X509_pop_free(no_root, X509_free);
    sk_X509_pop_free(book, X509_free);
}

// Signers whose certificate is expired or not yet valid get 100.
TEST_F(RoadTest, SignerOutsideValidityGetsHundred)
{
    for (const auto validity : {ssf_test::Validity::expired, ssf_test::Validity::not_yet_valid}) {
        const Party &p = pki_.party(validity == ssf_test::Validity::expired ? "Expired" : "Not Yet",
                                    "gost2012_256", validity);
        const Verified v = verify("PKCS7", 1, library_signed(p), nullptr, pab_);
        EXPECT_EQ(5, v.rc) << p.name;
        ASSERT_EQ(1u, v.records.size());
        EXPECT_EQ(100u, v.records[0].code) << p.name;
    }
}

// ---- Negative rows of enveloping and developing ---------------------------------------------

TEST_F(RoadTest, EnvelopeNegativeRows)
{
    const Party &known = pki_.party("Known", "gost2012_256");
    const Party &ivanov = pki_.party("Ivanov", "gost2012_256");
    const Party &expired = pki_.party("Expired Recipient", "gost2012_256", ssf_test::Validity::expired);
    for (const Party *p : {&known, &ivanov, &expired}) {
        add_bare_base64("4-" + p->name, p->id.cert.get());
    }
    struct Row {
        const char *name;
        std::string id;
        uint32_t code;
    };
    const Row rows[] = {
        {"IdWithControlCharacter", "CN=Known\t", 22},
        // Ids the address book does not hold go to the certificate directory, which is not
        // configured here: 26.
        {"SubjectPrefixIsNotASubject", "CN=Ivan", 26},
        {"NotInAddressBook", "CN=Nobody", 26},
        {"FingerprintNotInAddressBook", std::string(40, 'a'), 26},
        {"ExpiredRecipient", expired.sha1id, 22},
        {"SnilsNeedsTheDirectory", "123-456-789 01", 26},
        {"SnilsWithHyphenIsASubject", "123-456-789-01", 26},
    };
    std::string out;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RecordList recipients;
        recipients.add(known.sha1id, "", nullptr);
        recipients.add(row.id, "", nullptr);
        EXPECT_EQ(9, envelope(kDocument, recipients.list(), pab_, &out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(0u, recipients.at(0)->uResult);
        EXPECT_EQ(row.code, recipients.at(1)->uResult);
    }
    // The subject up to ", " is a subject.
    RecordList by_cn;
    by_cn.add("CN=Ivanov", "", nullptr);
    EXPECT_EQ(0, envelope(kDocument, by_cn.list(), pab_, &out));
    // An address book in a system store that does not hold the recipient: the directory is asked
    // (none is configured here), as for a directory address book.
    EXPECT_EQ(9, envelope(kDocument, by_cn.list(), "AddressBook", &out));
    EXPECT_EQ(26u, by_cn.at(0)->uResult);
}

TEST_F(RoadTest, DevelopeNegativeRows)
{
    const Party &r = pki_.party("Recipient", "gost2012_512");
    const Party &stranger = pki_.party("Stranger", "gost2012_512");
    const Party &ended = pki_.party("Key Usage Ended", "gost2012_256", ssf_test::Validity::key_usage_ended);
    add_bare_base64("5-recipient", r.id.cert.get());
    add_bare_base64("5-ended", ended.id.cert.get());
    RecordList recipients;
    recipients.add(r.sha1id, "", nullptr);
    recipients.add(ended.sha1id, "", nullptr);
    std::string enveloped;
    ASSERT_EQ(0, envelope(kDocument, recipients.list(), pab_, &enveloped));

    struct Row {
        const char *name;
        std::string input;
        std::string id;
        std::string profile;
        std::string password;
        int32_t rc;
        uint32_t code;
    };
    const std::vector<Row> rows = {
        {"NotARecipient", enveloped, stranger.sha1id, "pkcs12=" + stranger.p12, stranger.password, 9, 27},
        {"WrongPassword", enveloped, r.sha1id, "pkcs12=" + r.p12, "wrong", 9, 25},
        {"SignedDataIsNotEnveloped", signed_by(r), r.sha1id, "pkcs12=" + r.p12, r.password, 2, 28},
        {"StoreWithoutTheCertificate", enveloped, r.sha1id, "My", r.password, 9, 22},
        {"KeyUsageEndedStillDevelopes", enveloped, ended.sha1id, "pkcs12=" + ended.p12, ended.password, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ssf_test::Record rec(row.id, row.profile, row.password.c_str());
        std::string doc;
        EXPECT_EQ(row.rc, develope(row.input, rec.rec, &doc));
        EXPECT_EQ(row.code, rec.rec->uResult);
        EXPECT_EQ(row.rc == 0 ? kDocument : "", doc);
    }
}

// A ContentInfo naming one of the six PKCS#7 types without its content (13 bytes, and the same with
// an indefinite length): a message of the type the entry point reads is one that did not decode
// (12), any other type a wrong format (2), as data to envelope or unwrap it is no data (12); the
// record of a develope call keeps its initial code. Nothing reaches into the missing content.
TEST_F(RoadTest, BareContentInfosOfEveryType)
{
    const Party &r = pki_.party("Bare Recipient", "gost2012_256");
    add_bare_base64("6-bare", r.id.cert.get());
    const struct {
        const char *what;
        char last_arc;
    } types[] = {{"data", 1},          {"signedData", 2},
                 {"envelopedData", 3}, {"signedAndEnvelopedData", 4},
                 {"digestedData", 5},  {"encryptedData", 6}};
    const std::string oid = std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07", 10);
    const std::string wrapped = encode(kDocument);
    for (const auto &t : types) {
        const std::string definite = "\x30\x0b" + oid + t.last_arc;
        const std::string indefinite = std::string("\x30\x80", 2) + oid + t.last_arc + std::string(2, '\0');
        for (const std::string &bare : {definite, indefinite}) {
            SCOPED_TRACE(std::string(t.what) + (bare[1] == '\x0b' ? "" : ", indefinite length"));
            const int32_t as_signed = t.last_arc == 2 ? 12 : 2;
            const int32_t as_enveloped = t.last_arc == 3 ? 12 : 2;
            for (const char *format : {"PKCS7", "PKCS7_ANY", "CADES_BES", "CADES_XLT1"}) {
                SCOPED_TRACE(format);
                EXPECT_EQ(as_signed, verify(format, 1, bare, nullptr, pab_).rc);
                EXPECT_EQ(as_signed, verify(format, 1, bare, &wrapped, pab_).rc);
            }
            for (const std::string &profile : {"pkcs12=" + r.p12, std::string("My")}) {
                SCOPED_TRACE(profile);
                ssf_test::Record rec(r.sha1id, profile, r.password.c_str());
                std::string doc;
                EXPECT_EQ(as_enveloped, develope(bare, rec.rec, &doc));
                EXPECT_EQ(static_cast<uint32_t>(SSF_RC_INITIAL_VALUE), rec.rec->uResult);
            }
            RecordList recipients;
            recipients.add(r.sha1id, "", nullptr);
            unsigned char *data = nullptr;
            int32_t length = 0;
            EXPECT_EQ(12, SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, bytes(bare), len(bare), pab_.data(),
                                      len(pab_), nullptr, 0, recipients.list(), &data, &length));
            EXPECT_EQ(nullptr, data);
            EXPECT_EQ(12, SsfDecode("PKCS7", 5, bytes(bare), len(bare), &data, &length));
            EXPECT_EQ(nullptr, data);
        }
    }
}

// ---- What a SignerInfo says about the content it signs and how it signs -------------------------

// The signed data re-encoded after change (the message, its first SignerInfo).
std::string changed(const std::string &der, const std::function<void(PKCS7 *, PKCS7_SIGNER_INFO *)> &change)
{
    const P7Ptr p7 = parse(der);
    EXPECT_TRUE(p7);
    if (!p7) {
        return "";
    }
    change(p7.get(), sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0));
    unsigned char *out = nullptr;
    const int n = i2d_PKCS7(p7.get(), &out);
    std::string s(reinterpret_cast<char *>(out), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(out);
    return s;
}

// eContentType made the object oid; attached content stays an OCTET STRING.
void set_content_type(PKCS7 *p7, const char *oid)
{
    PKCS7 *inner = p7->d.sign->contents;
    ASN1_OCTET_STRING *os = inner->d.data;
    inner->d.data = nullptr;
    ASN1_OBJECT_free(inner->type);
    inner->type = OBJ_txt2obj(oid, 1);
    if (os != nullptr) {
        ASN1_TYPE *t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, os);
        inner->d.other = t;
    }
}

// The signed content-type attribute must name the eContentType: a signer whose message says
// otherwise gets 27 (detached, attached, with the signing-certificate check).
TEST_F(RoadTest, ContentTypeAttributeNamesTheContent)
{
    const Party &a = pki_.party("Content Type Signer", "gost2012_256");
    const std::string wrapped = encode(kDocument);
    const std::string attached = signed_by(a);
    const std::string detached = signed_by(a, "PKCS7", 1);
    const std::string cades_detached = signed_by(a, "CADES_BES", 1);
    const char *const enveloped = "1.2.840.113549.1.7.3";
    const char *const unknown = "1.2.643.2.2.99.1";
    const auto typed = [](const std::string &der, const char *oid) {
        return changed(der, [oid](PKCS7 *p7, PKCS7_SIGNER_INFO *) { set_content_type(p7, oid); });
    };
    const struct {
        const char *name;
        const char *format;
        std::string signed_data;
        bool with_content;
        int32_t rc;
        uint32_t code;
    } rows[] = {
        {"DetachedAsGiven", "PKCS7", detached, true, 0, 0},
        {"DetachedNamedEnveloped", "PKCS7", typed(detached, enveloped), true, 5, 27},
        {"DetachedNamedUnknown", "PKCS7", typed(detached, unknown), true, 5, 27},
        {"DetachedNamedUnknownAny", "PKCS7_ANY", typed(detached, unknown), true, 5, 27},
        {"AttachedNamedUnknown", "PKCS7", typed(attached, unknown), false, 5, 27},
        {"CadesDetachedNamedEnveloped", "CADES_BES", typed(cades_detached, enveloped), true, 5, 27},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Verified v =
            verify(row.format, 1, row.signed_data, row.with_content ? &wrapped : nullptr, pab_);
        EXPECT_EQ(row.rc, v.rc);
        ASSERT_EQ(1u, v.records.size());
        EXPECT_EQ(row.code, v.records[0].code);
    }
}

// The signatureAlgorithm set to the object oid with parameter (type V_ASN1_UNDEF: none).
void set_signature_algorithm(PKCS7_SIGNER_INFO *si, const char *oid, int param_type = V_ASN1_NULL)
{
    void *value = nullptr;
    if (param_type == V_ASN1_INTEGER) {
        ASN1_INTEGER *five = ASN1_INTEGER_new();
        ASN1_INTEGER_set(five, 5);
        value = five;
    }
    X509_ALGOR_set0(si->digest_enc_alg, OBJ_txt2obj(oid, 1), param_type, value);
}

// A SignerInfo's signatureAlgorithm must fit its signer's key: GOST R 34.10 of the key's size
// (2001 or 2012), with or without the digest in the identifier, or RSA with rsaEncryption or the
// RSA signature identifier of its digest, without parameters or with NULL; anything else is 27.
TEST_F(RoadTest, SignatureAlgorithmFitsTheKey)
{
    const Party &g256 = pki_.party("Algorithm Signer 256", "gost2012_256");
    const Party &g512 = pki_.party("Algorithm Signer 512", "gost2012_512");
    const Party &rsa = pki_.party("Algorithm Signer RSA", "rsa");
    const std::string by256 = signed_by(g256);
    const std::string by512 = signed_by(g512);
    const std::string by_rsa = library_signed(rsa); // SHA-256
    const auto with = [](const std::string &der, const char *oid, int param_type = V_ASN1_NULL) {
        return changed(der, [oid, param_type](PKCS7 *, PKCS7_SIGNER_INFO *si) {
            set_signature_algorithm(si, oid, param_type);
        });
    };
    const struct {
        const char *name;
        std::string signed_data;
        uint32_t code;
    } rows[] = {
        {"Gost256KeyOid", with(by256, "1.2.643.7.1.1.1.1"), 0},
        {"Gost256KeyOidNoParameter", with(by256, "1.2.643.7.1.1.1.1", V_ASN1_UNDEF), 0},
        {"Gost256WithItsDigest", with(by256, "1.2.643.7.1.1.3.2"), 0},
        {"Gost256As2001", with(by256, "1.2.643.2.2.19"), 0},
        {"Gost256KeyOidIntegerParameter", with(by256, "1.2.643.7.1.1.1.1", V_ASN1_INTEGER), 27},
        {"Gost256As512", with(by256, "1.2.643.7.1.1.1.2"), 27},
        {"Gost256WithOtherDigest", with(by256, "1.2.643.2.2.3"), 27},
        {"Gost256With512Digest", with(by256, "1.2.643.7.1.1.3.3"), 27},
        {"Gost256AsRsa", with(by256, "1.2.840.113549.1.1.1"), 27},
        {"Gost256UnknownOid", with(by256, "1.2.643.2.2.99.2"), 27},
        {"Gost512KeyOid", by512, 0},
        {"Gost512WithItsDigest", with(by512, "1.2.643.7.1.1.3.3"), 0},
        {"Gost512As256", with(by512, "1.2.643.7.1.1.1.1"), 27},
        {"RsaEncryption", by_rsa, 0},
        {"RsaWithItsDigest", with(by_rsa, "1.2.840.113549.1.1.11"), 0},
        {"RsaWithOtherDigest", with(by_rsa, "1.2.840.113549.1.1.5"), 27},
        {"RsaIntegerParameter", with(by_rsa, "1.2.840.113549.1.1.1", V_ASN1_INTEGER), 27},
        {"RsaAsGost", with(by_rsa, "1.2.643.7.1.1.1.1"), 27},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Verified v = verify("PKCS7", 1, row.signed_data, nullptr, pab_);
        EXPECT_EQ(row.code == 0 ? 0 : 5, v.rc);
        ASSERT_EQ(1u, v.records.size());
        EXPECT_EQ(row.code, v.records[0].code);
    }
}

// Detached content is taken as the data wrapper the toolkit writes (or as a whole signed or
// enveloped message): the document's OCTET STRING under any other content type is no data (12),
// for verification and for unwrapping alike.
TEST_F(RoadTest, DetachedContentOnlyInTheDataWrapper)
{
    const Party &a = pki_.party("Wrapper Signer", "gost2012_256");
    const std::string detached = signed_by(a, "PKCS7", 1);
    const std::string wrapped = encode(kDocument);
    EXPECT_EQ(0, verify("PKCS7", 1, detached, &wrapped, pab_).rc);
    const std::string data_oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 11);
    const size_t at = wrapped.find(data_oid);
    ASSERT_NE(std::string::npos, at);
    for (const int last_arc : {2, 3, 4, 5, 6}) {
        SCOPED_TRACE(last_arc);
        std::string other = wrapped;
        other[at + data_oid.size() - 1] = static_cast<char>(last_arc);
        const Verified v = verify("PKCS7", 1, detached, &other, pab_);
        EXPECT_EQ(12, v.rc);
        EXPECT_TRUE(v.records.empty());
        unsigned char *data = nullptr;
        int32_t length = 0;
        EXPECT_EQ(12, SsfDecode("PKCS7", 5, bytes(other), len(other), &data, &length));
        EXPECT_EQ(nullptr, data);
    }
}

// ---- The OpenSSL command line on the other side ---------------------------------------------

class Interop : public RoadTest
{
  protected:
    vtest::RunResult openssl(const std::vector<std::string> &args)
    {
        return vtest::run_openssl(OPENSSL_PROGRAM,
                                  vtest::openssl_engine_env(dir_.path(), KVT_GOST_ENGINE_MODULE), args);
    }
};

TEST_F(Interop, VerifyReadsCmsSign)
{
    for (const char *key : {"gost2012_256", "gost2012_512", "rsa"}) {
        SCOPED_TRACE(key);
        const Party &p = pki_.party(std::string("Cms Signer ") + key, key);
        const std::string in = dir_.file("cms-in.bin");
        const std::string out = dir_.file("cms-out.der");
        vtest::write_file(in, kDocument);
        const vtest::RunResult r =
            openssl({"cms", "-sign", "-binary", "-nodetach", "-in", in, "-signer", p.cert_pem, "-inkey",
                     p.key_pem, "-passin", "pass:" + p.password, "-outform", "DER", "-out", out});
        ASSERT_EQ(0, r.exit_code) << r.err;
        const Verified v = verify("PKCS7_ANY", 1, vtest::read_file(out), nullptr, pab_);
        EXPECT_EQ(0, v.rc);
        ASSERT_EQ(1u, v.records.size());
        EXPECT_EQ(0u, v.records[0].code);
        std::string doc;
        ASSERT_EQ(0, decode(v.output, &doc));
        EXPECT_EQ(kDocument, doc);
    }
}

TEST_F(Interop, CmsDecryptOpensEnvelopes)
{
    for (const char *key : {"gost2012_256", "rsa"}) {
        SCOPED_TRACE(key);
        const Party &p = pki_.party(std::string("Cms Recipient ") + key, key);
        add_bare_base64(std::string("6-") + key, p.id.cert.get());
        RecordList recipients;
        recipients.add(p.sha1id, "", nullptr);
        std::string enveloped;
        ASSERT_EQ(0, envelope(kDocument, recipients.list(), pab_, &enveloped));
        const std::string in = dir_.file("env.der");
        const std::string out = dir_.file("env-out.bin");
        vtest::write_file(in, enveloped);
        const vtest::RunResult r =
            openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", in, "-recip", p.cert_pem,
                     "-inkey", p.key_pem, "-passin", "pass:" + p.password, "-out", out});
        ASSERT_EQ(0, r.exit_code) << r.err;
        // The envelope holds the document itself, not its PKCS#7 data wrapping.
        EXPECT_EQ(kDocument, vtest::read_file(out));
    }
}

TEST_F(Interop, DevelopeOpensCmsEncrypt)
{
    for (const char *key : {"gost2012_256", "gost2012_512", "rsa"}) {
        SCOPED_TRACE(key);
        const Party &p = pki_.party(std::string("Cms Encrypt ") + key, key);
        const std::string in = dir_.file("plain.bin");
        const std::string out = dir_.file("enc.der");
        vtest::write_file(in, kDocument);
        const vtest::RunResult r = openssl(
            {"cms", "-encrypt", "-binary", "-gost89", "-in", in, "-outform", "DER", "-out", out, p.cert_pem});
        ASSERT_EQ(0, r.exit_code) << r.err;
        ssf_test::Record rec(p.sha1id, "pkcs12=" + p.p12, p.password.c_str());
        std::string doc;
        EXPECT_EQ(0, develope(vtest::read_file(out), rec.rec, &doc));
        EXPECT_EQ(kDocument, doc);
    }
}

} // namespace
