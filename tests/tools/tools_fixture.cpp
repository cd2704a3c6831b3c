// Shared set-up of the console client tests.
#include "tools_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vtest
{

namespace
{

// 1024-bit keys keep the per-process set-up short where the key size does not matter; the CA and
// the TLS server have 2048-bit keys, which TLS at the library's default security level demands.
const test_pki::KeySpec kKey{"rsa", "", {{"rsa_keygen_bits", "1024"}}};
const test_pki::KeySpec kTlsKey{"rsa", "", {{"rsa_keygen_bits", "2048"}}};

test_pki::Identity issue(const test_pki::CertSpec &spec, const test_pki::Identity *issuer,
                         const test_pki::KeySpec &key = kKey)
{
    test_pki::Identity id = test_pki::make_identity(key, spec, issuer);
    if (!id) {
        throw std::runtime_error("fixture generator failed for " + spec.subject);
    }
    return id;
}

ToolsPki *make_pki()
{
    auto *pki = new ToolsPki;
    pki->ca = issue(test_pki::ca_spec("/O=Velumark tests/CN=Tools CA"), nullptr, kTlsKey);
    test_pki::CertSpec spec = test_pki::tsa_spec("/O=Velumark tests/CN=Tools TSA");
    spec.serial = 2;
    pki->tsa = issue(spec, &pki->ca);
    spec = test_pki::ocsp_spec("/O=Velumark tests/CN=Tools OCSP");
    spec.serial = 3;
    pki->responder = issue(spec, &pki->ca);
    spec = test_pki::user_spec("/O=Velumark tests/CN=Tools user");
    spec.serial = 100;
    spec.ocsp_url = "http://127.0.0.1/ocsp";
    pki->user = issue(spec, &pki->ca);
    spec.subject = "/O=Velumark tests/CN=Tools revoked user";
    spec.serial = 101;
    pki->revoked = issue(spec, &pki->ca);
    pki->other_ca = issue(test_pki::ca_spec("/O=Elsewhere/CN=Other CA"), nullptr);
    spec = test_pki::server_spec("localhost");
    spec.serial = 4;
    pki->server = issue(spec, &pki->ca, kTlsKey);

    const std::string &d = pki->dir.path();
    pki->ca_file = d + "/ca.pem";
    pki->other_ca_file = d + "/other-ca.pem";
    pki->user_file = d + "/user.pem";
    pki->revoked_file = d + "/revoked.pem";
    pki->responder_file = d + "/responder.pem";
    const std::pair<const std::string &, X509 *> files[] = {
        {pki->ca_file, pki->ca.cert.get()},
        {pki->other_ca_file, pki->other_ca.cert.get()},
        {pki->user_file, pki->user.cert.get()},
        {pki->revoked_file, pki->revoked.cert.get()},
        {pki->responder_file, pki->responder.cert.get()},
    };
    for (const auto &f : files) {
        if (!test_pki::write_cert(f.first, f.second, test_pki::Format::Pem)) {
            throw std::runtime_error("cannot write " + f.first);
        }
    }
    pki->engine_env = openssl_engine_env(d, GOST_ENGINE_MODULE);
    return pki;
}

} // namespace

const ToolsPki &tools_pki()
{
    static const ToolsPki *pki = make_pki();
    return *pki;
}

RunResult stampctl(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::vector<std::string> argv{STAMPCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env);
}

RunResult statusctl(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::vector<std::string> argv{STATUSCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env);
}

RunResult openssl(const std::vector<std::string> &args)
{
    return run_openssl(OPENSSL_PROGRAM, tools_pki().engine_env, args);
}

SSL_CTX *tls_context(const test_pki::Identity &id)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, id.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

int closed_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

FullListener::FullListener()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 0 holds one connection that is never accepted: the filler takes it.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 0) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot fill the listener's queue");
    }
}

FullListener::~FullListener()
{
    close(filler_fd_);
    close(listen_fd_);
}

std::string flip_byte(const std::string &data, long offset)
{
    std::string out = data;
    const size_t at = offset >= 0 ? static_cast<size_t>(offset) : out.size() - static_cast<size_t>(-offset);
    out.at(at) = static_cast<char>(out.at(at) ^ 0x01);
    return out;
}

} // namespace vtest
