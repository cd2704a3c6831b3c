// The binding of the signing toolkit: the table of the 17 toolkit functions the program calls
// (SsfApiTable, filled once at start-up by SsfInterface::load from the toolkit linked into the
// program), the program's octet string SsfString, the owner of a record list SsfSigRcpList and the
// certificate holder CertBlob.
//
// Threads. The toolkit runs one entry point at a time on its process-wide mutex and asks its
// prompts inside it, on the calling thread; the desktop program runs each file's work on one worker
// thread (services/batch_tasks.h), where the toolkit objects of that work are made, used and freed,
// and shows the prompts on the GUI thread. The GUI thread itself makes toolkit calls only for what
// its windows keep (the signer's record, the recipients' records) and never hands those to a worker.
// So that it never waits for the toolkit's mutex while a worker's prompt waits for it, every call
// through the table passes a gate: a call from the GUI thread (the thread of the application
// object) while another thread is inside the toolkit is refused at once (SSF_API_UNKNOWN_SECTK_ERROR,
// outputs cleared, an ERROR record; nothing for set_tsp_server and set_ocsp_server), while calls
// from other threads wait for their turn. Releases (SsfDELOctetString, SsfDELSigRcpSsfInfo,
// SsfDELSigRcpSsfInfoList) are never refused: the GUI thread's are deferred until the worker leaves
// the toolkit (the caller's pointers are cleared at once), so a window may drop what it keeps at any
// time. ssf_verify_TS_token and translate_error take no toolkit mutex and pass no gate.
#ifndef VELUMARK_SERVICES_SSF_INTERFACE_H
#define VELUMARK_SERVICES_SSF_INTERFACE_H

#include "ssf.h"
#include "ssf_app.h"

#include "base/kvt_secret.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// Slot order is the table's contract: 0-11 the SSF entry points, 12-14 the configuration, 15 the
// time-stamp check, 16 the provider error mapping.
struct SsfApiTable {
    decltype(&::SsfNEWSigRcpSsfInfo) SsfNEWSigRcpSsfInfo;         // 0
    decltype(&::SsfINSSigRcpSsfInfo) SsfINSSigRcpSsfInfo;         // 1
    decltype(&::SsfDELSigRcpSsfInfo) SsfDELSigRcpSsfInfo;         // 2
    decltype(&::SsfDELSigRcpSsfInfoList) SsfDELSigRcpSsfInfoList; // 3
    decltype(&::SsfDELOctetString) SsfDELOctetString;             // 4
    decltype(&::SsfEncode) SsfEncode;                             // 5
    decltype(&::SsfDecode) SsfDecode;                             // 6
    decltype(&::SsfSign) SsfSign;                                 // 7
    decltype(&::SsfAddSign) SsfAddSign;                           // 8
    decltype(&::SsfVerify) SsfVerify;                             // 9
    decltype(&::SsfEnvelope) SsfEnvelope;                         // 10
    decltype(&::SsfDevelope) SsfDevelope;                         // 11
    decltype(&::get_ssf_revision_info) get_ssf_revision_info;     // 12
    decltype(&::set_tsp_server) set_tsp_server;                   // 13
    decltype(&::set_ocsp_server) set_ocsp_server;                 // 14
    decltype(&::ssf_verify_TS_token) ssf_verify_TS_token;         // 15
    decltype(&::translate_error) translate_error;                 // 16
};

// The process's table: every slot null until SsfInterface::load, filled from then on.
const SsfApiTable &SsfApi();

// Whether the table has been filled.
bool SsfApiLoaded();

// The table itself, for the one use beside the program's calls: tests and benchmarks wrap slots to
// count or time the toolkit calls the services make (and put the saved table back after).
SsfApiTable &MutableSsfApi();

class SsfInterface
{
  public:
    SsfInterface() = default;
    virtual ~SsfInterface() = default;
    SsfInterface(const SsfInterface &) = delete;
    SsfInterface &operator=(const SsfInterface &) = delete;

    // load fills the table with the toolkit linked into the program and returns true; the path is
    // not looked at (nothing is loaded at run time).
    bool load(const QString &libraryPath);
    // The error text of a failed load (always empty).
    QString errorString() const { return error; }

  private:
    QString error;
};

// The process's SsfInterface.
SsfInterface &GlobalSsfInterface();

// An octet string handed to or received from the toolkit, remembering who allocated its bytes:
// the toolkit (released with SsfDELOctetString) or the program (malloc/free). Move-only.
class SsfString
{
  public:
    SsfString() = default;
    // A program-owned copy of length bytes.
    SsfString(const void *bytes, int32_t length);
    virtual ~SsfString();
    SsfString(const SsfString &) = delete;
    SsfString &operator=(const SsfString &) = delete;
    SsfString(SsfString &&other) noexcept;
    SsfString &operator=(SsfString &&other) noexcept;

    // DataOut releases the bytes held, marks the string toolkit-owned and returns the address of
    // its data pointer; LengthOut marks it toolkit-owned and returns the address of its length.
    // Both are output arguments of one toolkit call.
    unsigned char **DataOut();
    int32_t *LengthOut();
    int32_t *LengthPtr() { return &length; }
    int32_t Length() const { return length; }
    const unsigned char *Data() const { return data; }
    // Clear releases the bytes; the string is empty and program-owned again.
    void Clear();

  private:
    unsigned char *data = nullptr;
    int32_t length = 0;
    bool toolkitOwned = false;
};

// The owner of one toolkit record: freed with SsfDELSigRcpSsfInfo (when the table is filled) when
// the owner dies or is reset, unless it was handed on (Release, SsfSigRcpList::Insert). Move-only.
class SsfSigRcp
{
  public:
    SsfSigRcp() = default;
    explicit SsfSigRcp(SigRcpSsfInfo *owned) : record(owned) {}
    ~SsfSigRcp() { Reset(); }
    SsfSigRcp(const SsfSigRcp &) = delete;
    SsfSigRcp &operator=(const SsfSigRcp &) = delete;
    SsfSigRcp(SsfSigRcp &&other) noexcept;
    SsfSigRcp &operator=(SsfSigRcp &&other) noexcept;

    SigRcpSsfInfo *Get() const { return record; }
    SigRcpSsfInfo *operator->() const { return record; }
    explicit operator bool() const { return record != nullptr; }
    // Release hands the record to the caller; the owner is empty.
    SigRcpSsfInfo *Release();
    // Reset frees the record held; the owner is empty.
    void Reset();

  private:
    SigRcpSsfInfo *record = nullptr;
};

// NewSigRcp makes a record with SsfNEWSigRcpSsfInfo: the id, the profile text (none when empty),
// no reserved text, no password, uResult SSF_RC_INITIAL_VALUE (28). On failure the owner is empty
// and *code (when given) says why: the toolkit's code, SSF_API_NO_SECURITY_TOOLKIT before the table
// is filled, SSF_API_NULL_SIGRCP_INFO for a success without a record.
SsfSigRcp NewSigRcp(const QByteArray &id, const QByteArray &profile, int *code = nullptr);

// A password lent to a record for the calls made while the loan lives: the record's password
// fields point at the secret's bytes (an empty or absent secret lends nothing), and get back what
// they held when the loan ends. The record's release wipes and frees its password field, so a
// record is never released while it holds a loan.
class SsfPasswordLoan
{
  public:
    SsfPasswordLoan(SigRcpSsfInfo *record, const kvt_secret &password);
    ~SsfPasswordLoan();
    SsfPasswordLoan(const SsfPasswordLoan &) = delete;
    SsfPasswordLoan &operator=(const SsfPasswordLoan &) = delete;

  private:
    SigRcpSsfInfo *record = nullptr;
    char *ownPassword = nullptr;
    int32_t ownLength = 0;
};

// The owner of one toolkit record list: the list and its records are freed with the owner.
// Move-only.
class SsfSigRcpList
{
  public:
    SsfSigRcpList() = default;
    virtual ~SsfSigRcpList();
    SsfSigRcpList(const SsfSigRcpList &) = delete;
    SsfSigRcpList &operator=(const SsfSigRcpList &) = delete;
    SsfSigRcpList(SsfSigRcpList &&other) noexcept;
    SsfSigRcpList &operator=(SsfSigRcpList &&other) noexcept;

    // The address of the handle: the in-out argument of SsfINSSigRcpSsfInfo and SsfVerify.
    SigRcpSsfInfoList *HandlePtr() { return &handle; }
    SigRcpSsfInfoList Handle() const { return handle; }
    // Insert appends the record (SsfINSSigRcpSsfInfo): the list owns it from then on and it is
    // returned. When the toolkit refuses, the record is freed and null returned, with the code in
    // *code (when given).
    SigRcpSsfInfo *Insert(SsfSigRcp record, int *code = nullptr);
    // Clear frees the list and its records (when the table is filled); the handle becomes null.
    void Clear();

  private:
    SigRcpSsfInfoList handle = nullptr;
};

// One certificate's DER. The bytes always come from the crypto library's allocator
// (OPENSSL_malloc), whoever made them, so one free fits all.
struct CertBlob {
    int32_t length = 0;
    unsigned char *data = nullptr;
};

// CopyCertBlob returns a new pair with a copy of the bytes (null for a null source or when memory
// runs out).
CertBlob *CopyCertBlob(const CertBlob *source);
// FreeCertBlob frees the bytes and the pair; a null address or pointer does nothing; *blob is not
// reset.
void FreeCertBlob(CertBlob **blob);
// SetCertBlobData replaces the bytes of a pair (an embedded one too) by a copy of der; false (and
// an empty pair) when memory runs out or length is negative.
bool SetCertBlobData(CertBlob *blob, const unsigned char *der, int32_t length);
// ClearCertBlob frees the bytes of a pair and leaves it empty.
void ClearCertBlob(CertBlob *blob);

#endif
