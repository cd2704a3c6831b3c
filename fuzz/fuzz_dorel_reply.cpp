// The certificate directory client's reader of outside replies: the input is the whole HTTP reply
// (status line, header fields, body, chunked or not), read through a BIO pair as from a server
// that closes after it; then the numeric references of what came back are removed.
#include "dorel_utils.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * DOREL_MAX_RESPONSE) {
        return 0;
    }
    BIO *client = nullptr;
    BIO *server = nullptr;
    if (BIO_new_bio_pair(&client, 65536, &server, size + 1) != 1) {
        std::abort();
    }
    if (size > 0 && BIO_write(server, data, static_cast<int>(size)) != static_cast<int>(size)) {
        std::abort();
    }
    BIO_shutdown_wr(server);
    char *body = send_and_recv_dorel_resp("80", client, "127.0.0.1", "/ws/Dorel", "<x/>", nullptr);
    if (body != nullptr) {
        char *clean = ssf_clean_str(body);
        OPENSSL_free(clean);
        OPENSSL_free(body);
    }
    ERR_clear_error();
    BIO_free(client);
    BIO_free(server);
    return 0;
}
