/*
 * Verification of enhanced signatures (RFC 5126 CAdES-X Long Type 1 and archive time stamps) and
 * of the time stamps their attributes carry (see pk7_enh_verify.h). The tokens themselves are
 * checked by pk7_enh_tsp.h, the revocation status by pk7_enh_revocation.h.
 */
#include "pk7_enh_verify.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "pk7_enh_revocation.h"
#include "pk7_enh_sig.h"
#include "pk7_enh_tsp.h"
#include "ssf_sigcheck.h"
#include "ssf_trust.h"
#include "ssf_utils.h"
#include "trace_log.h"

namespace
{

/*
 * The evidence attributes hold one value each: every check reads the first, so a second value
 * (another signature's, or a changed copy) would go unchecked. 0, or the code of the first such
 * attribute that holds more than one, with an ERROR record of func.
 */
SsfResult evidence_values_single(const char *func, PKCS7_SIGNER_INFO *si)
{
    // Each row ties an evidence attribute's OID to the code returned when it holds more than one
    // value, and to the name used in the ERROR record; the archive row's NID comes from a lookup
    // and may be NID_undef.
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
    // Attributes are scanned in SignerInfo order, so when several attributes hold extra values,
    // the first such attribute decides the code, not the first row of the table.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
        X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
        const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr));
        for (const auto &kind : kinds) {
            // The NID_undef test matters because OBJ_obj2nid yields NID_undef for any unknown OID;
            // if the archive NID lookup also yields NID_undef, every unknown multi-valued
            // attribute would otherwise match the archive row.
            if (nid != NID_undef && nid == kind.nid && X509_ATTRIBUTE_count(attr) > 1) {
                log_error("%s() 0.2 : attribute '%s' holds %d values", func, kind.name,
                          X509_ATTRIBUTE_count(attr));
                return kind.code;
            }
        }
    }
    // An attribute that is absent, or that holds exactly one value, passes.
    return 0;
}

// A NID_undef lookup result (such as an unregistered signingCertificateV2 OID) counts as absent,
// without asking the library for it.
bool has_signed(PKCS7_SIGNER_INFO *si, int nid)
{
    return nid != NID_undef && PKCS7_get_signed_attribute(si, nid) != nullptr;
}

// Decodes the DER bytes of an attribute's SEQUENCE value as a PKCS7 token; a NULL value yields
// NULL. The caller owns the result.
PKCS7 *decode_token(const ASN1_STRING *seq)
{
    if (seq == nullptr) {
        return nullptr;
    }
    // d2i advances p; the value itself is only read, never changed.
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    return d2i_PKCS7(nullptr, &p, ASN1_STRING_length(seq));
}

/* "<label>= <asctime> (UTCTime: <raw>)" from the library's allocator, or NULL. */
char *time_line(const char *label, const ASN1_GENERALIZEDTIME *t)
{
    // The raw time text is copied with its explicit length because ASN1_STRING data need not end
    // in a NUL.
    const std::string raw(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)),
                          static_cast<size_t>(ASN1_STRING_length(t)));
    const std::string text =
        std::string(label) + "= " + local_asctime(generalizedtime_to_time_t(t)) + " (UTCTime: " + raw + ")";
    return OPENSSL_strdup(text.c_str());
}

/* The archive input's SEQUENCE OF: the header then the elements' DER. */
bool append_sequence_of(std::vector<unsigned char> *out, const std::vector<unsigned char> &elements)
{
    // ASN1_object_size gives header plus content length, so subtracting the content length leaves
    // the header size; for 300 content bytes the header is tag 0x30 plus 0x82 0x01 0x2C, that is 4
    // bytes.
    const int header = ASN1_object_size(1, static_cast<int>(elements.size()), V_ASN1_SEQUENCE) -
                       static_cast<int>(elements.size());
    // ASN1_object_size returns -1 when the length overflows, which ends here as a failure.
    if (header <= 0) {
        return false;
    }
    // The header is written into its own buffer first so it can be placed before the elements,
    // which were encoded earlier.
    std::vector<unsigned char> head(static_cast<size_t>(header));
    unsigned char *p = head.data();
    // The constructed flag 1 makes the tag 0x30 (SEQUENCE, constructed), matching the size
    // computed above.
    ASN1_put_object(&p, 1, static_cast<int>(elements.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    out->insert(out->end(), head.begin(), head.end());
    out->insert(out->end(), elements.begin(), elements.end());
    return true;
}

// Appends object's DER, made by an i2d-style encoder. Passing a NULL output pointer makes the
// encoder allocate the buffer, which is released with OPENSSL_free after the copy.
template <typename T, typename Encode>
bool append_der(std::vector<unsigned char> *out, T *object, Encode encode)
{
    unsigned char *der = nullptr;
    // A zero or negative length means the encoding failed; out is left unchanged in that case.
    const int n = encode(object, &der);
    if (n <= 0) {
        return false;
    }
    out->insert(out->end(), der, der + n);
    OPENSSL_free(der);
    return true;
}

/* LoadCertificates with the certificate values already decoded by the caller (NULL: decode them). */
SsfResult load_certificates(SsfCall &call, STACK_OF(X509) * *certs, X509_STORE **store, X509 **signer,
                            PKCS7_SIGNER_INFO *si, STACK_OF(X509) * decoded)
{
    // The ERROR records carry the public name LoadCertificates because this helper backs that
    // entry point.
    static const char *const func = "LoadCertificates";
    // Without a certValues attribute there is nothing to search for the signer, so the call fails
    // before any store is built.
    const ASN1_STRING *value = ssf_unsigned_sequence(si, NID_id_smime_aa_ets_certValues);
    if (value == nullptr) {
        log_write("%s() 1 : attribute 'id_smime_aa_ets_certValues' not found", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    // Decoded certificates passed by the caller are reused rather than decoded a second time from
    // the attribute.
    kvt_ptr<STACK_OF(X509)> values(decoded != nullptr ? ssf_share_certificates(decoded)
                                                      : ssf_decode_certificates(call, value));
    if (!values) {
        log_error("%s() 2 : ASN1_seq_unpack() failed", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    // The anchors always come from the provider's root store, never from the certificate values.
    kvt_ptr<X509_STORE> anchors(ssf_root_store(call));
    if (!anchors) {
        log_error("%s() 3 : X509_STORE_new() failed", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    // The signer is looked up by the SignerInfo's issuer and serial. A miss is not an error here:
    // *signer becomes NULL and the caller decides.
    X509 *found = X509_find_by_issuer_and_serial(values.get(), si->issuer_and_serial->issuer,
                                                 si->issuer_and_serial->serial);
    if (found != nullptr) {
        // The stack owns the found certificate, so the extra reference lets the caller free
        // *signer and *certs independently.
        X509_up_ref(found);
    }
    *signer = found;
    *certs = values.release();
    *store = anchors.release();
    // Success is 1, not 0; outputs are only written on this path, so failures leave them
    // untouched.
    return 1;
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
    // The ES-C case keeps 0, so such a token passes once ssf_check_TS_token has accepted it.
    SsfResult rc = 0;
    switch (type) {
    case SSF_TS_TYPE_SIGNATURE:
        // The signature stamp's TSA chain and anchors are checked at the chain time chosen by
        // ssf_check_TS_token.
        rc = verify_signature_timestamp_rev_status(call, tsi, chain, store, chain_time);
        if (rc != 0) {
            log_error("%s() : verify_signature_timestamp_rev_status() failed", func);
        }
        break;
    case SSF_TS_TYPE_ESC:
        log_write("%s() : escTimeStamp, skipping revocation status check", func);
        break;
    case SSF_TS_TYPE_ARCHIVE:
        // An archive token carries its own enhanced attributes, which are checked at the token's
        // own genTime, not at chain_time.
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

/*
 * ssf_verify_TS once the token has been decoded; tst is its TSTInfo when the caller has read it
 * already (NULL: read here).
 */
SsfResult verify_decoded_token(SsfCall &call, PKCS7 *token, TS_TST_INFO *tst, const unsigned char *data,
                               size_t data_len, X509_STORE *store, int type, ASN1_GENERALIZEDTIME **gen_time,
                               STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_TS";
    // The length must fit the int32_t field of SsfOctetString built below.
    if (data_len > INT32_MAX) {
        log_error("%s() 1 : BIO_new_mem_buf() failed", func);
        return ssf_ts_failure_code(type);
    }
    // The TSTInfo is decoded here only when the caller did not supply one; own_tst then frees it
    // on every return.
    kvt_ptr<TS_TST_INFO> own_tst(tst != nullptr ? nullptr : PKCS7_to_TS_TST_INFO(token));
    TS_TST_INFO *info = tst != nullptr ? tst : own_tst.get();
    if (info == nullptr) {
        log_error("%s() 3 : PKCS7_to_TS_TST_INFO() failed", func);
        log_crypto_errors();
        return ssf_ts_failure_code(type);
    }
    // The genTime copy is handed out before the token is verified, so the caller receives it, and
    // must free it, even when verification fails.
    if (gen_time != nullptr) {
        *gen_time = ASN1_STRING_dup(TS_TST_INFO_get_time(info));
    }
    // The octet string only borrows data; the const_cast is needed because the struct field is not
    // const.
    SsfOctetString octets = {static_cast<int32_t>(data_len), const_cast<unsigned char *>(data)};
    // A NULL data pointer passes no octets, so the message imprint is left unchecked.
    const SsfResult rc = ssf_verify_TS_token(call, token, info, data != nullptr ? &octets : nullptr, store,
                                             type, pab_certs, when);
    if (rc != 0) {
        log_error("%s() 4 : ssf_verify_TS_token() failed", func);
    }
    return rc;
}

} // namespace

// A SignerInfo counts as enhanced only if it has a signed signer-certificate attribute plus all
// four reference and value attributes; a full check (attrs_only 0) also needs both time stamps.
// Returns 1 or 0.
extern "C" int is_enhanced_signature(PKCS7_SIGNER_INFO *si, int attrs_only)
{
    if (si == nullptr) {
        return 0;
    }
    // Either otherSigCert or signingCertificateV2 is enough as the signed certificate reference.
    if (!has_signed(si, NID_id_smime_aa_ets_otherSigCert) &&
        !has_signed(si, ssf_nid_signing_certificate_v2())) {
        return 0;
    }
    // The complete certificate and revocation references and values are all required; a missing
    // one makes the signature non-enhanced rather than invalid.
    const int needed[] = {NID_id_smime_aa_ets_RevocationRefs, NID_id_smime_aa_ets_revocationValues,
                          NID_id_smime_aa_ets_CertificateRefs, NID_id_smime_aa_ets_certValues};
    for (const int nid : needed) {
        if (!ssf_has_unsigned(si, nid)) {
            return 0;
        }
    }
    // With attrs_only set, the time stamps are not demanded, as for an archive token's own
    // attributes.
    if (attrs_only == 0 && (!ssf_has_unsigned(si, NID_id_smime_aa_timeStampToken) ||
                            !ssf_has_unsigned(si, NID_id_smime_aa_ets_escTimeStamp))) {
        return 0;
    }
    return 1;
}

// Returns the signature time stamp's genTime as text from the library allocator, to be released
// with OPENSSL_free; NULL on any failure.
extern "C" char *get_timestamp_time(PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "get_timestamp_time";
    const ASN1_STRING *value = ssf_unsigned_sequence(si, NID_id_smime_aa_timeStampToken);
    if (value == nullptr) {
        log_error("%s() 1 : timeStampToken not found", func);
        return nullptr;
    }
    // The token and its TSTInfo are freed on every path, since only the formatted text leaves the
    // function.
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
    // A genTime that fails ASN1_GENERALIZEDTIME_check yields NULL from the formatter.
    return ssf_timestamp_time_text(TS_TST_INFO_get_time(tst.get()));
}

// Formats a GeneralizedTime under the TimeStampTime label; the result is owned by the caller and
// freed with OPENSSL_free.
char *ssf_timestamp_time_text(const ASN1_GENERALIZEDTIME *t)
{
    // Malformed times are rejected before generalizedtime_to_time_t runs on them.
    if (t == nullptr || ASN1_GENERALIZEDTIME_check(t) != 1) {
        log_error("%s() 4 : ASN1_GENERALIZEDTIME_check() failed", "get_timestamp_time");
        return nullptr;
    }
    // The line carries both the local asctime and the raw time text, for example TimeStampTime=
    // followed by the local time, then the raw text in parentheses.
    return time_line("TimeStampTime", t);
}

// The same formatting as ssf_timestamp_time_text, under the ArchiveTimeStampTime label; this
// variant also writes out pending library errors on failure.
extern "C" char *ASN1_GENERALIZEDTIME_to_string(const ASN1_GENERALIZEDTIME *t)
{
    if (t == nullptr || ASN1_GENERALIZEDTIME_check(t) != 1) {
        log_error("%s() 1 : ASN1_GENERALIZEDTIME_check() failed", "ASN1_GENERALIZEDTIME_to_string");
        log_crypto_errors();
        return nullptr;
    }
    return time_line("ArchiveTimeStampTime", t);
}

// Exported entry point that decodes certValues itself; returns 1 with all three outputs set, or an
// error code with them untouched.
extern "C" int LoadCertificates(STACK_OF(X509) * *certs, X509_STORE **store, X509 **signer,
                                PKCS7_SIGNER_INFO *si)
{
    // Each exported entry point runs on a fresh SsfCall of its own.
    SsfCall call;
    return load_certificates(call, certs, store, signer, si, nullptr);
}

// Exported wrapper; the result belongs to the caller.
extern "C" STACK_OF(X509) * ssf_certificate_values(PKCS7_SIGNER_INFO *si)
{
    SsfCall call;
    return ssf_certificate_values(call, si);
}

// Checks the enhanced attributes carried by an archive token's SignerInfo as of its genTime; with
// attrs_only 1, no time stamps inside it are verified and no pab_certs are used.
SsfResult verify_archive_timestamp_rev_status(SsfCall &call, PKCS7_SIGNER_INFO *si,
                                              const ASN1_GENERALIZEDTIME *gen_time)
{
    // The genTime becomes the when time of the attribute check, so the TSA's certificates are
    // judged at the moment of archiving.
    const SsfResult rc = VerifyEnhancedSignatureAttributes(call, si, 1, nullptr, gen_time);
    if (rc != 0) {
        log_error("%s() 1 : VerifyEnhancedSignatureAttributes() failed",
                  "verify_archive_timestamp_rev_status");
    }
    return rc;
}

// Exported entry point with the same contract as the SsfCall overload below.
extern "C" int ssf_verify_TS_token(PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data,
                                   X509_STORE *store, int type, STACK_OF(X509) * pab_certs,
                                   const ASN1_GENERALIZEDTIME *when)
{
    SsfCall call;
    return ssf_verify_TS_token(call, token, tst, data, store, type, pab_certs, when);
}

// Runs the token checks first and then the revocation step for its type; the first nonzero code is
// returned unchanged.
int ssf_verify_TS_token(SsfCall &call, PKCS7 *token, TS_TST_INFO *tst, const SsfOctetString *data,
                        X509_STORE *store, int type, STACK_OF(X509) * pab_certs,
                        const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_TS_token";
    log_debug("%s() begin: type = %d", func, type);
    SsfTokenCheck checked;
    // checked owns the chain, store and time copies, and frees them when this function returns.
    const int rc_check = ssf_check_TS_token(call, token, tst, data, store, type, pab_certs, when, &checked);
    if (rc_check != 0) {
        return rc_check;
    }
    // chain_time may point into checked.own_time, so it is used only while checked is alive.
    const SsfResult rc = token_revocation_status(call, func, type, checked.tsi, tst, checked.chain.get(),
                                                 checked.store.get(), checked.chain_time);
    log_debug("%s() end, return code = %d", func, rc);
    return rc;
}

// Decodes a DER token and verifies it over data (NULL: no imprint check). On success, and also
// after any failure past decoding, *gen_time may hold a copy of the genTime for the caller to
// free.
SsfResult ssf_verify_TS(SsfCall &call, const unsigned char *token_der, size_t token_len,
                        const unsigned char *data, size_t data_len, X509_STORE *store, int type,
                        ASN1_GENERALIZEDTIME **gen_time, STACK_OF(X509) * pab_certs,
                        const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_TS";
    /* A token that does not decode is a token that does not verify. */
    const SsfResult failure = ssf_ts_failure_code(type);
    // An empty or oversized token, or oversized data, is reported with the token type's failure
    // code, the same as a token that does not verify.
    if (token_der == nullptr || token_len == 0 || token_len > INT32_MAX || data_len > INT32_MAX) {
        log_error("%s() 1 : BIO_new_mem_buf() failed", func);
        return failure;
    }
    const unsigned char *p = token_der;
    // Any trailing bytes after the PKCS7 are ignored by d2i.
    const kvt_ptr<PKCS7> token(d2i_PKCS7(nullptr, &p, static_cast<long>(token_len)));
    if (!token) {
        log_error("%s() 2 : d2i_PKCS7_bio() failed", func);
        log_crypto_errors();
        return failure;
    }
    // The token is decoded here, so its TSTInfo is read inside verify_decoded_token.
    return verify_decoded_token(call, token.get(), nullptr, data, data_len, store, type, gen_time, pab_certs,
                                when);
}

// The signature time stamp is taken from the first value of timeStampToken and checked over the
// SignerInfo's signature value, which is what such a token stamps.
SsfResult ssf_verify_timeStampToken(SsfCall &call, PKCS7_SIGNER_INFO *si, ASN1_GENERALIZEDTIME **gen_time,
                                    STACK_OF(X509) * pab_certs, X509_STORE *store,
                                    const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_timeStampToken";
    const ASN1_STRING *value = ssf_unsigned_sequence(si, NID_id_smime_aa_timeStampToken);
    if (value == nullptr) {
        log_error("%s() 1 : timeStampToken not found", func);
        return SSF_RC_NO_VALID_SIGNATURE_TIMESTAMP;
    }
    // The imprint data is si->enc_digest, the encrypted digest (signature value), not the signed
    // content.
    const SsfResult rc = ssf_verify_TS(
        call, ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)),
        ASN1_STRING_get0_data(si->enc_digest), static_cast<size_t>(ASN1_STRING_length(si->enc_digest)), store,
        SSF_TS_TYPE_SIGNATURE, gen_time, pab_certs, when);
    if (rc != 0) {
        log_error("%s() 2 : timeStampToken is not valid", func);
    }
    return rc;
}

// Verifies the escTimeStamp over its input as built by get_esc_timestamp_tbs, first with headers
// and then without; returns 0 as soon as one form verifies.
SsfResult ssf_verify_escTimeStamp(SsfCall &call, PKCS7_SIGNER_INFO *si, X509_STORE *store,
                                  ASN1_GENERALIZEDTIME **gen_time, STACK_OF(X509) * pab_certs,
                                  const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "ssf_verify_escTimeStamp";
    const ASN1_STRING *value = ssf_unsigned_sequence(si, NID_id_smime_aa_ets_escTimeStamp);
    if (value == nullptr) {
        log_error("%s() 1 : escTimeStamp not found", func);
        return SSF_RC_NO_VALID_ESC_TIMESTAMP;
    }
    // Value 1 asks for the input with headers, value 0 for the input without; the order decides
    // which form wins when both would verify.
    for (const int with_headers : {1, 0}) {
        size_t length = 0;
        // If the input cannot be built, no later form is tried and the ES-C failure code follows.
        unsigned char *input = get_esc_timestamp_tbs(si, &length, with_headers);
        if (input == nullptr) {
            break;
        }
        // A genTime left by the failed first attempt is freed, so *gen_time reflects only the
        // attempt that ran last.
        if (gen_time != nullptr && *gen_time != nullptr) {
            ASN1_GENERALIZEDTIME_free(*gen_time);
            *gen_time = nullptr;
        }
        // The same token bytes are verified against each candidate input; only the imprint data
        // changes.
        const SsfResult rc =
            ssf_verify_TS(call, ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)),
                          input, length, store, SSF_TS_TYPE_ESC, gen_time, pab_certs, when);
        // The input comes from malloc in get_esc_timestamp_tbs, so it is released with free.
        std::free(input);
        if (rc == 0) {
            return 0;
        }
        // Only the first failure is logged here; the second is logged after the loop.
        if (with_headers == 1) {
            log_error(
                "%s() 2 : escTimeStamp with headers is not valid, trying to verify escTimeStamp w/o headers",
                func);
        }
    }
    log_error("%s() 3 : escTimeStamp w/o headers is not valid", func);
    return SSF_RC_NO_VALID_ESC_TIMESTAMP;
}

// Checks, in order: enhanced shape, single evidence values, certValues, the ESS signer reference,
// the signature stamp, the signer's chain at the stamp time, the ES-C stamp, references against
// values, and finally certificate validity.
SsfResult VerifyEnhancedSignatureAttributes(SsfCall &call, PKCS7_SIGNER_INFO *si, int attrs_only,
                                            STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when,
                                            STACK_OF(X509) * decoded_certs,
                                            kvt_ptr<ASN1_GENERALIZEDTIME> *stamp_time)
{
    static const char *const func = "VerifyEnhancedSignatureAttributes";
    // A SignerInfo without the enhanced attributes passes with 0; only present attributes are
    // checked.
    if (is_enhanced_signature(si, attrs_only) != 1) {
        log_write("%s() 0.1 : it is not enhanced signature, skipping CAdES verification", func);
        return 0;
    }
    // The evidence attributes are checked for extra values before any of them are read.
    const SsfResult single = evidence_values_single(func, si);
    if (single != 0) {
        return single;
    }
    STACK_OF(X509) *certs_raw = nullptr;
    X509_STORE *store_raw = nullptr;
    X509 *signer_raw = nullptr;
    // decoded_certs, when given, spares a second decoding of certValues.
    if (load_certificates(call, &certs_raw, &store_raw, &signer_raw, si, decoded_certs) != 1) {
        log_write("%s() 1 : failed to load certificates", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    const kvt_ptr<STACK_OF(X509)> certs(certs_raw);
    const kvt_ptr<X509_STORE> store(store_raw);
    const kvt_ptr<X509> signer(signer_raw);
    // A missing signer certificate gives the same code as a signer that fails the ESS signing
    // certificate check.
    if (!signer || check_ess_signing_cert(si, signer.get()) != 1) {
        log_write("%s() 2 : check_ess_signing_cert() failed", func);
        return SSF_RC_ES_SIGNER_CERT_INVALID;
    }
    kvt_ptr<ASN1_GENERALIZEDTIME> signing_time;
    const ASN1_GENERALIZEDTIME *at = when;
    // In a full check, the signature stamp's genTime replaces when as the time at which the
    // signer's chain is verified.
    if (attrs_only == 0) {
        ASN1_GENERALIZEDTIME *t = nullptr;
        // The stamp's own chain is still verified at when, which is the oldest archive time when
        // called from VerifyEnhancedSignature.
        const SsfResult rc = ssf_verify_timeStampToken(call, si, &t, pab_certs, store.get(), when);
        signing_time.reset(t);
        // The copy is handed out even when the stamp fails, since t may already be set by then.
        if (stamp_time != nullptr && t != nullptr) {
            stamp_time->reset(ASN1_STRING_dup(t));
        }
        if (rc != 0) {
            log_write("%s() 3 : timeStampToken is not valid", func);
            return rc;
        }
        // signing_time owns the genTime, so at stays valid until the function returns.
        at = signing_time.get();
    }
    kvt_ptr<REVOCATION_VALUES> values;
    // values receives the revocation values gathered while checking the signer's chain; they are
    // compared with the references further down.
    SsfResult rc = ssf_verify_cert(call, signer.get(), store.get(), certs.get(), si, at, &values);
    if (rc != 0) {
        log_write("%s() 4 : signer's certificate is invalid", func);
        return rc;
    }
    kvt_ptr<ASN1_GENERALIZEDTIME> esc_time;
    // The ES-C stamp is skipped with attrs_only, as for an archive token's own attributes.
    if (attrs_only == 0) {
        ASN1_GENERALIZEDTIME *t = nullptr;
        // esc_time is used only for the validity time further down.
        rc = ssf_verify_escTimeStamp(call, si, store.get(), &t, pab_certs, when);
        esc_time.reset(t);
        if (rc != 0) {
            log_write("%s() 5 : ES-C timestamp is not valid", func);
            return rc;
        }
    }
    // The attributes' references and values must match the certificates and revocation values
    // actually used.
    rc = check_rev_and_cert_refs_and_vals(call, si, values.get(), certs.get());
    if (rc != 0) {
        log_write("%s() 6 : check_rev_and_cert_refs_and_vals() failed", func);
        return rc;
    }
    // The full check uses the ES-C stamp time, attrs_only uses when; a NULL time in either case
    // means now.
    const int64_t validity_time = attrs_only == 0 ? ssf_time_or_now(esc_time.get()) : ssf_time_or_now(when);
    // Every certificate in certValues must be within its validity period at that time.
    if (check_certs_validity(certs.get(), validity_time) != 1) {
        log_error("%s() 7 : not all certificates are valid at ES-C timestamp time", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    return 0;
}

// Inserts token before the first entry whose TSTInfo compares not less than it under
// compare_ts_gen_time, else at the end; entries whose TSTInfo does not decode are passed over.
// Returns 0, or -1 when the token or stack is unusable.
extern "C" int AddArchiveTsToStack(STACK_OF(PKCS7) * stack, PKCS7 *token)
{
    const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token));
    if (stack == nullptr || !tst) {
        return -1;
    }
    // The default position is the end, for a token later than every entry.
    int at = sk_PKCS7_num(stack);
    // Each entry is decoded again for the comparison, so the cost grows with the stack's size.
    for (int i = 0; i < sk_PKCS7_num(stack); ++i) {
        const kvt_ptr<TS_TST_INFO> other(PKCS7_to_TS_TST_INFO(sk_PKCS7_value(stack, i)));
        // Using >= places a token with an equal genTime before the existing ones.
        if (other && compare_ts_gen_time(other.get(), tst.get()) >= 0) {
            at = i;
            break;
        }
    }
    // sk_PKCS7_insert returns the new count, so any value above 0 means the stack now owns token.
    return sk_PKCS7_insert(stack, token, at) > 0 ? 0 : -1;
}

// Collects every archiveTimeStampV2 attribute's first value as a decoded token, ordered by
// AddArchiveTsToStack. NULL on any failure; an empty stack when there are none.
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
    // If the archive OID is not registered, nothing matches and an empty stack is returned.
    const int nid = ssf_nid_archive_timestamp_v2();
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
        X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
        // An attribute is used only when the archive NID is known and the attribute's OID maps to
        // it.
        if (nid == NID_undef || OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) != nid) {
            continue;
        }
        // Only value 0 is read; a second value is ruled out by evidence_values_single in the
        // callers.
        kvt_ptr<PKCS7> token(decode_token(ssf_sequence_value(X509_ATTRIBUTE_get0_type(attr, 0))));
        if (!token) {
            log_error("%s() 2 : d2i_PKCS7() failed", func);
            return nullptr;
        }
        // The TSTInfo is decoded here only to reject a token that is not a time stamp before it is
        // stored.
        const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token.get()));
        if (!tst) {
            log_error("%s() 3 : PKCS7_to_TS_TST_INFO() failed, bad timestamp", func);
            return nullptr;
        }
        // On success the stack owns the token, so the local owner gives it up; on failure the
        // local owner still frees it.
        if (AddArchiveTsToStack(stack.get(), token.get()) != 0) {
            log_error("%s() 4 : AddArchiveTsToStack() failed", func);
            return nullptr;
        }
        (void)token.release();
    }
    // The caller owns the stack and the tokens in it.
    return stack.release();
}

// Builds the archive input: the encapsulated content's DER, the detached content read from
// content, the certificates and CRLs each as one SEQUENCE OF, and the SignerInfo's DER. On success
// *buf comes from malloc and must be freed with free.
extern "C" SsfResult get_arch_timestamp_tbs(PKCS7 *p7, size_t *len, unsigned char **buf, BIO *content,
                                            PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "get_arch_timestamp_tbs";
    // Outputs are reset only after the arguments are checked, so a NULL output pointer is never
    // written.
    if (p7 == nullptr || si == nullptr || len == nullptr || buf == nullptr) {
        log_error("%s() 0 : p7 or si or dat or dat_len is NULL", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    *len = 0;
    *buf = nullptr;
    // Only signed data with encapsulated content info can be archived.
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
        log_error("%s() 1 : it is not signed data", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    std::vector<unsigned char> out;
    // The ContentInfo's DER is appended whole, including any embedded content.
    if (!append_der(&out, p7->d.sign->contents, i2d_PKCS7)) {
        log_error("%s() 2 : i2d_PKCS7() failed", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    // Detached content is read only when the caller supplies it; otherwise none is appended.
    if (PKCS7_get_detached(p7) != 0 && content != nullptr) {
        (void)BIO_reset(content);
        // The BIO is rewound before and after reading, so it is read from the start and left
        // rewound for later readers.
        unsigned char piece[1024];
        int n = 0;
        // Reading stops at the first result of 0 or below, whether end of data or error.
        while ((n = BIO_read(content, piece, sizeof piece)) > 0) {
            out.insert(out.end(), piece, piece + n);
        }
        (void)BIO_reset(content);
    }
    // Certificates are appended only if there are any, so an empty set adds nothing, not even an
    // empty SEQUENCE.
    STACK_OF(X509) *certs = p7->d.sign->cert;
    // Each certificate's DER is collected first, so the SEQUENCE header can carry the total
    // length.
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
    // CRLs follow the same rule as certificates: the SEQUENCE is omitted when there are none.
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
    // The SignerInfo given here is appended as is; VerifyArchiveTimestamp passes a copy trimmed of
    // the newer stamps.
    if (!append_der(&out, si, i2d_PKCS7_SIGNER_INFO)) {
        log_error("%s() 8 : i2d_PKCS7_SIGNER_INFO() failed", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    // At least one byte is requested, so a zero size never yields a NULL result.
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

// Verifies one archive token over the archive input built from p7, content and si, with the newer
// archive stamps left out. The TSA chain is anchored in the root store and checked at when.
SsfResult VerifyArchiveTimestamp(SsfCall &call, PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si, PKCS7 *token,
                                 STACK_OF(X509) * pab_certs, const ASN1_GENERALIZEDTIME *when)
{
    static const char *const func = "VerifyArchiveTimestamp";
    // The token's TSTInfo supplies the genTime that decides which archive stamps are newer.
    const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token));
    if (!tst) {
        log_error("%s() 4 : PKCS7_to_TS_TST_INFO() failed", func);
        return SSF_RC_INITIAL_VALUE;
    }
    unsigned char *der = nullptr;
    // The SignerInfo is round-tripped through DER to get a copy whose attributes can be removed
    // without changing the caller's si.
    const int der_len = i2d_PKCS7_SIGNER_INFO(si, &der);
    const kvt_mem_ptr<> der_owner(der);
    if (der_len <= 0) {
        log_error("%s() 2 : i2d_PKCS7_SIGNER_INFO() failed", func);
        return SSF_RC_INITIAL_VALUE;
    }
    const unsigned char *p = der;
    // p is advanced by d2i while der keeps the start for der_owner to free.
    const kvt_ptr<PKCS7_SIGNER_INFO> copy(d2i_PKCS7_SIGNER_INFO(nullptr, &p, der_len));
    if (!copy) {
        log_error("%s() 3 : d2i_PKCS7_SIGNER_INFO() failed", func);
        return SSF_RC_INITIAL_VALUE;
    }
    /* The archive input of this stamp holds the older stamps only. */
    const int nid = ssf_nid_archive_timestamp_v2();
    // The loop runs backwards so that deleting an attribute does not shift the indexes still to be
    // visited.
    for (int i = sk_X509_ATTRIBUTE_num(copy->unauth_attr) - 1; i >= 0; --i) {
        X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(copy->unauth_attr, i);
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) != nid) {
            continue;
        }
        const kvt_ptr<PKCS7> other(decode_token(ssf_sequence_value(X509_ATTRIBUTE_get0_type(attr, 0))));
        if (!other) {
            log_error("%s() 5 : d2i_PKCS7() failed", func);
            return SSF_RC_INITIAL_VALUE;
        }
        const kvt_ptr<TS_TST_INFO> other_tst(PKCS7_to_TS_TST_INFO(other.get()));
        if (!other_tst) {
            log_error("%s() 6 : PKCS7_to_TS_TST_INFO() failed", func);
            return SSF_RC_INITIAL_VALUE;
        }
        // Equal times are removed too, which removes this token itself as well as any stamp at the
        // same genTime.
        if (compare_ts_gen_time(other_tst.get(), tst.get()) >= 0) {
            X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_delete(copy->unauth_attr, i));
        }
    }
    size_t length = 0;
    unsigned char *input = nullptr;
    // The trimmed copy provides the SignerInfo part of the input; certificates and CRLs come from
    // p7.
    if (get_arch_timestamp_tbs(p7, &length, &input, content, copy.get()) != 0) {
        log_error("%s() 11 : get_arch_timestamp_tbs() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // A fresh root store is used for each archive token, not one shared between them.
    const kvt_ptr<X509_STORE> anchors(ssf_root_store(call));
    if (!anchors) {
        std::free(input);
        log_error("%s() 10 : X509_STORE_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    /* The token is checked as it was decoded from the attribute, not encoded and decoded again. */
    const SsfResult rc = verify_decoded_token(call, token, tst.get(), input, length, anchors.get(),
                                              SSF_TS_TYPE_ARCHIVE, nullptr, pab_certs, when);
    // The input buffer was allocated with malloc by get_arch_timestamp_tbs.
    std::free(input);
    if (rc != 0) {
        log_error("%s() 14 : ssf_verify_TS() failed, returned %d", func, rc);
    }
    return rc;
}

// Verifies every archive stamp from the last in stack order back to the first, each one as of the
// genTime of the one checked before it; the first is checked as of now. *oldest receives the
// genTime of the stamp checked last.
SsfResult VerifyAllArchiveTimestamps(SsfCall &call, PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si,
                                     STACK_OF(X509) * pab_certs, ASN1_GENERALIZEDTIME **oldest,
                                     kvt_ptr<STACK_OF(PKCS7)> *read)
{
    static const char *const func = "VerifyAllArchiveTimestamps";
    // *oldest is cleared first, so it stays NULL on every failure.
    if (oldest != nullptr) {
        *oldest = nullptr;
    }
    // A stack that cannot be read at all counts as having no valid archival time stamp.
    kvt_ptr<STACK_OF(PKCS7)> stamps(get_arch_timestamps(si));
    if (!stamps) {
        log_error("%s() 1 : get_arch_timestamps() failed", func);
        return SSF_RC_NO_VALID_ARCHIVAL_TIMESTAMP;
    }
    // HandBack moves the stamps into *read when the function returns, on success and on failure
    // alike, so callers can still see which stamps were read.
    struct HandBack {
        kvt_ptr<STACK_OF(PKCS7)> &stamps;
        kvt_ptr<STACK_OF(PKCS7)> *read;
        // Declared after stamps, hand_back is destroyed first, so the move happens while stamps is
        // still alive.
        ~HandBack()
        {
            if (read != nullptr) {
                *read = std::move(stamps);
            }
        }
    } hand_back{stamps, read};
    kvt_ptr<ASN1_GENERALIZEDTIME> at;
    // The loop counts down from the end of the stack, the place where AddArchiveTsToStack puts the
    // latest genTime.
    for (int i = sk_PKCS7_num(stamps.get()) - 1; i >= 0; --i) {
        PKCS7 *token = sk_PKCS7_value(stamps.get(), i);
        // at is NULL on the first pass, so the first token's chain is verified at the present
        // time.
        const SsfResult rc = VerifyArchiveTimestamp(call, p7, content, si, token, pab_certs, at.get());
        if (rc != 0) {
            log_error("%s() 2 : VerifyArchiveTimestamp() for timestamp #%d failed", func, i);
            return rc;
        }
        const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(token));
        // If the TSTInfo cannot be decoded, at becomes NULL and the next token is checked at the
        // present time.
        at.reset(tst ? ASN1_STRING_dup(TS_TST_INFO_get_time(tst.get())) : nullptr);
    }
    // With no archive stamps, *oldest stays NULL and the attribute checks later use the present
    // time.
    if (oldest != nullptr) {
        *oldest = at.release();
    }
    return 0;
}

// Checks the signature in three steps: the archive stamps, then the signature against the signer's
// certificate in certValues, then the enhanced attributes as of the oldest archive time.
SsfResult VerifyEnhancedSignature(SsfCall &call, BIO *data_path, BIO *content, PKCS7 *p7,
                                  const unsigned char *der, size_t der_len, PKCS7_SIGNER_INFO *si,
                                  STACK_OF(X509) * pab_certs, SsfEnhancedReading *reading)
{
    static const char *const func = "VerifyEnhancedSignature";
    // Extra evidence values are rejected before any archive stamp is read.
    SsfResult rc = evidence_values_single(func, si);
    if (rc != 0) {
        return rc;
    }
    ASN1_GENERALIZEDTIME *oldest_raw = nullptr;
    // reading, when given, receives the archive stamps even if their verification fails.
    rc = VerifyAllArchiveTimestamps(call, p7, content, si, pab_certs, &oldest_raw,
                                    reading != nullptr ? &reading->archives : nullptr);
    const kvt_ptr<ASN1_GENERALIZEDTIME> oldest(oldest_raw);
    if (rc != 0) {
        log_error("%s() 1 : VerifyAllArchiveTimestamps() failed", func);
        return rc;
    }
    /* Only the signer's certificate is needed here; the anchors come with the attribute checks. */
    const kvt_ptr<STACK_OF(X509)> certs(
        ssf_decode_certificates(call, ssf_unsigned_sequence(si, NID_id_smime_aa_ets_certValues)));
    if (!certs) {
        log_write("%s() 1 : failed to load certificates", func);
        return SSF_RC_INVALID_ES_REFS_VALUES;
    }
    // The signer's certificate comes only from certValues, found by the SignerInfo's issuer and
    // serial number.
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
    // Any result of 0 or below counts as an invalid signature.
    if (ssf_PKCS7_signatureVerify(data_path, content, p7, der, der_len, si, signer.get()) <= 0) {
        log_write("%s() 3 : signature is not valid", func);
        log_crypto_errors();
        return SSF_RC_SIGNATURE_INVALID;
    }
    // The decoded certValues are passed on so the attribute check does not decode them a second
    // time; the signature stamp's genTime goes to reading->stamp_time.
    rc = VerifyEnhancedSignatureAttributes(call, si, 0, pab_certs, oldest.get(), certs.get(),
                                           reading != nullptr ? &reading->stamp_time : nullptr);
    log_debug("%s() end, return code = %d", func, rc);
    return rc;
}
