// The soft token's library, slot and token entry points and its function list, the only symbol
// it exports.
#include "st_internal.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "kvt_common.h"

namespace st
{

// Implements the PKCS#11 general, slot and token query entry points over one process-wide Module
// that C_Initialize builds from the slot configuration and C_Finalize tears down. C_Initialize
// does not check its Entry. Each of the other entry points returns early unless its Entry reports
// CKR_OK. Sessions live in the module's map keyed by handle, each pointing at its token.
// end_sessions and session_closed tie the login to those sessions: once no session refers to a
// token, it is logged out. Every info structure is zeroed before its fields are filled, and its
// text fields are blank-padded.
Module *g_module = nullptr;

// A function-local static, so the mutex exists on first use whatever order globals are constructed
// in.
std::mutex &module_lock()
{
    static std::mutex lock;
    return lock;
}

// Returns a pointer into the session map, or nullptr for an unknown handle; the pointer stays
// usable until that session's entry is erased.
Session *session_of(Module *m, CK_SESSION_HANDLE handle)
{
    const auto it = m->sessions.find(handle);
    return it == m->sessions.end() ? nullptr : &it->second;
}

namespace
{

// Copies text into a blank-padded field of the standard's info structures.
void pad(unsigned char *field, size_t size, const std::string &text)
{
    // The whole field is blanked first, then at most size bytes are copied. Longer text is cut
    // off, no terminating zero is written, and an empty string leaves only blanks.
    memset(field, ' ', size);
    memcpy(field, text.data(), std::min(size, text.size()));
}

const char manufacturer[] = "Velumark";

void close_all_sessions(Module *m, Token *t)
{
    // A null token closes every session; otherwise only the sessions of that token are closed.
    // Session objects are destroyed before the entry is erased, while its handle is still at hand.
    for (auto it = m->sessions.begin(); it != m->sessions.end();) {
        if (t == nullptr || it->second.token == t) {
            destroy_session_objects(m, it->first);
            it = m->sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// PKCS#11: the login state ends with the last session of the token.
void logout_if_unused(Module *m, Token *t)
{
    // Any remaining session of the token keeps the login.
    for (const auto &s : m->sessions) {
        if (s.second.token == t) {
            return;
        }
    }
    // Only a logged-in token has anything to release: its private store is closed, the flag is
    // cleared and the token key is overwritten.
    if (t->logged_in) {
        store_close_private(m, t);
        t->logged_in = false;
        kvt_wipe(t->token_key, sizeof(t->token_key));
    }
}

} // namespace

// With nullptr, closes every session but logs no token out. With a token, closes its sessions and
// then, since none are left, ends its login.
void end_sessions(Module *m, Token *t)
{
    close_all_sessions(m, t);
    if (t != nullptr) {
        logout_if_unused(m, t);
    }
}

// Takes effect only once the closed session is gone from the map, because any remaining session of
// the token keeps the login.
void session_closed(Module *m, Token *t)
{
    logout_if_unused(m, t);
}

} // namespace st

using namespace st;

extern "C" {

CK_RV C_Initialize(void *init_args)
{
    Entry entry;
    // A second initialization is refused and the existing module is left untouched.
    if (g_module != nullptr) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    if (init_args != nullptr) {
        const CK_C_INITIALIZE_ARGS *args = static_cast<const CK_C_INITIALIZE_ARGS *>(init_args);
        if (args->pReserved != nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The four mutex callbacks must be given all together or not at all. For example, setting
        // only CreateMutex yields CKR_ARGUMENTS_BAD.
        const bool any = args->CreateMutex != nullptr || args->DestroyMutex != nullptr ||
                         args->LockMutex != nullptr || args->UnlockMutex != nullptr;
        const bool all = args->CreateMutex != nullptr && args->DestroyMutex != nullptr &&
                         args->LockMutex != nullptr && args->UnlockMutex != nullptr;
        if (any && !all) {
            return CKR_ARGUMENTS_BAD;
        }
        // The module locks with the system's primitives; a caller that allows only its own
        // cannot be served.
        if (any && (args->flags & CKF_OS_LOCKING_OK) == 0) {
            return CKR_CANT_LOCK;
        }
    }
    // RSA and DER come from the crypto library; its configuration file must not load anything
    // into the host's process on our behalf.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        return CKR_GENERAL_ERROR;
    }
    // The configuration is loaded before any module exists, so a failing load leaves g_module
    // null.
    std::vector<SlotConfig> slots;
    CK_RV rv = config_load(&slots);
    if (rv != CKR_OK) {
        return rv;
    }
    auto m = std::make_unique<Module>();
    for (const SlotConfig &c : slots) {
        auto t = std::make_unique<Token>();
        t->cfg = c;
        m->tokens.push_back(std::move(t));
    }
    // Stores are opened only for slots marked present. On a failure the unique_ptr frees the
    // partly built module and g_module stays null, so a later C_Initialize starts over.
    for (auto &t : m->tokens) {
        if (!t->cfg.present) {
            continue;
        }
        rv = store_open_token(m.get(), t.get());
        if (rv != CKR_OK) {
            return rv;
        }
    }
    // The module is published only after every present token has opened.
    g_module = m.release();
    return CKR_OK;
}

CK_RV C_Finalize(void *reserved)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    if (reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Closing every session of each token also logs that token out, since none remain.
    for (auto &t : g_module->tokens) {
        end_sessions(g_module, t.get());
    }
    // Deleting the module destroys its tokens, whose destructors wipe their keys. Resetting
    // g_module lets C_Initialize run again.
    delete g_module;
    g_module = nullptr;
    return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO *info)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    memset(info, 0, sizeof(*info));
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    pad(info->manufacturerID, sizeof(info->manufacturerID), manufacturer);
    pad(info->libraryDescription, sizeof(info->libraryDescription), "Velumark soft token");
    info->libraryVersion.major = 0;
    info->libraryVersion.minor = 1;
    return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID *slot_list, CK_ULONG *count)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Two-call convention: with a null list only the count is reported; with a short buffer the
    // needed count comes back with CKR_BUFFER_TOO_SMALL. With three configured slots, two of them
    // present, and token_present set, two IDs are listed.
    std::vector<CK_SLOT_ID> ids;
    for (const auto &t : g_module->tokens) {
        if (!token_present || t->cfg.present) {
            ids.push_back(t->cfg.id);
        }
    }
    if (slot_list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), slot_list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO *info)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Slots without a present token are still found here; they are reported without
    // CKF_TOKEN_PRESENT.
    const Token *t = g_module->token(slot_id);
    if (t == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    memset(info, 0, sizeof(*info));
    // The slot number is appended in decimal and cut off if the text is longer than the field.
    pad(info->slotDescription, sizeof(info->slotDescription),
        "Velumark soft token slot " + std::to_string(slot_id));
    pad(info->manufacturerID, sizeof(info->manufacturerID), manufacturer);
    info->flags = t->cfg.present ? CKF_TOKEN_PRESENT : 0;
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
    return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO *info)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const Token *t = g_module->token(slot_id);
    if (t == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!t->cfg.present) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    memset(info, 0, sizeof(*info));
    pad(info->label, sizeof(info->label), t->cfg.label);
    pad(info->manufacturerID, sizeof(info->manufacturerID), manufacturer);
    pad(info->model, sizeof(info->model), "softtoken");
    pad(info->serialNumber, sizeof(info->serialNumber), t->cfg.serial);
    pad(info->utcTime, sizeof(info->utcTime), "");
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    if (t->initialized) {
        info->flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
        // PIN flags compare the stored tries count with the configured maximum. With max_tries 5,
        // a count of 5 or more sets locked, 4 sets count-low and final-try, 1 to 3 set count-low,
        // and 0 sets none. A failed read sets no PIN flag.
        CK_ULONG tries = 0;
        if (store_read_tries(t, &tries) == CKR_OK) {
            if (tries >= t->cfg.max_tries) {
                info->flags |= CKF_USER_PIN_LOCKED;
            } else if (tries > 0) {
                info->flags |= CKF_USER_PIN_COUNT_LOW;
                if (tries + 1 == t->cfg.max_tries) {
                    info->flags |= CKF_USER_PIN_FINAL_TRY;
                }
            }
        }
    }
    // Session totals are counted from the live session map on each call.
    CK_ULONG all = 0;
    CK_ULONG rw = 0;
    for (const auto &s : g_module->sessions) {
        if (s.second.token == t) {
            ++all;
            rw += s.second.rw ? 1 : 0;
        }
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = all;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = 255;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
    return CKR_OK;
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE *list, CK_ULONG *count)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (g_module->token(slot_id) == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    // Every known slot, present or not, reports the same mechanism list, using the same two-call
    // convention as the slot list.
    size_t n = 0;
    const CK_MECHANISM_TYPE *all = mech_list(&n);
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(all, all + n, list);
    *count = n;
    return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (g_module->token(slot_id) == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    return mech_info(type, info) ? CKR_OK : CKR_MECHANISM_INVALID;
}

} // extern "C"
