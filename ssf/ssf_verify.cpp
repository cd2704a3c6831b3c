/*
 * Verification of SignedData: each signer's certificate from the private address book (PAB), the
 * message or its certValues attribute, the signature, the signing-certificate reference, trust
 * by chains ending at a self-signed PAB certificate, and one result record per SignerInfo.
 */
#include "ssf_verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "csp_specific.h"
#include "csp_store.h"
#include "base/kvt_file.h"
#include "base/kvt_ptr.h"
#include "openssl_for_csp.h"
#include "pk7_enh_sig.h"
#include "pk7_enh_verify.h"
#include "ssf_app.h"
#include "ssf_call_scope.h"
#include "ssf_crl.h"
#include "ssf_envelope.h"
#include "ssf_init.h"
#include "ssf_profile.h"
#include "ssf_utils.h"
#include "ssf_workers.h"
#include "trace_log.h"

namespace
{

/* The id of a result record whose signer's certificate was not found. */
constexpr const char kNoCertificateId[] =
    "\"issuer-name/Noserialnumber\":CN=CA, OU=SSF-TEST, O=SAP-AG, C=DE/No-2)";

/* A copy of the bytes from the crypto library's allocator (at least 1 byte), or NULL. */
char *dup_bytes(const void *data, size_t n)
{
    auto *p = static_cast<char *>(OPENSSL_malloc(n > 0 ? n : 1));
    if (p != nullptr && n > 0) {
        std::memcpy(p, data, n);
    }
    return p;
}

std::string raw_chars(const ASN1_STRING *s)
{
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

/* The time text of a result profile: the signingTime attribute or "<Unknown>". */
std::string signing_time_text(PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "set_profile_data";
    const ASN1_TYPE *attr = si != nullptr ? PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime) : nullptr;
    if (attr == nullptr) {
        return "<Unknown>";
    }
    const ASN1_STRING *value = nullptr;
    bool valid = false;
    if (attr->type == V_ASN1_UTCTIME) {
        value = attr->value.utctime;
        valid = ASN1_UTCTIME_check(attr->value.utctime) == 1;
    } else if (attr->type == V_ASN1_GENERALIZEDTIME) {
        value = attr->value.generalizedtime;
        valid = ASN1_GENERALIZEDTIME_check(attr->value.generalizedtime) == 1;
    }
    if (!valid) {
        log_error("%s() 5 : ASN1_UTCTIME_check() failed", func);
        if (value != nullptr) {
            log_hex_dump(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)),
                         "t7->value.asn1_string");
        }
        return "SigningTime= <UNKNOWN, decoding failed> (UTCTime: <UNKNOWN>)";
    }
    const int64_t t = asn1_time_to_time_t(value);
    const std::string raw = raw_chars(value);
    const std::string when = t == -1 ? std::string() : local_asctime(t);
    if (when.empty()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "SigningTime= <UNKNOWN, decoding failed> (UTCTime: %8s)", raw.c_str());
        return buf;
    }
    return "SigningTime= " + when + " (UTCTime: " + raw + ")";
}

/* The signingTime attribute as a time, or -1. */
int64_t signing_time_of(PKCS7_SIGNER_INFO *si)
{
    const ASN1_TYPE *attr = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
    if (attr == nullptr || (attr->type != V_ASN1_UTCTIME && attr->type != V_ASN1_GENERALIZEDTIME)) {
        return -1;
    }
    return asn1_time_to_time_t(attr->value.asn1_string);
}

/* "serialNumber=" and the serial number as lower-case hex pairs separated by blanks. */
std::string serial_text(X509 *cert)
{
    if (cert == nullptr) {
        return "serialNumber=<Unknown>";
    }
    const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
    const unsigned char *bytes = ASN1_STRING_get0_data(serial);
    const int n = ASN1_STRING_length(serial);
    std::string text = "serialNumber=";
    if (n <= 0) {
        return text + "00";
    }
    char pair[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += pair;
    }
    return text;
}

/* The id of a result record for the certificate: as configured, its SHA1 ID or subject text. */
char *signer_id(X509 *cert, const SsfConfig &config)
{
    static const char *const func = "set_profile_data";
    if (config.verify_use_sha1_id) {
        return calc_sha1id(cert);
    }
    if (config.default_verify_name) {
        return dup_bytes(config.default_verify_name->c_str(), config.default_verify_name->size() + 1);
    }
    char *name = zelq_x509_get_name_from_X509(cert, config.server_encoding.c_str());
    if (name == nullptr) {
        log_error("%s() 2.1 : cert_name is NULL", func);
    }
    return name;
}

/* Whether the entry name of the directory dir_fd is (or links to) a regular file. */
bool is_directory_entry_file(int dir_fd, const char *name)
{
    struct stat st {
    };
    return fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

/*
 * The largest certificate file read: far above any real certificate, small enough that a wrong
 * file (or /dev/zero) cannot exhaust memory.
 */
constexpr size_t max_cert_file = size_t{1} << 20;

/*
 * The bytes of the certificate file name in the directory dir_fd (AT_FDCWD: name is a path), named
 * path in messages; false (with load_cert_from_file's ERROR record) when unreadable. The file is
 * read through the bounded reader, so that an entry swapped for a FIFO after it was listed, a
 * device, a folder or an oversized file is refused before anything blocks on it or fills memory:
 * like an empty file, such a file has no first byte to read.
 */
bool read_cert_file(int dir_fd, const char *name, const char *path, std::string *bytes)
{
    static const char *const func = "load_cert_from_file";
    kvt_read_options options;
    options.dir_fd = dir_fd;
    const kvt_read_result read = kvt_file_read(name, max_cert_file, *bytes, options);
    if (read.status == kvt_read_status::missing || read.status == kvt_read_status::open_failed) {
        log_error("%s() 1 : failed to open file '%s'", func, loggable_text(path).c_str());
        return false;
    }
    if (!read || bytes->empty()) {
        log_error("%s() 2 : failed to read first byte from '%s'", func, loggable_text(path).c_str());
        return false;
    }
    return true;
}

/* The certificate in the bytes of the file path: DER, PEM or bare Base64 by the first byte. */
X509 *parse_cert_file(const char *path, std::string bytes)
{
    static const char *const func = "load_cert_from_file";
    X509 *cert = nullptr;
    const char first = bytes[0];
    if (first == '0') {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    } else if (first == '-' || first == 'M') {
        if (first == 'M') {
            std::string pem = "-----BEGIN CERTIFICATE-----\n" + bytes;
            if (bytes.back() != '\n') {
                pem += "\n";
            }
            bytes = pem + "-----END CERTIFICATE-----\n";
        }
        const kvt_ptr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    } else {
        log_error("%s() 3 : unknown file format '%s', first byte = 0x%x", func, loggable_text(path).c_str(),
                  static_cast<unsigned>(static_cast<unsigned char>(first)));
        return nullptr;
    }
    if (cert == nullptr) {
        log_error("%s() 4 : failed to load certificate from file '%s'", func, loggable_text(path).c_str());
        log_crypto_errors();
    }
    return cert;
}

/*
 * Certificates already parsed from address-book files, by path and the file's bytes. Every call
 * still lists the directory, writes its lines and reads each file; only a file whose bytes changed
 * is parsed again, so that verifying many small messages does not decode the same certificates
 * each time. Files that do not load are not kept: they are tried, and reported, on every call.
 */
class PabFileCache
{
  public:
    /* The certificate parsed from these bytes of path (a reference of the caller's), or NULL. */
    X509 *find(const std::string &path, const std::string &bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(path);
        if (it == entries_.end() || it->second.bytes != bytes || X509_up_ref(it->second.cert.get()) != 1) {
            return nullptr;
        }
        return it->second.cert.get();
    }

    void keep(const std::string &path, const std::string &bytes, X509 *cert)
    {
        if (X509_up_ref(cert) != 1) {
            return;
        }
        kvt_ptr<X509> owner(cert);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.size() >= kMaxEntries && entries_.find(path) == entries_.end()) {
            entries_.clear();
        }
        Entry &entry = entries_[path];
        entry.bytes = bytes;
        entry.cert = std::move(owner);
    }

  private:
    static constexpr size_t kMaxEntries = 1024;
    struct Entry {
        std::string bytes;
        kvt_ptr<X509> cert;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

/* Made once and never destroyed: certificates must not be freed after the crypto library's exit. */
PabFileCache &pab_file_cache()
{
    static auto *const cache = new PabFileCache();
    return *cache;
}

/*
 * Chains found good by GetCertificateTrustedStatus, so that the messages of one signer verified
 * against one address book check the chain's signatures once rather than at every call. An entry
 * holds what decides the outcome: the certificate's DER, the address-book certificates in their
 * order (held, so that their objects are not reused for others: the book's files keep giving the
 * same objects while their bytes do not change, and a changed file gives a new one), and the span
 * of time in which every certificate of the chain is valid. The same certificate with the same
 * objects in the same order at a time inside the span has the same outcome; anything else runs the
 * library's chain verification again. Only successes are kept, and none with revocation checks.
 */
class TrustCache
{
  public:
    /* Whether the chain of der over the certificates pab was found good for the time at. */
    bool holds(const std::string &der, STACK_OF(X509) * pab, int64_t at)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry &entry : entries_) {
            if (entry.der == der && same_certificates(entry, pab)) {
                /* A second of margin on each side: validity is notBefore <= t < notAfter. */
                return entry.from < at && at + 1 < entry.until;
            }
        }
        return false;
    }

    /* Keeps the good chain of ctx for der over pab; a chain whose times cannot be read is not kept. */
    void keep(const std::string &der, STACK_OF(X509) * pab, X509_STORE_CTX *ctx)
    {
        Entry entry;
        entry.der = der;
        if (!validity_span(X509_STORE_CTX_get0_chain(ctx), &entry.from, &entry.until)) {
            return;
        }
        for (int i = 0; i < sk_X509_num(pab); ++i) {
            X509 *c = sk_X509_value(pab, i);
            if (X509_up_ref(c) != 1) {
                return;
            }
            entry.pab.emplace_back(c);
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->der == der) {
                entries_.erase(it);
                break;
            }
        }
        if (entries_.size() >= kMaxEntries) {
            entries_.erase(entries_.begin());
        }
        entries_.push_back(std::move(entry));
    }

  private:
    static constexpr size_t kMaxEntries = 64;
    struct Entry {
        std::string der;
        std::vector<kvt_ptr<X509>> pab;
        int64_t from = 0;
        int64_t until = 0;
    };

    static bool same_certificates(const Entry &entry, STACK_OF(X509) * pab)
    {
        if (static_cast<size_t>(sk_X509_num(pab)) != entry.pab.size()) {
            return false;
        }
        for (size_t i = 0; i < entry.pab.size(); ++i) {
            if (sk_X509_value(pab, static_cast<int>(i)) != entry.pab[i].get()) {
                return false;
            }
        }
        return true;
    }

    static bool seconds_of(const ASN1_TIME *t, int64_t *out)
    {
        struct tm tm {
        };
        if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
            return false;
        }
        *out = static_cast<int64_t>(timegm(&tm));
        return true;
    }

    /* The latest notBefore and the earliest notAfter of the chain. */
    static bool validity_span(STACK_OF(X509) * chain, int64_t *from, int64_t *until)
    {
        if (sk_X509_num(chain) <= 0) {
            return false;
        }
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509 *c = sk_X509_value(chain, i);
            int64_t not_before = 0;
            int64_t not_after = 0;
            if (!seconds_of(X509_get0_notBefore(c), &not_before) ||
                !seconds_of(X509_get0_notAfter(c), &not_after)) {
                return false;
            }
            *from = i == 0 ? not_before : std::max(*from, not_before);
            *until = i == 0 ? not_after : std::min(*until, not_after);
        }
        return true;
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

/* Made once and never destroyed, as the address book's cache. */
TrustCache &trust_cache()
{
    static auto *const cache = new TrustCache();
    return *cache;
}

/* The DER of a certificate, or empty. */
std::string der_text(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = cert != nullptr ? i2d_X509(cert, &der) : -1;
    const kvt_mem_ptr<unsigned char> owner(der);
    return n > 0 ? std::string(reinterpret_cast<const char *>(der), static_cast<size_t>(n)) : std::string();
}

/*
 * set_profile_data; reading, when not NULL, is what the verification of the SignerInfo has read of
 * its time stamps, so that the tokens are not read again for their lines.
 */
int profile_record(int enhanced, SigRcpSsfInfo **out, PKCS7_SIGNER_INFO *si, X509 *cert, uint32_t result,
                   const SsfEnhancedReading *reading)
{
    static const char *const func = "set_profile_data";
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    auto *rec = static_cast<SigRcpSsfInfo *>(OPENSSL_zalloc(sizeof(SigRcpSsfInfo)));
    if (rec == nullptr) {
        log_error("%s() 1 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(sizeof(SigRcpSsfInfo)));
        log_crypto_errors();
        return SSF_API_NO_MEMORY_FOR_RESULT_LIST;
    }
    const auto fail = [rec](int32_t code) {
        SigRcpSsfInfo *p = rec;
        SsfDELSigRcpSsfInfo(&p);
        return code;
    };
    rec->uResult = result;
    if (cert == nullptr) {
        rec->strSigRcpId = dup_bytes(kNoCertificateId, sizeof kNoCertificateId);
        if (rec->strSigRcpId == nullptr) {
            log_error("%s() 2 : OPENSSL_malloc( %d ) failed", func,
                      static_cast<int>(sizeof kNoCertificateId));
            return fail(SSF_API_NO_MEMORY_FOR_RESULT_LIST);
        }
        rec->strSigRcpIdL = static_cast<int32_t>(sizeof kNoCertificateId - 1);
    } else {
        rec->strSigRcpId = signer_id(cert, config);
        if (rec->strSigRcpId == nullptr) {
            rec->strSigRcpId = dup_bytes("", 1);
            if (rec->strSigRcpId == nullptr) {
                log_error("%s() 3 : OPENSSL_malloc( %d ) failed", func, 1);
                return fail(SSF_API_NO_MEMORY_FOR_RESULT_LIST);
            }
        }
        rec->strSigRcpIdL = static_cast<int32_t>(std::strlen(rec->strSigRcpId));
        unsigned char *der = nullptr;
        const int der_len = i2d_X509(cert, &der);
        if (der_len <= 0) {
            log_error("%s() 4 : i2d_X509() failed", func);
            return fail(SSF_API_NO_MEMORY_FOR_RESULT_LIST);
        }
        rec->strSigRcpPassword = reinterpret_cast<char *>(der);
        rec->strSigRcpPasswordL = der_len;
    }

    std::string text = signing_time_text(si);
    if (enhanced != 0 && si != nullptr) {
        const ASN1_GENERALIZEDTIME *stamp_time = reading != nullptr ? reading->stamp_time.get() : nullptr;
        const kvt_mem_ptr<char> stamp(stamp_time != nullptr ? ssf_timestamp_time_text(stamp_time)
                                                            : get_timestamp_time(si));
        if (!stamp) {
            log_error("%s() 6 : timestamp time not found", func);
        } else {
            text += "\n";
            text += stamp.get();
        }
        const bool read = reading != nullptr && reading->archives;
        const kvt_ptr<STACK_OF(PKCS7)> own_archives(read ? nullptr : get_arch_timestamps(si));
        STACK_OF(PKCS7) *archives = read ? reading->archives.get() : own_archives.get();
        for (int i = 0; i < sk_PKCS7_num(archives); ++i) {
            const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(sk_PKCS7_value(archives, i)));
            const kvt_mem_ptr<char> line(tst ? ASN1_GENERALIZEDTIME_to_string(TS_TST_INFO_get_time(tst.get()))
                                             : nullptr);
            if (line) {
                text += "\n";
                text += line.get();
            }
        }
    }
    const std::string serial = serial_text(cert);
    unsigned char *si_der = nullptr;
    const int si_len = si != nullptr ? i2d_PKCS7_SIGNER_INFO(si, &si_der) : 0;
    if (si != nullptr && si_len <= 0) {
        log_error("%s() 7 : i2d_PKCS7_SIGNER_INFO() failed", func);
        return fail(SSF_API_ENCODE_FAILED);
    }
    log_debug("%s() : sizeof( SIGNER_INFO ) = %d", func, si_len);
    const size_t p = text.size() + 1 + serial.size();
    const size_t total = p + 1 + 4 + static_cast<size_t>(si_len);
    auto *profile = static_cast<unsigned char *>(OPENSSL_malloc(total));
    if (profile == nullptr) {
        OPENSSL_free(si_der);
        log_error("%s() 7 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(total));
        return fail(SSF_API_NO_MEMORY_FOR_RESULT_LIST);
    }
    std::memcpy(profile, text.data(), text.size());
    profile[text.size()] = '\0';
    std::memcpy(profile + text.size() + 1, serial.data(), serial.size());
    profile[p] = '\0';
    const auto l = static_cast<uint32_t>(si_len);
    profile[p + 1] = static_cast<unsigned char>(l & 0xFFu);
    profile[p + 2] = static_cast<unsigned char>((l >> 8) & 0xFFu);
    profile[p + 3] = static_cast<unsigned char>((l >> 16) & 0xFFu);
    profile[p + 4] = static_cast<unsigned char>((l >> 24) & 0xFFu);
    if (si_len > 0) {
        std::memcpy(profile + p + 5, si_der, static_cast<size_t>(si_len));
    }
    OPENSSL_free(si_der);
    rec->strSigRcpProfile = reinterpret_cast<char *>(profile);
    rec->strSigRcpProfileL = static_cast<int32_t>(p);
    *out = rec;
    return 0;
}

} // namespace

extern "C" SsfResult set_profile_data(int enhanced, SigRcpSsfInfo **out, PKCS7_SIGNER_INFO *si, X509 *cert,
                                      uint32_t result)
{
    return profile_record(enhanced, out, si, cert, result, nullptr);
}

extern "C" X509 *ssf_GetSubjectCertificateFromAttrs(PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "ssf_GetSubjectCertificateFromAttrs";
    if (si == nullptr) {
        log_error("%s() 0 : bag args", func);
        return nullptr;
    }
    log_debug("%s() begin: si = 0x%p", func, static_cast<void *>(si));
    const kvt_ptr<ASN1_OBJECT> obj(OBJ_txt2obj("1.2.840.113549.1.9.16.2.23", 1));
    const int nid = obj ? OBJ_obj2nid(obj.get()) : NID_undef;
    const ASN1_TYPE *attr = nid != NID_undef ? PKCS7_get_attribute(si, nid) : nullptr;
    if (attr == nullptr || attr->type != V_ASN1_SEQUENCE) {
        log_write("%s() 1 : attribute 'id_smime_aa_ets_certValues' not found", func);
        return nullptr;
    }
    /* certValues: SEQUENCE OF Certificate. */
    const unsigned char *p = ASN1_STRING_get0_data(attr->value.sequence);
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const long total = ASN1_STRING_length(attr->value.sequence);
    const int info = ASN1_get_object(&p, &length, &tag, &xclass, total);
    if ((info & 0x80) != 0 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL) {
        log_error("%s() 2 : ASN1_seq_unpack() failed", func);
        return nullptr;
    }
    const unsigned char *end = p + length;
    X509 *found = nullptr;
    while (p < end && found == nullptr) {
        kvt_ptr<X509> cert(ssf_decode_certificate_element(&p, end - p));
        if (!cert) {
            log_error("%s() 2 : ASN1_seq_unpack() failed", func);
            log_crypto_errors();
            return nullptr;
        }
        if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), si->issuer_and_serial->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), si->issuer_and_serial->serial) == 0) {
            found = cert.release();
        }
    }
    if (found == nullptr) {
        log_write("%s() 3 : signer's certificate not found", func);
    }
    log_debug("%s() end, return 0x%p", func, static_cast<void *>(found));
    return found;
}

extern "C" STACK_OF(X509) * ssf_PKCS7_get0_signers(PKCS7 *p7, STACK_OF(X509) * certs, int flags)
{
    if (p7 == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return nullptr;
    }
    if (!PKCS7_type_is_signed(p7)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return nullptr;
    }
    STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7);
    if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_SIGNERS);
        return nullptr;
    }
    STACK_OF(X509) *signers = sk_X509_new_null();
    if (signers == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
        const PKCS7_ISSUER_AND_SERIAL *ias = sk_PKCS7_SIGNER_INFO_value(infos, i)->issuer_and_serial;
        X509 *cert =
            certs != nullptr ? X509_find_by_issuer_and_serial(certs, ias->issuer, ias->serial) : nullptr;
        if (cert == nullptr && (flags & SSF_PKCS7_NOINTERN) == 0 && p7->d.sign->cert != nullptr) {
            cert = X509_find_by_issuer_and_serial(p7->d.sign->cert, ias->issuer, ias->serial);
        }
        if (cert != nullptr) {
            X509_up_ref(cert);
        }
        if (sk_X509_push(signers, cert) == 0) {
            X509_free(cert);
            sk_X509_pop_free(signers, X509_free);
            return nullptr;
        }
    }
    return signers;
}

namespace
{

/* ssf_PKCS7_signatureVerify; der (when not NULL) is p7 as read, which the provider's check takes as it is. */
int signature_verify(BIO *bio, BIO *content, PKCS7 *p7, const unsigned char *der, size_t der_len,
                     PKCS7_SIGNER_INFO *si, X509 *cert)
{
    if (ssf_config()->use_csp_crypto) {
        return CSP_PKCS7_signatureVerify_der(content != nullptr ? content : bio, p7, der, der_len, si, cert);
    }
    return PKCS7_signatureVerify(bio, p7, si, cert);
}

} // namespace

extern "C" int ssf_PKCS7_signatureVerify(BIO *bio, BIO *content, PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *cert)
{
    return signature_verify(bio, content, p7, nullptr, 0, si, cert);
}

extern "C" int ssf_PKCS7_signatureVerify_der(BIO *bio, BIO *content, PKCS7 *p7, const unsigned char *der,
                                             size_t der_len, PKCS7_SIGNER_INFO *si, X509 *cert)
{
    return signature_verify(bio, content, p7, der, der_len, si, cert);
}

extern "C" SsfResult GetCertificateTrustedStatus(X509 *cert, STACK_OF(X509) * pab_certs, int64_t when)
{
    static const char *const func = "GetCertificateTrustedStatus";
    log_debug("%s() start, signer = %#lx, pab_certs = %#lx", func,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cert)),
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pab_certs)));
    const auto list_certificates = [&] {
        if (log_get_debug_mode() == 0) {
            return;
        }
        for (int i = 0; i < sk_X509_num(pab_certs); ++i) {
            char *name = X509_NAME_oneline(X509_get_subject_name(sk_X509_value(pab_certs, i)), nullptr, 0);
            log_debug("%s() : cert [ %d ] : '%s'", func, i, name != nullptr ? name : "");
            OPENSSL_free(name);
        }
    };
    /* A chain found good before for the same certificates and a time inside its span is good. */
    const std::shared_ptr<const SsfConfig> config = ssf_config();
    const bool check_crl = config->check_crl;
    const std::string der = check_crl ? std::string() : der_text(cert);
    const int64_t at = when != -1 ? when : static_cast<int64_t>(std::time(nullptr));
    if (!der.empty() && trust_cache().holds(der, pab_certs, at)) {
        list_certificates();
        log_debug("%s() end, retcode = %d", func, 0);
        return 0;
    }
    SsfResult rc = SSF_RC_UNKNOWN_SIGNER;
    const kvt_ptr<X509_STORE> store(X509_STORE_new());
    if (!store) {
        log_error("%s() : X509_STORE_new() failed", func);
        return rc;
    }
    list_certificates();
    for (int i = 0; i < sk_X509_num(pab_certs); ++i) {
        X509_STORE_add_cert(store.get(), sk_X509_value(pab_certs, i));
    }
    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        log_error("%s() : X509_STORE_CTX_new() failed: %s", func,
                  ERR_reason_error_string(ERR_peek_last_error()));
        return rc;
    }
    if (when != -1) {
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(when));
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        log_error("%s() : certificate is invalid: %s (%d)", func, X509_verify_cert_error_string(error),
                  error);
        rc = error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID
                 ? SSF_RC_SIGNER_CERT_EXPIRED
                 : SSF_RC_UNKNOWN_SIGNER;
    } else if (check_crl) {
        const int revocation = check_for_revocation(cert, ctx.get(), config->crl_protocols, nullptr, nullptr);
        if (revocation < 0) {
            const unsigned long error = ERR_peek_last_error();
            const char *reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
            log_error("%s() : check_for_revocation() failed: %s", func,
                      reason != nullptr ? reason : "no revocation list could be had or checked");
            rc = SSF_RC_UNKNOWN_SIGNER;
        } else if (revocation > 0) {
            log_write("%s() : certificate has not been revoked", func);
            rc = 0;
        } else {
            log_write("%s() : certificate has been revoked", func);
            rc = SSF_RC_UNKNOWN_SIGNER;
        }
    } else {
        rc = 0;
        if (!der.empty()) {
            trust_cache().keep(der, pab_certs, ctx.get());
        }
    }
    log_debug("%s() end, retcode = %d", func, rc);
    return rc;
}

extern "C" int is_pab_directory(const char *pab)
{
    return pab != nullptr && std::strlen(pab) > 10 && std::strncmp(pab, "directory=", 10) == 0 ? 1 : 0;
}

extern "C" STACK_OF(X509) * load_certs_from_pab(const char *pab)
{
    static const char *const func = "load_certs_from_pab";
    if (is_pab_directory(pab) == 1) {
        return load_certs_from_pab_quennel(pab + 10);
    }
    if (pab == nullptr) {
        log_error("%s() : PAB is NULL", func);
        return nullptr;
    }
    return load_certs_from_pab_store(pab);
}

extern "C" STACK_OF(X509) * load_certs_from_pab_quennel(const char *dir)
{
    static const char *const func = "load_certs_from_pab_quennel";
    DIR *d = opendir(dir);
    if (d == nullptr) {
        log_error("%s() : FindFirstFileA( '%s' ) failed, GetLastError = %#x", func,
                  loggable_text(dir).c_str(), static_cast<unsigned>(errno));
        return nullptr;
    }
    /* The files are opened relative to the directory, which is not looked up again for each. */
    struct DirOwner {
        DIR *d;
        ~DirOwner() { closedir(d); }
    } dir_owner{d};
    const int dir_fd = dirfd(d);
    /* Each entry with its type as the directory gives it, when it does: no stat() of its own. */
    std::vector<std::pair<std::string, unsigned char>> names;
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        names.emplace_back(name, e->d_type);
    }
    std::sort(names.begin(), names.end());
    STACK_OF(X509) *certs = sk_X509_new_null();
    if (certs == nullptr) {
        return nullptr;
    }
    /* The lines of the listing reach the log as one write. */
    const LogBatch batch;
    for (const auto &entry : names) {
        const std::string path = std::string(dir) + "/" + entry.first;
        const bool linked_or_unknown = entry.second == DT_LNK || entry.second == DT_UNKNOWN;
        if (entry.second != DT_REG &&
            !(linked_or_unknown && is_directory_entry_file(dir_fd, entry.first.c_str()))) {
            continue;
        }
        log_write("%s() : '%s'", func, path.c_str());
        std::string bytes;
        if (!read_cert_file(dir_fd, entry.first.c_str(), path.c_str(), &bytes)) {
            continue;
        }
        X509 *cert = pab_file_cache().find(path, bytes);
        if (cert == nullptr) {
            /* What leads to parsing a new file is in the log before it is parsed. */
            log_batch_flush();
            cert = parse_cert_file(path.c_str(), bytes);
            if (cert != nullptr) {
                pab_file_cache().keep(path, bytes, cert);
            }
        }
        if (cert != nullptr && sk_X509_push(certs, cert) == 0) {
            X509_free(cert);
        }
    }
    return certs;
}

extern "C" X509 *load_cert_from_file(const char *path)
{
    std::string bytes;
    return read_cert_file(AT_FDCWD, path, path, &bytes) ? parse_cert_file(path, std::move(bytes)) : nullptr;
}

extern "C" SsfResult ssf_verify_data(SsfOctetString *out, const SsfOctetString *content,
                                     const SsfOctetString *signed_data, unsigned char use_certs,
                                     const SsfOctetString *pab, const SsfOctetString * /*pab_password*/,
                                     SigRcpSsfInfoList *results, int sign_type)
{
    static const char *const func = "ssf_verify_data";
    PKCS7 *read = nullptr;
    size_t message_len = 0;
    const unsigned char *apart = nullptr;
    size_t apart_len = 0;
    /* Archive time stamps of enhanced signatures cover the encoded content inside the message, so
     * the formats that may carry them decode the message whole. */
    const bool whole = sign_type == SSF_SIGN_TYPE_CADES_XLT1 || sign_type == SSF_SIGN_TYPE_PKCS7_ANY;
    if ((whole ? ssf_read_pkcs7(func, signed_data, &read, &message_len)
               : ssf_read_pkcs7_content_apart(func, signed_data, NID_pkcs7_signed, &read, &message_len,
                                              &apart, &apart_len)) != 0) {
        return SSF_API_DECODE_FAILED;
    }
    const kvt_ptr<PKCS7> p7(read);
    if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
        log_error("%s() 3 : PKCS7 has wrong format", func);
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    const bool detached = ofc_PKCS7_is_detached(p7.get()) == 1;
    const bool content_given = content != nullptr && content->data != nullptr && content->length > 0;
    SsfOctetString plain = {0, nullptr};
    struct PlainOwner {
        SsfOctetString *s;
        ~PlainOwner() { OPENSSL_free(s->data); }
    } plain_owner{&plain};
    kvt_ptr<BIO> content_bio;
    if (detached) {
        if (!content_given) {
            log_error("%s() 4 : no source data provided", func);
            return SSF_API_INPUT_DATA_LENGTH_ZERO;
        }
        const int32_t rc = decode_data(&plain, content);
        if (rc != 0) {
            log_error("%s() 4.1 : decode_data() returned %d", func, rc);
            return rc;
        }
        content_bio.reset(BIO_new_mem_buf(plain.data, plain.length));
        if (!content_bio) {
            log_error("%s() 5 : BIO_new_mem_buf() failed", func);
            return SSF_API_INSUFFICIENT_MEMORY;
        }
    }
    STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7.get());
    if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) {
        log_error("%s() 6 : no signatures on data found", func);
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    const kvt_mem_ptr<char> pab_text(
        pab != nullptr && pab->data != nullptr
            ? get_sz_string_from_sap_string(reinterpret_cast<const char *>(pab->data), pab->length)
            : nullptr);
    if (!pab_text) {
        log_error("%s() 7 : get_sz_string_from_sap_string() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    /*
     * The lines of the call reach the log in one write until a trust check of the plain road, which
     * may wait on the network: the batch ends before it, so that what leads to it is in the file
     * and its own lines are written as they come.
     */
    std::optional<LogBatch> call_batch(std::in_place);
    kvt_ptr<STACK_OF(X509)> pab_certs;
    {
        /* The address book's listing and its count reach the log as one write. */
        const LogBatch batch;
        pab_certs.reset(load_certs_from_pab(pab_text.get()));
        if (!pab_certs) {
            log_error("%s() 8 : load_certs_from_pab() returned NULL", func);
            return SSF_API_PAB_NOT_FOUND;
        }
        log_write("%s() : found %d certificates in PAB '%s'", func, sk_X509_num(pab_certs.get()),
                  pab_text.get());
    }
    const kvt_ptr<STACK_OF(X509)> signers(
        ssf_PKCS7_get0_signers(p7.get(), pab_certs.get(), use_certs != 0 ? 0 : SSF_PKCS7_NOINTERN));
    if (!signers) {
        log_error("%s() 9: no signers' certificates found in PAB '%s'", func,
                  loggable_text(pab_text.get()).c_str());
        log_crypto_errors();
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }

    /*
     * Where the library checks the signatures, every digest of the SignerInfos is computed in one
     * pass over the content. Attached content is read where the decoded message holds it (the
     * library's own data path would copy it first).
     */
    /* The attached content: in the caller's input when it was left there, else in the message. */
    SsfOctetString inner = {0, nullptr};
    static unsigned char empty[1] = {0};
    if (!detached) {
        const ASN1_OCTET_STRING *attached = ssf_PKCS7_get_octet_string(p7->d.sign->contents);
        if (apart != nullptr) {
            inner.length = static_cast<int32_t>(apart_len);
            inner.data = apart_len > 0 ? const_cast<unsigned char *>(apart) : empty;
        } else if (attached != nullptr) {
            inner.length = ASN1_STRING_length(attached);
            inner.data =
                inner.length > 0 ? const_cast<unsigned char *>(ASN1_STRING_get0_data(attached)) : empty;
        } else {
            inner.data = empty;
        }
        if (inner.length > 0) {
            content_bio.reset(BIO_new_mem_buf(inner.data, inner.length));
            if (!content_bio) {
                log_error("%s() 5 : BIO_new_mem_buf() failed", func);
                return SSF_API_INSUFFICIENT_MEMORY;
            }
        }
    }
    const kvt_ptr<BIO> data_path(PKCS7_dataInit(p7.get(), content_bio.get()));
    if (!data_path) {
        log_error("%s() 9.1 : PKCS7_dataInit() failed", func);
        log_crypto_errors();
        return SSF_API_DECODE_FAILED;
    }
    /* The data path now owns the content BIO. */
    (void)content_bio.release();
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    /*
     * With provider messages the provider layer checks every signature and digests the content
     * itself: the library's digests would never be read, so the content does not pass through
     * them. The data path is opened all the same: it refuses a digest it does not know, and the
     * checks take it as their argument.
     */
    const bool library_digests = !config.use_csp_crypto;
    /*
     * Attached content goes straight into the output (through the digests where they are read),
     * behind room for its ContentInfo header, so that it is not copied once more when it is handed
     * back.
     */
    const size_t room =
        !detached && inner.length > 0 ? ssf_data_header_size(static_cast<size_t>(inner.length)) : 0;
    kvt_mem_ptr<unsigned char> filled(room > 0 ? ssf_alloc_output(room + static_cast<size_t>(inner.length))
                                               : nullptr);
    if (filled && !library_digests) {
        std::memcpy(filled.get() + room, inner.data, static_cast<size_t>(inner.length));
    } else if (filled) {
        const auto n = static_cast<size_t>(inner.length);
        size_t done = 0;
        int got = 0;
        while (done < n &&
               (got = BIO_read(data_path.get(), filled.get() + room + done,
                               static_cast<int>(std::min<size_t>(n - done, size_t{1} << 20)))) > 0) {
            done += static_cast<size_t>(got);
        }
        if (done != n) {
            filled.reset();
        }
    }
    if (library_digests) {
        std::vector<unsigned char> sink(65536);
        while (BIO_read(data_path.get(), sink.data(), static_cast<int>(sink.size())) > 0) {
        }
    }
    /* The provider's check reads the detached content again from its start. */
    const kvt_ptr<BIO> csp_content(detached ? BIO_new_mem_buf(plain.data, plain.length) : nullptr);

    int32_t rc = 0;
    /* The records made here, whose certificate field holds the DER that set_profile_data wrote. */
    std::vector<const SigRcpSsfInfo *> made;
    std::optional<LogBatch> tail_batch;
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
        PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(infos, i);
        if (sign_type != SSF_SIGN_TYPE_PKCS7_ANY && sign_type != SSF_SIGN_TYPE_PKCS7 &&
            sign_type != SSF_SIGN_TYPE_CADES_BES && sign_type != SSF_SIGN_TYPE_CADES_XLT1) {
            log_error("%s() 10.0 : sign_type = %d - unknown", func, sign_type);
        }
        /* A signature that lacks the enhanced attributes is judged as a plain one (signing
         * certificate, signature and trust), also when the caller asked for an enhanced one. */
        const bool cades = sign_type == SSF_SIGN_TYPE_PKCS7_ANY || sign_type == SSF_SIGN_TYPE_CADES_XLT1;
        const int enhanced = cades && is_enhanced_signature(si, 0) == 1 ? 1 : 0;
        /* An enhanced check does no network work: the last signer's lines, its record's and the
         * summary reach the log as one write. */
        if (enhanced != 0 && i + 1 == sk_PKCS7_SIGNER_INFO_num(infos)) {
            tail_batch.emplace();
        }
        /* The certificate values read to find the signer serve the enhanced check as they are. */
        std::optional<SsfCallScope> enhanced_scope;
        if (enhanced != 0) {
            enhanced_scope.emplace();
        }
        kvt_ptr<X509> cert;
        if (sign_type == SSF_SIGN_TYPE_PKCS7_ANY || sign_type == SSF_SIGN_TYPE_CADES_XLT1) {
            cert.reset(ssf_GetSubjectCertificateFromAttrs(si));
            if (!cert) {
                log_write("%s() 10.1 : no certificate found for signer #%d, si = %#lX", func, i,
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(si)));
                log_write("%s() : trying to get certificate from PAB and included certs", func);
            }
        }
        if (!cert && sign_type != SSF_SIGN_TYPE_CADES_XLT1) {
            X509 *entry = sk_X509_value(signers.get(), i);
            if (entry != nullptr) {
                X509_up_ref(entry);
                cert.reset(entry);
            } else if (sign_type == SSF_SIGN_TYPE_PKCS7_ANY) {
                log_error("%s() 10.2 : no certificate found in PAB and included certs", func);
            }
        }
        uint32_t result = 0;
        std::string name = "<none>";
        SsfEnhancedReading reading;
        if (!cert) {
            log_error("%s() 10.3 : no certificate found for signer #%d, si = %#lX", func, i,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(si)));
            result = SSF_RC_CERTIFICATE_NOT_FOUND;
            rc = SSF_API_SIGNER_ERRORS;
        } else {
            const kvt_mem_ptr<char> subject(
                zelq_x509_get_name_from_X509(cert.get(), config.server_encoding.c_str()));
            if (!subject) {
                log_error("%s() 10.4 : signer_name is NULL", func);
            } else {
                name = subject.get();
            }
            /* The plain road runs only for signatures that are not checked as enhanced ones. */
            bool plain_road = enhanced == 0;
            if (enhanced != 0) {
                result = static_cast<uint32_t>(ssf_verify_enhanced_signature(
                    data_path.get(), csp_content.get(), p7.get(), signed_data->data, message_len, si,
                    pab_certs.get(), &reading));
                if (result != 0) {
                    log_error("%s() 11 : enhanced signature for signer '%s' is invalid", func,
                              loggable_text(name).c_str());
                    rc = SSF_API_SIGNER_ERRORS;
                } else {
                    log_write("%s() : enhanced signature for signer '%s' is valid", func, name.c_str());
                }
            } else if (sign_type == SSF_SIGN_TYPE_CADES_BES || sign_type == SSF_SIGN_TYPE_CADES_XLT1 ||
                       (sign_type == SSF_SIGN_TYPE_PKCS7_ANY && has_signing_certificate_v2(si) == 1)) {
                if (check_ess_signing_cert(si, cert.get()) != 1) {
                    log_error("%s() 11.1 : check_ess_signing_cert for signer '%s' failed", func,
                              loggable_text(name).c_str());
                    result = SSF_RC_SIGNATURE_INVALID;
                    rc = SSF_API_SIGNER_ERRORS;
                    plain_road = false;
                }
            }
            /* A matching signing-certificate reference never replaces the signature and trust checks. */
            if (plain_road) {
                if (signature_verify(data_path.get(), csp_content.get(), p7.get(), signed_data->data,
                                     message_len, si, cert.get()) <= 0) {
                    log_error("%s() 12 : signature for signer '%s' is invalid", func,
                              loggable_text(name).c_str());
                    log_crypto_errors();
                    result = SSF_RC_SIGNATURE_INVALID;
                    rc = SSF_API_SIGNER_ERRORS;
                } else {
                    const int64_t when = config.verify_use_signing_time ? signing_time_of(si) : -1;
                    call_batch.reset();
                    /* A directory's certificates are its own anchors; a store's chain ends in "Root". */
                    const uint64_t at = static_cast<uint64_t>(when);
                    result = static_cast<uint32_t>(
                        is_pab_directory(pab_text.get()) == 1
                            ? GetCertificateTrustedStatus(cert.get(), pab_certs.get(), when)
                            : GetCertificateTrustedStatusWin(cert.get(),
                                                             static_cast<uint32_t>(at & 0xFFFFFFFFu),
                                                             static_cast<uint32_t>(at >> 32)));
                    /* The last signer's outcome reaches the log with the summary, in one write. */
                    if (i + 1 == sk_PKCS7_SIGNER_INFO_num(infos)) {
                        tail_batch.emplace();
                    }
                    if (result != 0) {
                        log_error("%s() : signer's certificate is not trusted", func);
                        rc = SSF_API_SIGNER_ERRORS;
                    } else {
                        log_write("%s() : signer's certificate is trusted", func);
                    }
                }
            }
        }
        SigRcpSsfInfo *rec = nullptr;
        const int built = profile_record(enhanced, &rec, si, cert.get(), result, &reading);
        if (built != 0) {
            log_error("%s() 12.1 : set_profile_data() failed", func);
            /* A signer without its record must not look like a verified message. */
            rc = built;
            continue;
        }
        if (SsfINSSigRcpSsfInfo(rec, results) != 0) {
            SsfDELSigRcpSsfInfo(&rec);
            log_error("%s() 12.2 : SsfINSSigRcpSsfInfo() failed", func);
            rc = SSF_API_NO_MEMORY_FOR_RESULT_LIST;
        } else {
            made.push_back(rec);
        }
    }

    /* What follows reaches the log as one write. */
    const LogBatch batch;

    /* The content goes back whatever the outcome: wrapped as PKCS#7 data, or as given. */
    if (!detached) {
        if (filled) {
            ssf_encode_data_in_place(filled.release(), room, static_cast<size_t>(inner.length), out);
        } else if (encode_data(out, &inner) != 0) {
            log_error("%s() 13 : encode_data() failed", func);
        }
        if (rc == 0 && content_given) {
            SsfOctetString given = {0, nullptr};
            if (decode_data(&given, content) != 0) {
                log_error("%s() 16 : decode_data() failed", func);
                rc = SSF_API_INPUT_DATA_LENGTH_ZERO;
            } else {
                log_write("%s() : included_len = %d, source_len = %d", func, inner.length, content->length);
                log_write("%s() : dec_in->cbData = %d", func, given.length);
                if (given.length != inner.length) {
                    log_error("%s() 17 : provided and attached datasets are different", func);
                    rc = SSF_API_INPUT_DATA_LENGTH_ZERO;
                } else if (inner.length > 0 &&
                           std::memcmp(given.data, inner.data, static_cast<size_t>(inner.length)) != 0) {
                    log_error("%s() 18 : provided and attached datasets are different", func);
                    rc = SSF_API_INPUT_DATA_LENGTH_ZERO;
                }
            }
            OPENSSL_free(given.data);
        }
    } else {
        out->data = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(content->length)));
        if (out->data == nullptr) {
            log_error("%s() 15 : OPENSSL_malloc( %d ) failed", func, content->length);
        } else {
            std::memcpy(out->data, content->data, static_cast<size_t>(content->length));
            out->length = content->length;
        }
    }

    log_info("%s(): Verification results:", func);
    int index = 0;
    for (SigRcpSsfInfoList item = *results; item != nullptr; item = item->next) {
        const SigRcpSsfInfo *rec = item->ptrSigRcp;
        if (rec == nullptr) {
            continue;
        }
        std::string fingerprint = "<no certificate>";
        if (rec->strSigRcpPassword != nullptr && rec->strSigRcpPasswordL > 0) {
            const auto *p = reinterpret_cast<const unsigned char *>(rec->strSigRcpPassword);
            const auto n = static_cast<size_t>(rec->strSigRcpPasswordL);
            /* A record of this call holds a certificate's DER; any other is decoded to be sure. */
            const bool ours = std::find(made.begin(), made.end(), rec) != made.end();
            const kvt_ptr<X509> c(ours ? nullptr : d2i_X509(nullptr, &p, rec->strSigRcpPasswordL));
            const kvt_mem_ptr<char> sha1(ours ? calc_sha1id_der(p, n) : c ? calc_sha1id(c.get()) : nullptr);
            if (sha1) {
                fingerprint = sha1.get();
            }
        }
        const std::string id(rec->strSigRcpId != nullptr ? rec->strSigRcpId : "",
                             rec->strSigRcpId != nullptr ? static_cast<size_t>(rec->strSigRcpIdL) : 0);
        log_write("\tSigner #%d:\n\tID: '%s'\n\tFingerprint: %s\n\tResult: %d", index, id.c_str(),
                  fingerprint.c_str(), static_cast<int>(rec->uResult));
        ++index;
    }
    log_write("Total signers: %d", index);
    log_write("Overall result: %d", rc);
    return rc;
}
