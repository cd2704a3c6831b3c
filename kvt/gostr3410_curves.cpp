/*
 * GOST R 34.10 curve parameter sets and their lookup by DER-encoded object identifier.
 *
 * Values (big-endian hex as the documents print them):
 * - id-GostR3410-2001-TestParamSet: GOST R 34.10-2001 example (RFC 5832 section 7);
 * - CryptoPro A, B, C (and XchA = A, XchB = C): RFC 4357 section 11.4; the same curves are
 *   id-tc26-gost-3410-2012-256-paramSetB, C, D (RFC 7836 appendix A);
 * - id-tc26-gost-3410-2012-256-paramSetA, id-tc26-gost-3410-2012-512-paramSetA, B, C: RFC 7836
 *   appendix A and the TC 26 recommendations (paramSetA-256 and 512-C are twisted Edwards curves
 *   given here in their Weierstrass form, cofactor 4);
 * - id-tc26-gost-3410-2012-512-paramSetTest: GOST R 34.10-2012 appendix A, example 2.
 *
 * The tables of multiples of the base point are not data: they are computed on first use.
 */
#include "ec_edwards.h"

#include <cstring>
#include <mutex>

namespace
{

// Maps one lower-case hex digit to its value, so 'c' gives 12; any other character, including an
// upper-case digit, gives 0 without an error.
constexpr uint32_t hex_digit(char c)
{
    return c >= '0' && c <= '9' ? (uint32_t)(c - '0') : c >= 'a' && c <= 'f' ? (uint32_t)(c - 'a' + 10) : 0;
}

/* Fills nwords words from big-endian hex text (lower case). */
constexpr void words_from_hex(DIGIT_T *w, size_t nwords, const char *hex)
{
    // The digits are counted first because a digit's weight depends on how far it sits from the
    // end of the text.
    size_t len = 0;
    while (hex[len] != '\0') {
        len++;
    }
    // The words are cleared first because each digit is ORed into its word, so any earlier content
    // would mix with the new value.
    for (size_t i = 0; i < nwords; i++) {
        w[i] = 0;
    }
    for (size_t i = 0; i < len; i++) {
        // Each word takes eight digits, least significant first. For "805a" (len 4), '8' has
        // nibble 3 and goes to w[0] shifted left by 12, and 'a' has nibble 0 and adds 10, so w[0]
        // = 0x805a.
        const size_t nibble = len - 1 - i; /* significance of this digit */
        // Digits beyond nwords * 8 are dropped silently, so the text of a value must fit in the
        // word count the caller passes.
        if (nibble / 8 < nwords) {
            w[nibble / 8] |= hex_digit(hex[i]) << (4 * (nibble % 8));
        }
    }
}

// Holds one curve as big-endian lower-case hex text: the coefficients a and b, the prime p, the
// group order m, the subgroup order q and the base point x and y. A number may be shorter than
// full width; the missing top digits read as zero.
struct CurveText {
    const char *a, *b, *p, *m, *q, *x, *y;
};

// Builds a 256-bit record at compile time. The r{} start zeroes every field not set here,
// including the record's base-point table. id1 and id2 are the two identifiers that lookup accepts
// for this record, and flag decides whether that table gets filled on first use.
constexpr GOSTR3410_2012_256_PAR make256(const CurveText &t, GOSTR3410_OID id1, GOSTR3410_OID id2,
                                         uint32_t flag)
{
    GOSTR3410_2012_256_PAR r{};
    words_from_hex(r.a, KVT_MPNUM_WORDS, t.a);
    words_from_hex(r.b, KVT_MPNUM_WORDS, t.b);
    words_from_hex(r.p, KVT_MPNUM_WORDS, t.p);
    words_from_hex(r.m, KVT_MPNUM_WORDS, t.m);
    words_from_hex(r.q, KVT_MPNUM_WORDS, t.q);
    words_from_hex(r.Gx, KVT_MPNUM_WORDS, t.x);
    words_from_hex(r.Gy, KVT_MPNUM_WORDS, t.y);
    r.id1 = id1;
    r.id2 = id2;
    r.table_flag = flag;
    return r;
}

// Same as make256 for 512-bit records, which carry a single identifier.
constexpr GOSTR3410_2012_512_PAR make512(const CurveText &t, GOSTR3410_OID id, uint32_t flag)
{
    GOSTR3410_2012_512_PAR r{};
    words_from_hex(r.a, KVT_DMPNUM_WORDS, t.a);
    words_from_hex(r.b, KVT_DMPNUM_WORDS, t.b);
    words_from_hex(r.p, KVT_DMPNUM_WORDS, t.p);
    words_from_hex(r.m, KVT_DMPNUM_WORDS, t.m);
    words_from_hex(r.q, KVT_DMPNUM_WORDS, t.q);
    words_from_hex(r.Gx, KVT_DMPNUM_WORDS, t.x);
    words_from_hex(r.Gy, KVT_DMPNUM_WORDS, t.y);
    r.id = id;
    r.table_flag = flag;
    return r;
}

/* ---- object identifiers ---- */

constexpr uint8_t kDer2001Test[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00};
// Each array holds the full DER encoding, tag and length bytes included. Lookup compares whole
// arrays, so a caller must pass the complete encoding and not just its content octets.
constexpr uint8_t kDer2001A[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
constexpr uint8_t kDer2001B[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02};
constexpr uint8_t kDer2001C[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03};
constexpr uint8_t kDer2001XchA[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};
constexpr uint8_t kDer2001XchB[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01};
constexpr uint8_t kDer256Test[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x00};
constexpr uint8_t kDer256A[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
constexpr uint8_t kDer256B[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02};
constexpr uint8_t kDer256C[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x03};
constexpr uint8_t kDer256D[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x04};
constexpr uint8_t kDer512Test[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x00};
constexpr uint8_t kDer512A[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
constexpr uint8_t kDer512B[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02};
constexpr uint8_t kDer512C[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03};

// sizeof(der) gives the encoding length only because der names an array here; a pointer argument
// would give the pointer size. The dotted form and the name are kept as text next to the encoding.
#define KVT_OID(der, dotted, name)                                                                           \
    GOSTR3410_OID                                                                                            \
    {                                                                                                        \
        (uint32_t)sizeof(der), der, dotted, name                                                             \
    }

constexpr GOSTR3410_OID kId2001Test =
    KVT_OID(kDer2001Test, "1.2.643.2.2.35.0", "id-GostR3410-2001-TestParamSet");
constexpr GOSTR3410_OID kId2001A =
    KVT_OID(kDer2001A, "1.2.643.2.2.35.1", "id-GostR3410-2001-CryptoPro-A-ParamSet");
constexpr GOSTR3410_OID kId2001B =
    KVT_OID(kDer2001B, "1.2.643.2.2.35.2", "id-GostR3410-2001-CryptoPro-B-ParamSet");
constexpr GOSTR3410_OID kId2001C =
    KVT_OID(kDer2001C, "1.2.643.2.2.35.3", "id-GostR3410-2001-CryptoPro-C-ParamSet");
constexpr GOSTR3410_OID kId2001XchA =
    KVT_OID(kDer2001XchA, "1.2.643.2.2.36.0", "id-GostR3410-2001-CryptoPro-XchA-ParamSet");
constexpr GOSTR3410_OID kId2001XchB =
    KVT_OID(kDer2001XchB, "1.2.643.2.2.36.1", "id-GostR3410-2001-CryptoPro-XchB-ParamSet");
constexpr GOSTR3410_OID kId256Test =
    KVT_OID(kDer256Test, "1.2.643.7.1.2.1.1.0", "id-tc26-gost-3410-2012-256-paramSetTest");
constexpr GOSTR3410_OID kId256A =
    KVT_OID(kDer256A, "1.2.643.7.1.2.1.1.1", "id-tc26-gost-3410-2012-256-paramSetA");
constexpr GOSTR3410_OID kId256B =
    KVT_OID(kDer256B, "1.2.643.7.1.2.1.1.2", "id-tc26-gost-3410-2012-256-paramSetB");
constexpr GOSTR3410_OID kId256C =
    KVT_OID(kDer256C, "1.2.643.7.1.2.1.1.3", "id-tc26-gost-3410-2012-256-paramSetC");
constexpr GOSTR3410_OID kId256D =
    KVT_OID(kDer256D, "1.2.643.7.1.2.1.1.4", "id-tc26-gost-3410-2012-256-paramSetD");
constexpr GOSTR3410_OID kId512Test =
    KVT_OID(kDer512Test, "1.2.643.7.1.2.1.2.0", "id-tc26-gost-3410-2012-512-paramSetTest");
constexpr GOSTR3410_OID kId512A =
    KVT_OID(kDer512A, "1.2.643.7.1.2.1.2.1", "id-tc26-gost-3410-2012-512-paramSetA");
constexpr GOSTR3410_OID kId512B =
    KVT_OID(kDer512B, "1.2.643.7.1.2.1.2.2", "id-tc26-gost-3410-2012-512-paramSetB");
constexpr GOSTR3410_OID kId512C =
    KVT_OID(kDer512C, "1.2.643.7.1.2.1.2.3", "id-tc26-gost-3410-2012-512-paramSetC");

#undef KVT_OID

/* ---- curves ---- */

constexpr CurveText kCurve256Test = {
    "7",
    "5fbff498aa938ce739b8e022fbafef40563f6e6a3472fc2a514c0ce9dae23b7e",
    "8000000000000000000000000000000000000000000000000000000000000431",
    "8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3",
    "8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3",
    "2",
    "8e2a8a0e65147d4bd6316030e16d19c85c97f0a9ca267122b96abbcea7e8fc8",
};

// Here m equals q, so this curve has cofactor 1. a is p - 3 (p ends in fd97, a in fd94), which is
// why describe sets a_minus3 for it.
constexpr CurveText kCurveCryptoProA = {
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd94",
    "a6",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd97",
    "ffffffffffffffffffffffffffffffff6c611070995ad10045841b09b761b893",
    "ffffffffffffffffffffffffffffffff6c611070995ad10045841b09b761b893",
    "1",
    "8d91e471e0989cda27df505a453f2b7635294f2ddf23e3b122acc99c9e9f1e14",
};

// a is again p - 3 (c99 against c96), and m equals q.
constexpr CurveText kCurveCryptoProB = {
    "8000000000000000000000000000000000000000000000000000000000000c96",
    "3e1af419a269a5f866a7d3c25c3df80ae979259373ff2b182f49d4ce7e1bbc8b",
    "8000000000000000000000000000000000000000000000000000000000000c99",
    "800000000000000000000000000000015f700cfff1a624e5e497161bcc8a198f",
    "800000000000000000000000000000015f700cfff1a624e5e497161bcc8a198f",
    "1",
    "3fa8124359f96680b83d1c3eb2c070e5c545c9858d03ecfb744bf8d717717efc",
};

// The base point x is "0", which words_from_hex turns into all-zero words. a is p - 3.
constexpr CurveText kCurveCryptoProC = {
    "9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d7598",
    "805a",
    "9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d759b",
    "9b9f605f5a858107ab1ec85e6b41c8aa582ca3511eddfb74f02f3a6598980bb9",
    "9b9f605f5a858107ab1ec85e6b41c8aa582ca3511eddfb74f02f3a6598980bb9",
    "0",
    "41ece55743711a8c3cbf3783cd08c0ee4d4dc440d4641a8f366e550dfdb3bb67",
};

// m has 65 hex digits: it equals 4q (q ends in c67, and 4 * 0xc67 = 0x319c), so it needs a ninth
// word. make256 fills every word of the record, so that top word is kept.
constexpr CurveText kCurve256A = {
    "c2173f1513981673af4892c23035a27ce25e2013bf95aa33b22c656f277e7335",
    "295f9bae7428ed9ccc20e7c359a9d41a22fccd9108e17bf7ba9337a6f8ae9513",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd97",
    "1000000000000000000000000000000003f63377f21ed98d70456bd55b0d8319c",
    "400000000000000000000000000000000fd8cddfc87b6635c115af556c360c67",
    "91e38443a5e82c0d880923425712b2bb658b9196932e02c78b2582fe742daa28",
    "32879423ab1a0375895786c4bb46e9565fde0b5344766740af268adb32322e5c",
};

// Here m equals q, and a = 7 is not p - 3.
constexpr CurveText kCurve512Test = {
    "7",
    "1cff0806a31116da29d8cfa54e57eb748bc5f377e49400fdd788b649eca1ac4361834013b2ad7322480a89ca58e0cf74bc9e54"
    "0c2add6897fad0a3084f302adc",
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15df1d852741af4704a0458047e80e4546d35b833"
    "6fac224dd81664bbf528be6373",
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15da82f2d7ecb1dbac719905c5eecc423f1d86e25"
    "edbe23c595d644aaf187e6e6df",
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15da82f2d7ecb1dbac719905c5eecc423f1d86e25"
    "edbe23c595d644aaf187e6e6df",
    "24d19cc64572ee30f396bf6ebbfd7a6c5213b3b3d7057cc825f91093a68cd762fd60611262cd838dc6b60aa7eee804e28bc849"
    "977fac33b4b530f1b120248a9a",
    "2bb312a43bd2ce6e0d020613c857acddcfbf061e91e5f2c3f32447c259f39b2c83ab156d77f1496bf7eb3351e1ee4e43dc1a18"
    "b91b24640b6dbb92cb1add371e",
};

// a is p - 3 (dc7 against dc4), and m equals q.
constexpr CurveText kCurve512A = {
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffffffffffffdc4",
    "e8c2505dedfc86ddc1bd0b2b6667f1da34b82574761cb0e879bd081cfd0b6265ee3cb090f30d27614cb4574010da90dd862ef9d4"
    "ebee4761503190785a71c760",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffffffffffffdc7",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff27e69532f48d89116ff22b8d4e0560609b4b38ab"
    "fad2b85dcacdb1411f10b275",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff27e69532f48d89116ff22b8d4e0560609b4b38ab"
    "fad2b85dcacdb1411f10b275",
    "3",
    "7503cfe87a836ae3a61b8816e25450e6ce5e1c93acf1abc1778064fdcbefa921df1626be4fd036e93d75e6a50e3a41e98028fe5f"
    "c235f5b889a589cb5215f2a4",
};

// a is p - 3 (6f against 6c), and m equals q.
constexpr CurveText kCurve512B = {
    "80000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000006c",
    "687d1b459dc841457e3e06cf6f5e2517b97c7d614af138bcbf85dc806c4b289f3e965d2db1416d217f8b276fad1ab69c50f78bee"
    "1fa3106efb8ccbc7c5140116",
    "80000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000006f",
    "800000000000000000000000000000000000000000000000000000000000000149a1ec142565a545acfdb77bd9d40cfa8b996712"
    "101bea0ec6346c54374f25bd",
    "800000000000000000000000000000000000000000000000000000000000000149a1ec142565a545acfdb77bd9d40cfa8b996712"
    "101bea0ec6346c54374f25bd",
    "2",
    "1a8f7eda389b094c2c071e3647a8940f3c123b697578c213be6dd9e6c8ec7335dcb228fd1edf4a39152cbcaaf8c0398828041055"
    "f94ceeec7e21340780fe41bd",
};

// m = 4q, since q ends in 47f023ed and 4 times that ends in 1fc08fb4 like m. This record is the
// one with an Edwards coefficient in kEdwardsD512.
constexpr CurveText kCurve512C = {
    "dc9203e514a721875485a529d2c722fb187bc8980eb866644de41c68e143064546e861c0e2c9edd92ade71f46fcf50ff2ad97f95"
    "1fda9f2a2eb6546f39689bd3",
    "b4c4ee28cebc6c2c8ac12952cf37f16ac7efb6a9f69f4b57ffda2e4f0de5ade038cbc2fff719d2c18de0284b8bfef3b52b8cc7a5"
    "f5bf0a3c8d2319a5312557e1",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffffffffffffdc7",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff26336e91941aac0130cea7fd451d40b323b6a79e"
    "9da6849a5188f3bd1fc08fb4",
    "3fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc98cdba46506ab004c33a9ff5147502cc8eda9e7"
    "a769a12694623cef47f023ed",
    "e2e31edfc23de7bdebe241ce593ef5de2295b7a9cbaef021d385f7074cea043aa27272a7ae602bf2a7b9033db9ed3610c6fb8548"
    "7eae97aac5bc7928c1950148",
    "f5ce40d95b5eb899abbccff5911cb8577939804d6527378b8c108c3d2090ff9be18e2d33e3021ed2ef32d85822423b6304f726aa"
    "854bae07d0396e9a9addc40f",
};

/* The lists, in lookup order. Not const: the base-point tables are filled on first use. */
GOSTR3410_2012_256_PAR curves256[GOSTR3410_2012_256_CURVE_COUNT] = {
    make256(kCurve256Test, kId256Test, kId2001Test, 0), make256(kCurveCryptoProA, kId256B, kId2001A, 1),
    make256(kCurveCryptoProB, kId256C, kId2001B, 1),    make256(kCurveCryptoProC, kId256D, kId2001C, 1),
    make256(kCurveCryptoProA, kId256B, kId2001XchA, 1), make256(kCurveCryptoProC, kId256D, kId2001XchB, 1),
    make256(kCurve256A, kId256A, kId256A, 0),
};

// Index 1 is the 512-bit default. Records with flag 1 get their own base-point table filled by
// prepare; those with flag 0 keep the zeroed table from make512.
GOSTR3410_2012_512_PAR curves512[GOSTR3410_2012_512_CURVE_COUNT] = {
    make512(kCurve512Test, kId512Test, 0),
    make512(kCurve512A, kId512A, 1),
    make512(kCurve512B, kId512B, 1),
    make512(kCurve512C, kId512C, 0),
};

/* Records 5 and 6 (XchA, XchB) are the curves of records 2 and 4: they share the arithmetic. */
constexpr size_t kDistinct256 = 5;
// Maps a record to its slot in prepared256 and kEdwardsD256. Slot 4 is paramSetA, the only 256-bit
// slot with an Edwards coefficient.
constexpr size_t kArith256[GOSTR3410_2012_256_CURVE_COUNT] = {0, 1, 2, 3, 1, 3, 4};

/*
 * The Edwards coefficient d (with e = 1) of the curves that are twisted Edwards curves, per
 * distinct curve (TC 26 recommendations for id-tc26-gost-3410-2012-256-paramSetA and
 * id-tc26-gost-3410-2012-512-paramSetC); null for the others.
 */
constexpr const char *kEdwardsD256[kDistinct256] = {
    nullptr, nullptr, nullptr, nullptr, "605f6b7c183fa81578bc39cfad518132b9df62897009af7e522c32d6dc7bffb",
};
// Indexed by record, since every 512-bit record is a distinct curve. The coefficient text is split
// across adjacent literals, which the compiler joins into one string.
constexpr const char *kEdwardsD512[GOSTR3410_2012_512_CURVE_COUNT] = {
    nullptr,
    nullptr,
    nullptr,
    "9e4f5d8c017d8d9f13a5cf3cdf5bfe4dab402d54198e31ebde28a0621050439ca6b39e0a515c06b304e2ce43e79e369e91a0cfc2"
    "bc2a2"
    "2b4ca302dbb33ee7550",
};

// Holds the shared arithmetic of one distinct curve: its field contexts, its fixed-base window
// table and, when set up, its Edwards form. once guards all three. curve.fixed and curve.ed point
// back into this struct, so instances live as globals at fixed addresses.
template <size_t N> struct Prepared {
    std::once_flag once;
    kvt_ec::Curve<N> curve;
    kvt_ec::Aff<N> fixed[kvt_ec::fixed_windows<N>() * kvt_ec::kFixedPerWindow];
    kvt_ec::Edwards<N> ed;
};

// One per distinct 256-bit curve, so records 1 and 4, and records 3 and 5, build their arithmetic
// only once.
Prepared<4> prepared256[kDistinct256];
Prepared<8> prepared512[GOSTR3410_2012_512_CURVE_COUNT];
// These flags are kept apart from Prepared::once because records that share arithmetic each still
// have their own table array to fill.
std::once_flag tables256[GOSTR3410_2012_256_CURVE_COUNT];
std::once_flag tables512[GOSTR3410_2012_512_CURVE_COUNT];

// Fills a Curve from a record with no tables attached. It sets the Montgomery contexts of p and q,
// picks the reduction kind for p, converts a, b, one and G into field form, and records whether a
// is p - 3.
template <size_t N, typename Par> void describe(kvt_ec::Curve<N> &c, const Par &par)
{
    using mpfixed::limb;
    limb p[N], q[N], t[N];
    mpfixed::load_words<N>(p, par.p);
    mpfixed::load_words<N>(q, par.q);
    mpfixed::mont_init<N>(c.fp, p);
    mpfixed::mont_init<N>(c.fq, q);
    // The first of minus_form and plus_form that returns a nonzero constant picks the reduction;
    // if both return 0, general Montgomery reduction over p is used.
    if ((c.c = mpfixed::minus_form<N>(p)) != 0) {
        c.kind = kvt_ec::FieldKind::minus;
    } else if ((c.c = mpfixed::plus_form<N>(p)) != 0) {
        c.kind = kvt_ec::FieldKind::plus;
    } else {
        c.kind = kvt_ec::FieldKind::mont;
    }
    const limb one[N] = {1};
    kvt_ec::to_field<N>(c.one, one, c);
    kvt_ec::load_fe<N>(c.a, par.a, c);
    kvt_ec::load_fe<N>(c.b, par.b, c);
    limb three[N] = {3};
    limb minus3[N];
    mpfixed::sub<N>(minus3, p, three);
    mpfixed::load_words<N>(t, par.a);
    // load_words<N> reads only the low 2N words, so the ninth (or seventeenth) word of a is
    // checked apart. Without that check, a value above the limb width could match p - 3 on its low
    // words alone.
    c.a_minus3 = mpfixed::equal<N>(t, minus3) && par.a[2 * N] == 0;
    kvt_ec::load_fe<N>(c.G.x, par.Gx, c);
    kvt_ec::load_fe<N>(c.G.y, par.Gy, c);
    // Both pointers start null, so a curve built on scratch by curve_of runs without a fixed table
    // or Edwards form. Only prepare attaches them.
    c.fixed = nullptr;
    c.ed = nullptr;
}

/* table[k] = [16^k] G in plain coordinates, for the records that carry one. */
template <size_t N, typename Point>
void fill_record_table(Point *table, size_t count, const kvt_ec::Curve<N> &c)
{
    // The work arrays are sized for the 512-bit table, so count must not exceed that size for
    // either width.
    constexpr size_t kMax = GOSTR3410_2012_512_TABLE_SIZE;
    kvt_ec::Jac<N> jac[kMax];
    kvt_ec::Aff<N> aff[kMax];
    kvt_ec::from_affine(jac[0], c.G, c);
    for (size_t k = 1; k < count; k++) {
        // One doubling followed by three more multiplies by 16 at each step, so table[2] holds 256
        // G.
        kvt_ec::dbl(jac[k], jac[k - 1], c);
        for (int i = 0; i < 3; i++) {
            kvt_ec::dbl(jac[k], jac[k], c);
        }
    }
    // All points are turned to affine together in one batched call, rather than one inversion per
    // point.
    kvt_ec::batch_to_affine(aff, jac, count, c);
    for (size_t k = 0; k < count; k++) {
        // store_fe turns each coordinate from field form back into plain words, which is how the
        // table is stored in the record.
        kvt_ec::store_fe<N>(table[k].x, aff[k].x, c);
        kvt_ec::store_fe<N>(table[k].y, aff[k].y, c);
    }
}

/* Prepares the arithmetic of a record (once per distinct curve) and its own table (once per
 * record). */
template <size_t N, typename Par, size_t kTable>
const kvt_ec::Curve<N> &prepare(Prepared<N> &pr, Par &rec, std::once_flag &table_once, const char *edwards_d)
{
    // std::call_once makes concurrent first callers wait until the arithmetic is complete. The
    // fixed table is built while curve.fixed is still null, and only then linked in.
    std::call_once(pr.once, [&pr, &rec, edwards_d] {
        describe<N>(pr.curve, rec);
        kvt_ec::build_fixed_table<N>(pr.fixed, pr.curve);
        pr.curve.fixed = pr.fixed;
        if (edwards_d != nullptr) {
            DIGIT_T dw[2 * N];
            words_from_hex(dw, 2 * N, edwards_d);
            mpfixed::limb d[N];
            mpfixed::load_words<N>(d, dw);
            // If edwards_init reports failure, curve.ed stays null and the curve keeps only its
            // Weierstrass arithmetic.
            if (kvt_ec::edwards_init<N>(pr.ed, d, pr.curve)) {
                pr.curve.ed = &pr.ed;
            }
        }
    });
    // This runs after the call above has completed, so pr.curve is fully built when the record's
    // table is computed. Records with flag 0 leave their table zeroed.
    std::call_once(table_once, [&rec, &pr] {
        if (rec.table_flag != 0) {
            fill_record_table<N>(rec.table, kTable, pr.curve);
        }
    });
    return pr.curve;
}

// The record index picks the shared slot and the Edwards coefficient through kArith256, and its
// own table flag directly.
const kvt_ec::Curve<4> &prepare256(size_t index)
{
    return prepare<4, GOSTR3410_2012_256_PAR, GOSTR3410_2012_256_TABLE_SIZE>(
        prepared256[kArith256[index]], curves256[index], tables256[index], kEdwardsD256[kArith256[index]]);
}

const kvt_ec::Curve<8> &prepare512(size_t index)
{
    return prepare<8, GOSTR3410_2012_512_PAR, GOSTR3410_2012_512_TABLE_SIZE>(
        prepared512[index], curves512[index], tables512[index], kEdwardsD512[index]);
}

// The length is compared first, so memcmp never reads past the shorter encoding.
bool same_oid(const GOSTR3410_OID &id, const uint8_t *der, size_t der_length)
{
    return id.der_length == der_length && std::memcmp(id.der, der, der_length) == 0;
}

} // namespace

namespace kvt_ec
{

// Records are matched by address, not by content: a copy of a listed record falls through to
// scratch, which then gets field contexts only. scratch must be non-null in that case, and the
// returned reference points into it, so it must outlive the use.
const Curve<4> &curve_of(const GOSTR3410_2012_256_PAR *par, Curve<4> *scratch)
{
    for (size_t i = 0; i < GOSTR3410_2012_256_CURVE_COUNT; i++) {
        if (par == &curves256[i]) {
            return prepare256(i);
        }
    }
    describe<4>(*scratch, *par);
    return *scratch;
}

const Curve<8> &curve_of(const GOSTR3410_2012_512_PAR *par, Curve<8> *scratch)
{
    for (size_t i = 0; i < GOSTR3410_2012_512_CURVE_COUNT; i++) {
        if (par == &curves512[i]) {
            return prepare512(i);
        }
    }
    describe<8>(*scratch, *par);
    return *scratch;
}

} // namespace kvt_ec

extern "C" {

// Returns -1 on failure, not the GOSTR3410_ codes. *par is cleared before der is checked, so every
// failure after a valid par leaves it null. Within each record id2 is tried before id1, and
// records are tried in list order. The paramSetB encoding therefore stops at record 1, while the
// XchA encoding reaches only record 4.
int GOSTR3410_2012_256_FindParByDerOid(const uint8_t *der, size_t der_length,
                                       const GOSTR3410_2012_256_PAR **par)
{
    if (par == nullptr) {
        return -1;
    }
    *par = nullptr;
    if (der == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < GOSTR3410_2012_256_CURVE_COUNT; i++) {
        if (same_oid(curves256[i].id2, der, der_length) || same_oid(curves256[i].id1, der, der_length)) {
            // The record is prepared before it is handed out, so its tables are ready before the
            // caller's first operation.
            prepare256(i);
            *par = &curves256[i];
            return 0;
        }
    }
    return -1;
}

// Records are tried in list order, and each is matched against its single identifier.
int GOSTR3410_2012_512_FindParByDerOid(const uint8_t *der, size_t der_length,
                                       const GOSTR3410_2012_512_PAR **par)
{
    if (par == nullptr) {
        return -1;
    }
    *par = nullptr;
    if (der == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < GOSTR3410_2012_512_CURVE_COUNT; i++) {
        if (same_oid(curves512[i].id, der, der_length)) {
            prepare512(i);
            *par = &curves512[i];
            return 0;
        }
    }
    return -1;
}

// Record 1 is the CryptoPro A curve, listed under id-GostR3410-2001-CryptoPro-A-ParamSet and
// paramSetB. It is prepared before its address is returned.
const GOSTR3410_2012_256_PAR *GOSTR3410_2012_256_DefaultPar(void)
{
    prepare256(1);
    return &curves256[1];
}

// Record 1 is id-tc26-gost-3410-2012-512-paramSetA, prepared before its address is returned.
const GOSTR3410_2012_512_PAR *GOSTR3410_2012_512_DefaultPar(void)
{
    prepare512(1);
    return &curves512[1];
}

} /* extern "C" */
