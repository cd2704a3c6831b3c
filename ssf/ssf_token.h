/*
 * Token keys of the toolkit: a private key on a PKCS#11 token wrapped as an ordinary key object of
 * the crypto library, so that the library's PKCS#7 code signs with it and the toolkit develops
 * with it. GOST keys are keys of the library's GOST types whose record holds the certificate's
 * public key and signs through token_gost_sign (C_Sign on the token); RSA keys carry a private
 * copy of the library's RSA method whose private operations run on the token. Developing with a
 * GOST token key agrees the key-encryption key on the token (C_DeriveKey) and unwraps the content
 * key with the engine "gost"'s own unwrap code.
 *
 * A token key holds a reference of its own to the module (platform/p11registry) and the session
 * it was found in; freeing the key closes that session (never C_Logout, which would end the
 * login of every session of the process on that token) and drops the reference.
 */
#ifndef SSF_TOKEN_H
#define SSF_TOKEN_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "p11registry/p11_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The token key context: the key's module reference, slot, session and private-key object, and
 * the GOST key type and parameter set (0 for RSA keys). */
typedef struct ssf_token_key_ctx {
    p11_module *module;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key_object;
    int key_nid;
    int param_nid;
} ssf_token_key_ctx;

/*
 * MakeTokenPrivateKey returns a key object for the private key key_object on the token of slot
 * (module), found in session: the public part is pub's (the certificate's key), the private
 * operations run on the token. On success the key owns the session and a module reference of its
 * own; on failure (NULL, with an ERROR record) the session stays the caller's. Key types: RSA,
 * GOST R 34.10-2001, 2012 256 and 512.
 */
EVP_PKEY *MakeTokenPrivateKey(EVP_PKEY *pub, p11_module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                              CK_OBJECT_HANDLE key_object);

/*
 * token_gost_sign is the signing hook of GOST token keys (kvt_gost2012_sign_cb): C_SignInit with
 * CKM_GOSTR3410 and C_Sign of the digest into sig (room *sig_len). Without a digest it answers
 * the signature size (64, or 128 for 512-bit keys) in *sig_len. Returns 1, or -1 after an ERROR
 * record.
 */
int token_gost_sign(void *ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                    size_t *sig_len);

/* token_key_free closes the context's session, drops its module reference and frees it. */
void token_key_free(void *ctx);

/*
 * The private operations of RSA token keys (the token RSA method): token_rsa_encrypt signs an
 * encoded DigestInfo with CKM_RSA_PKCS, token_rsa_decrypt decrypts with CKM_RSA_PKCS; both only
 * with RSA_PKCS1_PADDING (the token pads PKCS#1 whatever was asked) and never write more than
 * RSA_size bytes. They return the output length, or -1. token_key_finish frees the key's context.
 */
int token_rsa_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
int token_rsa_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
int token_key_finish(RSA *rsa);

/*
 * is_token_or_csp_key returns 1 for a key whose private part is on a token: a GOST key of any of
 * the three types that signs through token_gost_sign, or an RSA key whose finish is
 * token_key_finish; else 0.
 */
int is_token_or_csp_key(EVP_PKEY *key);

/* ssf_token_key_ctx_of returns the token context of such a key (owned by the key), or NULL. */
ssf_token_key_ctx *ssf_token_key_ctx_of(EVP_PKEY *key);

/*
 * TokenGenKek agrees on the token the value of the context's key with the peer's public key
 * (pub, x || y little-endian halves, 64 or 128 bytes) and the UKM: C_DeriveKey with
 * CKM_GOSTR3410_DERIVE (no KDF) into a session object of class CKO_SECRET_KEY, type
 * CKK_GOST28147, readable (CKA_SENSITIVE false, CKA_EXTRACTABLE true) and with the GOST 28147-89
 * parameter set cipher_oid (DER); its CKA_VALUE (32 bytes) is copied to out and the object is
 * destroyed at once. *out_len is set to 32. Returns 0, or -1 after an ERROR record.
 */
int TokenGenKek(const ssf_token_key_ctx *ctx, const uint8_t *pub, size_t pub_len, const uint8_t *cipher_oid,
                size_t cipher_oid_len, const uint8_t *ukm, size_t ukm_len, uint8_t *out, size_t *out_len);

/*
 * TOKEN_PKEY_decrypt opens a GostR3410-KeyTransport (enc, enc_len) with the token key of ctx:
 * the sender's ephemeral key (checked to lie on the recipient key's curve) agrees with the token
 * key (TokenGenKek), and the content key is unwrapped from that value by the engine "gost"'s
 * unwrap (CryptoPro KEK diversification, GOST 28147-89 ECB, MAC check). Writes the 32-byte key to
 * out and returns 32, or -1 after an ERROR record (out untouched). The agreement value is wiped.
 */
int TOKEN_PKEY_decrypt(const unsigned char *enc, unsigned char *out, size_t enc_len,
                       const ssf_token_key_ctx *ctx);

/*
 * get_token_description returns "Токен: '<label>' (#<serial>)" (UTF-8) for a token's information:
 * its 32-byte label and 16-byte serial number, each without the trailing blanks (and NULs) that
 * pad it. The text lives in a buffer of the calling thread, valid until its next call; NULL info
 * gives an empty text.
 */
const char *get_token_description(const CK_TOKEN_INFO *info);

#ifdef __cplusplus
}
#endif

#endif /* SSF_TOKEN_H */
