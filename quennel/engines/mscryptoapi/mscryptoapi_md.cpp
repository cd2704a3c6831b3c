/*
 * The engine "mscryptoapi": digests computed by a provider, the search for a provider of an
 * algorithm, the provider's public-key blob of a GOST key and GOST signature checks in a provider.
 */
#include "mscryptoapi.h"
#include "mscryptoapi_internal.h"

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "engines/common/engine_log.h"
#include "engines/gost/kvt_gost3410_2012_common.h"
#include "engines/gost/kvt_gost_asn1.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "wincrypt/capi_ptr.h"

namespace
{

// Widens a Windows error code to unsigned long long so it matches the "%llx" conversion used in
// every log call here.
unsigned long long hexval(DWORD v)
{
    return static_cast<unsigned long long>(v);
}

/* Provider types that offered an algorithm before; an entry with ALG_ID 0 ends the used part. */
struct ProviderCacheEntry {
    // Zero marks a free slot, so a search stops at the first entry whose alg_id is 0.
    ALG_ID alg_id;
    DWORD prov_type;
};
constexpr size_t kProviderCacheSize = 100;
// Zero-initialised, so the cache starts empty; entries are only added, never removed or changed.
ProviderCacheEntry g_provider_cache[kProviderCacheSize] = {};

// Walks the provider's algorithm list from CRYPT_FIRST onward and stops at the first matching
// ALG_ID. When CryptGetProvParam fails, whether because the list ran out or on another error, the
// result is false.
bool lists_algorithm(HCRYPTPROV prov, ALG_ID alg_id)
{
    PROV_ENUMALGS entry{};
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        // The length is reset on each pass because CryptGetProvParam writes the size it actually
        // returned back into it.
        DWORD len = sizeof(entry);
        if (!CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE *>(&entry), &len, flags)) {
            return false;
        }
        if (entry.aiAlgid == alg_id) {
            return true;
        }
        flags = CRYPT_NEXT;
    }
}

/* Shared by the copies of a digest context: the provider handle and how many contexts hold it. */
struct ProviderRecord {
    // Set to 1 by init_with, raised by each copy_mscryptoapi and lowered by release_record; the
    // provider is released when it reaches zero.
    int refs;
    HCRYPTPROV prov;
};

// Lives in the EVP context's md_data block, whose size make_md sets to sizeof(HashCtx). Each
// context owns its hash handle and shares the ProviderRecord.
struct HashCtx {
    ProviderRecord *prov_ctx;
    HCRYPTHASH hash;
};

HashCtx *hash_ctx_of(EVP_MD_CTX *ctx)
{
    return static_cast<HashCtx *>(EVP_MD_CTX_md_data(ctx));
}

// Releases the provider and frees the record only when the last holder lets go. For example, after
// one init and one copy, refs is 2: the first cleanup brings it to 1 and returns, and the second
// releases the provider.
void release_record(ProviderRecord *rec)
{
    if (--rec->refs > 0) {
        return;
    }
    if (!CryptReleaseContext(rec->prov, 0)) {
        engine_log_error("%s() : CryptReleaseContext() failed, GetLastError() = 0x%llx",
                         "cleanup_mscryptoapi", hexval(GetLastError()));
    }
    OPENSSL_free(rec);
}

// Finds a provider offering alg_id, allocates a ProviderRecord and creates a hash object. The
// provider and record are handed to hc only after CryptCreateHash succeeds, so on an earlier
// return the local owners still hold them.
int init_with(EVP_MD_CTX *ctx, ALG_ID alg_id, int md_nid)
{
    static const char *const fn = "init_mscryptoapi";
    HashCtx *hc = hash_ctx_of(ctx);
    capi::ProvOwner prov(FindSuitableProvider(alg_id));
    if (prov.prov == 0) {
        engine_log_error("%s() : failed to find provider supports hash NID %d", fn, md_nid);
        return 0;
    }
    kvt_mem_ptr<ProviderRecord> rec(static_cast<ProviderRecord *>(OPENSSL_zalloc(sizeof(ProviderRecord))));
    if (!rec) {
        return 0;
    }
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov.prov, alg_id, 0, 0, &h)) {
        engine_log_error("%s() : CryptCreateHash() failed, GetLastError() = 0x%llx", fn,
                         hexval(GetLastError()));
        return 0;
    }
    rec->refs = 1;
    rec->prov = prov.release();
    hc->prov_ctx = rec.release();
    hc->hash = h;
    return 1;
}

int init_mscryptoapi_sha1(EVP_MD_CTX *ctx)
{
    return init_with(ctx, CALG_SHA1, NID_sha1);
}

int init_mscryptoapi_gost94(EVP_MD_CTX *ctx)
{
    return init_with(ctx, CALG_GR3411, KVT_NID_MD_GOST94);
}

int init_mscryptoapi_gost12_256(EVP_MD_CTX *ctx)
{
    return init_with(ctx, CALG_GR3411_2012_256, KVT_NID_MD_GOST12_256);
}

int init_mscryptoapi_gost12_512(EVP_MD_CTX *ctx)
{
    return init_with(ctx, CALG_GR3411_2012_512, KVT_NID_MD_GOST12_512);
}

// Feeds the data to the provider's hash. With an empty input the loop does not run and the
// function reports success.
int update_mscryptoapi(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    HashCtx *hc = hash_ctx_of(ctx);
    const auto *p = static_cast<const BYTE *>(data);
    /* CryptHashData takes a DWORD length: large inputs go in pieces. */
    while (count > 0) {
        // Pieces are capped at 0x40000000 bytes so the cast to DWORD cannot truncate. For example,
        // count 0x50000000 goes in as 0x40000000 and then 0x10000000.
        const size_t piece = count > 0x40000000u ? 0x40000000u : count;
        if (!CryptHashData(hc->hash, p, static_cast<DWORD>(piece), 0)) {
            engine_log_error("%s() : CryptHashData() failed, GetLastError() = 0x%llx", "update_mscryptoapi",
                             hexval(GetLastError()));
            return 0;
        }
        p += piece;
        count -= piece;
    }
    return 1;
}

// Asks the provider for the hash size first and rejects any size larger than the EVP digest's
// result size, so HP_HASHVAL never writes past md. The size variable then serves as the buffer
// length for HP_HASHVAL.
int final_mscryptoapi(EVP_MD_CTX *ctx, unsigned char *md)
{
    static const char *const fn = "final_mscryptoapi";
    HashCtx *hc = hash_ctx_of(ctx);
    DWORD size = 0;
    DWORD len = sizeof(size);
    if (!CryptGetHashParam(hc->hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &len, 0)) {
        engine_log_error("%s() : CryptGetHashParam( HP_HASHSIZE ) failed, GetLastError() = 0x%llx", fn,
                         hexval(GetLastError()));
        return 0;
    }
    if (size > static_cast<DWORD>(EVP_MD_CTX_get_size(ctx))) {
        engine_log_error("%s() : hash size %u is not the digest's", fn, static_cast<unsigned>(size));
        return 0;
    }
    if (!CryptGetHashParam(hc->hash, HP_HASHVAL, md, &size, 0)) {
        engine_log_error("%s() : CryptGetHashParam( HP_HASHVAL ) failed, GetLastError() = 0x%llx", fn,
                         hexval(GetLastError()));
        return 0;
    }
    return 1;
}

/* The library copied the source's data into to; the copy gets its own hash and shares the provider. */
int copy_mscryptoapi(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    HashCtx *dst = hash_ctx_of(to);
    const HashCtx *src = static_cast<const HashCtx *>(EVP_MD_CTX_md_data(from));
    // Clearing the copied fields first means that on failure "to" holds nothing of the source's,
    // so cleaning up "to" cannot destroy the source's hash or lower its provider count.
    dst->hash = 0;
    dst->prov_ctx = nullptr;
    // A source that was never initialised yields an empty copy, which cleanup_mscryptoapi then
    // accepts as a no-op.
    if (src == nullptr || src->prov_ctx == nullptr) {
        return 1;
    }
    HCRYPTHASH h = 0;
    if (!CryptDuplicateHash(src->hash, nullptr, 0, &h)) {
        engine_log_error("%s() : CryptDuplicateHash() failed, GetLastError() = 0x%llx", "copy_mscryptoapi",
                         hexval(GetLastError()));
        return 0;
    }
    dst->hash = h;
    dst->prov_ctx = src->prov_ctx;
    // The duplicate hash still depends on the shared provider, so the count goes up to keep the
    // provider alive until both contexts are cleaned up.
    ++dst->prov_ctx->refs;
    return 1;
}

// Destroys this context's hash, then drops its hold on the shared provider.
int cleanup_mscryptoapi(EVP_MD_CTX *ctx)
{
    static const char *const fn = "cleanup_mscryptoapi";
    HashCtx *hc = hash_ctx_of(ctx);
    if (hc == nullptr || (hc->prov_ctx == nullptr && hc->hash == 0)) {
        /* Never initialised, or cleaned up already. */
        return 1;
    }
    int ok = 1;
    if (hc->hash != 0 && !CryptDestroyHash(hc->hash)) {
        engine_log_error("%s() : CryptDestroyHash() failed, GetLastError() = 0x%llx", fn,
                         hexval(GetLastError()));
        ok = 0;
    }
    // The handle is zeroed even when destruction failed, so a second cleanup does not try to
    // destroy it again.
    hc->hash = 0;
    if (hc->prov_ctx == nullptr) {
        engine_log_error("%s() : hash_ctx->prov_ctx is NULL", fn);
        return 0;
    }
    release_record(hc->prov_ctx);
    hc->prov_ctx = nullptr;
    return ok;
}

// Builds an EVP_MD with the given result size and block size. It reserves a HashCtx as per-context
// data and wires in the shared update, final, copy and cleanup functions with the
// algorithm-specific init. If any setter fails, it frees the method and returns nullptr.
EVP_MD *make_md(int type, int pkey_type, int size, int block, int (*init)(EVP_MD_CTX *))
{
    EVP_MD *md = EVP_MD_meth_new(type, pkey_type);
    if (md == nullptr || !EVP_MD_meth_set_result_size(md, size) ||
        !EVP_MD_meth_set_input_blocksize(md, block) ||
        !EVP_MD_meth_set_app_datasize(md, static_cast<int>(sizeof(HashCtx))) ||
        !EVP_MD_meth_set_flags(md, 0) || !EVP_MD_meth_set_init(md, init) ||
        !EVP_MD_meth_set_update(md, update_mscryptoapi) || !EVP_MD_meth_set_final(md, final_mscryptoapi) ||
        !EVP_MD_meth_set_copy(md, copy_mscryptoapi) || !EVP_MD_meth_set_cleanup(md, cleanup_mscryptoapi)) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

} // namespace

// Maps a digest NID to a CryptoAPI hash ALG_ID, returning 0 for anything not listed. Three NIDs
// share CALG_GR3411.
extern "C" ALG_ID FindCryptAlgIDByNID(int nid)
{
    if (nid == NID_md5) {
        return CALG_MD5;
    }
    if (nid == NID_sha1) {
        return CALG_SHA1;
    }
    if (nid == KVT_NID_MD_GOST94 || nid == KVT_NID_GOST94_CRYPTOPRO_PARAMSET ||
        nid == NID_id_GostR3411_94_TestParamSet) {
        return CALG_GR3411;
    }
    if (nid == KVT_NID_MD_GOST12_256) {
        return CALG_GR3411_2012_256;
    }
    if (nid == KVT_NID_MD_GOST12_512) {
        return CALG_GR3411_2012_512;
    }
    return 0;
}

// Returns a verify-only provider context that offers alg_id, or 0. It first checks the cache for a
// provider type that worked before, then enumerates installed providers in order and acquires each
// one.
extern "C" HCRYPTPROV FindSuitableProvider(ALG_ID alg_id)
{
    static const char *const fn = "FindSuitableProvider";
    size_t used = 0;
    for (; used < kProviderCacheSize && g_provider_cache[used].alg_id != 0; ++used) {
        if (g_provider_cache[used].alg_id == alg_id) {
            HCRYPTPROV prov = 0;
            // On a cache hit the context is acquired by type alone, with a null provider name,
            // rather than by the provider name found earlier.
            if (!CryptAcquireContextA(&prov, nullptr, nullptr, g_provider_cache[used].prov_type,
                                      CRYPT_VERIFYCONTEXT)) {
                engine_log_error("%s() : CryptAcquireContextA( type = %d ) failed, GetLastError() = 0x%llx",
                                 fn, static_cast<int>(g_provider_cache[used].prov_type),
                                 hexval(GetLastError()));
                return 0;
            }
            return prov;
        }
    }
    for (DWORD index = 0;; ++index) {
        DWORD type = 0;
        DWORD name_len = 0;
        // The first call only learns the name length. It fails with ERROR_NO_MORE_ITEMS when the
        // index passes the last provider, which ends the search without a log entry.
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &name_len)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS) {
                engine_log_error("%s() : CryptEnumProvidersA( index = %d ) failed, GetLastError() = 0x%llx",
                                 fn, static_cast<int>(index + 1), hexval(GetLastError()));
            }
            return 0;
        }
        // One extra byte is allocated beyond the reported length, and the buffer starts zeroed.
        std::vector<char> name(name_len + 1);
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &name_len)) {
            engine_log_error("%s() : CryptEnumProvidersA( index = %d ) failed, GetLastError() = 0x%llx", fn,
                             static_cast<int>(index + 1), hexval(GetLastError()));
            return 0;
        }
        capi::ProvOwner prov;
        if (!CryptAcquireContextA(&prov.prov, nullptr, name.data(), type, CRYPT_VERIFYCONTEXT)) {
            engine_log_error(
                "%s() : CryptAcquireContextA( name = '%s', type = %d ) failed, GetLastError() = 0x%llx", fn,
                name.data(), static_cast<int>(type), hexval(GetLastError()));
            // A provider that cannot be acquired is skipped, and the search moves on to the next
            // index.
            continue;
        }
        if (lists_algorithm(prov.prov, alg_id)) {
            if (used < kProviderCacheSize) {
                // Only the provider type is cached. When all 100 slots are full, the provider is
                // still returned but not remembered.
                g_provider_cache[used] = {alg_id, type};
            }
            return prov.release();
        }
    }
}

// Builds a CryptoAPI PUBLICKEYBLOB for a GOST key. The layout is a 16-byte header, then the DER of
// the key and hash parameter OIDs, then the raw public key. On success the caller owns *blob,
// which must be freed with OPENSSL_free.
extern "C" int MakePubKeyBlob(const mscryptoapi_key_ctx *ctx, uint8_t **blob, size_t *blob_len)
{
    static const char *const fn = "MakePubKeyBlob";
    if (ctx == nullptr || blob == nullptr || blob_len == nullptr) {
        engine_log_line("%s: err 1", "mscryptoapi_param_encode");
        return 0;
    }
    ALG_ID key_alg = 0;
    if (ctx->key_nid == KVT_NID_GOST2001) {
        key_alg = CALG_GR3410EL;
    } else if (ctx->key_nid == KVT_NID_GOST2012_256) {
        key_alg = CALG_GR3410_12_256;
    } else if (ctx->key_nid == KVT_NID_GOST2012_512) {
        key_alg = CALG_GR3410_12_512;
    }
    const size_t pub_len = ctx->public_key_len;
    // Only the three GOST key NIDs are accepted, and the public key length must equal
    // kvt_gost2012_sig_size for that NID.
    if (key_alg == 0 || pub_len != kvt_gost2012_sig_size(ctx->key_nid)) {
        engine_log_error("%s() : i2d_GOST3410params() failed", fn);
        return 0;
    }
    kvt_ptr<KVT_GOST2012_KEY_PARAMS> params(KVT_GOST2012_KEY_PARAMS_new());
    if (!params) {
        engine_log_error("%s() : i2d_GOST3410params() failed", fn);
        return 0;
    }
    params->key_params = OBJ_nid2obj(ctx->param_nid);
    params->hash_params = OBJ_nid2obj(kvt_gost2012_hash_param_nid(ctx->key_nid));
    unsigned char *der = nullptr;
    const int der_len = i2d_KVT_GOST2012_KEY_PARAMS(params.get(), &der);
    kvt_mem_ptr<> der_owner(der);
    // This also rejects a parameter NID that maps to no object or to an empty OID, even when the
    // DER encoding succeeded.
    if (der_len <= 0 || params->key_params == nullptr || OBJ_length(params->key_params) == 0) {
        engine_log_error("%s() : i2d_GOST3410params() failed", fn);
        return 0;
    }
    // For example, a 64-byte key with a 20-byte parameter DER gives a total of 16 + 20 + 64 = 100
    // bytes, with the DER at offset 16 and the key at offset 36.
    const size_t total = 16 + static_cast<size_t>(der_len) + pub_len;
    auto *out = static_cast<uint8_t *>(OPENSSL_zalloc(total));
    if (out == nullptr) {
        engine_log_error("%s() : OPENSSL_malloc( %d ) failed", fn, static_cast<int>(total));
        return 0;
    }
    // Writes v little-endian, so 0x11223344 becomes the bytes 44 33 22 11. Bytes 2 and 3 of the
    // header are never written and stay zero from OPENSSL_zalloc.
    const auto put32 = [out](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) {
            out[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    out[0] = PUBLICKEYBLOB;
    out[1] = BLOB_VERSION_GOST;
    put32(4, key_alg);
    put32(8, GR3410_1_MAGIC);
    // The key length is stored in bits: a 64-byte key gives 512.
    put32(12, static_cast<uint32_t>(pub_len * 8));
    std::memcpy(out + 16, der, static_cast<size_t>(der_len));
    std::memcpy(out + 16 + der_len, ctx->public_key, pub_len);
    *blob = out;
    *blob_len = total;
    return 1;
}

// Checks a GOST signature over a precomputed digest inside a provider. It loads the digest into a
// hash object with HP_HASHVAL instead of hashing data, imports the key from MakePubKeyBlob, and
// verifies. It returns 1 only when CryptVerifySignatureA succeeds.
extern "C" int mscryptoapi_gost_verify(size_t sig_len, const uint8_t *sig, const uint8_t *digest,
                                       size_t digest_len, const mscryptoapi_key_ctx *ctx)
{
    static const char *const fn = "mscryptoapi_gost_verify";
    if (ctx == nullptr || sig == nullptr || digest == nullptr) {
        return 0;
    }
    const int md_nid = kvt_gost2012_default_digest_nid(ctx->key_nid);
    const ALG_ID alg = FindCryptAlgIDByNID(md_nid);
    if (alg == 0) {
        engine_log_error("%s() : FindCryptAlgIDByNID( nid = %d ) failed", fn, md_nid);
        return 0;
    }
    // The digest must be half the public key length and the signature the full length. For
    // example, a 64-byte key needs a 32-byte digest and a 64-byte signature.
    if (digest_len != ctx->public_key_len / 2 || sig_len != ctx->public_key_len) {
        return 0;
    }
    const capi::ProvOwner prov(FindSuitableProvider(alg));
    if (prov.prov == 0) {
        engine_log_error("%s() : FindSuitableProvider( algid = %d ) failed", fn, static_cast<int>(alg));
        return 0;
    }
    // Each step runs only if the previous one succeeded, so a single exit point frees the blob.
    // The hash and key are held by their owner objects.
    int result = 0;
    capi::HashOwner h;
    capi::KeyOwner key;
    uint8_t *blob = nullptr;
    size_t blob_len = 0;
    if (!CryptCreateHash(prov.prov, alg, 0, 0, &h.hash)) {
        engine_log_error("%s() : CryptCreateHash( algid = %d ) failed, GetLastError() = 0x%llx", fn,
                         static_cast<int>(alg), hexval(GetLastError()));
    } else if (!CryptSetHashParam(h.hash, HP_HASHVAL, digest, 0)) {
        engine_log_error("%s() : CryptSetHashParam() failed, GetLastError() = 0x%llx", fn,
                         hexval(GetLastError()));
    } else if (!MakePubKeyBlob(ctx, &blob, &blob_len)) {
        engine_log_error("%s() : MakePubKeyBlob() failed", fn);
    } else if (!CryptImportKey(prov.prov, blob, static_cast<DWORD>(blob_len), 0, 0, &key.key)) {
        engine_log_error("%s() : CryptImportKey() failed, GetLastError() = 0x%llx", fn,
                         hexval(GetLastError()));
    } else {
        // The check runs on a reversed copy, because the caller's signature is const and is passed
        // to the provider in the opposite byte order.
        std::vector<uint8_t> reversed(sig, sig + sig_len);
        reverse_bytes(reversed.size(), reversed.data());
        if (CryptVerifySignatureA(h.hash, reversed.data(), static_cast<DWORD>(reversed.size()), key.key,
                                  nullptr, 0)) {
            result = 1;
        } else {
            engine_log_error("%s() : CryptVerifySignatureA() failed, GetLastError() = 0x%llx", fn,
                             hexval(GetLastError()));
        }
    }
    OPENSSL_free(blob);
    return result;
}

// Adapts an EVP_PKEY verification to mscryptoapi_gost_verify by copying the key's NIDs and public
// key into a local mscryptoapi_key_ctx. Any mismatch or failure is logged and yields 0.
extern "C" int GOST3410_mscryptoapi_verify(int type, const unsigned char *digest, size_t digest_len,
                                           const unsigned char *sig, size_t sig_len, const EVP_PKEY *key)
{
    static const char *const fn = "GOST3410_mscryptoapi_verify";
    const kvt_gost2012_key *rec = key != nullptr ? kvt_gost2012_key_of(key) : nullptr;
    int ok = 0;
    /* The provider checks with the digest of the key's type: a signature over another is no match. */
    if (rec != nullptr && type == kvt_gost2012_default_digest_nid(rec->key_nid)) {
        mscryptoapi_key_ctx ctx{};
        ctx.key_nid = rec->key_nid;
        ctx.param_nid = rec->param_nid;
        // The whole public_key array is copied, and public_key_len then limits how much of it is
        // used.
        std::memcpy(ctx.public_key, rec->public_key, sizeof(ctx.public_key));
        ctx.public_key_len = rec->public_key_len;
        ok = mscryptoapi_gost_verify(sig_len, sig, digest, digest_len, &ctx);
    }
    if (!ok) {
        engine_log_line("%s() : mscryptoapi_gost_verify() failed", fn);
    }
    return ok;
}

namespace
{

// One EVP_MD per supported digest. A member is nullptr if make_md failed for it.
struct Digests {
    EVP_MD *sha1;
    EVP_MD *gost94;
    EVP_MD *gost12_256;
    EVP_MD *gost12_512;
};

/* The records live for the process; made at first use. */
const Digests &digests()
{
    // A function-local static is initialised once, under C++'s guarantee of thread-safe
    // initialisation. Each method is built with its own NID, signature NID, result size and block
    // size.
    static const Digests d = {
        make_md(NID_sha1, NID_sha1WithRSAEncryption, 20, 64, init_mscryptoapi_sha1),
        make_md(KVT_NID_MD_GOST94, NID_id_GostR3411_94_with_GostR3410_2001, 32, 32, init_mscryptoapi_gost94),
        make_md(KVT_NID_MD_GOST12_256, KVT_NID_SIGNWITHDIGEST_GOST2012_256, 32, 32,
                init_mscryptoapi_gost12_256),
        make_md(KVT_NID_MD_GOST12_512, KVT_NID_SIGNWITHDIGEST_GOST2012_512, 64, 64,
                init_mscryptoapi_gost12_512),
    };
    return d;
}

} // namespace

// Builds all four methods on first call and returns the SHA-1 one, which may be nullptr.
extern "C" const EVP_MD *mscryptoapi_md_sha1(void)
{
    return digests().sha1;
}

extern "C" const EVP_MD *mscryptoapi_md_gost94(void)
{
    return digests().gost94;
}

extern "C" const EVP_MD *mscryptoapi_md_gost12_256(void)
{
    return digests().gost12_256;
}

extern "C" const EVP_MD *mscryptoapi_md_gost12_512(void)
{
    return digests().gost12_512;
}

// Engine digest callback. With a digest pointer, it stores the method for nid and returns 1 only
// if a non-null method exists. Any other NID, including MD5, which FindCryptAlgIDByNID does know,
// gives nullptr and 0.
extern "C" int mscryptoapi_digests(ENGINE *, const EVP_MD **digest, const int **nids, int nid)
{
    if (digest == nullptr) {
        // The list query gets a single-element array holding only 0 and a return value of 0.
        static const int kNone[] = {0};
        *nids = kNone;
        return 0;
    }
    if (nid == NID_sha1) {
        *digest = mscryptoapi_md_sha1();
    } else if (nid == KVT_NID_MD_GOST94) {
        *digest = mscryptoapi_md_gost94();
    } else if (nid == KVT_NID_MD_GOST12_256) {
        *digest = mscryptoapi_md_gost12_256();
    } else if (nid == KVT_NID_MD_GOST12_512) {
        *digest = mscryptoapi_md_gost12_512();
    } else {
        *digest = nullptr;
    }
    return *digest != nullptr ? 1 : 0;
}
