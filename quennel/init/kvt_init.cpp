/*
 * Initialisation of the crypto library for the whole system, once per process: the library
 * itself without any configuration file, the system's additions, then the engines.
 */
#include "kvt_init.h"

#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include "kvt_additions.h"
#include "kvt_initialised.h"
#include "engines/gost/kvt_eng_2012.h"
#include "engines/pkcs11/pkcs11_engine.h"
#include "engines/mscryptoapi/mscryptoapi.h"
#include "engines/rand/qprng_rand.h"

namespace
{

/*
 * The system's engines in loading order. Registration keeps the engines of one algorithm in list
 * order, so the first engine loaded serves every algorithm it shares with later ones: "gost"
 * comes first, then "rand", "pkcs11", "mscryptoapi".
 */
struct EngineLoader {
    const char *id;
    int (*load)(void);
};

const EngineLoader kEngineLoaders[] = {
    {KVT_GOST_ENGINE_ID, kvt_ENGINE_load_gost},
    {QPRNG_RAND_ENGINE_ID, kvt_ENGINE_load_rand},
    {PKCS11_ENGINE_ID, kvt_ENGINE_load_pkcs11},
    {MSCRYPTOAPI_ENGINE_ID, ENGINE_load_mscryptoapi},
};

/* The listed engine of that id with a structural reference, or null; the list is walked. */
ENGINE *listed_engine(const char *id)
{
    for (ENGINE *e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
        if (std::strcmp(ENGINE_get_id(e), id) == 0) {
            return e;
        }
    }
    return nullptr;
}

/*
 * engine_listed tells whether the library's list has an engine of that id. An engine is listed
 * already when the OpenSSL command line loaded a module of the system ("-engine gost") before a
 * module that carries this initialisation (the module "mscryptoapi", whose bind runs it) does. The
 * list is walked rather than asked by id, which would try to load a module of that name.
 */
bool engine_listed(const char *id)
{
    ENGINE *e = listed_engine(id);
    ENGINE_free(e);
    return e != nullptr;
}

int load_engines()
{
    if (!OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr)) {
        return 0;
    }
    int all_loaded = 1;
    for (const EngineLoader &loader : kEngineLoaders) {
        /* An engine that fails to bind is left out; the others still load. */
        if (!engine_listed(loader.id) && !loader.load()) {
            all_loaded = 0;
        }
    }
    ENGINE_register_all_complete();
    /*
     * The engine "mscryptoapi" registers nothing of its own accord. Its ASN.1 key methods are
     * registered so that its provider keys find them by their PEM names, and "gost" is made the
     * default of the GOST key types' ASN.1 methods: a later registration of all engines moves
     * every engine but "mscryptoapi" to the end of the table, which must not hand it those types.
     */
    ENGINE *m = listed_engine(MSCRYPTOAPI_ENGINE_ID);
    ENGINE *g = listed_engine(KVT_GOST_ENGINE_ID);
    if (m != nullptr && g != nullptr &&
        (!ENGINE_register_pkey_asn1_meths(m) || !ENGINE_set_default_pkey_asn1_meths(g))) {
        all_loaded = 0;
    }
    ENGINE_free(m);
    ENGINE_free(g);
    /* The library may have chosen its own random method already; every draw goes to "rand". */
    if (!kvt_rand_set_default()) {
        all_loaded = 0;
    }
    return all_loaded;
}

int initialise()
{
    if (!OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                 OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                             nullptr)) {
        return 0;
    }
    const int additions = kvt_additions_init();
    const int engines = kvt_ENGINE_load_builtin_engines();
    return additions && engines;
}

} // namespace

extern "C" int kvt_ENGINE_load_builtin_engines(void)
{
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] { result = load_engines(); });
    return result;
}

extern "C" int kvt_OPENSSL_add_all_algorithms_noconf(void)
{
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        result = initialise();
        if (result == 1) {
            kvt_library_set_initialised();
        }
    });
    return result;
}
