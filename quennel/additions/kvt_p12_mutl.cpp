/*
 * PKCS#12 MAC (RFC 7292, 5.1; key derivation appendix B.2) with the password taken as UTF-8, and
 * the TC26 MAC scheme of the GOST R 34.11 digests (PBKDF2, RFC 8018 5.2, 96 bytes; MAC key bytes
 * 64 to 95), built from the crypto library's public PKCS#12, HMAC and PBKDF2 functions.
 */
#include "kvt_p12_mutl.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include "kvt_err.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"

namespace
{

/* The length of the TC26 derived block and the offset of the MAC key in it. */
constexpr int kTc26BlockLength = 96;
// The MAC key is bytes 64 to 95: offset 64 plus length 32 ends exactly at the 96-byte block's end,
// so the key never reads past the block.
constexpr int kTc26KeyOffset = 64;
constexpr int kTc26KeyLength = 32;

// A null password counts as zero bytes whatever passlen says, and a negative passlen means the
// NUL-terminated length: ("abc", -1) gives 3, ("abc", 2) gives 2.
int password_length(const char *pass, int passlen)
{
    if (pass == nullptr) {
        return 0;
    }
    return passlen < 0 ? static_cast<int>(std::strlen(pass)) : passlen;
}

using Pkcs7Ptr = kvt_ptr<PKCS7>;

/*
 * The authenticated safe of p12 (RFC 7292 4: PFX ::= SEQUENCE { version, authSafe ContentInfo,
 * macData OPTIONAL }). The library keeps it behind an opaque type, so it is read back from the
 * PFX's encoding.
 */
Pkcs7Ptr authenticated_safe(PKCS12 *p12)
{
    unsigned char *der = nullptr;
    // i2d_PKCS12 allocates der, and every path after the check below frees it at the end.
    const int der_len = i2d_PKCS12(p12, &der);
    // A failed encoding yields null, which mac_input reports as content type not data.
    if (der_len <= 0) {
        return nullptr;
    }
    Pkcs7Ptr safe;
    const unsigned char *p = der;
    long len = 0;
    int tag = 0;
    int cls = 0;
    // The high bit 0x80 of ASN1_get_object's result flags an error; only a well-formed outer
    // SEQUENCE is walked, and its length bounds both inner reads through end.
    if ((ASN1_get_object(&p, &len, &tag, &cls, der_len) & 0x80) == 0 && tag == V_ASN1_SEQUENCE) {
        const unsigned char *end = p + len;
        // The version INTEGER is decoded only to step p past it; its value is not checked.
        ASN1_INTEGER *version = d2i_ASN1_INTEGER(nullptr, &p, end - p);
        if (version != nullptr) {
            ASN1_INTEGER_free(version);
            // The decoded authSafe is owned by safe and is what the caller gets; a failed decode
            // leaves safe null.
            safe.reset(d2i_PKCS7(nullptr, &p, end - p));
        }
    }
    OPENSSL_free(der);
    return safe;
}

/* What both MAC schemes share: the safe's content, the MAC data, the digest. */
struct MacInput {
    // Owns the decoded authSafe; content points into it, so content is usable only while safe is
    // held.
    Pkcs7Ptr safe;
    const ASN1_OCTET_STRING *content = nullptr;
    const unsigned char *salt = nullptr;
    int saltlen = 0;
    int iter = 1;
    const EVP_MD *md = nullptr;
};

/* Fills in from p12; 0 after raising the error under func. */
int mac_input(PKCS12 *p12, const char *func, MacInput &in)
{
    // Any failure to get a data-typed authSafe with content, including a failed re-encoding, is
    // reported as content type not data.
    in.safe = authenticated_safe(p12);
    if (!in.safe || !PKCS7_type_is_data(in.safe.get()) || in.safe->d.data == nullptr) {
        KVT_ERR_RAISE(func, ERR_LIB_PKCS12, PKCS12_R_CONTENT_TYPE_NOT_DATA);
        return 0;
    }
    in.content = in.safe->d.data;
    const ASN1_OCTET_STRING *salt = nullptr;
    const X509_ALGOR *alg = nullptr;
    const ASN1_INTEGER *iter = nullptr;
    // Only algorithm, salt and count are read here; alg and salt stay null when p12 has no MAC
    // data, which the next check turns into mac absent.
    PKCS12_get0_mac(nullptr, &alg, &salt, &iter, p12);
    if (alg == nullptr || salt == nullptr) {
        KVT_ERR_RAISE(func, ERR_LIB_PKCS12, PKCS12_R_MAC_ABSENT);
        return 0;
    }
    in.salt = ASN1_STRING_get0_data(salt);
    in.saltlen = ASN1_STRING_length(salt);
    // An absent iterations field means one iteration, the same as the struct's default.
    in.iter = iter != nullptr ? static_cast<int>(ASN1_INTEGER_get(iter)) : 1;
    const ASN1_OBJECT *oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    // The digest is found by the MAC algorithm's OID, so one digest drives both the key derivation
    // and the HMAC.
    in.md = EVP_get_digestbyobj(oid);
    // A negative size would give kvt_PKCS12_gen_mac an unusable key length, so such a digest is
    // refused as unknown too.
    if (in.md == nullptr || EVP_MD_get_size(in.md) < 0) {
        KVT_ERR_RAISE(func, ERR_LIB_PKCS12, PKCS12_R_UNKNOWN_DIGEST_ALGORITHM);
        return 0;
    }
    return 1;
}

int hmac_content(const MacInput &in, const unsigned char *key, int keylen, unsigned char *mac,
                 unsigned int *maclen)
{
    // HMAC runs over the authSafe's data octets, which is what the MAC covers; HMAC's null return
    // on failure becomes 0.
    return HMAC(in.md, key, keylen, ASN1_STRING_get0_data(in.content),
                static_cast<size_t>(ASN1_STRING_length(in.content)), mac, maclen) != nullptr
               ? 1
               : 0;
}

bool is_gost_digest(int nid)
{
    // Only these three digests get the TC26 retry in kvt_PKCS12_verify_mac.
    return nid == KVT_NID_MD_GOST94 || nid == KVT_NID_MD_GOST12_256 || nid == KVT_NID_MD_GOST12_512;
}

} // namespace

extern "C" int kvt_PKCS12_key_gen_utf8(const char *pass, int passlen, const unsigned char *salt, int saltlen,
                                       int id, int iter, int n, unsigned char *out, const EVP_MD *md)
{
    int unilen = 0;
    // OPENSSL_utf82uni turns the UTF-8 password into the BMPString that B.2 hashes; a null pass is
    // converted as the empty string.
    unsigned char *uni =
        OPENSSL_utf82uni(pass != nullptr ? pass : "", password_length(pass, passlen), nullptr, &unilen);
    if (uni == nullptr) {
        KVT_ERR_RAISE(KVT_F_PKCS12_KEY_GEN_UTF8, ERR_LIB_PKCS12, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    const int ok =
        PKCS12_key_gen_uni(uni, unilen, const_cast<unsigned char *>(salt), saltlen, id, iter, n, out, md);
    // The converted copy holds the password, so it is wiped before it is freed.
    OPENSSL_clear_free(uni, static_cast<size_t>(unilen));
    return ok;
}

extern "C" int kvt_PKCS12_gen_mac(PKCS12 *p12, const char *pass, int passlen, unsigned char *mac,
                                  unsigned int *maclen)
{
    MacInput in;
    if (!mac_input(p12, KVT_F_PKCS12_GEN_MAC, in)) {
        return 0;
    }
    unsigned char key[EVP_MAX_MD_SIZE];
    // The MAC key is as long as the digest output, e.g. 32 bytes for GOST R 34.11-2012 256, within
    // key's EVP_MAX_MD_SIZE.
    const int keylen = EVP_MD_get_size(in.md);
    if (!kvt_PKCS12_key_gen_utf8(pass, passlen, in.salt, in.saltlen, PKCS12_MAC_ID, in.iter, keylen, key,
                                 in.md)) {
        /* A failed derivation may have written part of the key. */
        OPENSSL_cleanse(key, sizeof key);
        KVT_ERR_RAISE(KVT_F_PKCS12_GEN_MAC, ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR);
        return 0;
    }
    const int ok = hmac_content(in, key, keylen, mac, maclen);
    // Cleansing the whole buffer also covers the unused tail past keylen.
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

extern "C" int kvt_PKCS12_gen_mac_tc26_v1(PKCS12 *p12, const char *pass, int passlen, unsigned char *mac,
                                          unsigned int *maclen)
{
    MacInput in;
    if (!mac_input(p12, KVT_F_PKCS12_GEN_MAC_TC26_V1, in)) {
        return 0;
    }
    unsigned char block[kTc26BlockLength];
    // PBKDF2 takes the password bytes unconverted, unlike the RFC 7292 path, and the full 96-byte
    // block is derived even though only its last 32 bytes key the HMAC.
    if (!PKCS5_PBKDF2_HMAC(pass != nullptr ? pass : "", password_length(pass, passlen), in.salt, in.saltlen,
                           in.iter, in.md, sizeof block, block)) {
        OPENSSL_cleanse(block, sizeof block);
        KVT_ERR_RAISE(KVT_F_PKCS12_GEN_MAC_TC26_V1, ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR);
        return 0;
    }
    // With a 64-byte GOST 512 PRF, the first PBKDF2 output block is skipped whole and the key is
    // the first half of the second; with the 256 digest, blocks one and two are skipped and the
    // key is the third.
    const int ok = hmac_content(in, block + kTc26KeyOffset, kTc26KeyLength, mac, maclen);
    OPENSSL_cleanse(block, sizeof block);
    return ok;
}

extern "C" int kvt_PKCS12_verify_mac(PKCS12 *p12, const char *pass, int passlen)
{
    // A file without MAC data is refused before any computation, so it can never verify.
    if (!PKCS12_mac_present(p12)) {
        KVT_ERR_RAISE(KVT_F_PKCS12_VERIFY_MAC, ERR_LIB_PKCS12, PKCS12_R_MAC_ABSENT);
        return 0;
    }
    const ASN1_OCTET_STRING *stored = nullptr;
    const X509_ALGOR *alg = nullptr;
    PKCS12_get0_mac(&stored, &alg, nullptr, nullptr, p12);
    // Lengths are compared first, so CRYPTO_memcmp never reads past the stored value.
    const auto matches = [stored](const unsigned char *mac, unsigned int len) {
        return static_cast<int>(len) == ASN1_STRING_length(stored) &&
               CRYPTO_memcmp(mac, ASN1_STRING_get0_data(stored), len) == 0;
    };
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!kvt_PKCS12_gen_mac(p12, pass, passlen, mac, &len)) {
        KVT_ERR_RAISE(KVT_F_PKCS12_VERIFY_MAC, ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return 0;
    }
    if (matches(mac, len)) {
        return 1;
    }
    const ASN1_OBJECT *oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    // A non-GOST digest has no second scheme, so a mismatch is a wrong password: 0 with no error
    // raised.
    if (!is_gost_digest(OBJ_obj2nid(oid))) {
        return 0;
    }
    // For GOST digests the TC26 MAC is tried with the same password, reusing mac and len.
    if (!kvt_PKCS12_gen_mac_tc26_v1(p12, pass, passlen, mac, &len)) {
        KVT_ERR_RAISE(KVT_F_PKCS12_VERIFY_MAC, ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return 0;
    }
    return matches(mac, len) ? 1 : 0;
}

extern "C" int kvt_PKCS12_set_mac(PKCS12 *p12, const char *pass, int passlen, const unsigned char *salt,
                                  int saltlen, int iter, const EVP_MD *md, enum kvt_pkcs12_mac_scheme scheme)
{
    // The digest, iterations and salt go into p12 first, because the MAC computed next reads them
    // back through mac_input.
    if (!PKCS12_setup_mac(p12, iter, const_cast<unsigned char *>(salt), saltlen, md)) {
        return 0;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Any scheme value other than KVT_PKCS12_MAC_TC26 computes the RFC 7292 MAC.
    const int ok = scheme == KVT_PKCS12_MAC_TC26 ? kvt_PKCS12_gen_mac_tc26_v1(p12, pass, passlen, mac, &len)
                                                 : kvt_PKCS12_gen_mac(p12, pass, passlen, mac, &len);
    if (!ok) {
        return 0;
    }
    /* The library hands out its MAC value only as const; it is p12's own object, set in place. */
    const ASN1_OCTET_STRING *value = nullptr;
    PKCS12_get0_mac(&value, nullptr, nullptr, nullptr, p12);
    if (value == nullptr ||
        !ASN1_OCTET_STRING_set(const_cast<ASN1_OCTET_STRING *>(value), mac, static_cast<int>(len))) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_STRING_SET_ERROR);
        return 0;
    }
    return 1;
}
