/*
 * Builds the surroundings the toolkit tests run in, plus the helpers they share.
 * ToolkitEnvironment::SetUp first initialises the test PKI library. It then creates the
 * process-wide ToolkitHome (config file, provider and address book folders, HOME,
 * VELUMARK_CAPI_ROOT and working directory) and only then initialises the toolkit, so the toolkit
 * reads that home; TearDown releases any shared world before the home goes. Pki makes a root and
 * an intermediate CA once and caches each party by name, writing the party's PKCS#12 and PEM files
 * on first use. RecordList and Record own toolkit records and delete them on destruction, while
 * encode, decode and take_output copy toolkit output into strings and free the toolkit's buffer.
 */
#include "ssf_test_env.h"

#include "ssf_init.h"
#include "ssf_utils.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace ssf_test
{

namespace
{

// Set by ToolkitEnvironment::SetUp and reset by TearDown; home() dereferences it, so it is usable
// only between the two.
std::unique_ptr<ToolkitHome> g_home;

// Gives the hex SHA-1 of the certificate's DER, two lowercase digits per byte with separator
// between bytes. The 20 bytes give 40 digits, or 59 characters with a one-character separator. An
// empty string comes back if encoding or hashing fails.
std::string sha1_hex(X509 *cert, const char *separator)
{
    unsigned char *der = nullptr;
    // With *der null, i2d_X509 allocates the buffer itself; it is freed below whether or not
    // hashing succeeded.
    const int len = i2d_X509(cert, &der);
    unsigned char digest[20];
    unsigned int n = 0;
    const bool ok =
        len > 0 && EVP_Digest(der, static_cast<size_t>(len), digest, &n, EVP_sha1(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) {
        return "";
    }
    std::string text;
    // Two digits plus the terminating NUL.
    char hex[3];
    for (unsigned int i = 0; i < n; i++) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        if (i > 0) {
            text += separator;
        }
        text += hex;
    }
    return text;
}

} // namespace

// Writes the config first, then the folders, then points HOME and VELUMARK_CAPI_ROOT at them and
// enters the directory. No mkdir result is checked and a failed chdir is only printed, so a broken
// home shows up later as toolkit failures.
ToolkitHome::ToolkitHome(const std::string &config)
{
    vtest::write_file(dir_.file("WinSSF.cfg"), config);
    mkdir(dir_.file("capi").c_str(), 0700);
    mkdir(dir_.file(".Velumark").c_str(), 0700);
    mkdir(dir_.file(".Velumark/PAB").c_str(), 0700);
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("VELUMARK_CAPI_ROOT", dir_.file("capi").c_str(), 1);
    if (chdir(dir_.path().c_str()) != 0) {
        std::perror("chdir");
    }
}

ToolkitHome::~ToolkitHome()
{
    // dir_ is destroyed after this body runs, so leaving first keeps the process's working
    // directory out of the folder being removed.
    if (chdir("/") != 0) {
        std::perror("chdir");
    }
}

std::string ToolkitHome::log() const
{
    return vtest::read_file(file("Velumark-CSP.log"));
}

ToolkitHome &home()
{
    return *g_home;
}

bool variant_uses_csp()
{
    const char *value = std::getenv("SSF_TEST_USE_CSP_CRYPTO");
    // Unset, or set to anything but exactly "no", selects the provider variant.
    return value == nullptr || std::strcmp(value, "no") != 0;
}

std::string variant_config()
{
    return variant_uses_csp() ? "[common]\ndebug_mode = yes\n"
                              : "[common]\nuse_csp_crypto = no\ndebug_mode = yes\n";
}

// Order matters: the test PKI library is ready before config_ runs, because a config callback may
// make texts with it. The home, and with it HOME and the working directory, exists before
// init_lib, which must return 0 or set-up fails.
void ToolkitEnvironment::SetUp()
{
    test_pki::init();
    g_home = std::make_unique<ToolkitHome>(config_());
    ASSERT_EQ(0, init_lib());
}

void ToolkitEnvironment::TearDown()
{
    // Runs before the home is reset, so the world's folders and objects go while the home and the
    // crypto library are still there.
    if (release_world_) {
        release_world_();
    }
    g_home.reset();
}

Pki::Pki(std::string dir) : dir_(std::move(dir))
{
    // Both CAs share one gost2012_256 key spec with paramset A; the root has no issuer, and the
    // intermediate is issued by the root with serial 2.
    test_pki::KeySpec ca_key{"gost2012_256", "A", {}};
    // The CAs outlive every party made later, however slowly a test runs: chains whose validity
    // periods do not nest are refused.
    test_pki::CertSpec root = test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Velumark Test Root");
    // By these second offsets the intermediate's window (one day back to five years ahead) lies
    // inside the root's (two days back to ten years ahead).
    root.validity = test_pki::Validity{-2 * 86400, 10 * 365 * 86400};
    root_ = test_pki::make_identity(ca_key, root, nullptr);
    test_pki::CertSpec inter = test_pki::ca_spec("/C=RU/O=Velumark Test/CN=Velumark Test Intermediate");
    inter.validity = test_pki::Validity{-86400, 5 * 365 * 86400};
    inter.serial = 2;
    intermediate_ = test_pki::make_identity(ca_key, inter, &root_);
}

const Party &Pki::party(const std::string &name, const std::string &key_type, Validity validity)
{
    // Only the first call for a name applies validity; later calls return the cached party
    // unchanged. key_usage_ended keeps the certificate valid but adds a private key usage period
    // from 30 days to one day ago.
    return make_party(name, key_type, [validity](test_pki::CertSpec &spec) {
        switch (validity) {
        case Validity::valid:
            break;
        case Validity::expired:
            spec.validity = test_pki::expired();
            break;
        case Validity::not_yet_valid:
            spec.validity = test_pki::not_yet_valid();
            break;
        case Validity::key_usage_ended:
            spec.private_key_usage_period = true;
            spec.key_usage_period = test_pki::Validity{-30 * 86400, -86400};
            break;
        }
    });
}

const Party &Pki::party_until(const std::string &name, const std::string &key_type, time_t not_after)
{
    return make_party(name, key_type, [not_after](test_pki::CertSpec &spec) {
        // UTCTime, as certificates carry times before 2050.
        struct tm utc = {};
        char text[32] = {};
        // If gmtime_r fails, text stays empty and not_after_text is set to an empty string.
        if (gmtime_r(&not_after, &utc) != nullptr) {
            // tm_year counts from 1900, so % 100 keeps the two UTCTime year digits (130 gives 30);
            // tm_mon is zero-based, hence the + 1.
            std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", utc.tm_year % 100, utc.tm_mon + 1,
                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        }
        spec.not_after_text = text;
    });
}

const Party &Pki::make_party(const std::string &name, const std::string &key_type,
                             const std::function<void(test_pki::CertSpec &)> &adjust)
{
    // A known name returns the cached party, whatever key_type and adjust are passed now.
    const auto found = parties_.find(name);
    if (found != parties_.end()) {
        return found->second;
    }
    Party p;
    p.name = name;
    p.key_type = key_type;
    p.password = "pw-" + name;
    test_pki::KeySpec key{key_type, "", {}};
    // RSA keys get a 2048-bit generation control; every other key type uses paramset A.
    if (key_type == "rsa") {
        key.controls = {{"rsa_keygen_bits", "2048"}};
    } else {
        key.paramset = "A";
    }
    test_pki::CertSpec spec = test_pki::user_spec("/C=RU/O=Velumark Test/CN=" + name);
    // Serials follow the cache size: the first party gets 100, the second 101. A failed party is
    // cached too, so it still uses up a serial.
    spec.serial = 100 + parties_.size();
    // adjust runs after the user spec is filled, so it can override anything in it, validity
    // included.
    adjust(spec);
    p.id = test_pki::make_identity(key, spec, &intermediate_);
    // A failed identity is reported and still cached, with no files, so later calls for the name
    // return it without retrying.
    if (!p.id) {
        ADD_FAILURE() << "no identity for " << name << " (" << key_type << ")";
        return parties_.emplace(name, std::move(p)).first->second;
    }
    char *subject = zelq_x509_get_name_from_X509(p.id.cert.get(), "UTF-8");
    // A null subject becomes an empty string; the toolkit's buffer is freed either way.
    p.subject = subject != nullptr ? subject : "";
    OPENSSL_free(subject);
    p.sha1id = sha1_hex(p.id.cert.get(), " ");
    p.sha1id40 = sha1_hex(p.id.cert.get(), "");

    const std::string base = dir_ + "/" + name;
    p.p12 = base + ".p12";
    p.p12_tc26 = base + "-tc26.p12";
    p.cert_pem = base + ".crt.pem";
    p.key_pem = base + ".key.pem";
    p.both_pem = base + ".both.pem";
    test_pki::P12Spec rfc;
    rfc.password = p.password;
    rfc.key_pbe = "gost89";
    rfc.cert_pbe = "gost89";
    // The TC26 spec starts as a copy of the RFC one. Only non-RSA keys switch to the TC26 MAC, so
    // for RSA both files use the same scheme.
    test_pki::P12Spec tc26 = rfc;
    if (key_type != "rsa") {
        tc26.mac_scheme = test_pki::MacScheme::Tc26;
        tc26.mac_digest = "md_gost12_256";
    }
    // Only the RFC file carries the intermediate certificate; the TC26 file holds the party's
    // identity alone.
    const bool w1 = test_pki::write_pkcs12(p.p12, p.id, {intermediate_.cert.get()}, rfc);
    const bool w2 = test_pki::write_pkcs12(p.p12_tc26, p.id, {}, tc26);
    const bool written_p12 = w1 && w2;
    // && stops at the first failed write and skips the rest. The unencrypted key goes to
    // .plainkey.pem, and both_pem is then joined from the certificate file followed by that key
    // file.
    const bool written_pem =
        test_pki::write_cert(p.cert_pem, p.id.cert.get(), test_pki::Format::Pem) &&
        test_pki::write_encrypted_key(p.key_pem, p.id.key.get(), "aes-256-cbc", p.password) &&
        test_pki::write_key(base + ".plainkey.pem", p.id.key.get(), test_pki::Format::Pem) &&
        vtest::write_file(p.both_pem,
                          vtest::read_file(p.cert_pem) + vtest::read_file(base + ".plainkey.pem"));
    const bool written = written_p12 && written_pem;
    EXPECT_TRUE(written_p12);
    EXPECT_TRUE(written_pem);
    if (!written) {
        ADD_FAILURE() << "files of " << name << " not written";
    }
    return parties_.emplace(name, std::move(p)).first->second;
}

void Pki::write_pab(const std::vector<X509 *> &extra) const
{
    // Root and intermediate always come first, then extra in its order.
    std::vector<X509 *> certs = {root_.cert.get(), intermediate_.cert.get()};
    certs.insert(certs.end(), extra.begin(), extra.end());
    const char *home_dir = std::getenv("HOME");
    // HOME falls back to ".". Both folder levels are created in turn, and mkdir's result is
    // ignored, so folders that already exist are fine.
    const std::string dir = std::string(home_dir != nullptr ? home_dir : ".") + "/.Velumark/PAB";
    mkdir((std::string(home_dir != nullptr ? home_dir : ".") + "/.Velumark").c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    EXPECT_TRUE(test_pki::write_certs(dir + "/ca.pem", certs));
}

std::string Pki::ca_file() const
{
    const std::string path = dir_ + "/ca-chain.pem";
    // Rewritten on every call; the write's result is not checked.
    test_pki::write_certs(path, {root_.cert.get(), intermediate_.cert.get()});
    return path;
}

RecordList::~RecordList()
{
    SsfDELSigRcpSsfInfoList(&list_);
}

SigRcpSsfInfo *RecordList::add(const std::string &id, const std::string &profile, const char *password,
                               uint32_t result)
{
    SigRcpSsfInfo *rec = nullptr;
    // A null password is passed with length 0.
    const int32_t pw_len = password != nullptr ? static_cast<int32_t>(std::strlen(password)) : 0;
    EXPECT_EQ(0, SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                                     static_cast<int32_t>(profile.size()), password, pw_len, result, &rec));
    // Insertion runs whatever creation returned; both results are only EXPECTed, so the test goes
    // on and may get a null pointer back.
    EXPECT_EQ(0, SsfINSSigRcpSsfInfo(rec, &list_));
    return rec;
}

SigRcpSsfInfo *RecordList::at(size_t i) const
{
    SigRcpSsfInfoList e = list_;
    // Copies only the head pointer and follows next links; an index past the end, or any index on
    // an empty list, gives nullptr.
    for (size_t k = 0; k < i && e != nullptr; k++) {
        e = e->next;
    }
    return e != nullptr ? e->ptrSigRcp : nullptr;
}

Record::Record(const std::string &id, const std::string &profile, const char *password, uint32_t result)
{
    const int32_t pw_len = password != nullptr ? static_cast<int32_t>(std::strlen(password)) : 0;
    EXPECT_EQ(0, SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                                     static_cast<int32_t>(profile.size()), password, pw_len, result, &rec));
}

Record::~Record()
{
    SsfDELSigRcpSsfInfo(&rec);
}

std::string data_content_info(const std::string &data)
{
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), PKCS7_free);
    // Any failure while building the data ContentInfo, or a DER length of zero or less, yields an
    // empty string.
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_data) != 1 ||
        ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char *>(data.data()),
                              static_cast<int>(data.size())) != 1) {
        return "";
    }
    unsigned char *der = nullptr;
    const int len = i2d_PKCS7(p7.get(), &der);
    std::string out = len > 0 ? std::string(reinterpret_cast<char *>(der), static_cast<size_t>(len)) : "";
    OPENSSL_free(der);
    return out;
}

std::string take_output(unsigned char **data, int32_t *length)
{
    std::string out;
    // Copies only when there is a buffer with a positive length, but always passes both to
    // SsfDELOctetString, so the caller's buffer is released in every case.
    if (*data != nullptr && *length > 0) {
        out.assign(reinterpret_cast<char *>(*data), static_cast<size_t>(*length));
    }
    SsfDELOctetString(data, length);
    return out;
}

std::string encode(const std::string &doc)
{
    unsigned char *data = nullptr;
    int32_t length = 0;
    // 5 is the length of "PKCS7". A nonzero result only marks the test failed, and whatever
    // take_output finds is still returned.
    EXPECT_EQ(0, SsfEncode("PKCS7", 5, bytes(doc), len(doc), &data, &length));
    return take_output(&data, &length);
}

std::string decode(const std::string &wrapped)
{
    unsigned char *data = nullptr;
    int32_t length = 0;
    EXPECT_EQ(0, SsfDecode("PKCS7", 5, bytes(wrapped), len(wrapped), &data, &length));
    return take_output(&data, &length);
}

std::vector<std::string> error_messages(const std::string &log)
{
    std::vector<std::string> messages;
    const std::string marker = "\nERROR\n";
    // Each search restarts one past the last match. A message runs from after the marker to the
    // next newline, or to the end of the log if none follows, because substr clamps npos.
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t from = at + marker.size();
        messages.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return messages;
}

} // namespace ssf_test
