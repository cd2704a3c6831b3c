/*
 * A PKCS#11 module with a hostile maker's texts: its manufacturer holds a line break that would
 * forge a line of the information box, its library description a right-to-left override. It has
 * no slots; only what a module's information needs is implemented.
 */
#include "softtoken/pkcs11_vendor.h"

#include <string.h>

static void pad(CK_UTF8CHAR *field, size_t size, const char *text)
{
    const size_t length = strlen(text);
    memset(field, ' ', size);
    memcpy(field, text, length < size ? length : size);
}

static CK_RV initialize(CK_VOID_PTR args)
{
    (void)args;
    return CKR_OK;
}

static CK_RV finalize(CK_VOID_PTR reserved)
{
    (void)reserved;
    return CKR_OK;
}

static CK_RV get_info(CK_INFO_PTR info)
{
    if (info == NULL) {
        return CKR_ARGUMENTS_BAD;
    }
    memset(info, 0, sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    pad(info->manufacturerID, sizeof info->manufacturerID, "Maker\nLibrary: forged");
    pad(info->libraryDescription, sizeof info->libraryDescription, "Lib \xE2\x80\xAEos.llik");
    info->libraryVersion.major = 1;
    return CKR_OK;
}

static CK_RV get_slot_list(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count)
{
    (void)present;
    (void)slots;
    if (count == NULL) {
        return CKR_ARGUMENTS_BAD;
    }
    *count = 0;
    return CKR_OK;
}

static CK_FUNCTION_LIST functions = {
    .version = {2, 40},
    .C_Initialize = initialize,
    .C_Finalize = finalize,
    .C_GetInfo = get_info,
    .C_GetSlotList = get_slot_list,
};

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (list == NULL) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &functions;
    return CKR_OK;
}
