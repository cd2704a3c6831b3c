// The per-thread last-error value of the stand-in layers (GetLastError/SetLastError).
#include "windows_types.h"

namespace
{
thread_local DWORD last_error = 0;
}

extern "C" DWORD GetLastError(void)
{
    return last_error;
}

extern "C" void SetLastError(DWORD code)
{
    last_error = code;
}
