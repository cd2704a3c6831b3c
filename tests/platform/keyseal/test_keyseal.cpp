// Keys at rest: the PIN derivation equals the crypto library's PBKDF2 over the engine's
// GOST R 34.11-2012-512, sealed secrets open under the right PIN or key only (or the key derived
// earlier from the right PIN for that sealing), and any change to sealed data (a flipped byte
// anywhere, cut or added bytes) is refused.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keyseal/keyseal.h"
#include "engines/gost/kvt_gost3411_2012.h"
#include "kvt_init.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The smallest count sealing accepts keeps the many derivations below fast.
const uint32_t test_iterations = KEYSEAL_MIN_ITERATIONS;

// Bytes start, start + 7, start + 14 and so on modulo 256; since 7 is odd no byte value repeats
// within 256 bytes, so a 16-byte run from one pattern is not found elsewhere in it.
Bytes pattern(size_t n, uint8_t start)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i * 7);
    }
    return b;
}

// Owns sealed or opened data from the library.
struct Sealed {
    uint8_t *data = nullptr;
    size_t len = 0;
    // Releases the library's buffer with its length on every exit path; when a call failed or none
    // was made, data is null and len 0.
    ~Sealed() { keyseal_free(data, len); }
    Bytes bytes() const { return Bytes(data, data + len); }
};

// A valid address for empty data, which the library takes as a non-null pointer.
const uint8_t *data_of(const Bytes &b)
{
    static const uint8_t none = 0;
    // std::vector::data() may be null for an empty vector, so a static byte supplies a non-null
    // address while the length passed stays zero.
    return b.empty() ? &none : b.data();
}

// Copies the plaintext out only on success; on any failure it also checks that the library left
// the output pointer null, then returns the code for the caller's assertion.
int open_pin(const std::string &pin, const Bytes &sealed, Bytes *plain = nullptr)
{
    Sealed out;
    const int rc =
        keyseal_open_pin(pin.data(), pin.size(), data_of(sealed), sealed.size(), &out.data, &out.len);
    if (rc == KEYSEAL_OK && plain != nullptr) {
        *plain = out.bytes();
    }
    if (rc != KEYSEAL_OK) {
        EXPECT_EQ(nullptr, out.data);
    }
    return rc;
}

int open_key(const Bytes &key, const Bytes &sealed, Bytes *plain = nullptr)
{
    Sealed out;
    // The key goes over without a length; every caller passes KEYSEAL_KEY_SIZE bytes.
    const int rc = keyseal_open_key(key.data(), data_of(sealed), sealed.size(), &out.data, &out.len);
    if (rc == KEYSEAL_OK && plain != nullptr) {
        *plain = out.bytes();
    }
    if (rc != KEYSEAL_OK) {
        EXPECT_EQ(nullptr, out.data);
    }
    return rc;
}

Bytes seal_pin(const std::string &pin, const Bytes &plain, uint32_t iterations = test_iterations)
{
    // A failed seal is recorded by the expectation and yields empty bytes, because out then stays
    // null with length 0.
    Sealed out;
    EXPECT_EQ(KEYSEAL_OK, keyseal_seal_pin(pin.data(), pin.size(), iterations, plain.data(), plain.size(),
                                           &out.data, &out.len));
    return out.bytes();
}

Bytes seal_key(const Bytes &key, const Bytes &plain)
{
    Sealed out;
    EXPECT_EQ(KEYSEAL_OK, keyseal_seal_key(key.data(), plain.data(), plain.size(), &out.data, &out.len));
    return out.bytes();
}

TEST(KeysealPbkdf2, EqualsLibraryPbkdf2OverEngineStreebog512)
{
    // The reference derivation below uses the engine's digest, so the setup call must report 1
    // first.
    ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
    struct Row {
        std::string pin;
        uint32_t iterations;
    };
    // Empty, ASCII, UTF-8 and longer-than-a-block PINs; one, several and many iterations.
    const Row rows[] = {{"", 1},
                        {"password", 1},
                        {"password", 2},
                        {"1234", 1000},
                        {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", 3},
                        {std::string(100, 'p'), 17},
                        {std::string(64, 'q'), 2}};
    for (const Row &row : rows) {
        // The trace shows the PIN length rather than the PIN, since one PIN is multi-byte UTF-8
        // and two are long runs of one letter.
        SCOPED_TRACE(row.pin.size());
        // Each row's salt starts the pattern at the low byte of its count, so the two "password"
        // rows also differ in salt.
        const Bytes salt = pattern(KEYSEAL_SALT_SIZE, static_cast<uint8_t>(row.iterations));
        uint8_t ours[KEYSEAL_KEY_SIZE];
        uint8_t theirs[KEYSEAL_KEY_SIZE];
        ASSERT_EQ(KEYSEAL_OK,
                  keyseal_derive_pin_key(row.pin.data(), row.pin.size(), salt.data(), row.iterations, ours));
        ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(row.pin.data(), static_cast<int>(row.pin.size()), salt.data(),
                                       static_cast<int>(salt.size()), static_cast<int>(row.iterations),
                                       kvt_md_gost12_512(), sizeof(theirs), theirs));
        // Both sides produce KEYSEAL_KEY_SIZE bytes, so equality covers the whole key, not a
        // prefix.
        EXPECT_EQ(Bytes(theirs, theirs + sizeof(theirs)), Bytes(ours, ours + sizeof(ours)));
    }
}

TEST(KeysealPbkdf2, RefusesBadArguments)
{
    const Bytes salt(KEYSEAL_SALT_SIZE);
    uint8_t key[KEYSEAL_KEY_SIZE];
    // A count of 0 is refused here, although keyseal_seal_pin reads 0 as the default; null PIN,
    // salt or output with a nonzero PIN length are refused too.
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_derive_pin_key("1", 1, salt.data(), 0, key));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_derive_pin_key(nullptr, 1, salt.data(), 1, key));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_derive_pin_key("1", 1, nullptr, 1, key));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_derive_pin_key("1", 1, salt.data(), 1, nullptr));
    // A null PIN of length zero is read as the empty PIN and derives normally.
    EXPECT_EQ(KEYSEAL_OK, keyseal_derive_pin_key(nullptr, 0, salt.data(), 1, key));
}

TEST(KeysealPbkdf2, DefaultIterationsIsStableAndBounded)
{
    const uint32_t first = keyseal_default_iterations();
    EXPECT_GE(first, KEYSEAL_MIN_ITERATIONS);
    EXPECT_LE(first, KEYSEAL_MAX_ITERATIONS);
    // A second call must give the same count, so sealing with 0 stores one value throughout the
    // run.
    EXPECT_EQ(first, keyseal_default_iterations());
}

TEST(KeysealSeal, RoundTripsUnderPinAndKey)
{
    const Bytes key = pattern(KEYSEAL_KEY_SIZE, 3);
    // Empty, one byte, both sides of 16 bytes, and two longer sizes; 16 is also the length of the
    // search below.
    for (const size_t size :
         {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{64}, size_t{1000}}) {
        SCOPED_TRACE(size);
        const Bytes plain = pattern(size, 11);
        Bytes opened;
        const Bytes by_pin = seal_pin("12345678", plain);
        ASSERT_EQ(KEYSEAL_OK, open_pin("12345678", by_pin, &opened));
        EXPECT_EQ(plain, opened);
        const Bytes by_key = seal_key(key, plain);
        ASSERT_EQ(KEYSEAL_OK, open_key(key, by_key, &opened));
        EXPECT_EQ(plain, opened);
        if (size >= 16) {
            // The secret does not appear in the sealed data.
            EXPECT_EQ(by_key.end(),
                      std::search(by_key.begin(), by_key.end(), plain.begin(), plain.begin() + 16));
            EXPECT_EQ(by_pin.end(),
                      std::search(by_pin.begin(), by_pin.end(), plain.begin(), plain.begin() + 16));
        }
    }
}

TEST(KeysealSeal, FreshSaltAndIvEachTime)
{
    const Bytes plain = pattern(32, 1);
    // Two sealings of the same input under the same PIN or key must differ, which needs fresh
    // random values each time.
    EXPECT_NE(seal_pin("0000", plain), seal_pin("0000", plain));
    const Bytes key = pattern(KEYSEAL_KEY_SIZE, 9);
    EXPECT_NE(seal_key(key, plain), seal_key(key, plain));
}

TEST(KeysealSeal, HeaderCarriesMagicAndIterationCount)
{
    const Bytes sealed = seal_pin("0000", pattern(8, 0), 4321);
    ASSERT_GE(sealed.size(), 9u);
    // Bytes 5 to 8 hold the count big-endian: 4321 = 0x000010E1 gives 0, 0, 0x10, 0xE1.
    EXPECT_EQ(Bytes({'V', 'K', 'S', 1, 1, 0, 0, 0x10, 0xe1}), Bytes(sealed.begin(), sealed.begin() + 9));
    Bytes opened;
    EXPECT_EQ(KEYSEAL_OK, open_pin("0000", sealed, &opened));
}

TEST(KeysealOpen, WrongPinOrKeyIsAuthFailure)
{
    const Bytes plain = pattern(40, 5);
    const Bytes sealed = seal_pin("correct horse", plain);
    // One character short, a trailing space, another case and the empty PIN each derive another
    // key, and must fail as authentication, not as a format error.
    for (const std::string pin : {"correct hors", "correct horse ", "Correct horse", ""}) {
        EXPECT_EQ(KEYSEAL_ERR_AUTH, open_pin(pin, sealed)) << pin;
    }
    Bytes key = pattern(KEYSEAL_KEY_SIZE, 0);
    const Bytes by_key = seal_key(key, plain);
    // The tag is checked before anything is decrypted: a changed MAC half, or another key, fails.
    for (const size_t i : {size_t{32}, size_t{63}}) {
        Bytes other = key;
        other[i] ^= 0x80;
        EXPECT_EQ(KEYSEAL_ERR_AUTH, open_key(other, by_key)) << i;
    }
    EXPECT_EQ(KEYSEAL_ERR_AUTH, open_key(pattern(KEYSEAL_KEY_SIZE, 1), by_key));
    // Sealed under a PIN does not open as sealed under a key, nor the other way round.
    EXPECT_EQ(KEYSEAL_ERR_AUTH, open_key(key, sealed));
    EXPECT_EQ(KEYSEAL_ERR_AUTH, open_pin("correct horse", by_key));
}

TEST(KeysealOpen, EveryFlippedByteIsAuthFailure)
{
    const Bytes plain = pattern(20, 2);
    const Bytes key = pattern(KEYSEAL_KEY_SIZE, 4);
    const Bytes by_pin = seal_pin("2468", plain);
    const Bytes by_key = seal_key(key, plain);
    // Both the lowest and the highest bit of every byte are flipped, header bytes included, and
    // each must fail as authentication rather than format.
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
        for (size_t i = 0; i < by_pin.size(); ++i) {
            Bytes changed = by_pin;
            changed[i] ^= mask;
            EXPECT_EQ(KEYSEAL_ERR_AUTH, open_pin("2468", changed))
                << "pin byte " << i << " mask " << int{mask};
        }
        for (size_t i = 0; i < by_key.size(); ++i) {
            Bytes changed = by_key;
            changed[i] ^= mask;
            EXPECT_EQ(KEYSEAL_ERR_AUTH, open_key(key, changed)) << "key byte " << i << " mask " << int{mask};
        }
    }
}

TEST(KeysealOpen, TruncatedDataIsFormatErrorAndCutCiphertextFailsTag)
{
    const Bytes key = pattern(KEYSEAL_KEY_SIZE, 6);
    const Bytes plain = pattern(24, 8);
    struct Row {
        const char *name;
        Bytes sealed;
        size_t fixed; // header and tag, the shortest sealed data of this kind
        bool by_pin;
    };
    // Sealed size is the fixed part plus exactly the plaintext: 81 + 24 = 105 bytes for the PIN
    // row and 45 + 24 = 69 for the key row.
    const Row rows[] = {{"pin", seal_pin("1111", plain), 4 + 1 + 4 + 32 + 8 + 32, true},
                        {"key", seal_key(key, plain), 4 + 1 + 8 + 32, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.fixed + plain.size(), row.sealed.size());
        auto open = [&](const Bytes &data) {
            return row.by_pin ? open_pin("1111", data) : open_key(key, data);
        };
        // Any length below the fixed part cannot hold header and tag, and is a format error.
        for (size_t len = 0; len < row.fixed; ++len) {
            EXPECT_EQ(KEYSEAL_ERR_FORMAT, open(Bytes(row.sealed.begin(), row.sealed.begin() + len))) << len;
        }
        // Lengths from the fixed part to one below full, in steps of 5, are well formed but cut,
        // so the tag fails; one extra trailing byte fails the same way.
        for (size_t len = row.fixed; len < row.sealed.size(); len += 5) {
            EXPECT_EQ(KEYSEAL_ERR_AUTH, open(Bytes(row.sealed.begin(), row.sealed.begin() + len))) << len;
        }
        Bytes longer = row.sealed;
        longer.push_back(0);
        EXPECT_EQ(KEYSEAL_ERR_AUTH, open(longer));
    }
}

int open_derived(const Bytes &key, const Bytes &sealed, Bytes *plain = nullptr)
{
    Sealed out;
    // Takes an already derived key in place of the PIN; otherwise the helper matches open_pin.
    const int rc = keyseal_open_pin_derived(key.data(), data_of(sealed), sealed.size(), &out.data, &out.len);
    if (rc == KEYSEAL_OK && plain != nullptr) {
        *plain = out.bytes();
    }
    if (rc != KEYSEAL_OK) {
        EXPECT_EQ(nullptr, out.data);
    }
    return rc;
}

// The key of PIN-sealed data as keyseal_derive_sealed_key derives it; empty on failure.
Bytes derived_key(const std::string &pin, const Bytes &sealed, int *rc = nullptr)
{
    // The 0xAA fill lets the failure branch tell a cleared key from one left untouched.
    Bytes key(KEYSEAL_KEY_SIZE, 0xAA);
    const int result =
        keyseal_derive_sealed_key(pin.data(), pin.size(), data_of(sealed), sealed.size(), key.data());
    if (rc != nullptr) {
        *rc = result;
    }
    if (result != KEYSEAL_OK) {
        EXPECT_EQ(Bytes(KEYSEAL_KEY_SIZE, 0), key) << "not wiped";
        return Bytes();
    }
    return key;
}

// The key derived for sealed data is the crypto library's PBKDF2 over the engine's Streebog-512
// with the data's own salt and count, and opens the data as the PIN does.
TEST(KeysealDerived, KeyIsLibraryPbkdf2OverTheSealedSaltAndCount)
{
    ASSERT_EQ(1, kvt_OPENSSL_add_all_algorithms_noconf());
    struct Row {
        std::string pin;
        uint32_t iterations;
    };
    // Counts at and just above KEYSEAL_MIN_ITERATIONS and two larger ones, so the derivation must
    // use the count stored in the header.
    const Row rows[] = {{"", KEYSEAL_MIN_ITERATIONS},
                        {"1234", KEYSEAL_MIN_ITERATIONS + 1},
                        {"\xd0\xbf\xd0\xb8\xd0\xbd", 1500},
                        {std::string(100, 'p'), 1024}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.pin.size());
        const Bytes plain = pattern(48, static_cast<uint8_t>(row.iterations));
        const Bytes sealed = seal_pin(row.pin, plain, row.iterations);
        // The salt is read at offset 9, right after the nine header bytes checked in
        // HeaderCarriesMagicAndIterationCount, so the data must reach past it.
        ASSERT_GT(sealed.size(), 9u + KEYSEAL_SALT_SIZE);
        const Bytes ours = derived_key(row.pin, sealed);
        uint8_t theirs[KEYSEAL_KEY_SIZE];
        ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(row.pin.data(), static_cast<int>(row.pin.size()), sealed.data() + 9,
                                       KEYSEAL_SALT_SIZE, static_cast<int>(row.iterations),
                                       kvt_md_gost12_512(), sizeof(theirs), theirs));
        EXPECT_EQ(Bytes(theirs, theirs + sizeof(theirs)), ours);
        Bytes opened;
        ASSERT_EQ(KEYSEAL_OK, open_derived(ours, sealed, &opened));
        EXPECT_EQ(plain, opened);
        // The same key opens the data again, as often as asked.
        opened.clear();
        ASSERT_EQ(KEYSEAL_OK, open_derived(ours, sealed, &opened));
        EXPECT_EQ(plain, opened);
    }
}

// A key derived earlier opens only what its PIN, salt and count sealed, through the header and
// tag checks of every opening: another PIN's key, the key of another sealing under the same PIN,
// and any changed byte fail as a wrong PIN does.
TEST(KeysealDerived, OpensOnlyWhatItsPinSaltAndCountSealed)
{
    const Bytes plain = pattern(30, 9);
    const Bytes sealed = seal_pin("1357", plain);
    const Bytes key = derived_key("1357", sealed);
    ASSERT_EQ(Bytes::size_type{KEYSEAL_KEY_SIZE}, key.size());
    // A key from another PIN over the same sealed data must fail.
    EXPECT_EQ(KEYSEAL_ERR_AUTH, open_derived(derived_key("1358", sealed), sealed));
    // A new sealing under the same PIN draws a new salt, so the earlier key no longer fits; one
    // more iteration changes the key as well.
    EXPECT_EQ(KEYSEAL_ERR_AUTH, open_derived(key, seal_pin("1357", plain)));
    EXPECT_EQ(KEYSEAL_ERR_AUTH, open_derived(key, seal_pin("1357", plain, test_iterations + 1)));
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes changed = sealed;
        changed[i] ^= 0x01;
        EXPECT_EQ(KEYSEAL_ERR_AUTH, open_derived(key, changed)) << "byte " << i;
    }
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_EQ(KEYSEAL_ERR_AUTH, open_derived(key, longer));
    // Data sealed under a key (long enough for a PIN header) is not PIN-sealed data, even under
    // that key.
    EXPECT_EQ(KEYSEAL_ERR_AUTH, open_derived(key, seal_key(key, pattern(64, 9))));
}

// What keyseal_open_pin refuses before deriving, the derivation refuses too, and wipes its key.
TEST(KeysealDerived, RefusesWhatOpeningByPinRefuses)
{
    const Bytes sealed = seal_pin("1", pattern(4, 0));
    const Bytes key = pattern(KEYSEAL_KEY_SIZE, 0);
    Bytes over_count = sealed;
    // Byte 5 is the top byte of the big-endian count, so the stored count becomes at least
    // 0xFF000000; this row expects KEYSEAL_ERR_AUTH, the code of a wrong PIN.
    over_count[5] = 0xFF;
    const struct Row {
        const char *name;
        Bytes data;
        int rc;
    } rows[] = {
        {"shortest", Bytes(sealed.begin(), sealed.begin() + 4 + 1 + 4 + 32 + 8 + 31), KEYSEAL_ERR_FORMAT},
        {"sealed under a key", seal_key(key, pattern(64, 0)), KEYSEAL_ERR_AUTH},
        {"count out of bounds", over_count, KEYSEAL_ERR_AUTH}};
    // Deriving and opening with a derived key must return the same code per row: PIN-sealed data
    // one byte short of its fixed part (31 in place of 32) is a format error, the others
    // authentication failures.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int rc = KEYSEAL_OK;
        // derived_key also checks that the refused output key was wiped to zeros.
        EXPECT_TRUE(derived_key("1", row.data, &rc).empty());
        EXPECT_EQ(row.rc, rc);
        EXPECT_EQ(row.rc, open_derived(key, row.data));
    }
    uint8_t out_key[KEYSEAL_KEY_SIZE];
    Sealed out;
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_derive_sealed_key(nullptr, 1, sealed.data(), sealed.size(), out_key));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_derive_sealed_key("1", 1, nullptr, sealed.size(), out_key));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_derive_sealed_key("1", 1, sealed.data(), sealed.size(), nullptr));
    EXPECT_EQ(KEYSEAL_ERR_ARG,
              keyseal_open_pin_derived(nullptr, sealed.data(), sealed.size(), &out.data, &out.len));
    EXPECT_EQ(KEYSEAL_ERR_ARG,
              keyseal_open_pin_derived(key.data(), nullptr, sealed.size(), &out.data, &out.len));
    EXPECT_EQ(KEYSEAL_ERR_ARG,
              keyseal_open_pin_derived(key.data(), sealed.data(), sealed.size(), nullptr, &out.len));
    // None of the refused calls may set the output pointer, so out frees nothing.
    EXPECT_EQ(nullptr, out.data);
}

TEST(KeysealArgs, BadArgumentsAndIterationBounds)
{
    const Bytes plain = pattern(4, 0);
    const Bytes key = pattern(KEYSEAL_KEY_SIZE, 0);
    Sealed out;
    // Counts one below the minimum and one above the maximum are refused.
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_seal_pin("1", 1, KEYSEAL_MIN_ITERATIONS - 1, plain.data(),
                                                plain.size(), &out.data, &out.len));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_seal_pin("1", 1, KEYSEAL_MAX_ITERATIONS + 1, plain.data(),
                                                plain.size(), &out.data, &out.len));
    // A count of 0 means the default here, so only the null plaintext with length 1 is wrong; the
    // next call differs only in its null output pointer.
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_seal_pin("1", 1, 0, nullptr, 1, &out.data, &out.len));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_seal_pin("1", 1, 0, plain.data(), plain.size(), nullptr, &out.len));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_seal_key(nullptr, plain.data(), plain.size(), &out.data, &out.len));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_open_key(key.data(), nullptr, 10, &out.data, &out.len));
    EXPECT_EQ(KEYSEAL_ERR_ARG, keyseal_open_pin(nullptr, 3, plain.data(), plain.size(), &out.data, &out.len));
    EXPECT_EQ(nullptr, out.data);
    // Called with a null pointer and a nonzero length; the test passes only if this returns
    // normally.
    keyseal_free(nullptr, 5);
}

TEST(KeysealArgs, DefaultIterationsAreStoredWhenZeroIsGiven)
{
    Sealed out;
    const Bytes plain = pattern(4, 0);
    // A count of 0 asks for keyseal_default_iterations(), written into the header like any given
    // count.
    ASSERT_EQ(KEYSEAL_OK, keyseal_seal_pin("9", 1, 0, plain.data(), plain.size(), &out.data, &out.len));
    ASSERT_GE(out.len, 9u);
    // Reads bytes 5 to 8 big-endian, the position the header test found 4321 in.
    const uint32_t stored = (uint32_t{out.data[5]} << 24) | (uint32_t{out.data[6]} << 16) |
                            (uint32_t{out.data[7]} << 8) | uint32_t{out.data[8]};
    EXPECT_EQ(keyseal_default_iterations(), stored);
}

} // namespace
