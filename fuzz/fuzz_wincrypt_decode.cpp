// The provider layer's structure decoder, CryptDecodeObjectEx, over each structure type it
// offers (X509_OCTET_STRING, PKCS_CONTENT_INFO), with and without CRYPT_DECODE_NOCOPY_FLAG: size,
// then data. The size asked for must be the size used, a buffer one byte short must be refused
// with ERROR_MORE_DATA, and what decodes must encode (CryptEncodeObjectEx) to bytes that decode
// to the same structure.
#include "wincrypt/wincrypt.h"

#include "fuzz_init.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

bool same_blob(const CRYPT_DATA_BLOB &a, const CRYPT_DATA_BLOB &b)
{
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// Decodes into a buffer of the size the decoder asks for; empty when it fails.
std::vector<BYTE> decode(LPCSTR type, const BYTE *der, DWORD len, DWORD flags)
{
    DWORD need = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, der, len, flags, nullptr, nullptr, &need)) {
        return {};
    }
    // Room after the structure shows writes past the size given.
    std::vector<BYTE> out(need + 16, 0xA5);
    DWORD got = need;
    if (need > 0) {
        DWORD short_len = need - 1;
        if (CryptDecodeObjectEx(X509_ASN_ENCODING, type, der, len, flags, nullptr, out.data(), &short_len) ||
            GetLastError() != ERROR_MORE_DATA || short_len != need) {
            std::abort();
        }
    }
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, der, len, flags, nullptr, out.data(), &got) ||
        got != need) {
        std::abort();
    }
    for (size_t i = need; i < out.size(); ++i) {
        if (out[i] != 0xA5) {
            std::abort();
        }
    }
    out.resize(need);
    return out;
}

std::vector<BYTE> encode(LPCSTR type, const void *info)
{
    DWORD len = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, info, 0, nullptr, nullptr, &len)) {
        std::abort();
    }
    std::vector<BYTE> der(len);
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, info, 0, nullptr, der.data(), &len) ||
        len != der.size()) {
        std::abort();
    }
    return der;
}

void check_octet_string(const BYTE *data, DWORD size, DWORD flags)
{
    const std::vector<BYTE> first = decode(X509_OCTET_STRING, data, size, flags);
    if (first.empty()) {
        return;
    }
    const auto *blob = reinterpret_cast<const CRYPT_DATA_BLOB *>(first.data());
    const std::vector<BYTE> der = encode(X509_OCTET_STRING, blob);
    const std::vector<BYTE> again = decode(X509_OCTET_STRING, der.data(), static_cast<DWORD>(der.size()), 0);
    if (again.empty() || !same_blob(*blob, *reinterpret_cast<const CRYPT_DATA_BLOB *>(again.data()))) {
        std::abort();
    }
}

void check_content_info(const BYTE *data, DWORD size, DWORD flags)
{
    const std::vector<BYTE> first = decode(PKCS_CONTENT_INFO, data, size, flags);
    if (first.empty()) {
        return;
    }
    const auto *ci = reinterpret_cast<const CRYPT_CONTENT_INFO *>(first.data());
    const std::vector<BYTE> der = encode(PKCS_CONTENT_INFO, ci);
    const std::vector<BYTE> again = decode(PKCS_CONTENT_INFO, der.data(), static_cast<DWORD>(der.size()), 0);
    const auto *back = reinterpret_cast<const CRYPT_CONTENT_INFO *>(again.data());
    if (again.empty() || std::strcmp(ci->pszObjId, back->pszObjId) != 0 ||
        !same_blob(ci->Content, back->Content)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_init();
    if (size > (1u << 20)) {
        return -1;
    }
    const DWORD len = static_cast<DWORD>(size);
    for (const DWORD flags : {0u, CRYPT_DECODE_NOCOPY_FLAG}) {
        check_octet_string(data, len, flags);
        check_content_info(data, len, flags);
    }
    ERR_clear_error();
    return 0;
}
