/*
 * Enhanced-signature attribute identifiers (see pk7_enh_sig.h).
 */
#include "pk7_enh_sig.h"

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "kvt_ptr.h"
#include "trace_log.h"

namespace
{

std::atomic<int> g_nNID_id_smime_aa_ets_SigCertV2{NID_undef};
std::atomic<int> g_nNID_id_smime_aa_ets_ArchTsV2{NID_undef};

struct AttributeOid {
    const char *oid;
    const char *what; /* as the log names it */
    const char *nid_name;
    std::atomic<int> *nid;
};

/* The NID of the object with this dotted identifier (names are not looked at), or NID_undef. */
int nid_by_oid(const char *oid)
{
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
    for (const AttributeOid &a : oids) {
        const int nid = nid_by_oid(a.oid);
        if (nid == NID_undef) {
            log_error("%s() : OBJ_txt2obj( %s ) failed: %s is not in the object table", kFunc, a.what, a.oid);
            log_crypto_errors();
            return -1;
        }
        a.nid->store(nid, std::memory_order_release);
        log_write("%s() : %s = %d", kFunc, a.nid_name, nid);
    }
    return 0;
}

extern "C" int ssf_nid_signing_certificate_v2(void)
{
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
    const int nid = nid_by_oid(oid);
    if (nid == NID_undef) {
        return nullptr;
    }
    const ASN1_TYPE *value = PKCS7_get_signed_attribute(si, nid);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) {
        return nullptr;
    }
    return value->value.sequence;
}

constexpr const char *kOidSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char *kOidOtherSigningCertificate = "1.2.840.113549.1.9.16.2.19";

/* 1 when the certificate's digest with the digest of this NID equals the value, else 0. */
int digest_matches(const char *func, const char *step_md, const char *step_digest, int md_nid, X509 *cert,
                   const ASN1_OCTET_STRING *value)
{
    const EVP_MD *md = EVP_get_digestbynid(md_nid);
    if (md == nullptr) {
        log_error("%s() %s : EVP_get_digestbyobj() failed", func, step_md);
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, md, digest, &length) != 1) {
        log_error("%s() %s : X509_digest() failed", func, step_digest);
        return 0;
    }
    return value != nullptr && static_cast<unsigned int>(ASN1_STRING_length(value)) == length &&
                   CRYPTO_memcmp(ASN1_STRING_get0_data(value), digest, length) == 0
               ? 1
               : 0;
}

} // namespace

extern "C" int has_signing_certificate_v2(PKCS7_SIGNER_INFO *si)
{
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
    for (int i = 0; i < sk_GENERAL_NAME_num(is->issuer); ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(is->issuer, i);
        if (gn->type == GEN_DIRNAME) {
            name = gn->d.directoryName;
            break;
        }
    }
    if (name == nullptr) {
        log_error("%s() 2 : GEN_DIRNAME name not found in certid->issuerSerial->issuer", func);
        return -1;
    }
    if (X509_NAME_cmp(name, issuer) != 0) {
        log_error("%s() 3 : issuer names in certificate and Cert-ID don't match", func);
        return -1;
    }
    if (ASN1_INTEGER_cmp(is->serial, serial) != 0) {
        log_error("%s() 4 : serial numbers in certificate and Cert-ID don't match", func);
        return -1;
    }
    return 0;
}

extern "C" int certid_and_cert_match(const OTHERCERTID *certid, X509 *cert)
{
    static const char *const func = "certid_and_cert_match";
    if (certid == nullptr || certid->mD == nullptr || cert == nullptr) {
        log_error("%s() 1 : bad args", func);
        return 0;
    }
    const int md_nid = OBJ_obj2nid(certid->mD->hashAlgorithm->algorithm);
    if (digest_matches(func, "2", "3", md_nid, cert, certid->mD->hashValue) != 1) {
        log_debug("%s() 4 : digest of certificate doesn't match Cert-ID", func);
        return 0;
    }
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
    const ASN1_STRING *other = signed_attribute_sequence(si, kOidOtherSigningCertificate);
    const ASN1_STRING *v2 = signed_attribute_sequence(si, kOidSigningCertificateV2);
    if (other != nullptr) {
        const unsigned char *p = ASN1_STRING_get0_data(other);
        OTHERSIGCERT *osc = d2i_OTHERSIGCERT(nullptr, &p, ASN1_STRING_length(other));
        if (osc == nullptr) {
            log_error("%s() 3 : d2i_OTHERSIGCERT() failed", func);
            return 0;
        }
        int ok = 0;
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
        OTHERSIGCERT_free(osc);
        if (ok == 0) {
            return 0;
        }
        if (v2 == nullptr) {
            return 1;
        }
    } else if (v2 == nullptr) {
        log_error("%s() 2 : neither OtherSigningCertificate nor SigningCertificateV2 attribute found", func);
        return 0;
    }
    const unsigned char *p = ASN1_STRING_get0_data(v2);
    ESSCERTIDV2 *ess = d2i_ESSCERTIDV2(nullptr, &p, ASN1_STRING_length(v2));
    if (ess == nullptr) {
        log_error("%s() 7 : d2i_ESSCERTIDV2() failed", func);
        return 0;
    }
    int ok = 0;
    const CERTIDV2 *id = sk_CERTIDV2_num(ess->Certs) > 0 ? sk_CERTIDV2_value(ess->Certs, 0) : nullptr;
    if (sk_CERTIDV2_num(ess->Certs) <= 0) {
        log_error("%s() 8 : SigningCertificateV2 attribute is empty", func);
    } else if (id == nullptr) {
        log_error("%s() 9 : no CERTIDV2 found in SigningCertificateV2 attribute", func);
    } else if (digest_matches(func, "10", "11", CERTIDV2_hash_nid(id), cert, id->hashValue) != 1) {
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
