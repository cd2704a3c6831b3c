// GOST keys whose private part lives outside the process: key records with a signing hook.
#include "kvt_external_key.h"

#include <cstring>

#include "engine_log.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "engines/gost/kvt_pubkey_check.h"

extern "C" EVP_PKEY *kvt_external_gost_key_new(int key_nid, int param_nid, const uint8_t *public_key,
                                               size_t public_key_len, const uint8_t *key_id,
                                               kvt_gost2012_sign_cb sign_cb, void *sign_ctx,
                                               kvt_gost2012_sign_ctx_free sign_ctx_free, const char *fn)
{
    if (fn == nullptr) {
        fn = "kvt_external_gost_key_new";
    }
    if (public_key == nullptr || sign_cb == nullptr) {
        engine_log_line("%s: no public key or signing hook", fn);
        return nullptr;
    }
    kvt_gost2012_key *record = kvt_gost2012_key_new();
    if (record == nullptr) {
        engine_log_line("%s: out of memory", fn);
        return nullptr;
    }
    const auto drop = [record]() { kvt_gost2012_key_free(record); };
    if (!fill_GOST2012_params(record, key_nid, param_nid)) {
        drop();
        return nullptr;
    }
    if (public_key_len != record->public_key_len) {
        engine_log_line("%s: public key of %zu bytes for a key of %u", fn, public_key_len,
                        static_cast<unsigned>(record->public_key_len));
        drop();
        return nullptr;
    }
    std::memcpy(record->public_key, public_key, public_key_len);
    if (!kvt_check_public_key_point(record, fn)) {
        drop();
        return nullptr;
    }
    if (key_id != nullptr) {
        std::memcpy(record->key_id, key_id, KVT_GOST_KEY_ID_SIZE);
    } else if (!pkcs11_id_gen(record->public_key, record->public_key_len, record->key_id)) {
        engine_log_line("%s: key id failed", fn);
        drop();
        return nullptr;
    }
    record->has_private_key = 0;
    kvt_ptr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_assign(pkey.get(), key_nid, record) != 1) {
        engine_log_line("%s: EVP_PKEY_assign failed", fn);
        drop();
        return nullptr;
    }
    // The key owns the record now; the hook's context goes with it only once nothing can fail.
    kvt_gost2012_key_set_sign_hook(record, sign_cb, sign_ctx, sign_ctx_free);
    return pkey.release();
}

extern "C" void *kvt_external_gost_key_ctx(const EVP_PKEY *pkey, kvt_gost2012_sign_cb sign_cb)
{
    const kvt_gost2012_key *record = pkey != nullptr ? kvt_gost2012_key_of(pkey) : nullptr;
    if (record == nullptr || sign_cb == nullptr || record->sign_cb != sign_cb) {
        return nullptr;
    }
    return record->sign_ctx;
}

extern "C" int kvt_external_gost_key_is(const EVP_PKEY *pkey)
{
    const kvt_gost2012_key *record = pkey != nullptr ? kvt_gost2012_key_of(pkey) : nullptr;
    return record != nullptr && record->sign_cb != nullptr ? 1 : 0;
}
