/*
 * Puts the toolkit's entry points in a table whose slots pass one process-wide gate, and gives
 * owning wrappers for toolkit strings, records, record lists, lent passwords and certificate
 * blobs. load fills the table once with Gate<F>::Call thunks. Each thunk enters the gate, calls
 * the toolkit, or else refuses the call or, for a release, queues it. The queue is emptied by the
 * last thread to leave the gate. The wrappers reach the toolkit only through SsfApi(), so with an
 * empty table they make no toolkit call.
 */
#include "ssf_interface.h"

#include "trace_log.h"

#include <QCoreApplication>
#include <QThread>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{

// ---- The gate ----------------------------------------------------------------------------------
//
// One recursive mutex held around every gated toolkit call. The GUI thread only tries it; other
// threads wait. Releases the GUI thread could not make wait in a list, emptied by whichever thread
// leaves the gate last (still inside it, so the toolkit is free for them).

std::recursive_mutex g_gate;
// This thread's nesting depth inside the gate; the mutex is recursive, so only the outermost exit,
// at depth 1, drains the queue.
thread_local int t_depth = 0;

// Guarded by its own mutex, not the gate, so the GUI thread can queue a release without entering
// the gate.
struct PendingReleases {
    std::mutex mutex;
    std::vector<unsigned char *> strings;
    std::vector<SigRcpSsfInfo *> records;
    std::vector<SigRcpSsfInfoList> lists;
};
PendingReleases g_pending;

// Without an application object no thread counts as the GUI thread, so every thread waits at the
// gate.
bool IsGuiThread()
{
    const QCoreApplication *const app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// The queues are swapped out under the lock and released after it is dropped. The raw toolkit
// functions are called, not the table, so the drain never passes the gate again. Each element is
// passed by address because the release functions clear the pointer they are given.
void ReleasePending()
{
    std::vector<unsigned char *> strings;
    std::vector<SigRcpSsfInfo *> records;
    std::vector<SigRcpSsfInfoList> lists;
    {
        const std::lock_guard<std::mutex> lock(g_pending.mutex);
        strings.swap(g_pending.strings);
        records.swap(g_pending.records);
        lists.swap(g_pending.lists);
    }
    for (unsigned char *data : strings) {
        int32_t length = 0;
        ::SsfDELOctetString(&data, &length);
    }
    for (SigRcpSsfInfo *record : records) {
        ::SsfDELSigRcpSsfInfo(&record);
    }
    for (SigRcpSsfInfoList list : lists) {
        ::SsfDELSigRcpSsfInfoList(&list);
    }
}

// One passage through the gate for the lifetime of the object.
class GateEntry
{
  public:
    // try_lock on a recursive mutex also succeeds when this thread already holds it, so a nested
    // call from the GUI thread is never refused.
    GateEntry()
    {
        if (IsGuiThread()) {
            entered_ = g_gate.try_lock();
        } else {
            g_gate.lock();
            entered_ = true;
        }
        if (entered_) {
            ++t_depth;
        }
    }
    ~GateEntry()
    {
        if (!entered_) {
            return;
        }
        // Draining before the unlock keeps the queued releases inside the gate, so no other thread
        // is in the toolkit while they run.
        if (t_depth == 1) {
            ReleasePending();
        }
        --t_depth;
        g_gate.unlock();
    }
    GateEntry(const GateEntry &) = delete;
    GateEntry &operator=(const GateEntry &) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_ = false;
};

// What a refused call leaves in its output arguments: no bytes, no length, no record. In-out lists
// and inputs stay as they are.
void ClearOutput(unsigned char **data)
{
    if (data != nullptr) {
        *data = nullptr;
    }
}

void ClearOutput(int32_t *length)
{
    if (length != nullptr) {
        *length = 0;
    }
}

void ClearOutput(SigRcpSsfInfo **record)
{
    if (record != nullptr) {
        *record = nullptr;
    }
}

// Catch-all for every other argument type: inputs and in-out lists keep their values; the
// non-template overloads above win on an exact match.
template <typename T> void ClearOutput(T) {}

// A release the GUI thread could not make now: queued, and the caller's pointer cleared at once.
void Defer(unsigned char **data, int32_t *length)
{
    // The length is zeroed even when there is nothing to queue.
    if (data != nullptr && *data != nullptr) {
        const std::lock_guard<std::mutex> lock(g_pending.mutex);
        g_pending.strings.push_back(*data);
        *data = nullptr;
    }
    ClearOutput(length);
}

void Defer(SigRcpSsfInfo **record)
{
    if (record != nullptr && *record != nullptr) {
        const std::lock_guard<std::mutex> lock(g_pending.mutex);
        g_pending.records.push_back(*record);
        *record = nullptr;
    }
}

void Defer(SigRcpSsfInfoList *list)
{
    if (list != nullptr && *list != nullptr) {
        const std::lock_guard<std::mutex> lock(g_pending.mutex);
        g_pending.lists.push_back(*list);
        *list = nullptr;
    }
}

// The name an entry point's refusal is logged with, set when the table is filled.
template <auto Function> const char *g_name = "";

// Gate<Function>::Call is the table's slot for one toolkit function: the call passes the gate, and
// what the GUI thread cannot do now is refused (outputs cleared, SSF_API_UNKNOWN_SECTK_ERROR and an
// ERROR record; nothing for the functions without a result) or, for the three releases, deferred.
template <auto First, auto Second> constexpr bool SameFunction()
{
    // Pointers of different types cannot be compared, so they count as different functions.
    if constexpr (std::is_same_v<decltype(First), decltype(Second)>) {
        return First == Second;
    } else {
        return false;
    }
}

// The primary template only names the function's pointer type; the specialization below splits it
// into Result and Args.
template <auto Function, typename = decltype(Function)> struct Gate;

template <auto Function, typename Result, typename... Args> struct Gate<Function, Result (*)(Args...)> {
    static constexpr bool kRelease = SameFunction<Function, &::SsfDELOctetString>() ||
                                     SameFunction<Function, &::SsfDELSigRcpSsfInfo>() ||
                                     SameFunction<Function, &::SsfDELSigRcpSsfInfoList>();

    // Has exactly the signature of Function, so its address can sit in the table slot in place of
    // the toolkit function.
    static Result Call(Args... args)
    {
        const GateEntry gate;
        if (gate.entered()) {
            return Function(args...);
        }
        // Overload resolution on the argument types picks the matching Defer; SSF_API_OK is
        // returned because the release will still happen, and the caller's pointer is already
        // cleared.
        if constexpr (kRelease) {
            Defer(args...);
            return SSF_API_OK;
        } else {
            log_error("%s() : refused: another thread is inside the toolkit", g_name<Function>);
            // A function without a result only gets the ERROR record.
            if constexpr (!std::is_void_v<Result>) {
                (ClearOutput(args), ...);
                return SSF_API_UNKNOWN_SECTK_ERROR;
            }
        }
    }
};

// Stores the name used in refusal records and returns the thunk, typed like the toolkit function
// it wraps.
template <auto Function> decltype(Function) Gated(const char *name)
{
    g_name<Function> = name;
    return &Gate<Function>::Call;
}

SsfApiTable g_table{};
bool g_loaded = false;
std::once_flag g_load_once;

} // namespace

const SsfApiTable &SsfApi()
{
    return g_table;
}

bool SsfApiLoaded()
{
    return g_loaded;
}

SsfApiTable &MutableSsfApi()
{
    return g_table;
}

// libraryPath is ignored: the functions are linked directly. call_once makes every later load keep
// the first table and return true. get_ssf_revision_info, ssf_verify_TS_token and translate_error
// go into the table unwrapped, so they run without passing the gate.
bool SsfInterface::load(const QString &libraryPath)
{
    (void)libraryPath;
    std::call_once(g_load_once, [] {
        g_table.SsfNEWSigRcpSsfInfo = Gated<&::SsfNEWSigRcpSsfInfo>("SsfNEWSigRcpSsfInfo");
        g_table.SsfINSSigRcpSsfInfo = Gated<&::SsfINSSigRcpSsfInfo>("SsfINSSigRcpSsfInfo");
        g_table.SsfDELSigRcpSsfInfo = Gated<&::SsfDELSigRcpSsfInfo>("SsfDELSigRcpSsfInfo");
        g_table.SsfDELSigRcpSsfInfoList = Gated<&::SsfDELSigRcpSsfInfoList>("SsfDELSigRcpSsfInfoList");
        g_table.SsfDELOctetString = Gated<&::SsfDELOctetString>("SsfDELOctetString");
        g_table.SsfEncode = Gated<&::SsfEncode>("SsfEncode");
        g_table.SsfDecode = Gated<&::SsfDecode>("SsfDecode");
        g_table.SsfSign = Gated<&::SsfSign>("SsfSign");
        g_table.SsfAddSign = Gated<&::SsfAddSign>("SsfAddSign");
        g_table.SsfVerify = Gated<&::SsfVerify>("SsfVerify");
        g_table.SsfEnvelope = Gated<&::SsfEnvelope>("SsfEnvelope");
        g_table.SsfDevelope = Gated<&::SsfDevelope>("SsfDevelope");
        g_table.get_ssf_revision_info = ::get_ssf_revision_info;
        g_table.set_tsp_server = Gated<&::set_tsp_server>("set_tsp_server");
        g_table.set_ocsp_server = Gated<&::set_ocsp_server>("set_ocsp_server");
        g_table.ssf_verify_TS_token = ::ssf_verify_TS_token;
        g_table.translate_error = ::translate_error;
        g_loaded = true;
    });
    return true;
}

SsfInterface &GlobalSsfInterface()
{
    static SsfInterface instance;
    return instance;
}

// ---- SsfString ---------------------------------------------------------------------------------

SsfString::SsfString(const void *bytes, int32_t count)
{
    // Null bytes, a zero or negative count, or a failed malloc all leave the string empty with
    // length 0.
    if (bytes == nullptr || count <= 0) {
        return;
    }
    data = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(count)));
    if (data != nullptr) {
        std::memcpy(data, bytes, static_cast<size_t>(count));
        length = count;
    }
}

SsfString::~SsfString()
{
    Clear();
}

// The moved-from string is left empty and program-owned, so its destructor frees nothing.
SsfString::SsfString(SsfString &&other) noexcept
    : data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0)),
      toolkitOwned(std::exchange(other.toolkitOwned, false))
{
}

SsfString &SsfString::operator=(SsfString &&other) noexcept
{
    if (this != &other) {
        Clear();
        data = std::exchange(other.data, nullptr);
        length = std::exchange(other.length, 0);
        toolkitOwned = std::exchange(other.toolkitOwned, false);
    }
    return *this;
}

void SsfString::Clear()
{
    // Toolkit-owned bytes go back through the gated table, so on the GUI thread their release may
    // be queued rather than done at once. Program-owned bytes came from the constructor's malloc.
    if (toolkitOwned) {
        if (data != nullptr && SsfApi().SsfDELOctetString != nullptr) {
            SsfApi().SsfDELOctetString(&data, &length);
        } else if (data != nullptr) {
            // Without the table the bytes can only have come from the toolkit's allocator.
            OPENSSL_free(data);
        }
    } else {
        std::free(data);
    }
    data = nullptr;
    length = 0;
    toolkitOwned = false;
}

// Whichever of the two a call's argument list evaluates first releases what the string held, so
// program-owned bytes are never handed to SsfDELOctetString.
unsigned char **SsfString::DataOut()
{
    Clear();
    // For example, in call(s.DataOut(), s.LengthOut()) the second Clear finds data null and length
    // 0, so nothing is lost and the flag ends up true.
    toolkitOwned = true;
    return &data;
}

int32_t *SsfString::LengthOut()
{
    Clear();
    toolkitOwned = true;
    return &length;
}

// ---- SsfSigRcp ---------------------------------------------------------------------------------

SsfSigRcp::SsfSigRcp(SsfSigRcp &&other) noexcept : record(std::exchange(other.record, nullptr)) {}

SsfSigRcp &SsfSigRcp::operator=(SsfSigRcp &&other) noexcept
{
    if (this != &other) {
        Reset();
        record = std::exchange(other.record, nullptr);
    }
    return *this;
}

SigRcpSsfInfo *SsfSigRcp::Release()
{
    return std::exchange(record, nullptr);
}

void SsfSigRcp::Reset()
{
    // With an empty table the pointer is dropped without a release.
    if (record != nullptr && SsfApi().SsfDELSigRcpSsfInfo != nullptr) {
        SsfApi().SsfDELSigRcpSsfInfo(&record);
    }
    record = nullptr;
}

SsfSigRcp NewSigRcp(const QByteArray &id, const QByteArray &profile, int *code)
{
    // The result stays SSF_API_NO_SECURITY_TOOLKIT when the table is empty; a refused call yields
    // SSF_API_UNKNOWN_SECTK_ERROR with no record.
    int rc = SSF_API_NO_SECURITY_TOOLKIT;
    SigRcpSsfInfo *made = nullptr;
    if (SsfApi().SsfNEWSigRcpSsfInfo != nullptr) {
        rc = SsfApi().SsfNEWSigRcpSsfInfo(id.constData(), static_cast<int32_t>(id.size()), nullptr, 0,
                                          profile.isEmpty() ? nullptr : profile.constData(),
                                          static_cast<int32_t>(profile.size()), nullptr, 0,
                                          SSF_RC_INITIAL_VALUE, &made);
        // A success that makes no record is reported as SSF_API_NULL_SIGRCP_INFO, so the returned
        // holder is empty exactly when rc is not SSF_API_OK.
        if (rc == SSF_API_OK && made == nullptr) {
            rc = SSF_API_NULL_SIGRCP_INFO;
        }
    }
    if (code != nullptr) {
        *code = rc;
    }
    return SsfSigRcp(rc == SSF_API_OK ? made : nullptr);
}

// ---- SsfPasswordLoan ---------------------------------------------------------------------------

SsfPasswordLoan::SsfPasswordLoan(SigRcpSsfInfo *borrower, const kvt_secret &password)
{
    // A null record or an empty password lends nothing, and the destructor then restores nothing.
    if (borrower == nullptr || password.empty()) {
        return;
    }
    // The record's own password is kept for the destructor. Until then the record points into
    // password's buffer, so password must outlive the loan.
    record = borrower;
    ownPassword = record->strSigRcpPassword;
    ownLength = record->strSigRcpPasswordL;
    // The toolkit only reads the field; it is non-const because the record's release frees it.
    record->strSigRcpPassword = const_cast<char *>(password.c_str());
    record->strSigRcpPasswordL = static_cast<int32_t>(password.size());
}

SsfPasswordLoan::~SsfPasswordLoan()
{
    if (record != nullptr) {
        record->strSigRcpPassword = ownPassword;
        record->strSigRcpPasswordL = ownLength;
    }
}

// ---- SsfSigRcpList -----------------------------------------------------------------------------

SsfSigRcpList::~SsfSigRcpList()
{
    Clear();
}

SsfSigRcpList::SsfSigRcpList(SsfSigRcpList &&other) noexcept : handle(std::exchange(other.handle, nullptr)) {}

SsfSigRcpList &SsfSigRcpList::operator=(SsfSigRcpList &&other) noexcept
{
    if (this != &other) {
        Clear();
        handle = std::exchange(other.handle, nullptr);
    }
    return *this;
}

SigRcpSsfInfo *SsfSigRcpList::Insert(SsfSigRcp record, int *code)
{
    // This code stands when the record is empty or the table has no insert.
    int rc = SSF_API_NULL_SIGRCP_INFO;
    if (record && SsfApi().SsfINSSigRcpSsfInfo != nullptr) {
        rc = SsfApi().SsfINSSigRcpSsfInfo(record.Get(), &handle);
    }
    if (code != nullptr) {
        *code = rc;
    }
    // On success the list holds the record and the returned pointer stays valid while the list
    // does. On failure the by-value holder frees the record when it goes out of scope.
    return rc == SSF_API_OK ? record.Release() : nullptr;
}

void SsfSigRcpList::Clear()
{
    // With an empty table the handle is dropped without a release.
    if (SsfApi().SsfDELSigRcpSsfInfoList != nullptr) {
        SsfApi().SsfDELSigRcpSsfInfoList(&handle);
    }
    handle = nullptr;
}

// ---- CertBlob ----------------------------------------------------------------------------------

CertBlob *CopyCertBlob(const CertBlob *source)
{
    if (source == nullptr) {
        return nullptr;
    }
    // The copy belongs to the caller and is released with FreeCertBlob; any failure gives null.
    auto *copy = new CertBlob();
    if (!SetCertBlobData(copy, source->data, source->length)) {
        delete copy;
        return nullptr;
    }
    return copy;
}

void FreeCertBlob(CertBlob **blob)
{
    if (blob == nullptr || *blob == nullptr) {
        return;
    }
    ClearCertBlob(*blob);
    delete *blob;
}

bool SetCertBlobData(CertBlob *blob, const unsigned char *der, int32_t count)
{
    if (blob == nullptr) {
        return false;
    }
    ClearCertBlob(blob);
    // The blob is cleared first, so a failure leaves it empty; a count of 0 is an empty success.
    if (count < 0 || (count > 0 && der == nullptr)) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    // OPENSSL_malloc pairs with the OPENSSL_free in ClearCertBlob.
    blob->data = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(count)));
    if (blob->data == nullptr) {
        return false;
    }
    std::memcpy(blob->data, der, static_cast<size_t>(count));
    blob->length = count;
    return true;
}

void ClearCertBlob(CertBlob *blob)
{
    if (blob == nullptr) {
        return;
    }
    OPENSSL_free(blob->data);
    blob->data = nullptr;
    blob->length = 0;
}
