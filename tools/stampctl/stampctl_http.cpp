/*
 * The time-stamp client's HTTP/1.0 exchange (RFC 3161, 3.4; RFC 1945, 5 and 6).
 */
#include "stampctl_http.h"

#include "kvt_err.h"

#include <openssl/err.h>

#include <string>

namespace
{

void raise(int reason)
{
    // Pushes reason under KVT_F_QUERY_TSA and the project's library code, so that
    // console_print_errors can show why the exchange failed.
    KVT_ERR_RAISE(KVT_F_QUERY_TSA, kvt_err_lib(), reason);
}

} // namespace

TS_RESP *query_tsa(BIO *conn, const console_url &url, TS_REQ *req, time_t deadline)
{
    unsigned char *der = nullptr;
    // With der null, i2d_TS_REQ allocates the buffer and returns the encoded length, or a count of
    // zero or less on failure.
    const int der_len = i2d_TS_REQ(req, &der);
    if (der_len <= 0) {
        raise(KVT_R_SERVER_WRITE_ERROR);
        return nullptr;
    }
    // The head gives the DER length and the media type that RFC 3161 names. With "Connection:
    // close" the server closes the connection after replying. For example, path "/tsa", host
    // "tsa.example" and a 59-byte request.
    const std::string head =
        "POST " + url.path + " HTTP/1.0\r\nContent-type: application/timestamp-query\r\nHost: " + url.host +
        "\r\nContent-Length: " + std::to_string(der_len) + "\r\nConnection: close\r\n\r\n";
    // The body is sent only if the head went out in full, and der is freed whichever way the
    // writes end.
    const bool sent = console_write(conn, head.data(), head.size(), deadline) &&
                      console_write(conn, der, static_cast<size_t>(der_len), deadline);
    OPENSSL_free(der);
    if (!sent) {
        raise(KVT_R_SERVER_WRITE_ERROR);
        return nullptr;
    }

    std::string reply;
    std::string body;
    // The whole reply, at most CONSOLE_MAX_RESPONSE bytes, is read before its body is taken out.
    // Either step failing ends the exchange with null.
    if (!net_read_all(conn, deadline, CONSOLE_MAX_RESPONSE, KVT_F_QUERY_TSA, &reply) ||
        !net_reply_body(reply, KVT_F_QUERY_TSA, &body)) {
        return nullptr;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(body.data());
    // The body is parsed as one DER TimeStampResp, and the caller owns the result.
    TS_RESP *resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(body.size()));
    if (resp == nullptr) {
        ERR_raise(ERR_LIB_OCSP, ERR_R_NESTED_ASN1_ERROR);
    }
    return resp;
}
