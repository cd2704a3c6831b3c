// Sessions, login and the object entry points of the soft token.
#include "st_internal.h"

#include <cstring>

#include "base/kvt_random.h"
#include "kvt_common.h"

namespace st
{
namespace
{

// The entry checks every session call starts with: the module, then the session.
struct SessionEntry {
    Entry entry;
    Session *s = nullptr;
    CK_RV rv = CKR_OK;
    // Entry is checked first and its result kept in rv; the session is looked up only when it
    // passed, so s stays null whenever rv is not CKR_OK and callers must test rv before touching
    // s.
    explicit SessionEntry(CK_SESSION_HANDLE h)
    {
        rv = entry.rv();
        if (rv == CKR_OK) {
            s = session_of(g_module, h);
            rv = s == nullptr ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
        }
    }
};

// Only secret attributes of private or secret keys can be hidden. An absent CKA_CLASS leaves cls
// at 0 (CKO_DATA in PKCS#11), so such an object's attributes read freely. A key reads its secret
// parts only when CKA_SENSITIVE is false and CKA_EXTRACTABLE is true; absent, they default to
// false and true, so a key with neither attribute is readable.
bool attribute_readable(const Object &obj, CK_ATTRIBUTE_TYPE type)
{
    if (!is_secret_attribute(type)) {
        return true;
    }
    CK_ULONG cls = 0;
    obj.get_ulong(CKA_CLASS, &cls);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) {
        return true;
    }
    return !obj.get_bool(CKA_SENSITIVE, false) && obj.get_bool(CKA_EXTRACTABLE, true);
}

// Attributes that make an object what it is: never changed after creation.
bool attribute_fixed(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_GOSTR3410_PARAMS:
    case CKA_GOSTR3411_PARAMS:
    case CKA_LOCAL:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_KEY_GEN_MECHANISM:
        return true;
    default:
        // Secret attributes (key values and the like) are fixed too, so a key's secret cannot be
        // swapped in place.
        return is_secret_attribute(type);
    }
}

} // namespace
} // namespace st

using namespace st;

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, void *, CK_NOTIFY, CK_SESSION_HANDLE *session)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    if (session == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Token *t = g_module->token(slot_id);
    if (t == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!t->cfg.present) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    // Only serial sessions are accepted; CKF_RW_SESSION alone decides whether the session may
    // change token objects.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    Session s;
    // Handles come from a counter that only grows, so a closed session's handle is not handed out
    // again while the module lives.
    s.handle = g_module->next_session++;
    s.token = t;
    s.rw = (flags & CKF_RW_SESSION) != 0;
    g_module->sessions.emplace(s.handle, s);
    *session = s.handle;
    return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    // The token is read out before erase, because e.s points at the map entry that erase destroys.
    Token *t = e.s->token;
    // Session objects go first, while the session still exists; session_closed then sees the token
    // with this session already gone.
    destroy_session_objects(g_module, session);
    g_module->sessions.erase(session);
    session_closed(g_module, t);
    return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot_id)
{
    Entry entry;
    if (entry.rv() != CKR_OK) {
        return entry.rv();
    }
    Token *t = g_module->token(slot_id);
    if (t == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    end_sessions(g_module, t);
    return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO *info)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Zeroing first leaves ulDeviceError and any padding at 0.
    memset(info, 0, sizeof(*info));
    info->slotID = e.s->token->cfg.id;
    const bool in = e.s->token->logged_in;
    // Login is kept per token, so every session of a logged-in token reports user functions; for
    // example, a read-only session after C_Login gives CKS_RO_USER_FUNCTIONS.
    info->state = e.s->rw ? (in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION)
                          : (in ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    info->flags = CKF_SERIAL_SESSION | (e.s->rw ? CKF_RW_SESSION : 0);
    return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, unsigned char *pin, CK_ULONG pin_len)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (user_type != CKU_USER) {
        return CKR_USER_TYPE_INVALID;
    }
    Token *t = e.s->token;
    if (t->logged_in) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (!t->initialized) {
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    // A null PIN with length 0 gets past this check but is then refused by the length range below.
    if (pin == nullptr && pin_len > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (pin_len < 4 || pin_len > 255) {
        return CKR_PIN_LEN_RANGE;
    }
    // store_login checks the retry count, opens the sealed token key into t->token_key and counts
    // a wrong PIN; logged_in is set only after it succeeds.
    const CK_RV rv = store_login(t, reinterpret_cast<const char *>(pin), pin_len);
    if (rv != CKR_OK) {
        return rv;
    }
    t->logged_in = true;
    // Needs the token key that store_login just filled, to unseal the token's private objects.
    store_open_private(g_module, t);
    return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE session)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    Token *t = e.s->token;
    if (!t->logged_in) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    // Private objects are closed while the key is still set and before it is wiped.
    store_close_private(g_module, t);
    t->logged_in = false;
    kvt_wipe(t->token_key, sizeof(t->token_key));
    // Operations on private keys end with the login.
    for (auto &s : g_module->sessions) {
        if (s.second.token == t) {
            s.second.op = Op::none;
            s.second.find_active = false;
        }
    }
    return CKR_OK;
}

CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE *object)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (object == nullptr || (templ == nullptr && count > 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    auto obj = std::make_unique<Object>();
    CK_RV rv = apply_template(obj.get(), templ, count);
    if (rv == CKR_OK) {
        // The object is completed, then checked against the session, and stored only if each step
        // returned CKR_OK; on any failure obj is freed here when it leaves scope.
        rv = complete_object(obj.get(), false);
    }
    if (rv == CKR_OK) {
        rv = may_create(*e.s, *obj);
    }
    if (rv == CKR_OK) {
        rv = store_new_object(g_module, e.s, std::move(obj), object);
    }
    return rv;
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    Object *obj = find_object(g_module, *e.s, object);
    if (obj == nullptr) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // A token object needs a read-write session and its file removed first; if removal fails the
    // object stays in memory. Session objects are just erased.
    if (obj->token) {
        if (!e.s->rw) {
            return CKR_SESSION_READ_ONLY;
        }
        const CK_RV rv = store_remove_object(e.s->token, obj);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    g_module->erase(object);
    return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ,
                          CK_ULONG count)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (templ == nullptr && count > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    const Object *obj = find_object(g_module, *e.s, object);
    if (obj == nullptr) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (obj->damaged) {
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = CKR_OK;
    // Every entry is filled even after an error, and rv holds the last error seen; with a missing
    // attribute and then a sensitive one, the call returns CKR_ATTRIBUTE_SENSITIVE.
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE &a = templ[i];
        const Bytes *value = obj->get(a.type);
        if (value == nullptr) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!attribute_readable(*obj, a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (a.pValue == nullptr) {
            a.ulValueLen = value->size();
        } else if (a.ulValueLen < value->size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!value->empty()) {
                memcpy(a.pValue, value->data(), value->size());
            }
            a.ulValueLen = value->size();
        }
    }
    return rv;
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ,
                          CK_ULONG count)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (templ == nullptr && count > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    Object *obj = find_object(g_module, *e.s, object);
    if (obj == nullptr) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (obj->damaged) {
        return CKR_DEVICE_ERROR;
    }
    if (obj->token && !e.s->rw) {
        return CKR_SESSION_READ_ONLY;
    }
    if (!obj->get_bool(CKA_MODIFIABLE, true)) {
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    // Changes are built on a copy, so an early return leaves the object untouched.
    Object changed;
    changed.attrs = obj->attrs;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = templ[i];
        if (a.pValue == nullptr && a.ulValueLen > 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        const uint8_t *p = static_cast<const uint8_t *>(a.pValue);
        const Bytes value = a.ulValueLen > 0 ? Bytes(p, p + a.ulValueLen) : Bytes();
        const Bytes *old = obj->get(a.type);
        // A value equal to the current one is skipped before the fixed check, so resending
        // CKA_CLASS unchanged passes.
        if (old != nullptr && *old == value) {
            continue;
        }
        if (attribute_fixed(a.type)) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        // Sensitive can only be turned on, extractable only off (PKCS#11 v2.40, 4.9).
        if ((a.type == CKA_SENSITIVE || a.type == CKA_EXTRACTABLE) && value.size() != 1) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (a.type == CKA_SENSITIVE && value[0] == CK_FALSE) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        if (a.type == CKA_EXTRACTABLE && value[0] != CK_FALSE) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        changed.attrs[a.type] = value;
    }
    // After the swap the object holds the new attributes and changed holds the old ones; on a
    // failed write the second swap restores them.
    changed.attrs.swap(obj->attrs);
    g_module->ids_changed();
    if (obj->token) {
        const CK_RV rv = store_write_object(e.s->token, obj);
        if (rv != CKR_OK) {
            changed.attrs.swap(obj->attrs);
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (templ == nullptr && count > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (e.s->find_active) {
        return CKR_OPERATION_ACTIVE;
    }
    e.s->found.clear();
    e.s->found_pos = 0;
    const CK_ATTRIBUTE *id = nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        // The last CKA_ID entry with a usable value (or an empty one of length 0) picks the index;
        // an entry with a null pointer and a non-zero length is not used.
        if (templ[i].type == CKA_ID && (templ[i].pValue != nullptr || templ[i].ulValueLen == 0)) {
            id = &templ[i];
        }
    }
    if (id != nullptr) {
        // Searches by CKA_ID, the callers' usual one, go through the index.
        const uint8_t *p = static_cast<const uint8_t *>(id->pValue);
        const Bytes wanted = id->ulValueLen > 0 ? Bytes(p, p + id->ulValueLen) : Bytes();
        for (const CK_OBJECT_HANDLE h : g_module->with_id(wanted)) {
            const Object &obj = *g_module->objects.at(h);
            // The index only narrows the candidates: each is still checked for visibility and
            // against the whole template, CKA_ID included.
            if (visible(*e.s, obj) && matches(obj, templ, count)) {
                e.s->found.push_back(h);
            }
        }
    } else {
        for (const auto &entry : g_module->objects) {
            const Object &obj = *entry.second;
            if (visible(*e.s, obj) && matches(obj, templ, count)) {
                e.s->found.push_back(entry.first);
            }
        }
    }
    // Results are collected here at once; C_FindObjects only walks the list.
    e.s->find_active = true;
    return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *object, CK_ULONG max_count, CK_ULONG *count)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (count == nullptr || (object == nullptr && max_count > 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!e.s->find_active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    CK_ULONG n = 0;
    // found_pos carries on between calls: with 5 results and max_count 2, calls return 2, 2, 1,
    // then 0.
    while (n < max_count && e.s->found_pos < e.s->found.size()) {
        object[n++] = e.s->found[e.s->found_pos++];
    }
    *count = n;
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (!e.s->find_active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    e.s->find_active = false;
    e.s->found.clear();
    return CKR_OK;
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, unsigned char *data, CK_ULONG len)
{
    SessionEntry e(session);
    if (e.rv != CKR_OK) {
        return e.rv;
    }
    if (data == nullptr && len > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // kvt_random_fill reports success as 1; anything else becomes CKR_DEVICE_ERROR.
    return kvt_random_fill(data, len) == 1 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE session, unsigned char *, CK_ULONG)
{
    SessionEntry e(session);
    // The session check still runs first, so a bad handle gives CKR_SESSION_HANDLE_INVALID rather
    // than the seed error.
    return e.rv != CKR_OK ? e.rv : CKR_RANDOM_SEED_NOT_SUPPORTED;
}

} // extern "C"
