/*
 * The SSF entry points of the operations (ssf.h), the name checks and the result texts. Each entry
 * point runs the sequence of ssf_api_call.h: lock the API mutex (while common:use_func_mutex is
 * on), the toolkit's one-time initialization, the check of the output addresses and their reset,
 * a debug start line, the argument checks in order (the first failing one gives its code and one
 * ERROR record), the worker, the release of the mutex exactly when this call locked it, and a
 * debug end line with the code. Once initialised, the call gathers its log lines in one batch
 * (trace_log.h) that is written before the mutex is released; the places that wait (an exchange, a
 * download, a prompt, a pause) write out what leads to them first. The workers that remember what
 * the call has learnt get the call's SsfCall (ssf_call.h). The entry points of the records, lists
 * and octet strings are in ssf_records.cpp.
 */
#include "ssf.h"

#include <cstring>
#include <optional>
#include <string>

#include <openssl/crypto.h>

#include "ssf_api_call.h"
#include "ssf_call.h"
#include "ssf_init.h"
#include "ssf_utils.h"
#include "ssf_envelope.h"
#include "ssf_pkcs7.h"
#include "ssf_sign.h"
#include "ssf_verify.h"
#include "ssf_workers.h"
#include "trace_log.h"

namespace
{

/* A caller's SAP text as it may appear in the log; "<NULL>" for a NULL pointer or a negative length. */
std::string logged_text(const char *text, int32_t length)
{
    // A negative length is passed on as a null pointer with length 0 rather than cast to size_t,
    // where -1 would become SIZE_MAX and make loggable_text read far past the caller's buffer.
    return loggable_text(length < 0 ? nullptr : text, length < 0 ? 0 : static_cast<size_t>(length));
}

// Compares a length-delimited caller name, which need not end in NUL, with a NUL-terminated
// constant. The match is exact and case-sensitive, and the caller's length decides how much is
// compared: "PKCS7_ANY" passed with length 5 matches "PKCS7". A null name or a negative length
// never matches.
bool name_is(const char *name, int32_t length, const char *expected)
{
    // The length test comes before memcmp, so memcmp never reads more of the caller's bytes than
    // the caller declared.
    const size_t n = std::strlen(expected);
    return name != nullptr && length >= 0 && static_cast<size_t>(length) == n &&
           std::memcmp(name, expected, n) == 0;
}

/* The octet string view of a caller's input; workers only read it. */
SsfOctetString input_of(const void *data, int32_t length)
{
    // No copy is made. The view points straight into the caller's buffer and is only valid while
    // the entry point runs. The pointer may be null and the length is kept as given; only the main
    // inputs are range-checked by the entry points before they get here.
    SsfOctetString s;
    // The length is stored unchanged, so a negative or zero length for an optional input such as
    // the PAB or its password reaches the worker as is.
    s.length = length;
    // The const_cast only fits SsfOctetString's non-const data field; the caller's bytes stay the
    // caller's.
    s.data = static_cast<unsigned char *>(const_cast<void *>(data));
    return s;
}

/* Sets uResult 28 on every record of the list. */
void mark_initial_value(SigRcpSsfInfoList list)
{
    // Walks the list through next until it reaches null, so a null list does nothing. Elements
    // whose ptrSigRcp is null are skipped. The entry points call this when the format name is
    // rejected, so every record reports "Initial value on input" instead of a stale result.
    for (SigRcpSsfInformationListElement *e = list; e != nullptr; e = e->next) {
        if (e->ptrSigRcp != nullptr) {
            e->ptrSigRcp->uResult = SSF_RC_INITIAL_VALUE;
        }
    }
}

/*
 * Hands a worker's output to the caller on success and frees it otherwise; returns rc.
 */
SsfResult hand_over(SsfResult rc, const SsfOctetString &out, unsigned char **data, int32_t *length)
{
    // On success the worker's buffer and length move to the caller, who then owns out.data.
    // Nothing is freed here in that case.
    if (rc == SSF_API_OK) {
        *data = out.data;
        *length = out.length;
    } else {
        // On failure the buffer is freed and the caller's outputs are left as call.start reset
        // them. out starts as {0, nullptr}, so a worker that allocated nothing leaves a null
        // pointer, and OPENSSL_free does nothing with null.
        OPENSSL_free(out.data);
    }
    return rc;
}

/* The code of the "BASE64" road for a result of base64_encode / base64_decode. */
SsfResult base64_code(SsfResult rc)
{
    // Folds the base64 helpers' results into the API codes. For example, SSF_RESULT_FAILED from a
    // coding context that could not be made comes out as SSF_API_INSUFFICIENT_MEMORY. Only 0 and
    // SSF_API_DECODE_FAILED keep their own meaning.
    switch (rc) {
    case 0:
        return SSF_API_OK;
    case SSF_API_DECODE_FAILED:
        return SSF_API_DECODE_FAILED;
    default:
        /* SSF_API_INSUFFICIENT_MEMORY, or SSF_RESULT_FAILED: no coding context could be made */
        return SSF_API_INSUFFICIENT_MEMORY;
    }
}

// Looked up linearly by get_result_text. The table's codes run from 0 to 28 and from 100 to 126,
// with gaps between them. Any code not listed gets the fallback text, not an error.
const struct {
    int32_t code;
    const char *text;
} kResultTexts[] = {
    {0, "Signature is valid"},
    {22, "Unknown signer"},
    {23, "Security profile not found"},
    {24, "Security profile not usable"},
    {25, "Invalid password"},
    {26, "Certificate not found"},
    {27, "Signature is invalid"},
    {28, "Initial value on input"},
    {100, "Signer's certificate expired"},
    {101, "Signature already enhanced"},
    {102, "OCSP service URL not specified"},
    {103, "Invalid OCSP service URL"},
    {104, "OCSP service unreachable"},
    {105, "Bad OCSP response"},
    {106, "Signer's certificate revoked"},
    {107, "Signer's certificate unknown"},
    {108, "OCSP service certificate untrusted"},
    {109, "Too big difference between TSP and OCSP clocks"},
    {110, "Enhanced signature signer's certificate invalid"},
    {111, "TSP service URL not specified"},
    {112, "Invalid TSP service URL"},
    {113, "TSP service unreachable"},
    {114, "Bad TSP response"},
    {115, "TSP service certificate untrusted"},
    {116, "Invalid ES references and values"},
    {117, "ES signer's certificate not found"},
    {118, "No valid signature timestamp found"},
    {119, "ES references and values don't match"},
    {120, "Failed to build certificate chain"},
    {121, "Signer's certificate revocation error"},
    {122, "Certificate chain revocation error"},
    {123, "No valid ES-C timestamp found"},
    {124, "Cancelled by user"},
    {125, "No valid archival timestamp found"},
    {126, "An archival timestamp to be added is older than one of existing archival timestamps"},
};

} // namespace

/* ---- Name checks -------------------------------------------------------------------------- */

extern "C" int is_valid_format(const char *name, int32_t length)
{
    // This is the list that decides SSF_API_UNKNOWN_WRAPPER_FORMAT for every entry point. BASE64
    // is valid here, but get_sign_type has no entry for it, so the two checks can disagree.
    static const char *const kFormats[] = {"PKCS7",     "BASE64",     "PKCS7_ANY",
                                           "CADES_BES", "CADES_XLT1", "PKCS7_CADES"};
    for (const char *f : kFormats) {
        if (name_is(name, length, f)) {
            return 1;
        }
    }
    return 0;
}

// Maps a format name to a signature type. PKCS7_CADES and CADES_XLT1 both give
// SSF_SIGN_TYPE_CADES_XLT1. Because name_is needs an exact length, the order of the rows does not
// matter: PKCS7 never matches PKCS7_ANY of length 9.
extern "C" int get_sign_type(const char *name, int32_t length)
{
    static const struct {
        const char *name;
        int type;
    } kTypes[] = {
        {"PKCS7_ANY", SSF_SIGN_TYPE_PKCS7_ANY},    {"PKCS7", SSF_SIGN_TYPE_PKCS7},
        {"CADES_BES", SSF_SIGN_TYPE_CADES_BES},    {"CADES_XLT1", SSF_SIGN_TYPE_CADES_XLT1},
        {"PKCS7_CADES", SSF_SIGN_TYPE_CADES_XLT1},
    };
    for (const auto &t : kTypes) {
        if (name_is(name, length, t.name)) {
            return t.type;
        }
    }
    // Returned for BASE64 and for any name outside the table.
    return SSF_SIGN_TYPE_NONE;
}

// Gives 4 to 8 for a known hash name and 0 otherwise. The entry points shown only test the result
// against 0; the hash name itself is not passed on to the signing workers.
extern "C" int get_hash_alg_id(const char *name, int32_t length)
{
    static const struct {
        const char *name;
        int id;
    } kHashes[] = {
        {"GOST-R-34.11-94", 4},     {"MD5", 5}, {"SHA1", 6}, {"GOST-R-34.11-12-256", 7},
        {"GOST-R-34.11-12-512", 8},
    };
    for (const auto &h : kHashes) {
        if (name_is(name, length, h.name)) {
            return h.id;
        }
    }
    return 0;
}

// Exactly one symmetric algorithm name passes; anything else, including a null pointer or a wrong
// length, gives 0.
extern "C" int is_valid_sym_encr(const char *name, int32_t length)
{
    return name_is(name, length, "GOST-28147-89") ? 1 : 0;
}

/* ---- Entry points ------------------------------------------------------------------------- */

extern "C" int32_t SsfEncode(const char *strFormat, int32_t strFormatL, const unsigned char *ostrInputData,
                             int32_t ostrInputDataL, unsigned char **ostrEncodedData,
                             int32_t *ostrEncodedDataL)
{
    static const char *const func = "SsfEncode";
    // Built before start so that the same object can release the mutex and write the end line in
    // finish, whichever path returns.
    ApiCall call(func);
    // When start yields a code, the call ends here and finish is not reached. Before any argument
    // is checked, the output addresses have been tested and, for this entry point, reset.
    if (const auto stop = call.start(ostrEncodedData, ostrEncodedDataL)) {
        return *stop;
    }
    log_debug("%s() start, strFormat = %p, strFormatL = %d, ostrInputData = %p, ostrInputDataL = %d, "
              "ostrEncodedData = %p, ostrEncodedDataL = %p",
              func, static_cast<const void *>(strFormat), strFormatL,
              static_cast<const void *>(ostrInputData), ostrInputDataL, static_cast<void *>(ostrEncodedData),
              static_cast<void *>(ostrEncodedDataL));

    // The input data is checked before the format, so an empty input with a bad format name gives
    // SSF_API_INPUT_DATA_LENGTH_ZERO.
    if (ostrInputData == nullptr || ostrInputDataL <= 0) {
        log_error("%s() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        log_error("%s() 2 : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }

    // Starts empty so that hand_over can always free out.data, even when the worker failed before
    // it allocated anything.
    SsfOctetString out = {0, nullptr};
    SsfResult rc;
    // BASE64 is handled inline by base64_encode. Every other accepted format, including the
    // signature formats, goes to encode_data, which is not told which name was given.
    if (name_is(strFormat, strFormatL, "BASE64")) {
        rc = base64_code(base64_encode(&out.data, &out.length, ostrInputData, ostrInputDataL, 0));
    } else {
        const SsfOctetString in = input_of(ostrInputData, ostrInputDataL);
        rc = encode_data(&out, &in);
    }
    if (rc != SSF_API_OK) {
        log_write("encode_data error");
    }
    // hand_over decides who owns the buffer before finish writes the end line and releases the
    // mutex.
    return call.finish(hand_over(rc, out, ostrEncodedData, ostrEncodedDataL));
}

extern "C" int32_t SsfDecode(const char *strFormat, int32_t strFormatL, const unsigned char *ostrEncodedData,
                             int32_t ostrEncodedDataL, unsigned char **ostrOutputData,
                             int32_t *ostrOutputDataL)
{
    static const char *const func = "SsfDecode";
    ApiCall call(func);
    /* SsfDecode leaves the caller's outputs as they are until it has a result. */
    if (const auto stop = call.start(ostrOutputData, ostrOutputDataL, OutputReset::Late)) {
        return *stop;
    }
    log_debug("%s() start, strFormat = %p, strFormatL = %d, ostrEncodedData = %p, ostrEncodedDataL = %d, "
              "ostrOutputData = %p, ostrOutputDataL = %p",
              func, static_cast<const void *>(strFormat), strFormatL,
              static_cast<const void *>(ostrEncodedData), ostrEncodedDataL,
              static_cast<void *>(ostrOutputData), static_cast<void *>(ostrOutputDataL));

    // As in SsfEncode, an empty input is reported before a bad format name.
    if (ostrEncodedDataL <= 0 || ostrEncodedData == nullptr) {
        log_error("%s() : ( ostrEncodedDataL <= 0 ) || ( ostrEncodedData == NULL )", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        log_error("%s() 2 : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }

    SsfOctetString out = {0, nullptr};
    SsfResult rc;
    if (name_is(strFormat, strFormatL, "BASE64")) {
        // A malformed base64 input returns SSF_API_DECODE_FAILED through base64_code. Other base64
        // failures become SSF_API_INSUFFICIENT_MEMORY.
        rc = base64_code(base64_decode(&out.data, &out.length, ostrEncodedData, ostrEncodedDataL, 0));
    } else {
        const SsfOctetString in = input_of(ostrEncodedData, ostrEncodedDataL);
        rc = decode_data(&out, &in);
    }
    // Both branches write the outputs, because start did not reset them: the buffer moves to the
    // caller on success; on failure it is freed and the outputs become null and 0.
    if (rc == SSF_API_OK) {
        *ostrOutputData = out.data;
        *ostrOutputDataL = out.length;
    } else {
        log_write("decode error");
        OPENSSL_free(out.data);
        *ostrOutputData = nullptr;
        *ostrOutputDataL = 0;
    }
    return call.finish(rc);
}

extern "C" int32_t SsfSign(const char *strFormat, int32_t strFormatL, const char *strHashalg,
                           int32_t strHashalgL, unsigned char bIncCerts, unsigned char bDetached,
                           const unsigned char *ostrInputData, int32_t ostrInputDataL,
                           SigRcpSsfInfoList signerList, unsigned char **ostrSignedData,
                           int32_t *ostrSignedDataL)
{
    static const char *const func = "SsfSign";
    ApiCall call(func);
    if (const auto stop = call.start(ostrSignedData, ostrSignedDataL)) {
        return *stop;
    }
    log_debug(
        "%s() start, strFormat = %p, strFormatL = %d, strHashalg = %p, strHashalgL = %d, bIncCerts = %d, "
        "bDetached = %d, ostrInputData = %p, ostrInputDataL = %d, signerList = %p, ostrSignedData = %p, "
        "ostrSignedDataL = %p",
        func, static_cast<const void *>(strFormat), strFormatL, static_cast<const void *>(strHashalg),
        strHashalgL, bIncCerts, bDetached, static_cast<const void *>(ostrInputData), ostrInputDataL,
        static_cast<void *>(signerList), static_cast<void *>(ostrSignedData),
        static_cast<void *>(ostrSignedDataL));

    // The checks run in this order: input, format, hash, signature type, signer list. Only the
    // format failure marks the signer records with 28.
    if (ostrInputData == nullptr || ostrInputDataL <= 0) {
        log_error("%s() : (ostrInputData == NULL) || (ostrInputDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        // Runs before any other use of the list. mark_initial_value tolerates a null list, so this
        // is fine even though signerList is only checked further down.
        mark_initial_value(signerList);
        log_error("%s() : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    // Only a known hash name is required. The id is not passed on, so ssf_sign_data does not learn
    // from here which hash was named.
    if (get_hash_alg_id(strHashalg, strHashalgL) == 0) {
        log_error("%s() : invalid hash_alg: '%s'", func, logged_text(strHashalg, strHashalgL).c_str());
        return call.finish(SSF_API_UNKNOWN_MD_ALGORITHM);
    }
    // The range test catches formats that is_valid_format accepted but that name no signing type.
    // BASE64, for one, arrives here as SSF_SIGN_TYPE_NONE and gets the same code as an unknown
    // format.
    const int type = get_sign_type(strFormat, strFormatL);
    if (type < SSF_SIGN_TYPE_PKCS7 || type > SSF_SIGN_TYPE_CADES_XLT1) {
        log_error("%s() : wrong signature format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    if (signerList == nullptr) {
        log_error("%s() : signerList is empty", func);
        return call.finish(SSF_API_SIGNER_ERRORS);
    }

    SsfOctetString out = {0, nullptr};
    const SsfOctetString in = input_of(ostrInputData, ostrInputDataL);
    // call.state() hands the worker this call's SsfCall. bIncCerts and bDetached are passed on
    // unchanged.
    const SsfResult rc = ssf_sign_data(call.state(), &out, &in, bIncCerts, bDetached, signerList, type);
    if (rc != SSF_API_OK) {
        log_write("error sign_data");
    }
    return call.finish(hand_over(rc, out, ostrSignedData, ostrSignedDataL));
}

extern "C" int32_t SsfAddSign(const char *strFormat, int32_t strFormatL, const char *strHashalg,
                              int32_t strHashalgL, unsigned char bIncCerts,
                              const unsigned char *ostrSignedData, int32_t ostrSignedDataL,
                              const unsigned char *ostrInputData, int32_t ostrInputDataL,
                              SigRcpSsfInfo *signer, unsigned char **ostrUpdatedSignedData,
                              int32_t *ostrUpdatedSignedDataL)
{
    static const char *const func = "SsfAddSign";
    ApiCall call(func, EndLine::RetCodeUnderscore);
    if (const auto stop = call.start(ostrUpdatedSignedData, ostrUpdatedSignedDataL)) {
        return *stop;
    }
    log_debug(
        "%s() start, strFormat = %p, strFormatL = %d, strHashalg = %p, strHashalgL = %d, bIncCerts = %d, "
        "ostrSignedData = %p, ostrSignedDataL = %d, ostrInputData = %p, ostrInputDataL = %d, signer = %p, "
        "ostrUpdatedSignedData = %p, ostrUpdatedSignedDataL = %p",
        func, static_cast<const void *>(strFormat), strFormatL, static_cast<const void *>(strHashalg),
        strHashalgL, bIncCerts, static_cast<const void *>(ostrSignedData), ostrSignedDataL,
        static_cast<const void *>(ostrInputData), ostrInputDataL, static_cast<void *>(signer),
        static_cast<void *>(ostrUpdatedSignedData), static_cast<void *>(ostrUpdatedSignedDataL));

    // The signed data is required; the content in ostrInputData is optional and only checked at
    // the call below.
    if (ostrSignedData == nullptr || ostrSignedDataL <= 0) {
        log_error("%s() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    // The signer is checked before the format, unlike in SsfSign, because a rejected format writes
    // signer->uResult and needs a non-null signer.
    if (signer == nullptr) {
        log_error("%s() 2 : signer is NULL", func);
        return call.finish(SSF_API_SIGNER_ERRORS);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        signer->uResult = SSF_RC_INITIAL_VALUE;
        log_error("%s() 3 : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    if (get_hash_alg_id(strHashalg, strHashalgL) == 0) {
        log_error("%s() 4 : invalid hash_alg: '%s'", func, logged_text(strHashalg, strHashalgL).c_str());
        return call.finish(SSF_API_UNKNOWN_MD_ALGORITHM);
    }
    const int type = get_sign_type(strFormat, strFormatL);
    if (type < SSF_SIGN_TYPE_PKCS7 || type > SSF_SIGN_TYPE_CADES_XLT1) {
        log_error("%s() : wrong signature format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }

    SsfOctetString out = {0, nullptr};
    const SsfOctetString signed_data = input_of(ostrSignedData, ostrSignedDataL);
    const SsfOctetString in = input_of(ostrInputData, ostrInputDataL);
    // A null ostrInputData gives the worker no content at all. A non-null pointer is passed as a
    // view with whatever length the caller gave.
    const SsfResult rc = add_sign_data(call.state(), &out, &signed_data,
                                       ostrInputData != nullptr ? &in : nullptr, bIncCerts, signer, type);
    return call.finish(hand_over(rc, out, ostrUpdatedSignedData, ostrUpdatedSignedDataL));
}

extern "C" int32_t SsfVerify(const char *strFormat, int32_t strFormatL, unsigned char bUseCerts,
                             const unsigned char *ostrSignedData, int32_t ostrSignedDataL,
                             const unsigned char *ostrInputData, int32_t ostrInputDataL, const char *strPab,
                             int32_t strPabL, const char *strPabPassword, int32_t strPabPasswordL,
                             SigRcpSsfInfoList *signerResultList, unsigned char **ostrOutputData,
                             int32_t *ostrOutputDataL)
{
    static const char *const func = "SsfVerify";
    ApiCall call(func);
    if (const auto stop = call.start(ostrOutputData, ostrOutputDataL)) {
        return *stop;
    }
    log_debug("%s() start, strFormat = %p, strFormatL = %d, bUseCerts = %d, ostrSignedData = %p, "
              "ostrSignedDataL = %d, ostrInputData = %p, ostrInputDataL = %d, strPab = %p, strPabL = %d, "
              "strPabPassword = %p, strPabPasswordL = %d, signerResultList = %p, ostrOutputData = %p, "
              "ostrOutputDataL = %p",
              func, static_cast<const void *>(strFormat), strFormatL, bUseCerts,
              static_cast<const void *>(ostrSignedData), ostrSignedDataL,
              static_cast<const void *>(ostrInputData), ostrInputDataL, static_cast<const void *>(strPab),
              strPabL, static_cast<const void *>(strPabPassword), strPabPasswordL,
              static_cast<void *>(signerResultList), static_cast<void *>(ostrOutputData),
              static_cast<void *>(ostrOutputDataL));

    // No hash name and no signer list content are checked for verification. The type from
    // get_sign_type goes to the worker without the range test of SsfSign, so PKCS7_ANY and
    // SSF_SIGN_TYPE_NONE reach it as well.
    if (ostrSignedData == nullptr || ostrSignedDataL <= 0) {
        log_error("%s(): (ostrSignedData == NULL) || (ostrSignedDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        log_error("%s() : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    // The list pointer itself must be given, because the worker writes its result records through
    // it.
    if (signerResultList == nullptr) {
        log_error("%s() : signerResultList == NULL", func);
        return call.finish(SSF_API_NULL_SIGRCP_LIST);
    }

    SsfOctetString out = {0, nullptr};
    const SsfOctetString signed_data = input_of(ostrSignedData, ostrSignedDataL);
    const SsfOctetString content = input_of(ostrInputData, ostrInputDataL);
    const SsfOctetString pab = input_of(strPab, strPabL);
    const SsfOctetString pab_password = input_of(strPabPassword, strPabPasswordL);
    // The content is optional, as in SsfAddSign. The PAB and its password are passed as views even
    // when their pointers are null.
    const SsfResult rc = ssf_verify_data(call.state(), &out, ostrInputData != nullptr ? &content : nullptr,
                                         &signed_data, bUseCerts, &pab, &pab_password, signerResultList,
                                         get_sign_type(strFormat, strFormatL));
    /* Handed out whatever the code: the caller decides by the code and the records. */
    *ostrOutputData = out.data;
    *ostrOutputDataL = out.data != nullptr ? out.length : 0;
    // These log lines only describe the list the worker produced; they do not change rc.
    if (*signerResultList == nullptr) {
        log_write("SsfVerify: signerResultList is not created");
    } else if ((*signerResultList)->ptrSigRcp == nullptr) {
        log_write("SsfVerify: signerResultList is empty");
    }
    return call.finish(rc);
}

extern "C" int32_t SsfEnvelope(const char *strFormat, int32_t strFormatL, const char *strSymEncr,
                               int32_t strSymEncrL, const unsigned char *ostrInputData,
                               int32_t ostrInputDataL, const char *strPab, int32_t strPabL,
                               const char *strPabPassword, int32_t strPabPasswordL,
                               SigRcpSsfInfoList recipientList, unsigned char **ostrEnvelopedData,
                               int32_t *ostrEnvelopedDataL)
{
    static const char *const func = "SsfEnvelope";
    ApiCall call(func, EndLine::Envelope);
    if (const auto stop = call.start(ostrEnvelopedData, ostrEnvelopedDataL)) {
        return *stop;
    }
    log_debug(
        "%s() start, strFormat = %p, strFormatL = %d, strSymEncr = %p, strSymEncrL = %d, ostrInputData = %p, "
        "ostrInputDataL = %d, strPab = %p, strPabL = %d, strPabPassword = %p, strPabPasswordL = %d, "
        "recipientList = %p, ostrEnvelopedData = %p, ostrEnvelopedDataL = %p",
        func, static_cast<const void *>(strFormat), strFormatL, static_cast<const void *>(strSymEncr),
        strSymEncrL, static_cast<const void *>(ostrInputData), ostrInputDataL,
        static_cast<const void *>(strPab), strPabL, static_cast<const void *>(strPabPassword),
        strPabPasswordL, static_cast<void *>(recipientList), static_cast<void *>(ostrEnvelopedData),
        static_cast<void *>(ostrEnvelopedDataL));

    // The checks run in this order: input, recipient list, format, algorithm. The list is known to
    // be non-null before mark_initial_value marks it for a rejected format.
    if (ostrInputData == nullptr || ostrInputDataL <= 0) {
        log_error("%s() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    if (recipientList == nullptr) {
        log_error("%s() 2 : recipientList is NULL", func);
        return call.finish(SSF_API_RECIPIENT_ERRORS);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        mark_initial_value(recipientList);
        log_error("%s() 3 : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    // The algorithm is only validated, not passed on. envelope_data gets neither the format nor
    // the algorithm name, and it gets no SsfCall.
    if (!is_valid_sym_encr(strSymEncr, strSymEncrL)) {
        log_error("%s() 4 : invalid encryption algorithm: '%s'", func,
                  logged_text(strSymEncr, strSymEncrL).c_str());
        return call.finish(SSF_API_UNKNOWN_SYMMETRIC_ALGORITHM);
    }

    SsfOctetString out = {0, nullptr};
    const SsfOctetString in = input_of(ostrInputData, ostrInputDataL);
    const SsfOctetString pab = input_of(strPab, strPabL);
    const SsfOctetString pab_password = input_of(strPabPassword, strPabPasswordL);
    // The PAB views may hold null pointers; they are passed through unchecked.
    const SsfResult rc = envelope_data(&out, &in, &pab, &pab_password, recipientList);
    return call.finish(hand_over(rc, out, ostrEnvelopedData, ostrEnvelopedDataL));
}

extern "C" int32_t SsfDevelope(const char *strFormat, int32_t strFormatL,
                               const unsigned char *ostrEnvelopedData, int32_t ostrEnvelopedDataL,
                               SigRcpSsfInfo *ptrRecipient, unsigned char **ostrOutputData,
                               int32_t *ostrOutputDataL)
{
    static const char *const func = "SsfDevelope";
    ApiCall call(func);
    if (const auto stop = call.start(ostrOutputData, ostrOutputDataL)) {
        return *stop;
    }
    log_debug("%s() start, strFormat = %p, strFormatL = %d, ostrEnvelopedData = %p, ostrEnvelopedDataL = %d, "
              "ptrRecipient = %p, ostrOutputData = %p, ostrOutputDataL = %p",
              func, static_cast<const void *>(strFormat), strFormatL,
              static_cast<const void *>(ostrEnvelopedData), ostrEnvelopedDataL,
              static_cast<void *>(ptrRecipient), static_cast<void *>(ostrOutputData),
              static_cast<void *>(ostrOutputDataL));

    if (ostrEnvelopedData == nullptr || ostrEnvelopedDataL <= 0) {
        log_error("%s() 1 : (ostrEnvelopedData == NULL) || (ostrEnvelopedDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    // The format is checked before the recipient, so setting uResult needs its own null test. A
    // null recipient with a bad format still returns SSF_API_UNKNOWN_WRAPPER_FORMAT.
    if (!is_valid_format(strFormat, strFormatL)) {
        if (ptrRecipient != nullptr) {
            ptrRecipient->uResult = SSF_RC_INITIAL_VALUE;
        }
        log_error("%s() 2 : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    // Reached only with a valid format, so a null recipient is reported as
    // SSF_API_RECIPIENT_ERRORS only when the format was accepted.
    if (ptrRecipient == nullptr) {
        log_error("%s() 3 : ptrRecipient is NULL", func);
        return call.finish(SSF_API_RECIPIENT_ERRORS);
    }

    SsfOctetString out = {0, nullptr};
    const SsfOctetString in = input_of(ostrEnvelopedData, ostrEnvelopedDataL);
    const SsfResult rc = develope_data(&out, &in, ptrRecipient);
    return call.finish(hand_over(rc, out, ostrOutputData, ostrOutputDataL));
}

// Returns a pointer to a static string from kResultTexts, which the caller must not free. A code
// that is not in the table, negative codes included, gets the fixed fallback text.
extern "C" const char *get_result_text(int32_t code)
{
    for (const auto &row : kResultTexts) {
        if (row.code == code) {
            return row.text;
        }
    }
    return "<Unknown error code>";
}
