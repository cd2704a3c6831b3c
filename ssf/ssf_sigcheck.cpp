/*
 * The checks of a SignerInfo's signature that the plain and the enhanced verification share (see
 * ssf_sigcheck.h).
 */
#include "ssf_sigcheck.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include "csp_specific.h"
#include "kvt_objects.h"
#include "ssf_init.h"

extern "C" int ssf_signature_algorithm_fits(PKCS7_SIGNER_INFO *si, X509 *cert)
{
    // A missing SignerInfo or certificate never fits.
    if (si == nullptr || cert == nullptr) {
        return 0;
    }
    X509_ALGOR *digest = nullptr;
    X509_ALGOR *signature = nullptr;
    // The algorithms are internal references into si and are not freed.
    PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &digest, &signature);
    const ASN1_OBJECT *sig_obj = nullptr;
    int param_type = V_ASN1_UNDEF;
    // Only the signature algorithm's parameter type is read.
    X509_ALGOR_get0(&sig_obj, &param_type, nullptr, signature);
    const ASN1_OBJECT *md_obj = nullptr;
    X509_ALGOR_get0(&md_obj, nullptr, nullptr, digest);
    ASN1_OBJECT *key_obj = nullptr;
    /* None of these algorithms takes parameters: absent or NULL. */
    if (sig_obj == nullptr || md_obj == nullptr ||
        (param_type != V_ASN1_UNDEF && param_type != V_ASN1_NULL) ||
        X509_PUBKEY_get0_param(&key_obj, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert)) != 1) {
        return 0;
    }
    const int key = OBJ_obj2nid(key_obj);
    const int alg = OBJ_obj2nid(sig_obj);
    const int md = OBJ_obj2nid(md_obj);
    // An unknown digest is not rejected here: with alg equal to key it still fits, and otherwise
    // it fails the digest comparisons below.
    if (key == NID_undef || alg == NID_undef) {
        return 0;
    }
    /* GOST R 34.10-2001 and -2012 sign alike at one size: either names a signature of the key's size. */
    if (key == KVT_NID_GOST2001 || key == KVT_NID_GOST2012_256) {
        return alg == KVT_NID_GOST2001 || alg == KVT_NID_GOST2012_256 ||
                       (alg == NID_id_GostR3411_94_with_GostR3410_2001 && md == KVT_NID_MD_GOST94) ||
                       (alg == KVT_NID_SIGNWITHDIGEST_GOST2012_256 && md == KVT_NID_MD_GOST12_256)
                   ? 1
                   : 0;
    }
    if (key == KVT_NID_GOST2012_512) {
        return alg == KVT_NID_GOST2012_512 ||
                       (alg == KVT_NID_SIGNWITHDIGEST_GOST2012_512 && md == KVT_NID_MD_GOST12_512)
                   ? 1
                   : 0;
    }
    /* Other keys: the key's own algorithm (rsaEncryption), or the signature algorithm of the key
     * type with the SignerInfo's digest (sha256WithRSAEncryption for SHA-256). */
    if (alg == key) {
        return 1;
    }
    int sig_md = NID_undef;
    int sig_key = NID_undef;
    // OBJ_find_sigid_algs splits a signature NID into its digest and key NIDs, for example
    // sha256WithRSAEncryption into sha256 and rsaEncryption. The algorithm fits only when both
    // match.
    return OBJ_find_sigid_algs(alg, &sig_md, &sig_key) == 1 && sig_key == key && sig_md == md ? 1 : 0;
}

extern "C" STACK_OF(X509) * ssf_PKCS7_get0_signers(PKCS7 *p7, STACK_OF(X509) * certs, int flags)
{
    if (p7 == nullptr) {
        // Each failure that returns NULL before the list is made raises a PKCS7 error on the
        // library's error queue.
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return nullptr;
    }
    if (!PKCS7_type_is_signed(p7)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return nullptr;
    }
    STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7);
    if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_SIGNERS);
        return nullptr;
    }
    STACK_OF(X509) *signers = sk_X509_new_null();
    if (signers == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
        const PKCS7_ISSUER_AND_SERIAL *ias = sk_PKCS7_SIGNER_INFO_value(infos, i)->issuer_and_serial;
        X509 *cert =
            certs != nullptr ? X509_find_by_issuer_and_serial(certs, ias->issuer, ias->serial) : nullptr;
        // The message's own certificates are searched only when certs gave nothing and
        // SSF_PKCS7_NOINTERN is clear.
        if (cert == nullptr && (flags & SSF_PKCS7_NOINTERN) == 0 && p7->d.sign->cert != nullptr) {
            cert = X509_find_by_issuer_and_serial(p7->d.sign->cert, ias->issuer, ias->serial);
        }
        // The reference is taken so that the list owns each entry. A NULL entry is pushed too,
        // which keeps the list aligned with the SignerInfos by index.
        if (cert != nullptr) {
            X509_up_ref(cert);
        }
        // When a push fails, the entry that was not pushed and the whole list are freed; X509_free
        // of NULL does nothing.
        if (sk_X509_push(signers, cert) == 0) {
            X509_free(cert);
            sk_X509_pop_free(signers, X509_free);
            return nullptr;
        }
    }
    return signers;
}

extern "C" int ssf_PKCS7_signatureVerify(BIO *bio, BIO *content, PKCS7 *p7, const unsigned char *der,
                                         size_t der_len, PKCS7_SIGNER_INFO *si, X509 *cert)
{
    if (ssf_config()->use_csp_crypto) {
        // The provider check reads the detached content when there is one, else bio.
        return CSP_PKCS7_signatureVerify(content != nullptr ? content : bio, p7, der, der_len, si, cert);
    }
    return PKCS7_signatureVerify(bio, p7, si, cert);
}
