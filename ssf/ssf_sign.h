/*
 * Signing (ssf_sign.cpp): SignerInfos added to a PKCS#7 SignedData, the workers of SsfSign and
 * SsfAddSign, and the certificates of the address book in the user's profile. The digest of each
 * signer's key type is in ssf_utils.h.
 */
#ifndef SSF_SIGN_H
#define SSF_SIGN_H

#include <stdint.h>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * SSF_PKCS7_add_signature adds a SignerInfo for cert and key with digest md to p7 (SignedData)
 * and returns it, or NULL. Types 3 (CADES_BES) and 4 add signingCertificateV2; with
 * common:use_profile_timestamp on, profile's 14-digit prefix becomes the signingTime attribute.
 */
PKCS7_SIGNER_INFO *SSF_PKCS7_add_signature(EVP_PKEY *key, X509 *cert, PKCS7 *p7, const EVP_MD *md,
                                           const char *profile, int sign_type);

/*
 * LoadCertificatesFromPAB makes a new certificate store (*store; the caller frees it) of the
 * certificates in $HOME/.Velumark/PAB/ca.pem and returns 1, or -1 with *store NULL.
 */
int LoadCertificatesFromPAB(X509_STORE **store);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "ssf_call.h"

/*
 * The workers of SsfSign and SsfAddSign, within the entry point's call. ssf_sign_data makes a new
 * SignedData over in with one SignerInfo per record of signers; add_sign_data adds one more
 * SignerInfo, signer's, to signed_data (in is the detached content, or NULL). Each returns 0 with
 * *out (from the crypto library's allocator, handed to the caller as is), or an SsfApiResults code
 * with *out empty, and sets uResult of the records it handles. The inputs are the caller's and are
 * not written.
 */
SsfResult ssf_sign_data(SsfCall &call, SsfOctetString *out, const SsfOctetString *in, unsigned char inc_certs,
                        unsigned char detached, SigRcpSsfInfoList signers, int sign_type);
SsfResult add_sign_data(SsfCall &call, SsfOctetString *out, const SsfOctetString *signed_data,
                        const SsfOctetString *in, unsigned char inc_certs, SigRcpSsfInfo *signer,
                        int sign_type);
#endif

#endif /* SSF_SIGN_H */
