/*
 * Test hooks of the random generator: a deterministic entropy source, timer and table, and a view
 * of the engine's process-wide state. For tests only; no program of the system installs a hook.
 */
#ifndef QPRNG_TEST_HOOK_H
#define QPRNG_TEST_HOOK_H

#include <stddef.h>
#include <stdint.h>

#include "engines/rand/qprng.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QPRNG_TEST_HOOKS {
    /* Replaces getrandom(2) in qprng_entropy: fills buf with n bytes, returns 0 (else a failure). */
    int (*entropy)(uint8_t *buf, size_t n);
    /* Replaces the monotonic clock in qprng_read_perf_counter. */
    uint64_t (*counter)(void);
    /* Replaces table 5 in qprng_init (not in qprng_init_ex); null: table 5. */
    const GOST28147_89_TZ *table;
} QPRNG_TEST_HOOKS;

/*
 * qprng_set_test_hooks installs hooks (null members keep the real source) or, with null, removes
 * them. The structure is not copied: it must outlive its installation. Install before the state
 * concerned is used; the generator reads the hooks without a lock.
 */
void qprng_set_test_hooks(const QPRNG_TEST_HOOKS *hooks);

/*
 * qprng_rand_test_snapshot copies, under the engine's lock, the engine's generator state, its seed
 * pool (40 bytes) and the pool index; each output may be null. Starts nothing. Returns the engine's
 * started flag.
 */
int qprng_rand_test_snapshot(qprng_state *state, uint8_t pool[QPRNG_SEED_SIZE], int *index);

#ifdef __cplusplus
}
#endif

#endif /* QPRNG_TEST_HOOK_H */
