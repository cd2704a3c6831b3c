/*
 * Private keys from PKCS#8 (RFC 5208, 5: PrivateKeyInfo and EncryptedPrivateKeyInfo), plain or in
 * PEM (RFC 7468, 10 and 11), without the crypto library's decoder framework where it cannot help.
 *
 * OpenSSL 3.0 turns PKCS#8 into a key by first building a decoder context over every decoder of
 * every provider and only then, when that fails, by the key type's ASN.1 method. No provider has
 * a key manager for the engines' key types (the GOST keys), so for them the first attempt always
 * fails, after about half a millisecond of set-up and, for an encrypted key, after a first run of
 * its password-based key derivation. The functions here go to the ASN.1 method directly for key
 * types that no provider manages, and take the library's own path for every other key.
 */
#ifndef KVT_PKEY_LOAD_H
#define KVT_PKEY_LOAD_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_PKCS82PKEY returns a new key made from p8, or null with the library's error queue set. It
 * gives the same key and the same failures as EVP_PKCS82PKEY(p8): for an algorithm that no
 * provider's key manager knows it reaches the algorithm's ASN.1 method directly (the NID of p8's
 * algorithm identifier), and for any other algorithm, or when that fails, it calls
 * EVP_PKCS82PKEY. The caller owns the key; p8 is left as it was.
 */
EVP_PKEY *kvt_PKCS82PKEY(const PKCS8_PRIV_KEY_INFO *p8);

/*
 * kvt_PEM_read_bio_PrivateKey reads the next private key from the PEM text of bp and returns it,
 * or null with the library's error queue set; it gives the same key and the same failures as
 * PEM_read_bio_PrivateKey(bp, nullptr, cb, u). Blocks that hold no private key are skipped as the
 * library skips them. A "PRIVATE KEY" block, or an "ENCRYPTED PRIVATE KEY" block decrypted with the
 * password that cb gives (cb(buf, size, 0, u) returns the password's length, a negative value
 * when there is none; a null cb prompts on the terminal as the library does), is turned into a key
 * by kvt_PKCS82PKEY. Any other block (the traditional forms such as "RSA PRIVATE KEY"), and any
 * failure, go through PEM_read_bio_PrivateKey from where bp stood; cb is then asked no second
 * time, its first answer is given again. The password is wiped after use. The caller owns the key.
 */
EVP_PKEY *kvt_PEM_read_bio_PrivateKey(BIO *bp, pem_password_cb *cb, void *u);

#ifdef __cplusplus
}
#endif

#endif /* KVT_PKEY_LOAD_H */
