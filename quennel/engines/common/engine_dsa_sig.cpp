// DSA signatures of the provider as the library's signature objects.
#include "engine_dsa_sig.h"

#include "base/kvt_ptr.h"

#include <openssl/bn.h>

namespace
{

// Sets *failed_step when the caller asked for it and gives the null result that every failure path
// returns.
DSA_SIG *fail(int *failed_step, int step)
{
    if (failed_step != nullptr) {
        *failed_step = step;
    }
    return nullptr;
}

} // namespace

extern "C" DSA_SIG *engine_dsa_sig_from_reversed(const unsigned char *value, size_t len, int *failed_step)
{
    if (failed_step != nullptr) {
        *failed_step = 0;
    }
    // An odd length cannot split into equal halves, and the 1024-byte cap keeps half small enough
    // for the int that BN_bin2bn takes.
    if (value == nullptr || len == 0 || len % 2 != 0 || len > 1024) {
        return fail(failed_step, 1);
    }
    const int half = static_cast<int>(len / 2);
    kvt_ptr<BIGNUM> s(BN_bin2bn(value, half, nullptr));
    if (!s) {
        return fail(failed_step, 2);
    }
    kvt_ptr<BIGNUM> r(BN_bin2bn(value + half, half, nullptr));
    if (!r) {
        return fail(failed_step, 3);
    }
    kvt_ptr<DSA_SIG> out(DSA_SIG_new());
    if (!out || !DSA_SIG_set0(out.get(), r.get(), s.get())) {
        return fail(failed_step, 4);
    }
    // DSA_SIG_set0 takes r and s only when it succeeds, so they are released here; on any earlier
    // failure the kvt_ptr holders free them.
    r.release();
    s.release();
    return out.release();
}
