/*
 * The engine "gost": binding of the system's GOST algorithms to the crypto library (OpenSSL 3.0
 * ENGINE interface), its control commands and its process-wide context.
 */
#ifndef KVT_ENG_2012_H
#define KVT_ENG_2012_H

#include <stdint.h>

#include <openssl/engine.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_GOST_ENGINE_ID "gost"
#define KVT_GOST_ENGINE_NAME "Orvane-Soft Quennel Internal GOST engine"

/* Size of the DER field of the context: tag, length and at most 14 bytes of identifier. */
#define KVT_ENGINE_PARAMSET_DER_SIZE 16

/*
 * Engine context, one per engine object, kept in the engine's extra-data slot 0 and owned by the
 * engine (its destroy function frees it). The engines "pkcs11" and "mscryptoapi" keep one of the
 * same type in their slot 0. Fields hold NIDs of the running process (see kvt_objects.h).
 */
typedef struct KVT2012_ENGINE_CTX {
    /* Default GOST 28147-89 parameter set as DER (06, length, identifier), zero padded. */
    uint8_t gost28147_paramset_der[KVT_ENGINE_PARAMSET_DER_SIZE];
    uint32_t gost28147_paramset_nid;    /* kept equal to the DER field */
    uint32_t pbe_prf_nid;               /* answer of the GOST ciphers to the PBE PRF query */
    uint32_t gost2001_paramset_nid;     /* default GOST R 34.10-2001 key parameter set, 0: none */
    uint32_t gost2012_256_paramset_nid; /* default GOST R 34.10-2012 256-bit key parameter set */
    uint32_t gost2012_512_paramset_nid; /* default GOST R 34.10-2012 512-bit key parameter set */
} KVT2012_ENGINE_CTX;

/* Number of key types with public-key and ASN.1 key methods (kvt_gost_pkey_nids). */
#define KVT_GOST_PKEY_NID_COUNT 10

/*
 * What the engine "gost" keeps in slot 0: the context first (so slot 0 reads as a
 * KVT2012_ENGINE_CTX like the other engines' slots), then the public-key and ASN.1 key methods
 * that the bind built for this engine, in the order of kvt_gost_pkey_nids. The library frees an
 * engine's methods through its selectors when it frees the engine, before the destroy function
 * frees this block.
 */
typedef struct kvt_gost_engine_data {
    KVT2012_ENGINE_CTX ctx;
    EVP_PKEY_METHOD *pkey_meths[KVT_GOST_PKEY_NID_COUNT];
    EVP_PKEY_ASN1_METHOD *asn1_meths[KVT_GOST_PKEY_NID_COUNT];
    int holds_names; /* the library's name tables lead to the records for this engine's sake */
} kvt_gost_engine_data;

/*
 * The key types of the public-key and ASN.1 method selectors, in selector order: GOST R
 * 34.10-2001, 2012 256-bit, 2012 512-bit, gost-mac, GOST R 34.10-2001 DH, the 2012 256-bit and
 * 512-bit agreement NIDs, kuznechik-mac, magma-mac, gost-mac-12.
 */
extern const int kvt_gost_pkey_nids[KVT_GOST_PKEY_NID_COUNT];

/* Control commands; each takes a string (see kvt_gost_cmd_defns). */
enum {
    KVT_GOST_CMD_PARAMS_GOST28147 = ENGINE_CMD_BASE, /* 200 */
    KVT_GOST_CMD_PBE_PRF_HMAC,                       /* 201 */
    KVT_GOST_CMD_PARAMS_GOST2001,                    /* 202 */
    KVT_GOST_CMD_PARAMS_GOST2012_256,                /* 203 */
    KVT_GOST_CMD_PARAMS_GOST2012_512,                /* 204 */
    /* Accepted and ignored; in no command table. */
    KVT_GOST_CMD_NOOP /* 205 */
};

/* The engine's command table: 200 to 204 with their names and descriptions, then the end mark. */
extern const ENGINE_CMD_DEFN kvt_gost_cmd_defns[];

/*
 * kvt_engine_ctx_init fills ctx with the initial values: parameter set id-tc26-gost-28147-param-Z,
 * PBE PRF HMAC GOST R 34.11-94, no default key parameter sets.
 */
void kvt_engine_ctx_init(KVT2012_ENGINE_CTX *ctx);

/*
 * kvt_engine_ctx returns the context in e's slot 0, or null after printing
 * "ENGINE_get_ex_data failed" on standard error (null e, or no context). The context belongs to
 * the engine.
 */
KVT2012_ENGINE_CTX *kvt_engine_ctx(ENGINE *e);

/*
 * kvt_engine_ctx_of_cipher and kvt_engine_ctx_of_digest return the context of the engine that
 * hands out this very record: the engine the library registered for the record's NID, else the
 * engine "gost" of the library's engine list. The library's cipher and digest contexts do not
 * tell their engine, so the record's methods find the context this way. Null after
 * "ENGINE_get_ex_data failed" on standard error when no such engine has a context. The context
 * belongs to its engine. Leaves the error queue as it was.
 */
KVT2012_ENGINE_CTX *kvt_engine_ctx_of_cipher(const EVP_CIPHER *cipher);
KVT2012_ENGINE_CTX *kvt_engine_ctx_of_digest(const EVP_MD *md);

/*
 * bind_gost sets e up as the engine "gost": identity, context, method selectors, command table and
 * control function, registration for its algorithms and the names of its digests and ciphers in
 * the library's tables. id must be null or "gost" (another id: 0, nothing printed). Returns 1, or 0
 * after a line on standard error naming the failed step; the caller then frees e, which frees a
 * stored context.
 */
int bind_gost(ENGINE *e, const char *id);

/*
 * kvt_ENGINE_load_gost creates an engine, binds it and adds it to the library's engine list,
 * dropping its own reference and clearing the error queue; returns 1. When the bind or the
 * adding fails the engine is freed and 0 returned.
 */
int kvt_ENGINE_load_gost(void);

/*
 * gost_digests is the engine's digest selector (the library's ENGINE_DIGESTS_PTR contract): with
 * a null digest pointer it stores the engine's NID list in *nids and returns its length;
 * otherwise it stores the digest of nid and returns 1, or stores null and returns 0.
 */
int gost_digests(ENGINE *e, const EVP_MD **digest, const int **nids, int nid);

/* gost_ciphers is the engine's cipher selector, with the same contract as gost_digests. */
int gost_ciphers(ENGINE *e, const EVP_CIPHER **cipher, const int **nids, int nid);

/*
 * gost_pkey_meths and gost_pkey_asn1_meths are the selectors of the public-key and ASN.1 key
 * methods, with the contract of gost_digests: the NID list is kvt_gost_pkey_nids; the methods are
 * those the bind built for e (null, and 0, when e has none).
 */
int gost_pkey_meths(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid);
int gost_pkey_asn1_meths(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth, const int **nids, int nid);

/* gost_engine_init serves as init and finish: 1 when e has its context, else 0 (with a line). */
int gost_engine_init(ENGINE *e);

/*
 * gost_engine_destroy frees e's context and clears slot 0; the last engine of this code to go
 * takes the names of its digests and ciphers out of the library's tables. Returns 1, or 0 with
 * "ENGINE_get_ex_data failed" when there is no context (a second call).
 */
int gost_engine_destroy(ENGINE *e);

/*
 * gost_engine_ctrl is the control function. Commands 200 to 204 take a text that the library's
 * text-to-NID conversion turns into an object (short name, long name or dotted identifier):
 *   200 PARAMS_GOST28147: a GOST 28147-89 parameter set the core knows; sets the DER and NID
 *       fields; no text: 1, nothing changes.
 *   201 PBE_PRF_HMAC: HMAC GOST R 34.11-94 or HMAC GOST R 34.11-2012 512; no text: 0.
 *   202 PARAMS_GOST2001, 203 PARAMS_GOST2012_256: a GOST R 34.10-2001 parameter set
 *       (id-GostR3410-2001-TestParamSet ... XchB); no text: 1, nothing changes.
 *   204 PARAMS_GOST2012_512: a 512-bit parameter set Test, A or B; no text: 1, nothing changes.
 *   205: 1.
 * Returns 1 on success; 0 after a line on standard error for a refused text. Any other command
 * returns 0 with the library's ENGINE_R_CTRL_COMMAND_NOT_IMPLEMENTED on the error queue.
 */
int gost_engine_ctrl(ENGINE *e, int cmd, long i, void *p, void (*f)(void));

#ifdef __cplusplus
}
#endif

#endif /* KVT_ENG_2012_H */
