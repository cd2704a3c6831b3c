#include "pkcs11_wrapper.h"

#include "services/app_utils.h"

#include "ssf_app.h"
#include "trace_log.h"

#include <QCoreApplication>
#include <QHash>

#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace
{

// The most certificate objects one search returns.
constexpr CK_ULONG kMaxObjects = 256;
// A certificate object longer than this is not read.
constexpr CK_ULONG kMaxCertificateSize = 1024 * 1024;

int AsInt(CK_RV rv)
{
    return static_cast<int>(rv);
}

// A count as the log lines print it.
int ClampedInt(unsigned long value)
{
    return value > static_cast<unsigned long>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(value);
}

// The registry references the program holds, one per module path, never released: a module the
// program listed stays loaded and initialised until the process ends.
struct HeldModules {
    std::mutex mutex;
    QHash<QString, p11_module *> byPath;
};

// Never destroyed: the references outlive every static object.
HeldModules &Held()
{
    static HeldModules *const held = new HeldModules;
    return *held;
}

// The held module of path, taken from the registry on first use; null after the ERROR record of
// PKCS11_Wrapper::load.
p11_module *AcquireOnce(const QString &path)
{
    static const char *const fn = "PKCS11_Wrapper::load";
    HeldModules &held = Held();
    const std::lock_guard<std::mutex> lock(held.mutex);
    const auto found = held.byPath.constFind(path);
    if (found != held.byPath.constEnd()) {
        return found.value();
    }
    const QByteArray local = path.toUtf8();
    p11_module *module = nullptr;
    CK_RV rv = CKR_OK;
    switch (p11_registry_acquire(local.constData(), &module, &rv)) {
    case P11_REGISTRY_OK:
        held.byPath.insert(path, module);
        return module;
    case P11_REGISTRY_LIST_FAILED:
        log_error("%s() 2 : C_GetFunctionList( '%s' ) failed: %d (%s)", fn, LoggedText(local).c_str(),
                  AsInt(rv), get_ckr_name(rv));
        return nullptr;
    case P11_REGISTRY_INIT_FAILED:
        log_error("%s() 3 : C_Initialize() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
        return nullptr;
    default:
        // Not loaded, or no entry point: the module offers no C_GetFunctionList either way.
        log_error("%s() 1 : failed to resolve function C_GetFunctionList() in module '%s'", fn,
                  LoggedText(local).c_str());
        return nullptr;
    }
}

// A blank-padded text of CK_INFO without its padding (NULs that a module pads with too) and
// without blanks around it.
QString TrimmedField(const CK_UTF8CHAR *bytes, size_t width)
{
    return PaddedTextToString(width, bytes).trimmed();
}

// A session opened through the registry for one listing, closed when it ends.
class ListingSession
{
  public:
    ListingSession(p11_module *module, CK_SLOT_ID slot) : module_(module), slot_(slot) {}
    ~ListingSession()
    {
        if (open_) {
            p11_module_close_session(module_, slot_, handle_);
        }
    }
    ListingSession(const ListingSession &) = delete;
    ListingSession &operator=(const ListingSession &) = delete;

    CK_RV Open()
    {
        const CK_RV rv = p11_module_open_session(module_, slot_, CKF_SERIAL_SESSION, &handle_);
        open_ = rv == CKR_OK;
        return rv;
    }
    CK_SESSION_HANDLE Handle() const { return handle_; }

  private:
    p11_module *module_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool open_ = false;
};

// The certificate in object's CKA_VALUE, or null after its ERROR record.
X509 *ReadCertificate(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    static const char *const fn = "PKCS11_Wrapper::getAvailableTokens";
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    CK_RV rv = p11->C_GetAttributeValue(session, object, &value, 1);
    if (rv == CKR_OK && value.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        rv = CKR_ATTRIBUTE_SENSITIVE;
    }
    if (rv != CKR_OK) {
        log_error("%s() 6 : C_GetAttributeValue() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
        return nullptr;
    }
    const CK_ULONG length = value.ulValueLen;
    std::unique_ptr<unsigned char[]> buffer(
        length <= kMaxCertificateSize ? new (std::nothrow) unsigned char[length == 0 ? 1 : length] : nullptr);
    if (!buffer) {
        log_error("%s() 7 : malloc( %d )", fn, ClampedInt(length));
        return nullptr;
    }
    value.pValue = buffer.get();
    rv = p11->C_GetAttributeValue(session, object, &value, 1);
    if (rv != CKR_OK) {
        log_error("%s() 8 : C_GetAttributeValue() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
        return nullptr;
    }
    // Only what fits the buffer is read, whatever length the module claims.
    X509 *cert =
        VL_ParseX509(buffer.get(), static_cast<long>(value.ulValueLen < length ? value.ulValueLen : length));
    if (cert == nullptr) {
        log_error("%s() 9 : VL_ParseX509() failed", fn);
    }
    return cert;
}

} // namespace

TokenEntry::TokenEntry(const TokenEntry &other)
    : name(other.name), profile(other.profile),
      certificates(other.certificates ? X509_chain_up_ref(other.certificates.get()) : nullptr)
{
}

TokenEntry &TokenEntry::operator=(const TokenEntry &other)
{
    if (this != &other) {
        name = other.name;
        profile = other.profile;
        certificates.reset(other.certificates ? X509_chain_up_ref(other.certificates.get()) : nullptr);
    }
    return *this;
}

bool PKCS11_Wrapper::load(const QString &path)
{
    static const char *const fn = "PKCS11_Wrapper::load";
    // The registry loads only an absolute path of a regular file: no search path, no working
    // directory, nothing that would block the loader.
    p11_module *module = AcquireOnce(path);
    if (module == nullptr) {
        return false;
    }
    m_module = module;
    m_p11 = p11_module_functions(module);
    CK_INFO info{};
    const CK_RV rv = m_p11->C_GetInfo(&info);
    if (rv != CKR_OK) {
        log_error("%s() 4 : C_GetInfo() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
        m_info.clear();
    } else {
        // One pass over every field, so that a "%n" inside the module's texts stays as it is. The
        // module's texts are shown, never obeyed: a line break in one cannot start a line.
        m_info =
            QCoreApplication::translate("PKCS11_Wrapper",
                                        "Cryptoki version: %1.%2\nManufacturer: %3\nLibrary: %4 (%5.%6)\n")
                .arg(QString::number(info.cryptokiVersion.major), QString::number(info.cryptokiVersion.minor),
                     DisplayText(TrimmedField(info.manufacturerID, sizeof info.manufacturerID)),
                     DisplayText(TrimmedField(info.libraryDescription, sizeof info.libraryDescription)),
                     QString::number(info.libraryVersion.major), QString::number(info.libraryVersion.minor));
    }
    m_path = path;
    return true;
}

QList<TokenEntry> PKCS11_Wrapper::getAvailableTokens()
{
    static const char *const fn = "PKCS11_Wrapper::getAvailableTokens";
    QList<TokenEntry> entries;
    if (m_p11 == nullptr) {
        log_error("%s() 0 : m_p11 is NULL", fn);
        return entries;
    }
    CK_ULONG count = 0;
    CK_RV rv = m_p11->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        log_error("%s() 1 : C_GetSlotList() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
        return entries;
    }
    log_debug("%s() : num_slots = %d", fn, ClampedInt(count));
    if (count == 0) {
        return entries;
    }
    std::vector<CK_SLOT_ID> slotIds;
    try {
        slotIds.resize(count);
    } catch (const std::bad_alloc &) {
        log_error("%s() 2 : malloc( %d ) failed", fn, ClampedInt(count * sizeof(CK_SLOT_ID)));
        return entries;
    }
    rv = m_p11->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
    if (rv != CKR_OK) {
        log_error("%s() 3 : C_GetSlotList() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
        return entries;
    }
    slotIds.resize(count);

    for (const CK_SLOT_ID slot : slotIds) {
        CK_TOKEN_INFO token{};
        rv = m_p11->C_GetTokenInfo(slot, &token);
        if (rv != CKR_OK) {
            log_error("%s() 3.1 : C_GetTokenInfo() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
            continue;
        }
        TokenEntry entry;
        entry.name = QStringLiteral("%1 (#%2)")
                         .arg(PaddedTextToString(sizeof token.label, token.label),
                              PaddedTextToString(sizeof token.serialNumber, token.serialNumber));
        entry.profile = QStringLiteral("token=%1").arg(m_path);

        ListingSession session(m_module, slot);
        rv = session.Open();
        if (rv != CKR_OK) {
            log_error("%s() 4 : C_OpenSession() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
            return entries;
        }
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
        CK_ATTRIBUTE search[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
        };
        rv = m_p11->C_FindObjectsInit(session.Handle(), search, 2);
        if (rv != CKR_OK) {
            log_error("%s() 5 : C_FindObjectsInit() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
            return entries;
        }
        CK_OBJECT_HANDLE objects[kMaxObjects];
        CK_ULONG found = 0;
        rv = m_p11->C_FindObjects(session.Handle(), objects, kMaxObjects, &found);
        if (rv != CKR_OK) {
            log_error("%s() 6 : C_FindObjects() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
            return entries;
        }
        rv = m_p11->C_FindObjectsFinal(session.Handle());
        if (rv != CKR_OK) {
            log_error("%s() 7 : C_FindObjectsFinal() failed: %d (%s)", fn, AsInt(rv), get_ckr_name(rv));
            return entries;
        }
        entry.certificates.reset(sk_X509_new_null());
        for (CK_ULONG i = 0; i < found && i < kMaxObjects; i++) {
            kvt_ptr<X509> cert(ReadCertificate(m_p11, session.Handle(), objects[i]));
            if (cert && entry.certificates && sk_X509_push(entry.certificates.get(), cert.get()) > 0) {
                (void)cert.release();
            }
        }
        entries.append(std::move(entry));
    }
    return entries;
}

QString PaddedTextToString(size_t width, const unsigned char *bytes)
{
    if (bytes == nullptr) {
        return QString();
    }
    size_t length = width;
    while (length > 0 && (bytes[length - 1] == ' ' || bytes[length - 1] == '\0')) {
        length--;
    }
    return QString::fromUtf8(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(length));
}
