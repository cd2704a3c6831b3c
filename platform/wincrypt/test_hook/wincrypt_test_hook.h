/*
 * Test hook of the provider layer: tests make CryptEncryptMessage refuse a content-encryption
 * algorithm, as a provider that does not know it would, and count the calls made with each
 * algorithm. The system's code never calls these; while no test has turned the hook on,
 * CryptEncryptMessage neither refuses nor counts anything.
 */
#ifndef WINCRYPT_TEST_HOOK_H
#define WINCRYPT_TEST_HOOK_H

#include "wincrypt/wincrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * wincrypt_test_encrypt_hook_reset turns the hook on with no refusals and every count at zero
 * (on == 0 turns it off again).
 */
void wincrypt_test_encrypt_hook_reset(int on);

/*
 * wincrypt_test_refuse_content_alg makes every later CryptEncryptMessage whose content algorithm
 * is oid fail with error (CRYPT_E_UNKNOWN_ALGO, NTE_BAD_ALGID or any other) before it does
 * anything; error 0 takes the refusal back. Turns the hook on.
 */
void wincrypt_test_refuse_content_alg(const char *oid, DWORD error);

/*
 * wincrypt_test_encrypt_calls returns how many CryptEncryptMessage calls named oid as content
 * algorithm since the hook was last reset (refused calls included).
 */
unsigned long wincrypt_test_encrypt_calls(const char *oid);

#ifdef __cplusplus
}
#endif

#endif
