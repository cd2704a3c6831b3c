/*
 * Toolkit utilities shared by the modules of the SSF signing toolkit (ssf_utils.cpp), grouped by
 * topic: SAP strings and signer/recipient ids, ASN.1 times and the GOST R 34.10-2001 cut-off date,
 * Base64, text recoding, certificate name texts, the digests by key type and byte order.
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

#include "ssf_result.h"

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
 *   0                            success;
 *   SSF_API_INSUFFICIENT_MEMORY  the output could not be allocated or would not fit a 32-bit length;
 *   SSF_API_DECODE_FAILED        decoding only: malformed input (a character outside the Base64
 *                                alphabet, misplaced or excess padding, a cut-off group) or input
 *                                that decodes to nothing;
 *   SSF_RESULT_FAILED            bad arguments (NULL out or out_len, NULL in with a positive
 *                                length, a negative length) or a coding context that cannot be
 *                                created.
 * On failure *out and *out_len are left as they are.
 * Encoding writes lines of 64 characters, each ended by "\n" (the last one too), or with
 * no_newline non-zero one line without "\n"; encoding 0 bytes gives an empty text. Decoding takes
 * Base64 with or without line breaks (no_newline makes no difference there).
 */
SsfResult base64_enc_dec(const unsigned char *in, int32_t in_len, int encode, unsigned char **out,
                         int32_t *out_len, int no_newline);

/*
 * base64_encode and base64_decode are base64_enc_dec with encode 1 or 0 (note the order: output
 * first); a failure adds the ERROR record "base64_encode() : base64_enc_dec( 1 ) failed" or
 * "base64_decode() : base64_enc_dec( 0 ) failed". Same return values.
 */
SsfResult base64_encode(unsigned char **out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                        int no_newline);
SsfResult base64_decode(unsigned char **out, int32_t *out_len, const unsigned char *in, int32_t in_len,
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

/* ---- Digests --------------------------------------------------------------------------------- */

/*
 * The digests signatures use, by the signer's key type: GOST R 34.11-94 for GOST R 34.10-2001,
 * GOST R 34.11-2012 256 and 512 for the GOST R 34.10-2012 keys, SHA-1 for any other key. With
 * common:use_csp_crypto on they are the digest records of the engine "mscryptoapi" (computed by a
 * provider), otherwise the engine "gost"'s and the library's; both give the same values.
 */
const EVP_MD *get_md_gost94(void);
const EVP_MD *get_md_gost2012_256(void);
const EVP_MD *get_md_gost2012_512(void);
const EVP_MD *get_md_sha1(void);
/* ssf_md_for_key returns the digest of the table above for key's type; NULL for a NULL key. */
const EVP_MD *ssf_md_for_key(EVP_PKEY *key);

/* ---- Byte order ------------------------------------------------------------------------------ */

/*
 * reverse_copy_bytes writes the length bytes of src to dst in reverse order (the last byte first)
 * and returns length; 0 (nothing written) for a length of 0 or less. dst may equal src (reversal
 * in place); other overlaps are not allowed. CryptoAPI gives signature values least significant
 * byte first.
 */
int reverse_copy_bytes(unsigned char *dst, const unsigned char *src, int length);

#ifdef __cplusplus
}

#include <string>

/*
 * local_asctime returns asctime's text of the local time of t (seconds since the epoch), with its
 * closing line break, as the toolkit's result profiles and logs show times; "" when the time
 * cannot be shown.
 */
std::string local_asctime(int64_t t);

/* ssf_time_or_now: the time as seconds since the epoch (generalizedtime_to_time_t), the current
 * time for NULL. */
int64_t ssf_time_or_now(const ASN1_GENERALIZEDTIME *when);
#endif

#endif /* SSF_UTILS_H */
