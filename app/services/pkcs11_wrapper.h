// One PKCS#11 module loaded by path and the tokens it offers, each with the X.509 certificates it
// holds.
//
// Modules come from the process's module registry (p11registry/p11_registry.h), which the engine
// "pkcs11" and the signing toolkit share: a module that one of them already loaded and initialised
// is used as it is. The program takes one registry reference per module path the first time it
// loads it and keeps it for the life of the process, so a module stays loaded and initialised once
// the program has listed its tokens (the toolkit later opens its own sessions on it); it is never
// finalised by the program. Sessions opened to list a token are closed before the listing returns.
//
// Failures are written to the trace log as ERROR records of the function that met them.
#ifndef VELUMARK_SERVICES_PKCS11_WRAPPER_H
#define VELUMARK_SERVICES_PKCS11_WRAPPER_H

#include "base/kvt_ptr.h"
#include "p11registry/p11_registry.h"

#include <openssl/x509.h>

#include <QList>
#include <QString>

#include <cstddef>

// One token found on a module.
struct TokenEntry {
    // "<label> (#<serial number>)", both cut by PaddedTextToString.
    QString name;
    // "token=" and the module path: the signer profile of the token's certificates.
    QString profile;
    // The token's X.509 certificates in the order the module found them (owned; a copy of the
    // entry holds references to the same certificates).
    kvt_ptr<STACK_OF(X509)> certificates;

    TokenEntry() = default;
    TokenEntry(const TokenEntry &other);
    TokenEntry &operator=(const TokenEntry &other);
    TokenEntry(TokenEntry &&other) noexcept = default;
    TokenEntry &operator=(TokenEntry &&other) noexcept = default;
    ~TokenEntry() = default;
};

class PKCS11_Wrapper
{
  public:
    PKCS11_Wrapper() = default;
    // The module stays loaded and initialised.
    virtual ~PKCS11_Wrapper() = default;
    PKCS11_Wrapper(const PKCS11_Wrapper &) = delete;
    PKCS11_Wrapper &operator=(const PKCS11_Wrapper &) = delete;

    // load takes the module at path (absolute, a regular file) from the registry, initialised, and
    // reads its information text; false with an ERROR record when it cannot be loaded, exports no
    // C_GetFunctionList, or its C_GetFunctionList or C_Initialize fails.
    bool load(const QString &path);

    // getAvailableTokens lists the tokens present in the module's slots, in slot order. A slot
    // whose token information cannot be read is skipped; a token whose session or search fails
    // ends the listing (the entries made before it are returned); a certificate object that cannot
    // be read or parsed is left out. Empty before a successful load.
    QList<TokenEntry> getAvailableTokens();

    // The module path given to load, and the text of its information box, "Cryptoki version:
    // ...\nManufacturer: ...\nLibrary: ... (major.minor)\n" with the module's texts through
    // DisplayText (empty when C_GetInfo failed).
    QString path() const { return m_path; }
    QString info() const { return m_info; }

  private:
    CK_FUNCTION_LIST *m_p11 = nullptr;
    p11_module *m_module = nullptr;
    QString m_path;
    QString m_info;
};

// PaddedTextToString: the first width bytes of a blank-padded PKCS#11 text field decoded as UTF-8,
// without the blanks and NULs at its end (blanks inside the text stay).
QString PaddedTextToString(size_t width, const unsigned char *bytes);

#endif
