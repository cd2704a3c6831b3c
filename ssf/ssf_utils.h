/*
 * Toolkit utilities shared by the modules of the SSF signing toolkit, grouped by topic: SAP strings
 * and signer/recipient ids, ASN.1 times and the GOST R 34.10-2001 cut-off date, Base64, text
 * recoding, certificate name texts and byte order.
 *
 * SAP strings are a pointer and a separate signed 32-bit length, never NUL-terminated. Texts and
 * buffers these functions return come from the crypto library's allocator (OPENSSL_malloc): the
 * caller frees them with OPENSSL_free. Failures are written to the trace log (trace_log.h) as the
 * functions describe; none of them stops the process.
 */
#ifndef SSF_UTILS_H
#define SSF_UTILS_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- SAP strings and signer/recipient ids ---------------------------------------------------- */

/*
 * get_sz_string_from_sap_string returns a NUL-terminated copy of the length bytes at str (length 0
 * gives an empty text), or NULL: for a NULL str (ERROR record "get_sz_string_from_sap_string() 1 :
 * Error: str = 0"), a negative length (refused before anything is allocated) or an allocation
 * failure (ERROR record and the library's error queue).
 */
char *get_sz_string_from_sap_string(const char *str, int32_t length);

/*
 * is_str_hex returns 1 when each of the length characters of text is a blank, a digit or a letter
 * a-f or A-F (also for length 0); else 0 with the plain log line "is_str_hex() 0: bad symbol '<c>'
 * found in '<text>'" naming the first other character. A NULL text or a negative length gives 0.
 */
int is_str_hex(const char *text, int32_t length);

/*
 * check_sig_rcp_id returns 1 when the id may name a signer or recipient: an id of hex digits and
 * blanks (plain line "check_sig_rcp_id() : SHA1 ID is good"), an empty id (length 0), or an id
 * whose every byte, read unsigned, is above 31 (subject names in UTF-8 or a code page). Otherwise
 * -1 with an ERROR record: a negative length, a NULL id, or an id holding a control character
 * ("check_sig_rcp_id() 1: bad symbol '<c>' found in '<id>'"). Ids that are not hex also leave the
 * line of is_str_hex in the log.
 *
 * In every logged id and symbol, control characters appear as \xNN and an id longer than 256
 * bytes is cut with "...".
 */
int check_sig_rcp_id(const char *id, int32_t length);

/* ---- Times ----------------------------------------------------------------------------------- */

/*
 * get_utc_offset returns the offset of local time from UTC at the current moment in seconds,
 * daylight saving included (east of Greenwich positive: 10800 in Moscow).
 */
int64_t get_utc_offset(void);

/*
 * utctime_to_time_t, generalizedtime_to_time_t and asn1_time_to_time_t return the time as seconds
 * since 1970-01-01 00:00:00 UTC (negative before). The text must be a UTCTime (YYMMDDhhmm[ss], years
 * below 50 are 20YY, others 19YY) or a GeneralizedTime (YYYYMMDDhhmm[ss[.fraction]]) of the type
 * the function names, ending in "Z" or a zone offset "+hhmm" / "-hhmm", which is taken into account;
 * a fraction of a second is dropped. Anything else (NULL, another type, a missing or other zone,
 * trailing characters, fields out of range) gives 0 and an ERROR record.
 * asn1_time_to_time_t takes either type.
 */
int64_t utctime_to_time_t(const ASN1_UTCTIME *t);
int64_t generalizedtime_to_time_t(const ASN1_GENERALIZEDTIME *t);
int64_t asn1_time_to_time_t(const ASN1_TIME *t);

/*
 * gost2001_cutoff_time returns the moment after which GOST R 34.10-2001 keys no longer sign:
 * 2020-01-01 00:00:00 local time. is_gost2001_cutoff_passed returns 1 when the current time is at
 * or after it, else 0; is_gost2001_cutoff_passed_at does the same for the time t (seconds since
 * the epoch), such as a signing or production time.
 */
int64_t gost2001_cutoff_time(void);
int is_gost2001_cutoff_passed(void);
int is_gost2001_cutoff_passed_at(int64_t t);

/* ---- Base64 ---------------------------------------------------------------------------------- */

/*
 * base64_enc_dec encodes (encode non-zero) or decodes in_len bytes at in into a new buffer stored
 * in *out with its length in *out_len (the buffer holds one more byte, a NUL, not counted). It
 * returns:
 *   0   success;
 *   4   the output could not be allocated or would not fit a 32-bit length;
 *   12  decoding only: malformed input (a character outside the Base64 alphabet, misplaced or
 *       excess padding, a cut-off group) or input that decodes to nothing;
 *   -1  bad arguments (NULL out or out_len, NULL in with a positive length, a negative length)
 *       or a coding context that cannot be created.
 * On failure *out and *out_len are left as they are.
 * Encoding writes lines of 64 characters, each ended by "\n" (the last one too), or with
 * no_newline non-zero one line without "\n"; encoding 0 bytes gives an empty text. Decoding takes
 * Base64 with or without line breaks (no_newline makes no difference there).
 */
int base64_enc_dec(const unsigned char *in, int32_t in_len, int encode, unsigned char **out, int32_t *out_len,
                   int no_newline);

/*
 * base64_encode and base64_decode are base64_enc_dec with encode 1 or 0 (note the order: output
 * first); a failure adds the ERROR record "base64_encode() : base64_enc_dec( 1 ) failed" or
 * "base64_decode() : base64_enc_dec( 0 ) failed". Same return values.
 */
int base64_encode(unsigned char **out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                  int no_newline);
int base64_decode(unsigned char **out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                  int no_newline);

/* ---- Text recoding --------------------------------------------------------------------------- */

/*
 * recode_string converts length bytes at in from the encoding from_enc to to_enc (iconv names such
 * as "UTF-8", "CP1251") and returns the number of output bytes, or:
 *   -1  in NULL or length not positive, or NULL encoding names;
 *   -2  memory for the conversion could not be allocated (or the result would exceed INT_MAX);
 *   -3  out is given and out_size is smaller than the result (nothing is written);
 *   -4  the conversion cannot be opened ("iconv_open ERROR: " and the system's error text on
 *       standard error);
 *   -5  the input is not valid in from_enc or cannot be represented in to_enc ("iconv ERROR: ...");
 *   -6  closing the conversion failed ("iconv_close ERROR: ...").
 * With out NULL only the length is returned. The output is not NUL-terminated. The result may be
 * of any length.
 */
int recode_string(const char *from_enc, const char *to_enc, const char *in, int32_t length, char *out,
                  size_t out_size);

/* ---- Certificate names ----------------------------------------------------------------------- */

/*
 * zelq_x509_get_name_from_X509 returns the certificate's subject name as a new NUL-terminated
 * text in server_encoding (the toolkit passes common:server_encoding; NULL means "UTF-8"): the
 * attributes in reverse order, separated by ", ", multi-valued parts joined by " + ", short
 * attribute names, values as UTF-8 text (BMPString and UniversalString converted) without
 * escaping. NULL for a NULL certificate ("zelq_x509_get_name_from_X509() 1 : x509 is NULL"), a
 * name that cannot be printed, or a name whose text holds a NUL character (refused rather than
 * cut), each with an ERROR record. When recoding fails, the UTF-8 text is returned and the ERROR
 * record "zelq_x509_get_name_from_X509() : failed to recode '<text>' from 'UTF-8' to '<enc>'"
 * written.
 */
char *zelq_x509_get_name_from_X509(X509 *x509, const char *server_encoding);

/* ---- Byte order ------------------------------------------------------------------------------ */

/*
 * reverse_copy_bytes writes the length bytes of src to dst in reverse order (the last byte first)
 * and returns length; 0 (nothing written) for a length of 0 or less. dst may equal src (reversal
 * in place); other overlaps are not allowed. CryptoAPI gives signature values least significant
 * byte first.
 */
int reverse_copy_bytes(unsigned char *dst, const unsigned char *src, int length);

/* ---- Security profiles, certificates, keys and passwords ------------------------------------ */

/*
 * A signer or recipient record names its certificate and key by its SecurityProfile
 * (strSigRcpProfile), read from its start:
 *   - with common:use_profile_timestamp on, 14 digits YYYYMMDDHHMMSS (a UTC time) first;
 *   - "pkcs12=<file>": a PKCS#12 file opened with the record's password;
 *   - "certfile=<file>[,keyfile=<file>]": a PEM certificate and a PEM private key (without
 *     ",keyfile=" the one file holds both), the key decrypted with the password;
 *   - "token=<absolute path of a PKCS#11 module>": the certificate and key on a token;
 *   - anything else: the name of a system certificate store.
 * The password is the record's strSigRcpPassword, else common:default_password; with
 * common:use_profile_password_encryption on either one is the encrypted form DecryptPassword reads.
 *
 * uResult codes the loaders set: 22 id or key usage period, 23 profile or module not found, 24
 * profile not usable, 25 password wrong or missing, 26 certificate not found.
 */

/*
 * ssf_load_cert_and_key finds the certificate and private key that rec's profile names and
 * returns 0 with *cert and *key set (the caller frees the key with ssf_pkey_free), or 5 (signer,
 * is_signer 1) / 9 (recipient) with rec->uResult set and both outputs NULL. A signer's certificate
 * must be inside its PrivateKeyUsagePeriod. password_out, when given, receives a copy of the token
 * PIN used (OPENSSL_free after OPENSSL_cleanse); chain_out, when given, the certificate chain of a
 * store profile (else it stays NULL).
 */
int ssf_load_cert_and_key(SigRcpSsfInfo *rec, X509 **cert, EVP_PKEY **key, int is_signer, char **password_out,
                          STACK_OF(X509) * *chain_out);

/* The loaders behind ssf_load_cert_and_key, with the profile text after its prefix. */
int ssf_load_cert_and_key_file(const char *file, const char *password, const char *id, SigRcpSsfInfo *rec,
                               int is_signer, X509 **cert, EVP_PKEY **key);
int ssf_load_cert_and_key_p12(const char *file, const char *password, const char *id, SigRcpSsfInfo *rec,
                              int is_signer, X509 **cert, EVP_PKEY **key);
int ssf_load_cert_and_key_token(const char *module, const char *password, const char *id, SigRcpSsfInfo *rec,
                                int is_signer, X509 **cert, EVP_PKEY **key, char **password_out);

/*
 * check_cert_and_key returns 0 when id names cert (its SHA1 ID, or exactly its subject text) and
 * key is cert's private key; 22 when the id does not name the certificate, 24 when the key does
 * not belong to it.
 */
int check_cert_and_key(const char *id, X509 *cert, EVP_PKEY *key);

/*
 * load_cert reads one certificate from file (NULL: standard input) in format 1 (DER) or 3 (PEM);
 * NULL with an ERROR record naming description on failure.
 */
X509 *load_cert(const char *file, int format, const char *description);

/*
 * ssf_pem_password_cb (the library names its callback type pem_password_cb) is the PEM password callback over
 * the NUL-terminated password userdata points to: it copies the password into buf and returns its length, 0
 * without a password, and -1 (nothing copied) when the password does not fit the size bytes of buf.
 */
int ssf_pem_password_cb(char *buf, int size, int rwflag, void *userdata);

/*
 * calc_sha1id returns the certificate's SHA1 ID: the SHA-1 of its DER as 20 lower-case hex pairs
 * separated by single blanks (59 characters), a new text (OPENSSL_free), or NULL.
 * compare_sha1id_and_rcpid returns 0 when id is the certificate's SHA1 ID in that form or as 40
 * hex digits without blanks (lower case only), else 1.
 */
char *calc_sha1id(X509 *cert);
/* calc_sha1id_der is calc_sha1id of the certificate whose DER encoding der is. */
char *calc_sha1id_der(const unsigned char *der, size_t der_len);
int compare_sha1id_and_rcpid(X509 *cert, const char *id);

/*
 * compare_sha1id_and_rcpid_der is compare_sha1id_and_rcpid on a certificate's DER encoding (as a
 * CryptoAPI certificate context holds it); -1 with an ERROR record when it does not decode.
 */
int compare_sha1id_and_rcpid_der(const unsigned char *der, size_t der_len, const char *id);

/*
 * DecryptPassword reads an encrypted profile password: Base64 on one line of an 8-byte IV, the
 * password encrypted with GOST 28147-89 CFB ("gost89", parameter set id-tc26-gost-28147-param-Z)
 * and a 4-byte GOST 28147-89 MAC ("gost-mac", same parameter set) of the IV and the password up
 * to its first NUL, both under common:password_encryption_key. Returns the password as a new
 * NUL-terminated text (the caller wipes and frees it), or NULL: not Base64, fewer than 12 bytes,
 * more than 1023 characters, a MAC that does not match, or a malformed key setting. The log
 * never holds the text or the password.
 */
char *DecryptPassword(const char *text);

/*
 * The password cache (process memory only): one entry per record id, at most 200 entries (a new
 * id evicts the oldest), ids and passwords of 2048 bytes or more are not kept. Removed entries
 * are wiped; so is the whole cache at ClearUsers and at exit. Callers hold the API mutex.
 * AddUser returns 0 when the password was stored (or replaced the id's older one), -1 for a NULL
 * record or password, an id or password too long, or a copy failure. GetUserPassword returns the
 * id's password (valid until the cache next changes) or NULL.
 */
void ClearUsers(void);
int AddUser(SigRcpSsfInfo *rec, const char *password);
const char *GetUserPassword(SigRcpSsfInfo *rec);

/*
 * ask_key_password asks the user (prompts interface) for a key password of min_len to max_len
 * characters (-1: that bound unchecked; the length line appears only with both bounds given),
 * extra shown under the question when not NULL. Returns the answer in a buffer of the process
 * (valid until the next call; wiped by the next call), or NULL when cancelled, empty or no
 * handler is installed. ask_proxy_login_pwd asks for the proxy login and password and returns
 * "login:password" the same way.
 */
char *ask_key_password(const char *extra, int min_len, int max_len);
char *ask_proxy_login_pwd(void);

/* ---- Key objects ----------------------------------------------------------------------------- */

/*
 * ssf_decrypt_session_key decrypts the enc_len bytes of an encrypted content-encryption key with
 * key into out (room for 32 bytes) and returns 32, or -1.
 * SSF_EVP_PKEY_decrypt does it through the crypto library (the GOST key transport of the engine,
 * or RSA PKCS#1 v1.5): the decrypted key must be 32 bytes.
 */
int ssf_decrypt_session_key(int enc_len, EVP_PKEY *key, unsigned char *out, const unsigned char *enc);
int SSF_EVP_PKEY_decrypt(EVP_PKEY *key, int enc_len, unsigned char *out, const unsigned char *enc);

/* ssf_pkey_free frees a key a loader returned and returns 1; 0 for NULL. */
int ssf_pkey_free(EVP_PKEY *key);

/*
 * get_ckr_name returns the CKR_ name (PKCS#11 v2.20) of a return value, "CKR_VENDOR_DEFINED" for
 * 0x80000000, "unknown PKCS11 error" for anything else.
 */
const char *get_ckr_name(unsigned long rv);

/* ---- Signing ----------------------------------------------------------------------------------- */

/*
 * The digests signatures use, by the signer's key type: GOST R 34.11-94 for GOST R 34.10-2001,
 * GOST R 34.11-2012 256 and 512 for the GOST R 34.10-2012 keys, SHA-1 for any other key.
 */
const EVP_MD *get_md_gost94(void);
const EVP_MD *get_md_gost2012_256(void);
const EVP_MD *get_md_gost2012_512(void);
const EVP_MD *get_md_sha1(void);
/* ssf_md_for_key returns the digest of the table above for key's type. */
const EVP_MD *ssf_md_for_key(EVP_PKEY *key);

/*
 * SSF_PKCS7_add_signature adds a SignerInfo for cert and key with digest md to p7 (SignedData)
 * and returns it, or NULL. Types 3 (CADES_BES) and 4 add signingCertificateV2; with
 * common:use_profile_timestamp on, profile's 14-digit prefix becomes the signingTime attribute.
 */
PKCS7_SIGNER_INFO *SSF_PKCS7_add_signature(EVP_PKEY *key, X509 *cert, PKCS7 *p7, const EVP_MD *md,
                                           const char *profile, int sign_type);

/* The workers of SsfSign and SsfAddSign (ssf_workers.h). */
int32_t ssf_sign_data(SsfOctetString *out, const SsfOctetString *in, unsigned char inc_certs,
                      unsigned char detached, SigRcpSsfInfoList signers, int sign_type);
int32_t add_sign_data(SsfOctetString *out, const SsfOctetString *signed_data, const SsfOctetString *in,
                      unsigned char inc_certs, SigRcpSsfInfo *signer, int sign_type);

/*
 * LoadCertificatesFromPAB makes a new certificate store (*store; the caller frees it) of the
 * certificates in $HOME/.Velumark/PAB/ca.pem and returns 1, or -1 with *store NULL.
 */
int LoadCertificatesFromPAB(X509_STORE **store);

#ifdef __cplusplus
}
#endif

#endif /* SSF_UTILS_H */
