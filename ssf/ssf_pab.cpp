/*
 * The private address book (PAB) of the verification and enveloping workers: the certificates of
 * a "directory=" book or a system store, and the recipients' certificates found in it by id or
 * fetched from the certificate directory.
 */
#include "ssf_pab.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/pem.h>

#include "base/kvt_file.h"
#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"
#include "csp_specific.h"
#include "csp_store.h"
#include "dorel_utils.h"
#include "ssf_init.h"
#include "ssf_utils.h"
#include "trace_log.h"

namespace
{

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

/* The subject text matches the id: equal, or beginning with it followed by ", ". */
bool subject_matches(const char *subject, const char *id)
{
    const size_t n = std::strlen(id);
    if (n == 0 || std::strncmp(subject, id, n) != 0) {
        return false;
    }
    return subject[n] == '\0' || (subject[n] == ',' && subject[n + 1] == ' ');
}

/*
 * The 40 lower-case hex digits a directory knows a certificate by, from a fingerprint the
 * directory sent or a SHA1 ID (59-character form with blanks, or 40 digits); "" for anything else
 * (a subject text).
 */
std::string fingerprint_of(const char *id)
{
    std::string out;
    for (const char *p = id; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::isxdigit(c) != 0) {
            out.push_back(static_cast<char>(std::tolower(c)));
        } else if (c != ' ') {
            return "";
        }
    }
    const size_t n = std::strlen(id);
    return out.size() == 40 && (n == 40 || n == 59) ? out : "";
}

} // namespace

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
    for (const auto &entry : names) {
        const std::string path = std::string(dir) + "/" + entry.first;
        const bool linked_or_unknown = entry.second == DT_LNK || entry.second == DT_UNKNOWN;
        if (entry.second != DT_REG &&
            !(linked_or_unknown && is_directory_entry_file(dir_fd, entry.first.c_str()))) {
            continue;
        }
        log_write("%s() : '%s'", func, loggable_text(path).c_str());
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

extern "C" int is_snils(const char *text, int length)
{
    if (text == nullptr) {
        return 0;
    }
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    static const char kForm[] = "ddd-ddd-ddd dd";
    if (n != sizeof kForm - 1) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) {
            return 0;
        }
    }
    return 1;
}

extern "C" SsfResult get_cert_from_pab(SigRcpSsfInfo *recip, STACK_OF(X509) * pab_certs, X509 **cert)
{
    static const char *const func = "get_cert_from_pab";
    if (recip == nullptr || pab_certs == nullptr || cert == nullptr) {
        log_error("%s() 1 : pab_certs or recip or cert is NULL", func);
        return SSF_RC_UNKNOWN_SIGNER;
    }
    *cert = nullptr;
    /* Ids with control characters are refused before they reach the log. */
    if (check_sig_rcp_id(recip->strSigRcpId, recip->strSigRcpIdL) != 1) {
        log_error("%s() 3 : unknown recipient", func);
        return SSF_RC_UNKNOWN_SIGNER;
    }
    const kvt_secret id =
        kvt_secret::take_text(get_sz_string_from_sap_string(recip->strSigRcpId, recip->strSigRcpIdL));
    if (!id.present()) {
        return SSF_RC_UNKNOWN_SIGNER;
    }
    log_write("%s() : current recipient = '%s'", func, loggable_text(id.c_str()).c_str());
    log_hex_dump(recip->strSigRcpId, static_cast<size_t>(recip->strSigRcpIdL), "strSigRcpId");
    /* A SNILS number is turned into the fingerprint of its owner's certificate by the directory. */
    std::string fingerprint;
    if (is_snils(id.c_str(), -1) == 1) {
        log_write("%s() : '%s' is snils", func, loggable_text(id.c_str()).c_str());
        char *answer = nullptr;
        const SsfResult rc = dorel_get_fingerprint_by_snils(id.c_str(), &answer);
        if (rc != 0 || answer == nullptr) {
            log_error("%s() 2 : dorel_get_fingerprint_by_snils( '%s' ) failed", func,
                      loggable_text(id.c_str()).c_str());
            OPENSSL_free(answer);
            return SSF_RC_CERTIFICATE_NOT_FOUND;
        }
        fingerprint = fingerprint_of(answer);
        OPENSSL_free(answer);
        if (fingerprint.empty()) {
            log_error("%s() 2 : dorel_get_fingerprint_by_snils( '%s' ) failed", func,
                      loggable_text(id.c_str()).c_str());
            return SSF_RC_CERTIFICATE_NOT_FOUND;
        }
    } else if (id.c_str()[0] == '\0') {
        log_error("%s() 3 : unknown recipient: '%s'", func, loggable_text(id.c_str()).c_str());
        return SSF_RC_UNKNOWN_SIGNER;
    }
    const char *const wanted = fingerprint.empty() ? id.c_str() : fingerprint.c_str();
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    X509 *found = nullptr;
    for (int i = 0; i < sk_X509_num(pab_certs) && found == nullptr; ++i) {
        X509 *candidate = sk_X509_value(pab_certs, i);
        const kvt_secret name =
            kvt_secret::take_text(zelq_x509_get_name_from_X509(candidate, config.server_encoding.c_str()));
        if (!name.present()) {
            log_write("%s() 4 : cert_name is NULL", func);
            continue;
        }
        if (compare_sha1id_and_rcpid(candidate, wanted) == 0) {
            log_write("%s() : certificate found by SHA1 ID", func);
            found = candidate;
        } else if (fingerprint.empty() && subject_matches(name.c_str(), id.c_str())) {
            log_write("%s() : certificate found by full ID", func);
            found = candidate;
        }
    }
    kvt_ptr<X509> owned;
    if (found != nullptr) {
        X509_up_ref(found);
        owned.reset(found);
    } else {
        /*
         * Not in the address book: the directory is asked by fingerprint. An id that is no
         * fingerprint (a subject text) cannot be asked for and fails there too, as does every id
         * when no directory is configured.
         */
        const std::string asked = fingerprint.empty() ? fingerprint_of(id.c_str()) : fingerprint;
        X509 *fetched = nullptr;
        const SsfResult rc =
            dorel_get_cert_by_fingerprint(asked.empty() ? id.c_str() : asked.c_str(), &fetched);
        owned.reset(fetched);
        if (rc != 0 || !owned) {
            log_error("%s() 5 : dorel_get_cert_by_fingerprint() failed", func);
            return SSF_RC_CERTIFICATE_NOT_FOUND;
        }
    }
    if (IsCertificateValidWin(owned.get(), config.check_chain ? 1 : 0, config.check_crl ? 1 : 0) != 1) {
        log_error("%s() 6 : IsCertificateValid() failed for '%s'", func, loggable_text(id.c_str()).c_str());
        return SSF_RC_UNKNOWN_SIGNER;
    }
    *cert = owned.release();
    return 0;
}
