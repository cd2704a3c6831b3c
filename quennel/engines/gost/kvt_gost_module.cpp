/*
 * The engine "gost" as a loadable engine module of the crypto library's "dynamic" engine, for
 * programs that do not link the system (the OpenSSL command line: "-engine /path/to/gost.so").
 * Its bind first registers the system's additions (objects and their names, string-table rows,
 * extension methods, error strings) in the loading process, then binds the engine. The module is
 * linked to stay mapped once loaded (see CMakeLists.txt), since the library keeps pointers into it.
 */
#include <cstring>

#include <openssl/engine.h>

#include "kvt_additions.h"
#include "kvt_eng_2012.h"

namespace
{

int bind_module(ENGINE *e, const char *id)
{
    /*
     * The command line first tries the module under the id it was given (the path) and only then
     * binds it without one: a bind refused for its id registers nothing.
     */
    if (id != nullptr && std::strcmp(id, KVT_GOST_ENGINE_ID) != 0) {
        return 0;
    }
    if (!kvt_additions_init()) {
        return 0;
    }
    return bind_gost(e, id);
}

} // namespace

extern "C" {
IMPLEMENT_DYNAMIC_CHECK_FN()
IMPLEMENT_DYNAMIC_BIND_FN(bind_module)
}
