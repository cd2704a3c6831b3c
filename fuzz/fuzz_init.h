// What every fuzz target shares: the crypto library initialised once through the system's entry
// point (objects, engines "gost" and "rand"), as the programs do.
#ifndef VELUMARK_FUZZ_INIT_H
#define VELUMARK_FUZZ_INIT_H

#include <cstddef>
#include <cstdint>

#include <openssl/err.h>

#include "kvt_init.h"

inline void fuzz_init()
{
    static const bool done = kvt_OPENSSL_add_all_algorithms_noconf() == 1;
    (void)done;
}

#endif
