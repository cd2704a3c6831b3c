/*
 * Certificate checks and revocation by CRLs (see ssf_crl.h).
 */
#include "ssf_crl.h"

#include "net/kvt_net.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/kvt_ptr.h"
#include "ssf_init.h"
#include "ssf_utils.h"
#include "trace_log.h"

KVT_PTR_FREE(CRL_DIST_POINTS, CRL_DIST_POINTS_free)

namespace
{

// Takes the text by value and lowers the copy; each char goes through unsigned char because
// std::tolower on a negative char value is undefined.
std::string lower(std::string text)
{
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

/* The URL's scheme in lower case ("" when the URL has none). */
std::string scheme_of(const std::string &url)
{
    const size_t colon = url.find("://");
    return colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
}

/* The URIs of the full names of the distribution points, in order. */
std::vector<std::string> uris_of(const CRL_DIST_POINTS *points, const char *func, bool delta)
{
    std::vector<std::string> uris;
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT *dp = sk_DIST_POINT_value(points, i);
        if (delta) {
            log_debug("%s() : processing delta crl dist point #%d", func, i);
        }
        // Type 0 is a fullName; a point given only as a name relative to the CRL issuer, or with
        // no name, yields no URI.
        if (dp->distpoint == nullptr || dp->distpoint->type != 0) {
            continue;
        }
        const GENERAL_NAMES *names = dp->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, j);
            if (delta) {
                log_debug("%s() : process delta crl dist points name #%d", func, j);
            }
            if (gn->type != GEN_URI) {
                continue;
            }
            const ASN1_IA5STRING *uri = gn->d.uniformResourceIdentifier;
            // The IA5String carries an explicit length, so the copy keeps every byte, including
            // any NUL inside it.
            std::string text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)),
                             static_cast<size_t>(ASN1_STRING_length(uri)));
            // A URI with an embedded NUL would be cut short when passed on as a C string to curl,
            // so it is dropped rather than fetched under a shorter name.
            if (text.find('\0') != std::string::npos) {
                continue;
            }
            log_write(delta ? "%s() : Delta CRL DP: '%s'" : "%s() : found CDP '%s'", func,
                      loggable_text(text).c_str());
            uris.push_back(std::move(text));
        }
    }
    return uris;
}

/*
 * The issuer of the context's certificate, a new reference: the chain's second element when a
 * chain was built, else the store's issuer whose key verifies the certificate. NULL when none.
 */
X509 *issuer_of(X509_STORE_CTX *ctx)
{
    // The chain counts only when its first element is this same certificate object; a chain built
    // for another certificate would give the wrong issuer.
    X509 *cert = X509_STORE_CTX_get0_cert(ctx);
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    if (chain != nullptr && sk_X509_num(chain) >= 2 && sk_X509_value(chain, 0) == cert) {
        X509 *issuer = sk_X509_value(chain, 1);
        // Takes a reference so the caller frees the chain's issuer just as it frees the one from
        // X509_STORE_CTX_get1_issuer.
        return X509_up_ref(issuer) == 1 ? issuer : nullptr;
    }
    X509 *issuer = nullptr;
    // Without a built chain the issuer is looked up in the store; a failed lookup leaves nothing
    // on the error queue for later checks to misread.
    if (cert == nullptr || X509_STORE_CTX_get1_issuer(&issuer, ctx, cert) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    /* The name alone is not enough: the issuer must be the one whose key signed the certificate. */
    if (X509_verify(cert, X509_get0_pubkey(issuer)) != 1) {
        ERR_clear_error();
        X509_free(issuer);
        return nullptr;
    }
    return issuer;
}

/* The time to check at: when, or now. */
time_t check_time(const ASN1_TIME *when)
{
    // A null time means the current clock; otherwise the ASN.1 time is converted by
    // asn1_time_to_time_t.
    return when != nullptr ? static_cast<time_t>(asn1_time_to_time_t(when)) : time(nullptr);
}

/*
 * Is the serial listed (and not removed, as a delta CRL may say) in the CRL? The library's lookup
 * sorts the whole list first, which costs more than the check itself for the one lookup made per
 * CRL: a plain pass over the entries settles the common case of a serial that is not there, and
 * only a serial that is there goes to the library's lookup for its verdict (entry issuer, removal).
 */
bool lists(X509_CRL *crl, X509 *cert)
{
    // The pass stops at the first equal serial: for a CRL of 10000 entries without the serial it
    // costs 10000 integer comparisons and no sort.
    const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
    const STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl);
    bool present = false;
    for (int i = 0; i < sk_X509_REVOKED_num(revoked) && !present; ++i) {
        present =
            ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), serial) == 0;
    }
    if (!present) {
        return false;
    }
    X509_REVOKED *entry = nullptr;
    // The library returns 1 for a revoked entry and 2 for an entry marked removeFromCRL, so only 1
    // counts as listed.
    return X509_CRL_get0_by_serial(crl, &entry, const_cast<ASN1_INTEGER *>(serial)) == 1;
}

/* The download buffer of WriteMemoryCallback. */
struct Download {
    // Grows with each chunk curl hands to WriteMemoryCallback.
    std::string data;
    // Upper bound on the body in bytes; InstallCRLFromServer also passes the same limit to curl as
    // the maximum file size.
    size_t cap = SSF_MAX_CRL_SIZE;
    // Set when the cap stopped the transfer, so the error log can tell a size refusal from a
    // network failure.
    bool too_large = false;
};

// Any return other than size * count makes curl abort the transfer with a write error.
size_t WriteMemoryCallback(char *data, size_t size, size_t count, void *userp)
{
    auto *buffer = static_cast<Download *>(userp);
    // Refuses a product that would wrap around SIZE_MAX before it is used.
    if (size != 0 && count > SIZE_MAX / size) {
        return 0;
    }
    const size_t n = size * count;
    // Written as a subtraction so the sum cannot overflow: with cap 100, 95 bytes held and a chunk
    // of 10, 95 > 90 and the chunk is refused.
    if (n > buffer->cap || buffer->data.size() > buffer->cap - n) {
        log_error("%s() : response too large (more than %zu bytes)", "WriteMemoryCallback", buffer->cap);
        buffer->too_large = true;
        return 0;
    }
    // The exception is caught here because it must not unwind through libcurl's C code.
    try {
        buffer->data.append(data, n);
    } catch (const std::bad_alloc &) {
        log_error("%s() : myrealloc( new size = %zu ) failed", "WriteMemoryCallback",
                  buffer->data.size() + n + 1);
        return 0;
    }
    return n;
}

CURLcode curl_global_state()
{
    // curl_global_init is run at most once per process whatever the number of threads; its result
    // is kept, so every later download reports the same failure code.
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code;
}

/* A file URL names a local regular file: "file:///path" or "file://localhost/path". */
bool is_local_regular_file(const std::string &url, CURL *curl)
{
    std::string rest = url.substr(7);
    if (lower(rest.substr(0, 10)) == "localhost/") {
        rest = rest.substr(9);
    }
    // Query and fragment parts are refused, since the path tested with stat must be exactly what
    // is read.
    if (rest.empty() || rest[0] != '/' || rest.find('?') != std::string::npos ||
        rest.find('#') != std::string::npos) {
        return false;
    }
    int length = 0;
    // Percent escapes are decoded so stat sees the same path that curl will open.
    char *path = curl_easy_unescape(curl, rest.c_str(), static_cast<int>(rest.size()), &length);
    if (path == nullptr) {
        return false;
    }
    struct stat st {
    };
    // A decoded length that differs from strlen means a %00 inside the path; stat follows links,
    // and S_ISREG rejects directories, devices and pipes.
    const bool ok =
        std::strlen(path) == static_cast<size_t>(length) && stat(path, &st) == 0 && S_ISREG(st.st_mode);
    curl_free(path);
    return ok;
}

} // namespace

CrlSettings crl_settings_from_config()
{
    // Keeps the snapshot alive while its fields are copied, so a concurrent configuration change
    // cannot free it mid-copy.
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    CrlSettings settings;
    settings.use_only_default_crl_url = config.use_only_default_crl_url;
    settings.default_crl_url = config.default_crl_url;
    settings.default_crl_url_2012 = config.default_crl_url_2012;
    return settings;
}

// buf must hold at least 1024 bytes: at most 1023 are read and a terminator follows; longer names
// are cut. The flags print the last component first, separated by ", ".
size_t x509_name_to_string(char *buf, const X509_NAME *name)
{
    buf[0] = '\0';
    const kvt_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV) < 0) {
        return 0;
    }
    // An empty name or a read failure gives n <= 0, so the terminator lands at buf[0].
    const int n = BIO_read(bio.get(), buf, 1023);
    const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    buf[length] = '\0';
    return length;
}

// A null certificate gives an empty string.
std::string x509_subject_text(X509 *cert)
{
    char buf[1024];
    buf[0] = '\0';
    if (cert != nullptr) {
        x509_name_to_string(buf, X509_get_subject_name(cert));
    }
    return buf;
}

std::string x509_der_text(X509 *cert)
{
    unsigned char *der = nullptr;
    // i2d_X509 allocates the encoding; the owner frees it on every path, including failure where
    // der stays null.
    const int n = cert != nullptr ? i2d_X509(cert, &der) : -1;
    const kvt_mem_ptr<unsigned char> owner(der);
    return n > 0 ? std::string(reinterpret_cast<const char *>(der), static_cast<size_t>(n)) : std::string();
}

// The LDIF form wins: the first tab-indented "attribute:: value" line before any "List: " is
// Base64-decoded. Only when no such line exists is the raw text after "List: " taken.
bool crl_from_ldap_body(const std::string &body, std::string *crl)
{
    const size_t list = body.find("List: ");
    /* An LDIF value line "\t<attribute>:: <Base64>" before any "List: ". */
    size_t line = 0;
    // With no "List: " at all, list is npos and every line of the body is scanned.
    while (line < body.size() && line < list) {
        // The last line may lack a newline; min turns npos into the body's end.
        const size_t end = std::min(body.find('\n', line), body.size());
        if (body[line] == '\t') {
            const size_t sep = body.find(":: ", line);
            if (sep != std::string::npos && sep < end) {
                std::string value = body.substr(sep + 3, end - sep - 3);
                // A line ending in CRLF leaves a '\r' that is not part of the Base64 value.
                if (!value.empty() && value.back() == '\r') {
                    value.pop_back();
                }
                unsigned char *out = nullptr;
                int32_t out_len = 0;
                // A value too long for int32_t or a non-zero result from base64_enc_dec rejects
                // the whole body; the raw "List: " form is not tried after it.
                if (value.size() > INT32_MAX ||
                    base64_enc_dec(reinterpret_cast<const unsigned char *>(value.data()),
                                   static_cast<int32_t>(value.size()), 0, &out, &out_len, 1) != 0) {
                    return false;
                }
                crl->assign(reinterpret_cast<const char *>(out), static_cast<size_t>(out_len));
                OPENSSL_free(out);
                return true;
            }
        }
        line = end + 1;
    }
    // "List: " was found whole, so list + 6 never exceeds the size; at least two bytes must follow
    // it, and the last two are dropped: "List: ABCD\r\n" gives "ABCD".
    if (list == std::string::npos || body.size() - list - 6 < 2) {
        return false;
    }
    crl->assign(body, list + 6, body.size() - list - 6 - 2);
    return true;
}

// On success returns 0 and a malloc'd, NUL-terminated copy of the CRL bytes that the caller frees
// with free; the length excludes the terminator. Failures return -1 or a positive curl code.
int InstallCRLFromServer(const char *url, unsigned char **data, size_t *length)
{
    static const char *const func = "InstallCRLFromServer";
    log_write("%s() : '%s'", func, loggable_text(url != nullptr ? url : "").c_str());
    if (url == nullptr || data == nullptr || length == nullptr) {
        return -1;
    }
    const std::string text(url);
    const std::string scheme = scheme_of(text);
    // The scheme is checked before any curl setup, and the same five schemes are given to curl as
    // the only allowed protocols.
    if (scheme != "http" && scheme != "https" && scheme != "ldap" && scheme != "ldaps" && scheme != "file") {
        log_error("%s() 3 : protocol '%s' is not supported", func, loggable_text(scheme).c_str());
        return -1;
    }
    const CURLcode global = curl_global_state();
    if (global != CURLE_OK) {
        log_error("%s() 4 : curl_global_init() failed, code = %d", func, static_cast<int>(global));
        // The curl code is returned as is; all its failure codes are positive, so they stay apart
        // from the -1 this function uses.
        return static_cast<int>(global);
    }
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        log_error("%s() 5 : curl_easy_init() failed", func);
        return -1;
    }
    // A file URL must name a regular file that exists before a transfer starts.
    if (scheme == "file" && !is_local_regular_file(text, curl.get())) {
        log_error("%s() 3 : '%s' is not a local regular file", func, loggable_text(url).c_str());
        return -1;
    }
    Download download;
    const long timeout = net_timeout();
    CURLcode rc = CURLE_OK;
    // Keeps the first failing option's code and logs only that one; every later setopt still runs,
    // but rc no longer changes.
    const auto set = [&](CURLcode code, const char *step) {
        if (rc == CURLE_OK && code != CURLE_OK) {
            log_error("%s() %s : curl_easy_setopt() failed, code = %d", func, step, static_cast<int>(code));
            rc = code;
        }
    };
    set(curl_easy_setopt(curl.get(), CURLOPT_URL, url), "6");
    set(curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteMemoryCallback), "7");
    set(curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download), "8");
    set(curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "libcurl-agent/1.0"), "9");
    set(curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https,ldap,ldaps,file"), "9.1");
    set(curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L), "9.2");
    set(curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L), "9.3");
    set(curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, timeout), "9.4");
    set(curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L), "9.5");
    set(curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, timeout), "9.6");
    set(curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L), "9.7");
    set(curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(SSF_MAX_CRL_SIZE)),
        "9.8");
    // The options also refuse redirects, turn HTTP error statuses into failures, abort below 1
    // byte a second for the time-out in seconds and avoid signals, so the download is safe on any
    // thread.
    if (rc != CURLE_OK) {
        return static_cast<int>(rc);
    }
    /* A download may take until its time-out: the lines leading to it are in the file first. */
    log_batch_flush();
    // A body past the cap ends here with a write error, and download.too_large says why.
    rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        log_error("%s() 10 : curl_easy_perform() failed, code = %d (%s)%s", func, static_cast<int>(rc),
                  curl_easy_strerror(rc), download.too_large ? ", response too large" : "");
        return static_cast<int>(rc);
    }
    std::string crl;
    // LDAP replies arrive as curl's text listing, so the CRL has to be cut out of it; other
    // schemes return the CRL bytes directly and are moved without copying.
    if (scheme == "ldap" || scheme == "ldaps") {
        if (!crl_from_ldap_body(download.data, &crl)) {
            log_error("%s() 11 : couldn't parse server response", func);
            return -1;
        }
        log_write("%s(): crl_length = %zu", func, crl.size());
    } else {
        crl.swap(download.data);
    }
    // One extra byte for the terminator: an empty body gives a one-byte buffer, a length of 0 and
    // still a return of 0.
    auto *out = static_cast<unsigned char *>(std::malloc(crl.size() + 1));
    if (out == nullptr) {
        log_error("%s() 12 : malloc( %zu ) failed", func, crl.size() + 1);
        return -1;
    }
    std::memcpy(out, crl.data(), crl.size());
    out[crl.size()] = '\0';
    *data = out;
    *length = crl.size();
    return 0;
}

// Returns a CRL the caller frees, or null when the download fails or the bytes parse neither as
// DER nor as Base64.
X509_CRL *download_crl(const std::string &url)
{
    static const char *const func = "download_crl";
    unsigned char *data = nullptr;
    size_t length = 0;
    if (InstallCRLFromServer(url.c_str(), &data, &length) != 0) {
        log_error("InstallCRLFromServer() failed:");
        return nullptr;
    }
    // The buffer came from malloc in InstallCRLFromServer, so std::free releases it on every
    // return.
    const std::unique_ptr<unsigned char, decltype(&std::free)> owner(data, std::free);
    X509_CRL *crl = nullptr;
    // 0x30 is the ASN.1 SEQUENCE tag that opens a DER encoding; only that first byte decides the
    // format.
    if (length > 0 && data[0] == 0x30) {
        log_write("%s() : crl is DER-encoded", func);
        const unsigned char *p = data;
        // d2i takes a long, so a length beyond LONG_MAX is refused rather than truncated.
        crl = length <= LONG_MAX ? d2i_X509_CRL(nullptr, &p, static_cast<long>(length)) : nullptr;
        if (crl == nullptr) {
            log_error("%s() : d2i_X509_CRL_bio() failed", func);
            log_crypto_errors();
        }
    } else if (length > 0 && data[0] == 'M') {
        log_write("%s() : crl is Base64-encoded", func);
        // Bare Base64 has no PEM armour, so the header and footer are added around it; the newline
        // keeps the footer on a line of its own.
        std::string pem = "-----BEGIN X509 CRL-----\n";
        pem.append(reinterpret_cast<const char *>(data), length);
        if (pem.back() != '\n') {
            pem += '\n';
        }
        pem += "-----END X509 CRL-----\n";
        const kvt_ptr<BIO> bio(
            pem.size() <= INT_MAX ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())) : nullptr);
        crl = bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        if (crl == nullptr) {
            log_error("%s() : PEM_read_bio_X509_CRL() failed", func);
            log_crypto_errors();
        }
    } else {
        // An empty body reaches this branch too and logs 0x00.
        const int first = length > 0 ? data[0] : 0;
        log_write("%s() : unknown format: data[ 0 ] = 0x%02x (%c)", func, static_cast<unsigned>(first),
                  std::isprint(first) != 0 ? first : '?');
    }
    if (crl == nullptr) {
        log_error("%s() : failed to parse CRL", func);
    }
    return crl;
}

X509_CRL *download_crl_from_list(const std::vector<std::string> &urls,
                                 const std::vector<std::string> &protocols)
{
    static const char *const func = "download_crl_from_list";
    for (const std::string &protocol : protocols) {
        // An empty protocol entry is skipped, so it cannot match the empty scheme of a URL without
        // "://".
        const std::string wanted = lower(protocol.substr(0, 1020));
        if (wanted.empty()) {
            continue;
        }
        for (const std::string &url : urls) {
            if (scheme_of(url) != wanted) {
                continue;
            }
            log_write("%s() : downloading CRL from %s ...", func, loggable_text(url).c_str());
            X509_CRL *crl = download_crl(url);
            if (crl != nullptr) {
                log_write("%s() : OK", func);
                return crl;
            }
            log_error("%s() : can't download CRL from %s", func, loggable_text(url).c_str());
        }
    }
    return nullptr;
}

int check_crl_gost2001(X509_CRL *crl)
{
    // A CRL with that signature algorithm is refused only when its lastUpdate is strictly after
    // the cutoff; a CRL issued exactly at the cutoff passes.
    if (X509_CRL_get_signature_nid(crl) == NID_id_GostR3411_94_with_GostR3410_2001 &&
        asn1_time_to_time_t(X509_CRL_get0_lastUpdate(crl)) > gost2001_cutoff_time()) {
        log_error("%s() 1 : Gost R 34.10-2001 expired", "check_crl_gost2001");
        return -1;
    }
    return 1;
}

// Returns 1 when the CRL is good at when (or now), 0 for a bad signature or a CRL not yet or no
// longer current, and -1 when it cannot be checked. ctx must be set up for the certificate whose
// issuer signed the CRL.
int verify_crl(X509_CRL *crl, X509_STORE_CTX *ctx, const ASN1_TIME *when)
{
    static const char *const func = "verify_crl";
    const kvt_ptr<X509> issuer(crl != nullptr && ctx != nullptr ? issuer_of(ctx) : nullptr);
    // The issuer found for the certificate must also be the CRL's issuer by name, or its key
    // proves nothing about this CRL.
    if (!issuer || X509_NAME_cmp(X509_get_subject_name(issuer.get()), X509_CRL_get_issuer(crl)) != 0) {
        log_error("%s() 1 : getting the certificate of the crl-issuer failed", func);
        return -1;
    }
    EVP_PKEY *key = X509_get0_pubkey(issuer.get());
    if (key == nullptr) {
        log_error("%s() 2 : getting the issuer's public key failed", func);
        log_crypto_errors();
        return -1;
    }
    // X509_CRL_verify gives 1 for a good signature, 0 for a bad one and a negative value when it
    // could not check.
    const int sig = X509_CRL_verify(crl, key);
    if (sig < 0) {
        log_error("%s() 3 : X509_CRL_verify() failed", func);
        log_crypto_errors();
        return -1;
    }
    if (sig == 0) {
        log_error("%s() 4 : crl is invalid", func);
        ERR_clear_error();
        return 0;
    }
    time_t t = check_time(when);
    // X509_cmp_time returns 0 only when the time field cannot be parsed; a positive result means
    // lastUpdate lies after t.
    const int last = X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &t);
    if (last == 0) {
        log_error("%s() 5 : crl has an invalid 'lastUpdate' field", func);
        return -1;
    }
    if (last > 0) {
        log_error("%s() 6 : crl is not yet valid", func);
        return 0;
    }
    const ASN1_TIME *next_update = X509_CRL_get0_nextUpdate(crl);
    // A CRL without nextUpdate gives next 0 here and so ends in -1.
    const int next = next_update != nullptr ? X509_cmp_time(next_update, &t) : 0;
    if (next == 0) {
        log_error("%s() 7 : crl has an invalid 'nextUpdate' field", func);
        return -1;
    }
    if (next < 0) {
        log_error("%s() 8 : crl has expired", func);
        return 0;
    }
    // Runs only after the signature and both times have passed.
    if (check_crl_gost2001(crl) != 1) {
        log_error("%s() 9 : Gost R 34.10-2001 not allowed for CRLs", func);
        return -1;
    }
    return 1;
}

// Returns 1 when no CRL lists the certificate, 0 when one does or the base CRL is not valid, and
// -1 on any other failure. Only on 1 do the base and delta CRLs pass to the caller through the
// outputs.
int check_for_revocation(X509 *cert, X509_STORE_CTX *ctx, const std::vector<std::string> &protocols,
                         X509_CRL **crl_out, X509_CRL **delta_out, const CrlSettings &settings)
{
    static const char *const func = "check_for_revocation";
    if (cert == nullptr || ctx == nullptr) {
        log_error("%s() 0 : bad args", func);
        return -1;
    }
    kvt_ptr<X509_CRL> crl;
    if (settings.use_only_default_crl_url) {
        log_write("%s() : use_only_default_crl_url is ON, skipping CDPs in certificate", func);
    } else {
        log_debug("%s() : extracting crl distribution points", func);
        kvt_ptr<CRL_DIST_POINTS> points(static_cast<CRL_DIST_POINTS *>(
            X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
        // A certificate without its own distribution points falls back to its issuer's; with
        // neither, the check fails without trying the default URL.
        if (!points) {
            const kvt_ptr<X509> ca(issuer_of(ctx));
            if (!ca) {
                log_error("%s() 1 : no dedicated ca certificate available", func);
                return -1;
            }
            points.reset(static_cast<CRL_DIST_POINTS *>(
                X509_get_ext_d2i(ca.get(), NID_crl_distribution_points, nullptr, nullptr)));
            if (!points) {
                log_error(
                    "%s() 2 : neither the user nor the ca certificate does contain a crl distribution point",
                    func);
                return -1;
            }
        }
        // When no distribution point yields a CRL, the default URL below is tried.
        crl.reset(download_crl_from_list(uris_of(points.get(), func, false), protocols));
        if (!crl) {
            log_error("%s() 3 : downloading the crl failed for all CDPs", func);
        }
    }
    if (!crl) {
        const int nid = X509_get_signature_nid(cert);
        // A GOST 2012 signature, 256 or 512, selects the separate 2012 default URL.
        const bool is2012 = nid == NID_id_tc26_signwithdigest_gost3410_2012_256 ||
                            nid == NID_id_tc26_signwithdigest_gost3410_2012_512;
        log_write(is2012 ? "%s(): signature type is 2012" : "%s(): signature type is NOT 2012", func);
        log_write("%s(): signature nid is %d", func, nid);
        const std::optional<std::string> &url =
            is2012 ? settings.default_crl_url_2012 : settings.default_crl_url;
        if (!url || url->empty()) {
            log_error("%s() 3.2 : default URL not specified", func);
            return -1;
        }
        log_write("%s() : trying to download CRL from default URL: '%s'", func, loggable_text(*url).c_str());
        crl.reset(download_crl(*url));
        if (!crl) {
            log_error("%s() 3.1 : downloading the crl failed for default URL: '%s'", func,
                      loggable_text(*url).c_str());
            return -1;
        }
    }

    char crl_issuer[1024];
    char cert_issuer[1024];
    log_write("%s() : checking crl issuer name", func);
    // The CRL must be issued under the same name as the certificate's issuer before its signature
    // is checked.
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0) {
        x509_name_to_string(crl_issuer, X509_CRL_get_issuer(crl.get()));
        x509_name_to_string(cert_issuer, X509_get_issuer_name(cert));
        log_error("%s() : crl issuer and certificate issuer not match ('%s' and '%s')", func,
                  loggable_text(crl_issuer).c_str(), loggable_text(cert_issuer).c_str());
        return -1;
    }
    log_debug("%s() : verifying crl", func);
    // A null time makes verify_crl check the CRL against the current clock.
    const int valid = verify_crl(crl.get(), ctx, nullptr);
    if (valid < 0) {
        log_error("%s() : verify_crl() failed", func);
        return -1;
    }
    // An invalid base CRL returns 0, the same value as a revoked certificate.
    if (valid == 0) {
        log_debug("%s() end, return code %d", func, 0);
        return 0;
    }
    const bool in_base = lists(crl.get(), cert);

    log_debug("%s() : extracting Delta crl distribution points", func);
    const kvt_ptr<CRL_DIST_POINTS> delta_points(
        static_cast<CRL_DIST_POINTS *>(X509_CRL_get_ext_d2i(crl.get(), NID_freshest_crl, nullptr, nullptr)));
    kvt_ptr<X509_CRL> delta;
    // Without a freshest-CRL extension the base CRL alone decides.
    if (!delta_points) {
        log_debug("%s() : can't found delta crl distribution point", func);
    } else {
        delta.reset(download_crl_from_list(uris_of(delta_points.get(), func, true), protocols));
        if (!delta) {
            log_error("%s() : downloading the delta crl failed for all distribution points", func);
            return -1;
        }
        log_write("%s() : checking delta crl issuer name", func);
        if (X509_NAME_cmp(X509_CRL_get_issuer(delta.get()), X509_get_issuer_name(cert)) != 0) {
            x509_name_to_string(crl_issuer, X509_CRL_get_issuer(delta.get()));
            x509_name_to_string(cert_issuer, X509_get_issuer_name(cert));
            log_error("%s() : delta crl issuer and certificate issuer not match ('%s' and '%s')", func,
                      loggable_text(crl_issuer).c_str(), loggable_text(cert_issuer).c_str());
            return -1;
        }
        log_debug("%s() : verifying delta crl", func);
        if (verify_crl(delta.get(), ctx, nullptr) < 0) {
            log_error("%s() : verify_crl(delta_crl) failed: '%s'", func,
                      ERR_reason_error_string(ERR_peek_error()) != nullptr
                          ? ERR_reason_error_string(ERR_peek_error())
                          : "");
            return -1;
        }
    }
    // Either list is enough: a serial absent from the base but listed in the delta gives 0.
    const int result = in_base || (delta && lists(delta.get(), cert)) ? 0 : 1;
    // On 0 or -1 the kvt_ptrs free both CRLs; without a delta, delta.release() yields null.
    if (result == 1) {
        if (crl_out != nullptr) {
            *crl_out = crl.release();
        }
        if (delta_out != nullptr) {
            *delta_out = delta.release();
        }
    }
    log_debug("%s() end, return code %d", func, result);
    return result;
}

// Reads the settings from the configuration on every call.
int check_for_revocation(X509 *cert, X509_STORE_CTX *ctx, const std::vector<std::string> &protocols,
                         X509_CRL **crl, X509_CRL **delta_crl)
{
    return check_for_revocation(cert, ctx, protocols, crl, delta_crl, crl_settings_from_config());
}

// Returns 1 only when at least one given CRL names the certificate's issuer, every such CRL
// verifies at when, and none lists the certificate; every failure returns 0. CRLs of other issuers
// are ignored.
int check_revoked_crl(X509 *cert, STACK_OF(X509_CRL) * crls, X509_STORE *store, const ASN1_TIME *when)
{
    static const char *const func = "check_revoked_crl";
    if (cert == nullptr || crls == nullptr) {
        log_error("%s() 1 : bad_args", func);
        return 0;
    }
    std::vector<X509_CRL *> relevant;
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        X509_CRL *crl = sk_X509_CRL_value(crls, i);
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) == 0) {
            relevant.push_back(crl);
        }
    }
    if (relevant.empty()) {
        log_error("%s() 2 : no relevant CRL found", func);
        return 0;
    }
    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    // The context holds the certificate but no chain is built, so verify_crl finds the CRL issuer
    // through the store's issuer lookup.
    if (!ctx || store == nullptr || X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1) {
        log_error("%s() 3 : X509_STORE_CTX_init() failed", func);
        return 0;
    }
    // Stops at the first CRL that fails verification or lists the certificate.
    for (X509_CRL *crl : relevant) {
        if (verify_crl(crl, ctx.get(), when) != 1) {
            log_error("%s() 4 : verify_crl() failed", func);
            return 0;
        }
        if (lists(crl, cert)) {
            log_error("%s() 5 : certificate found in CRL, certificate is invalid", func);
            return 0;
        }
    }
    return 1;
}

// Returns 1 when all requested checks pass, 0 when the certificate is invalid, expired or revoked,
// and -1 on errors. Asking for neither check reduces it to a validity check against the current
// time.
int verify_certificate_store(X509_STORE *store, X509 *cert, int check_crl, int check_chain,
                             const std::vector<std::string> &protocols)
{
    static const char *const func = "verify_certificate_store";
    if (check_crl == 0 && check_chain == 0) {
        log_debug("Neither CA nor CRL check requested. Certificate time-validity will be only checked");
        // X509_cmp_current_time returns 0 for an unparsable time and a positive value for one
        // still in the future.
        const int before = X509_cmp_current_time(X509_get0_notBefore(cert));
        if (before == 0) {
            log_error("%s() 1 : there is error in 'notBefore' field", func);
            return -1;
        }
        if (before > 0) {
            log_error("%s() 2 : certificate is not valid yet", func);
            return 0;
        }
        const int after = X509_cmp_current_time(X509_get0_notAfter(cert));
        if (after == 0) {
            log_error("%s() 3 : there is error in 'notAfter' field", func);
            return -1;
        }
        if (after < 0) {
            log_error("%s() 4 : certificate expired", func);
            return 0;
        }
        return 1;
    }

    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1) {
        log_error("%s() : X509_STORE_CTX_new() failed: %s", func,
                  ERR_reason_error_string(ERR_peek_last_error()));
        return -1;
    }
    int result = 1;
    if (check_chain != 0) {
        // After a successful build the context holds the chain, so the revocation check below
        // takes the issuer from its second element; with check_chain zero it falls back to the
        // store's issuer lookup.
        if (X509_verify_cert(ctx.get()) != 1) {
            log_error("%s() : certificate is invalid: %s", func,
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
            return 0;
        }
        log_write("%s() : certificate signature is valid", func);
    }
    if (check_crl != 0) {
        // 0, revoked or an invalid base CRL, is returned as is; only a negative result is reported
        // as a failure.
        result = check_for_revocation(cert, ctx.get(), protocols, nullptr, nullptr);
        if (result < 0) {
            const unsigned long err = ERR_peek_last_error();
            log_error("%s() : check_for_revocation() failed: %s", func,
                      err != 0 && ERR_reason_error_string(err) != nullptr ? ERR_reason_error_string(err)
                                                                          : "no valid CRL");
            return -1;
        }
        log_write(result > 0 ? "%s() : certificate has not been revoked"
                             : "%s() : certificate has been revoked",
                  func);
    }
    return result;
}
