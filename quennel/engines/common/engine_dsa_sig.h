// DSA signatures of the provider: its value, once byte-reversed, is s then r, each big-endian and
// of half the value's length. Shared by the engine "mscryptoapi" and the signing toolkit.
#ifndef ENGINE_DSA_SIG_H
#define ENGINE_DSA_SIG_H

#include <stddef.h>

#include <openssl/dsa.h>

#ifdef __cplusplus
extern "C" {
#endif

// engine_dsa_sig_from_reversed returns a new signature {r, s} read from the reversed provider value
// (first half s, second half r), or null. r and s are taken as numbers, so leading zero bytes do not
// matter. On failure *failed_step (when not null) tells what failed: 1 a value of odd or zero
// length, 2 reading s, 3 reading r, 4 making the signature.
DSA_SIG *engine_dsa_sig_from_reversed(const unsigned char *value, size_t len, int *failed_step);

#ifdef __cplusplus
}
#endif

#endif
