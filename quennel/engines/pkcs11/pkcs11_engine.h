/*
 * The engine "pkcs11": keys on PKCS#11 tokens through the crypto library. Modules are taken from
 * the process's module registry (platform/p11registry); GOST token keys are keys of the library's
 * GOST types whose record signs through pkcs11_gost_sign; RSA token keys carry an RSA method whose
 * private operations run on the token. Failures are written as engine error blocks on standard
 * error; nothing goes to the library's error queue.
 */
#ifndef QUENNEL_PKCS11_ENGINE_H
#define QUENNEL_PKCS11_ENGINE_H

#include <stddef.h>

#include <openssl/engine.h>
#include <openssl/evp.h>

#include "softtoken/pkcs11_vendor.h"

#include "engines/gost/kvt_eng_2012.h"
#include "p11registry/p11_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PKCS11_ENGINE_ID "pkcs11"
#define PKCS11_ENGINE_NAME "PKCS#11 engine support"

enum {
    PKCS11_CMD_ATTACH_API = ENGINE_CMD_BASE, /* 200 */
    PKCS11_CMD_LOGIN,                        /* 201 */
    PKCS11_CMD_ENUM_TOKENS,                  /* 202 */
    PKCS11_CMD_SHOW_TOKENS,                  /* 203 */
    PKCS11_CMD_ENUM_KEYS,                    /* 204 */
    PKCS11_CMD_SHOW_KEYS,                    /* 205 */
    PKCS11_CMD_LOAD_CERTS,                   /* 206 */
    PKCS11_CMD_SHOW_CERTS                    /* 207 */
};

/* Controls of the engine's public-key methods. */
#define PKCS11_PKEY_CTRL_LABEL 0x1001
#define PKCS11_PKEY_CTRL_SLOT 0x1002
#define PKCS11_PKEY_CTRL_SIGN_PARAMSET 0x1003

#define PKCS11_PKEY_NID_COUNT 3

/* The engine's data (ex_data index 0): the engine context first, then the methods. */
typedef struct pkcs11_engine_data {
    KVT2012_ENGINE_CTX ctx;
    EVP_PKEY_METHOD *pkey_meths[PKCS11_PKEY_NID_COUNT];
    EVP_PKEY_ASN1_METHOD *asn1_meths[PKCS11_PKEY_NID_COUNT];
} pkcs11_engine_data;

/* A token key: the module, the session it was found or made in (kept open for the key's
 * lifetime), the slot, the private key object, and the GOST key type (0 for RSA keys). */
typedef struct pkcs11_key_ctx {
    int key_nid;
    p11_module *module;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key_object;
} pkcs11_key_ctx;

extern const int pkcs11_pkey_nids[PKCS11_PKEY_NID_COUNT];

/* pkcs11_rv_name returns the CKR_ name of a PKCS#11 return value, "unknown PKCS11 error" else. */
const char *pkcs11_rv_name(CK_RV rv);

int bind_pkcs11(ENGINE *e);
int kvt_ENGINE_load_pkcs11(void);

/* The module of the current ATTACH_API path with one more reference (null after a block), and
 * the release of such a reference. */
p11_module *pkcs11_load_library(const char *fn);
void pkcs11_unload_library(p11_module *module);

/* Copies of the engine strings (module path, PIN); the caller frees (the PIN with
 * OPENSSL_clear_free); null when unset. */
char *pkcs11_get_module_path(void);
char *pkcs11_get_pin(void);

/* pkcs11_key_free closes the key's session, drops its module reference and frees the context. */
void pkcs11_key_free(void *ctx);

/* The signing hook of GOST token keys. */
int pkcs11_gost_sign(void *ctx, const unsigned char *digest, size_t digest_len, unsigned char *sig,
                     size_t *sig_len);

/* pkcs11_make_gost_key makes the GOST key of a token key context (which it owns on success). */
EVP_PKEY *pkcs11_make_gost_key(ENGINE *e, pkcs11_key_ctx *ctx, int key_nid, int param_nid, const uint8_t *pub,
                               size_t pub_len, const uint8_t *key_id);

int register_ameth_pkcs11(int nid, EVP_PKEY_ASN1_METHOD **ameth, const char *pemstr, const char *info);
int register_pmeth_pkcs11(int nid, EVP_PKEY_METHOD **pmeth, int flags);

/* The decrypt slot of the engine's public-key methods: token keys derive on the token, software
 * keys decrypt through the engine "gost"'s code. */
int pkey_pkcs11_decrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in,
                        size_t inlen);

#ifdef __cplusplus
}
#endif

#endif /* QUENNEL_PKCS11_ENGINE_H */
