/*
 * Public-key methods of the engine "gost": GOST R 34.10-2001/2012 signing and verification
 * (GOST R 34.10-2012 section 6), parameter and key generation; the MAC key types over the
 * engine's MAC digests (GOST 28147-89 MAC, RFC 5830 7; GOST R 34.13-2015 MAC, section 5.6).
 */
#include "kvt_pmeth_2012.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "engines/common/engine_log.h"
#include "kvt_eng_2012.h"
#include "kvt_gost28147.h"
#include "kvt_gost3410_2012_common.h"
#include "kvt_keyx_2012.h"
#include "kvt_objects.h"

namespace
{

// True only for the three signing key types, not for the DH and agreement NIDs registered below.
// Those types skip "paramset" parsing and get the fixed digest list in the MD check.
bool is_gost_key_type(int nid)
{
    return nid == KVT_NID_GOST2001 || nid == KVT_NID_GOST2012_256 || nid == KVT_NID_GOST2012_512;
}

kvt_pkey_ctx *data_of(EVP_PKEY_CTX *ctx)
{
    return static_cast<kvt_pkey_ctx *>(EVP_PKEY_CTX_get_data(ctx));
}

/* The context of the engine that serves the method of nid. */
KVT2012_ENGINE_CTX *engine_ctx_of_method(int nid)
{
    // ENGINE_get_pkey_meth_engine takes a functional reference on the engine. The context pointer
    // is read before that reference is released.
    ENGINE *e = ENGINE_get_pkey_meth_engine(nid);
    KVT2012_ENGINE_CTX *ctx = kvt_engine_ctx(e);
    if (e != nullptr) {
        ENGINE_finish(e);
    }
    return ctx;
}

int one(EVP_PKEY_CTX *)
{
    return 1;
}

// Init slot for signctx and verifyctx of the MAC types. The key reaches the digest context through
// EVP_PKEY_CTRL_DIGESTINIT instead.
int one_md(EVP_PKEY_CTX *, EVP_MD_CTX *)
{
    return 1;
}

/* Each method's init records its NID, which parameter generation and "paramset" go by. */
template <int MethodNid> int pkey_kvt_init_method(EVP_PKEY_CTX *ctx)
{
    // pkey_kvt_init sets method_nid from the key's base type, or to NID_undef when the context was
    // made from a NID without a key. Overwriting it here lets paramgen and "paramset" know the
    // type either way. Example: a keyless KVT_NID_GOST2012_512 context enters with NID_undef and
    // leaves with KVT_NID_GOST2012_512.
    if (!pkey_kvt_init(ctx)) {
        return 0;
    }
    data_of(ctx)->method_nid = MethodNid;
    return 1;
}

/* "paramset" texts: "0", "A", "B", "C" (256-bit only), "XA", "XB" (256-bit only) or a set's name. */
int paramset_nid(int method_nid, const char *text)
{
    const std::string value(text);
    // GOST 2001 and 2012-256 share the 256-bit sets, so only the 512-bit method picks the 2012-512
    // NIDs. Example: "b" gives KVT_NID_GOST2012_512_PARAMSET_B under the 512-bit method and
    // KVT_NID_GOST2001_CRYPTOPRO_B under the other two.
    const bool is_512 = method_nid == KVT_NID_GOST2012_512;
    if (value.size() == 1) {
        switch (std::toupper(static_cast<unsigned char>(value[0]))) {
        case '0':
            return is_512 ? KVT_NID_GOST2012_512_PARAMSET_TEST : KVT_NID_GOST2001_TEST_PARAMSET;
        case 'A':
            return is_512 ? KVT_NID_GOST2012_512_PARAMSET_A : KVT_NID_GOST2001_CRYPTOPRO_A;
        case 'B':
            return is_512 ? KVT_NID_GOST2012_512_PARAMSET_B : KVT_NID_GOST2001_CRYPTOPRO_B;
        case 'C':
            return is_512 ? NID_undef : KVT_NID_GOST2001_CRYPTOPRO_C;
        default:
            return NID_undef;
        }
    }
    // The "X" sets exist only for 256-bit keys. Under the 512-bit method a two-character text such
    // as "XA" falls through to the name lookup below.
    if (!is_512 && value.size() == 2 && std::toupper(static_cast<unsigned char>(value[0])) == 'X') {
        switch (std::toupper(static_cast<unsigned char>(value[1]))) {
        case 'A':
            return KVT_NID_GOST2001_CRYPTOPRO_XCHA;
        case 'B':
            return KVT_NID_GOST2001_CRYPTOPRO_XCHB;
        default:
            return NID_undef;
        }
    }
    // Any other text is looked up as an object name or OID. kvt_gost2012_paramset_ok decides
    // whether that set suits the method, and only this path logs a refusal.
    const int nid = OBJ_txt2nid(text);
    if (!kvt_gost2012_paramset_ok(method_nid, nid)) {
        engine_log_line("pkey_kvt_ctrl_gost2012_str: invalid parameter set");
        return NID_undef;
    }
    return nid;
}

/* The engine's defaults of parameter generation, by key type. */
int default_paramset(int method_nid)
{
    // Only the three signing methods have an engine default. A DH or agreement method, or a
    // missing engine context, gives NID_undef, and paramgen then fails unless a set was chosen.
    const KVT2012_ENGINE_CTX *ectx = engine_ctx_of_method(method_nid);
    if (ectx == nullptr) {
        return NID_undef;
    }
    if (method_nid == KVT_NID_GOST2001) {
        return static_cast<int>(ectx->gost2001_paramset_nid);
    }
    if (method_nid == KVT_NID_GOST2012_256) {
        return static_cast<int>(ectx->gost2012_256_paramset_nid);
    }
    if (method_nid == KVT_NID_GOST2012_512) {
        return static_cast<int>(ectx->gost2012_512_paramset_nid);
    }
    return NID_undef;
}

/*
 * The MAC key types differ in NID, MAC size and the names their messages carry.
 */
struct MacInfo {
    // Key type NID, also the only digest type EVP_PKEY_CTRL_MD accepts for that key type.
    int nid;
    // Tag length answered to a sign size query: 4 bytes for the 28147-89 and Magma MACs, 8 for
    // Kuznyechik.
    size_t mac_size;
    const char *md_fn;     /* invalid digest (EVP_PKEY_CTRL_MD) */
    const char *ctrl_fn;   /* wrong key length, key not set */
    const char *key_fn;    /* "key" of wrong length */
    const char *hexkey_fn; /* "hexkey" of wrong length */
};

constexpr MacInfo kGostMac = {KVT_NID_GOST_MAC,        4,
                              "pkey_kvt_mac_ctrl",     "pkey_kvt_mac_ctrl",
                              "pkey_kvt_mac_ctrl_str", "pkey_kvt_mac_ctrl_str"};
constexpr MacInfo kKuznechikMac = {KVT_NID_KUZNECHIK_MAC,   8,
                                   "pkey_kvt_mac_ctrl",     "pkey_kvt_kuznechik_mac_ctrl",
                                   "pkey_kvt_mac_ctrl_str", "pkey_kvt_kuznechik_mac_ctrl_str"};
constexpr MacInfo kMagmaMac = {KVT_NID_MAGMA_MAC,
                               4,
                               "pkey_kvt_magma_mac_ctrl",
                               "pkey_kvt_magma_mac_ctrl",
                               "pkey_kvt_magma_mac_ctrl_str",
                               "pkey_kvt_magma_mac_ctrl_str"};

/* The MAC of the TLS suite with GOST R 34.10-2012 keys: "gost-mac" under parameter set Z. */
constexpr MacInfo kGostMac12 = {KVT_NID_GOST_MAC_12,     4,
                                "pkey_kvt_mac_ctrl",     "pkey_kvt_mac_ctrl",
                                "pkey_kvt_mac_ctrl_str", "pkey_kvt_mac_ctrl_str"};

// Every MAC key type takes exactly 32 bytes, whether from control, "key" or "hexkey". The same 32
// is passed to the digest with KVT_CTRL_SET_KEY.
constexpr size_t kMacKeySize = 32;

kvt_mac_pkey_ctx *mac_data_of(EVP_PKEY_CTX *ctx)
{
    return static_cast<kvt_mac_pkey_ctx *>(EVP_PKEY_CTX_get_data(ctx));
}

int pkey_kvt_mac_init(EVP_PKEY_CTX *ctx)
{
    // Zeroed, so key_set is 0 and md is null until a control sets them.
    void *data = OPENSSL_zalloc(sizeof(kvt_mac_pkey_ctx));
    if (data == nullptr) {
        return 0;
    }
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

int pkey_kvt_mac_copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src)
{
    const kvt_mac_pkey_ctx *from = static_cast<const kvt_mac_pkey_ctx *>(EVP_PKEY_CTX_get_data(src));
    // Duplicates the whole context, including the key bytes, key_set and the digest pointer. A
    // missing source or a failed duplicate returns 0, and any duplicate made is wiped before it is
    // freed.
    void *data = OPENSSL_memdup(from, sizeof *from);
    if (from == nullptr || data == nullptr) {
        OPENSSL_clear_free(data, sizeof *from);
        return 0;
    }
    EVP_PKEY_CTX_set_data(dst, data);
    return 1;
}

void pkey_kvt_mac_cleanup(EVP_PKEY_CTX *ctx)
{
    // Wipes the key bytes before freeing. Clearing the data pointer makes later controls on this
    // context return 0.
    OPENSSL_clear_free(mac_data_of(ctx), sizeof(kvt_mac_pkey_ctx));
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

int pkey_kvt_mac_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey, int nid)
{
    const kvt_mac_pkey_ctx *data = mac_data_of(ctx);
    // Keygen only packages a key set earlier by control, "key" or "hexkey"; it draws no random
    // bytes.
    if (data == nullptr || !data->key_set) {
        engine_log_line("pkey_kvt_mac_keygen: key not set");
        return 0;
    }
    void *key = OPENSSL_memdup(data->key, kMacKeySize);
    // On success the EVP_PKEY owns the 32-byte copy as its key data, which DIGESTINIT can read
    // back. On failure the copy is wiped and freed here.
    if (key == nullptr || !EVP_PKEY_assign(pkey, nid, key)) {
        OPENSSL_clear_free(key, kMacKeySize);
        return 0;
    }
    return 1;
}

int set_mac_key(kvt_mac_pkey_ctx *data, const MacInfo &mac, const unsigned char *key, long len)
{
    // A null key or any length other than 32 is refused and the length is logged. For example, 16
    // logs "wrong key length = 16", and a key set earlier is kept.
    if (key == nullptr || len != static_cast<long>(kMacKeySize)) {
        engine_log_line("%s: wrong key length = %d", mac.ctrl_fn, static_cast<int>(len));
        return 0;
    }
    std::memcpy(data->key, key, kMacKeySize);
    data->key_set = 1;
    return 1;
}

int pkey_kvt_mac_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2, const MacInfo &mac)
{
    kvt_mac_pkey_ctx *data = mac_data_of(ctx);
    if (data == nullptr) {
        return 0;
    }
    switch (type) {
    case EVP_PKEY_CTRL_MD: {
        const EVP_MD *md = static_cast<const EVP_MD *>(p2);
        // Only the MAC digest of this very key type is allowed; for kMagmaMac that means a digest
        // of type KVT_NID_MAGMA_MAC.
        if (md == nullptr || EVP_MD_get_type(md) != mac.nid) {
            engine_log_line("%s: EVP_PKEY_CTRL_MD invalid digest type", mac.md_fn);
            return 0;
        }
        data->md = md;
        return 1;
    }
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
        return 1;
    case EVP_PKEY_CTRL_SET_MAC_KEY:
        return set_mac_key(data, mac, static_cast<const unsigned char *>(p2), p1);
    case EVP_PKEY_CTRL_DIGESTINIT: {
        // A key set on this context wins over the EVP_PKEY's key data, which for keys from
        // pkey_kvt_mac_keygen is their 32-byte copy.
        const unsigned char *key = data->key_set ? data->key : nullptr;
        if (key == nullptr) {
            EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
            key = pkey != nullptr ? static_cast<const unsigned char *>(EVP_PKEY_get0(pkey)) : nullptr;
        }
        if (key == nullptr) {
            engine_log_line("%s: EVP_PKEY_CTRL_DIGESTINIT MAC key not set", mac.ctrl_fn);
            return 0;
        }
        // Keys the digest context passed in p2 through its own control, with arg 32.
        return EVP_MD_CTX_ctrl(static_cast<EVP_MD_CTX *>(p2), KVT_CTRL_SET_KEY, static_cast<int>(kMacKeySize),
                               const_cast<unsigned char *>(key));
    }
    default:
        return -2;
    }
}

int pkey_kvt_mac_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value, const MacInfo &mac)
{
    kvt_mac_pkey_ctx *data = mac_data_of(ctx);
    if (data == nullptr || type == nullptr) {
        return 0;
    }
    // "key" uses the text's own bytes as the key, so it must be exactly 32 characters. A null
    // value counts as length 0.
    if (std::strcmp(type, "key") == 0) {
        const size_t len = value != nullptr ? std::strlen(value) : 0;
        if (len != kMacKeySize) {
            engine_log_line("%s: invalid key string length = %d", mac.key_fn, static_cast<int>(len));
            return 0;
        }
        std::memcpy(data->key, value, kMacKeySize);
        data->key_set = 1;
        return 1;
    }
    if (std::strcmp(type, "hexkey") == 0) {
        long len = 0;
        // Hex decoding must yield 32 bytes, i.e. 64 hex digits; "00ff" decodes to 2 bytes and is
        // refused with length 2. A failed decode leaves no buffer and len 0, so the log shows 0
        // and nothing is freed.
        unsigned char *key = value != nullptr ? OPENSSL_hexstr2buf(value, &len) : nullptr;
        if (key == nullptr) {
            len = 0;
        }
        int ok = 0;
        if (len != static_cast<long>(kMacKeySize)) {
            engine_log_line("%s: invalid key string length = %d", mac.hexkey_fn, static_cast<int>(len));
        } else {
            std::memcpy(data->key, key, kMacKeySize);
            data->key_set = 1;
            ok = 1;
        }
        // The decoded buffer holds key material, so it is wiped whether or not it was accepted.
        OPENSSL_clear_free(key, len > 0 ? static_cast<size_t>(len) : 0);
        return ok;
    }
    return -2;
}

int pkey_kvt_mac_signctx(EVP_PKEY_CTX *, unsigned char *sig, size_t *siglen, EVP_MD_CTX *mctx,
                         const MacInfo &mac)
{
    if (siglen == nullptr) {
        return 0;
    }
    // A null sig is the size query. The fixed tag length is returned without finishing the digest.
    if (sig == nullptr) {
        *siglen = mac.mac_size;
        return 1;
    }
    const int size = EVP_MD_CTX_get_size(mctx);
    // The caller's room in *siglen must hold the digest's full output, else nothing is written.
    if (size <= 0 || *siglen < static_cast<size_t>(size)) {
        return 0;
    }
    unsigned int len = 0;
    if (!EVP_DigestFinal_ex(mctx, sig, &len)) {
        return 0;
    }
    *siglen = len;
    return 1;
}

int pkey_kvt_mac_verifyctx(EVP_PKEY_CTX *, const unsigned char *sig, int siglen, EVP_MD_CTX *mctx)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (sig == nullptr || siglen < 0 || !EVP_DigestFinal_ex(mctx, mac, &len)) {
        return 0;
    }
    // The lengths must agree and the bytes are compared in constant time. The computed tag is then
    // wiped from the stack.
    const int ok = static_cast<unsigned int>(siglen) == len && CRYPTO_memcmp(mac, sig, len) == 0;
    OPENSSL_cleanse(mac, sizeof mac);
    return ok ? 1 : 0;
}

/* One set of MAC slots per MAC key type, bound to its MacInfo. */
template <const MacInfo &Mac> struct MacSlots {
    // Method slots are plain function pointers with no user argument, so each MacInfo gets its own
    // instantiation of these forwarders.
    static int keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) { return pkey_kvt_mac_keygen(ctx, pkey, Mac.nid); }
    static int ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
    {
        return pkey_kvt_mac_ctrl(ctx, type, p1, p2, Mac);
    }
    static int ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value)
    {
        return pkey_kvt_mac_ctrl_str(ctx, type, value, Mac);
    }
    static int signctx(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, EVP_MD_CTX *mctx)
    {
        return pkey_kvt_mac_signctx(ctx, sig, siglen, mctx, Mac);
    }
    // Init, copy and cleanup are shared by all MAC types. Keygen has no init step, and signctx and
    // verifyctx initialize through one_md.
    static void fill(EVP_PKEY_METHOD *m)
    {
        EVP_PKEY_meth_set_init(m, pkey_kvt_mac_init);
        EVP_PKEY_meth_set_copy(m, pkey_kvt_mac_copy);
        EVP_PKEY_meth_set_cleanup(m, pkey_kvt_mac_cleanup);
        EVP_PKEY_meth_set_keygen(m, nullptr, keygen);
        EVP_PKEY_meth_set_signctx(m, one_md, signctx);
        EVP_PKEY_meth_set_verifyctx(m, one_md, pkey_kvt_mac_verifyctx);
        EVP_PKEY_meth_set_ctrl(m, ctrl, ctrl_str);
    }
};

template <int MethodNid> void fill_key_type_slots(EVP_PKEY_METHOD *m)
{
    // Shared by the three signing types and the three DH and agreement types. Only the init slot
    // differs: it records the NID the method was registered under.
    EVP_PKEY_meth_set_init(m, pkey_kvt_init_method<MethodNid>);
    EVP_PKEY_meth_set_copy(m, pkey_kvt_copy);
    EVP_PKEY_meth_set_cleanup(m, pkey_kvt_cleanup);
    EVP_PKEY_meth_set_paramgen(m, one, pkey_gost2012_paramgen);
    EVP_PKEY_meth_set_keygen(m, nullptr, pkey_kvt_keygen);
    EVP_PKEY_meth_set_sign(m, nullptr, pkey_kvt_sign);
    EVP_PKEY_meth_set_verify(m, nullptr, pkey_kvt_verify);
    kvt_keyx_set_slots(m);
    EVP_PKEY_meth_set_ctrl(m, pkey_kvt_ctrl, pkey_kvt_ctrl_gost2012_str);
}

} // namespace

extern "C" int pkey_kvt_init(EVP_PKEY_CTX *ctx)
{
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    // A context made from a NID alone has no key. Its type stays NID_undef until
    // pkey_kvt_init_method replaces it, and a key whose base type is not a signing type is
    // refused.
    const int type = pkey != nullptr ? EVP_PKEY_get_base_id(pkey) : NID_undef;
    if (pkey != nullptr && !is_gost_key_type(type)) {
        return 0;
    }
    // Zeroed allocation leaves key_nid and param_nid at NID_undef. ctrl then uses the method type
    // in their place, and paramgen uses the engine default.
    kvt_pkey_ctx *data = static_cast<kvt_pkey_ctx *>(OPENSSL_zalloc(sizeof(kvt_pkey_ctx)));
    if (data == nullptr) {
        return 0;
    }
    const kvt_gost2012_key *key = kvt_gost2012_key_of(pkey);
    // A key with GOST data lends its own type and parameter set, so digest checks and paramgen
    // follow that key.
    if (key != nullptr) {
        data->key_nid = key->key_nid;
        data->param_nid = key->param_nid;
    }
    data->method_nid = type;
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

extern "C" int pkey_kvt_copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src)
{
    const kvt_pkey_ctx *from = static_cast<const kvt_pkey_ctx *>(EVP_PKEY_CTX_get_data(src));
    if (from == nullptr) {
        return 0;
    }
    kvt_pkey_ctx *to = static_cast<kvt_pkey_ctx *>(OPENSSL_memdup(from, sizeof *from));
    if (to == nullptr) {
        return 0;
    }
    /* The copy owns a UKM of its own. */
    to->ukm = nullptr;
    // A zero-length UKM is not duplicated, so the copy has a null UKM. If the duplicate fails, the
    // copy is freed and dst gets no data.
    if (from->ukm != nullptr && from->ukm_len > 0) {
        to->ukm = static_cast<uint8_t *>(OPENSSL_memdup(from->ukm, from->ukm_len));
        if (to->ukm == nullptr) {
            OPENSSL_free(to);
            return 0;
        }
    }
    EVP_PKEY_CTX_set_data(dst, to);
    return 1;
}

extern "C" void pkey_kvt_cleanup(EVP_PKEY_CTX *ctx)
{
    kvt_pkey_ctx *data = data_of(ctx);
    if (data == nullptr) {
        return;
    }
    OPENSSL_clear_free(data->ukm, data->ukm_len);
    OPENSSL_free(data);
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

extern "C" int pkey_kvt_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
{
    kvt_pkey_ctx *data = data_of(ctx);
    if (data == nullptr) {
        return 0;
    }
    switch (type) {
    case EVP_PKEY_CTRL_MD: {
        const EVP_MD *md = static_cast<const EVP_MD *>(p2);
        const int md_nid = md != nullptr ? EVP_MD_get_type(md) : NID_undef;
        /* A digest whose size does not match the key's is refused: it would not be signed whole. */
        const int key_nid = data->key_nid != NID_undef ? data->key_nid : data->method_nid;
        const bool fits = is_gost_key_type(key_nid)
                              ? kvt_gost2012_digest_fits(key_nid, md_nid)
                              : md_nid == KVT_NID_MD_GOST94 || md_nid == KVT_NID_MD_GOST12_256 ||
                                    md_nid == KVT_NID_MD_GOST12_512;
        if (!fits) {
            return 0;
        }
        data->md = md;
        return 1;
    }
    case EVP_PKEY_CTRL_PEER_KEY:
        // Codes 0 and 1 are accepted without storing the peer key from p2. Code 2 reads
        // peer_key_set, code 3 sets it, and any other code is unsupported.
        if (p1 == 0 || p1 == 1) {
            return 1;
        }
        if (p1 == 2) {
            return static_cast<int>(data->peer_key_set);
        }
        if (p1 == 3) {
            data->peer_key_set = 1;
            return 1;
        }
        return -2;
    case EVP_PKEY_CTRL_SET_IV: {
        // p1 is the UKM length. A p1 of 0 clears the UKM; a positive p1 needs data in p2.
        if (p1 < 0 || (p1 > 0 && p2 == nullptr)) {
            return 0;
        }
        // The new copy is made before the old UKM is wiped, so a failed duplicate leaves the
        // previous UKM in place.
        uint8_t *ukm = p1 > 0 ? static_cast<uint8_t *>(OPENSSL_memdup(p2, static_cast<size_t>(p1))) : nullptr;
        if (p1 > 0 && ukm == nullptr) {
            return 0;
        }
        OPENSSL_clear_free(data->ukm, data->ukm_len);
        data->ukm = ukm;
        data->ukm_len = static_cast<uint32_t>(p1);
        return 1;
    }
    // Acknowledged with 1 so that PKCS7, CMS and digest-sign setup proceed; nothing is stored.
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_CMS_ENCRYPT:
    case EVP_PKEY_CTRL_CMS_DECRYPT:
    case EVP_PKEY_CTRL_CMS_SIGN:
        return 1;
    case KVT_CTRL_PARAMSET:
        // p1 is taken as the parameter set's NID as it stands, without the checks the "paramset"
        // text goes through.
        data->param_nid = p1;
        return 1;
    case KVT_CTRL_SET_KEY:
        data->cipher_param_nid = p1;
        return 1;
    default:
        return -2;
    }
}

extern "C" int pkey_kvt_ctrl_gost2012_str(EVP_PKEY_CTX *ctx, const char *type, const char *value)
{
    kvt_pkey_ctx *data = data_of(ctx);
    // Any name other than "paramset", or a context without data, is reported as unsupported (-2),
    // not as a failure.
    if (data == nullptr || type == nullptr || std::strcmp(type, "paramset") != 0) {
        return -2;
    }
    if (value == nullptr) {
        return 0;
    }
    int nid = NID_undef;
    // Only signing methods parse the text. Under DH and agreement methods any value stores
    // NID_undef and succeeds, dropping a set chosen before. Example: "A" under
    // KVT_NID_GOST2012_256 stores KVT_NID_GOST2001_CRYPTOPRO_A.
    if (is_gost_key_type(data->method_nid)) {
        nid = paramset_nid(data->method_nid, value);
        if (nid == NID_undef) {
            return 0;
        }
    }
    data->param_nid = nid;
    return 1;
}

extern "C" int pkey_gost2012_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    kvt_pkey_ctx *data = data_of(ctx);
    if (data == nullptr || pkey == nullptr) {
        return 0;
    }
    int param_nid = data->param_nid;
    if (param_nid == NID_undef) {
        param_nid = default_paramset(data->method_nid);
    }
    if (param_nid == NID_undef) {
        engine_log_line("pkey_gost2012_paramgen: No parameters set");
        return 0;
    }
    kvt_gost2012_key *key = kvt_gost2012_key_new();
    if (key == nullptr) {
        return 0;
    }
    // key_nid is set before the parameters are filled, so even after a failure later MD checks go
    // by the method type.
    data->key_nid = data->method_nid;
    if (!fill_GOST2012_params(key, data->method_nid, param_nid)) {
        engine_log_line("fill_GOST2012_params failed");
        kvt_gost2012_key_free(key);
        return 0;
    }
    // The key is assigned under the method's own NID, so DH and agreement methods produce keys of
    // their type. After a successful assign pkey owns key; before that, a failure frees it here.
    if (!EVP_PKEY_assign(pkey, data->method_nid, key)) {
        kvt_gost2012_key_free(key);
        return 0;
    }
    return 1;
}

extern "C" int pkey_kvt_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    // Keygen first runs paramgen on the same pkey, so the parameter set rules above apply to key
    // generation too.
    if (!pkey_gost2012_paramgen(ctx, pkey)) {
        engine_log_line("pkey_gost2012_paramgen failed");
        return 0;
    }
    // The key must belong to an engine with a context. The parameters already assigned stay in
    // pkey when this check fails.
    if (kvt_engine_ctx(EVP_PKEY_get0_engine(pkey)) == nullptr) {
        return 0;
    }
    const int rc = kvt_gost2012_keygen_wrapper(kvt_gost2012_key_of(pkey));
    if (rc != 1) {
        engine_log_line("kvt_gost2012_keygen_wrapper failed, rc = %d", rc);
    }
    return rc;
}

extern "C" int pkey_kvt_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, const unsigned char *tbs,
                             size_t tbslen)
{
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    const kvt_gost2012_key *key = kvt_gost2012_key_of(pkey);
    if (key == nullptr || siglen == nullptr) {
        return 0;
    }
    const size_t size = kvt_gost2012_sig_size(EVP_PKEY_get_base_id(pkey));
    if (sig == nullptr) {
        *siglen = size;
        return 1;
    }
    /* The library passes the caller's room in *siglen and does not check it for us. */
    if (*siglen < size || !kvt_gost2012_do_sign(tbs, tbslen, sig, key)) {
        return 0;
    }
    *siglen = size;
    return 1;
}

extern "C" int pkey_kvt_verify(EVP_PKEY_CTX *ctx, const unsigned char *sig, size_t siglen,
                               const unsigned char *tbs, size_t tbslen)
{
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    const kvt_gost2012_key *key = kvt_gost2012_key_of(pkey);
    // The signature must have exactly the size for the key's base type; any other length is
    // refused before the core verification runs.
    if (key == nullptr || siglen != kvt_gost2012_sig_size(EVP_PKEY_get_base_id(pkey))) {
        return 0;
    }
    return kvt_gost2012_do_verify(tbs, tbslen, sig, key);
}

extern "C" int register_pmeth_kvt(int nid, EVP_PKEY_METHOD **pmeth, int flags)
{
    EVP_PKEY_METHOD *m = EVP_PKEY_meth_new(nid, flags);
    *pmeth = m;
    if (m == nullptr) {
        return 0;
    }
    switch (nid) {
    // Each NID picks its own template instance, since the method slots cannot carry the NID as an
    // argument.
    case KVT_NID_GOST2001:
        fill_key_type_slots<KVT_NID_GOST2001>(m);
        return 1;
    case KVT_NID_GOST2012_256:
        fill_key_type_slots<KVT_NID_GOST2012_256>(m);
        return 1;
    case KVT_NID_GOST2012_512:
        fill_key_type_slots<KVT_NID_GOST2012_512>(m);
        return 1;
    case KVT_NID_GOST2001DH:
        fill_key_type_slots<KVT_NID_GOST2001DH>(m);
        return 1;
    case KVT_NID_AGREEMENT_GOST2012_256:
        fill_key_type_slots<KVT_NID_AGREEMENT_GOST2012_256>(m);
        return 1;
    case KVT_NID_AGREEMENT_GOST2012_512:
        fill_key_type_slots<KVT_NID_AGREEMENT_GOST2012_512>(m);
        return 1;
    case KVT_NID_GOST_MAC:
        MacSlots<kGostMac>::fill(m);
        return 1;
    case KVT_NID_KUZNECHIK_MAC:
        MacSlots<kKuznechikMac>::fill(m);
        return 1;
    case KVT_NID_MAGMA_MAC:
        MacSlots<kMagmaMac>::fill(m);
        return 1;
    case KVT_NID_GOST_MAC_12:
        MacSlots<kGostMac12>::fill(m);
        return 1;
    default:
        engine_log_line("register_pmeth_kvt: Unsupported NID %d", nid);
        return 0;
    }
}
