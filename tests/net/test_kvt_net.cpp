// Connections of the network plumbing: an IPv4 or IPv6 address literal (brackets kept as in a URL)
// and a host name reach a listener on the loopback interface and carry the bytes written; a port
// where nothing listens fails at once with the lines that say so.
#include "net/kvt_net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// A listening socket on the loopback address of the family, on a port the system picks.
class Listener
{
  public:
    explicit Listener(int family)
    {
        fd_ = socket(family, SOCK_STREAM, 0);
        if (fd_ < 0) {
            return;
        }
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&addr);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addr);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        }
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&addr)->sin_port
                                        : reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    }
    ~Listener()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string port() const { return std::to_string(port_); }

    // The bytes of the first connection waiting to be accepted, up to n of them.
    std::string receive(size_t n) const
    {
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer < 0) {
            return "";
        }
        std::string got(n, '\0');
        const ssize_t r = recv(peer, &got[0], n, MSG_WAITALL);
        close(peer);
        got.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return got;
    }

  private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

TEST(KvtNet, LiteralsAndNamesReachTheListener)
{
    struct Case {
        const char *host;
        int family;
    };
    const Case cases[] = {{"127.0.0.1", AF_INET}, {"[::1]", AF_INET6}, {"localhost", AF_INET}};
    for (const Case &c : cases) {
        const Listener listener(c.family);
        if (!listener.ok()) {
            // A machine without IPv6 on its loopback interface has nothing to reach.
            EXPECT_EQ(AF_INET6, c.family) << c.host;
            continue;
        }
        std::vector<std::string> reported;
        kvt_ptr<BIO> conn = net_connect_tcp(c.host, listener.port(), 5,
                                            [&](const std::string &line) { reported.push_back(line); });
        ASSERT_TRUE(conn) << c.host << ": " << (reported.empty() ? "" : reported.back());
        const std::string text = std::string("hello from ") + c.host;
        ASSERT_TRUE(net_write(conn.get(), text.data(), text.size(), time(nullptr) + 5)) << c.host;
        EXPECT_EQ(text, listener.receive(text.size())) << c.host;
        EXPECT_TRUE(reported.empty()) << c.host;
    }
}

TEST(KvtNet, ClosedPortFailsAtOnceAndSaysWhere)
{
    std::string port;
    {
        const Listener gone(AF_INET);
        ASSERT_TRUE(gone.ok());
        port = gone.port();
    }
    std::vector<std::string> reported;
    const time_t start = time(nullptr);
    const kvt_ptr<BIO> conn =
        net_connect_tcp("127.0.0.1", port, 30, [&](const std::string &line) { reported.push_back(line); });
    EXPECT_FALSE(conn);
    EXPECT_LT(time(nullptr) - start, 5);
    ASSERT_EQ(1u, reported.size());
    EXPECT_EQ("failed to connect to host = '127.0.0.1', port = '" + port + "'", reported[0]);
}

} // namespace
