/*
 * Test hook of the provider layer's system stores: how much of the store folders the opens of
 * this process have read, so that tests see which files an open read again. The system's code
 * never calls it.
 */
#ifndef WINCRYPT_STORE_TEST_HOOK_H
#define WINCRYPT_STORE_TEST_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * wincrypt_test_store_reads sets *files to the number of certificate files that opens of system
 * stores have read in this process, and *decoded to the number of certificates they decoded.
 */
void wincrypt_test_store_reads(unsigned long *files, unsigned long *decoded);

#ifdef __cplusplus
}
#endif

#endif
