// The soft token's object files, read when C_Initialize opens a token: the module's sources are
// built into the target and driven through its entry points on one token in a temporary folder.
// Each input goes into the token's objects/ folder as it is ("VSTO" header, digest or sealed
// part, attribute record); an input that is an attribute record is also written by the module's
// own writer as a public and as a private object, so that mutations of the record get past the
// digest and the seal. Then the module opens the token, opens the private objects under the
// fixed token key of the seeds (what a login does, without its PBKDF2), and every object it
// found is read (C_GetAttributeValue), signed with (GOST R 34.10 and RSA), decrypted with and
// derived from (VKO), as a caller of the module would.
#include "st_internal.h"

#include "base/kvt_wipe.h"
#include "fuzz_env.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const CK_SLOT_ID slot = 1;
const char *const file_names[] = {"input.obj", "public.obj", "private.obj"};

struct Folder {
    std::string token;
    std::string objects;
};

// The configuration of one token in a temporary folder; the first C_Initialize makes its folders.
const Folder &folder()
{
    static const Folder f = [] {
        const std::string dir = fuzz_env::temp_dir("softtoken");
        if (!fuzz_env::write_file(dir + "/softtoken.conf", "[slot 1]\nlabel = Fuzz token\ndir = token\n")) {
            std::abort();
        }
        setenv("VELUMARK_SOFTTOKEN_CONF", (dir + "/softtoken.conf").c_str(), 1);
        if (C_Initialize(nullptr) != CKR_OK || C_Finalize(nullptr) != CKR_OK) {
            std::abort();
        }
        return Folder{dir + "/token", dir + "/token/objects"};
    }();
    return f;
}

// Writes attrs as a token object through the module's writer, sealed under the fixed key when priv.
void write_object(const std::map<CK_ATTRIBUTE_TYPE, st::Bytes> &attrs, bool priv, const char *file)
{
    st::Token t;
    t.cfg.id = slot;
    t.cfg.dir = folder().token;
    std::memcpy(t.token_key, fuzz_env::sealing_key(), sizeof(t.token_key));
    st::Object obj;
    obj.attrs = attrs;
    obj.priv = priv;
    obj.file = file;
    if (st::store_write_object(&t, &obj) != CKR_OK) {
        std::abort();
    }
}

// Whether the library's RSA on this object's numbers stays quick: no number above 4096 bits.
bool rsa_sized(const st::Object &obj)
{
    for (const CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                         CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        const st::Bytes *b = obj.get(type);
        if (b != nullptr && b->size() > 512) {
            return false;
        }
    }
    CK_ULONG bits = 0;
    return !obj.get_ulong(CKA_MODULUS_BITS, &bits) || bits <= 4096;
}

void read_attributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h)
{
    static const CK_ATTRIBUTE_TYPE types[] = {
        CKA_CLASS,           CKA_KEY_TYPE,    CKA_ID,        CKA_LABEL,         CKA_TOKEN,
        CKA_PRIVATE,         CKA_VALUE,       CKA_SENSITIVE, CKA_EXTRACTABLE,   CKA_MODULUS,
        CKA_MODULUS_BITS,    CKA_SUBJECT,     CKA_ISSUER,    CKA_SERIAL_NUMBER, CKA_CERTIFICATE_TYPE,
        CKA_PRIME_1,         CKA_COEFFICIENT, CKA_SIGN,      CKA_DERIVE,        CKA_GOSTR3410_PARAMS,
        CKA_GOSTR3411_PARAMS};
    for (const CK_ATTRIBUTE_TYPE type : types) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (C_GetAttributeValue(s, h, &a, 1) != CKR_OK) {
            continue;
        }
        std::vector<uint8_t> value(a.ulValueLen + 1);
        a.pValue = value.data();
        if (C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen + 1 != value.size()) {
            std::abort();
        }
    }
}

void sign_with(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_MECHANISM_TYPE type, size_t len)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    if (C_SignInit(s, &mech, h) != CKR_OK) {
        return;
    }
    std::vector<uint8_t> data(len, 0x5A);
    CK_ULONG sig_len = 0;
    if (C_Sign(s, data.data(), data.size(), nullptr, &sig_len) != CKR_OK) {
        return;
    }
    std::vector<uint8_t> sig(sig_len);
    C_Sign(s, data.data(), data.size(), sig.data(), &sig_len);
}

void decrypt_with(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, size_t len)
{
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    if (C_DecryptInit(s, &mech, h) != CKR_OK) {
        return;
    }
    std::vector<uint8_t> in(len, 0);
    if (len > 1) {
        in[1] = 2;
    }
    CK_ULONG out_len = 0;
    if (C_Decrypt(s, in.data(), in.size(), nullptr, &out_len) != CKR_OK) {
        return;
    }
    std::vector<uint8_t> out(out_len);
    C_Decrypt(s, in.data(), in.size(), out.data(), &out_len);
}

void derive_from(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, const st::Object &obj)
{
    // The peer is the key's own public key when it can be computed, so that VKO runs through.
    st::Bytes peer(128, 0);
    const st::Bytes *params = obj.get(CKA_GOSTR3410_PARAMS);
    const st::Bytes *value = obj.get(CKA_VALUE);
    if (params != nullptr && value != nullptr) {
        st::Bytes pub;
        if (st::gost_public_from_private(*params, kvt_secret(value->data(), value->size()), &pub)) {
            peer = pub;
        }
    }
    uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const CK_MECHANISM_TYPE type : {CKM_GOSTR3410_DERIVE, CKM_GOSTR3410_12_DERIVE}) {
        CK_GOSTR3410_DERIVE_PARAMS p = {CKD_NULL, peer.data(), peer.size(), ukm, sizeof ukm};
        CK_MECHANISM mech = {type, &p, sizeof p};
        CK_OBJECT_HANDLE key = 0;
        if (C_DeriveKey(s, &mech, h, nullptr, 0, &key) == CKR_OK) {
            C_DestroyObject(s, key);
        }
    }
}

void use_object(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h)
{
    read_attributes(s, h);
    const auto it = st::g_module->objects.find(h);
    if (it == st::g_module->objects.end()) {
        std::abort();
    }
    const st::Object &obj = *it->second;
    CK_ULONG cls = 0;
    if (obj.damaged || !obj.get_ulong(CKA_CLASS, &cls) || cls != CKO_PRIVATE_KEY) {
        return;
    }
    for (const size_t len : {32, 64}) {
        sign_with(s, h, CKM_GOSTR3410, len);
    }
    sign_with(s, h, CKM_GOSTR3410_512, 64);
    derive_from(s, h, obj);
    if (rsa_sized(obj)) {
        sign_with(s, h, CKM_RSA_PKCS, 20);
        CK_ULONG bits = 0;
        decrypt_with(s, h, obj.get_ulong(CKA_MODULUS_BITS, &bits) ? (bits + 7) / 8 : 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Folder &f = folder();
    if (size > (1u << 16)) {
        return -1;
    }
    for (const char *name : file_names) {
        unlink((f.objects + "/" + name).c_str());
    }
    if (!fuzz_env::write_file(f.objects + "/" + file_names[0], data, size)) {
        std::abort();
    }
    std::map<CK_ATTRIBUTE_TYPE, st::Bytes> attrs;
    if (st::parse_attrs(data, size, &attrs)) {
        write_object(attrs, false, file_names[1]);
        write_object(attrs, true, file_names[2]);
    }
    for (auto &a : attrs) {
        kvt_wipe(a.second.data(), a.second.size());
    }
    if (C_Initialize(nullptr) != CKR_OK) {
        std::abort();
    }
    st::Token *t = st::g_module->token(slot);
    if (t == nullptr) {
        std::abort();
    }
    std::memcpy(t->token_key, fuzz_env::sealing_key(), sizeof(t->token_key));
    t->logged_in = true;
    st::store_open_private(st::g_module, t);

    CK_SESSION_HANDLE s = 0;
    if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        C_FindObjectsInit(s, nullptr, 0) != CKR_OK) {
        std::abort();
    }
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    if (C_FindObjects(s, found, 8, &count) != CKR_OK || C_FindObjectsFinal(s) != CKR_OK) {
        std::abort();
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        use_object(s, found[i]);
    }
    if (C_CloseSession(s) != CKR_OK || C_Finalize(nullptr) != CKR_OK) {
        std::abort();
    }
    return 0;
}
