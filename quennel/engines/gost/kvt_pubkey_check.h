/*
 * Checks of a GOST R 34.10-2001/2012 public key as it is decoded from a SubjectPublicKeyInfo
 * (RFC 4491 2.3.2, RFC 9215 3): the BIT STRING holds whole octets, both coordinates lie below
 * the field modulus p, and the point lies on the curve and is not the neutral point. A key that
 * fails is refused at decoding rather than later in verification or key agreement. Also the check
 * that a recipient of an envelope names a GOST public-key algorithm as its key-encryption algorithm.
 */
#ifndef KVT_PUBKEY_CHECK_H
#define KVT_PUBKEY_CHECK_H

#include <openssl/x509.h>

#include "kvt_gost3410_2012_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_spki_unused_bits returns the unused-bits count of the subjectPublicKey BIT STRING of pub
 * (0 to 7), or -1 when pub cannot be encoded.
 */
int kvt_spki_unused_bits(const X509_PUBKEY *pub);

/*
 * kvt_check_public_key_point checks the public key of key (its parameter set and public key
 * set): 1 when the point is valid; 0 after a line on standard error that names the fault
 * ("coordinate not below p", "not on the curve", "neutral point", unknown curve), prefixed by fn.
 */
int kvt_check_public_key_point(const kvt_gost2012_key *key, const char *fn);

/*
 * kvt_key_encryption_alg_ok returns 1 when alg (the keyEncryptionAlgorithm of a PKCS#7 or CMS
 * recipient) names a GOST R 34.10-2001/2012 public-key algorithm (RFC 4490 5.2, RFC 9215 5);
 * 0 after a line prefixed by fn otherwise.
 */
int kvt_key_encryption_alg_ok(const X509_ALGOR *alg, const char *fn);

#ifdef __cplusplus
}
#endif

#endif /* KVT_PUBKEY_CHECK_H */
