/*
 * Messages of the provider layer over the crypto library's PKCS#7: enveloping for certificates
 * (CryptEncryptMessage), decoding of data, signed and enveloped messages with recipient and signer
 * queries, decryption with a provider's key and signature checks (CryptMsg*), detached signatures
 * (CryptVerifyDetachedMessageSignature), and the DER coders of octet strings and ContentInfo.
 *
 * Content encryption: "1.2.643.2.2.21" is the engine's GOST 28147-89 cipher "gost89" with its
 * default parameters; "1.2.643.2.2.31.1", the CryptoPro-A parameter set, names the same cipher
 * under that set (the message's algorithm stays "1.2.643.2.2.21" with the set in its parameters);
 * any other algorithm fails with CRYPT_E_UNKNOWN_ALGO. Bytes that are not
 * the expected DER fail with CRYPT_E_ASN1_BADTAG (wrong tag), CRYPT_E_ASN1_EOD (cut short: also a
 * ContentInfo of a message type other than data that carries no content) or CRYPT_E_ASN1_CORRUPT.
 */
#ifndef WINCRYPT_WINCRYPT_MSG_H
#define WINCRYPT_WINCRYPT_MSG_H

#include "wincrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *HCRYPTMSG;

#define szOID_CP_GOST_28147 "1.2.643.2.2.21"
#define szOID_Gost28147_89_CryptoPro_A_ParamSet "1.2.643.2.2.31.1"
#define szOID_RSA_data "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_envelopedData "1.2.840.113549.1.7.3"
#define szOID_RSA_signEnvData "1.2.840.113549.1.7.4"
#define szOID_RSA_digestedData "1.2.840.113549.1.7.5"
#define szOID_RSA_encryptedData "1.2.840.113549.1.7.6"

/* Message types. */
#define CMSG_DATA 1u
#define CMSG_SIGNED 2u
#define CMSG_ENVELOPED 3u
#define CMSG_SIGNED_AND_ENVELOPED 4u
#define CMSG_HASHED 5u
#define CMSG_ENCRYPTED 6u

/* CryptMsgOpenToDecode flags. */
#define CMSG_DETACHED_FLAG 0x00000004u

/* CryptMsgGetParam parameters. */
#define CMSG_TYPE_PARAM 1u
#define CMSG_CONTENT_PARAM 2u
#define CMSG_SIGNER_COUNT_PARAM 5u
#define CMSG_SIGNER_CERT_INFO_PARAM 7u
#define CMSG_CERT_COUNT_PARAM 11u
#define CMSG_CERT_PARAM 12u
#define CMSG_RECIPIENT_COUNT_PARAM 17u
#define CMSG_RECIPIENT_INFO_PARAM 19u

/* CryptMsgControl types. */
#define CMSG_CTRL_VERIFY_SIGNATURE 1u
#define CMSG_CTRL_DECRYPT 2u
#define CMSG_CTRL_VERIFY_SIGNATURE_EX 19u

/* Signer types of CMSG_CTRL_VERIFY_SIGNATURE_EX. */
#define CMSG_VERIFY_SIGNER_PUBKEY 1u
#define CMSG_VERIFY_SIGNER_CERT 2u

typedef struct _CMSG_CTRL_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    DWORD dwRecipientIndex;
} CMSG_CTRL_DECRYPT_PARA, *PCMSG_CTRL_DECRYPT_PARA;

typedef struct _CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    DWORD dwSignerIndex;
    DWORD dwSignerType;
    void *pvSigner;
} CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA, *PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA;

/* Streaming is not offered: pStreamInfo must be NULL. */
typedef struct _CMSG_STREAM_INFO CMSG_STREAM_INFO, *PCMSG_STREAM_INFO;

typedef struct _CRYPT_ENCRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void *pvEncryptionAuxInfo;
    DWORD dwFlags;
    DWORD dwInnerContentType;
} CRYPT_ENCRYPT_MESSAGE_PARA, *PCRYPT_ENCRYPT_MESSAGE_PARA;

typedef PCCERT_CONTEXT(WINAPI *PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void *pvGetArg, DWORD dwCertEncodingType,
                                                                 PCERT_INFO pSignerId,
                                                                 HCERTSTORE hMsgCertStore);

typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
    void *pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA, *PCRYPT_VERIFY_MESSAGE_PARA;

typedef struct _CRYPT_CONTENT_INFO {
    LPSTR pszObjId;
    CRYPT_DER_BLOB Content;
} CRYPT_CONTENT_INFO, *PCRYPT_CONTENT_INFO;

/* Structure types of the coders. */
#define X509_OCTET_STRING ((LPCSTR)25)
#define PKCS_CONTENT_INFO ((LPCSTR)33)

/* Decoder flag: blobs point into the encoded bytes instead of being copied after the structure. */
#define CRYPT_DECODE_NOCOPY_FLAG 0x1u

/* Allocation through the coder is not offered: these must be NULL. */
typedef struct _CRYPT_ENCODE_PARA CRYPT_ENCODE_PARA, *PCRYPT_ENCODE_PARA;
typedef struct _CRYPT_DECODE_PARA CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;

/* CryptEncryptMessage envelopes the bytes for the recipients' certificates (GOST keys by the
 * engine's key transport, RSA keys by PKCS#1 v1.5) and writes the ContentInfo of the PKCS#7
 * EnvelopedData, size then data (the size is exact). */
BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE *pbToBeEncrypted,
                         DWORD cbToBeEncrypted, BYTE *pbEncryptedBlob, DWORD *pcbEncryptedBlob);

/* CryptMsgOpenToDecode opens a message for decoding; dwMsgType 0 takes any type, another type makes
 * CryptMsgUpdate refuse other messages (CRYPT_E_INVALID_MSG_TYPE). With CMSG_DETACHED_FLAG, the
 * updates after the final one carry the content of a detached signature. */
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                               PCMSG_STREAM_INFO pStreamInfo);

/* CryptMsgUpdate adds encoded bytes; the message is decoded at the final update. */
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE *pbData, DWORD cbData, BOOL fFinal);

/* CryptMsgGetParam reads, size then data: CMSG_TYPE_PARAM (DWORD); CMSG_CONTENT_PARAM (the data, the
 * signed content, or the decrypted content after CMSG_CTRL_DECRYPT: CRYPT_E_NOT_DECRYPTED before);
 * CMSG_RECIPIENT_COUNT_PARAM (DWORD) and CMSG_RECIPIENT_INFO_PARAM (a CERT_INFO with the
 * recipient's Issuer and little-endian SerialNumber, their bytes after it in the buffer) for
 * recipient dwIndex; CMSG_SIGNER_COUNT_PARAM and CMSG_SIGNER_CERT_INFO_PARAM likewise for signers;
 * CMSG_CERT_COUNT_PARAM and CMSG_CERT_PARAM (the DER of certificate dwIndex). A parameter that the
 * type has not fails with CRYPT_E_INVALID_MSG_TYPE, an index beyond the count with
 * CRYPT_E_INVALID_INDEX. */
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void *pvData, DWORD *pcbData);

/* CryptMsgControl: CMSG_CTRL_DECRYPT decrypts an enveloped message for recipient dwRecipientIndex
 * with the provider's key dwKeySpec (the provider may ask for its PIN: SCARD_W_CANCELLED_BY_USER,
 * SCARD_W_WRONG_CHV, NTE_SILENT_CONTEXT); a key that is not the recipient's fails with
 * NTE_BAD_DATA. CMSG_CTRL_VERIFY_SIGNATURE_EX checks signer dwSignerIndex of a signed message with
 * the public key of a certificate (CMSG_VERIFY_SIGNER_CERT, pvSigner a PCCERT_CONTEXT) or of a
 * CERT_PUBLIC_KEY_INFO (CMSG_VERIFY_SIGNER_PUBKEY): CRYPT_E_HASH_VALUE when the content is not the
 * one signed, NTE_BAD_SIGNATURE when the signature is wrong. */
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void *pvCtrlPara);

/* CryptMsgClose frees the message. */
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

/* CryptVerifyDetachedMessageSignature checks signer dwSignerIndex of a detached signature over the
 * concatenated pieces. The signer's certificate comes from pfnGetSignerCertificate (given the
 * signer's Issuer and SerialNumber and a store of the message's certificates), or without one from
 * the message's certificates. The certificate used is handed to the caller through ppSignerCert
 * when that is not NULL and released otherwise: a callback hands over its reference. */
BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE *pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                         DWORD cToBeSigned, const BYTE *rgpbToBeSigned[],
                                         DWORD rgcbToBeSigned[], PCCERT_CONTEXT *ppSignerCert);

/* CryptEncodeObjectEx encodes X509_OCTET_STRING (pvStructInfo a CRYPT_DATA_BLOB) or
 * PKCS_CONTENT_INFO (a CRYPT_CONTENT_INFO whose Content is the DER of the content, empty for none)
 * as DER, size then data. */
BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                         DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded);

/* CryptDecodeObjectEx decodes X509_OCTET_STRING into a CRYPT_DATA_BLOB or PKCS_CONTENT_INFO into a
 * CRYPT_CONTENT_INFO (Content: the DER of the content), size then data, the bytes after the
 * structure in the same buffer (CRYPT_DECODE_NOCOPY_FLAG: pointing into pbEncoded). */
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                         DWORD *pcbStructInfo);

#ifdef __cplusplus
}
#endif

#endif /* WINCRYPT_WINCRYPT_MSG_H */
