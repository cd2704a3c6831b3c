// The cache of unlocked containers: seal keys derived from a PIN that opened a container, kept
// while a scope is open (the rules are in capi_key_cache.h). The container's opening
// (wincrypt_prov.cpp) asks it before deriving and fills it after a successful opening.
#include "capi_key_cache.h"

#include "wincrypt_internal.h"

#include <algorithm>
#include <mutex>

#include "keyseal/keyseal.h"

namespace wincrypt
{
namespace
{

// A run uses one or a few containers; beyond this the oldest entry goes.
constexpr size_t max_entries = 16;

struct entry {
    std::string dir;
    std::vector<uint8_t> sealed;
    kvt_secret pin;
    kvt_secret key;
};

struct key_cache {
    std::mutex mu;
    unsigned long scopes = 0; // open scopes
    uint64_t epoch = 0;       // scopes ended so far
    std::vector<entry> entries;
};

key_cache &cache()
{
    static key_cache c;
    return c;
}

// The entry of the folder and sealed bytes, whatever its PIN; null when there is none. Neither is
// secret: the sealed bytes are the file as it lies on disk.
entry *entry_of(key_cache &c, const std::string &dir, const std::vector<uint8_t> &sealed)
{
    for (entry &e : c.entries) {
        if (e.dir == dir && e.sealed == sealed) {
            return &e;
        }
    }
    return nullptr;
}

} // namespace

bool seal_key_lookup(const std::string &dir, const std::vector<uint8_t> &sealed, const char *pin,
                     size_t pin_len, unsigned char *key, seal_key_ticket &ticket)
{
    key_cache &c = cache();
    const std::lock_guard<std::mutex> lock(c.mu);
    ticket.open = c.scopes > 0;
    ticket.epoch = c.epoch;
    const entry *e = ticket.open ? entry_of(c, dir, sealed) : nullptr;
    // The PIN is compared in time that depends on the lengths only.
    if (e == nullptr || !e->pin.equals(pin, pin_len)) {
        return false;
    }
    std::copy(e->key.data(), e->key.data() + KEYSEAL_KEY_SIZE, key);
    return true;
}

void seal_key_keep(const seal_key_ticket &ticket, const std::string &dir, const std::vector<uint8_t> &sealed,
                   const char *pin, size_t pin_len, const unsigned char *key)
{
    key_cache &c = cache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (!ticket.open || c.scopes == 0 || c.epoch != ticket.epoch) {
        return;
    }
    entry *e = entry_of(c, dir, sealed);
    if (e == nullptr) {
        if (c.entries.size() >= max_entries) {
            c.entries.erase(c.entries.begin());
        }
        c.entries.push_back(entry{dir, sealed, kvt_secret(), kvt_secret()});
        e = &c.entries.back();
    }
    e->pin.assign(pin, pin_len);
    e->key.assign(key, KEYSEAL_KEY_SIZE);
}

} // namespace wincrypt

extern "C" void capi_key_cache_begin(void)
{
    wincrypt::key_cache &c = wincrypt::cache();
    const std::lock_guard<std::mutex> lock(c.mu);
    ++c.scopes;
}

extern "C" void capi_key_cache_end(void)
{
    wincrypt::key_cache &c = wincrypt::cache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (c.scopes > 0) {
        --c.scopes;
    }
    ++c.epoch;
    // Each kvt_secret wipes its bytes as it dies.
    c.entries.clear();
}
