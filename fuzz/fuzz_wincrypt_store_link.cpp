// The provider layer's link files: the file beside a certificate in a store folder that names the
// key container of its key ("<sequence>-<sha1>.link"). The input replaces the link file of the
// one certificate of a system store (through a rename, so that the folder is listed again too);
// the store is opened, and its certificate's link is read as CERT_KEY_PROV_INFO_PROP_ID and
// CERT_KEY_SPEC_PROP_ID and followed by CryptAcquireCertificatePrivateKey (silent: no PIN). The
// certificate and the container it is linked to are the kept recipient pair (keys/recipient.pem,
// keys/recipient.key), so that the seeds, links written by the layer, lead to the container. A
// link that reads back is written again by CertSetCertificateContextProperty and must then read
// back the same.
#include "wincrypt/capi_admin.h"
#include "wincrypt/wincrypt.h"

#include "fuzz_env.h"
#include "fuzz_init.h"
#include "base/kvt_ptr.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Store {
    std::string link;      // the link file's path
    std::string temporary; // where an input is written before the rename
};

Store set_up()
{
    fuzz_init();
    const std::string keys = fuzz_env::keys_dir("fuzz_wincrypt_store_link");
    const std::string root = fuzz_env::temp_dir("capi");
    setenv("VELUMARK_CAPI_ROOT", root.c_str(), 1);
    FILE *f = std::fopen((keys + "/recipient.key").c_str(), "r");
    const kvt_ptr<EVP_PKEY> key(f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
    if (f != nullptr) {
        std::fclose(f);
    }
    f = std::fopen((keys + "/recipient.pem").c_str(), "r");
    const kvt_ptr<X509> cert(f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
    if (f != nullptr) {
        std::fclose(f);
    }
    unsigned char *der = nullptr;
    const int der_len = cert ? i2d_X509(cert.get(), &der) : -1;
    const kvt_mem_ptr<> der_owner(der);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, fuzz_env::capi_store);
    PCCERT_CONTEXT added = nullptr;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(fuzz_env::capi_container_w);
    info.pwszProvName = const_cast<LPWSTR>(VELUMARK_GOST_PROV_W);
    info.dwProvType = PROV_VELUMARK_GOST;
    info.dwKeySpec = AT_KEYEXCHANGE;
    if (!key || der_len <= 0 || store == nullptr ||
        capi_create_container(fuzz_env::capi_container, PROV_VELUMARK_GOST, key.get(), AT_KEYEXCHANGE,
                              fuzz_env::capi_pin, std::strlen(fuzz_env::capi_pin)) != ERROR_SUCCESS ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(der_len),
                                          CERT_STORE_ADD_NEW, &added) ||
        !CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        std::fprintf(stderr, "fuzz_wincrypt_store_link: no store from the keys in %s\n", keys.c_str());
        std::abort();
    }
    CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
    // The folder's one link file, as the layer named it.
    const std::string folder = root + "/stores/fuzz";
    Store s;
    if (DIR *d = opendir(folder.c_str()); d != nullptr) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".link") == 0) {
                s.link = folder + "/" + name;
            }
        }
        closedir(d);
    }
    if (s.link.empty()) {
        std::abort();
    }
    s.temporary = folder + "/input.tmp";
    return s;
}

// The certificate's link as a CRYPT_KEY_PROV_INFO in a buffer of its own; empty when it has none.
std::vector<BYTE> read_link(PCCERT_CONTEXT cert)
{
    DWORD len = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) {
        return {};
    }
    std::vector<BYTE> buf(len);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len) ||
        len != buf.size()) {
        std::abort();
    }
    return buf;
}

bool same_info(const CRYPT_KEY_PROV_INFO &a, const CRYPT_KEY_PROV_INFO &b)
{
    return std::wcscmp(a.pwszContainerName, b.pwszContainerName) == 0 &&
           std::wcscmp(a.pwszProvName, b.pwszProvName) == 0 && a.dwProvType == b.dwProvType &&
           a.dwFlags == b.dwFlags && a.dwKeySpec == b.dwKeySpec;
}

// Opens the store and reads its certificate's link; with rewrite, writes what was read back and
// checks that the store then reads the same.
void read_store(bool rewrite)
{
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, fuzz_env::capi_store);
    if (store == nullptr) {
        std::abort();
    }
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    if (cert == nullptr) {
        std::abort();
    }
    const std::vector<BYTE> info = read_link(cert);
    DWORD spec = 0;
    DWORD spec_len = sizeof spec;
    const bool has_spec = CertGetCertificateContextProperty(cert, CERT_KEY_SPEC_PROP_ID, &spec, &spec_len);
    if (!info.empty() &&
        (!has_spec || spec != reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data())->dwKeySpec)) {
        std::abort();
    }
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
    DWORD key_spec = 0;
    BOOL free_prov = FALSE;
    if (CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &key_spec,
                                          &free_prov)) {
        CryptReleaseContext(prov, 0);
    }
    if (rewrite && !info.empty()) {
        const auto *link = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data());
        if (CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, link)) {
            CertFreeCertificateContext(cert);
            CertCloseStore(store, 0);
            store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                                  fuzz_env::capi_store);
            cert = store != nullptr ? CertEnumCertificatesInStore(store, nullptr) : nullptr;
            const std::vector<BYTE> again = cert != nullptr ? read_link(cert) : std::vector<BYTE>();
            if (again.empty() ||
                !same_info(*link, *reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(again.data()))) {
                std::abort();
            }
        }
    }
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Store s = set_up();
    if (size > 8193) { // one byte over the layer's cap on link files
        return -1;
    }
    if (!fuzz_env::write_file(s.temporary, data, size) || rename(s.temporary.c_str(), s.link.c_str()) != 0) {
        std::abort();
    }
    // A NUL inside the link's texts ends them as wide strings: such links are read, not rewritten.
    read_store(std::memchr(data, 0, size) == nullptr);
    ERR_clear_error();
    return 0;
}
