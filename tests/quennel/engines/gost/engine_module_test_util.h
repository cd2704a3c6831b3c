// Loading the engine module into a test process through the library's "dynamic" engine, as a
// program that does not link the system loads it, and letting it go again.
#ifndef VELUMARK_TESTS_ENGINE_MODULE_TEST_UTIL_H
#define VELUMARK_TESTS_ENGINE_MODULE_TEST_UTIL_H

#include <openssl/engine.h>

namespace module_test
{

// Loads the module at path and binds its engine; null when that fails. The caller owns the engine.
inline ENGINE *load_engine_module(const char *path)
{
    ENGINE *e = ENGINE_by_id("dynamic");
    if (e != nullptr &&
        (!ENGINE_ctrl_cmd_string(e, "SO_PATH", path, 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0))) {
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

// Lets the engine go. Its bind registered it for its algorithms, and the library's tables keep
// no reference, so it is taken out of them first.
inline void unload_engine_module(ENGINE *e)
{
    ENGINE_unregister_digests(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_free(e);
}

} // namespace module_test

#endif
