// GUIDs and their text, and the module's lock count.
#include "winshell.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace
{
// Number of module locks still held, shared by the three functions below. It is atomic, so threads
// can change it without a mutex.
std::atomic<LONG> module_locks{0};
}

BOOL IsEqualGUID(REFGUID a, REFGUID b)
{
    // The fields are compared one by one, and Data4's eight bytes are compared with memcmp, so
    // struct padding never affects the result.
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
                   std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0
               ? TRUE
               : FALSE;
}

std::string winshell_guid_text(REFGUID guid)
{
    // The braced form is 38 characters, as in {00000000-0000-0000-0000-000000000000}, and the
    // array adds one byte for the closing zero.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

void winshell_module_lock()
{
    module_locks.fetch_add(1);
}

void winshell_module_unlock()
{
    module_locks.fetch_sub(1);
}

LONG winshell_module_lock_count()
{
    return module_locks.load();
}
