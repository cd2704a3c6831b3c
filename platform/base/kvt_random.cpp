/*
 * Fills a buffer from getrandom(2), looping over interrupted calls and short reads.
 */
#include "kvt_random.h"

#include "kvt_wipe.h"

#include <cerrno>

#include <sys/random.h>

extern "C" int kvt_random_fill(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    size_t left = len;
    while (left > 0) {
        const ssize_t got = getrandom(p, left, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            const int e = got < 0 ? errno : EIO;
            // Wipes only the len - left bytes filled so far; a zero-byte result becomes EIO.
            kvt_wipe(buf, len - left);
            errno = e;
            return 0;
        }
        p += got;
        left -= static_cast<size_t>(got);
    }
    return 1;
}
