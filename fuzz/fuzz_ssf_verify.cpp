// SsfVerify on outside signed data ("PKCS7", certificates from the message): the input is the
// signed data; attached signatures made by SsfSign are the seeds. The address book is the folder
// of make_seeds' key pair (VELUMARK_FUZZ_KEYS/pab, holding the seeds' signer), or an empty one.
// The result records and the content handed out are released after each input.
#include "ssf.h"
#include "ssf_fuzz_env.h"

#include <openssl/err.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

std::string address_book()
{
    ssf_fuzz::setup("/dev/null");
    const char *keys = std::getenv("VELUMARK_FUZZ_KEYS");
    const std::string dir = keys != nullptr ? std::string(keys) + "/pab" : ssf_fuzz::home_dir() + "/pab";
    mkdir(dir.c_str(), 0700);
    return "directory=" + dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string pab = address_book();
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    SigRcpSsfInfoList results = nullptr;
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    SsfVerify("PKCS7", 5, 1, data, static_cast<int32_t>(size), nullptr, 0, pab.data(),
              static_cast<int32_t>(pab.size()), nullptr, 0, &results, &out, &out_len);
    SsfDELOctetString(&out, &out_len);
    SsfDELSigRcpSsfInfoList(&results);
    ERR_clear_error();
    return 0;
}
