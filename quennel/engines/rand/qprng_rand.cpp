/*
 * The engine "rand": the process-wide qprng generator behind the crypto library's RAND_METHOD
 * (OpenSSL 3.0 ENGINE interface), its seed pool, lock and control command.
 */
#include "qprng_rand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "kvt_err.h"
#include "qprng.h"
#include "qprng_test_hook.h"

extern "C" const ENGINE_CMD_DEFN qprng_rand_cmd_defns[] = {
    {QPRNG_RAND_CMD_SEED, "SEED", "QPRNG seed path and callback", ENGINE_CMD_FLAG_STRING},
    {0, nullptr, nullptr, 0},
};

extern "C" const RAND_METHOD qprng_rand_method = {
    qprng_rand_seed, qprng_rand_bytes,      qprng_rand_cleanup,
    qprng_rand_add,  qprng_rand_pseudorand, qprng_rand_status,
};

namespace
{

/*
 * Everything below is guarded by g_lock. The pool's initial value is public and the same in every
 * run; what makes the generator unpredictable is the getrandom(2) data mixed in at every start.
 */
std::mutex g_lock;
qprng_state g_state;
uint8_t g_pool[QPRNG_SEED_SIZE] = {'O', 'r', 'v', 'a', 'n', 'e', '-', 'S', 'o', 'f', 't', ' ', 'Q', 'u',
                                   'e', 'n', 'n', 'e', 'l', ' ', 'R', 'A', 'N', 'D', ' ', 's', 'e', 'e',
                                   'd', ' ', 'p', 'o', 'o', 'l', ' ', 'v', '1', '.', '0', '0'};
int g_pool_index = 0;
int g_started = 0;

// Init, finish and destroy: the engine holds nothing per object.
int rand_engine_noop(ENGINE *e)
{
    (void)e;
    return 1;
}

const char *start_failure_text(int rc)
{
    switch (rc) {
    case QPRNG_ERR_SELF_TEST:
        return "its output failed the statistical self-test three times";
    case QPRNG_ERR_KEY_DRAWS:
        return "three key draws in a row failed the key statistics test";
    case QPRNG_ERR_NO_MEMORY:
        return "out of memory";
    case QPRNG_ERR_ENTROPY:
        return "the system's entropy source (getrandom) failed";
    default:
        return "the generator could not be set up";
    }
}

/*
 * Without a working generator no key, nonce or IV can be trusted, so the process stops. The lock
 * must not be held: the library's exit handlers call the cleanup, which takes it.
 */
[[noreturn]] void start_failed(int rc)
{
    KVT_ERR_RAISE(KVT_F_QPRNG_RAND_ADD, kvt_err_lib(), KVT_R_FAILED_TO_INITIALIZE_PRNG);
    std::fprintf(stderr, "\n######## RNG_INIT = %d\n", rc);
    std::fprintf(stderr, "The random generator failed to start: %s. The program stops.\n",
                 start_failure_text(rc));
    std::exit(-1);
}

/*
 * A forked child would otherwise hand out the same bytes as its parent (and sign with the same
 * nonces): the child restarts the generator, with fresh entropy, at its first draw. The lock is
 * held across fork() so that the child never inherits it locked or a state half written.
 */
void lock_before_fork()
{
    g_lock.lock();
}

void unlock_in_parent()
{
    g_lock.unlock();
}

void restart_in_child()
{
    g_started = 0;
    OPENSSL_cleanse(&g_state, sizeof(g_state));
    g_lock.unlock();
}

// Mixes fresh entropy into the pool and starts the generator on it. Under g_lock.
int qprng_rand_start()
{
    static const int fork_handlers = pthread_atfork(lock_before_fork, unlock_in_parent, restart_in_child);
    if (fork_handlers != 0) {
        return QPRNG_ERR_NO_MEMORY;
    }
    uint8_t fresh[QPRNG_SEED_SIZE];
    const int rc = qprng_entropy(fresh, sizeof(fresh));
    if (rc != 0) {
        OPENSSL_cleanse(fresh, sizeof(fresh));
        return rc;
    }
    for (size_t i = 0; i < sizeof(fresh); ++i) {
        g_pool[i] ^= fresh[i];
    }
    OPENSSL_cleanse(fresh, sizeof(fresh));
    return qprng_init(&g_state, g_pool);
}

// (Re)starts the generator under the held lock; a failure ends the process.
void start_or_exit(std::unique_lock<std::mutex> &lock)
{
    g_started = 0;
    const int rc = qprng_rand_start();
    if (rc != 0) {
        lock.unlock();
        start_failed(rc);
    }
    g_started = 1;
}

// Takes g_lock and, when the generator is not running, starts it.
std::unique_lock<std::mutex> lock_started()
{
    std::unique_lock<std::mutex> lock(g_lock);
    if (g_started == 0) {
        start_or_exit(lock);
    }
    return lock;
}

int generate(unsigned char *buf, int num)
{
    if (num < 0 || (buf == nullptr && num > 0)) {
        return 0;
    }
    const std::unique_lock<std::mutex> lock = lock_started();
    if (num == 0) {
        return 1;
    }
    return qprng_generate(&g_state, buf, static_cast<size_t>(num)) == 0 ? 1 : 0;
}

} // namespace

extern "C" int qprng_rand_init(void)
{
    std::unique_lock<std::mutex> lock(g_lock);
    start_or_exit(lock);
    return 1;
}

extern "C" int qprng_rand_bytes(unsigned char *buf, int num)
{
    return generate(buf, num);
}

extern "C" int qprng_rand_pseudorand(unsigned char *buf, int num)
{
    return generate(buf, num);
}

extern "C" int qprng_rand_add(const void *buf, int num, double entropy)
{
    (void)entropy;
    if (buf == nullptr && num > 0) {
        return 0;
    }
    const std::unique_lock<std::mutex> lock = lock_started();
    const uint8_t *bytes = static_cast<const uint8_t *>(buf);
    for (int i = 0; i < num; ++i) {
        g_pool[g_pool_index] ^= bytes[i];
        g_pool_index = (g_pool_index + 1) % QPRNG_SEED_SIZE;
    }
    return 1;
}

extern "C" int qprng_rand_seed(const void *buf, int num)
{
    return qprng_rand_add(buf, num, num);
}

extern "C" int qprng_rand_status(void)
{
    const std::unique_lock<std::mutex> lock = lock_started();
    return 1;
}

extern "C" void qprng_rand_cleanup(void)
{
    const std::lock_guard<std::mutex> lock(g_lock);
    g_started = 0;
    OPENSSL_cleanse(&g_state, sizeof(g_state));
    g_pool_index = 0;
}

extern "C" int qprng_rand_ctrl(ENGINE *e, int cmd, long i, void *p, void (*f)(void))
{
    (void)e;
    (void)i;
    (void)p;
    (void)f;
    switch (cmd) {
    case QPRNG_RAND_CMD_SEED:
        return qprng_rand_init();
    case QPRNG_RAND_CMD_NOOP:
        return 1;
    default:
        ERR_raise(ERR_LIB_ENGINE, ENGINE_R_CTRL_COMMAND_NOT_IMPLEMENTED);
        return 0;
    }
}

extern "C" int qprng_rand_test_snapshot(qprng_state *state, uint8_t pool[QPRNG_SEED_SIZE], int *index)
{
    const std::lock_guard<std::mutex> lock(g_lock);
    if (state != nullptr) {
        *state = g_state;
    }
    if (pool != nullptr) {
        memcpy(pool, g_pool, sizeof(g_pool));
    }
    if (index != nullptr) {
        *index = g_pool_index;
    }
    return g_started;
}

extern "C" int bind_rand(ENGINE *e)
{
    if (!ENGINE_set_name(e, QPRNG_RAND_ENGINE_NAME)) {
        std::fprintf(stderr, "ENGINE_set_name failed\n");
        return 0;
    }
    if (!ENGINE_set_id(e, QPRNG_RAND_ENGINE_ID)) {
        std::fprintf(stderr, "ENGINE_set_id failed\n");
        return 0;
    }
    if (!ENGINE_set_cmd_defns(e, qprng_rand_cmd_defns)) {
        std::fprintf(stderr, "ENGINE_set_cmd_defns failed\n");
        return 0;
    }
    if (!ENGINE_set_ctrl_function(e, qprng_rand_ctrl)) {
        std::fprintf(stderr, "ENGINE_set_ctrl_func failed\n");
        return 0;
    }
    if (!ENGINE_set_init_function(e, rand_engine_noop) || !ENGINE_set_finish_function(e, rand_engine_noop) ||
        !ENGINE_set_destroy_function(e, rand_engine_noop)) {
        std::fprintf(stderr, "ENGINE_set_init/finish/destroy_function failed\n");
        return 0;
    }
    if (!ENGINE_set_RAND(e, &qprng_rand_method)) {
        std::fprintf(stderr, "ENGINE_set_RAND failed\n");
        return 0;
    }
    if (!ENGINE_register_RAND(e)) {
        std::fprintf(stderr, "ENGINE_register_RAND failed\n");
        return 0;
    }
    return qprng_rand_init();
}

extern "C" int kvt_ENGINE_load_rand(void)
{
    ENGINE *e = ENGINE_new();
    if (e == nullptr) {
        return 0;
    }
    if (!bind_rand(e) || !ENGINE_add(e)) {
        ENGINE_free(e);
        return 0;
    }
    ENGINE_free(e);
    ERR_clear_error();
    return 1;
}

extern "C" int kvt_rand_set_default(void)
{
    /* ENGINE_by_id would try to load an engine module of that id from disk when none is listed. */
    for (ENGINE *e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
        if (std::strcmp(ENGINE_get_id(e), QPRNG_RAND_ENGINE_ID) == 0) {
            const int ok = RAND_set_rand_engine(e);
            ENGINE_free(e);
            return ok;
        }
    }
    return 0;
}
