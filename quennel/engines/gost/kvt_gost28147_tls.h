/*
 * The GOST 28147-89 counter-mode cipher "gost89-cnt-12" and MAC "gost-mac-12" of the TLS cipher
 * suites with GOST R 34.10-2012 keys (0x0300FF85 and its MAC; RFC 4357 key meshing): both run
 * under the parameter set id-tc26-gost-28147-param-Z (RFC 7836) with key meshing every 1024
 * bytes, whatever the engine's default parameter set is, since the record layer of the crypto
 * library (OpenSSL 3.0) fetches them by name and sends no parameter-set control.
 */
#ifndef KVT_GOST28147_TLS_H
#define KVT_GOST28147_TLS_H

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* kvt_cipher_gost89_cnt_12 returns the cipher record of "gost89-cnt-12" (static; null when the
 * library could not create it). */
const EVP_CIPHER *kvt_cipher_gost89_cnt_12(void);

/* kvt_imit_gost89_12 returns the digest record of the MAC "gost-mac-12" (4 bytes; key by control
 * KVT_CTRL_SET_KEY as for "gost-mac"). */
const EVP_MD *kvt_imit_gost89_12(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST28147_TLS_H */
