/*
 * Verification of enhanced signatures (RFC 5126 CAdES-X Long Type 1 and archive time stamps), of
 * RFC 3161 time-stamp tokens and of RFC 6960 basic responses (see pk7_enh_verify.h).
 *
 * The library's own verifiers do the token and response checks; a verification time reaches them
 * through the verification parameters of a store that the call makes for itself, holding copies of
 * the anchors it was given, so that a store shared with other callers is never changed.
 */
#include "pk7_enh_verify.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/kvt_ptr.h"
#include "pk7_enh_sig.h"
#include "ssf_crl.h"
#include "ssf_call.h"
#include "ssf_init.h"
#include "ssf_trust.h"
#include "ssf_utils.h"
#include "ssf_sigcheck.h"
#include "trace_log.h"

namespace
{

/* The failure code of a token of that type that does not decode or verify. */
SsfResult ts_failure_code(int type)
{
    switch (type) {
    case SSF_TS_TYPE_SIGNATURE:
        return SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP;
    case SSF_TS_TYPE_ESC:
        return SSF_RC_NO_VALID_ESC_TIMESTAMP;
    case SSF_TS_TYPE_ARCHIVE:
        return SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP;
    default:
        return SSF_RC_INITIAL_VALUE;
    }
}

/* The DER of the first value of an attribute when it is a SEQUENCE (a ContentInfo, a SEQUENCE OF). */
const ASN1_STRING *sequence_value(const ASN1_TYPE *value)
{
    return value != nullptr && value->type == V_ASN1_SEQUENCE ? value->value.sequence : nullptr;
}

const ASN1_STRING *unsigned_value(PKCS7_SIGNER_INFO *si, int nid)
{
    return nid != NID_undef && si != nullptr ? sequence_value(PKCS7_get_attribute(si, nid)) : nullptr;
}

/*
 * The evidence attributes hold one value each: every check reads the first, so a second value
 * (another signature's, or a changed copy) would go unchecked. 0, or the code of the first such
 * attribute that holds more than one, with an ERROR record of func.
 */
SsfResult evidence_values_single(const char *func, PKCS7_SIGNER_INFO *si)
{
    const struct {
        int nid;
        SsfResult code;
        const char *name;
    } kinds[] = {
        {NID_id_smime_aa_timeStampToken, SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP, "timeStampToken"},
        {NID_id_smime_aa_ets_revocationValues, SSF_RC_ES_REFS_VALUES_MISMATCH, "revocationValues"},
        {NID_id_smime_aa_ets_escTimeStamp, SSF_RC_NO_VALID_ESC_TIMESTAMP, "escTimeStamp"},
        {NID_id_smime_aa_ets_certValues, SSF_RC_INVALID_ES_REFS_VALUES, "certValues"},
        {ssf_nid_archive_timestamp_v2(), SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP, "archiveTimeStampV2"},
    };
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
        X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
        const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr));
        for (const auto &kind : kinds) {
            if (nid != NID_undef && nid == kind.nid && X509_ATTRIBUTE_count(attr) > 1) {
                log_error("%s() 0.2 : attribute '%s' holds %d values", func, kind.name,
                          X509_ATTRIBUTE_count(attr));
                return kind.code;
            }
        }
    }
    return 0;
}

bool has_unsigned(PKCS7_SIGNER_INFO *si, int nid)
{
    return nid != NID_undef && PKCS7_get_attribute(si, nid) != nullptr;
}

bool has_signed(PKCS7_SIGNER_INFO *si, int nid)
{
    return nid != NID_undef && PKCS7_get_signed_attribute(si, nid) != nullptr;
}

/*
 * The elements of a DER SEQUENCE OF, each handed to take (pointer, remaining length; it advances the
 * pointer and returns false on a decoding failure). false when the outer SEQUENCE is malformed, an
 * element does not decode or bytes are left over.
 */
template <typename Take> bool each_element(const ASN1_STRING *seq, Take take)
{
    if (seq == nullptr) {
        return false;
    }
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    const long total = ASN1_STRING_length(seq);
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const unsigned char *start = p;
    const int info = ASN1_get_object(&p, &length, &tag, &xclass, total);
    if ((info & 0x80) != 0 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL || (info & 0x21) != 0x20 ||
        (p - start) + length != total) {
        return false;
    }
    const unsigned char *end = p + length;
    while (p < end) {
        if (!take(&p, end - p)) {
            return false;
        }
    }
    return p == end;
}

/* The certificates of a SEQUENCE OF Certificate, or NULL. */
STACK_OF(X509) * decode_certificates(SsfCall &call, const ASN1_STRING *seq)
{
    kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    if (!certs) {
        return nullptr;
    }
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

struct OtherCertIds {
    std::vector<kvt_ptr<OTHERCERTID>> ids;
};

/* The OtherCertIDs of a SEQUENCE OF OtherCertID; false when it does not decode. */
bool decode_cert_refs(const ASN1_STRING *seq, OtherCertIds *out)
{
    return each_element(seq, [out](const unsigned char **p, long n) {
        kvt_ptr<OTHERCERTID> id(d2i_OTHERCERTID(nullptr, p, n));
        if (!id) {
            return false;
        }
        out->ids.push_back(std::move(id));
        return true;
    });
}

REVOCATION_VALUES *decode_revocation_values(const ASN1_STRING *seq)
{
    if (seq == nullptr) {
        return nullptr;
    }
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    const long n = ASN1_STRING_length(seq);
    REVOCATION_VALUES *values = d2i_REVOCATION_VALUES(nullptr, &p, n);
    if (values != nullptr && p != ASN1_STRING_get0_data(seq) + n) {
        REVOCATION_VALUES_free(values);
        return nullptr;
    }
    return values;
}

COMPLETE_REVOCATION_REFS *decode_revocation_refs(const ASN1_STRING *seq)
{
    if (seq == nullptr) {
        return nullptr;
    }
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    const long n = ASN1_STRING_length(seq);
    COMPLETE_REVOCATION_REFS *refs = d2i_COMPLETE_REVOCATION_REFS(nullptr, &p, n);
    if (refs != nullptr && p != ASN1_STRING_get0_data(seq) + n) {
        COMPLETE_REVOCATION_REFS_free(refs);
        return nullptr;
    }
    return refs;
}

PKCS7 *decode_token(const ASN1_STRING *seq)
{
    if (seq == nullptr) {
        return nullptr;
    }
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    return d2i_PKCS7(nullptr, &p, ASN1_STRING_length(seq));
}

/* "<label>= <asctime> (UTCTime: <raw>)" from the library's allocator, or NULL. */
char *time_line(const char *label, const ASN1_GENERALIZEDTIME *t)
{
    const std::string raw(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)),
                          static_cast<size_t>(ASN1_STRING_length(t)));
    const std::string text =
        std::string(label) + "= " + local_asctime(generalizedtime_to_time_t(t)) + " (UTCTime: " + raw + ")";
    return OPENSSL_strdup(text.c_str());
}

/* The first SignerInfo of a token, or NULL. */
PKCS7_SIGNER_INFO *token_signer_info(PKCS7 *token)
{
    if (token == nullptr || !PKCS7_type_is_signed(token)) {
        return nullptr;
    }
    return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
}

/* The certificates a signedData carries (not a copy), or NULL. */
STACK_OF(X509) * carried_certificates(PKCS7 *p7)
{
    return p7 != nullptr && PKCS7_type_is_signed(p7) && p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
}

/* Appends references of every certificate of from to to. */
bool append_refs(STACK_OF(X509) * to, STACK_OF(X509) * from)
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

/* Verification errors that mean only that no anchor was found for the chain. */
bool lacks_anchor(int error)
{
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

struct Chain {
    bool ok = false;
    bool context_failed = false;
    int error = X509_V_OK;
    kvt_ptr<STACK_OF(X509)> certs;
};

/* The chain of cert with the anchors of store and the helpers untrusted, at the time (NULL: now). */
Chain build_chain(SsfCall &call, X509_STORE *store, X509 *cert, STACK_OF(X509) * untrusted,
                  const ASN1_GENERALIZEDTIME *when)
{
    Chain chain;
    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted) != 1) {
        chain.context_failed = true;
        return chain;
    }
    if (when != nullptr) {
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(generalizedtime_to_time_t(when)));
    }
    call.install(ctx.get());
    chain.ok = X509_verify_cert(ctx.get()) == 1;
    chain.error = X509_STORE_CTX_get_error(ctx.get());
    if (chain.ok) {
        chain.certs.reset(X509_STORE_CTX_get1_chain(ctx.get()));
    }
    return chain;
}

/* notBefore <= t <= notAfter for every certificate. */
bool certs_valid_at(STACK_OF(X509) * certs, int64_t t)
{
    static const char *const func = "check_certs_validity";
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509 *c = sk_X509_value(certs, i);
        const int64_t before = asn1_time_to_time_t(X509_get0_notBefore(c));
        const int64_t after = asn1_time_to_time_t(X509_get0_notAfter(c));
        if (before == -1 || after == -1 || t < before || t > after) {
            char name[1024];
            x509_name_to_string(name, X509_get_subject_name(c));
            log_error("%s() 2 : certificate for '%s' is not valid yet or is expired", func,
                      loggable_text(name).c_str());
            return false;
        }
    }
    return true;
}

/* The id-ad-ocsp URIs of the certificate's authorityInfoAccess; has_aia tells whether it has one. */
bool names_ocsp_responder(X509 *cert, bool *has_aia)
{
    AUTHORITY_INFO_ACCESS *aia =
        static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    *has_aia = aia != nullptr;
    bool found = false;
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

std::string subject_text(X509 *cert)
{
    char name[1024];
    x509_name_to_string(name, X509_get_subject_name(cert));
    return name;
}

int64_t time_or_now(const ASN1_GENERALIZEDTIME *when)
{
    return when != nullptr ? generalizedtime_to_time_t(when) : static_cast<int64_t>(std::time(nullptr));
}

/* The archive input's SEQUENCE OF: the header then the elements' DER. */
bool append_sequence_of(std::vector<unsigned char> *out, const std::vector<unsigned char> &elements)
{
    const int header = ASN1_object_size(1, static_cast<int>(elements.size()), V_ASN1_SEQUENCE) -
                       static_cast<int>(elements.size());
    if (header <= 0) {
        return false;
    }
    std::vector<unsigned char> head(static_cast<size_t>(header));
    unsigned char *p = head.data();
    ASN1_put_object(&p, 1, static_cast<int>(elements.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    out->insert(out->end(), head.begin(), head.end());
    out->insert(out->end(), elements.begin(), elements.end());
    return true;
}

template <typename T, typename Encode>
bool append_der(std::vector<unsigned char> *out, T *object, Encode encode)
{
    unsigned char *der = nullptr;
    const int n = encode(object, &der);
    if (n <= 0) {
        return false;
    }
    out->insert(out->end(), der, der + n);
    OPENSSL_free(der);
    return true;
}

} // namespace

X509 *ssf_decode_certificate_element(const unsigned char **p, long n)
{
    return d2i_X509(nullptr, p, n);
}

X509 *ssf_decode_certificate_element(SsfCall &call, const unsigned char **p, long n)
{
    if (p == nullptr || *p == nullptr || n <= 0) {
        return d2i_X509(nullptr, p, n);
    }
    /* The element's extent by its header; a header the library would not read is left to d2i_X509,
     * which then reports it as it always did. */
    const unsigned char *q = *p;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    ERR_set_mark();
    const int info = ASN1_get_object(&q, &length, &tag, &xclass, n);
    ERR_pop_to_mark();
    if ((info & 0x80) != 0 || (info & 0x21) != 0x20 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL ||
        length > n - (q - *p)) {
        return d2i_X509(nullptr, p, n);
    }
    const auto total = static_cast<size_t>((q - *p) + length);
    X509 *cert = call.decode(*p, total);
    if (cert != nullptr) {
        *p += total;
    }
    return cert;
}

extern "C" int is_enhanced_signature(PKCS7_SIGNER_INFO *si, int attrs_only)
{
    if (si == nullptr) {
        return 0;
    }
    if (!has_signed(si, NID_id_smime_aa_ets_otherSigCert) &&
        !has_signed(si, ssf_nid_signing_certificate_v2())) {
        return 0;
    }
    const int needed[] = {NID_id_smime_aa_ets_RevocationRefs, NID_id_smime_aa_ets_revocationValues,
                          NID_id_smime_aa_ets_CertificateRefs, NID_id_smime_aa_ets_certValues};
    for (const int nid : needed) {
        if (!has_unsigned(si, nid)) {
            return 0;
        }
    }
    if (attrs_only == 0 && (!has_unsigned(si, NID_id_smime_aa_timeStampToken) ||
                            !has_unsigned(si, NID_id_smime_aa_ets_escTimeStamp))) {
        return 0;
    }
    return 1;
}

extern "C" char *get_timestamp_time(PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "get_timestamp_time";
    const ASN1_STRING *value = unsigned_value(si, NID_id_smime_aa_timeStampToken);
    if (value == nullptr) {
        log_error("%s() 1 : timeStampToken not found", func);
        return nullptr;
    }
    const kvt_ptr<PKCS7> token(decode_token(value));
    if (!token) {
        log_error("%s() 2 : d2i_PKCS7() failed", func);
        log_crypto_errors();
        return nullptr;
    }
    const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token.get()));
    if (!tst) {
        log_error("%s() 3 : PKCS7_to_TS_TST_INFO() failed", func);
        log_crypto_errors();
        return nullptr;
    }
    return ssf_timestamp_time_text(TS_TST_INFO_get_time(tst.get()));
}

char *ssf_timestamp_time_text(const ASN1_GENERALIZEDTIME *t)
{
    if (t == nullptr || ASN1_GENERALIZEDTIME_check(t) != 1) {
        log_error("%s() 4 : ASN1_GENERALIZEDTIME_check() failed", "get_timestamp_time");
        return nullptr;
    }
    return time_line("TimeStampTime", t);
}

extern "C" char *ASN1_GENERALIZEDTIME_to_string(const ASN1_GENERALIZEDTIME *t)
{
    if (t == nullptr || ASN1_GENERALIZEDTIME_check(t) != 1) {
        log_error("%s() 1 : ASN1_GENERALIZEDTIME_check() failed", "ASN1_GENERALIZEDTIME_to_string");
        log_crypto_errors();
        return nullptr;
    }
    return time_line("ArchiveTimeStampTime", t);
}

namespace
{

/* A new stack holding references of the certificates of from. */
STACK_OF(X509) * share_certificates(STACK_OF(X509) * from)
{
    kvt_ptr<STACK_OF(X509)> out(sk_X509_new_null());
    return out && append_refs(out.get(), from) ? out.release() : nullptr;
}

/* LoadCertificates with the certificate values already decoded by the caller (NULL: decode them). */
SsfResult load_certificates(SsfCall &call, STACK_OF(X509) * *certs, X509_STORE **store, X509 **signer,
                            PKCS7_SIGNER_INFO *si, STACK_OF(X509) * decoded)
{
    static const char *const func = "LoadCertificates";
    const ASN1_STRING *value = unsigned_value(si, NID_id_smime_aa_ets_certValues);
    if (value == nullptr) {
        log_write("%s() 1 : attribute 'id_smime_aa_ets_certValues' not found", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    kvt_ptr<STACK_OF(X509)> values(decoded != nullptr ? share_certificates(decoded)
                                                      : decode_certificates(call, value));
    if (!values) {
        log_error("%s() 2 : ASN1_seq_unpack() failed", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    kvt_ptr<X509_STORE> anchors(ssf_root_store(call));
    if (!anchors) {
        log_error("%s() 3 : X509_STORE_new() failed", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    X509 *found = X509_find_by_issuer_and_serial(values.get(), si->issuer_and_serial->issuer,
                                                 si->issuer_and_serial->serial);
    if (found != nullptr) {
        X509_up_ref(found);
    }
    *signer = found;
    *certs = values.release();
    *store = anchors.release();
    return 1;
}

} // namespace

extern "C" int LoadCertificates(STACK_OF(X509) * *certs, X509_STORE **store, X509 **signer,
                                PKCS7_SIGNER_INFO *si)
{
    SsfCall call;
    return load_certificates(call, certs, store, signer, si, nullptr);
}

namespace
{

/* The certificate values of a SignerInfo, or NULL when it has none or they do not decode. */
STACK_OF(X509) * certificate_values(SsfCall &call, PKCS7_SIGNER_INFO *si)
{
    return decode_certificates(call, unsigned_value(si, NID_id_smime_aa_ets_certValues));
}

/*
 * ssf_find_signer_in_attrs with the SignerInfo's certificate values decoded by the caller (values,
 * NULL when they did not decode), handing back a reference of the certificate found, not a copy.
 */
X509 *find_signer_in_attrs(PKCS7_SIGNER_INFO *si, STACK_OF(X509) * values, STACK_OF(X509) * certs,
                           const char *pab_name, size_t pab_name_len)
{
    static const char *const func = "ssf_find_signer_in_attrs";
    if (si == nullptr) {
        return nullptr;
    }
    X509 *found = values != nullptr ? X509_find_by_issuer_and_serial(values, si->issuer_and_serial->issuer,
                                                                     si->issuer_and_serial->serial)
                                    : nullptr;
    if (found != nullptr) {
        log_debug("%s() : certificate found in certValues", func);
        return X509_up_ref(found) == 1 ? found : nullptr;
    }
    found = certs != nullptr ? X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                                              si->issuer_and_serial->serial)
                             : nullptr;
    if (found != nullptr) {
        log_debug("%s() : certificate found in certificates", func);
        return X509_up_ref(found) == 1 ? found : nullptr;
    }
    if (pab_name != nullptr && pab_name_len > 0) {
        log_debug("%s() : certificate stores as address books are not searched", func);
    }
    return nullptr;
}

/*
 * ssf_get_ts_cert with the certificate values of the token's SignerInfo decoded by the caller,
 * handing back a reference of the certificate found (it is only read: the checks need no copy).
 */
X509 *ts_signer_cert(PKCS7 *token, STACK_OF(X509) * values)
{
    static const char *const func = "ssf_get_ts_cert";
    PKCS7_SIGNER_INFO *si = token_signer_info(token);
    if (si == nullptr) {
        log_error("%s() 1 : no signer info found in timestamp", func);
        return nullptr;
    }
    X509 *cert = find_signer_in_attrs(si, values, carried_certificates(token), nullptr, 0);
    if (cert == nullptr) {
        log_error("%s() 2 : no signer certificate found in timestamp", func);
    }
    return cert;
}

} // namespace

extern "C" X509 *ssf_find_signer_in_attrs(PKCS7_SIGNER_INFO *si, STACK_OF(X509) * certs, const char *pab_name,
                                          size_t pab_name_len)
{
    SsfCall call;
    return ssf_find_signer_in_attrs(call, si, certs, pab_name, pab_name_len);
}

X509 *ssf_find_signer_in_attrs(SsfCall &call, PKCS7_SIGNER_INFO *si, STACK_OF(X509) * certs,
                               const char *pab_name, size_t pab_name_len)
{
    const kvt_ptr<STACK_OF(X509)> values(si != nullptr ? certificate_values(call, si) : nullptr);
    X509 *found = find_signer_in_attrs(si, values.get(), certs, pab_name, pab_name_len);
    X509 *copy = found != nullptr ? X509_dup(found) : nullptr;
    X509_free(found);
    return copy;
}

extern "C" X509 *ssf_get_ts_cert(PKCS7 *token)
{
    SsfCall call;
    return ssf_get_ts_cert(call, token);
}

X509 *ssf_get_ts_cert(SsfCall &call, PKCS7 *token)
{
    static const char *const func = "ssf_get_ts_cert";
    PKCS7_SIGNER_INFO *si = token_signer_info(token);
    if (si == nullptr) {
        log_error("%s() 1 : no signer info found in timestamp", func);
        return nullptr;
    }
    X509 *cert = ssf_find_signer_in_attrs(call, si, carried_certificates(token), nullptr, 0);
    if (cert == nullptr) {
        log_error("%s() 2 : no signer certificate found in timestamp", func);
    }
    return cert;
}

extern "C" int SSF_OCSP_basic_verify(const ASN1_GENERALIZEDTIME *when, OCSP_BASICRESP *bs,
                                     STACK_OF(X509) * certs, X509_STORE *store, unsigned long flags)
{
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
        if (sk_X509_num(carried) > 0) {
            X509 *first = sk_X509_value(carried, 0);
            ok = X509_up_ref(first) == 1 && sk_X509_push(all.get(), first) > 0;
        }
        if (ok && append_refs(all.get(), certs)) {
            rc = OCSP_basic_verify_time(call, when, bs, all.get(), store, flags);
        }
    }
    if (rc <= 0) {
        log_error("%s() 1 : OCSP_basic_verify_time() failed", func);
        log_crypto_errors();
    }
    return rc;
}

extern "C" int SSF_TS_RESP_verify_token(const ASN1_GENERALIZEDTIME *when, TS_VERIFY_CTX *ctx, PKCS7 *token,
                                        X509_STORE *store)
{
    SsfCall call;
    return SSF_TS_RESP_verify_token(call, when, ctx, token, store);
}

int SSF_TS_RESP_verify_token(SsfCall &call, const ASN1_GENERALIZEDTIME *when, TS_VERIFY_CTX *ctx,
                             PKCS7 *token, X509_STORE *store)
{
    if (ctx == nullptr || token == nullptr || store == nullptr) {
        return 0;
    }
    X509_STORE *own = ssf_store_with_anchors(call, store, when);
    if (own == nullptr) {
        return 0;
    }
    TS_VERIFY_CTX_set_store(ctx, own);
    const int ok = TS_RESP_verify_token(ctx, token);
    /* The context frees what it holds; the store stays the call's. */
    TS_VERIFY_CTX_set_store(ctx, nullptr);
    X509_STORE_free(own);
    return ok == 1 ? 1 : 0;
}

namespace
{

/*
 * check_rev_and_cert_refs_and_vals with the revocation and certificate values the caller has
 * already decoded from the same SignerInfo (each NULL: decoded here); revocation values decoded
 * here for the references are handed to *kept (when not NULL) for the caller's later checks.
 */
SsfResult check_refs_and_values(SsfCall &call, PKCS7_SIGNER_INFO *si, REVOCATION_VALUES *decoded_values,
                                STACK_OF(X509) * decoded_certs, kvt_ptr<REVOCATION_VALUES> *kept);

} // namespace

extern "C" SsfResult verify_signature_timestamp_rev_status(PKCS7_SIGNER_INFO *si, STACK_OF(X509) * chain,
                                                           X509_STORE *store,
                                                           const ASN1_GENERALIZEDTIME *when)
{
    SsfCall call;
    return verify_signature_timestamp_rev_status(call, si, chain, store, when);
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
    if (check_refs_and_values(call, si, nullptr, nullptr, &kept) != 0) {
        log_write("%s() 1 : check_rev_and_cert_refs_and_vals() failed", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    if (sk_X509_num(chain) <= 2) {
        log_write("%s() : no intermediate CA found in TSA certificate chain", func);
        return 0;
    }
    const ASN1_STRING *value = unsigned_value(si, NID_id_smime_aa_ets_revocationValues);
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
    for (int i = 1; i < sk_X509_num(chain) - 1; ++i) {
        X509 *ca = sk_X509_value(chain, i);
        if (check_revoked_crl(ca, values->crlVals, store, when) != 1) {
            log_error("%s() 4 : revocation check failed for intermediate CA #%d (name = '%s')", func, i,
                      loggable_text(subject_text(ca)).c_str());
            return SSF_RC_BAD_TSP_RESPONSE;
        }
    }
    return 0;
}

SsfResult verify_archive_timestamp_rev_status(SsfCall &call, PKCS7_SIGNER_INFO *si,
                                              const ASN1_GENERALIZEDTIME *gen_time)
{
    const SsfResult rc = VerifyEnhancedSignatureAttributes(call, si, 1, nullptr, gen_time);
    if (rc != 0) {
        log_error("%s() 1 : VerifyEnhancedSignatureAttributes() failed",
                  "verify_archive_timestamp_rev_status");
    }
    return rc;
}

namespace
{

/*
 * What the library's check of a token saw of the TSA's chain (the certificate and its chain), kept
 * in the ex-data of the store the check runs on while it runs, with the store's own step.
 */
struct TokenChainSeen {
    X509_STORE_CTX_verify_fn step = nullptr;
    kvt_ptr<X509> cert;
    kvt_ptr<STACK_OF(X509)> chain;
};

int token_chain_index()
{
    static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

/*
 * The signature-and-validity step of the chains the library's token check verifies: the store's
 * own step (the call's), which also notes the chain it passed.
 */
int token_chain_step(X509_STORE_CTX *ctx)
{
    X509_STORE *store = X509_STORE_CTX_get0_store(ctx);
    auto *seen = store != nullptr
                     ? static_cast<TokenChainSeen *>(X509_STORE_get_ex_data(store, token_chain_index()))
                     : nullptr;
    const X509_STORE_CTX_verify_fn step =
        seen != nullptr && seen->step != nullptr ? seen->step : KvtChainMemo::library_step();
    if (step == nullptr || step == token_chain_step) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    const int ok = step(ctx);
    if (ok == 1 && seen != nullptr) {
        X509 *cert = X509_STORE_CTX_get0_cert(ctx);
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
        if (cert != nullptr && chain != nullptr && X509_up_ref(cert) == 1) {
            seen->cert.reset(cert);
            seen->chain.reset(X509_chain_up_ref(chain));
        }
    }
    return ok;
}

/*
 * The library's check of the token with the context's flags, data and certificates on the store
 * own (which holds the anchors and the time); true when it passed and its verification of the
 * TSA's chain was that of tsa, whose chain (leaf first) is then in *chain. The store keeps its
 * step; the context does not keep the store.
 */
bool token_check_with_chain(TS_VERIFY_CTX *ctx, PKCS7 *token, X509_STORE *own, X509 *tsa,
                            kvt_ptr<STACK_OF(X509)> *chain)
{
    TokenChainSeen seen;
    seen.step = X509_STORE_get_verify(own);
    if (token_chain_index() < 0 || X509_STORE_set_ex_data(own, token_chain_index(), &seen) != 1) {
        return false;
    }
    X509_STORE_set_verify(own, token_chain_step);
    TS_VERIFY_CTX_set_store(ctx, own);
    const int ok = TS_RESP_verify_token(ctx, token);
    TS_VERIFY_CTX_set_store(ctx, nullptr);
    X509_STORE_set_verify(own, seen.step);
    X509_STORE_set_ex_data(own, token_chain_index(), nullptr);
    if (ok != 1 || !seen.chain || sk_X509_num(seen.chain.get()) <= 0 || !seen.cert ||
        X509_cmp(seen.cert.get(), tsa) != 0) {
        return false;
    }
    *chain = std::move(seen.chain);
    return true;
}

/*
 * The revocation step of ssf_verify_TS_token by the token's type: the signature time stamp's TSA
 * chain against the token's revocation values, the archive token's own enhanced attributes; the
 * ES-C time stamp has none. 0 or a code.
 */
SsfResult token_revocation_status(SsfCall &call, const char *func, int type, PKCS7_SIGNER_INFO *tsi,
                                  TS_TST_INFO *tst, STACK_OF(X509) * chain, X509_STORE *store,
                                  const ASN1_GENERALIZEDTIME *chain_time)
{
    SsfResult rc = 0;
    switch (type) {
    case SSF_TS_TYPE_SIGNATURE:
        rc = verify_signature_timestamp_rev_status(call, tsi, chain, store, chain_time);
        if (rc != 0) {
            log_error("%s() : verify_signature_timestamp_rev_status() failed", func);
        }
        break;
    case SSF_TS_TYPE_ESC:
        log_write("%s() : escTimeStamp, skipping revocation status check", func);
        break;
    case SSF_TS_TYPE_ARCHIVE:
        rc = verify_archive_timestamp_rev_status(call, tsi, TS_TST_INFO_get_time(tst));
        if (rc != 0) {
            log_error("%s() : verify_archive_timestamp_rev_status() failed", func);
        }
        break;
    default:
        log_error("%s() : unknown timestamp type: %d", func, type);
        rc = SSF_API_UNKNOWN_SECTK_ERROR;
        break;
    }
    return rc;
}

} // namespace

extern "C" int ssf_verify_TS_token(PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data,
                                   X509_STORE *store, int type, STACK_OF(X509) * pab_certs,
                                   const ASN1_GENERALIZEDTIME *when)
{
    SsfCall call;
    return ssf_verify_TS_token(call, token, tst, data, store, type, pab_certs, when);
}

int ssf_verify_TS_token(SsfCall &call, PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data,
                        X509_STORE *store, int type, STACK_OF(X509) * pab_certs,
                        const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_TS_token";
    const SsfResult failure = ts_failure_code(type);
    log_debug("%s() begin: type = %d", func, type);
    if (token == nullptr || tst == nullptr || store == nullptr) {
        return SSF_RESULT_FAILED;
    }
    const kvt_ptr<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
    if (!ctx) {
        log_error("%s() 1: TS_VERIFY_CTX_new() failed", func);
        return SSF_RESULT_FAILED;
    }
    int flags = TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_SIGNER;
    if (data != nullptr) {
        static const unsigned char kNothing[1] = {0};
        BIO *bio = BIO_new_mem_buf(data->data != nullptr ? data->data : kNothing,
                                   data->data != nullptr ? data->length : 0);
        if (bio == nullptr) {
            log_error("%s() 2: BIO_new_mem_buf() failed", func);
            return SSF_RESULT_FAILED;
        }
        TS_VERIFY_CTX_set_data(ctx.get(), bio);
        flags |= TS_VFY_DATA;
    }
    TS_VERIFY_CTX_set_flags(ctx.get(), flags);

    /* The token's certificate values are decoded once, for its signer and for its chain. */
    kvt_ptr<STACK_OF(X509)> values(certificate_values(call, token_signer_info(token)));
    const kvt_ptr<X509> tsa(ts_signer_cert(token, values.get()));
    if (!tsa) {
        log_error("%s() 3 : ssf_get_ts_cert() failed", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    PKCS7_SIGNER_INFO *tsi = token_signer_info(token);
    if (tsi == nullptr) {
        log_error("%s() 6 : no signer info found in timestamp", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    /* Certificates the token and its certValues carry, and the address book's, only help to build
     * the chain; the anchors are the store's. */
    kvt_ptr<STACK_OF(X509)> helpers(sk_X509_new_null());
    if (!values && unsigned_value(tsi, NID_id_smime_aa_ets_certValues) != nullptr) {
        /* Values that did not decode are tried again, as a reading of their own would. */
        values.reset(certificate_values(call, tsi));
    }
    if (!helpers || !append_refs(helpers.get(), carried_certificates(token)) ||
        !append_refs(helpers.get(), values.get()) || !append_refs(helpers.get(), pab_certs)) {
        log_error("%s() 4 : X509_STORE_CTX_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }

    kvt_ptr<ASN1_GENERALIZEDTIME> own_time;
    const ASN1_GENERALIZEDTIME *chain_time = when;
    if (chain_time == nullptr && ssf_config()->verify_use_signing_time) {
        own_time.reset(ASN1_STRING_dup(TS_TST_INFO_get_time(tst)));
        chain_time = own_time.get();
    }
    /* The anchors with the time of the TSA's chain: the same for both roads below. */
    const kvt_ptr<X509_STORE> own(ssf_store_with_anchors(call, store, chain_time));
    /* The TSA certificate found in certValues reaches the library's check among the context's
     * certificates; the token itself is left as it is. */
    kvt_ptr<STACK_OF(X509)> context_certs(own ? share_certificates(helpers.get()) : nullptr);
    if (!own || !context_certs || X509_up_ref(tsa.get()) != 1) {
        log_error("%s() 4 : X509_STORE_CTX_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (sk_X509_push(context_certs.get(), tsa.get()) <= 0) {
        X509_free(tsa.get());
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    TS_VERIFY_CTX_set_certs(ctx.get(), context_certs.release());

    /*
     * The library's token check verifies the TSA's chain itself, with the same anchors, helpers and
     * time and for the time-stamping purpose besides. When it passes for this very certificate, its
     * chain is the chain this check would build: it is taken as it is rather than built and verified
     * a second time. Any other outcome takes the road one step after another, so that a failure is
     * reported at the step and with the code it always was.
     */
    kvt_ptr<STACK_OF(X509)> chain_certs;
    ERR_set_mark();
    if (token_check_with_chain(ctx.get(), token, own.get(), tsa.get(), &chain_certs)) {
        if (find_certificate_in_trusted_root(
                call, sk_X509_value(chain_certs.get(), sk_X509_num(chain_certs.get()) - 1)) != 1) {
            ERR_pop_to_mark();
            log_write("%s() 9 : find_certificate_in_trusted_root() failed", func);
            return SSF_RC_TSP_CERT_UNTRUSTED;
        }
        (void)ERR_clear_last_mark();
    } else {
        ERR_pop_to_mark();
        Chain chain = build_chain(call, own.get(), tsa.get(), helpers.get(), chain_time);
        if (chain.context_failed) {
            log_error("%s() 5 : X509_STORE_CTX_init() failed", func);
            return SSF_API_INSUFFICIENT_MEMORY;
        }
        if (!chain.ok) {
            log_error("%s() 7 : TSP certificate is invalid, reason:  '%s'", func,
                      X509_verify_cert_error_string(chain.error));
            return lacks_anchor(chain.error) ? SSF_RC_TSP_CERT_UNTRUSTED : failure;
        }
        if (!chain.certs || sk_X509_num(chain.certs.get()) == 0) {
            log_write("%s() 8 : X509_STORE_CTX_get_chain() failed", func);
            return SSF_RC_TSP_CERT_UNTRUSTED;
        }
        if (find_certificate_in_trusted_root(
                call, sk_X509_value(chain.certs.get(), sk_X509_num(chain.certs.get()) - 1)) != 1) {
            log_write("%s() 9 : find_certificate_in_trusted_root() failed", func);
            return SSF_RC_TSP_CERT_UNTRUSTED;
        }
        if (SSF_TS_RESP_verify_token(call, chain_time, ctx.get(), token, store) != 1) {
            log_error("%s() 10 : SSF_TS_RESP_verify_token() failed", func);
            log_crypto_errors();
            return failure;
        }
        chain_certs = std::move(chain.certs);
    }
    /* The token's SignerInfo is held to the rule of the signers' own. */
    if (ssf_signature_algorithm_fits(tsi, tsa.get()) != 1) {
        log_error("%s() 10.1 : signature algorithm of the timestamp does not fit the TSA's key", func);
        return failure;
    }
    const SsfResult rc =
        token_revocation_status(call, func, type, tsi, tst, chain_certs.get(), own.get(), chain_time);
    log_debug("%s() end, return code = %d", func, rc);
    return rc;
}

namespace
{

/*
 * ssf_verify_TS once the token has been decoded; tst is its TSTInfo when the caller has read it
 * already (NULL: read here).
 */
SsfResult verify_decoded_token(SsfCall &call, PKCS7 *token, TS_TST_INFO *tst, const unsigned char *data,
                               size_t data_len, X509_STORE *store, int type, ASN1_GENERALIZEDTIME **gen_time,
                               STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_TS";
    if (data_len > INT32_MAX) {
        log_error("%s() 1 : BIO_new_mem_buf() failed", func);
        return ts_failure_code(type);
    }
    kvt_ptr<TS_TST_INFO> own_tst(tst != nullptr ? nullptr : PKCS7_to_TS_TST_INFO(token));
    TS_TST_INFO *info = tst != nullptr ? tst : own_tst.get();
    if (info == nullptr) {
        log_error("%s() 3 : PKCS7_to_TS_TST_INFO() failed", func);
        log_crypto_errors();
        return ts_failure_code(type);
    }
    if (gen_time != nullptr) {
        *gen_time = ASN1_STRING_dup(TS_TST_INFO_get_time(info));
    }
    SsfOctetString octets = {static_cast<int32_t>(data_len), const_cast<unsigned char *>(data)};
    const SsfResult rc = ssf_verify_TS_token(call, token, info, data != nullptr ? &octets : nullptr, store,
                                             type, pab_certs, when);
    if (rc != 0) {
        log_error("%s() 4 : ssf_verify_TS_token() failed", func);
    }
    return rc;
}

} // namespace

extern "C" SsfResult ssf_verify_TS(const unsigned char *token_der, size_t token_len,
                                   const unsigned char *data, size_t data_len, X509_STORE *store, int type,
                                   ASN1_GENERALIZEDTIME **gen_time, STACK_OF(X509) * pab_certs,
                                   const ASN1_GENERALIZEDTIME *when)
{
    SsfCall call;
    return ssf_verify_TS(call, token_der, token_len, data, data_len, store, type, gen_time, pab_certs, when);
}

SsfResult ssf_verify_TS(SsfCall &call, const unsigned char *token_der, size_t token_len,
                        const unsigned char *data, size_t data_len, X509_STORE *store, int type,
                        ASN1_GENERALIZEDTIME **gen_time, STACK_OF(X509) * pab_certs,
                        const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_TS";
    /* A token that does not decode is a token that does not verify. */
    const SsfResult failure = ts_failure_code(type);
    if (token_der == nullptr || token_len == 0 || token_len > INT32_MAX || data_len > INT32_MAX) {
        log_error("%s() 1 : BIO_new_mem_buf() failed", func);
        return failure;
    }
    const unsigned char *p = token_der;
    const kvt_ptr<PKCS7> token(d2i_PKCS7(nullptr, &p, static_cast<long>(token_len)));
    if (!token) {
        log_error("%s() 2 : d2i_PKCS7_bio() failed", func);
        log_crypto_errors();
        return failure;
    }
    return verify_decoded_token(call, token.get(), nullptr, data, data_len, store, type, gen_time, pab_certs,
                                when);
}

SsfResult ssf_verify_timeStampToken(SsfCall &call, PKCS7_SIGNER_INFO *si, ASN1_GENERALIZEDTIME **gen_time,
                                    STACK_OF(X509) * pab_certs, X509_STORE *store,
                                    const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_timeStampToken";
    const ASN1_STRING *value = unsigned_value(si, NID_id_smime_aa_timeStampToken);
    if (value == nullptr) {
        log_error("%s() 1 : timeStampToken not found", func);
        return SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP;
    }
    const SsfResult rc = ssf_verify_TS(
        call, ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)),
        ASN1_STRING_get0_data(si->enc_digest), static_cast<size_t>(ASN1_STRING_length(si->enc_digest)), store,
        SSF_TS_TYPE_SIGNATURE, gen_time, pab_certs, when);
    if (rc != 0) {
        log_error("%s() 2 : timeStampToken is not valid", func);
    }
    return rc;
}

SsfResult ssf_verify_escTimeStamp(SsfCall &call, PKCS7_SIGNER_INFO *si, X509_STORE *store,
                                  ASN1_GENERALIZEDTIME **gen_time, STACK_OF(X509) * pab_certs,
                                  const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_escTimeStamp";
    const ASN1_STRING *value = unsigned_value(si, NID_id_smime_aa_ets_escTimeStamp);
    if (value == nullptr) {
        log_error("%s() 1 : escTimeStamp not found", func);
        return SSF_RC_NO_VALID_ESC_TIMESTAMP;
    }
    for (const int with_headers : {1, 0}) {
        size_t length = 0;
        unsigned char *input = get_esc_timestamp_tbs(si, &length, with_headers);
        if (input == nullptr) {
            break;
        }
        if (gen_time != nullptr && *gen_time != nullptr) {
            ASN1_GENERALIZEDTIME_free(*gen_time);
            *gen_time = nullptr;
        }
        const SsfResult rc =
            ssf_verify_TS(call, ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)),
                          input, length, store, SSF_TS_TYPE_ESC, gen_time, pab_certs, when);
        std::free(input);
        if (rc == 0) {
            return 0;
        }
        if (with_headers == 1) {
            log_error(
                "%s() 2 : escTimeStamp with headers is not valid, trying to verify escTimeStamp w/o headers",
                func);
        }
    }
    log_error("%s() 3 : escTimeStamp w/o headers is not valid", func);
    return SSF_RC_NO_VALID_ESC_TIMESTAMP;
}

namespace
{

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
    if (status != V_OCSP_CERTSTATUS_GOOD) {
        log_error("%s() 9 : certificate '%s' status = %d", func, loggable_text(name).c_str(), status);
        return SSF_RC_SIGNER_CERT_UNKNOWN;
    }
    const int64_t t = time_or_now(when);
    const int64_t produced = generalizedtime_to_time_t(OCSP_resp_get0_produced_at(bs));
    const int64_t updated = this_update != nullptr ? generalizedtime_to_time_t(this_update) : -1;
    const int64_t next = next_update != nullptr ? generalizedtime_to_time_t(next_update) : 0;
    if (produced == -1 || updated == -1 ||
        ocsp_resp_is_good(t, produced, updated, next_update != nullptr ? &next : nullptr, nullptr) != 1) {
        log_error("%s() 10 : OCSP_BASICRESP has wrong 'producedAt' time, it is too old", func);
        return SSF_RC_ES_SIGNER_CERT_INVALID;
    }
    /* The responder is the response's signer, found by its responder id. */
    X509 *responder = nullptr;
    if (OCSP_resp_get0_signer(bs, &responder, certs) != 1 || responder == nullptr) {
        log_write("%s() 11 : OCSP certificate not found in response, trying to find in signature "
                  "attributes",
                  func);
        log_error("%s() 12 : OCSP certificate not found in signature attributes", func);
        ERR_clear_error();
        return SSF_RC_BAD_OCSP_RESPONSE;
    }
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
    SsfResult rc = SSF_RC_SIGNER_CERT_UNKNOWN;
    bool decided = false;
    const unsigned long flags = ssf_config()->disable_ocsp_issuer_check ? OCSP_NOCHECKS : 0;
    for (int j = 0; j < sk_OCSP_BASICRESP_num(values->ocspVals) && !decided; ++j) {
        OCSP_BASICRESP *bs = sk_OCSP_BASICRESP_value(values->ocspVals, j);
        if (bs == nullptr) {
            log_error("%s() 4 : OCSP_BASICRESP #%d is NULL", func, j);
            return SSF_RC_SIGNATURE_INVALID;
        }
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
        const kvt_ptr<OCSP_CERTID> id(OCSP_cert_to_id(md, cert, issuer));
        if (!id) {
            log_error("%s() 3 : OCSP_cert_id_new() failed", func);
            log_crypto_errors();
            return SSF_RC_SIGNATURE_INVALID;
        }
        const int index = OCSP_resp_find(bs, id.get(), -1);
        if (index < 0) {
            log_write("%s() 5 : no status found in OCSP_BASICRESP #%d", func, j);
            continue;
        }
        decided = true;
        if (SSF_OCSP_basic_verify(call, when, bs, certs, store, flags) <= 0) {
            log_error("%s() 6 : SSF_OCSP_basic_verify( #%d ) failed", func, j);
            return SSF_RC_SIGNATURE_INVALID;
        }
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
    kvt_ptr<STACK_OF(X509)> pair(sk_X509_new_null());
    for (X509 *c : {cert, issuer}) {
        if (!pair || X509_up_ref(c) != 1) {
            return false;
        }
        if (sk_X509_push(pair.get(), c) <= 0) {
            X509_free(c);
            return false;
        }
    }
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
    if (verify_crl(crl, ctx.get(), when) != 1) {
        log_error("%s() 16 : verify_crl() failed", func);
        rc = SSF_RC_SIGNER_CERT_UNKNOWN;
    } else if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1) {
        log_error("%s() 17 : certificate found in CRL, certificate is invalid", func);
        rc = SSF_RC_SIGNER_CERT_UNKNOWN;
    }
    return status_end(func, rc);
}

/*
 * get_cert_status: the OCSP road when the certificate names a responder, else the CRL road;
 * in_chain tells that issuer is cert's issuer in a chain the caller has verified (its signature
 * on cert checked), so that a CRL's check need not verify that signature again.
 */
SsfResult cert_status(SsfCall &call, X509 *cert, X509 *issuer, STACK_OF(X509) * certs,
                      const ASN1_GENERALIZEDTIME *when, X509_STORE *store, REVOCATION_VALUES *values,
                      bool in_chain)
{
    static const char *const func = "get_cert_status";
    if (cert == nullptr || issuer == nullptr || store == nullptr || values == nullptr) {
        log_error("%s() 1: bad args", func);
        return SSF_RESULT_LIBRARY_FAILED;
    }
    const std::string name = subject_text(cert);
    bool has_aia = false;
    if (names_ocsp_responder(cert, &has_aia)) {
        return ocsp_status(call, func, name, cert, issuer, certs, when, store, values);
    }
    return crl_status(func, name, cert, issuer, has_aia, when, values, in_chain);
}

/* ssf_verify_cert; the decoded revocation values stay in *decoded for the caller's later checks. */
SsfResult verify_cert(SsfCall &call, X509 *cert, X509_STORE *store, STACK_OF(X509) * certs,
                      PKCS7_SIGNER_INFO *si, const ASN1_GENERALIZEDTIME *when,
                      kvt_ptr<REVOCATION_VALUES> *decoded)
{
    static const char *const func = "ssf_verify_cert";
    const Chain chain = build_chain(call, store, cert, certs, when);
    if (chain.context_failed) {
        log_error("%s() 1 : X509_STORE_CTX_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (!chain.ok) {
        log_error("%s() 3 : signer's certificate is invalid, reason:  '%s'", func,
                  X509_verify_cert_error_string(chain.error));
        if (lacks_anchor(chain.error)) {
            log_error("%s() 11 : signer's root CA certificate not found in trusted roots", func);
            return SSF_RC_CHAIN_BUILD_FAILED;
        }
        return SSF_RC_SIGNATURE_INVALID;
    }
    const ASN1_STRING *value = unsigned_value(si, NID_id_smime_aa_ets_revocationValues);
    if (value == nullptr) {
        log_error("%s() 4 : attribute 'id_smime_aa_ets_revocationValues'not found", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    kvt_ptr<REVOCATION_VALUES> &values = *decoded;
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
    for (int i = 0; i + 1 < length; ++i) {
        X509 *current = sk_X509_value(chain.certs.get(), i);
        X509 *issuer = sk_X509_value(chain.certs.get(), i + 1);
        const SsfResult status = cert_status(call, current, issuer, certs, when, store, values.get(), true);
        if (status != 0) {
            log_write("%s() 10 : certificate for '%s' has status %d", func,
                      loggable_text(subject_text(current)).c_str(), status);
            return status;
        }
    }
    if (length == 0 ||
        find_certificate_in_trusted_root(call, sk_X509_value(chain.certs.get(), length - 1)) != 1) {
        log_error("%s() 11 : signer's root CA certificate not found in trusted roots", func);
        return SSF_RC_CHAIN_BUILD_FAILED;
    }
    return 0;
}

} // namespace

extern "C" SsfResult get_cert_status(X509 *cert, X509 *issuer, STACK_OF(X509) * certs,
                                     const ASN1_GENERALIZEDTIME *when, X509_STORE *store,
                                     REVOCATION_VALUES *values)
{
    SsfCall call;
    return cert_status(call, cert, issuer, certs, when, store, values, false);
}

extern "C" SsfResult ssf_verify_cert(X509 *cert, STACK_OF(X509) * pab_certs, X509_STORE *store,
                                     STACK_OF(X509) * certs, PKCS7_SIGNER_INFO *si,
                                     const ASN1_GENERALIZEDTIME *when)
{
    (void)pab_certs;
    kvt_ptr<REVOCATION_VALUES> values;
    SsfCall call;
    return verify_cert(call, cert, store, certs, si, when, &values);
}

namespace
{

/*
 * find_cert_in_list over the certificates of one SignerInfo for several references: the same
 * comparisons, answers and log lines (certid_and_cert_match's for every certificate tried), but each
 * certificate's digest is computed once per digest algorithm rather than once per reference.
 */
class CertDigests
{
  public:
    explicit CertDigests(STACK_OF(X509) * certs) : certs_(certs) {}

    int find(const OTHERCERTID *certid)
    {
        for (int i = 0; i < sk_X509_num(certs_); ++i) {
            if (matches(certid, i) == 1) {
                log_debug("%s() : cert[ %d ] found for certid!!!", "find_cert_in_list", i);
                return 1;
            }
        }
        return 0;
    }

  private:
    struct Digest {
        int cert = 0;
        int md_nid = NID_undef;
        bool ok = false;
        unsigned int length = 0;
        unsigned char value[EVP_MAX_MD_SIZE] = {0};
    };

    /* certid_and_cert_match for the certificate at index. */
    int matches(const OTHERCERTID *certid, int index)
    {
        static const char *const func = "certid_and_cert_match";
        X509 *cert = sk_X509_value(certs_, index);
        if (certid == nullptr || certid->mD == nullptr || cert == nullptr) {
            log_error("%s() 1 : bad args", func);
            return 0;
        }
        const int md_nid = OBJ_obj2nid(certid->mD->hashAlgorithm->algorithm);
        const EVP_MD *md = EVP_get_digestbynid(md_nid);
        if (md == nullptr) {
            log_error("%s() %s : EVP_get_digestbyobj() failed", func, "2");
            return 0;
        }
        const Digest &d = digest_of(index, md_nid, md);
        if (!d.ok) {
            log_error("%s() %s : X509_digest() failed", func, "3");
            return 0;
        }
        const ASN1_OCTET_STRING *value = certid->mD->hashValue;
        if (value == nullptr || static_cast<unsigned int>(ASN1_STRING_length(value)) != d.length ||
            CRYPTO_memcmp(ASN1_STRING_get0_data(value), d.value, d.length) != 0) {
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

    const Digest &digest_of(int index, int md_nid, const EVP_MD *md)
    {
        for (const Digest &d : digests_) {
            if (d.cert == index && d.md_nid == md_nid) {
                return d;
            }
        }
        Digest d;
        d.cert = index;
        d.md_nid = md_nid;
        d.ok = X509_digest(sk_X509_value(certs_, index), md, d.value, &d.length) == 1;
        digests_.push_back(d);
        return digests_.back();
    }

    STACK_OF(X509) * certs_;
    std::vector<Digest> digests_;
};

SsfResult check_refs_and_values(SsfCall &call, PKCS7_SIGNER_INFO *si, REVOCATION_VALUES *decoded_values,
                                STACK_OF(X509) * decoded_certs, kvt_ptr<REVOCATION_VALUES> *kept)
{
    static const char *const func = "check_rev_and_cert_refs_and_vals";
    const ASN1_STRING *refs_value = unsigned_value(si, NID_id_smime_aa_ets_RevocationRefs);
    if (si != nullptr && (refs_value != nullptr || has_unsigned(si, NID_id_smime_aa_ets_RevocationRefs))) {
        const kvt_ptr<COMPLETE_REVOCATION_REFS> refs(decode_revocation_refs(refs_value));
        if (!refs) {
            /* References that cannot be read cannot be shown to have their values. */
            log_error("%s() 1 : d2i_COMPLETE_REVOCATION_REFS() failed", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        const ASN1_STRING *values_value = unsigned_value(si, NID_id_smime_aa_ets_revocationValues);
        if (values_value == nullptr) {
            log_error("%s() 2 : PKCS7_get_attribute( NID_id_smime_aa_ets_revocationValues ) failed", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        kvt_ptr<REVOCATION_VALUES> own_values(
            decoded_values != nullptr ? nullptr : decode_revocation_values(values_value));
        const REVOCATION_VALUES *values = decoded_values != nullptr ? decoded_values : own_values.get();
        if (values == nullptr) {
            log_error("%s() 3 : d2i_REVOCATION_VALUES() failed", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        int crl_index = 0;
        int ocsp_index = 0;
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
        if (kept != nullptr) {
            *kept = std::move(own_values);
        }
    }
    if (si != nullptr && has_unsigned(si, NID_id_smime_aa_ets_CertificateRefs)) {
        OtherCertIds ids;
        if (!decode_cert_refs(unsigned_value(si, NID_id_smime_aa_ets_CertificateRefs), &ids)) {
            log_error("%s() 6 : failed to load certificate references", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        const ASN1_STRING *certs_value = unsigned_value(si, NID_id_smime_aa_ets_certValues);
        if (certs_value == nullptr) {
            log_error("%s() 7 : PKCS7_get_attribute( NID_id_smime_aa_ets_certValues ) failed", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        const kvt_ptr<STACK_OF(X509)> own_certs(
            decoded_certs != nullptr ? nullptr : decode_certificates(call, certs_value));
        STACK_OF(X509) *certs = decoded_certs != nullptr ? decoded_certs : own_certs.get();
        if (certs == nullptr) {
            log_error("%s() 8 : failed to load certificates", func);
            return SSF_RC_ES_REFS_VALUES_MISMATCH;
        }
        CertDigests digests(certs);
        for (size_t i = 0; i < ids.ids.size(); ++i) {
            if (digests.find(ids.ids[i].get()) != 1) {
                log_error("%s() 9 : certificate not found for certid #%d", func, static_cast<int>(i));
                return SSF_RC_ES_REFS_VALUES_MISMATCH;
            }
        }
    }
    return 0;
}

/*
 * VerifyEnhancedSignatureAttributes with the certificate values the caller has already decoded
 * from the same SignerInfo (NULL: decoded here); a copy of the signature time stamp's genTime goes
 * to *stamp_time (when not NULL) once its token has been read, whatever the outcome.
 */
SsfResult verify_attributes(SsfCall &call, PKCS7_SIGNER_INFO *si, int attrs_only, STACK_OF(X509) * pab_certs,
                            const ASN1_GENERALIZEDTIME *when, STACK_OF(X509) * decoded_certs,
                            kvt_ptr<ASN1_GENERALIZEDTIME> *stamp_time)
{
    static const char *const func = "VerifyEnhancedSignatureAttributes";
    if (is_enhanced_signature(si, attrs_only) != 1) {
        log_write("%s() 0.1 : it is not enhanced signature, skipping CAdES verification", func);
        return 0;
    }
    const SsfResult single = evidence_values_single(func, si);
    if (single != 0) {
        return single;
    }
    STACK_OF(X509) *certs_raw = nullptr;
    X509_STORE *store_raw = nullptr;
    X509 *signer_raw = nullptr;
    if (load_certificates(call, &certs_raw, &store_raw, &signer_raw, si, decoded_certs) != 1) {
        log_write("%s() 1 : failed to load certificates", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    const kvt_ptr<STACK_OF(X509)> certs(certs_raw);
    const kvt_ptr<X509_STORE> store(store_raw);
    const kvt_ptr<X509> signer(signer_raw);
    if (!signer || check_ess_signing_cert(si, signer.get()) != 1) {
        log_write("%s() 2 : check_ess_signing_cert() failed", func);
        return SSF_RC_ES_SIGNER_CERT_INVALID;
    }
    kvt_ptr<ASN1_GENERALIZEDTIME> signing_time;
    const ASN1_GENERALIZEDTIME *at = when;
    if (attrs_only == 0) {
        ASN1_GENERALIZEDTIME *t = nullptr;
        const SsfResult rc = ssf_verify_timeStampToken(call, si, &t, pab_certs, store.get(), when);
        signing_time.reset(t);
        if (stamp_time != nullptr && t != nullptr) {
            stamp_time->reset(ASN1_STRING_dup(t));
        }
        if (rc != 0) {
            log_write("%s() 3 : timeStampToken is not valid", func);
            return rc;
        }
        at = signing_time.get();
    }
    kvt_ptr<REVOCATION_VALUES> values;
    SsfResult rc = verify_cert(call, signer.get(), store.get(), certs.get(), si, at, &values);
    if (rc != 0) {
        log_write("%s() 4 : signer's certificate is invalid", func);
        return rc;
    }
    kvt_ptr<ASN1_GENERALIZEDTIME> esc_time;
    if (attrs_only == 0) {
        ASN1_GENERALIZEDTIME *t = nullptr;
        rc = ssf_verify_escTimeStamp(call, si, store.get(), &t, pab_certs, when);
        esc_time.reset(t);
        if (rc != 0) {
            log_write("%s() 5 : ES-C timestamp is not valid", func);
            return rc;
        }
    }
    rc = check_refs_and_values(call, si, values.get(), certs.get(), nullptr);
    if (rc != 0) {
        log_write("%s() 6 : check_rev_and_cert_refs_and_vals() failed", func);
        return rc;
    }
    const int64_t validity_time = attrs_only == 0 ? time_or_now(esc_time.get()) : time_or_now(when);
    if (!certs_valid_at(certs.get(), validity_time)) {
        log_error("%s() 7 : not all certificates are valid at ES-C timestamp time", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    return 0;
}

} // namespace

extern "C" SsfResult check_rev_and_cert_refs_and_vals(PKCS7_SIGNER_INFO *si)
{
    SsfCall call;
    return check_refs_and_values(call, si, nullptr, nullptr, nullptr);
}

extern "C" SsfResult VerifyEnhancedSignatureAttributes(PKCS7_SIGNER_INFO *si, int attrs_only,
                                                       STACK_OF(X509) * pab_certs,
                                                       const ASN1_GENERALIZEDTIME *when)
{
    SsfCall call;
    return verify_attributes(call, si, attrs_only, pab_certs, when, nullptr, nullptr);
}

SsfResult VerifyEnhancedSignatureAttributes(SsfCall &call, PKCS7_SIGNER_INFO *si, int attrs_only,
                                            STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when)
{
    return verify_attributes(call, si, attrs_only, pab_certs, when, nullptr, nullptr);
}

extern "C" int AddArchiveTsToStack(STACK_OF(PKCS7) * stack, PKCS7 *token)
{
    const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token));
    if (stack == nullptr || !tst) {
        return -1;
    }
    int at = sk_PKCS7_num(stack);
    for (int i = 0; i < sk_PKCS7_num(stack); ++i) {
        const kvt_ptr<TS_TST_INFO> other(PKCS7_to_TS_TST_INFO(sk_PKCS7_value(stack, i)));
        if (other && compare_ts_gen_time(other.get(), tst.get()) >= 0) {
            at = i;
            break;
        }
    }
    return sk_PKCS7_insert(stack, token, at) > 0 ? 0 : -1;
}

extern "C" STACK_OF(PKCS7) * get_arch_timestamps(PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "get_arch_timestamps";
    if (si == nullptr) {
        log_error("%s() 0 : si is NULL", func);
        return nullptr;
    }
    kvt_ptr<STACK_OF(PKCS7)> stack(sk_PKCS7_new_null());
    if (!stack) {
        return nullptr;
    }
    const int nid = ssf_nid_archive_timestamp_v2();
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
        X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
        if (nid == NID_undef || OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) != nid) {
            continue;
        }
        kvt_ptr<PKCS7> token(decode_token(sequence_value(X509_ATTRIBUTE_get0_type(attr, 0))));
        if (!token) {
            log_error("%s() 2 : d2i_PKCS7() failed", func);
            return nullptr;
        }
        const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token.get()));
        if (!tst) {
            log_error("%s() 3 : PKCS7_to_TS_TST_INFO() failed, bad timestamp", func);
            return nullptr;
        }
        if (AddArchiveTsToStack(stack.get(), token.get()) != 0) {
            log_error("%s() 4 : AddArchiveTsToStack() failed", func);
            return nullptr;
        }
        (void)token.release();
    }
    return stack.release();
}

extern "C" SsfResult get_arch_timestamp_tbs(PKCS7 *p7, size_t *len, unsigned char **buf, BIO *content,
                                            PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "get_arch_timestamp_tbs";
    if (p7 == nullptr || si == nullptr || len == nullptr || buf == nullptr) {
        log_error("%s() 0 : p7 or si or dat or dat_len is NULL", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    *len = 0;
    *buf = nullptr;
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
        log_error("%s() 1 : it is not signed data", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    std::vector<unsigned char> out;
    if (!append_der(&out, p7->d.sign->contents, i2d_PKCS7)) {
        log_error("%s() 2 : i2d_PKCS7() failed", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    if (PKCS7_get_detached(p7) != 0 && content != nullptr) {
        (void)BIO_reset(content);
        unsigned char piece[1024];
        int n = 0;
        while ((n = BIO_read(content, piece, sizeof piece)) > 0) {
            out.insert(out.end(), piece, piece + n);
        }
        (void)BIO_reset(content);
    }
    STACK_OF(X509) *certs = p7->d.sign->cert;
    if (sk_X509_num(certs) > 0) {
        std::vector<unsigned char> elements;
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            if (!append_der(&elements, sk_X509_value(certs, i), i2d_X509)) {
                log_error("%s() 4 : ASN1_seq_pack_X509() failed", func);
                return SSF_API_UNKNOWN_SECTK_ERROR;
            }
        }
        if (!append_sequence_of(&out, elements)) {
            log_error("%s() 4 : ASN1_seq_pack_X509() failed", func);
            return SSF_API_UNKNOWN_SECTK_ERROR;
        }
    }
    STACK_OF(X509_CRL) *crls = p7->d.sign->crl;
    if (sk_X509_CRL_num(crls) > 0) {
        std::vector<unsigned char> elements;
        for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
            if (!append_der(&elements, sk_X509_CRL_value(crls, i), i2d_X509_CRL)) {
                log_error("%s() 6 : ASN1_seq_pack_X509_CRL() failed", func);
                return SSF_API_UNKNOWN_SECTK_ERROR;
            }
        }
        if (!append_sequence_of(&out, elements)) {
            log_error("%s() 6 : ASN1_seq_pack_X509_CRL() failed", func);
            return SSF_API_UNKNOWN_SECTK_ERROR;
        }
    }
    if (!append_der(&out, si, i2d_PKCS7_SIGNER_INFO)) {
        log_error("%s() 8 : i2d_PKCS7_SIGNER_INFO() failed", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    auto *copy = static_cast<unsigned char *>(std::malloc(out.empty() ? 1 : out.size()));
    if (copy == nullptr) {
        log_error("%s() 9 : add_buf( si_len = %d ) failed", func, static_cast<int>(out.size()));
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    std::memcpy(copy, out.data(), out.size());
    *buf = copy;
    *len = out.size();
    return 0;
}

SsfResult VerifyArchiveTimestamp(SsfCall &call, PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si, PKCS7 *token,
                                 STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "VerifyArchiveTimestamp";
    const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token));
    if (!tst) {
        log_error("%s() 4 : PKCS7_to_TS_TST_INFO() failed", func);
        return SSF_RC_INITIAL_VALUE;
    }
    unsigned char *der = nullptr;
    const int der_len = i2d_PKCS7_SIGNER_INFO(si, &der);
    const kvt_mem_ptr<> der_owner(der);
    if (der_len <= 0) {
        log_error("%s() 2 : i2d_PKCS7_SIGNER_INFO() failed", func);
        return SSF_RC_INITIAL_VALUE;
    }
    const unsigned char *p = der;
    const kvt_ptr<PKCS7_SIGNER_INFO> copy(d2i_PKCS7_SIGNER_INFO(nullptr, &p, der_len));
    if (!copy) {
        log_error("%s() 3 : d2i_PKCS7_SIGNER_INFO() failed", func);
        return SSF_RC_INITIAL_VALUE;
    }
    /* The archive input of this stamp holds the older stamps only. */
    const int nid = ssf_nid_archive_timestamp_v2();
    for (int i = sk_X509_ATTRIBUTE_num(copy->unauth_attr) - 1; i >= 0; --i) {
        X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(copy->unauth_attr, i);
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) != nid) {
            continue;
        }
        const kvt_ptr<PKCS7> other(decode_token(sequence_value(X509_ATTRIBUTE_get0_type(attr, 0))));
        if (!other) {
            log_error("%s() 5 : d2i_PKCS7() failed", func);
            return SSF_RC_INITIAL_VALUE;
        }
        const kvt_ptr<TS_TST_INFO> other_tst(PKCS7_to_TS_TST_INFO(other.get()));
        if (!other_tst) {
            log_error("%s() 6 : PKCS7_to_TS_TST_INFO() failed", func);
            return SSF_RC_INITIAL_VALUE;
        }
        if (compare_ts_gen_time(other_tst.get(), tst.get()) >= 0) {
            X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_delete(copy->unauth_attr, i));
        }
    }
    size_t length = 0;
    unsigned char *input = nullptr;
    if (get_arch_timestamp_tbs(p7, &length, &input, content, copy.get()) != 0) {
        log_error("%s() 11 : get_arch_timestamp_tbs() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    const kvt_ptr<X509_STORE> anchors(ssf_root_store(call));
    if (!anchors) {
        std::free(input);
        log_error("%s() 10 : X509_STORE_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    /* The token is checked as it was decoded from the attribute, not encoded and decoded again. */
    const SsfResult rc = verify_decoded_token(call, token, tst.get(), input, length, anchors.get(),
                                              SSF_TS_TYPE_ARCHIVE, nullptr, pab_certs, when);
    std::free(input);
    if (rc != 0) {
        log_error("%s() 14 : ssf_verify_TS() failed, returned %d", func, rc);
    }
    return rc;
}

namespace
{

/*
 * VerifyAllArchiveTimestamps; the archive time stamps as get_arch_timestamps read them (oldest
 * first) go to *read (when not NULL) once they have been read, whatever the outcome.
 */
SsfResult verify_all_archive_timestamps(SsfCall &call, PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si,
                                        STACK_OF(X509) * pab_certs, ASN1_GENERALIZEDTIME **oldest,
                                        kvt_ptr<STACK_OF(PKCS7)> *read)
{
    static const char *const func = "VerifyAllArchiveTimestamps";
    if (oldest != nullptr) {
        *oldest = nullptr;
    }
    kvt_ptr<STACK_OF(PKCS7)> stamps(get_arch_timestamps(si));
    if (!stamps) {
        log_error("%s() 1 : get_arch_timestamps() failed", func);
        return SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP;
    }
    struct HandBack {
        kvt_ptr<STACK_OF(PKCS7)> &stamps;
        kvt_ptr<STACK_OF(PKCS7)> *read;
        ~HandBack()
        {
            if (read != nullptr) {
                *read = std::move(stamps);
            }
        }
    } hand_back{stamps, read};
    kvt_ptr<ASN1_GENERALIZEDTIME> at;
    for (int i = sk_PKCS7_num(stamps.get()) - 1; i >= 0; --i) {
        PKCS7 *token = sk_PKCS7_value(stamps.get(), i);
        const SsfResult rc = VerifyArchiveTimestamp(call, p7, content, si, token, pab_certs, at.get());
        if (rc != 0) {
            log_error("%s() 2 : VerifyArchiveTimestamp() for timestamp #%d failed", func, i);
            return rc;
        }
        const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token));
        at.reset(tst ? ASN1_STRING_dup(TS_TST_INFO_get_time(tst.get())) : nullptr);
    }
    if (oldest != nullptr) {
        *oldest = at.release();
    }
    return 0;
}

} // namespace

SsfResult VerifyAllArchiveTimestamps(SsfCall &call, PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si,
                                     STACK_OF(X509) * pab_certs, ASN1_GENERALIZEDTIME **oldest)
{
    return verify_all_archive_timestamps(call, p7, content, si, pab_certs, oldest, nullptr);
}

extern "C" SsfResult VerifyEnhancedSignature(BIO *data_path, BIO *content, PKCS7 *p7,
                                             const unsigned char *der, size_t der_len, PKCS7_SIGNER_INFO *si,
                                             STACK_OF(X509) * pab_certs)
{
    SsfCall call;
    return ssf_verify_enhanced_signature(call, data_path, content, p7, der, der_len, si, pab_certs, nullptr);
}

SsfResult ssf_verify_enhanced_signature(SsfCall &call, BIO *data_path, BIO *content, PKCS7 *p7,
                                        const unsigned char *der, size_t der_len, PKCS7_SIGNER_INFO *si,
                                        STACK_OF(X509) * pab_certs, SsfEnhancedReading *reading)
{
    static const char *const func = "VerifyEnhancedSignature";
    SsfResult rc = evidence_values_single(func, si);
    if (rc != 0) {
        return rc;
    }
    ASN1_GENERALIZEDTIME *oldest_raw = nullptr;
    rc = verify_all_archive_timestamps(call, p7, content, si, pab_certs, &oldest_raw,
                                       reading != nullptr ? &reading->archives : nullptr);
    const kvt_ptr<ASN1_GENERALIZEDTIME> oldest(oldest_raw);
    if (rc != 0) {
        log_error("%s() 1 : VerifyAllArchiveTimestamps() failed", func);
        return rc;
    }
    /* Only the signer's certificate is needed here; the anchors come with the attribute checks. */
    const kvt_ptr<STACK_OF(X509)> certs(
        decode_certificates(call, unsigned_value(si, NID_id_smime_aa_ets_certValues)));
    if (!certs) {
        log_write("%s() 1 : failed to load certificates", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    X509 *signer_ref = X509_find_by_issuer_and_serial(certs.get(), si->issuer_and_serial->issuer,
                                                      si->issuer_and_serial->serial);
    if (signer_ref != nullptr) {
        X509_up_ref(signer_ref);
    }
    const kvt_ptr<X509> signer(signer_ref);
    if (!signer) {
        log_write("%s() 2 : signer's certificate not found", func);
        return SSF_RC_ES_SIGNER_CERT_NOT_FOUND;
    }
    if (ssf_PKCS7_signatureVerify(data_path, content, p7, der, der_len, si, signer.get()) <= 0) {
        log_write("%s() 3 : signature is not valid", func);
        log_crypto_errors();
        return SSF_RC_SIGNATURE_INVALID;
    }
    rc = verify_attributes(call, si, 0, pab_certs, oldest.get(), certs.get(),
                           reading != nullptr ? &reading->stamp_time : nullptr);
    log_debug("%s() end, return code = %d", func, rc);
    return rc;
}
