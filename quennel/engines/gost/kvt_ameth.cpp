/*
 * ASN.1 key methods of the engine "gost": GOST R 34.10-2001/2012 public keys in
 * SubjectPublicKeyInfo (RFC 4491 2.3, RFC 9215 3), private keys in PKCS#8 (RFC 5208), printing,
 * default digests, and the signer and recipient AlgorithmIdentifiers of PKCS#7 and CMS
 * (RFC 4490 3 and 5); the MAC key types.
 */
#include "kvt_ameth.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include "bigdigits/bigdigits.h"
#include "engines/common/engine_log.h"
#include "kvt_common.h"
#include "kvt_eng_2012.h"
#include "kvt_gost3410_2012_common.h"
#include "kvt_gost_asn1.h"
#include "kvt_gost_curve_traits.h"
#include "kvt_objects.h"
#include "kvt_pubkey_check.h"
#include "base/kvt_ptr.h"

namespace
{

using kvt_gost::Curve256;
using kvt_gost::Curve512;

// Room for the DER of a parameter-set OID written by kvt_obj_der in create_private_key; a length
// of 0 from it is taken as an invalid parameter set.
constexpr size_t kDerSize = 32;
// The number of bytes mac_free_gost wipes before freeing a MAC key's data.
constexpr size_t kMacKeySize = 32;

using KeyParamsPtr = kvt_ptr<KVT_GOST2012_KEY_PARAMS>;

// Only the three signing key types; key-agreement and other derived types have to pass through
// kvt_gost2012_base_key_nid first, as param_decode_gost2012, decode_gost2012_algor_params and
// register_ameth_kvt do.
bool is_gost_key_type(int nid)
{
    return nid == KVT_NID_GOST2001 || nid == KVT_NID_GOST2012_256 || nid == KVT_NID_GOST2012_512;
}

kvt_gost2012_key *record_of(const EVP_PKEY *pkey)
{
    return kvt_gost2012_key_of(pkey);
}

/* The KVT_GOST2012_KEY_PARAMS of an AlgorithmIdentifier whose parameters are a SEQUENCE. */
KeyParamsPtr read_key_params(const X509_ALGOR *palg, bool *not_sequence)
{
    const ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, palg);
    *not_sequence = ptype != V_ASN1_SEQUENCE || pval == nullptr;
    // *not_sequence tells a caller which of two cases a null result is: parameters that are absent
    // or not a SEQUENCE (flag true), or a SEQUENCE that did not decode cleanly (flag false);
    // decode_gost2012_algor_params logs the two differently.
    if (*not_sequence) {
        return nullptr;
    }
    const ASN1_STRING *seq = static_cast<const ASN1_STRING *>(pval);
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    const long len = ASN1_STRING_length(seq);
    KeyParamsPtr params(d2i_KVT_GOST2012_KEY_PARAMS(nullptr, &p, len));
    // Bytes left after the decoded SEQUENCE reject the whole parameters; the decoded value is
    // freed by its holder as the function returns null.
    if (params && p != ASN1_STRING_get0_data(seq) + len) {
        return nullptr;
    }
    return params;
}

// Runs over all n bytes with no early exit, so a single set byte anywhere still makes the result
// false; n of 0 counts as all zero.
bool all_zero(const uint8_t *p, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) {
        acc |= p[i];
    }
    return acc == 0;
}

/*
 * Unmasks a key held as value || mask1 || ... || maskN (count parts of C::kBytes each, count >= 2):
 * the private key is the product of all parts modulo q.
 */
template <typename C>
int load_masked(const uint8_t *parts, size_t count, uint8_t *out, const uint8_t *der, size_t der_len,
                const char *fn)
{
    const typename C::Par *par = nullptr;
    // The DER of the parameter-set OID selects the curve; par->q is the modulus of every product
    // below.
    const int rc = C::find(der, der_len, &par);
    if (rc != 0) {
        engine_log_line("%s: %s_FindParByDerOid failed, rc = %d", fn, C::kName, rc);
        return 0;
    }
    typename C::Num key;
    typename C::Num mask;
    typename C::Num product;
    // Worked case with count 3: parts hold v, m1, m2; key becomes v*m1 mod q after the first round
    // and (v*m1)*m2 mod q after the second. The first failed load or product leaves ok at 0 and
    // ends the loop.
    int ok = C::load_private(parts, key) == 0 ? 1 : 0;
    if (!ok) {
        engine_log_line("%s_LoadPrivateKeyValue failed", C::kKeyName);
    }
    for (size_t i = 1; ok && i < count; i++) {
        if (C::load_private(parts + i * C::kBytes, mask) != 0) {
            engine_log_line("%s_LoadPrivateKeyValue failed", C::kKeyName);
            ok = 0;
        } else if (mpModMult(product, key, mask, par->q, C::kWords) != 0) {
            engine_log_line("mpModMult failed");
            ok = 0;
        } else {
            // mpModMult writes into a separate product, so the result is copied back into key for
            // the next mask.
            std::memcpy(key, product, sizeof key);
        }
    }
    if (ok && C::unload_private(key, out) != 0) {
        engine_log_line("%s_UnloadPrivateKeyValue failed", C::kKeyName);
        ok = 0;
    }
    // All three numbers held key material and are wiped on success and on failure alike.
    kvt_wipe(key, sizeof key);
    kvt_wipe(mask, sizeof mask);
    kvt_wipe(product, sizeof product);
    return ok;
}

/* Masked keys from other GOST software carry a few masks; more than this is no key of theirs. */
constexpr size_t kMaxKeyParts = 16;

/* How the PKCS#8 key bytes hold the private key. */
enum class PrivForm { Raw, Masked, Unrecognized };

/*
 * Reads a DER INTEGER that spans the whole input into out (little-endian, priv_len bytes).
 * Returns Raw when it did; Unrecognized for input that is no such TLV or an INTEGER that is
 * negative or too long.
 */
PrivForm read_integer_key(const uint8_t *buf, size_t len, size_t priv_len, uint8_t *out)
{
    // The INTEGER must end exactly at buf + len; a DER INTEGER followed by other bytes stays
    // Unrecognized, which lets create_private_key try its raw readings on the same bytes.
    const unsigned char *p = buf;
    ASN1_INTEGER *ai = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(len));
    PrivForm form = PrivForm::Unrecognized;
    if (ai != nullptr && p == buf + len) {
        BIGNUM *bn = ASN1_INTEGER_to_BN(ai, nullptr);
        // BN_bn2lebinpad returns -1 when the number needs more than priv_len bytes, and zero-pads
        // a shorter one at its high-order end, so an INTEGER with leading zero bytes still reads;
        // negative values are refused first.
        if (bn != nullptr && !BN_is_negative(bn) &&
            BN_bn2lebinpad(bn, out, static_cast<int>(priv_len)) == static_cast<int>(priv_len)) {
            form = PrivForm::Raw;
        }
        // The number and the INTEGER both held the key, so both are wiped as they are freed.
        BN_clear_free(bn);
    }
    ASN1_STRING_clear_free(ai);
    return form;
}

/*
 * Reads a DER OCTET STRING that spans the whole input: a raw key of priv_len bytes (copied to
 * out) or a masked key of two or more times that (its content is given in *parts, *parts_len,
 * pointing into buf); Unrecognized otherwise.
 */
PrivForm read_octet_key(const uint8_t *buf, size_t len, size_t priv_len, uint8_t *out, const uint8_t **parts,
                        size_t *parts_len)
{
    const unsigned char *p = buf;
    long content_len = 0;
    int tag = 0;
    int xclass = 0;
    // A non-zero return marks an error (0x80) or a constructed or indefinite-length form, all
    // refused; header length plus content length must then cover exactly len bytes, with no
    // trailing data.
    const int ret = ASN1_get_object(&p, &content_len, &tag, &xclass, static_cast<long>(len));
    if ((ret & 0x80) != 0 || ret != 0 || tag != V_ASN1_OCTET_STRING || xclass != V_ASN1_UNIVERSAL ||
        static_cast<size_t>(p - buf) + static_cast<size_t>(content_len) != len) {
        return PrivForm::Unrecognized;
    }
    const size_t n = static_cast<size_t>(content_len);
    // For a key of k bytes: content of exactly k bytes is a raw key; 2k up to 16k bytes in whole
    // multiples of k is a masked key of that many parts; any other length is Unrecognized.
    if (n == priv_len) {
        std::memcpy(out, p, n);
        return PrivForm::Raw;
    }
    if (n >= 2 * priv_len && n % priv_len == 0 && n / priv_len <= kMaxKeyParts) {
        *parts = p;
        *parts_len = n;
        return PrivForm::Masked;
    }
    return PrivForm::Unrecognized;
}

/* print_gost2012 prints a key at level 0 (parameters), 1 (and public key) or 2 (and private). */
int print_dump(BIO *out, const char *title, const uint8_t *bytes, size_t count, bool present, int indent,
               bool secret)
{
    // Writes the indented title, then either "<undefined>" on the same line or a newline followed
    // by the hex dump.
    if (BIO_indent(out, indent, 128) <= 0 || BIO_printf(out, "%s", title) <= 0) {
        return 0;
    }
    if (!present) {
        return BIO_printf(out, "<undefined>\n") > 0;
    }
    // Per byte three characters ("xx:"), per row the dump's indent (indent + 4) and a newline,
    // plus the NUL; e.g. 64 bytes at indent 0 give 4 rows and 192 + 4 * 5 + 1 = 213 bytes, while
    // hex_dump_indent needs 192 + 16 + 3 + 1 = 212.
    const size_t rows = (count + 15) / 16;
    const size_t size = count * 3 + rows * (static_cast<size_t>(indent) + 4 + 1) + 1;
    char *text = static_cast<char *>(OPENSSL_malloc(size));
    if (text == nullptr) {
        return 0;
    }
    int ok =
        hex_dump_indent(bytes, count, text, size, indent + 4) == 0 && BIO_printf(out, "\n%s\n", text) > 0;
    // Only the private key's text is wiped before it is released.
    if (secret) {
        OPENSSL_clear_free(text, size);
    } else {
        OPENSSL_free(text);
    }
    return ok ? 1 : 0;
}

// Prints the key algorithm, then sign_params and hash_params, then at level 2 the private key and
// at level 1 or more the public key; returns 0 when a write fails, when there is no record, or
// when the key type has no hash parameter nid, in which case the lines already written stay in
// out.
int print_gost2012(BIO *out, const EVP_PKEY *pkey, int indent, int level)
{
    const kvt_gost2012_key *key = record_of(pkey);
    if (key == nullptr) {
        return 0;
    }
    // A key whose parameter set is not yet known prints "<undefined>" instead of failing.
    const char *param_name = key->param_nid != NID_undef ? OBJ_nid2ln(key->param_nid) : nullptr;
    const int hash_nid = kvt_gost2012_hash_param_nid(key->key_nid);
    if (BIO_indent(out, indent, 128) <= 0 || BIO_printf(out, "Key algorithm: \n") <= 0 ||
        BIO_indent(out, indent, 128) <= 0 || BIO_printf(out, "%4s%s\n", "", OBJ_nid2ln(key->key_nid)) <= 0 ||
        BIO_indent(out, indent, 128) <= 0 || BIO_printf(out, "Parameters: \n") <= 0 ||
        BIO_indent(out, indent, 128) <= 0 ||
        BIO_printf(out, "%4ssign_params: %s\n", "", param_name != nullptr ? param_name : "<undefined>") <=
            0) {
        return 0;
    }
    if (hash_nid == NID_undef) {
        return 0;
    }
    if (BIO_indent(out, indent, 128) <= 0 ||
        BIO_printf(out, "%4shash_params: %s\n", "", OBJ_nid2ln(hash_nid)) <= 0) {
        return 0;
    }
    // A key held outside the process (has_private_key 0) prints its private key as "<undefined>";
    // an all-zero public key, one not yet derived, prints the same way.
    if (level >= 2 && !print_dump(out, "Private key: ", key->private_key, key->private_key_len,
                                  key->has_private_key != 0, indent, true)) {
        return 0;
    }
    if (level >= 1 && !print_dump(out, "Public key: ", key->public_key, key->public_key_len,
                                  !all_zero(key->public_key, sizeof key->public_key), indent, false)) {
        return 0;
    }
    return 1;
}

int param_print_gost2012(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *)
{
    return print_gost2012(out, pkey, indent, 0);
}

int pub_print_gost2012(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *)
{
    return print_gost2012(out, pkey, indent, 1);
}

int priv_print_gost2012(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *)
{
    return print_gost2012(out, pkey, indent, 2);
}

void pkey_free_gost2012(EVP_PKEY *pkey)
{
    kvt_gost2012_key_free(static_cast<kvt_gost2012_key *>(EVP_PKEY_get0(pkey)));
}

// Returns 1 for a key with no record or no parameter set, and also for one whose public key is
// still all zero; ensure_public_key relies on that last case to decide when to derive the public
// key.
int param_missing_gost2012(const EVP_PKEY *pkey)
{
    const kvt_gost2012_key *key = record_of(pkey);
    if (key == nullptr || key->param_nid == NID_undef) {
        return 1;
    }
    return all_zero(key->public_key, sizeof key->public_key) ? 1 : 0;
}

/* A key that has its private part but not yet its public key gets it derived. */
bool ensure_public_key(const EVP_PKEY *pkey)
{
    kvt_gost2012_key *key = record_of(pkey);
    if (key == nullptr) {
        return false;
    }
    // Nothing is derived when the parameters and public key are both present; any other case, a
    // missing parameter set included, is left to gost3410_public_key_derive.
    if (!param_missing_gost2012(pkey)) {
        return true;
    }
    return gost3410_public_key_derive(key) == 1;
}

int priv_decode_gost2012(EVP_PKEY *pkey, const PKCS8_PRIV_KEY_INFO *p8)
{
    // Private keys decode only for a key whose engine has a context from kvt_engine_ctx; without
    // one, decoding fails before the PKCS#8 data is read.
    if (kvt_engine_ctx(EVP_PKEY_get0_engine(pkey)) == nullptr) {
        return 0;
    }
    return decode_gost2012_private(pkey, p8);
}

int priv_encode_gost2012(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pkey)
{
    uint8_t priv[KVT_GOST_PRIVKEY_MAX];
    size_t priv_len = 0;
    // A key whose private part lives elsewhere and a non-GOST key (length 0) both end here.
    if (!get_priv_key_value(pkey, &priv_len, priv) || priv_len == 0) {
        engine_log_line("priv_encode_gost2012: get_priv_key_value failed");
        return 0;
    }
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    unsigned char *der = nullptr;
    int der_len = 0;
    // The private key goes out as a DER OCTET STRING of its raw little-endian bytes; the stack
    // copy and the temporary string are wiped as soon as the DER exists or has failed.
    if (os != nullptr && ASN1_OCTET_STRING_set(os, priv, static_cast<int>(priv_len))) {
        der_len = i2d_ASN1_OCTET_STRING(os, &der);
    }
    OPENSSL_cleanse(priv, sizeof priv);
    ASN1_STRING_clear_free(os);
    // The parameters are built only once the DER exists. PKCS8_pkey_set0 takes both params and der
    // on success, so only params needs releasing; on failure der is wiped and freed here and
    // params by its holder.
    kvt_ptr<ASN1_STRING> params(der_len > 0 ? encode_gost2012_algor_params(pkey) : nullptr);
    if (params == nullptr || !PKCS8_pkey_set0(p8, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), 0, V_ASN1_SEQUENCE,
                                              params.get(), der, der_len)) {
        OPENSSL_clear_free(der, der_len > 0 ? static_cast<size_t>(der_len) : 0);
        return 0;
    }
    params.release();
    return 1;
}

int pub_decode_gost2012(EVP_PKEY *pkey, const X509_PUBKEY *pub)
{
    const unsigned char *buf = nullptr;
    int len = 0;
    X509_ALGOR *palg = nullptr;
    // Decoding the parameters first attaches a record of the key's base type to pkey, so record_of
    // finds it below.
    if (!X509_PUBKEY_get0_param(nullptr, &buf, &len, &palg, pub) ||
        !decode_gost2012_algor_params(palg, pkey)) {
        return 0;
    }
    const unsigned char *p = buf;
    // The BIT STRING content must be exactly one DER OCTET STRING with nothing after it.
    const kvt_ptr<ASN1_OCTET_STRING> os(d2i_ASN1_OCTET_STRING(nullptr, &p, len));
    if (os == nullptr || p != buf + len) {
        engine_log_line("pub_decode_gost2012: d2i_ASN1_OCTET_STRING failure");
        return 0;
    }
    kvt_gost2012_key *key = record_of(pkey);
    if (key == nullptr) {
        engine_log_line("pub_decode_gost2012: EVP_PKEY_get0 failed");
        return 0;
    }
    /* The key's size fixes the public key's: 64 bytes for 256-bit keys, 128 for 512-bit keys. */
    const size_t n = static_cast<size_t>(ASN1_STRING_length(os.get()));
    if (n != key->public_key_len) {
        engine_log_line("pub_decode_gost2012: invalid public key length %d", static_cast<int>(n));
        return 0;
    }
    // Clearing the whole buffer keeps every byte past n zero.
    std::memset(key->public_key, 0, sizeof key->public_key);
    std::memcpy(key->public_key, ASN1_STRING_get0_data(os.get()), n);
    /* A key that no signature could verify under, or that would poison an agreement, stops here. */
    const int unused_bits = kvt_spki_unused_bits(pub);
    // kvt_spki_unused_bits gives 0 for a clean BIT STRING, a positive count of unused bits, or a
    // negative value when the BIT STRING cannot be read, as the two log lines show.
    if (unused_bits != 0) {
        engine_log_line(unused_bits > 0 ? "pub_decode_gost2012: public key BIT STRING has unused bits"
                                        : "pub_decode_gost2012: public key BIT STRING unreadable");
        return 0;
    }
    if (!kvt_check_public_key_point(key, "pub_decode_gost2012")) {
        return 0;
    }
    // A key id already set (any non-zero byte) is kept; an all-zero one is derived from the public
    // key with pkcs11_id_gen.
    if (all_zero(key->key_id, sizeof key->key_id) && !pkcs11_id_gen(key->public_key, n, key->key_id)) {
        engine_log_line("pub_decode_gost2012: pkcs11_id_gen failed");
        return 0;
    }
    return 1;
}

int pub_encode_gost2012(X509_PUBKEY *pub, const EVP_PKEY *pkey)
{
    const kvt_gost2012_key *key = record_of(pkey);
    // A key that holds only its private part gets its public key derived first, so a freshly
    // loaded or generated private key can still be written.
    if (key == nullptr || !ensure_public_key(pkey)) {
        engine_log_line("pub_encode_gost2012: no public key");
        return 0;
    }
    /*
     * RFC 4491 2.3.1 and RFC 9215 3 require the key parameters in every SubjectPublicKeyInfo
     * (the library's save-parameters switch exists only for its own DH and EC keys).
     */
    kvt_ptr<ASN1_STRING> params(encode_gost2012_algor_params(pkey));
    if (params == nullptr) {
        return 0;
    }
    const kvt_ptr<ASN1_OCTET_STRING> os(ASN1_OCTET_STRING_new());
    unsigned char *der = nullptr;
    int der_len = 0;
    if (os != nullptr &&
        ASN1_OCTET_STRING_set(os.get(), key->public_key, static_cast<int>(key->public_key_len))) {
        der_len = i2d_ASN1_OCTET_STRING(os.get(), &der);
    }
    // der_owner frees the DER on each failure path; it and params are released only after
    // X509_PUBKEY_set0_param has taken both.
    kvt_mem_ptr<> der_owner(der);
    if (der_len <= 0 || !X509_PUBKEY_set0_param(pub, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), V_ASN1_SEQUENCE,
                                                params.get(), der, der_len)) {
        return 0;
    }
    params.release();
    der_owner.release();
    return 1;
}

int pub_cmp_gost2012(const EVP_PKEY *a, const EVP_PKEY *b)
{
    const kvt_gost2012_key *ka = record_of(a);
    const kvt_gost2012_key *kb = record_of(b);
    // Each key gets a missing public key derived first; a key that cannot get one compares unequal
    // (0), and CRYPTO_memcmp compares the full length with no early exit.
    if (ka == nullptr || kb == nullptr || !ensure_public_key(a) || !ensure_public_key(b)) {
        return 0;
    }
    return ka->public_key_len == kb->public_key_len &&
                   CRYPTO_memcmp(ka->public_key, kb->public_key, ka->public_key_len) == 0
               ? 1
               : 0;
}

int pkey_size_gost2012(const EVP_PKEY *pkey)
{
    const kvt_gost2012_key *key = record_of(pkey);
    if (key == nullptr || key->key_nid == NID_undef) {
        return -1;
    }
    // Size, bits and security bits all derive from kvt_gost2012_sig_size: bits are size * 8 and
    // security bits size * 2, e.g. a size of 64 gives 512 and 128; a record without key type gives
    // -1 for all three.
    return static_cast<int>(kvt_gost2012_sig_size(key->key_nid));
}

int pkey_bits_gost2012(const EVP_PKEY *pkey)
{
    const int size = pkey_size_gost2012(pkey);
    return size < 0 ? -1 : size * 8;
}

/* Security strength in bits for the library's security levels: half the key's size. */
int pkey_security_bits_gost2012(const EVP_PKEY *pkey)
{
    const int size = pkey_size_gost2012(pkey);
    return size < 0 ? -1 : size * 2;
}

/* A record of the key's type for a key that has none yet. */
kvt_gost2012_key *attach_record(EVP_PKEY *pkey, int key_nid)
{
    // An existing record is reused only when pkey is already of key_nid; otherwise a new record is
    // assigned under key_nid.
    kvt_gost2012_key *key = EVP_PKEY_get_base_id(pkey) == key_nid ? record_of(pkey) : nullptr;
    if (key != nullptr) {
        return key;
    }
    kvt_ptr<kvt_gost2012_key> record(kvt_gost2012_key_new());
    if (record == nullptr) {
        engine_log_line("decode_gost2012_algor_params err 1");
        return nullptr;
    }
    // EVP_PKEY_assign takes the record only on success, so on failure its holder frees it. The log
    // texts name decode_gost2012_algor_params, though param_decode_gost2012 and
    // param_copy_gost2012 also come here.
    if (!EVP_PKEY_assign(pkey, key_nid, record.get())) {
        engine_log_line("decode_gost2012_algor_params err 2");
        return nullptr;
    }
    return record.release();
}

int param_decode_gost2012(EVP_PKEY *pkey, const unsigned char **pder, int derlen)
{
    // The parameters DER is a bare OID of the parameter set; an OID that does not parse leaves
    // param_nid as NID_undef, and that value goes to fill_GOST2012_params as it is.
    ASN1_OBJECT *obj = d2i_ASN1_OBJECT(nullptr, pder, derlen);
    const int param_nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    // A derived key type maps to its base signing type, and the record is of that base type.
    const int key_nid = kvt_gost2012_base_key_nid(EVP_PKEY_get_base_id(pkey));
    kvt_gost2012_key *key = is_gost_key_type(key_nid) ? attach_record(pkey, key_nid) : nullptr;
    return key != nullptr && fill_GOST2012_params(key, key_nid, param_nid) ? 1 : 0;
}

int param_encode_gost2012(const EVP_PKEY *pkey, unsigned char **pder)
{
    const kvt_gost2012_key *key = record_of(pkey);
    const ASN1_OBJECT *obj =
        key != nullptr && key->param_nid != NID_undef ? OBJ_nid2obj(key->param_nid) : nullptr;
    // Returns the DER length, or 0 for a key without record or parameter set.
    return obj != nullptr ? i2d_ASN1_OBJECT(obj, pder) : 0;
}

int param_copy_gost2012(EVP_PKEY *to, const EVP_PKEY *from)
{
    const kvt_gost2012_key *src = record_of(from);
    if (src == nullptr || src->param_nid == NID_undef) {
        engine_log_line("param_copy_gost2012: undefined source NID");
        return 0;
    }
    // A destination without record gets one of the source's key type; one whose parameter set
    // differs is refused, and an equal or unset one is filled from the source.
    kvt_gost2012_key *dst = record_of(to);
    if (dst == nullptr) {
        dst = attach_record(to, src->key_nid);
        if (dst == nullptr) {
            return 0;
        }
    }
    if (dst->param_nid != NID_undef && dst->param_nid != src->param_nid) {
        engine_log_line("param_copy_gost2012: incompatible keys");
        return 0;
    }
    return fill_GOST2012_params(dst, src->key_nid, src->param_nid);
}

int param_cmp_gost2012(const EVP_PKEY *a, const EVP_PKEY *b)
{
    const kvt_gost2012_key *ka = record_of(a);
    const kvt_gost2012_key *kb = record_of(b);
    // Only the parameter sets are compared; a key without record makes the pair unequal.
    return ka != nullptr && kb != nullptr && ka->param_nid == kb->param_nid ? 1 : 0;
}

/* The digest AlgorithmIdentifier must name a digest that fits the key (never replaced here). */
int set_signer_algs(EVP_PKEY *pkey, X509_ALGOR *digest_alg, X509_ALGOR *sig_alg)
{
    // Returns -1 for a non-GOST key or a missing AlgorithmIdentifier, 0 for a digest that does not
    // fit the key, and 1 once the signature AlgorithmIdentifier is the key type's OID with NULL
    // parameters.
    const int key_nid = EVP_PKEY_get_base_id(pkey);
    if (!is_gost_key_type(key_nid) || digest_alg == nullptr || sig_alg == nullptr) {
        return -1;
    }
    const ASN1_OBJECT *md_obj = nullptr;
    X509_ALGOR_get0(&md_obj, nullptr, nullptr, digest_alg);
    if (!kvt_gost2012_digest_fits(key_nid, OBJ_obj2nid(md_obj))) {
        engine_log_line("pkey_ctrl_gost2012: the digest does not fit the key");
        return 0;
    }
    return X509_ALGOR_set0(sig_alg, OBJ_nid2obj(key_nid), V_ASN1_NULL, nullptr) ? 1 : 0;
}

int set_recipient_alg(EVP_PKEY *pkey, X509_ALGOR *alg)
{
    kvt_ptr<ASN1_STRING> params(encode_gost2012_algor_params(pkey));
    if (params == nullptr || alg == nullptr ||
        !X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), V_ASN1_SEQUENCE, params.get())) {
        return -1;
    }
    params.release();
    return 1;
}

int pkey_ctrl_gost2012(EVP_PKEY *pkey, int op, long arg1, void *arg2)
{
    X509_ALGOR *alg1 = nullptr;
    X509_ALGOR *alg2 = nullptr;
    switch (op) {
    case ASN1_PKEY_CTRL_PKCS7_SIGN:
        // A non-zero arg1 is the verifying side, where nothing is set; 0 is signing.
        if (arg1 != 0) {
            return 1;
        }
        PKCS7_SIGNER_INFO_get0_algs(static_cast<PKCS7_SIGNER_INFO *>(arg2), nullptr, &alg1, &alg2);
        return set_signer_algs(pkey, alg1, alg2);
    case ASN1_PKEY_CTRL_CMS_SIGN:
        if (arg1 != 0) {
            return 1;
        }
        CMS_SignerInfo_get0_algs(static_cast<CMS_SignerInfo *>(arg2), nullptr, nullptr, &alg1, &alg2);
        return set_signer_algs(pkey, alg1, alg2);
    case ASN1_PKEY_CTRL_PKCS7_ENCRYPT:
        // The algorithm is fetched before the direction test because both sides need it:
        // decrypting checks it, encrypting fills it.
        PKCS7_RECIP_INFO_get0_alg(static_cast<PKCS7_RECIP_INFO *>(arg2), &alg1);
        if (arg1 != 0) {
            /* Decrypting: only a GOST key-transport recipient is ours to unwrap. */
            return kvt_key_encryption_alg_ok(alg1, "pkey_ctrl_gost2012") ? 1 : -1;
        }
        return set_recipient_alg(pkey, alg1);
    case ASN1_PKEY_CTRL_CMS_ENVELOPE:
        // A recipient that is not key transport gives no algorithm: accepted when decrypting (1),
        // an error when encrypting (-1).
        if (CMS_RecipientInfo_ktri_get0_algs(static_cast<CMS_RecipientInfo *>(arg2), nullptr, nullptr,
                                             &alg1) <= 0) {
            return arg1 != 0 ? 1 : -1;
        }
        if (arg1 != 0) {
            return kvt_key_encryption_alg_ok(alg1, "pkey_ctrl_gost2012") ? 1 : -1;
        }
        return set_recipient_alg(pkey, alg1);
    // The return of 2 marks the digest as mandatory, not only the default.
    case ASN1_PKEY_CTRL_DEFAULT_MD_NID: {
        /* The key-agreement types take the digest of their key types. */
        const int md_nid =
            kvt_gost2012_default_digest_nid(kvt_gost2012_base_key_nid(EVP_PKEY_get_base_id(pkey)));
        if (md_nid == NID_undef) {
            return -1;
        }
        *static_cast<int *>(arg2) = md_nid;
        return 2;
    }
    default:
        // -2 is the library's answer for a control that is not supported.
        return -2;
    }
}

void mac_free_gost(EVP_PKEY *pkey)
{
    // The MAC key's data is taken as kMacKeySize bytes and wiped before it is freed.
    OPENSSL_clear_free(EVP_PKEY_get0(pkey), kMacKeySize);
}

template <int MacNid> int mac_ctrl(EVP_PKEY *, int op, long, void *arg2)
{
    // MAC keys answer only the default-digest query, giving their own MAC nid as a mandatory
    // digest (2).
    if (op != ASN1_PKEY_CTRL_DEFAULT_MD_NID) {
        return -2;
    }
    *static_cast<int *>(arg2) = MacNid;
    return 2;
}

} // namespace

extern "C" int hex_dump_indent(const uint8_t *bytes, size_t count, char *out, size_t out_size, int indent)
{
    // Returns 0 with the dump in out, or -1 with out emptied when it does not fit; a null out or a
    // zero out_size returns -1 with nothing written.
    if (out == nullptr || out_size == 0) {
        return -1;
    }
    /*
     * The dump may be of a private key: the text is sized once, so that no growing step leaves a
     * copy of it behind unwiped.
     */
    const size_t rows = (count + 15) / 16;
    // Worked case: bytes 0x0a, 0xff at indent 2 give "  0a:ff:". Each row of 16 bytes starts with
    // indent spaces, rows are joined by newlines, and there is no trailing newline; a negative
    // indent counts as 0.
    std::string text;
    // The reserve of count * 3 + rows * (indent + 1) covers the final length count * 3 + rows *
    // indent + rows - 1, so no append reallocates.
    text.reserve(count * 3 + rows * (static_cast<size_t>(indent > 0 ? indent : 0) + 1));
    for (size_t i = 0; i < count; i++) {
        if (i % 16 == 0) {
            if (i != 0) {
                text += '\n';
            }
            text.append(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%.2x:", bytes[i]);
        text += hex;
        // The small buffer held one key byte's text and is wiped each round.
        OPENSSL_cleanse(hex, sizeof hex);
    }
    // The terminating NUL needs room too, hence the strict comparison.
    const bool fits = text.size() < out_size;
    if (fits) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    } else {
        out[0] = '\0';
    }
    // The text is wiped before its destructor runs, whether or not it was copied out.
    OPENSSL_cleanse(&text[0], text.size());
    return fits ? 0 : -1;
}

extern "C" int get_priv_key_value(const EVP_PKEY *pkey, size_t *len, uint8_t *buf)
{
    if (len == nullptr || buf == nullptr) {
        engine_log_line("get_priv_key_value: NULL output pointer");
        return 0;
    }
    // A non-GOST key succeeds with *len 0, which priv_encode_gost2012 treats as failure.
    if (!is_gost_key_type(EVP_PKEY_get_base_id(pkey))) {
        *len = 0;
        return 1;
    }
    const kvt_gost2012_key *key = record_of(pkey);
    if (key == nullptr) {
        engine_log_line("get_priv_key_value: NULL kvt_gost2012_key");
        return 0;
    }
    if (!key->has_private_key) {
        engine_log_line("get_priv_key_value: no real private key in keypair structure");
        return 0;
    }
    // buf must hold private_key_len bytes; priv_encode_gost2012 passes a buffer of
    // KVT_GOST_PRIVKEY_MAX.
    std::memcpy(buf, key->private_key, key->private_key_len);
    *len = key->private_key_len;
    return 1;
}

extern "C" ASN1_STRING *encode_gost2012_algor_params(const EVP_PKEY *pkey)
{
    const kvt_gost2012_key *key = record_of(pkey);
    if (key == nullptr) {
        engine_log_line("encode_gost2012_algor_params  - 2.5 -");
        return nullptr;
    }
    // The parameters SEQUENCE holds the parameter-set OID and the hash OID of the key type; a key
    // without parameter set or with no hash nid leaves der_len at 0 and ends in a null result.
    KeyParamsPtr params(KVT_GOST2012_KEY_PARAMS_new());
    const int hash_nid = kvt_gost2012_hash_param_nid(key->key_nid);
    unsigned char *der = nullptr;
    int der_len = 0;
    if (params && key->param_nid != NID_undef && hash_nid != NID_undef) {
        params->key_params = OBJ_nid2obj(key->param_nid);
        params->hash_params = OBJ_nid2obj(hash_nid);
        der_len = i2d_KVT_GOST2012_KEY_PARAMS(params.get(), &der);
    }
    kvt_mem_ptr<> der_owner(der);
    ASN1_STRING *seq = der_len > 0 ? ASN1_STRING_new() : nullptr;
    if (seq == nullptr) {
        engine_log_line("encode_gost2012_algor_params: malloc failed");
        return nullptr;
    }
    // ASN1_STRING_set0 takes the DER buffer, so der_owner gives it up here.
    ASN1_STRING_set0(seq, der_owner.release(), der_len);
    return seq;
}

extern "C" int decode_gost2012_algor_params(const X509_ALGOR *palg, EVP_PKEY *pkey)
{
    bool not_sequence = false;
    KeyParamsPtr params = read_key_params(palg, &not_sequence);
    // Parameters that are absent or not a SEQUENCE and a SEQUENCE that does not decode cleanly log
    // different lines.
    if (not_sequence) {
        engine_log_line("p11: decode_gost2001_algor_params err 1");
        return 0;
    }
    if (!params) {
        engine_log_line("p11: decode_gost2001_algor_params err 2");
        return 0;
    }
    const ASN1_OBJECT *alg = nullptr;
    X509_ALGOR_get0(&alg, nullptr, nullptr, palg);
    // The record's type comes from the algorithm OID mapped to its base signing type; any other
    // algorithm returns 0 without a log line.
    const int key_nid = kvt_gost2012_base_key_nid(OBJ_obj2nid(alg));
    if (!is_gost_key_type(key_nid)) {
        return 0;
    }
    kvt_gost2012_key *key = attach_record(pkey, key_nid);
    if (key == nullptr) {
        return 0;
    }
    if (!fill_GOST2012_params(key, key_nid, OBJ_obj2nid(params->key_params))) {
        engine_log_line("decode_gost2012_algor_params err 3");
        return 0;
    }
    return 1;
}

extern "C" int load_256_masked_key(const uint8_t *masked, uint8_t *out, const uint8_t *curve_der,
                                   size_t curve_der_len)
{
    // Exactly two parts, the masked value and one mask, each of the curve's size.
    return load_masked<Curve256>(masked, 2, out, curve_der, curve_der_len, "load_256_masked_key");
}

extern "C" int load_512_masked_key(const uint8_t *masked, uint8_t *out, const uint8_t *curve_der,
                                   size_t curve_der_len)
{
    return load_masked<Curve512>(masked, 2, out, curve_der, curve_der_len, "load_512_masked_key");
}

extern "C" int create_private_key(const X509_ALGOR *palg, const uint8_t *buf, size_t len, EVP_PKEY *pkey)
{
    static const char *const kFn = "create_private_key";
    bool not_sequence = false;
    // Unlike decode_gost2012_algor_params, this needs the record to exist already
    // (decode_gost2012_private attaches it first); the record's private_key_len decides priv_len.
    KeyParamsPtr params = read_key_params(palg, &not_sequence);
    kvt_gost2012_key *key = record_of(pkey);
    if (!params || key == nullptr) {
        engine_log_line("%s: Invalid key parameters format", kFn);
        return 0;
    }
    const int param_nid = OBJ_obj2nid(params->key_params);
    uint8_t der[kDerSize];
    // The DER of the parameter-set OID selects the curve both for unmasking and for deriving the
    // public key.
    const size_t der_len = kvt_obj_der(param_nid, der, sizeof der);
    if (der_len == 0) {
        engine_log_line("%s: Invalid param_nid %d", kFn, param_nid);
        return 0;
    }
    key->param_nid = param_nid;
    const size_t priv_len = key->private_key_len;
    uint8_t priv[KVT_GOST_PRIVKEY_MAX] = {};
    const uint8_t *parts = nullptr;
    size_t parts_len = 0;
    PrivForm form = PrivForm::Unrecognized;
    // Only records of the 256- or 512-bit private size are read; any other size, or empty input,
    // stays Unrecognized.
    if (buf != nullptr && len > 0 && (priv_len == Curve256::kBytes || priv_len == Curve512::kBytes)) {
        /* A complete DER INTEGER or OCTET STRING keeps its meaning before any raw reading. */
        if (buf[0] == V_ASN1_INTEGER) {
            form = read_integer_key(buf, len, priv_len, priv);
        } else if (buf[0] == V_ASN1_OCTET_STRING) {
            form = read_octet_key(buf, len, priv_len, priv, &parts, &parts_len);
        }
        /*
         * Other GOST software writes the key bytes without DER: the little-endian key itself, or
         * the masked value followed by one or more masks. Raw bytes may happen to read as a DER
         * header that does not span them.
         */
        if (form == PrivForm::Unrecognized && len == priv_len) {
            std::memcpy(priv, buf, len);
            form = PrivForm::Raw;
        } else if (form == PrivForm::Unrecognized && len >= 2 * priv_len && len % priv_len == 0 &&
                   len / priv_len <= kMaxKeyParts) {
            // Without DER, a run of whole key-sized parts is taken as masked: for a key of k
            // bytes, 3k bytes give three parts, and load_masked gets parts_len / priv_len as its
            // count.
            parts = buf;
            parts_len = len;
            form = PrivForm::Masked;
        }
    }
    int ok = 0;
    // Both masked forms are unmasked into priv first; a raw key is already there. Then the public
    // key and key id are recomputed from priv, replacing any the record held before.
    if (form == PrivForm::Unrecognized) {
        engine_log_line("Unrecognized private key value format");
    } else if (form == PrivForm::Masked &&
               !(priv_len == Curve256::kBytes ? load_masked<Curve256>(parts, parts_len / priv_len, priv, der,
                                                                      der_len, "load_256_masked_key")
                                              : load_masked<Curve512>(parts, parts_len / priv_len, priv, der,
                                                                      der_len, "load_512_masked_key"))) {
        engine_log_line("%s: %s failed", kFn,
                        priv_len == Curve256::kBytes ? "load_256_masked_key" : "load_512_masked_key");
    } else if (!gost3410_public_key_from_private(der, der_len, priv, priv_len, key->public_key,
                                                 &key->public_key_len)) {
        engine_log_line("%s: public key derivation failed", kFn);
    } else if (!pkcs11_id_gen(key->public_key, key->public_key_len, key->key_id)) {
        engine_log_line("%s: pkcs11_id_gen failed", kFn);
    } else {
        // The private key enters the record only after every step succeeded; on any failure the
        // record's private buffer is wiped.
        std::memcpy(key->private_key, priv, priv_len);
        key->has_private_key = 1;
        ok = 1;
    }
    if (!ok) {
        OPENSSL_cleanse(key->private_key, sizeof key->private_key);
    }
    OPENSSL_cleanse(priv, sizeof priv);
    return ok;
}

extern "C" int decode_gost2012_private(EVP_PKEY *pkey, const PKCS8_PRIV_KEY_INFO *p8)
{
    const unsigned char *buf = nullptr;
    int len = 0;
    const X509_ALGOR *palg = nullptr;
    // A negative length is refused before it is cast to size_t.
    if (!PKCS8_pkey_get0(nullptr, &buf, &len, &palg, p8) || len < 0) {
        return 0;
    }
    if (!decode_gost2012_algor_params(palg, pkey)) {
        return 0;
    }
    if (!create_private_key(palg, buf, static_cast<size_t>(len), pkey)) {
        engine_log_line("priv_decode_gost2012: create_private_key failed");
        return 0;
    }
    return 1;
}

extern "C" int register_ameth_kvt(int nid, EVP_PKEY_ASN1_METHOD **ameth, const char *pemstr, const char *info)
{
    // Signature AlgorithmIdentifiers of these methods carry NULL parameters. *ameth is set even
    // when null, and any nid that matches no branch below still returns 1 with a method that has
    // no callbacks set.
    EVP_PKEY_ASN1_METHOD *m = EVP_PKEY_asn1_new(nid, ASN1_PKEY_SIGPARAM_NULL, pemstr, info);
    *ameth = m;
    if (m == nullptr) {
        return 0;
    }
    // Signing and key-agreement types share the whole GOST key set of callbacks; each of the four
    // MAC types gets only a free function and a default-digest control naming its own MAC.
    if (is_gost_key_type(kvt_gost2012_base_key_nid(nid))) {
        EVP_PKEY_asn1_set_free(m, pkey_free_gost2012);
        EVP_PKEY_asn1_set_private(m, priv_decode_gost2012, priv_encode_gost2012, priv_print_gost2012);
        EVP_PKEY_asn1_set_param(m, param_decode_gost2012, param_encode_gost2012, param_missing_gost2012,
                                param_copy_gost2012, param_cmp_gost2012, param_print_gost2012);
        EVP_PKEY_asn1_set_public(m, pub_decode_gost2012, pub_encode_gost2012, pub_cmp_gost2012,
                                 pub_print_gost2012, pkey_size_gost2012, pkey_bits_gost2012);
        EVP_PKEY_asn1_set_ctrl(m, pkey_ctrl_gost2012);
        EVP_PKEY_asn1_set_security_bits(m, pkey_security_bits_gost2012);
    } else if (nid == KVT_NID_GOST_MAC) {
        EVP_PKEY_asn1_set_free(m, mac_free_gost);
        EVP_PKEY_asn1_set_ctrl(m, mac_ctrl<KVT_NID_GOST_MAC>);
    } else if (nid == KVT_NID_KUZNECHIK_MAC) {
        EVP_PKEY_asn1_set_free(m, mac_free_gost);
        EVP_PKEY_asn1_set_ctrl(m, mac_ctrl<KVT_NID_KUZNECHIK_MAC>);
    } else if (nid == KVT_NID_GOST_MAC_12) {
        EVP_PKEY_asn1_set_free(m, mac_free_gost);
        EVP_PKEY_asn1_set_ctrl(m, mac_ctrl<KVT_NID_GOST_MAC_12>);
    } else if (nid == KVT_NID_MAGMA_MAC) {
        EVP_PKEY_asn1_set_free(m, mac_free_gost);
        EVP_PKEY_asn1_set_ctrl(m, mac_ctrl<KVT_NID_MAGMA_MAC>);
    }
    return 1;
}

extern "C" int register_ameth_kvt_public(int nid, EVP_PKEY_ASN1_METHOD **ameth, const char *pemstr,
                                         const char *info)
{
    *ameth = nullptr;
    // Only the three base signing types qualify; any other nid, or a failed registration, returns
    // 0 with *ameth null.
    if (!is_gost_key_type(nid) || !register_ameth_kvt(nid, ameth, pemstr, info) || *ameth == nullptr) {
        return 0;
    }
    /*
     * Private keys still decode and encode: where the command line makes such a method the default
     * of its key type, the software keys of that process (the provider layer's containers among
     * them) go through it. A key held elsewhere has no private key to encode or print.
     */
    EVP_PKEY_asn1_set_private(*ameth, priv_decode_gost2012, priv_encode_gost2012, nullptr);
    // Parameter decode, encode, missing and copy are cleared, leaving only parameter comparison
    // and printing.
    EVP_PKEY_asn1_set_param(*ameth, nullptr, nullptr, nullptr, nullptr, param_cmp_gost2012,
                            param_print_gost2012);
    return 1;
}
