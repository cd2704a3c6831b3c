/*
 * Registration of the system's additions to the crypto library, once per process.
 */
#include "kvt_additions.h"

#include <cstdio>
#include <mutex>

#include "kvt_err.h"
#include "kvt_objects.h"
#include "kvt_v3_signt.h"

namespace
{

// Runs the three registrations in order and stops at the first that fails, so 1 means all three
// succeeded; a failure of kvt_objects_register writes no message here.
int register_additions()
{
    if (!kvt_err_load_strings()) {
        std::fprintf(stderr, "kvt_additions_init: cannot load the error strings\n");
        return 0;
    }
    if (!kvt_objects_register()) {
        return 0;
    }
    if (!kvt_v3_ext_register()) {
        std::fprintf(stderr, "kvt_additions_init: cannot add the SMIMECapabilities extension method\n");
        return 0;
    }
    return 1;
}

} // namespace

extern "C" int kvt_additions_init(void)
{
    static std::once_flag once;
    static int result = 0;
    // call_once runs the registration in one thread while concurrent callers wait, so every caller
    // gets the first result and a failed registration is never retried.
    std::call_once(once, [] { result = register_additions(); });
    return result;
}
