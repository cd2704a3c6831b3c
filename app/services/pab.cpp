/*
 * Lists address-book certificates from one named certificate store, and lets the user pick a
 * recipient certificate through the platform chooser. SetStorageName opens the store and must come
 * before GetNextCertificate, which walks it one certificate at a time and keeps the last returned
 * context in current until the next call or Close. ChooseRecipient opens its own store for one
 * dialog and closes it on return, independently of any Pab.
 */
#include "pab.h"

#include "services/app_utils.h"
#include "services/certificate_parser.h"
#include "services/settings.h"

#include "wincrypt/cryptui.h"

#include "trace_log.h"

#include <cstring>
#include <string>

namespace
{

// True only when the subject key's algorithm identifier exactly equals one of the three
// identifiers the header lists; a null context, info or identifier counts as no match.
bool IsAddressBookKey(PCCERT_CONTEXT context)
{
    static const char *const algorithms[] = {"1.2.643.2.2.19", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2"};
    if (context == nullptr || context->pCertInfo == nullptr ||
        context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId == nullptr) {
        return false;
    }
    const char *oid = context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    for (const char *algorithm : algorithms) {
        if (std::strcmp(oid, algorithm) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

RecipientChoice ChooseRecipient(HWND window, const QString &storeName, const QString &title,
                                const QString &text, QString *thumbprint, QString *name)
{
    const QByteArray store8 = storeName.toLocal8Bit();
    // The store name goes through the local 8-bit code page, since the ANSI open call takes it.
    capi::StoreOwner store(CertOpenSystemStoreA(0, store8.constData()));
    if (store.store == nullptr) {
        return RecipientChoice::StoreFailed;
    }
    const std::wstring wideTitle = title.toStdWString();
    const std::wstring wideText = text.toStdWString();
    capi::ContextOwner chosen(CryptUIDlgSelectCertificateFromStore(store.store, window, wideTitle.c_str(),
                                                                   wideText.c_str(), 0, 0, nullptr));
    if (chosen.context == nullptr) {
        return RecipientChoice::None;
    }
    // A chosen certificate that the parser rejects is reported as None, the same as a cancelled
    // dialog.
    CertificateParser parser(chosen.context->pbCertEncoded,
                             static_cast<int32_t>(chosen.context->cbCertEncoded));
    if (!parser.Parse()) {
        return RecipientChoice::None;
    }
    *thumbprint = CertificateThumbprint(chosen.context->pbCertEncoded,
                                        static_cast<size_t>(chosen.context->cbCertEncoded));
    *name = parser.GetSubject();
    return RecipientChoice::Chosen;
}

void Pab::Close()
{
    current.reset();
    store.reset();
}

bool Pab::SetStorageName(const QString &name)
{
    // Releasing the held context and the old store first means a failed open leaves the Pab with
    // no store at all.
    Close();
    log_write("%s(): trying to open storage '%s'", "Pab::SetStorageName", LoggedText(name).c_str());
    const std::wstring wide = name.toStdWString();
    store.reset(CertOpenSystemStoreW(0, wide.c_str()));
    if (store.store == nullptr) {
        // When the system-store open fails, the name is tried again as a current-user system store
        // through the generic provider.
        store.reset(
            CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wide.c_str()));
    }
    return store.store != nullptr;
}

PCCERT_CONTEXT Pab::GetNextCertificate()
{
    if (store.store == nullptr) {
        // Without a store, current has been reset by Close (or never set), so this is null.
        return current.context;
    }
    // The enumeration releases the context it is given.
    do {
        // Ownership of the previous context passes to the enumeration, which frees it; the next
        // one is held in current.
        current.reset(CertEnumCertificatesInStore(store.store, current.release()));
    } while (current.context != nullptr && !IsAddressBookKey(current.context));
    return current.context;
}

QString Pab::GetDirectory() const
{
    return GetPabDir();
}
