// The document model over real signatures and over hand-built signers.
//
// Real ones: CADES_XLT1 signatures made by the toolkit against the test TSA and two OCSP responders
// on 127.0.0.1 (one signer attached; two signers detached; two enhanced signers and a classic one
// added to them), verified by SsfVerify and decoded from its result records. Hand-built ones carry
// what a toolkit signature cannot: a COMMENT, tokens with and without certificates and with every
// unit of accuracy, a fractional genTime, a token that is no token, a revoked status, a responder
// that only the signature's certificates know. A root CA sits in the provider layer's "Root" store,
// a CA under it in "CA"; the TSA is issued by the root, the signers and the CA's responder by the
// CA.
#include "services/document_model.h"

#include "services/ssf_interface.h"
#include "services/ssf_wrappers.h"

#include "enh_test_peers.h"
#include "ssf_test_env.h"
#include "test_signer_attrs.h"

#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <QDateTime>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Exercises SignedDocument, SignerInfo, VerifyResults, TimestampInfo and OCSPRespInfo from two
// sides. Some signatures are made and checked through SsfSign, SsfAddSign and SsfVerify, and their
// result records are decoded. Others are signer infos built by vtest with chosen attributes and
// decoded straight from DER. config_text, handed to the test environment, starts the peers and
// fills the shared World; each Model test then fills the stores, loads the interface and fixes the
// Moscow zone in SetUp. Local time texts are judged by near against seconds read before signing,
// and certificates by X509_cmp or by their DER; the document holds a NUL, so every length is
// passed explicitly.
const std::string kDocument = "Velumark model document\n\x01\x02\x00 binary tail";

// The peers with two more signers under the CA (one enhanced, one classic) and a self-signed OCSP
// responder that no anchor vouches for.
struct World : enh_test::Peers {
    // second names the CA responder's OCSP URL in its certificate, classic names none, and rogue
    // is made with no issuing identity, so no store vouches for it.
    test_pki::Identity second, classic, rogue;
    // Paths of the PEM identity files written for these two, passed as certfile= parameters when
    // signing.
    std::string second_pem, classic_pem;
};

// Filled by config_text and read by every test; SetUp stops a test when it is null or its signer
// was never made.
std::unique_ptr<World> g_world;

std::string config_text()
{
    test_pki::init();
    g_world = std::make_unique<World>();
    World &w = *g_world;
    // An empty configuration text is returned when the peers don't start; g_world stays set, and
    // SetUp then finds no signer.
    if (!w.start({"Model", {"md_gost12_256", "md_gost94"}, false, nullptr})) {
        return "";
    }
    test_pki::CertSpec second = test_pki::user_spec("/C=RU/O=Velumark Test/CN=Model Second Signer");
    // Serials 10, 11 and 12 keep the three new certificates' serials apart.
    second.serial = 10;
    // Only the second signer names an OCSP URL, the CA responder's.
    second.ocsp_url = w.ocsp_ca_server->url("/ocsp");
    w.second = enh_test::make(second, &w.ca);
    test_pki::CertSpec classic = test_pki::user_spec("/C=RU/O=Velumark Test/CN=Model Classic Signer");
    classic.serial = 11;
    w.classic = enh_test::make(classic, &w.ca);
    test_pki::CertSpec rogue = test_pki::ocsp_spec("/C=RU/O=Velumark Test/CN=Model OCSP CA");
    rogue.serial = 12;
    w.rogue = enh_test::make(rogue, nullptr);
    w.second_pem = enh_test::write_identity_pem(w.dir, "second", w.second);
    w.classic_pem = enh_test::write_identity_pem(w.dir, "classic", w.classic);
    return w.config();
}

SSF_TEST_ENVIRONMENT(config_text, g_world);

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

int32_t len(const std::string &s)
{
    return static_cast<int32_t>(s.size());
}

// Whether a local time text of the model lies within a few minutes of the moment (seconds).
::testing::AssertionResult near(const QString &text, qint64 moment)
{
    // QDateTime::fromString reads the text as local time, so it converts back correctly only under
    // the zone the model used, which SetUp fixes.
    const QDateTime t = QDateTime::fromString(text, QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    if (!t.isValid()) {
        return ::testing::AssertionFailure() << "not a time text: '" << text.toStdString() << "'";
    }
    const qint64 off = t.toSecsSinceEpoch() - moment;
    // Five minutes either way: the moment is read before signing, and the TSA and the responder
    // stamp their own clocks a little later.
    if (off < -300 || off > 300) {
        return ::testing::AssertionFailure() << text.toStdString() << " is " << off << " s away";
    }
    return ::testing::AssertionSuccess();
}

bool same(X509 *a, X509 *b)
{
    // Null on either side counts as different, so an expected certificate that is missing can't
    // pass.
    return a != nullptr && b != nullptr && X509_cmp(a, b) == 0;
}

bool hex_text(const QString &text)
{
    // An empty text means no serial was read; only digits and upper-case A to F pass, so
    // lower-case hex fails.
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (!c.isDigit() && (c < QLatin1Char('A') || c > QLatin1Char('F'))) {
            return false;
        }
    }
    return true;
}

// The raw genTime of a DER token.
std::string gen_time_of(const std::string &token)
{
    // Each step yields null on failure and the next one is then skipped, so a value that is no
    // timestamp token gives an empty string; d2i_PKCS7 moves p, a local copy of the pointer.
    const unsigned char *p = bytes(token);
    const kvt_ptr<PKCS7> p7(d2i_PKCS7(nullptr, &p, len(token)));
    const kvt_ptr<TS_TST_INFO> tst(p7 ? PKCS7_to_TS_TST_INFO(p7.get()) : nullptr);
    const ASN1_GENERALIZEDTIME *t = tst ? TS_TST_INFO_get_time(tst.get()) : nullptr;
    // The genTime is returned as its raw characters, so a fraction and the trailing Z show exactly
    // as encoded.
    return t != nullptr ? std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)),
                                      static_cast<size_t>(ASN1_STRING_length(t)))
                        : "";
}

// The fixture for the model tests: SetUp prepares the stores, the interface and the zone, and the
// static helpers run SsfSign, SsfAddSign and SsfVerify over the model document.
class Model : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A null world or one without a signer means config_text failed, and no test can run
        // without the peers.
        ASSERT_NE(nullptr, g_world);
        ASSERT_TRUE(g_world->signer) << "the peers did not start";
        // Enhanced signers are checked against the Root store, and the CA is needed to reach the
        // signers, so both certificates go into their stores before each test.
        enh_test::add_to_store("Root", g_world->root.cert.get());
        enh_test::add_to_store("CA", g_world->ca.cert.get());
        // Loading with an empty path must succeed before any Ssf call or model decoding.
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        // The model's local texts and near both depend on this zone.
        setenv("TZ", "Europe/Moscow", 1);
        tzset();
    }

    // The address book of the verification: the root and the CA, which a classic signer's chain
    // needs (enhanced signers are checked against "Root").
    static void write_pab()
    {
        const std::string pab = ssf_test::home().file("pab");
        // The return value is ignored, so a directory left by an earlier test is reused.
        mkdir(pab.c_str(), 0700);
        test_pki::write_cert(pab + "/root.pem", g_world->root.cert.get(), test_pki::Format::Pem);
        test_pki::write_cert(pab + "/ca.pem", g_world->ca.cert.get(), test_pki::Format::Pem);
    }

    // A CADES_XLT1 signature of the document by the signers (ids and PEM files).
    static std::string sign(const std::vector<std::pair<std::string, std::string>> &signers, bool detached)
    {
        ssf_test::RecordList list;
        for (const auto &s : signers) {
            // Each record names a signer by id, with its PEM identity file as a parameter.
            list.add(s.first, "certfile=" + s.second, nullptr);
        }
        // The document goes in wrapped as a data ContentInfo, both here and later for detached
        // verification.
        const std::string in = ssf_test::data_content_info(kDocument);
        unsigned char *data = nullptr;
        int32_t length = 0;
        // String arguments come with their lengths: CADES_XLT1 has 10 characters and
        // GOST-R-34.11-12-256 has 19. A failure prints the home log.
        EXPECT_EQ(0, SsfSign("CADES_XLT1", 10, "GOST-R-34.11-12-256", 19, 1, detached ? 1 : 0, bytes(in),
                             len(in), list.list(), &data, &length))
            << ssf_test::home().log();
        return ssf_test::take_output(&data, &length);
    }

    // The signature with a classic signature of the classic signer added.
    static std::string add_classic(const std::string &sig, bool detached)
    {
        // The classic signer is named by the SHA-1 hex of its certificate.
        ssf_test::Record signer(enh_test::sha1_hex(g_world->classic.cert.get()),
                                "certfile=" + g_world->classic_pem, nullptr);
        const std::string in = ssf_test::data_content_info(kDocument);
        unsigned char *data = nullptr;
        int32_t length = 0;
        // PKCS7 has 5 characters. The document goes along only for detached signatures, since an
        // attached one already holds it.
        EXPECT_EQ(0, SsfAddSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, bytes(sig), len(sig),
                                detached ? bytes(in) : nullptr, detached ? len(in) : 0, signer.rec, &data,
                                &length))
            << ssf_test::home().log();
        return ssf_test::take_output(&data, &length);
    }

    // SsfVerify of the signature (with the document when detached) into results.
    static int32_t verify(const std::string &sig, bool detached, VerifyResults *results)
    {
        // The address book written by write_pab is passed as a directory parameter.
        const std::string pab = "directory=" + ssf_test::home().file("pab");
        const std::string in = ssf_test::data_content_info(kDocument);
        SsfSigRcpList list;
        SsfString content;
        // PKCS7_ANY has 9 characters; the result records are filled into list.
        const int32_t rc = SsfVerify("PKCS7_ANY", 9, 1, bytes(sig), len(sig), detached ? bytes(in) : nullptr,
                                     detached ? len(in) : 0, pab.data(), len(pab), nullptr, 0,
                                     list.HandlePtr(), content.DataOut(), content.LengthOut());
        *results = VerifyResults(std::move(list));
        // results takes the records whatever rc is, so callers check rc first and then read them.
        return rc;
    }
};

// What one signer of a real signature shows.
struct SignerExpect {
    // True for the signers made by CADES_XLT1 signing, false for the classic one added by
    // SsfAddSign.
    bool enhanced;
    X509 *certificate; // the signer's own, among the certificate values of an enhanced signer
};

struct SignatureRow {
    const char *what;
    bool detached;
    bool classic; // a classic signer added after the enhanced ones
    // Ids and PEM paths of the enhanced signers, in signing order.
    std::vector<std::pair<std::string, std::string>> enhanced;
};

TEST_F(Model, RealSignatures)
{
    World &w = *g_world;
    write_pab();
    const auto first = std::make_pair(w.signer_id, w.signer_pem);
    const auto second = std::make_pair(enh_test::sha1_hex(w.second.cert.get()), w.second_pem);
    const SignatureRow rows[] = {
        {"one signer, attached", false, false, {first}},
        {"two signers, detached", true, false, {first, second}},
        {"three signers, one classic", false, true, {first, second}},
    };
    for (const SignatureRow &r : rows) {
        SCOPED_TRACE(r.what);
        // Read before signing, so the signing time, the genTimes and thisUpdate all fall inside
        // near's window after it.
        const qint64 now = static_cast<qint64>(std::time(nullptr));
        std::string sig = sign(r.enhanced, r.detached);
        ASSERT_FALSE(sig.empty());
        // The first signer is always present and enhanced; the second and the classic one are
        // expected only in the rows that add them.
        std::vector<SignerExpect> expect = {{true, w.signer.cert.get()}};
        if (r.enhanced.size() > 1) {
            expect.push_back({true, w.second.cert.get()});
        }
        if (r.classic) {
            sig = add_classic(sig, r.detached);
            expect.push_back({false, w.classic.cert.get()});
        }
        SignedDocument document;
        // Decode gives 0 for a signature.
        ASSERT_EQ(0, document.Decode(QByteArray(sig.data(), len(sig))));
        EXPECT_EQ(r.detached ? 1 : 0, document.IsDetached());

        VerifyResults results;
        ASSERT_EQ(0, verify(sig, r.detached, &results)) << ssf_test::home().log();
        // One record per signer, in whatever order the verifier gives them.
        ASSERT_EQ(static_cast<int>(expect.size()), results.Count());
        std::vector<bool> seen(expect.size(), false);
        for (int i = 0; i < results.Count(); ++i) {
            SCOPED_TRACE("signer " + std::to_string(i));
            // The record's certificate tells which signer it is.
            const SigRcpSsfInfo *record = results.At(i);
            // The record's strSigRcpPassword field holds the signer's certificate in DER, which is
            // matched against each expected certificate; seen ensures no expected signer is
            // matched twice.
            const std::string cert(record->strSigRcpPassword,
                                   static_cast<size_t>(record->strSigRcpPasswordL));
            size_t k = 0;
            while (k < expect.size() && enh_test::der_of(expect[k].certificate) != cert) {
                ++k;
            }
            ASSERT_LT(k, expect.size());
            EXPECT_FALSE(seen[k]);
            seen[k] = true;
            const SignerExpect &e = expect[k];
            // A uResult of 0 means this signer verified.
            EXPECT_EQ(0u, record->uResult);
            SignerInfo signer;
            ASSERT_TRUE(signer.DecodeFromResult(results, results.At(i)));
            EXPECT_EQ(e.enhanced, signer.IsEnhanced());
            EXPECT_EQ(e.enhanced, signer.HasTimestamps());
            EXPECT_EQ(e.enhanced, signer.HasCertValues());
            EXPECT_EQ(e.enhanced, signer.HasRevocationValues());

            // Pre-set to kept: none of these signatures has a comment, resource or purpose, so
            // GetAttributes must leave those three untouched while it fills the signing time.
            QString signingTime, comment = QStringLiteral("kept"), resource = comment, purpose = comment;
            signer.GetAttributes(&signingTime, &comment, &resource, &purpose);
            EXPECT_TRUE(near(signingTime, now));
            EXPECT_EQ("kept", comment);
            EXPECT_EQ("kept", resource);
            EXPECT_EQ("kept", purpose);

            const kvt_ptr<STACK_OF(X509)> values(signer.GetCertValues());
            const QList<TimestampInfo> stamps = signer.GetTimestamps();
            const OCSPRespInfo ocsp = signer.GetOCSPRespInfo();
            // A classic signer carries none of the evidence: no values, no stamps and no response.
            if (!e.enhanced) {
                EXPECT_FALSE(values);
                EXPECT_TRUE(stamps.isEmpty());
                EXPECT_FALSE(ocsp.IsPresent());
                EXPECT_EQ(nullptr, ocsp.GetResponderCertificate());
                EXPECT_TRUE(ocsp.GetThisUpdate().isEmpty());
                continue;
            }
            ASSERT_TRUE(values);
            // The signer's own certificate, looked up by issuer and serial, must be among its
            // certificate values.
            EXPECT_NE(nullptr,
                      X509_find_by_issuer_and_serial(values.get(), X509_get_issuer_name(e.certificate),
                                                     X509_get0_serialNumber(e.certificate)));
            // The signature stamp comes first and the ES-C stamp, labelled Proof of authenticity,
            // second.
            ASSERT_EQ(2, stamps.size());
            EXPECT_EQ("Signature", stamps[0].GetLabel());
            EXPECT_EQ("Proof of authenticity", stamps[1].GetLabel());
            for (const TimestampInfo &t : stamps) {
                SCOPED_TRACE(t.GetLabel().toStdString());
                EXPECT_TRUE(t.IsValid());
                EXPECT_TRUE(hex_text(t.GetSerial())) << t.GetSerial().toStdString();
                EXPECT_TRUE(near(t.GetGenTime(), now));
                EXPECT_EQ("1 sec", t.GetAccuracy());
                EXPECT_EQ("1.2.3.4.1", t.GetPolicy());
                EXPECT_TRUE(same(w.tsa.cert.get(), t.GetTSACertificate()));
            }
            // The two tokens are issued separately, so their serials must differ.
            EXPECT_NE(stamps[0].GetSerial(), stamps[1].GetSerial());
            EXPECT_TRUE(ocsp.IsPresent());
            EXPECT_TRUE(ocsp.IsSignatureValid());
            EXPECT_TRUE(ocsp.IsCertStatusGood());
            EXPECT_TRUE(near(ocsp.GetThisUpdate(), now));
            // nextUpdate is expected one day, 86400 s, after now.
            EXPECT_TRUE(near(ocsp.GetNextUpdate(), now + 86400));
            EXPECT_TRUE(same(w.ocsp_ca.cert.get(), ocsp.GetResponderCertificate()));
        }
    }
}

// A token of the TSA with the accuracy, policy and clock given.
std::string token(bool with_certs, int s, int ms, int us, const char *policy = "1.2.3.4.1",
                  unsigned digits = 0, long micros = 0)
{
    // Copies the world's TSA settings so the overrides stay local to this token. The accuracy
    // parts show in the finest unit used: 1 s and 500 ms read 1500 msec, 1 ms and 5 µs read 1005
    // mcsec, and all zero reads nothing.
    vtest::TsaConfig config = g_world->tsa_config;
    config.accuracy_seconds = s;
    config.accuracy_millis = ms;
    config.accuracy_micros = us;
    config.policy = policy;
    // With 3 precision digits and a clock 250000 µs past the second, the genTime carries .25Z: DER
    // drops the trailing zero of .250.
    config.precision_digits = digits;
    config.clock_micros = micros;
    // with_certs decides whether the TSA's certificate goes into the token.
    return vtest::make_timestamp_token(config, kDocument, with_certs);
}

std::string ocsp_response(const test_pki::Identity &responder, bool with_cert, bool revoked,
                          bool by_key = false)
{
    vtest::OcspConfig config;
    // The status is given for the world's signer under the CA. The response is signed by
    // responder, includes its certificate only when with_cert is set, and names it by key hash
    // when by_key is set.
    config.issuer = &g_world->ca;
    config.signer = &responder;
    config.include_signer_cert = with_cert;
    config.responder_id_by_key = by_key;
    if (revoked) {
        // The rows that pass revoked expect the status not to be good.
        config.revoked[3] = 1;
    }
    return vtest::ocsp_basic_response(config, g_world->signer.cert.get());
}

// The responder's response for the signer, its responder id by key hash, without certificates.
std::string ocsp_response_by_key(const test_pki::Identity &responder)
{
    return ocsp_response(responder, false, false, true);
}

// The expected view of one time stamp.
struct StampExpect {
    const char *label;
    bool decoded; // false: the value is no token
    bool valid;   // the toolkit finds the TSA's certificate only in a token that carries it
    // The expected accuracy text, empty when the token gives none.
    const char *accuracy;
    const char *policy;
    // The expected TSA certificate, or null when none should be found.
    X509 *tsa;
};

// One hand-built signer: its attributes and what the model should show for them.
struct HandRow {
    const char *what;
    vtest::SignerAttributes attrs;
    std::vector<StampExpect> stamps;
    // The expected OCSP flags: a response present, its signature valid, the status good.
    bool ocsp_present;
    bool ocsp_valid;
    bool ocsp_good;
    X509 *responder;
    const char *comment, *resource, *purpose; // null: left as they were
};

TEST_F(Model, HandBuiltSigners)
{
    World &w = *g_world;
    const qint64 now = static_cast<qint64>(std::time(nullptr));
    X509 *tsa = w.tsa.cert.get();
    // Accuracy of 1 ms and 5 µs, 3 fraction digits and a clock 250000 µs past the second.
    const std::string fractional = token(true, 0, 1, 5, "1.2.3.4.1", 3, 250000);
    // Checks the token itself before the model reads it: its genTime must carry the fraction.
    ASSERT_NE(std::string::npos, gen_time_of(fractional).find(".25Z")) << gen_time_of(fractional);

    vtest::SignerAttributes full;
    full.with_comment = true;
    // The three texts are UTF-16BE, the contents of a BMPString.
    full.comment = vtest::utf16be("Комментарий к подписи");
    full.resource_id = vtest::utf16be("Ресурс №1");
    full.signature_purpose = vtest::utf16be("Подписание договора");
    full.timestamp_token = token(true, 1, 0, 0);
    full.esc_timestamp_token = token(true, 0, 250, 0);
    // The TSA's certificate is not among these values; both tokens carry it.
    full.cert_values = {w.signer.cert.get(), w.ca.cert.get()};
    // A good response, then a revoked one; the row expects a good status, so the first response is
    // the one shown.
    full.ocsp_responses = {ocsp_response(w.ocsp_ca, true, false), ocsp_response(w.ocsp_ca, true, true)};

    vtest::SignerAttributes lookup;
    // This token lacks the TSA's certificate, which only the values below hold; the stamp still
    // shows that certificate but is not valid.
    lookup.timestamp_token = token(false, 1, 500, 0);
    lookup.esc_timestamp_token = fractional;
    lookup.cert_values = {w.signer.cert.get(), w.ca.cert.get(), tsa};
    lookup.ocsp_responses = {ocsp_response(w.ocsp_ca, true, true)};

    // A BMPString of odd length: the comment does not decode and tells nothing.
    vtest::SignerAttributes broken;
    broken.with_comment = true;
    broken.comment = std::string("\x04\x1f\x04\x40\x00", 5);
    broken.resource_id = "";
    broken.signature_purpose = vtest::utf16be("Тест");
    // Bytes that are no timestamp token; the stamp is still listed under its label, with nothing
    // read from it.
    broken.timestamp_token = std::string("\x30\x03\x02\x01\x05", 5);
    // No accuracy and the well-known time-stamping policy identifier, which the model shows by
    // name.
    broken.esc_timestamp_token = token(true, 0, 0, 0, "1.3.6.1.5.5.7.3.8");
    // rogue is under no anchor, and its response below lacks its certificate, so the model must
    // find it among these values.
    broken.cert_values = {w.ca.cert.get(), w.rogue.cert.get()};
    broken.ocsp_responses = {ocsp_response(w.rogue, false, false)};

    const HandRow rows[] = {
        {"comment, tokens with certificates, good status",
         full,
         {{"Signature", true, true, "1 sec", "1.2.3.4.1", tsa},
          {"Proof of authenticity", true, true, "250 msec", "1.2.3.4.1", tsa}},
         true,
         true,
         true,
         w.ocsp_ca.cert.get(),
         "Комментарий к подписи",
         "Ресурс №1",
         "Подписание договора"},
        {"tokens without certificates, fractional genTime, revoked",
         lookup,
         {{"Signature", true, false, "1500 msec", "1.2.3.4.1", tsa},
          {"Proof of authenticity", true, true, "1005 mcsec", "1.2.3.4.1", tsa}},
         true,
         true,
         false,
         w.ocsp_ca.cert.get(),
         nullptr,
         nullptr,
         nullptr},
        {"broken comment, no token, no accuracy, responder outside the anchors",
         broken,
         {{"Signature", false, false, "", "", nullptr},
          {"Proof of authenticity", true, true, "", "Time Stamping", tsa}},
         true,
         false,
         true,
         w.rogue.cert.get(),
         nullptr,
         nullptr,
         nullptr},
        {"nothing", {}, {}, false, false, false, nullptr, nullptr, nullptr, nullptr},
    };
    for (const HandRow &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row signs anew with its attributes, and the first signer info's DER is decoded
        // directly, with no verification.
        const std::string sig = vtest::sign_with_attributes(w.signer, kDocument, r.attrs);
        ASSERT_FALSE(sig.empty());
        const std::string der = vtest::signer_info_der(sig, 0);
        SignerInfo signer;
        ASSERT_TRUE(signer.Decode(bytes(der), len(der)));
        // A signer decoded this way reads as not enhanced even with every attribute present, so
        // the Has checks below follow the attributes alone.
        EXPECT_FALSE(signer.IsEnhanced());
        EXPECT_EQ(!r.stamps.empty(), signer.HasTimestamps());
        EXPECT_EQ(!r.attrs.cert_values.empty(), signer.HasCertValues());
        EXPECT_EQ(!r.attrs.ocsp_responses.empty(), signer.HasRevocationValues());

        QString signingTime, comment = QStringLiteral("kept"), resource = comment, purpose = comment;
        signer.GetAttributes(&signingTime, &comment, &resource, &purpose);
        EXPECT_TRUE(near(signingTime, now));
        // A null expectation means the output must still hold kept.
        EXPECT_EQ(QString::fromUtf8(r.comment != nullptr ? r.comment : "kept"), comment);
        EXPECT_EQ(QString::fromUtf8(r.resource != nullptr ? r.resource : "kept"), resource);
        EXPECT_EQ(QString::fromUtf8(r.purpose != nullptr ? r.purpose : "kept"), purpose);

        const kvt_ptr<STACK_OF(X509)> values(signer.GetCertValues());
        // A missing stack counts as no values; the count and the order must match the attributes
        // given.
        ASSERT_EQ(static_cast<int>(r.attrs.cert_values.size()), values ? sk_X509_num(values.get()) : 0);
        for (size_t i = 0; i < r.attrs.cert_values.size(); ++i) {
            EXPECT_TRUE(same(r.attrs.cert_values[i], sk_X509_value(values.get(), static_cast<int>(i))));
        }

        const QList<TimestampInfo> stamps = signer.GetTimestamps();
        ASSERT_EQ(static_cast<int>(r.stamps.size()), stamps.size());
        for (int i = 0; i < stamps.size(); ++i) {
            const StampExpect &e = r.stamps[static_cast<size_t>(i)];
            const TimestampInfo &t = stamps[i];
            SCOPED_TRACE(e.label);
            EXPECT_EQ(e.label, t.GetLabel());
            EXPECT_EQ(e.accuracy, t.GetAccuracy());
            EXPECT_EQ(e.policy, t.GetPolicy());
            EXPECT_EQ(e.tsa != nullptr, t.GetTSACertificate() != nullptr);
            EXPECT_TRUE(e.tsa == nullptr || same(e.tsa, t.GetTSACertificate()));
            EXPECT_EQ(e.valid, t.IsValid());
            // A serial in hex appears exactly for the stamps that decoded.
            EXPECT_EQ(e.decoded, hex_text(t.GetSerial()));
            if (e.decoded) {
                EXPECT_TRUE(near(t.GetGenTime(), now));
            } else {
                EXPECT_TRUE(t.GetGenTime().isEmpty());
            }
        }

        const OCSPRespInfo ocsp = signer.GetOCSPRespInfo();
        EXPECT_EQ(r.ocsp_present, ocsp.IsPresent());
        EXPECT_EQ(r.ocsp_valid, ocsp.IsSignatureValid());
        EXPECT_EQ(r.ocsp_good, ocsp.IsCertStatusGood());
        EXPECT_EQ(r.responder != nullptr, ocsp.GetResponderCertificate() != nullptr);
        EXPECT_TRUE(r.responder == nullptr || same(r.responder, ocsp.GetResponderCertificate()));
        // The update times are checked only when a response is there.
        if (r.ocsp_present) {
            EXPECT_TRUE(near(ocsp.GetThisUpdate(), now));
            EXPECT_TRUE(near(ocsp.GetNextUpdate(), now + 86400));
        }
    }
}

// The time stamps' and the response's certificates are references of their own: they outlive the
// signer, its tokens and responses, and the copies they were taken from.
TEST_F(Model, CertificatesOutliveTheSigner)
{
    World &w = *g_world;
    vtest::SignerAttributes attrs;
    attrs.timestamp_token = token(true, 1, 0, 0);
    // This token lacks the TSA's certificate, so it must be taken from the certificate values.
    attrs.esc_timestamp_token = token(false, 1, 0, 0);
    attrs.cert_values = {w.ca.cert.get(), w.tsa.cert.get()};
    attrs.ocsp_responses = {ocsp_response(w.ocsp_ca, true, false)};
    const std::string der =
        vtest::signer_info_der(vtest::sign_with_attributes(w.signer, kDocument, attrs), 0);
    QList<TimestampInfo> stamps;
    OCSPRespInfo ocsp;
    {
        // The signer lives only inside this block, and everything it handed out must stay usable
        // after it is destroyed.
        auto signer = std::make_unique<SignerInfo>();
        ASSERT_TRUE(signer->Decode(bytes(der), len(der)));
        const QList<TimestampInfo> copies = signer->GetTimestamps();
        for (const TimestampInfo &t : copies) {
            TimestampInfo assigned;
            // Copy-assigned rather than copy-constructed, so the assignment's handling of the
            // certificate reference is exercised too.
            assigned = t;
            stamps.append(assigned);
        }
        ocsp = signer->GetOCSPRespInfo();
    }
    ASSERT_EQ(2, stamps.size());
    for (const TimestampInfo &t : stamps) {
        ASSERT_NE(nullptr, t.GetTSACertificate());
        // Comparing DER checks the content, whichever object holds it.
        EXPECT_EQ(enh_test::der_of(w.tsa.cert.get()), enh_test::der_of(t.GetTSACertificate()));
    }
    ASSERT_NE(nullptr, ocsp.GetResponderCertificate());
    EXPECT_EQ(enh_test::der_of(w.ocsp_ca.cert.get()), enh_test::der_of(ocsp.GetResponderCertificate()));
}

// One basic response, decoded together with a list of certificates in which the responder may be
// found. The rows find it by name and by key hash, and find a responder under no anchor whose
// signature is then not valid.
struct OcspRow {
    const char *what;
    std::string response; // DER BasicOCSPResponse
    std::vector<X509 *> certificates;
    bool valid;
    bool good;
    X509 *responder;
};

TEST_F(Model, OcspResponses)
{
    World &w = *g_world;
    const qint64 now = static_cast<qint64>(std::time(nullptr));
    const OcspRow rows[] = {
        {"good, responder in the response",
         ocsp_response(w.ocsp_ca, true, false),
         {w.ca.cert.get()},
         true,
         true,
         w.ocsp_ca.cert.get()},
        {"revoked",
         ocsp_response(w.ocsp_ca, true, true),
         {w.ca.cert.get()},
         true,
         false,
         w.ocsp_ca.cert.get()},
        {"responder found among the certificates by name",
         ocsp_response(w.ocsp_ca, false, false),
         {w.signer.cert.get(), w.ca.cert.get(), w.ocsp_ca.cert.get()},
         true,
         true,
         w.ocsp_ca.cert.get()},
        {"responder found among the certificates by key",
         ocsp_response_by_key(w.ocsp_ca),
         {w.signer.cert.get(), w.ca.cert.get(), w.ocsp_ca.cert.get()},
         true,
         true,
         w.ocsp_ca.cert.get()},
        {"responder only among the certificates, under no anchor",
         ocsp_response(w.rogue, false, false),
         {w.ca.cert.get(), w.rogue.cert.get()},
         false,
         true,
         w.rogue.cert.get()},
        {"responder under no anchor, in the response",
         ocsp_response(w.rogue, true, false),
         {w.ca.cert.get(), w.rogue.cert.get()},
         false,
         true,
         w.rogue.cert.get()},
    };
    for (const OcspRow &r : rows) {
        SCOPED_TRACE(r.what);
        const unsigned char *p = bytes(r.response);
        const kvt_ptr<OCSP_BASICRESP> bs(d2i_OCSP_BASICRESP(nullptr, &p, len(r.response)));
        ASSERT_TRUE(bs);
        // Each certificate gets an added reference before it goes onto the stack, next to the one
        // the world keeps.
        kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
        for (X509 *c : r.certificates) {
            ASSERT_EQ(1, X509_up_ref(c));
            sk_X509_push(certs.get(), c);
        }
        OCSPRespInfo info;
        ASSERT_TRUE(info.Decode(bs.get(), certs.get()));
        EXPECT_TRUE(info.IsPresent());
        EXPECT_EQ(r.valid, info.IsSignatureValid());
        EXPECT_EQ(r.good, info.IsCertStatusGood());
        EXPECT_TRUE(same(r.responder, info.GetResponderCertificate()));
        EXPECT_TRUE(near(info.GetThisUpdate(), now));
        EXPECT_TRUE(near(info.GetNextUpdate(), now + 86400));
    }

    // Without a response, and with one that has no single responses: nothing to show.
    OCSPRespInfo none;
    // Without a response, Decode gives false.
    EXPECT_FALSE(none.Decode(nullptr, nullptr));
    const kvt_ptr<OCSP_BASICRESP> empty(OCSP_BASICRESP_new());
    // Signed and well formed but with no single response, so there is no status to show; after the
    // failed Decode the object reports nothing.
    ASSERT_EQ(1, OCSP_basic_sign(empty.get(), w.ocsp_ca.cert.get(), w.ocsp_ca.key.get(),
                                 EVP_get_digestbyname("md_gost12_256"), nullptr, 0));
    EXPECT_FALSE(none.Decode(empty.get(), nullptr));
    EXPECT_FALSE(none.IsPresent());
    EXPECT_EQ(nullptr, none.GetResponderCertificate());
}

// Only the records of the verification are read as result profiles; a profile whose length field
// does not fit the SignerInfo behind it decodes nothing.
TEST_F(Model, DecodeFromResultOnlyForVerificationRecords)
{
    World &w = *g_world;
    write_pab();
    const std::string sig = sign({{w.signer_id, w.signer_pem}}, false);
    VerifyResults results;
    ASSERT_EQ(0, verify(sig, false, &results));
    ASSERT_EQ(1, results.Count());
    // A second verification of the same signature gives records that belong to another result set.
    VerifyResults other;
    ASSERT_EQ(0, verify(sig, false, &other));
    // Indexes past the end or below zero give null.
    EXPECT_EQ(nullptr, results.At(1));
    EXPECT_EQ(nullptr, results.At(-1));

    SignerInfo signer;
    ssf_test::Record signing(w.signer_id, "certfile=" + w.signer_pem, nullptr);
    // A signing record, a record of another result set and null are all refused, and the failed
    // calls leave no stamps behind.
    EXPECT_FALSE(signer.DecodeFromResult(results, signing.rec));
    EXPECT_FALSE(signer.DecodeFromResult(results, other.At(0)));
    EXPECT_FALSE(signer.DecodeFromResult(results, nullptr));
    EXPECT_FALSE(signer.HasTimestamps());

    // The length behind the profile text, changed in place.
    auto *record = const_cast<SigRcpSsfInfo *>(results.At(0));
    // The four-byte length sits one byte past the end of the profile text; memcpy reads and writes
    // it with no need for alignment.
    unsigned char *length =
        reinterpret_cast<unsigned char *>(record->strSigRcpProfile) + record->strSigRcpProfileL + 1;
    uint32_t n = 0;
    std::memcpy(&n, length, 4);
    // n+1, n-1, zero and two very large values must all be refused, since any mismatch with the
    // SignerInfo behind the profile decodes nothing.
    for (const uint32_t bad : {n + 1, n - 1, 0u, 0x7fffffffu, 0xffffffffu}) {
        std::memcpy(length, &bad, 4);
        EXPECT_FALSE(signer.DecodeFromResult(results, record)) << bad;
    }
    // Restored, the same record decodes again and shows the enhanced signer.
    std::memcpy(length, &n, 4);
    EXPECT_TRUE(signer.DecodeFromResult(results, record));
    EXPECT_TRUE(signer.IsEnhanced());
}

// A time-stamp attribute whose value is not a SEQUENCE is a stamp that does not decode: it is listed
// under its label, with nothing read from it, even when its bytes would make a token.
TEST_F(Model, StampValuesOfOtherTypes)
{
    World &w = *g_world;
    // A real token, so the wrapped rows would decode if the attribute's type were ignored.
    const std::string good = token(true, 1, 0, 0);
    struct Row {
        const char *what;
        int nid;
        int type;
        std::string value; // the contents of a string type, the whole encoding of a SET
        const char *label;
    };
    // The SET row replaces only the token's first byte, its SEQUENCE tag, with the SET tag,
    // keeping the token's lengths and fields.
    const Row rows[] = {
        {"signature stamp, a token in an OCTET STRING", NID_id_smime_aa_timeStampToken, V_ASN1_OCTET_STRING,
         good, "Signature"},
        {"signature stamp, an INTEGER", NID_id_smime_aa_timeStampToken, V_ASN1_INTEGER, "\x05", "Signature"},
        {"ES-C stamp, a SET holding a token's fields", NID_id_smime_aa_ets_escTimeStamp, V_ASN1_SET,
         "\x31" + good.substr(1), "Proof of authenticity"},
        {"ES-C stamp, a UTF8String", NID_id_smime_aa_ets_escTimeStamp, V_ASN1_UTF8STRING, "token",
         "Proof of authenticity"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A signer info with no extra attributes, to which each row adds its one attribute.
        const std::string sig = vtest::sign_with_attributes(w.signer, kDocument, {});
        const std::string plain = vtest::signer_info_der(sig, 0);
        const unsigned char *p = bytes(plain);
        const kvt_ptr<PKCS7_SIGNER_INFO> si(d2i_PKCS7_SIGNER_INFO(nullptr, &p, len(plain)));
        ASSERT_TRUE(si);
        ASN1_STRING *value = ASN1_STRING_type_new(r.type);
        ASSERT_EQ(1, ASN1_STRING_set(value, r.value.data(), len(r.value)));
        ASSERT_EQ(1, PKCS7_add_attribute(si.get(), r.nid, r.type, value));
        unsigned char *der = nullptr;
        // The changed signer info is encoded again, so the model reads it as bytes like any other.
        const int n = i2d_PKCS7_SIGNER_INFO(si.get(), &der);
        ASSERT_GT(n, 0);
        const std::string changed(reinterpret_cast<char *>(der), static_cast<size_t>(n));
        OPENSSL_free(der);

        SignerInfo signer;
        ASSERT_TRUE(signer.Decode(bytes(changed), len(changed)));
        EXPECT_TRUE(signer.HasTimestamps());
        const QList<TimestampInfo> stamps = signer.GetTimestamps();
        // Exactly one stamp, for the one attribute added.
        ASSERT_EQ(1, stamps.size());
        EXPECT_EQ(r.label, stamps[0].GetLabel());
        EXPECT_TRUE(stamps[0].GetSerial().isEmpty());
        EXPECT_TRUE(stamps[0].GetGenTime().isEmpty());
        EXPECT_EQ(nullptr, stamps[0].GetTSACertificate());
        EXPECT_FALSE(stamps[0].IsValid());
    }
}

// An enhanced signer added to a classic signature by the wrapper is an enhanced signer of the model,
// with both time stamps and the OCSP evidence; a classic one added the same way has none.
TEST_F(Model, SignerAddedByTheWrapper)
{
    World &w = *g_world;
    write_pab();
    for (const bool enhanced : {true, false}) {
        SCOPED_TRACE(enhanced ? "enhanced" : "classic");
        ssf_test::RecordList first;
        first.add(enh_test::sha1_hex(w.classic.cert.get()), "certfile=" + w.classic_pem, nullptr);
        SsfString classic;
        // First a signature by the classic signer alone, made through vl_sign.
        ASSERT_EQ(0,
                  vl_sign(false, 1, 0, QByteArray(kDocument.data(), len(kDocument)), first.list(), classic))
            << ssf_test::home().log();
        ssf_test::Record added(w.signer_id, "certfile=" + w.signer_pem, nullptr);
        SsfString both;
        // vl_add_sign adds the world's signer to it, enhanced or not as the loop flag says.
        ASSERT_EQ(0, vl_add_sign(enhanced, 1,
                                 QByteArray(reinterpret_cast<const char *>(classic.Data()), classic.Length()),
                                 added.rec, both))
            << ssf_test::home().log();
        // The wrapper reports the added signer's result in its record, and 0 means it was added.
        EXPECT_EQ(0u, added.rec->uResult);

        const std::string sig(reinterpret_cast<const char *>(both.Data()),
                              static_cast<size_t>(both.Length()));
        VerifyResults results;
        ASSERT_EQ(0, verify(sig, false, &results)) << ssf_test::home().log();
        ASSERT_EQ(2, results.Count());
        const std::string signer_der = enh_test::der_of(w.signer.cert.get());
        int found = 0;
        for (int i = 0; i < results.Count(); ++i) {
            const SigRcpSsfInfo *record = results.At(i);
            // The added signer is told apart by its certificate's DER.
            const bool is_added = std::string(record->strSigRcpPassword,
                                              static_cast<size_t>(record->strSigRcpPasswordL)) == signer_der;
            found += is_added ? 1 : 0;
            SignerInfo signer;
            ASSERT_TRUE(signer.DecodeFromResult(results, record));
            // Only the added signer, and only in the enhanced pass, is enhanced, with two valid
            // stamps and a good status; the classic signer shows none of these.
            EXPECT_EQ(is_added && enhanced, signer.IsEnhanced()) << i;
            const QList<TimestampInfo> stamps = signer.GetTimestamps();
            ASSERT_EQ(is_added && enhanced ? 2 : 0, stamps.size()) << i;
            for (const TimestampInfo &t : stamps) {
                EXPECT_TRUE(t.IsValid()) << t.GetLabel().toStdString();
            }
            EXPECT_EQ(is_added && enhanced, signer.GetOCSPRespInfo().IsCertStatusGood()) << i;
        }
        // Exactly one record belongs to the added signer.
        EXPECT_EQ(1, found);
    }
}

TEST_F(Model, SignedDocuments)
{
    World &w = *g_world;
    struct Row {
        const char *what;
        std::string bytes;
        int decoded;
        int detached;
    };
    // Decode gives 0 for signed data and -1 for anything else, including a data ContentInfo and
    // empty input. IsDetached is 1 only for the detached signature, and 0 after a failed decode.
    const Row rows[] = {
        {"attached", vtest::sign_with_attributes(w.signer, kDocument, {}), 0, 0},
        {"detached", vtest::sign_with_attributes(w.signer, kDocument, {}, true), 0, 1},
        {"data, not signed", ssf_test::data_content_info(kDocument), -1, 0},
        {"no PKCS#7", kDocument, -1, 0},
        {"empty", "", -1, 0},
    };
    for (const Row &r : rows) {
        SignedDocument document;
        EXPECT_EQ(r.decoded, document.Decode(QByteArray(r.bytes.data(), len(r.bytes)))) << r.what;
        EXPECT_EQ(r.detached, document.IsDetached()) << r.what;
    }
}

} // namespace
