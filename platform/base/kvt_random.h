/*
 * The one loop over the kernel's random source: keys, salts, IVs and the generator's seed come
 * from getrandom(2) through it.
 */
#ifndef KVT_RANDOM_H
#define KVT_RANDOM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_random_fill fills len bytes at buf from getrandom(2), retrying interrupted calls and short
 * reads, and returns 1; 0 with errno set when the kernel gives no random bytes (what was filled
 * so far is wiped). A zero len returns 1 at once.
 */
int kvt_random_fill(void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KVT_RANDOM_H */
