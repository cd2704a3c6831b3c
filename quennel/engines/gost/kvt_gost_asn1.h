/*
 * ASN.1 types of GOST keys, ciphers and key transport:
 * - KVT_GOST2012_KEY_PARAMS: GostR3410-2001-PublicKeyParameters (RFC 4491 2.3.1) and
 *   GostR3410-2012-PublicKeyParameters (RFC 9215 3), the parameters of a GOST public-key
 *   AlgorithmIdentifier; the digest parameter set is optional when decoding (RFC 9215 leaves it
 *   out for the TC26 sets and 512-bit keys);
 * - KVT_CIPHER_PARAMS: Gost28147-89-Parameters (RFC 4357 10.1), the parameters of a GOST cipher
 *   AlgorithmIdentifier;
 * - KVT_KEY_TRANSPORT with KVT_KEY_INFO and KVT_KEY_AGREEMENT_INFO: GostR3410-KeyTransport with
 *   Gost28147-89-EncryptedKey and GostR3410-TransportParameters (RFC 4490 4.2, RFC 4357 10.3).
 * Each SEQUENCE is also read in indefinite-length form.
 */
#ifndef KVT_GOST_ASN1_H
#define KVT_GOST_ASN1_H

#include <openssl/asn1t.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KVT_GOST2012_KEY_PARAMS_st {
    ASN1_OBJECT *key_params;    /* publicKeyParamSet */
    ASN1_OBJECT *hash_params;   /* digestParamSet, may be null */
    ASN1_OBJECT *cipher_params; /* encryptionParamSet, may be null */
} KVT_GOST2012_KEY_PARAMS;

typedef struct KVT_CIPHER_PARAMS_st {
    ASN1_OCTET_STRING *iv;
    ASN1_OBJECT *enc_param_set;
} KVT_CIPHER_PARAMS;

typedef struct KVT_KEY_INFO_st {
    ASN1_OCTET_STRING *encrypted_key;
    ASN1_OCTET_STRING *imit;
} KVT_KEY_INFO;

typedef struct KVT_KEY_AGREEMENT_INFO_st {
    ASN1_OBJECT *cipher;       /* encryptionParamSet */
    X509_PUBKEY *ephem_key;    /* [0] IMPLICIT, may be null */
    ASN1_OCTET_STRING *eph_iv; /* ukm */
} KVT_KEY_AGREEMENT_INFO;

typedef struct KVT_KEY_TRANSPORT_st {
    KVT_KEY_INFO *key_info;
    KVT_KEY_AGREEMENT_INFO *key_agreement_info; /* [0] IMPLICIT */
} KVT_KEY_TRANSPORT;

/*
 * The library's usual functions of each type: _new (zeroed value or null), _free (null does
 * nothing), i2d_ (DER length, or a negative value on failure) and d2i_ (the value, or null; the
 * input pointer advances past what was read).
 */
DECLARE_ASN1_FUNCTIONS(KVT_GOST2012_KEY_PARAMS)
DECLARE_ASN1_FUNCTIONS(KVT_CIPHER_PARAMS)
DECLARE_ASN1_FUNCTIONS(KVT_KEY_TRANSPORT)
DECLARE_ASN1_ITEM(KVT_KEY_INFO)
DECLARE_ASN1_ITEM(KVT_KEY_AGREEMENT_INFO)

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST_ASN1_H */
