// The address book: one certificate store of the provider layer opened by name, from which the
// recipients' certificates are listed: those whose key is GOST R 34.10-2001 ("1.2.643.2.2.19") or
// GOST R 34.10-2012 with 256 or 512 bits ("1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2").
#ifndef VELUMARK_SERVICES_PAB_H
#define VELUMARK_SERVICES_PAB_H

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <QString>

// How ChooseRecipient ended.
enum class RecipientChoice {
    Chosen,
    None,       // nothing chosen, or a certificate that does not parse
    StoreFailed // the store cannot be opened
};

// ChooseRecipient lets the user pick one certificate of the store named storeName (the provider's
// chooser, with its title and text, above window): its thumbprint (CertificateThumbprint, the
// record's id) in *thumbprint and its full subject text in *name.
RecipientChoice ChooseRecipient(HWND window, const QString &storeName, const QString &title,
                                const QString &text, QString *thumbprint, QString *name);

class Pab
{
  public:
    // No store, no current certificate.
    Pab() = default;
    // Closes the store.
    virtual ~Pab() = default;
    Pab(const Pab &) = delete;
    Pab &operator=(const Pab &) = delete;

    // SetStorageName closes the store open before and opens the current user's store of that name
    // (a system store, made when it does not exist yet); true when a store is open.
    bool SetStorageName(const QString &name);
    // GetNextCertificate returns the address book's next certificate after the one returned
    // before, or null at the end (and without a store). The context belongs to the Pab and is
    // released by the next call: a caller that keeps it duplicates it.
    PCCERT_CONTEXT GetNextCertificate();
    // GetDirectory: the address-book folder (GetPabDir), where certificates imported by the user
    // go.
    QString GetDirectory() const;

  private:
    void Close();

    // The store closes with CERT_CLOSE_STORE_FORCE_FLAG; the context last returned is released
    // before it (declared after it), as a context still held would keep the store's memory.
    capi::StoreOwner store{nullptr, CERT_CLOSE_STORE_FORCE_FLAG};
    capi::ContextOwner current;
};

#endif
