// The network plumbing's reply reader: the input is a whole HTTP reply as a server that closes
// after it would send it, read through a BIO pair by net_read_all and taken apart by
// net_reply_body (status line, header fields, chunks). What was read must be the input, a cap one
// byte short of it must refuse it, and a body is never longer than the reply.
#include "net/kvt_net.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{

// Reads data through a fresh BIO pair with the cap; false when net_read_all refuses it.
bool read_reply(const uint8_t *data, size_t size, size_t cap, std::string *reply)
{
    BIO *client = nullptr;
    BIO *server = nullptr;
    if (BIO_new_bio_pair(&client, 65536, &server, size + 1) != 1) {
        std::abort();
    }
    if (size > 0 && BIO_write(server, data, static_cast<int>(size)) != static_cast<int>(size)) {
        std::abort();
    }
    BIO_shutdown_wr(server);
    const bool ok = net_read_all(client, time(nullptr) + 60, cap, "fuzz", reply);
    BIO_free(client);
    BIO_free(server);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > NET_MAX_RESPONSE) {
        return -1;
    }
    std::string reply;
    if (!read_reply(data, size, NET_MAX_RESPONSE, &reply) || reply.size() != size ||
        (size > 0 && reply.compare(0, size, reinterpret_cast<const char *>(data), size) != 0)) {
        std::abort();
    }
    std::string short_read;
    if (size > 0 && read_reply(data, size, size - 1, &short_read)) {
        std::abort();
    }
    ERR_clear_error();
    std::string body;
    if (net_reply_body(reply, "fuzz", &body) && body.size() > reply.size()) {
        std::abort();
    }
    ERR_clear_error();
    return 0;
}
