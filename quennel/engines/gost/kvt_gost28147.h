/*
 * GOST 28147-89 (RFC 5830) in the engine "gost": the ciphers "gost89" (gamma with feedback, mode
 * selectable by control), "gost89-cnt" (gamma), "gost89-cbc" (RFC 4357 2.1) and "gost89-ecb"
 * (simple substitution), and the MAC "gost-mac" (imitovstavka, RFC 5830 7) as a digest whose key
 * is set by control; CryptoPro key meshing (RFC 4357 2.3.2) as the parameter set says. Cipher
 * parameters in an AlgorithmIdentifier are Gost28147-89-Parameters (RFC 4357 10.1: the IV and the
 * parameter set), which the Kuznyechik and Magma ciphers of the engine write the same way.
 *
 * The records are legacy records of the crypto library (OpenSSL 3.0 EVP_CIPHER_meth and
 * EVP_MD_meth): key length 32, block size 1 (the library hands data of any length straight to the
 * cipher), custom IV, init called also without a key, no padding, random keys by control. They
 * fail by returning 0 after one line on standard error; nothing goes to the library's error queue.
 */
#ifndef KVT_GOST28147_H
#define KVT_GOST28147_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include "gost28147_89.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control codes of the GOST ciphers and MACs (in addition to the library's). */
#define KVT_CTRL_PARAMSET 0x1001
#define KVT_CTRL_SET_MODE 0x1002
#define KVT_CTRL_GET_MODE 0x1003
#define KVT_CTRL_SET_KEY 0x1004

/* External mode codes of "gost89" (controls KVT_CTRL_SET_MODE and KVT_CTRL_GET_MODE). */
enum {
    KVT_GOST89_EXT_MODE_ECB = 1,
    KVT_GOST89_EXT_MODE_CBC = 2,
    KVT_GOST89_EXT_MODE_CFB = 3,
    KVT_GOST89_EXT_MODE_CNT = 4
};

/*
 * Per-context data of the four ciphers and of "gost-mac" (allocated, zeroed and freed by the
 * library; cleanup wipes it). A new context has no parameter set and no key.
 */
typedef struct kvt_gost89_ctx {
    GOST28147_89_CTX cctx; /* the core's working context */
    int32_t paramset_nid;  /* GOST 28147-89 parameter set, 0: none chosen yet */
    uint8_t key[GOST28147_89_KEY_SIZE];
    uint32_t key_set;                        /* 1 once a key was given */
    uint32_t mode;                           /* core mode; for "gost89" 0 means gamma with feedback */
    uint8_t mac_iv[GOST28147_89_BLOCK_SIZE]; /* "gost-mac": IV set by KVT_CTRL_SET_MODE */
    uint32_t mac_iv_set;
} kvt_gost89_ctx;

/*
 * The records, built at the first call and kept for the whole process (the caller must not free
 * them); null only when memory ran out at that call. Safe from any thread.
 *   kvt_cipher_gost89:     "gost89", CFB, IV 8 bytes; mode selectable by KVT_CTRL_SET_MODE
 *   kvt_cipher_gost89_cnt: "gost89-cnt", the counter (gamma) mode under the library's OFB mode
 *   kvt_cipher_gost89_cbc: "gost89-cbc", CBC; whole 8-byte blocks only
 *   kvt_cipher_gost89_ecb: "gost89-ecb", ECB; whole 8-byte blocks only
 *   kvt_imit_gost89:       "gost-mac", 4-byte MAC, 8-byte input block
 */
const EVP_CIPHER *kvt_cipher_gost89(void);
const EVP_CIPHER *kvt_cipher_gost89_cnt(void);
const EVP_CIPHER *kvt_cipher_gost89_cbc(void);
const EVP_CIPHER *kvt_cipher_gost89_ecb(void);
const EVP_MD *kvt_imit_gost89(void);

/*
 * Cipher operations (the library's cipher method contract). Init (ctx, key or null, IV or null,
 * encrypt flag) returns 1 or 0:
 *  - an IV given (not in ECB) becomes the initial IV; the working IV starts from it;
 *  - with a key: the context is keyed under its parameter set (the engine's default when none
 *    was chosen or the chosen one is unknown to the core);
 *  - without a key: a context without a parameter set takes the engine's default, a chosen one
 *    stays; a context keyed before is re-keyed with its key and the (new) IV, so an IV-only
 *    re-initialisation restarts the stream instead of continuing the old one.
 * kvt_cipher_init ("gost89") also resets the mode to gamma with feedback.
 */
int kvt_cipher_init(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc);
int kvt_cipher_init_cnt(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc);
int kvt_cipher_init_cbc(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc);
int kvt_cipher_init_ecb(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc);

/*
 * kvt_cipher_do_cipher processes len bytes from in to out (which may be in itself, no other
 * overlap) and returns 1; a null out returns 1 and does nothing. In ECB and CBC len must be a
 * multiple of 8 (the record's block size 1 leaves alignment to the caller); another length fails
 * before anything is processed. Fails (0) on an unkeyed context.
 */
int kvt_cipher_do_cipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);

/* kvt_cipher_cleanup wipes the per-context data and returns 1. */
int kvt_cipher_cleanup(EVP_CIPHER_CTX *ctx);

/*
 * Controls (ctx, code, number, pointer):
 *  EVP_CTRL_RAND_KEY (6): fills the pointer with 32 random bytes; 1, or -1.
 *  EVP_CTRL_PBE_PRF_NID (7): stores the engine's PBE pseudo-random function NID at the int the
 *      pointer gives; 1 (0 for a null pointer).
 *  KVT_CTRL_PARAMSET: the number becomes the parameter-set NID; a keyed context is re-keyed
 *      under it (result of the init), an unkeyed one only remembers it (1).
 *  KVT_CTRL_SET_MODE ("gost89" only): external mode code 1 to 4 as above, then as for
 *      KVT_CTRL_PARAMSET; another code fails (0). The mode holds until the next library init.
 *  KVT_CTRL_GET_MODE ("gost89" only): stores the external code of the mode at the int the
 *      pointer gives; 1.
 *  Anything else (KVT_CTRL_SET_KEY included): -1 after "<name>: Unsupported command %d".
 */
int kvt_cipher_ctl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);
int kvt_cipher_ctl_cnt(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);
int kvt_cipher_ctl_cbc(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);
int kvt_cipher_ctl_ecb(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);

/*
 * gost89_set_asn1_parameters writes Gost28147-89-Parameters (the initial IV, the context's
 * parameter set) into type as a SEQUENCE; gost89_get_asn1_parameters reads them: the IV (exactly
 * 8 bytes) becomes the initial IV and the parameter set the context's. Both return 1 or 0 (a
 * type that is not a SEQUENCE, or a value that does not decode, gives 0 without a message).
 */
int gost89_set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type);
int gost89_get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type);

/*
 * kvt_cipher_params_set and kvt_cipher_params_get are the two halves of the parameter coding
 * that the GOST 28147-89, Kuznyechik and Magma ciphers share. Set encodes iv (iv_len bytes) and
 * the object of paramset_nid into type as a SEQUENCE; get decodes type, requires an IV of
 * exactly iv_len bytes (copied to iv_out) and stores the parameter set's NID at *paramset_nid.
 * The texts are the lines printed for a failed encoding and for an IV of another length.
 * Return 1 or 0.
 */
int kvt_cipher_params_set(ASN1_TYPE *type, const uint8_t *iv, size_t iv_len, int paramset_nid,
                          const char *no_memory_text);
int kvt_cipher_params_get(const ASN1_TYPE *type, uint8_t *iv_out, size_t iv_len, int *paramset_nid,
                          const char *bad_iv_text);

/*
 * MAC operations (the library's digest contract). Init keys the MAC under the parameter set,
 * with the IV of KVT_CTRL_SET_MODE when one was set; without a key it only returns 1 (update
 * then fails until a key comes by KVT_CTRL_SET_KEY). Update with zero bytes returns 1. Final
 * writes the 4-byte MAC (the first 32-bit word of the MAC state, little-endian). Copy gives the
 * destination the source's key; cleanup wipes the data.
 * Controls: KVT_CTRL_PARAMSET (parameter set; re-keys a keyed context), KVT_CTRL_SET_MODE (an
 * 8-byte IV; arg must be 8), KVT_CTRL_GET_MODE (stores 32, the key length), KVT_CTRL_SET_KEY (a
 * 32-byte key, arg must be 32, then init); anything else returns 0.
 */
int kvt_imit_init(EVP_MD_CTX *ctx);
int kvt_imit_update(EVP_MD_CTX *ctx, const void *data, size_t count);
int kvt_imit_final(EVP_MD_CTX *ctx, unsigned char *md);
int kvt_imit_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from);
int kvt_imit_cleanup(EVP_MD_CTX *ctx);
int kvt_imit_ctrl(EVP_MD_CTX *ctx, int type, int arg, void *ptr);

/* The operations of a cipher record, as the library's EVP_CIPHER_meth setters take them. */
typedef struct kvt_cipher_ops {
    int (*init)(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc);
    int (*do_cipher)(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
    int (*cleanup)(EVP_CIPHER_CTX *ctx);
    int (*set_asn1_params)(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type);
    int (*get_asn1_params)(EVP_CIPHER_CTX *ctx, ASN1_TYPE *type);
    int (*ctrl)(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);
} kvt_cipher_ops;

/*
 * kvt_make_cipher builds a cipher record of the engine as the file's first comment describes it,
 * with the library's mode flag mode, iv_len bytes of IV, ctx_size bytes of per-context data and
 * the operations ops (copied). Returns the record (the caller keeps it for the process), or null
 * when memory ran out.
 */
EVP_CIPHER *kvt_make_cipher(int nid, unsigned long mode, int iv_len, size_t ctx_size,
                            const kvt_cipher_ops *ops);

/*
 * kvt_make_md builds a digest record of the engine's digests ("md_gost94" ...) and MACs
 * ("gost-mac", "kuznechik-mac", "magma-mac") with no flags and no public-key type (signing with
 * GOST keys goes through the keys' own methods): result_size bytes of result, block_size bytes of
 * input block, ctx_size bytes of per-context data; ctrl may be null (the hashes have no
 * controls). Returns the record (the caller keeps it for the process), or null when memory ran
 * out.
 */
EVP_MD *kvt_make_md(int nid, int result_size, int block_size, size_t ctx_size, int (*init)(EVP_MD_CTX *),
                    int (*update)(EVP_MD_CTX *, const void *, size_t),
                    int (*final)(EVP_MD_CTX *, unsigned char *),
                    int (*copy)(EVP_MD_CTX *, const EVP_MD_CTX *), int (*cleanup)(EVP_MD_CTX *),
                    int (*ctrl)(EVP_MD_CTX *, int, int, void *));

/*
 * kvt_mac_md_copy is the copy of the Kuznyechik and Magma MACs: the library has copied the
 * per-context data; the key is copied explicitly when the two contexts differ. Returns 1.
 */
int kvt_mac_md_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from);

#ifdef __cplusplus
}
#endif

#endif /* KVT_GOST28147_H */
