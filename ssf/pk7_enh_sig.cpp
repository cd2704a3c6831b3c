/*
 * Enhanced-signature attribute identifiers (see pk7_enh_sig.h).
 */
#include "pk7_enh_sig.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "base/kvt_ptr.h"
#include "trace_log.h"

namespace
{

// Holds NID_undef until SSF_register_additional_OIDS stores a NID, so readers that run before
// registration see NID_undef.
std::atomic<int> g_nNID_id_smime_aa_ets_SigCertV2{NID_undef};
std::atomic<int> g_nNID_id_smime_aa_ets_ArchTsV2{NID_undef};

// Pairs a dotted identifier with the text the log uses for it and the slot that receives its NID;
// only the registration loop reads it.
struct AttributeOid {
    const char *oid;
    const char *what; /* as the log names it */
    const char *nid_name;
    std::atomic<int> *nid;
};

/* The NID of the object with this dotted identifier (names are not looked at), or NID_undef. */
int nid_by_oid(const char *oid)
{
    // With no_name set to 1, only the dotted numeric form is parsed. OBJ_obj2nid then gives
    // NID_undef when the object is not in the library's object table.
    const kvt_ptr<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    return obj != nullptr ? OBJ_obj2nid(obj.get()) : NID_undef;
}

} // namespace

extern "C" int SSF_register_additional_OIDS(void)
{
    static const char *const kFunc = "SSF_register_additional_OIDS";
    const AttributeOid oids[] = {
        {"1.2.840.113549.1.9.16.2.47", "SigningCertificateV2OID", "g_nNID_id_smime_aa_ets_SigCertV2",
         &g_nNID_id_smime_aa_ets_SigCertV2},
        {"1.2.840.113549.1.9.16.2.48", "ArchiveTimestampV2OID", "g_nNID_id_smime_aa_ets_ArchTsV2",
         &g_nNID_id_smime_aa_ets_ArchTsV2},
    };
    // Stops at the first identifier with no NID and returns -1. NIDs already stored for earlier
    // entries stay stored.
    for (const AttributeOid &a : oids) {
        const int nid = nid_by_oid(a.oid);
        if (nid == NID_undef) {
            log_error("%s() : OBJ_txt2obj( %s ) failed: %s is not in the object table", kFunc, a.what, a.oid);
            log_crypto_errors();
            return -1;
        }
        // Release store paired with the acquire loads in the two accessors below, so a thread that
        // reads the NID also sees everything written before registration.
        a.nid->store(nid, std::memory_order_release);
        log_write("%s() : %s = %d", kFunc, a.nid_name, nid);
    }
    return 0;
}

extern "C" int ssf_nid_signing_certificate_v2(void)
{
    // NID_undef when registration has not run or failed at this entry.
    return g_nNID_id_smime_aa_ets_SigCertV2.load(std::memory_order_acquire);
}

extern "C" int ssf_nid_archive_timestamp_v2(void)
{
    return g_nNID_id_smime_aa_ets_ArchTsV2.load(std::memory_order_acquire);
}

/* The signing-certificate references: which certificate a SignerInfo says it was made with. */

namespace
{

/* The value of the signed attribute with this dotted identifier as a SEQUENCE, or NULL. */
const ASN1_STRING *signed_attribute_sequence(PKCS7_SIGNER_INFO *si, const char *oid)
{
    // The NID is looked up again on every call. An identifier missing from the object table reads
    // as an absent attribute.
    const int nid = nid_by_oid(oid);
    if (nid == NID_undef) {
        return nullptr;
    }
    const ASN1_TYPE *value = PKCS7_get_signed_attribute(si, nid);
    // Only a SEQUENCE-typed value is returned. An attribute stored with any other ASN.1 type is
    // treated as absent.
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) {
        return nullptr;
    }
    return value->value.sequence;
}

constexpr const char *kOidSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char *kOidOtherSigningCertificate = "1.2.840.113549.1.9.16.2.19";

/*
 * 1 when the certificate's digest with the digest of this NID equals the value, else 0; the digest
 * from digests when given.
 */
int digest_matches(const char *func, const char *step_md, const char *step_digest, int md_nid, X509 *cert,
                   const ASN1_OCTET_STRING *value, SsfCertDigests *digests)
{
    // A digest algorithm the library cannot resolve by NID counts as a mismatch, not as an error
    // code.
    const EVP_MD *md = EVP_get_digestbynid(md_nid);
    if (md == nullptr) {
        log_error("%s() %s : EVP_get_digestbyobj() failed", func, step_md);
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // With a cache the digest comes from SsfCertDigests::digest, which computes it once per
    // certificate pointer and NID. Without one, X509_digest runs every time.
    if (digests != nullptr ? !digests->digest(cert, md_nid, md, digest, &length)
                           : X509_digest(cert, md, digest, &length) != 1) {
        log_error("%s() %s : X509_digest() failed", func, step_digest);
        return 0;
    }
    // Both length and bytes must agree; CRYPTO_memcmp compares in constant time. A NULL value, or
    // a value of a different length (a 20-byte value against a 32-byte digest), gives 0.
    return value != nullptr && static_cast<unsigned int>(ASN1_STRING_length(value)) == length &&
                   CRYPTO_memcmp(ASN1_STRING_get0_data(value), digest, length) == 0
               ? 1
               : 0;
}

} // namespace

extern "C" int has_signing_certificate_v2(PKCS7_SIGNER_INFO *si)
{
    // 1 only when the SigningCertificateV2 signed attribute exists as a SEQUENCE. Its contents are
    // not decoded here.
    return si != nullptr && signed_attribute_sequence(si, kOidSigningCertificateV2) != nullptr ? 1 : 0;
}

extern "C" int ssf_ISSUER_SERIAL_cmp(const ISSUER_SERIAL *is, const X509_NAME *issuer,
                                     const ASN1_INTEGER *serial)
{
    static const char *const func = "ssf_ISSUER_SERIAL_cmp";
    if (is == nullptr || issuer == nullptr || serial == nullptr) {
        log_error("%s() 1 : bad args", func);
        return -1;
    }
    const X509_NAME *name = nullptr;
    // Only the first directoryName among the issuer GeneralNames is used; other name forms are
    // skipped.
    for (int i = 0; i < sk_GENERAL_NAME_num(is->issuer); ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(is->issuer, i);
        if (gn->type == GEN_DIRNAME) {
            name = gn->d.directoryName;
            break;
        }
    }
    // An IssuerSerial with no directoryName cannot be matched and returns -1, the same as a
    // mismatch.
    if (name == nullptr) {
        log_error("%s() 2 : GEN_DIRNAME name not found in certid->issuerSerial->issuer", func);
        return -1;
    }
    // Name comparison goes through X509_NAME_cmp on canonical encodings. A zero result is required
    // before the serial is even looked at.
    if (X509_NAME_cmp(name, issuer) != 0) {
        log_error("%s() 3 : issuer names in certificate and Cert-ID don't match", func);
        return -1;
    }
    // Returns 0 only when both issuer and serial agree, -1 for every failure, so callers test for
    // != 0.
    if (ASN1_INTEGER_cmp(is->serial, serial) != 0) {
        log_error("%s() 4 : serial numbers in certificate and Cert-ID don't match", func);
        return -1;
    }
    return 0;
}

extern "C" int certid_and_cert_match(const OTHERCERTID *certid, X509 *cert)
{
    return certid_and_cert_match(certid, cert, nullptr);
}

int certid_and_cert_match(const OTHERCERTID *certid, X509 *cert, SsfCertDigests *digests)
{
    static const char *const func = "certid_and_cert_match";
    // Returns 0, no match, for bad arguments as well as for a mismatch. Callers cannot tell the
    // two apart except by the log.
    if (certid == nullptr || certid->mD == nullptr || cert == nullptr) {
        log_error("%s() 1 : bad args", func);
        return 0;
    }
    // The digest algorithm comes from the Cert-ID itself, so each reference may use a different
    // hash.
    const int md_nid = OBJ_obj2nid(certid->mD->hashAlgorithm->algorithm);
    if (digest_matches(func, "2", "3", md_nid, cert, certid->mD->hashValue, digests) != 1) {
        log_debug("%s() 4 : digest of certificate doesn't match Cert-ID", func);
        return 0;
    }
    // issuerSerial is optional in the Cert-ID. Without it the digest alone decides the match.
    if (certid->issuerSerial != nullptr &&
        ssf_ISSUER_SERIAL_cmp(certid->issuerSerial, X509_get_issuer_name(cert),
                              X509_get0_serialNumber(cert)) != 0) {
        log_error("%s() 5 : issuer and serial number in certificate and in CERT-ID don't match", func);
        return 0;
    }
    return 1;
}

extern "C" int check_ess_signing_cert(PKCS7_SIGNER_INFO *si, X509 *cert)
{
    static const char *const func = "check_ess_signing_cert";
    if (si == nullptr || cert == nullptr) {
        log_error("%s() 1 : bad args", func);
        return 0;
    }
    // Both attributes are read up front. When both are present, both must match the certificate.
    const ASN1_STRING *other = signed_attribute_sequence(si, kOidOtherSigningCertificate);
    const ASN1_STRING *v2 = signed_attribute_sequence(si, kOidSigningCertificateV2);
    // The OtherSigningCertificate attribute is checked first; on failure the function returns 0
    // without looking at the V2 attribute.
    if (other != nullptr) {
        const unsigned char *p = ASN1_STRING_get0_data(other);
        OTHERSIGCERT *osc = d2i_OTHERSIGCERT(nullptr, &p, ASN1_STRING_length(other));
        if (osc == nullptr) {
            log_error("%s() 3 : d2i_OTHERSIGCERT() failed", func);
            return 0;
        }
        int ok = 0;
        // Only the first OTHERCERTID, the one naming the signer, is compared; any further entries
        // are ignored.
        if (sk_OTHERCERTID_num(osc->Certs) <= 0) {
            log_error("%s() 4 : OtherSigningCertificate attribute is empty", func);
        } else if (sk_OTHERCERTID_value(osc->Certs, 0) == nullptr) {
            log_error("%s() 5 : no OTHERCERTID found in OtherSigningCertificate attribute", func);
        } else if (certid_and_cert_match(sk_OTHERCERTID_value(osc->Certs, 0), cert) != 1) {
            log_error(
                "%s() 6 : OTHERCERTID in OtherSigningCertificate attribute and signer's certificate don't "
                "match",
                func);
        } else {
            ok = 1;
        }
        // Freed on every path out of this branch before ok is acted on, so the decoded structure
        // never outlives the check.
        OTHERSIGCERT_free(osc);
        if (ok == 0) {
            return 0;
        }
        // OtherSigningCertificate matched and no V2 attribute exists, so it alone decides success.
        if (v2 == nullptr) {
            return 1;
        }
    } else if (v2 == nullptr) {
        log_error("%s() 2 : neither OtherSigningCertificate nor SigningCertificateV2 attribute found", func);
        return 0;
    }
    // Reached either with only the V2 attribute, or after OtherSigningCertificate already matched
    // and V2 must also match.
    const unsigned char *p = ASN1_STRING_get0_data(v2);
    ESSCERTIDV2 *ess = d2i_ESSCERTIDV2(nullptr, &p, ASN1_STRING_length(v2));
    if (ess == nullptr) {
        log_error("%s() 7 : d2i_ESSCERTIDV2() failed", func);
        return 0;
    }
    int ok = 0;
    // As for the older attribute, only the first CERTIDV2 is compared with the certificate.
    const CERTIDV2 *id = sk_CERTIDV2_num(ess->Certs) > 0 ? sk_CERTIDV2_value(ess->Certs, 0) : nullptr;
    if (sk_CERTIDV2_num(ess->Certs) <= 0) {
        log_error("%s() 8 : SigningCertificateV2 attribute is empty", func);
    } else if (id == nullptr) {
        log_error("%s() 9 : no CERTIDV2 found in SigningCertificateV2 attribute", func);
    } else if (digest_matches(func, "10", "11", CERTIDV2_hash_nid(id), cert, id->hashValue, nullptr) != 1) {
        log_error("%s() 12 : digest of certificate and digest in CERTIDV2 don't match", func);
    } else if (id->issuerSerial != nullptr &&
               ssf_ISSUER_SERIAL_cmp(id->issuerSerial, X509_get_issuer_name(cert),
                                     X509_get0_serialNumber(cert)) != 0) {
        log_error("%s() 13 : issuer and serial number in certificate and in CERTIDV2 don't match", func);
    } else {
        ok = 1;
    }
    ESSCERTIDV2_free(ess);
    return ok;
}

/* Revocation references and values. */

ASN1_SEQUENCE(CRL_IDENTIFIER) = {
    ASN1_SIMPLE(CRL_IDENTIFIER, crlIssuer, X509_NAME),
    ASN1_SIMPLE(CRL_IDENTIFIER, crlIssuedTime, ASN1_TIME),
    ASN1_OPT(CRL_IDENTIFIER, crlNumber, ASN1_INTEGER),
} ASN1_SEQUENCE_END(CRL_IDENTIFIER)

ASN1_SEQUENCE(CRL_VALIDATED_ID) = {
    ASN1_SIMPLE(CRL_VALIDATED_ID, crlHash, MD),
    ASN1_OPT(CRL_VALIDATED_ID, crlIdentifier, CRL_IDENTIFIER),
} ASN1_SEQUENCE_END(CRL_VALIDATED_ID)

ASN1_SEQUENCE(CRL_LIST_ID) = {
    ASN1_SEQUENCE_OF(CRL_LIST_ID, crls, CRL_VALIDATED_ID),
} ASN1_SEQUENCE_END(CRL_LIST_ID)

ASN1_CHOICE(SSF_RESPID) =
    {
        ASN1_EXP(SSF_RESPID, value.byName, X509_NAME, 1),
        ASN1_EXP(SSF_RESPID, value.byKey, ASN1_OCTET_STRING, 2),
} ASN1_CHOICE_END(SSF_RESPID)

        ASN1_SEQUENCE(OCSP_IDENTIFIER) = {
            ASN1_SIMPLE(OCSP_IDENTIFIER, responderId, SSF_RESPID),
            ASN1_SIMPLE(OCSP_IDENTIFIER, producedAt, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(OCSP_IDENTIFIER)

ASN1_SEQUENCE(OCSP_RESPONSES_ID) = {
    ASN1_SIMPLE(OCSP_RESPONSES_ID, OcspIdentifier, OCSP_IDENTIFIER),
    ASN1_OPT(OCSP_RESPONSES_ID, ocspRepHash, MD),
} ASN1_SEQUENCE_END(OCSP_RESPONSES_ID)

ASN1_SEQUENCE(OCSP_LIST_ID) = {
    ASN1_SEQUENCE_OF(OCSP_LIST_ID, OcspRespIds, OCSP_RESPONSES_ID),
} ASN1_SEQUENCE_END(OCSP_LIST_ID)

ASN1_SEQUENCE(CRL_OCSP_REF) = {
    ASN1_EXP_OPT(CRL_OCSP_REF, crlids, CRL_LIST_ID, 0),
    ASN1_EXP_OPT(CRL_OCSP_REF, ocspids, OCSP_LIST_ID, 1),
} ASN1_SEQUENCE_END(CRL_OCSP_REF)

ASN1_ITEM_TEMPLATE(COMPLETE_REVOCATION_REFS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, CrlOcspRefs,
                                                                     CRL_OCSP_REF)
    ASN1_ITEM_TEMPLATE_END(COMPLETE_REVOCATION_REFS)

ASN1_SEQUENCE(REVOCATION_VALUES) = {
    ASN1_EXP_SEQUENCE_OF_OPT(REVOCATION_VALUES, crlVals, X509_CRL, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(REVOCATION_VALUES, ocspVals, OCSP_BASICRESP, 1),
} ASN1_SEQUENCE_END(REVOCATION_VALUES)

IMPLEMENT_ASN1_FUNCTIONS(CRL_IDENTIFIER)
IMPLEMENT_ASN1_FUNCTIONS(CRL_VALIDATED_ID)
IMPLEMENT_ASN1_FUNCTIONS(CRL_LIST_ID)
IMPLEMENT_ASN1_FUNCTIONS(SSF_RESPID)

extern "C" SSF_RESPID *SSF_RESPID_dup(const SSF_RESPID *id)
{
    // ASN1_item_dup copies by encoding and decoding through the SSF_RESPID template. It returns
    // NULL when that fails or id is NULL.
    return static_cast<SSF_RESPID *>(ASN1_item_dup(ASN1_ITEM_rptr(SSF_RESPID), id));
}

IMPLEMENT_ASN1_FUNCTIONS(OCSP_IDENTIFIER)
IMPLEMENT_ASN1_FUNCTIONS(OCSP_RESPONSES_ID)
IMPLEMENT_ASN1_FUNCTIONS(OCSP_LIST_ID)
IMPLEMENT_ASN1_FUNCTIONS(CRL_OCSP_REF)
IMPLEMENT_ASN1_FUNCTIONS(COMPLETE_REVOCATION_REFS)
IMPLEMENT_ASN1_FUNCTIONS(REVOCATION_VALUES)

extern "C" COMPLETE_REVOCATION_REFS *new_complete_revocation_refs(void)
{
    // The structure starts with exactly one CrlOcspRef, holding empty CRL and OCSP id lists, for
    // callers to fill.
    kvt_ptr<COMPLETE_REVOCATION_REFS> refs(COMPLETE_REVOCATION_REFS_new());
    CRL_OCSP_REF *ref = CRL_OCSP_REF_new();
    // After a successful push, refs owns ref, so the later early return frees both through refs.
    // Before the push, ref is freed here.
    if (!refs || ref == nullptr || sk_CRL_OCSP_REF_push(refs.get(), ref) <= 0) {
        CRL_OCSP_REF_free(ref);
        return nullptr;
    }
    // Both id lists are created even though the template marks them optional, so callers can push
    // without testing for NULL.
    ref->crlids = CRL_LIST_ID_new();
    ref->ocspids = OCSP_LIST_ID_new();
    if (ref->crlids == nullptr || ref->ocspids == nullptr) {
        return nullptr;
    }
    return refs.release();
}

extern "C" REVOCATION_VALUES *new_revocation_values(void)
{
    // Both value lists start empty rather than NULL so callers can push CRLs and responses
    // directly. A failed allocation frees the whole structure through vals.
    kvt_ptr<REVOCATION_VALUES> vals(REVOCATION_VALUES_new());
    if (!vals) {
        return nullptr;
    }
    vals->crlVals = sk_X509_CRL_new_null();
    vals->ocspVals = sk_OCSP_BASICRESP_new_null();
    if (vals->crlVals == nullptr || vals->ocspVals == nullptr) {
        return nullptr;
    }
    return vals.release();
}

namespace
{

/* A new MD of md's identifier (no parameters) and the value. */
MD *make_md(const EVP_MD *md, const unsigned char *value, unsigned int length)
{
    // MD_new is taken to supply hashAlgorithm and hashValue already allocated; both are filled in
    // place. Any failure frees the partial MD.
    kvt_ptr<MD> out(MD_new());
    if (!out || kvt_X509_ALGOR_set_md(out->hashAlgorithm, md) != 1 ||
        ASN1_OCTET_STRING_set(out->hashValue, value, static_cast<int>(length)) != 1) {
        return nullptr;
    }
    return out.release();
}

/* 1 when the MD's value equals the digest (by its algorithm) of the DER of the item, else 0. */
int md_matches(const char *func, const char *step_md, const char *step_digest, const char *step_cmp,
               const MD *md, const ASN1_ITEM *it, void *obj)
{
    // A NULL MD or an unknown hash algorithm gives 0, the same result as a wrong digest.
    const EVP_MD *evp = md != nullptr ? EVP_get_digestbyobj(md->hashAlgorithm->algorithm) : nullptr;
    if (evp == nullptr) {
        log_error("%s() %s : EVP_get_digestbyobj() failed", func, step_md);
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the item's full DER encoding as re-encoded by the library from obj, not
    // any bytes originally received.
    if (ASN1_item_digest(it, evp, obj, digest, &length) != 1) {
        log_error("%s() %s", func, step_digest);
        log_crypto_errors();
        return 0;
    }
    // Length is checked first so CRYPTO_memcmp never reads past the shorter value.
    if (static_cast<unsigned int>(ASN1_STRING_length(md->hashValue)) != length ||
        CRYPTO_memcmp(ASN1_STRING_get0_data(md->hashValue), digest, length) != 0) {
        log_error("%s() %s", func, step_cmp);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" SSF_RESPID *ssf_respid_of(const OCSP_BASICRESP *bs)
{
    const ASN1_OCTET_STRING *key = nullptr;
    const X509_NAME *name = nullptr;
    // A response whose responder id cannot be read yields NULL, so ocspid_and_ocsp_match treats it
    // as no match.
    if (bs == nullptr || OCSP_resp_get0_id(bs, &key, &name) != 1) {
        return nullptr;
    }
    kvt_ptr<SSF_RESPID> id(SSF_RESPID_new());
    if (!id) {
        return nullptr;
    }
    // A responder named by name is kept as byName; otherwise the key hash is copied as byKey.
    if (name != nullptr) {
        id->type = SSF_RESPID_BY_NAME;
        id->value.byName = X509_NAME_dup(name);
    } else {
        id->type = SSF_RESPID_BY_KEY;
        id->value.byKey = ASN1_OCTET_STRING_dup(key);
    }
    // value is the CHOICE's union, so testing byName checks whichever member was just set. A
    // failed dup of either form returns NULL and frees id.
    return id->value.byName != nullptr ? id.release() : nullptr;
}

extern "C" CRL_VALIDATED_ID *make_crl_id(const EVP_MD *md, X509_CRL *crl)
{
    static const char *const func = "make_crl_id";
    if (md == nullptr || crl == nullptr) {
        log_error("%s() 1 : bad_args", func);
        return nullptr;
    }
    // Builds a CrlValidatedID: the digest of the CRL's DER under md, plus an identifier holding
    // issuer, issued time and, when present, the CRL number.
    kvt_ptr<CRL_VALIDATED_ID> id(CRL_VALIDATED_ID_new());
    if (!id) {
        log_error("%s() 2 : CRL_VALIDATED_ID_new() failed", func);
        return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The hash object made by CRL_VALIDATED_ID_new is dropped and replaced by make_md's result.
    // Setting NULL first keeps id free of a dangling pointer if the digest fails.
    MD_free(id->crlHash);
    id->crlHash = nullptr;
    if (X509_CRL_digest(crl, md, digest, &length) != 1 ||
        (id->crlHash = make_md(md, digest, length)) == nullptr) {
        log_error("%s() 3 : X509_CRL_digest() failed", func);
        log_crypto_errors();
        return nullptr;
    }
    kvt_ptr<CRL_IDENTIFIER> ident(CRL_IDENTIFIER_new());
    // X509_NAME_set replaces crlIssuer with a copy of the CRL's issuer, so the identifier owns its
    // own name.
    if (!ident || X509_NAME_set(&ident->crlIssuer, X509_CRL_get_issuer(crl)) != 1) {
        log_error("%s() 4 : CRL_IDENTIFIER_new() failed", func);
        return nullptr;
    }
    /* thisUpdate as UTCTime up to 2049, GeneralizedTime from 2050 (RFC 5280, 4.1.2.5). */
    ASN1_TIME_free(ident->crlIssuedTime);
    // The copy is normalized to the form the comment above gives, and is compared later by time
    // value in crlid_and_crl_match.
    ident->crlIssuedTime = ASN1_STRING_dup(X509_CRL_get0_lastUpdate(crl));
    if (ident->crlIssuedTime == nullptr || ASN1_TIME_normalize(ident->crlIssuedTime) != 1) {
        log_error("%s() 4 : crl has an invalid 'lastUpdate' field", func);
        return nullptr;
    }
    // crit is -1 when the CRL has no CRL number. The field is optional, so the identifier is built
    // without one.
    int crit = 0;
    ident->crlNumber = static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(crl, NID_crl_number, &crit, nullptr));
    // A NULL result with crit other than -1 means the extension is present but unreadable or
    // repeated, which fails the whole identifier.
    if (ident->crlNumber == nullptr && crit != -1) {
        log_error("%s() 4 : failed to parse CRL number in CRL", func);
        return nullptr;
    }
    id->crlIdentifier = ident.release();
    return id.release();
}

extern "C" OCSP_RESPONSES_ID *make_ocsp_id(const EVP_MD *md, OCSP_BASICRESP *bs)
{
    static const char *const func = "make_ocsp_id";
    if (md == nullptr || bs == nullptr) {
        log_error("%s() 1 : bad_args", func);
        return nullptr;
    }
    kvt_ptr<OCSP_RESPONSES_ID> id(OCSP_RESPONSES_ID_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The hash covers the DER of the whole BasicOCSPResponse, the same item ocspid_and_ocsp_match
    // later digests to compare.
    if (!id || ASN1_item_digest(ASN1_ITEM_rptr(OCSP_BASICRESP), md, bs, digest, &length) != 1 ||
        (id->ocspRepHash = make_md(md, digest, length)) == nullptr) {
        log_error("%s() 2 : OCSP_BASICRESP_digest() failed", func);
        log_crypto_errors();
        return nullptr;
    }
    OCSP_IDENTIFIER *ident = id->OcspIdentifier;
    // The default responderId from OCSP_IDENTIFIER_new is replaced by one built from the response
    // itself.
    SSF_RESPID_free(ident->responderId);
    ident->responderId = ssf_respid_of(bs);
    const ASN1_GENERALIZEDTIME *produced = OCSP_resp_get0_produced_at(bs);
    // producedAt is copied byte for byte, because ocspid_and_ocsp_match compares it with
    // ASN1_STRING_cmp and not by time value.
    if (ident->responderId == nullptr || produced == nullptr ||
        ASN1_STRING_copy(ident->producedAt, produced) != 1) {
        log_error("%s() 3 : responderId or producedAt not copied", func);
        return nullptr;
    }
    return id.release();
}

extern "C" int crlid_and_crl_match(X509_CRL *crl, const CRL_VALIDATED_ID *crlid)
{
    static const char *const func = "crlid_and_crl_match";
    if (crl == nullptr || crlid == nullptr) {
        log_error("%s() 1 : bad_args", func);
        return 0;
    }
    log_debug("%s() begin: crlid = 0x%p, crl = 0x%p", func, static_cast<const void *>(crlid),
              static_cast<const void *>(crl));
    // The CRL hash is mandatory and checked first; a CRL-ID whose hash fails to match is rejected
    // before its identifier is examined.
    if (md_matches(func, "2", "3 : X509_CRL_digest() failed", "4 : CRL digest doesn't match CRL-ID",
                   crlid->crlHash, ASN1_ITEM_rptr(X509_CRL), crl) != 1) {
        return 0;
    }
    const CRL_IDENTIFIER *ident = crlid->crlIdentifier;
    // The identifier is optional; when absent, the hash match alone decides.
    if (ident != nullptr) {
        if (X509_NAME_cmp(ident->crlIssuer, X509_CRL_get_issuer(crl)) != 0) {
            log_error("%s() 5 : CRL issuer name doesn't match CRL-ID", func);
            return 0;
        }
        /* By time value: the same instant may be written as UTCTime or GeneralizedTime. */
        if (ASN1_TIME_compare(ident->crlIssuedTime, X509_CRL_get0_lastUpdate(crl)) != 0) {
            log_error("%s() 6 : CRL issuedTime name doesn't match CRL-ID", func);
            return 0;
        }
        // The CRL number is compared only when the CRL-ID carries one. A CRL-ID without a number
        // matches CRLs with or without it.
        if (ident->crlNumber != nullptr) {
            int crit = 0;
            const kvt_ptr<ASN1_INTEGER> number(
                static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(crl, NID_crl_number, &crit, nullptr)));
            // crit of -1 means the CRL has no number while the CRL-ID names one. Any other NULL
            // result is a parse failure, as in make_crl_id.
            if (!number && crit == -1) {
                log_error("%s() 7 : CRL number not found in CRL but  CRL-ID", func);
                return 0;
            }
            if (!number) {
                log_error("%s() 8 : failed to parse CRL number in CRL", func);
                return 0;
            }
            if (ASN1_INTEGER_cmp(number.get(), ident->crlNumber) != 0) {
                log_error("%s() 9 : CRL number in CRL and in CRL-ID don't match", func);
                return 0;
            }
        }
    }
    log_debug("%s() end, return code = %d", func, 1);
    return 1;
}

extern "C" int find_crl_in_list(const CRL_VALIDATED_ID *crlid, STACK_OF(X509_CRL) * crls)
{
    // Stops at the first CRL that matches. A NULL or empty stack gives 0, since sk_X509_CRL_num is
    // then not positive.
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        if (crlid_and_crl_match(sk_X509_CRL_value(crls, i), crlid) == 1) {
            log_debug("%s() : crl[ %d ] found for crlid!!!", "find_crl_in_list", i);
            return 1;
        }
    }
    return 0;
}

extern "C" int ssf_OCSP_RESPID_cmp(const SSF_RESPID *a, const SSF_RESPID *b)
{
    static const char *const func = "ssf_OCSP_RESPID_cmp";
    if (a == nullptr || b == nullptr) {
        log_error("%s() 1: bad args", func);
        return 1;
    }
    // Returns 0 only for equal ids. NULL arguments, different choice types and unknown types all
    // return 1.
    if (a->type != b->type) {
        log_error("%s() 2 : types of a and b don't match", func);
        return 1;
    }
    // The type field is the CHOICE selector, set by the decoder or by ssf_respid_of.
    switch (a->type) {
    case SSF_RESPID_BY_NAME:
        if (X509_NAME_cmp(a->value.byName, b->value.byName) != 0) {
            log_error("%s() 3 : 'byName' fields of a and b don't match", func);
            return 1;
        }
        return 0;
    case SSF_RESPID_BY_KEY:
        if (ASN1_OCTET_STRING_cmp(a->value.byKey, b->value.byKey) != 0) {
            log_error("%s() 4 : 'byKey' fields of a and b don't match", func);
            return 1;
        }
        return 0;
    default:
        log_error("%s() 5 : wrong type of a and b: %d", func, a->type);
        return 1;
    }
}

extern "C" int ocspid_and_ocsp_match(const OCSP_RESPONSES_ID *ocspid, OCSP_BASICRESP *bs)
{
    static const char *const func = "ocspid_and_ocsp_match";
    if (ocspid == nullptr || bs == nullptr || ocspid->OcspIdentifier == nullptr) {
        log_error("%s() 1 : bad_args", func);
        return 0;
    }
    // The response's responder id is rebuilt in the same form as the reference, so both sides go
    // through ssf_OCSP_RESPID_cmp.
    const kvt_ptr<SSF_RESPID> id(ssf_respid_of(bs));
    if (!id || ssf_OCSP_RESPID_cmp(ocspid->OcspIdentifier->responderId, id.get()) != 0) {
        log_error("%s() 2 : responderId in ocspid and ocsp don't match", func);
        return 0;
    }
    const ASN1_GENERALIZEDTIME *produced = OCSP_resp_get0_produced_at(bs);
    // producedAt must match byte for byte. The same instant written in another GeneralizedTime
    // form does not match.
    if (produced == nullptr || ASN1_STRING_cmp(ocspid->OcspIdentifier->producedAt, produced) != 0) {
        log_error("%s() 3 : producedAt in ocspid and ocsp don't match", func);
        return 0;
    }
    // The response hash is optional in OcspResponsesID. Without it, responder id and producedAt
    // alone identify the response.
    if (ocspid->ocspRepHash != nullptr &&
        md_matches(func, "4", "5 : OCSP_BASICRESP_digest() failed",
                   "6 : digest of OCSP doesn't match OCSP-ID", ocspid->ocspRepHash,
                   ASN1_ITEM_rptr(OCSP_BASICRESP), bs) != 1) {
        return 0;
    }
    return 1;
}

extern "C" int find_ocsp_in_list(const OCSP_RESPONSES_ID *ocspid, STACK_OF(OCSP_BASICRESP) * list)
{
    // Returns 1 at the first response that matches, 0 when none does or the list is NULL or empty.
    for (int i = 0; i < sk_OCSP_BASICRESP_num(list); ++i) {
        if (ocspid_and_ocsp_match(ocspid, sk_OCSP_BASICRESP_value(list, i)) == 1) {
            log_debug("%s() : ocsp[ %d ] found for ocspid!!!", "find_ocsp_in_list", i);
            return 1;
        }
    }
    return 0;
}

extern "C" int find_cert_in_list(const OTHERCERTID *certid, STACK_OF(X509) * certs)
{
    return find_cert_in_list(certid, certs, nullptr);
}

int find_cert_in_list(const OTHERCERTID *certid, STACK_OF(X509) * certs, SsfCertDigests *digests)
{
    // The digests cache, when given, is shared across every certificate tried, so each certificate
    // is hashed once per algorithm.
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        if (certid_and_cert_match(certid, sk_X509_value(certs, i), digests) == 1) {
            log_debug("%s() : cert[ %d ] found for certid!!!", "find_cert_in_list", i);
            return 1;
        }
    }
    return 0;
}

extern "C" int ocsp_certid_cmp(const OCSP_CERTID *a, const OCSP_CERTID *b)
{
    // Two NULL ids count as equal, and a single NULL as different.
    if (a == nullptr && b == nullptr) {
        return 0;
    }
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    ASN1_OCTET_STRING *a_name = nullptr;
    ASN1_OCTET_STRING *a_key = nullptr;
    ASN1_INTEGER *a_serial = nullptr;
    ASN1_OCTET_STRING *b_name = nullptr;
    ASN1_OCTET_STRING *b_key = nullptr;
    ASN1_INTEGER *b_serial = nullptr;
    // OCSP_id_get0_info is called with no algorithm out-parameter, so the hash algorithm is
    // neither fetched nor compared.
    if (OCSP_id_get0_info(&a_name, nullptr, &a_key, &a_serial, const_cast<OCSP_CERTID *>(a)) != 1 ||
        OCSP_id_get0_info(&b_name, nullptr, &b_key, &b_serial, const_cast<OCSP_CERTID *>(b)) != 1) {
        return -1;
    }
    // Equal only when issuer key hash, issuer name hash and serial all agree; any difference gives
    // -1.
    return ASN1_OCTET_STRING_cmp(a_key, b_key) == 0 && ASN1_OCTET_STRING_cmp(a_name, b_name) == 0 &&
                   ASN1_INTEGER_cmp(a_serial, b_serial) == 0
               ? 0
               : -1;
}

extern "C" int add_ocsp_cert(X509 *issuer, OCSP_REQUEST **req, X509 *cert, STACK_OF(OCSP_CERTID) * ids,
                             const EVP_MD *md)
{
    static const char *const func = "add_ocsp_cert";
    if (issuer == nullptr) {
        log_error("%s() 1 : No issuer certificate specified", func);
        return 0;
    }
    if (req == nullptr || cert == nullptr || md == nullptr) {
        log_error("%s() 2 : Error Creating OCSP request", func);
        return 0;
    }
    // A request is created only when the caller passed none. It stays in fresh until the end, so
    // every failure path frees it.
    kvt_ptr<OCSP_REQUEST> fresh;
    if (*req == nullptr) {
        fresh.reset(OCSP_REQUEST_new());
    }
    OCSP_REQUEST *request = *req != nullptr ? *req : fresh.get();
    kvt_ptr<OCSP_CERTID> id(OCSP_cert_to_id(md, cert, issuer));
    // The copy, made before the request takes the id, is the one that goes to ids, so the request
    // and the list never share a CERTID.
    kvt_ptr<OCSP_CERTID> copy(id ? OCSP_CERTID_dup(id.get()) : nullptr);
    if (request == nullptr || !id || !copy || OCSP_request_add0_id(request, id.get()) == nullptr) {
        log_error("%s() 2 : Error Creating OCSP request", func);
        log_crypto_errors();
        return 0;
    }
    // OCSP_request_add0_id took ownership; releasing keeps the smart pointer from freeing an id
    // the request now holds.
    id.release(); /* the request owns it now */
    // With ids NULL, copy is freed when the function returns; it only existed for the list.
    if (ids != nullptr) {
        if (sk_OCSP_CERTID_push(ids, copy.get()) <= 0) {
            log_error("%s() 2 : Error Creating OCSP request", func);
            return 0;
        }
        copy.release();
    }
    // *req receives a new request only after the id was added and, if asked, recorded in ids; on
    // failure the caller's pointer is left unchanged.
    if (fresh) {
        *req = fresh.release();
    }
    return 1;
}

extern "C" X509_ATTRIBUTE *find_attr_by_nid(int nid, STACK_OF(X509_ATTRIBUTE) * attrs)
{
    // Only the first attribute of that NID is returned; later duplicates, such as repeated archive
    // time stamps, are not reached.
    const int i = X509at_get_attr_by_NID(attrs, nid, -1);
    return i >= 0 ? X509at_get_attr(attrs, i) : nullptr;
}

extern "C" unsigned char *buf_append(unsigned char *buf, size_t count, size_t *len, const void *src)
{
    // Every failure frees buf and returns NULL, so callers can write buf = buf_append(buf, ...)
    // and test for NULL only. The overflow test runs before *len + count is formed.
    if (len == nullptr || (count > 0 && src == nullptr) || count > SIZE_MAX - *len) {
        std::free(buf);
        return nullptr;
    }
    // Size 1 is asked for when the total is zero, so the buffer is never NULL on success; for
    // example *len 0 and count 0 reallocs to one byte.
    auto *grown = static_cast<unsigned char *>(std::realloc(buf, *len + count > 0 ? *len + count : 1));
    if (grown == nullptr) {
        std::free(buf);
        return nullptr;
    }
    if (count > 0) {
        std::memcpy(grown + *len, src, count);
    }
    *len += count;
    return grown;
}

namespace
{

/*
 * The octets after the tag and length of a DER encoding: the offset of the contents, or 0 when
 * the header is malformed or runs past the end. Definite lengths of at most four octets only.
 */
size_t der_header_length(const unsigned char *der, size_t len)
{
    // Anything shorter than a tag and a length octet is malformed and gives 0.
    if (len < 2) {
        return 0;
    }
    // Short form: the length octet is the length itself, so contents start at offset 2 (30 45 ...
    // gives 2).
    if (der[1] < 0x80) {
        return 2;
    }
    // Long form: the low bits count the length octets that follow. 30 82 01 F4 gives 2 octets and
    // offset 4; 0x80, indefinite length, gives 0.
    const size_t octets = der[1] - 0x80u;
    if (octets == 0 || octets > 4 || 2 + octets > len) {
        return 0;
    }
    return 2 + octets;
}

} // namespace

extern "C" unsigned char *get_esc_timestamp_tbs(PKCS7_SIGNER_INFO *si, size_t *len, int with_headers)
{
    static const char *const func = "get_esc_timestamp_tbs";
    if (si == nullptr || len == nullptr || si->enc_digest == nullptr) {
        log_error("%s() 1 : bad args", func);
        return nullptr;
    }
    size_t length = 0;
    // The buffer starts with the signature value; the three attributes are appended after it in
    // the fixed order of nids.
    unsigned char *buf = buf_append(nullptr, static_cast<size_t>(ASN1_STRING_length(si->enc_digest)), &length,
                                    ASN1_STRING_get0_data(si->enc_digest));
    // All three attributes must be present. A missing one fails the whole call and frees the
    // buffer.
    const int nids[] = {NID_id_smime_aa_timeStampToken, NID_id_smime_aa_ets_CertificateRefs,
                        NID_id_smime_aa_ets_RevocationRefs};
    for (const int nid : nids) {
        // Tested at the top of each pass so a failed append from the previous pass, or the first
        // append of the signature value, is caught before more work.
        if (buf == nullptr) {
            log_error("%s() 2 : out of memory", func);
            return nullptr;
        }
        X509_ATTRIBUTE *attr = find_attr_by_nid(nid, si->unauth_attr);
        unsigned char *der = nullptr;
        // The attribute is re-encoded to DER by the library. der_owner frees that encoding on
        // every path out of the pass.
        const int der_len = attr != nullptr ? i2d_X509_ATTRIBUTE(attr, &der) : -1;
        const kvt_mem_ptr<> der_owner(der);
        if (der_len <= 0) {
            log_error("%s() 3 : attribute '%s' not found", func, OBJ_nid2sn(nid));
            std::free(buf);
            return nullptr;
        }
        size_t skip = 0;
        // With with_headers zero, each attribute's outer tag and length are dropped and only its
        // contents are appended; skip stays 0 otherwise.
        if (with_headers == 0 && (skip = der_header_length(der, static_cast<size_t>(der_len))) == 0) {
            log_error("%s() 4 : attribute '%s' is malformed", func, OBJ_nid2sn(nid));
            std::free(buf);
            return nullptr;
        }
        // A failure here leaves buf NULL, and the next pass or the check after the loop reports
        // it.
        buf = buf_append(buf, static_cast<size_t>(der_len) - skip, &length, der + skip);
    }
    if (buf == nullptr) {
        log_error("%s() 2 : out of memory", func);
        return nullptr;
    }
    *len = length;
    return buf;
}

extern "C" int add_cert_to_stack_once(STACK_OF(X509) * stack, X509 *cert)
{
    if (stack == nullptr || cert == nullptr) {
        return 0;
    }
    // X509_cmp compares certificate contents, so an equal certificate already on the stack counts
    // as success without a second push.
    for (int i = 0; i < sk_X509_num(stack); ++i) {
        if (X509_cmp(sk_X509_value(stack, i), cert) == 0) {
            return 1;
        }
    }
    // The stack holds its own reference to each pushed certificate; a failed push drops that extra
    // reference again.
    if (X509_up_ref(cert) != 1) {
        return 0;
    }
    if (sk_X509_push(stack, cert) <= 0) {
        X509_free(cert);
        return 0;
    }
    return 1;
}

extern "C" int add_certs_to_stack_once(STACK_OF(X509) * stack, STACK_OF(X509) * certs)
{
    // Stops at the first certificate that cannot be added. The certificates added before it stay
    // on the stack.
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        if (add_cert_to_stack_once(stack, sk_X509_value(certs, i)) != 1) {
            return 0;
        }
    }
    return 1;
}

extern "C" int SSF_PKCS7_add_attribute(const unsigned char *der, size_t der_len, int nid, int type,
                                       PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "SSF_PKCS7_add_attribute";
    // A NULL SignerInfo leaves attr empty and takes the same failure path as a failed create.
    kvt_ptr<X509_ATTRIBUTE> attr(si != nullptr ? kvt_X509_ATTRIBUTE_create_der(nid, type, der, der_len)
                                               : nullptr);
    if (!attr) {
        log_error("%s() 1 : X509_ATTRIBUTE_create() failed", func);
        log_crypto_errors();
        return 0;
    }
    /* Unsigned attributes of one type may stand more than once (archive time stamps). */
    if (kvt_X509_ATTRIBUTE_put(&si->unauth_attr, attr.get(), 0) != 1) {
        return 0;
    }
    // Released only after the put reports success, so on failure the attribute is freed here and
    // the SignerInfo is unchanged.
    attr.release();
    return 1;
}

extern "C" const char *bytes_to_hex_string(const ASN1_STRING *s)
{
    // One buffer per thread is reused: each call overwrites the text the previous call on that
    // thread returned.
    thread_local char text[1024];
    text[0] = '\0';
    if (s == nullptr) {
        return text;
    }
    const unsigned char *p = ASN1_STRING_get0_data(s);
    // At most 1024 / 3 = 341 bytes are shown. That is 2 characters for the first byte plus 3 for
    // each of the other 340, 1022 in all, so the terminating NUL still fits.
    const size_t n = std::min(static_cast<size_t>(ASN1_STRING_length(s)), sizeof text / 3);
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        // A byte is separated from the one before it by a single space; at advances by exactly
        // what snprintf wrote.
        std::snprintf(text + at, sizeof text - at, i == 0 ? "%02x" : " %02x", p[i]);
        at += i == 0 ? 2 : 3;
    }
    return text;
}

extern "C" int compare_ts_gen_time(const TS_TST_INFO *a, const TS_TST_INFO *b)
{
    // A NULL token info is treated as a missing time.
    const ASN1_GENERALIZEDTIME *ta = a != nullptr ? TS_TST_INFO_get_time(a) : nullptr;
    const ASN1_GENERALIZEDTIME *tb = b != nullptr ? TS_TST_INFO_get_time(b) : nullptr;
    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff gives ta minus tb, so a positive result means a is later. Two missing times,
    // or the same time pointer, give 0; when only a is missing the result is -1, and otherwise,
    // with no difference to compare, it is 1.
    if (ta == nullptr || tb == nullptr || ASN1_TIME_diff(&days, &seconds, tb, ta) != 1) {
        return ta == tb ? 0 : (ta == nullptr ? -1 : 1);
    }
    // The days count decides first; seconds only break the tie within the same day.
    if (days != 0) {
        return days < 0 ? -1 : 1;
    }
    return seconds < 0 ? -1 : (seconds > 0 ? 1 : 0);
}

namespace
{

/*
 * The elements of a DER SEQUENCE OF, each handed to take (pointer, remaining length; it advances the
 * pointer and returns false on a decoding failure). false when the outer SEQUENCE is malformed, an
 * element does not decode or bytes are left over.
 */
template <typename Take> bool each_element(const ASN1_STRING *seq, Take take)
{
    // A NULL sequence counts as malformed, so callers report absent attributes as failure too.
    if (seq == nullptr) {
        return false;
    }
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    const long total = ASN1_STRING_length(seq);
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const unsigned char *start = p;
    // Parses only the outer header, reading no further than the string's length.
    const int info = ASN1_get_object(&p, &length, &tag, &xclass, total);
    // 0x80 flags a parse error; the constructed bit 0x20 must be set and the indefinite-length bit
    // 0x01 clear. The header plus contents must fill the string exactly, with nothing trailing.
    if ((info & 0x80) != 0 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL || (info & 0x21) != 0x20 ||
        (p - start) + length != total) {
        return false;
    }
    const unsigned char *end = p + length;
    // Each take call must consume at least one element. An empty SEQUENCE skips the loop and
    // succeeds with no elements.
    while (p < end) {
        if (!take(&p, end - p)) {
            return false;
        }
    }
    // False when the last element ran past the end of the contents.
    return p == end;
}

} // namespace

/* ---- Reading the evidence attributes ------------------------------------------------------------- */

const ASN1_STRING *ssf_sequence_value(const ASN1_TYPE *value)
{
    // Values of any type other than SEQUENCE read as absent.
    return value != nullptr && value->type == V_ASN1_SEQUENCE ? value->value.sequence : nullptr;
}

const ASN1_STRING *ssf_unsigned_sequence(PKCS7_SIGNER_INFO *si, int nid)
{
    // NID_undef guards against identifiers whose registration never succeeded; PKCS7_get_attribute
    // searches the unsigned attributes.
    return nid != NID_undef && si != nullptr ? ssf_sequence_value(PKCS7_get_attribute(si, nid)) : nullptr;
}

bool ssf_has_unsigned(PKCS7_SIGNER_INFO *si, int nid)
{
    return nid != NID_undef && PKCS7_get_attribute(si, nid) != nullptr;
}

X509 *ssf_decode_certificate_element(const unsigned char **p, long n)
{
    return d2i_X509(nullptr, p, n);
}

X509 *ssf_decode_certificate_element(SsfCall &call, const unsigned char **p, long n)
{
    // Degenerate input goes straight to d2i_X509 so its behaviour and errors stay the library's.
    if (p == nullptr || *p == nullptr || n <= 0) {
        return d2i_X509(nullptr, p, n);
    }
    /* The element's extent by its header; a header the library would not read is left to d2i_X509,
     * which then reports it as it always did. */
    const unsigned char *q = *p;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    // Errors raised while probing the header are removed from the queue again, so only d2i_X509 or
    // the decoder leaves errors behind.
    ERR_set_mark();
    const int info = ASN1_get_object(&q, &length, &tag, &xclass, n);
    ERR_pop_to_mark();
    // Falls back unless the element is a definite-length constructed universal SEQUENCE that fits
    // within the n bytes left.
    if ((info & 0x80) != 0 || (info & 0x21) != 0x20 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL ||
        length > n - (q - *p)) {
        return d2i_X509(nullptr, p, n);
    }
    // Header plus contents is the element's exact extent. For example 30 82 01 F4 gives 4 + 500 =
    // 504 bytes handed to call.decode.
    const auto total = static_cast<size_t>((q - *p) + length);
    X509 *cert = call.decode(*p, total);
    // The pointer is advanced past the element only on success; on NULL it stays where it was.
    if (cert != nullptr) {
        *p += total;
    }
    return cert;
}

STACK_OF(X509) * ssf_decode_certificates(SsfCall &call, const ASN1_STRING *seq)
{
    // An empty SEQUENCE yields an empty stack. Any element that fails to decode discards the whole
    // stack and gives NULL.
    kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    if (!certs) {
        return nullptr;
    }
    // Each decoded certificate is owned by cert until the push succeeds, so a failed push frees
    // it.
    const bool ok = each_element(seq, [&call, &certs](const unsigned char **p, long n) {
        kvt_ptr<X509> cert(ssf_decode_certificate_element(call, p, n));
        if (!cert || sk_X509_push(certs.get(), cert.get()) <= 0) {
            return false;
        }
        (void)cert.release();
        return true;
    });
    return ok ? certs.release() : nullptr;
}

STACK_OF(X509) * ssf_certificate_values(SsfCall &call, PKCS7_SIGNER_INFO *si)
{
    // NULL when the certificate values attribute is absent or not a SEQUENCE, because each_element
    // rejects a NULL sequence.
    return ssf_decode_certificates(call, ssf_unsigned_sequence(si, NID_id_smime_aa_ets_certValues));
}

bool ssf_decode_other_cert_ids(const ASN1_STRING *seq, std::vector<kvt_ptr<OTHERCERTID>> *ids)
{
    // On failure, ids keeps the ids decoded before the bad element; the caller decides whether to
    // use them.
    return each_element(seq, [ids](const unsigned char **p, long n) {
        kvt_ptr<OTHERCERTID> id(d2i_OTHERCERTID(nullptr, p, n));
        if (!id) {
            return false;
        }
        ids->push_back(std::move(id));
        return true;
    });
}

// The target shares each certificate and takes its own reference to it. A failure leaves the
// certificates already pushed in place.
bool ssf_append_cert_refs(STACK_OF(X509) * to, STACK_OF(X509) * from)
{
    for (int i = 0; i < sk_X509_num(from); ++i) {
        X509 *c = sk_X509_value(from, i);
        if (X509_up_ref(c) != 1) {
            return false;
        }
        if (sk_X509_push(to, c) <= 0) {
            X509_free(c);
            return false;
        }
    }
    return true;
}

// A new stack holding extra references to the same certificates; freeing it with its certificates
// leaves from unaffected.
STACK_OF(X509) * ssf_share_certificates(STACK_OF(X509) * from)
{
    kvt_ptr<STACK_OF(X509)> out(sk_X509_new_null());
    return out && ssf_append_cert_refs(out.get(), from) ? out.release() : nullptr;
}

bool SsfCertDigests::digest(X509 *cert, int md_nid, const EVP_MD *md, unsigned char *value,
                            unsigned int *length)
{
    // Linear search keyed by certificate pointer and digest NID, so an equal certificate in
    // another X509 object is hashed again.
    size_t at = 0;
    while (at < digests_.size() && (digests_[at].cert != cert || digests_[at].md_nid != md_nid)) {
        ++at;
    }
    // The first request for a pair computes the digest and records the outcome, failures included,
    // so a failed digest is not retried.
    if (at == digests_.size()) {
        Digest fresh;
        fresh.cert = cert;
        fresh.md_nid = md_nid;
        fresh.ok = X509_digest(cert, md, fresh.value, &fresh.length) == 1;
        digests_.push_back(fresh);
    }
    // Indexing after the push is valid because at equals the old size, the new entry's index.
    const Digest &d = digests_[at];
    if (!d.ok) {
        return false;
    }
    std::memcpy(value, d.value, d.length);
    *length = d.length;
    return true;
}
