/*
 * The engine "pkcs11" as a loadable engine module (build/lib/pkcs11.so) for the OpenSSL command
 * line.
 */
#include <cstring>

#include <openssl/engine.h>

#include "kvt_additions.h"
#include "pkcs11_engine.h"

namespace
{

int bind_module(ENGINE *e, const char *id)
{
    if (id != nullptr && std::strcmp(id, PKCS11_ENGINE_ID) != 0) {
        return 0;
    }
    if (!kvt_additions_init()) {
        return 0;
    }
    return bind_pkcs11(e);
}

} // namespace

extern "C" {
IMPLEMENT_DYNAMIC_CHECK_FN()
IMPLEMENT_DYNAMIC_BIND_FN(bind_module)
}
