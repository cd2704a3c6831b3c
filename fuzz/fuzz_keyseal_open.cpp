// Keys at rest: keyseal_open_pin and keyseal_open_key on outside sealed data, with the PIN and the
// key of the seeds (sealed by keyseal_seal_pin and keyseal_seal_key), so that mutations reach the
// header checks, the tag check and, for sealed data the tag accepts, the decryption. An opened
// secret must seal and open again to itself.
//
// PIN-sealed data names its own PBKDF2 iteration count, up to KEYSEAL_MAX_ITERATIONS: an input
// whose count is in range but above the seeds' (the library's minimum) is left out, as one
// derivation would then take up to seconds; counts out of range are refused before any
// derivation and stay in.
#include "keyseal/keyseal.h"

#include "fuzz_env.h"

#include <cstdlib>
#include <cstring>

namespace
{

const uint8_t *fuzz_key()
{
    return fuzz_env::sealing_key();
}

uint32_t load_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Seals plain again the same way and checks that it opens to plain.
void check_round_trip(bool pin, const uint8_t *plain, size_t plain_len)
{
    uint8_t *sealed = nullptr;
    size_t sealed_len = 0;
    const size_t pin_len = std::strlen(fuzz_env::keyseal_pin);
    const int rc = pin ? keyseal_seal_pin(fuzz_env::keyseal_pin, pin_len, KEYSEAL_MIN_ITERATIONS, plain,
                                          plain_len, &sealed, &sealed_len)
                       : keyseal_seal_key(fuzz_key(), plain, plain_len, &sealed, &sealed_len);
    if (rc != KEYSEAL_OK) {
        std::abort();
    }
    uint8_t *back = nullptr;
    size_t back_len = 0;
    const int open_rc =
        pin ? keyseal_open_pin(fuzz_env::keyseal_pin, pin_len, sealed, sealed_len, &back, &back_len)
            : keyseal_open_key(fuzz_key(), sealed, sealed_len, &back, &back_len);
    if (open_rc != KEYSEAL_OK || back_len != plain_len ||
        (plain_len > 0 && std::memcmp(back, plain, plain_len) != 0)) {
        std::abort();
    }
    keyseal_free(back, back_len);
    keyseal_free(sealed, sealed_len);
}

void check_result(int rc, uint8_t *out, size_t out_len, bool pin)
{
    if (rc == KEYSEAL_OK) {
        if (out == nullptr) {
            std::abort();
        }
        check_round_trip(pin, out, out_len);
    } else if (out != nullptr || out_len != 0 ||
               (rc != KEYSEAL_ERR_AUTH && rc != KEYSEAL_ERR_FORMAT && rc != KEYSEAL_ERR_MEMORY)) {
        std::abort();
    }
    keyseal_free(out, out_len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) {
        return -1;
    }
    if (size >= 9 && std::memcmp(data, "VKS\x01", 4) == 0 && data[4] == 1) {
        const uint32_t iterations = load_be32(data + 5);
        if (iterations > KEYSEAL_MIN_ITERATIONS && iterations <= KEYSEAL_MAX_ITERATIONS) {
            return -1;
        }
    }
    uint8_t *out = nullptr;
    size_t out_len = 0;
    int rc = keyseal_open_pin(fuzz_env::keyseal_pin, std::strlen(fuzz_env::keyseal_pin), data, size, &out,
                              &out_len);
    check_result(rc, out, out_len, true);
    out = nullptr;
    out_len = 0;
    rc = keyseal_open_key(fuzz_key(), data, size, &out, &out_len);
    check_result(rc, out, out_len, false);
    return 0;
}
