/*
 * Keys and passwords of the toolkit (ssf_keys.cpp): encrypted profile passwords, the prompts for
 * key passwords and proxy credentials, content-key decryption with a loaded key and the freeing of
 * loaded keys. The password cache is in ssf_password_cache.h.
 */
#ifndef SSF_KEYS_H
#define SSF_KEYS_H

#include <stdint.h>

#include <openssl/evp.h>

#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * DecryptPassword reads an encrypted profile password: Base64 on one line of an 8-byte IV, the
 * password encrypted with GOST 28147-89 CFB ("gost89", parameter set id-tc26-gost-28147-param-Z)
 * and a 4-byte GOST 28147-89 MAC ("gost-mac", same parameter set) of the IV and the password up
 * to its first NUL, both under common:password_encryption_key. Returns the password as a new
 * NUL-terminated text (the caller wipes and frees it), or NULL: not Base64, fewer than 12 bytes,
 * more than 1023 characters, a MAC that does not match, or a malformed key setting. The log
 * never holds the text or the password.
 */
char *DecryptPassword(const char *text);

/*
 * ask_key_password asks the user (prompts interface) for a key password of min_len to max_len
 * characters (-1: that bound unchecked; the length line appears only with both bounds given),
 * extra shown under the question when not NULL. Returns the answer in a buffer of the process
 * (valid until the next call; wiped by the next call), or NULL when cancelled, empty or no
 * handler is installed. ask_proxy_login_pwd asks for the proxy login and password and returns
 * "login:password" the same way.
 */
char *ask_key_password(const char *extra, int min_len, int max_len);
char *ask_proxy_login_pwd(void);

/*
 * ssf_decrypt_session_key decrypts the enc_len bytes of an encrypted content-encryption key with
 * key into out (room for 32 bytes) and returns 32, or -1.
 * SSF_EVP_PKEY_decrypt does it through the crypto library (the GOST key transport of the engine,
 * or RSA PKCS#1 v1.5): the decrypted key must be 32 bytes.
 */
int ssf_decrypt_session_key(int enc_len, EVP_PKEY *key, unsigned char *out, const unsigned char *enc);
int SSF_EVP_PKEY_decrypt(EVP_PKEY *key, int enc_len, unsigned char *out, const unsigned char *enc);

/* ssf_pkey_free frees a key a loader returned and returns 1; 0 for NULL. */
int ssf_pkey_free(EVP_PKEY *key);

#ifdef __cplusplus
}
#endif

#endif /* SSF_KEYS_H */
