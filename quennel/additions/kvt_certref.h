/*
 * Certificate references of enhanced signatures: the ASN.1 types of ESS (RFC 2634, RFC 5035) and
 * CAdES (RFC 5126, 5.7.3) certificate identifiers, their builders, and the signed attribute
 * signingCertificateV2 (RFC 5035, 3).
 *
 * The types are DER SEQUENCEs with the crypto library's usual functions (TYPE_new, TYPE_free,
 * d2i_TYPE, i2d_TYPE and the ASN.1 item TYPE_it):
 *   MD            ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashValue OCTET STRING }
 *   ISSUER_SERIAL ::= SEQUENCE { issuer GeneralNames, serial INTEGER }
 *   OTHERCERTID   ::= SEQUENCE { mD MD, issuerSerial ISSUER_SERIAL OPTIONAL }
 *                     (OtherCertID whose hash is always an algorithm and a value)
 *   OTHERSIGCERT  ::= SEQUENCE { Certs SEQUENCE OF OTHERCERTID,
 *                                policies SEQUENCE OF PolicyInformation OPTIONAL }
 *   CERTIDV2      ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier OPTIONAL,
 *                                hashValue OCTET STRING, issuerSerial ISSUER_SERIAL OPTIONAL }
 *   ESSCERTIDV2   ::= SEQUENCE { Certs SEQUENCE OF CERTIDV2,
 *                                policies SEQUENCE OF PolicyInformation OPTIONAL }
 * CERTIDV2 is ESSCertIDv2: an absent hashAlgorithm means SHA-256 (RFC 5035, 3) and is accepted
 * when decoding; the builders here always write the algorithm. The policies of
 * OtherSigningCertificate (RFC 5126, 5.7.3) and SigningCertificateV2 (RFC 5035, 3) are read when
 * a signer put them in; the builders here write none.
 */
#ifndef KVT_CERTREF_H
#define KVT_CERTREF_H

#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD_st {
    X509_ALGOR *hashAlgorithm;
    ASN1_OCTET_STRING *hashValue;
} MD;

typedef struct ISSUER_SERIAL_st {
    GENERAL_NAMES *issuer;
    ASN1_INTEGER *serial;
} ISSUER_SERIAL;

typedef struct OTHERCERTID_st {
    MD *mD;
    ISSUER_SERIAL *issuerSerial;
} OTHERCERTID;

DEFINE_STACK_OF(OTHERCERTID)

typedef struct OTHERSIGCERT_st {
    STACK_OF(OTHERCERTID) * Certs;
    STACK_OF(POLICYINFO) * policies; /* null when absent */
} OTHERSIGCERT;

typedef struct CERTIDV2_st {
    X509_ALGOR *hashAlgorithm;
    ASN1_OCTET_STRING *hashValue;
    ISSUER_SERIAL *issuerSerial;
} CERTIDV2;

DEFINE_STACK_OF(CERTIDV2)

typedef struct ESSCERTIDV2_st {
    STACK_OF(CERTIDV2) * Certs;
    STACK_OF(POLICYINFO) * policies; /* null when absent */
} ESSCERTIDV2;

DECLARE_ASN1_FUNCTIONS(MD)
DECLARE_ASN1_FUNCTIONS(ISSUER_SERIAL)
DECLARE_ASN1_FUNCTIONS(OTHERCERTID)
DECLARE_ASN1_FUNCTIONS(OTHERSIGCERT)
DECLARE_ASN1_FUNCTIONS(CERTIDV2)
DECLARE_ASN1_FUNCTIONS(ESSCERTIDV2)

/*
 * kvt_PKCS7_compute_cert_hash stores in out the digest md of the DER encoding of cert. Returns 1,
 * or 0 when encoding, hashing or storing fails (out is then unchanged or holds a partial value
 * the caller discards).
 */
int kvt_PKCS7_compute_cert_hash(ASN1_OCTET_STRING *out, const EVP_MD *md, X509 *cert);

/* kvt_PKCS7_cert_hash_new returns a new OCTET STRING with that digest (caller frees), or null. */
ASN1_OCTET_STRING *kvt_PKCS7_cert_hash_new(const EVP_MD *md, X509 *cert);

/*
 * CERTIDV2_hash_nid returns the NID of the hash algorithm of an ESSCertIDv2: its hashAlgorithm,
 * or NID_sha256 when that is absent (RFC 5035, 3). Null id: NID_undef.
 */
int CERTIDV2_hash_nid(const CERTIDV2 *id);

/*
 * OTHERCERTID_create returns a new OTHERCERTID for cert (caller frees with OTHERCERTID_free): the
 * digest md of its DER encoding with md's identifier (no parameters), and its issuer as one
 * directoryName with its serial number. Null cert or md, or any failure: null.
 */
OTHERCERTID *OTHERCERTID_create(X509 *cert, const EVP_MD *md);

/*
 * ESSCERTIDV2_create returns a new ESSCERTIDV2 holding one CERTIDV2 for cert, built as in
 * OTHERCERTID_create (caller frees with ESSCERTIDV2_free). Null cert or md, or any failure: null.
 */
ESSCERTIDV2 *ESSCERTIDV2_create(X509 *cert, const EVP_MD *md);

/*
 * kvt_X509_ALGOR_set_md sets alg to md's object identifier without parameters. Returns 1, or 0
 * when md has no identifier or an argument is null.
 */
int kvt_X509_ALGOR_set_md(X509_ALGOR *alg, const EVP_MD *md);

/*
 * kvt_X509_ATTRIBUTE_create_der returns a new attribute of the object nid with one value of ASN.1
 * type type (V_ASN1_SEQUENCE for a structure) holding a copy of der_len bytes at der, or null
 * (caller frees with X509_ATTRIBUTE_free).
 */
X509_ATTRIBUTE *kvt_X509_ATTRIBUTE_create_der(int nid, int type, const unsigned char *der, size_t der_len);

/*
 * kvt_X509_ATTRIBUTE_put puts attr into the attribute list *list, creating the list when there is
 * none: with replace, in place of an attribute of the same object already there, which is freed;
 * else, or when there is none, at the end. Returns 1 with attr owned by the list, or 0 with attr
 * still the caller's and *list as it was.
 */
int kvt_X509_ATTRIBUTE_put(STACK_OF(X509_ATTRIBUTE) * *list, X509_ATTRIBUTE *attr, int replace);

/*
 * kvt_PKCS7_add1_signing_cert_v2 puts the signed attribute signingCertificateV2
 * (1.2.840.113549.1.9.16.2.47) for cert, hashed with md, into si's authenticated attributes,
 * creating the list when there is none. An attribute of that type already present is replaced,
 * so the signer info never carries two. Returns 1, or 0 with si unchanged.
 */
int kvt_PKCS7_add1_signing_cert_v2(PKCS7_SIGNER_INFO *si, X509 *cert, const EVP_MD *md);

#ifdef __cplusplus
}
#endif

#endif /* KVT_CERTREF_H */
