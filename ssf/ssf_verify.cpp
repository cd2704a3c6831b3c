/*
 * Verification of SignedData: each signer's certificate from the private address book (PAB), the
 * message or its certValues attribute, the signature, the signing-certificate reference, trust
 * by chains ending at a self-signed PAB certificate, and one result record per SignerInfo.
 */
#include "ssf_verify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include "csp_specific.h"
#include "base/kvt_ptr.h"
#include "kvt_chain_memo.h"
#include "openssl_for_csp.h"
#include "pk7_enh_sig.h"
#include "pk7_enh_verify.h"
#include "ssf_app.h"
#include "ssf_call.h"
#include "ssf_crl.h"
#include "ssf_pkcs7.h"
#include "ssf_init.h"
#include "ssf_pab.h"
#include "ssf_sigcheck.h"
#include "ssf_utils.h"
#include "ssf_workers.h"
#include "trace_log.h"

namespace
{

/* The id of a result record whose signer's certificate was not found. */
constexpr const char kNoCertificateId[] =
    "\"issuer-name/Noserialnumber\":CN=CA, OU=SSF-TEST, O=SAP-AG, C=DE/No-2)";

/* A copy of the bytes from the crypto library's allocator (at least 1 byte), or NULL. */
char *dup_bytes(const void *data, size_t n)
{
    auto *p = static_cast<char *>(OPENSSL_malloc(n > 0 ? n : 1));
    if (p != nullptr && n > 0) {
        std::memcpy(p, data, n);
    }
    return p;
}

std::string raw_chars(const ASN1_STRING *s)
{
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

/* The time text of a result profile: the signingTime attribute or "<Unknown>". */
std::string signing_time_text(PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "set_profile_data";
    const ASN1_TYPE *attr = si != nullptr ? PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime) : nullptr;
    if (attr == nullptr) {
        return "<Unknown>";
    }
    const ASN1_STRING *value = nullptr;
    bool valid = false;
    if (attr->type == V_ASN1_UTCTIME) {
        value = attr->value.utctime;
        valid = ASN1_UTCTIME_check(attr->value.utctime) == 1;
    } else if (attr->type == V_ASN1_GENERALIZEDTIME) {
        value = attr->value.generalizedtime;
        valid = ASN1_GENERALIZEDTIME_check(attr->value.generalizedtime) == 1;
    }
    if (!valid) {
        log_error("%s() 5 : ASN1_UTCTIME_check() failed", func);
        if (value != nullptr) {
            log_hex_dump(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)),
                         "t7->value.asn1_string");
        }
        return "SigningTime= <UNKNOWN, decoding failed> (UTCTime: <UNKNOWN>)";
    }
    const int64_t t = asn1_time_to_time_t(value);
    const std::string raw = raw_chars(value);
    const std::string when = t == -1 ? std::string() : local_asctime(t);
    if (when.empty()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "SigningTime= <UNKNOWN, decoding failed> (UTCTime: %8s)", raw.c_str());
        return buf;
    }
    return "SigningTime= " + when + " (UTCTime: " + raw + ")";
}

/* The signingTime attribute as a time, or -1. */
int64_t signing_time_of(PKCS7_SIGNER_INFO *si)
{
    const ASN1_TYPE *attr = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
    if (attr == nullptr || (attr->type != V_ASN1_UTCTIME && attr->type != V_ASN1_GENERALIZEDTIME)) {
        return -1;
    }
    return asn1_time_to_time_t(attr->value.asn1_string);
}

/* "serialNumber=" and the serial number as lower-case hex pairs separated by blanks. */
std::string serial_text(X509 *cert)
{
    if (cert == nullptr) {
        return "serialNumber=<Unknown>";
    }
    const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
    const unsigned char *bytes = ASN1_STRING_get0_data(serial);
    const int n = ASN1_STRING_length(serial);
    std::string text = "serialNumber=";
    if (n <= 0) {
        return text + "00";
    }
    char pair[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += pair;
    }
    return text;
}

/* The id of a result record for the certificate: as configured, its SHA1 ID or subject text. */
char *signer_id(X509 *cert, const SsfConfig &config)
{
    static const char *const func = "set_profile_data";
    if (config.verify_use_sha1_id) {
        return calc_sha1id(cert);
    }
    if (config.default_verify_name) {
        return dup_bytes(config.default_verify_name->c_str(), config.default_verify_name->size() + 1);
    }
    char *name = zelq_x509_get_name_from_X509(cert, config.server_encoding.c_str());
    if (name == nullptr) {
        log_error("%s() 2.1 : cert_name is NULL", func);
    }
    return name;
}

/*
 * The chains GetCertificateTrustedStatus found good, for the process: the one memo of verified
 * chains (kvt_chain_memo.h) under the address book's certificates as anchors, so that the messages
 * of one signer verified against one address book check the chain's signatures once rather than
 * at every call. Made once and never destroyed, as the address book's cache.
 */
KvtChainMemo &pab_chains()
{
    static auto *const memo = new KvtChainMemo(256);
    return *memo;
}

/*
 * set_profile_data; reading, when not NULL, is what the verification of the SignerInfo has read of
 * its time stamps, so that the tokens are not read again for their lines.
 */
int profile_record(int enhanced, SigRcpSsfInfo **out, PKCS7_SIGNER_INFO *si, X509 *cert, uint32_t result,
                   const SsfEnhancedReading *reading)
{
    static const char *const func = "set_profile_data";
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    auto *rec = static_cast<SigRcpSsfInfo *>(OPENSSL_zalloc(sizeof(SigRcpSsfInfo)));
    if (rec == nullptr) {
        log_error("%s() 1 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(sizeof(SigRcpSsfInfo)));
        log_crypto_errors();
        return SSF_API_NO_MEMORY_FOR_RESULT_LIST;
    }
    const auto fail = [rec](int32_t code) {
        SigRcpSsfInfo *p = rec;
        SsfDELSigRcpSsfInfo(&p);
        return code;
    };
    rec->uResult = result;
    if (cert == nullptr) {
        rec->strSigRcpId = dup_bytes(kNoCertificateId, sizeof kNoCertificateId);
        if (rec->strSigRcpId == nullptr) {
            log_error("%s() 2 : OPENSSL_malloc( %d ) failed", func,
                      static_cast<int>(sizeof kNoCertificateId));
            return fail(SSF_API_NO_MEMORY_FOR_RESULT_LIST);
        }
        rec->strSigRcpIdL = static_cast<int32_t>(sizeof kNoCertificateId - 1);
    } else {
        rec->strSigRcpId = signer_id(cert, config);
        if (rec->strSigRcpId == nullptr) {
            rec->strSigRcpId = dup_bytes("", 1);
            if (rec->strSigRcpId == nullptr) {
                log_error("%s() 3 : OPENSSL_malloc( %d ) failed", func, 1);
                return fail(SSF_API_NO_MEMORY_FOR_RESULT_LIST);
            }
        }
        rec->strSigRcpIdL = static_cast<int32_t>(std::strlen(rec->strSigRcpId));
        unsigned char *der = nullptr;
        const int der_len = i2d_X509(cert, &der);
        if (der_len <= 0) {
            log_error("%s() 4 : i2d_X509() failed", func);
            return fail(SSF_API_NO_MEMORY_FOR_RESULT_LIST);
        }
        rec->strSigRcpPassword = reinterpret_cast<char *>(der);
        rec->strSigRcpPasswordL = der_len;
    }

    std::string text = signing_time_text(si);
    if (enhanced != 0 && si != nullptr) {
        const ASN1_GENERALIZEDTIME *stamp_time = reading != nullptr ? reading->stamp_time.get() : nullptr;
        const kvt_mem_ptr<char> stamp(stamp_time != nullptr ? ssf_timestamp_time_text(stamp_time)
                                                            : get_timestamp_time(si));
        if (!stamp) {
            log_error("%s() 6 : timestamp time not found", func);
        } else {
            text += "\n";
            text += stamp.get();
        }
        const bool read = reading != nullptr && reading->archives;
        const kvt_ptr<STACK_OF(PKCS7)> own_archives(read ? nullptr : get_arch_timestamps(si));
        STACK_OF(PKCS7) *archives = read ? reading->archives.get() : own_archives.get();
        std::vector<std::string> listed;
        for (int i = 0; i < sk_PKCS7_num(archives); ++i) {
            /* A stamp repeated unchanged is one stamp. */
            unsigned char *der = nullptr;
            const int der_len = i2d_PKCS7(sk_PKCS7_value(archives, i), &der);
            const kvt_mem_ptr<unsigned char> der_owner(der);
            if (der_len > 0) {
                std::string token(reinterpret_cast<const char *>(der), static_cast<size_t>(der_len));
                if (std::find(listed.begin(), listed.end(), token) != listed.end()) {
                    continue;
                }
                listed.push_back(std::move(token));
            }
            const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(sk_PKCS7_value(archives, i)));
            const kvt_mem_ptr<char> line(tst ? ASN1_GENERALIZEDTIME_to_string(TS_TST_INFO_get_time(tst.get()))
                                             : nullptr);
            if (line) {
                text += "\n";
                text += line.get();
            }
        }
    }
    const std::string serial = serial_text(cert);
    unsigned char *si_der = nullptr;
    const int si_len = si != nullptr ? i2d_PKCS7_SIGNER_INFO(si, &si_der) : 0;
    if (si != nullptr && si_len <= 0) {
        log_error("%s() 7 : i2d_PKCS7_SIGNER_INFO() failed", func);
        return fail(SSF_API_ENCODE_FAILED);
    }
    log_debug("%s() : sizeof( SIGNER_INFO ) = %d", func, si_len);
    const size_t p = text.size() + 1 + serial.size();
    const size_t total = p + 1 + 4 + static_cast<size_t>(si_len);
    auto *profile = static_cast<unsigned char *>(OPENSSL_malloc(total));
    if (profile == nullptr) {
        OPENSSL_free(si_der);
        log_error("%s() 7 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(total));
        return fail(SSF_API_NO_MEMORY_FOR_RESULT_LIST);
    }
    std::memcpy(profile, text.data(), text.size());
    profile[text.size()] = '\0';
    std::memcpy(profile + text.size() + 1, serial.data(), serial.size());
    profile[p] = '\0';
    const auto l = static_cast<uint32_t>(si_len);
    profile[p + 1] = static_cast<unsigned char>(l & 0xFFu);
    profile[p + 2] = static_cast<unsigned char>((l >> 8) & 0xFFu);
    profile[p + 3] = static_cast<unsigned char>((l >> 16) & 0xFFu);
    profile[p + 4] = static_cast<unsigned char>((l >> 24) & 0xFFu);
    if (si_len > 0) {
        std::memcpy(profile + p + 5, si_der, static_cast<size_t>(si_len));
    }
    OPENSSL_free(si_der);
    rec->strSigRcpProfile = reinterpret_cast<char *>(profile);
    rec->strSigRcpProfileL = static_cast<int32_t>(p);
    *out = rec;
    return 0;
}

} // namespace

extern "C" SsfResult set_profile_data(int enhanced, SigRcpSsfInfo **out, PKCS7_SIGNER_INFO *si, X509 *cert,
                                      uint32_t result)
{
    return profile_record(enhanced, out, si, cert, result, nullptr);
}

extern "C" X509 *ssf_GetSubjectCertificateFromAttrs(PKCS7_SIGNER_INFO *si)
{
    SsfCall call;
    return ssf_GetSubjectCertificateFromAttrs(call, si);
}

X509 *ssf_GetSubjectCertificateFromAttrs(SsfCall &call, PKCS7_SIGNER_INFO *si)
{
    static const char *const func = "ssf_GetSubjectCertificateFromAttrs";
    if (si == nullptr) {
        log_error("%s() 0 : bag args", func);
        return nullptr;
    }
    log_debug("%s() begin: si = 0x%p", func, static_cast<void *>(si));
    const kvt_ptr<ASN1_OBJECT> obj(OBJ_txt2obj("1.2.840.113549.1.9.16.2.23", 1));
    const int nid = obj ? OBJ_obj2nid(obj.get()) : NID_undef;
    const ASN1_TYPE *attr = nid != NID_undef ? PKCS7_get_attribute(si, nid) : nullptr;
    if (attr == nullptr || attr->type != V_ASN1_SEQUENCE) {
        log_write("%s() 1 : attribute 'id_smime_aa_ets_certValues' not found", func);
        return nullptr;
    }
    /* certValues: SEQUENCE OF Certificate. */
    const unsigned char *p = ASN1_STRING_get0_data(attr->value.sequence);
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const long total = ASN1_STRING_length(attr->value.sequence);
    const int info = ASN1_get_object(&p, &length, &tag, &xclass, total);
    if ((info & 0x80) != 0 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL) {
        log_error("%s() 2 : ASN1_seq_unpack() failed", func);
        return nullptr;
    }
    const unsigned char *end = p + length;
    X509 *found = nullptr;
    while (p < end && found == nullptr) {
        kvt_ptr<X509> cert(ssf_decode_certificate_element(call, &p, end - p));
        if (!cert) {
            log_error("%s() 2 : ASN1_seq_unpack() failed", func);
            log_crypto_errors();
            return nullptr;
        }
        if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), si->issuer_and_serial->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), si->issuer_and_serial->serial) == 0) {
            found = cert.release();
        }
    }
    if (found == nullptr) {
        log_write("%s() 3 : signer's certificate not found", func);
    }
    log_debug("%s() end, return 0x%p", func, static_cast<void *>(found));
    return found;
}

extern "C" SsfResult GetCertificateTrustedStatus(X509 *cert, STACK_OF(X509) * pab_certs, int64_t when)
{
    static const char *const func = "GetCertificateTrustedStatus";
    log_debug("%s() start, signer = %#lx, pab_certs = %#lx", func,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cert)),
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pab_certs)));
    const auto list_certificates = [&] {
        if (log_get_debug_mode() == 0) {
            return;
        }
        for (int i = 0; i < sk_X509_num(pab_certs); ++i) {
            char *name = X509_NAME_oneline(X509_get_subject_name(sk_X509_value(pab_certs, i)), nullptr, 0);
            log_debug("%s() : cert [ %d ] : '%s'", func, i,
                      loggable_text(name != nullptr ? name : "").c_str());
            OPENSSL_free(name);
        }
    };
    const std::shared_ptr<const SsfConfig> config = ssf_config();
    const bool check_crl = config->check_crl;
    SsfResult rc = SSF_RC_UNKNOWN_SIGNER;
    const kvt_ptr<X509_STORE> store(X509_STORE_new());
    if (!store) {
        log_error("%s() : X509_STORE_new() failed", func);
        return rc;
    }
    list_certificates();
    for (int i = 0; i < sk_X509_num(pab_certs); ++i) {
        X509_STORE_add_cert(store.get(), sk_X509_value(pab_certs, i));
    }
    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        log_error("%s() : X509_STORE_CTX_new() failed: %s", func,
                  ERR_reason_error_string(ERR_peek_last_error()));
        return rc;
    }
    if (when != -1) {
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(when));
    }
    /* The signatures of a chain found good before under the same address book are good; nothing
     * is taken or kept where revocation is checked. */
    if (!check_crl) {
        std::vector<X509 *> anchors;
        for (int i = 0; i < sk_X509_num(pab_certs); ++i) {
            anchors.push_back(sk_X509_value(pab_certs, i));
        }
        pab_chains().install(ctx.get(), pab_chains().anchor_set_of(anchors));
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        log_error("%s() : certificate is invalid: %s (%d)", func, X509_verify_cert_error_string(error),
                  error);
        rc = error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID
                 ? SSF_RC_SIGNER_CERT_EXPIRED
                 : SSF_RC_UNKNOWN_SIGNER;
    } else if (check_crl) {
        const int revocation = check_for_revocation(cert, ctx.get(), config->crl_protocols, nullptr, nullptr);
        if (revocation < 0) {
            const unsigned long error = ERR_peek_last_error();
            const char *reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
            log_error("%s() : check_for_revocation() failed: %s", func,
                      reason != nullptr ? reason : "no revocation list could be had or checked");
            rc = SSF_RC_UNKNOWN_SIGNER;
        } else if (revocation > 0) {
            log_write("%s() : certificate has not been revoked", func);
            rc = 0;
        } else {
            log_write("%s() : certificate has been revoked", func);
            rc = SSF_RC_UNKNOWN_SIGNER;
        }
    } else {
        rc = 0;
    }
    log_debug("%s() end, retcode = %d", func, rc);
    return rc;
}

namespace
{

/* The message ssf_verify_data reads, and the detached content it is given, decoded. */
struct VerifyMessage {
    struct Plain {
        SsfOctetString s = {0, nullptr};
        ~Plain() { OPENSSL_free(s.data); }
    } plain; /* first: what reads it dies before it */
    kvt_ptr<PKCS7> p7;
    size_t message_len = 0;
    const unsigned char *apart = nullptr; /* attached content left in the caller's input */
    size_t apart_len = 0;
    bool detached = false;
    bool content_given = false;
    kvt_ptr<BIO> content_bio; /* until the data path takes it */
    STACK_OF(PKCS7_SIGNER_INFO) *infos = nullptr;
};

/* Reads the message, its format, the detached content and the SignerInfos (steps 2 to 6). 0 or a code. */
SsfResult read_message(const char *func, const SsfOctetString *signed_data, const SsfOctetString *content,
                       int sign_type, VerifyMessage *m)
{
    PKCS7 *read = nullptr;
    /* Archive time stamps of enhanced signatures cover the encoded content inside the message, so
     * the formats that may carry them decode the message whole. */
    const bool whole = sign_type == SSF_SIGN_TYPE_CADES_XLT1 || sign_type == SSF_SIGN_TYPE_PKCS7_ANY;
    if ((whole ? ssf_read_pkcs7(func, signed_data, &read, &m->message_len)
               : ssf_read_pkcs7_content_apart(func, signed_data, NID_pkcs7_signed, &read, &m->message_len,
                                              &m->apart, &m->apart_len)) != 0) {
        return SSF_API_DECODE_FAILED;
    }
    m->p7.reset(read);
    PKCS7 *p7 = m->p7.get();
    if (!PKCS7_type_is_signed(p7)) {
        log_error("%s() 3 : PKCS7 has wrong format", func);
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    if (ssf_check_pkcs7_content(func, p7) != 0) {
        return SSF_API_DECODE_FAILED;
    }
    if (p7->d.sign->contents == nullptr) {
        log_error("%s() 3 : PKCS7 has wrong format", func);
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    m->detached = ofc_PKCS7_is_detached(p7) == 1;
    m->content_given = content != nullptr && content->data != nullptr && content->length > 0;
    if (m->detached) {
        if (!m->content_given) {
            log_error("%s() 4 : no source data provided", func);
            return SSF_API_INPUT_DATA_LENGTH_ZERO;
        }
        const SsfResult rc = decode_data(&m->plain.s, content);
        if (rc != 0) {
            log_error("%s() 4.1 : decode_data() returned %d", func, rc);
            return rc;
        }
        m->content_bio.reset(BIO_new_mem_buf(m->plain.s.data, m->plain.s.length));
        if (!m->content_bio) {
            log_error("%s() 5 : BIO_new_mem_buf() failed", func);
            return SSF_API_INSUFFICIENT_MEMORY;
        }
    }
    m->infos = PKCS7_get_signer_info(p7);
    if (sk_PKCS7_SIGNER_INFO_num(m->infos) <= 0) {
        log_error("%s() 6 : no signatures on data found", func);
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    return 0;
}

/* The address book's text and certificates with their count line (steps 7 and 8). 0 or a code. */
SsfResult load_address_book(const char *func, const SsfOctetString *pab, kvt_mem_ptr<char> *text,
                            kvt_ptr<STACK_OF(X509)> *certs)
{
    text->reset(pab != nullptr && pab->data != nullptr
                    ? get_sz_string_from_sap_string(reinterpret_cast<const char *>(pab->data), pab->length)
                    : nullptr);
    if (!*text) {
        log_error("%s() 7 : get_sz_string_from_sap_string() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    certs->reset(load_certs_from_pab(text->get()));
    if (!*certs) {
        log_error("%s() 8 : load_certs_from_pab() returned NULL", func);
        return SSF_API_PAB_NOT_FOUND;
    }
    log_write("%s() : found %d certificates in PAB '%s'", func, sk_X509_num(certs->get()),
              loggable_text(text->get()).c_str());
    return 0;
}

/* The content as the checks read it: the library's data path and the provider's copy. */
struct VerifyContent {
    SsfOctetString inner = {0, nullptr}; /* attached content: in the caller's input or the message */
    kvt_ptr<BIO> data_path;
    size_t room = 0;                   /* the ContentInfo header's room before the handed-back content */
    kvt_mem_ptr<unsigned char> filled; /* the attached content behind that room, when it could be read */
    kvt_ptr<BIO> csp_content;          /* the detached content again, for the provider's check */
};

/*
 * Opens the data path (step 9.1) over the attached content (read where the decoded message holds it:
 * the library's own data path would copy it first) or the detached one. Where the library checks
 * the signatures (library_digests), every digest of the SignerInfos is computed in one pass over
 * the content; with provider messages the provider layer digests the content itself, and the
 * library's digests would never be read. Attached content goes straight into the output (through
 * the digests where they are read), behind room for its ContentInfo header, so that it is not
 * copied once more when it is handed back. 0 or a code.
 */
SsfResult open_content(const char *func, VerifyMessage &m, bool library_digests, VerifyContent *c)
{
    static unsigned char empty[1] = {0};
    if (!m.detached) {
        const ASN1_OCTET_STRING *attached = ssf_PKCS7_get_octet_string(m.p7->d.sign->contents);
        if (m.apart != nullptr) {
            c->inner.length = static_cast<int32_t>(m.apart_len);
            c->inner.data = m.apart_len > 0 ? const_cast<unsigned char *>(m.apart) : empty;
        } else if (attached != nullptr) {
            c->inner.length = ASN1_STRING_length(attached);
            c->inner.data =
                c->inner.length > 0 ? const_cast<unsigned char *>(ASN1_STRING_get0_data(attached)) : empty;
        } else {
            c->inner.data = empty;
        }
        if (c->inner.length > 0) {
            m.content_bio.reset(BIO_new_mem_buf(c->inner.data, c->inner.length));
            if (!m.content_bio) {
                log_error("%s() 5 : BIO_new_mem_buf() failed", func);
                return SSF_API_INSUFFICIENT_MEMORY;
            }
        }
    }
    /* The data path is opened also where its digests are not read: it refuses a digest it does not
     * know, and the checks take it as their argument. */
    c->data_path.reset(PKCS7_dataInit(m.p7.get(), m.content_bio.get()));
    if (!c->data_path) {
        log_error("%s() 9.1 : PKCS7_dataInit() failed", func);
        log_crypto_errors();
        return SSF_API_DECODE_FAILED;
    }
    /* The data path now owns the content BIO. */
    (void)m.content_bio.release();
    const auto n = static_cast<size_t>(c->inner.length);
    c->room = !m.detached && n > 0 ? ssf_data_header_size(n) : 0;
    c->filled.reset(c->room > 0 ? ssf_alloc_output(c->room + n) : nullptr);
    if (c->filled && !library_digests) {
        std::memcpy(c->filled.get() + c->room, c->inner.data, n);
    } else if (c->filled) {
        size_t done = 0;
        int got = 0;
        while (done < n &&
               (got = BIO_read(c->data_path.get(), c->filled.get() + c->room + done,
                               static_cast<int>(std::min<size_t>(n - done, size_t{1} << 20)))) > 0) {
            done += static_cast<size_t>(got);
        }
        if (done != n) {
            c->filled.reset();
        }
    }
    if (library_digests) {
        std::vector<unsigned char> sink(65536);
        while (BIO_read(c->data_path.get(), sink.data(), static_cast<int>(sink.size())) > 0) {
        }
    }
    /* The provider's check reads the detached content again from its start. */
    if (m.detached) {
        c->csp_content.reset(BIO_new_mem_buf(m.plain.s.data, m.plain.s.length));
    }
    return 0;
}

/* What verify_signer works with: the message, its content, the address book and the signers found. */
struct SignerChecks {
    const VerifyMessage &m;
    const VerifyContent &c;
    const SsfOctetString *signed_data;
    const char *pab_text;
    STACK_OF(X509) * pab_certs;
    STACK_OF(X509) * signers; /* one entry per SignerInfo from the address book or the message */
    int sign_type;
    const SsfConfig &config;
};

/* What the checks of one SignerInfo found. */
struct SignerOutcome {
    int enhanced = 0;
    kvt_ptr<X509> cert;
    uint32_t result = 0;
    bool failed = false; /* the call then answers SSF_API_SIGNER_ERRORS */
    SsfEnhancedReading reading;
};

/* The certificate of SignerInfo i: from its certificate values where the format may carry them,
 * else from the address book or the message (step 10). */
kvt_ptr<X509> signer_certificate(SsfCall &call, const char *func, const SignerChecks &in, int i)
{
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(in.m.infos, i);
    kvt_ptr<X509> cert;
    if (in.sign_type == SSF_SIGN_TYPE_PKCS7_ANY || in.sign_type == SSF_SIGN_TYPE_CADES_XLT1) {
        cert.reset(ssf_GetSubjectCertificateFromAttrs(call, si));
        if (!cert) {
            log_write("%s() 10.1 : no certificate found for signer #%d, si = %#lX", func, i,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(si)));
            log_write("%s() : trying to get certificate from PAB and included certs", func);
        }
    }
    if (!cert && in.sign_type != SSF_SIGN_TYPE_CADES_XLT1) {
        X509 *entry = sk_X509_value(in.signers, i);
        if (entry != nullptr) {
            X509_up_ref(entry);
            cert.reset(entry);
        } else if (in.sign_type == SSF_SIGN_TYPE_PKCS7_ANY) {
            log_error("%s() 10.2 : no certificate found in PAB and included certs", func);
        }
    }
    return cert;
}

/*
 * RFC 5652 section 11.1: the signed content-type attribute, when there is one, names the type of
 * the content signed. The attribute is single and holds a single value.
 */
bool content_type_fits(PKCS7 *p7, PKCS7_SIGNER_INFO *si)
{
    const STACK_OF(X509_ATTRIBUTE) *attrs = PKCS7_get_signed_attributes(si);
    const int at = X509at_get_attr_by_NID(attrs, NID_pkcs9_contentType, -1);
    if (at < 0) {
        return true;
    }
    X509_ATTRIBUTE *attr = X509at_get_attr(attrs, at);
    const ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, 0);
    return X509at_get_attr_by_NID(attrs, NID_pkcs9_contentType, at) < 0 && X509_ATTRIBUTE_count(attr) == 1 &&
           value != nullptr && value->type == V_ASN1_OBJECT &&
           OBJ_cmp(value->value.object, p7->d.sign->contents->type) == 0;
}

/*
 * The plain road of a SignerInfo (step 12): its signature, then the trust in its certificate: a
 * directory's certificates are their own anchors, a store's chain ends in "Root".
 */
void check_plain(const char *func, const SignerChecks &in, PKCS7_SIGNER_INFO *si, const std::string &name,
                 SignerOutcome *out)
{
    if (ssf_PKCS7_signatureVerify(in.c.data_path.get(), in.c.csp_content.get(), in.m.p7.get(),
                                  in.signed_data->data, in.m.message_len, si, out->cert.get()) <= 0) {
        log_error("%s() 12 : signature for signer '%s' is invalid", func, loggable_text(name).c_str());
        log_crypto_errors();
        out->result = SSF_RC_SIGNATURE_INVALID;
        out->failed = true;
        return;
    }
    const int64_t when = in.config.verify_use_signing_time ? signing_time_of(si) : -1;
    const uint64_t at = static_cast<uint64_t>(when);
    out->result = static_cast<uint32_t>(
        is_pab_directory(in.pab_text) == 1
            ? GetCertificateTrustedStatus(out->cert.get(), in.pab_certs, when)
            : GetCertificateTrustedStatusWin(out->cert.get(), static_cast<uint32_t>(at & 0xFFFFFFFFu),
                                             static_cast<uint32_t>(at >> 32)));
    if (out->result != 0) {
        log_error("%s() : signer's certificate is not trusted", func);
        out->failed = true;
    } else {
        log_write("%s() : signer's certificate is trusted", func);
    }
}

/*
 * verify_signer: the checks of SignerInfo i (steps 10 to 12). A signature that lacks the enhanced
 * attributes is judged as a plain one (signing certificate, signature and trust), also when the
 * caller asked for an enhanced one; a matching signing-certificate reference never replaces the
 * signature and trust checks.
 */
SignerOutcome verify_signer(SsfCall &call, const char *func, const SignerChecks &in, int i)
{
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(in.m.infos, i);
    const int type = in.sign_type;
    if (type != SSF_SIGN_TYPE_PKCS7_ANY && type != SSF_SIGN_TYPE_PKCS7 && type != SSF_SIGN_TYPE_CADES_BES &&
        type != SSF_SIGN_TYPE_CADES_XLT1) {
        log_error("%s() 10.0 : sign_type = %d - unknown", func, type);
    }
    SignerOutcome out;
    const bool cades = type == SSF_SIGN_TYPE_PKCS7_ANY || type == SSF_SIGN_TYPE_CADES_XLT1;
    out.enhanced = cades && is_enhanced_signature(si, 0) == 1 ? 1 : 0;
    out.cert = signer_certificate(call, func, in, i);
    if (!out.cert) {
        log_error("%s() 10.3 : no certificate found for signer #%d, si = %#lX", func, i,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(si)));
        out.result = SSF_RC_CERTIFICATE_NOT_FOUND;
        out.failed = true;
        return out;
    }
    std::string name = "<none>";
    const kvt_mem_ptr<char> subject(
        zelq_x509_get_name_from_X509(out.cert.get(), in.config.server_encoding.c_str()));
    if (!subject) {
        log_error("%s() 10.4 : signer_name is NULL", func);
    } else {
        name = subject.get();
    }
    /* What the SignerInfo states about its content holds on every road. */
    if (!content_type_fits(in.m.p7.get(), si)) {
        log_error("%s() 11.2 : content-type attribute of signer '%s' does not name the eContentType", func,
                  loggable_text(name).c_str());
        out.result = SSF_RC_SIGNATURE_INVALID;
        out.failed = true;
        return out;
    }
    if (ssf_signature_algorithm_fits(si, out.cert.get()) != 1) {
        log_error("%s() 11.3 : signature algorithm of signer '%s' does not fit its key", func,
                  loggable_text(name).c_str());
        out.result = SSF_RC_SIGNATURE_INVALID;
        out.failed = true;
        return out;
    }
    if (out.enhanced != 0) {
        /* The certificate values read to find the signer serve the enhanced check as they are. */
        out.result = static_cast<uint32_t>(
            VerifyEnhancedSignature(call, in.c.data_path.get(), in.c.csp_content.get(), in.m.p7.get(),
                                    in.signed_data->data, in.m.message_len, si, in.pab_certs, &out.reading));
        if (out.result != 0) {
            log_error("%s() 11 : enhanced signature for signer '%s' is invalid", func,
                      loggable_text(name).c_str());
            out.failed = true;
        } else {
            log_write("%s() : enhanced signature for signer '%s' is valid", func,
                      loggable_text(name).c_str());
        }
        return out;
    }
    if ((type == SSF_SIGN_TYPE_CADES_BES || type == SSF_SIGN_TYPE_CADES_XLT1 ||
         (type == SSF_SIGN_TYPE_PKCS7_ANY && has_signing_certificate_v2(si) == 1)) &&
        check_ess_signing_cert(si, out.cert.get()) != 1) {
        log_error("%s() 11.1 : check_ess_signing_cert for signer '%s' failed", func,
                  loggable_text(name).c_str());
        out.result = SSF_RC_SIGNATURE_INVALID;
        out.failed = true;
        return out;
    }
    check_plain(func, in, si, name, &out);
    return out;
}

/*
 * The result record of SignerInfo i appended to *results (steps 12.1 and 12.2); the records made
 * go to *made. 0, or the code the call answers after it.
 */
SsfResult add_record(const char *func, PKCS7_SIGNER_INFO *si, SignerOutcome &outcome,
                     SigRcpSsfInfoList *results, std::vector<const SigRcpSsfInfo *> *made)
{
    SigRcpSsfInfo *rec = nullptr;
    const int built =
        profile_record(outcome.enhanced, &rec, si, outcome.cert.get(), outcome.result, &outcome.reading);
    if (built != 0) {
        log_error("%s() 12.1 : set_profile_data() failed", func);
        /* A signer without its record must not look like a verified message. */
        return built;
    }
    if (SsfINSSigRcpSsfInfo(rec, results) != 0) {
        SsfDELSigRcpSsfInfo(&rec);
        log_error("%s() 12.2 : SsfINSSigRcpSsfInfo() failed", func);
        return SSF_API_NO_MEMORY_FOR_RESULT_LIST;
    }
    made->push_back(rec);
    return 0;
}

/*
 * Hands the content back whatever the outcome (steps 13 to 18): attached content wrapped as PKCS#7
 * data, compared with the content the caller gave; detached content as given. *rc changes when
 * the two differ.
 */
void hand_back_content(const char *func, const VerifyMessage &m, VerifyContent &c,
                       const SsfOctetString *content, SsfResult *rc, SsfOctetString *out)
{
    if (m.detached) {
        out->data = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(content->length)));
        if (out->data == nullptr) {
            log_error("%s() 15 : OPENSSL_malloc( %d ) failed", func, content->length);
        } else {
            std::memcpy(out->data, content->data, static_cast<size_t>(content->length));
            out->length = content->length;
        }
        return;
    }
    if (c.filled) {
        ssf_encode_data_in_place(c.filled.release(), c.room, static_cast<size_t>(c.inner.length), out);
    } else if (encode_data(out, &c.inner) != 0) {
        log_error("%s() 13 : encode_data() failed", func);
    }
    if (*rc != 0 || !m.content_given) {
        return;
    }
    SsfOctetString given = {0, nullptr};
    if (decode_data(&given, content) != 0) {
        log_error("%s() 16 : decode_data() failed", func);
        *rc = SSF_API_INPUT_DATA_LENGTH_ZERO;
    } else {
        log_write("%s() : included_len = %d, source_len = %d", func, c.inner.length, content->length);
        log_write("%s() : dec_in->cbData = %d", func, given.length);
        if (given.length != c.inner.length) {
            log_error("%s() 17 : provided and attached datasets are different", func);
            *rc = SSF_API_INPUT_DATA_LENGTH_ZERO;
        } else if (c.inner.length > 0 &&
                   std::memcmp(given.data, c.inner.data, static_cast<size_t>(c.inner.length)) != 0) {
            log_error("%s() 18 : provided and attached datasets are different", func);
            *rc = SSF_API_INPUT_DATA_LENGTH_ZERO;
        }
    }
    OPENSSL_free(given.data);
}

/* The summary: each record of the list with its id, fingerprint and result, and the call's code. */
void log_results(const char *func, SigRcpSsfInfoList results, const std::vector<const SigRcpSsfInfo *> &made,
                 SsfResult rc)
{
    log_info("%s(): Verification results:", func);
    int index = 0;
    for (SigRcpSsfInfoList item = results; item != nullptr; item = item->next) {
        const SigRcpSsfInfo *rec = item->ptrSigRcp;
        if (rec == nullptr) {
            continue;
        }
        std::string fingerprint = "<no certificate>";
        if (rec->strSigRcpPassword != nullptr && rec->strSigRcpPasswordL > 0) {
            const auto *p = reinterpret_cast<const unsigned char *>(rec->strSigRcpPassword);
            const auto n = static_cast<size_t>(rec->strSigRcpPasswordL);
            /* A record of this call holds a certificate's DER; any other is decoded to be sure. */
            const bool ours = std::find(made.begin(), made.end(), rec) != made.end();
            const kvt_ptr<X509> c(ours ? nullptr : d2i_X509(nullptr, &p, rec->strSigRcpPasswordL));
            const kvt_mem_ptr<char> sha1(ours ? calc_sha1id_der(p, n) : c ? calc_sha1id(c.get()) : nullptr);
            if (sha1) {
                fingerprint = sha1.get();
            }
        }
        /* The id is a name from outside: escaped, it cannot add lines to the summary. */
        const std::string id = loggable_text(rec->strSigRcpId != nullptr ? rec->strSigRcpId : "",
                                             rec->strSigRcpId != nullptr && rec->strSigRcpIdL > 0
                                                 ? static_cast<size_t>(rec->strSigRcpIdL)
                                                 : 0);
        log_write("\tSigner #%d:\n\tID: '%s'\n\tFingerprint: %s\n\tResult: %d", index, id.c_str(),
                  loggable_text(fingerprint).c_str(), static_cast<int>(rec->uResult));
        ++index;
    }
    log_write("Total signers: %d", index);
    log_write("Overall result: %d", rc);
}

} // namespace

SsfResult ssf_verify_data(SsfCall &call, SsfOctetString *out, const SsfOctetString *content,
                          const SsfOctetString *signed_data, unsigned char use_certs,
                          const SsfOctetString *pab, const SsfOctetString * /*pab_password*/,
                          SigRcpSsfInfoList *results, int sign_type)
{
    static const char *const func = "ssf_verify_data";
    VerifyMessage m;
    SsfResult rc = read_message(func, signed_data, content, sign_type, &m);
    if (rc != 0) {
        return rc;
    }
    kvt_mem_ptr<char> pab_text;
    kvt_ptr<STACK_OF(X509)> pab_certs;
    rc = load_address_book(func, pab, &pab_text, &pab_certs);
    if (rc != 0) {
        return rc;
    }
    const kvt_ptr<STACK_OF(X509)> signers(
        ssf_PKCS7_get0_signers(m.p7.get(), pab_certs.get(), use_certs != 0 ? 0 : SSF_PKCS7_NOINTERN));
    if (!signers) {
        log_error("%s() 9: no signers' certificates found in PAB '%s'", func,
                  loggable_text(pab_text.get()).c_str());
        log_crypto_errors();
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    VerifyContent c;
    rc = open_content(func, m, !config.use_csp_crypto, &c);
    if (rc != 0) {
        return rc;
    }
    const SignerChecks checks{m,         c,     signed_data, pab_text.get(), pab_certs.get(), signers.get(),
                              sign_type, config};
    /* The records made here, whose certificate field holds the DER that set_profile_data wrote. */
    std::vector<const SigRcpSsfInfo *> made;
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(m.infos); ++i) {
        SignerOutcome outcome = verify_signer(call, func, checks, i);
        if (outcome.failed) {
            rc = SSF_API_SIGNER_ERRORS;
        }
        const SsfResult recorded =
            add_record(func, sk_PKCS7_SIGNER_INFO_value(m.infos, i), outcome, results, &made);
        if (recorded != 0) {
            rc = recorded;
        }
    }
    hand_back_content(func, m, c, content, &rc, out);
    log_results(func, *results, made, rc);
    return rc;
}
