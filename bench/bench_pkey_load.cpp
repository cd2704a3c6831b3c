// Private keys read from PKCS#8 and PEM by the crypto library's own functions (EVP_PKCS82PKEY,
// PEM_read_bio_PrivateKey) against the system's (kvt_PKCS82PKEY, kvt_PEM_read_bio_PrivateKey),
// in alternating runs: GOST R 34.10-2012 256-bit keys, which no provider's key manager knows, and
// an RSA key, which takes the library's path in both. Before timing, both readers must give back
// the key that was written.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "kvt_init.h"
#include "kvt_pkey_load.h"
#include "base/kvt_ptr.h"

namespace
{

// Makes a key of the named type with one string control set before generation, or returns null if
// any step fails. The name is first fetched through the providers. When none knows it, the type's
// numeric id is taken from its ASN.1 method instead.
kvt_ptr<EVP_PKEY> generate(const char *type, const char *ctrl, const char *value)
{
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx) {
        // Drops the errors the failed fetch queued, so that later calls do not find them.
        ERR_clear_error();
        const EVP_PKEY_ASN1_METHOD *ameth = EVP_PKEY_asn1_find_str(nullptr, type, -1);
        int id = 0;
        if (ameth != nullptr &&
            EVP_PKEY_asn1_get0_info(&id, nullptr, nullptr, nullptr, nullptr, ameth) == 1) {
            ctx.reset(EVP_PKEY_CTX_new_id(id, nullptr));
        }
    }
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx.get(), ctrl, value) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        return nullptr;
    }
    return kvt_ptr<EVP_PKEY>(key);
}

// PEM text of key as PKCS#8. It is encrypted under cipher with the passphrase bench when cipher is
// given, and plain when cipher is null; the string is empty on failure.
std::string pem_of(EVP_PKEY *key, const EVP_CIPHER *cipher)
{
    kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
    // With no callback, the library takes the last argument as a NUL-terminated passphrase; it has
    // to match the 5 bytes that bench_password_cb hands back when reading.
    static char password[] = "bench";
    if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key, cipher, nullptr, 0, nullptr,
                                              cipher != nullptr ? password : nullptr) != 1) {
        return "";
    }
    char *data = nullptr;
    // BIO_get_mem_data points data into the BIO's own buffer, so the string copies it before out
    // is freed at return.
    const long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// Passphrase callback for both PEM readers: writes bench without a terminator and returns its
// length 5, or -1 if the buffer holds fewer than 5 bytes.
extern "C" int bench_password_cb(char *buf, int size, int, void *)
{
    if (size < 5) {
        return -1;
    }
    std::memcpy(buf, "bench", 5);
    return 5;
}

// Both readers must return a key equal to original before anything is timed; a null or different
// key from either fails the check. The timed lambdas free each returned key, so freeing is part of
// every measured operation.
void compare(const std::string &what, EVP_PKEY *(*library)(const std::string &),
             EVP_PKEY *(*system)(const std::string &), const std::string &in, EVP_PKEY *original)
{
    EVP_PKEY *a = library(in);
    EVP_PKEY *b = system(in);
    const bool ok =
        a != nullptr && b != nullptr && EVP_PKEY_eq(a, original) == 1 && EVP_PKEY_eq(b, original) == 1;
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
    bench::check(ok, what + ": both read the key written");
    const bench::PairedRates r =
        bench::paired_ops([&] { EVP_PKEY_free(library(in)); }, [&] { EVP_PKEY_free(system(in)); }, 5, 0.3);
    bench::report_ops(what + ": library", r.a);
    bench::report_ops(what + ": kvt_", r.b);
    std::printf("  kvt_ / library: %.2f x the rate (median of alternating runs)\n", r.ratio);
}

EVP_PKEY *pem_library(const std::string &in)
{
    kvt_ptr<BIO> bio(BIO_new_mem_buf(in.data(), static_cast<int>(in.size())));
    return PEM_read_bio_PrivateKey(bio.get(), nullptr, bench_password_cb, nullptr);
}

EVP_PKEY *pem_system(const std::string &in)
{
    kvt_ptr<BIO> bio(BIO_new_mem_buf(in.data(), static_cast<int>(in.size())));
    return kvt_PEM_read_bio_PrivateKey(bio.get(), bench_password_cb, nullptr);
}

kvt_ptr<PKCS8_PRIV_KEY_INFO> p8_of(const std::string &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return kvt_ptr<PKCS8_PRIV_KEY_INFO>(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
}

EVP_PKEY *p8_library(const std::string &der)
{
    // The temporary from p8_of lives until the end of this statement, so the PKCS#8 structure
    // stays valid through the conversion and is freed right after it.
    return EVP_PKCS82PKEY(p8_of(der).get());
}

EVP_PKEY *p8_system(const std::string &der)
{
    return kvt_PKCS82PKEY(p8_of(der).get());
}

// DER of key's PKCS#8 form, or an empty string when conversion or encoding fails. The encoder's
// buffer holds the private key, so it is wiped as it is freed.
std::string p8_der(EVP_PKEY *key)
{
    kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
    unsigned char *der = nullptr;
    const int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : 0;
    std::string out(reinterpret_cast<char *>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_clear_free(der, len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

} // namespace

BENCH_SECTION(pkey_load, "private keys: PKCS#8 and PEM, library against kvt_")
{
    kvt_OPENSSL_add_all_algorithms_noconf();
    const struct {
        const char *label;
        kvt_ptr<EVP_PKEY> key;
    } keys[] = {
        {"gost2012_256", generate("gost2012_256", "paramset", "A")},
        {"rsa 2048", generate("RSA", "rsa_keygen_bits", "2048")},
    };
    const EVP_CIPHER *aes = EVP_aes_256_cbc();
    for (const auto &k : keys) {
        bench::check(static_cast<bool>(k.key), std::string(k.label) + " key generated");
        const std::string label = k.label;
        // Each key is read in three forms: PKCS#8 DER, unencrypted PEM, and PEM under AES-256-CBC,
        // which also puts passphrase handling on both paths.
        compare(label + " PKCS#8", p8_library, p8_system, p8_der(k.key.get()), k.key.get());
        compare(label + " PEM", pem_library, pem_system, pem_of(k.key.get(), nullptr), k.key.get());
        compare(label + " PEM aes-256-cbc", pem_library, pem_system, pem_of(k.key.get(), aes), k.key.get());
    }
}
