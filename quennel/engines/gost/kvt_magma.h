/*
 * Magma (GOST R 34.12-2015, RFC 8891) in the engine "gost": the five modes of GOST R 34.13-2015 as
 * ciphers "magma-ecb", "-cbc", "-ctr", "-ofb", "-cfb" and the MAC "magma-mac" (GOST R 34.13-2015
 * 5.6, 4 bytes). The same operations as Kuznyechik (see kvt_kuznechik.h for their contracts), with
 * 8-byte blocks: IV lengths 0 (ECB), 8 (CBC, OFB, CFB), 4 (CTR); IV-length override 8 to 32.
 */
#ifndef KVT_MAGMA_ENGINE_H
#define KVT_MAGMA_ENGINE_H

#include "kvt_kuznechik.h"

#ifdef __cplusplus
extern "C" {
#endif

KVT_R3413_CIPHER_DECLS(magma)

#ifdef __cplusplus
}
#endif

#endif /* KVT_MAGMA_ENGINE_H */
