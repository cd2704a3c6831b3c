// SsfDevelope on outside enveloped data ("PKCS7"): the input is the enveloped data, opened with
// the key of one recipient record (a PEM certificate and key pair made by make_seeds, found in
// the folder VELUMARK_FUZZ_KEYS names); envelopes made by SsfEnvelope for that recipient are the
// seeds, so mutations reach the key transport and the content decryption.
#include "ssf.h"
#include "ssf_fuzz_env.h"

#include "base/kvt_ptr.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// The certificate's SHA1 ID: 20 lower-case hex pairs separated by blanks.
std::string sha1_id(const std::string &cert_path)
{
    FILE *f = std::fopen(cert_path.c_str(), "r");
    const kvt_ptr<X509> cert(f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
    if (f != nullptr) {
        std::fclose(f);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha1(), md, &len) != 1) {
        return {};
    }
    std::string id;
    char pair[4];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", md[i]);
        id += pair;
    }
    return id;
}

SigRcpSsfInfo *make_recipient()
{
    const char *dir = std::getenv("VELUMARK_FUZZ_KEYS");
    if (dir == nullptr) {
        std::fprintf(stderr, "fuzz_ssf_develope: VELUMARK_FUZZ_KEYS must name the folder make_seeds wrote\n");
        std::abort();
    }
    const std::string cert = std::string(dir) + "/recipient.pem";
    const std::string profile = "certfile=" + cert + ",keyfile=" + dir + "/recipient.key";
    const std::string id = sha1_id(cert);
    SigRcpSsfInfo *rec = nullptr;
    if (id.empty() ||
        SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                            static_cast<int32_t>(profile.size()), nullptr, 0, 28, &rec) != 0) {
        std::fprintf(stderr, "fuzz_ssf_develope: no recipient from %s\n", dir);
        std::abort();
    }
    return rec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static SigRcpSsfInfo *const recipient = (ssf_fuzz::setup("/dev/null"), make_recipient());
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    recipient->uResult = 28;
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    SsfDevelope("PKCS7", 5, data, static_cast<int32_t>(size), recipient, &out, &out_len);
    SsfDELOctetString(&out, &out_len);
    ERR_clear_error();
    return 0;
}
