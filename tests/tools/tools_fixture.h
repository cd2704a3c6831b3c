// Shared set-up of the console client tests: test PKIs of each key type (CA, TSA, OCSP responder,
// users), an unrelated CA and a TLS server, made with the fixture generator at their first use in
// a test program and written to a temporary directory, and runners for stampctl, statusctl and
// the OpenSSL command line.
#ifndef VELUMARK_TESTS_TOOLS_FIXTURE_H
#define VELUMARK_TESTS_TOOLS_FIXTURE_H

#include "test_http_server.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <ostream>
#include <string>
#include <vector>

namespace vtest
{

// The identity kinds the exchanges run over: RSA keys signing with SHA-256, and the GOST R 34.10
// key types signing with the GOST R 34.11 digest of their size (2001 with GOST R 34.11-94).
enum class KeyKind { Rsa, Gost2001, Gost2012_256, Gost2012_512 };

// kAllKinds lists every kind, for parameterised tests.
extern const KeyKind kAllKinds[4];

struct KindInfo {
    const char *name;          // "Rsa", "Gost2012_256", ...: a test-name suffix
    const char *key_type;      // the fixture generator's key type
    const char *digest;        // signing digest of the kind's keys, also its request imprint digest
    const char *ca_paramset;   // GOST parameter set of the CA's key ("" for RSA)
    const char *leaf_paramset; // and of the keys it certifies
};
const KindInfo &kind_info(KeyKind kind);

// PrintTo names a kind in test output.
void PrintTo(KeyKind kind, std::ostream *out);

// PerKind runs the tests of a fixture, which asks its virtual kind() for the kind, once per kind:
// TEST_P(PerKind<F>, ...) instantiated over kAllKinds, named by kind_test_name.
template <typename Fixture> class PerKind : public Fixture, public ::testing::WithParamInterface<KeyKind>
{
  protected:
    KeyKind kind() const override { return this->GetParam(); }
};
std::string kind_test_name(const ::testing::TestParamInfo<KeyKind> &info);

// A CA of one kind with the identities it certifies, all with keys of that kind.
struct KindPki {
    test_pki::Identity ca;        // "/CN=Tools <kind> CA"
    test_pki::Identity tsa;       // critical EKU timeStamping, serial 2
    test_pki::Identity responder; // EKU OCSPSigning, serial 3
    test_pki::Identity user;      // serial 100, OCSP URL in authorityInfoAccess
    test_pki::Identity revoked;   // serial 101
    std::string ca_file;          // PEM of ca
    std::string tsa_file;         // PEM of tsa
    std::string responder_file;   // PEM of responder
    std::string user_file;        // PEM of user
    std::string revoked_file;     // PEM of revoked
};

// What every kind shares: the directory of the files, an unrelated CA, the command line's
// environment.
struct ToolsPki {
    TempDir dir;
    test_pki::Identity other_ca;         // "/O=Elsewhere/CN=Other CA", RSA
    std::string other_ca_file;           // PEM of other_ca
    std::vector<std::string> engine_env; // OPENSSL_CONF for the command line with the engine
};

// tools_pki returns the shared part, made at the first call.
const ToolsPki &tools_pki();

// kind_pki returns the PKI of a kind, made at the first call for that kind.
const KindPki &kind_pki(KeyKind kind);

// tls_server returns a TLS server identity "localhost" issued by the RSA CA (2048-bit keys),
// made at the first call.
const test_pki::Identity &tls_server();

// stampctl / statusctl / openssl run the program with args; env adds environment variables.
RunResult stampctl(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
RunResult statusctl(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
RunResult openssl(const std::vector<std::string> &args);

// The console programs, for runners that need to name one.
enum class Program { Stampctl, Statusctl };

// run_with_full_stdout runs the program with args and its standard output on /dev/full, where
// every write fails; exit_code and err are filled in, out stays empty.
RunResult run_with_full_stdout(Program program, const std::vector<std::string> &args);

// tls_context returns a new TLS server context with the identity's certificate and key.
SSL_CTX *tls_context(const test_pki::Identity &id);

// closed_port returns a loopback port on which nothing listens.
int closed_port();

// A loopback listener whose queue of pending connections is full, so that a further connect()
// gets no answer (its SYN is dropped) until the listener goes away.
class FullListener
{
  public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;
    int port() const { return port_; }

  private:
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    int port_ = 0;
};

// bytes of a file with the byte at offset (counted from the end when negative) flipped.
std::string flip_byte(const std::string &data, long offset);

} // namespace vtest

#endif
