/*
 * Certificate references of enhanced signatures: ESS signingCertificateV2 (RFC 5035, 3) and CAdES
 * OtherCertID (RFC 5126, 5.7.3), with the certificate hash over the certificate's DER encoding.
 */
#include "kvt_certref.h"

#include <climits>
#include <memory>

#include <openssl/objects.h>

#include "base/kvt_ptr.h"

// clang-format off
ASN1_SEQUENCE(MD) = {
    ASN1_SIMPLE(MD, hashAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(MD, hashValue, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(MD)

ASN1_SEQUENCE(ISSUER_SERIAL) = {
    ASN1_SEQUENCE_OF(ISSUER_SERIAL, issuer, GENERAL_NAME),
    ASN1_SIMPLE(ISSUER_SERIAL, serial, ASN1_INTEGER),
} ASN1_SEQUENCE_END(ISSUER_SERIAL)

ASN1_SEQUENCE(OTHERCERTID) = {
    ASN1_SIMPLE(OTHERCERTID, mD, MD),
    ASN1_OPT(OTHERCERTID, issuerSerial, ISSUER_SERIAL),
} ASN1_SEQUENCE_END(OTHERCERTID)

ASN1_SEQUENCE(OTHERSIGCERT) = {
    ASN1_SEQUENCE_OF(OTHERSIGCERT, Certs, OTHERCERTID),
    ASN1_SEQUENCE_OF_OPT(OTHERSIGCERT, policies, POLICYINFO),
} ASN1_SEQUENCE_END(OTHERSIGCERT)

ASN1_SEQUENCE(CERTIDV2) = {
    ASN1_OPT(CERTIDV2, hashAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(CERTIDV2, hashValue, ASN1_OCTET_STRING),
    ASN1_OPT(CERTIDV2, issuerSerial, ISSUER_SERIAL),
} ASN1_SEQUENCE_END(CERTIDV2)

ASN1_SEQUENCE(ESSCERTIDV2) = {
    ASN1_SEQUENCE_OF(ESSCERTIDV2, Certs, CERTIDV2),
    ASN1_SEQUENCE_OF_OPT(ESSCERTIDV2, policies, POLICYINFO),
} ASN1_SEQUENCE_END(ESSCERTIDV2)

IMPLEMENT_ASN1_FUNCTIONS(MD)
IMPLEMENT_ASN1_FUNCTIONS(ISSUER_SERIAL)
IMPLEMENT_ASN1_FUNCTIONS(OTHERCERTID)
IMPLEMENT_ASN1_FUNCTIONS(OTHERSIGCERT)
IMPLEMENT_ASN1_FUNCTIONS(CERTIDV2)
IMPLEMENT_ASN1_FUNCTIONS(ESSCERTIDV2)
// clang-format on

namespace
{

using OctetPtr = kvt_ptr<ASN1_OCTET_STRING>;
using IssuerSerialPtr = kvt_ptr<ISSUER_SERIAL>;
using OtherCertIdPtr = kvt_ptr<OTHERCERTID>;
using CertIdV2Ptr = kvt_ptr<CERTIDV2>;
using EssCertIdV2Ptr = kvt_ptr<ESSCERTIDV2>;
using GeneralNamePtr = kvt_ptr<GENERAL_NAME>;
using AttributePtr = kvt_ptr<X509_ATTRIBUTE>;

/* Sets alg to md's identifier without parameters; md must have an identifier. */
int set_hash_algorithm(X509_ALGOR *alg, const EVP_MD *md)
{
    ASN1_OBJECT *obj = OBJ_nid2obj(EVP_MD_get_type(md));
    // An object with no encoding, such as the one for an undefined type, cannot be written into an
    // algorithm identifier.
    if (obj == nullptr || OBJ_length(obj) == 0) {
        return 0;
    }
    // V_ASN1_UNDEF leaves the parameters absent rather than an explicit NULL.
    return X509_ALGOR_set0(alg, obj, V_ASN1_UNDEF, nullptr);
}

/* The issuer of cert as one directoryName, with its serial number. */
IssuerSerialPtr issuer_serial_new(X509 *cert)
{
    // Until the release calls below, the kvt_ptr holders own the partly built objects, so each
    // early return leaves no leak.
    IssuerSerialPtr is(ISSUER_SERIAL_new());
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!is || !name) {
        return nullptr;
    }
    X509_NAME *issuer = X509_NAME_dup(X509_get_issuer_name(cert));
    if (issuer == nullptr) {
        return nullptr;
    }
    // The set0 call hands issuer to name, and name is still owned by its holder.
    GENERAL_NAME_set0_value(name.get(), GEN_DIRNAME, issuer);
    if (!sk_GENERAL_NAME_push(is->issuer, name.get())) {
        return nullptr;
    }
    // The push succeeded, so the stack in is->issuer now owns name.
    name.release();
    ASN1_INTEGER *serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    if (serial == nullptr) {
        return nullptr;
    }
    // The structure already holds an integer of its own, which is freed before the copy takes its
    // place.
    ASN1_INTEGER_free(is->serial);
    is->serial = serial;
    return is;
}

/* Fills an algorithm, hash and issuer-serial triple, as OtherCertID and ESSCertIDv2 share it. */
int fill_cert_id(X509_ALGOR **alg, ASN1_OCTET_STRING **hash, ISSUER_SERIAL **issuer_serial, X509 *cert,
                 const EVP_MD *md)
{
    // Reuses an algorithm that is already there or allocates one; a new one stays in *alg on a
    // later failure, owned by the enclosing structure.
    if (*alg == nullptr && (*alg = X509_ALGOR_new()) == nullptr) {
        return 0;
    }
    if (!set_hash_algorithm(*alg, md)) {
        return 0;
    }
    OctetPtr value(kvt_PKCS7_cert_hash_new(md, cert));
    IssuerSerialPtr is = issuer_serial_new(cert);
    if (!value || !is) {
        return 0;
    }
    // The old hash and issuer-serial are replaced only after both new ones exist, so a failure
    // leaves them as they were.
    ASN1_OCTET_STRING_free(*hash);
    *hash = value.release();
    ISSUER_SERIAL_free(*issuer_serial);
    *issuer_serial = is.release();
    return 1;
}

} // namespace

extern "C" int kvt_PKCS7_compute_cert_hash(ASN1_OCTET_STRING *out, const EVP_MD *md, X509 *cert)
{
    if (out == nullptr || md == nullptr || cert == nullptr) {
        return 0;
    }
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the encoding; the hash covers the whole DER certificate,
    // signature included.
    const int der_len = i2d_X509(cert, &der);
    if (der_len <= 0) {
        OPENSSL_free(der);
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    const int ok = EVP_Digest(der, static_cast<size_t>(der_len), digest, &digest_len, md, nullptr);
    OPENSSL_free(der);
    // digest_len is at most EVP_MAX_MD_SIZE, for example 32 for SHA-256, so the cast to int cannot
    // overflow.
    return ok && ASN1_OCTET_STRING_set(out, digest, static_cast<int>(digest_len));
}

extern "C" ASN1_OCTET_STRING *kvt_PKCS7_cert_hash_new(const EVP_MD *md, X509 *cert)
{
    OctetPtr hash(ASN1_OCTET_STRING_new());
    if (!hash || !kvt_PKCS7_compute_cert_hash(hash.get(), md, cert)) {
        return nullptr;
    }
    return hash.release();
}

extern "C" int CERTIDV2_hash_nid(const CERTIDV2 *id)
{
    if (id == nullptr) {
        return NID_undef;
    }
    // An absent hashAlgorithm in ESSCertIDv2 means SHA-256; ESSCERTIDV2_create always writes the
    // algorithm, even for SHA-256.
    if (id->hashAlgorithm == nullptr) {
        return NID_sha256;
    }
    return OBJ_obj2nid(id->hashAlgorithm->algorithm);
}

extern "C" OTHERCERTID *OTHERCERTID_create(X509 *cert, const EVP_MD *md)
{
    if (cert == nullptr || md == nullptr) {
        return nullptr;
    }
    OtherCertIdPtr id(OTHERCERTID_new());
    // mD is dereferenced without a check: it is a required field of the template, which
    // OTHERCERTID_new allocates.
    if (!id || !fill_cert_id(&id->mD->hashAlgorithm, &id->mD->hashValue, &id->issuerSerial, cert, md)) {
        return nullptr;
    }
    return id.release();
}

extern "C" ESSCERTIDV2 *ESSCERTIDV2_create(X509 *cert, const EVP_MD *md)
{
    if (cert == nullptr || md == nullptr) {
        return nullptr;
    }
    CertIdV2Ptr id(CERTIDV2_new());
    EssCertIdV2Ptr ess(ESSCERTIDV2_new());
    if (!id || !ess || !fill_cert_id(&id->hashAlgorithm, &id->hashValue, &id->issuerSerial, cert, md)) {
        return nullptr;
    }
    // On a failed push, id and ess are both still held and freed; after it the stack owns id,
    // hence the release.
    if (!sk_CERTIDV2_push(ess->Certs, id.get())) {
        return nullptr;
    }
    id.release();
    return ess.release();
}

extern "C" int kvt_X509_ALGOR_set_md(X509_ALGOR *alg, const EVP_MD *md)
{
    return alg != nullptr && md != nullptr ? set_hash_algorithm(alg, md) : 0;
}

extern "C" X509_ATTRIBUTE *kvt_X509_ATTRIBUTE_create_der(int nid, int type, const unsigned char *der,
                                                         size_t der_len)
{
    kvt_ptr<ASN1_STRING> value(ASN1_STRING_type_new(type));
    // ASN1_STRING_set copies der, so the caller keeps its buffer; a length above INT_MAX cannot be
    // stored and is refused.
    if (der == nullptr || der_len > INT_MAX || !value ||
        ASN1_STRING_set(value.get(), der, static_cast<int>(der_len)) != 1) {
        return nullptr;
    }
    X509_ATTRIBUTE *attr = X509_ATTRIBUTE_create(nid, type, value.get());
    if (attr != nullptr) {
        value.release(); /* the attribute owns it */
    }
    return attr;
}

extern "C" int kvt_X509_ATTRIBUTE_put(STACK_OF(X509_ATTRIBUTE) * *list, X509_ATTRIBUTE *attr, int replace)
{
    if (list == nullptr || attr == nullptr) {
        return 0;
    }
    // Remembers whether the list was created here, so a failed push can free it and leave *list
    // null as found.
    const bool new_list = *list == nullptr;
    if (new_list && (*list = sk_X509_ATTRIBUTE_new_null()) == nullptr) {
        return 0;
    }
    const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr));
    // With replace zero the loop is skipped and attr is always appended, so the list may then hold
    // two attributes of one type.
    for (int i = 0; replace != 0 && i < sk_X509_ATTRIBUTE_num(*list); i++) {
        X509_ATTRIBUTE *old = sk_X509_ATTRIBUTE_value(*list, i);
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(old)) == nid) {
            // Only the first attribute of the same type is replaced; the list keeps its length and
            // the old one is freed, since the list owned it.
            sk_X509_ATTRIBUTE_set(*list, i, attr);
            X509_ATTRIBUTE_free(old);
            return 1;
        }
    }
    // On success attr belongs to the list; on failure the caller still owns it.
    if (sk_X509_ATTRIBUTE_push(*list, attr) <= 0) {
        if (new_list) {
            sk_X509_ATTRIBUTE_free(*list);
            *list = nullptr;
        }
        return 0;
    }
    return 1;
}

extern "C" int kvt_PKCS7_add1_signing_cert_v2(PKCS7_SIGNER_INFO *si, X509 *cert, const EVP_MD *md)
{
    if (si == nullptr) {
        return 0;
    }
    EssCertIdV2Ptr ess(ESSCERTIDV2_create(cert, md));
    if (!ess) {
        return 0;
    }
    unsigned char *der = nullptr;
    const int der_len = i2d_ESSCERTIDV2(ess.get(), &der);
    // der_owner releases the encoding on every return, including a failed encoding.
    const kvt_mem_ptr<> der_owner(der);
    if (der_len <= 0) {
        return 0;
    }
    AttributePtr attr(kvt_X509_ATTRIBUTE_create_der(NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE,
                                                    der, static_cast<size_t>(der_len)));
    // Replace is set, so an existing signingCertificateV2 attribute gives way to the new one.
    if (!attr || !kvt_X509_ATTRIBUTE_put(&si->auth_attr, attr.get(), 1)) {
        return 0;
    }
    // The attribute list now owns attr.
    attr.release();
    return 1;
}
