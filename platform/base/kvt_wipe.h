/*
 * The one function that wipes keys, key schedules, PINs and every other secret when it dies.
 */
#ifndef KVT_WIPE_H
#define KVT_WIPE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_wipe overwrites len bytes at p with zeros in a way the compiler cannot drop. Every key,
 * key schedule, secret scalar and context that held one goes through it when it dies. A null p
 * or a zero len does nothing.
 */
void kvt_wipe(void *p, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KVT_WIPE_H */
