// Shared set-up of the console client tests.
#include "tools_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/obj_mac.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>

// Passed to posix_spawn so that the child inherits the test process's environment.
extern char **environ;

namespace vtest
{

namespace
{

// 1024-bit RSA keys keep the per-process set-up short where the key size does not matter; the RSA
// CA and the TLS server have 2048-bit keys, which TLS at the library's default security level
// demands.
const test_pki::Controls kRsaBits{{"rsa_keygen_bits", "1024"}};
// 2048-bit keys are used for the RSA CA and the TLS server.
const test_pki::Controls kTlsRsaBits{{"rsa_keygen_bits", "2048"}};

// A kind's CA and the keys it certifies lie on different curves (2001: CryptoPro A and XchA;
// 2012-256: CryptoPro B and A; 2012-512: TC26 B and A), so that a chain check on the wrong
// curve's parameters fails.
const KindInfo kKinds[] = {
    {"Rsa", "rsa", "sha256", "", ""},
    {"Gost2001", SN_id_GostR3410_2001, SN_id_GostR3411_94, "A", "XA"},
    {"Gost2012_256", SN_id_GostR3410_2012_256, SN_id_GostR3411_2012_256, "B", "A"},
    {"Gost2012_512", SN_id_GostR3410_2012_512, SN_id_GostR3411_2012_512, "B", "A"},
};

// issue throws where make_identity returns an empty identity, so a broken set-up stops the run
// instead of yielding empty certificates.
test_pki::Identity issue(const test_pki::KeySpec &key, const test_pki::CertSpec &spec,
                         const test_pki::Identity *issuer)
{
    test_pki::Identity id = test_pki::make_identity(key, spec, issuer);
    if (!id) {
        throw std::runtime_error("fixture generator failed for " + spec.subject);
    }
    return id;
}

// write_pem likewise turns a failed write into an exception naming the path.
void write_pem(const std::string &path, X509 *cert)
{
    if (!test_pki::write_cert(path, cert, test_pki::Format::Pem)) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Under one CA, make_kind_pki issues the TSA (serial 2), the responder (3), the user (100) and the
// revoked user (101). It then writes each certificate as PEM into the shared directory under a
// kind prefix, for example "Gost2001-user.pem".
void make_kind_pki(KeyKind kind, KindPki &pki)
{
    const KindInfo &info = kind_info(kind);
    const bool rsa = kind == KeyKind::Rsa;
    // The CA uses the kind's CA parameter set and RSA 2048; every leaf uses the leaf parameter set
    // and RSA 1024.
    const test_pki::KeySpec ca_key{info.key_type, info.ca_paramset, rsa ? kTlsRsaBits : test_pki::Controls{}};
    const test_pki::KeySpec key{info.key_type, info.leaf_paramset, rsa ? kRsaBits : test_pki::Controls{}};
    const std::string name = std::string("Tools ") + info.name;

    pki.ca = issue(ca_key, test_pki::ca_spec("/O=Velumark tests/CN=" + name + " CA"), nullptr);
    test_pki::CertSpec spec = test_pki::tsa_spec("/O=Velumark tests/CN=" + name + " TSA");
    spec.serial = 2;
    pki.tsa = issue(key, spec, &pki.ca);
    spec = test_pki::ocsp_spec("/O=Velumark tests/CN=" + name + " OCSP");
    spec.serial = 3;
    pki.responder = issue(key, spec, &pki.ca);
    spec = test_pki::user_spec("/O=Velumark tests/CN=" + name + " user");
    spec.serial = 100;
    // The OCSP URL is set before the user is issued and stays in spec, so the revoked user carries
    // it too.
    spec.ocsp_url = "http://127.0.0.1/ocsp";
    pki.user = issue(key, spec, &pki.ca);
    // Only the subject and serial change, so the revoked user gets the same user profile as the
    // user.
    spec.subject = "/O=Velumark tests/CN=" + name + " revoked user";
    spec.serial = 101;
    pki.revoked = issue(key, spec, &pki.ca);

    // Calling tools_pki() here builds the shared PKI, and so its directory, first when it does not
    // exist yet.
    const std::string prefix = tools_pki().dir.file(std::string(info.name) + "-");
    pki.ca_file = prefix + "ca.pem";
    pki.tsa_file = prefix + "tsa.pem";
    pki.responder_file = prefix + "responder.pem";
    pki.user_file = prefix + "user.pem";
    pki.revoked_file = prefix + "revoked.pem";
    write_pem(pki.ca_file, pki.ca.cert.get());
    write_pem(pki.tsa_file, pki.tsa.cert.get());
    write_pem(pki.responder_file, pki.responder.cert.get());
    write_pem(pki.user_file, pki.user.cert.get());
    write_pem(pki.revoked_file, pki.revoked.cert.get());
}

std::unique_ptr<ToolsPki> make_tools_pki()
{
    auto pki = std::make_unique<ToolsPki>();
    // An unrelated RSA CA that issued none of the kinds' certificates, used wherever trust must
    // fail.
    pki->other_ca = issue({"rsa", "", kRsaBits}, test_pki::ca_spec("/O=Elsewhere/CN=Other CA"), nullptr);
    pki->other_ca_file = pki->dir.file("other-ca.pem");
    write_pem(pki->other_ca_file, pki->other_ca.cert.get());
    // engine_env is the environment that openssl() passes to the command line.
    pki->engine_env = openssl_engine_env(pki->dir.path(), GOST_ENGINE_MODULE);
    return pki;
}

} // namespace

// The order must match kKinds, because kind_info indexes that table by the enum's value.
const KeyKind kAllKinds[4] = {KeyKind::Rsa, KeyKind::Gost2001, KeyKind::Gost2012_256, KeyKind::Gost2012_512};

const KindInfo &kind_info(KeyKind kind)
{
    // This relies on KeyKind's values being the positions of kKinds in the same order, so Rsa
    // selects the first entry.
    return kKinds[static_cast<size_t>(kind)];
}

// gtest finds PrintTo by argument-dependent lookup and prints a parameter by its kind name.
void PrintTo(KeyKind kind, std::ostream *out)
{
    *out << kind_info(kind).name;
}

// gtest test names allow only letters, digits and underscores, which every name in kKinds uses.
std::string kind_test_name(const ::testing::TestParamInfo<KeyKind> &info)
{
    return kind_info(info.param).name;
}

// The PKIs live until the program ends, when their directory is removed.
const ToolsPki &tools_pki()
{
    // A function-local static is built once, on first use, and that initialisation is thread-safe
    // under C++11.
    static const std::unique_ptr<ToolsPki> pki(make_tools_pki());
    return *pki;
}

const KindPki &kind_pki(KeyKind kind)
{
    // The library first, so that its clean-up at exit runs after these keys are freed.
    test_pki::init();
    static std::mutex mutex;
    // One slot per kind, filled under the mutex, so each kind's keys are generated at most once.
    static std::unique_ptr<KindPki> made[std::size(kKinds)];
    const std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<KindPki> &slot = made[static_cast<size_t>(kind)];
    // A PKI is built on first use, so a run touching only RSA never generates GOST keys.
    if (!slot) {
        auto pki = std::make_unique<KindPki>();
        make_kind_pki(kind, *pki);
        slot = std::move(pki);
    }
    return *slot;
}

const test_pki::Identity &tls_server()
{
    // The server identity is built once, after the RSA PKI whose CA issues it.
    static const test_pki::Identity server = [] {
        test_pki::CertSpec spec = test_pki::server_spec("localhost");
        spec.serial = 4;
        return issue({"rsa", "", kTlsRsaBits}, spec, &kind_pki(KeyKind::Rsa).ca);
    }();
    return server;
}

RunResult stampctl(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    // The program path becomes argv[0], in front of the caller's arguments.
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

// Standard input is /dev/null and standard output is /dev/full, and standard error goes to a
// temporary file. result.out stays empty, and exit_code is set only if the child exited normally.
RunResult run_with_full_stdout(Program program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{program == Program::Stampctl ? STAMPCTL_PROGRAM : STATUSCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> argp;
    // &a[0] gives the writable char pointers argv needs; argv outlives the spawn, so the pointers
    // stay valid.
    for (std::string &a : argv) {
        argp.push_back(&a[0]);
    }
    argp.push_back(nullptr);
    const TempDir dir;
    const std::string err_file = dir.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argp[0] must be a full path.
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    // A spawn failure is reported through err, with exit_code left as it was.
    if (rc != 0) {
        result.err = "posix_spawn failed for " + argv[0];
        return result;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    result.err = read_file(err_file);
    return result;
}

RunResult openssl(const std::vector<std::string> &args)
{
    return run_openssl(OPENSSL_PROGRAM, tools_pki().engine_env, args);
}

SSL_CTX *tls_context(const test_pki::Identity &id)
{
    // The caller owns the returned context. On any failure the context is freed and null is
    // returned; SSL_CTX_free accepts null.
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, id.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Binding to port 0 lets the kernel choose a free loopback port. Once the socket is closed,
// nothing listens on it.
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
    // The filler's connection occupies the listener's queue before any test connects.
    if (connect(filler_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot fill the listener's queue");
    }
}

FullListener::~FullListener()
{
    // The filler is closed before the listener.
    close(filler_fd_);
    close(listen_fd_);
}

// flip_byte copies data and XORs the low bit of one byte. A negative offset counts from the end,
// so -1 is the last byte; an offset out of range makes at() throw std::out_of_range.
std::string flip_byte(const std::string &data, long offset)
{
    std::string out = data;
    const size_t at = offset >= 0 ? static_cast<size_t>(offset) : out.size() - static_cast<size_t>(-offset);
    out.at(at) = static_cast<char>(out.at(at) ^ 0x01);
    return out;
}

} // namespace vtest
