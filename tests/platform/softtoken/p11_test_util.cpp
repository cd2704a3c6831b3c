/*
 * Wraps a PKCS#11 module opened with dlopen, with the call pairs the tests repeat: a length query
 * followed by the real call for slot lists, attribute values and signatures, and a find loop that
 * always closes its search. Attrs builds attribute templates whose values live in heap buffers, so
 * the CK_ATTRIBUTE list it hands out stays valid while any copy of the builder lives. The
 * configuration writers set out the soft token's and softhsm2's files under a test directory
 * before the module is loaded. gost_spki assembles a DER SubjectPublicKeyInfo from raw key bytes
 * with two small DER helpers.
 */
#include "p11_test_util.h"

#include <dlfcn.h>

#include <cstring>

#include "test_process.h"

namespace p11test
{

// Returns nullptr when the library cannot be opened, lacks C_GetFunctionList, or that call fails
// or yields no list; in the later cases m's destructor closes the handle.
std::unique_ptr<Module> Module::load(const std::string &path)
{
    auto m = std::unique_ptr<Module>(new Module());
    m->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m->handle_ == nullptr) {
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m->handle_, "C_GetFunctionList"));
    if (get == nullptr || get(&m->f_) != CKR_OK || m->f_ == nullptr) {
        return nullptr;
    }
    return m;
}

Module::~Module()
{
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

// A null buffer first asks for the count, then the ids are fetched. The second call may report
// fewer slots, hence the resize to the returned n. Any failure yields an empty list, like a module
// with no slots.
std::vector<CK_SLOT_ID> Module::slots(bool token_present) const
{
    CK_ULONG n = 0;
    if (f_->C_GetSlotList(token_present ? CK_TRUE : CK_FALSE, nullptr, &n) != CKR_OK) {
        return {};
    }
    std::vector<CK_SLOT_ID> ids(n);
    if (n > 0 && f_->C_GetSlotList(token_present ? CK_TRUE : CK_FALSE, ids.data(), &n) != CKR_OK) {
        return {};
    }
    ids.resize(n);
    return ids;
}

CK_SESSION_HANDLE Module::open(CK_SLOT_ID slot, bool rw) const
{
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    if (f_->C_OpenSession(slot, flags, nullptr, nullptr, &s) != CKR_OK) {
        return CK_INVALID_HANDLE;
    }
    return s;
}

// Results come in batches of 16 until the module returns none or an error; e.g. 20 matches arrive
// as 16, then 4, then 0. C_FindObjectsFinal runs whenever Init succeeded, so no search is left
// active. An empty template matches every object the session sees.
std::vector<CK_OBJECT_HANDLE> Module::find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> templ) const
{
    std::vector<CK_OBJECT_HANDLE> out;
    if (f_->C_FindObjectsInit(s, templ.empty() ? nullptr : templ.data(), templ.size()) != CKR_OK) {
        return out;
    }
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    while (f_->C_FindObjects(s, batch, 16, &n) == CKR_OK && n > 0) {
        out.insert(out.end(), batch, batch + n);
    }
    f_->C_FindObjectsFinal(s);
    return out;
}

// The first call, with pValue null, learns the length; the second fills a buffer of that size. A
// failure and an empty value both give empty bytes, so only *rv tells them apart.
Bytes Module::attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, CK_RV *rv) const
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV r = f_->C_GetAttributeValue(s, obj, &a, 1);
    Bytes out;
    if (r == CKR_OK) {
        out.resize(a.ulValueLen);
        a.pValue = out.data();
        r = f_->C_GetAttributeValue(s, obj, &a, 1);
        out.resize(r == CKR_OK ? a.ulValueLen : 0);
    }
    if (rv != nullptr) {
        *rv = r;
    }
    return out;
}

// The input is copied because C_Sign takes a non-const pointer. The null-buffer C_Sign only
// reports the length and leaves the operation active, so the second call finishes it.
Bytes Module::sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes &data,
                   CK_RV *rv) const
{
    CK_MECHANISM m = {mech, nullptr, 0};
    Bytes in = data;
    CK_RV r = f_->C_SignInit(s, &m, key);
    Bytes sig;
    CK_ULONG len = 0;
    if (r == CKR_OK) {
        r = f_->C_Sign(s, in.data(), in.size(), nullptr, &len);
    }
    if (r == CKR_OK) {
        sig.resize(len);
        r = f_->C_Sign(s, in.data(), in.size(), sig.data(), &len);
        sig.resize(r == CKR_OK ? len : 0);
    }
    if (rv != nullptr) {
        *rv = r;
    }
    return sig;
}

// Each value has its own shared buffer, so growing items_ never moves bytes that earlier list()
// results point to, and copies of an Attrs share them.
Attrs &Attrs::add(CK_ATTRIBUTE_TYPE type, const Bytes &value)
{
    items_.emplace_back(type, std::make_shared<Bytes>(value));
    return *this;
}

// Native byte order and width of CK_ULONG, the form PKCS#11 uses for CK_ULONG attributes.
Attrs &Attrs::add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    Bytes b(sizeof(value));
    memcpy(b.data(), &value, sizeof(value));
    return add(type, b);
}

Attrs &Attrs::add_bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    return add(type, Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)});
}

Attrs &Attrs::add_text(CK_ATTRIBUTE_TYPE type, const std::string &value)
{
    return add(type, Bytes(value.begin(), value.end()));
}

// The entries point into the shared buffers, so the list is valid only while this Attrs or a copy
// lives; an empty value becomes a null pointer with length 0.
std::vector<CK_ATTRIBUTE> Attrs::list() const
{
    std::vector<CK_ATTRIBUTE> out;
    for (const auto &item : items_) {
        out.push_back(
            {item.first, item.second->empty() ? nullptr : item.second->data(), item.second->size()});
    }
    return out;
}

// E.g. id "1" with PIN "12345678" gives a section headed [slot 1], dir = token1, and a file
// dir/pin1 with the PIN and a newline, named relatively. s.extra is appended as it is, so it must
// end with a newline.
std::string write_softtoken_conf(const std::string &dir, const std::vector<SlotSpec> &slots)
{
    std::string text = "; soft token of the tests\n";
    for (const SlotSpec &s : slots) {
        text += "[slot " + s.id + "]\n";
        text += "label = " + s.label + "\n";
        text += "serial = " + s.serial + "\n";
        text += "dir = " + (s.dir.empty() ? "token" + s.id : s.dir) + "\n";
        if (!s.pin.empty()) {
            const std::string pin_file = "pin" + s.id;
            vtest::write_file(dir + "/" + pin_file, s.pin + "\n");
            text += "pin_file = " + pin_file + "\n";
        }
        text += "kdf_iter = 1000\n";
        text += s.extra;
    }
    const std::string path = dir + "/softtoken.conf";
    vtest::write_file(path, text);
    return path;
}

// SOFTHSM2_CONF is set only for the softhsm2-util child; the caller sets it in its own environment
// before loading the module. The SO PIN is fixed.
std::string init_softhsm(const std::string &dir, const std::string &label, const std::string &pin)
{
    const std::string tokens = dir + "/softhsm-tokens";
    vtest::run_program({"/bin/mkdir", "-p", tokens});
    const std::string conf = dir + "/softhsm2.conf";
    vtest::write_file(conf, "directories.tokendir = " + tokens +
                                "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    const vtest::RunResult r = vtest::run_program(
        {SOFTHSM2_UTIL, "--init-token", "--free", "--label", label, "--pin", pin, "--so-pin", "87654321"},
        {"SOFTHSM2_CONF=" + conf});
    return r.exit_code == 0 ? conf : "";
}

namespace
{

// Short form below 128 bytes, 0x81 and one byte below 256, 0x82 and two bytes otherwise, so
// content must stay under 65536 bytes. E.g. 300 bytes give tag, 0x82, 0x01, 0x2C.
Bytes der(uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace

Bytes gost_spki(const Bytes &pub, const Bytes &params_oid, const Bytes &hash_oid)
{
    // id-GostR3410-2001, id-tc26-gost3410-12-256, id-tc26-gost3410-12-512
    static const Bytes alg2001 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};
    static const Bytes alg256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
    static const Bytes alg512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02};
    static const Bytes hash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
    // A 128-byte value takes alg512; otherwise hash_oid equal to hash94 takes alg2001, anything
    // else alg256.
    const Bytes &alg = pub.size() == 128 ? alg512 : hash_oid == hash94 ? alg2001 : alg256;
    const Bytes params = der(0x30, cat({params_oid, hash_oid}));
    // The leading 0 is the BIT STRING's count of unused bits; e.g. 64 key bytes become 0x04 0x40
    // and the key, 67 bytes of BIT STRING content.
    const Bytes bits = cat({Bytes{0x00}, der(0x04, pub)});
    return der(0x30, cat({der(0x30, cat({alg, params})), der(0x03, bits)}));
}

} // namespace p11test
