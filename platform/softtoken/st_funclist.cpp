// The soft token's function list, the entry points of its mechanisms, and the functions it does
// not offer: each answers CKR_FUNCTION_NOT_SUPPORTED, so that no slot of the list is null.
#include "st_internal.h"

using namespace st;

extern "C" {

// When entry.rv() is not CKR_OK, that value is returned before any session lookup; every entry
// point below with an Entry follows the same order.
CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    // An unknown handle gives CKR_SESSION_HANDLE_INVALID. Otherwise the work goes to
    // mech_sign_init with the module state g_module.
    Session *s = session_of(g_module, session);
    return s == nullptr ? CKR_SESSION_HANDLE_INVALID : mech_sign_init(g_module, s, mechanism, key);
}

// Single-part only: C_SignUpdate and C_SignFinal answer CKR_FUNCTION_NOT_SUPPORTED, so a caller
// signs its data in one call.
CK_RV C_Sign(CK_SESSION_HANDLE session, unsigned char *data, CK_ULONG data_len, unsigned char *signature,
             CK_ULONG *signature_len)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    Session *s = session_of(g_module, session);
    return s == nullptr ? CKR_SESSION_HANDLE_INVALID
                        : mech_sign(g_module, s, data, data_len, signature, signature_len);
}

// Decryption is likewise single-part; C_DecryptUpdate and C_DecryptFinal are not offered.
CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    Session *s = session_of(g_module, session);
    return s == nullptr ? CKR_SESSION_HANDLE_INVALID : mech_decrypt_init(g_module, s, mechanism, key);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE session, unsigned char *encrypted, CK_ULONG encrypted_len,
                unsigned char *data, CK_ULONG *data_len)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    Session *s = session_of(g_module, session);
    return s == nullptr ? CKR_SESSION_HANDLE_INVALID
                        : mech_decrypt(g_module, s, encrypted, encrypted_len, data, data_len);
}

// Both templates and counts pass through unchanged to mech_generate_key_pair, which fills both
// handles.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_ATTRIBUTE *public_template,
                        CK_ULONG public_count, CK_ATTRIBUTE *private_template, CK_ULONG private_count,
                        CK_OBJECT_HANDLE *public_key, CK_OBJECT_HANDLE *private_key)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    Session *s = session_of(g_module, session);
    if (s == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    return mech_generate_key_pair(g_module, s, mechanism, public_template, public_count, private_template,
                                  private_count, public_key, private_key);
}

// The mechanism and its parameters reach mech_derive unexamined; this entry point only resolves
// the session.
CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE base_key,
                  CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE *key)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    Session *s = session_of(g_module, session);
    return s == nullptr ? CKR_SESSION_HANDLE_INVALID
                        : mech_derive(g_module, s, mechanism, base_key, templ, count, key);
}

// Token and PIN management are not offered through the API; the unnamed arguments are ignored.
CK_RV C_InitToken(CK_SLOT_ID, unsigned char *, CK_ULONG, unsigned char *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_InitPIN(CK_SESSION_HANDLE, unsigned char *, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SetPIN(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Operation state can be neither saved nor restored.
CK_RV C_GetOperationState(CK_SESSION_HANDLE, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Encryption is not offered at all, whereas single-part decryption is.
CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_Encrypt(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The digest functions are not offered, so callers hash their data outside this module.
CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_Digest(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignFinal(CK_SESSION_HANDLE, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignRecover(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Verification is not offered; signatures made here must be checked elsewhere.
CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_Verify(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE, unsigned char *, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The dual-function updates need multi-part operations, none of which this module offers.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, unsigned char *, CK_ULONG, unsigned char *, CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Only key pairs are generated; secret-key generation, wrapping and unwrapping are not offered.
CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM *, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, unsigned char *,
                CK_ULONG *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE, unsigned char *, CK_ULONG,
                  CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// There are no slot events to wait for; a caller that needs changes must list the slots again.
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID *, void *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // extern "C"

namespace
{

// Initialised positionally, so the order must follow CK_FUNCTION_LIST's field order exactly. A
// swapped entry would be called through the other function's slot. The list reports version 2.40,
// and the one static list serves the whole process.
CK_FUNCTION_LIST function_list = {
    {2, 40},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

} // namespace

// Default visibility exports this symbol from the shared object, so a loader can find it by name.
// It returns the address of the single static list, needs no C_Initialize and no Entry guard, and
// a null argument gives CKR_ARGUMENTS_BAD.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &function_list;
    return CKR_OK;
}
