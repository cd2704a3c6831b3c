#include "pab.h"

#include "services/settings.h"

#include "trace_log.h"

#include <cstring>
#include <string>

namespace
{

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

Pab::~Pab()
{
    Close();
}

void Pab::Close()
{
    // A context still held keeps the store's memory alive after the close: release it first.
    if (current != nullptr) {
        CertFreeCertificateContext(current);
        current = nullptr;
    }
    if (store != nullptr) {
        CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
        store = nullptr;
    }
}

bool Pab::SetStorageName(const QString &name)
{
    Close();
    log_write("%s(): trying to open storage '%s'", "Pab::SetStorageName", name.toUtf8().constData());
    const std::wstring wide = name.toStdWString();
    store = CertOpenSystemStoreW(0, wide.c_str());
    if (store != nullptr) {
        return true;
    }
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wide.c_str());
    return store != nullptr;
}

PCCERT_CONTEXT Pab::GetNextCertificate()
{
    if (store == nullptr) {
        return current;
    }
    do {
        current = CertEnumCertificatesInStore(store, current);
    } while (current != nullptr && !IsAddressBookKey(current));
    return current;
}

QString Pab::GetDirectory() const
{
    return GetPabDir();
}
