/*
 * The engine "gost": binding to the crypto library (OpenSSL 3.0 ENGINE interface), method
 * selectors, control commands and the engine context.
 */
#include "kvt_eng_2012.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "engines/common/engine_log.h"
#include "gost28147_89.h"
#include "kvt_ameth.h"
#include "kvt_gost28147.h"
#include "kvt_gost28147_tls.h"
#include "kvt_gost3411_2012.h"
#include "kvt_kuznechik.h"
#include "kvt_magma.h"
#include "kvt_objects.h"
#include "kvt_pmeth_2012.h"

extern "C" const ENGINE_CMD_DEFN kvt_gost_cmd_defns[] = {
    {KVT_GOST_CMD_PARAMS_GOST28147, "PARAMS_GOST28147", "GOST 28147 CryptoPro param set",
     ENGINE_CMD_FLAG_STRING},
    {KVT_GOST_CMD_PBE_PRF_HMAC, "PBE_PRF_HMAC", "PBE PRF HMAC OID", ENGINE_CMD_FLAG_STRING},
    {KVT_GOST_CMD_PARAMS_GOST2001, "PARAMS_GOST2001", "GOST R 34.10-2001 key parameter set",
     ENGINE_CMD_FLAG_STRING},
    {KVT_GOST_CMD_PARAMS_GOST2012_256, "PARAMS_GOST2012_256", "GOST R 34.10-2012 (256 bit) key parameter set",
     ENGINE_CMD_FLAG_STRING},
    {KVT_GOST_CMD_PARAMS_GOST2012_512, "PARAMS_GOST2012_512", "GOST R 34.10-2012 (512 bit) key parameter set",
     ENGINE_CMD_FLAG_STRING},
    {0, nullptr, nullptr, 0},
};

namespace
{

/* Slot of the engine context among the engine's extra data. */
constexpr int kCtxSlot = 0;

/* DER of id-tc26-gost-28147-param-Z, 1.2.643.7.1.2.5.1.1: the initial GOST 28147-89 parameter set. */
constexpr uint8_t kParamZDer[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};

/*
 * The engine's digests and their NIDs, in selector order. The digest selector and the name
 * registration of the bind both read this table, so a digest joins the engine by one row here.
 */
struct DigestEntry {
    int nid;
    const EVP_MD *(*get)(void);
    /* The system's spellings where the library names the object otherwise (null: none). */
    const char *alias_sn;
    const char *alias_ln;
};

constexpr DigestEntry kDigests[] = {
    {NID_id_GostR3411_94, kvt_md_gost94, nullptr, nullptr},
    {NID_id_GostR3411_2012_256, kvt_md_gost12_256, nullptr, nullptr},
    {NID_id_GostR3411_2012_512, kvt_md_gost12_512, nullptr, nullptr},
    {KVT_NID_GOST_MAC, kvt_imit_gost89, nullptr, nullptr},
    {KVT_NID_KUZNECHIK_MAC, kvt_md_kuznechik_mac, "kuznechik-mac", "KUZNECHIK MAC"},
    {KVT_NID_MAGMA_MAC, kvt_md_magma_mac, nullptr, "MAGMA MAC"},
    {KVT_NID_GOST_MAC_12, kvt_imit_gost89_12, nullptr, nullptr},
};

/* The engine's ciphers in selector order, like kDigests. */
struct CipherEntry {
    int nid;
    const EVP_CIPHER *(*get)(void);
    const char *alias_sn;
    const char *alias_ln;
};

constexpr CipherEntry kCiphers[] = {
    {KVT_NID_GOST89, kvt_cipher_gost89, nullptr, nullptr},
    {KVT_NID_GOST89_CNT, kvt_cipher_gost89_cnt, nullptr, nullptr},
    {KVT_NID_GOST89_CBC, kvt_cipher_gost89_cbc, nullptr, nullptr},
    {KVT_NID_GOST89_ECB, kvt_cipher_gost89_ecb, nullptr, nullptr},
    {KVT_NID_KUZNECHIK_ECB, kvt_cipher_kuznechik_ecb, "kuznechik-ecb", "KUZNECHIK ECB"},
    {KVT_NID_KUZNECHIK_CBC, kvt_cipher_kuznechik_cbc, "kuznechik-cbc", "KUZNECHIK CBC"},
    {KVT_NID_KUZNECHIK_CTR, kvt_cipher_kuznechik_ctr, "kuznechik-ctr", "KUZNECHIK CTR"},
    {KVT_NID_KUZNECHIK_OFB, kvt_cipher_kuznechik_ofb, "kuznechik-ofb", "KUZNECHIK OFB"},
    {KVT_NID_KUZNECHIK_CFB, kvt_cipher_kuznechik_cfb, "kuznechik-cfb", "KUZNECHIK CFB"},
    {KVT_NID_MAGMA_ECB, kvt_cipher_magma_ecb, nullptr, "MAGMA ECB"},
    {KVT_NID_MAGMA_CBC, kvt_cipher_magma_cbc, nullptr, "MAGMA CBC"},
    {KVT_NID_MAGMA_CTR, kvt_cipher_magma_ctr, nullptr, "MAGMA CTR"},
    {KVT_NID_MAGMA_OFB, kvt_cipher_magma_ofb, nullptr, "MAGMA OFB"},
    {KVT_NID_MAGMA_CFB, kvt_cipher_magma_cfb, nullptr, "MAGMA CFB"},
    {KVT_NID_GOST89_CNT_12, kvt_cipher_gost89_cnt_12, nullptr, nullptr},
};

template <class Entry, size_t N> constexpr std::array<int, N> nids_of(const Entry (&table)[N])
{
    std::array<int, N> nids{};
    for (size_t i = 0; i < N; i++) {
        nids[i] = table[i].nid;
    }
    return nids;
}

constexpr std::array<int, std::size(kDigests)> kDigestNids = nids_of(kDigests);
constexpr std::array<int, std::size(kCiphers)> kCipherNids = nids_of(kCiphers);

/* GOST R 34.10-2001 parameter sets, the defaults commands 202 and 203 accept. */
constexpr int kGost2001ParamSets[] = {
    NID_id_GostR3410_2001_TestParamSet,
    NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
    NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
    NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
    NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
    NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet,
};

/* GOST R 34.10-2012 512-bit parameter sets that command 204 accepts. */
constexpr int kGost2012_512ParamSets[] = {
    NID_id_tc26_gost_3410_2012_512_paramSetTest,
    NID_id_tc26_gost_3410_2012_512_paramSetA,
    NID_id_tc26_gost_3410_2012_512_paramSetB,
};

template <size_t N> bool contains(const int (&set)[N], int nid)
{
    for (const int v : set) {
        if (v == nid) {
            return true;
        }
    }
    return false;
}

int text_nid(const char *text)
{
    return OBJ_txt2nid(text);
}

/*
 * Command 200: the text must name a GOST 28147-89 parameter set that the core knows, since every
 * later cipher initialisation looks the stored identifier up.
 */
int set_gost28147_paramset(KVT2012_ENGINE_CTX *ctx, const char *text)
{
    if (text == nullptr) {
        return 1;
    }
    const int nid = text_nid(text);
    if (nid == NID_undef) {
        engine_log_line("Invalid PARAMS_GOST28147: %s", text);
        return 0;
    }
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    const size_t len = obj != nullptr ? OBJ_length(obj) : 0;
    if (len == 0 || len > KVT_ENGINE_PARAMSET_DER_SIZE - 2) {
        engine_log_line("Can't build ASN1_OBJECT from PARAMS_GOST28147: %s", text);
        return 0;
    }
    uint8_t der[KVT_ENGINE_PARAMSET_DER_SIZE] = {0x06, static_cast<uint8_t>(len)};
    std::memcpy(der + 2, OBJ_get0_data(obj), len);
    const GOST28147_89_PARAMSET *par = nullptr;
    if (GOST28147_89_FindParByDerOid(der, len + 2, &par) != 0) {
        engine_log_line("Unsupported PARAMS_GOST28147: %s", text);
        return 0;
    }
    std::memcpy(ctx->gost28147_paramset_der, der, sizeof der);
    ctx->gost28147_paramset_nid = static_cast<uint32_t>(nid);
    return 1;
}

int set_pbe_prf(KVT2012_ENGINE_CTX *ctx, const char *text)
{
    if (text == nullptr) {
        engine_log_line("Can't build PBE_PRF_HMAC ASN1_OBJECT from NULL");
        return 0;
    }
    const int nid = text_nid(text);
    if (nid == NID_undef) {
        engine_log_line("Invalid PBE_PRF_HMAC: %s", text);
        return 0;
    }
    if (nid != NID_id_HMACGostR3411_94 && nid != NID_id_tc26_hmac_gost_3411_2012_512) {
        engine_log_line("Unsupported PBE_PRF_HMAC: %s", text);
        return 0;
    }
    ctx->pbe_prf_nid = static_cast<uint32_t>(nid);
    return 1;
}

template <size_t N>
int set_key_paramset(uint32_t *field, const char *text, const int (&accepted)[N], const char *command)
{
    if (text == nullptr) {
        return 1;
    }
    const int nid = text_nid(text);
    if (nid == NID_undef) {
        engine_log_line("Unknown %s: %s", command, text);
        return 0;
    }
    if (!contains(accepted, nid)) {
        engine_log_line("Unsupported %s: %s", command, text);
        return 0;
    }
    *field = static_cast<uint32_t>(nid);
    return 1;
}

/*
 * Adds the system's spelling of a record's name as an alias of the library's short name, so that
 * lookups by either spelling ("kuznechik-cbc", "kuznyechik-cbc") find the record. The name table
 * keeps the pointer it is given: the texts are constants of this code, which stays for the whole
 * process (a loadable module is never unmapped).
 */
int add_alias(int nid, const char *alias, int type)
{
    if (alias == nullptr || OBJ_NAME_get(alias, type) != nullptr) {
        return 1;
    }
    return OBJ_NAME_add(alias, type | OBJ_NAME_ALIAS, OBJ_nid2sn(nid));
}

/* Whether the short name of nid already leads to a record in the table of type. */
bool has_name(int nid, int type)
{
    const char *sn = OBJ_nid2sn(nid);
    return sn != nullptr && OBJ_NAME_get(sn, type) != nullptr;
}

/* Takes the record's short and long names out of the table of type where they lead to it. */
void remove_record_names(int nid, const void *record, int type)
{
    for (const char *name : {OBJ_nid2sn(nid), OBJ_nid2ln(nid)}) {
        if (name != nullptr && OBJ_NAME_get(name, type) == static_cast<const char *>(record)) {
            OBJ_NAME_remove(name, type);
        }
    }
}

/*
 * Adds the records of a table (kDigests or kCiphers) to the library's name table of type with
 * add (EVP_add_digest or EVP_add_cipher), so that lookups by name (HMAC, PBKDF2, PKCS#12, PKCS#7
 * and CMS) find them. A name that already leads to a record (of the program's engine, beside
 * which a module was loaded) keeps it.
 */
template <class Entry, size_t N, class Record>
int add_table_names(const Entry (&table)[N], int type, int (*add)(const Record *))
{
    for (const Entry &entry : table) {
        const Record *record = entry.get();
        if (record == nullptr || (!has_name(entry.nid, type) && !add(record)) ||
            !add_alias(entry.nid, entry.alias_sn, type) || !add_alias(entry.nid, entry.alias_ln, type)) {
            return 0;
        }
    }
    return 1;
}

/* Takes the names that add_table_names gave the records of a table out of the library's table. */
template <class Entry, size_t N> void remove_table_names(const Entry (&table)[N], int type)
{
    for (const Entry &entry : table) {
        remove_record_names(entry.nid, entry.get(), type);
    }
}

int add_names()
{
    return add_table_names(kDigests, OBJ_NAME_TYPE_MD_METH, EVP_add_digest) &&
           add_table_names(kCiphers, OBJ_NAME_TYPE_CIPHER_METH, EVP_add_cipher);
}

void remove_names()
{
    remove_table_names(kDigests, OBJ_NAME_TYPE_MD_METH);
    remove_table_names(kCiphers, OBJ_NAME_TYPE_CIPHER_METH);
}

/*
 * The name tables lead to this code's records while an engine bound by it lives: the first bind
 * adds the names, the last destroy takes them out, so that a lookup by name never reaches the
 * records of engines that are gone (a module engine freed in a process that goes on).
 */
std::mutex g_names_lock;
size_t g_name_holders = 0;

int hold_names()
{
    const std::lock_guard<std::mutex> lock(g_names_lock);
    if (g_name_holders == 0 && !add_names()) {
        remove_names();
        return 0;
    }
    g_name_holders++;
    return 1;
}

void release_names()
{
    const std::lock_guard<std::mutex> lock(g_names_lock);
    if (g_name_holders > 0 && --g_name_holders == 0) {
        remove_names();
    }
}

KVT2012_ENGINE_CTX *slot_ctx(ENGINE *e)
{
    return static_cast<KVT2012_ENGINE_CTX *>(ENGINE_get_ex_data(e, kCtxSlot));
}

/*
 * The context of the engine that hands out rec for nid: the engine registered for the NID
 * (a functional reference), else the engine "gost" of the engine list (a structural one).
 */
template <class Rec>
KVT2012_ENGINE_CTX *ctx_serving(const Rec *rec, int nid, ENGINE *(*registered)(int),
                                const Rec *(*from_engine)(ENGINE *, int))
{
    KVT2012_ENGINE_CTX *ctx = nullptr;
    if (rec != nullptr) {
        ERR_set_mark();
        ENGINE *e = registered(nid);
        if (e != nullptr) {
            if (from_engine(e, nid) == rec) {
                ctx = slot_ctx(e);
            }
            ENGINE_finish(e);
        }
        if (ctx == nullptr && (e = ENGINE_by_id(KVT_GOST_ENGINE_ID)) != nullptr) {
            if (from_engine(e, nid) == rec) {
                ctx = slot_ctx(e);
            }
            ENGINE_free(e);
        }
        ERR_pop_to_mark();
    }
    if (ctx == nullptr) {
        engine_log_line("ENGINE_get_ex_data failed");
    }
    return ctx;
}

} // namespace

extern "C" void kvt_engine_ctx_init(KVT2012_ENGINE_CTX *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->gost28147_paramset_der, kParamZDer, sizeof kParamZDer);
    ctx->gost28147_paramset_nid = NID_id_tc26_gost_28147_param_Z;
    ctx->pbe_prf_nid = NID_id_HMACGostR3411_94;
}

extern "C" KVT2012_ENGINE_CTX *kvt_engine_ctx(ENGINE *e)
{
    KVT2012_ENGINE_CTX *ctx =
        e != nullptr ? static_cast<KVT2012_ENGINE_CTX *>(ENGINE_get_ex_data(e, kCtxSlot)) : nullptr;
    if (ctx == nullptr) {
        engine_log_line("ENGINE_get_ex_data failed");
    }
    return ctx;
}

extern "C" int gost_digests(ENGINE *, const EVP_MD **digest, const int **nids, int nid)
{
    if (digest == nullptr) {
        *nids = kDigestNids.data();
        return static_cast<int>(kDigestNids.size());
    }
    for (const DigestEntry &d : kDigests) {
        if (d.nid == nid) {
            *digest = d.get();
            return *digest != nullptr ? 1 : 0;
        }
    }
    *digest = nullptr;
    return 0;
}

extern "C" int gost_ciphers(ENGINE *, const EVP_CIPHER **cipher, const int **nids, int nid)
{
    if (cipher == nullptr) {
        *nids = kCipherNids.data();
        return static_cast<int>(kCipherNids.size());
    }
    for (const CipherEntry &c : kCiphers) {
        if (c.nid == nid) {
            *cipher = c.get();
            return *cipher != nullptr ? 1 : 0;
        }
    }
    *cipher = nullptr;
    return 0;
}

extern "C" KVT2012_ENGINE_CTX *kvt_engine_ctx_of_cipher(const EVP_CIPHER *cipher)
{
    return ctx_serving(cipher, cipher != nullptr ? EVP_CIPHER_get_nid(cipher) : NID_undef,
                       ENGINE_get_cipher_engine, ENGINE_get_cipher);
}

extern "C" KVT2012_ENGINE_CTX *kvt_engine_ctx_of_digest(const EVP_MD *md)
{
    return ctx_serving(md, md != nullptr ? EVP_MD_get_type(md) : NID_undef, ENGINE_get_digest_engine,
                       ENGINE_get_digest);
}

extern "C" const int kvt_gost_pkey_nids[KVT_GOST_PKEY_NID_COUNT] = {
    KVT_NID_GOST2001,
    KVT_NID_GOST2012_256,
    KVT_NID_GOST2012_512,
    KVT_NID_GOST_MAC,
    KVT_NID_GOST2001DH,
    KVT_NID_AGREEMENT_GOST2012_256,
    KVT_NID_AGREEMENT_GOST2012_512,
    KVT_NID_KUZNECHIK_MAC,
    KVT_NID_MAGMA_MAC,
    KVT_NID_GOST_MAC_12,
};

namespace
{

kvt_gost_engine_data *engine_data(ENGINE *e)
{
    return e != nullptr ? static_cast<kvt_gost_engine_data *>(ENGINE_get_ex_data(e, kCtxSlot)) : nullptr;
}

template <class Method>
int select_method(Method *const (&methods)[KVT_GOST_PKEY_NID_COUNT], Method **out, const int **nids, int nid)
{
    if (out == nullptr) {
        *nids = kvt_gost_pkey_nids;
        return KVT_GOST_PKEY_NID_COUNT;
    }
    for (size_t i = 0; i < KVT_GOST_PKEY_NID_COUNT; i++) {
        if (kvt_gost_pkey_nids[i] == nid) {
            *out = methods[i];
            return *out != nullptr ? 1 : 0;
        }
    }
    *out = nullptr;
    return 0;
}

/* PEM names and descriptions of the ASN.1 key methods, in the order they are built. */
struct AsnMethodRow {
    int nid;
    const char *pem;
    const char *info;
};

constexpr AsnMethodRow kAsnMethods[] = {
    {KVT_NID_GOST2001, "GOST2001", "GOST R 34.10-2001"},
    {KVT_NID_GOST2012_256, "GOST2012_256", "GOST R 34.10-2012-256"},
    {KVT_NID_GOST2012_512, "GOST2012_512", "GOST R 34.10-2012-512"},
    {KVT_NID_GOST_MAC, "GOST-MAC", "GOST 28147-89 MAC"},
    {KVT_NID_KUZNECHIK_MAC, "KUZNECHIK-MAC", "KUZNECHIK MAC"},
    {KVT_NID_MAGMA_MAC, "MAGMA-MAC", "MAGMA MAC"},
    {KVT_NID_GOST2001DH, "GOST2001 DH", "GOST R 34.10-2001 DH"},
    {KVT_NID_AGREEMENT_GOST2012_256, "GOST2012_256 DH", "GOST R 34.10-2012-256 DH"},
    {KVT_NID_AGREEMENT_GOST2012_512, "GOST2012_512 DH", "GOST R 34.10-2012-512 DH"},
    /* The TLS layer finds the MAC key type of the 2012 suite by this PEM name. */
    {KVT_NID_GOST_MAC_12, "GOST-MAC-12", "GOST 28147-89 MAC (parameter set Z)"},
};

/* The order in which the public-key methods are built. */
constexpr int kPkeyMethodOrder[] = {
    KVT_NID_GOST2001,    KVT_NID_GOST2012_256,           KVT_NID_GOST2012_512,
    KVT_NID_GOST_MAC,    KVT_NID_KUZNECHIK_MAC,          KVT_NID_MAGMA_MAC,
    KVT_NID_GOST2001DH,  KVT_NID_AGREEMENT_GOST2012_256, KVT_NID_AGREEMENT_GOST2012_512,
    KVT_NID_GOST_MAC_12,
};

size_t pkey_nid_index(int nid)
{
    size_t i = 0;
    while (i < KVT_GOST_PKEY_NID_COUNT && kvt_gost_pkey_nids[i] != nid) {
        i++;
    }
    return i;
}

/* Builds the engine's nine ASN.1 key methods and nine public-key methods into its data. */
int build_methods(kvt_gost_engine_data *data)
{
    for (const AsnMethodRow &row : kAsnMethods) {
        if (!register_ameth_kvt(row.nid, &data->asn1_meths[pkey_nid_index(row.nid)], row.pem, row.info)) {
            return 0;
        }
    }
    for (const int nid : kPkeyMethodOrder) {
        if (!register_pmeth_kvt(nid, &data->pkey_meths[pkey_nid_index(nid)], 0)) {
            return 0;
        }
    }
    return 1;
}

} // namespace

extern "C" int gost_pkey_meths(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid)
{
    static EVP_PKEY_METHOD *const kNone[KVT_GOST_PKEY_NID_COUNT] = {};
    const kvt_gost_engine_data *data = engine_data(e);
    return select_method(data != nullptr ? data->pkey_meths : kNone, pmeth, nids, nid);
}

extern "C" int gost_pkey_asn1_meths(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth, const int **nids, int nid)
{
    static EVP_PKEY_ASN1_METHOD *const kNone[KVT_GOST_PKEY_NID_COUNT] = {};
    const kvt_gost_engine_data *data = engine_data(e);
    return select_method(data != nullptr ? data->asn1_meths : kNone, ameth, nids, nid);
}

extern "C" int gost_engine_init(ENGINE *e)
{
    return kvt_engine_ctx(e) != nullptr ? 1 : 0;
}

extern "C" int gost_engine_destroy(ENGINE *e)
{
    if (kvt_engine_ctx(e) == nullptr) {
        return 0;
    }
    kvt_gost_engine_data *data = engine_data(e);
    if (data->holds_names) {
        release_names();
    }
    ENGINE_set_ex_data(e, kCtxSlot, nullptr);
    OPENSSL_free(data);
    return 1;
}

extern "C" int gost_engine_ctrl(ENGINE *e, int cmd, long, void *p, void (*)(void))
{
    KVT2012_ENGINE_CTX *ctx = kvt_engine_ctx(e);
    if (ctx == nullptr) {
        return 0;
    }
    const char *text = static_cast<const char *>(p);
    switch (cmd) {
    case KVT_GOST_CMD_PARAMS_GOST28147:
        return set_gost28147_paramset(ctx, text);
    case KVT_GOST_CMD_PBE_PRF_HMAC:
        return set_pbe_prf(ctx, text);
    case KVT_GOST_CMD_PARAMS_GOST2001:
        return set_key_paramset(&ctx->gost2001_paramset_nid, text, kGost2001ParamSets,
                                "PARAMS_GOST2001/2012_256");
    case KVT_GOST_CMD_PARAMS_GOST2012_256:
        return set_key_paramset(&ctx->gost2012_256_paramset_nid, text, kGost2001ParamSets,
                                "PARAMS_GOST2001/2012_256");
    case KVT_GOST_CMD_PARAMS_GOST2012_512:
        return set_key_paramset(&ctx->gost2012_512_paramset_nid, text, kGost2012_512ParamSets,
                                "PARAMS_GOST2012_512");
    case KVT_GOST_CMD_NOOP:
        return 1;
    default:
        /* Callers read any positive result as success, so an unknown command fails. */
        ERR_raise(ERR_LIB_ENGINE, ENGINE_R_CTRL_COMMAND_NOT_IMPLEMENTED);
        return 0;
    }
}

extern "C" int bind_gost(ENGINE *e, const char *id)
{
    if (id != nullptr && std::strcmp(id, KVT_GOST_ENGINE_ID) != 0) {
        return 0;
    }
    if (!ENGINE_set_id(e, KVT_GOST_ENGINE_ID)) {
        engine_log_line("ENGINE_set_id failed");
        return 0;
    }
    if (!ENGINE_set_name(e, KVT_GOST_ENGINE_NAME)) {
        engine_log_line("ENGINE_set_name failed");
        return 0;
    }

    kvt_gost_engine_data *data =
        static_cast<kvt_gost_engine_data *>(OPENSSL_zalloc(sizeof(kvt_gost_engine_data)));
    if (data == nullptr) {
        engine_log_line("KVT2012_ENGINE_CTX malloc failed");
        return 0;
    }
    kvt_engine_ctx_init(&data->ctx);
    if (!ENGINE_set_ex_data(e, kCtxSlot, data)) {
        OPENSSL_free(data);
        engine_log_line("ENGINE_set_ex_data failed");
        return 0;
    }
    /* From here on, freeing the engine frees the context. */
    if (!ENGINE_set_destroy_function(e, gost_engine_destroy)) {
        return 0;
    }

    if (!ENGINE_set_digests(e, gost_digests)) {
        engine_log_line("ENGINE_set_digests failed");
        return 0;
    }
    if (!ENGINE_set_ciphers(e, gost_ciphers)) {
        engine_log_line("ENGINE_set_ciphers failed");
        return 0;
    }
    if (!ENGINE_set_pkey_meths(e, gost_pkey_meths)) {
        engine_log_line("ENGINE_set_pkey_meths failed");
        return 0;
    }
    if (!ENGINE_set_pkey_asn1_meths(e, gost_pkey_asn1_meths)) {
        engine_log_line("ENGINE_set_pkey_asn1_meths failed");
        return 0;
    }
    if (!ENGINE_set_cmd_defns(e, kvt_gost_cmd_defns)) {
        engine_log_line("ENGINE_set_cmd_defns failed");
        return 0;
    }
    if (!ENGINE_set_ctrl_function(e, gost_engine_ctrl)) {
        engine_log_line("ENGINE_set_ctrl_function failed");
        return 0;
    }
    if (!ENGINE_set_init_function(e, gost_engine_init) || !ENGINE_set_finish_function(e, gost_engine_init)) {
        return 0;
    }
    /* Each engine owns its methods: the library frees them with the engine. */
    if (!build_methods(data)) {
        return 0;
    }
    /* Registration comes last, so that a failed bind leaves nothing registered behind. */
    if (!hold_names()) {
        return 0;
    }
    data->holds_names = 1;
    if (!ENGINE_register_pkey_meths(e) || !ENGINE_register_pkey_asn1_meths(e)) {
        return 0;
    }
    return ENGINE_register_digests(e) && ENGINE_register_ciphers(e);
}

extern "C" int kvt_ENGINE_load_gost(void)
{
    ENGINE *e = ENGINE_new();
    if (e == nullptr) {
        return 0;
    }
    if (!bind_gost(e, KVT_GOST_ENGINE_ID) || !ENGINE_add(e)) {
        /* The library's tables must not keep an engine that is freed. */
        ENGINE_unregister_digests(e);
        ENGINE_unregister_pkey_meths(e);
        ENGINE_unregister_pkey_asn1_meths(e);
        ENGINE_unregister_ciphers(e);
        ENGINE_free(e);
        return 0;
    }
    ENGINE_free(e);
    ERR_clear_error();
    return 1;
}
