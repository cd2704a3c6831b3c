// The providers and their key containers. Two providers are installed: the GOST provider (GOST
// R 34.10-2001 and 34.10-2012 keys of 256 and 512 bits, GOST R 34.11 hashes, GOST 28147-89
// session keys) and the RSA provider of type PROV_RSA_AES (RSA and DSA keys). A container is a
// folder containers/<name>/ under the data root: "container.info" (provider and key spec),
// "public.der" (the public key in clear) and "private.sealed" (the private key sealed under the
// container's one PIN by keyseal, together with the public key and the info, so that a changed
// file fails like a wrong PIN).
#include "wincrypt_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "keyseal/keyseal.h"
#include "capi_admin.h"
#include "prompts/prompts.h"
#include "wincrypt_texts.h"

#include "kvt_pkey_load.h"

namespace wincrypt
{
namespace
{

struct provider_entry {
    const char *name;
    DWORD type;
    prov_family family;
};

// The order is relied on: find_provider and container_create take providers[0] as the GOST
// provider and providers[1] as the RSA provider, CryptEnumProvidersA reports them by this index,
// and capi_container_public_key tries them in this order.
const provider_entry providers[] = {
    {VELUMARK_GOST_PROV_A, PROV_VELUMARK_GOST, prov_family::gost},
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, prov_family::rsa},
};

// Names of the RSA providers of Windows that certificates' links may carry; they open the RSA
// provider.
const char *const rsa_aliases[] = {"Microsoft Base Cryptographic Provider v1.0",
                                   "Microsoft Enhanced Cryptographic Provider v1.0",
                                   "Microsoft Strong Cryptographic Provider",
                                   "Microsoft RSA SChannel Cryptographic Provider", MS_ENH_RSA_AES_PROV_A};

// One record of PP_ENUMALGS: the algorithm identifier, the bit length reported as dwBitLen and the
// name copied into szName.
struct alg_entry {
    ALG_ID id;
    DWORD bits;
    const char *name;
};

// PP_ENUMALGS walks this table in this order for a handle of the GOST family.
const alg_entry gost_algs[] = {
    {CALG_GR3411, 256, "GR 34.11"},
    {CALG_GR3411_2012_256, 256, "GR 34.11-2012 256"},
    {CALG_GR3411_2012_512, 512, "GR 34.11-2012 512"},
    {CALG_SHA1, 160, "SHA-1"},
    {CALG_MD5, 128, "MD5"},
    {CALG_SHA_256, 256, "SHA-256"},
    {CALG_SHA_384, 384, "SHA-384"},
    {CALG_SHA_512, 512, "SHA-512"},
    {CALG_G28147, 256, "GOST 28147-89"},
    {CALG_PRO_EXPORT, 256, "CRYPTOPRO EXPORT"},
    {CALG_GR3410EL, 512, "GOST R 34.10-2001"},
    {CALG_GR3410_12_256, 512, "GR 34.10-2012 256"},
    {CALG_GR3410_12_512, 1024, "GR 34.10-2012 512"},
    {CALG_DH_EL_SF, 512, "DH 34.10-2001"},
    {CALG_DH_GR3410_12_256_SF, 512, "DH 34.10-2012 256"},
    {CALG_DH_GR3410_12_512_SF, 1024, "DH 34.10-2012 512"},
};

// PP_ENUMALGS walks this table in this order for a handle of the RSA family.
const alg_entry rsa_algs[] = {
    {CALG_SHA1, 160, "SHA-1"},
    {CALG_MD5, 128, "MD5"},
    {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"},
    {CALG_SHA_256, 256, "SHA-256"},
    {CALG_SHA_384, 384, "SHA-384"},
    {CALG_SHA_512, 512, "SHA-512"},
    {CALG_RSA_SIGN, 2048, "RSA_SIGN"},
    {CALG_RSA_KEYX, 2048, "RSA_KEYX"},
    {CALG_DSS_SIGN, 1024, "DSA_SIGN"},
};

// Longest PIN taken from CryptSetProvParam or the prompt; the prompt buffer in prov_private_key
// holds max_pin + 2 bytes. max_container_file caps each container file read at 64 KiB.
constexpr size_t max_pin = 256;
constexpr size_t max_container_file = 1u << 16;

// An empty data root gives an empty result, and every caller treats that as having no store and
// fails.
std::string containers_root()
{
    const std::string root = data_root();
    return root.empty() ? root : root + "/containers";
}

// Container names: as store names, case kept.
bool valid_container_name(const std::string &name)
{
    // A leading dot also rules out "." and ".." and hidden entries; together with the loop below,
    // which refuses control characters, DEL, '/' and '\\', the name stays a single path component
    // under the containers folder. Bytes of 0x80 and above pass, so UTF-8 names are kept.
    if (name.empty() || name.size() > 64 || name[0] == '.') {
        return false;
    }
    for (const char ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7F || ch == '/' || ch == '\\') {
            return false;
        }
    }
    return true;
}

// A certificate's subject as the PIN prompt shows it: RFC 2253 in UTF-8, so that a Cyrillic name
// reads as itself; only control characters (and what RFC 2253 itself escapes) are escaped.
std::string subject_text(const X509_NAME *name)
{
    // Clearing ASN1_STRFLGS_ESC_MSB from the RFC 2253 flags makes bytes above 0x7F print as they
    // are instead of as escapes.
    const unsigned long flags = XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB);
    const kvt_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // When the memory BIO or the printing fails, the subject is empty, and the OpenSSL error queue
    // is cleared so that no stale error reaches later calls.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) {
        ERR_clear_error();
        return std::string();
    }
    char *data = nullptr;
    // BIO_get_mem_data gives a pointer into the BIO's own buffer with no NUL, so the text is
    // copied by length before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// With no name, the first provider of the requested type is taken, and PROV_RSA_FULL also selects
// the RSA provider; for example (nullptr, PROV_RSA_FULL) gives providers[1], while (nullptr,
// PROV_DSS) finds nothing and gives NTE_PROV_TYPE_NOT_DEF. A given name is compared
// case-insensitively with the GOST name and the RSA aliases. An unknown name gives
// NTE_KEYSET_NOT_DEF. After that the type must fit: exactly its own type for GOST, or
// PROV_RSA_AES, PROV_RSA_FULL or PROV_DSS for RSA.
const provider_entry *find_provider(const char *name, DWORD type, DWORD &err)
{
    if (name == nullptr || name[0] == '\0') {
        for (const provider_entry &p : providers) {
            if (p.type == type || (type == PROV_RSA_FULL && p.family == prov_family::rsa)) {
                return &p;
            }
        }
        err = NTE_PROV_TYPE_NOT_DEF;
        return nullptr;
    }
    const provider_entry *found = nullptr;
    if (strcasecmp(name, VELUMARK_GOST_PROV_A) == 0) {
        found = &providers[0];
    } else {
        for (const char *alias : rsa_aliases) {
            if (strcasecmp(name, alias) == 0) {
                found = &providers[1];
            }
        }
    }
    if (found == nullptr) {
        err = NTE_KEYSET_NOT_DEF;
        return nullptr;
    }
    const bool type_ok = found->family == prov_family::gost
                             ? type == found->type
                             : (type == PROV_RSA_AES || type == PROV_RSA_FULL || type == PROV_DSS);
    if (!type_ok) {
        err = NTE_PROV_TYPE_NO_MATCH;
        return nullptr;
    }
    return found;
}

// Three key=value lines, each ending in "\n". The same bytes go into container.info and into the
// sealed content, and open_sealed compares the two byte for byte, so any change to this format has
// to be made in both places.
std::string info_text(const provider_entry &p, DWORD key_spec)
{
    return std::string("provider=") + p.name + "\ntype=" + std::to_string(p.type) +
           "\nkeyspec=" + std::to_string(key_spec) + "\n";
}

// Only the starts of lines are matched, so a key cannot match inside another key. The result is
// the rest of the first matching line; a missing key gives an empty string. Example: text
// "a=1\nb=2\n" with key "b" returns "2".
std::string info_value(const std::string &text, const std::string &key)
{
    const std::string needle = key + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            eol = text.size();
        }
        if (text.compare(pos, needle.size(), needle) == 0) {
            return text.substr(pos + needle.size(), eol - pos - needle.size());
        }
        pos = eol + 1;
    }
    return std::string();
}

// Gives the SubjectPublicKeyInfo DER of k, or an empty vector when encoding fails. i2d_PUBKEY
// allocates p, and OPENSSL_free releases it.
std::vector<uint8_t> pubkey_der(EVP_PKEY *k)
{
    std::vector<uint8_t> out;
    unsigned char *p = nullptr;
    const int n = i2d_PUBKEY(k, &p);
    if (n > 0) {
        out.assign(p, p + n);
    }
    OPENSSL_free(p);
    return out;
}

// Appends the low 32 bits of n, big-endian; for example, 300 is written as 00 00 01 2C.
void put_u32(std::vector<uint8_t> &v, size_t n)
{
    for (int sh = 24; sh >= 0; sh -= 8) {
        v.push_back(static_cast<uint8_t>((n >> sh) & 0xFF));
    }
}

// Reads a big-endian 32-bit length and moves p past it. When fewer than 4 bytes remain, it returns
// false and leaves p unchanged.
bool get_u32(const uint8_t *&p, const uint8_t *end, size_t &n)
{
    if (end - p < 4) {
        return false;
    }
    n = (static_cast<size_t>(p[0]) << 24) | (static_cast<size_t>(p[1]) << 16) |
        (static_cast<size_t>(p[2]) << 8) | p[3];
    p += 4;
    return true;
}

// The sealed content: "VMC1", then length-prefixed public key DER, info text and PKCS#8 DER.
constexpr char sealed_magic[4] = {'V', 'M', 'C', '1'};

// Loads the container's clear files into p; false with the error set.
bool load_container(prov_obj *p, const std::string &name)
{
    // Fails with NTE_BAD_KEYSET when there is no store, when container.info cannot be read, or
    // when the provider family recorded there differs from the handle's. A missing or unparsable
    // type reads as 0, which is not the GOST type, so such a container counts as RSA.
    const std::string root = containers_root();
    if (root.empty()) {
        SetLastError(NTE_BAD_KEYSET);
        return false;
    }
    p->container = name;
    p->dir = root + "/" + name;
    std::vector<uint8_t> info;
    std::vector<uint8_t> pub;
    if (!kvt_file_read(p->dir + "/container.info", max_container_file, info)) {
        SetLastError(NTE_BAD_KEYSET);
        return false;
    }
    const std::string text(info.begin(), info.end());
    DWORD type = 0;
    const std::string type_text = info_value(text, "type");
    type = static_cast<DWORD>(std::strtoul(type_text.c_str(), nullptr, 10));
    const bool gost = type == PROV_VELUMARK_GOST;
    if ((p->family == prov_family::gost) != gost) {
        SetLastError(NTE_BAD_KEYSET);
        return false;
    }
    p->key_spec = static_cast<DWORD>(std::strtoul(info_value(text, "keyspec").c_str(), nullptr, 10));
    // has_key is true only when both key files are read and public.der decodes. A container made
    // by CRYPT_NEWKEYSET lacks them and still loads, with has_key false.
    if (kvt_file_read(p->dir + "/public.der", max_container_file, pub) &&
        kvt_file_read(p->dir + "/private.sealed", max_container_file, p->sealed)) {
        const unsigned char *q = pub.data();
        // A public key that does not decode leaves pub null; the error queue is cleared so the
        // failure shows only as has_key being false.
        p->pub.reset(d2i_PUBKEY(nullptr, &q, static_cast<long>(pub.size())));
        ERR_clear_error();
        p->has_key = p->pub != nullptr;
    }
    return true;
}

// Opens the sealed private key with pin; 0 or the error. The seal key comes from the cache of
// unlocked containers when a scope holds it for these sealed bytes and this PIN; otherwise it is
// derived from the PIN, and kept there once the whole opening has succeeded.
DWORD open_sealed(prov_obj *p, const char *pin, size_t pin_len)
{
    // Callers reach this function only with has_key set, so p->pub is present. The seal key lives
    // in a kvt_secret. A cache hit skips the PIN derivation, which is the costly step.
    kvt_secret key;
    key.resize(KEYSEAL_KEY_SIZE);
    seal_key_ticket ticket;
    const bool kept = seal_key_lookup(p->dir, p->sealed, pin, pin_len, key.data(), ticket);
    int rc = KEYSEAL_OK;
    if (!kept) {
        rc = keyseal_derive_sealed_key(pin, pin_len, p->sealed.data(), p->sealed.size(), key.data());
    }
    uint8_t *plain = nullptr;
    size_t plain_len = 0;
    if (rc == KEYSEAL_OK) {
        rc = keyseal_open_pin_derived(key.data(), p->sealed.data(), p->sealed.size(), &plain, &plain_len);
    }
    // Only an out-of-memory error is reported as such. Every other failure, including a failed
    // derivation, becomes SCARD_W_WRONG_CHV, so a wrong PIN and damaged sealed bytes look the same
    // to the caller.
    if (rc == KEYSEAL_ERR_MEMORY) {
        return NTE_NO_MEMORY;
    }
    if (rc != KEYSEAL_OK) {
        return SCARD_W_WRONG_CHV;
    }
    // Once opening has succeeded, this guard frees the plaintext through keyseal_free on every
    // return.
    struct wipe {
        uint8_t *p;
        size_t n;
        ~wipe() { keyseal_free(p, n); }
    } guard{plain, plain_len};
    const uint8_t *q = plain;
    const uint8_t *end = plain + plain_len;
    size_t n = 0;
    if (plain_len < 4 || std::memcmp(plain, sealed_magic, 4) != 0) {
        return SCARD_W_WRONG_CHV;
    }
    q += 4;
    // The public key and info sealed with the key must be the ones in clear beside it.
    std::vector<uint8_t> pub;
    std::vector<uint8_t> info;
    std::vector<uint8_t> clear_pub = pubkey_der(p->pub.get());
    // The info is read from disk again here, so the sealed copy is compared with the file as it is
    // now, not with the values load_container parsed.
    kvt_file_read(p->dir + "/container.info", max_container_file, info);
    // For each field: read the length, check it against the bytes left before any memcmp, then
    // require the same bytes as the clear copy.
    if (!get_u32(q, end, n) || static_cast<size_t>(end - q) < n || n != clear_pub.size() ||
        std::memcmp(q, clear_pub.data(), n) != 0) {
        return SCARD_W_WRONG_CHV;
    }
    q += n;
    if (!get_u32(q, end, n) || static_cast<size_t>(end - q) < n || n != info.size() ||
        (n > 0 && std::memcmp(q, info.data(), n) != 0)) {
        return SCARD_W_WRONG_CHV;
    }
    q += n;
    // The PKCS#8 field must fill exactly the rest of the plaintext; trailing bytes are refused.
    if (!get_u32(q, end, n) || static_cast<size_t>(end - q) != n) {
        return SCARD_W_WRONG_CHV;
    }
    kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(n)));
    kvt_ptr<EVP_PKEY> priv(p8 ? kvt_PKCS82PKEY(p8.get()) : nullptr);
    ERR_clear_error();
    // The private key must pair with the public key in clear, so a well-formed seal holding
    // another key is still refused.
    if (!priv || EVP_PKEY_eq(priv.get(), p->pub.get()) != 1) {
        return SCARD_W_WRONG_CHV;
    }
    p->priv = std::move(priv);
    // The seal key is cached only after every check has passed, so a key that opens the seal but
    // whose content was rejected is never kept.
    if (!kept) {
        seal_key_keep(ticket, p->dir, p->sealed, pin, pin_len, key.data());
    }
    return 0;
}

// A bounded NUL-terminated PIN from the caller's bytes.
bool pin_of(const BYTE *data, kvt_secret &pin)
{
    // The caller's bytes must hold a NUL within the first max_pin + 1 bytes; strnlen reads no
    // further. A PIN of exactly 256 characters is accepted, and so is an empty one.
    if (data == nullptr) {
        return false;
    }
    const auto *text = reinterpret_cast<const char *>(data);
    const size_t n = strnlen(text, max_pin + 1);
    if (n > max_pin) {
        return false;
    }
    pin.assign(text, n);
    return true;
}

// *out is zeroed first, so every failure leaves 0. Only the five known flags are accepted. A
// verify context needs no container, holds no key and is always silent; combining it with
// NEWKEYSET or DELETEKEYSET gives NTE_BAD_FLAGS.
BOOL acquire(HCRYPTPROV *out, const char *container, bool have_container, const char *provider, DWORD type,
             DWORD flags)
{
    if (out == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *out = 0;
    if (!crypto_ready()) {
        return fail(NTE_FAIL);
    }
    DWORD err = 0;
    const provider_entry *pe = find_provider(provider, type, err);
    if (pe == nullptr) {
        return fail(err);
    }
    const DWORD known =
        CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if ((flags & ~known) != 0) {
        return fail(NTE_BAD_FLAGS);
    }
    const bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    if (verify) {
        if ((flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) != 0) {
            return fail(NTE_BAD_FLAGS);
        }
        auto *p = new prov_obj;
        p->magic = prov_magic;
        p->family = pe->family;
        p->type = pe->type;
        p->name = pe->name;
        p->verify_only = true;
        p->silent = true;
        *out = reinterpret_cast<HCRYPTPROV>(p);
        return TRUE;
    }
    // No container at all gives NTE_BAD_KEYSET; a container given with a name that is not valid
    // gives NTE_BAD_KEYSET_PARAM.
    if (!have_container || container == nullptr || !valid_container_name(container)) {
        return fail(have_container && container != nullptr ? NTE_BAD_KEYSET_PARAM : NTE_BAD_KEYSET);
    }
    const std::string name = container;
    const std::string root = containers_root();
    if (root.empty()) {
        return fail(NTE_BAD_KEYSET);
    }
    const std::string dir = root + "/" + name;
    // stat only checks that the folder exists. The three files are unlinked without checking
    // errors, and rmdir then fails with NTE_FAIL if anything else is left. On success TRUE returns
    // with *out still 0, because deleting opens no handle.
    if ((flags & CRYPT_DELETEKEYSET) != 0) {
        struct stat st {
        };
        if (stat(dir.c_str(), &st) != 0) {
            return fail(NTE_BAD_KEYSET);
        }
        for (const char *f : {"private.sealed", "public.der", "container.info"}) {
            unlink((dir + "/" + f).c_str());
        }
        if (rmdir(dir.c_str()) != 0) {
            return fail(NTE_FAIL);
        }
        return TRUE;
    }
    auto *p = new prov_obj;
    p->magic = prov_magic;
    p->family = pe->family;
    p->type = pe->type;
    p->name = pe->name;
    p->silent = (flags & CRYPT_SILENT) != 0;
    // A new container gets only its info file, with AT_KEYEXCHANGE. mkdir fails with NTE_EXISTS
    // when the folder is already there. The handle then has has_key false until a key is created
    // for it.
    if ((flags & CRYPT_NEWKEYSET) != 0) {
        if (!make_dirs(root)) {
            prov_release(p);
            return fail(NTE_FAIL);
        }
        if (mkdir(dir.c_str(), 0700) != 0) {
            prov_release(p);
            return fail(errno == EEXIST ? NTE_EXISTS : NTE_FAIL);
        }
        const std::string info = info_text(*pe, AT_KEYEXCHANGE);
        if (!kvt_file_write_atomic(dir + "/container.info", info.data(), info.size(), 0600)) {
            // When the info cannot be written, the empty folder is removed so that a later
            // CRYPT_NEWKEYSET can succeed.
            rmdir(dir.c_str());
            prov_release(p);
            return fail(NTE_FAIL);
        }
        p->container = name;
        p->dir = dir;
        p->key_spec = AT_KEYEXCHANGE;
    } else if (!load_container(p, name)) {
        // The error is captured before prov_release, so the code returned is the one
        // load_container set.
        const DWORD e = GetLastError();
        prov_release(p);
        return fail(e);
    }
    *out = reinterpret_cast<HCRYPTPROV>(p);
    return TRUE;
}

} // namespace

// A null handle or one whose magic does not match gives nullptr; prov_release zeroes the magic
// before it frees the object.
prov_obj *prov_from(HCRYPTPROV h)
{
    auto *p = reinterpret_cast<prov_obj *>(h);
    return p != nullptr && p->magic == prov_magic ? p : nullptr;
}

void prov_addref(prov_obj *p)
{
    p->refs.fetch_add(1);
}

// Only the release that takes the count from 1 to 0 wipes the pending PIN, drops the private key
// and frees the object.
void prov_release(prov_obj *p)
{
    if (p->refs.fetch_sub(1) != 1) {
        return;
    }
    p->new_pin.clear();
    p->priv.reset();
    p->magic = 0;
    delete p;
}

// Runs under the handle's mutex. Once opened, the private key stays on the handle, so the PIN is
// asked at most once per successful opening. A silent handle fails with NTE_SILENT_CONTEXT instead
// of prompting. The prompt names the container and, when CryptAcquireCertificatePrivateKey has set
// it, the certificate's subject. The PIN buffer is cleansed on every path.
kvt_ptr<EVP_PKEY> prov_private_key(prov_obj *p, DWORD *err)
{
    std::lock_guard<std::mutex> lock(p->mu);
    if (p->verify_only || !p->has_key) {
        *err = p->verify_only ? NTE_PERM : NTE_NO_KEY;
        return nullptr;
    }
    if (!p->priv) {
        if (p->silent) {
            *err = NTE_SILENT_CONTEXT;
            return nullptr;
        }
        char pin[max_pin + 2];
        std::string extra = WINCRYPT_TEXT_CONTAINER_LINE + p->container;
        if (!p->prompt_extra.empty()) {
            extra += "\n" WINCRYPT_TEXT_CERTIFICATE_LINE + p->prompt_extra;
        }
        if (prompts_key_password(WINCRYPT_TEXT_PIN_TITLE, WINCRYPT_TEXT_PIN_PROMPT, extra.c_str(), 0, max_pin,
                                 pin, sizeof(pin)) != PROMPT_OK) {
            OPENSSL_cleanse(pin, sizeof(pin));
            *err = SCARD_W_CANCELLED_BY_USER;
            return nullptr;
        }
        const DWORD rc = open_sealed(p, pin, strnlen(pin, sizeof(pin)));
        OPENSSL_cleanse(pin, sizeof(pin));
        if (rc != 0) {
            *err = rc;
            return nullptr;
        }
    }
    // The key is shared: the added reference belongs to the returned pointer, and p->priv keeps
    // its own.
    EVP_PKEY_up_ref(p->priv.get());
    return kvt_ptr<EVP_PKEY>(p->priv.get());
}

// type is not used; the family alone picks the provider entry. The key's kind must match the
// family: a GOST key for GOST, an RSA or DSA key for RSA, otherwise NTE_BAD_TYPE. The files are
// written in the order info, public key, sealed key, each one atomically, and the && stops at the
// first write that fails.
DWORD container_create(prov_family family, DWORD type, const std::string &name, EVP_PKEY *key, DWORD key_spec,
                       const char *pin, size_t pin_len)
{
    if (!crypto_ready()) {
        return NTE_FAIL;
    }
    const provider_entry &pe = family == prov_family::gost ? providers[0] : providers[1];
    (void)type;
    if (!valid_container_name(name)) {
        return NTE_BAD_KEYSET_PARAM;
    }
    const int base = EVP_PKEY_get_base_id(key);
    const bool gost = gost_key_nid(key) != 0;
    if (gost != (family == prov_family::gost) || (!gost && base != EVP_PKEY_RSA && base != EVP_PKEY_DSA)) {
        return NTE_BAD_TYPE;
    }
    const std::string root = containers_root();
    if (root.empty() || !make_dirs(root)) {
        return NTE_FAIL;
    }
    const std::string dir = root + "/" + name;
    struct stat st {
    };
    const bool exists = stat(dir.c_str(), &st) == 0;
    if (exists) {
        // A container made by CRYPT_NEWKEYSET and not given a key yet takes one.
        std::vector<uint8_t> sealed;
        // An existing folder is refused only when it already holds a readable private.sealed.
        if (kvt_file_read(dir + "/private.sealed", max_container_file, sealed)) {
            return NTE_EXISTS;
        }
    } else if (mkdir(dir.c_str(), 0700) != 0) {
        return errno == EEXIST ? NTE_EXISTS : NTE_FAIL;
    }
    const std::string info = info_text(pe, key_spec);
    const std::vector<uint8_t> pub = pubkey_der(key);
    kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
    unsigned char *p8der = nullptr;
    const int p8len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p8der) : -1;
    if (pub.empty() || p8len <= 0) {
        return NTE_BAD_KEY;
    }
    // Reserved at once, so that growing leaves no copy of the key behind in freed memory.
    std::vector<uint8_t> plain;
    // 4 bytes of magic plus three 4-byte length prefixes.
    plain.reserve(4 + 12 + pub.size() + info.size() + static_cast<size_t>(p8len));
    plain.insert(plain.end(), sealed_magic, sealed_magic + 4);
    put_u32(plain, pub.size());
    plain.insert(plain.end(), pub.begin(), pub.end());
    put_u32(plain, info.size());
    plain.insert(plain.end(), info.begin(), info.end());
    put_u32(plain, static_cast<size_t>(p8len));
    plain.insert(plain.end(), p8der, p8der + p8len);
    // The PKCS#8 DER is cleared and freed as soon as it is copied, and the plaintext is cleansed
    // right after sealing, before rc is checked, so no copy outlives this function.
    OPENSSL_clear_free(p8der, static_cast<size_t>(p8len));
    uint8_t *sealed = nullptr;
    size_t sealed_len = 0;
    const int rc = keyseal_seal_pin(pin, pin_len, 0, plain.data(), plain.size(), &sealed, &sealed_len);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (rc != KEYSEAL_OK) {
        return rc == KEYSEAL_ERR_MEMORY ? NTE_NO_MEMORY : NTE_FAIL;
    }
    const bool ok = kvt_file_write_atomic(dir + "/container.info", info.data(), info.size(), 0600) &&
                    kvt_file_write_atomic(dir + "/public.der", pub.data(), pub.size(), 0600) &&
                    kvt_file_write_atomic(dir + "/private.sealed", sealed, sealed_len, 0600);
    keyseal_free(sealed, sealed_len);
    return ok ? 0 : NTE_FAIL;
}

} // namespace wincrypt

using namespace wincrypt;

extern "C" {

// Reserved must be null and flags 0. The index selects a provider entry, and an index past the end
// gives ERROR_NO_MORE_ITEMS. The type is written before copy_out, so it is set even when the name
// does not fit.
BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD *pdwReserved, DWORD dwFlags, DWORD *pdwProvType,
                         LPSTR szProvName, DWORD *pcbProvName)
{
    if (pdwReserved != nullptr || dwFlags != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (dwIndex >= sizeof(providers) / sizeof(providers[0])) {
        return fail(ERROR_NO_MORE_ITEMS);
    }
    const provider_entry &p = providers[dwIndex];
    if (pdwProvType != nullptr) {
        *pdwProvType = p.type;
    }
    return copy_out(p.name, std::strlen(p.name) + 1, reinterpret_cast<BYTE *>(szProvName), pcbProvName);
}

BOOL CryptAcquireContextA(HCRYPTPROV *phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags)
{
    // Whether a container was given follows from the pointer being non-null.
    return acquire(phProv, szContainer, szContainer != nullptr, szProvider, dwProvType, dwFlags);
}

// Null pointers stay null after conversion, so acquire sees the same cases as with the A form. A
// failed conversion gives NTE_BAD_KEYSET_PARAM for the container and NTE_KEYSET_NOT_DEF for the
// provider.
BOOL CryptAcquireContextW(HCRYPTPROV *phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags)
{
    std::string container;
    std::string provider;
    if (szContainer != nullptr && !wide_to_utf8(szContainer, container)) {
        return fail(NTE_BAD_KEYSET_PARAM);
    }
    if (szProvider != nullptr && !wide_to_utf8(szProvider, provider)) {
        return fail(NTE_KEYSET_NOT_DEF);
    }
    return acquire(phProv, szContainer != nullptr ? container.c_str() : nullptr, szContainer != nullptr,
                   szProvider != nullptr ? provider.c_str() : nullptr, dwProvType, dwFlags);
}

BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD *pdwReserved, DWORD dwFlags)
{
    prov_obj *p = prov_from(hProv);
    // A bad handle is reported as NTE_BAD_UID before the reserved and flag arguments are checked.
    if (p == nullptr || pdwReserved != nullptr || dwFlags != 0) {
        return fail(p == nullptr ? NTE_BAD_UID : ERROR_INVALID_PARAMETER);
    }
    prov_addref(p);
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    prov_obj *p = prov_from(hProv);
    if (p == nullptr) {
        return fail(NTE_BAD_UID);
    }
    // With nonzero flags the call fails and the reference is kept.
    if (dwFlags != 0) {
        return fail(NTE_BAD_FLAGS);
    }
    prov_release(p);
    return TRUE;
}

// The certificate's link supplies the container, the provider, its type and the key spec. The
// container is opened silently only with CRYPT_ACQUIRE_SILENT_FLAG, and its public key must equal
// the certificate's. When that check fails the handle is released: NTE_BAD_KEYSET when the
// container has no key, NTE_BAD_PUBLIC_KEY when the keys differ. pvParameters is ignored.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void *pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE *phCryptProvOrNCryptKey,
                                       DWORD *pdwKeySpec, BOOL *pfCallerFreeProv)
{
    (void)pvParameters;
    if (phCryptProvOrNCryptKey == nullptr) {
        return fail(E_INVALIDARG);
    }
    *phCryptProvOrNCryptKey = 0;
    X509 *x = cert_x509(pCert);
    if (x == nullptr) {
        return fail(E_INVALIDARG);
    }
    prov_link link;
    if (!cert_get_link(pCert, link)) {
        return fail(CRYPT_E_NO_KEY_PROPERTY);
    }
    HCRYPTPROV h = 0;
    const DWORD flags = (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) != 0 ? CRYPT_SILENT : 0;
    if (!acquire(&h, link.container.c_str(), true, link.provider.empty() ? nullptr : link.provider.c_str(),
                 link.prov_type, flags)) {
        // acquire has already set the last error, so returning FALSE passes it on.
        return FALSE;
    }
    prov_obj *p = prov_from(h);
    if (!p->has_key || EVP_PKEY_eq(p->pub.get(), X509_get0_pubkey(x)) != 1) {
        const bool no_key = !p->has_key;
        prov_release(p);
        ERR_clear_error();
        return fail(no_key ? NTE_BAD_KEYSET : NTE_BAD_PUBLIC_KEY);
    }
    // The subject is stored for the PIN prompt that prov_private_key shows later.
    p->prompt_extra = subject_text(X509_get_subject_name(x));
    *phCryptProvOrNCryptKey = h;
    // The link's key spec wins; when it is 0, the spec recorded in container.info is used.
    if (pdwKeySpec != nullptr) {
        *pdwKeySpec = link.key_spec != 0 ? link.key_spec : p->key_spec;
    }
    if (pfCallerFreeProv != nullptr) {
        *pfCallerFreeProv = TRUE;
    }
    return TRUE;
}

// dwFlags is ignored, and both PIN parameters are handled the same way. A verify context has no
// key and gives NTE_PERM.
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags)
{
    (void)dwFlags;
    prov_obj *p = prov_from(hProv);
    if (p == nullptr) {
        return fail(NTE_BAD_UID);
    }
    if (dwParam != PP_KEYEXCHANGE_PIN && dwParam != PP_SIGNATURE_PIN) {
        return fail(NTE_BAD_TYPE);
    }
    std::lock_guard<std::mutex> lock(p->mu);
    if (p->verify_only) {
        return fail(NTE_PERM);
    }
    kvt_secret pin;
    if (!pin_of(pbData, pin)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!p->has_key) {
        // A new container: the PIN seals the key that CryptGenKey will make.
        p->new_pin = std::move(pin);
        return TRUE;
    }
    // The open private key is dropped before the new PIN is tried, so a wrong PIN leaves the
    // handle with no open key, and later use prompts again.
    p->priv.reset();
    const DWORD rc = open_sealed(p, pin.c_str(), pin.size());
    pin.clear();
    if (rc != 0) {
        return fail(rc);
    }
    return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags)
{
    prov_obj *p = prov_from(hProv);
    if (p == nullptr) {
        return fail(NTE_BAD_UID);
    }
    // The lock also guards the enumeration cursors enum_alg and enum_container.
    std::lock_guard<std::mutex> lock(p->mu);
    switch (dwParam) {
    case PP_ENUMALGS: {
        const alg_entry *algs = p->family == prov_family::gost ? gost_algs : rsa_algs;
        const size_t count = p->family == prov_family::gost ? sizeof(gost_algs) / sizeof(gost_algs[0])
                                                            : sizeof(rsa_algs) / sizeof(rsa_algs[0]);
        // CRYPT_FIRST restarts at 0. The cursor advances only when data was actually copied, so a
        // size query with a null pbData does not skip an entry.
        size_t index = (dwFlags & CRYPT_FIRST) != 0 ? 0 : p->enum_alg;
        if (index >= count) {
            return fail(ERROR_NO_MORE_ITEMS);
        }
        PROV_ENUMALGS e{};
        e.aiAlgid = algs[index].id;
        e.dwBitLen = algs[index].bits;
        e.dwNameLen = static_cast<DWORD>(std::strlen(algs[index].name) + 1);
        // e{} zeroed the array and strncpy leaves its last byte alone, so szName stays terminated;
        // a longer name is cut short while dwNameLen still gives its full length.
        std::strncpy(e.szName, algs[index].name, sizeof(e.szName) - 1);
        if (!copy_out(&e, sizeof(e), pbData, pdwDataLen)) {
            return FALSE;
        }
        if (pbData != nullptr) {
            p->enum_alg = index + 1;
        }
        return TRUE;
    }
    case PP_ENUMCONTAINERS: {
        // The list is rebuilt on CRYPT_FIRST, or whenever it is empty, from every entry of the
        // containers folder whose name is valid, whatever that entry is or which family it belongs
        // to. It is sorted by byte value. A missing folder or no entries gives
        // ERROR_NO_MORE_ITEMS, and so does every call after the end until CRYPT_FIRST.
        if ((dwFlags & CRYPT_FIRST) != 0 || p->container_names.empty()) {
            p->container_names.clear();
            p->enum_container = 0;
            const std::string root = containers_root();
            if (DIR *d = opendir(root.c_str())) {
                while (const dirent *e = readdir(d)) {
                    const std::string n = e->d_name;
                    if (n != "." && n != ".." && valid_container_name(n)) {
                        p->container_names.push_back(n);
                    }
                }
                closedir(d);
            }
            std::sort(p->container_names.begin(), p->container_names.end());
        }
        if (p->enum_container >= p->container_names.size()) {
            return fail(ERROR_NO_MORE_ITEMS);
        }
        const std::string &n = p->container_names[p->enum_container];
        if (!copy_out(n.c_str(), n.size() + 1, pbData, pdwDataLen)) {
            return FALSE;
        }
        if (pbData != nullptr) {
            ++p->enum_container;
        }
        return TRUE;
    }
    case PP_NAME:
        return copy_out(p->name.c_str(), p->name.size() + 1, pbData, pdwDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        // A verify context has no container and gives NTE_BAD_KEYSET; otherwise both parameters
        // return the same name.
        if (p->verify_only) {
            return fail(NTE_BAD_KEYSET);
        }
        return copy_out(p->container.c_str(), p->container.size() + 1, pbData, pdwDataLen);
    case PP_PROVTYPE:
        return copy_out(&p->type, sizeof(DWORD), pbData, pdwDataLen);
    case PP_IMPTYPE: {
        const DWORD software = 2;
        return copy_out(&software, sizeof(DWORD), pbData, pdwDataLen);
    }
    case PP_VERSION: {
        const DWORD version = 0x0200;
        return copy_out(&version, sizeof(DWORD), pbData, pdwDataLen);
    }
    case PP_KEYSPEC: {
        // Both key specs are reported, whatever spec the container records.
        const DWORD specs = AT_KEYEXCHANGE | AT_SIGNATURE;
        return copy_out(&specs, sizeof(DWORD), pbData, pdwDataLen);
    }
    case PP_CIPHEROID:
        // Only the GOST family has a cipher identifier; the RSA family gives NTE_BAD_TYPE.
        if (p->family != prov_family::gost) {
            return fail(NTE_BAD_TYPE);
        }
        {
            const std::string oid = default_cipher_oid();
            return copy_out(oid.c_str(), oid.size() + 1, pbData, pdwDataLen);
        }
    default:
        return fail(NTE_BAD_TYPE);
    }
}

} // extern "C"

// Returns the error code itself, 0 on success, instead of setting the last error. A null PIN is
// allowed only with length 0 and is then passed on as "". Only the four known provider types and
// the two key specs are accepted.
extern "C" DWORD capi_create_container(const char *name, DWORD prov_type, EVP_PKEY *key, DWORD key_spec,
                                       const char *pin, size_t pin_len)
{
    if (name == nullptr || key == nullptr || (pin == nullptr && pin_len != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    prov_family family = prov_family::gost;
    if (prov_type == PROV_VELUMARK_GOST) {
        family = prov_family::gost;
    } else if (prov_type == PROV_RSA_AES || prov_type == PROV_RSA_FULL || prov_type == PROV_DSS) {
        family = prov_family::rsa;
    } else {
        return NTE_PROV_TYPE_NOT_DEF;
    }
    if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) {
        return ERROR_INVALID_PARAMETER;
    }
    return container_create(family, prov_type, name, key, key_spec, pin != nullptr ? pin : "", pin_len);
}

// Each provider is tried silently in table order. load_container refuses a container of the other
// family, so only the container's own provider can open it. The result is a new reference the
// caller must free; the handle itself is released. When neither provider yields a key, the last
// error is set to NTE_BAD_KEYSET, replacing whatever acquire set.
extern "C" EVP_PKEY *capi_container_public_key(const char *name)
{
    if (!crypto_ready()) {
        SetLastError(NTE_FAIL);
        return nullptr;
    }
    for (const provider_entry &pe : providers) {
        HCRYPTPROV h = 0;
        if (CryptAcquireContextA(&h, name, pe.name, pe.type, CRYPT_SILENT)) {
            prov_obj *p = prov_from(h);
            EVP_PKEY *k = p->has_key ? p->pub.get() : nullptr;
            if (k != nullptr) {
                EVP_PKEY_up_ref(k);
            }
            CryptReleaseContext(h, 0);
            if (k != nullptr) {
                return k;
            }
        }
    }
    SetLastError(NTE_BAD_KEYSET);
    return nullptr;
}
