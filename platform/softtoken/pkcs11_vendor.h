/*
 * The project's PKCS#11 header: p11-kit's pkcs11.h (native Linux layout, no 1-byte packing,
 * CK_ULONG of the platform's long) and the vendor-defined GOST R 34.10-2012 512-bit values and
 * the GOST derivation parameters that it lacks. Shared by the soft token, the engine "pkcs11",
 * the toolkit and the desktop program. Included as "softtoken/pkcs11_vendor.h", so that it
 * never stands in for <p11-kit/pkcs11.h> itself.
 */
#ifndef SOFTTOKEN_PKCS11_VENDOR_H
#define SOFTTOKEN_PKCS11_VENDOR_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* GOST R 34.10-2012 with 512-bit keys: key type, key-pair generation, signature, and the VKO
 * derivation that takes 128-byte public data. */
#ifndef CKK_GOSTR3410_512
#define CKK_GOSTR3410_512 (0xD4321003UL)
#endif
#ifndef CKM_GOSTR3410_512_KEY_PAIR_GEN
#define CKM_GOSTR3410_512_KEY_PAIR_GEN (0xD4321005UL)
#endif
#ifndef CKM_GOSTR3410_512
#define CKM_GOSTR3410_512 (0xD4321006UL)
#endif
#ifndef CKM_GOSTR3410_12_DERIVE
#define CKM_GOSTR3410_12_DERIVE (0xD4321007UL)
#endif

/* Parameters of CKM_GOSTR3410_DERIVE and CKM_GOSTR3410_12_DERIVE (PKCS#11 v2.40, 2.57.12):
 * the key derivation function (CKD_NULL: the VKO value itself), the peer's public key x || y
 * (little-endian halves) and the UKM. */
typedef struct CK_GOSTR3410_DERIVE_PARAMS {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;

typedef CK_GOSTR3410_DERIVE_PARAMS *CK_GOSTR3410_DERIVE_PARAMS_PTR;

#if defined(__x86_64__) && defined(__LP64__)
#ifdef __cplusplus
static_assert(sizeof(CK_GOSTR3410_DERIVE_PARAMS) == 40, "native layout of the derivation parameters");
#else
_Static_assert(sizeof(CK_GOSTR3410_DERIVE_PARAMS) == 40, "native layout of the derivation parameters");
#endif
#endif

#ifdef __cplusplus
}
#endif

#endif /* SOFTTOKEN_PKCS11_VENDOR_H */
