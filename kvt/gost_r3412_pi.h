/*
 * The nonlinear bijection pi of GOST R 34.12-2015, section 4.1.1 (RFC 7801, section 2), which
 * GOST R 34.11-2012, section 5.1 (RFC 6986, section 6) uses unchanged as its substitution. The
 * byte values are the published table; every larger table of the two algorithms is derived from
 * it at compile time.
 */
#ifndef KVT_GOST_R3412_PI_H
#define KVT_GOST_R3412_PI_H

#include <array>
#include <cstdint>

namespace kvt
{

inline constexpr std::array<uint8_t, 256> kGostPi = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240, 219,
    147, 46,  153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,  239, 33,
    129, 28,  60,  66,  139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152,
    127, 212, 211, 31,  235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204,
    181, 112, 14,  86,  8,   12,  118, 18,  191, 114, 19,  71,  156, 183, 93,  135, 21,  161, 150, 41,
    16,  123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177, 50,  117, 25,  61,  255, 53,  138, 126,
    109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169, 62,  168, 67,  201, 215, 121, 214, 246,
    124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188, 220, 232, 40,  80,  78,  51,  10,  74,
    167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,  173, 69,  70,  146,
    39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179, 64,  134, 172, 29,  247,
    48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144,
    202, 216, 133, 97,  32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,
    89,  166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182};

/* pi^-1, derived from pi. */
constexpr std::array<uint8_t, 256> gost_pi_inverse()
{
    std::array<uint8_t, 256> inv{};
    for (unsigned x = 0; x < 256; ++x) {
        inv[kGostPi[x]] = static_cast<uint8_t>(x);
    }
    return inv;
}

inline constexpr std::array<uint8_t, 256> kGostPiInv = gost_pi_inverse();

/* A typing slip in the table above would break bijectivity; refuse to build then. */
constexpr bool gost_pi_is_bijection()
{
    for (unsigned x = 0; x < 256; ++x) {
        if (kGostPiInv[kGostPi[x]] != x) {
            return false;
        }
    }
    return true;
}
static_assert(gost_pi_is_bijection(), "pi must be a permutation of the 256 byte values");

} // namespace kvt

#endif /* KVT_GOST_R3412_PI_H */
