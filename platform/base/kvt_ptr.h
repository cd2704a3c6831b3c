// Owners for the crypto library's objects: std::unique_ptr with the library's free function, so
// that no failure path leaks and no code frees by hand.
//
//   kvt_ptr<X509> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
//   kvt_ptr<STACK_OF(X509)> chain(sk_X509_new_null());   // frees the stack and its certificates
//
// A type gets an owner by one KVT_PTR_FREE line below; a type that is not listed fails to compile.
#ifndef KVT_PTR_H
#define KVT_PTR_H

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/conf.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/dsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kvt_detail
{
// The free function of each owned type; the primary template is left undefined on purpose.
template <typename T> struct ptr_free;
} // namespace kvt_detail

#define KVT_PTR_FREE(type, fn)                                                                               \
    namespace kvt_detail                                                                                     \
    {                                                                                                        \
    template <> struct ptr_free<type> {                                                                      \
        void operator()(type *p) const noexcept { fn(p); }                                                   \
    };                                                                                                       \
    }

// ASN1_INTEGER, ASN1_OCTET_STRING, ASN1_TIME and the other string types are all ASN1_STRING.
KVT_PTR_FREE(ASN1_STRING, ASN1_STRING_free)
KVT_PTR_FREE(ASN1_OBJECT, ASN1_OBJECT_free)
KVT_PTR_FREE(ASN1_TYPE, ASN1_TYPE_free)
KVT_PTR_FREE(BIGNUM, BN_clear_free)
KVT_PTR_FREE(BN_CTX, BN_CTX_free)
KVT_PTR_FREE(BIO, BIO_free_all)
KVT_PTR_FREE(CONF, NCONF_free)
KVT_PTR_FREE(CMS_ContentInfo, CMS_ContentInfo_free)
KVT_PTR_FREE(DSA, DSA_free)
KVT_PTR_FREE(DSA_SIG, DSA_SIG_free)
KVT_PTR_FREE(EC_KEY, EC_KEY_free)
KVT_PTR_FREE(ENGINE, ENGINE_free)
KVT_PTR_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
KVT_PTR_FREE(EVP_ENCODE_CTX, EVP_ENCODE_CTX_free)
KVT_PTR_FREE(EVP_MD_CTX, EVP_MD_CTX_free)
KVT_PTR_FREE(EVP_PKEY, EVP_PKEY_free)
KVT_PTR_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
KVT_PTR_FREE(GENERAL_NAME, GENERAL_NAME_free)
KVT_PTR_FREE(GENERAL_NAMES, GENERAL_NAMES_free)
KVT_PTR_FREE(OCSP_BASICRESP, OCSP_BASICRESP_free)
KVT_PTR_FREE(OCSP_CERTID, OCSP_CERTID_free)
KVT_PTR_FREE(OCSP_REQUEST, OCSP_REQUEST_free)
KVT_PTR_FREE(OCSP_RESPONSE, OCSP_RESPONSE_free)
KVT_PTR_FREE(PKCS12, PKCS12_free)
KVT_PTR_FREE(PKCS7, PKCS7_free)
KVT_PTR_FREE(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free)
KVT_PTR_FREE(PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free)
KVT_PTR_FREE(RSA, RSA_free)
KVT_PTR_FREE(SSL, SSL_free)
KVT_PTR_FREE(SSL_CTX, SSL_CTX_free)
KVT_PTR_FREE(TS_REQ, TS_REQ_free)
KVT_PTR_FREE(TS_RESP, TS_RESP_free)
KVT_PTR_FREE(TS_RESP_CTX, TS_RESP_CTX_free)
KVT_PTR_FREE(TS_TST_INFO, TS_TST_INFO_free)
KVT_PTR_FREE(TS_VERIFY_CTX, TS_VERIFY_CTX_free)
KVT_PTR_FREE(X509, X509_free)
KVT_PTR_FREE(X509_ATTRIBUTE, X509_ATTRIBUTE_free)
KVT_PTR_FREE(X509_CRL, X509_CRL_free)
KVT_PTR_FREE(X509_EXTENSION, X509_EXTENSION_free)
KVT_PTR_FREE(X509_NAME, X509_NAME_free)
KVT_PTR_FREE(X509_NAME_ENTRY, X509_NAME_ENTRY_free)
KVT_PTR_FREE(X509_PUBKEY, X509_PUBKEY_free)
KVT_PTR_FREE(X509_REQ, X509_REQ_free)
KVT_PTR_FREE(X509_STORE, X509_STORE_free)
KVT_PTR_FREE(X509_STORE_CTX, X509_STORE_CTX_free)
KVT_PTR_FREE(X509_ALGOR, X509_ALGOR_free)
KVT_PTR_FREE(X509_SIG, X509_SIG_free)
KVT_PTR_FREE(HMAC_CTX, HMAC_CTX_free)
KVT_PTR_FREE(OSSL_HTTP_REQ_CTX, OSSL_HTTP_REQ_CTX_free)
KVT_PTR_FREE(TS_MSG_IMPRINT, TS_MSG_IMPRINT_free)

// The project's own ASN.1 types and the engine's key record, declared here as their headers do, so
// that their owners live in this one header too.
extern "C" {
typedef struct KVT_GOST2012_KEY_PARAMS_st KVT_GOST2012_KEY_PARAMS;
typedef struct KVT_CIPHER_PARAMS_st KVT_CIPHER_PARAMS;
typedef struct KVT_KEY_TRANSPORT_st KVT_KEY_TRANSPORT;
typedef struct ISSUER_SERIAL_st ISSUER_SERIAL;
typedef struct OTHERCERTID_st OTHERCERTID;
typedef struct OTHERSIGCERT_st OTHERSIGCERT;
typedef struct CERTIDV2_st CERTIDV2;
typedef struct ESSCERTIDV2_st ESSCERTIDV2;
typedef struct kvt_gost2012_key kvt_gost2012_key;
void KVT_GOST2012_KEY_PARAMS_free(KVT_GOST2012_KEY_PARAMS *a);
void KVT_CIPHER_PARAMS_free(KVT_CIPHER_PARAMS *a);
void KVT_KEY_TRANSPORT_free(KVT_KEY_TRANSPORT *a);
void ISSUER_SERIAL_free(ISSUER_SERIAL *a);
void OTHERCERTID_free(OTHERCERTID *a);
void OTHERSIGCERT_free(OTHERSIGCERT *a);
void CERTIDV2_free(CERTIDV2 *a);
void ESSCERTIDV2_free(ESSCERTIDV2 *a);
void kvt_gost2012_key_free(kvt_gost2012_key *key);
}
KVT_PTR_FREE(KVT_GOST2012_KEY_PARAMS, KVT_GOST2012_KEY_PARAMS_free)
KVT_PTR_FREE(KVT_CIPHER_PARAMS, KVT_CIPHER_PARAMS_free)
KVT_PTR_FREE(KVT_KEY_TRANSPORT, KVT_KEY_TRANSPORT_free)
KVT_PTR_FREE(ISSUER_SERIAL, ISSUER_SERIAL_free)
KVT_PTR_FREE(OTHERCERTID, OTHERCERTID_free)
KVT_PTR_FREE(OTHERSIGCERT, OTHERSIGCERT_free)
KVT_PTR_FREE(CERTIDV2, CERTIDV2_free)
KVT_PTR_FREE(ESSCERTIDV2, ESSCERTIDV2_free)
KVT_PTR_FREE(kvt_gost2012_key, kvt_gost2012_key_free)

// Stacks own their elements: the certificates of a STACK_OF(X509) die with it.
namespace kvt_detail
{
template <> struct ptr_free<STACK_OF(X509)> {
    void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
template <> struct ptr_free<STACK_OF(ASN1_OBJECT)> {
    void operator()(STACK_OF(ASN1_OBJECT) * p) const noexcept
    {
        sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free);
    }
};
template <> struct ptr_free<STACK_OF(X509_CRL)> {
    void operator()(STACK_OF(X509_CRL) * p) const noexcept { sk_X509_CRL_pop_free(p, X509_CRL_free); }
};
template <> struct ptr_free<STACK_OF(PKCS7)> {
    void operator()(STACK_OF(PKCS7) * p) const noexcept { sk_PKCS7_pop_free(p, PKCS7_free); }
};
template <> struct ptr_free<STACK_OF(CONF_VALUE)> {
    void operator()(STACK_OF(CONF_VALUE) * p) const noexcept { sk_CONF_VALUE_pop_free(p, X509V3_conf_free); }
};
template <> struct ptr_free<STACK_OF(ASN1_UTF8STRING)> {
    void operator()(STACK_OF(ASN1_UTF8STRING) * p) const noexcept
    {
        sk_ASN1_UTF8STRING_pop_free(p, ASN1_UTF8STRING_free);
    }
};
template <> struct ptr_free<STACK_OF(X509_ALGOR)> {
    void operator()(STACK_OF(X509_ALGOR) * p) const noexcept { sk_X509_ALGOR_pop_free(p, X509_ALGOR_free); }
};
template <> struct ptr_free<STACK_OF(PKCS12_SAFEBAG)> {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const noexcept
    {
        sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
    }
};
template <> struct ptr_free<STACK_OF(OCSP_CERTID)> {
    void operator()(STACK_OF(OCSP_CERTID) * p) const noexcept
    {
        sk_OCSP_CERTID_pop_free(p, OCSP_CERTID_free);
    }
};
// Memory from the library's allocator (texts it returns, DER buffers it allocates).
struct ptr_openssl_free {
    void operator()(void *p) const noexcept { OPENSSL_free(p); }
};
} // namespace kvt_detail

template <typename T> using kvt_ptr = std::unique_ptr<T, kvt_detail::ptr_free<T>>;

// Owner of a buffer or text that the library allocated, such as the DER of i2d_X509(x, &out).
template <typename T = unsigned char> using kvt_mem_ptr = std::unique_ptr<T, kvt_detail::ptr_openssl_free>;

#endif
