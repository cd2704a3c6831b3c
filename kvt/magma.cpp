/*
 * Magma block cipher, GOST R 34.12-2015, section 5 (RFC 8891): key words (5.3) and the block
 * functions (5.4, 5.5) over the GOST 28147-89 rounds with the param-Z substitution.
 */
#include "magma.h"

#include "magma_impl.h"

extern "C" int magma_expand_key(const uint8_t *key, uint32_t *key_words)
{
    if (key == nullptr || key_words == nullptr) {
        return KVT_ERR_ARG;
    }
    for (int i = 0; i < KVT_MAGMA_KEY_WORDS; ++i) {
        key_words[i] = kvt_load_be32(key + 4 * i);
    }
    return KVT_OK;
}

extern "C" int magma_encrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *key_words)
{
    if (in == nullptr || out == nullptr || key_words == nullptr) {
        return KVT_ERR_ARG;
    }
    const kvt::magma::Key key(key_words);
    kvt_store_be64(out, kvt::magma::encrypt(key, kvt_load_be64(in)));
    return KVT_OK;
}

extern "C" int magma_decrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *key_words)
{
    if (in == nullptr || out == nullptr || key_words == nullptr) {
        return KVT_ERR_ARG;
    }
    const kvt::magma::Key key(key_words);
    kvt_store_be64(out, kvt::magma::decrypt(key, kvt_load_be64(in)));
    return KVT_OK;
}
