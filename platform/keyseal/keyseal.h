/*
 * Keys at rest: secrets sealed under a PIN or under a 64-byte key, for the provider's key
 * containers and the soft token's private objects.
 *
 * Scheme: a 64-byte key, either given or derived from the UTF-8 PIN by PBKDF2 (RFC 8018,
 * section 5.2) with HMAC-GOST R 34.11-2012-512 over a 32-byte random salt, is split into a
 * 32-byte Kuznyechik key and a 32-byte HMAC key. The secret is encrypted with Kuznyechik in CTR
 * mode (GOST R 34.13-2015, section 4.2) under a random 8-byte IV, and everything before the tag
 * is authenticated by HMAC-GOST R 34.11-2012-256 (RFC 7836, section 4.1.1; encrypt-then-MAC),
 * checked in constant time.
 *
 * Sealed data (all integers big-endian):
 *   "VKS" 0x01 (magic and version), kind (1 = under a PIN, 2 = under a key),
 *   PIN kind only: iteration count (4 bytes), salt (32 bytes),
 *   IV (8 bytes), ciphertext (as long as the secret), tag (32 bytes).
 *
 * The tag authenticates the data under the MAC half of the key; the cipher half is trusted to
 * belong with it, as both come from one derivation or one stored key.
 *
 * Errors: KEYSEAL_ERR_FORMAT only for data too short to hold the fixed fields of its kind;
 * every other difference from what was sealed (a wrong PIN or key, any changed byte including
 * the header, bytes cut from or added to the ciphertext) fails the tag or the header check and
 * gives KEYSEAL_ERR_AUTH, so that a reader learns nothing more than "not this PIN or not this
 * data".
 *
 * The GOST core is the only crypto used; randomness comes from getrandom(2). Every function is
 * reentrant; keys, PIN-derived values and contexts are wiped before returning. C-compatible.
 */
#ifndef KEYSEAL_KEYSEAL_H
#define KEYSEAL_KEYSEAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KEYSEAL_OK = 0,
    KEYSEAL_ERR_ARG = -1,
    KEYSEAL_ERR_AUTH = -2, /* wrong PIN or key, or changed data */
    KEYSEAL_ERR_FORMAT = -3,
    KEYSEAL_ERR_RANDOM = -4,
    KEYSEAL_ERR_MEMORY = -5
};

/* Sizes of the derived or given key, the salt and the tag. */
#define KEYSEAL_KEY_SIZE 64
#define KEYSEAL_SALT_SIZE 32
#define KEYSEAL_TAG_SIZE 32
/* Iteration counts accepted by keyseal_seal_pin and keyseal_open_pin. */
#define KEYSEAL_MIN_ITERATIONS 1000u
#define KEYSEAL_MAX_ITERATIONS (1u << 22)

/*
 * keyseal_default_iterations returns the PBKDF2 iteration count that takes about 0.1 s on this
 * machine, never below KEYSEAL_MIN_ITERATIONS nor above KEYSEAL_MAX_ITERATIONS. It is measured
 * once per process, at the first call; later calls return the same value.
 */
uint32_t keyseal_default_iterations(void);

/*
 * keyseal_derive_pin_key writes PBKDF2-HMAC-GOST R 34.11-2012-512(pin, salt, iterations, 64)
 * to key. Returns KEYSEAL_OK; KEYSEAL_ERR_ARG for a null salt or key, a null pin with pin_len
 * above 0, or zero iterations. key may not overlap the other arguments.
 */
int keyseal_derive_pin_key(const char *pin, size_t pin_len, const uint8_t salt[32], uint32_t iterations,
                           uint8_t key[64]);

/*
 * keyseal_seal_pin seals plain_len bytes of plain under the PIN with a fresh salt and IV and
 * sets *out to newly allocated sealed data of *out_len bytes, which the caller releases with
 * keyseal_free. iterations 0 takes keyseal_default_iterations(); others must lie in
 * KEYSEAL_MIN_ITERATIONS..KEYSEAL_MAX_ITERATIONS. Returns KEYSEAL_OK; KEYSEAL_ERR_ARG for null
 * pointers (plain may be null when plain_len is 0) or a count out of range; KEYSEAL_ERR_RANDOM;
 * KEYSEAL_ERR_MEMORY. On failure *out is null.
 */
int keyseal_seal_pin(const char *pin, size_t pin_len, uint32_t iterations, const uint8_t *plain,
                     size_t plain_len, uint8_t **out, size_t *out_len);

/*
 * keyseal_open_pin checks and decrypts data sealed by keyseal_seal_pin and sets *out to the
 * secret (newly allocated, *out_len bytes; keyseal_free releases it; a zero-length secret still
 * gives a non-null pointer). Returns KEYSEAL_OK; KEYSEAL_ERR_ARG; KEYSEAL_ERR_FORMAT for data too
 * short; KEYSEAL_ERR_AUTH for a wrong PIN or changed data; KEYSEAL_ERR_MEMORY. On failure *out
 * is null and nothing of the secret is left in memory.
 */
int keyseal_open_pin(const char *pin, size_t pin_len, const uint8_t *sealed, size_t sealed_len, uint8_t **out,
                     size_t *out_len);

/*
 * keyseal_derive_sealed_key writes to key the 64-byte key that data sealed by keyseal_seal_pin
 * was sealed under, were pin its PIN: the derivation of keyseal_derive_pin_key with the sealed
 * data's own salt and iteration count, the part of keyseal_open_pin that takes its time. Whether
 * the PIN was right shows only when the key opens the data (keyseal_open_pin_derived). Returns
 * KEYSEAL_OK; KEYSEAL_ERR_ARG for null pointers (pin may be null when pin_len is 0);
 * KEYSEAL_ERR_FORMAT for data too short; KEYSEAL_ERR_AUTH for data that is not sealed under a PIN
 * or whose count lies out of bounds, as keyseal_open_pin refuses them. On failure key is wiped.
 */
int keyseal_derive_sealed_key(const char *pin, size_t pin_len, const uint8_t *sealed, size_t sealed_len,
                              uint8_t key[64]);

/*
 * keyseal_open_pin_derived opens data sealed by keyseal_seal_pin with a key that
 * keyseal_derive_sealed_key derived earlier for data with the same salt and count, without
 * deriving again: it checks the header and the tag and decrypts exactly as keyseal_open_pin, so
 * that a key of another PIN, salt or count, and any change to the data, give KEYSEAL_ERR_AUTH.
 * Returns and sets *out and *out_len as keyseal_open_pin.
 */
int keyseal_open_pin_derived(const uint8_t key[64], const uint8_t *sealed, size_t sealed_len, uint8_t **out,
                             size_t *out_len);

/*
 * keyseal_seal_key and keyseal_open_key: as the PIN functions, under a given 64-byte key
 * (Kuznyechik key || HMAC key) instead of one derived from a PIN. Data sealed under a PIN does
 * not open under a key and the other way round (KEYSEAL_ERR_AUTH).
 */
int keyseal_seal_key(const uint8_t key[64], const uint8_t *plain, size_t plain_len, uint8_t **out,
                     size_t *out_len);
int keyseal_open_key(const uint8_t key[64], const uint8_t *sealed, size_t sealed_len, uint8_t **out,
                     size_t *out_len);

/* keyseal_free wipes len bytes at p and frees p; for every *out of the functions above. A null p
 * does nothing. */
void keyseal_free(uint8_t *p, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KEYSEAL_KEYSEAL_H */
