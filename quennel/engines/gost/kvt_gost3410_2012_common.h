/*
 * GOST R 34.10-2001 / GOST R 34.10-2012 keys inside the crypto library (OpenSSL 3.0): the key
 * record that every GOST key object carries, the parameter sets each key type accepts, key
 * generation, public-key derivation, the key identifier, and signing and verification on the
 * curve core (kvt/gostr3410.h). Byte forms as in RFC 4491 2.2.2 and 2.3.2: keys and public-key
 * coordinates little-endian, signatures s || r with big-endian halves.
 *
 * Every failure prints one line on standard error and returns 0; nothing goes to the library's
 * error queue.
 */
#ifndef KVT_GOST3410_2012_COMMON_H
#define KVT_GOST3410_2012_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_GOST_PUBKEY_MAX 128
#define KVT_GOST_PRIVKEY_MAX 64
#define KVT_GOST_KEY_ID_SIZE 20

/*
 * Per-key signing hook for keys whose private part lives outside the process (tokens, the
 * provider). When set, kvt_gost2012_do_sign hands the digest to sign_cb instead of signing with
 * the private key field: sign_cb(sign_ctx, digest, digest_len, sig, sig_len) writes the
 * signature (s || r, big-endian halves) into sig, whose room *sig_len gives (the key's signature
 * size), sets *sig_len to the bytes written and returns 1, or returns 0 or less on failure.
 * sign_ctx_free, when set, releases sign_ctx when the record is freed.
 */
typedef int (*kvt_gost2012_sign_cb)(void *sign_ctx, const unsigned char *digest, size_t digest_len,
                                    unsigned char *sig, size_t *sig_len);
typedef void (*kvt_gost2012_sign_ctx_free)(void *sign_ctx);

/*
 * The key record of a GOST key object (EVP_PKEY_get0 of a key of type NID_id_GostR3410_2001,
 * NID_id_GostR3410_2012_256 or NID_id_GostR3410_2012_512). The key contexts of the engines
 * "pkcs11" and "mscryptoapi" begin with the same first four fields, so functions that read only
 * those accept any of the three.
 */
typedef struct kvt_gost2012_key {
    int32_t key_nid;                           /* key type NID, 0: none yet */
    int32_t param_nid;                         /* curve parameter set NID, 0: none yet */
    uint8_t public_key[KVT_GOST_PUBKEY_MAX];   /* x || y, each little-endian; rest zero */
    uint32_t public_key_len;                   /* 64 or 128 once the type is set */
    uint8_t private_key[KVT_GOST_PRIVKEY_MAX]; /* little-endian scalar; rest zero */
    uint32_t private_key_len;                  /* 32 or 64 once the type is set */
    uint8_t key_id[KVT_GOST_KEY_ID_SIZE];      /* pkcs11_id_gen of the public key */
    uint32_t has_private_key;                  /* 1 when private_key holds a real key */
    kvt_gost2012_sign_cb sign_cb;              /* signing hook, null: sign with private_key */
    void *sign_ctx;
    kvt_gost2012_sign_ctx_free sign_ctx_free;
} kvt_gost2012_key;

/* kvt_gost2012_key_new returns a zeroed record (caller frees with kvt_gost2012_key_free), or null. */
kvt_gost2012_key *kvt_gost2012_key_new(void);

/*
 * kvt_gost2012_key_free releases the signing hook's context, wipes the record (private key
 * included) and frees it. A null key does nothing.
 */
void kvt_gost2012_key_free(kvt_gost2012_key *key);

/*
 * kvt_gost2012_key_set_sign_hook installs (or, with a null cb, removes) the record's signing
 * hook; a context installed before is released first. Returns 1, or 0 for a null key.
 */
int kvt_gost2012_key_set_sign_hook(kvt_gost2012_key *key, kvt_gost2012_sign_cb cb, void *ctx,
                                   kvt_gost2012_sign_ctx_free ctx_free);

/*
 * kvt_gost2012_sig_size returns the signature size of a key type: 128 for the 512-bit type, 64
 * for GOST R 34.10-2001 and the 256-bit type, 0 for any other NID.
 */
size_t kvt_gost2012_sig_size(int key_nid);

/*
 * kvt_gost2012_base_key_nid maps the key-agreement NIDs to their key types (GOST R 34.10-2001 DH
 * to GOST R 34.10-2001, the TC26 agreement NIDs to the 2012 types) and returns other NIDs as they
 * are.
 */
int kvt_gost2012_base_key_nid(int nid);

/*
 * kvt_gost2012_default_digest_nid returns the digest NID that goes with a key type: GOST R
 * 34.11-94 for GOST R 34.10-2001, GOST R 34.11-2012 256 for the 256-bit type, 512 for the
 * 512-bit type; NID_undef for another NID.
 */
int kvt_gost2012_default_digest_nid(int key_nid);

/*
 * kvt_gost2012_hash_param_nid returns the digest parameter set written into the key parameters
 * (RFC 4491 2.3.1, RFC 9215 3): id-GostR3411-94-CryptoProParamSet for GOST R 34.10-2001, the
 * GOST R 34.11-2012 digest of the key's size for the 2012 types; NID_undef otherwise.
 */
int kvt_gost2012_hash_param_nid(int key_nid);

/*
 * kvt_gost2012_digest_fits returns 1 when a digest of NID md_nid may sign with a key of type
 * key_nid: one of the GOST R 34.11 digests of the key's size (32 bytes: GOST R 34.11-94 or
 * 34.11-2012 256; 64 bytes: 34.11-2012 512), else 0.
 */
int kvt_gost2012_digest_fits(int key_nid, int md_nid);

/*
 * kvt_obj_der writes the DER (tag 06, length, content) of nid's object identifier into der,
 * whose room is der_size, and returns its length; 0 for an NID without identifier or no room.
 */
size_t kvt_obj_der(int nid, uint8_t *der, size_t der_size);

/*
 * fill_GOST2012_params sets key NID, parameter-set NID and the key lengths of key for an
 * accepted pair: GOST R 34.10-2001 and 2012 256-bit keys take the CryptoPro sets (test, A, B, C,
 * XchA, XchB) and the TC26 256-bit sets A to D (32 / 64 bytes); 512-bit keys take the TC26
 * 512-bit sets test, A, B, C (64 / 128 bytes). Returns 1, or 0 after
 * "fill_GOST2012_params: unsupported parameter set" or "... unsupported alg NID".
 */
int fill_GOST2012_params(kvt_gost2012_key *key, int key_nid, int param_nid);

/*
 * kvt_gost2012_paramset_ok returns 1 when fill_GOST2012_params accepts the pair, else 0; it
 * prints nothing.
 */
int kvt_gost2012_paramset_ok(int key_nid, int param_nid);

/*
 * pkcs11_id_gen writes into key_id (20 bytes) the SHA-1 of the DER OCTET STRING of a 64-byte
 * (04 40 ...) or 128-byte (04 81 80 ...) public key. Returns 1, or 0 for another length or a
 * failed hash.
 */
int pkcs11_id_gen(const uint8_t *public_key, size_t public_key_len, uint8_t key_id[KVT_GOST_KEY_ID_SIZE]);

/*
 * gost3410_public_key_from_private computes the public key of a private key (32 bytes: the
 * 256-bit curve, 64 bytes: the 512-bit curve of the parameter set whose DER identifier is given)
 * into public_key (room for 64 or 128 bytes; may be null to check only) and sets *public_key_len.
 * An identifier that names no curve of the key's size fails: there is no fallback curve.
 * Returns 1, or 0 after a line naming the failed step. The working scalar is wiped.
 */
int gost3410_public_key_from_private(const uint8_t *curve_der, size_t curve_der_len,
                                     const uint8_t *private_key, size_t private_key_len, uint8_t *public_key,
                                     uint32_t *public_key_len);

/*
 * gost3410_public_key_derive fills the record's public key and length from its private key and
 * parameter set; 1, or 0 after "gost3410_public_key_derive failed".
 */
int gost3410_public_key_derive(kvt_gost2012_key *key);

/*
 * kvt_gost2012_keygen_wrapper generates a key pair into a record whose key NID and parameter
 * set are filled, with the key identifier, and sets the has-private flag. Returns 1, or 0 after
 * a line naming the failed step, with the private key field zeroed.
 */
int kvt_gost2012_keygen_wrapper(kvt_gost2012_key *key);

/*
 * kvt_gost2012_do_sign signs a digest of exactly the key's size (32 bytes for 256-bit keys, 64
 * for 512-bit keys; a digest of the other size is refused, never truncated) into sig (64 or 128
 * bytes, s || r), through the record's signing hook when it has one. Returns 1, or 0.
 */
int kvt_gost2012_do_sign(const unsigned char *digest, size_t digest_len, unsigned char *sig,
                         const kvt_gost2012_key *key);

/*
 * kvt_gost2012_do_verify checks a signature of the key's signature size over a digest of the
 * key's size with the record's public key (which must lie on the curve). Returns 1 when it
 * verifies, else 0.
 */
int kvt_gost2012_do_verify(const unsigned char *digest, size_t digest_len, const unsigned char *sig,
                           const kvt_gost2012_key *key);

/*
 * get_pub_key_ptr and get_priv_key_ptr return a pointer into the public or private key field of
 * a GOST key's record (owned by the key), or null for another key type or a key without record.
 */
uint8_t *get_pub_key_ptr(const EVP_PKEY *pkey);
uint8_t *get_priv_key_ptr(const EVP_PKEY *pkey);

/*
 * kvt_gost2012_key_of returns the record of a GOST key (types 2001, 2012 256 and 512), or null.
 * The record belongs to the key.
 */
kvt_gost2012_key *kvt_gost2012_key_of(const EVP_PKEY *pkey);

/*
 * kvt_rand_bytes_cb is the random source handed to the curve core: fills len bytes from the
 * library's RAND_bytes; 0 on success, non-zero on failure.
 */
int kvt_rand_bytes_cb(unsigned char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST3410_2012_COMMON_H */
