/*
 * Common definitions of the GOST algorithm core: return codes shared by its modules,
 * little-endian word access, and the one function that wipes keys, schedules and other secrets
 * (kvt_wipe, from the ground floor's base/kvt_wipe.h).
 *
 * Every function of the core returns an int: 0 on success, a negative code on failure. Codes
 * that only one module uses are declared in that module's header.
 */
#ifndef KVT_COMMON_H
#define KVT_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/kvt_wipe.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KVT_OK = 0,
    /* A null pointer, an unknown identifier or an argument out of range. */
    KVT_ERR_ARG = -1
};

/*
 * kvt_advise_large_buffer asks the system to map a fresh buffer of 8 MiB or more with huge pages
 * and to make its pages at once: filling it 4 KiB page by page costs a fault per page, about as
 * much as copying into it. Only the 2 MiB pages lying wholly inside the buffer are advised, so no
 * other memory gets the advice. It is a hint: a system that refuses it maps the buffer as before.
 * Smaller buffers are left alone.
 */
void kvt_advise_large_buffer(void *p, size_t len);

static inline uint32_t kvt_load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void kvt_store_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline uint64_t kvt_load_le64(const uint8_t *p)
{
    return (uint64_t)kvt_load_le32(p) | ((uint64_t)kvt_load_le32(p + 4) << 32);
}

static inline void kvt_store_le64(uint8_t *p, uint64_t v)
{
    kvt_store_le32(p, (uint32_t)v);
    kvt_store_le32(p + 4, (uint32_t)(v >> 32));
}

static inline uint32_t kvt_load_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void kvt_store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline uint64_t kvt_load_be64(const uint8_t *p)
{
    return ((uint64_t)kvt_load_be32(p) << 32) | (uint64_t)kvt_load_be32(p + 4);
}

static inline void kvt_store_be64(uint8_t *p, uint64_t v)
{
    kvt_store_be32(p, (uint32_t)(v >> 32));
    kvt_store_be32(p + 4, (uint32_t)v);
}

static inline uint32_t kvt_rotl32(uint32_t v, unsigned n)
{
    n &= 31u;
    return n == 0 ? v : (v << n) | (v >> (32u - n));
}

#ifdef __cplusplus
}
#endif

#endif /* KVT_COMMON_H */
