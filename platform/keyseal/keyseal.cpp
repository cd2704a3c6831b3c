/*
 * Keys at rest: PBKDF2 (RFC 8018, section 5.2) with HMAC-GOST R 34.11-2012-512, Kuznyechik CTR
 * (GOST R 34.13-2015, section 4.2) and an HMAC-GOST R 34.11-2012-256 tag (RFC 7836, 4.1.1).
 */
#include "keyseal.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "base/kvt_random.h"
#include "gost_r3413_2015.h"
#include "hash_low/gost_r3411_2012.h"
#include "hmac_low/gost_r3411_2012_hmac.h"
#include "kvt_common.h"

namespace
{

const uint8_t seal_magic[4] = {'V', 'K', 'S', 0x01};
const uint8_t kind_pin = 1;
const uint8_t kind_key = 2;
const size_t iv_size = 8;
const size_t block_size = 64;
// 4 + 1 + 4 + 32 + 8 = 49 bytes: magic, kind, big-endian count at offset 5, salt at offset 9, and
// the IV last at offset 41.
const size_t pin_header_size = sizeof(seal_magic) + 1 + 4 + KEYSEAL_SALT_SIZE + iv_size;
// 4 + 1 + 8 = 13 bytes: magic, kind, then the IV at offset 5, with no count or salt.
const size_t key_header_size = sizeof(seal_magic) + 1 + iv_size;

/*
 * HMAC (RFC 2104) with the 512-bit GOST R 34.11-2012 hash, keyed once: the hash states after the
 * inner and the outer padded key block are kept, so that each PBKDF2 step costs two short hashes.
 */
struct hmac512 {
    // State after hashing the key XOR 0x36 padded to 64 bytes; hmac512_mac copies it for each
    // message instead of updating it, so one init serves any number of MACs.
    GOSTR3411_2012_CTX inner;
    GOSTR3411_2012_CTX outer;
};

void hmac512_wipe(hmac512 *h)
{
    kvt_wipe(h, sizeof(*h));
}

// Keys over 64 bytes are first hashed into block, and shorter ones are zero-padded by block's
// initialiser. Every step is skipped once rc is non-zero, and block is wiped on every path; on
// failure h may be half set, and callers wipe it.
int hmac512_init(hmac512 *h, const uint8_t *key, size_t key_len)
{
    uint8_t block[block_size] = {0};
    int rc = 0;
    if (key_len > block_size) {
        rc = GOSTR3411_2012_Transform(64, key, key_len, block);
    } else if (key_len > 0) {
        memcpy(block, key, key_len);
    }
    for (size_t i = 0; rc == 0 && i < block_size; ++i) {
        block[i] ^= 0x36;
    }
    if (rc == 0) {
        rc = GOSTR3411_2012_512_Init(&h->inner);
    }
    if (rc == 0) {
        rc = GOSTR3411_2012_512_Update(&h->inner, block, block_size);
    }
    for (size_t i = 0; rc == 0 && i < block_size; ++i) {
        // XOR with 0x36 ^ 0x5c turns the inner pad into the outer pad in place, so the key bytes
        // are not needed again.
        block[i] ^= 0x36 ^ 0x5c;
    }
    if (rc == 0) {
        rc = GOSTR3411_2012_512_Init(&h->outer);
    }
    if (rc == 0) {
        rc = GOSTR3411_2012_512_Update(&h->outer, block, block_size);
    }
    kvt_wipe(block, sizeof(block));
    return rc;
}

/* One MAC of data (data_len bytes) into out (64 bytes); out may overlap data. */
int hmac512_mac(const hmac512 *h, const uint8_t *data, size_t data_len, uint8_t *out)
{
    GOSTR3411_2012_CTX ctx;
    uint8_t inner_digest[64];
    // Working copy: the keyed inner state stays untouched so h can be reused, as the PBKDF2 loop
    // does thousands of times.
    memcpy(&ctx, &h->inner, sizeof(ctx));
    int rc = GOSTR3411_2012_512_Update(&ctx, data, data_len);
    if (rc == 0) {
        rc = GOSTR3411_2012_512_Final(&ctx, inner_digest);
    }
    if (rc == 0) {
        // out is written only by the last Final, after data has been fully consumed, which is what
        // lets out and data be the same buffer.
        memcpy(&ctx, &h->outer, sizeof(ctx));
        rc = GOSTR3411_2012_512_Update(&ctx, inner_digest, sizeof(inner_digest));
    }
    if (rc == 0) {
        rc = GOSTR3411_2012_512_Final(&ctx, out);
    }
    kvt_wipe(&ctx, sizeof(ctx));
    kvt_wipe(inner_digest, sizeof(inner_digest));
    return rc;
}

/* Kuznyechik CTR over len bytes in place; the same call encrypts and decrypts. */
int ctr_apply(const uint8_t *cipher_key, const uint8_t *iv, uint8_t *data, size_t len)
{
    KVT_KUZNECHIK_CTR_CTX ctx;
    // Set up afresh on every call from the IV in the header; since CTR XORs a keystream, running
    // it again on the output restores the input.
    int rc = kvt_kuznechik_ctr_setup(&ctx, 1, cipher_key, KVT_KUZNECHIK_BLOCK_SIZE, iv);
    // A zero-length secret skips the update and needs no data.
    if (rc == 0 && len > 0) {
        rc = kvt_kuznechik_ctr_update(&ctx, data, data, len);
    }
    kvt_wipe(&ctx, sizeof(ctx));
    return rc;
}

/* Constant-time comparison: the time taken depends on len only. */
bool equal_ct(const uint8_t *a, const uint8_t *b, size_t len)
{
    uint8_t diff = 0;
    for (size_t i = 0; i < len; ++i) {
        // OR-accumulating the differences instead of returning at the first mismatch keeps a wrong
        // tag from showing how many leading bytes matched.
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

/*
 * Encrypts plain into a new buffer laid out as header (header_len bytes, IV last) ||
 * ciphertext || tag under key (cipher key || MAC key). The IV is drawn here.
 */
int seal_with(const uint8_t *key, const uint8_t *header, size_t header_len, const uint8_t *plain,
              size_t plain_len, uint8_t **out, size_t *out_len)
{
    // Rejects sizes whose total would wrap size_t before it reaches malloc.
    if (plain_len > SIZE_MAX - header_len - KEYSEAL_TAG_SIZE) {
        return KEYSEAL_ERR_ARG;
    }
    const size_t total = header_len + plain_len + KEYSEAL_TAG_SIZE;
    uint8_t *buf = static_cast<uint8_t *>(malloc(total));
    if (buf == nullptr) {
        return KEYSEAL_ERR_MEMORY;
    }
    // Copies everything but the IV slot, so the caller's header array need not have its last 8
    // bytes set; the fresh IV is drawn straight into the buffer.
    memcpy(buf, header, header_len - iv_size);
    uint8_t *const iv = buf + header_len - iv_size;
    int rc = kvt_random_fill(iv, iv_size) == 1 ? KEYSEAL_OK : KEYSEAL_ERR_RANDOM;
    if (rc == KEYSEAL_OK) {
        if (plain_len > 0) {
            memcpy(buf + header_len, plain, plain_len);
        }
        // Encrypt-then-MAC: the tag covers header and ciphertext under key + 32, the second half
        // of the 64-byte key, and lands after the ciphertext. For a 10-byte secret under a PIN:
        // ciphertext at 49..58, tag at 59..90, 91 bytes in all.
        if (ctr_apply(key, iv, buf + header_len, plain_len) != 0 ||
            GOSTR3411_2012_HMAC(buf, header_len + plain_len, key + 32, 32, buf + header_len + plain_len) !=
                0) {
            rc = KEYSEAL_ERR_ARG;
        }
    }
    // Any failure frees and wipes the buffer, leaving *out as the caller's check set it.
    if (rc != KEYSEAL_OK) {
        keyseal_free(buf, total);
        return rc;
    }
    *out = buf;
    *out_len = total;
    return KEYSEAL_OK;
}

/* Checks the tag of sealed (header_len bytes of header first) under key and decrypts. */
int open_with(const uint8_t *key, const uint8_t *sealed, size_t sealed_len, size_t header_len, uint8_t **out,
              size_t *out_len)
{
    // Every caller has already checked sealed_len >= header_len + 32, so this cannot wrap; for 91
    // bytes under a PIN, 91 - 49 - 32 = 10.
    const size_t body_len = sealed_len - header_len - KEYSEAL_TAG_SIZE;
    uint8_t tag[KEYSEAL_TAG_SIZE];
    // The tag is recomputed over everything before the stored tag and compared before anything is
    // decrypted, so no plaintext of changed data is ever produced.
    if (GOSTR3411_2012_HMAC(sealed, header_len + body_len, key + 32, 32, tag) != 0) {
        return KEYSEAL_ERR_ARG;
    }
    const bool good = equal_ct(tag, sealed + header_len + body_len, KEYSEAL_TAG_SIZE);
    kvt_wipe(tag, sizeof(tag));
    if (!good) {
        return KEYSEAL_ERR_AUTH;
    }
    /* One byte more than needed, so that an empty secret still has an address. */
    uint8_t *buf = static_cast<uint8_t *>(malloc(body_len + 1));
    if (buf == nullptr) {
        return KEYSEAL_ERR_MEMORY;
    }
    memcpy(buf, sealed + header_len, body_len);
    // The IV is the last 8 bytes of the header.
    if (ctr_apply(key, sealed + header_len - iv_size, buf, body_len) != 0) {
        keyseal_free(buf, body_len + 1);
        return KEYSEAL_ERR_ARG;
    }
    // Zero terminator in the extra byte; *out_len leaves it out, so keyseal_free wipes the
    // secret's bytes and this zero stays.
    buf[body_len] = 0;
    *out = buf;
    *out_len = body_len;
    return KEYSEAL_OK;
}

// Clears the outputs up front, so every later error return leaves *out null without resetting it.
bool out_args_ok(uint8_t **out, size_t *out_len)
{
    if (out == nullptr || out_len == nullptr) {
        return false;
    }
    *out = nullptr;
    *out_len = 0;
    return true;
}

/*
 * The checks of a PIN-sealed header before any derivation: long enough for its fixed fields, then
 * magic, kind and a bounded count. A changed header is changed data like any other: it fails as a
 * wrong tag would. The count is bounded before use, so that a changed count cannot make the
 * derivation hang.
 */
int check_pin_header(const uint8_t *sealed, size_t sealed_len)
{
    // Below 81 bytes (49 of header plus 32 of tag) the fixed fields are not all present; this
    // check is also what keeps open_with's body length from wrapping.
    if (sealed_len < pin_header_size + KEYSEAL_TAG_SIZE) {
        return KEYSEAL_ERR_FORMAT;
    }
    const uint32_t iterations = kvt_load_be32(sealed + 5);
    if (memcmp(sealed, seal_magic, sizeof(seal_magic)) != 0 || sealed[4] != kind_pin ||
        iterations < KEYSEAL_MIN_ITERATIONS || iterations > KEYSEAL_MAX_ITERATIONS) {
        return KEYSEAL_ERR_AUTH;
    }
    return KEYSEAL_OK;
}

double now_seconds()
{
    struct timespec ts;
    // A monotonic clock, so a wall-clock change during measurement cannot give a negative or
    // inflated elapsed time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint32_t measure_iterations()
{
    /* Time growing counts until one takes long enough to scale from reliably. */
    const uint8_t salt[KEYSEAL_SALT_SIZE] = {0};
    uint8_t key[KEYSEAL_KEY_SIZE];
    // Counts go 256, 512, 1024, ... until one run takes at least 10 ms or the count reaches half
    // the maximum, 2^21.
    uint32_t count = 256;
    double elapsed = 0;
    for (;;) {
        const double start = now_seconds();
        keyseal_derive_pin_key("0000", 4, salt, count, key);
        elapsed = now_seconds() - start;
        if (elapsed >= 0.01 || count >= KEYSEAL_MAX_ITERATIONS / 2) {
            break;
        }
        count *= 2;
    }
    kvt_wipe(key, sizeof(key));
    // Linear scaling to 0.1 s: if 4096 iterations took 0.02 s, 4096 * 0.1 / 0.02 = 20480. A zero
    // elapsed time takes the maximum instead of dividing by zero.
    double scaled = elapsed > 0 ? static_cast<double>(count) * 0.1 / elapsed : KEYSEAL_MAX_ITERATIONS;
    // Clamped to 1000 .. 2^22, so keyseal_seal_pin always accepts the result.
    if (scaled < KEYSEAL_MIN_ITERATIONS) {
        scaled = KEYSEAL_MIN_ITERATIONS;
    }
    if (scaled > KEYSEAL_MAX_ITERATIONS) {
        scaled = KEYSEAL_MAX_ITERATIONS;
    }
    return static_cast<uint32_t>(scaled);
}

} // namespace

extern "C" {

uint32_t keyseal_default_iterations(void)
{
    static std::once_flag once;
    static uint32_t iterations = KEYSEAL_MIN_ITERATIONS;
    // call_once runs the measurement once; concurrent first callers wait until it finishes, and
    // every later call returns the stored count.
    std::call_once(once, [] { iterations = measure_iterations(); });
    return iterations;
}

int keyseal_derive_pin_key(const char *pin, size_t pin_len, const uint8_t salt[32], uint32_t iterations,
                           uint8_t key[64])
{
    if ((pin == nullptr && pin_len > 0) || salt == nullptr || key == nullptr || iterations == 0) {
        return KEYSEAL_ERR_ARG;
    }
    /* dkLen is 64 bytes, one HMAC output: T_1 = U_1 ^ ... ^ U_c with U_1 = PRF(P, S || INT(1)). */
    hmac512 h;
    uint8_t u[64];
    // salt || INT(1): 32 + 4 = 36 bytes, with the block index big-endian.
    uint8_t first[KEYSEAL_SALT_SIZE + 4];
    memcpy(first, salt, KEYSEAL_SALT_SIZE);
    kvt_store_be32(first + KEYSEAL_SALT_SIZE, 1);
    int rc = hmac512_init(&h, reinterpret_cast<const uint8_t *>(pin), pin_len);
    if (rc == 0) {
        rc = hmac512_mac(&h, first, sizeof(first), u);
    }
    if (rc == 0) {
        // key starts as U_1, so a count of 1 gives U_1 alone.
        memcpy(key, u, sizeof(u));
    }
    for (uint32_t i = 1; rc == 0 && i < iterations; ++i) {
        // Each U_i is the MAC of U_{i-1}, written over it in place and XORed into key; a count of
        // c makes c MACs in all.
        rc = hmac512_mac(&h, u, sizeof(u), u);
        for (size_t j = 0; j < sizeof(u); ++j) {
            key[j] ^= u[j];
        }
    }
    hmac512_wipe(&h);
    kvt_wipe(u, sizeof(u));
    // A hash failure wipes the partly built key so no partial result is left.
    if (rc != 0) {
        kvt_wipe(key, KEYSEAL_KEY_SIZE);
        return KEYSEAL_ERR_ARG;
    }
    return KEYSEAL_OK;
}

int keyseal_seal_pin(const char *pin, size_t pin_len, uint32_t iterations, const uint8_t *plain,
                     size_t plain_len, uint8_t **out, size_t *out_len)
{
    if (!out_args_ok(out, out_len) || (pin == nullptr && pin_len > 0) ||
        (plain == nullptr && plain_len > 0)) {
        return KEYSEAL_ERR_ARG;
    }
    // 0 takes the machine's measured default; an explicit count is range-checked like one read
    // back from a header.
    if (iterations == 0) {
        iterations = keyseal_default_iterations();
    }
    if (iterations < KEYSEAL_MIN_ITERATIONS || iterations > KEYSEAL_MAX_ITERATIONS) {
        return KEYSEAL_ERR_ARG;
    }
    uint8_t header[pin_header_size];
    memcpy(header, seal_magic, sizeof(seal_magic));
    header[4] = kind_pin;
    kvt_store_be32(header + 5, iterations);
    // The salt is drawn straight into the header, so the bytes used for derivation are exactly the
    // ones stored.
    uint8_t *const salt = header + 9;
    int rc = kvt_random_fill(salt, KEYSEAL_SALT_SIZE) == 1 ? KEYSEAL_OK : KEYSEAL_ERR_RANDOM;
    if (rc != KEYSEAL_OK) {
        return rc;
    }
    uint8_t key[KEYSEAL_KEY_SIZE];
    rc = keyseal_derive_pin_key(pin, pin_len, salt, iterations, key);
    if (rc == KEYSEAL_OK) {
        rc = seal_with(key, header, sizeof(header), plain, plain_len, out, out_len);
    }
    kvt_wipe(key, sizeof(key));
    return rc;
}

int keyseal_derive_sealed_key(const char *pin, size_t pin_len, const uint8_t *sealed, size_t sealed_len,
                              uint8_t key[64])
{
    if ((pin == nullptr && pin_len > 0) || sealed == nullptr || key == nullptr) {
        return KEYSEAL_ERR_ARG;
    }
    // Wiped before the header check, so every later failure leaves key zeroed.
    kvt_wipe(key, KEYSEAL_KEY_SIZE);
    const int rc = check_pin_header(sealed, sealed_len);
    if (rc != KEYSEAL_OK) {
        return rc;
    }
    // Salt and count come from the checked header at offsets 9 and 5.
    return keyseal_derive_pin_key(pin, pin_len, sealed + 9, kvt_load_be32(sealed + 5), key);
}

int keyseal_open_pin_derived(const uint8_t key[64], const uint8_t *sealed, size_t sealed_len, uint8_t **out,
                             size_t *out_len)
{
    if (!out_args_ok(out, out_len) || key == nullptr || sealed == nullptr) {
        return KEYSEAL_ERR_ARG;
    }
    // Checked again because a key derived earlier may be offered with other data; a PIN header
    // that passes also guarantees the length that open_with relies on.
    const int rc = check_pin_header(sealed, sealed_len);
    if (rc != KEYSEAL_OK) {
        return rc;
    }
    return open_with(key, sealed, sealed_len, pin_header_size, out, out_len);
}

int keyseal_open_pin(const char *pin, size_t pin_len, const uint8_t *sealed, size_t sealed_len, uint8_t **out,
                     size_t *out_len)
{
    if (!out_args_ok(out, out_len) || (pin == nullptr && pin_len > 0) || sealed == nullptr) {
        return KEYSEAL_ERR_ARG;
    }
    uint8_t key[KEYSEAL_KEY_SIZE];
    // Derivation and opening are split so a caller can pay the iteration cost once and open
    // several buffers with the same salt and count.
    int rc = keyseal_derive_sealed_key(pin, pin_len, sealed, sealed_len, key);
    if (rc == KEYSEAL_OK) {
        rc = keyseal_open_pin_derived(key, sealed, sealed_len, out, out_len);
    }
    kvt_wipe(key, sizeof(key));
    return rc;
}

int keyseal_seal_key(const uint8_t key[64], const uint8_t *plain, size_t plain_len, uint8_t **out,
                     size_t *out_len)
{
    if (!out_args_ok(out, out_len) || key == nullptr || (plain == nullptr && plain_len > 0)) {
        return KEYSEAL_ERR_ARG;
    }
    uint8_t header[key_header_size];
    memcpy(header, seal_magic, sizeof(seal_magic));
    // Kind 2 with no count or salt; seal_with draws the IV into offset 5.
    header[4] = kind_key;
    return seal_with(key, header, sizeof(header), plain, plain_len, out, out_len);
}

int keyseal_open_key(const uint8_t key[64], const uint8_t *sealed, size_t sealed_len, uint8_t **out,
                     size_t *out_len)
{
    if (!out_args_ok(out, out_len) || key == nullptr || sealed == nullptr) {
        return KEYSEAL_ERR_ARG;
    }
    // 13 + 32 = 45 bytes at least; an empty secret seals to exactly 45.
    if (sealed_len < key_header_size + KEYSEAL_TAG_SIZE) {
        return KEYSEAL_ERR_FORMAT;
    }
    // A PIN-sealed buffer carries kind 1 here and is refused as changed data.
    if (memcmp(sealed, seal_magic, sizeof(seal_magic)) != 0 || sealed[4] != kind_key) {
        return KEYSEAL_ERR_AUTH;
    }
    return open_with(key, sealed, sealed_len, key_header_size, out, out_len);
}

void keyseal_free(uint8_t *p, size_t len)
{
    if (p == nullptr) {
        return;
    }
    // len is the *out_len returned with p; wiping before free keeps the secret out of freed heap.
    kvt_wipe(p, len);
    free(p);
}

} // extern "C"
