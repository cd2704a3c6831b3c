/*
 * GOST R 34.10-2001 / GOST R 34.10-2012 key records of the engine "gost": parameter sets of the
 * key types (RFC 4357 11.4, RFC 7836 appendix A, RFC 9215 3), key generation, public-key
 * derivation, the key identifier, and signing and verification (GOST R 34.10-2012 section 6)
 * on the curve core.
 */
#include "kvt_gost3410_2012_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "engines/common/engine_log.h"
#include "kvt_common.h"
#include "kvt_gost_curve_traits.h"
#include "kvt_objects.h"

namespace
{

using kvt_gost::Curve256;
using kvt_gost::Curve512;

// Both 256-bit key types (GOST R 34.10-2001 and 2012 256) accept every set here, CryptoPro and
// TC26 alike; kvt_gost2012_paramset_ok looks a parameter set up in this list.
constexpr int kParamSets256[] = {
    KVT_NID_GOST2001_TEST_PARAMSET,  KVT_NID_GOST2001_CRYPTOPRO_A,    KVT_NID_GOST2001_CRYPTOPRO_B,
    KVT_NID_GOST2001_CRYPTOPRO_C,    KVT_NID_GOST2001_CRYPTOPRO_XCHA, KVT_NID_GOST2001_CRYPTOPRO_XCHB,
    KVT_NID_GOST2012_256_PARAMSET_A, KVT_NID_GOST2012_256_PARAMSET_B, KVT_NID_GOST2012_256_PARAMSET_C,
    KVT_NID_GOST2012_256_PARAMSET_D,
};

// Only the 2012 512-bit key type accepts these sets, and it accepts none of the 256-bit ones.
constexpr int kParamSets512[] = {
    KVT_NID_GOST2012_512_PARAMSET_TEST,
    KVT_NID_GOST2012_512_PARAMSET_A,
    KVT_NID_GOST2012_512_PARAMSET_B,
    KVT_NID_GOST2012_512_PARAMSET_C,
};

// A linear search over a fixed array; N comes from the array's declared size, so adding an entry
// to either list needs no other change.
template <size_t N> bool contains(const int (&set)[N], int nid)
{
    return std::find(std::begin(set), std::end(set), nid) != std::end(set);
}

/* The three key types: their key-agreement NIDs, digests and signature sizes. */
struct KeyType {
    // The key type that the agreement NID below maps back to in kvt_gost2012_base_key_nid.
    int key_nid;
    int agreement_nid;
    int digest_nid;     /* the digest that signs with the key */
    // For GOST R 34.10-2001 this is the GOST R 34.11-94 CryptoPro parameter set; for the 2012
    // types it is the signing digest's own NID.
    int hash_param_nid; /* the digest parameter set of the key parameters */
    // Twice the scalar size: 32-byte keys give 64-byte signatures and 64-byte keys give 128-byte
    // ones. kvt_gost2012_sig_size returns this value, and digest_fits_key halves it to get the
    // required digest length.
    size_t sig_size;
};

constexpr KeyType kKeyTypes[] = {
    {KVT_NID_GOST2001, KVT_NID_GOST2001DH, KVT_NID_MD_GOST94, KVT_NID_GOST94_CRYPTOPRO_PARAMSET, 64},
    {KVT_NID_GOST2012_256, KVT_NID_AGREEMENT_GOST2012_256, KVT_NID_MD_GOST12_256, KVT_NID_MD_GOST12_256, 64},
    {KVT_NID_GOST2012_512, KVT_NID_AGREEMENT_GOST2012_512, KVT_NID_MD_GOST12_512, KVT_NID_MD_GOST12_512, 128},
};

// A linear lookup over the three entries. It returns null for any other NID, which the callers
// turn into 0 or NID_undef.
const KeyType *key_type(int key_nid)
{
    for (const KeyType &t : kKeyTypes) {
        if (t.key_nid == key_nid) {
            return &t;
        }
    }
    return nullptr;
}

// GOST R 34.10-2001 counts as 256-bit here, so both share Curve256, 32-byte scalars and the
// 256-bit parameter sets.
bool is_256_type(int key_nid)
{
    return key_nid == KVT_NID_GOST2001 || key_nid == KVT_NID_GOST2012_256;
}

/* Size of the parameter-set DER buffers: tag, length and the longest identifier in use. */
constexpr size_t kDerSize = 32;

/* Prints the core step that failed, "<curve>_<step> failed, rc = 0x..". */
template <typename C> void step_failed(const char *step, int rc)
{
    // The curve traits supply the prefix through C::kName, so one template prints lines for both
    // curve sizes.
    engine_log_line("%s_%s failed, rc = 0x%x", C::kName, step, static_cast<unsigned>(rc));
}

/* The curve of a parameter-set identifier, or null after a line. */
template <typename C> const typename C::Par *find_curve(const uint8_t *der, size_t der_len)
{
    const typename C::Par *par = nullptr;
    // A non-zero code means the DER names no curve of this size, such as a 512-bit set passed with
    // a 32-byte key; the caller gets null after the log line.
    const int rc = C::find(der, der_len, &par);
    if (rc != 0) {
        step_failed<C>("FindParByDerOid", rc);
        return nullptr;
    }
    return par;
}

// A null public_key skips the unload step, so the call only checks that the private scalar loads
// and gives a point.
template <typename C>
int public_from_private(const uint8_t *der, size_t der_len, const uint8_t *private_key, uint8_t *public_key)
{
    const typename C::Par *par = find_curve<C>(der, der_len);
    if (par == nullptr) {
        return 0;
    }
    int rc = 0;
    typename C::Num d;
    typename C::Point q;
    int ok = 0;
    if ((rc = C::load_private(private_key, d)) != 0) {
        step_failed<C>("LoadPrivateKeyValue", rc);
    } else if ((rc = C::public_key(par, d, &q)) != 0) {
        step_failed<C>("GeneratePublicKey", rc);
    } else if (public_key != nullptr && (rc = C::unload_public(&q, public_key)) != 0) {
        step_failed<C>("UnloadPublicKeyValue", rc);
    } else {
        ok = 1;
    }
    // The loaded scalar d is wiped on every path, success or failure, because it holds the private
    // key.
    kvt_wipe(d, sizeof d);
    return ok;
}

// The caller must pass a record with room for C::kBytes private and 2*C::kBytes public bytes; the
// record's fixed fields hold up to 64 and 128.
template <typename C> int generate(const uint8_t *der, size_t der_len, kvt_gost2012_key *key)
{
    const typename C::Par *par = find_curve<C>(der, der_len);
    if (par == nullptr) {
        return 0;
    }
    int rc = 0;
    typename C::Num d;
    typename C::Point q;
    int ok = 0;
    if ((rc = C::generate(par, kvt_rand_bytes_cb, d, &q)) != 0) {
        step_failed<C>("GenerateKeyPair", rc);
    } else if ((rc = C::unload_private(d, key->private_key)) != 0) {
        step_failed<C>("UnloadPrivateKeyValue", rc);
    } else if ((rc = C::unload_public(&q, key->public_key)) != 0) {
        step_failed<C>("UnloadPublicKeyValue", rc);
    } else {
        // The lengths are written only once both unloads succeed, so a failed run leaves the
        // record's earlier lengths in place.
        key->private_key_len = C::kBytes;
        key->public_key_len = 2 * C::kBytes;
        ok = 1;
    }
    kvt_wipe(d, sizeof d);
    if (!ok) {
        // A failure after unload_private may have left part of a new scalar in the record, so the
        // field is zeroed.
        OPENSSL_cleanse(key->private_key, sizeof key->private_key);
    }
    return ok;
}

template <typename C>
int sign_with(const uint8_t *der, size_t der_len, const uint8_t *private_key, const uint8_t *digest,
              uint8_t *sig)
{
    // Signing needs randomness: C::sign draws its nonce through kvt_rand_bytes_cb, so a failing
    // RAND_bytes makes this step fail.
    const typename C::Par *par = find_curve<C>(der, der_len);
    if (par == nullptr) {
        return 0;
    }
    int rc = 0;
    typename C::Num d;
    typename C::Num e;
    typename C::Point s;
    int ok = 0;
    if ((rc = C::load_private(private_key, d)) != 0) {
        step_failed<C>("LoadPrivateKeyValue", rc);
    } else if ((rc = C::load_digest(digest, e)) != 0) {
        step_failed<C>("LoadDigestValue", rc);
    } else if ((rc = C::sign(par, e, kvt_rand_bytes_cb, d, &s)) != 0) {
        step_failed<C>("Sign", rc);
    } else if ((rc = C::unload_signature(&s, sig)) != 0) {
        step_failed<C>("UnloadSignatureValue", rc);
    } else {
        ok = 1;
    }
    kvt_wipe(d, sizeof d);
    return ok;
}

template <typename C>
int verify_with(const uint8_t *der, size_t der_len, const uint8_t *public_key, const uint8_t *digest,
                const uint8_t *sig)
{
    // Each stage runs only when the one before it returned 0. step holds the name of the last
    // stage tried, so a single log line names the one that failed.
    const typename C::Par *par = nullptr;
    typename C::Num e;
    typename C::Point q;
    typename C::Point s;
    int rc = C::find(der, der_len, &par);
    const char *step = "FindParByDerOid";
    if (rc == 0) {
        step = "LoadPublicKeyValue";
        rc = C::load_public(public_key, &q);
    }
    if (rc == 0) {
        step = "CheckPublicKey";
        // The public point is checked against the curve before the signature is looked at, so a
        // key that is not on the curve is rejected even if the signature would verify.
        rc = C::check(par, &q);
    }
    if (rc == 0) {
        step = "LoadSignatureValue";
        rc = C::load_signature(sig, &s);
    }
    if (rc == 0) {
        step = "LoadDigestValue";
        rc = C::load_digest(digest, e);
    }
    if (rc == 0) {
        step = "Verify";
        rc = C::verify(par, e, &q, &s);
    }
    if (rc != 0) {
        step_failed<C>(step, rc);
        engine_log_line("gost3410_verify failed");
        return 0;
    }
    return 1;
}

/* The digest and key checks that signing and verification share. */
bool digest_fits_key(const unsigned char *digest, size_t digest_len, const void *out,
                     const kvt_gost2012_key *key)
{
    // The signature buffer out is checked along with the digest and key.
    if (digest == nullptr || out == nullptr || key == nullptr) {
        return false;
    }
    // The digest must be exactly half the signature size. A 512-bit key (128-byte signature) needs
    // a 64-byte digest. For an unknown key_nid the size is 0, so only an empty digest would pass
    // here.
    return digest_len == kvt_gost2012_sig_size(key->key_nid) / 2;
}

/* The DER of the key's parameter set (der holds kDerSize bytes), or 0 after a line naming func. */
size_t key_param_der(const kvt_gost2012_key *key, uint8_t *der, const char *func)
{
    // kDerSize holds an identifier of up to 30 content bytes, since kvt_obj_der needs two more for
    // the tag and length.
    const size_t der_len = kvt_obj_der(key->param_nid, der, kDerSize);
    if (der_len == 0) {
        engine_log_line("%s: unsupported param_nid %d", func, key->param_nid);
    }
    return der_len;
}

} // namespace

extern "C" kvt_gost2012_key *kvt_gost2012_key_new(void)
{
    // Because the record is zero-filled, key_nid and param_nid read as "none yet", the lengths and
    // has_private_key are 0, and no signing hook is set.
    return static_cast<kvt_gost2012_key *>(OPENSSL_zalloc(sizeof(kvt_gost2012_key)));
}

extern "C" void kvt_gost2012_key_free(kvt_gost2012_key *key)
{
    if (key == nullptr) {
        return;
    }
    // Removing the hook releases any installed sign_ctx through its free function before the
    // memory is wiped and freed.
    kvt_gost2012_key_set_sign_hook(key, nullptr, nullptr, nullptr);
    OPENSSL_clear_free(key, sizeof *key);
}

extern "C" int kvt_gost2012_key_set_sign_hook(kvt_gost2012_key *key, kvt_gost2012_sign_cb cb, void *ctx,
                                              kvt_gost2012_sign_ctx_free ctx_free)
{
    if (key == nullptr) {
        return 0;
    }
    // An old context is released only when it has a free function, is non-null, and differs from
    // the new ctx. Installing a new callback with the same context therefore keeps it alive.
    if (key->sign_ctx_free != nullptr && key->sign_ctx != nullptr && key->sign_ctx != ctx) {
        key->sign_ctx_free(key->sign_ctx);
    }
    key->sign_cb = cb;
    // With a null cb, both the context and its free function are dropped, so a ctx passed with a
    // null cb is neither kept nor freed.
    key->sign_ctx = cb != nullptr ? ctx : nullptr;
    key->sign_ctx_free = cb != nullptr ? ctx_free : nullptr;
    return 1;
}

extern "C" size_t kvt_gost2012_sig_size(int key_nid)
{
    const KeyType *t = key_type(key_nid);
    return t != nullptr ? t->sig_size : 0;
}

extern "C" int kvt_gost2012_base_key_nid(int nid)
{
    // Only the agreement NIDs are translated; every other NID, including the key types themselves,
    // comes back unchanged.
    for (const KeyType &t : kKeyTypes) {
        if (t.agreement_nid == nid) {
            return t.key_nid;
        }
    }
    return nid;
}

extern "C" int kvt_gost2012_default_digest_nid(int key_nid)
{
    const KeyType *t = key_type(key_nid);
    return t != nullptr ? t->digest_nid : NID_undef;
}

extern "C" int kvt_gost2012_hash_param_nid(int key_nid)
{
    const KeyType *t = key_type(key_nid);
    return t != nullptr ? t->hash_param_nid : NID_undef;
}

extern "C" int kvt_gost2012_digest_fits(int key_nid, int md_nid)
{
    if (is_256_type(key_nid)) {
        // Both allowed digests are 32 bytes long, which matches the 64-byte signature that
        // digest_fits_key checks against.
        return md_nid == KVT_NID_MD_GOST94 || md_nid == KVT_NID_MD_GOST12_256;
    }
    return key_nid == KVT_NID_GOST2012_512 && md_nid == KVT_NID_MD_GOST12_512;
}

extern "C" size_t kvt_obj_der(int nid, uint8_t *der, size_t der_size)
{
    const ASN1_OBJECT *obj = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    const size_t len = obj != nullptr ? OBJ_length(obj) : 0;
    // Only the short DER length form (a single length byte, up to 127) is written. Example: a
    // 9-byte identifier gives 11 bytes, 06 09 followed by the content, and needs der_size of at
    // least 11.
    if (len == 0 || len > 127 || len + 2 > der_size) {
        return 0;
    }
    der[0] = 0x06;
    der[1] = static_cast<uint8_t>(len);
    std::memcpy(der + 2, OBJ_get0_data(obj), len);
    return len + 2;
}

extern "C" int kvt_gost2012_paramset_ok(int key_nid, int param_nid)
{
    if (is_256_type(key_nid)) {
        return contains(kParamSets256, param_nid) ? 1 : 0;
    }
    return key_nid == KVT_NID_GOST2012_512 && contains(kParamSets512, param_nid) ? 1 : 0;
}

extern "C" int fill_GOST2012_params(kvt_gost2012_key *key, int key_nid, int param_nid)
{
    // This check comes first so that an unknown key type gets its own log line before the
    // parameter-set check.
    if (!is_256_type(key_nid) && key_nid != KVT_NID_GOST2012_512) {
        engine_log_line("fill_GOST2012_params: unsupported alg NID");
        return 0;
    }
    if (!kvt_gost2012_paramset_ok(key_nid, param_nid)) {
        engine_log_line("fill_GOST2012_params: unsupported parameter set");
        return 0;
    }
    // The 256-bit types use 32-byte scalars and 64-byte x || y public keys; the 512-bit type uses
    // 64 and 128.
    const size_t priv_len = is_256_type(key_nid) ? 32 : 64;
    key->key_nid = key_nid;
    key->param_nid = param_nid;
    key->private_key_len = static_cast<uint32_t>(priv_len);
    key->public_key_len = static_cast<uint32_t>(2 * priv_len);
    return 1;
}

extern "C" int pkcs11_id_gen(const uint8_t *public_key, size_t public_key_len,
                             uint8_t key_id[KVT_GOST_KEY_ID_SIZE])
{
    // These are the DER OCTET STRING headers: 0x40 is the short-form length 64, and 0x81 0x80 is
    // the long-form length 128.
    static const uint8_t kHeader64[] = {0x04, 0x40};
    static const uint8_t kHeader128[] = {0x04, 0x81, 0x80};
    SHA_CTX sha;
    const bool short_key = public_key_len == 64;
    if (public_key == nullptr || key_id == nullptr || (!short_key && public_key_len != 128)) {
        return 0;
    }
    const int ok = SHA1_Init(&sha) &&
                   SHA1_Update(&sha, short_key ? kHeader64 : kHeader128,
                               short_key ? sizeof kHeader64 : sizeof kHeader128) &&
                   SHA1_Update(&sha, public_key, public_key_len) && SHA1_Final(key_id, &sha);
    // The hash state is wiped whether or not hashing succeeded.
    OPENSSL_cleanse(&sha, sizeof sha);
    return ok ? 1 : 0;
}

extern "C" int gost3410_public_key_from_private(const uint8_t *curve_der, size_t curve_der_len,
                                                const uint8_t *private_key, size_t private_key_len,
                                                uint8_t *public_key, uint32_t *public_key_len)
{
    int ok = 0;
    if (curve_der == nullptr || private_key == nullptr) {
        return 0;
    }
    // The private-key length alone picks the curve size, and the DER must then name a curve of
    // that size.
    if (private_key_len == Curve256::kBytes) {
        ok = public_from_private<Curve256>(curve_der, curve_der_len, private_key, public_key);
    } else if (private_key_len == Curve512::kBytes) {
        ok = public_from_private<Curve512>(curve_der, curve_der_len, private_key, public_key);
    } else {
        engine_log_line("Unsupported private key length %d", static_cast<int>(private_key_len));
        return 0;
    }
    if (ok && public_key_len != nullptr) {
        *public_key_len = static_cast<uint32_t>(2 * private_key_len);
    }
    return ok;
}

extern "C" int gost3410_public_key_derive(kvt_gost2012_key *key)
{
    uint8_t der[kDerSize];
    // When key is null, der_len is 0, and that short-circuits the check below before
    // key->has_private_key is read.
    const size_t der_len = key != nullptr ? kvt_obj_der(key->param_nid, der, sizeof der) : 0;
    if (der_len == 0 || !key->has_private_key ||
        !gost3410_public_key_from_private(der, der_len, key->private_key, key->private_key_len,
                                          key->public_key, &key->public_key_len)) {
        engine_log_line("gost3410_public_key_derive failed");
        return 0;
    }
    return 1;
}

extern "C" int kvt_gost2012_keygen_wrapper(kvt_gost2012_key *key)
{
    if (key == nullptr) {
        return 0;
    }
    uint8_t der[kDerSize];
    // param_nid must already be set, for example by fill_GOST2012_params; a zero NID gives no DER
    // and fails here.
    const size_t der_len = kvt_obj_der(key->param_nid, der, sizeof der);
    if (der_len == 0) {
        engine_log_line("kvt_gost2012_keygen_wrapper: OBJ_nid2obj can't understand param_nid %d",
                        key->param_nid);
        return 0;
    }
    int ok = 0;
    if (is_256_type(key->key_nid)) {
        ok = generate<Curve256>(der, der_len, key);
    } else if (key->key_nid == KVT_NID_GOST2012_512) {
        ok = generate<Curve512>(der, der_len, key);
    } else {
        engine_log_line("kvt_gost2012_keygen_wrapper: unsupported pkey_nid %d", key->key_nid);
        return 0;
    }
    if (!ok) {
        return 0;
    }
    // The key identifier is derived from the newly generated public key. If this fails, the
    // private key is zeroed and has_private_key is not set.
    if (!pkcs11_id_gen(key->public_key, key->public_key_len, key->key_id)) {
        engine_log_line("create_private_key: pkcs11_id_gen failed");
        OPENSSL_cleanse(key->private_key, sizeof key->private_key);
        return 0;
    }
    // The flag is set only on full success, so a failed call never marks a record as holding a
    // private key.
    key->has_private_key = 1;
    return 1;
}

extern "C" int kvt_gost2012_do_sign(const unsigned char *digest, size_t digest_len, unsigned char *sig,
                                    const kvt_gost2012_key *key)
{
    if (!digest_fits_key(digest, digest_len, sig, key)) {
        return 0;
    }
    if (key->sign_cb != nullptr) {
        // sig_len goes in as the room in sig and comes back as the bytes written. The hook's
        // result counts only if it reports exactly the key's signature size, so a short signature
        // is refused.
        size_t sig_len = kvt_gost2012_sig_size(key->key_nid);
        const size_t expected = sig_len;
        return key->sign_cb(key->sign_ctx, digest, digest_len, sig, &sig_len) > 0 && sig_len == expected ? 1
                                                                                                         : 0;
    }
    uint8_t der[kDerSize];
    const size_t der_len = key_param_der(key, der, "kvt_gost2012_do_sign");
    if (der_len == 0) {
        return 0;
    }
    int ok = 0;
    if (!key->has_private_key) {
        engine_log_line("kvt_gost2012_do_sign: no private key");
        return 0;
    }
    // The stored scalar length picks the curve, not key_nid. fill_GOST2012_params and generate
    // keep the two consistent.
    if (key->private_key_len == Curve256::kBytes) {
        ok = sign_with<Curve256>(der, der_len, key->private_key, digest, sig);
    } else if (key->private_key_len == Curve512::kBytes) {
        ok = sign_with<Curve512>(der, der_len, key->private_key, digest, sig);
    } else {
        engine_log_line("Unsupported priv_key_len %u", key->private_key_len);
    }
    if (!ok) {
        engine_log_line("kvt_gost2012_do_sign: gost3410_sign failed");
    }
    return ok;
}

extern "C" int kvt_gost2012_do_verify(const unsigned char *digest, size_t digest_len,
                                      const unsigned char *sig, const kvt_gost2012_key *key)
{
    if (!digest_fits_key(digest, digest_len, sig, key)) {
        return 0;
    }
    uint8_t der[kDerSize];
    const size_t der_len = key_param_der(key, der, "kvt_gost2012_do_verify");
    if (der_len == 0) {
        return 0;
    }
    /* The public key's length must be the one of the key type (and so of the digest). */
    if (key->public_key_len != 2 * digest_len) {
        engine_log_line("gost3410_verify: Unsupported public key length %u", key->public_key_len);
        return 0;
    }
    // Since public_key_len equals 2*digest_len here, a 32-byte digest with a 64-byte public key
    // selects the 256-bit curve; otherwise the 512-bit curve is used.
    if (key->public_key_len == 2 * Curve256::kBytes) {
        return verify_with<Curve256>(der, der_len, key->public_key, digest, sig);
    }
    return verify_with<Curve512>(der, der_len, key->public_key, digest, sig);
}

extern "C" kvt_gost2012_key *kvt_gost2012_key_of(const EVP_PKEY *pkey)
{
    if (pkey == nullptr) {
        return nullptr;
    }
    const int type = EVP_PKEY_get_base_id(pkey);
    // The base id is checked before EVP_PKEY_get0, so the data of a non-GOST key is never cast to
    // this record.
    if (!is_256_type(type) && type != KVT_NID_GOST2012_512) {
        return nullptr;
    }
    return static_cast<kvt_gost2012_key *>(EVP_PKEY_get0(pkey));
}

extern "C" uint8_t *get_pub_key_ptr(const EVP_PKEY *pkey)
{
    kvt_gost2012_key *key = kvt_gost2012_key_of(pkey);
    // The returned pointer points into the record owned by pkey, so it is valid only while the key
    // lives.
    return key != nullptr ? key->public_key : nullptr;
}

extern "C" uint8_t *get_priv_key_ptr(const EVP_PKEY *pkey)
{
    kvt_gost2012_key *key = kvt_gost2012_key_of(pkey);
    return key != nullptr ? key->private_key : nullptr;
}

extern "C" int kvt_rand_bytes_cb(unsigned char *buf, int len)
{
    // This reverses the RAND_bytes convention (1 on success) into the curve core's convention (0
    // on success).
    return RAND_bytes(buf, len) == 1 ? 0 : 1;
}
