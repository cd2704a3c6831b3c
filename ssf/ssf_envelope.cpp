/*
 * Enveloping and developing, the PKCS#7 data wrapping and the lookup of recipients' certificates.
 */
#include "ssf_envelope.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "csp_specific.h"
#include "dorel_utils.h"
#include "kvt_ptr.h"
#include "ssf_init.h"
#include "ssf_utils.h"
#include "ssf_verify.h"
#include "trace_log.h"

namespace
{

/* A NUL-terminated text from the crypto library's allocator, wiped and freed on scope exit. */
struct Text {
    char *p = nullptr;
    Text() = default;
    explicit Text(char *q) : p(q) {}
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text()
    {
        if (p != nullptr) {
            OPENSSL_clear_free(p, std::strlen(p));
        }
    }
};

/*
 * Whether the bytes begin as a ContentInfo of signedData or envelopedData: SEQUENCE, its length,
 * and the content type. Other data is not handed to the message decoder at all, so that large
 * documents are not parsed in vain.
 */
bool looks_like_message(const SsfOctetString *data)
{
    static const unsigned char kOidPrefix[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
    const auto n = static_cast<size_t>(data->length);
    if (n < 2 || data->data[0] != 0x30) {
        return false;
    }
    size_t pos = 2;
    if ((data->data[1] & 0x80) != 0) {
        pos += data->data[1] & 0x7Fu;
    }
    if (n < pos + sizeof kOidPrefix + 1 ||
        std::memcmp(data->data + pos, kOidPrefix, sizeof kOidPrefix) != 0) {
        return false;
    }
    const unsigned char type = data->data[pos + sizeof kOidPrefix];
    return type == 0x02 || type == 0x03;
}

/* 1 for a signed or enveloped message, which the data wrapping leaves as it is. */
bool is_signed_or_enveloped(const SsfOctetString *data)
{
    if (!looks_like_message(data)) {
        return false;
    }
    const auto n = static_cast<size_t>(data->length);
    return IsMessageType(CMSG_SIGNED, data->data, n) == 1 ||
           IsMessageType(CMSG_ENVELOPED, data->data, n) == 1;
}

int32_t copy_message(const char *func, const SsfOctetString *data, SsfOctetString *out)
{
    auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(data->length)));
    if (copy == nullptr) {
        log_error("%s() 1 : OPENSSL_malloc( %d ) failed", func, data->length);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    std::memcpy(copy, data->data, static_cast<size_t>(data->length));
    out->data = copy;
    out->length = data->length;
    return 0;
}

/* The subject text matches the id: equal, or beginning with it followed by ", ". */
bool subject_matches(const char *subject, const char *id)
{
    const size_t n = std::strlen(id);
    if (n == 0 || std::strncmp(subject, id, n) != 0) {
        return false;
    }
    return subject[n] == '\0' || (subject[n] == ',' && subject[n + 1] == ' ');
}

/* 1 when the profile (after its time prefix, with use_profile_timestamp) names a key file or token. */
bool is_software_profile(const SigRcpSsfInfo *rec, bool use_profile_timestamp)
{
    if (rec->strSigRcpProfile == nullptr || rec->strSigRcpProfileL <= 0) {
        return false;
    }
    std::string profile(rec->strSigRcpProfile, static_cast<size_t>(rec->strSigRcpProfileL));
    if (use_profile_timestamp) {
        if (profile.size() <= 14) {
            return false;
        }
        profile.erase(0, 14);
    }
    const auto starts = [&profile](const char *prefix) {
        const size_t n = std::strlen(prefix);
        return profile.size() > n && profile.compare(0, n, prefix) == 0;
    };
    return starts("pkcs12=") || starts("certfile=") || starts("token=");
}

} // namespace

extern "C" int32_t encode_data(SsfOctetString *out, const SsfOctetString *data)
{
    static const char *const func = "encode_data";
    if (out == nullptr || data == nullptr || data->data == nullptr || data->length < 0) {
        log_error("%s() 0 : bad args", func);
        return SSF_API_INPUT_DATA_LENGTH_ZERO;
    }
    if (data->length > 0 && is_signed_or_enveloped(data)) {
        log_write("%s() 0 : message is signed or enveloped, encoding skipped", func);
        return copy_message(func, data, out);
    }
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(data->length), data->data};
    SsfOctetString octets = {0, nullptr};
    int32_t rc = encode_object(X509_OCTET_STRING, &blob, &octets);
    if (rc != 0) {
        log_error("%s() 2 : encode_octet_string() failed", func);
        return rc;
    }
    CRYPT_CONTENT_INFO info{};
    info.pszObjId = const_cast<char *>(szOID_RSA_data);
    info.Content.cbData = static_cast<DWORD>(octets.length);
    info.Content.pbData = octets.data;
    rc = encode_object(PKCS_CONTENT_INFO, &info, out);
    OPENSSL_free(octets.data);
    if (rc != 0) {
        log_error("%s() 3 : encode_pkcs7_content_info() failed", func);
    }
    return rc;
}

extern "C" int32_t decode_data(SsfOctetString *out, const SsfOctetString *data)
{
    static const char *const func = "decode_data";
    if (out == nullptr || data == nullptr || data->data == nullptr || data->length <= 0) {
        log_error("%s() 0 : bad args", func);
        return SSF_API_INPUT_DATA_LENGTH_ZERO;
    }
    if (is_signed_or_enveloped(data)) {
        log_write("%s() 0 : message is signed or enveloped, decoding skipped", func);
        return copy_message(func, data, out);
    }
    SsfOctetString content = {0, nullptr};
    int32_t rc = decode_object(data, PKCS_CONTENT_INFO, &content);
    if (rc != 0) {
        log_error("%s() 2 : decode_object( PKCS_CONTENT_INFO ) failed", func);
        return rc;
    }
    rc = decode_object(&content, X509_OCTET_STRING, out);
    OPENSSL_free(content.data);
    if (rc != 0) {
        log_error("%s() 3 : decode_object( X509_OCTET_STRING ) failed", func);
    }
    return rc;
}

extern "C" int is_snils(const char *text, int length)
{
    if (text == nullptr) {
        return 0;
    }
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    static const char kForm[] = "ddd-ddd-ddd dd";
    if (n != sizeof kForm - 1) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) {
            return 0;
        }
    }
    return 1;
}

namespace
{

/*
 * The 40 lower-case hex digits a directory knows a certificate by, from a fingerprint the
 * directory sent or a SHA1 ID (59-character form with blanks, or 40 digits); "" for anything else
 * (a subject text).
 */
std::string fingerprint_of(const char *id)
{
    std::string out;
    for (const char *p = id; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::isxdigit(c) != 0) {
            out.push_back(static_cast<char>(std::tolower(c)));
        } else if (c != ' ') {
            return "";
        }
    }
    const size_t n = std::strlen(id);
    return out.size() == 40 && (n == 40 || n == 59) ? out : "";
}

} // namespace

extern "C" int get_cert_from_pab(SigRcpSsfInfo *recip, STACK_OF(X509) * pab_certs, X509 **cert)
{
    static const char *const func = "get_cert_from_pab";
    if (recip == nullptr || pab_certs == nullptr || cert == nullptr) {
        log_error("%s() 1 : pab_certs or recip or cert is NULL", func);
        return SSF_RC_UNKNOWN_SIGNER;
    }
    *cert = nullptr;
    /* Ids with control characters are refused before they reach the log. */
    if (check_sig_rcp_id(recip->strSigRcpId, recip->strSigRcpIdL) != 1) {
        log_error("%s() 3 : unknown recipient", func);
        return SSF_RC_UNKNOWN_SIGNER;
    }
    const Text id(get_sz_string_from_sap_string(recip->strSigRcpId, recip->strSigRcpIdL));
    if (id.p == nullptr) {
        return SSF_RC_UNKNOWN_SIGNER;
    }
    log_write("%s() : current recipient = '%s'", func, id.p);
    log_hex_dump(recip->strSigRcpId, static_cast<size_t>(recip->strSigRcpIdL), "strSigRcpId");
    /* A SNILS number is turned into the fingerprint of its owner's certificate by the directory. */
    std::string fingerprint;
    if (is_snils(id.p, -1) == 1) {
        log_write("%s() : '%s' is snils", func, id.p);
        char *answer = nullptr;
        const int rc = dorel_get_fingerprint_by_snils(id.p, &answer);
        if (rc != 0 || answer == nullptr) {
            log_error("%s() 2 : dorel_get_fingerprint_by_snils( '%s' ) failed", func, id.p);
            OPENSSL_free(answer);
            return SSF_RC_CERTIFICATE_NOT_FOUND;
        }
        fingerprint = fingerprint_of(answer);
        OPENSSL_free(answer);
        if (fingerprint.empty()) {
            log_error("%s() 2 : dorel_get_fingerprint_by_snils( '%s' ) failed", func, id.p);
            return SSF_RC_CERTIFICATE_NOT_FOUND;
        }
    } else if (id.p[0] == '\0') {
        log_error("%s() 3 : unknown recipient: '%s'", func, id.p);
        return SSF_RC_UNKNOWN_SIGNER;
    }
    const char *const wanted = fingerprint.empty() ? id.p : fingerprint.c_str();
    const SsfConfig config = ssf_config();
    X509 *found = nullptr;
    for (int i = 0; i < sk_X509_num(pab_certs) && found == nullptr; ++i) {
        X509 *candidate = sk_X509_value(pab_certs, i);
        const Text name(zelq_x509_get_name_from_X509(candidate, config.server_encoding.c_str()));
        if (name.p == nullptr) {
            log_write("%s() 4 : cert_name is NULL", func);
            continue;
        }
        if (compare_sha1id_and_rcpid(candidate, wanted) == 0) {
            log_write("%s() : certificate found by SHA1 ID", func);
            found = candidate;
        } else if (fingerprint.empty() && subject_matches(name.p, id.p)) {
            log_write("%s() : certificate found by full ID", func);
            found = candidate;
        }
    }
    kvt_ptr<X509> owned;
    if (found != nullptr) {
        X509_up_ref(found);
        owned.reset(found);
    } else {
        /*
         * Not in the address book: the directory is asked by fingerprint. An id that is no
         * fingerprint (a subject text) cannot be asked for and fails there too, as does every id
         * when no directory is configured.
         */
        const std::string asked = fingerprint.empty() ? fingerprint_of(id.p) : fingerprint;
        X509 *fetched = nullptr;
        const int rc = dorel_get_cert_by_fingerprint(asked.empty() ? id.p : asked.c_str(), &fetched);
        owned.reset(fetched);
        if (rc != 0 || !owned) {
            log_error("%s() 5 : dorel_get_cert_by_fingerprint() failed", func);
            return SSF_RC_CERTIFICATE_NOT_FOUND;
        }
    }
    if (IsCertificateValidWin(owned.get(), config.check_chain ? 1 : 0, config.check_crl ? 1 : 0) != 1) {
        log_error("%s() 6 : IsCertificateValid() failed for '%s'", func, id.p);
        return SSF_RC_UNKNOWN_SIGNER;
    }
    *cert = owned.release();
    return 0;
}

extern "C" int32_t envelope_data(SsfOctetString *out, const SsfOctetString *in, const SsfOctetString *pab,
                                 const SsfOctetString * /*pab_password*/, SigRcpSsfInfoList recipients)
{
    static const char *const func = "envelope_data";
    const kvt_ptr<BIO> in_bio(BIO_new_mem_buf(in->data, in->length));
    if (!in_bio) {
        log_error("%s() 1 : BIO_new_mem_buf() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    const kvt_ptr<PKCS7> wrapped(d2i_PKCS7_bio(in_bio.get(), nullptr));
    if (!wrapped) {
        log_error("%s() 2 : d2i_PKCS7_bio() failed", func);
        log_crypto_errors();
        return SSF_API_DECODE_FAILED;
    }
    SsfOctetString content = {0, nullptr};
    if (decode_data(&content, in) != 0) {
        log_error("%s() 3: decoding failed", func);
        return SSF_API_DECODE_FAILED;
    }
    const kvt_ptr<BIO> content_bio(BIO_new_mem_buf(content.data, content.length));
    if (!content_bio) {
        log_error("%s() 4: BIO_new_mem_buf() failed", func);
        OPENSSL_clear_free(content.data, static_cast<size_t>(content.length));
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    struct Wipe {
        SsfOctetString *s;
        ~Wipe() { OPENSSL_clear_free(s->data, static_cast<size_t>(s->length)); }
    } wipe{&content};

    const Text pab_text(
        get_sz_string_from_sap_string(reinterpret_cast<const char *>(pab->data), pab->length));
    if (pab_text.p == nullptr) {
        log_error("%s() 5 : get_sz_string_from_sap_string() failed", func);
        return SSF_API_PAB_NOT_FOUND;
    }
    const kvt_ptr<STACK_OF(X509)> pab_certs(load_certs_from_pab(pab_text.p));
    if (!pab_certs) {
        log_error("%s() 6 : load_certs_from_pab( '%s' ) failed", func, pab_text.p);
        return SSF_API_PAB_NOT_FOUND;
    }
    log_write("%s() 6.1 : found %d certificates in PAB '%s'", func, sk_X509_num(pab_certs.get()), pab_text.p);

    const kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    if (!certs) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    int32_t rc = 0;
    for (SigRcpSsfInfoList item = recipients; item != nullptr; item = item->next) {
        SigRcpSsfInfo *recip = item->ptrSigRcp;
        if (recip == nullptr) {
            continue;
        }
        X509 *cert = nullptr;
        recip->uResult = static_cast<uint32_t>(get_cert_from_pab(recip, pab_certs.get(), &cert));
        if (recip->uResult != 0) {
            const Text id(get_sz_string_from_sap_string(recip->strSigRcpId, recip->strSigRcpIdL));
            log_error("%s() 7 : no certificate found for: '%s'", func, id.p != nullptr ? id.p : "");
            rc = SSF_API_RECIPIENT_ERRORS;
            continue;
        }
        if (sk_X509_push(certs.get(), cert) == 0) {
            X509_free(cert);
            return SSF_API_INSUFFICIENT_MEMORY;
        }
    }
    if (rc != 0) {
        return rc;
    }
    if (sk_X509_num(certs.get()) == 0) {
        log_error("%s() 7.1 : no recipients", func);
        return SSF_API_RECIPIENT_ERRORS;
    }

    kvt_ptr<PKCS7> p7;
    if (ssf_config().use_csp_crypto) {
        p7.reset(CSP_PKCS7_encrypt(certs.get(), content_bio.get()));
    } else {
        const EVP_CIPHER *cipher = EVP_get_cipherbyname(SN_id_Gost28147_89);
        if (cipher != nullptr) {
            p7.reset(PKCS7_encrypt(certs.get(), content_bio.get(), cipher, PKCS7_BINARY));
        }
    }
    if (!p7) {
        log_error("%s() 8 : PKCS7_encrypt() failed", func);
        log_crypto_errors();
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    unsigned char *der = nullptr;
    const int der_len = i2d_PKCS7(p7.get(), &der);
    if (der_len <= 0) {
        log_error("%s() 9 : i2d_PKCS7() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    out->data = der;
    out->length = der_len;
    return 0;
}

extern "C" ASN1_OCTET_STRING *ssf_PKCS7_get_octet_string(PKCS7 *p7)
{
    if (p7 == nullptr) {
        return nullptr;
    }
    if (PKCS7_type_is_data(p7)) {
        return p7->d.data;
    }
    if (PKCS7_type_is_signed(p7) || PKCS7_type_is_enveloped(p7) || PKCS7_type_is_signedAndEnveloped(p7) ||
        PKCS7_type_is_digest(p7) || PKCS7_type_is_encrypted(p7)) {
        return nullptr;
    }
    if (p7->d.other != nullptr && p7->d.other->type == V_ASN1_OCTET_STRING) {
        return p7->d.other->value.octet_string;
    }
    return nullptr;
}

extern "C" BIO *ssf_PKCS7_dataDecode(PKCS7 *p7, EVP_PKEY *pkey, BIO *in_bio, X509 *rcert)
{
    static const char *const func = "ssf_PKCS7_dataDecode";
    if (p7 == nullptr || pkey == nullptr || rcert == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return nullptr;
    }
    STACK_OF(PKCS7_RECIP_INFO) *ris = nullptr;
    PKCS7_ENC_CONTENT *ec = nullptr;
    if (PKCS7_type_is_enveloped(p7)) {
        ris = p7->d.enveloped->recipientinfo;
        ec = p7->d.enveloped->enc_data;
    } else if (PKCS7_type_is_signedAndEnveloped(p7)) {
        ris = p7->d.signed_and_enveloped->recipientinfo;
        ec = p7->d.signed_and_enveloped->enc_data;
    } else {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
        return nullptr;
    }
    if (ec == nullptr || ec->algorithm == nullptr || (ec->enc_data == nullptr && in_bio == nullptr)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return nullptr;
    }
    PKCS7_RECIP_INFO *ri = nullptr;
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(ris); ++i) {
        PKCS7_RECIP_INFO *candidate = sk_PKCS7_RECIP_INFO_value(ris, i);
        if (X509_NAME_cmp(candidate->issuer_and_serial->issuer, X509_get_issuer_name(rcert)) == 0 &&
            ASN1_INTEGER_cmp(candidate->issuer_and_serial->serial, X509_get0_serialNumber(rcert)) == 0) {
            ri = candidate;
            break;
        }
    }
    if (ri == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE);
        return nullptr;
    }
    const EVP_CIPHER *cipher = EVP_get_cipherbyobj(ec->algorithm->algorithm);
    if (cipher == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CIPHER_TYPE);
        return nullptr;
    }
    std::vector<unsigned char> key(static_cast<size_t>(EVP_PKEY_get_size(pkey)) + 10);
    const int key_len = ssf_decrypt_session_key(ASN1_STRING_length(ri->enc_key), pkey, key.data(),
                                                ASN1_STRING_get0_data(ri->enc_key));
    if (key_len <= 0) {
        OPENSSL_cleanse(key.data(), key.size());
        log_error("%s() : the content-encryption key does not open with this key", func);
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_DECRYPT_ERROR);
        return nullptr;
    }
    kvt_ptr<BIO> cipher_bio(BIO_new(BIO_f_cipher()));
    EVP_CIPHER_CTX *ctx = nullptr;
    bool ok = cipher_bio && BIO_get_cipher_ctx(cipher_bio.get(), &ctx) > 0 &&
              EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 0) == 1 &&
              EVP_CIPHER_asn1_to_param(ctx, ec->algorithm->parameter) > 0;
    if (ok && key_len != EVP_CIPHER_CTX_get_key_length(ctx)) {
        ok = EVP_CIPHER_CTX_set_key_length(ctx, key_len) == 1;
    }
    ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, 0) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_DECRYPT_ERROR);
        return nullptr;
    }
    BIO *data_bio = in_bio;
    if (data_bio == nullptr) {
        data_bio = BIO_new_mem_buf(ec->enc_data->data, ec->enc_data->length);
        if (data_bio == nullptr) {
            return nullptr;
        }
    }
    return BIO_push(cipher_bio.release(), data_bio);
}

extern "C" int ssf_PKCS7_decrypt(PKCS7 *p7, EVP_PKEY *pkey, X509 *cert, BIO *out, int flags)
{
    if (p7 == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return 0;
    }
    if (!PKCS7_type_is_enveloped(p7)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    const kvt_ptr<BIO> path(ssf_PKCS7_dataDecode(p7, pkey, nullptr, cert));
    if (!path) {
        return 0;
    }
    if ((flags & PKCS7_TEXT) != 0) {
        return SMIME_text(path.get(), out) == 1 ? 1 : 0;
    }
    unsigned char piece[4096];
    for (;;) {
        const int n = BIO_read(path.get(), piece, static_cast<int>(sizeof piece));
        if (n <= 0) {
            break;
        }
        if (BIO_write(out, piece, n) != n) {
            OPENSSL_cleanse(piece, sizeof piece);
            return 0;
        }
    }
    OPENSSL_cleanse(piece, sizeof piece);
    return 1;
}

extern "C" int32_t develope_data(SsfOctetString *out, const SsfOctetString *in, SigRcpSsfInfo *recipient)
{
    static const char *const func = "develope_data";
    const kvt_ptr<BIO> in_bio(BIO_new_mem_buf(in->data, in->length));
    if (!in_bio) {
        log_error("%s() 1 : BIO_new_mem_buf() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    const kvt_ptr<PKCS7> p7(d2i_PKCS7_bio(in_bio.get(), nullptr));
    if (!p7) {
        log_error("%s() 2 : d2i_PKCS7_bio() failed", func);
        log_crypto_errors();
        return SSF_API_DECODE_FAILED;
    }
    if (!PKCS7_type_is_enveloped(p7.get())) {
        log_error("%s() 3 : PKCS7 has wrong format", func);
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    const SsfConfig config = ssf_config();
    if (!is_software_profile(recipient, config.use_profile_timestamp)) {
        if (config.use_profile_timestamp && recipient->strSigRcpProfileL <= 14) {
            log_error("%s() 4 : profile is too short (use_profile_timestamp is 'on')", func);
            recipient->uResult = SSF_RC_PROFILE_NOT_FOUND;
            return SSF_API_SIGNER_ERRORS;
        }
        /* The profile without its time prefix for the call, restored afterwards. */
        char *const profile = recipient->strSigRcpProfile;
        const int32_t profile_len = recipient->strSigRcpProfileL;
        if (config.use_profile_timestamp) {
            recipient->strSigRcpProfile += 14;
            recipient->strSigRcpProfileL -= 14;
        }
        const int32_t rc = develope_data_csp(out, in, recipient);
        recipient->strSigRcpProfile = profile;
        recipient->strSigRcpProfileL = profile_len;
        if (rc != 0) {
            log_error("%s() 5 : develope_data_csp() failed", func);
        }
        return rc;
    }

    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    char *password = nullptr;
    const int loaded = ssf_load_cert_and_key(recipient, &cert, &key, 0,
                                             config.password_caching ? &password : nullptr, nullptr);
    const Text password_owner(password);
    if (loaded != 0) {
        log_error("%s() 6 : ssf_load_cert_and_key() failed", func);
        return loaded;
    }
    const kvt_ptr<X509> cert_owner(cert);
    struct KeyOwner {
        EVP_PKEY *key;
        ~KeyOwner() { ssf_pkey_free(key); }
    } key_owner{key};

    const kvt_ptr<BIO> plain(BIO_new(BIO_s_mem()));
    if (!plain) {
        log_error("%s() 7 : BIO_new( BIO_s_mem() ) failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (ssf_PKCS7_decrypt(p7.get(), key, cert, plain.get(), 0) != 1) {
        const unsigned long error = ERR_peek_last_error();
        log_error("%s() 8 : my_PKCS7_decrypt() failed: %s", func,
                  error != 0 ? ERR_reason_error_string(error) : "decryption failed");
        log_crypto_errors();
        recipient->uResult = SSF_RC_SIGNATURE_INVALID;
        return SSF_API_RECIPIENT_ERRORS;
    }
    BUF_MEM *mem = nullptr;
    BIO_get_mem_ptr(plain.get(), &mem);
    static unsigned char empty[1] = {0};
    SsfOctetString content = {static_cast<int32_t>(mem->length),
                              mem->length > 0 ? reinterpret_cast<unsigned char *>(mem->data) : empty};
    const int32_t rc = encode_data(out, &content);
    if (mem->length > 0) {
        OPENSSL_cleanse(mem->data, mem->length);
    }
    if (rc != 0) {
        log_error("%s() 10 : encode_data() failed", func);
        return SSF_API_ENCODE_FAILED;
    }
    recipient->uResult = 0;
    if (password != nullptr) {
        AddUser(recipient, password);
    }
    return 0;
}
