/*
 * The SSF entry points of signer and recipient records, their lists and the output octet strings
 * (ssf.h): made, appended, deleted and released with the crypto library's allocator. They run the
 * sequence every entry point shares (ssf_api_call.h); deleting works whether or not the toolkit
 * could be initialised.
 */
#include "ssf.h"

#include <cstring>

#include <openssl/crypto.h>

#include "ssf_api_call.h"
#include "trace_log.h"

namespace
{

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

} // namespace

extern "C" int32_t SsfNEWSigRcpSsfInfo(const char *strSigRcpId, int32_t strSigRcpIdL,
                                       const char *strSigRcpReserved, int32_t strSigRcpReservedL,
                                       const char *strSigRcpProfile, int32_t strSigRcpProfileL,
                                       const char *strSigRcpPassword, int32_t strSigRcpPasswordL,
                                       uint32_t uResult, SigRcpSsfInfo **ptrSigRcpSsfInfo)
{
    // call.start receives the output pointer; when the shared entry sequence stops the call, the
    // code it gives is returned as it is, without call.finish.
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
    // The id is dumped only when it has bytes; a NULL id or a length of zero or less is logged by
    // pointer alone.
    if (strSigRcpId != nullptr && strSigRcpIdL > 0) {
        log_hex_dump(strSigRcpId, static_cast<size_t>(strSigRcpIdL), "strSigRcpId");
    }

    // A NULL id or a zero length fails here, and a negative id length fails in the next check with
    // the same code, so every record that is made has an id of at least one byte.
    if (strSigRcpId == nullptr || strSigRcpIdL == 0) {
        log_error("%s() 1 : strSigRcpId = %p, strSigRcpIdL = %d", func,
                  static_cast<const void *>(strSigRcpId), strSigRcpIdL);
        return call.finish(SSF_API_INVALID_SIGRCP_ID);
    }
    // Every length is checked before anything is allocated: copy_text turns the length into a
    // size_t, so a negative value would become a huge allocation and copy.
    if (strSigRcpIdL < 0 || strSigRcpReservedL < 0 || strSigRcpProfileL < 0 || strSigRcpPasswordL < 0) {
        log_error(
            "%s() 1.1 : negative length: strSigRcpIdL = %d, strSigRcpReservedL = %d, strSigRcpProfileL = %d, "
            "strSigRcpPasswordL = %d",
            func, strSigRcpIdL, strSigRcpReservedL, strSigRcpProfileL, strSigRcpPasswordL);
        return call.finish(SSF_API_INVALID_SIGRCP_ID);
    }

    // Zeroed memory leaves every field that is not copied NULL with length 0, which
    // SsfDELSigRcpSsfInfo relies on when it frees a record that is only partly built.
    auto *record = static_cast<SigRcpSsfInfo *>(OPENSSL_zalloc(sizeof(SigRcpSsfInfo)));
    if (record == nullptr) {
        log_error("%s() 2 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(sizeof(SigRcpSsfInfo)));
        log_crypto_errors();
        return call.finish(SSF_API_ALLOC_FAILED);
    }
    // uResult is stored as the caller gives it.
    record->uResult = uResult;

    /* Each text: its field, its length field, the step of its failure message. */
    const struct {
        const char *text;
        int32_t length;
        char **field;
        int32_t *field_length;
        const char *step;
        // Only the id is always copied. The other texts are skipped when their pointer is NULL or
        // their length is 0, and then stay NULL with length 0. For example, a password pointer of
        // NULL with length 8 leaves no password.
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
    // The texts are copied in the order id, reserved, password, profile, and steps 3 to 6 in the
    // failure messages follow that order.
    for (const auto &c : copies) {
        if (!c.always && (c.text == nullptr || c.length == 0)) {
            continue;
        }
        *c.field = copy_text(c.text, c.length);
        if (*c.field == nullptr) {
            log_error("%s() %s : OPENSSL_malloc( %d ) failed", func, c.step, c.length + 1);
            log_crypto_errors();
            // The copies made so far and the record itself are freed. The caller's
            // *ptrSigRcpSsfInfo is left untouched on every failure.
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
    // The element is zeroed, so its next is NULL and it becomes the tail. The element holds the
    // caller's record itself, which SsfDELSigRcpSsfInfoList later deletes.
    auto *element = static_cast<SigRcpSsfInformationListElement *>(
        OPENSSL_zalloc(sizeof(SigRcpSsfInformationListElement)));
    if (element == nullptr) {
        log_error("%s() 2 : can't alloc %d bytes for SigRcpSsfInformationListElement", func,
                  static_cast<int>(sizeof(SigRcpSsfInformationListElement)));
        return call.finish(SSF_API_ALLOC_FAILED);
    }
    element->ptrSigRcp = ptrSigRcpSsfInfo;
    // An empty list takes the element as its head. Otherwise the walk to the tail keeps the
    // records in insertion order, and ssf_sign_data relies on that order when it pairs loaded
    // signers with list elements by position.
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

    // A NULL pointer and a pointer to NULL both give SSF_API_NULL_SIGRCP_INFO. After a successful
    // delete the pointer is NULL, so a second delete fails here instead of freeing twice.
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
    // The password is wiped over its stored length before it is freed. A length of 0 frees it
    // without wiping anything.
    if (record->strSigRcpPassword != nullptr) {
        OPENSSL_clear_free(record->strSigRcpPassword, record->strSigRcpPasswordL > 0
                                                          ? static_cast<size_t>(record->strSigRcpPasswordL)
                                                          : 0);
    }
    OPENSSL_free(record->strSigRcpProfile);
    OPENSSL_free(record->strSigRcpReserved);
    // The record's own memory, including its now dangling pointers, is wiped as well.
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
    // An element without a record makes the result -1, but the walk goes on, so every element and
    // every record is freed and the list is emptied even then.
    int32_t rc = SSF_API_OK;
    SigRcpSsfInformationListElement *element = *sigRcpSsfInfoList;
    while (element != nullptr) {
        // next is saved first because the element is freed before the walk moves on.
        SigRcpSsfInformationListElement *const next = element->next;
        if (element->ptrSigRcp == nullptr) {
            log_error("######################## !cur->ptrSigRcp ############");
            rc = -1;
        } else {
            // Failures of the nested deletes do not change rc.
            SsfDELSigRcpSsfInfo(&element->ptrSigRcp);
        }
        OPENSSL_free(element);
        element = next;
    }
    *sigRcpSsfInfoList = nullptr;
    return call.finish(rc);
}

// Either pointer may be NULL. The buffer is released with OPENSSL_free, so it must come from the
// crypto library's allocator; the length is set to 0 separately.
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
