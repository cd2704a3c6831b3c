/*
 * Whether this process has run the system's initialisation of the crypto library: the entry point
 * (kvt_OPENSSL_add_all_algorithms_noconf, kvt_init.h, a floor above the engines) records its
 * success here, and the layers below it that need the library set up (the provider layer) ask
 * instead of initialising the library themselves.
 */
#ifndef KVT_INITIALISED_H
#define KVT_INITIALISED_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_library_initialised returns 1 once the initialisation entry point has succeeded in this
 * process, else 0. Safe from any thread.
 */
int kvt_library_initialised(void);

/* kvt_library_set_initialised records that success; only the initialisation entry point calls it. */
void kvt_library_set_initialised(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_INITIALISED_H */
