/*
 * Zeroes secret memory with explicit_bzero, skipping null or empty ranges.
 */
#include "kvt_wipe.h"

#include <string.h>

extern "C" void kvt_wipe(void *p, size_t len)
{
    if (p != nullptr && len != 0) {
        explicit_bzero(p, len);
    }
}
