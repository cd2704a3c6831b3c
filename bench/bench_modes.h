// The checks of the benchmarks of the core's cipher modes and MACs, made before their rows are
// timed: a mode's round trip and a MAC's known answer, through the context interface the rows
// time (init, update, final; 0 for success).
#ifndef VELUMARK_BENCH_MODES_H
#define VELUMARK_BENCH_MODES_H

#include "bench_util.h"

#include "base/kvt_wipe.h"

#include <cstdint>
#include <vector>

namespace bench
{

// Whether 4 KiB encrypted by a context of init(ctx, 1) and decrypted by one of init(ctx, 0) come
// back, changed in between.
template <class Ctx, class Init, class Update> bool mode_round_trip(Init init, Update update)
{
    std::vector<uint8_t> in(4096), mid(in.size()), back(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    Ctx enc;
    Ctx dec;
    const bool ok = init(&enc, 1) == 0 && init(&dec, 0) == 0 &&
                    update(&enc, in.data(), mid.data(), in.size()) == 0 &&
                    update(&dec, mid.data(), back.data(), in.size()) == 0 && mid != in && back == in;
    kvt_wipe(&enc, sizeof enc);
    kvt_wipe(&dec, sizeof dec);
    return ok;
}

// Whether the MAC of a context of init(ctx, key) over the message is the known answer (all hex).
template <class Ctx, class Init, class Update, class Final>
bool mac_known_answer(Init init, Update update, Final final, const char *key_hex, const char *msg_hex,
                      const char *mac_hex)
{
    const std::vector<uint8_t> key = unhex(key_hex);
    const std::vector<uint8_t> msg = unhex(msg_hex);
    const std::vector<uint8_t> expected = unhex(mac_hex);
    std::vector<uint8_t> mac(expected.size());
    Ctx ctx;
    const bool ok = init(&ctx, key.data()) == 0 && update(&ctx, msg.data(), msg.size()) == 0 &&
                    final(&ctx, mac.data()) == 0 && mac == expected;
    kvt_wipe(&ctx, sizeof ctx);
    return ok;
}

} // namespace bench

#endif
