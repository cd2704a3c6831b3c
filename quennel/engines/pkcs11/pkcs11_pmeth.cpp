/*
 * The engine's public-key methods for the three GOST key types: those of the engine "gost" (any
 * GOST key signs through its record: token keys through their hook, software keys with their
 * private key), with operation data that adds the label and slot of key generation on the token,
 * the engine's controls, key-pair generation on the token and decryption with token keys.
 */
#include "pkcs11_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engines/common/engine_log.h"
#include "engines/common/kvt_external_key.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "kvt_objects.h"
#include "engines/gost/kvt_pmeth_2012.h"
#include "base/kvt_ptr.h"

namespace
{

// The operation data: the engine "gost"'s first, so that its slots read it as their own.
struct pkcs11_pkey_ctx {
    // A copy of the engine "gost"'s data moved here by init; the buffers its pointers reach, such
    // as the UKM, now belong to this struct.
    kvt_pkey_ctx base;
    // Owned string set through the label control, freed in cleanup and replaced by each new label;
    // null means no CKA_LABEL on generated objects.
    char *label;
    // Zero means the first slot reported with a token present.
    CK_SLOT_ID slot;
};

pkcs11_pkey_ctx *data_of(EVP_PKEY_CTX *ctx)
{
    return static_cast<pkcs11_pkey_ctx *>(EVP_PKEY_CTX_get_data(ctx));
}

// Instantiated once per key type at registration, since the init slot gets no type argument to
// tell the three methods apart.
template <int MethodNid> int pkey_pkcs11_init(EVP_PKEY_CTX *ctx)
{
    if (!pkey_kvt_init(ctx)) {
        return 0;
    }
    // pkey_kvt_init allocated its own data block; it is copied shallowly into the larger struct
    // and only the old block is freed, so any buffers it held move to the new one.
    auto *base = static_cast<kvt_pkey_ctx *>(EVP_PKEY_CTX_get_data(ctx));
    auto *d = static_cast<pkcs11_pkey_ctx *>(OPENSSL_zalloc(sizeof(pkcs11_pkey_ctx)));
    // On allocation failure the engine "gost"'s data is still attached, so its own cleanup
    // releases it.
    if (d == nullptr) {
        pkey_kvt_cleanup(ctx);
        return 0;
    }
    d->base = *base;
    d->base.method_nid = MethodNid;
    OPENSSL_free(base);
    // A context with no key is one for key generation, which gets a default parameter set:
    // paramset A for 512-bit keys, CryptoPro XchA otherwise.
    if (EVP_PKEY_CTX_get0_pkey(ctx) == nullptr) {
        d->base.param_nid = d->base.method_nid == KVT_NID_GOST2012_512 ? KVT_NID_GOST2012_512_PARAMSET_A
                                                                       : KVT_NID_GOST2001_CRYPTOPRO_XCHA;
    }
    EVP_PKEY_CTX_set_data(ctx, d);
    return 1;
}

void pkey_pkcs11_cleanup(EVP_PKEY_CTX *ctx)
{
    pkcs11_pkey_ctx *d = data_of(ctx);
    if (d != nullptr) {
        OPENSSL_free(d->label);
        d->label = nullptr;
    }
    // The rest is left to the engine "gost"'s cleanup, which reads this block through its first
    // member.
    pkey_kvt_cleanup(ctx);
}

int pkey_pkcs11_copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src)
{
    const auto *from = static_cast<const pkcs11_pkey_ctx *>(EVP_PKEY_CTX_get_data(src));
    if (from == nullptr) {
        return 0;
    }
    // memdup copies the pointers too; they are cleared at once so the failure path below never
    // frees buffers the source still owns.
    auto *to = static_cast<pkcs11_pkey_ctx *>(OPENSSL_memdup(from, sizeof *from));
    if (to == nullptr) {
        return 0;
    }
    // The copy owns its UKM and label.
    to->base.ukm = nullptr;
    to->label = nullptr;
    // A UKM of zero length is not copied and leaves the copy's UKM null.
    if (from->base.ukm != nullptr && from->base.ukm_len > 0) {
        to->base.ukm = static_cast<uint8_t *>(OPENSSL_memdup(from->base.ukm, from->base.ukm_len));
    }
    if (from->label != nullptr) {
        to->label = OPENSSL_strdup(from->label);
    }
    // Either duplication failing undoes the whole copy and leaves dst without data.
    if ((from->base.ukm != nullptr && to->base.ukm == nullptr) ||
        (from->label != nullptr && to->label == nullptr)) {
        OPENSSL_free(to->base.ukm);
        OPENSSL_free(to->label);
        OPENSSL_free(to);
        return 0;
    }
    EVP_PKEY_CTX_set_data(dst, to);
    return 1;
}

// The signature parameter control accepts only these nine sets; any other NID, NID_undef included,
// is rejected.
bool sign_paramset_ok(int nid)
{
    static const int accepted[] = {
        KVT_NID_GOST2001_CRYPTOPRO_A,    KVT_NID_GOST2001_CRYPTOPRO_B,
        KVT_NID_GOST2001_CRYPTOPRO_C,    KVT_NID_GOST2001_CRYPTOPRO_XCHA,
        KVT_NID_GOST2001_CRYPTOPRO_XCHB, NID_id_tc26_gost_3410_2012_512_paramSetTest,
        KVT_NID_GOST2012_512_PARAMSET_A, KVT_NID_GOST2012_512_PARAMSET_B,
        KVT_NID_GOST2012_256_PARAMSET_A};
    for (const int a : accepted) {
        if (a == nid) {
            return true;
        }
    }
    return false;
}

int pkey_pkcs11_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
{
    static const char *const fn = "pkey_pkcs11_ctrl";
    pkcs11_pkey_ctx *d = data_of(ctx);
    if (d == nullptr) {
        return 0;
    }
    switch (type) {
    case PKCS11_PKEY_CTRL_LABEL: {
        // A null label clears the stored one; a label that cannot be duplicated leaves the old one
        // in place and reports failure.
        char *copy = p2 != nullptr ? OPENSSL_strdup(static_cast<const char *>(p2)) : nullptr;
        if (p2 != nullptr && copy == nullptr) {
            return 0;
        }
        OPENSSL_free(d->label);
        d->label = copy;
        return 1;
    }
    case PKCS11_PKEY_CTRL_SLOT:
        d->slot = static_cast<CK_SLOT_ID>(p1);
        return 1;
    case PKCS11_PKEY_CTRL_SIGN_PARAMSET:
        if (!sign_paramset_ok(p1)) {
            std::fprintf(stderr, "%s() : unsupported sign parameter NID: %d\n", fn, p1);
            // -2 is OpenSSL's code for an unsupported control value, distinct from 0 for a plain
            // failure.
            return -2;
        }
        d->base.param_nid = p1;
        return 1;
    // Standard OpenSSL controls go to the engine "gost"'s handler unchanged.
    case EVP_PKEY_CTRL_MD:
    case EVP_PKEY_CTRL_PEER_KEY:
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_SET_IV:
    case EVP_PKEY_CTRL_CMS_ENCRYPT:
    case EVP_PKEY_CTRL_CMS_DECRYPT:
    case EVP_PKEY_CTRL_CMS_SIGN:
        return pkey_kvt_ctrl(ctx, type, p1, p2);
    default:
        // The engine "gost"'s own codes (its cipher parameter set among them) are not this engine's.
        std::fprintf(stderr, "%s() : unsupported type: %d\n", fn, type);
        return -2;
    }
}

int engine_command(int cmd, const char *value)
{
    ENGINE *e = ENGINE_by_id(PKCS11_ENGINE_ID);
    if (e == nullptr) {
        return 0;
    }
    // ENGINE_by_id returns its own reference, which is released right after the command.
    const int r = ENGINE_ctrl(e, cmd, 0, const_cast<char *>(value), nullptr);
    ENGINE_free(e);
    return r;
}

int pkey_pkcs11_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value)
{
    // A missing name or value is reported as unsupported.
    if (type == nullptr || value == nullptr) {
        return -2;
    }
    if (std::strcmp(type, "label") == 0) {
        return pkey_pkcs11_ctrl(ctx, PKCS11_PKEY_CTRL_LABEL, 0, const_cast<char *>(value));
    }
    if (std::strcmp(type, "slot") == 0) {
        char *end = nullptr;
        // Decimal only, and the whole value must parse: "3" gives slot 3, while "3x" or an empty
        // string returns 0 without changing the slot.
        const unsigned long slot = std::strtoul(value, &end, 10);
        if (end == value || *end != '\0') {
            return 0;
        }
        return pkey_pkcs11_ctrl(ctx, PKCS11_PKEY_CTRL_SLOT, static_cast<int>(slot), nullptr);
    }
    if (std::strcmp(type, "paramset") == 0) {
        // OBJ_txt2nid accepts a long name, short name or dotted OID; a known object is then
        // checked against the signature list.
        const int nid = OBJ_txt2nid(value);
        if (nid != NID_undef) {
            return pkey_pkcs11_ctrl(ctx, PKCS11_PKEY_CTRL_SIGN_PARAMSET, nid, nullptr);
        }
        // The letters of the engine "gost" ("A", "XA", ...).
        return pkey_kvt_ctrl_gost2012_str(ctx, type, value);
    }
    // The module path and PIN are engine-wide commands, so they affect later operations of the
    // engine, not only this context.
    if (std::strcmp(type, "libname") == 0) {
        return engine_command(PKCS11_CMD_ATTACH_API, value);
    }
    if (std::strcmp(type, "pin") == 0) {
        return engine_command(PKCS11_CMD_LOGIN, value);
    }
    // All other names fall through to the engine "gost"'s string controls.
    return pkey_kvt_ctrl_gost2012_str(ctx, type, value);
}

// ---- Key-pair generation on the token ---------------------------------------------------------

struct KeygenState {
    // Holds what generation has acquired so far, so each failure point releases exactly that
    // through fail().
    p11_module *m = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    bool session_open = false;
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    // Undoes what a failed generation left: both new objects, the session, the module reference.
    void fail()
    {
        // Objects are destroyed through the still-open session before it is closed, and the module
        // reference is dropped last; handles still CK_INVALID_HANDLE are skipped.
        CK_FUNCTION_LIST *f = p11_module_functions(m);
        if (f != nullptr && pub != CK_INVALID_HANDLE) {
            f->C_DestroyObject(session, pub);
        }
        if (f != nullptr && priv != CK_INVALID_HANDLE) {
            f->C_DestroyObject(session, priv);
        }
        if (session_open) {
            p11_module_close_session(m, slot, session);
        }
        pkcs11_unload_library(m);
    }
};

int pkey_pkcs11_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    static const char *const fn = "pkey_pkcs11_keygen";
    pkcs11_pkey_ctx *d = data_of(ctx);
    if (d == nullptr) {
        return -1;
    }
    // Only whether a module path is set matters here; the copy is freed at once and the module is
    // loaded by pkcs11_load_library.
    char *path = pkcs11_get_module_path();
    if (path == nullptr) {
        // Without a module the key pair is made in software, as by the engine "gost".
        return pkey_kvt_keygen(ctx, pkey);
    }
    OPENSSL_free(path);
    const int nid = d->base.method_nid;
    if (nid != KVT_NID_GOST2001 && nid != KVT_NID_GOST2012_256 && nid != KVT_NID_GOST2012_512) {
        return -1;
    }
    KeygenState st;
    st.m = pkcs11_load_library(fn);
    if (st.m == nullptr) {
        engine_log_error("%s() : failed to load PKCS#11 library", fn);
        return -1;
    }
    CK_FUNCTION_LIST *f = p11_module_functions(st.m);
    CK_SLOT_ID slots[256];
    CK_ULONG count = 256;
    // Only slots with a token present are listed; more than 256 of them makes the call return
    // CKR_BUFFER_TOO_SMALL and generation fails.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) {
        engine_log_error("%s() : C_GetSlotList() failed, ret code = %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        st.fail();
        return -1;
    }
    if (count == 0) {
        engine_log_error("%s() : no token found", fn);
        st.fail();
        return -1;
    }
    // A configured slot of 0 selects the first listed slot; any other value is used as given,
    // listed or not.
    st.slot = d->slot != 0 ? d->slot : slots[0];
    // A read-write session is needed to create token objects and to set their IDs later.
    rv = p11_module_open_session(st.m, st.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &st.session);
    if (rv != CKR_OK) {
        engine_log_error("%s() : C_OpenSession() failed, ret code = %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        st.fail();
        return -1;
    }
    st.session_open = true;
    char *pin = pkcs11_get_pin();
    if (pin != nullptr) {
        // The PIN length is taken before the buffer is wiped and freed; with no PIN the session
        // stays logged out.
        rv = p11_module_login(st.m, st.slot, st.session, pin, std::strlen(pin));
        OPENSSL_clear_free(pin, std::strlen(pin));
        if (rv != CKR_OK) {
            engine_log_error("%s() : C_Login() failed: %d (%s)", fn, static_cast<int>(rv),
                             pkcs11_rv_name(rv));
            st.fail();
            return -1;
        }
    }
    const bool is512 = nid == KVT_NID_GOST2012_512;
    CK_MECHANISM mech = {is512 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_KEY_TYPE key_type = is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    uint8_t hash_der[32];
    uint8_t param_der[32];
    // Both OIDs are DER-encoded into 32-byte buffers; a zero length from either, or a parameter
    // set that does not fit the key type, stops generation.
    const size_t hash_len = kvt_obj_der(kvt_gost2012_hash_param_nid(nid), hash_der, sizeof hash_der);
    const size_t param_len = kvt_obj_der(d->base.param_nid, param_der, sizeof param_der);
    if (hash_len == 0 || param_len == 0 || !kvt_gost2012_paramset_ok(nid, d->base.param_nid)) {
        engine_log_error("%s() : unsupported parameter set %d", fn, d->base.param_nid);
        st.fail();
        return -1;
    }
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> pub_t = {{CKA_KEY_TYPE, &key_type, sizeof key_type},
                                       {CKA_GOSTR3411_PARAMS, hash_der, hash_len},
                                       {CKA_GOSTR3410_PARAMS, param_der, param_len},
                                       {CKA_TOKEN, &yes, sizeof yes}};
    // CKA_DERIVE on the private key lets decryption run C_DeriveKey on it.
    std::vector<CK_ATTRIBUTE> priv_t = {
        {CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes}, {CKA_DERIVE, &yes, sizeof yes}};
    // Without a label the objects get none.
    if (d->label != nullptr) {
        const CK_ATTRIBUTE label = {CKA_LABEL, d->label, std::strlen(d->label)};
        // The label goes before CKA_TOKEN in the public template and first in the private one.
        pub_t.insert(pub_t.begin() + 3, label);
        priv_t.insert(priv_t.begin(), label);
    }
    rv = f->C_GenerateKeyPair(st.session, &mech, pub_t.data(), pub_t.size(), priv_t.data(), priv_t.size(),
                              &st.pub, &st.priv);
    if (rv != CKR_OK) {
        // The handles are reset so fail() destroys nothing through handles the failed call may
        // have left.
        st.pub = st.priv = CK_INVALID_HANDLE;
        engine_log_error("%s() : C_GenerateKeyPair() failed, ret code = %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        st.fail();
        return -1;
    }
    // The public value is read into 128 bytes; its length must later equal the record's public key
    // length before it is copied.
    uint8_t value[128];
    CK_ATTRIBUTE va = {CKA_VALUE, value, sizeof value};
    rv = f->C_GetAttributeValue(st.session, st.pub, &va, 1);
    const size_t value_len = rv == CKR_OK ? va.ulValueLen : 0;
    uint8_t id[KVT_GOST_KEY_ID_SIZE];
    // The key ID is derived from the public value and set on both objects so that the pair shares
    // one CKA_ID.
    if (rv != CKR_OK || !pkcs11_id_gen(value, value_len, id)) {
        engine_log_error("%s() : C_GetAttributeValue() failed, ret code = %d (%s)", fn, static_cast<int>(rv),
                         pkcs11_rv_name(rv));
        st.fail();
        return -1;
    }
    CK_ATTRIBUTE ida = {CKA_ID, id, sizeof id};
    for (const CK_OBJECT_HANDLE o : {st.pub, st.priv}) {
        rv = f->C_SetAttributeValue(st.session, o, &ida, 1);
        if (rv != CKR_OK) {
            engine_log_error("%s() : C_SetAttributeValue() failed, ret code = %d (%s)", fn,
                             static_cast<int>(rv), pkcs11_rv_name(rv));
            st.fail();
            return -1;
        }
    }
    kvt_gost2012_key *rec = kvt_gost2012_key_new();
    auto *k = static_cast<pkcs11_key_ctx *>(OPENSSL_zalloc(sizeof(pkcs11_key_ctx)));
    // EVP_PKEY_assign comes last, so on any earlier failure rec is still unowned and freed here;
    // once it succeeds pkey owns rec.
    if (rec == nullptr || k == nullptr || !fill_GOST2012_params(rec, nid, d->base.param_nid) ||
        rec->public_key_len != value_len || !EVP_PKEY_assign(pkey, nid, rec)) {
        kvt_gost2012_key_free(rec);
        OPENSSL_free(k);
        st.fail();
        return -1;
    }
    std::memcpy(rec->public_key, value, value_len);
    std::memcpy(rec->key_id, id, sizeof id);
    k->key_nid = nid;
    // k takes over the module reference and open session, to be released by pkcs11_key_free given
    // to the hook below; fail() is not called past this point.
    k->module = st.m;
    k->slot = st.slot;
    k->session = st.session;
    k->key_object = st.priv;
    // From here on signatures with this key go through pkcs11_gost_sign on the token object
    // st.priv.
    kvt_gost2012_key_set_sign_hook(rec, pkcs11_gost_sign, k, pkcs11_key_free);
    ENGINE *e = ENGINE_by_id(PKCS11_ENGINE_ID);
    if (e != nullptr) {
        // The key is bound to this engine only when the engine is registered; otherwise it stays
        // unbound.
        EVP_PKEY_set1_engine(pkey, e);
        ENGINE_free(e);
    }
    std::string hex;
    char b[3];
    // Each byte becomes two lowercase hex digits; b holds two digits plus the terminator, so an ID
    // of n bytes prints as 2n characters.
    for (const uint8_t c : id) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    std::printf("key ID = %s\n", hex.c_str());
    std::fflush(stdout);
    return 1;
}

} // namespace

extern "C" int register_pmeth_pkcs11(int nid, EVP_PKEY_METHOD **pmeth, int flags)
{
    // Only the three GOST key types are accepted; others print an error and register nothing.
    if (nid != KVT_NID_GOST2001 && nid != KVT_NID_GOST2012_256 && nid != KVT_NID_GOST2012_512) {
        std::fprintf(stderr, "register_pmeth_pkcs11: Unsupported NID %d", nid);
        return 0;
    }
    if (!register_pmeth_kvt(nid, pmeth, flags) || *pmeth == nullptr) {
        return 0;
    }
    // Slots not set here keep the engine "gost"'s functions, so signing and verification stay its
    // own.
    EVP_PKEY_meth_set_init(*pmeth, nid == KVT_NID_GOST2001       ? pkey_pkcs11_init<KVT_NID_GOST2001>
                                   : nid == KVT_NID_GOST2012_256 ? pkey_pkcs11_init<KVT_NID_GOST2012_256>
                                                                 : pkey_pkcs11_init<KVT_NID_GOST2012_512>);
    EVP_PKEY_meth_set_copy(*pmeth, pkey_pkcs11_copy);
    EVP_PKEY_meth_set_cleanup(*pmeth, pkey_pkcs11_cleanup);
    EVP_PKEY_meth_set_ctrl(*pmeth, pkey_pkcs11_ctrl, pkey_pkcs11_ctrl_str);
    // Null keygen_init and decrypt_init leave no init step for those operations.
    EVP_PKEY_meth_set_keygen(*pmeth, nullptr, pkey_pkcs11_keygen);
    EVP_PKEY_meth_set_decrypt(*pmeth, nullptr, pkey_pkcs11_decrypt);
    return 1;
}
