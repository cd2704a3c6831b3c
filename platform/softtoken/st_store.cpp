// A token's folder: "token.dat" (the count of failed PIN tries, the token key sealed under the PIN
// and the digest of the sealed key), "objects/" with one file per token object, and ".lock", which every
// change holds with flock. Files are written to a temporary name and renamed into place, mode 0600; folders
// 0700.
//
// Object files: "VSTO", version 1, kind (0 public, 1 private), then
//   public:  the attribute record and its GOST R 34.11-2012 256-bit digest (damage shows);
//   private: the length of a clear record (4 bytes LE) with the attributes that let a damaged
//            object still be found (class, key type, id, label, token, private), then all its
//            attributes sealed under the token key.
#include "st_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/kvt_file.h"
#include "base/kvt_random.h"
#include "keyseal/keyseal.h"

#include "hash_low/gost_r3411_2012.h"
#include "kvt_common.h"

namespace st
{
namespace
{

const char state_magic[4] = {'V', 'S', 'T', 'T'};
const char object_magic[4] = {'V', 'S', 'T', 'O'};
const CK_ATTRIBUTE_TYPE clear_types[] = {CKA_CLASS, CKA_KEY_TYPE, CKA_ID, CKA_LABEL, CKA_TOKEN, CKA_PRIVATE};

// Holds the folder's lock for its lifetime. A folder already locked by this process (setting a
// token up writes its imported objects) is not locked again: flock would wait for itself. The
// module lock serialises every caller, so the count needs no lock of its own.
class FolderLock
{
  public:
    explicit FolderLock(const std::string &dir) : dir_(dir)
    {
        int &depth = held()[dir_];
        if (depth > 0) {
            ++depth;
            nested_ = true;
            return;
        }
        fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
            depth = 1;
        }
    }
    ~FolderLock()
    {
        if (nested_ || fd_ >= 0) {
            if (--held()[dir_] == 0) {
                held().erase(dir_);
            }
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool ok() const { return nested_ || fd_ >= 0; }

  private:
    static std::map<std::string, int> &held()
    {
        static std::map<std::string, int> folders;
        return folders;
    }
    std::string dir_;
    int fd_ = -1;
    bool nested_ = false;
};

bool make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st_buf;
        return stat(path.c_str(), &st_buf) == 0 && S_ISDIR(st_buf.st_mode);
    }
    if (errno == ENOENT) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0 && make_dir(path.substr(0, slash))) {
            return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
        }
    }
    return false;
}

// Reads one of the token's own files (its state or an object): never through a link, so that a
// link planted in the folder is refused like a FIFO or a device, and at most max_file_size bytes.
bool read_file(const std::string &path, Bytes *out)
{
    kvt_read_options options;
    options.no_follow = true;
    return static_cast<bool>(kvt_file_read(path, max_file_size, *out, options));
}

// The token's files are the user's alone.
bool write_file(const std::string &path, const Bytes &data)
{
    return kvt_file_write_atomic(path, data.data(), data.size(), 0600);
}

std::string objects_dir(const Token *t)
{
    return t->cfg.dir + "/objects";
}

std::string state_path(const Token *t)
{
    return t->cfg.dir + "/token.dat";
}

Bytes digest256(const uint8_t *data, size_t size)
{
    Bytes d(32);
    GOSTR3411_2012_256_Transform(data, size, d.data());
    return d;
}

std::map<CK_ATTRIBUTE_TYPE, Bytes> clear_part(const std::map<CK_ATTRIBUTE_TYPE, Bytes> &attrs)
{
    std::map<CK_ATTRIBUTE_TYPE, Bytes> out;
    for (const CK_ATTRIBUTE_TYPE type : clear_types) {
        const auto it = attrs.find(type);
        if (it != attrs.end()) {
            out.insert(*it);
        }
    }
    return out;
}

// Reads one object file into obj; false marks it damaged (what could be read stays).
bool parse_object_file(const Bytes &file, Object *obj)
{
    if (file.size() < 6 || memcmp(file.data(), object_magic, 4) != 0 || file[4] != 1) {
        return false;
    }
    if (file[5] == 0) {
        if (file.size() < 6 + 32) {
            return false;
        }
        const Bytes record(file.begin() + 6, file.end() - 32);
        if (digest256(record.data(), record.size()) != Bytes(file.end() - 32, file.end())) {
            return false;
        }
        return parse_attrs(record.data(), record.size(), &obj->attrs);
    }
    if (file[5] != 1 || file.size() < 10) {
        return false;
    }
    obj->priv = true;
    const size_t clear_len = kvt_load_le32(file.data() + 6);
    if (file.size() - 10 < clear_len) {
        return false;
    }
    if (!parse_attrs(file.data() + 10, clear_len, &obj->attrs)) {
        return false;
    }
    obj->sealed.assign(file.begin() + 10 + static_cast<std::ptrdiff_t>(clear_len), file.end());
    return true;
}

// The first line of the PIN file, without its line end.
bool read_pin_file(const std::string &path, kvt_secret *pin)
{
    if (!kvt_file_read(path, max_file_size, *pin)) {
        return false;
    }
    const uint8_t *const begin = pin->data();
    const uint8_t *const end =
        std::find_if(begin, begin + pin->size(), [](uint8_t c) { return c == '\n' || c == '\r'; });
    pin->resize(static_cast<size_t>(end - begin));
    return true;
}

// Version 2 ends with the GOST R 34.11-2012 256-bit digest of the sealed token key, so that a
// damaged key shows before the PIN is tried: a changed byte would otherwise fail the PIN check
// and count as a wrong try. Version 1 files (no digest) are still read and become 2 when written.
Bytes state_record(uint32_t tries, const uint8_t *sealed, size_t sealed_len)
{
    Bytes out(state_magic, state_magic + 4);
    out.push_back(2);
    out.resize(9);
    kvt_store_le32(out.data() + 5, tries);
    out.insert(out.end(), sealed, sealed + sealed_len);
    const Bytes d = digest256(sealed, sealed_len);
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

// The count of failed tries and the length of the sealed key, which starts at byte 9.
bool parse_state(const Bytes &file, uint32_t *tries, size_t *sealed_len)
{
    if (file.size() < 9 || memcmp(file.data(), state_magic, 4) != 0 || (file[4] != 1 && file[4] != 2)) {
        return false;
    }
    size_t len = file.size() - 9;
    if (file[4] == 2) {
        if (len < 32) {
            return false;
        }
        len -= 32;
        if (digest256(file.data() + 9, len) != Bytes(file.end() - 32, file.end())) {
            return false;
        }
    }
    *tries = kvt_load_le32(file.data() + 5);
    *sealed_len = len;
    return true;
}

// Makes a new token's state: a random token key sealed under the PIN of pin_file, then the
// import list. Without a PIN file the token stays uninitialised.
CK_RV set_up_token(Module *m, Token *t)
{
    if (t->cfg.pin_file.empty()) {
        return CKR_OK;
    }
    kvt_secret pin;
    if (!read_pin_file(t->cfg.pin_file, &pin)) {
        fprintf(stderr, "softtoken: %s: cannot be read: %s\n", t->cfg.pin_file.c_str(), strerror(errno));
        return CKR_GENERAL_ERROR;
    }
    if (kvt_random_fill(t->token_key, sizeof(t->token_key)) != 1) {
        return CKR_DEVICE_ERROR;
    }
    uint8_t *sealed = nullptr;
    size_t sealed_len = 0;
    const int rc = keyseal_seal_pin(pin.c_str(), pin.size(), t->cfg.kdf_iter, t->token_key,
                                    sizeof(t->token_key), &sealed, &sealed_len);
    pin.clear();
    CK_RV rv = rc == KEYSEAL_OK ? CKR_OK : CKR_DEVICE_ERROR;
    if (rv == CKR_OK) {
        t->initialized = true;
        rv = import_files(m, t);
    }
    if (rv == CKR_OK && !write_file(state_path(t), state_record(0, sealed, sealed_len))) {
        rv = CKR_DEVICE_ERROR;
    }
    keyseal_free(sealed, sealed_len);
    kvt_wipe(t->token_key, sizeof(t->token_key));
    return rv;
}

} // namespace

CK_RV store_open_token(Module *m, Token *t)
{
    if (!make_dir(t->cfg.dir) || !make_dir(objects_dir(t))) {
        fprintf(stderr, "softtoken: %s: cannot be made: %s\n", t->cfg.dir.c_str(), strerror(errno));
        return CKR_GENERAL_ERROR;
    }
    FolderLock lock(t->cfg.dir);
    if (!lock.ok()) {
        return CKR_DEVICE_ERROR;
    }
    struct stat st_buf;
    if (stat(state_path(t).c_str(), &st_buf) != 0) {
        const CK_RV rv = set_up_token(m, t);
        if (rv != CKR_OK) {
            return rv;
        }
    } else {
        t->initialized = true;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(objects_dir(t).c_str()); d != nullptr) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".obj") == 0) {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::set<std::string> known; // written by the import above
    for (const auto &o : m->objects) {
        if (o.second->slot == t->cfg.id) {
            known.insert(o.second->file);
        }
    }
    for (const std::string &name : names) {
        if (known.count(name) != 0) {
            continue;
        }
        auto obj = std::make_unique<Object>();
        obj->slot = t->cfg.id;
        obj->file = name;
        obj->token = true;
        Bytes file;
        if (!read_file(objects_dir(t) + "/" + name, &file) || !parse_object_file(file, obj.get())) {
            obj->damaged = true;
        }
        obj->priv = obj->priv || obj->get_bool(CKA_PRIVATE, false);
        m->add(std::move(obj));
    }
    return CKR_OK;
}

CK_RV store_read_tries(const Token *t, CK_ULONG *tries)
{
    Bytes file;
    uint32_t n = 0;
    size_t sealed_len = 0;
    if (!read_file(state_path(t), &file) || !parse_state(file, &n, &sealed_len)) {
        return CKR_DEVICE_ERROR;
    }
    *tries = n;
    return CKR_OK;
}

CK_RV store_login(Token *t, const char *pin, size_t pin_len)
{
    FolderLock lock(t->cfg.dir);
    Bytes file;
    uint32_t tries = 0;
    size_t sealed_len = 0;
    if (!lock.ok() || !read_file(state_path(t), &file) || !parse_state(file, &tries, &sealed_len)) {
        return CKR_DEVICE_ERROR;
    }
    if (tries >= t->cfg.max_tries) {
        return CKR_PIN_LOCKED;
    }
    uint8_t *key = nullptr;
    size_t key_len = 0;
    const int rc = keyseal_open_pin(pin, pin_len, file.data() + 9, sealed_len, &key, &key_len);
    if (rc == KEYSEAL_ERR_AUTH) {
        const Bytes updated = state_record(tries + 1, file.data() + 9, sealed_len);
        return write_file(state_path(t), updated) ? CKR_PIN_INCORRECT : CKR_DEVICE_ERROR;
    }
    if (rc != KEYSEAL_OK || key_len != sizeof(t->token_key)) {
        keyseal_free(key, key_len);
        return CKR_DEVICE_ERROR;
    }
    memcpy(t->token_key, key, sizeof(t->token_key));
    keyseal_free(key, key_len);
    if (tries != 0 && !write_file(state_path(t), state_record(0, file.data() + 9, sealed_len))) {
        kvt_wipe(t->token_key, sizeof(t->token_key));
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV store_write_object(Token *t, Object *obj)
{
    if (obj->file.empty()) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint8_t r[4];
        if (kvt_random_fill(r, sizeof(r)) != 1) {
            return CKR_DEVICE_ERROR;
        }
        char name[64];
        snprintf(name, sizeof(name), "%016llx%08x.obj",
                 static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
                     static_cast<unsigned long long>(ts.tv_nsec),
                 kvt_load_le32(r));
        obj->file = name;
    }
    Bytes file(object_magic, object_magic + 4);
    file.push_back(1);
    const kvt_secret record = serialize_attrs(obj->attrs);
    if (!obj->priv) {
        file.push_back(0);
        file.insert(file.end(), record.data(), record.data() + record.size());
        const Bytes d = digest256(record.data(), record.size());
        file.insert(file.end(), d.begin(), d.end());
    } else {
        file.push_back(1);
        const kvt_secret clear = serialize_attrs(clear_part(obj->attrs));
        file.resize(file.size() + 4);
        kvt_store_le32(file.data() + 6, static_cast<uint32_t>(clear.size()));
        file.insert(file.end(), clear.data(), clear.data() + clear.size());
        uint8_t *sealed = nullptr;
        size_t sealed_len = 0;
        if (keyseal_seal_key(t->token_key, record.data(), record.size(), &sealed, &sealed_len) !=
            KEYSEAL_OK) {
            return CKR_DEVICE_ERROR;
        }
        obj->sealed.assign(sealed, sealed + sealed_len);
        file.insert(file.end(), sealed, sealed + sealed_len);
        keyseal_free(sealed, sealed_len);
    }
    FolderLock lock(t->cfg.dir);
    if (!lock.ok() || !write_file(objects_dir(t) + "/" + obj->file, file)) {
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV store_remove_object(Token *t, Object *obj)
{
    FolderLock lock(t->cfg.dir);
    if (!lock.ok() || (unlink((objects_dir(t) + "/" + obj->file).c_str()) != 0 && errno != ENOENT)) {
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

void store_open_private(Module *m, Token *t)
{
    for (auto &entry : m->objects) {
        Object &obj = *entry.second;
        if (obj.slot != t->cfg.id || !obj.token || !obj.priv || obj.opened || obj.damaged) {
            continue;
        }
        uint8_t *plain = nullptr;
        size_t plain_len = 0;
        std::map<CK_ATTRIBUTE_TYPE, Bytes> all;
        const bool ok = keyseal_open_key(t->token_key, obj.sealed.data(), obj.sealed.size(), &plain,
                                         &plain_len) == KEYSEAL_OK &&
                        parse_attrs(plain, plain_len, &all) && clear_part(all) == obj.attrs;
        keyseal_free(plain, plain_len);
        if (ok) {
            obj.attrs.swap(all);
            obj.opened = true;
        } else {
            obj.damaged = true;
        }
        for (auto &a : all) {
            kvt_wipe(a.second.data(), a.second.size());
        }
    }
    m->ids_changed();
}

void store_close_private(Module *m, Token *t)
{
    for (auto &entry : m->objects) {
        Object &obj = *entry.second;
        if (obj.slot != t->cfg.id || !obj.token || !obj.priv || !obj.opened) {
            continue;
        }
        std::map<CK_ATTRIBUTE_TYPE, Bytes> clear = clear_part(obj.attrs);
        for (auto &a : obj.attrs) {
            kvt_wipe(a.second.data(), a.second.size());
        }
        obj.attrs.swap(clear);
        obj.opened = false;
    }
    m->ids_changed();
}

} // namespace st
