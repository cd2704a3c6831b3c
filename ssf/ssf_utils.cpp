// Toolkit utilities: SAP strings and ids, ASN.1 times, Base64, recoding, certificate name texts.
#include "ssf_utils.h"

#include "base/kvt_ptr.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"
#include "engines/mscryptoapi/mscryptoapi.h"
#include "kvt_objects.h"
#include "ssf_init.h"
#include "trace_log.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include <iconv.h>

namespace
{

// Used by is_str_hex to test one byte; upper and lower hex letters and the blank all pass, so the
// spaced SHA1 ID text of sha1id_of_der is accepted as it stands.
bool is_hex_or_blank(unsigned char c)
{
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ---- times ----

int64_t asn1_time_seconds(const ASN1_TIME *t, int type, const char *func)
{
    // Every failure returns 0 after an ERROR record naming func, the public wrapper that called
    // it.
    if (t == nullptr) {
        // ASN1_TIME_to_tm would take a NULL time as "now".
        log_error("%s() : time is NULL", func);
        return 0;
    }
    // Zeroed so that fields ASN1_TIME_to_tm leaves alone hold no stack garbage when timegm reads
    // the struct.
    struct tm tm_utc;
    memset(&tm_utc, 0, sizeof tm_utc);
    // ASN1_TIME_to_tm accepts "Z" or a +hhmm/-hhmm offset (and applies it) and nothing else
    // after the seconds but a GeneralizedTime fraction; it checks every field's range.
    if ((type != 0 && ASN1_STRING_type(t) != type) || ASN1_TIME_to_tm(t, &tm_utc) != 1) {
        // The raw bytes of the string are logged through loggable_text, since a malformed time may
        // hold control characters.
        log_error(
            "%s() : malformed time '%s'", func,
            loggable_text(ASN1_STRING_get0_data(t), static_cast<size_t>(ASN1_STRING_length(t))).c_str());
        // Clears the library's error queue so the failed parse does not show up in later error
        // checks by other callers.
        ERR_clear_error();
        return 0;
    }
    // The offset is already applied, so the struct is UTC and timegm reads it as such; UTCTime
    // "200101000000Z" gives 1577836800.
    return static_cast<int64_t>(timegm(&tm_utc));
}

// ---- Base64 ----

// The Base64 alphabet, padding and the white space of line breaks; EVP_DecodeUpdate would take
// "-" as the end of the data and ignore what follows.
bool is_base64_text_char(unsigned char c)
{
    // Checked over the whole input before decoding, so any other character, "-" included, fails
    // the decode instead of silently ending it.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

SsfResult base64_encode_buffer(const unsigned char *in, size_t in_len, unsigned char **out, int32_t *out_len,
                               bool no_newline)
{
    // Each started group of three bytes gives four characters: 100 bytes make 34 groups, 136
    // characters, 3 lines, so 139 with line breaks.
    const size_t chars = (in_len + 2) / 3 * 4;
    const size_t lines = (chars + 63) / 64;
    const size_t total = chars + (no_newline ? 0 : lines);
    // Keeps the allocation of total + 1 and the final pos within a 32-bit length, since *out_len
    // is an int32_t.
    if (total > static_cast<size_t>(INT32_MAX) - 1) {
        log_error("%s() : OPENSSL_malloc( %zu ) failed", "base64_enc_dec", total + 1);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // One byte more than total for the closing NUL.
    auto *buf = static_cast<unsigned char *>(OPENSSL_malloc(total + 1));
    if (buf == nullptr) {
        log_error("%s() : OPENSSL_malloc( %zu ) failed", "base64_enc_dec", total + 1);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // 48 input bytes make one line of 64 characters; a multiple of 3 per call keeps the pieces
    // joinable.
    const size_t piece = no_newline ? 48 * 1024 : 48;
    size_t pos = 0;
    // With in_len 0 the loop never runs, so the result is just "\0" with length 0 and no line
    // break.
    for (size_t done = 0; done < in_len; done += piece) {
        const size_t n = in_len - done < piece ? in_len - done : piece;
        // EVP_EncodeBlock returns the characters it wrote, padding included, and writes a NUL
        // after them; the next piece or the '\n' overwrites it. For 100 bytes in lines the pieces
        // are 48, 48 and 4 bytes: 64 + 64 + 8 characters.
        pos += static_cast<size_t>(EVP_EncodeBlock(buf + pos, in + done, static_cast<int>(n)));
        if (!no_newline) {
            buf[pos++] = '\n';
        }
    }
    // Not counted in *out_len.
    buf[pos] = '\0';
    *out = buf;
    *out_len = static_cast<int32_t>(pos);
    return 0;
}

SsfResult base64_decode_buffer(const unsigned char *in, size_t in_len, unsigned char **out, int32_t *out_len)
{
    // Validates every byte first; "=" and white space pass here, and their placement is left to
    // EVP_DecodeUpdate.
    for (size_t i = 0; i < in_len; ++i) {
        if (!is_base64_text_char(in[i])) {
            log_error("%s() : character '%s' at offset %zu is not Base64", "base64_enc_dec",
                      loggable_text(in + i, 1).c_str(), i);
            return SSF_API_DECODE_FAILED;
        }
    }
    // kvt_ptr frees the context on every return below.
    const kvt_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
    if (!ctx) {
        return SSF_RESULT_FAILED;
    }
    // Four characters give at most three bytes; white space gives none.
    const size_t capacity = in_len / 4 * 3 + 3;
    auto *buf = static_cast<unsigned char *>(OPENSSL_malloc(capacity + 1));
    if (buf == nullptr) {
        log_error("%s() : OPENSSL_malloc( %zu ) failed", "base64_enc_dec", capacity + 1);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // The context must be initialised before EVP_DecodeUpdate.
    EVP_DecodeInit(ctx.get());
    int n_update = 0;
    int n_final = 0;
    // The input length came in as a 32-bit length, so it fits an int.
    if (EVP_DecodeUpdate(ctx.get(), buf, &n_update, in, static_cast<int>(in_len)) < 0 ||
        EVP_DecodeFinal(ctx.get(), buf + n_update, &n_final) < 0 || n_update + n_final == 0) {
        // Zeroes the partial output before freeing it.
        OPENSSL_clear_free(buf, capacity + 1);
        ERR_clear_error();
        log_error("%s() : malformed Base64 input or nothing to decode", "base64_enc_dec");
        return SSF_API_DECODE_FAILED;
    }
    const size_t total = static_cast<size_t>(n_update) + static_cast<size_t>(n_final);
    // The NUL goes after the decoded bytes and is not counted; total never exceeds capacity, so it
    // lands within the extra byte at most.
    buf[total] = '\0';
    *out = buf;
    *out_len = static_cast<int32_t>(total);
    return 0;
}

// ---- recoding ----

// recode_text converts in into result; returns 0 or one of recode_string's negative codes.
int recode_text(const char *from_enc, const char *to_enc, const char *in, size_t in_len,
                std::vector<char> &result)
{
    // iconv_open takes the target encoding first.
    iconv_t cd = iconv_open(to_enc, from_enc);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        const int err = errno;
        fprintf(stderr, "iconv_open ERROR: %s\n", strerror(err));
        return -4;
    }
    int rc = 0;
    try {
        // Starts at twice the input plus 16 bytes; each E2BIG below doubles it.
        result.assign(in_len * 2 + 16, '\0');
        // iconv does not write through its input pointer; the cast only meets its prototype.
        char *in_p = const_cast<char *>(in);
        size_t in_left = in_len;
        size_t used = 0;
        bool flushing = false;
        for (;;) {
            // Output pointers are rebuilt from used on each pass because resize may move the
            // vector's storage.
            char *out_p = result.data() + used;
            size_t out_left = result.size() - used;
            // The flushing call, with NULL input, writes any closing shift sequence and resets the
            // conversion state.
            const size_t r = flushing ? iconv(cd, nullptr, nullptr, &out_p, &out_left)
                                      : iconv(cd, &in_p, &in_left, &out_p, &out_left);
            // errno is captured at once, before fprintf or strerror can change it.
            const int err = errno;
            // used is updated even on failure, so output converted before an E2BIG is kept across
            // the resize.
            used = static_cast<size_t>(out_p - result.data());
            // E2BIG only means the output is full; iconv has already advanced in_p and in_left
            // past what it converted, so the loop continues with the rest.
            if (r == static_cast<size_t>(-1)) {
                if (err != E2BIG) {
                    fprintf(stderr, "iconv ERROR: %s\n", strerror(err));
                    rc = -5;
                    break;
                }
                // Stops doubling before the buffer size passes INT_MAX, so the result can be
                // returned as an int.
                if (result.size() > static_cast<size_t>(INT_MAX) / 2) {
                    rc = -2;
                    break;
                }
                result.resize(result.size() * 2);
                continue;
            }
            // The first success consumes all input; one more pass flushes, and the second success
            // ends the loop.
            if (!flushing) {
                flushing = true; // the closing shift sequence of a stateful encoding
                continue;
            }
            break;
        }
        // Trims the vector to the bytes actually produced.
        result.resize(used);
        if (rc == 0 && used > static_cast<size_t>(INT_MAX)) {
            rc = -2;
        }
    } catch (const std::bad_alloc &) {
        rc = -2;
    }
    // The descriptor is closed on every path; a close failure becomes -6 only when nothing else
    // failed first.
    if (iconv_close(cd) != 0) {
        const int err = errno;
        fprintf(stderr, "iconv_close ERROR: %s\n", strerror(err));
        if (rc == 0) {
            rc = -6;
        }
    }
    return rc;
}

// The copy includes the terminating NUL and comes from OPENSSL_malloc, so callers free it with
// OPENSSL_free; NULL when allocation fails.
char *copy_to_openssl(const std::string &text)
{
    auto *copy = static_cast<char *>(OPENSSL_malloc(text.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

// Case-insensitive for both spellings; any other name goes through iconv.
bool is_utf8_name(const char *enc)
{
    return strcasecmp(enc, "UTF-8") == 0 || strcasecmp(enc, "UTF8") == 0;
}

// ---- SHA1 IDs ----

/* SHA-1 of der by the provider layer; false on failure. */
bool provider_sha1(const unsigned char *der, size_t len, unsigned char digest[20])
{
    capi::ProvOwner prov;
    // CRYPT_VERIFYCONTEXT asks for no key container; only hashing is needed here.
    if (!CryptAcquireContextA(&prov.prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    capi::HashOwner hash;
    // size goes in as the room in digest and comes back as the bytes written, which must be 20.
    DWORD size = 20;
    return CryptCreateHash(prov.prov, CALG_SHA1, 0, 0, &hash.hash) &&
           CryptHashData(hash.hash, der, static_cast<DWORD>(len), 0) &&
           CryptGetHashParam(hash.hash, HP_HASHVAL, digest, &size, 0) && size == 20;
}

/* The SHA1 ID text of a DER certificate, or "" on failure. */
std::string sha1id_of_der(const unsigned char *der, size_t len)
{
    unsigned char digest[20];
    bool ok;
    // The configuration picks the provider or the library for SHA-1; both give the same digest.
    if (ssf_config()->use_csp_crypto) {
        ok = provider_sha1(der, len, digest);
    } else {
        unsigned int n = 0;
        ok = EVP_Digest(der, len, digest, &n, EVP_sha1(), nullptr) == 1 && n == 20;
    }
    if (!ok) {
        return "";
    }
    std::string text;
    char hex[4];
    for (size_t i = 0; i < 20; i++) {
        // The first pair has no leading blank, so 20 pairs make 59 characters.
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", digest[i]);
        text += hex;
    }
    return text;
}

std::string sha1id_of(X509 *cert)
{
    unsigned char *der = nullptr;
    // With der NULL, i2d_X509 allocates the encoding itself; a NULL cert or a failed encoding
    // yields the empty text.
    const int len = cert != nullptr ? i2d_X509(cert, &der) : -1;
    if (len <= 0) {
        return "";
    }
    // Frees the allocated DER when this function returns.
    const kvt_mem_ptr<unsigned char> owner(der);
    return sha1id_of_der(der, static_cast<size_t>(len));
}

// Returns 0 on a match and 1 otherwise, including an empty SHA1 text or a NULL id.
int compare_sha1id_text(const char *func, const std::string &sha1, const char *id)
{
    if (sha1.empty() || id == nullptr) {
        return 1;
    }
    std::string compact;
    // Strips the blanks to get the 40-digit form; both comparisons below are exact and
    // case-sensitive.
    for (const char c : sha1) {
        if (c != ' ') {
            compact.push_back(c);
        }
    }
    log_write("%s() : sha1 = '%s'", func, sha1.c_str());
    log_debug("%s() : sha1 = '%s', rcp_id = '%s'", func, sha1.c_str(), loggable_text(id).c_str());
    log_debug("%s() : sha1_2 = '%s', rcp_id = '%s'", func, compact.c_str(), loggable_text(id).c_str());
    return sha1 == id || compact == id ? 0 : 1;
}

} // namespace

extern "C" {

// ---- SAP strings and ids ----

char *get_sz_string_from_sap_string(const char *str, int32_t length)
{
    // The log record prints the NULL pointer as 0.
    if (str == nullptr) {
        log_error("%s() 1 : Error: str = %#X", __func__, 0u);
        return nullptr;
    }
    if (length < 0) {
        log_error("%s() 2 : negative length %d", __func__, length);
        return nullptr;
    }
    // Length 0 allocates one byte and yields "".
    const size_t n = static_cast<size_t>(length);
    auto *copy = static_cast<char *>(OPENSSL_malloc(n + 1));
    if (copy == nullptr) {
        log_error("%s() 2 : OPENSSL_malloc( %zu ) failed", __func__, n + 1);
        log_crypto_errors();
        return nullptr;
    }
    memcpy(copy, str, n);
    copy[n] = '\0';
    return copy;
}

int is_str_hex(const char *text, int32_t length)
{
    // Rejects NULL text and negative lengths before reading any byte.
    if (text == nullptr || length < 0) {
        return 0;
    }
    const size_t n = static_cast<size_t>(length);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n; ++i) {
        if (!is_hex_or_blank(bytes[i])) {
            log_write("%s() 0: bad symbol '%s' found in '%s'", __func__, loggable_text(bytes + i, 1).c_str(),
                      loggable_text(bytes, n).c_str());
            return 0;
        }
    }
    return 1;
}

int check_sig_rcp_id(const char *id, int32_t length)
{
    if (length < 0) {
        log_error("%s() : negative id length %d", __func__, length);
        return -1;
    }
    // Tested before the NULL check, so a NULL id with length 0 also counts as valid.
    if (length == 0) {
        return 1;
    }
    if (id == nullptr) {
        log_error("%s() : id is NULL, length %d", __func__, length);
        return -1;
    }
    // A hex id passes at once; a non-hex id has left is_str_hex's log line and is then checked for
    // control characters only.
    if (is_str_hex(id, length) == 1) {
        log_write("%s() : SHA1 ID is good", __func__);
        return 1;
    }
    const size_t n = static_cast<size_t>(length);
    const auto *bytes = reinterpret_cast<const unsigned char *>(id);
    for (size_t i = 0; i < n; ++i) {
        // Read unsigned, so bytes above 127 of UTF-8 or code-page names are not mistaken for
        // control characters.
        if (bytes[i] <= 31) {
            log_error("%s() 1: bad symbol '%s' found in '%s'", __func__, loggable_text(bytes + i, 1).c_str(),
                      loggable_text(bytes, n).c_str());
            return -1;
        }
    }
    return 1;
}

// ---- SHA1 IDs ----
char *calc_sha1id(X509 *cert)
{
    // An empty text means the certificate could not be encoded or hashed.
    const std::string sha1 = sha1id_of(cert);
    if (sha1.empty()) {
        log_error("%s() : SHA-1 of the certificate failed", "calc_sha1id");
        return nullptr;
    }
    log_debug("%s() : sha1 = '%s'", "calc_sha1id", sha1.c_str());
    return OPENSSL_strdup(sha1.c_str());
}

char *calc_sha1id_der(const unsigned char *der, size_t der_len)
{
    // A NULL or empty encoding goes straight to the failure record without hashing.
    const std::string sha1 = der != nullptr && der_len > 0 ? sha1id_of_der(der, der_len) : std::string();
    if (sha1.empty()) {
        log_error("%s() : SHA-1 of the certificate failed", "calc_sha1id");
        return nullptr;
    }
    log_debug("%s() : sha1 = '%s'", "calc_sha1id", sha1.c_str());
    return OPENSSL_strdup(sha1.c_str());
}

int compare_sha1id_and_rcpid(X509 *cert, const char *id)
{
    return compare_sha1id_text("compare_sha1id_and_rcpid", sha1id_of(cert), id);
}

int compare_sha1id_and_rcpid_der(const unsigned char *der, size_t der_len, const char *id)
{
    static const char *const func = "compare_sha1id_and_rcpid_win";
    const unsigned char *p = der;
    // Limiting der_len to 0x7fffffff keeps the cast to long exact; decoding only proves the bytes
    // are a certificate.
    const kvt_ptr<X509> cert(der != nullptr && der_len <= 0x7fffffff
                                 ? d2i_X509(nullptr, &p, static_cast<long>(der_len))
                                 : nullptr);
    if (!cert) {
        log_error("%s() 1 : d2i_X509() failed", func);
        log_crypto_errors();
        return -1;
    }
    // The ID is hashed over all der_len bytes as given, not over a re-encoding of cert.
    return compare_sha1id_text(func, sha1id_of_der(der, der_len), id);
}

// ---- times ----

int64_t get_utc_offset(void)
{
    const time_t now = time(nullptr);
    struct tm local;
    // tzset reads the zone settings before localtime_r; a failed conversion gives an offset of 0.
    tzset();
    if (localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    return static_cast<int64_t>(local.tm_gmtoff);
}

int64_t utctime_to_time_t(const ASN1_UTCTIME *t)
{
    return asn1_time_seconds(t, V_ASN1_UTCTIME, __func__);
}

int64_t generalizedtime_to_time_t(const ASN1_GENERALIZEDTIME *t)
{
    return asn1_time_seconds(t, V_ASN1_GENERALIZEDTIME, __func__);
}

int64_t asn1_time_to_time_t(const ASN1_TIME *t)
{
    return asn1_time_seconds(t, 0, __func__);
}

int64_t gost2001_cutoff_time(void)
{
    // Starts from the current local time, so a failed conversion leaves a zeroed struct before the
    // fields are set.
    const time_t now = time(nullptr);
    struct tm cutoff;
    tzset();
    if (localtime_r(&now, &cutoff) == nullptr) {
        memset(&cutoff, 0, sizeof cutoff);
    }
    cutoff.tm_year = 2020 - 1900;
    cutoff.tm_mon = 0;
    cutoff.tm_mday = 1;
    cutoff.tm_hour = 0;
    cutoff.tm_min = 0;
    cutoff.tm_sec = 0;
    cutoff.tm_isdst = -1; // the zone's own rule for that date, not today's
    // mktime reads the struct as local time; in a zone at UTC+3 all year this gives 1577836800 -
    // 10800 = 1577826000.
    return static_cast<int64_t>(mktime(&cutoff));
}

int is_gost2001_cutoff_passed_at(int64_t t)
{
    // The cut-off second itself counts as passed.
    return t >= gost2001_cutoff_time() ? 1 : 0;
}

int is_gost2001_cutoff_passed(void)
{
    return is_gost2001_cutoff_passed_at(static_cast<int64_t>(time(nullptr)));
}

// ---- Base64 ----

SsfResult base64_enc_dec(const unsigned char *in, int32_t in_len, int encode, unsigned char **out,
                         int32_t *out_len, int no_newline)
{
    // All arguments are checked before anything is allocated; a NULL in is allowed only with
    // length 0.
    if (out == nullptr || out_len == nullptr || in_len < 0 || (in == nullptr && in_len > 0)) {
        return SSF_RESULT_FAILED;
    }
    const size_t n = static_cast<size_t>(in_len);
    if (encode != 0) {
        return base64_encode_buffer(in, n, out, out_len, no_newline != 0);
    }
    return base64_decode_buffer(in, n, out, out_len);
}

SsfResult base64_encode(unsigned char **out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                        int no_newline)
{
    const SsfResult rc = base64_enc_dec(in, in_len, 1, out, out_len, no_newline);
    if (rc != 0) {
        log_error("%s() : base64_enc_dec( 1 ) failed", __func__);
    }
    return rc;
}

SsfResult base64_decode(unsigned char **out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                        int no_newline)
{
    const SsfResult rc = base64_enc_dec(in, in_len, 0, out, out_len, no_newline);
    if (rc != 0) {
        log_error("%s() : base64_enc_dec( 0 ) failed", __func__);
    }
    return rc;
}

// ---- recoding ----

int recode_string(const char *from_enc, const char *to_enc, const char *in, int32_t length, char *out,
                  size_t out_size)
{
    // A zero length is refused with -1 rather than giving an empty result.
    if (from_enc == nullptr || to_enc == nullptr || in == nullptr || length <= 0) {
        return -1;
    }
    std::vector<char> result;
    const int rc = recode_text(from_enc, to_enc, in, static_cast<size_t>(length), result);
    if (rc != 0) {
        return rc;
    }
    // With out NULL only the length is returned, but the full conversion still runs on every call.
    if (out != nullptr) {
        // Nothing is written when the buffer is too small.
        if (out_size < result.size()) {
            return -3;
        }
        if (!result.empty()) {
            memcpy(out, result.data(), result.size());
        }
    }
    return static_cast<int>(result.size());
}

// ---- certificate names ----

char *zelq_x509_get_name_from_X509(X509 *x509, const char *server_encoding)
{
    if (x509 == nullptr) {
        log_error("%s() 1 : x509 is NULL", __func__);
        return nullptr;
    }
    const char *const enc = server_encoding != nullptr ? server_encoding : "UTF-8";
    // A memory BIO collects the printed name; kvt_ptr frees it on every return.
    const kvt_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // Reverse order, ", " and " + " separators, short names, values as UTF-8 without escapes.
    const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | ASN1_STRFLGS_UTF8_CONVERT;
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(x509), 0, flags) < 0) {
        log_error("%s() 2 : X509_NAME_print_ex() failed", __func__);
        log_crypto_errors();
        return nullptr;
    }
    char *data = nullptr;
    // The memory BIO's data is not NUL-terminated; its length comes from the return value.
    const long len = BIO_get_mem_data(bio.get(), &data);
    // Built with the explicit length, so a NUL inside the name is kept and caught below.
    const std::string text(data != nullptr && len > 0 ? data : "", len > 0 ? static_cast<size_t>(len) : 0);
    // A NUL would cut the returned C text short, so such names are refused.
    if (text.find('\0') != std::string::npos) {
        log_error("%s() 3 : subject name holds a NUL character: '%s'", __func__,
                  loggable_text(text.data(), text.size()).c_str());
        return nullptr;
    }
    std::vector<char> recoded;
    // Empty names and UTF-8 targets need no conversion and are copied as they are.
    if (text.empty() || is_utf8_name(enc)) {
        return copy_to_openssl(text);
    }
    // The 32-bit size check, a failed recode or an empty result all fall back to the UTF-8 text.
    if (text.size() > static_cast<size_t>(INT32_MAX) ||
        recode_text("UTF-8", enc, text.data(), text.size(), recoded) != 0 || recoded.empty()) {
        log_error("%s() : failed to recode '%s' from 'UTF-8' to '%s'", __func__,
                  loggable_text(text.data(), text.size()).c_str(), loggable_text(enc, strlen(enc)).c_str());
        return copy_to_openssl(text);
    }
    return copy_to_openssl(std::string(recoded.data(), recoded.size()));
}

// ---- digests ----

const EVP_MD *get_md_gost94(void)
{
    return ssf_config()->use_csp_crypto ? mscryptoapi_md_gost94() : EVP_get_digestbynid(KVT_NID_MD_GOST94);
}

const EVP_MD *get_md_gost2012_256(void)
{
    return ssf_config()->use_csp_crypto ? mscryptoapi_md_gost12_256()
                                        : EVP_get_digestbynid(KVT_NID_MD_GOST12_256);
}

const EVP_MD *get_md_gost2012_512(void)
{
    return ssf_config()->use_csp_crypto ? mscryptoapi_md_gost12_512()
                                        : EVP_get_digestbynid(KVT_NID_MD_GOST12_512);
}

const EVP_MD *get_md_sha1(void)
{
    return ssf_config()->use_csp_crypto ? mscryptoapi_md_sha1() : EVP_sha1();
}

const EVP_MD *ssf_md_for_key(EVP_PKEY *key)
{
    if (key == nullptr) {
        return nullptr;
    }
    // Only the base key type decides; any type not listed below, RSA included, gets SHA-1.
    const int type = EVP_PKEY_base_id(key);
    if (type == KVT_NID_GOST2001) {
        return get_md_gost94();
    }
    if (type == KVT_NID_GOST2012_256) {
        return get_md_gost2012_256();
    }
    if (type == KVT_NID_GOST2012_512) {
        return get_md_gost2012_512();
    }
    return get_md_sha1();
}

// ---- byte order ----

int reverse_copy_bytes(unsigned char *dst, const unsigned char *src, int length)
{
    if (length <= 0 || dst == nullptr || src == nullptr) {
        return 0;
    }
    const size_t n = static_cast<size_t>(length);
    // In place, the ends are swapped towards the middle; for a length of 1 the loop does not run.
    if (dst == src) {
        for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
            const unsigned char tmp = dst[i];
            dst[i] = dst[j];
            dst[j] = tmp;
        }
        return length;
    }
    // Separate buffers are copied last byte first: src {1, 2, 3} becomes dst {3, 2, 1}.
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[n - 1 - i];
    }
    return length;
}

} // extern "C"

std::string local_asctime(int64_t t)
{
    const auto tt = static_cast<time_t>(t);
    struct tm tm_local {
    };
    // asctime_r needs at least 26 bytes; 64 leaves room.
    char buf[64] = {0};
    if (localtime_r(&tt, &tm_local) == nullptr || asctime_r(&tm_local, buf) == nullptr) {
        return std::string();
    }
    return buf;
}

int64_t ssf_time_or_now(const ASN1_GENERALIZEDTIME *when)
{
    // A NULL time gives the current time; a malformed one gives 0 through
    // generalizedtime_to_time_t, with its ERROR record.
    return when != nullptr ? generalizedtime_to_time_t(when) : static_cast<int64_t>(std::time(nullptr));
}
