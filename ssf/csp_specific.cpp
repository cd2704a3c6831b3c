/*
 * The toolkit's CryptoAPI services over the provider layer: signature checks and enveloping with
 * provider messages, certificate contexts of the crypto library's certificates, and recipients'
 * certificates checked by chains anchored in the "Root" store.
 */
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "csp_specific.h"

#include "wincrypt/capi_ptr.h"
#include "base/kvt_ptr.h"
#include "openssl_for_csp.h"
#include "ssf_crl.h"
#include "ssf_pkcs7.h"
#include "ssf_init.h"
#include "trace_log.h"

namespace
{

using capi::ChainOwner;
using capi::ContextOwner;
using capi::MsgOwner;

/* The DER of a certificate or message from the crypto library's allocator, freed on scope exit. */
struct Der {
    // Set by i2d_* calls, which allocate the buffer themselves when handed a pointer to null;
    // OPENSSL_free accepts null, so a failed encode leaves nothing to free.
    unsigned char *data = nullptr;
    // Byte count from the encoder; zero or negative means the encode failed and data is not to be
    // read.
    int length = 0;
    Der() = default;
    Der(const Der &) = delete;
    Der &operator=(const Der &) = delete;
    ~Der() { OPENSSL_free(data); }
};

// One trust-status flag of a chain, with the text logged for it. The two booleans say whether a
// set flag makes report_trust_status return false whatever check_chain is, or only when
// check_chain is non-zero; with both false the flag is only logged.
struct TrustBit {
    DWORD bit;
    bool clears_valid_always;
    bool clears_valid_with_chain;
    const char *text;
};

/* The chain's error bits in the order they are reported, with their effect on the validity. */
const TrustBit kErrorBits[] = {
    {CERT_TRUST_IS_NOT_TIME_VALID, true, false,
     "This certificate or one of the certificates in the certificate chain is not time-valid."},
    {CERT_TRUST_IS_NOT_TIME_NESTED, false, true, "Certificates in the chain are not properly time-nested."},
    {CERT_TRUST_IS_REVOKED, false, false,
     "Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, false, true,
     "The certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false, false,
     "The certificate or certificate chain is not valid in its proposed usage."},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, false, true,
     "The certificate or certificate chain is based on an untrusted root."},
    {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, false, false,
     "The revocation status of the certificate or one of the certificates in the certificate chain is "
     "unknown."},
    {CERT_TRUST_IS_CYCLIC, false, false,
     "One of the certificates in the chain was issued by a certification authority that the original "
     "certificate had certified."},
    {CERT_TRUST_INVALID_EXTENSION, false, false, "One of the certificates has an invalid extension."},
    {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, false, false,
     "The certificate or one of the certificates in the certificate chain has a policy constraints "
     "extension, "
     "and one of the issued certificates has a disallowed policy mapping extension or does not have a "
     "required "
     "issuance policies extension."},
    /* A certificate issued by an end entity is as untrusted as one under an untrusted root. */
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, false, true,
     "The certificate or one of the certificates in the certificate chain has a basic constraints extension "
     "and "
     "either the certificate cannot be used to issue other certificates or the chain path length has been "
     "exceeded."},
    {CERT_TRUST_INVALID_NAME_CONSTRAINTS, false, false,
     "The certificate or one of the certificates in the certificate chain has an invalid name constraints "
     "extension."},
    {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, false, false,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension "
     "containing unsupported fields. The minimum and maximum fields are not supported. Thus minimum must "
     "always "
     "be zero and maximum must always be absent. Only UPN is supported for an Other Name. The following "
     "alternative name choices are not supported: \nX400 Address\nEDI Party Name\nRegistered Id."},
    {CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, false, false,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension "
     "and "
     "a name constraint is missing for one of the name choices in the end certificate."},
    {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, false, false,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension "
     "and "
     "there is not a permitted name constraint for one of the name choices in the end certificate."},
    {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, false, false,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension "
     "and "
     "one of the name choices in the end certificate is explicitly excluded."},
    {CERT_TRUST_IS_OFFLINE_REVOCATION, false, false,
     "The revocation status of the certificate or one of the certificates in the certificate chain is either "
     "off-line or stale."},
    {CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY, false, false,
     "The end certificate does not have any resultant issuance policies, and one of the issuing CA "
     "certificates "
     "has a policy constraints extension requiring it."},
    {CERT_TRUST_IS_PARTIAL_CHAIN, false, true, "The certificate chain is not complete."},
    {CERT_TRUST_CTL_IS_NOT_TIME_VALID, false, false, "A CTL used to create this chain was not time-valid."},
    {CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID, false, false,
     "A CTL used to create this chain did not have a valid signature."},
    {CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, false, false,
     "A CTL used to create this chain is not valid for this usage."},
};

// Information flags are only logged: both booleans are false in every entry, so none of them
// changes the validity returned.
const TrustBit kInfoBits[] = {
    {CERT_TRUST_HAS_EXACT_MATCH_ISSUER, false, false,
     "An exact match issuer certificate has been found for this certificate."},
    {CERT_TRUST_HAS_KEY_MATCH_ISSUER, false, false,
     "A key match issuer certificate has been found for this certificate."},
    {CERT_TRUST_HAS_NAME_MATCH_ISSUER, false, false,
     "A name match issuer certificate has been found for this certificate."},
    {CERT_TRUST_IS_SELF_SIGNED, false, false, "This certificate is self-signed."},
    {CERT_TRUST_IS_COMPLEX_CHAIN, false, false, "The certificate chain created is a complex chain."},
    {CERT_TRUST_HAS_PREFERRED_ISSUER, false, false, "The certificate or chain has a preferred issuer."},
    {CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY, false, false, "An issuance chain policy exists."},
    {CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS, false, false,
     "A valid name constraints for all name spaces, including UPN."},
};

/* Logs the chain's error and information bits; returns whether they leave the certificate valid. */
bool report_trust_status(const char *func, const CERT_TRUST_STATUS &status, int check_chain)
{
    // Starts valid, so a status whose set error bits all have both booleans false, such as
    // CERT_TRUST_REVOCATION_STATUS_UNKNOWN alone, yields true.
    bool valid = true;
    log_write("%s(): dwErrorStatus = %#x, dwInfoStatus = %#x", func, status.dwErrorStatus,
              status.dwInfoStatus);
    log_write("%s(): Error status for the chain:", func);
    for (const TrustBit &bit : kErrorBits) {
        if ((status.dwErrorStatus & bit.bit) == 0) {
            continue;
        }
        log_write("%s(): \t%s", func, bit.text);
        // Example: CERT_TRUST_IS_UNTRUSTED_ROOT alone gives true when check_chain is 0 and false
        // when it is 1, while CERT_TRUST_IS_NOT_TIME_VALID gives false either way. The loop does
        // not stop at the first bit that clears valid, so every set bit is still logged.
        if (bit.clears_valid_always || (bit.clears_valid_with_chain && check_chain != 0)) {
            valid = false;
        }
    }
    log_write("%s(): Info status for the chain:", func);
    // A line is logged even for an empty info status; the loop below then logs nothing.
    if (status.dwInfoStatus == 0) {
        log_write("%s(): \tNo information status reported.", func);
    }
    for (const TrustBit &bit : kInfoBits) {
        if ((status.dwInfoStatus & bit.bit) != 0) {
            log_write("%s(): \t%s", func, bit.text);
        }
    }
    return valid;
}

/*
 * The provider's contexts of the last signer certificates whose signatures were checked, by DER:
 * the messages of one signer are checked without decoding its certificate into a context again.
 * A context is only read here (its certificate is the key the check takes), and each caller gets a
 * reference of its own. Made once and never destroyed, as contexts must not be released after the
 * crypto library's exit.
 */
class SignerContexts
{
  public:
    /* A new reference to the context of cert (as X509_to_CertificateContext makes it), or NULL. */
    PCCERT_CONTEXT get(X509 *cert)
    {
        // Encoded only to look up a cached context; kvt_mem_ptr frees the buffer on every return,
        // including the cache-hit return inside the lock.
        unsigned char *raw = nullptr;
        // A null cert gives n = -1, which skips the lookup; X509_to_CertificateContext then logs
        // the null and returns null, so nothing is cached.
        const int n = cert != nullptr ? i2d_X509(cert, &raw) : -1;
        const kvt_mem_ptr<unsigned char> der(raw);
        if (n > 0) {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const Entry &e : entries_) {
                // The length is compared first, so memcmp never reads past either encoding; equal
                // DER matches whatever X509 object it came from.
                if (e.context->cbCertEncoded == static_cast<DWORD>(n) &&
                    std::memcmp(e.context->pbCertEncoded, raw, static_cast<size_t>(n)) == 0) {
                    // The cache keeps its own reference and the caller gets a new one to free, so
                    // evicting an entry cannot free a context a caller still holds.
                    return CertDuplicateCertificateContext(e.context);
                }
            }
        }
        // Made outside the lock, so two threads missing on the same certificate may both create
        // and both cache it; the duplicate only takes a slot.
        PCCERT_CONTEXT made = X509_to_CertificateContext(cert);
        if (made != nullptr) {
            const std::lock_guard<std::mutex> lock(mutex_);
            // First in, first out: when eight are held the oldest entry, not the least used, is
            // evicted and its cached reference freed.
            if (entries_.size() >= kMaxEntries) {
                CertFreeCertificateContext(entries_.front().context);
                entries_.erase(entries_.begin());
            }
            // The vector holds a duplicate while made goes to the caller, so the cache and the
            // caller each own one reference.
            entries_.push_back(Entry{CertDuplicateCertificateContext(made)});
        }
        // Null when conversion failed; a non-null result is the caller's to free with
        // CertFreeCertificateContext.
        return made;
    }

  private:
    // Bounds how many contexts stay held once their signers stop being used; each lookup scans all
    // entries in order.
    static constexpr size_t kMaxEntries = 8;
    struct Entry {
        PCCERT_CONTEXT context;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

SignerContexts &signer_contexts()
{
    // Initialisation of a function-local static runs once even under concurrent first calls, so
    // every caller shares this one instance.
    static auto *const contexts = new SignerContexts();
    return *contexts;
}

/* Appends everything BIO in still gives to out; the read buffer is wiped (contents may be secret). */
void read_whole_bio(BIO *in, std::vector<unsigned char> &out)
{
    // 64 KiB on the stack per call; a BIO_read may fill only part of it, and only the n bytes read
    // are appended.
    unsigned char chunk[65536];
    for (;;) {
        const int n = BIO_read(in, chunk, static_cast<int>(sizeof chunk));
        // Zero and negative returns both end the read, so an error part-way through looks like the
        // end of data; out then keeps what came before.
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    // Wiped over its whole size, not just the last read, since earlier reads may have left bytes
    // the last one did not overwrite.
    OPENSSL_cleanse(chunk, sizeof chunk);
}

} // namespace

// The caller owns a returned context and frees it with CertFreeCertificateContext; every failure
// logs and returns null, and Der frees the temporary encoding on every path.
extern "C" PCCERT_CONTEXT X509_to_CertificateContext(X509 *cert)
{
    static const char *const func = "X509_to_CertificateContext";
    if (cert == nullptr) {
        log_error("%s() 1 : cert is NULL", func);
        return nullptr;
    }
    Der der;
    // der.data is null on entry, so i2d_X509 allocates the buffer and leaves the pointer at its
    // start.
    der.length = i2d_X509(cert, &der.data);
    if (der.length <= 0) {
        log_error("%s() 2 : i2d_X509() failed", func);
        log_crypto_errors();
        return nullptr;
    }
    // SSF_ENCODING_TYPE is the encoding type passed to every provider call in this file.
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(SSF_ENCODING_TYPE, der.data, static_cast<DWORD>(der.length));
    if (context == nullptr) {
        log_error("%s() 3 : CertCreateCertificateContext() failed, GetLasterror() = 0x%x", func,
                  GetLastError());
    }
    return context;
}

// The signer id and the message store are ignored: the signer is always the context put in
// pvGetArg, and a null argument makes the lookup fail.
extern "C" PCCERT_CONTEXT WINAPI get_signer_certificate_cb(void *pvGetArg, DWORD /*dwCertEncodingType*/,
                                                           PCERT_INFO /*pSignerId*/,
                                                           HCERTSTORE /*hMsgCertStore*/)
{
    /* The layer releases what the callback returns: hand over a reference of our own. */
    return pvGetArg != nullptr ? CertDuplicateCertificateContext(static_cast<PCCERT_CONTEXT>(pvGetArg))
                               : nullptr;
}

// Returns 1 when signer si's signature verifies against cert and -1 on every failure, bad
// arguments included. Detached messages are checked with CryptVerifyDetachedMessageSignature over
// content; attached ones through the decode handle and a signature control call.
extern "C" int CSP_PKCS7_signatureVerify(BIO *content, PKCS7 *p7, const unsigned char *message,
                                         size_t message_len, PKCS7_SIGNER_INFO *si, X509 *cert)
{
    static const char *const func = "CSP_PKCS7_signatureVerify";
    if (content == nullptr || p7 == nullptr || si == nullptr || cert == nullptr) {
        log_error("%s() 0 : bio or p7 or si or x509 is NULL", func);
        return -1;
    }
    MsgOwner msg;
    // Decided before opening, as the decode handle has to know whether the content travels inside
    // the message.
    const bool detached = ofc_PKCS7_is_detached(p7) != 0;
    msg.msg =
        CryptMsgOpenToDecode(SSF_ENCODING_TYPE, detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr);
    if (msg.msg == nullptr) {
        log_error("%s() 1 : CryptMsgOpenToDecode() failed, GetLastError() = 0x%x", func, GetLastError());
        return -1;
    }
    /* The message as the caller read it is taken as it is; else it is encoded again. */
    Der encoded;
    // Lengths above 0xFFFFFFFF are encoded again too, so the DWORD casts below never truncate; the
    // fallback length comes from an int and fits.
    if (message == nullptr || message_len == 0 || message_len > 0xFFFFFFFFu) {
        encoded.length = i2d_PKCS7(p7, &encoded.data);
        if (encoded.length <= 0) {
            log_error("%s() 2 : i2d_PKCS7() failed", func);
            log_crypto_errors();
            return -1;
        }
        // encoded keeps owning the buffer; message only borrows it until the function returns.
        message = encoded.data;
        message_len = static_cast<size_t>(encoded.length);
    }
    // TRUE marks this as the only and final update, so message must hold the whole DER; detached
    // messages skip it and are checked by a separate call below.
    if (!detached && !CryptMsgUpdate(msg.msg, message, static_cast<DWORD>(message_len), TRUE)) {
        log_error("%s() 3 : CryptMsgUpdate() failed, GetLastError() = 0x%x", func, GetLastError());
        return -1;
    }
    // Taken through the cache, so repeated checks by one signer reuse its context; the owner frees
    // only this call's reference.
    const ContextOwner context(signer_contexts().get(cert));
    if (context.context == nullptr) {
        log_error("%s() 5 : CertCreateCertificateContext() failed, GetLastError() = 0x%x", func,
                  GetLastError());
        return -1;
    }
    const STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7);
    // The stack is searched for si itself, so si must be an element of p7's own signer list; its
    // position becomes the signer index the provider checks.
    const int idx = sk_PKCS7_SIGNER_INFO_find(const_cast<STACK_OF(PKCS7_SIGNER_INFO) *>(infos), si);
    log_debug("%s() : idx = %d", func, idx);
    // Negative when si is not among p7's signers; nothing more is logged in that case.
    if (idx < 0) {
        return -1;
    }
    if (detached) {
        std::vector<unsigned char> data;
        // Rewinds content so a BIO the caller has already read is verified from its start; a
        // failed reset returns -1.
        if (BIO_reset(content) < 0) {
            return -1;
        }
        /* Content in memory is read where it lies; other BIOs are gathered. */
        char *in_memory = nullptr;
        // BIO_get_mem_data returns the byte count and points in_memory at the buffer without
        // copying or consuming it.
        const long in_memory_len =
            BIO_method_type(content) == BIO_TYPE_MEM ? BIO_get_mem_data(content, &in_memory) : -1;
        // Any non-memory BIO, or a memory BIO without a buffer, is read through into data;
        // in_memory is reset so the choices below take data.
        if (in_memory_len < 0 || in_memory == nullptr) {
            in_memory = nullptr;
            read_whole_bio(content, data);
        }
        CRYPT_VERIFY_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgAndCertEncodingType = SSF_ENCODING_TYPE;
        para.pfnGetSignerCertificate = get_signer_certificate_cb;
        // The callback duplicates this context for the layer, so the owner's own reference stays
        // valid and is freed at return.
        para.pvGetArg = const_cast<CERT_CONTEXT *>(context.context);
        // A single content block, either the memory BIO's buffer or the gathered copy; with empty
        // gathered content the pointer may be null and the size zero.
        const BYTE *blocks[1] = {in_memory != nullptr ? reinterpret_cast<const BYTE *>(in_memory)
                                                      : data.data()};
        DWORD sizes[1] = {
            static_cast<DWORD>(in_memory != nullptr ? static_cast<size_t>(in_memory_len) : data.size())};
        // idx picks the signer within message; the final null asks for no signer certificate back.
        if (!CryptVerifyDetachedMessageSignature(&para, static_cast<DWORD>(idx), message,
                                                 static_cast<DWORD>(message_len), 1, blocks, sizes,
                                                 nullptr)) {
            log_error("%s() 6 : CryptVerifyDetachedMessageSignature( #%d ) failed, GetLastError() = 0x%x",
                      func, idx, GetLastError());
            return -1;
        }
        return 1;
    }
    // Attached case: the decode handle updated above already holds the content and the signatures.
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{};
    para.cbSize = sizeof para;
    para.dwSignerIndex = static_cast<DWORD>(idx);
    // CMSG_VERIFY_SIGNER_CERT makes pvSigner a certificate context, whose public key the signature
    // is checked with.
    para.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
    para.pvSigner = const_cast<CERT_CONTEXT *>(context.context);
    if (!CryptMsgControl(msg.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para)) {
        log_error(
            "%s() 7 : CryptMsgControl( CMSG_CTRL_VERIFY_SIGNATURE_EX, #%d ) failed, GetLastError() = 0x%x",
            func, idx, GetLastError());
        return -1;
    }
    return 1;
}

// Returns 1 with out set to a buffer holding the message enveloped for every certificate in certs,
// or 0 with out untouched; the caller frees out->data with OPENSSL_free.
extern "C" int CSP_encrypt_message(STACK_OF(X509) * certs, const unsigned char *data, size_t n,
                                   SsfOctetString *out)
{
    static const char *const func = "CSP_PKCS7_encrypt";
    // Null data is accepted only for zero bytes; n above 0xFFFFFFFF is refused because the
    // provider takes a DWORD length.
    if (certs == nullptr || (data == nullptr && n > 0) || out == nullptr || n > 0xFFFFFFFFu) {
        log_error("%s() 0 : bad args", func);
        return 0;
    }
    // Sized up front so each converted context has an owner, and an early return frees every
    // context made so far.
    std::vector<ContextOwner> owners(static_cast<size_t>(sk_X509_num(certs)));
    std::vector<PCCERT_CONTEXT> contexts;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        // Recipients are converted in stack order; the first one that fails aborts the whole
        // message.
        owners[static_cast<size_t>(i)].context = X509_to_CertificateContext(sk_X509_value(certs, i));
        if (owners[static_cast<size_t>(i)].context == nullptr) {
            log_error("%s() 2 : X509_to_CertificateContext() failed for recipient #%d", func, i);
            return 0;
        }
        // A plain array of the same pointers in the form CryptEncryptMessage takes; it owns
        // nothing.
        contexts.push_back(owners[static_cast<size_t>(i)].context);
    }
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = SSF_ENCODING_TYPE;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(szOID_CP_GOST_28147);
    DWORD size = 0;
    const auto count = static_cast<DWORD>(contexts.size());
    // With a null output buffer this first call only reports the needed size in size.
    if (!CryptEncryptMessage(&para, count, contexts.data(), data, static_cast<DWORD>(n), nullptr, &size)) {
        const DWORD error = GetLastError();
        log_error("%s() 3 : CryptEncryptMessage() failed, GetLastError = 0x%x", func, error);
        // Only the two unknown-algorithm errors lead to the retry; any other error returns 0.
        if (static_cast<HRESULT>(error) != CRYPT_E_UNKNOWN_ALGO &&
            static_cast<HRESULT>(error) != NTE_BAD_ALGID) {
            return 0;
        }
        /* A provider that does not know the cipher's identifier may know it by its parameter set:
           asked once more, and that answer stands. */
        para.ContentEncryptionAlgorithm.pszObjId =
            const_cast<char *>(szOID_Gost28147_89_CryptoPro_A_ParamSet);
        // para keeps this identifier, so the writing call below uses whichever identifier
        // succeeded in sizing.
        if (!CryptEncryptMessage(&para, count, contexts.data(), data, static_cast<DWORD>(n), nullptr,
                                 &size)) {
            log_error("%s() 4 : CryptEncryptMessage() failed, GetLastError = 0x%x", func, GetLastError());
            return 0;
        }
    }
    // out->length is int32_t, so a size above INT32_MAX is refused the same way as a failed
    // allocation.
    unsigned char *blob = size <= static_cast<DWORD>(INT32_MAX) ? ssf_alloc_output(size) : nullptr;
    if (blob == nullptr) {
        log_error("%s() 5 : not enough memory", func);
        return 0;
    }
    // Same parameters as the sizing call; size is updated to the bytes actually written, and
    // out->length takes that value.
    if (!CryptEncryptMessage(&para, count, contexts.data(), data, static_cast<DWORD>(n), blob, &size)) {
        log_error("%s() 6 : CryptEncryptMessage() failed, GetLastError = 0x%x", func, GetLastError());
        OPENSSL_free(blob);
        return 0;
    }
    out->data = blob;
    out->length = static_cast<int32_t>(size);
    return 1;
}

// Envelopes a BIO's whole content for certs and returns it as a decoded PKCS7, or null on any
// failure; the caller frees a result with PKCS7_free.
extern "C" PKCS7 *CSP_PKCS7_encrypt(STACK_OF(X509) * certs, BIO *content)
{
    static const char *const func = "CSP_PKCS7_encrypt";
    if (certs == nullptr || content == nullptr) {
        log_error("%s() 0 : bad args", func);
        return nullptr;
    }
    std::vector<unsigned char> data;
    // The whole content is gathered first, since the provider call takes one buffer; a read error
    // only shortens it.
    read_whole_bio(content, data);
    SsfOctetString blob = {0, nullptr};
    const int encrypted = CSP_encrypt_message(certs, data.data(), data.size(), &blob);
    // The plaintext copy is wiped before the result is checked, so it is wiped on failure as well.
    OPENSSL_cleanse(data.data(), data.size());
    if (encrypted != 1) {
        return nullptr;
    }
    const unsigned char *p = blob.data;
    // d2i_PKCS7 moves p past the parsed bytes, while blob.data still holds the start for freeing.
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, blob.length);
    OPENSSL_free(blob.data);
    if (p7 == nullptr) {
        log_error("%s() 7 : d2i_PKCS7() failed", func);
        log_crypto_errors();
    }
    return p7;
}

// Verifies the chain's first certificate with verify_certificate_store over a store of every
// decodable certificate in chain and returns that result, or -1 if setup fails or the first one
// cannot be decoded. chain is read without a null check. When certs is given, each decoded
// certificate is appended to *certs.
extern "C" int verify_certificate_my(PCCERT_SIMPLE_CHAIN chain, int check_crl, int check_chain,
                                     STACK_OF(X509) * *certs)
{
    static const char *const func = "verify_certificate_my";
    log_debug("%s() start, pChain = %#lx, check_crl = %d, check_chain = %d", func,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(chain)), check_crl, check_chain);
    const kvt_ptr<X509_STORE> store(X509_STORE_new());
    if (!store) {
        log_error("%s() : X509_STORE_new() failed", func);
        return -1;
    }
    // The stack is made before any decoding, so a caller passing a null stack gets one back even
    // when no certificate decodes.
    if (certs != nullptr && *certs == nullptr) {
        *certs = sk_X509_new_null();
        if (*certs == nullptr) {
            log_error("%s() : sk_X509_new_null() failed", func);
            return -1;
        }
    }
    kvt_ptr<X509> first;
    for (DWORD i = 0; i < chain->cElement; ++i) {
        const PCCERT_CONTEXT context = chain->rgpElement[i]->pCertContext;
        const unsigned char *p = context->pbCertEncoded;
        // Parsed from the provider context's DER, so each chain element becomes an X509 of its
        // own.
        kvt_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded)));
        if (!cert) {
            log_error("%s() : d2i_X509() failed", func);
            log_crypto_errors();
            // An undecodable certificate is skipped rather than fatal; if it is the first, first
            // stays empty and the result is -1.
            continue;
        }
        X509_STORE_add_cert(store.get(), cert.get());
        if (certs != nullptr) {
            // The stack takes its own reference; if the push fails that extra reference is dropped
            // again.
            X509_up_ref(cert.get());
            if (sk_X509_push(*certs, cert.get()) == 0) {
                X509_free(cert.get());
            }
        }
        // Only the element at index 0, the certificate the chain was built for, is kept past its
        // iteration; the others live on in the store and the stack.
        if (i == 0) {
            first = std::move(cert);
        }
    }
    int rc = -1;
    if (first) {
        // CRL fetching uses the protocols set in the toolkit configuration.
        rc = verify_certificate_store(store.get(), first.get(), check_crl, check_chain,
                                      ssf_config()->crl_protocols);
    }
    log_debug("%s() end, retcode = %d", func, rc);
    return rc;
}

// Returns 1 when the provider's chain for context at the current time passes report_trust_status
// and verify_certificate_my then returns 1, otherwise 0; certs, if given, collects the chain's
// certificates.
extern "C" int IsCertificateValidCSP(PCCERT_CONTEXT context, int check_chain, int check_crl,
                                     STACK_OF(X509) * *certs)
{
    static const char *const func = "IsCertificateValidCSP";
    ChainOwner chain;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // No engine, extra store or time is given, so the default engine and the current time apply;
    // the chain owner frees the result on every return.
    if (!CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para, 0, nullptr, &chain.chain)) {
        log_error("%s() 1 : call CertGetCertificateChain() failed, GetLastError = 0x%x", func,
                  GetLastError());
        return 0;
    }
    log_debug("%s() : chains: %d", func, static_cast<int>(chain.chain->cChain));
    // Only the first simple chain is examined; any further chains in the context are ignored.
    if (chain.chain->cChain == 0) {
        log_error("%s() : no certificate chains found", func);
        return 0;
    }
    const PCCERT_SIMPLE_CHAIN simple = chain.chain->rgpChain[0];
    if (simple == nullptr) {
        log_error("%s() : pChainContext->rgpChain[ 0 ] is NULL", func);
        return 0;
    }
    log_debug("%s() : chain length: %d", func, static_cast<int>(simple->cElement));
    // Each element and its certificate are checked for null, since verify_certificate_my
    // dereferences them without checks.
    for (DWORD i = 0; i < simple->cElement; ++i) {
        const PCCERT_CHAIN_ELEMENT element = simple->rgpElement[i];
        if (element == nullptr) {
            log_error("%s() : element [ %d ] is NULL", func, static_cast<int>(i));
            return 0;
        }
        if (element->pCertContext == nullptr) {
            log_error("%s() : certificate [ %d ] is NULL", func, static_cast<int>(i));
            return 0;
        }
        log_debug("%s() : element [ %d ], trust status: %#x, revocation info: %#x", func, static_cast<int>(i),
                  element->TrustStatus.dwErrorStatus, 0xFFFFFFFFu);
    }
    bool valid = true;
    // With no error bits, report_trust_status is not called and nothing about the status is
    // logged.
    if (chain.chain->TrustStatus.dwErrorStatus != 0) {
        valid = report_trust_status(func, chain.chain->TrustStatus, check_chain);
    }
    if (valid) {
        // Reached only when the provider's status allows it, and verify_certificate_my then
        // decides: for example, an untrusted root with check_chain 0 passes above and is judged
        // here alone.
        const int result = verify_certificate_my(simple, check_crl, check_chain, certs);
        log_write("%s() : verification result: %d", func, result);
        valid = result == 1;
    } else {
        log_write("%s() : certificate is NOT ok", func);
    }
    log_debug("%s() end, retcode = %d", func, valid ? 1 : 0);
    return valid ? 1 : 0;
}

extern "C" int IsCertificateValidWin(X509 *cert, int check_chain, int check_crl)
{
    static const char *const func = "IsCertificateValidWin";
    // certs is passed as null, so no chain certificates are collected; the context is freed once
    // the check returns.
    const ContextOwner context(X509_to_CertificateContext(cert));
    if (context.context == nullptr) {
        log_error("%s() 1 : X509_to_CertificateContext() failed", func);
        return 0;
    }
    return IsCertificateValidCSP(context.context, check_chain, check_crl, nullptr);
}

// Returns 0 when cert's chain at the given time is trusted; SSF_RC_SIGNER_CERT_EXPIRED when it is
// not time-valid but no distrust bit below is set; SSF_RC_UNKNOWN_SIGNER for chain failures,
// distrust or a failed CRL check; SSF_API_UNKNOWN_SECTK_ERROR when cert cannot be encoded or
// converted.
extern "C" SsfResult GetCertificateTrustedStatusWin(X509 *cert, uint32_t time_low, uint32_t time_high)
{
    static const char *const func = "GetCertificateTrustedStatusWin";
    Der der;
    // A null cert takes the same path and code as a failed encode.
    der.length = cert != nullptr ? i2d_X509(cert, &der.data) : -1;
    if (der.length <= 0) {
        log_error("%s() 1 : i2d_X509() failed", func);
        log_crypto_errors();
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    const ContextOwner context(
        CertCreateCertificateContext(SSF_ENCODING_TYPE, der.data, static_cast<DWORD>(der.length)));
    if (context.context == nullptr) {
        log_error("%s() 2 : CertCreateCertificateContext() failed, GetLastError = 0x%x", func,
                  GetLastError());
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    FILETIME at{};
    FILETIME *when = nullptr;
    // Both halves all ones means no time was given, and the chain is then built for the current
    // time.
    if (time_low != 0xFFFFFFFFu || time_high != 0xFFFFFFFFu) {
        // The halves form seconds since 1970; FILETIME counts 100 ns ticks from 1601, which is
        // 11644473600 seconds earlier. Example: seconds 0 gives ticks 116444736000000000, split
        // into high 0x019DB1DE and low 0xD53E8000.
        const uint64_t seconds = (static_cast<uint64_t>(time_high) << 32) | time_low;
        const uint64_t ticks = (seconds + 11644473600ull) * 10000000ull;
        at.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
        at.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        when = &at;
    }
    ChainOwner chain;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    if (!CertGetCertificateChain(nullptr, context.context, when, nullptr, &para, 0, nullptr, &chain.chain)) {
        log_error("%s() 3 : call CertGetCertificateChain() failed, GetLastError = %#x", func, GetLastError());
        // From here on every failure reports the signer as unknown rather than as an internal
        // error.
        return SSF_RC_UNKNOWN_SIGNER;
    }
    if (chain.chain->cChain == 0) {
        log_error("%s() 4 : no certificate chains found", func);
        return SSF_RC_UNKNOWN_SIGNER;
    }
    const PCCERT_SIMPLE_CHAIN simple = chain.chain->rgpChain[0];
    if (simple == nullptr) {
        log_error("%s() 5 : pChainContext->rgpChain[ 0 ] is NULL", func);
        return SSF_RC_UNKNOWN_SIGNER;
    }
    for (DWORD i = 0; i < simple->cElement; ++i) {
        const PCCERT_CHAIN_ELEMENT element = simple->rgpElement[i];
        if (element == nullptr) {
            log_error("%s() 6 : element [ %d ] is NULL", func, static_cast<int>(i));
            return SSF_RC_UNKNOWN_SIGNER;
        }
        if (element->pCertContext == nullptr) {
            log_error("%s() 7 : certificate [ %d ] is NULL", func, static_cast<int>(i));
            return SSF_RC_UNKNOWN_SIGNER;
        }
        log_debug("%s() : element [ %d ], trust status: %#x, revocation info: %#x", func, static_cast<int>(i),
                  element->TrustStatus.dwErrorStatus, 0xFFFFFFFFu);
    }
    // 0 is the trusted result; it stands when no error bits are set or only bits outside the two
    // tests below.
    SsfResult rc = 0;
    const DWORD status = chain.chain->TrustStatus.dwErrorStatus;
    if (status != 0) {
        // Called only for its log lines; its returned flag is not used here.
        report_trust_status(func, chain.chain->TrustStatus, 1);
        if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
            rc = SSF_RC_SIGNER_CERT_EXPIRED;
        }
        /* A later bit overrides an earlier one; none of these leaves the certificate trusted. */
        const DWORD untrusted = CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                                CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_UNTRUSTED_ROOT |
                                CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_PARTIAL_CHAIN;
        // Example: not time-valid together with revoked gives SSF_RC_UNKNOWN_SIGNER, not expired,
        // because this test runs second.
        if ((status & untrusted) != 0) {
            rc = SSF_RC_UNKNOWN_SIGNER;
        }
    }
    // The extra check runs only on an otherwise trusted chain and when the configuration asks for
    // CRL checks; it then checks both the CRL and the chain.
    if (rc == 0 && ssf_config()->check_crl) {
        if (verify_certificate_my(simple, 1, 1, nullptr) != 1) {
            log_write("%s(): verify_certificate_my() failed", func);
            rc = SSF_RC_UNKNOWN_SIGNER;
        }
    }
    log_write("%s(): certificate is %s", func, rc == 0 ? "TRUSTED" : "UNTRUSTED");
    log_debug("%s() end, retcode = %d", func, rc);
    return rc;
}
