/*
 * HMAC_GOSTR3411_2012_256 (RFC 7836, section 4.1.1; RFC 2104 with a 64-byte block) and
 * KDF_GOSTR3411_2012_256 (RFC 7836, section 4.5).
 */
#include "hmac_low/gost_r3411_2012_hmac.h"

#include <cstring>

#include "hash_low/gost_r3411_2012.h"

namespace
{

// kBlock is the hash's 64-byte input block, and so the length of both padded keys; kDigest is the
// 32-byte digest, used both as the Init size and as the inner result length.
constexpr size_t kBlock = 64;
constexpr size_t kDigest = 32;

/* A running HMAC: the inner hash and the outer padded key that Final needs. */
struct Hmac {
    GOSTR3411_2012_CTX hash;
    // The outer hash is started only in hmac_finish, so the key ^ opad block is kept here until
    // then.
    uint8_t outer_key[kBlock];
};

void hmac_wipe(Hmac *h)
{
    // This wipes the whole struct, both the context and outer_key, whether or not a step failed.
    kvt_wipe(h, sizeof *h);
}

/* Starts HMAC(key, ...): the inner hash has taken key ^ ipad. */
int hmac_begin(Hmac *h, const uint8_t *key, size_t key_len)
{
    // The zero initialization right-pads a short key; key_len 0 gives an all-zero block and never
    // reads key.
    uint8_t padded[kBlock] = {};
    int rc = KVT_OK;
    if (key_len > kBlock) {
        // A key over 64 bytes becomes its 32-byte digest, so, for example, a 100-byte key leaves
        // padded bytes 32 to 63 zero.
        rc = GOSTR3411_2012_Transform(kDigest, key, key_len, padded);
    } else if (key_len != 0) {
        memcpy(padded, key, key_len);
    }
    // This runs even after a failed Transform, and rc then skips Init and Update.
    for (size_t i = 0; i < kBlock; ++i) {
        h->outer_key[i] = static_cast<uint8_t>(padded[i] ^ 0x5C);
        padded[i] ^= 0x36;
    }
    if (rc == KVT_OK) {
        rc = GOSTR3411_2012_Init(&h->hash, kDigest);
    }
    if (rc == KVT_OK) {
        rc = GOSTR3411_2012_Update(&h->hash, padded, kBlock);
    }
    kvt_wipe(padded, sizeof padded);
    return rc;
}

int hmac_update(Hmac *h, const uint8_t *data, size_t len)
{
    return GOSTR3411_2012_Update(&h->hash, data, len);
}

/* Writes H((key ^ opad) || H((key ^ ipad) || data)) to out. */
int hmac_finish(Hmac *h, uint8_t *out)
{
    uint8_t inner[kDigest];
    int rc = GOSTR3411_2012_Final(&h->hash, inner);
    if (rc == KVT_OK) {
        // Final does not reset the context, so the same one is reinitialized for the outer hash.
        rc = GOSTR3411_2012_Init(&h->hash, kDigest);
    }
    if (rc == KVT_OK) {
        rc = GOSTR3411_2012_Update(&h->hash, h->outer_key, kBlock);
    }
    if (rc == KVT_OK) {
        rc = GOSTR3411_2012_Update(&h->hash, inner, kDigest);
    }
    if (rc == KVT_OK) {
        rc = GOSTR3411_2012_Final(&h->hash, out);
    }
    kvt_wipe(inner, sizeof inner);
    return rc;
}

} // namespace

extern "C" int GOSTR3411_2012_HMAC(const uint8_t *data, size_t data_len, const uint8_t *key, size_t key_len,
                                   uint8_t *out)
{
    if ((data == nullptr && data_len != 0) || (key == nullptr && key_len != 0) || out == nullptr) {
        return KVT_ERR_ARG;
    }
    // h stays uninitialized until hmac_begin, and hmac_wipe below clears it on every return path
    // after this.
    Hmac h;
    int rc = hmac_begin(&h, key, key_len);
    if (rc == KVT_OK) {
        rc = hmac_update(&h, data, data_len);
    }
    if (rc == KVT_OK) {
        rc = hmac_finish(&h, out);
    }
    hmac_wipe(&h);
    return rc;
}

extern "C" int GOSTR3411_2012_256_KDF(const uint8_t *key, size_t key_len, const uint8_t *label,
                                      size_t label_len, const uint8_t *seed, size_t seed_len, uint8_t *out)
{
    // Because key_len must be exactly 32, hmac_begin never takes its hashing branch here.
    if (key == nullptr || key_len != kDigest || out == nullptr || (label == nullptr && label_len != 0) ||
        (seed == nullptr && seed_len != 0)) {
        return KVT_ERR_ARG;
    }
    /* HMAC input 01 || label || 00 || seed || 01 00: the counter 1 and the length 256 in bits. */
    static const uint8_t kCounter = 0x01;
    static const uint8_t kSeparator = 0x00;
    static const uint8_t kLength[2] = {0x01, 0x00};
    Hmac h;
    int rc = hmac_begin(&h, key, key_len);
    if (rc == KVT_OK) {
        rc = hmac_update(&h, &kCounter, 1);
    }
    if (rc == KVT_OK) {
        // A zero-length label or seed may be null, since Update accepts null data with length 0.
        rc = hmac_update(&h, label, label_len);
    }
    if (rc == KVT_OK) {
        rc = hmac_update(&h, &kSeparator, 1);
    }
    if (rc == KVT_OK) {
        rc = hmac_update(&h, seed, seed_len);
    }
    if (rc == KVT_OK) {
        rc = hmac_update(&h, kLength, sizeof kLength);
    }
    if (rc == KVT_OK) {
        rc = hmac_finish(&h, out);
    }
    hmac_wipe(&h);
    return rc;
}
