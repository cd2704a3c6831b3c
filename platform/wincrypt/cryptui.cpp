// Certificate pickers over the prompts interface's certificate chooser.
#include "cryptui.h"

#include "wincrypt_internal.h"
#include "wincrypt_texts.h"

#include "prompts/prompts.h"

#include <string>
#include <vector>

#include <openssl/x509v3.h>

namespace
{

// Offers contexts to the chooser and returns a new reference to the one chosen, or null with the
// error set.
PCCERT_CONTEXT choose(const std::vector<PCCERT_CONTEXT> &offered, const std::string &title,
                      const std::string &text)
{
    // An empty list fails with CRYPT_E_NOT_FOUND before the chooser is asked at all.
    if (offered.empty()) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    // These are parallel arrays of DER pointers and lengths. The pointers point into the contexts'
    // own bytes, so they stay valid only while offered holds its references.
    std::vector<const unsigned char *> ders;
    std::vector<size_t> lens;
    for (PCCERT_CONTEXT c : offered) {
        ders.push_back(c->pbCertEncoded);
        lens.push_back(c->cbCertEncoded);
    }
    size_t chosen = 0;
    // Any answer other than PROMPT_OK, including no chooser being installed, is reported as
    // ERROR_CANCELLED.
    if (prompts_choose_certificate(title.c_str(), text.c_str(), ders.data(), lens.data(), offered.size(),
                                   &chosen) != PROMPT_OK) {
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    // The chosen context is duplicated so that the caller gets a reference of its own. The list's
    // references are freed separately by its owner.
    return CertDuplicateCertificateContext(offered[chosen]);
}

// The certificates of a store, each a reference of its own.
class context_list
{
  public:
    context_list() = default;
    context_list(const context_list &) = delete;
    context_list &operator=(const context_list &) = delete;
    // Each held reference is freed here, so every return path of the pickers releases what they
    // collected.
    ~context_list()
    {
        for (PCCERT_CONTEXT c : items) {
            CertFreeCertificateContext(c);
        }
    }
    std::vector<PCCERT_CONTEXT> items;
};

bool allows_purpose(PCCERT_CONTEXT c, const char *oid)
{
    X509 *x = wincrypt::cert_x509(c);
    // A certificate the crypto library cannot give is treated as not allowing the purpose.
    if (x == nullptr) {
        return false;
    }
    kvt_ptr<EXTENDED_KEY_USAGE> eku(
        static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
    // A certificate without an extended key usage extension allows every purpose.
    if (!eku) {
        return true;
    }
    // The flag 1 makes only dotted text parse. If the OID does not parse, want is null, the loop
    // never runs and the result is false.
    kvt_ptr<ASN1_OBJECT> want(OBJ_txt2obj(oid, 1));
    for (int i = 0; want && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        const ASN1_OBJECT *have = sk_ASN1_OBJECT_value(eku.get(), i);
        // anyExtendedKeyUsage matches any purpose. For example, a usage list holding only
        // clientAuth, asked for serverAuth, falls through to false.
        if (OBJ_cmp(have, want.get()) == 0 || OBJ_obj2nid(have) == NID_anyExtendedKeyUsage) {
            return true;
        }
    }
    return false;
}

const char default_title[] = WINCRYPT_TEXT_PICKER_TITLE;
const char default_text[] = WINCRYPT_TEXT_PICKER_PROMPT;

} // namespace

extern "C" {

PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwnd, LPCWSTR pwszTitle,
                                                    LPCWSTR pwszDisplayString, DWORD dwDontUseColumn,
                                                    DWORD dwFlags, void *pvReserved)
{
    (void)hwnd;
    (void)dwDontUseColumn;
    (void)dwFlags;
    (void)pvReserved;
    if (hCertStore == nullptr) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    std::string title = default_title;
    std::string text = default_text;
    // Null strings keep the defaults. A wide string that fails to convert fails the call with
    // E_INVALIDARG.
    if ((pwszTitle != nullptr && !wincrypt::wide_to_utf8(pwszTitle, title)) ||
        (pwszDisplayString != nullptr && !wincrypt::wide_to_utf8(pwszDisplayString, text))) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    context_list list;
    PCCERT_CONTEXT c = nullptr;
    // The enumeration releases the previous context on each step, so each one is duplicated to
    // keep it past the loop.
    while ((c = CertEnumCertificatesInStore(hCertStore, c)) != nullptr) {
        list.items.push_back(CertDuplicateCertificateContext(c));
    }
    return choose(list.items, title, text);
}

BOOL CertSelectCertificateA(PCERT_SELECT_STRUCT_A pCertSelectInfo)
{
    // cCertContext below 1 or a null arrayCertContext means there is no slot for the result.
    if (pCertSelectInfo == nullptr || pCertSelectInfo->dwSize != sizeof(CERT_SELECT_STRUCT_A) ||
        pCertSelectInfo->cCertContext < 1 || pCertSelectInfo->arrayCertContext == nullptr ||
        (pCertSelectInfo->cCertStore > 0 && pCertSelectInfo->arrayCertStore == nullptr)) {
        return wincrypt::fail(E_INVALIDARG);
    }
    context_list list;
    for (DWORD s = 0; s < pCertSelectInfo->cCertStore; ++s) {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(pCertSelectInfo->arrayCertStore[s], c)) != nullptr) {
            // The purpose check runs first, so the filter only sees certificates that pass it. The
            // filter is called with flags and well both 0.
            if (pCertSelectInfo->szPurposeOid != nullptr &&
                !allows_purpose(c, pCertSelectInfo->szPurposeOid)) {
                continue;
            }
            if (pCertSelectInfo->pfnFilter != nullptr &&
                !pCertSelectInfo->pfnFilter(c, pCertSelectInfo->lCustData, 0, 0)) {
                continue;
            }
            list.items.push_back(CertDuplicateCertificateContext(c));
        }
    }
    // szTitle is taken as UTF-8 as it stands, and the prompt text is always the default.
    const std::string title = pCertSelectInfo->szTitle != nullptr ? pCertSelectInfo->szTitle : default_title;
    PCCERT_CONTEXT chosen = choose(list.items, title, default_text);
    if (chosen == nullptr) {
        // On failure the count is zeroed, and the error that choose set is left in place.
        pCertSelectInfo->cCertContext = 0;
        return FALSE;
    }
    pCertSelectInfo->arrayCertContext[0] = chosen;
    pCertSelectInfo->cCertContext = 1;
    return TRUE;
}

} // extern "C"
