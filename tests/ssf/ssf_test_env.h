// The toolkit's test surroundings: a process of its own per configuration (WinSSF.cfg is read
// once per process), with a temporary working directory, HOME and VELUMARK_CAPI_ROOT; a test PKI
// of a root and an intermediate CA with signers and recipients of every key type as PKCS#12 files
// (both MAC schemes) and PEM pairs; records and lists for the entry points.
//
// Use: SSF_TEST_ENVIRONMENT("[common]\ndebug_mode = yes\n"); in one source file of a test program;
// every test case then runs in a fresh process (ctest runs each case by itself) whose toolkit
// reads that WinSSF.cfg.
#ifndef VELUMARK_TESTS_SSF_TEST_ENV_H
#define VELUMARK_TESTS_SSF_TEST_ENV_H

#include "ssf.h"
#include "test_pki.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ssf_test
{

// The process's toolkit directory: working directory and HOME; WinSSF.cfg in it, the provider
// layer's data in "capi", the address book in ".Velumark/PAB".
class ToolkitHome
{
  public:
    explicit ToolkitHome(const std::string &config);
    ~ToolkitHome();
    ToolkitHome(const ToolkitHome &) = delete;
    ToolkitHome &operator=(const ToolkitHome &) = delete;
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    // The toolkit log as it is now.
    std::string log() const;

  private:
    vtest::TempDir dir_;
};

// The home of the running test program (set up by SSF_TEST_ENVIRONMENT before the first case).
ToolkitHome &home();

// A gtest environment that makes the home with config and initialises the toolkit; when the cases
// end it removes the home.
class ToolkitEnvironment : public ::testing::Environment
{
  public:
    explicit ToolkitEnvironment(std::string config) : config_([config] { return config; }) {}
    // config is called at set-up, after the crypto library can be used (for texts made with it).
    explicit ToolkitEnvironment(std::function<std::string()> config) : config_(std::move(config)) {}
    // world holds what the program's cases share (peers, identities, their folder), made by config;
    // it is reset when the cases end, before the home is removed: its servers stop, its folders are
    // removed and its keys and certificates are freed while the crypto library still runs (its own
    // clean-up at exit comes later).
    template <class World>
    ToolkitEnvironment(std::function<std::string()> config, std::unique_ptr<World> &world)
        : config_(std::move(config)), release_world_([&world] { world.reset(); })
    {
    }
    void SetUp() override;
    void TearDown() override;

  private:
    std::function<std::string()> config_;
    std::function<void()> release_world_;
};

// The configuration of a program whose cases run both ways (the variants csp and no_csp of
// tests/ssf/CMakeLists.txt): provider messages and digests on (common:use_csp_crypto, the default),
// or the library alone where SSF_TEST_USE_CSP_CRYPTO=no is in the environment; both with
// debug_mode. Use: SSF_TEST_ENVIRONMENT(ssf_test::variant_config);
bool variant_uses_csp();
std::string variant_config();

// SSF_TEST_ENVIRONMENT(config) or SSF_TEST_ENVIRONMENT(config, world): the arguments of a
// ToolkitEnvironment.
#define SSF_TEST_ENVIRONMENT(...)                                                                            \
    [[maybe_unused]] static ::testing::Environment *const ssf_test_environment_ =                            \
        ::testing::AddGlobalTestEnvironment(new ::ssf_test::ToolkitEnvironment(__VA_ARGS__))

// What kind of certificate a party gets.
enum class Validity { valid, expired, not_yet_valid, key_usage_ended };

// A signer or recipient: its identity and files under the PKI directory.
struct Party {
    std::string name;
    std::string key_type;
    test_pki::Identity id;
    std::string subject;  // the subject text the toolkit compares ids with ("CN=..., O=...")
    std::string sha1id;   // 59-character SHA1 ID
    std::string sha1id40; // 40 hex digits
    std::string password; // of the PKCS#12 files and the encrypted PEM key
    std::string p12;      // PKCS#12, RFC 7292 MAC
    std::string p12_tc26; // PKCS#12, TC26 MAC (GOST key types; RFC 7292 for RSA)
    std::string cert_pem; // PEM certificate
    std::string key_pem;  // PEM key, encrypted with password
    std::string both_pem; // certificate and unencrypted key in one file
};

// The test PKI: a gost2012_256 root CA, an intermediate CA under it, parties under the
// intermediate made on first use. Files go into dir.
class Pki
{
  public:
    explicit Pki(std::string dir);
    const test_pki::Identity &root() const { return root_; }
    const test_pki::Identity &intermediate() const { return intermediate_; }
    // The party of that name, made on its first call (key type "gost2001", "gost2012_256",
    // "gost2012_512", "rsa").
    const Party &party(const std::string &name, const std::string &key_type,
                       Validity validity = Validity::valid);
    // A valid party whose certificate's notAfter is the UTC second not_after (UTCTime), made
    // on its first call like party.
    const Party &party_until(const std::string &name, const std::string &key_type, time_t not_after);
    // Writes root and intermediate to $HOME/.Velumark/PAB/ca.pem (and, with extra, more).
    void write_pab(const std::vector<X509 *> &extra = {}) const;
    // A PEM file of root and intermediate for the OpenSSL command line.
    std::string ca_file() const;
    const std::string &dir() const { return dir_; }

  private:
    // The party of that name, made on its first call with the user profile's spec as adjust leaves it.
    const Party &make_party(const std::string &name, const std::string &key_type,
                            const std::function<void(test_pki::CertSpec &)> &adjust);

    std::string dir_;
    test_pki::Identity root_;
    test_pki::Identity intermediate_;
    std::map<std::string, Party> parties_;
};

// A record list that deletes its records.
class RecordList
{
  public:
    RecordList() = default;
    ~RecordList();
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;
    // Appends a record (password nullptr: none) and returns it.
    SigRcpSsfInfo *add(const std::string &id, const std::string &profile, const char *password,
                       uint32_t result = SSF_RC_INITIAL_VALUE);
    SigRcpSsfInfoList &list() { return list_; }
    SigRcpSsfInfo *at(size_t i) const;

  private:
    SigRcpSsfInfoList list_ = nullptr;
};

// One record outside a list, deleted with the object.
struct Record {
    SigRcpSsfInfo *rec = nullptr;
    Record(const std::string &id, const std::string &profile, const char *password,
           uint32_t result = SSF_RC_INITIAL_VALUE);
    ~Record();
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
};

// The DER of a PKCS#7 data ContentInfo holding data (as SsfEncode with "PKCS7" makes it).
std::string data_content_info(const std::string &data);

// Toolkit output as a string, freed.
std::string take_output(unsigned char **data, int32_t *length);

// A string's bytes and length as the entry points take them.
inline const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}
inline int32_t len(const std::string &s)
{
    return static_cast<int32_t>(s.size());
}

// SsfEncode and SsfDecode with "PKCS7", expected to succeed; their output.
std::string encode(const std::string &doc);
std::string decode(const std::string &wrapped);

// The ERROR records' message lines in a piece of the log.
std::vector<std::string> error_messages(const std::string &log);

} // namespace ssf_test

#endif
