/*
 * PKCS#12 integrity (RFC 7292, 5.1 and appendix B) with the GOST schemes: the MAC key derived
 * from the password taken as UTF-8 (appendix B.1 over the BMPString of the password), and, for
 * the GOST R 34.11 digests, the TC26 scheme (PBKDF2 of RFC 8018 with HMAC of the MAC digest,
 * the MAC key being bytes 64 to 95 of a 96-byte derived block). The check accepts a file made by
 * either scheme; the MAC setter writes either.
 *
 * The crypto library's own PKCS12_verify_mac and PKCS12_parse cannot be changed, so every part of
 * the system that reads PKCS#12 goes through these functions and kvt_PKCS12_parse
 * (kvt_p12_kiss.h). Errors go to the library's error queue with the library's PKCS12 reasons,
 * raised under the function names of kvt_err.h; a wrong password is a plain 0 with no error.
 * Derived keys live on the stack for the call only and are wiped.
 *
 * A password length of -1 means strlen(pass); a null password is an empty one.
 */
#ifndef KVT_P12_MUTL_H
#define KVT_P12_MUTL_H

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MAC schemes of kvt_PKCS12_set_mac. */
enum kvt_pkcs12_mac_scheme {
    KVT_PKCS12_MAC_RFC7292 = 0, /* RFC 7292 B.2 key derivation from the UTF-8 password */
    KVT_PKCS12_MAC_TC26 = 1     /* PBKDF2 96 bytes, key = bytes 64..95 (GOST R 34.11 digests) */
};

/*
 * kvt_PKCS12_key_gen_utf8 writes n bytes of RFC 7292 B.2 key material for the given ID (1 key, 2
 * IV, 3 MAC) into out: the password, converted from UTF-8 to a big-endian BMPString with two zero
 * bytes at the end, is hashed with md over salt and iter iterations. The converted copy is wiped
 * and freed. Returns 1, or 0 (a failed conversion raises the malloc-failure reason under
 * "PKCS12_key_gen_utf8").
 */
int kvt_PKCS12_key_gen_utf8(const char *pass, int passlen, const unsigned char *salt, int saltlen, int id,
                            int iter, int n, unsigned char *out, const EVP_MD *md);

/*
 * kvt_PKCS12_gen_mac computes the RFC 7292 MAC of p12's authenticated safe (HMAC with the MAC
 * digest, keyed by kvt_PKCS12_key_gen_utf8 with ID 3, the MAC data's salt and iteration count,
 * one iteration when absent) into mac (room for EVP_MAX_MD_SIZE bytes) and its length into
 * *maclen. kvt_PKCS12_gen_mac_tc26_v1 computes the TC26 MAC the same way with the key taken
 * from the PBKDF2 block (the password bytes as they are). Both return 1, or 0 with an error:
 * "content type not data" when the authenticated safe is not data, "unknown digest algorithm",
 * "key gen error".
 */
int kvt_PKCS12_gen_mac(PKCS12 *p12, const char *pass, int passlen, unsigned char *mac, unsigned int *maclen);
int kvt_PKCS12_gen_mac_tc26_v1(PKCS12 *p12, const char *pass, int passlen, unsigned char *mac,
                               unsigned int *maclen);

/*
 * kvt_PKCS12_verify_mac returns 1 when p12's MAC matches the password: first by RFC 7292, then,
 * for the digests GOST R 34.11-94 and GOST R 34.11-2012 (256 and 512), by the TC26 scheme.
 * Returns 0 otherwise: a mismatch raises nothing; no MAC data raises "mac absent" and a failed
 * computation "mac generation error" (under "PKCS12_verify_mac").
 */
int kvt_PKCS12_verify_mac(PKCS12 *p12, const char *pass, int passlen);

/*
 * kvt_PKCS12_set_mac gives p12 new MAC data: digest md, iter iterations, salt (saltlen bytes;
 * a null salt draws saltlen random bytes, 8 for saltlen 0) and the MAC of the chosen scheme.
 * Returns 1, or 0 with the library's error queue set.
 */
int kvt_PKCS12_set_mac(PKCS12 *p12, const char *pass, int passlen, const unsigned char *salt, int saltlen,
                       int iter, const EVP_MD *md, enum kvt_pkcs12_mac_scheme scheme);

#ifdef __cplusplus
}
#endif

#endif /* KVT_P12_MUTL_H */
