/*
 * Certificate extensions of Russian qualified certificates, subjectSignTool (1.2.643.100.111) and
 * issuerSignTool (1.2.643.100.112), and the SMIMECapabilities extension (RFC 8551, 2.5.2):
 * their values, their conversions from and to text and name/value lists, and the extension
 * method of SMIMECapabilities.
 *
 * The crypto library (OpenSSL 3.0) has built-in methods for the two sign-tool extensions, which
 * it prints and which cannot be replaced. The conversions of the system are therefore plain
 * functions here: they decode and build the values the way the system's certificates carry them
 * (subjectSignTool a UTF8String; issuerSignTool a SEQUENCE OF UTF8String holding four strings).
 * SMIMECapabilities is unknown to the library as a certificate extension; kvt_v3_ext_register
 * adds the method below for it.
 */
#ifndef KVT_V3_SIGNT_H
#define KVT_V3_SIGNT_H

#include <openssl/asn1t.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* issuerSignTool: SEQUENCE OF UTF8String (signTool, cATool, signToolCert, cAToolCert). */
typedef STACK_OF(ASN1_UTF8STRING) SIGN_TOOL_DESCR;

DECLARE_ASN1_FUNCTIONS(SIGN_TOOL_DESCR)

/* Positions of the four issuerSignTool strings and the names they go by in name/value lists. */
enum {
    KVT_SIGN_TOOL_POS_SIGN_TOOL = 0,      /* "signTool" */
    KVT_SIGN_TOOL_POS_CA_TOOL = 1,        /* "cATool" */
    KVT_SIGN_TOOL_POS_SIGN_TOOL_CERT = 2, /* "signToolCert" */
    KVT_SIGN_TOOL_POS_CA_TOOL_CERT = 3,   /* "cAToolCert" */
    KVT_SIGN_TOOL_COUNT = 4
};

/*
 * kvt_i2s_SUBJECT_SIGN_TOOL returns a NUL-terminated copy of the bytes of a subjectSignTool value
 * (caller frees with OPENSSL_free), or null when the value is null or empty or memory runs out.
 * method is not used and may be null.
 */
char *kvt_i2s_SUBJECT_SIGN_TOOL(const X509V3_EXT_METHOD *method, ASN1_UTF8STRING *value);

/*
 * kvt_s2i_SUBJECT_SIGN_TOOL returns a new UTF8String holding the whole text (caller frees), or
 * null for a null text or when memory runs out. method and ctx are not used and may be null.
 */
ASN1_UTF8STRING *kvt_s2i_SUBJECT_SIGN_TOOL(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx,
                                           const char *text);

/*
 * kvt_i2v_SIGN_TOOL_DESCR appends to list (a new list when list is null) one entry per string of
 * value, with the string as the entry's name and no value (an empty string gives an empty name)
 * and returns the list; an empty value gives an empty list. The list prints with the library's
 * X509V3_EXT_val_prn. Returns null when memory runs out; a list the caller passed in then stays
 * the caller's, a new one is freed. method may be null.
 */
STACK_OF(CONF_VALUE) * kvt_i2v_SIGN_TOOL_DESCR(const X509V3_EXT_METHOD *method, SIGN_TOOL_DESCR *value,
                                               STACK_OF(CONF_VALUE) * list);

/*
 * kvt_v2i_SIGN_TOOL_DESCR builds an issuerSignTool value from name/value pairs: each name picks
 * the position of its value ("signTool" 0, "cATool" 1, "signToolCert" 2, "cAToolCert" 3) and the
 * value is inserted at that index of the list built so far, or appended when the list is
 * shorter. Exactly four strings must result. Returns the new value (caller frees with
 * SIGN_TOOL_DESCR_free), or null with an error on the queue, under the function name
 * KVT_F_V2I_SIGN_TOOL_DESCR:
 *   another name: X509V3_R_INVALID_NAME, with "section:", ",name:", ",value:" as error data;
 *   an empty or absent value: KVT_R_EMPTY_VALUE of kvt_err_lib(), with the same data;
 *   other than four strings: KVT_R_INVALID_STRINGS_NUMBER of kvt_err_lib();
 *   no memory: ERR_R_MALLOC_FAILURE.
 * method and ctx are not used and may be null.
 */
SIGN_TOOL_DESCR *kvt_v2i_SIGN_TOOL_DESCR(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx,
                                         STACK_OF(CONF_VALUE) * values);

/*
 * kvt_i2v_SMIMECAP appends to list (a new list when list is null) one value line
 * "<name> (<dotted OID>)" per capability of caps, with the algorithm's long name (its short name
 * when it has no long name, its dotted OID when it has no name); parameters are not shown.
 * Returns the list, or null when memory runs out (ERR_R_MALLOC_FAILURE under KVT_F_I2V_SMIMECAP;
 * a new list is freed).
 */
STACK_OF(CONF_VALUE) *
    kvt_i2v_SMIMECAP(const X509V3_EXT_METHOD *method, void *caps, STACK_OF(CONF_VALUE) * list);

/*
 * kvt_v2i_SMIMECAP builds a SEQUENCE OF AlgorithmIdentifier (X509_ALGORS) from name/value pairs:
 * each name (short name, long name or dotted OID) becomes a capability without parameters.
 * Returns the new value (caller frees with sk_X509_ALGOR_pop_free(.., X509_ALGOR_free)), or null
 * with KVT_R_UNKNOWN_OBJECT of kvt_err_lib() (a name that names no object, with the pair as error
 * data) or ERR_R_MALLOC_FAILURE under KVT_F_V2I_SMIMECAP.
 */
void *kvt_v2i_SMIMECAP(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, STACK_OF(CONF_VALUE) * values);

/*
 * kvt_sign_tool_ext_create returns a new certificate extension (caller frees) of type nid,
 * NID_subjectSignTool with an ASN1_UTF8STRING value or NID_issuerSignTool with a SIGN_TOOL_DESCR
 * value, marked critical when crit is non-zero. Another nid, a null value or a failure: null.
 */
X509_EXTENSION *kvt_sign_tool_ext_create(int nid, int crit, const void *value);

/*
 * kvt_sign_tool_ext_d2i decodes the value of a sign-tool extension as the system reads it: a new
 * ASN1_UTF8STRING for subjectSignTool, a new SIGN_TOOL_DESCR for issuerSignTool (caller frees
 * either). Another extension type, or a value that does not decode: null.
 */
void *kvt_sign_tool_ext_d2i(const X509_EXTENSION *ext);

/*
 * kvt_v3_ext_register adds the SMIMECapabilities method to the library's extension table when
 * the library has none for that type. Returns 1, or 0 when the library refused it. Idempotent;
 * kvt_additions_init calls it.
 */
int kvt_v3_ext_register(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_V3_SIGNT_H */
