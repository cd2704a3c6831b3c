/*
 * The system's additions to the crypto library (OpenSSL 3.0), registered at run time: objects
 * and their aliases (kvt_objects.h), string-table rows, signature and PBE rows, the
 * SMIMECapabilities extension method (kvt_v3_signt.h) and the error strings (kvt_err.h).
 */
#ifndef KVT_ADDITIONS_H
#define KVT_ADDITIONS_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_additions_init registers the additions once per process and returns 1 on success, 0 on
 * failure (standard error names what failed); later calls return the first result. Safe from
 * several threads. The library must have been initialised (OPENSSL_init_crypto) before; the
 * system's entry point kvt_OPENSSL_add_all_algorithms_noconf (kvt_init.h) does both, and the
 * loadable engine module calls this from its bind.
 */
int kvt_additions_init(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_ADDITIONS_H */
