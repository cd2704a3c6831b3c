/* What the engine's own files share; not for other callers. */
#ifndef MSCRYPTOAPI_INTERNAL_H
#define MSCRYPTOAPI_INTERNAL_H

#include <openssl/engine.h>
#include <openssl/x509.h>

#include "engines/gost/kvt_eng_2012.h"
#include "mscryptoapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSCRYPTOAPI_PKEY_NID_COUNT 3

/*
 * What the engine keeps in slot 0: the context first (slot 0 reads as a KVT2012_ENGINE_CTX), then
 * the public-key methods of GOST R 34.10-2001, 2012 256 and 512 that the bind built; the library
 * frees those through the selector when it frees the engine.
 */
typedef struct mscryptoapi_engine_data {
    KVT2012_ENGINE_CTX ctx;
    EVP_PKEY_METHOD *pkey_meths[MSCRYPTOAPI_PKEY_NID_COUNT];
    EVP_PKEY_ASN1_METHOD *asn1_meths[MSCRYPTOAPI_PKEY_NID_COUNT];
} mscryptoapi_engine_data;

/* mscryptoapi_build_pmeths fills pmeths (a type whose method cannot be made keeps null). */
void mscryptoapi_build_pmeths(EVP_PKEY_METHOD *pmeths[MSCRYPTOAPI_PKEY_NID_COUNT]);

/*
 * mscryptoapi_build_ameths fills ameths with the ASN.1 key methods of GOST R 34.10-2001, 2012 256
 * and 512 (a type whose method cannot be made keeps null): PEM names "GOST3410-2001-MSCRYPTOAPI",
 * "GOST3410-2012-256-MSCRYPTOAPI" and "GOST3410-2012-512-MSCRYPTOAPI"; the public key's coding,
 * comparison and printing, the parameters' comparison and printing, free and control of the
 * engine "gost"; no private-key printing and no parameter coding. Private keys decode and encode
 * as the engine "gost"'s (a provider key has none to encode), for the software keys of a process
 * where the command line makes this engine the default of the GOST key types.
 */
void mscryptoapi_build_ameths(EVP_PKEY_ASN1_METHOD *ameths[MSCRYPTOAPI_PKEY_NID_COUNT]);

/* The PEM name of the engine's ASN.1 key method of a GOST key type, or null for another type. */
const char *mscryptoapi_ameth_pem_name(int key_nid);

/* mscryptoapi_pkey_asn1_meths is the ASN.1 key method selector: the three GOST key types. */
int mscryptoapi_pkey_asn1_meths(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth, const int **nids, int nid);

/*
 * pkey_mscryptoapi_ctrl is the control of the engine's public-key methods: the digest (a GOST
 * R 34.11 digest that fits the key), the peer key, the UKM and the PKCS#7/CMS and digest-init
 * controls as the engine "gost" answers them; every other code is refused with -2 after the line
 * "pkey_mscryptoapi_ctrl() : unsupported type: <code>". A software key (where the command line
 * made this engine the default of its type) is answered as the engine "gost" answers. The methods
 * have no control-string slot.
 */
int pkey_mscryptoapi_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2);

/* mscryptoapi_pkey_meths is the public-key method selector: the three GOST key types. */
int mscryptoapi_pkey_meths(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid);

/* mscryptoapi_gost_sign is the signing hook of GOST provider keys (its context a key context). */
int mscryptoapi_gost_sign(void *sign_ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                          size_t *sig_len);

/*
 * mscryptoapi_make_gost_key makes the key object of a GOST provider key: a key of the library's
 * GOST type of the certificate whose record holds the certificate's public key and signs through
 * the provider. Takes ctx over (also on failure). Returns the key, or null after an error block.
 */
EVP_PKEY *mscryptoapi_make_gost_key(ENGINE *e, X509 *cert, mscryptoapi_key_ctx *ctx);

/*
 * mscryptoapi_parse_cert_id reads exactly 20 hex pairs with one separator between them (a trailing
 * one allowed) into thumbprint; 1, or 0 for any other text.
 */
int mscryptoapi_parse_cert_id(const char *text, uint8_t thumbprint[20]);

/*
 * mscryptoapi_digests is the engine's digest selector: a NID query gives an empty list, so that no
 * digest of the process moves to the provider when the engine is made a default; a lookup by NID
 * (SHA-1, GOST R 34.11-94, GOST R 34.11-2012 256 and 512) gives the provider's digest.
 */
int mscryptoapi_digests(ENGINE *e, const EVP_MD **digest, const int **nids, int nid);

#ifdef __cplusplus
}

#include "engines/gost/kvt_gost_asn1.h"
#include "base/kvt_ptr.h"
#endif

#endif
