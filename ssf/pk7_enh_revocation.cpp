/*
 * Revocation status as an enhanced signature carries it (see pk7_enh_revocation.h): the OCSP
 * responses and CRLs of the revocation values judged for each certificate of a chain, the
 * references against the values, and the TSA's CAs of a signature time stamp.
 */
#include "pk7_enh_revocation.h"

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "pk7_enh_sig.h"
#include "ssf_crl.h"
#include "ssf_init.h"
#include "ssf_trust.h"
#include "ssf_utils.h"
#include "trace_log.h"

namespace
{

/* The value of a DER encoding that must hold it whole (nothing after it), or NULL. */
template <typename T>
T *decode_whole(const ASN1_STRING *seq, T *(*d2i)(T **, const unsigned char **, long), void (*free_fn)(T *))
{
    if (seq == nullptr) {
        return nullptr;
    }
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    const long n = ASN1_STRING_length(seq);
    T *value = d2i(nullptr, &p, n);
    // d2i advances p past the bytes it consumed, so a value that stops short of the string's end
    // is rejected. For example, a 10-byte string whose first DER element takes 8 bytes leaves p at
    // offset 8, and the decoded value is freed. A failed d2i already returns NULL and falls
    // through to the return.
    if (value != nullptr && p != ASN1_STRING_get0_data(seq) + n) {
        free_fn(value);
        return nullptr;
    }
    return value;
}

REVOCATION_VALUES *decode_revocation_values(const ASN1_STRING *seq)
{
    return decode_whole(seq, d2i_REVOCATION_VALUES, REVOCATION_VALUES_free);
}

COMPLETE_REVOCATION_REFS *decode_revocation_refs(const ASN1_STRING *seq)
{
    return decode_whole(seq, d2i_COMPLETE_REVOCATION_REFS, COMPLETE_REVOCATION_REFS_free);
}

/* The id-ad-ocsp URIs of the certificate's authorityInfoAccess; has_aia tells whether it has one. */
bool names_ocsp_responder(X509 *cert, bool *has_aia)
{
    // X509_get_ext_d2i gives NULL when the certificate has no authorityInfoAccess or it cannot be
    // decoded, so has_aia is false in either case.
    AUTHORITY_INFO_ACCESS *aia =
        static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    *has_aia = aia != nullptr;
    // Only a yes or no comes back, not the URIs. It is true when at least one id-ad-ocsp entry has
    // a URI location; entries with other location types do not count.
    bool found = false;
    // sk_ACCESS_DESCRIPTION_num on a NULL stack gives -1, so the loop is skipped when there is no
    // extension. AUTHORITY_INFO_ACCESS_free(NULL) below is then a no-op.
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
        const ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location != nullptr &&
            ad->location->type == GEN_URI) {
            found = true;
        }
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    return found;
}

/* The end line of get_cert_status, written where it finishes without a failure of its own. */
SsfResult status_end(const char *func, SsfResult rc)
{
    log_debug("%s() end, return code = %d", func, rc);
    return rc;
}

/* The OCSP road's judgement of the verified response bs at its single response index. 0 or a code. */
SsfResult ocsp_single_status(const char *func, const std::string &name, OCSP_BASICRESP *bs, int index,
                             STACK_OF(X509) * certs, const ASN1_GENERALIZEDTIME *when)
{
    int reason = 0;
    ASN1_GENERALIZEDTIME *revoked_at = nullptr;
    ASN1_GENERALIZEDTIME *this_update = nullptr;
    ASN1_GENERALIZEDTIME *next_update = nullptr;
    // index comes from OCSP_resp_find, so the single response exists. The reason and revocation
    // time are fetched but only the status, thisUpdate and nextUpdate are used.
    const int status =
        OCSP_single_get0_status(OCSP_resp_get0(bs, index), &reason, &revoked_at, &this_update, &next_update);
    log_write("%s() : certificate '%s' status: '%s'", func, loggable_text(name).c_str(),
              OCSP_cert_status_str(status));
    if (status == V_OCSP_CERTSTATUS_REVOKED) {
        log_error("%s() 7 : certificate '%s' revoked", func, loggable_text(name).c_str());
        return SSF_RC_SIGNER_CERT_REVOKED;
    }
    if (status == V_OCSP_CERTSTATUS_UNKNOWN) {
        log_error("%s() 8 : certificate '%s' status unknown", func, loggable_text(name).c_str());
        return SSF_RC_SIGNER_CERT_UNKNOWN;
    }
    // Any status other than good, revoked or unknown is reported as unknown, with the raw value in
    // the log.
    if (status != V_OCSP_CERTSTATUS_GOOD) {
        log_error("%s() 9 : certificate '%s' status = %d", func, loggable_text(name).c_str(), status);
        return SSF_RC_SIGNER_CERT_UNKNOWN;
    }
    const int64_t t = ssf_time_or_now(when);
    const int64_t produced = generalizedtime_to_time_t(OCSP_resp_get0_produced_at(bs));
    // A missing thisUpdate yields -1, the same value as a failed conversion, so the check below
    // rejects both.
    const int64_t updated = this_update != nullptr ? generalizedtime_to_time_t(this_update) : -1;
    // Without nextUpdate a null pointer goes to the freshness rule, and the 0 here is never read.
    const int64_t next = next_update != nullptr ? generalizedtime_to_time_t(next_update) : 0;
    // The freshness rule of ssf_trust.h must return exactly 1. Any other result, including an
    // error, makes the certificate invalid for the enhanced signature rather than unknown.
    if (produced == -1 || updated == -1 ||
        ocsp_resp_is_good(t, produced, updated, next_update != nullptr ? &next : nullptr, nullptr) != 1) {
        log_error("%s() 10 : OCSP_BASICRESP has wrong 'producedAt' time, it is too old", func);
        return SSF_RC_ES_SIGNER_CERT_INVALID;
    }
    /* The responder is the response's signer, found by its responder id. */
    X509 *responder = nullptr;
    // The signer is looked up by the response's responder id among the response's own certificates
    // and certs. A response whose signer cannot be found is a bad response even when its status is
    // good.
    if (OCSP_resp_get0_signer(bs, &responder, certs) != 1 || responder == nullptr) {
        log_write("%s() 11 : OCSP certificate not found in response, trying to find in signature "
                  "attributes",
                  func);
        log_error("%s() 12 : OCSP certificate not found in signature attributes", func);
        // The failed lookup leaves entries on the OpenSSL error queue. Clearing them keeps those
        // entries out of later error reports.
        ERR_clear_error();
        return SSF_RC_BAD_OCSP_RESPONSE;
    }
    // The responder must carry id-pkix-ocsp-nocheck, since nothing here checks the responder's own
    // revocation status. Without that extension the response is refused.
    if (X509_get_ext_by_NID(responder, NID_id_pkix_OCSP_noCheck, -1) < 0) {
        log_error("%s() 13 : id-pkix-ocsp-nocheck extension not found in response", func);
        return SSF_RC_BAD_OCSP_RESPONSE;
    }
    return 0;
}

/*
 * get_cert_status's OCSP road: the status of cert in the first basic response of the revocation
 * values that holds one, the response verified at the time and fresh enough for it, its signer a
 * responder that needs no check of its own. 0 good, else a code.
 */
SsfResult ocsp_status(SsfCall &call, const char *func, const std::string &name, X509 *cert, X509 *issuer,
                      STACK_OF(X509) * certs, const ASN1_GENERALIZEDTIME *when, X509_STORE *store,
                      REVOCATION_VALUES *values)
{
    log_write("%s() : OCSP URL found in certificate", func);
    // If no response covers cert, this starting value is returned, so the certificate counts as
    // unknown.
    SsfResult rc = SSF_RC_SIGNER_CERT_UNKNOWN;
    bool decided = false;
    // OCSP_NOCHECKS makes the verification skip the check that the signer is authorised by the
    // certificate's issuer.
    const unsigned long flags = ssf_config()->disable_ocsp_issuer_check ? OCSP_NOCHECKS : 0;
    // The search stops at the first basic response that holds cert's id. At most one response is
    // judged, even if later ones also cover cert.
    for (int j = 0; j < sk_OCSP_BASICRESP_num(values->ocspVals) && !decided; ++j) {
        OCSP_BASICRESP *bs = sk_OCSP_BASICRESP_value(values->ocspVals, j);
        if (bs == nullptr) {
            log_error("%s() 4 : OCSP_BASICRESP #%d is NULL", func, j);
            return SSF_RC_SIGNATURE_INVALID;
        }
        // The hash for the CertID is taken from the response's first single response. Building
        // cert's id with the same algorithm is what lets OCSP_resp_find match it. A NULL element
        // or an unknown algorithm aborts the whole check instead of skipping that response.
        OCSP_SINGLERESP *first = OCSP_resp_get0(bs, 0);
        if (first == nullptr) {
            log_error("%s() 4.1 : OCSP_resp_get0() returned NULL", func);
            return SSF_RC_SIGNATURE_INVALID;
        }
        ASN1_OBJECT *md_obj = nullptr;
        OCSP_id_get0_info(nullptr, &md_obj, nullptr, nullptr,
                          const_cast<OCSP_CERTID *>(OCSP_SINGLERESP_get0_id(first)));
        const EVP_MD *md = md_obj != nullptr ? EVP_get_digestbyobj(md_obj) : nullptr;
        if (md == nullptr) {
            log_error("%s() 4.2 : EVP_get_digestbyobj() returned NULL", func);
            return SSF_RC_SIGNATURE_INVALID;
        }
        // The CertID holds hashes of the issuer's name and key with cert's serial, so the issuer
        // passed in decides which entry can match.
        const kvt_ptr<OCSP_CERTID> id(OCSP_cert_to_id(md, cert, issuer));
        if (!id) {
            log_error("%s() 3 : OCSP_cert_id_new() failed", func);
            log_crypto_errors();
            return SSF_RC_SIGNATURE_INVALID;
        }
        const int index = OCSP_resp_find(bs, id.get(), -1);
        // This response does not mention cert, so the next one is tried.
        if (index < 0) {
            log_write("%s() 5 : no status found in OCSP_BASICRESP #%d", func, j);
            continue;
        }
        // The search is marked as decided before verification, so a response that covers cert but
        // fails verification ends the check with SSF_RC_SIGNATURE_INVALID and is never passed
        // over.
        decided = true;
        if (SSF_OCSP_basic_verify(call, when, bs, certs, store, flags) <= 0) {
            log_error("%s() 6 : SSF_OCSP_basic_verify( #%d ) failed", func, j);
            return SSF_RC_SIGNATURE_INVALID;
        }
        // A good status leaves rc at 0, and the loop then ends because decided is set.
        rc = ocsp_single_status(func, name, bs, index, certs, when);
        if (rc != 0) {
            return rc;
        }
    }
    if (!decided) {
        log_error("%s() 15 : certificate '%s' status not found in revocation values", func,
                  loggable_text(name).c_str());
    }
    return status_end(func, rc);
}

/* The context's verified chain: cert and its issuer, whose signature on cert has been checked. */
bool set_verified_pair(X509_STORE_CTX *ctx, X509 *cert, X509 *issuer)
{
    // A failed allocation is caught by the first check inside the loop.
    kvt_ptr<STACK_OF(X509)> pair(sk_X509_new_null());
    for (X509 *c : {cert, issuer}) {
        // Each certificate gets its own reference before it is pushed, and a failed push drops
        // that reference again. The chain ends up as cert at index 0 and issuer at index 1.
        if (!pair || X509_up_ref(c) != 1) {
            return false;
        }
        if (sk_X509_push(pair.get(), c) <= 0) {
            X509_free(c);
            return false;
        }
    }
    // set0 hands the stack to the context, so it is released from pair so that it is not freed
    // twice.
    X509_STORE_CTX_set0_verified_chain(ctx, pair.release());
    return true;
}

/*
 * get_cert_status's CRL road: the first CRL of the revocation values from cert's issuer, checked
 * with that issuer (in_chain: its signature on cert checked already) at the time, must not list
 * cert. 0 good, else a code.
 */
SsfResult crl_status(const char *func, const std::string &name, X509 *cert, X509 *issuer, bool has_aia,
                     const ASN1_GENERALIZEDTIME *when, REVOCATION_VALUES *values, bool in_chain)
{
    if (!has_aia) {
        log_write("%s() : X509_get_ext_d2i( NID_info_access ) failed", func);
    }
    log_write("%s() : OCSP URL NOT found in certificate", func);
    X509_CRL *crl = nullptr;
    // The first CRL whose issuer name equals cert's issuer name is taken; only names are compared
    // here. A NULL crlVals gives a count of -1, so none is found.
    for (int i = 0; i < sk_X509_CRL_num(values->crlVals) && crl == nullptr; ++i) {
        X509_CRL *c = sk_X509_CRL_value(values->crlVals, i);
        if (X509_NAME_cmp(X509_CRL_get_issuer(c), X509_get_issuer_name(cert)) == 0) {
            crl = c;
        }
    }
    if (crl == nullptr) {
        log_error("%s() 18 : revocation info not found for certificate '%s'", func,
                  loggable_text(name).c_str());
        return status_end(func, SSF_RC_SIGNER_CERT_UNKNOWN);
    }
    /* The CRL is checked with the issuer of the validated chain, nothing else of that name. */
    const kvt_ptr<X509_STORE> issuer_store(X509_STORE_new());
    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!issuer_store || !ctx || X509_STORE_add_cert(issuer_store.get(), issuer) != 1 ||
        X509_STORE_CTX_init(ctx.get(), issuer_store.get(), cert, nullptr) != 1) {
        return SSF_RESULT_LIBRARY_FAILED;
    }
    /* verify_crl takes the issuer from the context's chain. */
    if (in_chain && !set_verified_pair(ctx.get(), cert, issuer)) {
        return SSF_RESULT_LIBRARY_FAILED;
    }
    SsfResult rc = 0;
    X509_REVOKED *entry = nullptr;
    // verify_crl must return exactly 1. A CRL that fails its check leaves the status unknown
    // rather than good.
    if (verify_crl(crl, ctx.get(), when) != 1) {
        log_error("%s() 16 : verify_crl() failed", func);
        rc = SSF_RC_SIGNER_CERT_UNKNOWN;
    } else if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1) {
        log_error("%s() 17 : certificate found in CRL, certificate is invalid", func);
        rc = SSF_RC_SIGNER_CERT_UNKNOWN;
    }
    return status_end(func, rc);
}

} // namespace

extern "C" int SSF_OCSP_basic_verify(const ASN1_GENERALIZEDTIME *when, OCSP_BASICRESP *bs,
                                     STACK_OF(X509) * certs, X509_STORE *store, unsigned long flags)
{
    // A fresh call context is used, so a caller outside a toolkit call gets its own.
    SsfCall call;
    return SSF_OCSP_basic_verify(call, when, bs, certs, store, flags);
}

int SSF_OCSP_basic_verify(SsfCall &call, const ASN1_GENERALIZEDTIME *when, OCSP_BASICRESP *bs,
                          STACK_OF(X509) * certs, X509_STORE *store, unsigned long flags)
{
    static const char *const func = "SSF_OCSP_basic_verify";
    kvt_ptr<STACK_OF(X509)> all(sk_X509_new_null());
    int rc = -1;
    if (all && bs != nullptr) {
        const STACK_OF(X509) *carried = OCSP_resp_get0_certs(bs);
        bool ok = true;
        // Only the first certificate the response carries is put first in the list, followed by
        // the certificates that ssf_append_cert_refs adds from certs.
        if (sk_X509_num(carried) > 0) {
            X509 *first = sk_X509_value(carried, 0);
            ok = X509_up_ref(first) == 1 && sk_X509_push(all.get(), first) > 0;
        }
        if (ok && ssf_append_cert_refs(all.get(), certs)) {
            // rc stays -1 when the list cannot be allocated, bs is NULL, or building the list
            // fails. Each of those is logged as a failed verification.
            rc = OCSP_basic_verify_time(call, when, bs, all.get(), store, flags);
        }
    }
    if (rc <= 0) {
        log_error("%s() 1 : OCSP_basic_verify_time() failed", func);
        log_crypto_errors();
    }
    return rc;
}

SsfResult get_cert_status(SsfCall &call, X509 *cert, X509 *issuer, STACK_OF(X509) * certs,
                          const ASN1_GENERALIZEDTIME *when, X509_STORE *store, REVOCATION_VALUES *values,
                          bool in_chain)
{
    static const char *const func = "get_cert_status";
    // certs and when are not checked here; they are passed on as they are.
    if (cert == nullptr || issuer == nullptr || store == nullptr || values == nullptr) {
        log_error("%s() 1: bad args", func);
        return SSF_RESULT_LIBRARY_FAILED;
    }
    const std::string name = x509_subject_text(cert);
    bool has_aia = false;
    // The road is chosen by cert's authorityInfoAccess, not by what the values hold. A certificate
    // that names an OCSP responder but has only CRLs in the values goes the OCSP way, finds no
    // response, and comes out unknown.
    if (names_ocsp_responder(cert, &has_aia)) {
        return ocsp_status(call, func, name, cert, issuer, certs, when, store, values);
    }
    return crl_status(func, name, cert, issuer, has_aia, when, values, in_chain);
}

SsfResult ssf_verify_cert(SsfCall &call, X509 *cert, X509_STORE *store, STACK_OF(X509) * certs,
                          PKCS7_SIGNER_INFO *si, const ASN1_GENERALIZEDTIME *when,
                          kvt_ptr<REVOCATION_VALUES> *decoded)
{
    static const char *const func = "ssf_verify_cert";
    const SsfChain chain = ssf_build_chain(call, store, cert, certs, when);
    // Only a failure to create the store context counts as out of memory; any other chain failure
    // is judged below.
    if (chain.context_failed) {
        log_error("%s() 1 : X509_STORE_CTX_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (!chain.ok) {
        log_error("%s() 3 : signer's certificate is invalid, reason:  '%s'", func,
                  X509_verify_cert_error_string(chain.error));
        // A chain that lacks a trust anchor is a chain-building failure. Every other chain error
        // makes the signature invalid.
        if (ssf_lacks_anchor(chain.error)) {
            log_error("%s() 11 : signer's root CA certificate not found in trusted roots", func);
            return SSF_RC_CHAIN_BUILD_FAILED;
        }
        return SSF_RC_SIGNATURE_INVALID;
    }
    const ASN1_STRING *value = ssf_unsigned_sequence(si, NID_id_smime_aa_ets_revocationValues);
    if (value == nullptr) {
        log_error("%s() 4 : attribute 'id_smime_aa_ets_revocationValues'not found", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    kvt_ptr<REVOCATION_VALUES> own_values;
    // When decoded is given, the values land in the caller's pointer and stay there after return,
    // even if a later step fails. Otherwise they are freed on return.
    kvt_ptr<REVOCATION_VALUES> &values = decoded != nullptr ? *decoded : own_values;
    values.reset(decode_revocation_values(value));
    if (!values) {
        log_error("%s() 6 : failed to parse 'NID_id_smime_aa_ets_RevocationRefs' extension", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    if (!chain.certs) {
        log_error("%s() 7 : X509_STORE_CTX_get_chain() failed", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    const int length = sk_X509_num(chain.certs.get());
    // Each certificate is checked against the next one as its issuer. For example, [signer, CA,
    // root] checks the signer against the CA and the CA against the root, while the root itself is
    // not checked. The first status that is not 0 is returned.
    for (int i = 0; i + 1 < length; ++i) {
        X509 *current = sk_X509_value(chain.certs.get(), i);
        X509 *issuer = sk_X509_value(chain.certs.get(), i + 1);
        const SsfResult status =
            get_cert_status(call, current, issuer, certs, when, store, values.get(), true);
        if (status != 0) {
            log_write("%s() 10 : certificate for '%s' has status %d", func,
                      loggable_text(x509_subject_text(current)).c_str(), status);
            return status;
        }
    }
    // An empty chain, or a last certificate that find_certificate_in_trusted_root does not answer
    // with 1, fails even after all revocation checks passed.
    if (length == 0 ||
        find_certificate_in_trusted_root(call, sk_X509_value(chain.certs.get(), length - 1)) != 1) {
        log_error("%s() 11 : signer's root CA certificate not found in trusted roots", func);
        return SSF_RC_CHAIN_BUILD_FAILED;
    }
    return 0;
}

SsfResult check_rev_and_cert_refs_and_vals(SsfCall &call, PKCS7_SIGNER_INFO *si,
                                           REVOCATION_VALUES *decoded_values, STACK_OF(X509) * decoded_certs,
                                           kvt_ptr<REVOCATION_VALUES> *kept)
{
    static const char *const func = "check_rev_and_cert_refs_and_vals";
    const ASN1_STRING *refs_value = ssf_unsigned_sequence(si, NID_id_smime_aa_ets_RevocationRefs);
    // The branch is entered when the attribute exists even if its sequence could not be obtained.
    // In that case refs_value is NULL, decoding gives NULL, and the result is a mismatch.
    if (si != nullptr &&
        (refs_value != nullptr || ssf_has_unsigned(si, NID_id_smime_aa_ets_RevocationRefs))) {
        const kvt_ptr<COMPLETE_REVOCATION_REFS> refs(decode_revocation_refs(refs_value));
        if (!refs) {
            /* References that cannot be read cannot be shown to have their values. */
            log_error("%s() 1 : d2i_COMPLETE_REVOCATION_REFS() failed", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        const ASN1_STRING *values_value = ssf_unsigned_sequence(si, NID_id_smime_aa_ets_revocationValues);
        if (values_value == nullptr) {
            log_error("%s() 2 : PKCS7_get_attribute( NID_id_smime_aa_ets_revocationValues ) failed", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        // The values are decoded here only when the caller did not pass them already decoded.
        kvt_ptr<REVOCATION_VALUES> own_values(
            decoded_values != nullptr ? nullptr : decode_revocation_values(values_value));
        const REVOCATION_VALUES *values = decoded_values != nullptr ? decoded_values : own_values.get();
        if (values == nullptr) {
            log_error("%s() 3 : d2i_REVOCATION_VALUES() failed", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        int crl_index = 0;
        int ocsp_index = 0;
        // The check runs one way only: every referenced CRL and OCSP response must be among the
        // values, while extra values without references pass. The indices count across all
        // references for the log. For example, two CRL ids in the first reference make the next
        // reference's first CRL id #2.
        for (int r = 0; r < sk_CRL_OCSP_REF_num(refs.get()); ++r) {
            const CRL_OCSP_REF *ref = sk_CRL_OCSP_REF_value(refs.get(), r);
            const STACK_OF(CRL_VALIDATED_ID) *crls = ref->crlids != nullptr ? ref->crlids->crls : nullptr;
            for (int i = 0; i < sk_CRL_VALIDATED_ID_num(crls); ++i, ++crl_index) {
                if (find_crl_in_list(sk_CRL_VALIDATED_ID_value(crls, i), values->crlVals) != 1) {
                    log_error("%s() 4 : CRL not found for crlid #%d", func, crl_index);
                    return SSF_RC_ES_REFS_VALUES_MISMATCH;
                }
            }
            const STACK_OF(OCSP_RESPONSES_ID) *ocsps =
                ref->ocspids != nullptr ? ref->ocspids->OcspRespIds : nullptr;
            for (int i = 0; i < sk_OCSP_RESPONSES_ID_num(ocsps); ++i, ++ocsp_index) {
                if (find_ocsp_in_list(sk_OCSP_RESPONSES_ID_value(ocsps, i), values->ocspVals) != 1) {
                    log_error("%s() 5 : OCSP response not found for ocspid #%d", func, ocsp_index);
                    return SSF_RC_ES_REFS_VALUES_MISMATCH;
                }
            }
        }
        // own_values is empty when decoded_values was passed, so kept receives values only when
        // they were decoded here.
        if (kept != nullptr) {
            *kept = std::move(own_values);
        }
    }
    // Certificate references are checked only when the attribute exists. With si NULL both
    // branches are skipped and 0 is returned.
    if (si != nullptr && ssf_has_unsigned(si, NID_id_smime_aa_ets_CertificateRefs)) {
        std::vector<kvt_ptr<OTHERCERTID>> ids;
        if (!ssf_decode_other_cert_ids(ssf_unsigned_sequence(si, NID_id_smime_aa_ets_CertificateRefs),
                                       &ids)) {
            log_error("%s() 6 : failed to load certificate references", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        const ASN1_STRING *certs_value = ssf_unsigned_sequence(si, NID_id_smime_aa_ets_certValues);
        if (certs_value == nullptr) {
            log_error("%s() 7 : PKCS7_get_attribute( NID_id_smime_aa_ets_certValues ) failed", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        const kvt_ptr<STACK_OF(X509)> own_certs(
            decoded_certs != nullptr ? nullptr : ssf_decode_certificates(call, certs_value));
        STACK_OF(X509) *certs = decoded_certs != nullptr ? decoded_certs : own_certs.get();
        if (certs == nullptr) {
            log_error("%s() 8 : failed to load certificates", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        // One digests object is passed to every lookup. Each reference needs a matching
        // certificate, while extra certificates are accepted.
        SsfCertDigests digests;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (find_cert_in_list(ids[i].get(), certs, &digests) != 1) {
                log_error("%s() 9 : certificate not found for certid #%d", func, static_cast<int>(i));
                return SSF_RC_ES_REFS_VALUES_MISMATCH;
            }
        }
    }
    return 0;
}

SsfResult verify_signature_timestamp_rev_status(SsfCall &call, PKCS7_SIGNER_INFO *si, STACK_OF(X509) * chain,
                                                X509_STORE *store, const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "verify_signature_timestamp_rev_status";
    if (si == nullptr || chain == nullptr) {
        log_error("%s() 0 : si or chain is NULL", func);
        return SSF_RC_INITIAL_VALUE;
    }
    kvt_ptr<REVOCATION_VALUES> kept;
    // Any mismatch between references and values in the time-stamp token's SignerInfo is reported
    // as a bad time-stamp response.
    if (check_rev_and_cert_refs_and_vals(call, si, nullptr, nullptr, &kept) != 0) {
        log_write("%s() 1 : check_rev_and_cert_refs_and_vals() failed", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    // A chain of two, [TSA, root], or fewer has no intermediate CA, so 0 is returned without
    // reading the revocation values.
    if (sk_X509_num(chain) <= 2) {
        log_write("%s() : no intermediate CA found in TSA certificate chain", func);
        return 0;
    }
    const ASN1_STRING *value = ssf_unsigned_sequence(si, NID_id_smime_aa_ets_revocationValues);
    if (value == nullptr) {
        log_error("%s() 2 : no revocation values found in timestamp", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    /* The values the reference check has read are not read again. */
    const kvt_ptr<REVOCATION_VALUES> values(kept ? kept.release() : decode_revocation_values(value));
    if (!values) {
        log_error("%s() 3 : d2i_REVOCATION_VALUES() failed", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    // Only the intermediates, indices 1 to n-2, are checked. For example, [TSA, CA1, CA2, root]
    // checks CA1 and CA2, but not the TSA certificate or the root.
    for (int i = 1; i < sk_X509_num(chain) - 1; ++i) {
        X509 *ca = sk_X509_value(chain, i);
        // check_revoked_crl must return 1 for each CA. The first CA that fails ends the check as a
        // bad time-stamp response.
        if (check_revoked_crl(ca, values->crlVals, store, when) != 1) {
            log_error("%s() 4 : revocation check failed for intermediate CA #%d (name = '%s')", func, i,
                      loggable_text(x509_subject_text(ca)).c_str());
            return SSF_RC_BAD_TSP_RESPONSE;
        }
    }
    return 0;
}
