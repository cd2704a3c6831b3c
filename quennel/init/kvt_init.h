/*
 * Initialisation of the crypto library (OpenSSL 3.0) for the whole system: the one entry point
 * that every program (the desktop program, the toolkit, stampctl and statusctl, capictl, the
 * benchmarks, the fuzz targets and the tests) calls before any other use of the library. It sits
 * above the engines it loads; the layers below it (the provider layer) do not initialise the
 * library themselves but ask kvt_library_initialised (kvt_initialised.h).
 */
#ifndef KVT_INIT_H
#define KVT_INIT_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_OPENSSL_add_all_algorithms_noconf initialises the crypto library once per process and
 * returns 1 when everything was set up, 0 when something failed (the library's error queue and
 * standard error say what). It is safe to call from several threads at once and any number of
 * times: the work runs exactly once (std::call_once) and later calls return the first result.
 *
 * In this order:
 *  1. OPENSSL_init_crypto with OPENSSL_INIT_NO_LOAD_CONFIG (no configuration file may bring in
 *     engines or settings) and the flags that add all ciphers and digests by name;
 *  2. the system's additions (kvt_additions_init, kvt_additions.h): objects, string-table rows,
 *     extension methods, error strings;
 *  3. engine loading (kvt_ENGINE_load_builtin_engines).
 * An engine that fails to bind is left out (its bind says why on standard error); the others
 * still load, and the result is then 0. On success kvt_library_initialised answers 1 from then on.
 */
int kvt_OPENSSL_add_all_algorithms_noconf(void);

/*
 * kvt_ENGINE_load_builtin_engines loads the library's "dynamic" engine and then the system's
 * engines in their fixed order ("gost" first), each created, bound and added to the library's
 * engine list, and then registers every listed engine for all it offers
 * (ENGINE_register_all_complete); last, the engine "rand" becomes the library's random method
 * (kvt_rand_set_default, qprng_rand.h). No other engine becomes a default. Runs once per process
 * (later calls return the first result at once); returns 1 when every engine loaded, else 0.
 * kvt_OPENSSL_add_all_algorithms_noconf calls it; call it alone only after the library and the
 * additions are initialised.
 */
int kvt_ENGINE_load_builtin_engines(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_INIT_H */
