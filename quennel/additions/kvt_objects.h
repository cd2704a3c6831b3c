/*
 * Object identifiers of the system: one name for every object it uses.
 *
 * Never write a NID number: use these names. Where the crypto library (OpenSSL 3.0) already knows
 * an object, its name here is the library's NID macro. Objects the library lacks are created by
 * object identifier when the additions are initialised (kvt_additions_init), so their NIDs are
 * known only at run time: their names here are calls of kvt_obj_nid and cannot be used as case
 * labels. Where the library gives an object other short or long names than the system uses, the
 * system's spellings are registered as aliases, so OBJ_txt2nid, OBJ_sn2nid and OBJ_ln2nid accept
 * both; the library's own names stay the ones OBJ_nid2sn and OBJ_nid2ln return.
 *
 * Where the library has given one of the system's object identifiers to another object (the
 * Magma and Kuznyechik mode identifiers 1.2.643.7.1.1.5.1.1 and .2, 1.2.643.7.1.1.5.2.1 and .2,
 * which are the TC26 CTR-ACPKM identifiers), the library's object keeps it; the system's mode
 * objects are the library's objects of the same name, which carry no identifier.
 */
#ifndef KVT_OBJECTS_H
#define KVT_OBJECTS_H

#include <openssl/obj_mac.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Objects created at initialisation, by object identifier. */
enum kvt_created_object {
    KVT_OBJ_RNS_FSS = 0,               /* 1.2.643.3.141.1.1 "RNS-FSS" */
    KVT_OBJ_KP_FSS,                    /* 1.2.643.3.141.1.2 "KP-FSS" */
    KVT_OBJ_GOST89_CRYPTOPRO_SIMPLE_C, /* 1.2.643.2.2.31.8 */
    KVT_OBJ_GOST89_CRYPTOPRO_SIMPLE_D, /* 1.2.643.2.2.31.9 */
    KVT_OBJ_ARCHIVE_TIMESTAMP_V2,      /* 1.2.840.113549.1.9.16.2.48 */
    KVT_OBJ_CREATED_COUNT
};

/*
 * kvt_obj_nid returns the run-time NID of a created object, or NID_undef (0) when which is out of
 * range or the additions have not been initialised yet. Safe from any thread.
 */
int kvt_obj_nid(int which);

/* TC26 arcs (1.2.643.7.1...) */
#define KVT_NID_ID_TC26 NID_id_tc26
#define KVT_NID_ID_TC26_ALGORITHMS NID_id_tc26_algorithms
#define KVT_NID_ID_TC26_SIGN NID_id_tc26_sign
#define KVT_NID_ID_TC26_DIGEST NID_id_tc26_digest
#define KVT_NID_ID_TC26_SIGNWITHDIGEST NID_id_tc26_signwithdigest
#define KVT_NID_ID_TC26_MAC NID_id_tc26_mac
#define KVT_NID_ID_TC26_CIPHER NID_id_tc26_cipher
#define KVT_NID_ID_TC26_AGREEMENT NID_id_tc26_agreement
#define KVT_NID_ID_TC26_CONSTANTS NID_id_tc26_constants
#define KVT_NID_ID_TC26_SIGN_CONSTANTS NID_id_tc26_sign_constants
#define KVT_NID_ID_TC26_DIGEST_CONSTANTS NID_id_tc26_digest_constants
#define KVT_NID_ID_TC26_CIPHER_CONSTANTS NID_id_tc26_cipher_constants
#define KVT_NID_ID_TC26_GOST_28147_CONSTANTS NID_id_tc26_gost_28147_constants
#define KVT_NID_ID_TC26_GOST_3410_2012_256_CONSTANTS NID_id_tc26_gost_3410_2012_256_constants
#define KVT_NID_ID_TC26_GOST_3410_2012_512_CONSTANTS NID_id_tc26_gost_3410_2012_512_constants

/* Keys, digests, signatures, HMAC and key agreement */
#define KVT_NID_GOST2001 NID_id_GostR3410_2001
#define KVT_NID_GOST2001DH NID_id_GostR3410_2001DH
#define KVT_NID_GOST2012_256 NID_id_GostR3410_2012_256
#define KVT_NID_GOST2012_512 NID_id_GostR3410_2012_512
#define KVT_NID_MD_GOST94 NID_id_GostR3411_94
#define KVT_NID_MD_GOST12_256 NID_id_GostR3411_2012_256
#define KVT_NID_MD_GOST12_512 NID_id_GostR3411_2012_512
#define KVT_NID_SIGNWITHDIGEST_GOST2012_256 NID_id_tc26_signwithdigest_gost3410_2012_256
#define KVT_NID_SIGNWITHDIGEST_GOST2012_512 NID_id_tc26_signwithdigest_gost3410_2012_512
#define KVT_NID_HMAC_GOST94 NID_id_HMACGostR3411_94
#define KVT_NID_HMAC_GOST12_256 NID_id_tc26_hmac_gost_3411_2012_256
#define KVT_NID_HMAC_GOST12_512 NID_id_tc26_hmac_gost_3411_2012_512
#define KVT_NID_AGREEMENT_GOST2012_256 NID_id_tc26_agreement_gost_3410_2012_256
#define KVT_NID_AGREEMENT_GOST2012_512 NID_id_tc26_agreement_gost_3410_2012_512

/* GOST 28147-89 cipher, its modes, MACs and parameter sets */
#define KVT_NID_GOST89 NID_id_Gost28147_89
#define KVT_NID_GOST89_CNT NID_gost89_cnt
#define KVT_NID_GOST89_CNT_12 NID_gost89_cnt_12
#define KVT_NID_GOST89_CBC NID_gost89_cbc
#define KVT_NID_GOST89_ECB NID_gost89_ecb
#define KVT_NID_GOST89_CTR NID_gost89_ctr
#define KVT_NID_GOST_MAC NID_id_Gost28147_89_MAC
#define KVT_NID_GOST_MAC_12 NID_gost_mac_12
#define KVT_NID_GOST89_TEST_PARAMSET NID_id_Gost28147_89_TestParamSet
#define KVT_NID_GOST89_CRYPTOPRO_A NID_id_Gost28147_89_CryptoPro_A_ParamSet
#define KVT_NID_GOST89_CRYPTOPRO_B NID_id_Gost28147_89_CryptoPro_B_ParamSet
#define KVT_NID_GOST89_CRYPTOPRO_C NID_id_Gost28147_89_CryptoPro_C_ParamSet
#define KVT_NID_GOST89_CRYPTOPRO_D NID_id_Gost28147_89_CryptoPro_D_ParamSet
#define KVT_NID_GOST89_CRYPTOPRO_OSCAR_1_1 NID_id_Gost28147_89_CryptoPro_Oscar_1_1_ParamSet
#define KVT_NID_GOST89_CRYPTOPRO_OSCAR_1_0 NID_id_Gost28147_89_CryptoPro_Oscar_1_0_ParamSet
#define KVT_NID_GOST89_CRYPTOPRO_RIC_1 NID_id_Gost28147_89_CryptoPro_RIC_1_ParamSet
#define KVT_NID_GOST89_CRYPTOPRO_SIMPLE_C (kvt_obj_nid(KVT_OBJ_GOST89_CRYPTOPRO_SIMPLE_C))
#define KVT_NID_GOST89_CRYPTOPRO_SIMPLE_D (kvt_obj_nid(KVT_OBJ_GOST89_CRYPTOPRO_SIMPLE_D))
#define KVT_NID_GOST89_PARAM_Z NID_id_tc26_gost_28147_param_Z
#define KVT_NID_GOST94_CRYPTOPRO_PARAMSET NID_id_GostR3411_94_CryptoProParamSet

/* GOST R 34.10-2001 and 2012 curve parameter sets */
#define KVT_NID_GOST2001_TEST_PARAMSET NID_id_GostR3410_2001_TestParamSet
#define KVT_NID_GOST2001_CRYPTOPRO_A NID_id_GostR3410_2001_CryptoPro_A_ParamSet
#define KVT_NID_GOST2001_CRYPTOPRO_B NID_id_GostR3410_2001_CryptoPro_B_ParamSet
#define KVT_NID_GOST2001_CRYPTOPRO_C NID_id_GostR3410_2001_CryptoPro_C_ParamSet
#define KVT_NID_GOST2001_CRYPTOPRO_XCHA NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet
#define KVT_NID_GOST2001_CRYPTOPRO_XCHB NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet
#define KVT_NID_GOST2012_256_PARAMSET_A NID_id_tc26_gost_3410_2012_256_paramSetA
#define KVT_NID_GOST2012_256_PARAMSET_B NID_id_tc26_gost_3410_2012_256_paramSetB
#define KVT_NID_GOST2012_256_PARAMSET_C NID_id_tc26_gost_3410_2012_256_paramSetC
#define KVT_NID_GOST2012_256_PARAMSET_D NID_id_tc26_gost_3410_2012_256_paramSetD
#define KVT_NID_GOST2012_512_PARAMSET_TEST NID_id_tc26_gost_3410_2012_512_paramSetTest
#define KVT_NID_GOST2012_512_PARAMSET_A NID_id_tc26_gost_3410_2012_512_paramSetA
#define KVT_NID_GOST2012_512_PARAMSET_B NID_id_tc26_gost_3410_2012_512_paramSetB
#define KVT_NID_GOST2012_512_PARAMSET_C NID_id_tc26_gost_3410_2012_512_paramSetC

/* Magma and Kuznyechik (GOST R 34.12-2015) and their modes and MACs */
#define KVT_NID_MAGMA NID_id_tc26_cipher_gostr3412_2015_magma
#define KVT_NID_MAGMA_ECB NID_magma_ecb
#define KVT_NID_MAGMA_CBC NID_magma_cbc
#define KVT_NID_MAGMA_CTR NID_magma_ctr
#define KVT_NID_MAGMA_OFB NID_magma_ofb
#define KVT_NID_MAGMA_CFB NID_magma_cfb
#define KVT_NID_MAGMA_MAC NID_magma_mac
#define KVT_NID_KUZNECHIK NID_id_tc26_cipher_gostr3412_2015_kuznyechik
#define KVT_NID_KUZNECHIK_ECB NID_kuznyechik_ecb
#define KVT_NID_KUZNECHIK_CBC NID_kuznyechik_cbc
#define KVT_NID_KUZNECHIK_CTR NID_kuznyechik_ctr
#define KVT_NID_KUZNECHIK_OFB NID_kuznyechik_ofb
#define KVT_NID_KUZNECHIK_CFB NID_kuznyechik_cfb
#define KVT_NID_KUZNECHIK_MAC NID_kuznyechik_mac

/* Russian name attributes */
#define KVT_NID_INN NID_INN
#define KVT_NID_OGRN NID_OGRN
#define KVT_NID_SNILS NID_SNILS
#define KVT_NID_OGRNIP NID_OGRNIP
#define KVT_NID_RNS_FSS (kvt_obj_nid(KVT_OBJ_RNS_FSS))
#define KVT_NID_KP_FSS (kvt_obj_nid(KVT_OBJ_KP_FSS))

/* Certificate extensions, sign-tool classes and signed attributes */
#define KVT_NID_SUBJECT_SIGN_TOOL NID_subjectSignTool
#define KVT_NID_ISSUER_SIGN_TOOL NID_issuerSignTool
#define KVT_NID_KC1_CLASS_SIGN_TOOL NID_classSignToolKC1
#define KVT_NID_KC2_CLASS_SIGN_TOOL NID_classSignToolKC2
#define KVT_NID_KC3_CLASS_SIGN_TOOL NID_classSignToolKC3
#define KVT_NID_KB1_CLASS_SIGN_TOOL NID_classSignToolKB1
#define KVT_NID_KB2_CLASS_SIGN_TOOL NID_classSignToolKB2
#define KVT_NID_KA1_CLASS_SIGN_TOOL NID_classSignToolKA1
#define KVT_NID_SMIME_CAPABILITIES NID_SMIMECapabilities
#define KVT_NID_SIGNING_CERTIFICATE_V2 NID_id_smime_aa_signingCertificateV2
#define KVT_NID_ARCHIVE_TIMESTAMP_V2 (kvt_obj_nid(KVT_OBJ_ARCHIVE_TIMESTAMP_V2))

/*
 * kvt_objects_register creates the objects the library lacks, registers the system's spellings
 * as aliases of the library's objects, and adds the string-table rows of the Russian name
 * attributes, the GOST signature cross-references and the PBE pseudo-random-function rows where
 * the library lacks them. Returns 1 on success, 0 on failure (a line on standard error names the
 * object or row). Idempotent: what is already there is left as it is, so a second copy of the
 * additions in one process (the loadable engine module) does no harm. Not safe to run in two
 * threads at once: kvt_additions_init serialises it.
 */
int kvt_objects_register(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_OBJECTS_H */
