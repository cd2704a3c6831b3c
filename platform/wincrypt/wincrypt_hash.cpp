// Hashes and signatures. A hash object runs the crypto library's digest of its ALG_ID (the GOST
// ones through the engine "gost"), or holds a value given by HP_HASHVAL. Signatures come in
// CryptoAPI's byte order: GOST s || r (each big-endian) reversed as a whole; RSA the PKCS#1 v1.5
// value reversed; DSA r || s with each half little-endian.
#include "wincrypt_internal.h"

#include <cstring>

#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "kvt_objects.h"

namespace wincrypt
{
namespace
{

// State behind an HCRYPTHASH. Data goes into ctx (and ctx2), and the result lands in value. Once
// finished is set, value is final and no more data is accepted. The object holds one provider
// reference, which the destructor drops.
struct hash_obj {
    uint32_t magic = 0;
    prov_obj *prov = nullptr;
    ALG_ID alg = 0;
    size_t size = 0;
    kvt_ptr<EVP_MD_CTX> ctx;
    kvt_ptr<EVP_MD_CTX> ctx2; // SHA-1 half of CALG_SSL3_SHAMD5
    bool finished = false;
    // For CALG_SSL3_SHAMD5 the MD5 digest fills bytes 0..15 and the SHA-1 digest fills 16..35;
    // other algorithms use the first size bytes.
    uint8_t value[EVP_MAX_MD_SIZE + 20]{};
    // Guards ctx, ctx2, finished and value. Each entry point that reads or changes them takes it.
    std::mutex mu;
    ~hash_obj()
    {
        if (prov != nullptr) {
            prov_release(prov);
        }
    }
};

constexpr uint32_t hash_magic = 0x48415348; // "HASH"

// Gives null both for a null handle and for one whose magic does not match, so every entry point
// can reject it with NTE_BAD_HASH.
hash_obj *hash_from(HCRYPTHASH h)
{
    auto *o = reinterpret_cast<hash_obj *>(h);
    return o != nullptr && o->magic == hash_magic ? o : nullptr;
}

// The GOST digests are looked up by NID, so they resolve only once the engine has registered them;
// an unregistered one gives null and CryptCreateHash fails with NTE_BAD_ALGID. CALG_SSL3_SHAMD5 is
// not mapped here because CryptCreateHash builds it from two contexts.
const EVP_MD *md_of(ALG_ID alg)
{
    switch (alg) {
    case CALG_GR3411:
        return EVP_get_digestbynid(KVT_NID_MD_GOST94);
    case CALG_GR3411_2012_256:
        return EVP_get_digestbynid(KVT_NID_MD_GOST12_256);
    case CALG_GR3411_2012_512:
        return EVP_get_digestbynid(KVT_NID_MD_GOST12_512);
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_MD5:
        return EVP_md5();
    case CALG_SHA_256:
        return EVP_sha256();
    case CALG_SHA_384:
        return EVP_sha384();
    case CALG_SHA_512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// Finishes the digest into value (once).
bool finish(hash_obj *h)
{
    // value may already be final, either from an earlier finish or from HP_HASHVAL. Returning here
    // keeps the stored value instead of finalising the contexts again.
    if (h->finished) {
        return true;
    }
    unsigned int n = 0;
    if (h->alg == CALG_SSL3_SHAMD5) {
        // The two halves are written at fixed offsets 0 and 16, so n is not compared for this
        // algorithm.
        if (EVP_DigestFinal_ex(h->ctx.get(), h->value, &n) != 1 ||
            EVP_DigestFinal_ex(h->ctx2.get(), h->value + 16, &n) != 1) {
            return false;
        }
    } else if (EVP_DigestFinal_ex(h->ctx.get(), h->value, &n) != 1 || n != h->size) {
        return false;
    }
    h->finished = true;
    return true;
}

// The digest algorithm with which an RSA signature's DigestInfo is made.
const EVP_MD *rsa_md_of(ALG_ID alg)
{
    // A null digest makes the RSA signature pad the raw 36 bytes with no DigestInfo, just as
    // CRYPT_NOHASHOID does.
    return alg == CALG_SSL3_SHAMD5 ? nullptr : md_of(alg);
}

} // namespace
} // namespace wincrypt

using namespace wincrypt;

extern "C" {

// Keyed hashes are not supported, so hKey must be 0. The checks report in this order: NTE_BAD_KEY,
// then NTE_BAD_FLAGS, then ERROR_INVALID_PARAMETER. For example, a null phHash with dwFlags 1
// fails with NTE_BAD_FLAGS.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash)
{
    prov_obj *p = prov_from(hProv);
    if (p == nullptr) {
        return fail(NTE_BAD_UID);
    }
    if (phHash == nullptr || hKey != 0 || dwFlags != 0) {
        return fail(hKey != 0 ? NTE_BAD_KEY : (dwFlags != 0 ? NTE_BAD_FLAGS : ERROR_INVALID_PARAMETER));
    }
    *phHash = 0;
    if (!crypto_ready()) {
        return fail(NTE_FAIL);
    }
    // If creation fails early, the unique_ptr frees the object. prov is still null at that point,
    // so the destructor releases nothing; this is why the provider reference is taken only at the
    // end.
    auto h = std::make_unique<hash_obj>();
    h->magic = hash_magic;
    h->alg = Algid;
    h->ctx.reset(EVP_MD_CTX_new());
    if (!h->ctx) {
        return fail(NTE_NO_MEMORY);
    }
    if (Algid == CALG_SSL3_SHAMD5) {
        h->ctx2.reset(EVP_MD_CTX_new());
        // 36 = 16 bytes of MD5 + 20 bytes of SHA-1.
        h->size = 36;
        if (!h->ctx2 || EVP_DigestInit_ex(h->ctx.get(), EVP_md5(), nullptr) != 1 ||
            EVP_DigestInit_ex(h->ctx2.get(), EVP_sha1(), nullptr) != 1) {
            // Clearing the library's error queue keeps this failure from showing up in later
            // calls.
            ERR_clear_error();
            return fail(NTE_BAD_ALGID);
        }
    } else {
        const EVP_MD *md = md_of(Algid);
        if (md == nullptr || EVP_DigestInit_ex(h->ctx.get(), md, nullptr) != 1) {
            ERR_clear_error();
            return fail(NTE_BAD_ALGID);
        }
        h->size = static_cast<size_t>(EVP_MD_get_size(md));
    }
    prov_addref(p);
    h->prov = p;
    *phHash = reinterpret_cast<HCRYPTHASH>(h.release());
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags)
{
    hash_obj *h = hash_from(hHash);
    if (h == nullptr) {
        return fail(NTE_BAD_HASH);
    }
    // A zero length is allowed with a null pbData. Any flag is refused.
    if (dwFlags != 0 || (pbData == nullptr && dwDataLen != 0)) {
        return fail(dwFlags != 0 ? NTE_BAD_FLAGS : ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> lock(h->mu);
    // A hash becomes finished once its value has been read, set through HP_HASHVAL, or used to
    // sign or verify. After that, adding data fails.
    if (h->finished) {
        return fail(NTE_BAD_HASH_STATE);
    }
    if (dwDataLen == 0) {
        return TRUE;
    }
    if (EVP_DigestUpdate(h->ctx.get(), pbData, dwDataLen) != 1 ||
        (h->ctx2 && EVP_DigestUpdate(h->ctx2.get(), pbData, dwDataLen) != 1)) {
        return fail(NTE_FAIL);
    }
    return TRUE;
}

// Only HP_HASHVAL can be set, and dwFlags is ignored. Exactly size bytes are read from pbData, so
// the caller must supply that many.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags)
{
    (void)dwFlags;
    hash_obj *h = hash_from(hHash);
    if (h == nullptr) {
        return fail(NTE_BAD_HASH);
    }
    if (dwParam != HP_HASHVAL) {
        return fail(NTE_BAD_TYPE);
    }
    if (pbData == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> lock(h->mu);
    std::memcpy(h->value, pbData, h->size);
    // Setting finished makes finish() return the given value without touching the contexts, and it
    // makes CryptHashData refuse further data.
    h->finished = true;
    return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags)
{
    (void)dwFlags;
    hash_obj *h = hash_from(hHash);
    if (h == nullptr) {
        return fail(NTE_BAD_HASH);
    }
    std::lock_guard<std::mutex> lock(h->mu);
    switch (dwParam) {
    case HP_ALGID:
        return copy_out(&h->alg, sizeof(ALG_ID), pbData, pdwDataLen);
    case HP_HASHSIZE: {
        const DWORD size = static_cast<DWORD>(h->size);
        return copy_out(&size, sizeof(DWORD), pbData, pdwDataLen);
    }
    case HP_HASHVAL:
        // The digest is finalised only when a buffer of at least size bytes is given. A size query
        // (null pbData) or a short buffer leaves the hash open. For example, SHA-256 with
        // *pdwDataLen 20 skips finish, and copy_out reports 32 with ERROR_MORE_DATA.
        if (pbData != nullptr && pdwDataLen != nullptr && *pdwDataLen >= h->size && !finish(h)) {
            return fail(NTE_BAD_HASH_STATE);
        }
        return copy_out(h->value, h->size, pbData, pdwDataLen);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

// The source is locked while its state is copied. The contexts are copied with EVP_MD_CTX_copy_ex,
// so the two handles hash on independently. A value that is already final carries over with
// finished.
BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags, HCRYPTHASH *phHash)
{
    hash_obj *h = hash_from(hHash);
    if (h == nullptr) {
        return fail(NTE_BAD_HASH);
    }
    if (pdwReserved != nullptr || dwFlags != 0 || phHash == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> lock(h->mu);
    auto d = std::make_unique<hash_obj>();
    d->magic = hash_magic;
    d->alg = h->alg;
    d->size = h->size;
    d->finished = h->finished;
    std::memcpy(d->value, h->value, sizeof(d->value));
    d->ctx.reset(EVP_MD_CTX_new());
    if (!d->ctx || EVP_MD_CTX_copy_ex(d->ctx.get(), h->ctx.get()) != 1) {
        return fail(NTE_NO_MEMORY);
    }
    if (h->ctx2) {
        d->ctx2.reset(EVP_MD_CTX_new());
        if (!d->ctx2 || EVP_MD_CTX_copy_ex(d->ctx2.get(), h->ctx2.get()) != 1) {
            return fail(NTE_NO_MEMORY);
        }
    }
    // As in CryptCreateHash, the provider reference is taken only after every step that can fail,
    // so a failed duplicate frees d with nothing to release.
    prov_addref(h->prov);
    d->prov = h->prov;
    *phHash = reinterpret_cast<HCRYPTHASH>(d.release());
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hHash)
{
    hash_obj *h = hash_from(hHash);
    if (h == nullptr) {
        return fail(NTE_BAD_HASH);
    }
    // The magic is cleared before deletion. The destructor drops the provider reference.
    h->magic = 0;
    delete h;
    return TRUE;
}

// Signs with the private key of the provider the hash was made from. dwKeySpec must be
// AT_KEYEXCHANGE or AT_SIGNATURE, but it does not choose the key. The only flag allowed is
// CRYPT_NOHASHOID.
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE *pbSignature,
                    DWORD *pdwSigLen)
{
    (void)szDescription;
    hash_obj *h = hash_from(hHash);
    if (h == nullptr) {
        return fail(NTE_BAD_HASH);
    }
    if (pdwSigLen == nullptr || (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if ((dwFlags & ~CRYPT_NOHASHOID) != 0) {
        return fail(NTE_BAD_FLAGS);
    }
    prov_obj *p = h->prov;
    EVP_PKEY *pub = nullptr;
    {
        // The provider mutex is held only to read the key state. The hash's provider reference
        // keeps p, and so pub, alive afterwards.
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->verify_only || !p->has_key) {
            return fail(NTE_NO_KEY);
        }
        pub = p->pub.get();
    }
    const int base = EVP_PKEY_get_base_id(pub);
    const size_t gost_size = gost_digest_size(pub);
    // The hash must match a GOST key's digest size; for example, a 32-byte hash with a key whose
    // digest size is 64 fails with NTE_BAD_ALGID.
    if (gost_size != 0 && h->size != gost_size) {
        return fail(NTE_BAD_ALGID);
    }
    if (base == EVP_PKEY_DSA && h->size != 20) {
        return fail(NTE_BAD_ALGID);
    }
    // The size is known before the hash is finished or the PIN is asked. DSA gives 40 bytes (r and
    // s, 20 each); RSA gives the modulus size, e.g. 256 for RSA-2048.
    size_t sig_size = static_cast<size_t>(EVP_PKEY_get_size(pub));
    if (base == EVP_PKEY_DSA) {
        sig_size = 40;
    }
    if (pbSignature == nullptr || *pdwSigLen < sig_size) {
        return copy_out(nullptr, sig_size, pbSignature, pdwSigLen);
    }
    uint8_t digest[EVP_MAX_MD_SIZE + 20];
    size_t digest_len = 0;
    {
        std::lock_guard<std::mutex> lock(h->mu);
        // Signing fixes the hash, so CryptHashData fails after this.
        if (!finish(h)) {
            return fail(NTE_BAD_HASH_STATE);
        }
        digest_len = h->size;
        std::memcpy(digest, h->value, digest_len);
    }
    DWORD err = 0;
    // prov_private_key may prompt for the PIN. Its error code (cancel, wrong PIN, silent context)
    // is passed on as it is.
    kvt_ptr<EVP_PKEY> priv = prov_private_key(p, &err);
    if (!priv) {
        return fail(err);
    }
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    // The buffer has 16 bytes to spare beyond the key size. sig_len goes in as the capacity and
    // comes back as the length written.
    std::vector<uint8_t> sig(static_cast<size_t>(EVP_PKEY_get_size(priv.get())) + 16);
    size_t sig_len = sig.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1;
    if (ok && base == EVP_PKEY_RSA) {
        // The DigestInfo carries the hash algorithm's OID unless CRYPT_NOHASHOID is set or the
        // algorithm is CALG_SSL3_SHAMD5.
        const EVP_MD *md = (dwFlags & CRYPT_NOHASHOID) != 0 ? nullptr : rsa_md_of(h->alg);
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
             (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0);
    }
    ok = ok && EVP_PKEY_sign(ctx.get(), sig.data(), &sig_len, digest, digest_len) == 1;
    ERR_clear_error();
    if (!ok) {
        return fail(NTE_FAIL);
    }
    if (base == EVP_PKEY_DSA) {
        const unsigned char *q = sig.data();
        // The library returns DSA signatures as DER SEQUENCE {r, s}. Each number is rewritten as
        // 20 zero-padded little-endian bytes; BN_bn2lebinpad gives -1 when a number does not fit.
        kvt_ptr<DSA_SIG> ds(d2i_DSA_SIG(nullptr, &q, static_cast<long>(sig_len)));
        const BIGNUM *r = nullptr;
        const BIGNUM *s = nullptr;
        if (!ds) {
            return fail(NTE_FAIL);
        }
        DSA_SIG_get0(ds.get(), &r, &s);
        uint8_t out[40];
        if (BN_bn2lebinpad(r, out, 20) != 20 || BN_bn2lebinpad(s, out + 20, 20) != 20) {
            return fail(NTE_FAIL);
        }
        return copy_out(out, sizeof(out), pbSignature, pdwSigLen);
    }
    // RSA and GOST output is reversed as one block to put it in CryptoAPI's byte order.
    reverse_bytes(sig.data(), sig_len);
    return copy_out(sig.data(), sig_len, pbSignature, pdwSigLen);
}

// Mirrors CryptSignHashA. The hash is finished, the signature is brought back from CryptoAPI order
// to the library's form, and it is checked against the key handle's public key.
BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCSTR szDescription, DWORD dwFlags)
{
    (void)szDescription;
    hash_obj *h = hash_from(hHash);
    if (h == nullptr) {
        return fail(NTE_BAD_HASH);
    }
    key_obj *k = key_from(hPubKey);
    if (k == nullptr || !k->pub) {
        return fail(NTE_BAD_KEY);
    }
    if (pbSignature == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    EVP_PKEY *pub = k->pub.get();
    const int base = EVP_PKEY_get_base_id(pub);
    const size_t gost_size = gost_digest_size(pub);
    if (gost_size != 0 && h->size != gost_size) {
        return fail(NTE_BAD_ALGID);
    }
    uint8_t digest[EVP_MAX_MD_SIZE + 20];
    size_t digest_len = 0;
    {
        std::lock_guard<std::mutex> lock(h->mu);
        if (!finish(h)) {
            return fail(NTE_BAD_HASH_STATE);
        }
        digest_len = h->size;
        std::memcpy(digest, h->value, digest_len);
    }
    std::vector<uint8_t> sig;
    if (base == EVP_PKEY_DSA) {
        // A DSA signature must be exactly 40 bytes, with r in bytes 0..19 and s in 20..39, each
        // little-endian. They are rebuilt into DER for the library.
        if (dwSigLen != 40) {
            return fail(NTE_BAD_SIGNATURE);
        }
        kvt_ptr<DSA_SIG> ds(DSA_SIG_new());
        BIGNUM *r = BN_lebin2bn(pbSignature, 20, nullptr);
        BIGNUM *s = BN_lebin2bn(pbSignature + 20, 20, nullptr);
        // After a successful DSA_SIG_set0, ds owns r and s. Until then they are freed here by
        // hand; BN_free accepts null.
        if (!ds || r == nullptr || s == nullptr || DSA_SIG_set0(ds.get(), r, s) != 1) {
            BN_free(r);
            BN_free(s);
            return fail(NTE_NO_MEMORY);
        }
        unsigned char *der = nullptr;
        const int n = i2d_DSA_SIG(ds.get(), &der);
        if (n <= 0) {
            return fail(NTE_NO_MEMORY);
        }
        sig.assign(der, der + n);
        OPENSSL_free(der);
    } else {
        // Other signatures must be exactly the key size, e.g. 256 bytes for RSA-2048, before they
        // are reversed back.
        if (dwSigLen != static_cast<DWORD>(EVP_PKEY_get_size(pub))) {
            return fail(NTE_BAD_SIGNATURE);
        }
        sig.assign(pbSignature, pbSignature + dwSigLen);
        reverse_bytes(sig.data(), sig.size());
    }
    kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pub, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
    if (ok && base == EVP_PKEY_RSA) {
        const EVP_MD *md = (dwFlags & CRYPT_NOHASHOID) != 0 ? nullptr : rsa_md_of(h->alg);
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
             (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0);
    }
    ok = ok && EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest, digest_len) == 1;
    ERR_clear_error();
    // Setup failures and bad signatures alike are reported as NTE_BAD_SIGNATURE.
    return ok ? TRUE : fail(NTE_BAD_SIGNATURE);
}

// hProv and dwCertEncodingType are ignored. An empty input gives CRYPT_E_ASN1_EOD, a first byte
// other than the SEQUENCE tag 0x30 gives CRYPT_E_ASN1_BADTAG, and a failed parse gives
// CRYPT_E_ASN1_CORRUPT. Only then is the signature checked with the key built from pPublicKey.
BOOL CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY hProv, DWORD dwCertEncodingType, const BYTE *pbEncoded,
                                     DWORD cbEncoded, PCERT_PUBLIC_KEY_INFO pPublicKey)
{
    (void)hProv;
    (void)dwCertEncodingType;
    if (!crypto_ready()) {
        return fail(NTE_FAIL);
    }
    if (pbEncoded == nullptr || cbEncoded == 0) {
        return fail(CRYPT_E_ASN1_EOD);
    }
    if (pbEncoded[0] != 0x30) {
        return fail(CRYPT_E_ASN1_BADTAG);
    }
    const unsigned char *p = pbEncoded;
    kvt_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(cbEncoded)));
    ERR_clear_error();
    if (!x) {
        return fail(CRYPT_E_ASN1_CORRUPT);
    }
    kvt_ptr<EVP_PKEY> key = pubkey_from_info(pPublicKey);
    if (!key) {
        return fail(NTE_BAD_PUBLIC_KEY);
    }
    const int rc = X509_verify(x.get(), key.get());
    ERR_clear_error();
    return rc == 1 ? TRUE : fail(NTE_BAD_SIGNATURE);
}

} // extern "C"
