// The provider layer's key blob reader, CryptImportKey, on outside blobs: each input is imported
// as a public key (PUBLICKEYBLOB, GOST or RSA), with the container's key pair as importing key
// (the agreement key of a GOST PUBLICKEYBLOB) and with an agreement key (the session key of a
// SIMPLEBLOB). The container holds the kept recipient key of the seeds (keys/recipient.key) and
// the agreement key is made with the kept sender key (keys/sender.key), so that the seeds'
// SIMPLEBLOBs, wrapped by the sender for the recipient, open. What imports must export to a blob
// that imports again.
#include "wincrypt/capi_admin.h"
#include "wincrypt/wincrypt.h"

#include "fuzz_env.h"
#include "fuzz_init.h"
#include "base/kvt_ptr.h"

#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Handles {
    HCRYPTPROV verify = 0; // no container
    HCRYPTPROV prov = 0;   // the recipient's container, PIN given
    HCRYPTKEY pair = 0;    // its key pair
    HCRYPTKEY agree = 0;   // its agreement key with the sender
};

kvt_ptr<EVP_PKEY> read_key(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    kvt_ptr<EVP_PKEY> key(f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
    if (f != nullptr) {
        std::fclose(f);
    }
    return key;
}

std::vector<BYTE> export_blob(HCRYPTKEY key, HCRYPTKEY with, DWORD type)
{
    DWORD len = 0;
    if (!CryptExportKey(key, with, type, 0, nullptr, &len)) {
        return {};
    }
    std::vector<BYTE> blob(len);
    if (!CryptExportKey(key, with, type, 0, blob.data(), &len)) {
        return {};
    }
    blob.resize(len);
    return blob;
}

HCRYPTPROV open_container(const char *name)
{
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, name, nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT) ||
        !CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(fuzz_env::capi_pin), 0)) {
        std::abort();
    }
    return prov;
}

Handles set_up()
{
    fuzz_init();
    const std::string keys = fuzz_env::keys_dir("fuzz_wincrypt_import_key");
    setenv("VELUMARK_CAPI_ROOT", fuzz_env::temp_dir("capi").c_str(), 1);
    const kvt_ptr<EVP_PKEY> recipient = read_key(keys + "/recipient.key");
    const kvt_ptr<EVP_PKEY> sender = read_key(keys + "/sender.key");
    const size_t pin_len = std::strlen(fuzz_env::capi_pin);
    if (!recipient || !sender ||
        capi_create_container(fuzz_env::capi_container, PROV_VELUMARK_GOST, recipient.get(), AT_KEYEXCHANGE,
                              fuzz_env::capi_pin, pin_len) != ERROR_SUCCESS ||
        capi_create_container("sender", PROV_VELUMARK_GOST, sender.get(), AT_KEYEXCHANGE, fuzz_env::capi_pin,
                              pin_len) != ERROR_SUCCESS) {
        std::fprintf(stderr, "fuzz_wincrypt_import_key: no containers from the keys in %s\n", keys.c_str());
        std::abort();
    }
    Handles h;
    const HCRYPTPROV sender_prov = open_container("sender");
    HCRYPTKEY sender_pair = 0;
    if (!CryptGetUserKey(sender_prov, AT_KEYEXCHANGE, &sender_pair)) {
        std::abort();
    }
    const std::vector<BYTE> sender_public = export_blob(sender_pair, 0, PUBLICKEYBLOB);
    CryptDestroyKey(sender_pair);
    CryptReleaseContext(sender_prov, 0);
    h.prov = open_container(fuzz_env::capi_container);
    if (sender_public.empty() ||
        !CryptAcquireContextA(&h.verify, nullptr, nullptr, PROV_VELUMARK_GOST, CRYPT_VERIFYCONTEXT) ||
        !CryptGetUserKey(h.prov, AT_KEYEXCHANGE, &h.pair) ||
        !CryptImportKey(h.prov, sender_public.data(), static_cast<DWORD>(sender_public.size()), h.pair, 0,
                        &h.agree)) {
        std::abort();
    }
    return h;
}

// A public key that imported exports to a blob that imports to a key exporting the same blob.
void check_public(HCRYPTPROV prov, HCRYPTKEY key)
{
    const std::vector<BYTE> blob = export_blob(key, 0, PUBLICKEYBLOB);
    HCRYPTKEY again = 0;
    if (blob.empty() || !CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &again) ||
        export_blob(again, 0, PUBLICKEYBLOB) != blob) {
        std::abort();
    }
    CryptDestroyKey(again);
}

// A session key that imported wraps again under the same agreement key to a blob that imports.
void check_session(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY agree)
{
    const std::vector<BYTE> blob = export_blob(key, agree, SIMPLEBLOB);
    HCRYPTKEY again = 0;
    if (blob.empty() ||
        !CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), agree, 0, &again)) {
        std::abort();
    }
    CryptDestroyKey(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Handles h = set_up();
    if (size > (1u << 16)) {
        return -1;
    }
    const DWORD len = static_cast<DWORD>(size);
    HCRYPTKEY key = 0;
    if (CryptImportKey(h.verify, data, len, 0, 0, &key)) {
        check_public(h.verify, key);
        CryptDestroyKey(key);
    }
    if (CryptImportKey(h.prov, data, len, h.pair, 0, &key)) {
        DWORD alg = 0;
        DWORD alg_len = sizeof alg;
        if (!CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE *>(&alg), &alg_len, 0)) {
            std::abort();
        }
        CryptDestroyKey(key);
    }
    if (CryptImportKey(h.prov, data, len, h.agree, CRYPT_EXPORTABLE, &key)) {
        check_session(h.prov, key, h.agree);
        CryptDestroyKey(key);
    }
    ERR_clear_error();
    return 0;
}
