// TLS 1.2 with GOST R 34.10-2012 certificates through the engine "gost": the library's TLS layer
// fetches the suites' cipher, MAC and digests by name from the engine and asks the key methods
// for their security bits. Client and server run in this process over two socket pairs with the
// test relaying the records between them (so that it can alter one); then the OpenSSL command
// line's s_server and s_client with the engine module talk over 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kvt_init.h"
#include "base/kvt_ptr.h"
#include "test_openssl_cli.h"
#include "test_pki.h"
#include "test_process.h"

extern char **environ;

namespace
{

constexpr const char *kSuite89 = "LEGACY-GOST2012-GOST8912-GOST8912"; // 0x0300FF85
constexpr const char *kSuiteNull = "GOST2012-NULL-GOST12";            // 0x0300FF87

struct KeyKind {
    const char *name;
    const char *type;
    const char *paramset;
};

// 2012 256-bit keys on CryptoPro A and B, 512-bit keys on tc26 A and C (a curve with cofactor 4).
const KeyKind kKinds[] = {
    {"256 A", "gost2012_256", "A"},
    {"256 B", "gost2012_256", "B"},
    {"512 A", "gost2012_512", "A"},
    {"512 C", "gost2012_512", "1.2.643.7.1.2.1.2.3"},
};

class GostTls : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
        ca_ = new test_pki::Identity(test_pki::make_identity(
            {"gost2012_256", "B", {}}, test_pki::ca_spec("/C=RU/O=Velumark tests/CN=TLS CA"), nullptr));
        ASSERT_TRUE(*ca_);
        servers_ = new std::vector<test_pki::Identity>();
        clients_ = new std::vector<test_pki::Identity>();
        uint64_t serial = 100;
        for (const KeyKind &k : kKinds) {
            test_pki::CertSpec server = test_pki::server_spec("localhost");
            server.serial = serial++;
            servers_->push_back(test_pki::make_identity({k.type, k.paramset, {}}, server, ca_));
            ASSERT_TRUE(servers_->back()) << k.name;
            test_pki::CertSpec client = test_pki::user_spec(std::string("/CN=TLS client ") + k.name);
            client.serial = serial++;
            client.ext_key_usage = "clientAuth";
            clients_->push_back(test_pki::make_identity({k.type, k.paramset, {}}, client, ca_));
            ASSERT_TRUE(clients_->back()) << k.name;
        }
    }
    static void TearDownTestSuite()
    {
        delete clients_;
        delete servers_;
        delete ca_;
        clients_ = nullptr;
        servers_ = nullptr;
        ca_ = nullptr;
    }
    void SetUp() override { ERR_clear_error(); }

    static test_pki::Identity *ca_;
    static std::vector<test_pki::Identity> *servers_;
    static std::vector<test_pki::Identity> *clients_;
};

test_pki::Identity *GostTls::ca_ = nullptr;
std::vector<test_pki::Identity> *GostTls::servers_ = nullptr;
std::vector<test_pki::Identity> *GostTls::clients_ = nullptr;

// A TLS 1.2 context that trusts the test CA, requires and checks the peer's certificate, offers
// exactly the cipher string and holds the identity's certificate and key.
kvt_ptr<SSL_CTX> make_ctx(bool server, const test_pki::Identity &id, X509 *ca, const std::string &ciphers)
{
    kvt_ptr<SSL_CTX> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca) != 1 ||
        SSL_CTX_use_certificate(ctx.get(), id.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        return nullptr;
    }
    // The suite without encryption has no strength, which only security level 0 admits.
    if (ciphers.find("NULL") != std::string::npos) {
        SSL_CTX_set_security_level(ctx.get(), 0);
    }
    if (SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) {
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(),
                       server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// Closes a descriptor when it dies.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

bool nonblocking_pair(Fd &a, Fd &b)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) {
        return false;
    }
    a.fd = sv[0];
    b.fd = sv[1];
    return true;
}

// What a connection came to.
struct Outcome {
    bool handshake = false;
    std::string client_cipher;
    std::string server_cipher;
    bool server_verified_client = false; // the client's certificate arrived and verified
    bool client_verified_server = false;
    std::string to_server; // what the server read
    std::string to_client; // what the client read
    unsigned long server_error = 0;
};

// A client and a server in one thread: client <-> (pair A) <-> relay <-> (pair B) <-> server. The
// relay moves bytes both ways; tamper, when given, may change what goes from client to server
// once the handshake is done.
class Connection
{
  public:
    Connection(SSL_CTX *client_ctx, SSL_CTX *server_ctx)
        : client_(SSL_new(client_ctx)), server_(SSL_new(server_ctx))
    {
        ok_ = client_ && server_ && nonblocking_pair(client_fd_, relay_a_) &&
              nonblocking_pair(relay_b_, server_fd_) && SSL_set_fd(client_.get(), client_fd_.fd) == 1 &&
              SSL_set_fd(server_.get(), server_fd_.fd) == 1 && SSL_set1_host(client_.get(), "localhost") == 1;
    }

    std::function<void(std::string &)> tamper;

    Outcome run(const std::string &request, const std::string &reply)
    {
        Outcome out;
        if (!ok_) {
            return out;
        }
        int c = 0;
        int s = 0;
        for (int round = 0; round < 10000 && (c != 1 || s != 1); round++) {
            if (c != 1) {
                c = SSL_connect(client_.get());
            }
            if (s != 1) {
                s = SSL_accept(server_.get());
            }
            if ((c != 1 && !retry(client_.get(), c)) || (s != 1 && !retry(server_.get(), s)) || !relay()) {
                return out;
            }
        }
        out.handshake = c == 1 && s == 1;
        if (!out.handshake) {
            return out;
        }
        out.client_cipher = SSL_get_cipher_name(client_.get());
        out.server_cipher = SSL_get_cipher_name(server_.get());
        out.server_verified_client = SSL_get0_peer_certificate(server_.get()) != nullptr &&
                                     SSL_get_verify_result(server_.get()) == X509_V_OK;
        out.client_verified_server = SSL_get0_peer_certificate(client_.get()) != nullptr &&
                                     SSL_get_verify_result(client_.get()) == X509_V_OK;
        tampering_ = true;
        if (!transfer(client_.get(), server_.get(), request, out.to_server, &out.server_error)) {
            return out;
        }
        tampering_ = false;
        transfer(server_.get(), client_.get(), reply, out.to_client, nullptr);
        return out;
    }

  private:
    static bool retry(SSL *ssl, int rc)
    {
        const int err = SSL_get_error(ssl, rc);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }

    // Moves what is waiting from one descriptor to the other; false on a socket error.
    bool move(int from, int to, bool from_client)
    {
        char buf[65536];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        std::string chunk(buf, static_cast<size_t>(n));
        if (from_client && tampering_ && tamper && !chunk.empty()) {
            tamper(chunk);
            tamper = nullptr;
        }
        for (size_t off = 0; off < chunk.size();) {
            const ssize_t w = write(to, chunk.data() + off, chunk.size() - off);
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            off += w > 0 ? static_cast<size_t>(w) : 0;
        }
        return true;
    }

    bool relay() { return move(relay_a_.fd, relay_b_.fd, true) && move(relay_b_.fd, relay_a_.fd, false); }

    // Sends data from one end and reads it at the other; false when the reader fails.
    bool transfer(SSL *writer, SSL *reader, const std::string &data, std::string &got, unsigned long *error)
    {
        size_t sent = 0;
        for (int round = 0; round < 100000 && got.size() < data.size(); round++) {
            if (sent < data.size()) {
                const int n = SSL_write(writer, data.data() + sent, static_cast<int>(data.size() - sent));
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                } else if (!retry(writer, n)) {
                    return false;
                }
            }
            if (!relay()) {
                return false;
            }
            char buf[16384];
            const int n = SSL_read(reader, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
            } else if (!retry(reader, n)) {
                if (error != nullptr) {
                    *error = ERR_peek_last_error();
                }
                return false;
            }
        }
        return got.size() == data.size();
    }

    kvt_ptr<SSL> client_;
    kvt_ptr<SSL> server_;
    Fd client_fd_;
    Fd relay_a_;
    Fd relay_b_;
    Fd server_fd_;
    bool ok_ = false;
    bool tampering_ = false;
};

// Larger than one record and than the 1024 bytes after which the cipher and MAC mesh their key.
std::string payload(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>(seed + static_cast<char>(i * 7));
    }
    return s;
}

// Each suite with a server holding one certificate of each key kind (the 512-bit ones alone
// included), a client certificate requested and verified, data both ways.
TEST_F(GostTls, EachSuiteNegotiatesWithEveryKeyKind)
{
    const std::string request = payload(40000, 'a');
    const std::string reply = payload(20000, 'z');
    for (const char *suite : {kSuite89, kSuiteNull}) {
        for (size_t i = 0; i < std::size(kKinds); i++) {
            // A client key of the server's kind, which the server first tries as the agreeing key.
            const size_t client_kind = suite == kSuiteNull ? i : (i + 1) % std::size(kKinds);
            SCOPED_TRACE(std::string(suite) + ", server " + kKinds[i].name + ", client " +
                         kKinds[client_kind].name);
            const kvt_ptr<SSL_CTX> server = make_ctx(true, (*servers_)[i], ca_->cert.get(), suite);
            const kvt_ptr<SSL_CTX> client = make_ctx(false, (*clients_)[client_kind], ca_->cert.get(), suite);
            ASSERT_TRUE(server && client) << ERR_error_string(ERR_get_error(), nullptr);
            Connection conn(client.get(), server.get());
            const Outcome out = conn.run(request, reply);
            ASSERT_TRUE(out.handshake) << ERR_error_string(ERR_get_error(), nullptr);
            EXPECT_EQ(suite, out.client_cipher);
            EXPECT_EQ(suite, out.server_cipher);
            EXPECT_TRUE(out.server_verified_client);
            EXPECT_TRUE(out.client_verified_server);
            EXPECT_TRUE(out.to_server == request) << out.to_server.size();
            EXPECT_TRUE(out.to_client == reply) << out.to_client.size();
        }
    }
}

// The cipher strings of the two suites select exactly them.
TEST_F(GostTls, CipherStringsSelectExactlyTheirSuite)
{
    const struct {
        const char *text;
        uint32_t id;
    } strings[] = {{kSuiteNull, 0x0300FF87}, {kSuite89, 0x0300FF85}};
    for (const auto &s : strings) {
        SCOPED_TRACE(s.text);
        const kvt_ptr<SSL_CTX> ctx = make_ctx(true, (*servers_)[0], ca_->cert.get(), s.text);
        ASSERT_TRUE(ctx);
        const STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx.get());
        int tls12 = 0;
        for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
            const SSL_CIPHER *c = sk_SSL_CIPHER_value(list, i);
            // The TLS 1.3 suites are configured apart from the cipher string.
            if (SSL_CIPHER_get_kx_nid(c) != NID_kx_any) {
                tls12++;
                EXPECT_EQ(s.id, SSL_CIPHER_get_id(c));
                EXPECT_STREQ(s.text, SSL_CIPHER_get_name(c));
            }
        }
        EXPECT_EQ(1, tls12);
    }
}

// A record altered on the way fails the connection at the reader (its MAC no longer matches).
TEST_F(GostTls, TamperedRecordFailsTheConnection)
{
    for (const char *suite : {kSuite89, kSuiteNull}) {
        SCOPED_TRACE(suite);
        const kvt_ptr<SSL_CTX> server = make_ctx(true, (*servers_)[0], ca_->cert.get(), suite);
        const kvt_ptr<SSL_CTX> client = make_ctx(false, (*clients_)[2], ca_->cert.get(), suite);
        ASSERT_TRUE(server && client);
        Connection conn(client.get(), server.get());
        conn.tamper = [](std::string &record) { record[record.size() / 2] ^= 0x01; };
        const Outcome out = conn.run("application data", "reply");
        ASSERT_TRUE(out.handshake);
        EXPECT_TRUE(out.to_server.empty());
        EXPECT_EQ(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, ERR_GET_REASON(out.server_error));
        ERR_clear_error();
    }
}

// ---- The command line with the engine module ---------------------------------------------------

// A free port on 127.0.0.1, as the system gives it for port 0.
int free_port()
{
    const Fd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return -1;
    }
    return ntohs(addr.sin_port);
}

// A program started in the background with its standard output and error in files; stopped
// (SIGTERM, then waited for) when the object dies.
class Background
{
  public:
    Background(std::vector<std::string> argv, const std::vector<std::string> &extra_env,
               const std::string &out, const std::string &err)
    {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char *> args;
        for (std::string &a : argv) {
            args.push_back(&a[0]);
        }
        args.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &e : env) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// Waits until the file holds text (the server's "ACCEPT" line); false after ten seconds.
bool wait_for(const std::string &path, const std::string &text)
{
    for (int i = 0; i < 200; i++) {
        if (vtest::read_file(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// `openssl s_server -engine gost.so ... -tls1_2` and `openssl s_client -engine gost.so ...`: the
// handshake completes with the suite, the client's certificate is requested and verified, the
// client's request reaches the server and the server's page the client.
TEST_F(GostTls, CommandLineServerAndClientWithTheModule)
{
    vtest::TempDir dir;
    ASSERT_TRUE(test_pki::write_cert(dir.file("ca.pem"), ca_->cert.get(), test_pki::Format::Pem));
    const struct {
        const char *suite;
        size_t server;
        size_t client;
    } runs[] = {{kSuite89, 0, 3}, {kSuite89, 3, 1}, {kSuiteNull, 2, 0}};
    for (const auto &run : runs) {
        SCOPED_TRACE(std::string(run.suite) + ", server " + kKinds[run.server].name);
        ASSERT_TRUE(test_pki::write_cert(dir.file("server.pem"), (*servers_)[run.server].cert.get(),
                                         test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_key(dir.file("server.key"), (*servers_)[run.server].key.get(),
                                        test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_cert(dir.file("client.pem"), (*clients_)[run.client].cert.get(),
                                         test_pki::Format::Pem));
        ASSERT_TRUE(test_pki::write_key(dir.file("client.key"), (*clients_)[run.client].key.get(),
                                        test_pki::Format::Pem));
        // The suite without encryption needs security level 0 (the system's default is above it).
        const std::string ciphers =
            std::string(run.suite) + (std::strcmp(run.suite, kSuiteNull) == 0 ? ":@SECLEVEL=0" : "");
        const int port = free_port();
        ASSERT_GT(port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        Background server({OPENSSL_PROGRAM,
                           "s_server",
                           "-engine",
                           KVT_GOST_ENGINE_MODULE,
                           "-accept",
                           address,
                           "-tls1_2",
                           "-cipher",
                           ciphers,
                           "-cert",
                           dir.file("server.pem"),
                           "-key",
                           dir.file("server.key"),
                           "-CAfile",
                           dir.file("ca.pem"),
                           "-Verify",
                           "2",
                           "-naccept",
                           "1",
                           "-www"},
                          vtest::openssl_preload_env(), dir.file("server.out"), dir.file("server.err"));
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(wait_for(dir.file("server.out"), "ACCEPT")) << vtest::read_file(dir.file("server.err"));
        const vtest::RunResult r = vtest::run_program(
            {OPENSSL_PROGRAM, "s_client", "-engine", KVT_GOST_ENGINE_MODULE, "-connect", address, "-tls1_2",
             "-cipher", ciphers, "-CAfile", dir.file("ca.pem"), "-verify_return_error", "-verify_hostname",
             "localhost", "-cert", dir.file("client.pem"), "-key", dir.file("client.key"), "-ign_eof"},
            vtest::openssl_preload_env(), "GET / HTTP/1.0\r\n\r\n", 30);
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(std::string("Cipher is ") + run.suite)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Verify return code: 0 (ok)")) << r.out;
        // The server's page reports the connection, the client certificate it verified among it.
        EXPECT_NE(std::string::npos, r.out.find("HTTP/1.0 200 ok")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Client certificate")) << r.out;
        EXPECT_NE(std::string::npos,
                  r.out.find(std::string("Subject: CN=TLS client ") + kKinds[run.client].name))
            << r.out;
    }
}

} // namespace
