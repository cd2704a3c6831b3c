/*
 * The engine "mscryptoapi": keys and digests of the CryptoAPI providers (platform/wincrypt) for
 * the crypto library's EVP interfaces. It lists the certificates of a system store, loads the
 * private key of a certificate of the current user's "My" store (RSA, DSA and the GOST types) as
 * an EVP_PKEY whose private operations run in the provider, signs precomputed hashes and checks
 * GOST signatures there, and offers four digests computed by a provider.
 *
 * Failures are written as engine error blocks (engine_log_error) on standard error; nothing but
 * the "padding=" data of a refused RSA padding goes to the library's error queue.
 */
#ifndef MSCRYPTOAPI_H
#define MSCRYPTOAPI_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/engine.h>

#include "wincrypt/wincrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSCRYPTOAPI_ENGINE_ID "mscryptoapi"
#define MSCRYPTOAPI_ENGINE_NAME "Microsoft CryptoAPI engine support"

/* Control commands (see mscryptoapi_cmd_defns). */
enum {
    MSCRYPTOAPI_CMD_SET_CURRENT_STORE = ENGINE_CMD_BASE, /* 200, a store name */
    MSCRYPTOAPI_CMD_LOAD_CERTS,                          /* 201, filter; p: STACK_OF(X509) ** */
    MSCRYPTOAPI_CMD_SHOW_CERTS                           /* 202, filter */
};

/* Filters of LOAD_CERTS and SHOW_CERTS. */
enum {
    MSCRYPTOAPI_CERTS_ALL = 0,      /* every certificate of the store */
    MSCRYPTOAPI_CERTS_WITH_KEY = 1, /* those linked to a key container */
    MSCRYPTOAPI_CERTS_USABLE = 2    /* those whose container opens without a prompt */
};

extern const ENGINE_CMD_DEFN mscryptoapi_cmd_defns[];

/*
 * The key context of a provider key. The first four fields have the meaning and order of the GOST
 * key record's (kvt_gost2012_key), so functions that read only those accept either. RSA and DSA
 * keys have key NID 0. The context owns the certificate context (and through it its store) and,
 * with owns_provider set, the provider handle.
 */
typedef struct mscryptoapi_key_ctx {
    int32_t key_nid;
    int32_t param_nid;
    uint8_t public_key[128]; /* x || y, little-endian halves */
    uint32_t public_key_len; /* 64 or 128 */
    PCCERT_CONTEXT cert;
    HCRYPTPROV prov;
    DWORD key_spec;   /* AT_KEYEXCHANGE or AT_SIGNATURE */
    DWORD last_error; /* GetLastError() of the last failed signing, 0 after a success */
    int owns_provider;
} mscryptoapi_key_ctx;

/* mscryptoapi_key_ctx_free releases what the context owns and frees it; null does nothing. */
void mscryptoapi_key_ctx_free(mscryptoapi_key_ctx *ctx);

/*
 * bind_mscryptoapi sets e up as the engine "mscryptoapi". id must be null or "mscryptoapi".
 * Returns 1, or 0 when the context, its storing or a setter fails.
 */
int bind_mscryptoapi(ENGINE *e, const char *id);

/*
 * ENGINE_load_mscryptoapi creates, binds and adds the engine to the library's list. It carries
 * ENGINE_FLAGS_NO_REGISTER_ALL and registers nothing itself: its public-key methods are attached
 * to its own keys (EVP_PKEY_set1_engine), its ASN.1 key methods are found by their PEM names once
 * the initialisation has put them behind the engine "gost"'s, and its digests are reached only by
 * naming the engine, so that no algorithm of the process moves to it. Returns 1, or 0 when
 * binding or adding fails.
 */
int ENGINE_load_mscryptoapi(void);

/*
 * mscryptoapi_load_privkey loads the private key of a certificate of the current user's "My"
 * store. key_id is "CertID:" and the certificate's SHA-1 thumbprint as exactly 20 hex pairs with one
 * separator character between them (a trailing one allowed), or the path of a PEM certificate
 * file. callback_data, when not null, points to a PIN pointer; a PIN makes the acquisition silent.
 * Returns a new key, or null after an error block.
 */
EVP_PKEY *mscryptoapi_load_privkey(ENGINE *e, const char *key_id, UI_METHOD *ui_method, void *callback_data);

/*
 * CSP_SignHash signs a hash computed elsewhere with the context's container key: hash ALG_ID
 * alg_id, the value hash[0..hash_len). sig has room *sig_len; on success the signature is written
 * big-endian (the provider's bytes reversed), *sig_len set, and 1 returned; else 0 with the
 * context's last error set.
 */
int CSP_SignHash(mscryptoapi_key_ctx *ctx, ALG_ID alg_id, const uint8_t *hash, size_t hash_len, uint8_t *sig,
                 size_t *sig_len);

/*
 * MakePubKeyBlob makes the provider's PUBLICKEYBLOB of a GOST key context: header (6, 0x20, 0,
 * key ALG_ID), "MAG1", bit length, the DER key parameters, the public key. *blob is allocated with
 * OPENSSL_malloc (the caller frees it). Returns 1, or 0.
 */
int MakePubKeyBlob(const mscryptoapi_key_ctx *ctx, uint8_t **blob, size_t *blob_len);

/*
 * FindSuitableProvider returns a new verify-context provider handle of a provider that lists
 * alg_id (the caller releases it), or 0. The provider type found is remembered (100 entries), so
 * that later searches acquire it directly.
 */
HCRYPTPROV FindSuitableProvider(ALG_ID alg_id);

/*
 * mscryptoapi_gost_verify checks a GOST signature (s || r, big-endian halves) over a digest with
 * the public key of a GOST key context in a provider: 1 when the provider accepts it, else 0.
 */
int mscryptoapi_gost_verify(size_t sig_len, const uint8_t *sig, const uint8_t *digest, size_t digest_len,
                            const mscryptoapi_key_ctx *ctx);

/*
 * GOST3410_mscryptoapi_verify checks in a provider a GOST signature (s || r, big-endian halves,
 * sig_len bytes) over a digest made with the digest type (a NID: the digest of the key's type)
 * with the public key of key (a GOST key: a provider key of this engine or any other). Returns 1
 * when the provider accepts it; else 0 after "GOST3410_mscryptoapi_verify() : mscryptoapi_gost_verify()
 * failed" on standard error. The crypto library's digests have no verify slot, so nothing in the
 * library calls it; it is the engine's check of provider signatures for its callers.
 */
int GOST3410_mscryptoapi_verify(int type, const unsigned char *digest, size_t digest_len,
                                const unsigned char *sig, size_t sig_len, const EVP_PKEY *key);

/* The four digests computed by a provider; reached through EVP with this engine as impl. */
const EVP_MD *mscryptoapi_md_sha1(void);
const EVP_MD *mscryptoapi_md_gost94(void);
const EVP_MD *mscryptoapi_md_gost12_256(void);
const EVP_MD *mscryptoapi_md_gost12_512(void);

/*
 * DER_encode_encrypted_key_struct writes the GostR3410-KeyTransport (RFC 4490) of a session key
 * wrapped without an ephemeral key: encrypted key (32 bytes), MAC (4), the GOST 28147-89
 * parameter set cipher_nid and the 8-byte UKM, into out (room out_room bytes). Returns the DER
 * length, or -1 after a line on standard error.
 */
int DER_encode_encrypted_key_struct(const uint8_t *mac, const uint8_t *ukm, const uint8_t *enc_key,
                                    int cipher_nid, uint8_t *out, size_t out_room);

/*
 * DER_decode_encrypted_key_struct reads a GostR3410-KeyTransport: *eph the ephemeral key when it
 * carries one (a new key the caller frees; null otherwise), mac (4 bytes), ukm (room for 16;
 * *ukm_len 8 or 16), enc_key (32) and the parameter set's NID. Returns 0; -2 for a missing
 * argument, -3 for a structure that does not decode or has a field of another length, -5 for an
 * ephemeral key that is not a valid public key (nothing is written then).
 */
int DER_decode_encrypted_key_struct(const uint8_t *in, size_t in_len, EVP_PKEY **eph, uint8_t *mac,
                                    uint8_t *ukm, size_t *ukm_len, uint8_t *enc_key, int *cipher_nid);

/*
 * GetProvCipherNid returns the NID of the provider's default GOST 28147-89 parameter set
 * (PP_CIPHEROID; from a provider without it, KP_CIPHEROID of a new GOST 28147-89 key), or 0 after
 * a line on standard error.
 */
int GetProvCipherNid(HCRYPTPROV prov);

/* reverse_bytes reverses buf[0..len) in place (nothing for null or 0). */
void reverse_bytes(size_t len, uint8_t *buf);

/* ALG_ID maps: digest NID to hash ALG_ID (0 when none); digest length to the DSA hash ALG_ID. */
ALG_ID FindCryptAlgIDByNID(int nid);
ALG_ID GetHashAlgIdByLength(size_t len);

#ifdef __cplusplus
}
#endif

#endif /* MSCRYPTOAPI_H */
