// The benchmarks' check of a signature through the toolkit's SsfVerify: what it gave (its code, each
// record's result and certificate, the content unwrapped), and whether that is code 0, one record of
// result 0 carrying the signer's certificate, and the document.
#ifndef VELUMARK_BENCH_SSF_VERIFY_H
#define VELUMARK_BENCH_SSF_VERIFY_H

#include "bench_util.h"

#include "ssf.h"

#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench
{

struct Verified {
    int32_t rc = -1;
    std::vector<uint32_t> results;
    std::vector<std::string> certificates;
    std::string content;
};

// SsfVerify (format, the address book pab) of signed_data, with the detached content when given.
inline Verified ssf_verify(const char *format, const std::string &pab, const std::string &signed_data,
                           const std::string *detached = nullptr)
{
    Verified v;
    SigRcpSsfInfoList results = nullptr;
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    v.rc = SsfVerify(
        format, static_cast<int32_t>(std::strlen(format)), 1,
        reinterpret_cast<const unsigned char *>(signed_data.data()), static_cast<int32_t>(signed_data.size()),
        detached != nullptr ? reinterpret_cast<const unsigned char *>(detached->data()) : nullptr,
        detached != nullptr ? static_cast<int32_t>(detached->size()) : 0, pab.data(),
        static_cast<int32_t>(pab.size()), nullptr, 0, &results, &out, &out_len);
    for (SigRcpSsfInfoList e = results; e != nullptr; e = e->next) {
        v.results.push_back(e->ptrSigRcp->uResult);
        v.certificates.emplace_back(e->ptrSigRcp->strSigRcpPassword,
                                    static_cast<size_t>(e->ptrSigRcp->strSigRcpPasswordL));
    }
    unsigned char *content = nullptr;
    int32_t content_len = 0;
    if (SsfDecode("PKCS7", 5, out, out_len, &content, &content_len) == 0) {
        v.content.assign(reinterpret_cast<char *>(content), static_cast<size_t>(content_len));
    }
    SsfDELOctetString(&content, &content_len);
    SsfDELOctetString(&out, &out_len);
    SsfDELSigRcpSsfInfoList(&results);
    return v;
}

// Whether the verification gave code 0, one record of result 0 with signer's certificate, and
// content.
inline bool verified_by(const Verified &v, X509 *signer, const std::string &content)
{
    return v.rc == 0 && v.results == std::vector<uint32_t>{0} && v.certificates.size() == 1 &&
           v.certificates[0] == der_of<X509>(signer, i2d_X509) && v.content == content;
}

} // namespace bench

#endif
