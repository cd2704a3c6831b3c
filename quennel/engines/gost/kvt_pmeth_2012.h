/*
 * Public-key methods of the engine "gost" (OpenSSL 3.0 EVP_PKEY_METHOD): GOST R 34.10-2001 and
 * GOST R 34.10-2012 signing and verification (GOST R 34.10-2012 section 6), parameter and key
 * generation for the three key types and their key-agreement NIDs; and the MAC key types
 * "gost-mac" (GOST 28147-89 MAC, RFC 5830 7), "kuznechik-mac" and "magma-mac" (GOST R
 * 34.13-2015 MAC) over the engine's MAC digests.
 *
 * Failures print one line on standard error and return 0 (-2 for an unsupported control);
 * nothing goes to the library's error queue.
 */
#ifndef KVT_PMETH_2012_H
#define KVT_PMETH_2012_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/engine.h>
#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Method data of a GOST key-type operation context (also the first fields of the key contexts
 * of the engines "pkcs11" and "mscryptoapi").
 */
typedef struct kvt_pkey_ctx {
    int32_t key_nid;          /* key type; from the context's key at init, set by paramgen */
    int32_t param_nid;        /* parameter set; from the key, control 0x1001 or "paramset" */
    const EVP_MD *md;         /* digest chosen by EVP_PKEY_CTRL_MD */
    int32_t cipher_param_nid; /* key-transport GOST 28147-89 parameter set, control 0x1004 */
    uint8_t *ukm;             /* UKM copy owned by the context (EVP_PKEY_CTRL_SET_IV), or null */
    uint32_t ukm_len;
    uint32_t peer_key_set; /* EVP_PKEY_CTRL_PEER_KEY with argument 3 */
    int32_t method_nid;    /* NID of the method that made the context */
} kvt_pkey_ctx;

/* Method data of a MAC operation context. */
typedef struct kvt_mac_pkey_ctx {
    const EVP_MD *md; /* the MAC digest chosen by EVP_PKEY_CTRL_MD */
    uint32_t key_set;
    uint8_t key[32];
} kvt_mac_pkey_ctx;

/*
 * register_pmeth_kvt creates the public-key method of nid with the given flags, fills its slots
 * and stores it in *pmeth: the GOST key types (2001, 2012 256 and 512) and their key-agreement
 * NIDs get the signing, verification, generation and control slots; "gost-mac",
 * "kuznechik-mac" and "magma-mac" the MAC slots. Returns 1; 0 when the method cannot be created,
 * or after "register_pmeth_kvt: Unsupported NID %d" for another NID (the empty method is still
 * stored). The caller owns the method.
 */
int register_pmeth_kvt(int nid, EVP_PKEY_METHOD **pmeth, int flags);

/*
 * Slots of the GOST key-type methods, exported for the engines whose key methods share them.
 * pkey_kvt_ctrl handles:
 *   EVP_PKEY_CTRL_MD: a GOST R 34.11 digest that fits the key (kvt_gost2012_digest_fits) when
 *     the context has a key, any of the three when it has none; another digest: 0;
 *   EVP_PKEY_CTRL_PEER_KEY: 0, 1 accepted; 2 asks the peer-key flag; 3 sets it;
 *   EVP_PKEY_CTRL_SET_IV: the UKM becomes a copy of the given bytes;
 *   the PKCS#7/CMS encrypt, decrypt and sign controls and EVP_PKEY_CTRL_DIGESTINIT: 1;
 *   KVT_CTRL_PARAMSET (0x1001): the parameter set; KVT_CTRL_SET_KEY (0x1004): the key-transport
 *     cipher parameter set;
 *   anything else: -2.
 * pkey_kvt_ctrl_gost2012_str handles "paramset": for GOST R 34.10-2001 and 256-bit keys "0", "A",
 * "B", "C", "XA", "XB" (any case) or a name or dotted identifier of an accepted 256-bit set; for
 * 512-bit keys "0", "A", "B" or an accepted 512-bit set; 0 for a text that names none.
 */
int pkey_kvt_init(EVP_PKEY_CTX *ctx);
int pkey_kvt_copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src);
void pkey_kvt_cleanup(EVP_PKEY_CTX *ctx);
int pkey_kvt_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2);
int pkey_kvt_ctrl_gost2012_str(EVP_PKEY_CTX *ctx, const char *type, const char *value);
int pkey_gost2012_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey);
int pkey_kvt_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey);
int pkey_kvt_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, const unsigned char *tbs,
                  size_t tbslen);
int pkey_kvt_verify(EVP_PKEY_CTX *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                    size_t tbslen);

#ifdef __cplusplus
}
#endif

#endif /* KVT_PMETH_2012_H */
