/*
 * What the application calls of the SSF toolkit beyond the SSF entry points of ssf.h: the mapping
 * of provider error codes, the checks of time-stamp tokens and OCSP responses and the reading of
 * enhanced signatures (their certificate values, anchors from the provider layer's "Root" store,
 * and the ASN.1 types of revocation references and values, so that it can decode the CRLs and OCSP
 * responses an enhanced signature carries), PKCS#11 return value names and the user's profile
 * directory. The toolkit's own modules declare these here only.
 */
#ifndef SSF_APP_H
#define SSF_APP_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/asn1t.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "winbase/windows_types.h"

#include "kvt_certref.h"
#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Provider errors (openssl_for_csp.cpp) ---------------------------------------------------- */

/*
 * translate_error: a Windows or provider error code to an SSF code, either a record's outcome
 * (SSF_RC_INVALID_PASSWORD, SSF_RC_CANCELLED_BY_USER, SSF_RC_PROFILE_NOT_USABLE,
 * SSF_RC_CERTIFICATE_NOT_FOUND, SSF_RC_UNKNOWN_SIGNER) or an entry point's (SSF_API_SIGNER_ERRORS,
 * SSF_API_INSUFFICIENT_MEMORY, SSF_API_UNKNOWN_MD_ALGORITHM, SSF_API_UNKNOWN_SYMMETRIC_ALGORITHM,
 * SSF_API_UNKNOWN_WRAPPER_FORMAT, SSF_API_DECODE_FAILED). variant 1 where a key, PIN or signing
 * operation failed, 0 for message decoding. Unknown codes give SSF_API_UNKNOWN_SECTK_ERROR and a
 * plain line.
 */
uint32_t translate_error(DWORD code, int variant);

/* ---- Enhanced signatures, time stamps and OCSP responses (pk7_enh_*.cpp, ssf_trust.cpp) ------- */

/* Kinds of time stamps: signature time stamp (.14), ES-C time stamp (.25), archive time stamp (.48). */
#define SSF_TS_TYPE_SIGNATURE 1
#define SSF_TS_TYPE_ESC 2
#define SSF_TS_TYPE_ARCHIVE 3

/*
 * is_enhanced_signature: 1 when the SignerInfo has the signed attribute otherSigningCertificate or
 * signingCertificateV2 and the unsigned attributes revocation references (.22), revocation values
 * (.24), certificate references (.21) and certificate values (.23); with attrs_only 0 also the
 * signature time stamp (.14) and the ES-C time stamp (.25). Else 0.
 */
int is_enhanced_signature(PKCS7_SIGNER_INFO *si, int attrs_only);

/* ssf_root_store: a new store whose anchors are the certificates of the "Root" store (possibly
 * none), or NULL when memory runs out. */
X509_STORE *ssf_root_store(void);

/*
 * LoadCertificates: the certificate values (.23) of the SignerInfo in *certs (a new stack), a new
 * store of the "Root" anchors in *store, and in *signer (a reference of its own; NULL when none) the
 * value whose issuer and serial number are the SignerInfo's. 1, or SSF_RC_INVALID_ES_REFS_VALUES
 * when the attribute is missing or does not decode (nothing is then returned).
 */
int LoadCertificates(STACK_OF(X509) * *certs, X509_STORE **store, X509 **signer, PKCS7_SIGNER_INFO *si);

/*
 * ssf_certificate_values: the certificate values (.23, a SEQUENCE OF Certificate) of the SignerInfo
 * read as verification reads them: a new stack (the caller frees it with its certificates), or NULL
 * when the attribute is missing or is not one DER SEQUENCE of certificates with nothing after it.
 * Nothing is logged.
 */
STACK_OF(X509) * ssf_certificate_values(PKCS7_SIGNER_INFO *si);

/*
 * ssf_verify_TS_token: the token (with its TSTInfo) over data (NULL: the imprint is not checked):
 * the TSA's chain at the time (when; else with common:verify_use_signing_time the genTime; else
 * now) with the anchors of store (borrowed, never changed) and ending in "Root", the token's
 * signature, version and TSA name, and by type the revocation status of the TSA's CAs. 0, the
 * type's code (SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP, SSF_RC_NO_VALID_ESC_TIMESTAMP,
 * SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP; SSF_RC_INITIAL_VALUE for another type),
 * SSF_RC_BAD_TSP_RESPONSE, SSF_RC_TSP_CERT_UNTRUSTED, SSF_API_INSUFFICIENT_MEMORY,
 * SSF_API_UNKNOWN_SECTK_ERROR, or -1 when an argument is missing or a library object cannot be made.
 */
int ssf_verify_TS_token(PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data, X509_STORE *store,
                        int type, STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when);

/*
 * SSF_OCSP_basic_verify: OCSP_basic_verify_time with the response's first certificate and certs as
 * the certificates. > 0 valid, 0 invalid, -1 error (ERROR record and the error queue).
 */
int SSF_OCSP_basic_verify(const ASN1_GENERALIZEDTIME *when, OCSP_BASICRESP *bs, STACK_OF(X509) * certs,
                          X509_STORE *store, unsigned long flags);

/* ---- Revocation references and values (pk7_enh_sig.cpp) --------------------------------------- */

/*
 * Revocation references and values of enhanced signatures (RFC 5126, 5.4.2 and 5.5.2), DER:
 *   CRL_IDENTIFIER    ::= SEQUENCE { crlIssuer Name, crlIssuedTime Time, crlNumber INTEGER OPTIONAL }
 *   CRL_VALIDATED_ID  ::= SEQUENCE { crlHash MD, crlIdentifier CRL_IDENTIFIER OPTIONAL }
 *   CRL_LIST_ID       ::= SEQUENCE { crls SEQUENCE OF CRL_VALIDATED_ID }
 *   SSF_RESPID        ::= CHOICE { byName [1] EXPLICIT Name, byKey [2] EXPLICIT OCTET STRING }
 *                         (RFC 6960's ResponderID)
 *   OCSP_IDENTIFIER   ::= SEQUENCE { responderId SSF_RESPID, producedAt GeneralizedTime }
 *   OCSP_RESPONSES_ID ::= SEQUENCE { OcspIdentifier OCSP_IDENTIFIER, ocspRepHash MD OPTIONAL }
 *   OCSP_LIST_ID      ::= SEQUENCE { OcspRespIds SEQUENCE OF OCSP_RESPONSES_ID }
 *   CRL_OCSP_REF      ::= SEQUENCE { crlids [0] EXPLICIT CRL_LIST_ID OPTIONAL,
 *                                    ocspids [1] EXPLICIT OCSP_LIST_ID OPTIONAL }
 *   COMPLETE_REVOCATION_REFS ::= SEQUENCE OF CRL_OCSP_REF
 *   REVOCATION_VALUES ::= SEQUENCE { crlVals [0] EXPLICIT SEQUENCE OF CertificateList OPTIONAL,
 *                                    ocspVals [1] EXPLICIT SEQUENCE OF BasicOCSPResponse OPTIONAL }
 * Hashes are always an algorithm and a value (MD); otherRev and otherRevVals are not supported and
 * make a value fail to decode. crlIssuedTime is written as UTCTime for the years 1950-2049 and
 * GeneralizedTime otherwise. The writers here put one CRL_OCSP_REF into the references; readers
 * take any number.
 */
typedef struct CRL_IDENTIFIER_st {
    X509_NAME *crlIssuer;
    ASN1_TIME *crlIssuedTime;
    ASN1_INTEGER *crlNumber; /* NULL when absent */
} CRL_IDENTIFIER;

typedef struct CRL_VALIDATED_ID_st {
    MD *crlHash;
    CRL_IDENTIFIER *crlIdentifier; /* NULL when absent */
} CRL_VALIDATED_ID;

DEFINE_STACK_OF(CRL_VALIDATED_ID)

typedef struct CRL_LIST_ID_st {
    STACK_OF(CRL_VALIDATED_ID) * crls;
} CRL_LIST_ID;

/* The responder id choices (RFC 6960, 4.2.1). */
#define SSF_RESPID_BY_NAME 0
#define SSF_RESPID_BY_KEY 1

typedef struct SSF_RESPID_st {
    int type; /* SSF_RESPID_BY_NAME or SSF_RESPID_BY_KEY */
    union {
        X509_NAME *byName;
        ASN1_OCTET_STRING *byKey;
    } value;
} SSF_RESPID;

typedef struct OCSP_IDENTIFIER_st {
    SSF_RESPID *responderId;
    ASN1_GENERALIZEDTIME *producedAt;
} OCSP_IDENTIFIER;

typedef struct OCSP_RESPONSES_ID_st {
    OCSP_IDENTIFIER *OcspIdentifier;
    MD *ocspRepHash; /* NULL when absent */
} OCSP_RESPONSES_ID;

DEFINE_STACK_OF(OCSP_RESPONSES_ID)

typedef struct OCSP_LIST_ID_st {
    STACK_OF(OCSP_RESPONSES_ID) * OcspRespIds;
} OCSP_LIST_ID;

typedef struct CRL_OCSP_REF_st {
    CRL_LIST_ID *crlids;   /* NULL when absent */
    OCSP_LIST_ID *ocspids; /* NULL when absent */
} CRL_OCSP_REF;

DEFINE_STACK_OF(CRL_OCSP_REF)

typedef STACK_OF(CRL_OCSP_REF) COMPLETE_REVOCATION_REFS;

DEFINE_STACK_OF(OCSP_BASICRESP)

typedef struct REVOCATION_VALUES_st {
    STACK_OF(X509_CRL) * crlVals;        /* NULL when absent */
    STACK_OF(OCSP_BASICRESP) * ocspVals; /* NULL when absent */
} REVOCATION_VALUES;

DECLARE_ASN1_FUNCTIONS(CRL_IDENTIFIER)
DECLARE_ASN1_FUNCTIONS(CRL_VALIDATED_ID)
DECLARE_ASN1_FUNCTIONS(CRL_LIST_ID)
DECLARE_ASN1_FUNCTIONS(SSF_RESPID)
DECLARE_ASN1_FUNCTIONS(OCSP_IDENTIFIER)
DECLARE_ASN1_FUNCTIONS(OCSP_RESPONSES_ID)
DECLARE_ASN1_FUNCTIONS(OCSP_LIST_ID)
DECLARE_ASN1_FUNCTIONS(CRL_OCSP_REF)
DECLARE_ASN1_FUNCTIONS(COMPLETE_REVOCATION_REFS)
DECLARE_ASN1_FUNCTIONS(REVOCATION_VALUES)
DECLARE_ASN1_DUP_FUNCTION(SSF_RESPID)

/* ---- PKCS#11 (ssf_token.cpp) ----------------------------------------------------------------- */

/*
 * get_ckr_name returns the CKR_ name (PKCS#11 v2.20) of a return value, "CKR_VENDOR_DEFINED" for
 * 0x80000000, "unknown PKCS11 error" for anything else.
 */
const char *get_ckr_name(unsigned long rv);

#ifdef __cplusplus
}

#include <string>

#include "base/kvt_ptr.h"

KVT_PTR_FREE(CRL_IDENTIFIER, CRL_IDENTIFIER_free)
KVT_PTR_FREE(CRL_VALIDATED_ID, CRL_VALIDATED_ID_free)
KVT_PTR_FREE(OCSP_RESPONSES_ID, OCSP_RESPONSES_ID_free)
KVT_PTR_FREE(COMPLETE_REVOCATION_REFS, COMPLETE_REVOCATION_REFS_free)
KVT_PTR_FREE(REVOCATION_VALUES, REVOCATION_VALUES_free)
KVT_PTR_FREE(SSF_RESPID, SSF_RESPID_free)

/*
 * ssf_decode_certificate_element: d2i_X509 of the certificate at *p (at most n bytes), advancing *p
 * past it. Within a toolkit call the same encoding gives the same certificate again, decoded once:
 * a signer found among its certificate values is not decoded a second time for the checks that
 * follow. NULL (with the library's errors) when it does not decode.
 */
X509 *ssf_decode_certificate_element(const unsigned char **p, long n);

/*
 * ssf_home_dir returns the user's profile directory (ssf_init.cpp): $HOME, else the home directory
 * of the user's passwd entry, else "" (then the toolkit writes no log of its own).
 */
std::string ssf_home_dir();
#endif

#endif /* SSF_APP_H */
