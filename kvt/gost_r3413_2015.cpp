/*
 * Modes of operation of GOST R 34.13-2015 (ECB 4.1, CTR 4.2, OFB 4.3, CBC 4.4, CFB 4.5 and the
 * MAC 5.6) over Kuznyechik and Magma. Each mode is written once as a template over the cipher;
 * the C entry points below instantiate it for the two ciphers.
 *
 * The register R of CBC, OFB and CFB is kept as a ring during an update (the shift of the
 * standard becomes a moving start) and put back in order before the update returns, so that one
 * copy per call replaces one per block. Whole blocks are processed straight from the input;
 * counter mode and ECB encrypt several blocks at once.
 */
#include "gost_r3413_2015.h"

#include <cstring>

#include "gost_r3413_2015_selftest.h"
#include "kuznechik_impl.h"
#include "magma_impl.h"

namespace
{

using kvt::r3413::SelfTest;

/* The cipher side of the modes: block size, largest register, the MAC constant B and the block
 * functions over a key prepared from the context's schedule. */
struct Kuznechik {
    static constexpr size_t n = KVT_KUZNECHIK_BLOCK_SIZE;
    static constexpr size_t max_register = KVT_KUZNECHIK_MAX_REGISTER;
    static constexpr uint8_t mac_constant = 0x87;
    static constexpr size_t batch = 8;
    using Key = kvt::kuz::RoundKeys;

    static void schedule(uint8_t *out, const uint8_t *key, bool decrypt)
    {
        if (decrypt) {
            kuznechik_expand_key_dec(key, out);
        } else {
            kuznechik_expand_key(key, out);
        }
    }
    static void encrypt_blocks(const Key &k, const uint8_t *in, uint8_t *out, size_t count)
    {
        kvt::kuz::encrypt_blocks(k, in, out, count);
    }
    static void decrypt_blocks(const Key &k, const uint8_t *in, uint8_t *out, size_t count)
    {
        kvt::kuz::decrypt_blocks(k, in, out, count);
    }
};

struct Magma {
    static constexpr size_t n = KVT_MAGMA_BLOCK_SIZE;
    static constexpr size_t max_register = KVT_MAGMA_MAX_REGISTER;
    static constexpr uint8_t mac_constant = 0x1B;
    static constexpr size_t batch = 8;
    using Key = kvt::magma::Key;

    static void schedule(uint32_t *out, const uint8_t *key, bool) { magma_expand_key(key, out); }
    static void encrypt_blocks(const Key &k, const uint8_t *in, uint8_t *out, size_t count)
    {
        kvt::magma::encrypt_blocks(k, in, out, count);
    }
    static void decrypt_blocks(const Key &k, const uint8_t *in, uint8_t *out, size_t count)
    {
        kvt::magma::decrypt_blocks(k, in, out, count);
    }
};

/* out = a ^ b over len bytes, eight bytes at a time; out may be a or b. */
void xor_bytes(uint8_t *out, const uint8_t *a, const uint8_t *b, size_t len)
{
    for (; len >= 8; len -= 8, out += 8, a += 8, b += 8) {
        uint64_t x;
        uint64_t y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        x ^= y;
        memcpy(out, &x, 8);
    }
    for (size_t i = 0; i < len; ++i) {
        out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    }
}

/*
 * XORs the next bytes of the current gamma portion (s bytes, used of them used already) into the
 * data and moves past them; true when the portion is used up.
 */
bool apply_portion(const uint8_t *gamma, size_t s, size_t &used, const uint8_t *&in, uint8_t *&out,
                   size_t &len)
{
    const size_t take = len < s - used ? len : s - used;
    xor_bytes(out, in, gamma + used, take);
    in += take;
    out += take;
    len -= take;
    used += take;
    return used == s;
}

/*
 * The register R of m bytes seen as a ring starting at head. MSB_n(R) are the n bytes from head
 * on; R = LSB_(m-k)(R) || X overwrites the k oldest bytes with X and moves head past them.
 */
class Ring
{
  public:
    Ring(uint8_t *reg, size_t m) : reg_(reg), m_(m), head_(0) {}

    /* MSB_n(R): a pointer into the register, or into tmp when the bytes wrap around. */
    const uint8_t *front(uint8_t *tmp, size_t n) const
    {
        if (head_ + n <= m_) {
            return reg_ + head_;
        }
        const size_t first = m_ - head_;
        memcpy(tmp, reg_ + head_, first);
        memcpy(tmp + first, reg_, n - first);
        return tmp;
    }

    /* kvt_register_concat: R = LSB_(m-len)(R) || bytes (len <= m). */
    void push(const uint8_t *bytes, size_t len)
    {
        const size_t first = len < m_ - head_ ? len : m_ - head_;
        memcpy(reg_ + head_, bytes, first);
        memcpy(reg_, bytes + first, len - first);
        head_ = (head_ + len) % m_;
    }

    /* Puts R back in order (its first byte at the start), using work as scratch. */
    void normalize(uint8_t *work)
    {
        if (head_ != 0) {
            memcpy(work, reg_ + head_, m_ - head_);
            memcpy(work + m_ - head_, reg_, head_);
            memcpy(reg_, work, m_);
            kvt_wipe(work, m_);
            head_ = 0;
        }
    }

  private:
    uint8_t *reg_;
    size_t m_;
    size_t head_;
};

/* The counter block of CTR as a big-endian number of n bytes, incremented modulo 2^(8n). */
template <size_t n> struct Counter;

template <> struct Counter<16> {
    uint64_t hi;
    uint64_t lo;
    explicit Counter(const uint8_t *p) : hi(kvt_load_be64(p)), lo(kvt_load_be64(p + 8)) {}
    void store(uint8_t *p) const
    {
        kvt_store_be64(p, hi);
        kvt_store_be64(p + 8, lo);
    }
    void increment()
    {
        if (++lo == 0) {
            ++hi;
        }
    }
};

template <> struct Counter<8> {
    uint64_t v;
    explicit Counter(const uint8_t *p) : v(kvt_load_be64(p)) {}
    void store(uint8_t *p) const { kvt_store_be64(p, v); }
    void increment() { ++v; }
};

template <class Ctx> int check_ready(const Ctx *ctx)
{
    if (ctx == nullptr) {
        return KVT_ERR_ARG;
    }
    if (ctx->initialized != 1 || ctx->size != sizeof(Ctx)) {
        return KVT_R3413_ERR_NOT_INIT;
    }
    return KVT_OK;
}

/* Common checks of the cipher updates; 1 means "nothing to do, return 0". */
template <class Ctx> int check_update(const Ctx *ctx, const uint8_t *in, const uint8_t *out, size_t len)
{
    const int rc = check_ready(ctx);
    if (rc != KVT_OK) {
        return rc;
    }
    if (len == 0) {
        return 1;
    }
    return in == nullptr || out == nullptr ? KVT_ERR_ARG : KVT_OK;
}

template <class Ctx> void begin_setup(Ctx *ctx, const uint8_t *key)
{
    memset(ctx, 0, sizeof *ctx);
    memcpy(ctx->key, key, sizeof ctx->key);
}

template <class Ctx> void end_setup(Ctx *ctx)
{
    ctx->initialized = 1;
    ctx->size = sizeof(Ctx);
}

/* Register checks of CBC (s == 0 means no portion), OFB and CFB. */
template <class C> int check_register(size_t m, bool with_portion, size_t s)
{
    if (m == 0 || m > C::max_register || (with_portion && (s == 0 || s > C::n))) {
        return KVT_R3413_ERR_PARAM;
    }
    if (m % C::n != 0) {
        return KVT_R3413_ERR_LENGTH;
    }
    return KVT_OK;
}

/* Runs the known-answer test of the mode, then setup. A failing test leaves ctx zeroed. */
template <class Ctx, class Setup> int init_with_selftest(Ctx *ctx, SelfTest which, Setup setup)
{
    if (!kvt::r3413::selftest_passed(which)) {
        if (ctx != nullptr) {
            memset(ctx, 0, sizeof *ctx);
        }
        return KVT_R3413_ERR_SELFTEST;
    }
    return setup();
}

/*
 * Decryption in the chaining modes (CBC, and CFB with s = n) works on batches of whole blocks:
 * the register fronts that the blocks of a batch meet are known from the ciphertext alone, so
 * they are taken first, each followed by the push of that block's ciphertext, and the block
 * cipher then runs over the whole batch. Copies the batch's ciphertext to c (in may be the
 * output) and the fronts to f; returns the number of blocks (at least one; len >= n).
 */
template <class C>
size_t take_batch(Ring &reg, const uint8_t *in, size_t len, uint8_t *c, uint8_t *f, uint8_t *tmp)
{
    const size_t blocks = len / C::n < C::batch ? len / C::n : C::batch;
    memcpy(c, in, blocks * C::n);
    for (size_t b = 0; b < blocks; ++b) {
        memcpy(f + b * C::n, reg.front(tmp, C::n), C::n);
        reg.push(c + b * C::n, C::n);
    }
    return blocks;
}

/* ---- ECB (4.1) ---- */

template <class C, class Ctx> int ecb_setup(Ctx *ctx, int encrypt, const uint8_t *key)
{
    if (ctx == nullptr || key == nullptr) {
        return KVT_ERR_ARG;
    }
    begin_setup(ctx, key);
    ctx->encrypt = encrypt != 0 ? 1 : 0;
    C::schedule(ctx->schedule, key, encrypt == 0);
    end_setup(ctx);
    return KVT_OK;
}

template <class C, class Ctx> int ecb_update(Ctx *ctx, const uint8_t *in, uint8_t *out, size_t len)
{
    const int rc = check_update(ctx, in, out, len);
    if (rc != KVT_OK) {
        return rc > 0 ? KVT_OK : rc;
    }
    if (len % C::n != 0) {
        return KVT_R3413_ERR_LENGTH;
    }
    const typename C::Key key(ctx->schedule);
    if (ctx->encrypt != 0) {
        C::encrypt_blocks(key, in, out, len / C::n);
    } else {
        C::decrypt_blocks(key, in, out, len / C::n);
    }
    ctx->processed += static_cast<uint32_t>(len);
    return KVT_OK;
}

/* ---- CBC (4.4) ---- */

template <class C, class Ctx>
int cbc_setup(Ctx *ctx, int encrypt, const uint8_t *key, const uint8_t *iv, size_t m)
{
    if (ctx == nullptr || key == nullptr || iv == nullptr) {
        return KVT_ERR_ARG;
    }
    memset(ctx, 0, sizeof *ctx);
    const int rc = check_register<C>(m, false, 0);
    if (rc != KVT_OK) {
        return rc;
    }
    begin_setup(ctx, key);
    ctx->encrypt = encrypt != 0 ? 1 : 0;
    memcpy(ctx->iv, iv, m);
    memcpy(ctx->reg, iv, m);
    ctx->m = static_cast<uint32_t>(m);
    C::schedule(ctx->schedule, key, encrypt == 0);
    end_setup(ctx);
    return KVT_OK;
}

/*
 * Encryption C = E(P ^ MSB_n(R)); decryption P = D(C) ^ MSB_n(R); then R = LSB_(m-n)(R) || C.
 * Each input block is read before its output is written, so in place works both ways.
 */
template <class C, class Ctx> int cbc_update(Ctx *ctx, const uint8_t *in, uint8_t *out, size_t len)
{
    const int rc = check_update(ctx, in, out, len);
    if (rc != KVT_OK) {
        return rc > 0 ? KVT_OK : rc;
    }
    if (len % C::n != 0) {
        return KVT_R3413_ERR_LENGTH;
    }
    const typename C::Key key(ctx->schedule);
    Ring reg(ctx->reg, ctx->m);
    uint8_t tmp[C::n];
    if (ctx->encrypt != 0) {
        uint8_t *const t = ctx->block;
        for (size_t off = 0; off < len; off += C::n) {
            xor_bytes(t, in + off, reg.front(tmp, C::n), C::n);
            C::encrypt_blocks(key, t, t, 1);
            reg.push(t, C::n);
            memcpy(out + off, t, C::n);
        }
        kvt_wipe(t, C::n);
    } else {
        uint8_t c[C::batch * C::n];
        uint8_t f[C::batch * C::n];
        for (size_t off = 0; off < len;) {
            const size_t blocks = take_batch<C>(reg, in + off, len - off, c, f, tmp);
            C::decrypt_blocks(key, c, c, blocks);
            xor_bytes(out + off, c, f, blocks * C::n);
            off += blocks * C::n;
        }
        kvt_wipe(c, sizeof c);
        kvt_wipe(f, sizeof f);
    }
    reg.normalize(ctx->work);
    kvt_wipe(tmp, sizeof tmp);
    ctx->processed += static_cast<uint32_t>(len);
    return KVT_OK;
}

/* ---- CTR (4.2) ---- */

template <class C, class Ctx>
int ctr_setup(Ctx *ctx, int encrypt, const uint8_t *key, size_t s, const uint8_t *iv)
{
    if (ctx == nullptr || key == nullptr || iv == nullptr) {
        return KVT_ERR_ARG;
    }
    memset(ctx, 0, sizeof *ctx);
    if (s == 0 || s > C::n) {
        return KVT_R3413_ERR_PARAM;
    }
    begin_setup(ctx, key);
    ctx->encrypt = encrypt != 0 ? 1 : 0;
    ctx->s = static_cast<uint32_t>(s);
    memcpy(ctx->counter, iv, C::n / 2);
    C::schedule(ctx->schedule, key, false);
    end_setup(ctx);
    return KVT_OK;
}

/*
 * Gamma portions are the first s bytes of E(counter); the counter advances when a portion is
 * used up. Gamma left over from the last portion of an update is used first by the next one.
 * With s = n, whole blocks are done in batches: the counters of a batch are encrypted together.
 */
template <class C, class Ctx> int ctr_update(Ctx *ctx, const uint8_t *in, uint8_t *out, size_t len)
{
    const int rc = check_update(ctx, in, out, len);
    if (rc != KVT_OK) {
        return rc > 0 ? KVT_OK : rc;
    }
    const typename C::Key key(ctx->schedule);
    const size_t s = ctx->s;
    Counter<C::n> counter(ctx->counter);
    size_t used = ctx->used;
    ctx->processed += static_cast<uint32_t>(len);
    uint8_t gamma[C::batch * C::n];
    while (len > 0) {
        if (used == 0 && s == C::n && len >= C::n) {
            const size_t blocks = len / C::n < C::batch ? len / C::n : C::batch;
            for (size_t b = 0; b < blocks; ++b) {
                counter.store(gamma + b * C::n);
                counter.increment();
            }
            C::encrypt_blocks(key, gamma, gamma, blocks);
            xor_bytes(out, in, gamma, blocks * C::n);
            in += blocks * C::n;
            out += blocks * C::n;
            len -= blocks * C::n;
            continue;
        }
        if (used == 0) {
            counter.store(ctx->gamma);
            C::encrypt_blocks(key, ctx->gamma, ctx->gamma, 1);
        }
        if (apply_portion(ctx->gamma, s, used, in, out, len)) {
            counter.increment();
            used = 0;
        }
    }
    kvt_wipe(gamma, sizeof gamma);
    counter.store(ctx->counter);
    ctx->used = static_cast<uint32_t>(used);
    return KVT_OK;
}

/* ---- OFB (4.3) and CFB (4.5) ---- */

template <class C, class Ctx>
int feedback_setup(Ctx *ctx, int encrypt, const uint8_t *key, size_t s, const uint8_t *iv, size_t m)
{
    if (ctx == nullptr || key == nullptr || iv == nullptr) {
        return KVT_ERR_ARG;
    }
    memset(ctx, 0, sizeof *ctx);
    const int rc = check_register<C>(m, true, s);
    if (rc != KVT_OK) {
        return rc;
    }
    begin_setup(ctx, key);
    ctx->encrypt = encrypt != 0 ? 1 : 0;
    memcpy(ctx->reg, iv, m);
    ctx->m = static_cast<uint32_t>(m);
    ctx->s = static_cast<uint32_t>(s);
    C::schedule(ctx->schedule, key, false);
    end_setup(ctx);
    return KVT_OK;
}

/* Y = E(MSB_n(R)); the data is XORed with the first s bytes of Y; when the portion is used up,
 * R = LSB_(m-n)(R) || Y. */
template <class C, class Ctx> int ofb_update(Ctx *ctx, const uint8_t *in, uint8_t *out, size_t len)
{
    const int rc = check_update(ctx, in, out, len);
    if (rc != KVT_OK) {
        return rc > 0 ? KVT_OK : rc;
    }
    const typename C::Key key(ctx->schedule);
    Ring reg(ctx->reg, ctx->m);
    const size_t s = ctx->s;
    size_t used = ctx->used;
    uint8_t tmp[C::n];
    ctx->processed += static_cast<uint32_t>(len);
    while (len > 0) {
        if (used == 0) {
            C::encrypt_blocks(key, reg.front(tmp, C::n), ctx->y, 1);
        }
        if (apply_portion(ctx->y, s, used, in, out, len)) {
            reg.push(ctx->y, C::n);
            used = 0;
        }
    }
    reg.normalize(ctx->work);
    kvt_wipe(tmp, sizeof tmp);
    ctx->used = static_cast<uint32_t>(used);
    return KVT_OK;
}

/*
 * Y = E(MSB_n(R)); ciphertext = plaintext ^ MSB_s(Y); a complete portion of s ciphertext bytes
 * (the output when encrypting, the input when decrypting) enters the register:
 * R = LSB_(m-s)(R) || portion. The input bytes are saved before the output is written, so
 * decryption works in place.
 */
template <class C, class Ctx> int cfb_update(Ctx *ctx, const uint8_t *in, uint8_t *out, size_t len)
{
    const int rc = check_update(ctx, in, out, len);
    if (rc != KVT_OK) {
        return rc > 0 ? KVT_OK : rc;
    }
    const typename C::Key key(ctx->schedule);
    Ring reg(ctx->reg, ctx->m);
    const size_t s = ctx->s;
    size_t used = ctx->used;
    uint8_t tmp[C::n];
    ctx->processed += static_cast<uint32_t>(len);
    uint8_t c[C::batch * C::n];
    uint8_t f[C::batch * C::n];
    while (len > 0) {
        if (ctx->encrypt == 0 && used == 0 && s == C::n && len >= C::n) {
            const size_t blocks = take_batch<C>(reg, in, len, c, f, tmp);
            C::encrypt_blocks(key, f, f, blocks);
            xor_bytes(out, c, f, blocks * C::n);
            in += blocks * C::n;
            out += blocks * C::n;
            len -= blocks * C::n;
            continue;
        }
        if (used == 0) {
            C::encrypt_blocks(key, reg.front(tmp, C::n), ctx->y, 1);
        }
        const size_t take = len < s - used ? len : s - used;
        if (ctx->encrypt != 0) {
            xor_bytes(out, in, ctx->y + used, take);
            memcpy(ctx->portion + used, out, take);
        } else {
            memcpy(ctx->portion + used, in, take);
            xor_bytes(out, ctx->portion + used, ctx->y + used, take);
        }
        in += take;
        out += take;
        len -= take;
        used += take;
        if (used == s) {
            reg.push(ctx->portion, s);
            used = 0;
        }
    }
    reg.normalize(ctx->work);
    kvt_wipe(tmp, sizeof tmp);
    kvt_wipe(c, sizeof c);
    kvt_wipe(f, sizeof f);
    ctx->used = static_cast<uint32_t>(used);
    return KVT_OK;
}

/* ---- MAC (5.6) ---- */

/* kvt_shift_left_one: out = in << 1 as a big-endian n-byte string; returns the bit shifted out. */
unsigned shift_left_one(uint8_t *out, const uint8_t *in, size_t n)
{
    const unsigned top = in[0] >> 7;
    for (size_t i = 0; i + 1 < n; ++i) {
        out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
    }
    out[n - 1] = static_cast<uint8_t>(in[n - 1] << 1);
    return top;
}

/* The subkeys (5.4.2): R = E(0^n); K1 = R << 1, ^ B when the top bit of R was 1; K2 likewise
 * from K1. */
template <class C, class Ctx> void mac_subkeys(Ctx *ctx, const typename C::Key &key)
{
    uint8_t mask[C::n];
    C::encrypt_blocks(key, ctx->r, ctx->r, 1);
    const uint8_t *const in[2] = {ctx->r, ctx->k1};
    uint8_t *const out[2] = {ctx->k1, ctx->k2};
    for (int i = 0; i < 2; ++i) {
        const unsigned carry = shift_left_one(out[i], in[i], C::n);
        for (size_t j = 0; j < C::n; ++j) {
            mask[j] = static_cast<uint8_t>(ctx->b[j] & (0u - carry));
        }
        xor_bytes(out[i], out[i], mask, C::n);
    }
}

template <class C, class Ctx> int mac_setup(Ctx *ctx, const uint8_t *key, size_t s)
{
    if (ctx == nullptr || key == nullptr) {
        return KVT_ERR_ARG;
    }
    memset(ctx, 0, sizeof *ctx);
    if (s == 0 || s > C::n) {
        return KVT_R3413_ERR_PARAM;
    }
    begin_setup(ctx, key);
    ctx->s = static_cast<uint32_t>(s);
    ctx->b[C::n - 1] = C::mac_constant;
    ctx->no_full_block = 1;
    C::schedule(ctx->schedule, key, false);
    const typename C::Key k(ctx->schedule);
    mac_subkeys<C>(ctx, k);
    end_setup(ctx);
    return KVT_OK;
}

/*
 * The last block given is always held back as pending: a complete pending block is folded in,
 * C = E(C ^ block), only when more data arrives, so the message may be split anywhere.
 */
template <class C, class Ctx> int mac_update(Ctx *ctx, const uint8_t *data, size_t len)
{
    const int rc = check_ready(ctx);
    if (rc != KVT_OK || len == 0) {
        return rc;
    }
    if (data == nullptr) {
        return KVT_ERR_ARG;
    }
    const typename C::Key key(ctx->schedule);
    ctx->total += static_cast<uint32_t>(len);
    while (len > 0) {
        if (ctx->pending_count == C::n) {
            xor_bytes(ctx->c, ctx->c, ctx->pending, C::n);
            C::encrypt_blocks(key, ctx->c, ctx->c, 1);
            ctx->pending_count = 0;
        }
        if (ctx->pending_count == 0) {
            for (; len > C::n; data += C::n, len -= C::n) {
                xor_bytes(ctx->c, ctx->c, data, C::n);
                C::encrypt_blocks(key, ctx->c, ctx->c, 1);
                ctx->no_full_block = 0;
            }
        }
        const size_t take = len < C::n - ctx->pending_count ? len : C::n - ctx->pending_count;
        memcpy(ctx->pending + ctx->pending_count, data, take);
        ctx->pending_count += static_cast<uint32_t>(take);
        data += take;
        len -= take;
        if (ctx->pending_count == C::n) {
            ctx->no_full_block = 0;
        }
    }
    return KVT_OK;
}

/*
 * The MAC is MSB_s(E(last ^ C ^ K)): K1 with a complete last block, K2 with an incomplete one
 * padded by kvt_mac_pad (procedure 3: 0x80 then zeros), also for an empty message.
 */
template <class C, class Ctx> int mac_final(Ctx *ctx, uint8_t *out)
{
    const int rc = check_ready(ctx);
    if (rc != KVT_OK) {
        return rc;
    }
    if (out == nullptr) {
        return KVT_ERR_ARG;
    }
    const typename C::Key key(ctx->schedule);
    const size_t count = ctx->pending_count;
    const uint8_t *subkey = ctx->k1;
    memcpy(ctx->work, ctx->pending, count);
    if (count < C::n) {
        ctx->work[count] = 0x80;
        memset(ctx->work + count + 1, 0, C::n - count - 1);
        subkey = ctx->k2;
    }
    xor_bytes(ctx->work, ctx->work, ctx->c, C::n);
    xor_bytes(ctx->work, ctx->work, subkey, C::n);
    C::encrypt_blocks(key, ctx->work, ctx->out, 1);
    memcpy(out, ctx->out, ctx->s);
    kvt_wipe(ctx->work, C::n);
    return KVT_OK;
}

} // namespace

/* The elements of a parenthesized list. */
#define KVT_R3413_UNWRAP(...) __VA_ARGS__

/*
 * The setup and init entry points of one mode: name is their stem (kvt_magma_cbc), Ctx the
 * context type, test the mode's known-answer test, setup the template that fills the context,
 * params and args the parenthesized parameters after ctx and the arguments that pass them on.
 */
#define KVT_R3413_SETUP_INIT(name, Ctx, test, setup, params, args)                                           \
    extern "C" int name##_setup(Ctx *ctx, KVT_R3413_UNWRAP params)                                           \
    {                                                                                                        \
        return setup(ctx, KVT_R3413_UNWRAP args);                                                            \
    }                                                                                                        \
    extern "C" int name##_init(Ctx *ctx, KVT_R3413_UNWRAP params)                                            \
    {                                                                                                        \
        return init_with_selftest(ctx, test, [&] { return setup(ctx, KVT_R3413_UNWRAP args); });             \
    }

/* The update entry point of one cipher mode, like KVT_R3413_SETUP_INIT. */
#define KVT_R3413_UPDATE(name, Ctx, update)                                                                  \
    extern "C" int name##_update(Ctx *ctx, const uint8_t *in, uint8_t *out, size_t len)                      \
    {                                                                                                        \
        return update(ctx, in, out, len);                                                                    \
    }

/*
 * The C entry points of one cipher: prefix is kvt_kuznechik or kvt_magma, CTX the context name
 * stem (KVT_KUZNECHIK or KVT_MAGMA), Cipher the traits above, which also name its self-tests.
 */
#define KVT_R3413_ENTRY_POINTS(prefix, CTX, Cipher)                                                          \
    KVT_R3413_SETUP_INIT(prefix##_ecb, CTX##_ECB_CTX, SelfTest::Cipher##Ecb, ecb_setup<Cipher>,              \
                         (int encrypt, const uint8_t *key), (encrypt, key))                                  \
    KVT_R3413_UPDATE(prefix##_ecb, CTX##_ECB_CTX, ecb_update<Cipher>)                                        \
    KVT_R3413_SETUP_INIT(prefix##_cbc, CTX##_CBC_CTX, SelfTest::Cipher##Cbc, cbc_setup<Cipher>,              \
                         (int encrypt, const uint8_t *key, const uint8_t *iv, size_t m),                     \
                         (encrypt, key, iv, m))                                                              \
    KVT_R3413_UPDATE(prefix##_cbc, CTX##_CBC_CTX, cbc_update<Cipher>)                                        \
    KVT_R3413_SETUP_INIT(prefix##_ctr, CTX##_CTR_CTX, SelfTest::Cipher##Ctr, ctr_setup<Cipher>,              \
                         (int encrypt, const uint8_t *key, size_t s, const uint8_t *iv),                     \
                         (encrypt, key, s, iv))                                                              \
    KVT_R3413_UPDATE(prefix##_ctr, CTX##_CTR_CTX, ctr_update<Cipher>)                                        \
    KVT_R3413_SETUP_INIT(prefix##_ofb, CTX##_OFB_CTX, SelfTest::Cipher##Ofb, feedback_setup<Cipher>,         \
                         (int encrypt, const uint8_t *key, size_t s, const uint8_t *iv, size_t m),           \
                         (encrypt, key, s, iv, m))                                                           \
    KVT_R3413_UPDATE(prefix##_ofb, CTX##_OFB_CTX, ofb_update<Cipher>)                                        \
    KVT_R3413_SETUP_INIT(prefix##_cfb, CTX##_CFB_CTX, SelfTest::Cipher##Cfb, feedback_setup<Cipher>,         \
                         (int encrypt, const uint8_t *key, size_t s, const uint8_t *iv, size_t m),           \
                         (encrypt, key, s, iv, m))                                                           \
    KVT_R3413_UPDATE(prefix##_cfb, CTX##_CFB_CTX, cfb_update<Cipher>)                                        \
    KVT_R3413_SETUP_INIT(prefix##_mac, CTX##_MAC_CTX, SelfTest::Cipher##Mac, mac_setup<Cipher>,              \
                         (const uint8_t *key, size_t s), (key, s))                                           \
    extern "C" int prefix##_mac_update(CTX##_MAC_CTX *ctx, const uint8_t *data, size_t len)                  \
    {                                                                                                        \
        return mac_update<Cipher>(ctx, data, len);                                                           \
    }                                                                                                        \
    extern "C" int prefix##_mac_final(CTX##_MAC_CTX *ctx, uint8_t *out)                                      \
    {                                                                                                        \
        return mac_final<Cipher>(ctx, out);                                                                  \
    }

KVT_R3413_ENTRY_POINTS(kvt_kuznechik, KVT_KUZNECHIK, Kuznechik)
KVT_R3413_ENTRY_POINTS(kvt_magma, KVT_MAGMA, Magma)
