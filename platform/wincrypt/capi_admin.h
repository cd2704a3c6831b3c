/*
 * Provisioning of the provider layer's key containers, beyond what CryptoAPI offers: a container
 * made from an existing private key (a PKCS#12 import), and the list of containers. Used by the
 * capictl command and by tests.
 */
#ifndef WINCRYPT_CAPI_ADMIN_H
#define WINCRYPT_CAPI_ADMIN_H

#include <openssl/evp.h>

#include "wincrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* capi_create_container makes the container name of the provider of prov_type (PROV_VELUMARK_GOST
 * for GOST keys, PROV_RSA_AES for RSA and DSA keys) holding key (a private key; not taken over)
 * for key_spec (AT_KEYEXCHANGE or AT_SIGNATURE), sealed under the PIN of pin_len bytes. Returns
 * ERROR_SUCCESS, or NTE_EXISTS (a container of that name has a key), NTE_BAD_KEYSET_PARAM (a name
 * with "/", "\", a leading ".", control characters or over 64 bytes), NTE_BAD_TYPE (a key the
 * provider does not hold), NTE_PROV_TYPE_NOT_DEF, or NTE_FAIL when the files cannot be written or
 * the process has not initialised the crypto library. */
DWORD capi_create_container(const char *name, DWORD prov_type, EVP_PKEY *key, DWORD key_spec, const char *pin,
                            size_t pin_len);

/* capi_container_public_key returns a new reference to the public key of container name (either
 * provider), or NULL with GetLastError() NTE_BAD_KEYSET (NTE_FAIL in a process that has not
 * initialised the crypto library). */
EVP_PKEY *capi_container_public_key(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* WINCRYPT_CAPI_ADMIN_H */
