/*
 * The SSF entry points (ssf.h). Each one runs the same sequence: lock the API mutex (while
 * common:use_func_mutex is on), the toolkit's one-time initialization, the check of the output
 * addresses and their reset, a debug start line, the argument checks in order (the first failing
 * one gives its code and one ERROR record), the worker, the release of the mutex exactly when this
 * call locked it, and a debug end line with the code. Once initialised, the call gathers its log
 * lines in one batch (trace_log.h) that is written before the mutex is released; the places that
 * wait (an exchange, a download, a prompt, a pause) write out what leads to them first. The
 * workers that remember what the call has learnt get the call's SsfCall (ssf_call.h).
 */
#include "ssf.h"

#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <openssl/crypto.h>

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
    return loggable_text(length < 0 ? nullptr : text, length < 0 ? 0 : static_cast<size_t>(length));
}

bool name_is(const char *name, int32_t length, const char *expected)
{
    const size_t n = std::strlen(expected);
    return name != nullptr && length >= 0 && static_cast<size_t>(length) == n &&
           std::memcmp(name, expected, n) == 0;
}

/* The octet string view of a caller's input; workers only read it. */
SsfOctetString input_of(const void *data, int32_t length)
{
    SsfOctetString s;
    s.length = length;
    s.data = static_cast<unsigned char *>(const_cast<void *>(data));
    return s;
}

/* Sets uResult 28 on every record of the list. */
void mark_initial_value(SigRcpSsfInfoList list)
{
    for (SigRcpSsfInformationListElement *e = list; e != nullptr; e = e->next) {
        if (e->ptrSigRcp != nullptr) {
            e->ptrSigRcp->uResult = SSF_RC_INITIAL_VALUE;
        }
    }
}

/* The end line each entry point writes. */
enum class EndLine { Retcode, RetCodeUnderscore, Envelope, Insert, Delete, DeleteList, None };

/* When an entry point clears the caller's output addresses. */
enum class OutputReset { Early, Late };

/* The ERROR record of an output address that is NULL. */
SsfResult refuse_null_output(const char *func, const void *data_address, const void *length_address)
{
    log_error("%s() : output address is NULL (data = %p, length = %p)", func, data_address, length_address);
    return SSF_API_UNKNOWN_SECTK_ERROR;
}

void reset_output(unsigned char **data, int32_t *length)
{
    *data = nullptr;
    *length = 0;
}

/*
 * One entry-point call: locks the API mutex while common:use_func_mutex is on and remembers
 * whether it did, so that it unlocks exactly then, also when the first initialization turns the
 * setting off meanwhile. The start functions run the prologue every entry point shares and give
 * the code to return when the call ends there, already finished with its end line. A call that
 * goes on opens the call's log batch, which finish writes before it releases the mutex; state()
 * is what the call remembers for its workers.
 */
class ApiCall
{
  public:
    explicit ApiCall(const char *func, EndLine end_line = EndLine::Retcode) : func_(func), end_line_(end_line)
    {
        if (!ssf_config_use_func_mutex()) {
            return;
        }
        try {
            ssf_api_mutex().lock();
            locked_ = true;
            log_debug("%s() : WaitForSingleObject() ok", "lock_mutex");
        } catch (const std::system_error &e) {
            log_error("%s() : %s() could not lock the API mutex: %s", "lock_mutex", func_, e.what());
            lock_failed_ = true;
        }
    }
    ~ApiCall()
    {
        end_batch();
        unlock();
    }
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;

    /* What the call remembers for its workers. */
    SsfCall &state() { return state_; }

    /* The lock and the toolkit's initialization. */
    std::optional<int32_t> start()
    {
        return start_with(true, nullptr, nullptr, [] {});
    }

    /* The lock; the toolkit is initialised when it can be, and the call goes on either way. */
    std::optional<int32_t> start_lenient()
    {
        if (lock_failed_) {
            return finish(SSF_API_UNKNOWN_SECTK_ERROR);
        }
        init_lib();
        begin_batch();
        return std::nullopt;
    }

    /*
     * The lock, the initialization and the caller's output addresses, which must both be given;
     * they are cleared at once (also when the initialization fails), or with OutputReset::Late left
     * as they are until the call has a result.
     */
    std::optional<int32_t> start(unsigned char **data, int32_t *length,
                                 OutputReset reset = OutputReset::Early)
    {
        const bool outputs = data != nullptr && length != nullptr;
        if (reset == OutputReset::Late) {
            return start_with(outputs, data, length, [] {});
        }
        return start_with(outputs, data, length, [data, length] { reset_output(data, length); });
    }

    /* The lock, the initialization and the caller's address of a new record, cleared at once. */
    std::optional<int32_t> start(SigRcpSsfInfo **record)
    {
        return start_with(record != nullptr, record, nullptr, [record] { *record = nullptr; });
    }

    /* Writes the call's lines, releases the mutex (when this call locked it), writes the end line
     * and returns rc. */
    SsfResult finish(SsfResult rc)
    {
        end_batch();
        unlock();
        switch (end_line_) {
        case EndLine::Retcode:
            log_debug("%s() end, retcode = %d", func_, rc);
            break;
        case EndLine::RetCodeUnderscore:
            log_debug("%s() end, ret_code = %d", func_, rc);
            break;
        case EndLine::Envelope:
            log_debug("end SsfEnvelope = %d", rc);
            break;
        case EndLine::Insert:
            log_debug("end SsfINSSigRcpSsfInfo, rc = %d", rc);
            break;
        case EndLine::Delete:
            log_debug("end SsfDELSigRcpSsfInfo, rc = %d", rc);
            break;
        case EndLine::DeleteList:
            log_debug("end SsfDELSigRcpSsfInfoList, rc = %d", rc);
            break;
        case EndLine::None:
            break;
        }
        return rc;
    }

  private:
    template <typename Clear>
    std::optional<int32_t> start_with(bool outputs, const void *data_address, const void *length_address,
                                      Clear clear)
    {
        if (lock_failed_) {
            return finish(SSF_API_UNKNOWN_SECTK_ERROR);
        }
        if (init_lib() != 0) {
            if (outputs) {
                clear();
            }
            return finish(SSF_API_NO_SECURITY_TOOLKIT);
        }
        if (!outputs) {
            return finish(refuse_null_output(func_, data_address, length_address));
        }
        clear();
        begin_batch();
        return std::nullopt;
    }

    void begin_batch()
    {
        log_batch_begin();
        batched_ = true;
    }

    void end_batch()
    {
        if (batched_) {
            batched_ = false;
            log_batch_end();
        }
    }

    void unlock()
    {
        if (locked_) {
            locked_ = false;
            ssf_api_mutex().unlock();
        }
    }
    const char *func_;
    EndLine end_line_;
    bool locked_ = false;
    bool lock_failed_ = false;
    bool batched_ = false;
    SsfCall state_;
};

/*
 * Hands a worker's output to the caller on success and frees it otherwise; returns rc.
 */
SsfResult hand_over(SsfResult rc, const SsfOctetString &out, unsigned char **data, int32_t *length)
{
    if (rc == SSF_API_OK) {
        *data = out.data;
        *length = out.length;
    } else {
        OPENSSL_free(out.data);
    }
    return rc;
}

/* The code of the "BASE64" road for a result of base64_encode / base64_decode. */
SsfResult base64_code(SsfResult rc)
{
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

/* Copies length bytes and a NUL into memory of the crypto library's allocator; NULL on failure. */
char *copy_text(const char *text, int32_t length)
{
    const size_t n = static_cast<size_t>(length);
    char *const copy = static_cast<char *>(OPENSSL_malloc(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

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
    static const char *const kFormats[] = {"PKCS7",     "BASE64",     "PKCS7_ANY",
                                           "CADES_BES", "CADES_XLT1", "PKCS7_CADES"};
    for (const char *f : kFormats) {
        if (name_is(name, length, f)) {
            return 1;
        }
    }
    return 0;
}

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
    return SSF_SIGN_TYPE_NONE;
}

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
    ApiCall call(func);
    if (const auto stop = call.start(ostrEncodedData, ostrEncodedDataL)) {
        return *stop;
    }
    log_debug("%s() start, strFormat = %p, strFormatL = %d, ostrInputData = %p, ostrInputDataL = %d, "
              "ostrEncodedData = %p, ostrEncodedDataL = %p",
              func, static_cast<const void *>(strFormat), strFormatL,
              static_cast<const void *>(ostrInputData), ostrInputDataL, static_cast<void *>(ostrEncodedData),
              static_cast<void *>(ostrEncodedDataL));

    if (ostrInputData == nullptr || ostrInputDataL <= 0) {
        log_error("%s() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        log_error("%s() 2 : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }

    SsfOctetString out = {0, nullptr};
    SsfResult rc;
    if (name_is(strFormat, strFormatL, "BASE64")) {
        rc = base64_code(base64_encode(&out.data, &out.length, ostrInputData, ostrInputDataL, 0));
    } else {
        const SsfOctetString in = input_of(ostrInputData, ostrInputDataL);
        rc = encode_data(&out, &in);
    }
    if (rc != SSF_API_OK) {
        log_write("encode_data error");
    }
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
        rc = base64_code(base64_decode(&out.data, &out.length, ostrEncodedData, ostrEncodedDataL, 0));
    } else {
        const SsfOctetString in = input_of(ostrEncodedData, ostrEncodedDataL);
        rc = decode_data(&out, &in);
    }
    if (rc == SSF_API_OK) {
        *ostrOutputData = out.data;
        *ostrOutputDataL = out.length;
    } else {
        log_write("decode error");
        OPENSSL_free(out.data);
        reset_output(ostrOutputData, ostrOutputDataL);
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

    if (ostrInputData == nullptr || ostrInputDataL <= 0) {
        log_error("%s() : (ostrInputData == NULL) || (ostrInputDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        mark_initial_value(signerList);
        log_error("%s() : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    if (get_hash_alg_id(strHashalg, strHashalgL) == 0) {
        log_error("%s() : invalid hash_alg: '%s'", func, logged_text(strHashalg, strHashalgL).c_str());
        return call.finish(SSF_API_UNKNOWN_MD_ALGORITHM);
    }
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

    if (ostrSignedData == nullptr || ostrSignedDataL <= 0) {
        log_error("%s() 1 : (ostrInputData == NULL) || (ostrInputDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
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

    if (ostrSignedData == nullptr || ostrSignedDataL <= 0) {
        log_error("%s(): (ostrSignedData == NULL) || (ostrSignedDataL <= 0)", func);
        return call.finish(SSF_API_INPUT_DATA_LENGTH_ZERO);
    }
    if (!is_valid_format(strFormat, strFormatL)) {
        log_error("%s() : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    if (signerResultList == nullptr) {
        log_error("%s() : signerResultList == NULL", func);
        return call.finish(SSF_API_NULL_SIGRCP_LIST);
    }

    SsfOctetString out = {0, nullptr};
    const SsfOctetString signed_data = input_of(ostrSignedData, ostrSignedDataL);
    const SsfOctetString content = input_of(ostrInputData, ostrInputDataL);
    const SsfOctetString pab = input_of(strPab, strPabL);
    const SsfOctetString pab_password = input_of(strPabPassword, strPabPasswordL);
    const SsfResult rc = ssf_verify_data(call.state(), &out, ostrInputData != nullptr ? &content : nullptr,
                                         &signed_data, bUseCerts, &pab, &pab_password, signerResultList,
                                         get_sign_type(strFormat, strFormatL));
    /* Handed out whatever the code: the caller decides by the code and the records. */
    *ostrOutputData = out.data;
    *ostrOutputDataL = out.data != nullptr ? out.length : 0;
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
    if (!is_valid_sym_encr(strSymEncr, strSymEncrL)) {
        log_error("%s() 4 : invalid encryption algorithm: '%s'", func,
                  logged_text(strSymEncr, strSymEncrL).c_str());
        return call.finish(SSF_API_UNKNOWN_SYMMETRIC_ALGORITHM);
    }

    SsfOctetString out = {0, nullptr};
    const SsfOctetString in = input_of(ostrInputData, ostrInputDataL);
    const SsfOctetString pab = input_of(strPab, strPabL);
    const SsfOctetString pab_password = input_of(strPabPassword, strPabPasswordL);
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
    if (!is_valid_format(strFormat, strFormatL)) {
        if (ptrRecipient != nullptr) {
            ptrRecipient->uResult = SSF_RC_INITIAL_VALUE;
        }
        log_error("%s() 2 : invalid format: '%s'", func, logged_text(strFormat, strFormatL).c_str());
        return call.finish(SSF_API_UNKNOWN_WRAPPER_FORMAT);
    }
    if (ptrRecipient == nullptr) {
        log_error("%s() 3 : ptrRecipient is NULL", func);
        return call.finish(SSF_API_RECIPIENT_ERRORS);
    }

    SsfOctetString out = {0, nullptr};
    const SsfOctetString in = input_of(ostrEnvelopedData, ostrEnvelopedDataL);
    const SsfResult rc = develope_data(&out, &in, ptrRecipient);
    return call.finish(hand_over(rc, out, ostrOutputData, ostrOutputDataL));
}

extern "C" int32_t SsfNEWSigRcpSsfInfo(const char *strSigRcpId, int32_t strSigRcpIdL,
                                       const char *strSigRcpReserved, int32_t strSigRcpReservedL,
                                       const char *strSigRcpProfile, int32_t strSigRcpProfileL,
                                       const char *strSigRcpPassword, int32_t strSigRcpPasswordL,
                                       uint32_t uResult, SigRcpSsfInfo **ptrSigRcpSsfInfo)
{
    static const char *const func = "SsfNEWSigRcpSsfInfo";
    ApiCall call(func);
    if (const auto stop = call.start(ptrSigRcpSsfInfo)) {
        return *stop;
    }
    log_debug(
        "%s() started, strSigRcpId = %p, strSigRcpIdL = %d, strSigRcpReserved = %p, strSigRcpReservedL = %d, "
        "strSigRcpProfile = %p, strSigRcpProfileL = %d, strSigRcpPassword = %p, strSigRcpPasswordL = %d, "
        "uResult = %d, ptrSigRcpSsfInfo = %p",
        func, static_cast<const void *>(strSigRcpId), strSigRcpIdL,
        static_cast<const void *>(strSigRcpReserved), strSigRcpReservedL,
        static_cast<const void *>(strSigRcpProfile), strSigRcpProfileL,
        static_cast<const void *>(strSigRcpPassword), strSigRcpPasswordL, static_cast<int>(uResult),
        static_cast<void *>(ptrSigRcpSsfInfo));
    if (strSigRcpId != nullptr && strSigRcpIdL > 0) {
        log_hex_dump(strSigRcpId, static_cast<size_t>(strSigRcpIdL), "strSigRcpId");
    }

    if (strSigRcpId == nullptr || strSigRcpIdL == 0) {
        log_error("%s() 1 : strSigRcpId = %p, strSigRcpIdL = %d", func,
                  static_cast<const void *>(strSigRcpId), strSigRcpIdL);
        return call.finish(SSF_API_INVALID_SIGRCP_ID);
    }
    if (strSigRcpIdL < 0 || strSigRcpReservedL < 0 || strSigRcpProfileL < 0 || strSigRcpPasswordL < 0) {
        log_error(
            "%s() 1.1 : negative length: strSigRcpIdL = %d, strSigRcpReservedL = %d, strSigRcpProfileL = %d, "
            "strSigRcpPasswordL = %d",
            func, strSigRcpIdL, strSigRcpReservedL, strSigRcpProfileL, strSigRcpPasswordL);
        return call.finish(SSF_API_INVALID_SIGRCP_ID);
    }

    auto *record = static_cast<SigRcpSsfInfo *>(OPENSSL_zalloc(sizeof(SigRcpSsfInfo)));
    if (record == nullptr) {
        log_error("%s() 2 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(sizeof(SigRcpSsfInfo)));
        log_crypto_errors();
        return call.finish(SSF_API_ALLOC_FAILED);
    }
    record->uResult = uResult;

    /* Each text: its field, its length field, the step of its failure message. */
    const struct {
        const char *text;
        int32_t length;
        char **field;
        int32_t *field_length;
        const char *step;
        bool always;
    } copies[] = {
        {strSigRcpId, strSigRcpIdL, &record->strSigRcpId, &record->strSigRcpIdL, "3", true},
        {strSigRcpReserved, strSigRcpReservedL, &record->strSigRcpReserved, &record->strSigRcpReservedL, "4",
         false},
        {strSigRcpPassword, strSigRcpPasswordL, &record->strSigRcpPassword, &record->strSigRcpPasswordL, "5",
         false},
        {strSigRcpProfile, strSigRcpProfileL, &record->strSigRcpProfile, &record->strSigRcpProfileL, "6",
         false},
    };
    for (const auto &c : copies) {
        if (!c.always && (c.text == nullptr || c.length == 0)) {
            continue;
        }
        *c.field = copy_text(c.text, c.length);
        if (*c.field == nullptr) {
            log_error("%s() %s : OPENSSL_malloc( %d ) failed", func, c.step, c.length + 1);
            log_crypto_errors();
            SsfDELSigRcpSsfInfo(&record);
            return call.finish(SSF_API_ALLOC_FAILED);
        }
        *c.field_length = c.length;
    }
    *ptrSigRcpSsfInfo = record;
    return call.finish(SSF_API_OK);
}

extern "C" int32_t SsfINSSigRcpSsfInfo(SigRcpSsfInfo *ptrSigRcpSsfInfo, SigRcpSsfInfoList *sigRcpSsfInfoList)
{
    static const char *const func = "SsfINSSigRcpSsfInfo";
    ApiCall call(func, EndLine::Insert);
    if (const auto stop = call.start()) {
        return *stop;
    }
    log_debug("start SsfINSSigRcpSsfInfo, ptrSigRcpSsfInfo = %p, sigRcpSsfInfoList = %p",
              static_cast<void *>(ptrSigRcpSsfInfo), static_cast<void *>(sigRcpSsfInfoList));

    if (ptrSigRcpSsfInfo == nullptr) {
        log_error("%s() 1 : ptrSigRcpSsfInfo == NULL", func);
        return call.finish(SSF_API_NULL_SIGRCP_INFO);
    }
    if (sigRcpSsfInfoList == nullptr) {
        log_error("%s() 1.1 : sigRcpSsfInfoList == NULL", func);
        return call.finish(SSF_API_NULL_SIGRCP_LIST);
    }
    auto *element = static_cast<SigRcpSsfInformationListElement *>(
        OPENSSL_zalloc(sizeof(SigRcpSsfInformationListElement)));
    if (element == nullptr) {
        log_error("%s() 2 : can't alloc %d bytes for SigRcpSsfInformationListElement", func,
                  static_cast<int>(sizeof(SigRcpSsfInformationListElement)));
        return call.finish(SSF_API_ALLOC_FAILED);
    }
    element->ptrSigRcp = ptrSigRcpSsfInfo;
    if (*sigRcpSsfInfoList == nullptr) {
        *sigRcpSsfInfoList = element;
        log_debug("end SsfINSSigRcpSsfInfo, list == NULL");
    } else {
        SigRcpSsfInformationListElement *tail = *sigRcpSsfInfoList;
        while (tail->next != nullptr) {
            tail = tail->next;
        }
        tail->next = element;
    }
    return call.finish(SSF_API_OK);
}

extern "C" int32_t SsfDELSigRcpSsfInfo(SigRcpSsfInfo **ptrSigRcpSsfInfo)
{
    static const char *const func = "SsfDELSigRcpSsfInfo";
    ApiCall call(func, EndLine::Delete);
    /* Deleting works whether or not the toolkit could be initialised. */
    if (const auto stop = call.start_lenient()) {
        return *stop;
    }
    log_debug("start SsfDELSigRcpSsfInfo, ptrSigRcpSsfInfo = %p", static_cast<void *>(ptrSigRcpSsfInfo));

    if (ptrSigRcpSsfInfo == nullptr) {
        log_error("%s() 1 : ptrSigRcpSsfInfo == NULL", func);
        return call.finish(SSF_API_NULL_SIGRCP_INFO);
    }
    SigRcpSsfInfo *const record = *ptrSigRcpSsfInfo;
    if (record == nullptr) {
        log_error("%s() 2 : *ptrSigRcpSsfInfo == NULL", func);
        return call.finish(SSF_API_NULL_SIGRCP_INFO);
    }
    OPENSSL_free(record->strSigRcpId);
    if (record->strSigRcpPassword != nullptr) {
        OPENSSL_clear_free(record->strSigRcpPassword, record->strSigRcpPasswordL > 0
                                                          ? static_cast<size_t>(record->strSigRcpPasswordL)
                                                          : 0);
    }
    OPENSSL_free(record->strSigRcpProfile);
    OPENSSL_free(record->strSigRcpReserved);
    OPENSSL_clear_free(record, sizeof *record);
    *ptrSigRcpSsfInfo = nullptr;
    return call.finish(SSF_API_OK);
}

extern "C" int32_t SsfDELSigRcpSsfInfoList(SigRcpSsfInfoList *sigRcpSsfInfoList)
{
    static const char *const func = "SsfDELSigRcpSsfInfoList";
    ApiCall call(func, EndLine::DeleteList);
    if (const auto stop = call.start_lenient()) {
        return *stop;
    }
    log_debug("start SsfDELSigRcpSsfInfoList. sigRcpSsfInfoList = %p",
              static_cast<void *>(sigRcpSsfInfoList));

    if (sigRcpSsfInfoList == nullptr) {
        log_error("%s() 1 : sigRcpSsfInfoList = %p", func, static_cast<void *>(sigRcpSsfInfoList));
        return call.finish(SSF_API_NULL_SIGRCP_LIST);
    }
    int32_t rc = SSF_API_OK;
    SigRcpSsfInformationListElement *element = *sigRcpSsfInfoList;
    while (element != nullptr) {
        SigRcpSsfInformationListElement *const next = element->next;
        if (element->ptrSigRcp == nullptr) {
            log_error("######################## !cur->ptrSigRcp ############");
            rc = -1;
        } else {
            SsfDELSigRcpSsfInfo(&element->ptrSigRcp);
        }
        OPENSSL_free(element);
        element = next;
    }
    *sigRcpSsfInfoList = nullptr;
    return call.finish(rc);
}

extern "C" int32_t SsfDELOctetString(unsigned char **ostrData, int32_t *ostrDataL)
{
    ApiCall call("SsfDELOctetString", EndLine::None);
    if (const auto stop = call.start_lenient()) {
        return *stop;
    }
    if (ostrData != nullptr) {
        OPENSSL_free(*ostrData);
        *ostrData = nullptr;
    }
    if (ostrDataL != nullptr) {
        *ostrDataL = 0;
    }
    return call.finish(SSF_API_OK);
}

extern "C" const char *get_result_text(int32_t code)
{
    for (const auto &row : kResultTexts) {
        if (row.code == code) {
            return row.text;
        }
    }
    return "<Unknown error code>";
}
