/*
 * The Dorel certificate directory client (see dorel_utils.h): SOAP 1.1 requests and the reading of
 * their envelopes. The HTTP/1.1 exchange runs through the system's network plumbing (net/kvt_net.h):
 * its connections bring the time-outs and the TLS server checks, its reply reader the size cap, the
 * status line, the header fields and chunked bodies.
 */
#include "dorel_utils.h"

#include "net/kvt_net.h"
#include "kvt_err.h"
#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"
#include "ssf.h"
#include "ssf_init.h"
#include "ssf_utils.h"
#include "trace_log.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace
{

/* The URL list of dorel:dorel_urls: built at the first request, kept for the process. */
std::mutex g_url_mutex;
// Null until url_list builds it under g_url_mutex; url_list does not rebuild it once set, and
// nothing in this file frees it.
ssf_list_node *g_url_list = nullptr;

/* OPENSSL_malloc'ed text owner. */
struct OsslFree {
    // Lets OsslText release the OPENSSL_malloc texts that send_and_recv_dorel_resp, get_dorel_resp
    // and ssf_clean_str return.
    void operator()(char *p) const { OPENSSL_free(p); }
};
using OsslText = std::unique_ptr<char, OsslFree>;

// Copies the view into a NUL-terminated OPENSSL_malloc buffer that the caller frees with
// OPENSSL_free; NULL when allocation fails. A NUL inside s is copied too, so a C reader stops
// there.
char *ossl_copy(const std::string_view &s)
{
    char *p = static_cast<char *>(OPENSSL_malloc(s.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

// Only these four ASCII whitespace characters count; form feed and vertical tab do not.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_hex(char c)
{
    // The cast keeps bytes above 0x7F from reaching isxdigit as negative values, which the C
    // library does not accept.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Accepts exactly 40 characters, each a hex digit in either case, with no separators: SHA-1's
// 20-byte digest at two digits per byte.
bool is_fingerprint(const std::string_view &s)
{
    if (s.size() != 40) {
        return false;
    }
    for (const char c : s) {
        if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

// Narrows the view without copying, so the result points into the caller's storage and must not
// outlive it.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Lowers byte by byte so a wanted fingerprint can be compared with sha1_hex's lower-case output.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

/* The XML text (and attribute value) form of s: the five markup characters as entities. */
void append_escaped(kvt_secret *out, std::string_view s)
{
    // Both quote kinds are escaped, so the result fits either quoting of an attribute, as the
    // namespace needs in kStart.
    for (const char c : s) {
        switch (c) {
        case '&':
            out->append("&amp;");
            break;
        case '<':
            out->append("&lt;");
            break;
        case '>':
            out->append("&gt;");
            break;
        case '"':
            out->append("&quot;");
            break;
        case '\'':
            out->append("&apos;");
            break;
        default:
            out->push_back(c);
        }
    }
}

// Worst case: "&quot;" and "&apos;" are six bytes for one input byte, so reserving six per byte
// lets append_escaped stay within the reservation; e.g. a 10-byte password reserves 60.
size_t escaped_size(std::string_view s)
{
    return s.size() * 6;
}

/* The parts of one request body between which the escaped values go. */
struct BodyForm {
    const char *before_login;
    const char *before_password;
    const char *before_value;
    const char *after_value;
};

// getCertsByOwner with the SNILS value, asking for at most 10 certificates in state 1 from offset
// 0; build_body writes the envelope's opening tag before before_login.
const BodyForm kByOwner = {
    "\n<soapenv:Header/>\n\t<soapenv:Body>\n\t\t<ws:getCertsByOwner>\n\t\t\t<arg0>\n\t\t\t<login>",
    "</login>\n\t\t\t<password>",
    "</password>\n\t\t\t<snils>",
    "</snils>\n\t\t\t<states><state>1</state></states>\n\t\t\t<offset>0</offset>\n\t\t\t<limit>10</"
    "limit>\n\t\t\t"
    "</arg0>\n\t\t</ws:getCertsByOwner>\n\t</soapenv:Body>\n</soapenv:Envelope>",
};

// getCertsByIds with one fingerprint, under the same offset and limit as kByOwner.
const BodyForm kByIds = {
    "\n<soapenv:Header/>\n\t<soapenv:Body>\n\t\t<ws:getCertsByIds>\n\t\t\t<arg0>\n\t\t\t<login>",
    "</login>\n\t\t\t<password>",
    "</password>\n\t\t\t<fingerprints>\n\t\t\t\t<fingerprint>",
    "</fingerprint>\n\t\t\t</fingerprints>\n\t\t\t<offset>0</offset>\n\t\t\t<limit>10</limit>\n\t\t\t</"
    "arg0>\n"
    "\t\t</ws:getCertsByIds>\n\t</soapenv:Body>\n</soapenv:Envelope>",
};

/* What the debug dump shows in place of a credential. */
const char kMasked[] = "********";

/* build_body writes the request body of form with the escaped values, sized to its content. */
void build_body(kvt_secret *out, const BodyForm &form, const std::string &ns, std::string_view login,
                std::string_view password, std::string_view value)
{
    // Adjacent literals join at compile time, so DOREL_SOAP_ENV_NS must be a string literal macro;
    // the ws namespace follows and is closed by the quote and '>' appended below.
    static const char kStart[] = "<soapenv:Envelope xmlns:soapenv=\"" DOREL_SOAP_ENV_NS "\" xmlns:ws=\"";
    // sizeof kStart already counts its NUL, the 2 is for the closing quote and '>', and the final
    // 1 leaves room for the terminator.
    out->reserve(sizeof kStart + escaped_size(ns) + 2 + std::strlen(form.before_login) + escaped_size(login) +
                 std::strlen(form.before_password) + escaped_size(password) + std::strlen(form.before_value) +
                 escaped_size(value) + std::strlen(form.after_value) + 1);
    // The appends must follow the form's order: each form piece closes the element the previous
    // one opened.
    out->append(kStart);
    append_escaped(out, ns);
    out->append("\">");
    out->append(form.before_login);
    append_escaped(out, login);
    out->append(form.before_password);
    append_escaped(out, password);
    out->append(form.before_value);
    append_escaped(out, value);
    out->append(form.after_value);
}

/* The URLs to ask, from the kept list (built now when it does not exist yet); empty on failure. */
std::vector<std::string> url_list()
{
    std::vector<std::string> urls;
    // The lock covers both building and reading the list, so two first requests at once build it
    // only once.
    std::lock_guard<std::mutex> lock(g_url_mutex);
    if (g_url_list == nullptr) {
        // The snapshot keeps the configuration alive while its dorel_urls text is read.
        const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
        const SsfConfig &config = *config_snapshot;
        // A missing dorel_urls passes NULL, which create_url_list refuses; g_url_list stays null
        // and the next request tries again.
        g_url_list = create_url_list(config.dorel_urls ? config.dorel_urls->c_str() : nullptr);
        if (g_url_list == nullptr) {
            return urls;
        }
    }
    // The walk starts after the head node that list_create returned, copying each URL so callers
    // can use the copies after the lock is released.
    for (const ssf_list_node *n = list_next(g_url_list); n != nullptr; n = list_next(n)) {
        urls.emplace_back(static_cast<const char *>(n->data));
    }
    return urls;
}

/* The name under which the exchange's failures go onto the error queue. */
constexpr const char kExchangeFunc[] = "send_and_recv_dorel_resp";

/*
 * The debug dump shows what is exchanged in lines of at most this many bytes, each escaped whole: a
 * reply's line breaks and escape sequences never start lines of the log or reach a terminal.
 */
constexpr size_t kDumpLine = LOG_MAX_OUTSIDE_TEXT;

/* The debug dump of n bytes of an exchange: a log line per line of the text, a long one in pieces
 * of at most kDumpLine bytes. */
void dump_exchange(const char *data, size_t n)
{
    // Each pass logs up to kDumpLine bytes, cut just after the first newline in that span; e.g.
    // "ab\ncd" with a kDumpLine of 80 logs "ab\n", then "cd".
    size_t i = 0;
    while (i < n) {
        size_t piece = std::min(kDumpLine, n - i);
        const void *line_end = std::memchr(data + i, '\n', piece);
        if (line_end != nullptr) {
            piece = static_cast<size_t>(static_cast<const char *>(line_end) - (data + i)) + 1;
        }
        // The piece is passed with its length, so it need not end in a NUL.
        log_debug("%s", loggable_text(data + i, piece).c_str());
        i += piece;
    }
}

// Pushes reason onto the error queue under kExchangeFunc and the toolkit's library code, where
// log_crypto_errors can report it.
void raise(int reason)
{
    KVT_ERR_RAISE(kExchangeFunc, kvt_err_lib(), reason);
}

/*
 * The reader's watch for the exchange: the time-out named in seconds, and the debug dump of the
 * reply as it comes, in lines of at most kDumpLine bytes up to the line that crosses the cap.
 */
net_read_watch reply_watch(int timeout, size_t *dumped)
{
    net_read_watch watch;
    watch.timeout = timeout;
    // The lambda keeps the counter's pointer, so *dumped must outlive the read. The cap is checked
    // before each step, so the step that crosses DOREL_MAX_RESPONSE is still logged and later
    // chunks are not.
    watch.piece = [dumped](const char *data, size_t len) {
        for (size_t i = 0; i < len && *dumped <= DOREL_MAX_RESPONSE; i += kDumpLine) {
            // The last step of a chunk may be shorter; e.g. a 200-byte chunk with a kDumpLine of
            // 80 is dumped as 80, 80 and 40 bytes.
            const size_t n = std::min(kDumpLine, len - i);
            dump_exchange(data + i, n);
            *dumped += n;
        }
    };
    return watch;
}

/* pem_text makes PEM of a certificate text: PEM as it is, bare Base64 re-wrapped in 64-character lines. */
std::string pem_text(std::string_view text)
{
    text = trim(text);
    // PEM is recognised only by a leading '-' after trimming; anything else is taken as Base64,
    // and its whitespace is dropped.
    if (!text.empty() && text.front() == '-') {
        return std::string(text);
    }
    std::string b64;
    for (const char c : text) {
        if (!is_blank(c)) {
            b64.push_back(c);
        }
    }
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // Each pass appends up to 64 characters; e.g. 100 Base64 characters give lines of 64 and 36.
    // An empty text gives only the two armour lines.
    for (size_t i = 0; i < b64.size(); i += 64) {
        pem.append(b64, i, 64);
        pem.push_back('\n');
    }
    pem.append("-----END CERTIFICATE-----\n");
    return pem;
}

/* sha1_hex returns the lower-case hex SHA-1 of the certificate's DER, "" on failure. */
std::string sha1_hex(X509 *cert)
{
    // EVP_MAX_MD_SIZE fits any digest; len receives SHA-1's real length.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha1(), md, &len) != 1) {
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, so byte 0xA5 becomes "a5"; 20 bytes give the 40 characters that
        // is_fingerprint expects.
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0f]);
    }
    return out;
}

/* The request bodies of one query: the one sent and the one the debug dump shows. */
struct Request {
    // body holds the configured login and password; masked holds neither.
    kvt_secret body;
    kvt_secret masked;
};

void build_request(Request *req, const BodyForm &form, std::string_view value)
{
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    // An empty dorel_namespace counts as unset.
    const std::string ns = config.dorel_namespace.empty() ? DOREL_DEFAULT_SERVICE_NS : config.dorel_namespace;
    // c_str() turns each credential into a view ending at its first NUL, so a configured value
    // holding a NUL is cut there.
    build_body(&req->body, form, ns, config.dorel_login.c_str(), config.dorel_password.c_str(), value);
    // Same namespace and value with kMasked as both credentials, so the dump shows the request's
    // shape without the login and password.
    build_body(&req->masked, form, ns, kMasked, kMasked, value);
}

} // namespace

extern "C" int parse_url_list(const char *urls, ssf_list_node *list)
{
    static const char func[] = "parse_url_list";
    // These checks come before any allocation, so nothing is pushed onto list on this failure.
    if (urls == nullptr || list == nullptr) {
        log_error("%s() 1 : p_list or urls is NULL", func);
        return -1;
    }
    int count = 0;
    const char *piece = urls;
    for (;;) {
        // Splits on every comma without trimming: "a, b" gives "a" and " b", and "a,,b" or a
        // trailing comma gives an empty entry.
        const char *comma = std::strchr(piece, ',');
        const size_t len = comma != nullptr ? static_cast<size_t>(comma - piece) : std::strlen(piece);
        // Each text is malloc'ed to match the std::free that create_url_list passes to list_free.
        char *copy = static_cast<char *>(std::malloc(len + 1));
        // Nodes pushed before a failure stay in list; create_url_list then frees the whole list.
        if (copy == nullptr) {
            return -1;
        }
        std::memcpy(copy, piece, len);
        copy[len] = '\0';
        ssf_list_node *node = list_node_create(copy);
        if (node == nullptr) {
            std::free(copy);
            return -1;
        }
        list_push(list, node);
        ++count;
        if (comma == nullptr) {
            // The count is at least 1: an empty string yields one empty entry.
            return count;
        }
        piece = comma + 1;
    }
}

extern "C" ssf_list_node *create_url_list(const char *urls)
{
    static const char func[] = "create_url_list";
    if (urls == nullptr) {
        log_error("%s() 1 : urls is NULL", func);
        return nullptr;
    }
    ssf_list_node *list = list_create();
    if (list == nullptr) {
        log_error("%s() 2 : list_create() failed", func);
        return nullptr;
    }
    // A negative result frees the list with its texts, so a list is returned only when every piece
    // was stored.
    if (parse_url_list(urls, list) < 0) {
        log_error("%s() 3 : parse_url_list() failed", func);
        list_free(list, std::free);
        return nullptr;
    }
    return list;
}

extern "C" char *send_and_recv_dorel_resp(const char *port, BIO *conn, const char *host, const char *path,
                                          const char *body, const char *secrets_masked_body)
{
    // secrets_masked_body may be NULL; the real body is then dumped.
    if (port == nullptr || conn == nullptr || host == nullptr || path == nullptr || body == nullptr) {
        raise(KVT_R_SERVER_WRITE_ERROR);
        return nullptr;
    }
    const size_t body_len = std::strlen(body);
    // Content-Length is body's byte length; "Connection: close" asks the server to end the
    // connection after its reply.
    const std::string head = std::string("POST ") + path +
                             " HTTP/1.1\r\nContent-Type: text/xml;charset=UTF-8\r\nSOAPAction: \"\"\r\n"
                             "Content-Length: " +
                             std::to_string(body_len) + "\r\nHost: " + host + ":" + port +
                             "\r\nConnection: close\r\n\r\n";
    log_debug("-----BEGIN Dorel REQUEST-----");
    dump_exchange(head.data(), head.size());
    const char *shown_body = secrets_masked_body != nullptr ? secrets_masked_body : body;
    dump_exchange(shown_body, std::strlen(shown_body));
    log_debug("-----END Dorel REQUEST-----");

    const int timeout = net_timeout();
    // Both writes and the read share this one deadline, so the limit bounds the whole exchange
    // rather than each step.
    const time_t deadline = time(nullptr) + timeout;
    if (!net_write(conn, head.data(), head.size(), deadline) || !net_write(conn, body, body_len, deadline)) {
        raise(KVT_R_SERVER_WRITE_ERROR);
        return nullptr;
    }

    log_debug("-----BEGIN DOREL RESPONSE-----");
    std::string reply;
    size_t dumped = 0;
    // The reply is capped at DOREL_MAX_RESPONSE bytes, and reply_watch dumps it as it arrives, so
    // what came before a failure is already in the log.
    if (!net_read_all(conn, deadline, DOREL_MAX_RESPONSE, kExchangeFunc, &reply,
                      reply_watch(timeout, &dumped))) {
        log_debug("-----END DOREL RESPONSE ERROR-----");
        return nullptr;
    }
    log_debug("-----END DOREL RESPONSE-----");

    std::string resp_body;
    if (!net_reply_body(reply, kExchangeFunc, &resp_body)) {
        return nullptr;
    }
    // Only the body goes on: OPENSSL_malloc text, or NULL when allocation fails, which
    // get_dorel_resp holds in an OsslText.
    return ossl_copy(resp_body);
}

extern "C" char *get_dorel_resp(const char *body, const char *url, const char *begin_tag, const char *end_tag,
                                const char *masked_body)
{
    static const char func[] = "get_dorel_resp";
    // Empty tags are refused because an empty string matches at every offset.
    if (url == nullptr || body == nullptr || begin_tag == nullptr || end_tag == nullptr ||
        begin_tag[0] == '\0' || end_tag[0] == '\0') {
        log_error("%s() 1 : url or req or begin_tag or end_tag is NULL", func);
        return nullptr;
    }
    net_url parts;
    if (!net_parse_url(url, &parts)) {
        log_error("%s() 2 : OCSP_parse_url( '%s' ) failed", func, loggable_text(url).c_str());
        log_crypto_errors();
        return nullptr;
    }
    /* What leads to the exchange is in the log before it may wait for its time-out. */
    log_batch_flush();
    // The callback writes each line the connect step reports into the error log under this
    // function's name.
    auto conn = net_connect(parts, net_timeout(), [](const std::string &line) {
        log_error("%s() : %s", func, loggable_text(line).c_str());
    });
    if (!conn) {
        log_error("%s() 4 : BIO_do_connect( host = '%s', port = '%s' ) failed", func,
                  loggable_text(parts.host).c_str(), loggable_text(parts.port).c_str());
        log_crypto_errors();
        return nullptr;
    }
    const OsslText resp(send_and_recv_dorel_resp(parts.port.c_str(), conn.get(), parts.host.c_str(),
                                                 parts.path.c_str(), body, masked_body));
    if (!resp) {
        log_error("%s() 5 : send_and_recv_dorel_resp( '%s' ) failed", func, loggable_text(url).c_str());
        log_crypto_errors();
        return nullptr;
    }

    // The view ends at the reply body's first NUL.
    const std::string_view text(resp.get());
    const size_t begin_len = std::strlen(begin_tag);
    const size_t end_len = std::strlen(end_tag);
    std::string gathered;
    // Pieces come from each begin_tag after the previous end_tag, each stored with a NUL after it;
    // e.g. "<f>a</f><f>b</f>" gathers "a\0b\0", so a caller reading a C string sees only "a".
    size_t pos = text.find(begin_tag);
    if (pos == std::string_view::npos) {
        log_error("%s() 6 : tag '%s' not found in response '%s'", func, loggable_text(begin_tag).c_str(),
                  loggable_text(resp.get()).c_str());
        return nullptr;
    }
    while (pos != std::string_view::npos) {
        const size_t inner = pos + begin_len;
        const size_t end = text.find(end_tag, inner);
        if (end == std::string_view::npos) {
            log_error("%s() 7 : tag '%s' not found in response '%s'", func, loggable_text(end_tag).c_str(),
                      loggable_text(resp.get()).c_str());
            // A missing end tag stops the scan but keeps the pieces already gathered; if it is the
            // first, nothing was gathered and NULL is returned.
            break;
        }
        gathered.append(text.substr(inner, end - inner));
        gathered.push_back('\0');
        pos = text.find(begin_tag, end + end_len);
    }
    // Empty only when no piece was found: an empty element still adds its NUL, so "<f></f>" gives
    // a one-byte empty string.
    if (gathered.empty()) {
        return nullptr;
    }
    // No terminator is added: the last piece's NUL ends the buffer.
    char *out = static_cast<char *>(OPENSSL_malloc(gathered.size()));
    if (out == nullptr) {
        log_error("%s() 8 : OPENSSL_realloc( %zu ) failed", func, gathered.size());
        return nullptr;
    }
    std::memcpy(out, gathered.data(), gathered.size());
    return out;
}

extern "C" char *ssf_clean_str(const char *str)
{
    static const char func[] = "ssf_clean_str";
    if (str == nullptr) {
        log_error("%s() 1 : str is NULL", func);
        return nullptr;
    }
    std::string out;
    const char *p = str;
    for (;;) {
        // Each numeric character reference is dropped through its semicolon, not decoded:
        // "a&#13;b" becomes "ab", while named entities such as "&amp;" stay.
        const char *ref = std::strstr(p, "&#");
        if (ref == nullptr) {
            out.append(p);
            break;
        }
        out.append(p, static_cast<size_t>(ref - p));
        const char *semi = std::strchr(ref + 2, ';');
        // With no semicolon after a "&#", everything from it to the end is dropped.
        if (semi == nullptr) {
            break;
        }
        p = semi + 1;
    }
    char *copy = ossl_copy(out);
    if (copy == nullptr) {
        log_error("%s() 2 : OPENSSL_realloc() failed", func);
    }
    return copy;
}

extern "C" SsfResult dorel_get_fingerprint_by_snils(const char *snils, char **fingerprint)
{
    static const char func[] = "dorel_get_fingerprint_by_snils";
    if (snils == nullptr || fingerprint == nullptr) {
        log_error("%s() 1 : snils or fingerprint is NULL", func);
        return SSF_RC_CERTIFICATE_NOT_FOUND;
    }
    std::string digits;
    bool only_digits = true;
    // Hyphens and spaces are skipped, so "123-456-789 01" becomes the 11 digits "12345678901".
    for (const char *p = snils; *p != '\0'; ++p) {
        if (*p == '-' || *p == ' ') {
            continue;
        }
        only_digits = only_digits && std::isdigit(static_cast<unsigned char>(*p)) != 0;
        digits.push_back(*p);
    }
    // Fails on any other character or on a count other than 11; no check digit is tested.
    if (!only_digits || digits.size() != 11) {
        log_error("%s() 1.1 : '%s' is not a SNILS number (11 digits expected)", func,
                  loggable_text(snils).c_str());
        return SSF_RC_CERTIFICATE_NOT_FOUND;
    }
    const std::vector<std::string> urls = url_list();
    if (urls.empty()) {
        log_error("%s() 2 : create_url_list() failed", func);
        return SSF_RC_CERTIFICATE_NOT_FOUND;
    }
    Request req;
    // The request is built once and sent to each URL in turn; the first reply that yields a valid
    // fingerprint wins.
    build_request(&req, kByOwner, digits);
    for (const std::string &url : urls) {
        const OsslText resp(get_dorel_resp(req.body.c_str(), url.c_str(), "<fingerprint>", "</fingerprint>",
                                           req.masked.c_str()));
        if (!resp) {
            log_error("%s() 3 : get_dorel_resp( url = '%s', snils = '%s' ) failed", func,
                      loggable_text(url).c_str(), loggable_text(snils).c_str());
            continue;
        }
        // Only the first <fingerprint> element counts, since resp is read up to its first NUL.
        const std::string_view found = trim(resp.get());
        if (!is_fingerprint(found)) {
            log_error("%s() 3.1 : '%s' from '%s' is not a fingerprint (40 hex digits expected)", func,
                      loggable_text(resp.get()).c_str(), loggable_text(url).c_str());
            continue;
        }
        char *copy = ossl_copy(found);
        if (copy == nullptr) {
            log_error("%s() 4 : OPENSSL_malloc() failed", func);
            return SSF_RC_CERTIFICATE_NOT_FOUND;
        }
        log_write("%s() : snils '%s' has the certificate '%s' ('%s')", func, loggable_text(snils).c_str(),
                  loggable_text(copy).c_str(), loggable_text(url).c_str());
        *fingerprint = copy;
        return 0;
    }
    return SSF_RC_CERTIFICATE_NOT_FOUND;
}

extern "C" SsfResult dorel_get_cert_by_fingerprint(const char *fingerprint, X509 **cert)
{
    static const char func[] = "dorel_get_cert_by_fingerprint";
    if (fingerprint == nullptr || cert == nullptr) {
        log_error("%s() 1 : fingerprint or cert is NULL", func);
        return SSF_RC_CERTIFICATE_NOT_FOUND;
    }
    if (!is_fingerprint(fingerprint)) {
        log_error("%s() 1.1 : '%s' is not a fingerprint (40 hex digits expected)", func,
                  loggable_text(fingerprint).c_str());
        return SSF_RC_CERTIFICATE_NOT_FOUND;
    }
    const std::vector<std::string> urls = url_list();
    if (urls.empty()) {
        log_error("%s() 2 : create_url_list() failed", func);
        return SSF_RC_CERTIFICATE_NOT_FOUND;
    }
    // The reply's certificate is checked against this lowered form, so an upper-case fingerprint
    // still matches sha1_hex, while the request sends the fingerprint as given.
    const std::string wanted = lower(fingerprint);
    Request req;
    build_request(&req, kByIds, fingerprint);
    for (const std::string &url : urls) {
        const OsslText resp(
            get_dorel_resp(req.body.c_str(), url.c_str(), "<pkcs>", "</pkcs>", req.masked.c_str()));
        if (!resp) {
            log_error("%s() 3 : get_dorel_resp( url = '%s', fingerprint = '%s' ) failed", func,
                      loggable_text(url).c_str(), loggable_text(fingerprint).c_str());
            continue;
        }
        // Drops character references such as "&#13;" from the text before it is read as Base64 or
        // PEM.
        const OsslText clean(ssf_clean_str(resp.get()));
        if (!clean) {
            log_error("%s() 5 : ssf_clean_str() failed", func);
            return SSF_RC_CERTIFICATE_NOT_FOUND;
        }
        // Only the first <pkcs> element is used, since clean ends at its first NUL.
        const std::string pem = pem_text(clean.get());
        log_debug("Cert: '%s'", loggable_text(pem).c_str());
        const kvt_ptr<BIO> mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        // BIO_new_mem_buf reads pem in place, so pem must outlive mem; a NULL BIO counts as a
        // failed read.
        kvt_ptr<X509> got(mem ? PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!got) {
            log_error("%s() 6 : PEM_read_bio_X509( '%s' ) failed", func, loggable_text(url).c_str());
            log_crypto_errors();
            continue;
        }
        const std::string got_fingerprint = sha1_hex(got.get());
        // A certificate whose SHA-1 differs from the one asked for is skipped, and the next URL is
        // tried.
        if (got_fingerprint != wanted) {
            log_error("%s() 7 : the certificate from '%s' has the fingerprint '%s', not '%s'", func,
                      loggable_text(url).c_str(), loggable_text(got_fingerprint).c_str(),
                      loggable_text(fingerprint).c_str());
            continue;
        }
        log_write("%s() : certificate '%s' found at '%s'", func, loggable_text(fingerprint).c_str(),
                  loggable_text(url).c_str());
        // Whatever *cert held is freed first, so it must be NULL or a certificate the caller gives
        // up; on failure *cert stays as it was.
        X509_free(*cert);
        *cert = got.release();
        return 0;
    }
    return SSF_RC_CERTIFICATE_NOT_FOUND;
}
