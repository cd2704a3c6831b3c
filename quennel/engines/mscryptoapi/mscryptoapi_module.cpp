/*
 * The engine "mscryptoapi" as a loadable engine module (build/lib/mscryptoapi.so) for the OpenSSL
 * command line: "-engine gost -engine mscryptoapi" with OPENSSL_ENGINES naming the module folder.
 * Its bind registers the system's additions in the loading process first, as the module "gost"
 * does, and then runs the system's initialisation there: the provider layer under the engine works
 * only in a process that has initialised the library, and the command line does not run it.
 */
#include <cstring>

#include <openssl/engine.h>

#include "kvt_additions.h"
#include "kvt_init.h"
#include "mscryptoapi.h"

namespace
{

int bind_module(ENGINE *e, const char *id)
{
    if (id != nullptr && std::strcmp(id, MSCRYPTOAPI_ENGINE_ID) != 0) {
        return 0;
    }
    if (!kvt_additions_init()) {
        return 0;
    }
    /* A failure leaves the process uninitialised: the provider layer then refuses its calls. */
    (void)kvt_OPENSSL_add_all_algorithms_noconf();
    return bind_mscryptoapi(e, id);
}

} // namespace

extern "C" {
IMPLEMENT_DYNAMIC_CHECK_FN()
IMPLEMENT_DYNAMIC_BIND_FN(bind_module)
}
