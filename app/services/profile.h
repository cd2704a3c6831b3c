// The signer: where the private key lives (the record's SecurityProfile text), the signer's
// certificate and the toolkit record that the sign, add-signature and develope operations hand to
// the toolkit. The signer comes from the current user's "My" store ("My"), a PKCS#12 file
// ("pkcs12=" and the file) or a certificate on a PKCS#11 token ("token=" and the module path);
// the choice is kept in the settings ("SignerId", "SignerCert", "Profile") and restored at start.
// The private key itself is only loaded by the toolkit when it signs.
//
// States of the signer: none (no record), restored from the settings (a record of its own, not in
// the list) and chosen (the one record of the list). Until the first choice the list holds the
// signer candidates of "My": certificates with a GOST R 34.10-2001 key.
//
// Every record is made with the toolkit's SsfNEWSigRcpSsfInfo: the id is the CertificateThumbprint
// of the certificate, no password, uResult 28. Boxes and the password prompt go through the prompts
// interface, the other dialogs through app_dialogs.h; the texts are in the translation context
// "@default". Profile makes toolkit calls: not on the GUI thread while a worker is in the toolkit.
#ifndef VELUMARK_SERVICES_PROFILE_H
#define VELUMARK_SERVICES_PROFILE_H

#include "services/pkcs11_wrapper.h"
#include "services/ssf_interface.h"

#include "base/kvt_ptr.h"
#include "wincrypt/wincrypt.h"

#include <openssl/x509.h>

#include <QList>
#include <QString>
#include <QStringList>

class QObject;

class Profile
{
  public:
    // Profile makes the "My" candidates (the process's first toolkit call when it is the first
    // Profile) and restores the signer of the settings when "SignerCert", "Profile" and "SignerId"
    // are all set.
    Profile();
    virtual ~Profile();
    Profile(const Profile &) = delete;
    Profile &operator=(const Profile &) = delete;

    // The address of the list handle (candidates or the chosen signer).
    SigRcpSsfInfoList *GetSigRcpList() { return list.HandlePtr(); }
    // The current signer record (owned by the Profile), or null.
    SigRcpSsfInfo *GetRecord() const { return record; }
    // The signer certificate's DER (empty without a signer).
    CertBlob *GetCertificate() { return &certificate; }

    // SelectCertificate: the whole signer choice. The user picks the source ("Windows Store",
    // "PKCS#12 file", and "Security token" when one of the modules offers a token), then the
    // signer in it; afterwards the settings name the current signer, the new one or, when the
    // source step was cancelled or failed, the one before. Cancelling the source changes nothing.
    void SelectCertificate(QObject *parent, const QStringList &modules);
    // The sources, one each: the provider layer's picker over "My"; a PKCS#12 file chosen in a
    // file dialog (starting in the stored PKCS#12 file's folder, else the home folder); a token
    // and one of its certificates.
    void SelectCertInStore(QObject *parent);
    void SelectP12File(QObject *parent);
    void SelectCertOnToken(QObject *parent, const QStringList &modules);

    // LoadFromP12File reads the file, asks its password and makes its certificate the signer
    // ("pkcs12=" + path); false after an "Error" box (file not readable, not PKCS#12, wrong
    // password) or silently when the password prompt is cancelled or answered empty. The password
    // is only used to check the file and is wiped; the key read with it is freed.
    bool LoadFromP12File(QObject *parent, const QString &path);
    // LoadFromToken makes cert (not taken over) the signer with the profile text; null does
    // nothing.
    void LoadFromToken(X509 *cert, const QString &profile);

    // TokensAvailable appends the tokens of every module (in order; modules that cannot be loaded
    // are skipped with an ERROR record) to tokens and their names to names; true when tokens is
    // not empty.
    bool TokensAvailable(const QStringList &modules, QList<TokenEntry> &tokens, QStringList &names);

    // FillFromMyStore replaces the list by the signer candidates of "My" (no current record).
    void FillFromMyStore();

  private:
    // The record for a certificate's DER and a profile text, or none after an ERROR record.
    static SsfSigRcp NewRecord(const unsigned char *der, int32_t length, const QString &profile);
    // Drops the current record (the restored one freed) and empties the list.
    void ClearRecords();
    // Makes cert the signer with the profile text, its record the one record of the list.
    void ReplaceSigner(kvt_ptr<X509> cert, const QString &profile);

    SsfSigRcpList list;
    // The current record: the restored one, or the one record of the list.
    SigRcpSsfInfo *record = nullptr;
    // The record restored from the settings, kept beside the list.
    SsfSigRcp restored;
    CertBlob certificate;
    kvt_ptr<X509> x509;
    QString text;
};

// PCCERT_CONTEXT_to_X509: the certificate of a provider-layer context (the caller frees it); null
// for null, or with an ERROR record when its DER does not decode.
X509 *PCCERT_CONTEXT_to_X509(PCCERT_CONTEXT context);

// My_SelectCertFromStore offers the certificates of store in the provider layer's picker
// (CertSelectCertificateA) and returns the one chosen (the caller frees it), or null when the
// user cancelled or the store has none.
PCCERT_CONTEXT My_SelectCertFromStore(QObject *parent, HCERTSTORE store);

#endif
