/*
 * ASN.1 key methods of the engine "gost" (OpenSSL 3.0 EVP_PKEY_ASN1_METHOD): GOST R 34.10-2001
 * and GOST R 34.10-2012 keys in SubjectPublicKeyInfo (RFC 4491 2.3, RFC 9215 3), in PKCS#8
 * PrivateKeyInfo (RFC 5208; RFC 9215 leaves the private key form open, so the raw OCTET STRING,
 * the INTEGER, the bare little-endian key and the masked CryptoPro forms are read), key
 * printing, the default digests and the AlgorithmIdentifiers of PKCS#7/CMS signing (RFC 4490 3)
 * and enveloping (RFC 4490 5); and the MAC key types "gost-mac", "kuznechik-mac" and "magma-mac".
 *
 * Failures print one line on standard error; nothing goes to the library's error queue.
 */
#ifndef KVT_AMETH_H
#define KVT_AMETH_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * register_ameth_kvt creates the ASN.1 key method of nid with the PEM name and description
 * (flag ASN1_PKEY_SIGPARAM_NULL: signature AlgorithmIdentifiers carry NULL parameters), fills
 * its slots for the GOST key types (2001, 2012 256 and 512, and their key-agreement NIDs) or the
 * MAC key types, and stores it in *ameth. Another NID gets a method without slots. Returns 1, or
 * 0 when the method cannot be created. The caller owns the method.
 */
int register_ameth_kvt(int nid, EVP_PKEY_ASN1_METHOD **ameth, const char *pemstr, const char *info);

/*
 * register_ameth_kvt_public creates the ASN.1 key method of a GOST key type (2001, 2012 256 or
 * 512) for keys whose private part lives outside the process, with the PEM name and description:
 * public-key decoding, encoding, comparison and printing, size and bits, parameter comparison and
 * printing, free and control as register_ameth_kvt fills them, and its private-key decoding and
 * encoding (for the software keys of a process whose default it becomes; a key held elsewhere has
 * none to encode); no private-key printing and no parameter decoding, encoding, missing or copy
 * slots. Returns 1, or 0 when the method cannot be created or nid is not a GOST key type. The
 * caller owns the method.
 */
int register_ameth_kvt_public(int nid, EVP_PKEY_ASN1_METHOD **ameth, const char *pemstr, const char *info);

/*
 * get_priv_key_value copies the raw little-endian private key of a GOST key into buf (room for
 * 64 bytes) and sets *len. Returns 1; 1 with *len 0 for a key that is not a GOST key type; 0
 * after a line for null outputs, a key without record or without a real private key.
 */
int get_priv_key_value(const EVP_PKEY *pkey, size_t *len, uint8_t *buf);

/*
 * hex_dump_indent writes count bytes as "%.2x:" in rows of 16 into out (room out_size, NUL
 * terminated); every row starts with indent blanks, rows after the first with a newline.
 * Returns 0, or -1 (with out empty) when the text does not fit.
 */
int hex_dump_indent(const uint8_t *bytes, size_t count, char *out, size_t out_size, int indent);

/*
 * encode_gost2012_algor_params returns the DER of the key's KVT_GOST2012_KEY_PARAMS (its
 * parameter set and the digest parameter set of its type) as a new ASN.1 string of type
 * SEQUENCE (caller frees), or null after a line.
 */
ASN1_STRING *encode_gost2012_algor_params(const EVP_PKEY *pkey);

/*
 * decode_gost2012_algor_params reads the KVT_GOST2012_KEY_PARAMS of an AlgorithmIdentifier into
 * pkey: the key takes the type of the algorithm (key-agreement NIDs as their key types), a record
 * when it has none, and the parameter set. Returns 1, or 0 after a line.
 */
int decode_gost2012_algor_params(const X509_ALGOR *palg, EVP_PKEY *pkey);

/*
 * create_private_key reads the private key bytes of a PKCS#8 GOST key into pkey's record
 * (decode_gost2012_algor_params ran first): a DER INTEGER (big-endian), a DER OCTET STRING
 * (raw little-endian key, or a masked key: value and one or more masks, each of the key size),
 * or the same without DER (the raw key of the key size, or a masked key); a DER form counts only
 * when its TLV spans the input exactly, and keeps precedence over the raw reading. A masked key
 * is the product of its parts modulo q. Derives the public key and the key identifier. Returns
 * 1, or 0 after a line with the private field zeroed.
 */
int create_private_key(const X509_ALGOR *palg, const uint8_t *buf, size_t len, EVP_PKEY *pkey);

/*
 * decode_gost2012_private reads a PKCS#8 GOST key into pkey: its algorithm parameters
 * (decode_gost2012_algor_params) and then its private key bytes (create_private_key). Returns 1,
 * or 0 (after a line where those give one).
 */
int decode_gost2012_private(EVP_PKEY *pkey, const PKCS8_PRIV_KEY_INFO *p8);

/*
 * load_256_masked_key and load_512_masked_key unmask a CryptoPro masked key: masked holds the
 * masked value then the mask (each 32 or 64 bytes, little-endian); the private key written to
 * out is their product modulo the subgroup order q of the curve named by the DER identifier.
 * Return 1, or 0 after a line.
 */
int load_256_masked_key(const uint8_t *masked, uint8_t *out, const uint8_t *curve_der, size_t curve_der_len);
int load_512_masked_key(const uint8_t *masked, uint8_t *out, const uint8_t *curve_der, size_t curve_der_len);

#ifdef __cplusplus
}
#endif

#endif /* KVT_AMETH_H */
