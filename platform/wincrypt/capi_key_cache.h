/*
 * The provider layer's cache of unlocked containers, for a run of many calls that share one PIN
 * (the desktop program's batch runs). Opening a container's private key derives its seal key from
 * the PIN, which keyseal calibrates to take about 0.1 s; every CryptAcquireCertificatePrivateKey
 * reads the container afresh, so a run that signs 200 files with one key would derive 200 times.
 * While a scope is open, the layer keeps the seal key that a PIN derived and that opened a
 * container, and a later opening of the same container with the same PIN takes it instead of
 * deriving again. The rules:
 *
 * - Off unless a caller opens a scope: outside every scope nothing is kept and every opening
 *   derives. Scopes may nest or overlap (they are counted); the cache works while one is open.
 * - An entry is keyed by the container's folder, the exact bytes of its sealed key as read by that
 *   opening (a container file changed since is a different key and derives again) and the PIN
 *   (compared in time that depends on its length only).
 * - Only an opening that succeeded (the seal's tag, the key beside its public key and info) adds an
 *   entry: a wrong PIN is never kept, and is refused again at its next use. A kept key still opens
 *   the sealed bytes through the tag check and the container's checks at every use.
 * - The end of any scope wipes every entry (PINs and keys are held as kvt_secret), also when other
 *   scopes are still open, so that nothing unlocked outlives the run that unlocked it; a key
 *   derived by a call that began before a scope ended is not kept either.
 * - Every function is thread-safe: the scope is opened and ended on one thread while the calls
 *   that use it run on another.
 *
 * C++ callers hold a scope with capi::KeyCacheScope.
 */
#ifndef WINCRYPT_CAPI_KEY_CACHE_H
#define WINCRYPT_CAPI_KEY_CACHE_H

#ifdef __cplusplus
extern "C" {
#endif

/* capi_key_cache_begin opens a scope of the cache of unlocked containers. */
void capi_key_cache_begin(void);

/* capi_key_cache_end ends a scope opened by capi_key_cache_begin and wipes every entry of the
 * cache; the cache stays on while other scopes are open. An end without a scope open only wipes. */
void capi_key_cache_end(void);

#ifdef __cplusplus
}

namespace capi
{

/* A scope of the cache of unlocked containers for the owner's lifetime:
 *
 *   { capi::KeyCacheScope run; ... calls that open containers ... }   // wiped here
 */
class KeyCacheScope
{
  public:
    KeyCacheScope() { capi_key_cache_begin(); }
    ~KeyCacheScope() { capi_key_cache_end(); }
    KeyCacheScope(const KeyCacheScope &) = delete;
    KeyCacheScope &operator=(const KeyCacheScope &) = delete;
};

} // namespace capi
#endif

#endif /* WINCRYPT_CAPI_KEY_CACHE_H */
