// Shared set-up of the console client tests: a test PKI (CA, TSA, OCSP responder, users, a second
// CA, a TLS server), made once per test program with the fixture generator and written to a
// temporary directory, and runners for stampctl, statusctl and the OpenSSL command line.
#ifndef VELUMARK_TESTS_TOOLS_FIXTURE_H
#define VELUMARK_TESTS_TOOLS_FIXTURE_H

#include "test_http_server.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"

#include <string>
#include <vector>

namespace vtest
{

struct ToolsPki {
    TempDir dir;
    test_pki::Identity ca;               // "/CN=Tools CA"
    test_pki::Identity tsa;              // critical EKU timeStamping, by ca
    test_pki::Identity responder;        // EKU OCSPSigning, by ca
    test_pki::Identity user;             // serial 100, by ca
    test_pki::Identity revoked;          // serial 101, by ca
    test_pki::Identity other_ca;         // an unrelated CA
    test_pki::Identity server;           // TLS server "localhost", by ca
    std::string ca_file;                 // PEM of ca
    std::string other_ca_file;           // PEM of other_ca
    std::string user_file;               // PEM of user
    std::string revoked_file;            // PEM of revoked
    std::string responder_file;          // PEM of responder
    std::vector<std::string> engine_env; // OPENSSL_CONF for the command line with the engine
};

// tools_pki returns the test program's PKI, made at the first call (RSA keys, SHA-256).
const ToolsPki &tools_pki();

// stampctl / statusctl / openssl run the program with args; env adds environment variables.
RunResult stampctl(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
RunResult statusctl(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
RunResult openssl(const std::vector<std::string> &args);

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
