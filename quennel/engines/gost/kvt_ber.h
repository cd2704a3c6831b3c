/*
 * BER coder of GostR3410-KeyTransport (RFC 4490 4.2, RFC 4357 10.3): the encoder writes definite
 * lengths in the shortest form (one byte up to 127, 81 xx, 82 xx xx, 83 xx xx xx); the decoder
 * reads the short form and the 81, 82 and 83 long forms and requires every element to lie within
 * its input and its enclosing element.
 *
 *   GostR3410-KeyTransport ::= SEQUENCE {
 *     sessionEncryptedKey Gost28147-89-EncryptedKey ::= SEQUENCE {
 *       encryptedKey OCTET STRING (32), macKey OCTET STRING (4) },
 *     transportParameters [0] IMPLICIT GostR3410-TransportParameters ::= SEQUENCE {
 *       encryptionParamSet OBJECT IDENTIFIER,
 *       ephemeralPublicKey [0] IMPLICIT SubjectPublicKeyInfo OPTIONAL,
 *       ukm OCTET STRING } }
 *
 * The ephemeral key's AlgorithmIdentifier carries SEQUENCE { publicKeyParamSet, digestParamSet }
 * and its BIT STRING an OCTET STRING of the public key (x then y, little-endian).
 *
 * Encoders take (size_only, out, out_len, ...): with size_only set they only store the length of
 * the encoding in *out_len; otherwise they store in *out a fresh buffer (OPENSSL_malloc, the
 * caller frees it with OPENSSL_free) and its length. They return 1, or 0 after a line on
 * standard error. Decoders take the input and its length and return 1, or 0 after a line; the
 * results point into the input.
 */
#ifndef KVT_BER_H
#define KVT_BER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest length the coder writes or reads (83 xx xx xx). */
#define KVT_BER_MAX_LENGTH 16777215u

/*
 * len_of_len returns how many bytes the length field of a content of `length` bytes takes (1 to
 * 4), or 0 after "<file>:<line> len_of_len Too large data length: %u" above KVT_BER_MAX_LENGTH.
 */
size_t len_of_len(size_t length);

int ber_encode_OCTET_STRING(int size_only, uint8_t **out, size_t *out_len, const uint8_t *content,
                            size_t content_len);
/* The content is preceded by the unused-bits byte. */
int ber_encode_BIT_STRING(int size_only, uint8_t **out, size_t *out_len, const uint8_t *content,
                          size_t content_len, uint8_t unused_bits);
int ber_encode_SEQUENCE(int size_only, uint8_t **out, size_t *out_len, const uint8_t *content,
                        size_t content_len);
/* Tag A0 ([0] constructed) only. */
int ber_encode_CONTEXT_SPECIFIC(int size_only, uint8_t **out, size_t *out_len, const uint8_t *content,
                                size_t content_len);

/*
 * Element decoders: the element at the start of in (in_len bytes) must have the element's tag
 * (04, 03, 30 or A0) and lie within in; they set the content and its length and the length of the
 * whole element (tag, length field and content). The BIT STRING's content starts after its
 * unused-bits byte, which must be 0.
 */
int ber_decode_OCTET_STRING(const uint8_t *in, size_t in_len, const uint8_t **content, size_t *content_len,
                            size_t *tlv_len);
int ber_decode_BIT_STRING(const uint8_t *in, size_t in_len, const uint8_t **content, size_t *content_len,
                          size_t *tlv_len);
int ber_decode_SEQUENCE(const uint8_t *in, size_t in_len, const uint8_t **content, size_t *content_len,
                        size_t *tlv_len);
int ber_decode_CONTEXT_SPECIFIC(const uint8_t *in, size_t in_len, const uint8_t **content,
                                size_t *content_len, size_t *tlv_len);

/* The parts of a GostR3410-KeyTransport. Object identifiers are whole TLVs (06, length, bytes). */
typedef struct KVT_KEY_TRANSPORT_PARTS {
    const uint8_t *encrypted_key;
    size_t encrypted_key_len;
    const uint8_t *mac;
    size_t mac_len;
    const uint8_t *cipher_param_oid; /* encryptionParamSet */
    size_t cipher_param_oid_len;
    /* The ephemeral key; eph_public_key is null when the structure has none. */
    const uint8_t *eph_algorithm_oid;
    size_t eph_algorithm_oid_len;
    const uint8_t *eph_key_param_oid;
    size_t eph_key_param_oid_len;
    const uint8_t *eph_digest_param_oid; /* may be null (RFC 9215 leaves it out) */
    size_t eph_digest_param_oid_len;
    const uint8_t *eph_public_key;
    size_t eph_public_key_len;
    const uint8_t *ukm;
    size_t ukm_len;
} KVT_KEY_TRANSPORT_PARTS;

/* The encoders of the structure and of its parts (the ephemeral key only when it is given). */
int ber_encode_Gost28147_89_EncryptedKey(int size_only, uint8_t **out, size_t *out_len,
                                         const KVT_KEY_TRANSPORT_PARTS *parts);
int ber_encode_ephemeral_public_key(int size_only, uint8_t **out, size_t *out_len,
                                    const KVT_KEY_TRANSPORT_PARTS *parts);
int ber_encode_GostR3410_TransportParameters(int size_only, uint8_t **out, size_t *out_len,
                                             const KVT_KEY_TRANSPORT_PARTS *parts);
int ber_encode_GostR3410_KeyTransport(int size_only, uint8_t **out, size_t *out_len,
                                      const KVT_KEY_TRANSPORT_PARTS *parts);

/*
 * ber_decode_GostR3410_KeyTransport fills parts (pointers into in) from the structure at in.
 * Returns 1, or 0 after a line for a null or empty input or any element out of place or bounds.
 */
int ber_decode_GostR3410_KeyTransport(const uint8_t *in, size_t in_len, KVT_KEY_TRANSPORT_PARTS *parts);

#ifdef __cplusplus
}
#endif

#endif /* KVT_BER_H */
