// Known answers from the standards for the benchmarks' checks: each a key and message and the
// output they must give, as hex of the bytes in memory order (the order the core's and the
// library's byte interfaces take). tests/vectors holds the same cases with their sources.
#ifndef VELUMARK_BENCH_KNOWN_ANSWERS_H
#define VELUMARK_BENCH_KNOWN_ANSWERS_H

namespace bench::known
{

// GOST R 34.11-2012, RFC 6986 10.1: the message M1 ("0123...012", 63 bytes).
constexpr const char *kStreebogM1 =
    "3031323334353637383930313233343536373839303132333435363738393031323334353637"
    "38393031323334353637383930313233343536373839303132";
constexpr const char *kStreebog512M1 =
    "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8"
    "767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48";
constexpr const char *kStreebog256M1 = "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500";

// HMAC_GOSTR3411_2012_256 and KDF_GOSTR3411_2012_256, the examples of RFC 7836: the KDF's input is
// 01 || label || 00 || seed || 01 00, so both give the same bytes.
constexpr const char *kHmacKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char *kHmacData = "0126bdb87800af214341456563780100";
constexpr const char *kKdfLabel = "26bdb878";
constexpr const char *kKdfSeed = "af21434145656378";
constexpr const char *kHmac256 = "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9";

// GOST R 34.11-94 with the CryptoPro parameter set, RFC 5831 7.3.1's message.
constexpr const char *kGost94Msg = "54686973206973206d6573736167652c206c656e6774683d3332206279746573";
constexpr const char *kGost94CryptoPro = "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb";

// Kuznyechik MAC, GOST R 34.13-2015 A.1.6 (64 bits).
constexpr const char *kKuznyechikKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
constexpr const char *kKuznyechikMacMsg = "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
                                          "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011";
constexpr const char *kKuznyechikMac = "336f4d296059fbe3";

// Magma MAC, GOST R 34.13-2015 A.2.6 (32 bits).
constexpr const char *kMagmaKey = "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr const char *kMagmaMacMsg = "92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41";
constexpr const char *kMagmaMac = "154e7210";

// GOST 28147-89 MAC under id-tc26-gost-28147-param-Z (the core's default parameter set), key
// 00 01 .. 1f, message 00 01 .. 07: computed by an independent implementation (tests/vectors).
constexpr const char *kGost89MacKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char *kGost89MacMsg = "0001020304050607";
constexpr const char *kGost89MacZ = "07cbec0d";

// SHA-1, FIPS 180-4 example "abc".
constexpr const char *kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";

} // namespace bench::known

#endif
