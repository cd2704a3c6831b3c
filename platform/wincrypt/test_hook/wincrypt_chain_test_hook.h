/*
 * Test hook of the provider layer's chain engine: how many certificate signatures chain builds
 * have checked and how many they took from the links already found good, and a way to build
 * chains with the crypto library's own signature step. The system's code never calls it.
 */
#ifndef WINCRYPT_CHAIN_TEST_HOOK_H
#define WINCRYPT_CHAIN_TEST_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * wincrypt_test_chain_links_reset forgets every link found good and sets both counts to zero.
 * With remember == 0 the later chain builds check their signatures with the crypto library's own
 * step, neither using nor filling the remembered links, until a call with remember != 0.
 */
void wincrypt_test_chain_links_reset(int remember);

/*
 * wincrypt_test_chain_links sets *checked to the number of certificate signatures that chain
 * builds have checked since the last reset, and *remembered to the number they took as good
 * because the same certificate was found good under the same issuer key before.
 */
void wincrypt_test_chain_links(unsigned long *checked, unsigned long *remembered);

#ifdef __cplusplus
}
#endif

#endif
