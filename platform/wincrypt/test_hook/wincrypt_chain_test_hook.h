/*
 * Test hook of the provider layer's chain engine: how many certificate signatures chain builds
 * have had checked and how many they took from chains already found faultless, and a way to build
 * chains with the crypto library's own signature step alone. The system's code never calls it.
 */
#ifndef WINCRYPT_CHAIN_TEST_HOOK_H
#define WINCRYPT_CHAIN_TEST_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * wincrypt_test_chain_links_reset forgets every chain found faultless and sets both counts to
 * zero. With remember == 0 the later chain builds check their signatures with the crypto
 * library's own step, neither using nor filling the remembered chains, until a call with
 * remember != 0.
 */
void wincrypt_test_chain_links_reset(int remember);

/*
 * wincrypt_test_chain_links sets *checked to the number of links (certificate signatures) of the
 * chains that builds gave to the library's step since the last reset, and *remembered to the
 * number of links of the chains they took as found faultless before.
 */
void wincrypt_test_chain_links(unsigned long *checked, unsigned long *remembered);

#ifdef __cplusplus
}
#endif

#endif
