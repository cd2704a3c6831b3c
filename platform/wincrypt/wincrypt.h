/*
 * CryptoAPI of the stand-in provider layer: certificate stores and certificate contexts, the GOST
 * and RSA cryptographic service providers with their key containers, hashes and signatures, key
 * blobs and key transport, under the Windows names, constants, members and error values (see
 * winbase/winerror.h). Messages, chains, names and the certificate pickers are declared by the
 * headers included at the end.
 *
 * Conventions, as on Windows: functions return TRUE/FALSE (or a handle/NULL) and leave the reason
 * in GetLastError(). Variable-size outputs follow "size, then data": a null buffer asks for the
 * size; a buffer that is too short fails with ERROR_MORE_DATA, gives the size needed and writes
 * nothing. "A" strings are UTF-8; WCHAR is wchar_t. Handles may be used from several threads.
 *
 * The layer works on the crypto library as the process has initialised it (kvt_init.h, run once by
 * every program): a call that needs the library in a process that has not initialised it fails
 * with NTE_FAIL, and the layer never initialises the library itself.
 */
#ifndef WINCRYPT_WINCRYPT_H
#define WINCRYPT_WINCRYPT_H

#include "winbase/windows_types.h"
#include "winbase/winerror.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ------------------------------------------------------------------------- */

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE *pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB, CRYPT_OBJID_BLOB,
    *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB,
    CERT_BLOB, *PCERT_BLOB, CRL_BLOB, *PCRL_BLOB, DATA_BLOB, *PDATA_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB,
    CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB, CRYPT_DIGEST_BLOB, *PCRYPT_DIGEST_BLOB, CRYPT_DER_BLOB,
    *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE *pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;
typedef const CERT_EXTENSION *PCCERT_EXTENSION;

#define CERT_V1 0
#define CERT_V2 1
#define CERT_V3 2

/* The decoded certificate. SerialNumber is little-endian (least significant octet first); Issuer
 * and Subject are the DER names; the strings and blobs belong to the certificate context. */
typedef struct _CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef void *HCERTSTORE;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef ULONG_PTR NCRYPT_KEY_HANDLE;
typedef unsigned int ALG_ID;

/* A certificate in a store (or alone): the DER bytes, their decoded form and the store it belongs
 * to (NULL for a context made by CertCreateCertificateContext). Contexts are reference-counted:
 * every context a function returns is released by CertFreeCertificateContext. */
typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE *pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT *PCCERT_CONTEXT;

/* ---- Encodings ------------------------------------------------------------------------------ */

#define CRYPT_ASN_ENCODING 0x00000001u
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u
#define CERT_ENCODING_TYPE_MASK 0x0000FFFFu
#define CMSG_ENCODING_TYPE_MASK 0xFFFF0000u

/* ---- Stores --------------------------------------------------------------------------------- */

#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define sz_CERT_STORE_PROV_MEMORY "Memory"
#define sz_CERT_STORE_PROV_SYSTEM "System"

#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001u
#define CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG 0x00000004u
#define CERT_STORE_DELETE_FLAG 0x00000010u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
#define CERT_STORE_MAXIMUM_ALLOWED_FLAG 0x00001000u

#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_CURRENT_USER_ID 1u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE_ID 2u
#define CERT_SYSTEM_STORE_CURRENT_USER (CERT_SYSTEM_STORE_CURRENT_USER_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)
#define CERT_SYSTEM_STORE_LOCAL_MACHINE                                                                      \
    (CERT_SYSTEM_STORE_LOCAL_MACHINE_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002u

#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5u
#define CERT_STORE_ADD_NEWER 6u
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7u

/* Find types: (comparison << CERT_COMPARE_SHIFT) | the CERT_INFO field. */
#define CERT_COMPARE_SHIFT 16
#define CERT_COMPARE_ANY 0u
#define CERT_COMPARE_SHA1_HASH 1u
#define CERT_COMPARE_NAME 2u
#define CERT_COMPARE_NAME_STR_A 7u
#define CERT_COMPARE_PUBLIC_KEY 6u
#define CERT_COMPARE_SUBJECT_CERT 11u
#define CERT_COMPARE_ISSUER_OF 12u
#define CERT_COMPARE_EXISTING 13u
#define CERT_INFO_ISSUER_FLAG 4u
#define CERT_INFO_SUBJECT_FLAG 7u

#define CERT_FIND_ANY (CERT_COMPARE_ANY << CERT_COMPARE_SHIFT)
#define CERT_FIND_SHA1_HASH (CERT_COMPARE_SHA1_HASH << CERT_COMPARE_SHIFT)
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_SUBJECT_NAME (CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_NAME (CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_SUBJECT_STR_A (CERT_COMPARE_NAME_STR_A << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_A
#define CERT_FIND_PUBLIC_KEY (CERT_COMPARE_PUBLIC_KEY << CERT_COMPARE_SHIFT)
#define CERT_FIND_SUBJECT_CERT (CERT_COMPARE_SUBJECT_CERT << CERT_COMPARE_SHIFT)
#define CERT_FIND_ISSUER_OF (CERT_COMPARE_ISSUER_OF << CERT_COMPARE_SHIFT)
#define CERT_FIND_EXISTING (CERT_COMPARE_EXISTING << CERT_COMPARE_SHIFT)

/* Certificate context properties. */
#define CERT_KEY_PROV_HANDLE_PROP_ID 1u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_MD5_HASH_PROP_ID 4u
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_CONTEXT_PROP_ID 5u
#define CERT_KEY_SPEC_PROP_ID 6u
#define CERT_FRIENDLY_NAME_PROP_ID 11u

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE *pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

/* The key-provider link of a certificate: which container of which provider holds its key. */
typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

/* CertOpenStore opens a store: CERT_STORE_PROV_SYSTEM_A/W with a store name (pvPara, UTF-8 or
 * wide) of the current user, or CERT_STORE_PROV_MEMORY for an empty store in memory. System
 * stores live under $VELUMARK_CAPI_ROOT (default $XDG_DATA_HOME/Velumark/capi) in stores/<name>/;
 * names are case-insensitive; "My", "Root", "CA" and "AddressBook" always exist; another name is
 * created unless CERT_STORE_OPEN_EXISTING_FLAG is given (then ERROR_FILE_NOT_FOUND). Names with
 * "/", "\", a leading ".", control characters or more than 64 bytes fail with E_INVALIDARG. */
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void *pvPara);
/* CertOpenSystemStoreA/W open (creating when needed) the current user's system store. */
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
/* CertDuplicateStore adds a reference to an open store. */
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
/* CertCloseStore drops one open reference. Contexts that callers still hold stay valid (with or
 * without CERT_CLOSE_STORE_FORCE_FLAG) and keep the store's memory until they are freed; with
 * CERT_CLOSE_STORE_CHECK_FLAG such contexts make it fail with CRYPT_E_PENDING_CLOSE after closing. A
 * NULL store is accepted. */
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

/* CertEnumCertificatesInStore returns the certificate after pPrevCertContext (the first for NULL)
 * in order of addition, and releases pPrevCertContext; NULL with CRYPT_E_NOT_FOUND at the end. */
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
/* CertFindCertificateInStore returns the next certificate after pPrevCertContext that matches
 * (CERT_FIND_ANY, _SHA1_HASH with a CRYPT_HASH_BLOB, _SUBJECT_NAME and _ISSUER_NAME with a DER
 * CERT_NAME_BLOB, _SUBJECT_STR_A with a UTF-8 substring, _SUBJECT_CERT with a CERT_INFO holding
 * Issuer and the little-endian SerialNumber, _EXISTING with a context, _PUBLIC_KEY with a
 * CERT_PUBLIC_KEY_INFO, _ISSUER_OF with a context), and releases pPrevCertContext; NULL with
 * CRYPT_E_NOT_FOUND when none is left. */
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void *pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext);
/* CertCreateCertificateContext makes a context of its own (no store) from DER bytes; bytes that
 * are not a certificate fail with CRYPT_E_ASN1_BADTAG or CRYPT_E_ASN1_CORRUPT. */
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE *pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
/* CertAddEncodedCertificateToStore and CertAddCertificateContextToStore add a certificate (a
 * system store keeps it on disk); an equal certificate already there is handled by the
 * disposition (CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS; _USE_EXISTING returns it; _REPLACE_*
 * and _ALWAYS replace the bytes but keep its place). The new context is returned in ppCertContext
 * when that is not NULL. */
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE *pbCertEncoded, DWORD cbCertEncoded, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT *ppCertContext);
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT *ppStoreContext);
/* CertDeleteCertificateFromStore removes the certificate from its store and releases the context. */
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
/* CertGetCertificateContextProperty reads CERT_KEY_PROV_INFO_PROP_ID (a CRYPT_KEY_PROV_INFO with
 * its strings after it; CRYPT_E_NOT_FOUND when the certificate has no key link),
 * CERT_SHA1_HASH_PROP_ID, CERT_MD5_HASH_PROP_ID and CERT_KEY_SPEC_PROP_ID; size, then data. */
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void *pvData,
                                       DWORD *pcbData);
/* CertSetCertificateContextProperty sets (pvData a CRYPT_KEY_PROV_INFO) or removes (pvData NULL)
 * the key-provider link; in a system store it is kept on disk beside the certificate. */
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void *pvData);
/* CertCompareCertificateName compares two DER names byte by byte; CertCompareIntegerBlob two
 * little-endian integers ignoring high zero (or 0xFF for negative) octets. */
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1,
                                PCERT_NAME_BLOB pCertName2);
BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);
/* CertVerifyTimeValidity: -1 before NotBefore, 1 after NotAfter, 0 inside (NULL time = now). */
LONG CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo);

/* ---- Algorithms ----------------------------------------------------------------------------- */

#define ALG_CLASS_ANY 0u
#define ALG_CLASS_SIGNATURE (1u << 13)
#define ALG_CLASS_MSG_ENCRYPT (2u << 13)
#define ALG_CLASS_DATA_ENCRYPT (3u << 13)
#define ALG_CLASS_HASH (4u << 13)
#define ALG_CLASS_KEY_EXCHANGE (5u << 13)
#define GET_ALG_CLASS(x) ((x) & (7u << 13))

#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SHA 0x00008004u
#define CALG_SSL3_SHAMD5 0x00008008u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu
#define CALG_NO_SIGN 0x00002000u
#define CALG_RSA_SIGN 0x00002400u
#define CALG_DSS_SIGN 0x00002200u
#define CALG_RSA_KEYX 0x0000A400u
#define CALG_AES_256 0x00006610u

/* GOST algorithms of the GOST provider. */
#define CALG_GR3411 0x0000801Eu
#define CALG_GR3411_2012_256 0x00008021u
#define CALG_GR3411_2012_512 0x00008022u
#define CALG_G28147 0x0000661Eu
#define CALG_PRO_EXPORT 0x0000661Fu
#define CALG_GR3410EL 0x00002E23u
#define CALG_GR3410_12_256 0x00002E49u
#define CALG_GR3410_12_512 0x00002E3Du
#define CALG_DH_EL_SF 0x0000AA24u
#define CALG_DH_EL_EPHEM 0x0000AA25u
#define CALG_DH_GR3410_12_256_SF 0x0000AA46u
#define CALG_DH_GR3410_12_256_EPHEM 0x0000AA47u
#define CALG_DH_GR3410_12_512_SF 0x0000AA42u
#define CALG_DH_GR3410_12_512_EPHEM 0x0000AA43u

/* ---- Providers ------------------------------------------------------------------------------ */

#define PROV_RSA_FULL 1u
#define PROV_DSS 3u
#define PROV_RSA_AES 24u
/* The project's GOST provider: GOST R 34.10-2001 and 34.10-2012 (256 and 512 bits) keys,
 * GOST R 34.11 hashes, GOST 28147-89 session keys. */
#define PROV_VELUMARK_GOST 80u
#define VELUMARK_GOST_PROV_A "Velumark GOST Cryptographic Service Provider"
#define VELUMARK_GOST_PROV_W L"Velumark GOST Cryptographic Service Provider"
#define MS_ENH_RSA_AES_PROV_A "Microsoft Enhanced RSA and AES Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_W L"Microsoft Enhanced RSA and AES Cryptographic Provider"

#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x00000002u
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004u
#define CRYPT_ACQUIRE_NO_HEALING 0x00000008u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040u

/* Provider parameters. */
#define PP_ENUMALGS 1u
#define PP_ENUMCONTAINERS 2u
#define PP_IMPTYPE 3u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_PROVTYPE 16u
#define PP_KEYSPEC 39u
#define PP_UNIQUE_CONTAINER 36u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define PP_CIPHEROID 93u

#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u

/* One entry of PP_ENUMALGS. */
typedef struct _PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
} PROV_ENUMALGS;

/* CryptEnumProvidersA lists the installed providers by index (size, then data for the name). */
BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD *pdwReserved, DWORD dwFlags, DWORD *pdwProvType,
                         LPSTR szProvName, DWORD *pcbProvName);
/* CryptAcquireContextA/W open a key container of a provider (by name, or the type's provider for
 * NULL): CRYPT_VERIFYCONTEXT for no container, CRYPT_NEWKEYSET to create one, CRYPT_DELETEKEYSET to
 * delete it, CRYPT_SILENT to forbid prompts (NTE_SILENT_CONTEXT where a PIN would be asked). An
 * unknown container fails with NTE_BAD_KEYSET, an unknown provider with NTE_KEYSET_NOT_DEF or
 * NTE_PROV_TYPE_NO_MATCH. */
BOOL CryptAcquireContextA(HCRYPTPROV *phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptAcquireContextW(HCRYPTPROV *phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD *pdwReserved, DWORD dwFlags);
/* CryptReleaseContext drops a provider handle; the container's clear key is wiped with the last. */
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
/* CryptAcquireCertificatePrivateKey opens the container named by the certificate's key-provider
 * link (CRYPT_E_NO_KEY_PROPERTY without one, NTE_BAD_KEYSET when the container is gone,
 * NTE_BAD_PUBLIC_KEY when its key is not the certificate's). CRYPT_ACQUIRE_SILENT_FLAG makes the
 * handle silent. *pfCallerFreeProv is TRUE: the caller releases the handle. */
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void *pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE *phCryptProvOrNCryptKey,
                                       DWORD *pdwKeySpec, BOOL *pfCallerFreeProv);
/* CryptSetProvParam: PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN set the container's one PIN (a
 * NUL-terminated UTF-8 text), checked at once (SCARD_W_WRONG_CHV). */
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
/* CryptGetProvParam: PP_ENUMALGS (CRYPT_FIRST, then the next entry per call; ERROR_NO_MORE_ITEMS
 * at the end), PP_NAME, PP_CONTAINER, PP_UNIQUE_CONTAINER, PP_PROVTYPE, PP_IMPTYPE, PP_VERSION,
 * PP_KEYSPEC, PP_CIPHEROID (text OID), PP_ENUMCONTAINERS; size, then data. */
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);

/* ---- Keys ------------------------------------------------------------------------------------ */

#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_CREATE_SALT 0x00000004u
#define CRYPT_UPDATE_KEY 0x00000008u

#define SIMPLEBLOB 0x1u
#define PUBLICKEYBLOB 0x6u
#define PRIVATEKEYBLOB 0x7u
#define PLAINTEXTKEYBLOB 0x8u

#define CUR_BLOB_VERSION 2u
/* Blob version of the GOST provider's blobs. */
#define BLOB_VERSION_GOST 0x20u
/* Magic of a GOST public-key blob ("MAG1") and of a GOST session-key blob. */
#define GR3410_1_MAGIC 0x3147414Du
#define G28147_MAGIC 0x374A51FDu

typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _RSAPUBKEY {
    DWORD magic;
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;

/* Key parameters. */
#define KP_IV 1u
#define KP_SALT 2u
#define KP_PADDING 3u
#define KP_MODE 4u
#define KP_MODE_BITS 5u
#define KP_PERMISSIONS 6u
#define KP_ALGID 7u
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u
#define KP_CERTIFICATE 26u
#define KP_CIPHEROID 104u

/* CryptGenKey: 0x661E (CALG_G28147) makes a session key; AT_SIGNATURE / AT_KEYEXCHANGE or the
 * provider's key ALG_IDs make the container's key pair. */
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey);
/* CryptGetUserKey opens the container's key pair (NTE_NO_KEY when it has none). */
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey);
/* CryptImportKey: a PUBLICKEYBLOB (GOST: header, MAG1, bit length, DER key parameters, point
 * little-endian; RSA: RSAPUBKEY and modulus) gives a public key; imported with the container's
 * key as hPubKey it gives the agreement key (KP_ALGID CALG_PRO_EXPORT) that wraps and unwraps
 * SIMPLEBLOBs. A SIMPLEBLOB imported with an agreement key gives the session key. */
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY *phKey);
/* CryptExportKey: PUBLICKEYBLOB of a key pair or public key; SIMPLEBLOB of a session key wrapped
 * by an agreement key (UKM from its KP_IV); size, then data. */
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
                    DWORD *pdwDataLen);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
/* CryptDecrypt with an RSA key: PKCS#1 v1.5 decryption of a little-endian block, in place. */
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE *pbData,
                  DWORD *pdwDataLen);

/* ---- Hashes and signatures ------------------------------------------------------------------- */

#define HP_ALGID 0x0001u
#define HP_HASHVAL 0x0002u
#define HP_HASHSIZE 0x0004u

#define CRYPT_NOHASHOID 0x00000001u

/* CryptCreateHash: CALG_GR3411, CALG_GR3411_2012_256/512, CALG_SHA1, CALG_MD5, CALG_SHA_256/384/512,
 * CALG_SSL3_SHAMD5 (value set by HP_HASHVAL only); other ids NTE_BAD_ALGID. */
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags);
/* CryptSetHashParam HP_HASHVAL loads a digest computed elsewhere (exactly the hash size). */
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
/* CryptGetHashParam: HP_ALGID, HP_HASHSIZE, HP_HASHVAL (finishes the hash; exactly the hash size). */
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags, HCRYPTHASH *phHash);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
/* CryptSignHashA signs the hash with the container's key of dwKeySpec. GOST: the s || r value
 * (big-endian halves) with its bytes reversed; the hash must be the key's digest (NTE_BAD_ALGID).
 * RSA: the PKCS#1 v1.5 value reversed. DSA: r || s, 20 bytes each, each little-endian. */
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE *pbSignature,
                    DWORD *pdwSigLen);
/* CryptVerifySignatureA checks a signature in the form CryptSignHashA makes (NTE_BAD_SIGNATURE). */
BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCSTR szDescription, DWORD dwFlags);

#define CRYPT_VERIFY_CERT_SIGN_SUBJECT_BLOB 1u
#define CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT 2u
#define CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL 3u
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_PUBKEY 1u
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT 2u
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_CHAIN 3u
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_NULL 4u

/* CryptVerifyCertificateSignature checks a DER certificate's signature with the issuer's public key
 * (NTE_BAD_SIGNATURE when wrong, CRYPT_E_ASN1_* when not a certificate). */
BOOL CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY hProv, DWORD dwCertEncodingType, const BYTE *pbEncoded,
                                     DWORD cbEncoded, PCERT_PUBLIC_KEY_INFO pPublicKey);

#ifdef __cplusplus
}
#endif

/* Messages, chains, names and pickers. */
#include "wincrypt_msg.h"
#include "wincrypt_chain.h"
#include "wincrypt_name.h"
#include "cryptui.h"

#endif /* WINCRYPT_WINCRYPT_H */
