/*
 * The SSF programming interface of the signing toolkit: the signer/recipient record and its list,
 * the toolkit's octet string, the result codes, and the twelve entry points that encode, decode,
 * sign, verify, envelope and develope data and manage records, lists and octet strings.
 *
 * Conventions:
 * - Texts and data come as a pointer and a separate signed 32-bit length, never NUL-terminated.
 *   Booleans are one byte.
 * - Outputs come back through two out-arguments: the address of a data pointer and the address of
 *   a length. Output data is allocated by the toolkit with the crypto library's allocator; the
 *   caller owns it and releases it only with SsfDELOctetString. Inputs stay the caller's; the
 *   toolkit copies what it keeps.
 * - Every entry point runs the toolkit's one-time initialization (reading "WinSSF.cfg" from the
 *   current directory). When that fails, the operations and SsfNEWSigRcpSsfInfo /
 *   SsfINSSigRcpSsfInfo return SSF_API_NO_SECURITY_TOOLKIT without doing anything, and the next
 *   call tries again; the three SsfDEL* functions always work.
 * - With common:use_func_mutex on (the default) the entry points are serialised on one
 *   process-wide recursive mutex.
 */
#ifndef SSF_H
#define SSF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the entry points. */
typedef enum SsfApiResults {
    SSF_API_OK = 0,
    SSF_API_NO_SECURITY_TOOLKIT = 1,
    SSF_API_UNKNOWN_WRAPPER_FORMAT = 2,
    SSF_API_INPUT_DATA_LENGTH_ZERO = 3,
    SSF_API_INSUFFICIENT_MEMORY = 4,
    SSF_API_SIGNER_ERRORS = 5,
    SSF_API_NO_MEMORY_FOR_RESULT_LIST = 6,
    SSF_API_PAB_NOT_FOUND = 7,
    SSF_API_INVALID_PAB_PASSWORD = 8,
    SSF_API_RECIPIENT_ERRORS = 9,
    SSF_API_UNKNOWN_MD_ALGORITHM = 10,
    SSF_API_ENCODE_FAILED = 11,
    SSF_API_DECODE_FAILED = 12,
    SSF_API_UNKNOWN_SECTK_ERROR = 13,
    SSF_API_UNKNOWN_SYMMETRIC_ALGORITHM = 14,
    SSF_API_ALLOC_FAILED = 51,
    SSF_API_INVALID_SIGRCP_ID = 52,
    SSF_API_NULL_SIGRCP_INFO = 53,
    SSF_API_NULL_SIGRCP_LIST = 54
} SsfApiResults;

/* Outcomes of one signer or recipient record (its uResult); callers set 28 before a call. */
typedef enum SigRcpResults {
    SSF_RC_SIGNATURE_VALID = 0,
    SSF_RC_UNKNOWN_SIGNER = 22,
    SSF_RC_PROFILE_NOT_FOUND = 23,
    SSF_RC_PROFILE_NOT_USABLE = 24,
    SSF_RC_INVALID_PASSWORD = 25,
    SSF_RC_CERTIFICATE_NOT_FOUND = 26,
    SSF_RC_SIGNATURE_INVALID = 27,
    SSF_RC_INITIAL_VALUE = 28,
    SSF_RC_SIGNER_CERT_EXPIRED = 100,
    SSF_RC_ALREADY_ENHANCED = 101,
    SSF_RC_OCSP_URL_NOT_SPECIFIED = 102,
    SSF_RC_INVALID_OCSP_URL = 103,
    SSF_RC_OCSP_UNREACHABLE = 104,
    SSF_RC_BAD_OCSP_RESPONSE = 105,
    SSF_RC_SIGNER_CERT_REVOKED = 106,
    SSF_RC_SIGNER_CERT_UNKNOWN = 107,
    SSF_RC_OCSP_CERT_UNTRUSTED = 108,
    SSF_RC_TSP_OCSP_CLOCK_DIFF = 109,
    SSF_RC_ES_SIGNER_CERT_INVALID = 110,
    SSF_RC_TSP_URL_NOT_SPECIFIED = 111,
    SSF_RC_INVALID_TSP_URL = 112,
    SSF_RC_TSP_UNREACHABLE = 113,
    SSF_RC_BAD_TSP_RESPONSE = 114,
    SSF_RC_TSP_CERT_UNTRUSTED = 115,
    SSF_RC_INVALID_ES_REFS_VALUES = 116,
    SSF_RC_ES_SIGNER_CERT_NOT_FOUND = 117,
    SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP = 118,
    SSF_RC_ES_REFS_VALUES_MISMATCH = 119,
    SSF_RC_CHAIN_BUILD_FAILED = 120,
    SSF_RC_SIGNER_CERT_REVOCATION_ERROR = 121,
    SSF_RC_CHAIN_REVOCATION_ERROR = 122,
    SSF_RC_NO_VALID_ESC_TIMESTAMP = 123,
    SSF_RC_CANCELLED_BY_USER = 124,
    SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP = 125,
    SSF_RC_ARCHIVAL_TIMESTAMP_OLDER = 126
} SigRcpResults;

/*
 * The signer/recipient record. Texts are NUL-terminated copies (lengths without the NUL); all
 * memory comes from the crypto library's allocator. In verification results the profile holds
 * the packed result profile (NULs inside its length) and the password the signer's DER
 * certificate.
 */
typedef struct SigRcpSsfInfo {
    char *strSigRcpId;
    int32_t strSigRcpIdL;
    char *strSigRcpReserved;
    int32_t strSigRcpReservedL;
    char *strSigRcpProfile;
    int32_t strSigRcpProfileL;
    char *strSigRcpPassword;
    int32_t strSigRcpPasswordL;
    uint32_t uResult;
} SigRcpSsfInfo;

/* One element of a record list; the list owns its elements and, once deleted, their records. */
typedef struct SigRcpSsfInformationListElement {
    struct SigRcpSsfInformationListElement *next;
    SigRcpSsfInfo *ptrSigRcp;
} SigRcpSsfInformationListElement;

/* A record list: the first element, NULL when empty. Elements are appended at the tail. */
typedef SigRcpSsfInformationListElement *SigRcpSsfInfoList;

/* The toolkit's octet string: length first, then the data. */
typedef struct SsfOctetString {
    int32_t length;
    unsigned char *data;
} SsfOctetString;

/*
 * SsfEncode wraps the input in the format: "BASE64" gives Base64 text in lines of 64 characters,
 * each ended by "\n"; "PKCS7", "PKCS7_ANY", "CADES_BES", "CADES_XLT1" and "PKCS7_CADES" give a
 * PKCS#7 data ContentInfo. Returns 0 and the output, or a code with the output NULL/0.
 */
int32_t SsfEncode(const char *strFormat, int32_t strFormatL, const unsigned char *ostrInputData,
                  int32_t ostrInputDataL, unsigned char **ostrEncodedData, int32_t *ostrEncodedDataL);

/*
 * SsfDecode undoes SsfEncode. On a refused argument (no data, bad format) the outputs keep what
 * the caller put there; on a failed decoding they are NULL/0 ("BASE64": 12 for malformed text or
 * an empty result).
 */
int32_t SsfDecode(const char *strFormat, int32_t strFormatL, const unsigned char *ostrEncodedData,
                  int32_t ostrEncodedDataL, unsigned char **ostrOutputData, int32_t *ostrOutputDataL);

/* SsfSign signs the input (a PKCS#7 data ContentInfo) for every record of the signer list. */
int32_t SsfSign(const char *strFormat, int32_t strFormatL, const char *strHashalg, int32_t strHashalgL,
                unsigned char bIncCerts, unsigned char bDetached, const unsigned char *ostrInputData,
                int32_t ostrInputDataL, SigRcpSsfInfoList signerList, unsigned char **ostrSignedData,
                int32_t *ostrSignedDataL);

/* SsfAddSign adds the signature of one signer record to existing signed data. */
int32_t SsfAddSign(const char *strFormat, int32_t strFormatL, const char *strHashalg, int32_t strHashalgL,
                   unsigned char bIncCerts, const unsigned char *ostrSignedData, int32_t ostrSignedDataL,
                   const unsigned char *ostrInputData, int32_t ostrInputDataL, SigRcpSsfInfo *signer,
                   unsigned char **ostrUpdatedSignedData, int32_t *ostrUpdatedSignedDataL);

/*
 * SsfVerify verifies signed data and appends one result record per signature to the list at
 * signerResultList. The output (the content) is handed out whatever the code: it counts as
 * verified only when the code is 0 and every record's uResult is 0.
 */
int32_t SsfVerify(const char *strFormat, int32_t strFormatL, unsigned char bUseCerts,
                  const unsigned char *ostrSignedData, int32_t ostrSignedDataL,
                  const unsigned char *ostrInputData, int32_t ostrInputDataL, const char *strPab,
                  int32_t strPabL, const char *strPabPassword, int32_t strPabPasswordL,
                  SigRcpSsfInfoList *signerResultList, unsigned char **ostrOutputData,
                  int32_t *ostrOutputDataL);

/* SsfEnvelope encrypts the input for every record of the recipient list ("GOST-28147-89"). */
int32_t SsfEnvelope(const char *strFormat, int32_t strFormatL, const char *strSymEncr, int32_t strSymEncrL,
                    const unsigned char *ostrInputData, int32_t ostrInputDataL, const char *strPab,
                    int32_t strPabL, const char *strPabPassword, int32_t strPabPasswordL,
                    SigRcpSsfInfoList recipientList, unsigned char **ostrEnvelopedData,
                    int32_t *ostrEnvelopedDataL);

/* SsfDevelope decrypts enveloped data with the key of one recipient record. */
int32_t SsfDevelope(const char *strFormat, int32_t strFormatL, const unsigned char *ostrEnvelopedData,
                    int32_t ostrEnvelopedDataL, SigRcpSsfInfo *ptrRecipient, unsigned char **ostrOutputData,
                    int32_t *ostrOutputDataL);

/*
 * SsfNEWSigRcpSsfInfo creates a record with NUL-terminated copies of the texts (the reserved
 * text, profile and password only when pointer and length are both non-zero) and the given
 * uResult. Returns 0 and the record at *ptrSigRcpSsfInfo, or a code with it NULL.
 */
int32_t SsfNEWSigRcpSsfInfo(const char *strSigRcpId, int32_t strSigRcpIdL, const char *strSigRcpReserved,
                            int32_t strSigRcpReservedL, const char *strSigRcpProfile,
                            int32_t strSigRcpProfileL, const char *strSigRcpPassword,
                            int32_t strSigRcpPasswordL, uint32_t uResult, SigRcpSsfInfo **ptrSigRcpSsfInfo);

/* SsfINSSigRcpSsfInfo appends the record to the list; the list takes it over. */
int32_t SsfINSSigRcpSsfInfo(SigRcpSsfInfo *ptrSigRcpSsfInfo, SigRcpSsfInfoList *sigRcpSsfInfoList);

/* SsfDELSigRcpSsfInfo frees the record (its password wiped first) and sets *ptrSigRcpSsfInfo NULL. */
int32_t SsfDELSigRcpSsfInfo(SigRcpSsfInfo **ptrSigRcpSsfInfo);

/*
 * SsfDELSigRcpSsfInfoList frees every element of the list and its record and sets the list NULL.
 * An element without a record is freed too and makes the result -1.
 */
int32_t SsfDELSigRcpSsfInfoList(SigRcpSsfInfoList *sigRcpSsfInfoList);

/* SsfDELOctetString frees toolkit output and sets the pointer NULL and the length 0 (NULL addresses skipped).
 */
int32_t SsfDELOctetString(unsigned char **ostrData, int32_t *ostrDataL);

/* get_result_text returns the text of a SigRcpResults code, "<Unknown error code>" for others. */
const char *get_result_text(int32_t code);

/* get_ssf_revision_info returns "Revision number: 626 Repository URL: ssf/trunk" (static text). */
const char *get_ssf_revision_info(void);

/*
 * set_tsp_server and set_ocsp_server replace the configured time-stamp or OCSP server for the rest
 * of the process (the application's settings override "WinSSF.cfg"); NULL clears it. Call them
 * after the first entry point, so that the configuration file has been read.
 */
void set_tsp_server(const char *url);
void set_ocsp_server(const char *url);

#ifdef __cplusplus
}
#endif

#endif /* SSF_H */
