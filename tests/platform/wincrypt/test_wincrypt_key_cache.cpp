// The cache of unlocked containers (capi_key_cache.h), counted through the interposer's count of
// PIN derivations: with a scope open, many signatures with one container and one PIN derive its
// seal key once, whether the PIN is set on the handle or asked through the prompts interface; a
// wrong PIN is never kept; a container file changed during the scope derives again; the end of a
// scope leaves nothing kept, also when scopes nest; signing from several threads at once.
#include <gtest/gtest.h>

#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_key_cache.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <openssl/evp.h>

#include "base/kvt_ptr.h"
#include "capi_test_util.h"
#include "scripted_prompts.h"
#include "test_pki.h"
#include "test_process.h"
#include "wincrypt_interposer.h"

namespace
{

using Bytes = std::vector<unsigned char>;

const DWORD wrong_pin = static_cast<DWORD>(SCARD_W_WRONG_CHV);

// How a signature gets the container's PIN: set on the handle (as the toolkit does with a
// record's password), or asked through the prompts interface when the key is first used (as the
// desktop program's runs answer it).
enum class PinBy { set_on_handle, prompt };

class WincryptKeyCache : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { test_pki::init(); }

    WincryptKeyCache() { make_container(); }

    // (Re)creates container "run" under pin_ holding a fresh key, which key_ then holds.
    void make_container()
    {
        key_ = test_pki::make_key({"gost2012_256", "A", {}});
        ASSERT_TRUE(key_);
        ASSERT_EQ(ERROR_SUCCESS, capi_create_container("run", PROV_VELUMARK_GOST, key_.get(), AT_KEYEXCHANGE,
                                                       pin_.data(), pin_.size()));
    }

    void delete_container()
    {
        HCRYPTPROV none = 0;
        ASSERT_TRUE(CryptAcquireContextA(&none, "run", nullptr, PROV_VELUMARK_GOST, CRYPT_DELETEKEYSET));
    }

    std::string sealed_path() const { return root_.path() + "/containers/run/private.sealed"; }

    // One signature with a fresh handle of the container, as each toolkit call acquires one: 0 when
    // it was made and verifies under the container's key, else the error.
    DWORD sign(const std::string &pin, PinBy by = PinBy::set_on_handle, const char *container = "run")
    {
        std::optional<test_prompts::ScriptedPrompts> prompts;
        capi::ProvOwner prov;
        if (!CryptAcquireContextA(&prov.prov, container, nullptr, PROV_VELUMARK_GOST, 0)) {
            return GetLastError();
        }
        if (by == PinBy::prompt) {
            prompts.emplace(true);
            prompts->answer_key_password(pin);
        } else if (!CryptSetProvParam(prov.prov, PP_SIGNATURE_PIN,
                                      reinterpret_cast<const BYTE *>(pin.c_str()), 0)) {
            return GetLastError();
        }
        const Bytes digest(32, 0x5A);
        Bytes sig(64);
        DWORD sig_len = static_cast<DWORD>(sig.size());
        capi::HashOwner hash;
        if (!CryptCreateHash(prov.prov, CALG_GR3411_2012_256, 0, 0, &hash.hash) ||
            !CryptSetHashParam(hash.hash, HP_HASHVAL, digest.data(), 0) ||
            !CryptSignHashA(hash.hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &sig_len)) {
            return GetLastError();
        }
        // The provider's value is little-endian.
        const Bytes value(sig.rbegin(), sig.rend());
        kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        const bool verified =
            ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), value.data(), value.size(), digest.data(), digest.size()) == 1;
        return verified ? 0 : NTE_BAD_SIGNATURE;
    }

    // The PIN derivations made since the last call.
    unsigned long derived()
    {
        const unsigned long now = wincrypt_test_pin_derivations();
        const unsigned long delta = now - seen_;
        seen_ = now;
        return delta;
    }

    capi_test::ScopedRoot root_;
    const std::string pin_ = "Run-PIN-2024";
    test_pki::KeyPtr key_;
    unsigned long seen_ = wincrypt_test_pin_derivations();
};

// Signing many times in one scope derives once, however the PIN arrives; after the scope every
// signature derives again.
TEST_F(WincryptKeyCache, ManySignaturesInAScopeDeriveOnce)
{
    for (const PinBy by : {PinBy::set_on_handle, PinBy::prompt}) {
        SCOPED_TRACE(by == PinBy::prompt ? "prompt" : "set on the handle");
        {
            const capi::KeyCacheScope scope;
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(0u, sign(pin_, by)) << i;
            }
            EXPECT_EQ(1u, derived());
        }
        EXPECT_EQ(0u, sign(pin_, by));
        EXPECT_EQ(0u, sign(pin_, by));
        EXPECT_EQ(2u, derived());
    }
}

// Outside every scope nothing is kept.
TEST_F(WincryptKeyCache, OffUnlessAScopeIsOpen)
{
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0u, sign(pin_));
    }
    EXPECT_EQ(3u, derived());
}

// A wrong PIN is refused, not kept, and refused again after the right one was kept: it is derived
// each time and never served in place of the right one.
TEST_F(WincryptKeyCache, WrongPinIsNeverKept)
{
    const capi::KeyCacheScope scope;
    const struct Step {
        const char *pin;
        DWORD error;
        unsigned long derivations;
    } steps[] = {
        {"Run-PIN-2025", wrong_pin, 1}, {"Run-PIN-2024", 0, 1}, {"Run-PIN-2025", wrong_pin, 1},
        {"Run-PIN-202", wrong_pin, 1},  {"", wrong_pin, 1},     {"Run-PIN-2024", 0, 0},
        {"Run-PIN-2024", 0, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.pin);
        EXPECT_EQ(step.error, sign(step.pin));
        EXPECT_EQ(step.derivations, derived());
    }
    // Through the prompts interface alike.
    EXPECT_EQ(wrong_pin, sign("Run-PIN-2025", PinBy::prompt));
    EXPECT_EQ(1u, derived());
    EXPECT_EQ(0u, sign(pin_, PinBy::prompt));
    EXPECT_EQ(0u, derived());
}

// The container's sealed key changed during the scope is never served from the cache: a changed
// byte is refused as a wrong PIN after a derivation of its own, the same bytes in another folder
// are derived for that folder, and a container made again under the same PIN is derived once and
// signs with its new key.
TEST_F(WincryptKeyCache, ChangedContainerIsNotServedFromTheCache)
{
    const capi::KeyCacheScope scope;
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(1u, derived());

    const std::string original = vtest::read_file(sealed_path());
    ASSERT_FALSE(original.empty());
    for (const size_t at : {size_t{9}, original.size() / 2, original.size() - 1}) {
        SCOPED_TRACE(at);
        std::string changed = original;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        ASSERT_TRUE(vtest::write_file(sealed_path(), changed));
        EXPECT_EQ(wrong_pin, sign(pin_));
        EXPECT_EQ(1u, derived());
    }

    // The same bytes in another container's folder are another container.
    ASSERT_TRUE(vtest::write_file(sealed_path(), original));
    const std::string copy = root_.path() + "/containers/copy";
    ASSERT_EQ(0, mkdir(copy.c_str(), 0700));
    for (const char *file : {"container.info", "public.der", "private.sealed"}) {
        ASSERT_TRUE(
            vtest::write_file(copy + "/" + file, vtest::read_file(root_.path() + "/containers/run/" + file)));
    }
    EXPECT_EQ(0u, sign(pin_, PinBy::set_on_handle, "copy"));
    EXPECT_EQ(1u, derived());

    delete_container();
    make_container();
    EXPECT_NE(original, vtest::read_file(sealed_path()));
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(1u, derived());
}

// Scopes nest; the end of any scope wipes every entry, and the cache works while one is open.
TEST_F(WincryptKeyCache, EveryScopeEndWipes)
{
    capi_key_cache_begin();
    capi_key_cache_begin();
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(1u, derived());
    capi_key_cache_end();
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(1u, derived());
    capi_key_cache_end();
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(2u, derived());
    // An end without a scope open keeps the cache off.
    capi_key_cache_end();
    EXPECT_EQ(0u, sign(pin_));
    EXPECT_EQ(1u, derived());
}

// Signatures from several threads at once in one scope: each succeeds, and a derivation is made at
// most once per thread (those that began before any was kept).
TEST_F(WincryptKeyCache, ThreadsShareTheScope)
{
    const capi::KeyCacheScope scope;
    constexpr int threads = 4;
    constexpr int rounds = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                if (sign(pin_) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(0, failures.load());
    const unsigned long made = derived();
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, static_cast<unsigned long>(threads));
}

} // namespace
