/*
 * The process-wide record of a successful initialisation of the crypto library.
 */
#include "kvt_initialised.h"

#include <atomic>

namespace
{

std::atomic<bool> initialised{false};

} // namespace

extern "C" int kvt_library_initialised(void)
{
    return initialised.load(std::memory_order_acquire) ? 1 : 0;
}

extern "C" void kvt_library_set_initialised(void)
{
    initialised.store(true, std::memory_order_release);
}
