#include "ssf_interface.h"

#include "trace_log.h"

#include <QCoreApplication>
#include <QThread>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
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
thread_local int t_depth = 0;

struct PendingReleases {
    std::mutex mutex;
    std::vector<unsigned char *> strings;
    std::vector<SigRcpSsfInfo *> records;
    std::vector<SigRcpSsfInfoList> lists;
};
PendingReleases g_pending;

bool IsGuiThread()
{
    const QCoreApplication *const app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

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

int32_t Refused(const char *function)
{
    log_error("%s() : refused: another thread is inside the toolkit", function);
    return SSF_API_UNKNOWN_SECTK_ERROR;
}

// ---- The gated functions of the table ---------------------------------------------------------

int32_t GatedNEWSigRcpSsfInfo(const char *id, int32_t idL, const char *reserved, int32_t reservedL,
                              const char *profile, int32_t profileL, const char *password, int32_t passwordL,
                              uint32_t result, SigRcpSsfInfo **record)
{
    const GateEntry gate;
    if (!gate.entered()) {
        if (record != nullptr) {
            *record = nullptr;
        }
        return Refused("SsfNEWSigRcpSsfInfo");
    }
    return ::SsfNEWSigRcpSsfInfo(id, idL, reserved, reservedL, profile, profileL, password, passwordL, result,
                                 record);
}

int32_t GatedINSSigRcpSsfInfo(SigRcpSsfInfo *record, SigRcpSsfInfoList *list)
{
    const GateEntry gate;
    if (!gate.entered()) {
        return Refused("SsfINSSigRcpSsfInfo");
    }
    return ::SsfINSSigRcpSsfInfo(record, list);
}

int32_t GatedDELSigRcpSsfInfo(SigRcpSsfInfo **record)
{
    const GateEntry gate;
    if (!gate.entered()) {
        if (record != nullptr && *record != nullptr) {
            const std::lock_guard<std::mutex> lock(g_pending.mutex);
            g_pending.records.push_back(*record);
            *record = nullptr;
        }
        return SSF_API_OK;
    }
    return ::SsfDELSigRcpSsfInfo(record);
}

int32_t GatedDELSigRcpSsfInfoList(SigRcpSsfInfoList *list)
{
    const GateEntry gate;
    if (!gate.entered()) {
        if (list != nullptr && *list != nullptr) {
            const std::lock_guard<std::mutex> lock(g_pending.mutex);
            g_pending.lists.push_back(*list);
            *list = nullptr;
        }
        return SSF_API_OK;
    }
    return ::SsfDELSigRcpSsfInfoList(list);
}

int32_t GatedDELOctetString(unsigned char **data, int32_t *length)
{
    const GateEntry gate;
    if (!gate.entered()) {
        if (data != nullptr && *data != nullptr) {
            const std::lock_guard<std::mutex> lock(g_pending.mutex);
            g_pending.strings.push_back(*data);
            *data = nullptr;
        }
        if (length != nullptr) {
            *length = 0;
        }
        return SSF_API_OK;
    }
    return ::SsfDELOctetString(data, length);
}

void ClearOutput(unsigned char **data, int32_t *length)
{
    if (data != nullptr) {
        *data = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
}

int32_t GatedEncode(const char *format, int32_t formatL, const unsigned char *in, int32_t inL,
                    unsigned char **out, int32_t *outL)
{
    const GateEntry gate;
    if (!gate.entered()) {
        ClearOutput(out, outL);
        return Refused("SsfEncode");
    }
    return ::SsfEncode(format, formatL, in, inL, out, outL);
}

int32_t GatedDecode(const char *format, int32_t formatL, const unsigned char *in, int32_t inL,
                    unsigned char **out, int32_t *outL)
{
    const GateEntry gate;
    if (!gate.entered()) {
        ClearOutput(out, outL);
        return Refused("SsfDecode");
    }
    return ::SsfDecode(format, formatL, in, inL, out, outL);
}

int32_t GatedSign(const char *format, int32_t formatL, const char *hash, int32_t hashL,
                  unsigned char incCerts, unsigned char detached, const unsigned char *in, int32_t inL,
                  SigRcpSsfInfoList signers, unsigned char **out, int32_t *outL)
{
    const GateEntry gate;
    if (!gate.entered()) {
        ClearOutput(out, outL);
        return Refused("SsfSign");
    }
    return ::SsfSign(format, formatL, hash, hashL, incCerts, detached, in, inL, signers, out, outL);
}

int32_t GatedAddSign(const char *format, int32_t formatL, const char *hash, int32_t hashL,
                     unsigned char incCerts, const unsigned char *signedData, int32_t signedDataL,
                     const unsigned char *in, int32_t inL, SigRcpSsfInfo *signer, unsigned char **out,
                     int32_t *outL)
{
    const GateEntry gate;
    if (!gate.entered()) {
        ClearOutput(out, outL);
        return Refused("SsfAddSign");
    }
    return ::SsfAddSign(format, formatL, hash, hashL, incCerts, signedData, signedDataL, in, inL, signer, out,
                        outL);
}

int32_t GatedVerify(const char *format, int32_t formatL, unsigned char useCerts,
                    const unsigned char *signedData, int32_t signedDataL, const unsigned char *in,
                    int32_t inL, const char *pab, int32_t pabL, const char *pabPassword, int32_t pabPasswordL,
                    SigRcpSsfInfoList *results, unsigned char **out, int32_t *outL)
{
    const GateEntry gate;
    if (!gate.entered()) {
        ClearOutput(out, outL);
        return Refused("SsfVerify");
    }
    return ::SsfVerify(format, formatL, useCerts, signedData, signedDataL, in, inL, pab, pabL, pabPassword,
                       pabPasswordL, results, out, outL);
}

int32_t GatedEnvelope(const char *format, int32_t formatL, const char *cipher, int32_t cipherL,
                      const unsigned char *in, int32_t inL, const char *pab, int32_t pabL,
                      const char *pabPassword, int32_t pabPasswordL, SigRcpSsfInfoList recipients,
                      unsigned char **out, int32_t *outL)
{
    const GateEntry gate;
    if (!gate.entered()) {
        ClearOutput(out, outL);
        return Refused("SsfEnvelope");
    }
    return ::SsfEnvelope(format, formatL, cipher, cipherL, in, inL, pab, pabL, pabPassword, pabPasswordL,
                         recipients, out, outL);
}

int32_t GatedDevelope(const char *format, int32_t formatL, const unsigned char *in, int32_t inL,
                      SigRcpSsfInfo *recipient, unsigned char **out, int32_t *outL)
{
    const GateEntry gate;
    if (!gate.entered()) {
        ClearOutput(out, outL);
        return Refused("SsfDevelope");
    }
    return ::SsfDevelope(format, formatL, in, inL, recipient, out, outL);
}

void GatedSetTspServer(const char *url)
{
    const GateEntry gate;
    if (!gate.entered()) {
        (void)Refused("set_tsp_server");
        return;
    }
    ::set_tsp_server(url);
}

void GatedSetOcspServer(const char *url)
{
    const GateEntry gate;
    if (!gate.entered()) {
        (void)Refused("set_ocsp_server");
        return;
    }
    ::set_ocsp_server(url);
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

bool SsfInterface::load(const QString &libraryPath)
{
    (void)libraryPath;
    std::call_once(g_load_once, [] {
        g_table.SsfNEWSigRcpSsfInfo = GatedNEWSigRcpSsfInfo;
        g_table.SsfINSSigRcpSsfInfo = GatedINSSigRcpSsfInfo;
        g_table.SsfDELSigRcpSsfInfo = GatedDELSigRcpSsfInfo;
        g_table.SsfDELSigRcpSsfInfoList = GatedDELSigRcpSsfInfoList;
        g_table.SsfDELOctetString = GatedDELOctetString;
        g_table.SsfEncode = GatedEncode;
        g_table.SsfDecode = GatedDecode;
        g_table.SsfSign = GatedSign;
        g_table.SsfAddSign = GatedAddSign;
        g_table.SsfVerify = GatedVerify;
        g_table.SsfEnvelope = GatedEnvelope;
        g_table.SsfDevelope = GatedDevelope;
        g_table.get_ssf_revision_info = ::get_ssf_revision_info;
        g_table.set_tsp_server = GatedSetTspServer;
        g_table.set_ocsp_server = GatedSetOcspServer;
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
    toolkitOwned = true;
    return &data;
}

int32_t *SsfString::LengthOut()
{
    Clear();
    toolkitOwned = true;
    return &length;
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

void SsfSigRcpList::Clear()
{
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
    if (count < 0 || (count > 0 && der == nullptr)) {
        return false;
    }
    if (count == 0) {
        return true;
    }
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
