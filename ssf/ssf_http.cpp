/*
 * The toolkit's HTTP/1.0 exchange with time-stamp authorities (RFC 3161, 3.4) and OCSP responders
 * (RFC 6960, A.1): the request texts byte for byte, an HTTP proxy with Basic credentials (RFC 7617;
 * CONNECT tunnels for https, RFC 9110, 9.3.6), verified TLS, deadlines and the reply cap of the
 * system's network library.
 */
#include "ssf_http.h"

#include "base/kvt_secret.h"
#include "base/kvt_wipe.h"
#include "kvt_err.h"
#include "net/kvt_net.h"
#include "ssf_call.h"
#include "ssf_init.h"
#include "ssf_keys.h"
#include "ssf_utils.h"
#include "trace_log.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace
{

/* Credentials remembered for the process after a successful exchange with prompted ones. */
std::mutex g_cred_mutex;
kvt_secret g_remembered;

/* What differs between the two exchanges: codes and the texts of their failing steps. */
struct KindInfo {
    const char *sendreq;    /* name of the exchange function */
    SsfResult bad_url;      /* URL cannot be split */
    SsfResult library;      /* a library object cannot be made */
    SsfResult unreachable;  /* no connection */
    SsfResult bad_response; /* no or bad reply */
    const char *url_step;   /* step numbers of the messages */
    const char *conn_step;
    const char *do_step;
    const char *send_step;
};

const KindInfo &info(SsfExchange kind)
{
    static const KindInfo tsp = {"my_TS_sendreq_bio",
                                 SSF_RC_INVALID_TSP_URL,
                                 SSF_RESULT_FAILED,
                                 SSF_RC_TSP_UNREACHABLE,
                                 SSF_RC_BAD_TSP_RESPONSE,
                                 "2",
                                 "3",
                                 "4",
                                 "5"};
    static const KindInfo ocsp = {"my_OCSP_sendreq_bio",
                                  SSF_RC_INVALID_OCSP_URL,
                                  SSF_RESULT_LIBRARY_FAILED,
                                  SSF_RC_OCSP_UNREACHABLE,
                                  SSF_RC_BAD_OCSP_RESPONSE,
                                  "1",
                                  "2",
                                  "4",
                                  "8"};
    return kind == SsfExchange::tsp ? tsp : ocsp;
}

/* basic_value: the Base64 of the credentials on one line (EVP_EncodeBlock writes no line breaks). */
void basic_value(const kvt_secret &credentials, kvt_secret *out)
{
    out->resize(4 * ((credentials.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out->data(), credentials.data(), static_cast<int>(credentials.size()));
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
}

/*
 * proxy_connect asks the proxy on conn to open a tunnel to host:port. 0, 1 when the proxy wants
 * (other) credentials (401/407), -1 when it refused or did not answer.
 */
int proxy_connect(const char *func, BIO *conn, const net_url &url, const char *basic, time_t deadline)
{
    kvt_secret head;
    for (const std::string_view piece :
         {std::string_view("CONNECT "), std::string_view(url.host), std::string_view(":"),
          std::string_view(url.port), std::string_view(" HTTP/1.0\r\nHost: "), std::string_view(url.host),
          std::string_view(":"), std::string_view(url.port),
          std::string_view("\r\nProxy-Authorization: Basic "), std::string_view(basic),
          std::string_view("\r\n\r\n")}) {
        head.append(piece);
    }
    if (!net_write(conn, head.data(), head.size(), deadline)) {
        log_error("%s() : CONNECT %s:%s not sent to the proxy", func, loggable_text(url.host).c_str(),
                  loggable_text(url.port).c_str());
        return -1;
    }
    /* The proxy's answer ends with an empty line; the tunnel's bytes follow only after TLS starts. */
    std::string reply;
    char c = 0;
    while (reply.size() < 16384 && reply.find("\r\n\r\n") == std::string::npos &&
           reply.find("\n\n") == std::string::npos) {
        if (net_read(conn, &c, 1, deadline) != 1) {
            break;
        }
        reply.push_back(c);
    }
    const size_t sp = reply.find(' ');
    const std::string code = sp == std::string::npos ? "" : reply.substr(sp + 1, 3);
    if (code == "200") {
        return 0;
    }
    const std::string line = reply.substr(0, reply.find_first_of("\r\n"));
    log_error("%s() : proxy refused CONNECT %s:%s: '%s'", func, loggable_text(url.host).c_str(),
              loggable_text(url.port).c_str(), loggable_text(line).c_str());
    return code == "407" || code == "401" ? 1 : -1;
}

} // namespace

std::string ssf_http_request_head(SsfExchange kind, const std::string &target, const std::string &host,
                                  size_t length, const char *basic)
{
    const std::string len = std::to_string(length);
    if (kind == SsfExchange::tsp) {
        std::string head = "POST " + target +
                           " HTTP/1.0\r\nContent-type: application/timestamp-query\r\nHost: " + host +
                           "\r\nContent-Length: " + len + "\r\n";
        if (basic != nullptr) {
            head += std::string("Proxy-Authorization: Basic ") + basic + "\r\n";
        }
        return head + "Connection: close\r\n\r\n";
    }
    if (basic == nullptr) {
        return "POST " + target + " HTTP/1.0\r\nContent-Type: application/ocsp-request\r\nHost: " + host +
               "\r\nContent-Length: " + len + "\r\n\r\n";
    }
    return "POST " + target + " HTTP/1.0\r\nContent-type: application/ocsp-request\r\nHost: " + host +
           "\r\nContent-Length: " + len + "\r\nProxy-Authorization: Basic " + basic + "\r\n\r\n";
}

void ssf_forget_proxy_credentials()
{
    const std::lock_guard<std::mutex> lock(g_cred_mutex);
    g_remembered.clear();
}

SsfResult ssf_http_post(SsfCall &call, const char *func, SsfExchange kind, const std::string &url,
                        const std::string &request, std::string *response)
{
    const KindInfo &k = info(kind);
    net_url parts;
    if (!net_parse_url(url.c_str(), &parts)) {
        log_error("%s() %s : OCSP_parse_url( '%s' ) failed", func, k.url_step, loggable_text(url).c_str());
        log_crypto_errors();
        return k.bad_url;
    }
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    const bool proxy = !config.proxy_host.empty();
    const std::string host = proxy ? config.proxy_host : parts.host;
    const std::string port = proxy ? (config.proxy_port.empty() ? "80" : config.proxy_port) : parts.port;

    /* Credentials: remembered ones (the setting, or an earlier prompt), else the prompt. */
    kvt_secret credentials;
    bool prompted = false;
    if (proxy) {
        log_write("%s() : using proxy '%s'", func, loggable_text(host).c_str());
        {
            const std::lock_guard<std::mutex> lock(g_cred_mutex);
            credentials = g_remembered;
        }
        if (credentials.empty() && config.proxy_login_pwd.present()) {
            credentials = config.proxy_login_pwd;
        }
        if (credentials.empty()) {
            log_batch_flush();
            const char *answer = ask_proxy_login_pwd();
            if (answer == nullptr) {
                log_error("%s() : user cancelled to input password", func);
                return SSF_RC_CANCELLED_BY_USER;
            }
            credentials.assign(answer);
            OPENSSL_cleanse(const_cast<char *>(answer), std::strlen(answer));
            prompted = true;
        }
    }
    kvt_secret basic;
    if (proxy) {
        basic_value(credentials, &basic);
    }

    const int timeout = net_timeout();
    const auto report = [func](const std::string &line) {
        log_error("%s() : %s", func, loggable_text(line).c_str());
    };
    /* What leads to the exchange is in the log before it may wait for its time-out. */
    log_batch_flush();
    kvt_ptr<BIO> conn = net_connect_tcp(host, port, timeout, report);
    if (!conn) {
        log_error("%s() %s : BIO_do_connect( host = '%s', port = '%s' ) failed", func, k.do_step,
                  loggable_text(host).c_str(), loggable_text(port).c_str());
        log_crypto_errors();
        return k.unreachable;
    }
    const time_t deadline = time(nullptr) + timeout;
    const bool direct_text = !proxy || parts.tls;
    if (parts.tls) {
        if (proxy) {
            const int tunnel = proxy_connect(func, conn.get(), parts, basic.c_str(), deadline);
            if (tunnel != 0) {
                return tunnel > 0 ? k.bad_response : k.unreachable;
            }
        }
        bool no_context = false;
        /* Within a call, its exchanges share one context: the trust store is read once. */
        SSL_CTX *shared = call.tls_context(net_tls_client_context);
        conn = net_start_tls(
            parts.host, std::move(conn), deadline,
            [&](const std::string &line) {
                no_context = no_context || line == "failed to create TLS context";
                report(line);
            },
            shared);
        if (!conn) {
            /* Without a TLS context nothing is sent, not even in plain text; a server that is
             * not the one named (certificate or host name) counts as not reached. */
            if (no_context) {
                log_error("%s() 5 : SSL_CTX_new() failed", func);
                log_crypto_errors();
                return k.library;
            }
            log_error("%s() %s : BIO_do_connect( host = '%s', port = '%s' ) failed", func, k.do_step,
                      loggable_text(parts.host).c_str(), loggable_text(parts.port).c_str());
            log_crypto_errors();
            return k.unreachable;
        }
    }
    std::string head = ssf_http_request_head(kind, direct_text ? parts.path : url, parts.host, request.size(),
                                             direct_text ? nullptr : basic.c_str());
    /* Head and body leave in one write (one segment for the server to wait for, not two); the
     * buffer is sized first so that no copy of the head is left unwiped. */
    kvt_secret message;
    message.reserve(head.size() + request.size());
    message.append(head);
    message.append(request);
    kvt_wipe(&head[0], head.size());
    std::string reply;
    bool ok = net_write(conn.get(), message.data(), message.size(), deadline);
    if (!ok) {
        KVT_ERR_RAISE(k.sendreq, kvt_err_lib(), KVT_R_SERVER_WRITE_ERROR);
    }
    ok = ok && net_read_all(conn.get(), deadline, NET_MAX_RESPONSE, k.sendreq, &reply) &&
         net_reply_body(reply, k.sendreq, response);
    if (ok && proxy && !parts.tls) {
        /* A proxy that wants credentials answers 407 itself; that reply is no response. */
        ok = !response->empty();
    }
    if (!ok) {
        log_error("%s() %s : %s( '%s' ) failed", func, k.send_step, k.sendreq, loggable_text(url).c_str());
        log_crypto_errors();
        return k.bad_response;
    }
    if (prompted) {
        const std::lock_guard<std::mutex> lock(g_cred_mutex);
        g_remembered = credentials;
    }
    return 0;
}
