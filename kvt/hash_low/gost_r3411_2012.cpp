/*
 * GOST R 34.11-2012 hash function (RFC 6986): compression g_N (section 7), the three stages of
 * the hash (section 8) and the 256-bit output.
 *
 * Each 512-bit value is eight 64-bit words, least significant first. The transformations S (pi),
 * P (tau) and L of the standard are folded into eight tables of 256 words, generated at compile
 * time from pi and the matrix A, so that one LPS step is 64 table lookups.
 */
#include "hash_low/gost_r3411_2012.h"

#include <array>
#include <cstring>

#include "gost_r3412_pi.h"
#include "hash_low/gost_r3411_2012_kernel.h"

namespace
{

using Block = std::array<uint64_t, 8>;

/* Matrix A of the linear transformation l (RFC 6986, section 6): row 0 multiplies the most
 * significant bit of a 64-bit word. */
constexpr uint64_t kA[64] = {
    0x8e20faa72ba0b470, 0x47107ddd9b505a38, 0xad08b0e0c3282d1c, 0xd8045870ef14980e, 0x6c022c38f90a4c07,
    0x3601161cf205268d, 0x1b8e0b0e798c13c8, 0x83478b07b2468764, 0xa011d380818e8f40, 0x5086e740ce47c920,
    0x2843fd2067adea10, 0x14aff010bdd87508, 0x0ad97808d06cb404, 0x05e23c0468365a02, 0x8c711e02341b2d01,
    0x46b60f011a83988e, 0x90dab52a387ae76f, 0x486dd4151c3dfdb9, 0x24b86a840e90f0d2, 0x125c354207487869,
    0x092e94218d243cba, 0x8a174a9ec8121e5d, 0x4585254f64090fa0, 0xaccc9ca9328a8950, 0x9d4df05d5f661451,
    0xc0a878a0a1330aa6, 0x60543c50de970553, 0x302a1e286fc58ca7, 0x18150f14b9ec46dd, 0x0c84890ad27623e0,
    0x0642ca05693b9f70, 0x0321658cba93c138, 0x86275df09ce8aaa8, 0x439da0784e745554, 0xafc0503c273aa42a,
    0xd960281e9d1d5215, 0xe230140fc0802984, 0x71180a8960409a42, 0xb60c05ca30204d21, 0x5b068c651810a89e,
    0x456c34887a3805b9, 0xac361a443d1c8cd2, 0x561b0d22900e4669, 0x2b838811480723ba, 0x9bcf4486248d9f5d,
    0xc3e9224312c8c1a0, 0xeffa11af0964ee50, 0xf97d86d98a327728, 0xe4fa2054a80b329c, 0x727d102a548b194e,
    0x39b008152acb8227, 0x9258048415eb419d, 0x492c024284fbaec0, 0xaa16012142f35760, 0x550b8e9e21f7a530,
    0xa48b474f9ef5dc18, 0x70a6a56e2440598e, 0x3853dc371220a247, 0x1ca76e95091051ad, 0x0edd37c48a08a6d8,
    0x07e095624504536c, 0x8d70c431ac02a736, 0xc83862965601dd1b, 0x641c314b2b8ee083};

/*
 * Iteration constants C1..C12 (RFC 6986, section 6), written as the RFC prints them: 512-bit
 * numbers, most significant digit first.
 */
constexpr const char *kIterationConstantsHex[12] = {
    "b1085bda1ecadae9ebcb2f81c0657c1f2f6a76432e45d016714eb88d7585c4fc"
    "4b7ce09192676901a2422a08a460d31505767436cc744d23dd806559f2a64507",
    "6fa3b58aa99d2f1a4fe39d460f70b5d7f3feea720a232b9861d55e0f16b50131"
    "9ab5176b12d699585cb561c2db0aa7ca55dda21bd7cbcd56e679047021b19bb7",
    "f574dcac2bce2fc70a39fc286a3d843506f15e5f529c1f8bf2ea7514b1297b7b"
    "d3e20fe490359eb1c1c93a376062db09c2b6f443867adb31991e96f50aba0ab2",
    "ef1fdfb3e81566d2f948e1a05d71e4dd488e857e335c3c7d9d721cad685e353f"
    "a9d72c82ed03d675d8b71333935203be3453eaa193e837f1220cbebc84e3d12e",
    "4bea6bacad4747999a3f410c6ca923637f151c1f1686104a359e35d7800fffbd"
    "bfcd1747253af5a3dfff00b723271a167a56a27ea9ea63f5601758fd7c6cfe57",
    "ae4faeae1d3ad3d96fa4c33b7a3039c02d66c4f95142a46c187f9ab49af08ec6"
    "cffaa6b71c9ab7b40af21f66c2bec6b6bf71c57236904f35fa68407a46647d6e",
    "f4c70e16eeaac5ec51ac86febf240954399ec6c7e6bf87c9d3473e33197a93c9"
    "0992abc52d822c3706476983284a05043517454ca23c4af38886564d3a14d493",
    "9b1f5b424d93c9a703e7aa020c6e41414eb7f8719c36de1e89b4443b4ddbc49a"
    "f4892bcb929b069069d18d2bd1a5c42f36acc2355951a8d9a47f0dd4bf02e71e",
    "378f5a541631229b944c9ad8ec165fde3a7d3a1b258942243cd955b7e00d0984"
    "800a440bdbb2ceb17b2b8a9aa6079c540e38dc92cb1f2a607261445183235adb",
    "abbedea680056f52382ae548b2e4f3f38941e71cff8a78db1fffe18a1b336103"
    "9fe76702af69334b7a1e6c303b7652f43698fad1153bb6c374b4c7fb98459ced",
    "7bcd9ed0efc889fb3002c6cd635afe94d8fa6bbbebab07612001802114846679"
    "8a1d71efea48b9caefbacd1d7d476e98dea2594ac06fd85d6bcaa4cd81f32d1b",
    "378ee767f11631bad21380b00449b17acda43c32bcdf1d77f82012d430219f9b"
    "5d80ef9d1891cc86e71da4aa88e12852faf417d5d9b21b9948bc924af11bd720"};

/* Every constant must be exactly 128 lower-case hex digits. */
constexpr bool well_formed(const char *hex)
{
    int n = 0;
    for (; hex[n] != '\0'; ++n) {
        const char c = hex[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return n == 128;
}

constexpr bool all_well_formed()
{
    for (const char *hex : kIterationConstantsHex) {
        if (!well_formed(hex)) {
            return false;
        }
    }
    return true;
}
static_assert(all_well_formed(), "iteration constants must be 512-bit hex numbers");

constexpr uint64_t hex_digit(char c)
{
    return c <= '9' ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>(c - 'a' + 10);
}

/* Word i of a printed 512-bit number: hex digits 112 - 16i to 127 - 16i. */
constexpr Block parse_constant(const char *hex)
{
    Block b{};
    for (int i = 0; i < 8; ++i) {
        uint64_t w = 0;
        for (int d = 0; d < 16; ++d) {
            w = (w << 4) | hex_digit(hex[(7 - i) * 16 + d]);
        }
        b[i] = w;
    }
    return b;
}

constexpr std::array<Block, 12> make_iteration_constants()
{
    std::array<Block, 12> c{};
    for (int i = 0; i < 12; ++i) {
        c[i] = parse_constant(kIterationConstantsHex[i]);
    }
    return c;
}

alignas(64) constexpr std::array<Block, 12> kC = make_iteration_constants();

/*
 * Table j at v is l applied to the word whose byte j (bits 8j..8j+7) is pi(v) and whose other
 * bytes are zero. tau moves byte i of word j to byte j of word i, so word i of LPS(x) is the XOR
 * over j of table j at byte i of word j.
 */
using LpsTables = std::array<std::array<uint64_t, 256>, 8>;

constexpr LpsTables make_lps_tables()
{
    LpsTables t{};
    for (int j = 0; j < 8; ++j) {
        for (int v = 0; v < 256; ++v) {
            const unsigned s = kvt::kGostPi[v];
            uint64_t w = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if ((s >> bit) & 1u) {
                    w ^= kA[63 - (8 * j + bit)];
                }
            }
            t[j][v] = w;
        }
    }
    return t;
}

alignas(64) constexpr LpsTables kLps = make_lps_tables();

/*
 * Table indices are secret-dependent: like every table-driven implementation of this hash, the
 * lookups of LPS are exposed to cache-timing observation by code sharing the processor.
 *
 * lps_asm(a, b, out) and lps_portable(a, b, out) set out = LPS(a ^ b). All of a and b is read
 * before out is written, so out may be a or b.
 */
#if KVT_GOST_R3411_2012_ASM

/*
 * x86-64: the step is issue-bound (64 lookups, each an index extraction and an XOR), so the work
 * is spread over both register files: result words 0-3 accumulate in general registers (XOR
 * with a memory operand), words 4-7 in the low halves of xmm0-xmm3 (a 64-bit load and a PXOR,
 * SSE2, which every x86-64 processor has). A source word is consumed from the bottom, two bytes
 * per 16-bit shift (AL and AH give the indices without masking). Written out in assembly
 * because compilers turn the byte extraction into one shift and mask per byte and spill the
 * accumulators.
 */
// clang-format off
#define KVT_SB_X(j) "movq " #j "*8(%[a]), %%rax\n\t" "xorq " #j "*8(%[b]), %%rax\n\t"
#define KVT_SB_NEXT "shrq $16, %%rax\n\t"
#define KVT_SB_LO "movzbl %%al, %%ecx\n\t"
#define KVT_SB_HI "movzbl %%ah, %%ecx\n\t"
#define KVT_SB_ENTRY(j) #j "*2048(%[t],%%rcx,8)"
/* Bytes 0 and 1 of RAX into result words 0-3: the first source word loads them, the others XOR. */
#define KVT_SB_GPR(op, j, ra, rb)                                                                            \
    KVT_SB_LO op " " KVT_SB_ENTRY(j) ", %[" #ra "]\n\t"                                                      \
    KVT_SB_HI op " " KVT_SB_ENTRY(j) ", %[" #rb "]\n\t"
/* Bytes 0 and 1 of RAX into result words 4-7 (xmm0-xmm3): the first source word loads them... */
#define KVT_SB_XMM_FIRST(j, xa, xb)                                                                          \
    KVT_SB_LO "movq " KVT_SB_ENTRY(j) ", %%xmm" #xa "\n\t"                                                   \
    KVT_SB_HI "movq " KVT_SB_ENTRY(j) ", %%xmm" #xb "\n\t"
/* ...the others XOR into them through xmm4 and xmm5. */
#define KVT_SB_XMM(j, xa, xb)                                                                                \
    KVT_SB_LO "movq " KVT_SB_ENTRY(j) ", %%xmm4\n\t" "pxor %%xmm4, %%xmm" #xa "\n\t"                        \
    KVT_SB_HI "movq " KVT_SB_ENTRY(j) ", %%xmm5\n\t" "pxor %%xmm5, %%xmm" #xb "\n\t"
#define KVT_SB_WORD_FIRST(j)                                                                                 \
    KVT_SB_X(j) KVT_SB_GPR("movq", j, r0, r1) KVT_SB_NEXT KVT_SB_GPR("movq", j, r2, r3)                      \
    KVT_SB_NEXT KVT_SB_XMM_FIRST(j, 0, 1) KVT_SB_NEXT KVT_SB_XMM_FIRST(j, 2, 3)
#define KVT_SB_WORD(j)                                                                                       \
    KVT_SB_X(j) KVT_SB_GPR("xorq", j, r0, r1) KVT_SB_NEXT KVT_SB_GPR("xorq", j, r2, r3)                      \
    KVT_SB_NEXT KVT_SB_XMM(j, 0, 1) KVT_SB_NEXT KVT_SB_XMM(j, 2, 3)
#define KVT_SB_STORE                                                                                         \
    "movq %[r0], 0(%[o])\n\t" "movq %[r1], 8(%[o])\n\t" "movq %[r2], 16(%[o])\n\t" "movq %[r3], 24(%[o])\n\t" \
    "movq %%xmm0, 32(%[o])\n\t" "movq %%xmm1, 40(%[o])\n\t" "movq %%xmm2, 48(%[o])\n\t" "movq %%xmm3, 56(%[o])"
// clang-format on

/* Always inlined: the size estimate of the assembly would keep it out of line, measurably slower. */
__attribute__((always_inline)) inline void lps_asm(const uint64_t *a, const uint64_t *b, uint64_t *out)
{
    uint64_t r0;
    uint64_t r1;
    uint64_t r2;
    uint64_t r3;
    __asm__ volatile(KVT_SB_WORD_FIRST(0) KVT_SB_WORD(1) KVT_SB_WORD(2) KVT_SB_WORD(3) KVT_SB_WORD(4)
                         KVT_SB_WORD(5) KVT_SB_WORD(6) KVT_SB_WORD(7) KVT_SB_STORE
                     : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3)
                     : [a] "r"(a), [b] "r"(b), [o] "r"(out), [t] "r"(kLps.data())
                     : "rax", "rcx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory");
}

#undef KVT_SB_X
#undef KVT_SB_NEXT
#undef KVT_SB_LO
#undef KVT_SB_HI
#undef KVT_SB_ENTRY
#undef KVT_SB_GPR
#undef KVT_SB_XMM_FIRST
#undef KVT_SB_XMM
#undef KVT_SB_STORE
#undef KVT_SB_WORD_FIRST
#undef KVT_SB_WORD

#endif

/*
 * Portable form: each source word is consumed from the bottom, two bytes per 16-bit shift, and
 * the eight result words accumulate in registers. The empty asm statements pin that order
 * (without them the compiler extracts every byte with its own shift and mask, measurably slower).
 */
inline void lps_portable(const uint64_t *a, const uint64_t *b, uint64_t *out)
{
    uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        uint64_t x = a[j] ^ b[j];
        const uint64_t *t = kLps[j].data();
        r0 ^= t[x & 0xFF];
        r1 ^= t[(x >> 8) & 0xFF];
        x >>= 16;
        __asm__("" : "+r"(x));
        r2 ^= t[x & 0xFF];
        r3 ^= t[(x >> 8) & 0xFF];
        x >>= 16;
        __asm__("" : "+r"(x));
        r4 ^= t[x & 0xFF];
        r5 ^= t[(x >> 8) & 0xFF];
        x >>= 16;
        __asm__("" : "+r"(x));
        r6 ^= t[x & 0xFF];
        r7 ^= t[x >> 8];
    }
    out[0] = r0;
    out[1] = r1;
    out[2] = r2;
    out[3] = r3;
    out[4] = r4;
    out[5] = r5;
    out[6] = r6;
    out[7] = r7;
}

inline Block load_block(const uint8_t *p)
{
    Block b;
    for (int i = 0; i < 8; ++i) {
        b[i] = kvt_load_le64(p + 8 * i);
    }
    return b;
}

/*
 * Compression g_N(h, m) = E(LPS(h ^ N), m) ^ h ^ m (RFC 6986, section 7). Each step advances the
 * cipher state with the round key K(i) and the key schedule from K(i) to K(i+1): the two depend
 * only on K(i), so their lookups overlap.
 */
template <void (*lps)(const uint64_t *, const uint64_t *, uint64_t *)>
void compress_with(uint64_t h[8], const uint64_t n[8], const uint64_t m[8])
{
    alignas(16) uint64_t k[8];
    alignas(16) uint64_t s[8];
    lps(h, n, k);
    lps(m, k, s);
    lps(k, kC[0].data(), k);
    for (int i = 1; i < 12; ++i) {
        lps(s, k, s);
        lps(k, kC[i].data(), k);
    }
    for (int i = 0; i < 8; ++i) {
        h[i] ^= s[i] ^ k[i] ^ m[i];
    }
}

void compress(uint64_t h[8], const uint64_t n[8], const Block &m)
{
#if KVT_GOST_R3411_2012_ASM
    if (kvt::gost_r3411_2012_use_asm) {
        compress_with<lps_asm>(h, n, m.data());
        return;
    }
#endif
    compress_with<lps_portable>(h, n, m.data());
}

/* a = a + b mod 2^512; the carry also survives the case of two all-ones words and a carry in. */
inline void add512(uint64_t a[8], const Block &b)
{
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t s = a[i] + b[i];
        const uint64_t c1 = s < a[i] ? 1 : 0;
        const uint64_t s2 = s + carry;
        const uint64_t c2 = s2 < s ? 1 : 0;
        a[i] = s2;
        carry = c1 | c2;
    }
}

/* N = N + bits mod 2^512. */
inline void add_bits(uint64_t n[8], uint64_t bits)
{
    Block b{};
    b[0] = bits;
    add512(n, b);
}

/* Stage 2 for one full block m (RFC 6986, section 8.2). */
inline void process_block(GOSTR3411_2012_CTX *ctx, const Block &m)
{
    compress(ctx->h, ctx->N, m);
    add_bits(ctx->N, 512);
    add512(ctx->sigma, m);
}

} // namespace

extern "C" int GOSTR3411_2012_Init(GOSTR3411_2012_CTX *ctx, unsigned int digest_size)
{
    if (ctx == nullptr || (digest_size != 32 && digest_size != 64)) {
        return KVT_ERR_ARG;
    }
    memset(ctx, 0, sizeof *ctx);
    ctx->digest_size = digest_size;
    /* IV: 64 bytes of 0x01 for the 256-bit hash, zero for the 512-bit one (section 8.1). */
    const uint64_t iv = digest_size == 32 ? 0x0101010101010101ull : 0;
    for (uint64_t &w : ctx->h) {
        w = iv;
    }
    return KVT_OK;
}

extern "C" int GOSTR3411_2012_256_Init(GOSTR3411_2012_CTX *ctx)
{
    return GOSTR3411_2012_Init(ctx, 32);
}

extern "C" int GOSTR3411_2012_512_Init(GOSTR3411_2012_CTX *ctx)
{
    return GOSTR3411_2012_Init(ctx, 64);
}

extern "C" int GOSTR3411_2012_Update(GOSTR3411_2012_CTX *ctx, const uint8_t *data, size_t len)
{
    if (ctx == nullptr || (data == nullptr && len != 0)) {
        return KVT_ERR_ARG;
    }
    if (len == 0) {
        return KVT_OK;
    }
    if (ctx->count != 0) {
        const size_t take = len < 64 - ctx->count ? len : 64 - ctx->count;
        memcpy(ctx->buffer + ctx->count, data, take);
        ctx->count += static_cast<uint32_t>(take);
        data += take;
        len -= take;
        if (ctx->count < 64) {
            return KVT_OK;
        }
        process_block(ctx, load_block(ctx->buffer));
        ctx->count = 0;
    }
    /* Whole blocks straight from the input, also the one that ends the data. */
    for (; len >= 64; data += 64, len -= 64) {
        process_block(ctx, load_block(data));
    }
    memcpy(ctx->buffer, data, len);
    ctx->count = static_cast<uint32_t>(len);
    return KVT_OK;
}

extern "C" int GOSTR3411_2012_256_Update(GOSTR3411_2012_CTX *ctx, const uint8_t *data, size_t len)
{
    if (ctx == nullptr) {
        return KVT_ERR_ARG;
    }
    return ctx->digest_size == 32 ? GOSTR3411_2012_Update(ctx, data, len) : GOSTR3411_2012_ERR_SIZE;
}

extern "C" int GOSTR3411_2012_512_Update(GOSTR3411_2012_CTX *ctx, const uint8_t *data, size_t len)
{
    if (ctx == nullptr) {
        return KVT_ERR_ARG;
    }
    return ctx->digest_size == 64 ? GOSTR3411_2012_Update(ctx, data, len) : GOSTR3411_2012_ERR_SIZE;
}

extern "C" int GOSTR3411_2012_Final(GOSTR3411_2012_CTX *ctx, uint8_t *out)
{
    if (ctx == nullptr || out == nullptr) {
        return KVT_ERR_ARG;
    }
    /* Stage 3 (section 8.3): pad with 01 00 .. 00, one last block of 8 * count bits. */
    const uint32_t count = ctx->count;
    ctx->buffer[count] = 0x01;
    memset(ctx->buffer + count + 1, 0, 63 - count);
    const Block m = load_block(ctx->buffer);
    compress(ctx->h, ctx->N, m);
    add_bits(ctx->N, 8ull * count);
    add512(ctx->sigma, m);

    const uint64_t zero[8] = {};
    Block n;
    Block sigma;
    for (int i = 0; i < 8; ++i) {
        n[i] = ctx->N[i];
        sigma[i] = ctx->sigma[i];
    }
    compress(ctx->h, zero, n);
    compress(ctx->h, zero, sigma);

    /* The 256-bit digest is the most significant half of h: its last 32 bytes. */
    const int first_word = ctx->digest_size == 32 ? 4 : 0;
    for (int i = first_word; i < 8; ++i) {
        kvt_store_le64(out + 8 * (i - first_word), ctx->h[i]);
    }
    return KVT_OK;
}

extern "C" int GOSTR3411_2012_256_Final(GOSTR3411_2012_CTX *ctx, uint8_t *out)
{
    if (ctx == nullptr) {
        return KVT_ERR_ARG;
    }
    return ctx->digest_size == 32 ? GOSTR3411_2012_Final(ctx, out) : GOSTR3411_2012_ERR_SIZE;
}

extern "C" int GOSTR3411_2012_512_Final(GOSTR3411_2012_CTX *ctx, uint8_t *out)
{
    if (ctx == nullptr) {
        return KVT_ERR_ARG;
    }
    return ctx->digest_size == 64 ? GOSTR3411_2012_Final(ctx, out) : GOSTR3411_2012_ERR_SIZE;
}

extern "C" int GOSTR3411_2012_Transform(unsigned int digest_size, const uint8_t *data, size_t len,
                                        uint8_t *out)
{
    if ((digest_size != 32 && digest_size != 64) || (data == nullptr && len != 0) || out == nullptr) {
        return KVT_ERR_ARG;
    }
    GOSTR3411_2012_CTX ctx;
    int rc = GOSTR3411_2012_Init(&ctx, digest_size);
    if (rc == KVT_OK) {
        rc = GOSTR3411_2012_Update(&ctx, data, len);
    }
    if (rc == KVT_OK) {
        rc = GOSTR3411_2012_Final(&ctx, out);
    }
    kvt_wipe(&ctx, sizeof ctx);
    return rc;
}

extern "C" int GOSTR3411_2012_256_Transform(const uint8_t *data, size_t len, uint8_t *out)
{
    return GOSTR3411_2012_Transform(32, data, len, out);
}
