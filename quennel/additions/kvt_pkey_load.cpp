/*
 * Private keys from PKCS#8 (RFC 5208, 5) and its PEM forms (RFC 7468, 10 and 11) for the key types
 * that only an engine's ASN.1 method knows, without the decoder framework's failed first attempt.
 */
#include "kvt_pkey_load.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"

namespace
{

/* Whether a provider has a key manager for the algorithm, by its short name or its dotted OID. */
bool provider_manages(int nid)
{
    char oid[128];
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    const char *names[2] = {OBJ_nid2sn(nid), nullptr};
    if (obj != nullptr && OBJ_obj2txt(oid, sizeof(oid), obj, 1) > 0) {
        names[1] = oid;
    }
    ERR_set_mark();
    bool found = false;
    for (const char *name : names) {
        if (name == nullptr) {
            continue;
        }
        EVP_KEYMGMT *km = EVP_KEYMGMT_fetch(nullptr, name, nullptr);
        if (km != nullptr) {
            EVP_KEYMGMT_free(km);
            found = true;
            break;
        }
    }
    ERR_pop_to_mark();
    return found;
}

/*
 * The key of a type that no provider manages, through the type's ASN.1 method (the NID of p8's
 * algorithm); null when the type is another or decoding fails, with *engine_only saying which and
 * the library's error queue as it was.
 */
EVP_PKEY *engine_only_key(const PKCS8_PRIV_KEY_INFO *p8, bool *engine_only)
{
    *engine_only = false;
    const ASN1_OBJECT *alg = nullptr;
    if (p8 == nullptr || PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, p8) != 1) {
        return nullptr;
    }
    const int nid = OBJ_obj2nid(alg);
    if (nid == NID_undef || provider_manages(nid)) {
        return nullptr;
    }
    *engine_only = true;
    unsigned char *der = nullptr;
    const int der_len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    if (der_len <= 0 || der == nullptr) {
        return nullptr;
    }
    /*
     * Told the type, d2i_PrivateKey looks only for decoders of that type (there are none), which
     * costs a fraction of the full search, and then calls the type's method.
     */
    ERR_set_mark();
    const unsigned char *p = der;
    EVP_PKEY *key = d2i_PrivateKey(nid, nullptr, &p, der_len);
    ERR_pop_to_mark();
    OPENSSL_clear_free(der, static_cast<size_t>(der_len));
    return key;
}

/* The caller's password, asked for once and then given again from here; wiped when done. */
struct Password {
    pem_password_cb *cb;
    void *u;
    bool asked = false;
    int len = -1;
    kvt_secret buf; /* PEM_BUFSIZE bytes for the callback to fill */

    Password(pem_password_cb *callback, void *userdata) : cb(callback), u(userdata)
    {
        buf.resize(PEM_BUFSIZE);
    }
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;

    int ask()
    {
        if (!asked) {
            asked = true;
            len = cb != nullptr ? cb(buf.chars(), PEM_BUFSIZE, 0, u)
                                : PEM_def_callback(buf.chars(), PEM_BUFSIZE, 0, u);
            if (len > PEM_BUFSIZE) {
                len = -1;
            }
        }
        return len;
    }
};

extern "C" int kvt_pkey_load_password_cb(char *buf, int size, int rwflag, void *u)
{
    (void)rwflag;
    Password *pw = static_cast<Password *>(u);
    const int len = pw->ask();
    if (len <= 0) {
        return len;
    }
    if (len > size || buf == nullptr) {
        return -1;
    }
    std::memcpy(buf, pw->buf.data(), static_cast<size_t>(len));
    return len;
}

/* One PEM block in the library's secure memory. */
struct PemBlock {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;

    PemBlock() = default;
    PemBlock(const PemBlock &) = delete;
    PemBlock &operator=(const PemBlock &) = delete;
    ~PemBlock() { clear(); }

    void clear()
    {
        OPENSSL_secure_free(name);
        OPENSSL_secure_free(header);
        OPENSSL_secure_clear_free(data, data != nullptr ? static_cast<size_t>(len) : 0);
        name = nullptr;
        header = nullptr;
        data = nullptr;
        len = 0;
    }

    bool read(BIO *bp)
    {
        clear();
        return PEM_read_bio_ex(bp, &name, &header, &data, &len, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) ==
               1;
    }
};

/* Blocks that never hold a private key, whichever of the library's readers looks at them. */
bool holds_no_key(const char *name)
{
    static const char *const skipped[] = {PEM_STRING_X509, PEM_STRING_X509_OLD, PEM_STRING_X509_TRUSTED,
                                          PEM_STRING_X509_CRL};
    for (const char *s : skipped) {
        if (std::strcmp(name, s) == 0) {
            return true;
        }
    }
    return false;
}

/* A key from p8 without a second library attempt: a failure is left to the PEM reader's. */
EVP_PKEY *block_key(const PKCS8_PRIV_KEY_INFO *p8)
{
    bool engine_only = false;
    EVP_PKEY *key = engine_only_key(p8, &engine_only);
    return key != nullptr || engine_only ? key : EVP_PKCS82PKEY(p8);
}

/* The key of a PKCS#8 block, plain or encrypted; null for anything the library must read itself. */
EVP_PKEY *pkcs8_block_key(const PemBlock &block, Password &pw)
{
    if (block.header == nullptr || block.header[0] != '\0') {
        return nullptr;
    }
    const unsigned char *p = block.data;
    if (std::strcmp(block.name, PEM_STRING_PKCS8INF) == 0) {
        const kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.len));
        return p8 ? block_key(p8.get()) : nullptr;
    }
    if (std::strcmp(block.name, PEM_STRING_PKCS8) == 0) {
        const kvt_ptr<X509_SIG> sig(d2i_X509_SIG(nullptr, &p, block.len));
        if (!sig) {
            return nullptr;
        }
        const int len = pw.ask();
        if (len < 0) {
            return nullptr;
        }
        const kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(PKCS8_decrypt(sig.get(), pw.buf.c_str(), len));
        return p8 ? block_key(p8.get()) : nullptr;
    }
    return nullptr;
}

} // namespace

extern "C" EVP_PKEY *kvt_PKCS82PKEY(const PKCS8_PRIV_KEY_INFO *p8)
{
    bool engine_only = false;
    EVP_PKEY *key = engine_only_key(p8, &engine_only);
    /* A failure goes through the library too, so that its error queue is the library's. */
    return key != nullptr ? key : EVP_PKCS82PKEY(p8);
}

extern "C" EVP_PKEY *kvt_PEM_read_bio_PrivateKey(BIO *bp, pem_password_cb *cb, void *u)
{
    if (bp == nullptr) {
        return PEM_read_bio_PrivateKey(bp, nullptr, cb, u);
    }
    /* A stream that cannot seek is read through a buffer, so that the library can start again. */
    BIO *in = bp;
    kvt_ptr<BIO> buffer;
    if (BIO_tell(bp) < 0) {
        buffer.reset(BIO_new(BIO_f_readbuffer()));
        if (!buffer) {
            return nullptr;
        }
        in = BIO_push(buffer.get(), bp);
    }
    const long start = BIO_tell(in);
    Password pw(cb, u);
    EVP_PKEY *key = nullptr;
    ERR_set_mark();
    if (start >= 0) {
        PemBlock block;
        bool got = block.read(in);
        while (got && holds_no_key(block.name)) {
            got = block.read(in);
        }
        if (got) {
            key = pkcs8_block_key(block, pw);
        }
    }
    ERR_pop_to_mark();
    if (key == nullptr && start >= 0 && BIO_seek(in, start) >= 0) {
        key = PEM_read_bio_PrivateKey(in, nullptr, kvt_pkey_load_password_cb, &pw);
    } else if (key == nullptr) {
        ERR_raise(ERR_LIB_PEM, ERR_R_BIO_LIB);
    }
    if (buffer) {
        BIO_pop(buffer.get());
    }
    return key;
}
