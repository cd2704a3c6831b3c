/*
 * The toolkit's CryptoAPI services over the provider layer (platform/wincrypt): the object coders
 * behind the PKCS#7 data wrapping, message type checks, the mapping of provider error codes to SSF
 * codes, signature checks and enveloping with provider messages, and the validity checks of
 * recipients' certificates with chains anchored in the "Root" store.
 *
 * Texts go to the trace log as ERROR records, plain lines or debug lines. Internal to the toolkit.
 */
#ifndef SSF_CSP_SERVICES_H
#define SSF_CSP_SERVICES_H

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "wincrypt/wincrypt.h"
#include "wincrypt/wincrypt_msg.h"

#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encoding type of every CryptoAPI call of the toolkit. */
#define SSF_ENCODING_TYPE (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)

/*
 * translate_error: a Windows or provider error code to an SSF code. variant 1 where a key, PIN
 * or signing operation failed, 0 for message decoding. Unknown codes give 13 and a plain line.
 */
uint32_t translate_error(DWORD code, int variant);

/*
 * encode_object: X509_OCTET_STRING (a CRYPT_DATA_BLOB) or PKCS_CONTENT_INFO (a CRYPT_CONTENT_INFO)
 * as DER into out (the crypto library's allocator, at least 1 byte allocated). 0, 4 or the
 * translated error with 13 replaced by 11.
 */
int32_t encode_object(LPCSTR type, const void *structure, SsfOctetString *out);

/*
 * decode_object: the content octets of a ContentInfo of type data, signedData or envelopedData
 * (PKCS_CONTENT_INFO; another content type gives 12), or the octets of an OCTET STRING
 * (X509_OCTET_STRING), copied into out. 0, 4 or 12.
 */
int32_t decode_object(const SsfOctetString *in, LPCSTR type, SsfOctetString *out);

/* IsMessageType: 1 when the bytes decode as a message of the CryptoAPI message type, else 0. */
int IsMessageType(DWORD type, const unsigned char *data, size_t length);

/* get_cmsg_type_name: "CMSG_DATA" .. "CMSG_HASHED" for 1 to 5, "<Unknown>" otherwise. */
const char *get_cmsg_type_name(DWORD type);

/* X509_to_CertificateContext: a new certificate context of the certificate (the caller frees). */
PCCERT_CONTEXT X509_to_CertificateContext(X509 *cert);

/*
 * get_signer_certificate_cb: the signer-certificate callback of detached checks: a duplicate of
 * the context given as pvGetArg, which the provider layer then releases.
 */
PCCERT_CONTEXT WINAPI get_signer_certificate_cb(void *pvGetArg, DWORD dwCertEncodingType,
                                                PCERT_INFO pSignerId, HCERTSTORE hMsgCertStore);

/*
 * CSP_PKCS7_signatureVerify: checks the SignerInfo si of the signedData p7 with the certificate
 * through provider messages; content is the data path whose bytes were signed (read again from
 * its start for detached signatures). 1 when the signature verifies, else -1.
 */
int CSP_PKCS7_signatureVerify(BIO *content, PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *cert);

/*
 * CSP_PKCS7_signatureVerify_der: the same check with the DER of p7 as it was read (message_len
 * bytes at message), which spares encoding a large message again; NULL encodes p7.
 */
int CSP_PKCS7_signatureVerify_der(BIO *content, PKCS7 *p7, const unsigned char *message, size_t message_len,
                                  PKCS7_SIGNER_INFO *si, X509 *cert);

/*
 * CSP_PKCS7_encrypt: an EnvelopedData (GOST 28147-89) of the content for the certificates. A
 * provider that refuses "1.2.643.2.2.21" as unknown (CRYPT_E_UNKNOWN_ALGO or NTE_BAD_ALGID) is
 * asked once more with "1.2.643.2.2.31.1"; any other refusal ends the call.
 */
PKCS7 *CSP_PKCS7_encrypt(STACK_OF(X509) * certs, BIO *content);

/*
 * CSP_encrypt_message: as CSP_PKCS7_encrypt over n bytes at data, with the provider's DER message
 * in *out (the crypto library's allocator) instead of a decoded one. 1, or 0 with the same ERROR
 * records.
 */
int CSP_encrypt_message(STACK_OF(X509) * certs, const unsigned char *data, size_t n, SsfOctetString *out);

/*
 * IsCertificateValidCSP: the chain of the certificate context anchored in "Root" and then the
 * time, chain and revocation checks asked for; 1 valid, 0 not. certs, when not NULL, receives the
 * chain's certificates (created when *certs is NULL). IsCertificateValidWin: the same for a
 * certificate of the crypto library.
 */
int IsCertificateValidCSP(PCCERT_CONTEXT context, int check_chain, int check_crl, STACK_OF(X509) * *certs);
int IsCertificateValidWin(X509 *cert, int check_chain, int check_crl);

/*
 * verify_certificate_my: the first element's certificate of the simple chain checked against a
 * store of every element's certificate (verify_certificate_store); 1, 0 or -1.
 */
int verify_certificate_my(PCCERT_SIMPLE_CHAIN chain, int check_crl, int check_chain, STACK_OF(X509) * *certs);

/* ofc_PKCS7_is_detached: 1 for a signedData without content. */
int ofc_PKCS7_is_detached(PKCS7 *p7);

/* ---- Keys and certificates in system stores ------------------------------------------------ */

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

/* ssf_load_cert_and_key_store: the loader of store profiles (the store name after its prefix). */
int ssf_load_cert_and_key_store(const char *store_name, const char *password, const char *id,
                                SigRcpSsfInfo *rec, int is_signer, X509 **cert, EVP_PKEY **key,
                                char **password_out, STACK_OF(X509) * *chain_out);

/* develope_data_csp: developing with provider messages and the store profile's key; 0 or a code. */
int32_t develope_data_csp(SsfOctetString *out, const SsfOctetString *in, SigRcpSsfInfo *rec);

/* decode_output: the decrypted content of the message as PKCS#7 data; 0, 4 or 9. */
int32_t decode_output(HCRYPTMSG msg, SigRcpSsfInfo *rec, SsfOctetString *out);

/*
 * GetCertificateTrustedStatusWin: the trust of the certificate's chain at a time (seconds since
 * 1970 as two 32-bit halves, both 0xFFFFFFFF for now): 0 trusted, 100 not time-valid, 22 untrusted
 * (bad signature, untrusted root, partial chain, issued by an end entity, revoked, not valid for
 * usage), 13 when it cannot be checked.
 */
int GetCertificateTrustedStatusWin(X509 *cert, uint32_t time_low, uint32_t time_high);

#ifdef __cplusplus
}
#endif

#endif /* SSF_CSP_SERVICES_H */
