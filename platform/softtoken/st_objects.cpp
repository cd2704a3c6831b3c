// Objects of the soft token: attributes, the defaults of each class, visibility, matching and
// the record form in which token objects are stored.
#include "st_internal.h"

#include <cstring>

#include "kvt_common.h"

namespace st
{

// Keeps token and session objects as maps from attribute type to raw bytes, with accessors that
// read a value as CK_ULONG or boolean only when its size fits exactly. complete_object checks
// sizes, fills each class's defaults and caches the token and private flags that visible and
// may_create consult. store_new_object binds a completed object to its slot and session, writes
// token objects to storage and hands the object to the module. The module assigns handles and
// keeps a CKA_ID index that is rebuilt lazily after changes. serialize_attrs and parse_attrs
// convert the attribute map to and from its stored record.
Object::~Object()
{
    for (auto &a : attrs) {
        kvt_wipe(a.second.data(), a.second.size());
    }
}

Token::~Token()
{
    kvt_wipe(token_key, sizeof(token_key));
}

const Bytes *Object::get(CK_ATTRIBUTE_TYPE type) const
{
    const auto it = attrs.find(type);
    return it == attrs.end() ? nullptr : &it->second;
}

// Returns false, leaving value untouched, unless the attribute holds exactly sizeof(CK_ULONG)
// bytes. The bytes are copied because the stored buffer has no alignment guarantee.
bool Object::get_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG *value) const
{
    const Bytes *b = get(type);
    if (b == nullptr || b->size() != sizeof(CK_ULONG)) {
        return false;
    }
    memcpy(value, b->data(), sizeof(CK_ULONG));
    return true;
}

// The fallback is returned for a missing attribute or one that is not exactly one byte long; any
// nonzero byte counts as true.
bool Object::get_bool(CK_ATTRIBUTE_TYPE type, bool fallback) const
{
    const Bytes *b = get(type);
    if (b == nullptr || b->size() != 1) {
        return fallback;
    }
    return (*b)[0] != 0;
}

void Object::set_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    Bytes b(sizeof(CK_ULONG));
    memcpy(b.data(), &value, sizeof(value));
    attrs[type] = b;
}

void Object::set_bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    // Stored as a single byte, the length that get_bool and complete_object require.
    attrs[type] = Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)};
}

Token *Module::token(CK_SLOT_ID id)
{
    for (auto &t : tokens) {
        if (t->cfg.id == id) {
            return t.get();
        }
    }
    return nullptr;
}

CK_OBJECT_HANDLE Module::add(std::unique_ptr<Object> obj)
{
    // Each added object takes the next counter value as its handle. Every add or erase marks the
    // CKA_ID index stale.
    const CK_OBJECT_HANDLE h = next_object++;
    obj->handle = h;
    objects.emplace(h, std::move(obj));
    id_index_valid_ = false;
    return h;
}

void Module::erase(CK_OBJECT_HANDLE handle)
{
    objects.erase(handle);
    id_index_valid_ = false;
}

// On first use after a change, the index is rebuilt by scanning all objects; objects with an empty
// CKA_ID are indexed under the empty key. The returned reference points into the index or at a
// static empty vector, and the next rebuild clears the index.
const std::vector<CK_OBJECT_HANDLE> &Module::with_id(const Bytes &id)
{
    if (!id_index_valid_) {
        id_index_.clear();
        for (const auto &entry : objects) {
            if (const Bytes *obj_id = entry.second->get(CKA_ID); obj_id != nullptr) {
                id_index_[*obj_id].push_back(entry.first);
            }
        }
        id_index_valid_ = true;
    }
    static const std::vector<CK_OBJECT_HANDLE> none;
    const auto it = id_index_.find(id);
    return it == id_index_.end() ? none : it->second;
}

bool is_secret_attribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
        return true;
    default:
        return false;
    }
}

bool visible(const Session &s, const Object &obj)
{
    // An object shows only in sessions of its own slot, and a private one only while the token is
    // logged in. A session object must also have a nonzero owner; any session of the slot sees it,
    // not just its owner.
    if (obj.slot != s.token->cfg.id) {
        return false;
    }
    if (obj.priv && !s.token->logged_in) {
        return false;
    }
    return obj.token || obj.owner != 0;
}

Object *find_object(Module *m, const Session &s, CK_OBJECT_HANDLE handle)
{
    const auto it = m->objects.find(handle);
    if (it == m->objects.end() || !visible(s, *it->second)) {
        return nullptr;
    }
    return it->second.get();
}

bool matches(const Object &obj, const CK_ATTRIBUTE *templ, CK_ULONG count)
{
    // Every template entry must be present with the same length and bytes, so an empty template
    // matches every object. A zero-length entry matches an empty value without its pValue being
    // read.
    for (CK_ULONG i = 0; i < count; ++i) {
        const Bytes *have = obj.get(templ[i].type);
        if (have == nullptr || have->size() != templ[i].ulValueLen) {
            return false;
        }
        if (!have->empty() && memcmp(have->data(), templ[i].pValue, have->size()) != 0) {
            return false;
        }
    }
    return true;
}

CK_RV apply_template(Object *obj, const CK_ATTRIBUTE *templ, CK_ULONG count)
{
    if (templ == nullptr && count > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // Entries overwrite existing values in order, so a repeated type keeps its last value. If an
    // entry is bad, the entries before it have already been applied.
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = templ[i];
        if (a.pValue == nullptr && a.ulValueLen > 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        const uint8_t *p = static_cast<const uint8_t *>(a.pValue);
        obj->attrs[a.type] = a.ulValueLen > 0 ? Bytes(p, p + a.ulValueLen) : Bytes();
    }
    return CKR_OK;
}

namespace
{

// Attributes whose values must be exactly one byte long in a completed object.
bool is_bool_attribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_SENSITIVE:
    case CKA_EXTRACTABLE:
    case CKA_SIGN:
    case CKA_VERIFY:
    case CKA_DECRYPT:
    case CKA_ENCRYPT:
    case CKA_DERIVE:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_LOCAL:
    case CKA_TRUSTED:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY_RECOVER:
        return true;
    default:
        return false;
    }
}

bool is_ulong_attribute(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE ||
           type == CKA_MODULUS_BITS || type == CKA_VALUE_LEN || type == CKA_KEY_GEN_MECHANISM ||
           type == CKA_CERTIFICATE_CATEGORY;
}

// Defaults never replace a value the caller supplied.
void set_default_bool(Object *obj, CK_ATTRIBUTE_TYPE type, bool value)
{
    if (obj->get(type) == nullptr) {
        obj->set_bool(type, value);
    }
}

void set_default_bytes(Object *obj, CK_ATTRIBUTE_TYPE type)
{
    if (obj->get(type) == nullptr) {
        obj->attrs[type] = Bytes();
    }
}

} // namespace

CK_RV complete_object(Object *obj, bool generated)
{
    // Sizes are checked before any default is added, so only supplied values can fail here.
    for (const auto &a : obj->attrs) {
        if (is_bool_attribute(a.first) && a.second.size() != 1) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (is_ulong_attribute(a.first) && a.second.size() != sizeof(CK_ULONG)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    CK_ULONG cls = 0;
    if (!obj->get_ulong(CKA_CLASS, &cls)) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    const bool is_key = cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY || cls == CKO_PUBLIC_KEY;
    if (!is_key && cls != CKO_CERTIFICATE && cls != CKO_DATA) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    set_default_bool(obj, CKA_TOKEN, false);
    // Private and secret keys default to private; all other classes default to public.
    set_default_bool(obj, CKA_PRIVATE, cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY);
    set_default_bool(obj, CKA_MODIFIABLE, true);
    set_default_bytes(obj, CKA_LABEL);
    CK_ULONG key_type = 0;
    if (is_key) {
        if (!obj->get_ulong(CKA_KEY_TYPE, &key_type)) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        set_default_bytes(obj, CKA_ID);
        set_default_bool(obj, CKA_DERIVE, true);
        set_default_bool(obj, CKA_LOCAL, generated);
    }
    if (cls == CKO_CERTIFICATE) {
        CK_ULONG cert_type = 0;
        if (!obj->get_ulong(CKA_CERTIFICATE_TYPE, &cert_type)) {
            // A missing certificate type becomes X.509; any other given type is refused.
            obj->set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
        } else if (cert_type != CKC_X_509) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (obj->get(CKA_VALUE) == nullptr) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        set_default_bytes(obj, CKA_ID);
        set_default_bytes(obj, CKA_SUBJECT);
        set_default_bool(obj, CKA_TRUSTED, false);
    }
    if (cls == CKO_PUBLIC_KEY) {
        set_default_bool(obj, CKA_VERIFY, true);
        set_default_bool(obj, CKA_ENCRYPT, key_type == CKK_RSA);
    }
    if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) {
        // Private keys never leave the token unless asked; derived secret keys are read back by
        // their callers, so they default to readable.
        const bool private_key = cls == CKO_PRIVATE_KEY;
        set_default_bool(obj, CKA_SENSITIVE, private_key);
        set_default_bool(obj, CKA_EXTRACTABLE, !private_key);
        set_default_bool(obj, CKA_SIGN, true);
        set_default_bool(obj, CKA_DECRYPT, true);
        set_default_bool(obj, CKA_ENCRYPT, !private_key);
        // These are read after SENSITIVE and EXTRACTABLE got their defaults. A generated private
        // key given neither therefore ends with both flags true, and a generated secret key given
        // neither ends with both false.
        set_default_bool(obj, CKA_ALWAYS_SENSITIVE, generated && obj->get_bool(CKA_SENSITIVE, false));
        set_default_bool(obj, CKA_NEVER_EXTRACTABLE, generated && !obj->get_bool(CKA_EXTRACTABLE, true));
    }
    // GOST public and private keys need parameters with a nonzero size n. An n of 64 must go with
    // CKK_GOSTR3410_512, and any other n with the other type. Missing hash parameters are chosen
    // by n. The value must be n bytes for a private key and 2n for a public one: an n of 32 needs
    // 32 and 64.
    if (is_key && (key_type == CKK_GOSTR3410 || key_type == CKK_GOSTR3410_512) && cls != CKO_SECRET_KEY) {
        const Bytes *params = obj->get(CKA_GOSTR3410_PARAMS);
        if (params == nullptr) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        const size_t n = gost_param_size(*params);
        if (n == 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if ((n == 64) != (key_type == CKK_GOSTR3410_512)) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        if (obj->get(CKA_GOSTR3411_PARAMS) == nullptr) {
            obj->attrs[CKA_GOSTR3411_PARAMS] = n == 64 ? oid_hash_2012_512 : oid_hash_2012_256;
        }
        const Bytes *value = obj->get(CKA_VALUE);
        const size_t want = cls == CKO_PUBLIC_KEY ? 2 * n : n;
        if (value == nullptr) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (value->size() != want) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    if (is_key && key_type == CKK_RSA && cls != CKO_SECRET_KEY) {
        if (obj->get(CKA_MODULUS) == nullptr || obj->get(CKA_PUBLIC_EXPONENT) == nullptr) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (cls == CKO_PRIVATE_KEY && obj->get(CKA_PRIVATE_EXPONENT) == nullptr) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        // The bit length comes from the modulus: leading zero bytes are skipped, then the top
        // byte's leading zero bits are subtracted. Bytes 01 FF give 16 - 7 = 9; a 129-byte modulus
        // starting 00 C3 gives 1024; an all-zero modulus gives 0.
        if (obj->get(CKA_MODULUS_BITS) == nullptr) {
            const Bytes &mod = *obj->get(CKA_MODULUS);
            size_t skip = 0;
            while (skip < mod.size() && mod[skip] == 0) {
                ++skip;
            }
            size_t bits = (mod.size() - skip) * 8;
            if (skip < mod.size()) {
                for (uint8_t top = mod[skip]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) {
                    --bits;
                }
            }
            obj->set_ulong(CKA_MODULUS_BITS, bits);
        }
    }
    if (cls == CKO_SECRET_KEY && obj->get(CKA_VALUE) == nullptr) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // Cached from the completed attributes; visible, may_create and store_new_object read these
    // fields rather than the attributes.
    obj->token = obj->get_bool(CKA_TOKEN, false);
    obj->priv = obj->get_bool(CKA_PRIVATE, false);
    return CKR_OK;
}

CK_RV may_create(const Session &s, const Object &obj)
{
    // Token objects need a read-write session; private objects need the token logged in.
    if (obj.token && !s.rw) {
        return CKR_SESSION_READ_ONLY;
    }
    if (obj.priv && !s.token->logged_in) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

CK_RV store_new_object(Module *m, Session *s, std::unique_ptr<Object> obj, CK_OBJECT_HANDLE *handle)
{
    obj->slot = s->token->cfg.id;
    // A token object gets owner 0. A session object is owned by the creating session, and
    // destroy_session_objects removes it with that session.
    obj->owner = obj->token ? 0 : s->handle;
    obj->opened = true;
    if (obj->token) {
        // Storage is written before a handle is assigned. On failure the object is freed, its
        // attributes are wiped and nothing is added.
        const CK_RV rv = store_write_object(s->token, obj.get());
        if (rv != CKR_OK) {
            return rv;
        }
    }
    *handle = m->add(std::move(obj));
    return CKR_OK;
}

void destroy_session_objects(Module *m, CK_SESSION_HANDLE handle)
{
    // Only session objects owned by this handle are removed; token objects stay.
    for (auto it = m->objects.begin(); it != m->objects.end();) {
        if (!it->second->token && it->second->owner == handle) {
            it = m->objects.erase(it);
            m->ids_changed();
        } else {
            ++it;
        }
    }
}

// Record of attributes: "VSTA", a count, then per attribute its type (8 bytes), length (4 bytes)
// and value, integers little-endian.
kvt_secret serialize_attrs(const std::map<CK_ATTRIBUTE_TYPE, Bytes> &attrs)
{
    // Sized once: the record holds private attributes, and no grown copy may be left behind.
    size_t total = 8;
    // Worked size: two attributes of 1 and 8 bytes take 8 + 13 + 20 = 41 bytes.
    for (const auto &a : attrs) {
        total += 12 + a.second.size();
    }
    kvt_secret out;
    out.resize(total);
    std::memcpy(out.data(), "VSTA", 4);
    kvt_store_le32(out.data() + 4, static_cast<uint32_t>(attrs.size()));
    size_t at = 8;
    for (const auto &a : attrs) {
        kvt_store_le64(out.data() + at, static_cast<uint64_t>(a.first));
        kvt_store_le32(out.data() + at + 8, static_cast<uint32_t>(a.second.size()));
        if (!a.second.empty()) {
            memcpy(out.data() + at + 12, a.second.data(), a.second.size());
        }
        at += 12 + a.second.size();
    }
    return out;
}

bool parse_attrs(const uint8_t *p, size_t len, std::map<CK_ATTRIBUTE_TYPE, Bytes> *attrs)
{
    // The output is cleared first; on failure the entries parsed so far remain in it.
    attrs->clear();
    if (len < 8 || memcmp(p, "VSTA", 4) != 0) {
        return false;
    }
    const uint32_t count = kvt_load_le32(p + 4);
    size_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        // Bounds are checked as len - at, which cannot wrap because at never passes len. A
        // declared length beyond the remaining input fails instead of reading past the end.
        if (len - at < 12) {
            return false;
        }
        const CK_ATTRIBUTE_TYPE type = static_cast<CK_ATTRIBUTE_TYPE>(kvt_load_le64(p + at));
        const size_t n = kvt_load_le32(p + at + 8);
        at += 12;
        if (len - at < n) {
            return false;
        }
        (*attrs)[type] = Bytes(p + at, p + at + n);
        at += n;
    }
    // Bytes left over after the declared count make the record invalid.
    return at == len;
}

} // namespace st
