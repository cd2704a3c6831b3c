/*
 * Enveloping and developing, the PKCS#7 data wrapping and the lookup of recipients' certificates.
 */
#include "ssf_envelope.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "csp_specific.h"
#include "csp_store.h"
#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"
#include "ssf_init.h"
#include "ssf_keys.h"
#include "ssf_pkcs7.h"
#include "ssf_password_cache.h"
#include "ssf_profile.h"
#include "ssf_utils.h"
#include "ssf_pab.h"
#include "trace_log.h"

namespace
{

/*
 * The DER EnvelopedData of the content for the recipients into *out, as the library's
 * PKCS7_encrypt makes it in binary mode (its data path makes the content key, the IV and each
 * recipient's key transport), with the content encrypted once, straight into the message. 1, or 0
 * with the library's error queue.
 */
int encrypt_content(STACK_OF(X509) * certs, const unsigned char *data, size_t n, const EVP_CIPHER *cipher,
                    SsfOctetString *out)
{
    // The message is built up step by step here, and every failure below returns 0 with p7 still
    // held by kvt_ptr.
    kvt_ptr<PKCS7> p7(PKCS7_new());
    // The enveloped type has to be set first, because PKCS7_set_cipher and PKCS7_add_recipient
    // both work on the enveloped content that PKCS7_set_type creates.
    bool ok =
        p7 && PKCS7_set_type(p7.get(), NID_pkcs7_enveloped) == 1 && PKCS7_set_cipher(p7.get(), cipher) == 1;
    // Each certificate in certs becomes one RecipientInfo, in stack order. The first failure ends
    // the loop with ok false. An empty stack adds none.
    for (int i = 0; ok && i < sk_X509_num(certs); ++i) {
        ok = PKCS7_add_recipient(p7.get(), sk_X509_value(certs, i)) != nullptr;
    }
    // With a null BIO, PKCS7_dataInit makes the random content key and IV, stores the IV in the
    // algorithm parameters and encrypts the key for each recipient. Its cipher BIO holds the
    // initialised context, which is driven directly below instead of writing through the chain.
    const kvt_ptr<BIO> path(ok ? PKCS7_dataInit(p7.get(), nullptr) : nullptr);
    EVP_CIPHER_CTX *ctx = nullptr;
    // When ok was already false, path is null, so this single test also covers every earlier
    // failure.
    if (!path || BIO_get_cipher_ctx(path.get(), &ctx) != 1 || ctx == nullptr) {
        return 0;
    }
    /* The message around an empty content, then the same with room for the cipher text. */
    PKCS7_ENC_CONTENT *ec = p7->d.enveloped->enc_data;
    // i2d_PKCS7 writes the encryptedContent field only when enc_data exists. An empty octet string
    // is attached so that the frame encodes a zero-length content that can then be widened.
    if (ec->enc_data == nullptr) {
        ec->enc_data = ASN1_OCTET_STRING_new();
        if (ec->enc_data == nullptr) {
            return 0;
        }
    }
    unsigned char *raw = nullptr;
    // raw starts null, so i2d_PKCS7 allocates the encoding itself; frame takes ownership of it.
    const int frame_len = i2d_PKCS7(p7.get(), &raw);
    const kvt_mem_ptr<unsigned char> frame(raw);
    /* Cipher text as long as the plain text (a stream mode such as CFB); block modes are refused. */
    if (frame_len <= 0 || EVP_CIPHER_CTX_get_block_size(ctx) != 1) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_CIPHER_NOT_INITIALIZED);
        return 0;
    }
    size_t total = 0;
    size_t content_at = 0;
    kvt_mem_ptr<unsigned char> message(
        ssf_enveloped_with_room(frame.get(), static_cast<size_t>(frame_len), n, &total, &content_at));
    if (!message) {
        return 0;
    }
    unsigned char *const cipher_text = message.get() + content_at;
    size_t done = 0;
    // The input goes in pieces of at most 1 << 20 = 1048576 bytes, since EVP_CipherUpdate takes an
    // int length. For example, n = 2621440 gives steps of 1048576, 1048576 and 524288. done counts
    // the output separately from pos.
    for (size_t pos = 0; ok && pos < n;) {
        const int step = static_cast<int>(std::min<size_t>(n - pos, size_t{1} << 20));
        int written = 0;
        ok = EVP_CipherUpdate(ctx, cipher_text + done, &written, data + pos, step) == 1;
        done += static_cast<size_t>(written);
        pos += static_cast<size_t>(step);
    }
    unsigned char last[EVP_MAX_BLOCK_LENGTH];
    int final_len = 0;
    // For a stream cipher the final step must give no bytes, and done must equal n. Otherwise the
    // cipher text would not fill the reserved room exactly. last only receives that empty output.
    ok = ok && EVP_CipherFinal_ex(ctx, last, &final_len) == 1 && final_len == 0 && done == n;
    if (!ok) {
        return 0;
    }
    // The message passes to out, and its length is narrowed to the int32_t field.
    out->data = message.release();
    out->length = static_cast<int32_t>(total);
    return 1;
}

/* 1 when the profile (after its time prefix, with use_profile_timestamp) names a key file or token. */
bool is_software_profile(const SigRcpSsfInfo *rec, bool use_profile_timestamp)
{
    // A missing or empty profile is never a software profile.
    if (rec->strSigRcpProfile == nullptr || rec->strSigRcpProfileL <= 0) {
        return false;
    }
    std::string profile(rec->strSigRcpProfile, static_cast<size_t>(rec->strSigRcpProfileL));
    // With timestamps on, the first 14 characters are a time prefix and only what follows is
    // tested. A profile of 14 characters or fewer has nothing after the prefix.
    if (use_profile_timestamp) {
        if (profile.size() <= 14) {
            return false;
        }
        profile.erase(0, 14);
    }
    const auto starts = [&profile](const char *prefix) {
        const size_t n = std::strlen(prefix);
        // The profile must be strictly longer than the prefix, so a bare "token=" with nothing
        // after it does not count.
        return profile.size() > n && profile.compare(0, n, prefix) == 0;
    };
    // Any other profile goes to develope_data_csp in develope_data.
    return starts("pkcs12=") || starts("certfile=") || starts("token=");
}

} // namespace

extern "C" SsfResult envelope_data(SsfOctetString *out, const SsfOctetString *in, const SsfOctetString *pab,
                                   const SsfOctetString * /*pab_password*/, SigRcpSsfInfoList recipients)
{
    static const char *const func = "envelope_data";
    /*
     * A data message is encrypted where it lies in the caller's input; other forms are decoded and
     * unwrapped into a copy of the toolkit's, wiped afterwards.
     */
    SsfOctetString content = {0, nullptr};
    struct Wipe {
        SsfOctetString *s;
        ~Wipe()
        {
            if (s->data != nullptr) {
                OPENSSL_clear_free(s->data, static_cast<size_t>(s->length));
            }
        }
    } wipe{&content};
    const unsigned char *octets = nullptr;
    size_t octets_len = 0;
    // When ssf_data_in_place gives 1, octets points into in itself and nothing is copied.
    // Otherwise in is first parsed as PKCS#7 so that undecodable input is refused, and then
    // decode_data unwraps it into content, which Wipe clears on every return.
    if (ssf_data_in_place(in, &octets, &octets_len) != 1) {
        PKCS7 *read = nullptr;
        if (ssf_read_pkcs7(func, in, &read, nullptr) != 0) {
            return SSF_API_DECODE_FAILED;
        }
        // The parsed structure only serves as that check and is freed at once.
        PKCS7_free(read);
        if (decode_data(&content, in) != 0) {
            log_error("%s() 3: decoding failed", func);
            return SSF_API_DECODE_FAILED;
        }
        octets = content.data;
        octets_len = static_cast<size_t>(content.length);
    }
    const kvt_ptr<BIO> content_bio(BIO_new_mem_buf(octets, static_cast<int>(octets_len)));
    if (!content_bio) {
        log_error("%s() 4: BIO_new_mem_buf() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }

    // The PAB name arrives as a length-counted string and is turned into NUL-terminated text for
    // load_certs_from_pab.
    const kvt_secret pab_text = kvt_secret::take_text(
        get_sz_string_from_sap_string(reinterpret_cast<const char *>(pab->data), pab->length));
    if (!pab_text.present()) {
        log_error("%s() 5 : get_sz_string_from_sap_string() failed", func);
        return SSF_API_PAB_NOT_FOUND;
    }
    // All the PAB's certificates are loaded once, and each recipient is looked up among them.
    const kvt_ptr<STACK_OF(X509)> pab_certs(load_certs_from_pab(pab_text.c_str()));
    if (!pab_certs) {
        log_error("%s() 6 : load_certs_from_pab( '%s' ) failed", func,
                  loggable_text(pab_text.c_str()).c_str());
        return SSF_API_PAB_NOT_FOUND;
    }
    log_write("%s() 6.1 : found %d certificates in PAB '%s'", func, sk_X509_num(pab_certs.get()),
              loggable_text(pab_text.c_str()).c_str());

    const kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    if (!certs) {
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    SsfResult rc = 0;
    // Every recipient is looked up even after a failure, so each gets its own uResult. Any failed
    // lookup sets rc, and the call stops after the loop.
    for (SigRcpSsfInfoList item = recipients; item != nullptr; item = item->next) {
        SigRcpSsfInfo *recip = item->ptrSigRcp;
        if (recip == nullptr) {
            continue;
        }
        X509 *cert = nullptr;
        // uResult keeps get_cert_from_pab's code; 0 means cert was filled.
        recip->uResult = static_cast<uint32_t>(get_cert_from_pab(recip, pab_certs.get(), &cert));
        if (recip->uResult != 0) {
            const kvt_secret id =
                kvt_secret::take_text(get_sz_string_from_sap_string(recip->strSigRcpId, recip->strSigRcpIdL));
            log_error("%s() 7 : no certificate found for: '%s'", func,
                      loggable_text(id.present() ? id.c_str() : "").c_str());
            rc = SSF_API_RECIPIENT_ERRORS;
            continue;
        }
        // A certificate the stack did not take is not owned by it, so it is freed here.
        if (sk_X509_push(certs.get(), cert) == 0) {
            X509_free(cert);
            return SSF_API_INSUFFICIENT_MEMORY;
        }
    }
    if (rc != 0) {
        return rc;
    }
    // A list that is empty or has only null entries reaches this point with no certificates.
    if (sk_X509_num(certs.get()) == 0) {
        log_error("%s() 7.1 : no recipients", func);
        return SSF_API_RECIPIENT_ERRORS;
    }

    /* Both roads write the ciphertext once, straight into the message they return. */
    if (ssf_config()->use_csp_crypto) {
        if (CSP_encrypt_message(certs.get(), octets, octets_len, out) != 1) {
            log_error("%s() 8 : PKCS7_encrypt() failed", func);
            log_crypto_errors();
            return SSF_API_UNKNOWN_SECTK_ERROR;
        }
        return 0;
    }
    // EVP_get_cipherbyname gives null when the library has no cipher registered under that name.
    const EVP_CIPHER *cipher = EVP_get_cipherbyname(SN_id_Gost28147_89);
    if (cipher == nullptr || encrypt_content(certs.get(), octets, octets_len, cipher, out) != 1) {
        log_error("%s() 8 : PKCS7_encrypt() failed", func);
        log_crypto_errors();
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    return 0;
}

// Finds the RecipientInfo for rcert, opens its content key with pkey and returns a decrypting
// cipher BIO on top of the cipher text. The cipher text is in_bio when given, else a memory BIO
// over the message's own encrypted content.
extern "C" BIO *ssf_PKCS7_dataDecode(PKCS7 *p7, EVP_PKEY *pkey, BIO *in_bio, X509 *rcert)
{
    static const char *const func = "ssf_PKCS7_dataDecode";
    if (p7 == nullptr || pkey == nullptr || rcert == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return nullptr;
    }
    STACK_OF(PKCS7_RECIP_INFO) *ris = nullptr;
    PKCS7_ENC_CONTENT *ec = nullptr;
    if (p7->d.ptr == nullptr) {
        /* A ContentInfo of this type without its content. */
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return nullptr;
    }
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
    // The cipher text must come from somewhere: the message's encrypted content or the caller's
    // in_bio.
    if (ec == nullptr || ec->algorithm == nullptr || (ec->enc_data == nullptr && in_bio == nullptr)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return nullptr;
    }
    PKCS7_RECIP_INFO *ri = nullptr;
    // Recipients are matched by issuer name and serial number only, and the first match wins.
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
    // The content cipher is found from the OID of the content-encryption algorithm.
    const EVP_CIPHER *cipher = EVP_get_cipherbyobj(ec->algorithm->algorithm);
    if (cipher == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CIPHER_TYPE);
        return nullptr;
    }
    // The buffer has the key's size plus 10 bytes. ssf_decrypt_session_key returns the content
    // key's length, or 0 or less when the key does not open.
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
    // The cipher is set up in stages. First the cipher alone, with no key and decrypt mode, so
    // EVP_CIPHER_asn1_to_param can read the IV and parameters from the AlgorithmIdentifier. Then
    // the key length is adjusted, and finally the key is set with the cipher left as it is.
    bool ok = cipher_bio && BIO_get_cipher_ctx(cipher_bio.get(), &ctx) > 0 &&
              EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 0) == 1 &&
              EVP_CIPHER_asn1_to_param(ctx, ec->algorithm->parameter) > 0;
    // The key length is changed only when the opened key differs from the cipher's default, which
    // succeeds only for ciphers with a variable key length.
    if (ok && key_len != EVP_CIPHER_CTX_get_key_length(ctx)) {
        ok = EVP_CIPHER_CTX_set_key_length(ctx, key_len) == 1;
    }
    ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, 0) == 1;
    // The key is cleansed whether or not set-up succeeded.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_DECRYPT_ERROR);
        return nullptr;
    }
    // A caller's in_bio is pushed below the cipher BIO and becomes part of the returned chain.
    BIO *data_bio = in_bio;
    if (data_bio == nullptr) {
        data_bio = BIO_new_mem_buf(ec->enc_data->data, ec->enc_data->length);
        if (data_bio == nullptr) {
            return nullptr;
        }
    }
    // BIO_push returns the cipher BIO, the top of the chain that reads plain text.
    return BIO_push(cipher_bio.release(), data_bio);
}

extern "C" int ssf_PKCS7_decrypt(PKCS7 *p7, EVP_PKEY *pkey, X509 *cert, BIO *out, int flags)
{
    if (p7 == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return 0;
    }
    // Only enveloped data is accepted here, although ssf_PKCS7_dataDecode also takes
    // signedAndEnveloped.
    if (!PKCS7_type_is_enveloped(p7)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    const kvt_ptr<BIO> path(ssf_PKCS7_dataDecode(p7, pkey, nullptr, cert));
    if (!path) {
        return 0;
    }
    // With PKCS7_TEXT, SMIME_text drops the MIME text headers of the plain text on the way to out.
    if ((flags & PKCS7_TEXT) != 0) {
        return SMIME_text(path.get(), out) == 1 ? 1 : 0;
    }
    unsigned char piece[4096];
    // Reading stops at the first BIO_read of 0 or less. A short write fails the call, and piece is
    // cleansed on both paths because it held plain text.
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

namespace
{

/* The record of a content that does not open with the recipient's key: 27, and 9 for the call. */
SsfResult decryption_failed(const char *func, SigRcpSsfInfo *recipient)
{
    // The newest error on the queue gives the logged reason. uResult marks this recipient, and the
    // return value marks the call.
    const unsigned long error = ERR_peek_last_error();
    log_error("%s() 8 : my_PKCS7_decrypt() failed: %s", func,
              error != 0 ? ERR_reason_error_string(error) : "decryption failed");
    log_crypto_errors();
    recipient->uResult = SSF_RC_SIGNATURE_INVALID;
    return SSF_API_RECIPIENT_ERRORS;
}

} // namespace

extern "C" SsfResult develope_data(SsfOctetString *out, const SsfOctetString *in, SigRcpSsfInfo *recipient)
{
    static const char *const func = "develope_data";
    PKCS7 *read = nullptr;
    size_t used = 0;
    const unsigned char *cipher_text = nullptr;
    size_t cipher_len = 0;
    // When the encrypted content is kept apart from the parsed message, cipher_text and cipher_len
    // point into in. When cipher_text comes back null, the cipher text is read from p7 further
    // down.
    if (ssf_read_pkcs7_content_apart(func, in, NID_pkcs7_enveloped, &read, &used, &cipher_text,
                                     &cipher_len) != 0) {
        return SSF_API_DECODE_FAILED;
    }
    const kvt_ptr<PKCS7> p7(read);
    if (!PKCS7_type_is_enveloped(p7.get())) {
        log_error("%s() 3 : PKCS7 has wrong format", func);
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    }
    if (ssf_check_pkcs7_content(func, p7.get()) != 0) {
        return SSF_API_DECODE_FAILED;
    }
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    // Profiles that name no key file, certificate file or token are developed by the CSP.
    if (!is_software_profile(recipient, config.use_profile_timestamp)) {
        // With timestamps on, a profile of 14 characters or fewer cannot hold the prefix. This is
        // reported in uResult and as a signer error.
        if (config.use_profile_timestamp && recipient->strSigRcpProfileL <= 14) {
            log_error("%s() 4 : profile is too short (use_profile_timestamp is 'on')", func);
            recipient->uResult = SSF_RC_PROFILE_NOT_FOUND;
            return SSF_API_SIGNER_ERRORS;
        }
        /* The profile without its time prefix for the call, restored afterwards. */
        char *const profile = recipient->strSigRcpProfile;
        const int32_t profile_len = recipient->strSigRcpProfileL;
        if (config.use_profile_timestamp) {
            // The caller's own pointer and length are shifted rather than copied, so both are
            // restored before returning develope_data_csp's result.
            recipient->strSigRcpProfile += 14;
            recipient->strSigRcpProfileL -= 14;
        }
        const SsfResult rc = develope_data_csp(out, in, recipient);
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
    // With password caching, the password that opened the key comes back in password. It is taken
    // over at once, so it is held on failure too.
    const int loaded = ssf_load_cert_and_key(recipient, &cert, &key, 0,
                                             config.password_caching ? &password : nullptr, nullptr);
    const kvt_secret password_owner = kvt_secret::take_text(password);
    if (loaded != 0) {
        log_error("%s() 6 : ssf_load_cert_and_key() failed", func);
        return loaded;
    }
    const kvt_ptr<X509> cert_owner(cert);
    struct KeyOwner {
        EVP_PKEY *key;
        ~KeyOwner() { ssf_pkey_free(key); }
    } key_owner{key};

    /*
     * The data path sets up the cipher (content key and parameters); the content is then decrypted
     * by its context straight from where the cipher text lies into the output, behind room for the
     * ContentInfo header, rather than through the cipher filter's small buffer and a second copy.
     */
    kvt_ptr<BIO> cipher_bio(
        cipher_text != nullptr ? BIO_new_mem_buf(cipher_text, static_cast<int>(cipher_len)) : nullptr);
    // A memory BIO over the separate cipher text is passed as in_bio. Without one,
    // ssf_PKCS7_dataDecode reads the message's enc_data.
    if (cipher_text != nullptr && !cipher_bio) {
        log_error("%s() 7 : BIO_new( BIO_s_mem() ) failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    const kvt_ptr<BIO> path(ssf_PKCS7_dataDecode(p7.get(), key, cipher_bio.get(), cert));
    if (path) {
        /* The data path now owns the cipher text's BIO. */
        (void)cipher_bio.release();
    }
    EVP_CIPHER_CTX *ctx = nullptr;
    // Only the keyed context at the top of the chain is used. The chain's BIOs are never read.
    if (!path || BIO_get_cipher_ctx(path.get(), &ctx) != 1 || ctx == nullptr) {
        return decryption_failed(func, recipient);
    }
    if (cipher_text == nullptr) {
        // The cipher text lies inside the parsed message.
        const ASN1_OCTET_STRING *enc = p7->d.enveloped->enc_data->enc_data;
        cipher_text = ASN1_STRING_get0_data(enc);
        cipher_len = static_cast<size_t>(ASN1_STRING_length(enc));
    }
    /*
     * Decryption never gives more than the cipher text; the block's worth more is the room the
     * cipher's update and final steps may ask for.
     */
    const size_t room = ssf_data_header_size(cipher_len);
    // For example, cipher_len = 100 gives capacity 100 + EVP_MAX_BLOCK_LENGTH (32) = 132, placed
    // after room bytes of header.
    const size_t capacity = cipher_len + EVP_MAX_BLOCK_LENGTH;
    unsigned char *buffer =
        room + capacity <= static_cast<size_t>(INT32_MAX) ? ssf_alloc_output(room + capacity) : nullptr;
    if (buffer == nullptr) {
        log_error("%s() 9 : realloc( %d ) failed", func,
                  static_cast<int>(std::min<size_t>(room + capacity, INT32_MAX)));
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    size_t done = 0;
    bool ok = true;
    // The same 1048576-byte pieces as in encrypt_content, written after the header room.
    for (size_t pos = 0; ok && pos < cipher_len;) {
        const int step = static_cast<int>(std::min<size_t>(cipher_len - pos, size_t{1} << 20));
        int written = 0;
        ok = EVP_CipherUpdate(ctx, buffer + room + done, &written, cipher_text + pos, step) == 1;
        done += static_cast<size_t>(written);
        pos += static_cast<size_t>(step);
    }
    int last = 0;
    ok = ok && EVP_CipherFinal_ex(ctx, buffer + room + done, &last) == 1;
    done += static_cast<size_t>(last);
    // More output than cipher text is refused as a failed decryption, and the partial plain text
    // is wiped before the buffer is freed.
    if (!ok || done > cipher_len) {
        OPENSSL_clear_free(buffer, room + capacity);
        return decryption_failed(func, recipient);
    }
    // ssf_encode_data_in_place gets the buffer with the room in front of the done plain-text
    // bytes, and fills out from them.
    ssf_encode_data_in_place(buffer, room, done, out);
    recipient->uResult = 0;
    // The password is handed to AddUser only after the content has opened with it.
    if (password_owner.present()) {
        AddUser(recipient, password_owner.c_str());
    }
    return 0;
}
