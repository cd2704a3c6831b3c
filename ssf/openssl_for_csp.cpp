/*
 * The CryptoAPI side's small services: the provider error codes as SSF codes, the object coders
 * behind the PKCS#7 data wrapping, and message type checks.
 */
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/pkcs7.h>

#include "winbase/winerror.h"

#include "openssl_for_csp.h"
#include "wincrypt/capi_ptr.h"
#include "trace_log.h"

// Maps a provider error code to an SSF code; variant 1 picks the digest-side reading of the
// ambiguous codes (SSF_API_UNKNOWN_MD_ALGORITHM, SSF_RC_INVALID_PASSWORD), and any other variant
// the cipher or profile reading. For example, NTE_BAD_KEYSET gives SSF_RC_INVALID_PASSWORD with
// variant 1 and SSF_RC_PROFILE_NOT_USABLE with variant 2.
extern "C" uint32_t translate_error(DWORD code, int variant)
{
    static const char *const func = "translate_error";
    // The HRESULT values among the codes compare as HRESULTs; the system error codes fit either type.
    switch (static_cast<HRESULT>(code)) {
    case ERROR_FILE_NOT_FOUND:
        return SSF_API_SIGNER_ERRORS;
    case ERROR_INVALID_PASSWORD:
    case SCARD_W_WRONG_CHV:
        return SSF_RC_INVALID_PASSWORD;
    case ERROR_CANCELLED:
    case SCARD_W_CANCELLED_BY_USER:
        return SSF_RC_CANCELLED_BY_USER;
    case E_OUTOFMEMORY:
    case CRYPT_E_ASN1_MEMORY:
        return SSF_API_INSUFFICIENT_MEMORY;
    case NTE_BAD_DATA:
        return SSF_API_UNKNOWN_SYMMETRIC_ALGORITHM;
    case NTE_BAD_ALGID:
    case CRYPT_E_UNKNOWN_ALGO:
        return variant == 1 ? uint32_t{SSF_API_UNKNOWN_MD_ALGORITHM}
                            : uint32_t{SSF_API_UNKNOWN_SYMMETRIC_ALGORITHM};
    case NTE_BAD_KEY_STATE:
    case NTE_BAD_KEYSET:
        return variant == 1 ? uint32_t{SSF_RC_INVALID_PASSWORD} : uint32_t{SSF_RC_PROFILE_NOT_USABLE};
    case NTE_BAD_KEYSET_PARAM:
    case CRYPT_E_NO_KEY_PROPERTY:
    case NTE_BAD_PUBLIC_KEY: /* the container's key is not the certificate's */
        return SSF_RC_PROFILE_NOT_USABLE;
    case NTE_SILENT_CONTEXT: /* the key needs a PIN that nobody may be asked for */
        return SSF_RC_INVALID_PASSWORD;
    case CRYPT_E_INVALID_MSG_TYPE:
        return SSF_API_UNKNOWN_WRAPPER_FORMAT;
    case CRYPT_E_NOT_FOUND:
        return SSF_RC_CERTIFICATE_NOT_FOUND;
    case CRYPT_E_INVALID_X500_STRING:
        return SSF_RC_UNKNOWN_SIGNER;
    case CRYPT_E_ASN1_EOD:
    case CRYPT_E_ASN1_CORRUPT:
    case CRYPT_E_ASN1_BADTAG:
        return SSF_API_DECODE_FAILED;
    // Unlisted codes are logged with log_write and become SSF_API_UNKNOWN_SECTK_ERROR, which
    // callers such as encode_object can replace with a more specific code.
    default:
        log_write(
            "%s() : failed to translate WINAPI error code %#x into SAP error code, it will be translated "
            "into SSF_API_UNKNOWN_SECTK_ERROR",
            func, code);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
}

// Encodes in two passes: the first call with a null buffer only reports the needed size in size,
// and the second fills a buffer of that size. out is written only on success, so on any failure
// the caller's out is left as it was.
extern "C" SsfResult encode_object(LPCSTR type, const void *structure, SsfOctetString *out)
{
    static const char *const func = "encode_object";
    // Reads each provider error with variant 1 and turns the catch-all SSF_API_UNKNOWN_SECTK_ERROR
    // into SSF_API_ENCODE_FAILED, so an unmapped encoding error still reports as an encoding
    // failure.
    const auto failed = [](DWORD error) {
        const uint32_t rc = translate_error(error, 1);
        return static_cast<int32_t>(rc == SSF_API_UNKNOWN_SECTK_ERROR ? uint32_t{SSF_API_ENCODE_FAILED} : rc);
    };
    DWORD size = 0;
    if (!CryptEncodeObjectEx(SSF_ENCODING_TYPE, type, structure, 0, nullptr, nullptr, &size)) {
        const DWORD error = GetLastError();
        log_error("%s() 1 : CryptEncodeObjectEx( type = 0x%p ) failed, GetLastError() = %#x", func,
                  static_cast<const void *>(type), error);
        return failed(error);
    }
    // At least one byte is allocated, so a zero size never reaches OPENSSL_malloc and out->data is
    // not NULL on success.
    auto *buffer = static_cast<unsigned char *>(OPENSSL_malloc(size > 0 ? size : 1));
    if (buffer == nullptr) {
        log_error("%s() 2 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(size));
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (!CryptEncodeObjectEx(SSF_ENCODING_TYPE, type, structure, 0, nullptr, buffer, &size)) {
        const DWORD error = GetLastError();
        log_error("%s() 3 : CryptEncodeObjectEx() failed, GetLastError() = %#x", func, error);
        OPENSSL_free(buffer);
        return failed(error);
    }
    out->data = buffer;
    // The second call may lower size to the bytes actually written, so the length is taken from it
    // and not from the first pass.
    out->length = static_cast<int32_t>(size);
    return 0;
}

namespace
{

/* A copy of the bytes into out from the crypto library's allocator (1 byte for none). */
SsfResult copy_out(const char *func, const char *step, const BYTE *data, DWORD size, SsfOctetString *out)
{
    auto *buffer = static_cast<unsigned char *>(OPENSSL_malloc(size > 0 ? size : 1));
    if (buffer == nullptr) {
        log_error("%s() %s : OPENSSL_malloc( %d ) failed", func, step, static_cast<int>(size));
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // With size 0 the source may be NULL, so memcpy is skipped and the one allocated byte stays
    // unwritten.
    if (size > 0) {
        std::memcpy(buffer, data, size);
    }
    out->data = buffer;
    out->length = static_cast<int32_t>(size);
    return 0;
}

} // namespace

// Decodes in two passes like encode_object, then copies the payload into out and frees the decoded
// structure before returning. Because of the no-copy flag the payload pointers point into
// in->data, so the copy into out is what lets the caller keep the result after in is released.
extern "C" SsfResult decode_object(const SsfOctetString *in, LPCSTR type, SsfOctetString *out)
{
    static const char *const func = "decode_object";
    // An empty input is refused here; length is positive from this point, so the cast to DWORD
    // keeps its value.
    if (in == nullptr || in->data == nullptr || in->length <= 0 || out == nullptr) {
        log_error("%s() 0 : bad args", func);
        return SSF_API_DECODE_FAILED;
    }
    const auto length = static_cast<DWORD>(in->length);
    DWORD size = 0;
    /* The structure points into the input, which outlives it: no second copy of large content. */
    if (!CryptDecodeObjectEx(SSF_ENCODING_TYPE, type, in->data, length, CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                             nullptr, &size)) {
        log_error("%s() 1 : CryptDecodeObjectEx() failed, GetLastError() = %#x", func, GetLastError());
        return SSF_API_DECODE_FAILED;
    }
    auto *structure = static_cast<BYTE *>(OPENSSL_malloc(size > 0 ? size : 1));
    if (structure == nullptr) {
        log_error("%s() 2 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(size));
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    int32_t rc = 0;
    if (!CryptDecodeObjectEx(SSF_ENCODING_TYPE, type, in->data, length, CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                             structure, &size)) {
        log_error("%s() 3 : CryptDecodeObjectEx() failed, GetLastError() = %#x", func, GetLastError());
        rc = SSF_API_DECODE_FAILED;
    } else if (type == PKCS_CONTENT_INFO) {
        const auto *info = reinterpret_cast<const CRYPT_CONTENT_INFO *>(structure);
        // A missing OID is read as an empty text, which matches none of the three allowed types
        // and is rejected.
        const char *oid = info->pszObjId != nullptr ? info->pszObjId : "";
        if (std::strcmp(oid, szOID_RSA_data) != 0 && std::strcmp(oid, szOID_RSA_signedData) != 0 &&
            std::strcmp(oid, szOID_RSA_envelopedData) != 0) {
            /* Another content type is not data the toolkit can unwrap. */
            log_error("%s() 4.1 : content type '%s' is not expected", func, loggable_text(oid).c_str());
            rc = SSF_API_DECODE_FAILED;
        } else {
            rc = copy_out(func, "4", info->Content.pbData, info->Content.cbData, out);
        }
    } else {
        const auto *blob = reinterpret_cast<const CRYPT_DATA_BLOB *>(structure);
        rc = copy_out(func, "5", blob->pbData, blob->cbData, out);
    }
    // The structure is freed on every path after allocation, whether the step succeeded or not; rc
    // carries the result.
    OPENSSL_free(structure);
    return rc;
}

extern "C" const char *get_cmsg_type_name(DWORD type)
{
    switch (type) {
    case CMSG_DATA:
        return "CMSG_DATA";
    case CMSG_SIGNED:
        return "CMSG_SIGNED";
    case CMSG_ENVELOPED:
        return "CMSG_ENVELOPED";
    case CMSG_SIGNED_AND_ENVELOPED:
        return "CMSG_SIGNED_AND_ENVELOPED";
    case CMSG_HASHED:
        return "CMSG_HASHED";
    default:
        return "<Unknown>";
    }
}

// Opens the decoder with message type 0 so the message states its own type, feeds all bytes as one
// final update, then compares the type it reports. Any failure is logged and gives 0, just like a
// type mismatch.
extern "C" int IsMessageType(DWORD type, const unsigned char *data, size_t length)
{
    static const char *const func = "IsMessageType";
    // CryptMsgUpdate takes a DWORD length, so longer inputs are refused rather than truncated by
    // the cast.
    if (data == nullptr || length == 0 || length > 0xFFFFFFFFu) {
        return 0;
    }
    const capi::MsgOwner msg(CryptMsgOpenToDecode(SSF_ENCODING_TYPE, 0, 0, 0, nullptr, nullptr));
    if (msg.msg == nullptr) {
        log_write("%s() 1 : CryptMsgOpenToDecode() failed, GetLastError() = %#x", func, GetLastError());
        return 0;
    }
    int result = 0;
    DWORD actual = 0;
    DWORD size = sizeof actual;
    if (!CryptMsgUpdate(msg.msg, data, static_cast<DWORD>(length), TRUE)) {
        log_write("%s() 2 : CryptMsgUpdate( dwMsgType = '%s' ) failed, GetLastError() = %#x", func,
                  get_cmsg_type_name(type), GetLastError());
    } else if (!CryptMsgGetParam(msg.msg, CMSG_TYPE_PARAM, 0, &actual, &size)) {
        log_write("%s() 3 : CryptMsgGetParam() failed, GetLastError() = %#x", func, GetLastError());
    } else {
        result = actual == type ? 1 : 0;
    }
    return result;
}

extern "C" int ofc_PKCS7_is_detached(PKCS7 *p7)
{
    // Short-circuit order makes PKCS7_get_detached run only on a signedData, and NULL or any other
    // type gives 0.
    return p7 != nullptr && PKCS7_type_is_signed(p7) && PKCS7_get_detached(p7) != 0 ? 1 : 0;
}
