// The soft token's configuration reader (st::config_load, what C_Initialize runs first): the
// input is the file that VELUMARK_SOFTTOKEN_CONF names, reached through a memory file. Only the
// reader runs, never the opening of the tokens it names, whose folders a mutated file could put
// anywhere. A file the reader accepts must give slots within the reader's own rules.
#include "st_internal.h"

#include "keyseal/keyseal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = [] {
        const int f = memfd_create("softtoken.conf", MFD_CLOEXEC);
        if (f < 0) {
            std::abort();
        }
        setenv("VELUMARK_SOFTTOKEN_CONF", ("/proc/self/fd/" + std::to_string(f)).c_str(), 1);
        return f;
    }();
    if (size > (1u << 16)) {
        return -1;
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    std::vector<st::SlotConfig> slots;
    if (st::config_load(&slots) != CKR_OK) {
        if (!slots.empty()) {
            std::abort();
        }
        return 0;
    }
    std::set<CK_SLOT_ID> ids;
    for (const st::SlotConfig &c : slots) {
        if (!ids.insert(c.id).second || c.label.size() > 32 || c.serial.size() > 16 || c.dir.empty() ||
            c.max_tries == 0 || c.max_tries > 1000000 || c.kdf_iter > KEYSEAL_MAX_ITERATIONS ||
            (c.kdf_iter != 0 && c.kdf_iter < KEYSEAL_MIN_ITERATIONS)) {
            std::abort();
        }
    }
    return 0;
}
