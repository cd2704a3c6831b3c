#include "kvt_common.h"

#include <stdint.h>
#include <sys/mman.h>

extern "C" void kvt_advise_large_buffer(void *p, size_t len)
{
    const uintptr_t huge = (uintptr_t)2 << 20;
    if (p == nullptr || len < ((size_t)8 << 20)) {
        return;
    }
    const uintptr_t at = (uintptr_t)p;
    const uintptr_t begin = (at + huge - 1) & ~(huge - 1);
    const uintptr_t end = (at + len) & ~(huge - 1);
    if (end > begin) {
        (void)madvise((void *)begin, end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        /* Older kernels refuse it; the pages are then made on first touch. */
        (void)madvise((void *)begin, end - begin, MADV_POPULATE_WRITE);
#endif
    }
}
