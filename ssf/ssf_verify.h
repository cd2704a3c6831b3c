/*
 * Verification of SignedData and its result records. The private address book (PAB) is in
 * ssf_pab.h. Internal to the toolkit.
 */
#ifndef SSF_VERIFY_H
#define SSF_VERIFY_H

#include <stdint.h>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * set_profile_data builds one result record in *out: the signer's id, its DER certificate and the
 * VerifyResultProfile (time text, NUL, "serialNumber=..." , NUL, 32-bit little-endian length and
 * the DER SignerInfo). 0, SSF_API_NO_MEMORY_FOR_RESULT_LIST or SSF_API_ENCODE_FAILED.
 */
SsfResult set_profile_data(int enhanced, SigRcpSsfInfo **out, PKCS7_SIGNER_INFO *si, X509 *cert,
                           uint32_t result);

/* ssf_GetSubjectCertificateFromAttrs: a copy of the signer's certificate from its certValues
 * attribute, found by the SignerInfo's issuer and serial number, or NULL. */
X509 *ssf_GetSubjectCertificateFromAttrs(PKCS7_SIGNER_INFO *si);

/*
 * GetCertificateTrustedStatus: 0 when the certificate chains up to a self-signed certificate of
 * the PAB certificates at the time (-1: now), SSF_RC_SIGNER_CERT_EXPIRED when it (or a chain
 * member) is expired or not yet valid, SSF_RC_UNKNOWN_SIGNER otherwise; with check_crl on, the
 * revocation step follows.
 */
SsfResult GetCertificateTrustedStatus(X509 *cert, STACK_OF(X509) * pab_certs, int64_t when);

#ifdef __cplusplus
}

#include "ssf_call.h"

/*
 * ssf_verify_data, the worker of SsfVerify, within the entry point's call: reads signed_data (its
 * content is the detached content, or NULL), finds the signers, checks each SignerInfo, appends one
 * result record per SignerInfo to *results (with its uResult) and hands the content back in *out.
 * pab and pab_password are the address-book text and its password as given (either may hold a
 * NULL pointer). Returns 0 or an SsfApiResults code; *out (from the crypto library's allocator) is
 * handed to the caller whatever the code. The inputs are the caller's and are not written.
 */
SsfResult ssf_verify_data(SsfCall &call, SsfOctetString *out, const SsfOctetString *content,
                          const SsfOctetString *signed_data, unsigned char use_certs,
                          const SsfOctetString *pab, const SsfOctetString *pab_password,
                          SigRcpSsfInfoList *results, int sign_type);

/* ssf_GetSubjectCertificateFromAttrs within a call, whose decodings it uses. */
X509 *ssf_GetSubjectCertificateFromAttrs(SsfCall &call, PKCS7_SIGNER_INFO *si);
#endif

#endif /* SSF_VERIFY_H */
