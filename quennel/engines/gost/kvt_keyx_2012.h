/*
 * GOST key transport and key agreement of the engine "gost": a 32-byte content-encryption key
 * (CEK) wrapped for a GOST R 34.10-2001/2012 recipient as GostR3410-KeyTransport (RFC 4490 4.2):
 * VKO agreement (RFC 4357 5.2; RFC 7836 4.3) between an ephemeral key (or the sender's own key)
 * and the recipient's key, the CryptoPro key wrap (RFC 4357 6.3: the agreed key diversified by
 * the UKM, RFC 4357 6.5, encrypts the CEK in ECB mode and MACs it with the UKM as IV); and the
 * encrypt, decrypt and derive slots of the key-type public-key methods.
 *
 * The VKO result, the KEK, the CEK copies and the ephemeral private scalar are wiped on every
 * exit. Failures print one line on standard error; nothing goes to the library's error queue.
 */
#ifndef KVT_KEYX_2012_H
#define KVT_KEYX_2012_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/engine.h>
#include <openssl/evp.h>

#include "kvt_gost3410_2012_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * t_gost3410_kek_enc wraps the 32-byte cek for recipient (a record with its public key and
 * parameter set) under the GOST 28147-89 parameter set whose DER identifier is param_der, with a
 * UKM of 8 or 16 bytes. Without a sender, or with a sender record that has no private key, an
 * ephemeral key pair is generated and its public key travels in the structure; with a sender
 * record holding a private key (of the recipient's key type and parameter set, else "Incompatible
 * keys") that key agrees and the structure carries no ephemeral key (the recipient then needs the
 * sender's public key). Writes the encoding to out when out is not null (room *out_len bytes) and
 * sets *out_len to its length; with a null out it only sets the length. Returns 1, or 0 after a
 * line.
 */
int t_gost3410_kek_enc(const uint8_t *param_der, size_t param_der_len, const uint8_t *cek, size_t cek_len,
                       const kvt_gost2012_key *recipient, const kvt_gost2012_key *sender, const uint8_t *ukm,
                       size_t ukm_len, uint8_t *out, size_t *out_len);

/*
 * t_gost3410_kek_dec unwraps a GostR3410-KeyTransport (in, in_len) with the recipient's private
 * key (32 or 64 bytes, little-endian) and writes the 32-byte CEK to out (when not null), setting
 * *out_len to 32. The sender's public key is the sender record's when one is given (an ephemeral
 * key in the structure must then be the same key on the same parameter set), else the
 * structure's ephemeral key. The KEK is first derived with KDF_GOSTR3411_2012_256 (RFC 7836 4.5)
 * and the label 26 BD B8 78, then, when the MAC does not match, by CryptoPro diversification.
 * Returns 1, or 0 after a line ("Wrong MAC" when neither KEK gives the stored MAC).
 */
int t_gost3410_kek_dec(const uint8_t *priv, size_t priv_len, const kvt_gost2012_key *sender,
                       const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len);

/*
 * t_gost3410_kek_unwrap unwraps the CEK of a GostR3410-KeyTransport (in, in_len) from the agreement
 * value agreed (32 bytes: the VKO of the recipient's key and the sender's key with the
 * structure's UKM, before any KDF or diversification), as t_gost3410_kek_dec does once it has
 * agreed: for keys whose private part lives outside the process (a token or the provider agrees,
 * this code unwraps). key_len is the recipient's key size (32 or 64 bytes; 64 allows the
 * 16-byte UKM). Writes the 32-byte CEK to out (when not null) and sets *out_len to 32. Returns 1,
 * or 0 after the lines of t_gost3410_kek_dec ("Wrong MAC" when neither KEK gives the stored MAC).
 */
int t_gost3410_kek_unwrap(const uint8_t *agreed, size_t agreed_len, size_t key_len, const uint8_t *in,
                          size_t in_len, uint8_t *out, size_t *out_len);

/*
 * t_gost3410_kek_unwrap_as is t_gost3410_kek_unwrap for a caller that names itself in the failure
 * lines: "<caller>(): <file>:<line> . <text>" ("Wrong MAC" when neither KEK gives the stored MAC).
 * A null caller gives the lines of t_gost3410_kek_unwrap.
 */
int t_gost3410_kek_unwrap_as(const char *caller, const uint8_t *agreed, size_t agreed_len, size_t key_len,
                             const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len);

/*
 * kvt_dh_gost3410_derive agrees a 32-byte key of the own private key (32 bytes: the 256-bit curve
 * of curve_der or the default one, VKO GOST R 34.10-2012 256 for key type GOST R 34.10-2012 256,
 * else VKO GOST R 34.10-2001 with id-GostR3411-94-CryptoProParamSet; UKM of exactly 8 bytes and a
 * 64-byte peer key. 64 bytes: the 512-bit curve, VKO GOST R 34.10-2012 512 with 256-bit result;
 * UKM of 16 bytes and a 128-byte peer key). A zero UKM is refused. With diversify set the result
 * is diversified (RFC 4357 6.5) under the GOST 28147-89 parameter set gost89_der, or param Z when
 * none is given. Writes 32 bytes to out and sets *out_len to 32. Returns 1, or 0 after a line.
 */
int kvt_dh_gost3410_derive(uint8_t *out, size_t *out_len, int key_nid, const uint8_t *priv, size_t priv_len,
                           const uint8_t *curve_der, size_t curve_der_len, const uint8_t *gost89_der,
                           size_t gost89_der_len, int diversify, const uint8_t *peer_pub, size_t peer_pub_len,
                           const uint8_t *ukm, size_t ukm_len);

/*
 * make_kek agrees the KEK of own (private key) and peer (public key) with the UKM into out (32
 * bytes) without diversification, for the engine e (whose context must exist). Sets *out_len to
 * 32, or to 0 on failure. Returns 1 or 0.
 */
int make_kek(size_t *out_len, const uint8_t *ukm, ENGINE *e, uint8_t *out, const kvt_gost2012_key *own,
             const kvt_gost2012_key *peer, size_t ukm_len);

/*
 * The slots of the GOST key-type public-key methods (the library's contracts):
 *  pkey_kvt_encrypt wraps key (the CEK) for the context's key; the context's peer key, when set,
 *    is the sender's own key; the UKM is the context's (EVP_PKEY_CTRL_SET_IV) or fresh random
 *    bytes (8, or 16 for 512-bit keys); the GOST 28147-89 parameter set is the one of control
 *    0x1004, else CryptoPro-A for GOST R 34.10-2001 and param Z for 2012 keys. 1 or 0.
 *  pkey_kvt_decrypt unwraps with the context's private key; an ephemeral key in the structure
 *    becomes the peer key, otherwise the peer key must have been set by the caller. A null out
 *    sets *outlen to 32; otherwise *outlen gives out's room, which must hold 32 bytes. 1, or -1
 *    on failure.
 *  pkey_kvt_derive agrees a 32-byte KEK (no diversification) of the context's key and peer key
 *    with the context's UKM, which must be set, at least 8 (16 for 512-bit peers) bytes long and
 *    not zero. A null key sets *keylen to 32. 1 or 0.
 */
int pkey_kvt_encrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *key,
                     size_t key_len);
int pkey_kvt_decrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in,
                     size_t inlen);
int pkey_kvt_derive(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen);

/* kvt_keyx_set_slots fills the encrypt, decrypt and derive slots of a key-type method. */
void kvt_keyx_set_slots(EVP_PKEY_METHOD *m);

#ifdef __cplusplus
}
#endif

#endif /* KVT_KEYX_2012_H */
