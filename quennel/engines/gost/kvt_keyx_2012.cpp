/*
 * GOST key transport (RFC 4490 4.2, the CryptoPro key wrap of RFC 4357 6.3 with VKO GOST R
 * 34.10-2001, RFC 4357 5.2, and VKO GOST R 34.10-2012, RFC 7836 4.3) and key agreement of the
 * engine "gost", over the curve core and the GOST 28147-89 core.
 */
#include "kvt_keyx_2012.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "engines/common/engine_log.h"
#include "gost28147_89.h"
#include "hmac_low/gost_r3411_2012_hmac.h"
#include "kvt_ber.h"
#include "kvt_eng_2012.h"
#include "kvt_gost_asn1.h"
#include "kvt_gost_curve_traits.h"
#include "kvt_objects.h"
#include "kvt_pmeth_2012.h"
#include "base/kvt_ptr.h"
#include "base/kvt_wipe.h"

namespace
{

// The content-encryption key is always 32 bytes. Wrapping refuses any other input length, and
// unwrapping refuses any other encrypted-key length.
constexpr size_t kCekSize = 32;
// Only the first 4 bytes of the cipher's MAC are kept and compared.
constexpr size_t kMacSize = 4;
// The VKO step gets the whole UKM, 8 or 16 bytes. The diversification and the MAC IV take the UKM
// pointer with no length, so they read from its start.
constexpr size_t kUkmSize = 8; /* the UKM bytes the wrap itself uses (IV, diversification) */
// Room for one DER object identifier. der_of reports 0 when kvt_obj_der yields nothing.
constexpr size_t kDerSize = 32;

/* Label of the KEK derivation by KDF_GOSTR3411_2012_256 (RFC 7836 4.5) that unwrapping also tries. */
constexpr uint8_t kKdfLabel[] = {0x26, 0xbd, 0xb8, 0x78};

/* The kinds of VKO agreement (RFC 4357 5.2; RFC 7836 4.3 with 256-bit and 512-bit keys). */
enum class Vko { Gost2001, Gost2012_256, Gost2012_512 };

/* The secrets of one wrap or unwrap, wiped when it ends, whatever the outcome. */
struct Secrets {
    // The 32-byte VKO agreement value. The unwrap-from-agreement path copies the caller's value in
    // here instead.
    uint8_t vko[32] = {};
    uint8_t kek[32] = {};
    uint8_t cek[kCekSize] = {};
    // Private number for 256-bit curves; dd is its 512-bit counterpart. Only one of the two is
    // filled in any call.
    KVT_MPNUM d = {};
    KVT_DMPNUM dd = {};
    GOST28147_89_CTX cctx = {};
    // The destructor wipes every field on each return path. Callers can therefore leave early
    // after any failure once a Secrets exists.
    ~Secrets() { kvt_wipe(this, sizeof *this); }
};

// ORs every byte with no early exit, so the time taken does not depend on where a nonzero byte
// sits. An empty range (n = 0) counts as all zero.
bool all_zero(const uint8_t *p, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) {
        acc |= p[i];
    }
    return acc == 0;
}

/*
 * Who a wrap or unwrap failure line names. The engine's own functions write "<file>:<line> <who>.
 * <text>"; a caller that unwraps for keys held elsewhere names itself the way its own unwrap
 * always has: "<who>(): <file>:<line> . <text>".
 */
struct Namer {
    // The name written into the line; caller selects which of the two formats is used.
    const char *who;
    bool caller;
};

void kek_line(const Namer &n, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));

void kek_line(const Namer &n, int line, const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n.caller) {
        engine_log_line("%s(): %s:%d . %s", n.who, __FILE__, line, text);
    } else {
        engine_log_line("%s:%d %s. %s", __FILE__, line, n.who, text);
    }
}

/* The GOST R 34.11-94 parameter set of a digestParamSet, the CryptoPro set when none is given. */
const GOSTR3411_94_PARAMSET *hash_params(const uint8_t *der, size_t der_len)
{
    // A null der gives the default set and der_len is not read. An identifier the core does not
    // know gives null.
    const GOSTR3411_94_PARAMSET *hpar = nullptr;
    if (der == nullptr) {
        return GOSTR3411_94_DefaultPar();
    }
    return GOSTR3411_94_FindParByDerOid(der, der_len, &hpar) == 0 ? hpar : nullptr;
}

/*
 * VKO of the private number with the peer's public key bytes on a 256-bit curve; 0, or the
 * core's code.
 */
int vko_256(Vko kind, const GOSTR3410_2012_256_PAR *par, const GOSTR3411_94_PARAMSET *hpar, const KVT_MPNUM d,
            const uint8_t *peer, const uint8_t *ukm, size_t ukm_len, uint8_t out[32])
{
    // The peer's key bytes are loaded first, and VKO runs only when that load returned 0. The
    // first nonzero code is returned. hpar is used only for Gost2001.
    KVT_ECPOINT y;
    int rc = GOSTR3410_2012_256_LoadPublicKeyValue(peer, &y);
    if (rc == 0) {
        rc = kind == Vko::Gost2001 ? GOSTR3410_2001_VKO(par, hpar, ukm, ukm_len, d, &y, out)
                                   : GOSTR3410_2012_256_VKO_256(par, ukm, ukm_len, d, &y, out);
    }
    return rc;
}

// As vko_256 for 512-bit keys. The result is still 32 bytes, from GOSTR3410_2012_512_VKO_256.
int vko_512(const GOSTR3410_2012_512_PAR *par, const KVT_DMPNUM d, const uint8_t *peer, const uint8_t *ukm,
            size_t ukm_len, uint8_t out[32])
{
    KVT_DECPOINT y;
    int rc = GOSTR3410_2012_512_LoadPublicKeyValue(peer, &y);
    if (rc == 0) {
        rc = GOSTR3410_2012_512_VKO_256(par, ukm, ukm_len, d, &y, out);
    }
    return rc;
}

/* MAC (RFC 5830 7) of the CEK under the KEK with the UKM as IV: the 4-byte CEK_MAC of RFC 4357 6.3. */
bool cek_mac(Secrets &s, const GOST28147_89_PARAMSET *par, const uint8_t *ukm, const uint8_t *cek,
             uint8_t *mac, const Namer &n)
{
    // Init takes direction 1, MAC mode, the UKM as IV and the KEK as key. Messages differ when a
    // caller is named, so that caller's lines keep their text.
    const KVT_BUFFER in = {kCekSize, const_cast<uint8_t *>(cek)};
    if (GOST28147_89_Init(&s.cctx, 1, par->tz, GOST28147_89_MODE_MAC, par->key_meshing, ukm, s.kek) != 0) {
        kek_line(n, __LINE__, n.caller ? "GOST28147_89_Init_context failed" : "GOST28147_89_Init failed");
        return false;
    }
    if (GOST28147_89_Update(&s.cctx, &in, nullptr) != 0) {
        kek_line(n, __LINE__, n.caller ? "GOST28147_89_Update failed" : "lGOST28147_89_Update failed");
        return false;
    }
    if (GOST28147_89_Final(&s.cctx) != 0) {
        kek_line(n, __LINE__, "GOST28147_89_Final failed");
        return false;
    }
    // Only the first kMacSize bytes of the context's MAC become the CEK_MAC.
    std::memcpy(mac, s.cctx.mac, kMacSize);
    return true;
}

/* Simple substitution (ECB) of the 32-byte key under the KEK, in either direction. */
bool cek_ecb(Secrets &s, const GOST28147_89_PARAMSET *par, int encrypt, const uint8_t *in, uint8_t *out,
             const Namer &n)
{
    // encrypt = 1 wraps and 0 unwraps. ECB mode takes no IV, so nullptr is passed where cek_mac
    // passes the UKM.
    const KVT_BUFFER src = {kCekSize, const_cast<uint8_t *>(in)};
    KVT_BUFFER dst = {kCekSize, out};
    if (GOST28147_89_Init(&s.cctx, encrypt, par->tz, GOST28147_89_MODE_ECB, par->key_meshing, nullptr,
                          s.kek) != 0) {
        kek_line(n, __LINE__, "GOST28147_89_Init failed");
        return false;
    }
    if (GOST28147_89_Update(&s.cctx, &src, &dst) != 0) {
        kek_line(n, __LINE__, "GOST28147_89_Update failed");
        return false;
    }
    if (GOST28147_89_Final(&s.cctx) != 0) {
        kek_line(n, __LINE__, "GOST28147_89_Final failed");
        return false;
    }
    return true;
}

/* The DER identifier of nid into der; its length, 0 when the NID has none. */
size_t der_of(int nid, uint8_t (&der)[kDerSize])
{
    // The array reference fixes the buffer at kDerSize. Callers test the returned length for 0
    // before using der.
    return kvt_obj_der(nid, der, sizeof der);
}

bool der_equal(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len)
{
    // A null on either side compares unequal, even when both are null with length 0.
    return a != nullptr && b != nullptr && a_len == b_len && std::memcmp(a, b, a_len) == 0;
}

/* The engine context that a key operation works under: the key's engine, else the engine "gost". */
KVT2012_ENGINE_CTX *engine_ctx_of(EVP_PKEY_CTX *ctx)
{
    // The key's own engine is preferred. Otherwise the reference that ENGINE_by_id takes is
    // released right after its context is read.
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    ENGINE *e = pkey != nullptr ? EVP_PKEY_get0_engine(pkey) : nullptr;
    if (e != nullptr) {
        return kvt_engine_ctx(e);
    }
    e = ENGINE_by_id(KVT_GOST_ENGINE_ID);
    KVT2012_ENGINE_CTX *eng = kvt_engine_ctx(e);
    ENGINE_free(e);
    return eng;
}

/* The agreement of the wrap: ephemeral (generated) or the sender's own key with the recipient's. */
struct WrapAgreement {
    // Holds the encoded ephemeral public key, 64 or 128 bytes, which is written into the
    // structure.
    uint8_t eph_public[KVT_GOST_PUBKEY_MAX] = {};
    size_t eph_public_len = 0; /* 0: no ephemeral key (static sender key) */
};

// Chooses the curve from the recipient's key_nid (512-bit, otherwise 256-bit) and finds its
// parameters from key_der. It takes the sender's private number when the sender has one, otherwise
// it generates an ephemeral pair. It then runs VKO with the recipient's public key into s.vko.
bool wrap_agree(Secrets &s, WrapAgreement &a, const kvt_gost2012_key *recipient,
                const kvt_gost2012_key *sender, const uint8_t *key_der, size_t key_der_len,
                const uint8_t *digest_der, size_t digest_der_len, const uint8_t *ukm, size_t ukm_len)
{
    static const char *const who = "t_gost3410_kek_enc";
    // A sender without a private key, or no sender at all, leads to an ephemeral pair. Only a
    // sender holding a private key agrees with its own key.
    const bool static_key = sender != nullptr && sender->has_private_key != 0;
    if (recipient->key_nid == KVT_NID_GOST2012_512) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        if (GOSTR3410_2012_512_FindParByDerOid(key_der, key_der_len, &par) != 0) {
            engine_log_line("%s:%d %s. Invalid recipient public key 3410 OID", __FILE__, __LINE__, who);
            return false;
        }
        if (static_key) {
            GOSTR3410_2012_512_LoadPrivateKeyValue(sender->private_key, s.dd);
        } else {
            KVT_DECPOINT q;
            if (GOSTR3410_2012_512_GenerateKeyPair(par, kvt_rand_bytes_cb, s.dd, &q) != 0) {
                engine_log_line("%s:%d %s. GOSTR3410_2012_512_GenerateKeyPair failed", __FILE__, __LINE__,
                                who);
                return false;
            }
            if (GOSTR3410_2012_512_UnloadPublicKeyValue(&q, a.eph_public) != 0) {
                engine_log_line("%s:%d %s. GOSTR3410_2012_512_UnloadPublicKeyValue failed", __FILE__,
                                __LINE__, who);
                return false;
            }
            // Two 64-byte coordinates of the 512-bit point.
            a.eph_public_len = 128;
        }
        if (vko_512(par, s.dd, recipient->public_key, ukm, ukm_len, s.vko) != 0) {
            engine_log_line("%s:%d %s. GOSTR3410_2012_512_VKO_256 failed", __FILE__, __LINE__, who);
            return false;
        }
        return true;
    }
    const GOSTR3410_2012_256_PAR *par = nullptr;
    if (GOSTR3410_2012_256_FindParByDerOid(key_der, key_der_len, &par) != 0) {
        engine_log_line("%s:%d %s. Invalid recipient public key 3410 OID", __FILE__, __LINE__, who);
        return false;
    }
    // Only GOST R 34.10-2001 keys feed a GOST R 34.11-94 parameter set into VKO. A 2012 256-bit
    // key passes null.
    const bool is2001 = recipient->key_nid == KVT_NID_GOST2001;
    const GOSTR3411_94_PARAMSET *hpar = is2001 ? hash_params(digest_der, digest_der_len) : nullptr;
    if (is2001 && hpar == nullptr) {
        engine_log_line("%s:%d %s. Invalid recipient public key 3411 OID", __FILE__, __LINE__, who);
        return false;
    }
    if (static_key) {
        GOSTR3410_2012_256_LoadPrivateKeyValue(sender->private_key, s.d);
    } else {
        KVT_ECPOINT q;
        // This branch generates the ephemeral pair with the 2001 functions for both 2001 and 2012
        // 256-bit recipients.
        if (GOSTR3410_2001_GenerateKeyPair(par, kvt_rand_bytes_cb, s.d, &q) != 0) {
            engine_log_line("%s:%d %s. GOSTR3410_2001_GenerateKeyPair failed", __FILE__, __LINE__, who);
            return false;
        }
        if (GOSTR3410_2001_UnloadPublicKeyValue(&q, a.eph_public) != 0) {
            engine_log_line("%s:%d %s. GOSTR3410_2001_UnloadPublicKeyValue failed", __FILE__, __LINE__, who);
            return false;
        }
        // Two 32-byte coordinates.
        a.eph_public_len = 64;
    }
    if (vko_256(is2001 ? Vko::Gost2001 : Vko::Gost2012_256, par, hpar, s.d, recipient->public_key, ukm,
                ukm_len, s.vko) != 0) {
        engine_log_line("%s:%d %s. %s failed", __FILE__, __LINE__, who,
                        is2001 ? "GOSTR3410_2001_VKO" : "GOSTR3410_2012_256_VKO_256");
        return false;
    }
    return true;
}

/* The sender's public key and identifiers that an unwrap agrees with. */
struct SenderKey {
    // Points into the key record or into the decoded message; SenderKey does not own it.
    const uint8_t *public_key = nullptr;
    size_t public_key_len = 0;
    uint8_t key_der[kDerSize] = {};
    size_t key_der_len = 0;
    uint8_t digest_der[kDerSize] = {};
    size_t digest_der_len = 0; /* 0: none given */
    Vko kind = Vko::Gost2001;
};

// Fills the identifiers from the record's NIDs. When the message also carries a key, it must equal
// the record's key byte for byte and have the same key parameter identifier. The VKO kind follows
// the record's key_nid.
bool sender_from_record(const kvt_gost2012_key *rec, const KVT_KEY_TRANSPORT_PARTS &kt, SenderKey &sk)
{
    sk.key_der_len = der_of(rec->param_nid, sk.key_der);
    if (sk.key_der_len == 0) {
        engine_log_line("Invalid param_nid %d", rec->param_nid);
        return false;
    }
    sk.digest_der_len = der_of(kvt_gost2012_hash_param_nid(rec->key_nid), sk.digest_der);
    if (sk.digest_der_len == 0) {
        engine_log_line(rec->key_nid == KVT_NID_GOST2001 ? "Invalid digest param nid %d"
                                                         : "Invalid digest nid %d",
                        kvt_gost2012_hash_param_nid(rec->key_nid));
        return false;
    }
    // Structures from a static sender key carry no ephemeral key, so there is nothing to compare
    // and the record alone is used.
    if (kt.eph_public_key != nullptr) {
        if (kt.eph_public_key_len != rec->public_key_len ||
            std::memcmp(kt.eph_public_key, rec->public_key, rec->public_key_len) != 0) {
            engine_log_line("%s:%d Public key value doesn't match to input data", __FILE__, __LINE__);
            return false;
        }
        if (!der_equal(kt.eph_key_param_oid, kt.eph_key_param_oid_len, sk.key_der, sk.key_der_len)) {
            engine_log_line("%s:%d Public key OID 3410 doesn't match to input data", __FILE__, __LINE__);
            return false;
        }
    }
    sk.public_key = rec->public_key;
    sk.public_key_len = rec->public_key_len;
    sk.kind = rec->key_nid == KVT_NID_GOST2012_512   ? Vko::Gost2012_512
              : rec->key_nid == KVT_NID_GOST2012_256 ? Vko::Gost2012_256
                                                     : Vko::Gost2001;
    return true;
}

// Without a record, the message must carry the key. The kind is chosen by key length first, then
// by identifiers. A 128-byte key gives Gost2012_512. A 64-byte key whose algorithm is GOST
// 2012-256, or whose digest is md_gost12_256, gives Gost2012_256. Any other gives Gost2001.
bool sender_from_message(const KVT_KEY_TRANSPORT_PARTS &kt, SenderKey &sk)
{
    if (kt.eph_public_key == nullptr) {
        engine_log_line("%s:%d Sender public key not set", __FILE__, __LINE__);
        return false;
    }
    // The identifiers are copied into kDerSize buffers, so longer ones are refused before any
    // copy.
    if (kt.eph_key_param_oid_len > sizeof sk.key_der || kt.eph_digest_param_oid_len > sizeof sk.digest_der) {
        engine_log_line("%s:%d Public key OID 3410 doesn't match to input data", __FILE__, __LINE__);
        return false;
    }
    std::memcpy(sk.key_der, kt.eph_key_param_oid, kt.eph_key_param_oid_len);
    sk.key_der_len = kt.eph_key_param_oid_len;
    // Without a digest identifier, digest_der_len stays 0, and unwrap_agree then uses the default
    // GOST R 34.11-94 set for 2001 keys.
    if (kt.eph_digest_param_oid != nullptr) {
        std::memcpy(sk.digest_der, kt.eph_digest_param_oid, kt.eph_digest_param_oid_len);
        sk.digest_der_len = kt.eph_digest_param_oid_len;
    }
    sk.public_key = kt.eph_public_key;
    sk.public_key_len = kt.eph_public_key_len;
    uint8_t der[kDerSize];
    // der is reused: alg256 is settled before the buffer is overwritten with the digest
    // identifier.
    const size_t alg256_len = der_of(KVT_NID_GOST2012_256, der);
    const bool alg256 = der_equal(kt.eph_algorithm_oid, kt.eph_algorithm_oid_len, der, alg256_len);
    const size_t md256_len = der_of(KVT_NID_MD_GOST12_256, der);
    const bool md256 = der_equal(sk.digest_der, sk.digest_der_len, der, md256_len);
    sk.kind = sk.public_key_len == 128 ? Vko::Gost2012_512
              : (alg256 || md256)      ? Vko::Gost2012_256
                                       : Vko::Gost2001;
    return true;
}

/*
 * The inputs of a VKO on curve size C: the own private key (priv_len must be C's) into d, and
 * the curve of the sender's key, whose length must be C's too; false after a line.
 */
template <class C>
bool agreement_inputs(const uint8_t *priv, size_t priv_len, const SenderKey &sk, typename C::Num d,
                      const typename C::Par **par, const char *who)
{
    // The length is checked before the load, so load_private never reads past priv. For example, a
    // 32-byte private key against a Gost2012_512 sender fails here.
    if (priv_len != C::kBytes || C::load_private(priv, d) != 0) {
        engine_log_line("%s:%d %s. Loading KVT private key failed", __FILE__, __LINE__, who);
        return false;
    }
    // The sender's key must be two coordinates of this curve: 64 bytes for Curve256, 128 for
    // Curve512.
    if (sk.public_key_len != 2 * C::kBytes) {
        engine_log_line("%s:%d %s. Loading KVT public key failed", __FILE__, __LINE__, who);
        return false;
    }
    if (C::find(sk.key_der, sk.key_der_len, par) != 0) {
        engine_log_line("%s:%d %s. Invalid sender public key 3410 OID", __FILE__, __LINE__, who);
        return false;
    }
    return true;
}

/* VKO of the own private key with the sender's key; false after a line. */
bool unwrap_agree(Secrets &s, const uint8_t *priv, size_t priv_len, const SenderKey &sk,
                  const KVT_KEY_TRANSPORT_PARTS &kt)
{
    static const char *const who = "t_gost3410_kek_dec";
    // The 512-bit path needs no digest parameters. The 256-bit path needs them only for Gost2001,
    // taken from the sender's digest identifier, or the default set when none was given.
    if (sk.kind == Vko::Gost2012_512) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        if (!agreement_inputs<kvt_gost::Curve512>(priv, priv_len, sk, s.dd, &par, who)) {
            return false;
        }
        if (vko_512(par, s.dd, sk.public_key, kt.ukm, kt.ukm_len, s.vko) != 0) {
            engine_log_line("%s:%d %s. GOSTR3410_2012_512_VKO_256 failed", __FILE__, __LINE__, who);
            return false;
        }
        return true;
    }
    const GOSTR3410_2012_256_PAR *par = nullptr;
    if (!agreement_inputs<kvt_gost::Curve256>(priv, priv_len, sk, s.d, &par, who)) {
        return false;
    }
    const GOSTR3411_94_PARAMSET *hpar = nullptr;
    if (sk.kind == Vko::Gost2001) {
        hpar = hash_params(sk.digest_der_len != 0 ? sk.digest_der : nullptr, sk.digest_der_len);
        if (hpar == nullptr) {
            engine_log_line("%s:%d %s. Invalid sender public key 3411 OID", __FILE__, __LINE__, who);
            return false;
        }
    }
    if (vko_256(sk.kind, par, hpar, s.d, sk.public_key, kt.ukm, kt.ukm_len, s.vko) != 0) {
        engine_log_line("%s:%d %s. %s failed", __FILE__, __LINE__, who,
                        sk.kind == Vko::Gost2001 ? "GOSTR3410_2001_VKO" : "GOSTR3410_2012_256_VKO_256");
        return false;
    }
    return true;
}

/* Decrypts the CEK under s.kek and checks its MAC; true when the MAC matches. */
bool try_kek(Secrets &s, const GOST28147_89_PARAMSET *par, const KVT_KEY_TRANSPORT_PARTS &kt, bool &failed,
             const Namer &n)
{
    // Decrypts the wrapped key into s.cek and recomputes its MAC with the UKM as IV. failed is set
    // only on a cipher error, so the caller can tell a mismatch (false, failed still false) from
    // an error. CRYPTO_memcmp compares in constant time.
    uint8_t mac[kMacSize];
    if (!cek_ecb(s, par, 0, kt.encrypted_key, s.cek, n) || !cek_mac(s, par, kt.ukm, s.cek, mac, n)) {
        failed = true;
        return false;
    }
    return CRYPTO_memcmp(mac, kt.mac, kMacSize) == 0;
}

/*
 * Checks the lengths of the structure's fields for a recipient key of priv_len bytes and finds
 * its GOST 28147-89 parameter set; false after a line.
 */
bool transport_fields_ok(const KVT_KEY_TRANSPORT_PARTS &kt, size_t priv_len,
                         const GOST28147_89_PARAMSET **par, const Namer &n)
{
    /*
     * Every field is read whole or not at all: a longer MAC or UKM of which only a prefix were
     * used would let an envelope be altered unnoticed. 512-bit keys take the 16-byte UKM that
     * enveloping writes and the 8-byte one that the TLS handshake sets.
     */
    const bool ukm_ok = kt.ukm_len == kUkmSize || (priv_len == 64 && kt.ukm_len == 2 * kUkmSize);
    // The encrypted key must be exactly 32 bytes and the MAC exactly 4. The UKM must be 8 bytes,
    // or 16 bytes only for 64-byte keys; a 256-bit key with a 16-byte UKM is refused.
    if (kt.encrypted_key_len != kCekSize) {
        kek_line(n, __LINE__, "Invalid encrypted key length: %u",
                 static_cast<unsigned>(kt.encrypted_key_len));
        return false;
    }
    if (kt.mac_len != kMacSize) {
        kek_line(n, __LINE__, "Invalid MAC length: %u", static_cast<unsigned>(kt.mac_len));
        return false;
    }
    if (!ukm_ok) {
        kek_line(n, __LINE__, "Invalid UKM length: %u", static_cast<unsigned>(kt.ukm_len));
        return false;
    }
    if (GOST28147_89_FindParByDerOid(kt.cipher_param_oid, kt.cipher_param_oid_len, par) != 0) {
        kek_line(n, __LINE__, "GOST28147_89_FindParByDerOid failed");
        return false;
    }
    return true;
}

/*
 * Unwraps the CEK from the agreement value in s.vko: the KEK is first derived with
 * KDF_GOSTR3411_2012_256 and its label, then, when the MAC does not match, by CryptoPro
 * diversification. Some GOST software derives the KEK the first way; files it made are still
 * read, so that form is tried first. False after a line ("Wrong MAC" when neither KEK matches).
 */
bool unwrap_cek(Secrets &s, const GOST28147_89_PARAMSET *par, const KVT_KEY_TRANSPORT_PARTS &kt, uint8_t *out,
                size_t *out_len, const Namer &n)
{
    // The first KEK comes from the whole UKM and the fixed label.
    int rc =
        GOSTR3411_2012_256_KDF(s.vko, sizeof s.vko, kKdfLabel, sizeof kKdfLabel, kt.ukm, kt.ukm_len, s.kek);
    if (rc != 0) {
        if (n.caller) {
            kek_line(n, __LINE__, "GOSTR3411_2012_256_KDF failed");
        } else {
            engine_log_line("%s:%d GOSTR3411_2012_256_KDF failed, rc = 0x%x", __FILE__, __LINE__,
                            static_cast<unsigned>(rc));
        }
        return false;
    }
    // failed stays false through a plain MAC mismatch. It turns true only when the cipher itself
    // failed, and then no second derivation is tried.
    bool failed = false;
    bool matched = try_kek(s, par, kt, failed, n);
    if (!matched && !failed) {
        // CryptoPro diversification of the agreement value overwrites the first KEK in s.kek.
        rc = GOST28147_89_KDF(par->tz, s.vko, kt.ukm, s.kek);
        if (rc != 0) {
            if (n.caller) {
                kek_line(n, __LINE__, "GOST28147_89_KDF failed");
            } else {
                engine_log_line("%s:%d GOST28147_89_KDF failed, rc = 0x%x", __FILE__, __LINE__,
                                static_cast<unsigned>(rc));
            }
            return false;
        }
        matched = try_kek(s, par, kt, failed, n);
    }
    if (!matched) {
        // When a cipher error already logged its own line, no "Wrong MAC" is added.
        if (!failed) {
            kek_line(n, __LINE__, "Wrong MAC");
        }
        return false;
    }
    // With a null out, the MAC is still checked and only the 32-byte length is reported, so a
    // length query also tells whether the key unwraps.
    if (out != nullptr) {
        std::memcpy(out, s.cek, kCekSize);
    }
    *out_len = kCekSize;
    return true;
}

} // namespace

// Checks the inputs and finds the DER identifiers of the recipient's curve and digest. It checks
// the sender against the recipient, agrees a value (wrap_agree), and derives the KEK by
// diversification. It then computes the MAC and the ECB encryption, fills the transport parts, and
// encodes them once for the length and once for the bytes.
extern "C" int t_gost3410_kek_enc(const uint8_t *param_der, size_t param_der_len, const uint8_t *cek,
                                  size_t cek_len, const kvt_gost2012_key *recipient,
                                  const kvt_gost2012_key *sender, const uint8_t *ukm, size_t ukm_len,
                                  uint8_t *out, size_t *out_len)
{
    static const char *const who = "t_gost3410_kek_enc";
    // Only a 32-byte key can be wrapped.
    if (cek == nullptr || cek_len != kCekSize) {
        engine_log_line("%s:%d %s. Invalid input key data length: %ld", __FILE__, __LINE__, who,
                        static_cast<long>(cek_len));
        return 0;
    }
    // These null inputs return 0 without a line.
    if (recipient == nullptr || out_len == nullptr || param_der == nullptr) {
        return 0;
    }
    uint8_t key_der[kDerSize];
    uint8_t digest_der[kDerSize];
    uint8_t alg_der[kDerSize];
    const size_t key_der_len = der_of(recipient->param_nid, key_der);
    if (key_der_len == 0) {
        engine_log_line("Invalid param_nid %d", recipient->param_nid);
        return 0;
    }
    const int digest_nid = kvt_gost2012_hash_param_nid(recipient->key_nid);
    const size_t digest_der_len = der_of(digest_nid, digest_der);
    if (digest_der_len == 0) {
        engine_log_line(recipient->key_nid == KVT_NID_GOST2001 ? "Invalid digest param nid %d"
                                                               : "Invalid digest nid %d",
                        digest_nid);
        return 0;
    }
    /*
     * A sender's own key agrees only on the recipient's curve: keys of two parameter sets would
     * give a structure that no recipient can open.
     */
    if (sender != nullptr && (sender->key_nid != recipient->key_nid ||
                              (sender->has_private_key != 0 && sender->param_nid != recipient->param_nid))) {
        engine_log_line("%s:%d Incompatible keys", __FILE__, __LINE__);
        return 0;
    }
    // Any key size takes 8 or 16 bytes here. On unwrap, transport_fields_ok accepts 16 bytes only
    // for 512-bit keys.
    if (ukm == nullptr || (ukm_len != 8 && ukm_len != 16)) {
        engine_log_line("%s:%d Usupported UKM length: %d. Should be 8 or 16", __FILE__, __LINE__,
                        static_cast<int>(ukm_len));
        return 0;
    }
    const GOST28147_89_PARAMSET *par = nullptr;
    if (GOST28147_89_FindParByDerOid(param_der, param_der_len, &par) != 0) {
        engine_log_line("%s:%d %s. GOST28147_89_FindParByDerOid failed", __FILE__, __LINE__, who);
        return 0;
    }
    Secrets s;
    WrapAgreement a;
    if (!wrap_agree(s, a, recipient, sender, key_der, key_der_len, digest_der, digest_der_len, ukm,
                    ukm_len)) {
        return 0;
    }
    // Wrapping uses diversification only; unwrap_cek tries the label KDF first and this form
    // second.
    if (GOST28147_89_KDF(par->tz, s.vko, ukm, s.kek) != 0) {
        engine_log_line("%s:%d %s. GOST28147_89_KDF failed", __FILE__, __LINE__, who);
        return 0;
    }
    // With a null out, the MAC and the encryption are skipped. The zero bytes only fill
    // fixed-length fields, so the measured encoding has the same length as the real one.
    uint8_t encrypted[kCekSize] = {};
    uint8_t mac[kMacSize] = {};
    // The MAC is taken over the plain CEK before it is encrypted; both steps use the KEK held in
    // s.
    if (out != nullptr && (!cek_mac(s, par, ukm, cek, mac, Namer{who, false}) ||
                           !cek_ecb(s, par, 1, cek, encrypted, Namer{who, false}))) {
        return 0;
    }
    KVT_KEY_TRANSPORT_PARTS kt = {};
    kt.encrypted_key = encrypted;
    kt.encrypted_key_len = sizeof encrypted;
    kt.mac = mac;
    kt.mac_len = sizeof mac;
    kt.cipher_param_oid = param_der;
    kt.cipher_param_oid_len = param_der_len;
    // The ephemeral-key fields are filled only when wrap_agree generated a pair. With a static
    // sender key, the recipient must get the sender's key by other means.
    if (a.eph_public_len != 0) {
        kt.eph_algorithm_oid = alg_der;
        kt.eph_algorithm_oid_len = der_of(recipient->key_nid, alg_der);
        kt.eph_key_param_oid = key_der;
        kt.eph_key_param_oid_len = key_der_len;
        kt.eph_digest_param_oid = digest_der;
        kt.eph_digest_param_oid_len = digest_der_len;
        kt.eph_public_key = a.eph_public;
        kt.eph_public_key_len = a.eph_public_len;
    }
    kt.ukm = ukm;
    kt.ukm_len = ukm_len;
    size_t len = 0;
    // With flag 1 and no buffer, the call only sets len. With flag 0 it allocates enc, which is
    // freed with OPENSSL_free after the copy.
    if (!ber_encode_GostR3410_KeyTransport(1, nullptr, &len, &kt)) {
        return 0;
    }
    if (out != nullptr) {
        // On entry *out_len is the caller's room; on success it becomes the encoded length, a
        // length query included.
        if (*out_len < len) {
            engine_log_line("%s:%d Not Enough Memory in Context", __FILE__, __LINE__);
            return 0;
        }
        uint8_t *enc = nullptr;
        if (!ber_encode_GostR3410_KeyTransport(0, &enc, &len, &kt)) {
            return 0;
        }
        std::memcpy(out, enc, len);
        OPENSSL_free(enc);
    }
    *out_len = len;
    return 1;
}

// Decodes the structure and takes the sender's key from the record when one is given, otherwise
// from the message. It checks the field lengths for the recipient's key size, agrees with the own
// private key, and unwraps.
extern "C" int t_gost3410_kek_dec(const uint8_t *priv, size_t priv_len, const kvt_gost2012_key *sender,
                                  const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len)
{
    static const char *const who = "t_gost3410_kek_dec";
    KVT_KEY_TRANSPORT_PARTS kt;
    if (!ber_decode_GostR3410_KeyTransport(in, in_len, &kt)) {
        engine_log_line("%s:%d %s. ber_decode_GostR3410_KeyTransport failed: 0x%x", __FILE__, __LINE__, who,
                        0u);
        return 0;
    }
    SenderKey sk;
    if (sender != nullptr ? !sender_from_record(sender, kt, sk) : !sender_from_message(kt, sk)) {
        return 0;
    }
    // These are checked after decoding and sender matching, so a failed decode logs its line even
    // when these are null.
    if (out_len == nullptr || priv == nullptr) {
        return 0;
    }
    const Namer n{who, false};
    const GOST28147_89_PARAMSET *par = nullptr;
    if (!transport_fields_ok(kt, priv_len, &par, n)) {
        return 0;
    }
    Secrets s;
    if (!unwrap_agree(s, priv, priv_len, sk, kt)) {
        return 0;
    }
    return unwrap_cek(s, par, kt, out, out_len, n) ? 1 : 0;
}

// Unwraps with an agreement value computed elsewhere, under the engine's own line format.
extern "C" int t_gost3410_kek_unwrap(const uint8_t *agreed, size_t agreed_len, size_t key_len,
                                     const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len)
{
    return t_gost3410_kek_unwrap_as(nullptr, agreed, agreed_len, key_len, in, in_len, out, out_len);
}

extern "C" int t_gost3410_kek_unwrap_as(const char *caller, const uint8_t *agreed, size_t agreed_len,
                                        size_t key_len, const uint8_t *in, size_t in_len, uint8_t *out,
                                        size_t *out_len)
{
    // A named caller gets the "<who>(): ..." format; otherwise lines read as from
    // t_gost3410_kek_dec.
    const Namer n = caller != nullptr ? Namer{caller, true} : Namer{"t_gost3410_kek_dec", false};
    KVT_KEY_TRANSPORT_PARTS kt;
    if (!ber_decode_GostR3410_KeyTransport(in, in_len, &kt)) {
        kek_line(n, __LINE__, "ber_decode_GostR3410_KeyTransport failed: 0x%x", 0u);
        return 0;
    }
    // The agreement value must be exactly 32 bytes. key_len only chooses which UKM lengths
    // transport_fields_ok accepts.
    if (agreed == nullptr || agreed_len != sizeof(Secrets::vko) || out_len == nullptr ||
        (key_len != 32 && key_len != 64)) {
        return 0;
    }
    const GOST28147_89_PARAMSET *par = nullptr;
    if (!transport_fields_ok(kt, key_len, &par, n)) {
        return 0;
    }
    Secrets s;
    // s.vko is seeded from the caller, so no curve step runs before the two KEK attempts.
    std::memcpy(s.vko, agreed, sizeof s.vko);
    return unwrap_cek(s, par, kt, out, out_len, n) ? 1 : 0;
}

// Runs VKO of the own private key with the peer's public key and writes 32 bytes, optionally
// diversified. Key sizes are tied together: a 64-byte key needs a 16-byte UKM and a 128-byte peer
// key, while a 32-byte key needs 8 and 64.
extern "C" int kvt_dh_gost3410_derive(uint8_t *out, size_t *out_len, int key_nid, const uint8_t *priv,
                                      size_t priv_len, const uint8_t *curve_der, size_t curve_der_len,
                                      const uint8_t *gost89_der, size_t gost89_der_len, int diversify,
                                      const uint8_t *peer_pub, size_t peer_pub_len, const uint8_t *ukm,
                                      size_t ukm_len)
{
    if (out == nullptr || out_len == nullptr || priv == nullptr || peer_pub == nullptr) {
        return 0;
    }
    // Computed before priv_len is validated, but any length other than 32 or 64 returns before it
    // is used.
    const size_t want_ukm = priv_len == 64 ? 16 : 8;
    if (priv_len != 32 && priv_len != 64) {
        engine_log_line("kvt_dh_gost3410_derive: Invalid private key length %d", static_cast<int>(priv_len));
        return 0;
    }
    // An all-zero UKM is refused as well as a wrong length.
    if (ukm == nullptr || ukm_len != want_ukm || all_zero(ukm, ukm_len)) {
        engine_log_line("kvt_dh_gost3410_derive: wrong UKM");
        return 0;
    }
    if (peer_pub_len != 2 * priv_len) {
        engine_log_line("kvt_dh_gost3410_derive: wrong public key");
        return 0;
    }
    Secrets s;
    if (priv_len == 32) {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        // A missing or unknown curve identifier falls back to the default parameter set without a
        // line.
        if (curve_der == nullptr || GOSTR3410_2012_256_FindParByDerOid(curve_der, curve_der_len, &par) != 0) {
            par = GOSTR3410_2012_256_DefaultPar();
        }
        // On 32-byte keys, any key_nid other than GOST 2012-256 runs the 2001 VKO, always with the
        // default GOST R 34.11-94 set.
        const Vko kind = key_nid == KVT_NID_GOST2012_256 ? Vko::Gost2012_256 : Vko::Gost2001;
        if (GOSTR3410_2012_256_LoadPrivateKeyValue(priv, s.d) != 0 ||
            vko_256(kind, par, GOSTR3411_94_DefaultPar(), s.d, peer_pub, ukm, ukm_len, s.vko) != 0) {
            engine_log_line("kvt_dh_gost3410_derive: %s failed",
                            kind == Vko::Gost2001 ? "GOSTR3410_2001_VKO" : "GOSTR3410_2012_256_VKO_256");
            return 0;
        }
    } else {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        if (curve_der == nullptr || GOSTR3410_2012_512_FindParByDerOid(curve_der, curve_der_len, &par) != 0) {
            par = GOSTR3410_2012_512_DefaultPar();
        }
        const int rc = GOSTR3410_2012_512_LoadPrivateKeyValue(priv, s.dd);
        if (rc != 0) {
            engine_log_line("[GOSTR3410_2012_512_LoadPrivateKeyValue failed, rc = 0x%x",
                            static_cast<unsigned>(rc));
            return 0;
        }
        if (vko_512(par, s.dd, peer_pub, ukm, ukm_len, s.vko) != 0) {
            engine_log_line("kvt_dh_gost3410_derive: GOSTR3410_2012_512_VKO_256 failed");
            return 0;
        }
    }
    // Diversification writes its result over s.vko itself. A null gost89_der uses the default GOST
    // 28147-89 set; an unknown one fails.
    if (diversify) {
        const GOST28147_89_PARAMSET *par = GOST28147_89_DefaultPar();
        if (gost89_der != nullptr && GOST28147_89_FindParByDerOid(gost89_der, gost89_der_len, &par) != 0) {
            engine_log_line("kvt_dh_gost3410_derive: GOST28147_89_FindParByDerOid failed");
            return 0;
        }
        if (GOST28147_89_KDF(par->tz, s.vko, ukm, s.vko) != 0) {
            engine_log_line("kvt_dh_gost3410_derive: GOST28147_89_KDF failed");
            return 0;
        }
    }
    // out must have room for 32 bytes, since *out_len is only written, not read as room.
    std::memcpy(out, s.vko, sizeof s.vko);
    *out_len = sizeof s.vko;
    return 1;
}

// *out_len is set to 0 first, so every failure leaves a zero length. The own key's curve
// identifier is passed in, with no GOST 28147-89 set and no diversification.
extern "C" int make_kek(size_t *out_len, const uint8_t *ukm, ENGINE *e, uint8_t *out,
                        const kvt_gost2012_key *own, const kvt_gost2012_key *peer, size_t ukm_len)
{
    if (out_len == nullptr) {
        return 0;
    }
    *out_len = 0;
    if (kvt_engine_ctx(e) == nullptr || own == nullptr || peer == nullptr) {
        return 0;
    }
    uint8_t der[kDerSize];
    const size_t der_len = der_of(own->param_nid, der);
    if (der_len == 0) {
        engine_log_line("make_kek: invalid param_nid %d", own->param_nid);
        return 0;
    }
    if (!kvt_dh_gost3410_derive(out, out_len, own->key_nid, own->private_key, own->private_key_len, der,
                                der_len, nullptr, 0, 0, peer->public_key, peer->public_key_len, ukm,
                                ukm_len)) {
        engine_log_line("kvt_dh_gost3410_derive failed");
        *out_len = 0;
        return 0;
    }
    return 1;
}

// Wraps key for the context's key as recipient. A peer key in the context becomes the sender.
// Without a set cipher parameter set, 2001 keys use CryptoPro A and other keys use Z. Without a
// set UKM, a random one is drawn: 16 bytes for 512-bit keys, 8 otherwise.
extern "C" int pkey_kvt_encrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
                                const unsigned char *key, size_t key_len)
{
    if (engine_ctx_of(ctx) == nullptr) {
        return 0;
    }
    const kvt_pkey_ctx *data = static_cast<const kvt_pkey_ctx *>(EVP_PKEY_CTX_get_data(ctx));
    const kvt_gost2012_key *recipient = kvt_gost2012_key_of(EVP_PKEY_CTX_get0_pkey(ctx));
    if (data == nullptr || recipient == nullptr) {
        return 0;
    }
    int param_nid = data->cipher_param_nid;
    if (param_nid == 0) {
        param_nid =
            recipient->key_nid == KVT_NID_GOST2001 ? KVT_NID_GOST89_CRYPTOPRO_A : KVT_NID_GOST89_PARAM_Z;
    }
    uint8_t param_der[kDerSize];
    const size_t param_der_len = der_of(param_nid, param_der);
    if (param_der_len == 0) {
        engine_log_line("Illegal GOST 28147-89 cipher paramset NID: %d", param_nid);
        return 0;
    }
    const kvt_gost2012_key *sender = nullptr;
    if (EVP_PKEY *peer = EVP_PKEY_CTX_get0_peerkey(ctx); peer != nullptr) {
        sender = kvt_gost2012_key_of(peer);
        if (sender == nullptr) {
            engine_log_line("NULL my_gost_key");
            return 0;
        }
    }
    uint8_t random_ukm[16];
    const uint8_t *ukm = data->ukm;
    size_t ukm_len = data->ukm_len;
    if (ukm == nullptr) {
        ukm_len = recipient->key_nid == KVT_NID_GOST2012_512 ? 16 : 8;
        // Drawing repeats until the UKM is not all zero.
        do {
            if (RAND_bytes(random_ukm, static_cast<int>(ukm_len)) <= 0) {
                engine_log_line("RAND_bytes failed");
                return 0;
            }
        } while (all_zero(random_ukm, ukm_len));
        ukm = random_ukm;
    }
    const int rc = t_gost3410_kek_enc(param_der, param_der_len, key, key_len, recipient, sender, ukm, ukm_len,
                                      out, outlen);
    if (rc != 1) {
        engine_log_line("gost3410_kek_enc failed, rc = 0x%x", static_cast<unsigned>(rc));
        return 0;
    }
    return 1;
}

// Failures return -1, not 0. A null out reports 32 bytes. The message's ephemeral key, when
// present, becomes the context's peer. The context's own private key and that peer, as sender,
// then go to t_gost3410_kek_dec, which decodes the input again.
extern "C" int pkey_kvt_decrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
                                const unsigned char *in, size_t inlen)
{
    if (engine_ctx_of(ctx) == nullptr) {
        engine_log_line("pkey_kvt_decrypt: ENGINE_get_ex_data failed");
        return -1;
    }
    if (outlen == nullptr) {
        return -1;
    }
    if (out == nullptr) {
        *outlen = kCekSize;
        return 1;
    }
    /* The library passes the caller's room in *outlen and leaves checking it to the method. */
    if (*outlen < kCekSize) {
        engine_log_line("pkey_kvt_decrypt: output buffer too small");
        return -1;
    }
    const unsigned char *p = in;
    // This decoding only gets the ephemeral key; kvt_ptr frees the structure on every return.
    const kvt_ptr<KVT_KEY_TRANSPORT> kt(d2i_KVT_KEY_TRANSPORT(nullptr, &p, static_cast<long>(inlen)));
    if (!kt) {
        engine_log_line("pkey_kvt_decrypt: d2i_KVT_KEY_TRANSPORT failed");
        return -1;
    }
    if (kt->key_agreement_info->ephem_key != nullptr) {
        const kvt_ptr<EVP_PKEY> eph(X509_PUBKEY_get(kt->key_agreement_info->ephem_key));
        if (!eph || EVP_PKEY_derive_set_peer(ctx, eph.get()) <= 0) {
            engine_log_line("pkey_kvt_decrypt: EVP_PKEY_derive_set_peer failed");
            return -1;
        }
    } else if (EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, nullptr) <= 0) {
        engine_log_line("pkey_kvt_decrypt: EVP_PKEY_CTX_ctrl failed");
        return -1;
    }
    EVP_PKEY *peer = EVP_PKEY_CTX_get0_peerkey(ctx);
    if (peer == nullptr) {
        engine_log_line("pkey_kvt_decrypt: NULL peer key");
        return -1;
    }
    const kvt_gost2012_key *own = kvt_gost2012_key_of(EVP_PKEY_CTX_get0_pkey(ctx));
    if (own == nullptr || own->has_private_key == 0) {
        engine_log_line("NULL recp_gost_pr_key");
        return -1;
    }
    const kvt_gost2012_key *sender = kvt_gost2012_key_of(peer);
    if (sender == nullptr) {
        engine_log_line("NULL send_gost_pu_key");
        return -1;
    }
    if (!t_gost3410_kek_dec(own->private_key, own->private_key_len, sender, in, inlen, out, outlen)) {
        engine_log_line("gost3410_kek_dec failed");
        return -1;
    }
    return 1;
}

// The UKM size comes from the peer's public key: 64 bytes need 8, 128 bytes need 16, and with no
// peer 8. A length query returns 32 before the keys are checked.
extern "C" int pkey_kvt_derive(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen)
{
    KVT2012_ENGINE_CTX *eng = engine_ctx_of(ctx);
    if (eng == nullptr || keylen == nullptr) {
        return 0;
    }
    const kvt_pkey_ctx *data = static_cast<const kvt_pkey_ctx *>(EVP_PKEY_CTX_get_data(ctx));
    if (data == nullptr || data->ukm == nullptr) {
        engine_log_line("pkey_kvt_derive: UKM not set");
        return 0;
    }
    const kvt_gost2012_key *own = kvt_gost2012_key_of(EVP_PKEY_CTX_get0_pkey(ctx));
    const kvt_gost2012_key *peer = kvt_gost2012_key_of(EVP_PKEY_CTX_get0_peerkey(ctx));
    // For example, a 128-byte peer key divided by 8 gives a 16-byte UKM.
    const size_t ukm_need = peer != nullptr ? peer->public_key_len / 8 : kUkmSize;
    /* The UKM is read only as far as it goes: a shorter one than the peer's size is refused. */
    if (data->ukm_len < ukm_need) {
        engine_log_line("pkey_kvt_derive: UKM not set");
        return 0;
    }
    if (all_zero(data->ukm, ukm_need)) {
        engine_log_line("pkey_kvt_derive: Illegal zero UKM");
        return 0;
    }
    if (key == nullptr) {
        *keylen = 32;
        return 1;
    }
    if (own == nullptr || peer == nullptr || *keylen < 32) {
        return 0;
    }
    ENGINE *e = EVP_PKEY_get0_engine(EVP_PKEY_CTX_get0_pkey(ctx));
    // The engine "gost" is looked up only when the key has none, and the reference is released
    // after make_kek.
    ENGINE *gost = e == nullptr ? ENGINE_by_id(KVT_GOST_ENGINE_ID) : nullptr;
    const int ok = make_kek(keylen, data->ukm, e != nullptr ? e : gost, key, own, peer, ukm_need);
    ENGINE_free(gost);
    return ok;
}

// Encrypt and derive get init functions that accept every context; decrypt has no init.
extern "C" void kvt_keyx_set_slots(EVP_PKEY_METHOD *m)
{
    EVP_PKEY_meth_set_encrypt(
        m, [](EVP_PKEY_CTX *) { return 1; }, pkey_kvt_encrypt);
    EVP_PKEY_meth_set_decrypt(m, nullptr, pkey_kvt_decrypt);
    EVP_PKEY_meth_set_derive(
        m, [](EVP_PKEY_CTX *) { return 1; }, pkey_kvt_derive);
}
