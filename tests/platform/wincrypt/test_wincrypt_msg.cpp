// Messages of the provider layer, with the OpenSSL command line and the engine module as the
// independent peer: CryptEncryptMessage read by "openssl cms -decrypt", "openssl cms -encrypt"
// decrypted with provider keys through CryptMsg*, "openssl cms -sign" (attached and detached)
// verified through CryptMsg* and CryptVerifyDetachedMessageSignature, the coders against i2d/d2i,
// and the errors for foreign algorithms, bytes that are no message, wrong keys and changed content.
#include <gtest/gtest.h>

#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <scripted_prompts.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/pkcs7.h>

#include "capi_test_util.h"
#include "test_openssl_cli.h"
#include "test_pki.h"

namespace
{

using Bytes = std::vector<unsigned char>;
using capi_test::der_of;

// A key algorithm to test. name and paramset become the test_pki::KeySpec built in identity(), and
// prov_type is the provider type the private key's container is created and acquired under.
struct KeyType {
    const char *name;
    const char *paramset;
    DWORD prov_type;
};

// Row order matters. EncryptMessageReadByCommandLine alternates the content identifier by row, and
// the single-key tests take row 1. CommandLineSignaturesVerified signs only with rows 1 to 3. The
// RSA row has an empty paramset, and identity() gives it a 2048-bit key size instead.
const KeyType key_types[] = {
    {"gost2001", "A", PROV_VELUMARK_GOST},
    {"gost2012_256", "B", PROV_VELUMARK_GOST},
    {"gost2012_512", "A", PROV_VELUMARK_GOST},
    {"rsa", "", PROV_RSA_AES},
};

// Both encoding types are combined, so one value serves the certificate calls and the message
// calls alike.
const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Builds a CryptoAPI certificate context from the OpenSSL certificate's DER. The caller owns the
// result, and every test here hands it to capi::ContextOwner.
PCCERT_CONTEXT context_of(X509 *cert)
{
    const Bytes der = der_of(cert);
    return CertCreateCertificateContext(encoding, der.data(), static_cast<DWORD>(der.size()));
}

Bytes bytes_of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Strings and byte vectors convert byte for byte, so binary messages pass through write_file and
// the text comparisons unchanged.
std::string text_of(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// CryptMsgGetParam, size then data.
Bytes msg_param(HCRYPTMSG m, DWORD param, DWORD index = 0)
{
    // Uses the two-call form: a null buffer asks for the size in len, then a buffer of that size
    // is filled. If the size query fails, a failure is recorded and an empty vector comes back, so
    // the caller's comparison fails instead of reading a bad buffer.
    DWORD len = 0;
    if (!CryptMsgGetParam(m, param, index, nullptr, &len)) {
        ADD_FAILURE() << "CryptMsgGetParam(" << param << ") size: 0x" << std::hex << GetLastError();
        return {};
    }
    Bytes out(len);
    EXPECT_TRUE(CryptMsgGetParam(m, param, index, out.data(), &len));
    // The second call may report fewer bytes than the first asked for, and trimming keeps byte
    // comparisons exact.
    out.resize(len);
    return out;
}

DWORD msg_dword(HCRYPTMSG m, DWORD param)
{
    const Bytes b = msg_param(m, param);
    DWORD v = 0;
    // Only a result of exactly four bytes is taken. A failed query or a parameter of another size
    // yields 0, which the comparisons against message types and nonzero counts reject.
    if (b.size() == sizeof v) {
        std::memcpy(&v, b.data(), sizeof v);
    }
    return v;
}

HCRYPTMSG open_message(const Bytes &der, DWORD flags = 0)
{
    // Opens the message for any type (third argument 0) with no stream info, then feeds the whole
    // encoding as one final piece. For a detached signature the content follows in later
    // CryptMsgUpdate calls. The handle is returned even when a step fails, and the EXPECTs record
    // the failure.
    HCRYPTMSG m = CryptMsgOpenToDecode(encoding, flags, 0, 0, nullptr, nullptr);
    EXPECT_NE(m, nullptr);
    EXPECT_TRUE(CryptMsgUpdate(m, der.data(), static_cast<DWORD>(der.size()), TRUE))
        << std::hex << GetLastError();
    return m;
}

class WincryptMsg : public ::testing::Test
{
  protected:
    // Each test gets a fresh temporary directory. env_ is the environment every openssl() run
    // receives, built from that directory and the engine module, so the command line acts as the
    // independent peer.
    void SetUp() override { env_ = vtest::openssl_engine_env(dir_.path(), KVT_GOST_ENGINE_MODULE); }

    // Generates a key and a certificate with subject CN=cn. Only the RSA row gets a key size
    // control; the GOST rows use their paramset. serial is copied into the CertSpec as given.
    test_pki::Identity identity(const KeyType &t, const std::string &cn, uint64_t serial = 0)
    {
        test_pki::KeySpec spec{t.name, t.paramset, {}};
        if (std::string(t.name) == "rsa") {
            spec.controls = {{"rsa_keygen_bits", "2048"}};
        }
        test_pki::CertSpec cert = test_pki::user_spec("/CN=" + cn);
        cert.serial = serial;
        return test_pki::make_identity(spec, cert, nullptr);
    }

    vtest::RunResult openssl(const std::vector<std::string> &args)
    {
        // The program path is prepended, so args hold only the subcommand and its options. Each
        // run gets env_, an empty input and 60 as its last argument.
        std::vector<std::string> argv{OPENSSL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtest::run_program(argv, env_, "", 60);
    }

    // Files of an identity for the command line: <tag>.pem and <tag>.key.
    void write_identity(const test_pki::Identity &id, const std::string &tag)
    {
        // The tags used below (recip, other, mine, signer) are the file names the openssl command
        // lines refer to.
        ASSERT_TRUE(test_pki::write_cert(dir_.file(tag + ".pem"), id.cert.get(), test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_key(dir_.file(tag + ".key"), id.key.get(), test_pki::Format::Pem));
    }

    // Declared before dir_, so it is constructed first and destroyed last. It outlives the
    // directory and every handle a test body releases.
    capi_test::ScopedRoot data_root_;
    vtest::TempDir dir_;
    std::vector<std::string> env_;
};

} // namespace

// For each key type, CryptEncryptMessage envelopes the text for one recipient certificate. The
// size query, a one-byte-short buffer and the real call are checked in turn. Then openssl cms
// -decrypt, given the recipient's PEM certificate and key, must return exactly the text.
TEST_F(WincryptMsg, EncryptMessageReadByCommandLine)
{
    const std::string data = "Enveloped by CryptEncryptMessage\n";
    size_t row = 0;
    for (const KeyType &t : key_types) {
        SCOPED_TRACE(t.name);
        const test_pki::Identity id = identity(t, std::string("Recipient ") + t.name);
        ASSERT_TRUE(id);
        write_identity(id, "recip");
        capi::ContextOwner recipient(context_of(id.cert.get()));
        // Every other recipient gets the content under the CryptoPro-A parameter set's identifier.
        char oid[] = szOID_CP_GOST_28147;
        char set_a[] = szOID_Gost28147_89_CryptoPro_A_ParamSet;
        CRYPT_ENCRYPT_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = encoding;
        // row counts the iterations. Rows 0 and 2 (gost2001, gost2012_512) use the algorithm
        // identifier; rows 1 and 3 (gost2012_256, rsa) use the parameter set identifier. The char
        // arrays exist because pszObjId is a non-const pointer.
        para.ContentEncryptionAlgorithm.pszObjId = row++ % 2 == 1 ? set_a : oid;
        DWORD len = 0;
        ASSERT_TRUE(CryptEncryptMessage(&para, 1, &recipient.context,
                                        reinterpret_cast<const BYTE *>(data.data()),
                                        static_cast<DWORD>(data.size()), nullptr, &len))
            << std::hex << GetLastError();
        Bytes blob(len);
        // A buffer one byte short must fail with ERROR_MORE_DATA and write the full size back into
        // short_len, so no second size query is needed.
        DWORD short_len = len - 1;
        EXPECT_FALSE(CryptEncryptMessage(&para, 1, &recipient.context,
                                         reinterpret_cast<const BYTE *>(data.data()),
                                         static_cast<DWORD>(data.size()), blob.data(), &short_len));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(short_len, len);
        ASSERT_TRUE(CryptEncryptMessage(&para, 1, &recipient.context,
                                        reinterpret_cast<const BYTE *>(data.data()),
                                        static_cast<DWORD>(data.size()), blob.data(), &len));
        EXPECT_EQ(len, blob.size()); // the size asked for first is exact
        ASSERT_TRUE(vtest::write_file(dir_.file("msg.p7m"), text_of(blob)));
        // The blob is written unchanged and read with -inform DER. -recip and -inkey name the
        // files write_identity wrote under the tag recip.
        const vtest::RunResult r =
            openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", dir_.file("msg.p7m"), "-recip",
                     dir_.file("recip.pem"), "-inkey", dir_.file("recip.key")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, data);
        recipient.reset();
    }
}

// Three identifiers that are not accepted as content encryption algorithms must each fail with
// CRYPT_E_UNKNOWN_ALGO, already at the size query, for a gost2012_256 recipient.
TEST_F(WincryptMsg, ForeignContentAlgorithms)
{
    const test_pki::Identity id = identity(key_types[1], "Recipient");
    capi::ContextOwner recipient(context_of(id.cert.get()));
    for (const char *oid : {"1.2.643.2.2.31.2", "2.16.840.1.101.3.4.1.42", "1.2.643.7.1.1.5.1"}) {
        SCOPED_TRACE(oid);
        CRYPT_ENCRYPT_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = encoding;
        // The copy gives pszObjId a writable buffer that lives through the call.
        std::string copy = oid;
        para.ContentEncryptionAlgorithm.pszObjId = copy.data();
        DWORD len = 0;
        const BYTE data[] = {1, 2, 3};
        EXPECT_FALSE(CryptEncryptMessage(&para, 1, &recipient.context, data, sizeof data, nullptr, &len));
        EXPECT_EQ(GetLastError(), CRYPT_E_UNKNOWN_ALGO);
    }
    recipient.reset();
}

// openssl cms -encrypt -gost89 envelopes the text for two recipients of one key type. Only the
// second recipient's private key goes into a provider container, which must open its own recipient
// info and no other. The PIN set in advance, the prompted PIN and the unanswered prompt are each
// tried.
TEST_F(WincryptMsg, CommandLineEnvelopeDecryptedWithProviderKeys)
{
    const std::string data = "Enveloped by openssl cms -encrypt\n";
    for (const KeyType &t : key_types) {
        SCOPED_TRACE(t.name);
        // One serial whose DER needs a sign octet (00 80 34) and one that does not: CryptoAPI keeps
        // the sign octet, and the recipient infos must name each certificate as its context does.
        const test_pki::Identity other = identity(t, "Other recipient", 0x7f12);
        // With the sign octet kept, this serial's CryptoAPI blob is little-endian 34 80 00, one
        // byte longer than its value needs.
        const test_pki::Identity mine = identity(t, "My recipient", 0x8034);
        ASSERT_TRUE(other && mine);
        write_identity(other, "other");
        write_identity(mine, "mine");
        ASSERT_TRUE(vtest::write_file(dir_.file("data.txt"), data));
        vtest::RunResult r =
            openssl({"cms", "-encrypt", "-gost89", "-binary", "-in", dir_.file("data.txt"), "-outform", "DER",
                     "-out", dir_.file("env.p7m"), dir_.file("other.pem"), dir_.file("mine.pem")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Bytes env = bytes_of(vtest::read_file(dir_.file("env.p7m")));

        // One container per key type. It receives only mine's key, as AT_KEYEXCHANGE, protected by
        // the four-character PIN "1234".
        const std::string container = std::string("msg-") + t.name;
        ASSERT_EQ(
            capi_create_container(container.c_str(), t.prov_type, mine.key.get(), AT_KEYEXCHANGE, "1234", 4),
            ERROR_SUCCESS);

        capi::MsgOwner m(open_message(env));
        EXPECT_EQ(msg_dword(m.msg, CMSG_TYPE_PARAM), CMSG_ENVELOPED);
        // ASSERT, because the loop below reads exactly two recipient infos.
        ASSERT_EQ(msg_dword(m.msg, CMSG_RECIPIENT_COUNT_PARAM), 2u);
        // The recipient infos name each certificate by issuer and (little-endian) serial number; they
        // are a SET, so in the order of their encodings.
        capi::ContextOwner mine_ctx(context_of(mine.cert.get()));
        capi::ContextOwner other_ctx(context_of(other.cert.get()));
        // 2 lies past both indexes. If no info matches mine's issuer, the ASSERT_LT below stops
        // the row.
        DWORD my_index = 2;
        for (DWORD i = 0; i < 2; ++i) {
            const Bytes info = msg_param(m.msg, CMSG_RECIPIENT_INFO_PARAM, i);
            ASSERT_GE(info.size(), sizeof(CERT_INFO));
            // The parameter is a CERT_INFO followed by the bytes its Issuer and SerialNumber point
            // to. ci's pointers are therefore valid only while info lives, that is, within this
            // iteration.
            CERT_INFO ci;
            std::memcpy(&ci, info.data(), sizeof ci);
            // The issuer match decides which info is mine, and the serial must then match as well.
            if (CertCompareCertificateName(encoding, &ci.Issuer, &mine_ctx.context->pCertInfo->Issuer)) {
                EXPECT_TRUE(
                    CertCompareIntegerBlob(&ci.SerialNumber, &mine_ctx.context->pCertInfo->SerialNumber));
                my_index = i;
            } else {
                EXPECT_TRUE(
                    CertCompareCertificateName(encoding, &ci.Issuer, &other_ctx.context->pCertInfo->Issuer));
                EXPECT_TRUE(
                    CertCompareIntegerBlob(&ci.SerialNumber, &other_ctx.context->pCertInfo->SerialNumber));
            }
        }
        ASSERT_LT(my_index, 2u);
        other_ctx.reset();
        DWORD len = 0;
        // Index 2 is one past the two recipients.
        EXPECT_FALSE(CryptMsgGetParam(m.msg, CMSG_RECIPIENT_INFO_PARAM, 2, nullptr, &len));
        EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_INDEX);
        // The content is unavailable until a CMSG_CTRL_DECRYPT succeeds.
        EXPECT_FALSE(CryptMsgGetParam(m.msg, CMSG_CONTENT_PARAM, 0, nullptr, &len));
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_DECRYPTED);

        capi::ProvOwner prov;
        // The container is acquired by name with no flags, and the PIN is set beforehand so that
        // nothing is asked.
        ASSERT_TRUE(CryptAcquireContextA(&prov.prov, container.c_str(), nullptr, t.prov_type, 0));
        ASSERT_TRUE(
            CryptSetProvParam(prov.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("1234"), 0));
        // The other recipient's info does not open with this key.
        CMSG_CTRL_DECRYPT_PARA dp{sizeof dp, prov.prov, AT_KEYEXCHANGE, 1 - my_index};
        EXPECT_FALSE(CryptMsgControl(m.msg, 0, CMSG_CTRL_DECRYPT, &dp));
        EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
        // The container holds only an AT_KEYEXCHANGE key, so asking for the signature key fails
        // with NTE_NO_KEY.
        dp.dwKeySpec = AT_SIGNATURE;
        dp.dwRecipientIndex = my_index;
        EXPECT_FALSE(CryptMsgControl(m.msg, 0, CMSG_CTRL_DECRYPT, &dp));
        EXPECT_EQ(GetLastError(), NTE_NO_KEY);
        dp.dwKeySpec = AT_KEYEXCHANGE;
        ASSERT_TRUE(CryptMsgControl(m.msg, 0, CMSG_CTRL_DECRYPT, &dp)) << std::hex << GetLastError();
        EXPECT_EQ(text_of(msg_param(m.msg, CMSG_CONTENT_PARAM)), data);
        // A message already decrypted refuses a second decryption, even with the right key.
        EXPECT_FALSE(CryptMsgControl(m.msg, 0, CMSG_CTRL_DECRYPT, &dp));
        EXPECT_EQ(GetLastError(), CRYPT_E_ALREADY_DECRYPTED);
        prov.reset();
        m.reset();

        // Without a PIN set, the provider asks for it once; with nobody to ask, the user cancelled.
        {
            // The script answers the key password prompt with the container PIN and counts how
            // often it was shown. This time prov gets no PP_KEYEXCHANGE_PIN.
            test_prompts::ScriptedPrompts script;
            script.answer_key_password(std::string("1234"));
            m.reset(open_message(env));
            ASSERT_TRUE(CryptAcquireContextA(&prov.prov, container.c_str(), nullptr, t.prov_type, 0));
            CMSG_CTRL_DECRYPT_PARA asked{sizeof asked, prov.prov, AT_KEYEXCHANGE, my_index};
            EXPECT_TRUE(CryptMsgControl(m.msg, 0, CMSG_CTRL_DECRYPT, &asked)) << std::hex << GetLastError();
            EXPECT_EQ(script.count(test_prompts::PromptKind::key_password), 1u);
            EXPECT_EQ(text_of(msg_param(m.msg, CMSG_CONTENT_PARAM)), data);
            // Both handles are released while the script is still in scope, before the unanswered
            // attempt below.
            prov.reset();
            m.reset();
        }
        m.reset(open_message(env));
        ASSERT_TRUE(CryptAcquireContextA(&prov.prov, container.c_str(), nullptr, t.prov_type, 0));
        CMSG_CTRL_DECRYPT_PARA unasked{sizeof unasked, prov.prov, AT_KEYEXCHANGE, my_index};
        EXPECT_FALSE(CryptMsgControl(m.msg, 0, CMSG_CTRL_DECRYPT, &unasked));
        EXPECT_EQ(GetLastError(), SCARD_W_CANCELLED_BY_USER);
        prov.reset();
        m.reset();
        mine_ctx.reset();
    }
}

namespace
{

// Shared between a test and get_signer. cert is what the callback returns; calls and issuer record
// how it was asked.
struct CallbackArg {
    PCCERT_CONTEXT cert = nullptr;
    int calls = 0;
    Bytes issuer; // the signer id the callback was given
};

// Hands over a reference of its own, as the toolkit's callback does after its mend.
PCCERT_CONTEXT WINAPI get_signer(void *arg, DWORD, PCERT_INFO signer_id, HCERTSTORE msg_store)
{
    // Counts the call, copies the issuer bytes from signer_id and returns a duplicate of a->cert.
    // The verify call frees the context it is handed, so the extra reference keeps signer_ctx's
    // own context usable for the following calls.
    auto *a = static_cast<CallbackArg *>(arg);
    ++a->calls;
    a->issuer.assign(signer_id->Issuer.pbData, signer_id->Issuer.pbData + signer_id->Issuer.cbData);
    EXPECT_NE(msg_store, nullptr);
    return CertDuplicateCertificateContext(a->cert);
}

} // namespace

// openssl cms -sign makes an attached and a detached signature for each of the last three key
// types. The attached one is checked through the CryptMsg* decode and verify controls. The
// detached one is checked through CryptMsgUpdate in two pieces and through
// CryptVerifyDetachedMessageSignature, with and without a callback, with changed content and with
// the wrong certificate.
TEST_F(WincryptMsg, CommandLineSignaturesVerified)
{
    const std::string data = "Signed by openssl cms -sign\n";
    ASSERT_TRUE(vtest::write_file(dir_.file("data.txt"), data));
    // gost2001 (row 0) does not take part in signing.
    for (const KeyType &t : {key_types[1], key_types[2], key_types[3]}) {
        SCOPED_TRACE(t.name);
        const test_pki::Identity signer = identity(t, "Signer");
        const test_pki::Identity stranger = identity(t, "Stranger");
        write_identity(signer, "signer");
        // -nodetach keeps the content inside the signed data. The second run omits it and so
        // produces a detached signature.
        vtest::RunResult r = openssl({"cms", "-sign", "-binary", "-nodetach", "-in", dir_.file("data.txt"),
                                      "-signer", dir_.file("signer.pem"), "-inkey", dir_.file("signer.key"),
                                      "-outform", "DER", "-out", dir_.file("attached.p7s")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        r = openssl({"cms", "-sign", "-binary", "-in", dir_.file("data.txt"), "-signer",
                     dir_.file("signer.pem"), "-inkey", dir_.file("signer.key"), "-outform", "DER", "-out",
                     dir_.file("detached.p7s")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Bytes attached = bytes_of(vtest::read_file(dir_.file("attached.p7s")));
        const Bytes detached = bytes_of(vtest::read_file(dir_.file("detached.p7s")));
        capi::ContextOwner signer_ctx(context_of(signer.cert.get()));
        capi::ContextOwner stranger_ctx(context_of(stranger.cert.get()));

        // Attached, through CryptMsg*.
        capi::MsgOwner m(open_message(attached));
        EXPECT_EQ(msg_dword(m.msg, CMSG_TYPE_PARAM), CMSG_SIGNED);
        EXPECT_EQ(msg_dword(m.msg, CMSG_SIGNER_COUNT_PARAM), 1u);
        // openssl cms -sign includes the signer certificate by default, so the message carries
        // exactly that one certificate, byte for byte.
        EXPECT_EQ(msg_dword(m.msg, CMSG_CERT_COUNT_PARAM), 1u);
        EXPECT_EQ(msg_param(m.msg, CMSG_CERT_PARAM, 0), der_of(signer.cert.get()));
        EXPECT_EQ(text_of(msg_param(m.msg, CMSG_CONTENT_PARAM)), data);
        // The fields are size, provider 0, signer index 0, signer type and signer. The first
        // verify uses the whole certificate, the second only its public key info.
        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                              const_cast<CERT_CONTEXT *>(signer_ctx.context)};
        EXPECT_TRUE(CryptMsgControl(m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp))
            << std::hex << GetLastError();
        vp.pvSigner = &signer_ctx.context->pCertInfo->SubjectPublicKeyInfo;
        vp.dwSignerType = CMSG_VERIFY_SIGNER_PUBKEY;
        EXPECT_TRUE(CryptMsgControl(m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp))
            << std::hex << GetLastError();
        // The stranger has the same key type but a different key, so the signature does not
        // verify.
        vp.pvSigner = const_cast<CERT_CONTEXT *>(stranger_ctx.context);
        vp.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
        EXPECT_FALSE(CryptMsgControl(m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp));
        EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
        // Only one signer exists, so index 1 is out of range. That error is reported rather than
        // the wrong certificate.
        vp.dwSignerIndex = 1;
        EXPECT_FALSE(CryptMsgControl(m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp));
        EXPECT_EQ(GetLastError(), CRYPT_E_SIGNER_NOT_FOUND);
        m.reset();

        // Detached, through CryptMsg* with the content after the signature.
        m.reset(open_message(detached, CMSG_DETACHED_FLAG));
        // data is 28 bytes, fed as 5 bytes not final and then 23 final bytes. The digest must
        // cover both pieces in order.
        ASSERT_TRUE(CryptMsgUpdate(m.msg, reinterpret_cast<const BYTE *>(data.data()), 5, FALSE));
        ASSERT_TRUE(CryptMsgUpdate(m.msg, reinterpret_cast<const BYTE *>(data.data()) + 5,
                                   static_cast<DWORD>(data.size() - 5), TRUE));
        vp = {sizeof vp, 0, 0, CMSG_VERIFY_SIGNER_CERT, const_cast<CERT_CONTEXT *>(signer_ctx.context)};
        EXPECT_TRUE(CryptMsgControl(m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp))
            << std::hex << GetLastError();
        m.reset();

        // Detached, through CryptVerifyDetachedMessageSignature in two pieces.
        CallbackArg arg;
        arg.cert = signer_ctx.context;
        // The fields are size, encoding, provider 0, callback and its argument. The content goes
        // in as pieces of 3 and 25 bytes.
        CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, encoding, 0, get_signer, &arg};
        const BYTE *pieces[] = {reinterpret_cast<const BYTE *>(data.data()),
                                reinterpret_cast<const BYTE *>(data.data()) + 3};
        DWORD piece_lens[] = {3, static_cast<DWORD>(data.size() - 3)};
        EXPECT_TRUE(CryptVerifyDetachedMessageSignature(
            &para, 0, detached.data(), static_cast<DWORD>(detached.size()), 2, pieces, piece_lens, nullptr))
            << std::hex << GetLastError();
        // One signer means exactly one callback call, and the signer id carries the issuer exactly
        // as encoded in the signer certificate.
        EXPECT_EQ(arg.calls, 1);
        EXPECT_EQ(arg.issuer, Bytes(signer_ctx.context->pCertInfo->Issuer.pbData,
                                    signer_ctx.context->pCertInfo->Issuer.pbData +
                                        signer_ctx.context->pCertInfo->Issuer.cbData));
        // Asked for, the certificate is the caller's.
        capi::ContextOwner used;
        EXPECT_TRUE(CryptVerifyDetachedMessageSignature(&para, 0, detached.data(),
                                                        static_cast<DWORD>(detached.size()), 2, pieces,
                                                        piece_lens, &used.context));
        ASSERT_NE(used.context, nullptr);
        EXPECT_EQ(used.context->cbCertEncoded, signer_ctx.context->cbCertEncoded);
        used.reset();
        // Without a callback, the message's own certificate.
        CRYPT_VERIFY_MESSAGE_PARA own{sizeof own, encoding, 0, nullptr, nullptr};
        EXPECT_TRUE(CryptVerifyDetachedMessageSignature(
            &own, 0, detached.data(), static_cast<DWORD>(detached.size()), 2, pieces, piece_lens, nullptr));
        // Changed content.
        std::string changed = data;
        // Flipping the low bit turns 'S' (0x53) into 'R' (0x52). The mismatch is reported as
        // CRYPT_E_HASH_VALUE, not as a bad signature.
        changed[0] ^= 1;
        const BYTE *changed_piece[] = {reinterpret_cast<const BYTE *>(changed.data())};
        DWORD changed_len[] = {static_cast<DWORD>(changed.size())};
        EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&para, 0, detached.data(),
                                                         static_cast<DWORD>(detached.size()), 1,
                                                         changed_piece, changed_len, nullptr));
        EXPECT_EQ(GetLastError(), CRYPT_E_HASH_VALUE);
        // Another key.
        arg.cert = stranger_ctx.context;
        EXPECT_FALSE(CryptVerifyDetachedMessageSignature(
            &para, 0, detached.data(), static_cast<DWORD>(detached.size()), 2, pieces, piece_lens, nullptr));
        EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
        stranger_ctx.reset();
        signer_ctx.reset();
    }
}

// Attached content of every length form, in DER and in BER with indefinite lengths (which is
// decoded whole): the content comes back as signed, the signature verifies, and a changed byte of
// the content is found by the digest.
TEST_F(WincryptMsg, AttachedContentOfEveryLength)
{
    const test_pki::Identity signer = identity(key_types[1], "Signer");
    capi::ContextOwner ctx(context_of(signer.cert.get()));
    ASSERT_NE(ctx.context, nullptr);
    // The lengths sit on both sides of each DER length-form step. Up to 127 fits the short form;
    // 128 to 255 take 81 xx; 256 to 65535 take 82 xx xx. 65536 and (1 << 20) + 3 take three length
    // bytes, the latter 83 10 00 03.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{255}, size_t{256},
                           size_t{65535}, size_t{65536}, (size_t{1} << 20) + 3}) {
        for (const bool streamed : {false, true}) {
            if (streamed && n == 0) {
                continue; // the library streams no empty content
            }
            SCOPED_TRACE(std::to_string(n) + (streamed ? " BER" : " DER"));
            std::string data(n, '\0');
            // The letters a to w repeat with period 23, so the content is never all zeros.
            for (size_t i = 0; i < n; ++i) {
                data[i] = static_cast<char>('a' + i % 23);
            }
            // With PKCS7_STREAM the content is signed and written only at output, where
            // i2d_PKCS7_bio_stream gives indefinite lengths. Without it, p7 is complete here and
            // encoded as DER.
            const int flags = PKCS7_BINARY | (streamed ? PKCS7_STREAM : 0);
            BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(n));
            PKCS7 *p7 = PKCS7_sign(signer.cert.get(), signer.key.get(), nullptr, in, flags);
            ASSERT_NE(p7, nullptr);
            BIO *out = BIO_new(BIO_s_mem());
            // The streamed form reads the content from in while writing, which is why in is freed
            // only after this call.
            ASSERT_EQ(streamed ? i2d_PKCS7_bio_stream(out, p7, in, flags) : i2d_PKCS7_bio(out, p7), 1);
            char *raw = nullptr;
            const long raw_len = BIO_get_mem_data(out, &raw);
            Bytes der(raw, raw + raw_len);
            BIO_free(out);
            BIO_free(in);
            PKCS7_free(p7);

            capi::MsgOwner m(open_message(der));
            EXPECT_EQ(text_of(msg_param(m.msg, CMSG_CONTENT_PARAM)), data);
            CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                                  const_cast<CERT_CONTEXT *>(ctx.context)};
            EXPECT_TRUE(CryptMsgControl(m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp))
                << std::hex << GetLastError();
            m.reset();
            if (n == 0) {
                continue;
            }
            // Takes the last min(n, 16) content bytes: one byte for n = 1, sixteen for any n of 16
            // or more. One bit is flipped where std::search first finds them in the encoding.
            const std::string tail = data.substr(n - std::min<size_t>(n, 16));
            const auto at = std::search(der.begin(), der.end(), tail.begin(), tail.end());
            ASSERT_NE(at, der.end());
            *at ^= 1;
            // The changed message still decodes; only verification notices it, through the digest.
            m.reset(open_message(der));
            EXPECT_FALSE(CryptMsgControl(m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp));
            EXPECT_EQ(GetLastError(), CRYPT_E_HASH_VALUE);
            m.reset();
        }
    }
    ctx.reset();
}

// A real enveloped message is built first. Garbage, a cut prefix, empty input, the wrong expected
// type, every prefix and every one-byte change then go to the decoder. Garbage and the enveloped
// message also go to the detached signature check.
TEST_F(WincryptMsg, BytesThatAreNoMessage)
{
    const test_pki::Identity id = identity(key_types[1], "Recipient");
    capi::ContextOwner recipient(context_of(id.cert.get()));
    char oid[] = szOID_CP_GOST_28147;
    // The aggregate order is size, encoding, provider 0, algorithm with no parameters, no
    // auxiliary info, no flags and inner content type 0. data is 8 bytes, including the string
    // literal's terminating zero.
    CRYPT_ENCRYPT_MESSAGE_PARA para{sizeof para, encoding, 0, {oid, {0, nullptr}}, nullptr, 0, 0};
    const BYTE data[] = "content";
    DWORD len = 0;
    ASSERT_TRUE(CryptEncryptMessage(&para, 1, &recipient.context, data, sizeof data, nullptr, &len));
    Bytes good(len);
    ASSERT_TRUE(CryptEncryptMessage(&para, 1, &recipient.context, data, sizeof data, good.data(), &len));
    recipient.reset();

    const std::string garbage = "this is not a message";
    // "cut short" keeps only the first 40 bytes. Both it and the empty input end before the
    // structure does, which gives CRYPT_E_ASN1_EOD.
    struct Case {
        const char *what;
        Bytes bytes;
        HRESULT error;
    } cases[] = {
        {"garbage", bytes_of(garbage), CRYPT_E_ASN1_BADTAG},
        {"cut short", Bytes(good.begin(), good.begin() + 40), CRYPT_E_ASN1_EOD},
        {"empty", Bytes(), CRYPT_E_ASN1_EOD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capi::MsgOwner m(CryptMsgOpenToDecode(encoding, 0, 0, 0, nullptr, nullptr));
        EXPECT_FALSE(CryptMsgUpdate(m.msg, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), TRUE));
        EXPECT_EQ(GetLastError(), c.error);
        m.reset();
    }
    // A message of another type than the one asked for.
    capi::MsgOwner m(CryptMsgOpenToDecode(encoding, 0, CMSG_SIGNED, 0, nullptr, nullptr));
    EXPECT_FALSE(CryptMsgUpdate(m.msg, good.data(), static_cast<DWORD>(good.size()), TRUE));
    EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_MSG_TYPE);
    m.reset();
    // Every cut and every single changed byte of a real message fails or decodes; nothing crashes.
    for (size_t n = 0; n < good.size(); ++n) {
        m.reset(CryptMsgOpenToDecode(encoding, 0, 0, 0, nullptr, nullptr));
        EXPECT_FALSE(CryptMsgUpdate(m.msg, good.data(), static_cast<DWORD>(n), TRUE));
        m.reset();
        Bytes changed = good;
        changed[n] ^= 0xA5;
        m.reset(CryptMsgOpenToDecode(encoding, 0, 0, 0, nullptr, nullptr));
        if (CryptMsgUpdate(m.msg, changed.data(), static_cast<DWORD>(changed.size()), TRUE)) {
            DWORD count = 0;
            DWORD size = sizeof count;
            CryptMsgGetParam(m.msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size);
            for (DWORD i = 0; i < count && i < 4; ++i) {
                size = 0;
                CryptMsgGetParam(m.msg, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &size);
            }
        }
        m.reset();
    }
    // The same for detached signatures.
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, encoding, 0, nullptr, nullptr};
    const BYTE *pieces[] = {data};
    DWORD piece_lens[] = {sizeof data};
    EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&vp, 0, reinterpret_cast<const BYTE *>(garbage.data()),
                                                     static_cast<DWORD>(garbage.size()), 1, pieces,
                                                     piece_lens, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    // A well-formed enveloped message is refused as a detached signature by its type.
    EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&vp, 0, good.data(), static_cast<DWORD>(good.size()), 1,
                                                     pieces, piece_lens, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_UNEXPECTED_MSG_TYPE);
}

// A ContentInfo that names one of the six message types but carries no content (definite and
// indefinite length): a message of a type other than data ends before its content does and does
// not decode; a bare data message decodes and has no content to give. Every query on what did
// decode answers without reaching into content that is not there.
TEST_F(WincryptMsg, BareContentInfosOfEveryType)
{
    // last_arc is the final byte of the content type identifier built below, and type is the
    // CMSG_* value the table pairs with it.
    const struct {
        const char *what;
        unsigned char last_arc;
        DWORD type;
    } types[] = {
        {"data", 1, CMSG_DATA},
        {"signedData", 2, CMSG_SIGNED},
        {"envelopedData", 3, CMSG_ENVELOPED},
        {"signedAndEnvelopedData", 4, CMSG_SIGNED_AND_ENVELOPED},
        {"digestedData", 5, CMSG_HASHED},
        {"encryptedData", 6, CMSG_ENCRYPTED},
    };
    // Each parameter is queried after every outcome below, whether the update succeeded or not.
    const DWORD params[] = {
        CMSG_TYPE_PARAM,       CMSG_CONTENT_PARAM, CMSG_SIGNER_COUNT_PARAM,    CMSG_SIGNER_CERT_INFO_PARAM,
        CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM,    CMSG_RECIPIENT_COUNT_PARAM, CMSG_RECIPIENT_INFO_PARAM};
    for (const auto &t : types) {
        // Tag 06, length 9, then nine identifier bytes whose last one is last_arc.
        const Bytes oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, t.last_arc};
        // 0x0b = 11, the size of oid, so the SEQUENCE ends right after the identifier with no [0]
        // content.
        Bytes definite = {0x30, 0x0b};
        definite.insert(definite.end(), oid.begin(), oid.end());
        // 0x80 opens an indefinite length, and the two zero bytes appended after the identifier
        // close it as end-of-contents.
        Bytes indefinite = {0x30, 0x80};
        indefinite.insert(indefinite.end(), oid.begin(), oid.end());
        indefinite.insert(indefinite.end(), {0x00, 0x00});
        for (const Bytes &bare : {definite, indefinite}) {
            SCOPED_TRACE(std::string(t.what) + (bare[1] == 0x80 ? ", indefinite length" : ""));
            // 0 accepts any type; t.type asks for exactly the type named.
            for (const DWORD asked : {DWORD{0}, t.type}) {
                HCRYPTMSG m = CryptMsgOpenToDecode(encoding, 0, asked, 0, nullptr, nullptr);
                ASSERT_NE(nullptr, m);
                const BOOL decoded = CryptMsgUpdate(m, bare.data(), static_cast<DWORD>(bare.size()), TRUE);
                if (t.type != CMSG_DATA) {
                    EXPECT_FALSE(decoded);
                    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_EOD), GetLastError());
                } else {
                    ASSERT_TRUE(decoded);
                    EXPECT_EQ(CMSG_DATA, msg_dword(m, CMSG_TYPE_PARAM));
                    DWORD size = 0;
                    EXPECT_FALSE(CryptMsgGetParam(m, CMSG_CONTENT_PARAM, 0, nullptr, &size));
                }
                // The results are ignored; only that each query returns is checked.
                for (const DWORD param : params) {
                    DWORD size = 0;
                    CryptMsgGetParam(m, param, 0, nullptr, &size);
                }
                // With provider 0 and a null signer, both controls must fail on a message that has
                // no content.
                CMSG_CTRL_DECRYPT_PARA decrypt{sizeof decrypt, 0, AT_KEYEXCHANGE, 0};
                EXPECT_FALSE(CryptMsgControl(m, 0, CMSG_CTRL_DECRYPT, &decrypt));
                CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA verify{sizeof verify, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                                          nullptr};
                EXPECT_FALSE(CryptMsgControl(m, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &verify));
                // Closed by hand, because m is a raw handle here.
                CryptMsgClose(m);
            }
            // A bare ContentInfo fails as a detached signature too.
            CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, encoding, 0, nullptr, nullptr};
            const BYTE data[] = "content";
            const BYTE *pieces[] = {data};
            DWORD piece_lens[] = {sizeof data};
            EXPECT_FALSE(CryptVerifyDetachedMessageSignature(
                &vp, 0, bare.data(), static_cast<DWORD>(bare.size()), 1, pieces, piece_lens, nullptr));
        }
    }
}

TEST(WincryptCoders, OctetStringAgainstTheLibrary)
{
    capi_test::ScopedRoot data_root;
    // 0 and 5 fit the short form, and 127 is its largest value. 128 needs 81 80, 300 needs 82 01
    // 2c and 70000 needs 83 01 11 70.
    for (const size_t n : {size_t{0}, size_t{5}, size_t{127}, size_t{128}, size_t{300}, size_t{70000}}) {
        SCOPED_TRACE(n);
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) {
            // Byte i is i*7+1 modulo 256, so neighbouring bytes differ.
            data[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, data.data(), static_cast<int>(n));
        unsigned char *raw = nullptr;
        const int der_len = i2d_ASN1_OCTET_STRING(os, &raw);
        const Bytes expected(raw, raw + der_len);
        OPENSSL_free(raw);
        ASN1_OCTET_STRING_free(os);

        CRYPT_DATA_BLOB blob{static_cast<DWORD>(n), data.data()};
        DWORD len = 0;
        // The CryptoAPI encoding must equal the library's DER for each length.
        ASSERT_TRUE(CryptEncodeObjectEx(encoding, X509_OCTET_STRING, &blob, 0, nullptr, nullptr, &len));
        Bytes der(len);
        ASSERT_TRUE(CryptEncodeObjectEx(encoding, X509_OCTET_STRING, &blob, 0, nullptr, der.data(), &len));
        EXPECT_EQ(der, expected);

        // With CRYPT_DECODE_NOCOPY_FLAG the blob may point into the input instead of the output
        // buffer.
        for (const DWORD flags : {0u, CRYPT_DECODE_NOCOPY_FLAG}) {
            len = 0;
            ASSERT_TRUE(CryptDecodeObjectEx(encoding, X509_OCTET_STRING, expected.data(),
                                            static_cast<DWORD>(expected.size()), flags, nullptr, nullptr,
                                            &len));
            // A vector of CRYPT_DATA_BLOB keeps the struct aligned. len / sizeof + 1 rounds up, so
            // at least len bytes are available.
            std::vector<CRYPT_DATA_BLOB> buf(len / sizeof(CRYPT_DATA_BLOB) + 1);
            ASSERT_TRUE(CryptDecodeObjectEx(encoding, X509_OCTET_STRING, expected.data(),
                                            static_cast<DWORD>(expected.size()), flags, nullptr, buf.data(),
                                            &len));
            EXPECT_EQ(Bytes(buf[0].pbData, buf[0].pbData + buf[0].cbData), data);
            if (flags == CRYPT_DECODE_NOCOPY_FLAG && n > 0) {
                // The contents come last in an octet string's encoding, so pbData must point n
                // bytes before the end. For n = 300 the header is 04 82 01 2c, so pbData is
                // expected.data() + 4. Empty content has no byte to point at.
                EXPECT_EQ(buf[0].pbData, expected.data() + (expected.size() - n));
            }
        }
    }
}

TEST(WincryptCoders, ContentInfoAgainstTheLibrary)
{
    capi_test::ScopedRoot data_root;
    test_pki::init();
    // A data ContentInfo from the library, decoded and encoded again.
    PKCS7 *p7 = PKCS7_new();
    // Setting the data type gives p7->d.data an octet string to fill.
    ASSERT_EQ(PKCS7_set_type(p7, NID_pkcs7_data), 1);
    const std::string text = "inner content";
    ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char *>(text.data()),
                          static_cast<int>(text.size()));
    unsigned char *raw = nullptr;
    const int der_len = i2d_PKCS7(p7, &raw);
    const Bytes der(raw, raw + der_len);
    OPENSSL_free(raw);
    raw = nullptr;
    // inner is the DER of the octet string alone. A CRYPT_CONTENT_INFO's Content holds the encoded
    // inner value, tag and length included, not just the text.
    const int inner_len = i2d_ASN1_OCTET_STRING(p7->d.data, &raw);
    const Bytes inner(raw, raw + inner_len);
    OPENSSL_free(raw);
    PKCS7_free(p7);

    DWORD len = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(encoding, PKCS_CONTENT_INFO, der.data(), static_cast<DWORD>(der.size()),
                                    0, nullptr, nullptr, &len));
    std::vector<CRYPT_CONTENT_INFO> buf(len / sizeof(CRYPT_CONTENT_INFO) + 1);
    // One byte short must fail with ERROR_MORE_DATA and report the required size.
    DWORD short_len = len - 1;
    EXPECT_FALSE(CryptDecodeObjectEx(encoding, PKCS_CONTENT_INFO, der.data(), static_cast<DWORD>(der.size()),
                                     0, nullptr, buf.data(), &short_len));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(short_len, len);
    ASSERT_TRUE(CryptDecodeObjectEx(encoding, PKCS_CONTENT_INFO, der.data(), static_cast<DWORD>(der.size()),
                                    0, nullptr, buf.data(), &len));
    const CRYPT_CONTENT_INFO &ci = buf[0];
    EXPECT_STREQ(ci.pszObjId, szOID_RSA_data);
    EXPECT_EQ(Bytes(ci.Content.pbData, ci.Content.pbData + ci.Content.cbData), inner);

    DWORD enc_len = 0;
    ASSERT_TRUE(CryptEncodeObjectEx(encoding, PKCS_CONTENT_INFO, &ci, 0, nullptr, nullptr, &enc_len));
    Bytes again(enc_len);
    ASSERT_TRUE(CryptEncodeObjectEx(encoding, PKCS_CONTENT_INFO, &ci, 0, nullptr, again.data(), &enc_len));
    // Encoding the decoded structure again must reproduce the library's DER byte for byte.
    EXPECT_EQ(again, der);
    // Read back by the library.
    const unsigned char *p = again.data();
    // d2i_PKCS7 advances p, and the text must survive the round trip.
    p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(again.size()));
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(p7->d.data)),
                          static_cast<size_t>(ASN1_STRING_length(p7->d.data))),
              text);
    PKCS7_free(p7);

    // Bytes that are not what was asked for.
    struct Case {
        const char *what;
        LPCSTR type;
        Bytes bytes;
        HRESULT error;
    } cases[] = {
        {"octet string, wrong tag", X509_OCTET_STRING, {0x03, 0x01, 0x00}, CRYPT_E_ASN1_BADTAG},
        {"octet string, cut", X509_OCTET_STRING, {0x04, 0x05, 0x00}, CRYPT_E_ASN1_EOD},
        {"octet string, bytes after it", X509_OCTET_STRING, {0x04, 0x01, 0x00, 0x00}, CRYPT_E_ASN1_CORRUPT},
        {"content info, wrong tag", PKCS_CONTENT_INFO, {0x31, 0x00}, CRYPT_E_ASN1_BADTAG},
        {"content info without identifier", PKCS_CONTENT_INFO, {0x30, 0x02, 0x04, 0x00}, CRYPT_E_ASN1_BADTAG},
        {"content info, cut", PKCS_CONTENT_INFO, Bytes(der.begin(), der.end() - 1), CRYPT_E_ASN1_EOD},
        {"content info, garbage", PKCS_CONTENT_INFO, bytes_of("garbage"), CRYPT_E_ASN1_BADTAG},
    };
    // In order: 03 is a BIT STRING tag where 04 is expected; 04 05 announces five bytes but has
    // one; 04 01 00 leaves a trailing byte. 31 is a SET where a SEQUENCE belongs; 30 02 04 00
    // holds an octet string where the identifier belongs; the cut drops the last byte.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // len is reset so that each case is a fresh size query with no buffer.
        len = 0;
        EXPECT_FALSE(CryptDecodeObjectEx(encoding, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()),
                                         0, nullptr, nullptr, &len));
        EXPECT_EQ(GetLastError(), c.error);
    }
}
