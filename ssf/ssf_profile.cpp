/*
 * Security profiles: the certificate and private key a signer or recipient record names, from a
 * PKCS#12 file (RFC 7292), a PEM certificate and key, or a PKCS#11 token; the password the key
 * opens with; the SHA1 ID by which records name certificates; and the key usage period of
 * signing keys (RFC 5280, 4.2.1.4 of RFC 3280: PrivateKeyUsagePeriod).
 */
#include "ssf_profile.h"

#include "csp_store.h"
#include "ssf_app.h"
#include "ssf_keys.h"
#include "ssf_utils.h"

#include "ssf_init.h"
#include "ssf_token.h"
#include "trace_log.h"

#include "kvt_p12_kiss.h"
#include "kvt_pkey_load.h"
#include "base/kvt_file.h"
#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"

#include <p11-kit/pkcs11.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

/*
 * The largest profile files read: far above any real certificate, PEM key or PKCS#12 file (a
 * PKCS#12 file may carry a chain), small enough that a wrong file cannot exhaust memory.
 */
constexpr size_t max_cert_file = size_t{1} << 20;
constexpr size_t max_key_file = size_t{1} << 20;
constexpr size_t max_p12_file = size_t{16} << 20;

/*
 * A profile file read whole through the bounded reader, so that a FIFO, a device, a directory or
 * an oversized file is refused before anything blocks on it, with a read-only memory BIO over the
 * bytes. The bytes are held as a secret (key files and PKCS#12 files hold keys) and outlive the BIO.
 */
struct profile_file {
    // Declared before bio, so it is destroyed after it: members are destroyed in reverse order,
    // and the memory BIO reads these bytes in place.
    kvt_secret bytes;
    kvt_ptr<BIO> bio;

    // Returns false for a null path or a file the bounded reader refuses. On success, bio is a
    // read-only view of bytes, and every read on it sees exactly the file's contents.
    bool read(const char *path, size_t max_size)
    {
        if (path == nullptr || !kvt_file_read(path, max_size, bytes)) {
            return false;
        }
        // The callers' limits (at most 16 MiB) keep the size within the int that BIO_new_mem_buf
        // takes.
        bio.reset(BIO_new_mem_buf(bytes.c_str(), static_cast<int>(bytes.size())));
        return static_cast<bool>(bio);
    }
};

// Returns the API-level result for the record's role. The detailed reason always goes separately
// into rec->uResult.
SsfResult failure_code(int is_signer)
{
    return is_signer != 0 ? SSF_API_SIGNER_ERRORS : SSF_API_RECIPIENT_ERRORS;
}

/* True when the 14 characters at text are digits that, with "Z", make a valid GeneralizedTime. */
bool valid_profile_timestamp(const char *text)
{
    // The caller has already checked that the profile is longer than 14 characters, so text[0] to
    // text[13] exist.
    for (size_t i = 0; i < 14; i++) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    // The 14 digits plus "Z" form a GeneralizedTime such as YYYYMMDDHHMMSSZ.
    // ASN1_GENERALIZEDTIME_set_string rejects out-of-range fields, so a run of digits with month
    // 13 still fails here.
    const std::string time = std::string(text, 14) + "Z";
    const kvt_ptr<ASN1_STRING> t(ASN1_GENERALIZEDTIME_new());
    return t && ASN1_GENERALIZEDTIME_set_string(t.get(), time.c_str()) == 1;
}

// Compares only strlen(prefix) characters, so "token" against "token=" fails at the terminating
// NUL instead of reading past it.
bool starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

/* The signer's PrivateKeyUsagePeriod, when the certificate has one, must hold now. */
bool key_usage_period_holds(const char *func, X509 *cert, SigRcpSsfInfo *rec)
{
    // X509_get_ext_d2i leaves critical at -1 only when the extension is absent. With a null
    // result, any other value means the extension occurs more than once or could not be decoded.
    int critical = -1;
    PKEY_USAGE_PERIOD *period = static_cast<PKEY_USAGE_PERIOD *>(
        X509_get_ext_d2i(cert, NID_private_key_usage_period, &critical, nullptr));
    // Without the extension, no usage period applies and the signer passes. A duplicated or
    // undecodable extension is refused as an unknown signer.
    if (period == nullptr) {
        if (critical == -1) {
            return true; /* no such extension */
        }
        log_error("%s() : X509_get_ext_d2i( NID_private_key_usage_period ) failed", func);
        log_crypto_errors();
        rec->uResult = SSF_RC_UNKNOWN_SIGNER;
        return false;
    }
    bool holds = true;
    // X509_cmp_time against a null time compares with the current time: greater than zero means
    // notBefore is still in the future, less than zero means notAfter has passed. Either bound may
    // be missing, and only the first failing bound is logged.
    if (period->notBefore != nullptr && X509_cmp_time(period->notBefore, nullptr) > 0) {
        log_error("%s() : PrivateKeyUsagePeriod is not begin yet", func);
        holds = false;
    } else if (period->notAfter != nullptr && X509_cmp_time(period->notAfter, nullptr) < 0) {
        log_error("%s() : PrivateKeyUsagePeriod is expired", func);
        holds = false;
    }
    // The decoded period is freed before either outcome is reported, so no path leaks it.
    PKEY_USAGE_PERIOD_free(period);
    if (!holds) {
        rec->uResult = SSF_RC_UNKNOWN_SIGNER;
    }
    return holds;
}

} // namespace

/* ---- The loader ------------------------------------------------------------------------------- */

extern "C" SsfResult ssf_load_cert_and_key(SigRcpSsfInfo *rec, X509 **cert, EVP_PKEY **key, int is_signer,
                                           char **password_out, STACK_OF(X509) * *chain_out)
{
    static const char *const func = "ssf_load_cert_and_key";
    // With a null record or output pointer there is nowhere to report a result, so the function
    // returns without touching any output.
    if (rec == nullptr || cert == nullptr || key == nullptr) {
        log_error("%s() : signer = %p, cert = %p, key = %p", func, static_cast<void *>(rec),
                  static_cast<void *>(cert), static_cast<void *>(key));
        return failure_code(is_signer);
    }
    *cert = nullptr;
    *key = nullptr;
    if (password_out != nullptr) {
        *password_out = nullptr;
    }
    if (chain_out != nullptr) {
        *chain_out = nullptr;
    }
    const SsfResult fail = failure_code(is_signer);

    // The profile arrives as a counted string. A null pointer or a length of zero or less means no
    // profile was named.
    if (rec->strSigRcpProfile == nullptr || rec->strSigRcpProfileL <= 0) {
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        log_error("%s() 1 : Error: signer->strSigRcpProfile = %#X, signer->strSigRcpProfileL = %d", func,
                  rec->strSigRcpProfile == nullptr ? 0u : 1u, rec->strSigRcpProfileL);
        return fail;
    }
    // The counted string is copied into a NUL-terminated one, which kvt_mem_ptr frees on every
    // return.
    const kvt_mem_ptr<char> profile(
        get_sz_string_from_sap_string(rec->strSigRcpProfile, rec->strSigRcpProfileL));
    if (!profile) {
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        log_error("%s() 2 : get_sz_string_from_sap_string( '%s', %d ) failed", func, "",
                  rec->strSigRcpProfileL);
        return fail;
    }
    // Holding the shared_ptr keeps this configuration alive for the whole call, even if a new one
    // is installed meanwhile.
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    const char *name = profile.get();
    // With profile timestamps on, the first 14 characters must be a timestamp followed by at least
    // one name character. For example, "<14 digits>pkcs12=/p.p12" leaves name at "pkcs12=/p.p12".
    if (config.use_profile_timestamp) {
        if (std::strlen(name) <= 14) {
            rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
            log_error("%s() 3 : profile '%s' is too short (use_profile_timestamp is 'on')", func,
                      loggable_text(name).c_str());
            // Both timestamp refusals return the signer error code whatever is_signer holds.
            return SSF_API_SIGNER_ERRORS;
        }
        if (!valid_profile_timestamp(name)) {
            rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
            log_error("%s() 4 : profile '%s' contains invalid timestamp (use_profile_timestamp is 'on')",
                      func, loggable_text(name).c_str());
            return SSF_API_SIGNER_ERRORS;
        }
        name += 14;
    }

    // The record's password is used when one is given; otherwise the configured default is used,
    // which may itself be absent.
    kvt_secret password;
    if (rec->strSigRcpPassword != nullptr && rec->strSigRcpPasswordL > 0) {
        password = kvt_secret::take_text(
            get_sz_string_from_sap_string(rec->strSigRcpPassword, rec->strSigRcpPasswordL));
        if (!password.present()) {
            rec->uResult = SSF_RC_INVALID_PASSWORD;
            log_error("%s() 5 : get_sz_string_from_sap_string( length = %d ) failed", func,
                      rec->strSigRcpPasswordL);
            return fail;
        }
    } else {
        log_write("%s() : password not provided, default password will be used", func);
        password = config.default_password;
    }
    // When profile passwords are stored encrypted, whichever password was chosen above is
    // decrypted. An absent password is passed on as absent.
    if (config.use_profile_password_encryption && password.present()) {
        char *plain = DecryptPassword(password.c_str());
        if (plain == nullptr) {
            rec->uResult = SSF_RC_INVALID_PASSWORD;
            log_error("%s() 6 : failed to decrypt password", func);
            return fail;
        }
        // The decrypted text replaces the stored form in the secret, so only the plain password
        // reaches the loaders.
        password = kvt_secret::take_text(plain);
        log_write("%s() : password decrypted successfully", func);
    }

    // The ID names the certificate to use, either by SHA1 ID or by its subject text (see
    // check_cert_and_key).
    const kvt_mem_ptr<char> id(get_sz_string_from_sap_string(rec->strSigRcpId, rec->strSigRcpIdL));
    if (!id) {
        rec->uResult = SSF_RC_UNKNOWN_SIGNER;
        log_error("%s() 7 : get_sz_string_from_sap_string( '%s', %d ) failed", func, "", rec->strSigRcpIdL);
        return fail;
    }
    log_debug("%s() : profile_name = '%s'", func, loggable_text(name).c_str());

    // Loaders receive a null password when none is present, not an empty string.
    const char *const pw = password.present() ? password.c_str() : nullptr;
    X509 *c = nullptr;
    EVP_PKEY *k = nullptr;
    SsfResult rc;
    // The profile prefix picks the source, and each prefix is skipped by its length: "token=" is
    // 6, "certfile=" 9, "pkcs12=" 7. Any other name goes to the store loader. Only the token and
    // store loaders can return a password copy, and only the store loader returns a chain.
    if (starts_with(name, "token=")) {
        rc = ssf_load_cert_and_key_token(name + 6, pw, id.get(), rec, is_signer, &c, &k, password_out);
    } else if (starts_with(name, "certfile=")) {
        rc = ssf_load_cert_and_key_file(name + 9, pw, id.get(), rec, is_signer, &c, &k);
    } else if (starts_with(name, "pkcs12=")) {
        rc = ssf_load_cert_and_key_p12(name + 7, pw, id.get(), rec, is_signer, &c, &k);
    } else {
        rc = ssf_load_cert_and_key_store(name, pw, id.get(), rec, is_signer, &c, &k, password_out, chain_out);
    }
    // A failing loader may still have left a certificate or key behind, so both are freed here. A
    // returned password copy holds the PIN, so it is wiped before being freed.
    if (rc != 0) {
        X509_free(c);
        ssf_pkey_free(k);
        log_error("%s() 9 : ssf_load_cert_and_key_p12( '%s' ) failed", func, loggable_text(name).c_str());
        if (password_out != nullptr && *password_out != nullptr) {
            OPENSSL_cleanse(*password_out, std::strlen(*password_out));
            OPENSSL_free(*password_out);
            *password_out = nullptr;
        }
        return rc;
    }
    // A loader that reports success must deliver both halves. A missing one is treated as an
    // unknown signer.
    if (c == nullptr || k == nullptr) {
        rec->uResult = SSF_RC_UNKNOWN_SIGNER;
        log_error("%s() 10 : ssf_load_cert_and_key_p12() succeeded, but cert = 0x%p, key = 0x%p", func,
                  static_cast<void *>(c), static_cast<void *>(k));
        X509_free(c);
        ssf_pkey_free(k);
        return fail;
    }
    // Only signing keys are bound by PrivateKeyUsagePeriod. Recipients skip this check.
    if (is_signer != 0 && !key_usage_period_holds(func, c, rec)) {
        X509_free(c);
        ssf_pkey_free(k);
        return SSF_API_SIGNER_ERRORS;
    }
    *cert = c;
    *key = k;
    return 0;
}

/* ---- PEM files -------------------------------------------------------------------------------- */

extern "C" X509 *load_cert(const char *file, int format, const char *description)
{
    static const char *const func = "load_cert";
    const char *what = description != nullptr ? description : "certificate";
    profile_file in;
    // A null file name means standard input. BIO_NOCLOSE keeps stdin open when the BIO is freed.
    // This road does not go through the bounded reader.
    if (file == nullptr) {
        in.bio.reset(BIO_new(BIO_s_file()));
        if (!in.bio) {
            log_error("%s() : BIO_new(BIO_s_file()) failed", func);
            log_crypto_errors();
            return nullptr;
        }
        BIO_set_fp(in.bio.get(), stdin, BIO_NOCLOSE);
    } else if (!in.read(file, max_cert_file)) {
        log_error("%s() : Error opening %s '%s'", func, what, loggable_text(file).c_str());
        log_crypto_errors();
        return nullptr;
    }
    X509 *x = nullptr;
    // Format 1 reads DER and format 3 reads PEM. Any other value is refused before anything is
    // read.
    if (format == 1) {
        x = d2i_X509_bio(in.bio.get(), nullptr);
    } else if (format == 3) {
        x = PEM_read_bio_X509(in.bio.get(), nullptr, nullptr, nullptr);
    } else {
        log_error("%s() : bad input format specified for %s", func, what);
        return nullptr;
    }
    if (x == nullptr) {
        log_error("%s() : unable to load certificate", func);
        log_crypto_errors();
    }
    return x;
}

// This is OpenSSL's PEM password callback: userdata is the password. It returns the number of
// bytes copied, 0 for no password, or -1 to abort.
extern "C" int ssf_pem_password_cb(char *buf, int size, int rwflag, void *userdata)
{
    (void)rwflag;
    const char *password = static_cast<const char *>(userdata);
    if (password == nullptr || buf == nullptr || size <= 0) {
        return 0;
    }
    const size_t len = std::strlen(password);
    // A password exactly size bytes long still fits, because the callback writes no terminator.
    if (len > static_cast<size_t>(size)) {
        /* Cutting the password would try another key; refuse instead. */
        log_error("%s() : password longer than %d bytes", "ssf_pem_password_cb", size);
        return -1;
    }
    std::memcpy(buf, password, len);
    return static_cast<int>(len);
}

extern "C" SsfResult ssf_load_cert_and_key_file(const char *file, const char *password, const char *id,
                                                SigRcpSsfInfo *rec, int is_signer, X509 **cert,
                                                EVP_PKEY **key)
{
    static const char *const func = "ssf_load_cert_and_key_file";
    const SsfResult fail = failure_code(is_signer);
    // The certificate and key may sit in one file or two. For "/a.pem,keyfile=/b.key", split is 6,
    // cert_file is "/a.pem" and key_file is "/b.key". Without ",keyfile=", both are read from the
    // same file.
    const std::string text = file != nullptr ? file : "";
    const size_t split = text.find(",keyfile=");
    const std::string cert_file = split == std::string::npos ? text : text.substr(0, split);
    const std::string key_file = split == std::string::npos ? text : text.substr(split + 9);

    // Format 3 means PEM, and a null certificate leaves the record marked unusable.
    kvt_ptr<X509> c(load_cert(cert_file.c_str(), 3, "certificate"));
    if (!c) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 2 : load_cert( file_name = '%s' ) failed", func,
                  loggable_text(cert_file.c_str()).c_str());
        log_crypto_errors();
        return fail;
    }
    kvt_ptr<EVP_PKEY> k;
    {
        // The key file's bytes live only in this scope, so they are released as soon as the key is
        // parsed, before the checks run.
        profile_file in;
        if (in.read(key_file.c_str(), max_key_file)) {
            k.reset(kvt_PEM_read_bio_PrivateKey(in.bio.get(), ssf_pem_password_cb,
                                                const_cast<void *>(static_cast<const void *>(password))));
        }
    }
    // A refused read and a failed parse (including a wrong password) end up here alike.
    if (!k) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 3 : load_key( file_name = '%s' ) failed", func,
                  loggable_text(key_file.c_str()).c_str());
        log_crypto_errors();
        return fail;
    }
    // check_cert_and_key returns a uResult code, not an API code, so it is stored directly in the
    // record.
    const int check = check_cert_and_key(id, c.get(), k.get());
    if (check != 0) {
        rec->uResult = static_cast<uint32_t>(check);
        log_error("%s() 4 : check_cert_and_key() failed", func);
        return fail;
    }
    // On success the record's uResult is set to the valid code, and ownership of both objects
    // passes to the caller.
    rec->uResult = SSF_RC_SIGNATURE_VALID;
    *cert = c.release();
    *key = k.release();
    return 0;
}

/* ---- PKCS#12 files ---------------------------------------------------------------------------- */

namespace
{

/* Reads the PKCS#12 file and checks its certificate and key against id: 0, or fail with uResult set. */
SsfResult read_p12(const char *func, const char *file, const char *password, const char *id,
                   SigRcpSsfInfo *rec, SsfResult fail, X509 **cert, EVP_PKEY **key)
{
    // The steps run in order: read the bounded file, decode the PKCS#12 structure, open it with
    // the password, then check the pair against id. Each step sets its own uResult.
    profile_file in;
    if (!in.read(file, max_p12_file)) {
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        log_error("%s() 1 : BIO_new_file( '%s', 'rb' ) failed", func, loggable_text(file).c_str());
        log_crypto_errors();
        return fail;
    }
    const kvt_ptr<PKCS12> p12(d2i_PKCS12_bio(in.bio.get(), nullptr));
    if (!p12) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 2 : d2i_PKCS12_bio( file_name = '%s' ) failed", func, loggable_text(file).c_str());
        log_crypto_errors();
        return fail;
    }
    EVP_PKEY *k = nullptr;
    X509 *c = nullptr;
    // A parse failure, which covers a wrong password, is reported as an invalid password. The null
    // last argument means any CA chain in the file is not returned.
    if (kvt_PKCS12_parse(p12.get(), password, &k, &c, nullptr) != 1) {
        rec->uResult = SSF_RC_INVALID_PASSWORD;
        log_error("%s() 3 : PKCS12_parse() failed", func);
        log_crypto_errors();
        return fail;
    }
    // Ownership is taken at once, so every return below frees whatever the parse produced.
    kvt_ptr<EVP_PKEY> kp(k);
    kvt_ptr<X509> cp(c);
    // A file that opens but lacks a key or a certificate is still reported as an invalid password.
    if (!kp || !cp) {
        rec->uResult = SSF_RC_INVALID_PASSWORD;
        log_write("%s() 4 : key = 0x%p, cert = 0x%p", func, static_cast<void *>(k), static_cast<void *>(c));
        return fail;
    }
    const int check = check_cert_and_key(id, cp.get(), kp.get());
    if (check != 0) {
        rec->uResult = static_cast<uint32_t>(check);
        log_error("%s() 5 : check_cert_and_key() failed", func);
        return fail;
    }
    rec->uResult = SSF_RC_SIGNATURE_VALID;
    *cert = cp.release();
    *key = kp.release();
    return 0;
}

} // namespace

extern "C" SsfResult ssf_load_cert_and_key_p12(const char *file, const char *password, const char *id,
                                               SigRcpSsfInfo *rec, int is_signer, X509 **cert, EVP_PKEY **key)
{
    static const char *const func = "ssf_load_cert_and_key_p12";
    // Only the pointers are logged, never the file name's or password's contents.
    log_debug("%s() begin, p12_file = 0x%p, password = 0x%p, signer = 0x%p, is_signer = %d, ppCert = 0x%p, "
              "ppKey = 0x%p",
              func, static_cast<const void *>(file), static_cast<const void *>(password),
              static_cast<void *>(rec), is_signer, static_cast<void *>(cert), static_cast<void *>(key));
    const SsfResult rc = read_p12(func, file, password, id, rec, failure_code(is_signer), cert, key);
    log_debug("%s() end, rc = %d", func, rc);
    return rc;
}

/* ---- Certificate and key checks, SHA1 ID ------------------------------------------------------ */

extern "C" SsfResult check_cert_and_key(const char *id, X509 *cert, EVP_PKEY *key)
{
    static const char *const func = "check_cert_and_key";
    // Returns SSF_RC codes for uResult: unknown signer when id does not name the certificate,
    // profile not usable when the key does not match it, and 0 when both hold.
    if (id == nullptr || cert == nullptr || key == nullptr) {
        log_error("%s() 1 : cert_id = %p, cert = %p, key = %p", func, static_cast<const void *>(id),
                  static_cast<void *>(cert), static_cast<void *>(key));
        return SSF_RC_UNKNOWN_SIGNER;
    }
    // The SHA1 ID is tried first. Otherwise id must equal the certificate's subject text exactly,
    // as rendered in the server encoding.
    if (compare_sha1id_and_rcpid(cert, id) == 0) {
        log_write("%s() : certificate found by SHA1 ID", func);
    } else {
        const kvt_mem_ptr<char> name(
            zelq_x509_get_name_from_X509(cert, ssf_config()->server_encoding.c_str()));
        if (!name || std::strcmp(name.get(), id) != 0) {
            log_error("%s() 2 : cert_name( '%s' ) and cert_id ( '%s' ) don't match", func,
                      loggable_text(name.get()).c_str(), loggable_text(id).c_str());
            return SSF_RC_UNKNOWN_SIGNER;
        }
    }
    // X509_check_private_key checks that the key is the private half of the certificate's public
    // key.
    if (X509_check_private_key(cert, key) != 1) {
        log_error("%s() 3 : X509_check_private_key() failed", func);
        log_crypto_errors();
        return SSF_RC_PROFILE_NOT_USABLE;
    }
    return 0;
}

/* ---- PKCS#11 tokens --------------------------------------------------------------------------- */

namespace
{

/* Return values by which a token refuses a PIN: the scan ends there, no other token sees it. */
bool pin_refused(CK_RV rv)
{
    // Any other login failure lets the scan move on to the next slot.
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
           rv == CKR_PIN_LOCKED;
}

// A single C_FindObjects call with this limit means at most 256 objects are examined per search,
// and any beyond that are not seen.
constexpr CK_ULONG kMaxObjects = 256;

enum class TokenSearch { failed, found, pin_refused };
// Upper bound on the CKA_ID length that read_key_id accepts.
constexpr CK_ULONG kMaxKeyId = 256;

/* The name under which the token search logs. */
constexpr const char kSearchFunc[] = "ssf_find_cert_on_token";

/* A session of the registry, closed on every road unless the key took it over. */
struct TokenSession {
    // Module and slot are kept because the registry closes sessions through them, not through the
    // bare handle.
    p11_module *module;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ~TokenSession()
    {
        // CK_INVALID_HANDLE means there is nothing to close: either opening failed, or the token
        // key has taken over the session.
        if (h != CK_INVALID_HANDLE) {
            p11_module_close_session(module, slot, h);
        }
    }
};

/* The ERROR record of a PKCS#11 call of the token search that failed with rv. */
void log_search_failure(const char *step, const char *call, CK_RV rv)
{
    log_error("%s() %s : %s() failed: %d (%s)", kSearchFunc, step, call, static_cast<int>(rv),
              get_ckr_name(rv));
}

/* The handles of the certificates on the token, at most kMaxObjects; false with uResult 24. */
bool list_certificates(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, SigRcpSsfInfo *rec,
                       std::vector<CK_OBJECT_HANDLE> *objects)
{
    // The template matches every object whose class is certificate.
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_ATTRIBUTE cert_template[] = {{CKA_CLASS, &cert_class, sizeof cert_class}};
    CK_RV rv = p11->C_FindObjectsInit(session, cert_template, 1);
    if (rv != CKR_OK) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_search_failure("2", "C_FindObjectsInit", rv);
        return false;
    }
    objects->resize(kMaxObjects);
    CK_ULONG count = 0;
    rv = p11->C_FindObjects(session, objects->data(), kMaxObjects, &count);
    // C_FindObjectsFinal is called even after a failed C_FindObjects, so the search operation
    // never stays active on the session.
    const CK_RV final_rv = p11->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_search_failure("3", "C_FindObjects", rv);
        return false;
    }
    if (final_rv != CKR_OK) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_search_failure("4", "C_FindObjectsFinal", final_rv);
        return false;
    }
    // The count is clamped to the array size, so a token reporting more than kMaxObjects cannot
    // index past the buffer.
    objects->resize(count < kMaxObjects ? count : kMaxObjects);
    return true;
}

/* The certificate of a certificate object (CKA_VALUE, up to 1 MiB), or null after an ERROR record. */
kvt_ptr<X509> read_certificate(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    // This is the usual two-call PKCS#11 pattern: a null pValue asks only for the length, and the
    // second call fills a buffer of that size.
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    CK_RV rv = p11->C_GetAttributeValue(session, object, &value, 1);
    // Step 5 covers three cases: a failed call, an unavailable value, and a value over 1 MiB. The
    // logged rv can be CKR_OK in the last two.
    if (rv != CKR_OK || value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > 0x100000) {
        log_search_failure("5", "C_GetAttributeValue", rv);
        return nullptr;
    }
    std::vector<unsigned char> der(value.ulValueLen);
    value.pValue = der.data();
    if ((rv = p11->C_GetAttributeValue(session, object, &value, 1)) != CKR_OK) {
        log_search_failure("7", "C_GetAttributeValue", rv);
        return nullptr;
    }
    // d2i_X509 advances its pointer argument, so a separate pointer is passed and der keeps its
    // own.
    const unsigned char *p = der.data();
    kvt_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(value.ulValueLen)));
    if (!cert) {
        log_error("%s() 8 : d2i_X509() failed", kSearchFunc);
    }
    return cert;
}

/*
 * The first of objects whose certificate id names (its SHA1 ID, or exactly its subject text), with
 * that certificate in *cert; CK_INVALID_HANDLE when none does. Unreadable objects are passed over.
 */
CK_OBJECT_HANDLE find_named_certificate(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session,
                                        const std::vector<CK_OBJECT_HANDLE> &objects, const char *id,
                                        kvt_ptr<X509> *cert)
{
    // The encoding is copied once per search, not once per certificate.
    const std::string encoding = ssf_config()->server_encoding;
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    // The loop stops at the first match, so when several certificates match, the lowest-indexed
    // one wins.
    for (size_t i = 0; i < objects.size() && found == CK_INVALID_HANDLE; i++) {
        kvt_ptr<X509> x = read_certificate(p11, session, objects[i]);
        if (!x) {
            continue;
        }
        bool match = compare_sha1id_and_rcpid(x.get(), id) == 0;
        if (!match) {
            const kvt_mem_ptr<char> name(zelq_x509_get_name_from_X509(x.get(), encoding.c_str()));
            match = name && std::strcmp(name.get(), id) == 0;
        }
        if (match) {
            found = objects[i];
            *cert = std::move(x);
        }
    }
    return found;
}

/* A CKA_ID as read: length bytes of value, which holds one more so that even an empty id has an address. */
struct KeyId {
    // Sized one byte beyond the id, so data() is non-null even for a zero-length CKA_ID, and that
    // pointer is used in the key template.
    std::vector<unsigned char> value;
    CK_ULONG length = 0;
};

/* CKA_ID of the object (length first, up to kMaxKeyId bytes, used whole): false with uResult 24. */
bool read_key_id(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 SigRcpSsfInfo *rec, KeyId *key_id)
{
    CK_ATTRIBUTE attr = {CKA_ID, nullptr, 0};
    CK_RV rv = p11->C_GetAttributeValue(session, object, &attr, 1);
    // Step 9 covers a failed length query, an unavailable attribute, and an id longer than
    // kMaxKeyId.
    if (rv != CKR_OK || attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen > kMaxKeyId) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_search_failure("9", "C_GetAttributeValue", rv);
        return false;
    }
    key_id->value.assign(attr.ulValueLen + 1, 0);
    attr.pValue = key_id->value.data();
    if ((rv = p11->C_GetAttributeValue(session, object, &attr, 1)) != CKR_OK) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_search_failure("9", "C_GetAttributeValue", rv);
        return false;
    }
    // The length from the second call is kept, because the template in find_private_key must use
    // the exact id bytes.
    key_id->length = attr.ulValueLen;
    return true;
}

/* The first private key object with the id: false with uResult 24 when there is none. */
bool find_private_key(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, KeyId *key_id, SigRcpSsfInfo *rec,
                      CK_OBJECT_HANDLE *key)
{
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    // A private key matches on class and exactly the certificate's CKA_ID bytes.
    CK_ATTRIBUTE key_template[] = {{CKA_CLASS, &key_class, sizeof key_class},
                                   {CKA_ID, key_id->value.data(), key_id->length}};
    CK_RV rv = p11->C_FindObjectsInit(session, key_template, 2);
    if (rv != CKR_OK) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_search_failure("13", "C_FindObjectsInit", rv);
        return false;
    }
    std::vector<CK_OBJECT_HANDLE> objects(kMaxObjects);
    CK_ULONG key_count = 0;
    rv = p11->C_FindObjects(session, objects.data(), kMaxObjects, &key_count);
    // As in list_certificates, the search is always finalised, whatever C_FindObjects returned.
    const CK_RV final_rv = p11->C_FindObjectsFinal(session);
    if (rv != CKR_OK || final_rv != CKR_OK) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        if (rv != CKR_OK) {
            log_search_failure("14", "C_FindObjects", rv);
        } else {
            log_search_failure("15", "C_FindObjectsFinal", final_rv);
        }
        return false;
    }
    if (key_count == 0) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 16 : key_count == 0", kSearchFunc);
        return false;
    }
    *key = objects[0];
    return true;
}

/*
 * ssf_find_cert_on_token: the certificate id names on the token in slot and its private key.
 * found with *cert and *key set (the key keeps the session), pin_refused when the token refused
 * the PIN, else failed; uResult is set in every case.
 */
TokenSearch find_cert_on_token(const char *id, const char *password, int is_signer, SigRcpSsfInfo *rec,
                               p11_module *module, CK_SLOT_ID slot, X509 **cert, EVP_PKEY **key,
                               char **password_out)
{
    static const char *const func = kSearchFunc;
    (void)is_signer;
    CK_FUNCTION_LIST *p11 = p11_module_functions(module);
    log_debug("%s() begin, signer = %p, cert_id = %p, p11 = %p, slot_id = %d, ppCert = %p, ppKey = %p", func,
              static_cast<void *>(rec), static_cast<const void *>(id), static_cast<void *>(p11),
              static_cast<int>(slot), static_cast<void *>(cert), static_cast<void *>(key));
    // The session closes on every return through TokenSession's destructor, unless the key takes
    // it over at the end.
    TokenSession session{module, slot};
    const CK_RV rv = p11_module_open_session(module, slot, CKF_SERIAL_SESSION, &session.h);
    if (rv != CKR_OK) {
        // The handle is reset so the destructor does not try to close a session that never opened.
        session.h = CK_INVALID_HANDLE;
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_search_failure("1", "C_OpenSession", rv);
        return TokenSearch::failed;
    }
    std::vector<CK_OBJECT_HANDLE> objects;
    // The certificate is found and its key id read before any login, so the PIN is offered only to
    // a token that holds the named certificate.
    if (!list_certificates(p11, session.h, rec, &objects)) {
        return TokenSearch::failed;
    }
    kvt_ptr<X509> found_cert;
    const CK_OBJECT_HANDLE found = find_named_certificate(p11, session.h, objects, id, &found_cert);
    if (found == CK_INVALID_HANDLE) {
        rec->uResult = SSF_RC_CERTIFICATE_NOT_FOUND;
        return TokenSearch::failed;
    }
    KeyId key_id;
    if (!read_key_id(p11, session.h, found, rec, &key_id)) {
        return TokenSearch::failed;
    }
    // A missing PIN is refused only after the certificate is found on this token. It is reported
    // as failed, not pin_refused, so later slots are still tried.
    if (password == nullptr) {
        rec->uResult = SSF_RC_INVALID_PASSWORD;
        log_error("%s() 11 : password is NULL", func);
        return TokenSearch::failed;
    }
    /*
     * Through the process's module registry: a token that answers "already logged in" counts as
     * logged in only when it was logged in with this PIN and still holds a session of the process.
     */
    const CK_RV login_rv = p11_module_login(module, slot, session.h, password, std::strlen(password));
    if (login_rv != CKR_OK) {
        rec->uResult = SSF_RC_INVALID_PASSWORD;
        log_search_failure("12", "C_Login", login_rv);
        // Only the refusals listed in pin_refused stop the slot scan. Other login errors let the
        // next slot be tried.
        return pin_refused(login_rv) ? TokenSearch::pin_refused : TokenSearch::failed;
    }
    CK_OBJECT_HANDLE key_object = CK_INVALID_HANDLE;
    if (!find_private_key(p11, session.h, &key_id, rec, &key_object)) {
        return TokenSearch::failed;
    }
    kvt_ptr<EVP_PKEY> k(
        MakeTokenPrivateKey(X509_get0_pubkey(found_cert.get()), module, slot, session.h, key_object));
    if (!k) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 17 : MakeTokenPrivateKey() failed", func);
        return TokenSearch::failed;
    }
    /* The key owns the session now: freeing it closes the session. */
    session.h = CK_INVALID_HANDLE;
    if (password_out != nullptr) {
        *password_out = OPENSSL_strdup(password);
    }
    rec->uResult = SSF_RC_SIGNATURE_VALID;
    *cert = found_cert.release();
    *key = k.release();
    log_debug("%s() end, return value %d", func, 0);
    return TokenSearch::found;
}

} // namespace

extern "C" SsfResult ssf_load_cert_and_key_token(const char *module, const char *password, const char *id,
                                                 SigRcpSsfInfo *rec, int is_signer, X509 **cert,
                                                 EVP_PKEY **key, char **password_out)
{
    static const char *const func = "ssf_load_cert_and_key_token";
    const SsfResult fail = failure_code(is_signer);
    /* Only an absolute path of a regular file is loaded: no search path, no current directory. */
    struct stat st = {};
    // The path must start with '/' and name a regular file. A relative name, a directory or a
    // device is refused before anything is loaded.
    if (module == nullptr || module[0] != '/' || stat(module, &st) != 0 || !S_ISREG(st.st_mode)) {
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        log_error("%s() 1 : mdlopen( '%s', 'rb' ) failed", func, loggable_text(module).c_str());
        return fail;
    }
    /*
     * The process's module registry loads and initialises the module once for all its users and
     * finalises it only after the last one, and only when it initialised it itself.
     */
    p11_module *m = nullptr;
    CK_RV rv = CKR_OK;
    // Each registry failure is mapped to its own logged step. An unexpected status is treated like
    // a module that could not be opened.
    switch (p11_registry_acquire(module, &m, &rv)) {
    case P11_REGISTRY_OK:
        break;
    case P11_REGISTRY_NO_ENTRY:
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 2 : C_GetFunctionList() not found in module '%s'", func,
                  loggable_text(module).c_str());
        return fail;
    case P11_REGISTRY_LIST_FAILED:
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 3 : C_GetFunctionList() failed: %d (%s)", func, static_cast<int>(rv),
                  get_ckr_name(rv));
        return fail;
    case P11_REGISTRY_INIT_FAILED:
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 4 : C_Initialize() failed: %d (%s)", func, static_cast<int>(rv), get_ckr_name(rv));
        return fail;
    default:
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        log_error("%s() 1 : mdlopen( '%s', 'rb' ) failed", func, loggable_text(module).c_str());
        return fail;
    }
    /* This call's reference; a key made here holds one of its own. */
    struct ModuleRef {
        p11_module *m;
        ~ModuleRef() { p11_registry_release(m); }
    } const module_ref{m};
    // ModuleRef above releases this call's reference on every return, including the early ones
    // below.
    CK_FUNCTION_LIST *p11 = p11_module_functions(m);
    CK_ULONG n = 0;
    // CK_TRUE lists only slots with a token present. The first call only counts them, and the
    // second fills the array.
    if ((rv = p11->C_GetSlotList(CK_TRUE, nullptr, &n)) != CKR_OK) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 5 : C_GetSlotList() failed: %d (%s)", func, static_cast<int>(rv), get_ckr_name(rv));
        return fail;
    }
    if (n == 0) {
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        log_error("%s() 5.1 : No tokens found", func);
        return fail;
    }
    std::vector<CK_SLOT_ID> slots(n);
    if ((rv = p11->C_GetSlotList(CK_TRUE, slots.data(), &n)) != CKR_OK) {
        rec->uResult = SSF_RC_PROFILE_NOT_USABLE;
        log_error("%s() 7 : C_GetSlotList() failed: %d (%s)", func, static_cast<int>(rv), get_ckr_name(rv));
        return fail;
    }
    // The second call updates n, which can shrink if a token is removed between the two calls.
    if (n == 0) {
        rec->uResult = SSF_RC_PROFILE_NOT_FOUND;
        log_error("%s() 8 : num_slots = %d", func, 0);
        return fail;
    }
    log_write("%s() :  total %d slots", func, static_cast<int>(n));
    // The loop is bounded by both n and the array size. It stops at the first slot that yields the
    // pair, or at the first refused PIN.
    for (CK_ULONG i = 0; i < n && i < slots.size(); i++) {
        const TokenSearch found =
            find_cert_on_token(id, password, is_signer, rec, m, slots[i], cert, key, password_out);
        if (found == TokenSearch::found) {
            return 0;
        }
        log_error("%s() 9 : ssf_find_cert_on_token() failed on slot #%d", func, static_cast<int>(i));
        if (found == TokenSearch::pin_refused) {
            /* A refused PIN is not offered to any further token. */
            break;
        }
    }
    // If no slot search changed uResult from its initial value, the result is reported as
    // certificate not found.
    if (rec->uResult == SSF_RC_INITIAL_VALUE) {
        rec->uResult = SSF_RC_CERTIFICATE_NOT_FOUND;
    }
    return fail;
}
