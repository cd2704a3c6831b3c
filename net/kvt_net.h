/*
 * The system's one HTTP/1.0 (RFC 1945) client plumbing, shared by the console clients and the
 * toolkit: URL splitting, connections over TCP or TLS (RFC 8446; the server's certificate and
 * name verified, SNI per RFC 6066, 3) with a deadline on every step, the reply reader (status
 * line, header fields, chunked bodies, a size cap) and the connect and read time-out
 * (VELUMARK_NET_TIMEOUT). Failures of the reply reader are raised on the crypto library's error
 * queue with the system's KVT_R_SERVER_* reasons; nothing here writes a message itself.
 */
#ifndef VELUMARK_NET_KVT_NET_H
#define VELUMARK_NET_KVT_NET_H

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

#include "base/kvt_ptr.h"

/* Largest HTTP reply (head and body) accepted from a time-stamp authority or OCSP responder. */
constexpr size_t NET_MAX_RESPONSE = 1024 * 1024;

/* Default connect and read time-out in seconds; VELUMARK_NET_TIMEOUT (1 to 3600) overrides it. */
constexpr int NET_DEFAULT_TIMEOUT = 30;

/* The parts of an http or https URL. */
struct net_url {
    std::string host; /* as in the URL ("[::1]" keeps its brackets) */
    std::string port;
    std::string path;
    bool tls = false;
};

/*
 * net_parse_url splits an absolute http:// or https:// URL (default ports 80 and 443, default
 * path "/"). Returns false for any other URL, one without a host, or a bad port.
 */
bool net_parse_url(const char *url, net_url *out);

/* net_timeout returns the connect and read time-out in seconds (VELUMARK_NET_TIMEOUT). */
int net_timeout();

/* Receives each line that describes a failure, in order; the error queue keeps the library's side. */
using net_report = std::function<void(const std::string &line)>;

/*
 * net_connect_tcp connects to host and port within timeout seconds (one attempt). An IPv4 or IPv6
 * address literal is connected to without the resolver's query of the host's interfaces. The BIO is
 * non-blocking: use net_read and net_write. On failure it reports "timed out after %d seconds waiting for
 * host = '%s', port = '%s'" when the time ran out, then "failed to connect to host =
 * '%s', port = '%s'" (or "failed to connect to '%s'" when no BIO could be made), and returns null.
 */
kvt_ptr<BIO> net_connect_tcp(const std::string &host, const std::string &port, int timeout,
                             const net_report &report);

/*
 * net_start_tls runs a TLS client handshake over conn (taken over) before the deadline: server
 * certificate verified against the default trust store (SSL_CERT_FILE and SSL_CERT_DIR override
 * it) and against host (DNS name, or IP address for a literal; the DNS name is sent as SNI).
 * Returns the TLS BIO over the connection, or null after reporting why. With context null the
 * connection gets a context of its own (net_tls_client_context); otherwise it uses the caller's,
 * which it neither changes nor frees.
 */
kvt_ptr<BIO> net_start_tls(const std::string &host, kvt_ptr<BIO> conn, time_t deadline,
                           const net_report &report, SSL_CTX *context = nullptr);

/*
 * net_tls_client_context returns a new TLS client context as net_start_tls uses it (the caller
 * frees it), or null. Reading the trust store is most of the cost of a TLS connection: a caller
 * that connects several times in a row may make one context and hand it to each connection.
 */
SSL_CTX *net_tls_client_context();

/* net_connect: net_connect_tcp to the URL's host and port, then net_start_tls for https. */
kvt_ptr<BIO> net_connect(const net_url &url, int timeout, const net_report &report);

/*
 * net_write writes all len bytes before the deadline (time(NULL) scale); net_read reads up to
 * size bytes and returns their count, 0 at the end of the stream, or -1 on an error or when the
 * deadline passes.
 */
bool net_write(BIO *bio, const void *data, size_t len, time_t deadline);
int net_read(BIO *bio, void *buf, int size, time_t deadline);

/*
 * What a caller of net_read_all may add. piece, when set, sees each piece of the reply as it is
 * read, before the cap is checked (a client's debug dump). With timeout above 0, the time-out is
 * noted as "timed out after <timeout> seconds" instead of "timed out".
 */
struct net_read_watch {
    std::function<void(const char *data, size_t len)> piece;
    int timeout = 0;
};

/*
 * net_read_all reads the reply until the server closes the connection, in reads of 16 KiB,
 * into *reply. False with KVT_R_SERVER_READ_ERROR (a read error or the deadline; "timed out"
 * added then, see net_read_watch) or KVT_R_RESPONSE_TOO_LARGE (more than cap bytes; "more than
 * <cap>" added) raised under func.
 */
bool net_read_all(BIO *conn, time_t deadline, size_t cap, const char *func, std::string *reply,
                  const net_read_watch &watch = net_read_watch());

/*
 * net_reply_body takes an HTTP reply apart: the status line (at most 511 characters: the first
 * run of non-blank characters, blanks, the code followed by a blank character or the line end),
 * header fields up to the first empty or blank line, then the body, joined from its chunks when a
 * "Transfer-Encoding: chunked" field says so. True with the body of a 200 reply. False with,
 * raised under func: KVT_R_SERVER_RESPONSE_PARSE_ERROR (no status line or code, malformed chunks),
 * KVT_R_SERVER_RESPONSE_ERROR with "Code=" and ",Reason=" (another code), KVT_R_NO_CONTENT (no end
 * of the header fields). A code that is not all decimal digits fails with nothing raised.
 */
bool net_reply_body(const std::string &reply, const char *func, std::string *body);

#endif
