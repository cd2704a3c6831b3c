/*
 * Keys and certificates in the provider layer's system stores (csp_store.cpp): store profiles,
 * address books in stores, certificates found by a record's id, provider keys as key objects of the
 * crypto library that sign through the provider, and developing with provider messages. Texts go
 * to the trace log. Internal to the toolkit.
 */
#ifndef SSF_CSP_STORE_H
#define SSF_CSP_STORE_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "wincrypt/wincrypt.h"

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The context of a key in the provider: the certificate context (its store is closed with the
 * context), the provider, the key's slot in its container (AT_KEYEXCHANGE or AT_SIGNATURE), the
 * record whose uResult receives signing failures, and the key type (the GOST NIDs, or another
 * type).
 */
typedef struct csp_key_context {
    PCCERT_CONTEXT cert;
    HCRYPTPROV prov;
    DWORD key_slot;
    SigRcpSsfInfo *rec;
    int key_nid;
} csp_key_context;

/*
 * SSF_OpenSystemStore opens the current user's existing system store named by the name_len bytes
 * of name up to the first "/"; NULL after an ERROR record.
 */
HCERTSTORE SSF_OpenSystemStore(const char *name, int32_t name_len, int is_signer);

/* load_certs_from_pab_store: every certificate of the store, or NULL when it cannot be opened. */
STACK_OF(X509) * load_certs_from_pab_store(const char *name);

/* ssf_find_cert_in_pab: the certificate of the issuer and serial number in the store, or NULL. */
X509 *ssf_find_cert_in_pab(int32_t name_len, PKCS7_ISSUER_AND_SERIAL *ias, const char *name);

/* CertMatchesUserName: 1 when the certificate's subject common name is exactly user_name. */
int CertMatchesUserName(PCCERT_CONTEXT context, const char *user_name);

/*
 * ConvertCertNameToString: the subject of the context as text ("CN=..., O=...") recoded into
 * target (common:server_encoding when NULL) in *text (OPENSSL_free); its length, or -1.
 */
int ConvertCertNameToString(const char *target, char **text, PCCERT_CONTEXT context);

/* SSF_CryptUIDlgSelectCertificateFromStore: the user's pick from the store, or NULL. */
PCCERT_CONTEXT SSF_CryptUIDlgSelectCertificateFromStore(const char *text, HCERTSTORE store,
                                                        const char *title);

/*
 * FindCertBySigRcpId finds the certificate a record's id names in store: by the subject name
 * blob when given, by the user's pick for an id beginning with "*", else the first one whose SHA1
 * ID or subject text is the id (with user_name, only certificates whose common name is it). With
 * require_cert_check the chain must be valid (certs receives its certificates). NULL with *error
 * set: the provider's error, CRYPT_E_NOT_FOUND, or 22 (a control character in the id, an invalid
 * certificate).
 */
PCCERT_CONTEXT FindCertBySigRcpId(HCERTSTORE store, const char *id, int32_t id_len,
                                  const CERT_NAME_BLOB *name_blob, int require_cert_check, DWORD *error,
                                  const char *user_name, STACK_OF(X509) * *certs);

/*
 * ssf_acquire_certificate_private_key acquires the private key of the certificate and hands it
 * the PIN: the record's password, else common:default_password, else (with password caching) the
 * cached or prompted one, else the provider asks when the key is used. 0 with *prov and *key_slot
 * (AT_KEYEXCHANGE or AT_SIGNATURE) set; 1 or -1 with rec->uResult set. *password_out receives a
 * prompted password (wipe and OPENSSL_free).
 */
int ssf_acquire_certificate_private_key(SigRcpSsfInfo *rec, char **password_out, PCCERT_CONTEXT cert,
                                        HCRYPTPROV *prov, DWORD *key_slot, DWORD *last_error);

/* GetHashIdByLength: the provider's hash id of a digest length (0x8000 for none). */
ALG_ID GetHashIdByLength(size_t length);

/*
 * SSF_SignHash signs a digest computed elsewhere with the context's key; the signature is left in
 * the provider's (little-endian) order. 1, or 0 with the record's uResult set.
 */
int SSF_SignHash(csp_key_context *ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                 size_t *sig_len);

/* csp_key_context_free closes the certificate's store, releases the provider, frees ctx; 0. */
int csp_key_context_free(csp_key_context *ctx);

/* csp_gost_sign: the signing hook of GOST keys in the provider (the hook's contract). */
int csp_gost_sign(void *sign_ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                  size_t *sig_len);

/*
 * MakeCSPPrivateKey: a key object with the certificate's public key (pub) that signs through the
 * provider: GOST keys through csp_gost_sign, RSA and DSA keys through copies of the library's RSA
 * and DSA methods (a DSA signature's r and s are read as numbers from the provider's value). Takes
 * cert and prov over on success only. NULL for other key types.
 */
EVP_PKEY *MakeCSPPrivateKey(EVP_PKEY *pub, PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD key_slot,
                            SigRcpSsfInfo *rec);

/* ssf_load_cert_and_key_store: the loader of store profiles (the store name after its prefix), with
 * ssf_load_cert_and_key's results (ssf_profile.h). */
SsfResult ssf_load_cert_and_key_store(const char *store_name, const char *password, const char *id,
                                      SigRcpSsfInfo *rec, int is_signer, X509 **cert, EVP_PKEY **key,
                                      char **password_out, STACK_OF(X509) * *chain_out);

/*
 * develope_data_csp: developing with provider messages and the store profile's key. 0,
 * SSF_API_RECIPIENT_ERRORS (with rec->uResult set), SSF_API_INSUFFICIENT_MEMORY,
 * SSF_API_UNKNOWN_SECTK_ERROR or translate_error's code of a message the provider refuses.
 */
SsfResult develope_data_csp(SsfOctetString *out, const SsfOctetString *in, SigRcpSsfInfo *rec);

/* decode_output: the decrypted content of the message as PKCS#7 data; 0, SSF_API_INSUFFICIENT_MEMORY
 * or SSF_API_RECIPIENT_ERRORS. */
SsfResult decode_output(HCRYPTMSG msg, SigRcpSsfInfo *rec, SsfOctetString *out);

#ifdef __cplusplus
}
#endif

#endif /* SSF_CSP_STORE_H */
