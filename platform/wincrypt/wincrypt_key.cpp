// Keys: the container's key pair, public keys from PUBLICKEYBLOBs, agreement keys and GOST
// 28147-89 session keys with their SIMPLEBLOB transport, and RSA decryption.
//
// PUBLICKEYBLOB of a GOST key (little-endian): BLOBHEADER {6, 0x20, 0, key ALG_ID}, "MAG1", the
// key length in bits, the DER SEQUENCE {parameter set OID, digest OID}, then x || y. SIMPLEBLOB:
// BLOBHEADER {1, 0x20, 0, 0x661E}, magic 0x374A51FD, wrap ALG_ID 0x661E, UKM (8), encrypted key
// (32), MAC (4), DER SEQUENCE {parameter set OID}. The key-encryption key and the wrap are those
// of the engine's GOST key transport (VKO of the container's key with the peer's, CryptoPro
// diversification by the UKM, ECB and MAC under GOST 28147-89), so that blobs and CMS key
// transport of the engine open each other.
#include "wincrypt_internal.h"
#include "wincrypt_texts.h"
#include "wincrypt_cipher_test_hook.h"

#include <cstring>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "gost28147_89.h"
#include "gostr3410.h"
#include "engines/gost/kvt_ber.h"
#include "engines/gost/kvt_gost28147.h"
#include "kvt_objects.h"
#include "engines/gost/kvt_pmeth_2012.h"
#include "prompts/prompts.h"

namespace wincrypt
{
namespace
{

// Turns CryptoAPI key handles into key objects and back: container key pairs, imported public
// keys, agreement keys built from a peer's public key and the container's pair, and 256-bit
// session keys. Public keys travel as PUBLICKEYBLOBs built and parsed by hand with small DER
// helpers. Session keys travel as SIMPLEBLOBs whose parts are re-encoded as the engine's key
// transport structure, then unwrapped through EVP_PKEY_decrypt or wrapped through
// EVP_PKEY_encrypt. Every key_obj holds a reference on its provider from key_new until its
// destructor, and fetches the private key from that provider on each use. A mutex-guarded hook
// state sets the default cipher parameter OID and how SIMPLEBLOB export names it.
constexpr size_t simpleblob_fixed = 60;
// Upper bound, tag and length included, on a parameter set OID accepted in either blob; with the
// fixed part it caps a SIMPLEBLOB at 60 + 2 + 32 = 94 bytes.
constexpr size_t max_oid_der = 32;

// ---- Test hook (wincrypt_cipher_test_hook.h) ----

struct cipher_hook_state {
    // Guards both fields; export_mode, default_cipher_oid and the two extern "C" setters all take
    // it.
    std::mutex mutex;
    // Empty means default_cipher_oid falls back to its built-in OID.
    std::string default_oid;
    // Selects which OID export_simpleblob writes and whether it writes the trailing SEQUENCE at
    // all.
    int export_mode = WINCRYPT_TEST_EXPORT_AS_IMPORTED;
};

// A function-local static is built on first use, and that construction is thread-safe, so setters
// and readers share one instance whatever the order of static initialisation.
cipher_hook_state &cipher_hook()
{
    static cipher_hook_state state;
    return state;
}

// The mode is copied under the lock so that each export_simpleblob call decides once.
int export_mode()
{
    cipher_hook_state &hook = cipher_hook();
    const std::lock_guard<std::mutex> lock(hook.mutex);
    return hook.export_mode;
}

// Appends least significant byte first, e.g. 0x12345678 becomes 78 56 34 12.
void put_le32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int k = 0; k < 4; ++k) {
        v.push_back(static_cast<uint8_t>((x >> (8 * k)) & 0xFF));
    }
}

// Inverse of put_le32; the caller must ensure four readable bytes at p.
uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// DER definite length: short form below 128, else the 0x81 or 0x82 long form, e.g. 200 gives 81 C8
// and 300 gives 82 01 2C; only lengths up to 65535 are encodable here.
std::vector<uint8_t> der_len(size_t n)
{
    std::vector<uint8_t> out;
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out = {0x81, static_cast<uint8_t>(n)};
    } else {
        out = {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
    }
    return out;
}

// Wraps content as tag, DER length, content; e.g. tag 0x06 with 7 body bytes gives 06 07 followed
// by those bytes.
std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t> &content)
{
    std::vector<uint8_t> out{tag};
    const std::vector<uint8_t> l = der_len(content.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// OBJ_get0_data yields only the OID body, so tlv adds the 06 header; an unknown NID or one without
// an encoding gives an empty vector.
std::vector<uint8_t> oid_der_of_nid(int nid)
{
    std::vector<uint8_t> out;
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    if (obj == nullptr || OBJ_length(obj) == 0) {
        return out;
    }
    out.assign(OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj));
    return tlv(0x06, out);
}

// The 1 makes OBJ_txt2obj accept only dotted numeric text, not short or long names; failure gives
// an empty vector.
std::vector<uint8_t> oid_der_of_text(const std::string &text)
{
    kvt_ptr<ASN1_OBJECT> obj(OBJ_txt2obj(text.c_str(), 1));
    std::vector<uint8_t> out;
    if (!obj || OBJ_length(obj.get()) == 0) {
        return out;
    }
    out.assign(OBJ_get0_data(obj.get()), OBJ_get0_data(obj.get()) + OBJ_length(obj.get()));
    return tlv(0x06, out);
}

// Accepts only one complete OID TLV: trailing bytes, a bad encoding or text of 80 characters or
// more give an empty string. The error queue is cleared because a failing parse is an expected
// outcome.
std::string oid_text_of_der(const uint8_t *der, size_t len)
{
    const unsigned char *p = der;
    kvt_ptr<ASN1_OBJECT> obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(len)));
    ERR_clear_error();
    if (!obj || p != der + len) {
        return std::string();
    }
    char buf[80];
    const int n = OBJ_obj2txt(buf, sizeof(buf), obj.get(), 1);
    return n > 0 && static_cast<size_t>(n) < sizeof(buf) ? std::string(buf) : std::string();
}

// Digest parameter OID placed after the parameter set OID in GOST key parameters; any type other
// than 2001 or 2012-512 falls to the 256-bit digest.
int digest_param_nid(int key_nid)
{
    if (key_nid == KVT_NID_GOST2001) {
        return KVT_NID_GOST94_CRYPTOPRO_PARAMSET;
    }
    return key_nid == KVT_NID_GOST2012_512 ? KVT_NID_MD_GOST12_512 : KVT_NID_MD_GOST12_256;
}

// Any type other than 2001 or 2012-512 maps to the 2012-256 ALG_ID.
ALG_ID key_alg_of(int key_nid)
{
    if (key_nid == KVT_NID_GOST2001) {
        return CALG_GR3410EL;
    }
    return key_nid == KVT_NID_GOST2012_512 ? CALG_GR3410_12_512 : CALG_GR3410_12_256;
}

// Signature, static agreement and ephemeral agreement ALG_IDs of each curve size map to one key
// type; 0 means not a GOST key algorithm, which import_public and CryptGenKey both turn into
// NTE_BAD_ALGID.
int key_nid_of_alg(ALG_ID alg)
{
    switch (alg) {
    case CALG_GR3410EL:
    case CALG_DH_EL_SF:
    case CALG_DH_EL_EPHEM:
        return KVT_NID_GOST2001;
    case CALG_GR3410_12_256:
    case CALG_DH_GR3410_12_256_SF:
    case CALG_DH_GR3410_12_256_EPHEM:
        return KVT_NID_GOST2012_256;
    case CALG_GR3410_12_512:
    case CALG_DH_GR3410_12_512_SF:
    case CALG_DH_GR3410_12_512_EPHEM:
        return KVT_NID_GOST2012_512;
    default:
        return 0;
    }
}

// The reference taken on p is released in ~key_obj, so the delete in CryptDestroyKey balances it;
// callers fill alg, pub and the rest afterwards.
key_obj *key_new(prov_obj *p, key_kind kind)
{
    auto *k = new key_obj;
    k->magic = key_magic;
    k->prov = p;
    prov_addref(p);
    k->kind = kind;
    return k;
}

// Redraws while all eight bytes are zero, at most eight times; false on an RNG failure or after
// eight zero draws.
bool random_iv(uint8_t iv[8])
{
    static const uint8_t zero[8] = {};
    for (int tries = 0; tries < 8; ++tries) {
        if (RAND_bytes(iv, 8) != 1) {
            return false;
        }
        if (std::memcmp(iv, zero, 8) != 0) {
            return true;
        }
    }
    return false;
}

// GOST layout: 16-byte header, DER SEQUENCE {paramset OID, digest OID}, then the point, with the
// bit field set to point size times 8 (512 or 1024). RSA layout: 20-byte header with the exponent
// as a 32-bit word, then the modulus little-endian, so a 2048-bit key gives 20 + 256 = 276 bytes.
// An exponent longer than 4 bytes cannot fit and is refused. copy_out answers size queries and
// fills the buffer.
BOOL export_public(key_obj *k, BYTE *out, DWORD *len)
{
    EVP_PKEY *pk = k->pub.get();
    if (pk == nullptr) {
        return fail(NTE_BAD_KEY);
    }
    std::vector<uint8_t> blob;
    const int nid = gost_key_nid(pk);
    if (nid != 0) {
        std::vector<uint8_t> param;
        std::vector<uint8_t> point;
        if (!gost_public_parts(pk, param, point)) {
            return fail(NTE_BAD_KEY);
        }
        std::vector<uint8_t> seq = param;
        const std::vector<uint8_t> digest = oid_der_of_nid(digest_param_nid(nid));
        seq.insert(seq.end(), digest.begin(), digest.end());
        const std::vector<uint8_t> params = tlv(0x30, seq);
        blob = {PUBLICKEYBLOB, BLOB_VERSION_GOST, 0, 0};
        put_le32(blob, key_alg_of(nid));
        put_le32(blob, GR3410_1_MAGIC);
        put_le32(blob, static_cast<uint32_t>(point.size() * 8));
        blob.insert(blob.end(), params.begin(), params.end());
        blob.insert(blob.end(), point.begin(), point.end());
    } else if (EVP_PKEY_get_base_id(pk) == EVP_PKEY_RSA) {
        const RSA *rsa = EVP_PKEY_get0_RSA(pk);
        const BIGNUM *n = nullptr;
        const BIGNUM *e = nullptr;
        RSA_get0_key(rsa, &n, &e, nullptr);
        if (BN_num_bytes(e) > 4) {
            return fail(NTE_BAD_KEY);
        }
        const size_t nbytes = static_cast<size_t>(BN_num_bytes(n));
        blob = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0};
        put_le32(blob, CALG_RSA_KEYX);
        put_le32(blob, 0x31415352); // "RSA1"
        put_le32(blob, static_cast<uint32_t>(BN_num_bits(n)));
        put_le32(blob, static_cast<uint32_t>(BN_get_word(e)));
        std::vector<uint8_t> mod(nbytes);
        BN_bn2lebinpad(n, mod.data(), static_cast<int>(nbytes));
        blob.insert(blob.end(), mod.begin(), mod.end());
    } else {
        return fail(NTE_BAD_KEY);
    }
    return copy_out(blob.data(), blob.size(), out, len);
}

// Reads the 16-byte header (type, version, reserved, ALG_ID, magic, bit length) and dispatches on
// the ALG_ID. err starts as NTE_BAD_DATA so every structural mismatch reports that; allocation
// failures give NTE_NO_MEMORY, an unknown ALG_ID NTE_BAD_ALGID and a point rejected by
// gost_public_key NTE_BAD_PUBLIC_KEY.
kvt_ptr<EVP_PKEY> import_public(const BYTE *b, size_t len, DWORD &err)
{
    err = NTE_BAD_DATA;
    if (len < 16 || b[0] != PUBLICKEYBLOB) {
        return nullptr;
    }
    const ALG_ID alg = get_le32(b + 4);
    const uint32_t magic = get_le32(b + 8);
    const uint32_t bits = get_le32(b + 12);
    if (alg == CALG_RSA_KEYX || alg == CALG_RSA_SIGN) {
        // The length must match exactly: 20 header bytes plus ceil(bits/8) modulus bytes, e.g.
        // bits 2048 needs 276; bits is capped at 16384.
        if (magic != 0x31415352 || len < 20 || bits == 0 || bits > 16384 || len != 20 + (bits + 7) / 8) {
            return nullptr;
        }
        kvt_ptr<BIGNUM> n(BN_lebin2bn(b + 20, static_cast<int>((bits + 7) / 8), nullptr));
        // The modulus must be as long as the blob says, as every exported blob's is: a shorter one
        // (high zero bytes, a zero modulus) would give a key that exports to another blob.
        if (n && BN_num_bits(n.get()) != static_cast<int>(bits)) {
            return nullptr;
        }
        kvt_ptr<BIGNUM> e(BN_new());
        kvt_ptr<RSA> rsa(RSA_new());
        if (!n || !e || !rsa || BN_set_word(e.get(), get_le32(b + 16)) != 1 ||
            RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) {
            err = NTE_NO_MEMORY;
            return nullptr;
        }
        // RSA_set0_key now owns n and e, so the smart pointers must let go or both would be freed
        // twice.
        n.release();
        e.release();
        kvt_ptr<EVP_PKEY> k(EVP_PKEY_new());
        if (!k || EVP_PKEY_assign_RSA(k.get(), rsa.get()) != 1) {
            err = NTE_NO_MEMORY;
            return nullptr;
        }
        // EVP_PKEY_assign_RSA took ownership of rsa.
        rsa.release();
        return k;
    }
    const int nid = key_nid_of_alg(alg);
    if (nid == 0) {
        err = NTE_BAD_ALGID;
        return nullptr;
    }
    // A 2012-512 point is two 64-byte coordinates; the other types use two 32-byte ones.
    const size_t point_len = nid == KVT_NID_GOST2012_512 ? 128 : 64;
    if (b[1] != BLOB_VERSION_GOST || magic != GR3410_1_MAGIC || bits != point_len * 8) {
        return nullptr;
    }
    // The parameters: SEQUENCE (short length) of the parameter set OID and optional further OIDs.
    const uint8_t *p = b + 16;
    const uint8_t *end = b + len;
    // Only a short-form SEQUENCE length is accepted, so the parameters take under 128 bytes.
    if (end - p < 2 || p[0] != 0x30 || p[1] >= 0x80) {
        return nullptr;
    }
    const size_t seq_len = p[1];
    // Nothing may follow the point: with seq_len 20 and a 64-byte point, exactly 86 bytes must
    // follow the header.
    if (static_cast<size_t>(end - p) != 2 + seq_len + point_len) {
        return nullptr;
    }
    const uint8_t *q = p + 2;
    // The first element must be a short-form OID lying inside the SEQUENCE and within max_oid_der.
    // Only it is passed on, and any further OIDs are ignored, because gost_public_key rebuilds the
    // digest OID itself.
    if (seq_len < 2 || q[0] != 0x06 || q[1] >= 0x80 || 2u + q[1] > seq_len || 2u + q[1] > max_oid_der) {
        return nullptr;
    }
    kvt_ptr<EVP_PKEY> k = gost_public_key(nid, q, 2u + q[1], p + 2 + seq_len, point_len);
    if (!k) {
        err = NTE_BAD_PUBLIC_KEY;
    }
    return k;
}

// Parts copied out of a SIMPLEBLOB; oid_der is the OID TLV (06, length, body) without the SEQUENCE
// header.
struct simple_blob {
    uint8_t ukm[8];
    uint8_t enc[32];
    uint8_t mac[4];
    std::vector<uint8_t> oid_der;
};

// The fixed 60 bytes are the 16-byte header, the UKM at 16, the encrypted key at 24 and the MAC at
// 56, followed by SEQUENCE {OID}. Both wrap ALG_IDs are accepted in the third header word.
bool parse_simpleblob(const BYTE *b, size_t len, simple_blob &sb)
{
    if (len < simpleblob_fixed + 4 || len > simpleblob_fixed + 2 + max_oid_der) {
        return false;
    }
    if (b[0] != SIMPLEBLOB || b[1] != BLOB_VERSION_GOST || b[2] != 0 || b[3] != 0 ||
        get_le32(b + 4) != CALG_G28147 || get_le32(b + 8) != G28147_MAGIC ||
        (get_le32(b + 12) != CALG_G28147 && get_le32(b + 12) != CALG_PRO_EXPORT)) {
        return false;
    }
    std::memcpy(sb.ukm, b + 16, 8);
    std::memcpy(sb.enc, b + 24, 32);
    std::memcpy(sb.mac, b + 56, 4);
    const uint8_t *p = b + simpleblob_fixed;
    const size_t rest = len - simpleblob_fixed;
    // The SEQUENCE must hold exactly one non-empty OID filling it: with rest bytes after the fixed
    // part, its length is rest - 2 and the OID's rest - 4, e.g. rest 11 gives 30 09 06 07 and 7
    // body bytes.
    if (p[0] != 0x30 || p[1] != rest - 2 || p[2] != 0x06 || p[3] != rest - 4 || p[3] == 0) {
        return false;
    }
    sb.oid_der.assign(p + 2, p + rest);
    return true;
}

// The agreement key's private half (the container's key) and the peer's public key.
kvt_ptr<EVP_PKEY> agreement_private(key_obj *agree, DWORD &err)
{
    // The private half always comes from the agreement key's own provider, which CryptImportKey
    // set to the importing pair's provider.
    return prov_private_key(agree->prov, &err);
}

// Unwraps a session key. The parsed parts are re-encoded as the engine's GostR3410 KeyTransport
// DER and passed to EVP_PKEY_decrypt on the container's private key, with the agreement key's
// public key as peer. The engine derives the key-encryption key from the UKM and checks the MAC.
// The new session key takes the blob's parameter set OID as its cipher OID and a fresh IV; the UKM
// is not kept.
BOOL import_simpleblob(prov_obj *p, const BYTE *data, size_t len, key_obj *agree, DWORD flags, HCRYPTKEY *out)
{
    if (agree == nullptr || agree->kind != key_kind::agree) {
        return fail(NTE_BAD_KEY);
    }
    simple_blob sb;
    if (!parse_simpleblob(data, len, sb)) {
        return fail(NTE_BAD_DATA);
    }
    const GOST28147_89_PARAMSET *par = nullptr;
    // A parameter set unknown to the cipher is rejected before any private key is loaded.
    if (GOST28147_89_FindParByDerOid(sb.oid_der.data(), sb.oid_der.size(), &par) != 0) {
        return fail(NTE_BAD_DATA);
    }
    DWORD err = 0;
    kvt_ptr<EVP_PKEY> own = agreement_private(agree, err);
    if (!own) {
        return fail(err);
    }
    // No ephemeral key is set, matching the static agreement that export_simpleblob requires when
    // it decodes the engine's output.
    KVT_KEY_TRANSPORT_PARTS kt{};
    kt.encrypted_key = sb.enc;
    kt.encrypted_key_len = sizeof(sb.enc);
    kt.mac = sb.mac;
    kt.mac_len = sizeof(sb.mac);
    kt.cipher_param_oid = sb.oid_der.data();
    kt.cipher_param_oid_len = sb.oid_der.size();
    kt.ukm = sb.ukm;
    kt.ukm_len = sizeof(sb.ukm);
    uint8_t *der = nullptr;
    size_t der_len = 0;
    if (!ber_encode_GostR3410_KeyTransport(0, &der, &der_len, &kt)) {
        return fail(NTE_NO_MEMORY);
    }
    kvt_mem_ptr<> der_owner(der);
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    uint8_t cek[32];
    size_t cek_len = sizeof(cek);
    // The unwrapped key must be exactly 32 bytes.
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx.get(), agree->pub.get()) == 1 &&
                    EVP_PKEY_decrypt(ctx.get(), cek, &cek_len, der, der_len) == 1 && cek_len == sizeof(cek);
    // The engine's errors are dropped from the queue; the caller sees only the code passed to
    // fail.
    ERR_clear_error();
    if (!ok) {
        OPENSSL_cleanse(cek, sizeof(cek));
        return fail(NTE_BAD_DATA);
    }
    key_obj *k = key_new(p, key_kind::session);
    k->alg = CALG_G28147;
    std::memcpy(k->cek, cek, sizeof(cek));
    OPENSSL_cleanse(cek, sizeof(cek));
    k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    k->cipher_oid = oid_text_of_der(sb.oid_der.data(), sb.oid_der.size());
    random_iv(k->iv);
    *out = reinterpret_cast<HCRYPTKEY>(k);
    return TRUE;
}

// Wraps a session key for the peer whose public key sits in the agreement key. The key kind and
// exportability are checked and the OID chosen first. A size query is then answered before the
// private key is loaded. After that the agreement key's IV becomes the UKM, the engine encrypts
// under the chosen cipher NID, and its DER output is decoded and repacked as a SIMPLEBLOB.
BOOL export_simpleblob(key_obj *k, key_obj *agree, BYTE *out, DWORD *len)
{
    if (k->kind != key_kind::session) {
        return fail(NTE_BAD_KEY);
    }
    if (agree == nullptr || agree->kind != key_kind::agree) {
        return fail(NTE_BAD_KEY);
    }
    if (!k->exportable) {
        return fail(NTE_BAD_KEY_STATE);
    }
    const int mode = export_mode();
    // In the default mode the key's own OID is used (from import, generation or KP_CIPHEROID),
    // falling back to the default when empty; any other mode forces the default.
    const std::string oid = mode != WINCRYPT_TEST_EXPORT_AS_IMPORTED || k->cipher_oid.empty()
                                ? default_cipher_oid()
                                : k->cipher_oid;
    const std::vector<uint8_t> oid_der = oid_der_of_text(oid);
    const bool named = mode != WINCRYPT_TEST_EXPORT_UNDER_DEFAULT_BARE;
    // Named blobs take 60 + 2 + OID TLV bytes, e.g. an 11-byte OID TLV gives 73; the bare mode
    // writes only the fixed 60.
    const size_t total = simpleblob_fixed + (named ? 2 + oid_der.size() : 0);
    if (out == nullptr || *len < total) {
        return copy_out(nullptr, total, out, len);
    }
    kvt_ptr<ASN1_OBJECT> obj(OBJ_txt2obj(oid.c_str(), 1));
    // The engine control takes a NID, so an OID missing from OpenSSL's object table fails here
    // with NTE_BAD_DATA.
    const int cipher_nid = obj ? OBJ_obj2nid(obj.get()) : NID_undef;
    if (cipher_nid == NID_undef) {
        return fail(NTE_BAD_DATA);
    }
    DWORD err = 0;
    kvt_ptr<EVP_PKEY> own = agreement_private(agree, err);
    if (!own) {
        return fail(err);
    }
    uint8_t ukm[8];
    {
        // The agreement key's IV serves as UKM and is read under its mutex, the lock
        // CryptSetKeyParam holds when writing it.
        std::lock_guard<std::mutex> lock(agree->mu);
        std::memcpy(ukm, agree->iv, 8);
    }
    // The engine wraps for the peer (recipient) with the container's key as the static sender.
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(agree->pub.get(), nullptr));
    size_t der_len = 0;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, ukm) > 0 &&
              EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, KVT_CTRL_SET_KEY, cipher_nid, nullptr) > 0 &&
              EVP_PKEY_derive_set_peer(ctx.get(), own.get()) == 1 &&
              EVP_PKEY_encrypt(ctx.get(), nullptr, &der_len, k->cek, sizeof(k->cek)) == 1;
    // Two-call pattern: the first encrypt with null output sets der_len, the second fills der.
    std::vector<uint8_t> der(der_len);
    ok = ok && EVP_PKEY_encrypt(ctx.get(), der.data(), &der_len, k->cek, sizeof(k->cek)) == 1;
    ERR_clear_error();
    KVT_KEY_TRANSPORT_PARTS kt{};
    // The engine's output is accepted only in the shape a SIMPLEBLOB can carry: 32-byte key,
    // 4-byte MAC, 8-byte UKM and no ephemeral key.
    if (!ok || !ber_decode_GostR3410_KeyTransport(der.data(), der_len, &kt) || kt.encrypted_key_len != 32 ||
        kt.mac_len != 4 || kt.ukm_len != 8 || kt.eph_public_key != nullptr) {
        return fail(NTE_FAIL);
    }
    std::vector<uint8_t> blob = {SIMPLEBLOB, BLOB_VERSION_GOST, 0, 0};
    put_le32(blob, CALG_G28147);
    put_le32(blob, G28147_MAGIC);
    // The wrap ALG_ID written is CALG_G28147 whatever KP_ALGID holds on the agreement key.
    put_le32(blob, CALG_G28147);
    blob.insert(blob.end(), kt.ukm, kt.ukm + 8);
    blob.insert(blob.end(), kt.encrypted_key, kt.encrypted_key + 32);
    blob.insert(blob.end(), kt.mac, kt.mac + 4);
    if (named) {
        const std::vector<uint8_t> seq = tlv(0x30, oid_der);
        blob.insert(blob.end(), seq.begin(), seq.end());
    }
    return copy_out(blob.data(), blob.size(), out, len);
}

// paramset is a control string for GOST types and bits a size for RSA; either may be absent
// (nullptr or 0). Any failure gives null, and the caller clears the error queue.
kvt_ptr<EVP_PKEY> generate(int type, const char *paramset, int bits)
{
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
        return nullptr;
    }
    if (paramset != nullptr && EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) <= 0) {
        return nullptr;
    }
    if (bits > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
        return nullptr;
    }
    if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        return nullptr;
    }
    return kvt_ptr<EVP_PKEY>(raw);
}

} // namespace

// The key bytes are wiped whatever the kind, and the provider reference taken in key_new is
// released.
key_obj::~key_obj()
{
    OPENSSL_cleanse(cek, sizeof(cek));
    if (prov != nullptr) {
        prov_release(prov);
    }
}

// Handles are key_obj pointers; a null handle or a magic mismatch gives null, and CryptDestroyKey
// zeroes the magic before deleting.
key_obj *key_from(HCRYPTKEY h)
{
    auto *k = reinterpret_cast<key_obj *>(h);
    return k != nullptr && k->magic == key_magic ? k : nullptr;
}

// Returns the base id only for the three GOST key types, otherwise 0, also for null; callers read
// 0 as RSA or another type.
int gost_key_nid(const EVP_PKEY *k)
{
    if (k == nullptr) {
        return 0;
    }
    const int id = EVP_PKEY_get_base_id(k);
    return id == KVT_NID_GOST2001 || id == KVT_NID_GOST2012_256 || id == KVT_NID_GOST2012_512 ? id : 0;
}

// Digest size in bytes: 64 for 2012-512 keys, 32 for the other GOST types, 0 for non-GOST keys.
size_t gost_digest_size(const EVP_PKEY *k)
{
    const int nid = gost_key_nid(k);
    if (nid == 0) {
        return 0;
    }
    return nid == KVT_NID_GOST2012_512 ? 64 : 32;
}

// Goes through the key's SubjectPublicKeyInfo: its BIT STRING holds an OCTET STRING with the 64-
// or 128-byte point, and its algorithm parameters a SEQUENCE whose first OID TLV is returned.
bool gost_public_parts(EVP_PKEY *k, std::vector<uint8_t> &param_set_oid_der, std::vector<uint8_t> &point)
{
    kvt_ptr<X509_PUBKEY> xpk;
    {
        X509_PUBKEY *raw = nullptr;
        if (X509_PUBKEY_set(&raw, k) != 1) {
            return false;
        }
        xpk.reset(raw);
    }
    const unsigned char *bits = nullptr;
    int bits_len = 0;
    X509_ALGOR *alg = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, &alg, xpk.get()) != 1 || alg == nullptr) {
        return false;
    }
    const unsigned char *q = bits;
    kvt_ptr<ASN1_STRING> oct(d2i_ASN1_OCTET_STRING(nullptr, &q, bits_len));
    if (!oct || (ASN1_STRING_length(oct.get()) != 64 && ASN1_STRING_length(oct.get()) != 128)) {
        return false;
    }
    point.assign(ASN1_STRING_get0_data(oct.get()),
                 ASN1_STRING_get0_data(oct.get()) + ASN1_STRING_length(oct.get()));
    const ASN1_OBJECT *obj = nullptr;
    int ptype = 0;
    const void *pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    if (ptype != V_ASN1_SEQUENCE || pval == nullptr) {
        return false;
    }
    const auto *seq = static_cast<const ASN1_STRING *>(pval);
    const unsigned char *s = ASN1_STRING_get0_data(seq);
    const int slen = ASN1_STRING_length(seq);
    // SEQUENCE { OID paramset, ... }: take the first OID's TLV.
    if (slen < 4 || s[0] != 0x30 || s[2] != 0x06 || s[3] >= 0x80 || 4 + s[3] > slen) {
        return false;
    }
    param_set_oid_der.assign(s + 2, s + 4 + s[3]);
    return true;
}

// Checks the point against the named curve, then assembles SEQUENCE {SEQUENCE {key OID, SEQUENCE
// {paramset OID, digest OID}}, BIT STRING {00, OCTET STRING point}} and lets d2i_PUBKEY build the
// key. 2001 keys go through the 256-bit curve routines. The result is null if any check or the
// parse fails.
kvt_ptr<EVP_PKEY> gost_public_key(int key_nid, const uint8_t *param_oid_der, size_t param_oid_len,
                                  const uint8_t *point, size_t point_len)
{
    // The point must lie on the curve of the named parameter set.
    if (key_nid == KVT_NID_GOST2012_512) {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        KVT_DECPOINT q;
        if (point_len != 128 || GOSTR3410_2012_512_FindParByDerOid(param_oid_der, param_oid_len, &par) != 0 ||
            GOSTR3410_2012_512_LoadPublicKeyValue(point, &q) != 0 ||
            GOSTR3410_2012_512_CheckPublicKey(par, &q) != 0) {
            return nullptr;
        }
    } else if (key_nid == KVT_NID_GOST2001 || key_nid == KVT_NID_GOST2012_256) {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        KVT_ECPOINT q;
        if (point_len != 64 || GOSTR3410_2012_256_FindParByDerOid(param_oid_der, param_oid_len, &par) != 0 ||
            GOSTR3410_2012_256_LoadPublicKeyValue(point, &q) != 0 ||
            GOSTR3410_2012_256_CheckPublicKey(par, &q) != 0) {
            return nullptr;
        }
    } else {
        return nullptr;
    }
    std::vector<uint8_t> params(param_oid_der, param_oid_der + param_oid_len);
    const std::vector<uint8_t> digest = oid_der_of_nid(digest_param_nid(key_nid));
    params.insert(params.end(), digest.begin(), digest.end());
    std::vector<uint8_t> alg = oid_der_of_nid(key_nid);
    const std::vector<uint8_t> pseq = tlv(0x30, params);
    alg.insert(alg.end(), pseq.begin(), pseq.end());
    // The leading 00 is the BIT STRING's unused-bits count.
    std::vector<uint8_t> bits{0x00};
    const std::vector<uint8_t> oct = tlv(0x04, std::vector<uint8_t>(point, point + point_len));
    bits.insert(bits.end(), oct.begin(), oct.end());
    std::vector<uint8_t> spki = tlv(0x30, alg);
    const std::vector<uint8_t> bs = tlv(0x03, bits);
    spki.insert(spki.end(), bs.begin(), bs.end());
    spki = tlv(0x30, spki);
    const unsigned char *p = spki.data();
    kvt_ptr<EVP_PKEY> k(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    ERR_clear_error();
    return k;
}

// Assembles a SubjectPublicKeyInfo from CryptoAPI parts: the algorithm OID from dotted text,
// Parameters appended as raw DER, and cUnusedBits (0 to 7) leading the key bits. No curve check is
// done here; d2i_PUBKEY decides.
kvt_ptr<EVP_PKEY> pubkey_from_info(const CERT_PUBLIC_KEY_INFO *info)
{
    if (info == nullptr || info->Algorithm.pszObjId == nullptr || info->PublicKey.pbData == nullptr ||
        info->PublicKey.cbData == 0 || info->PublicKey.cUnusedBits > 7) {
        return nullptr;
    }
    std::vector<uint8_t> alg = oid_der_of_text(info->Algorithm.pszObjId);
    if (alg.empty()) {
        return nullptr;
    }
    if (info->Algorithm.Parameters.cbData > 0 && info->Algorithm.Parameters.pbData != nullptr) {
        alg.insert(alg.end(), info->Algorithm.Parameters.pbData,
                   info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData);
    }
    std::vector<uint8_t> bits{static_cast<uint8_t>(info->PublicKey.cUnusedBits)};
    bits.insert(bits.end(), info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
    std::vector<uint8_t> spki = tlv(0x30, alg);
    const std::vector<uint8_t> bs = tlv(0x03, bits);
    spki.insert(spki.end(), bs.begin(), bs.end());
    spki = tlv(0x30, spki);
    const unsigned char *p = spki.data();
    kvt_ptr<EVP_PKEY> k(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    ERR_clear_error();
    return k;
}

// The hook's OID when set, otherwise the built-in default.
std::string default_cipher_oid()
{
    cipher_hook_state &hook = cipher_hook();
    const std::lock_guard<std::mutex> lock(hook.mutex);
    return hook.default_oid.empty() ? "1.2.643.7.1.2.5.1.1" : hook.default_oid;
}

} // namespace wincrypt

using namespace wincrypt;

// Null or empty restores the built-in default.
extern "C" void wincrypt_test_set_default_cipher_oid(const char *oid)
{
    cipher_hook_state &hook = cipher_hook();
    const std::lock_guard<std::mutex> lock(hook.mutex);
    hook.default_oid = oid != nullptr ? oid : "";
}

// The mode is stored unchecked; export_simpleblob treats any value other than the two it names as
// "under the default OID, named".
extern "C" void wincrypt_test_set_export_mode(int mode)
{
    cipher_hook_state &hook = cipher_hook();
    const std::lock_guard<std::mutex> lock(hook.mutex);
    hook.export_mode = mode;
}

extern "C" {

// CALG_G28147 on a GOST provider makes a session key with random bytes, a random IV and the
// default OID, leaving the container untouched. Any other Algid makes a key pair outside the
// provider lock: GOST with paramset "A", or RSA. Then, under the lock, it checks the container can
// take a key, obtains a PIN and writes the container. Finally it installs the key in the provider
// and returns a pair handle.
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey)
{
    prov_obj *p = prov_from(hProv);
    if (p == nullptr) {
        return fail(NTE_BAD_UID);
    }
    if (phKey == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *phKey = 0;
    if (Algid == CALG_G28147) {
        if (p->family != prov_family::gost) {
            return fail(NTE_BAD_ALGID);
        }
        key_obj *k = key_new(p, key_kind::session);
        k->alg = CALG_G28147;
        k->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
        k->cipher_oid = default_cipher_oid();
        if (RAND_bytes(k->cek, sizeof(k->cek)) != 1 || !random_iv(k->iv)) {
            delete k;
            return fail(NTE_FAIL);
        }
        *phKey = reinterpret_cast<HCRYPTKEY>(k);
        return TRUE;
    }
    // A key pair for the container.
    DWORD spec = 0;
    kvt_ptr<EVP_PKEY> key;
    if (p->family == prov_family::gost) {
        int nid = KVT_NID_GOST2012_256;
        // AT_KEYEXCHANGE and AT_SIGNATURE keep the 2012-256 type; a key ALG_ID sets both the type
        // and, from its class, the spec.
        if (Algid == AT_KEYEXCHANGE || Algid == AT_SIGNATURE) {
            spec = Algid;
        } else if ((nid = key_nid_of_alg(Algid)) != 0) {
            spec = GET_ALG_CLASS(Algid) == ALG_CLASS_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
        } else {
            return fail(NTE_BAD_ALGID);
        }
        if (nid == 0) {
            nid = KVT_NID_GOST2012_256;
        }
        key = generate(nid, "A", 0);
    } else {
        if (Algid == AT_KEYEXCHANGE || Algid == CALG_RSA_KEYX) {
            spec = AT_KEYEXCHANGE;
        } else if (Algid == AT_SIGNATURE || Algid == CALG_RSA_SIGN) {
            spec = AT_SIGNATURE;
        } else {
            return fail(NTE_BAD_ALGID);
        }
        // The RSA size sits in the high 16 flag bits, e.g. dwFlags 0x10000000 asks for 4096 bits;
        // 0 means 2048.
        const DWORD bits = dwFlags >> 16;
        key = generate(EVP_PKEY_RSA, nullptr, bits != 0 ? static_cast<int>(bits) : 2048);
    }
    ERR_clear_error();
    if (!key) {
        return fail(NTE_FAIL);
    }
    // The container checks come after key generation, so a refusal discards the generated key.
    std::lock_guard<std::mutex> lock(p->mu);
    if (p->verify_only) {
        return fail(NTE_PERM);
    }
    if (p->has_key) {
        return fail(NTE_EXISTS);
    }
    // A silent context cannot prompt, so it needs a preset PIN.
    if (p->new_pin.empty() && p->silent) {
        return fail(NTE_SILENT_CONTEXT);
    }
    kvt_secret pin = p->new_pin;
    if (pin.empty()) {
        char buf[258];
        // The prompt takes 1 to 256 characters into the 258-byte buffer, which is wiped on both
        // outcomes.
        if (prompts_key_password(WINCRYPT_TEXT_NEW_PIN_TITLE, WINCRYPT_TEXT_NEW_PIN_PROMPT,
                                 (WINCRYPT_TEXT_CONTAINER_LINE + p->container).c_str(), 1, 256, buf,
                                 sizeof(buf)) != PROMPT_OK) {
            OPENSSL_cleanse(buf, sizeof(buf));
            return fail(SCARD_W_CANCELLED_BY_USER);
        }
        pin.assign(buf);
        OPENSSL_cleanse(buf, sizeof(buf));
    }
    const DWORD rc =
        container_create(p->family, p->type, p->container, key.get(), spec, pin.c_str(), pin.size());
    pin.clear();
    if (rc != 0) {
        return fail(rc);
    }
    // The preset PIN is consumed only on success, so a failed creation can be retried with it.
    p->new_pin.clear();
    p->has_key = true;
    p->key_spec = spec;
    // The provider's pub and priv share one EVP_PKEY: up_ref gives pub its own reference, and priv
    // takes over key's.
    EVP_PKEY_up_ref(key.get());
    p->pub.reset(key.get());
    p->priv = std::move(key);
    // The sealed copy is what other handles open; this handle keeps the clear key it made.
    kvt_file_read(p->dir + "/private.sealed", 1u << 16, p->sealed);
    key_obj *k = key_new(p, key_kind::pair);
    k->spec = spec;
    // The handle holds its own reference to the same public key.
    EVP_PKEY_up_ref(p->pub.get());
    k->pub.reset(p->pub.get());
    k->alg = gost_key_nid(p->pub.get()) != 0 ? key_alg_of(gost_key_nid(p->pub.get()))
                                             : (spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
    *phKey = reinterpret_cast<HCRYPTKEY>(k);
    return TRUE;
}

// Each call makes a new pair handle on the container's key. dwKeySpec must be one of the two specs
// and is recorded in the handle. The ALG_ID comes from the key type, and for RSA from the
// requested spec.
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey)
{
    prov_obj *p = prov_from(hProv);
    if (p == nullptr) {
        return fail(NTE_BAD_UID);
    }
    if (phUserKey == nullptr || (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> lock(p->mu);
    if (p->verify_only || !p->has_key) {
        return fail(NTE_NO_KEY);
    }
    key_obj *k = key_new(p, key_kind::pair);
    k->spec = dwKeySpec;
    EVP_PKEY_up_ref(p->pub.get());
    k->pub.reset(p->pub.get());
    const int nid = gost_key_nid(k->pub.get());
    if (nid != 0) {
        k->alg = key_alg_of(nid);
    } else if (EVP_PKEY_get_base_id(k->pub.get()) == EVP_PKEY_DSA) {
        k->alg = CALG_DSS_SIGN;
    } else {
        k->alg = dwKeySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
    }
    *phUserKey = reinterpret_cast<HCRYPTKEY>(k);
    return TRUE;
}

// Dispatches on the first blob byte: a SIMPLEBLOB is unwrapped with hPubKey as agreement key. A
// PUBLICKEYBLOB becomes an agreement key when hPubKey is given, otherwise a plain public key
// handle.
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY *phKey)
{
    prov_obj *p = prov_from(hProv);
    if (p == nullptr) {
        return fail(NTE_BAD_UID);
    }
    if (phKey == nullptr || pbData == nullptr || dwDataLen < 8) {
        // Short data with a buffer is bad data; a missing buffer or output pointer is an invalid
        // parameter.
        return fail(dwDataLen < 8 && pbData != nullptr ? NTE_BAD_DATA : ERROR_INVALID_PARAMETER);
    }
    *phKey = 0;
    if (!crypto_ready()) {
        return fail(NTE_FAIL);
    }
    key_obj *with = hPubKey != 0 ? key_from(hPubKey) : nullptr;
    if (hPubKey != 0 && with == nullptr) {
        return fail(NTE_BAD_KEY);
    }
    if (pbData[0] == SIMPLEBLOB) {
        return import_simpleblob(p, pbData, dwDataLen, with, dwFlags, phKey);
    }
    if (pbData[0] != PUBLICKEYBLOB) {
        return fail(NTE_BAD_TYPE);
    }
    DWORD err = 0;
    kvt_ptr<EVP_PKEY> pub = import_public(pbData, dwDataLen, err);
    if (!pub) {
        return fail(err);
    }
    key_obj *k = nullptr;
    if (with != nullptr) {
        // With the container's key pair as importing key: the agreement key of the two.
        if (with->kind != key_kind::pair || gost_key_nid(with->pub.get()) == 0 ||
            EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_get_base_id(with->pub.get())) {
            return fail(NTE_BAD_KEY);
        }
        // EVP_PKEY_parameters_eq returns 1 only for equal curve parameters, so both keys must lie
        // on one curve.
        if (EVP_PKEY_parameters_eq(pub.get(), with->pub.get()) != 1) {
            ERR_clear_error();
            return fail(NTE_BAD_PUBLIC_KEY);
        }
        // The agreement key is bound to the pair's provider rather than hProv, so wrapping later
        // uses that container's private key; its random IV serves as the UKM.
        k = key_new(with->prov, key_kind::agree);
        k->alg = CALG_G28147;
        k->cipher_oid = default_cipher_oid();
        if (!random_iv(k->iv)) {
            delete k;
            return fail(NTE_FAIL);
        }
    } else {
        k = key_new(p, key_kind::pub);
        const int nid = gost_key_nid(pub.get());
        k->alg = nid != 0 ? key_alg_of(nid) : CALG_RSA_KEYX;
    }
    k->pub = std::move(pub);
    *phKey = reinterpret_cast<HCRYPTKEY>(k);
    return TRUE;
}

// PUBLICKEYBLOB export works only on pair and public key handles; SIMPLEBLOB export wraps a
// session key under the agreement key in hExpKey. dwFlags is ignored, and a null pbData asks for
// the size.
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
                    DWORD *pdwDataLen)
{
    (void)dwFlags;
    key_obj *k = key_from(hKey);
    if (k == nullptr) {
        return fail(NTE_BAD_KEY);
    }
    if (pdwDataLen == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    switch (dwBlobType) {
    case PUBLICKEYBLOB:
        if (k->kind != key_kind::pair && k->kind != key_kind::pub) {
            return fail(NTE_BAD_KEY);
        }
        return export_public(k, pbData, pdwDataLen);
    case SIMPLEBLOB:
        return export_simpleblob(k, key_from(hExpKey), pbData, pdwDataLen);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

// Writes under the key's mutex. KP_ALGID applies only to agreement keys and only these two values.
// KP_IV copies 8 bytes. KP_CIPHEROID reads at most 64 characters of text that must name a
// parameter set known to the cipher.
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags)
{
    (void)dwFlags;
    key_obj *k = key_from(hKey);
    if (k == nullptr) {
        return fail(NTE_BAD_KEY);
    }
    if (pbData == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> lock(k->mu);
    switch (dwParam) {
    case KP_ALGID: {
        ALG_ID alg = 0;
        std::memcpy(&alg, pbData, sizeof(alg));
        if (k->kind != key_kind::agree || (alg != CALG_PRO_EXPORT && alg != CALG_G28147)) {
            return fail(NTE_BAD_ALGID);
        }
        k->alg = alg;
        return TRUE;
    }
    case KP_IV:
        if (k->kind != key_kind::agree && k->kind != key_kind::session) {
            return fail(NTE_BAD_TYPE);
        }
        std::memcpy(k->iv, pbData, sizeof(k->iv));
        return TRUE;
    case KP_CIPHEROID: {
        if (k->kind != key_kind::agree && k->kind != key_kind::session) {
            return fail(NTE_BAD_TYPE);
        }
        const auto *text = reinterpret_cast<const char *>(pbData);
        const std::string oid(text, strnlen(text, 64));
        const std::vector<uint8_t> der = oid_der_of_text(oid);
        const GOST28147_89_PARAMSET *par = nullptr;
        if (der.empty() || GOST28147_89_FindParByDerOid(der.data(), der.size(), &par) != 0) {
            return fail(NTE_BAD_DATA);
        }
        k->cipher_oid = oid;
        return TRUE;
    }
    default:
        return fail(NTE_BAD_TYPE);
    }
}

// Reads under the key's mutex. KP_KEYLEN reports the public key's bits for any key carrying one
// (pairs, public and agreement keys) and 256 for session keys. KP_BLOCKLEN is 64 for session keys
// and 0 otherwise.
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags)
{
    (void)dwFlags;
    key_obj *k = key_from(hKey);
    if (k == nullptr) {
        return fail(NTE_BAD_KEY);
    }
    std::lock_guard<std::mutex> lock(k->mu);
    switch (dwParam) {
    case KP_ALGID:
        return copy_out(&k->alg, sizeof(ALG_ID), pbData, pdwDataLen);
    case KP_IV:
        if (k->kind != key_kind::agree && k->kind != key_kind::session) {
            return fail(NTE_BAD_TYPE);
        }
        return copy_out(k->iv, sizeof(k->iv), pbData, pdwDataLen);
    case KP_CIPHEROID: {
        if (k->kind != key_kind::agree && k->kind != key_kind::session) {
            return fail(NTE_BAD_TYPE);
        }
        const std::string oid = k->cipher_oid.empty() ? default_cipher_oid() : k->cipher_oid;
        // The size includes the terminating NUL, e.g. 19 characters give 20 bytes.
        return copy_out(oid.c_str(), oid.size() + 1, pbData, pdwDataLen);
    }
    case KP_KEYLEN: {
        DWORD bits = 256;
        if (k->pub) {
            bits = static_cast<DWORD>(EVP_PKEY_get_bits(k->pub.get()));
        }
        return copy_out(&bits, sizeof(DWORD), pbData, pdwDataLen);
    }
    case KP_BLOCKLEN: {
        const DWORD bits = k->kind == key_kind::session ? 64 : 0;
        return copy_out(&bits, sizeof(DWORD), pbData, pdwDataLen);
    }
    default:
        return fail(NTE_BAD_TYPE);
    }
}

// The magic is zeroed before delete; the destructor wipes the key bytes and releases the provider
// reference.
BOOL CryptDestroyKey(HCRYPTKEY hKey)
{
    key_obj *k = key_from(hKey);
    if (k == nullptr) {
        return fail(NTE_BAD_KEY);
    }
    k->magic = 0;
    delete k;
    return TRUE;
}

// Decrypts one final RSA PKCS#1 v1.5 block with the container's private key; no hash and no flags
// are allowed. The input must be exactly the modulus size, e.g. 256 bytes for a 2048-bit key. The
// plaintext overwrites the front of pbData, and *pdwDataLen becomes its length.
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE *pbData,
                  DWORD *pdwDataLen)
{
    key_obj *k = key_from(hKey);
    if (k == nullptr) {
        return fail(NTE_BAD_KEY);
    }
    if (hHash != 0 || dwFlags != 0 || !Final || pbData == nullptr || pdwDataLen == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (k->kind != key_kind::pair || EVP_PKEY_get_base_id(k->pub.get()) != EVP_PKEY_RSA) {
        return fail(NTE_BAD_KEY);
    }
    const size_t size = static_cast<size_t>(EVP_PKEY_get_size(k->pub.get()));
    if (*pdwDataLen != size) {
        return fail(NTE_BAD_LEN);
    }
    DWORD err = 0;
    kvt_ptr<EVP_PKEY> priv = prov_private_key(k->prov, &err);
    if (!priv) {
        return fail(err);
    }
    // CryptoAPI keeps the block little-endian.
    std::vector<uint8_t> in(pbData, pbData + size);
    // Reversing turns the little-endian block into the big-endian order OpenSSL expects.
    reverse_bytes(in.data(), in.size());
    std::vector<uint8_t> out(size);
    size_t out_len = out.size();
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, in.data(), in.size()) == 1;
    ERR_clear_error();
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail(NTE_BAD_DATA);
    }
    // Only out_len bytes are copied; the rest of pbData keeps the ciphertext.
    std::memcpy(pbData, out.data(), out_len);
    OPENSSL_cleanse(out.data(), out.size());
    *pdwDataLen = static_cast<DWORD>(out_len);
    return TRUE;
}

} // extern "C"
