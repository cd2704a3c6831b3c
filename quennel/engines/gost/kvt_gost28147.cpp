/*
 * GOST 28147-89 ciphers and MAC of the engine "gost" (RFC 5830; CBC RFC 4357 2.1; key meshing
 * RFC 4357 2.3.2; Gost28147-89-Parameters RFC 4357 10.1) as legacy records of the crypto library
 * (OpenSSL 3.0) over the core's GOST28147_89_CTX.
 */
#include "kvt_gost28147.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "engines/common/engine_log.h"
#include "kvt_gost_asn1.h"
#include "kvt_block_cipher.h"
#include "kvt_eng_2012.h"
#include "kvt_gost3410_2012_common.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"

namespace
{

/* The core counts in 32-bit lengths: longer inputs go in pieces of this size. */
constexpr size_t kMaxPiece = size_t{1} << 30;

/* What differs between the four ciphers. */
struct Gost89Cipher {
    // The NID the record is built for; cipher_ctl compares it with KVT_NID_GOST89 to decide
    // whether the mode controls are accepted.
    int nid;
    // The library's mode flag, passed to kvt_make_cipher; init_modify also checks it and skips
    // both IV buffers for ECB.
    unsigned long lib_mode;
    // cipher_init copies this into the context at every init, so a mode chosen by
    // KVT_CTRL_SET_MODE lasts only until the next library init.
    uint32_t fixed_mode;     /* core mode; 0 for "gost89", whose mode is chosen per context */
    const char *init_failed; /* the outer init's line */
    // Printed in the "Unsupported command" lines and passed to common_ctrl as the caller's name.
    const char *ctl_name;
};

// Core mode 0 reaches key_core, which runs it as CFB, matching the library flag EVP_CIPH_CFB_MODE.
constexpr Gost89Cipher kGost89 = {KVT_NID_GOST89, EVP_CIPH_CFB_MODE, 0, "kvt_cipher_init_modify failed",
                                  "kvt_cipher_ctl"};
// The core's counter (gamma) mode, shown to the library under its OFB flag.
constexpr Gost89Cipher kGost89Cnt = {KVT_NID_GOST89_CNT, EVP_CIPH_OFB_MODE, GOST28147_89_MODE_CNT,
                                     "kvt_cipher_init_cnt_modify failed", "kvt_cipher_ctl_cnt"};
constexpr Gost89Cipher kGost89Cbc = {KVT_NID_GOST89_CBC, EVP_CIPH_CBC_MODE, GOST28147_89_MODE_CBC,
                                     "kvt_cipher_init_ecb_modify failed", "kvt_cipher_ctl_cbc"};
constexpr Gost89Cipher kGost89Ecb = {KVT_NID_GOST89_ECB, EVP_CIPH_ECB_MODE, GOST28147_89_MODE_ECB,
                                     "kvt_cipher_init_ecb_modify failed", "kvt_cipher_ctl_ecb"};

// The per-context block of a cipher, sized sizeof(kvt_gost89_ctx) by make_cipher and allocated by
// the library.
kvt_gost89_ctx *data_of(EVP_CIPHER_CTX *ctx)
{
    return static_cast<kvt_gost89_ctx *>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

// The per-context block of "gost-mac", sized by kvt_make_md in kvt_imit_gost89.
kvt_gost89_ctx *data_of(const EVP_MD_CTX *ctx)
{
    return static_cast<kvt_gost89_ctx *>(EVP_MD_CTX_get0_md_data(ctx));
}

/* The library's IV buffers of a legacy context: the initial IV and the working IV. */
unsigned char *initial_iv(EVP_CIPHER_CTX *ctx)
{
    // The library hands the buffer out as const; this code writes into it when an init brings an
    // IV and when gost89_get_asn1_parameters reads one.
    return const_cast<unsigned char *>(EVP_CIPHER_CTX_original_iv(ctx));
}

/*
 * The parameter set of a context: the one its NID names when the core knows it, else the
 * engine's default, whose NID the context then records (so that its AlgorithmIdentifier names
 * the set really used). Null after a line when not even the default is known.
 */
const GOST28147_89_PARAMSET *resolve_paramset(kvt_gost89_ctx *c, const KVT2012_ENGINE_CTX *eng)
{
    const GOST28147_89_PARAMSET *par = nullptr;
    if (c->paramset_nid != NID_undef) {
        // Room for the object's DER; a returned length of 0 counts as no encoding, and the
        // engine's default is used instead.
        uint8_t der[KVT_ENGINE_PARAMSET_DER_SIZE + 16];
        /* An NID without object leaves an error that is not the caller's concern. */
        ERR_set_mark();
        const size_t len = kvt_obj_der(c->paramset_nid, der, sizeof der);
        ERR_pop_to_mark();
        // A set the core does not know also falls back to the default; par is reset because the
        // failed lookup may have written it.
        if (len != 0 && GOST28147_89_FindParByDerOid(der, len, &par) != 0) {
            par = nullptr;
        }
    }
    if (par == nullptr) {
        // The length is the DER's length byte plus the tag and length bytes: a 9-byte identifier
        // (der[1] = 9) gives 11.
        const int rc = GOST28147_89_FindParByDerOid(eng->gost28147_paramset_der,
                                                    size_t{eng->gost28147_paramset_der[1]} + 2, &par);
        if (rc != 0) {
            engine_log_line("GOST28147_89_FindParByDerOid failed, rc = 0x%x", static_cast<unsigned>(rc));
            return nullptr;
        }
        // Recorded so that gost89_set_asn1_parameters writes the set that keyed the core, not
        // NID_undef.
        c->paramset_nid = static_cast<int32_t>(eng->gost28147_paramset_nid);
    }
    return par;
}

/* Keys the core with the context's key, mode and parameter set; 1, or 0 after a line. */
int key_core(kvt_gost89_ctx *c, const GOST28147_89_PARAMSET *par, int enc, const uint8_t *iv)
{
    // Mode 0 is the "gost89" context that no control changed; it runs as CFB.
    const uint32_t mode = c->mode != 0 ? c->mode : static_cast<uint32_t>(GOST28147_89_MODE_CFB);
    // ECB gets no IV; every other mode starts from the working IV that init_modify has just
    // refreshed.
    const int rc = GOST28147_89_Init(&c->cctx, enc, par->tz, static_cast<int>(mode), par->key_meshing,
                                     mode == GOST28147_89_MODE_ECB ? nullptr : iv, c->key);
    if (rc != 0) {
        engine_log_line("GOST28147_89_Init failed, rc = 0x%x", static_cast<unsigned>(rc));
        return 0;
    }
    // reinit and an init without a key re-key the core only once this is set.
    c->key_set = 1;
    return 1;
}

/* The init of a cipher without resetting the mode ("modify"): the steps after the mode. */
int init_modify(EVP_CIPHER_CTX *ctx, const Gost89Cipher &cipher, const uint8_t *key, const uint8_t *iv,
                int enc)
{
    // The cipher context does not name its engine, so the engine context is found through the
    // cipher record.
    const KVT2012_ENGINE_CTX *eng = kvt_engine_ctx_of_cipher(EVP_CIPHER_CTX_get0_cipher(ctx));
    kvt_gost89_ctx *c = data_of(ctx);
    if (eng == nullptr || c == nullptr) {
        return 0;
    }
    // The library's working IV buffer; the core is keyed from it, not from the initial IV.
    uint8_t *working = EVP_CIPHER_CTX_iv_noconst(ctx);
    if (cipher.lib_mode != EVP_CIPH_ECB_MODE) {
        if (iv != nullptr) {
            // Without a new IV the stored initial IV is reused, whether set by an earlier init or
            // by gost89_get_asn1_parameters.
            std::memcpy(initial_iv(ctx), iv, GOST28147_89_BLOCK_SIZE);
        }
        // Every init restarts the working IV from the initial one, so a re-key never continues
        // from an old register.
        std::memcpy(working, initial_iv(ctx), GOST28147_89_BLOCK_SIZE);
    }
    // The key is copied before keying, so reinit and the IV-only path can re-key later from
    // c->key.
    if (key != nullptr) {
        const GOST28147_89_PARAMSET *par = resolve_paramset(c, eng);
        if (par == nullptr) {
            return 0;
        }
        std::memcpy(c->key, key, sizeof c->key);
        return key_core(c, par, enc, working);
    }
    // Even without a key the set is resolved, so an unchosen set takes the engine's default at
    // once and an unknown one fails here.
    const GOST28147_89_PARAMSET *par = resolve_paramset(c, eng);
    if (par == nullptr) {
        return 0;
    }
    /* A context keyed before restarts under its key with the new IV rather than go on with the
     * old register. */
    return c->key_set != 0 ? key_core(c, par, enc, working) : 1;
}

// Resets the mode first, then runs the shared init; on failure the record's own line follows any
// line the inner steps printed.
int cipher_init(EVP_CIPHER_CTX *ctx, const Gost89Cipher &cipher, const uint8_t *key, const uint8_t *iv,
                int enc)
{
    kvt_gost89_ctx *c = data_of(ctx);
    if (c != nullptr) {
        c->mode = cipher.fixed_mode;
    }
    const int rc = init_modify(ctx, cipher, key, iv, enc);
    if (rc != 1) {
        engine_log_line("%s", cipher.init_failed);
    }
    return rc;
}

/* Re-keys a keyed context after a change of parameter set or mode; an unkeyed one remembers. */
int reinit(EVP_CIPHER_CTX *ctx, const Gost89Cipher &cipher)
{
    kvt_gost89_ctx *c = data_of(ctx);
    // An unkeyed context just keeps the new NID or mode; the next init with a key uses them.
    if (c->key_set == 0) {
        return 1;
    }
    uint8_t key[GOST28147_89_KEY_SIZE];
    std::memcpy(key, c->key, sizeof key);
    // A null IV makes init_modify reuse the stored initial IV, and the direction is taken from the
    // context, so the stream restarts under the same key.
    const int rc = init_modify(ctx, cipher, key, nullptr, EVP_CIPHER_CTX_is_encrypting(ctx));
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

/* The external mode code of a core mode ("gost89", control 0x1003). */
int external_mode(uint32_t mode)
{
    // Mode 0 and CFB both map to external code 3, so a fresh "gost89" context reports CFB.
    switch (mode) {
    case GOST28147_89_MODE_ECB:
        return KVT_GOST89_EXT_MODE_ECB;
    case GOST28147_89_MODE_CBC:
        return KVT_GOST89_EXT_MODE_CBC;
    case GOST28147_89_MODE_CNT:
        return KVT_GOST89_EXT_MODE_CNT;
    default:
        return KVT_GOST89_EXT_MODE_CFB;
    }
}

// Controls shared by all ciphers go to common_ctrl; the parameter set applies to all four; the
// mode controls continue after the switch only for "gost89".
int cipher_ctl(EVP_CIPHER_CTX *ctx, const Gost89Cipher &cipher, int type, int arg, void *ptr)
{
    switch (type) {
    case EVP_CTRL_RAND_KEY:
    case EVP_CTRL_PBE_PRF_NID:
        return kvt_engine::common_ctrl(ctx, type, ptr, cipher.ctl_name);
    case KVT_CTRL_PARAMSET:
        // The number is stored unchecked; an NID the core does not know falls back to the engine's
        // default when the context is next keyed.
        data_of(ctx)->paramset_nid = arg;
        return reinit(ctx, cipher);
    case KVT_CTRL_SET_MODE:
    case KVT_CTRL_GET_MODE:
        /* Only "gost89" has a mode to choose; the other three have theirs fixed. */
        if (cipher.nid == KVT_NID_GOST89) {
            break;
        }
        engine_log_line("%s: Unsupported command %d", cipher.ctl_name, type);
        return -1;
    default:
        engine_log_line("%s: Unsupported command %d", cipher.ctl_name, type);
        return -1;
    }
    kvt_gost89_ctx *c = data_of(ctx);
    if (type == KVT_CTRL_GET_MODE) {
        if (ptr == nullptr) {
            return 0;
        }
        *static_cast<int *>(ptr) = external_mode(c->mode);
        return 1;
    }
    // Indexed by the external code; entry 0 is never used because codes below 1 are refused first.
    // Example: code 2 gives CBC.
    static constexpr uint32_t kCoreMode[] = {0, GOST28147_89_MODE_ECB, GOST28147_89_MODE_CBC,
                                             GOST28147_89_MODE_CFB, GOST28147_89_MODE_CNT};
    // Checked before indexing kCoreMode, whose valid indexes are 1 to 4.
    if (arg < KVT_GOST89_EXT_MODE_ECB || arg > KVT_GOST89_EXT_MODE_CNT) {
        engine_log_line("kvt_cipher_ctl: Unsupported cipher mode %d", arg);
        return 0;
    }
    c->mode = kCoreMode[arg];
    return reinit(ctx, cipher);
}

/* Runs the core over len bytes in pieces it can count; 1, or 0 after a line. */
int core_update(GOST28147_89_CTX *cctx, const uint8_t *in, uint8_t *out, size_t len)
{
    // Example: len = 3 * 2^30 + 5 makes four core calls, of 2^30, 2^30, 2^30 and 5 bytes.
    while (len > 0) {
        const size_t n = std::min(len, kMaxPiece);
        const KVT_BUFFER src = {static_cast<uint32_t>(n), const_cast<uint8_t *>(in)};
        KVT_BUFFER dst = {static_cast<uint32_t>(n), out};
        // A null out is passed as a null destination; the MAC feeds its input this way.
        const int rc = GOST28147_89_Update(cctx, &src, out != nullptr ? &dst : nullptr);
        if (rc != 0) {
            engine_log_line("GOST28147_89_Update failed, rc = 0x%x", static_cast<unsigned>(rc));
            return 0;
        }
        in += n;
        // A null out stays null, so a later piece does not get an output pointer derived from
        // null.
        out = out != nullptr ? out + n : nullptr;
        len -= n;
    }
    return 1;
}

// Every record of this file gets the same do_cipher, cleanup and ASN.1 coding; only init and
// control differ per cipher.
EVP_CIPHER *make_cipher(const Gost89Cipher &c,
                        int (*init)(EVP_CIPHER_CTX *, const unsigned char *, const unsigned char *, int),
                        int (*ctl)(EVP_CIPHER_CTX *, int, int, void *))
{
    const kvt_cipher_ops ops = {init,
                                kvt_cipher_do_cipher,
                                kvt_cipher_cleanup,
                                gost89_set_asn1_parameters,
                                gost89_get_asn1_parameters,
                                ctl};
    // The IV length equals the 8-byte block size for all four ciphers.
    return kvt_make_cipher(c.nid, c.lib_mode, GOST28147_89_BLOCK_SIZE, sizeof(kvt_gost89_ctx), &ops);
}

/* Keys the MAC under the context's key, parameter set and IV; 1, or 0 after a line. */
int imit_init_modify(EVP_MD_CTX *ctx)
{
    // Shares resolve_paramset with the ciphers, so "gost-mac" also records the default set when
    // none is usable.
    kvt_gost89_ctx *c = data_of(ctx);
    const KVT2012_ENGINE_CTX *eng = kvt_engine_ctx_of_digest(EVP_MD_CTX_get0_md(ctx));
    if (eng == nullptr || c == nullptr) {
        return 0;
    }
    const GOST28147_89_PARAMSET *par = resolve_paramset(c, eng);
    if (par == nullptr) {
        return 0;
    }
    // Resolution above still ran, so the NID is fixed before the key arrives by KVT_CTRL_SET_KEY.
    if (c->key_set == 0) {
        /* Nothing to key yet: the key comes by control and keys the MAC then. */
        return 1;
    }
    // The MAC always keys with enc = 1; the IV from KVT_CTRL_SET_MODE is passed only once one was
    // set, else null.
    const int rc = GOST28147_89_Init(&c->cctx, 1, par->tz, GOST28147_89_MODE_MAC, par->key_meshing,
                                     c->mac_iv_set != 0 ? c->mac_iv : nullptr, c->key);
    if (rc != 0) {
        engine_log_line("GOST28147_89_Init failed, rc = 0x%x", static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

// Each of the four library entry points binds cipher_init to its record's constants.
int kvt_cipher_init(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc)
{
    return cipher_init(ctx, kGost89, key, iv, enc);
}

int kvt_cipher_init_cnt(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc)
{
    return cipher_init(ctx, kGost89Cnt, key, iv, enc);
}

int kvt_cipher_init_cbc(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc)
{
    return cipher_init(ctx, kGost89Cbc, key, iv, enc);
}

int kvt_cipher_init_ecb(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc)
{
    return cipher_init(ctx, kGost89Ecb, key, iv, enc);
}

int kvt_cipher_do_cipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len)
{
    // The library may call with a null output; nothing is processed and nothing is reported.
    if (out == nullptr) {
        return 1;
    }
    kvt_gost89_ctx *c = data_of(ctx);
    const bool blocks = c->cctx.mode == GOST28147_89_MODE_ECB || c->cctx.mode == GOST28147_89_MODE_CBC;
    /* The library counts every byte given as written: a tail the core would hold back is refused. */
    if (blocks && (len % GOST28147_89_BLOCK_SIZE != 0 || c->cctx.pending_count != 0)) {
        engine_log_line("GOST28147_89_Update failed, rc = 0x%x",
                        static_cast<unsigned>(GOST28147_89_ERR_BLOCK));
        return 0;
    }
    return core_update(&c->cctx, in, out, len);
}

// The whole block is wiped, key and core state included, so a reused context starts unkeyed and
// with no set.
int kvt_cipher_cleanup(EVP_CIPHER_CTX *ctx)
{
    kvt_gost89_ctx *c = data_of(ctx);
    if (c != nullptr) {
        OPENSSL_cleanse(c, sizeof *c);
    }
    return 1;
}

int kvt_cipher_ctl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    return cipher_ctl(ctx, kGost89, type, arg, ptr);
}

int kvt_cipher_ctl_cnt(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    return cipher_ctl(ctx, kGost89Cnt, type, arg, ptr);
}

int kvt_cipher_ctl_cbc(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    return cipher_ctl(ctx, kGost89Cbc, type, arg, ptr);
}

int kvt_cipher_ctl_ecb(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    return cipher_ctl(ctx, kGost89Ecb, type, arg, ptr);
}

// Builds the structure, replaces its initial parameter-set object with the object of paramset_nid
// and stores the DER as a SEQUENCE in type; an NID with no object or an empty encoding is refused.
int kvt_cipher_params_set(ASN1_TYPE *type, const uint8_t *iv, size_t iv_len, int paramset_nid,
                          const char *no_memory_text)
{
    const kvt_ptr<KVT_CIPHER_PARAMS> params(KVT_CIPHER_PARAMS_new());
    ASN1_OBJECT *paramset = OBJ_nid2obj(paramset_nid);
    if (!params || paramset == nullptr || OBJ_length(paramset) == 0 ||
        !ASN1_OCTET_STRING_set(params->iv, iv, static_cast<int>(iv_len))) {
        engine_log_line("%s", no_memory_text);
        return 0;
    }
    ASN1_OBJECT_free(params->enc_param_set);
    params->enc_param_set = paramset;
    unsigned char *der = nullptr;
    // The encoding is owned by der_owner from here, so every early return frees it.
    const int der_len = i2d_KVT_CIPHER_PARAMS(params.get(), &der);
    kvt_mem_ptr<> der_owner(der);
    if (der_len <= 0) {
        engine_log_line("%s", "kvt_set_asn1_parameters: No memory");
        return 0;
    }
    ASN1_STRING *seq = ASN1_STRING_new();
    if (seq == nullptr) {
        engine_log_line("%s", no_memory_text);
        return 0;
    }
    // ASN1_STRING_set0 takes the buffer without copying; releasing der_owner keeps it from being
    // freed twice.
    ASN1_STRING_set0(seq, der_owner.release(), der_len);
    ASN1_TYPE_set(type, V_ASN1_SEQUENCE, seq);
    return 1;
}

int kvt_cipher_params_get(const ASN1_TYPE *type, uint8_t *iv_out, size_t iv_len, int *paramset_nid,
                          const char *bad_iv_text)
{
    // A missing parameter or a non-SEQUENCE type gives 0 with no line.
    if (type == nullptr || ASN1_TYPE_get(type) != V_ASN1_SEQUENCE) {
        return 0;
    }
    const unsigned char *p = type->value.sequence->data;
    const kvt_ptr<KVT_CIPHER_PARAMS> params(d2i_KVT_CIPHER_PARAMS(nullptr, &p, type->value.sequence->length));
    if (!params) {
        return 0;
    }
    // iv_len is the caller's exact IV size, 8 for GOST 28147-89; any other encoded length is
    // refused.
    if (static_cast<size_t>(ASN1_STRING_length(params->iv)) != iv_len) {
        engine_log_line("%s", bad_iv_text);
        return 0;
    }
    std::memcpy(iv_out, ASN1_STRING_get0_data(params->iv), iv_len);
    *paramset_nid = OBJ_obj2nid(params->enc_param_set);
    return 1;
}

// Writes the initial IV, not the working one, so the parameters name the IV the stream started
// from.
int gost89_set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type)
{
    const kvt_gost89_ctx *c = data_of(ctx);
    return kvt_cipher_params_set(type, initial_iv(ctx), GOST28147_89_BLOCK_SIZE, c->paramset_nid,
                                 "gost89_set_asn1_parameters: No memory");
}

// Fails without a message when no engine context can be found for the record.
int gost89_get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type)
{
    if (kvt_engine_ctx_of_cipher(EVP_CIPHER_CTX_get0_cipher(ctx)) == nullptr) {
        return 0;
    }
    uint8_t iv[GOST28147_89_BLOCK_SIZE];
    int nid = NID_undef;
    if (!kvt_cipher_params_get(type, iv, sizeof iv, &nid, "gost89_get_asn1_parameters: Invalid IV length")) {
        return 0;
    }
    // Only stored: the core is not re-keyed here, and the next init picks up both the set and the
    // IV.
    data_of(ctx)->paramset_nid = nid;
    std::memcpy(initial_iv(ctx), iv, sizeof iv);
    return 1;
}

// Wraps imit_init_modify with the record's failure line.
int kvt_imit_init(EVP_MD_CTX *ctx)
{
    if (!imit_init_modify(ctx)) {
        engine_log_line("%s", "kvt_imit_init_modify failed");
        return 0;
    }
    return 1;
}

// Zero bytes return before the per-context data is read.
int kvt_imit_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    if (count == 0) {
        return 1;
    }
    return core_update(&data_of(ctx)->cctx, static_cast<const uint8_t *>(data), nullptr, count);
}

// The core finishes the MAC; its first 4 bytes are the result, and the state is wiped afterwards.
int kvt_imit_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    kvt_gost89_ctx *c = data_of(ctx);
    const int rc = GOST28147_89_Final(&c->cctx);
    if (rc != 0) {
        engine_log_line("GOST28147_89_Final failed, rc = 0x%x", static_cast<unsigned>(rc));
        return 0;
    }
    std::memcpy(md, c->cctx.mac, 4);
    OPENSSL_cleanse(c->cctx.mac, sizeof c->cctx.mac);
    return 1;
}

// Besides the per-context data the library copies, the key is copied again when the contexts
// differ.
int kvt_imit_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    kvt_gost89_ctx *dst = data_of(to);
    const kvt_gost89_ctx *src = data_of(from);
    if (dst != nullptr && src != nullptr && dst != src) {
        std::memcpy(dst->key, src->key, sizeof dst->key);
    }
    return 1;
}

int kvt_imit_cleanup(EVP_MD_CTX *ctx)
{
    kvt_gost89_ctx *c = data_of(ctx);
    if (c != nullptr) {
        OPENSSL_cleanse(c, sizeof *c);
    }
    return 1;
}

// Parameter set and IV re-key only a keyed context; a key always triggers init, whose result is
// returned.
int kvt_imit_ctrl(EVP_MD_CTX *ctx, int type, int arg, void *ptr)
{
    kvt_gost89_ctx *c = data_of(ctx);
    if (c == nullptr) {
        return 0;
    }
    switch (type) {
    case KVT_CTRL_PARAMSET:
        c->paramset_nid = arg;
        return c->key_set != 0 ? kvt_imit_init(ctx) : 1;
    case KVT_CTRL_SET_MODE:
        // The IV must be exactly one 8-byte block.
        if (ptr == nullptr || arg != GOST28147_89_BLOCK_SIZE) {
            return 0;
        }
        std::memcpy(c->mac_iv, ptr, sizeof c->mac_iv);
        c->mac_iv_set = 1;
        return c->key_set != 0 ? kvt_imit_init(ctx) : 1;
    case KVT_CTRL_GET_MODE:
        if (ptr == nullptr) {
            return 0;
        }
        *static_cast<int *>(ptr) = GOST28147_89_KEY_SIZE;
        return 1;
    case KVT_CTRL_SET_KEY:
        if (arg != GOST28147_89_KEY_SIZE || ptr == nullptr) {
            engine_log_line("kvt_imit_ctrl: Invalid key length %d", arg);
            return 0;
        }
        std::memcpy(c->key, ptr, sizeof c->key);
        c->key_set = 1;
        return kvt_imit_init(ctx);
    default:
        return 0;
    }
}

// A function-local static, built once even with concurrent first calls; a null from the first
// build stays for the whole process.
const EVP_CIPHER *kvt_cipher_gost89(void)
{
    static EVP_CIPHER *const cipher = make_cipher(kGost89, kvt_cipher_init, kvt_cipher_ctl);
    return cipher;
}

const EVP_CIPHER *kvt_cipher_gost89_cnt(void)
{
    static EVP_CIPHER *const cipher = make_cipher(kGost89Cnt, kvt_cipher_init_cnt, kvt_cipher_ctl_cnt);
    return cipher;
}

const EVP_CIPHER *kvt_cipher_gost89_cbc(void)
{
    static EVP_CIPHER *const cipher = make_cipher(kGost89Cbc, kvt_cipher_init_cbc, kvt_cipher_ctl_cbc);
    return cipher;
}

const EVP_CIPHER *kvt_cipher_gost89_ecb(void)
{
    static EVP_CIPHER *const cipher = make_cipher(kGost89Ecb, kvt_cipher_init_ecb, kvt_cipher_ctl_ecb);
    return cipher;
}

const EVP_MD *kvt_imit_gost89(void)
{
    // A 4-byte result over 8-byte input blocks, with the shared per-context layout of the ciphers.
    static EVP_MD *const md =
        kvt_make_md(KVT_NID_GOST_MAC, 4, GOST28147_89_BLOCK_SIZE, sizeof(kvt_gost89_ctx), kvt_imit_init,
                    kvt_imit_update, kvt_imit_final, kvt_imit_copy, kvt_imit_cleanup, kvt_imit_ctrl);
    return md;
}

EVP_CIPHER *kvt_make_cipher(int nid, unsigned long mode, int iv_len, size_t ctx_size,
                            const kvt_cipher_ops *ops)
{
    // Block size 1 makes the library hand any length straight to do_cipher; the key length is 32
    // bytes for every record built here.
    EVP_CIPHER *cipher = EVP_CIPHER_meth_new(nid, 1, GOST28147_89_KEY_SIZE);
    if (cipher == nullptr) {
        return nullptr;
    }
    // Custom IV and always-call-init let the init above manage both IV buffers and run without a
    // key; no padding leaves block alignment to do_cipher.
    const unsigned long flags =
        mode | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_NO_PADDING | EVP_CIPH_RAND_KEY;
    if (!EVP_CIPHER_meth_set_iv_length(cipher, iv_len) || !EVP_CIPHER_meth_set_flags(cipher, flags) ||
        !EVP_CIPHER_meth_set_impl_ctx_size(cipher, static_cast<int>(ctx_size)) ||
        !EVP_CIPHER_meth_set_init(cipher, ops->init) ||
        !EVP_CIPHER_meth_set_do_cipher(cipher, ops->do_cipher) ||
        !EVP_CIPHER_meth_set_cleanup(cipher, ops->cleanup) ||
        !EVP_CIPHER_meth_set_set_asn1_params(cipher, ops->set_asn1_params) ||
        !EVP_CIPHER_meth_set_get_asn1_params(cipher, ops->get_asn1_params) ||
        !EVP_CIPHER_meth_set_ctrl(cipher, ops->ctrl)) {
        // Any failed setter frees the half-built record, so the caller sees only null.
        EVP_CIPHER_meth_free(cipher);
        return nullptr;
    }
    return cipher;
}

EVP_MD *kvt_make_md(int nid, int result_size, int block_size, size_t ctx_size, int (*init)(EVP_MD_CTX *),
                    int (*update)(EVP_MD_CTX *, const void *, size_t),
                    int (*final)(EVP_MD_CTX *, unsigned char *),
                    int (*copy)(EVP_MD_CTX *, const EVP_MD_CTX *), int (*cleanup)(EVP_MD_CTX *),
                    int (*ctrl)(EVP_MD_CTX *, int, int, void *))
{
    // NID_undef as public-key type: signing goes through the keys' own methods.
    EVP_MD *md = EVP_MD_meth_new(nid, NID_undef);
    if (md == nullptr) {
        return nullptr;
    }
    if (!EVP_MD_meth_set_result_size(md, result_size) || !EVP_MD_meth_set_input_blocksize(md, block_size) ||
        !EVP_MD_meth_set_app_datasize(md, static_cast<int>(ctx_size)) || !EVP_MD_meth_set_flags(md, 0) ||
        !EVP_MD_meth_set_init(md, init) || !EVP_MD_meth_set_update(md, update) ||
        !EVP_MD_meth_set_final(md, final) || !EVP_MD_meth_set_copy(md, copy) ||
        !EVP_MD_meth_set_cleanup(md, cleanup) || !EVP_MD_meth_set_ctrl(md, ctrl)) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

// The same key copy as kvt_imit_copy, over the head that the Kuznyechik and Magma MAC contexts
// share.
int kvt_mac_md_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    auto *dst = static_cast<kvt_engine::BlockCipherHead *>(EVP_MD_CTX_get0_md_data(to));
    const auto *src = static_cast<const kvt_engine::BlockCipherHead *>(EVP_MD_CTX_get0_md_data(from));
    if (dst != nullptr && src != nullptr && dst != src) {
        std::memcpy(dst->key, src->key, sizeof dst->key);
    }
    return 1;
}

} // extern "C"
