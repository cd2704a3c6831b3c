// Connections of the network plumbing: an IPv4 or IPv6 address literal (brackets kept as in a URL)
// and a host name reach a listener on the loopback interface and carry the bytes written; a port
// where nothing listens fails at once with the lines that say so. The reply reader shows a watcher
// every piece it reads, also the one it refuses for the cap, and notes a time-out as asked.
#include "net/kvt_net.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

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

// A BIO pair whose far side holds reply; with closed, the far side has finished writing.
struct Pair {
    BIO *near = nullptr;
    BIO *far = nullptr;
    Pair(const std::string &reply, bool closed)
    {
        if (BIO_new_bio_pair(&near, 0, &far, reply.size() + 1) != 1 ||
            (!reply.empty() && BIO_write(far, reply.data(), static_cast<int>(reply.size())) !=
                                   static_cast<int>(reply.size()))) {
            return;
        }
        if (closed) {
            BIO_shutdown_wr(far);
        }
    }
    ~Pair()
    {
        BIO_free(near);
        BIO_free(far);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// The data of the last error on the queue ("" without one); the queue is emptied.
std::string last_error_data()
{
    const char *data = nullptr;
    int flags = 0;
    std::string text;
    while (ERR_peek_error() != 0) {
        ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
        text = data != nullptr && (flags & ERR_TXT_STRING) != 0 ? data : "";
    }
    return text;
}

TEST(KvtNetRead, WatchSeesEveryPieceAlsoTheOneTheCapRefuses)
{
    struct Case {
        size_t size;
        size_t cap;
        bool ok;
    };
    const Case cases[] = {{0, 100, true}, {40000, 40000, true}, {40000, 20000, false}, {40000, 39999, false}};
    for (const Case &c : cases) {
        std::string reply(c.size, '\0');
        for (size_t i = 0; i < reply.size(); i++) {
            reply[i] = static_cast<char>('a' + i % 26);
        }
        const Pair pair(reply, true);
        ASSERT_NE(nullptr, pair.near);
        std::string seen;
        net_read_watch watch;
        watch.piece = [&seen](const char *data, size_t len) { seen.append(data, len); };
        std::string got;
        EXPECT_EQ(c.ok, net_read_all(pair.near, time(nullptr) + 5, c.cap, "test", &got, watch)) << c.size;
        const std::string data = last_error_data();
        if (c.ok) {
            EXPECT_EQ(reply, got);
            EXPECT_EQ(reply, seen);
            EXPECT_EQ("", data);
        } else {
            EXPECT_LE(got.size(), c.cap);
            EXPECT_GT(seen.size(), c.cap) << "the refused piece is seen too";
            EXPECT_EQ(reply.substr(0, seen.size()), seen);
            EXPECT_EQ(got, seen.substr(0, got.size()));
            EXPECT_EQ("more than " + std::to_string(c.cap), data);
        }
    }
}

TEST(KvtNetRead, TimeOutIsNotedWithTheSecondsWhenGiven)
{
    const struct {
        int timeout;
        const char *note;
    } cases[] = {{0, "timed out"}, {7, "timed out after 7 seconds"}};
    for (const auto &c : cases) {
        // Nothing comes and the deadline has passed: the reader gives up at once.
        const Pair pair("", false);
        ASSERT_NE(nullptr, pair.near);
        net_read_watch watch;
        watch.timeout = c.timeout;
        std::string got;
        EXPECT_FALSE(net_read_all(pair.near, time(nullptr) - 1, 100, "test", &got, watch));
        EXPECT_EQ(c.note, last_error_data());
    }
}

} // namespace
