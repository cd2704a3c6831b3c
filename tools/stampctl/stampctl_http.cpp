/*
 * The time-stamp client's HTTP/1.0 exchange (RFC 3161, 3.4; RFC 1945, 5 and 6).
 */
#include "stampctl_http.h"

#include "kvt_err.h"

#include <openssl/err.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

void raise(int reason)
{
    KVT_ERR_RAISE(KVT_F_QUERY_TSA, kvt_err_lib(), reason);
}

/* A line of the reply: at most 511 characters, as the crypto library's own parser reads them. */
bool next_line(BIO *mem, std::string *line)
{
    char buf[512];
    const int n = BIO_gets(mem, buf, sizeof buf);
    if (n <= 0) {
        return false;
    }
    line->assign(buf, static_cast<size_t>(n));
    return true;
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

/*
 * check_status_line reads "HTTP/1.x CODE REASON": false with an error record for anything but
 * code 200; a code that is not decimal ends the exchange without a record.
 */
bool check_status_line(const std::string &line)
{
    size_t p = 0;
    while (p < line.size() && !is_space(line[p])) {
        ++p;
    }
    while (p < line.size() && is_space(line[p])) {
        ++p;
    }
    size_t q = p;
    while (q < line.size() && !is_space(line[q])) {
        ++q;
    }
    if (p == line.size() || q == line.size()) {
        raise(KVT_R_SERVER_RESPONSE_PARSE_ERROR);
        return false;
    }
    const std::string code = line.substr(p, q - p);
    if (code.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    if (code == "200") {
        return true;
    }
    size_t r = q;
    while (r < line.size() && is_space(line[r])) {
        ++r;
    }
    size_t end = line.size();
    while (end > r && is_space(line[end - 1])) {
        --end;
    }
    raise(KVT_R_SERVER_RESPONSE_ERROR);
    if (end > r) {
        ERR_add_error_data(4, "Code=", code.c_str(), ",Reason=", line.substr(r, end - r).c_str());
    } else {
        ERR_add_error_data(2, "Code=", code.c_str());
    }
    return false;
}

} // namespace

TS_RESP *query_tsa(BIO *conn, const console_url &url, TS_REQ *req, time_t deadline)
{
    unsigned char *der = nullptr;
    const int der_len = i2d_TS_REQ(req, &der);
    if (der_len <= 0) {
        raise(KVT_R_SERVER_WRITE_ERROR);
        return nullptr;
    }
    const std::string head =
        "POST " + url.path + " HTTP/1.0\r\nContent-type: application/timestamp-query\r\nHost: " + url.host +
        "\r\nContent-Length: " + std::to_string(der_len) + "\r\nConnection: close\r\n\r\n";
    const bool sent = console_write(conn, head.data(), head.size(), deadline) &&
                      console_write(conn, der, static_cast<size_t>(der_len), deadline);
    OPENSSL_free(der);
    if (!sent) {
        raise(KVT_R_SERVER_WRITE_ERROR);
        return nullptr;
    }

    console_bio mem(BIO_new(BIO_s_mem()));
    if (!mem) {
        return nullptr;
    }
    size_t total = 0;
    char buf[1024];
    for (;;) {
        const int n = console_read(conn, buf, sizeof buf, deadline);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            raise(KVT_R_SERVER_READ_ERROR);
            return nullptr;
        }
        total += static_cast<size_t>(n);
        if (total > CONSOLE_MAX_RESPONSE) {
            raise(KVT_R_RESPONSE_TOO_LARGE);
            ERR_add_error_data(2, "more than ", std::to_string(CONSOLE_MAX_RESPONSE).c_str());
            return nullptr;
        }
        if (BIO_write(mem.get(), buf, n) != n) {
            return nullptr;
        }
    }

    std::string line;
    if (!next_line(mem.get(), &line)) {
        raise(KVT_R_SERVER_RESPONSE_PARSE_ERROR);
        return nullptr;
    }
    if (!check_status_line(line)) {
        return nullptr;
    }
    for (;;) {
        if (!next_line(mem.get(), &line)) {
            raise(KVT_R_NO_CONTENT);
            return nullptr;
        }
        if (line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
            break;
        }
    }
    TS_RESP *resp = d2i_TS_RESP_bio(mem.get(), nullptr);
    if (resp == nullptr) {
        ERR_raise(ERR_LIB_OCSP, ERR_R_NESTED_ASN1_ERROR);
    }
    return resp;
}
