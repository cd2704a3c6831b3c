/*
 * Certificate chains of the provider layer: CertGetCertificateChain builds the chain of a
 * certificate with the crypto library's verifier, trusting only the certificates of the current
 * user's "Root" store and taking issuers from "CA", "My" and "Root" (and from an additional store
 * the caller gives, which never makes anything trusted), and reports what it found as the Windows
 * trust status bits, per element and for the chain.
 */
#ifndef WINCRYPT_WINCRYPT_CHAIN_H
#define WINCRYPT_WINCRYPT_CHAIN_H

#include "wincrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error status bits. */
#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_NOT_TIME_NESTED 0x00000002u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040u
#define CERT_TRUST_IS_CYCLIC 0x00000080u
#define CERT_TRUST_INVALID_EXTENSION 0x00000100u
#define CERT_TRUST_INVALID_POLICY_CONSTRAINTS 0x00000200u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_INVALID_NAME_CONSTRAINTS 0x00000800u
#define CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT 0x00001000u
#define CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT 0x00002000u
#define CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT 0x00004000u
#define CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT 0x00008000u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_CTL_IS_NOT_TIME_VALID 0x00020000u
#define CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID 0x00040000u
#define CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE 0x00080000u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000u
#define CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY 0x02000000u

/* Information status bits. */
#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x00000001u
#define CERT_TRUST_HAS_KEY_MATCH_ISSUER 0x00000002u
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x00000004u
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008u
#define CERT_TRUST_HAS_PREFERRED_ISSUER 0x00000100u
#define CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY 0x00000200u
#define CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS 0x00000400u
#define CERT_TRUST_IS_COMPLEX_CHAIN 0x00010000u

/* Usage match types. */
#define USAGE_MATCH_TYPE_AND 0x00000000u
#define USAGE_MATCH_TYPE_OR 0x00000001u

/* CertGetCertificateChain flags: revocation is not checked here, so asking for it reports every
 * certificate below the root as CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION. */
#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
#define CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY 0x80000000u

typedef void *HCERTCHAINENGINE;
#define HCCE_CURRENT_USER ((HCERTCHAINENGINE)NULL)

typedef struct _CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
} CERT_TRUST_STATUS, *PCERT_TRUST_STATUS;

typedef struct _CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR *rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

typedef struct _CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH, *PCERT_USAGE_MATCH;

typedef struct _CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

/* Revocation is not checked: pRevocationInfo is always NULL. */
typedef struct _CERT_REVOCATION_INFO CERT_REVOCATION_INFO, *PCERT_REVOCATION_INFO;

typedef struct _CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    PCERT_REVOCATION_INFO pRevocationInfo;
    PCERT_ENHKEY_USAGE pIssuanceUsage;
    PCERT_ENHKEY_USAGE pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;
typedef const CERT_CHAIN_ELEMENT *PCCERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT *rgpElement;
    void *pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;
typedef const CERT_SIMPLE_CHAIN *PCCERT_SIMPLE_CHAIN;

typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT, *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT *PCCERT_CHAIN_CONTEXT;

/* A chain context: one simple chain, its elements from the certificate (element 0) up to the last
 * issuer found. */
struct _CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN *rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT *rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

/* CertGetCertificateChain builds the chain of pCertContext at pTime (NULL: now) and returns it in
 * *ppChainContext (freed by CertFreeCertificateChain). The chain is made even when it is not
 * trusted: the trust status says why. Each element's dwErrorStatus has the faults of that
 * certificate: CERT_TRUST_IS_NOT_TIME_VALID outside its validity; CERT_TRUST_IS_NOT_TIME_NESTED
 * when it is valid before or after its issuer; CERT_TRUST_IS_NOT_SIGNATURE_VALID when its issuer's
 * key does not verify it; CERT_TRUST_IS_NOT_VALID_FOR_USAGE for an issuer without keyCertSign or a
 * certificate without an extended key usage that pChainPara requires;
 * CERT_TRUST_INVALID_BASIC_CONSTRAINTS for an issuer that is no CA or a path too long;
 * CERT_TRUST_IS_UNTRUSTED_ROOT for a self-signed top not in "Root"; CERT_TRUST_IS_PARTIAL_CHAIN
 * when no issuer of the top is found; the name-constraint, policy and extension bits likewise. The
 * chain's status is the union. Only the chain engine of the current user (NULL) exists. */
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                             LPVOID pvReserved, PCCERT_CHAIN_CONTEXT *ppChainContext);

/* CertDuplicateCertificateChain adds a reference to the chain. */
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

/* CertFreeCertificateChain drops a reference; the last frees the chain and releases its
 * certificate contexts. */
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

#ifdef __cplusplus
}
#endif

#endif /* WINCRYPT_WINCRYPT_CHAIN_H */
