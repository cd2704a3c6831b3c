/*
 * The system's object table on top of the crypto library's (OpenSSL 3.0): objects created by
 * object identifier, aliases for the system's spellings, string-table rows of the Russian name
 * attributes (INN, OGRN, SNILS, OGRNIP, RNS-FSS, KP-FSS), GOST signature cross-references and PBE
 * pseudo-random-function rows (RFC 7836 HMAC).
 */
#include "kvt_objects.h"

#include <atomic>
#include <cstdio>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

namespace
{

/* One object of the system: its names and identifier as the system spells them. */
struct ObjectRow {
    // Both names are looked up in the library's table by register_object, and only those it cannot
    // find there are added, as an alias of the row's NID.
    const char *sn;
    const char *ln;
    // register_object reads this only for rows built by created(), where it goes to nid_by_oid and
    // OBJ_create.
    const char *oid; /* dotted form; nullptr for objects without an identifier */
    int lib_nid;     /* the library's NID, or NID_undef for an object created here */
    // For rows built by created(), this equals the row's index into kCreatedOids, which is also
    // the slot of g_created_nids where the run-time NID is stored.
    int created;     /* index into kCreatedOids for created objects, else -1 */
};

// Indexed by the kvt_created_object enum: created() takes an identifier by enum value and
// kvt_obj_nid reads g_created_nids by the same value. These entries must stay in enum order.
constexpr const char *kCreatedOids[KVT_OBJ_CREATED_COUNT] = {
    "1.2.643.3.141.1.1",          // RNS-FSS
    "1.2.643.3.141.1.2",          // KP-FSS
    "1.2.643.2.2.31.8",           // CryptoPro Simple C
    "1.2.643.2.2.31.9",           // CryptoPro Simple D
    "1.2.840.113549.1.9.16.2.48", // archiveTimestampV2 of enhanced signatures
};

// Makes a row for an object the library already has. created is -1, so register_object uses
// lib_nid as it stands and only fills in missing names.
constexpr ObjectRow lib(const char *sn, const char *ln, const char *oid, int nid)
{
    return ObjectRow{sn, ln, oid, nid, -1};
}

// Makes a row for an object created at run time: lib_nid stays NID_undef until register_object
// finds or creates the object. Because kObjects is constexpr, an out-of-range which is rejected at
// compile time.
constexpr ObjectRow created(const char *sn, const char *ln, int which)
{
    return ObjectRow{sn, ln, kCreatedOids[which], NID_undef, which};
}

/*
 * Every object the system adds to the library's table, in the system's order. Identifiers of the
 * Magma and Kuznyechik modes are listed as the system writes them, but they are not registered:
 * the library gives .1 and .2 of each arc to its CTR-ACPKM objects, and its mode objects of the
 * same names carry no identifier.
 */
constexpr ObjectRow kObjects[] = {
    lib("id-tc26", "id-tc26", "1.2.643.7.1", NID_id_tc26),
    lib("gost89-cnt-12", "gost89-cnt-12", nullptr, NID_gost89_cnt_12),
    lib("gost89-cbc", "gost89-cbc", nullptr, NID_gost89_cbc),
    lib("gost89-ecb", "gost89-ecb", nullptr, NID_gost89_ecb),
    lib("gost89-ctr", "gost89-ctr", nullptr, NID_gost89_ctr),
    lib("gost-mac-12", "gost-mac-12", nullptr, NID_gost_mac_12),
    lib("id-tc26-algorithms", "id-tc26-algorithms", "1.2.643.7.1.1", NID_id_tc26_algorithms),
    lib("id-tc26-sign", "id-tc26-sign", "1.2.643.7.1.1.1", NID_id_tc26_sign),
    lib("gost2012_256", "GOST R 34.10-2012 with 256 bit modulus", "1.2.643.7.1.1.1.1",
        NID_id_GostR3410_2012_256),
    lib("gost2012_512", "GOST R 34.10-2012 with 512 bit modulus", "1.2.643.7.1.1.1.2",
        NID_id_GostR3410_2012_512),
    lib("id-tc26-digest", "id-tc26-digest", "1.2.643.7.1.1.2", NID_id_tc26_digest),
    lib("md_gost12_256", "GOST R 34.11-2012 with 256 bit hash", "1.2.643.7.1.1.2.2",
        NID_id_GostR3411_2012_256),
    lib("md_gost12_512", "GOST R 34.11-2012 with 512 bit hash", "1.2.643.7.1.1.2.3",
        NID_id_GostR3411_2012_512),
    lib("id-tc26-signwithdigest", "id-tc26-signwithdigest", "1.2.643.7.1.1.3", NID_id_tc26_signwithdigest),
    lib("id-tc26-signwithdigest-gost3410-2012-256", "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)",
        "1.2.643.7.1.1.3.2", NID_id_tc26_signwithdigest_gost3410_2012_256),
    lib("id-tc26-signwithdigest-gost3410-2012-512", "GOST R 34.10-2012 with GOST R 34.11-2012 (512 bit)",
        "1.2.643.7.1.1.3.3", NID_id_tc26_signwithdigest_gost3410_2012_512),
    lib("id-tc26-mac", "id-tc26-mac", "1.2.643.7.1.1.4", NID_id_tc26_mac),
    lib("id-tc26-hmac-gost-3411-2012-256", "HMAC GOST 34.11-2012 256 bit", "1.2.643.7.1.1.4.1",
        NID_id_tc26_hmac_gost_3411_2012_256),
    lib("id-tc26-hmac-gost-3411-2012-512", "HMAC GOST 34.11-2012 512 bit", "1.2.643.7.1.1.4.2",
        NID_id_tc26_hmac_gost_3411_2012_512),
    lib("id-tc26-cipher", "id-tc26-cipher", "1.2.643.7.1.1.5", NID_id_tc26_cipher),
    lib("id-tc26-agreement", "id-tc26-agreement", "1.2.643.7.1.1.6", NID_id_tc26_agreement),
    lib("id-tc26-agreement-gost-3410-2012-256", "id-tc26-agreement-gost-3410-2012-256", "1.2.643.7.1.1.6.1",
        NID_id_tc26_agreement_gost_3410_2012_256),
    lib("id-tc26-agreement-gost-3410-2012-512", "id-tc26-agreement-gost-3410-2012-512", "1.2.643.7.1.1.6.2",
        NID_id_tc26_agreement_gost_3410_2012_512),
    lib("id-tc26-constants", "id-tc26-constants", "1.2.643.7.1.2", NID_id_tc26_constants),
    lib("id-tc26-sign-constants", "id-tc26-sign-constants", "1.2.643.7.1.2.1", NID_id_tc26_sign_constants),
    lib("id-tc26-gost-3410-2012-512-constants", "id-tc26-gost-3410-2012-512-constants", "1.2.643.7.1.2.1.2",
        NID_id_tc26_gost_3410_2012_512_constants),
    lib("id-tc26-gost-3410-2012-512-paramSetTest", "GOST R 34.10-2012 (512 bit) testing parameter set",
        "1.2.643.7.1.2.1.2.0", NID_id_tc26_gost_3410_2012_512_paramSetTest),
    lib("id-tc26-gost-3410-2012-512-paramSetA", "GOST R 34.10-2012 (512 bit) ParamSet A",
        "1.2.643.7.1.2.1.2.1", NID_id_tc26_gost_3410_2012_512_paramSetA),
    lib("id-tc26-gost-3410-2012-512-paramSetB", "GOST R 34.10-2012 (512 bit) ParamSet B",
        "1.2.643.7.1.2.1.2.2", NID_id_tc26_gost_3410_2012_512_paramSetB),
    lib("id-tc26-digest-constants", "id-tc26-digest-constants", "1.2.643.7.1.2.2",
        NID_id_tc26_digest_constants),
    lib("id-tc26-cipher-constants", "id-tc26-cipher-constants", "1.2.643.7.1.2.5",
        NID_id_tc26_cipher_constants),
    lib("id-tc26-gost-28147-constants", "id-tc26-gost-28147-constants", "1.2.643.7.1.2.5.1",
        NID_id_tc26_gost_28147_constants),
    lib("id-tc26-gost-28147-param-Z", "GOST 28147-89 TC26 parameter set", "1.2.643.7.1.2.5.1.1",
        NID_id_tc26_gost_28147_param_Z),
    lib("INN", "inn", "1.2.643.3.131.1.1", NID_INN),
    lib("OGRN", "ogrn", "1.2.643.100.1", NID_OGRN),
    lib("SNILS", "snils", "1.2.643.100.3", NID_SNILS),
    lib("OGRNIP", "ogrnip", "1.2.643.100.5", NID_OGRNIP),
    created("RNS-FSS", "rns-fss", KVT_OBJ_RNS_FSS),
    created("KP-FSS", "kp-fss", KVT_OBJ_KP_FSS),
    lib("subjectSignTool", "Subject Sign Tool", "1.2.643.100.111", NID_subjectSignTool),
    lib("issuerSignTool", "Issuer Sign Tool", "1.2.643.100.112", NID_issuerSignTool),
    lib("KC1ClassSignTool", "KC1 Class Sign Tool", "1.2.643.100.113.1", NID_classSignToolKC1),
    lib("KC2ClassSignTool", "KC2 Class Sign Tool", "1.2.643.100.113.2", NID_classSignToolKC2),
    lib("KC3ClassSignTool", "KC3 Class Sign Tool", "1.2.643.100.113.3", NID_classSignToolKC3),
    lib("KB1ClassSignTool", "KB1 Class Sign Tool", "1.2.643.100.113.4", NID_classSignToolKB1),
    lib("KB2ClassSignTool", "KB2 Class Sign Tool", "1.2.643.100.113.5", NID_classSignToolKB2),
    lib("KA1ClassSignTool", "KA1 Class Sign Tool", "1.2.643.100.113.6", NID_classSignToolKA1),
    lib("magma", "magma", "1.2.643.7.1.1.5.1", NID_id_tc26_cipher_gostr3412_2015_magma),
    lib("magma-ecb", "MAGMA ECB", nullptr, NID_magma_ecb),
    lib("magma-cbc", "MAGMA CBC", nullptr, NID_magma_cbc),
    lib("magma-ctr", "MAGMA CTR", nullptr, NID_magma_ctr),
    lib("magma-ofb", "MAGMA OFB", nullptr, NID_magma_ofb),
    lib("magma-cfb", "MAGMA CFB", nullptr, NID_magma_cfb),
    lib("magma-mac", "MAGMA MAC", nullptr, NID_magma_mac),
    lib("kuznechik", "kuznechik", "1.2.643.7.1.1.5.2", NID_id_tc26_cipher_gostr3412_2015_kuznyechik),
    lib("kuznechik-ecb", "KUZNECHIK ECB", nullptr, NID_kuznyechik_ecb),
    lib("kuznechik-cbc", "KUZNECHIK CBC", nullptr, NID_kuznyechik_cbc),
    lib("kuznechik-ctr", "KUZNECHIK CTR", nullptr, NID_kuznyechik_ctr),
    lib("kuznechik-ofb", "KUZNECHIK OFB", nullptr, NID_kuznyechik_ofb),
    lib("kuznechik-cfb", "KUZNECHIK CFB", nullptr, NID_kuznyechik_cfb),
    lib("kuznechik-mac", "KUZNECHIK MAC", nullptr, NID_kuznyechik_mac),
    created("id-Gost28147-89-CryptoPro-Simple-C-ParamSet", "id-Gost28147-89-CryptoPro-Simple-C-ParamSet",
            KVT_OBJ_GOST89_CRYPTOPRO_SIMPLE_C),
    created("id-Gost28147-89-CryptoPro-Simple-D-ParamSet", "id-Gost28147-89-CryptoPro-Simple-D-ParamSet",
            KVT_OBJ_GOST89_CRYPTOPRO_SIMPLE_D),
    lib("id-tc26-gost-3410-2012-256-constants", "id-tc26-gost-3410-2012-256-constants", "1.2.643.7.1.2.1.1",
        NID_id_tc26_gost_3410_2012_256_constants),
    lib("id-tc26-gost-3410-2012-256-paramSetA", "GOST R 34.10-2012 (256 bit) ParamSet A",
        "1.2.643.7.1.2.1.1.1", NID_id_tc26_gost_3410_2012_256_paramSetA),
    lib("id-tc26-gost-3410-2012-256-paramSetB", "GOST R 34.10-2012 (256 bit) ParamSet B",
        "1.2.643.7.1.2.1.1.2", NID_id_tc26_gost_3410_2012_256_paramSetB),
    lib("id-tc26-gost-3410-2012-256-paramSetC", "GOST R 34.10-2012 (256 bit) ParamSet C",
        "1.2.643.7.1.2.1.1.3", NID_id_tc26_gost_3410_2012_256_paramSetC),
    lib("id-tc26-gost-3410-2012-256-paramSetD", "GOST R 34.10-2012 (256 bit) ParamSet D",
        "1.2.643.7.1.2.1.1.4", NID_id_tc26_gost_3410_2012_256_paramSetD),
    lib("id-tc26-gost-3410-2012-512-paramSetC", "GOST R 34.10-2012 (512 bit) ParamSet C",
        "1.2.643.7.1.2.1.2.3", NID_id_tc26_gost_3410_2012_512_paramSetC),
    lib("id-smime-aa-ets-SigningCertificateV2", "id-smime-aa-signingCertificateV2",
        "1.2.840.113549.1.9.16.2.47", NID_id_smime_aa_signingCertificateV2),
    created("id-smime-aa-ets-archiveTimestampV2", "id-smime-aa-ets-archiveTimestampV2",
            KVT_OBJ_ARCHIVE_TIMESTAMP_V2),
};

/* String types and exact lengths of the Russian name attributes in directory names. */
struct StringRow {
    // A library object has its NID here. A created object has NID_undef here and is picked by
    // created_index, and its NID is read through kvt_obj_nid. That works only because
    // kvt_objects_register runs the object loop before the string rows.
    int nid; /* NID_undef: a created object, see created_index */
    int created_index;
    // Used as both minimum and maximum, so, for example, an INN value must be exactly 12
    // characters. mask limits the ASN.1 string type, and the row is registered with STABLE_NO_MASK
    // so the global string mask is not applied on top of it.
    long size; /* minimum and maximum length alike */
    unsigned long mask;
};

// A row for a created object needs its NID to be set already. If creating that object had failed,
// kvt_objects_register would have returned before reaching these rows.
constexpr StringRow kStringRows[] = {
    {NID_INN, -1, 12, B_ASN1_NUMERICSTRING},
    {NID_OGRN, -1, 13, B_ASN1_NUMERICSTRING},
    {NID_SNILS, -1, 11, B_ASN1_NUMERICSTRING},
    {NID_OGRNIP, -1, 15, B_ASN1_NUMERICSTRING},
    {NID_undef, KVT_OBJ_RNS_FSS, 10, B_ASN1_PRINTABLESTRING},
    {NID_undef, KVT_OBJ_KP_FSS, 4, B_ASN1_PRINTABLESTRING},
};

/* Signature algorithm, its digest and key type. */
struct SigRow {
    // A signature-algorithm NID together with the digest and public-key NIDs that OBJ_add_sigid
    // links it to, so the library can split the signature identifier into those two.
    int sig;
    int digest;
    int key;
};

constexpr SigRow kSigRows[] = {
    {NID_id_tc26_signwithdigest_gost3410_2012_256, NID_id_GostR3411_2012_256, NID_id_GostR3410_2012_256},
    {NID_id_tc26_signwithdigest_gost3410_2012_512, NID_id_GostR3411_2012_512, NID_id_GostR3410_2012_512},
};

/* PBES2 pseudo-random functions (RFC 7836 HMAC) and their digests. */
struct PrfRow {
    // The PRF NID as it appears in PBES2 parameters, and the digest its HMAC is built on.
    int prf;
    int digest;
};

constexpr PrfRow kPrfRows[] = {
    {NID_id_tc26_hmac_gost_3411_2012_256, NID_id_GostR3411_2012_256},
    {NID_id_tc26_hmac_gost_3411_2012_512, NID_id_GostR3411_2012_512},
};

// Run-time NIDs of created objects, indexed like kCreatedOids. As a static array it starts at
// zero, so kvt_obj_nid returns NID_undef (0) until register_object stores a value. The release
// stores there pair with the acquire loads in kvt_obj_nid.
std::atomic<int> g_created_nids[KVT_OBJ_CREATED_COUNT];

/* The library's NID of a created object by its identifier (NID_undef when it has none yet). */
int nid_by_oid(const char *oid)
{
    // With no_name set to 1, the text is read only as a dotted identifier, never as a short or
    // long name. An identifier that is not in the table yields an object without a NID, so
    // OBJ_obj2nid returns NID_undef.
    ASN1_OBJECT *obj = OBJ_txt2obj(oid, 1);
    if (obj == nullptr) {
        return NID_undef;
    }
    const int nid = OBJ_obj2nid(obj);
    ASN1_OBJECT_free(obj);
    return nid;
}

/*
 * Registers sn and ln (either may be null) as further names of the library's object nid. An
 * object of the library's table added under an existing NID is found by its names, while the
 * NID keeps its own object, names and identifier (OBJ_nid2obj prefers the built-in entry).
 */
int add_alias(int nid, const char *sn, const char *ln)
{
    // The object gets the NID and no identifier bytes (length 0), so all it adds to the table is
    // names for an existing NID.
    ASN1_OBJECT *alias = ASN1_OBJECT_create(nid, nullptr, 0, sn, ln);
    if (alias == nullptr) {
        return 0;
    }
    // The local alias is freed right after the add, whatever the result. A result of NID_undef
    // from OBJ_add_object counts as failure.
    const int ok = OBJ_add_object(alias) != NID_undef;
    ASN1_OBJECT_free(alias);
    return ok;
}

int register_object(const ObjectRow &row)
{
    // Library rows use their fixed NID. Created rows first look for an object that already holds
    // the identifier, so a repeat call, or a second copy of this code in the process, reuses that
    // object instead of creating another.
    int nid = row.lib_nid;
    if (row.created >= 0) {
        nid = nid_by_oid(row.oid);
        if (nid == NID_undef) {
            // OBJ_create returns NID_undef when it fails, which the check below reports.
            nid = OBJ_create(row.oid, row.sn, row.ln);
        }
        if (nid == NID_undef) {
            std::fprintf(stderr, "kvt_objects_register: cannot create %s (%s)\n", row.sn, row.oid);
            return 0;
        }
        // The NID is stored only once it is known. On failure the slot keeps its earlier value,
        // which is zero on a first run.
        g_created_nids[row.created].store(nid, std::memory_order_release);
    }

    const int sn_nid = OBJ_sn2nid(row.sn);
    const int ln_nid = OBJ_ln2nid(row.ln);
    // If a name is already known under a different NID, an alias would make that name ambiguous,
    // so the whole registration stops. On a repeat call both names resolve to nid, and the row
    // passes.
    if ((sn_nid != NID_undef && sn_nid != nid) || (ln_nid != NID_undef && ln_nid != nid)) {
        std::fprintf(stderr, "kvt_objects_register: the name %s or %s belongs to another object\n", row.sn,
                     row.ln);
        return 0;
    }
    // Only names the table lacks go into the alias; a name that already resolves to nid is passed
    // as null. For example, if sn is found and ln is not, the alias carries ln alone.
    const char *alias_sn = sn_nid == NID_undef ? row.sn : nullptr;
    const char *alias_ln = ln_nid == NID_undef ? row.ln : nullptr;
    // When both names already resolve to nid, no alias is made and the row succeeds.
    if ((alias_sn != nullptr || alias_ln != nullptr) && !add_alias(nid, alias_sn, alias_ln)) {
        std::fprintf(stderr, "kvt_objects_register: cannot add the names %s, %s\n", row.sn, row.ln);
        return 0;
    }
    return 1;
}

int register_string_row(const StringRow &row)
{
    // A created object's NID comes from the slot that register_object filled during the object
    // loop.
    const int nid = row.nid != NID_undef ? row.nid : kvt_obj_nid(row.created_index);
    const ASN1_STRING_TABLE *have = ASN1_STRING_TABLE_get(nid);
    // An existing row with the same size, mask and STABLE_NO_MASK is left alone, so repeat calls
    // do not touch the table. Otherwise ASN1_STRING_TABLE_add sets this row's values for the NID.
    if (have != nullptr && have->minsize == row.size && have->maxsize == row.size && have->mask == row.mask &&
        (have->flags & STABLE_NO_MASK) != 0) {
        return 1;
    }
    if (!ASN1_STRING_TABLE_add(nid, row.size, row.size, row.mask, STABLE_NO_MASK)) {
        std::fprintf(stderr, "kvt_objects_register: cannot add the string row of %s\n", OBJ_nid2sn(nid));
        return 0;
    }
    return 1;
}

int register_sig_row(const SigRow &row)
{
    int digest = NID_undef;
    int key = NID_undef;
    // An existing cross-reference must name the same digest and key. If it names others, that is
    // reported and registration stops; no second entry is added.
    if (OBJ_find_sigid_algs(row.sig, &digest, &key)) {
        if (digest == row.digest && key == row.key) {
            return 1;
        }
        std::fprintf(stderr, "kvt_objects_register: %s has other digest and key types\n",
                     OBJ_nid2sn(row.sig));
        return 0;
    }
    // The 1 or 0 from OBJ_add_sigid becomes this row's result.
    return OBJ_add_sigid(row.sig, row.digest, row.key);
}

int register_prf_row(const PrfRow &row)
{
    int cipher = NID_undef;
    int digest = NID_undef;
    // Only the digest is compared. A PRF row found with another digest returns 0, and
    // kvt_objects_register prints the message for it.
    if (EVP_PBE_find(EVP_PBE_TYPE_PRF, row.prf, &cipher, &digest, nullptr)) {
        return digest == row.digest ? 1 : 0;
    }
    // A cipher NID of -1, because a PRF row names no cipher, and no key-generation function.
    return EVP_PBE_alg_add_type(EVP_PBE_TYPE_PRF, row.prf, -1, row.digest, nullptr);
}

} // namespace

extern "C" int kvt_obj_nid(int which)
{
    // The range check comes before indexing, so any int is accepted. Out of range gives NID_undef,
    // the same answer as for an object that has not been created yet.
    if (which < 0 || which >= KVT_OBJ_CREATED_COUNT) {
        return NID_undef;
    }
    return g_created_nids[which].load(std::memory_order_acquire);
}

extern "C" int kvt_objects_register(void)
{
    // Objects go first, because the string rows of created objects read their NIDs through
    // kvt_obj_nid. The first failing row ends the call with 0. Rows already registered stay in
    // place, and a later call accepts them as already present.
    for (const ObjectRow &row : kObjects) {
        if (!register_object(row)) {
            return 0;
        }
    }
    for (const StringRow &row : kStringRows) {
        if (!register_string_row(row)) {
            return 0;
        }
    }
    for (const SigRow &row : kSigRows) {
        if (!register_sig_row(row)) {
            return 0;
        }
    }
    for (const PrfRow &row : kPrfRows) {
        if (!register_prf_row(row)) {
            // Unlike the other helpers, register_prf_row prints nothing itself, so the message for
            // a PRF failure is written here.
            std::fprintf(stderr, "kvt_objects_register: cannot add the PBE row of %s\n", OBJ_nid2sn(row.prf));
            return 0;
        }
    }
    return 1;
}
