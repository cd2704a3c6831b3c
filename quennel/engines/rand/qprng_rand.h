/*
 * The engine "rand": the system's random generator (qprng.h) as the crypto library's random method
 * (OpenSSL 3.0 ENGINE and RAND_METHOD interfaces). One process-wide generator state and a 40-byte
 * seed pool, both under one lock; RAND_bytes, RAND_priv_bytes and every other draw of the library
 * end here once the engine is the library's random method (kvt_rand_set_default). A child made by
 * fork() restarts the generator with fresh entropy at its first draw instead of repeating the
 * parent's bytes.
 */
#ifndef QPRNG_RAND_H
#define QPRNG_RAND_H

#include <openssl/engine.h>
#include <openssl/rand.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QPRNG_RAND_ENGINE_ID "rand"
#define QPRNG_RAND_ENGINE_NAME "Orvane-Soft Quennel Internal RAND engine"

enum {
    QPRNG_RAND_CMD_SEED = ENGINE_CMD_BASE, /* 200: restart the generator */
    QPRNG_RAND_CMD_NOOP                    /* 201: accepted and ignored; in no command table */
};

/* The command table: 200 "SEED" (a string, not used), then the end mark. */
extern const ENGINE_CMD_DEFN qprng_rand_cmd_defns[];

/* The random method: seed, bytes, cleanup, add, pseudorand, status below. */
extern const RAND_METHOD qprng_rand_method;

/*
 * bind_rand sets e up as the engine "rand" (name, id, commands, control, init/finish/destroy, random
 * method), registers it as a random source and starts the generator. Returns 1, or 0 after a line
 * on standard error naming the failed step. A generator that fails to start ends the process
 * (qprng_rand_init).
 */
int bind_rand(ENGINE *e);

/*
 * kvt_ENGINE_load_rand creates an engine, binds it and adds it to the library's engine list,
 * dropping its own reference and clearing the error queue; returns 1. When the bind or the adding
 * fails the engine is freed and 0 returned.
 */
int kvt_ENGINE_load_rand(void);

/*
 * kvt_rand_set_default makes the listed engine "rand" the library's random method
 * (RAND_set_rand_engine), also when the library had chosen another method before. Only the engine
 * list is searched; nothing is loaded from disk. Returns 1, or 0 when no engine "rand" is listed or
 * the library refused it.
 */
int kvt_rand_set_default(void);

/*
 * qprng_rand_init (re)starts the process-wide generator from the seed pool, which first takes 40
 * bytes of getrandom(2), and marks the engine started. Returns 1. When the start fails (entropy
 * source, key draws, self-test, memory) it raises "failed to initialize PRNG" in the system's error
 * library, writes "\n######## RNG_INIT = <code>\n" and a line saying why to standard error and ends
 * the process with exit code -1.
 */
int qprng_rand_init(void);

/*
 * The random method. Each operation holds the engine's lock for its whole run and first starts the
 * generator when it is not running (lazy start, after cleanup).
 * - qprng_rand_bytes, qprng_rand_pseudorand: write num bytes; 1 on success (num = 0 writes nothing),
 *   0 when num is negative, buf is null, or the generator failed (a rekey whose key draws were all
 *   rejected; the bytes already written stay).
 * - qprng_rand_add, qprng_rand_seed: XOR num bytes into consecutive positions of the seed pool,
 *   going on from where the previous call stopped and wrapping after 40; the running generator is
 *   not affected (the pool is read at the next start). entropy is not used. 1; 0 for a null buf with
 *   num > 0; num <= 0 changes nothing.
 * - qprng_rand_status: 1.
 * - qprng_rand_cleanup: wipes the generator state, marks the engine not started and sets the pool
 *   index to 0; the pool keeps its bytes.
 */
int qprng_rand_bytes(unsigned char *buf, int num);
int qprng_rand_pseudorand(unsigned char *buf, int num);
int qprng_rand_add(const void *buf, int num, double entropy);
int qprng_rand_seed(const void *buf, int num);
int qprng_rand_status(void);
void qprng_rand_cleanup(void);

/*
 * qprng_rand_ctrl is the control function: 200 (SEED) restarts the generator (qprng_rand_init; the
 * string p and the callback f are not used) and returns 1; 201 returns 1; any other command returns
 * 0 with the library's ENGINE_R_CTRL_COMMAND_NOT_IMPLEMENTED on the error queue.
 */
int qprng_rand_ctrl(ENGINE *e, int cmd, long i, void *p, void (*f)(void));

#ifdef __cplusplus
}
#endif

#endif /* QPRNG_RAND_H */
