/*
 * HTTP/1.0 client plumbing (RFC 1945, 5 and 6; chunked bodies per RFC 9112, 7.1), URLs (RFC 3986)
 * and TLS connections (RFC 8446, server name per RFC 6066, 3; name checks per RFC 6125).
 */
#include "kvt_net.h"

#include "kvt_err.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{

/* A bracketed IPv6 literal loses its brackets for name checks; an IP address is never SNI. */
std::string bare_host(const std::string &host)
{
    // Brackets are stripped only when both ends have them: "[::1]" gives "::1", while "[::1" or a
    // plain name comes back unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

bool is_ip_address(const std::string &host)
{
    // Sixteen bytes hold the larger of the two parsed forms, an IPv6 address; the parsed bytes are
    // thrown away, since only whether the text parses matters.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

/* wait_retry waits for the BIO after a retryable failure; false when it must not be retried. */
bool wait_retry(BIO *bio, time_t deadline)
{
    // BIO_wait returns above 0 when the socket is ready, 0 when the deadline passes and below 0 on
    // an error, so only the first case lets the caller's loop try again.
    return BIO_should_retry(bio) && BIO_wait(bio, deadline, 100) > 0;
}

bool is_space(char c)
{
    // The cast keeps negative char values, such as bytes above 127, from reaching isspace, where
    // they are undefined.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void raise(const char *func, int reason)
{
    KVT_ERR_RAISE(func, kvt_err_lib(), reason);
}

/* next_line takes the next line of text from *pos: at most 511 characters, through its '\n'. */
bool next_line(const std::string &text, size_t *pos, std::string *line)
{
    // At the end of the text there is no further line, which net_reply_body reports as a missing
    // status line or missing end of the header fields.
    if (*pos >= text.size()) {
        return false;
    }
    size_t end = *pos;
    // The kept line includes its '\n' (and any '\r' before it). A line longer than 511 characters
    // is split, and the next call resumes in its middle.
    while (end < text.size() && end - *pos < 511) {
        if (text[end++] == '\n') {
            break;
        }
    }
    line->assign(text, *pos, end - *pos);
    *pos = end;
    return true;
}

/*
 * check_status_line reads "HTTP/1.x CODE REASON": false with an error record for anything but
 * code 200; a code that is not decimal ends the exchange without a record.
 */
bool check_status_line(const std::string &line, const char *func)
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
    // The code must be followed by a blank character within the line. next_line keeps the '\n', so
    // a normal status line has one after its code.
    if (p == line.size() || q == line.size()) {
        raise(func, KVT_R_SERVER_RESPONSE_PARSE_ERROR);
        return false;
    }
    const std::string code = line.substr(p, q - p);
    if (code.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // Only the exact text "200" passes; "0200" is treated as another code.
    if (code == "200") {
        return true;
    }
    size_t r = q;
    while (r < line.size() && is_space(line[r])) {
        ++r;
    }
    size_t end = line.size();
    // Trailing blanks, including the "\r\n", are trimmed from the reason, so "HTTP/1.0 404 Not
    // Found\r\n" records Code=404,Reason=Not Found.
    while (end > r && is_space(line[end - 1])) {
        --end;
    }
    raise(func, KVT_R_SERVER_RESPONSE_ERROR);
    if (end > r) {
        ERR_add_error_data(4, "Code=", code.c_str(), ",Reason=", line.substr(r, end - r).c_str());
    } else {
        ERR_add_error_data(2, "Code=", code.c_str());
    }
    return false;
}

std::string lower(const std::string &s)
{
    std::string out(s);
    for (char &c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

/* says_chunked: a "Transfer-Encoding" field that names "chunked". */
bool says_chunked(const std::string &field)
{
    const size_t colon = field.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    // Blanks between the name and the colon are trimmed; blanks before the name are not, so such a
    // field does not match.
    std::string name = lower(field.substr(0, colon));
    while (!name.empty() && is_space(name.back())) {
        name.pop_back();
    }
    // This is a substring test on the lowered value, so "gzip, chunked" counts as chunked.
    return name == "transfer-encoding" && lower(field.substr(colon + 1)).find("chunked") != std::string::npos;
}

/* dechunk joins the chunks of a chunked body (trailer fields are dropped); false when malformed. */
bool dechunk(const std::string &in, size_t p, std::string *out)
{
    for (;;) {
        const size_t eol = in.find('\n', p);
        if (eol == std::string::npos) {
            return false;
        }
        std::string size_text = in.substr(p, eol - p);
        // With no ';', find returns npos, and min keeps the whole text; a chunk extension after
        // ';' is dropped.
        size_text = size_text.substr(0, std::min(size_text.find(';'), size_text.size()));
        while (!size_text.empty() && is_space(size_text.back())) {
            size_text.pop_back();
        }
        while (!size_text.empty() && is_space(size_text.front())) {
            size_text.erase(0, 1);
        }
        // At most 8 hex digits keeps the size within 0xFFFFFFFF, which fits an unsigned long even
        // where it is 32 bits.
        if (size_text.empty() || size_text.size() > 8 ||
            size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        const size_t size = static_cast<size_t>(std::strtoul(size_text.c_str(), nullptr, 16));
        p = eol + 1;
        // The zero-size chunk ends the body; any trailer fields after it are never read.
        if (size == 0) {
            return true;
        }
        // p is at most in.size() here, so the subtraction cannot wrap. For example, with 10 bytes
        // left and a size of 0x20, parsing fails instead of reading past the end.
        if (in.size() - p < size) {
            return false;
        }
        out->append(in, p, size);
        p += size;
        // The chunk data must be followed by CRLF or a bare LF; anything else means the size line
        // did not match the data.
        if (in.compare(p, 2, "\r\n") == 0) {
            p += 2;
        } else if (p < in.size() && in[p] == '\n') {
            p += 1;
        } else {
            return false;
        }
    }
}

} // namespace

bool net_parse_url(const char *url, net_url *out)
{
    /* The library's parser also takes URLs without a scheme; these clients speak http(s) only. */
    if (url == nullptr || (std::strncmp(url, "http://", 7) != 0 && std::strncmp(url, "https://", 8) != 0)) {
        return false;
    }
    char *host = nullptr, *port = nullptr, *path = nullptr;
    int tls = 0;
    const bool ok = OCSP_parse_url(url, &host, &port, &path, &tls) == 1 && host[0] != '\0';
    if (ok) {
        out->host = host;
        out->port = port;
        out->path = path;
        out->tls = tls != 0;
    }
    // The parts are freed whether or not parsing succeeded; on failure *out keeps whatever it held
    // before.
    OPENSSL_free(host);
    OPENSSL_free(port);
    OPENSSL_free(path);
    return ok;
}

int net_timeout()
{
    const char *text = std::getenv("VELUMARK_NET_TIMEOUT");
    if (text != nullptr) {
        char *end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        // The whole value must be decimal: "30s", "0" or "7200" fall back to the default.
        if (end != text && *end == '\0' && seconds > 0 && seconds <= 3600) {
            return static_cast<int>(seconds);
        }
    }
    return NET_DEFAULT_TIMEOUT;
}

kvt_ptr<BIO> net_connect_tcp(const std::string &host, const std::string &port, int timeout,
                             const net_report &report)
{
    kvt_ptr<BIO> conn(BIO_new_connect(host.c_str()));
    if (!conn) {
        report("failed to connect to '" + host + "'");
        return nullptr;
    }
    BIO_set_conn_port(conn.get(), port.c_str());
    /* An address literal needs no resolver: naming its family keeps the look-up from asking the
     * kernel for the host's interfaces (AI_ADDRCONFIG) at every connection. */
    const std::string bare = bare_host(host);
    unsigned char literal[16];
    if (inet_pton(AF_INET, bare.c_str(), literal) == 1) {
        BIO_set_conn_ip_family(conn.get(), BIO_FAMILY_IPV4);
    } else if (inet_pton(AF_INET6, bare.c_str(), literal) == 1) {
        BIO_set_conn_ip_family(conn.get(), BIO_FAMILY_IPV6);
    }
    // Non-blocking mode lets wait_retry bound every wait by the deadline instead of blocking
    // inside connect.
    BIO_set_nbio(conn.get(), 1);
    /* One attempt: a refused connection fails at once (BIO_do_connect_retry would keep trying
     * until the time-out). */
    const time_t deadline = time(nullptr) + timeout;
    bool connected = false;
    while (!(connected = BIO_do_connect(conn.get()) > 0) && wait_retry(conn.get(), deadline)) {
    }
    if (!connected) {
        // When time ran out, both lines are reported, the time-out first.
        if (time(nullptr) >= deadline) {
            report("timed out after " + std::to_string(timeout) + " seconds waiting for host = '" + host +
                   "', port = '" + port + "'");
        }
        report("failed to connect to host = '" + host + "', port = '" + port + "'");
        return nullptr;
    }
    return conn;
}

SSL_CTX *net_tls_client_context()
{
    kvt_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    // The kvt_ptr frees the context on these early returns; release at the end hands it to the
    // caller.
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return nullptr;
    }
    // With SSL_VERIFY_PEER and no callback, a certificate that fails verification makes the
    // handshake itself fail.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    /* A server that closes without close_notify cannot truncate anything unnoticed: every body
     * the clients read is DER or XML whose ends are checked when it is decoded. */
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx.release();
}

kvt_ptr<BIO> net_start_tls(const std::string &host_in, kvt_ptr<BIO> conn, time_t deadline,
                           const net_report &report, SSL_CTX *context)
{
    // own holds a context only when the caller gave none, and frees it on return. The SSL object
    // takes its own reference to the context, so the connection outlives own.
    kvt_ptr<SSL_CTX> own(context == nullptr ? net_tls_client_context() : nullptr);
    SSL_CTX *const ctx = context != nullptr ? context : own.get();
    if (ctx == nullptr) {
        report("failed to create TLS context");
        return nullptr;
    }

    kvt_ptr<BIO> ssl_bio(BIO_new_ssl(ctx, 1));
    SSL *ssl = nullptr;
    if (!ssl_bio || BIO_get_ssl(ssl_bio.get(), &ssl) != 1 || ssl == nullptr) {
        report("failed to create TLS connection");
        return nullptr;
    }
    const std::string host = bare_host(host_in);
    // An IP literal is checked against the certificate's IP addresses and is not sent as SNI. A
    // DNS name is both checked and sent as SNI.
    const bool names_ok =
        is_ip_address(host)
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
            : SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (!names_ok) {
        report("failed to set the expected server name '" + host + "'");
        return nullptr;
    }
    // From here the TCP BIO is reached only through ssl_bio's chain, so reads and writes go
    // through TLS.
    BIO_push(ssl_bio.get(), conn.release());
    while (BIO_do_handshake(ssl_bio.get()) <= 0) {
        if (!wait_retry(ssl_bio.get(), deadline)) {
            const long verify = SSL_get_verify_result(ssl);
            // The verify result separates a rejected certificate from other handshake failures.
            // Messages use host_in, so an IPv6 literal keeps its brackets.
            if (verify != X509_V_OK) {
                report("TLS handshake with '" + host_in + "' failed: server certificate not accepted (" +
                       X509_verify_cert_error_string(verify) + ")");
            } else {
                report("TLS handshake with '" + host_in + "' failed");
            }
            return nullptr;
        }
    }
    return ssl_bio;
}

kvt_ptr<BIO> net_connect(const net_url &url, int timeout, const net_report &report)
{
    kvt_ptr<BIO> conn = net_connect_tcp(url.host, url.port, timeout, report);
    if (!conn || !url.tls) {
        return conn;
    }
    // The TLS deadline starts after the TCP connect, so the two steps together may take up to
    // twice timeout.
    return net_start_tls(url.host, std::move(conn), time(nullptr) + timeout, report);
}

bool net_write(BIO *bio, const void *data, size_t len, time_t deadline)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        // Writes are cut to 64 KiB so the count fits BIO_write's int argument.
        const int chunk = len > 65536 ? 65536 : static_cast<int>(len);
        const int n = BIO_write(bio, p, chunk);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
        } else if (!wait_retry(bio, deadline)) {
            return false;
        }
    }
    // Flushing pushes out anything still buffered in the chain, such as TLS records, and waits the
    // same way as the writes.
    for (;;) {
        if (BIO_flush(bio) > 0) {
            return true;
        }
        if (!wait_retry(bio, deadline)) {
            return false;
        }
    }
}

int net_read(BIO *bio, void *buf, int size, time_t deadline)
{
    for (;;) {
        const int n = BIO_read(bio, buf, size);
        if (n > 0) {
            return n;
        }
        if (!BIO_should_retry(bio)) {
            // A zero read that is not retryable is the end of the stream; any other non-retryable
            // result is an error.
            return n == 0 ? 0 : -1;
        }
        if (BIO_wait(bio, deadline, 100) <= 0) {
            return -1;
        }
    }
}

bool net_read_all(BIO *conn, time_t deadline, size_t cap, const char *func, std::string *reply,
                  const net_read_watch &watch)
{
    /* A whole reply of the usual size (tokens, responses, small directories) in one read. */
    char buf[16384];
    for (;;) {
        const int n = net_read(conn, buf, sizeof buf, deadline);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            raise(func, KVT_R_SERVER_READ_ERROR);
            // A read error before the deadline is left without a note; only a time-out gets one.
            if (time(nullptr) < deadline) {
                return false;
            }
            if (watch.timeout > 0) {
                ERR_add_error_data(3, "timed out after ", std::to_string(watch.timeout).c_str(), " seconds");
            } else {
                ERR_add_error_data(1, "timed out");
            }
            return false;
        }
        if (watch.piece) {
            watch.piece(buf, static_cast<size_t>(n));
        }
        // The cap is checked before appending, so *reply never exceeds cap. With cap 1048576 and
        // 1048000 bytes held, a read of 1000 fails.
        if (reply->size() + static_cast<size_t>(n) > cap) {
            raise(func, KVT_R_RESPONSE_TOO_LARGE);
            ERR_add_error_data(2, "more than ", std::to_string(cap).c_str());
            return false;
        }
        reply->append(buf, static_cast<size_t>(n));
    }
}

bool net_reply_body(const std::string &reply, const char *func, std::string *body)
{
    size_t pos = 0;
    std::string line;
    if (!next_line(reply, &pos, &line)) {
        raise(func, KVT_R_SERVER_RESPONSE_PARSE_ERROR);
        return false;
    }
    if (!check_status_line(line, func)) {
        return false;
    }
    bool chunked = false;
    for (;;) {
        if (!next_line(reply, &pos, &line)) {
            raise(func, KVT_R_NO_CONTENT);
            return false;
        }
        // A line of only blanks, such as "\r\n", ends the header fields.
        if (line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
            break;
        }
        // Any one field that names chunked is enough, wherever it appears among the fields.
        chunked = chunked || says_chunked(line);
    }
    body->clear();
    if (!chunked) {
        // Without chunking, everything after the blank line is the body, as read until the server
        // closed the connection.
        body->assign(reply, pos, std::string::npos);
        return true;
    }
    if (!dechunk(reply, pos, body)) {
        raise(func, KVT_R_SERVER_RESPONSE_PARSE_ERROR);
        ERR_add_error_data(1, "malformed chunked body");
        return false;
    }
    return true;
}
