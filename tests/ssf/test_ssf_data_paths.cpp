// The workers' paths for large content, through the entry points, across the lengths where a DER
// length grows by an octet and where the workers change pieces: SsfSign writes the SignedData into
// its one output buffer, SsfEnvelope encrypts into the message it returns, SsfDevelope decrypts from
// where the cipher text lies, SsfVerify hands attached content back from where it was checked. The
// library's own encoding and the OpenSSL command line are the other side. Enveloping and
// verification run twice: with provider messages and with the library's PKCS#7 alone.
#include "base/kvt_ptr.h"
#include "ssf_init.h"
#include "ssf_test_env.h"

#include "test_openssl_cli.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <algorithm>
#include <cstring>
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
using ssf_test::len;

using ssf_test::Party;
using ssf_test::Pki;
using ssf_test::RecordList;

using P7Ptr = kvt_ptr<PKCS7>;

// A document of n bytes that differs at every offset of a 251-byte cycle.
std::string document(size_t n)
{
    std::string doc(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        doc[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return doc;
}

// An output of the toolkit, released with SsfDELOctetString. Large outputs are compared where they
// lie: copies of fresh memory cost this test more than the toolkit's work.
struct Output {
    unsigned char *data = nullptr;
    int32_t length = 0;
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { SsfDELOctetString(&data, &length); }
    size_t size() const { return data != nullptr && length > 0 ? static_cast<size_t>(length) : 0; }
    bool equals(const unsigned char *p, size_t n) const
    {
        return size() == n && (n == 0 || std::memcmp(data, p, n) == 0);
    }
    bool equals(const std::string &s) const { return equals(bytes(s), s.size()); }
};

// Whether the library decodes the message whole (into *p7) and encodes it again to the same bytes.
bool library_encodes(const Output &der, P7Ptr *p7)
{
    const unsigned char *p = der.data;
    p7->reset(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!*p7 || p != der.data + der.size()) {
        return false;
    }
    unsigned char *out = nullptr;
    const int n = i2d_PKCS7(p7->get(), &out);
    const bool same = n > 0 && der.equals(out, static_cast<size_t>(n));
    OPENSSL_free(out);
    return same;
}

// What one call adds to the toolkit log, line by line, with what differs from call to call (record
// times, addresses, the lengths of the inputs) replaced by fixed texts.
std::vector<std::string> log_lines_of(const std::function<void()> &call)
{
    const size_t before = ssf_test::home().log().size();
    call();
    const std::string piece = ssf_test::home().log().substr(before);
    const std::regex varying[] = {std::regex("0x[0-9a-fA-F]{9,}"),
                                  std::regex("(SignedDataL|InputDataL|SIGNER_INFO \\)) = [0-9]+")};
    const char *const fixed[] = {"0x<address>", "$1 = <length>"};
    std::vector<std::string> lines;
    bool in_record = false;
    bool header_next = false;
    size_t from = 0;
    while (from < piece.size()) {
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

// Lengths around each DER length step (1, 2, 3 and 4 length octets).
const size_t kDerSteps[] = {0, 1, 127, 128, 255, 256, 65535, 65536, (size_t{1} << 24) - 1, size_t{1} << 24};

class DataPaths : public ::testing::Test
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
        add_to_root_store(pki_.root().cert.get());
    }

    static void add_to_root_store(X509 *cert)
    {
        capi::StoreOwner store(CertOpenSystemStoreA(0, "Root"));
        ASSERT_NE(nullptr, store.store);
        unsigned char *der = nullptr;
        const int n = i2d_X509(cert, &der);
        ASSERT_GT(n, 0);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store.store, X509_ASN_ENCODING, der,
                                                     static_cast<DWORD>(n), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr));
        OPENSSL_free(der);
        store.reset();
    }

    // The party, with its certificate in the address book.
    const Party &recipient(const std::string &name, const std::string &key_type)
    {
        const Party &p = pki_.party(name, key_type);
        EXPECT_TRUE(test_pki::write_cert(pab_dir_ + "/3-" + key_type + ".pem", p.id.cert.get(),
                                         test_pki::Format::Pem));
        return p;
    }

    int32_t sign(const Party &p, const std::string &wrapped, unsigned char detached, Output *out)
    {
        RecordList signers;
        signers.add(p.sha1id, "pkcs12=" + p.p12, p.password.c_str());
        return SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, detached, bytes(wrapped), len(wrapped),
                       signers.list(), &out->data, &out->length);
    }

    // SsfVerify of a PKCS7 message against the address book; *result gets the one record's code.
    int32_t verify(const unsigned char *signed_data, size_t n, const std::string *content, Output *out,
                   uint32_t *result)
    {
        SigRcpSsfInfoList results = nullptr;
        const int32_t rc =
            SsfVerify("PKCS7", 5, 1, signed_data, static_cast<int32_t>(n),
                      content != nullptr ? bytes(*content) : nullptr, content != nullptr ? len(*content) : 0,
                      pab_.data(), len(pab_), nullptr, 0, &results, &out->data, &out->length);
        const bool one = results != nullptr && results->next == nullptr && results->ptrSigRcp != nullptr;
        *result = one ? results->ptrSigRcp->uResult : static_cast<uint32_t>(SSF_RC_INITIAL_VALUE);
        SsfDELSigRcpSsfInfoList(&results);
        return rc;
    }

    int32_t envelope(const Party &p, const std::string &wrapped, Output *out)
    {
        RecordList recipients;
        recipients.add(p.sha1id, "", nullptr);
        return SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, bytes(wrapped), len(wrapped), pab_.data(),
                           len(pab_), nullptr, 0, recipients.list(), &out->data, &out->length);
    }

    // SsfDevelope for the party; *wrapped gets the PKCS#7 data it returns, *result the record's code.
    int32_t develope(const Party &p, const unsigned char *enveloped, size_t n, Output *wrapped,
                     uint32_t *result)
    {
        ssf_test::Record rec(p.sha1id, "pkcs12=" + p.p12, p.password.c_str());
        const int32_t rc = SsfDevelope("PKCS7", 5, enveloped, static_cast<int32_t>(n), rec.rec,
                                       &wrapped->data, &wrapped->length);
        *result = rec.rec->uResult;
        return rc;
    }

    // An envelope made by the OpenSSL command line with the engine module.
    std::string cms_encrypt(const Party &p, const std::string &cipher, const std::string &doc)
    {
        const std::string in = dir_.file("plain.bin");
        const std::string out = dir_.file("cms-enc.der");
        vtest::write_file(in, doc);
        const vtest::RunResult r = vtest::run_openssl(
            OPENSSL_PROGRAM, vtest::openssl_engine_env(dir_.path(), KVT_GOST_ENGINE_MODULE),
            {"cms", "-encrypt", "-binary", "-" + cipher, "-in", in, "-outform", "DER", "-out", out,
             p.cert_pem});
        EXPECT_EQ(0, r.exit_code) << r.err;
        return vtest::read_file(out);
    }

    vtest::TempDir dir_;
    Pki pki_{dir_.path()};
    std::string pab_dir_;
    std::string pab_;
};

// Signing and developing take the same road whatever common:use_csp_crypto says: one build runs them.
TEST_F(DataPaths, SignedDataIsTheLibrarysEncodingAtEveryLengthStep)
{
    const Party &p = pki_.party("Paths Signer", "gost2012_256");
    for (const size_t n : kDerSteps) {
        const std::string doc = document(n);
        const std::string wrapped = ssf_test::data_content_info(doc);
        // A detached signature holds no content: its lengths do not grow with the document.
        const bool small = n <= 65536;
        for (const unsigned char detached : {static_cast<unsigned char>(0), static_cast<unsigned char>(1)}) {
            if (detached != 0 && !small) {
                continue;
            }
            SCOPED_TRACE(std::to_string(n) + (detached != 0 ? " detached" : " attached"));
            Output out;
            ASSERT_EQ(0, sign(p, wrapped, detached, &out));
            P7Ptr p7;
            ASSERT_TRUE(library_encodes(out, &p7));
            ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
            EXPECT_EQ(detached, PKCS7_get_detached(p7.get()));
            if (detached == 0) {
                const ASN1_OCTET_STRING *content = p7->d.sign->contents->d.data;
                ASSERT_NE(nullptr, content);
                EXPECT_EQ(doc.size(), static_cast<size_t>(ASN1_STRING_length(content)));
                EXPECT_TRUE(doc.empty() ||
                            std::memcmp(ASN1_STRING_get0_data(content), doc.data(), doc.size()) == 0);
            }
            if (small) {
                // The signature covers the document (the library checks it, certificates not).
                std::unique_ptr<BIO, decltype(&BIO_free)> data(
                    BIO_new_mem_buf(n > 0 ? doc.data() : "", static_cast<int>(n)), BIO_free);
                EXPECT_EQ(1, PKCS7_verify(p7.get(), nullptr, nullptr, detached != 0 ? data.get() : nullptr,
                                          nullptr, PKCS7_NOVERIFY | PKCS7_BINARY));
            }
        }
    }
}

// Verification of content of some MiB beside a small one, attached and detached: each verifies and
// hands its content back; one changed byte of the content fails with the same codes, and the call
// writes the same log lines, whatever the size.
TEST_F(DataPaths, VerifyLargeContentAndAChangedByte)
{
    const Party &p = pki_.party("Paths Verifier", "gost2012_256");
    // The failure's records, attached and detached: with provider messages the provider's refusal
    // (the content's digest is not the signed one) comes first.
    const std::string frame(61, '-');
    const std::string invalid =
        "ssf_verify_data() 12 : signature for signer 'CN=Paths Verifier, O=Velumark Test, C=RU' is invalid";
    const std::string refusal[2] = {
        "CSP_PKCS7_signatureVerify() 7 : CryptMsgControl( "
        "CMSG_CTRL_VERIFY_SIGNATURE_EX, #0 ) failed, GetLastError() = 0x80091007",
        "CSP_PKCS7_signatureVerify() 6 : CryptVerifyDetachedMessageSignature( #0 ) "
        "failed, GetLastError() = 0x80091007"};
    std::vector<std::string> failure[2];
    for (size_t d = 0; d < 2; ++d) {
        if (ssf_config()->use_csp_crypto) {
            failure[d] = {"CSP_PKCS7_signatureVerify() : idx = 0",
                          frame,
                          "Kestrow-SSF <time>",
                          "ERROR",
                          refusal[d],
                          frame};
        }
        failure[d].insert(failure[d].end(), {frame, "Kestrow-SSF <time>", "ERROR", invalid, frame});
    }
    std::vector<std::string> reference[2];
    for (const size_t n : {size_t{1000}, (size_t{1} << 20) + 17, (size_t{3} << 20) + 5}) {
        const std::string doc = document(n);
        const std::string wrapped = ssf_test::data_content_info(doc);
        std::string changed_doc = doc;
        changed_doc[n / 2] = static_cast<char>(changed_doc[n / 2] ^ 0x01);
        const std::string changed = ssf_test::data_content_info(changed_doc);
        for (const unsigned char detached : {static_cast<unsigned char>(0), static_cast<unsigned char>(1)}) {
            SCOPED_TRACE(std::to_string(n) + (detached != 0 ? " detached" : " attached"));
            Output signed_data;
            ASSERT_EQ(0, sign(p, wrapped, detached, &signed_data));
            uint32_t result = SSF_RC_INITIAL_VALUE;
            {
                Output out;
                EXPECT_EQ(0, verify(signed_data.data, signed_data.size(), detached != 0 ? &wrapped : nullptr,
                                    &out, &result));
                EXPECT_EQ(0u, result);
                EXPECT_TRUE(out.equals(wrapped));
            }
            // The byte changes in the content given beside the message, or in the message itself.
            std::string message(reinterpret_cast<const char *>(signed_data.data), signed_data.size());
            if (detached == 0) {
                const size_t at = message.find(doc.substr(0, 64));
                ASSERT_NE(std::string::npos, at);
                message[at + n / 2] = changed_doc[n / 2];
            }
            Output out;
            int32_t rc = -1;
            const std::vector<std::string> lines = log_lines_of([&] {
                rc =
                    verify(bytes(message), message.size(), detached != 0 ? &changed : nullptr, &out, &result);
            });
            EXPECT_EQ(SSF_API_SIGNER_ERRORS, rc);
            EXPECT_EQ(static_cast<uint32_t>(SSF_RC_SIGNATURE_INVALID), result);
            EXPECT_TRUE(out.equals(changed));
            EXPECT_NE(lines.end(), std::search(lines.begin(), lines.end(), failure[detached].begin(),
                                               failure[detached].end()));
            if (reference[detached].empty()) {
                reference[detached] = lines;
            } else {
                EXPECT_EQ(reference[detached], lines);
            }
        }
    }
}

TEST_F(DataPaths, EnvelopeAndDevelopeAtEveryLengthStep)
{
    const Party &p = recipient("Paths Recipient", "gost2012_256");
    // The DER length steps but the largest but one (16 MiB takes 4 length octets), and around the
    // 1 MiB pieces the ciphers are driven in.
    std::vector<size_t> lengths(std::begin(kDerSteps), std::end(kDerSteps));
    lengths.erase(lengths.end() - 2);
    lengths.insert(lengths.end(), {(size_t{1} << 20) - 1, (size_t{1} << 20) + 1});
    for (const size_t n : lengths) {
        SCOPED_TRACE(n);
        const std::string wrapped = ssf_test::data_content_info(document(n));
        Output enveloped;
        ASSERT_EQ(0, envelope(p, wrapped, &enveloped));
        P7Ptr p7;
        ASSERT_TRUE(library_encodes(enveloped, &p7));
        ASSERT_TRUE(PKCS7_type_is_enveloped(p7.get()));
        EXPECT_EQ(static_cast<int>(n), ASN1_STRING_length(p7->d.enveloped->enc_data->enc_data));
        p7.reset();
        Output developed;
        uint32_t result = SSF_RC_INITIAL_VALUE;
        ASSERT_EQ(0, develope(p, enveloped.data, enveloped.size(), &developed, &result));
        EXPECT_EQ(0u, result);
        // The document comes back in the same wrapping as the library makes it.
        EXPECT_TRUE(developed.equals(wrapped));
    }
}

TEST_F(DataPaths, DevelopeOpensCmsEncryptWithStreamAndBlockCiphers)
{
    struct Row {
        const char *key_type;
        const char *cipher;
    };
    for (const Row &row : {Row{"gost2012_256", "gost89"}, Row{"rsa", "aes-256-cbc"}}) {
        const Party &p = pki_.party(std::string("Paths Cms ") + row.key_type, row.key_type);
        for (const size_t n : {size_t{1}, size_t{17}, (size_t{1} << 20) + 17}) {
            SCOPED_TRACE(std::string(row.cipher) + " " + std::to_string(n));
            const std::string doc = document(n);
            const std::string enveloped = cms_encrypt(p, row.cipher, doc);
            Output developed;
            uint32_t result = SSF_RC_INITIAL_VALUE;
            ASSERT_EQ(0, develope(p, bytes(enveloped), enveloped.size(), &developed, &result));
            EXPECT_EQ(0u, result);
            EXPECT_TRUE(developed.equals(ssf_test::data_content_info(doc)));
        }
    }
}

TEST_F(DataPaths, DevelopeRefusesABrokenPadding)
{
    const Party &p = pki_.party("Paths Padding", "rsa");
    // 32 bytes: the last block is padding only (16 times 0x10). The cipher text ends the message,
    // so flipping bits in the last octet of the block before it turns that padding's last octet
    // into 0x20, which no padding has.
    std::string enveloped = cms_encrypt(p, "aes-256-cbc", document(32));
    uint32_t result = SSF_RC_INITIAL_VALUE;
    {
        Output developed;
        ASSERT_EQ(0, develope(p, bytes(enveloped), enveloped.size(), &developed, &result));
        EXPECT_EQ(0u, result);
    }
    enveloped[enveloped.size() - 17] = static_cast<char>(enveloped[enveloped.size() - 17] ^ 0x30);
    Output developed;
    EXPECT_EQ(SSF_API_RECIPIENT_ERRORS, develope(p, bytes(enveloped), enveloped.size(), &developed, &result));
    EXPECT_EQ(static_cast<uint32_t>(SSF_RC_SIGNATURE_INVALID), result);
    EXPECT_EQ(0u, developed.size());
}

} // namespace
