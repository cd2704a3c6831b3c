// GOST keys whose private part lives outside the process: key records with a signing hook.
#include "kvt_external_key.h"

#include <cstring>

#include <openssl/err.h>

#include "engine_log.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "engines/gost/kvt_pubkey_check.h"

namespace
{

/*
 * An empty key of the type and ASN.1 method an engine of the list offers under pem_name, or null.
 * The lookup by PEM name is the library's only way to a method of one engine for one key without
 * making that engine the process's default for the whole key type.
 */
EVP_PKEY *key_of_named_method(const char *pem_name, int key_nid)
{
    kvt_ptr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_set_type_str(pkey.get(), pem_name, -1) != 1 ||
        EVP_PKEY_get_base_id(pkey.get()) != key_nid) {
        ERR_clear_error();
        return nullptr;
    }
    return pkey.release();
}

} // namespace

extern "C" EVP_PKEY *kvt_external_gost_key_new(int key_nid, int param_nid, const uint8_t *public_key,
                                               size_t public_key_len, const uint8_t *key_id,
                                               kvt_gost2012_sign_cb sign_cb, void *sign_ctx,
                                               kvt_gost2012_sign_ctx_free sign_ctx_free, const char *fn)
{
    return kvt_external_gost_key_new_named(nullptr, key_nid, param_nid, public_key, public_key_len, key_id,
                                           sign_cb, sign_ctx, sign_ctx_free, fn);
}

extern "C" EVP_PKEY *kvt_external_gost_key_new_named(const char *pem_name, int key_nid, int param_nid,
                                                     const uint8_t *public_key, size_t public_key_len,
                                                     const uint8_t *key_id, kvt_gost2012_sign_cb sign_cb,
                                                     void *sign_ctx, kvt_gost2012_sign_ctx_free sign_ctx_free,
                                                     const char *fn)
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
    /*
     * A key whose type and method are already set keeps them when assigned with EVP_PKEY_NONE;
     * assigning with the type would look the method up by type again.
     */
    kvt_ptr<EVP_PKEY> pkey(pem_name != nullptr ? key_of_named_method(pem_name, key_nid) : nullptr);
    const int assign_type = pkey ? EVP_PKEY_NONE : key_nid;
    if (!pkey) {
        pkey.reset(EVP_PKEY_new());
    }
    if (!pkey || EVP_PKEY_assign(pkey.get(), assign_type, record) != 1) {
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
