/*
 * Key objects and passwords of the toolkit: the decryption of content-encryption keys with a
 * software key, freeing loaded keys, encrypted profile passwords and the two password prompts.
 */
#include "ssf_keys.h"

#include "ssf_init.h"
#include "ssf_utils.h"
#include "ssf_token.h"
#include "trace_log.h"

#include "engines/gost/kvt_gost28147.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"

#include "prompts/prompts.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

/* ---- Content-encryption keys ------------------------------------------------------------------ */

namespace
{

/* The length of a GOST 28147-89 content-encryption key, the only one the toolkit's envelopes use. */
constexpr int kSessionKeySize = 32;

/* Decrypts the content-encryption key with a software key into out: kSessionKeySize, or -1. */
int decrypt_session_key(const char *func, EVP_PKEY *key, int enc_len, unsigned char *out,
                        const unsigned char *enc)
{
    if (key == nullptr || out == nullptr || enc == nullptr || enc_len <= 0) {
        log_error("%s() : bad arguments", func);
        return -1;
    }
    const kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) {
        log_error("%s() 1 : EVP_PKEY_CTX_new() failed", func);
        log_crypto_errors();
        return -1;
    }
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) {
        log_error("%s() 2 : EVP_PKEY_decrypt_init() failed", func);
        log_crypto_errors();
        return -1;
    }
    size_t room = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &room, enc, static_cast<size_t>(enc_len)) <= 0 || room == 0) {
        log_error("%s() 3 : EVP_PKEY_decrypt() failed", func);
        log_crypto_errors();
        return -1;
    }
    /*
     * The size query gives the most the key can return (32 for the GOST key transport, the
     * modulus size for RSA): decrypt into room of that size and keep the key only when it is
     * exactly a content-encryption key.
     */
    std::vector<unsigned char> plain(room);
    size_t got = room;
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &got, enc, static_cast<size_t>(enc_len)) <= 0) {
        OPENSSL_cleanse(plain.data(), plain.size());
        log_error("%s() 5 : EVP_PKEY_decrypt() failed", func);
        log_crypto_errors();
        return -1;
    }
    if (got != static_cast<size_t>(kSessionKeySize)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        log_error("%s() 4 : dec_key_size is %d, not %d", func, static_cast<int>(got), kSessionKeySize);
        return -1;
    }
    std::memcpy(out, plain.data(), got);
    OPENSSL_cleanse(plain.data(), plain.size());
    return kSessionKeySize;
}

} // namespace

extern "C" int SSF_EVP_PKEY_decrypt(EVP_PKEY *key, int enc_len, unsigned char *out, const unsigned char *enc)
{
    static const char *const func = "SSF_EVP_PKEY_decrypt";
    log_debug("%s() begin, dec_key = 0x%p, enc_key = 0x%p, enc_key_len = %d, private_key = 0x%p", func,
              static_cast<void *>(out), static_cast<const void *>(enc), enc_len, static_cast<void *>(key));
    const int rc = decrypt_session_key(func, key, enc_len, out, enc);
    log_debug("%s() end, return code = %d", func, rc);
    return rc;
}

extern "C" int ssf_decrypt_session_key(int enc_len, EVP_PKEY *key, unsigned char *out,
                                       const unsigned char *enc)
{
    /*
     * GOST token keys agree on the token and unwrap here. RSA token keys decrypt through the
     * library, whose RSA method of the key decrypts on the token.
     */
    const ssf_token_key_ctx *token = is_token_or_csp_key(key) != 0 ? ssf_token_key_ctx_of(key) : nullptr;
    if (token != nullptr && token->key_nid != 0) {
        if (enc == nullptr || enc_len <= 0) {
            log_error("%s() : bad arguments", "ssf_decrypt_session_key");
            return -1;
        }
        return TOKEN_PKEY_decrypt(enc, out, static_cast<size_t>(enc_len), token);
    }
    return SSF_EVP_PKEY_decrypt(key, enc_len, out, enc);
}

extern "C" int ssf_pkey_free(EVP_PKEY *key)
{
    if (key == nullptr) {
        return 0;
    }
    EVP_PKEY_free(key);
    return 1;
}

/* ---- Encrypted profile passwords -------------------------------------------------------------- */

namespace
{

constexpr size_t kPasswordIvSize = 8;
constexpr size_t kPasswordMacSize = 4;
constexpr size_t kPasswordKeySize = 32;
constexpr size_t kMaxDecryptedPassword = 1023;

/* The key of common:password_encryption_key (64 hex digits) into key; false when malformed. */
bool password_key(unsigned char key[kPasswordKeySize])
{
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    const char *hex = config.password_encryption_key.c_str();
    if (config.password_encryption_key.size() != 2 * kPasswordKeySize) {
        return false;
    }
    for (size_t i = 0; i < kPasswordKeySize; i++) {
        unsigned value = 0;
        for (size_t k = 0; k < 2; k++) {
            const char c = hex[2 * i + k];
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                OPENSSL_cleanse(key, kPasswordKeySize);
                return false;
            }
            value = value * 16 + digit;
        }
        key[i] = static_cast<unsigned char>(value);
    }
    return true;
}

/* Decrypts n bytes of GOST 28147-89 CFB (parameter set Z) into out; true on success. */
bool gost89_cfb_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in, size_t n,
                        unsigned char *out)
{
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("gost89");
    const kvt_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), KVT_CTRL_PARAMSET, KVT_NID_GOST89_PARAM_Z, nullptr) <= 0 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) {
        return false;
    }
    int len = 0;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1) {
        return false;
    }
    return true;
}

/* The 4-byte GOST 28147-89 MAC (parameter set Z) of data into mac; true on success. */
bool gost89_mac(const unsigned char *key, const unsigned char *data, size_t n, unsigned char *mac)
{
    const EVP_MD *md = EVP_get_digestbyname("gost-mac");
    const kvt_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (md == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_PARAMSET, KVT_NID_GOST89_PARAM_Z, nullptr) <= 0 ||
        EVP_MD_CTX_ctrl(ctx.get(), KVT_CTRL_SET_KEY, static_cast<int>(kPasswordKeySize),
                        const_cast<unsigned char *>(key)) <= 0 ||
        EVP_DigestUpdate(ctx.get(), data, n) != 1) {
        return false;
    }
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int full_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), full, &full_len) != 1 || full_len < kPasswordMacSize) {
        return false;
    }
    std::memcpy(mac, full, kPasswordMacSize);
    OPENSSL_cleanse(full, sizeof full);
    return true;
}

} // namespace

extern "C" char *DecryptPassword(const char *text)
{
    static const char *const func = "DecryptPassword";
    if (text == nullptr) {
        log_error("%s() : password text is NULL", func);
        return nullptr;
    }
    /* The encrypted text is as secret as the password: it never goes into the log. */
    const size_t text_len = std::strlen(text);
    if (text_len > 0x7fffffff) {
        log_error("%s() 1 : base64_decode() failed", func);
        return nullptr;
    }
    unsigned char *decoded = nullptr;
    int32_t raw_len = 0;
    if (base64_decode(&decoded, &raw_len, reinterpret_cast<const unsigned char *>(text),
                      static_cast<int32_t>(text_len), 1) != 0) {
        log_error("%s() 1 : base64_decode() failed", func);
        return nullptr;
    }
    const size_t n = static_cast<size_t>(raw_len);
    const kvt_secret raw_bytes = kvt_secret::take_bytes(decoded, n);
    const unsigned char *const raw = raw_bytes.data();

    log_write("%s() : password len = %d", func,
              raw_len - static_cast<int32_t>(kPasswordIvSize + kPasswordMacSize));
    if (n < kPasswordIvSize + kPasswordMacSize) {
        log_error("%s() 2 : wrong password len", func);
        return nullptr;
    }
    const size_t pw_len = n - kPasswordIvSize - kPasswordMacSize;
    if (pw_len > kMaxDecryptedPassword) {
        log_error("%s() 2 : password longer than %d characters", func,
                  static_cast<int>(kMaxDecryptedPassword));
        return nullptr;
    }
    unsigned char key[kPasswordKeySize];
    if (!password_key(key)) {
        log_error("%s() : common:password_encryption_key is not 64 hex digits", func);
        return nullptr;
    }
    /* IV, then the decrypted password and a NUL: what the MAC covers up to the first NUL. */
    std::vector<unsigned char> plain(kPasswordIvSize + pw_len + 1, 0);
    std::memcpy(plain.data(), raw, kPasswordIvSize);
    unsigned char mac[kPasswordMacSize];
    const bool decrypted =
        gost89_cfb_decrypt(key, raw, raw + kPasswordIvSize, pw_len, plain.data() + kPasswordIvSize);
    const size_t covered =
        kPasswordIvSize + std::strlen(reinterpret_cast<const char *>(plain.data() + kPasswordIvSize));
    const bool maced = decrypted && gost89_mac(key, plain.data(), covered, mac);
    OPENSSL_cleanse(key, sizeof key);
    char *password = nullptr;
    if (!decrypted || !maced) {
        log_error("%s() 3 : GOST 28147-89 decryption or MAC failed", func);
        log_crypto_errors();
    } else if (CRYPTO_memcmp(mac, raw + n - kPasswordMacSize, kPasswordMacSize) != 0) {
        log_error("%s() 3 : imito does not match", func);
    } else {
        password = static_cast<char *>(OPENSSL_malloc(pw_len + 1));
        if (password == nullptr) {
            log_error("%s() : OPENSSL_malloc( %d ) failed", func, static_cast<int>(pw_len + 1));
        } else {
            std::memcpy(password, plain.data() + kPasswordIvSize, pw_len);
            password[pw_len] = '\0';
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(mac, sizeof mac);
    return password;
}

/* ---- Prompts ----------------------------------------------------------------------------------- */

namespace
{

constexpr size_t kPromptBuffer = 1024;

/* The answers live here until the next prompt (or exit) wipes them. */
struct PromptBuffers {
    kvt_secret password;
    kvt_secret login_pwd;
    PromptBuffers()
    {
        password.resize(kPromptBuffer);
        login_pwd.resize(2 * kPromptBuffer);
    }
};

PromptBuffers &prompt_buffers()
{
    static PromptBuffers buffers;
    return buffers;
}

} // namespace

extern "C" char *ask_key_password(const char *extra, int min_len, int max_len)
{
    char *const buf = prompt_buffers().password.chars();
    OPENSSL_cleanse(buf, kPromptBuffer);
    /* The prompt waits for its user: the lines leading to it are in the file first. */
    log_batch_flush();
    /* The question, the caller's text under it, and the length line when both bounds are given. */
    std::string text = "Пожалуйста, введите пароль:";
    if (extra != nullptr) {
        text += "\n";
        text += extra;
    }
    if (min_len != -1 && max_len != -1) {
        char bounds[96];
        std::snprintf(bounds, sizeof bounds, "\nДлина: от %d до %d символов", min_len, max_len);
        text += bounds;
    }
    const size_t lo = min_len < 0 ? 0 : static_cast<size_t>(min_len);
    size_t hi = max_len < 0 ? PROMPT_NO_LIMIT : static_cast<size_t>(max_len);
    if (hi == PROMPT_NO_LIMIT || hi > kPromptBuffer - 1) {
        hi = kPromptBuffer - 1;
    }
    if (prompts_key_password(nullptr, text.c_str(), nullptr, lo, hi, buf, kPromptBuffer) != PROMPT_OK ||
        buf[0] == '\0') {
        OPENSSL_cleanse(buf, kPromptBuffer);
        return nullptr;
    }
    return buf;
}

extern "C" char *ask_proxy_login_pwd(void)
{
    char *const out = prompt_buffers().login_pwd.chars();
    OPENSSL_cleanse(out, 2 * kPromptBuffer);
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    std::string proxy = config.proxy_host;
    if (!config.proxy_port.empty()) {
        proxy += ":" + config.proxy_port;
    }
    char user[kPromptBuffer] = {};
    char password[kPromptBuffer] = {};
    char *result = nullptr;
    if (prompts_proxy_login(proxy.c_str(), user, sizeof user, password, sizeof password) == PROMPT_OK &&
        user[0] != '\0' && password[0] != '\0') {
        std::snprintf(out, 2 * kPromptBuffer, "%s:%s", user, password);
        result = out;
    }
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(password, sizeof password);
    return result;
}
