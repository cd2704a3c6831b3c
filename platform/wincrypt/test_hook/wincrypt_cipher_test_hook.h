/*
 * Test hook of the provider layer's GOST 28147-89 parameter sets: tests give the GOST provider
 * another default parameter set and make it export session keys as a provider does that wraps
 * them under its own default set, with that set at the end of the blob or without it. The
 * system's code never calls these; until a test does, the provider's default is
 * 1.2.643.7.1.2.5.1.1 and a session key is exported under the set it was imported with.
 */
#ifndef WINCRYPT_CIPHER_TEST_HOOK_H
#define WINCRYPT_CIPHER_TEST_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * wincrypt_test_set_default_cipher_oid makes oid (dotted text of a GOST 28147-89 parameter set)
 * the provider's default: PP_CIPHEROID, and the set of keys made from then on. Null restores
 * 1.2.643.7.1.2.5.1.1.
 */
void wincrypt_test_set_default_cipher_oid(const char *oid);

/* How session keys are exported as SIMPLEBLOB. */
enum {
    WINCRYPT_TEST_EXPORT_AS_IMPORTED = 0,       /* under the key's own set, named at the blob's end */
    WINCRYPT_TEST_EXPORT_UNDER_DEFAULT = 1,     /* under the provider's default, named at the end */
    WINCRYPT_TEST_EXPORT_UNDER_DEFAULT_BARE = 2 /* under the default; the blob ends after the MAC */
};

/* wincrypt_test_set_export_mode sets how later exports of session keys are made. */
void wincrypt_test_set_export_mode(int mode);

#ifdef __cplusplus
}
#endif

#endif
