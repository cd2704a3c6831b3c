/*
 * Enveloping and developing. The recipients' certificates come from the private address book
 * (ssf_pab.h); the PKCS#7 reading and data wrapping shared with the other workers are in
 * ssf_pkcs7.h. Internal to the toolkit.
 */
#ifndef SSF_ENVELOPE_H
#define SSF_ENVELOPE_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The workers of SsfEnvelope and SsfDevelope. envelope_data makes the EnvelopedData of in for every
 * record of recipients; develope_data takes the content out of the EnvelopedData in with the key
 * of recipient. Each returns 0 with *out (from the crypto library's allocator, handed to the caller
 * as is), or an SsfApiResults code with *out empty, and sets uResult of the records it handles.
 * The inputs are the caller's and are not written.
 */
SsfResult envelope_data(SsfOctetString *out, const SsfOctetString *in, const SsfOctetString *pab,
                        const SsfOctetString *pab_password, SigRcpSsfInfoList recipients);
SsfResult develope_data(SsfOctetString *out, const SsfOctetString *in, SigRcpSsfInfo *recipient);

/*
 * ssf_PKCS7_dataDecode: the decrypting data path of an envelopedData for the RecipientInfo that
 * names rcert (issuer and serial number), the content key decrypted with pkey; NULL on failure.
 * ssf_PKCS7_decrypt writes the decrypted content to out and returns 1, or 0.
 */
BIO *ssf_PKCS7_dataDecode(PKCS7 *p7, EVP_PKEY *pkey, BIO *in_bio, X509 *rcert);
int ssf_PKCS7_decrypt(PKCS7 *p7, EVP_PKEY *pkey, X509 *cert, BIO *out, int flags);

#ifdef __cplusplus
}
#endif

#endif /* SSF_ENVELOPE_H */
