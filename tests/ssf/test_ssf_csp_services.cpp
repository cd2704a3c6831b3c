// The toolkit's CryptoAPI services and the small pieces of verification and enveloping: provider
// error codes as SSF codes, message type names and checks, the PKCS#7 data wrapping (signed and
// enveloped messages pass unchanged, other content types are refused), SNILS numbers, the address
// book's file formats and the signing-certificate reference checks.
#include "ssf_envelope.h"
#include "ssf_pkcs7.h"
#include "openssl_for_csp.h"
#include "ssf_app.h"
#include "ssf_test_env.h"
#include "ssf_pab.h"

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include "winbase/winerror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

SSF_TEST_ENVIRONMENT("[common]\ndebug_mode = yes\n");

namespace
{

TEST(CspServices, TranslateErrorTable)
{
    struct Row {
        HRESULT code; // a system error code or an HRESULT
        int variant;
        uint32_t expected;
    };
    const Row rows[] = {
        {ERROR_FILE_NOT_FOUND, 0, 5},
        {ERROR_INVALID_PASSWORD, 1, 25},
        // A bad parameter is not a wrong password.
        {ERROR_INVALID_PARAMETER, 0, 13},
        {ERROR_INVALID_PARAMETER, 1, 13},
        {SCARD_W_WRONG_CHV, 1, 25},
        {ERROR_CANCELLED, 0, 124},
        {SCARD_W_CANCELLED_BY_USER, 1, 124},
        {E_OUTOFMEMORY, 1, 4},
        {CRYPT_E_ASN1_MEMORY, 0, 4},
        {NTE_BAD_DATA, 1, 14},
        {NTE_BAD_ALGID, 1, 10},
        {NTE_BAD_ALGID, 0, 14},
        {CRYPT_E_UNKNOWN_ALGO, 1, 10},
        {CRYPT_E_UNKNOWN_ALGO, 0, 14},
        {NTE_BAD_KEY_STATE, 1, 25},
        {NTE_BAD_KEY_STATE, 0, 24},
        {NTE_BAD_KEYSET, 1, 25},
        {NTE_BAD_KEYSET, 0, 24},
        {NTE_BAD_KEYSET_PARAM, 1, 24},
        {CRYPT_E_NO_KEY_PROPERTY, 0, 24},
        // A container whose key is not the certificate's; a PIN nobody may be asked for.
        {NTE_BAD_PUBLIC_KEY, 1, 24},
        {NTE_BAD_PUBLIC_KEY, 0, 24},
        {NTE_SILENT_CONTEXT, 1, 25},
        {NTE_SILENT_CONTEXT, 0, 25},
        {CRYPT_E_INVALID_MSG_TYPE, 0, 2},
        {CRYPT_E_NOT_FOUND, 1, 26},
        {CRYPT_E_NOT_FOUND, 0, 26},
        {CRYPT_E_INVALID_X500_STRING, 0, 22},
        {CRYPT_E_ASN1_EOD, 0, 12},
        {CRYPT_E_ASN1_CORRUPT, 1, 12},
        {CRYPT_E_ASN1_BADTAG, 0, 12},
        {NTE_BAD_SIGNATURE, 0, 13},
        {0x12345678u, 1, 13},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.expected, translate_error(row.code, row.variant))
            << std::hex << row.code << " " << row.variant;
    }
    const std::string log = ssf_test::home().log();
    EXPECT_NE(std::string::npos,
              log.find("translate_error() : failed to translate WINAPI error code 0x12345678 "
                       "into SAP error code, it will be translated into "
                       "SSF_API_UNKNOWN_SECTK_ERROR"));
}

TEST(CspServices, MessageTypeNames)
{
    const char *names[] = {
        "<Unknown>",   "CMSG_DATA", "CMSG_SIGNED", "CMSG_ENVELOPED", "CMSG_SIGNED_AND_ENVELOPED",
        "CMSG_HASHED", "<Unknown>"};
    for (DWORD t = 0; t <= 6; ++t) {
        EXPECT_STREQ(names[t], get_cmsg_type_name(t));
    }
}

std::string der_of(PKCS7 *p7)
{
    unsigned char *der = nullptr;
    const int n = i2d_PKCS7(p7, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

SsfOctetString view(const std::string &s)
{
    return SsfOctetString{static_cast<int32_t>(s.size()),
                          reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string take(SsfOctetString &o)
{
    std::string s(reinterpret_cast<char *>(o.data), o.data != nullptr ? static_cast<size_t>(o.length) : 0);
    OPENSSL_free(o.data);
    o = {0, nullptr};
    return s;
}

TEST(CspServices, DataWrapping)
{
    const std::string doc("wrapped \0 bytes", 15);
    SsfOctetString out = {0, nullptr};
    const SsfOctetString in = view(doc);
    ASSERT_EQ(0, encode_data(&out, &in));
    const std::string wrapped = take(out);
    EXPECT_EQ(ssf_test::data_content_info(doc), wrapped);
    EXPECT_EQ(
        1, IsMessageType(CMSG_DATA, reinterpret_cast<const unsigned char *>(wrapped.data()), wrapped.size()));
    EXPECT_EQ(0, IsMessageType(CMSG_SIGNED, reinterpret_cast<const unsigned char *>(wrapped.data()),
                               wrapped.size()));
    const SsfOctetString w = view(wrapped);
    ASSERT_EQ(0, decode_data(&out, &w));
    EXPECT_EQ(doc, take(out));

    // The empty document wraps and unwraps too.
    const std::string empty_wrapped = ssf_test::data_content_info("");
    const SsfOctetString e = view(empty_wrapped);
    ASSERT_EQ(0, decode_data(&out, &e));
    EXPECT_EQ("", take(out));

    // A signed message passes both ways unchanged.
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), PKCS7_free);
    ASSERT_EQ(1, PKCS7_set_type(p7.get(), NID_pkcs7_signed));
    ASSERT_EQ(1, PKCS7_content_new(p7.get(), NID_pkcs7_data));
    const std::string signed_der = der_of(p7.get());
    const SsfOctetString s = view(signed_der);
    ASSERT_EQ(0, encode_data(&out, &s));
    EXPECT_EQ(signed_der, take(out));
    ASSERT_EQ(0, decode_data(&out, &s));
    EXPECT_EQ(signed_der, take(out));

    // A ContentInfo of another type (digestedData) is not data: 12, nothing out.
    const std::string digested_der("\x30\x12\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x05\xa0\x05\x04\x03"
                                   "abc",
                                   20);
    const SsfOctetString d = view(digested_der);
    EXPECT_EQ(12, decode_data(&out, &d));
    EXPECT_EQ(nullptr, out.data);
}

// Documents whose lengths cross the DER length forms wrap as the library encodes them and unwrap
// again; other encodings of the same ContentInfo (long-form lengths) unwrap to the same document,
// and bytes after the ContentInfo make it no data message.
TEST(CspServices, DataWrappingLengthForms)
{
    for (const size_t n : {size_t{1}, size_t{127}, size_t{128}, size_t{255}, size_t{256}, size_t{65535},
                           size_t{65536}, size_t{70000}}) {
        SCOPED_TRACE(n);
        const std::string doc(n, 'd');
        SsfOctetString out = {0, nullptr};
        const SsfOctetString in = view(doc);
        ASSERT_EQ(0, encode_data(&out, &in));
        const std::string wrapped = take(out);
        EXPECT_EQ(ssf_test::data_content_info(doc), wrapped);
        const SsfOctetString w = view(wrapped);
        ASSERT_EQ(0, decode_data(&out, &w));
        EXPECT_EQ(doc, take(out));
    }
    const std::string long_form("\x30\x81\x12\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01\xa0\x81\x04\x04\x81"
                                "\x01z",
                                21);
    SsfOctetString out = {0, nullptr};
    const SsfOctetString l = view(long_form);
    ASSERT_EQ(0, decode_data(&out, &l));
    EXPECT_EQ("z", take(out));
    const std::string trailing = ssf_test::data_content_info("abc") + "x";
    const SsfOctetString t = view(trailing);
    EXPECT_EQ(12, decode_data(&out, &t));
    EXPECT_EQ(nullptr, out.data);
}

TEST(CspServices, SnilsForm)
{
    EXPECT_EQ(1, is_snils("123-456-789 01", -1));
    EXPECT_EQ(1, is_snils("123-456-789 01xyz", 14));
    EXPECT_EQ(0, is_snils("123-456-789-01", -1));
    EXPECT_EQ(0, is_snils("123-456-789 0", -1));
    EXPECT_EQ(0, is_snils("123-456-789 012", -1));
    EXPECT_EQ(0, is_snils("12a-456-789 01", -1));
    EXPECT_EQ(0, is_snils(nullptr, -1));
}

TEST(CspServices, AddressBookFileFormats)
{
    vtest::TempDir dir;
    ssf_test::Pki pki(dir.path());
    X509 *cert = pki.root().cert.get();
    const std::string pem = test_pki::to_pem(cert);
    const std::string body = pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
    ASSERT_TRUE(test_pki::write_cert(dir.file("a.der"), cert, test_pki::Format::Der));
    ASSERT_TRUE(vtest::write_file(dir.file("b.pem"), pem));
    ASSERT_TRUE(vtest::write_file(dir.file("c.b64"), body));
    ASSERT_TRUE(vtest::write_file(dir.file("d.b64"), body.substr(0, body.size() - 1))); // no final line break
    for (const char *name : {"a.der", "b.pem", "c.b64", "d.b64"}) {
        X509 *read = load_cert_from_file(dir.file(name).c_str());
        ASSERT_NE(nullptr, read) << name;
        EXPECT_EQ(0, X509_cmp(cert, read)) << name;
        X509_free(read);
    }
    ASSERT_TRUE(vtest::write_file(dir.file("e.txt"), "not a certificate"));
    ASSERT_TRUE(vtest::write_file(dir.file("f.empty"), ""));
    EXPECT_EQ(nullptr, load_cert_from_file(dir.file("e.txt").c_str()));
    EXPECT_EQ(nullptr, load_cert_from_file(dir.file("f.empty").c_str()));
    EXPECT_EQ(nullptr, load_cert_from_file(dir.file("missing").c_str()));
    const std::string log = ssf_test::home().log();
    EXPECT_NE(std::string::npos, log.find("load_cert_from_file() 3 : unknown file format '" +
                                          dir.file("e.txt") + "', first byte = 0x6e"));

    // The directory: regular files in name order, the unreadable one skipped, subdirectories too.
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
    STACK_OF(X509) *certs = load_certs_from_pab(("directory=" + dir.path()).c_str());
    ASSERT_NE(nullptr, certs);
    EXPECT_EQ(4, sk_X509_num(certs));
    sk_X509_pop_free(certs, X509_free);
    EXPECT_EQ(nullptr, load_certs_from_pab("directory="));
    EXPECT_EQ(nullptr, load_certs_from_pab(("directory=" + dir.file("missing")).c_str()));
}

// A certificate file that is no regular file of at most 1 MiB (docs/toolkit.md) is refused at once
// with the line of a file that has no first byte to read; a missing one keeps its own line. The
// over-cap row is a good PEM certificate followed by zeros, which a reader without a cap would take.
TEST(CspServices, CertificateFileSpecialFiles)
{
    vtest::TempDir dir;
    ssf_test::Pki pki(dir.path());
    const std::string pem = test_pki::to_pem(pki.root().cert.get());
    struct Row {
        const char *name;
        std::function<bool(const std::string &)> make; // puts the file at the path
        const char *error;                             // the ERROR line, before the quoted path
    };
    const char *const unread = "load_cert_from_file() 2 : failed to read first byte from '";
    const Row rows[] = {
        {"missing", [](const std::string &) { return true; },
         "load_cert_from_file() 1 : failed to open file '"},
        {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, unread},
        {"dev_zero", [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; }, unread},
        {"directory", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, unread},
        {"over_cap",
         [&pem](const std::string &p) {
             return vtest::write_file(p, pem) && truncate(p.c_str(), (off_t{1} << 20) + 1) == 0;
         },
         unread},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file(row.name);
        ASSERT_TRUE(row.make(path));
        const std::string before = ssf_test::home().log();
        X509 *read = nullptr;
        {
            const vtest::Watchdog watchdog(30);
            read = load_cert_from_file(path.c_str());
        }
        EXPECT_EQ(nullptr, read);
        X509_free(read);
        const std::vector<std::string> errors =
            ssf_test::error_messages(ssf_test::home().log().substr(before.size()));
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(row.error + path + "'", errors[0]);
    }
    // At the cap the same file still loads.
    ASSERT_EQ(0, truncate(dir.file("over_cap").c_str(), off_t{1} << 20));
    X509 *at_cap = load_cert_from_file(dir.file("over_cap").c_str());
    EXPECT_NE(nullptr, at_cap);
    X509_free(at_cap);
}

} // namespace
