/*
 * Signing: new PKCS#7 SignedData (RFC 2315, RFC 5652) over a content for a list of signers, one
 * more SignerInfo on existing SignedData, the digests by key type, and the private address book's
 * certificate store.
 */
#include "ssf_sign.h"

#include "pk7_enh_build.h"
#include "ssf_app.h"
#include "ssf_pkcs7.h"
#include "ssf_crl.h"
#include "ssf_call.h"

#include "ssf_init.h"
#include "ssf_keys.h"
#include "ssf_password_cache.h"
#include "ssf_profile.h"
#include "ssf_trust.h"
#include "ssf_utils.h"
#include "ssf_workers.h"
#include "trace_log.h"

#include "kvt_certref.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>
#include <vector>

/* ---- The private address book ------------------------------------------------------------------ */

extern "C" int LoadCertificatesFromPAB(X509_STORE **store)
{
    static const char *const func = "LoadCertificatesFromPAB";
    if (store == nullptr) {
        log_error("%s() 1 : store is NULL", func);
        return -1;
    }
    *store = nullptr;
    const std::string path = ssf_home_dir() + "/.Velumark/PAB/ca.pem";
    kvt_ptr<X509_STORE> st(X509_STORE_new());
    if (!st) {
        log_error("%s() 2 : X509_STORE_new() failed", func);
        log_crypto_errors();
        return -1;
    }
    X509_LOOKUP *lookup = X509_STORE_add_lookup(st.get(), X509_LOOKUP_file());
    if (lookup == nullptr) {
        log_error("%s() 3 : X509_STORE_add_lookup() failed", func);
        log_crypto_errors();
        return -1;
    }
    if (X509_LOOKUP_load_file(lookup, path.c_str(), X509_FILETYPE_PEM) <= 0) {
        log_error("%s() 4 : X509_LOOKUP_load_file() failed", func);
        log_crypto_errors();
        return -1;
    }
    *store = st.release();
    return 1;
}

/* ---- SignerInfos ------------------------------------------------------------------------------- */

namespace
{

/* The 14-digit profile prefix as signingTime: UTCTime for 1950-2049, GeneralizedTime otherwise. */
bool add_profile_signing_time(PKCS7_SIGNER_INFO *si, const char *profile)
{
    static const char *const func = "SSF_PKCS7_add_signature";
    if (profile == nullptr || std::strlen(profile) < 14) {
        log_error("%s() 5 : ASN1_UTCTIME_set_string( '%s' ) failed", func,
                  loggable_text(profile == nullptr ? "" : profile).c_str());
        return false;
    }
    const std::string text = std::string(profile, 14) + "Z";
    kvt_ptr<ASN1_STRING> t(ASN1_TIME_new());
    if (!t) {
        log_error("%s() 4 : ASN1_UTCTIME_new() failed", func);
        log_crypto_errors();
        return false;
    }
    /* ASN1_TIME_set_string_X509 takes the GeneralizedTime form and picks the type by year. */
    if (ASN1_TIME_set_string_X509(t.get(), text.c_str()) != 1) {
        log_error("%s() 5 : ASN1_UTCTIME_set_string( '%s' ) failed", func, loggable_text(text).c_str());
        log_crypto_errors();
        return false;
    }
    const int type = ASN1_STRING_type(t.get());
    if (PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, type, t.get()) != 1) {
        log_error("%s() 6 : PKCS7_add_signed_attribute() failed", func);
        log_crypto_errors();
        return false;
    }
    t.release(); /* the attribute owns it now */
    return true;
}

/* Adds cert to the SignedData unless it is there already. */
bool add_certificate_once(PKCS7 *p7, X509 *cert)
{
    const STACK_OF(X509) *certs = p7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); i++) {
        if (X509_cmp(sk_X509_value(certs, i), cert) == 0) {
            return true;
        }
    }
    return PKCS7_add_certificate(p7, cert) == 1;
}

/* Adds the chain (when a loader gave one) or the signer's certificate. */
bool add_signer_certificates(PKCS7 *p7, X509 *cert, const STACK_OF(X509) * chain)
{
    if (chain != nullptr && sk_X509_num(chain) > 0) {
        for (int i = 0; i < sk_X509_num(chain); i++) {
            if (!add_certificate_once(p7, sk_X509_value(chain, i))) {
                return false;
            }
        }
        return true;
    }
    return add_certificate_once(p7, cert);
}

bool add_content_type(PKCS7_SIGNER_INFO *si)
{
    return PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                      OBJ_nid2obj(NID_pkcs7_data)) == 1;
}

/* The content a signature covers: the octets of a data message, or a signed or enveloped message whole. */
struct InputContent {
    kvt_ptr<PKCS7> p7;
    const unsigned char *data = nullptr;
    size_t length = 0;
    bool in_place = false; /* data points into the caller's input */
};

/*
 * Finds the octets of a DER data ContentInfo, SEQUENCE { OID data, [0] { OCTET STRING } } in
 * definite lengths and nothing after it, inside in itself: a large content is then neither copied
 * nor touched before it is digested. False for every other form (the library parses those).
 */
bool data_octets_in_place(const SsfOctetString *in, const unsigned char **data, size_t *length)
{
    const unsigned char *p = in->data;
    const unsigned char *const end = in->data + in->length;
    long len = 0;
    int tag = 0;
    int cls = 0;
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE ||
        cls != V_ASN1_UNIVERSAL || p + len != end) {
        return false;
    }
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) != 0 || tag != V_ASN1_OBJECT ||
        cls != V_ASN1_UNIVERSAL) {
        return false;
    }
    const ASN1_OBJECT *data_oid = OBJ_nid2obj(NID_pkcs7_data);
    const size_t oid_len = OBJ_length(data_oid);
    if (static_cast<size_t>(len) != oid_len || std::memcmp(p, OBJ_get0_data(data_oid), oid_len) != 0) {
        return false;
    }
    p += len;
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) != V_ASN1_CONSTRUCTED || tag != 0 ||
        cls != V_ASN1_CONTEXT_SPECIFIC || p + len != end) {
        return false;
    }
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) != 0 || tag != V_ASN1_OCTET_STRING ||
        cls != V_ASN1_UNIVERSAL || p + len != end) {
        return false;
    }
    *data = p;
    *length = static_cast<size_t>(len);
    return true;
}

/*
 * Reads in as DER PKCS#7 of type data, signedData or envelopedData and points content at what is
 * signed. 0, or 12 with an ERROR record of func.
 */
SsfResult input_content(const char *func, const SsfOctetString *in, InputContent *content)
{
    if (data_octets_in_place(in, &content->data, &content->length)) {
        content->in_place = true;
        return SSF_API_OK;
    }
    const unsigned char *p = in->data;
    content->p7.reset(d2i_PKCS7(nullptr, &p, in->length));
    if (!content->p7) {
        log_error("%s() 2 : d2i_PKCS7_bio() failed", func);
        log_crypto_errors();
        return SSF_API_DECODE_FAILED;
    }
    PKCS7 *p7 = content->p7.get();
    if (PKCS7_type_is_data(p7)) {
        if (p7->d.data != nullptr) {
            content->data = ASN1_STRING_get0_data(p7->d.data);
            content->length = static_cast<size_t>(ASN1_STRING_length(p7->d.data));
        }
        return SSF_API_OK;
    }
    if (PKCS7_type_is_signed(p7) || PKCS7_type_is_enveloped(p7)) {
        log_write("%s() : message is signed or enveloped, decoding skipped", func);
        content->data = in->data;
        content->length = static_cast<size_t>(in->length);
        return SSF_API_OK;
    }
    log_error("%s() 3 : PKCS7 is invalid", func);
    return SSF_API_DECODE_FAILED;
}

/*
 * Puts the signed content into the SignedData p7: the octet string of a data input is taken over
 * as it is, a signed or enveloped input is copied. False when memory runs out.
 */
bool attach_content(PKCS7 *p7, InputContent *content)
{
    ASN1_OCTET_STRING *os = nullptr;
    PKCS7 *in = content->p7.get();
    if (content->in_place) {
        /* Lent for the encoding only: release_content takes it back before p7 is freed. */
        os = ASN1_OCTET_STRING_new();
        if (os == nullptr) {
            return false;
        }
        ASN1_STRING_set0(os, const_cast<unsigned char *>(content->data), static_cast<int>(content->length));
    } else if (in != nullptr && PKCS7_type_is_data(in) && in->d.data != nullptr) {
        os = in->d.data;
        in->d.data = nullptr;
    } else {
        os = ASN1_OCTET_STRING_new();
        if (os == nullptr ||
            (content->length > 0 &&
             ASN1_OCTET_STRING_set(os, content->data, static_cast<int>(content->length)) != 1)) {
            ASN1_OCTET_STRING_free(os);
            return false;
        }
    }
    ASN1_OCTET_STRING_free(p7->d.sign->contents->d.data);
    p7->d.sign->contents->d.data = os;
    PKCS7_set_detached(p7, 0);
    return true;
}

/* Takes a content lent by attach_content back out of p7 (which must not free the caller's bytes). */
void release_content(PKCS7 *p7, const InputContent &content)
{
    if (content.in_place && p7->d.sign->contents->d.data != nullptr) {
        /* ASN1_STRING_set0 would free the caller's bytes: the fields are cleared instead. */
        p7->d.sign->contents->d.data->data = nullptr;
        p7->d.sign->contents->d.data->length = 0;
    }
}

/*
 * Encodes p7 into out, straight into the one output buffer (its size first, then the encoding). 0,
 * or 4.
 */
SsfResult encode_output(const char *func, PKCS7 *p7, SsfOctetString *out)
{
    const int len = i2d_PKCS7(p7, nullptr);
    kvt_mem_ptr<unsigned char> der(len > 0 ? ssf_alloc_output(static_cast<size_t>(len)) : nullptr);
    unsigned char *p = der.get();
    if (!der || i2d_PKCS7(p7, &p) != len) {
        log_error("%s() 14 : i2d_PKCS7() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    out->data = der.release();
    out->length = len;
    return SSF_API_OK;
}

/* A loaded signer: its certificate, key, chain and token PIN, freed and wiped together. */
struct LoadedSigner {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *chain = nullptr;
    char *password = nullptr;
    LoadedSigner() = default;
    LoadedSigner(const LoadedSigner &) = delete;
    LoadedSigner &operator=(const LoadedSigner &) = delete;
    LoadedSigner(LoadedSigner &&other) noexcept
        : cert(other.cert), key(other.key), chain(other.chain), password(other.password)
    {
        other.cert = nullptr;
        other.key = nullptr;
        other.chain = nullptr;
        other.password = nullptr;
    }
    ~LoadedSigner()
    {
        X509_free(cert);
        ssf_pkey_free(key);
        sk_X509_pop_free(chain, X509_free);
        if (password != nullptr) {
            OPENSSL_cleanse(password, std::strlen(password));
            OPENSSL_free(password);
        }
    }
};

/*
 * Loads rec's key, checks the GOST R 34.10-2001 cut-off, adds the SignerInfo, its contentType and
 * the certificates to p7. 0 or 5 with rec->uResult set.
 */
SsfResult add_one_signer(const char *func, PKCS7 *p7, SigRcpSsfInfo *rec, unsigned char inc_certs,
                         int sign_type, bool caching, LoadedSigner *loaded)
{
    if (ssf_load_cert_and_key(rec, &loaded->cert, &loaded->key, 1, caching ? &loaded->password : nullptr,
                              &loaded->chain) != 0) {
        log_error("%s() 8.2 : ssf_load_cert_and_key() failed", func);
        return SSF_API_SIGNER_ERRORS;
    }
    if (EVP_PKEY_base_id(loaded->key) == KVT_NID_GOST2001 && is_gost2001_cutoff_passed()) {
        log_error("%s() 9 : GOST R 34.11-2001 not allowed", func);
        rec->uResult = SSF_RC_SIGNATURE_INVALID;
        return SSF_API_SIGNER_ERRORS;
    }
    const EVP_MD *md = ssf_md_for_key(loaded->key);
    PKCS7_SIGNER_INFO *si = md == nullptr ? nullptr
                                          : SSF_PKCS7_add_signature(loaded->key, loaded->cert, p7, md,
                                                                    rec->strSigRcpProfile, sign_type);
    if (si == nullptr) {
        log_error("%s() 9 : SSF_PKCS7_add_signature() failed", func);
        rec->uResult = SSF_RC_SIGNATURE_INVALID;
        return SSF_API_SIGNER_ERRORS;
    }
    if (!add_content_type(si) ||
        (inc_certs != 0 && !add_signer_certificates(p7, loaded->cert, loaded->chain))) {
        log_error("%s() 9.1 : signed attributes or certificates could not be added", func);
        log_crypto_errors();
        rec->uResult = SSF_RC_SIGNATURE_INVALID;
        return SSF_API_SIGNER_ERRORS;
    }
    rec->uResult = SSF_RC_SIGNATURE_VALID;
    return SSF_API_OK;
}

/* enhancement_store: a store with the provider layer's chains of the signers' certificates. */
kvt_ptr<X509_STORE> enhancement_store(SsfCall &call, const char *func, const char *step,
                                      const std::vector<X509 *> &certs)
{
    kvt_ptr<X509_STORE> store(X509_STORE_new());
    if (!store) {
        log_error("%s() %s : X509_STORE_new() failed", func, step);
        return nullptr;
    }
    for (X509 *cert : certs) {
        AddCACertsToStore(call, cert, store.get());
    }
    return store;
}

/* Writes length bytes into the digest BIOs in pieces small enough for an int length. */
bool write_in_pieces(BIO *bio, const unsigned char *data, size_t length)
{
    constexpr size_t kPiece = size_t{1} << 30;
    for (size_t done = 0; done < length;) {
        const size_t n = length - done < kPiece ? length - done : kPiece;
        if (BIO_write(bio, data + done, static_cast<int>(n)) != static_cast<int>(n)) {
            return false;
        }
        done += n;
    }
    return true;
}

/*
 * Adds one SignerInfo per record of signers, each signer's key and certificate loaded into a new
 * element of loaded. 0, or 5 when a record is missing or failed.
 */
SsfResult add_signers(const char *func, PKCS7 *p7, SigRcpSsfInfoList signers, unsigned char inc_certs,
                      int sign_type, bool caching, std::vector<LoadedSigner> *loaded)
{
    bool failed = false;
    for (SigRcpSsfInfoList e = signers; e != nullptr; e = e->next) {
        SigRcpSsfInfo *rec = e->ptrSigRcp;
        if (rec == nullptr) {
            failed = true;
            continue;
        }
        const std::string id = rec->strSigRcpId != nullptr && rec->strSigRcpIdL > 0
                                   ? loggable_text(rec->strSigRcpId, static_cast<size_t>(rec->strSigRcpIdL))
                                   : std::string();
        log_write("%s() : current id = '%s'", func, id.c_str());
        loaded->emplace_back();
        if (add_one_signer(func, p7, rec, inc_certs, sign_type, caching, &loaded->back()) != SSF_API_OK) {
            failed = true;
        }
    }
    for (SigRcpSsfInfoList e = signers; e != nullptr; e = e->next) {
        if (e->ptrSigRcp == nullptr || e->ptrSigRcp->uResult != SSF_RC_SIGNATURE_VALID) {
            failed = true;
        }
    }
    return failed ? SSF_API_SIGNER_ERRORS : SSF_API_OK;
}

/*
 * Digests the content and signs every SignerInfo of p7. The data path only digests the content
 * (no copy of it is made there); an attached signature takes the content over afterwards. 0, 4,
 * or 5 with the records that were valid set to 27.
 */
SsfResult sign_content(const char *func, PKCS7 *p7, const InputContent &content, SigRcpSsfInfoList signers)
{
    PKCS7_set_detached(p7, 1);
    kvt_ptr<BIO> bio(PKCS7_dataInit(p7, nullptr));
    if (!bio || !write_in_pieces(bio.get(), content.data, content.length)) {
        log_error("%s() 10 : PKCS7_dataInit() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    (void)BIO_flush(bio.get());
    if (PKCS7_dataFinal(p7, bio.get()) != 1) {
        log_error("%s() 11 : PKCS7_dataFinal() failed", func);
        log_crypto_errors();
        for (SigRcpSsfInfoList e = signers; e != nullptr; e = e->next) {
            if (e->ptrSigRcp != nullptr && e->ptrSigRcp->uResult == SSF_RC_SIGNATURE_VALID) {
                e->ptrSigRcp->uResult = SSF_RC_SIGNATURE_INVALID;
            }
        }
        return SSF_API_SIGNER_ERRORS;
    }
    return SSF_API_OK;
}

/* Enhances every SignerInfo of p7 to CAdES-X Long Type 1. 0, 4 or 5. */
SsfResult enhance_new_signatures(SsfCall &call, const char *func, PKCS7 *p7,
                                 const std::vector<LoadedSigner> &loaded, SigRcpSsfInfoList signers)
{
    std::vector<X509 *> certs;
    kvt_ptr<STACK_OF(X509)> stack(sk_X509_new_null());
    for (const LoadedSigner &l : loaded) {
        certs.push_back(l.cert);
        if (stack && l.cert != nullptr && X509_up_ref(l.cert) == 1 &&
            sk_X509_push(stack.get(), l.cert) <= 0) {
            X509_free(l.cert);
        }
    }
    /* One reading of Root and one check of each chain serve the whole enhancement. */
    kvt_ptr<X509_STORE> store = enhancement_store(call, func, "12", certs);
    if (!store || !stack) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (EnhanceAllSignatures(call, p7, stack.get(), signers, store.get()) != 0) {
        log_error("%s() 13 : EnhanceSignatures() failed", func);
        return SSF_API_SIGNER_ERRORS;
    }
    return SSF_API_OK;
}

/* The SignedData of ssf_sign_data, encoded into out; loaded receives the signers' keys. */
SsfResult sign_data(SsfCall &call, const char *func, SsfOctetString *out, const SsfOctetString *in,
                    unsigned char inc_certs, unsigned char detached, SigRcpSsfInfoList signers, int sign_type,
                    bool caching, std::vector<LoadedSigner> *loaded)
{
    InputContent content;
    SsfResult rc = input_content(func, in, &content);
    if (rc != SSF_API_OK) {
        return rc;
    }
    kvt_ptr<PKCS7> p7(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1) {
        log_error("%s() 6 : PKCS7_new() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if ((rc = add_signers(func, p7.get(), signers, inc_certs, sign_type, caching, loaded)) != SSF_API_OK ||
        (rc = sign_content(func, p7.get(), content, signers)) != SSF_API_OK) {
        return rc;
    }
    if (sign_type == SSF_SIGN_TYPE_CADES_XLT1 &&
        (rc = enhance_new_signatures(call, func, p7.get(), *loaded, signers)) != SSF_API_OK) {
        return rc;
    }
    if (detached == 0 && !attach_content(p7.get(), &content)) {
        log_error("%s() 14 : i2d_PKCS7() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    content.p7.reset(); /* the parsed input is no longer needed: keep the peak low */
    rc = encode_output(func, p7.get(), out);
    release_content(p7.get(), content);
    return rc;
}

} // namespace

extern "C" PKCS7_SIGNER_INFO *SSF_PKCS7_add_signature(EVP_PKEY *key, X509 *cert, PKCS7 *p7, const EVP_MD *md,
                                                      const char *profile, int sign_type)
{
    static const char *const func = "SSF_PKCS7_add_signature";
    PKCS7_SIGNER_INFO *si = PKCS7_add_signature(p7, cert, key, md);
    if (si == nullptr) {
        log_error("%s() 1 : PKCS7_add_signature() failed", func);
        log_crypto_errors();
        return nullptr;
    }
    if (sign_type == SSF_SIGN_TYPE_CADES_BES || sign_type == SSF_SIGN_TYPE_CADES_XLT1) {
        if (kvt_PKCS7_add1_signing_cert_v2(si, cert, md) != 1) {
            log_error("%s() 3 : PKCS7_add_ESSSigningCertV2_attribute() failed", func);
            log_crypto_errors();
            return nullptr;
        }
    }
    if (ssf_config()->use_profile_timestamp && !add_profile_signing_time(si, profile)) {
        return nullptr;
    }
    return si;
}

SsfResult ssf_sign_data(SsfCall &call, SsfOctetString *out, const SsfOctetString *in, unsigned char inc_certs,
                        unsigned char detached, SigRcpSsfInfoList signers, int sign_type)
{
    static const char *const func = "ssf_sign_data";
    log_debug("%s() begin at %s", func, log_time_text());
    const bool caching = ssf_config()->password_caching;
    std::vector<LoadedSigner> loaded;
    const SsfResult rc =
        sign_data(call, func, out, in, inc_certs, detached, signers, sign_type, caching, &loaded);
    if (rc == SSF_API_OK && caching) {
        size_t i = 0;
        for (SigRcpSsfInfoList e = signers; e != nullptr && i < loaded.size(); e = e->next, i++) {
            if (loaded[i].password != nullptr) {
                AddUser(e->ptrSigRcp, loaded[i].password);
            }
        }
    }
    log_debug("%s() end at %s, retcode = %d", func, log_time_text(), rc);
    return rc;
}

namespace
{

/* The content of a data message in in (the detached or given content). 0 or 12. */
SsfResult given_content(const char *func, const char *step, const SsfOctetString *in, InputContent *content)
{
    const SsfResult rc = input_content(func, in, content);
    if (rc != SSF_API_OK) {
        log_error("%s() %s : decode_data() failed", func, step);
    }
    return rc;
}

/* The SignedData add_sign_data adds to, with a data content (attached or not): 0 or 1. */
SsfResult read_signed_data(const char *func, const SsfOctetString *signed_data, kvt_ptr<PKCS7> *p7)
{
    const unsigned char *p = signed_data->data;
    p7->reset(d2i_PKCS7(nullptr, &p, signed_data->length));
    if (!*p7) {
        log_error("%s() 2 : d2i_PKCS7_bio() failed", func);
        log_crypto_errors();
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    const PKCS7 *m = p7->get();
    if (!PKCS7_type_is_signed(m) || m->d.sign == nullptr || m->d.sign->contents == nullptr ||
        !PKCS7_type_is_data(m->d.sign->contents)) {
        log_error("%s() 3 : PKCS7 has invalid format", func);
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    return SSF_API_OK;
}

/*
 * The content the added signature covers, in *data and *length: the given content of a detached
 * signature (read into given), else the attached content, which a given content must equal. 0, 2
 * or 12.
 */
SsfResult covered_content(const char *func, PKCS7 *p7, const SsfOctetString *in, InputContent *given,
                          const unsigned char **data, size_t *length)
{
    const bool have_input = in != nullptr && in->data != nullptr && in->length > 0;
    if (p7->d.sign->contents->d.data == nullptr) {
        if (!have_input) {
            log_error("%s() 4 : no original data provided", func);
            return SSF_API_INPUT_DATA_LENGTH_ZERO;
        }
        const SsfResult rc = given_content(func, "5", in, given);
        if (rc == SSF_API_OK) {
            *data = given->data;
            *length = given->length;
        }
        return rc;
    }
    const ASN1_OCTET_STRING *attached = p7->d.sign->contents->d.data;
    *data = ASN1_STRING_get0_data(attached);
    *length = static_cast<size_t>(ASN1_STRING_length(attached));
    if (!have_input) {
        return SSF_API_OK;
    }
    const SsfResult rc = given_content(func, "5", in, given);
    if (rc != SSF_API_OK) {
        return rc;
    }
    if (given->length != *length || (*length > 0 && std::memcmp(given->data, *data, *length) != 0)) {
        log_error("%s() 6: attached and provided datasets are different", func);
        return SSF_API_INPUT_DATA_LENGTH_ZERO;
    }
    return SSF_API_OK;
}

/* Digests length bytes of data with md and signs the new SignerInfo of p7. 0, 4, or 5 with uResult 27. */
SsfResult sign_added(const char *func, PKCS7 *p7, const EVP_MD *md, const unsigned char *data, size_t length,
                     SigRcpSsfInfo *signer)
{
    kvt_ptr<BIO> sink(BIO_new(BIO_s_mem()));
    if (!sink) {
        log_error("%s() 12 : BIO_new( BIO_s_mem() ) failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    BIO *md_bio = BIO_new(BIO_f_md());
    if (md_bio == nullptr || BIO_set_md(md_bio, md) != 1) {
        BIO_free(md_bio);
        log_error("%s() 11 : BIO_new( BIO_f_md() ) failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    const kvt_ptr<BIO> chain(BIO_push(md_bio, sink.release()));
    if (!write_in_pieces(chain.get(), data, length)) {
        log_error("%s() 10 : BIO_new_mem_buf() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (PKCS7_dataFinal(p7, chain.get()) != 1) {
        log_error("%s() 13.2 : PKCS7_dataFinal() failed", func);
        log_crypto_errors();
        signer->uResult = SSF_RC_SIGNATURE_INVALID;
        return SSF_API_SIGNER_ERRORS;
    }
    return SSF_API_OK;
}

/* Enhances the added (last) SignerInfo of p7 to CAdES-X Long Type 1. 0, 4, or 5 with uResult set. */
SsfResult enhance_added_signature(SsfCall &call, const char *func, PKCS7 *p7, X509 *cert,
                                  SigRcpSsfInfo *signer)
{
    kvt_ptr<X509_STORE> store = enhancement_store(call, func, "13.1", {cert});
    if (!store) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(p7);
    const int idx = sk_PKCS7_SIGNER_INFO_num(sis) - 1;
    const SsfResult enhanced =
        EnhanceSignature(call, p7, sk_PKCS7_SIGNER_INFO_value(sis, idx), cert, store.get());
    if (enhanced != 0) {
        char subject[1024];
        x509_name_to_string(subject, X509_get_subject_name(cert));
        log_error("%s() 11 : EnhanceSignature( '%s' ) failed, idx = %d", func, loggable_text(subject).c_str(),
                  idx);
        signer->uResult = static_cast<uint32_t>(enhanced);
        return SSF_API_SIGNER_ERRORS;
    }
    return SSF_API_OK;
}

/* The SignedData of add_sign_data, encoded into out; loaded receives the signer's key. */
SsfResult add_signature(SsfCall &call, const char *func, SsfOctetString *out,
                        const SsfOctetString *signed_data, const SsfOctetString *in, unsigned char inc_certs,
                        SigRcpSsfInfo *signer, int sign_type, bool caching, LoadedSigner *loaded)
{
    kvt_ptr<PKCS7> p7;
    SsfResult rc = read_signed_data(func, signed_data, &p7);
    if (rc != SSF_API_OK) {
        return rc;
    }
    InputContent given;
    const unsigned char *data = nullptr;
    size_t length = 0;
    if ((rc = covered_content(func, p7.get(), in, &given, &data, &length)) != SSF_API_OK ||
        (rc = add_one_signer(func, p7.get(), signer, inc_certs, sign_type, caching, loaded)) != SSF_API_OK ||
        (rc = sign_added(func, p7.get(), ssf_md_for_key(loaded->key), data, length, signer)) != SSF_API_OK) {
        return rc;
    }
    if (sign_type == SSF_SIGN_TYPE_CADES_XLT1 &&
        (rc = enhance_added_signature(call, func, p7.get(), loaded->cert, signer)) != SSF_API_OK) {
        return rc;
    }
    rc = encode_output(func, p7.get(), out);
    if (rc == SSF_API_OK) {
        signer->uResult = SSF_RC_SIGNATURE_VALID;
    }
    return rc;
}

} // namespace

SsfResult add_sign_data(SsfCall &call, SsfOctetString *out, const SsfOctetString *signed_data,
                        const SsfOctetString *in, unsigned char inc_certs, SigRcpSsfInfo *signer,
                        int sign_type)
{
    static const char *const func = "add_sign_data";
    const bool caching = ssf_config()->password_caching;
    LoadedSigner loaded;
    const SsfResult rc =
        add_signature(call, func, out, signed_data, in, inc_certs, signer, sign_type, caching, &loaded);
    if (rc == SSF_API_OK && caching && loaded.password != nullptr) {
        AddUser(signer, loaded.password);
    }
    return rc;
}
