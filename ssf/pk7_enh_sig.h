/*
 * Enhanced (CAdES) signatures, what the builder and the verifier share (pk7_enh_sig.cpp): the object
 * identifiers of the signed and unsigned attributes the toolkit adds beyond the crypto library's
 * table, references to certificates, CRLs and OCSP responses and their matching, the inputs of
 * ES-C time stamps, and the readers of the evidence attributes (certificate values and
 * references). The ASN.1 types of revocation references and values, which the application
 * reads too, are declared in ssf_app.h.
 */
#ifndef SSF_PK7_ENH_SIG_H
#define SSF_PK7_ENH_SIG_H

#include <stddef.h>

#include <openssl/asn1t.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "kvt_certref.h"
#include "ssf_app.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * SSF_register_additional_OIDS finds the NIDs of signingCertificateV2
 * (1.2.840.113549.1.9.16.2.47, the library's own object) and archiveTimestampV2
 * (1.2.840.113549.1.9.16.2.48, created with the system's objects when the crypto library is
 * initialised), logs them and keeps them for ssf_nid_signing_certificate_v2 and
 * ssf_nid_archive_timestamp_v2. Returns 0, or -1 with an ERROR record when one is not in the
 * object table. Creates nothing; any number of calls find the same NIDs.
 */
int SSF_register_additional_OIDS(void);

/* The NIDs found by the last successful SSF_register_additional_OIDS; NID_undef (0) before. */
int ssf_nid_signing_certificate_v2(void);
int ssf_nid_archive_timestamp_v2(void);

/* has_signing_certificate_v2: 1 when the SignerInfo carries the signed attribute
 * signingCertificateV2, else 0. */
int has_signing_certificate_v2(PKCS7_SIGNER_INFO *si);

/*
 * ssf_ISSUER_SERIAL_cmp: 0 when the first directory name of the reference's issuer equals the
 * issuer name and its serial equals the serial number, else -1 (with an ERROR record).
 */
int ssf_ISSUER_SERIAL_cmp(const ISSUER_SERIAL *is, const X509_NAME *issuer, const ASN1_INTEGER *serial);

/* certid_and_cert_match: 1 when the OtherCertID names the certificate (digest and, when present,
 * issuer and serial number), else 0. */
int certid_and_cert_match(const OTHERCERTID *certid, X509 *cert);

/*
 * check_ess_signing_cert: 1 when the SignerInfo's otherSigningCertificate and signingCertificateV2
 * attributes (whichever are present, at least one) name the certificate by their first entry,
 * else 0.
 */
int check_ess_signing_cert(PKCS7_SIGNER_INFO *si, X509 *cert);

/* new_complete_revocation_refs: references of one CRL_OCSP_REF with empty crlids and ocspids. */
COMPLETE_REVOCATION_REFS *new_complete_revocation_refs(void);
/* new_revocation_values: values with empty crlVals and ocspVals. */
REVOCATION_VALUES *new_revocation_values(void);

/* ssf_respid_of: the responder id of a basic OCSP response as a new SSF_RESPID, or NULL. */
SSF_RESPID *ssf_respid_of(const OCSP_BASICRESP *bs);

/*
 * make_crl_id: a reference to the CRL: its digest md over the whole DER, its issuer, thisUpdate
 * and, when it has one, its cRLNumber. NULL (with an ERROR record) on failure.
 */
CRL_VALIDATED_ID *make_crl_id(const EVP_MD *md, X509_CRL *crl);
/* make_ocsp_id: a reference to the basic response: responderId, producedAt, digest md of its DER. */
OCSP_RESPONSES_ID *make_ocsp_id(const EVP_MD *md, OCSP_BASICRESP *bs);

/* crlid_and_crl_match: 1 when the reference names the CRL (hash, and the identifier when present). */
int crlid_and_crl_match(X509_CRL *crl, const CRL_VALIDATED_ID *crlid);
/* find_crl_in_list: 1 when some CRL of the stack matches the reference, else 0. */
int find_crl_in_list(const CRL_VALIDATED_ID *crlid, STACK_OF(X509_CRL) * crls);
/* ocspid_and_ocsp_match: 1 when the reference names the basic response, else 0. */
int ocspid_and_ocsp_match(const OCSP_RESPONSES_ID *ocspid, OCSP_BASICRESP *bs);
/* find_ocsp_in_list: 1 when some response of the stack matches the reference, else 0. */
int find_ocsp_in_list(const OCSP_RESPONSES_ID *ocspid, STACK_OF(OCSP_BASICRESP) * list);
/* find_cert_in_list: 1 when some certificate of the stack matches the OtherCertID, else 0. */
int find_cert_in_list(const OTHERCERTID *certid, STACK_OF(X509) * certs);

/* ssf_OCSP_RESPID_cmp: 0 when both responder ids are of the same choice and equal, else 1. */
int ssf_OCSP_RESPID_cmp(const SSF_RESPID *a, const SSF_RESPID *b);
/* ocsp_certid_cmp: 0 when both are NULL or have equal name hash, key hash and serial, else -1. */
int ocsp_certid_cmp(const OCSP_CERTID *a, const OCSP_CERTID *b);

/*
 * add_ocsp_cert: adds to the request (made when *req is NULL) the CertID of cert under issuer,
 * hashed with md (the signer's digest); a copy of the CertID is pushed onto ids when ids is not
 * NULL. No nonce, no extensions, no requestor signature. Returns 1, or 0 with an ERROR record.
 */
int add_ocsp_cert(X509 *issuer, OCSP_REQUEST **req, X509 *cert, STACK_OF(OCSP_CERTID) * ids,
                  const EVP_MD *md);

/* find_attr_by_nid: the first attribute of that type in the stack, or NULL. */
X509_ATTRIBUTE *find_attr_by_nid(int nid, STACK_OF(X509_ATTRIBUTE) * attrs);

/*
 * get_esc_timestamp_tbs: the bytes an ES-C time stamp covers: the contents of the signature value,
 * then the DER of the unsigned attributes signature time stamp (.14), complete certificate
 * references (.21) and complete revocation references (.22). With with_headers 0 the tag and
 * length octets of each attribute's outer SEQUENCE are left out. Returns a malloc'ed buffer (free
 * it with free) and its length in *len, or NULL when an attribute is missing or malformed.
 */
unsigned char *get_esc_timestamp_tbs(PKCS7_SIGNER_INFO *si, size_t *len, int with_headers);

/*
 * buf_append: grows the malloc'ed buffer (NULL: a new one) by count bytes copied from src and adds
 * count to *len. Returns the buffer, or NULL when memory runs out; the old buffer is then freed
 * and *len is unchanged.
 */
unsigned char *buf_append(unsigned char *buf, size_t count, size_t *len, const void *src);

/* add_cert_to_stack_once pushes a reference of cert unless an equal certificate is there; 1, or 0
 * when memory runs out. add_certs_to_stack_once does it for every certificate of certs. */
int add_cert_to_stack_once(STACK_OF(X509) * stack, X509 *cert);
int add_certs_to_stack_once(STACK_OF(X509) * stack, STACK_OF(X509) * certs);

/*
 * SSF_PKCS7_add_attribute appends to the SignerInfo's unsigned attributes an attribute of the NID
 * with one value of the ASN.1 type (V_ASN1_SEQUENCE) whose encoding is der. 1, or 0.
 */
int SSF_PKCS7_add_attribute(const unsigned char *der, size_t der_len, int nid, int type,
                            PKCS7_SIGNER_INFO *si);

/* bytes_to_hex_string: the octets as "%02x" separated by blanks, at most 341 octets, in a buffer
 * of the calling thread; "" for NULL. */
const char *bytes_to_hex_string(const ASN1_STRING *s);

/* compare_ts_gen_time: the genTimes of two TSTInfos compared by time value: <0, 0 or >0. */
int compare_ts_gen_time(const TS_TST_INFO *a, const TS_TST_INFO *b);

#ifdef __cplusplus
}

#include <vector>

#include "base/kvt_ptr.h"
#include "ssf_call.h"
KVT_PTR_FREE(MD, MD_free)

/* ---- Reading the evidence attributes ------------------------------------------------------------- */

/* ssf_sequence_value: the DER of an attribute value that is a SEQUENCE (a ContentInfo, a SEQUENCE
 * OF), or NULL. ssf_unsigned_sequence: that of the first value of the SignerInfo's unsigned
 * attribute of the NID (NULL for NID_undef). */
const ASN1_STRING *ssf_sequence_value(const ASN1_TYPE *value);
const ASN1_STRING *ssf_unsigned_sequence(PKCS7_SIGNER_INFO *si, int nid);

/* ssf_has_unsigned: whether the SignerInfo carries the unsigned attribute of the NID. */
bool ssf_has_unsigned(PKCS7_SIGNER_INFO *si, int nid);

/*
 * ssf_decode_certificate_element (ssf_app.h) within a toolkit call: the same encoding gives the same
 * certificate again, decoded once per call.
 */
X509 *ssf_decode_certificate_element(SsfCall &call, const unsigned char **p, long n);

/* ssf_decode_certificates: the certificates of a DER SEQUENCE OF Certificate (a new stack), or NULL
 * when it is malformed, an element does not decode or bytes are left over. ssf_certificate_values:
 * those of the SignerInfo's certificate values (.23), or NULL when it has none. */
STACK_OF(X509) * ssf_decode_certificates(SsfCall &call, const ASN1_STRING *seq);
STACK_OF(X509) * ssf_certificate_values(SsfCall &call, PKCS7_SIGNER_INFO *si);

/* ssf_decode_other_cert_ids: the OtherCertIDs of a DER SEQUENCE OF OtherCertID (certificate
 * references, .21) appended to ids; false when it does not decode. */
bool ssf_decode_other_cert_ids(const ASN1_STRING *seq, std::vector<kvt_ptr<OTHERCERTID>> *ids);

/* ssf_append_cert_refs appends references of every certificate of from (NULL: none) to to; false
 * when memory runs out. ssf_share_certificates: a new stack of references of from's certificates. */
bool ssf_append_cert_refs(STACK_OF(X509) * to, STACK_OF(X509) * from);
STACK_OF(X509) * ssf_share_certificates(STACK_OF(X509) * from);

/*
 * SsfCertDigests: the certificates' digests for one run of comparisons with references, each
 * certificate's digest computed once per digest algorithm rather than once per reference. The
 * certificates must outlive it.
 */
class SsfCertDigests
{
  public:
    /* The digest of cert with md (of md_nid) into value (EVP_MAX_MD_SIZE bytes) and *length; false
     * when it cannot be computed. */
    bool digest(X509 *cert, int md_nid, const EVP_MD *md, unsigned char *value, unsigned int *length);

  private:
    struct Digest {
        X509 *cert = nullptr;
        int md_nid = NID_undef;
        bool ok = false;
        unsigned int length = 0;
        unsigned char value[EVP_MAX_MD_SIZE] = {0};
    };
    std::vector<Digest> digests_;
};

/* certid_and_cert_match and find_cert_in_list with the certificates' digests from digests: the
 * same answers and log lines. */
int certid_and_cert_match(const OTHERCERTID *certid, X509 *cert, SsfCertDigests *digests);
int find_cert_in_list(const OTHERCERTID *certid, STACK_OF(X509) * certs, SsfCertDigests *digests);
#endif

#endif /* SSF_PK7_ENH_SIG_H */
