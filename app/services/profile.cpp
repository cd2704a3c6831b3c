/*
 * Holds the current signer: its X509, a DER copy in certificate and the toolkit record made from
 * its thumbprint and a profile string ("My", "pkcs12=<path>" or "token=<module path>").
 * Construction lists the GOST R 34.10-2001 certificates of "My" as records in list and, when
 * settings hold a signer certificate, profile and id, restores that signer as a separate record in
 * restored. The store, PKCS#12 and token choosers each end, on success, in ReplaceSigner, which
 * drops every record and inserts one new record for the chosen certificate. SelectCertificate lets
 * the user pick the source and then saves whatever signer record is set to settings.
 */
#include "profile.h"

#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/certificate_parser.h"
#include "services/settings.h"

#include "base/kvt_secret.h"
#include "kvt_p12_kiss.h"
#include "prompts/prompts.h"
#include "trace_log.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/cryptui.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>

#include <cstdint>
#include <cstring>

namespace
{

// The key algorithm of the signer candidates in "My": GOST R 34.10-2001.
const char kGost2001Oid[] = "1.2.643.2.2.19";

// The largest PKCS#12 file the program reads.
constexpr size_t kMaxP12FileSize = 16 * 1024 * 1024;

// False for a null context, certificate info or algorithm identifier; otherwise an exact string
// comparison.
bool HasKeyAlgorithm(PCCERT_CONTEXT context, const char *oid)
{
    return context != nullptr && context->pCertInfo != nullptr &&
           context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId != nullptr &&
           std::strcmp(context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, oid) == 0;
}

unsigned long PointerValue(const void *p)
{
    // Only feeds the %#lX log line of LoadFromP12File.
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

// ---- Certificate operations --------------------------------------------------------------------

X509 *PCCERT_CONTEXT_to_X509(PCCERT_CONTEXT context)
{
    if (context == nullptr) {
        return nullptr;
    }
    // The caller owns the returned X509; an encoding that does not parse gives null after a log
    // record.
    X509 *cert = VL_ParseX509(context->pbCertEncoded, static_cast<long>(context->cbCertEncoded));
    if (cert == nullptr) {
        log_error("%s() : VL_ParseX509() failed", "PCCERT_CONTEXT_to_X509");
    }
    return cert;
}

PCCERT_CONTEXT My_SelectCertFromStore(QObject *parent, HCERTSTORE store)
{
    (void)parent;
    // One store is searched and one slot receives the chosen context, which the caller must free;
    // parent is not used, and a failed or cancelled dialog returns null.
    HCERTSTORE stores[1] = {store};
    PCCERT_CONTEXT chosen = nullptr;
    CERT_SELECT_STRUCT_A request{};
    request.dwSize = sizeof(CERT_SELECT_STRUCT_A);
    request.cCertStore = 1;
    request.arrayCertStore = stores;
    request.cCertContext = 1;
    request.arrayCertContext = &chosen;
    if (!CertSelectCertificateA(&request)) {
        return nullptr;
    }
    return chosen;
}

// ---- Profile -----------------------------------------------------------------------------------

Profile::Profile()
{
    static const char *const fn = "Profile::Profile";
    // The candidate list is filled before any early return, so it exists even when no stored
    // signer is restored.
    FillFromMyStore();
    const Settings *settings = Settings::Instance();
    const QByteArray signerCert = settings->GetSignerCert();
    const QString storedProfile = settings->GetProfile();
    // Restoring needs all three settings; if any is empty, the Profile has the candidate list and
    // no current record.
    if (signerCert.isEmpty() || storedProfile.isEmpty() || settings->GetSignerId().isEmpty()) {
        return;
    }
    // The candidates of "My" stay in the list; the restored record is kept beside it.
    const capi::ContextOwner context(CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE *>(signerCert.constData()),
        static_cast<DWORD>(signerCert.size())));
    if (context.context == nullptr) {
        log_error("%s() : CertCreateCertificateContext() failed, GetLastError = 0x%p", fn,
                  reinterpret_cast<void *>(static_cast<uintptr_t>(GetLastError())));
        return;
    }
    // If parsing fails, x509 stays null, yet the record below is still made from the DER.
    x509.reset(PCCERT_CONTEXT_to_X509(context.context));
    const unsigned char *der = context.context->pbCertEncoded;
    const auto length = static_cast<int32_t>(context.context->cbCertEncoded);
    // The restored record is not inserted into list; record points at it until ClearRecords.
    restored = NewRecord(der, length, storedProfile);
    record = restored.Get();
    // The DER copy is what SelectCertificate later writes back to settings.
    if (!SetCertBlobData(&certificate, der, length)) {
        log_error("%s() : OPENSSL_malloc() failed", fn);
    }
}

Profile::~Profile()
{
    // Records go before the blob, matching the order of ReplaceSigner.
    ClearRecords();
    ClearCertBlob(&certificate);
}

SsfSigRcp Profile::NewRecord(const unsigned char *der, int32_t length, const QString &profile)
{
    // Without the toolkit's functions, an empty record is returned, which callers test with
    // operator bool.
    if (!SsfApiLoaded()) {
        log_error("%s() : the toolkit's functions are not loaded", "Profile::NewRecord");
        return SsfSigRcp();
    }
    int rc = SSF_API_OK;
    // The record's id is the certificate thumbprint; both id and profile are passed as UTF-8.
    SsfSigRcp made =
        NewSigRcp(CertificateThumbprint(der, static_cast<size_t>(length)).toUtf8(), profile.toUtf8(), &rc);
    if (!made) {
        log_error("%s() : SsfNEWSigRcpSsfInfo() failed, retcode = %d", "Profile::NewRecord", rc);
    }
    return made;
}

void Profile::ClearRecords()
{
    // record is cleared first because it may point into restored or into list, both released next.
    record = nullptr;
    restored.Reset();
    list.Clear();
}

void Profile::ReplaceSigner(kvt_ptr<X509> cert, const QString &profile)
{
    static const char *const fn = "Profile::ReplaceSigner";
    ClearCertBlob(&certificate);
    ClearRecords();
    x509 = std::move(cert);
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the encoding itself and returns its length; derOwner frees
    // it on every path.
    const int length = x509 ? i2d_X509(x509.get(), &der) : -1;
    const kvt_mem_ptr<> derOwner(der);
    // On failure, record stays null although x509 already holds the new certificate.
    if (length <= 0 || !SetCertBlobData(&certificate, der, length)) {
        log_error("%s() : i2d_X509() failed", fn);
        log_crypto_errors();
        return;
    }
    SsfSigRcp made = NewRecord(der, length, profile);
    if (!made) {
        return;
    }
    int rc = SSF_API_OK;
    // The list takes the record and returns a pointer to its stored copy, or null with rc set.
    record = list.Insert(std::move(made), &rc);
    if (record == nullptr) {
        log_error("%s() : SsfINSSigRcpSsfInfo() failed, retcode = %d", fn, rc);
    }
}

void Profile::FillFromMyStore()
{
    ClearRecords();
    const capi::StoreOwner store(OpenMyStore());
    if (store.store == nullptr) {
        return;
    }
    // Passing the previous context to the enumeration frees it, and the loop ends on null, so no
    // context outlives the loop.
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store.store, nullptr); context != nullptr;
         context = CertEnumCertificatesInStore(store.store, context)) {
        const auto length = static_cast<int32_t>(context->cbCertEncoded);
        if (HasKeyAlgorithm(context, kGost2001Oid) &&
            CertificateParser(context->pbCertEncoded, length).Parse()) {
            // Records are inserted with the profile "My"; a certificate the parser rejects is left
            // out.
            list.Insert(NewRecord(context->pbCertEncoded, length, QStringLiteral("My")));
        }
    }
}

bool Profile::LoadFromP12File(QObject *parent, const QString &path)
{
    static const char *const fn = "Profile::LoadFromP12File";
    QByteArray bytes;
    // Files above the 16 MiB cap, or unreadable ones, get the open-error message.
    if (!ReadFileBytes(path, kMaxP12FileSize, bytes)) {
        ShowMessageBox(PROMPT_KIND_ERROR, QCoreApplication::translate("@default", "Error"),
                       QCoreApplication::translate("@default", "Failed to open file '%1' for reading")
                           .arg(DisplayText(path)),
                       PROMPT_BUTTONS_OK);
        return false;
    }
    kvt_ptr<PKCS12> p12;
    // An empty file leaves p12 null and so takes the parse-error path.
    if (!bytes.isEmpty()) {
        const kvt_ptr<BIO> bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
        p12.reset(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    }
    // The file bytes are dropped as soon as the PKCS#12 structure has been decoded.
    bytes.clear();
    if (!p12) {
        log_write("%s() : d2i_PKCS12_bio() failed", fn);
        log_crypto_errors();
        ShowMessageBox(PROMPT_KIND_ERROR, QCoreApplication::translate("@default", "Error"),
                       QCoreApplication::translate("@default", "Failed to parse file '%1' as profile")
                           .arg(DisplayText(path)),
                       PROMPT_BUTTONS_OK);
        return false;
    }

    kvt_ptr<EVP_PKEY> key;
    kvt_ptr<X509> cert;
    {
        kvt_secret password;
        // A cancelled prompt or an empty password returns false without any message.
        if (!AskPassword(parent, QCoreApplication::translate("@default", "Profile password"),
                         QCoreApplication::translate("@default", "Please type your profile password"),
                         &password) ||
            password.empty()) {
            return false;
        }
        EVP_PKEY *parsedKey = nullptr;
        X509 *parsedCert = nullptr;
        // After a parse failure, the message is shown and control falls through with key and cert
        // null, so the check below returns false.
        if (kvt_PKCS12_parse(p12.get(), password.c_str(), &parsedKey, &parsedCert, nullptr) != 1) {
            log_write("%s() : PKCS12_parse() failed", fn);
            log_crypto_errors();
            ShowMessageBox(PROMPT_KIND_ERROR, QCoreApplication::translate("@default", "Error"),
                           QCoreApplication::translate(
                               "@default", "Failed to load private key, probably password is wrong"),
                           PROMPT_BUTTONS_OK);
        }
        // Ownership moves into the smart pointers before the password's scope ends.
        key.reset(parsedKey);
        cert.reset(parsedCert);
    }
    if (!key || !cert) {
        log_write("%s() : key = %#lX, cert = %#lX", fn, PointerValue(key.get()), PointerValue(cert.get()));
        return false;
    }
    // The toolkit reads the key from the file again, with the password lent for the call.
    key.reset();
    p12.reset();
    // The stored profile "pkcs12=<path>" is what SelectP12File reads back to choose its starting
    // folder.
    ReplaceSigner(std::move(cert), QStringLiteral("pkcs12=") + path);
    return true;
}

void Profile::LoadFromToken(X509 *cert, const QString &profile)
{
    // The caller's stack keeps its own reference, so the Profile takes an added one; a failed
    // up-ref leaves the signer unchanged.
    if (cert == nullptr || X509_up_ref(cert) != 1) {
        return;
    }
    ReplaceSigner(kvt_ptr<X509>(cert), profile);
}

void Profile::SelectCertInStore(QObject *parent)
{
    static const char *const fn = "Profile::SelectCertInStore";
    // The context is declared after the store, so it is freed before the store is force-closed.
    const capi::StoreOwner store(OpenMyStore(), CERT_CLOSE_STORE_FORCE_FLAG);
    const capi::ContextOwner context(My_SelectCertFromStore(parent, store.store));
    // A cancelled dialog gives a null context and therefore a null cert, which is logged and
    // leaves the signer unchanged.
    kvt_ptr<X509> cert(PCCERT_CONTEXT_to_X509(context.context));
    if (!cert) {
        log_error("%s() : PCCERT_CONTEXT_to_X509() failed", fn);
        return;
    }
    ReplaceSigner(std::move(cert), QStringLiteral("My"));
}

void Profile::SelectP12File(QObject *parent)
{
    QString folder;
    const QString stored = Settings::Instance()->GetProfile();
    const QString prefix = QStringLiteral("pkcs12=");
    // For example, a stored "pkcs12=C:/keys/me.p12" whose folder exists starts the dialog in
    // "C:/keys"; any other profile starts in the user profile folder.
    if (stored.startsWith(prefix)) {
        const QFileInfo storedFile(stored.mid(prefix.length()));
        if (storedFile.absoluteDir().exists()) {
            folder = storedFile.absolutePath();
        }
    }
    if (folder.isEmpty()) {
        folder = GetUserProfileDir();
    }
    // Qt's file dialogs know every file as "*".
    const QString filter = QCoreApplication::translate("@default", "Profile files (*.p12)\nAll files (*.*)")
                               .replace(QStringLiteral("(*.*)"), QStringLiteral("(*)"));
    const QString chosen = Dialogs().GetOpenFileName(
        parent, QCoreApplication::translate("@default", "Please select your profile file"), folder, filter);
    // An empty result means the dialog was cancelled.
    if (!chosen.isEmpty()) {
        LoadFromP12File(parent, chosen);
    }
}

bool Profile::TokensAvailable(const QStringList &modules, QList<TokenEntry> &tokens, QStringList &names)
{
    for (const QString &path : modules) {
        // Each module gets its own wrapper for one listing; the module itself stays loaded after
        // the wrapper is gone.
        PKCS11_Wrapper wrapper;
        if (!wrapper.load(path)) {
            log_error("%s() : PKCS11_Wrapper::load( '%s' ) failed", "Profile::TokensAvailable",
                      LoggedText(path).c_str());
            continue;
        }
        // Names and tokens are appended in step, so the same index refers to the same token in
        // both lists.
        for (TokenEntry &entry : wrapper.getAvailableTokens()) {
            // A token's label is the module's text: shown, never obeyed.
            names.append(DisplayText(entry.name));
            tokens.append(std::move(entry));
        }
    }
    // True when any module yielded a token, even one with no certificates.
    return !tokens.isEmpty();
}

void Profile::SelectCertOnToken(QObject *parent, const QStringList &modules)
{
    QList<TokenEntry> tokens;
    QStringList names;
    // The modules are listed again here, independently of the listing SelectCertificate used for
    // its menu.
    if (!TokensAvailable(modules, tokens, names)) {
        ShowMessageBox(PROMPT_KIND_WARNING, QCoreApplication::translate("@default", "Warning"),
                       QCoreApplication::translate("@default", "No token found"), PROMPT_BUTTONS_OK);
        return;
    }
    QString choice;
    if (!Dialogs().GetItem(parent, QCoreApplication::translate("@default", "Please select token"),
                           QCoreApplication::translate("@default", "Available tokens:"), names, 0, false,
                           &choice)) {
        return;
    }
    // When two tokens show the same name, indexOf returns the first one.
    const qsizetype index = names.indexOf(choice);
    if (index < 0) {
        return;
    }
    // tokens lives until this method returns, so the dialog below can borrow certificates from its
    // stack.
    const TokenEntry &token = tokens.at(index);
    // The token's certificate dialog (SelectCertOnTokenDlg in the desktop program): the chosen
    // certificate is borrowed from the token's stack, which outlives the choice.
    if (X509 *chosen = Dialogs().SelectTokenCertificate(parent, token.certificates.get())) {
        // LoadFromToken adds its own reference, so the stack can free its copy when tokens is
        // destroyed.
        LoadFromToken(chosen, token.profile);
    }
}

void Profile::SelectCertificate(QObject *parent, const QStringList &modules)
{
    QStringList items = {QCoreApplication::translate("@default", "Windows Store"),
                         QCoreApplication::translate("@default", "PKCS#12 file")};
    {
        // These tokens only decide whether the token item is offered, and they are discarded at
        // the end of the block.
        QList<TokenEntry> tokens;
        QStringList names;
        if (TokensAvailable(modules, tokens, names)) {
            items.append(QCoreApplication::translate("@default", "Security token"));
        }
    }
    QString choice;
    if (!Dialogs().GetItem(parent, QCoreApplication::translate("@default", "Please select certificate store"),
                           QCoreApplication::translate("@default", "Certificate stores:"), items, 0, false,
                           &choice)) {
        return;
    }
    // The choice is matched against the same translated strings that built items.
    if (choice == QCoreApplication::translate("@default", "Windows Store")) {
        SelectCertInStore(parent);
    } else if (choice == QCoreApplication::translate("@default", "Security token")) {
        SelectCertOnToken(parent, modules);
    } else if (choice == QCoreApplication::translate("@default", "PKCS#12 file")) {
        SelectP12File(parent);
    }
    // record may still be the signer set before this call, for example after a cancelled choice,
    // and it is saved again then.
    if (record == nullptr) {
        return;
    }
    Settings *settings = Settings::Instance();
    settings->SetSignerId(CertificateThumbprint(certificate.data, static_cast<size_t>(certificate.length)));
    settings->SetSignerCert(QByteArray(reinterpret_cast<const char *>(certificate.data), certificate.length));
    // A null profile or a negative length is saved as an empty profile.
    const int32_t profileLength = record->strSigRcpProfile != nullptr ? record->strSigRcpProfileL : 0;
    settings->SetProfile(QString::fromUtf8(record->strSigRcpProfile, profileLength > 0 ? profileLength : 0));
}
