// Certificate stores and certificate contexts. A system store is a folder stores/<name>/ under the
// data root holding one DER file per certificate, named by a sequence number and the
// certificate's SHA-1 ("0000000001-<sha1>.der"), beside its key-provider link ("<same>.link");
// the sequence numbers keep the order of addition for every process. A store handle holds the
// certificates read at opening plus those added through it; memory stores hold them only in memory.
// The process keeps a copy of each store folder it has read, checked against the folder at every
// open, so that opening a store whose files did not change neither reads nor decodes them again.
#include "wincrypt_internal.h"

#include "capi_x509.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace wincrypt
{
namespace
{

constexpr size_t max_cert_file = 1u << 20;
constexpr size_t max_link_file = 8192;
const char *const builtin_stores[] = {"my", "root", "ca", "addressbook"};

// Serialises sequence numbers and link files of one store folder between processes.
class folder_lock
{
  public:
    explicit folder_lock(const std::string &dir)
    {
        fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~folder_lock()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    folder_lock(const folder_lock &) = delete;
    folder_lock &operator=(const folder_lock &) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

bool time_to_unix(const ASN1_TIME *t, int64_t &out)
{
    struct tm tm {
    };
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return false;
    }
    out = static_cast<int64_t>(timegm(&tm));
    return true;
}

std::vector<BYTE> der_of_type(const ASN1_TYPE *t)
{
    std::vector<BYTE> out;
    if (t == nullptr) {
        return out;
    }
    unsigned char *p = nullptr;
    const int n = i2d_ASN1_TYPE(t, &p);
    if (n > 0) {
        out.assign(p, p + n);
    }
    OPENSSL_free(p);
    return out;
}

std::string oid_text(const ASN1_OBJECT *obj)
{
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

// Points the public structures of c at its own storage: after decoding, and in a copy.
void point_info(cert_ctx *c)
{
    CERT_INFO &i = c->info;
    i.SerialNumber = {static_cast<DWORD>(c->serial_le.size()), c->serial_le.data()};
    i.SignatureAlgorithm.pszObjId = &c->sig_oid[0];
    i.SignatureAlgorithm.Parameters = {static_cast<DWORD>(c->sig_params.size()), c->sig_params.data()};
    i.Issuer = {static_cast<DWORD>(c->issuer.size()), c->issuer.data()};
    i.Subject = {static_cast<DWORD>(c->subject.size()), c->subject.data()};
    i.SubjectPublicKeyInfo.Algorithm.pszObjId = &c->spki_oid[0];
    i.SubjectPublicKeyInfo.Algorithm.Parameters = {static_cast<DWORD>(c->spki_params.size()),
                                                   c->spki_params.data()};
    i.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(c->spki_key.size()), c->spki_key.data(), 0};
    i.IssuerUniqueId = {static_cast<DWORD>(c->issuer_uid.size()), c->issuer_uid.data(), 0};
    i.SubjectUniqueId = {static_cast<DWORD>(c->subject_uid.size()), c->subject_uid.data(), 0};
    for (size_t k = 0; k < c->exts.size(); ++k) {
        c->exts[k].pszObjId = &c->ext_oids[k][0];
        c->exts[k].Value = {static_cast<DWORD>(c->ext_values[k].size()), c->ext_values[k].data()};
    }
    i.cExtension = static_cast<DWORD>(c->exts.size());
    i.rgExtension = c->exts.empty() ? nullptr : c->exts.data();
    c->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    c->pub.pbCertEncoded = c->der.data();
    c->pub.cbCertEncoded = static_cast<DWORD>(c->der.size());
    c->pub.pCertInfo = &c->info;
}

// A new context (refs 1, no store, no link) of the same certificate as t, without decoding it
// again: the decoded certificate itself is shared, as the library shares it between its stores.
cert_ctx *cert_ctx_copy(const cert_ctx *t)
{
    auto *c = new cert_ctx;
    c->magic = cert_magic;
    c->der = t->der;
    X509_up_ref(t->x509.get());
    c->x509.reset(t->x509.get());
    c->info = t->info;
    std::memcpy(c->sha1, t->sha1, sizeof(c->sha1));
    c->serial_le = t->serial_le;
    c->issuer = t->issuer;
    c->subject = t->subject;
    c->sig_params = t->sig_params;
    c->spki_params = t->spki_params;
    c->spki_key = t->spki_key;
    c->issuer_uid = t->issuer_uid;
    c->subject_uid = t->subject_uid;
    c->sig_oid = t->sig_oid;
    c->spki_oid = t->spki_oid;
    c->ext_oids = t->ext_oids;
    c->ext_values = t->ext_values;
    c->exts = t->exts;
    point_info(c);
    return c;
}

// Decodes the fields of c->x509 into c's storage and CERT_INFO (point_info then points them).
bool fill_info(cert_ctx *c)
{
    X509 *x = c->x509.get();
    CERT_INFO &i = c->info;
    i.dwVersion = static_cast<DWORD>(X509_get_version(x));
    if (!serial_le_of(X509_get0_serialNumber(x), c->serial_le)) {
        return false;
    }

    const X509_ALGOR *sig = X509_get0_tbs_sigalg(x);
    const ASN1_OBJECT *sig_obj = nullptr;
    int ptype = 0;
    const void *pval = nullptr;
    X509_ALGOR_get0(&sig_obj, &ptype, &pval, sig);
    c->sig_oid = oid_text(sig_obj);
    c->sig_params = der_of_type(sig->parameter);

    for (int which = 0; which < 2; ++which) {
        const X509_NAME *name = which == 0 ? X509_get_issuer_name(x) : X509_get_subject_name(x);
        const unsigned char *der = nullptr;
        size_t len = 0;
        if (X509_NAME_get0_der(name, &der, &len) != 1) {
            return false;
        }
        std::vector<BYTE> &dst = which == 0 ? c->issuer : c->subject;
        dst.assign(der, der + len);
    }

    int64_t nb = 0;
    int64_t na = 0;
    if (!time_to_unix(X509_get0_notBefore(x), nb) || !time_to_unix(X509_get0_notAfter(x), na)) {
        return false;
    }
    i.NotBefore = filetime_from_unix(nb);
    i.NotAfter = filetime_from_unix(na);

    X509_PUBKEY *pub = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT *key_obj = nullptr;
    const unsigned char *key_bits = nullptr;
    int key_len = 0;
    X509_ALGOR *key_alg = nullptr;
    if (pub == nullptr || X509_PUBKEY_get0_param(&key_obj, &key_bits, &key_len, &key_alg, pub) != 1) {
        return false;
    }
    c->spki_oid = oid_text(key_obj);
    c->spki_params = der_of_type(key_alg != nullptr ? key_alg->parameter : nullptr);
    c->spki_key.assign(key_bits, key_bits + key_len);

    const ASN1_BIT_STRING *iuid = nullptr;
    const ASN1_BIT_STRING *suid = nullptr;
    X509_get0_uids(x, &iuid, &suid);
    if (iuid != nullptr) {
        c->issuer_uid.assign(ASN1_STRING_get0_data(iuid),
                             ASN1_STRING_get0_data(iuid) + ASN1_STRING_length(iuid));
    }
    if (suid != nullptr) {
        c->subject_uid.assign(ASN1_STRING_get0_data(suid),
                              ASN1_STRING_get0_data(suid) + ASN1_STRING_length(suid));
    }

    const int next = X509_get_ext_count(x);
    c->exts.resize(static_cast<size_t>(next));
    for (int k = 0; k < next; ++k) {
        const X509_EXTENSION *e = X509_get_ext(x, k);
        const ASN1_OCTET_STRING *v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION *>(e));
        c->ext_oids.push_back(oid_text(X509_EXTENSION_get_object(const_cast<X509_EXTENSION *>(e))));
        c->ext_values.emplace_back(ASN1_STRING_get0_data(v),
                                   ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
        c->exts[static_cast<size_t>(k)].fCritical = X509_EXTENSION_get_critical(e) != 0 ? TRUE : FALSE;
    }
    return true;
}

std::string seq_name(uint64_t seq, const BYTE sha1[20])
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%010llu", static_cast<unsigned long long>(seq));
    return std::string(buf) + "-" + hex_lower(sha1, 20);
}

// Parses "<10 digits>-<40 hex>.der" (or .link when ext says so).
bool parse_file_name(const std::string &name, const char *ext, uint64_t &seq, std::string &base)
{
    const size_t ext_len = std::strlen(ext);
    if (name.size() != 10 + 1 + 40 + ext_len || name.compare(51, ext_len, ext) != 0 || name[10] != '-') {
        return false;
    }
    seq = 0;
    for (size_t k = 0; k < 10; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(name[k]))) {
            return false;
        }
        seq = seq * 10 + static_cast<uint64_t>(name[k] - '0');
    }
    for (size_t k = 11; k < 51; ++k) {
        const char ch = name[k];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    base = name.substr(0, 51);
    return true;
}

std::string link_text(const prov_link &l)
{
    return "container=" + l.container + "\nprovider=" + l.provider + "\ntype=" + std::to_string(l.prov_type) +
           "\nflags=" + std::to_string(l.flags) + "\nkeyspec=" + std::to_string(l.key_spec) + "\n";
}

bool parse_dword(const std::string &s, DWORD &out)
{
    if (s.empty() || s.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (const char ch : s) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (v > 0xFFFFFFFFu) {
        return false;
    }
    out = static_cast<DWORD>(v);
    return true;
}

bool parse_link(const std::vector<uint8_t> &data, prov_link &l)
{
    const std::string text(data.begin(), data.end());
    size_t pos = 0;
    bool have_container = false;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            eol = text.size();
        }
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string val = line.substr(eq + 1);
        if (key == "container") {
            l.container = val;
            have_container = !val.empty();
        } else if (key == "provider") {
            l.provider = val;
        } else if (key == "type") {
            parse_dword(val, l.prov_type);
        } else if (key == "flags") {
            parse_dword(val, l.flags);
        } else if (key == "keyspec") {
            parse_dword(val, l.key_spec);
        }
    }
    return have_container;
}

struct disk_entry {
    uint64_t seq;
    std::string base;
};

// The certificate files of a folder in order; *complete (when given) tells whether the whole
// folder could be listed.
std::vector<disk_entry> scan_folder(const std::string &dir, bool *complete = nullptr)
{
    std::vector<disk_entry> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        if (complete != nullptr) {
            *complete = false;
        }
        return out;
    }
    for (;;) {
        errno = 0;
        const struct dirent *e = readdir(d);
        if (e == nullptr) {
            if (complete != nullptr) {
                *complete = errno == 0;
            }
            break;
        }
        uint64_t seq = 0;
        std::string base;
        if (parse_file_name(e->d_name, ".der", seq, base)) {
            out.push_back({seq, base});
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const disk_entry &a, const disk_entry &b) { return a.seq < b.seq; });
    return out;
}

cert_store *store_new(bool on_disk)
{
    auto *s = new cert_store;
    s->magic = store_magic;
    s->on_disk = on_disk;
    return s;
}

// ---- System stores kept in memory ----------------------------------------------------------------
//
// Like the real platform, which keeps its system stores in memory, the layer keeps for each store
// folder it has read the certificates found there, decoded, with their links, and every open of a
// system store starts from that copy. Nothing stale is served: each open checks the copy against
// the folder first. The folder's stat changes whenever a file is added, removed or renamed in it;
// a file's stat (device, inode, size, modification and change times to the nanosecond) changes
// whenever it is written, and its change time even when its modification time is set back or it
// is replaced by a rename. What changed is read again, and a certificate is decoded again only
// when its bytes differ. A stat proves nothing about a change made within the same tick of the
// file system's clock as the reading it was taken with, so a stat is relied on only when its times
// lie further back than that tick (see stamp_settled): a file or folder read that soon after a
// change is read again at the next open.

struct file_stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {
    };
    struct timespec ctime {
    };
};

file_stamp stamp_of(const struct stat &st)
{
    file_stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

// The clock the kernel stamps files with (the coarse real-time clock), read before the file is.
struct timespec file_clock_now()
{
    struct timespec now {
    };
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Whether t + margin_ns < now, for margins under a second or two and any t.
bool older_than(const struct timespec &t, int64_t margin_ns, const struct timespec &now)
{
    if (t.tv_sec > now.tv_sec) {
        return false;
    }
    if (t.tv_sec < now.tv_sec - 3) {
        return true;
    }
    const int64_t diff = static_cast<int64_t>(now.tv_sec - t.tv_sec) * 1000000000 + (now.tv_nsec - t.tv_nsec);
    return diff > margin_ns;
}

// Whether every later change of the file must give it another stamp: its times lie further back
// than the file system's time granularity before now (the file clock read before the file's
// contents were). File systems with sub-second times stamp with the kernel's tick (well under
// 10 ms); those that keep whole seconds (times without nanoseconds) round to up to 2 s.
bool stamp_settled(const file_stamp &s, const struct timespec &now)
{
    const bool fine = s.mtime.tv_nsec != 0 || s.ctime.tv_nsec != 0;
    const int64_t margin_ns = fine ? 10000000 : 2000000000;
    return older_than(s.mtime, margin_ns, now) && older_than(s.ctime, margin_ns, now);
}

// Reads a regular file of at most max_size bytes with the stamp of what was read (taken through
// the open file, before reading) and whether that stamp is settled against the file clock read
// before the file was opened.
bool read_stamped(const std::string &path, size_t max_size, std::vector<uint8_t> &out, file_stamp &stamp,
                  bool &settled)
{
    const struct timespec now = file_clock_now();
    struct stat st {
    };
    kvt_read_options options;
    options.opened = &st;
    // The store's own files are never links: a link is refused like any file that is not one.
    options.no_follow = true;
    if (!kvt_file_read(path, max_size, out, options)) {
        return false;
    }
    stamp = stamp_of(st);
    settled = stamp_settled(stamp, now);
    return true;
}

// One certificate file of a folder as last read, with its link file.
struct cached_file {
    uint64_t seq = 0;
    std::string base;
    bool der_read = false; // der_stamp and cert describe the file's contents
    file_stamp der_stamp;
    bool der_settled = false;
    cert_ctx *cert = nullptr; // the decoded certificate (refs 1, no store); null when it is none
    bool link_read = false;   // the link file was found absent, or read with link_stamp
    bool link_present = false;
    file_stamp link_stamp;
    bool link_settled = false;
    bool has_link = false;
    prov_link link;

    cached_file() = default;
    cached_file(const cached_file &) = delete;
    cached_file &operator=(const cached_file &) = delete;
    ~cached_file() { drop_cert(); }

    void drop_cert()
    {
        if (cert != nullptr) {
            cert_ctx_release(cert);
            cert = nullptr;
        }
    }
};

// A store folder as last read: its files in order of their sequence numbers.
struct cached_folder {
    bool listed = false;
    file_stamp stamp;
    bool settled = false;
    std::vector<std::unique_ptr<cached_file>> files;
    uint64_t last_use = 0;
};

// The process's copy of the store folders it has opened, the few most recently used.
struct folder_cache {
    std::mutex mu;
    std::map<std::string, cached_folder> folders;
    uint64_t uses = 0;
};

constexpr size_t max_cached_folders = 16;

// Never destroyed: the certificates it holds must not be freed after the crypto library's own
// clean-up at exit.
folder_cache &the_folder_cache()
{
    static folder_cache *const cache = new folder_cache;
    return *cache;
}

// The folder's entry (made when missing, making room by dropping the least recently used one).
cached_folder &cache_entry(folder_cache &cache, const std::string &dir)
{
    auto it = cache.folders.find(dir);
    if (it == cache.folders.end()) {
        if (cache.folders.size() >= max_cached_folders) {
            auto oldest = cache.folders.begin();
            for (auto k = cache.folders.begin(); k != cache.folders.end(); ++k) {
                if (k->second.last_use < oldest->second.last_use) {
                    oldest = k;
                }
            }
            cache.folders.erase(oldest);
        }
        it = cache.folders.emplace(dir, cached_folder()).first;
    }
    it->second.last_use = ++cache.uses;
    return it->second;
}

// Brings the certificate of f up to date with its file; false when the file is gone.
bool refresh_cert(cached_file &f, const std::string &path)
{
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0) {
        f.der_read = false;
        f.drop_cert();
        return false;
    }
    if (f.der_read && f.der_settled && same_stamp(f.der_stamp, stamp_of(st))) {
        return true;
    }
    std::vector<uint8_t> der;
    f.der_read = read_stamped(path, max_cert_file, der, f.der_stamp, f.der_settled);
    if (!f.der_read) {
        f.drop_cert();
        return true;
    }
    if (f.cert != nullptr && f.cert->der == der) {
        return true;
    }
    f.drop_cert();
    f.cert = cert_ctx_new(der.data(), der.size());
    return true;
}

// Brings the link of f up to date with its file. While the folder's own stamp holds, a link file
// that was absent still is (adding one changes the folder).
void refresh_link(cached_file &f, const std::string &path, bool folder_unchanged)
{
    if (f.link_read && !f.link_present && folder_unchanged) {
        return;
    }
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0) {
        const bool absent = errno == ENOENT;
        f.link_read = absent;
        f.link_present = false;
        f.has_link = false;
        f.link = prov_link();
        return;
    }
    if (f.link_read && f.link_present && f.link_settled && same_stamp(f.link_stamp, stamp_of(st))) {
        return;
    }
    std::vector<uint8_t> text;
    f.link = prov_link();
    f.link_present = read_stamped(path, max_link_file, text, f.link_stamp, f.link_settled);
    f.link_read = f.link_present;
    f.has_link = f.link_present && parse_link(text, f.link);
}

// Brings the copy of folder dir up to date; dir_st is the folder's stat, taken before this.
void refresh_folder(cached_folder &folder, const std::string &dir, const struct stat &dir_st)
{
    const file_stamp stamp = stamp_of(dir_st);
    const bool unchanged = folder.listed && folder.settled && same_stamp(folder.stamp, stamp);
    if (!unchanged) {
        const bool settled = stamp_settled(stamp, file_clock_now());
        bool complete = false;
        const std::vector<disk_entry> names = scan_folder(dir, &complete);
        // A listing that failed part way is used once and not relied on.
        folder.settled = settled && complete;
        folder.stamp = stamp;
        folder.listed = true;
        std::map<std::string, std::unique_ptr<cached_file>> known;
        for (std::unique_ptr<cached_file> &f : folder.files) {
            known[f->base] = std::move(f);
        }
        folder.files.clear();
        for (const disk_entry &e : names) {
            auto it = known.find(e.base);
            std::unique_ptr<cached_file> f = it != known.end() ? std::move(it->second) : nullptr;
            if (!f) {
                f.reset(new cached_file);
                f->base = e.base;
            }
            f->seq = e.seq;
            folder.files.push_back(std::move(f));
        }
    }
    const std::string prefix = dir + "/";
    for (std::unique_ptr<cached_file> &f : folder.files) {
        if (!refresh_cert(*f, prefix + f->base + ".der")) {
            // Gone although the folder's stamp held: list the folder again next time.
            folder.settled = false;
            continue;
        }
        if (f->cert != nullptr) {
            refresh_link(*f, prefix + f->base + ".link", unchanged);
        }
    }
}

// Fills s with the certificates of its folder (dir_st: the folder's stat, taken before this).
void load_folder(cert_store *s, const struct stat &dir_st)
{
    folder_cache &cache = the_folder_cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    cached_folder &folder = cache_entry(cache, s->dir);
    refresh_folder(folder, s->dir, dir_st);
    for (const std::unique_ptr<cached_file> &f : folder.files) {
        if (f->cert == nullptr) {
            continue;
        }
        cert_ctx *c = cert_ctx_copy(f->cert);
        c->store = s;
        c->pub.hCertStore = s;
        c->seq = f->seq;
        c->file_base = f->base;
        c->has_link = f->has_link;
        c->link = f->link;
        s->certs.push_back(c);
    }
    SetLastError(0);
}

HCERTSTORE open_system(const std::string &name, DWORD flags)
{
    const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    std::string folder;
    if (!store_folder_name(name, folder)) {
        return nullptr;
    }
    const std::string root = data_root();
    if (root.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    const std::string dir = root + "/stores/" + folder;
    const bool builtin = std::find_if(std::begin(builtin_stores), std::end(builtin_stores),
                                      [&](const char *b) { return folder == b; }) != std::end(builtin_stores);
    struct stat st {
    };
    const bool exists = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!exists) {
        if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0 && !builtin) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (!make_dirs(dir) || stat(dir.c_str(), &st) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    } else if ((flags & CERT_STORE_CREATE_NEW_FLAG) != 0) {
        SetLastError(ERROR_FILE_EXISTS);
        return nullptr;
    }
    cert_store *s = store_new(true);
    s->dir = dir;
    s->name = name;
    s->read_only = (flags & CERT_STORE_READONLY_FLAG) != 0;
    load_folder(s, st);
    return s;
}

} // namespace

bool store_folder_name(const std::string &name, std::string &folder)
{
    if (name.empty() || name.size() > 64 || name[0] == '.') {
        SetLastError(E_INVALIDARG);
        return false;
    }
    folder.clear();
    for (const char ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7F || ch == '/' || ch == '\\') {
            SetLastError(E_INVALIDARG);
            return false;
        }
        folder.push_back(u < 0x80 ? static_cast<char>(std::tolower(u)) : ch);
    }
    return true;
}

cert_ctx *cert_ctx_new(const BYTE *der, size_t len)
{
    if (der == nullptr || len == 0) {
        SetLastError(CRYPT_E_ASN1_EOD);
        return nullptr;
    }
    if (der[0] != 0x30) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    if (len > 0x7FFFFFFF) {
        SetLastError(CRYPT_E_ASN1_LARGE);
        return nullptr;
    }
    const unsigned char *p = der;
    kvt_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(len)));
    ERR_clear_error();
    if (!x) {
        SetLastError(CRYPT_E_ASN1_CORRUPT);
        return nullptr;
    }
    auto *c = new cert_ctx;
    c->magic = cert_magic;
    c->der.assign(der, p);
    c->x509 = std::move(x);
    if (!fill_info(c)) {
        delete c;
        SetLastError(CRYPT_E_ASN1_CORRUPT);
        return nullptr;
    }
    unsigned int n = 0;
    EVP_Digest(c->der.data(), c->der.size(), c->sha1, &n, EVP_sha1(), nullptr);
    point_info(c);
    c->pub.hCertStore = nullptr;
    return c;
}

cert_ctx *cert_ctx_from(PCCERT_CONTEXT p)
{
    if (p == nullptr) {
        return nullptr;
    }
    auto *c = reinterpret_cast<cert_ctx *>(const_cast<CERT_CONTEXT *>(p));
    return c->magic == cert_magic ? c : nullptr;
}

void cert_ctx_addref(cert_ctx *c)
{
    c->refs.fetch_add(1);
    if (c->store != nullptr) {
        c->store->refs.fetch_add(1);
    }
}

void cert_ctx_release(cert_ctx *c)
{
    cert_store *s = c->store;
    if (c->refs.fetch_sub(1) == 1) {
        c->magic = 0;
        delete c;
    }
    if (s != nullptr) {
        store_release(s);
    }
}

cert_store *store_from(HCERTSTORE h)
{
    auto *s = static_cast<cert_store *>(h);
    return s != nullptr && s->magic == store_magic ? s : nullptr;
}

void store_release(cert_store *s)
{
    if (s->refs.fetch_sub(1) != 1) {
        return;
    }
    for (cert_ctx *c : s->certs) {
        if (c->refs.fetch_sub(1) == 1) {
            c->magic = 0;
            delete c;
        }
    }
    s->magic = 0;
    delete s;
}

bool cert_get_link(PCCERT_CONTEXT p, prov_link &out)
{
    cert_ctx *c = cert_ctx_from(p);
    if (c == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> lock(c->store != nullptr ? c->store->mu : c->prop_mu);
    if (!c->has_link) {
        return false;
    }
    out = c->link;
    return true;
}

namespace
{

// The first matching context after prev (by sequence number, so that deleting prev does not lose
// the place), with a caller reference.
cert_ctx *next_after(cert_store *s, const cert_ctx *prev, const std::function<bool(const cert_ctx *)> &match)
{
    std::lock_guard<std::mutex> lock(s->mu);
    for (cert_ctx *c : s->certs) {
        if (prev != nullptr && prev->store == s && c->seq <= prev->seq) {
            continue;
        }
        if (match(c)) {
            cert_ctx_addref(c);
            return c;
        }
    }
    return nullptr;
}

bool names_equal(const std::vector<BYTE> &a, const CERT_NAME_BLOB *b)
{
    return b != nullptr && a.size() == b->cbData &&
           (a.empty() || std::memcmp(a.data(), b->pbData, a.size()) == 0);
}

bool magnitudes_equal(const CRYPT_INTEGER_BLOB &a, const CRYPT_INTEGER_BLOB &b)
{
    DWORD na = a.cbData;
    DWORD nb = b.cbData;
    while (na > 0 && a.pbData[na - 1] == 0) {
        --na;
    }
    while (nb > 0 && b.pbData[nb - 1] == 0) {
        --nb;
    }
    return na == nb && (na == 0 || std::memcmp(a.pbData, b.pbData, na) == 0);
}

// Adds c (a fresh context, refs 1, no store) to s; takes over c. Returns the store's context with
// a caller reference, or null.
cert_ctx *store_add(cert_store *s, cert_ctx *c, DWORD disposition)
{
    std::lock_guard<std::mutex> lock(s->mu);
    cert_ctx *existing = nullptr;
    for (cert_ctx *e : s->certs) {
        if (std::memcmp(e->sha1, c->sha1, 20) == 0) {
            existing = e;
            break;
        }
    }
    if (existing != nullptr) {
        if (disposition == CERT_STORE_ADD_NEW) {
            cert_ctx_release(c);
            SetLastError(CRYPT_E_EXISTS);
            return nullptr;
        }
        // The certificate is the same bytes; what can differ is its key-provider link, which the
        // new context brings when it has one.
        if (c->has_link && (!existing->has_link || disposition != CERT_STORE_ADD_USE_EXISTING)) {
            if (s->on_disk) {
                folder_lock fl(s->dir);
                const std::string text = link_text(c->link);
                if (!fl.ok() || !kvt_file_write_atomic(s->dir + "/" + existing->file_base + ".link",
                                                       text.data(), text.size(), 0600)) {
                    cert_ctx_release(c);
                    SetLastError(ERROR_WRITE_FAULT);
                    return nullptr;
                }
            }
            existing->link = c->link;
            existing->has_link = true;
        }
        cert_ctx_release(c);
        cert_ctx_addref(existing);
        return existing;
    }
    if (s->on_disk) {
        folder_lock fl(s->dir);
        if (!fl.ok()) {
            cert_ctx_release(c);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // Another process may have added certificates since this handle was opened: the new
        // sequence number follows every file in the folder, and the same certificate already
        // there is reused.
        uint64_t max_seq = 0;
        std::string same;
        const std::string sha = hex_lower(c->sha1, 20);
        for (const disk_entry &e : scan_folder(s->dir)) {
            max_seq = std::max(max_seq, e.seq);
            if (e.base.compare(11, 40, sha) == 0) {
                same = e.base;
                c->seq = e.seq;
            }
        }
        if (same.empty()) {
            c->seq = max_seq + 1;
            c->file_base = seq_name(c->seq, c->sha1);
            if (!kvt_file_write_atomic(s->dir + "/" + c->file_base + ".der", c->der.data(), c->der.size(),
                                       0600)) {
                cert_ctx_release(c);
                SetLastError(ERROR_WRITE_FAULT);
                return nullptr;
            }
        } else {
            c->file_base = same;
            std::vector<uint8_t> link;
            kvt_read_options own;
            own.no_follow = true;
            if (!c->has_link && kvt_file_read(s->dir + "/" + same + ".link", max_link_file, link, own)) {
                c->has_link = parse_link(link, c->link);
            }
        }
        if (c->has_link) {
            const std::string text = link_text(c->link);
            if (!kvt_file_write_atomic(s->dir + "/" + c->file_base + ".link", text.data(), text.size(),
                                       0600)) {
                cert_ctx_release(c);
                SetLastError(ERROR_WRITE_FAULT);
                return nullptr;
            }
        }
    } else {
        c->seq = ++s->mem_seq;
    }
    c->store = s;
    c->pub.hCertStore = s;
    // The membership reference is c's initial one; the caller's reference holds the store too.
    s->certs.push_back(c);
    std::sort(s->certs.begin(), s->certs.end(),
              [](const cert_ctx *a, const cert_ctx *b) { return a->seq < b->seq; });
    cert_ctx_addref(c);
    return c;
}

BOOL hand_out(cert_ctx *c, PCCERT_CONTEXT *out)
{
    if (c == nullptr) {
        return FALSE;
    }
    if (out != nullptr) {
        *out = &c->pub;
    } else {
        cert_ctx_release(c);
    }
    return TRUE;
}

} // namespace

} // namespace wincrypt

using namespace wincrypt;

extern "C" {

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void *pvPara)
{
    (void)dwEncodingType;
    (void)hCryptProv;
    if (!crypto_ready()) {
        SetLastError(NTE_FAIL);
        return nullptr;
    }
    const auto prov = reinterpret_cast<uintptr_t>(lpszStoreProvider);
    if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY) ||
        (prov > 0xFFFF && std::strcmp(lpszStoreProvider, sz_CERT_STORE_PROV_MEMORY) == 0)) {
        return store_new(false);
    }
    std::string name;
    if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_A)) {
        if (pvPara == nullptr) {
            SetLastError(E_INVALIDARG);
            return nullptr;
        }
        name = static_cast<const char *>(pvPara);
    } else if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W) ||
               (prov > 0xFFFF && std::strcmp(lpszStoreProvider, sz_CERT_STORE_PROV_SYSTEM) == 0)) {
        if (pvPara == nullptr || !wide_to_utf8(static_cast<const wchar_t *>(pvPara), name)) {
            SetLastError(E_INVALIDARG);
            return nullptr;
        }
    } else {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return open_system(name, dwFlags);
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol)
{
    (void)hProv;
    if (!crypto_ready()) {
        SetLastError(NTE_FAIL);
        return nullptr;
    }
    if (szSubsystemProtocol == nullptr) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    return open_system(szSubsystemProtocol, CERT_SYSTEM_STORE_CURRENT_USER);
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol)
{
    (void)hProv;
    if (!crypto_ready()) {
        SetLastError(NTE_FAIL);
        return nullptr;
    }
    std::string name;
    if (szSubsystemProtocol == nullptr || !wide_to_utf8(szSubsystemProtocol, name)) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    return open_system(name, CERT_SYSTEM_STORE_CURRENT_USER);
}

HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore)
{
    cert_store *s = store_from(hCertStore);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    s->refs.fetch_add(1);
    return s;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags)
{
    if (hCertStore == nullptr) {
        return TRUE;
    }
    cert_store *s = store_from(hCertStore);
    if (s == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    // A forced close on Windows frees contexts that callers still hold; here they stay valid until
    // freed, which is what every caller that closes with force after handing out a context needs.
    const bool pending = s->refs.load() > 1;
    store_release(s);
    if ((dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) != 0 && pending) {
        return fail(CRYPT_E_PENDING_CLOSE);
    }
    return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext)
{
    return CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_ANY,
                                      nullptr, pPrevCertContext);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void *pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext)
{
    (void)dwCertEncodingType;
    (void)dwFindFlags;
    cert_ctx *prev = cert_ctx_from(pPrevCertContext);
    cert_store *s = store_from(hCertStore);
    if (s == nullptr) {
        if (prev != nullptr) {
            cert_ctx_release(prev);
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::function<bool(const cert_ctx *)> match;
    std::string needle;
    switch (dwFindType) {
    case CERT_FIND_ANY:
        match = [](const cert_ctx *) { return true; };
        break;
    case CERT_FIND_SHA1_HASH: {
        const auto *h = static_cast<const CRYPT_HASH_BLOB *>(pvFindPara);
        if (h == nullptr || h->cbData != 20 || h->pbData == nullptr) {
            match = [](const cert_ctx *) { return false; };
        } else {
            match = [h](const cert_ctx *c) { return std::memcmp(c->sha1, h->pbData, 20) == 0; };
        }
        break;
    }
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME: {
        const auto *n = static_cast<const CERT_NAME_BLOB *>(pvFindPara);
        const bool subject = dwFindType == CERT_FIND_SUBJECT_NAME;
        match = [n, subject](const cert_ctx *c) { return names_equal(subject ? c->subject : c->issuer, n); };
        break;
    }
    case CERT_FIND_SUBJECT_STR_A: {
        const char *para = static_cast<const char *>(pvFindPara);
        needle = para != nullptr ? para : "";
        std::transform(needle.begin(), needle.end(), needle.begin(), [](char ch) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        });
        match = [&needle](const cert_ctx *c) {
            kvt_ptr<BIO> mem(BIO_new(BIO_s_mem()));
            if (!mem || X509_NAME_print_ex(mem.get(), X509_get_subject_name(c->x509.get()), 0,
                                           XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
                return false;
            }
            char *data = nullptr;
            const long len = BIO_get_mem_data(mem.get(), &data);
            std::string text(data, static_cast<size_t>(len));
            std::transform(text.begin(), text.end(), text.begin(), [](char ch) {
                return static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            });
            return text.find(needle) != std::string::npos;
        };
        break;
    }
    case CERT_FIND_SUBJECT_CERT: {
        const auto *info = static_cast<const CERT_INFO *>(pvFindPara);
        match = [info](const cert_ctx *c) {
            if (info == nullptr || !names_equal(c->issuer, &info->Issuer)) {
                return false;
            }
            // Serial numbers are positive (RFC 5280); callers that reverse the library's
            // magnitude octets leave out the sign octet of a serial with its high bit set, so the
            // search compares magnitudes: high zero octets do not count.
            return magnitudes_equal(c->info.SerialNumber, info->SerialNumber);
        };
        break;
    }
    case CERT_FIND_EXISTING: {
        const cert_ctx *other = cert_ctx_from(static_cast<PCCERT_CONTEXT>(pvFindPara));
        match = [other](const cert_ctx *c) { return other != nullptr && c->der == other->der; };
        break;
    }
    case CERT_FIND_ISSUER_OF: {
        const cert_ctx *other = cert_ctx_from(static_cast<PCCERT_CONTEXT>(pvFindPara));
        match = [other](const cert_ctx *c) { return other != nullptr && c->subject == other->issuer; };
        break;
    }
    case CERT_FIND_PUBLIC_KEY: {
        const auto *pk = static_cast<const CERT_PUBLIC_KEY_INFO *>(pvFindPara);
        match = [pk](const cert_ctx *c) {
            return pk != nullptr && pk->Algorithm.pszObjId != nullptr &&
                   c->spki_oid == pk->Algorithm.pszObjId && c->spki_key.size() == pk->PublicKey.cbData &&
                   (c->spki_key.empty() ||
                    std::memcmp(c->spki_key.data(), pk->PublicKey.pbData, c->spki_key.size()) == 0);
        };
        break;
    }
    default:
        if (prev != nullptr) {
            cert_ctx_release(prev);
        }
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    cert_ctx *found = next_after(s, prev, match);
    if (prev != nullptr) {
        cert_ctx_release(prev);
    }
    if (found == nullptr) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return &found->pub;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE *pbCertEncoded,
                                            DWORD cbCertEncoded)
{
    (void)dwCertEncodingType;
    if (!crypto_ready()) {
        SetLastError(NTE_FAIL);
        return nullptr;
    }
    cert_ctx *c = cert_ctx_new(pbCertEncoded, cbCertEncoded);
    return c != nullptr ? &c->pub : nullptr;
}

X509 *capi_certificate_x509(PCCERT_CONTEXT pCertContext)
{
    X509 *x = cert_x509(pCertContext);
    if (x == nullptr || X509_up_ref(x) != 1) {
        return nullptr;
    }
    return x;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext)
{
    cert_ctx *c = cert_ctx_from(pCertContext);
    if (c == nullptr) {
        return nullptr;
    }
    cert_ctx_addref(c);
    return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext)
{
    cert_ctx *c = cert_ctx_from(pCertContext);
    if (c != nullptr) {
        cert_ctx_release(c);
    }
    return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE *pbCertEncoded, DWORD cbCertEncoded, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT *ppCertContext)
{
    (void)dwCertEncodingType;
    if (!crypto_ready()) {
        return fail(NTE_FAIL);
    }
    cert_store *s = store_from(hCertStore);
    if (s == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        return fail(E_INVALIDARG);
    }
    if (s->read_only) {
        return fail(E_ACCESSDENIED);
    }
    cert_ctx *c = cert_ctx_new(pbCertEncoded, cbCertEncoded);
    if (c == nullptr) {
        return FALSE;
    }
    return hand_out(store_add(s, c, dwAddDisposition), ppCertContext);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT *ppStoreContext)
{
    cert_store *s = store_from(hCertStore);
    cert_ctx *src = cert_ctx_from(pCertContext);
    if (s == nullptr || src == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        return fail(E_INVALIDARG);
    }
    if (s->read_only) {
        return fail(E_ACCESSDENIED);
    }
    cert_ctx *c = cert_ctx_copy(src);
    prov_link link;
    if (cert_get_link(pCertContext, link)) {
        c->link = link;
        c->has_link = true;
    }
    return hand_out(store_add(s, c, dwAddDisposition), ppStoreContext);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext)
{
    cert_ctx *c = cert_ctx_from(pCertContext);
    if (c == nullptr) {
        return fail(E_INVALIDARG);
    }
    cert_store *s = c->store;
    BOOL ok = TRUE;
    if (s != nullptr) {
        if (s->read_only) {
            cert_ctx_release(c);
            return fail(E_ACCESSDENIED);
        }
        std::lock_guard<std::mutex> lock(s->mu);
        auto it = std::find(s->certs.begin(), s->certs.end(), c);
        if (it != s->certs.end()) {
            if (s->on_disk && !c->file_base.empty()) {
                folder_lock fl(s->dir);
                unlink((s->dir + "/" + c->file_base + ".link").c_str());
                if (unlink((s->dir + "/" + c->file_base + ".der").c_str()) != 0 && errno != ENOENT) {
                    ok = FALSE;
                }
            }
            s->certs.erase(it);
            // The store's membership reference goes; the caller's goes below.
            c->refs.fetch_sub(1);
        }
    }
    cert_ctx_release(c);
    if (!ok) {
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return ok;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void *pvData,
                                       DWORD *pcbData)
{
    cert_ctx *c = cert_ctx_from(pCertContext);
    if (c == nullptr || pcbData == nullptr) {
        return fail(E_INVALIDARG);
    }
    auto *out = static_cast<BYTE *>(pvData);
    switch (dwPropId) {
    case CERT_SHA1_HASH_PROP_ID:
        return copy_out(c->sha1, 20, out, pcbData);
    case CERT_MD5_HASH_PROP_ID: {
        BYTE md5[16];
        unsigned int n = 0;
        if (EVP_Digest(c->der.data(), c->der.size(), md5, &n, EVP_md5(), nullptr) != 1) {
            return fail(NTE_BAD_ALGID);
        }
        return copy_out(md5, sizeof(md5), out, pcbData);
    }
    case CERT_KEY_PROV_INFO_PROP_ID:
    case CERT_KEY_SPEC_PROP_ID: {
        prov_link link;
        if (!cert_get_link(pCertContext, link)) {
            return fail(CRYPT_E_NOT_FOUND);
        }
        if (dwPropId == CERT_KEY_SPEC_PROP_ID) {
            return copy_out(&link.key_spec, sizeof(DWORD), out, pcbData);
        }
        std::wstring container;
        std::wstring provider;
        if (!utf8_to_wide(link.container, container) || !utf8_to_wide(link.provider, provider)) {
            return fail(CRYPT_E_NOT_FOUND);
        }
        const size_t head = sizeof(CRYPT_KEY_PROV_INFO);
        const size_t csize = (container.size() + 1) * sizeof(wchar_t);
        const size_t psize = (provider.size() + 1) * sizeof(wchar_t);
        const size_t total = head + csize + psize;
        if (out == nullptr || *pcbData < total) {
            return copy_out(nullptr, total, out, pcbData);
        }
        std::memset(out, 0, total);
        auto *info = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(out);
        auto *cw = reinterpret_cast<wchar_t *>(out + head);
        auto *pw = reinterpret_cast<wchar_t *>(out + head + csize);
        std::memcpy(cw, container.c_str(), csize);
        std::memcpy(pw, provider.c_str(), psize);
        info->pwszContainerName = cw;
        info->pwszProvName = pw;
        info->dwProvType = link.prov_type;
        info->dwFlags = link.flags;
        info->cProvParam = 0;
        info->rgProvParam = nullptr;
        info->dwKeySpec = link.key_spec;
        *pcbData = static_cast<DWORD>(total);
        return TRUE;
    }
    default:
        return fail(CRYPT_E_NOT_FOUND);
    }
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void *pvData)
{
    (void)dwFlags;
    cert_ctx *c = cert_ctx_from(pCertContext);
    if (c == nullptr) {
        return fail(E_INVALIDARG);
    }
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) {
        return fail(E_INVALIDARG);
    }
    prov_link link;
    const auto *info = static_cast<const CRYPT_KEY_PROV_INFO *>(pvData);
    if (info != nullptr) {
        if (info->pwszContainerName == nullptr || !wide_to_utf8(info->pwszContainerName, link.container) ||
            link.container.empty() || link.container.find('\n') != std::string::npos) {
            return fail(E_INVALIDARG);
        }
        if (info->pwszProvName != nullptr && (!wide_to_utf8(info->pwszProvName, link.provider) ||
                                              link.provider.find('\n') != std::string::npos)) {
            return fail(E_INVALIDARG);
        }
        link.prov_type = info->dwProvType;
        link.flags = info->dwFlags;
        link.key_spec = info->dwKeySpec;
    }
    cert_store *s = c->store;
    std::unique_lock<std::mutex> lock(s != nullptr ? s->mu : c->prop_mu);
    if (s != nullptr && s->on_disk && !c->file_base.empty()) {
        if (s->read_only) {
            return fail(E_ACCESSDENIED);
        }
        folder_lock fl(s->dir);
        const std::string path = s->dir + "/" + c->file_base + ".link";
        if (info != nullptr) {
            const std::string text = link_text(link);
            if (!fl.ok() || !kvt_file_write_atomic(path, text.data(), text.size(), 0600)) {
                return fail(ERROR_WRITE_FAULT);
            }
        } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail(ERROR_ACCESS_DENIED);
        }
    }
    c->has_link = info != nullptr;
    c->link = link;
    return TRUE;
}

BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1,
                                PCERT_NAME_BLOB pCertName2)
{
    (void)dwCertEncodingType;
    if (pCertName1 == nullptr || pCertName2 == nullptr || pCertName1->cbData != pCertName2->cbData) {
        return FALSE;
    }
    return pCertName1->cbData == 0 ||
           std::memcmp(pCertName1->pbData, pCertName2->pbData, pCertName1->cbData) == 0;
}

BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2)
{
    if (pInt1 == nullptr || pInt2 == nullptr) {
        return FALSE;
    }
    // Little-endian two's complement: high octets that only extend the sign do not count.
    auto significant = [](const CRYPT_INTEGER_BLOB *b) {
        DWORD n = b->cbData;
        while (n > 1) {
            const BYTE top = b->pbData[n - 1];
            const BYTE next = b->pbData[n - 2];
            if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0)) {
                --n;
            } else {
                break;
            }
        }
        return n;
    };
    const DWORD n1 = significant(pInt1);
    const DWORD n2 = significant(pInt2);
    return n1 == n2 && (n1 == 0 || std::memcmp(pInt1->pbData, pInt2->pbData, n1) == 0);
}

LONG CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo)
{
    if (pCertInfo == nullptr) {
        return 0;
    }
    const int64_t now = pTimeToVerify != nullptr ? unix_from_filetime(*pTimeToVerify)
                                                 : static_cast<int64_t>(std::time(nullptr));
    if (now < unix_from_filetime(pCertInfo->NotBefore)) {
        return -1;
    }
    if (now > unix_from_filetime(pCertInfo->NotAfter)) {
        return 1;
    }
    return 0;
}

} // extern "C"
