// References for the toolkit's password and key tests, made with the crypto library's own records:
// encrypted profile passwords ("gost89" CFB and "gost-mac", parameter set Z, under a given key),
// Base64, and content keys encrypted to a public key.
#ifndef VELUMARK_TESTS_SSF_KEYS_TEST_UTIL_H
#define VELUMARK_TESTS_SSF_KEYS_TEST_UTIL_H

#include "engines/gost/kvt_gost28147.h"
#include "kvt_objects.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace ssf_keys_test
{

inline std::string base64(const std::string &raw)
{
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

inline std::string unbase64(const std::string &text)
{
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return "";
    }
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; i--) {
        len--;
    }
    out.resize(len);
    return out;
}

inline size_t decoded_size(const std::string &text)
{
    return unbase64(text).size();
}

inline std::string hex_key(const std::string &hex)
{
    std::string key;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        key.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return key;
}

// Base64 of iv, the password encrypted with "gost89" (CFB, parameter set Z) and the "gost-mac"
// of iv and password under the key given as 64 hex digits; "" on failure.
inline std::string encrypt_password(const std::string &key_hex, const std::string &iv,
                                    const std::string &password)
{
    const std::string key = hex_key(key_hex);
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    const auto *v = reinterpret_cast<const unsigned char *>(iv.data());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    std::string enc(password.size(), '\0');
    int len = 0;
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_get_cipherbyname("gost89"), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), KVT_CTRL_PARAMSET, KVT_NID_GOST89_PARAM_Z, nullptr) <= 0 ||
        EVP_EncryptInit_ex(c.get(), nullptr, nullptr, k, v) != 1 ||
        (!password.empty() && EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char *>(enc.data()), &len,
                                                reinterpret_cast<const unsigned char *>(password.data()),
                                                static_cast<int>(password.size())) != 1)) {
        return "";
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    const std::string covered = iv + password;
    if (!m || EVP_DigestInit_ex(m.get(), EVP_get_digestbyname("gost-mac"), nullptr) != 1 ||
        EVP_MD_CTX_ctrl(m.get(), KVT_CTRL_PARAMSET, KVT_NID_GOST89_PARAM_Z, nullptr) <= 0 ||
        EVP_MD_CTX_ctrl(m.get(), KVT_CTRL_SET_KEY, 32, const_cast<char *>(key.data())) <= 0 ||
        EVP_DigestUpdate(m.get(), covered.data(), covered.size()) != 1 ||
        EVP_DigestFinal_ex(m.get(), mac, &mac_len) != 1 || mac_len < 4) {
        return "";
    }
    return base64(iv + enc + std::string(reinterpret_cast<char *>(mac), 4));
}

// data encrypted to the public key (RSA PKCS#1 v1.5, or the GOST key transport with a fixed
// UKM); "" on failure.
inline std::string encrypt_to(EVP_PKEY *key, const std::string &data)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) {
        return "";
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        if (EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_ENCRYPT, EVP_PKEY_CTRL_SET_IV, 8, ukm) <= 0) {
            return "";
        }
    }
    size_t len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, data.size()) <= 0) {
        return "";
    }
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len, in, data.size()) <=
        0) {
        return "";
    }
    out.resize(len);
    return out;
}

} // namespace ssf_keys_test

#endif
